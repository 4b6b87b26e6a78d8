/*
 * Turns the http2 directives into settings for the http block, its servers and its locations, and
 * supplies the $http2 variable. Records start with their fields unset, the directive table stores
 * what the configuration gives, and checks attached to some directives reject or rewrite a number
 * as it is stored. Init and merge steps then fill what is still unset from the outer level or a
 * default, so a default set at creation would block inheritance. Connection and stream code reads
 * the merged server record through the module's ctx_index.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

/*
 * The HTTP/2 settings of the http block, its servers and locations, the
 * directives of earlier releases (accepted with a warning), and $http2.
 */

static trv_int_t trv_http_v2_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_v2_variable(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data);
static trv_int_t trv_http_v2_module_init(trv_cycle_t *cycle);

static void *trv_http_v2_create_main_conf(trv_conf_t *cf);
static char *trv_http_v2_init_main_conf(trv_conf_t *cf, void *conf);
static void *trv_http_v2_create_srv_conf(trv_conf_t *cf);
static char *trv_http_v2_merge_srv_conf(trv_conf_t *cf, void *parent,
                                        void *child);
static void *trv_http_v2_create_loc_conf(trv_conf_t *cf);
static char *trv_http_v2_merge_loc_conf(trv_conf_t *cf, void *parent,
                                        void *child);

static char *trv_http_v2_recv_buffer_size(trv_conf_t *cf, void *post,
                                          void *data);
static char *trv_http_v2_pool_size(trv_conf_t *cf, void *post, void *data);
static char *trv_http_v2_preread_size(trv_conf_t *cf, void *post, void *data);
static char *trv_http_v2_streams_index_mask(trv_conf_t *cf, void *post,
                                            void *data);
static char *trv_http_v2_chunk_size(trv_conf_t *cf, void *post, void *data);
static char *trv_http_v2_obsolete(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);

/* a connection's pool must hold at least its own header and a little more */
#define TRV_HTTP_V2_MIN_POOL_SIZE 112
// A pool size must be a multiple of this: 4096 passes, 4100 leaves a remainder of 4 and is
// refused.
#define TRV_HTTP_V2_POOL_ALIGNMENT 16

// These records tie a check to a directive. The check gets a pointer to the parsed number (data),
// so it can refuse the number or rewrite it in place.
static trv_conf_post_t trv_http_v2_recv_buffer_size_post = {
    trv_http_v2_recv_buffer_size};
static trv_conf_post_t trv_http_v2_pool_size_post = {trv_http_v2_pool_size};
static trv_conf_post_t trv_http_v2_preread_size_post = {
    trv_http_v2_preread_size};
static trv_conf_post_t trv_http_v2_streams_index_mask_post = {
    trv_http_v2_streams_index_mask};
static trv_conf_post_t trv_http_v2_chunk_size_post = {trv_http_v2_chunk_size};

// The record reaches trv_http_v2_obsolete through the command's post pointer. Its first member
// stays NULL because that handler reads just the two names.
static trv_conf_deprecated_t trv_http_v2_max_requests_obsolete = {
    NULL, "http2_max_requests", "keepalive_requests"};
static trv_conf_deprecated_t trv_http_v2_max_field_size_obsolete = {
    NULL, "http2_max_field_size", "large_client_header_buffers"};
static trv_conf_deprecated_t trv_http_v2_max_header_size_obsolete = {
    NULL, "http2_max_header_size", "large_client_header_buffers"};
static trv_conf_deprecated_t trv_http_v2_recv_timeout_obsolete = {
    NULL, "http2_recv_timeout", "client_header_timeout"};
static trv_conf_deprecated_t trv_http_v2_idle_timeout_obsolete = {
    NULL, "http2_idle_timeout", "keepalive_timeout"};

// An entry names its setter, the level whose record is written and the field's offset there, so
// moving a field to another record means changing both of the last two. Obsolete entries have 0
// for them, as their handler ignores the record; where post is NULL as well, there is no
// replacement to name.
static trv_command_t trv_http_v2_commands[] = {

    {trv_string("http2"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_v2_srv_conf_t, enable), NULL},

    {trv_string("http2_recv_buffer_size"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_v2_main_conf_t, recv_buffer_size),
     &trv_http_v2_recv_buffer_size_post},

    {trv_string("http2_pool_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_v2_srv_conf_t, pool_size), &trv_http_v2_pool_size_post},

    {trv_string("http2_max_concurrent_streams"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_v2_srv_conf_t, concurrent_streams), NULL},

    {trv_string("http2_max_concurrent_pushes"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, NULL},

    {trv_string("http2_max_requests"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, &trv_http_v2_max_requests_obsolete},

    {trv_string("http2_max_field_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, &trv_http_v2_max_field_size_obsolete},

    {trv_string("http2_max_header_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, &trv_http_v2_max_header_size_obsolete},

    {trv_string("http2_body_preread_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_v2_srv_conf_t, preread_size),
     &trv_http_v2_preread_size_post},

    {trv_string("http2_streams_index_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_v2_srv_conf_t, streams_index_mask),
     &trv_http_v2_streams_index_mask_post},

    {trv_string("http2_recv_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, &trv_http_v2_recv_timeout_obsolete},

    {trv_string("http2_idle_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, &trv_http_v2_idle_timeout_obsolete},

    {trv_string("http2_chunk_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_v2_loc_conf_t, chunk_size),
     &trv_http_v2_chunk_size_post},

    {trv_string("http2_push_preload"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_http_v2_obsolete, 0, 0, NULL},

    {trv_string("http2_push"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_v2_obsolete, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_v2_module_ctx = {
    trv_http_v2_add_variables, /* preconfiguration */
    NULL,                      /* postconfiguration */

    trv_http_v2_create_main_conf, /* create main configuration */
    trv_http_v2_init_main_conf,   /* init main configuration */

    trv_http_v2_create_srv_conf, /* create server configuration */
    trv_http_v2_merge_srv_conf,  /* merge server configuration */

    trv_http_v2_create_loc_conf, /* create location configuration */
    trv_http_v2_merge_loc_conf   /* merge location configuration */
};

extern "C" {
// Its ctx_index is the slot under which trv_http_v2_enabled and the stream code find this module's
// server settings in srv_conf.
trv_module_t trv_http_v2_module = {TRV_MODULE_V1,
                                   &trv_http_v2_module_ctx, /* module context */
                                   trv_http_v2_commands, /* module directives */
                                   TRV_HTTP_MODULE,      /* module type */
                                   NULL,                 /* init master */
                                   trv_http_v2_module_init, /* init module */
                                   NULL,                    /* init process */
                                   NULL,                    /* init thread */
                                   NULL,                    /* exit thread */
                                   NULL,                    /* exit process */
                                   NULL,                    /* exit master */
                                   TRV_MODULE_V1_PADDING};
}

// The null entry has an empty name, which stops the loop in trv_http_v2_add_variables, so new
// variables go before it.
static trv_http_variable_t trv_http_v2_vars[] = {

    {trv_string("http2"), NULL, trv_http_v2_variable, 0, 0, 0},

    trv_http_null_variable};

static trv_int_t
trv_http_v2_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // trv_http_add_variable returns the registered record, and the table's handler and data are
    // copied into it; without them the name would exist with nothing to compute its value. A NULL
    // result ends the step with TRV_ERROR.
    for (v = trv_http_v2_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_v2_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                     uintptr_t)
{
    const char *text;

    // A stream is the mark of HTTP/2, since trv_http_v2_create_stream sets r->stream. The stream's
    // connection is a copy of the client's and carries its ssl pointer, so the TLS test works on
    // it too.
    if (r->stream) {
        text = r->connection->ssl ? "h2" : "h2c";

    } else {
        text = "";
    }

    // The data points at a string literal, which lives as long as the process, so no copy into the
    // request's pool is needed. not_found is 0 on both paths: a request without a stream gets a
    // found value as well.
    v->len = trv_strlen(text);
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = (u_char *) text;

    return TRV_OK;
}

static trv_int_t
trv_http_v2_module_init(trv_cycle_t *)
{
    return TRV_OK;
}

static void *
trv_http_v2_create_main_conf(trv_conf_t *cf)
{
    trv_http_v2_main_conf_t *h2mcf;

    h2mcf = trv_pcalloc_type<trv_http_v2_main_conf_t>(cf->pool);
    if (h2mcf == NULL) {
        return NULL;
    }

    // The zero left by trv_pcalloc_type would count as a configured size, so the field is marked
    // unset for trv_http_v2_init_main_conf.
    h2mcf->recv_buffer_size = TRV_CONF_UNSET_SIZE;

    return h2mcf;
}

static char *
trv_http_v2_init_main_conf(trv_conf_t *, void *conf)
{
    trv_http_v2_main_conf_t *h2mcf = (trv_http_v2_main_conf_t *) conf;

    // No level lies above the http block, so an unset size goes straight to the default, 256 *
    // 1024 = 262144 bytes.
    trv_conf_init_size_value(h2mcf->recv_buffer_size, 256 * 1024);

    return TRV_CONF_OK;
}

static void *
trv_http_v2_create_srv_conf(trv_conf_t *cf)
{
    trv_http_v2_srv_conf_t *h2scf;

    h2scf = trv_pcalloc_type<trv_http_v2_srv_conf_t>(cf->pool);
    if (h2scf == NULL) {
        return NULL;
    }

    // Each field merged in trv_http_v2_merge_srv_conf is unset here with the constant for its
    // type. A new field needs a line in both places, or its 0 would pass for a setting.
    h2scf->enable = TRV_CONF_UNSET;
    h2scf->pool_size = TRV_CONF_UNSET_SIZE;
    h2scf->concurrent_streams = TRV_CONF_UNSET_UINT;
    h2scf->preread_size = TRV_CONF_UNSET_SIZE;
    h2scf->streams_index_mask = TRV_CONF_UNSET_UINT;

    return h2scf;
}

static char *
trv_http_v2_merge_srv_conf(trv_conf_t *, void *parent, void *child)
{
    trv_http_v2_srv_conf_t *prev = (trv_http_v2_srv_conf_t *) parent;
    trv_http_v2_srv_conf_t *conf = (trv_http_v2_srv_conf_t *) child;

    // The server's own value wins, then the outer level's, then the last argument. With
    // http2_max_concurrent_streams 64 in the http block and nothing in a server, the server gets
    // 64; with it in neither, 128.
    trv_conf_merge_value(conf->enable, prev->enable, 0);
    trv_conf_merge_size_value(conf->pool_size, prev->pool_size, 4096);
    trv_conf_merge_uint_value(conf->concurrent_streams,
                              prev->concurrent_streams, 128);
    // This size becomes a new stream's receive window and the size of the buffer that holds body
    // data until the request reads it, so a larger value costs memory per waiting upload.
    trv_conf_merge_size_value(conf->preread_size, prev->preread_size, 65536);
    // The default is already a mask: 32 slots are stored as 31. A configured size was turned into
    // a mask by trv_http_v2_streams_index_mask, so nothing may be subtracted from it here.
    trv_conf_merge_uint_value(conf->streams_index_mask,
                              prev->streams_index_mask, 32 - 1);

    return TRV_CONF_OK;
}

static void *
trv_http_v2_create_loc_conf(trv_conf_t *cf)
{
    trv_http_v2_loc_conf_t *h2lcf;

    h2lcf = trv_pcalloc_type<trv_http_v2_loc_conf_t>(cf->pool);
    if (h2lcf == NULL) {
        return NULL;
    }

    h2lcf->chunk_size = TRV_CONF_UNSET_SIZE;

    return h2lcf;
}

static char *
trv_http_v2_merge_loc_conf(trv_conf_t *, void *parent, void *child)
{
    trv_http_v2_loc_conf_t *prev = (trv_http_v2_loc_conf_t *) parent;
    trv_http_v2_loc_conf_t *conf = (trv_http_v2_loc_conf_t *) child;

    // The default does not pass through trv_http_v2_chunk_size, which sees configured numbers, so
    // a changed default has to respect that check's bounds by itself.
    trv_conf_merge_size_value(conf->chunk_size, prev->chunk_size, 8 * 1024);

    return TRV_CONF_OK;
}

// A buffer of exactly the state buffer's size is refused too, as no room would be left for new
// bytes. The returned text is the message itself, unlike the checks below that log first and
// return TRV_CONF_ERROR.
static char *
trv_http_v2_recv_buffer_size(trv_conf_t *, void *, void *data)
{
    size_t *sp = (size_t *) data;

    /* the state buffer's 16 bytes are copied in front of every read */
    if (*sp <= TRV_HTTP_V2_STATE_BUFFER_SIZE) {
        return (char *) "value is too small";
    }

    return TRV_CONF_OK;
}

static char *
trv_http_v2_pool_size(trv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;

    // Two limits apply in turn. 100 is too small; 120 is large enough but leaves 120 % 16 = 8; 112
    // = 7 * 16 is the smallest size that passes both.
    if (*sp < TRV_HTTP_V2_MIN_POOL_SIZE) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) TRV_HTTP_V2_MIN_POOL_SIZE);
        return TRV_CONF_ERROR;
    }

    if (*sp % TRV_HTTP_V2_POOL_ALIGNMENT) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %d",
                           TRV_HTTP_V2_POOL_ALIGNMENT);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_v2_preread_size(trv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;

    // Later arithmetic rests on this limit: trv_http_v2_read_request_body caps a body buffer at
    // TRV_HTTP_V2_MAX_WINDOW and subtracts the preread size from it, which would wrap around if
    // the preread size could be larger.
    if (*sp > TRV_HTTP_V2_MAX_WINDOW) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the maximum body preread buffer size is %ud",
                           (unsigned) TRV_HTTP_V2_MAX_WINDOW);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Replaces a number of slots with the mask that TRV_HTTP_V2_STREAM_INDEX applies: 64 is stored as
// 63. From then on the field must not be read as a count.
static char *
trv_http_v2_streams_index_mask(trv_conf_t *, void *, void *data)
{
    trv_uint_t *np = (trv_uint_t *) data;
    trv_uint_t value;

    value = *np;

    // A power of two has a single bit set, so value & (value - 1) is 0: 32 & 31 = 0, while 48 & 47
    // = 32 is refused. Zero would pass that test and is caught on its own, because 0 - 1 would
    // give a mask of all ones.
    if (value == 0 || (value & (value - 1))) {
        return (char *) "must be a power of two";
    }

    *np = value - 1;

    return TRV_CONF_OK;
}

static char *
trv_http_v2_chunk_size(trv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;

    // Zero stops the configuration, while a size above the largest frame is lowered without a
    // message, since a frame could not carry more anyway.
    if (*sp == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "the http2 chunk size cannot be zero");
        return TRV_CONF_ERROR;
    }

    if (*sp > TRV_HTTP_V2_MAX_FRAME_SIZE) {
        *sp = TRV_HTTP_V2_MAX_FRAME_SIZE;
    }

    return TRV_CONF_OK;
}

// The directive's arguments are not looked at, and TRV_CONF_OK lets loading go on. cmd->post
// decides the wording: a record supplies the replacement's name, NULL falls back to the name in
// the command itself.
static char *
trv_http_v2_obsolete(trv_conf_t *cf, trv_command_t *cmd, void *)
{
    trv_conf_deprecated_t *d = (trv_conf_deprecated_t *) cmd->post;

    if (d) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "the \"%s\" directive is obsolete, "
                           "use the \"%s\" directive instead",
                           d->old_name, d->new_name);

    } else {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "the \"%V\" directive is obsolete, ignored",
                           &cmd->name);
    }

    return TRV_CONF_OK;
}

// Reads the server settings the connection starts with, before a request has picked a virtual
// server. trv_http_v2_run_request looks at the setting again for the server that the request ends
// up in.
trv_uint_t
trv_http_v2_enabled(trv_http_connection_t *hc)
{
    trv_http_v2_srv_conf_t *h2scf;

    h2scf = (trv_http_v2_srv_conf_t *)
                hc->conf_ctx->srv_conf[trv_http_v2_module.ctx_index];

    return h2scf->enable ? 1 : 0;
}
