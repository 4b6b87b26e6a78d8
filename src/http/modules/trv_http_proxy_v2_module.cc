/*
 * Sends a proxied request over HTTP/2 by joining two halves: the proxy supplies the address,
 * settings and header list, and the gRPC client code builds and parses the frames. The handler
 * creates one context holding both halves, installs the upstream callbacks and starts reading the
 * client body. The upstream then drives those callbacks, which find the context again through the
 * request. The response body either becomes shadow buffers for the event pipe or is relayed
 * directly; both ways share the frame state kept in h2.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_request_body.h"
#include "trv_http_upstream.h"
#include "trv_http_proxy_module.h"
#include "trv_http_grpc_module.h"

/*
 * The proxy's HTTP/2 path ("proxy_http_version 2"): the proxy's location
 * settings, address, header list and rewriting with the HTTP/2 client.
 * Unlike gRPC it may buffer the response through the event pipe and send a
 * buffered or generated request body.
 */

typedef struct {
    /* first: the proxy's variables and hooks find their context here */
    trv_http_proxy_ctx_t proxy;
    // The frame state of the HTTP/2 client. Building, parsing and relaying take this part, while
    // calls into the proxy take the other.
    trv_http_grpc_ctx_t h2;
} trv_http_proxy_v2_ctx_t;

static trv_int_t trv_http_proxy_v2_create_request(trv_http_request_t *r);
static trv_int_t trv_http_proxy_v2_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_proxy_v2_process_header(trv_http_request_t *r);
static void trv_http_proxy_v2_abort_request(trv_http_request_t *r);
static void trv_http_proxy_v2_finalize_request(trv_http_request_t *r,
                                               trv_int_t rc);
static trv_int_t trv_http_proxy_v2_filter_init(void *data);
static trv_int_t trv_http_proxy_v2_non_buffered_filter(void *data,
                                                       ssize_t bytes);
static trv_int_t trv_http_proxy_v2_body_filter(trv_event_pipe_t *p,
                                               trv_buf_t *buf);
static void trv_http_proxy_v2_cleanup(void *data);

static trv_http_module_t trv_http_proxy_v2_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

// Has no directives or configuration of its own; it gives this path a context slot and a buffer
// tag.
trv_module_t trv_http_proxy_v2_module = {
    TRV_MODULE_V1,
    &trv_http_proxy_v2_module_ctx, /* module context */
    NULL,                          /* module directives */
    TRV_HTTP_MODULE,               /* module type */
    NULL,                          /* init master */
    NULL,                          /* init module */
    NULL,                          /* init process */
    NULL,                          /* init thread */
    NULL,                          /* exit thread */
    NULL,                          /* exit process */
    NULL,                          /* exit master */
    TRV_MODULE_V1_PADDING};
}

// ALPN puts a length byte before a protocol name: 2, then the two letters of h2.
static trv_str_t trv_http_proxy_v2_alpn = trv_string("\x02h2");

static trv_http_proxy_v2_ctx_t *
trv_http_proxy_v2_ctx(trv_http_request_t *r)
{
    return (trv_http_proxy_v2_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_v2_module);
}

/* the records of this path: a gRPC record is never taken for one */
static void
trv_http_proxy_v2_cleanup(void *data)
{
    (void) data;
}

trv_int_t
trv_http_proxy_v2_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_proxy_v2_ctx_t *ctx;

    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = trv_pcalloc_type<trv_http_proxy_v2_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Two slots share one allocation: the callbacks here look up the whole record, and the proxy's
    // own code looks up its embedded part.
    trv_http_set_ctx(r, ctx, trv_http_proxy_v2_module);
    trv_http_set_ctx(r, &ctx->proxy, trv_http_proxy_module);

    ctx->h2.request = r;
    ctx->h2.proxy = 1;
    // The function does nothing when run. What matters is its address, which sets this path's
    // records apart.
    ctx->h2.cleanup = trv_http_proxy_v2_cleanup;

    if (trv_http_proxy_v2_setup(r, &ctx->proxy) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    // Read after setup has run, because setup supplies the location settings.
    ctx->h2.buffer_size = u->conf->buffer_size;

    u->ssl_alpn_protocol = trv_http_proxy_v2_alpn;
    u->output.tag = (trv_buf_tag_t) &trv_http_proxy_v2_module;

    u->create_request = trv_http_proxy_v2_create_request;
    u->reinit_request = trv_http_proxy_v2_reinit_request;
    u->process_header = trv_http_proxy_v2_process_header;
    u->abort_request = trv_http_proxy_v2_abort_request;
    u->finalize_request = trv_http_proxy_v2_finalize_request;

    // Both ways of passing on the body are prepared, the pipe filter and the plain input filter,
    // since the handler does not choose between them.
    u->pipe =
        (trv_event_pipe_t *) trv_pcalloc(r->pool, sizeof(trv_event_pipe_t));
    if (u->pipe == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->pipe->input_filter = trv_http_proxy_v2_body_filter;
    u->pipe->input_ctx = r;

    u->input_filter_init = trv_http_proxy_v2_filter_init;
    u->input_filter = trv_http_proxy_v2_non_buffered_filter;
    u->input_filter_ctx = r;

    // The upstream starts from the callback once the client body has been read. Codes from
    // TRV_HTTP_SPECIAL_RESPONSE up go back to the caller as errors; otherwise TRV_DONE says that
    // the request continues on its own.
    rc = trv_http_read_client_request_body(r, trv_http_upstream_init);

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return TRV_DONE;
}

static trv_int_t
trv_http_proxy_v2_create_request(trv_http_request_t *r)
{
    trv_http_grpc_request_t req;
    trv_http_proxy_v2_ctx_t *ctx;

    ctx = trv_http_proxy_v2_ctx(r);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    // Fields the proxy leaves alone must read as zero or null in the build step.
    trv_memzero(&req, sizeof(trv_http_grpc_request_t));

    if (trv_http_proxy_v2_request(r, &ctx->proxy, &req) != TRV_OK) {
        return TRV_ERROR;
    }

    // Copied after the proxy's call so that a value set there also reaches the frame code.
    ctx->h2.head = ctx->proxy.head;

    return trv_http_grpc_build_request(&ctx->h2, &req);
}

static trv_int_t
trv_http_proxy_v2_reinit_request(trv_http_request_t *r)
{
    trv_http_proxy_v2_ctx_t *ctx;

    ctx = trv_http_proxy_v2_ctx(r);

    // A missing context is no error here, unlike in the other hooks that need one: there is no
    // stream state to reset.
    if (ctx) {
        trv_http_grpc_reinit(&ctx->h2);
    }

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_v2_process_header(trv_http_request_t *r)
{
    trv_http_proxy_v2_ctx_t *ctx;

    ctx = trv_http_proxy_v2_ctx(r);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    return trv_http_grpc_header_phase(&ctx->h2);
}

static void
trv_http_proxy_v2_abort_request(trv_http_request_t *r)
{
    (void) r;
}

static void
trv_http_proxy_v2_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}

static trv_int_t
trv_http_proxy_v2_filter_init(void *data)
{
    trv_http_proxy_v2_ctx_t *ctx;

    // The filter argument is the request, as set in the handler, and not the context itself.
    ctx = trv_http_proxy_v2_ctx((trv_http_request_t *) data);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    return trv_http_grpc_start_body(&ctx->h2);
}

static trv_int_t
trv_http_proxy_v2_non_buffered_filter(void *data, ssize_t bytes)
{
    trv_http_proxy_v2_ctx_t *ctx;

    ctx = trv_http_proxy_v2_ctx((trv_http_request_t *) data);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    return trv_http_grpc_relay(&ctx->h2, bytes);
}

/* the event pipe's input filter: body pieces shadowing the read buffer */
static trv_int_t
trv_http_proxy_v2_body_filter(trv_event_pipe_t *p, trv_buf_t *buf)
{
    trv_buf_t *b, *prev;
    trv_int_t rc;
    trv_chain_t *cl;
    trv_http_proxy_v2_ctx_t *ctx;

    if (buf->pos == buf->last) {
        return TRV_OK;
    }

    ctx = trv_http_proxy_v2_ctx((trv_http_request_t *) p->input_ctx);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    b = NULL;
    prev = NULL;

    // One read buffer can hold several DATA pieces with framing between them, so each pass parses
    // up to the next piece and queues it. TRV_AGAIN means that the buffer is used up but the
    // stream is not.
    for (;;) {
        rc = trv_http_grpc_process_frames(&ctx->h2, buf);

        if (rc == TRV_DONE) {
            // Zero length left tells the pipe that the body is complete, whatever it expected
            // before.
            p->length = 0;
            break;
        }

        if (rc == TRV_AGAIN) {
            break;
        }

        if (rc != TRV_OK) {
            return TRV_ERROR;
        }

        cl = trv_chain_get_free_buf(p->pool, &p->free);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        // The buffer may come from the free list with old flags and pointers, so it is cleared
        // before use.
        b = cl->buf;
        trv_memzero(b, sizeof(trv_buf_t));

        b->tag = p->tag;
        b->temporary = 1;
        b->recycled = 1;
        // The piece points into the read buffer's memory and copies no bytes, so that buffer must
        // stay untouched until the piece is sent.
        b->start = buf->start;
        b->end = buf->end;
        b->num = buf->num;

        if (trv_http_grpc_take_data(&ctx->h2, buf, b) != TRV_OK) {
            return TRV_ERROR;
        }

        if (p->in) {
            *p->last_in = cl;

        } else {
            p->in = cl;
        }

        p->last_in = &cl->next;

        // Links the pieces in a ring: with two pieces, buf->shadow is the first, its shadow is the
        // second, and the second points back to buf.
        if (prev) {
            prev->shadow = b;

        } else {
            buf->shadow = b;
        }

        prev = b;
    }

    // The buffer held framing but no body bytes. No piece will release it later, so it goes back
    // to the pipe now.
    if (b == NULL) {
        return trv_event_pipe_add_free_buf(p, buf);
    }

    // The last piece closes the ring, and last_shadow marks it as the one whose release frees the
    // read buffer.
    b->shadow = buf;
    b->last_shadow = 1;

    return TRV_OK;
}
