/*
 * Feeds measured answer times into the shared least-loaded search. Candidate peers are scored from
 * their stored averages, idle time and connection count, and new samples are written back to the
 * same peer records when a request is released or, in header mode with inflight, when its header
 * arrives. With inflight, a chosen request enters its peer's waiting counters and must leave them
 * exactly once. Those counters hold a sum of ages as of the last stamp, so no list of requests is
 * needed. Notify and free take the list lock, then the peer's lock, before writing.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * The server whose expected time to answer, times its active connections
 * plus one, is the smallest relative to its weight.  The expected time is
 * a moving average of the time to the response header or to its last
 * byte, kept in the peer records so that a zone shares it between worker
 * processes.  With "inflight", requests still waiting count too: a server
 * whose pending requests have waited long looks slow before any answers.
 */

typedef struct {
    // Selects which average scores a peer, and also when a waiting request stops counting: at the
    // header or at release.
    trv_uint_t mode;
    trv_flag_t use_inflight;
} trv_http_upstream_lt_conf_t;

typedef struct {
    /* first, so that the round-robin functions take this record */
    trv_http_upstream_rr_peer_data_t rrp;
    trv_http_upstream_lt_conf_t *conf;
    // Is 1 while this request is included in its peer's inflight_reqs. It makes a second leave do
    // nothing, as when notify has run before free.
    trv_uint_t inflight;
    // Kept because get, notify and free receive just the connection and this record, while the
    // measured times and the start time are in the upstream.
    trv_http_upstream_t *upstream;
} trv_http_upstream_lt_peer_data_t;

#define TRV_HTTP_UPSTREAM_LT_HEADER 0
#define TRV_HTTP_UPSTREAM_LT_LAST_BYTE 1

static trv_int_t
trv_http_upstream_init_least_time(trv_conf_t *cf,
                                  trv_http_upstream_srv_conf_t *us);
static void *trv_http_upstream_least_time_create_conf(trv_conf_t *cf);
static char *trv_http_upstream_least_time(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);

// Reaches trv_conf_set_enum_slot through the directive's last field; the null string ends the
// table.
static trv_conf_enum_t trv_http_upstream_least_time_modes[] = {
    {trv_string("header"), TRV_HTTP_UPSTREAM_LT_HEADER},
    {trv_string("last_byte"), TRV_HTTP_UPSTREAM_LT_LAST_BYTE},
    {trv_null_string, 0}};

static trv_command_t trv_http_upstream_least_time_commands[] = {

    {trv_string("least_time"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE12,
     trv_http_upstream_least_time, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_upstream_lt_conf_t, mode),
     &trv_http_upstream_least_time_modes},

    trv_null_command};

static trv_http_module_t trv_http_upstream_least_time_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    trv_http_upstream_least_time_create_conf, /* create server configuration */
    NULL,                                     /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_least_time_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_least_time_module_ctx, /* module context */
    trv_http_upstream_least_time_commands,    /* module directives */
    TRV_HTTP_MODULE,                          /* module type */
    NULL,                                     /* init master */
    NULL,                                     /* init module */
    NULL,                                     /* init process */
    NULL,                                     /* init thread */
    NULL,                                     /* exit thread */
    NULL,                                     /* exit process */
    NULL,                                     /* exit master */
    TRV_MODULE_V1_PADDING};

trv_int_t
trv_http_upstream_init_least_time_peer(trv_http_request_t *r,
                                       trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_least_time_peer(trv_peer_connection_t *pc,
                                                void *data);
void trv_http_upstream_free_least_time_peer(trv_peer_connection_t *pc,
                                            void *data, trv_uint_t state);
void trv_http_upstream_least_time_notify(trv_peer_connection_t *pc, void *data,
                                         trv_uint_t type);
trv_msec_t trv_http_upstream_least_time_average(trv_msec_t old,
                                                trv_msec_t sample);
uint64_t trv_http_upstream_least_time_eta(trv_http_upstream_rr_peer_t *peer,
                                          trv_uint_t mode, time_t now);
}

/* configuration */

static void *
trv_http_upstream_least_time_create_conf(trv_conf_t *cf)
{
    trv_http_upstream_lt_conf_t *conf;

    conf = (trv_http_upstream_lt_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_lt_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Zero is a real mode, TRV_HTTP_UPSTREAM_LT_HEADER, so an unset mode needs its own mark.
    // use_inflight can stay at the zero from trv_pcalloc, which means off.
    conf->mode = TRV_CONF_UNSET_UINT;

    return conf;
}

static char *
trv_http_upstream_least_time(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_http_upstream_lt_conf_t *ltcf;

    ltcf = (trv_http_upstream_lt_conf_t *) conf;
    value = (trv_str_t *) cf->args->elts;

    if (trv_http_upstream_balancer_set(cf, trv_http_upstream_init_least_time,
                                       TRV_HTTP_UPSTREAM_BALANCER_FLAGS |
                                           TRV_HTTP_UPSTREAM_BACKUP) !=
        TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    // The count includes the directive's own name, so 3 means that a second parameter follows the
    // mode.
    if (cf->args->nelts == 3) {
        if (trv_strcmp(value[2].data, "inflight") != 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[2]);
            return TRV_CONF_ERROR;
        }

        ltcf->use_inflight = 1;
    }

    // Parses the mode, the first parameter. The field to write and the table of allowed words both
    // come from cmd.
    return trv_conf_set_enum_slot(cf, cmd, conf);
}

static trv_int_t
trv_http_upstream_init_least_time(trv_conf_t *cf,
                                  trv_http_upstream_srv_conf_t *us)
{
    return trv_http_upstream_rr_init_with(
        cf, us, trv_http_upstream_init_least_time_peer);
}

/* the measures */

trv_msec_t
trv_http_upstream_least_time_average(trv_msec_t old, trv_msec_t sample)
{
    // Zero means no sample yet, so the first one is taken whole instead of climbing from zero in
    // steps of a twentieth.
    if (old == 0) {
        return sample;
    }

    // The new sample weighs 5% and the history 95%, with 0.5 added to round to the nearest. An old
    // value of 200 and a sample of 100 give 5 + 190 + 0.5, stored as 195.
    return (trv_msec_t) ((double) sample * 0.05 + (double) old * 0.95 + 0.5);
}

uint64_t
trv_http_upstream_least_time_eta(trv_http_upstream_rr_peer_t *peer,
                                 trv_uint_t mode, time_t now)
{
    uint64_t rt, q;
    time_t idle;

    rt = mode == TRV_HTTP_UPSTREAM_LT_LAST_BYTE ? peer->response_time
                                                : peer->header_time;

    /* a server not chosen for a while looks faster, so that it is tried */
    idle = now - peer->checked;

    // One halving for each full fail_timeout + 1 seconds of idleness: a fail_timeout of 10 and 25
    // idle seconds give 25 / 11 = 2, so 400 is scored as 100. Adding 1 keeps a zero fail_timeout
    // from dividing by zero. Shifting a 64-bit value by 64 or more is undefined, so that case
    // gives 0 directly. The stored average is not changed, just the score.
    if (idle > peer->fail_timeout) {
        uint64_t halvings =
            (uint64_t) idle / (uint64_t) (peer->fail_timeout + 1);

        rt = halvings >= 64 ? 0 : rt >> halvings;
    }

    // Waiting requests can raise the estimate but not lower it. This comes after the halving, so
    // that a peer with long pending requests does not look fast merely for being idle.
    // inflight_time keeps its last value once nobody waits, hence the test of the count.
    if (peer->inflight_reqs && peer->inflight_time > rt) {
        rt = peer->inflight_time;
    }

    // Steps of 20 keep small differences in time from deciding, and values above 5000 become 5000.
    // 130 becomes 120 + 20 = 140, and with 2 connections the load is 140 * 3 = 420. Zero becomes
    // 20, so the connection count still matters for a peer without samples.
    q = rt > 5000 ? 5000 : rt / 20 * 20 + 20;

    return q * (peer->conns + 1);
}

/*
 * The time since the peer's waiting requests last changed.  Workers stamp
 * it with their own cached clocks, and a worker's may be behind the one
 * that stamped: it never counts below zero, and a stamp never goes back.
 */
static trv_msec_t
trv_http_upstream_least_time_since(trv_http_upstream_rr_peer_t *peer)
{
    return trv_current_msec > peer->inflight_reqs_changed
               ? trv_current_msec - peer->inflight_reqs_changed
               : 0;
}

static void
trv_http_upstream_least_time_stamp(trv_http_upstream_rr_peer_t *peer)
{
    if (trv_current_msec > peer->inflight_reqs_changed) {
        peer->inflight_reqs_changed = trv_current_msec;
    }
}

static void
trv_http_upstream_least_time_refresh(trv_http_upstream_rr_peer_t *peer)
{
    trv_msec_t sample;

    // The mean age of the waiting requests now: the mean at the stamp plus the time since, which
    // passed for all of them alike. A sum of 300 over 2 requests, stamped 50 ms ago, gives 150 +
    // 50 = 200. inflight_reqs must not be zero here; the load function checks it first.
    sample = peer->inflight_last / peer->inflight_reqs +
             trv_http_upstream_least_time_since(peer);

    peer->inflight_time =
        trv_http_upstream_least_time_average(peer->inflight_time, sample);
}

/* per request */

trv_int_t
trv_http_upstream_init_least_time_peer(trv_http_request_t *r,
                                       trv_http_upstream_srv_conf_t *us)
{
    trv_http_upstream_lt_peer_data_t *ltp;

    // The size of the larger record is passed so that the fields after rrp have room, and the cast
    // back relies on rrp being first.
    ltp = (trv_http_upstream_lt_peer_data_t *)
        trv_http_upstream_rr_init_peer_data(
            r, us, sizeof(trv_http_upstream_lt_peer_data_t));
    if (ltp == NULL) {
        return TRV_ERROR;
    }

    ltp->conf = (trv_http_upstream_lt_conf_t *) trv_http_conf_upstream_srv_conf(
        us, trv_http_upstream_least_time_module);
    ltp->upstream = r->upstream;

    r->upstream->peer.get = trv_http_upstream_get_least_time_peer;
    r->upstream->peer.free = trv_http_upstream_free_least_time_peer;

    // Without inflight there is nobody to take out of the waiting count at the header, and both
    // averages are updated at release.
    if (ltp->conf->use_inflight) {
        r->upstream->peer.notify = trv_http_upstream_least_time_notify;
    }

    return TRV_OK;
}

typedef struct {
    trv_http_upstream_lt_peer_data_t *ltp;
    time_t now;
} trv_http_upstream_lt_ctx_t;

static uint64_t
trv_http_upstream_least_time_load(trv_http_upstream_rr_peer_t *peer, void *ctx,
                                  trv_uint_t first_pass)
{
    trv_http_upstream_lt_ctx_t *lc = (trv_http_upstream_lt_ctx_t *) ctx;

    // Brings inflight_time up to date before the estimate reads it. Each refresh moves the
    // average, so repeating it on a later pass would change a peer's load in the middle of one
    // choice.
    if (first_pass && peer->inflight_reqs) {
        trv_http_upstream_least_time_refresh(peer);
    }

    return trv_http_upstream_least_time_eta(peer, lc->ltp->conf->mode, lc->now);
}

static void
trv_http_upstream_least_time_use(trv_http_upstream_rr_peer_t *peer, void *ctx)
{
    trv_http_upstream_lt_ctx_t *lc = (trv_http_upstream_lt_ctx_t *) ctx;

    if (!lc->ltp->conf->use_inflight) {
        return;
    }

    // Ages the requests already waiting before the new one joins at age zero. Two with a sum of
    // 300, stamped 50 ms ago, become 300 + 2 * 50 = 400, and the count goes to 3. Raising the
    // count first would charge the newcomer for time it did not wait; stamping first would lose
    // the 50 ms.
    if (peer->inflight_reqs) {
        peer->inflight_last +=
            peer->inflight_reqs * trv_http_upstream_least_time_since(peer);
    }

    peer->inflight_reqs++;
    trv_http_upstream_least_time_stamp(peer);
    lc->ltp->inflight = 1;
}

trv_int_t
trv_http_upstream_get_least_time_peer(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_lt_ctx_t lc;

    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0,
                   "get least time peer, try: %ui", pc->tries);

    lc.ltp = (trv_http_upstream_lt_peer_data_t *) data;
    // Read once per choice, so that the idle times of the peers compared are measured from the
    // same second.
    lc.now = trv_time();

    return trv_http_upstream_rr_get_least(
        pc, &lc.ltp->rrp, trv_http_upstream_least_time_load,
        trv_http_upstream_least_time_use, &lc);
}

/* the request no longer counts among its peer's waiting ones */
static void
trv_http_upstream_least_time_leave(trv_http_upstream_lt_peer_data_t *ltp,
                                   trv_http_upstream_rr_peer_t *peer,
                                   trv_msec_t age)
{
    if (!ltp->inflight || peer->inflight_reqs == 0) {
        ltp->inflight = 0;
        return;
    }

    // With nobody left the sum is exactly zero, and clearing it also drops any error from
    // differing clocks. No stamp is needed: the next use skips the sum while the count is zero,
    // then stamps.
    if (peer->inflight_reqs == 1) {
        peer->inflight_last = 0;

    } else {
        // Brings the sum up to now, then takes out the leaver's age. Three waiting with a sum of
        // 400, stamped 100 ms ago, make 400 + 3 * 100 = 700; a leaver aged 250 leaves 450 for the
        // other two. The count must still include the leaver at this point.
        trv_msec_t sum =
            peer->inflight_last +
            peer->inflight_reqs * trv_http_upstream_least_time_since(peer);

        /* never below zero, whatever the clocks of the workers did */
        peer->inflight_last = sum > age ? sum - age : 0;
        trv_http_upstream_least_time_stamp(peer);
    }

    peer->inflight_reqs--;
    ltp->inflight = 0;
}

void
trv_http_upstream_least_time_notify(trv_peer_connection_t *pc, void *data,
                                    trv_uint_t type)
{
    trv_msec_t header_time;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_lt_peer_data_t *ltp;

    (void) pc;

    ltp = (trv_http_upstream_lt_peer_data_t *) data;
    peer = ltp->rrp.current;

    // In last_byte mode the request goes on waiting until free, so the header changes nothing
    // here.
    if (type != TRV_HTTP_UPSTREAM_NOTIFY_HEADER || peer == NULL ||
        ltp->conf->mode != TRV_HTTP_UPSTREAM_LT_HEADER ||
        ltp->upstream->state == NULL) {
        return;
    }

    header_time = ltp->upstream->state->header_time;

    // The value -1 marks a header time not measured. Returning leaves ltp->inflight set, so free
    // still takes the request out of the count.
    if (header_time == (trv_msec_t) -1) {
        return;
    }

    peers = ltp->rrp.peers;

    trv_http_upstream_rr_peers_rlock(peers);
    trv_http_upstream_rr_peer_lock(peers, peer);

    peer->header_time =
        trv_http_upstream_least_time_average(peer->header_time, header_time);

    trv_http_upstream_least_time_leave(ltp, peer, header_time);

    trv_http_upstream_rr_peer_unlock(peers, peer);
    trv_http_upstream_rr_peers_unlock(peers);
}

void
trv_http_upstream_free_least_time_peer(trv_peer_connection_t *pc, void *data,
                                       trv_uint_t state)
{
    trv_msec_t response_time, header_time;
    trv_http_upstream_t *u;
    trv_http_upstream_rr_peer_t *peer;
    trv_http_upstream_rr_peers_t *peers;
    trv_http_upstream_lt_peer_data_t *ltp;

    ltp = (trv_http_upstream_lt_peer_data_t *) data;
    peer = ltp->rrp.current;
    u = ltp->upstream;

    // Without a peer or a state there is no sample to take, so round robin releases the attempt
    // alone. No lock is held yet.
    if (peer == NULL || u->state == NULL) {
        trv_http_upstream_free_round_robin_peer(pc, data, state);
        return;
    }

    /*
     * An attempt given up before the framework measured it (a failure
     * passed to the next server) is as old as the time since it started.
     */
    response_time = u->state->response_time;

    if (response_time == (trv_msec_t) -1) {
        response_time = trv_current_msec - u->start_time;
    }

    header_time = u->state->header_time;

    peers = ltp->rrp.peers;

    // The list lock comes first, then the peer's, as in notify. This function does not unlock:
    // both locks are still held when the last call takes over.
    trv_http_upstream_rr_peers_rlock(peers);
    trv_http_upstream_rr_peer_lock(peers, peer);

    // Does nothing if notify has already taken the request out. It comes before the test for
    // failure because a failed attempt must stop counting as waiting too.
    trv_http_upstream_least_time_leave(ltp, peer, response_time);

    // Failed attempts give no sample: a server that refuses at once would otherwise look fast. An
    // unmeasured header leaves both averages alone as well.
    if (!(state & (TRV_PEER_NEXT | TRV_PEER_FAILED)) &&
        header_time != (trv_msec_t) -1) {
        peer->response_time = trv_http_upstream_least_time_average(
            peer->response_time, response_time);

        // In header mode with inflight, notify is where the header time is averaged, and adding it
        // here again would count one sample twice. In the other three combinations notify is
        // absent or returns early, so it is done here.
        if (!(ltp->conf->mode == TRV_HTTP_UPSTREAM_LT_HEADER &&
              ltp->conf->use_inflight)) {
            peer->header_time = trv_http_upstream_least_time_average(
                peer->header_time, header_time);
        }
    }

    /* the counts and the times change under one hold of the locks */
    trv_http_upstream_free_round_robin_peer_locked(pc, data, state);
}
