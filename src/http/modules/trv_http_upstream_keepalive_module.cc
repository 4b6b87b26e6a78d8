#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_upstream.h"
#include "trv_os_io.h"
#include "trv_process_cycle.h"

/*
 * Idle backend connections of an upstream block, kept per worker after a
 * request is done with them and handed to a later request for the same
 * server address.  It wraps the block's balancer: the balancer chooses the
 * server, then a cached connection to that address is looked for.  A
 * connection goes only to a request that would have made one alike: of
 * the same protocol module, from the same local address, with the same
 * TLS identity.
 */

typedef struct {
    trv_uint_t max_cached;
    trv_uint_t requests;
    trv_msec_t time;
    trv_msec_t timeout;

    trv_queue_t cache;
    trv_queue_t free;

    trv_http_upstream_init_peer_pt original_init_peer;

    trv_uint_t local;
} trv_http_upstream_keepalive_srv_conf_t;

typedef struct {
    trv_http_upstream_keepalive_srv_conf_t *conf;

    trv_queue_t queue;
    trv_connection_t *connection;

    socklen_t socklen;
    trv_sockaddr_t sockaddr;

    /* the settings record of the request that stored the connection */
    void *tag;

    /*
     * The request builder of the module it was made for: the protocol it
     * speaks (HTTP/1.x, HTTP/2 of the proxy or of gRPC, FastCGI, ...).
     */
    trv_int_t (*create_request)(trv_http_request_t *r);

    /* the local address it was bound to; no length when none was */
    socklen_t local_socklen;
    trv_sockaddr_t local_sockaddr;

    /* the TLS identity it was made with; empty for a plain connection */
    trv_str_t identity;
} trv_http_upstream_keepalive_cache_t;

typedef struct {
    trv_http_upstream_keepalive_srv_conf_t *conf;

    trv_http_upstream_t *upstream;
    trv_http_request_t *request;

    /* the identity this request's connection has or will have */
    trv_str_t identity;
    /* identity is the copy that the kept connection's pool holds */
    unsigned identity_kept : 1;

    void *data;

    trv_event_get_peer_pt original_get_peer;
    trv_event_free_peer_pt original_free_peer;
    trv_event_set_peer_session_pt original_set_session;
    trv_event_save_peer_session_pt original_save_session;
    trv_event_notify_peer_pt original_notify;
} trv_http_upstream_keepalive_peer_data_t;

static trv_int_t
trv_http_upstream_init_keepalive_peer(trv_http_request_t *r,
                                      trv_http_upstream_srv_conf_t *us);
static trv_int_t trv_http_upstream_get_keepalive_peer(trv_peer_connection_t *pc,
                                                      void *data);
static void trv_http_upstream_free_keepalive_peer(trv_peer_connection_t *pc,
                                                  void *data, trv_uint_t state);
static void trv_http_upstream_notify_keepalive_peer(trv_peer_connection_t *pc,
                                                    void *data,
                                                    trv_uint_t type);
static trv_int_t
trv_http_upstream_keepalive_set_session(trv_peer_connection_t *pc, void *data);
static void trv_http_upstream_keepalive_save_session(trv_peer_connection_t *pc,
                                                     void *data);

static void trv_http_upstream_keepalive_dummy_handler(trv_event_t *ev);
static void trv_http_upstream_keepalive_close_handler(trv_event_t *ev);
static void trv_http_upstream_keepalive_close(trv_connection_t *c);

static void *trv_http_upstream_keepalive_create_conf(trv_conf_t *cf);
static char *trv_http_upstream_keepalive_init_main_conf(trv_conf_t *cf,
                                                        void *conf);
static char *trv_http_upstream_keepalive(trv_conf_t *cf, trv_command_t *cmd,
                                         void *conf);

#define TRV_KA_SRV(f) offsetof(trv_http_upstream_keepalive_srv_conf_t, f)

static trv_command_t trv_http_upstream_keepalive_commands[] = {

    {trv_string("keepalive"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE12,
     trv_http_upstream_keepalive, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("keepalive_time"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_SRV_CONF_OFFSET, TRV_KA_SRV(time), NULL},

    {trv_string("keepalive_timeout"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_SRV_CONF_OFFSET, TRV_KA_SRV(timeout),
     NULL},

    {trv_string("keepalive_requests"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_SRV_CONF_OFFSET, TRV_KA_SRV(requests),
     NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_keepalive_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL,                                       /* create main configuration */
    trv_http_upstream_keepalive_init_main_conf, /* init main configuration */

    trv_http_upstream_keepalive_create_conf, /* create server configuration */
    NULL,                                    /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_keepalive_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_keepalive_module_ctx, /* module context */
    trv_http_upstream_keepalive_commands,    /* module directives */
    TRV_HTTP_MODULE,                         /* module type */
    NULL,                                    /* init master */
    NULL,                                    /* init module */
    NULL,                                    /* init process */
    NULL,                                    /* init thread */
    NULL,                                    /* exit thread */
    NULL,                                    /* exit process */
    NULL,                                    /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* configuration */

static void *
trv_http_upstream_keepalive_create_conf(trv_conf_t *cf)
{
    trv_http_upstream_keepalive_srv_conf_t *conf;

    conf = (trv_http_upstream_keepalive_srv_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_keepalive_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by trv_pcalloc():
     *
     *     conf->original_init_peer = NULL;
     *     conf->local = 0;
     */

    conf->max_cached = TRV_CONF_UNSET_UINT;
    conf->time = TRV_CONF_UNSET_MSEC;
    conf->timeout = TRV_CONF_UNSET_MSEC;
    conf->requests = TRV_CONF_UNSET_UINT;

    return conf;
}

static char *
trv_http_upstream_keepalive_init_main_conf(trv_conf_t *cf, void *conf)
{
    trv_uint_t i, n;
    trv_http_upstream_srv_conf_t **uscfp;
    trv_http_upstream_main_conf_t *umcf;
    trv_http_upstream_keepalive_cache_t *cached;
    trv_http_upstream_keepalive_srv_conf_t *kcf;

    (void) conf;

    umcf = (trv_http_upstream_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_upstream_module);

    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        /* only blocks written as "upstream" have settings of their own */
        if (uscfp[i]->srv_conf == NULL) {
            continue;
        }

        kcf = (trv_http_upstream_keepalive_srv_conf_t *)
            trv_http_conf_upstream_srv_conf(uscfp[i],
                                            trv_http_upstream_keepalive_module);

        if (kcf == NULL || kcf->max_cached == 0) {
            continue;
        }

        trv_conf_init_msec_value(kcf->time, 3600000);
        trv_conf_init_msec_value(kcf->timeout, 60000);
        trv_conf_init_uint_value(kcf->requests, 1000);

        if (kcf->max_cached == TRV_CONF_UNSET_UINT) {
            kcf->max_cached = 32;
            kcf->local = 1;
        }

        kcf->original_init_peer = uscfp[i]->peer.init;
        uscfp[i]->peer.init = trv_http_upstream_init_keepalive_peer;

        cached = (trv_http_upstream_keepalive_cache_t *) trv_pcalloc(
            cf->pool,
            sizeof(trv_http_upstream_keepalive_cache_t) * kcf->max_cached);
        if (cached == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_queue_init(&kcf->cache);
        trv_queue_init(&kcf->free);

        for (n = 0; n < kcf->max_cached; n++) {
            trv_queue_insert_head(&kcf->free, &cached[n].queue);
            cached[n].conf = kcf;
        }
    }

    return TRV_CONF_OK;
}

static char *
trv_http_upstream_keepalive(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_upstream_keepalive_srv_conf_t *kcf =
        (trv_http_upstream_keepalive_srv_conf_t *) conf;

    trv_int_t n;
    trv_str_t *value;

    if (kcf->max_cached != TRV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    n = trv_atoi(value[1].data, value[1].len);

    /* the slots are taken in one piece, whose size must not wrap */
    if (n == TRV_ERROR ||
        (size_t) n > TRV_MAX_SIZE_T_VALUE /
                         sizeof(trv_http_upstream_keepalive_cache_t)) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive",
                           &value[1], &cmd->name);
        return TRV_CONF_ERROR;
    }

    kcf->max_cached = (trv_uint_t) n;

    if (cf->args->nelts == 3) {
        if (trv_strcmp(value[2].data, "local") != 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[2]);
            return TRV_CONF_ERROR;
        }

        kcf->local = 1;
    }

    return TRV_CONF_OK;
}

/* run time */

static trv_int_t
trv_http_upstream_init_keepalive_peer(trv_http_request_t *r,
                                      trv_http_upstream_srv_conf_t *us)
{
    trv_http_upstream_keepalive_peer_data_t *kp;
    trv_http_upstream_keepalive_srv_conf_t *kcf;

    kcf = (trv_http_upstream_keepalive_srv_conf_t *)
        trv_http_conf_upstream_srv_conf(us, trv_http_upstream_keepalive_module);

    kp = (trv_http_upstream_keepalive_peer_data_t *) trv_palloc(
        r->pool, sizeof(trv_http_upstream_keepalive_peer_data_t));
    if (kp == NULL) {
        return TRV_ERROR;
    }

    if (kcf->original_init_peer(r, us) != TRV_OK) {
        return TRV_ERROR;
    }

    kp->conf = kcf;
    kp->upstream = r->upstream;
    kp->request = r;
    trv_str_null(&kp->identity);
    kp->identity_kept = 0;
    kp->data = r->upstream->peer.data;
    kp->original_get_peer = r->upstream->peer.get;
    kp->original_free_peer = r->upstream->peer.free;
    kp->original_set_session = r->upstream->peer.set_session;
    kp->original_save_session = r->upstream->peer.save_session;
    kp->original_notify = r->upstream->peer.notify;

    r->upstream->peer.data = kp;
    r->upstream->peer.get = trv_http_upstream_get_keepalive_peer;
    r->upstream->peer.free = trv_http_upstream_free_keepalive_peer;
    r->upstream->peer.set_session = trv_http_upstream_keepalive_set_session;
    r->upstream->peer.save_session = trv_http_upstream_keepalive_save_session;

    if (kp->original_notify) {
        r->upstream->peer.notify = trv_http_upstream_notify_keepalive_peer;
    }

    return TRV_OK;
}

/*
 * Watches an idle connection for data, an end of stream or an error.  With
 * completion ports that takes an outstanding zero-byte receive, which a
 * read that emptied the socket did not leave behind; the same receive then
 * reports the answer once the connection is reused.
 */
static trv_int_t
trv_http_upstream_keepalive_watch(trv_connection_t *c)
{
    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        if (!c->read->ready) {
            /* a receive is outstanding already */
            return TRV_OK;
        }

        c->read->emptied = 0;

        return trv_overlapped_wsarecv_arm(c, 0) == TRV_ERROR ? TRV_ERROR
                                                             : TRV_OK;
    }

    return trv_handle_read_event(c->read, 0);
}

/* bytes the TLS layer has read from the socket but not yet handed out */
static bool
trv_http_upstream_keepalive_tls_pending(trv_connection_t *c)
{
    return c->ssl != NULL && SSL_has_pending(c->ssl->connection);
}

/* an idle connection with nothing to read and no end of stream pending */
static bool
trv_http_upstream_keepalive_alive(trv_connection_t *c)
{
    int n;
    char buf[1];

    if (trv_http_upstream_keepalive_tls_pending(c)) {
        return false;
    }

    n = recv(c->fd, buf, 1, MSG_PEEK);

    return n == -1 && trv_socket_errno == TRV_EAGAIN;
}

/* whether a kept connection was bound to the local address now asked for */
static bool
trv_http_upstream_keepalive_same_local(
    trv_http_upstream_keepalive_cache_t *item, trv_peer_connection_t *pc)
{
    if (pc->local == NULL) {
        return item->local_socklen == 0;
    }

    return trv_memn2cmp((u_char *) &item->local_sockaddr,
                        (u_char *) pc->local->sockaddr, item->local_socklen,
                        pc->local->socklen) == 0;
}

static trv_int_t
trv_http_upstream_get_keepalive_peer(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_keepalive_peer_data_t *kp =
        (trv_http_upstream_keepalive_peer_data_t *) data;

    trv_int_t rc;
    trv_queue_t *q, *next, *cache;
    trv_connection_t *c;
    trv_http_upstream_keepalive_cache_t *item;

    rc = kp->original_get_peer(pc, kp->data);

    if (rc != TRV_OK) {
        return rc;
    }

    if (trv_http_upstream_ssl_identity(kp->request, kp->upstream,
                                       &kp->identity) != TRV_OK) {
        return TRV_ERROR;
    }

    kp->identity_kept = 0;

    cache = &kp->conf->cache;

    for (q = trv_queue_head(cache); q != trv_queue_sentinel(cache); q = next) {
        next = trv_queue_next(q);
        item = trv_queue_data(q, trv_http_upstream_keepalive_cache_t, queue);

        if (kp->conf->local && item->tag != (void *) kp->upstream->conf) {
            continue;
        }

        if (trv_memn2cmp((u_char *) &item->sockaddr, (u_char *) pc->sockaddr,
                         item->socklen, pc->socklen) != 0) {
            continue;
        }

        if (item->create_request != kp->upstream->create_request) {
            continue;
        }

        if (!trv_http_upstream_keepalive_same_local(item, pc)) {
            continue;
        }

        if ((item->connection->ssl != NULL) != (kp->identity.len != 0) ||
            item->identity.len != kp->identity.len ||
            (kp->identity.len &&
             trv_memcmp(item->identity.data, kp->identity.data,
                        kp->identity.len) != 0)) {
            continue;
        }

        if (!trv_http_upstream_keepalive_alive(item->connection)) {
            /*
             * The backend closed it (or spoke out of turn) and the event
             * saying so has not been handled yet: a request sent on it
             * would fail and count against the server.
             */
            trv_http_upstream_keepalive_close(item->connection);
            trv_queue_remove(q);
            trv_queue_insert_head(&kp->conf->free, q);
            continue;
        }

        trv_queue_remove(q);
        trv_queue_insert_head(&kp->conf->free, q);

        c = item->connection;

        if (kp->identity.len) {
            kp->identity = item->identity;
            kp->identity_kept = 1;
        }

        c->idle = 0;
        c->sent = 0;
        c->data = NULL;
        c->log = pc->log;
        c->read->log = pc->log;
        c->write->log = pc->log;
        c->pool->log = pc->log;

        if (c->read->timer_set) {
            trv_event_del_timer(c->read);
        }

        pc->connection = c;
        pc->cached = 1;

        return TRV_DONE;
    }

    return TRV_OK;
}

static void
trv_http_upstream_free_keepalive_peer(trv_peer_connection_t *pc, void *data,
                                      trv_uint_t state)
{
    trv_http_upstream_keepalive_peer_data_t *kp =
        (trv_http_upstream_keepalive_peer_data_t *) data;

    trv_queue_t *q;
    trv_connection_t *c;
    trv_http_upstream_t *u;
    trv_http_upstream_keepalive_cache_t *item;

    u = kp->upstream;
    c = pc->connection;

    if (state & TRV_PEER_FAILED || c == NULL || c->read->eof ||
        c->read->error || c->read->timedout || c->write->error ||
        c->write->timedout) {
        goto invalid;
    }

    if (c->requests >= kp->conf->requests) {
        goto invalid;
    }

    if (trv_current_msec - c->start_time > kp->conf->time) {
        goto invalid;
    }

    if (!u->keepalive) {
        goto invalid;
    }

    if (!u->request_body_sent) {
        goto invalid;
    }

    if (trv_terminate || trv_exiting) {
        goto invalid;
    }

    if ((c->ssl != NULL) != (kp->identity.len != 0)) {
        goto invalid;
    }

    /* an address that the slot cannot hold could never be matched */
    if (pc->local && (pc->local->socklen == 0 ||
                      (size_t) pc->local->socklen > sizeof(trv_sockaddr_t))) {
        goto invalid;
    }

    /* more than the answer came: the socket may be empty, the TLS layer not */
    if (trv_http_upstream_keepalive_tls_pending(c)) {
        goto invalid;
    }

    if (trv_http_upstream_keepalive_watch(c) != TRV_OK) {
        goto invalid;
    }

    if (trv_queue_empty(&kp->conf->free)) {
        q = trv_queue_last(&kp->conf->cache);
        trv_queue_remove(q);

        item = trv_queue_data(q, trv_http_upstream_keepalive_cache_t, queue);

        trv_http_upstream_keepalive_close(item->connection);

    } else {
        q = trv_queue_head(&kp->conf->free);
        trv_queue_remove(q);

        item = trv_queue_data(q, trv_http_upstream_keepalive_cache_t, queue);
    }

    trv_queue_insert_head(&kp->conf->cache, q);

    item->connection = c;
    item->tag = (void *) u->conf;
    item->create_request = u->create_request;

    item->local_socklen = 0;

    if (pc->local) {
        item->local_socklen = pc->local->socklen;
        trv_memcpy(&item->local_sockaddr, pc->local->sockaddr,
                   pc->local->socklen);
    }

    /*
     * The connection's pool outlives the request that computed it; a
     * connection taken from the cache has its copy there already, which is
     * not made again for every request it serves.
     */
    item->identity.len = 0;
    item->identity.data = NULL;

    if (kp->identity_kept) {
        item->identity = kp->identity;

    } else if (kp->identity.len) {
        item->identity.data = (u_char *) trv_pnalloc(c->pool, kp->identity.len);

        if (item->identity.data) {
            trv_memcpy(item->identity.data, kp->identity.data,
                       kp->identity.len);
            item->identity.len = kp->identity.len;
        }
    }

    pc->connection = NULL;

    c->read->delayed = 0;
    trv_event_add_timer(c->read, kp->conf->timeout);

    if (c->write->timer_set) {
        trv_event_del_timer(c->write);
    }

    c->write->handler = trv_http_upstream_keepalive_dummy_handler;
    c->read->handler = trv_http_upstream_keepalive_close_handler;

    c->data = item;
    c->idle = 1;
    c->log = trv_cycle->log;
    c->read->log = trv_cycle->log;
    c->write->log = trv_cycle->log;
    c->pool->log = trv_cycle->log;

    item->socklen = pc->socklen;
    trv_memcpy(&item->sockaddr, pc->sockaddr, pc->socklen);

    if (c->read->ready) {
        trv_http_upstream_keepalive_close_handler(c->read);
    }

invalid:

    kp->original_free_peer(pc, kp->data, state);
}

static void
trv_http_upstream_keepalive_dummy_handler(trv_event_t *ev)
{
    (void) ev;
}

static void
trv_http_upstream_keepalive_close_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_upstream_keepalive_cache_t *item;
    trv_http_upstream_keepalive_srv_conf_t *conf;

    c = (trv_connection_t *) ev->data;

    if (c->close || c->read->timedout) {
        goto close;
    }

    if (trv_http_upstream_keepalive_alive(c)) {
        /* a spurious wake-up: the connection stays */
        if (!(trv_event_flags & TRV_USE_IOCP_EVENT)) {
            ev->ready = 0;
        }

        if (trv_http_upstream_keepalive_watch(c) != TRV_OK) {
            goto close;
        }

        return;
    }

close:

    item = (trv_http_upstream_keepalive_cache_t *) c->data;
    conf = item->conf;

    trv_http_upstream_keepalive_close(c);

    trv_queue_remove(&item->queue);
    trv_queue_insert_head(&conf->free, &item->queue);
}

static void
trv_http_upstream_keepalive_close(trv_connection_t *c)
{
    trv_pool_t *pool;

    if (c->ssl) {
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        if (trv_ssl_shutdown(c) == TRV_AGAIN) {
            c->ssl->handler = trv_http_upstream_keepalive_close;
            return;
        }
    }

    pool = c->pool;

    trv_close_connection(c);

    if (pool) {
        trv_destroy_pool(pool);
    }
}

static trv_int_t
trv_http_upstream_keepalive_set_session(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_keepalive_peer_data_t *kp =
        (trv_http_upstream_keepalive_peer_data_t *) data;

    return kp->original_set_session(pc, kp->data);
}

static void
trv_http_upstream_keepalive_save_session(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_keepalive_peer_data_t *kp =
        (trv_http_upstream_keepalive_peer_data_t *) data;

    kp->original_save_session(pc, kp->data);
}

static void
trv_http_upstream_notify_keepalive_peer(trv_peer_connection_t *pc, void *data,
                                        trv_uint_t type)
{
    trv_http_upstream_keepalive_peer_data_t *kp =
        (trv_http_upstream_keepalive_peer_data_t *) data;

    kp->original_notify(pc, kp->data, type);
}
