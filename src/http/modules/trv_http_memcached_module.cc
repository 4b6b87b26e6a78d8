/*
 * Serves a location by plugging callbacks into the upstream machinery. The content handler creates
 * the upstream and a per-request context, which the other callbacks share. Building the request
 * records the key as sent, and parsing the answer compares the echoed key with that record, then
 * sets the status and the value's length. The body filters count down u->length, the bytes still
 * expected, and ctx->rest, the trailer bytes still expected; their difference is what remains of
 * the value. The connection is marked for keepalive only when the answer ended exactly where it
 * should.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"
#include "trv_http_memcached_module.h"

/*
 * Answers GET and HEAD with a value from a memcached server: one "get" for
 * the key in $memcached_key, the value as the body with status 200, a miss
 * as the server's own 404.  The value is relayed unbuffered and checked to
 * end with the protocol's "\r\nEND\r\n" trailer.
 */

static trv_int_t trv_http_memcached_handler(trv_http_request_t *r);
static trv_int_t trv_http_memcached_create_request(trv_http_request_t *r);
static trv_int_t trv_http_memcached_reinit_request(trv_http_request_t *r);
static void trv_http_memcached_abort_request(trv_http_request_t *r);
static void trv_http_memcached_finalize_request(trv_http_request_t *r,
                                                trv_int_t rc);

static void *trv_http_memcached_create_loc_conf(trv_conf_t *cf);
static char *trv_http_memcached_merge_loc_conf(trv_conf_t *cf, void *parent,
                                               void *child);
static char *trv_http_memcached_pass(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);

// "not_found" maps to the 404 bit because a miss is given that status when the answer is parsed.
static trv_conf_bitmask_t trv_http_memcached_next_upstream_masks[] = {
    {trv_string("error"), TRV_HTTP_UPSTREAM_FT_ERROR},
    {trv_string("timeout"), TRV_HTTP_UPSTREAM_FT_TIMEOUT},
    {trv_string("invalid_response"), TRV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {trv_string("not_found"), TRV_HTTP_UPSTREAM_FT_HTTP_404},
    {trv_string("off"), TRV_HTTP_UPSTREAM_FT_OFF},
    {trv_null_string, 0}};

// Also works for nested members such as upstream.local, which lets the generic setters write
// straight into the upstream configuration.
#define TRV_MC_LOC(f) offsetof(trv_http_memcached_loc_conf_t, f)

// All directives but memcached_pass are accepted at the http, server and location levels, and the
// merge hands their values down. memcached_pass is limited to a location or an "if" inside it,
// since it installs that location's handler.
static trv_command_t trv_http_memcached_commands[] = {

    {trv_string("memcached_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_TAKE1,
     trv_http_memcached_pass, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("memcached_bind"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE12,
     trv_http_upstream_bind_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.local), NULL},

    {trv_string("memcached_socket_keepalive"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.socket_keepalive), NULL},

    {trv_string("memcached_connect_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.connect_timeout), NULL},

    {trv_string("memcached_send_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.send_timeout), NULL},

    {trv_string("memcached_buffer_size"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.buffer_size), NULL},

    {trv_string("memcached_read_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.read_timeout), NULL},

    {trv_string("memcached_next_upstream"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.next_upstream),
     &trv_http_memcached_next_upstream_masks},

    {trv_string("memcached_next_upstream_tries"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.next_upstream_tries), NULL},

    {trv_string("memcached_next_upstream_timeout"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_MC_LOC(upstream.next_upstream_timeout), NULL},

    {trv_string("memcached_gzip_flag"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_MC_LOC(gzip_flag),
     NULL},

    trv_null_command};

static trv_http_module_t trv_http_memcached_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_memcached_create_loc_conf, /* create location configuration */
    trv_http_memcached_merge_loc_conf   /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_memcached_module = {
    TRV_MODULE_V1,
    &trv_http_memcached_module_ctx, /* module context */
    trv_http_memcached_commands,    /* module directives */
    TRV_HTTP_MODULE,                /* module type */
    NULL,                           /* init master */
    NULL,                           /* init module */
    NULL,                           /* init process */
    NULL,                           /* init thread */
    NULL,                           /* exit thread */
    NULL,                           /* exit process */
    NULL,                           /* exit master */
    TRV_MODULE_V1_PADDING};

/* what follows every value */
u_char trv_http_memcached_end[] = CRLF "END" CRLF;
}

static trv_str_t trv_http_memcached_key = trv_string("memcached_key");

// Without the NUL of the literal: CR, LF, "END", CR, LF make 7 bytes.
#define TRV_HTTP_MEMCACHED_END (sizeof(trv_http_memcached_end) - 1)

// The unset marks let the merge tell a directive that was not given from one that was given as 0.
static void *
trv_http_memcached_create_loc_conf(trv_conf_t *cf)
{
    trv_http_memcached_loc_conf_t *conf;

    conf = (trv_http_memcached_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_memcached_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by trv_pcalloc():
     *
     *     conf->upstream.bufs.num = 0;
     *     conf->upstream.next_upstream = 0;
     *     conf->upstream.temp_path = NULL;
     */

    conf->upstream.local = (trv_http_upstream_local_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = TRV_CONF_UNSET;
    conf->upstream.next_upstream_tries = TRV_CONF_UNSET_UINT;
    conf->upstream.connect_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = TRV_CONF_UNSET_MSEC;

    conf->upstream.buffer_size = TRV_CONF_UNSET_SIZE;

    /* the fixed members of this module */
    conf->upstream.intercept_404 = 1;
    conf->upstream.intercept_errors = 1;
    // The body is relayed as it arrives, so the busy buffer and temporary file sizes below are
    // simply 0.
    conf->upstream.buffering = 0;
    conf->upstream.force_ranges = 1;
    conf->upstream.cyclic_temp_file = 0;
    // The server is sent nothing but the "get" line, so neither the client's headers nor its body
    // go along.
    conf->upstream.pass_request_headers = 0;
    conf->upstream.pass_request_body = 0;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.busy_buffers_size = 0;
    conf->upstream.max_temp_file_size = 0;
    conf->upstream.temp_file_write_size = 0;
    trv_str_set(&conf->upstream.module, "memcached");

    conf->index = TRV_CONF_UNSET;
    conf->gzip_flag = TRV_CONF_UNSET_UINT;

    return conf;
}

// Each setting takes the location's own value, else the parent's, else the default. A location
// without a read timeout gets 5000 from a server level that says 5 seconds, and 60000 when no
// level sets it.
static char *
trv_http_memcached_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_memcached_loc_conf_t *prev =
        (trv_http_memcached_loc_conf_t *) parent;
    trv_http_memcached_loc_conf_t *conf =
        (trv_http_memcached_loc_conf_t *) child;

    (void) cf;

    trv_conf_merge_ptr_value(conf->upstream.local, prev->upstream.local, NULL);

    trv_conf_merge_value(conf->upstream.socket_keepalive,
                         prev->upstream.socket_keepalive, 0);

    trv_conf_merge_uint_value(conf->upstream.next_upstream_tries,
                              prev->upstream.next_upstream_tries, 0);

    trv_conf_merge_msec_value(conf->upstream.connect_timeout,
                              prev->upstream.connect_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.send_timeout,
                              prev->upstream.send_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.read_timeout,
                              prev->upstream.read_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.next_upstream_timeout,
                              prev->upstream.next_upstream_timeout, 0);

    // The first line of the answer has to fit in this buffer, because parsing waits until its LF
    // is there.
    trv_conf_merge_size_value(conf->upstream.buffer_size,
                              prev->upstream.buffer_size,
                              (size_t) trv_pagesize);

    trv_conf_merge_bitmask_value(
        conf->upstream.next_upstream, prev->upstream.next_upstream,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_ERROR |
         TRV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" overrides any other word given with it: "error timeout off" ends up as "off" alone.
    if (conf->upstream.next_upstream & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->upstream.next_upstream =
            TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    // A plain NULL means unset here. This pointer and the index below both come from
    // memcached_pass, so a block without the directive takes the two from its parent.
    if (conf->upstream.upstream == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
    }

    // Stays unset when no enclosing level has memcached_pass.
    if (conf->index == TRV_CONF_UNSET) {
        conf->index = prev->index;
    }

    // The default of 0 turns the check of the flags field off altogether.
    trv_conf_merge_uint_value(conf->gzip_flag, prev->gzip_flag, 0);

    return TRV_CONF_OK;
}

// Sets the server, the location's content handler and the index of the key variable, which the
// handler and its callbacks rely on at run time.
static char *
trv_http_memcached_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_memcached_loc_conf_t *mlcf =
        (trv_http_memcached_loc_conf_t *) conf;

    trv_str_t *value;
    trv_url_t u;
    trv_http_core_loc_conf_t *clcf;

    (void) cmd;

    // The configuration starts zeroed, so a pointer here means the directive was already seen in
    // this block.
    if (mlcf->upstream.upstream) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = value[1];
    // The argument may name an upstream group instead of a host, so it is not resolved while the
    // URL is parsed.
    u.no_resolve = 1;

    mlcf->upstream.upstream = trv_http_upstream_add(cf, &u, 0);
    if (mlcf->upstream.upstream == NULL) {
        return TRV_CONF_ERROR;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    clcf->handler = trv_http_memcached_handler;

    // For a location "/cache/", a request for "/cache" is redirected to the name with the slash.
    // The length test covers blocks without a name.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    // Looking the name up once here lets each request fetch the variable by number.
    mlcf->index = trv_http_get_variable_index(cf, &trv_http_memcached_key);

    if (mlcf->index == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* run time */

static trv_int_t
trv_http_memcached_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_memcached_ctx_t *ctx;
    trv_http_memcached_loc_conf_t *mlcf;

    // Checked before anything is allocated; other methods get a 405.
    if (!(r->method & (TRV_HTTP_GET | TRV_HTTP_HEAD))) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    // The client's body is not forwarded, yet it must be taken off the connection so that it is
    // not read as the next request.
    rc = trv_http_discard_request_body(r);

    if (rc != TRV_OK) {
        return rc;
    }

    // The protocol has no content type, so it is derived from the request.
    if (trv_http_set_content_type(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    trv_str_set(&u->schema, "memcached://");
    // Marks the output buffers as this module's, which lets the upstream code recognise them and
    // put them on its free list for reuse.
    u->output.tag = (trv_buf_tag_t) &trv_http_memcached_module;

    mlcf = (trv_http_memcached_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_memcached_module);

    u->conf = &mlcf->upstream;

    u->create_request = trv_http_memcached_create_request;
    u->reinit_request = trv_http_memcached_reinit_request;
    u->process_header = trv_http_memcached_process_header;
    u->abort_request = trv_http_memcached_abort_request;
    u->finalize_request = trv_http_memcached_finalize_request;

    // This memory is not zeroed, so every member read later has to be set here; the key stays
    // empty until the request is built.
    ctx = (trv_http_memcached_ctx_t *) trv_palloc(
        r->pool, sizeof(trv_http_memcached_ctx_t));
    if (ctx == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->rest = 0;
    ctx->request = r;
    trv_str_null(&ctx->key);

    // Must come before the upstream starts, since building the request and parsing the answer both
    // fetch the context from the request.
    trv_http_set_ctx(r, ctx, trv_http_memcached_module);

    u->input_filter_init = trv_http_memcached_filter_init;
    u->input_filter = trv_http_memcached_filter;
    // The filters get only this pointer, and find the request and its upstream through
    // ctx->request.
    u->input_filter_ctx = ctx;

    // The upstream goes on after this handler returns TRV_DONE, and the extra reference keeps the
    // request alive until then. It is taken before the start because the upstream may finish the
    // request at once.
    r->main->count++;

    trv_http_upstream_init(r);

    return TRV_DONE;
}

// Writes "get <key>" and CRLF into a single buffer of exactly the computed size, and leaves the
// key as sent in ctx->key.
static trv_int_t
trv_http_memcached_create_request(trv_http_request_t *r)
{
    size_t len;
    uintptr_t escape;
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_memcached_ctx_t *ctx;
    trv_http_variable_value_t *vv;
    trv_http_memcached_loc_conf_t *mlcf;

    mlcf = (trv_http_memcached_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_memcached_module);

    vv = trv_http_get_indexed_variable(r, (trv_uint_t) mlcf->index);

    // An empty key is refused like a missing one, because the command would then have no argument.
    if (vv == NULL || vv->not_found || vv->len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "the \"$memcached_key\" variable is not set");
        return TRV_ERROR;
    }

    // Without a destination the call returns how many bytes need escaping. Each of them grows from
    // one byte to three, hence the factor of 2. For the key "a b" this gives 2, and the length is
    // 4 + 3 + 2 + 2 = 11, the size of "get a%20b" with CRLF.
    escape = 2 * trv_escape_uri(NULL, vv->data, vv->len, TRV_ESCAPE_MEMCACHED);

    len = sizeof("get ") - 1 + vv->len + escape + sizeof(CRLF) - 1;

    b = trv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    r->upstream->request_bufs = cl;

    *b->last++ = 'g';
    *b->last++ = 'e';
    *b->last++ = 't';
    *b->last++ = ' ';

    ctx = (trv_http_memcached_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_memcached_module);

    // Points into the request buffer instead of a copy; both live in the request's pool. It is the
    // escaped form, the one the server repeats in its answer.
    ctx->key.data = b->last;

    if (escape == 0) {
        b->last = trv_cpymem(b->last, vv->data, vv->len);

    } else {
        // With a destination the same function returns the end of what it wrote, hence the cast.
        b->last = (u_char *) trv_escape_uri(b->last, vv->data, vv->len,
                                            TRV_ESCAPE_MEMCACHED);
    }

    // Taken before CRLF is added, so the key ends at its last byte: 5 for "a%20b".
    ctx->key.len = b->last - ctx->key.data;

    *b->last++ = CR;
    *b->last++ = LF;

    return TRV_OK;
}

// The key does not depend on the server, so a retry can use the context as create_request left it.
static trv_int_t
trv_http_memcached_reinit_request(trv_http_request_t *r)
{
    (void) r;
    return TRV_OK;
}

// Parses the first line of the answer: "VALUE <key> <flags> <length>" for a hit, "END" for a miss.
// TRV_AGAIN asks for more data, TRV_HTTP_UPSTREAM_INVALID_HEADER reports an answer that breaks the
// protocol, and TRV_ERROR a failed allocation.
trv_int_t
trv_http_memcached_process_header(trv_http_request_t *r)
{
    u_char *p, *start;
    trv_str_t line;
    trv_uint_t flags;
    trv_table_elt_t *h;
    trv_http_upstream_t *u;
    trv_http_memcached_ctx_t *ctx;
    trv_http_memcached_loc_conf_t *mlcf;

    u = r->upstream;

    for (p = u->buffer.pos; p < u->buffer.last; p++) {
        if (*p == LF) {
            goto found;
        }
    }

    // The buffer position has not moved, so the next call scans the line again from its start with
    // more bytes behind it.
    return TRV_AGAIN;

found:

    line.data = u->buffer.pos;
    line.len = p - u->buffer.pos;

    // The length is tested first because with an LF as the very first byte p - 1 would lie before
    // the data.
    if (line.len == 0 || *(p - 1) != CR) {
        goto no_valid;
    }

    *p = '\0';
    // Only the length drops the CR; the byte stays in the buffer, followed by the NUL written over
    // the LF. "END" with CRLF is now a line of length 3 in a string of 4 characters, and the tests
    // below depend on that.
    line.len--;

    ctx = (trv_http_memcached_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_memcached_module);

    p = u->buffer.pos;

    if (line.len >= sizeof("VALUE ") - 1 &&
        trv_strncmp(p, "VALUE ", sizeof("VALUE ") - 1) == 0) {
        p += sizeof("VALUE ") - 1;

        // The key has to fit in what is left of the line before it is compared. A different key
        // means that the answer belongs to some other command.
        if ((size_t) (u->buffer.pos + line.len - p) < ctx->key.len ||
            trv_strncmp(p, ctx->key.data, ctx->key.len) != 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid key in response \"%V\" "
                          "for key \"%V\"",
                          &line, &ctx->key);

            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        p += ctx->key.len;

        // Refuses a longer key that starts with ours: for "ab", the line "VALUE abc 0 5" passes
        // the comparison and stops here at "c".
        if (*p++ != ' ') {
            goto no_valid;
        }

        /* flags */

        start = p;

        // Leaves p just after the space that ends the flags. The NUL put over the LF stops the
        // loop when there is no such space, and the line is then invalid.
        while (*p) {
            if (*p++ == ' ') {
                mlcf = (trv_http_memcached_loc_conf_t *)
                    trv_http_get_module_loc_conf(r, trv_http_memcached_module);

                // Without a configured flag the field is skipped unread, so its content cannot
                // make the answer fail.
                if (mlcf->gzip_flag) {
                    goto flags;

                } else {
                    goto length;
                }
            }
        }

        goto no_valid;

    flags:

        // One less than the distance, to leave out the space: for "32 " the two digits are
        // converted.
        flags = (trv_uint_t) trv_atoi(start, p - start - 1);

        if (flags == (trv_uint_t) TRV_ERROR) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid flags in response \"%V\" "
                          "for key \"%V\"",
                          &line, &ctx->key);
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // Any common bit is enough: with memcached_gzip_flag 2, flags 3 match and flags 4 do not.
        if (flags & mlcf->gzip_flag) {
            h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
            if (h == NULL) {
                return TRV_ERROR;
            }

            // A nonzero hash marks the header as one to be sent. The pushed element is not zeroed,
            // so the other members are set as well.
            h->hash = 1;
            h->next = NULL;
            trv_str_set(&h->key, "Content-Encoding");
            trv_str_set(&h->value, "gzip");
            h->lowcase_key = NULL;
            // Lets later filters see that the body is already encoded, without searching the
            // header list.
            r->headers_out.content_encoding = h;
        }

    length:

        // The length is everything up to the CR: "5" in "VALUE a 0 5".
        start = p;
        p = line.data + line.len;

        u->headers_in.content_length_n = trv_atoof(start, p - start);

        // The filter init adds the 7 trailer bytes to this number. The largest signed 64-bit value
        // is 9223372036854775807, and 7 less is the bound used here, so the sum cannot overflow.
        if (u->headers_in.content_length_n == -1 ||
            u->headers_in.content_length_n > 9223372036854775800LL) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid length in response \"%V\" "
                          "for key \"%V\"",
                          &line, &ctx->key);
            // A number above the bound would otherwise stay behind as the length of the answer.
            u->headers_in.content_length_n = -1;
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.status_n = 200;
        u->state->status = 200;
        // p stands at the CR, so this steps over two bytes to the first byte of the value. What
        // was read beyond the line stays in the buffer as the start of the body.
        u->buffer.pos = p + sizeof(CRLF) - 1;

        return TRV_OK;
    }

    // The buffer still has the CR, and the NUL stands where the LF was, so this matches the whole
    // line and not just a prefix.
    if (trv_strcmp(p, "END\x0d") == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "key: \"%V\" was not found by memcached", &ctx->key);

        u->headers_in.content_length_n = 0;
        u->headers_in.status_n = 404;
        u->state->status = 404;
        // The complete answer, 5 bytes, is consumed here, so there is no trailer left to expect
        // for a miss.
        u->buffer.pos = p + sizeof("END" CRLF) - 1;

        /* bytes after the answer belong to no request: not kept then */
        u->keepalive = (u->buffer.pos == u->buffer.last);

        return TRV_OK;
    }

no_valid:

    // Measures the text for the log anew, because not every jump here has a usable line length. It
    // stops at the NUL too, which may have replaced the LF.
    line.data = u->buffer.pos;
    line.len = 0;

    while (line.data + line.len < u->buffer.last && line.data[line.len] != CR &&
           line.data[line.len] != LF && line.data[line.len] != '\0') {
        line.len++;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "memcached sent invalid response: \"%V\"", &line);

    return TRV_HTTP_UPSTREAM_INVALID_HEADER;
}

// Sets the counters once the first line is parsed. A value of 5 bytes gives u->length 12 and rest
// 7; a miss has no body at all.
trv_int_t
trv_http_memcached_filter_init(void *data)
{
    trv_http_memcached_ctx_t *ctx = (trv_http_memcached_ctx_t *) data;

    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    if (u->headers_in.status_n != 404) {
        u->length = u->headers_in.content_length_n + TRV_HTTP_MEMCACHED_END;
        ctx->rest = TRV_HTTP_MEMCACHED_END;

    } else {
        u->length = 0;
    }

    return TRV_OK;
}

// Takes the bytes just read, which start at b->last, and either checks them as trailer or queues
// them as output. A wrong trailer is not returned as an error: the body is ended by setting
// u->length to 0, and the connection is not kept. TRV_ERROR means that no output buffer could be
// had.
trv_int_t
trv_http_memcached_filter(void *data, ssize_t bytes)
{
    trv_http_memcached_ctx_t *ctx = (trv_http_memcached_ctx_t *) data;

    u_char *last;
    trv_buf_t *b;
    trv_chain_t *cl, **ll;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;
    b = &u->buffer;

    // Equal counters mean that the value is complete, which holds from the start for an empty one.
    // When 3 trailer bytes have been seen, rest is 4 and the comparison starts at offset 3 of the
    // trailer, at the "N".
    if (u->length == (trv_off_t) ctx->rest) {
        /* only the trailer is still missing */

        if ((trv_off_t) bytes > u->length ||
            trv_strncmp(b->last,
                        trv_http_memcached_end + TRV_HTTP_MEMCACHED_END -
                            ctx->rest,
                        bytes) != 0) {
            trv_log_error(TRV_LOG_ERR, ctx->request->connection->log, 0,
                          "memcached sent invalid trailer");

            u->length = 0;
            ctx->rest = 0;
            u->keepalive = 0;

            return TRV_OK;
        }

        // Both counters go down together and stay equal, so the next call comes here again.
        // b->last is not moved, which keeps trailer bytes out of the output.
        u->length -= bytes;
        ctx->rest -= bytes;

        if (u->length == 0) {
            u->keepalive = 1;
        }

        return TRV_OK;
    }

    // Leaves ll at the last next pointer, or at u->out_bufs itself when the chain is empty, so the
    // new link is added at the end and the bytes keep their order.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    cl = trv_chain_get_free_buf(ctx->request->pool, &u->free_bufs);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    // Flushing passes each piece on without waiting for more. The memory flag says that the bytes
    // are only referred to and must not be changed.
    cl->buf->flush = 1;
    cl->buf->memory = 1;

    *ll = cl;

    // Nothing is copied: the output buffer covers the new bytes inside u->buffer.
    last = b->last;
    cl->buf->pos = last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    // All bytes belong to the value. With u->length 12, a read of 5 passes and leaves 7, equal to
    // rest, so the next call checks the trailer.
    if (bytes <= (ssize_t) (u->length - TRV_HTTP_MEMCACHED_END)) {
        u->length -= bytes;
        return TRV_OK;
    }

    /* the value ends inside these bytes: the rest starts the trailer */

    last += (size_t) (u->length - TRV_HTTP_MEMCACHED_END);

    // With u->length 12 and a read of 8, the value ends after 5 bytes and the other 3 must be CR,
    // LF and "E". More than rest bytes would mean data after the trailer; testing that first also
    // keeps the comparison inside the trailer.
    if ((size_t) (b->last - last) > ctx->rest ||
        trv_strncmp(last, trv_http_memcached_end, b->last - last) != 0) {
        trv_log_error(TRV_LOG_ERR, ctx->request->connection->log, 0,
                      "memcached sent invalid trailer");

        // Both ends are pulled back to the end of the value, so the client still gets the value
        // but none of the bytes after it.
        b->last = last;
        cl->buf->last = last;
        u->length = 0;
        ctx->rest = 0;
        u->keepalive = 0;

        return TRV_OK;
    }

    // Continuing the example, rest becomes 4 and u->length is set to the same 4, the equality that
    // the next call tests.
    ctx->rest -= b->last - last;
    b->last = last;
    cl->buf->last = last;
    u->length = ctx->rest;

    if (u->length == 0) {
        // The whole trailer came with the end of the value, so nothing of this answer is left on
        // the connection.
        u->keepalive = 1;
    }

    return TRV_OK;
}

// The context and the request buffer come from the request's pool, so an aborted request has
// nothing to release here.
static void
trv_http_memcached_abort_request(trv_http_request_t *r)
{
    (void) r;
}

// Empty for the same reason, whatever the result code.
static void
trv_http_memcached_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}
