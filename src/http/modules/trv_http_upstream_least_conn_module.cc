/*
 * Balances an upstream by active connection counts. The least_conn directive registers an
 * initializer that builds the common round-robin peer data and names a per-request setup function.
 * That setup runs the ordinary round-robin one, then puts its own getter in place, and the getter
 * hands the search to trv_http_upstream_rr_get_least with a callback reporting a peer's load.
 * Nothing is stored here: the counts live in the round-robin peer records.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"

/*
 * The server with the fewest active connections relative to its weight;
 * servers equally loaded share by smooth weighted round robin.
 */

static trv_int_t
trv_http_upstream_init_least_conn(trv_conf_t *cf,
                                  trv_http_upstream_srv_conf_t *us);
static char *trv_http_upstream_least_conn(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);

static trv_command_t trv_http_upstream_least_conn_commands[] = {

    {trv_string("least_conn"), TRV_HTTP_UPS_CONF | TRV_CONF_NOARGS,
     trv_http_upstream_least_conn, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_least_conn_module_ctx = {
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

trv_module_t trv_http_upstream_least_conn_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_least_conn_module_ctx, /* module context */
    trv_http_upstream_least_conn_commands,    /* module directives */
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
trv_http_upstream_init_least_conn_peer(trv_http_request_t *r,
                                       trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_get_least_conn_peer(trv_peer_connection_t *pc,
                                                void *data);
}

static char *
trv_http_upstream_least_conn(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{

    (void) cmd;
    (void) conf;

    // TRV_HTTP_UPSTREAM_BACKUP joins the common flags here; the random balancer, whose table
    // covers peers->peer alone, leaves it out.
    if (trv_http_upstream_balancer_set(cf, trv_http_upstream_init_least_conn,
                                       TRV_HTTP_UPSTREAM_BALANCER_FLAGS |
                                           TRV_HTTP_UPSTREAM_BACKUP) !=
        TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_upstream_init_least_conn(trv_conf_t *cf,
                                  trv_http_upstream_srv_conf_t *us)
{
    return trv_http_upstream_rr_init_with(
        cf, us, trv_http_upstream_init_least_conn_peer);
}

trv_int_t
trv_http_upstream_init_least_conn_peer(trv_http_request_t *r,
                                       trv_http_upstream_srv_conf_t *us)
{
    if (trv_http_upstream_init_round_robin_peer(r, us) != TRV_OK) {
        return TRV_ERROR;
    }

    // This must follow the round-robin setup, so that this getter stands whatever the setup
    // stored. Only get is replaced: releasing a peer stays with round robin, as there are no
    // counters of this module's own to settle.
    r->upstream->peer.get = trv_http_upstream_get_least_conn_peer;

    return TRV_OK;
}

static uint64_t
trv_http_upstream_least_conn_load(trv_http_upstream_rr_peer_t *peer, void *ctx,
                                  trv_uint_t first_pass)
{
    (void) ctx;
    (void) first_pass;

    // The bare count, with no weight applied: relating it to the weight is left to the caller. The
    // unused parameters are there for the callback type, which least_time shares. Reading the
    // count changes nothing, so first_pass makes no difference.
    return peer->conns;
}

trv_int_t
trv_http_upstream_get_least_conn_peer(trv_peer_connection_t *pc, void *data)
{
    trv_log_debug1(TRV_LOG_DEBUG_HTTP, pc->log, 0,
                   "get least conn peer, try: %ui", pc->tries);

    // The two NULLs stand for the hook run on the chosen peer and for the callbacks' context: a
    // choice needs no extra bookkeeping, and the load function reads no context.
    return trv_http_upstream_rr_get_least(
        pc, (trv_http_upstream_rr_peer_data_t *) data,
        trv_http_upstream_least_conn_load, NULL, NULL);
}
