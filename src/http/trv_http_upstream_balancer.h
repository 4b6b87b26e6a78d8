#ifndef TRV_HTTP_UPSTREAM_BALANCER_H_INCLUDED
#define TRV_HTTP_UPSTREAM_BALANCER_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_round_robin.h"

/*
 * What the balancers stacked on round robin share beyond the round-robin
 * header (which holds the locks and the tried bitmap): the test of whether
 * a peer may be chosen, and the steps of handing a chosen peer to the
 * connection.
 */

extern "C" {

/* down in any state (drained too), failed within its window, or full */
static inline bool
trv_http_upstream_rr_unavailable(trv_http_upstream_rr_peer_t *peer, time_t now)
{
    if (peer->down) {
        return true;
    }

    if (trv_http_upstream_rr_failed(peer, now)) {
        return true;
    }

    return peer->max_conns && peer->conns >= peer->max_conns;
}

/*
 * Hands the chosen peer (position i of the current list) to the
 * connection; the caller releases its locks afterwards.
 */
static inline void
trv_http_upstream_rr_use_peer(trv_peer_connection_t *pc,
                              trv_http_upstream_rr_peer_data_t *rrp,
                              trv_http_upstream_rr_peer_t *peer, trv_uint_t i,
                              time_t now)
{
    rrp->current = peer;
    peer->refs++;

    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }

    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;
    pc->sid = &peer->sid;

    peer->conns++;

    trv_http_upstream_rr_mark_tried(rrp, i);
}

/* the candidate, with its lock held, when it may be chosen */
static inline bool
trv_http_upstream_rr_lock_usable(trv_http_upstream_rr_peer_data_t *rrp,
                                 trv_http_upstream_rr_peer_t *peer,
                                 trv_uint_t i, time_t now)
{
    if (trv_http_upstream_rr_is_tried(rrp, i)) {
        return false;
    }

    trv_http_upstream_rr_peer_lock(rrp->peers, peer);

    if (!trv_http_upstream_rr_unavailable(peer, now)) {
        return true;
    }

    trv_http_upstream_rr_peer_unlock(rrp->peers, peer);

    return false;
}

/* uses a peer taken with its lock under the list's lock; releases both */
static inline void
trv_http_upstream_rr_use_locked(trv_peer_connection_t *pc,
                                trv_http_upstream_rr_peer_data_t *rrp,
                                trv_http_upstream_rr_peer_t *peer, trv_uint_t i,
                                time_t now)
{
    trv_http_upstream_rr_use_peer(pc, rrp, peer, i, now);

    trv_http_upstream_rr_peer_unlock(rrp->peers, peer);
    trv_http_upstream_rr_peers_unlock(rrp->peers);
}

/* the primary peer at a point of the weight line (hash modulo the total) */
static inline trv_http_upstream_rr_peer_t *
trv_http_upstream_rr_weight_point(trv_http_upstream_rr_peers_t *peers,
                                  trv_uint_t hash, trv_uint_t *indexp)
{
    trv_uint_t i = 0;
    trv_int_t w = (trv_int_t) (hash % peers->total_weight);
    trv_http_upstream_rr_peer_t *peer = peers->peer;

    while (w >= peer->weight) {
        w -= peer->weight;
        peer = peer->next;
        i++;
    }

    *indexp = i;

    return peer;
}

/* the round-robin initialisation with the balancer's per-request hook */
static inline trv_int_t
trv_http_upstream_rr_init_with(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us,
                               trv_http_upstream_init_peer_pt init)
{
    if (trv_http_upstream_init_round_robin(cf, us) != TRV_OK) {
        return TRV_ERROR;
    }

    us->peer.init = init;

    return TRV_OK;
}

/*
 * The balancer's per-request record, which begins with the round-robin
 * one, zeroed and initialised by round robin; null on failure.
 */
static inline void *
trv_http_upstream_rr_init_peer_data(trv_http_request_t *r,
                                    trv_http_upstream_srv_conf_t *us,
                                    size_t size)
{
    void *data = trv_pcalloc(r->pool, size);

    if (data == NULL) {
        return NULL;
    }

    r->upstream->peer.data = data;

    if (trv_http_upstream_init_round_robin_peer(r, us) != TRV_OK) {
        return NULL;
    }

    return data;
}

/* configuration-time memory, or the heap for a rebuild at run time */
static inline void *
trv_http_upstream_balancer_alloc(trv_pool_t *pool, size_t size)
{
    return pool ? trv_palloc(pool, size) : trv_alloc(size, trv_cycle->log);
}

/*
 * A balancing directive takes the block over: the warning when a method
 * was set before, its configuration hook, and the server parameters it
 * accepts.  A parameter already written on an earlier `server` line that
 * the method does not accept is refused as the `server` directive would.
 */
static inline char *
trv_http_upstream_balancer_set(trv_conf_t *cf, trv_http_upstream_init_pt init,
                               trv_uint_t flags)
{
    trv_http_upstream_srv_conf_t *uscf;

    uscf = (trv_http_upstream_srv_conf_t *) trv_http_conf_get_module_srv_conf(
        cf, trv_http_upstream_module);

    if (!(flags & TRV_HTTP_UPSTREAM_BACKUP) && uscf->servers) {
        trv_http_upstream_server_t *server =
            (trv_http_upstream_server_t *) uscf->servers->elts;

        for (trv_uint_t i = 0; i < uscf->servers->nelts; i++) {
            if (server[i].backup) {
                trv_conf_log_error(
                    TRV_LOG_EMERG, cf, 0,
                    "balancing method does not support parameter \"backup\"");
                return (char *) TRV_CONF_ERROR;
            }
        }
    }

    if (uscf->peer.init_upstream) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "load balancing method redefined");
    }

    uscf->peer.init_upstream = init;
    uscf->flags = flags;

    return TRV_CONF_OK;
}

/* the server parameters of the methods that have no backup servers */
#define TRV_HTTP_UPSTREAM_BALANCER_FLAGS                                       \
    (TRV_HTTP_UPSTREAM_CREATE | TRV_HTTP_UPSTREAM_WEIGHT |                     \
     TRV_HTTP_UPSTREAM_MAX_FAILS | TRV_HTTP_UPSTREAM_FAIL_TIMEOUT |            \
     TRV_HTTP_UPSTREAM_DOWN | TRV_HTTP_UPSTREAM_MODIFY |                       \
     TRV_HTTP_UPSTREAM_MAX_CONNS)

/*
 * What a process builds from a zone's peers (a ring, ranges) is rebuilt,
 * under the list's read lock, when their generation has moved on.
 */
typedef trv_int_t (*trv_http_upstream_rr_build_pt)(
    trv_pool_t *pool, trv_http_upstream_srv_conf_t *us);

static inline trv_int_t
trv_http_upstream_rr_refresh(trv_http_upstream_srv_conf_t *us, bool built,
                             trv_uint_t *config,
                             trv_http_upstream_rr_build_pt build)
{
    trv_int_t rc = TRV_OK;
    trv_http_upstream_rr_peers_t *peers =
        (trv_http_upstream_rr_peers_t *) us->peer.data;

    trv_http_upstream_rr_peers_rlock(peers);

    if (peers->config && (!built || *config != *peers->config)) {
        rc = build(NULL, us);

        if (rc == TRV_OK) {
            *config = *peers->config;
        }
    }

    trv_http_upstream_rr_peers_unlock(peers);

    return rc;
}

/*
 * Smooth weighted choice among the candidates the caller marks (via the
 * callback) of one list: the winner (first on ties) loses the total.
 */
typedef bool (*trv_http_upstream_rr_candidate_pt)(
    trv_http_upstream_rr_peer_t *peer, trv_uint_t i, void *ctx);

static inline trv_http_upstream_rr_peer_t *
trv_http_upstream_rr_smooth_pick(trv_http_upstream_rr_peer_t *first,
                                 trv_uint_t first_index,
                                 trv_http_upstream_rr_candidate_pt candidate,
                                 void *ctx, trv_uint_t *indexp)
{
    trv_int_t total = 0;
    trv_uint_t i;
    trv_http_upstream_rr_peer_t *peer, *best = NULL;

    for (peer = first, i = first_index; peer; peer = peer->next, i++) {
        if (!candidate(peer, i, ctx)) {
            continue;
        }

        peer->current_weight += peer->effective_weight;
        total += peer->effective_weight;

        if (peer->effective_weight < peer->weight) {
            peer->effective_weight++;
        }

        if (best == NULL || peer->current_weight > best->current_weight) {
            best = peer;
            *indexp = i;
        }
    }

    if (best) {
        best->current_weight -= total;
    }

    return best;
}

/*
 * The least loaded usable peer relative to its weight, where load is what
 * the balancer measures (connections, expected time); equal loads share
 * by smooth weighted round robin.  Falls over to the backup list as round
 * robin does.  on_use runs under the list lock for the chosen peer.
 */
typedef uint64_t (*trv_http_upstream_rr_load_pt)(
    trv_http_upstream_rr_peer_t *peer, void *ctx, trv_uint_t first_pass);
typedef void (*trv_http_upstream_rr_on_use_pt)(
    trv_http_upstream_rr_peer_t *peer, void *ctx);

trv_int_t trv_http_upstream_rr_get_least(trv_peer_connection_t *pc,
                                         trv_http_upstream_rr_peer_data_t *rrp,
                                         trv_http_upstream_rr_load_pt load,
                                         trv_http_upstream_rr_on_use_pt on_use,
                                         void *ctx);
}

#endif
