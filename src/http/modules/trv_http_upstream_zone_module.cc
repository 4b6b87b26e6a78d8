/*
 * Copies the round-robin peer lists of upstream blocks into a shared slab pool and then keeps them
 * in step with name lookups. The directive handler registers the zone, zone init builds the lists
 * and points uscf->peer.data at them, and worker init arms a timer for each template the worker
 * owns. The timer starts a lookup, and the lookup's handler edits the primary and backup lists and
 * arms the timer again. A peer belongs to a template when both point to the same host record. At
 * run time a list changes under its write lock, with the slab mutex taken inside that lock for
 * memory.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_upstream_round_robin.h"
#include "trv_process_cycle.h"
#include "tarvo.h"

/*
 * Peer lists of upstream blocks in a shared zone, so that every worker
 * counts the same connections and failures, and servers written with
 * "resolve" whose names are looked up again while the server runs: the
 * addresses found are added to or removed from the shared lists.
 *
 * The zone is made afresh by every configuration; a reload only carries
 * over the answers that are still valid.  One worker (the first) owns the
 * re-resolution timers, which live in the zone.
 */

static char *trv_http_upstream_zone(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
static trv_int_t trv_http_upstream_init_zone(trv_shm_zone_t *shm_zone,
                                             void *data);
static trv_http_upstream_rr_peers_t *
trv_http_upstream_zone_copy_peers(trv_slab_pool_t *shpool,
                                  trv_http_upstream_srv_conf_t *uscf,
                                  trv_http_upstream_srv_conf_t *ouscf);
static trv_http_upstream_rr_peer_t *
trv_http_upstream_zone_copy_peer(trv_http_upstream_rr_peers_t *peers,
                                 trv_http_upstream_rr_peer_t *src);
static trv_int_t
trv_http_upstream_zone_preresolve(trv_http_upstream_rr_peers_t *peers,
                                  trv_http_upstream_rr_peer_t *resolve,
                                  trv_http_upstream_rr_peers_t *opeers,
                                  trv_http_upstream_rr_peer_t *oresolve);
static trv_int_t trv_http_upstream_zone_init_worker(trv_cycle_t *cycle);
static void trv_http_upstream_zone_resolve_timer(trv_event_t *event);
static void trv_http_upstream_zone_resolve_handler(trv_resolver_ctx_t *ctx);

// TAKE12 allows a name and an optional size, so the handler sees two or three elements, the
// directive's own name included, and needs to test only for three.
static trv_command_t trv_http_upstream_zone_commands[] = {

    {trv_string("zone"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE12,
     trv_http_upstream_zone, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_zone_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_zone_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_zone_module_ctx, /* module context */
    trv_http_upstream_zone_commands,    /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    trv_http_upstream_zone_init_worker, /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* the worker that re-resolves every name */
#define TRV_HTTP_UPSTREAM_ZONE_WORKER 0

/* configuration */

static char *
trv_http_upstream_zone(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    ssize_t size;
    trv_str_t *value;
    trv_http_upstream_srv_conf_t *uscf;
    trv_http_upstream_main_conf_t *umcf;

    (void) cmd;
    (void) conf;

    uscf = (trv_http_upstream_srv_conf_t *) trv_http_conf_get_module_srv_conf(
        cf, trv_http_upstream_module);
    umcf = (trv_http_upstream_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_upstream_module);

    // One block can be in one zone only. Several blocks may still name the same zone, and zone
    // init then chains their lists.
    if (uscf->shm_zone) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (value[1].len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid zone name \"%V\"",
                           &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    if (cf->args->nelts == 3) {
        size = trv_parse_size(&value[2]);

        // A size that cannot be parsed is caught before the minimum is tested, so that it gets a
        // message of its own.
        if (size == TRV_ERROR) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"",
                               &value[2]);
            return (char *) TRV_CONF_ERROR;
        }

        // The page size is unsigned, so the product is cast to keep the comparison signed. With
        // pages of 4096 bytes the smallest size accepted is 32768.
        if (size < (ssize_t) (8 * trv_pagesize)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "zone \"%V\" is too small",
                               &value[1]);
            return (char *) TRV_CONF_ERROR;
        }

    } else {
        // With a name alone, 0 is passed on as the size and the eight-page minimum is not tested.
        size = 0;
    }

    uscf->shm_zone =
        trv_shared_memory_add(cf, &value[1], size, &trv_http_upstream_module);
    if (uscf->shm_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    uscf->shm_zone->init = trv_http_upstream_init_zone;
    // The zone carries the main configuration and not this block, because zone init walks all
    // upstream blocks and picks those that point to the zone. Blocks sharing a zone thus store the
    // same two values.
    uscf->shm_zone->data = umcf;

    /* every configuration gets lists of its own */
    uscf->shm_zone->noreuse = 1;

    return TRV_CONF_OK;
}

/* the zone's blocks in configuration order */

/* byte-equal texts; an empty one may have no data */
static bool
trv_http_upstream_zone_str_eq(trv_str_t *a, trv_str_t *b)
{
    return a->len == b->len &&
           (a->len == 0 || trv_memcmp(a->data, b->data, a->len) == 0);
}

// Zones of two configurations are compared by name, not by pointer. A block without a zone matches
// nothing, so its peers are never carried over.
static bool
trv_http_upstream_zone_same(trv_shm_zone_t *a, trv_shm_zone_t *b)
{
    return a && b && trv_http_upstream_zone_str_eq(&a->shm.name, &b->shm.name);
}

/* the previous configuration's block of the same name in the same zone */
static trv_http_upstream_srv_conf_t *
trv_http_upstream_zone_previous(trv_http_upstream_main_conf_t *oumcf,
                                trv_http_upstream_srv_conf_t *uscf)
{
    trv_uint_t i;
    trv_http_upstream_srv_conf_t **ouscfp;

    if (oumcf == NULL) {
        return NULL;
    }

    ouscfp = (trv_http_upstream_srv_conf_t **) oumcf->upstreams.elts;

    // Host and zone name must both agree: a block that was moved to another zone starts without
    // the old answers.
    for (i = 0; i < oumcf->upstreams.nelts; i++) {
        if (trv_http_upstream_zone_str_eq(&ouscfp[i]->host, &uscf->host) &&
            trv_http_upstream_zone_same(ouscfp[i]->shm_zone, uscf->shm_zone)) {
            return ouscfp[i];
        }
    }

    return NULL;
}

// Runs in two modes. If the memory already exists, the lists in it are only handed out to the
// blocks; otherwise they are built from the configured peers. Both modes walk the blocks in the
// same order, which is all that ties a list to its block. The argument data is taken as the
// previous main configuration and may be null.
static trv_int_t
trv_http_upstream_init_zone(trv_shm_zone_t *shm_zone, void *data)
{
    size_t len;
    trv_uint_t i;
    trv_slab_pool_t *shpool;
    trv_http_upstream_rr_peers_t *peers, **peersp;
    trv_http_upstream_srv_conf_t *uscf, **uscfp;
    trv_http_upstream_main_conf_t *umcf;

    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;
    umcf = (trv_http_upstream_main_conf_t *) shm_zone->data;
    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    if (shm_zone->shm.exists) {
        /* a worker attaching to its master's lists */
        peers = (trv_http_upstream_rr_peers_t *) shpool->data;

        // The n-th block of this zone takes the n-th list of the zone_next chain. Running out of
        // lists before blocks is an error, since the block would be left without shared peers.
        for (i = 0; i < umcf->upstreams.nelts; i++) {
            uscf = uscfp[i];

            if (uscf->shm_zone != shm_zone) {
                continue;
            }

            if (peers == NULL) {
                trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                              "upstream zone \"%V\" does not hold the lists "
                              "of upstream \"%V\"",
                              &shm_zone->shm.name, &uscf->host);
                return TRV_ERROR;
            }

            uscf->peer.data = peers;
            peers = peers->zone_next;
        }

        return TRV_OK;
    }

    // sizeof counts the terminating zero, and %Z writes it. For a zone named "app" this is 21 + 3
    // = 24 bytes: 20 of fixed text, 3 of name and the zero.
    len = sizeof(" in upstream zone \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) trv_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(shpool->log_ctx, " in upstream zone \"%V\"%Z",
                &shm_zone->shm.name);

    // The pool's data field serves as the head of the chain, so the first list is linked in the
    // same way as the later ones, and an attaching process finds the chain there.
    peersp = (trv_http_upstream_rr_peers_t **) (void *) &shpool->data;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        uscf = uscfp[i];

        if (uscf->shm_zone != shm_zone) {
            continue;
        }

        // The copying below uses the _locked slab calls throughout, so the mutex is held around
        // the whole list. It is released before the result is tested, so that a failure does not
        // leave it locked.
        trv_shmtx_lock(&shpool->mutex);

        peers = trv_http_upstream_zone_copy_peers(
            shpool, uscf,
            trv_http_upstream_zone_previous(
                (trv_http_upstream_main_conf_t *) data, uscf));

        trv_shmtx_unlock(&shpool->mutex);

        if (peers == NULL) {
            return TRV_ERROR;
        }

        *peersp = peers;
        peersp = &peers->zone_next;
    }

    /* at run time a full zone is reported by what could not be added */
    shpool->log_nomem = 0;

    return TRV_OK;
}

/* a text copied into the zone */
static trv_int_t
trv_http_upstream_zone_copy_str(trv_slab_pool_t *shpool, trv_str_t *dst,
                                trv_str_t *src)
{
    // An empty text keeps a null pointer and takes no memory. The copy has no terminating zero, so
    // it must be used with its length.
    dst->len = src->len;
    dst->data = NULL;

    if (src->len == 0) {
        return TRV_OK;
    }

    dst->data = (u_char *) trv_slab_alloc_locked(shpool, src->len);
    if (dst->data == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(dst->data, src->data, src->len);

    return TRV_OK;
}

/* one list record with its peers and templates, copied into the zone */
static trv_http_upstream_rr_peers_t *
trv_http_upstream_zone_copy_list(trv_slab_pool_t *shpool,
                                 trv_http_upstream_rr_peers_t *src,
                                 trv_uint_t *config, trv_str_t *name)
{
    trv_http_upstream_rr_peer_t *peer, **peerp;
    trv_http_upstream_rr_peers_t *peers;

    peers = (trv_http_upstream_rr_peers_t *) trv_slab_alloc_locked(
        shpool, sizeof(trv_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return NULL;
    }

    // The plain counts and flags come over with the whole record. Every pointer in it that would
    // lead back to the configuration's memory, as well as the lock, must then be set anew.
    trv_memcpy(peers, src, sizeof(trv_http_upstream_rr_peers_t));

    peers->shpool = shpool;
    peers->config = config;
    peers->name = name;
    peers->rwlock = 0;
    peers->zone_next = NULL;
    peers->next = NULL;
    peers->peer = NULL;
    peers->resolve = NULL;

    // peerp points to the link to be filled next, so the copies keep the order of the source.
    // Peers and templates both add to config: three peers and one template leave it at 4.
    for (peerp = &peers->peer, peer = src->peer; peer; peer = peer->next) {
        *peerp = trv_http_upstream_zone_copy_peer(peers, peer);
        if (*peerp == NULL) {
            return NULL;
        }

        peerp = &(*peerp)->next;
        (*config)++;
    }

    for (peerp = &peers->resolve, peer = src->resolve; peer;
         peer = peer->next) {
        *peerp = trv_http_upstream_zone_copy_peer(peers, peer);
        if (*peerp == NULL) {
            return NULL;
        }

        peerp = &(*peerp)->next;
        (*config)++;
    }

    return peers;
}

// Builds the primary list, then the backup list, and adds the previous configuration's answers to
// each. The old block may be null, as on a first start. The block is switched to the shared list
// only at the end, so a failure leaves it with its configured one.
static trv_http_upstream_rr_peers_t *
trv_http_upstream_zone_copy_peers(trv_slab_pool_t *shpool,
                                  trv_http_upstream_srv_conf_t *uscf,
                                  trv_http_upstream_srv_conf_t *ouscf)
{
    trv_str_t *name;
    trv_uint_t *config;
    trv_http_upstream_rr_peers_t *src, *peers, *backup, *opeers;

    src = (trv_http_upstream_rr_peers_t *) uscf->peer.data;
    opeers = ouscf ? (trv_http_upstream_rr_peers_t *) ouscf->peer.data : NULL;

    // One counter and one name are shared by the primary and the backup list. The counter must
    // start at zero, hence the cleared allocation.
    config = (trv_uint_t *) trv_slab_calloc_locked(shpool, sizeof(trv_uint_t));
    if (config == NULL) {
        return NULL;
    }

    name = (trv_str_t *) trv_slab_alloc_locked(shpool, sizeof(trv_str_t));
    if (name == NULL) {
        return NULL;
    }

    if (trv_http_upstream_zone_copy_str(shpool, name, src->name) != TRV_OK) {
        return NULL;
    }

    peers = trv_http_upstream_zone_copy_list(shpool, src, config, name);
    if (peers == NULL) {
        return NULL;
    }

    // The first pass carries over what the old primary list held. It needs templates on both
    // sides, since old peers are found through their template.
    if (opeers && peers->resolve && opeers->resolve &&
        trv_http_upstream_zone_preresolve(peers, peers->resolve, opeers,
                                          opeers->resolve) != TRV_OK) {
        return NULL;
    }

    if (src->next) {
        backup =
            trv_http_upstream_zone_copy_list(shpool, src->next, config, name);
        if (backup == NULL) {
            return NULL;
        }

        peers->next = backup;

        if (opeers && opeers->next) {
            /* lower SRV priorities of the primary names live here */
            if (peers->resolve && opeers->resolve &&
                trv_http_upstream_zone_preresolve(backup, peers->resolve,
                                                  opeers->next,
                                                  opeers->resolve) != TRV_OK) {
                return NULL;
            }

            // These are the names written for the backup list itself. They are matched with the
            // old backup templates, while the pass above matched the primary ones.
            if (backup->resolve && opeers->next->resolve &&
                trv_http_upstream_zone_preresolve(
                    backup, backup->resolve, opeers->next,
                    opeers->next->resolve) != TRV_OK) {
                return NULL;
            }
        }
    }

    // This must follow the passes above, because the carried-over peers change number. One
    // configured server with one backup peer is not single, nor is one template whose name gave
    // two addresses.
    peers->single = (peers->number == 1 &&
                     (peers->next == NULL || peers->next->number == 0));

    // From here on the block uses the shared list, and the next configuration will find its old
    // peers through this pointer.
    uscf->peer.data = peers;

    return peers;
}

/*
 * A zeroed peer with its address, name and route buffers, or a copy of src
 * (with a host record of its own for a template).  The caller holds the
 * zone's mutex, or no worker runs yet.
 */
static trv_http_upstream_rr_peer_t *
trv_http_upstream_zone_copy_peer(trv_http_upstream_rr_peers_t *peers,
                                 trv_http_upstream_rr_peer_t *src)
{
    size_t socklen, namelen;
    trv_slab_pool_t *pool;
    trv_http_upstream_rr_peer_t *dst;

    pool = peers->shpool;

    dst = (trv_http_upstream_rr_peer_t *) trv_slab_calloc_locked(
        pool, sizeof(trv_http_upstream_rr_peer_t));
    if (dst == NULL) {
        return NULL;
    }

    if (src) {
        trv_memcpy(dst, src, sizeof(trv_http_upstream_rr_peer_t));
        // The plain copy brought pointers into the configuration's memory. Those freed or tested
        // on failure are cleared first, so that the cleanup cannot touch memory outside the pool.
        // The TLS session is not taken over, and the lock starts open.
        dst->server.data = NULL;
        dst->host = NULL;
        dst->next = NULL;
        dst->ssl_session = NULL;
        dst->ssl_session_len = 0;
        dst->lock = 0;
    }

    /* a Unix-domain address or its name may be longer than an IPv6 one */
    socklen = sizeof(struct sockaddr_in6);
    namelen = TRV_SOCKADDR_STRLEN;

    if (src) {
        socklen = trv_max(socklen, (size_t) src->socklen);
        namelen = trv_max(namelen, src->name.len);
    }

    // At least an IPv6 address fits even when the source is shorter, and the buffer is cleared. A
    // peer made without a source relies on this size, which is why longer addresses are skipped
    // before such a peer is made.
    dst->sockaddr = (struct sockaddr *) trv_slab_calloc_locked(pool, socklen);
    dst->name.data = (u_char *) trv_slab_alloc_locked(pool, namelen);
    dst->sid.data =
        (u_char *) trv_slab_alloc_locked(pool, TRV_HTTP_UPSTREAM_SID_LEN);

    // The three results are tested together, so the cleanup may get a peer with some of its
    // buffers still null.
    if (dst->sockaddr == NULL || dst->name.data == NULL ||
        dst->sid.data == NULL) {
        goto failed;
    }

    if (src == NULL) {
        dst->name.len = 0;
        dst->sid.len = 0;
        return dst;
    }

    if (src->sockaddr) {
        trv_memcpy(dst->sockaddr, src->sockaddr, src->socklen);
    }

    if (src->name.len) {
        trv_memcpy(dst->name.data, src->name.data, src->name.len);
    }

    // The route buffer has a fixed size, so a longer route is cut to TRV_HTTP_UPSTREAM_SID_LEN.
    dst->sid.len = trv_min(src->sid.len, (size_t) TRV_HTTP_UPSTREAM_SID_LEN);

    if (dst->sid.len) {
        trv_memcpy(dst->sid.data, src->sid.data, dst->sid.len);
    }

    if (trv_http_upstream_zone_copy_str(pool, &dst->server, &src->server) !=
        TRV_OK) {
        goto failed;
    }

    if (src->host) {
        dst->host = (trv_http_upstream_host_t *) trv_slab_calloc_locked(
            pool, sizeof(trv_http_upstream_host_t));
        if (dst->host == NULL) {
            goto failed;
        }

        if (trv_http_upstream_zone_copy_str(pool, &dst->host->name,
                                            &src->host->name) != TRV_OK ||
            trv_http_upstream_zone_copy_str(pool, &dst->host->service,
                                            &src->host->service) != TRV_OK) {
            goto failed;
        }

        // The links back let a lookup's handler, which gets only the host record, find the
        // template and the list it belongs to. They point to the copies, never to src.
        dst->host->peers = peers;
        dst->host->peer = dst;
        dst->host->worker = TRV_HTTP_UPSTREAM_ZONE_WORKER;
    }

    return dst;

failed:

    // Only a template's copy has a host record here, and it was made by this call, so it can be
    // freed with its texts.
    if (dst->host) {
        if (dst->host->service.data) {
            trv_slab_free_locked(pool, dst->host->service.data);
        }

        if (dst->host->name.data) {
            trv_slab_free_locked(pool, dst->host->name.data);
        }

        trv_slab_free_locked(pool, dst->host);
    }

    trv_http_upstream_rr_peer_free_locked(pool, dst);

    return NULL;
}

/* peers made from an answer */

/*
 * A new peer of template tmpl for one address of an answer: sockaddr is
 * already given the template's port (plain names) or the SRV port, target
 * is the SRV target or null, weight the SRV weight.
 */
static trv_http_upstream_rr_peer_t *
trv_http_upstream_zone_new_peer(trv_http_upstream_rr_peers_t *peers,
                                trv_http_upstream_rr_peer_t *tmpl,
                                struct sockaddr *sockaddr, socklen_t socklen,
                                trv_str_t *target, trv_uint_t weight)
{
    trv_http_upstream_rr_peer_t *peer;

    // Fields that are not set below stay zero from the cleared allocation, so a new address starts
    // without failures or connections.
    peer = trv_http_upstream_zone_copy_peer(peers, NULL);
    if (peer == NULL) {
        return NULL;
    }

    trv_memcpy(peer->sockaddr, sockaddr, socklen);
    peer->socklen = socklen;
    peer->name.len = trv_sock_ntop(peer->sockaddr, socklen, peer->name.data,
                                   TRV_SOCKADDR_STRLEN, 1);

    // The host record is shared with the template, not copied. This pointer is what later marks
    // the peer as one of this name's.
    peer->host = tmpl->host;

    if (trv_http_upstream_zone_copy_str(peers->shpool, &peer->server,
                                        target ? target : &tmpl->server) !=
        TRV_OK) {
        trv_http_upstream_rr_peer_free_locked(peers->shpool, peer);
        return NULL;
    }

    /* an SRV name with the default weight takes the weights it is given */
    peer->weight = (tmpl->host->service.len && tmpl->weight == 1)
                       ? (trv_int_t) weight
                       : tmpl->weight;
    // The weight above is the SRV record's only if the template has a service and weight 1: a
    // record weight of 20 then gives 20, while a template with weight 3 gives 3 whatever the
    // record says.
    peer->effective_weight = peer->weight;
    peer->max_conns = tmpl->max_conns;
    peer->max_fails = tmpl->max_fails;
    peer->fail_timeout = tmpl->fail_timeout;
    peer->down = tmpl->down;

    (void) trv_http_upstream_init_round_robin_sid(peer, tmpl->route ? &tmpl->sid
                                                                    : NULL);

    return peer;
}

/* the counts of a list that gained (add 1) or lost (add 0) peer */
static void
trv_http_upstream_zone_count(trv_http_upstream_rr_peers_t *peers,
                             trv_http_upstream_rr_peer_t *peer, bool add)
{
    // Call this once for each change, with the weight and down flag the peer had when it was
    // added; otherwise removal takes off something else than was put on.
    if (add) {
        peers->number++;
        peers->total_weight += peer->weight;

        if (!peer->down) {
            peers->tries++;
        }

    } else {
        peers->number--;
        peers->total_weight -= peer->weight;

        if (!peer->down) {
            peers->tries--;
        }
    }

    // Weights of 1 and 1 give a total of 2 for 2 peers, so the list is not weighted; 3 and 1 give
    // 4 for 2, so it is. The counter below goes up on removal too: it tells that something
    // changed, not how many peers there are.
    peers->weighted = (peers->total_weight != peers->number);

    (*peers->config)++;
}

/* single holds only for one primary peer and no backup peer */
static void
trv_http_upstream_zone_set_single(trv_http_upstream_srv_conf_t *uscf)
{
    trv_http_upstream_rr_peers_t *peers;

    peers = (trv_http_upstream_rr_peers_t *) uscf->peer.data;

    peers->single = (peers->number == 1 &&
                     (peers->next == NULL || peers->next->number == 0));
}

/* carrying answers over a reload */

static trv_http_upstream_rr_peer_t *
trv_http_upstream_zone_find_template(trv_http_upstream_rr_peer_t *list,
                                     trv_http_upstream_host_t *host)
{
    trv_http_upstream_rr_peer_t *t;

    // The first match wins, and the port is not compared. If a name is listed twice with different
    // ports, both new templates draw on the same old one and put their own port on its addresses.
    // Every template in the list must have a host record.
    for (t = list; t; t = t->next) {
        if (trv_http_upstream_zone_str_eq(&t->host->name, &host->name) &&
            trv_http_upstream_zone_str_eq(&t->host->service, &host->service)) {
            return t;
        }
    }

    return NULL;
}

/*
 * Every peer that a previous template of the same name made in opeers gets
 * its like at the end of peers, so that a name whose answer is still valid
 * keeps its servers from the start.
 */
static trv_int_t
trv_http_upstream_zone_preresolve(trv_http_upstream_rr_peers_t *peers,
                                  trv_http_upstream_rr_peer_t *resolve,
                                  trv_http_upstream_rr_peers_t *opeers,
                                  trv_http_upstream_rr_peer_t *oresolve)
{
    trv_uint_t weight;
    trv_sockaddr_t sa;
    trv_http_upstream_rr_peer_t *tmpl, *otmpl, *opeer, *peer, **peerp;

    for (tmpl = resolve; tmpl; tmpl = tmpl->next) {
        otmpl = trv_http_upstream_zone_find_template(oresolve, tmpl->host);
        if (otmpl == NULL) {
            continue;
        }

        // The old expiry time decides when the first lookup is made. The peers are copied even if
        // that time has passed; the name is then looked up almost at once.
        tmpl->host->valid = otmpl->host->valid;

        // The tail is searched again for each template, since the one before it may have added
        // peers.
        peerp = &peers->peer;
        while (*peerp) {
            peerp = &(*peerp)->next;
        }

        for (opeer = opeers->peer; opeer; opeer = opeer->next) {
            // Peers of other names and those with fixed addresses have another host pointer or
            // none. Fixed ones were already copied from the new configuration.
            if (opeer->host != otmpl->host) {
                continue;
            }

            // The local address and the buffer of a new peer are relied on only up to the size of
            // an IPv6 address.
            if ((size_t) opeer->socklen > sizeof(struct sockaddr_in6)) {
                continue;
            }

            trv_memcpy(&sa, opeer->sockaddr, opeer->socklen);

            // A plain name takes its port from the new template: an address used with port 80
            // before gets 8080 if the configuration now says so. With a service the port came from
            // the SRV record and is kept.
            if (tmpl->host->service.len == 0) {
                trv_inet_set_port(&sa.sockaddr,
                                  trv_inet_get_port(tmpl->sockaddr));
            }

            weight = (trv_uint_t) opeer->weight;

            // For a service the old peer's server text is the SRV target and is passed on, since
            // later answers are compared with it. For a plain name, null makes the new peer take
            // the template's text.
            peer = trv_http_upstream_zone_new_peer(
                peers, tmpl, &sa.sockaddr, opeer->socklen,
                tmpl->host->service.len ? &opeer->server : NULL, weight);
            if (peer == NULL) {
                return TRV_ERROR;
            }

            *peerp = peer;
            peerp = &peer->next;

            trv_http_upstream_zone_count(peers, peer, true);
        }
    }

    return TRV_OK;
}

/* re-resolution */

static trv_int_t
trv_http_upstream_zone_arm(trv_http_upstream_rr_peers_t *peers,
                           trv_http_upstream_srv_conf_t *uscf,
                           trv_cycle_t *cycle, time_t now)
{
    trv_event_t *event;
    trv_http_upstream_rr_peer_t *tmpl;

    trv_http_upstream_rr_peers_wlock(peers);

    for (tmpl = peers->resolve; tmpl; tmpl = tmpl->next) {
        // Templates name their owner by worker number, so each name has one timer, not one in
        // every worker.
        if (tmpl->host->worker != trv_worker) {
            continue;
        }

        /*
         * The record lives in the zone: a replacement of this worker finds
         * the links of its predecessor's timer tree there.
         */
        event = &tmpl->host->event;
        trv_memzero(event, sizeof(trv_event_t));

        event->data = uscf;
        event->handler = trv_http_upstream_zone_resolve_timer;
        event->log = cycle->log;
        event->cancelable = 1;

        // A name without a carried-over answer has valid at 0 and is looked up after 1 ms. One
        // that is valid for 20 more seconds waits 20000 ms. The cast comes before the
        // multiplication, so the product is formed in the timer's type.
        trv_event_add_timer(event,
                            tmpl->host->valid > now
                                ? (trv_msec_t) (tmpl->host->valid - now) * 1000
                                : 1);
    }

    trv_http_upstream_rr_peers_unlock(peers);

    return TRV_OK;
}

// Arms the timers of all lists in zones. It goes through every block in each worker and leaves the
// choice of owner to the arming function. Processes that are neither a worker nor the single
// process do nothing.
static trv_int_t
trv_http_upstream_zone_init_worker(trv_cycle_t *cycle)
{
    time_t now;
    trv_uint_t i;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_srv_conf_t *uscf, **uscfp;
    trv_http_upstream_main_conf_t *umcf;

    if (trv_process != TRV_PROCESS_WORKER &&
        trv_process != TRV_PROCESS_SINGLE) {
        return TRV_OK;
    }

    umcf =
        (trv_http_upstream_main_conf_t *) trv_http_cycle_get_module_main_conf(
            cycle, trv_http_upstream_module);
    // Without an HTTP configuration there are no upstream blocks to look at.
    if (umcf == NULL) {
        return TRV_OK;
    }

    now = trv_time();
    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        uscf = uscfp[i];

        if (uscf->shm_zone == NULL) {
            continue;
        }

        peers = (trv_http_upstream_rr_peers_t *) uscf->peer.data;

        // Backup lists have templates and a lock of their own, so each list is armed separately.
        for (; peers; peers = peers->next) {
            (void) trv_http_upstream_zone_arm(peers, uscf, cycle, now);
        }
    }

    return TRV_OK;
}

// The delay after a failed lookup, in milliseconds: a timeout of 30000 is used as it is, while 0
// becomes 1000, so that failures cannot follow each other without a pause.
static trv_msec_t
trv_http_upstream_zone_retry(trv_http_upstream_srv_conf_t *uscf)
{
    return trv_max(uscf->resolver_timeout, (trv_msec_t) 1000);
}

static void
trv_http_upstream_zone_resolve_timer(trv_event_t *event)
{
    trv_resolver_ctx_t *ctx;
    trv_http_upstream_host_t *host;
    trv_http_upstream_srv_conf_t *uscf;

    // The event's data field holds the block, so the host record is found from the event's place
    // inside it. This works only for events embedded in a host record.
    host = (trv_http_upstream_host_t *) ((u_char *) event -
                                         offsetof(trv_http_upstream_host_t,
                                                  event));
    uscf = (trv_http_upstream_srv_conf_t *) event->data;

    // A block without a resolver is treated like a resolver that reports it has no servers. The
    // timer is not armed again in that case, so the name keeps the peers it has.
    ctx = uscf->resolver ? trv_resolve_start(uscf->resolver, NULL)
                         : TRV_RESOLVER_NONE;

    if (ctx == TRV_RESOLVER_NONE) {
        trv_log_error(TRV_LOG_ERR, event->log, 0,
                      "no resolver defined to resolve %V", &host->name);
        return;
    }

    // A null context is a failure that may pass, unlike the case above, so another attempt is made
    // later.
    if (ctx == NULL) {
        goto retry;
    }

    ctx->name = host->name;
    ctx->service = host->service;
    ctx->handler = trv_http_upstream_zone_resolve_handler;
    ctx->data = host;
    ctx->timeout = uscf->resolver_timeout;
    ctx->cancelable = 1;

    // Once the lookup is accepted, arming the timer is left to the handler. Doing it here as well
    // would start a second lookup for the same name.
    if (trv_resolve_name(ctx) == TRV_OK) {
        return;
    }

retry:

    trv_event_add_timer(event, trv_http_upstream_zone_retry(uscf));
}

/* whether peer stands for answer a of its name */
static bool
trv_http_upstream_zone_matches(trv_http_upstream_rr_peer_t *peer,
                               trv_http_upstream_rr_peer_t *tmpl,
                               trv_resolver_addr_t *a)
{
    bool srv;

    srv = tmpl->host->service.len != 0;

    // The port counts only for a service. For a plain name the peer has the template's port while
    // the answer does not, so comparing it would replace every peer at each lookup.
    if (trv_cmp_sockaddr(peer->sockaddr, peer->socklen, a->sockaddr, a->socklen,
                         srv) != TRV_OK) {
        return false;
    }

    if (!srv) {
        return true;
    }

    // SRV targets are compared without regard to case, as host names are. Two targets with the
    // same address and port are still different peers.
    if (peer->server.len != a->name.len ||
        trv_strncasecmp(peer->server.data, a->name.data, a->name.len) != 0) {
        return false;
    }

    // A weight taken from the SRV record is part of the match: if it goes from 10 to 20, the old
    // peer is removed and a new one with weight 20 is added. A weight set in the template hides
    // such changes.
    return tmpl->weight != 1 || peer->weight == (trv_int_t) a->weight;
}

/*
 * Brings the peers of one name in one list in line with the answers of one
 * class (primary: the lowest SRV priority, backup: the others): a peer
 * without an answer goes, an answer without a peer comes.  The caller
 * holds the list's write lock.
 */
static void
trv_http_upstream_zone_apply(trv_http_upstream_rr_peers_t *peers,
                             trv_http_upstream_host_t *host,
                             trv_resolver_ctx_t *ctx, u_char *taken,
                             trv_uint_t primary, trv_uint_t min_priority)
{
    trv_uint_t i;
    trv_sockaddr_t sa;
    trv_str_t *target;
    trv_resolver_addr_t *a;
    trv_slab_pool_t *shpool;
    trv_http_upstream_rr_peer_t *tmpl, *peer, **peerp, **lastp;

    tmpl = host->peer;
    shpool = peers->shpool;

// With priorities 10, 10 and 20 the lowest is 10, so the first two answers are primary and the
// third is backup. Answers of a plain name belong to whichever class is asked for, and an answer
// without an address belongs to neither.
#define trv_http_upstream_zone_in_class(a)                                     \
    ((a)->sockaddr != NULL &&                                                  \
     (host->service.len == 0 || (((a)->priority == min_priority) == primary)))

    /* keep or remove */

    for (peerp = &peers->peer; *peerp; /* void */) {
        peer = *peerp;

        if (peer->host != host) {
            peerp = &peer->next;
            continue;
        }

        for (i = 0; i < ctx->naddrs; i++) {
            a = &ctx->addrs[i];

            // Each answer can keep one peer only. With peers A and B and answers B and C, A finds
            // nothing and is removed, B marks the first answer, and C is left to be added below.
            if (!taken[i] && trv_http_upstream_zone_in_class(a) &&
                trv_http_upstream_zone_matches(peer, tmpl, a)) {
                taken[i] = 1;
                break;
            }
        }

        // The inner loop ended early only if an answer was found. On removal peerp stays where it
        // is, because the link it points to already leads to the next peer.
        if (i < ctx->naddrs) {
            peerp = &peer->next;
            continue;
        }

        *peerp = peer->next;

        // The counts must be adjusted while the peer can still be read, as it may be freed below.
        trv_http_upstream_zone_count(peers, peer, false);

        // The peer is already out of the list, so no new request can find it there. The lock is
        // for requests that still use it, whose refs decide whether it can be freed now.
        trv_http_upstream_rr_peer_lock(peers, peer);

        if (peer->refs) {
            /* the last request on it frees it */
            peer->zombie = 1;
            trv_http_upstream_rr_peer_unlock(peers, peer);
            continue;
        }

        // The peer's lock is not released on this path, because it is part of the record that is
        // freed. Other lists may share the pool, so the list's write lock alone does not cover the
        // slab calls.
        trv_shmtx_lock(&shpool->mutex);
        trv_http_upstream_rr_peer_free_locked(shpool, peer);
        trv_shmtx_unlock(&shpool->mutex);
    }

    /* add, after the last peer of the name */

    lastp = NULL;

    // If the name has no peer left, peerp ends at the null link of the last peer, and the new ones
    // go to the end of the list.
    for (peerp = &peers->peer; *peerp; peerp = &(*peerp)->next) {
        if ((*peerp)->host == host) {
            lastp = &(*peerp)->next;
        }
    }

    if (lastp == NULL) {
        lastp = peerp;
    }

    for (i = 0; i < ctx->naddrs; i++) {
        a = &ctx->addrs[i];

        if (!trv_http_upstream_zone_in_class(a)) {
            continue;
        }

        // The mark is cleared as soon as it has been used, because the same array serves for the
        // backup list next and must be all zero by then.
        if (taken[i]) {
            taken[i] = 0;
            continue;
        }

        // A new peer has room for an IPv6 address at most, so a longer one is passed over and the
        // rest are still added.
        if ((size_t) a->socklen > sizeof(struct sockaddr_in6)) {
            continue;
        }

        trv_memcpy(&sa, a->sockaddr, a->socklen);
        target = NULL;

        if (host->service.len) {
            target = &a->name;

        } else {
            trv_inet_set_port(&sa.sockaddr, trv_inet_get_port(tmpl->sockaddr));
        }

        trv_shmtx_lock(&shpool->mutex);
        peer = trv_http_upstream_zone_new_peer(peers, tmpl, &sa.sockaddr,
                                               a->socklen, target, a->weight);
        trv_shmtx_unlock(&shpool->mutex);

        if (peer == NULL) {
            trv_log_error(TRV_LOG_ERR, ctx->resolver->log, 0,
                          "cannot add new server to upstream \"%V\", "
                          "memory exhausted",
                          peers->name);
            // Peers added before this point stay. The remaining answers are tried again at the
            // next lookup, which finds them without a peer.
            break;
        }

        peer->next = *lastp;
        *lastp = peer;
        lastp = &peer->next;

        trv_http_upstream_zone_count(peers, peer, true);
    }

    /* answers left when adding stopped early */
    for (/* void */; i < ctx->naddrs; i++) {
        taken[i] = 0;
    }

#undef trv_http_upstream_zone_in_class
}

// Ends one lookup, whatever its result, and arms the timer for the next. A failure other than an
// unknown name leaves the lists as they are. It runs in the worker that owns the timer, so one
// name is never handled twice at once.
static void
trv_http_upstream_zone_resolve_handler(trv_resolver_ctx_t *ctx)
{
    time_t now;
    u_char *taken, one;
    trv_uint_t i, min_priority;
    trv_event_t *event;
    trv_resolver_ctx_t answer;
    trv_http_upstream_host_t *host;
    trv_http_upstream_rr_peers_t *peers, *primary;
    trv_http_upstream_srv_conf_t *uscf;

    host = (trv_http_upstream_host_t *) ctx->data;
    event = &host->event;
    uscf = (trv_http_upstream_srv_conf_t *) event->data;
    peers = host->peers;

    trv_http_upstream_rr_peers_wlock(peers);

    now = trv_time();

    // Failed targets of a service are only logged here. They do not stop the targets that were
    // found from being used.
    for (i = 0; i < ctx->nsrvs; i++) {
        if (ctx->srvs[i].state) {
            trv_log_error(TRV_LOG_ERR, event->log, 0,
                          "%V could not be resolved (%i: %s) "
                          "while resolving service %V of %V",
                          &ctx->srvs[i].name, ctx->srvs[i].state,
                          trv_resolver_strerror(ctx->srvs[i].state),
                          &ctx->service, &ctx->name);
        }
    }

    // The copy lets the number of addresses be set to 0 below without changing the context that is
    // handed back to the resolver. The address array itself is shared, so the context must not be
    // released before the lists are done.
    answer = *ctx;

    if (ctx->state) {
        if (ctx->service.len) {
            trv_log_error(TRV_LOG_ERR, event->log, 0,
                          "service %V of %V could not be resolved (%i: %s)",
                          &ctx->service, &ctx->name, ctx->state,
                          trv_resolver_strerror(ctx->state));

        } else {
            trv_log_error(TRV_LOG_ERR, event->log, 0,
                          "%V could not be resolved (%i: %s)", &ctx->name,
                          ctx->state, trv_resolver_strerror(ctx->state));
        }

        // A timeout or a server error says nothing about the addresses, so the known servers stay
        // in use and the lookup is repeated after the retry delay.
        if (ctx->state != TRV_RESOLVE_NXDOMAIN) {
            trv_http_upstream_rr_peers_unlock(peers);
            trv_resolve_name_done(ctx);
            trv_event_add_timer(event, trv_http_upstream_zone_retry(uscf));
            return;
        }

        /* the name is gone: so are its servers */
        answer.naddrs = 0;
    }

    min_priority = 0;

    // Answers without an address count here too. If priority 10 has none and priority 20 has one,
    // the lowest is still 10: the answer with 20 stays a backup and the primary list gets no peer
    // from it.
    for (i = 0; i < answer.naddrs; i++) {
        if (i == 0 || answer.addrs[i].priority < min_priority) {
            min_priority = answer.addrs[i].priority;
        }
    }

    // With no answers the marks are never read, so a local byte stands in for the array and a null
    // pointer can only mean that memory ran out.
    taken =
        answer.naddrs ? (u_char *) trv_calloc(answer.naddrs, event->log) : &one;

    if (taken == NULL) {
        trv_http_upstream_rr_peers_unlock(peers);
        trv_resolve_name_done(ctx);
        trv_event_add_timer(event, trv_http_upstream_zone_retry(uscf));
        return;
    }

    one = 0;

    trv_http_upstream_zone_apply(peers, host, &answer, taken, 1, min_priority);

    // Only a service has a second class of answers. One list's lock is released before the other's
    // is taken, so this worker never holds two at a time. The first is taken again because the
    // code below changes the host record and releases that lock.
    if (host->service.len && peers->next) {
        trv_http_upstream_rr_peers_unlock(peers);
        trv_http_upstream_rr_peers_wlock(peers->next);

        trv_http_upstream_zone_apply(peers->next, host, &answer, taken, 0,
                                     min_priority);

        trv_http_upstream_rr_peers_unlock(peers->next);
        trv_http_upstream_rr_peers_wlock(peers);
    }

    if (taken != &one) {
        trv_free(taken);
    }

    host->valid = ctx->valid;

    /* single belongs to the primary list, whose lock it needs */
    if (peers == uscf->peer.data) {
        trv_http_upstream_zone_set_single(uscf);
        trv_http_upstream_rr_peers_unlock(peers);

    } else {
        trv_http_upstream_rr_peers_unlock(peers);

        // The template is in the backup list here, so the flag has to be set in the other list.
        // The backup lock is already released, which again avoids holding both.
        primary = (trv_http_upstream_rr_peers_t *) uscf->peer.data;

        trv_http_upstream_rr_peers_wlock(primary);
        trv_http_upstream_zone_set_single(uscf);
        trv_http_upstream_rr_peers_unlock(primary);
    }

    // The context is released only now, because the answers read above belong to it.
    trv_resolve_name_done(ctx);

    // Times are in whole seconds, and the extra one puts the lookup after the expiry: an answer
    // valid for 30 more seconds gives 31000 ms. One that has already expired waits 1000 ms, so
    // that a lifetime of 0 does not cause lookups without a pause.
    trv_event_add_timer(event, host->valid > now
                                   ? (trv_msec_t) (host->valid - now + 1) * 1000
                                   : 1000);
}
