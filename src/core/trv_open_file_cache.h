#ifndef TRV_OPEN_FILE_CACHE_H_INCLUDED
#define TRV_OPEN_FILE_CACHE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Opening a file that is about to be served: its handle, size, time and
 * kind in one record. The entry point takes a cache; a null cache opens the
 * file directly and closes it with the caller's pool.
 *
 * A cache keeps, per file name, the handle and what was learnt about the
 * file, trusts it for "valid" seconds and then checks the name again; the
 * handle is shared by every request that holds it and closed when the last
 * holder is done with an entry that has left the cache. Change events do
 * not exist on this platform, so every entry is revalidated by time.
 */

extern "C" {

typedef struct trv_open_file_cache_s trv_open_file_cache_t;
typedef struct trv_cached_open_file_s trv_cached_open_file_t;

typedef struct {
    trv_fd_t fd;
    trv_file_uniq_t uniq;
    time_t mtime;
    trv_off_t size;
    trv_off_t fs_size;
    trv_off_t directio;
    size_t read_ahead;

    trv_err_t err;
    const char *failed;

    time_t valid;

    trv_uint_t min_uses;

    unsigned test_dir : 1;
    unsigned test_only : 1;
    unsigned log : 1;
    unsigned errors : 1;
    unsigned events : 1;

    unsigned is_dir : 1;
    unsigned is_file : 1;
    unsigned is_link : 1;
    unsigned is_exec : 1;
    unsigned is_directio : 1;
} trv_open_file_info_t;

struct trv_cached_open_file_s {
    trv_rbtree_node_t node;
    trv_queue_t queue;

    u_char *name;
    size_t name_len; /* up to the name's first null */
    time_t created;
    time_t accessed;

    trv_fd_t fd;
    trv_file_uniq_t uniq;
    time_t mtime;
    trv_off_t size;
    trv_err_t err;

    uint32_t uses;

    unsigned count : 24;
    unsigned close : 1;
    unsigned use_event : 1;

    unsigned is_dir : 1;
    unsigned is_file : 1;
    unsigned is_link : 1;
    unsigned is_exec : 1;
    unsigned is_directio : 1;

    trv_event_t *event;
};

struct trv_open_file_cache_s {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t expire_queue;

    trv_uint_t current;
    trv_uint_t max;
    time_t inactive;

    /* the log of the pool the cache lives in, for its destruction */
    trv_log_t *log;
};

typedef struct {
    trv_open_file_cache_t *cache;
    trv_cached_open_file_t *file;
    trv_uint_t min_uses;
    trv_log_t *log;
} trv_open_file_cache_cleanup_t;

/* describes a change event; never created on this platform */
typedef struct {
    void *data;
    void *read;
    void *write;
    trv_fd_t fd;
    trv_cached_open_file_t *file;
    trv_open_file_cache_t *cache;
} trv_open_file_cache_event_t;

trv_open_file_cache_t *
trv_open_file_cache_init(trv_pool_t *pool, trv_uint_t max, time_t inactive);
trv_int_t trv_open_cached_file(trv_open_file_cache_t *cache, trv_str_t *name,
                               trv_open_file_info_t *of, trv_pool_t *pool);
trv_int_t trv_open_and_stat_file(trv_str_t *name, trv_open_file_info_t *of,
                                 trv_log_t *log);

void trv_open_file_cleanup(void *data);
void trv_open_file_cache_cleanup(void *data);
void trv_close_cached_file(trv_open_file_cache_t *cache,
                           trv_cached_open_file_t *file, trv_uint_t min_uses,
                           trv_log_t *log);
void trv_expire_old_cached_files(trv_open_file_cache_t *cache, trv_uint_t n,
                                 trv_log_t *log);
void trv_open_file_cache_rbtree_insert_value(trv_rbtree_node_t *temp,
                                             trv_rbtree_node_t *node,
                                             trv_rbtree_node_t *sentinel);
}

#endif
