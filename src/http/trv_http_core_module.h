#ifndef TRV_HTTP_CORE_MODULE_H_INCLUDED
#define TRV_HTTP_CORE_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_config.h"
#include "trv_http_request.h"
#include "trv_http_variables.h"
#include "trv_http_script.h"

/*
 * The core HTTP module: the configuration every other HTTP part reads (the
 * server list, the phase arrays, the variables, the virtual-server settings
 * and, per location, the handler, paths, timeouts, body and keep-alive
 * settings), the phases and the listen and location structures.
 */

extern "C" {

/* values of the bitmask, enum and option settings, as stored */
#define TRV_HTTP_GZIP_PROXIED_OFF 0x0002
#define TRV_HTTP_GZIP_PROXIED_EXPIRED 0x0004
#define TRV_HTTP_GZIP_PROXIED_NO_CACHE 0x0008
#define TRV_HTTP_GZIP_PROXIED_NO_STORE 0x0010
#define TRV_HTTP_GZIP_PROXIED_PRIVATE 0x0020
#define TRV_HTTP_GZIP_PROXIED_NO_LM 0x0040
#define TRV_HTTP_GZIP_PROXIED_NO_ETAG 0x0080
#define TRV_HTTP_GZIP_PROXIED_AUTH 0x0100
#define TRV_HTTP_GZIP_PROXIED_ANY 0x0200

#define TRV_HTTP_AIO_OFF 0
#define TRV_HTTP_AIO_ON 1
#define TRV_HTTP_AIO_THREADS 2

#define TRV_HTTP_SATISFY_ALL 0
#define TRV_HTTP_SATISFY_ANY 1

#define TRV_HTTP_LINGERING_OFF 0
#define TRV_HTTP_LINGERING_ON 1
#define TRV_HTTP_LINGERING_ALWAYS 2

#define TRV_HTTP_IMS_OFF 0
#define TRV_HTTP_IMS_EXACT 1
#define TRV_HTTP_IMS_BEFORE 2

#define TRV_HTTP_KEEPALIVE_DISABLE_NONE 0x0002
#define TRV_HTTP_KEEPALIVE_DISABLE_MSIE6 0x0004
#define TRV_HTTP_KEEPALIVE_DISABLE_SAFARI 0x0008

#define TRV_HTTP_SERVER_TOKENS_OFF 0
#define TRV_HTTP_SERVER_TOKENS_ON 1
#define TRV_HTTP_SERVER_TOKENS_BUILD 2

#define TRV_HTTP_REQUEST_BODY_FILE_OFF 0
#define TRV_HTTP_REQUEST_BODY_FILE_ON 1
#define TRV_HTTP_REQUEST_BODY_FILE_CLEAN 2

typedef struct trv_http_location_tree_node_s trv_http_location_tree_node_t;
typedef struct trv_http_core_loc_conf_s trv_http_core_loc_conf_t;
typedef struct trv_http_phase_handler_s trv_http_phase_handler_t;

/* resolver and open-file cache records belong to their own modules */
struct trv_resolver_s;
struct trv_open_file_cache_s;

/* one parsed listen address with its options */
typedef struct {
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t addr_text;

    unsigned set : 1;
    unsigned default_server : 1;
    unsigned bind : 1;
    unsigned wildcard : 1;
    unsigned ssl : 1;
    unsigned http2 : 1;
    unsigned quic : 1;
    unsigned ipv6only : 1;
    unsigned deferred_accept : 1;
    unsigned reuseport : 1;
    unsigned so_keepalive : 2;
    unsigned proxy_protocol : 1;

    int32_t backlog;
    int32_t rcvbuf;
    int32_t sndbuf;
    int32_t type;
    int32_t protocol;
} trv_http_listen_opt_t;

typedef enum {
    TRV_HTTP_POST_READ_PHASE = 0,

    TRV_HTTP_SERVER_REWRITE_PHASE,

    TRV_HTTP_FIND_CONFIG_PHASE,
    TRV_HTTP_REWRITE_PHASE,
    TRV_HTTP_POST_REWRITE_PHASE,

    TRV_HTTP_PREACCESS_PHASE,

    TRV_HTTP_ACCESS_PHASE,
    TRV_HTTP_POST_ACCESS_PHASE,

    TRV_HTTP_PRECONTENT_PHASE,

    TRV_HTTP_CONTENT_PHASE,

    TRV_HTTP_LOG_PHASE
} trv_http_phases;

#define TRV_HTTP_PHASES (TRV_HTTP_LOG_PHASE + 1)

typedef trv_int_t (*trv_http_phase_handler_pt)(trv_http_request_t *r,
                                               trv_http_phase_handler_t *ph);

struct trv_http_phase_handler_s {
    trv_http_phase_handler_pt checker;
    trv_http_handler_pt handler;
    trv_uint_t next;
};

typedef struct {
    trv_http_phase_handler_t *handlers;
    trv_uint_t server_rewrite_index;
    trv_uint_t location_rewrite_index;
} trv_http_phase_engine_t;

typedef struct {
    trv_array_t handlers; /* of trv_http_handler_pt */
} trv_http_phase_t;

typedef struct {
    trv_array_t servers; /* trv_http_core_srv_conf_t * */

    trv_http_phase_engine_t phase_engine;

    trv_hash_t headers_in_hash;

    trv_hash_t variables_hash;

    trv_array_t variables;        /* trv_http_variable_t */
    trv_array_t prefix_variables; /* trv_http_variable_t */
    trv_uint_t ncaptures;

    trv_uint_t server_names_hash_max_size;
    trv_uint_t server_names_hash_bucket_size;

    trv_uint_t variables_hash_max_size;
    trv_uint_t variables_hash_bucket_size;

    trv_hash_keys_arrays_t *variables_keys;

    trv_array_t *ports; /* trv_http_conf_port_t */

    trv_http_phase_t phases[TRV_HTTP_PHASES];

    /*
     * By module ctx_index: some level's merged settings give the module's
     * phase handler or filters work (see trv_http_module_used)
     */
    u_char *module_used;
} trv_http_core_main_conf_t;

typedef struct {
    trv_array_t server_names; /* trv_http_server_name_t */

    trv_http_conf_ctx_t *ctx;

    u_char *file_name;
    trv_uint_t line;

    trv_str_t server_name;

    size_t connection_pool_size;
    size_t request_pool_size;
    size_t client_header_buffer_size;

    trv_bufs_t large_client_header_buffers;

    trv_msec_t client_header_timeout;

    trv_uint_t max_headers;

    trv_flag_t ignore_invalid_headers;
    trv_flag_t merge_slashes;
    trv_flag_t underscores_in_headers;

    trv_array_t *client_body_early_read; /* trv_http_complex_value_t */

    unsigned listen : 1;
    unsigned captures : 1;
    unsigned allow_connect : 1;

    trv_http_core_loc_conf_t **named_locations;
} trv_http_core_srv_conf_t;

/* a server name: regex is null for exact and wildcard names */
typedef struct {
    trv_http_regex_t *regex;
    trv_http_core_srv_conf_t *server;
    trv_str_t name;
} trv_http_server_name_t;

typedef struct {
    trv_hash_combined_t names;

    trv_uint_t nregex;
    trv_http_server_name_t *regex;
} trv_http_virtual_names_t;

/* what an accepted connection learns from its local address */
typedef struct trv_http_addr_conf_s {
    /* the default server configuration for this address:port */
    trv_http_core_srv_conf_t *default_server;

    trv_http_virtual_names_t *virtual_names;

    unsigned ssl : 1;
    unsigned http2 : 1;
    unsigned quic : 1;
    unsigned proxy_protocol : 1;
} trv_http_addr_conf_t;

typedef struct {
    in_addr_t addr;
    trv_http_addr_conf_t conf;
} trv_http_in_addr_t;

typedef struct {
    struct in6_addr addr6;
    trv_http_addr_conf_t conf;
} trv_http_in6_addr_t;

typedef struct {
    /* trv_http_in_addr_t or trv_http_in6_addr_t */
    void *addrs;
    trv_uint_t naddrs;
} trv_http_port_t;

typedef struct {
    trv_int_t family;
    trv_int_t type;
    in_port_t port;
    trv_array_t addrs; /* trv_http_conf_addr_t */
} trv_http_conf_port_t;

typedef struct {
    trv_http_listen_opt_t opt;

    unsigned protocols : 3;
    unsigned protocols_set : 1;
    unsigned protocols_changed : 1;

    trv_hash_t hash;
    trv_hash_wildcard_t *wc_head;
    trv_hash_wildcard_t *wc_tail;

    trv_uint_t nregex;
    trv_http_server_name_t *regex;

    /* the default server configuration for this address:port */
    trv_http_core_srv_conf_t *default_server;
    trv_array_t servers; /* array of trv_http_core_srv_conf_t * */
} trv_http_conf_addr_t;

struct trv_http_core_loc_conf_s {
    trv_str_t name;         /* location name */
    trv_str_t escaped_name; /* the name URI-escaped, for redirects */

    trv_http_regex_t *regex;
    /* 0, or the index of the predicate variable plus one */
    trv_uint_t predicate;

    unsigned noname : 1;
    unsigned lmt_excpt : 1;
    unsigned named : 1;

    unsigned exact_match : 1;
    unsigned noregex : 1;

    unsigned auto_redirect : 1;
    unsigned gzip_disable_msie6 : 2;
    unsigned gzip_disable_degradation : 2;

    trv_http_location_tree_node_t *static_locations;
    trv_http_core_loc_conf_t **regex_locations;
    trv_http_core_loc_conf_t **predicate_locations;

    /* the location's own per-module array */
    void **loc_conf;

    uint32_t limit_except;
    void **limit_except_loc_conf;

    trv_http_handler_pt handler;

    /* 0 for root; else the length of the location name alias replaces */
    size_t alias;
    trv_str_t root;
    trv_str_t post_action;

    trv_array_t *root_lengths;
    trv_array_t *root_values;

    trv_array_t *types;
    trv_hash_t types_hash;
    trv_str_t default_type;

    /* the type found last, and the extension (without capitals) it was for */
    trv_str_t *last_type;
    size_t last_exten_len;
    u_char last_exten[16];

    trv_off_t client_max_body_size;
    trv_off_t directio;
    trv_off_t directio_alignment;

    size_t client_body_buffer_size;
    size_t send_lowat;
    size_t postpone_output;
    size_t sendfile_max_chunk;
    size_t read_ahead;
    size_t subrequest_output_buffer_size;

    trv_http_complex_value_t *limit_rate;
    trv_http_complex_value_t *limit_rate_after;

    trv_msec_t client_body_timeout;
    trv_msec_t send_timeout;
    trv_msec_t keepalive_time;
    trv_msec_t keepalive_timeout;
    trv_msec_t keepalive_min_timeout;
    trv_msec_t lingering_time;
    trv_msec_t lingering_timeout;
    trv_msec_t resolver_timeout;
    trv_msec_t auth_delay;

    struct trv_resolver_s *resolver;

    time_t keepalive_header;

    trv_uint_t keepalive_requests;
    trv_uint_t keepalive_disable;
    trv_uint_t satisfy;
    trv_uint_t lingering_close;
    trv_uint_t if_modified_since;
    trv_uint_t max_ranges;
    trv_uint_t client_body_in_file_only;

    trv_flag_t client_body_in_single_buffer;
    trv_flag_t internal;
    trv_flag_t sendfile;
    trv_flag_t aio;
    trv_flag_t aio_write;
    trv_flag_t tcp_nopush;
    trv_flag_t tcp_nodelay;
    trv_flag_t reset_timedout_connection;
    trv_flag_t absolute_redirect;
    trv_flag_t server_name_in_redirect;
    trv_flag_t port_in_redirect;
    trv_flag_t msie_padding;
    trv_flag_t msie_refresh;
    trv_flag_t log_not_found;
    trv_flag_t log_subrequest;
    trv_flag_t recursive_error_pages;
    trv_uint_t server_tokens;
    trv_flag_t chunked_transfer_encoding;
    trv_flag_t etag;

    trv_flag_t gzip_vary;
    trv_uint_t gzip_http_version;
    trv_uint_t gzip_proxied;

    trv_array_t *gzip_disable; /* gzip_disable: trv_regex_elt_t */

    trv_array_t *early_hints; /* trv_http_complex_value_t */

    trv_array_t *error_pages; /* trv_http_err_page_t */

    trv_path_t *client_body_temp_path;

    struct trv_open_file_cache_s *open_file_cache;
    time_t open_file_cache_valid;
    trv_uint_t open_file_cache_min_uses;
    trv_flag_t open_file_cache_errors;
    trv_flag_t open_file_cache_events;

    trv_log_t *error_log;

    trv_uint_t types_hash_max_size;
    trv_uint_t types_hash_bucket_size;

    trv_queue_t *locations;
};

/* one entry of a level's location queue while locations are being sorted */
typedef struct {
    trv_queue_t queue;
    trv_http_core_loc_conf_t *exact;
    trv_http_core_loc_conf_t *inclusive;
    trv_str_t *name;
    u_char *file_name;
    trv_uint_t line;
    trv_queue_t list;
} trv_http_location_queue_t;

struct trv_http_location_tree_node_s {
    trv_http_location_tree_node_t *left;
    trv_http_location_tree_node_t *right;
    trv_http_location_tree_node_t *tree;

    trv_http_core_loc_conf_t *exact;
    trv_http_core_loc_conf_t *inclusive;

    uint16_t len;
    u_char auto_redirect;
    u_char name[1];
};

/* the filter chains */
typedef trv_int_t (*trv_http_output_header_filter_pt)(trv_http_request_t *r);
typedef trv_int_t (*trv_http_output_body_filter_pt)(trv_http_request_t *r,
                                                    trv_chain_t *chain);
typedef trv_int_t (*trv_http_request_body_filter_pt)(trv_http_request_t *r,
                                                     trv_chain_t *chain);

extern trv_http_output_header_filter_pt trv_http_top_header_filter;
extern trv_http_output_header_filter_pt trv_http_top_early_hints_filter;
extern trv_http_output_body_filter_pt trv_http_top_body_filter;
extern trv_http_request_body_filter_pt trv_http_top_request_body_filter;

extern trv_module_t trv_http_core_module;

extern trv_str_t trv_http_html_default_types[];

/* the location machinery, used by the http block and by modules that open
   locations of their own (limit_except, the rewrite module's if) */
trv_int_t trv_http_add_location(trv_conf_t *cf, trv_queue_t **locations,
                                trv_http_core_loc_conf_t *clcf);
trv_int_t trv_http_add_listen(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf,
                              trv_http_listen_opt_t *lsopt);

/*
 * A module whose phase handler only declines, or whose filters only pass the
 * response on, where its directives are not set tells from its merge that a
 * level has settings for it, and registers the handler or the filters in its
 * postconfiguration only if some level did: every request then skips it.
 */
trv_int_t trv_http_module_used(trv_conf_t *cf, trv_module_t *m);
trv_uint_t trv_http_module_is_used(trv_conf_t *cf, trv_module_t *m);

/* the types slot of other modules and its merge */
char *trv_http_types_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_http_merge_types(trv_conf_t *cf, trv_array_t **keys,
                           trv_hash_t *types_hash, trv_array_t **prev_keys,
                           trv_hash_t *prev_types_hash,
                           trv_str_t *default_types);
trv_int_t trv_http_set_default_types(trv_conf_t *cf, trv_array_t **types,
                                     trv_str_t *default_type);
}

#endif
