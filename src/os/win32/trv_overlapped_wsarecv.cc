#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/*
 * Receives under completion ports.  The only overlapped receive is a
 * zero-byte one: its completion says the socket has data, an end or an
 * error, and the data is then read without blocking (the socket is
 * non-blocking) into whatever buffer the caller holds at that time.  No
 * memory of a connection is ever in the hands of an outstanding receive,
 * so closing or reusing it is always safe.  A read costs the read alone:
 * only a read that finds nothing, or follows one that emptied the socket,
 * posts the zero-byte receive again.
 */

/* an overlapped operation keeps these after the call: never the stack */
static WSABUF trv_zero_wsabuf;
static DWORD trv_zero_wsarecv_flags;

static trv_int_t
trv_overlapped_wsarecv_failed(trv_connection_t *c, trv_err_t err,
                              trv_uint_t udp)
{
    trv_int_t n;

    n = trv_connection_error(c, err, "WSARecv() failed");

    if (udp) {
        /* a datagram socket reads on: its next read posts a receive */
        c->read->error = 1;
        return TRV_ERROR;
    }

    /* as a readiness read: nothing more comes, so the event is not ready */
    c->read->ready = 0;

    if (n == TRV_ERROR) {
        c->read->error = 1;
        return TRV_ERROR;
    }

    /* an ignored reset ends the stream like an orderly close */
    c->read->eof = 1;

    return n;
}

trv_int_t
trv_overlapped_wsarecv_arm(trv_connection_t *c, trv_uint_t udp)
{
    int rc;
    trv_err_t err;
    trv_event_t *rev;

    rev = c->read;

    /* the receive's completion tells of whatever comes next */
    rev->emptied = 0;

    trv_memzero(&rev->ovlp.ovlp, sizeof(WSAOVERLAPPED));
    rev->ovlp.event = rev;
    rev->ovlp.error = 0;

    trv_zero_wsabuf.buf = nullptr;
    trv_zero_wsabuf.len = 0;
    trv_zero_wsarecv_flags = 0;

    rc = WSARecv(c->fd, &trv_zero_wsabuf, 1, nullptr, &trv_zero_wsarecv_flags,
                 &rev->ovlp.ovlp, nullptr);

    rev->complete = 0;

    if (rc == -1) {
        err = trv_socket_errno;

        if (err != WSA_IO_PENDING) {
            return trv_overlapped_wsarecv_failed(c, err, udp);
        }
    }

    /* pending or done at once: the completion comes through the port */

    rev->ready = 0;
    rev->active = 1;

    return TRV_AGAIN;
}

trv_int_t
trv_overlapped_wsarecv_prepare(trv_connection_t *c)
{
    trv_err_t err;
    trv_event_t *rev;

    rev = c->read;

    if (!rev->ready) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0, "second wsa post");
        return TRV_AGAIN;
    }

    if (rev->complete) {
        rev->complete = 0;

        if (rev->ovlp.error) {
            err = (trv_err_t) rev->ovlp.error;
            rev->ovlp.error = 0;
            rev->error = 1;
            trv_connection_error(c, err, "WSARecv() failed");
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

static ssize_t
trv_overlapped_wsarecv_read(trv_connection_t *c, u_char *buf, size_t size,
                            trv_uint_t udp)
{
    int rc;
    DWORD bytes, flags;
    WSABUF wsabuf[1];
    trv_err_t err;
    trv_int_t n;

    if (!c->read->ready && !udp && (c->read->eof || c->read->error)) {
        /* the end or the error stands: nothing is posted for it */
        return c->read->eof ? 0 : TRV_ERROR;
    }

    n = trv_overlapped_wsarecv_prepare(c);

    if (n != TRV_OK) {
        return n;
    }

    if (c->read->emptied) {
        return trv_overlapped_wsarecv_arm(c, udp);
    }

    wsabuf[0].buf = (char *) buf;
    wsabuf[0].len = (ULONG) size;

    flags = 0;
    bytes = 0;

    rc = WSARecv(c->fd, wsabuf, 1, &bytes, &flags, nullptr, nullptr);

    if (rc == -1) {
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            return trv_overlapped_wsarecv_arm(c, udp);
        }

        return trv_overlapped_wsarecv_failed(c, err, udp);
    }

    if (bytes == 0 && !udp) {
        /*
         * The end of the stream: as after a readiness read, the event is
         * not ready, so that a caller reading while it is stops here.
         */
        c->read->eof = 1;
        c->read->ready = 0;
        return 0;
    }

    /*
     * No operation is outstanding: the event stays ready.  A stream read
     * that took less than it asked for has emptied the socket, so the next
     * read posts the zero-byte receive at once instead of finding nothing.
     */

    if (!udp && bytes > 0 && (size_t) bytes < size) {
        c->read->emptied = 1;
    }

    return (ssize_t) bytes;
}

ssize_t
trv_overlapped_wsarecv(trv_connection_t *c, u_char *buf, size_t size)
{
    return trv_overlapped_wsarecv_read(c, buf, size, 0);
}

ssize_t
trv_udp_overlapped_wsarecv(trv_connection_t *c, u_char *buf, size_t size)
{
    return trv_overlapped_wsarecv_read(c, buf, size, 1);
}
