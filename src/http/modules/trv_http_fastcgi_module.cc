/*
 * Sends a location's requests to a FastCGI backend and turns the record stream that comes back
 * into an HTTP response. Configuration fills a per-location struct; at run time the handler hangs
 * callbacks on the upstream, which build the request, read the response header and then filter the
 * body, buffered or not. The reading side is a state machine kept in the request context: the
 * header reader stops wherever the header ends, even inside a record, and the chosen body filter
 * goes on from that state, length and padding. Another attempt must therefore reset that context
 * before it reads anything.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"
#include "trv_http_variables.h"
#include "trv_http_fastcgi_module.h"

/*
 * FastCGI backends, in the Responder role: the request goes out as
 * BEGIN_REQUEST, PARAMS and STDIN records; the answer comes back as STDOUT
 * and STDERR records closed by END_REQUEST.  Every request uses request id
 * 1 and a connection carries one request at a time.
 */

typedef trv_http_upstream_params_t trv_http_fastcgi_params_t;

typedef trv_http_upstream_cgi_main_conf_t trv_http_fastcgi_main_conf_t;

// Settings of one location. The struct is allocated zeroed, so a member without an explicit unset
// mark starts as NULL or empty, and the merge takes that as "not set here".
typedef struct {
    trv_http_upstream_conf_t upstream;

    // Appended to a script name that ends in a slash; the empty default appends nothing.
    trv_str_t index;

    // Two compiled parameter sets made from params_source by the merge: create_request takes
    // params_cache when the upstream is cacheable and params otherwise.
    trv_http_fastcgi_params_t params;
    trv_http_fastcgi_params_t params_cache;
    trv_array_t *params_source;

    // Texts that turn STDERR output into an invalid header when they occur before the response
    // header is complete; NULL for none. The body filters log STDERR without consulting them.
    trv_array_t *catch_stderr;

    // The script for a backend address with variables, run by the handler for each request; when
    // it is NULL the handler skips that step.
    trv_array_t *fastcgi_lengths;
    trv_array_t *fastcgi_values;

    // Asks the backend to leave the connection open. It also moves the end of the answer: with it
    // the END_REQUEST record is read to its last padding byte, so that nothing of it is left on a
    // connection that is used again.
    trv_flag_t keep_conn;

    trv_http_complex_value_t *cache_key;

    // NULL means no split: the whole URI is the script name and the path info is empty. The
    // pattern text beside it is for error messages about this very regex, so the two are set and
    // inherited together.
    trv_regex_t *split_regex;
    trv_str_t split_name;
} trv_http_fastcgi_loc_conf_t;

static_assert(offsetof(trv_http_fastcgi_loc_conf_t, upstream) == 0,
              "the shared directives find the settings at the start");

// A record header as it goes over the wire. Single bytes need no alignment or byte swapping; a
// 16-bit value is its high byte times 256 plus its low byte, so 300 is stored as 1 and 44.
typedef struct {
    u_char version;
    u_char type;
    u_char request_id_hi;
    u_char request_id_lo;
    u_char content_length_hi;
    u_char content_length_lo;
    u_char padding_length;
    u_char reserved;
} trv_http_fastcgi_header_t;

typedef struct {
    u_char role_hi;
    u_char role_lo;
    u_char flags;
    u_char reserved[5];
} trv_http_fastcgi_begin_request_t;

// The fixed beginning of a request: a whole BEGIN_REQUEST record and the first four bytes of the
// PARAMS header. The other four header bytes depend on the parameters, so create_request appends
// them itself.
typedef struct {
    trv_http_fastcgi_header_t h0;
    trv_http_fastcgi_begin_request_t br;
    u_char h1[4];
} trv_http_fastcgi_request_start_t;

// The structs are copied and overlaid on wire bytes, and their sizes go into buffer sums and a
// length field; one byte of compiler padding would shift the rest of the stream.
static_assert(sizeof(trv_http_fastcgi_header_t) == 8, "a record header");
static_assert(sizeof(trv_http_fastcgi_begin_request_t) == 8,
              "a BEGIN_REQUEST body");
static_assert(sizeof(trv_http_fastcgi_request_start_t) == 20,
              "the request start before the PARAMS length");

#define TRV_HTTP_FASTCGI_RESPONDER 1
#define TRV_HTTP_FASTCGI_KEEP_CONN 1
// The largest body piece in one STDIN record. It fits the 16-bit length field and is a multiple of
// 8, so full pieces need no padding and only the last piece of a buffer can.
#define TRV_HTTP_FASTCGI_MAX_STDIN 32768

static trv_int_t trv_http_fastcgi_handler(trv_http_request_t *r);
static trv_int_t trv_http_fastcgi_create_request(trv_http_request_t *r);
static trv_int_t trv_http_fastcgi_create_key(trv_http_request_t *r);
static trv_int_t trv_http_fastcgi_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_fastcgi_body_output_filter(void *data,
                                                     trv_chain_t *in);
static trv_int_t trv_http_fastcgi_process_header(trv_http_request_t *r);
static trv_int_t trv_http_fastcgi_input_filter_init(void *data);
static trv_int_t trv_http_fastcgi_input_filter(trv_event_pipe_t *p,
                                               trv_buf_t *buf);
static trv_int_t trv_http_fastcgi_non_buffered_filter(void *data,
                                                      ssize_t bytes);

static trv_int_t trv_http_fastcgi_script_name_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_fastcgi_path_info_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);

static trv_int_t trv_http_fastcgi_add_variables(trv_conf_t *cf);
static void *trv_http_fastcgi_create_loc_conf(trv_conf_t *cf);
static char *trv_http_fastcgi_merge_loc_conf(trv_conf_t *cf, void *parent,
                                             void *child);
static char *trv_http_fastcgi_pass(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
static char *trv_http_fastcgi_split_path_info(trv_conf_t *cf,
                                              trv_command_t *cmd, void *conf);
static char *trv_http_fastcgi_lowat_check(trv_conf_t *cf, void *post,
                                          void *data);

static trv_conf_post_t trv_http_fastcgi_lowat_post = {
    trv_http_fastcgi_lowat_check};

#define TRV_FC_LOC(f) offsetof(trv_http_fastcgi_loc_conf_t, f)

static trv_command_t trv_http_fastcgi_commands[] = {

    {trv_string("fastcgi_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_fastcgi_pass, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("fastcgi_index"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_FC_LOC(index), NULL},

    {trv_string("fastcgi_split_path_info"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_http_fastcgi_split_path_info, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("fastcgi_catch_stderr"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_FC_LOC(catch_stderr), NULL},

    {trv_string("fastcgi_keep_conn"), TRV_UPC_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_FC_LOC(keep_conn),
     NULL},

    {trv_string("fastcgi_send_lowat"), TRV_UPC_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_FC_LOC(upstream.send_lowat), &trv_http_fastcgi_lowat_post},

    TRV_HTTP_UPSTREAM_CGI_COMMANDS("fastcgi",
                                   trv_http_upstream_cgi_next_upstream_masks,
                                   TRV_FC_LOC(params_source)),

    TRV_HTTP_UPSTREAM_CGI_CACHE_COMMANDS(
        "fastcgi", trv_http_fastcgi_module,
        trv_http_upstream_cgi_next_upstream_masks, TRV_FC_LOC(cache_key)),

    trv_null_command};

static trv_http_module_t trv_http_fastcgi_module_ctx = {
    trv_http_fastcgi_add_variables, /* preconfiguration */
    NULL,                           /* postconfiguration */

    trv_http_upstream_cgi_create_main_conf, /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_fastcgi_create_loc_conf, /* create location configuration */
    trv_http_fastcgi_merge_loc_conf   /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_fastcgi_module = {
    TRV_MODULE_V1,
    &trv_http_fastcgi_module_ctx, /* module context */
    trv_http_fastcgi_commands,    /* module directives */
    TRV_HTTP_MODULE,              /* module type */
    NULL,                         /* init master */
    NULL,                         /* init module */
    NULL,                         /* init process */
    NULL,                         /* init thread */
    NULL,                         /* exit thread */
    NULL,                         /* exit process */
    NULL,                         /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Copied to the front of a request, where only the flags byte is then changed. Both records carry
// request id 1, the id that trv_http_fastcgi_process_record insists on in the answer.
static const trv_http_fastcgi_request_start_t trv_http_fastcgi_request_start = {
    {1, TRV_HTTP_FASTCGI_BEGIN_REQUEST, 0, 1, 0,
     sizeof(trv_http_fastcgi_begin_request_t), 0, 0},
    {0, TRV_HTTP_FASTCGI_RESPONDER, 0, {0, 0, 0, 0, 0}},
    {1, TRV_HTTP_FASTCGI_PARAMS, 0, 1}};

// Both variables draw on the same split of the URI, which trv_http_fastcgi_split stores in the
// request context.
static trv_http_variable_t trv_http_fastcgi_vars[] = {

    {trv_string("fastcgi_script_name"), NULL,
     trv_http_fastcgi_script_name_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},

    {trv_string("fastcgi_path_info"), NULL, trv_http_fastcgi_path_info_variable,
     0, TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},

    trv_http_null_variable};

static trv_path_init_t trv_http_fastcgi_temp_path = {
    trv_string("temp/fastcgi_temp"), {1, 2, 0}};

/* configuration */

static trv_int_t
trv_http_fastcgi_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The closing entry has an empty name, which is what stops the loop; a new variable must go
    // before it.
    for (v = trv_http_fastcgi_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        // Registration takes just the name and the flags, so the handler and its argument are
        // copied over afterwards.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

static void *
trv_http_fastcgi_create_loc_conf(trv_conf_t *cf)
{
    trv_http_fastcgi_loc_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_fastcgi_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    trv_http_upstream_cgi_create_conf(&conf->upstream);
    trv_str_set(&conf->upstream.module, "fastcgi");
    // The unset marks let the merge tell a missing value from an explicit one: "fastcgi_keep_conn
    // off" in a location must win over "on" in the enclosing level, which a plain zero could not
    // express.
    conf->cache_key = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    conf->catch_stderr = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->keep_conn = TRV_CONF_UNSET;

    return conf;
}

// Combines a location with its enclosing level: a value set here stays, otherwise the outer one is
// taken, and failing that the default. A failure in the shared settings or in the parameters stops
// the configuration.
static char *
trv_http_fastcgi_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_fastcgi_loc_conf_t *prev = (trv_http_fastcgi_loc_conf_t *) parent;
    trv_http_fastcgi_loc_conf_t *conf = (trv_http_fastcgi_loc_conf_t *) child;

    char *rv;

    rv = trv_http_upstream_cgi_merge_conf(
        cf, &conf->upstream, &prev->upstream, &conf->cache_key, prev->cache_key,
        "fastcgi", &trv_http_fastcgi_temp_path,
        trv_http_upstream_cgi_hide_headers);
    if (rv != TRV_CONF_OK) {
        return rv;
    }

    trv_conf_merge_ptr_value(conf->catch_stderr, prev->catch_stderr, NULL);
    trv_conf_merge_value(conf->keep_conn, prev->keep_conn, 0);
    trv_conf_merge_str_value(conf->index, prev->index, "");

    (void) trv_http_upstream_cgi_inherit_pass(
        cf, &conf->upstream, &prev->upstream, &conf->fastcgi_lengths,
        &conf->fastcgi_values, prev->fastcgi_lengths, prev->fastcgi_values,
        trv_http_fastcgi_handler);

    // The regex and its text move as a pair, or a failed match would be logged with a pattern
    // other than the one that ran.
    if (conf->split_regex == NULL) {
        conf->split_regex = prev->split_regex;
        conf->split_name = prev->split_name;
    }

    if (trv_http_upstream_cgi_merge_params(
            cf, &conf->upstream, &conf->params, &conf->params_cache,
            &conf->params_source, &prev->params, &prev->params_cache,
            prev->params_source, 0, "fastcgi_params_hash") != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_fastcgi_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_fastcgi_loc_conf_t *flcf = (trv_http_fastcgi_loc_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    return trv_http_upstream_cgi_pass(
        cf, &value[1], &flcf->upstream, &flcf->fastcgi_lengths,
        &flcf->fastcgi_values, trv_http_fastcgi_handler, 1);
}

static char *
trv_http_fastcgi_split_path_info(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_fastcgi_loc_conf_t *flcf = (trv_http_fastcgi_loc_conf_t *) conf;

    // The compiler writes its message into this stack buffer, so the message has to be logged
    // before the function returns.
    u_char errstr[1024];
    trv_str_t *value;
    trv_regex_compile_t rc;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    flcf->split_name = value[1];

    trv_memzero(&rc, sizeof(trv_regex_compile_t));

    rc.pattern = value[1];
    rc.pool = cf->pool;
    rc.err.len = sizeof(errstr);
    rc.err.data = errstr;

    if (trv_regex_compile(&rc) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return TRV_CONF_ERROR;
    }

    // After a match trv_http_fastcgi_split reads the offsets of groups 1 and 2 without looking at
    // how many there are, so the count is settled here, once, at configuration time.
    if (rc.captures != 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "pattern \"%V\" must have 2 captures", &value[1]);
        return TRV_CONF_ERROR;
    }

    flcf->split_regex = rc.regex;

    return TRV_CONF_OK;
}

// Called with a pointer to the size just parsed: it warns and puts the value back to 0, and the
// configuration still loads because the result is TRV_CONF_OK.
static char *
trv_http_fastcgi_lowat_check(trv_conf_t *cf, void *post, void *data)
{
    size_t *np = (size_t *) data;

    (void) post;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"fastcgi_send_lowat\" is not supported, ignored");

    *np = 0;

    return TRV_CONF_OK;
}

/* run time: the request */

static trv_int_t
trv_http_fastcgi_handler(trv_http_request_t *r)
{
    trv_str_t address;
    trv_http_upstream_t *u;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    // This creates r->upstream, so it has to come before the address is resolved and before the
    // callbacks are set.
    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // A fresh context replaces one that a variable lookup may have made earlier in the request. A
    // split stored in the old one is not carried over; the next lookup works it out again.
    f = trv_pcalloc_type<trv_http_fastcgi_ctx_t>(r->pool);
    if (f == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_http_set_ctx(r, f, trv_http_fastcgi_module);

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    // Only an address with variables is evaluated per request. The script can use this module's
    // own variables, since the context is already in place.
    if (flcf->fastcgi_lengths) {
        if (trv_http_script_run(r, &address, flcf->fastcgi_lengths->elts, 0,
                                flcf->fastcgi_values->elts) == NULL ||
            trv_http_upstream_cgi_resolve(r, &address) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    u = r->upstream;

    trv_str_set(&u->schema, "fastcgi://");

    if (trv_http_upstream_cgi_create(r, &flcf->upstream,
                                     &trv_http_fastcgi_module) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The upstream calls these later. The last two are alternatives for the body, the pipe's
    // filter for buffered answers and the other for unbuffered ones, and both rely on the parser
    // state that process_header leaves behind.
    u->create_request = trv_http_fastcgi_create_request;
    u->create_key = trv_http_fastcgi_create_key;
    u->reinit_request = trv_http_fastcgi_reinit_request;
    u->process_header = trv_http_fastcgi_process_header;
    u->input_filter_init = trv_http_fastcgi_input_filter_init;
    u->input_filter = trv_http_fastcgi_non_buffered_filter;
    u->pipe->input_filter = trv_http_fastcgi_input_filter;

    return trv_http_upstream_cgi_read_body(r, &flcf->upstream, 1);
}

// The size of one parameter on the wire: each length takes 1 byte below 128 and 4 from there on. A
// 15-byte name with a 200-byte value takes 1 + 15 + 4 + 200 = 220 bytes. It must agree with
// trv_http_fastcgi_write_len, or the measured and the written sizes part.
static size_t
trv_http_fastcgi_pair_len(size_t name, size_t value)
{
    return (name < 128 ? 1 : 4) + name + (value < 128 ? 1 : 4) + value;
}

// Writes a name or value length and returns the position after it. The top bit of the first byte
// marks the long form, which leaves 31 bits: 127 is the single byte 7f, while 200 becomes 80 00 00
// c8.
static u_char *
trv_http_fastcgi_write_len(u_char *p, size_t len)
{
    if (len < 128) {
        *p++ = (u_char) len;
        return p;
    }

    *p++ = (u_char) (((len >> 24) & 0x7f) | 0x80);
    *p++ = (u_char) ((len >> 16) & 0xff);
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) (len & 0xff);

    return p;
}

// Writes the 8 bytes of a record header and returns the position after them. The caller provides
// the room, keeps the length within 65535 and sends exactly that much content and padding next; a
// length of 5000 goes out as 13 88.
static u_char *
trv_http_fastcgi_write_header(u_char *p, u_char type, size_t len,
                              size_t padding)
{
    *p++ = 1;
    *p++ = type;
    *p++ = 0;
    *p++ = 1;
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) padding;
    *p++ = 0;

    return p;
}

// Bytes that bring a record's content up to a multiple of 8: 13 gives 3, while 16 and 0 give 0.
static size_t
trv_http_fastcgi_padding(size_t len)
{
    return (len % 8) ? 8 - len % 8 : 0;
}

/* a descriptor over part of a body buffer: its memory or file range */
static void
trv_http_fastcgi_narrow(trv_buf_t *b, trv_buf_t *from, off_t offset, size_t len)
{
    // The tests are separate because a buffer can be in memory and in a file at once; moving just
    // one range would leave the two describing different bytes.
    if (trv_buf_in_memory(from)) {
        b->pos = from->pos + offset;
        b->last = b->pos + len;
    }

    if (from->in_file) {
        b->file_pos = from->file_pos + offset;
        b->file_last = b->file_pos + len;
    }
}

static trv_int_t
trv_http_fastcgi_create_key(trv_http_request_t *r)
{
    trv_http_fastcgi_loc_conf_t *conf;

    conf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    // The configured key does the work; no part of the FastCGI framing goes into it.
    return trv_http_upstream_cgi_create_key(r, conf->cache_key);
}

// Builds the request in two passes: the parameters are measured, one buffer of the exact size is
// allocated, and then they are written. The body is not copied: descriptors of its pieces are
// chained between small buffers that hold padding and record headers.
static trv_int_t
trv_http_fastcgi_create_request(trv_http_request_t *r)
{
    u_char *end;
    off_t offset, size;
    size_t len, padding, name, value, piece;
    trv_uint_t i;
    trv_buf_t *b, *tail;
    trv_array_t *headers;
    trv_chain_t *cl, *body;
    trv_http_upstream_t *u;
    trv_http_fastcgi_params_t *params;
    trv_http_fastcgi_loc_conf_t *flcf;
    trv_http_upstream_param_header_t *ph;
    trv_http_upstream_params_writer_t w;
    trv_http_fastcgi_request_start_t *start;

    u = r->upstream;

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    params = u->cacheable ? &flcf->params_cache : &flcf->params;

    len = 0;

    // Adds up the pair sizes in len and collects the request headers that go out as parameters;
    // headers may come back NULL, which the loop over them allows for.
    if (trv_http_upstream_params_measure(
            r, params, flcf->upstream.pass_request_headers,
            trv_http_fastcgi_pair_len, 0, &len, &headers) != TRV_OK) {
        return TRV_ERROR;
    }

    // All parameters travel in one PARAMS record with a 16-bit length. A sum of 65536 would be
    // written as 0, and an empty PARAMS record means the end of the parameters.
    if (len > 65535) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "fastcgi request record is too big: %uz", len);
        return TRV_ERROR;
    }

    padding = trv_http_fastcgi_padding(len);

    // Room for the 20-byte start, the other 4 bytes of the PARAMS header, the pairs, their
    // padding, and two more headers: the empty PARAMS record and the first STDIN one. With 100
    // bytes of pairs that is 20 + 4 + 100 + 4 + 16 = 144.
    b = trv_create_temp_buf(r->pool, sizeof(trv_http_fastcgi_request_start_t) +
                                         4 + len + padding +
                                         2 * sizeof(trv_http_fastcgi_header_t));
    if (b == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;

    start = (trv_http_fastcgi_request_start_t *) b->last;
    trv_memcpy(start, &trv_http_fastcgi_request_start,
               sizeof(trv_http_fastcgi_request_start_t));

    // The flag is set in the copy in the buffer; the shared template stays constant.
    start->br.flags = flcf->keep_conn ? TRV_HTTP_FASTCGI_KEEP_CONN : 0;

    b->last += sizeof(trv_http_fastcgi_request_start_t);

    *b->last++ = (u_char) ((len >> 8) & 0xff);
    *b->last++ = (u_char) (len & 0xff);
    *b->last++ = (u_char) padding;
    *b->last++ = 0;

    // The end of the measured pairs. The writer is bounded by it, and the finished pairs must
    // reach it exactly.
    end = b->last + len;

    trv_http_upstream_params_writer_init(&w, r, params, b->last, end);

    while (trv_http_upstream_params_next(&w, &name, &value) == TRV_OK) {
        // Both lengths stand before the name and the value on the wire, so they are written first,
        // after a check that their 2 to 8 bytes still fit.
        if (trv_http_script_check_length(
                &w.e, (name < 128 ? 1 : 4) + (value < 128 ? 1 : 4)) != TRV_OK) {
            return TRV_ERROR;
        }

        w.e.pos = trv_http_fastcgi_write_len(w.e.pos, name);
        w.e.pos = trv_http_fastcgi_write_len(w.e.pos, value);

        if (trv_http_upstream_params_name(&w) != TRV_OK ||
            trv_http_upstream_params_value(&w) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    b->last = w.e.pos;

    for (i = 0; headers && i < headers->nelts; i++) {
        ph = (trv_http_upstream_param_header_t *) headers->elts + i;

        // Tested before writing, so that a header pair goes in whole or not at all and cannot run
        // past the measured space.
        if ((size_t) (end - b->last) <
            trv_http_fastcgi_pair_len(ph->name_len, ph->value_len)) {
            break;
        }

        b->last = trv_http_fastcgi_write_len(b->last, ph->name_len);
        b->last = trv_http_fastcgi_write_len(b->last, ph->value_len);
        b->last = trv_http_upstream_param_header_name(b->last, ph->header);
        b->last = trv_http_upstream_param_header_value(b->last, ph->header);
    }

    // The record header already announces len bytes. With fewer written, the backend would take
    // padding and the next header for parameters, so the request is given up instead.
    if (b->last != end) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "fastcgi request length mismatch");
        return TRV_ERROR;
    }

    // Zeroed so that the padding does not send out old contents of pool memory.
    trv_memzero(b->last, padding);
    b->last += padding;

    /* the empty PARAMS record ends the parameters */
    b->last =
        trv_http_fastcgi_write_header(b->last, TRV_HTTP_FASTCGI_PARAMS, 0, 0);

    // The body is still arriving, so just the request start is queued here, and the output filter
    // frames the body as it comes.
    if (r->request_body_no_buffering) {
        u->request_bufs = cl;
        cl->next = NULL;

        u->output.output_filter = trv_http_fastcgi_body_output_filter;
        u->output.filter_ctx = r;

        return TRV_OK;
    }

    // On entry request_bufs is the body chain; it has to be picked up before the next line puts
    // the new chain in its place.
    body = flcf->upstream.pass_request_body ? u->request_bufs : NULL;
    u->request_bufs = cl;
    // The buffer with room for the next record header: first the parameter buffer, later the small
    // buffer behind the latest piece.
    tail = b;

    for (/* void */; body; body = body->next) {
        // Buffers without data are passed over, and one of size 0 never enters the inner loop: an
        // empty STDIN record would end the body too soon.
        if (trv_buf_special(body->buf)) {
            continue;
        }

        size = trv_buf_size(body->buf);

        // A buffer of 50001 bytes makes two records: 32768 bytes without padding, then 17233 bytes
        // with 7 bytes of padding. Their headers go into the tail before each piece.
        for (offset = 0; offset < size; offset += piece) {
            piece = size - offset > TRV_HTTP_FASTCGI_MAX_STDIN
                        ? TRV_HTTP_FASTCGI_MAX_STDIN
                        : (size_t) (size - offset);
            padding = trv_http_fastcgi_padding(piece);

            tail->last = trv_http_fastcgi_write_header(
                tail->last, TRV_HTTP_FASTCGI_STDIN, piece, padding);

            b = trv_alloc_buf(r->pool);
            if (b == NULL) {
                return TRV_ERROR;
            }

            // The copy shares the data but has positions of its own, so sending it leaves the
            // body's own buffer untouched and reinit_request can cut it up again for another
            // server.
            trv_memcpy(b, body->buf, sizeof(trv_buf_t));
            trv_http_fastcgi_narrow(b, body->buf, offset, piece);

            cl->next = trv_alloc_chain_link(r->pool);
            if (cl->next == NULL) {
                return TRV_ERROR;
            }

            cl = cl->next;
            cl->buf = b;

            // Holds the padding of the piece just queued, followed by space for one more header:
            // that of the next piece or of the final empty record.
            tail = trv_create_temp_buf(
                r->pool, padding + sizeof(trv_http_fastcgi_header_t));
            if (tail == NULL) {
                return TRV_ERROR;
            }

            trv_memzero(tail->last, padding);
            tail->last += padding;

            cl->next = trv_alloc_chain_link(r->pool);
            if (cl->next == NULL) {
                return TRV_ERROR;
            }

            cl = cl->next;
            cl->buf = tail;
        }
    }

    /* the empty STDIN record ends the body */
    tail->last =
        trv_http_fastcgi_write_header(tail->last, TRV_HTTP_FASTCGI_STDIN, 0, 0);
    // The request is complete here, so the output is told to hold nothing back.
    tail->flush = 1;
    cl->next = NULL;

    return TRV_OK;
}

/* a small buffer for a record header and the padding before it */
static trv_chain_t *
trv_http_fastcgi_tail(trv_http_request_t *r, trv_http_fastcgi_ctx_t *f)
{
    u_char *start;
    trv_buf_t *b;
    trv_chain_t *cl;

    cl = trv_chain_get_free_buf(r->pool, &f->free);
    if (cl == NULL) {
        return NULL;
    }

    // The storage address is saved before the descriptor is wiped. It can be NULL when the free
    // buffer is new or last described a body piece, and then 15 bytes are allocated.
    b = cl->buf;
    start = b->start;

    if (start == NULL || b->end - start < 15) {
        /* up to 7 padding bytes and an 8-byte header */
        start = (u_char *) trv_palloc(r->pool, 15);
        if (start == NULL) {
            return NULL;
        }
    }

    // Wiping drops the shadow link and the flags of the last use. The tag is set again below, so
    // that the buffer is recognised and comes back to the free list once it is sent.
    trv_memzero(b, sizeof(trv_buf_t));

    b->start = start;
    b->end = start + 15;
    b->pos = start;
    b->last = start;
    b->temporary = 1;
    b->tag = (trv_buf_tag_t) &trv_http_fastcgi_body_output_filter;

    cl->next = NULL;

    return cl;
}

// Frames an unbuffered body as it arrives. The output alternates small buffers and body pieces: a
// record header is written into the small buffer before a piece, and the piece's padding opens the
// one after it. State between calls is kept in the context's free and busy lists.
static trv_int_t
trv_http_fastcgi_body_output_filter(void *data, trv_chain_t *in)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    off_t offset, size;
    size_t piece, padding;
    u_char *start, *end;
    trv_int_t rc;
    trv_buf_t *b, *tail;
    trv_uint_t last;
    trv_chain_t *out, *cl, *tl, **ll;
    trv_http_fastcgi_ctx_t *f;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    out = NULL;
    ll = &out;

    // On the first call the chain begins with the request start, which already has its records and
    // must not be wrapped in STDIN.
    if (!f->header_sent) {
        /* the first link is the request start with the parameters */
        tl = trv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        tl->buf = in->buf;
        *ll = tl;
        ll = &tl->next;
        in = in->next;

        f->header_sent = 1;
    }

    tl = trv_http_fastcgi_tail(r, f);
    if (tl == NULL) {
        return TRV_ERROR;
    }

    tail = tl->buf;
    *ll = tl;
    ll = &tl->next;

    last = 0;
    padding = 0;

    for (cl = in; cl; cl = cl->next) {
        // Looked at before the skip below, because the end mark may come on a buffer that has no
        // data.
        if (cl->buf->last_buf) {
            last = 1;
        }

        if (trv_buf_special(cl->buf)) {
            continue;
        }

        size = trv_buf_size(cl->buf);

        for (offset = 0; offset < size; offset += piece) {
            piece = size - offset > TRV_HTTP_FASTCGI_MAX_STDIN
                        ? TRV_HTTP_FASTCGI_MAX_STDIN
                        : (size_t) (size - offset);
            padding = trv_http_fastcgi_padding(piece);

            tail->last = trv_http_fastcgi_write_header(
                tail->last, TRV_HTTP_FASTCGI_STDIN, piece, padding);

            tl = trv_chain_get_free_buf(r->pool, &f->free);
            if (tl == NULL) {
                return TRV_ERROR;
            }

            /* the descriptor keeps its own storage for later reuse */
            b = tl->buf;
            // The copy below overwrites the whole descriptor. Without putting these two back, a
            // later reuse as a small buffer would write a record header into the client's body
            // data.
            start = b->start;
            end = b->end;

            trv_memcpy(b, cl->buf, sizeof(trv_buf_t));
            trv_http_fastcgi_narrow(b, cl->buf, offset, piece);

            b->start = start;
            b->end = end;
            b->tag = (trv_buf_tag_t) &trv_http_fastcgi_body_output_filter;
            // The link to the source buffer lets the loop at the end mark it as consumed. The last
            // flag goes on the piece that reaches the end of the source: of 50001 bytes, the
            // second piece, where 32768 + 17233 = 50001.
            b->shadow = cl->buf;
            b->last_shadow = offset + (off_t) piece == size;
            // The copy also took over the source's marks; an end mark in the middle would be
            // followed by padding and the final record, so the closing small buffer carries it
            // instead.
            b->last_buf = 0;
            b->flush = 0;
            b->sync = 0;
            tl->next = NULL;

            *ll = tl;
            ll = &tl->next;

            tl = trv_http_fastcgi_tail(r, f);
            if (tl == NULL) {
                return TRV_ERROR;
            }

            tail = tl->buf;
            trv_memzero(tail->last, padding);
            tail->last += padding;

            *ll = tl;
            ll = &tl->next;
        }
    }

    // The empty STDIN record follows the padding of the last piece in the same small buffer, which
    // then becomes the end of the output.
    if (last) {
        tail->last = trv_http_fastcgi_write_header(
            tail->last, TRV_HTTP_FASTCGI_STDIN, 0, 0);
        tail->last_buf = 1;

    } else if (tail->pos == tail->last) {
        // With no header or padding to send, the buffer turns into a sync marker rather than a
        // data buffer of zero size.
        tail->temporary = 0;
        tail->sync = 1;
    }

    // The result is kept until after the bookkeeping, so that buffers already sent are released
    // even if the writer could not send everything.
    rc = trv_chain_writer(&r->upstream->writer, out);

    // Buffers with this filter's tag that are fully sent move to the free list; the others wait in
    // the busy list for a later call.
    trv_chain_update_chains(
        r->pool, &f->free, &f->busy, &out,
        (trv_buf_tag_t) &trv_http_fastcgi_body_output_filter);

    for (cl = f->free; cl; cl = cl->next) {
        b = cl->buf;

        if (b->shadow) {
            // Only the piece that ends a source buffer marks it as used up, so the memory is not
            // offered for new body data while earlier bytes of it are waiting to go out.
            if (b->last_shadow) {
                b->shadow->pos = b->shadow->last;
                b->shadow->file_pos = b->shadow->file_last;
            }

            // Cleared because the free list is walked on every call: a link left here would mark
            // the source as used again after it was filled with new data.
            b->shadow = NULL;
        }
    }

    return rc;
}

// Prepares for another attempt: the record parser goes back to the first header byte, and what the
// previous server sent is forgotten.
static trv_int_t
trv_http_fastcgi_reinit_request(trv_http_request_t *r)
{
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    // Without a context no answer has been parsed, so there is nothing to reset.
    if (f == NULL) {
        return TRV_OK;
    }

    f->state = trv_http_fastcgi_st_version;
    f->fastcgi_stdout = 0;
    f->large_stderr = 0;

    // The parts point into the buffer of the failed answer; joining them to a line of the new one
    // would mix two servers' headers.
    if (f->split_parts) {
        f->split_parts->nelts = 0;
    }

    r->state = 0;

    /*
     * The body's STDIN records cover pieces of its buffers, each from its
     * own offset, which a rewind to the buffers' starts would lose: the
     * request for the next server is built anew from the body.
     */
    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    if (!r->request_body_no_buffering &&
        trv_http_upstream_body_goes_out(r, &flcf->upstream)) {
        // create_request takes the body from request_bufs. At this point that still holds the
        // framed chain of the last attempt, so it must be set back to the plain body first.
        r->upstream->request_bufs = r->request_body->bufs;
        return trv_http_fastcgi_create_request(r);
    }

    return TRV_OK;
}

/* run time: the response */

extern "C" trv_int_t
trv_http_fastcgi_process_record(trv_http_request_t *r,
                                trv_http_fastcgi_ctx_t *f)
{
    u_char ch, *p;
    trv_http_fastcgi_state_e state;

    // The parser reads a record header byte by byte and may be left at any of them. The state
    // names the byte expected next, and it stays in the context while more input is awaited.
    state = f->state;

    for (p = f->pos; p < f->last; p++) {
        ch = *p;

        switch (state) {

        case trv_http_fastcgi_st_version:
            if (ch != 1) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unsupported FastCGI "
                              "protocol version: %d",
                              ch);
                return TRV_ERROR;
            }

            state = trv_http_fastcgi_st_type;
            break;

        case trv_http_fastcgi_st_type:
            // END_REQUEST passes here even before the response header; whether it may come at that
            // point is for the callers to judge.
            if (ch != TRV_HTTP_FASTCGI_END_REQUEST &&
                ch != TRV_HTTP_FASTCGI_STDOUT &&
                ch != TRV_HTTP_FASTCGI_STDERR) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent invalid FastCGI "
                              "record type: %d",
                              ch);
                return TRV_ERROR;
            }

            f->type = ch;
            state = trv_http_fastcgi_st_request_id_hi;
            break;

        case trv_http_fastcgi_st_request_id_hi:
            if (ch != 0) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id high byte: %d",
                              ch);
                return TRV_ERROR;
            }

            state = trv_http_fastcgi_st_request_id_lo;
            break;

        case trv_http_fastcgi_st_request_id_lo:
            if (ch != 1) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id low byte: %d",
                              ch);
                return TRV_ERROR;
            }

            state = trv_http_fastcgi_st_content_length_hi;
            break;

        case trv_http_fastcgi_st_content_length_hi:
            // The high byte overwrites the length of the previous record and the low byte is added
            // next: 1 and 44 give 256 + 44 = 300.
            f->length = (size_t) ch << 8;
            state = trv_http_fastcgi_st_content_length_lo;
            break;

        case trv_http_fastcgi_st_content_length_lo:
            f->length |= (size_t) ch;
            state = trv_http_fastcgi_st_padding_length;
            break;

        case trv_http_fastcgi_st_padding_length:
            f->padding = (size_t) ch;
            state = trv_http_fastcgi_st_reserved;
            break;

        case trv_http_fastcgi_st_reserved:
            // The position is set just past the header, at the first content byte. With no content
            // or no more input that equals the end of the window, so callers check before they
            // read.
            f->state = trv_http_fastcgi_st_data;
            f->pos = p + 1;
            return TRV_OK;

        default:
            /* only header states reach the reader */
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "FastCGI record reader called in state %d",
                          (int) state);
            return TRV_ERROR;
        }
    }

    // The window ended inside the header: every byte of it is taken, and the next call goes on
    // with the following one.
    f->state = state;
    f->pos = p;

    return TRV_AGAIN;
}

/* STDERR bytes: logged without the trailing line end, dots and spaces */
static u_char *
trv_http_fastcgi_stderr(trv_http_request_t *r, u_char *msg, u_char *last)
{
    u_char *p;

    /* never called with an empty window: at least one byte is logged */
    for (p = last - 1; p > msg; p--) {
        // Of "No such file.\n" the line end and the dot go, and "No such file" is logged. The
        // first byte is not examined, so a message of a single line end is still one byte long.
        if (*p != LF && *p != CR && *p != '.' && *p != ' ') {
            break;
        }
    }

    p++;

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "FastCGI sent in stderr: \"%*s\"", p - msg, msg);

    // The trimmed end is returned, so that the search for configured texts covers the same bytes
    // as the log line.
    return p;
}

/* the STDERR content at f->pos, consumed as far as the window holds it */
static u_char *
trv_http_fastcgi_take(trv_http_fastcgi_ctx_t *f)
{
    u_char *start;

    start = f->pos;

    // If the window holds all the content, only the padding is left. Otherwise the count drops by
    // what is there: 100 bytes expected and 60 present leave 40 for the next read, and the state
    // stays in the content.
    if ((size_t) (f->last - f->pos) >= f->length) {
        f->pos += f->length;
        f->length = 0;
        f->state = trv_http_fastcgi_st_padding;

    } else {
        f->length -= f->last - f->pos;
        f->pos = f->last;
    }

    return start;
}

// Tells whether a STDERR message contains one of the configured texts, ignoring case; 1 is a
// match, and without any texts the answer is 0.
static trv_int_t
trv_http_fastcgi_catch(trv_http_fastcgi_loc_conf_t *flcf, u_char *msg,
                       u_char *last)
{
    trv_str_t *pattern;
    trv_uint_t i;

    if (flcf->catch_stderr == NULL) {
        return 0;
    }

    pattern = (trv_str_t *) flcf->catch_stderr->elts;

    for (i = 0; i < flcf->catch_stderr->nelts; i++) {
        // An empty text matches any message. It is tested first because the search takes the
        // length less one, which would wrap around for 0.
        if (pattern[i].len == 0 ||
            trv_strlcasestrn(msg, last, pattern[i].data, pattern[i].len - 1)) {
            return 1;
        }
    }

    return 0;
}

/* a header line cut by record boundaries: the pieces joined and parsed */
static trv_int_t
trv_http_fastcgi_join(trv_http_request_t *r, trv_http_fastcgi_ctx_t *f,
                      u_char *start, u_char *end, trv_str_t *name,
                      trv_str_t *value, u_char **lowcase)
{
    u_char *p;
    size_t size;
    trv_int_t rc;
    trv_buf_t buf;
    trv_uint_t i;
    trv_http_fastcgi_split_part_t *part;

    part = (trv_http_fastcgi_split_part_t *) f->split_parts->elts;

    // The total of the stored parts and the piece that completes the line. That piece includes the
    // line end, so the terminators written further down stay inside the allocation.
    size = end - start;

    for (i = 0; i < f->split_parts->nelts; i++) {
        size += part[i].end - part[i].start;
    }

    p = (u_char *) trv_pnalloc(r->pool, size);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(&buf, sizeof(trv_buf_t));

    buf.pos = p;
    buf.start = p;

    for (i = 0; i < f->split_parts->nelts; i++) {
        p = trv_cpymem(p, part[i].start, part[i].end - part[i].start);
    }

    p = trv_cpymem(p, start, end - start);

    buf.last = p;
    buf.end = p;

    // The parts are used up; left in place, they would be put in front of the next header line.
    f->split_parts->nelts = 0;

    // The parser had already worked through the earlier pieces. The joined copy is read from its
    // first byte, so its state must start over too.
    r->state = 0;

    rc = trv_http_parse_header_line(r, &buf, 1);

    // The same bytes were accepted a moment ago piece by piece, so a different result here is an
    // internal error and is logged as an alert.
    if (rc != TRV_OK) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "invalid header after joining FastCGI records");
        return TRV_ERROR;
    }

    // Name and value point into the joined copy, which belongs to the request pool and so outlives
    // the read buffer's contents.
    name->len = r->header_name_end - r->header_name_start;
    name->data = r->header_name_start;
    value->len = r->header_end - r->header_start;
    value->data = r->header_start;

    *r->header_name_end = '\0';
    *r->header_end = '\0';

    *lowcase = (u_char *) trv_pnalloc(r->pool, name->len);
    if (*lowcase == NULL) {
        return TRV_ERROR;
    }

    // The parser's lower-case copy is used if it covers the entire name; otherwise the name is
    // converted from the joined text.
    if (name->len == r->lowcase_index) {
        trv_memcpy(*lowcase, r->lowcase_header, name->len);

    } else {
        trv_strlow(*lowcase, name->data, name->len);
    }

    return TRV_OK;
}

/* header lines of the STDOUT record at the buffer's position */
static trv_int_t
trv_http_fastcgi_header_lines(trv_http_request_t *r, trv_http_upstream_t *u,
                              trv_http_fastcgi_ctx_t *f)
{
    u_char *start, *part_start, *lowcase, *last;
    trv_int_t rc, result;
    trv_str_t name, value;
    trv_http_fastcgi_split_part_t *part;

    start = u->buffer.pos;
    last = NULL;

    // The line parser knows nothing of records. With 500 bytes in the buffer and 200 left in the
    // record, the end is moved to 200, or the parser would read padding and the next record header
    // as header text. The real end is put back below.
    if ((size_t) (u->buffer.last - u->buffer.pos) > f->length) {
        last = u->buffer.last;
        u->buffer.last = u->buffer.pos + f->length;
    }

    for (;;) {
        // Remembered so that a line that stops at the record's end can be stored from its first
        // byte in this record.
        part_start = u->buffer.pos;

        rc = trv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == TRV_OK) {
            // Stored parts mean that the line began in an earlier record or read, so the parser's
            // pointers do not span it in one stretch and it is rebuilt first.
            if (f->split_parts && f->split_parts->nelts) {
                rc = trv_http_fastcgi_join(r, f, part_start, u->buffer.pos,
                                           &name, &value, &lowcase);
            } else {
                rc = trv_http_upstream_copy_parsed_line(r, &name, &value,
                                                        &lowcase);
            }

            if (rc != TRV_OK) {
                return TRV_ERROR;
            }

            rc = trv_http_upstream_header_line(r, u, &name, &value,
                                               r->header_hash, lowcase);
            if (rc != TRV_OK) {
                return rc;
            }

            // Stopping here leaves the padding and the next record header to the caller; the line
            // parser must not be called on into them.
            if (u->buffer.pos == u->buffer.last) {
                /* the line ended with the record */
                result = TRV_OK;
                break;
            }

            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            rc = trv_http_upstream_cgi_status(r, u);
            if (rc != TRV_OK) {
                return rc;
            }

            if (trv_http_upstream_interim(u)) {
                /* an interim answer: the final header follows it in the
                   same output, and a cached copy skips it again */
                if (trv_http_upstream_reset_headers_in(r, u) != TRV_OK) {
                    return TRV_ERROR;
                }

                if (u->state) {
                    u->state->status = 0;
                }

                r->state = 0;

                /* a blank line cut by a read left its first part */
                if (f->split_parts) {
                    f->split_parts->nelts = 0;
                }

                if (u->buffer.pos == u->buffer.last) {
                    result = TRV_OK;
                    break;
                }

                continue;
            }

            result = TRV_DONE;
            break;
        }

        if (rc == TRV_AGAIN) {
            // A line such as "Content-Type: text" may end with the record and go on as "/html" in
            // the next one. The part is stored only if bytes were read, since a call with an empty
            // window has nothing to add.
            if (u->buffer.pos > part_start) {
                if (f->split_parts == NULL) {
                    f->split_parts = trv_array_create(
                        r->pool, 1, sizeof(trv_http_fastcgi_split_part_t));
                    if (f->split_parts == NULL) {
                        return TRV_ERROR;
                    }
                }

                part = (trv_http_fastcgi_split_part_t *) trv_array_push(
                    f->split_parts);
                if (part == NULL) {
                    return TRV_ERROR;
                }

                // These are addresses in the read buffer, not copies, so the buffer contents must
                // stay in place until the line is joined.
                part->start = part_start;
                part->end = u->buffer.pos;
            }

            result = TRV_AGAIN;
            break;
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (last) {
        u->buffer.last = last;
    }

    // Only the header's share of the record is counted off. If body bytes follow in the same
    // record, length stays above 0, the state stays in the content, and the body filter takes the
    // rest.
    f->length -= u->buffer.pos - start;

    if (f->length == 0) {
        f->state = trv_http_fastcgi_st_padding;
    }

    return result;
}

/*
 * A cache entry replays the buffer from the cache header on as records: the
 * STDERR bytes kept before the first STDOUT record become one STDERR record
 * up to that record's header.  With no room for a record header, the STDOUT
 * record moves down to the cache header instead: the cache header's size
 * is checked when the entry is read, so it must stay as the key made it.
 */
static void
trv_http_fastcgi_cover_stderr(trv_http_request_t *r, trv_http_upstream_t *u,
                              trv_http_fastcgi_ctx_t *f)
{
    u_char *start, *stdout_header;
    size_t gap;
    ssize_t room;
    trv_http_fastcgi_header_t *h;

    start = u->buffer.start + r->cache->header_start;
    // The record header has just been read, so it occupies the 8 bytes before the current
    // position. This holds across reads because trv_http_fastcgi_rewind keeps a header's first
    // bytes.
    stdout_header = u->buffer.pos - sizeof(trv_http_fastcgi_header_t);
    room =
        (stdout_header - start) - (ssize_t) sizeof(trv_http_fastcgi_header_t);

    // With 100 bytes before the STDOUT header, room is 92: a STDERR header of 8 bytes and 92 bytes
    // of content fill the space exactly. With 5 bytes, room is -3, and the STDOUT record is moved
    // down by 5.
    if (room >= 0) {
        h = (trv_http_fastcgi_header_t *) start;
        h->version = 1;
        h->type = TRV_HTTP_FASTCGI_STDERR;
        h->request_id_hi = 0;
        h->request_id_lo = 1;
        h->content_length_hi = (u_char) ((room >> 8) & 0xff);
        h->content_length_lo = (u_char) (room & 0xff);
        h->padding_length = 0;
        h->reserved = 0;
        return;
    }

    gap = (size_t) (stdout_header - start);

    // The STDOUT record already begins where the cached content does.
    if (gap == 0) {
        return;
    }

    trv_memmove(start, stdout_header, u->buffer.last - stdout_header);

    // Every position moves down with the bytes, in the buffer and in the context; a stale one
    // would make the header parser start 1 to 7 bytes late.
    u->buffer.pos -= gap;
    u->buffer.last -= gap;
    f->pos = u->buffer.pos;
    f->last = u->buffer.last;
}

/*
 * Diagnostics before the header never fill the buffer: once all that was
 * read is taken, the buffer starts again, keeping only the bytes of a
 * record header read in part, which the record parser has already taken.
 */
static void
trv_http_fastcgi_rewind(trv_http_request_t *r, trv_http_upstream_t *u,
                        trv_http_fastcgi_ctx_t *f)
{
    u_char *start;
    size_t keep;

    // Once STDOUT has begun, the buffer holds header text that the split parts, the parsed fields
    // or the cache entry refer to, so it is not reused.
    if (f->fastcgi_stdout) {
        return;
    }

    // The distance from the first state is the number of header bytes read: waiting for the high
    // length byte means that 4 are in. This depends on the header states being numbered in the
    // order of the bytes.
    keep = f->state < trv_http_fastcgi_st_data
               ? (size_t) (f->state - trv_http_fastcgi_st_version)
               : 0;

    start = u->buffer.start;

    // The space before this offset belongs to the cache header and must not be overwritten.
    if (r->cache) {
        start += r->cache->header_start;
    }

    // The kept bytes may overlap their new place, which memmove allows.
    trv_memmove(start, u->buffer.last - keep, keep);

    // The position goes after the kept bytes, because the parser has already seen them; they stay
    // in the buffer only so that the whole record header can be found there later.
    u->buffer.pos = start + keep;
    u->buffer.last = u->buffer.pos;
    f->large_stderr = 1;
}

// Reads records until the response header is complete, with the state deciding between record
// header, padding and content in each round. TRV_AGAIN asks for more input, TRV_OK means that the
// header is done, and bad input gives TRV_HTTP_UPSTREAM_INVALID_HEADER.
static trv_int_t
trv_http_fastcgi_process_header(trv_http_request_t *r)
{
    u_char *msg;
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    if (f == NULL) {
        return TRV_ERROR;
    }

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    u = r->upstream;

    for (;;) {
        if (f->state < trv_http_fastcgi_st_data) {
            f->pos = u->buffer.pos;
            f->last = u->buffer.last;

            rc = trv_http_fastcgi_process_record(r, f);

            // The record parser moves only the context's position, so the buffer's is brought up
            // to it before any result is acted on.
            u->buffer.pos = f->pos;

            if (rc == TRV_AGAIN) {
                trv_http_fastcgi_rewind(r, u, f);
                return TRV_AGAIN;
            }

            if (rc == TRV_ERROR) {
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // An END_REQUEST at this point means that the backend finished without completing a
            // header.
            if (f->type != TRV_HTTP_FASTCGI_STDOUT &&
                f->type != TRV_HTTP_FASTCGI_STDERR) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI record: %ui",
                              f->type);
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // An empty STDOUT record closes the output, so the rest of the header cannot come any
            // more.
            if (f->type == TRV_HTTP_FASTCGI_STDOUT && f->length == 0) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed FastCGI stdout");
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        if (f->state == trv_http_fastcgi_st_padding) {
            // With more input than padding the next record follows at once. If 3 bytes are present
            // and 7 are due, 4 remain for the next read; an exact fit ends the record but also
            // needs new input.
            if ((size_t) (u->buffer.last - u->buffer.pos) > f->padding) {
                u->buffer.pos += f->padding;
                f->state = trv_http_fastcgi_st_version;
                continue;
            }

            if ((size_t) (u->buffer.last - u->buffer.pos) == f->padding) {
                f->state = trv_http_fastcgi_st_version;

            } else {
                f->padding -= u->buffer.last - u->buffer.pos;
            }

            u->buffer.pos = u->buffer.last;
            trv_http_fastcgi_rewind(r, u, f);

            return TRV_AGAIN;
        }

        /* record content */

        if (f->type == TRV_HTTP_FASTCGI_STDERR) {
            if (f->length == 0) {
                f->state = trv_http_fastcgi_st_padding;
                continue;
            }

            f->pos = u->buffer.pos;
            f->last = u->buffer.last;

            if (f->pos < f->last) {
                msg = trv_http_fastcgi_take(f);
                u->buffer.pos = f->pos;

                // The message is logged first, and the logged text is then searched; a match gives
                // up this answer as if its header were invalid.
                if (trv_http_fastcgi_catch(
                        flcf, msg, trv_http_fastcgi_stderr(r, msg, f->pos))) {
                    return TRV_HTTP_UPSTREAM_INVALID_HEADER;
                }
            }

            if (u->buffer.pos == u->buffer.last) {
                trv_http_fastcgi_rewind(r, u, f);
                return TRV_AGAIN;
            }

            continue;
        }

        /* STDOUT */

        if (f->large_stderr && r->cache) {
            trv_http_fastcgi_cover_stderr(r, u, f);
        }

        f->large_stderr = 0;
        // From here on the buffer is not rewound, so header text stays where it was read.
        f->fastcgi_stdout = 1;

        rc = trv_http_fastcgi_header_lines(r, u, f);

        // Length, padding, state and buffer position now describe what is left of this record,
        // which is where the body filter begins.
        if (rc == TRV_DONE) {
            return TRV_OK;
        }

        if (rc == TRV_OK) {
            continue;
        }

        if (rc != TRV_AGAIN) {
            return rc;
        }

        // With input left over, the line broke off at the end of the record and not of the read:
        // the loop skips the padding and goes on with the next record.
        if (u->buffer.pos == u->buffer.last) {
            return TRV_AGAIN;
        }
    }
}

static trv_int_t
trv_http_fastcgi_input_filter_init(void *data)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_http_upstream_t *u;
    trv_http_fastcgi_ctx_t *f;

    u = r->upstream;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    /*
     * The answer ends with its records, never with the connection: until
     * the end is seen, more is expected (at least one record header), so
     * that a backend closing early is a premature close, not the end of a
     * shorter answer that a kept client connection would carry on from.
     */
    u->pipe->length = sizeof(trv_http_fastcgi_header_t);
    u->length = 1;

    // These answers have no body, so a rest of 0 makes the first STDOUT byte count as too much.
    if (u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED) {
        f->rest = 0;

    } else if (r->method == TRV_HTTP_HEAD) {
        // For HEAD the announced length describes a body that need not come. The value -2 keeps
        // its absence from being an error, and the buffered filter swaps in the real length if
        // body bytes arrive after all.
        f->rest = -2;

    } else {
        // The number of body bytes still due; a negative value means that none was announced and
        // switches off both the check for a short body and the one for a long body.
        f->rest = u->headers_in.content_length_n;
    }

    return TRV_OK;
}

/* skips a record's padding; TRV_OK when the window holds more after it */
static trv_int_t
trv_http_fastcgi_skip_padding(trv_http_fastcgi_ctx_t *f)
{
    // Strictly more is needed for TRV_OK: on an exact fit the padding is done too, but no byte of
    // the next record is there to go on with.
    if ((size_t) (f->last - f->pos) > f->padding) {
        f->pos += f->padding;
        f->state = trv_http_fastcgi_st_version;
        return TRV_OK;
    }

    if ((size_t) (f->last - f->pos) == f->padding) {
        f->state = trv_http_fastcgi_st_version;

    } else {
        f->padding -= f->last - f->pos;
    }

    f->pos = f->last;

    return TRV_AGAIN;
}

static void
trv_http_fastcgi_too_much(trv_http_request_t *r)
{
    trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                  "upstream sent more data than specified in "
                  "\"Content-Length\" header");
}

// Turns one raw buffer into body buffers for the pipe. STDOUT content is not copied: each stretch
// gets a descriptor into the raw buffer, and the raw buffer itself is released through the shadow
// links once the last of them is done.
static trv_int_t
trv_http_fastcgi_input_filter(trv_event_pipe_t *p, trv_buf_t *buf)
{
    u_char *msg;
    trv_int_t rc;
    trv_buf_t *b, **prev;
    trv_chain_t *cl;
    trv_http_request_t *r;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    if (buf->pos == buf->last) {
        return TRV_OK;
    }

    r = (trv_http_request_t *) p->input_ctx;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    // Bytes after the end of the answer or after a failure are dropped, and the connection is not
    // kept, since its position in the record stream is no longer known.
    if (p->upstream_done || f->closed) {
        r->upstream->keepalive = 0;
        return trv_event_pipe_add_free_buf(p, buf);
    }

    b = NULL;
    prev = &buf->shadow;

    f->pos = buf->pos;
    f->last = buf->last;

    for (;;) {
        if (f->state < trv_http_fastcgi_st_data) {
            rc = trv_http_fastcgi_process_record(r, f);

            if (rc == TRV_AGAIN) {
                break;
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            if (f->type == TRV_HTTP_FASTCGI_STDOUT && f->length == 0) {
                f->state = trv_http_fastcgi_st_padding;

                // The output was closed with announced bytes still missing. It is reported as an
                // error and not as a normal end, and the closed mark makes later calls drop their
                // input.
                if (f->rest > 0) {
                    trv_log_error(TRV_LOG_ERR, p->log, 0,
                                  "upstream prematurely closed "
                                  "FastCGI stdout");

                    p->upstream_error = 1;
                    p->upstream_eof = 0;
                    f->closed = 1;
                    break;
                }

                // Without a kept connection the closing STDOUT record completes the answer. With
                // one, END_REQUEST is waited for, because its bytes are still to be taken off the
                // connection.
                if (!flcf->keep_conn) {
                    p->upstream_done = 1;
                }

                continue;
            }

            if (f->type == TRV_HTTP_FASTCGI_END_REQUEST) {
                if (f->rest > 0) {
                    trv_log_error(TRV_LOG_ERR, p->log, 0,
                                  "upstream prematurely closed "
                                  "FastCGI request");

                    p->upstream_error = 1;
                    p->upstream_eof = 0;
                    f->closed = 1;
                    break;
                }

                // A connection that is not kept need not be read further; for a kept one the loop
                // goes on through the record's content and padding.
                if (!flcf->keep_conn) {
                    p->upstream_done = 1;
                    break;
                }

                continue;
            }
        }

        if (f->state == trv_http_fastcgi_st_padding) {
            if (f->type == TRV_HTTP_FASTCGI_END_REQUEST) {
                if ((size_t) (f->last - f->pos) > f->padding) {
                    /* bytes after the answer: the connection is spoilt */
                    p->upstream_done = 1;
                    break;
                }

                // The input ends exactly with the answer, which is the one case in which this
                // filter marks the connection for reuse.
                if ((size_t) (f->last - f->pos) == f->padding) {
                    p->upstream_done = 1;
                    r->upstream->keepalive = 1;
                    break;
                }

                // Part of the padding is still to come, so the answer is left open and the next
                // read continues with the lower count.
                f->padding -= f->last - f->pos;
                break;
            }

            if (trv_http_fastcgi_skip_padding(f) != TRV_OK) {
                break;
            }

            continue;
        }

        /* record content */

        if (f->type == TRV_HTTP_FASTCGI_STDERR) {
            if (f->length == 0) {
                f->state = trv_http_fastcgi_st_padding;
                continue;
            }

            if (f->pos == f->last) {
                break;
            }

            msg = trv_http_fastcgi_take(f);
            (void) trv_http_fastcgi_stderr(r, msg, f->pos);

            continue;
        }

        if (f->type == TRV_HTTP_FASTCGI_END_REQUEST) {
            (void) trv_http_fastcgi_take(f);

            // The content of END_REQUEST is discarded, and it may be cut by a read, in which case
            // the state is unchanged and more input is needed.
            if (f->state != trv_http_fastcgi_st_padding) {
                break;
            }

            continue;
        }

        /* STDOUT */

        if (f->pos == f->last) {
            break;
        }

        // The first body byte of an answer to HEAD: from here it is held to the announced length
        // like other bodies.
        if (f->rest == -2) {
            f->rest = r->upstream->headers_in.content_length_n;
        }

        if (f->rest == 0) {
            trv_http_fastcgi_too_much(r);
            p->upstream_done = 1;
            break;
        }

        cl = trv_chain_get_free_buf(p->pool, &p->free);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        b = cl->buf;

        trv_memzero(b, sizeof(trv_buf_t));

        // The descriptor covers what this window has of the record; a record longer than the
        // window continues in a descriptor on the next raw buffer.
        b->pos = trv_http_fastcgi_take(f);
        b->last = f->pos;
        b->start = buf->start;
        b->end = buf->end;
        b->tag = p->tag;
        b->temporary = 1;
        b->recycled = 1;
        b->num = buf->num;

        *prev = b;
        // The descriptors of one raw buffer form a list through their shadow members, starting at
        // the raw buffer itself.
        prev = &b->shadow;

        if (p->in) {
            *p->last_in = cl;

        } else {
            p->in = cl;
        }

        p->last_in = &cl->next;

        if (f->rest > 0) {
            // With 10 bytes due and 25 present, the descriptor is cut to 10 and the answer ends
            // there, so the client never gets more than the announced length.
            if (b->last - b->pos > f->rest) {
                trv_http_fastcgi_too_much(r);
                b->last = b->pos + f->rest;
                p->upstream_done = 1;
                break;
            }

            f->rest -= b->last - b->pos;
        }
    }

    if (p->upstream_done) {
        /* the answer is complete: nothing more is expected */
        p->length = 0;

    } else {
        // Tells the pipe the least that must still come: 1 byte for a record header, otherwise
        // what is left of the padding or the content. While it is above 0, a closing backend
        // counts as a broken answer.
        if (f->state < trv_http_fastcgi_st_data) {
            p->length = 1;

        } else if (f->state == trv_http_fastcgi_st_padding) {
            p->length = f->padding;

        } else {
            p->length = f->length;
        }
    }

    if (b) {
        // The last descriptor points back to the raw buffer and is marked as the last one, so the
        // buffer can be read into again only after all its descriptors are finished.
        b->shadow = buf;
        b->last_shadow = 1;
        return TRV_OK;
    }

    /* nothing of the buffer is response body: it can be read into again */
    return trv_event_pipe_add_free_buf(p, buf);
}

// The unbuffered counterpart: the same state machine run over the bytes just read, with the body
// added to out_bufs. The end of the answer is signalled by a length of 0.
static trv_int_t
trv_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    u_char *msg;
    trv_int_t rc;
    trv_buf_t *b, *buf;
    trv_chain_t *cl, **ll;
    trv_http_upstream_t *u;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    u = r->upstream;
    buf = &u->buffer;

    // The new bytes lie behind the previous end of the buffer, so the window is moved on to them;
    // those before it were handled by earlier calls.
    buf->pos = buf->last;
    buf->last += bytes;

    // Finds the end of the output chain, as buffers from an earlier call may not have been sent
    // yet and the new ones must come after them.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    f->pos = buf->pos;
    f->last = buf->last;

    for (;;) {
        if (f->state < trv_http_fastcgi_st_data) {
            rc = trv_http_fastcgi_process_record(r, f);

            if (rc == TRV_AGAIN) {
                break;
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            if (f->type == TRV_HTTP_FASTCGI_STDOUT && f->length == 0) {
                f->state = trv_http_fastcgi_st_padding;

                if (!flcf->keep_conn) {
                    /* the output is complete: the close may follow */
                    u->length = -1;
                }

                continue;
            }
        }

        if (f->state == trv_http_fastcgi_st_padding) {
            if (f->type == TRV_HTTP_FASTCGI_END_REQUEST) {
                // The announced body is still incomplete although the request has ended, so the
                // answer is flagged as failed instead of being closed normally.
                if (f->rest > 0) {
                    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed "
                                  "FastCGI request");
                    u->error = 1;
                    break;
                }

                // Input beyond the final padding ends the answer without marking the connection
                // for reuse; only the exact fit below does that.
                if ((size_t) (f->last - f->pos) > f->padding) {
                    u->length = 0;
                    break;
                }

                if ((size_t) (f->last - f->pos) == f->padding) {
                    u->length = 0;
                    u->keepalive = 1;
                    break;
                }

                f->padding -= f->last - f->pos;
                break;
            }

            if (trv_http_fastcgi_skip_padding(f) != TRV_OK) {
                break;
            }

            continue;
        }

        /* record content */

        if (f->type == TRV_HTTP_FASTCGI_STDERR) {
            if (f->length == 0) {
                f->state = trv_http_fastcgi_st_padding;
                continue;
            }

            if (f->pos == f->last) {
                break;
            }

            msg = trv_http_fastcgi_take(f);
            (void) trv_http_fastcgi_stderr(r, msg, f->pos);

            continue;
        }

        if (f->type == TRV_HTTP_FASTCGI_END_REQUEST) {
            (void) trv_http_fastcgi_take(f);

            if (f->state != trv_http_fastcgi_st_padding) {
                break;
            }

            continue;
        }

        /* STDOUT */

        if (f->pos == f->last) {
            break;
        }

        if (f->rest == 0) {
            trv_http_fastcgi_too_much(r);
            u->length = 0;
            break;
        }

        cl = trv_chain_get_free_buf(r->pool, &u->free_bufs);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        *ll = cl;
        ll = &cl->next;

        b = cl->buf;

        // The content is sent straight from the read buffer, and each piece is marked for flushing
        // so that it does not wait for more output.
        b->flush = 1;
        b->memory = 1;
        b->pos = trv_http_fastcgi_take(f);
        b->last = f->pos;
        b->tag = u->output.tag;

        if (f->rest > 0) {
            // The last piece is cut to the announced length, as in the buffered filter, and
            // setting the length to 0 ends the answer.
            if (b->last - b->pos > f->rest) {
                trv_http_fastcgi_too_much(r);
                b->last = b->pos + f->rest;
                u->length = 0;
                break;
            }

            f->rest -= b->last - b->pos;
        }
    }

    return TRV_OK;
}

/* variables: the script name and path info of the split */

static trv_int_t
trv_http_fastcgi_split(trv_http_request_t *r, trv_http_fastcgi_ctx_t **fp)
{
    // Three integers for each of the whole match and two groups: the first two thirds take the
    // start and end offsets, and PCRE uses the remaining third as work space.
    int captures[(1 + 2) * 3];
    trv_int_t n;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    f = (trv_http_fastcgi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_fastcgi_module);

    // The variables can be read before the handler has run, for instance in a rewrite or a log
    // format, so the context is made here if needed.
    if (f == NULL) {
        f = trv_pcalloc_type<trv_http_fastcgi_ctx_t>(r->pool);
        if (f == NULL) {
            return TRV_ERROR;
        }

        trv_http_set_ctx(r, f, trv_http_fastcgi_module);
    }

    *fp = f;

    // A script name that is already filled in means that the split was done, and both variables
    // then give the same result without a second match. An empty name is simply worked out again.
    if (f->script_name.len) {
        return TRV_OK;
    }

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    if (flcf->split_regex) {
        n = trv_regex_exec(flcf->split_regex, &r->uri, captures, (1 + 2) * 3);

        if (n >= 0) {
            // For "/a.php/x" and the pattern "^(.+\.php)(/.+)$" the groups cover 0 to 6 and 6 to
            // 8: the script name is "/a.php" and the path info "/x". Both point into the URI, with
            // no copy made.
            f->script_name.len = captures[3] - captures[2];
            f->script_name.data = r->uri.data + captures[2];

            f->path_info.len = captures[5] - captures[4];
            f->path_info.data = r->uri.data + captures[4];

            return TRV_OK;
        }

        // No match is an ordinary outcome and falls through to the unsplit URI; any other negative
        // result is an error of the regex engine.
        if (n != TRV_REGEX_NO_MATCHED) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          trv_regex_exec_n " failed: %i on \"%V\" using \"%V\"",
                          n, &r->uri, &flcf->split_name);
            return TRV_ERROR;
        }
    }

    // Without a pattern or without a match, the script name is the entire URI and there is no path
    // info.
    f->script_name = r->uri;
    trv_str_null(&f->path_info);

    return TRV_OK;
}

static trv_int_t
trv_http_fastcgi_script_name_variable(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    u_char *p;
    trv_http_fastcgi_ctx_t *f;
    trv_http_fastcgi_loc_conf_t *flcf;

    (void) data;

    if (trv_http_fastcgi_split(r, &f) != TRV_OK) {
        return TRV_ERROR;
    }

    flcf = (trv_http_fastcgi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_fastcgi_module);

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // A name that does not end in a slash is handed out as it is. The length is tested first,
    // because an empty name has no last byte to look at.
    if (f->script_name.len == 0 ||
        f->script_name.data[f->script_name.len - 1] != '/') {
        v->len = f->script_name.len;
        v->data = f->script_name.data;
        return TRV_OK;
    }

    // "/blog/" with the index "index.php" gives 6 + 9 = 15 bytes, "/blog/index.php". The result is
    // built in new memory, so the stored script name keeps its slash and the path info is not
    // affected.
    v->len = f->script_name.len + flcf->index.len;

    v->data = (u_char *) trv_pnalloc(r->pool, v->len);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(v->data, f->script_name.data, f->script_name.len);
    trv_memcpy(p, flcf->index.data, flcf->index.len);

    return TRV_OK;
}

static trv_int_t
trv_http_fastcgi_path_info_variable(trv_http_request_t *r,
                                    trv_http_variable_value_t *v,
                                    uintptr_t data)
{
    trv_http_fastcgi_ctx_t *f;

    (void) data;

    if (trv_http_fastcgi_split(r, &f) != TRV_OK) {
        return TRV_ERROR;
    }

    // An empty path info still counts as found, so the variable yields an empty value rather than
    // a missing one.
    v->len = f->path_info.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = f->path_info.data;

    return TRV_OK;
}
