/*
 * Turns the directives of the http, server and location levels into configuration records while
 * the configuration is read. The create hooks fill a record with unset marks, the directive
 * setters replace a mark and refuse a second value, and the merge hooks then fill what is still
 * unset from the parent or a default. The server, location and limit_except handlers build a fresh
 * context, run the modules' create hooks into it, swap it into cf for the nested parse and put cf
 * back. Listen addresses gather in the main record by port, then address, then server, and
 * locations gather in a queue on their enclosing level.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_resolver.h"

/*
 * The core HTTP module: its three configuration records, every directive of
 * the server core with its default and merge rule, and the blocks that open
 * servers, locations, limit_except levels and types tables.
 */

static trv_int_t trv_http_core_preconfiguration(trv_conf_t *cf);
static trv_int_t trv_http_core_postconfiguration(trv_conf_t *cf);
static void *trv_http_core_create_main_conf(trv_conf_t *cf);
static char *trv_http_core_init_main_conf(trv_conf_t *cf, void *conf);
static void *trv_http_core_create_srv_conf(trv_conf_t *cf);
static char *trv_http_core_merge_srv_conf(trv_conf_t *cf, void *parent,
                                          void *child);
static void *trv_http_core_create_loc_conf(trv_conf_t *cf);
static char *trv_http_core_merge_loc_conf(trv_conf_t *cf, void *parent,
                                          void *child);

static char *trv_http_core_server(trv_conf_t *cf, trv_command_t *cmd,
                                  void *dummy);
static char *trv_http_core_location(trv_conf_t *cf, trv_command_t *cmd,
                                    void *dummy);
static trv_int_t trv_http_core_implicit_listen(trv_conf_t *cf,
                                               trv_http_core_srv_conf_t *cscf);
static trv_int_t trv_http_add_addresses(trv_conf_t *cf,
                                        trv_http_core_srv_conf_t *cscf,
                                        trv_http_conf_port_t *port,
                                        trv_http_listen_opt_t *lsopt);
static trv_int_t trv_http_add_address(trv_conf_t *cf,
                                      trv_http_core_srv_conf_t *cscf,
                                      trv_http_conf_port_t *port,
                                      trv_http_listen_opt_t *lsopt);
static char *trv_http_core_listen(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static char *trv_http_core_server_name(trv_conf_t *cf, trv_command_t *cmd,
                                       void *conf);
static char *trv_http_core_types(trv_conf_t *cf, trv_command_t *cmd,
                                 void *conf);
static char *trv_http_core_type(trv_conf_t *cf, trv_command_t *dummy,
                                void *conf);
static char *trv_http_core_root(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_http_core_limit_except(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_core_set_aio(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
static char *trv_http_core_directio(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
static char *trv_http_core_keepalive(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_core_internal(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
static char *trv_http_core_bitmask(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
static char *trv_http_core_open_file_cache(trv_conf_t *cf, trv_command_t *cmd,
                                           void *conf);
static char *trv_http_core_error_log(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_core_resolver(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
static char *trv_http_gzip_disable(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);

static char *trv_http_core_lowat_check(trv_conf_t *cf, void *post, void *data);
static char *trv_http_core_pool_size(trv_conf_t *cf, void *post, void *data);

static trv_int_t trv_http_core_build_types_hash(trv_conf_t *cf,
                                                trv_http_core_loc_conf_t *clcf,
                                                trv_uint_t max_size,
                                                trv_uint_t bucket_size);

// Passed as the post data of "send_lowat"; the handler receives the address of the size just
// stored and may rewrite it.
static trv_conf_post_t trv_http_core_lowat_post = {trv_http_core_lowat_check};

// Shared by "connection_pool_size" and "request_pool_size", so both obey the same minimum and
// alignment.
static trv_conf_post_t trv_http_core_pool_size_p = {trv_http_core_pool_size};

// Each enum table maps a word to the number stored in the field and ends with an empty name, which
// must stay last.
static trv_conf_enum_t trv_http_core_request_body_in_file[] = {
    {trv_string("off"), TRV_HTTP_REQUEST_BODY_FILE_OFF},
    {trv_string("on"), TRV_HTTP_REQUEST_BODY_FILE_ON},
    {trv_string("clean"), TRV_HTTP_REQUEST_BODY_FILE_CLEAN},
    {trv_null_string, 0}};

static trv_conf_enum_t trv_http_core_satisfy[] = {
    {trv_string("all"), TRV_HTTP_SATISFY_ALL},
    {trv_string("any"), TRV_HTTP_SATISFY_ANY},
    {trv_null_string, 0}};

static trv_conf_enum_t trv_http_core_lingering_close[] = {
    {trv_string("off"), TRV_HTTP_LINGERING_OFF},
    {trv_string("on"), TRV_HTTP_LINGERING_ON},
    {trv_string("always"), TRV_HTTP_LINGERING_ALWAYS},
    {trv_null_string, 0}};

static trv_conf_enum_t trv_http_core_server_tokens[] = {
    {trv_string("off"), TRV_HTTP_SERVER_TOKENS_OFF},
    {trv_string("on"), TRV_HTTP_SERVER_TOKENS_ON},
    {trv_string("build"), TRV_HTTP_SERVER_TOKENS_BUILD},
    {trv_null_string, 0}};

static trv_conf_enum_t trv_http_core_if_modified_since[] = {
    {trv_string("off"), TRV_HTTP_IMS_OFF},
    {trv_string("exact"), TRV_HTTP_IMS_EXACT},
    {trv_string("before"), TRV_HTTP_IMS_BEFORE},
    {trv_null_string, 0}};

// A bitmask table differs from an enum in that several words on one line add up. This directive
// takes one or two of them.
static trv_conf_bitmask_t trv_http_core_keepalive_disable[] = {
    {trv_string("none"), TRV_HTTP_KEEPALIVE_DISABLE_NONE},
    {trv_string("msie6"), TRV_HTTP_KEEPALIVE_DISABLE_MSIE6},
    {trv_string("safari"), TRV_HTTP_KEEPALIVE_DISABLE_SAFARI},
    {trv_null_string, 0}};

static trv_conf_enum_t trv_http_gzip_http_version[] = {
    {trv_string("1.0"), TRV_HTTP_VERSION_10},
    {trv_string("1.1"), TRV_HTTP_VERSION_11},
    {trv_null_string, 0}};

// The words may be combined freely on one line, since the directive accepts one or more arguments
// and each contributes its bits.
static trv_conf_bitmask_t trv_http_gzip_proxied_mask[] = {
    {trv_string("off"), TRV_HTTP_GZIP_PROXIED_OFF},
    {trv_string("expired"), TRV_HTTP_GZIP_PROXIED_EXPIRED},
    {trv_string("no-cache"), TRV_HTTP_GZIP_PROXIED_NO_CACHE},
    {trv_string("no-store"), TRV_HTTP_GZIP_PROXIED_NO_STORE},
    {trv_string("private"), TRV_HTTP_GZIP_PROXIED_PRIVATE},
    {trv_string("no_last_modified"), TRV_HTTP_GZIP_PROXIED_NO_LM},
    {trv_string("no_etag"), TRV_HTTP_GZIP_PROXIED_NO_ETAG},
    {trv_string("auth"), TRV_HTTP_GZIP_PROXIED_AUTH},
    {trv_string("any"), TRV_HTTP_GZIP_PROXIED_ANY},
    {trv_null_string, 0}};

/* the methods limit_except names, and their bits */
static const trv_conf_bitmask_t trv_http_core_methods[] = {
    {trv_string("GET"), TRV_HTTP_GET},
    {trv_string("HEAD"), TRV_HTTP_HEAD},
    {trv_string("POST"), TRV_HTTP_POST},
    {trv_string("PUT"), TRV_HTTP_PUT},
    {trv_string("DELETE"), TRV_HTTP_DELETE},
    {trv_string("MKCOL"), TRV_HTTP_MKCOL},
    {trv_string("COPY"), TRV_HTTP_COPY},
    {trv_string("MOVE"), TRV_HTTP_MOVE},
    {trv_string("OPTIONS"), TRV_HTTP_OPTIONS},
    {trv_string("PROPFIND"), TRV_HTTP_PROPFIND},
    {trv_string("PROPPATCH"), TRV_HTTP_PROPPATCH},
    {trv_string("LOCK"), TRV_HTTP_LOCK},
    {trv_string("UNLOCK"), TRV_HTTP_UNLOCK},
    {trv_string("PATCH"), TRV_HTTP_PATCH},
    {trv_null_string, 0}};

// Must stay a string literal: the location merge takes its length with sizeof, which would give a
// pointer's size otherwise.
#define TRV_HTTP_CLIENT_TEMP_PATH "temp/client_body_temp"

/* the contexts most location settings accept */
#define TRV_HTTP_ALL_LEVELS                                                    \
    (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

// Each entry gives the name, the allowed contexts with the argument count, the setter, the array
// of the context that holds the record, the field's offset in it, and extra data for the setter.
// An offset of 0 with one of this module's own setters means that the setter picks the field
// itself. The null command ends the table.
static trv_command_t trv_http_core_commands[] = {

    {trv_string("variables_hash_max_size"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_core_main_conf_t, variables_hash_max_size), NULL},

    {trv_string("variables_hash_bucket_size"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1, trv_conf_set_num_slot,
     TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_core_main_conf_t, variables_hash_bucket_size), NULL},

    {trv_string("server_names_hash_max_size"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1, trv_conf_set_num_slot,
     TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_core_main_conf_t, server_names_hash_max_size), NULL},

    {trv_string("server_names_hash_bucket_size"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1, trv_conf_set_num_slot,
     TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_core_main_conf_t, server_names_hash_bucket_size), NULL},

    {trv_string("server"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     trv_http_core_server, 0, 0, NULL},

    {trv_string("connection_pool_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, connection_pool_size),
     &trv_http_core_pool_size_p},

    {trv_string("request_pool_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, request_pool_size),
     &trv_http_core_pool_size_p},

    {trv_string("client_header_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, client_header_timeout), NULL},

    {trv_string("client_header_buffer_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, client_header_buffer_size), NULL},

    {trv_string("large_client_header_buffers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE2,
     trv_conf_set_bufs_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, large_client_header_buffers), NULL},

    {trv_string("max_headers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, max_headers), NULL},

    {trv_string("ignore_invalid_headers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, ignore_invalid_headers), NULL},

    {trv_string("merge_slashes"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, merge_slashes), NULL},

    {trv_string("underscores_in_headers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, underscores_in_headers), NULL},

    {trv_string("client_body_early_read"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_1MORE,
     trv_http_set_predicate_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_core_srv_conf_t, client_body_early_read), NULL},

    {trv_string("location"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE12,
     trv_http_core_location, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("listen"), TRV_HTTP_SRV_CONF | TRV_CONF_1MORE,
     trv_http_core_listen, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("server_name"), TRV_HTTP_SRV_CONF | TRV_CONF_1MORE,
     trv_http_core_server_name, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("types_hash_max_size"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, types_hash_max_size), NULL},

    {trv_string("types_hash_bucket_size"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, types_hash_bucket_size), NULL},

    {trv_string("types"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     trv_http_core_types, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("default_type"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, default_type), NULL},

    {trv_string("root"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_core_root, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("alias"), TRV_HTTP_LOC_CONF | TRV_CONF_TAKE1,
     trv_http_core_root, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("limit_except"),
     TRV_HTTP_LOC_CONF | TRV_CONF_BLOCK | TRV_CONF_1MORE,
     trv_http_core_limit_except, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("client_max_body_size"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_off_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_max_body_size), NULL},

    {trv_string("client_body_buffer_size"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1, trv_conf_set_size_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_body_buffer_size), NULL},

    {trv_string("client_body_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_body_timeout), NULL},

    {trv_string("client_body_temp_path"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1234, trv_conf_set_path_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_body_temp_path), NULL},

    {trv_string("client_body_in_file_only"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1, trv_conf_set_enum_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_body_in_file_only),
     &trv_http_core_request_body_in_file},

    {trv_string("client_body_in_single_buffer"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG, trv_conf_set_flag_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, client_body_in_single_buffer), NULL},

    {trv_string("sendfile"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, sendfile), NULL},

    {trv_string("sendfile_max_chunk"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, sendfile_max_chunk), NULL},

    {trv_string("subrequest_output_buffer_size"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1, trv_conf_set_size_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, subrequest_output_buffer_size), NULL},

    {trv_string("aio"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_http_core_set_aio, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("aio_write"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, aio_write), NULL},

    {trv_string("read_ahead"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, read_ahead), NULL},

    {trv_string("directio"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_http_core_directio, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("directio_alignment"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_off_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, directio_alignment), NULL},

    {trv_string("tcp_nopush"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, tcp_nopush), NULL},

    {trv_string("tcp_nodelay"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, tcp_nodelay), NULL},

    {trv_string("send_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, send_timeout), NULL},

    {trv_string("send_lowat"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, send_lowat), &trv_http_core_lowat_post},

    {trv_string("postpone_output"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, postpone_output), NULL},

    {trv_string("limit_rate"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_set_complex_value_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, limit_rate), NULL},

    {trv_string("limit_rate_after"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_set_complex_value_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, limit_rate_after), NULL},

    {trv_string("keepalive_time"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, keepalive_time), NULL},

    {trv_string("keepalive_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE12,
     trv_http_core_keepalive, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("keepalive_min_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, keepalive_min_timeout), NULL},

    {trv_string("keepalive_requests"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, keepalive_requests), NULL},

    {trv_string("keepalive_disable"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE12,
     trv_http_core_bitmask, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, keepalive_disable),
     &trv_http_core_keepalive_disable},

    {trv_string("satisfy"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, satisfy), &trv_http_core_satisfy},

    {trv_string("auth_delay"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, auth_delay), NULL},

    {trv_string("internal"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS,
     trv_http_core_internal, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("lingering_close"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, lingering_close),
     &trv_http_core_lingering_close},

    {trv_string("lingering_time"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, lingering_time), NULL},

    {trv_string("lingering_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, lingering_timeout), NULL},

    {trv_string("reset_timedout_connection"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG, trv_conf_set_flag_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, reset_timedout_connection), NULL},

    {trv_string("absolute_redirect"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, absolute_redirect), NULL},

    {trv_string("server_name_in_redirect"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, server_name_in_redirect), NULL},

    {trv_string("port_in_redirect"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, port_in_redirect), NULL},

    {trv_string("msie_padding"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, msie_padding), NULL},

    {trv_string("msie_refresh"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, msie_refresh), NULL},

    {trv_string("log_not_found"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, log_not_found), NULL},

    {trv_string("log_subrequest"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, log_subrequest), NULL},

    {trv_string("error_page"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_2MORE,
     trv_http_core_error_page, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("recursive_error_pages"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, recursive_error_pages), NULL},

    {trv_string("server_tokens"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, server_tokens),
     &trv_http_core_server_tokens},

    {trv_string("if_modified_since"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, if_modified_since),
     &trv_http_core_if_modified_since},

    {trv_string("max_ranges"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, max_ranges), NULL},

    {trv_string("chunked_transfer_encoding"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG, trv_conf_set_flag_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, chunked_transfer_encoding), NULL},

    {trv_string("etag"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, etag), NULL},

    {trv_string("early_hints"), TRV_HTTP_ALL_LEVELS | TRV_CONF_1MORE,
     trv_http_set_predicate_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, early_hints), NULL},

    {trv_string("post_action"),
     TRV_HTTP_ALL_LEVELS | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, post_action), NULL},

    {trv_string("error_log"), TRV_HTTP_ALL_LEVELS | TRV_CONF_1MORE,
     trv_http_core_error_log, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("open_file_cache"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE12,
     trv_http_core_open_file_cache, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, open_file_cache), NULL},

    {trv_string("open_file_cache_valid"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_sec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, open_file_cache_valid), NULL},

    {trv_string("open_file_cache_min_uses"),
     TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1, trv_conf_set_num_slot,
     TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, open_file_cache_min_uses), NULL},

    {trv_string("open_file_cache_errors"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, open_file_cache_errors), NULL},

    {trv_string("open_file_cache_events"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, open_file_cache_events), NULL},

    {trv_string("resolver"), TRV_HTTP_ALL_LEVELS | TRV_CONF_1MORE,
     trv_http_core_resolver, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("resolver_timeout"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, resolver_timeout), NULL},

    {trv_string("gzip_vary"), TRV_HTTP_ALL_LEVELS | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, gzip_vary), NULL},

    {trv_string("gzip_http_version"), TRV_HTTP_ALL_LEVELS | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, gzip_http_version),
     &trv_http_gzip_http_version},

    {trv_string("gzip_proxied"), TRV_HTTP_ALL_LEVELS | TRV_CONF_1MORE,
     trv_http_core_bitmask, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_core_loc_conf_t, gzip_proxied),
     &trv_http_gzip_proxied_mask},

    {trv_string("gzip_disable"), TRV_HTTP_ALL_LEVELS | TRV_CONF_1MORE,
     trv_http_gzip_disable, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

// The hooks here serve all three levels. A record made by a create hook is completed by the
// matching init or merge hook, so a new field usually needs a change in both.
static trv_http_module_t trv_http_core_module_ctx = {
    trv_http_core_preconfiguration,  /* preconfiguration */
    trv_http_core_postconfiguration, /* postconfiguration */

    trv_http_core_create_main_conf, /* create main configuration */
    trv_http_core_init_main_conf,   /* init main configuration */

    trv_http_core_create_srv_conf, /* create server configuration */
    trv_http_core_merge_srv_conf,  /* merge server configuration */

    trv_http_core_create_loc_conf, /* create location configuration */
    trv_http_core_merge_loc_conf   /* merge location configuration */
};

extern "C" {
// Other code reaches this module's records through its ctx_index, as the block handlers below do.
trv_module_t trv_http_core_module = {
    TRV_MODULE_V1,
    &trv_http_core_module_ctx, /* module context */
    trv_http_core_commands,    /* module directives */
    TRV_HTTP_MODULE,           /* module type */
    NULL,                      /* init master */
    NULL,                      /* init module */
    NULL,                      /* init process */
    NULL,                      /* init thread */
    NULL,                      /* exit thread */
    NULL,                      /* exit process */
    NULL,                      /* exit master */
    TRV_MODULE_V1_PADDING};

// A default list for the types directives of other modules. The empty string ends it, because the
// loops over such lists stop at a zero length.
trv_str_t trv_http_html_default_types[] = {trv_string("text/html"),
                                           trv_null_string};
}

/* configuration hooks */

static trv_int_t
trv_http_core_preconfiguration(trv_conf_t *cf)
{
    return trv_http_variables_add_core_vars(cf);
}

/* the save filter ends the request-body chain: modules put theirs in front */
static trv_int_t
trv_http_core_postconfiguration(trv_conf_t *cf)
{
    (void) cf;

    // This is a plain assignment that saves no earlier filter, so anything installed before this
    // hook runs is dropped. The hook has to run ahead of those of the modules that add body
    // filters.
    trv_http_top_request_body_filter = trv_http_request_body_save_filter;

    return TRV_OK;
}

// The record comes zeroed, so the port list, the used-module marks and the capture count start
// empty. They are created or raised later, on first need.
static void *
trv_http_core_create_main_conf(trv_conf_t *cf)
{
    trv_http_core_main_conf_t *cmcf;

    cmcf = trv_pcalloc_type<trv_http_core_main_conf_t>(cf->pool);
    if (cmcf == NULL) {
        return NULL;
    }

    if (trv_array_init(&cmcf->servers, cf->pool, 4,
                       sizeof(trv_http_core_srv_conf_t *)) != TRV_OK) {
        return NULL;
    }

    // The marks tell a directive that was not given from one that was; the init hook replaces them
    // with defaults.
    cmcf->server_names_hash_max_size = TRV_CONF_UNSET_UINT;
    cmcf->server_names_hash_bucket_size = TRV_CONF_UNSET_UINT;

    cmcf->variables_hash_max_size = TRV_CONF_UNSET_UINT;
    cmcf->variables_hash_bucket_size = TRV_CONF_UNSET_UINT;

    return cmcf;
}

// Runs on the one main record, which has no parent, so unset fields go straight to their defaults.
static char *
trv_http_core_init_main_conf(trv_conf_t *cf, void *conf)
{
    trv_http_core_main_conf_t *cmcf = (trv_http_core_main_conf_t *) conf;

    (void) cf;

    trv_conf_init_uint_value(cmcf->server_names_hash_max_size, 512);
    trv_conf_init_uint_value(cmcf->server_names_hash_bucket_size,
                             trv_cacheline_size);

    // Rounded up after the default is in place, so a value from the configuration is aligned too.
    // With a cache line of 64, a setting of 100 becomes 128.
    cmcf->server_names_hash_bucket_size =
        trv_align(cmcf->server_names_hash_bucket_size, trv_cacheline_size);

    trv_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    trv_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    cmcf->variables_hash_bucket_size =
        trv_align(cmcf->variables_hash_bucket_size, trv_cacheline_size);

    /* what a request's capture array holds: pairs plus the match's scratch */
    if (cmcf->ncaptures) {
        // With 2 captures the result is (2 + 1) * 3 = 9: the whole match and two groups take two
        // integers each, and three more serve the matcher. Zero stays zero, so a configuration
        // without captures asks for no array. A second run of this hook would multiply the count
        // again.
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return TRV_CONF_OK;
}

// Called for the http level and again for each server block, so the same fields exist on both and
// can be merged.
static void *
trv_http_core_create_srv_conf(trv_conf_t *cf)
{
    trv_http_core_srv_conf_t *cscf;

    cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(cf->pool);
    if (cscf == NULL) {
        return NULL;
    }

    // The names live in the temporary pool and last only while the configuration is read. Whatever
    // must outlive it is copied, as the merge does with the first name.
    if (trv_array_init(&cscf->server_names, cf->temp_pool, 4,
                       sizeof(trv_http_server_name_t)) != TRV_OK) {
        return NULL;
    }

    cscf->connection_pool_size = TRV_CONF_UNSET_SIZE;
    cscf->request_pool_size = TRV_CONF_UNSET_SIZE;
    cscf->client_header_timeout = TRV_CONF_UNSET_MSEC;
    cscf->client_header_buffer_size = TRV_CONF_UNSET_SIZE;
    cscf->max_headers = TRV_CONF_UNSET_UINT;
    cscf->ignore_invalid_headers = TRV_CONF_UNSET;
    cscf->merge_slashes = TRV_CONF_UNSET;
    cscf->underscores_in_headers = TRV_CONF_UNSET;
    // Unset rather than null, so that the merge can tell a level without the directive and turn it
    // into null, meaning no predicates.
    cscf->client_body_early_read = (trv_array_t *) TRV_CONF_UNSET_PTR;

    /* the -g text and the http block of a file both have a place */
    if (cf->conf_file) {
        cscf->file_name = cf->conf_file->file.name.data;
        cscf->line = cf->conf_file->line;
    }

    return cscf;
}

// Fills one server's record from the http level, checks the sizes that depend on each other, and
// settles the server's primary name. The checks come after the merges so that they see inherited
// and default values too.
static char *
trv_http_core_merge_srv_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_core_srv_conf_t *prev = (trv_http_core_srv_conf_t *) parent;
    trv_http_core_srv_conf_t *conf = (trv_http_core_srv_conf_t *) child;

    trv_str_t name;
    trv_http_server_name_t *sn;

    // The default follows the pointer size: 64 * 8 = 512 bytes on a 64-bit build.
    trv_conf_merge_size_value(conf->connection_pool_size,
                              prev->connection_pool_size, 64 * sizeof(void *));
    trv_conf_merge_size_value(conf->request_pool_size, prev->request_pool_size,
                              4096);
    trv_conf_merge_msec_value(conf->client_header_timeout,
                              prev->client_header_timeout, 60000);
    trv_conf_merge_size_value(conf->client_header_buffer_size,
                              prev->client_header_buffer_size, 1024);

    if (conf->client_header_buffer_size == 0) {
        /* a read into no room would look like the client's end of file */
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the \"client_header_buffer_size\" must be greater "
                           "than 0");
        return TRV_CONF_ERROR;
    }
    trv_conf_merge_bufs_value(conf->large_client_header_buffers,
                              prev->large_client_header_buffers, 4, 8192);

    // The comparison uses merged values, so raising only "connection_pool_size" above the
    // 8192-byte default of the large buffers is refused as well.
    if (conf->large_client_header_buffers.size < conf->connection_pool_size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the \"large_client_header_buffers\" size must be "
                           "equal to or greater than \"connection_pool_size\"");
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_uint_value(conf->max_headers, prev->max_headers, 1000);

    trv_conf_merge_value(conf->ignore_invalid_headers,
                         prev->ignore_invalid_headers, 1);
    trv_conf_merge_value(conf->merge_slashes, prev->merge_slashes, 1);
    trv_conf_merge_value(conf->underscores_in_headers,
                         prev->underscores_in_headers, 0);

    trv_conf_merge_ptr_value(conf->client_body_early_read,
                             prev->client_body_early_read, NULL);

    // After this block the array has at least one element, which the code below relies on when it
    // reads sn[0].
    if (conf->server_names.nelts == 0) {
        /* the server answers requests that name no known host */
        sn = (trv_http_server_name_t *) trv_array_push(&conf->server_names);
        if (sn == NULL) {
            return TRV_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = conf;
        trv_str_null(&sn->name);
        sn->name.data = (u_char *) "";
    }

    // The first name listed becomes the primary one. The pointer is read again from elts because
    // sn is set above only when the list was empty.
    sn = (trv_http_server_name_t *) conf->server_names.elts;
    name = sn[0].name;

    // The "server_name" handler moved the pointer past the "~" of an expression, and this steps
    // back over it. "~^www" was kept as "^www" with length 4 and becomes "~^www" with length 5. It
    // works because the name still points into the argument's own text.
    if (sn->regex) {
        name.len++;
        name.data--;

    } else if (name.len && name.data[0] == '.') {
        // A name such as ".example.com" covers the domain and its subdomains; the primary name
        // drops the dot and becomes "example.com".
        name.len--;
        name.data++;
    }

    conf->server_name.len = name.len;
    // The copy moves the text to the lasting pool, free of the argument text it was cut from.
    conf->server_name.data = (u_char *) trv_pstrdup(cf->pool, &name);
    if (conf->server_name.data == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Used for the http level, each server, each location and each limit_except block, so a field must
// be given an unset state here before it can be inherited through that chain.
static void *
trv_http_core_create_loc_conf(trv_conf_t *cf)
{
    trv_http_core_loc_conf_t *clcf;

    /* strings, types, error pages, resolver, logs and paths start empty */
    clcf = trv_pcalloc_type<trv_http_core_loc_conf_t>(cf->pool);
    if (clcf == NULL) {
        return NULL;
    }

    // Zero is a real setting for many of these fields, so they need a separate mark. The fields
    // keepalive_disable and gzip_proxied have none: they stay 0 until trv_http_core_bitmask stores
    // a value together with TRV_CONF_BITMASK_SET.
    clcf->client_max_body_size = TRV_CONF_UNSET;
    clcf->client_body_buffer_size = TRV_CONF_UNSET_SIZE;
    clcf->client_body_timeout = TRV_CONF_UNSET_MSEC;
    clcf->satisfy = TRV_CONF_UNSET_UINT;
    clcf->auth_delay = TRV_CONF_UNSET_MSEC;
    clcf->if_modified_since = TRV_CONF_UNSET_UINT;
    clcf->max_ranges = TRV_CONF_UNSET_UINT;
    clcf->client_body_in_file_only = TRV_CONF_UNSET_UINT;
    clcf->client_body_in_single_buffer = TRV_CONF_UNSET;
    clcf->internal = TRV_CONF_UNSET;
    clcf->sendfile = TRV_CONF_UNSET;
    clcf->sendfile_max_chunk = TRV_CONF_UNSET_SIZE;
    clcf->subrequest_output_buffer_size = TRV_CONF_UNSET_SIZE;
    clcf->aio = TRV_CONF_UNSET;
    clcf->aio_write = TRV_CONF_UNSET;
    clcf->read_ahead = TRV_CONF_UNSET_SIZE;
    clcf->directio = TRV_CONF_UNSET;
    clcf->directio_alignment = TRV_CONF_UNSET;
    clcf->tcp_nopush = TRV_CONF_UNSET;
    clcf->tcp_nodelay = TRV_CONF_UNSET;
    clcf->send_timeout = TRV_CONF_UNSET_MSEC;
    clcf->send_lowat = TRV_CONF_UNSET_SIZE;
    clcf->postpone_output = TRV_CONF_UNSET_SIZE;
    // These two setters accept a null field as well, but the merge looks for the unset mark, so
    // null would hide the parent's limit.
    clcf->limit_rate = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    clcf->limit_rate_after = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    clcf->keepalive_time = TRV_CONF_UNSET_MSEC;
    clcf->keepalive_timeout = TRV_CONF_UNSET_MSEC;
    clcf->keepalive_header = TRV_CONF_UNSET;
    clcf->keepalive_min_timeout = TRV_CONF_UNSET_MSEC;
    clcf->keepalive_requests = TRV_CONF_UNSET_UINT;
    clcf->lingering_close = TRV_CONF_UNSET_UINT;
    clcf->lingering_time = TRV_CONF_UNSET_MSEC;
    clcf->lingering_timeout = TRV_CONF_UNSET_MSEC;
    clcf->resolver_timeout = TRV_CONF_UNSET_MSEC;
    clcf->reset_timedout_connection = TRV_CONF_UNSET;
    clcf->absolute_redirect = TRV_CONF_UNSET;
    clcf->server_name_in_redirect = TRV_CONF_UNSET;
    clcf->port_in_redirect = TRV_CONF_UNSET;
    clcf->msie_padding = TRV_CONF_UNSET;
    clcf->msie_refresh = TRV_CONF_UNSET;
    clcf->log_not_found = TRV_CONF_UNSET;
    clcf->log_subrequest = TRV_CONF_UNSET;
    clcf->recursive_error_pages = TRV_CONF_UNSET;
    clcf->chunked_transfer_encoding = TRV_CONF_UNSET;
    clcf->etag = TRV_CONF_UNSET;
    clcf->server_tokens = TRV_CONF_UNSET_UINT;
    clcf->types_hash_max_size = TRV_CONF_UNSET_UINT;
    clcf->types_hash_bucket_size = TRV_CONF_UNSET_UINT;

    // Null means that the cache was switched off, so it cannot also mean "not given". With the
    // mark, "open_file_cache off" in a location overrides a cache set on the server.
    clcf->open_file_cache = (struct trv_open_file_cache_s *) TRV_CONF_UNSET_PTR;
    clcf->open_file_cache_valid = TRV_CONF_UNSET;
    clcf->open_file_cache_min_uses = TRV_CONF_UNSET_UINT;
    clcf->open_file_cache_errors = TRV_CONF_UNSET;
    clcf->open_file_cache_events = TRV_CONF_UNSET;

    clcf->gzip_vary = TRV_CONF_UNSET;
    clcf->gzip_http_version = TRV_CONF_UNSET_UINT;
    clcf->gzip_disable = (trv_array_t *) TRV_CONF_UNSET_PTR;
    // The value 3 stands for "not given". The directive stores 1, and the merge turns a remaining
    // 3 into the parent's value or 0.
    clcf->gzip_disable_msie6 = 3;

    clcf->early_hints = (trv_array_t *) TRV_CONF_UNSET_PTR;

    return clcf;
}

// These strings are static because the types table keeps pointers to them for as long as the
// configuration lives.
static trv_str_t trv_http_core_text_html_type = trv_string("text/html");
static trv_str_t trv_http_core_image_gif_type = trv_string("image/gif");
static trv_str_t trv_http_core_image_jpeg_type = trv_string("image/jpeg");

// Used when neither a level nor its parent has a types block. The names are in lower case, as the
// case-folding hash requires.
static const struct {
    trv_str_t exten;
    // A pointer, because the value of a types entry is the address of a string and this is stored
    // there as it stands.
    trv_str_t *type;
} trv_http_core_default_types[] = {
    {trv_string("html"), &trv_http_core_text_html_type},
    {trv_string("gif"), &trv_http_core_image_gif_type},
    {trv_string("jpg"), &trv_http_core_image_jpeg_type},
};

// Fills one location level from the level around it. It also writes to the parent in two places,
// the types hash and the resolver, so that sibling levels share one copy. Outer levels have to be
// merged before inner ones, or the inner ones would inherit values that are still unset.
static char *
trv_http_core_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_core_loc_conf_t *prev = (trv_http_core_loc_conf_t *) parent;
    trv_http_core_loc_conf_t *conf = (trv_http_core_loc_conf_t *) child;

    trv_hash_key_t *type;
    trv_path_init_t temp_path;

    // The path, its alias length and its compiled code belong together and are inherited as one
    // set. Taking some of them from another level would pair an alias length with the wrong path.
    if (conf->root.data == NULL) {

        conf->alias = prev->alias;
        conf->root = prev->root;
        conf->root_lengths = prev->root_lengths;
        conf->root_values = prev->root_values;

        // No level gave a path, so "html" is used, made absolute against the server's prefix. The
        // default goes into this level alone, and the parent stays empty.
        if (prev->root.data == NULL) {
            trv_str_set(&conf->root, "html");

            if (trv_conf_full_name(cf->cycle, &conf->root, 0) != TRV_OK) {
                return TRV_CONF_ERROR;
            }
        }
    }

    // There is no default: when the parent has no action either, the copied string is empty and
    // the field remains unset.
    if (conf->post_action.data == NULL) {
        conf->post_action = prev->post_action;
    }

    trv_conf_merge_uint_value(conf->types_hash_max_size,
                              prev->types_hash_max_size, 1024);

    trv_conf_merge_uint_value(conf->types_hash_bucket_size,
                              prev->types_hash_bucket_size, 64);

    // Aligned before either hash below is built, since both use this size.
    conf->types_hash_bucket_size =
        trv_align(conf->types_hash_bucket_size, trv_cacheline_size);

    /*
     * the levels share one hash as long as none lists its own types: the
     * parent's is built on first need, here with this level's sizes
     */

    if (prev->types && prev->types_hash.buckets == NULL) {
        // The result is stored in the parent, so the next sibling finds the buckets and skips the
        // work. The hash therefore has the sizes of the first child to be merged.
        if (trv_http_core_build_types_hash(cf, prev, conf->types_hash_max_size,
                                           conf->types_hash_bucket_size) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    // Copying the hash structure shares its buckets with the parent; no entry is duplicated. A
    // level with its own types block skips this and gets none of the parent's types.
    if (conf->types == NULL) {
        conf->types = prev->types;
        conf->types_hash = prev->types_hash;
    }

    // Still null means that the parent had no list either, so the three built-in types are used.
    if (conf->types == NULL) {
        conf->types = trv_array_create(cf->pool, 3, sizeof(trv_hash_key_t));
        if (conf->types == NULL) {
            return TRV_CONF_ERROR;
        }

        for (const auto &d : trv_http_core_default_types) {
            type = (trv_hash_key_t *) trv_array_push(conf->types);
            if (type == NULL) {
                return TRV_CONF_ERROR;
            }

            type->key = d.exten;
            // The hash is built with a lower-case key function, while this call hashes the bytes
            // as they are. The two agree because the built-in extensions contain no capitals.
            type->key_hash = trv_hash_key(d.exten.data, d.exten.len);
            type->value = d.type;
        }
    }

    // Reached with null buckets in two cases: this level has its own types block, or it has just
    // received the built-in list. An inherited hash already has its buckets.
    if (conf->types_hash.buckets == NULL) {
        if (trv_http_core_build_types_hash(cf, conf, conf->types_hash_max_size,
                                           conf->types_hash_bucket_size) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    if (conf->error_log == NULL) {
        if (prev->error_log) {
            conf->error_log = prev->error_log;
        } else {
            // With no log on either level, errors go to the log of the cycle being built.
            conf->error_log = &cf->cycle->new_log;
        }
    }

    // Inherited as a whole: one "error_page" in a location hides the whole list of the server.
    if (conf->error_pages == NULL && prev->error_pages) {
        conf->error_pages = prev->error_pages;
    }

    trv_conf_merge_str_value(conf->default_type, prev->default_type,
                             "text/plain");

    trv_conf_merge_off_value(conf->client_max_body_size,
                             prev->client_max_body_size, 1 * 1024 * 1024);
    // Two memory pages, which is 8192 bytes where a page is 4096.
    trv_conf_merge_size_value(conf->client_body_buffer_size,
                              prev->client_body_buffer_size,
                              (size_t) 2 * trv_pagesize);

    if (conf->client_body_buffer_size == 0) {
        /* a read into no room takes nothing, and the body never comes */
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the \"client_body_buffer_size\" must be greater "
                           "than 0");
        return TRV_CONF_ERROR;
    }
    trv_conf_merge_msec_value(conf->client_body_timeout,
                              prev->client_body_timeout, 60000);

    // The default carries TRV_CONF_BITMASK_SET as a value from the directive does, so a level that
    // inherits it sees it as given.
    trv_conf_merge_bitmask_value(
        conf->keepalive_disable, prev->keepalive_disable,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_KEEPALIVE_DISABLE_MSIE6));
    trv_conf_merge_uint_value(conf->satisfy, prev->satisfy,
                              TRV_HTTP_SATISFY_ALL);
    trv_conf_merge_msec_value(conf->auth_delay, prev->auth_delay, 0);
    trv_conf_merge_uint_value(conf->if_modified_since, prev->if_modified_since,
                              TRV_HTTP_IMS_EXACT);
    // The largest 32-bit number serves as "no practical limit" when the directive is absent.
    trv_conf_merge_uint_value(conf->max_ranges, prev->max_ranges,
                              TRV_MAX_INT32_VALUE);
    trv_conf_merge_uint_value(conf->client_body_in_file_only,
                              prev->client_body_in_file_only,
                              TRV_HTTP_REQUEST_BODY_FILE_OFF);
    trv_conf_merge_value(conf->client_body_in_single_buffer,
                         prev->client_body_in_single_buffer, 0);
    trv_conf_merge_value(conf->internal, prev->internal, 0);
    trv_conf_merge_value(conf->sendfile, prev->sendfile, 0);
    trv_conf_merge_size_value(conf->sendfile_max_chunk,
                              prev->sendfile_max_chunk, 2 * 1024 * 1024);
    trv_conf_merge_size_value(conf->subrequest_output_buffer_size,
                              prev->subrequest_output_buffer_size,
                              (size_t) trv_pagesize);
    trv_conf_merge_value(conf->aio, prev->aio, TRV_HTTP_AIO_OFF);
    trv_conf_merge_value(conf->aio_write, prev->aio_write, 0);
    trv_conf_merge_size_value(conf->read_ahead, prev->read_ahead, 0);
    // The default equals what "directio off" stores: a threshold at the largest offset, which no
    // real file exceeds.
    trv_conf_merge_off_value(conf->directio, prev->directio,
                             TRV_MAX_OFF_T_VALUE);
    trv_conf_merge_off_value(conf->directio_alignment, prev->directio_alignment,
                             512);
    trv_conf_merge_value(conf->tcp_nopush, prev->tcp_nopush, 0);
    trv_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);

    trv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    trv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    trv_conf_merge_size_value(conf->postpone_output, prev->postpone_output,
                              1460);

    // Null tells trv_http_complex_value_size to return the default its caller passes, so the unset
    // mark must not survive to a request.
    trv_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, NULL);
    trv_conf_merge_ptr_value(conf->limit_rate_after, prev->limit_rate_after,
                             NULL);

    // Times here are in milliseconds, so 3600000 is one hour and 75000 below is 75 seconds.
    trv_conf_merge_msec_value(conf->keepalive_time, prev->keepalive_time,
                              3600000);
    trv_conf_merge_msec_value(conf->keepalive_timeout, prev->keepalive_timeout,
                              75000);
    // This one is in seconds, unlike the timeout above. It is inherited separately, so a location
    // that changes only the timeout keeps the header value of its parent.
    trv_conf_merge_sec_value(conf->keepalive_header, prev->keepalive_header, 0);
    trv_conf_merge_msec_value(conf->keepalive_min_timeout,
                              prev->keepalive_min_timeout, 0);
    trv_conf_merge_uint_value(conf->keepalive_requests,
                              prev->keepalive_requests, 1000);
    trv_conf_merge_uint_value(conf->lingering_close, prev->lingering_close,
                              TRV_HTTP_LINGERING_ON);
    trv_conf_merge_msec_value(conf->lingering_time, prev->lingering_time,
                              30000);
    trv_conf_merge_msec_value(conf->lingering_timeout, prev->lingering_timeout,
                              5000);
    trv_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout,
                              30000);

    /*
     * A level without its own resolver takes its parent's; where no level
     * above has one, a resolver without name servers is made once and kept
     * in the parent too, so every level of the block shares it.
     */
    if (conf->resolver == NULL) {

        if (prev->resolver == NULL) {
            prev->resolver = trv_resolver_create(cf, NULL, 0);
            if (prev->resolver == NULL) {
                return TRV_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    // One is subtracted because sizeof counts the literal's closing zero.
    temp_path.name.len = sizeof(TRV_HTTP_CLIENT_TEMP_PATH) - 1;
    temp_path.name.data = (u_char *) TRV_HTTP_CLIENT_TEMP_PATH;
    // Zeroed levels mean that the default directory has no subdirectory levels. The array is on
    // the stack and would hold garbage otherwise.
    trv_memzero(temp_path.level, sizeof(temp_path.level));

    if (trv_conf_merge_path_value(cf, &conf->client_body_temp_path,
                                  prev->client_body_temp_path,
                                  &temp_path) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_value(conf->reset_timedout_connection,
                         prev->reset_timedout_connection, 0);
    trv_conf_merge_value(conf->absolute_redirect, prev->absolute_redirect, 1);
    trv_conf_merge_value(conf->server_name_in_redirect,
                         prev->server_name_in_redirect, 0);
    trv_conf_merge_value(conf->port_in_redirect, prev->port_in_redirect, 1);
    trv_conf_merge_value(conf->msie_padding, prev->msie_padding, 1);
    trv_conf_merge_value(conf->msie_refresh, prev->msie_refresh, 0);
    trv_conf_merge_value(conf->log_not_found, prev->log_not_found, 1);
    trv_conf_merge_value(conf->log_subrequest, prev->log_subrequest, 0);
    trv_conf_merge_value(conf->recursive_error_pages,
                         prev->recursive_error_pages, 0);
    trv_conf_merge_uint_value(conf->server_tokens, prev->server_tokens,
                              TRV_HTTP_SERVER_TOKENS_ON);
    trv_conf_merge_value(conf->chunked_transfer_encoding,
                         prev->chunked_transfer_encoding, 1);
    trv_conf_merge_value(conf->etag, prev->etag, 1);

    trv_conf_merge_ptr_value(conf->early_hints, prev->early_hints, NULL);

    // After the merge the field is either a cache or null for none, so later readers need not know
    // the unset mark.
    trv_conf_merge_ptr_value(conf->open_file_cache, prev->open_file_cache,
                             NULL);
    trv_conf_merge_sec_value(conf->open_file_cache_valid,
                             prev->open_file_cache_valid, 60);
    trv_conf_merge_uint_value(conf->open_file_cache_min_uses,
                              prev->open_file_cache_min_uses, 1);
    trv_conf_merge_value(conf->open_file_cache_errors,
                         prev->open_file_cache_errors, 0);
    trv_conf_merge_value(conf->open_file_cache_events,
                         prev->open_file_cache_events, 0);

    trv_conf_merge_value(conf->gzip_vary, prev->gzip_vary, 0);
    trv_conf_merge_uint_value(conf->gzip_http_version, prev->gzip_http_version,
                              TRV_HTTP_VERSION_11);
    trv_conf_merge_bitmask_value(
        conf->gzip_proxied, prev->gzip_proxied,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_GZIP_PROXIED_OFF));
    // The expressions are inherited as a list. A level that says just "msie6" still gets an empty
    // list of its own, which hides the parent's expressions.
    trv_conf_merge_ptr_value(conf->gzip_disable, prev->gzip_disable, NULL);

    // The flag is inherited apart from the list of expressions. With 1 on the server and 3 here
    // the result is 1; with 3 on both it is 0. A location that lists its own expressions without
    // "msie6" thus keeps the server's flag.
    if (conf->gzip_disable_msie6 == 3) {
        conf->gzip_disable_msie6 =
            (prev->gzip_disable_msie6 == 3) ? 0 : prev->gzip_disable_msie6;
    }

    return TRV_CONF_OK;
}

// Builds the lookup table of one level from its list of extensions. The level's types must not be
// null, and the sizes are passed in because a parent's hash is built with the sizes of its child.
static trv_int_t
trv_http_core_build_types_hash(trv_conf_t *cf, trv_http_core_loc_conf_t *clcf,
                               trv_uint_t max_size, trv_uint_t bucket_size)
{
    trv_hash_init_t types_hash;

    types_hash.hash = &clcf->types_hash;
    // Lookups fold case, so the keys must already be in lower case: the types handler converts
    // them, and the built-in table is written that way.
    types_hash.key = trv_hash_key_lc;
    types_hash.max_size = max_size;
    types_hash.bucket_size = bucket_size;
    types_hash.name = (char *) "types_hash";
    types_hash.pool = cf->pool;
    types_hash.temp_pool = NULL;

    return trv_hash_init(&types_hash, (trv_hash_key_t *) clcf->types->elts,
                         clcf->types->nelts);
}

/* the blocks */

static char *
trv_http_core_server(trv_conf_t *cf, trv_command_t *cmd, void *dummy)
{
    // The order matters: the modules' records exist before the block is parsed, because each
    // directive writes into one, and the server is already listed when its own directives run.
    char *rv;
    void *mconf;
    trv_uint_t i;
    trv_conf_t pcf;
    trv_module_t **modules;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx, *http_ctx;
    trv_http_core_srv_conf_t *cscf, **cscfp;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_main_conf_t *cmcf;

    (void) cmd;
    (void) dummy;

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    http_ctx = (trv_http_conf_ctx_t *) cf->ctx;
    // The main records are shared with the http block, while the server and location arrays are
    // new. A directive in this server can thus still reach main settings.
    ctx->main_conf = http_ctx->main_conf;

    // Zeroed, so that a module without a create hook leaves a null pointer in its slot.
    ctx->srv_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);

    if (ctx->srv_conf == NULL || ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    // The module list ends with a null pointer. The hooks run while cf->ctx is still the http
    // block's context, so a hook that looks through cf sees the outer level.
    for (i = 0; modules[i]; i++) {
        if (modules[i]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[i]->ctx;

        if (module->create_srv_conf) {
            mconf = module->create_srv_conf(cf);
            if (mconf == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->srv_conf[modules[i]->ctx_index] = mconf;
        }

        // A server has a location level of its own. It takes the location directives written
        // directly in the server block and becomes the parent of the locations inside.
        if (module->create_loc_conf) {
            mconf = module->create_loc_conf(cf);
            if (mconf == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->loc_conf[modules[i]->ctx_index] = mconf;
        }
    }

    /* the server configuration knows its context, the block its servers */

    cscf = (trv_http_core_srv_conf_t *)
               ctx->srv_conf[trv_http_core_module.ctx_index];
    // Lets code that holds only the server record find the other modules' records for that server.
    cscf->ctx = ctx;

    /* the server's own location level, where lookups start */
    clcf = (trv_http_core_loc_conf_t *)
               ctx->loc_conf[trv_http_core_module.ctx_index];
    clcf->loc_conf = ctx->loc_conf;

    cmcf = (trv_http_core_main_conf_t *)
               ctx->main_conf[trv_http_core_module.ctx_index];

    // Pushed before the parse, so servers are kept in the order of the configuration file.
    cscfp = (trv_http_core_srv_conf_t **) trv_array_push(&cmcf->servers);
    if (cscfp == NULL) {
        return TRV_CONF_ERROR;
    }

    *cscfp = cscf;

    // The whole structure is saved, since the nested parse changes more of it than the two fields
    // set below.
    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = TRV_HTTP_SRV_CONF;

    // No file name is passed: the parser goes on in the current file until the block closes.
    rv = trv_conf_parse(cf, NULL);

    *cf = pcf;

    // The "listen" handler sets the flag, so this can be decided only after the block has been
    // read. A failed parse skips it and returns the error.
    if (rv == TRV_CONF_OK && !cscf->listen) {
        if (trv_http_core_implicit_listen(cf, cscf) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return rv;
}

/* a server without "listen" listens on the any-address, port 80 */
static trv_int_t
trv_http_core_implicit_listen(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf)
{
    struct sockaddr_in *sin;
    trv_http_listen_opt_t lsopt;

    // Taken from the pool rather than the stack, because the address record keeps this pointer
    // after the function returns.
    sin = trv_pcalloc_type<struct sockaddr_in>(cf->pool);
    if (sin == NULL) {
        return TRV_ERROR;
    }

    sin->sin_family = AF_INET;
    sin->sin_port = htons(80);
    sin->sin_addr.s_addr = INADDR_ANY;

    // The "set" flag stays 0, so another server's "listen" for the same address can still supply
    // socket options without being refused as a second set.
    trv_memzero(&lsopt, sizeof(trv_http_listen_opt_t));

    lsopt.sockaddr = (struct sockaddr *) sin;
    lsopt.socklen = sizeof(struct sockaddr_in);
    trv_str_set(&lsopt.addr_text, "0.0.0.0:80");

    lsopt.backlog = TRV_LISTEN_BACKLOG;
    // The same -1 that an explicit "listen" has when no buffer size is given.
    lsopt.rcvbuf = -1;
    lsopt.sndbuf = -1;
    lsopt.type = SOCK_STREAM;
    lsopt.wildcard = 1;

    return trv_http_add_listen(cf, cscf, &lsopt);
}

// Handles a location on the server level or inside another location. It reads the modifier and the
// name, checks that the nesting is allowed, queues the location on its parent and then parses the
// body. The name must be settled before the parse, since "alias" in the body stores its length.
static char *
trv_http_core_location(trv_conf_t *cf, trv_command_t *cmd, void *dummy)
{
    char *rv;
    u_char *mod;
    size_t len;
    trv_str_t *value, *name;
    trv_uint_t i;
    trv_int_t index;
    trv_conf_t save;
    trv_module_t **modules;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx, *pctx;
    trv_regex_compile_t rc;
    trv_http_core_loc_conf_t *clcf, *pclcf;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    (void) cmd;
    (void) dummy;

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    pctx = (trv_http_conf_ctx_t *) cf->ctx;
    ctx->main_conf = pctx->main_conf;
    // Main and server records are shared with the enclosing level; the location array alone is
    // new.
    ctx->srv_conf = pctx->srv_conf;

    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    if (ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    // The location hooks alone run here, because the server array is borrowed and its records
    // already exist.
    for (i = 0; modules[i]; i++) {
        if (modules[i]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[i]->ctx;

        if (module->create_loc_conf) {
            ctx->loc_conf[modules[i]->ctx_index] = module->create_loc_conf(cf);
            if (ctx->loc_conf[modules[i]->ctx_index] == NULL) {
                return TRV_CONF_ERROR;
            }
        }
    }

    clcf = (trv_http_core_loc_conf_t *)
               ctx->loc_conf[trv_http_core_module.ctx_index];
    // The record keeps the whole array, so finding a location also gives the location records of
    // the other modules.
    clcf->loc_conf = ctx->loc_conf;

    value = (trv_str_t *) cf->args->elts;

    // The expression compiler writes its error text to errstr on this stack frame, so it has to be
    // used before the function returns.
    trv_memzero(&rc, sizeof(trv_regex_compile_t));
    rc.pool = cf->pool;
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // Three words mean that the modifier stands apart, as in "location = /a". With two words it
    // may be glued to the name, as in "location =/a", which the other branch takes apart.
    if (cf->args->nelts == 3) {

        len = value[1].len;
        mod = value[1].data;
        name = &value[2];

        if (len == 1 && mod[0] == '=') {
            clcf->name = *name;
            clcf->exact_match = 1;

        } else if (len == 2 && mod[0] == '^' && mod[1] == '~') {
            clcf->name = *name;
            clcf->noregex = 1;

        } else if ((len == 1 && mod[0] == '~') ||
                   (len == 2 && mod[0] == '~' && mod[1] == '*')) {
            // "~" and "~*" lead to the same place and end up with the same options, so the
            // difference between them is not recorded.
            rc.pattern = *name;
            goto regex;

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "invalid location modifier \"%V\"", &value[1]);
            return TRV_CONF_ERROR;
        }

    } else {

        name = &value[1];

        if (name->len && name->data[0] == '=') {
            // "=/a" has length 3 and gives the name "/a" with length 2. The text is not copied;
            // the name points into the argument.
            clcf->name.len = name->len - 1;
            clcf->name.data = name->data + 1;
            clcf->exact_match = 1;

        } else if (name->len > 1 && name->data[0] == '^' &&
                   name->data[1] == '~') {
            // Both characters of "^~" are cut off, so "^~/img/" is stored as "/img/".
            clcf->name.len = name->len - 2;
            clcf->name.data = name->data + 2;
            clcf->noregex = 1;

        } else if (name->len && name->data[0] == '~') {
            // The tilde is cut off first and then an optional star, so "~*\.gif$" leaves the
            // pattern "\.gif$".
            rc.pattern.len = name->len - 1;
            rc.pattern.data = name->data + 1;

            if (rc.pattern.len && rc.pattern.data[0] == '*') {
                rc.pattern.len--;
                rc.pattern.data++;
            }

            goto regex;

        } else if (name->len && name->data[0] == '$') {

            /* a predicate: the location applies when the variable is true */
            clcf->name = *name;

            // The lookup wants the name without the dollar sign, while the location's own name
            // keeps it.
            trv_str_t var = {name->len - 1, name->data + 1};

            index = trv_http_get_variable_index(cf, &var);
            if (index == TRV_ERROR) {
                return TRV_CONF_ERROR;
            }

            // One is added so that 0 can mean "no predicate": the variable with index 0 is stored
            // as 1. A reader has to subtract one again.
            clcf->predicate = (trv_uint_t) index + 1;

        } else {
            clcf->name = *name;

            // The "@" remains part of the name. A named location counts as an exact entry in
            // trv_http_add_location.
            if (name->len && name->data[0] == '@') {
                clcf->named = 1;
            }
        }
    }

    goto nest;

regex:

    /* location expressions ignore case on this platform */
    rc.options = TRV_REGEX_CASELESS;

    // Captures and named groups need this HTTP wrapper rather than the plain regex compiler, and
    // it takes its pattern and options from rc.
    clcf->regex = trv_http_regex_compile(cf, &rc);
    if (clcf->regex == NULL) {
        return TRV_CONF_ERROR;
    }

    // The name is the pattern without its modifier, which is what later messages show.
    clcf->name = rc.pattern;

nest:

    // The parent is the enclosing location, or the server's own location level when the block
    // stands directly in a server.
    pclcf = (trv_http_core_loc_conf_t *)
                pctx->loc_conf[trv_http_core_module.ctx_index];

    // The command type still describes the enclosing block at this point; it is changed for the
    // body further down. The checks inside apply to nested locations alone.
    if (cf->cmd_type == TRV_HTTP_LOC_CONF) {

        // An exact location matches one single URI, so a location within it could match nothing
        // more.
        if (pclcf->exact_match) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside "
                               "the exact location \"%V\"",
                               &clcf->name, &pclcf->name);
            return TRV_CONF_ERROR;
        }

        if (pclcf->named) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside "
                               "the named location \"%V\"",
                               &clcf->name, &pclcf->name);
            return TRV_CONF_ERROR;
        }

        if (clcf->named) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "named location \"%V\" can be "
                               "on the server level only",
                               &clcf->name);
            return TRV_CONF_ERROR;
        }

        // A nested prefix must start with its parent's name: "/a/b" fits in "/a" and "/b" does
        // not. It is a comparison of bytes, so "/ab" passes too. The length test comes first so
        // that the comparison does not run past a shorter name. Expressions and predicates have no
        // prefix to compare and are exempt.
        len = pclcf->name.len;

        if (clcf->regex == NULL && !clcf->predicate && !pclcf->predicate &&
            (clcf->name.len < len ||
             trv_filename_cmp(clcf->name.data, pclcf->name.data, len) != 0)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "location \"%V\" is outside location \"%V\"",
                               &clcf->name, &pclcf->name);
            return TRV_CONF_ERROR;
        }
    }

    // Queued before the body is parsed, so an outer location stands in its parent's queue before
    // its inner ones are read.
    if (trv_http_add_location(cf, &pclcf->locations, clcf) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // The saved copy brings back the parent's context and command type, which the directives after
    // this block depend on.
    save = *cf;
    cf->ctx = ctx;
    cf->cmd_type = TRV_HTTP_LOC_CONF;

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}

// Records that a module is needed by this configuration. The table has one byte for each HTTP
// module and is created zeroed at the first call, so it is absent when no module was marked.
trv_int_t
trv_http_module_used(trv_conf_t *cf, trv_module_t *m)
{
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    if (cmcf->module_used == NULL) {
        cmcf->module_used =
            (u_char *) trv_pcalloc(cf->pool, trv_http_max_module);
        if (cmcf->module_used == NULL) {
            return TRV_ERROR;
        }
    }

    cmcf->module_used[m->ctx_index] = 1;

    return TRV_OK;
}

// A missing table reads as "not used", so the question may be asked before any module has been
// marked.
trv_uint_t
trv_http_module_is_used(trv_conf_t *cf, trv_module_t *m)
{
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    return cmcf->module_used != NULL && cmcf->module_used[m->ctx_index];
}

// Adds one location to a queue, creating the queue when needed, and prepares the escaped form of
// its name. The location must have its name and match flags set already, because both are read
// here.
trv_int_t
trv_http_add_location(trv_conf_t *cf, trv_queue_t **locations,
                      trv_http_core_loc_conf_t *clcf)
{
    uintptr_t n;
    trv_http_location_queue_t *lq;

    // The queue and its entries come from the temporary pool: they serve while the configuration
    // is built and must not be kept for requests.
    if (*locations == NULL) {
        *locations = trv_palloc_type<trv_queue_t>(cf->temp_pool);
        if (*locations == NULL) {
            return TRV_ERROR;
        }

        trv_queue_init(*locations);
    }

    lq = trv_palloc_type<trv_http_location_queue_t>(cf->temp_pool);
    if (lq == NULL) {
        return TRV_ERROR;
    }

    // Locations that do not match as a plain prefix go to "exact", the rest to "inclusive". One of
    // the two pointers is null, so exactly one tells the kind. A "^~" location is still a prefix
    // and goes to "inclusive".
    if (clcf->exact_match || clcf->regex || clcf->predicate || clcf->named ||
        clcf->noname) {
        lq->exact = clcf;
        lq->inclusive = NULL;

    } else {
        lq->exact = NULL;
        lq->inclusive = clcf;
    }

    // Points at the name inside the location record, so a later change of that name shows through
    // the queue.
    lq->name = &clcf->name;
    // The position is kept for messages about this location that come after the parser has moved
    // on. It is empty when no file is open.
    lq->file_name = cf->conf_file ? cf->conf_file->file.name.data : NULL;
    lq->line = cf->conf_file ? cf->conf_file->line : 0;

    trv_queue_init(&lq->list);

    // Added at the tail, so the queue keeps the order of the configuration file.
    trv_queue_insert_tail(*locations, &lq->queue);

    /* the name as a redirect may carry it */

    n = trv_escape_uri(NULL, clcf->name.data, clcf->name.len, TRV_ESCAPE_URI);

    if (n == 0) {
        clcf->escaped_name = clcf->name;
        return TRV_OK;
    }

    // Each escaped character grows from one byte to three. "/a b" has length 4 and n = 1, so 4 + 2
    // * 1 = 6 bytes hold "/a%20b".
    clcf->escaped_name.len = clcf->name.len + 2 * n;
    clcf->escaped_name.data =
        (u_char *) trv_pnalloc(cf->pool, clcf->escaped_name.len);
    if (clcf->escaped_name.data == NULL) {
        return TRV_ERROR;
    }

    trv_escape_uri(clcf->escaped_name.data, clcf->name.data, clcf->name.len,
                   TRV_ESCAPE_URI);

    return TRV_OK;
}

// Opens a types list for this level. A second block at the same level adds to the first, but the
// list does not start from the parent's types, so a block replaces what would be inherited.
static char *
trv_http_core_types(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    char *rv;
    trv_conf_t save;

    (void) cmd;

    if (clcf->types == NULL) {
        clcf->types = trv_array_create(cf->pool, 64, sizeof(trv_hash_key_t));
        if (clcf->types == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    save = *cf;
    // While the handler is set, the lines of the block go to trv_http_core_type instead of being
    // looked up as directives. Restoring cf removes it again.
    cf->handler = trv_http_core_type;
    cf->handler_conf = conf;

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}

/* one line of a types block: a content type and its extensions */
static char *
trv_http_core_type(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value, *content_type, *old;
    trv_uint_t i, n, hash;
    trv_hash_key_t *type;

    value = (trv_str_t *) cf->args->elts;

    // "include" is checked by hand because no directive lookup happens in this block. cf still
    // carries this handler during the include, so the lines of the included file are read as types
    // too.
    if (value[0].len == sizeof("include") - 1 &&
        trv_strcmp(value[0].data, "include") == 0) {
        if (cf->args->nelts != 2) {
            return (char *) "invalid number of arguments"
                            " in \"include\" directive";
        }

        return trv_conf_include(cf, dummy, conf);
    }

    // One string is allocated for the line and shared by all its extensions. It needs a place in
    // the pool because the table stores its address.
    content_type = trv_palloc_type<trv_str_t>(cf->pool);
    if (content_type == NULL) {
        return TRV_CONF_ERROR;
    }

    *content_type = value[0];

    for (i = 1; i < cf->args->nelts; i++) {

        // Changes the extension to lower case in place and returns the hash of the result, so the
        // comparison below and the stored key both see lower case.
        hash = trv_hash_strlow(value[i].data, value[i].data, value[i].len);

        type = (trv_hash_key_t *) clcf->types->elts;
        // A linear search over what is listed so far, including entries from earlier blocks and
        // included files.
        for (n = 0; n < clcf->types->nelts; n++) {
            if (value[i].len == type[n].key.len &&
                trv_strncmp(value[i].data, type[n].key.data, value[i].len) ==
                    0) {

                old = (trv_str_t *) type[n].value;
                // The later line wins: the existing entry is pointed at the new type, and no
                // second key is added.
                type[n].value = content_type;

                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "duplicate extension \"%V\", "
                                   "content type: \"%V\", "
                                   "previous content type: \"%V\"",
                                   &value[i], content_type, old);
                goto next;
            }
        }

        type = (trv_hash_key_t *) trv_array_push(clcf->types);
        if (type == NULL) {
            return TRV_CONF_ERROR;
        }

        type->key = value[i];
        type->key_hash = hash;
        type->value = content_type;

    next:
        // The label needs a statement after it; jumping here goes on with the next extension.
        continue;
    }

    return TRV_CONF_OK;
}

/* directive handlers */

static char *
trv_http_core_listen(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    // Works in three steps: the address is parsed, the parameters fill one options record, and
    // that record is registered once for each address the name stands for.
    trv_http_core_srv_conf_t *cscf = (trv_http_core_srv_conf_t *) conf;

    trv_str_t *value, size;
    trv_url_t u;
    trv_uint_t i, n;
    trv_int_t backlog;
    ssize_t bufsize;
    trv_http_listen_opt_t lsopt;

    (void) cmd;

    // Tells the server handler that no implicit port 80 listener is wanted.
    cscf->listen = 1;

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = value[1];
    // Marks the text as an address to listen on, and the default port below serves an address
    // written without one.
    u.listen = 1;
    u.default_port = 80;

    if (trv_parse_url(cf->pool, &u) != TRV_OK) {
        // The parser can fail without a text, so the message is written only when there is one;
        // the directive fails either way.
        if (u.err) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"listen\" directive",
                               u.err, &u.url);
        }

        return TRV_CONF_ERROR;
    }

    // The defaults have to be in place before the loop, because each parameter overrides just its
    // own field.
    trv_memzero(&lsopt, sizeof(trv_http_listen_opt_t));

    lsopt.backlog = TRV_LISTEN_BACKLOG;
    lsopt.type = SOCK_STREAM;
    lsopt.rcvbuf = -1;
    lsopt.sndbuf = -1;
    lsopt.ipv6only = 1;

    // Starts at 2, after the directive's name and the address.
    for (n = 2; n < cf->args->nelts; n++) {

        if (trv_strcmp(value[n].data, "default_server") == 0 ||
            trv_strcmp(value[n].data, "default") == 0) {
            lsopt.default_server = 1;
            continue;
        }

        if (trv_strcmp(value[n].data, "bind") == 0) {
            // "set" marks that this line carries socket options. One line for an address may do
            // so, and trv_http_add_addresses refuses a second.
            lsopt.set = 1;
            lsopt.bind = 1;
            continue;
        }

        if (trv_strncmp(value[n].data, "backlog=", 8) == 0) {
            backlog = trv_atoi(value[n].data + 8, value[n].len - 8);
            lsopt.set = 1;
            lsopt.bind = 1;

            // The parser's error value, zero and anything that does not fit 32 bits are refused
            // before the cast below narrows the number.
            if (backlog == TRV_ERROR || backlog == 0 || backlog > INT32_MAX) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid backlog \"%V\"", &value[n]);
                return TRV_CONF_ERROR;
            }

            lsopt.backlog = (int32_t) backlog;
            continue;
        }

        // Both prefixes are 7 characters long, which lets one branch handle them. The first
        // letter, "r" or "s", tells them apart later.
        if (trv_strncmp(value[n].data, "rcvbuf=", 7) == 0 ||
            trv_strncmp(value[n].data, "sndbuf=", 7) == 0) {
            size.len = value[n].len - 7;
            size.data = value[n].data + 7;

            // Sizes may have a unit, so "rcvbuf=64k" gives 65536.
            bufsize = trv_parse_size(&size);
            lsopt.set = 1;
            lsopt.bind = 1;

            if (bufsize == TRV_ERROR || bufsize > INT32_MAX) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   value[n].data[0] == 'r'
                                       ? "invalid rcvbuf \"%V\""
                                       : "invalid sndbuf \"%V\"",
                                   &value[n]);
                return TRV_CONF_ERROR;
            }

            if (value[n].data[0] == 'r') {
                lsopt.rcvbuf = (int32_t) bufsize;
            } else {
                lsopt.sndbuf = (int32_t) bufsize;
            }

            continue;
        }

        if (trv_strncmp(value[n].data, "accept_filter=", 14) == 0) {
            size.len = value[n].len - 14;
            size.data = value[n].data + 14;

            // Logged and skipped: the parameter does not stop the configuration, so a file written
            // for another platform still loads.
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "accept filters \"%V\" are not supported "
                               "on this platform, ignored",
                               &size);
            continue;
        }

        if (trv_strcmp(value[n].data, "deferred") == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the deferred accept is not supported "
                               "on this platform, ignored");
            continue;
        }

        // The argument text ends with a zero byte, so the part after the 9 characters of
        // "ipv6only=" can be compared as a string of its own.
        if (trv_strncmp(value[n].data, "ipv6only=", 9) == 0) {
            if (trv_strcmp(&value[n].data[9], "on") == 0) {
                lsopt.ipv6only = 1;

            } else if (trv_strcmp(&value[n].data[9], "off") == 0) {
                lsopt.ipv6only = 0;

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid ipv6only flags \"%s\"",
                                   &value[n].data[9]);
                return TRV_CONF_ERROR;
            }

            lsopt.set = 1;
            lsopt.bind = 1;
            continue;
        }

        if (trv_strcmp(value[n].data, "reuseport") == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "reuseport is not supported "
                               "on this platform, ignored");
            continue;
        }

        if (trv_strcmp(value[n].data, "multipath") == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "multipath is not supported "
                               "on this platform, ignored");
            continue;
        }

        if (trv_strcmp(value[n].data, "ssl") == 0) {
            // ssl, http2 and proxy_protocol do not raise "set". Several servers on one address may
            // repeat them, and they are combined there.
            lsopt.ssl = 1;
            continue;
        }

        if (trv_strcmp(value[n].data, "http2") == 0) {
            lsopt.http2 = 1;
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "the \"listen ... http2\" directive "
                               "is deprecated, use "
                               "the \"http2\" directive instead");
            continue;
        }

        if (trv_strcmp(value[n].data, "quic") == 0) {
            // Unlike the options that are skipped above, this one ends the configuration with an
            // error.
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the \"quic\" parameter requires "
                               "trv_http_v3_module");
            return TRV_CONF_ERROR;
        }

        if (trv_strncmp(value[n].data, "so_keepalive=", 13) == 0) {
            if (trv_strcmp(&value[n].data[13], "on") == 0) {
                // Three states are kept: 0 when the parameter is absent, 1 for "on" and 2 for
                // "off".
                lsopt.so_keepalive = 1;

            } else if (trv_strcmp(&value[n].data[13], "off") == 0) {
                lsopt.so_keepalive = 2;

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "the \"so_keepalive\" parameter accepts "
                                   "only \"on\" or \"off\" on this platform");
                return TRV_CONF_ERROR;
            }

            lsopt.set = 1;
            lsopt.bind = 1;
            continue;
        }

        if (trv_strcmp(value[n].data, "proxy_protocol") == 0) {
            lsopt.proxy_protocol = 1;
            continue;
        }

        // Each known parameter ends with continue or a return, so only an unknown word gets here.
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[n]);
        return TRV_CONF_ERROR;
    }

    // One name may stand for several addresses, and the same one can occur twice. Repeats are
    // skipped, since registering an address twice for one server would fail as a duplicate listen.
    for (n = 0; n < u.naddrs; n++) {

        for (i = 0; i < n; i++) {
            if (trv_cmp_sockaddr(u.addrs[n].sockaddr, u.addrs[n].socklen,
                                 u.addrs[i].sockaddr, u.addrs[i].socklen,
                                 1) == TRV_OK) {
                goto next;
            }
        }

        // The options record is reused for each address; these four fields are the ones that
        // change. That works because the record is copied when it is stored.
        lsopt.sockaddr = u.addrs[n].sockaddr;
        lsopt.socklen = u.addrs[n].socklen;
        lsopt.addr_text = u.addrs[n].name;
        lsopt.wildcard = trv_inet_wildcard(lsopt.sockaddr) ? 1 : 0;

        if (trv_http_add_listen(cf, cscf, &lsopt) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

    next:
        continue;
    }

    return TRV_CONF_OK;
}

/* the listen addresses of all servers, collected by port and address */

trv_int_t
trv_http_add_listen(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf,
                    trv_http_listen_opt_t *lsopt)
{
    // Finds the entry for the port and passes the address on to it, or makes a new entry holding
    // this one address. Servers that share a port thus meet in one place.
    in_port_t p;
    trv_uint_t i;
    trv_http_conf_port_t *port;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // The list is created by the first listener and comes from the temporary pool, so it serves
    // while the configuration is built.
    if (cmcf->ports == NULL) {
        cmcf->ports =
            trv_array_create(cf->temp_pool, 2, sizeof(trv_http_conf_port_t));
        if (cmcf->ports == NULL) {
            return TRV_ERROR;
        }
    }

    p = trv_inet_get_port(lsopt->sockaddr);

    port = (trv_http_conf_port_t *) cmcf->ports->elts;
    for (i = 0; i < cmcf->ports->nelts; i++) {

        // The number alone is not enough: IPv4 and IPv6 listeners on port 80 get separate entries,
        // and so do different socket types.
        if (p != port[i].port || lsopt->type != port[i].type ||
            lsopt->sockaddr->sa_family != port[i].family) {
            continue;
        }

        return trv_http_add_addresses(cf, cscf, &port[i], lsopt);
    }

    port = (trv_http_conf_port_t *) trv_array_push(cmcf->ports);
    if (port == NULL) {
        return TRV_ERROR;
    }

    // The zeroed entry matters to trv_http_add_address, which creates the address array when its
    // elements pointer is null.
    trv_memzero(port, sizeof(trv_http_conf_port_t));

    port->family = lsopt->sockaddr->sa_family;
    port->type = lsopt->type;
    port->port = p;

    return trv_http_add_address(cf, cscf, port, lsopt);
}

// Joins a listener to a known port. If the address is there already, the server is added to it and
// the options are combined; otherwise the address is added as new.
static trv_int_t
trv_http_add_addresses(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf,
                       trv_http_conf_port_t *port, trv_http_listen_opt_t *lsopt)
{
    trv_uint_t i, s, default_server, proxy_protocol, protocols, protocols_prev;
    trv_http_conf_addr_t *addr;
    trv_http_core_srv_conf_t **server;
    unsigned ssl, http2;

    addr = (trv_http_conf_addr_t *) port->addrs.elts;

    for (i = 0; i < port->addrs.nelts; i++) {

        // The last argument is 0 where the "listen" handler passes 1: the addresses of this entry
        // already agree on the port.
        if (trv_cmp_sockaddr(lsopt->sockaddr, lsopt->socklen,
                             addr[i].opt.sockaddr, addr[i].opt.socklen,
                             0) != TRV_OK) {
            continue;
        }

        /* another server on an address already seen */

        server = (trv_http_core_srv_conf_t **) addr[i].servers.elts;
        // The same server may list an address once. A different server is what makes the address
        // shared, with the choice left to the host name.
        for (s = 0; s < addr[i].servers.nelts; s++) {
            if (server[s] == cscf) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "a duplicate listen %V",
                                   &addr[i].opt.addr_text);
                return TRV_ERROR;
            }
        }

        server = (trv_http_core_srv_conf_t **) trv_array_push(&addr[i].servers);
        if (server == NULL) {
            return TRV_ERROR;
        }

        *server = cscf;

        /* options given here may replace the address's, its default may not */
        default_server = addr[i].opt.default_server;

        // The protocol flags are handled in two forms: a union that goes back into the options at
        // the end, and one bit mask for each side to compare. Proxy protocol is bit 0, ssl bit 1
        // and http2 bit 2, so "ssl http2" gives 2 | 4 = 6.
        proxy_protocol = lsopt->proxy_protocol || addr[i].opt.proxy_protocol;
        protocols = lsopt->proxy_protocol;
        protocols_prev = addr[i].opt.proxy_protocol;

        ssl = lsopt->ssl || addr[i].opt.ssl;
        protocols |= lsopt->ssl << 1;
        protocols_prev |= addr[i].opt.ssl << 1;

        http2 = lsopt->http2 || addr[i].opt.http2;
        protocols |= lsopt->http2 << 2;
        protocols_prev |= addr[i].opt.http2 << 2;

        // Socket options belong to the address and not to a server, so one line may give them. The
        // server that gives them need not be the first one on the address.
        if (lsopt->set) {

            if (addr[i].opt.set) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "duplicate listen options for %V",
                                   &addr[i].opt.addr_text);
                return TRV_ERROR;
            }

            // Replaces the whole record, flags included; the values saved above are written back
            // at the end.
            addr[i].opt = *lsopt;
        }

        // Without this parameter the first server on the address remains the default, as
        // trv_http_add_address set it.
        if (lsopt->default_server) {

            if (default_server) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "a duplicate default server for %V",
                                   &addr[i].opt.addr_text);
                return TRV_ERROR;
            }

            default_server = 1;
            addr[i].default_server = cscf;
        }

        /* the protocol bits are merged; a real change is worth a warning */

        if ((protocols | protocols_prev) != protocols_prev) {

            // Silent when the line simply adds protocols for the first time. It warns if the
            // options came from an earlier line and not from this one, if the protocols had
            // changed before, or if this line also lacks one that was there.
            if ((addr[i].opt.set && !lsopt->set) || addr[i].protocols_changed ||
                (protocols | protocols_prev) != protocols) {
                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "protocol options redefined for %V",
                                   &addr[i].opt.addr_text);
            }

            addr[i].protocols = protocols_prev;
            addr[i].protocols_set = 1;
            addr[i].protocols_changed = 1;

        } else if ((protocols_prev | protocols) != protocols) {

            // Leaving out protocols is accepted silently unless this line sets the socket options
            // or differs from the reference kept by an earlier line.
            if (lsopt->set ||
                (addr[i].protocols_set && protocols != addr[i].protocols)) {
                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "protocol options redefined for %V",
                                   &addr[i].opt.addr_text);
            }

            addr[i].protocols = protocols;
            addr[i].protocols_set = 1;
            addr[i].protocols_changed = 1;

        } else {

            // Both sides are equal here. A warning is still due when this line sets the options
            // after a change, or when the stored reference differs from it.
            if ((lsopt->set && addr[i].protocols_changed) ||
                (addr[i].protocols_set && protocols != addr[i].protocols)) {
                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "protocol options redefined for %V",
                                   &addr[i].opt.addr_text);
            }

            addr[i].protocols = protocols;
            addr[i].protocols_set = 1;
        }

        // Written back after the options may have been replaced. Without these lines a later
        // "listen" with socket options would drop the ssl or http2 that an earlier server asked
        // for.
        addr[i].opt.default_server = default_server;
        addr[i].opt.proxy_protocol = proxy_protocol;
        addr[i].opt.ssl = ssl;
        addr[i].opt.http2 = http2;

        return TRV_OK;
    }

    // The port is known but the address is not, so it becomes a further address of this port.
    return trv_http_add_address(cf, cscf, port, lsopt);
}

// Appends an address to a port with one server on it. The caller has made sure that the address is
// not there yet; this is not checked again.
static trv_int_t
trv_http_add_address(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf,
                     trv_http_conf_port_t *port, trv_http_listen_opt_t *lsopt)
{
    trv_http_conf_addr_t *addr;
    trv_http_core_srv_conf_t **server;

    if (port->addrs.elts == NULL) {
        if (trv_array_init(&port->addrs, cf->temp_pool, 4,
                           sizeof(trv_http_conf_addr_t)) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    addr = (trv_http_conf_addr_t *) trv_array_push(&port->addrs);
    if (addr == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(addr, sizeof(trv_http_conf_addr_t));

    // A copy, so the caller can go on using its record for the next address. The socket address
    // behind the pointer is shared and has to stay allocated.
    addr->opt = *lsopt;
    // The first server on an address is its default until another one says "default_server". The
    // flag in the options is not raised here, so that later claim is not taken for a duplicate.
    addr->default_server = cscf;

    if (trv_array_init(&addr->servers, cf->temp_pool, 4,
                       sizeof(trv_http_core_srv_conf_t *)) != TRV_OK) {
        return TRV_ERROR;
    }

    server = (trv_http_core_srv_conf_t **) trv_array_push(&addr->servers);
    if (server == NULL) {
        return TRV_ERROR;
    }

    *server = cscf;

    return TRV_OK;
}

// Adds each argument to the server's names as one of three kinds: the machine's host name, a plain
// or wildcard name in lower case, or an expression. Repeated directives add to the same list,
// whose first entry becomes the primary name.
static char *
trv_http_core_server_name(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_srv_conf_t *cscf = (trv_http_core_srv_conf_t *) conf;

    u_char ch;
    trv_str_t *value;
    trv_uint_t i;
    trv_http_server_name_t *sn;
    trv_regex_compile_t rc;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        ch = value[i].data[0];

        // A leading star must be followed by a dot and at least one more character: "*.a" passes,
        // "*." and "*a.b" do not. A lone dot is refused too.
        if ((ch == '*' && (value[i].len < 3 || value[i].data[1] != '.')) ||
            (ch == '.' && value[i].len < 2)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "server name \"%V\" is invalid", &value[i]);
            return TRV_CONF_ERROR;
        }

        // A slash suggests that a URL was written instead of a name. It is reported, but the name
        // is still used.
        if (trv_strchr(value[i].data, '/')) {
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "server name \"%V\" has suspicious symbols",
                               &value[i]);
        }

        sn = (trv_http_server_name_t *) trv_array_push(&cscf->server_names);
        if (sn == NULL) {
            return TRV_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = cscf;

        if (value[i].len == sizeof("$hostname") - 1 &&
            trv_strncasecmp(value[i].data, (u_char *) "$hostname",
                            value[i].len) == 0) {
            /* the cycle's own text, already lower case: never written */
            sn->name = cf->cycle->hostname;
            continue;
        }

        sn->name = value[i];

        if (value[i].data[0] != '~') {
            // Changed in place, so that plain names can be compared without regard to case. An
            // expression is left alone, since lower case would alter classes such as "\S".
            trv_strlow(sn->name.data, sn->name.data, sn->name.len);
            continue;
        }

        if (value[i].len == 1) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "empty regex in server name \"%V\"", &value[i]);
            return TRV_CONF_ERROR;
        }

        // Cuts the "~" from the argument itself. The server merge steps back over it later, so the
        // name must go on pointing into this text.
        value[i].len--;
        value[i].data++;

        trv_memzero(&rc, sizeof(trv_regex_compile_t));

        rc.pattern = value[i];
        rc.pool = cf->pool;
        rc.err.len = TRV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        // One capital letter anywhere in the pattern makes the whole expression ignore case. A
        // pattern without capitals keeps the default options.
        for (const u_char *p = value[i].data; p < value[i].data + value[i].len;
             p++) {
            if (*p >= 'A' && *p <= 'Z') {
                rc.options = TRV_REGEX_CASELESS;
                break;
            }
        }

        sn->regex = trv_http_regex_compile(cf, &rc);
        if (sn->regex == NULL) {
            return TRV_CONF_ERROR;
        }

        // Set again because the earlier assignment still included the tilde.
        sn->name = value[i];
        // One expression with captures is enough to set the flag, and later names do not clear it.
        if (rc.captures) {
            cscf->captures = 1;
        }
    }

    return TRV_CONF_OK;
}

// Serves both "root" and "alias", which share one path field and therefore exclude each other at
// the same level. The path is made absolute and, when it has variables, compiled into the length
// and value code that the merge hands down with it.
static char *
trv_http_core_root(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value;
    trv_int_t alias;
    trv_uint_t n;
    trv_http_script_compile_t sc;

    // The two names differ in length, 4 and 5, so the length alone tells which directive was used.
    alias = (cmd->name.len == sizeof("alias") - 1) ? 1 : 0;

    if (clcf->root.data) {

        // The same directive twice gets the short standard message. The other of the pair gets its
        // own text, which names both directives.
        if ((clcf->alias != 0) == alias) {
            return (char *) "is duplicate";
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" directive is duplicate, "
                           "\"%s\" directive was specified earlier",
                           &cmd->name, clcf->alias ? "alias" : "root");

        return TRV_CONF_ERROR;
    }

    if (clcf->named && alias) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the \"alias\" directive cannot be used "
                           "inside the named location");

        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    // $document_root is itself made from this path, so using it here would define the path by
    // itself. Both spellings, with and without braces, are looked for.
    if (trv_strstr(value[1].data, "$document_root") ||
        trv_strstr(value[1].data, "${document_root}")) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the $document_root variable cannot be used "
                           "in the \"%V\" directive",
                           &cmd->name);

        return TRV_CONF_ERROR;
    }

    if (trv_strstr(value[1].data, "$realpath_root") ||
        trv_strstr(value[1].data, "${realpath_root}")) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the $realpath_root variable cannot be used "
                           "in the \"%V\" directive",
                           &cmd->name);

        return TRV_CONF_ERROR;
    }

    // For "alias" the field holds the length of the location's name, 5 for "/img/", which is the
    // part of the URI that the path replaces. For "root" it is 0, so the field also tells the two
    // apart.
    clcf->alias = alias ? clcf->name.len : 0;
    clcf->root = value[1];

    // "root /var/www/" is stored as "/var/www", because the URI that follows brings its own slash.
    // An alias keeps its slash, since it stands in for a name that may end with one.
    if (!alias && clcf->root.len > 0 &&
        clcf->root.data[clcf->root.len - 1] == '/') {
        clcf->root.len--;
    }

    // A path that starts with a variable cannot be completed yet, as it may turn out absolute when
    // it is evaluated.
    if (clcf->root.data[0] != '$') {
        if (trv_conf_full_name(cf->cycle, &clcf->root, 0) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    n = trv_http_script_variables_count(&clcf->root);

    if (alias && (clcf->regex || clcf->predicate)) {
        /* the whole path comes from the value: nothing of the URI is kept */
        clcf->alias = TRV_MAX_SIZE_T_VALUE;
        // Forces the compile step even for a constant path, so a location of this kind has code to
        // evaluate.
        n = 1;
    }

    // Compiled after the slash was cut and the prefix added, since the code is made from the final
    // text. Without variables both code pointers stay null and the path is used as it is.
    if (n) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &clcf->root;
        sc.lengths = &clcf->root_lengths;
        sc.values = &clcf->root_values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Builds a nameless location under the current one for the methods that are not listed. Its body
// is parsed into its own records, and the mask on the parent tells which methods are sent there.
static char *
trv_http_core_limit_except(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *pclcf = (trv_http_core_loc_conf_t *) conf;

    char *rv;
    void *mconf;
    trv_str_t *value;
    trv_uint_t i;
    trv_conf_t save;
    trv_module_t **modules;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx, *pctx;
    const trv_conf_bitmask_t *m;
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;

    // Zero means that the directive is absent, so the mask doubles as the check for a second
    // block.
    if (pclcf->limit_except) {
        return (char *) "is duplicate";
    }

    // Starts with all bits set and clears those of the listed methods; what stays set is
    // restricted. "limit_except GET" clears GET and HEAD and leaves POST, PUT and the rest.
    pclcf->limit_except = 0xffffffff;

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {
        for (m = trv_http_core_methods; m->name.len; m++) {
            if (value[i].len == m->name.len &&
                trv_strcasecmp(value[i].data, m->name.data) == 0) {
                pclcf->limit_except &= ~(uint32_t) m->mask;

                /* a HEAD answer is a GET answer without its body */
                if (m->mask == TRV_HTTP_GET) {
                    pclcf->limit_except &= ~(uint32_t) TRV_HTTP_HEAD;
                }

                break;
            }
        }

        // The inner loop leaves m on the closing empty entry when nothing matched, and on the
        // matching entry otherwise.
        if (m->name.len == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid method \"%V\"",
                               &value[i]);
            return TRV_CONF_ERROR;
        }
    }

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    // As with a nested location, the main and server records are shared and the location records
    // are new.
    pctx = (trv_http_conf_ctx_t *) cf->ctx;
    ctx->main_conf = pctx->main_conf;
    ctx->srv_conf = pctx->srv_conf;

    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    if (ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    for (i = 0; modules[i]; i++) {
        if (modules[i]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[i]->ctx;

        if (module->create_loc_conf) {
            mconf = module->create_loc_conf(cf);
            if (mconf == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->loc_conf[modules[i]->ctx_index] = mconf;
        }
    }

    // The parent keeps the new array, so a request with a restricted method can be switched over
    // to it.
    pclcf->limit_except_loc_conf = ctx->loc_conf;

    clcf = (trv_http_core_loc_conf_t *)
               ctx->loc_conf[trv_http_core_module.ctx_index];
    clcf->loc_conf = ctx->loc_conf;
    // The name is borrowed from the parent for messages. The noname flag sends the entry to the
    // "exact" side in trv_http_add_location, so it is not taken for a prefix of the same name.
    clcf->name = pclcf->name;
    clcf->noname = 1;
    clcf->lmt_excpt = 1;

    // It joins the parent's queue although no URI can select it by name, so code that walks the
    // locations finds this level too.
    if (trv_http_add_location(cf, &pclcf->locations, clcf) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    save = *cf;
    cf->ctx = ctx;
    // A command type of its own limits the body to the directives that declare this context.
    cf->cmd_type = TRV_HTTP_LMT_CONF;

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    return rv;
}

// "off" is the one value accepted here. "on" and "threads" are recognised just to give a clearer
// message than "invalid value".
static char *
trv_http_core_set_aio(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    if (clcf->aio != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        clcf->aio = TRV_HTTP_AIO_OFF;
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[1].data, "on") == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"aio on\" is unsupported on this platform");
        return TRV_CONF_ERROR;
    }

    // The second test catches the form that names a thread pool, such as "threads=default".
    if (trv_strcmp(value[1].data, "threads") == 0 ||
        trv_strncmp(value[1].data, "threads=", 8) == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"aio threads\" is unsupported on this platform");
        return TRV_CONF_ERROR;
    }

    return (char *) "invalid value";
}

// The field holds a file size as threshold. "off" is stored as the largest offset, so a reader
// needs no separate flag.
static char *
trv_http_core_directio(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    if (clcf->directio != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        clcf->directio = TRV_MAX_OFF_T_VALUE;
        return TRV_CONF_OK;
    }

    clcf->directio = trv_parse_offset(&value[1]);
    // On failure the field keeps the error value, which does no harm because the returned message
    // ends the configuration.
    if (clcf->directio == (trv_off_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return TRV_CONF_OK;
}

// The first argument is the real timeout, the optional second one the number announced to the
// client. They are kept in different units and fields.
static char *
trv_http_core_keepalive(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_int_t t;
    trv_str_t *value;

    (void) cmd;

    if (clcf->keepalive_timeout != TRV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // The second argument of the call selects the unit of the result: 0 gives milliseconds, so
    // "75s" becomes 75000.
    t = trv_parse_time(&value[1], 0);
    if (t == TRV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_timeout = (trv_msec_t) t;

    // With one argument the header field stays unset and the merge takes it from the parent.
    if (cf->args->nelts == 2) {
        return TRV_CONF_OK;
    }

    // Read in seconds here, so "60s" becomes 60.
    t = trv_parse_time(&value[2], 1);
    if (t == TRV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_header = (time_t) t;

    return TRV_CONF_OK;
}

static char *
trv_http_core_internal(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    (void) cf;
    (void) cmd;

    // The directive has no argument and cannot be switched off again: a level that inherits 1 has
    // no way to set 0.
    if (clcf->internal != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    clcf->internal = 1;

    return TRV_CONF_OK;
}

/* a bitmask setting also records that it was given */
static char *
trv_http_core_bitmask(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    trv_uint_t *np;

    rv = trv_conf_set_bitmask_slot(cf, cmd, conf);
    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // The general setter knows nothing of the extra bit, so it is added here once the words have
    // been accepted. The defaults in the location merge carry the same bit.
    np = (trv_uint_t *) ((char *) conf + cmd->offset);
    *np |= TRV_CONF_BITMASK_SET;

    return TRV_CONF_OK;
}

// Collects the parameters first and decides afterwards, so their order on the line does not
// matter. The cache is created here, once for each level that has the directive, and inner levels
// inherit the pointer.
static char *
trv_http_core_open_file_cache(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    time_t inactive;
    trv_str_t *value, s;
    trv_int_t max;
    trv_uint_t i;
    trv_flag_t off;

    (void) cmd;

    if (clcf->open_file_cache != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // Zero means that "max" has not been seen, which is why a given value must be positive. The
    // idle time is in seconds.
    max = 0;
    inactive = 60;
    off = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "max=", 4) == 0) {

            max = trv_atoi(value[i].data + 4, value[i].len - 4);
            // Covers the parser's negative error value as well as an explicit zero.
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "inactive=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = trv_parse_time(&s, 1);
            if (inactive == (time_t) TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        // Only noted here; it takes effect after the loop and wins over a "max" on the same line.
        if (trv_strcmp(value[i].data, "off") == 0) {
            off = 1;
            continue;
        }

    // Reached by a jump from a bad value, or by falling through when no parameter matched, so both
    // get the same message.
    failed:

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid \"open_file_cache\" parameter \"%V\"",
                           &value[i]);
        return TRV_CONF_ERROR;
    }

    if (off) {
        // Null differs from the unset mark, so this level does not take over its parent's cache.
        clcf->open_file_cache = NULL;
        return TRV_CONF_OK;
    }

    if (max == 0) {
        trv_conf_log_error(
            TRV_LOG_EMERG, cf, 0,
            "\"open_file_cache\" must have the \"max\" parameter");
        return TRV_CONF_ERROR;
    }

    clcf->open_file_cache =
        trv_open_file_cache_init(cf->pool, (trv_uint_t) max, inactive);
    if (clcf->open_file_cache) {
        return TRV_CONF_OK;
    }

    return TRV_CONF_ERROR;
}

static char *
trv_http_core_error_log(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    (void) cmd;

    // Passes the address of the field rather than its value, since the function has to store the
    // first log there. Null is the field's empty state.
    return trv_log_set_log(cf, &clcf->error_log);
}

static char *
trv_http_core_resolver(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    // Null serves as the unset state here: the record is created zeroed and gets no mark. The
    // shared fallback that the merge puts into a record comes after parsing and so does not trip
    // this check.
    if (clcf->resolver) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // The arguments after the directive's name are passed on as one array: for "resolver a b" the
    // count is 3 - 1 = 2.
    clcf->resolver = trv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (clcf->resolver == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Collects user agent expressions, with the word "msie6" kept apart as a flag. Repeating the
// directive at one level adds to the list.
static char *
trv_http_gzip_disable(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_core_loc_conf_t *clcf = (trv_http_core_loc_conf_t *) conf;

    trv_str_t *value;
    trv_uint_t i;
    trv_regex_elt_t *re;
    trv_regex_compile_t rc;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    (void) cmd;

    // Created even when "msie6" is the sole argument, so this level has a list of its own and does
    // not inherit the parent's.
    if (clcf->gzip_disable == TRV_CONF_UNSET_PTR) {
        clcf->gzip_disable =
            trv_array_create(cf->pool, 2, sizeof(trv_regex_elt_t));
        if (clcf->gzip_disable == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // Handled without an expression: the flag goes from its "not given" value to 1 and the
        // loop moves on.
        if (trv_strcmp(value[i].data, "msie6") == 0) {
            clcf->gzip_disable_msie6 = 1;
            continue;
        }

        trv_memzero(&rc, sizeof(trv_regex_compile_t));

        rc.pattern = value[i];
        rc.pool = cf->pool;
        rc.options = TRV_REGEX_CASELESS;
        rc.err.len = TRV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        if (trv_regex_compile(&rc) != TRV_OK) {
            // The error text lies in errstr on this stack frame, so it is logged before the
            // return.
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%V", &rc.err);
            return TRV_CONF_ERROR;
        }

        re = (trv_regex_elt_t *) trv_array_push(clcf->gzip_disable);
        if (re == NULL) {
            return TRV_CONF_ERROR;
        }

        re->regex = rc.regex;
        // The original text is kept beside the compiled expression, so that messages can show it.
        re->name = value[i].data;
    }

    return TRV_CONF_OK;
}

/* post handlers */

static char *
trv_http_core_lowat_check(trv_conf_t *cf, void *post, void *data)
{
    // Runs after the size was stored and sets it back to 0, so the setting has no effect whatever
    // number was given. The configuration still loads.
    size_t *np = (size_t *) data;

    (void) post;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"send_lowat\" is not supported, ignored");

    *np = 0;

    return TRV_CONF_OK;
}

// Checks a pool size right after it was stored. Defaults do not pass through here, since they are
// filled in by the server merge.
static char *
trv_http_core_pool_size(trv_conf_t *cf, void *post, void *data)
{
    size_t *sp = (size_t *) data;

    (void) post;

    if (*sp < TRV_MIN_POOL_SIZE) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) TRV_MIN_POOL_SIZE);
        return TRV_CONF_ERROR;
    }

    // The size must also be a multiple of the pool's alignment; it is refused rather than rounded,
    // so the number in the file is the one in use.
    if (*sp % TRV_POOL_ALIGNMENT) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %d",
                           TRV_POOL_ALIGNMENT);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* the types slot that other modules' directives use */

char *
trv_http_types_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    // Collects MIME types for a directive of another module. The field has three states: null for
    // nothing given yet, the unset mark for "any type", and otherwise a list of keys.
    // trv_http_merge_types reads the same three states.
    char *p = (char *) conf;

    trv_array_t **types;
    trv_str_t *value, *default_type;
    trv_uint_t i, n, hash;
    trv_hash_key_t *type;

    types = (trv_array_t **) (p + cmd->offset);

    // An earlier line gave "*", which already covers any type, so further arguments add nothing.
    if (*types == (trv_array_t *) TRV_CONF_UNSET_PTR) {
        return TRV_CONF_OK;
    }

    default_type = (trv_str_t *) cmd->post;

    // The keys are needed until the merge builds a hash from them, which is why they come from the
    // temporary pool.
    if (*types == NULL) {
        *types = trv_array_create(cf->temp_pool, 1, sizeof(trv_hash_key_t));
        if (*types == NULL) {
            return TRV_CONF_ERROR;
        }

        // The module's default types go in first, so naming extra types adds to the defaults and
        // does not replace them.
        if (default_type) {
            while (default_type->len) {

                type = (trv_hash_key_t *) trv_array_push(*types);
                if (type == NULL) {
                    return TRV_CONF_ERROR;
                }

                type->key = *default_type;
                type->key_hash =
                    trv_hash_key(default_type->data, default_type->len);
                type->value = (void *) 4;

                default_type++;
            }
        }
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        // The star drops the list built so far and ends the loop. Here the mark that elsewhere
        // means "not given" stands for "match anything".
        if (value[i].len == 1 && value[i].data[0] == '*') {
            *types = (trv_array_t *) TRV_CONF_UNSET_PTR;
            return TRV_CONF_OK;
        }

        hash = trv_hash_strlow(value[i].data, value[i].data, value[i].len);
        // The comparison below works on strings that end with a zero byte, so the end is made
        // certain first.
        value[i].data[value[i].len] = '\0';

        type = (trv_hash_key_t *) (*types)->elts;
        for (n = 0; n < (*types)->nelts; n++) {

            // The list already has the defaults, so naming one of them is reported and skipped.
            // The others on the line are still added.
            if (trv_strcmp(value[i].data, type[n].key.data) == 0) {
                trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                                   "duplicate MIME type \"%V\"", &value[i]);
                goto next;
            }
        }

        type = (trv_hash_key_t *) trv_array_push(*types);
        if (type == NULL) {
            return TRV_CONF_ERROR;
        }

        type->key = value[i];
        type->key_hash = hash;
        type->value = (void *) 4;

    next:

        continue;
    }

    return TRV_CONF_OK;
}

// Gives a level its hash of types. Its own list is used if there is one; otherwise the parent's
// hash is shared and built on first need, from the parent's list or the module's defaults.
char *
trv_http_merge_types(trv_conf_t *cf, trv_array_t **keys, trv_hash_t *types_hash,
                     trv_array_t **prev_keys, trv_hash_t *prev_types_hash,
                     trv_str_t *default_types)
{
    trv_hash_init_t hash;

    if (*keys) {

        // "Any type" needs no hash, so the caller has to test the keys field for the mark before
        // it looks at the hash.
        if (*keys == (trv_array_t *) TRV_CONF_UNSET_PTR) {
            return TRV_CONF_OK;
        }

        // Built from this level's list alone, so a list in a location replaces the one of its
        // server.
        hash.hash = types_hash;
        hash.key = trv_hash_key_lc;
        hash.max_size = 2048;
        hash.bucket_size = 64;
        hash.name = (char *) "test_types_hash";
        hash.pool = cf->pool;
        hash.temp_pool = NULL;

        if (trv_hash_init(&hash, (trv_hash_key_t *) (*keys)->elts,
                          (*keys)->nelts) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    // Null buckets mean that no earlier child needed the parent's hash. The result is stored in
    // the parent, so the next sibling skips this block.
    if (prev_types_hash->buckets == NULL) {

        // The defaults are written to the parent's field, so the parent has a list from then on
        // and its other children see the same one.
        if (*prev_keys == NULL) {

            if (trv_http_set_default_types(cf, prev_keys, default_types) !=
                TRV_OK) {
                return TRV_CONF_ERROR;
            }

        } else if (*prev_keys == (trv_array_t *) TRV_CONF_UNSET_PTR) {
            *keys = *prev_keys;
            // The mark was handed down to this level's own field, so it too accepts any type, and
            // no hash is built for it.
            return TRV_CONF_OK;
        }

        hash.hash = prev_types_hash;
        hash.key = trv_hash_key_lc;
        hash.max_size = 2048;
        hash.bucket_size = 64;
        hash.name = (char *) "test_types_hash";
        hash.pool = cf->pool;
        hash.temp_pool = NULL;

        if (trv_hash_init(&hash, (trv_hash_key_t *) (*prev_keys)->elts,
                          (*prev_keys)->nelts) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    *types_hash = *prev_types_hash;

    // The hash structure was copied and its buckets are shared with the parent. The keys field
    // stays null in this case.
    return TRV_CONF_OK;
}

// Makes a list from default types that end with an empty string. A null pointer is allowed and
// gives an empty list, so a module without defaults can call it too.
trv_int_t
trv_http_set_default_types(trv_conf_t *cf, trv_array_t **types,
                           trv_str_t *default_type)
{
    trv_hash_key_t *type;

    *types = trv_array_create(cf->temp_pool, 1, sizeof(trv_hash_key_t));
    if (*types == NULL) {
        return TRV_ERROR;
    }

    while (default_type && default_type->len) {

        type = (trv_hash_key_t *) trv_array_push(*types);
        if (type == NULL) {
            return TRV_ERROR;
        }

        // The key points at the text of the default list, which must therefore stay allocated. It
        // is hashed as written, so the defaults have to be in lower case to match the lookups.
        type->key = *default_type;
        type->key_hash = trv_hash_key(default_type->data, default_type->len);
        type->value = (void *) 4;

        default_type++;
    }

    return TRV_OK;
}
