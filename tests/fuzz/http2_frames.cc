// The HTTP/2 frame reader on whole client byte streams after the preface:
// a connection is set up as the clear-text switch does it (on a server that
// allows no concurrent stream, so requests are never built), the bytes arrive
// in reads of a size the first input byte chooses, and everything the
// server writes is taken at once. Whatever the frames say, the connection
// ends or goes idle without a crash, a leak or a read outside its buffers.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_posted.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_v2.h"

#include <stdint.h>
#include <string.h>

namespace {

void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

trv_log_t fuzz_log;
trv_cycle_t fuzz_cycle;
trv_atomic_t fuzz_stat;
trv_atomic_t fuzz_active; /* 0 once the connection was closed */

const uint8_t *input;
size_t input_left;
size_t read_size;

ssize_t
fuzz_recv(trv_connection_t *c, u_char *buf, size_t size)
{
    size_t n;

    if (input_left == 0) {
        c->read->ready = 0;
        return TRV_AGAIN;
    }

    n = read_size < size ? read_size : size;
    if (n > input_left) {
        n = input_left;
    }

    memcpy(buf, input, n);
    input += n;
    input_left -= n;

    return (ssize_t) n;
}

trv_chain_t *
fuzz_send_chain(trv_connection_t *, trv_chain_t *in, off_t)
{
    for (trv_chain_t *cl = in; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->last;
    }

    return NULL;
}

struct Env {
    trv_http_core_srv_conf_t cscf;
    trv_http_core_loc_conf_t clcf;
    trv_http_v2_main_conf_t h2mcf;
    trv_http_v2_srv_conf_t h2scf;
    trv_http_v2_loc_conf_t h2lcf;
    void *main_conf[64], *srv_conf[64], *loc_conf[64];
    trv_http_conf_ctx_t ctx;
    trv_http_addr_conf_t addr;
};

Env *
env()
{
    static Env *e;

    if (e) {
        return e;
    }

    trv_pagesize = 4096;
    trv_cacheline_size = 64;

    fuzz_log.log_level = TRV_LOG_INFO;
    fuzz_log.writer = fuzz_log_writer;

    fuzz_cycle.pool = trv_create_pool(16384, &fuzz_log);
    fuzz_cycle.log = &fuzz_log;
    trv_cycle = &fuzz_cycle;

    trv_stat_active = &fuzz_active;
    trv_stat_waiting = &fuzz_stat;
    trv_queue_init(&fuzz_cycle.reusable_connections_queue);

    trv_event_timer_init(&fuzz_log);
    trv_queue_init(&trv_posted_events);

    // modules are not numbered here: give each its own slot
    trv_http_core_module.ctx_index = 0;
    trv_http_v2_module.ctx_index = 1;

    e = new Env();

    e->cscf.client_header_timeout = 60000;
    e->cscf.large_client_header_buffers.num = 4;
    e->cscf.large_client_header_buffers.size = 8192;

    e->clcf.keepalive_timeout = 75000;
    e->clcf.keepalive_requests = 1000;
    e->clcf.send_timeout = 60000;
    e->clcf.lingering_close = TRV_HTTP_LINGERING_OFF;

    // reads are as small as the first input byte says (frames straddle
    // them often) or, with 0, as large as this buffer: a read that holds
    // a whole large header block must not deepen the stack per field
    e->h2mcf.recv_buffer_size = 65536 + TRV_HTTP_V2_STATE_BUFFER_SIZE;
    e->h2scf.enable = 1;
    e->h2scf.pool_size = 4096;
    // no stream is ever served: every HEADERS frame is refused and its
    // block still decoded, so no request (and no configuration for one) is
    // needed, while the refusal and flood limits are reached
    e->h2scf.concurrent_streams = 0;
    e->h2scf.preread_size = 65536;
    e->h2scf.streams_index_mask = 31;
    e->h2lcf.chunk_size = 8192;

    e->main_conf[trv_http_v2_module.ctx_index] = &e->h2mcf;
    e->srv_conf[trv_http_core_module.ctx_index] = &e->cscf;
    e->srv_conf[trv_http_v2_module.ctx_index] = &e->h2scf;
    e->loc_conf[trv_http_core_module.ctx_index] = &e->clcf;
    e->loc_conf[trv_http_v2_module.ctx_index] = &e->h2lcf;

    e->ctx.main_conf = e->main_conf;
    e->ctx.srv_conf = e->srv_conf;
    e->ctx.loc_conf = e->loc_conf;

    return e;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char preface[] = TRV_HTTP_V2_PREFACE;
    trv_pool_t *pool;
    trv_http_connection_t *hc;
    trv_connection_t c;
    trv_event_t rev, wev;
    trv_log_t log;
    Env *e;

    if (size < 1) {
        return 0;
    }

    e = env();

    read_size = data[0] ? data[0] : 65536;
    input = data + 1;
    input_left = size - 1;

    pool = trv_create_pool(4096, &fuzz_log);

    memset(&c, 0, sizeof(c));
    memset(&rev, 0, sizeof(rev));
    memset(&wev, 0, sizeof(wev));
    log = fuzz_log;

    c.fd = INVALID_SOCKET;
    c.pool = pool;
    c.log = &log;
    c.read = &rev;
    c.write = &wev;
    c.recv = fuzz_recv;
    c.send_chain = fuzz_send_chain;

    rev.data = &c;
    rev.log = &log;
    rev.ready = 1;
    wev.data = &c;
    wev.log = &log;
    wev.write = 1;
    wev.ready = 1;

    hc = trv_pcalloc_type<trv_http_connection_t>(pool);
    hc->addr_conf = &e->addr;
    hc->conf_ctx = &e->ctx;
    c.data = hc;

    // the preface was already read by the HTTP/1 side
    c.buffer = trv_create_temp_buf(pool, sizeof(preface));
    c.buffer->last = trv_cpymem(c.buffer->pos, preface, sizeof(preface) - 1);

    fuzz_active = 1;

    trv_http_v2_init(&rev);

    // the events are ours: a close without a socket leaves their timers
    if (rev.timer_set) {
        trv_event_del_timer(&rev);
    }
    if (wev.timer_set) {
        trv_event_del_timer(&wev);
    }
    trv_delete_posted_event(&rev);
    trv_delete_posted_event(&wev);

    if (c.reusable) {
        trv_reusable_connection(&c, 0);
    }

    if (fuzz_active) {
        // still open (perhaps idle): end it as a worker's shutdown would
        trv_http_close_connection(&c);
    }

    return 0;
}
