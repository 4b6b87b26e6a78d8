#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

/*
 * slice: a large resource is fetched from the backend in fixed-size byte
 * ranges, one subrequest per further slice, while the client gets a single
 * ordinary response.  $slice_range names the slice to ask for (it goes into
 * the backend's "Range" header and usually the cache key).  Each backend
 * 206 becomes a 200 of the complete resource here, before every other
 * filter, so the range filter cuts the client's own range out of it.
 */

typedef struct {
    size_t size;
} trv_http_slice_loc_conf_t;

/* one per main request; its slice subrequests hold the same pointer */
typedef struct {
    off_t start; /* the next slice to fetch */
    off_t end;   /* where fetching stops */
    trv_str_t range;
    trv_str_t etag;
    off_t complete_length; /* the resource's, from the first slice; 0 before */
    off_t left;            /* the bytes the current slice still owes */
    unsigned last : 1;     /* the main request's own response has ended */
    unsigned active : 1;   /* the current slice's response was accepted */
    unsigned ranged : 1;   /* the range filter cut the client's range out of
                              the main response: the later slices share it */
    trv_http_request_t *sr;
} trv_http_slice_ctx_t;

/* "bytes=" and two offsets with their '-' */
static constexpr size_t TRV_HTTP_SLICE_RANGE_LEN = 47;
static_assert(TRV_HTTP_SLICE_RANGE_LEN >=
                  sizeof("bytes=-") - 1 + 2 * (TRV_OFF_T_LEN - 1),
              "$slice_range fits its area");

static void *trv_http_slice_create_loc_conf(trv_conf_t *cf);
static char *trv_http_slice_merge_loc_conf(trv_conf_t *cf, void *parent,
                                           void *child);
static trv_int_t trv_http_slice_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_slice_init(trv_conf_t *cf);

extern "C" {
trv_int_t trv_http_slice_header_filter(trv_http_request_t *r);
trv_int_t trv_http_slice_body_filter(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_slice_range_variable(trv_http_request_t *r,
                                        trv_http_variable_value_t *v,
                                        uintptr_t data);
}

static trv_command_t trv_http_slice_filter_commands[] = {

    {trv_string("slice"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_slice_loc_conf_t, size), NULL},

    trv_null_command};

static trv_http_module_t trv_http_slice_filter_module_ctx = {
    trv_http_slice_add_variables, /* preconfiguration */
    trv_http_slice_init,          /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_slice_create_loc_conf, /* create location configuration */
    trv_http_slice_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_slice_filter_module = {
    TRV_MODULE_V1,
    &trv_http_slice_filter_module_ctx, /* module context */
    trv_http_slice_filter_commands,    /* module directives */
    TRV_HTTP_MODULE,                   /* module type */
    NULL,                              /* init master */
    NULL,                              /* init module */
    NULL,                              /* init process */
    NULL,                              /* init thread */
    NULL,                              /* exit thread */
    NULL,                              /* exit process */
    NULL,                              /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_str_t trv_http_slice_range_name = trv_string("slice_range");

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

static void *
trv_http_slice_create_loc_conf(trv_conf_t *cf)
{
    trv_http_slice_loc_conf_t *slcf;

    slcf = trv_pcalloc_type<trv_http_slice_loc_conf_t>(cf->pool);
    if (slcf == NULL) {
        return NULL;
    }

    slcf->size = TRV_CONF_UNSET_SIZE;

    return slcf;
}

static char *
trv_http_slice_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_slice_loc_conf_t *prev = (trv_http_slice_loc_conf_t *) parent;
    trv_http_slice_loc_conf_t *conf = (trv_http_slice_loc_conf_t *) child;

    (void) cf;

    trv_conf_merge_size_value(conf->size, prev->size, 0);

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_slice_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var;

    var = trv_http_add_variable(cf, &trv_http_slice_range_name,
                                TRV_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_slice_range_variable;

    return TRV_OK;
}

static trv_int_t
trv_http_slice_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_slice_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_slice_body_filter;

    return TRV_OK;
}

/* a decimal number that must not exceed the largest offset */
static u_char *
trv_http_slice_parse_offset(u_char *p, u_char *last, off_t *value)
{
    off_t n, cutoff, cutlim;

    if (p == last || *p < '0' || *p > '9') {
        return NULL;
    }

    cutoff = TRV_MAX_OFF_T_VALUE / 10;
    cutlim = TRV_MAX_OFF_T_VALUE % 10;

    n = 0;

    while (p < last && *p >= '0' && *p <= '9') {
        if (n >= cutoff && (n > cutoff || *p - '0' > cutlim)) {
            return NULL;
        }

        n = n * 10 + (*p++ - '0');
    }

    *value = n;

    return p;
}

static u_char *
trv_http_slice_skip_spaces(u_char *p, u_char *last)
{
    while (p < last && *p == ' ') {
        p++;
    }

    return p;
}

/* $slice_range of the slice at ctx->start; its last byte is capped so
   that a slice at the very end of the offsets cannot overflow */
static void
trv_http_slice_set_range(trv_http_slice_ctx_t *ctx, off_t size)
{
    off_t last;

    last = ctx->start > TRV_MAX_OFF_T_VALUE - size ? TRV_MAX_OFF_T_VALUE - 1
                                                   : ctx->start + size - 1;

    ctx->range.len =
        trv_sprintf(ctx->range.data, "bytes=%O-%O", ctx->start, last) -
        ctx->range.data;
}

extern "C" off_t
trv_http_slice_get_start(trv_http_request_t *r)
{
    off_t start;
    u_char *p, *last;
    trv_table_elt_t *h;

    /* a client that validates its range would get the whole resource */
    if (r->headers_in.if_range) {
        return 0;
    }

    h = r->headers_in.range;

    if (h == NULL || h->value.len < 7 ||
        trv_strncasecmp(h->value.data, (u_char *) "bytes=", 6) != 0) {
        return 0;
    }

    p = h->value.data + 6;
    last = h->value.data + h->value.len;

    /* several ranges: the slices start from the beginning */
    if (trv_strlchr(p, last, ',')) {
        return 0;
    }

    p = trv_http_slice_skip_spaces(p, last);

    if (trv_http_slice_parse_offset(p, last, &start) == NULL) {
        return 0;
    }

    return start;
}

extern "C" trv_int_t
trv_http_slice_range_variable(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t data)
{
    u_char *p;
    off_t start, size;
    trv_http_slice_ctx_t *ctx;
    trv_http_slice_loc_conf_t *slcf;
    trv_http_core_loc_conf_t *clcf;

    (void) data;

    ctx = (trv_http_slice_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_slice_filter_module);

    if (ctx == NULL) {
        slcf = (trv_http_slice_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_slice_filter_module);

        if (r != r->main || r->headers_out.status || slcf->size == 0) {
            v->not_found = 1;
            return TRV_OK;
        }

        ctx = trv_pcalloc_type<trv_http_slice_ctx_t>(r->pool);
        if (ctx == NULL) {
            return TRV_ERROR;
        }

        trv_http_set_ctx(r, ctx, trv_http_slice_filter_module);

        p = (u_char *) trv_pnalloc(r->pool, TRV_HTTP_SLICE_RANGE_LEN);
        if (p == NULL) {
            return TRV_ERROR;
        }

        size = (off_t) slcf->size;

        /* with ranges off the whole resource goes out, from its start */
        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        start = clcf->max_ranges == 0 ? 0 : trv_http_slice_get_start(r);
        start = (off_t) ((uint64_t) start / (uint64_t) size) * size;

        if (start > TRV_MAX_OFF_T_VALUE - size) {
            start = 0;
        }

        ctx->start = start;
        ctx->range.data = p;

        trv_http_slice_set_range(ctx, size);
    }

    v->data = ctx->range.data;
    v->valid = 1;
    v->not_found = 0;
    v->no_cacheable = 1;
    v->len = ctx->range.len;

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_slice_parse_content_range(trv_http_request_t *r,
                                   trv_http_slice_content_range_t *cr)
{
    u_char *p, *last;
    off_t first, lastbyte, complete;
    trv_table_elt_t *h;

    h = r->headers_out.content_range;

    if (h == NULL || h->value.len < 7 ||
        trv_strncmp(h->value.data, "bytes ", 6) != 0) {
        return TRV_ERROR;
    }

    p = h->value.data + 6;
    last = h->value.data + h->value.len;

    p = trv_http_slice_skip_spaces(p, last);
    p = trv_http_slice_parse_offset(p, last, &first);
    if (p == NULL) {
        return TRV_ERROR;
    }

    p = trv_http_slice_skip_spaces(p, last);
    if (p == last || *p++ != '-') {
        return TRV_ERROR;
    }

    p = trv_http_slice_skip_spaces(p, last);
    p = trv_http_slice_parse_offset(p, last, &lastbyte);
    if (p == NULL || lastbyte == TRV_MAX_OFF_T_VALUE) {
        return TRV_ERROR;
    }

    p = trv_http_slice_skip_spaces(p, last);
    if (p == last || *p++ != '/') {
        return TRV_ERROR;
    }

    p = trv_http_slice_skip_spaces(p, last);

    if (p < last && *p == '*') {
        complete = -1;
        p++;

    } else {
        p = trv_http_slice_parse_offset(p, last, &complete);
        if (p == NULL) {
            return TRV_ERROR;
        }
    }

    p = trv_http_slice_skip_spaces(p, last);
    if (p != last) {
        return TRV_ERROR;
    }

    cr->start = first;
    cr->end = lastbyte + 1;
    cr->complete_length = complete;

    return TRV_OK;
}

extern "C" bool
trv_http_slice_in_slices(trv_http_request_t *r)
{
    return trv_http_get_module_ctx(r, trv_http_slice_filter_module) != NULL;
}

/* checks a slice's response against the whole it is part of */
static __attribute__((noinline)) trv_int_t
trv_http_slice_check_header(trv_http_request_t *r, trv_http_slice_ctx_t *ctx)
{
    off_t end, complete;
    trv_int_t rc;
    trv_http_slice_loc_conf_t *slcf;
    trv_http_slice_content_range_t cr;

    if (r->headers_out.status != TRV_HTTP_PARTIAL_CONTENT) {
        if (r == r->main) {
            /* the backend ignored the range: its answer goes out as it is */
            trv_http_set_ctx(r, NULL, trv_http_slice_filter_module);
            return trv_http_next_header_filter(r);
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "unexpected status code %ui in slice response",
                      r->headers_out.status);
        return TRV_ERROR;
    }

    /* every slice must come from the same version of the resource */
    if (ctx->etag.len) {
        if (r->headers_out.etag == NULL ||
            ctx->etag.len != r->headers_out.etag->value.len ||
            trv_strncmp(ctx->etag.data, r->headers_out.etag->value.data,
                        ctx->etag.len) != 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "etag mismatch in slice response");
            return TRV_ERROR;
        }
    }

    if (r->headers_out.etag) {
        ctx->etag = r->headers_out.etag->value;
    }

    if (trv_http_slice_parse_content_range(r, &cr) != TRV_OK) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "invalid range in slice response");
        return TRV_ERROR;
    }

    if (cr.complete_length == -1) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "no complete length in slice response");
        return TRV_ERROR;
    }

    slcf = (trv_http_slice_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_slice_filter_module);

    /*
     * The length of the whole is the one the first slice gave, which the
     * client was told: a later slice that ends elsewhere would send bytes
     * beyond it, or fewer.
     */
    complete = ctx->complete_length ? ctx->complete_length : cr.complete_length;

    /* min(first + size, complete length), without overflowing the sum */
    if (cr.start >= complete || complete - cr.start <= (off_t) slcf->size) {
        end = complete;

    } else {
        end = cr.start + (off_t) slcf->size;
    }

    if (cr.start != ctx->start || cr.end != end) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "unexpected range in slice response: %O-%O, "
                      "expected: %O-%O",
                      cr.start, cr.end, ctx->start, end);
        return TRV_ERROR;
    }

    ctx->start = end;
    ctx->complete_length = complete;
    ctx->left = end - cr.start;
    ctx->active = 1;

    r->headers_out.status = TRV_HTTP_OK;
    r->headers_out.status_line.len = 0;
    r->headers_out.content_length_n = cr.complete_length;
    r->headers_out.content_offset = cr.start;

    trv_http_drop_header(&r->headers_out.content_range);
    trv_http_drop_header(&r->headers_out.accept_ranges);

    /*
     * The range filter cuts the client's single range out of this piece.
     * A later slice only shares the range the main response was cut to:
     * when the main response went out whole (compressed, with additions,
     * ranges off), each later slice must go out whole as well, and must
     * not parse the client's "Range" against its own piece.
     */
    if (r == r->main || ctx->ranged) {
        r->allow_ranges = 1;
        r->subrequest_ranges = 1;
        r->single_range = 1;
    }

    rc = trv_http_next_header_filter(r);

    if (r != r->main) {
        return rc;
    }

    r->preserve_body = 1;

    if (r->headers_out.status == TRV_HTTP_PARTIAL_CONTENT) {
        ctx->ranged = 1;

        /* the client's range may begin beyond the slice just fetched */
        if (r->headers_out.content_offset - ctx->start >= (off_t) slcf->size) {
            ctx->start = (off_t) slcf->size *
                         (r->headers_out.content_offset / (off_t) slcf->size);
        }

        ctx->end =
            r->headers_out.content_offset + r->headers_out.content_length_n;

    } else {
        /*
         * A whole response that would begin inside the resource: the first
         * slice was chosen for the client's range, which a later filter
         * did not cut after all.  The bytes before this piece were never
         * fetched, so the response cannot be the 200 its header claims.
         */
        if (cr.start != 0 && r->headers_out.status == TRV_HTTP_OK &&
            rc != TRV_ERROR) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "slice response at %O cannot begin a whole "
                          "response",
                          cr.start);
            return TRV_ERROR;
        }

        ctx->end = cr.complete_length;
    }

    return rc;
}

extern "C" trv_int_t
trv_http_slice_header_filter(trv_http_request_t *r)
{
    trv_http_slice_ctx_t *ctx;

    ctx = (trv_http_slice_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_slice_filter_module);
    if (ctx == NULL) {
        return trv_http_next_header_filter(r);
    }

    return trv_http_slice_check_header(r, ctx);
}

extern "C" trv_int_t
trv_http_slice_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_int_t rc;
    trv_chain_t *cl;
    trv_http_slice_ctx_t *ctx;
    trv_http_slice_loc_conf_t *slcf;

    ctx = (trv_http_slice_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_slice_filter_module);

    if (ctx == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    if (r != r->main) {
        for (cl = in; cl; cl = cl->next) {
            ctx->left -= trv_buf_size(cl->buf);
        }

        return trv_http_next_body_filter(r, in);
    }

    /* the response goes on past the main request's own slice */
    for (cl = in; cl; cl = cl->next) {
        ctx->left -= trv_buf_size(cl->buf);

        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            ctx->last = 1;
        }
    }

    rc = trv_http_next_body_filter(r, in);

    if (rc == TRV_ERROR || !ctx->last) {
        return rc;
    }

    if (ctx->sr && !ctx->sr->done) {
        return rc;
    }

    if (!ctx->active) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "missing slice response");
        return TRV_ERROR;
    }

    /* a slice whose backend broke off, or sent more than its range, ends
       the response: the bytes of the next slice would go out in the wrong
       place */
    if (ctx->left > 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "slice response %O bytes short", ctx->left);
        return TRV_ERROR;
    }

    if (ctx->left < 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "slice response %O bytes too long", -ctx->left);
        return TRV_ERROR;
    }

    if (ctx->start >= ctx->end) {
        trv_http_set_ctx(r, NULL, trv_http_slice_filter_module);
        trv_http_send_special(r, TRV_HTTP_LAST);
        return rc;
    }

    if (r->buffered) {
        return rc;
    }

    if (trv_http_subrequest(r, &r->uri, &r->args, &ctx->sr, NULL,
                            TRV_HTTP_SUBREQUEST_CLONE) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(ctx->sr, ctx, trv_http_slice_filter_module);

    slcf = (trv_http_slice_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_slice_filter_module);

    trv_http_slice_set_range(ctx, (off_t) slcf->size);

    ctx->active = 0;

    return rc;
}
