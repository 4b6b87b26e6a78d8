#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_connect.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/*
 * Opening a connection to a peer.  The socket is non-blocking under every
 * event method.  Under completion ports it is associated with the port and
 * a stream connects with ConnectEx, whose completion runs the write handler
 * like the readiness methods' write event does, so callers need not know
 * the method.
 */

static trv_int_t trv_event_connect_iocp(trv_peer_connection_t *pc,
                                        trv_connection_t *c, int type);
static trv_int_t trv_event_connect_failed(trv_peer_connection_t *pc,
                                          trv_err_t err);

trv_int_t
trv_event_connect_peer(trv_peer_connection_t *pc)
{
    int rc, type, value;
    trv_err_t err;
    trv_int_t ev;
    trv_event_t *rev, *wev;
    trv_socket_t s;
    trv_connection_t *c;

    rc = (int) pc->get(pc, pc->data);
    if (rc != TRV_OK) {
        return rc;
    }

    type = pc->type ? pc->type : SOCK_STREAM;

    s = WSASocketW(pc->sockaddr->sa_family, type, 0, nullptr, 0,
                   WSA_FLAG_OVERLAPPED);

    if (s == (trv_socket_t) INVALID_SOCKET) {
        trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                      "WSASocketW() failed");
        return TRV_ERROR;
    }

    c = trv_get_connection(s, pc->log);

    if (c == nullptr) {
        if (closesocket(s) == -1) {
            trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                          "closesocket() failed");
        }

        return TRV_ERROR;
    }

    c->type = type;

    if (pc->rcvbuf) {
        value = pc->rcvbuf;

        if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *) &value,
                       sizeof(int)) == -1) {
            trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                          "setsockopt(SO_RCVBUF, %d) failed, ignored",
                          pc->rcvbuf);
        }
    }

    if (pc->sndbuf) {
        value = pc->sndbuf;

        if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *) &value,
                       sizeof(int)) == -1) {
            trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                          "setsockopt(SO_SNDBUF, %d) failed, ignored",
                          pc->sndbuf);
        }
    }

    if (pc->so_keepalive) {
        value = 1;

        if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, (const char *) &value,
                       sizeof(int)) == -1) {
            trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                          "setsockopt(SO_KEEPALIVE) failed, ignored");
        }
    }

    if (trv_nonblocking(s) == -1) {
        trv_log_error(TRV_LOG_ALERT, pc->log, trv_socket_errno,
                      trv_nonblocking_n " failed");
        goto failed;
    }

    if (pc->local) {
        if (bind(s, pc->local->sockaddr, (int) pc->local->socklen) == -1) {
            trv_log_error(TRV_LOG_CRIT, pc->log, trv_socket_errno,
                          "bind(%V) failed", &pc->local->name);
            goto failed;
        }
    }

    if (type == SOCK_STREAM) {
        c->recv = trv_io.recv;
        c->send = trv_io.send;
        c->recv_chain = trv_io.recv_chain;
        c->send_chain = trv_io.send_chain;

        c->sendfile = 1;

    } else { /* SOCK_DGRAM */
        c->recv = trv_io.udp_recv;
        c->send = trv_io.send;
        c->send_chain = trv_io.udp_send_chain;

        c->need_flush_buf = 1;
    }

    c->log_error = pc->log_error;

    rev = c->read;
    wev = c->write;

    rev->log = pc->log;
    wev->log = pc->log;

    pc->connection = c;

    c->number = trv_atomic_fetch_add(trv_connection_counter, 1);

    c->start_time = trv_current_msec;

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        return trv_event_connect_iocp(pc, c, type);
    }

    rc = connect(s, pc->sockaddr, (int) pc->socklen);

    if (rc == -1) {
        err = trv_socket_errno;

        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            return trv_event_connect_failed(pc, err);
        }
    }

    /* the readiness methods */

    ev = TRV_READ_EVENT;

    if (trv_add_event(rev, ev, 0) != TRV_OK) {
        goto failed;
    }

    if (rc == -1) {

        /* the connect is in progress: the write event reports its end */

        if (trv_add_event(wev, TRV_WRITE_EVENT, 0) != TRV_OK) {
            goto failed;
        }

        return TRV_AGAIN;
    }

    wev->ready = 1;

    return TRV_OK;

failed:

    trv_close_connection(c);
    pc->connection = nullptr;

    return TRV_ERROR;
}

/* a refusal or an unreachable peer is the peer's fault: try the next one */
static trv_int_t
trv_event_connect_failed(trv_peer_connection_t *pc, trv_err_t err)
{
    trv_uint_t level;

    switch (err) {
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
        level = TRV_LOG_ERR;
        break;

    default:
        level = TRV_LOG_CRIT;
    }

    trv_log_error(level, pc->log, err, "connect() to %V failed", pc->name);

    trv_close_connection(pc->connection);
    pc->connection = nullptr;

    return TRV_DECLINED;
}

/*
 * Completion ports.  The socket stays non-blocking and is associated with
 * the port, so that its receives and sends complete there.  A stream
 * connects with ConnectEx on the write event's overlapped record: the
 * write event is not ready until it completes, and its completion calls
 * the write handler, where a failed connect shows as the record's error
 * and in SO_ERROR.  A datagram socket is connected at once.
 */
static trv_int_t
trv_event_connect_iocp(trv_peer_connection_t *pc, trv_connection_t *c, int type)
{
    int rc;
    socklen_t len;
    trv_err_t err;
    trv_event_t *rev, *wev;
    trv_sockaddr_t any;

    rev = c->read;
    wev = c->write;

    if (trv_add_event(rev, 0, TRV_IOCP_IO) != TRV_OK) {
        goto failed;
    }

    rev->ready = 1;

    if (type != SOCK_STREAM) {
        if (connect(c->fd, pc->sockaddr, (int) pc->socklen) == -1) {
            return trv_event_connect_failed(pc, trv_socket_errno);
        }

        wev->ready = 1;

        return TRV_OK;
    }

    if (trv_connectex == nullptr) {
        trv_log_error(TRV_LOG_ALERT, pc->log, 0,
                      "ConnectEx() is not available");
        goto failed;
    }

    if (pc->local == nullptr) {

        /*
         * ConnectEx connects a bound socket only.  The port is left to the
         * connect, as connect() alone would choose it: a bind that takes a
         * port at once must find one that no socket holds at all, which is
         * slow once many connections are open or lingering.
         */

#ifdef SO_REUSE_UNICASTPORT
        {
            int on = 1;

            (void) setsockopt(c->fd, SOL_SOCKET, SO_REUSE_UNICASTPORT,
                              (const char *) &on, sizeof(int));
        }
#endif

        trv_memzero(&any, sizeof(trv_sockaddr_t));
        any.sockaddr.sa_family = pc->sockaddr->sa_family;

        len = any.sockaddr.sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                 : sizeof(struct sockaddr_in);

        if (bind(c->fd, &any.sockaddr, (int) len) == -1) {
            trv_log_error(TRV_LOG_CRIT, pc->log, trv_socket_errno,
                          "bind() before ConnectEx() failed");
            goto failed;
        }
    }

    trv_memzero(&wev->ovlp.ovlp, sizeof(WSAOVERLAPPED));
    wev->ovlp.event = wev;
    wev->ovlp.error = 0;

    rc = trv_connectex(c->fd, pc->sockaddr, (int) pc->socklen, nullptr, 0,
                       nullptr, &wev->ovlp.ovlp);

    wev->complete = 0;

    if (!rc) {
        err = trv_socket_errno;

        if (err != WSA_IO_PENDING) {
            return trv_event_connect_failed(pc, err);
        }
    }

    /* pending or done at once: the completion comes through the port */

    wev->ready = 0;
    wev->active = 1;

    return TRV_AGAIN;

failed:

    trv_close_connection(c);
    pc->connection = nullptr;

    return TRV_ERROR;
}

trv_int_t
trv_event_get_peer(trv_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;

    return TRV_OK;
}
