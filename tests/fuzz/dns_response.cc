/*
 * Fuzz target: DNS answers as the resolver receives them.
 *
 * Each input starts lookups that leave pending queries (A and AAAA of a
 * name, an SRV question and two reverse questions; the process has no
 * connection objects, so nothing goes out and the queries stay pending),
 * then feeds the answers it holds to the message layer as if they came
 * from the server, and finally ends every lookup and drops the resolver.
 *
 * Input: a sequence of records, each a selector byte, a 2-byte length and
 * that many bytes of message.  The selector's low three bits choose the
 * pending query whose identifier is written into the message (0 A, 1 AAAA,
 * 2 SRV, 3 IPv4 PTR, 4 IPv6 PTR, others: the message keeps its own), and
 * its top bit says the message came over TCP.
 */

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_resolver.h"
#include "trv_resolver_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

trv_log_t fuzz_log;
trv_cycle_t fuzz_cycle;

enum { NAME_A, NAME_B, SRV, PTR4, PTR6, NLOOKUPS };

trv_resolver_ctx_t *lookups[NLOOKUPS];
struct sockaddr_in fuzz_sin;
struct sockaddr_in6 fuzz_sin6;

void
discard(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) log;
    (void) level;
    (void) buf;
    (void) len;
}

int
slot_of(trv_resolver_ctx_t *ctx)
{
    for (int i = 0; i < NLOOKUPS; i++) {
        if (lookups[i] == ctx) {
            return i;
        }
    }
    return -1;
}

/* a caller that ends its lookup in the handler, as the modules do */
void
name_handler(trv_resolver_ctx_t *ctx)
{
    int i = slot_of(ctx);

    for (trv_uint_t k = 0; ctx->state == TRV_OK && k < ctx->naddrs; k++) {
        /* touch every result, so that a bad one shows */
        u_char sum = 0;
        const u_char *p = (const u_char *) ctx->addrs[k].sockaddr;
        for (socklen_t j = 0; j < ctx->addrs[k].socklen; j++) {
            sum = (u_char) (sum ^ p[j]);
        }
        volatile u_char keep = sum;
        (void) keep;
    }

    if (i >= 0) {
        lookups[i] = nullptr;
    }

    trv_resolve_name_done(ctx);
}

void
addr_handler(trv_resolver_ctx_t *ctx)
{
    int i = slot_of(ctx);

    if (ctx->state == TRV_OK && ctx->name.len) {
        volatile u_char last = ctx->name.data[ctx->name.len - 1];
        (void) last;
    }

    if (i >= 0) {
        lookups[i] = nullptr;
    }

    trv_resolve_addr_done(ctx);
}

void
init_once()
{
    static bool done;

    if (done) {
        return;
    }

    done = true;

    trv_time_init();

    fuzz_log.log_level = TRV_LOG_DEBUG;
    fuzz_log.writer = discard;

    /* the messages are formatted, but go nowhere, not even the console */
    trv_use_stderr = 0;

    trv_event_timer_init(&fuzz_log);

    /* no connection objects: every send fails and the queries stay */
    fuzz_cycle.log = &fuzz_log;
    fuzz_cycle.new_log = fuzz_log;
    fuzz_cycle.connection_n = 0;
    trv_queue_init(&fuzz_cycle.reusable_connections_queue);
    trv_cycle = &fuzz_cycle;

    fuzz_sin.sin_family = AF_INET;
    fuzz_sin.sin_addr.s_addr = htonl(0xc0000201); /* 192.0.2.1 */

    fuzz_sin6.sin6_family = AF_INET6;
    fuzz_sin6.sin6_addr.s6_addr[0] = 0x20;
    fuzz_sin6.sin6_addr.s6_addr[1] = 0x01;
    fuzz_sin6.sin6_addr.s6_addr[2] = 0x0d;
    fuzz_sin6.sin6_addr.s6_addr[3] = 0xb8;
    fuzz_sin6.sin6_addr.s6_addr[15] = 0x01;
}

void
start_name(trv_resolver_t *r, int slot, const char *name, const char *service)
{
    trv_resolver_ctx_t *ctx = trv_resolve_start(r, nullptr);

    if (ctx == nullptr || ctx == TRV_RESOLVER_NONE) {
        return;
    }

    /* the resolver lower-cases the name in place: give it its own copy */
    static u_char names[NLOOKUPS][64];
    size_t len = strlen(name);
    memcpy(names[slot], name, len);

    ctx->name.len = len;
    ctx->name.data = names[slot];
    if (service) {
        ctx->service.len = strlen(service);
        ctx->service.data = (u_char *) service;
    }
    ctx->handler = name_handler;
    ctx->data = nullptr;
    ctx->timeout = 0;

    lookups[slot] = ctx;

    if (trv_resolve_name(ctx) != TRV_OK) {
        lookups[slot] = nullptr;
    }
}

void
start_addr(trv_resolver_t *r, int slot, struct sockaddr *sa, socklen_t len)
{
    trv_resolver_ctx_t *ctx = trv_resolve_start(r, nullptr);

    if (ctx == nullptr || ctx == TRV_RESOLVER_NONE) {
        return;
    }

    ctx->addr.sockaddr = sa;
    ctx->addr.socklen = len;
    ctx->handler = addr_handler;
    ctx->timeout = 0;

    lookups[slot] = ctx;

    if (trv_resolve_addr(ctx) != TRV_OK) {
        lookups[slot] = nullptr;
    }
}

/* the identifier of the pending query that sel names, or -1 */
int
pending_ident(trv_resolver_t *r, unsigned sel)
{
    trv_str_t name;
    trv_resolver_node_t *rn = nullptr;
    const u_char *q = nullptr;

    switch (sel) {

    case NAME_A:
    case NAME_B:
        name.data = (u_char *) "example.test";
        name.len = sizeof("example.test") - 1;
        rn = trv_resolver_lookup_name(r, &name,
                                      trv_crc32_short(name.data, name.len));
        if (rn) {
            q = sel == NAME_A ? rn->query : rn->query6;
        }
        break;

    case SRV:
        name.data = (u_char *) "_s._tcp.example.test";
        name.len = sizeof("_s._tcp.example.test") - 1;
        rn = trv_resolver_lookup_srv(r, &name,
                                     trv_crc32_short(name.data, name.len));
        if (rn) {
            q = rn->query;
        }
        break;

    case PTR4:
        rn = trv_resolver_lookup_addr(r, 0xc0000201);
        if (rn) {
            q = rn->query;
        }
        break;

    case PTR6:
        rn = trv_resolver_lookup_addr6(
            r, &fuzz_sin6.sin6_addr,
            trv_crc32_short(fuzz_sin6.sin6_addr.s6_addr, 16));
        if (rn) {
            q = rn->query;
        }
        break;
    }

    return q ? (q[0] << 8) | q[1] : -1;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();

    trv_pool_t *pool = trv_create_pool(4096, &fuzz_log);
    if (pool == nullptr) {
        return 0;
    }

    trv_conf_t cf;
    trv_memzero(&cf, sizeof(trv_conf_t));
    cf.pool = pool;
    cf.temp_pool = pool;
    cf.cycle = &fuzz_cycle;
    cf.log = &fuzz_log;

    trv_str_t server = trv_string("127.0.0.1");

    trv_resolver_t *r = trv_resolver_create(&cf, &server, 1);
    if (r == nullptr) {
        trv_destroy_pool(pool);
        return 0;
    }

    start_name(r, NAME_A, "example.test", nullptr);
    start_name(r, NAME_B, "Example.Test.", nullptr);
    start_name(r, SRV, "example.test", "s");
    start_addr(r, PTR4, (struct sockaddr *) &fuzz_sin, sizeof(fuzz_sin));
    start_addr(r, PTR6, (struct sockaddr *) &fuzz_sin6, sizeof(fuzz_sin6));

    /* a message buffer of its own per record, so that overreads show */
    for (size_t i = 0; i + 3 <= size;) {
        unsigned sel = data[i] & 0x07;
        unsigned tcp = data[i] >> 7;
        size_t len = ((size_t) data[i + 1] << 8) | data[i + 2];

        i += 3;

        if (len > size - i) {
            len = size - i;
        }

        u_char *msg = (u_char *) malloc(len ? len : 1);
        if (msg == nullptr) {
            break;
        }

        memcpy(msg, data + i, len);
        i += len;

        int ident = pending_ident(r, sel);
        if (ident >= 0 && len >= 2) {
            msg[0] = (u_char) (ident >> 8);
            msg[1] = (u_char) ident;
        }

        trv_resolver_process_response(r, msg, len, tcp);

        free(msg);
    }

    for (int k = 0; k < NLOOKUPS; k++) {
        trv_resolver_ctx_t *ctx = lookups[k];

        if (ctx == nullptr) {
            continue;
        }

        lookups[k] = nullptr;

        if (k == PTR4 || k == PTR6) {
            trv_resolve_addr_done(ctx);
        } else {
            trv_resolve_name_done(ctx);
        }
    }

    /* the pool's cleanup frees every node left, and the resend timer */
    trv_destroy_pool(pool);

    return 0;
}
