#ifndef TRV_HTTP_UPSTREAM_H_INCLUDED
#define TRV_HTTP_UPSTREAM_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_connect.h"
#include "trv_event_pipe.h"
#include "trv_resolver.h"
#include "trv_http.h"

/*
 * The backend framework: backend groups (`upstream` blocks and the implicit
 * blocks of the pass directives), the per-location settings every backend
 * module embeds first in its location configuration, and the state machine
 * that carries one request to a backend and its answer back.  Protocol
 * modules only supply hooks: they never touch the backend socket.
 */

extern "C" {

/* failure bits: the vocabulary of every *_next_upstream keyword table */
#define TRV_HTTP_UPSTREAM_FT_ERROR 0x00000002
#define TRV_HTTP_UPSTREAM_FT_TIMEOUT 0x00000004
#define TRV_HTTP_UPSTREAM_FT_INVALID_HEADER 0x00000008
#define TRV_HTTP_UPSTREAM_FT_HTTP_500 0x00000010
#define TRV_HTTP_UPSTREAM_FT_HTTP_502 0x00000020
#define TRV_HTTP_UPSTREAM_FT_HTTP_503 0x00000040
#define TRV_HTTP_UPSTREAM_FT_HTTP_504 0x00000080
#define TRV_HTTP_UPSTREAM_FT_HTTP_403 0x00000100
#define TRV_HTTP_UPSTREAM_FT_HTTP_404 0x00000200
#define TRV_HTTP_UPSTREAM_FT_HTTP_429 0x00000400
#define TRV_HTTP_UPSTREAM_FT_UPDATING 0x00000800
#define TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT 0x00004000
#define TRV_HTTP_UPSTREAM_FT_HTTP_421 0x00008000
#define TRV_HTTP_UPSTREAM_FT_NOLIVE 0x40000000
#define TRV_HTTP_UPSTREAM_FT_OFF 0x80000000

/* results of a module's process_header besides the core ones */
#define TRV_HTTP_UPSTREAM_INVALID_HEADER 40
#define TRV_HTTP_UPSTREAM_EARLY_HINTS 41

/* header lines whose special meaning a location switches off */
#define TRV_HTTP_UPSTREAM_IGN_XA_REDIRECT 0x00000002
#define TRV_HTTP_UPSTREAM_IGN_XA_EXPIRES 0x00000004
#define TRV_HTTP_UPSTREAM_IGN_EXPIRES 0x00000008
#define TRV_HTTP_UPSTREAM_IGN_CACHE_CONTROL 0x00000010
#define TRV_HTTP_UPSTREAM_IGN_SET_COOKIE 0x00000020
#define TRV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE 0x00000040
#define TRV_HTTP_UPSTREAM_IGN_XA_BUFFERING 0x00000080
#define TRV_HTTP_UPSTREAM_IGN_XA_CHARSET 0x00000100
#define TRV_HTTP_UPSTREAM_IGN_VARY 0x00000200

/* block flags: what the block's balancer accepts on a server line */
#define TRV_HTTP_UPSTREAM_CREATE 0x0001
#define TRV_HTTP_UPSTREAM_WEIGHT 0x0002
#define TRV_HTTP_UPSTREAM_MAX_FAILS 0x0004
#define TRV_HTTP_UPSTREAM_FAIL_TIMEOUT 0x0008
#define TRV_HTTP_UPSTREAM_DOWN 0x0010
#define TRV_HTTP_UPSTREAM_BACKUP 0x0020
#define TRV_HTTP_UPSTREAM_MODIFY 0x0040
#define TRV_HTTP_UPSTREAM_MAX_CONNS 0x0100

/* the type of the peer's notify hook */
#define TRV_HTTP_UPSTREAM_NOTIFY_HEADER 0x1

typedef struct {
    trv_uint_t status;
    trv_msec_t response_time;
    trv_msec_t connect_time;
    trv_msec_t header_time;
    trv_off_t response_length;
    trv_off_t bytes_received;
    trv_off_t bytes_sent;

    /* null marks the boundary between two upstream runs of a request */
    trv_str_t *peer;
} trv_http_upstream_state_t;

typedef struct {
    trv_hash_t headers_in_hash;
    trv_array_t upstreams; /* trv_http_upstream_srv_conf_t * */
} trv_http_upstream_main_conf_t;

typedef struct trv_http_upstream_srv_conf_s trv_http_upstream_srv_conf_t;

typedef trv_int_t (*trv_http_upstream_init_pt)(
    trv_conf_t *cf, trv_http_upstream_srv_conf_t *us);
typedef trv_int_t (*trv_http_upstream_init_peer_pt)(
    trv_http_request_t *r, trv_http_upstream_srv_conf_t *us);

typedef struct {
    trv_http_upstream_init_pt init_upstream;
    trv_http_upstream_init_peer_pt init;
    void *data;
} trv_http_upstream_peer_t;

typedef struct {
    trv_str_t name;
    trv_addr_t *addrs;
    trv_uint_t naddrs;
    trv_uint_t weight;
    trv_uint_t max_conns;
    trv_uint_t max_fails;
    time_t fail_timeout;
    trv_uint_t down;

    unsigned backup : 1;

    trv_str_t host;
    trv_str_t service;
    trv_str_t sid;
} trv_http_upstream_server_t;

/* the route id's largest length */
#define TRV_HTTP_UPSTREAM_SID_LEN 32

struct trv_http_upstream_srv_conf_s {
    trv_http_upstream_peer_t peer;
    void **srv_conf;

    trv_array_t *servers; /* trv_http_upstream_server_t */

    trv_uint_t flags;
    trv_str_t host;
    u_char *file_name;
    trv_uint_t line;
    in_port_t port;
    trv_uint_t no_port; /* unsigned no_port:1 */

    trv_shm_zone_t *shm_zone;

    struct trv_resolver_s *resolver;
    trv_msec_t resolver_timeout;
};

typedef struct {
    trv_addr_t *addr;
    trv_http_complex_value_t *value;
} trv_http_upstream_local_t;

typedef struct {
    trv_http_upstream_srv_conf_t *upstream;

    trv_msec_t connect_timeout;
    trv_msec_t send_timeout;
    trv_msec_t read_timeout;
    trv_msec_t next_upstream_timeout;

    size_t send_lowat;
    size_t buffer_size;
    trv_http_complex_value_t *limit_rate;

    size_t busy_buffers_size;
    size_t max_temp_file_size;
    size_t temp_file_write_size;

    size_t busy_buffers_size_conf;
    size_t max_temp_file_size_conf;
    size_t temp_file_write_size_conf;

    trv_bufs_t bufs;

    trv_uint_t ignore_headers;
    trv_uint_t next_upstream;
    trv_uint_t store_access;
    trv_uint_t next_upstream_tries;
    trv_flag_t buffering;
    trv_flag_t request_buffering;
    trv_flag_t pass_request_headers;
    trv_flag_t pass_request_body;
    trv_flag_t pass_trailers;
    trv_flag_t pass_early_hints;

    trv_flag_t ignore_client_abort;
    trv_flag_t intercept_errors;
    trv_flag_t cyclic_temp_file;
    trv_flag_t force_ranges;

    trv_path_t *temp_path;

    trv_hash_t hide_headers_hash;
    trv_array_t *hide_headers;
    trv_array_t *pass_headers;

    trv_http_upstream_local_t *local;
    trv_flag_t socket_keepalive;
    trv_int_t socket_rcvbuf;
    trv_int_t socket_sndbuf;

    /* the cache by name (a trv_shm_zone_t), or by cache_value per request */
    void *cache_zone;
    trv_http_complex_value_t *cache_value;
    trv_uint_t cache_min_uses;
    trv_uint_t cache_use_stale;
    trv_uint_t cache_methods;
    trv_off_t cache_max_range_offset;
    trv_flag_t cache_lock;
    trv_msec_t cache_lock_timeout;
    trv_msec_t cache_lock_age;
    trv_flag_t cache_revalidate;
    trv_flag_t cache_convert_head;
    trv_flag_t cache_background_update;
    trv_array_t *cache_valid;
    trv_array_t *cache_bypass;
    trv_array_t *cache_purge;
    trv_array_t *no_cache;

    trv_array_t *store_lengths;
    trv_array_t *store_values;

    signed cache : 2;
    signed store : 2;
    unsigned intercept_404 : 1;
    unsigned change_buffering : 1;
    unsigned preserve_output : 1;
    unsigned ignore_input : 1;

    /* the backend module's client TLS context (a trv_ssl_t) */
    void *ssl;
    trv_flag_t ssl_session_reuse;
    trv_http_complex_value_t *ssl_name;
    trv_flag_t ssl_server_name;
    trv_flag_t ssl_verify;
    trv_http_complex_value_t *ssl_certificate;
    trv_http_complex_value_t *ssl_certificate_key;
    void *ssl_certificate_cache;
    trv_array_t *ssl_passwords;

    trv_str_t module;
} trv_http_upstream_conf_t;

typedef struct {
    trv_str_t name;
    trv_http_header_handler_pt handler;
    trv_uint_t offset;
    trv_http_header_handler_pt copy_handler;
    trv_uint_t conf;
    trv_uint_t redirect; /* unsigned redirect:1; */
} trv_http_upstream_header_t;

typedef struct {
    trv_list_t headers;
    trv_list_t trailers;

    trv_uint_t status_n;
    trv_str_t status_line;

    trv_table_elt_t *status;
    trv_table_elt_t *date;
    trv_table_elt_t *server;
    trv_table_elt_t *connection;

    trv_table_elt_t *expires;
    trv_table_elt_t *etag;
    trv_table_elt_t *x_accel_expires;
    trv_table_elt_t *x_accel_redirect;
    trv_table_elt_t *x_accel_limit_rate;

    trv_table_elt_t *content_type;
    trv_table_elt_t *content_length;

    trv_table_elt_t *last_modified;
    trv_table_elt_t *location;
    trv_table_elt_t *refresh;
    trv_table_elt_t *www_authenticate;
    trv_table_elt_t *transfer_encoding;
    trv_table_elt_t *vary;

    trv_table_elt_t *cache_control;
    trv_table_elt_t *set_cookie;

    trv_off_t content_length_n;
    time_t last_modified_time;

    unsigned connection_close : 1;
    unsigned chunked : 1;
    unsigned no_cache : 1;
    unsigned expired : 1;
    /* X-Accel-Expires gave the validity */
    unsigned accel_expires : 1;
} trv_http_upstream_headers_in_t;

typedef struct {
    trv_str_t host;
    in_port_t port;
    trv_uint_t no_port; /* unsigned no_port:1 */

    trv_uint_t naddrs;
    trv_resolver_addr_t *addrs;

    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t name;

    trv_resolver_ctx_t *ctx;
} trv_http_upstream_resolved_t;

typedef void (*trv_http_upstream_handler_pt)(trv_http_request_t *r,
                                             trv_http_upstream_t *u);

struct trv_http_upstream_s {
    trv_http_upstream_handler_pt read_event_handler;
    trv_http_upstream_handler_pt write_event_handler;

    trv_peer_connection_t peer;

    trv_event_pipe_t *pipe;

    trv_chain_t *request_bufs;

    trv_output_chain_ctx_t output;
    trv_chain_writer_ctx_t writer;

    trv_http_upstream_conf_t *conf;
    trv_http_upstream_srv_conf_t *upstream;
    trv_array_t *caches;

    trv_http_upstream_headers_in_t headers_in;

    trv_http_upstream_resolved_t *resolved;

    trv_buf_t from_client;

    trv_buf_t buffer;
    trv_off_t length;
    trv_off_t early_hints_length;

    trv_chain_t *out_bufs;
    trv_chain_t *busy_bufs;
    trv_chain_t *free_bufs;

    trv_int_t (*input_filter_init)(void *data);
    trv_int_t (*input_filter)(void *data, ssize_t bytes);
    void *input_filter_ctx;

    trv_int_t (*create_key)(trv_http_request_t *r);
    trv_int_t (*create_request)(trv_http_request_t *r);
    trv_int_t (*reinit_request)(trv_http_request_t *r);
    trv_int_t (*process_header)(trv_http_request_t *r);
    void (*abort_request)(trv_http_request_t *r);
    void (*finalize_request)(trv_http_request_t *r, trv_int_t rc);
    trv_int_t (*rewrite_redirect)(trv_http_request_t *r, trv_table_elt_t *h,
                                  size_t prefix);
    trv_int_t (*rewrite_cookie)(trv_http_request_t *r, trv_table_elt_t *h);

    trv_msec_t start_time;

    trv_http_upstream_state_t *state;

    trv_str_t method;
    trv_str_t schema;
    trv_str_t uri;

    trv_str_t ssl_name;
    trv_str_t ssl_alpn_protocol;

    trv_http_cleanup_pt *cleanup;

    unsigned store : 1;
    unsigned cacheable : 1;
    unsigned ssl : 1;
    unsigned cache_status : 3;
    /* the request carries an expired entry's validators: a 304 is about
       the entry, not about a copy of the client's */
    unsigned cache_conditional : 1;

    unsigned buffering : 1;
    unsigned keepalive : 1;
    unsigned upgrade : 1;
    unsigned error : 1;

    unsigned request_sent : 1;
    unsigned request_body_sent : 1;
    unsigned request_body_blocked : 1;
    unsigned header_sent : 1;
    unsigned response_received : 1;
    unsigned peers_renewed : 1;
};

typedef struct {
    trv_uint_t status;
    trv_uint_t mask;
} trv_http_upstream_next_t;

typedef struct {
    trv_str_t key;
    trv_str_t value;
    trv_uint_t skip_empty;
} trv_http_upstream_param_t;

/* a backend module's own TLS settings, beside those of the upstream */
typedef struct {
    trv_uint_t protocols;
    trv_str_t ciphers;
    trv_uint_t verify_depth;
    trv_str_t trusted_certificate;
    trv_str_t crl;
    trv_array_t *conf_commands;
} trv_http_upstream_ssl_settings_t;

/* a compiled request header list */
typedef struct {
    trv_array_t *flushes;
    trv_array_t *lengths;
    trv_array_t *values;
    trv_hash_t hash;
} trv_http_upstream_headers_t;

trv_int_t trv_http_upstream_create(trv_http_request_t *r);
void trv_http_upstream_init(trv_http_request_t *r);
void trv_http_upstream_next(trv_http_request_t *r, trv_http_upstream_t *u,
                            trv_uint_t ft_type);
void trv_http_upstream_finalize_request(trv_http_request_t *r,
                                        trv_http_upstream_t *u, trv_int_t rc);
trv_int_t trv_http_upstream_process_headers(trv_http_request_t *r,
                                            trv_http_upstream_t *u);
/* headers_in emptied for another answer (a retry or a cached head) */
trv_int_t trv_http_upstream_reset_headers_in(trv_http_request_t *r,
                                             trv_http_upstream_t *u);
trv_int_t trv_http_upstream_non_buffered_filter_init(void *data);
trv_int_t trv_http_upstream_non_buffered_filter(void *data, ssize_t bytes);

trv_http_upstream_srv_conf_t *
trv_http_upstream_add(trv_conf_t *cf, trv_url_t *u, trv_uint_t flags);
char *trv_http_upstream_bind_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
char *trv_http_upstream_param_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                       void *conf);
trv_int_t trv_http_upstream_compile_headers(
    trv_conf_t *cf, trv_array_t *source, trv_http_complex_value_t **host_value,
    trv_http_upstream_headers_t *headers, trv_keyval_t *default_headers,
    trv_uint_t max_size, trv_uint_t bucket_size, char *name);
/* TLS to the backend: the command handlers take a location configuration
   that begins with its trv_http_upstream_conf_t */
char *trv_http_upstream_ssl_password_file(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);
char *trv_http_upstream_ssl_certificate_cache(trv_conf_t *cf,
                                              trv_command_t *cmd, void *conf);
char *trv_http_upstream_ssl_conf_command_check(trv_conf_t *cf, void *post,
                                               void *data);
/* a level without TLS settings of its own shares its parent's context */
trv_int_t trv_http_upstream_merge_ssl(trv_conf_t *cf,
                                      trv_http_upstream_conf_t *conf,
                                      trv_http_upstream_conf_t *prev,
                                      trv_http_upstream_ssl_settings_t *ssl,
                                      trv_http_upstream_ssl_settings_t *pssl);
trv_int_t trv_http_upstream_set_ssl(trv_conf_t *cf,
                                    trv_http_upstream_conf_t *ucf,
                                    const char *module,
                                    trv_http_upstream_ssl_settings_t *ssl);
trv_int_t trv_http_upstream_hide_headers_hash(trv_conf_t *cf,
                                              trv_http_upstream_conf_t *conf,
                                              trv_http_upstream_conf_t *prev,
                                              trv_str_t *default_hide_headers,
                                              trv_hash_init_t *hash);

/*
 * A parsed backend header line: appended to headers_in and, when its name is
 * in the known-headers table, passed to that row's handler; the result is
 * the handler's (TRV_OK, TRV_HTTP_UPSTREAM_INVALID_HEADER or TRV_ERROR).
 */
trv_int_t trv_http_upstream_header_line(trv_http_request_t *r,
                                        trv_http_upstream_t *u, trv_str_t *name,
                                        trv_str_t *value, trv_uint_t hash,
                                        u_char *lowcase);

/*
 * The identity a TLS backend connection was made with (context, whether
 * the server name was sent and checked, server name, client certificate
 * and key, as evaluated for the request); empty for a plain connection.
 * The keepalive cache compares it.
 */
trv_int_t trv_http_upstream_ssl_identity(trv_http_request_t *r,
                                         trv_http_upstream_t *u, trv_str_t *id);

/*
 * The response cache in the request's life: the lookup before the request
 * goes out (TRV_OK answer from the cache, TRV_DECLINED go to the backend,
 * TRV_BUSY wait for the cache lock, TRV_ERROR, or a cached error status)
 * and the answer from an entry.
 */
trv_int_t trv_http_upstream_cache(trv_http_request_t *r,
                                  trv_http_upstream_t *u);
trv_int_t trv_http_upstream_cache_send(trv_http_request_t *r,
                                       trv_http_upstream_t *u);

/*
 * The cache settings every caching backend module shares: unset values for
 * its create hook, the `*_cache` directive (offset: the upstream record;
 * post: the module, the tag of its `*_cache_path` zones) and the merge.
 * key is the module's merged `*_cache_key` (null when none); a module
 * without a built-in key passes default_key 0, so that a cache without a
 * key is refused.
 */
void trv_http_upstream_cache_create_conf(trv_http_upstream_conf_t *conf);
char *trv_http_upstream_cache_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                       void *conf);
char *trv_http_upstream_cache_merge_conf(trv_conf_t *cf,
                                         trv_http_upstream_conf_t *conf,
                                         trv_http_upstream_conf_t *prev,
                                         trv_uint_t use_stale_default,
                                         void *key, trv_uint_t default_key);

/*
 * Whether the client's body goes to the backend.  It does not when passing
 * it is off, for a subrequest made before its parent read the body (a
 * mirror with mirror_request_body off), or while the body is being
 * discarded, when the client length only tells the discarding how much to
 * read next: a module then announces no length, so that the backend does
 * not wait for bytes that never come.  The same holds for a body whose
 * reading ended before its end (too large, badly chunked, cut short: an
 * error page's request gets here with what was read of it, which is not
 * the body; an HTTP/2 stream then also skips its data), and for a
 * subrequest of a request whose body was streamed to another backend as it
 * came.  Only the request that streams its body sends it unfinished.
 */
static inline bool
trv_http_upstream_body_goes_out(trv_http_request_t *r,
                                trv_http_upstream_conf_t *conf)
{
    trv_http_request_body_t *rb = r->request_body;

    if (!conf->pass_request_body || rb == NULL || r->main->discard_body ||
        (r->main->stream && r->main->stream->skip_data)) {
        return false;
    }

    if (r != r->main) {
        return rb->rest == 0 && !r->main->request_body_no_buffering;
    }

    return rb->rest == 0 || r->request_body_no_buffering;
}

/* a level that stores does not cache, and the other way round: the level
   that sets one turns off the other it would inherit */
static inline void
trv_http_upstream_store_or_cache(trv_http_upstream_conf_t *conf)
{
    if (conf->store > 0) {
        conf->cache = 0;
    }

    if (conf->cache > 0) {
        conf->store = 0;
    }
}

#define trv_http_conf_upstream_srv_conf(uscf, module)                          \
    uscf->srv_conf[module.ctx_index]

extern trv_module_t trv_http_upstream_module;
extern trv_conf_bitmask_t trv_http_upstream_cache_method_mask[];
extern trv_conf_bitmask_t trv_http_upstream_ignore_headers_masks[];
extern trv_conf_bitmask_t trv_http_upstream_ssl_protocols[];
extern trv_http_upstream_next_t trv_http_upstream_next_errors[];
extern trv_http_upstream_header_t trv_http_upstream_headers_in[];
}

#endif
