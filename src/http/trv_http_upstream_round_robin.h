#ifndef TRV_HTTP_UPSTREAM_ROUND_ROBIN_H_INCLUDED
#define TRV_HTTP_UPSTREAM_ROUND_ROBIN_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"

/*
 * Smooth weighted round robin, the default balancer and the base every
 * other balancer stacks on: the peer lists of a block, the per-request
 * choice state and the peer hooks.
 */

extern "C" {

typedef struct trv_http_upstream_rr_peer_s trv_http_upstream_rr_peer_t;
typedef struct trv_http_upstream_rr_peers_s trv_http_upstream_rr_peers_t;

/*
 * One `server ... resolve` line of a block in a zone: the name looked up
 * again and again, and the template its peers are made from.  It lives in
 * the zone; only worker `worker` (the first) arms `event`.
 */
typedef struct {
    trv_event_t event;
    trv_uint_t worker;
    trv_str_t name;
    trv_str_t service;
    time_t valid;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_t *peer;
} trv_http_upstream_host_t;

struct trv_http_upstream_rr_peer_s {
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t name;
    trv_str_t server;

    trv_int_t current_weight;
    trv_int_t effective_weight;
    trv_int_t weight;

    trv_uint_t conns;
    trv_uint_t max_conns;

    trv_uint_t fails;
    time_t accessed;
    time_t checked;

    trv_uint_t max_fails;
    time_t fail_timeout;

    trv_uint_t down;

    void *ssl_session;
    int32_t ssl_session_len;

    unsigned route : 1;
    unsigned zombie : 1;

    trv_atomic_t lock;
    trv_uint_t refs;

    trv_http_upstream_host_t *host;

    trv_str_t sid;

    trv_http_upstream_rr_peer_t *next;

    trv_msec_t header_time;
    trv_msec_t response_time;
    trv_msec_t inflight_time;
    trv_msec_t inflight_last;
    trv_msec_t inflight_reqs_changed;
    trv_uint_t inflight_reqs;
};

struct trv_http_upstream_rr_peers_s {
    trv_uint_t number;

    trv_slab_pool_t *shpool;
    trv_atomic_t rwlock;
    trv_uint_t *config;
    trv_http_upstream_rr_peer_t *resolve;
    trv_http_upstream_rr_peers_t *zone_next;

    trv_uint_t total_weight;
    trv_uint_t tries;

    unsigned single : 1;
    unsigned weighted : 1;

    trv_str_t *name;

    trv_http_upstream_rr_peers_t *next;

    trv_http_upstream_rr_peer_t *peer;
};

/*
 * Locks of shared lists (a block in a zone); lists in process memory have
 * no shpool and take none.  The order is always list lock, peer lock, then
 * the slab pool's mutex.
 */
#define trv_http_upstream_rr_peers_rlock(peers)                                \
    if ((peers)->shpool) {                                                     \
        trv_rwlock_rlock(&(peers)->rwlock);                                    \
    }

#define trv_http_upstream_rr_peers_wlock(peers)                                \
    if ((peers)->shpool) {                                                     \
        trv_rwlock_wlock(&(peers)->rwlock);                                    \
    }

#define trv_http_upstream_rr_peers_unlock(peers)                               \
    if ((peers)->shpool) {                                                     \
        trv_rwlock_unlock(&(peers)->rwlock);                                   \
    }

#define trv_http_upstream_rr_peer_lock(peers, peer)                            \
    if ((peers)->shpool) {                                                     \
        trv_rwlock_wlock(&(peer)->lock);                                       \
    }

#define trv_http_upstream_rr_peer_unlock(peers, peer)                          \
    if ((peers)->shpool) {                                                     \
        trv_rwlock_unlock(&(peer)->lock);                                      \
    }

typedef struct {
    trv_uint_t config;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_t *current;
    uintptr_t *tried;
    uintptr_t data;
} trv_http_upstream_rr_peer_data_t;

#define TRV_HTTP_UPSTREAM_TRIED_BITS (8 * sizeof(uintptr_t))

static inline bool
trv_http_upstream_rr_is_tried(trv_http_upstream_rr_peer_data_t *rrp,
                              trv_uint_t i)
{
    return rrp->tried[i / TRV_HTTP_UPSTREAM_TRIED_BITS] &
           ((uintptr_t) 1 << i % TRV_HTTP_UPSTREAM_TRIED_BITS);
}

static inline void
trv_http_upstream_rr_mark_tried(trv_http_upstream_rr_peer_data_t *rrp,
                                trv_uint_t i)
{
    rrp->tried[i / TRV_HTTP_UPSTREAM_TRIED_BITS] |=
        (uintptr_t) 1 << i % TRV_HTTP_UPSTREAM_TRIED_BITS;
}

/* the peers' generation moved on since the request started */
static inline bool
trv_http_upstream_rr_config_changed(trv_http_upstream_rr_peer_data_t *rrp)
{
    return rrp->peers->config && rrp->config != *rrp->peers->config;
}

/* the tried bits of the backup list, before switching to it */
static inline void
trv_http_upstream_rr_clear_tried(trv_http_upstream_rr_peer_data_t *rrp,
                                 trv_uint_t number)
{
    trv_uint_t n = (number + TRV_HTTP_UPSTREAM_TRIED_BITS - 1) /
                   TRV_HTTP_UPSTREAM_TRIED_BITS;

    for (trv_uint_t k = 0; k < n; k++) {
        rrp->tried[k] = 0;
    }
}

/* failed max_fails times within its window */
static inline bool
trv_http_upstream_rr_failed(trv_http_upstream_rr_peer_t *peer, time_t now)
{
    return peer->max_fails && peer->fails >= peer->max_fails &&
           now - peer->checked <= peer->fail_timeout;
}

trv_int_t trv_http_upstream_init_round_robin(trv_conf_t *cf,
                                             trv_http_upstream_srv_conf_t *us);
trv_int_t
trv_http_upstream_init_round_robin_peer(trv_http_request_t *r,
                                        trv_http_upstream_srv_conf_t *us);
trv_int_t
trv_http_upstream_create_round_robin_peer(trv_http_request_t *r,
                                          trv_http_upstream_resolved_t *ur);
trv_int_t trv_http_upstream_get_round_robin_peer(trv_peer_connection_t *pc,
                                                 void *data);
void trv_http_upstream_free_round_robin_peer(trv_peer_connection_t *pc,
                                             void *data, trv_uint_t state);

/*
 * The free hook's body for a caller that already holds the list's read
 * lock and the peer's lock of a shared list; it releases both.
 */
void trv_http_upstream_free_round_robin_peer_locked(trv_peer_connection_t *pc,
                                                    void *data,
                                                    trv_uint_t state);

/*
 * Returns a peer of a shared list and everything it owns to the zone; the
 * caller holds the pool's mutex.
 */
void trv_http_upstream_rr_peer_free_locked(trv_slab_pool_t *shpool,
                                           trv_http_upstream_rr_peer_t *peer);
trv_http_upstream_rr_peer_t *
trv_http_upstream_get_rr_peer_by_sid(trv_http_upstream_rr_peer_data_t *rrp,
                                     trv_str_t *hint, trv_uint_t *indexp,
                                     trv_uint_t lock);
trv_int_t
trv_http_upstream_init_round_robin_sid(trv_http_upstream_rr_peer_t *peer,
                                       trv_str_t *route);
trv_int_t
trv_http_upstream_set_round_robin_peer_session(trv_peer_connection_t *pc,
                                               void *data);
void trv_http_upstream_save_round_robin_peer_session(trv_peer_connection_t *pc,
                                                     void *data);
trv_int_t trv_http_upstream_empty_set_session(trv_peer_connection_t *pc,
                                              void *data);
void trv_http_upstream_empty_save_session(trv_peer_connection_t *pc,
                                          void *data);
}

#endif
