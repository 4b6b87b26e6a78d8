#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_event_accept.h"
#include "trv_inet.h"
#include "trv_socket.h"

/*
 * accept() on the listening sockets of the readiness methods.  Running out
 * of sockets stops accepting on every listening socket for
 * accept_mutex_delay, so that the worker does not spin on a listener it
 * cannot serve; the back-off timer on the listener's event turns them back
 * on.
 */

/* the OS layer may define it; this platform always inherits the mode */
__attribute__((weak)) trv_uint_t trv_inherited_nonblocking = 1;

static void trv_close_accepted_socket(trv_socket_t s, trv_log_t *log);

trv_uint_t trv_accept_paused;

/* set while a closing listener's queue is taken in full */
static trv_uint_t trv_accept_rest;

void
trv_event_accept(trv_event_t *ev)
{
    socklen_t socklen;
    trv_err_t err;
    trv_log_t *log;
    trv_uint_t level;
    trv_socket_t s;
    trv_event_t *rev, *wev;
    trv_cycle_t *cycle;
    trv_sockaddr_t sa;
    trv_listening_t *ls;
    trv_connection_t *c, *lc;
    trv_event_conf_t *ecf;

    static_assert(sizeof(trv_sockaddr_t) == 28,
                  "accept() takes a 28-byte address buffer");

    cycle = (trv_cycle_t *) trv_cycle;

    if (ev->timedout) {
        /* the back-off after running out of sockets is over */
        if (trv_enable_accept_events(cycle) != TRV_OK) {
            return;
        }

        ev->timedout = 0;
    }

    ecf = (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                  trv_event_core_module);

    ev->available = (int) ecf->multi_accept;

    lc = (trv_connection_t *) ev->data;
    ls = lc->listening;
    ev->ready = 0;

    do {
        if (!trv_connection_room(cycle, 1)) {
            /*
             * The connection waits in the queue until an object is free,
             * or until the clients holding them have waited long enough
             * to be closed for it: the back-off timer looks again.
             */
            trv_event_pause_accept(cycle);

            if (cycle->reusable_connections_n && !ev->timer_set) {
                trv_event_add_timer(ev, ecf->accept_mutex_delay);
            }

            return;
        }

        socklen = sizeof(trv_sockaddr_t);

        s = accept(lc->fd, &sa.sockaddr, &socklen);

        if (s == INVALID_SOCKET) {
            err = trv_socket_errno;

            if (err == WSAEWOULDBLOCK) {
                return;
            }

            level = TRV_LOG_ALERT;

            if (err == WSAECONNABORTED) {
                level = TRV_LOG_ERR;

            } else if (err == WSAEMFILE || err == WSAENOBUFS) {
                level = TRV_LOG_CRIT;
            }

            trv_log_error(level, ev->log, err, "accept() failed");

            if (err == WSAECONNABORTED) {
                if (ev->available) {
                    continue;
                }

                return;
            }

            /*
             * Out of descriptors, or of the memory a socket needs: the
             * pending connections would only fail again at once, so
             * accepting rests until the delay is over.
             */
            if (err == WSAEMFILE || err == WSAENOBUFS) {
                if (trv_disable_accept_events(cycle) != TRV_OK) {
                    return;
                }

                trv_event_add_timer(ev, ecf->accept_mutex_delay);
            }

            return;
        }

        (void) trv_atomic_fetch_add(trv_stat_accepted, 1);

        c = trv_get_connection(s, ev->log);

        if (c == NULL) {
            trv_close_accepted_socket(s, ev->log);
            return;
        }

        c->type = SOCK_STREAM;

        (void) trv_atomic_fetch_add(trv_stat_active, 1);

        c->pool = trv_create_pool(ls->pool_size, ev->log);
        if (c->pool == NULL) {
            trv_close_accepted_connection(c);
            return;
        }

        if (socklen > (socklen_t) sizeof(trv_sockaddr_t)) {
            socklen = sizeof(trv_sockaddr_t);
        }

        c->sockaddr = (struct sockaddr *) trv_palloc(c->pool, socklen);
        if (c->sockaddr == NULL) {
            trv_close_accepted_connection(c);
            return;
        }

        trv_memcpy(c->sockaddr, &sa, socklen);

        log = (trv_log_t *) trv_palloc(c->pool, sizeof(trv_log_t));
        if (log == NULL) {
            trv_close_accepted_connection(c);
            return;
        }

        /* sockets are non-blocking under every method: one client that
         * does not read must never stall the worker inside a send */

        if (!trv_inherited_nonblocking) {
            if (trv_nonblocking(s) == -1) {
                trv_log_error(TRV_LOG_ALERT, ev->log, trv_socket_errno,
                              trv_nonblocking_n " failed");
                trv_close_accepted_connection(c);
                return;
            }
        }

        *log = ls->log;

        c->recv = trv_recv;
        c->send = trv_send;
        c->recv_chain = trv_recv_chain;
        c->send_chain = trv_send_chain;

        c->log = log;
        c->pool->log = log;

        c->socklen = socklen;
        c->listening = ls;
        c->local_sockaddr = ls->sockaddr;
        c->local_socklen = ls->socklen;

        rev = c->read;
        wev = c->write;

        wev->ready = 1;

        if (trv_event_flags & TRV_USE_IOCP_EVENT) {
            rev->ready = 1;

            /* taken with accept() (a closing listener's queue): the
             * connection joins the completion port as AcceptEx ones do */
            rev->ovlp.event = rev;
            wev->ovlp.event = wev;

            if (trv_add_event(rev, 0, TRV_IOCP_IO) == TRV_ERROR) {
                trv_close_accepted_connection(c);
                return;
            }
        }

        if (ev->deferred_accept) {
            rev->ready = 1;
        }

        rev->log = log;
        wev->log = log;

        c->number = trv_atomic_fetch_add(trv_connection_counter, 1);

        c->start_time = trv_current_msec;

        (void) trv_atomic_fetch_add(trv_stat_handled, 1);

        if (ls->addr_ntop) {
            c->addr_text.data =
                (u_char *) trv_pnalloc(c->pool, ls->addr_text_max_len);
            if (c->addr_text.data == NULL) {
                trv_close_accepted_connection(c);
                return;
            }

            c->addr_text.len =
                trv_sock_ntop(c->sockaddr, c->socklen, c->addr_text.data,
                              ls->addr_text_max_len, 0);
            if (c->addr_text.len == 0) {
                trv_close_accepted_connection(c);
                return;
            }
        }

        log->data = NULL;
        log->handler = NULL;

        ls->handler(c);

    } while (ev->available || trv_accept_rest);
}

/*
 * Accepting rests while every connection object is taken by one still to
 * be served: a new connection waits in the listening socket's queue, where
 * another worker may take it, rather than be accepted and dropped.  The
 * loop step resumes as soon as an object is free again.
 */
void
trv_event_pause_accept(trv_cycle_t *cycle)
{
    if (!(trv_event_flags & TRV_USE_IOCP_EVENT) &&
        trv_disable_accept_events(cycle) != TRV_OK) {
        return;
    }

    trv_accept_paused = 1;
}

void
trv_event_resume_accept(trv_cycle_t *cycle)
{
    if (cycle->free_connection_n == 0) {
        return;
    }

    trv_accept_paused = 0;

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        trv_event_acceptex_resume(cycle);
        return;
    }

    (void) trv_enable_accept_events(cycle);
}

/*
 * A worker that stops accepting takes what already waits in the queue
 * first: when the last process closes the socket, whatever waits there is
 * reset.
 */
void
trv_event_accept_queued(trv_event_t *ev)
{
    trv_accept_rest = 1;
    trv_event_accept(ev);
    trv_accept_rest = 0;
}

trv_int_t
trv_enable_accept_events(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_listening_t *ls;
    trv_connection_t *c;

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {
        c = ls[i].connection;

        /* datagram listeners have no accept event */
        if (c == NULL || c->read->active) {
            continue;
        }

        if (trv_add_event(c->read, TRV_READ_EVENT, 0) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

trv_int_t
trv_disable_accept_events(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_listening_t *ls;
    trv_connection_t *c;

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {
        c = ls[i].connection;

        if (c == NULL || !c->read->active) {
            continue;
        }

        if (trv_del_event(c->read, TRV_READ_EVENT, 0) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

void
trv_close_accepted_connection(trv_connection_t *c)
{
    trv_socket_t fd;

    trv_free_connection(c);

    fd = c->fd;
    c->fd = INVALID_SOCKET;

    /* nothing may take a late event for this object as its own */
    c->read->closed = 1;
    c->write->closed = 1;

    trv_close_accepted_socket(fd, c->log);

    if (c->pool) {
        trv_destroy_pool(c->pool);
    }

    (void) trv_atomic_fetch_add(trv_stat_active, -1);
}

static void
trv_close_accepted_socket(trv_socket_t s, trv_log_t *log)
{
    if (closesocket(s) == -1) {
        trv_log_error(TRV_LOG_ALERT, log, trv_socket_errno,
                      "closesocket() failed");
    }
}

u_char *
trv_accept_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    if (log->data == NULL) {
        return buf;
    }

    return trv_snprintf(buf, len, " while accepting new connection on %V",
                        (trv_str_t *) log->data);
}
