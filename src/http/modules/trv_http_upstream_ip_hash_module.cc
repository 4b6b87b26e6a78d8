/*
 * Chooses an upstream server by hashing the client's address, and leaves the choice to round robin
 * when hashing cannot settle it. The directive handler installs a block initializer, which in turn
 * passes on a per-request initializer. That one extends the round-robin record with the address
 * bytes, a running hash and a refusal count, and puts its own callback in peer.get. The callback
 * keeps hash and count in the record between calls, so a retry within one request goes on from
 * where the last attempt stopped.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * The client's address picks the server, so that a client keeps reaching
 * the same one: the first three bytes of an IPv4 address (a whole /24
 * stays together) or all sixteen of an IPv6 one.
 */

typedef struct {
    /* first, so that the round-robin functions take this record */
    trv_http_upstream_rr_peer_data_t rrp;
    // Running value between 0 and 6270 once a byte has been mixed in; saved only when a server is
    // taken.
    trv_uint_t hash;
    u_char addrlen;
    // Borrowed, not copied: it points into the connection's sockaddr or at the static array, so
    // that storage must outlive the record.
    u_char *addr;
    u_char tries;
    trv_event_get_peer_pt get_rr_peer;
} trv_http_upstream_ip_hash_peer_data_t;

static trv_int_t
trv_http_upstream_init_ip_hash(trv_conf_t *cf,
                               trv_http_upstream_srv_conf_t *us);
static char *trv_http_upstream_ip_hash(trv_conf_t *cf, trv_command_t *cmd,
                                       void *conf);

static trv_command_t trv_http_upstream_ip_hash_commands[] = {

    {trv_string("ip_hash"), TRV_HTTP_UPS_CONF | TRV_CONF_NOARGS,
     trv_http_upstream_ip_hash, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_ip_hash_module_ctx = {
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

trv_module_t trv_http_upstream_ip_hash_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_ip_hash_module_ctx, /* module context */
    trv_http_upstream_ip_hash_commands,    /* module directives */
    TRV_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    TRV_MODULE_V1_PADDING};

// External with C linkage, so other source files can link to both functions by these names.
trv_int_t trv_http_upstream_init_ip_hash_peer(trv_http_request_t *r,
                                              trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_ip_hash_peer(trv_peer_connection_t *pc,
                                             void *data);
}

/* what every address of another family hashes */
static u_char trv_http_upstream_ip_hash_pseudo_addr[3];

/* more refusals than this and round robin decides */
#define TRV_HTTP_UPSTREAM_IP_HASH_TRIES 20

static char *
trv_http_upstream_ip_hash(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{

    (void) cmd;
    (void) conf;

    if (trv_http_upstream_balancer_set(cf, trv_http_upstream_init_ip_hash,
                                       TRV_HTTP_UPSTREAM_BALANCER_FLAGS) !=
        TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_upstream_init_ip_hash(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us)
{
    return trv_http_upstream_rr_init_with(cf, us,
                                          trv_http_upstream_init_ip_hash_peer);
}

trv_int_t
trv_http_upstream_init_ip_hash_peer(trv_http_request_t *r,
                                    trv_http_upstream_srv_conf_t *us)
{
    struct sockaddr *sa;
    trv_http_upstream_ip_hash_peer_data_t *iphp;

    // The size passed covers the whole extended record, leaving room for the fields behind rrp.
    iphp = (trv_http_upstream_ip_hash_peer_data_t *)
        trv_http_upstream_rr_init_peer_data(
            r, us, sizeof(trv_http_upstream_ip_hash_peer_data_t));
    if (iphp == NULL) {
        return TRV_ERROR;
    }

    r->upstream->peer.get = trv_http_upstream_get_ip_hash_peer;

    sa = r->connection->sockaddr;

    // A connection without a sockaddr takes the default branch, so sa is never dereferenced when
    // null.
    switch (sa ? sa->sa_family : AF_UNSPEC) {

    case AF_INET:
        iphp->addr = (u_char *) &((struct sockaddr_in *) sa)->sin_addr.s_addr;
        iphp->addrlen = 3;
        break;

    case AF_INET6:
        iphp->addr = (u_char *) &((struct sockaddr_in6 *) sa)->sin6_addr;
        iphp->addrlen = 16;
        break;

    default:
        iphp->addr = trv_http_upstream_ip_hash_pseudo_addr;
        iphp->addrlen = 3;
    }

    iphp->hash = 89;
    iphp->tries = 0;
    iphp->get_rr_peer = trv_http_upstream_get_round_robin_peer;

    return TRV_OK;
}

trv_int_t
trv_http_upstream_get_ip_hash_peer(trv_peer_connection_t *pc, void *data)
{
    time_t now;
    trv_uint_t i, p, hash;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_ip_hash_peer_data_t *iphp;

    iphp = (trv_http_upstream_ip_hash_peer_data_t *) data;
    peers = iphp->rrp.peers;

    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get ip hash peer, try: %ui",
                   pc->tries);

    trv_http_upstream_rr_peers_rlock(peers);

    // With fewer than two servers there is nothing to choose. The count is tested here too because
    // an earlier call for this request may have used up the tries.
    if (iphp->tries > TRV_HTTP_UPSTREAM_IP_HASH_TRIES || peers->number < 2 ||
        trv_http_upstream_rr_config_changed(&iphp->rrp)) {
        trv_http_upstream_rr_peers_unlock(peers);
        return iphp->get_rr_peer(pc, &iphp->rrp);
    }

    now = trv_time();

    // Clears what an earlier attempt left; the keepalive wrapper may fill in both fields after
    // this function returns TRV_OK.
    pc->cached = 0;
    pc->connection = NULL;

    hash = iphp->hash;

    // A match on the hint skips hashing, and the stored hash stays as it was.
    peer = trv_http_upstream_get_rr_peer_by_sid(&iphp->rrp, pc->hint, &p, 1);
    if (peer) {
        goto found;
    }

    for (;;) {
        for (i = 0; i < (trv_uint_t) iphp->addrlen; i++) {
            // Client 10.0.0.x goes from 89 to 3796, 2520 and then 2565. After a refusal the same
            // bytes are mixed again starting from 2565, which gives another point.
            hash = (hash * 113 + iphp->addr[i]) % 6271;
        }

        peer = trv_http_upstream_rr_weight_point(peers, hash, &p);

        if (trv_http_upstream_rr_lock_usable(&iphp->rrp, peer, p, now)) {
            break;
        }

        // Refusals add up over all calls for the request; the 21st ends hashing, with the read
        // lock released before round robin is entered.
        if (++iphp->tries > TRV_HTTP_UPSTREAM_IP_HASH_TRIES) {
            trv_http_upstream_rr_peers_unlock(peers);
            return iphp->get_rr_peer(pc, &iphp->rrp);
        }
    }

found:

    trv_http_upstream_rr_use_locked(pc, &iphp->rrp, peer, p, now);

    // Without this a retry would recompute the same sequence and come to the same server first.
    iphp->hash = hash;

    trv_log_debug2(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get ip hash peer, %ui: %p",
                   p, peer);

    return TRV_OK;
}
