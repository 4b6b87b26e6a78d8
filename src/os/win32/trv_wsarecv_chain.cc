#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/*
 * Chain receives: one WSARecv into the free space of a chain's buffers,
 * buffers adjacent in memory sharing one WSABUF.  The caller advances the
 * buffers' last by the count returned.
 */

static trv_uint_t
trv_wsarecv_gather(trv_chain_t *chain, trv_off_t limit, WSABUF *wsabufs,
                   trv_uint_t nalloc, size_t *total)
{
    u_char *prev;
    size_t size;
    trv_uint_t n;

    prev = nullptr;
    n = 0;
    *total = 0;

    for (/* void */; chain; chain = chain->next) {

        size = chain->buf->end - chain->buf->last;

        if (limit) {
            if (*total >= (size_t) limit) {
                break;
            }

            if (*total + size > (size_t) limit) {
                size = (size_t) limit - *total;
            }
        }

        if (size == 0) {
            continue;
        }

        if (prev == chain->buf->last && n > 0) {
            wsabufs[n - 1].len += (ULONG) size;

        } else {
            if (n == nalloc) {
                break;
            }

            wsabufs[n].buf = (char *) chain->buf->last;
            wsabufs[n].len = (ULONG) size;
            n++;
        }

        *total += size;
        prev = chain->buf->end;
    }

    return n;
}

static trv_uint_t
trv_wsabufs_max(void)
{
    /* the OS layer may lower the count; 0 means it has not said */
    if (trv_max_wsabufs && trv_max_wsabufs < TRV_IOVS_PREALLOCATE) {
        return trv_max_wsabufs;
    }

    return TRV_IOVS_PREALLOCATE;
}

/* one plain non-blocking WSARecv; the bits follow the single-buffer rules */
static ssize_t
trv_wsarecv_chain_once(trv_connection_t *c, trv_chain_t *chain, trv_off_t limit,
                       trv_uint_t iocp)
{
    int rc;
    DWORD bytes, flags;
    size_t total;
    WSABUF wsabufs[TRV_IOVS_PREALLOCATE];
    trv_err_t err;
    trv_uint_t n;
    trv_event_t *rev;

    n = trv_wsarecv_gather(chain, limit, wsabufs, trv_wsabufs_max(), &total);

    flags = 0;
    bytes = 0;

    rc = WSARecv(c->fd, wsabufs, (DWORD) n, &bytes, &flags, nullptr, nullptr);

    rev = c->read;

    if (rc == -1) {
        err = trv_socket_errno;

        if (err == WSAEWOULDBLOCK) {
            if (iocp) {
                return trv_overlapped_wsarecv_arm(c, 0);
            }

            rev->ready = 0;
            return TRV_AGAIN;
        }

        rev->ready = 0;
        rev->error = 1;
        trv_connection_error(c, err, "WSARecv() failed");
        return TRV_ERROR;
    }

    if (iocp) {
        /* no operation is outstanding: the event stays ready */
        if (bytes == 0) {
            /* the end of the stream: not ready, as after a readiness read */
            rev->eof = 1;
            rev->ready = 0;

        } else if ((size_t) bytes < total) {
            /* as a single-buffer read: the socket is empty now */
            rev->emptied = 1;
        }

        return (ssize_t) bytes;
    }

    if (rev->available >= 0 && bytes > 0) {
        rev->available -= (int) bytes;

        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;
        }

    } else if ((size_t) bytes == total) {

        if (trv_socket_nread(c->fd, &rev->available) == -1) {
            rev->ready = 0;
            rev->error = 1;
            trv_connection_error(c, trv_socket_errno,
                                 trv_socket_nread_n " failed");
            return TRV_ERROR;
        }
    }

    if ((size_t) bytes < total) {
        rev->ready = 0;
    }

    if (bytes == 0) {
        rev->ready = 0;
        rev->eof = 1;
    }

    return (ssize_t) bytes;
}

ssize_t
trv_wsarecv_chain(trv_connection_t *c, trv_chain_t *chain, trv_off_t limit)
{
    return trv_wsarecv_chain_once(c, chain, limit, 0);
}

ssize_t
trv_iocp_wsarecv_chain(trv_connection_t *c, trv_chain_t *chain, trv_off_t limit)
{
    trv_int_t rc;

    if (!c->read->ready && (c->read->eof || c->read->error)) {
        /* the end or the error stands: nothing is posted for it */
        return c->read->eof ? 0 : TRV_ERROR;
    }

    rc = trv_overlapped_wsarecv_prepare(c);

    if (rc != TRV_OK) {
        return rc;
    }

    if (c->read->emptied) {
        return trv_overlapped_wsarecv_arm(c, 0);
    }

    return trv_wsarecv_chain_once(c, chain, limit, 1);
}
