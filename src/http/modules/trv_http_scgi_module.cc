/*
 * Passes a request to an SCGI server and has the answer read by the shared CGI upstream code. At
 * configuration time, scgi_pass and the merge fill one location structure, which the request
 * functions later read. At run time the handler creates the upstream, resolves the address if it
 * holds variables, installs the callbacks and only then starts reading the body. The request
 * builder works in two passes, first measuring the names and values and then writing exactly that
 * many bytes. The answer goes to the status line parser first, and a reinit puts that parser back
 * in place for another try.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"

/*
 * SCGI backends: a netstring of NUL-separated names and values, the first
 * of them CONTENT_LENGTH, followed by the body unframed; the answer is read
 * as the scgi module reads it.
 */

typedef trv_http_upstream_params_t trv_http_scgi_params_t;

typedef trv_http_upstream_cgi_main_conf_t trv_http_scgi_main_conf_t;

// One per location, allocated zeroed, so a pointer that no directive or merge sets stays NULL. The
// request functions only read it; what changes per request lives in r->upstream and the module
// context.
typedef struct {
    trv_http_upstream_conf_t upstream;

    // Two prepared sets of the same kind: create_request takes params_cache when the upstream is
    // cacheable and params otherwise. Both are built from params_source in the merge, so a change
    // to how one is built has to consider the other.
    trv_http_scgi_params_t params;
    trv_http_scgi_params_t params_cache;
    trv_array_t *params_source;

    // Scripts that compute the address for each request. NULL means the address needs no
    // evaluation, and the handler tests scgi_lengths alone, so the two must be set together.
    trv_array_t *scgi_lengths;
    trv_array_t *scgi_values;

    trv_http_complex_value_t *cache_key;
} trv_http_scgi_loc_conf_t;

// A field added in front of upstream stops the build here, because code that is given only the
// location structure treats its address as that of the upstream settings.
static_assert(offsetof(trv_http_scgi_loc_conf_t, upstream) == 0,
              "the shared directives find the settings at the start");

extern "C" {
// Declared ahead because the directive table names the module before its definition.
extern trv_module_t trv_http_scgi_module;
}

static trv_int_t trv_http_scgi_handler(trv_http_request_t *r);
static trv_int_t trv_http_scgi_create_request(trv_http_request_t *r);
static trv_int_t trv_http_scgi_create_key(trv_http_request_t *r);
static trv_int_t trv_http_scgi_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_scgi_process_status_line(trv_http_request_t *r);
static trv_int_t trv_http_scgi_process_header(trv_http_request_t *r);

static void *trv_http_scgi_create_loc_conf(trv_conf_t *cf);
static char *trv_http_scgi_merge_loc_conf(trv_conf_t *cf, void *parent,
                                          void *child);
static char *trv_http_scgi_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf);

#define TRV_SC_LOC(f) offsetof(trv_http_scgi_loc_conf_t, f)

static trv_command_t trv_http_scgi_commands[] = {

    {trv_string("scgi_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1, trv_http_scgi_pass,
     TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    TRV_HTTP_UPSTREAM_CGI_COMMANDS("scgi",
                                   trv_http_upstream_cgi_next_upstream_masks,
                                   TRV_SC_LOC(params_source)),

    TRV_HTTP_UPSTREAM_CGI_CACHE_COMMANDS(
        "scgi", trv_http_scgi_module, trv_http_upstream_cgi_next_upstream_masks,
        TRV_SC_LOC(cache_key)),

    trv_null_command};

static trv_http_module_t trv_http_scgi_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    trv_http_upstream_cgi_create_main_conf, /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_scgi_create_loc_conf, /* create location configuration */
    trv_http_scgi_merge_loc_conf   /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_scgi_module = {
    TRV_MODULE_V1,
    &trv_http_scgi_module_ctx, /* module context */
    trv_http_scgi_commands,    /* module directives */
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

static trv_path_init_t trv_http_scgi_temp_path = {trv_string("temp/scgi_temp"),
                                                  {1, 2, 0}};

/* configuration */

static void *
trv_http_scgi_create_loc_conf(trv_conf_t *cf)
{
    trv_http_scgi_loc_conf_t *conf;

    // Zeroed memory matters here: the params, their source and the two script arrays are not set
    // below and have to start out empty.
    conf = trv_pcalloc_type<trv_http_scgi_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    trv_http_upstream_cgi_create_conf(&conf->upstream);
    trv_str_set(&conf->upstream.module, "scgi");
    // Unset is not the same as NULL here: it lets the merge tell a location without a key of its
    // own from one whose key is already settled.
    conf->cache_key = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

static char *
trv_http_scgi_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_scgi_loc_conf_t *prev = (trv_http_scgi_loc_conf_t *) parent;
    trv_http_scgi_loc_conf_t *conf = (trv_http_scgi_loc_conf_t *) child;

    char *rv;

    // Runs before the other two merge steps, which work on the same upstream settings, and its
    // error is handed back as it is.
    rv = trv_http_upstream_cgi_merge_conf(
        cf, &conf->upstream, &prev->upstream, &conf->cache_key, prev->cache_key,
        "scgi", &trv_http_scgi_temp_path, trv_http_upstream_cgi_hide_headers);
    if (rv != TRV_CONF_OK) {
        return rv;
    }

    (void) trv_http_upstream_cgi_inherit_pass(
        cf, &conf->upstream, &prev->upstream, &conf->scgi_lengths,
        &conf->scgi_values, prev->scgi_lengths, prev->scgi_values,
        trv_http_scgi_handler);

    // Comes last and builds both parameter sets, using the parent's sets and source as well as
    // this location's own.
    if (trv_http_upstream_cgi_merge_params(
            cf, &conf->upstream, &conf->params, &conf->params_cache,
            &conf->params_source, &prev->params, &prev->params_cache,
            prev->params_source, 1, "scgi_params_hash") != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_scgi_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_scgi_loc_conf_t *sccf = (trv_http_scgi_loc_conf_t *) conf;

    trv_str_t *value, url;

    (void) cmd;

    // Element 0 is the directive's name and element 1 its argument; TRV_CONF_TAKE1 guarantees that
    // the second exists. The copy in url has its own pointer and length but shares the characters
    // with the configuration's arguments.
    value = (trv_str_t *) cf->args->elts;
    url = value[1];

    // Names the same handler as the merge does, so a location reaches the same run-time path
    // whether its address is set here or comes from the parent.
    return trv_http_upstream_cgi_pass(cf, &url, &sccf->upstream,
                                      &sccf->scgi_lengths, &sccf->scgi_values,
                                      trv_http_scgi_handler, 0);
}

/* run time: the request */

static trv_int_t
trv_http_scgi_eval(trv_http_request_t *r, trv_http_scgi_loc_conf_t *sccf)
{
    trv_str_t url;

    // The scripts build the address text from this request's variables, and a NULL result means
    // that failed. Called only when scgi_lengths is set, as both arrays are dereferenced without a
    // test.
    if (trv_http_script_run(r, &url, sccf->scgi_lengths->elts, 0,
                            sccf->scgi_values->elts) == NULL) {
        return TRV_ERROR;
    }

    return trv_http_upstream_cgi_resolve(r, &url);
}

static trv_int_t
trv_http_scgi_handler(trv_http_request_t *r)
{
    trv_http_status_t *status;
    trv_http_upstream_t *u;
    trv_http_scgi_loc_conf_t *sccf;

    // Has to come first: r->upstream is read further down, and resolving an evaluated address
    // needs it too.
    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Parsing state for the status line, zeroed and kept as the request's context for this module,
    // so that it outlives a single call of the parser. The shared helpers are given the module's
    // address to find it by.
    status = trv_pcalloc_type<trv_http_status_t>(r->pool);
    if (status == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_http_set_ctx(r, status, trv_http_scgi_module);

    sccf = (trv_http_scgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_scgi_module);

    u = r->upstream;

    if (sccf->scgi_lengths) {
        if (trv_http_scgi_eval(r, sccf) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    trv_str_set(&u->schema, "scgi://");

    if (trv_http_upstream_cgi_create(r, &sccf->upstream,
                                     &trv_http_scgi_module) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // All four callbacks are in place before the body is read, since the work on the upstream goes
    // on from that call. The header callback starts with the status line and changes as the answer
    // is parsed.
    u->create_request = trv_http_scgi_create_request;
    u->create_key = trv_http_scgi_create_key;
    u->reinit_request = trv_http_scgi_reinit_request;
    u->process_header = trv_http_scgi_process_status_line;

    return trv_http_upstream_cgi_read_body(r, &sccf->upstream, 0);
}

/* the name's code carries its NUL already */
static size_t
trv_http_scgi_pair_len(size_t name, size_t value)
{
    // The one added byte is the NUL after the value. For SCRIPT_NAME with the value "/a", name is
    // 12 with its NUL and value is 2, giving 15.
    return name + value + 1;
}

static trv_int_t
trv_http_scgi_create_key(trv_http_request_t *r)
{
    trv_http_scgi_loc_conf_t *conf;

    conf = (trv_http_scgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_scgi_module);

    return trv_http_upstream_cgi_create_key(r, conf->cache_key);
}

static trv_int_t
trv_http_scgi_create_request(trv_http_request_t *r)
{
    u_char *end, buf[TRV_OFF_T_LEN];
    off_t content_length;
    size_t len, name, value;
    trv_str_t length;
    trv_uint_t i;
    trv_buf_t *b;
    trv_array_t *headers;
    trv_chain_t *cl;
    trv_http_upstream_t *u;
    trv_http_scgi_params_t *params;
    trv_http_scgi_loc_conf_t *sccf;
    trv_http_upstream_param_header_t *ph;
    trv_http_upstream_params_writer_t w;

    u = r->upstream;

    sccf = (trv_http_scgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_scgi_module);

    params = u->cacheable ? &sccf->params_cache : &sccf->params;

    // When the body is not sent on, the length announced must be 0, or the server would wait for
    // bytes that never come.
    content_length = trv_http_upstream_body_goes_out(r, &sccf->upstream)
                         ? r->headers_in.content_length_n
                         : 0;

    // A negative length means that none is known; CONTENT_LENGTH is written in every request, so
    // it becomes 0.
    if (content_length < 0) {
        content_length = 0;
    }

    length.data = buf;
    length.len = trv_sprintf(buf, "%O", content_length) - buf;

    // sizeof counts the name's NUL, so the name takes 15 bytes and the added 1 is the NUL after
    // the value. A length of "27" gives 15 + 2 + 1 = 18. This is the starting value to which the
    // measuring adds the rest.
    len = sizeof("CONTENT_LENGTH") + length.len + 1;

    if (trv_http_upstream_params_measure(
            r, params, sccf->upstream.pass_request_headers,
            trv_http_scgi_pair_len, 1, &len, &headers) != TRV_OK) {
        return TRV_ERROR;
    }

    /* room for the netstring's length, ":" and "," */
    b = trv_create_temp_buf(r->pool, len + TRV_INT64_LEN + 2);
    if (b == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;

    // len goes in front of the data it counts, which is why everything had to be measured first.
    // With no other parameters and no body, the text is "17:", the name, NUL, "0" and NUL.
    b->last = trv_sprintf(b->last, "%uz:CONTENT_LENGTH%Z%V%Z", len, &length);

    // The CONTENT_LENGTH pair is already written, so its size is taken off again. end is thus the
    // place of the closing comma, and neither loop below may write past it.
    end = b->last + len - (sizeof("CONTENT_LENGTH") + length.len + 1);

    trv_http_upstream_params_writer_init(&w, r, params, b->last, end);

    // The second pass over the same parameters. Room for the value's NUL is checked before it is
    // stored, so a value that grew since it was measured fails the request instead of running into
    // the bytes after end.
    while (trv_http_upstream_params_next(&w, &name, &value) == TRV_OK) {
        if (trv_http_upstream_params_name(&w) != TRV_OK ||
            trv_http_upstream_params_value(&w) != TRV_OK ||
            trv_http_script_check_length(&w.e, 1) != TRV_OK) {
            return TRV_ERROR;
        }

        *w.e.pos++ = '\0';
    }

    b->last = w.e.pos;

    for (i = 0; headers && i < headers->nelts; i++) {
        ph = (trv_http_upstream_param_header_t *) headers->elts + i;

        // Here name_len does not include a NUL, unlike the name in trv_http_scgi_pair_len, so one
        // is added for the name and one for the value. The list may be NULL, which the loop
        // condition covers.
        if ((size_t) (end - b->last) < ph->name_len + 1 + ph->value_len + 1) {
            break;
        }

        b->last = trv_http_upstream_param_header_name(b->last, ph->header);
        *b->last++ = '\0';
        b->last = trv_http_upstream_param_header_value(b->last, ph->header);
        *b->last++ = '\0';
    }

    // The length at the front can no longer be changed. One byte more or less would make the
    // server look for the comma in the wrong place, so the request is given up.
    if (b->last != end) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "scgi request length mismatch");
        return TRV_ERROR;
    }

    *b->last++ = ',';

    return trv_http_upstream_cgi_chain_body(r, cl,
                                            sccf->upstream.pass_request_body);
}

static trv_int_t
trv_http_scgi_process_status_line(trv_http_request_t *r)
{
    // Receives the header parser as the next step, while that parser receives this function in
    // turn, so the shared code can switch between the two.
    return trv_http_upstream_cgi_status_line(r, &trv_http_scgi_module,
                                             trv_http_scgi_process_header);
}

static trv_int_t
trv_http_scgi_process_header(trv_http_request_t *r)
{
    return trv_http_upstream_cgi_process_header(
        r, &trv_http_scgi_module, trv_http_scgi_process_status_line);
}

static trv_int_t
trv_http_scgi_reinit_request(trv_http_request_t *r)
{
    // Puts the status line parser back, because an earlier try may have left the header parser
    // installed and the next answer starts from its beginning.
    trv_http_upstream_cgi_reinit(r, &trv_http_scgi_module,
                                 trv_http_scgi_process_status_line);

    return TRV_OK;
}
