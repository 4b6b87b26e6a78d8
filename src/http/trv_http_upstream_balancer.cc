#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * The choice of the least loaded peer, shared by least_conn and
 * least_time: they differ only in what they count as a peer's load.
 */

typedef struct {
    trv_http_upstream_rr_peer_data_t *rrp;
    trv_http_upstream_rr_load_pt load;
    void *ctx;
    time_t now;

    /* the best peer of the first pass and its load */
    trv_http_upstream_rr_peer_t *best;
    uint64_t best_load;
} trv_http_upstream_rr_least_t;

static bool
trv_http_upstream_rr_least_usable(trv_http_upstream_rr_least_t *l,
                                  trv_http_upstream_rr_peer_t *peer,
                                  trv_uint_t i)
{
    return !trv_http_upstream_rr_is_tried(l->rrp, i) &&
           !trv_http_upstream_rr_unavailable(peer, l->now);
}

/* a usable peer whose load matches the best's relative to the weights */
static bool
trv_http_upstream_rr_least_tie(trv_http_upstream_rr_peer_t *peer, trv_uint_t i,
                               void *ctx)
{
    trv_http_upstream_rr_least_t *l = (trv_http_upstream_rr_least_t *) ctx;

    if (!trv_http_upstream_rr_least_usable(l, peer, i)) {
        return false;
    }

    return l->load(peer, l->ctx, 0) * (uint64_t) l->best->weight ==
           l->best_load * (uint64_t) peer->weight;
}

static trv_http_upstream_rr_peer_t *
trv_http_upstream_rr_least_pick(trv_http_upstream_rr_least_t *l,
                                trv_http_upstream_rr_peers_t *peers,
                                trv_uint_t *indexp)
{
    bool many;
    uint64_t load;
    trv_uint_t i, p;
    trv_http_upstream_rr_peer_t *peer;

    l->best = NULL;
    l->best_load = 0;
    many = false;
    p = 0;

    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
        if (!trv_http_upstream_rr_least_usable(l, peer, i)) {
            continue;
        }

        load = l->load(peer, l->ctx, 1);

        if (l->best == NULL || load * (uint64_t) l->best->weight <
                                   l->best_load * (uint64_t) peer->weight) {
            l->best = peer;
            l->best_load = load;
            many = false;
            p = i;

        } else if (load * (uint64_t) l->best->weight ==
                   l->best_load * (uint64_t) peer->weight) {
            many = true;
        }
    }

    if (l->best == NULL) {
        return NULL;
    }

    if (many) {
        return trv_http_upstream_rr_smooth_pick(
            l->best, p, trv_http_upstream_rr_least_tie, l, indexp);
    }

    *indexp = p;

    return l->best;
}

trv_int_t
trv_http_upstream_rr_get_least(trv_peer_connection_t *pc,
                               trv_http_upstream_rr_peer_data_t *rrp,
                               trv_http_upstream_rr_load_pt load,
                               trv_http_upstream_rr_on_use_pt on_use, void *ctx)
{
    trv_uint_t p;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers, *primary;
    trv_http_upstream_rr_least_t l;

    primary = rrp->peers;

    /* a shared list may become single by re-resolution: read it locked */
    trv_http_upstream_rr_peers_rlock(primary);
    bool single = primary->single;
    trv_http_upstream_rr_peers_unlock(primary);

    if (single) {
        return trv_http_upstream_get_round_robin_peer(pc, rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    l.rrp = rrp;
    l.load = load;
    l.ctx = ctx;
    l.now = trv_time();

    peers = primary;

    trv_http_upstream_rr_peers_wlock(peers);

    if (trv_http_upstream_rr_config_changed(rrp)) {
        trv_http_upstream_rr_peers_unlock(peers);
        goto busy;
    }

    for (;;) {
        p = 0;
        peer = trv_http_upstream_get_rr_peer_by_sid(rrp, pc->hint, &p, 0);

        if (peer == NULL) {
            peer = trv_http_upstream_rr_least_pick(&l, peers, &p);
        }

        if (peer) {
            break;
        }

        trv_http_upstream_rr_peers_unlock(peers);

        if (peers->next == NULL || peers != primary) {
            goto busy;
        }

        /*
         * Every primary peer is out: the backup peers, by the same measure.
         * The tried bits were sized for the lists the request started
         * with, so a backup list changed since then is not walked.
         */
        peers = peers->next;
        rrp->peers = peers;

        trv_http_upstream_rr_peers_wlock(peers);

        if (trv_http_upstream_rr_config_changed(rrp)) {
            trv_http_upstream_rr_peers_unlock(peers);
            goto busy;
        }

        trv_http_upstream_rr_clear_tried(rrp, peers->number);
    }

    if (on_use) {
        on_use(peer, ctx);
    }

    trv_http_upstream_rr_use_peer(pc, rrp, peer, p, l.now);

    trv_http_upstream_rr_peers_unlock(peers);

    return TRV_OK;

busy:

    pc->name = primary->name;

    return TRV_BUSY;
}
