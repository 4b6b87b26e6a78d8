// A backend's answer as the framework and its modules read it.  The first
// byte chooses the reader and its options, the second how many bytes each
// read brings (0: all at once):
//  - bit 0x80 clear: a memcached answer for the key that runs up to the
//    first NUL (bit 0x01 sets memcached_gzip_flag 2): the answer line, then
//    the value and its trailer through the module's body filter;
//  - bit 0x80 set: an HTTP status line and header block, every line going
//    through the framework's table of known response headers.
// Nothing may be read outside the answer; a value never yields more bytes
// than its announced length; an accepted header never has both a length
// and chunked coding, nor a negative length.

#include "fuzz_util.h"
#include "fuzz_upstream.h"

#include "trv_http.h"
#include "trv_http_memcached_module.h"
#include "trv_http_upstream.h"

#include <string.h>

namespace {

struct Env {
    trv_http_request_t *r;
    trv_http_upstream_t *u;
    trv_http_memcached_loc_conf_t *mlcf;
};

Env
make_request(trv_pool_t *pool)
{
    static void *ctx[4], *loc[4], *main_conf[4];
    static trv_http_upstream_main_conf_t umcf;

    // modules are not numbered without a cycle: give these their slots
    trv_http_memcached_module.ctx_index = 1;
    trv_http_upstream_module.ctx_index = 2;

    umcf.headers_in_hash = *fuzz::upstream_headers_hash();
    main_conf[2] = &umcf;

    auto *c = trv_pcalloc_type<trv_connection_t>(pool);
    c->log = fuzz::quiet_log();
    c->pool = pool;

    Env e;
    e.r = trv_pcalloc_type<trv_http_request_t>(pool);
    e.r->connection = c;
    e.r->pool = pool;
    e.r->main = e.r;
    e.r->ctx = ctx;
    e.r->loc_conf = loc;
    e.r->main_conf = main_conf;
    FUZZ_CHECK(trv_list_init(&e.r->headers_out.headers, pool, 2,
                             sizeof(trv_table_elt_t)) == TRV_OK);

    e.mlcf = trv_pcalloc_type<trv_http_memcached_loc_conf_t>(pool);
    loc[1] = e.mlcf;

    e.u = trv_pcalloc_type<trv_http_upstream_t>(pool);
    e.u->conf = &e.mlcf->upstream;
    e.u->state = trv_pcalloc_type<trv_http_upstream_state_t>(pool);
    e.u->headers_in.content_length_n = -1;
    e.u->headers_in.last_modified_time = -1;
    FUZZ_CHECK(trv_list_init(&e.u->headers_in.headers, pool, 8,
                             sizeof(trv_table_elt_t)) == TRV_OK);
    e.r->upstream = e.u;

    return e;
}

// the answer in memory of its own, so that ASan catches a read beyond it
struct Answer {
    u_char *data;
    size_t size;

    Answer(const uint8_t *p, size_t n) : size(n)
    {
        data = (u_char *) malloc(n ? n : 1);
        if (n) {
            memcpy(data, p, n);
        }
    }
    ~Answer()
    {
        free(data);
    }
};

// reads with the hook until it stops asking for more
trv_int_t
read_header(Env &e, Answer &a, size_t step, trv_int_t (*hook)(Env &))
{
    trv_buf_t *b = &e.u->buffer;

    b->start = a.data;
    b->pos = a.data;
    b->end = a.data + a.size;
    b->last = step ? a.data : b->end;

    for (;;) {
        if (step) {
            size_t left = b->end - b->last;
            b->last += step < left ? step : left;
        }

        trv_int_t rc = hook(e);

        if (rc != TRV_AGAIN || b->last == b->end) {
            return rc;
        }
    }
}

trv_int_t
memcached_hook(Env &e)
{
    return trv_http_memcached_process_header(e.r);
}

void
memcached(Env &e, const uint8_t *data, size_t size, size_t step)
{
    const uint8_t *nul = (const uint8_t *) memchr(data, 0, size);
    size_t klen = nul ? (size_t) (nul - data) : 0;

    auto *ctx = trv_pcalloc_type<trv_http_memcached_ctx_t>(e.r->pool);
    ctx->request = e.r;
    ctx->key.len = klen;
    ctx->key.data = (u_char *) trv_pnalloc(e.r->pool, klen + 1);
    memcpy(ctx->key.data, data, klen);
    e.r->ctx[1] = ctx;

    if (nul) {
        data = nul + 1;
        size -= klen + 1;
    }

    Answer a(data, size);
    trv_int_t rc = read_header(e, a, step, memcached_hook);

    if (rc != TRV_OK) {
        FUZZ_CHECK(rc == TRV_AGAIN || rc == TRV_HTTP_UPSTREAM_INVALID_HEADER);
        return;
    }

    trv_http_upstream_t *u = e.u;
    trv_buf_t *b = &u->buffer;

    FUZZ_CHECK(u->headers_in.status_n == 200 || u->headers_in.status_n == 404);
    FUZZ_CHECK(b->pos <= b->last && b->last <= b->end);
    FUZZ_CHECK(u->headers_in.content_length_n >= 0);

    FUZZ_CHECK(trv_http_memcached_filter_init(ctx) == TRV_OK);

    // the relay hands over what came after the line, then each new read,
    // always at b->last, where the filter left it
    size_t done = b->pos - a.data;
    size_t from = done;
    b->last = b->pos;

    while (from < a.size && u->length != 0) {
        size_t left = a.size - from;
        size_t n = (step && step < left) ? step : left;
        FUZZ_CHECK(b->last + n <= b->end);
        memmove(b->last, a.data + from, n);
        from += n;
        FUZZ_CHECK(trv_http_memcached_filter(ctx, (ssize_t) n) == TRV_OK);
        FUZZ_CHECK(b->last <= b->end);
    }

    trv_off_t relayed = 0;

    for (trv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
        FUZZ_CHECK(cl->buf->pos >= a.data && cl->buf->last <= a.data + a.size);
        FUZZ_CHECK(cl->buf->pos <= cl->buf->last);
        relayed += cl->buf->last - cl->buf->pos;
    }

    FUZZ_CHECK(relayed <= u->headers_in.content_length_n);
    FUZZ_CHECK(u->length >= 0);
}

struct HeaderState {
    trv_http_status_t status;
    bool status_done;
};

HeaderState *header_state;

trv_int_t
header_hook(Env &e)
{
    trv_http_request_t *r = e.r;
    trv_http_upstream_t *u = e.u;
    trv_int_t rc;

    if (!header_state->status_done) {
        rc = trv_http_parse_status_line(r, &u->buffer, &header_state->status);
        if (rc != TRV_OK) {
            return rc == TRV_ERROR ? TRV_HTTP_UPSTREAM_INVALID_HEADER : rc;
        }
        u->headers_in.status_n = header_state->status.code;
        header_state->status_done = true;
        r->state = 0;
    }

    for (;;) {
        rc = trv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == TRV_OK) {
            trv_str_t name, value;
            name.len = r->header_name_end - r->header_name_start;
            name.data = r->header_name_start;
            value.len = r->header_end - r->header_start;
            value.data = r->header_start;

            u_char *lc = (u_char *) trv_pnalloc(r->pool, name.len + 1);
            trv_strlow(lc, name.data, name.len);

            rc = trv_http_upstream_header_line(r, u, &name, &value,
                                               r->header_hash, lc);
            if (rc != TRV_OK) {
                return rc;
            }
            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            return TRV_OK;
        }

        if (rc == TRV_AGAIN) {
            return rc;
        }

        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }
}

void
header_block(Env &e, const uint8_t *data, size_t size, size_t step)
{
    HeaderState state;
    memset(&state, 0, sizeof(state));
    header_state = &state;

    // the header-line parser writes nothing, but the values stay readable
    Answer a(data, size);
    trv_int_t rc = read_header(e, a, step, header_hook);

    trv_http_upstream_headers_in_t *h = &e.u->headers_in;

    if (rc == TRV_OK) {
        FUZZ_CHECK(!(h->chunked && h->content_length));
        FUZZ_CHECK(h->content_length == NULL || h->content_length_n >= 0);
        // three digits, which the status-line parser may start with 0
        FUZZ_CHECK(h->status_n <= 999);
    } else {
        FUZZ_CHECK(rc == TRV_AGAIN || rc == TRV_HTTP_UPSTREAM_INVALID_HEADER);
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
    }

    fuzz::quiet_log();

    if (size < 2) {
        return 0;
    }

    uint8_t mode = data[0];
    size_t step = data[1];

    fuzz::Pool pool;
    Env e = make_request(pool.pool);

    e.mlcf->gzip_flag = (mode & 0x01) ? 2 : 0;

    if (mode & 0x80) {
        header_block(e, data + 2, size - 2, step);
    } else {
        memcached(e, data + 2, size - 2, step);
    }

    return 0;
}
