/*
 * Picks a backend for a request from the hash of an evaluated key, on top of the round-robin peer
 * records. The directive compiles the key and selects one of two initializers, which install a
 * per-request init function; that one evaluates the key and sets the function that picks a peer.
 * The per-request record keeps its hash position and refusal count between calls, so a retry goes
 * on where the last attempt stopped. The consistent method also searches a sorted ring, which is
 * built once for fixed peers and refreshed per process for peers in a shared zone.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * Choosing the server from a key computed per request.  The plain method
 * maps the key's hash onto the weight line and rehashes when the server
 * found there cannot be used; the consistent method gives each server 160
 * points per unit of weight on a 32-bit ring, so that adding or removing a
 * server moves only the keys next to its points.  Both fall back to round
 * robin when hashing finds nothing usable.
 */

typedef struct {
    // Position on the ring; the finished array is sorted by it and holds each value once.
    uint32_t hash;
    // Points at the peer's own text instead of a copy, so a ring must not be used after the peers
    // it was built from are gone.
    trv_str_t *server;
} trv_http_upstream_chash_point_t;

// A header with a variable number of points behind it. The number is the count in use, which can
// be below the allocated count once duplicates are removed.
typedef struct {
    trv_uint_t number;
    trv_http_upstream_chash_point_t point[1];
} trv_http_upstream_chash_points_t;

typedef struct {
    trv_http_complex_value_t key;
    // Passed to the refresh step, which uses it to decide whether the ring still belongs to the
    // current peers.
    trv_uint_t config;
    trv_http_upstream_chash_points_t *points;
} trv_http_upstream_hash_srv_conf_t;

typedef struct {
    /* first, so that the round-robin functions take this record */
    trv_http_upstream_rr_peer_data_t rrp;
    // Gives the consistent method access to the ring on each pick.
    trv_http_upstream_hash_srv_conf_t *conf;
    trv_str_t key;
    // Servers or ring points refused so far for this request, counted across retries.
    trv_uint_t tries;
    // Rounds done by the plain method; from the second round on its text is hashed in front of the
    // key.
    trv_uint_t rehash;
    // The plain method keeps a running sum here, the consistent method an index into the ring,
    // which may run past the end and is then wrapped.
    uint32_t hash;
    // The fallback picker; it is handed the embedded round-robin record and not this one.
    trv_event_get_peer_pt get_rr_peer;
} trv_http_upstream_hash_peer_data_t;

/* more refusals than this and round robin decides */
#define TRV_HTTP_UPSTREAM_HASH_TRIES 20

/* ring points per unit of weight */
#define TRV_HTTP_UPSTREAM_CHASH_POINTS 160

static trv_int_t trv_http_upstream_init_hash(trv_conf_t *cf,
                                             trv_http_upstream_srv_conf_t *us);
static trv_int_t trv_http_upstream_init_chash(trv_conf_t *cf,
                                              trv_http_upstream_srv_conf_t *us);
static void *trv_http_upstream_hash_create_conf(trv_conf_t *cf);
static char *trv_http_upstream_hash(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);

static trv_command_t trv_http_upstream_hash_commands[] = {

    {trv_string("hash"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE12,
     trv_http_upstream_hash, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_hash_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    trv_http_upstream_hash_create_conf, /* create server configuration */
    NULL,                               /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_hash_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_hash_module_ctx, /* module context */
    trv_http_upstream_hash_commands,    /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    NULL,                               /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};

trv_int_t trv_http_upstream_init_hash_peer(trv_http_request_t *r,
                                           trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_hash_peer(trv_peer_connection_t *pc,
                                          void *data);
trv_int_t trv_http_upstream_init_chash_peer(trv_http_request_t *r,
                                            trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_chash_peer(trv_peer_connection_t *pc,
                                           void *data);
trv_int_t trv_http_upstream_update_chash(trv_pool_t *pool,
                                         trv_http_upstream_srv_conf_t *us);
}

/* configuration */

static void *
trv_http_upstream_hash_create_conf(trv_conf_t *cf)
{
    trv_http_upstream_hash_srv_conf_t *conf;

    conf = (trv_http_upstream_hash_srv_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_hash_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->points = NULL;

    return conf;
}

// Compiles the key for evaluation per request and registers the initializer. One argument selects
// the plain method; a second one has to be "consistent", and anything else stops the
// configuration.
static char *
trv_http_upstream_hash(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_http_upstream_init_pt init;
    trv_http_compile_complex_value_t ccv;
    trv_http_upstream_hash_srv_conf_t *hcf;

    (void) cmd;

    hcf = (trv_http_upstream_hash_srv_conf_t *) conf;
    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    if (cf->args->nelts == 2) {
        init = trv_http_upstream_init_hash;

    } else if (trv_strcmp(value[2].data, "consistent") == 0) {
        init = trv_http_upstream_init_chash;

    } else {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[2]);
        return TRV_CONF_ERROR;
    }

    return trv_http_upstream_balancer_set(cf, init,
                                          TRV_HTTP_UPSTREAM_BALANCER_FLAGS);
}

static trv_int_t
trv_http_upstream_init_hash(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us)
{
    return trv_http_upstream_rr_init_with(cf, us,
                                          trv_http_upstream_init_hash_peer);
}

static trv_int_t
trv_http_upstream_init_chash(trv_conf_t *cf, trv_http_upstream_srv_conf_t *us)
{
    // The round-robin peers must be set up first, because the ring is computed from their texts
    // and weights.
    if (trv_http_upstream_rr_init_with(
            cf, us, trv_http_upstream_init_chash_peer) != TRV_OK) {
        return TRV_ERROR;
    }

    /* a zone's peers may change at run time: the ring is built per process */
    if (us->shm_zone) {
        return TRV_OK;
    }

    return trv_http_upstream_update_chash(cf->pool, us);
}

/* the ring */

static int
trv_http_upstream_chash_cmp_points(const void *one, const void *two)
{
    const trv_http_upstream_chash_point_t *a =
        (const trv_http_upstream_chash_point_t *) one;
    const trv_http_upstream_chash_point_t *b =
        (const trv_http_upstream_chash_point_t *) two;

    // Compared and not subtracted: the difference of two unsigned 32-bit values may not fit an
    // int. 4000000000 minus 0 would come out negative and sort the larger value first.
    return a->hash < b->hash ? -1 : (a->hash > b->hash ? 1 : 0);
}

/* host and port of a server text, for the base of its points */
static void
trv_http_upstream_chash_split(trv_str_t *server, trv_str_t *host,
                              trv_str_t *port)
{
    size_t j;

    // The starting assumption is that the whole text is the host and the port is empty; the early
    // returns below leave it so when no port is found.
    host->data = server->data;
    host->len = server->len;
    port->data = server->data + server->len;
    port->len = 0;

    // A socket path may contain colons, so it is taken whole and just the prefix is dropped.
    if (server->len >= 5 &&
        trv_strncasecmp(server->data, (u_char *) "unix:", 5) == 0) {
        host->data = server->data + 5;
        host->len = server->len - 5;
        return;
    }

    for (j = server->len; j > 0; j--) {
        u_char c = server->data[j - 1];

        if (c == ':') {
            host->len = j - 1;
            port->data = server->data + j;
            port->len = server->len - j;
            return;
        }

        if (c < '0' || c > '9') {
            return;
        }
    }
}

/*
 * Builds the ring of the block's primary peers: from the configuration
 * pool at configuration time, else on the heap (replacing the old one).
 */
trv_int_t
trv_http_upstream_update_chash(trv_pool_t *pool,
                               trv_http_upstream_srv_conf_t *us)
{
    // The new ring is attached after sorting and removal of duplicates, so the configuration
    // record does not point at a half-built one.
    size_t size;
    uint32_t hash, base_hash, prev_hash;
    trv_str_t host, port;
    trv_uint_t npoints, i, j, k;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_chash_points_t *points;
    trv_http_upstream_hash_srv_conf_t *hcf;

    hcf = (trv_http_upstream_hash_srv_conf_t *) trv_http_conf_upstream_srv_conf(
        us, trv_http_upstream_hash_module);

    // No pool means heap memory, so the old ring is freed first. Clearing the pointer keeps a
    // failed allocation below from leaving a dangling one.
    if (hcf->points && pool == NULL) {
        trv_free(hcf->points);
        hcf->points = NULL;
    }

    peers = (trv_http_upstream_rr_peers_t *) us->peer.data;
    // Weights 1 and 2 give a total of 3 and room for 480 points.
    npoints = peers->total_weight * TRV_HTTP_UPSTREAM_CHASH_POINTS;

    size = sizeof(trv_http_upstream_chash_points_t) +
           sizeof(trv_http_upstream_chash_point_t) * (npoints ? npoints : 1);

    points =
        (trv_http_upstream_chash_points_t *) trv_http_upstream_balancer_alloc(
            pool, size);

    if (points == NULL) {
        return TRV_ERROR;
    }

    points->number = 0;

    for (peer = peers->peer; peer; peer = peer->next) {
        trv_http_upstream_chash_split(&peer->server, &host, &port);

        // The base covers the host, one byte and the port. It is left unfinished so that each
        // point can continue from a copy of it.
        trv_crc32_init(base_hash);
        trv_crc32_update(&base_hash, host.data, host.len);
        trv_crc32_update(&base_hash, (u_char *) "", 1);
        trv_crc32_update(&base_hash, port.data, port.len);

        // Each point hashes the previous one onto the base, starting from 0. The points thus
        // depend on the server text alone: raising a weight from 1 to 2 keeps the first 160 points
        // and adds 160 more, and other servers do not matter.
        prev_hash = 0;
        npoints = (trv_uint_t) peer->weight * TRV_HTTP_UPSTREAM_CHASH_POINTS;

        for (j = 0; j < npoints; j++) {
            u_char bytes[4];

            hash = base_hash;

            // The bytes are taken lowest first by hand, so the ring does not depend on the
            // machine's byte order: 0x12345678 is fed as 78 56 34 12.
            bytes[0] = (u_char) (prev_hash & 0xff);
            bytes[1] = (u_char) ((prev_hash >> 8) & 0xff);
            bytes[2] = (u_char) ((prev_hash >> 16) & 0xff);
            bytes[3] = (u_char) ((prev_hash >> 24) & 0xff);

            trv_crc32_update(&hash, bytes, 4);
            trv_crc32_final(hash);

            points->point[points->number].hash = hash;
            points->point[points->number].server = &peer->server;
            points->number++;

            prev_hash = hash;
        }
    }

    // Both the removal of duplicates and the binary search per request need ascending order.
    trv_qsort(points->point, points->number,
              sizeof(trv_http_upstream_chash_point_t),
              trv_http_upstream_chash_cmp_points);

    // Keeps the first of each run of equal hashes. With 5, 5, 9 the second 5 is skipped, 9 moves
    // to index 1 and the count becomes 2.
    for (i = 0, j = 1; j < points->number; j++) {
        if (points->point[i].hash != points->point[j].hash) {
            points->point[++i] = points->point[j];
        }
    }

    // An empty ring needs its own case, since i + 1 would report one point that was not written.
    k = points->number ? i + 1 : 0;
    points->number = k;

    hcf->points = points;

    return TRV_OK;
}

/* per request */

static trv_int_t
trv_http_upstream_hash_init_common(trv_http_request_t *r,
                                   trv_http_upstream_srv_conf_t *us,
                                   trv_http_upstream_hash_peer_data_t **hpp)
{
    trv_http_upstream_hash_srv_conf_t *hcf;
    trv_http_upstream_hash_peer_data_t *hp;

    // The size of the larger record is requested, and the round-robin part at its start is filled
    // in. This works as long as rrp stays the first member.
    hp = (trv_http_upstream_hash_peer_data_t *)
        trv_http_upstream_rr_init_peer_data(
            r, us, sizeof(trv_http_upstream_hash_peer_data_t));
    if (hp == NULL) {
        return TRV_ERROR;
    }

    hcf = (trv_http_upstream_hash_srv_conf_t *) trv_http_conf_upstream_srv_conf(
        us, trv_http_upstream_hash_module);

    // Evaluated once per request, so retries hash the same key even if a variable changes in
    // between.
    if (trv_http_complex_value(r, &hcf->key, &hp->key) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_log_debug1(TRV_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "upstream hash key:\"%V\"", &hp->key);

    hp->conf = hcf;
    hp->tries = 0;
    hp->rehash = 0;
    hp->hash = 0;
    hp->get_rr_peer = trv_http_upstream_get_round_robin_peer;

    *hpp = hp;

    return TRV_OK;
}

trv_int_t
trv_http_upstream_init_hash_peer(trv_http_request_t *r,
                                 trv_http_upstream_srv_conf_t *us)
{
    trv_http_upstream_hash_peer_data_t *hp;

    if (trv_http_upstream_hash_init_common(r, us, &hp) != TRV_OK) {
        return TRV_ERROR;
    }

    // Set after the shared setup, so that this picker is the one in effect.
    r->upstream->peer.get = trv_http_upstream_get_hash_peer;

    return TRV_OK;
}

trv_int_t
trv_http_upstream_get_hash_peer(trv_peer_connection_t *pc, void *data)
{
    time_t now;
    u_char buf[TRV_INT_T_LEN];
    size_t size;
    uint32_t hash;
    trv_uint_t p;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_hash_peer_data_t *hp;

    hp = (trv_http_upstream_hash_peer_data_t *) data;
    peers = hp->rrp.peers;

    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get hash peer, try: %ui",
                   pc->tries);

    // The exits to round robin release this lock before the call, so the other picker does not
    // start with it held.
    trv_http_upstream_rr_peers_rlock(peers);

    // Hashing is skipped when too many servers were refused, when there is no choice between two,
    // when the key is empty or when the peers changed since the request was set up.
    if (hp->tries > TRV_HTTP_UPSTREAM_HASH_TRIES || peers->number < 2 ||
        hp->key.len == 0 || trv_http_upstream_rr_config_changed(&hp->rrp)) {
        trv_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    now = trv_time();

    pc->cached = 0;
    pc->connection = NULL;

    // A peer found by the connection's hint goes ahead of the hash; it leaves the running hash and
    // the counters untouched.
    peer = trv_http_upstream_get_rr_peer_by_sid(&hp->rrp, pc->hint, &p, 1);
    if (peer) {
        goto found;
    }

    for (;;) {
        /*
         * Hash the rehash counter's text (after the first round) and the
         * key; bits 16 to 30 of each result add to the running hash.
         */
        trv_crc32_init(hash);

        if (hp->rehash > 0) {
            size = (size_t) (trv_sprintf(buf, "%ui", hp->rehash) - buf);
            trv_crc32_update(&hash, buf, size);
        }

        trv_crc32_update(&hash, hp->key.data, hp->key.len);
        trv_crc32_final(hash);

        // 0x89ABCDEF gives 0x09AB, or 2475; a round adds at most 32767.
        hash = (hash >> 16) & 0x7fff;

        // The sum and the counter stay in the request record, so a call after a failed connection
        // goes on with the next round and does not repeat the last result.
        hp->hash += hash;
        hp->rehash++;

        // Heavier servers cover a longer part of the line and are hit more often. The index p goes
        // with the peer for the record of tried servers.
        peer = trv_http_upstream_rr_weight_point(peers, hp->hash, &p);

        if (trv_http_upstream_rr_lock_usable(&hp->rrp, peer, p, now)) {
            break;
        }

        // The counter is raised before the test, so the 21st refusal is the one that hands over to
        // round robin.
        if (++hp->tries > TRV_HTTP_UPSTREAM_HASH_TRIES) {
            trv_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

found:

    // Reached with the peers lock still held, from the hint as well as from the loop; this path
    // has no unlock of its own.
    trv_http_upstream_rr_use_locked(pc, &hp->rrp, peer, p, now);

    trv_log_debug2(TRV_LOG_DEBUG_HTTP, pc->log, 0, "get hash peer, %ui: %p", p,
                   peer);

    return TRV_OK;
}

/* consistent */

trv_int_t
trv_http_upstream_init_chash_peer(trv_http_request_t *r,
                                  trv_http_upstream_srv_conf_t *us)
{
    uint32_t hash;
    trv_uint_t i, j, k;
    trv_http_upstream_chash_points_t *points;
    trv_http_upstream_hash_srv_conf_t *hcf;
    trv_http_upstream_hash_peer_data_t *hp;

    if (trv_http_upstream_hash_init_common(r, us, &hp) != TRV_OK) {
        return TRV_ERROR;
    }

    r->upstream->peer.get = trv_http_upstream_get_chash_peer;

    hcf = hp->conf;

    // An empty key needs no real position, because the picker sends it to round robin.
    hash = hp->key.len ? trv_crc32_long(hp->key.data, hp->key.len) : 0;

    // Has to run before the ring pointer is read below, since an update replaces the ring and may
    // free the old one.
    if (trv_http_upstream_rr_refresh(us, hcf->points != NULL, &hcf->config,
                                     trv_http_upstream_update_chash) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    points = hcf->points;

    /* the first point whose hash is not below the key's */
    i = 0;
    j = points ? points->number : 0;

    // With points 10, 20, 30 a hash of 25 ends at index 2, the point 30. A hash of 35 ends at 3,
    // one past the last, which the picker's modulo turns into index 0.
    while (i < j) {
        k = (i + j) / 2;

        if (hash > points->point[k].hash) {
            i = k + 1;

        } else {
            j = k;
        }
    }

    hp->hash = (uint32_t) i;

    return TRV_OK;
}

// What the candidate test needs while peers are being walked: the tried servers, the text of the
// current ring point and one time for the whole pick.
typedef struct {
    trv_http_upstream_rr_peer_data_t *rrp;
    trv_str_t *server;
    time_t now;
} trv_http_upstream_chash_match_t;

// Accepts a peer that carries the ring point's server text, was not tried for this request and is
// available now. Several peers can share one text, so a point may offer more than one candidate.
static bool
trv_http_upstream_chash_candidate(trv_http_upstream_rr_peer_t *peer,
                                  trv_uint_t i, void *ctx)
{
    trv_http_upstream_chash_match_t *m =
        (trv_http_upstream_chash_match_t *) ctx;

    // The lengths are compared first, so a text that is merely the beginning of another does not
    // match.
    if (peer->server.len != m->server->len ||
        trv_strncmp(peer->server.data, m->server->data, m->server->len) != 0) {
        return false;
    }

    if (trv_http_upstream_rr_is_tried(m->rrp, i)) {
        return false;
    }

    return !trv_http_upstream_rr_unavailable(peer, m->now);
}

trv_int_t
trv_http_upstream_get_chash_peer(trv_peer_connection_t *pc, void *data)
{
    trv_uint_t p;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_chash_points_t *points;
    trv_http_upstream_hash_peer_data_t *hp;
    trv_http_upstream_chash_match_t match;

    hp = (trv_http_upstream_hash_peer_data_t *) data;
    peers = hp->rrp.peers;

    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0,
                   "get consistent hash peer, try: %ui", pc->tries);

    // A write lock, held over the whole pick: smooth weighted picking keeps running weights in the
    // peers themselves.
    trv_http_upstream_rr_peers_wlock(peers);

    if (hp->tries > TRV_HTTP_UPSTREAM_HASH_TRIES || peers->single ||
        hp->key.len == 0) {
        trv_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    points = hp->conf->points;

    // With no points the modulo below would divide by zero, and after a change of peers the points
    // may refer to texts of the old set. The peers' name is set before TRV_BUSY is returned.
    if (peers->number == 0 || points == NULL || points->number == 0 ||
        trv_http_upstream_rr_config_changed(&hp->rrp)) {
        pc->name = peers->name;
        trv_http_upstream_rr_peers_unlock(peers);
        return TRV_BUSY;
    }

    match.rrp = &hp->rrp;
    match.now = trv_time();

    p = 0;
    peer = trv_http_upstream_get_rr_peer_by_sid(&hp->rrp, pc->hint, &p, 0);

    while (peer == NULL) {
        // The modulo closes the ring: an index past the last point goes on at the first.
        match.server = points->point[hp->hash % points->number].server;

        // Peers sharing this text are balanced among themselves by weight; the ring decides just
        // the text.
        peer = trv_http_upstream_rr_smooth_pick(
            peers->peer, 0, trv_http_upstream_chash_candidate, &match, &p);

        if (peer) {
            break;
        }

        // Moves to the next point on the ring, which may belong to the same server and still costs
        // a try. The position is kept, so a later retry starts at the point used last, where the
        // failed peer is ruled out as tried.
        hp->hash++;

        if (++hp->tries > TRV_HTTP_UPSTREAM_HASH_TRIES) {
            trv_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    // Done before the unlock, so the peer is taken while its state is still the one it was chosen
    // by.
    trv_http_upstream_rr_use_peer(pc, &hp->rrp, peer, p, match.now);

    trv_http_upstream_rr_peers_unlock(peers);

    trv_log_debug2(TRV_LOG_DEBUG_HTTP, pc->log, 0,
                   "get consistent hash peer, %ui: %p", p, peer);

    return TRV_OK;
}
