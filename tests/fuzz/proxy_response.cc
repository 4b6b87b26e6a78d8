// A backend's HTTP/1.x answer as the proxy reads it: the status line, the
// header block through the framework's table of known headers, then the
// body through the unbuffered filter the header chose (by length, chunked
// with or without trailers, or until close).  The first byte holds options
// (bit 0: pass trailers, bit 1: the request was HEAD).  The answer is read
// all at once, byte by byte, and split in two at every offset: every way of
// reading it must give the same status, body bytes and trailers, and no
// body byte may come from outside the answer.

#include "fuzz_util.h"
#include "fuzz_upstream.h"

#include "trv_http.h"
#include "trv_http_proxy_module.h"
#include "trv_http_upstream.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
    trv_int_t rc;
    trv_uint_t status;
    std::string body;
    size_t trailers;
    bool keepalive;
    bool body_error;

    bool operator==(const Outcome &o) const
    {
        // bytes after the body's end are only seen when they come in the
        // same read, so a reading in smaller pieces may keep a connection
        // the reading all at once (o) drops, never the other way round
        return rc == o.rc && status == o.status && body == o.body &&
               trailers == o.trailers && body_error == o.body_error &&
               (!o.keepalive || keepalive);
    }
};

size_t
list_count(trv_list_t *l)
{
    size_t n = 0;
    for (trv_list_part_t *p = &l->part; p; p = p->next) {
        n += p->nelts;
    }
    return n;
}

// one reading of the answer, in reads of the given sizes
Outcome
run(const u_char *data, size_t size, const std::vector<size_t> &reads,
    uint8_t options)
{
    static void *ctx[4], *loc[4], *main_conf[4];
    static trv_http_upstream_main_conf_t umcf;

    // modules are not numbered without a cycle: give these their slots
    trv_http_proxy_module.ctx_index = 1;
    trv_http_upstream_module.ctx_index = 2;

    umcf.headers_in_hash = *fuzz::upstream_headers_hash();
    main_conf[2] = &umcf;

    fuzz::Pool pool;

    auto *c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    c->log = fuzz::quiet_log();
    c->pool = pool.pool;

    auto *r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    r->connection = c;
    r->pool = pool.pool;
    r->main = r;
    r->ctx = ctx;
    r->loc_conf = loc;
    r->main_conf = main_conf;
    FUZZ_CHECK(trv_list_init(&r->headers_out.headers, pool.pool, 2,
                             sizeof(trv_table_elt_t)) == TRV_OK);

    auto *conf = trv_pcalloc_type<trv_http_upstream_conf_t>(pool.pool);
    conf->pass_trailers = options & 0x01;
    conf->buffer_size = 256;

    auto *u = trv_pcalloc_type<trv_http_upstream_t>(pool.pool);
    u->conf = conf;
    u->state = trv_pcalloc_type<trv_http_upstream_state_t>(pool.pool);
    u->pipe = trv_pcalloc_type<trv_event_pipe_t>(pool.pool);
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;
    u->process_header = trv_http_proxy_process_status_line;
    u->input_filter = trv_http_proxy_non_buffered_copy_filter;
    u->input_filter_ctx = r;
    FUZZ_CHECK(trv_list_init(&u->headers_in.headers, pool.pool, 8,
                             sizeof(trv_table_elt_t)) == TRV_OK);
    FUZZ_CHECK(trv_list_init(&u->headers_in.trailers, pool.pool, 2,
                             sizeof(trv_table_elt_t)) == TRV_OK);
    r->upstream = u;

    auto *pctx = trv_pcalloc_type<trv_http_proxy_ctx_t>(pool.pool);
    pctx->head = (options & 0x02) != 0;
    ctx[1] = pctx;

    // the answer in memory of its own, so that ASan catches a read beyond it
    u_char *mem = (u_char *) malloc(size ? size : 1);
    if (size) {
        memcpy(mem, data, size);
    }

    trv_buf_t *b = &u->buffer;
    b->start = mem;
    b->pos = mem;
    b->last = mem;
    b->end = mem + size;

    Outcome out{};
    size_t next = 0;

    // the header, read by read, as the framework calls the parser
    for (;;) {
        size_t n = next < reads.size() ? reads[next++] : 0;
        b->last += n;

        out.rc = u->process_header(r);

        while (out.rc == TRV_HTTP_UPSTREAM_EARLY_HINTS) {
            out.rc = u->process_header(r);
        }

        if (out.rc != TRV_AGAIN || next >= reads.size()) {
            break;
        }
    }

    if (out.rc != TRV_OK) {
        FUZZ_CHECK(out.rc == TRV_AGAIN ||
                   out.rc == TRV_HTTP_UPSTREAM_INVALID_HEADER ||
                   out.rc == TRV_ERROR || out.rc >= TRV_HTTP_SPECIAL_RESPONSE);
        free(mem);
        return out;
    }

    out.status = u->headers_in.status_n;
    FUZZ_CHECK(b->pos <= b->last && b->last <= b->end);

    FUZZ_CHECK(trv_http_proxy_input_filter_init(r) == TRV_OK);

    // the relay hands over what came after the header, then each new read
    size_t pending = b->last - b->pos;
    b->last = b->pos;

    auto feed = [&](size_t n) {
        if (n == 0 || u->length == 0 || out.body_error) {
            return;
        }
        if (u->input_filter(r, (ssize_t) n) != TRV_OK) {
            out.body_error = true;
        }
        FUZZ_CHECK(b->last <= b->end);
    };

    feed(pending);

    while (next < reads.size()) {
        feed(reads[next++]);
    }

    for (trv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
        FUZZ_CHECK(cl->buf->pos >= mem && cl->buf->last <= mem + size);
        FUZZ_CHECK(cl->buf->pos <= cl->buf->last);
        out.body.append((const char *) cl->buf->pos,
                        cl->buf->last - cl->buf->pos);
    }

    if (u->headers_in.content_length_n >= 0) {
        FUZZ_CHECK((trv_off_t) out.body.size() <=
                   u->headers_in.content_length_n);
    }

    out.trailers = list_count(&u->headers_in.trailers);
    FUZZ_CHECK(conf->pass_trailers || out.trailers == 0);
    out.keepalive = u->keepalive;

    free(mem);
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::every_reading(data, size, run);
}
