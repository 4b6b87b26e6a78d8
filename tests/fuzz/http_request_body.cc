// The request-body reader on arbitrary client bytes.  The first byte
// chooses a chunked or a length body, a size limit and the length; the
// second a read size: 0 means the body came with the header, otherwise the
// first read's worth came with the header and the rest arrives in reads of
// that size.  The client then closes, so every run ends without waiting.  The
// reader must answer with success, 400 or 413 only; a success holds as many
// bytes as the decoded length (or the length's first bytes); and the discard
// of the same bytes must stop where the reader stopped, leaving the same
// bytes for the next request.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

/* the rest of the client's bytes, in reads of read_size, then the close */
const u_char *pending;
size_t pending_len, read_size;

ssize_t
piece_recv(trv_connection_t *, u_char *buf, size_t size)
{
    size_t n = trv_min(trv_min(size, read_size), pending_len);

    memcpy(buf, pending, n);
    pending += n;
    pending_len -= n;

    return (ssize_t) n;
}

void
no_post(trv_http_request_t *)
{
}

/* the chunked parser driven directly: the decoded bytes, or -1 */
off_t
decode(trv_pool_t *pool, u_char *d, size_t size, u_char *out)
{
    off_t n, len;
    trv_int_t rc;
    trv_buf_t b;
    trv_http_chunked_t ctx;
    trv_http_request_t *r;

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    if (r == NULL) {
        abort();
    }

    memset(&b, 0, sizeof(trv_buf_t));
    memset(&ctx, 0, sizeof(trv_http_chunked_t));
    b.pos = d;
    b.last = d + size;
    len = 0;

    for (;;) {
        rc = trv_http_parse_chunked(r, &b, &ctx, 0);

        if (rc == TRV_OK) {
            n = trv_min(ctx.size, (off_t) (b.last - b.pos));
            memcpy(out + len, b.pos, (size_t) n);
            len += n;
            b.pos += n;
            ctx.size -= n;
            continue;
        }

        return rc == TRV_DONE ? len : -1;
    }
}

struct setup {
    trv_pool_t *pool;
    trv_connection_t *c;
    void **srv;
    void **loc;
};

trv_http_request_t *
request(setup *s, u_char *d, size_t size, trv_uint_t chunked, off_t length)
{
    trv_http_request_t *r;
    trv_buf_t *b;

    r = trv_pcalloc_type<trv_http_request_t>(s->pool);
    b = trv_calloc_buf(s->pool);
    if (r == NULL || b == NULL) {
        abort();
    }

    b->start = b->pos = d;
    b->last = b->end = d + size;
    b->temporary = 1;

    r->connection = s->c;
    r->pool = s->pool;
    r->main = r;
    r->count = 1;
    r->srv_conf = s->srv;
    r->loc_conf = s->loc;
    r->header_in = b;
    r->http_version = TRV_HTTP_VERSION_11;
    r->headers_in.chunked = chunked;
    r->headers_in.content_length_n = chunked ? -1 : length;

    return r;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    static trv_event_t rev;
    trv_int_t rc, drc;
    trv_uint_t chunked, nolimit;
    size_t preread;
    off_t length, got;
    u_char *one, *two, *three, *body, *p;
    setup s;
    trv_chain_t *cl;
    trv_http_request_t *r, *d;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_loc_conf_t *clcf;

    if (size < 2 || size > 16384) {
        return 0;
    }

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
    }

    if (trv_cacheline_size == 0) {
        trv_cacheline_size = 64;
    }

    log.log_level = TRV_LOG_STDERR;
    log.writer = fuzz_log_writer;

    /* no http block numbered the modules: the core one is the only one */
    trv_http_core_module.ctx_index = 0;

    s.pool = trv_create_pool(4096, &log);
    if (s.pool == NULL) {
        return 0;
    }

    chunked = data[0] & 1;
    length = (data[0] >> 1) & 0x3f;
    nolimit = data[0] & 0x80;
    read_size = data[1];
    data += 2;
    size -= 2;

    /* what came with the header; the reads bring the rest */
    preread = read_size ? trv_min(read_size, size) : size;

    s.c = trv_pcalloc_type<trv_connection_t>(s.pool);
    cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(s.pool);
    clcf = trv_pcalloc_type<trv_http_core_loc_conf_t>(s.pool);
    s.srv = (void **) trv_pcalloc(s.pool, (trv_http_core_module.ctx_index + 1) *
                                              sizeof(void *));
    s.loc = (void **) trv_pcalloc(s.pool, (trv_http_core_module.ctx_index + 1) *
                                              sizeof(void *));
    one = (u_char *) trv_pnalloc(s.pool, size + 1);
    two = (u_char *) trv_pnalloc(s.pool, size + 1);
    three = (u_char *) trv_pnalloc(s.pool, size + 1);
    body = (u_char *) trv_pnalloc(s.pool, size + 1);

    if (s.c == NULL || cscf == NULL || clcf == NULL || s.srv == NULL ||
        s.loc == NULL || one == NULL || two == NULL || three == NULL ||
        body == NULL) {
        abort();
    }

    memcpy(one, data, size);
    memcpy(two, data, size);
    memcpy(three, data, size);

    s.c->log = &log;
    s.c->pool = s.pool;
    s.c->recv = piece_recv;
    s.c->read = &rev;
    rev.ready = 1;
    rev.timer_set = 0;

    cscf->large_client_header_buffers.num = 4;
    cscf->large_client_header_buffers.size = 1024;
    /*
     * Bodies stay in memory: a small buffer when everything came with the
     * header, one for all of it when it arrives in reads (a full buffer
     * would go to a temporary file, which this target does not set up).
     */
    clcf->client_body_buffer_size = read_size ? 16384 : 64;
    /* with chunked bodies a limit of 0 means none */
    clcf->client_max_body_size = nolimit ? 0 : 100;
    s.srv[trv_http_core_module.ctx_index] = cscf;
    s.loc[trv_http_core_module.ctx_index] = clcf;

    trv_http_top_request_body_filter = trv_http_request_body_save_filter;

    /* the header buffer has room for the rest, as a large one would */
    r = request(&s, one, preread, chunked, length);
    r->header_in->end = one + size;
    pending = data + preread;
    pending_len = size - preread;
    rc = trv_http_read_client_request_body(r, no_post);

    if (rc != TRV_OK && rc != TRV_HTTP_BAD_REQUEST &&
        rc != TRV_HTTP_REQUEST_ENTITY_TOO_LARGE) {
        abort();
    }

    /* the reader's reference stays only with success */
    if (r->count != (rc == TRV_OK ? 2 : 1)) {
        abort();
    }

    if (rc == TRV_OK) {
        if (!r->request_body->last_saved || r->request_body->rest != 0) {
            abort();
        }

        got = 0;
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            got += cl->buf->last - cl->buf->pos;
        }

        if (chunked ? got != r->headers_in.content_length_n : got != length) {
            abort();
        }

        /* the same bytes as the plain reading */
        if (chunked && decode(s.pool, three, size, body) != got) {
            abort();
        }

        if (!chunked) {
            memcpy(body, data, (size_t) length);
        }

        p = body;
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            if (cl->buf->last != cl->buf->pos) {
                if (memcmp(p, cl->buf->pos, cl->buf->last - cl->buf->pos)) {
                    abort();
                }
                p += cl->buf->last - cl->buf->pos;
            }
        }
    }

    d = request(&s, two, preread, chunked, length);
    d->header_in->end = two + size;
    pending = data + preread;
    pending_len = size - preread;
    drc = trv_http_discard_request_body(d);

    if (drc != TRV_OK && drc != TRV_HTTP_BAD_REQUEST) {
        abort();
    }

    /* both stop at the body's end when there is one */
    if (rc == TRV_OK && preread == size &&
        (drc != TRV_OK || d->header_in->pos - two != r->header_in->pos - one)) {
        abort();
    }

    trv_destroy_pool(s.pool);

    return 0;
}
