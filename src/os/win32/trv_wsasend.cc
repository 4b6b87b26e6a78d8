#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"
#include "trv_event_posted.h"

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
 * Completion ports: a plain non-blocking send, because the callers of the
 * single-buffer send may pass memory that does not outlive the call.  With
 * no operation outstanding the event stays ready; when the socket cannot
 * take anything now the write handler runs again on the next loop step.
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

        /* the completion of the connect (ConnectEx): nothing was sent */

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
            if (wev->handler) {
                trv_post_event(wev, &trv_posted_next_events);
            }

            return TRV_AGAIN;
        }

        wev->error = 1;
        trv_connection_error(c, err, "WSASend() failed");
        return TRV_ERROR;
    }

    c->sent += sent;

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
