/*
 * Moves a response from an upstream connection to a client through a limited number of buffers,
 * using a temporary file when the client is slower than the upstream. trv_event_pipe alternates a
 * write pass and a read pass until reading gets no further, then sets up events and timers for the
 * next call. The input filter queues received bytes in in; spilling takes them from the head of in
 * and appends them to out as file ranges, so sending out before in keeps the byte order. A client
 * failure sets downstream_error and does not abort the pipe, while TRV_ABORT reports a failure the
 * pipe cannot continue from.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_pipe.h"

/*
 * The event pipe's reading, spilling and writing.  Raw buffers circulate:
 * free_raw_bufs -> read into -> described by shadows in in -> (out as a file
 * range, or busy with the output) -> back to free_raw_bufs once the output
 * has finished with every shadow of them.
 */

static trv_int_t trv_event_pipe_read_upstream(trv_event_pipe_t *p);
static trv_int_t trv_event_pipe_write_to_downstream(trv_event_pipe_t *p);
static trv_int_t trv_event_pipe_write_chain_to_temp_file(trv_event_pipe_t *p);
static void trv_event_pipe_remove_shadow_links(trv_buf_t *buf);
static trv_int_t trv_event_pipe_drain_chains(trv_event_pipe_t *p);

/* at most this many flushes with nothing to gather in one write pass */
#define TRV_EVENT_PIPE_MAX_STUCK 10

// With do_write zero the first round starts by reading; later rounds write first, so that freshly
// read data goes out and its buffers can come back.
trv_int_t
trv_event_pipe(trv_event_pipe_t *p, trv_int_t do_write)
{
    trv_int_t rc;
    trv_uint_t flags;
    trv_event_t *rev, *wev;

    for (;;) {
        if (do_write) {
            p->log->action = "sending to client";

            rc = trv_event_pipe_write_to_downstream(p);

            if (rc == TRV_ABORT) {
                return TRV_ABORT;
            }

            // The output is stuck, which is not an error for the caller. This return skips the
            // event and timer setup below.
            if (rc == TRV_BUSY) {
                return TRV_OK;
            }
        }

        p->read = 0;
        p->upstream_blocked = 0;

        p->log->action = "reading upstream";

        if (trv_event_pipe_read_upstream(p) == TRV_ABORT) {
            return TRV_ABORT;
        }

        // Another round is worthwhile if something was read, or if reading stopped only because
        // the client should be served first. Both marks are cleared before each read pass, so they
        // describe this round alone.
        if (!p->read && !p->upstream_blocked) {
            break;
        }

        do_write = 1;
    }

    if (p->upstream && p->upstream->fd != (trv_socket_t) -1) {
        rev = p->upstream->read;

        // After end of file or an error no more read events are wanted, so the handler is told
        // that the connection is closing.
        flags = (rev->eof || rev->error) ? TRV_CLOSE_EVENT : 0;

        if (trv_handle_read_event(rev, flags) != TRV_OK) {
            return TRV_ABORT;
        }

        // While delayed is set the timer belongs to the rate limit, so it is neither replaced by
        // the read timeout nor removed.
        if (!rev->delayed) {
            if (rev->active && !rev->ready) {
                trv_event_add_timer(rev, p->read_timeout);

            } else if (rev->timer_set) {
                trv_event_del_timer(rev);
            }
        }
    }

    // The client connection is touched only while its data is still this pipe's output context, so
    // the events of another user of the connection stay as they are.
    if (p->downstream->fd != (trv_socket_t) -1 &&
        p->downstream->data == p->output_ctx) {
        wev = p->downstream->write;

        if (trv_handle_write_event(wev, p->send_lowat) != TRV_OK) {
            return TRV_ABORT;
        }

        if (!wev->delayed) {
            if (wev->active && !wev->ready) {
                trv_event_add_timer(wev, p->send_timeout);

            } else if (wev->timer_set) {
                trv_event_del_timer(wev);
            }
        }
    }

    return TRV_OK;
}

/* takes the whole free list, or only its first buffer with single_buf */
static trv_chain_t *
trv_event_pipe_take_free_raw_bufs(trv_event_pipe_t *p)
{
    // free_raw_bufs must not be NULL here, as the single_buf branch follows it without a test;
    // both callers check first.
    trv_chain_t *chain;

    chain = p->free_raw_bufs;

    if (p->single_buf) {
        p->free_raw_bufs = p->free_raw_bufs->next;
        chain->next = NULL;

    } else {
        p->free_raw_bufs = NULL;
    }

    return chain;
}

// Reads until the upstream has nothing ready, has ended, is rate limited or no buffer can be had.
// Filled buffers go to the input filter at once; a partly filled one waits at the head of
// free_raw_bufs for more bytes, or until the code after the loop finds that no more will come.
static trv_int_t
trv_event_pipe_read_upstream(trv_event_pipe_t *p)
{
    ssize_t n, size;
    trv_off_t limit;
    trv_int_t rc;
    trv_buf_t *b;
    trv_msec_t delay;
    trv_chain_t *chain, *cl, *ln;

    if (p->upstream_eof || p->upstream_error || p->upstream_done ||
        p->upstream == NULL) {
        return TRV_OK;
    }

    for (;;) {

        if (p->upstream_eof || p->upstream_error || p->upstream_done) {
            break;
        }

        if (p->preread_bufs) {

            /* body bytes that came with the response header go first */

            chain = p->preread_bufs;
            p->preread_bufs = NULL;
            n = (ssize_t) p->preread_size;

            if (n) {
                p->read = 1;
            }

        } else {

            if (!p->upstream->read->ready) {
                break;
            }

            if (p->limit_rate) {
                if (p->upstream->read->delayed) {
                    break;
                }

                // Bytes allowed so far minus bytes read. At 1000 bytes a second, two seconds after
                // start_sec, 3 * 1000 are allowed; with 3500 read, limit is -500 and the wait is
                // 500 * 1000 / 1000 + 1 = 501 ms.
                limit = (trv_off_t) p->limit_rate *
                            (trv_off_t) (trv_time() - p->start_sec + 1) -
                        p->read_length;

                if (limit <= 0) {
                    p->upstream->read->delayed = 1;
                    delay = (trv_msec_t) (-limit * 1000 /
                                              (trv_off_t) p->limit_rate +
                                          1);
                    trv_event_add_timer(p->upstream->read, delay);
                    break;
                }

            } else {
                limit = 0;
            }

            // Buffers are sought in order of cost: a free one, a new one while fewer than bufs.num
            // exist, one the client can release by taking data, and last one emptied into the
            // temporary file.
            if (p->free_raw_bufs) {
                chain = trv_event_pipe_take_free_raw_bufs(p);

            } else if (p->allocated < p->bufs.num) {
                b = trv_create_temp_buf(p->pool, p->bufs.size);
                if (b == NULL) {
                    return TRV_ABORT;
                }

                p->allocated++;

                chain = trv_alloc_chain_link(p->pool);
                if (chain == NULL) {
                    return TRV_ABORT;
                }

                chain->buf = b;
                chain->next = NULL;

            } else if (!p->cacheable && !p->downstream_error &&
                       p->downstream->data == p->output_ctx &&
                       p->downstream->write->ready &&
                       !p->downstream->write->delayed) {

                /* the client can take data: write before reading more */

                p->upstream_blocked = 1;
                break;

            } else if (p->cacheable ||
                       p->temp_file->offset < p->max_temp_file_size) {

                rc = trv_event_pipe_write_chain_to_temp_file(p);

                if (rc == TRV_BUSY) {
                    break;
                }

                if (rc != TRV_OK) {
                    return rc;
                }

                if (p->free_raw_bufs == NULL) {
                    /* nothing was freed (nothing was in memory to spill) */
                    break;
                }

                chain = trv_event_pipe_take_free_raw_bufs(p);

            } else {
                /* no buffer to read into: wait for the client */
                break;
            }

            n = p->upstream->recv_chain(p->upstream, chain, limit);

            /* the buffers read into go back in front of the others */

            for (ln = chain; ln->next; ln = ln->next) { /* void */
            }

            // The links are put back before n is looked at, so the error, again and end-of-file
            // exits below do not lose them.
            ln->next = p->free_raw_bufs;
            p->free_raw_bufs = chain;

            if (n == TRV_ERROR) {
                p->upstream_error = 1;
                break;
            }

            if (n == TRV_AGAIN) {
                if (p->single_buf) {
                    trv_event_pipe_remove_shadow_links(chain->buf);
                }

                break;
            }

            p->read = 1;

            if (n == 0) {
                p->upstream_eof = 1;
                break;
            }
        }

        // Has to be worked out before the loop below counts n down. Reading 4096 bytes at 8192 a
        // second gives a pause of 500 ms.
        delay = p->limit_rate ? (trv_msec_t) n * 1000 / p->limit_rate : 0;

        p->read_length += n;
        cl = chain;
        p->free_raw_bufs = NULL;

        // Hands on each buffer that n fills to its end. With n at 6000 and two empty 4096-byte
        // buffers, the first goes to the filter and the second keeps 1904 bytes and stays free for
        // further reading.
        while (cl && n > 0) {

            // Buffers described by old shadows are about to get new bytes, so the old links are
            // cut first.
            trv_event_pipe_remove_shadow_links(cl->buf);

            size = cl->buf->end - cl->buf->last;

            if (n >= size) {
                cl->buf->last = cl->buf->end;
                n -= size;
                cl->buf->num = p->num++;

                if (p->input_filter(p, cl->buf) == TRV_ERROR) {
                    return TRV_ABORT;
                }

                ln = cl;
                cl = cl->next;
                trv_free_chain(p->pool, ln);

            } else {
                cl->buf->last += n;
                n = 0;
            }
        }

        // What was not filled returns to the free list, with the partly filled buffer first, so
        // the next read continues right after its bytes.
        if (cl) {
            for (ln = cl; ln->next; ln = ln->next) { /* void */
            }

            ln->next = p->free_raw_bufs;
            p->free_raw_bufs = cl;
        }

        if (delay > 0) {
            p->upstream->read->delayed = 1;
            trv_event_add_timer(p->upstream->read, delay);
            break;
        }
    }

    // A length of -1 means the size of the body is unknown. Otherwise the last bytes seldom fill a
    // buffer, and without this step they would wait for data that never comes.
    if (p->free_raw_bufs && p->length != -1) {
        cl = p->free_raw_bufs;

        if (cl->buf->last - cl->buf->pos >= p->length) {

            /* the expected rest is all in the partly filled buffer */

            p->free_raw_bufs = cl->next;

            cl->buf->num = p->num++;

            if (p->input_filter(p, cl->buf) == TRV_ERROR) {
                return TRV_ABORT;
            }

            trv_free_chain(p->pool, cl);
        }
    }

    // The whole body has arrived, even if the upstream keeps its connection open. Setting read
    // makes trv_event_pipe run one more write pass to send the rest.
    if (p->length == 0) {
        p->upstream_done = 1;
        p->read = 1;
    }

    if ((p->upstream_eof || p->upstream_error) && p->free_raw_bufs) {

        /* the partly filled buffer is all there will be */

        p->free_raw_bufs->buf->num = p->num++;

        if (p->input_filter(p, p->free_raw_bufs->buf) == TRV_ERROR) {
            return TRV_ABORT;
        }

        p->free_raw_bufs = p->free_raw_bufs->next;

        // With free_bufs set, the memory of unused raw buffers is returned early. Those still
        // described by a shadow are kept, and nothing is freed while buf_to_file is waiting to be
        // written.
        if (p->free_bufs && p->buf_to_file == NULL) {
            for (cl = p->free_raw_bufs; cl; cl = cl->next) {
                if (cl->buf->shadow == NULL) {
                    trv_pfree(p->pool, cl->buf->start);
                }
            }
        }
    }

    // A cacheable response is sent from the file only while the upstream is still going, as the
    // write pass then leaves in alone. So what was just read is written out here at once.
    if (p->cacheable && (p->in || p->buf_to_file)) {
        if (trv_event_pipe_write_chain_to_temp_file(p) == TRV_ABORT) {
            return TRV_ABORT;
        }
    }

    return TRV_OK;
}

/* sends out and in as they are, once the upstream has ended */
static trv_int_t
trv_event_pipe_write_rest(trv_event_pipe_t *p)
{
    trv_int_t rc;
    trv_chain_t *cl;

    // No more reading follows, so raw buffers need not come back quickly and the mark asking for
    // that is dropped.
    for (cl = p->busy; cl; cl = cl->next) {
        cl->buf->recycled = 0;
    }

    if (p->out) {
        for (cl = p->out; cl; cl = cl->next) {
            cl->buf->recycled = 0;
        }

        rc = p->output_filter(p->output_ctx, p->out);

        if (rc == TRV_ERROR) {
            p->downstream_error = 1;
            return trv_event_pipe_drain_chains(p);
        }

        p->out = NULL;
    }

    // While a file write is still under way in has to wait, and downstream_done stays unset so
    // that a later call finishes the job.
    if (p->writing) {
        return TRV_OK;
    }

    if (p->in) {
        for (cl = p->in; cl; cl = cl->next) {
            cl->buf->recycled = 0;
        }

        rc = p->output_filter(p->output_ctx, p->in);

        if (rc == TRV_ERROR) {
            p->downstream_error = 1;
            return trv_event_pipe_drain_chains(p);
        }

        p->in = NULL;
    }

    p->downstream_done = 1;

    return TRV_OK;
}

// Each round gathers links from out and in up to busy_size, passes them to the output filter, and
// returns the raw buffers of finished links to the free list. It ends when nothing is left to
// gather or the client cannot take more.
static trv_int_t
trv_event_pipe_write_to_downstream(trv_event_pipe_t *p)
{
    u_char *prev;
    size_t bsize;
    trv_int_t rc;
    trv_uint_t flush, flushed, prev_last_shadow;
    trv_chain_t *out, **ll, *cl;
    trv_connection_t *downstream;

    downstream = p->downstream;
    flushed = 0;

    for (;;) {
        if (p->downstream_error) {
            return trv_event_pipe_drain_chains(p);
        }

        // Once the upstream has ended, the limit on busy bytes no longer matters and everything is
        // sent at once.
        if (p->upstream_eof || p->upstream_error || p->upstream_done) {
            return trv_event_pipe_write_rest(p);
        }

        if (downstream->data != p->output_ctx || !downstream->write->ready ||
            downstream->write->delayed) {
            return TRV_OK;
        }

        /* recycled bytes held by the output; shadows of one raw buffer once */

        bsize = 0;
        prev = NULL;

        for (cl = p->busy; cl; cl = cl->next) {
            if (cl->buf->recycled) {
                // Several shadows of one raw buffer share its start. Counting the buffer once
                // keeps bsize equal to the memory really held; this relies on such shadows being
                // neighbours in busy.
                if (prev == cl->buf->start) {
                    continue;
                }

                bsize += cl->buf->end - cl->buf->start;
                prev = cl->buf->start;
            }
        }

        out = NULL;
        ll = &out;
        flush = 0;

        // The output already holds its full share, so nothing is added and the filter is called
        // with an empty chain, only to push out what it has.
        if (bsize >= (size_t) p->busy_size) {
            flush = 1;

        } else {
            prev_last_shadow = 1;

            for (;;) {
                if (p->out) {
                    cl = p->out;

                    if (cl->buf->recycled) {
                        trv_log_error(TRV_LOG_ALERT, p->log, 0,
                                      "recycled buffer in pipe out chain");
                    }

                    p->out = p->out->next;

                } else if (!p->cacheable && !p->writing && p->in) {
                    cl = p->in;

                    // The limit is tested only at the first shadow of a raw buffer. With busy_size
                    // 8192, one 4096-byte buffer busy and two in in, the first brings bsize to
                    // 8192 and is taken; the second would make 12288 and sets flush instead.
                    if (cl->buf->recycled && prev_last_shadow) {
                        if (bsize + (cl->buf->end - cl->buf->start) >
                            (size_t) p->busy_size) {
                            flush = 1;
                            break;
                        }

                        bsize += cl->buf->end - cl->buf->start;
                    }

                    prev_last_shadow = cl->buf->last_shadow;

                    p->in = p->in->next;

                } else {
                    break;
                }

                cl->next = NULL;
                *ll = cl;
                ll = &cl->next;
            }
        }

        if (out == NULL) {
            if (!flush) {
                return TRV_OK;
            }

            /* the output holds everything and sends nothing: give up */

            if (flushed++ > TRV_EVENT_PIPE_MAX_STUCK) {
                return TRV_BUSY;
            }
        }

        rc = p->output_filter(p->output_ctx, out);

        trv_chain_update_chains(p->pool, &p->free, &p->busy, &out, p->tag);

        if (rc == TRV_ERROR) {
            p->downstream_error = 1;
            return trv_event_pipe_drain_chains(p);
        }

        // Finished links are now in free. File ranges have no raw buffer to give back, and their
        // offset can be reused only if the file is cyclic and not kept for a cache.
        for (cl = p->free; cl; cl = cl->next) {

            if (cl->buf->temp_file) {
                if (p->cacheable || !p->cyclic_temp_file) {
                    continue;
                }

                /* everything written to the file was sent: start over */

                if (cl->buf->file_last == p->temp_file->offset) {
                    p->temp_file->offset = 0;
                }
            }

            // Only the last shadow leads back to the raw buffer, so the buffer returns once and
            // not for each of its shadows. Clearing the mark keeps a later walk over free from
            // returning it again.
            if (cl->buf->last_shadow) {
                if (trv_event_pipe_add_free_buf(p, cl->buf->shadow) != TRV_OK) {
                    return TRV_ABORT;
                }

                cl->buf->last_shadow = 0;
            }

            cl->buf->shadow = NULL;
        }
    }
}

// Writes the head of in to the file, describes the bytes as a file range in out, and frees the raw
// buffers behind them. TRV_BUSY means that nothing was written and in is unchanged.
static trv_int_t
trv_event_pipe_write_chain_to_temp_file(trv_event_pipe_t *p)
{
    ssize_t size, bsize, n;
    trv_buf_t *b;
    trv_uint_t prev_last_shadow;
    trv_chain_t *cl, *tl, *next, *out, **ll, **last_out, **last_free;

    // buf_to_file goes in front, because its bytes have to be at the start of the file.
    if (p->buf_to_file) {
        cl = trv_alloc_chain_link(p->pool);
        if (cl == NULL) {
            return TRV_ABORT;
        }

        cl->buf = p->buf_to_file;
        cl->next = p->in;
        out = cl;

    } else {
        out = p->in;
    }

    if (out == NULL) {
        /* every raw buffer is with the output: nothing to spill */
        return TRV_BUSY;
    }

    if (!p->cacheable) {

        size = 0;
        cl = out;
        ll = NULL;
        prev_last_shadow = 1;

        // Counts the links that fit. With temp_file_write_size at 8192 and three 4096-byte
        // buffers, two are taken; the third would make 12288 and stays in in.
        do {
            bsize = cl->buf->last - cl->buf->pos;

            /* a raw buffer is spilled whole or not at all */

            if (prev_last_shadow && ((size + bsize > p->temp_file_write_size) ||
                                     (p->temp_file->offset + size + bsize >
                                      p->max_temp_file_size))) {
                break;
            }

            prev_last_shadow = cl->buf->last_shadow;

            size += bsize;
            ll = &cl->next;
            cl = cl->next;

        } while (cl);

        // Not even the first buffer fits within the limits.
        if (ll == NULL) {
            return TRV_BUSY;
        }

        // If links remain, last_in still points at the end of the same list. Only an emptied in
        // needs it reset.
        if (cl) {
            p->in = cl;
            *ll = NULL;

        } else {
            p->in = NULL;
            p->last_in = &p->in;
        }

    } else {
        p->in = NULL;
        p->last_in = &p->in;
    }

    n = trv_write_chain_to_temp_file(p->temp_file, out);

    if (n == TRV_ERROR) {
        return TRV_ABORT;
    }

    // The bytes of buf_to_file are in the file but are not to be sent from it. With 300 of them
    // and 4096 from in, n is 4396 at first; offset becomes 300 and n 4096, so the range sent is
    // 300 to 4396.
    if (p->buf_to_file) {
        p->temp_file->offset = p->buf_to_file->last - p->buf_to_file->pos;
        n -= p->buf_to_file->last - p->buf_to_file->pos;
        p->buf_to_file = NULL;
        out = out->next;
    }

    if (n > 0) {

        /* extend the last file buffer when the new bytes follow it */

        if (p->out) {
            for (cl = p->out; cl->next; cl = cl->next) { /* void */
            }

            b = cl->buf;

            // If the last range ends at 4096, where the file does, and 4096 bytes were added, the
            // same buffer simply grows to 8192 and no new link is needed.
            if (b->file_last == p->temp_file->offset) {
                p->temp_file->offset += n;
                b->file_last = p->temp_file->offset;
                goto free;
            }

            last_out = &cl->next;

        } else {
            last_out = &p->out;
        }

        cl = trv_chain_get_free_buf(p->pool, &p->free);
        if (cl == NULL) {
            return TRV_ABORT;
        }

        b = cl->buf;

        // The buffer may be a used shadow; flags left over, such as recycled or last_shadow, would
        // mislead the write pass.
        trv_memzero(b, sizeof(trv_buf_t));

        b->tag = p->tag;

        b->file = &p->temp_file->file;
        b->file_pos = p->temp_file->offset;
        p->temp_file->offset += n;
        b->file_last = p->temp_file->offset;

        b->in_file = 1;
        b->temp_file = 1;

        *last_out = cl;
    }

free:

    // Emptied buffers are appended at the end, because the head may be a partly filled buffer that
    // the next read has to continue.
    for (last_free = &p->free_raw_bufs; *last_free != NULL;
         last_free = &(*last_free)->next) {
        /* void */
    }

    for (cl = out; cl; cl = next) {
        next = cl->next;

        cl->next = p->free;
        p->free = cl;

        b = cl->buf;

        if (b->last_shadow) {

            /* its bytes are in the file now: the raw buffer may be reused */

            tl = trv_alloc_chain_link(p->pool);
            if (tl == NULL) {
                return TRV_ABORT;
            }

            tl->buf = b->shadow;
            tl->next = NULL;

            *last_free = tl;
            last_free = &tl->next;

            // Resetting the raw buffer has to come before the links are cut, as cutting them also
            // sets b->shadow to NULL.
            b->shadow->pos = b->shadow->start;
            b->shadow->last = b->shadow->start;

            trv_event_pipe_remove_shadow_links(b->shadow);
        }
    }

    return TRV_OK;
}

// Queues a shadow of the raw buffer at the end of in without copying its bytes. When the body
// length is known, it also counts length down and cuts off what goes beyond it.
trv_int_t
trv_event_pipe_copy_input_filter(trv_event_pipe_t *p, trv_buf_t *buf)
{
    trv_buf_t *b;
    trv_chain_t *cl;

    // Empty buffers do arrive, for instance when the upstream ends just after a buffer was filled.
    if (buf->pos == buf->last) {
        return TRV_OK;
    }

    if (p->upstream_done) {
        /* the rest was already refused */
        return TRV_OK;
    }

    if (p->length == 0) {
        p->upstream_done = 1;

        trv_log_error(TRV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        return TRV_OK;
    }

    cl = trv_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    b = cl->buf;

    // The copy takes over the pointers, so both structures describe the same memory. The two
    // shadow fields link them both ways, and last_shadow marks this as the link that returns the
    // raw buffer.
    trv_memcpy(b, buf, sizeof(trv_buf_t));
    b->shadow = buf;
    b->tag = p->tag;
    b->last_shadow = 1;
    b->recycled = 1;
    buf->shadow = b;

    // last_in is trusted only while in is not empty; other code empties in without resetting it.
    if (p->in) {
        *p->last_in = cl;

    } else {
        p->in = cl;
    }

    p->last_in = &cl->next;

    if (p->length == -1) {
        return TRV_OK;
    }

    // With 100 bytes expected and 150 in the buffer, the shadow ends after 100. The raw buffer
    // keeps its own last, and upstream_done stops further reading.
    if (b->last - b->pos > p->length) {

        trv_log_error(TRV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        b->last = b->pos + p->length;
        p->upstream_done = 1;

        return TRV_OK;
    }

    p->length -= b->last - b->pos;

    return TRV_OK;
}

// Shadows form a ring: the raw buffer points to its first shadow, each shadow to the next, and the
// one with last_shadow set back to the raw buffer. The walk therefore stops at that mark, and next
// is saved before a link is cleared.
static void
trv_event_pipe_remove_shadow_links(trv_buf_t *buf)
{
    trv_buf_t *b, *next;

    if (buf->shadow == NULL) {
        return;
    }

    b = buf->shadow;

    while (!b->last_shadow) {
        next = b->shadow;

        b->temporary = 0;
        b->recycled = 0;

        b->shadow = NULL;
        b = next;
    }

    b->temporary = 0;
    b->recycled = 0;
    b->last_shadow = 0;

    b->shadow = NULL;

    buf->shadow = NULL;
}

// Empties a raw buffer and puts it on the free list. The caller has to be done with its bytes, as
// the next read may overwrite them.
trv_int_t
trv_event_pipe_add_free_buf(trv_event_pipe_t *p, trv_buf_t *b)
{
    trv_chain_t *cl;

    cl = trv_alloc_chain_link(p->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    /* the memory after buf_to_file's bytes is all that may be read into */

    if (p->buf_to_file && b->start == p->buf_to_file->start) {
        b->pos = p->buf_to_file->last;
        b->last = p->buf_to_file->last;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    b->shadow = NULL;

    cl->buf = b;

    if (p->free_raw_bufs == NULL) {
        p->free_raw_bufs = cl;
        cl->next = NULL;

        return TRV_OK;
    }

    // An empty head may be pushed back. This puts the buffer just returned first in line for the
    // next read.
    if (p->free_raw_bufs->buf->pos == p->free_raw_bufs->buf->last) {
        cl->next = p->free_raw_bufs;
        p->free_raw_bufs = cl;

        return TRV_OK;
    }

    /* the partly filled buffer stays first */

    cl->next = p->free_raw_bufs->next;
    p->free_raw_bufs->next = cl;

    return TRV_OK;
}

static trv_int_t
trv_event_pipe_drain_chains(trv_event_pipe_t *p)
{
    trv_chain_t *cl, *tl;

    for (;;) {
        if (p->out) {
            cl = p->out;
            p->out = NULL;

        } else if (p->in) {
            cl = p->in;
            p->in = NULL;

        } else {
            return TRV_OK;
        }

        // Each link goes to free for reuse. Its raw buffer goes back at the last shadow, so
        // reading from the upstream can go on without a client.
        while (cl) {
            if (cl->buf->last_shadow) {
                if (trv_event_pipe_add_free_buf(p, cl->buf->shadow) != TRV_OK) {
                    return TRV_ABORT;
                }

                cl->buf->last_shadow = 0;
            }

            cl->buf->shadow = NULL;

            tl = cl->next;
            cl->next = p->free;
            p->free = cl;
            cl = tl;
        }
    }
}
