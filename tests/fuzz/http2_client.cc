// A backend's HTTP/2 answer as the HTTP/2 client reads it (gRPC and the
// proxy's HTTP/2 path): the frame reader, the header-block decoder with its
// limits, the control frames and their queued answers, then the body with
// its DATA frames, padding and trailers.  The first byte holds options
// (bit 0: the proxy path, bit 1: the request was HEAD, bit 2: the stream is
// number 3 on a kept connection, bit 3: a stored header read back from the
// cache, whose body the cache sends itself).  The answer is read all at once, byte by
// byte, and split in two at every offset: every way of reading it must give
// the same result, body bytes and trailers, and no body byte may come from
// outside the answer.

#include "fuzz_util.h"
#include "fuzz_upstream.h"

#include "trv_event.h"
#include "trv_http.h"
#include "trv_http_grpc_module.h"
#include "trv_http_upstream.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
    trv_int_t rc;
    trv_uint_t status;
    std::string body;
    std::string fields;
    size_t answers;
    bool done;
    bool body_error;

    bool operator==(const Outcome &o) const
    {
        // bytes after the end of the stream are read only when they come
        // in the same read: what they cause is not compared
        bool ended = done && o.done;

        // a body found wrong is cut where the check met it, which depends
        // on how much of it came in one read
        bool cut = body_error && o.body_error;
        const std::string &shorter =
            body.size() < o.body.size() ? body : o.body;
        const std::string &longer = body.size() < o.body.size() ? o.body : body;

        return rc == o.rc && status == o.status &&
               (body == o.body ||
                (cut && longer.compare(0, shorter.size(), shorter) == 0)) &&
               fields == o.fields && done == o.done &&
               (ended || (answers == o.answers && body_error == o.body_error));
    }
};

void
cleanup(void *data)
{
    (void) data;
}

void
add_fields(std::string &to, trv_list_t *l)
{
    for (trv_list_part_t *p = &l->part; p; p = p->next) {
        auto *h = (trv_table_elt_t *) p->elts;
        for (trv_uint_t i = 0; i < p->nelts; i++) {
            to.append((const char *) h[i].key.data, h[i].key.len);
            to += ':';
            to.append((const char *) h[i].value.data, h[i].value.len);
            to += '\n';
        }
    }
}

// one reading of the answer, in reads of the given sizes
Outcome
run(const u_char *data, size_t size, const std::vector<size_t> &reads,
    uint8_t options)
{
    static void *ctx[4], *loc[4], *main_conf[4];
    static trv_http_upstream_main_conf_t umcf;

    if (trv_posted_events.next == NULL) {
        trv_queue_init(&trv_posted_events);
    }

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

    auto *conf = trv_pcalloc_type<trv_http_upstream_conf_t>(pool.pool);
    conf->buffer_size = 512;

    // the backend connection, with events the reader posts
    auto *bc = trv_pcalloc_type<trv_connection_t>(pool.pool);
    bc->log = fuzz::quiet_log();
    bc->pool = trv_create_pool(256, fuzz::quiet_log());
    bc->read = trv_pcalloc_type<trv_event_t>(pool.pool);
    bc->write = trv_pcalloc_type<trv_event_t>(pool.pool);

    auto *u = trv_pcalloc_type<trv_http_upstream_t>(pool.pool);
    u->conf = conf;
    u->state = trv_pcalloc_type<trv_http_upstream_state_t>(pool.pool);
    u->pipe = trv_pcalloc_type<trv_event_pipe_t>(pool.pool);
    u->peer.connection = bc;
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;
    FUZZ_CHECK(trv_list_init(&u->headers_in.headers, pool.pool, 8,
                             sizeof(trv_table_elt_t)) == TRV_OK);
    FUZZ_CHECK(trv_list_init(&u->headers_in.trailers, pool.pool, 2,
                             sizeof(trv_table_elt_t)) == TRV_OK);
    r->upstream = u;

    auto *h2 = trv_pcalloc_type<trv_http_grpc_ctx_t>(pool.pool);
    h2->request = r;
    h2->cleanup = cleanup;
    h2->buffer_size = conf->buffer_size;
    h2->proxy = options & 0x01;
    h2->head = (options & 0x02) != 0;
    h2->output_closed = 1;

    bool stored = (options & 0x08) != 0;

    if (stored) {
        r->cached = 1;
        u->peer.connection = NULL;

    } else if (options & 0x04) {
        // a kept connection on which stream 1 ended
        FUZZ_CHECK(trv_http_grpc_bind(h2) == TRV_OK);
        h2->connection = NULL;
        u->peer.cached = 1;
    }

    FUZZ_CHECK(trv_http_grpc_bind(h2) == TRV_OK);
    FUZZ_CHECK(h2->id == (stored ? 0u : (options & 0x04) ? 3u : 1u));

    // the answer arrives read by read into a buffer of its own size, so
    // that ASan catches a read beyond it
    u_char *mem = (u_char *) malloc(size + 1);
    trv_buf_t *b = &u->buffer;
    b->start = mem;
    b->pos = mem;
    b->last = mem;
    b->end = mem + size + 1;

    Outcome out{};
    size_t next = 0, taken = 0;

    auto arrive = [&](size_t n) {
        FUZZ_CHECK((size_t) (b->end - b->last) >= n);
        memcpy(b->last, data + taken, n);
        taken += n;
    };

    for (;;) {
        size_t n = next < reads.size() ? reads[next++] : 0;
        arrive(n);
        b->last += n;

        out.rc = trv_http_grpc_header_phase(h2);

        while (out.rc == TRV_HTTP_UPSTREAM_EARLY_HINTS) {
            FUZZ_CHECK(u->headers_in.status_n == 103);
            out.rc = trv_http_grpc_header_phase(h2);
        }

        if (out.rc != TRV_AGAIN || next >= reads.size()) {
            break;
        }
    }

    FUZZ_CHECK(b->pos <= b->last && b->last <= b->end);

    if (out.rc == TRV_OK && stored) {
        out.status = u->headers_in.status_n;
        add_fields(out.fields, &u->headers_in.headers);
        // nothing is ever answered for a stream of no connection
        FUZZ_CHECK(h2->out == NULL);

    } else if (out.rc == TRV_OK) {
        out.status = u->headers_in.status_n;
        FUZZ_CHECK(out.status >= 200 && out.status <= 999);
        add_fields(out.fields, &u->headers_in.headers);

        if (trv_http_grpc_start_body(h2) != TRV_OK) {
            out.body_error = true;
        }

        // the relay is handed what came after the header, then each read
        size_t pending = b->last - b->pos;
        b->last = b->pos;

        auto feed = [&](size_t n, bool fresh) {
            if (n == 0 || u->length == 0 || out.body_error) {
                return;
            }
            if (fresh) {
                arrive(n);
            }
            if (trv_http_grpc_relay(h2, (ssize_t) n) == TRV_ERROR) {
                out.body_error = true;
            }
            FUZZ_CHECK(b->pos <= b->last && b->last <= b->end);
        };

        feed(pending, false);

        while (next < reads.size()) {
            feed(reads[next++], true);
        }

        for (trv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
            FUZZ_CHECK(cl->buf->pos >= mem && cl->buf->last <= mem + size);
            FUZZ_CHECK(cl->buf->pos <= cl->buf->last);
            out.body.append((const char *) cl->buf->pos,
                            cl->buf->last - cl->buf->pos);
        }

        if (h2->length >= 0 && u->headers_in.content_length_n >= 0 &&
            !h2->head) {
            FUZZ_CHECK((trv_off_t) out.body.size() <=
                       u->headers_in.content_length_n);
        }

        add_fields(out.fields, &u->headers_in.trailers);
        out.done = h2->done;

    } else {
        FUZZ_CHECK(out.rc == TRV_AGAIN ||
                   out.rc == TRV_HTTP_UPSTREAM_INVALID_HEADER ||
                   out.rc == TRV_ERROR);
    }

    // every queued answer is a whole control frame of the client's own
    for (trv_chain_t *cl = h2->out; cl; cl = cl->next) {
        size_t len = cl->buf->last - cl->buf->pos;
        FUZZ_CHECK(len == 9 || len == 17 || len == 26);
        out.answers++;
    }

    trv_delete_posted_event(bc->read);
    trv_delete_posted_event(bc->write);
    trv_destroy_pool(bc->pool);
    free(mem);

    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::every_reading(data, size, run);
}
