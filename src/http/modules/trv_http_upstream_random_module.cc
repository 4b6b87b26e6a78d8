/*
 * Picks peers by weighted random draws. A table lays the primary peers end to end on a line of
 * weights, and a random point on it is turned into a peer's index by binary search. Draws repeat
 * until a usable peer comes up; the getters differ in whether one or two are drawn and in the
 * locks they take. The table is shared by the requests of a process, while the count of refused
 * draws belongs to one request. Round robin takes over when the table cannot serve or the draws
 * run out.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * A server drawn at random in proportion to its weight, or, with "two",
 * the less loaded of two different servers drawn so.
 */

typedef struct {
    trv_http_upstream_rr_peer_t *peer;
    // Where the peer's stretch of the weight line begins; it ends where the next entry begins, or
    // at the total weight for the last one.
    trv_uint_t range;
} trv_http_upstream_random_range_t;

typedef struct {
    trv_uint_t two;
    trv_uint_t config;
    // NULL until built, and again if a rebuild on the heap fails; the getters then fall back to
    // round robin.
    trv_http_upstream_random_range_t *ranges;
} trv_http_upstream_random_srv_conf_t;

typedef struct {
    /* first, so that the round-robin functions take this record */
    trv_http_upstream_rr_peer_data_t rrp;
    trv_http_upstream_random_srv_conf_t *conf;
    // Refused draws, summed over all attempts of the request and not reset between them. Once past
    // the limit, later attempts go straight to round robin.
    u_char tries;
} trv_http_upstream_random_peer_data_t;

/* more refusals than this and round robin decides */
#define TRV_HTTP_UPSTREAM_RANDOM_TRIES 20

static trv_int_t
trv_http_upstream_init_random(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us);
static void *trv_http_upstream_random_create_conf(trv_conf_t *cf);
static char *trv_http_upstream_random(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);

static trv_command_t trv_http_upstream_random_commands[] = {

    {trv_string("random"),
     TRV_HTTP_UPS_CONF | TRV_CONF_NOARGS | TRV_CONF_TAKE12,
     trv_http_upstream_random, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_random_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    trv_http_upstream_random_create_conf, /* create server configuration */
    NULL,                                 /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_random_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_random_module_ctx, /* module context */
    trv_http_upstream_random_commands,    /* module directives */
    TRV_HTTP_MODULE,                      /* module type */
    NULL,                                 /* init master */
    NULL,                                 /* init module */
    NULL,                                 /* init process */
    NULL,                                 /* init thread */
    NULL,                                 /* exit thread */
    NULL,                                 /* exit process */
    NULL,                                 /* exit master */
    TRV_MODULE_V1_PADDING};

trv_int_t trv_http_upstream_init_random_peer(trv_http_request_t *r,
                                             trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_random_peer(trv_peer_connection_t *pc,
                                            void *data);
trv_int_t trv_http_upstream_get_random2_peer(trv_peer_connection_t *pc,
                                             void *data);
trv_int_t trv_http_upstream_update_random(trv_pool_t *pool,
                                          trv_http_upstream_srv_conf_t *us);
trv_uint_t
trv_http_upstream_peek_random_peer(trv_http_upstream_rr_peers_t *peers,
                                   trv_http_upstream_random_range_t *ranges);
}

/* configuration */

static void *
trv_http_upstream_random_create_conf(trv_conf_t *cf)
{
    // Zeroed memory is the wanted default: a single draw, and no table yet.
    return trv_pcalloc(cf->pool, sizeof(trv_http_upstream_random_srv_conf_t));
}

static char *
trv_http_upstream_random(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_http_upstream_random_srv_conf_t *rcf;

    (void) cmd;

    rcf = (trv_http_upstream_random_srv_conf_t *) conf;
    value = (trv_str_t *) cf->args->elts;

    // TRV_HTTP_UPSTREAM_BACKUP is not among the flags, unlike in the other two balancers: the
    // table is built from peers->peer alone.
    if (trv_http_upstream_balancer_set(cf, trv_http_upstream_init_random,
                                       TRV_HTTP_UPSTREAM_BALANCER_FLAGS) !=
        TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    if (cf->args->nelts == 1) {
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[1].data, "two") != 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    // Enough by itself to compare connection counts; naming least_conn after it changes nothing.
    rcf->two = 1;

    /* the only method of comparing the two draws */
    if (cf->args->nelts == 3 && trv_strcmp(value[2].data, "least_conn") != 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[2]);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_upstream_init_random(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us)
{
    if (trv_http_upstream_rr_init_with(
            cf, us, trv_http_upstream_init_random_peer) != TRV_OK) {
        return TRV_ERROR;
    }

    /* a zone's peers may change at run time: the ranges are built per process
     */
    if (us->shm_zone) {
        return TRV_OK;
    }

    // Without a zone the table is built once, in the configuration pool, and so lives as long as
    // the configuration.
    return trv_http_upstream_update_random(cf->pool, us);
}

/*
 * The ranges of the primary peers on the weight line: from the
 * configuration pool at configuration time, else on the heap.
 */
trv_int_t
trv_http_upstream_update_random(trv_pool_t *pool,
                                trv_http_upstream_srv_conf_t *us)
{
    size_t size;
    trv_uint_t i, total;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_random_range_t *ranges;
    trv_http_upstream_random_srv_conf_t *rcf;

    rcf =
        (trv_http_upstream_random_srv_conf_t *) trv_http_conf_upstream_srv_conf(
            us, trv_http_upstream_random_module);

    // Only a heap table is freed, which a NULL pool tells. The pointer is cleared at once, so that
    // a failed allocation below leaves no dangling table for the getters to read.
    if (rcf->ranges && pool == NULL) {
        trv_free(rcf->ranges);
        rcf->ranges = NULL;
    }

    peers = (trv_http_upstream_rr_peers_t *) us->peer.data;

    // Room for at least one entry, so that an empty list does not ask for zero bytes and have a
    // NULL mistaken for failure.
    size = (peers->number ? peers->number : 1) *
           sizeof(trv_http_upstream_random_range_t);

    ranges =
        (trv_http_upstream_random_range_t *) trv_http_upstream_balancer_alloc(
            pool, size);
    if (ranges == NULL) {
        return TRV_ERROR;
    }

    total = 0;

    // Weights 5, 1 and 2 give starts of 0, 5 and 6 and a total of 8. Entries follow the list
    // order, so an index here is also the peer's position in the list, which the tried marks rely
    // on. The list must hold no more than peers->number peers, the size allocated above.
    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
        ranges[i].peer = peer;
        ranges[i].range = total;
        total += (trv_uint_t) peer->weight;
    }

    // Published only when filled, so that a table with missing entries is not left in the
    // configuration.
    rcf->ranges = ranges;

    return TRV_OK;
}

/* per request */

trv_int_t
trv_http_upstream_init_random_peer(trv_http_request_t *r,
                                   trv_http_upstream_srv_conf_t *us)
{
    trv_http_upstream_random_srv_conf_t *rcf;
    trv_http_upstream_random_peer_data_t *rp;

    rp = (trv_http_upstream_random_peer_data_t *)
        trv_http_upstream_rr_init_peer_data(
            r, us, sizeof(trv_http_upstream_random_peer_data_t));
    if (rp == NULL) {
        return TRV_ERROR;
    }

    rcf =
        (trv_http_upstream_random_srv_conf_t *) trv_http_conf_upstream_srv_conf(
            us, trv_http_upstream_random_module);

    r->upstream->peer.get = rcf->two ? trv_http_upstream_get_random2_peer
                                     : trv_http_upstream_get_random_peer;

    // Runs before the first draw, since a zone's table does not exist until a process needs it.
    // The helper is told whether there is one and is given the builder to call; a failed build
    // fails the request's setup.
    if (trv_http_upstream_rr_refresh(us, rcf->ranges != NULL, &rcf->config,
                                     trv_http_upstream_update_random) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    rp->conf = rcf;
    rp->tries = 0;

    return TRV_OK;
}

trv_uint_t
trv_http_upstream_peek_random_peer(trv_http_upstream_rr_peers_t *peers,
                                   trv_http_upstream_random_range_t *ranges)
{
    trv_uint_t i, j, k, x;

    /* the runtime's generator gives 15 bits a call */
    x = (((trv_uint_t) rand() << 16) ^ ((trv_uint_t) rand() << 8) ^
         (trv_uint_t) rand()) &
        0x7fffffff;

    // Puts the point in 0 to total_weight - 1, so total_weight must not be zero and should equal
    // the sum used to build the table.
    x %= peers->total_weight;

    i = 0;
    j = peers->number;

    // Keeps the point at or after the start of entry i and before the start of entry j, if there
    // is one. With starts 0, 5, 6 and x = 5: k = 1 moves i to 1, then k = 2 moves j to 2, and
    // entry 1 is returned. Points 0 to 4 give entry 0, and 6 and 7 give entry 2, so each peer gets
    // as many points as its weight.
    while (j - i > 1) {
        k = (i + j) / 2;

        if (x < ranges[k].range) {
            j = k;

        } else {
            i = k;
        }
    }

    return i;
}

/* draws until a usable, untried peer (other than the one given) comes up */
static trv_http_upstream_rr_peer_t *
trv_http_upstream_random_draw(trv_http_upstream_random_peer_data_t *rp,
                              trv_http_upstream_rr_peer_t *other,
                              trv_uint_t *indexp, time_t now, bool lock_peer)
{
    trv_uint_t i;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers = rp->rrp.peers;

    for (;;) {
        i = trv_http_upstream_peek_random_peer(peers, rp->conf->ranges);
        peer = rp->conf->ranges[i].peer;

        // The cheap tests come first, so that a peer refused by them is not locked at all.
        if (peer != other && !trv_http_upstream_rr_is_tried(&rp->rrp, i)) {
            if (lock_peer) {
                trv_http_upstream_rr_peer_lock(peers, peer);
            }

            if (!trv_http_upstream_rr_unavailable(peer, now)) {
                *indexp = i;
                // With lock_peer the peer is returned still locked, so that its state cannot
                // change between this test and its use; the caller must unlock it.
                return peer;
            }

            if (lock_peer) {
                trv_http_upstream_rr_peer_unlock(peers, peer);
            }
        }

        // Every refusal counts, whatever its reason, so the loop ends even if no peer is usable:
        // the 21st refusal gives up. A successful draw is not counted.
        if (++rp->tries > TRV_HTTP_UPSTREAM_RANDOM_TRIES) {
            return NULL;
        }
    }
}

/*
 * One draw under the list's read lock and the peer's lock, or (with two)
 * two draws compared under the list's write lock.
 */
static trv_int_t
trv_http_upstream_random_get(trv_peer_connection_t *pc,
                             trv_http_upstream_random_peer_data_t *rp, bool two)
{
    time_t now;
    trv_uint_t i, j;
    trv_http_upstream_rr_peer_t *peer, *prev;
    trv_http_upstream_rr_peers_t *peers;

    peers = rp->rrp.peers;

    // Comparing two peers needs both counts to hold still. The write lock on the list does this
    // without taking two peer locks at a time.
    if (two) {
        trv_http_upstream_rr_peers_wlock(peers);

    } else {
        trv_http_upstream_rr_peers_rlock(peers);
    }

    // Checked under the lock, as the list may have changed since the request was set up, and the
    // table's pointers may then no longer match it. With fewer than two peers there is nothing to
    // draw. The list lock is given up before round robin is called.
    if (rp->tries > TRV_HTTP_UPSTREAM_RANDOM_TRIES || peers->number < 2 ||
        rp->conf->ranges == NULL ||
        trv_http_upstream_rr_config_changed(&rp->rrp)) {
        trv_http_upstream_rr_peers_unlock(peers);
        return trv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = trv_time();
    i = 0;

    // A peer named by the connection's hint comes before any draw. The last argument asks for the
    // peer's lock in the single mode, so that the unlock at the end fits both ways of choosing.
    peer = trv_http_upstream_get_rr_peer_by_sid(&rp->rrp, pc->hint, &i, !two);

    if (peer == NULL && !two) {
        peer = trv_http_upstream_random_draw(rp, NULL, &i, now, true);

    } else if (peer == NULL) {
        // The second draw is told to avoid the first, so the two always differ. If either fails,
        // peer is NULL and round robin decides, even when the first draw found a usable server.
        prev = trv_http_upstream_random_draw(rp, NULL, &j, now, false);
        peer = prev ? trv_http_upstream_random_draw(rp, prev, &i, now, false)
                    : NULL;

        /* the first draw only when strictly less loaded; ties go second */
        if (peer && (uint64_t) prev->conns * (uint64_t) peer->weight <
                        (uint64_t) peer->conns * (uint64_t) prev->weight) {
            // The products compare conns / weight without the rounding of a division. A first draw
            // with 3 connections and weight 2 against a second with 2 and weight 1 gives 3 * 1 < 2
            // * 2, so the first wins; integer division would blur 1.5 into 1. The index must
            // change along with the peer.
            peer = prev;
            i = j;
        }
    }

    if (peer == NULL) {
        trv_http_upstream_rr_peers_unlock(peers);
        return trv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    // The choice is recorded before any lock is released, so that another worker cannot compare
    // the same peers between the choice and its record.
    trv_http_upstream_rr_use_peer(pc, &rp->rrp, peer, i, now);

    // In the two mode no peer lock was taken, so there is none to release. Otherwise it goes
    // before the list lock, the reverse of the order of taking.
    if (!two) {
        trv_http_upstream_rr_peer_unlock(peers, peer);
    }

    trv_http_upstream_rr_peers_unlock(peers);

    return TRV_OK;
}

trv_int_t
trv_http_upstream_get_random_peer(trv_peer_connection_t *pc, void *data)
{
    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get random peer, try: %ui",
                   pc->tries);

    return trv_http_upstream_random_get(
        pc, (trv_http_upstream_random_peer_data_t *) data, false);
}

trv_int_t
trv_http_upstream_get_random2_peer(trv_peer_connection_t *pc, void *data)
{
    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get random2 peer, try: %ui",
                   pc->tries);

    return trv_http_upstream_random_get(
        pc, (trv_http_upstream_random_peer_data_t *) data, true);
}
