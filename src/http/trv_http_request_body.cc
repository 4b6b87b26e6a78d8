#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_response.h"

/*
 * Discarding a request body that nobody reads.  A request without a body
 * needs nothing but the answer to its Expect header; a request that
 * announced a body is not kept alive and its connection ends with a
 * lingering close, so that body bytes are never read as the next request.
 */

/* answers "Expect: 100-continue" once per request */
static trv_int_t
trv_http_test_expect(trv_http_request_t *r)
{
    ssize_t n;
    trv_str_t *expect;

    if (r->expect_tested || r->headers_in.expect == NULL ||
        r->http_version < TRV_HTTP_VERSION_11 ||
        r->http_version >= TRV_HTTP_VERSION_20) {
        return TRV_OK;
    }

    r->expect_tested = 1;

    expect = &r->headers_in.expect->value;

    if (expect->len != sizeof("100-continue") - 1 ||
        trv_strncasecmp(expect->data, (u_char *) "100-continue",
                        sizeof("100-continue") - 1) != 0) {
        return TRV_OK;
    }

    n = r->connection->send(r->connection,
                            (u_char *) "HTTP/1.1 100 Continue" CRLF CRLF,
                            sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1);

    if (n == sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1) {
        return TRV_OK;
    }

    /* 25 bytes that do not go out at once mean a broken connection */
    r->connection->error = 1;

    return TRV_ERROR;
}

extern "C" trv_int_t
trv_http_discard_request_body(trv_http_request_t *r)
{
    if (r != r->main || r->discard_body || r->request_body) {
        return TRV_OK;
    }

    if (r->stream) {
        /* the stream layer skips the data frames of such a stream */
        return TRV_OK;
    }

    if (trv_http_test_expect(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (r->connection->read->timer_set) {
        trv_event_del_timer(r->connection->read);
    }

    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return TRV_OK;
    }

    r->keepalive = 0;
    r->lingering_close = 1;

    return TRV_OK;
}
