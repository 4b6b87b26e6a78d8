/*
 * Hooks into the response header chain and compares conditional request headers with the date and
 * ETag of a 200 answer to the main request. The If-Unmodified-Since and If-Match checks run first,
 * and either can end the request with 412. If-Modified-Since and If-None-Match then decide between
 * the full answer and a 304. The helpers return a truth value without changing the request, so the
 * header filter alone rewrites the outgoing headers. The postconfiguration step must have linked
 * the filter before a request reaches it.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Judges the client's validators against the producer's own Last-Modified
 * time and ETag: a failed precondition becomes 412, an unchanged entity 304.
 * It runs before any filter that edits headers or changes the body.
 */

static trv_int_t trv_http_not_modified_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_not_modified_filter_module_ctx = {
    NULL,                              /* preconfiguration */
    trv_http_not_modified_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_not_modified_header_filter(trv_http_request_t *r);
trv_uint_t trv_http_test_if_match(trv_http_request_t *r,
                                  trv_table_elt_t *header, trv_uint_t weak);
trv_uint_t trv_http_test_if_unmodified(trv_http_request_t *r);
trv_uint_t trv_http_test_if_modified(trv_http_request_t *r);

trv_module_t trv_http_not_modified_filter_module = {
    TRV_MODULE_V1,
    &trv_http_not_modified_filter_module_ctx, /* module context */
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
}

// The filter that headed the chain before this one; set once at configuration and called whenever
// the response goes on.
static trv_http_output_header_filter_pt trv_http_next_header_filter;

trv_int_t
trv_http_not_modified_header_filter(trv_http_request_t *r)
{
    if (r->headers_out.status != TRV_HTTP_OK || r != r->main ||
        r->disable_not_modified) {
        return trv_http_next_header_filter(r);
    }

    if (r->headers_in.if_unmodified_since && !trv_http_test_if_unmodified(r)) {
        return trv_http_filter_finalize_request(r, NULL,
                                                TRV_HTTP_PRECONDITION_FAILED);
    }

    if (r->headers_in.if_match &&
        !trv_http_test_if_match(r, r->headers_in.if_match, 0)) {
        return trv_http_filter_finalize_request(r, NULL,
                                                TRV_HTTP_PRECONDITION_FAILED);
    }

    if (r->headers_in.if_modified_since == NULL &&
        r->headers_in.if_none_match == NULL) {
        return trv_http_next_header_filter(r);
    }

    // When both headers are sent, a 304 needs both to report no change. A matching ETag with a
    // date that counts as modified still gives the full answer.
    if (r->headers_in.if_modified_since && trv_http_test_if_modified(r)) {
        return trv_http_next_header_filter(r);
    }

    if (r->headers_in.if_none_match &&
        !trv_http_test_if_match(r, r->headers_in.if_none_match, 1)) {
        return trv_http_next_header_filter(r);
    }

    // A 304 has no body, so the length, type, encoding and range headers describing one are
    // cleared before the later filters see them.
    r->headers_out.status = TRV_HTTP_NOT_MODIFIED;
    r->headers_out.status_line.len = 0;
    r->headers_out.content_type.len = 0;
    r->headers_out.content_length_n = -1;
    trv_http_drop_header(&r->headers_out.content_length);

    r->allow_ranges = 0;
    trv_http_drop_header(&r->headers_out.accept_ranges);
    trv_http_drop_header(&r->headers_out.content_encoding);

    return trv_http_next_header_filter(r);
}

trv_uint_t
trv_http_test_if_unmodified(trv_http_request_t *r)
{
    time_t iums;

    // Without a known modification time the condition cannot be confirmed, so the caller answers
    // 412.
    if (r->headers_out.last_modified_time == (time_t) -1) {
        return 0;
    }

    iums = trv_parse_http_time(r->headers_in.if_unmodified_since->value.data,
                               r->headers_in.if_unmodified_since->value.len);

    // Equal times count as unmodified: with a header time of 1000, a file dated 1000 passes and
    // one dated 1001 fails.
    return iums >= r->headers_out.last_modified_time;
}

trv_uint_t
trv_http_test_if_modified(trv_http_request_t *r)
{
    time_t ims;
    trv_http_core_loc_conf_t *clcf;

    if (r->headers_out.last_modified_time == (time_t) -1) {
        return 1;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // With the check off, the date always counts as modified, so a request carrying
    // If-Modified-Since gets no 304 even if its ETag matches.
    if (clcf->if_modified_since == TRV_HTTP_IMS_OFF) {
        return 1;
    }

    ims = trv_parse_http_time(r->headers_in.if_modified_since->value.data,
                              r->headers_in.if_modified_since->value.len);

    if (ims == r->headers_out.last_modified_time) {
        return 0;
    }

    // A header time of 1000 against a file dated 900 is modified in exact mode, but unchanged
    // otherwise.
    if (clcf->if_modified_since == TRV_HTTP_IMS_EXACT ||
        ims < r->headers_out.last_modified_time) {
        return 1;
    }

    return 0;
}

trv_uint_t
trv_http_test_if_match(trv_http_request_t *r, trv_table_elt_t *header,
                       trv_uint_t weak)
{
    u_char *start, *end, ch;
    trv_str_t etag, *list;

    list = &header->value;

    if (list->len == 1 && list->data[0] == '*') {
        return 1;
    }

    if (r->headers_out.etag == NULL) {
        return 0;
    }

    etag = r->headers_out.etag->value;

    // Weak comparison ignores the W/ prefix on both sides. Only the local pointer and length move,
    // so the ETag header sent to the client keeps its prefix.
    if (weak && etag.len > 2 && etag.data[0] == 'W' && etag.data[1] == '/') {
        etag.len -= 2;
        etag.data += 2;
    }

    start = list->data;
    end = list->data + list->len;

    while (start < end) {

        if (weak && end - start > 2 && start[0] == 'W' && start[1] == '/') {
            start += 2;
        }

        // Later list entries lie within the remaining bytes, so none can fit either; this also
        // keeps the comparison inside the header value.
        if (etag.len > (size_t) (end - start)) {
            return 0;
        }

        if (trv_strncmp(start, etag.data, etag.len) != 0) {
            goto skip;
        }

        start += etag.len;

        while (start < end) {
            ch = *start;

            if (ch != ' ' && ch != '\t') {
                break;
            }

            start++;
        }

        // The match must fill the whole entry. With weak set, ETag "ab" and list "x", W/"ab", the
        // first entry differs, the scan passes the comma and space, drops W/, and matches up to
        // the end.
        if (start == end || *start == ',') {
            return 1;
        }

    skip:

        while (start < end && *start != ',') {
            start++;
        }

        while (start < end) {
            ch = *start;

            if (ch != ' ' && ch != '\t' && ch != ',') {
                break;
            }

            start++;
        }
    }

    return 0;
}

static trv_int_t
trv_http_not_modified_filter_init(trv_conf_t *cf)
{
    (void) cf;

    // Save the old head before replacing it; in the reverse order the filter would call itself
    // without end.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_not_modified_header_filter;

    return TRV_OK;
}
