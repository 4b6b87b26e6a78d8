/*
 * Moves data between a connection's buffers and the OpenSSL library without blocking, for single
 * buffers and for buffer chains, including early data. Reads store their outcome in c->ssl->last,
 * so an end or error met after some data is handed over by the next read. When a read has to
 * write, or a write has to read, the other event's handler is saved and replaced by a forwarding
 * one; the unpark functions undo this once the operation gets past that need. Chain sending
 * gathers small buffers into c->ssl->buf, which keeps unsent bytes between calls and marks them in
 * c->buffered.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "trv_os_io.h"
#include "trv_socket.h"

/*
 * The I/O methods of a connection after its handshake.  The library may
 * need to write while the caller reads (and the reverse); the waiting side
 * then borrows the other event until the socket lets it go on.
 */

static ssize_t trv_ssl_recv_early(trv_connection_t *c, u_char *buf,
                                  size_t size);
static ssize_t trv_ssl_write_early(trv_connection_t *c, u_char *data,
                                   size_t size);
static void trv_ssl_read_handler(trv_event_t *rev);
static void trv_ssl_write_handler(trv_event_t *wev);

/* a write parked on readability gets its own handler back */
static trv_int_t
trv_ssl_unpark_write(trv_connection_t *c)
{
    // The saved handler is set when trv_ssl_handle_recv() lends the write event to a blocked read;
    // NULL means there is no loan to undo.
    if (c->ssl->saved_write_handler == NULL) {
        return TRV_OK;
    }

    c->write->handler = c->ssl->saved_write_handler;
    c->ssl->saved_write_handler = NULL;
    c->write->ready = 1;

    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) &&
        trv_handle_write_event(c->write, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    // While on loan the event woke the reader, so the writer may have missed its turn; posting
    // runs it. The test avoids queueing the event twice.
    if (!c->write->posted) {
        trv_post_event(c->write, &trv_posted_events);
    }

    return TRV_OK;
}

// Mirror of trv_ssl_unpark_write(): the write functions lend out the read event when the library
// must read before it can write.
static trv_int_t
trv_ssl_unpark_read(trv_connection_t *c)
{
    if (c->ssl->saved_read_handler == NULL) {
        return TRV_OK;
    }

    c->read->handler = c->ssl->saved_read_handler;
    c->ssl->saved_read_handler = NULL;
    c->read->ready = 1;

    if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
        if (trv_handle_read_event(c->read, 0) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (!c->read->posted) {
        trv_post_event(c->read, &trv_posted_events);
    }

    return TRV_OK;
}

// Turns a read result into TRV_OK, TRV_AGAIN, TRV_DONE or TRV_ERROR, which callers keep in
// c->ssl->last. For n <= 0 it must directly follow the failed library call, because
// SSL_get_error() judges the latest operation.
trv_int_t
trv_ssl_handle_recv(trv_connection_t *c, int n)
{
    int sslerr;
    trv_err_t err;

    if (n > 0) {
        return trv_ssl_unpark_write(c) == TRV_OK ? TRV_OK : TRV_ERROR;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);
    err = (sslerr == SSL_ERROR_SYSCALL) ? trv_ssl_socket_errno(c) : 0;

    if (sslerr == SSL_ERROR_WANT_READ) {
        // The read now waits for input only, so it no longer needs the write event.
        if (trv_ssl_unpark_write(c) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_ssl_wait_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        if (trv_ssl_wait_write(c) != TRV_OK) {
            return TRV_ERROR;
        }

        // A second SSL_ERROR_WANT_WRITE must not save the forwarding handler over the real one, or
        // the writer would never get its event back.
        if (c->ssl->saved_write_handler == NULL) {
            c->ssl->saved_write_handler = c->write->handler;
            c->write->handler = trv_ssl_write_handler;
        }

        return TRV_AGAIN;
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;

    // SSL_ERROR_ZERO_RETURN is the peer's close alert. An empty error queue means the library
    // itself reported nothing, and this too is taken as the end of the stream.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        return TRV_DONE;
    }

    trv_ssl_connection_error(c, sslerr, err, "SSL_read() failed");

    return TRV_ERROR;
}

/* the caller's buffer is full: tell the loop whether more may be waiting */
static ssize_t
trv_ssl_recv_full(trv_connection_t *c, ssize_t bytes)
{
    int nread;
    trv_event_t *rev = c->read;

    rev->ready = 1;

    if (!(trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        /* completion ports: no receive is outstanding, the event stays ready */
        return bytes;
    }

    // A count of zero or more is used up by the bytes returned: 100 less 60 leaves 40 and the
    // event stays ready; another 60 gives -20, so it becomes 0 and ready is cleared. A negative
    // count means unknown, and the socket is asked below.
    if (rev->available >= 0) {
        rev->available -= (int) bytes;

        if (rev->available < 0) {
            rev->available = 0;
            rev->ready = 0;

            // The event must leave its present queue before it can join the next one. Posting it
            // matters because data already held in the library raises no socket event.
            if (rev->posted) {
                trv_delete_posted_event(rev);
            }

            trv_post_event(rev, &trv_posted_next_events);
        }

        return bytes;
    }

    if (trv_socket_nread(c->fd, &nread) == -1) {
        rev->ready = 0;
        rev->error = 1;
        trv_connection_error(c, trv_socket_errno, trv_socket_nread_n " failed");
        return TRV_ERROR;
    }

    rev->available = nread;

    return bytes;
}

static ssize_t
trv_ssl_recv_result(trv_connection_t *c, ssize_t bytes)
{
    trv_event_t *rev = c->read;

    // Data goes out before a stored end or error. If 500 bytes came and then the close, this
    // returns 500 with ready set, and the next trv_ssl_recv() returns 0 with eof set.
    if (bytes) {
        if (c->ssl->last != TRV_AGAIN) {
            rev->ready = 1;
        }

        return bytes;
    }

    switch (c->ssl->last) {

    case TRV_DONE:
        rev->ready = 0;
        rev->eof = 1;
        return 0;

    case TRV_ERROR:
        rev->ready = 0;
        rev->error = 1;
        return TRV_ERROR;

    default: /* TRV_AGAIN */
        return TRV_AGAIN;
    }
}

ssize_t
trv_ssl_recv(trv_connection_t *c, u_char *buf, size_t size)
{
    int n;
    ssize_t bytes;

    // An end or error is final: once stored, it is reported again on each call without touching
    // the library.
    if (c->ssl->last == TRV_ERROR) {
        c->read->ready = 0;
        c->read->error = 1;
        return TRV_ERROR;
    }

    if (c->ssl->last == TRV_DONE) {
        c->read->ready = 0;
        c->read->eof = 1;
        return 0;
    }

    if (c->ssl->in_early) {
        return trv_ssl_recv_early(c, buf, size);
    }

    bytes = 0;

    // SSL_get_error() and the ERR_peek_error() test look at the thread's error queue, where stale
    // entries would turn a plain end into a failure.
    trv_ssl_clear_error(c->log);

    /*
     * The library hands out at most one record per call, so the caller's
     * buffer is filled by several calls.
     */

    for (;;) {
        // SSL_read() takes an int length, so a larger size is cut to INT_MAX.
        n = SSL_read(c->ssl->connection, buf, (int) trv_min(size, INT_MAX));

        if (n > 0) {
            bytes += n;
        }

        c->ssl->last = trv_ssl_handle_recv(c, n);

        if (c->ssl->last == TRV_OK) {
            size -= n;

            // With room for 20000 bytes and two full records of 16384, the first call gives 16384
            // and the second 3616; the rest of that record stays in the library.
            if (size == 0) {
                return trv_ssl_recv_full(c, bytes);
            }

            buf += n;

            /*
             * A short read emptied the socket and the library holds
             * nothing more: another call would only find the socket
             * empty, so wait for it as such a call would.
             */
            if (c->ssl->read_short && !SSL_has_pending(c->ssl->connection)) {
                // There is data to return here in either case, so a failed wait is only stored and
                // shows up on the next call.
                c->ssl->last =
                    (trv_ssl_wait_read(c) == TRV_OK) ? TRV_AGAIN : TRV_ERROR;
                return trv_ssl_recv_result(c, bytes);
            }

            continue;
        }

        return trv_ssl_recv_result(c, bytes);
    }
}

// Reads early data until the buffer is full, the library would block or the early data ends; after
// that trv_ssl_recv() takes the normal path.
static ssize_t
trv_ssl_recv_early(trv_connection_t *c, u_char *buf, size_t size)
{
    int n;
    size_t readbytes;
    ssize_t bytes;

    bytes = 0;

    trv_ssl_clear_error(c->log);

    // One byte was read ahead into early_buf, and it must come first to keep the stream in order.
    if (c->ssl->early_preread) {
        if (size == 0) {
            c->read->ready = 0;
            c->read->eof = 1;
            return 0;
        }

        *buf = c->ssl->early_buf;
        c->ssl->early_preread = 0;

        bytes = 1;
        size -= 1;
        buf += 1;
    }

    // An early write is unfinished, so the library is not asked to read. trv_ssl_write_early()
    // posts the read event when that write succeeds.
    if (c->ssl->write_blocked) {
        return bytes ? bytes : TRV_AGAIN;
    }

    for (;;) {
        readbytes = 0;

        n = SSL_read_early_data(c->ssl->connection, buf, size, &readbytes);

        if (n == SSL_READ_EARLY_DATA_SUCCESS) {
            // The early data call has its own result codes, so a plain 1 stands for success and
            // gives back a lent write event.
            c->ssl->last = trv_ssl_handle_recv(c, 1);

            bytes += readbytes;
            size -= readbytes;

            if (size == 0) {
                c->read->ready = 1;
                return bytes;
            }

            buf += readbytes;
            continue;
        }

        if (n == SSL_READ_EARLY_DATA_FINISH) {
            c->ssl->last = trv_ssl_handle_recv(c, 1);
            // This must be cleared before trv_ssl_recv() is called below, or that function would
            // come straight back here.
            c->ssl->in_early = 0;

            if (bytes) {
                c->read->ready = 1;
                return bytes;
            }

            return trv_ssl_recv(c, buf, size);
        }

        /* SSL_READ_EARLY_DATA_ERROR */

        c->ssl->last = trv_ssl_handle_recv(c, 0);

        return trv_ssl_recv_result(c, bytes);
    }
}

// Makes one write and returns the number of bytes taken, which may be less than size, or TRV_AGAIN
// or TRV_ERROR. After TRV_AGAIN the caller must offer the same bytes again.
ssize_t
trv_ssl_write(trv_connection_t *c, u_char *data, size_t size)
{
    int n, sslerr;
    trv_err_t err;

    if (c->ssl->in_early) {
        return trv_ssl_write_early(c, data, size);
    }

    trv_ssl_clear_error(c->log);

    n = SSL_write(c->ssl->connection, data, (int) trv_min(size, INT_MAX));

    if (n > 0) {
        if (trv_ssl_unpark_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        c->sent += n;

        return n;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_ZERO_RETURN) {
        /* a write that meets a closed connection is a failed system call */
        sslerr = SSL_ERROR_SYSCALL;
    }

    // This has to follow the change of sslerr above, so that a closed connection also gets its
    // socket error fetched.
    err = (sslerr == SSL_ERROR_SYSCALL) ? trv_ssl_socket_errno(c) : 0;

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        if (trv_ssl_unpark_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_ssl_wait_write(c) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_READ) {
        if (trv_ssl_wait_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        // The read event now drives the writer through trv_ssl_read_handler(). The test keeps the
        // reader's real handler from being overwritten on a repeat.
        if (c->ssl->saved_read_handler == NULL) {
            c->ssl->saved_read_handler = c->read->handler;
            c->read->handler = trv_ssl_read_handler;
        }

        return TRV_AGAIN;
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->write->error = 1;

    trv_ssl_connection_error(c, sslerr, err, "SSL_write() failed");

    return TRV_ERROR;
}

// Works as trv_ssl_write() does, but also sets write_blocked, which holds back early reads while a
// write is stuck.
static ssize_t
trv_ssl_write_early(trv_connection_t *c, u_char *data, size_t size)
{
    int n, sslerr;
    size_t written;
    trv_err_t err;

    trv_ssl_clear_error(c->log);

    written = 0;

    n = SSL_write_early_data(c->ssl->connection, data, size, &written);

    if (n > 0) {
        if (trv_ssl_unpark_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        // The reader may have been turned away with TRV_AGAIN without any wait being set up, so it
        // has to be woken here.
        if (c->ssl->write_blocked) {
            c->ssl->write_blocked = 0;
            trv_post_event(c->read, &trv_posted_events);
        }

        c->sent += written;

        return (ssize_t) written;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);
    err = (sslerr == SSL_ERROR_SYSCALL) ? trv_ssl_socket_errno(c) : 0;

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        if (trv_ssl_unpark_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        c->ssl->write_blocked = 1;
        if (trv_ssl_wait_write(c) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_READ) {
        if (trv_ssl_wait_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        if (c->ssl->saved_read_handler == NULL) {
            c->ssl->saved_read_handler = c->read->handler;
            c->read->handler = trv_ssl_read_handler;
        }

        return TRV_AGAIN;
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->write->error = 1;

    trv_ssl_connection_error(c, sslerr, err, "SSL_write_early_data() failed");

    return TRV_ERROR;
}

// Stands in on the read event while a write waits for input: readability runs the write handler,
// which can then retry.
static void
trv_ssl_read_handler(trv_event_t *rev)
{
    trv_connection_t *c = (trv_connection_t *) rev->data;

    c->write->handler(c->write);
}

// The reverse case: writability runs the read handler, so that the blocked read is tried again.
static void
trv_ssl_write_handler(trv_event_t *wev)
{
    trv_connection_t *c = (trv_connection_t *) wev->data;

    c->read->handler(c->read);
}

// Fills the free space of a chain's buffers in order. Only a local pointer advances, so the caller
// must move each b->last by the returned total. A limit of 0 means no limit.
ssize_t
trv_ssl_recv_chain(trv_connection_t *c, trv_chain_t *cl, trv_off_t limit)
{
    u_char *last;
    ssize_t n, bytes, size;
    trv_buf_t *b;

    bytes = 0;

    b = cl->buf;
    last = b->last;

    for (;;) {
        size = b->end - last;

        if (limit) {
            if (bytes >= limit) {
                return bytes;
            }

            // With a limit of 1000, 600 bytes read and 700 free, size becomes 400.
            if (bytes + size > limit) {
                size = (ssize_t) (limit - bytes);
            }
        }

        n = trv_ssl_recv(c, last, size);

        if (n > 0) {
            last += n;
            bytes += n;

            if (!c->read->ready) {
                return bytes;
            }

            if (last == b->end) {
                cl = cl->next;

                if (cl == NULL) {
                    return bytes;
                }

                b = cl->buf;
                last = b->last;
            }

            continue;
        }

        if (bytes) {
            // The bytes read so far are returned first; ready makes the caller come back for the
            // end or error kept in c->ssl->last.
            if (n == 0 || n == TRV_ERROR) {
                c->read->ready = 1;
            }

            return bytes;
        }

        return n;
    }
}

// Writes each buffer directly and returns the first link not fully sent, or NULL when all are
// done. A partial write advances pos and the same link is tried again.
static trv_chain_t *
trv_ssl_send_chain_plain(trv_connection_t *c, trv_chain_t *in)
{
    ssize_t n;

    while (in) {
        /* the library takes a write of nothing for a failure */
        if (trv_buf_special(in->buf) || in->buf->pos == in->buf->last) {
            in = in->next;
            continue;
        }

        n = trv_ssl_write(c, in->buf->pos, in->buf->last - in->buf->pos);

        if (n == TRV_ERROR) {
            return TRV_CHAIN_ERROR;
        }

        if (n == TRV_AGAIN) {
            return in;
        }

        in->buf->pos += n;

        if (in->buf->pos == in->buf->last) {
            in = in->next;
        }
    }

    return in;
}

trv_chain_t *
trv_ssl_send_chain(trv_connection_t *c, trv_chain_t *in, trv_off_t limit)
{
    int n;
    u_char *last, *end;
    trv_uint_t flush;
    ssize_t send, size, file_size;
    trv_buf_t *buf, *b;

    /* a send buffer of no bytes collects nothing: each buffer goes as is */
    if (!c->ssl->buffer || c->ssl->buffer_size == 0) {
        return trv_ssl_send_chain_plain(c, in);
    }

    /* the maximum limit size is the maximum int32_t value - the page size */

    if (limit == 0 || limit > (trv_off_t) (INT32_MAX - trv_pagesize)) {
        limit = INT32_MAX - trv_pagesize;
    }

    buf = c->ssl->buf;

    if (buf == NULL) {
        buf = trv_create_temp_buf(c->pool, c->ssl->buffer_size);
        if (buf == NULL) {
            return TRV_CHAIN_ERROR;
        }

        c->ssl->buf = buf;
    }

    // The descriptor may be kept without its memory, in which case the memory is allocated anew
    // and the pointers reset.
    if (buf->start == NULL) {
        buf->start = (u_char *) trv_palloc(c->pool, c->ssl->buffer_size);
        if (buf->start == NULL) {
            return TRV_CHAIN_ERROR;
        }

        buf->pos = buf->start;
        buf->last = buf->start;
        buf->end = buf->start + c->ssl->buffer_size;
    }

    // Bytes left from an earlier call count towards this call's limit.
    send = buf->last - buf->pos;

    // A call without a chain asks for the leftovers to be sent. Otherwise a flush that could not
    // finish earlier is still owed.
    flush = (in == NULL) ? 1 : buf->flush;

    for (;;) {

        /* the buffers are gathered up to the buffer's end or the limit */

        last = buf->last;
        end = buf->end;

        // With 10000 of 16384 bytes filled and a limit of 12000, only 2000 more may be added, so
        // end moves to last + 2000.
        if (end - last > limit - send) {
            end = last + (limit - send);
        }

        while (in && last < end) {
            b = in->buf;

            // Tested before special buffers are skipped, since a buffer without data can still
            // carry the flush mark.
            if ((b->last_buf || b->flush) && !c->ssl->gather) {
                flush = 1;
            }

            if (trv_buf_special(b)) {
                in = in->next;
                continue;
            }

            // Bytes gathered ahead of the file have to leave first to keep the order.
            if (b->in_file && c->ssl->sendfile) {
                flush = 1;
                break;
            }

            size = b->last - b->pos;

            if (size > end - last) {
                size = end - last;
            }

            last = trv_cpymem(last, b->pos, size);
            // The input buffer counts as consumed once copied, so the returned chain shows what
            // was accepted, not what was sent.
            b->pos += size;

            if (b->pos == b->last) {
                in = in->next;
            }
        }

        send += last - buf->last;
        buf->last = last;

        // Room is left and nobody asked for a flush, so the bytes wait for more: 300 bytes in a
        // 16384 buffer stay there, which spares a small record.
        if (!flush && send < limit && buf->last < buf->end) {
            break;
        }

        size = buf->last - buf->pos;

        if (size == 0) {
            if (in && in->buf->in_file && send < limit) {
                file_size = 0;
                (void) file_size;

                trv_log_error(TRV_LOG_ALERT, c->log, 0,
                              "SSL_sendfile() not available");
                return TRV_CHAIN_ERROR;
            }

            buf->flush = 0;
            c->buffered &= ~TRV_SSL_BUFFERED;

            return in;
        }

        n = (int) trv_ssl_write(c, buf->pos, size);

        if (n == TRV_ERROR) {
            return TRV_CHAIN_ERROR;
        }

        // pos stays where it is, so the next call offers the same bytes again, and a pending flush
        // is remembered below.
        if (n == TRV_AGAIN) {
            break;
        }

        buf->pos += n;

        if (n < size) {
            break;
        }

        // The flush covered the bytes just written; the next round sets it again if a later buffer
        // asks for it.
        flush = 0;

        buf->pos = buf->start;
        buf->last = buf->start;

        if (in == NULL || send >= limit) {
            break;
        }
    }

    buf->flush = flush;

    // The flag tells that output is still held here even when the returned chain is NULL.
    if (buf->pos < buf->last) {
        c->buffered |= TRV_SSL_BUFFERED;

    } else {
        c->buffered &= ~TRV_SSL_BUFFERED;
    }

    return in;
}
