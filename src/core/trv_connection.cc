#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_accept.h"

/*
 * Listening sockets of a cycle, and the connection objects of the process
 * with their free list and reusable queue.
 */

/* longest texts of an address: without port, and with it */
#define TRV_LS_INET_ADDRSTRLEN 15
#define TRV_LS_INET6_ADDRSTRLEN 45
#define TRV_LS_OTHER_ADDRSTRLEN 53
#define TRV_LS_INET_PORTSTRLEN 21
#define TRV_LS_SOCKADDR_STRLEN 53

/* room for an IPv4 or IPv6 socket address */
#define TRV_LS_SOCKADDRLEN 28

#define TRV_LS_BIND_TRIES 5
#define TRV_LS_BIND_DELAY 500

static void trv_drain_connections(trv_cycle_t *cycle);
static void trv_close_listening_socket(trv_log_t *log, trv_socket_t s,
                                       trv_str_t *addr_text);

trv_listening_t *
trv_create_listening(trv_conf_t *cf, struct sockaddr *sockaddr,
                     socklen_t socklen)
{
    size_t len;
    trv_listening_t *ls;
    struct sockaddr *sa;
    u_char text[TRV_LS_SOCKADDR_STRLEN];

    ls = (trv_listening_t *) trv_array_push(&cf->cycle->listening);
    if (ls == NULL) {
        return NULL;
    }

    trv_memzero(ls, sizeof(trv_listening_t));

    sa = (struct sockaddr *) trv_palloc(cf->pool, socklen);
    if (sa == NULL) {
        return NULL;
    }

    trv_memcpy(sa, sockaddr, socklen);

    ls->sockaddr = sa;
    ls->socklen = socklen;

    len = trv_sock_ntop(sa, socklen, text, TRV_LS_SOCKADDR_STRLEN, 1);
    ls->addr_text.len = len;

    switch (ls->sockaddr->sa_family) {
    case AF_INET6:
        ls->addr_text_max_len = TRV_LS_INET6_ADDRSTRLEN;
        break;
    case AF_INET:
        ls->addr_text_max_len = TRV_LS_INET_ADDRSTRLEN;
        break;
    default:
        ls->addr_text_max_len = TRV_LS_OTHER_ADDRSTRLEN;
        break;
    }

    ls->addr_text.data = (u_char *) trv_pnalloc(cf->pool, len);
    if (ls->addr_text.data == NULL) {
        return NULL;
    }

    trv_memcpy(ls->addr_text.data, text, len);

    ls->fd = INVALID_SOCKET;
    ls->type = SOCK_STREAM;

    ls->backlog = TRV_LISTEN_BACKLOG;
    ls->rcvbuf = -1;
    ls->sndbuf = -1;

    trv_rbtree_init(&ls->rbtree, &ls->sentinel, trv_rbtree_insert_value);

    return ls;
}

trv_int_t
trv_clone_listening(trv_conf_t *cf, trv_listening_t *ls)
{
    /* every worker opens its own sockets: no per-worker copies */

    (void) cf;
    (void) ls;

    return TRV_OK;
}

trv_int_t
trv_set_inherited_sockets(trv_cycle_t *cycle)
{
    size_t len;
    trv_uint_t i;
    trv_listening_t *ls;
    socklen_t olen;

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {

        ls[i].sockaddr =
            (struct sockaddr *) trv_palloc(cycle->pool, TRV_LS_SOCKADDRLEN);
        if (ls[i].sockaddr == NULL) {
            return TRV_ERROR;
        }

        ls[i].socklen = TRV_LS_SOCKADDRLEN;

        if (getsockname(ls[i].fd, ls[i].sockaddr, &ls[i].socklen) == -1) {
            trv_log_error(TRV_LOG_CRIT, cycle->log, trv_socket_errno,
                          "getsockname() of the inherited "
                          "socket #%d failed",
                          (int) ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        if (ls[i].socklen > (socklen_t) TRV_LS_SOCKADDRLEN) {
            ls[i].socklen = TRV_LS_SOCKADDRLEN;
        }

        /* handed down to this process; its own children get it no further */

        if (SetHandleInformation((HANDLE) ls[i].fd, HANDLE_FLAG_INHERIT, 0) ==
            0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetHandleInformation() of the inherited "
                          "socket #%d failed, ignored",
                          (int) ls[i].fd);
        }

        switch (ls[i].sockaddr->sa_family) {

        case AF_INET6:
            ls[i].addr_text_max_len = TRV_LS_INET6_ADDRSTRLEN;
            len = TRV_LS_SOCKADDR_STRLEN;
            break;

        case AF_INET:
            ls[i].addr_text_max_len = TRV_LS_INET_ADDRSTRLEN;
            len = TRV_LS_INET_PORTSTRLEN;
            break;

        default:
            trv_log_error(TRV_LOG_CRIT, cycle->log, 0,
                          "the inherited socket #%d has "
                          "an unsupported protocol family",
                          (int) ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        ls[i].addr_text.data = (u_char *) trv_pnalloc(cycle->pool, len);
        if (ls[i].addr_text.data == NULL) {
            return TRV_ERROR;
        }

        len = trv_sock_ntop(ls[i].sockaddr, ls[i].socklen, ls[i].addr_text.data,
                            len, 1);
        if (len == 0) {
            return TRV_ERROR;
        }

        ls[i].addr_text.len = len;

        ls[i].backlog = TRV_LISTEN_BACKLOG;

        olen = sizeof(int);

        if (getsockopt(ls[i].fd, SOL_SOCKET, SO_TYPE, (char *) &ls[i].type,
                       &olen) == -1) {
            trv_log_error(TRV_LOG_CRIT, cycle->log, trv_socket_errno,
                          "getsockopt(SO_TYPE) %V failed", &ls[i].addr_text);
            ls[i].ignore = 1;
            continue;
        }

        olen = sizeof(int);

        if (getsockopt(ls[i].fd, SOL_SOCKET, SO_RCVBUF, (char *) &ls[i].rcvbuf,
                       &olen) == -1) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                          "getsockopt(SO_RCVBUF) %V failed, ignored",
                          &ls[i].addr_text);

            ls[i].rcvbuf = -1;
        }

        olen = sizeof(int);

        if (getsockopt(ls[i].fd, SOL_SOCKET, SO_SNDBUF, (char *) &ls[i].sndbuf,
                       &olen) == -1) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                          "getsockopt(SO_SNDBUF) %V failed, ignored",
                          &ls[i].addr_text);

            ls[i].sndbuf = -1;
        }
    }

    return TRV_OK;
}

trv_int_t
trv_open_listening_sockets(trv_cycle_t *cycle)
{
    int exclusive, ipv6only;
    u_long nb;
    trv_err_t err;
    trv_log_t *log;
    trv_uint_t i, tries, failed;
    trv_socket_t s;
    trv_listening_t *ls;

    exclusive = 1;

    log = cycle->log;

    failed = 0;

    for (tries = TRV_LS_BIND_TRIES; tries; tries--) {
        failed = 0;

        /* for each listening socket */

        ls = (trv_listening_t *) cycle->listening.elts;
        for (i = 0; i < cycle->listening.nelts; i++) {

            if (ls[i].ignore) {
                continue;
            }

            if (ls[i].inherited) {

                /* the socket came from the environment: already open */

                continue;
            }

            if (ls[i].fd != INVALID_SOCKET && !ls[i].change_protocol) {
                continue;
            }

            s = WSASocketW(ls[i].sockaddr->sa_family, ls[i].type,
                           ls[i].protocol, NULL, 0, WSA_FLAG_OVERLAPPED);

            if (s == INVALID_SOCKET) {
                trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                              "WSASocketW() %V failed", &ls[i].addr_text);
                return TRV_ERROR;
            }

            /*
             * One socket per address, which the master hands to every
             * worker: exclusive use keeps a second server (or anyone else)
             * from binding the port beside it and taking a share of the
             * connections.  A test must not take datagrams from a running
             * server's socket either.
             */

            if (ls[i].type != SOCK_DGRAM || !trv_test_config) {

                if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                               (const char *) &exclusive, sizeof(int)) == -1) {
                    trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                                  "setsockopt(SO_EXCLUSIVEADDRUSE) %V failed",
                                  &ls[i].addr_text);

                    trv_close_listening_socket(log, s, &ls[i].addr_text);

                    return TRV_ERROR;
                }
            }

            if (ls[i].sockaddr->sa_family == AF_INET6) {
                ipv6only = ls[i].ipv6only;

                if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                               (const char *) &ipv6only, sizeof(int)) == -1) {
                    trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                                  "setsockopt(IPV6_V6ONLY) %V failed, ignored",
                                  &ls[i].addr_text);
                }
            }

            /* completion ports accept with AcceptEx on a blocking socket */

            if (!(trv_event_flags & TRV_USE_IOCP_EVENT)) {
                nb = 1;

                if (ioctlsocket(s, FIONBIO, &nb) == -1) {
                    trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                                  "ioctlsocket(FIONBIO) %V failed",
                                  &ls[i].addr_text);

                    trv_close_listening_socket(log, s, &ls[i].addr_text);

                    return TRV_ERROR;
                }
            }

            if (bind(s, ls[i].sockaddr, ls[i].socklen) == -1) {
                err = trv_socket_errno;

                if (err != TRV_EADDRINUSE || !trv_test_config) {
                    trv_log_error(TRV_LOG_EMERG, log, err,
                                  "bind() to %V failed", &ls[i].addr_text);
                }

                trv_close_listening_socket(log, s, &ls[i].addr_text);

                if (err != TRV_EADDRINUSE) {
                    return TRV_ERROR;
                }

                if (!trv_test_config) {
                    failed = 1;
                }

                continue;
            }

            if (ls[i].type != SOCK_STREAM) {
                ls[i].fd = s;
                ls[i].open = 1;
                continue;
            }

            if (listen(s, ls[i].backlog) == -1) {
                err = trv_socket_errno;

                /*
                 * on some systems another listen() to the same port fails
                 * with WSAEADDRINUSE: it is retried like bind()
                 */

                if (err != TRV_EADDRINUSE || !trv_test_config) {
                    trv_log_error(TRV_LOG_EMERG, log, err,
                                  "listen() to %V, backlog %d failed",
                                  &ls[i].addr_text, ls[i].backlog);
                }

                trv_close_listening_socket(log, s, &ls[i].addr_text);

                if (err != TRV_EADDRINUSE) {
                    return TRV_ERROR;
                }

                if (!trv_test_config) {
                    failed = 1;
                }

                continue;
            }

            ls[i].listen = 1;

            ls[i].fd = s;
            ls[i].open = 1;
        }

        if (!failed) {
            break;
        }

        trv_log_error(TRV_LOG_NOTICE, log, 0,
                      "try again to bind() after 500ms");

        trv_msleep(TRV_LS_BIND_DELAY);
    }

    if (failed) {
        trv_log_error(TRV_LOG_EMERG, log, 0, "still could not bind()");
        return TRV_ERROR;
    }

    return TRV_OK;
}

static void
trv_close_listening_socket(trv_log_t *log, trv_socket_t s, trv_str_t *addr_text)
{
    if (closesocket(s) == -1) {
        trv_log_error(TRV_LOG_EMERG, log, trv_socket_errno,
                      "closesocket() %V failed", addr_text);
    }
}

void
trv_configure_listening_sockets(trv_cycle_t *cycle)
{
    int value;
    trv_uint_t i;
    trv_listening_t *ls;
    trv_log_handler_pt handler;

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {

        if (ls[i].logp) {
            /*
             * The listener takes the level and the files of its error
             * log, but keeps its own context: messages of the accept are
             * told by the listening address.
             */
            handler = ls[i].log.handler;

            ls[i].log = *ls[i].logp;

            ls[i].log.handler = handler;
            ls[i].log.data = &ls[i].addr_text;
        }

        if (ls[i].fd == INVALID_SOCKET) {
            continue;
        }

        if (ls[i].rcvbuf != -1) {
            if (setsockopt(ls[i].fd, SOL_SOCKET, SO_RCVBUF,
                           (const char *) &ls[i].rcvbuf, sizeof(int)) == -1) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                              "setsockopt(SO_RCVBUF, %d) %V failed, ignored",
                              ls[i].rcvbuf, &ls[i].addr_text);
            }
        }

        if (ls[i].sndbuf != -1) {
            if (setsockopt(ls[i].fd, SOL_SOCKET, SO_SNDBUF,
                           (const char *) &ls[i].sndbuf, sizeof(int)) == -1) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                              "setsockopt(SO_SNDBUF, %d) %V failed, ignored",
                              ls[i].sndbuf, &ls[i].addr_text);
            }
        }

        if (ls[i].keepalive) {
            value = (ls[i].keepalive == 1) ? 1 : 0;

            if (setsockopt(ls[i].fd, SOL_SOCKET, SO_KEEPALIVE,
                           (const char *) &value, sizeof(int)) == -1) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                              "setsockopt(SO_KEEPALIVE, %d) %V failed, ignored",
                              value, &ls[i].addr_text);
            }
        }

        if (ls[i].listen) {

            /* change backlog via listen() */

            if (listen(ls[i].fd, ls[i].backlog) == -1) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_socket_errno,
                              "listen() to %V, backlog %d failed, ignored",
                              &ls[i].addr_text, ls[i].backlog);
            }
        }
    }
}

/*
 * Completion ports: the AcceptEx operations posted on the cycle's listeners
 * are cancelled.  One that had not accepted yet leaves its connection in
 * the listening socket's queue, where another process takes it (the socket
 * is shared); it is released here.  One that had accepted already owns a
 * client connection: its completion is on its way and is served as usual,
 * and the process waits for it before it exits.
 */
static void
trv_cancel_posted_acceptex(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_listening_t *ls;
    trv_connection_t *c;

    ls = (trv_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {
        if (ls[i].connection != NULL && ls[i].fd != INVALID_SOCKET) {
            (void) CancelIoEx((HANDLE) ls[i].fd, NULL);
        }
    }

    c = cycle->connections;

    if (c == NULL) {
        return;
    }

    for (i = 0; i < cycle->connection_n; i++) {
        if (c[i].fd == INVALID_SOCKET || c[i].read == NULL ||
            !c[i].read->accept || c[i].listening == NULL ||
            c[i].listening->connection == &c[i]) {
            continue;
        }

        if (c[i].read->ovlp.ovlp.Internal == 0) {
            /* accepted: the completion is queued */
            trv_event_acceptex_queued++;
            continue;
        }

        trv_close_posted_connection(&c[i]);
    }
}

void
trv_close_listening_sockets(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_listening_t *ls;
    trv_connection_t *c;

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        trv_cancel_posted_acceptex(cycle);
    }

    trv_accept_mutex_held = 0;
    trv_use_accept_mutex = 0;

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        /* under completion ports too, once the posted AcceptEx are gone */

        if (c && !trv_test_config &&
            (c->read->handler == trv_event_accept ||
             c->read->handler == trv_event_acceptex)) {
            trv_event_accept_queued(c->read);
        }

        if (c) {
            if (c->read->active && !(trv_event_flags & TRV_USE_IOCP_EVENT)) {
                (void) trv_del_event(c->read, TRV_READ_EVENT, TRV_CLOSE_EVENT);
            }

            if (c->read->timer_set) {
                trv_event_del_timer(c->read);
            }

            /* completion ports: the timer that re-posts owed AcceptEx */
            if (c->write->timer_set) {
                trv_event_del_timer(c->write);
            }

            /* the object may be handed out again before the queue runs */
            trv_delete_posted_event(c->read);

            trv_free_connection(c);

            c->fd = INVALID_SOCKET;

            ls[i].connection = NULL;
        }

        /* a socket that never opened (an address in use under a test) */

        if (ls[i].fd != INVALID_SOCKET) {
            trv_close_listening_socket(cycle->log, ls[i].fd, &ls[i].addr_text);
        }

        ls[i].fd = INVALID_SOCKET;
    }

    cycle->listening.nelts = 0;
}

trv_connection_t *
trv_get_connection(trv_socket_t s, trv_log_t *log)
{
    trv_uint_t instance;
    trv_event_t *rev, *wev;
    trv_cycle_t *cycle;
    trv_connection_t *c;

    cycle = (trv_cycle_t *) trv_cycle;

    trv_drain_connections(cycle);

    c = cycle->free_connections;

    if (c == NULL) {
        trv_log_error(TRV_LOG_ALERT, log, 0,
                      "%ui worker_connections are not enough",
                      cycle->connection_n);

        return NULL;
    }

    cycle->free_connections = (trv_connection_t *) c->data;
    cycle->free_connection_n--;

    rev = c->read;
    wev = c->write;

    trv_memzero(c, sizeof(trv_connection_t));

    c->read = rev;
    c->write = wev;
    c->fd = s;
    c->log = log;

    /* an event queued for the previous user can be told apart */

    instance = rev->instance;

    trv_memzero(rev, sizeof(trv_event_t));
    trv_memzero(wev, sizeof(trv_event_t));

    rev->instance = !instance;
    wev->instance = !instance;

    rev->index = TRV_INVALID_INDEX;
    wev->index = TRV_INVALID_INDEX;

    rev->data = c;
    wev->data = c;

    wev->write = 1;

    return c;
}

void
trv_free_connection(trv_connection_t *c)
{
    trv_cycle_t *cycle;

    cycle = (trv_cycle_t *) trv_cycle;

    c->data = cycle->free_connections;
    cycle->free_connections = c;
    cycle->free_connection_n++;
}

void
trv_close_connection(trv_connection_t *c)
{
    trv_err_t err;
    trv_uint_t log_error, level;
    trv_socket_t fd;

    if (c->fd == INVALID_SOCKET) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0, "connection already closed");
        return;
    }

    if (c->read->timer_set) {
        trv_event_del_timer(c->read);
    }

    if (c->write->timer_set) {
        trv_event_del_timer(c->write);
    }

    if (!c->shared) {
        if (trv_del_conn) {
            (void) trv_del_conn(c, TRV_CLOSE_EVENT);

        } else {
            if (c->read->active || c->read->disabled) {
                (void) trv_del_event(c->read, TRV_READ_EVENT, TRV_CLOSE_EVENT);
            }

            if (c->write->active || c->write->disabled) {
                (void) trv_del_event(c->write, TRV_WRITE_EVENT,
                                     TRV_CLOSE_EVENT);
            }
        }
    }

    trv_delete_posted_event(c->read);
    trv_delete_posted_event(c->write);

    c->read->closed = 1;
    c->write->closed = 1;

    trv_reusable_connection(c, 0);

    log_error = c->log_error;

    trv_free_connection(c);

    fd = c->fd;
    c->fd = INVALID_SOCKET;

    if (c->shared) {
        return;
    }

    if (closesocket(fd) == -1) {
        err = trv_socket_errno;

        if (err == TRV_ECONNRESET || err == TRV_ENOTCONN) {

            switch (log_error) {

            case TRV_ERROR_INFO:
                level = TRV_LOG_INFO;
                break;

            case TRV_ERROR_ERR:
                level = TRV_LOG_ERR;
                break;

            default:
                level = TRV_LOG_CRIT;
            }

        } else {
            level = TRV_LOG_CRIT;
        }

        trv_log_error(level, c->log, err, "closesocket() %d failed", (int) fd);
    }
}

void
trv_reusable_connection(trv_connection_t *c, trv_uint_t reusable)
{
    trv_cycle_t *cycle;

    cycle = (trv_cycle_t *) trv_cycle;

    if (c->reusable) {
        trv_queue_remove(&c->queue);
        cycle->reusable_connections_n--;

        (void) trv_atomic_fetch_add(trv_stat_waiting, -1);
    }

    c->reusable = reusable;

    if (reusable) {
        /* new entries at the head: the tail is the oldest */

        trv_queue_insert_head(&cycle->reusable_connections_queue, &c->queue);
        cycle->reusable_connections_n++;

        c->reusable_time = trv_current_msec;

        (void) trv_atomic_fetch_add(trv_stat_waiting, 1);
    }
}

/*
 * Draining is for clients that hold a connection without using it.  Two
 * kinds of reusable connection are left alone, as they are about to be
 * served: one still waiting for its first request that began to wait less
 * than TRV_CONNECTION_SETTLE_TIME ago (a busy client has not sent its TLS
 * hello or request yet: the worker is merely busy, and accepting waits),
 * and one whose client has sent bytes the worker has not read yet.  A
 * connection in a lingering close discards what comes and may still go.
 */
#define TRV_CONNECTION_SETTLE_TIME 2000

static trv_uint_t
trv_connection_in_use(trv_connection_t *c)
{
    char b;

    if (c->requests == 0) {
        if ((trv_msec_int_t) (trv_current_msec - c->reusable_time) <
            TRV_CONNECTION_SETTLE_TIME) {
            return 1;
        }

    } else if (!c->idle) {
        return 0;
    }

    return recv(c->fd, &b, 1, MSG_PEEK) > 0;
}

static void
trv_drain_connections(trv_cycle_t *cycle)
{
    trv_uint_t i, k, n, looked, skipped;
    trv_queue_t *q;
    trv_connection_t *c;

    if (cycle->free_connection_n > cycle->connection_n / 16 ||
        cycle->reusable_connections_n == 0) {
        return;
    }

    if (cycle->connections_reuse_time != trv_time()) {
        cycle->connections_reuse_time = trv_time();

        trv_log_error(TRV_LOG_WARN, cycle->log, 0,
                      "%ui worker_connections are not enough, "
                      "reusing connections",
                      cycle->connection_n);
    }

    c = NULL;
    n = trv_max(trv_min(32, cycle->reusable_connections_n / 8), 1);

    /*
     * Oldest first, passing over those about to be served, which keep their
     * place.  The look is bounded, so that a worker that is merely busy
     * stops accepting (the clients wait in the listen queue) instead of
     * peeking at every connection it holds.
     */

    looked = 0;
    skipped = 0;

    for (i = 0; i < n && looked < 2 * n; looked++) {
        /* all that is left is about to be served */
        if (skipped >= cycle->reusable_connections_n) {
            break;
        }

        q = trv_queue_last(&cycle->reusable_connections_queue);

        for (k = 0; k < skipped; k++) {
            q = trv_queue_prev(q);
        }

        c = trv_queue_data(q, trv_connection_t, queue);

        if (trv_connection_in_use(c)) {
            skipped++;
            c = NULL;
            continue;
        }

        c->close = 1;
        c->read->handler(c->read);
        i++;
    }

    if (cycle->free_connection_n == 0 && c && c->reusable) {

        /*
         * if no connections were freed, try to reuse the last
         * connection again: this should free it as long as
         * previous reuse moved it to lingering close
         */

        c->close = 1;
        c->read->handler(c->read);
    }
}

trv_uint_t
trv_connection_room(trv_cycle_t *cycle, trv_uint_t drain)
{
    if (cycle->free_connection_n == 0 && drain) {
        trv_drain_connections(cycle);
    }

    if (cycle->free_connection_n == 0) {
        /*
         * Said when a client waits for want of an object.  Not with
         * reusable ones left: the drain has said so and closes them once
         * their clients have had their time; nor without drain: the
         * operations posted ahead still take clients.
         */
        if (drain && cycle->reusable_connections_n == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "%ui worker_connections are not enough",
                          cycle->connection_n);
        }

        return 0;
    }

    return 1;
}

void
trv_close_idle_connections(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_connection_t *c;

    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {

        if (c[i].fd != INVALID_SOCKET && c[i].idle) {
            c[i].close = 1;
            c[i].read->handler(c[i].read);
        }
    }
}

trv_int_t
trv_connection_local_sockaddr(trv_connection_t *c, trv_str_t *s,
                              trv_uint_t port)
{
    socklen_t len;
    trv_uint_t addr, i;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    struct sockaddr_storage sa;

    addr = 0;

    if (c->local_socklen) {
        switch (c->local_sockaddr->sa_family) {

        case AF_INET6:
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;

            for (i = 0; addr == 0 && i < 16; i++) {
                addr |= sin6->sin6_addr.s6_addr[i];
            }

            break;

        default: /* AF_INET */
            sin = (struct sockaddr_in *) c->local_sockaddr;
            addr = sin->sin_addr.s_addr;
            break;
        }
    }

    if (addr == 0) {

        /* a wildcard listening address: ask for the real one */

        len = sizeof(struct sockaddr_storage);

        if (getsockname(c->fd, (struct sockaddr *) &sa, &len) == -1) {
            (void) trv_connection_error(c, trv_socket_errno,
                                        "getsockname() failed");
            return TRV_ERROR;
        }

        if (len > (socklen_t) sizeof(struct sockaddr_storage)) {
            len = sizeof(struct sockaddr_storage);
        }

        c->local_sockaddr = (struct sockaddr *) trv_palloc(c->pool, len);
        if (c->local_sockaddr == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(c->local_sockaddr, &sa, len);

        c->local_socklen = len;
    }

    if (s == NULL) {
        return TRV_OK;
    }

    s->len = trv_sock_ntop(c->local_sockaddr, c->local_socklen, s->data, s->len,
                           port);

    return TRV_OK;
}

trv_int_t
trv_tcp_nodelay(trv_connection_t *c)
{
    int tcp_nodelay;

    if (c->tcp_nodelay != TRV_TCP_NODELAY_UNSET) {
        return TRV_OK;
    }

    tcp_nodelay = 1;

    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, (const char *) &tcp_nodelay,
                   sizeof(int)) == -1) {
        (void) trv_connection_error(c, trv_socket_errno,
                                    "setsockopt(TCP_NODELAY) failed");
        return TRV_ERROR;
    }

    c->tcp_nodelay = TRV_TCP_NODELAY_SET;

    return TRV_OK;
}

trv_int_t
trv_connection_error(trv_connection_t *c, trv_err_t err, const char *text)
{
    trv_uint_t level;

    /* resets and aborts by the peer */

    if ((err == TRV_ECONNRESET || err == TRV_ECONNABORTED) &&
        c->log_error == TRV_ERROR_IGNORE_ECONNRESET) {
        return TRV_OK;
    }

    if (err == TRV_EMSGSIZE) {

        if (c->log_error == TRV_ERROR_IGNORE_EMSGSIZE) {
            return TRV_OK;
        }

        level = TRV_LOG_ALERT;

    } else if (err == 0 || err == TRV_ECONNRESET || err == TRV_ECONNABORTED ||
               err == TRV_ENETDOWN || err == TRV_ENETUNREACH ||
               err == TRV_ENOTCONN || err == TRV_ETIMEDOUT ||
               err == TRV_ECONNREFUSED || err == TRV_EHOSTDOWN ||
               err == TRV_EHOSTUNREACH) {
        switch (c->log_error) {

        case TRV_ERROR_IGNORE_EMSGSIZE:
        case TRV_ERROR_IGNORE_EINVAL:
        case TRV_ERROR_IGNORE_ECONNRESET:
        case TRV_ERROR_INFO:
            level = TRV_LOG_INFO;
            break;

        default:
            level = TRV_LOG_ERR;
        }

    } else {
        level = TRV_LOG_ALERT;
    }

    trv_log_error(level, c->log, err, "%s", text);

    return TRV_ERROR;
}

void
trv_delete_udp_connection(void *data)
{
    /* datagram sessions are never kept */

    (void) data;
}
