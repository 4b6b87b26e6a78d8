#include "trv_config.h"
#include "trv_core.h"
#include "trv_os_io.h"

/*
 * Chain sends: the memory of a chain's buffers gathered into WSABUFs, the
 * buffers adjacent in memory sharing one, and sent with one WSASend per
 * round.
 */

typedef struct {
    WSABUF bufs[TRV_IOVS_PREALLOCATE];
    trv_uint_t n;
} trv_wsabufs_t;

static trv_off_t
trv_wsasend_limit(trv_off_t limit)
{
    trv_off_t max;

    /* the byte count of one call is 32 bits wide */
    max = (trv_off_t) (TRV_MAX_UINT32_VALUE - trv_pagesize);

    if (limit == 0 || limit > max) {
        return max;
    }

    return limit;
}

/*
 * Appends the memory of in to vec while send stays within limit; returns
 * the bytes added.  A buffer with only file data ends the gathering: it
 * cannot be sent by this path and what follows it must not overtake it.
 */
static trv_off_t
trv_wsasend_gather(trv_wsabufs_t *vec, trv_chain_t *in, trv_off_t send,
                   trv_off_t limit)
{
    u_char *prev;
    size_t size;
    trv_off_t start;
    trv_uint_t nalloc;

    nalloc = TRV_IOVS_PREALLOCATE;

    if (trv_max_wsabufs && trv_max_wsabufs < nalloc) {
        nalloc = trv_max_wsabufs;
    }

    vec->n = 0;
    prev = nullptr;
    start = send;

    for (/* void */; in && send < limit; in = in->next) {

        if (trv_buf_special(in->buf)) {
            continue;
        }

        if (!trv_buf_in_memory(in->buf)) {
            break;
        }

        size = in->buf->last - in->buf->pos;

        if (send + (trv_off_t) size > limit) {
            size = (size_t) (limit - send);
        }

        if (size == 0) {
            continue;
        }

        if (prev == in->buf->pos && vec->n > 0) {
            vec->bufs[vec->n - 1].len += (ULONG) size;

        } else {
            if (vec->n == nalloc) {
                break;
            }

            vec->bufs[vec->n].buf = (char *) in->buf->pos;
            vec->bufs[vec->n].len = (ULONG) size;
            vec->n++;
        }

        prev = in->buf->pos + size;
        send += size;
    }

    return send - start;
}

/* nothing could be gathered: only a buffer without memory stops a chain */
static trv_chain_t *
trv_wsasend_nothing(trv_connection_t *c, trv_chain_t *in)
{
    trv_chain_t *cl;

    for (cl = in; cl; cl = cl->next) {

        if (trv_buf_special(cl->buf)) {
            continue;
        }

        if (!trv_buf_in_memory(cl->buf) && trv_buf_size(cl->buf) > 0) {
            trv_log_error(TRV_LOG_ALERT, c->log, 0,
                          "file buf in WSASend chain %p %O-%O", cl->buf->file,
                          cl->buf->file_pos, cl->buf->file_last);
            return TRV_CHAIN_ERROR;
        }

        if (trv_buf_size(cl->buf) > 0) {
            break;
        }
    }

    return in;
}

/*
 * The send rounds of a chain, plain and non-blocking, for both sets: the
 * completion-port set differs only in how it waits when the socket cannot
 * take everything (iocp: a zero-byte overlapped send, whose completion
 * runs the write handler once the socket takes data again).
 */
static trv_chain_t *
trv_wsasend_chain_rounds(trv_connection_t *c, trv_chain_t *in, trv_off_t limit,
                         trv_uint_t iocp)
{
    int rc;
    DWORD sent;
    trv_err_t err;
    trv_off_t send, prev_send, gathered;
    trv_event_t *wev;
    trv_wsabufs_t vec;

    wev = c->write;

    limit = trv_wsasend_limit(limit);

    send = 0;

    for (;;) {
        prev_send = send;

        gathered = trv_wsasend_gather(&vec, in, send, limit);

        if (gathered == 0) {
            return trv_wsasend_nothing(c, in);
        }

        send += gathered;

        sent = 0;

        rc =
            WSASend(c->fd, vec.bufs, (DWORD) vec.n, &sent, 0, nullptr, nullptr);

        if (rc == -1) {
            err = trv_socket_errno;

            if (err != WSAEWOULDBLOCK) {
                wev->error = 1;
                trv_connection_error(c, err, "WSASend() failed");
                return TRV_CHAIN_ERROR;
            }

            sent = 0;
        }

        c->sent += sent;

        in = trv_chain_update_sent(in, sent);

        if ((trv_off_t) sent != send - prev_send) {
            if (!iocp) {
                wev->ready = 0;
                return in;
            }

            if (trv_iocp_wsasend_arm(c) == TRV_ERROR) {
                return TRV_CHAIN_ERROR;
            }

            return in;
        }

        if (send >= limit || in == nullptr) {
            return in;
        }
    }
}

trv_chain_t *
trv_wsasend_chain(trv_connection_t *c, trv_chain_t *in, trv_off_t limit)
{
    if (!c->write->ready) {
        return in;
    }

    return trv_wsasend_chain_rounds(c, in, limit, 0);
}

/*
 * Completion ports.  The chain is sent as under the readiness methods and
 * stays with the caller; what the socket cannot take now waits for the
 * completion of the zero-byte send that trv_iocp_wsasend_arm posts, never
 * in a loop and never as a copy.
 */

trv_chain_t *
trv_overlapped_wsasend_chain(trv_connection_t *c, trv_chain_t *in,
                             trv_off_t limit)
{
    trv_err_t err;
    trv_event_t *wev;

    wev = c->write;

    if (!wev->ready) {
        return in;
    }

    if (wev->complete) {
        wev->complete = 0;
        wev->active = 0;

        if (wev->ovlp.error) {
            err = (trv_err_t) wev->ovlp.error;
            wev->ovlp.error = 0;
            wev->error = 1;
            trv_connection_error(c, err, "WSASend() failed");
            return TRV_CHAIN_ERROR;
        }
    }

    return trv_wsasend_chain_rounds(c, in, limit, 1);
}
