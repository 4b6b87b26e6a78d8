/*
 * Turns a full 200 response into a partial one in two steps that share a per-request context. The
 * header filter checks whether ranges apply, parses them into half-open intervals [start, end),
 * stores the context and rewrites status and headers; the body filter later finds the context and
 * cuts the buffers to match. Without a context the body passes through untouched, so storing it
 * commits the response to a 206. A single range is cut while buffers stream by, but several ranges
 * need one buffer that covers them.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_range_filter_module.h"

/*
 * Answers "Range" on complete responses: a 206 with one part, a 206
 * "multipart/byteranges" body, a 416, or the full response advertising
 * "Accept-Ranges". The header decision comes late in the header chain, after
 * the filters that change the body; the cutting comes early in the body
 * chain, on the producer's own buffers, before anything reads them.
 */

static trv_int_t trv_http_range_header_filter_init(trv_conf_t *cf);
static trv_int_t trv_http_range_body_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_range_header_filter_module_ctx = {
    NULL,                              /* preconfiguration */
    trv_http_range_header_filter_init, /* postconfiguration */
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL};

static trv_http_module_t trv_http_range_body_filter_module_ctx = {
    NULL,                            /* preconfiguration */
    trv_http_range_body_filter_init, /* postconfiguration */
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL};

extern "C" {
trv_int_t trv_http_range_header_filter(trv_http_request_t *r);
trv_int_t trv_http_range_body_filter(trv_http_request_t *r, trv_chain_t *in);

trv_module_t trv_http_range_header_filter_module = {
    TRV_MODULE_V1,
    &trv_http_range_header_filter_module_ctx, /* module context */
    NULL,                                     /* module directives */
    TRV_HTTP_MODULE,                          /* module type */
    NULL,                                     /* init master */
    NULL,                                     /* init module */
    NULL,                                     /* init process */
    NULL,                                     /* init thread */
    NULL,                                     /* exit thread */
    NULL,                                     /* exit process */
    NULL,                                     /* exit master */
    TRV_MODULE_V1_PADDING};

// A second module for the same job, because the header and body filters sit at different places in
// their chains. The shared context is stored under this one, also by the header filter.
trv_module_t trv_http_range_body_filter_module = {
    TRV_MODULE_V1,
    &trv_http_range_body_filter_module_ctx, /* module context */
    NULL,                                   /* module directives */
    TRV_HTTP_MODULE,                        /* module type */
    NULL,                                   /* init master */
    NULL,                                   /* init module */
    NULL,                                   /* init process */
    NULL,                                   /* init thread */
    NULL,                                   /* exit thread */
    NULL,                                   /* exit process */
    NULL,                                   /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_int_t
trv_http_range_singlepart_header(trv_http_request_t *r,
                                 trv_http_range_filter_ctx_t *ctx);
static trv_int_t
trv_http_range_multipart_header(trv_http_request_t *r,
                                trv_http_range_filter_ctx_t *ctx);
static trv_int_t trv_http_range_not_satisfiable(trv_http_request_t *r);
static trv_int_t trv_http_range_singlepart_body(
    trv_http_request_t *r, trv_http_range_filter_ctx_t *ctx, trv_chain_t *in);
static trv_int_t trv_http_range_test_overlapped(
    trv_http_request_t *r, trv_http_range_filter_ctx_t *ctx, trv_chain_t *in);
static trv_int_t trv_http_range_multipart_body(trv_http_request_t *r,
                                               trv_http_range_filter_ctx_t *ctx,
                                               trv_chain_t *in);

// The filters that were at the head of each chain before these were installed; set once at
// configuration time and called to pass work on.
static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

// The largest signed 64-bit value, 2^63 - 1. Parsed numbers and the sum of range lengths are
// checked against it.
static constexpr off_t TRV_HTTP_RANGE_MAX_OFF = 9223372036854775807LL;

/* an "If-Range" that does not name this very entity asks for all of it */
static bool
trv_http_range_if_range_fails(trv_http_request_t *r)
{
    time_t if_range_time;
    trv_str_t *if_range;
    trv_table_elt_t *etag;

    if_range = &r->headers_in.if_range->value;

    // A closing quote marks the value as an entity tag, which must match the response's tag byte
    // for byte. Anything else is read as a date.
    if (if_range->len >= 2 && if_range->data[if_range->len - 1] == '"') {
        etag = r->headers_out.etag;

        return etag == NULL || etag->value.len != if_range->len ||
               trv_memcmp(etag->value.data, if_range->data, if_range->len) != 0;
    }

    if (r->headers_out.last_modified_time == (time_t) -1) {
        return true;
    }

    if_range_time = trv_parse_http_time(if_range->data, if_range->len);

    // The times must be equal; a later date in the request does not count as a match.
    return if_range_time != r->headers_out.last_modified_time;
}

trv_int_t
trv_http_range_header_filter(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_uint_t ranges;
    trv_table_elt_t *h;
    trv_http_core_loc_conf_t *clcf;
    trv_http_range_filter_ctx_t *ctx;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // These responses go on without "Accept-Ranges": among them are answers other than 200,
    // unknown lengths (-1) and locations where max_ranges is 0. A subrequest takes part only if
    // subrequest_ranges is set.
    if (r->http_version < TRV_HTTP_VERSION_10 ||
        r->headers_out.status != TRV_HTTP_OK ||
        (r != r->main && !r->subrequest_ranges) ||
        r->headers_out.content_length_n == -1 || !r->allow_ranges ||
        clcf->max_ranges == 0) {
        return trv_http_next_header_filter(r);
    }

    // Seven bytes are "bytes=" and at least one more, so the parser can start at offset 6. A
    // header in another unit is ignored and the full entity is sent.
    if (r->headers_in.range == NULL || r->headers_in.range->value.len < 7 ||
        trv_strncasecmp(r->headers_in.range->value.data,
                        (u_char *) "bytes=", 6) != 0) {
        goto next_filter;
    }

    if (r->headers_in.if_range && trv_http_range_if_range_fails(r)) {
        goto next_filter;
    }

    ctx = trv_pcalloc_type<trv_http_range_filter_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    // Taken now because the single-part header later overwrites content_offset with the start of
    // the range.
    ctx->offset = r->headers_out.content_offset;

    // The number of usable ranges accepted before the full entity is sent instead.
    ranges = r->single_range ? 1 : clcf->max_ranges;

    if (r != r->main) {
        trv_http_range_filter_ctx_t *mctx;

        mctx = (trv_http_range_filter_ctx_t *) trv_http_get_module_ctx(
            r->main, trv_http_range_body_filter_module);
        // A subrequest follows the ranges already parsed for the main request. The array header is
        // copied, but the elements are shared. If the main request has no context, the subrequest
        // parses the header itself.
        if (mctx) {
            ctx->ranges = mctx->ranges;
            rc = TRV_OK;
            goto found;
        }
    }

    if (trv_array_init(&ctx->ranges, r->pool, 1, sizeof(trv_http_range_t)) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    rc = trv_http_range_parse(r, ctx, ranges);

    switch (rc) {

    case TRV_OK:
        break;

    case TRV_HTTP_RANGE_NOT_SATISFIABLE:
        return trv_http_range_not_satisfiable(r);

    case TRV_ERROR:
        return TRV_ERROR;

    default: /* TRV_DECLINED */
        goto next_filter;
    }

found:

    // From here on the body filter will cut. The paths that send the full entity must leave before
    // this line, even if some ranges were already parsed.
    trv_http_set_ctx(r, ctx, trv_http_range_body_filter_module);

    r->headers_out.status = TRV_HTTP_PARTIAL_CONTENT;
    // Drops a stored status line so that the old status text does not go out with the 206.
    r->headers_out.status_line.len = 0;

    if (ctx->ranges.nelts == 1) {
        return trv_http_range_singlepart_header(r, ctx);
    }

    return trv_http_range_multipart_header(r, ctx);

next_filter:

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Accept-Ranges");
    trv_str_set(&h->value, "bytes");
    r->headers_out.accept_ranges = h;

    return trv_http_next_header_filter(r);
}

// Fills ctx->ranges from the header. For 1000 bytes, "0-99,-50" yields [0, 100) and [950, 1000).
// TRV_OK means that parts are sent; TRV_HTTP_RANGE_NOT_SATISFIABLE covers bad syntax, overflow and
// a list without a usable range; TRV_DECLINED asks for the full entity. Ranges keep the order of
// the request and are not merged.
trv_int_t
trv_http_range_parse(trv_http_request_t *r, trv_http_range_filter_ctx_t *ctx,
                     trv_uint_t ranges)
{
    u_char *p, *last;
    off_t start, end, size, content_length, cutoff, cutlim;
    trv_uint_t suffix;
    trv_http_range_t *range;
    trv_http_core_loc_conf_t *clcf;

    last = r->headers_in.range->value.data + r->headers_in.range->value.len;
    p = r->headers_in.range->value.data + 6;
    size = 0;
    content_length = r->headers_out.content_length_n;

    // The maximum equals cutoff * 10 + cutlim, so comparing with these before multiplying detects
    // an overflow without causing one.
    cutoff = TRV_HTTP_RANGE_MAX_OFF / 10;
    cutlim = TRV_HTTP_RANGE_MAX_OFF % 10;

    for (;;) {
        start = 0;
        end = 0;
        suffix = 0;

        while (p < last && *p == ' ') {
            p++;
        }

        if (p < last && *p != '-') {
            if (*p < '0' || *p > '9') {
                return TRV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            while (p < last && *p >= '0' && *p <= '9') {
                if (start >= cutoff && (start > cutoff || *p - '0' > cutlim)) {
                    return TRV_HTTP_RANGE_NOT_SATISFIABLE;
                }

                start = start * 10 + (*p++ - '0');
            }

            while (p < last && *p == ' ') {
                p++;
            }

            if (p == last || *p++ != '-') {
                return TRV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            while (p < last && *p == ' ') {
                p++;
            }

            // An open range such as "500-" runs to the end. The end is already exclusive here, so
            // the adjustment further down is skipped.
            if (p == last || *p == ',') {
                end = content_length;
                goto found;
            }

        } else {
            if (p == last) {
                return TRV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            // In the "-N" form the number read into end is a count of trailing bytes, not a
            // position.
            suffix = 1;
            p++;
        }

        if (p == last || *p < '0' || *p > '9') {
            return TRV_HTTP_RANGE_NOT_SATISFIABLE;
        }

        while (p < last && *p >= '0' && *p <= '9') {
            if (end >= cutoff && (end > cutoff || *p - '0' > cutlim)) {
                return TRV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            end = end * 10 + (*p++ - '0');
        }

        while (p < last && *p == ' ') {
            p++;
        }

        if (p < last && *p != ',') {
            return TRV_HTTP_RANGE_NOT_SATISFIABLE;
        }

        if (suffix) {
            // With 1000 bytes, "-50" becomes [950, 1000). "-0" becomes [1000, 1000), which is
            // empty and dropped below.
            if (end < content_length) {
                start = content_length - end;
                end = content_length;

            } else if (content_length > 0) {
                // A suffix at least as long as the entity means all of it.
                start = 0;
                end = content_length;

            } else {
                // An empty entity has no last bytes to cut out, so it is sent whole.
                return TRV_DECLINED;
            }

        } else if (end < content_length) {
            end = end + 1;

        } else {
            end = content_length;
        }

    found:

        // An empty interval is skipped without failing the others: "2000-" on 1000 bytes gives
        // start 2000 and end 1000, and the ranges after it still count.
        if (start < end) {
            // Tested by subtraction, since the addition itself could overflow.
            if (size > TRV_HTTP_RANGE_MAX_OFF - (end - start)) {
                return TRV_HTTP_RANGE_NOT_SATISFIABLE;
            }

            // Skipped ranges do not use up the limit. One usable range too many drops the partial
            // answer altogether instead of cutting the list short.
            if (ranges-- == 0) {
                return TRV_DECLINED;
            }

            range = (trv_http_range_t *) trv_array_push(&ctx->ranges);
            if (range == NULL) {
                return TRV_ERROR;
            }

            range->start = start;
            range->end = end;

            size += end - start;

        } else if (start == 0) {
            return TRV_DECLINED;
        }

        if (p < last && *p == ',') {
            p++;
            continue;
        }

        break;
    }

    // The syntax was good, but no range touches the entity.
    if (ctx->ranges.nelts == 0) {
        return TRV_HTTP_RANGE_NOT_SATISFIABLE;
    }

    if (ctx->ranges.nelts == 1) {
        return TRV_OK;
    }

    // Parts that together exceed the entity must overlap. On 1000 bytes, "0-599,400-999" adds up
    // to 1200, so the full response is cheaper.
    if (size > content_length) {
        return TRV_DECLINED;
    }

    /* without a configured limit, many tiny parts must not cost more than
     * the whole entity would */
    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // Allows 256 bytes of overhead per part and 4096 of slack. On 1000 bytes, 20 one-byte ranges
    // count as 20 + 5120 = 5140, above 5096, and are declined; 19 count as 4883 and pass.
    if (!r->single_range && clcf->max_ranges == 2147483647 &&
        (trv_uint_t) size + 256 * ctx->ranges.nelts >
            (trv_uint_t) content_length + 4096) {
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Replaces an earlier "Content-Range" with a fresh entry that has no value yet. The caller must
// set the value or, on failure, clear the entry's hash.
static trv_int_t
trv_http_range_content_range(trv_http_request_t *r, trv_table_elt_t **hp)
{
    trv_table_elt_t *h;

    trv_http_drop_header(&r->headers_out.content_range);

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Content-Range");
    r->headers_out.content_range = h;
    *hp = h;

    return TRV_OK;
}

static trv_int_t
trv_http_range_singlepart_header(trv_http_request_t *r,
                                 trv_http_range_filter_ctx_t *ctx)
{
    trv_table_elt_t *content_range;
    trv_http_range_t *range;

    // A subrequest supplies part of the main response's body, so its own headers need no range
    // description.
    if (r != r->main) {
        return trv_http_next_header_filter(r);
    }

    if (trv_http_range_content_range(r, &content_range) != TRV_OK) {
        return TRV_ERROR;
    }

    content_range->value.data = (u_char *) trv_pnalloc(
        r->pool, sizeof("bytes -/") - 1 + 3 * TRV_OFF_T_LEN);
    if (content_range->value.data == NULL) {
        // A zero hash takes the entry out of the output, since its value was never set.
        content_range->hash = 0;
        r->headers_out.content_range = NULL;
        return TRV_ERROR;
    }

    range = (trv_http_range_t *) ctx->ranges.elts;

    // Printed before content_length_n is overwritten, because the total after the slash is the
    // full size. For [0, 100) of 1000 bytes the text is "bytes 0-99/1000" and the new length is
    // 100.
    content_range->value.len =
        trv_sprintf(content_range->value.data, "bytes %O-%O/%O", range->start,
                    range->end - 1, r->headers_out.content_length_n) -
        content_range->value.data;

    r->headers_out.content_offset = range->start;
    r->headers_out.content_length_n = range->end - range->start;
    trv_http_drop_header(&r->headers_out.content_length);

    return trv_http_next_header_filter(r);
}

static trv_int_t
trv_http_range_multipart_header(trv_http_request_t *r,
                                trv_http_range_filter_ctx_t *ctx)
{
    off_t len;
    size_t size;
    trv_uint_t i;
    trv_http_range_t *range;
    trv_atomic_uint_t boundary;

    // Room for the longest of the three forms below; the forms without a charset or a type use
    // less.
    size = sizeof(CRLF "--") - 1 + TRV_ATOMIC_T_LEN +
           sizeof(CRLF "Content-Type: ") - 1 + r->headers_out.content_type.len +
           sizeof("; charset=") - 1 + r->headers_out.charset.len +
           sizeof(CRLF "Content-Range: bytes ") - 1;

    ctx->boundary_header.data = (u_char *) trv_pnalloc(r->pool, size);
    if (ctx->boundary_header.data == NULL) {
        return TRV_ERROR;
    }

    /* the text is sized for 32 bits */
    boundary = (trv_atomic_uint_t) (uint32_t) trv_next_temp_number(0);

    /*
     * the boundary header is the same for every part: CRLF, "--", the
     * boundary, then the part's Content-Type and the start of its
     * Content-Range
     */

    if (r->headers_out.content_type_len == r->headers_out.content_type.len &&
        r->headers_out.charset.len) {
        ctx->boundary_header.len =
            trv_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Type: %V; charset=%V" CRLF
                             "Content-Range: bytes ",
                        boundary, &r->headers_out.content_type,
                        &r->headers_out.charset) -
            ctx->boundary_header.data;

    } else if (r->headers_out.content_type.len) {
        ctx->boundary_header.len =
            trv_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Type: %V" CRLF
                             "Content-Range: bytes ",
                        boundary, &r->headers_out.content_type) -
            ctx->boundary_header.data;

    } else {
        ctx->boundary_header.len =
            trv_sprintf(ctx->boundary_header.data,
                        CRLF "--%0muA" CRLF "Content-Range: bytes ", boundary) -
            ctx->boundary_header.data;
    }

    r->headers_out.content_type.data = (u_char *) trv_pnalloc(
        r->pool,
        sizeof("multipart/byteranges; boundary=") - 1 + TRV_ATOMIC_T_LEN);
    if (r->headers_out.content_type.data == NULL) {
        return TRV_ERROR;
    }

    // The lowercase copy belongs to the old type and would no longer match.
    r->headers_out.content_type_lowcase = NULL;

    r->headers_out.content_type.len =
        trv_sprintf(r->headers_out.content_type.data,
                    "multipart/byteranges; boundary=%0muA", boundary) -
        r->headers_out.content_type.data;

    r->headers_out.content_type_len = r->headers_out.content_type.len;
    // The charset now stands in the part headers and must not be appended to the multipart type.
    r->headers_out.charset.len = 0;

    /* the closing "CRLF--boundary--CRLF" */
    len = sizeof(CRLF "--") - 1 + TRV_ATOMIC_T_LEN + sizeof("--" CRLF) - 1;

    range = (trv_http_range_t *) ctx->ranges.elts;

    // Each part adds its boundary header, its range text and its data to the length. For [0, 100)
    // of 1000 bytes the range text is "0-99/1000" and the blank line that ends the part's headers.
    for (i = 0; i < ctx->ranges.nelts; i++) {

        range[i].content_range.data =
            (u_char *) trv_pnalloc(r->pool, 3 * TRV_OFF_T_LEN + 2 + 4);
        if (range[i].content_range.data == NULL) {
            return TRV_ERROR;
        }

        range[i].content_range.len =
            trv_sprintf(range[i].content_range.data, "%O-%O/%O" CRLF CRLF,
                        range[i].start, range[i].end - 1,
                        r->headers_out.content_length_n) -
            range[i].content_range.data;

        len += ctx->boundary_header.len + range[i].content_range.len +
               (range[i].end - range[i].start);
    }

    // Set after the loop, which still prints the entity's size from this field. The sum has to
    // equal what the multipart body filter emits, byte for byte.
    r->headers_out.content_length_n = len;
    trv_http_drop_header(&r->headers_out.content_length);
    trv_http_drop_header(&r->headers_out.content_range);

    return trv_http_next_header_filter(r);
}

static trv_int_t
trv_http_range_not_satisfiable(trv_http_request_t *r)
{
    trv_table_elt_t *content_range;

    r->headers_out.status = TRV_HTTP_RANGE_NOT_SATISFIABLE;

    if (trv_http_range_content_range(r, &content_range) != TRV_OK) {
        return TRV_ERROR;
    }

    content_range->value.data =
        (u_char *) trv_pnalloc(r->pool, sizeof("bytes */") - 1 + TRV_OFF_T_LEN);
    if (content_range->value.data == NULL) {
        content_range->hash = 0;
        r->headers_out.content_range = NULL;
        return TRV_ERROR;
    }

    content_range->value.len =
        trv_sprintf(content_range->value.data, "bytes */%O",
                    r->headers_out.content_length_n) -
        content_range->value.data;

    // Cleared after the size has been printed, because the error response has a body of its own.
    r->headers_out.content_length_n = -1;
    trv_http_drop_header(&r->headers_out.content_length);

    return TRV_HTTP_RANGE_NOT_SATISFIABLE;
}

/* the body of a response that sends ranges */
static __attribute__((noinline)) trv_int_t
trv_http_range_select(trv_http_request_t *r, trv_chain_t *in,
                      trv_http_range_filter_ctx_t *ctx)
{
    // One range may be spread over many buffers and calls; this path keeps its place in
    // ctx->offset.
    if (ctx->ranges.nelts == 1) {
        return trv_http_range_singlepart_body(r, ctx, in);
    }

    /* a buffer without data carries only flags and passes on as it is */
    if (trv_buf_special(in->buf)) {
        return trv_http_next_body_filter(r, in);
    }

    if (trv_http_range_test_overlapped(r, ctx, in) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_range_multipart_body(r, ctx, in);
}

trv_int_t
trv_http_range_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_range_filter_ctx_t *ctx;

    // A call without buffers has nothing to cut but still has to reach the later filters.
    if (in == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    ctx = (trv_http_range_filter_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_range_body_filter_module);

    if (ctx == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_range_select(r, in, ctx);
}

// Trims the producer's buffers in place and chains those that overlap the range. For [500, 700) in
// buffers of 600 and 400 bytes, the first skips 500 and sends 100, and the second drops its last
// 300 and sends 100. The position is kept in the context between calls.
static trv_int_t
trv_http_range_singlepart_body(trv_http_request_t *r,
                               trv_http_range_filter_ctx_t *ctx,
                               trv_chain_t *in)
{
    off_t start, last;
    trv_int_t rc;
    trv_buf_t *buf;
    trv_chain_t *out, *cl, *next, **ll;
    trv_http_range_t *range;

    out = NULL;
    ll = &out;
    range = (trv_http_range_t *) ctx->ranges.elts;

    for (; in; in = in->next) {

        buf = in->buf;

        start = ctx->offset;
        last = ctx->offset + trv_buf_size(buf);

        // Advanced before any trimming, which changes what trv_buf_size would return.
        ctx->offset = last;

        if (trv_buf_special(buf)) {

            // Once the range is finished its last data buffer has carried the end marks, so a
            // later flag buffer is dropped. Before that point, flags such as a flush are passed
            // on.
            if (range->end <= start) {
                continue;
            }

            goto found;
        }

        // The buffer lies wholly outside the range and does not go downstream. It is emptied so
        // that its producer sees it as consumed and can use it again.
        if (range->end <= start || range->start >= last) {
            buf->pos = buf->last;
            buf->file_pos = buf->file_last;
            buf->sync = 1;
            continue;
        }

        if (range->start > start) {
            // A buffer may describe the same bytes both in a file and in memory, so both sets of
            // positions have to move together.
            if (buf->in_file) {
                buf->file_pos += range->start - start;
            }

            if (trv_buf_in_memory(buf)) {
                buf->pos += (size_t) (range->start - start);
            }
        }

        if (range->end <= last) {
            if (buf->in_file) {
                buf->file_last -= last - range->end;
            }

            if (trv_buf_in_memory(buf)) {
                buf->last -= (size_t) (last - range->end);
            }

            // The producer's own end mark may come much later or on a dropped buffer, so the end
            // is marked where the range stops.
            buf->last_in_chain = 1;

            // The end of a subrequest is not the end of the whole response, so it gets
            // last_in_chain alone.
            if (r == r->main) {
                buf->last_buf = 1;
            }
        }

    found:

        cl = trv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        cl->buf = buf;
        cl->next = NULL;

        *ll = cl;
        ll = &cl->next;
    }

    rc = trv_http_next_body_filter(r, out);

    // The links were allocated here and return to the pool, so later filters must not keep them.
    // The buffers still belong to the producer.
    while (out) {
        next = out->next;
        trv_free_chain(r->pool, out);
        out = next;
    }

    return rc;
}

/* the multipart body is cut from one buffer that holds the whole entity */
static trv_int_t
trv_http_range_test_overlapped(trv_http_request_t *r,
                               trv_http_range_filter_ctx_t *ctx,
                               trv_chain_t *in)
{
    off_t size;
    trv_uint_t i;
    trv_buf_t *buf;
    trv_http_range_t *range;

    // A nonzero offset means that body data came in an earlier call or that the response starts
    // inside the entity. Positions in this buffer would then not be entity positions.
    if (ctx->offset) {
        goto overlapped;
    }

    buf = in->buf;

    // The last buffer of a response is taken to hold the entire entity. Otherwise every range has
    // to end inside this one, since no later buffer is consulted.
    if (!buf->last_buf) {
        size = trv_buf_size(buf);
        range = (trv_http_range_t *) ctx->ranges.elts;

        for (i = 0; i < ctx->ranges.nelts; i++) {
            if (range[i].start > size || range[i].end > size) {
                goto overlapped;
            }
        }
    }

    // Marks the entity as used, so a second data buffer is refused by the test at the top.
    ctx->offset = trv_buf_size(buf);

    return TRV_OK;

overlapped:

    trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                  "range in overlapped buffers");

    return TRV_ERROR;
}

static trv_int_t
trv_http_range_multipart_body(trv_http_request_t *r,
                              trv_http_range_filter_ctx_t *ctx, trv_chain_t *in)
{
    trv_buf_t *b, *buf;
    trv_uint_t i;
    trv_chain_t *out, *hcl, *rcl, *dcl, **ll;
    trv_http_range_t *range;

    ll = &out;
    buf = in->buf;
    range = (trv_http_range_t *) ctx->ranges.elts;

    for (i = 0; i < ctx->ranges.nelts; i++) {

        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }

        // Marked as read-only memory because the parts share one copy of these bytes.
        b->memory = 1;
        b->pos = ctx->boundary_header.data;
        b->last = ctx->boundary_header.data + ctx->boundary_header.len;

        hcl = trv_alloc_chain_link(r->pool);
        if (hcl == NULL) {
            return TRV_ERROR;
        }

        hcl->buf = b;

        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }

        b->temporary = 1;
        b->pos = range[i].content_range.data;
        b->last = range[i].content_range.data + range[i].content_range.len;

        rcl = trv_alloc_chain_link(r->pool);
        if (rcl == NULL) {
            return TRV_ERROR;
        }

        rcl->buf = b;

        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }

        // The data is not copied: the new buffer takes over the storage kind and file of the
        // source and points into it.
        b->in_file = buf->in_file;
        b->temporary = buf->temporary;
        b->memory = buf->memory;
        b->mmap = buf->mmap;
        b->file = buf->file;

        // The ranges are offsets from the start of the entity, which is where this buffer begins.
        // They may therefore overlap or come in any order without affecting one another.
        if (buf->in_file) {
            b->file_pos = buf->file_pos + range[i].start;
            b->file_last = buf->file_pos + range[i].end;
        }

        if (trv_buf_in_memory(buf)) {
            b->pos = buf->pos + (size_t) range[i].start;
            b->last = buf->pos + (size_t) range[i].end;
        }

        // Three links per part are joined once they all exist: boundary header, range text, data.
        dcl = trv_alloc_chain_link(r->pool);
        if (dcl == NULL) {
            return TRV_ERROR;
        }

        dcl->buf = b;

        *ll = hcl;
        hcl->next = rcl;
        rcl->next = dcl;
        ll = &dcl->next;
    }

    /* the closing boundary: the first bytes of the boundary header, "--" */
    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_ERROR;
    }

    b->temporary = 1;
    // The end of the response belongs on the closing boundary, so the data buffers above do not
    // carry the source's last_buf.
    b->last_buf = 1;

    b->pos = (u_char *) trv_pnalloc(r->pool, sizeof(CRLF "--") - 1 +
                                                 TRV_ATOMIC_T_LEN +
                                                 sizeof("--" CRLF) - 1);
    if (b->pos == NULL) {
        return TRV_ERROR;
    }

    // Takes CRLF, "--" and the boundary number from the shared header and leaves out its
    // Content-Type. The fixed length relies on the number being printed at its full padded width.
    b->last = trv_cpymem(b->pos, ctx->boundary_header.data,
                         sizeof(CRLF "--") - 1 + TRV_ATOMIC_T_LEN);
    *b->last++ = '-';
    *b->last++ = '-';
    *b->last++ = CR;
    *b->last++ = LF;

    hcl = trv_alloc_chain_link(r->pool);
    if (hcl == NULL) {
        return TRV_ERROR;
    }

    hcl->buf = b;
    hcl->next = NULL;

    *ll = hcl;

    return trv_http_next_body_filter(r, out);
}

static trv_int_t
trv_http_range_header_filter_init(trv_conf_t *cf)
{
    (void) cf;

    // The old head is saved before it is replaced; in the reverse order the filter would call
    // itself. A filter installed later runs earlier.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_range_header_filter;

    return TRV_OK;
}

static trv_int_t
trv_http_range_body_filter_init(trv_conf_t *cf)
{
    (void) cf;

    // Same exchange for the body chain, done separately so that the body filter takes its place by
    // its own module's order.
    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_range_body_filter;

    return TRV_OK;
}
