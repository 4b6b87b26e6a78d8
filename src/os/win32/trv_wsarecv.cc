/*
 * Reads once from a socket into the caller's buffer, without looping, and returns a byte count,
 * TRV_AGAIN or the error result. The read event carries the state between calls: the stream
 * version updates readiness, the bytes still queued and the end of the stream, while the datagram
 * version touches the event only on failure.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/* Plain non-blocking receives of the readiness methods. */

ssize_t
trv_wsarecv(trv_connection_t *c, u_char *buf, size_t size)
{
    int rc;
    DWORD bytes, flags;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_int_t n;
    trv_event_t *rev;

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    flags = 0;
    bytes = 0;

    rc = WSARecv(c->fd, wsabuf, 1, &bytes, &flags, nullptr, nullptr);

    rev = c->read;

    if (rc == -1) {
        rev->ready = 0;
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            return TRV_AGAIN;
        }

        n = trv_connection_error(c, err, "WSARecv() failed");

        if (n == TRV_ERROR) {
            rev->error = 1;

        } else {
            /* an ignored reset ends the stream like an orderly close */
            rev->eof = 1;
        }

        return n;
    }

    // A count of zero or more is a known backlog. With 100 queued, a read of 60 leaves 40; another
    // 60 gives -20, which becomes 0 and clears ready.
    if (rev->available >= 0 && bytes > 0) {
        rev->available -= (int) bytes;

        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

    } else if ((size_t) bytes == size) {

        // The buffer was filled and no backlog is known, so the socket is asked how much remains.
        if (trv_socket_nread(c->fd, &rev->available) == -1) {
            n = trv_connection_error(c, trv_socket_errno,
                                     trv_socket_nread_n " failed");

            if (n == TRV_ERROR) {
                rev->ready = 0;
                rev->error = 1;
            }

            return n;
        }
    }

    if ((size_t) bytes < size) {
        rev->ready = 0;
    }

    if (bytes == 0) {
        rev->ready = 0;
        rev->eof = 1;
    }

    return (ssize_t) bytes;
}

ssize_t
trv_udp_wsarecv(trv_connection_t *c, u_char *buf, size_t size)
{
    int rc;
    DWORD bytes, flags;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_event_t *rev;

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    flags = 0;
    bytes = 0;

    rc = WSARecv(c->fd, wsabuf, 1, &bytes, &flags, nullptr, nullptr);

    if (rc == -1) {
        rev = c->read;
        rev->ready = 0;
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            return TRV_AGAIN;
        }

        rev->error = 1;
        // The result is ignored here: unlike the stream version, every failure but WSAEWOULDBLOCK
        // returns TRV_ERROR.
        trv_connection_error(c, err, "WSARecv() failed");

        return TRV_ERROR;
    }

    // Zero is an empty datagram, not an end, so eof stays untouched.
    return (ssize_t) bytes;
}
