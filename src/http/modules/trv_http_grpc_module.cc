/*
 * Connects locations to HTTP/2 backends through the shared upstream code. At configuration time
 * the directives fill one trv_http_grpc_loc_conf_t per level, and the merge step passes values
 * down, compiles the request header table and prepares the TLS context. For a request, the handler
 * creates the upstream and a trv_http_grpc_ctx_t, picks the backend address, installs the
 * callbacks and starts reading the body. The upstream code then calls back to build the request,
 * parse the response header and relay the body; these callbacks find the context through the
 * request or input_filter_ctx and hand the protocol work to functions taking that context.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_request_body.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_variables.h"
#include "trv_http_grpc_module.h"

/*
 * gRPC backends: HTTP/2 servers reached in clear text ("grpc://") or over
 * TLS with ALPN "h2" ("grpcs://").  Both directions are always relayed
 * unbuffered: the client body is streamed as it arrives and the response
 * goes on as it comes, with its trailers.
 */

typedef struct {
    // Keep this member first: grpc_ssl_certificate_cache and grpc_ssl_password_file give shared
    // upstream setters an offset of 0, which is where it lies.
    trv_http_upstream_conf_t upstream;

    // The compiled form of headers_source plus the default header table. It can be a copy of the
    // parent level's, so treat it as read-only once the merge is done.
    trv_http_grpc_headers_t headers;
    // Name and value pairs from grpc_set_header. The pointer itself matters, as the merge compares
    // it with the parent's to tell whether the list was inherited.
    trv_array_t *headers_source;

    // Default authority for a fixed grpc_pass address. It stays empty when the address has
    // variables, and the per-request context carries the host then.
    trv_str_t host;
    // A Host value taken out of the header list, since HTTP/2 sends it as :authority and not as an
    // ordinary header.
    trv_http_complex_value_t *host_value;

    // Scripts for an address with variables. A non-NULL grpc_lengths is what tells the handler to
    // evaluate the address per request; otherwise upstream.upstream holds the fixed one.
    trv_array_t *grpc_lengths;
    trv_array_t *grpc_values;

    // Says that a TLS context is needed at this level. With a variable address it is set whatever
    // the scheme turns out to be, so it does not tell whether a given request uses TLS.
    trv_uint_t ssl;
    trv_http_upstream_ssl_settings_t ssl_settings;
} trv_http_grpc_loc_conf_t;

static trv_int_t trv_http_grpc_handler(trv_http_request_t *r);
static trv_int_t trv_http_grpc_eval(trv_http_request_t *r,
                                    trv_http_grpc_ctx_t *ctx,
                                    trv_http_grpc_loc_conf_t *glcf);
static trv_int_t trv_http_grpc_create_request(trv_http_request_t *r);
static trv_int_t trv_http_grpc_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_grpc_process_header(trv_http_request_t *r);
static trv_int_t trv_http_grpc_filter_init(void *data);
static trv_int_t trv_http_grpc_filter(void *data, ssize_t bytes);
static void trv_http_grpc_abort_request(trv_http_request_t *r);
static void trv_http_grpc_finalize_request(trv_http_request_t *r, trv_int_t rc);

static trv_int_t trv_http_grpc_internal_trailers_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);

static trv_int_t trv_http_grpc_add_variables(trv_conf_t *cf);
static void *trv_http_grpc_create_loc_conf(trv_conf_t *cf);
static char *trv_http_grpc_merge_loc_conf(trv_conf_t *cf, void *parent,
                                          void *child);
static char *trv_http_grpc_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf);

// Words accepted by grpc_next_upstream, ended by the null string. Several may be combined, but
// "off" overrides the rest during the merge.
static trv_conf_bitmask_t trv_http_grpc_next_upstream_masks[] = {
    {trv_string("error"), TRV_HTTP_UPSTREAM_FT_ERROR},
    {trv_string("timeout"), TRV_HTTP_UPSTREAM_FT_TIMEOUT},
    {trv_string("invalid_header"), TRV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {trv_string("non_idempotent"), TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {trv_string("http_500"), TRV_HTTP_UPSTREAM_FT_HTTP_500},
    {trv_string("http_502"), TRV_HTTP_UPSTREAM_FT_HTTP_502},
    {trv_string("http_503"), TRV_HTTP_UPSTREAM_FT_HTTP_503},
    {trv_string("http_504"), TRV_HTTP_UPSTREAM_FT_HTTP_504},
    {trv_string("http_403"), TRV_HTTP_UPSTREAM_FT_HTTP_403},
    {trv_string("http_404"), TRV_HTTP_UPSTREAM_FT_HTTP_404},
    {trv_string("http_421"), TRV_HTTP_UPSTREAM_FT_HTTP_421},
    {trv_string("http_429"), TRV_HTTP_UPSTREAM_FT_HTTP_429},
    {trv_string("off"), TRV_HTTP_UPSTREAM_FT_OFF},
    {trv_null_string, 0}};

static trv_conf_post_t trv_http_grpc_ssl_conf_command_post = {
    trv_http_upstream_ssl_conf_command_check};

// Gives a generic setter the place of its field inside the location configuration. Nested members
// work too, as in TRV_GR_LOC(upstream.local).
#define TRV_GR_LOC(f) offsetof(trv_http_grpc_loc_conf_t, f)
#define TRV_GR_HSL (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

// Most entries let a generic setter write straight into the field at the given offset, so the
// field must hold its unset marker or zero beforehand, as trv_http_grpc_create_loc_conf arranges.
// The grpc_pass entry has its own function because it fills several fields and sets the location's
// handler; it is accepted in locations and in "if" blocks inside them, not at the http or server
// level.
static trv_command_t trv_http_grpc_commands[] = {

    {trv_string("grpc_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1, trv_http_grpc_pass,
     TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("grpc_bind"), TRV_GR_HSL | TRV_CONF_TAKE12,
     trv_http_upstream_bind_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.local), NULL},

    {trv_string("grpc_socket_keepalive"), TRV_GR_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.socket_keepalive), NULL},

    {trv_string("grpc_socket_rcvbuf"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.socket_rcvbuf), NULL},

    {trv_string("grpc_socket_sndbuf"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.socket_sndbuf), NULL},

    {trv_string("grpc_connect_timeout"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.connect_timeout), NULL},

    {trv_string("grpc_send_timeout"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.send_timeout), NULL},

    {trv_string("grpc_intercept_errors"), TRV_GR_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.intercept_errors), NULL},

    {trv_string("grpc_buffer_size"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.buffer_size), NULL},

    {trv_string("grpc_read_timeout"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.read_timeout), NULL},

    {trv_string("grpc_next_upstream"), TRV_GR_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.next_upstream), &trv_http_grpc_next_upstream_masks},

    {trv_string("grpc_next_upstream_tries"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.next_upstream_tries), NULL},

    {trv_string("grpc_next_upstream_timeout"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.next_upstream_timeout), NULL},

    {trv_string("grpc_set_header"), TRV_GR_HSL | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(headers_source), NULL},

    {trv_string("grpc_pass_header"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.pass_headers), NULL},

    {trv_string("grpc_hide_header"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.hide_headers), NULL},

    {trv_string("grpc_ignore_headers"), TRV_GR_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ignore_headers),
     &trv_http_upstream_ignore_headers_masks},

    {trv_string("grpc_ssl_session_reuse"), TRV_GR_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_session_reuse), NULL},

    {trv_string("grpc_ssl_protocols"), TRV_GR_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.protocols), &trv_http_upstream_ssl_protocols},

    {trv_string("grpc_ssl_ciphers"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.ciphers), NULL},

    {trv_string("grpc_ssl_name"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_name), NULL},

    {trv_string("grpc_ssl_server_name"), TRV_GR_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_server_name), NULL},

    {trv_string("grpc_ssl_verify"), TRV_GR_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_verify), NULL},

    {trv_string("grpc_ssl_verify_depth"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.verify_depth), NULL},

    {trv_string("grpc_ssl_trusted_certificate"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.trusted_certificate), NULL},

    {trv_string("grpc_ssl_crl"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.crl), NULL},

    {trv_string("grpc_ssl_certificate"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_certificate), NULL},

    {trv_string("grpc_ssl_certificate_key"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(upstream.ssl_certificate_key), NULL},

    {trv_string("grpc_ssl_certificate_cache"), TRV_GR_HSL | TRV_CONF_TAKE123,
     trv_http_upstream_ssl_certificate_cache, TRV_HTTP_LOC_CONF_OFFSET, 0,
     NULL},

    {trv_string("grpc_ssl_password_file"), TRV_GR_HSL | TRV_CONF_TAKE1,
     trv_http_upstream_ssl_password_file, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("grpc_ssl_conf_command"), TRV_GR_HSL | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_GR_LOC(ssl_settings.conf_commands),
     &trv_http_grpc_ssl_conf_command_post},

    trv_null_command};

// The variables have to be registered before the configuration is parsed and merged, because the
// default header table refers to $grpc_internal_trailers and is compiled during the merge.
static trv_http_module_t trv_http_grpc_module_ctx = {
    trv_http_grpc_add_variables, /* preconfiguration */
    NULL,                        /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_grpc_create_loc_conf, /* create location configuration */
    trv_http_grpc_merge_loc_conf   /* merge location configuration */
};

extern "C" {

// C linkage keeps the symbol name unmangled, so that C code can refer to it. The object's address
// also identifies this module when contexts and location settings are looked up, and tags its
// output buffers.
trv_module_t trv_http_grpc_module = {
    TRV_MODULE_V1,
    &trv_http_grpc_module_ctx, /* module context */
    trv_http_grpc_commands,    /* module directives */
    TRV_HTTP_MODULE,           /* module type */
    NULL,                      /* init master */
    NULL,                      /* init module */
    NULL,                      /* init process */
    NULL,                      /* init thread */
    NULL,                      /* exit thread */
    NULL,                      /* exit process */
    NULL,                      /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* an empty value is never sent, but its name keeps the client's out */
static trv_keyval_t trv_http_grpc_headers[] = {
    {trv_string("Content-Length"), trv_string("$content_length")},
    {trv_string("TE"), trv_string("$grpc_internal_trailers")},
    {trv_string("Host"), trv_string("")},
    {trv_string("Connection"), trv_string("")},
    {trv_string("Proxy-Connection"), trv_string("")},
    {trv_string("Transfer-Encoding"), trv_string("")},
    {trv_string("Keep-Alive"), trv_string("")},
    {trv_string("Expect"), trv_string("")},
    {trv_string("Upgrade"), trv_string("")},
    {trv_null_string, trv_null_string}};

// Response headers withheld from the client by default. The merge builds a hash from this list for
// each level; the null string ends it.
static trv_str_t trv_http_grpc_hide_headers[] = {
    trv_string("Date"),
    trv_string("Server"),
    trv_string("X-Accel-Expires"),
    trv_string("X-Accel-Redirect"),
    trv_string("X-Accel-Limit-Rate"),
    trv_string("X-Accel-Buffering"),
    trv_string("X-Accel-Charset"),
    trv_null_string};

static trv_http_variable_t trv_http_grpc_vars[] = {

    {trv_string("grpc_internal_trailers"), NULL,
     trv_http_grpc_internal_trailers_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},

    trv_http_null_variable};

// ALPN wire format: a length byte, then the protocol name. The text is the byte 2 followed by
// "h2", three bytes in all. The hex escape ends before "h" because that is not a hex digit.
static trv_str_t trv_http_grpc_alpn = trv_string("\x02h2");

/* configuration */

static trv_int_t
trv_http_grpc_add_variables(trv_conf_t *cf)
{
    // The two pointers differ in role: v walks the static table, while var is the registered
    // variable, which gets the handler and data copied into it.
    trv_http_variable_t *var, *v;

    // The null variable at the end has an empty name, which stops the loop.
    for (v = trv_http_grpc_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

// Allocates the settings of one level with every mergeable field marked as not set, so the merge
// can tell "not configured" from a configured 0 or "off". Returns NULL when the pool has no
// memory.
static void *
trv_http_grpc_create_loc_conf(trv_conf_t *cf)
{
    trv_http_grpc_loc_conf_t *conf;

    // Zeroed memory matters for the fields not assigned below. The bitmasks start without
    // TRV_CONF_BITMASK_SET and so count as unset, and NULL in upstream.upstream and grpc_lengths
    // means that no grpc_pass has been seen.
    conf = trv_pcalloc_type<trv_http_grpc_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->upstream.local = (trv_http_upstream_local_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = TRV_CONF_UNSET;
    conf->upstream.socket_rcvbuf = TRV_CONF_UNSET_SIZE;
    conf->upstream.socket_sndbuf = TRV_CONF_UNSET_SIZE;
    conf->upstream.next_upstream_tries = TRV_CONF_UNSET_UINT;
    conf->upstream.connect_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = TRV_CONF_UNSET_MSEC;

    conf->upstream.buffer_size = TRV_CONF_UNSET_SIZE;

    conf->upstream.hide_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.pass_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;

    conf->upstream.intercept_errors = TRV_CONF_UNSET;

    conf->upstream.ssl_session_reuse = TRV_CONF_UNSET;
    conf->upstream.ssl_name = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_server_name = TRV_CONF_UNSET;
    conf->upstream.ssl_verify = TRV_CONF_UNSET;
    conf->upstream.ssl_certificate =
        (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_certificate_key =
        (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_certificate_cache = TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_passwords = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->ssl_settings.verify_depth = TRV_CONF_UNSET_UINT;
    conf->ssl_settings.conf_commands = (trv_array_t *) TRV_CONF_UNSET_PTR;

    /* the fixed members of this module: both directions unbuffered */
    conf->upstream.buffering = 0;
    // No directive above writes to this field or the ones below it, and the merge leaves them
    // alone, so what is set here holds at every level.
    conf->upstream.request_buffering = 0;
    // Buffer counts and temporary file sizes are zero because a response relayed unbuffered uses
    // neither.
    conf->upstream.bufs.num = 0;
    conf->upstream.busy_buffers_size = 0;
    conf->upstream.max_temp_file_size = 0;
    conf->upstream.temp_file_write_size = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.pass_request_headers = 1;
    conf->upstream.pass_request_body = 1;
    conf->upstream.pass_trailers = 1;
    conf->upstream.pass_early_hints = 1;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.force_ranges = 0;
    conf->upstream.preserve_output = 1;
    conf->upstream.limit_rate = NULL;
    conf->upstream.store = 0;

    trv_str_set(&conf->upstream.module, "grpc");

    conf->headers_source = (trv_array_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

// Completes a level from its parent. The order counts: TLS settings are merged and the pass target
// inherited before the TLS context is created, and the header list is settled before it is
// compiled.
static char *
trv_http_grpc_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_grpc_loc_conf_t *prev = (trv_http_grpc_loc_conf_t *) parent;
    trv_http_grpc_loc_conf_t *conf = (trv_http_grpc_loc_conf_t *) child;

    trv_int_t rc;
    trv_hash_init_t hash;
    trv_http_core_loc_conf_t *clcf;

    // The merge macros keep the level's own value, else take the parent's, else the default given
    // last.
    trv_conf_merge_ptr_value(conf->upstream.local, prev->upstream.local, NULL);

    trv_conf_merge_value(conf->upstream.socket_keepalive,
                         prev->upstream.socket_keepalive, 0);

    // Merged by hand, with the unset marker cast to trv_int_t so that both sides are compared in
    // the same signed type. If neither level sets a size, the result is 0.
    if (conf->upstream.socket_rcvbuf == (trv_int_t) TRV_CONF_UNSET_SIZE) {
        conf->upstream.socket_rcvbuf =
            prev->upstream.socket_rcvbuf == (trv_int_t) TRV_CONF_UNSET_SIZE
                ? 0
                : prev->upstream.socket_rcvbuf;
    }

    if (conf->upstream.socket_sndbuf == (trv_int_t) TRV_CONF_UNSET_SIZE) {
        conf->upstream.socket_sndbuf =
            prev->upstream.socket_sndbuf == (trv_int_t) TRV_CONF_UNSET_SIZE
                ? 0
                : prev->upstream.socket_sndbuf;
    }

    trv_conf_merge_uint_value(conf->upstream.next_upstream_tries,
                              prev->upstream.next_upstream_tries, 0);

    // Timeouts are in milliseconds, so the default here and for sending and reading is 60 seconds.
    trv_conf_merge_msec_value(conf->upstream.connect_timeout,
                              prev->upstream.connect_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.send_timeout,
                              prev->upstream.send_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.read_timeout,
                              prev->upstream.read_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.next_upstream_timeout,
                              prev->upstream.next_upstream_timeout, 0);

    // One memory page by default, for example 4096 bytes where pages have that size. The handler
    // copies the merged value into each request's context.
    trv_conf_merge_size_value(conf->upstream.buffer_size,
                              prev->upstream.buffer_size,
                              (size_t) trv_pagesize);

    trv_conf_merge_bitmask_value(conf->upstream.ignore_headers,
                                 prev->upstream.ignore_headers,
                                 TRV_CONF_BITMASK_SET);

    // TRV_CONF_BITMASK_SET is part of the default so that the mask counts as configured when a
    // nested level merges from it.
    trv_conf_merge_bitmask_value(
        conf->upstream.next_upstream, prev->upstream.next_upstream,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_ERROR |
         TRV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" wins over anything listed with it: "error timeout off" loses the error and timeout
    // bits here and leaves just the off bit and the set marker.
    if (conf->upstream.next_upstream & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->upstream.next_upstream =
            TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    trv_conf_merge_value(conf->upstream.intercept_errors,
                         prev->upstream.intercept_errors, 0);

    if (trv_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                    &conf->ssl_settings,
                                    &prev->ssl_settings) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // The bucket size is 64 rounded up to a whole number of cache lines: 64 with 64-byte lines,
    // 128 with 128-byte lines.
    hash.max_size = 512;
    hash.bucket_size = trv_align(64, trv_cacheline_size);
    hash.name = (char *) "grpc_headers_hash";

    if (trv_http_upstream_hide_headers_hash(
            cf, &conf->upstream, &prev->upstream, trv_http_grpc_hide_headers,
            &hash) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* an if or limit_except block without a pass of its own inherits it */
    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    if (clcf->noname && conf->upstream.upstream == NULL &&
        conf->grpc_lengths == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->host = prev->host;

        conf->grpc_lengths = prev->grpc_lengths;
        conf->grpc_values = prev->grpc_values;

        conf->ssl = prev->ssl;
    }

    // Done here and not in trv_http_grpc_pass, because grpc_ssl_* directives may follow grpc_pass
    // in the same block and may also come from an outer level.
    if (conf->ssl && trv_http_upstream_set_ssl(cf, &conf->upstream, "grpc",
                                               &conf->ssl_settings) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // Unlike most OpenSSL calls, SSL_CTX_set_alpn_protos() returns 0 on success, hence the test
    // for a nonzero result. It needs the context that the step above has just created.
    if (conf->ssl &&
        SSL_CTX_set_alpn_protos(((trv_ssl_t *) conf->upstream.ssl)->ctx,
                                trv_http_grpc_alpn.data,
                                (unsigned) trv_http_grpc_alpn.len) != 0) {
        trv_ssl_error(TRV_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_set_alpn_protos() failed");
        return TRV_CONF_ERROR;
    }

    // Inheriting the address is not enough for a limit_except block: the content handler belongs
    // to the core location settings and has to be set separately. A handler that is already there
    // is left in place.
    if (clcf->lmt_excpt && clcf->handler == NULL &&
        (conf->upstream.upstream || conf->grpc_lengths)) {
        clcf->handler = trv_http_grpc_handler;
    }

    // Lists are replaced, not joined: a single grpc_set_header at this level drops all those of
    // the parent.
    if (conf->headers_source == TRV_CONF_UNSET_PTR) {
        conf->headers_source = prev->headers_source;
        if (conf->headers_source == TRV_CONF_UNSET_PTR) {
            conf->headers_source = NULL;
        }
    }

    // Equal pointers mean that the list came from the parent, so its compiled table can serve here
    // as well. host_value must be copied with it because compiling removes Host from the table's
    // ordinary headers.
    if (conf->headers_source == prev->headers_source &&
        prev->headers.hash.buckets) {
        conf->headers = prev->headers;
        conf->host_value = prev->host_value;
    }

    // Lays the configured headers over the defaults in trv_http_grpc_headers and stores a Host
    // value separately in host_value.
    rc = trv_http_upstream_compile_headers(
        cf, conf->headers_source, &conf->host_value, &conf->headers,
        trv_http_grpc_headers, 512, trv_align(64, trv_cacheline_size),
        (char *) "grpc_headers_hash");
    if (rc != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* the http level's list is compiled once and shared by every server */
    if (prev->headers.hash.buckets == NULL &&
        conf->headers_source == prev->headers_source) {
        prev->headers = conf->headers;
        prev->host_value = conf->host_value;
    }

    return TRV_CONF_OK;
}

/* the default :authority: the host, with the port as written */
static void
trv_http_grpc_set_host(trv_url_t *u, trv_str_t *host)
{
    // With no port in the address the host alone is used, and no default port is added.
    if (u->no_port) {
        *host = u->host;
        return;
    }

    /* the address text up to the end of the port */
    host->data = u->url.data;
    host->len = u->url.len;

    if (u->uri.len) {
        host->len = (size_t) (u->uri.data - u->url.data);
    }
}

// Handles grpc_pass. An address with variables is compiled into scripts to be run per request; a
// fixed one is registered as an upstream at once and its authority recorded.
static char *
trv_http_grpc_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_grpc_loc_conf_t *glcf = (trv_http_grpc_loc_conf_t *) conf;

    size_t add;
    trv_str_t *value, *url;
    trv_url_t u;
    trv_uint_t n;
    trv_http_core_loc_conf_t *clcf;
    trv_http_script_compile_t sc;

    (void) cmd;

    // Either field being set means that an earlier grpc_pass in this block has already chosen the
    // target, in one form or the other.
    if (glcf->upstream.upstream || glcf->grpc_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    // From here on, requests that end up in this location are served by this module.
    clcf->handler = trv_http_grpc_handler;

    // For a location such as "/svc/", a request for "/svc" is redirected to the name with the
    // slash.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    value = (trv_str_t *) cf->args->elts;

    url = &value[1];

    n = trv_http_script_variables_count(url);

    // The scripts are marked complete because trv_http_script_run() later gets just their starting
    // addresses, with no lengths. sc is zeroed first so that its other options are off.
    if (n) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = url;
        sc.lengths = &glcf->grpc_lengths;
        sc.values = &glcf->grpc_values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        /* the scheme is known per request only: the context must exist */
        glcf->ssl = 1;

        return TRV_CONF_OK;
    }

    if (trv_strncasecmp(url->data, (u_char *) "grpc://", 7) == 0) {
        add = 7;

    } else if (trv_strncasecmp(url->data, (u_char *) "grpcs://", 8) == 0) {
        add = 8;
        glcf->ssl = 1;

    } else {
        add = 0;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.url.len = url->len - add;
    u.url.data = url->data + add;
    // Keeps the parser from looking the name up here; trv_http_upstream_add() gets the host as
    // written.
    u.no_resolve = 1;

    glcf->upstream.upstream = trv_http_upstream_add(cf, &u, 0);
    if (glcf->upstream.upstream == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_http_grpc_set_host(&u, &glcf->host);

    return TRV_CONF_OK;
}

/* request handling */

static trv_int_t
trv_http_grpc_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_grpc_ctx_t *ctx;
    trv_http_grpc_loc_conf_t *glcf;

    // Must come first, as it sets the r->upstream used below.
    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = trv_pcalloc_type<trv_http_grpc_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The context points back to the request because the functions that do the protocol work are
    // given only the context.
    ctx->request = r;
    ctx->cleanup = trv_http_grpc_cleanup;

    trv_http_set_ctx(r, ctx, trv_http_grpc_module);

    glcf = (trv_http_grpc_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_grpc_module);

    u = r->upstream;

    // For a fixed address, scheme, TLS and host were settled at configuration time. With
    // variables, trv_http_grpc_eval() has to find all three from the evaluated text.
    if (glcf->grpc_lengths == NULL) {
        ctx->host = glcf->host;

        u->ssl = glcf->ssl ? 1 : 0;

        if (u->ssl) {
            trv_str_set(&u->schema, "grpcs://");

        } else {
            trv_str_set(&u->schema, "grpc://");
        }

    } else if (trv_http_grpc_eval(r, ctx, glcf) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->output.tag = (trv_buf_tag_t) &trv_http_grpc_module;

    // The upstream uses the merged settings in place; they are shared by all requests to this
    // location and must not be changed here.
    u->conf = &glcf->upstream;

    ctx->buffer_size = glcf->upstream.buffer_size;

    u->ssl_alpn_protocol = trv_http_grpc_alpn;

    // These callbacks have to be in place before the body is read, since trv_http_upstream_init
    // may run from within that call.
    u->create_request = trv_http_grpc_create_request;
    u->reinit_request = trv_http_grpc_reinit_request;
    u->process_header = trv_http_grpc_process_header;
    u->abort_request = trv_http_grpc_abort_request;
    u->finalize_request = trv_http_grpc_finalize_request;

    u->input_filter_init = trv_http_grpc_filter_init;
    u->input_filter = trv_http_grpc_filter;
    u->input_filter_ctx = ctx;

    // Has to be set before reading starts, because the body reader decides by it whether to
    // stream. trv_http_grpc_create_request() reads the flag again to tell whether the body is
    // streamed.
    r->request_body_no_buffering = 1;

    rc = trv_http_read_client_request_body(r, trv_http_upstream_init);

    // Error statuses go back to the caller, which ends the request. In other cases TRV_DONE says
    // that the request goes on asynchronously.
    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return TRV_DONE;
}

// Runs the address scripts, then sets the scheme, the TLS flag, the resolved address and the
// authority for this request. An address that cannot be parsed is logged and becomes an internal
// server error in the handler.
static trv_int_t
trv_http_grpc_eval(trv_http_request_t *r, trv_http_grpc_ctx_t *ctx,
                   trv_http_grpc_loc_conf_t *glcf)
{
    size_t add;
    trv_url_t url;
    trv_str_t addr;
    trv_http_upstream_t *u;

    if (trv_http_script_run(r, &addr, glcf->grpc_lengths->elts, 0,
                            glcf->grpc_values->elts) == NULL) {
        return TRV_ERROR;
    }

    u = r->upstream;

    // The length is checked first because the evaluated text may be shorter than the scheme it is
    // compared with, or empty.
    if (addr.len > 7 &&
        trv_strncasecmp(addr.data, (u_char *) "grpc://", 7) == 0) {
        add = 7;

    } else if (addr.len > 8 &&
               trv_strncasecmp(addr.data, (u_char *) "grpcs://", 8) == 0) {
        add = 8;
        // The decision rests on the scheme, not on glcf->ssl, which is 1 for any address with
        // variables.
        u->ssl = 1;

    } else {
        add = 0;
    }

    if (u->ssl) {
        trv_str_set(&u->schema, "grpcs://");

    } else {
        trv_str_set(&u->schema, "grpc://");
    }

    trv_memzero(&url, sizeof(trv_url_t));

    url.url.len = addr.len - add;
    url.url.data = addr.data + add;
    // The parser must not do a name lookup, which would block the worker while it serves a
    // request.
    url.no_resolve = 1;

    if (trv_parse_url(r->pool, &url) != TRV_OK) {
        if (url.err) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "%s in upstream \"%V\"", url.err, &url.url);
        }

        return TRV_ERROR;
    }

    u->resolved = trv_pcalloc_type<trv_http_upstream_resolved_t>(r->pool);
    if (u->resolved == NULL) {
        return TRV_ERROR;
    }

    // Addresses are filled in when the text held a literal one, and the first is used. For a name
    // there is no sockaddr, and the host and port stored below are what is left to find the server
    // by.
    if (url.addrs) {
        u->resolved->sockaddr = url.addrs[0].sockaddr;
        u->resolved->socklen = url.addrs[0].socklen;
        u->resolved->name = url.addrs[0].name;
        u->resolved->naddrs = 1;
    }

    u->resolved->host = url.host;
    u->resolved->port = url.port;
    u->resolved->no_port = url.no_port;

    // Uses the parsed text directly, which is fine for the lifetime of the request as the context
    // is allocated from the same request's pool.
    trv_http_grpc_set_host(&url, &ctx->host);

    return TRV_OK;
}

// Collects method, path, authority and header settings into a request description, then has
// trv_http_grpc_build_request() turn it into output. Everything it needs beyond the request comes
// from the context and the location settings.
static trv_int_t
trv_http_grpc_create_request(trv_http_request_t *r)
{
    size_t len;
    uintptr_t escape;
    u_char *p;
    trv_http_grpc_ctx_t *ctx;
    trv_http_grpc_request_t req;
    trv_http_grpc_loc_conf_t *glcf;

    ctx = (trv_http_grpc_ctx_t *) trv_http_get_module_ctx(r,
                                                          trv_http_grpc_module);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    glcf = (trv_http_grpc_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_grpc_module);

    // The description lives on the stack, so it is valid during the call at the end and no longer.
    // Zeroing it leaves path_unparsed off for a rebuilt path.
    trv_memzero(&req, sizeof(trv_http_grpc_request_t));

    req.method = r->method_name;
    // Kept in the context because a response to HEAD has no body even if its headers give a
    // length, and the response is handled after this function has returned.
    ctx->head = (r->method == TRV_HTTP_HEAD);

    // The client's own URI text is preferred because it keeps the original escaping. If it no
    // longer matches the request, as after a rewrite, the path is put together from the decoded
    // URI and the arguments.
    if (r->valid_unparsed_uri) {
        req.path = r->unparsed_uri;
        req.path_unparsed = 1;

    } else {
        // With no destination, trv_escape_uri() just counts the bytes to escape. Each grows from
        // one byte to three, "%XX", hence the factor 2. For the URI "/a b" with arguments "x" the
        // length is 4 + 2 + 1 + 1 = 8, exactly "/a%20b?x".
        escape =
            2 * trv_escape_uri(NULL, r->uri.data, r->uri.len, TRV_ESCAPE_URI);

        /* the arguments as the proxy sends them */
        len = r->uri.len + escape +
              (r->args.len ? 1 + r->args.len +
                                 2 * trv_escape_uri(NULL, r->args.data,
                                                    r->args.len,
                                                    TRV_ESCAPE_TARGET)
                           : 0);

        p = (u_char *) trv_pnalloc(r->pool, len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        req.path.data = p;

        // If nothing needs escaping the URI is copied as it is. The length calculation and the
        // writing must use the same escape types, or the buffer would not fit.
        if (escape) {
            trv_escape_uri(p, r->uri.data, r->uri.len, TRV_ESCAPE_URI);
            p += r->uri.len + escape;

        } else {
            p = trv_cpymem(p, r->uri.data, r->uri.len);
        }

        if (r->args.len) {
            *p++ = '?';
            p = (u_char *) trv_escape_uri(p, r->args.data, r->args.len,
                                          TRV_ESCAPE_TARGET);
        }

        // Taken from the write position, so it is the number of bytes really written.
        req.path.len = (size_t) (p - req.path.data);
    }

    req.authority.len = 0;

    // The Host value may contain variables, so it is evaluated for each request.
    if (glcf->host_value &&
        trv_http_header_complex_value(r, glcf->host_value, &req.authority) !=
            TRV_OK) {
        return TRV_ERROR;
    }

    // An empty authority covers both no configured Host and one whose variables came out empty.
    // The address from grpc_pass is used then, so the backend still gets a name.
    if (req.authority.len == 0) {
        req.authority = ctx->host;
    }

    req.headers = &glcf->headers;
    req.pass_request_headers = glcf->upstream.pass_request_headers;
    /* the body is streamed; a request without one ends with its header
       block (the body reader then reads nothing unbuffered) */
    req.body_streamed = r->request_body_no_buffering;
    // The exact opposite of body_streamed: the body comes either as a stream or from what has
    // already been read, not from both.
    req.body_client = !r->request_body_no_buffering;

    return trv_http_grpc_build_request(ctx, &req);
}

// Called before the request is sent again, for example to the next server. The same context serves
// every attempt, so what the previous connection left in it has to be reset.
static trv_int_t
trv_http_grpc_reinit_request(trv_http_request_t *r)
{
    trv_http_grpc_ctx_t *ctx;

    ctx = (trv_http_grpc_ctx_t *) trv_http_get_module_ctx(r,
                                                          trv_http_grpc_module);

    if (ctx) {
        trv_http_grpc_reinit(ctx);
    }

    return TRV_OK;
}

// Passes the response header to trv_http_grpc_header_phase(), whose return code goes unchanged to
// the upstream code. Without a context there is nothing to parse into, and it fails.
static trv_int_t
trv_http_grpc_process_header(trv_http_request_t *r)
{
    trv_http_grpc_ctx_t *ctx;

    ctx = (trv_http_grpc_ctx_t *) trv_http_get_module_ctx(r,
                                                          trv_http_grpc_module);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    return trv_http_grpc_header_phase(ctx);
}

// The data argument is the context that the handler stored in input_filter_ctx, so no lookup
// through the request is needed, here or in trv_http_grpc_filter().
static trv_int_t
trv_http_grpc_filter_init(void *data)
{
    return trv_http_grpc_start_body((trv_http_grpc_ctx_t *) data);
}

// Hands the bytes just received to the relay function; its result goes straight back to the
// upstream code.
static trv_int_t
trv_http_grpc_filter(void *data, ssize_t bytes)
{
    return trv_http_grpc_relay((trv_http_grpc_ctx_t *) data, bytes);
}

// Does nothing; it fills the callback slot that the handler sets.
static void
trv_http_grpc_abort_request(trv_http_request_t *r)
{
    (void) r;
}

// Also empty, for the same reason. The final status in rc is not used.
static void
trv_http_grpc_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}

/* "trailers" when the client's TE announces them, else not found */
static trv_int_t
trv_http_grpc_internal_trailers_variable(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t data)
{
    trv_table_elt_t *te;

    (void) data;

    // Points to the parsed client header, or is NULL if the client sent none.
    te = r->headers_in.te;

    // Searches for the word anywhere in the value and in any case, so "deflate, Trailers" matches
    // too. When it is missing, the variable is empty and no TE header is sent.
    if (te == NULL ||
        trv_strlcasestrn(te->value.data, te->value.data + te->value.len,
                         (u_char *) "trailers", 8 - 1) == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // A fixed text is returned instead of the client's value, because HTTP/2 allows TE to carry
    // nothing but "trailers". Being a literal, it needs no memory from the pool.
    v->data = (u_char *) "trailers";
    v->len = sizeof("trailers") - 1;

    return TRV_OK;
}
