/*
 * Connects requests to uwsgi servers on top of shared upstream code; what is special here are the
 * scheme prefixes, the binary layout of the variables packet and the directive names. At
 * configuration time uwsgi_pass stores a fixed address or compiled scripts, and the merge settles
 * parameters and TLS. At run time the handler creates the upstream, picks the scheme, installs its
 * callbacks and starts reading the body. Request creation then measures the packet, writes it and
 * links the body behind it. The handler also allocates the status record that the response parsers
 * find through the request's module context.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"

/*
 * uwsgi backends, in clear text or over TLS: one packet of variables (a
 * 4-byte header, then name and value pairs with 16-bit little-endian
 * lengths) followed by the body unframed; the answer is an HTTP status
 * line or CGI-style header lines, then the body until the connection ends.
 */

typedef trv_http_upstream_params_t trv_http_uwsgi_params_t;

typedef trv_http_upstream_cgi_main_conf_t trv_http_uwsgi_main_conf_t;

// Settings of one location. The merge fills what a location leaves unset from its parent, and the
// request functions read the result.
typedef struct {
    // Must stay the first member: directive handlers shared with other backends expect the
    // upstream settings at offset 0.
    trv_http_upstream_conf_t upstream;

    // Prepared parameter table for requests that are not cacheable. One merge call builds it
    // together with params_cache, and create_request chooses between the two by u->cacheable.
    trv_http_uwsgi_params_t params;
    trv_http_uwsgi_params_t params_cache;
    // The parameters as configured, from which the merge builds the two tables above.
    trv_array_t *params_source;

    // Compiled length and value scripts of an address with variables. They belong together, and a
    // null uwsgi_lengths tells the handler that the address is fixed.
    trv_array_t *uwsgi_lengths;
    trv_array_t *uwsgi_values;

    trv_http_complex_value_t *cache_key;

    // Raw bytes put at the end of the variables block. They get no length field of their own but
    // count towards the packet size.
    trv_str_t uwsgi_string;

    // modifier1 becomes the first and modifier2 the fourth byte of the packet header.
    trv_uint_t modifier1;
    trv_uint_t modifier2;

    // ssl.ssl records that a TLS context is needed, ssl.settings what to build it from; the other
    // TLS settings sit in upstream.
    trv_http_upstream_ssl_conf_t ssl;
} trv_http_uwsgi_loc_conf_t;

static_assert(offsetof(trv_http_uwsgi_loc_conf_t, upstream) == 0,
              "the shared directives find the settings at the start");

extern "C" {
// Declared early because the command table refers to the module before its definition.
extern trv_module_t trv_http_uwsgi_module;
}

static trv_int_t trv_http_uwsgi_handler(trv_http_request_t *r);
static trv_int_t trv_http_uwsgi_create_request(trv_http_request_t *r);
static trv_int_t trv_http_uwsgi_create_key(trv_http_request_t *r);
static trv_int_t trv_http_uwsgi_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_uwsgi_process_status_line(trv_http_request_t *r);
static trv_int_t trv_http_uwsgi_process_header(trv_http_request_t *r);

static void *trv_http_uwsgi_create_loc_conf(trv_conf_t *cf);
static char *trv_http_uwsgi_merge_loc_conf(trv_conf_t *cf, void *parent,
                                           void *child);
static char *trv_http_uwsgi_pass(trv_conf_t *cf, trv_command_t *cmd,
                                 void *conf);

// Each modifier is written as a single byte, so a larger number would lose its high bits; the
// range check refuses it while the configuration is read.
static trv_conf_num_bounds_t trv_http_uwsgi_modifier_bounds = {
    trv_conf_check_num_bounds, 0, 255};

static trv_conf_post_t trv_http_uwsgi_ssl_conf_command_post = {
    trv_http_upstream_ssl_conf_command_check};

// Offset of a setting inside the location structure, as the generic slot setters need it to store
// a value without knowing the type.
#define TRV_UW_LOC(f) offsetof(trv_http_uwsgi_loc_conf_t, f)

// Most entries only name a slot setter and an offset. uwsgi_pass, the certificate cache and the
// password file have offset 0 because their handlers take the whole location structure. The null
// command ends the table and must stay last.
static trv_command_t trv_http_uwsgi_commands[] = {

    {trv_string("uwsgi_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_uwsgi_pass, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("uwsgi_modifier1"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_UW_LOC(modifier1),
     &trv_http_uwsgi_modifier_bounds},

    {trv_string("uwsgi_modifier2"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_UW_LOC(modifier2),
     &trv_http_uwsgi_modifier_bounds},

    {trv_string("uwsgi_string"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_UW_LOC(uwsgi_string),
     NULL},

    TRV_HTTP_UPSTREAM_CGI_COMMANDS("uwsgi",
                                   trv_http_upstream_cgi_next_upstream_masks,
                                   TRV_UW_LOC(params_source)),

    TRV_HTTP_UPSTREAM_CGI_CACHE_COMMANDS(
        "uwsgi", trv_http_uwsgi_module,
        trv_http_upstream_cgi_next_upstream_masks, TRV_UW_LOC(cache_key)),

    {trv_string("uwsgi_ssl_session_reuse"), TRV_UPC_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_session_reuse), NULL},

    {trv_string("uwsgi_ssl_protocols"), TRV_UPC_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.protocols), trv_http_upstream_ssl_protocols},

    {trv_string("uwsgi_ssl_ciphers"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.ciphers), NULL},

    {trv_string("uwsgi_ssl_name"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_name), NULL},

    {trv_string("uwsgi_ssl_server_name"), TRV_UPC_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_server_name), NULL},

    {trv_string("uwsgi_ssl_verify"), TRV_UPC_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_verify), NULL},

    {trv_string("uwsgi_ssl_verify_depth"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.verify_depth), NULL},

    {trv_string("uwsgi_ssl_trusted_certificate"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.trusted_certificate), NULL},

    {trv_string("uwsgi_ssl_crl"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.crl), NULL},

    {trv_string("uwsgi_ssl_certificate"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_certificate), NULL},

    {trv_string("uwsgi_ssl_certificate_key"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(upstream.ssl_certificate_key), NULL},

    {trv_string("uwsgi_ssl_certificate_cache"), TRV_UPC_HSL | TRV_CONF_TAKE123,
     trv_http_upstream_ssl_certificate_cache, TRV_HTTP_LOC_CONF_OFFSET, 0,
     NULL},

    {trv_string("uwsgi_ssl_password_file"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_http_upstream_ssl_password_file, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("uwsgi_ssl_conf_command"), TRV_UPC_HSL | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_UW_LOC(ssl.settings.conf_commands),
     &trv_http_uwsgi_ssl_conf_command_post},

    trv_null_command};

// There is no server level here: a value written in a server block lands in that server's own
// location level and reaches its locations through the location merge.
static trv_http_module_t trv_http_uwsgi_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    trv_http_upstream_cgi_create_main_conf, /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_uwsgi_create_loc_conf, /* create location configuration */
    trv_http_uwsgi_merge_loc_conf   /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_uwsgi_module = {
    TRV_MODULE_V1,
    &trv_http_uwsgi_module_ctx, /* module context */
    trv_http_uwsgi_commands,    /* module directives */
    TRV_HTTP_MODULE,            /* module type */
    NULL,                       /* init master */
    NULL,                       /* init module */
    NULL,                       /* init process */
    NULL,                       /* init thread */
    NULL,                       /* exit thread */
    NULL,                       /* exit process */
    NULL,                       /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Default temporary path, handed to the shared merge for locations where none is configured.
static trv_path_init_t trv_http_uwsgi_temp_path = {
    trv_string("temp/uwsgi_temp"), {1, 2, 0}};

/* configuration */

static void *
trv_http_uwsgi_create_loc_conf(trv_conf_t *cf)
{
    trv_http_uwsgi_loc_conf_t *conf;

    // The memory comes zeroed, so the script arrays, uwsgi_string and the TLS flag start out
    // empty. Fields for which zero is a real setting need an explicit unset mark below.
    conf = trv_pcalloc_type<trv_http_uwsgi_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    trv_http_upstream_cgi_create_conf(&conf->upstream);
    trv_http_upstream_ssl_create_conf(&conf->upstream, &conf->ssl);
    trv_str_set(&conf->upstream.module, "uwsgi");
    conf->cache_key = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    // Zero is a valid modifier, so only the unset mark lets the merge tell "not configured" from
    // "configured as 0".
    conf->modifier1 = TRV_CONF_UNSET_UINT;
    conf->modifier2 = TRV_CONF_UNSET_UINT;

    return conf;
}

// Runs once for each child level, with the parent already merged. The steps depend on each other:
// the TLS settings and the TLS flag must both be final before the TLS context is built.
static char *
trv_http_uwsgi_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_uwsgi_loc_conf_t *prev = (trv_http_uwsgi_loc_conf_t *) parent;
    trv_http_uwsgi_loc_conf_t *conf = (trv_http_uwsgi_loc_conf_t *) child;

    char *rv;

    // Passing the hide list from its second entry on leaves its first header out of the defaults
    // for uwsgi.
    rv = trv_http_upstream_cgi_merge_conf(
        cf, &conf->upstream, &prev->upstream, &conf->cache_key, prev->cache_key,
        "uwsgi", &trv_http_uwsgi_temp_path,
        trv_http_upstream_cgi_hide_headers + 1);
    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // A child value wins, then the parent's, then 0. With 5 in the parent, an unset child gets 5,
    // while a child set to 0 keeps 0.
    trv_conf_merge_uint_value(conf->modifier1, prev->modifier1, 0);
    trv_conf_merge_uint_value(conf->modifier2, prev->modifier2, 0);
    trv_conf_merge_str_value(conf->uwsgi_string, prev->uwsgi_string, "");

    if (trv_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                    &conf->ssl.settings,
                                    &prev->ssl.settings) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    if (trv_http_upstream_cgi_inherit_pass(
            cf, &conf->upstream, &prev->upstream, &conf->uwsgi_lengths,
            &conf->uwsgi_values, prev->uwsgi_lengths, prev->uwsgi_values,
            trv_http_uwsgi_handler)) {
        conf->ssl.ssl = prev->ssl.ssl;
    }

    // The context is created only where TLS can be used. That includes addresses with variables,
    // for which uwsgi_pass raises the flag in advance.
    if (conf->ssl.ssl &&
        trv_http_upstream_set_ssl(cf, &conf->upstream, "uwsgi",
                                  &conf->ssl.settings) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    if (trv_http_upstream_cgi_merge_params(
            cf, &conf->upstream, &conf->params, &conf->params_cache,
            &conf->params_source, &prev->params, &prev->params_cache,
            prev->params_source, 0, "uwsgi_params_hash") != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_uwsgi_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_uwsgi_loc_conf_t *uwcf = (trv_http_uwsgi_loc_conf_t *) conf;

    trv_str_t *value, url;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;
    url = value[1];

    if (trv_http_script_variables_count(&url)) {
        /* the scheme is known per request only: the context must exist */
        uwcf->ssl.ssl = 1;

    } else if (url.len >= 8 &&
               trv_strncasecmp(url.data, (u_char *) "uwsgi://", 8) == 0) {
        // url is a local copy of the string header, so moving it leaves the directive's argument
        // as it was. An address without a scheme passes through unchanged and means clear text.
        url.data += 8;
        url.len -= 8;

    } else if (url.len >= 9 &&
               trv_strncasecmp(url.data, (u_char *) "suwsgi://", 9) == 0) {
        url.data += 9;
        url.len -= 9;
        uwcf->ssl.ssl = 1;
    }

    return trv_http_upstream_cgi_pass(cf, &url, &uwcf->upstream,
                                      &uwcf->uwsgi_lengths, &uwcf->uwsgi_values,
                                      trv_http_uwsgi_handler, 0);
}

/* run time: the request */

static trv_int_t
trv_http_uwsgi_eval(trv_http_request_t *r, trv_http_uwsgi_loc_conf_t *uwcf)
{
    // Computes the address of a backend given with variables, splits off its scheme and leaves the
    // rest to the shared resolver. It needs r->upstream to exist already.
    trv_str_t url;
    trv_http_upstream_t *u;

    u = r->upstream;

    // A null result means that the scripts could not be evaluated; the handler turns the error
    // into a 500 answer.
    if (trv_http_script_run(r, &url, uwcf->uwsgi_lengths->elts, 0,
                            uwcf->uwsgi_values->elts) == NULL) {
        return TRV_ERROR;
    }

    // A scheme is recognised only if at least one character follows it. schema points into the
    // evaluated string instead of holding a copy.
    if (url.len > 8 &&
        trv_strncasecmp(url.data, (u_char *) "uwsgi://", 8) == 0) {
        u->schema.len = 8;
        u->schema.data = url.data;

    } else if (url.len > 9 &&
               trv_strncasecmp(url.data, (u_char *) "suwsgi://", 9) == 0) {
        u->schema.len = 9;
        u->schema.data = url.data;
        u->ssl = 1;

    } else {
        trv_str_null(&u->schema);
    }

    // The advance uses the length found in the text, 8, 9 or 0. The default scheme may be filled
    // in only afterwards: set earlier, its 8 characters would be cut from an address that never
    // had them.
    url.data += u->schema.len;
    url.len -= u->schema.len;

    if (u->schema.len == 0) {
        trv_str_set(&u->schema, "uwsgi://");
    }

    return trv_http_upstream_cgi_resolve(r, &url);
}

// Content handler of a location with uwsgi_pass. The upstream has to be created first, as the
// following steps fill it, and the scheme must be known before the shared setup runs. The result
// of reading the body is the result of the handler; a failure before that gives a 500 answer.
static trv_int_t
trv_http_uwsgi_handler(trv_http_request_t *r)
{
    trv_http_status_t *status;
    trv_http_upstream_t *u;
    trv_http_uwsgi_loc_conf_t *uwcf;

    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Zeroed, so that response parsing starts from a clean state. The pool ties its lifetime to
    // the request.
    status = trv_pcalloc_type<trv_http_status_t>(r->pool);
    if (status == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_http_set_ctx(r, status, trv_http_uwsgi_module);

    uwcf = (trv_http_uwsgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_uwsgi_module);

    u = r->upstream;

    // The scripts exist only for an address with variables. In that case the scheme comes from the
    // evaluated text and not from the configured flag, which is then always 1.
    if (uwcf->uwsgi_lengths) {
        if (trv_http_uwsgi_eval(r, uwcf) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

    } else {
        u->ssl = uwcf->ssl.ssl;

        if (u->ssl) {
            trv_str_set(&u->schema, "suwsgi://");

        } else {
            trv_str_set(&u->schema, "uwsgi://");
        }
    }

    if (trv_http_upstream_cgi_create(r, &uwcf->upstream,
                                     &trv_http_uwsgi_module) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The callbacks have to be in place before the body is read, because that call is the last
    // step here. Parsing starts with the status line and moves on to the header lines from there.
    u->create_request = trv_http_uwsgi_create_request;
    u->create_key = trv_http_uwsgi_create_key;
    u->reinit_request = trv_http_uwsgi_reinit_request;
    u->process_header = trv_http_uwsgi_process_status_line;

    return trv_http_upstream_cgi_read_body(r, &uwcf->upstream, 0);
}

// Size of one pair with its two length fields: REQUEST_METHOD with GET takes 2 + 14 + 2 + 3 = 21
// bytes. The measuring step and the header loop both use it, so it must match what is written.
static size_t
trv_http_uwsgi_pair_len(size_t name, size_t value)
{
    return 2 + name + 2 + value;
}

// Low byte first: 300 is 0x012c and goes out as 0x2c 0x01. Only 16 bits are kept, and the caller
// must have reserved two bytes.
static u_char *
trv_http_uwsgi_write_len(u_char *p, size_t len)
{
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) ((len >> 8) & 0xff);

    return p;
}

// Supplies the location's own cache key expression to the shared key builder.
static trv_int_t
trv_http_uwsgi_create_key(trv_http_request_t *r)
{
    trv_http_uwsgi_loc_conf_t *conf;

    conf = (trv_http_uwsgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_uwsgi_module);

    return trv_http_upstream_cgi_create_key(r, conf->cache_key);
}

// Works in two passes, measuring and then writing into a buffer of exactly that size. The size
// stands in the header ahead of the data, so it has to be known first, and the end check proves
// that both passes agreed.
static trv_int_t
trv_http_uwsgi_create_request(trv_http_request_t *r)
{
    u_char *end;
    size_t len, name, value;
    trv_uint_t i;
    trv_buf_t *b;
    trv_array_t *headers;
    trv_chain_t *cl;
    trv_http_upstream_t *u;
    trv_http_uwsgi_params_t *params;
    trv_http_uwsgi_loc_conf_t *uwcf;
    trv_http_upstream_param_header_t *ph;
    trv_http_upstream_params_writer_t w;

    u = r->upstream;

    uwcf = (trv_http_uwsgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_uwsgi_module);

    // Both passes must use this same table, otherwise the measured size would not fit the written
    // pairs.
    params = u->cacheable ? &uwcf->params_cache : &uwcf->params;

    len = 0;

    if (trv_http_upstream_params_measure(
            r, params, uwcf->upstream.pass_request_headers,
            trv_http_uwsgi_pair_len, 0, &len, &headers) != TRV_OK) {
        return TRV_ERROR;
    }

    len += uwcf->uwsgi_string.len;

    // The header has 16 bits for the size. 65535 still fits, while 65536 would be sent as 0 and
    // the server would misread everything after the header.
    if (len > 65535) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "uwsgi request is too big: %uz", len);
        return TRV_ERROR;
    }

    // The 4 extra bytes are the packet header, which is not part of the announced length.
    b = trv_create_temp_buf(r->pool, len + 4);
    if (b == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;

    *b->last++ = (u_char) uwcf->modifier1;
    b->last = trv_http_uwsgi_write_len(b->last, len);
    *b->last++ = (u_char) uwcf->modifier2;

    // End of the announced data. All writes below are checked against it, and reaching it exactly
    // is the condition for success.
    end = b->last + len;

    trv_http_upstream_params_writer_init(&w, r, params, b->last, end);

    // The writer reports both sizes before any text is written, as the layout puts each size ahead
    // of its text. Any result but TRV_OK ends the loop; if that leaves the packet short, the
    // comparison with end fails the request.
    while (trv_http_upstream_params_next(&w, &name, &value) == TRV_OK) {
        if (trv_http_script_check_length(&w.e, 2) != TRV_OK) {
            return TRV_ERROR;
        }

        w.e.pos = trv_http_uwsgi_write_len(w.e.pos, name);

        if (trv_http_upstream_params_name(&w) != TRV_OK ||
            trv_http_script_check_length(&w.e, 2) != TRV_OK) {
            return TRV_ERROR;
        }

        w.e.pos = trv_http_uwsgi_write_len(w.e.pos, value);

        if (trv_http_upstream_params_value(&w) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    // The writer kept its own position, so the buffer must catch up before the client headers are
    // added.
    b->last = w.e.pos;

    // The measuring step collected these request headers and already counted them. The list may be
    // null, and then nothing is added.
    for (i = 0; headers && i < headers->nelts; i++) {
        ph = (trv_http_upstream_param_header_t *) headers->elts + i;

        if ((size_t) (end - b->last) <
            trv_http_uwsgi_pair_len(ph->name_len, ph->value_len)) {
            break;
        }

        b->last = trv_http_uwsgi_write_len(b->last, ph->name_len);
        b->last = trv_http_upstream_param_header_name(b->last, ph->header);
        b->last = trv_http_uwsgi_write_len(b->last, ph->value_len);
        b->last = trv_http_upstream_param_header_value(b->last, ph->header);
    }

    if ((size_t) (end - b->last) >= uwcf->uwsgi_string.len) {
        b->last = trv_cpymem(b->last, uwcf->uwsgi_string.data,
                             uwcf->uwsgi_string.len);
    }

    // A server relies on the announced length to find the start of the body, so a packet of
    // another size must not be sent.
    if (b->last != end) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "uwsgi request length mismatch");
        return TRV_ERROR;
    }

    // The packet is the first link; the body follows only if the location passes it on.
    return trv_http_upstream_cgi_chain_body(r, cl,
                                            uwcf->upstream.pass_request_body);
}

// First response parser. It names the header parser as its successor, while the header parser gets
// this one, so the two can hand over to each other.
static trv_int_t
trv_http_uwsgi_process_status_line(trv_http_request_t *r)
{
    return trv_http_upstream_cgi_status_line(r, &trv_http_uwsgi_module,
                                             trv_http_uwsgi_process_header);
}

static trv_int_t
trv_http_uwsgi_process_header(trv_http_request_t *r)
{
    return trv_http_upstream_cgi_process_header(
        r, &trv_http_uwsgi_module, trv_http_uwsgi_process_status_line);
}

// Prepares for another attempt: parsing has to begin at the status line again, even if the last
// response had already reached its header lines.
static trv_int_t
trv_http_uwsgi_reinit_request(trv_http_request_t *r)
{
    trv_http_upstream_cgi_reinit(r, &trv_http_uwsgi_module,
                                 trv_http_uwsgi_process_status_line);

    return TRV_OK;
}
