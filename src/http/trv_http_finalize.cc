#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_posted.h"
#include "trv_event_timer.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_response.h"
#include "trv_http_upstream.h"
#include "trv_log_format.h"
#include "trv_os_io.h"
#include "trv_process_cycle.h"
#include "trv_socket.h"

/*
 * How requests end and what becomes of their connections: finalizing a
 * request or subrequest with a result, the reference count of the main
 * request, termination, the posted requests, the writer that drains
 * buffered output, and the three outcomes of a connection once its request
 * is over: keep-alive (with pipelined requests started at once), lingering
 * close, or close.  Also the error-log context of HTTP connections.
 */

static void trv_http_log_subrequest(trv_http_request_t *r);
static void trv_http_finalize_background(trv_http_request_t *r);
static bool trv_http_background_ends_alone(trv_http_request_t *r);
static void trv_http_finalize_connection(trv_http_request_t *r);
static trv_int_t trv_http_post_action(trv_http_request_t *r);
static void trv_http_terminate_handler(trv_http_request_t *r);
static void trv_http_set_keepalive(trv_http_request_t *r);
static void trv_http_keepalive_handler(trv_event_t *ev);
static void trv_http_keepalive_arm(trv_connection_t *c, trv_event_t *rev);
static void trv_http_set_lingering_close(trv_connection_t *c);
static void trv_http_lingering_close_handler(trv_event_t *ev);

/*
 * Completion ports: the last read of a plain connection emptied its socket
 * (a TLS connection's library may hold more than the socket).
 */
static inline bool
trv_http_socket_emptied(trv_connection_t *c)
{
    return c->read->emptied && c->ssl == NULL;
}

/*
 * Whether the client may have sent more than was read.  Under completion
 * ports a ready read event only says that no receive is outstanding; a read
 * that emptied a plain socket says there was nothing more, as a short read
 * clears the flag under the readiness methods.
 */
static inline bool
trv_http_unread_input(trv_connection_t *c)
{
    /* an answer to early data may go out before the client's end of
       early data and last handshake messages are read: they are to come */
    return (c->read->ready && !trv_http_socket_emptied(c)) ||
           (c->ssl && c->ssl->in_early);
}

/* reads of one lingering event before the loop gives others their turn */
#define TRV_HTTP_LINGERING_READS 16
#define TRV_HTTP_LINGERING_BUFFER_SIZE 4096

static trv_http_core_loc_conf_t *
trv_http_core_loc(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

static void
trv_http_run_cleanups(trv_http_request_t *r)
{
    trv_http_cleanup_t *cln;

    cln = r->cleanup;
    r->cleanup = NULL;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }
}

extern "C" void
trv_http_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_connection_t *c;
    trv_http_request_t *pr;

    c = r->connection;

    if (r->filter_response) {
        /*
         * The first result after a filter replaced the response is its
         * caller's, and an error there only says that the caller stopped:
         * the replacement stands.  One the request produced itself ends as
         * a complete response (its buffered output is written first); one
         * an error page's redirect produced is that request's own, and
         * only the caller's reference goes.  Later errors are errors.
         */

        if (rc == TRV_ERROR && !c->error) {
            rc = r->filter_response == TRV_HTTP_FILTER_REDIRECTED ? TRV_DONE
                                                                  : TRV_OK;
        }

        r->filter_response = 0;
    }

    if (rc == TRV_DONE) {
        trv_http_finalize_connection(r);
        return;
    }

    if (rc == TRV_DECLINED) {
        r->content_handler = NULL;
        r->write_event_handler = trv_http_core_run_phases;
        trv_http_core_run_phases(r);
        return;
    }

    if (r != r->main && r->post_subrequest) {
        rc = r->post_subrequest->handler(r, r->post_subrequest->data, rc);
    }

    if (rc == TRV_ERROR || rc == TRV_HTTP_REQUEST_TIME_OUT ||
        rc == TRV_HTTP_CLIENT_CLOSED_REQUEST || c->error) {
        if (trv_http_post_action(r) == TRV_OK) {
            return;
        }

        if (rc == TRV_ERROR && trv_http_background_ends_alone(r)) {
            return;
        }

        trv_http_terminate_request(r, rc);
        return;
    }

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE || rc == TRV_HTTP_CREATED ||
        rc == TRV_HTTP_NO_CONTENT) {
        if (rc == TRV_HTTP_CLOSE && trv_http_background_ends_alone(r)) {
            return;
        }

        if (rc == TRV_HTTP_CLOSE) {
            /* no response at all; a reset when the location asks for it */
            c->timedout = 1;
            trv_http_terminate_request(r, rc);
            return;
        }

        if (r == r->main) {
            if (c->read->timer_set) {
                trv_event_del_timer(c->read);
            }

            if (c->write->timer_set) {
                trv_event_del_timer(c->write);
            }
        }

        c->read->handler = trv_http_request_handler;
        c->write->handler = trv_http_request_handler;

        trv_http_finalize_request(r, trv_http_special_response_handler(r, rc));
        return;
    }

    if (r != r->main) {

        if (r->buffered || r->postponed) {
            if (trv_http_set_write_handler(r) != TRV_OK) {
                trv_http_terminate_request(r, 0);
            }

            return;
        }

        pr = r->parent;

        if (r->background) {
            trv_http_finalize_background(r);
            return;
        }

        if (r == c->data) {

            trv_http_log_subrequest(r);

            r->done = 1;

            r->main->count--;

            if (pr->postponed && pr->postponed->request == r) {
                pr->postponed = pr->postponed->next;
            }

            r->write_event_handler = trv_http_request_empty_handler;

            c->data = pr;

        } else {

            r->write_event_handler = trv_http_request_finalizer;

            if (r->waited) {
                r->done = 1;
            }
        }

        if (trv_http_post_request(pr, NULL) != TRV_OK) {
            r->main->count++;
            trv_http_terminate_request(r, 0);
            return;
        }

        return;
    }

    if (r->buffered || c->buffered || r->postponed) {

        if (trv_http_set_write_handler(r) != TRV_OK) {
            trv_http_terminate_request(r, 0);
        }

        return;
    }

    if (r != c->data) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "http finalize non-active request: \"%V?%V\"", &r->uri,
                      &r->args);
        return;
    }

    r->done = 1;

    r->read_event_handler = trv_http_block_reading;
    r->write_event_handler = trv_http_request_empty_handler;

    if (!r->post_action) {
        r->request_complete = 1;
    }

    if (trv_http_post_action(r) == TRV_OK) {
        return;
    }

    if (c->read->timer_set) {
        trv_event_del_timer(c->read);
    }

    if (c->write->timer_set) {
        c->write->delayed = 0;
        trv_event_del_timer(c->write);
    }

    trv_http_finalize_connection(r);
}

static void
trv_http_log_subrequest(trv_http_request_t *r)
{
    trv_http_core_loc_conf_t *clcf;

    if (r->logged) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "subrequest: \"%V?%V\" logged again", &r->uri,
                      &r->args);
        return;
    }

    clcf = trv_http_core_loc(r);

    if (clcf->log_subrequest) {
        trv_http_log_request(r);
    }

    r->logged = 1;
}

/* a background subrequest gives back its reference of the main request */
static void
trv_http_finalize_background(trv_http_request_t *r)
{
    trv_http_log_subrequest(r);

    r->done = 1;

    trv_http_finalize_connection(r);
}

/*
 * A background subrequest writes nothing to the client: its failure (a
 * backend that breaks off, an answer it cannot follow) or its close is its
 * own, unless the client's connection failed.  It ends as a finished one
 * does, while the request it was made for goes on.
 */
static bool
trv_http_background_ends_alone(trv_http_request_t *r)
{
    if (!r->background || r->connection->error || r->main->terminated) {
        return false;
    }

    r->read_event_handler = trv_http_block_reading;
    r->write_event_handler = trv_http_request_empty_handler;

    trv_http_finalize_background(r);

    return true;
}

extern "C" void
trv_http_terminate_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_http_ephemeral_t *e;
    trv_http_request_t *mr;

    mr = r->main;

    mr->terminated = 1;

    if (rc > 0 && (mr->headers_out.status == 0 || mr->connection->sent == 0)) {
        mr->headers_out.status = rc;
    }

    trv_http_run_cleanups(mr);

    if (mr->write_event_handler) {

        if (mr->blocked) {
            r = (trv_http_request_t *) r->connection->data;

            r->connection->error = 1;
            r->write_event_handler = trv_http_request_finalizer;

            return;
        }

        /* the ephemeral record needs no allocation */

        e = (trv_http_ephemeral_t *) trv_http_ephemeral(mr);
        mr->posted_requests = NULL;
        mr->write_event_handler = trv_http_terminate_handler;
        (void) trv_http_post_request(mr, &e->terminal_posted_request);
        return;
    }

    trv_http_close_request(mr, rc);
}

static void
trv_http_terminate_handler(trv_http_request_t *r)
{
    /* every subrequest's reference goes at once */
    r->count = 1;

    trv_http_close_request(r, 0);
}

static void
trv_http_finalize_connection(trv_http_request_t *r)
{
    trv_http_core_loc_conf_t *clcf;

    if (r->stream) {
        trv_http_close_request(r, 0);
        return;
    }

    clcf = trv_http_core_loc(r);

    if (r->main->count != 1) {

        if (r->discard_body) {
            /* the body discard holds a reference; it ends the request */
            r->read_event_handler = trv_http_discarded_request_body_handler;
            trv_event_add_timer(r->connection->read, clcf->lingering_timeout);

            if (r->lingering_time == 0) {
                r->lingering_time =
                    trv_time() + (time_t) (clcf->lingering_time / 1000);
            }
        }

        trv_http_close_request(r, 0);
        return;
    }

    r = r->main;

    if (r->connection->read->eof) {
        trv_http_close_request(r, 0);
        return;
    }

    if (r->reading_body) {
        r->keepalive = 0;
        r->lingering_close = 1;
    }

    if (r->keepalive &&
        (clcf->keepalive_min_timeout > 0 ||
         (!trv_terminate && !trv_exiting && clcf->keepalive_timeout > 0))) {
        trv_http_set_keepalive(r);
        return;
    }

    if (clcf->lingering_close == TRV_HTTP_LINGERING_ALWAYS ||
        (clcf->lingering_close == TRV_HTTP_LINGERING_ON &&
         (r->lingering_close || r->header_in->pos < r->header_in->last ||
          trv_http_unread_input(r->connection) || r->connection->pipeline))) {
        trv_http_set_lingering_close(r->connection);
        return;
    }

    trv_http_close_request(r, 0);
}

extern "C" trv_int_t
trv_http_set_write_handler(trv_http_request_t *r)
{
    trv_event_t *wev;
    trv_http_core_loc_conf_t *clcf;

    r->http_state = TRV_HTTP_WRITING_REQUEST_STATE;

    /* the body discard, when it comes, keeps its own read handler */
    r->read_event_handler = r->discard_body
                                ? trv_http_discarded_request_body_handler
                                : trv_http_test_reading;
    r->write_event_handler = trv_http_writer;

    wev = r->connection->write;

    if (wev->ready && wev->delayed) {
        return TRV_OK;
    }

    clcf = trv_http_core_loc(r);

    if (!wev->delayed) {
        trv_event_add_timer(wev, clcf->send_timeout);
    }

    if (trv_handle_write_event(wev, clcf->send_lowat) != TRV_OK) {
        trv_http_close_request(r, 0);
        return TRV_ERROR;
    }

    return TRV_OK;
}

extern "C" void
trv_http_writer(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_event_t *wev;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    wev = c->write;

    clcf = trv_http_core_loc(r->main);

    if (wev->timedout) {
        trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");
        c->timedout = 1;

        trv_http_finalize_request(r, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (wev->delayed || r->aio) {

        if (!wev->delayed) {
            trv_event_add_timer(wev, clcf->send_timeout);
        }

        if (trv_handle_write_event(wev, clcf->send_lowat) != TRV_OK) {
            trv_http_close_request(r, 0);
        }

        return;
    }

    rc = trv_http_output_filter(r, NULL);

    if (rc == TRV_ERROR) {
        trv_http_finalize_request(r, rc);
        return;
    }

    if (r->buffered || r->postponed || (r == r->main && c->buffered)) {

        if (!wev->delayed) {
            trv_event_add_timer(wev, clcf->send_timeout);
        }

        if (trv_handle_write_event(wev, clcf->send_lowat) != TRV_OK) {
            trv_http_close_request(r, 0);
        }

        return;
    }

    r->write_event_handler = trv_http_request_empty_handler;

    trv_http_finalize_request(r, rc);
}

extern "C" void
trv_http_request_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;

    c = (trv_connection_t *) ev->data;
    r = (trv_http_request_t *) c->data;

    ctx = (trv_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    if (c->close) {
        r->main->count++;
        trv_http_terminate_request(r, 0);
        trv_http_run_posted_requests(c);
        return;
    }

    if (ev->delayed && ev->timedout) {
        /* the rate-limit delay ended: not a time-out */
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        /* a request still being read has no writer yet */
        if (r->write_event_handler) {
            r->write_event_handler(r);
        }

    } else {
        r->read_event_handler(r);
    }

    trv_http_run_posted_requests(c);
}

extern "C" void
trv_http_run_posted_requests(trv_connection_t *c)
{
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;
    trv_http_posted_request_t *pr;

    for (;;) {

        if (c->destroyed) {
            return;
        }

        r = (trv_http_request_t *) c->data;
        pr = r->main->posted_requests;

        if (pr == NULL) {
            return;
        }

        r->main->posted_requests = pr->next;

        r = pr->request;

        ctx = (trv_http_log_ctx_t *) c->log->data;
        ctx->current_request = r;

        r->write_event_handler(r);
    }
}

extern "C" trv_int_t
trv_http_post_request(trv_http_request_t *r, trv_http_posted_request_t *pr)
{
    trv_http_posted_request_t **p;

    for (p = &r->main->posted_requests; *p; p = &(*p)->next) {
        if ((*p)->request == r) {
            /* already waiting: it runs once */
            return TRV_OK;
        }
    }

    if (pr == NULL) {
        pr = trv_palloc_type<trv_http_posted_request_t>(r->pool);
        if (pr == NULL) {
            return TRV_ERROR;
        }
    }

    pr->request = r;
    pr->next = NULL;

    *p = pr;

    return TRV_OK;
}

extern "C" void
trv_http_block_reading(trv_http_request_t *r)
{
    trv_event_t *rev;

    rev = r->connection->read;

    /* a level-triggered method would report the same bytes again and again */

    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && rev->active) {
        if (trv_del_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
            trv_http_close_request(r, 0);
        }
    }
}

extern "C" void
trv_http_test_reading(trv_http_request_t *r)
{
    int n;
    char buf[1];
    trv_err_t err;
    trv_event_t *rev;
    trv_connection_t *c;

    c = r->connection;
    rev = c->read;

    if (r->stream) {
        if (c->error) {
            err = 0;
            goto closed;
        }

        return;
    }

    n = recv(c->fd, buf, 1, MSG_PEEK);

    if (n == 0 && r->upstream && r->upstream->conf &&
        r->upstream->conf->ignore_client_abort) {
        /*
         * The end of the client's stream may be no more than a half-close
         * after its request: where the backend's answer goes on regardless
         * of the client, it goes on being sent too; a client that is really
         * gone makes the sending fail.  A level-triggered method would
         * report the end again and again, so the read event is removed.
         */
        if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && rev->active) {
            if (trv_del_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
                trv_http_close_request(r, 0);
            }
        }

        return;
    }

    if (n == 0) {
        rev->eof = 1;
        c->error = 1;
        err = 0;

        goto closed;

    } else if (n == -1) {
        err = trv_socket_errno;

        if (err != TRV_EAGAIN) {
            rev->eof = 1;
            c->error = 1;

            goto closed;
        }
    }

    /*
     * Nothing yet under a completion port: only a posted receive tells of
     * the close (or reset) to come, and a ready event has none posted.
     */

    if (n == -1 && (trv_event_flags & TRV_USE_IOCP_EVENT) && rev->ready) {
        if (trv_overlapped_wsarecv_arm(c, 0) == TRV_AGAIN) {
            return;
        }

        /* the receive could not be posted: the peer is gone */
        rev->eof = 1;
        c->error = 1;
        err = 0;

        goto closed;
    }

    /* bytes of a pipelined request, or nothing yet: stop watching */

    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && rev->active) {
        if (trv_del_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
            trv_http_close_request(r, 0);
        }
    }

    return;

closed:

    if (err) {
        rev->error = 1;
    }

    trv_log_error(TRV_LOG_INFO, c->log, err,
                  "client prematurely closed connection");

    trv_http_finalize_request(r, TRV_HTTP_CLIENT_CLOSED_REQUEST);
}

extern "C" void
trv_http_request_empty_handler(trv_http_request_t *r)
{
    (void) r;
}

extern "C" void
trv_http_request_finalizer(trv_http_request_t *r)
{
    trv_http_finalize_request(r, 0);
}

extern "C" trv_int_t
trv_http_send_special(trv_http_request_t *r, trv_uint_t flags)
{
    trv_buf_t *b;
    trv_chain_t out;

    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_ERROR;
    }

    if (flags & TRV_HTTP_LAST) {

        if (r == r->main && !r->post_action) {
            b->last_buf = 1;

        } else {
            b->sync = 1;
            b->last_in_chain = 1;
        }
    }

    if (flags & TRV_HTTP_FLUSH) {
        b->flush = 1;
    }

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

static trv_int_t
trv_http_post_action(trv_http_request_t *r)
{
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_core_loc(r);

    if (clcf->post_action.data == NULL) {
        return TRV_DECLINED;
    }

    /*
     * A post action runs once.  Its own location usually inherits the very
     * setting that started it (post_action is mostly given for a whole
     * server), and running it again would repeat it until the redirect
     * limit ends the request with an error.
     */
    if (r->post_action) {
        return TRV_DECLINED;
    }

    /* the redirect takes its own reference of the main request */
    r->main->count--;

    r->http_version = TRV_HTTP_VERSION_9;
    r->header_only = 1;
    r->post_action = 1;

    r->read_event_handler = trv_http_block_reading;

    if (clcf->post_action.data[0] == '/') {
        (void) trv_http_internal_redirect(r, &clcf->post_action, NULL);

    } else {
        (void) trv_http_named_location(r, &clcf->post_action);
    }

    return TRV_OK;
}

extern "C" void
trv_http_close_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_connection_t *c;

    r = r->main;
    c = r->connection;

    if (r->count == 0) {
        /* a module released a reference it never took: keep the request */
        trv_log_error(TRV_LOG_ALERT, c->log, 0, "http request count is zero");
        return;
    }

    r->count--;

    if (r->count || r->blocked) {
        return;
    }

    if (r->stream) {
        trv_http_v2_close_stream(r->stream, rc);
        return;
    }

    trv_http_free_request(r, rc);
    trv_http_close_connection(c);
}

extern "C" void
trv_http_free_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_log_t *log;
    trv_pool_t *pool;
    struct linger linger;
    trv_http_log_ctx_t *ctx;
    trv_http_core_loc_conf_t *clcf;

    log = r->connection->log;

    if (r->pool == NULL) {
        trv_log_error(TRV_LOG_ALERT, log, 0, "http request already closed");
        return;
    }

    trv_http_run_cleanups(r);

    if (r->stat_reading) {
        trv_stat_pending.reading--;
    }

    if (r->stat_writing) {
        trv_stat_pending.writing--;
    }

    if (rc > 0 && (r->headers_out.status == 0 || r->connection->sent == 0)) {
        r->headers_out.status = rc;
    }

    if (!r->logged) {
        log->action = "logging request";

        trv_http_log_request(r);
    }

    log->action = "closing request";

    if (r->connection->timedout) {
        clcf = trv_http_core_loc(r);

        if (clcf->reset_timedout_connection) {
            linger.l_onoff = 1;
            linger.l_linger = 0;

            if (setsockopt(r->connection->fd, SOL_SOCKET, SO_LINGER,
                           (const char *) &linger,
                           sizeof(struct linger)) == -1) {
                trv_log_error(TRV_LOG_ALERT, log, trv_socket_errno,
                              "setsockopt(SO_LINGER) failed");
            }
        }
    }

    /* the request's bytes die with its pool */

    ctx = (trv_http_log_ctx_t *) log->data;
    ctx->request = NULL;

    r->request_line.len = 0;

    r->connection->destroyed = 1;

    /* a second free of the same request then finds no pool */

    pool = r->pool;
    r->pool = NULL;

    trv_destroy_pool(pool);
}

extern "C" void
trv_http_log_request(trv_http_request_t *r)
{
    trv_uint_t i, n;
    trv_http_handler_pt *log_handler;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    log_handler =
        (trv_http_handler_pt *) cmcf->phases[TRV_HTTP_LOG_PHASE].handlers.elts;
    n = cmcf->phases[TRV_HTTP_LOG_PHASE].handlers.nelts;

    for (i = 0; i < n; i++) {
        log_handler[i](r);
    }
}

extern "C" void
trv_http_close_connection(trv_connection_t *c)
{
    trv_pool_t *pool;

    if (c->ssl) {
        if (trv_ssl_shutdown(c) == TRV_AGAIN) {
            c->ssl->handler = trv_http_close_connection;
            return;
        }
    }

    (void) trv_atomic_fetch_add(trv_stat_active, -1);

    c->destroyed = 1;

    pool = c->pool;

    trv_close_connection(c);

    trv_destroy_pool(pool);
}

/*
 * Completion ports: the read that ended the last request emptied the socket,
 * so the next receive only posts the zero-byte one and reads nothing; the
 * header buffer waits for the data.
 */

static void
trv_http_keepalive_arm(trv_connection_t *c, trv_event_t *rev)
{
    ssize_t n;

    c->log_error = TRV_ERROR_IGNORE_ECONNRESET;
    n = c->recv(c, NULL, 0);
    c->log_error = TRV_ERROR_INFO;

    if (n != TRV_AGAIN || trv_handle_read_event(rev, 0) != TRV_OK) {
        /* the post failed, or the socket had already ended */
        trv_http_close_connection(c);
    }
}

static void
trv_http_set_keepalive(trv_http_request_t *r)
{
    trv_buf_t *b, *f;
    trv_chain_t *cl, *ln;
    trv_msec_t t, m;
    trv_event_t *rev, *wev;
    trv_uint_t tcp_nodelay;
    trv_connection_t *c;
    trv_http_connection_t *hc;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    rev = c->read;

    clcf = trv_http_core_loc(r);

    c->log->action = "closing request";

    hc = r->http_connection;
    b = r->header_in;

    if (b->pos < b->last) {

        /* the pipelined request */

        if (b != c->buffer) {

            /*
             * The large header buffer holds the next request: it keeps its
             * place, every other busy buffer is emptied for reuse.
             */

            for (cl = hc->busy; cl; /* void */) {
                ln = cl;
                cl = cl->next;

                if (ln->buf == b) {
                    trv_free_chain(c->pool, ln);
                    continue;
                }

                f = ln->buf;
                f->pos = f->start;
                f->last = f->start;

                ln->next = hc->free;
                hc->free = ln;
            }

            cl = trv_alloc_chain_link(c->pool);
            if (cl == NULL) {
                trv_http_close_request(r, 0);
                return;
            }

            cl->buf = b;
            cl->next = NULL;

            hc->busy = cl;
            hc->nbusy = 1;
        }
    }

    /*
     * The cleanups run with the flag cleared, so that a cleanup that
     * finalizes the request does not come back here; the log then sees
     * the flag the response went out with.
     */

    r->keepalive = 0;
    trv_http_run_cleanups(r);
    r->keepalive = 1;

    trv_http_free_request(r, 0);

    c->data = hc;

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = trv_http_empty_handler;

    if (b->pos < b->last) {

        c->log->action = "reading client pipelined request line";

        r = trv_http_create_request(c);
        if (r == NULL) {
            trv_http_close_connection(c);
            return;
        }

        r->pipeline = 1;

        c->data = r;

        c->sent = 0;
        c->destroyed = 0;
        c->pipeline = 1;

        if (rev->timer_set) {
            trv_event_del_timer(rev);
        }

        rev->handler = trv_http_process_request_line;
        trv_post_event(rev, &trv_posted_events);
        return;
    }

    /*
     * An idle keep-alive connection holds no header buffer memory: the
     * connection buffer's block goes back to the pool (pos null tells the
     * keep-alive handler to allocate it again), and so do the large ones.
     */

    b = c->buffer;

    if (trv_pfree(c->pool, b->start) == TRV_OK) {
        b->pos = NULL;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    if (hc->free) {
        for (cl = hc->free; cl; /* void */) {
            ln = cl;
            cl = cl->next;

            trv_http_free_large_header_buffer(c->pool, ln);
        }

        hc->free = NULL;
    }

    if (hc->busy) {
        for (cl = hc->busy; cl; /* void */) {
            ln = cl;
            cl = cl->next;

            trv_http_free_large_header_buffer(c->pool, ln);
        }

        hc->busy = NULL;
        hc->nbusy = 0;
    }

    if (c->ssl) {
        trv_ssl_free_buffer(c);
    }

    rev->handler = trv_http_keepalive_handler;

    if (wev->active && (trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        if (trv_del_event(wev, TRV_WRITE_EVENT, 0) != TRV_OK) {
            trv_http_close_connection(c);
            return;
        }
    }

    c->log->action = "keepalive";

    tcp_nodelay = 1;

    if (c->tcp_nopush == TRV_TCP_NOPUSH_SET) {
        if (trv_tcp_push(c->fd) == -1) {
            trv_connection_error(c, trv_socket_errno, "tcp_push() failed");
            trv_http_close_connection(c);
            return;
        }

        c->tcp_nopush = TRV_TCP_NOPUSH_UNSET;

        /* the two options do not combine on this platform */
        tcp_nodelay = 0;
    }

    if (tcp_nodelay && clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    t = clcf->keepalive_timeout;
    m = clcf->keepalive_min_timeout;

    if (m == 0) {
        c->idle = 1;
        trv_reusable_connection(c, 1);

        trv_event_add_timer(rev, t);
        hc->keepalive_timeout = 0;

    } else if (m < t) {
        /* not idle for the minimum period: shutdown and reuse leave it */
        trv_event_add_timer(rev, m);
        hc->keepalive_timeout = t - m;

    } else {
        trv_event_add_timer(rev, t);
        hc->keepalive_timeout = 0;
    }

    if (rev->ready) {

        /*
         * When all the keep-alive handler would do is post the zero-byte
         * receive, it is done here rather than through the posted queue.
         */

        if (c->buffer->pos == NULL && trv_http_socket_emptied(c) && !c->close &&
            !rev->timedout) {
            trv_http_keepalive_arm(c, rev);
            return;
        }

        trv_post_event(rev, &trv_posted_events);
    }
}

static void
trv_http_keepalive_handler(trv_event_t *rev)
{
    size_t size;
    ssize_t n;
    trv_buf_t *b;
    trv_connection_t *c;
    trv_http_connection_t *hc;

    c = (trv_connection_t *) rev->data;
    hc = (trv_http_connection_t *) c->data;

    if (rev->timedout) {

        if (trv_terminate || trv_exiting || hc->keepalive_timeout == 0) {
            trv_http_close_connection(c);
            return;
        }

        /* the minimum period is over: the connection becomes idle */

        c->idle = 1;
        trv_reusable_connection(c, 1);

        trv_event_add_timer(rev, hc->keepalive_timeout);
        hc->keepalive_timeout = 0;

        rev->timedout = 0;

        /*
         * Nothing came: keep waiting.  A read now would only find nothing,
         * and under completion ports post a second receive beside the one
         * that waits.
         */
        if (!rev->ready && !c->close) {
            return;
        }
    }

    if (c->close) {
        trv_http_close_connection(c);
        return;
    }

    b = c->buffer;
    size = b->end - b->start;

    if (b->pos == NULL && trv_http_socket_emptied(c)) {
        trv_http_keepalive_arm(c, rev);
        return;
    }

    if (b->pos == NULL) {

        /* the block went back to the pool while the connection was idle */

        b->pos = (u_char *) trv_palloc(c->pool, size);
        if (b->pos == NULL) {
            trv_http_close_connection(c);
            return;
        }

        b->start = b->pos;
        b->last = b->pos;
        b->end = b->pos + size;
    }

    /* a client that resets an idle connection is no news */

    c->log_error = TRV_ERROR_IGNORE_ECONNRESET;
    trv_set_socket_errno(0);

    n = c->recv(c, b->last, size);
    c->log_error = TRV_ERROR_INFO;

    if (n == TRV_AGAIN) {
        if (trv_handle_read_event(rev, 0) != TRV_OK) {
            trv_http_close_connection(c);
            return;
        }

        if (trv_pfree(c->pool, b->start) == TRV_OK) {
            b->pos = NULL;
        }

        return;
    }

    if (n == TRV_ERROR) {
        trv_http_close_connection(c);
        return;
    }

    c->log->handler = NULL;

    if (n == 0) {
        trv_log_error(TRV_LOG_INFO, c->log, trv_socket_errno,
                      "client %V closed keepalive connection", &c->addr_text);
        trv_http_close_connection(c);
        return;
    }

    b->last += n;

    c->log->handler = trv_http_log_error;
    c->log->action = "reading client request line";

    c->idle = 0;
    trv_reusable_connection(c, 0);

    c->data = trv_http_create_request(c);
    if (c->data == NULL) {
        trv_http_close_connection(c);
        return;
    }

    c->sent = 0;
    c->destroyed = 0;

    trv_event_del_timer(rev);

    rev->handler = trv_http_process_request_line;
    trv_http_process_request_line(rev);
}

static void
trv_http_set_lingering_close(trv_connection_t *c)
{
    trv_event_t *rev, *wev;
    trv_http_request_t *r;
    trv_http_core_loc_conf_t *clcf;

    r = (trv_http_request_t *) c->data;

    clcf = trv_http_core_loc(r);

    if (r->lingering_time == 0) {
        r->lingering_time = trv_time() + (time_t) (clcf->lingering_time / 1000);
    }

    if (c->ssl) {
        trv_int_t rc;

        c->ssl->shutdown_without_free = 1;

        rc = trv_ssl_shutdown(c);

        if (rc == TRV_ERROR) {
            trv_http_close_request(r, 0);
            return;
        }

        if (rc == TRV_AGAIN) {
            c->ssl->handler = trv_http_set_lingering_close;
            return;
        }
    }

    rev = c->read;
    rev->handler = trv_http_lingering_close_handler;

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_request(r, 0);
        return;
    }

    wev = c->write;
    wev->handler = trv_http_empty_handler;

    if (wev->active && (trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        if (trv_del_event(wev, TRV_WRITE_EVENT, 0) != TRV_OK) {
            trv_http_close_request(r, 0);
            return;
        }
    }

    if (shutdown(c->fd, SD_SEND) == -1) {
        trv_connection_error(c, trv_socket_errno, "shutdown() failed");
        trv_http_close_request(r, 0);
        return;
    }

    c->close = 0;
    trv_reusable_connection(c, 1);

    trv_event_add_timer(rev, clcf->lingering_timeout);

    if (rev->ready) {
        trv_http_lingering_close_handler(rev);
    }
}

static void
trv_http_lingering_close_handler(trv_event_t *rev)
{
    ssize_t n;
    trv_uint_t reads;
    trv_msec_t timer;
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_core_loc_conf_t *clcf;
    u_char buffer[TRV_HTTP_LINGERING_BUFFER_SIZE];

    c = (trv_connection_t *) rev->data;
    r = (trv_http_request_t *) c->data;

    if (rev->timedout || c->close) {
        trv_http_close_request(r, 0);
        return;
    }

    if (r->lingering_time <= trv_time()) {
        trv_http_close_request(r, 0);
        return;
    }

    timer = (trv_msec_t) (r->lingering_time - trv_time()) * 1000;

    reads = 0;

    /*
     * Under completion ports a read event that is not ready has its receive
     * posted, whose completion calls this handler again: an event posted
     * before (while the connection was still in other hands) reads nothing.
     */
    if (!rev->ready && !(trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        goto wait;
    }

    do {
        n = c->recv(c, buffer, TRV_HTTP_LINGERING_BUFFER_SIZE);

        if (n == TRV_AGAIN) {
            break;
        }

        if (n == TRV_ERROR || n == 0) {
            trv_http_close_request(r, 0);
            return;
        }

        if (++reads == TRV_HTTP_LINGERING_READS && rev->ready) {
            /* a client that keeps sending waits its turn behind others */
            trv_post_event(rev, &trv_posted_events);
            return;
        }

    } while (rev->ready);

wait:

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_request(r, 0);
        return;
    }

    clcf = trv_http_core_loc(r);

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    trv_event_add_timer(rev, timer);
}

extern "C" u_char *
trv_http_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    u_char *p;
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;

    if (log->action) {
        p = trv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (trv_http_log_ctx_t *) log->data;

    p = trv_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
    len -= p - buf;

    r = ctx->request;

    if (r) {
        return r->log_handler(r, ctx->current_request, p, len);
    }

    p = trv_snprintf(p, len, ", server: %V",
                     &ctx->connection->listening->addr_text);

    return p;
}

/* ", label: \"text\"", the client's text escaped as the access log does */
static u_char *
trv_http_log_client_text(u_char *buf, u_char *last, const char *label,
                         trv_str_t *text)
{
    buf = trv_slprintf(buf, last, ", %s: \"", label);
    buf = trv_log_escape_bounded(buf, last, text->data, text->len);

    if (buf < last) {
        *buf++ = '"';
    }

    return buf;
}

extern "C" u_char *
trv_http_log_error_handler(trv_http_request_t *r, trv_http_request_t *sr,
                           u_char *buf, size_t len)
{
    u_char *line, *last;
    trv_http_upstream_t *u;
    trv_http_core_srv_conf_t *cscf;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    last = buf + len;

    buf = trv_slprintf(buf, last, ", server: %V", &cscf->server_name);

    if (r->request_line.data == NULL && r->request_start && r->header_in &&
        r->request_start <= r->header_in->last) {

        /* a line never parsed completely still shows up to its end */

        for (line = r->request_start; line < r->header_in->last; line++) {
            if (*line == CR || *line == LF) {
                break;
            }
        }

        r->request_line.len = line - r->request_start;
        r->request_line.data = r->request_start;
    }

    if (r->request_line.len) {
        buf = trv_http_log_client_text(buf, last, "request", &r->request_line);
    }

    if (sr && r != sr) {
        buf = trv_http_log_client_text(buf, last, "subrequest", &sr->uri);
    }

    u = sr ? sr->upstream : NULL;

    if (u && u->peer.name) {
        buf = trv_slprintf(buf, last, ", upstream: \"%V%V%s%V\"", &u->schema,
                           u->peer.name, "", &u->uri);
    }

    if (r->headers_in.host) {
        buf = trv_http_log_client_text(buf, last, "host",
                                       &r->headers_in.host->value);
    }

    if (r->headers_in.referer) {
        buf = trv_http_log_client_text(buf, last, "referrer",
                                       &r->headers_in.referer->value);
    }

    return buf;
}
