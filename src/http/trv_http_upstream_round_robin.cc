/*
 * Turns an upstream block's server entries into linked peer lists at configuration time, then
 * picks a peer for each connection attempt. Each request carries a small state record holding the
 * list in use, the current peer, a bitmap of tried peers and the generation number read at the
 * start. The get handler selects a peer and raises its conns and refs. The free handler must
 * follow with the outcome to lower both and adjust the failure state. When the first list yields
 * nobody, the request moves to the backup list. TLS sessions are kept on the peer, so later
 * connections to it can resume.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_round_robin.h"
#include "trv_event_openssl.h"

/*
 * Smooth weighted round robin.  Each choice adds every eligible peer's
 * effective weight to its current weight, takes the peer with the highest
 * current weight and lowers that one by the total: weights 5, 1, 1 give
 * a a b a c a a rather than a burst of five.  A failed peer loses part of
 * its effective weight and, after max_fails failures, sits out fail_timeout.
 *
 * Peer lists live in process memory, or in a shared zone when the block
 * has one: then every worker chooses from the same lists under their locks,
 * and run-time re-resolution may change them, which a request notices by
 * the list's generation counter.
 */

#define trv_http_upstream_tries(p)                                             \
    ((p)->tries + ((p)->next ? (p)->next->tries : 0))

static trv_http_upstream_rr_peer_t *
trv_http_upstream_get_peer(trv_http_upstream_rr_peer_data_t *rrp,
                           trv_str_t *hint);

// Memory comes back zeroed, so fields the callers skip, such as next, refs, conns, fails and
// ssl_session, start as null or zero.
static trv_http_upstream_rr_peer_t *
trv_http_upstream_rr_peer_alloc(trv_pool_t *pool, trv_uint_t n)
{
    return (trv_http_upstream_rr_peer_t *) trv_pcalloc(
        pool, sizeof(trv_http_upstream_rr_peer_t) * n);
}

/* counts of one set of server entries (backup or not) */
typedef struct {
    trv_uint_t n; /* addresses */
    trv_uint_t r; /* entries resolved at run time */
    trv_uint_t w; /* total weight */
    trv_uint_t t; /* addresses not down */
} trv_http_upstream_rr_count_t;

// Runs once per backup bit. The selection here has to match the one in trv_http_upstream_rr_build,
// which allocates exactly n peers and then fills them without checking the bound again.
static void
trv_http_upstream_rr_count(trv_http_upstream_srv_conf_t *us, trv_uint_t backup,
                           trv_http_upstream_rr_count_t *cnt,
                           trv_uint_t *resolve)
{
    trv_uint_t i;
    trv_http_upstream_server_t *server;

    server = (trv_http_upstream_server_t *) us->servers->elts;
    trv_memzero(cnt, sizeof(*cnt));

    for (i = 0; i < us->servers->nelts; i++) {
        // This test precedes the backup filter, so an entry with a host in either set raises the
        // flag. The function never clears it; the caller zeroes it before the first of the two
        // calls.
        if (server[i].host.len) {
            *resolve = 1;
        }

        if (server[i].backup != backup) {
            continue;
        }

        if (server[i].host.len) {
            // A run-time entry is counted apart and adds nothing to addresses, weight or tries,
            // because its peers do not exist yet.
            cnt->r++;
            continue;
        }

        cnt->n += server[i].naddrs;
        // Each address carries the full weight of its entry: a server with 2 addresses and weight
        // 3 adds 2 to n and 6 to w.
        cnt->w += server[i].naddrs * server[i].weight;

        // Down addresses still count in n and w, since they take a place in the list, but they do
        // not give a request another try.
        if (!server[i].down) {
            cnt->t += server[i].naddrs;
        }
    }
}

/* one list of the peers of the entries with this backup bit */
static trv_http_upstream_rr_peers_t *
trv_http_upstream_rr_build(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us,
                           trv_uint_t backup, trv_http_upstream_rr_count_t *cnt)
{
    trv_uint_t i, j;
    trv_http_upstream_rr_peer_t *peer, **peerp, *tmpl, **rpeerp;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_server_t *server;

    // Zeroed memory leaves next, config and shpool null. A null config later reads as generation
    // 0, and a null shpool selects the session code meant for process memory.
    peers = (trv_http_upstream_rr_peers_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return NULL;
    }

    peer = NULL;
    if (cnt->n) {
        peer = trv_http_upstream_rr_peer_alloc(cf->pool, cnt->n);
        if (peer == NULL) {
            return NULL;
        }
    }

    peers->number = cnt->n;
    // The total differs from the address count when weights are uneven: 1, 1, 1 gives 3 and 3, so
    // not weighted, while 5, 1, 1 gives 7 against 3.
    peers->weighted = (cnt->w != cnt->n);
    peers->total_weight = cnt->w;
    peers->tries = cnt->t;
    peers->name = &us->host;

    server = (trv_http_upstream_server_t *) us->servers->elts;
    // peerp and rpeerp point at the link to fill next, which keeps both lists in configuration
    // order without a special case for the first element. Order matters because a peer's position
    // is its index in the tried bitmap.
    peerp = &peers->peer;
    rpeerp = &peers->resolve;
    // k runs on across entries, while j restarts for each one, so peers of all entries fill one
    // contiguous array.
    trv_uint_t k = 0;

    for (i = 0; i < us->servers->nelts; i++) {
        if (server[i].backup != backup) {
            continue;
        }

        // Such an entry goes to the separate resolve list, not among the selectable peers. Its
        // first address is read without a check, so an entry with a host must have at least one.
        if (server[i].host.len) {
            /* a template for run-time resolution, which is not built yet */
            tmpl = trv_http_upstream_rr_peer_alloc(cf->pool, 1);
            trv_http_upstream_host_t *host =
                (trv_http_upstream_host_t *) trv_pcalloc(
                    cf->pool, sizeof(trv_http_upstream_host_t));
            if (tmpl == NULL || host == NULL) {
                return NULL;
            }

            host->name = server[i].host;
            host->service = server[i].service;
            tmpl->host = host;
            tmpl->sockaddr = server[i].addrs[0].sockaddr;
            tmpl->socklen = server[i].addrs[0].socklen;
            tmpl->server = server[i].name;
            tmpl->weight = (trv_int_t) server[i].weight;
            tmpl->effective_weight = tmpl->weight;
            tmpl->max_conns = server[i].max_conns;
            tmpl->max_fails = server[i].max_fails;
            tmpl->fail_timeout = server[i].fail_timeout;
            tmpl->down = server[i].down;
            tmpl->sid = server[i].sid;
            tmpl->route = server[i].sid.len ? 1 : 0;
            *rpeerp = tmpl;
            rpeerp = &tmpl->next;
            continue;
        }

        // Every address becomes a peer of its own, with separate failure, connection and weight
        // counters, though all of them share the limits of the entry.
        for (j = 0; j < server[i].naddrs; j++, k++) {
            peer[k].sockaddr = server[i].addrs[j].sockaddr;
            peer[k].socklen = server[i].addrs[j].socklen;
            peer[k].name = server[i].addrs[j].name;
            peer[k].server = server[i].name;
            peer[k].weight = (trv_int_t) server[i].weight;
            peer[k].effective_weight = peer[k].weight;
            peer[k].current_weight = 0;
            peer[k].max_conns = server[i].max_conns;
            peer[k].max_fails = server[i].max_fails;
            peer[k].fail_timeout = server[i].fail_timeout;
            peer[k].down = server[i].down;

            if (server[i].sid.len) {
                /* the configured route is referenced as it stands */
                peer[k].sid = server[i].sid;
                peer[k].route = 1;

            } else {
                // A generated sid is written into this buffer, so it has to exist before the sid
                // function runs. The name must be set by then too, because the sid is a digest of
                // it.
                peer[k].sid.data =
                    (u_char *) trv_pnalloc(cf->pool, TRV_HTTP_UPSTREAM_SID_LEN);
                if (peer[k].sid.data == NULL) {
                    return NULL;
                }

                if (trv_http_upstream_init_round_robin_sid(&peer[k], NULL) !=
                    TRV_OK) {
                    return NULL;
                }
            }

            *peerp = &peer[k];
            peerp = &peer[k].next;
        }
    }

    return peers;
}

// Handles two kinds of block: one with a list of server entries, which may include backups and
// run-time names, and one with only a host and port, which is resolved here into equal peers. Both
// store the first list in us->peer.data, where trv_http_upstream_init_round_robin_peer finds it
// for each request.
trv_int_t
trv_http_upstream_init_round_robin(trv_conf_t *cf,
                                   trv_http_upstream_srv_conf_t *us)
{
    trv_url_t u;
    trv_uint_t i, n, resolve;
    trv_http_upstream_rr_count_t prim, bak;
    trv_http_upstream_rr_peer_t *peer, **peerp;
    trv_http_upstream_rr_peers_t *peers, *backup;
    trv_http_core_loc_conf_t *clcf;

    us->peer.init = trv_http_upstream_init_round_robin_peer;

    if (us->servers) {
        // The counts from both passes are needed before anything is built, since a run-time name
        // among the backups alone is enough to require the zone, the flag and the resolver checked
        // below.
        resolve = 0;
        trv_http_upstream_rr_count(us, 0, &prim, &resolve);
        trv_http_upstream_rr_count(us, 1, &bak, &resolve);

        if (resolve && !us->shm_zone) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "resolving names at run time requires "
                          "upstream \"%V\" in %s:%ui to be in shared memory",
                          &us->host, us->file_name, us->line);
            return TRV_ERROR;
        }

        if (resolve && !(us->flags & TRV_HTTP_UPSTREAM_MODIFY)) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "load balancing method does not support resolving "
                          "names at run time in upstream \"%V\" in %s:%ui",
                          &us->host, us->file_name, us->line);
            return TRV_ERROR;
        }

        if (us->servers->nelts == 0 && !us->shm_zone) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no servers in upstream \"%V\" in %s:%ui", &us->host,
                          us->file_name, us->line);
            return TRV_ERROR;
        }

        clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
            cf, trv_http_core_module);

        // A resolver or timeout set on the block itself wins. Otherwise the enclosing location's
        // value is taken, with 30000 ms as the last resort for the timeout.
        if (us->resolver == NULL) {
            us->resolver = clcf->resolver;
        }

        if (us->resolver_timeout == TRV_CONF_UNSET_MSEC) {
            us->resolver_timeout = clcf->resolver_timeout != TRV_CONF_UNSET_MSEC
                                       ? clcf->resolver_timeout
                                       : 30000;
        }

        if (resolve && us->resolver == NULL) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no resolver defined to resolve names at run time "
                          "in upstream \"%V\" in %s:%ui",
                          &us->host, us->file_name, us->line);
            return TRV_ERROR;
        }

        // Backups are not counted here, so a block made up of backup servers alone is refused. One
        // run-time name is enough to pass, even though it has no peers yet.
        if (prim.n + prim.r == 0) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no servers in upstream \"%V\" in %s:%ui", &us->host,
                          us->file_name, us->line);
            return TRV_ERROR;
        }

        peers = trv_http_upstream_rr_build(cf, us, 0, &prim);
        if (peers == NULL) {
            return TRV_ERROR;
        }

        // The single flag permits shortcuts: no weighted pass, no tried bitmap and no failure
        // accounting. A run-time name rules it out because it may bring more peers later.
        peers->single = (prim.n == 1 && prim.r == 0);
        us->peer.data = peers;

        if (!resolve && bak.n == 0) {
            return TRV_OK;
        }

        // Reached without any backup entry only when some name is resolved at run time. With the
        // BACKUP flag set, an empty second list is then still created and linked.
        if (bak.n + bak.r == 0 && !(us->flags & TRV_HTTP_UPSTREAM_BACKUP)) {
            return TRV_OK;
        }

        backup = trv_http_upstream_rr_build(cf, us, 1, &bak);
        if (backup == NULL) {
            return TRV_ERROR;
        }

        // A lone primary with a backup needs the full accounting. The single path sets pc->tries
        // to 0 on release, so a failed request would never get to the backup.
        if (bak.n) {
            peers->single = 0;
        }

        peers->next = backup;

        return TRV_OK;
    }

    /* an implicit block whose name resolved to several addresses */

    if (us->port == 0) {
        trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                      "no port in upstream \"%V\" in %s:%ui", &us->host,
                      us->file_name, us->line);
        return TRV_ERROR;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.host = us->host;
    u.port = us->port;

    if (trv_inet_resolve_host(cf->pool, &u) != TRV_OK) {
        // u.err carries the text of a resolution error; a failure that leaves it null is returned
        // without a message.
        if (u.err) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "%s in upstream \"%V\" in %s:%ui", u.err, &us->host,
                          us->file_name, us->line);
        }

        return TRV_ERROR;
    }

    n = u.naddrs;

    peers = (trv_http_upstream_rr_peers_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return TRV_ERROR;
    }

    peer = trv_http_upstream_rr_peer_alloc(cf->pool, n);
    if (peer == NULL) {
        return TRV_ERROR;
    }

    // The addresses of one name are treated as equals: weight 1 each, so the total weight is the
    // address count. One failure takes a peer out for 10 seconds. No sid is assigned, so a hint
    // cannot match these peers.
    peers->single = (n == 1);
    peers->number = n;
    peers->weighted = 0;
    peers->total_weight = n;
    peers->tries = n;
    peers->name = &us->host;

    peerp = &peers->peer;

    for (i = 0; i < u.naddrs; i++) {
        peer[i].sockaddr = u.addrs[i].sockaddr;
        peer[i].socklen = u.addrs[i].socklen;
        peer[i].name = u.addrs[i].name;
        peer[i].weight = 1;
        peer[i].effective_weight = 1;
        peer[i].current_weight = 0;
        peer[i].max_conns = 0;
        peer[i].max_fails = 1;
        peer[i].fail_timeout = 10;
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    us->peer.data = peers;

    return TRV_OK;
}

// Sets the identifier that a hint is compared with. peer->sid.data must already point to writable
// memory of TRV_HTTP_UPSTREAM_SID_LEN bytes, because both the route copy and the digest are
// written there.
trv_int_t
trv_http_upstream_init_round_robin_sid(trv_http_upstream_rr_peer_t *peer,
                                       trv_str_t *route)
{
    trv_md5_t md5;
    u_char digest[16];

    if (route && route->len) {
        peer->route = 1;
        // A longer route is cut to the buffer size, and the copy has no terminating zero, so
        // sid.len is the only measure of its end.
        peer->sid.len = trv_min(route->len, (size_t) TRV_HTTP_UPSTREAM_SID_LEN);
        trv_memcpy(peer->sid.data, route->data, peer->sid.len);
        return TRV_OK;
    }

    peer->route = 0;

    // Without a name there is nothing to hash. The empty sid is never matched, because the lookup
    // refuses an empty hint.
    if (peer->name.len == 0) {
        peer->sid.len = 0;
        return TRV_OK;
    }

    trv_md5_init(&md5);
    trv_md5_update(&md5, peer->name.data, peer->name.len);
    trv_md5_final(digest, &md5);

    // Each of the 16 digest bytes becomes two hex digits, giving 32 characters. The same name
    // always yields the same sid, so it stays valid across workers and restarts.
    trv_hex_dump(peer->sid.data, digest, 16);
    peer->sid.len = 32;

    return TRV_OK;
}

// Provides one bit per peer position. Short lists use the word inside the request state and so
// avoid an allocation; both branches start with all bits clear.
static trv_int_t
trv_http_upstream_rr_alloc_tried(trv_pool_t *pool,
                                 trv_http_upstream_rr_peer_data_t *rrp,
                                 trv_uint_t n)
{
    if (n <= TRV_HTTP_UPSTREAM_TRIED_BITS) {
        rrp->tried = &rrp->data;
        rrp->data = 0;
        return TRV_OK;
    }

    // Rounds up to whole words: with 64 bits to a word, 100 peers need (100 + 63) / 64 = 2 words.
    n = (n + (TRV_HTTP_UPSTREAM_TRIED_BITS - 1)) / TRV_HTTP_UPSTREAM_TRIED_BITS;

    rrp->tried = (uintptr_t *) trv_pcalloc(pool, n * sizeof(uintptr_t));

    return rrp->tried ? TRV_OK : TRV_ERROR;
}

// Handlers are set for each request. Pass sessions as 0 when the peers do not outlive the request,
// since a session stored on them could not be used again.
static void
trv_http_upstream_rr_install(trv_http_upstream_t *u, trv_uint_t sessions)
{
    u->peer.get = trv_http_upstream_get_round_robin_peer;
    u->peer.free = trv_http_upstream_free_round_robin_peer;

    if (sessions) {
        u->peer.set_session = trv_http_upstream_set_round_robin_peer_session;
        u->peer.save_session = trv_http_upstream_save_round_robin_peer_session;

    } else {
        u->peer.set_session = trv_http_upstream_empty_set_session;
        u->peer.save_session = trv_http_upstream_empty_save_session;
    }
}

// Prepares a request to use the block's configured lists. No peer is chosen yet; that happens in
// the get handler, once for each attempt.
trv_int_t
trv_http_upstream_init_round_robin_peer(trv_http_request_t *r,
                                        trv_http_upstream_srv_conf_t *us)
{
    trv_uint_t n;
    trv_http_upstream_rr_peer_data_t *rrp;
    trv_http_upstream_rr_peers_t *peers;

    rrp = (trv_http_upstream_rr_peer_data_t *) r->upstream->peer.data;

    // State that is already present is filled in place, not replaced. New state comes from
    // trv_palloc, which does not clear it, so every field used later has to be assigned below.
    if (rrp == NULL) {
        rrp = (trv_http_upstream_rr_peer_data_t *) trv_palloc(
            r->pool, sizeof(trv_http_upstream_rr_peer_data_t));
        if (rrp == NULL) {
            return TRV_ERROR;
        }

        r->upstream->peer.data = rrp;
    }

    peers = (trv_http_upstream_rr_peers_t *) us->peer.data;

    rrp->peers = peers;
    rrp->current = NULL;

    /* the counts and the generation they belong to are read together */
    trv_http_upstream_rr_peers_rlock(peers);

    // Remembered so that get can tell whether the lists changed since this point. A list without a
    // counter uses 0.
    rrp->config = peers->config ? *peers->config : 0;

    n = peers->number;

    // One bitmap serves both lists in turn, so it is sized for the longer one: with 3 primary and
    // 100 backup peers it must hold 100 bits.
    if (peers->next && peers->next->number > n) {
        n = peers->next->number;
    }

    r->upstream->peer.tries = trv_http_upstream_tries(peers);

    trv_http_upstream_rr_peers_unlock(peers);

    if (trv_http_upstream_rr_alloc_tried(r->pool, rrp, n) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_upstream_rr_install(r->upstream, 1);

    return TRV_OK;
}

// Builds a list for this request alone, from an address or name that became known while the
// request was handled. Everything is allocated from the request pool, and there is no backup list,
// zone or generation counter.
trv_int_t
trv_http_upstream_create_round_robin_peer(trv_http_request_t *r,
                                          trv_http_upstream_resolved_t *ur)
{
    u_char *p;
    size_t len;
    socklen_t socklen;
    trv_uint_t i, n;
    struct sockaddr *sockaddr;
    trv_http_upstream_rr_peer_t *peer, **peerp;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) r->upstream->peer.data;

    if (rrp == NULL) {
        rrp = (trv_http_upstream_rr_peer_data_t *) trv_palloc(
            r->pool, sizeof(trv_http_upstream_rr_peer_data_t));
        if (rrp == NULL) {
            return TRV_ERROR;
        }

        r->upstream->peer.data = rrp;
    }

    peers = (trv_http_upstream_rr_peers_t *) trv_pcalloc(
        r->pool, sizeof(trv_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return TRV_ERROR;
    }

    // An explicit socket address takes precedence over a resolved address array.
    n = ur->sockaddr ? 1 : ur->naddrs;

    peer = trv_http_upstream_rr_peer_alloc(r->pool, n);
    if (peer == NULL) {
        return TRV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->tries = n;
    peers->total_weight = n;
    peers->name = &ur->host;

    if (ur->sockaddr) {
        peer[0].sockaddr = ur->sockaddr;
        peer[0].socklen = ur->socklen;
        // The name is used for reporting the peer; without a printable address the host string
        // stands in.
        peer[0].name = ur->name.data ? ur->name : ur->host;
        peer[0].weight = 1;
        peer[0].effective_weight = 1;
        peer[0].max_fails = 1;
        peer[0].fail_timeout = 10;
        peers->peer = peer;

    } else {
        peerp = &peers->peer;

        for (i = 0; i < ur->naddrs; i++) {
            socklen = ur->addrs[i].socklen;

            // Each address is copied because the port is written into it next, which must not
            // alter the resolver's array. The name is formatted from the copy, after the port is
            // set.
            sockaddr = (struct sockaddr *) trv_palloc(r->pool, socklen);
            if (sockaddr == NULL) {
                return TRV_ERROR;
            }

            trv_memcpy(sockaddr, ur->addrs[i].sockaddr, socklen);
            trv_inet_set_port(sockaddr, ur->port);

            p = (u_char *) trv_pnalloc(r->pool, TRV_SOCKADDR_STRLEN);
            if (p == NULL) {
                return TRV_ERROR;
            }

            len = trv_sock_ntop(sockaddr, socklen, p, TRV_SOCKADDR_STRLEN, 1);

            peer[i].sockaddr = sockaddr;
            peer[i].socklen = socklen;
            peer[i].name.len = len;
            peer[i].name.data = p;
            peer[i].weight = 1;
            peer[i].effective_weight = 1;
            peer[i].max_fails = 1;
            peer[i].fail_timeout = 10;
            *peerp = &peer[i];
            peerp = &peer[i].next;
        }
    }

    rrp->peers = peers;
    rrp->current = NULL;
    rrp->config = 0;

    if (trv_http_upstream_rr_alloc_tried(r->pool, rrp, n) != TRV_OK) {
        return TRV_ERROR;
    }

    // Every resolved address may be tried once.
    r->upstream->peer.tries = n;

    trv_http_upstream_rr_install(r->upstream, 0);

    return TRV_OK;
}

// Finds the peer whose sid equals the hint and returns it only if it can take a request now. The
// caller must hold the list lock. With lock set, a returned peer is locked and the caller has to
// unlock it; on a null return no peer lock is held.
trv_http_upstream_rr_peer_t *
trv_http_upstream_get_rr_peer_by_sid(trv_http_upstream_rr_peer_data_t *rrp,
                                     trv_str_t *hint, trv_uint_t *indexp,
                                     trv_uint_t lock)
{
    trv_uint_t i;
    trv_http_upstream_rr_peer_t *peer;

    if (hint == NULL || hint->len == 0 || rrp->peers->number == 0) {
        return NULL;
    }

    // i counts positions along the list so that it matches the bitmap index. The first equal sid
    // ends the search, so a route shared by several peers leads to the first of them.
    for (peer = rrp->peers->peer, i = 0; peer; peer = peer->next, i++) {
        if (peer->sid.len == hint->len &&
            trv_memcmp(peer->sid.data, hint->data, hint->len) == 0) {
            break;
        }
    }

    if (peer == NULL) {
        return NULL;
    }

    *indexp = i;

    // The single path never marks a peer as tried, so the bitmap is consulted for longer lists
    // only.
    if (!rrp->peers->single && trv_http_upstream_rr_is_tried(rrp, i)) {
        return NULL;
    }

    if (lock) {
        trv_http_upstream_rr_peer_lock(rrp->peers, peer);
    }

    /* a drained peer stays reachable by its route */
    if ((peer->down && peer->down != 8) ||
        trv_http_upstream_rr_failed(peer, trv_time()) ||
        (peer->max_conns && peer->conns >= peer->max_conns)) {
        if (lock) {
            trv_http_upstream_rr_peer_unlock(rrp->peers, peer);
        }

        return NULL;
    }

    return peer;
}

// Chooses a peer and fills pc with its address, name and sid, or returns TRV_BUSY. A chosen peer
// becomes rrp->current, where the free and session handlers look for it.
trv_int_t
trv_http_upstream_get_round_robin_peer(trv_peer_connection_t *pc, void *data)
{
    trv_uint_t i;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) data;

    pc->cached = 0;
    pc->connection = NULL;

    peers = rrp->peers;
    // The write lock covers the whole choice, as the current weights of many peers change
    // together. It also excludes the free handler, which holds the read lock, so no separate peer
    // lock is needed here.
    trv_http_upstream_rr_peers_wlock(peers);

    // Positions marked in the bitmap refer to the old list order, and the list may have outgrown
    // the bitmap. The request therefore gives up here and does not go on to the backups.
    if (trv_http_upstream_rr_config_changed(rrp)) {
        trv_http_upstream_rr_peers_unlock(peers);
        goto busy;
    }

    if (peers->single) {
        peer = trv_http_upstream_get_rr_peer_by_sid(rrp, pc->hint, &i, 0);

        // Without a usable hint the sole peer is taken regardless of its past failures, as there
        // is nothing to switch to. Being down or at its connection limit still rules it out.
        if (peer == NULL) {
            peer = peers->peer;

            if (peer->down) {
                goto failed;
            }

            if (peer->max_conns && peer->conns >= peer->max_conns) {
                goto failed;
            }
        }

        rrp->current = peer;
        // trv_http_upstream_get_peer takes this reference itself on the other branch, so each
        // successful choice adds exactly one.
        peer->refs++;

    } else {
        peer = trv_http_upstream_get_peer(rrp, pc->hint);

        if (peer == NULL) {
            goto failed;
        }
    }

    // These are pointers into the peer, not copies. They stay valid because the reference just
    // taken keeps a removed peer from being freed.
    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;
    pc->sid = &peer->sid;

    peer->conns++;

    trv_http_upstream_rr_peers_unlock(peers);

    return TRV_OK;

failed:

    trv_http_upstream_rr_peers_unlock(peers);

    if (peers->next) {
        // The switch lasts for the rest of the request: later retries start from the backup list
        // and do not return to the first one.
        rrp->peers = peers->next;

        /*
         * The tried words were sized for the lists as they were at the
         * request's start: a changed list is not walked (the repeated
         * choice answers busy).
         */
        trv_http_upstream_rr_peers_rlock(rrp->peers);

        if (!trv_http_upstream_rr_config_changed(rrp)) {
            trv_http_upstream_rr_clear_tried(rrp, rrp->peers->number);
        }

        // Must be released before the nested call, which takes the write lock on this same list.
        trv_http_upstream_rr_peers_unlock(rrp->peers);

        if (trv_http_upstream_get_round_robin_peer(pc, rrp) != TRV_BUSY) {
            return TRV_OK;
        }
    }

busy:

    pc->name = peers->name;

    return TRV_BUSY;
}

// Runs under the list's write lock. The winner is recorded in rrp->current, marked as tried and
// given a reference; null means that no peer is eligible.
static trv_http_upstream_rr_peer_t *
trv_http_upstream_get_peer(trv_http_upstream_rr_peer_data_t *rrp,
                           trv_str_t *hint)
{
    time_t now;
    trv_int_t total;
    trv_uint_t i, p, h;
    bool pass;
    trv_http_upstream_rr_peer_t *peer, *best, *hinted, *chosen;

    now = trv_time();

    h = 0;
    hinted = trv_http_upstream_get_rr_peer_by_sid(rrp, hint, &h, 0);

    /* a hinted peer far enough ahead skips the weighted pass */
    pass = (hinted == NULL ||
            hinted->current_weight >
                hinted->weight - (trv_int_t) rrp->peers->total_weight);

    // Traced for weights 5, 1, 1 from zero: adding gives 5, 1, 1, the first wins and drops by 7 to
    // -2. The next round gives 3, 2, 2 and leaves -4, 2, 2. The third gives 1, 3, 3, so the second
    // peer wins. After seven rounds all are back at zero.
    best = NULL;
    total = 0;
    p = 0;

    for (peer = rrp->peers->peer, i = 0; pass && peer; peer = peer->next, i++) {
        if (trv_http_upstream_rr_is_tried(rrp, i)) {
            continue;
        }

        // Any non-zero value excludes the peer here, including the 8 that the lookup by sid lets
        // through, so a drained peer gets hinted requests only.
        if (peer->down) {
            continue;
        }

        if (trv_http_upstream_rr_failed(peer, now)) {
            continue;
        }

        if (peer->max_conns && peer->conns >= peer->max_conns) {
            continue;
        }

        peer->current_weight += peer->effective_weight;
        total += peer->effective_weight;

        // A weight lowered by failures recovers by one each time the peer is considered. The old
        // value was added above, so a peer at 0 with weight 5 contributes 0, 1, 2, 3, 4 and then
        // its full 5.
        if (peer->effective_weight < peer->weight) {
            peer->effective_weight++;
        }

        // The strict comparison gives a tie to the peer that comes earlier in the list.
        if (best == NULL || peer->current_weight > best->current_weight) {
            best = peer;
            p = i;
        }
    }

    // A usable hint overrides the weighted winner, but after a pass it still pays the total. With
    // weight 5 of 7 it goes from 0 to -2; then -2 > 5 - 7 is false, the pass is skipped and total
    // stays 0. Repeated hints thus cannot push its weight down without limit.
    if (hinted) {
        chosen = hinted;
        p = h;

    } else if (best) {
        chosen = best;

    } else {
        return NULL;
    }

    chosen->current_weight -= total;

    rrp->current = chosen;
    trv_http_upstream_rr_mark_tried(rrp, p);

    // Once more than fail_timeout seconds have passed, checked moves ahead of accessed. The
    // release code recognises a successful retry by that difference.
    if (now - chosen->checked > chosen->fail_timeout) {
        chosen->checked = now;
    }

    chosen->refs++;

    return chosen;
}

// Takes the locks in the order list, then peer, and leaves their release to the locked variant.
void
trv_http_upstream_free_round_robin_peer(trv_peer_connection_t *pc, void *data,
                                        trv_uint_t state)
{
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;

    // No peer was obtained, so there is no connection count or reference to give back.
    if (peer == NULL) {
        return;
    }

    trv_http_upstream_rr_peers_rlock(rrp->peers);
    trv_http_upstream_rr_peer_lock(rrp->peers, peer);

    trv_http_upstream_free_round_robin_peer_locked(pc, data, state);
}

// The caller must hold the list lock and the peer lock, and rrp->current must not be null. Both
// locks are gone on return, and the peer itself may be gone too.
void
trv_http_upstream_free_round_robin_peer_locked(trv_peer_connection_t *pc,
                                               void *data, trv_uint_t state)
{
    time_t now;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;
    peers = rrp->peers;

    // A sole peer keeps no failure history, and with no alternative the request gets no further
    // tries.
    if (peers->single) {
        peer->fails = 0;
        peer->conns--;
        pc->tries = 0;

    } else if (state & TRV_PEER_FAILED) {
        now = trv_time();

        // accessed and checked become equal here, which tells a fresh failure from a peer that was
        // later chosen again.
        peer->fails++;
        peer->accessed = now;
        peer->checked = now;

        if (peer->max_fails) {
            // One failure costs an equal share in integer division: weight 5 with max_fails 2
            // loses 2 each time, going 5, 3, 1. With max_fails at 0 the weight is untouched.
            peer->effective_weight -=
                peer->weight / (trv_int_t) peer->max_fails;

            if (peer->fails >= peer->max_fails) {
                trv_log_error(TRV_LOG_WARN, pc->log, 0,
                              "upstream server temporarily disabled");
            }
        }

        // The peer may have failed more often than max_fails, for example through requests already
        // in flight, so the weight is held at zero.
        if (peer->effective_weight < 0) {
            peer->effective_weight = 0;
        }

        peer->conns--;

    } else {
        /* chosen again after its failure window: it works */
        if (peer->accessed < peer->checked) {
            peer->fails = 0;
        }

        peer->conns--;
    }

    /* the last request on a peer that re-resolution removed frees it */
    if (--peer->refs == 0 && peers->shpool && peer->zombie) {
        trv_shmtx_lock(&peers->shpool->mutex);
        trv_http_upstream_rr_peer_free_locked(peers->shpool, peer);
        trv_shmtx_unlock(&peers->shpool->mutex);

    } else {
        trv_http_upstream_rr_peer_unlock(peers, peer);
    }

    trv_http_upstream_rr_peers_unlock(peers);

    // The single branch may have set tries to 0 already; the test keeps it from going below that.
    if (pc->tries) {
        pc->tries--;
    }
}

// Releases a zone peer block by block, the peer structure last since it holds the other pointers.
// The caller must hold the slab mutex, and every non-null pointer here must come from this slab
// pool, which rules out peers built in a configuration pool.
void
trv_http_upstream_rr_peer_free_locked(trv_slab_pool_t *shpool,
                                      trv_http_upstream_rr_peer_t *peer)
{
    if (peer->server.data) {
        trv_slab_free_locked(shpool, peer->server.data);
    }

    if (peer->name.data) {
        trv_slab_free_locked(shpool, peer->name.data);
    }

    if (peer->sid.data) {
        trv_slab_free_locked(shpool, peer->sid.data);
    }

    if (peer->sockaddr) {
        trv_slab_free_locked(shpool, peer->sockaddr);
    }

    if (peer->ssl_session) {
        trv_slab_free_locked(shpool, peer->ssl_session);
    }

    trv_slab_free_locked(shpool, peer);
}

/*
 * Without a zone a peer keeps the TLS library's session object; in a zone
 * it keeps the session's DER encoding, which every worker can decode.
 */
trv_int_t
trv_http_upstream_set_round_robin_peer_session(trv_peer_connection_t *pc,
                                               void *data)
{
    int len;
    trv_int_t rc;
    const u_char *p;
    SSL_SESSION *session;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;
    peers = rrp->peers;

    // Without a peer or a connection there is nothing to resume, which is not an error: the
    // handshake simply runs in full.
    if (peer == NULL || pc->connection == NULL) {
        return TRV_OK;
    }

    if (peers->shpool == NULL) {
        return trv_ssl_set_session(pc->connection,
                                   (SSL_SESSION *) peer->ssl_session);
    }

    trv_http_upstream_rr_peers_rlock(peers);
    trv_http_upstream_rr_peer_lock(peers, peer);

    if (peer->ssl_session == NULL) {
        trv_http_upstream_rr_peer_unlock(peers, peer);
        trv_http_upstream_rr_peers_unlock(peers);
        return TRV_OK;
    }

    len = peer->ssl_session_len;
    // Copied to a process-wide buffer so that decoding happens after the locks are released; other
    // workers are held up only for the copy.
    trv_memcpy(trv_ssl_session_buffer, peer->ssl_session, len);

    trv_http_upstream_rr_peer_unlock(peers, peer);
    trv_http_upstream_rr_peers_unlock(peers);

    // d2i_SSL_SESSION advances the pointer it is given, so it gets a local one. It stops at the
    // end of the encoding, even if len covers unused bytes behind it.
    p = trv_ssl_session_buffer;
    session = d2i_SSL_SESSION(NULL, &p, len);

    rc = trv_ssl_set_session(pc->connection, session);

    // Decoding created a session object owned by this function, so its reference is dropped here.
    if (session) {
        SSL_SESSION_free(session);
    }

    return rc;
}

void
trv_http_upstream_save_round_robin_peer_session(trv_peer_connection_t *pc,
                                                void *data)
{
    int len;
    u_char *p;
    SSL_SESSION *old, *session;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_rr_peer_data_t *rrp;

    rrp = (trv_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;
    peers = rrp->peers;

    if (peer == NULL || pc->connection == NULL) {
        return;
    }

    if (peers->shpool == NULL) {
        session = trv_ssl_get_session(pc->connection);
        if (session == NULL) {
            return;
        }

        // The peer owns one reference to its stored session. The new one is put in place before
        // the old one is released, so the peer never points to a freed object.
        old = (SSL_SESSION *) peer->ssl_session;
        peer->ssl_session = session;

        if (old) {
            SSL_SESSION_free(old);
        }

        return;
    }

    // This session is only borrowed for encoding, so unlike the one above it is neither stored nor
    // freed.
    session = trv_ssl_get0_session(pc->connection);
    if (session == NULL) {
        return;
    }

    // The call with a null output only measures. The size is checked before the second call
    // writes, as that one has no bound of its own.
    len = i2d_SSL_SESSION(session, NULL);

    /* do not cache too big a session */
    if (len <= 0 || len > TRV_SSL_MAX_SESSION_SIZE) {
        return;
    }

    // i2d_SSL_SESSION moves the pointer past what it wrote, so the copy below starts again from
    // the buffer itself. Encoding comes before the locks to keep them short.
    p = trv_ssl_session_buffer;
    (void) i2d_SSL_SESSION(session, &p);

    trv_http_upstream_rr_peers_rlock(peers);
    trv_http_upstream_rr_peer_lock(peers, peer);

    // ssl_session_len is the size of the block, not of the latest encoding. After 1800 bytes, a
    // session of 1500 reuses the block and the length stays 1800. Initially it is 0, so the first
    // session always allocates.
    if (len > peer->ssl_session_len) {
        trv_shmtx_lock(&peers->shpool->mutex);

        if (peer->ssl_session) {
            trv_slab_free_locked(peers->shpool, peer->ssl_session);
        }

        // The old block is freed first, so its space can serve the new request. If allocation
        // fails, the previous session is lost too.
        peer->ssl_session = trv_slab_alloc_locked(peers->shpool, len);

        trv_shmtx_unlock(&peers->shpool->mutex);

        if (peer->ssl_session == NULL) {
            // Null pointer and zero length go together: the set handler then offers no session,
            // and the next save tries to allocate again.
            peer->ssl_session_len = 0;
            goto done;
        }

        peer->ssl_session_len = len;
    }

    /* a shorter encoding fits the block; DER carries its own length */
    trv_memcpy(peer->ssl_session, trv_ssl_session_buffer, len);

done:

    trv_http_upstream_rr_peer_unlock(peers, peer);
    trv_http_upstream_rr_peers_unlock(peers);
}

// Used for peers that live only as long as their request. Reporting success lets the handshake go
// on without resumption.
trv_int_t
trv_http_upstream_empty_set_session(trv_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;
    return TRV_OK;
}

// Leaves the session with its connection, as the peer list disappears together with the request
// pool.
void
trv_http_upstream_empty_save_session(trv_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;
}
