/*
 * A responder's answer to an OCSP request, as the request client reads it:
 * the status line, the headers and the DER body, in pieces of any size.
 * Any bytes must end in a parsed answer or an error, never a read outside
 * the buffer; a complete answer is then checked as a response would be.
 */

#include "fuzz_util.h"
#include "trv_event_openssl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static trv_uint_t handled;

static void
count_handler(trv_ssl_ocsp_ctx_t *ctx)
{
    const u_char *p;
    OCSP_RESPONSE *ocsp;

    handled++;

    if (ctx->response->pos < ctx->response->start ||
        ctx->response->pos > ctx->response->last) {
        abort();
    }

    /* the body as the verification step decodes it */
    p = ctx->response->pos;
    ocsp = d2i_OCSP_RESPONSE(NULL, &p,
                             (long) (ctx->response->last - ctx->response->pos));
    if (ocsp) {
        OCSP_RESPONSE_free(ocsp);
    }
    ERR_clear_error();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t piece, off, n;
    trv_int_t rc;
    trv_ssl_ocsp_ctx_t *ctx;

    if (size > TRV_SSL_OCSP_BUFSIZE) {
        return 0;
    }

    ctx = trv_ssl_ocsp_start(fuzz::quiet_log());
    if (ctx == NULL) {
        return 0;
    }

    ctx->response = trv_create_temp_buf(ctx->pool, size ? size : 1);
    if (ctx->response == NULL) {
        trv_ssl_ocsp_done(ctx);
        return 0;
    }

    ctx->handler = count_handler;
    trv_ssl_ocsp_reset_parser(ctx);
    handled = 0;

    /* the first byte picks how the answer is cut into reads */
    piece = size ? data[0] % 7 + 1 : 1;
    rc = TRV_AGAIN;

    for (off = 0; off < size && rc != TRV_ERROR; off += n) {
        n = size - off < piece ? size - off : piece;
        ctx->response->last = trv_cpymem(ctx->response->last, data + off, n);
        rc = ctx->process(ctx);
    }

    if (rc != TRV_ERROR) {
        ctx->done = 1;
        rc = ctx->process(ctx);

        if ((rc == TRV_DONE) != (handled == 1)) {
            abort();
        }
    }

    trv_ssl_ocsp_done(ctx);

    return 0;
}
