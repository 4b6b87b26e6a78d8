#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_event_accept.h"
#include "trv_inet.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/*
 * Accepting under completion ports: every listening socket keeps a number
 * of AcceptEx operations posted, each with a connection object of its own.
 *
 * AcceptEx is posted without receive data: with data it would complete only
 * when the client sends something, so a few clients that connect and stay
 * silent could hold every posted operation.  The first read is an ordinary
 * read, guarded by the protocol's own timeout.
 *
 * Every completion, failed ones included, releases what its operation had
 * built and posts a replacement, so a listener never runs out of posted
 * operations; a post that fails is tried again from a timer on the
 * listener's (otherwise unused) write event, whose "available" counts the
 * operations still owed.  Once the listener is closed (a quit or a reload)
 * nothing is posted any more: the posted operations are cancelled, and a
 * connection one of them had accepted already is still served.
 *
 * A posted record carries "accept" until its connection is handed on, so
 * that the shutdown timer and the leak report leave it alone; the accept
 * socket is non-blocking from the start, and the connection on it stays so.
 */

static trv_int_t trv_event_post_one_acceptex(trv_listening_t *ls);
static void trv_event_acceptex_repost(trv_listening_t *ls, trv_uint_t n);
static void trv_event_acceptex_owe(trv_listening_t *ls, trv_uint_t n);
static void trv_event_acceptex_retry(trv_event_t *wev);

trv_uint_t trv_event_acceptex_queued;

/* room for one address as AcceptEx writes it */
#define trv_acceptex_addr_len(ls) ((DWORD) (ls)->socklen + 16)

trv_int_t
trv_event_post_acceptex(trv_listening_t *ls, trv_uint_t n)
{
    trv_int_t rc;
    trv_uint_t i;

    for (i = 0; i < n; i++) {
        rc = trv_event_post_one_acceptex(ls);

        if (rc == TRV_DECLINED) {
            /* no connection object to spare: posted as they free up */
            trv_event_acceptex_owe(ls, n - i);
            trv_accept_paused = 1;
            return TRV_OK;
        }

        if (rc != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

/*
 * Objects are free again: the operations owed are posted now, each to the
 * listener owed one that has the fewest posted.  Paid back in listener
 * order, the first listeners would take every object that frees up, and a
 * later one might never have one again.
 */
void
trv_event_acceptex_resume(trv_cycle_t *cycle)
{
    trv_int_t rc;
    trv_uint_t i;
    trv_event_t *wev;
    trv_listening_t *ls, *next;

    ls = (trv_listening_t *) cycle->listening.elts;

    for ( ;; ) {
        next = NULL;

        for (i = 0; i < cycle->listening.nelts; i++) {
            if (ls[i].connection == NULL || ls[i].fd == INVALID_SOCKET ||
                ls[i].connection->write->available <= 0) {
                continue;
            }

            if (next == NULL || ls[i].posted < next->posted) {
                next = &ls[i];
            }
        }

        if (next == NULL) {
            break;
        }

        rc = trv_event_post_one_acceptex(next);

        if (rc == TRV_DECLINED) {
            trv_accept_paused = 1;
        }

        if (rc != TRV_OK) {
            break;
        }

        next->connection->write->available--;
    }

    /* what is still owed is tried again from the retry timer */

    for (i = 0; i < cycle->listening.nelts; i++) {
        if (ls[i].connection == NULL || ls[i].fd == INVALID_SOCKET) {
            continue;
        }

        wev = ls[i].connection->write;

        if (wev->available > 0) {
            trv_event_acceptex_owe(&ls[i], 0);

        } else if (wev->timer_set) {
            trv_event_del_timer(wev);
        }
    }
}

static trv_int_t
trv_event_post_one_acceptex(trv_listening_t *ls)
{
    DWORD received;
    trv_err_t err;
    trv_socket_t s;
    trv_event_t *rev, *wev;
    trv_connection_t *c;

    /*
     * Each posted operation holds a connection object before any client
     * comes.  Only a listener with nothing posted may close reusable
     * connections for one, as accept() would for a client that came:
     * the others wait until an object is free.
     */

    if (!trv_connection_room((trv_cycle_t *) trv_cycle, ls->posted == 0)) {
        return TRV_DECLINED;
    }

    s = WSASocketW(ls->sockaddr->sa_family, ls->type, 0, NULL, 0,
                   WSA_FLAG_OVERLAPPED);

    if (s == INVALID_SOCKET) {
        trv_log_error(TRV_LOG_ALERT, &ls->log, trv_socket_errno,
                      "WSASocketW() failed");
        return TRV_ERROR;
    }

    if (trv_nonblocking(s) == -1) {
        trv_log_error(TRV_LOG_ALERT, &ls->log, trv_socket_errno,
                      trv_nonblocking_n " failed");

        if (closesocket(s) == -1) {
            trv_log_error(TRV_LOG_ALERT, &ls->log, trv_socket_errno,
                          "closesocket() failed");
        }

        return TRV_ERROR;
    }

    c = trv_get_connection(s, &ls->log);

    if (c == NULL) {
        /* the connection table is full: the socket is not kept either */
        if (closesocket(s) == -1) {
            trv_log_error(TRV_LOG_ALERT, &ls->log, trv_socket_errno,
                          "closesocket() failed");
        }

        return TRV_ERROR;
    }

    c->pool = trv_create_pool(ls->pool_size, &ls->log);
    if (c->pool == NULL) {
        trv_close_posted_connection(c);
        return TRV_ERROR;
    }

    c->log = (trv_log_t *) trv_palloc(c->pool, sizeof(trv_log_t));
    if (c->log == NULL) {
        c->log = &ls->log;
        trv_close_posted_connection(c);
        return TRV_ERROR;
    }

    /* no receive data: room for the local and the remote address only */

    c->buffer = trv_create_temp_buf(c->pool, 2 * trv_acceptex_addr_len(ls));
    if (c->buffer == NULL) {
        trv_close_posted_connection(c);
        return TRV_ERROR;
    }

    *c->log = ls->log;
    c->pool->log = c->log;

    c->recv = trv_recv;
    c->send = trv_send;
    c->recv_chain = trv_recv_chain;
    c->send_chain = trv_send_chain;

    c->listening = ls;

    rev = c->read;
    wev = c->write;

    rev->ovlp.event = rev;
    wev->ovlp.event = wev;
    rev->handler = trv_event_acceptex;
    rev->accept = 1;

    rev->ready = 1;
    wev->ready = 1;

    rev->log = c->log;
    wev->log = c->log;

    if (trv_add_event(rev, 0, TRV_IOCP_IO) == TRV_ERROR) {
        trv_close_posted_connection(c);
        return TRV_ERROR;
    }

    trv_memzero(&rev->ovlp.ovlp, sizeof(WSAOVERLAPPED));
    rev->ovlp.error = 0;

    if (trv_acceptex(ls->fd, s, c->buffer->pos, 0, trv_acceptex_addr_len(ls),
                     trv_acceptex_addr_len(ls), &received,
                     (LPOVERLAPPED) &rev->ovlp) == 0) {
        err = trv_socket_errno;

        if (err != WSA_IO_PENDING) {
            trv_log_error(TRV_LOG_ALERT, &ls->log, err, "AcceptEx() %V failed",
                          &ls->addr_text);

            trv_close_posted_connection(c);
            return TRV_ERROR;
        }
    }

    /* an immediate success completes through the port as well */

    ls->posted++;

    return TRV_OK;
}

void
trv_event_acceptex(trv_event_t *rev)
{
    int err, llen, rlen;
    trv_uint_t level;
    trv_listening_t *ls;
    trv_connection_t *c;

    c = (trv_connection_t *) rev->data;
    ls = c->listening;

    c->log->handler = trv_accept_log_error;

    if (ls->posted) {
        ls->posted--;
    }

    if (ls->connection == NULL && trv_event_acceptex_queued) {
        /* one the closing of the listener left to be served */
        trv_event_acceptex_queued--;
    }

    err = rev->ovlp.error;

    if (err) {
        /* a client that reset before the accept completed is its own fault */
        switch (err) {
        case ERROR_NETNAME_DELETED:
        case ERROR_CONNECTION_ABORTED:
        case ERROR_OPERATION_ABORTED:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            level = TRV_LOG_INFO;
            break;
        default:
            level = TRV_LOG_CRIT;
        }

        trv_log_error(level, c->log, err, "AcceptEx() %V failed",
                      &ls->addr_text);

        trv_close_posted_connection(c);

        /*
         * Out of descriptors or of socket memory: a replacement posted now
         * would fail again at once, so it waits for the retry delay, as
         * accept() backs off under the readiness methods.
         */
        if (err == WSAEMFILE || err == WSAENOBUFS) {
            trv_event_acceptex_owe(ls, 1);
            return;
        }

        trv_event_acceptex_repost(ls, 1);
        return;
    }

    /* a listener closed meanwhile has no context left to give */

    if (ls->fd != INVALID_SOCKET &&
        setsockopt(c->fd, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   (char *) &ls->fd, sizeof(trv_socket_t)) == -1) {
        trv_log_error(TRV_LOG_CRIT, c->log, trv_socket_errno,
                      "setsockopt(SO_UPDATE_ACCEPT_CONTEXT) failed for %V",
                      &ls->addr_text);

        trv_close_posted_connection(c);
        trv_event_acceptex_repost(ls, 1);
        return;
    }

    trv_getacceptexsockaddrs(c->buffer->pos, 0, trv_acceptex_addr_len(ls),
                             trv_acceptex_addr_len(ls), &c->local_sockaddr,
                             &llen, &c->sockaddr, &rlen);

    c->local_socklen = (socklen_t) llen;
    c->socklen = (socklen_t) rlen;

    if (c->sockaddr == NULL || c->local_sockaddr == NULL || rlen <= 0 ||
        llen <= 0) {
        /* a completion that carried no connection: never handed on */
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "AcceptEx() %V completed without addresses",
                      &ls->addr_text);

        trv_close_posted_connection(c);
        trv_event_acceptex_repost(ls, 1);
        return;
    }

    /* nothing was read with the connection: the protocol has its buffer */
    c->buffer = NULL;

    if (ls->addr_ntop) {
        c->addr_text.data =
            (u_char *) trv_pnalloc(c->pool, ls->addr_text_max_len);
        if (c->addr_text.data == NULL) {
            trv_close_posted_connection(c);
            trv_event_acceptex_repost(ls, 1);
            return;
        }

        c->addr_text.len =
            trv_sock_ntop(c->sockaddr, c->socklen, c->addr_text.data,
                          ls->addr_text_max_len, 0);
        if (c->addr_text.len == 0) {
            trv_close_posted_connection(c);
            trv_event_acceptex_repost(ls, 1);
            return;
        }
    }

    trv_event_acceptex_repost(ls, 1);

    c->type = SOCK_STREAM;

    c->number = trv_atomic_fetch_add(trv_connection_counter, 1);
    c->start_time = trv_current_msec;

    (void) trv_atomic_fetch_add(trv_stat_accepted, 1);
    (void) trv_atomic_fetch_add(trv_stat_active, 1);
    (void) trv_atomic_fetch_add(trv_stat_handled, 1);

    /*
     * Under completion ports "ready" means that no operation is
     * outstanding: the protocol's first read starts one at once.
     */

    rev->ready = 1;
    rev->complete = 0;
    rev->available = 0;
    rev->accept = 0;

    ls->handler(c);
}

/* posts n replacements; what cannot be posted now is owed to the timer */
static void
trv_event_acceptex_repost(trv_listening_t *ls, trv_uint_t n)
{
    trv_int_t rc;

    if (ls->connection == NULL || ls->fd == INVALID_SOCKET) {
        /* the listener is closed: the worker is leaving */
        return;
    }

    rc = TRV_OK;

    while (n) {
        rc = trv_event_post_one_acceptex(ls);

        if (rc != TRV_OK) {
            break;
        }

        n--;
    }

    if (n == 0) {
        return;
    }

    if (rc == TRV_DECLINED) {
        trv_accept_paused = 1;
    }

    trv_event_acceptex_owe(ls, n);
}

/* n operations are owed to the listener: the retry timer posts them */
static void
trv_event_acceptex_owe(trv_listening_t *ls, trv_uint_t n)
{
    trv_event_t *wev;

    if (ls->connection == NULL || ls->fd == INVALID_SOCKET) {
        return;
    }

    wev = ls->connection->write;

    wev->available += (int) n;

    if (wev->timer_set) {
        return;
    }

    wev->handler = trv_event_acceptex_retry;
    wev->data = ls->connection;
    wev->log = &ls->log;

    /* a listener waiting for sockets does not keep a worker from ending */
    wev->cancelable = 1;

    trv_event_add_timer(wev, TRV_ACCEPTEX_RETRY_DELAY);
}

static void
trv_event_acceptex_retry(trv_event_t *wev)
{
    trv_connection_t *lc;

    lc = (trv_connection_t *) wev->data;

    wev->timedout = 0;

    if (lc->fd == INVALID_SOCKET) {
        /* the listening socket was closed meanwhile */
        wev->available = 0;
        return;
    }

    /* the other listeners owed get their turns too */
    trv_event_acceptex_resume((trv_cycle_t *) trv_cycle);
}

void
trv_close_posted_connection(trv_connection_t *c)
{
    trv_socket_t fd;

    trv_free_connection(c);

    fd = c->fd;
    c->fd = INVALID_SOCKET;

    /* a late completion for this object finds it closed and is dropped */
    c->read->closed = 1;
    c->write->closed = 1;

    if (closesocket(fd) == -1) {
        trv_log_error(TRV_LOG_ALERT, c->log, trv_socket_errno,
                      "closesocket() failed");
    }

    if (c->pool) {
        trv_destroy_pool(c->pool);
    }
}

u_char *
trv_acceptex_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    if (log->data == NULL) {
        return buf;
    }

    return trv_snprintf(buf, len, " while posting AcceptEx() on %V",
                        (trv_str_t *) log->data);
}
