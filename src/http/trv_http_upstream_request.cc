/*
 * Runs an upstream exchange as an event-driven state machine: a step does what it can, arms an
 * event or a timer and returns, and the handler pointers on r and u name the step that goes on.
 * Control passes from init_request through connect, send_request and process_header into one of
 * three relays. A failed attempt goes to trv_http_upstream_next(), which connects again or ends
 * the request. u->cleanup is the shared sign that the exchange is live, and finalize_request
 * clears it. Connect, next and finalize can end the request, so r and u must not be relied on
 * afterwards, unless finalize was given TRV_DECLINED.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"
#include "trv_http_cache.h"
#include "trv_http_upstream_round_robin.h"
#include "trv_socket.h"
#include "trv_event_posted.h"
#include "trv_os_io.h"
#include "trv_event_openssl.h"

/*
 * One request's trip to a backend and back: choose a peer, connect, send
 * the request the module built, read the response header through the
 * module's parser, retry another peer by the next-upstream rules, turn the
 * header into the client response and relay the body (buffered through the
 * event pipe, unbuffered through one buffer, or both ways after a protocol
 * switch).  Each attempt has its own state record for the variables.
 */

static void trv_http_upstream_init_request(trv_http_request_t *r);
static void trv_http_upstream_resolve_handler(trv_resolver_ctx_t *ctx);
static void trv_http_upstream_rd_check_broken_connection(trv_http_request_t *r);
static void trv_http_upstream_wr_check_broken_connection(trv_http_request_t *r);
static void trv_http_upstream_check_broken_connection(trv_http_request_t *r,
                                                      trv_event_t *ev);
static void trv_http_upstream_connect(trv_http_request_t *r,
                                      trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_reinit(trv_http_request_t *r,
                                          trv_http_upstream_t *u);
static void trv_http_upstream_send_request(trv_http_request_t *r,
                                           trv_http_upstream_t *u,
                                           trv_uint_t do_write);
static trv_int_t trv_http_upstream_send_request_body(trv_http_request_t *r,
                                                     trv_http_upstream_t *u,
                                                     trv_uint_t do_write);
static void trv_http_upstream_send_request_handler(trv_http_request_t *r,
                                                   trv_http_upstream_t *u);
static void trv_http_upstream_read_request_handler(trv_http_request_t *r);
static void trv_http_upstream_process_header(trv_http_request_t *r,
                                             trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_process_early_hints(trv_http_request_t *r,
                                                       trv_http_upstream_t *u);
static void trv_http_upstream_early_hints_writer(trv_http_request_t *r);
static trv_int_t trv_http_upstream_test_next(trv_http_request_t *r,
                                             trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_intercept_errors(trv_http_request_t *r,
                                                    trv_http_upstream_t *u);
static trv_int_t trv_http_upstream_test_connect(trv_connection_t *c);
static void trv_http_upstream_send_response(trv_http_request_t *r,
                                            trv_http_upstream_t *u);
static void trv_http_upstream_upgrade(trv_http_request_t *r,
                                      trv_http_upstream_t *u);
static void trv_http_upstream_upgraded_read_downstream(trv_http_request_t *r);
static void trv_http_upstream_upgraded_write_downstream(trv_http_request_t *r);
static void trv_http_upstream_upgraded_read_upstream(trv_http_request_t *r,
                                                     trv_http_upstream_t *u);
static void trv_http_upstream_upgraded_write_upstream(trv_http_request_t *r,
                                                      trv_http_upstream_t *u);
static void trv_http_upstream_process_upgraded(trv_http_request_t *r,
                                               trv_uint_t from_upstream,
                                               trv_uint_t do_write);
static void
trv_http_upstream_process_non_buffered_downstream(trv_http_request_t *r);
static void
trv_http_upstream_process_non_buffered_upstream(trv_http_request_t *r,
                                                trv_http_upstream_t *u);
static void
trv_http_upstream_process_non_buffered_request(trv_http_request_t *r,
                                               trv_uint_t do_write);
static trv_int_t trv_http_upstream_output_filter(void *data,
                                                 trv_chain_t *chain);
static void trv_http_upstream_process_downstream(trv_http_request_t *r);
static void trv_http_upstream_process_upstream(trv_http_request_t *r,
                                               trv_http_upstream_t *u);
static void trv_http_upstream_process_request(trv_http_request_t *r,
                                              trv_http_upstream_t *u);
static void trv_http_upstream_store(trv_http_request_t *r,
                                    trv_http_upstream_t *u);
static void trv_http_upstream_dummy_handler(trv_http_request_t *r,
                                            trv_http_upstream_t *u);
static void trv_http_upstream_cleanup(void *data);
static void trv_http_upstream_handler(trv_event_t *ev);
static void trv_http_upstream_close_peer_connection(trv_connection_t *c);
static void trv_http_upstream_ssl_init_connection(trv_http_request_t *r,
                                                  trv_http_upstream_t *u,
                                                  trv_connection_t *c);
static void trv_http_upstream_ssl_handshake_handler(trv_connection_t *c);
static void trv_http_upstream_ssl_handshake(trv_http_request_t *r,
                                            trv_http_upstream_t *u,
                                            trv_connection_t *c);
static void trv_http_upstream_ssl_save_session(trv_connection_t *c);

static trv_http_core_loc_conf_t *
trv_http_upstream_clcf(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

// A true answer makes a retry, once the request has gone out, need the non-idempotent bit in
// next_upstream as well, since a second POST could carry out its action twice. PUT and DELETE are
// not in the mask and are retried like GET.
static bool
trv_http_upstream_non_idempotent(trv_http_request_t *r)
{
    return r->method & (TRV_HTTP_POST | TRV_HTTP_LOCK | TRV_HTTP_PATCH);
}

// Gives the request a fresh, zeroed upstream record. A request that comes here again may still own
// a live one, shown by a cleanup that is not NULL: that one is ended first, so its peer and
// connection are released before r->upstream is overwritten.
trv_int_t
trv_http_upstream_create(trv_http_request_t *r)
{
    trv_http_upstream_t *u;

    u = r->upstream;

    if (u && u->cleanup) {
        // The cleanup ends in trv_http_finalize_request(), so the main request gets one more count
        // beforehand to outlive it.
        r->main->count++;
        trv_http_upstream_cleanup(r);
    }

    u = (trv_http_upstream_t *) trv_pcalloc(r->pool,
                                            sizeof(trv_http_upstream_t));
    if (u == NULL) {
        return TRV_ERROR;
    }

    r->upstream = u;

    u->peer.log = r->connection->log;
    u->peer.log_error = TRV_ERROR_ERR;

    r->cache = NULL;

    // Minus one stands for "not given", as zero is a possible length and a possible time.
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return TRV_OK;
}

void
trv_http_upstream_init(trv_http_request_t *r)
{
    trv_connection_t *c;

    c = r->connection;

    /*
     * The client's body is in: its timer goes.  A subrequest (a mirror
     * that does not wait for the body) leaves the timer to the main
     * request, which may still be reading or discarding its body.
     */
    if (r->stream == NULL && r == r->main && c->read->timer_set) {
        trv_event_del_timer(c->read);
    }

    trv_http_upstream_init_request(r);
}

// Points both client events at the broken-connection check for the time the backend works on the
// request.
static trv_int_t
trv_http_upstream_watch_client(trv_http_request_t *r)
{
    trv_connection_t *c = r->connection;

    r->read_event_handler = trv_http_upstream_rd_check_broken_connection;
    r->write_event_handler = trv_http_upstream_wr_check_broken_connection;

    // An edge-triggered method does not report again what is already ready, so the event is
    // posted. Posting also keeps the check, which may finalize the request, out of the caller's
    // own run.
    if (c->read->ready) {
        trv_post_event(c->read, &trv_posted_events);
        return TRV_OK;
    }

    return trv_handle_read_event(c->read, 0);
}

static trv_int_t
trv_http_upstream_set_local(trv_http_request_t *r, trv_http_upstream_t *u,
                            trv_http_upstream_local_t *local)
{
    trv_int_t rc;
    trv_str_t val;
    trv_addr_t *addr;

    if (local == NULL) {
        u->peer.local = NULL;
        return TRV_OK;
    }

    if (local->value == NULL) {
        u->peer.local = local->addr;
        return TRV_OK;
    }

    if (trv_http_complex_value(r, local->value, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    // An empty value leaves peer.local as it is, NULL in a fresh record, so no address is chosen
    // here.
    if (val.len == 0) {
        return TRV_OK;
    }

    addr = (trv_addr_t *) trv_palloc(r->pool, sizeof(trv_addr_t));
    if (addr == NULL) {
        return TRV_ERROR;
    }

    rc = trv_parse_addr_port(r->pool, addr, val.data, val.len);
    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (rc != TRV_OK) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "invalid local address \"%V\"", &val);
        return TRV_OK;
    }

    addr->name = val;
    u->peer.local = addr;

    return TRV_OK;
}

// Fixes the moment that next_upstream_timeout is measured from, across the attempts, while
// u->start_time is set anew for each attempt. It also caps the tries: with 5 tries allowed by the
// balancer and next_upstream_tries at 3, tries becomes 3; a setting of 0 leaves the 5.
static void
trv_http_upstream_start_peer(trv_http_request_t *r, trv_http_upstream_t *u)
{
    u->peer.start_time = trv_current_msec;

    if (u->conf->next_upstream_tries &&
        u->peer.tries > u->conf->next_upstream_tries) {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    trv_http_upstream_connect(r, u);
}

// Asks the cache, builds the request, prepares the output chain and finds the peers, in that
// order. It can run more than once for a request: a busy cache lookup leaves it as the write
// handler, to be called again, and r->aio turns a run away while an asynchronous operation is
// pending.
static void
trv_http_upstream_init_request(trv_http_request_t *r)
{
    trv_str_t *host;
    trv_uint_t i;
    trv_resolver_ctx_t *ctx, temp;
    trv_http_cleanup_t *cln;
    trv_http_upstream_t *u;
    trv_http_core_loc_conf_t *clcf;
    trv_http_upstream_srv_conf_t *uscf, **uscfp;
    trv_http_upstream_main_conf_t *umcf;
    trv_http_upstream_state_t *state;

    if (r->aio) {
        return;
    }

    u = r->upstream;

    // The cache decides whether a backend is needed: TRV_BUSY waits, TRV_OK sends the stored
    // answer, TRV_DECLINED goes on to the backend, and other codes end the request here.
    if (u->conf->cache) {
        trv_int_t rc;

        rc = trv_http_upstream_cache(r, u);

        if (rc == TRV_BUSY) {
            r->write_event_handler = trv_http_upstream_init_request;
            return;
        }

        // The lookup is over, so a further write event must not start this function a second time.
        r->write_event_handler = trv_http_request_empty_handler;

        if (rc == TRV_ERROR) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (rc == TRV_OK) {
            rc = trv_http_upstream_cache_send(r, u);

            if (rc == TRV_DONE) {
                return;
            }

            if (rc == TRV_HTTP_UPSTREAM_INVALID_HEADER) {
                /* an unusable entry: fetch it anew */
                rc = TRV_DECLINED;
                r->cached = 0;
                // With start at NULL, process_header allocates a new buffer. Although nothing was
                // sent, request_sent is set so that connect calls reinit, which throws away the
                // headers parsed from the stored entry.
                u->buffer.start = NULL;
                u->cache_status = TRV_HTTP_CACHE_MISS;
                u->request_sent = 1;
            }
        }

        if (rc != TRV_DECLINED) {
            trv_http_finalize_request(r, rc);
            return;
        }
    }

    /* the answer to HEAD has no body: there is nothing to store */
    u->store = u->conf->store == 1 && r->method != TRV_HTTP_HEAD;

    // With a store, a post action or ignore_client_abort the exchange runs on even if the client
    // leaves, so the client is not watched.
    if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
        if (trv_http_upstream_watch_client(r) != TRV_OK) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // The body's buffers are in place before create_request runs, so the module can link them
    // behind the header it builds.
    if (trv_http_upstream_body_goes_out(r, u->conf)) {
        u->request_bufs = r->request_body->bufs;
    }

    if (u->create_request(r) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (trv_http_upstream_set_local(r, u, u->conf->local) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->conf->socket_keepalive) {
        u->peer.so_keepalive = 1;
    }

    if (u->conf->socket_rcvbuf > 0) {
        u->peer.rcvbuf = (int) u->conf->socket_rcvbuf;
    }

    if (u->conf->socket_sndbuf > 0) {
        u->peer.sndbuf = (int) u->conf->socket_sndbuf;
    }

    clcf = trv_http_upstream_clcf(r);

    u->output.alignment = clcf->directio_alignment;
    u->output.pool = r->pool;
    u->output.bufs.num = 1;
    u->output.bufs.size = clcf->client_body_buffer_size;

    // A module that has set a filter of its own keeps it. Otherwise the chain writer sends through
    // u->writer, whose connection is filled in by trv_http_upstream_connect() on each attempt.
    if (u->output.output_filter == NULL) {
        u->output.output_filter = trv_chain_writer;
        u->output.filter_ctx = &u->writer;
    }

    u->writer.pool = r->pool;

    if (r->upstream_states == NULL) {
        r->upstream_states =
            trv_array_create(r->pool, 1, sizeof(trv_http_upstream_state_t));
        if (r->upstream_states == NULL) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

    } else {
        // An earlier upstream of this request has left its records in the array. The zeroed record
        // pushed here belongs to no peer and so separates the old group from the attempts that
        // follow.
        state =
            (trv_http_upstream_state_t *) trv_array_push(r->upstream_states);
        if (state == NULL) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        trv_memzero(state, sizeof(trv_http_upstream_state_t));
    }

    cln = trv_http_cleanup_add(r, 0);
    if (cln == NULL) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    cln->handler = trv_http_upstream_cleanup;
    cln->data = r;
    // This points at the handler slot of the cleanup record. Finalizing clears the slot through
    // it, so the request's own cleanup run does not end the exchange again, and then clears
    // u->cleanup itself.
    u->cleanup = &cln->handler;

    // Without u->resolved the server group comes from the configuration. With it, the host is
    // first looked for among the configured groups, then taken as a ready address, and last given
    // to the resolver.
    if (u->resolved == NULL) {
        uscf = u->conf->upstream;

        if (uscf == NULL) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "no upstream configuration");
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        goto found;
    }

    host = &u->resolved->host;
    u->ssl_name = *host;

    umcf = (trv_http_upstream_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_upstream_module);

    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        uscf = uscfp[i];

        // Names are compared without regard to case, and the ports must agree: a host given
        // without a port matches a group whose port is 0, while "backend:8080" matches a group
        // "backend" with port 8080.
        if (uscf->host.len == host->len &&
            ((uscf->port == 0 && u->resolved->no_port) ||
             uscf->port == u->resolved->port) &&
            trv_strncasecmp(uscf->host.data, host->data, host->len) == 0) {
            goto found;
        }
    }

    // The address is already known, so no lookup is needed. A Unix-domain address has no port,
    // which is why the port test leaves that family out.
    if (u->resolved->sockaddr) {
        if (u->resolved->port == 0 &&
            u->resolved->sockaddr->sa_family != AF_UNIX) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "no port in upstream \"%V\"", host);
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (trv_http_upstream_create_round_robin_peer(r, u->resolved) !=
            TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        trv_http_upstream_connect(r, u);

        return;
    }

    if (u->resolved->port == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "no port in upstream \"%V\"", host);
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The resolver is first given a record on the stack. It answers with the same record, with
    // another one for a real lookup, with NULL on failure, or with TRV_RESOLVER_NONE when nothing
    // can resolve the name.
    trv_memzero(&temp, sizeof(trv_resolver_ctx_t));
    temp.name = *host;

    /* a level without a "resolver" directive has no resolver at all */
    ctx = clcf->resolver ? trv_resolve_start(clcf->resolver, &temp)
                         : TRV_RESOLVER_NONE;
    if (ctx == NULL) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (ctx == TRV_RESOLVER_NONE) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "no resolver defined to resolve %V", host);
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_BAD_GATEWAY);
        return;
    }

    if (ctx == &temp) {
        /* an address after all: its one peer is copied from the record */
        u->resolved->naddrs = temp.naddrs;
        u->resolved->addrs = temp.addrs;

        if (trv_http_upstream_create_round_robin_peer(r, u->resolved) !=
            TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // The addresses came with the stack record, so the pointer must not outlive this function.
        u->resolved->addrs = NULL;
        trv_http_upstream_start_peer(r, u);
        return;
    }

    ctx->name = *host;
    ctx->handler = trv_http_upstream_resolve_handler;
    ctx->data = r;
    ctx->timeout = clcf->resolver_timeout;

    // Kept so that finalizing can release a lookup still in progress, for example when the client
    // leaves before the answer. It is set before trv_resolve_name(), because the handler may run
    // inside that call and clears it.
    u->resolved->ctx = ctx;

    if (trv_resolve_name(ctx) != TRV_OK) {
        // Cleared before finalizing, which would otherwise release the context of the failed
        // lookup once more.
        u->resolved->ctx = NULL;
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    return;

found:

    if (uscf == NULL) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "no upstream configuration");
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    u->upstream = uscf;
    u->ssl_name = uscf->host;

    // The group's init prepares u->peer for this request, so it has to come before start_peer,
    // which caps the tries and makes the first choice.
    if (uscf->peer.init(r, uscf) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    trv_http_upstream_start_peer(r, u);
}

// Takes the lookup's result and starts the first attempt. An unresolved name ends the request with
// 502, since there is no other peer to turn to. Both ways out pass the label at the end, where
// posted requests are run.
static void
trv_http_upstream_resolve_handler(trv_resolver_ctx_t *ctx)
{
    trv_uint_t run_posted;
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_upstream_t *u;
    trv_http_upstream_resolved_t *ur;

    // Read now, because the context is released further down on either path. If the answer came
    // inside trv_resolve_name() itself, the code that led there is still running and is left to
    // deal with posted requests.
    run_posted = ctx->async;

    r = (trv_http_request_t *) ctx->data;
    c = r->connection;

    u = r->upstream;
    ur = u->resolved;

    if (ctx->state) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "%V could not be resolved (%i: %s)", &ctx->name,
                      ctx->state, trv_resolver_strerror(ctx->state));

        // The context is still in ur->ctx here, so finalizing releases it.
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_BAD_GATEWAY);
        goto failed;
    }

    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    if (trv_http_upstream_create_round_robin_peer(r, ur) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        goto failed;
    }

    // The peers are made from the addresses before the context holding them is released. Clearing
    // ur->ctx keeps finalizing from releasing it a second time.
    trv_resolve_name_done(ctx);
    ur->ctx = NULL;

    trv_http_upstream_start_peer(r, u);

failed:

    if (run_posted) {
        trv_http_run_posted_requests(c);
    }
}

// Receives both events of the backend connection and passes them to the current step in u. After r
// is found, c is switched to the client's connection: the step may close the backend's one, and
// the posted requests belong to the client's.
static void
trv_http_upstream_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_upstream_t *u;

    c = (trv_connection_t *) ev->data;
    r = (trv_http_request_t *) c->data;

    u = r->upstream;
    c = r->connection;

    ((trv_http_log_ctx_t *) c->log->data)->current_request = r;

    // A timer that ran out on a delayed event ends a pause and is no time-out. Both flags go, so
    // that the step sees an ordinary event and carries on instead of giving the peer up.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        u->write_event_handler(r, u);

    } else {
        u->read_event_handler(r, u);
    }

    trv_http_run_posted_requests(c);
}

static void
trv_http_upstream_rd_check_broken_connection(trv_http_request_t *r)
{
    trv_http_upstream_check_broken_connection(r, r->connection->read);
}

static void
trv_http_upstream_wr_check_broken_connection(trv_http_request_t *r)
{
    trv_http_upstream_check_broken_connection(r, r->connection->write);
}

// Finds out whether the client has gone while the backend works. One byte is peeked at, so nothing
// is taken from a later reader: a byte means the client is there, 0 means it closed its side, and
// an error other than "would block" means a broken connection. A cacheable fetch that already has
// a backend connection goes on without the client.
static void
trv_http_upstream_check_broken_connection(trv_http_request_t *r,
                                          trv_event_t *ev)
{
    int n;
    char buf[1];
    trv_err_t err;
    trv_uint_t event;
    trv_connection_t *c;
    trv_http_upstream_t *u;

    c = r->connection;
    u = r->upstream;

    // The failure is already recorded, so the socket need not be asked. A level-triggered event
    // would fire again and again for it, hence its removal.
    if (c->error) {
        if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && ev->active) {
            event = ev->write ? TRV_WRITE_EVENT : TRV_READ_EVENT;

            if (trv_del_event(ev, event, 0) != TRV_OK) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        }

        if (!u->cacheable) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    // Streams share one connection, so its socket does not tell whether this request's client is
    // still interested.
    if (r->stream) {
        return;
    }

    if (!ev->write && c->ssl && SSL_has_pending(c->ssl->connection)) {
        /*
         * A pipelined request already waits, decrypted, in the TLS layer:
         * the client is there, and under a completion port a posted
         * receive would take away the ready event that brings the request
         * in once this one is done.
         */
        n = 1;
        // err is read further down only when n is -1, but it is set here too because no socket
        // call has given it a value on this branch.
        err = 0;

    } else {
        if ((trv_event_flags & TRV_USE_IOCP_EVENT) && !ev->write &&
            ev->ready && ev->emptied) {
            /*
             * The last read emptied the socket: nothing is there to look
             * at, and the zero-byte receive tells of whatever comes next.
             */
            if (trv_overlapped_wsarecv_arm(c, 0) == TRV_ERROR) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_CLIENT_CLOSED_REQUEST);
            }

            return;
        }

        n = recv(c->fd, buf, 1, MSG_PEEK);

        // Taken right after recv(), before another socket call can replace it.
        err = trv_socket_errno;
    }

    // The write event serves to notice a hard error; the end of the client's input is left to the
    // read event.
    if (ev->write && (n >= 0 || err == TRV_EAGAIN)) {
        return;
    }

    // The peeked byte or the closed state stays in the socket, and a level-triggered method would
    // report it without end, so the event is taken out.
    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && ev->active) {
        event = ev->write ? TRV_WRITE_EVENT : TRV_READ_EVENT;

        if (trv_del_event(ev, event, 0) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // Data from the client, such as a pipelined request, proves that it is there. The bytes stay
    // in the socket for whoever reads next.
    if (n > 0) {
        return;
    }

    if (n == -1) {
        if (err == TRV_EAGAIN) {
            /*
             * Completion ports tell of a close only through an outstanding
             * receive: unless one is (the event is not ready), the
             * zero-byte one is posted, and its completion runs this check
             * again.
             */
            if ((trv_event_flags & TRV_USE_IOCP_EVENT) && !ev->write &&
                ev->ready && trv_overlapped_wsarecv_arm(c, 0) == TRV_ERROR) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_CLIENT_CLOSED_REQUEST);
            }

            return;
        }

        ev->error = 1;

    } else { /* n == 0 */
        err = 0;

        /*
         * A tunnel's client may send its data with the request and close
         * its side at once: the relay still owes those bytes to the backend
         * and sees the end of the stream itself.
         */
        if (r->method == TRV_HTTP_CONNECT &&
            r->header_in->pos < r->header_in->last) {
            return;
        }
    }

    ev->eof = 1;
    c->error = 1;

    // Three cases follow. An answer not meant for the cache is given up together with its backend
    // connection. A cacheable one with a connection goes on, so that the entry is completed.
    // Without a connection nothing has been started that is worth finishing, and the request ends
    // either way.
    if (!u->cacheable && u->peer.connection) {
        trv_log_error(TRV_LOG_INFO, ev->log, err,
                      "client prematurely closed connection, "
                      "so upstream connection is closed too");
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    trv_log_error(TRV_LOG_INFO, ev->log, err,
                  "client prematurely closed connection");

    if (u->peer.connection == NULL) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_CLIENT_CLOSED_REQUEST);
    }
}

// Makes one attempt, the first as well as each retry. It opens a new state record, has the
// balancer choose a peer and start the connect, ties the connection to this request, and then
// waits for the connect, starts TLS or sends. A choice answered with TRV_BUSY or TRV_DECLINED goes
// to trv_http_upstream_next(), which may call back here.
static void
trv_http_upstream_connect(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_int_t rc;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    r->connection->log->action = "connecting to upstream";

    // A response time of -1 marks an attempt still running. It is closed before u->start_time
    // moves on: an attempt begun at 1000 ms and given up at 1250 ms is recorded as 250.
    if (u->state && u->state->response_time == (trv_msec_t) -1) {
        u->state->response_time = trv_current_msec - u->start_time;
    }

    u->state = (trv_http_upstream_state_t *) trv_array_push(r->upstream_states);
    if (u->state == NULL) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    trv_memzero(u->state, sizeof(trv_http_upstream_state_t));

    u->start_time = trv_current_msec;

    // The same mark goes into the three times, so that an attempt which never connects or never
    // gets a header does not look like one that took 0 ms.
    u->state->response_time = (trv_msec_t) -1;
    u->state->connect_time = (trv_msec_t) -1;
    u->state->header_time = (trv_msec_t) -1;

    rc = trv_event_connect_peer(&u->peer);

    /*
     * Re-resolution may change a shared list between the request's start and
     * its first choice, which then answers busy: that is no verdict on the
     * servers, so the first attempt chooses once more from the list as it
     * is now instead of failing the request.
     */
    if (rc == TRV_BUSY && !u->peers_renewed && u->upstream &&
        u->upstream->shm_zone && r->upstream_states->nelts == 1) {
        // The mark is set before the second choice, so a list that stays busy is renewed once and
        // not in a loop. The count of one record in the test above leaves out retries as well as a
        // later upstream of the same request.
        u->peers_renewed = 1;

        if (u->upstream->peer.init(r, u->upstream) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        rc = trv_event_connect_peer(&u->peer);
    }

    if (rc == TRV_ERROR) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /*
     * A peer of a shared list that re-resolution removed is freed when this
     * request releases it, name and all: the request keeps its own copy
     * for its log lines and $upstream_addr.
     */
    if (rc != TRV_BUSY && u->peer.name && u->upstream &&
        u->upstream->shm_zone) {
        trv_str_t *name;

        name = (trv_str_t *) trv_palloc(r->pool,
                                        sizeof(trv_str_t) + u->peer.name->len);
        if (name == NULL) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // Structure and characters share one allocation, the characters starting right behind the
        // structure, so the copy lives as long as the request's pool.
        name->len = u->peer.name->len;
        name->data = (u_char *) (name + 1);
        trv_memcpy(name->data, u->peer.name->data, name->len);

        u->peer.name = name;
    }

    u->state->peer = u->peer.name;

    // The state already holds the name the peer had at this point, so the variables can show a
    // group without a live server too.
    if (rc == TRV_BUSY) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "no live upstreams");
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_NOLIVE);
        return;
    }

    if (rc == TRV_DECLINED) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    /* rc == TRV_OK || rc == TRV_AGAIN || rc == TRV_DONE */

    c = u->peer.connection;

    c->requests++;

    // The event handler finds the request through c->data. It is set on each attempt, because a
    // kept connection may have served another request before.
    c->data = r;

    c->write->handler = trv_http_upstream_handler;
    c->read->handler = trv_http_upstream_handler;

    u->write_event_handler = trv_http_upstream_send_request_handler;
    u->read_event_handler = trv_http_upstream_process_header;

    // Sendfile stays on if both the backend's and the client's connection allow it, and the output
    // chain must follow the same decision.
    c->sendfile &= r->connection->sendfile;
    u->output.sendfile = c->sendfile;

    if (r->connection->tcp_nopush == TRV_TCP_NOPUSH_DISABLED) {
        c->tcp_nopush = TRV_TCP_NOPUSH_DISABLED;
    }

    if (c->pool == NULL) {
        /* its own pool, so that the connection may outlive the request */
        c->pool = trv_create_pool(128, r->connection->log);
        if (c->pool == NULL) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // A kept connection may still carry the log of an earlier request. The four pointers move
    // together, or messages about this attempt would go through a log that no longer belongs to
    // it.
    c->log = r->connection->log;
    c->pool->log = c->log;
    c->read->log = c->log;
    c->write->log = c->log;

    clcf = trv_http_upstream_clcf(r);

    // The writer starts out empty for the new connection: what a failed attempt left unsent must
    // not reach the next peer.
    u->writer.out = NULL;
    u->writer.last = &u->writer.out;
    u->writer.connection = c;
    u->writer.limit = (trv_off_t) clcf->sendfile_max_chunk;

    // Both flags still describe the previous attempt, which is why they are cleared further down
    // and not before this test. If that attempt neither sent nor received anything, the buffers
    // are untouched and need no rewind.
    if (u->request_sent || u->response_received) {
        if (trv_http_upstream_reinit(r, u) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (r->request_body && r->request_body->buf && r->request_body->temp_file &&
        r == r->main) {
        /* the body's memory buffer becomes the one buffer reading its file */
        u->output.free = trv_alloc_chain_link(r->pool);
        if (u->output.free == NULL) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        u->output.free->buf = r->request_body->buf;
        u->output.free->next = NULL;
        u->output.allocated = 1;

        // The buffer is emptied so that data from the file is read into it from its start. Its tag
        // marks it as belonging to this output chain, which may then use it again after each send.
        r->request_body->buf->pos = r->request_body->buf->start;
        r->request_body->buf->last = r->request_body->buf->start;
        r->request_body->buf->tag = u->output.tag;
    }

    u->request_sent = 0;
    u->request_body_sent = 0;
    u->request_body_blocked = 0;
    u->response_received = 0;

    // The connect is still under way. Its write event leads to send_request_handler, which goes on
    // from here, and the timer on the same event ends the attempt if the peer stays silent.
    if (rc == TRV_AGAIN) {
        trv_event_add_timer(c->write, u->conf->connect_timeout);
        return;
    }

    // A kept TLS connection already has its c->ssl and goes straight to sending, without a second
    // handshake.
    if (u->ssl && c->ssl == NULL) {
        trv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    trv_http_upstream_send_request(r, u, 1);
}

// Forgets the parsed head by clearing the record and starting new lists; the old elements stay in
// the request's pool. Retries and interim answers both need it, or headers of the earlier head
// would show up in the final one.
trv_int_t
trv_http_upstream_reset_headers_in(trv_http_request_t *r,
                                   trv_http_upstream_t *u)
{
    trv_memzero(&u->headers_in, sizeof(trv_http_upstream_headers_in_t));
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    if (trv_list_init(&u->headers_in.headers, r->pool, 8,
                      sizeof(trv_table_elt_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_list_init(&u->headers_in.trailers, r->pool, 2,
                         sizeof(trv_table_elt_t));
}

// Puts the exchange back to the state before its first send, so that the next peer gets the whole
// request and its answer is parsed into an empty buffer. Connect calls it when the previous
// attempt sent or received something.
static trv_int_t
trv_http_upstream_reinit(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_chain_t *cl;

    /*
     * The request goes out again from its start; the module's own reinit
     * follows, and may build the request anew where its buffers cover
     * parts of the body's that this cannot narrow again.
     */

    for (cl = u->request_bufs; cl; cl = cl->next) {
        // Sending moved pos forward, up to last for a buffer sent whole, and moving it back to
        // start makes the bytes unsent again. A file buffer is rewound to the beginning of its
        // file.
        cl->buf->pos = cl->buf->start;

        if (cl->buf->in_file && cl->buf->file) {
            cl->buf->file_pos = 0;
        }
    }

    if (u->reinit_request(r) != TRV_OK) {
        return TRV_ERROR;
    }

    // These describe the former peer's connection and answer and say nothing about the next one.
    u->keepalive = 0;
    u->upgrade = 0;
    u->error = 0;
    u->early_hints_length = 0;

    if (trv_http_upstream_reset_headers_in(r, u) != TRV_OK) {
        return TRV_ERROR;
    }

    if (r->request_body && r->request_body->temp_file && r != r->main) {
        /*
         * the buffer that read the body's file may have been left on its
         * way to the backend, and so out of reach: the retry takes a new one
         */
        u->output.free = NULL;
        u->output.allocated = 0;
    }

    // The output chain may still hold buffers partly sent to the former peer. Dropping them makes
    // the first call of the new attempt begin with request_bufs alone.
    u->output.buf = NULL;
    u->output.in = NULL;
    u->output.busy = NULL;

    // The old answer is dropped by moving the marks. With a cache entry whose header_start is 300,
    // pos and last both become start + 300, keeping the room that the entry's own header needs.
    u->buffer.pos = u->buffer.start;

    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
    }

    u->buffer.last = u->buffer.pos;

    return TRV_OK;
}

// Pushes out as much of the request as the backend takes. do_write is 0 when an event of the
// client led here, so that more of the body is read before writing, and 1 otherwise. TRV_ERROR
// turns to another peer, a status code ends the request, TRV_AGAIN waits, and TRV_OK turns to
// reading the answer.
static void
trv_http_upstream_send_request(trv_http_request_t *r, trv_http_upstream_t *u,
                               trv_uint_t do_write)
{
    trv_int_t rc;
    trv_off_t sent;
    trv_connection_t *c;

    c = u->peer.connection;

    // The first call of an attempt fixes the time. A new TLS connection gets here after its
    // handshake, so the handshake is part of the connect time.
    if (u->state->connect_time == (trv_msec_t) -1) {
        u->state->connect_time = trv_current_msec - u->start_time;
    }

    /*
     * A new connection tells here how its connect went.  A kept one was
     * found open, with no error pending, as it was handed out: asking the
     * socket again would cost a call per request and tell nothing new (an
     * error since then fails the send, which retries just the same).
     */
    if (!u->request_sent && !u->peer.cached &&
        trv_http_upstream_test_connect(c) != TRV_OK) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    r->connection->log->action = "sending request to upstream";

    // Compared after the send to see whether this call got any bytes out.
    sent = c->sent;

    rc = trv_http_upstream_send_request_body(r, u, do_write);

    if (rc == TRV_ERROR) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        trv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    if (rc == TRV_AGAIN) {
        /*
         * The time-out runs from the last write that got anywhere: more of
         * the client's body (an HTTP/2 client's time-out while the backend
         * takes nothing) does not start it again.
         */
        if (!c->write->ready || u->request_body_blocked) {
            if (do_write || c->sent != sent || !c->write->timer_set) {
                trv_event_add_timer(c->write, u->conf->send_timeout);
            }

        } else if (c->write->timer_set) {
            // The backend has room and the client's body is what is missing. The backend must not
            // be timed out for that, so its send timer goes.
            trv_event_del_timer(c->write);
        }

        if (trv_handle_write_event(c->write, u->conf->send_lowat) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // There is nothing to add for now, so the partly filled packet held back by the nopush
        // option is let go; otherwise the backend would wait for bytes already handed to the
        // socket layer.
        if (c->write->ready && c->tcp_nopush == TRV_TCP_NOPUSH_SET) {
            if (trv_tcp_push(c->fd) == -1) {
                trv_log_error(TRV_LOG_CRIT, c->log, trv_socket_errno,
                              "tcp_push() failed");
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            c->tcp_nopush = TRV_TCP_NOPUSH_UNSET;
        }

        // A backend may answer before it has the whole body. An answer already waiting gives no
        // new event, so it is posted and gets read while the sending goes on.
        if (c->read->ready) {
            trv_post_event(c->read, &trv_posted_events);
        }

        return;
    }

    /* rc == TRV_OK */

    if (c->write->timer_set) {
        trv_event_del_timer(c->write);
    }

    if (c->tcp_nopush == TRV_TCP_NOPUSH_SET) {
        if (trv_tcp_push(c->fd) == -1) {
            trv_log_error(TRV_LOG_CRIT, c->log, trv_socket_errno,
                          "tcp_push() failed");
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        c->tcp_nopush = TRV_TCP_NOPUSH_UNSET;
    }

    // With the request out there is nothing left for write events to do, unless preserve_output
    // says that the module goes on sending on this connection.
    if (!u->conf->preserve_output) {
        u->write_event_handler = trv_http_upstream_dummy_handler;
    }

    if (trv_handle_write_event(c->write, 0) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Passed once per attempt: with preserve_output this function is called again after a complete
    // send, and the read timer must not be started afresh by that.
    if (!u->request_body_sent) {
        u->request_body_sent = 1;

        // The answer is already being relayed, so its own handlers look after reading and
        // time-outs.
        if (u->header_sent) {
            return;
        }

        // A module that does not read through this code gets its header callback right away,
        // without a read timer.
        if (u->conf->ignore_input) {
            trv_http_upstream_process_header(r, u);
            return;
        }

        trv_event_add_timer(c->read, u->conf->read_timeout);

        // The answer may have come during the send, and its event would then not come again.
        if (c->read->ready) {
            trv_http_upstream_process_header(r, u);
            return;
        }
    }
}

// Hands the request to the output chain and, in the unbuffered mode, the client's body as it
// arrives. TRV_OK means everything was passed on, TRV_AGAIN that something is still to come or to
// be sent, TRV_ERROR a failed connection, and a value from TRV_HTTP_SPECIAL_RESPONSE up is a
// status from the body reader.
static trv_int_t
trv_http_upstream_send_request_body(trv_http_request_t *r,
                                    trv_http_upstream_t *u, trv_uint_t do_write)
{
    trv_int_t rc;
    trv_chain_t *out, *cl, *ln;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    if (!r->request_body_no_buffering) {
        /* the whole body was read: send the request as built */

        if (!u->request_sent) {
            // Set before the send, because even a write that fails may have reached the backend in
            // part. trv_http_upstream_next() relies on this flag when it decides whether a POST
            // may go to another server.
            u->request_sent = 1;
            out = u->request_bufs;

        } else {
            // A NULL chain makes the output chain go on with what it still holds from earlier
            // calls.
            out = NULL;
        }

        rc = trv_output_chain(&u->output, out);

        if (rc == TRV_AGAIN) {
            // Tells send_request that it is the backend that holds things up, so the send timer
            // runs.
            u->request_body_blocked = 1;

        } else {
            u->request_body_blocked = 0;
        }

        return rc;
    }

    if (!u->request_sent) {
        u->request_sent = 1;
        out = u->request_bufs;

        if (r->request_body->bufs) {
            // The walk stops at the last link, and the body read so far is hung on there. If the
            // module built no chain, the body is the whole output.
            for (cl = out; cl && cl->next; cl = cl->next) { /* void */
            }

            if (cl) {
                cl->next = r->request_body->bufs;

            } else {
                out = r->request_body->bufs;
            }

            // The buffers now belong to the outgoing chain. Left here as well, they would be taken
            // for newly read body in the loop below and sent twice.
            r->request_body->bufs = NULL;
        }

        c = u->peer.connection;
        clcf = trv_http_upstream_clcf(r);

        // The body goes out in pieces as the client delivers them, and a small piece should not
        // wait in the socket layer for more.
        if (clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
            return TRV_ERROR;
        }

        // From now on the client's read events bring more of the body instead of checking for a
        // broken connection.
        r->read_event_handler = trv_http_upstream_read_request_handler;

    } else {
        out = NULL;
    }

    // Alternates between writing and reading. With do_write at 0 the first pass skips the write
    // and reads; if 500 bytes come in, out is set, do_write becomes 1 and the next pass sends
    // them. The loop ends with TRV_OK when everything is out and the body is complete, or with
    // TRV_AGAIN when a pass finds nothing new to send.
    for (;;) {
        if (do_write) {
            rc = trv_output_chain(&u->output, out);

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            // What is given back are the chain links, not their buffers. out is NULL after this,
            // so the same piece cannot be passed on again in the next round.
            while (out) {
                ln = out;
                out = out->next;
                trv_free_chain(r->pool, ln);
            }

            if (rc == TRV_AGAIN) {
                u->request_body_blocked = 1;

            } else {
                u->request_body_blocked = 0;
            }

            if (rc == TRV_OK && !r->reading_body) {
                break;
            }
        }

        if (r->reading_body) {
            /* read client request body */

            rc = trv_http_read_unbuffered_request_body(r);

            // The client's side failed, for instance by a time-out or a wrong body, which another
            // backend could not mend. The status goes up unchanged to end the request.
            if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }

            // Ownership moves from the request to out, as on the first call.
            out = r->request_body->bufs;
            r->request_body->bufs = NULL;
        }

        /* stop if there is nothing to send */

        if (out == NULL) {
            rc = TRV_AGAIN;
            break;
        }

        do_write = 1;
    }

    // The body is complete, so further input is not part of this request and the read event goes
    // back to watching for a client that leaves. The condition is the one init_request used to
    // start the watch.
    if (!r->reading_body) {
        if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
            r->read_event_handler =
                trv_http_upstream_rd_check_broken_connection;
        }
    }

    return rc;
}

// Serves the backend's write event from the connect until the request is out: it completes a
// pending connect, starts TLS on a connection that has none yet, or resumes a blocked send.
static void
trv_http_upstream_send_request_handler(trv_http_request_t *r,
                                       trv_http_upstream_t *u)
{
    trv_connection_t *c;

    c = u->peer.connection;

    /*
     * The client has the answer's header: what is left of the request is
     * not sent, and a send time-out armed before cannot end the answer.
     */
    if (u->header_sent && !u->conf->preserve_output) {
        u->write_event_handler = trv_http_upstream_dummy_handler;

        c->write->timedout = 0;

        if (c->write->timer_set) {
            trv_event_del_timer(c->write);
        }

        (void) trv_handle_write_event(c->write, 0);

        return;
    }

    // Connect and send time-outs both run on the write event, so this one test covers them, and
    // either may lead to another peer.
    if (c->write->timedout) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    if (u->ssl && c->ssl == NULL) {
        trv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    trv_http_upstream_send_request(r, u, 1);
}

/* TLS to the backend */

/* the name to send and verify, without a port suffix */
static trv_int_t
trv_http_upstream_ssl_name(trv_http_request_t *r, trv_http_upstream_t *u,
                           trv_connection_t *c)
{
    u_char *p, *last;
    trv_str_t name;

    // The name ends up in u->ssl_name, where the certificate check after the handshake reads it,
    // so this has to run before the handshake is judged.
    if (u->conf->ssl_name) {
        if (trv_http_complex_value(r, u->conf->ssl_name, &name) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        name = u->ssl_name;
    }

    if (name.len == 0) {
        goto done;
    }

    p = name.data;
    last = name.data + name.len;

    // Inside brackets colons are part of an IPv6 address, so the search for the port starts at the
    // closing one: "[::1]:443" gives "[::1]", and "example.com:8443" gives "example.com". Without
    // a closing bracket the search starts at the beginning.
    if (*p == '[') {
        p = trv_strlchr(p, last, ']');

        if (p == NULL) {
            p = name.data;
        }
    }

    p = trv_strlchr(p, last, ':');

    if (p != NULL) {
        name.len = p - name.data;
    }

    // Without SNI the name is still stored, as the certificate may have to be checked against it.
    if (!u->conf->ssl_server_name) {
        goto done;
    }

    /* no SNI for an address literal */

    if (name.len == 0 || *name.data == '[') {
        goto done;
    }

    if (trv_inet_addr(name.data, name.len) != INADDR_NONE) {
        goto done;
    }

    /* the TLS library wants a NUL-terminated name */

    p = (u_char *) trv_pnalloc(r->pool, name.len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    (void) trv_cpystrn(p, name.data, name.len + 1);

    // The copy takes the place of the name, while len still leaves out the NUL.
    name.data = p;

    if (SSL_set_tlsext_host_name(c->ssl->connection, (char *) name.data) == 0) {
        trv_ssl_error(TRV_LOG_ERR, r->connection->log, 0,
                      "SSL_set_tlsext_host_name(\"%s\") failed", name.data);
        return TRV_ERROR;
    }

done:

    u->ssl_name = name;

    return TRV_OK;
}

// Loads the certificate and key evaluated for this request into this one connection, and leaves
// the shared TLS context as it is. The key is evaluated only after the certificate has turned out
// not to be empty.
static trv_int_t
trv_http_upstream_ssl_certificate(trv_http_request_t *r, trv_http_upstream_t *u,
                                  trv_connection_t *c)
{
    trv_str_t cert, key;

    if (trv_http_complex_value(r, u->conf->ssl_certificate, &cert) != TRV_OK) {
        return TRV_ERROR;
    }

    /* the value keeps its NUL: an empty one names no certificate */
    if (cert.len == 0 || cert.data[0] == '\0') {
        return TRV_OK;
    }

    if (trv_http_complex_value(r, u->conf->ssl_certificate_key, &key) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_ssl_connection_certificate(
            c, r->pool, &cert, &key,
            (trv_ssl_cache_t *) u->conf->ssl_certificate_cache,
            u->conf->ssl_passwords) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Puts TLS on a freshly connected socket and starts the handshake. What the handshake will send,
// namely the server name, certificate, ALPN list and an old session, has to be set between the
// creation of the TLS object and trv_ssl_handshake(). A setup failure is a local one, so it ends
// the request instead of trying another peer.
static void
trv_http_upstream_ssl_init_connection(trv_http_request_t *r,
                                      trv_http_upstream_t *u,
                                      trv_connection_t *c)
{
    trv_int_t rc;
    trv_http_core_loc_conf_t *clcf;

    // The connect has only been started so far. Its result is asked for first, so that a refused
    // connection counts against the peer and not as a TLS failure.
    if (trv_http_upstream_test_connect(c) != TRV_OK) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (u->conf->ssl == NULL ||
        trv_ssl_create_connection((trv_ssl_t *) u->conf->ssl, c,
                                  TRV_SSL_BUFFER | TRV_SSL_CLIENT) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Checking the certificate needs the name even when it is not sent as SNI.
    if (u->conf->ssl_server_name || u->conf->ssl_verify) {
        if (trv_http_upstream_ssl_name(r, u, c) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // Lengths are present on a value that has to be evaluated at run time. It is enough that one
    // of the pair has them, since certificate and key must come from the same request.
    if (u->conf->ssl_certificate && u->conf->ssl_certificate->value.len &&
        (u->conf->ssl_certificate->lengths ||
         u->conf->ssl_certificate_key->lengths)) {
        if (trv_http_upstream_ssl_certificate(r, u, c) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (u->ssl_alpn_protocol.len) {
        // This OpenSSL call returns 0 on success, unlike its usual convention, hence the test for
        // a value other than 0.
        if (SSL_set_alpn_protos(c->ssl->connection, u->ssl_alpn_protocol.data,
                                (unsigned) u->ssl_alpn_protocol.len) != 0) {
            trv_ssl_error(TRV_LOG_ERR, r->connection->log, 0,
                          "SSL_set_alpn_protos() failed");
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    /*
     * A session stored per peer would carry one request's client
     * certificate into another's connection: with certificates chosen per
     * request, every connection makes a full handshake of its own.
     */
    if (u->conf->ssl_session_reuse &&
        !(u->conf->ssl_certificate && u->conf->ssl_certificate->value.len &&
          (u->conf->ssl_certificate->lengths ||
           u->conf->ssl_certificate_key->lengths))) {
        // save_session will be called once the server has issued a session. In the other
        // direction, set_session gives the balancer the chance to offer a kept one, which works
        // only before the handshake begins.
        c->ssl->save_session = trv_http_upstream_ssl_save_session;

        if (u->peer.set_session(&u->peer, u->peer.data) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        clcf = trv_http_upstream_clcf(r);

        if (clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    r->connection->log->action = "SSL handshaking to upstream";

    rc = trv_ssl_handshake(c);

    // The handshake needs more round trips. The handler below is called when it is over, whether
    // it went well or not, and connect_timeout limits it unless a timer is already running on the
    // write event.
    if (rc == TRV_AGAIN) {
        if (!c->write->timer_set) {
            trv_event_add_timer(c->write, u->conf->connect_timeout);
        }

        c->ssl->handler = trv_http_upstream_ssl_handshake_handler;
        return;
    }

    trv_http_upstream_ssl_handshake(r, u, c);
}

// Goes on after a handshake that had to wait. As in the event handler, c changes to the client's
// connection, because the backend's one may be closed by the step and the posted requests are run
// on the client's.
static void
trv_http_upstream_ssl_handshake_handler(trv_connection_t *c)
{
    trv_http_request_t *r;
    trv_http_upstream_t *u;

    r = (trv_http_request_t *) c->data;

    u = r->upstream;
    c = r->connection;

    ((trv_http_log_ctx_t *) c->log->data)->current_request = r;

    trv_http_upstream_ssl_handshake(r, u, u->peer.connection);

    trv_http_run_posted_requests(c);
}

// Judges the handshake. With ssl_verify both the certificate chain and the name must hold before a
// byte of the request is sent; if one fails, the peer is treated like one that could not be
// connected to, and another may be tried.
static void
trv_http_upstream_ssl_handshake(trv_http_request_t *r, trv_http_upstream_t *u,
                                trv_connection_t *c)
{
    long rc;

    if (c->ssl->handshaked) {
        if (u->conf->ssl_verify) {
            rc = SSL_get_verify_result(c->ssl->connection);

            if (rc != X509_V_OK) {
                trv_log_error(TRV_LOG_ERR, c->log, 0,
                              "upstream SSL certificate verify error: (%l:%s)",
                              rc, X509_verify_cert_error_string(rc));
                goto failed;
            }

            if (trv_ssl_check_host(c, &u->ssl_name) != TRV_OK) {
                trv_log_error(TRV_LOG_ERR, c->log, 0,
                              "upstream SSL certificate does not match \"%V\"",
                              &u->ssl_name);
                goto failed;
            }
        }

        // File data normally has to pass through encryption in memory, so sendfile goes off for
        // connection and output chain alike unless the TLS layer can do it itself.
        if (!c->ssl->sendfile) {
            c->sendfile = 0;
            u->output.sendfile = 0;
        }

        // The handshake runs on the same two events, so they are pointed back at the upstream
        // handler before the request is sent.
        c->write->handler = trv_http_upstream_handler;
        c->read->handler = trv_http_upstream_handler;

        trv_http_upstream_send_request(r, u, 1);

        return;
    }

    // A time-out is reported as such, so that the next-upstream rules and the client's status tell
    // it from a failed handshake.
    if (c->write->timedout) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

failed:

    trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
}

// Called by the TLS layer with a session to keep, which under TLS 1.3 arrives after the handshake.
// The idle test has to come first: a connection that waits for reuse serves no request, so its
// c->data must not be taken for one.
static void
trv_http_upstream_ssl_save_session(trv_connection_t *c)
{
    trv_http_request_t *r;
    trv_http_upstream_t *u;

    if (c->idle) {
        /* a session issued while the connection waits in the cache */
        return;
    }

    r = (trv_http_request_t *) c->data;

    u = r->upstream;
    c = r->connection;

    ((trv_http_log_ctx_t *) c->log->data)->current_request = r;

    // The balancer stores the session, and set_session can offer it when a later connection is
    // made.
    u->peer.save_session(&u->peer, u->peer.data);
}

/*
 * What a TLS connection was made with: the context, whether the server
 * name was sent and checked, and the evaluated server name, certificate
 * and key.  A kept connection serves only a request with the same
 * identity, never one under another's.
 */
trv_int_t
trv_http_upstream_ssl_identity(trv_http_request_t *r, trv_http_upstream_t *u,
                               trv_str_t *id)
{
    u_char *p, flags;
    trv_str_t name, cert, key;

    trv_str_null(&name);
    trv_str_null(&cert);
    trv_str_null(&key);

    // A plain connection has an empty identity, which differs from that of a TLS connection, as
    // the latter holds at least the pointer, the flags and the three lengths.
    if (!u->ssl) {
        trv_str_null(id);
        return TRV_OK;
    }

    if (u->conf->ssl_name) {
        if (trv_http_complex_value(r, u->conf->ssl_name, &name) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        name = u->ssl_name;
    }

    if (u->conf->ssl_certificate &&
        trv_http_complex_value(r, u->conf->ssl_certificate, &cert) != TRV_OK) {
        return TRV_ERROR;
    }

    // A key without a certificate is of no use, so it is not evaluated and counts as empty.
    if (cert.len && u->conf->ssl_certificate_key &&
        trv_http_complex_value(r, u->conf->ssl_certificate_key, &key) !=
            TRV_OK) {
        return TRV_ERROR;
    }

    /* the name sent as SNI or not, the certificate checked or not */
    flags = (u_char) ((u->conf->ssl_server_name ? 1 : 0) |
                      (u->conf->ssl_verify ? 2 : 0));

    // With 8-byte pointers and sizes the fixed part is 8 + 1 + 24 = 33 bytes. A 9-character name
    // without certificate and key thus makes an identity of 42 bytes.
    id->len =
        sizeof(void *) + 1 + 3 * sizeof(size_t) + name.len + cert.len + key.len;
    id->data = (u_char *) trv_pnalloc(r->pool, id->len);
    if (id->data == NULL) {
        return TRV_ERROR;
    }

    /* lengths first, so that no two triples read alike */
    p = trv_cpymem(id->data, &u->conf->ssl, sizeof(void *));
    *p++ = flags;
    p = trv_cpymem(p, &name.len, sizeof(size_t));
    p = trv_cpymem(p, &cert.len, sizeof(size_t));
    p = trv_cpymem(p, &key.len, sizeof(size_t));
    /* an unset text has no data to copy */
    if (name.len) {
        p = trv_cpymem(p, name.data, name.len);
    }

    if (cert.len) {
        p = trv_cpymem(p, cert.data, cert.len);
    }

    if (key.len) {
        (void) trv_cpymem(p, key.data, key.len);
    }

    return TRV_OK;
}

// Serves the client's read event while an unbuffered body is being relayed. It passes do_write as
// 0, so the new body data is read first and the backend is written to when there is something to
// send.
static void
trv_http_upstream_read_request_handler(trv_http_request_t *r)
{
    trv_connection_t *c;
    trv_http_upstream_t *u;

    c = r->connection;
    u = r->upstream;

    /*
     * An HTTP/2 client may be held back by the stream's window, which
     * opens only as the backend takes the body: its body reader tells a
     * late client from one that waits for room.
     */
    if (c->read->timedout && r->stream == NULL) {
        // Marked on the connection too, so that the rest of the request's handling knows the
        // client was too slow.
        c->timedout = 1;
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    trv_http_upstream_send_request(r, u, 0);
}

// Makes the buffer for the response head, along with the lists for its headers and trailers. It is
// allocated when the first answer is read and serves later attempts again, with reinit moving its
// marks back.
static trv_int_t
trv_http_upstream_alloc_header_buffer(trv_http_request_t *r,
                                      trv_http_upstream_t *u)
{
    u->buffer.start = (u_char *) trv_palloc(r->pool, u->conf->buffer_size);
    if (u->buffer.start == NULL) {
        return TRV_ERROR;
    }

    u->buffer.pos = u->buffer.start;
    u->buffer.last = u->buffer.start;
    u->buffer.end = u->buffer.start + u->conf->buffer_size;
    u->buffer.temporary = 1;

    if (r->cache) {
        /* room for the cache file's header and key in front of the head */
        u->buffer.pos += r->cache->header_start;
        u->buffer.last = u->buffer.pos;
    }

    // The same tag as the output chain's lets the relays know the buffer as their own when it
    // comes back from the output filters.
    u->buffer.tag = u->output.tag;

    if (trv_list_init(&u->headers_in.headers, r->pool, 8,
                      sizeof(trv_table_elt_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_list_init(&u->headers_in.trailers, r->pool, 2,
                      sizeof(trv_table_elt_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Reads until the module's parser has a whole response head, then decides what becomes of it:
// another peer, a stale or error page, a redirect, or the answer to the client. Reads append to
// u->buffer, so the parser can go on over a head that arrives in pieces. Failures up to a valid
// header go to trv_http_upstream_next(), since the client has not seen anything yet.
static void
trv_http_upstream_process_header(trv_http_request_t *r, trv_http_upstream_t *u)
{
    ssize_t n;
    trv_int_t rc;
    trv_connection_t *c;

    c = u->peer.connection;

    r->connection->log->action = "reading response header from upstream";

    if (c->read->timedout) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    // A read event can come before the write event has told how the connect went, so the result is
    // asked for here in that case.
    if (!u->request_sent && trv_http_upstream_test_connect(c) != TRV_OK) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (u->buffer.start == NULL) {
        if (trv_http_upstream_alloc_header_buffer(r, u) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    for (;;) {
        if (u->conf->ignore_input) {
            rc = u->process_header(r);
            goto processed;
        }

        // The free part shrinks with each read. It cannot be empty here, as a full buffer with an
        // unfinished head is turned away further down.
        n = c->recv(c, u->buffer.last, u->buffer.end - u->buffer.last);

        // The socket is drained; the next read event calls this function again, with the parsed
        // part still in the buffer.
        if (n == TRV_AGAIN) {
            if (trv_handle_read_event(c->read, 0) != TRV_OK) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            return;
        }

        if (n == 0) {
            trv_log_error(TRV_LOG_ERR, c->log, 0,
                          "upstream prematurely closed connection");
        }

        if (n == TRV_ERROR || n == 0) {
            trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        u->state->bytes_received += n;
        u->buffer.last += n;
        // Makes a later attempt reset buffer and headers even if the request itself was not sent.
        u->response_received = 1;

        rc = u->process_header(r);

    processed:

        if (rc == TRV_HTTP_UPSTREAM_EARLY_HINTS) {
            if (trv_http_upstream_process_early_hints(r, u) != TRV_OK) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            // The interim answer was removed from the buffer. With nothing behind it, more has to
            // be read; bytes left over are the start of the next head and are parsed at once, as
            // no event may come for them.
            if (u->buffer.pos == u->buffer.last && !u->conf->ignore_input) {
                /* the final header has not come yet */
                continue;
            }

            rc = u->process_header(r);
            goto processed;
        }

        if (rc == TRV_AGAIN) {
            // The parser wants more, but there is no room. Without a cache entry a 4096-byte
            // buffer takes a head of up to 4096 bytes, and a longer one counts as an invalid
            // header, which another peer may still answer properly.
            if (u->buffer.last == u->buffer.end) {
                trv_log_error(TRV_LOG_ERR, c->log, 0,
                              "upstream sent too big header");
                trv_http_upstream_next(r, u,
                                       TRV_HTTP_UPSTREAM_FT_INVALID_HEADER);
                return;
            }

            if (u->conf->ignore_input) {
                /* a module that reads nothing must not ask for more */
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                return;
            }

            continue;
        }

        break;
    }

    if (rc == TRV_HTTP_UPSTREAM_INVALID_HEADER) {
        trv_http_upstream_next(r, u, TRV_HTTP_UPSTREAM_FT_INVALID_HEADER);
        return;
    }

    // The module failed by itself, for example for lack of memory, so another backend would not
    // help.
    if (rc == TRV_ERROR) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* rc == TRV_OK */

    u->state->header_time = trv_current_msec - u->start_time;

    // The order matters: another server or a stale entry is preferred to an error page, and the
    // backend's own error answer is passed on when neither function has dealt with it.
    if (u->headers_in.status_n >= TRV_HTTP_SPECIAL_RESPONSE) {
        if (trv_http_upstream_test_next(r, u) == TRV_OK) {
            return;
        }

        if (trv_http_upstream_intercept_errors(r, u) == TRV_OK) {
            return;
        }
    }

    if (u->peer.notify) {
        u->peer.notify(&u->peer, u->peer.data, TRV_HTTP_UPSTREAM_NOTIFY_HEADER);
    }

    // When this does not return TRV_OK, the request has already been finalized or redirected, so
    // nothing more may be done here.
    if (trv_http_upstream_process_headers(r, u) != TRV_OK) {
        return;
    }

    trv_http_upstream_send_response(r, u);
}

/* a whole 103 answer: relayed when the location passes hints, then gone */
static trv_int_t
trv_http_upstream_process_early_hints(trv_http_request_t *r,
                                      trv_http_upstream_t *u)
{
    size_t rest;
    u_char *start;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_table_elt_t *h, *ho;
    trv_connection_t *c;

    c = r->connection;

    /* of the interim answers only early hints may reach the client */
    if (u->conf->pass_early_hints > 0 &&
        u->headers_in.status_n == TRV_HTTP_EARLY_HINTS) {
        // The sum runs over the hints of an attempt, so a backend cannot send them without end.
        // With a 4096-byte buffer and no cache entry, hints of 3000 bytes pass and a further 1500
        // make 4500, so the second answer is logged and not relayed.
        u->early_hints_length += u->buffer.pos - u->buffer.start;

        if (u->early_hints_length > (trv_off_t) u->conf->buffer_size) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "upstream sent too big early hints");

        } else {
            part = &u->headers_in.headers.part;
            h = (trv_table_elt_t *) part->elts;

            // The list is a chain of arrays: at the end of one part the index starts again at 0 in
            // the next. Elements with a zero hash count as removed and are skipped.
            for (i = 0; /* void */; i++) {
                if (i >= part->nelts) {
                    if (part->next == NULL) {
                        break;
                    }

                    part = part->next;
                    h = (trv_table_elt_t *) part->elts;
                    i = 0;
                }

                if (h[i].hash == 0 ||
                    trv_hash_find(&u->conf->hide_headers_hash, h[i].hash,
                                  h[i].lowcase_key, h[i].key.len)) {
                    continue;
                }

                ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
                if (ho == NULL) {
                    return TRV_ERROR;
                }

                *ho = h[i];
                // The copy brought along the link to the next header of the same name in the
                // backend's list, which must not be followed from the client's.
                ho->next = NULL;
            }

            if (trv_http_send_early_hints(r) == TRV_ERROR) {
                return TRV_ERROR;
            }

            // A slow client has not taken the whole interim answer yet. The write handler is
            // changed so that the rest goes out even while the backend is still silent.
            if (c->buffered) {
                if (trv_handle_write_event(c->write, 0) != TRV_OK) {
                    return TRV_ERROR;
                }

                r->write_event_handler = trv_http_upstream_early_hints_writer;
            }
        }
    }

    // Empties the client's headers again, or the hints would be repeated in the final answer.
    trv_http_clean_header(r);

    if (trv_http_upstream_reset_headers_in(r, u) != TRV_OK) {
        return TRV_ERROR;
    }

    /* $upstream_status tells the final answer's status */
    if (u->state) {
        u->state->status = 0;
    }

    // Moves what follows the interim head to the front, so the final head has the whole buffer to
    // itself. With 300 bytes of hints and 50 bytes behind them, rest is 50, pos returns to the
    // start and last is 50 bytes further. Source and target may overlap, hence memmove.
    rest = u->buffer.last - u->buffer.pos;
    start = u->buffer.start + (r->cache ? r->cache->header_start : 0);
    trv_memmove(start, u->buffer.pos, rest);
    u->buffer.pos = start;
    u->buffer.last = start + rest;

    return TRV_OK;
}

// Sends the rest of the early hints as the client takes it. When nothing is left, the write event
// goes back to what it did before: the client check if the client is watched, an empty handler if
// not.
static void
trv_http_upstream_early_hints_writer(trv_http_request_t *r)
{
    trv_connection_t *c;
    trv_http_upstream_t *u;

    c = r->connection;
    u = r->upstream;

    c->log->action = "sending early hints to client";

    if (trv_http_write_filter(r, NULL) == TRV_ERROR) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (!c->buffered) {
        if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
            r->write_event_handler =
                trv_http_upstream_wr_check_broken_connection;

        } else {
            r->write_event_handler = trv_http_request_empty_handler;
        }
    }

    if (trv_handle_write_event(c->write, 0) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_INTERNAL_SERVER_ERROR);
    }
}

// Looks at an error status or 304 from the backend. TRV_OK means that the request has been dealt
// with, by revalidating the entry, turning to another peer or serving a stale entry. TRV_DECLINED
// leaves the answer to the caller.
static trv_int_t
trv_http_upstream_test_next(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_msec_t timeout;
    trv_uint_t status, mask;
    trv_http_upstream_next_t *un;

    status = u->headers_in.status_n;

    // The backend confirms an expired entry that it was asked about with a condition, so the
    // stored body is used instead of this empty answer. A 304 without these conditions belongs to
    // the client's own condition and is passed on.
    if (status == TRV_HTTP_NOT_MODIFIED &&
        u->cache_status == TRV_HTTP_CACHE_EXPIRED &&
        u->conf->cache_revalidate && u->cache_conditional) {
        trv_http_upstream_revalidated(r, u);
        return TRV_OK;
    }

    for (un = trv_http_upstream_next_errors; un->status; un++) {
        if (status != un->status) {
            continue;
        }

        timeout = u->conf->next_upstream_timeout;

        mask = un->mask;

        // The bit is added to what is demanded of next_upstream: a POST that got a 503 is retried
        // only if both http_503 and the non-idempotent permission are set.
        if (u->request_sent && trv_http_upstream_non_idempotent(r)) {
            mask |= TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
        }

        // The peer at hand has not been released yet, so more than one try must be left here,
        // while trv_http_upstream_next() tests for 0 after the release. An unbuffered body that
        // has been sent in part is not kept and cannot be repeated, and the time limit counts from
        // the first attempt.
        if (u->peer.tries > 1 && ((u->conf->next_upstream & mask) == mask) &&
            !(u->request_sent && r->request_body_no_buffering) &&
            !(timeout && trv_current_msec - u->peer.start_time >= timeout)) {
            trv_http_upstream_next(r, u, un->mask);
            return TRV_OK;
        }

        // Without another try, an expired entry may stand in for the error if cache_use_stale
        // names this status.
        if (u->cache_status == TRV_HTTP_CACHE_EXPIRED &&
            (u->conf->cache_use_stale & un->mask)) {
            trv_http_upstream_serve_stale(r, u);
            return TRV_OK;
        }
    }

    return TRV_DECLINED;
}

// Replaces the backend's error answer by one of the server's own. TRV_OK means that the request
// was finalized here, which includes running out of memory. TRV_DECLINED means that the backend's
// answer is to be passed on.
static trv_int_t
trv_http_upstream_intercept_errors(trv_http_request_t *r,
                                   trv_http_upstream_t *u)
{
    trv_int_t status;
    trv_uint_t i;
    trv_table_elt_t *h, *ho, **ph;
    trv_http_err_page_t *err_page;
    trv_http_core_loc_conf_t *clcf;

    status = u->headers_in.status_n;

    if (status == TRV_HTTP_NOT_FOUND && u->conf->intercept_404) {
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_NOT_FOUND);
        return TRV_OK;
    }

    if (!u->conf->intercept_errors) {
        return TRV_DECLINED;
    }

    clcf = trv_http_upstream_clcf(r);

    if (clcf->error_pages == NULL) {
        return TRV_DECLINED;
    }

    err_page = (trv_http_err_page_t *) clcf->error_pages->elts;

    // Only a status that has an error page configured is intercepted; others keep the backend's
    // body.
    for (i = 0; i < clcf->error_pages->nelts; i++) {
        if (err_page[i].status != status) {
            continue;
        }

        // The page takes the place of the backend's answer, but a client cannot log in without the
        // challenges. They are copied one by one and linked through ph, so their order is kept.
        if (status == TRV_HTTP_UNAUTHORIZED && u->headers_in.www_authenticate) {
            h = u->headers_in.www_authenticate;
            ph = &r->headers_out.www_authenticate;

            while (h) {
                ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);

                if (ho == NULL) {
                    trv_http_upstream_finalize_request(
                        r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                    return TRV_OK;
                }

                *ho = *h;
                ho->next = NULL;

                *ph = ho;
                ph = &ho->next;

                h = h->next;
            }
        }

        // Done before finalizing, which frees the cache entry.
        if (r->cache) {
            trv_http_upstream_cache_error_entry(r, u, (trv_uint_t) status);
        }

        trv_http_upstream_finalize_request(r, u, status);
        return TRV_OK;
    }

    return TRV_DECLINED;
}

// Tells whether the connect behind a writable or readable socket succeeded. Such an event comes
// for a refused connection as well, so without this test the failure would show up later as a
// failed send.
static trv_int_t
trv_http_upstream_test_connect(trv_connection_t *c)
{
    int err;
    socklen_t len;

    err = 0;

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        /* the completion of the connect told its result */
        err = (int) c->write->ovlp.error;
    }

    len = sizeof(int);

    // SO_ERROR gives the pending error of the socket. If the query itself fails, its own error
    // stands for the result.
    if (err == 0 &&
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (char *) &err, &len) == -1) {
        err = trv_socket_errno;
    }

    if (err) {
        c->log->action = "connecting to upstream";
        (void) trv_connection_error(c, err, "connect() failed");
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Turns the parsed head into the client's response headers, or follows an internal redirect named
// in it. On TRV_OK the response is ready to be sent. On TRV_DONE the request has been finalized or
// handed on, and the caller must return.
trv_int_t
trv_http_upstream_process_headers(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_str_t uri, args;
    trv_uint_t i, flags;
    trv_list_part_t *part;
    trv_table_elt_t *h;
    trv_http_upstream_header_t *hh;
    trv_http_upstream_main_conf_t *umcf;

    umcf = (trv_http_upstream_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_upstream_module);

    // These signs may have been set by header after header, so they are judged together once the
    // head is complete.
    if (u->headers_in.no_cache || u->headers_in.expired) {
        u->cacheable = 0;
    }

    if (u->headers_in.x_accel_redirect &&
        !(u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_XA_REDIRECT)) {
        // TRV_DECLINED releases peer, connection and cache entry but leaves the request itself
        // open, so it can go on at the new location. The header list lies in the request's pool
        // and is still readable afterwards.
        if (u->cleanup) {
            trv_http_upstream_finalize_request(r, u, TRV_DECLINED);

        } else if (r->cache) {
            /*
             * a stored answer before any backend was asked: there is
             * nothing to finalize but the entry it was read from
             */
            trv_http_file_cache_free(r->cache, NULL);
        }

        part = &u->headers_in.headers.part;
        h = (trv_table_elt_t *) part->elts;

        for (i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                h = (trv_table_elt_t *) part->elts;
                i = 0;
            }

            if (h[i].hash == 0) {
                continue;
            }

            hh = (trv_http_upstream_header_t *) trv_hash_find(
                &umcf->headers_in_hash, h[i].hash, h[i].lowcase_key,
                h[i].key.len);

            // Of the backend's headers only those marked for redirects are taken along; the rest
            // described a body that the client will not get.
            if (hh && hh->redirect) {
                if (hh->copy_handler(r, &h[i], hh->conf) != TRV_OK) {
                    // The upstream side is already finished here, so the request is finalized
                    // directly.
                    trv_http_finalize_request(r,
                                              TRV_HTTP_INTERNAL_SERVER_ERROR);
                    return TRV_DONE;
                }
            }
        }

        uri = u->headers_in.x_accel_redirect->value;

        // A leading "@" names a location. Other values are taken as a URI, with its arguments
        // split off.
        if (uri.data[0] == '@') {
            trv_http_named_location(r, &uri);

        } else {
            trv_str_null(&args);
            flags = TRV_HTTP_LOG_UNSAFE;

            if (trv_http_parse_unsafe_uri(r, &uri, &args, flags) != TRV_OK) {
                trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
                return TRV_DONE;
            }

            // The request's body was used up by the first backend and the new location just
            // delivers content, so a POST becomes a GET. HEAD stays, or the client would be sent a
            // body.
            if (r->method != TRV_HTTP_HEAD) {
                r->method = TRV_HTTP_GET;
                trv_str_set(&r->method_name, "GET");
            }

            trv_http_internal_redirect(r, &uri, &args);
        }

        // The redirect has taken the request over; this ends the part of it that this call held.
        trv_http_finalize_request(r, TRV_DONE);
        return TRV_DONE;
    }

    part = &u->headers_in.headers.part;
    h = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        if (h[i].hash == 0) {
            continue;
        }

        // Hidden headers are dropped before the known ones are looked up, so hiding wins over a
        // header's own copy handler.
        if (trv_hash_find(&u->conf->hide_headers_hash, h[i].hash,
                          h[i].lowcase_key, h[i].key.len)) {
            continue;
        }

        hh = (trv_http_upstream_header_t *) trv_hash_find(
            &umcf->headers_in_hash, h[i].hash, h[i].lowcase_key, h[i].key.len);

        if (hh) {
            // Headers that the server keeps a field for, or has to rewrite, go through a handler
            // of their own; the others are copied as they are.
            if (hh->copy_handler(r, &h[i], hh->conf) != TRV_OK) {
                trv_http_upstream_finalize_request(
                    r, u, TRV_HTTP_INTERNAL_SERVER_ERROR);
                return TRV_DONE;
            }

            continue;
        }

        trv_table_elt_t *ho =
            (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (ho == NULL) {
            trv_http_upstream_finalize_request(r, u,
                                               TRV_HTTP_INTERNAL_SERVER_ERROR);
            return TRV_DONE;
        }

        *ho = h[i];
        // The link copied with the element leads into the backend's list and is cut.
        ho->next = NULL;
    }

    // A server or date field set without a value is taken out through its hash, as an element with
    // a zero hash is skipped.
    if (r->headers_out.server && r->headers_out.server->value.data == NULL) {
        r->headers_out.server->hash = 0;
    }

    if (r->headers_out.date && r->headers_out.date->value.data == NULL) {
        r->headers_out.date->hash = 0;
    }

    r->headers_out.status = u->headers_in.status_n;
    r->headers_out.status_line = u->headers_in.status_line;

    r->headers_out.content_length_n = u->headers_in.content_length_n;

    r->disable_not_modified = !u->cacheable;

    if (u->conf->force_ranges) {
        r->allow_ranges = 1;
        // One range is the limit for a body that comes from the backend; an answer read from the
        // cache is freed from it.
        r->single_range = 1;

        if (r->cached) {
            r->single_range = 0;
        }
    }

    // The body's length is unknown until the module's filter init says otherwise.
    u->length = -1;

    return TRV_OK;
}

// Sends the client's header and starts the relay that fits: a tunnel after a protocol switch, the
// unbuffered one, or the event pipe. Past the header the status is fixed, so a failure can only
// cut the answer short. Body bytes that came in with the head lie between buffer.pos and
// buffer.last and must enter the relay before anything new is read.
static void
trv_http_upstream_send_response(trv_http_request_t *r, trv_http_upstream_t *u)
{
    ssize_t n;
    trv_int_t rc;
    trv_event_pipe_t *p;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    rc = trv_http_send_header(r);

    if (rc == TRV_ERROR || rc > TRV_OK || r->post_action) {
        trv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    // From here on no other peer may be tried, and the rest of an unsent request is dropped by
    // send_request_handler.
    u->header_sent = 1;

    if (u->upgrade) {
        if (r->cache) {
            trv_http_file_cache_free(r->cache, NULL);
        }

        trv_http_upstream_upgrade(r, u);
        return;
    }

    c = r->connection;

    if (r->header_only) {
        // A client that gets no body leaves nothing to do, unless the body is wanted for the cache
        // or the store.
        if (!u->buffering || (!u->cacheable && !u->store)) {
            trv_http_upstream_finalize_request(r, u, rc);
            return;
        }

        // The pipe treats the client as gone: it reads the body to its end for the file and writes
        // none of it to the connection.
        u->pipe->downstream_error = 1;
    }

    // A retry is ruled out once the header is sent, so the body's file is not read again and can
    // be closed early. Marking the descriptor invalid keeps later code from using it.
    if (r->request_body && r->request_body->temp_file && r == r->main &&
        !r->preserve_body && !u->conf->preserve_output) {
        trv_pool_run_cleanup_file(r->pool, r->request_body->temp_file->file.fd);
        r->request_body->temp_file->file.fd = TRV_INVALID_FILE;
    }

    clcf = trv_http_upstream_clcf(r);

    if (!u->buffering) {
        if (r->cache) {
            trv_http_file_cache_free(r->cache, NULL);
        }

        // A module without a filter of its own gets the plain one, whose context is the request.
        if (u->input_filter == NULL) {
            u->input_filter_init = trv_http_upstream_non_buffered_filter_init;
            u->input_filter = trv_http_upstream_non_buffered_filter;
            u->input_filter_ctx = r;
        }

        u->read_event_handler = trv_http_upstream_process_non_buffered_upstream;
        r->write_event_handler =
            trv_http_upstream_process_non_buffered_downstream;

        // An unbuffered answer is passed on as it comes, so no rate is applied, and limit_rate_set
        // keeps a later step from choosing one.
        r->limit_rate = 0;
        r->limit_rate_set = 1;

        if (u->input_filter_init(u->input_filter_ctx) == TRV_ERROR) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        if (clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        n = u->buffer.last - u->buffer.pos;

        if (n) {
            // The filter takes new bytes to begin at buffer.last, so last is moved back and the
            // filter moves it forward again. With a head of 200 bytes and 50 of body, last goes
            // from 250 to 200, and the filter covers 200 to 250.
            u->buffer.last = u->buffer.pos;

            u->state->response_length += n;

            if (u->input_filter(u->input_filter_ctx, n) == TRV_ERROR) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                return;
            }

            trv_http_upstream_process_non_buffered_downstream(r);

        } else {
            // The head is parsed and nothing follows it, so the whole buffer is free for the body.
            // The flush sends the header at once, instead of leaving it to wait for the first
            // piece of body.
            u->buffer.pos = u->buffer.start;
            u->buffer.last = u->buffer.start;

            if (trv_http_send_special(r, TRV_HTTP_FLUSH) == TRV_ERROR) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                return;
            }

            trv_http_upstream_process_non_buffered_upstream(r, u);
        }

        return;
    }

    /* the buffered relay through the event pipe */

    if (r->cache && trv_http_upstream_cache_decide(r, u) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    // The cache decision may have turned cacheable off, so the question of a bodiless answer is
    // asked again.
    if (r->header_only && !u->cacheable && !u->store) {
        trv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    p = u->pipe;

    p->output_filter = trv_http_upstream_output_filter;
    p->output_ctx = r;
    p->tag = u->output.tag;
    p->bufs = u->conf->bufs;
    p->busy_size = (ssize_t) u->conf->busy_buffers_size;
    p->upstream = u->peer.connection;
    p->downstream = c;
    p->pool = r->pool;
    p->log = c->log;

    if (u->conf->limit_rate) {
        p->limit_rate = trv_http_complex_value_size(r, u->conf->limit_rate, 0);

    } else {
        p->limit_rate = 0;
    }

    p->start_sec = trv_time();

    // A store needs the complete body in a file just as the cache does, so the pipe treats the two
    // alike.
    p->cacheable = u->cacheable || u->store;

    p->temp_file =
        (trv_temp_file_t *) trv_pcalloc(r->pool, sizeof(trv_temp_file_t));
    if (p->temp_file == NULL) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    // The file is not opened yet; an invalid descriptor tells later code, such as the store, that
    // nothing was written to one.
    p->temp_file->file.fd = TRV_INVALID_FILE;
    p->temp_file->file.log = c->log;
    p->temp_file->path = u->conf->temp_path;

    if (u->cacheable && !r->cache->file_cache->use_temp_path) {
        /* beside the entry it becomes: the rename stays in one folder */
        if (trv_create_path(&r->cache->file, r->cache->file_cache->path) !=
            TRV_OK) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        p->temp_file->file.name = r->cache->file.name;
        p->temp_file->path = r->cache->file_cache->path;
    }
    p->temp_file->pool = r->pool;

    if (p->cacheable) {
        // The file is to become a stored response, so it must stay after the request. The other
        // branch is an overflow file, and its use is reported in the log because it costs disk
        // access.
        p->temp_file->persistent = 1;

    } else {
        p->temp_file->log_level = TRV_LOG_WARN;
        p->temp_file->warn = (char *) "an upstream response is buffered "
                                      "to a temporary file";
    }

    p->max_temp_file_size = (trv_off_t) u->conf->max_temp_file_size;
    p->temp_file_write_size = (ssize_t) u->conf->temp_file_write_size;

    if (u->cacheable) {
        /* the cache header and the stored head go first into the file */
        p->buf_to_file = trv_calloc_buf(r->pool);
        if (p->buf_to_file == NULL) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        // This buffer shares its memory with u->buffer and reaches from its start to the end of
        // the head, so the space reserved in front for the entry's header goes into the file too.
        p->buf_to_file->start = u->buffer.start;
        p->buf_to_file->pos = u->buffer.start;
        p->buf_to_file->last = u->buffer.pos;
        p->buf_to_file->temporary = 1;
    }

    // Taken before last is moved back below. If the head ends at 200 and last is 250, preread_size
    // is 50, and the pipe finds those 50 bytes behind the buffer's pos.
    p->preread_size = u->buffer.last - u->buffer.pos;

    /*
     * a header that filled the buffer leaves it no room to read the body
     * into: the pipe takes buffers of its own then
     */

    if (p->preread_size || u->buffer.pos != u->buffer.end) {
        p->preread_bufs = trv_alloc_chain_link(r->pool);
        if (p->preread_bufs == NULL) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        p->preread_bufs->buf = &u->buffer;
        p->preread_bufs->next = NULL;
        u->buffer.recycled = 1;

        u->buffer.last = u->buffer.pos;
    }

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        /* an operation in flight must not be disturbed by shadow buffers */
        p->single_buf = 1;
    }

    p->free_bufs = 1;

    p->cyclic_temp_file = u->conf->cyclic_temp_file ? 1 : 0;

    if (p->cyclic_temp_file) {
        c->sendfile = 0;
    }

    p->read_timeout = u->conf->read_timeout;
    p->send_timeout = clcf->send_timeout;
    p->send_lowat = (ssize_t) clcf->send_lowat;

    // Minus one means "until the backend closes". The module's init below may replace it by a
    // known length, so it has to run after this line.
    p->length = -1;

    if (u->input_filter_init && u->input_filter_init(p->input_ctx) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    // The handlers are changed when the pipe is fully set up. The first run is made directly, as
    // the body bytes already read will not cause an event.
    u->read_event_handler = trv_http_upstream_process_upstream;
    r->write_event_handler = trv_http_upstream_process_downstream;

    trv_http_upstream_process_upstream(r, u);
}

// Turns the two connections into a tunnel, with four handlers that call one relay function. The
// client's connection is used up by this, so it is neither kept alive nor available to a
// subrequest.
static void
trv_http_upstream_upgrade(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    clcf = trv_http_upstream_clcf(r);

    if (r != r->main) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "connection upgrade in subrequest");
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    r->keepalive = 0;
    c->log->action = "proxying upgraded connection";

    u->read_event_handler = trv_http_upstream_upgraded_read_upstream;
    u->write_event_handler = trv_http_upstream_upgraded_write_upstream;
    r->read_event_handler = trv_http_upstream_upgraded_read_downstream;
    r->write_event_handler = trv_http_upstream_upgraded_write_downstream;

    // Both sides may exchange short messages, which should not be held back to fill a packet.
    if (clcf->tcp_nodelay) {
        if (trv_tcp_nodelay(c) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }

        if (trv_tcp_nodelay(u->peer.connection) != TRV_OK) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }
    }

    if (trv_http_send_special(r, TRV_HTTP_FLUSH) == TRV_ERROR) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    // Data from the backend is at hand, so that direction runs first. The client's direction is
    // posted beforehand, because it may have data too and the relay call may finalize the request,
    // which takes the posted event out again.
    if (u->peer.connection->read->ready || u->buffer.pos != u->buffer.last) {
        trv_post_event(c->read, &trv_posted_events);
        trv_http_upstream_process_upgraded(r, 1, 1);
        return;
    }

    trv_http_upstream_process_upgraded(r, 0, 1);
}

/* a closing registration once the peer's side is at its end */
static trv_uint_t
trv_http_upstream_close_flags(trv_event_t *rev)
{
    return (rev->eof || rev->error) ? TRV_CLOSE_EVENT : 0;
}

/* an event that waits keeps its time-out; one that need not loses it */
static void
trv_http_upstream_wait_timer(trv_event_t *ev, trv_msec_t timeout)
{
    if (ev->active && !ev->ready) {
        trv_event_add_timer(ev, timeout);

    } else if (ev->timer_set) {
        trv_event_del_timer(ev);
    }
}

// Arms the next read event and its timer together. An event that is still ready gets no time-out,
// since its data is there to be read.
static trv_int_t
trv_http_upstream_wait_read(trv_event_t *rev, trv_msec_t timeout)
{
    if (trv_handle_read_event(rev, trv_http_upstream_close_flags(rev)) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_upstream_wait_timer(rev, timeout);

    return TRV_OK;
}

// Client to backend, on new client data. The write starts switched off, and the loop turns it on
// once something has been read.
static void
trv_http_upstream_upgraded_read_downstream(trv_http_request_t *r)
{
    trv_http_upstream_process_upgraded(r, 0, 0);
}

// The client can take data again, so the backend's direction goes on with what is buffered.
static void
trv_http_upstream_upgraded_write_downstream(trv_http_request_t *r)
{
    trv_http_upstream_process_upgraded(r, 1, 1);
}

// Backend to client, on new backend data.
static void
trv_http_upstream_upgraded_read_upstream(trv_http_request_t *r,
                                         trv_http_upstream_t *u)
{
    (void) u;
    trv_http_upstream_process_upgraded(r, 1, 0);
}

// The backend can take data again, so the client's direction goes on with what is buffered.
static void
trv_http_upstream_upgraded_write_upstream(trv_http_request_t *r,
                                          trv_http_upstream_t *u)
{
    (void) u;
    trv_http_upstream_process_upgraded(r, 0, 1);
}

/* the buffer of what the client sends through an upgraded connection */
static trv_buf_t *
trv_http_upstream_from_client(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_buf_t *b;

    b = &u->from_client;

    // Allocated when the client's direction runs for the first time without leftover bytes, and
    // reused for the rest of the tunnel. The relay resets it after it has been sent empty.
    if (b->start == NULL) {
        b->start = (u_char *) trv_palloc(r->pool, u->conf->buffer_size);
        if (b->start == NULL) {
            return NULL;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->start + u->conf->buffer_size;
        b->temporary = 1;
        b->tag = u->output.tag;
    }

    return b;
}

// Moves bytes in one direction of the tunnel until neither side can go on, then arms the events of
// both. Each direction has one buffer with its unsent bytes between pos and last; a full buffer
// stops the reading, so a slow receiver holds back the sender. The tunnel ends when a side has
// closed and its bytes are delivered, or when both have closed.
static void
trv_http_upstream_process_upgraded(trv_http_request_t *r,
                                   trv_uint_t from_upstream,
                                   trv_uint_t do_write)
{
    size_t size;
    ssize_t n;
    trv_buf_t *b;
    trv_uint_t held;
    trv_connection_t *c, *downstream, *upstream, *dst, *src;
    trv_http_upstream_t *u;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    u = r->upstream;

    downstream = c;
    upstream = u->peer.connection;

    if (downstream->write->timedout) {
        c->timedout = 1;
        (void) trv_connection_error(c, WSAETIMEDOUT, "client timed out");
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (upstream->read->timedout || upstream->write->timedout) {
        (void) trv_connection_error(c, WSAETIMEDOUT, "upstream timed out");
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    held = 0;

    if (from_upstream) {
        src = upstream;
        dst = downstream;
        b = &u->buffer;

        if (downstream->buffered) {
            /*
             * What the response's header left unsent goes first: until it
             * is out, the backend's bytes only fill the buffer.
             */
            if (do_write && trv_http_write_filter(r, NULL) == TRV_ERROR) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                return;
            }

            // Decided after the flush above, so the direction opens as soon as the header is out.
            held = downstream->buffered != 0;
        }

    } else {
        src = downstream;
        dst = upstream;
        if (r->header_in->last > r->header_in->pos) {
            /* what the client sent after its request goes first */
            b = r->header_in;
            // With end at last there is no room, so the loop sends these bytes but reads nothing
            // into the header buffer. Writing is forced on, as no event will announce data that is
            // already in memory.
            b->end = b->last;
            do_write = 1;

        } else {
            b = trv_http_upstream_from_client(r, u);
            if (b == NULL) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                return;
            }
        }
    }

    // Example: the source delivers 1000 bytes, do_write turns on, and the destination takes 600.
    // pos moves on by 600 and reading continues behind last. Once the other 400 are out, both
    // marks return to the start and the whole buffer is free again.
    for (;;) {
        if (do_write) {
            size = b->last - b->pos;

            if (size && dst->write->ready && !(held && dst == downstream)) {
                n = dst->send(dst, b->pos, size);

                if (n == TRV_ERROR) {
                    trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                    return;
                }

                if (n > 0) {
                    b->pos += n;

                    if (b->pos == b->last && b == r->header_in) {
                        /*
                         * the request's own bytes stay where its line and
                         * headers point: the client's data goes on in a
                         * buffer of its own
                         */
                        b = trv_http_upstream_from_client(r, u);
                        if (b == NULL) {
                            trv_http_upstream_finalize_request(r, u,
                                                               TRV_ERROR);
                            return;
                        }

                    } else if (b->pos == b->last) {
                        b->pos = b->start;
                        b->last = b->start;
                    }
                }
            }
        }

        // The free room is counted from last to end; bytes already sent at the front are not
        // reclaimed until the buffer has been emptied.
        size = b->end - b->last;

        if (size && src->read->ready) {
            n = src->recv(src, b->last, size);

            // On 0 the end of the stream is looked for in the event's eof flag, which is tested
            // after the loop.
            if (n == TRV_AGAIN || n == 0) {
                break;
            }

            if (n > 0) {
                do_write = 1;
                b->last += n;

                if (from_upstream) {
                    u->state->bytes_received += n;
                }

                continue;
            }

            if (n == TRV_ERROR) {
                // A failed read counts as the end of this side, so that bytes already buffered for
                // the other side can still be delivered.
                src->read->eof = 1;
            }
        }

        break;
    }

    /* what the client sent with its request counts as its data too */
    if ((upstream->read->eof && u->buffer.pos == u->buffer.last) ||
        (downstream->read->eof && u->from_client.pos == u->from_client.last &&
         r->header_in->pos == r->header_in->last) ||
        (downstream->read->eof && upstream->read->eof)) {
        trv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    clcf = trv_http_upstream_clcf(r);

    // The events of all four directions are armed on each call, because this one may have changed
    // the state of either connection.
    if (trv_handle_write_event(upstream->write, u->conf->send_lowat) !=
        TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    trv_http_upstream_wait_timer(upstream->write, u->conf->send_timeout);

    if (trv_http_upstream_wait_read(upstream->read, u->conf->read_timeout) !=
        TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    if (trv_handle_write_event(downstream->write, clcf->send_lowat) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    if (trv_handle_read_event(
            downstream->read,
            trv_http_upstream_close_flags(downstream->read)) != TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }

    // The client's read event gets no timer: a quiet tunnel is limited by the backend's
    // read_timeout.
    trv_http_upstream_wait_timer(downstream->write, clcf->send_timeout);
}

// The client can take data. A client that takes too long ends the request, as no other party is
// waiting for the body.
static void
trv_http_upstream_process_non_buffered_downstream(trv_http_request_t *r)
{
    trv_event_t *wev;
    trv_connection_t *c;
    trv_http_upstream_t *u;

    c = r->connection;
    u = r->upstream;
    wev = c->write;

    c->log->action = "sending to client";

    if (wev->timedout) {
        c->timedout = 1;
        (void) trv_connection_error(c, WSAETIMEDOUT, "client timed out");
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    trv_http_upstream_process_non_buffered_request(r, 1);
}

// The backend has data. It is read first and written to the client by the same loop, hence
// do_write 0.
static void
trv_http_upstream_process_non_buffered_upstream(trv_http_request_t *r,
                                                trv_http_upstream_t *u)
{
    trv_connection_t *c;

    c = u->peer.connection;

    r->connection->log->action = "reading upstream";

    if (c->read->timedout) {
        (void) trv_connection_error(c, WSAETIMEDOUT, "upstream timed out");
        trv_http_upstream_finalize_request(r, u, TRV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    trv_http_upstream_process_non_buffered_request(r, 0);
}

// The unbuffered relay, with u->buffer as its one store. The input filter turns bytes that were
// read into output buffers pointing into it; these move from out_bufs over busy_bufs to free_bufs
// as the client takes them. The buffer is filled from its start again only when no output buffer
// points into it any more.
static void
trv_http_upstream_process_non_buffered_request(trv_http_request_t *r,
                                               trv_uint_t do_write)
{
    size_t size;
    ssize_t n;
    trv_buf_t *b;
    trv_int_t rc;
    trv_connection_t *downstream, *upstream;
    trv_http_upstream_t *u;
    trv_http_core_loc_conf_t *clcf;

    u = r->upstream;
    downstream = r->connection;
    upstream = u->peer.connection;

    b = &u->buffer;

    // A length of 0 says that the body is complete, so the write part must run even on a read
    // event: that is where the request gets finalized.
    do_write = do_write || u->length == 0;

    for (;;) {
        if (do_write) {
            // Called without new output as well, when something from before is still held by the
            // filters or the connection.
            if (u->out_bufs || u->busy_bufs || downstream->buffered) {
                rc = trv_http_output_filter(r, u->out_bufs);

                if (rc == TRV_ERROR) {
                    trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                    return;
                }

                trv_chain_update_chains(r->pool, &u->free_bufs, &u->busy_bufs,
                                        &u->out_bufs, u->output.tag);
            }

            // Everything read so far has been sent, so the end may be judged. A length of -1 makes
            // the backend's close the regular end; if bytes are still owed at that point, the
            // answer is incomplete and becomes a 502.
            if (u->busy_bufs == NULL) {
                if (u->length == 0 ||
                    (upstream->read->eof && u->length == -1)) {
                    trv_http_upstream_finalize_request(r, u, 0);
                    return;
                }

                if (upstream->read->eof) {
                    trv_log_error(TRV_LOG_ERR, upstream->log, 0,
                                  "upstream prematurely closed connection");

                    trv_http_upstream_finalize_request(r, u,
                                                       TRV_HTTP_BAD_GATEWAY);
                    return;
                }

                // u->error lets the module's filter report a broken body that it noticed while
                // decoding.
                if (upstream->read->error || u->error) {
                    trv_http_upstream_finalize_request(r, u,
                                                       TRV_HTTP_BAD_GATEWAY);
                    return;
                }

                // No output buffer refers to the memory now. Resetting earlier would overwrite
                // bytes that the client has yet to receive.
                b->pos = b->start;
                b->last = b->start;
            }
        }

        size = b->end - b->last;

        // A buffer without room leaves the data in the socket until the client has caught up.
        if (size && upstream->read->ready) {
            n = upstream->recv(upstream, b->last, size);

            if (n == TRV_AGAIN) {
                break;
            }

            if (n > 0) {
                u->state->bytes_received += n;
                u->state->response_length += n;

                if (u->input_filter(u->input_filter_ctx, n) == TRV_ERROR) {
                    trv_http_upstream_finalize_request(r, u, TRV_ERROR);
                    return;
                }
            }

            // Set for 0 and for an error too: nothing is added in that case, but the next pass
            // goes through the write part, which recognizes the end or the failure.
            do_write = 1;

            continue;
        }

        break;
    }

    clcf = trv_http_upstream_clcf(r);

    // A subrequest may not be the one whose turn it is to write to the client, and then it must
    // leave the connection's write event alone.
    if (downstream->data == r) {
        if (trv_handle_write_event(downstream->write, clcf->send_lowat) !=
            TRV_OK) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }
    }

    trv_http_upstream_wait_timer(downstream->write, clcf->send_timeout);

    if (trv_http_upstream_wait_read(upstream->read, u->conf->read_timeout) !=
        TRV_OK) {
        trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        return;
    }
}

trv_int_t
trv_http_upstream_non_buffered_filter_init(void *data)
{
    (void) data;
    return TRV_OK;
}

// Appends one output buffer for the bytes just read at u->buffer.last and moves last past them;
// nothing is copied. If the length is known, it counts down to 0, which the relay takes for the
// end of the body.
trv_int_t
trv_http_upstream_non_buffered_filter(void *data, ssize_t bytes)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_buf_t *b;
    trv_chain_t *cl, **ll;
    trv_http_upstream_t *u;

    u = r->upstream;

    if (u->length == 0) {
        trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");
        return TRV_OK;
    }

    // ll ends at the NULL link of the chain, or at out_bufs itself when that is empty, so the new
    // buffer joins at the end and the order of the bytes is kept.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    cl = trv_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    *ll = cl;

    cl->buf->flush = 1;
    cl->buf->memory = 1;

    b = &u->buffer;

    // The buffer covers exactly the new bytes: from the old last to the one advanced by their
    // count.
    cl->buf->pos = b->last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    if (u->length == -1) {
        return TRV_OK;
    }

    if (bytes > u->length) {
        trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        // With 40 bytes still expected and 50 read, the buffer is cut to 40 and the length becomes
        // 0, so the 10 surplus bytes do not reach the client as part of the body. b->last stays
        // behind them, as they do occupy room.
        cl->buf->last = cl->buf->pos + u->length;
        u->length = 0;

        return TRV_OK;
    }

    u->length -= bytes;

    return TRV_OK;
}

/* the buffered relay */

static trv_int_t
trv_http_upstream_output_filter(void *data, trv_chain_t *chain)
{
    trv_int_t rc;
    trv_event_pipe_t *p;
    trv_http_request_t *r;

    r = (trv_http_request_t *) data;
    p = r->upstream->pipe;

    rc = trv_http_output_filter(r, chain);

    // A filter may have started an asynchronous file operation. The pipe has to know after each
    // call, as it may not go on using the buffers concerned.
    p->aio = r->aio;

    return rc;
}

// The client's write event in the buffered relay. A time-out does not end the request at once: it
// marks the client as gone, and process_request decides whether the body is still wanted for the
// cache or the store.
static void
trv_http_upstream_process_downstream(trv_http_request_t *r)
{
    trv_event_t *wev;
    trv_connection_t *c;
    trv_event_pipe_t *p;
    trv_http_upstream_t *u;

    c = r->connection;
    u = r->upstream;
    p = u->pipe;
    wev = c->write;

    c->log->action = "sending to client";

    if (wev->timedout) {
        p->downstream_error = 1;
        c->timedout = 1;
        (void) trv_connection_error(c, WSAETIMEDOUT, "client timed out");

    } else {
        // The output is paused by a rate limit. The event stays registered and the pipe is not run
        // until the pause is over.
        if (wev->delayed) {
            trv_http_core_loc_conf_t *clcf = trv_http_upstream_clcf(r);

            if (trv_handle_write_event(wev, clcf->send_lowat) != TRV_OK) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            }

            return;
        }

        // The second argument tells the pipe to begin with writing; the backend's handler passes 0
        // to begin with reading. TRV_ABORT means that the pipe cannot go on at all.
        if (trv_event_pipe(p, 1) == TRV_ABORT) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }
    }

    trv_http_upstream_process_request(r, u);
}

// The backend's read event in the buffered relay, the counterpart of the function above. A
// time-out becomes an upstream error, which process_request turns into a failed answer after what
// was received has been looked at.
static void
trv_http_upstream_process_upstream(trv_http_request_t *r,
                                   trv_http_upstream_t *u)
{
    trv_event_t *rev;
    trv_event_pipe_t *p;
    trv_connection_t *upstream;

    upstream = u->peer.connection;
    p = u->pipe;
    rev = upstream->read;

    r->connection->log->action = "reading upstream";

    if (rev->timedout) {
        p->upstream_error = 1;
        (void) trv_connection_error(upstream, WSAETIMEDOUT,
                                    "upstream timed out");

    } else {
        // Reading is paused to keep to the rate limit; the timer that ends the pause brings the
        // event back through trv_http_upstream_handler().
        if (rev->delayed) {
            if (trv_handle_read_event(rev, 0) != TRV_OK) {
                trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            }

            return;
        }

        if (trv_event_pipe(p, 0) == TRV_ABORT) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
            return;
        }
    }

    trv_http_upstream_process_request(r, u);
}

// Looks at the pipe's state after each run. Storing and caching come before the request is
// finalized, because finalizing deletes a temporary file that still counts as unstored and frees
// the cache entry.
static void
trv_http_upstream_process_request(trv_http_request_t *r, trv_http_upstream_t *u)
{
    trv_event_pipe_t *p;

    p = u->pipe;

    if (u->peer.connection) {
        if (u->store) {
            if (p->upstream_eof || p->upstream_done) {
                // Only a whole 200 answer is stored. The pipe must expect no more bytes, and a
                // declared Content-Length must equal what was written to the file: 1000 declared
                // and 900 written is not stored.
                if (u->headers_in.status_n == TRV_HTTP_OK &&
                    (p->length == -1 || p->length == 0) &&
                    (u->headers_in.content_length_n == -1 ||
                     u->headers_in.content_length_n ==
                         (p->temp_file ? p->temp_file->offset : 0))) {
                    trv_http_upstream_store(r, u);
                }
            }
        }

        if (u->cacheable) {
            trv_http_upstream_cache_commit(r, u);
        }

        // A finished body, or a close where no length was known, is a success. A close with bytes
        // still owed, or an error, ends as 502, which by now can only cut the answer short.
        if (p->upstream_done || p->upstream_eof || p->upstream_error) {
            if (p->upstream_done || (p->upstream_eof && p->length == -1)) {
                trv_http_upstream_finalize_request(r, u, 0);
                return;
            }

            if (p->upstream_eof) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed connection");
            }

            trv_http_upstream_finalize_request(r, u, TRV_HTTP_BAD_GATEWAY);
            return;
        }
    }

    if (p->downstream_error) {
        // The client is gone and nobody else needs the body, so the backend is not read any
        // further. Otherwise the pipe goes on filling the file.
        if (!u->cacheable && !u->store && u->peer.connection) {
            trv_http_upstream_finalize_request(r, u, TRV_ERROR);
        }
    }
}

// Moves the temporary file with the body to its final path. It returns early when something fails,
// and u->store then stays set, so finalizing removes the temporary file.
static void
trv_http_upstream_store(trv_http_request_t *r, trv_http_upstream_t *u)
{
    size_t root;
    time_t lm;
    trv_str_t path;
    trv_temp_file_t *tf;
    trv_ext_rename_file_t ext;

    tf = u->pipe->temp_file;

    if (tf->file.fd == TRV_INVALID_FILE) {
        /* an empty response still makes an empty file */

        tf = (trv_temp_file_t *) trv_pcalloc(r->pool, sizeof(trv_temp_file_t));
        if (tf == NULL) {
            return;
        }

        tf->file.fd = TRV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = u->conf->temp_path;
        tf->pool = r->pool;
        tf->persistent = 1;

        if (trv_create_temp_file(&tf->file, tf->path, tf->pool, tf->persistent,
                                 tf->clean, tf->access) != TRV_OK) {
            return;
        }

        u->pipe->temp_file = tf;
    }

    ext.access = u->conf->store_access;
    ext.path_access = u->conf->store_access;
    // Minus one leaves the file's time alone. A valid Last-Modified replaces it below and also
    // passes the descriptor, through which the time can be set.
    ext.time = -1;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;

    if (u->headers_in.last_modified) {
        lm = trv_parse_http_time(u->headers_in.last_modified->value.data,
                                 u->headers_in.last_modified->value.len);

        if (lm != TRV_ERROR) {
            ext.time = lm;
            ext.fd = tf->file.fd;
        }
    }

    // Without a store expression the path follows from the URI and the location's root; with one,
    // the script builds it.
    if (u->conf->store_lengths == NULL) {
        if (trv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
            return;
        }

    } else {
        if (trv_http_script_run(r, &path, u->conf->store_lengths->elts, 0,
                                u->conf->store_values->elts) == NULL) {
            return;
        }
    }

    /* the trailing NUL is no part of the name */
    if (path.len) {
        path.len--;
    }

    if (path.len == 0) {
        return;
    }

    (void) trv_ext_rename_file(&tf->file.name, &path, &ext);

    // The file is no longer this request's to delete, so finalizing must pass it by.
    u->store = 0;
}

// Stands in for a write handler when there is nothing to write, so that an event which still comes
// does no harm.
static void
trv_http_upstream_dummy_handler(trv_http_request_t *r, trv_http_upstream_t *u)
{
    (void) r;
    (void) u;
}

// Ends a failed attempt and decides whether another one follows. The peer is released with a
// verdict, and the kind of failure is mapped to the status the client would get. A new attempt
// needs a try left, permission in next_upstream, a request that can be repeated, and time;
// otherwise a stale entry or that status ends the request.
void
trv_http_upstream_next(trv_http_request_t *r, trv_http_upstream_t *u,
                       trv_uint_t ft_type)
{
    trv_msec_t timeout;
    trv_uint_t status, state;

    // peer.sockaddr shows that a peer is held. Clearing it after the release keeps finalizing from
    // releasing the same peer again.
    if (u->peer.sockaddr) {
        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }

        // With these three the server works but does not serve this resource, so another one is
        // tried without counting a failure against it.
        if (ft_type == TRV_HTTP_UPSTREAM_FT_HTTP_403 ||
            ft_type == TRV_HTTP_UPSTREAM_FT_HTTP_404 ||
            ft_type == TRV_HTTP_UPSTREAM_FT_HTTP_421) {
            state = TRV_PEER_NEXT;

        } else {
            state = TRV_PEER_FAILED;
        }

        u->peer.free(&u->peer, u->peer.data, state);
        u->peer.sockaddr = NULL;
        u->peer.sid = NULL;
    }

    if (ft_type == TRV_HTTP_UPSTREAM_FT_TIMEOUT) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, WSAETIMEDOUT,
                      "upstream timed out");
    }

    if (u->peer.cached && ft_type == TRV_HTTP_UPSTREAM_FT_ERROR) {
        /* a cached connection that failed costs no try */
        u->peer.tries++;
    }

    switch (ft_type) {
    case TRV_HTTP_UPSTREAM_FT_TIMEOUT:
    case TRV_HTTP_UPSTREAM_FT_HTTP_504:
        status = TRV_HTTP_GATEWAY_TIME_OUT;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_500:
        status = TRV_HTTP_INTERNAL_SERVER_ERROR;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_503:
        status = TRV_HTTP_SERVICE_UNAVAILABLE;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_403:
        status = TRV_HTTP_FORBIDDEN;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_404:
        status = TRV_HTTP_NOT_FOUND;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_429:
        status = TRV_HTTP_TOO_MANY_REQUESTS;
        break;

    case TRV_HTTP_UPSTREAM_FT_HTTP_421:
        status = TRV_HTTP_MISDIRECTED_REQUEST;
        break;

    /* error, invalid header, 502, no live peer and combinations */
    default:
        status = TRV_HTTP_BAD_GATEWAY;
    }

    // The client has already gone, so a further attempt would serve nobody.
    if (r->connection->error) {
        trv_http_upstream_finalize_request(r, u,
                                           TRV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    u->state->status = status;

    timeout = u->conf->next_upstream_timeout;

    // The bit joins the failure's own, and the test below demands both: a timed-out POST that was
    // sent needs the timeout and the non-idempotent permission. A POST whose connect failed was
    // never sent and needs no extra permission.
    if (u->request_sent && trv_http_upstream_non_idempotent(r)) {
        ft_type |= TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
    }

    /* once the client has a header, no other server may answer */
    if (u->header_sent) {
        trv_http_upstream_finalize_request(r, u, (trv_int_t) status);
        return;
    }

    if (u->peer.tries == 0 || ((u->conf->next_upstream & ft_type) != ft_type) ||
        (u->request_sent && r->request_body_no_buffering) ||
        (timeout && trv_current_msec - u->peer.start_time >= timeout)) {
        if (u->cache_status == TRV_HTTP_CACHE_EXPIRED &&
            ((u->conf->cache_use_stale & ft_type) || r->cache->stale_error)) {
            trv_http_upstream_serve_stale(r, u);
            return;
        }

        trv_http_upstream_finalize_request(r, u, (trv_int_t) status);
        return;
    }

    // Closed before the next choice, since trv_http_upstream_connect() puts the new connection in
    // its place.
    if (u->peer.connection) {
        trv_http_upstream_close_peer_connection(u->peer.connection);
        u->peer.connection = NULL;
    }

    trv_http_upstream_connect(r, u);
}

// Closes the connection of a failed peer. The TLS side is dropped without sending the closing
// alert or waiting for the peer's, as the connection is of no use any more.
static void
trv_http_upstream_close_peer_connection(trv_connection_t *c)
{
    trv_pool_t *pool;

    if (c->ssl) {
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;
        (void) trv_ssl_shutdown(c);
    }

    // Read before the close, after which the connection's fields must not be used. The pool goes
    // last, because closing may still need what was allocated from it.
    pool = c->pool;

    trv_close_connection(c);

    if (pool) {
        trv_destroy_pool(pool);
    }
}

// Runs when the request is destroyed, or from trv_http_upstream_create(), with the exchange still
// open. TRV_DONE brings no response of its own.
static void
trv_http_upstream_cleanup(void *data)
{
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_http_upstream_finalize_request(r, r->upstream, TRV_DONE);
}

// Ends the exchange: it completes the figures of the last attempt, lets the module finish, gives
// back cache entry, peer and connection, and then ends the client's answer in a way that depends
// on whether a header was sent. With TRV_DECLINED it stops before the client's part, so the
// request can go on elsewhere.
void
trv_http_upstream_finalize_request(trv_http_request_t *r,
                                   trv_http_upstream_t *u, trv_int_t rc)
{
    trv_int_t flush;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_table_elt_t *h, *ho;

    if (u->cleanup == NULL) {
        /* the request was already finalized */
        trv_http_finalize_request(r, TRV_DONE);
        return;
    }

    *u->cleanup = NULL;
    // Both the slot and the pointer are cleared before anything else, so a second call, even one
    // caused from within the steps below, takes the early way out.
    u->cleanup = NULL;

    if (u->resolved && u->resolved->ctx) {
        trv_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = NULL;
    }

    if (u->state && u->state->response_time == (trv_msec_t) -1) {
        u->state->response_time = trv_current_msec - u->start_time;

        // The body bytes that came with the head were counted by process_header already. With 300
        // bytes read there, 100 of them body, and a read_length of 1000, the total becomes 300 +
        // 900 = 1200 and the response length 1000.
        if (u->pipe && u->pipe->read_length) {
            u->state->bytes_received +=
                u->pipe->read_length - (trv_off_t) u->pipe->preread_size;
            u->state->response_length = u->pipe->read_length;
        }

        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }
    }

    u->finalize_request(r, rc);

    if (r->cache) {
        // A 502 or 504 may be remembered for a while if the cache_valid rules give it a time. It
        // must be noted before the entry is freed, and so spares a failing backend the next
        // requests.
        if (u->cacheable &&
            (rc == TRV_HTTP_BAD_GATEWAY || rc == TRV_HTTP_GATEWAY_TIME_OUT)) {
            time_t valid;

            valid = trv_http_file_cache_valid(u->conf->cache_valid,
                                              (trv_uint_t) rc);
            if (valid) {
                r->cache->valid_sec = trv_time_add(trv_time(), valid);
                r->cache->error = (trv_uint_t) rc;
            }
        }

        trv_http_file_cache_free(r->cache, u->pipe ? u->pipe->temp_file : NULL);
    }

    // Released without a failure mark. This comes before the close below, because the balancer may
    // keep the connection for later requests and take it out of u->peer.
    if (u->peer.free && u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, 0);
        u->peer.sockaddr = NULL;
        u->peer.sid = NULL;
    }

    if (u->peer.connection) {
        if (u->peer.connection->ssl) {
            /* the closing alert is sent, the peer's is not waited for */
            u->peer.connection->ssl->no_wait_shutdown = 1;
            (void) trv_ssl_shutdown(u->peer.connection);
        }

        trv_pool_t *pool = u->peer.connection->pool;

        trv_close_connection(u->peer.connection);

        if (pool) {
            trv_destroy_pool(pool);
        }
    }

    u->peer.connection = NULL;

    // The pipe must not read from a connection that is closed or has been given away.
    if (u->pipe) {
        u->pipe->upstream = NULL;
    }

    // A store still set means that the file was not moved to its final path, so it is removed. A
    // successful store has cleared the flag.
    if (u->store && u->pipe && u->pipe->temp_file &&
        u->pipe->temp_file->file.fd != TRV_INVALID_FILE) {
        if (trv_delete_file(u->pipe->temp_file->file.name.data) ==
            TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, trv_errno,
                          "DeleteFile() \"%s\" failed",
                          u->pipe->temp_file->file.name.data);
        }
    }

    r->read_event_handler = trv_http_block_reading;

    /*
     * A check of the client still posted from init_request is over: left
     * queued it would run whatever read handler the connection has next.
     */
    if (r->stream == NULL && r->connection->read->posted) {
        trv_delete_posted_event(r->connection->read);
    }

    if (rc == TRV_DECLINED) {
        return;
    }

    r->connection->log->action = "sending to client";

    // No header has been sent, so the code can still become a proper error response. The two
    // client-side codes take this path even later, since there is no client left to finish an
    // answer for.
    if (!u->header_sent || rc == TRV_HTTP_REQUEST_TIME_OUT ||
        rc == TRV_HTTP_CLIENT_CLOSED_REQUEST) {
        trv_http_finalize_request(r, rc);
        return;
    }

    flush = 0;

    // The header is out, so a 502 cannot be told any more. The code turns into an error, and what
    // was received is flushed to the client.
    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        rc = TRV_ERROR;
        flush = 1;
    }

    // There is no body to end: either the client gets none or it can no longer be written to.
    if (r->header_only || (u->pipe && u->pipe->downstream_error)) {
        trv_http_finalize_request(r, rc);
        return;
    }

    if (rc == 0) {
        if (u->conf->pass_trailers > 0) {
            part = &u->headers_in.trailers.part;
            h = (trv_table_elt_t *) part->elts;

            // Trailers arrive after the body, so they are copied now, before the last buffer lets
            // the output filters write them. Hidden names are left out as in the header.
            for (i = 0; /* void */; i++) {
                if (i >= part->nelts) {
                    if (part->next == NULL) {
                        break;
                    }

                    part = part->next;
                    h = (trv_table_elt_t *) part->elts;
                    i = 0;
                }

                if (h[i].hash == 0 ||
                    trv_hash_find(&u->conf->hide_headers_hash, h[i].hash,
                                  h[i].lowcase_key, h[i].key.len)) {
                    continue;
                }

                ho =
                    (trv_table_elt_t *) trv_list_push(&r->headers_out.trailers);
                if (ho == NULL) {
                    trv_http_finalize_request(r, TRV_ERROR);
                    return;
                }

                *ho = h[i];
            }
        }

        rc = trv_http_send_special(r, TRV_HTTP_LAST);

    } else if (flush) {
        // The answer stays incomplete, so the connection must not carry another request: the
        // client could take the next response for the rest of this one.
        r->keepalive = 0;
        rc = trv_http_send_special(r, TRV_HTTP_FLUSH);
    }

    trv_http_finalize_request(r, rc);
}
