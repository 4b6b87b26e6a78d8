#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"

/* Single-buffer sends. */

ssize_t
trv_wsasend(trv_connection_t *c, u_char *buf, size_t size)
{
    int rc;
    DWORD sent;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_event_t *wev;

    wev = c->write;

    if (!wev->ready) {
        return TRV_AGAIN;
    }

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    sent = 0;

    rc = WSASend(c->fd, wsabuf, 1, &sent, 0, nullptr, nullptr);

    if (rc == -1) {
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            wev->ready = 0;
            return TRV_AGAIN;
        }

        wev->error = 1;
        trv_connection_error(c, err, "WSASend() failed");
        return TRV_ERROR;
    }

    if ((size_t) sent < size) {
        wev->ready = 0;
    }

    c->sent += sent;

    return (ssize_t) sent;
}

/*
 * Completion ports: a write that cannot go on now waits for writability.
 * A zero-byte overlapped send on the write event's record completes when
 * the socket can take data again, and its completion runs the write
 * handler; until then the event is not ready.  TRV_AGAIN, or TRV_ERROR
 * after a report.
 */

trv_int_t
trv_iocp_wsasend_arm(trv_connection_t *c)
{
    int rc;
    trv_err_t err;
    trv_event_t *wev;

    /* an overlapped operation keeps its buffers after the call */
    static WSABUF zero;

    wev = c->write;

    trv_memzero(&wev->ovlp.ovlp, sizeof(WSAOVERLAPPED));
    wev->ovlp.event = wev;
    wev->ovlp.error = 0;

    zero.buf = nullptr;
    zero.len = 0;

    rc = WSASend(c->fd, &zero, 1, nullptr, 0, &wev->ovlp.ovlp, nullptr);

    wev->complete = 0;

    if (rc == -1) {
        err = trv_socket_errno;

        if (err != WSA_IO_PENDING) {
            wev->error = 1;
            trv_connection_error(c, err, "WSASend() failed");
            return TRV_ERROR;
        }
    }

    /* pending or done at once: the completion comes through the port */

    wev->ready = 0;
    wev->active = 1;

    return TRV_AGAIN;
}

/*
 * Completion ports, single buffer: a plain non-blocking send, because the
 * callers may pass memory that does not outlive the call; what the socket
 * cannot take waits as above.
 */

ssize_t
trv_iocp_wsasend(trv_connection_t *c, u_char *buf, size_t size)
{
    int rc;
    DWORD sent;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_event_t *wev;

    wev = c->write;

    if (!wev->ready) {
        return TRV_AGAIN;
    }

    if (wev->complete && (wev->ovlp.error || wev->available == 0)) {

        /* the completion of a connect (ConnectEx) or of the wait for
         * writability: nothing was sent */

        wev->complete = 0;
        wev->active = 0;

        if (wev->ovlp.error) {
            err = (trv_err_t) wev->ovlp.error;
            wev->ovlp.error = 0;
            wev->error = 1;
            trv_connection_error(c, err, "connect() failed");
            return TRV_ERROR;
        }
    }

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    sent = 0;

    rc = WSASend(c->fd, wsabuf, 1, &sent, 0, nullptr, nullptr);

    if (rc == -1) {
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            return trv_iocp_wsasend_arm(c);
        }

        wev->error = 1;
        trv_connection_error(c, err, "WSASend() failed");
        return TRV_ERROR;
    }

    c->sent += sent;

    if ((size_t) sent < size && trv_iocp_wsasend_arm(c) == TRV_ERROR) {
        return TRV_ERROR;
    }

    return (ssize_t) sent;
}

/* an overlapped single-buffer send: buf must stay until it completes */

ssize_t
trv_overlapped_wsasend(trv_connection_t *c, u_char *buf, size_t size)
{
    int rc;
    DWORD sent;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_event_t *wev;

    wev = c->write;

    if (!wev->ready) {
        return TRV_AGAIN;
    }

    if (wev->complete) {
        wev->complete = 0;
        wev->active = 0;

        if (wev->ovlp.error) {
            err = (trv_err_t) wev->ovlp.error;
            wev->ovlp.error = 0;
            wev->error = 1;
            trv_connection_error(c, err, "WSASend() failed");
            return TRV_ERROR;
        }

        sent = (DWORD) wev->available;
        c->sent += sent;

        return (ssize_t) sent;
    }

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    trv_memzero(&wev->ovlp.ovlp, sizeof(WSAOVERLAPPED));
    wev->ovlp.event = wev;
    wev->ovlp.error = 0;

    rc = WSASend(c->fd, wsabuf, 1, nullptr, 0, &wev->ovlp.ovlp, nullptr);

    wev->complete = 0;

    if (rc == -1) {
        err = trv_socket_errno;

        if (err != WSA_IO_PENDING) {
            wev->error = 1;
            trv_connection_error(c, err, "WSASend() failed");
            return TRV_ERROR;
        }
    }

    /* pending or done at once: the completion comes through the port */

    wev->ready = 0;
    wev->active = 1;

    return TRV_AGAIN;
}
