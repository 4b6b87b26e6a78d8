#ifndef TRV_HTTP_CACHE_H_INCLUDED
#define TRV_HTTP_CACHE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <stddef.h>

/*
 * The on-disk response cache: one file per response under a cache path,
 * named by the MD5 digest of the request's key, and an index of the keys in
 * a shared zone that every worker and its cache threads consult under the
 * zone's mutex.  The upstream framework decides when to look up, store and
 * release; the backend modules only name the key.
 */

extern "C" {

#define TRV_HTTP_CACHE_MISS 1
#define TRV_HTTP_CACHE_BYPASS 2
#define TRV_HTTP_CACHE_EXPIRED 3
#define TRV_HTTP_CACHE_STALE 4
#define TRV_HTTP_CACHE_UPDATING 5
#define TRV_HTTP_CACHE_REVALIDATED 6
#define TRV_HTTP_CACHE_HIT 7
/* a lookup result only: not asked for often enough to be stored */
#define TRV_HTTP_CACHE_SCARCE 8

#define TRV_HTTP_CACHE_KEY_LEN 16
#define TRV_HTTP_CACHE_ETAG_LEN 128
#define TRV_HTTP_CACHE_VARY_LEN 128

#define TRV_HTTP_CACHE_VERSION 5

/* the 32 hexadecimal digits of a key: the name of a cache file */
#define TRV_HTTP_CACHE_NAME_LEN (2 * TRV_HTTP_CACHE_KEY_LEN)

typedef struct {
    trv_uint_t status;
    time_t valid;
} trv_http_cache_valid_t;

typedef struct {
    trv_rbtree_node_t node;
    trv_queue_t queue;

    /* the digest's last 8 bytes; the first 8 are the tree key */
    u_char key[TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t)];

    unsigned count : 20;
    unsigned uses : 10;
    unsigned valid_msec : 10;
    unsigned error : 10;
    unsigned exists : 1;
    unsigned updating : 1;
    unsigned deleting : 1;
    unsigned purged : 1;

    trv_file_uniq_t uniq;
    time_t expire;
    time_t valid_sec;
    size_t body_start;
    trv_off_t fs_size;
    trv_msec_t lock_time;
} trv_http_file_cache_node_t;

typedef struct {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t queue;
    trv_atomic_t cold;
    trv_atomic_t loading;
    trv_off_t size;
    trv_uint_t count;
    trv_uint_t watermark;
} trv_http_file_cache_sh_t;

typedef struct {
    trv_http_file_cache_sh_t *sh;
    trv_slab_pool_t *shpool;

    trv_path_t *path;

    trv_off_t min_free;
    trv_off_t max_size;
    size_t bsize;

    time_t inactive;

    time_t fail_time;

    /* the manager's and the loader's batches, one each: they run at once */
    trv_uint_t files;
    trv_msec_t last;
    trv_uint_t loader_batch_files;
    trv_msec_t loader_batch_last;

    trv_uint_t loader_files;
    trv_msec_t loader_sleep;
    trv_msec_t loader_threshold;

    trv_uint_t manager_files;
    trv_msec_t manager_sleep;
    trv_msec_t manager_threshold;

    trv_shm_zone_t *shm_zone;

    trv_uint_t use_temp_path; /* unsigned use_temp_path:1 */

    /* the loader's one notice about foreign files in the folder */
    trv_uint_t foreign_logged;
} trv_http_file_cache_t;

struct trv_http_cache_s {
    trv_file_t file;
    trv_array_t keys;
    uint32_t crc32;
    u_char key[TRV_HTTP_CACHE_KEY_LEN];
    u_char main[TRV_HTTP_CACHE_KEY_LEN];

    trv_file_uniq_t uniq;
    time_t valid_sec;
    time_t updating_sec;
    time_t error_sec;
    time_t last_modified;
    time_t date;

    trv_str_t etag;
    trv_str_t vary;
    u_char variant[TRV_HTTP_CACHE_KEY_LEN];

    size_t buffer_size;
    size_t header_start;
    size_t body_start;
    trv_off_t length;
    trv_off_t fs_size;

    trv_uint_t min_uses;
    trv_uint_t error;
    trv_uint_t valid_msec;
    trv_uint_t vary_tag;

    trv_buf_t *buf;

    trv_http_file_cache_t *file_cache;
    trv_http_file_cache_node_t *node;

    trv_msec_t lock_timeout;
    trv_msec_t lock_age;
    trv_msec_t lock_time;
    trv_msec_t wait_time;

    trv_event_t wait_event;

    unsigned lock : 1;
    unsigned waiting : 1;

    unsigned updated : 1;
    unsigned updating : 1;
    unsigned exists : 1;
    unsigned temp_file : 1;
    unsigned purged : 1;
    unsigned reading : 1;
    unsigned secondary : 1;
    unsigned update_variant : 1;
    unsigned background : 1;

    unsigned stale_updating : 1;
    unsigned stale_error : 1;
};

/* the file's binary header: fixed offsets, little-endian, unused bytes 0 */
typedef struct {
    uint64_t version;
    int64_t valid_sec;
    int64_t updating_sec;
    int64_t error_sec;
    int64_t last_modified;
    int64_t date;
    uint32_t crc32;
    uint16_t valid_msec;
    uint16_t header_start;
    uint16_t body_start;
    u_char etag_len;
    u_char etag[TRV_HTTP_CACHE_ETAG_LEN];
    u_char vary_len;
    u_char vary[TRV_HTTP_CACHE_VARY_LEN];
    u_char variant[TRV_HTTP_CACHE_KEY_LEN];
} trv_http_file_cache_header_t;

static_assert(offsetof(trv_http_file_cache_header_t, crc32) == 48);
static_assert(offsetof(trv_http_file_cache_header_t, header_start) == 54);
static_assert(offsetof(trv_http_file_cache_header_t, etag_len) == 58);
static_assert(offsetof(trv_http_file_cache_header_t, vary_len) == 187);
static_assert(offsetof(trv_http_file_cache_header_t, variant) == 316);
static_assert(sizeof(trv_http_file_cache_header_t) == 336);

/* the header, the "\nKEY: " line opener; the key and a line feed follow */
#define TRV_HTTP_FILE_CACHE_KEY_PREFIX "\nKEY: "
#define TRV_HTTP_FILE_CACHE_KEY_START                                          \
    (sizeof(trv_http_file_cache_header_t) +                                    \
     sizeof(TRV_HTTP_FILE_CACHE_KEY_PREFIX) - 1)

/*
 * What the header of a cache file says, checked without a request: the
 * checks that need no key.  TRV_OK when it may be a file of this cache,
 * else TRV_DECLINED with *reason naming the fault.
 */
trv_int_t trv_http_file_cache_check_header(const u_char *p, size_t n,
                                           trv_off_t file_size,
                                           const char **reason);

trv_int_t trv_http_file_cache_new(trv_http_request_t *r);
trv_int_t trv_http_file_cache_create(trv_http_request_t *r);
void trv_http_file_cache_create_key(trv_http_request_t *r);
trv_int_t trv_http_file_cache_open(trv_http_request_t *r);
trv_int_t trv_http_file_cache_name(trv_http_request_t *r, trv_path_t *path);
void trv_http_file_cache_vary(trv_http_request_t *r, u_char *vary, size_t len,
                              u_char *hash);
trv_int_t trv_http_file_cache_set_header(trv_http_request_t *r, u_char *buf);
void trv_http_file_cache_update(trv_http_request_t *r, trv_temp_file_t *tf);
void trv_http_file_cache_update_header(trv_http_request_t *r);
trv_int_t trv_http_cache_send(trv_http_request_t *r);
void trv_http_file_cache_free(trv_http_cache_t *c, trv_temp_file_t *tf);
void trv_http_file_cache_cleanup(void *data);
time_t trv_http_file_cache_valid(trv_array_t *cache_valid, trv_uint_t status);
trv_int_t trv_http_file_cache_init(trv_shm_zone_t *shm_zone, void *data);

trv_msec_t trv_http_file_cache_manager(void *data);
void trv_http_file_cache_loader(void *data);
/* the loader's step for one file found in the cache folder (also a test) */
trv_int_t trv_http_file_cache_load_file(trv_http_file_cache_t *cache,
                                        trv_str_t *name, trv_off_t size,
                                        trv_off_t fs_size);

/*
 * Directive handlers that every caching backend module puts in its command
 * table: `*_cache_path` (the post data is the module; the offset is the
 * array of caches in its main configuration) and `*_cache_valid` (the
 * offset is the upstream record's `cache_valid`).  `*_cache` (zone by name
 * or variables) and `*_cache_key` use the other two with the offsets of the
 * upstream record and the module's key.
 */
char *trv_http_file_cache_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
char *trv_http_file_cache_valid_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                         void *conf);

/*
 * The steps of the upstream framework that involve the cache (the lookup
 * and the answer from an entry are in trv_http_upstream.h): a 304 that
 * completes a revalidation, a stale entry served for a failed backend, a
 * response remembered as an error entry, the decision to store a buffered
 * response, and its commit once the relay has ended.
 */
void trv_http_upstream_revalidated(trv_http_request_t *r,
                                   trv_http_upstream_t *u);
void trv_http_upstream_serve_stale(trv_http_request_t *r,
                                   trv_http_upstream_t *u);
void trv_http_upstream_cache_error_entry(trv_http_request_t *r,
                                         trv_http_upstream_t *u,
                                         trv_uint_t status);
trv_int_t trv_http_upstream_cache_decide(trv_http_request_t *r,
                                         trv_http_upstream_t *u);
void trv_http_upstream_cache_commit(trv_http_request_t *r,
                                    trv_http_upstream_t *u);

extern trv_str_t trv_http_cache_status[];
}

#endif
