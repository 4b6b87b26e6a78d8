/*
 * Takes a request body off the connection, either to deliver it to a handler or to drop it.
 * Delivery starts with the bytes that came with the header, then enters one read loop, which the
 * read event handler or a consumer of pieces enters again until the remaining count is zero and
 * the last buffer has been saved. Dropping has its own loop with a stack buffer and uses the
 * request's content length as its countdown. Both paths share the header buffer, the connection's
 * read event and the received-byte count, and both finish by handing surplus bytes on to the next
 * request.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"

/*
 * Request bodies.  The length and chunked filters cut what arrives into
 * buffers that point into the read buffer (or the header buffer) without
 * copying, and pass them down the request-body filter chain, at whose end
 * the save filter keeps them in memory or appends them to a temporary file.
 * Bytes read beyond the body belong to the next request on the connection
 * and are handed back to the header buffer.
 */

#define TRV_HTTP_DISCARD_BUFFER_SIZE 4096

/* chunks up to this size are moved next to the previous data in place */
#define TRV_HTTP_BODY_SMALL_CHUNK 128

static trv_int_t trv_http_do_read_client_request_body(trv_http_request_t *r);
static trv_int_t trv_http_request_body_filter(trv_http_request_t *r,
                                              trv_chain_t *in);
static trv_int_t trv_http_request_body_length_filter(trv_http_request_t *r,
                                                     trv_chain_t *in);
static trv_int_t trv_http_request_body_chunked_filter(trv_http_request_t *r,
                                                      trv_chain_t *in);
static trv_int_t trv_http_write_request_body(trv_http_request_t *r);
static trv_int_t trv_http_test_expect(trv_http_request_t *r);
static trv_int_t trv_http_read_discarded_request_body(trv_http_request_t *r);
static trv_int_t trv_http_discard_request_body_filter(trv_http_request_t *r,
                                                      trv_buf_t *b);
static trv_int_t trv_http_copy_pipelined_header(trv_http_request_t *r,
                                                trv_buf_t *buf);

/* the tag of the buffers the length and chunked filters emit */
#define TRV_HTTP_BODY_TAG ((trv_buf_tag_t) &trv_http_read_client_request_body)

/* reading */

trv_int_t
trv_http_read_client_request_body(trv_http_request_t *r,
                                  trv_http_client_body_handler_pt post_handler)
{
    // Returns TRV_OK when the body is complete or there is none to read, TRV_AGAIN when more must
    // arrive, and a status of 300 or above on failure. The post handler may have run before this
    // returns, so a caller must not count on the request being unchanged.
    size_t preread;
    ssize_t size;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t out;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;

    // Keeps the main request alive while the body is awaited. The reference stays held on success
    // and on TRV_AGAIN; just the error exit at the end gives it back.
    r->main->count++;

    if (r == r->main && r->request_body && r->reading_body) {
        /*
         * A body read without buffering, its start gone to another backend
         * already (the location redirected after an error): it cannot be
         * sent whole again, nor the connection kept with its rest unread.
         */
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client request body was partly sent already");
        r->keepalive = 0;
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    // Subrequests, bodies already read and bodies being dropped need no reading, so the handler
    // runs at once. Clearing the flag first tells it that no pieces will follow.
    if (r != r->main || r->request_body || r->discard_body) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return TRV_OK;
    }

    // Has to come before the first read: a client that sent Expect may hold its body back until it
    // sees the interim response, and both sides would wait.
    if (trv_http_test_expect(r) != TRV_OK) {
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb = trv_pcalloc_type<trv_http_request_body_t>(r->pool);
    if (rb == NULL) {
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    // Marks the count as not yet set, and the first filter call replaces it. The zero left by the
    // allocation would read as a body already complete.
    rb->rest = -1;
    rb->post_handler = post_handler;

    // The filters find their state through this pointer, so it must be in place before the first
    // of them is called.
    r->request_body = rb;

    // Neither a length nor chunks means no body. A length of exactly 0 is not caught here: it goes
    // on to the length filter, which emits an empty last buffer.
    if (r->headers_in.content_length_n < 0 && !r->headers_in.chunked) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return TRV_OK;
    }

    // The stream layer delivers the body from its frames, so the connection is not read here. Its
    // result still passes through the common exit, where delivery in pieces is set up and errors
    // are counted.
    if (r->stream) {
        rc = trv_http_v2_read_request_body(r);
        goto done;
    }

    preread = r->header_in->last - r->header_in->pos;

    if (preread) {

        /* the part of the body that came with the header */

        out.buf = r->header_in;
        out.next = NULL;

        rc = trv_http_request_body_filter(r, &out);

        if (rc != TRV_OK) {
            goto done;
        }

        // Adds just what the body used. With 100 bytes after the header and a body of 60, the
        // filter leaves 40 in place and 100 - 40 = 60 are counted.
        r->request_length +=
            preread - (size_t) (r->header_in->last - r->header_in->pos);

        // If 300 bytes are missing and 500 are free behind the header, no new memory is needed.
        // Chunked bodies are left out because their rest is an estimate of the next read, not the
        // size still to come.
        if (!r->headers_in.chunked && rb->rest > 0 &&
            rb->rest <= (trv_off_t) (r->header_in->end - r->header_in->last)) {

            /* the rest fits behind it: read there, without a buffer */

            b = trv_calloc_buf(r->pool);
            if (b == NULL) {
                rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
                goto done;
            }

            // A second descriptor over the same memory. The filter has consumed all bytes that
            // came with the header, since rest is above zero, so this buffer starts out empty and
            // grows into the free space.
            b->temporary = 1;
            b->start = r->header_in->pos;
            b->pos = r->header_in->pos;
            b->last = r->header_in->last;
            b->end = r->header_in->end;

            rb->buf = b;

            r->read_event_handler = trv_http_read_client_request_body_handler;
            r->write_event_handler = trv_http_request_empty_handler;

            rc = trv_http_do_read_client_request_body(r);
            goto done;
        }

    } else {
        /* sets rest */
        rc = trv_http_request_body_filter(r, NULL);

        if (rc != TRV_OK) {
            goto done;
        }
    }

    // Both tests are needed: rest tells that every byte was taken from the input, last_saved that
    // the end also got through the filter chain, where a filter may have held it back.
    if (rb->rest == 0 && rb->last_saved) {
        /* the whole body came with the header */
        r->request_body_no_buffering = 0;
        post_handler(r);
        return TRV_OK;
    }

    if (rb->rest < 0) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "negative request body rest");
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // Allows a quarter more than configured to spare a second round. With 16384 the limit becomes
    // 20480, so a remaining body of 18000 bytes gets one buffer of exactly that size instead of
    // being read in two passes.
    size = clcf->client_body_buffer_size;
    size += size >> 2;

    if (!r->headers_in.chunked && rb->rest < size) {
        size = (ssize_t) rb->rest;

        if (r->request_body_in_single_buf) {
            size += preread;
        }

        // Rest can be 0 here when a filter still holds the last buffer. The read loop uses rb->buf
        // even then, so a buffer of at least one byte is created.
        if (size == 0) {
            size++;
        }

    } else {
        // Larger and chunked bodies pass through a buffer of the configured size, which is emptied
        // and filled again as often as needed.
        size = clcf->client_body_buffer_size;
    }

    rb->buf = trv_create_temp_buf(r->pool, size);
    if (rb->buf == NULL) {
        rc = TRV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    // Both handlers are set before the loop runs, because a loop that completes the body installs
    // trv_http_block_reading itself, and setting them afterwards would undo that.
    r->read_event_handler = trv_http_read_client_request_body_handler;
    r->write_event_handler = trv_http_request_empty_handler;

    rc = trv_http_do_read_client_request_body(r);

done:

    // In this mode the read loop does not call the post handler, so it is called here, for a
    // complete body as well as for a first piece.
    if (r->request_body_no_buffering && (rc == TRV_OK || rc == TRV_AGAIN)) {
        if (rc == TRV_OK) {
            r->request_body_no_buffering = 0;

        } else {
            /* the handler takes the body in pieces from now on */
            r->reading_body = 1;
        }

        // Socket events no longer drive the reading: the consumer asks for each further piece
        // through trv_http_read_unbuffered_request_body.
        r->read_event_handler = trv_http_block_reading;
        post_handler(r);
    }

    // The caller receives the status and finishes the request itself, so the reference taken at
    // the start is returned.
    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        r->main->count--;
    }

    return rc;
}

trv_int_t
trv_http_read_unbuffered_request_body(trv_http_request_t *r)
{
    // Called by the consumer whenever it can take more. TRV_AGAIN means that the body is not
    // complete yet, and TRV_OK that its end has been reached, which also clears reading_body.
    trv_int_t rc;

    if (r->stream) {
        rc = trv_http_v2_read_unbuffered_request_body(r);

        if (rc == TRV_OK) {
            r->reading_body = 0;
        }

        return rc;
    }

    // The timeout is returned as a status, not acted upon, because the consumer is still running
    // and has to finish the request itself.
    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        return TRV_HTTP_REQUEST_TIME_OUT;
    }

    rc = trv_http_do_read_client_request_body(r);

    if (rc == TRV_OK) {
        r->reading_body = 0;
    }

    return rc;
}

void
trv_http_read_client_request_body_handler(trv_http_request_t *r)
{
    // An event has no caller to hand a status to, so errors finish the request here. After TRV_OK
    // the post handler has already run and may have ended the request, which is why nothing
    // touches r on that path.
    trv_int_t rc;

    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        trv_http_finalize_request(r, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    rc = trv_http_do_read_client_request_body(r);

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        trv_http_finalize_request(r, rc);
    }
}

// The inner loop fills the buffer and passes every read to the filters; the outer loop gives the
// filters one call without data if nothing was read, so that what they hold can move on. The
// variable flushed records that the filters have run, which keeps the outer loop from spinning.
static trv_int_t
trv_http_do_read_client_request_body(trv_http_request_t *r)
{
    trv_off_t rest;
    size_t size;
    ssize_t n;
    trv_int_t rc;
    trv_uint_t flushed;
    trv_chain_t out;
    trv_connection_t *c;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    rb = r->request_body;
    flushed = 0;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    for (;;) {
        for (;;) {
            if (rb->rest == 0) {
                break;
            }

            if (rb->buf->last == rb->buf->end) {

                /* full: let the filters write out or pass on what they hold */

                rc = trv_http_request_body_filter(r, NULL);

                if (rc != TRV_OK) {
                    return rc;
                }

                // Busy buffers still point into the read buffer, so it cannot be rewound yet.
                // Waiting is right for a consumer in arrears or a filter that declared it needs
                // buffering; in other cases the save filter should have written everything out,
                // and what is left is an internal error.
                if (rb->busy != NULL) {
                    if (r->request_body_no_buffering) {
                        /* the consumer has to catch up first */
                        if (c->read->timer_set) {
                            // The delay is now on the consumer's side, so the client must not be
                            // timed out for it.
                            trv_event_del_timer(c->read);
                        }

                        if (trv_handle_read_event(c->read, 0) != TRV_OK) {
                            return TRV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return TRV_AGAIN;
                    }

                    if (rb->filter_need_buffering) {
                        trv_event_add_timer(c->read, clcf->client_body_timeout);

                        if (trv_handle_read_event(c->read, 0) != TRV_OK) {
                            return TRV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return TRV_AGAIN;
                    }

                    trv_log_error(TRV_LOG_ALERT, c->log, 0,
                                  "busy buffers after request body flush");

                    return TRV_HTTP_INTERNAL_SERVER_ERROR;
                }

                flushed = 1;
                // Reached when no buffer refers to this memory any longer, so the next read may
                // overwrite it from the start.
                rb->buf->pos = rb->buf->start;
                rb->buf->last = rb->buf->start;
            }

            size = rb->buf->end - rb->buf->last;
            // Bytes in the buffer that no filter has taken yet count as received: with rest at
            // 1000 and 200 of them waiting, at most 800 more are asked for.
            rest = rb->rest - (rb->buf->last - rb->buf->pos);

            if ((trv_off_t) size > rest) {
                size = (size_t) rest;
            }

            if (size == 0) {
                break;
            }

            if (!c->read->ready) {
                /*
                 * Nothing came since the last read: a backend's write
                 * events may bring a streamed body here at any time, and
                 * a receive may still be posted on the connection.
                 */
                break;
            }

            n = c->recv(c, rb->buf->last, size);

            if (n == TRV_AGAIN) {
                break;
            }

            if (n == 0) {
                trv_log_error(TRV_LOG_INFO, c->log, 0,
                              "client prematurely closed connection");
            }

            if (n == 0 || n == TRV_ERROR) {
                // The body can no longer be completed, whether the peer closed or the read failed,
                // so the connection is marked as broken along with the status returned.
                c->error = 1;
                return TRV_HTTP_BAD_REQUEST;
            }

            // The end moves before the filters are called, because they take everything between
            // pos and last as new data.
            rb->buf->last += n;
            r->request_length += n;

            /* the new bytes go through the filters at once */

            out.buf = rb->buf;
            out.next = NULL;

            rc = trv_http_request_body_filter(r, &out);

            if (rc != TRV_OK) {
                return rc;
            }

            flushed = 1;

            if (rb->rest == 0) {
                break;
            }

            // Stops when there is room but nothing to read. A full buffer goes round once more
            // even then, so that its contents are flushed before the wait.
            if (rb->buf->last < rb->buf->end && !c->read->ready) {
                break;
            }
        }

        if (flushed || (rb->rest == 0 && rb->last_saved)) {
            break;
        }

        /* nothing new arrived: push out once what the filters hold */

        rc = trv_http_request_body_filter(r, NULL);

        if (rc != TRV_OK) {
            return rc;
        }

        flushed = 1;

        // After the extra push another round is worthwhile just when bytes are waiting on the
        // socket and the body still lacks some.
        if (!c->read->ready || rb->rest == 0) {
            break;
        }
    }

    if (rb->rest == 0 && rb->last_saved) {

        // Surplus bytes are moved first, since the post handler called below may finish the
        // request and its buffers with it.
        if (trv_http_copy_pipelined_header(r, rb->buf) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (c->read->timer_set) {
            trv_event_del_timer(c->read);
        }

        // When the body is taken in pieces, the caller of this function handles completion, so
        // calling the post handler here would run it twice.
        if (!r->request_body_no_buffering) {
            r->read_event_handler = trv_http_block_reading;
            rb->post_handler(r);
        }

        return TRV_OK;
    }

    // The timer is set again for every wait, so the limit applies to a pause between reads and not
    // to the whole body.
    trv_event_add_timer(c->read, clcf->client_body_timeout);

    if (trv_handle_read_event(c->read, 0) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return TRV_AGAIN;
}

/* bytes read beyond the body start the next request */

static trv_int_t
trv_http_copy_pipelined_header(trv_http_request_t *r, trv_buf_t *buf)
{
    // Appends the bytes between pos and last of buf to the header buffer, where parsing of the
    // next request will find them. If buf is the header buffer itself they are in place already.
    size_t n;
    trv_uint_t failed;
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_connection_t *hc;
    trv_http_core_srv_conf_t *cscf;

    b = r->header_in;
    n = buf->last - buf->pos;

    if (buf == b || n == 0) {
        return TRV_OK;
    }

    // With 3000 surplus bytes and 1000 free, the header buffer is exchanged for a large one. A
    // surplus beyond one large buffer is refused, as the bytes must stay contiguous.
    if (n > (size_t) (b->end - b->last)) {

        hc = r->http_connection;
        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            r, trv_http_core_module);

        if (n > cscf->large_client_header_buffers.size) {
            goto too_large;
        }

        cl = trv_http_take_large_header_buffer(
            r, cscf->large_client_header_buffers.size, 0, &failed);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        b = cl->buf;

        b->pos = b->start;
        b->last = b->start;

        // The link and the count change together, so that the connection knows about the buffer
        // now in use as header_in.
        cl->next = hc->busy;
        hc->busy = cl;
        hc->nbusy++;

        r->header_in = b;

        // Tested again against the real bounds of the buffer obtained, because the copy below
        // relies on them.
        if (n > (size_t) (b->end - b->last)) {
            goto too_large;
        }
    }

    b->last = trv_cpymem(b->last, buf->pos, n);
    // Marks the bytes as taken, so a repeated call with the same buffer finds nothing to copy.
    buf->pos += n;

    // They were counted when received, but belong to the request that follows.
    r->request_length -= n;

    return TRV_OK;

too_large:

    trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                  "too large pipelined header after reading body");

    return TRV_ERROR;
}

/* 100-continue */

static trv_int_t
trv_http_test_expect(trv_http_request_t *r)
{
    ssize_t n;
    trv_str_t *expect;

    // The interim response is for HTTP/1.1 clients that asked for it; older versions do not know
    // it, and HTTP/2 streams are not answered through the raw connection.
    if (r->expect_tested || r->headers_in.expect == NULL ||
        r->http_version < TRV_HTTP_VERSION_11 || r->stream) {
        return TRV_OK;
    }

    r->expect_tested = 1;

    expect = &r->headers_in.expect->value;

    if (expect->len != sizeof("100-continue") - 1 ||
        trv_strncasecmp(expect->data, (u_char *) "100-continue",
                        sizeof("100-continue") - 1) != 0) {
        return TRV_OK;
    }

    // Written straight to the connection, ahead of any response output, and expected to go out
    // whole in one call. A partial write is not continued.
    n = r->connection->send(r->connection,
                            (u_char *) "HTTP/1.1 100 Continue" CRLF CRLF,
                            sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1);

    if (n == (ssize_t) (sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1)) {
        return TRV_OK;
    }

    /* a fresh connection takes 25 bytes; anything less is a broken peer */

    r->connection->error = 1;

    return TRV_ERROR;
}

/* discarding */

trv_int_t
trv_http_discard_request_body(trv_http_request_t *r)
{
    // Returns TRV_OK both when the body is gone and when the rest will be dropped in the
    // background; discard_body tells the two apart. Failures come back as an HTTP status.
    u_char *pos;
    size_t size;
    trv_int_t rc;
    trv_event_t *rev;

    if (r != r->main || r->discard_body || r->request_body) {
        return TRV_OK;
    }

    if (r->stream) {
        /* the stream layer skips the data frames of such a stream */
        r->stream->skip_data = 1;
        return TRV_OK;
    }

    if (trv_http_test_expect(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rev = r->connection->read;

    // A timer left from an earlier stage must not fire while the body is dropped; the discard
    // handler sets its own.
    if (rev->timer_set) {
        trv_event_del_timer(rev);
    }

    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return TRV_OK;
    }

    size = r->header_in->last - r->header_in->pos;

    // A chunked body goes through the filter even when no byte has arrived, because that call
    // creates the parser's state and turns the content length into a positive amount to read.
    if (size || r->headers_in.chunked) {
        pos = r->header_in->pos;

        rc = trv_http_discard_request_body_filter(r, r->header_in);

        /* a dropped body was received all the same */
        r->request_length += r->header_in->pos - pos;

        if (rc != TRV_OK) {
            return rc;
        }

        if (r->headers_in.content_length_n == 0) {
            return TRV_OK;
        }
    }

    rc = trv_http_read_discarded_request_body(r);

    if (rc == TRV_OK) {
        r->lingering_close = 0;
        return TRV_OK;
    }

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* TRV_AGAIN: the rest is dropped as it arrives */

    r->read_event_handler = trv_http_discarded_request_body_handler;

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Keeps the request alive until the discard handler finalizes it. The flag set next stops
    // another read or discard from starting on the same body.
    r->count++;
    r->discard_body = 1;

    return TRV_OK;
}

void
trv_http_discarded_request_body_handler(trv_http_request_t *r)
{
    // Runs on each read event after the response side has moved on. Every path that ends the
    // dropping finalizes the request, matching the reference taken when it went to the background;
    // the remaining path waits again.
    trv_int_t rc;
    trv_msec_t timer;
    trv_event_t *rev;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;
    rev = c->read;

    if (rev->timedout) {
        c->timedout = 1;
        c->error = 1;
        trv_http_finalize_request(r, TRV_ERROR);
        return;
    }

    // The deadline is tested before reading, so a client that keeps sending cannot prolong the
    // request by doing so.
    if (r->lingering_time) {
        if (r->lingering_time <= trv_time()) {
            r->discard_body = 0;
            r->lingering_close = 0;
            trv_http_finalize_request(r, TRV_ERROR);
            return;
        }

        timer = (trv_msec_t) (r->lingering_time - trv_time());

    } else {
        timer = 0;
    }

    rc = trv_http_read_discarded_request_body(r);

    if (rc == TRV_OK) {
        // The flags are cleared before finalizing, so that code called from there no longer sees
        // an unread body.
        r->discard_body = 0;
        r->lingering_close = 0;
        r->lingering_time = 0;
        trv_http_finalize_request(r, TRV_DONE);
        return;
    }

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        c->error = 1;
        trv_http_finalize_request(r, TRV_ERROR);
        return;
    }

    /* TRV_AGAIN */

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        c->error = 1;
        trv_http_finalize_request(r, TRV_ERROR);
        return;
    }

    if (timer) {
        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        // From seconds to milliseconds: a deadline 30 seconds away gives 30000, which a lingering
        // timeout of 5000 cuts to 5000. A single pause is thus bounded by the timeout and the
        // total by the deadline.
        timer *= 1000;

        if (timer > clcf->lingering_timeout) {
            timer = clcf->lingering_timeout;
        }

        trv_event_add_timer(rev, timer);
    }
}

// Returns TRV_OK when nothing more is to be dropped, including after a closed or failed
// connection, TRV_AGAIN when it must wait, and a status for a malformed body.
static trv_int_t
trv_http_read_discarded_request_body(trv_http_request_t *r)
{
    size_t size;
    ssize_t n;
    trv_int_t rc;
    trv_buf_t b;
    trv_connection_t *c;
    u_char buffer[TRV_HTTP_DISCARD_BUFFER_SIZE];

    c = r->connection;

    // Zeroed so that leaving the loop before any read presents an empty buffer to the copy step at
    // the end.
    trv_memzero(&b, sizeof(trv_buf_t));
    b.temporary = 1;

    for (;;) {
        if (r->headers_in.content_length_n == 0) {
            break;
        }

        if (!c->read->ready) {
            return TRV_AGAIN;
        }

        // With 10000 bytes left, the reads ask for at most 4096, 4096 and then 1808. For a chunked
        // body the content length is just the parser's estimate, so a read may run past the end.
        size = (size_t) trv_min(r->headers_in.content_length_n,
                                TRV_HTTP_DISCARD_BUFFER_SIZE);

        n = c->recv(c, buffer, size);

        // No more of the body can arrive after an error or a close, so there is nothing left to
        // drop and the result is TRV_OK.
        if (n == TRV_ERROR) {
            c->error = 1;
            return TRV_OK;
        }

        if (n == TRV_AGAIN) {
            return TRV_AGAIN;
        }

        if (n == 0) {
            return TRV_OK;
        }

        /* what follows the body is taken off again as it is moved on */
        r->request_length += n;

        b.start = buffer;
        b.pos = buffer;
        b.last = buffer + n;
        b.end = buffer + sizeof(buffer);

        rc = trv_http_discard_request_body_filter(r, &b);

        if (rc != TRV_OK) {
            return rc;
        }

        if (b.pos < b.last) {
            /* the next request began in what was read */
            break;
        }
    }

    // The buffer lives on this function's stack, so bytes of a following request must be copied
    // out before returning.
    if (trv_http_copy_pipelined_header(r, &b) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = trv_http_block_reading;

    return TRV_OK;
}

// Moves b->pos over everything that belongs to the body and leaves the rest. It sets the content
// length to 0 at the body's end, which is what stops the read loop.
static trv_int_t
trv_http_discard_request_body_filter(trv_http_request_t *r, trv_buf_t *b)
{
    size_t size;
    trv_int_t rc;
    trv_http_request_body_t *rb;
    trv_http_core_srv_conf_t *cscf;

    if (!r->headers_in.chunked) {
        size = b->last - b->pos;

        // With 100 bytes in the buffer and 60 of the body left, pos advances by 60 and the other
        // 40 remain for the next request.
        if ((trv_off_t) size > r->headers_in.content_length_n) {
            b->pos += r->headers_in.content_length_n;
            r->headers_in.content_length_n = 0;

        } else {
            b->pos = b->last;
            r->headers_in.content_length_n -= size;
        }

        return TRV_OK;
    }

    rb = r->request_body;

    if (rb == NULL) {
        /* a body object only for the parser's state */

        rb = trv_pcalloc_type<trv_http_request_body_t>(r->pool);
        if (rb == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        rb->chunked = trv_pcalloc_type<trv_http_chunked_t>(r->pool);
        if (rb->chunked == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // Stored only after both allocations succeeded, so a later call that finds a body object
        // can rely on its parser state being present.
        r->request_body = rb;
    }

    for (;;) {

        rc = trv_http_parse_chunked(r, b, rb->chunked, 0);

        if (rc == TRV_OK) {
            /* chunk data: dropped */

            size = b->last - b->pos;

            // With 8 bytes buffered and 5 left in the chunk, 5 are skipped and the parser resumes
            // at the chunk's end. If fewer are buffered, the chunk's size keeps the remainder for
            // the next call.
            if ((trv_off_t) size > rb->chunked->size) {
                b->pos += (size_t) rb->chunked->size;
                rb->chunked->size = 0;

            } else {
                rb->chunked->size -= size;
                b->pos = b->last;
            }

            continue;
        }

        if (rc == TRV_DONE) {
            r->headers_in.content_length_n = 0;
            break;
        }

        if (rc == TRV_AGAIN) {
            /* what to read next */
            cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
                r, trv_http_core_module);

            // Keeps the count above zero, since the true length is unknown until the final chunk,
            // and lets each read fetch at least a header buffer's worth.
            r->headers_in.content_length_n =
                trv_max(rb->chunked->length,
                        (trv_off_t) cscf->large_client_header_buffers.size);
            break;
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent invalid chunked body");

        return TRV_HTTP_BAD_REQUEST;
    }

    return TRV_OK;
}

/* the filters */

static trv_int_t
trv_http_request_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    // A NULL chain brings no data but still runs the whole filter chain, which is how buffers held
    // back by a filter get another chance to move.
    if (r->headers_in.chunked) {
        return trv_http_request_body_chunked_filter(r, in);
    }

    return trv_http_request_body_length_filter(r, in);
}

/* a zeroed buffer from the body's free links, tagged as ours */
static trv_chain_t *
trv_http_request_body_link(trv_http_request_t *r)
{
    trv_buf_t *b;
    trv_chain_t *tl;

    tl = trv_chain_get_free_buf(r->pool, &r->request_body->free);
    if (tl == NULL) {
        return NULL;
    }

    b = tl->buf;

    // A recycled buffer still carries its former flags and pointers; an old last_buf, for one,
    // would end the body too early.
    trv_memzero(b, sizeof(trv_buf_t));

    b->tag = TRV_HTTP_BODY_TAG;

    return tl;
}

// Emits one descriptor for each input buffer and moves the input's pos past what it took. Whatever
// then lies between pos and last of the input is not part of this body.
static trv_int_t
trv_http_request_body_length_filter(trv_http_request_t *r, trv_chain_t *in)
{
    size_t size;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t *cl, *tl, *out, **ll;
    trv_http_request_body_t *rb;

    rb = r->request_body;

    out = NULL;
    ll = &out;

    if (rb->rest == -1) {
        rb->rest = r->headers_in.content_length_n;

        // With a length of zero the loop below stops at once, so the buffer that marks the end has
        // to be made here.
        if (rb->rest == 0) {
            tl = trv_http_request_body_link(r);
            if (tl == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            tl->buf->last_buf = 1;

            *ll = tl;
            ll = &tl->next;
        }
    }

    for (cl = in; cl; cl = cl->next) {

        if (rb->rest == 0) {
            break;
        }

        tl = trv_http_request_body_link(r);
        if (tl == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        b = tl->buf;

        b->temporary = 1;
        b->start = cl->buf->pos;
        b->pos = cl->buf->pos;
        b->last = cl->buf->last;
        b->end = cl->buf->end;
        b->flush = r->request_body_no_buffering;

        size = cl->buf->last - cl->buf->pos;

        // The comparison is strict, so an exact fit takes the other branch and gets last_buf. With
        // rest at 50, a buffer of 80 yields 50 bytes marked as last and leaves 30 behind.
        if ((trv_off_t) size < rb->rest) {
            cl->buf->pos = cl->buf->last;
            rb->rest -= size;

        } else {
            cl->buf->pos += (size_t) rb->rest;
            rb->rest = 0;
            b->last = cl->buf->pos;
            b->last_buf = 1;
        }

        *ll = tl;
        ll = &tl->next;
    }

    rc = trv_http_top_request_body_filter(r, out);

    // Sorting has to wait until the filters have run, as they decide which buffers are finished.
    // The read loop looks at the busy list made here before it reuses its buffer.
    trv_chain_update_chains(r->pool, &rb->free, &rb->busy, &out,
                            TRV_HTTP_BODY_TAG);

    return rc;
}

// Cuts the payload out of the chunk framing. The parser's state lives in rb->chunked, so a chunk
// header or chunk split between two reads continues where it stopped.
static trv_int_t
trv_http_request_body_chunked_filter(trv_http_request_t *r, trv_chain_t *in)
{
    size_t size;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t *cl, *out, *tl, **ll;
    trv_http_chunked_t *ch;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;

    rb = r->request_body;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    if (rb->rest == -1) {
        rb->chunked = trv_pcalloc_type<trv_http_chunked_t>(r->pool);
        if (rb->chunked == NULL) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        /* from now on it counts the decoded body */
        r->headers_in.content_length_n = 0;
        // Not a real remainder, just how much to ask for next. It stays above zero until the
        // parser reports the end of the body.
        rb->rest = cscf->large_client_header_buffers.size;
    }

    ch = rb->chunked;

    out = NULL;
    ll = &out;

    for (cl = in; cl; cl = cl->next) {

        // Small chunks may be joined only to data in the same input buffer, so each new one starts
        // without a predecessor.
        b = NULL;

        for (;;) {

            rc = trv_http_parse_chunked(r, cl->buf, ch, 0);

            if (rc == TRV_OK) {

                /* chunk data */

                clcf =
                    (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
                        r, trv_http_core_module);

                // Checked against the announced size, before the data is taken. With a limit of
                // 1000 and 900 bytes decoded, a chunk of 200 fails as 100 < 200. Subtracting
                // avoids a sum that a huge chunk size could overflow; a limit of 0 turns the check
                // off.
                if (clcf->client_max_body_size &&
                    clcf->client_max_body_size -
                            r->headers_in.content_length_n <
                        ch->size) {
                    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                                  "client intended to send too large chunked "
                                  "body: %O+%O bytes",
                                  r->headers_in.content_length_n, ch->size);

                    r->lingering_close = 1;

                    return TRV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                }

                /*
                 * The data has not arrived yet: an empty buffer would be
                 * saved and then handed out again for later data, which
                 * would then appear in the body twice.
                 */
                if (cl->buf->pos == cl->buf->last) {
                    continue;
                }

                if (b && ch->size <= TRV_HTTP_BODY_SMALL_CHUNK &&
                    cl->buf->last - cl->buf->pos >= ch->size) {

                    /* a small whole chunk joins the previous data */

                    size = (size_t) ch->size;

                    // If the previous data ends at offset 10 and five bytes of framing follow, the
                    // chunk at 15 moves down to 10. The move goes towards lower addresses over
                    // framing already parsed, and the ranges may overlap, hence memmove.
                    trv_memmove(b->last, cl->buf->pos, size);
                    b->last += size;
                    cl->buf->pos += size;

                    r->headers_in.content_length_n += size;
                    ch->size = 0;

                    continue;
                }

                tl = trv_http_request_body_link(r);
                if (tl == NULL) {
                    return TRV_HTTP_INTERNAL_SERVER_ERROR;
                }

                b = tl->buf;

                b->temporary = 1;
                b->start = cl->buf->pos;
                b->pos = cl->buf->pos;
                b->last = cl->buf->last;
                b->end = cl->buf->end;
                b->flush = r->request_body_no_buffering;

                *ll = tl;
                ll = &tl->next;

                size = cl->buf->last - cl->buf->pos;

                // The chunk ends inside this buffer, so just its own bytes are taken; otherwise
                // all of them are, and the size left in the chunk is carried over.
                if ((trv_off_t) size > ch->size) {
                    cl->buf->pos += (size_t) ch->size;
                    r->headers_in.content_length_n += ch->size;
                    ch->size = 0;

                } else {
                    ch->size -= size;
                    r->headers_in.content_length_n += size;
                    cl->buf->pos = cl->buf->last;
                }

                // Cuts the buffer back to the bytes taken from this chunk, since it was first set
                // to reach the end of the input.
                b->last = cl->buf->pos;

                continue;
            }

            if (rc == TRV_DONE) {

                /* the last chunk and the trailer */

                rb->rest = 0;

                // The end is known only once the trailer has been parsed, after the last data
                // buffer was queued, so it travels in an empty buffer of its own.
                tl = trv_http_request_body_link(r);
                if (tl == NULL) {
                    return TRV_HTTP_INTERNAL_SERVER_ERROR;
                }

                tl->buf->last_buf = 1;

                *ll = tl;
                ll = &tl->next;

                break;
            }

            if (rc == TRV_AGAIN) {
                /* how much to read next */
                rb->rest =
                    trv_max(ch->length,
                            (trv_off_t) cscf->large_client_header_buffers.size);
                break;
            }

            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "client sent invalid chunked body");

            return TRV_HTTP_BAD_REQUEST;
        }

        // Input behind the final chunk is left untouched for the next request.
        if (rb->rest == 0) {
            break;
        }
    }

    rc = trv_http_top_request_body_filter(r, out);

    trv_chain_update_chains(r->pool, &rb->free, &rb->busy, &out,
                            TRV_HTTP_BODY_TAG);

    return rc;
}

/* the last filter of the chain: keep the body in memory or in a file */

trv_int_t
trv_http_request_body_save_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_buf_t *b;
    trv_chain_t *cl, *tl, **ll;
    trv_http_request_body_t *rb;

    rb = r->request_body;

    ll = &rb->bufs;

    // Finds the tail, because the pieces of one body arrive over several calls and must keep their
    // order.
    for (cl = rb->bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for (cl = in; cl; cl = cl->next) {

        if (cl->buf->last_buf) {
            if (rb->last_saved) {
                trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                              "duplicate last buf in save filter");
                *ll = NULL;
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->last_saved = 1;
        }

        // Fresh links are used because the incoming ones belong to the filters' own free and busy
        // lists. The buffers themselves are shared, not copied.
        tl = trv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            *ll = NULL;
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        tl->buf = cl->buf;
        *ll = tl;
        ll = &tl->next;
    }

    *ll = NULL;

    // The consumer takes the pieces from rb->bufs directly, so nothing is written to a file in
    // this mode.
    if (r->request_body_no_buffering) {
        return TRV_OK;
    }

    if (rb->rest > 0) {

        /* the read buffer is about to be reused */

        if (rb->bufs && rb->buf && rb->buf->last == rb->buf->end &&
            trv_http_write_request_body(r) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return TRV_OK;
    }

    if (!rb->last_saved) {
        return TRV_OK;
    }

    // Once a part has gone to the file, the remainder has to follow, so that the body is found in
    // one place and in order.
    if (rb->temp_file || r->request_body_in_file_only) {

        if (rb->bufs && rb->bufs->buf->in_file) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "body already in file");
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (trv_http_write_request_body(r) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The whole list is replaced by one buffer that covers the file from 0, the zeroed start,
        // to the offset. For an empty body the offset is 0 and no file buffer is made.
        if (rb->temp_file->offset != 0) {

            b = trv_calloc_buf(r->pool);
            if (b == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            b->in_file = 1;
            b->file_last = rb->temp_file->offset;
            b->file = &rb->temp_file->file;

            cl = trv_alloc_chain_link(r->pool);
            if (cl == NULL) {
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            cl->buf = b;
            cl->next = NULL;

            rb->bufs = cl;
        }
    }

    return TRV_OK;
}

// Appends the saved buffers to the temporary file and empties rb->bufs. The file record is set up
// by the first call and kept, so later calls continue the same file.
static trv_int_t
trv_http_write_request_body(trv_http_request_t *r)
{
    ssize_t n;
    trv_chain_t *cl, *ln;
    trv_temp_file_t *tf;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;

    rb = r->request_body;

    if (rb->temp_file == NULL) {
        tf = trv_pcalloc_type<trv_temp_file_t>(r->pool);
        if (tf == NULL) {
            return TRV_ERROR;
        }

        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        tf->file.fd = TRV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = clcf->client_body_temp_path;
        tf->pool = r->pool;
        tf->warn = (char *) "a client request body is buffered to a "
                            "temporary file";
        tf->log_level = r->request_body_file_log_level;
        tf->persistent = r->request_body_in_persistent_file;
        tf->clean = r->request_body_in_clean_file;

        if (r->request_body_file_group_access) {
            tf->access = 0660;
        }

        rb->temp_file = tf;

        // With no bytes to write, the file would not come into being through writing, so it is
        // created explicitly, and its log message is issued here as well.
        if (rb->bufs == NULL ||
            (rb->bufs->next == NULL && trv_buf_size(rb->bufs->buf) == 0)) {

            /* an empty body still gets its file */

            if (trv_create_temp_file(&tf->file, tf->path, tf->pool,
                                     tf->persistent, tf->clean,
                                     tf->access) != TRV_OK) {
                return TRV_ERROR;
            }

            if (tf->log_level) {
                trv_log_error(tf->log_level, tf->file.log, 0, "%s %V", tf->warn,
                              &tf->file.name);
            }

            return TRV_OK;
        }
    }

    if (rb->bufs == NULL) {
        return TRV_OK;
    }

    n = trv_write_chain_to_temp_file(rb->temp_file, rb->bufs);

    if (n == TRV_ERROR) {
        return TRV_ERROR;
    }

    // Serves both as the position for the next append and, at the end, as the length of the body
    // in the file.
    rb->temp_file->offset += n;

    /* written: the buffers are consumed and their links go back */

    for (cl = rb->bufs; cl; /* void */) {
        // An empty range shows the filters' bookkeeping that the buffer is finished, which lets
        // the read loop rewind its memory.
        cl->buf->pos = cl->buf->last;

        ln = cl;
        cl = cl->next;
        // The successor is fetched before this call, because a link given back to the pool may be
        // reused.
        trv_free_chain(r->pool, ln);
    }

    rb->bufs = NULL;

    return TRV_OK;
}
