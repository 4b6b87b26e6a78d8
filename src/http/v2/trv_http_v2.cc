/*
 * Turns the bytes of one client connection into HTTP/2 frames and queues the answers.
 * trv_http_v2_init sets the connection up and hands over to trv_http_v2_read_handler, which passes
 * each read to the current state function until the input is used up; a state returns the next
 * position, or NULL once it has ended the connection, after which the connection object must not
 * be touched. Replies go into a queue that trv_http_v2_output_queue links and sends. When no
 * stream is processing, control moves to keep-alive, idling or the lingering close. Streams and
 * handlers share the windows, the queue and the blocked flag.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "trv_event_posted.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_v2.h"
#include "trv_process_cycle.h"
#include "trv_socket.h"

/*
 * An HTTP/2 connection: the server's SETTINGS, the client preface and a
 * resumable frame reader with its flood limits, the HPACK header-block
 * states, and the writing side (control frames, the output queue, keep-alive
 * and idle states, GOAWAY and the lingering close).
 *
 * The receive buffer is one per process; whatever a state cannot finish is
 * kept in the connection's 16-byte state buffer until the next read.
 */

#define TRV_HTTP_V2_FLOOD_ALLOWANCE 1048576
// Reads that one event may spend in trv_http_v2_lingering_close_handler before it gives way to
// other connections.
#define TRV_HTTP_V2_LINGERING_READS 16

static void trv_http_v2_pool_cleanup(void *data);

static u_char *trv_http_v2_state_preface(trv_http_v2_connection_t *h2c,
                                         u_char *pos, u_char *end);
static u_char *trv_http_v2_state_preface_end(trv_http_v2_connection_t *h2c,
                                             u_char *pos, u_char *end);
static u_char *trv_http_v2_state_head(trv_http_v2_connection_t *h2c,
                                      u_char *pos, u_char *end);
static u_char *trv_http_v2_state_data(trv_http_v2_connection_t *h2c,
                                      u_char *pos, u_char *end);
static u_char *trv_http_v2_state_priority(trv_http_v2_connection_t *h2c,
                                          u_char *pos, u_char *end);
static u_char *trv_http_v2_state_rst_stream(trv_http_v2_connection_t *h2c,
                                            u_char *pos, u_char *end);
static u_char *trv_http_v2_state_settings(trv_http_v2_connection_t *h2c,
                                          u_char *pos, u_char *end);
static u_char *trv_http_v2_state_settings_params(trv_http_v2_connection_t *h2c,
                                                 u_char *pos, u_char *end);
static u_char *trv_http_v2_state_push_promise(trv_http_v2_connection_t *h2c,
                                              u_char *pos, u_char *end);
static u_char *trv_http_v2_state_ping(trv_http_v2_connection_t *h2c,
                                      u_char *pos, u_char *end);
static u_char *trv_http_v2_state_goaway(trv_http_v2_connection_t *h2c,
                                        u_char *pos, u_char *end);
static u_char *trv_http_v2_state_window_update(trv_http_v2_connection_t *h2c,
                                               u_char *pos, u_char *end);
static u_char *trv_http_v2_state_continuation(trv_http_v2_connection_t *h2c,
                                              u_char *pos, u_char *end);

static trv_int_t trv_http_v2_adjust_windows(trv_http_v2_connection_t *h2c,
                                            ssize_t delta);
static void trv_http_v2_wake_stream_write(trv_http_v2_stream_t *stream);
static void trv_http_v2_lingering_close(trv_http_v2_connection_t *h2c);
static void trv_http_v2_lingering_close_ssl(trv_connection_t *c);

// Indexed directly by the type octet of a frame head, so the order is that of the protocol's type
// numbers: DATA is 0, HEADERS 1, up to CONTINUATION at 9. Two entries swapped would send payloads
// to the wrong parser.
static const trv_http_v2_handler_pt trv_http_v2_frame_states[] = {
    trv_http_v2_state_data,          trv_http_v2_state_headers,
    trv_http_v2_state_priority,      trv_http_v2_state_rst_stream,
    trv_http_v2_state_settings,      trv_http_v2_state_push_promise,
    trv_http_v2_state_ping,          trv_http_v2_state_goaway,
    trv_http_v2_state_window_update, trv_http_v2_state_continuation};

// Also the bound that trv_http_v2_state_head tests before it indexes the table.
#define TRV_HTTP_V2_FRAME_STATES                                               \
    (sizeof(trv_http_v2_frame_states) / sizeof(trv_http_v2_handler_pt))

// Guards the count alone; the order of the entries is not checked by the compiler.
static_assert(TRV_HTTP_V2_FRAME_STATES == 10, "frame types 0 to 9");

// The settings come from the connection's own context. A stream's request can have a server
// configuration of its own, which is why trv_http_v2_field_limit asks the request when there is
// one.
static trv_http_v2_srv_conf_t *
trv_http_v2_srv(trv_http_v2_connection_t *h2c)
{
    return (trv_http_v2_srv_conf_t *)
        h2c->http_connection->conf_ctx->srv_conf[trv_http_v2_module.ctx_index];
}

static trv_http_core_srv_conf_t *
trv_http_v2_core_srv(trv_http_v2_connection_t *h2c)
{
    return (trv_http_core_srv_conf_t *) h2c->http_connection->conf_ctx
        ->srv_conf[trv_http_core_module.ctx_index];
}

static trv_http_core_loc_conf_t *
trv_http_v2_core_loc(trv_http_v2_connection_t *h2c)
{
    return (trv_http_core_loc_conf_t *) h2c->http_connection->conf_ctx
        ->loc_conf[trv_http_core_module.ctx_index];
}

static trv_http_v2_main_conf_t *
trv_http_v2_main(trv_http_v2_connection_t *h2c)
{
    return (trv_http_v2_main_conf_t *)
        h2c->http_connection->conf_ctx->main_conf[trv_http_v2_module.ctx_index];
}

/* start */

void
trv_http_v2_init(trv_event_t *rev)
{
    // Runs once, when a connection turns out to speak HTTP/2. Until the cleanup is registered a
    // failure must undo the pool by hand; afterwards closing the connection is enough. The steps
    // at the end hand the connection's events to the HTTP/2 handlers and feed in the bytes that
    // were read before the switch.
    u_char *p, *end;
    trv_connection_t *c;
    trv_pool_cleanup_t *cln;
    trv_http_connection_t *hc;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_v2_main_conf_t *h2mcf;
    trv_http_v2_connection_t *h2c;
    trv_http_core_srv_conf_t *cscf;

    c = (trv_connection_t *) rev->data;
    // At this point c->data still holds the HTTP connection; further down it is replaced by the
    // HTTP/2 one, which the handlers here expect to find.
    hc = (trv_http_connection_t *) c->data;

    c->log->action = "processing HTTP/2 connection";

    h2mcf = (trv_http_v2_main_conf_t *)
                hc->conf_ctx->main_conf[trv_http_v2_module.ctx_index];

    // Made by the first HTTP/2 connection that needs it, from the cycle's pool and not the
    // connection's, because later connections go on using it after this one is closed.
    if (h2mcf->recv_buffer == NULL) {
        h2mcf->recv_buffer = (u_char *) trv_palloc(
            ((trv_cycle_t *) trv_cycle)->pool, h2mcf->recv_buffer_size);
        if (h2mcf->recv_buffer == NULL) {
            trv_http_close_connection(c);
            return;
        }
    }

    // Zeroed memory matters here: the output queue, the free frames, the idle count, the byte
    // counts and the goaway flag all start from zero without being set below.
    h2c = trv_pcalloc_type<trv_http_v2_connection_t>(c->pool);
    if (h2c == NULL) {
        trv_http_close_connection(c);
        return;
    }

    h2c->connection = c;
    h2c->http_connection = hc;

    // The client starts with the protocol's default window for what we send. The receive side is
    // set to the maximum at once because the WINDOW_UPDATE queued below announces exactly that
    // difference.
    h2c->send_window = TRV_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = TRV_HTTP_V2_MAX_WINDOW;

    h2c->init_window = TRV_HTTP_V2_DEFAULT_WINDOW;

    h2c->frame_size = TRV_HTTP_V2_DEFAULT_FRAME_SIZE;

    h2scf = trv_http_v2_srv(h2c);

    // A budget that trv_http_v2_state_priority spends. The frame that brings it to 0 ends the
    // connection, so from a start of 100 with nothing added the 99th PRIORITY frame passes and the
    // 100th does not.
    h2c->priority_limit = trv_max(h2scf->concurrent_streams, 100);

    // Separate from the connection's pool so that it can be destroyed while the connection idles
    // and made again by trv_http_v2_idle_handler.
    h2c->pool = trv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        trv_http_close_connection(c);
        return;
    }

    cln = trv_pool_cleanup_add(c->pool, 0);
    if (cln == NULL) {
        // The cleanup that would free this pool could not be registered, so it is destroyed here.
        trv_destroy_pool(h2c->pool);
        trv_http_close_connection(c);
        return;
    }

    cln->handler = trv_http_v2_pool_cleanup;
    cln->data = h2c;

    // One list head per bucket, a mask of 31 giving 32 of them, zeroed so that the lists start
    // empty. The array lies in the connection's pool because it has to outlive the HTTP/2 pool,
    // which goes when the connection idles.
    h2c->streams_index = (trv_http_v2_node_t **) trv_pcalloc(
        c->pool,
        (h2scf->streams_index_mask + 1) * sizeof(trv_http_v2_node_t *));
    if (h2c->streams_index == NULL) {
        trv_http_close_connection(c);
        return;
    }

    // Queued before anything else, since the protocol requires SETTINGS to be the server's first
    // frame. Nothing is written yet; the queue is sent by the read handler or on finalising.
    if (trv_http_v2_send_settings(h2c) == TRV_ERROR) {
        trv_http_close_connection(c);
        return;
    }

    // SETTINGS cannot change the connection's window, so it is raised by an update on stream 0.
    // With the protocol's 2147483647 and 65535 the increment is 2147418112.
    if (trv_http_v2_send_window_update(
            h2c, 0, TRV_HTTP_V2_MAX_WINDOW - TRV_HTTP_V2_DEFAULT_WINDOW) ==
        TRV_ERROR) {
        trv_http_close_connection(c);
        return;
    }

    h2c->state.handler = trv_http_v2_state_preface;

    // These must be ready before the first byte is parsed: a WINDOW_UPDATE walks the waiting queue
    // and a PRIORITY frame may append to the closed one.
    trv_queue_init(&h2c->waiting);
    trv_queue_init(&h2c->dependencies);
    trv_queue_init(&h2c->closed);

    c->data = h2c;

    // A process that is shutting down takes no new work: with no stream open this sends a GOAWAY
    // and goes on to the lingering close.
    if (trv_exiting) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = trv_http_v2_read_handler;
    c->write->handler = trv_http_v2_write_handler;

    // Bounds the wait for the client preface. A timer already running is kept, so that the switch
    // to HTTP/2 does not give the client extra time; trv_http_v2_state_preface_end removes it.
    if (!rev->timer_set) {
        cscf = trv_http_v2_core_srv(h2c);
        trv_event_add_timer(rev, cscf->client_header_timeout);
    }

    c->idle = 1;
    trv_reusable_connection(c, 0);

    // Bytes read before the protocol was known are parsed first, in place. The buffer may be
    // empty, hence a test before the first step, unlike the loop in the read handler. A state that
    // needs more input saves the rest and returns end, which also leaves this loop.
    if (c->buffer) {
        p = c->buffer->pos;
        end = c->buffer->last;

        h2c->total_bytes += end - p;

        while (p < end) {
            p = h2c->state.handler(h2c, p, end);

            if (p == NULL) {
                return;
            }
        }

        // The bytes are now consumed or copied to the state buffer, so the old buffer must not
        // offer them again.
        c->buffer->pos = end;
    }

    // Called even when no event is pending: it reads only if the event is ready, but it also
    // registers the event and sends the queued SETTINGS.
    trv_http_v2_read_handler(rev);
}

/* reading */

void
trv_http_v2_read_handler(trv_event_t *rev)
{
    // One pass over the input: the bytes saved last time are put in front of what is received, the
    // states run until that is used up, and then the event is registered again, the queue is sent
    // and, with no stream left, the keep-alive step is taken. A return in the middle means that
    // the connection has been finalised.
    u_char *p, *end;
    size_t available;
    ssize_t n;
    trv_connection_t *c;
    trv_http_v2_main_conf_t *h2mcf;
    trv_http_v2_connection_t *h2c;

    c = (trv_connection_t *) rev->data;
    h2c = (trv_http_v2_connection_t *) c->data;

    if (rev->timedout) {
        trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
        return;
    }

    // While blocked is set, a failed send does not post a write event, because the caller sees the
    // error and finalises the connection itself. The count of new streams starts over with each
    // event.
    h2c->blocked = 1;
    h2c->new_streams = 0;
    h2c->reread = 0;

    // Something outside asked for the connection to be closed. With no stream processing it ends
    // now; otherwise a GOAWAY is sent, once, and the open streams are allowed to finish.
    if (c->close) {
        c->close = 0;

        if (c->error || h2c->processing == 0) {
            trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
            return;
        }

        if (!h2c->goaway) {
            h2c->goaway = 1;

            if (trv_http_v2_send_goaway(h2c, TRV_HTTP_V2_NO_ERROR) ==
                TRV_ERROR) {
                trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
                return;
            }

            if (trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {
                trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
                return;
            }
        }

        /*
         * The streams already open go on: their bodies still arrive through
         * this handler, so the reading below continues.
         */
    }

    h2mcf = trv_http_v2_main(h2c);

    // Room is kept for the saved bytes that are copied in front, so both parts fit together. With
    // a buffer of 262144 bytes and 16 saved ones at most, a read may bring 262128.
    available = h2mcf->recv_buffer_size - TRV_HTTP_V2_STATE_BUFFER_SIZE;

    /*
     * Only a ready event is read: under completion ports a read of one that
     * is not ready would post a second operation beside the pending one.
     */
    while (rev->ready) {
        // The unfinished bytes of the previous read come first, so a state sees its input in one
        // piece even when it arrived in several.
        p = h2mcf->recv_buffer;
        end = trv_cpymem(p, h2c->state.buffer, h2c->state.buffer_used);

        n = c->recv(c, end, available);

        // The saved bytes are still in the state buffer, whose count is cleared only after new
        // bytes have come, so nothing is lost by leaving here.
        if (n == TRV_AGAIN) {
            break;
        }

        // A close between frames with no stream open is a normal end and is not logged.
        if (n == 0 && (h2c->state.incomplete || h2c->processing)) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client prematurely closed connection");
        }

        // With the error flag set, finalising sends no GOAWAY to a peer that is gone; it closes
        // the connection or fails the open streams.
        if (n == 0 || n == TRV_ERROR) {
            c->error = 1;
            trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
            return;
        }

        end += n;

        // Cleared before the states run, because any of them may save a new remainder.
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        // Set only while the states run, and only for a TLS connection with a buffer, so that
        // output they cause can collect there and go out in one send after the loop.
        h2c->gather = (c->ssl && c->ssl->buffer);

        // At least one byte was received, so the first step needs no test. Each state must either
        // advance or save its remainder and return end, or this loop would not finish.
        do {
            p = h2c->state.handler(h2c, p, end);

            if (p == NULL) {
                return;
            }

        } while (p != end);

        h2c->gather = 0;

        h2c->total_bytes += n;

        // Compares everything transferred, the control frames sent included, with what counted as
        // payload. With no payload at all the limit is met at 8388616 bytes, an eighth of which is
        // 1048577, one above the allowance. Dividing instead of multiplying the payload avoids a
        // large product.
        if (h2c->total_bytes / 8 >
            h2c->payload_bytes + TRV_HTTP_V2_FLOOD_ALLOWANCE) {
            trv_log_error(TRV_LOG_INFO, c->log, 0, "http2 flood detected");
            trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
            return;
        }

        if ((trv_event_flags & TRV_USE_IOCP_EVENT) && rev->ready &&
            (size_t) n < available) {
            /*
             * Completion ports leave the event ready until a read finds
             * nothing: a short read ends this event as it does under the
             * other methods, and the rest is read when the posted event
             * runs, so that streams opened per read event stay counted.
             */
            trv_post_event(rev, &trv_posted_events);
            // Tells trv_http_v2_idle_handler that the posted event carries on with this input, so
            // that it is not counted as another wake-up of an idle connection.
            h2c->reread = 1;
            break;
        }
    }

    // Done after the loop, when the event is known to be drained or posted, so that the next
    // arrival is reported.
    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    /* the queue, and what the streams staged in the TLS buffer */

    if ((h2c->last_out || c->buffered) &&
        trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    // Frames are left over; trv_http_v2_write_handler sends them and takes the keep-alive step in
    // its turn.
    if (h2c->last_out) {
        return;
    }

    if (h2c->processing == 0) {
        trv_http_v2_handle_connection(h2c);
    }
}

/* state machine helpers */

u_char *
trv_http_v2_state_save(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                       trv_http_v2_handler_pt handler)
{
    // Parks at most 16 unparsed bytes and names the state that is to see them again. Returning end
    // tells the read loop that the input is used up. The copy is needed because the next
    // connection's read overwrites the receive buffer. States that consume what they have, such as
    // the skip, save zero bytes and use this just to record the handler.
    size_t size;

    size = (size_t) (end - pos);

    // A state that waits for a fixed small piece cannot leave this much, so a larger remainder
    // means that a state has not consumed what it should have.
    if (size > TRV_HTTP_V2_STATE_BUFFER_SIZE) {
        trv_log_error(TRV_LOG_ALERT, h2c->connection->log, 0,
                      "state buffer overflow: %uz bytes required", size);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    trv_memcpy(h2c->state.buffer, pos, size);

    h2c->state.buffer_used = size;
    h2c->state.handler = handler;
    // Keeps the HTTP/2 pool alive in trv_http_v2_handle_connection and makes a close at this point
    // count as premature.
    h2c->state.incomplete = 1;

    return end;
}

// Saves in the middle of a header block and also bounds the wait: the stream's read timer is
// started at the first pause and not restarted at later ones, so headers that trickle in share one
// client_header_timeout. A block without a stream has no request to time.
u_char *
trv_http_v2_state_headers_save(trv_http_v2_connection_t *h2c, u_char *pos,
                               u_char *end, trv_http_v2_handler_pt handler)
{
    trv_event_t *ev;
    trv_http_request_t *r;
    trv_http_core_srv_conf_t *cscf;

    if (h2c->state.stream) {
        r = h2c->state.stream->request;
        ev = r->connection->read;

        if (!ev->timer_set) {
            cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
                r, trv_http_core_module);
            trv_event_add_timer(ev, cscf->client_header_timeout);
        }
    }

    return trv_http_v2_state_save(h2c, pos, end, handler);
}

// The normal end of a frame: forgets the stream and expects a frame head next. The position must
// not lie beyond the input, which would mean that a state consumed bytes it was not given.
u_char *
trv_http_v2_state_complete(trv_http_v2_connection_t *h2c, u_char *pos,
                           u_char *end)
{
    if (pos > end) {
        trv_log_error(TRV_LOG_ALERT, h2c->connection->log, 0,
                      "receive buffer overrun");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = NULL;
    h2c->state.handler = trv_http_v2_state_head;

    return pos;
}

// For a DATA frame that is dropped. The padding was split from the length, so it is added back
// before skipping: a 100-byte payload with 10 bytes of padding has length 89 and padding 10 after
// its pad octet, and 99 bytes remain to pass over.
u_char *
trv_http_v2_state_skip_padded(trv_http_v2_connection_t *h2c, u_char *pos,
                              u_char *end)
{
    h2c->state.length += h2c->state.padding;
    h2c->state.padding = 0;

    return trv_http_v2_state_skip(h2c, pos, end);
}

// Discards the rest of a payload across as many reads as it takes. With 100 bytes to skip and 40
// in hand the length drops to 60, nothing is saved, and the state runs again on the next read.
u_char *
trv_http_v2_state_skip(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    size_t size;

    size = (size_t) (end - pos);

    if (size < h2c->state.length) {
        h2c->state.length -= size;
        return trv_http_v2_state_save(h2c, end, end, trv_http_v2_state_skip);
    }

    return trv_http_v2_state_complete(h2c, pos + h2c->state.length, end);
}

// Finalises the connection and returns NULL so that a state can end with this call. The states
// return it at once, since the connection may already be freed.
u_char *
trv_http_v2_connection_error(trv_http_v2_connection_t *h2c, trv_uint_t err)
{
    trv_http_v2_finalize_connection(h2c, err);

    return NULL;
}

/*
 * A stream the client has not opened: an even one (the server opens none)
 * or one above the last it opened. Only HEADERS and PRIORITY may name it.
 * After GOAWAY new streams are not served, so their frames are skipped.
 */
static trv_uint_t
trv_http_v2_idle_stream(trv_http_v2_connection_t *h2c)
{
    // With 7 as the last stream opened, 9 and 4 are idle while 5 is merely closed. The result
    // decides between a connection error and quietly skipping the frame.
    return !h2c->goaway &&
           (h2c->state.sid % 2 == 0 || h2c->state.sid > h2c->last_sid);
}

/* preface and frame head */

static u_char *
trv_http_v2_state_preface(trv_http_v2_connection_t *h2c, u_char *pos,
                          u_char *end)
{
    static const u_char preface[] = TRV_HTTP_V2_PREFACE_START;

    // The whole preface is 24 bytes, so waiting for it could leave up to 23, more than the 16-byte
    // state buffer holds. Checking it in two parts keeps both remainders small, and the second
    // state resumes by itself if the input breaks off between them.
    if ((size_t) (end - pos) < sizeof(preface) - 1) {
        return trv_http_v2_state_save(h2c, pos, end, trv_http_v2_state_preface);
    }

    if (trv_memcmp(pos, preface, sizeof(preface) - 1) != 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "invalid connection preface");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    return trv_http_v2_state_preface_end(h2c, pos + sizeof(preface) - 1, end);
}

// Second half of the preface check. When it matches, the same input goes straight on as the first
// frame head, since clients usually send their SETTINGS along with the preface.
static u_char *
trv_http_v2_state_preface_end(trv_http_v2_connection_t *h2c, u_char *pos,
                              u_char *end)
{
    static const u_char preface[] = TRV_HTTP_V2_PREFACE_END;

    if ((size_t) (end - pos) < sizeof(preface) - 1) {
        return trv_http_v2_state_save(h2c, pos, end,
                                      trv_http_v2_state_preface_end);
    }

    if (trv_memcmp(pos, preface, sizeof(preface) - 1) != 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "invalid connection preface");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    /*
     * The header time-out was the preface's; from here on keepalive_timeout
     * bounds a connection that opens no stream.
     */
    if (h2c->connection->read->timer_set) {
        trv_event_del_timer(h2c->connection->read);
    }

    return trv_http_v2_state_head(h2c, pos + sizeof(preface) - 1, end);
}

// Reads the nine-octet frame head: 24 bits of length, then type, flags and the stream identifier.
// The first four octets are taken as one number that yields both length and type, so 00 00 08 06
// is a PING of 8 bytes. Everything the frame's own state needs is left in the state structure,
// where it survives a wait for more input.
static u_char *
trv_http_v2_state_head(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    uint32_t head;
    trv_uint_t type;

    if (end - pos < TRV_HTTP_V2_FRAME_HEADER_SIZE) {
        return trv_http_v2_state_save(h2c, pos, end, trv_http_v2_state_head);
    }

    head = trv_http_v2_parse_uint32(pos);

    h2c->state.length = trv_http_v2_parse_length(head);
    h2c->state.flags = pos[4];
    h2c->state.sid = trv_http_v2_parse_sid(&pos[5]);
    // Left over from an earlier padded frame otherwise; the DATA state sets it only when the flag
    // is present.
    h2c->state.padding = 0;

    pos += TRV_HTTP_V2_FRAME_HEADER_SIZE;

    type = trv_http_v2_parse_type(head);

    // The protocol lets new frame types be added, so one that is not known is passed over and is
    // no error.
    if (type >= TRV_HTTP_V2_FRAME_STATES) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent frame with unknown type %ui", type);
        return trv_http_v2_state_skip(h2c, pos, end);
    }

    return trv_http_v2_frame_states[type](h2c, pos, end);
}

/* DATA: the connection's checks; the payload goes to the stream */

static u_char *
trv_http_v2_state_data(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    // The checks run from the connection down to the stream. Size keeps the full payload length,
    // with padding and pad octet, because flow control counts them all, while the state's length
    // is reduced to the data proper.
    size_t size, padding;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;

    size = h2c->state.length;
    padding = 0;

    if (h2c->state.flags & TRV_HTTP_V2_PADDED_FLAG) {

        if (size == 0) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: 0");
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
        }

        // Nothing has been changed yet, so the whole state can start again when the pad octet
        // arrives.
        if (end - pos == 0) {
            return trv_http_v2_state_save(h2c, pos, end,
                                          trv_http_v2_state_data);
        }

        padding = *pos;

        // The pad octet is part of the payload: in a frame of 10 bytes a padding of 9 leaves no
        // data and is accepted, a padding of 10 cannot fit.
        if (padding >= size) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: %uz, padding: %uz",
                          size, padding);
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_PROTOCOL_ERROR);
        }

        pos++;
    }

    if (h2c->state.sid == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags & TRV_HTTP_V2_PADDED_FLAG) {
        h2c->state.padding = padding;
        // Takes off the padding and the octet that announced it: 100 bytes with 10 of padding
        // carry 89 bytes of data.
        h2c->state.length = size - padding - 1;
    }

    if (size > h2c->recv_window) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received DATA frame length %uz, available window %uz",
                      size, h2c->recv_window);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    // Charged before the stream is looked up, since the client counts these bytes against the
    // connection even when they are skipped below. Otherwise the two sides would come to disagree
    // about the window.
    h2c->recv_window -= size;

    // The window is refilled in one large step once less than a quarter is left, which spares an
    // update for every DATA frame. The increment is what was used up, so the client is back at the
    // maximum as well.
    if (h2c->recv_window < TRV_HTTP_V2_MAX_WINDOW / 4) {

        if (trv_http_v2_send_window_update(
                h2c, 0, TRV_HTTP_V2_MAX_WINDOW - h2c->recv_window) ==
            TRV_ERROR) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->recv_window = TRV_HTTP_V2_MAX_WINDOW;
    }

    // With 0 as the last argument this looks for an existing node; PRIORITY passes 1 because it
    // may have to make one.
    node = trv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == NULL || node->stream == NULL) {

        if (trv_http_v2_idle_stream(h2c)) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent DATA frame for idle stream %ui",
                          h2c->state.sid);
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_PROTOCOL_ERROR);
        }

        /*
         * A closed stream the server did not reset (its node is still
         * kept): the client should have known. Frames that crossed the
         * server's RST_STREAM, and those of long-gone streams, are skipped.
         */
        if (node && !node->rst_sent) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent DATA frame for closed stream %ui",
                          h2c->state.sid);

            if (trv_http_v2_send_rst_stream(
                    h2c, h2c->state.sid, TRV_HTTP_V2_STREAM_CLOSED) != TRV_OK) {
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_INTERNAL_ERROR);
            }

            // Remembered in the node, so the frames that follow on this stream are skipped without
            // another RST_STREAM.
            node->rst_sent = 1;
        }

        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream = node->stream;

    // Too much for one stream ends that stream alone. Its payload must still be passed over, or
    // the next frame head would be sought in the middle of the data.
    if (size > stream->recv_window) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client violated flow control for stream %ui: "
                      "received DATA frame length %uz, available window %uz",
                      node->id, size, stream->recv_window);

        // Ending the stream runs its read handler, which may close it, so the stream is not used
        // again on this path.
        if (trv_http_v2_terminate_stream(
                h2c, stream, TRV_HTTP_V2_FLOW_CTRL_ERROR) == TRV_ERROR) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream->recv_window -= size;

    // A stream without flow control of its own gets its window refilled here in the manner of the
    // connection's.
    if (stream->no_flow_control &&
        stream->recv_window < TRV_HTTP_V2_MAX_WINDOW / 4) {

        if (trv_http_v2_send_window_update(
                h2c, node->id, TRV_HTTP_V2_MAX_WINDOW - stream->recv_window) ==
            TRV_ERROR) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        stream->recv_window = TRV_HTTP_V2_MAX_WINDOW;
    }

    // The client had already ended its side of this stream. The windows are charged first, as
    // these bytes were sent all the same.
    if (stream->in_closed) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame for half-closed stream %ui",
                      node->id);

        if (trv_http_v2_terminate_stream(
                h2c, stream, TRV_HTTP_V2_STREAM_CLOSED) == TRV_ERROR) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    // Set only after the checks have passed; the data state takes the stream from here, and
    // trv_http_v2_state_complete clears it.
    h2c->state.stream = stream;

    return trv_http_v2_state_read_data(h2c, pos, end);
}

/* PRIORITY */

static u_char *
trv_http_v2_state_priority(trv_http_v2_connection_t *h2c, u_char *pos,
                           u_char *end)
{
    // Reads the parent, the exclusive bit and the weight, then places the node in the dependency
    // tree. The stream need not exist yet: a node without one is kept among the closed nodes.
    trv_uint_t depend, dependency, excl, weight;
    trv_http_v2_node_t *node;

    if (h2c->state.length != TRV_HTTP_V2_PRIORITY_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < TRV_HTTP_V2_PRIORITY_SIZE) {
        return trv_http_v2_state_save(h2c, pos, end,
                                      trv_http_v2_state_priority);
    }

    // Counted after the whole payload has arrived, so a frame that is split over two reads costs
    // one and not two.
    if (--h2c->priority_limit == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too many PRIORITY frames");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    dependency = trv_http_v2_parse_uint32(pos);

    // The top bit is the exclusive flag and the other 31 name the parent: 0x80000003 means
    // exclusively below stream 3. The weight octet holds one less than the weight, so 15 stands
    // for 16 and the range is 1 to 256.
    depend = dependency & 0x7fffffff;
    excl = dependency >> 31;
    weight = pos[4] + 1;

    pos += TRV_HTTP_V2_PRIORITY_SIZE;

    if (h2c->state.sid == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    // A stream that depends on itself would make a loop in the tree.
    if (depend == h2c->state.sid) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame for stream %ui "
                      "with incorrect dependency",
                      h2c->state.sid);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    node = trv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);

    if (node == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    node->weight = weight;

    if (node->stream == NULL) {
        // A node without a parent has not been linked into the tree so far. This must be asked
        // before trv_http_v2_set_dependency below, which gives the node its place.
        if (node->parent == NULL) {
            /* a new node: it joins the closed ones, reused last */
            h2c->closed_nodes++;

        } else {
            // Already in the closed queue: taken out so that the insertion below moves it to the
            // tail, where it is reused last.
            trv_queue_remove(&node->reuse);
        }

        trv_queue_insert_tail(&h2c->closed, &node->reuse);
    }

    trv_http_v2_set_dependency(h2c, node, depend, excl);

    return trv_http_v2_state_complete(h2c, pos, end);
}

/* RST_STREAM */

static u_char *
trv_http_v2_state_rst_stream(trv_http_v2_connection_t *h2c, u_char *pos,
                             u_char *end)
{
    // The client gives up a stream. Both directions are marked closed and the stream's connection
    // is marked failed, and then its read handler runs so that the request ends now instead of at
    // its next event.
    trv_uint_t status;
    trv_event_t *ev;
    trv_connection_t *fc;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;

    if (h2c->state.length != TRV_HTTP_V2_RST_STREAM_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < TRV_HTTP_V2_RST_STREAM_SIZE) {
        return trv_http_v2_state_save(h2c, pos, end,
                                      trv_http_v2_state_rst_stream);
    }

    status = trv_http_v2_parse_uint32(pos);

    pos += TRV_HTTP_V2_RST_STREAM_SIZE;

    if (h2c->state.sid == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    node = trv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == NULL || node->stream == NULL) {

        if (trv_http_v2_idle_stream(h2c)) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent RST_STREAM frame for idle stream %ui",
                          h2c->state.sid);
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_PROTOCOL_ERROR);
        }

        /* a closed stream: the reset may have crossed the end of it */
        return trv_http_v2_state_complete(h2c, pos, end);
    }

    stream = node->stream;

    // Set before the handler runs, so that the code closing the stream finds both sides finished.
    stream->in_closed = 1;
    stream->out_closed = 1;

    fc = stream->request->connection;
    fc->error = 1;

    switch (status) {

    case TRV_HTTP_V2_CANCEL:
        trv_log_error(TRV_LOG_INFO, fc->log, 0, "client canceled stream %ui",
                      h2c->state.sid);
        break;

    case TRV_HTTP_V2_INTERNAL_ERROR:
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui due to internal error",
                      h2c->state.sid);
        break;

    default:
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui with status %ui",
                      h2c->state.sid, status);
        break;
    }

    ev = fc->read;
    // The stream may be gone when this returns; only the connection is used afterwards.
    ev->handler(ev);

    return trv_http_v2_state_complete(h2c, pos, end);
}

/* SETTINGS */

static u_char *
trv_http_v2_state_settings(trv_http_v2_connection_t *h2c, u_char *pos,
                           u_char *end)
{
    // SETTINGS concern the whole connection, so they are valid on stream 0 alone. An ACK ends
    // here; parameters are read by trv_http_v2_state_settings_params, which can resume between two
    // of them.
    if (h2c->state.sid) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    /* undefined flag bits are ignored: the ACK bit alone decides */

    if (h2c->state.flags & TRV_HTTP_V2_ACK_FLAG) {

        if (h2c->state.length != 0) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent SETTINGS frame with the ACK flag "
                          "and nonzero length");
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
        }

        h2c->settings_ack = 1;

        return trv_http_v2_state_complete(h2c, pos, end);
    }

    if (h2c->state.length % TRV_HTTP_V2_SETTINGS_PARAM_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    // Cleared here and not in the parameter state, which may be entered several times for one
    // frame and has to keep the value.
    h2c->state.window_delta = 0;

    return trv_http_v2_state_settings_params(h2c, pos, end);
}

// Takes the parameters of six octets one by one and counts the length down, so that after a wait
// it continues with the one that was cut. The ACK and the change of the stream windows follow once
// the last one has been read.
static u_char *
trv_http_v2_state_settings_params(trv_http_v2_connection_t *h2c, u_char *pos,
                                  u_char *end)
{
    trv_uint_t id, value;
    trv_http_v2_out_frame_t *frame;

    while (h2c->state.length) {
        if (end - pos < TRV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            return trv_http_v2_state_save(h2c, pos, end,
                                          trv_http_v2_state_settings_params);
        }

        h2c->state.length -= TRV_HTTP_V2_SETTINGS_PARAM_SIZE;

        id = trv_http_v2_parse_uint16(pos);
        value = trv_http_v2_parse_uint32(&pos[2]);

        switch (id) {

        case TRV_HTTP_V2_HEADER_TABLE_SIZE_SETTING:
            // Only notes that the client named a table size; the value itself is not used here.
            h2c->table_update = 1;
            break;

        case TRV_HTTP_V2_ENABLE_PUSH_SETTING:
            // The setting is a switch, so 0 and 1 are the valid values. Neither needs an action.
            if (value > 1) {
                trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "ENABLE_PUSH value %ui",
                              value);
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_PROTOCOL_ERROR);
            }
            break;

        case TRV_HTTP_V2_INIT_WINDOW_SIZE_SETTING:
            if (value > TRV_HTTP_V2_MAX_WINDOW) {
                trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "INITIAL_WINDOW_SIZE value %ui",
                              value);
                return trv_http_v2_connection_error(
                    h2c, TRV_HTTP_V2_FLOW_CTRL_ERROR);
            }

            // Measured against the window in force before this frame, which stays as it is until
            // the loop ends. If the parameter comes twice the later one therefore wins: from
            // 65535, a value of 100000 gives 34465, and a following 0 replaces that with -65535.
            h2c->state.window_delta =
                (ssize_t) value - (ssize_t) h2c->init_window;
            break;

        case TRV_HTTP_V2_MAX_FRAME_SIZE_SETTING:
            if (value > TRV_HTTP_V2_MAX_FRAME_SIZE ||
                value < TRV_HTTP_V2_DEFAULT_FRAME_SIZE) {
                trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "MAX_FRAME_SIZE value %ui",
                              value);
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_PROTOCOL_ERROR);
            }

            h2c->frame_size = value;
            break;

        // Unknown settings are ignored, as the protocol asks, so that it can be extended.
        default:
            break;
        }

        pos += TRV_HTTP_V2_SETTINGS_PARAM_SIZE;
    }

    frame = trv_http_v2_get_frame(h2c, TRV_HTTP_V2_SETTINGS_ACK_SIZE,
                                  TRV_HTTP_V2_SETTINGS_FRAME,
                                  TRV_HTTP_V2_ACK_FLAG, 0);
    if (frame == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    // Queued behind the frames already waiting, which were made under the old settings, so the
    // client sees the ACK after them.
    trv_http_v2_queue_ordered_frame(h2c, frame);

    if (h2c->state.window_delta) {
        // The difference may be negative; added to the old window it gives the value the client
        // sent.
        h2c->init_window += h2c->state.window_delta;

        if (trv_http_v2_adjust_windows(h2c, h2c->state.window_delta) !=
            TRV_OK) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->state.window_delta = 0;
    }

    return trv_http_v2_state_complete(h2c, pos, end);
}

// Applies a new initial window to the streams already open, by the difference, as the protocol
// prescribes. Walks every bucket of the index and the list in it, passing over nodes that have no
// stream. Fails only if a stream that had to be reset could not be.
static trv_int_t
trv_http_v2_adjust_windows(trv_http_v2_connection_t *h2c, ssize_t delta)
{
    trv_uint_t i, size;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;

    size = trv_http_v2_srv(h2c)->streams_index_mask + 1;

    for (i = 0; i < size; i++) {

        for (node = h2c->streams_index[i]; node; node = node->index) {
            stream = node->stream;

            if (stream == NULL) {
                continue;
            }

            // Written as a subtraction from the maximum so that the sum is not formed before it is
            // known to fit. A stream at 2147480000 with a difference of 10000 would pass
            // 2147483647, so it is reset and the walk goes on.
            if (delta > 0 && stream->send_window >
                                 (ssize_t) TRV_HTTP_V2_MAX_WINDOW - delta) {

                if (trv_http_v2_terminate_stream(h2c, stream,
                                                 TRV_HTTP_V2_FLOW_CTRL_ERROR) ==
                    TRV_ERROR) {
                    return TRV_ERROR;
                }

                continue;
            }

            // May become negative: a stream with 1000 left and a difference of -65535 stands at
            // -64535. It has to earn that back before it may send.
            stream->send_window += delta;

            // The test is for more than zero and not for a change, since a raise can still leave
            // the window negative. Clearing the mark keeps a second raise from waking the stream
            // again.
            if (stream->send_window > 0 && stream->exhausted) {
                stream->exhausted = 0;
                trv_http_v2_wake_stream_write(stream);
            }
        }
    }

    return TRV_OK;
}

/*
 * The stream writes when its posted write event runs, once per pass of the
 * event loop however many window changes arrived in one read: a client that
 * raises a window in many tiny steps cannot make every step a write.
 */
static void
trv_http_v2_wake_stream_write(trv_http_v2_stream_t *stream)
{
    trv_event_t *wev;

    wev = stream->request->connection->write;

    // A stream has no socket of its own to report readiness, so its write event is put into the
    // ready state by hand.
    wev->active = 0;
    wev->ready = 1;

    // A delayed event is held back by the rate limit, and its own timer will run it; posting it
    // would get round the delay.
    if (!wev->delayed) {
        trv_post_event(wev, &trv_posted_events);
    }
}

/* PUSH_PROMISE, PING, GOAWAY */

static u_char *
trv_http_v2_state_push_promise(trv_http_v2_connection_t *h2c, u_char *,
                               u_char *)
{
    // Only a server may push, so the frame is an error whatever it holds, and neither the position
    // nor the end is looked at.
    trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                  "client sent PUSH_PROMISE frame");

    return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
}

// Answers with the same eight bytes and the ACK flag. An ACK from the client calls for no answer
// and is passed over. The number of unsent answers is limited by trv_http_v2_get_frame, so a
// client that sends PINGs and does not read runs into that limit.
static u_char *
trv_http_v2_state_ping(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    trv_buf_t *buf;
    trv_http_v2_out_frame_t *frame;

    if (h2c->state.length != TRV_HTTP_V2_PING_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < TRV_HTTP_V2_PING_SIZE) {
        return trv_http_v2_state_save(h2c, pos, end, trv_http_v2_state_ping);
    }

    if (h2c->state.sid) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags & TRV_HTTP_V2_ACK_FLAG) {
        return trv_http_v2_state_skip(h2c, pos, end);
    }

    frame =
        trv_http_v2_get_frame(h2c, TRV_HTTP_V2_PING_SIZE,
                              TRV_HTTP_V2_PING_FRAME, TRV_HTTP_V2_ACK_FLAG, 0);
    if (frame == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    buf = frame->first->buf;

    // The frame's buffer already ends behind its head, so the payload is appended there. Eight
    // bytes fit in the fifteen that such a buffer has to spare.
    buf->last = trv_cpymem(buf->last, pos, TRV_HTTP_V2_PING_SIZE);

    // Placed ahead of waiting stream data, so that the time the client measures is not that of a
    // long response.
    trv_http_v2_queue_blocked_frame(h2c, frame);

    return trv_http_v2_state_complete(h2c, pos + TRV_HTTP_V2_PING_SIZE, end);
}

// The frame is checked and then skipped: neither the last stream nor the error code is used, and
// open streams go on. Debug data may follow the fixed part, hence a minimum length and not an
// exact one.
static u_char *
trv_http_v2_state_goaway(trv_http_v2_connection_t *h2c, u_char *pos,
                         u_char *end)
{
    if (h2c->state.length < TRV_HTTP_V2_GOAWAY_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (h2c->state.sid) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    return trv_http_v2_state_skip(h2c, pos, end);
}

/* WINDOW_UPDATE */

static u_char *
trv_http_v2_state_window_update(trv_http_v2_connection_t *h2c, u_char *pos,
                                u_char *end)
{
    // Adds to what may be sent, on one stream or on the connection. Streams stopped by either
    // window are woken through their write events and not called from here.
    size_t window;
    trv_queue_t *q;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;

    if (h2c->state.length != TRV_HTTP_V2_WINDOW_UPDATE_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < TRV_HTTP_V2_WINDOW_UPDATE_SIZE) {
        return trv_http_v2_state_save(h2c, pos, end,
                                      trv_http_v2_state_window_update);
    }

    window = trv_http_v2_parse_window(pos);

    pos += TRV_HTTP_V2_WINDOW_UPDATE_SIZE;

    // An increment of zero is forbidden by the protocol; here it ends the connection whether it
    // names a stream or not.
    if (window == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect window increment 0");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.sid) {
        node = trv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        if (node == NULL || node->stream == NULL) {

            if (trv_http_v2_idle_stream(h2c)) {
                trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                              "client sent WINDOW_UPDATE frame "
                              "for idle stream %ui",
                              h2c->state.sid);
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_PROTOCOL_ERROR);
            }

            /* a closed stream: updates may cross its end */
            return trv_http_v2_state_complete(h2c, pos, end);
        }

        stream = node->stream;

        // Compared as signed numbers because a stream's window can be below zero after a SETTINGS
        // change. At -500 an increment of 1000 is accepted and leaves 500.
        if ((ssize_t) window >
            (ssize_t) TRV_HTTP_V2_MAX_WINDOW - stream->send_window) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client violated flow control for stream %ui: "
                          "received WINDOW_UPDATE frame "
                          "with window increment %uz "
                          "not allowed for window %z",
                          h2c->state.sid, window, stream->send_window);

            if (trv_http_v2_terminate_stream(
                    h2c, stream, TRV_HTTP_V2_FLOW_CTRL_ERROR) == TRV_ERROR) {
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_INTERNAL_ERROR);
            }

            return trv_http_v2_state_complete(h2c, pos, end);
        }

        stream->send_window += window;

        // An increment may be too small to lift a negative window above zero; the stream then
        // stays marked and waits for the next one.
        if (stream->exhausted && stream->send_window > 0) {
            stream->exhausted = 0;
            trv_http_v2_wake_stream_write(stream);
        }

        return trv_http_v2_state_complete(h2c, pos, end);
    }

    // The connection's window is not touched by SETTINGS and does not go negative, so an unsigned
    // comparison is enough. Exceeding it is an error of the whole connection, unlike the case of a
    // stream.
    if (window > TRV_HTTP_V2_MAX_WINDOW - h2c->send_window) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received WINDOW_UPDATE frame "
                      "with window increment %uz "
                      "not allowed for window %uz",
                      window, h2c->send_window);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    h2c->send_window += window;

    while (!trv_queue_empty(&h2c->waiting)) {
        q = trv_queue_head(&h2c->waiting);

        trv_queue_remove(q);

        stream = trv_queue_data(q, trv_http_v2_stream_t, queue);

        // Cleared together with the removal from the queue, so that the mark and the queue agree
        // when the stream runs and has to wait again.
        stream->waiting = 0;

        trv_http_v2_wake_stream_write(stream);

        if (h2c->send_window == 0) {
            break;
        }
    }

    return trv_http_v2_state_complete(h2c, pos, end);
}

/* CONTINUATION outside a header block */

static u_char *
trv_http_v2_state_continuation(trv_http_v2_connection_t *h2c, u_char *,
                               u_char *)
{
    // Within a header block trv_http_v2_handle_continuation reads the heads of these frames
    // itself, so this entry of the table is reached only when no block is open.
    trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                  "client sent unexpected CONTINUATION frame");

    return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
}

/*
 * Joins the next CONTINUATION frame to the header block: the few block bytes
 * left in this frame are moved forward over the padding and the next frame
 * head so that they directly precede its payload.
 */
u_char *
trv_http_v2_handle_continuation(trv_http_v2_connection_t *h2c, u_char *pos,
                                u_char *end, trv_http_v2_handler_pt handler)
{
    // After the call the block looks like one frame to the state named by handler. The bytes of
    // the old frame are few, fewer than an integer can take or none, so moving them costs little.
    // Calling it once END_HEADERS has been seen would misread the next frame as part of the block.
    u_char *p;
    size_t len, skip;
    uint32_t head;

    len = h2c->state.length;

    // Drops as much of the padding as has arrived. With 2 block bytes, 5 of padding and 20 bytes
    // in hand, 5 are skipped and the 2 bytes move up by 5. With only 4 in hand, 2 are skipped and
    // 3 are left for the next read.
    if (h2c->state.padding && (size_t) (end - pos) > len) {
        skip = trv_min(h2c->state.padding, (size_t) (end - pos) - len);

        h2c->state.padding -= skip;

        p = pos;
        pos += skip;
        trv_memmove(pos, p, len);
    }

    // Either the padding or the next head is still incomplete. The adjusted state is saved, and
    // the same handler comes back here through its own length test.
    if ((size_t) (end - pos) < len + TRV_HTTP_V2_FRAME_HEADER_SIZE) {
        return trv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    p = pos + len;

    head = trv_http_v2_parse_uint32(p);

    if (trv_http_v2_parse_type(head) != TRV_HTTP_V2_CONTINUATION_FRAME) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent inappropriate frame while CONTINUATION "
                      "was expected");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    // Added to the flags of the frame that opened the block: END_HEADERS can come with the last
    // frame, while END_STREAM from the first has to be kept.
    h2c->state.flags |= p[4];

    // A header block may not be interleaved with frames of another stream.
    if (h2c->state.sid != trv_http_v2_parse_sid(&p[5])) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent CONTINUATION frame with incorrect "
                      "identifier");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    // The leftover bytes move nine places forward, over the head just read. With 2 bytes at
    // offsets 0 and 1, the head takes 2 to 10 and the payload begins at 11, so the bytes go to 9
    // and 10.
    p = pos;
    pos += TRV_HTTP_V2_FRAME_HEADER_SIZE;

    trv_memmove(pos, p, len);

    len = trv_http_v2_parse_length(head);

    // The old rest and the new payload now count as one: 2 bytes left and a frame of 50 make 52.
    h2c->state.length += len;

    // The request's length grows by the payload of the new frame; the rest was counted before.
    if (h2c->state.stream) {
        h2c->state.stream->request->request_length += len;
    }

    /*
     * The state resumes from the read loop: a run of empty CONTINUATION
     * frames must not nest one call per frame.
     */
    if (pos == end) {
        // Returning end by itself would leave the read loop without marking the frame as
        // unfinished or starting the header timer.
        return trv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    h2c->state.handler = handler;

    return pos;
}

/* header blocks (HPACK) */

trv_int_t
trv_http_v2_parse_int(trv_http_v2_connection_t *h2c, u_char **pos, u_char *end,
                      trv_uint_t prefix)
{
    // Decodes an HPACK integer. A value of zero or more is the result, and then the position and
    // the block length have moved on together. TRV_AGAIN asks for more input, TRV_DECLINED means
    // too many octets and TRV_ERROR that the block ends first; none of these moves anything, so
    // the caller can start again at the first octet.
    u_char *start, *p;
    trv_uint_t value, octet, shift;

    start = *pos;
    p = start;

    value = *p++ & prefix;

    // A prefix that is not all ones is the whole value. An empty block is refused, since the octet
    // read belongs to something else.
    if (value != prefix) {
        if (h2c->state.length == 0) {
            return TRV_ERROR;
        }

        h2c->state.length--;

        *pos = p;
        return (trv_int_t) value;
    }

    // Limits how far the loop may go, which bounds both the shift and the value.
    if (end - start > TRV_HTTP_V2_INT_OCTETS) {
        end = start + TRV_HTTP_V2_INT_OCTETS;
    }

    for (shift = 0; p != end; shift += 7) {
        octet = *p++;

        // Each further octet adds seven bits, the lowest first. With a 5-bit prefix the octets 31,
        // 154, 10 give 31 + 26 + 10 x 128 = 1337.
        value += (octet & 0x7f) << shift;

        if (octet < 128) {
            // The input may reach beyond the block into the next frame, so an integer that ended
            // there is still an error.
            if ((size_t) (p - start) > h2c->state.length) {
                return TRV_ERROR;
            }

            h2c->state.length -= p - start;

            *pos = p;
            return (trv_int_t) value;
        }
    }

    // No last octet was found, and the octets looked at already use up the block, so waiting for
    // more would not help.
    if ((size_t) (end - start) >= h2c->state.length) {
        return TRV_ERROR;
    }

    // The longest form allowed was read to its end and still asks for another octet.
    if (end == start + TRV_HTTP_V2_INT_OCTETS) {
        return TRV_DECLINED;
    }

    return TRV_AGAIN;
}

/* an integer that fits its prefix, as nearly all do, read in place */
static inline trv_int_t
trv_http_v2_parse_short_int(trv_http_v2_connection_t *h2c, u_char **pos,
                            u_char *end, trv_uint_t prefix)
{
    trv_uint_t value;

    // The caller has made sure that there is an octet to read. If the value does not fit the
    // prefix or the block is empty, nothing has been changed and the full parser decides. With a
    // 7-bit prefix 0x85 gives 5 here.
    value = **pos & prefix;

    if (value != prefix && h2c->state.length != 0) {
        h2c->state.length--;
        (*pos)++;
        return (trv_int_t) value;
    }

    return trv_http_v2_parse_int(h2c, pos, end, prefix);
}

// Start of a field. Its first octet tells the kind of entry: an indexed one goes directly to
// trv_http_v2_state_process_header, while a literal first has its strings read by
// trv_http_v2_state_field_len. The per-field state is cleared on each entry, so the state can run
// again from the same octet after a wait.
u_char *
trv_http_v2_state_header_block(trv_http_v2_connection_t *h2c, u_char *pos,
                               u_char *end)
{
    u_char ch;
    trv_int_t value;
    trv_uint_t indexed, size_update, prefix;

    if (end - pos < 1) {
        return trv_http_v2_state_headers_save(h2c, pos, end,
                                              trv_http_v2_state_header_block);
    }

    // Too little is left in this frame for the longest integer and more frames follow, so the next
    // one is joined first. Thus an integer that spans two frames is seen in one piece.
    if (!(h2c->state.flags & TRV_HTTP_V2_END_HEADERS_FLAG) &&
        h2c->state.length < TRV_HTTP_V2_INT_OCTETS) {
        return trv_http_v2_handle_continuation(h2c, pos, end,
                                               trv_http_v2_state_header_block);
    }

    size_update = 0;
    indexed = 0;

    h2c->state.parse_name = 0;
    h2c->state.parse_value = 0;
    h2c->state.index = 0;
    h2c->state.static_name = 0;
    h2c->state.entry = NULL;

    ch = *pos;

    // The number of leading zero bits selects the kind. 0x82 is indexed with index 2, 0x44 a
    // literal to be indexed that takes its name from entry 4, 0x3f a size update whose prefix of
    // 31 is full so that more octets follow, and 0x00 a plain literal with a new name.
    if (ch >= (1 << 7)) {
        /* indexed header field */
        indexed = 1;
        prefix = trv_http_v2_prefix(7);

    } else if (ch >= (1 << 6)) {
        /* literal header field with incremental indexing */
        h2c->state.index = 1;
        prefix = trv_http_v2_prefix(6);

    } else if (ch >= (1 << 5)) {
        /* dynamic table size update */
        size_update = 1;
        prefix = trv_http_v2_prefix(5);

    } else {
        /* literal header field without indexing, or never indexed */
        prefix = trv_http_v2_prefix(4);
    }

    value = trv_http_v2_parse_short_int(h2c, &pos, end, prefix);

    if (value < 0) {
        // The position still points to the first octet, so the kind of the field is worked out
        // again with the integer.
        if (value == TRV_AGAIN) {
            return trv_http_v2_state_headers_save(
                h2c, pos, end, trv_http_v2_state_header_block);
        }

        if (value == TRV_DECLINED) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent header block with too long %s value",
                          size_update ? "size update" : "header index");
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (size_update) {
        // A size update is valid only at the beginning of a block, before the first field.
        if (h2c->state.field_seen) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent table size update after a header "
                          "field");
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        /* each update costs what an empty entry would, so a block of
           nothing but updates still meets the header limit */
        if (trv_http_v2_charge_header(h2c, TRV_HTTP_V2_TABLE_ENTRY_OVERHEAD) !=
            TRV_OK) {
            return NULL;
        }

        if (trv_http_v2_table_size(h2c, value) != TRV_OK) {
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        return trv_http_v2_state_header_complete(h2c, pos, end);
    }

    // From here on a table size update in this block is an error.
    h2c->state.field_seen = 1;

    if (indexed) {
        // The last argument is 0 where name and value both come from the table, and 1 below, where
        // a literal takes just the name.
        if (trv_http_v2_get_indexed_header(h2c, value, 0) != TRV_OK) {
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        return trv_http_v2_state_process_header(h2c, pos, end);
    }

    if (value == 0) {
        // Index zero means that the name is sent as a string too, so two strings follow, the name
        // first.
        h2c->state.parse_name = 1;

    } else {
        if (trv_http_v2_get_indexed_header(h2c, value, 1) != TRV_OK) {
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        /* a literal that is only skipped is charged as it is read */
        if (h2c->state.stream == NULL && !h2c->state.index &&
            trv_http_v2_charge_header(h2c, h2c->state.header.name.len) !=
                TRV_OK) {
            return NULL;
        }
    }

    // A value string follows for each kind of literal. When parse_name is set as well, the string
    // read next is still the name.
    h2c->state.parse_value = 1;

    return trv_http_v2_state_field_len(h2c, pos, end);
}

/* the largest header field this block may carry */
static size_t
trv_http_v2_field_limit(trv_http_v2_connection_t *h2c)
{
    // Without a stream the fields are read just to keep the table in step, and the connection's
    // server supplies the limit in place of the request's.
    trv_http_core_srv_conf_t *cscf;

    if (h2c->state.stream) {
        cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
            h2c->state.stream->request, trv_http_core_module);

    } else {
        cscf = trv_http_v2_core_srv(h2c);
    }

    return cscf->large_client_header_buffers.size;
}

// Reads the length of a string and prepares for its bytes, which are then decoded, copied or
// skipped by one of three states. It runs for the name and for the value alike.
u_char *
trv_http_v2_state_field_len(trv_http_v2_connection_t *h2c, u_char *pos,
                            u_char *end)
{
    size_t alloc;
    trv_int_t len;
    trv_uint_t huff;

    if (!(h2c->state.flags & TRV_HTTP_V2_END_HEADERS_FLAG) &&
        h2c->state.length < TRV_HTTP_V2_INT_OCTETS) {
        return trv_http_v2_handle_continuation(h2c, pos, end,
                                               trv_http_v2_state_field_len);
    }

    // Even an empty string takes one octet for its length, so a block that ends here is cut short.
    if (h2c->state.length < 1) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 1) {
        return trv_http_v2_state_headers_save(h2c, pos, end,
                                              trv_http_v2_state_field_len);
    }

    // The top bit says that the string is Huffman coded and the other seven begin its length: 0x8c
    // is a coded string of 12 bytes. The bit is read first because parsing moves the position.
    huff = *pos >> 7;
    len = trv_http_v2_parse_short_int(h2c, &pos, end, trv_http_v2_prefix(7));

    if (len < 0) {
        if (len == TRV_AGAIN) {
            return trv_http_v2_state_headers_save(h2c, pos, end,
                                                  trv_http_v2_state_field_len);
        }

        if (len == TRV_DECLINED) {
            trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                          "client sent header field with too long length "
                          "value");
            return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
        }

        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    // Tests the length as sent, before memory is taken for it; a coded string may still become
    // longer when it is decoded.
    if ((size_t) len > trv_http_v2_field_limit(h2c)) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header field");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    // Counts the bytes as they are sent, not as decoded, down to zero over however many reads and
    // frames the string takes.
    h2c->state.field_rest = (size_t) len;

    // Nobody wants this text: there is no request, and the field does not enter the table. A field
    // that is to be indexed is decoded even without a stream, because later blocks may refer to it
    // and the table has to match the client's.
    if (h2c->state.stream == NULL && !h2c->state.index) {
        /* not decoded, but still bounded by the block's header limit */
        if (trv_http_v2_charge_header(h2c, (size_t) len) != TRV_OK) {
            return NULL;
        }

        return trv_http_v2_state_field_skip(h2c, pos, end);
    }

    /* the shortest Huffman code is 5 bits */
    alloc = (huff ? (size_t) len * 8 / 5 : (size_t) len) + 1;

    // The extra byte holds the closing zero. Twelve coded bytes are 96 bits, at most 19 codes of 5
    // bits, so 20 bytes are taken.
    h2c->state.field_start = (u_char *) trv_pnalloc(h2c->state.pool, alloc);
    if (h2c->state.field_start == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.field_end = h2c->state.field_start;

    if (huff) {
        return trv_http_v2_state_field_huff(h2c, pos, end);
    }

    return trv_http_v2_state_field_raw(h2c, pos, end);
}

/* how many bytes of the current string this step can take */
static size_t
trv_http_v2_field_step(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    // The smallest of the bytes in hand, the rest of the string and the rest of the frame. With 50
    // in hand, 30 of the string and 20 of the frame left, the step is 20 and the string goes on in
    // a CONTINUATION frame.
    size_t size;

    size = (size_t) (end - pos);

    if (size > h2c->state.field_rest) {
        size = h2c->state.field_rest;
    }

    if (size > h2c->state.length) {
        size = h2c->state.length;
    }

    return size;
}

/* the string did not end in what was available */
static u_char *
trv_http_v2_field_more(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                       trv_http_v2_handler_pt handler)
{
    // Tells why the string stopped. If the frame has more to come, the input ran out and the state
    // waits. If the frame is used up, either the block is over and the string claimed too much, or
    // the next frame is joined.
    if (h2c->state.length) {
        return trv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    if (h2c->state.flags & TRV_HTTP_V2_END_HEADERS_FLAG) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header field with incorrect length");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    return trv_http_v2_handle_continuation(h2c, pos, end, handler);
}

/* a whole string: from the cache when it holds these bytes, else decoded */
static trv_int_t
trv_http_v2_huff_decode_whole(trv_http_v2_connection_t *h2c, u_char *pos,
                              size_t size)
{
    // Requires a non-empty string that is complete in the input and a decoder that has not begun.
    // A fresh cache has input length zero, so it cannot match. The cache holds one string, the
    // last short one that was decoded.
    u_char *start;
    trv_http_v2_huff_cache_t *hc;

    hc = &h2c->huff_cache;

    /* both sides are short: compared and copied without the runtime's calls */
    if (hc->in_len == size && trv_short_equal(hc->in, pos, size)) {
        h2c->state.field_end =
            trv_short_cpymem(h2c->state.field_end, hc->out, hc->out_len);
        return TRV_OK;
    }

    // The decoder moves the end of the field, so the start is kept to know afterwards how much it
    // wrote.
    start = h2c->state.field_end;

    if (trv_http_huff_decode(&h2c->state.field_state, pos, size,
                             &h2c->state.field_end, 1,
                             h2c->connection->log) != TRV_OK) {
        return TRV_ERROR;
    }

    // Stored only after decoding has succeeded, so a bad string does not get into the cache.
    if (size <= TRV_HTTP_V2_HUFF_CACHED) {
        hc->in_len = size;
        hc->out_len = (size_t) (h2c->state.field_end - start);
        trv_memcpy(hc->in, pos, size);
        trv_memcpy(hc->out, start, hc->out_len);
    }

    return TRV_OK;
}

// Decodes one step of a coded string. The decoder's state between two steps is kept in
// field_state, because a code may begin in one read or frame and end in the next.
u_char *
trv_http_v2_state_field_huff(trv_http_v2_connection_t *h2c, u_char *pos,
                             u_char *end)
{
    size_t size;
    trv_int_t rc;

    size = trv_http_v2_field_step(h2c, pos, end);

    // Only a string that starts and ends in this step can use the cache. An empty one is left out
    // because its length would match that of an unused cache.
    if (size == h2c->state.field_rest && h2c->state.field_state == 0 &&
        size != 0) {
        rc = trv_http_v2_huff_decode_whole(h2c, pos, size);

    } else {
        // The flag for the last piece is set when the step reaches the end of the string, where
        // the decoder has to accept or refuse the padding bits. An empty string comes this way too
        // and counts as its own last piece.
        rc = trv_http_huff_decode(
            &h2c->state.field_state, pos, size, &h2c->state.field_end,
            size == h2c->state.field_rest, h2c->connection->log);
    }

    if (rc != TRV_OK) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid encoded header field");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_COMP_ERROR);
    }

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    if (h2c->state.field_rest == 0) {
        *h2c->state.field_end = '\0';
        return trv_http_v2_state_process_header(h2c, pos, end);
    }

    return trv_http_v2_field_more(h2c, pos, end, trv_http_v2_state_field_huff);
}

// Same course as the Huffman state for a string sent as it is: copy a step, count down both
// lengths, and finish the string or ask for more.
u_char *
trv_http_v2_state_field_raw(trv_http_v2_connection_t *h2c, u_char *pos,
                            u_char *end)
{
    size_t size;

    size = trv_http_v2_field_step(h2c, pos, end);

    h2c->state.field_end = trv_cpymem(h2c->state.field_end, pos, size);

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    if (h2c->state.field_rest == 0) {
        *h2c->state.field_end = '\0';
        return trv_http_v2_state_process_header(h2c, pos, end);
    }

    return trv_http_v2_field_more(h2c, pos, end, trv_http_v2_state_field_raw);
}

// Passes over a string that nobody needs. It has been charged to the header limit already, and no
// memory was taken for it, so just the two counts are kept up.
u_char *
trv_http_v2_state_field_skip(trv_http_v2_connection_t *h2c, u_char *pos,
                             u_char *end)
{
    size_t size;

    size = trv_http_v2_field_step(h2c, pos, end);

    pos += size;

    h2c->state.field_rest -= size;
    h2c->state.length -= size;

    if (h2c->state.field_rest == 0) {
        return trv_http_v2_state_process_header(h2c, pos, end);
    }

    return trv_http_v2_field_more(h2c, pos, end, trv_http_v2_state_field_skip);
}

// Resets one stream and lets its request end, while the connection goes on. A second call does
// nothing. The stream's read handler runs before the return and may close the stream, so callers
// must not use it afterwards. An error means that the RST_STREAM could not be queued; the stream
// is then unchanged.
trv_int_t
trv_http_v2_terminate_stream(trv_http_v2_connection_t *h2c,
                             trv_http_v2_stream_t *stream, trv_uint_t status)
{
    trv_event_t *rev;
    trv_connection_t *fc;

    if (stream->rst_sent) {
        return TRV_OK;
    }

    if (trv_http_v2_send_rst_stream(h2c, stream->node->id, status) ==
        TRV_ERROR) {
        return TRV_ERROR;
    }

    // Set before the handler runs, so that anything it calls finds the stream reset already and
    // sends no second RST_STREAM.
    stream->rst_sent = 1;
    stream->skip_data = 1;

    fc = stream->request->connection;
    fc->error = 1;

    rev = fc->read;
    rev->handler(rev);

    return TRV_OK;
}

/* control frames */

trv_http_v2_out_frame_t *
trv_http_v2_get_frame(trv_http_v2_connection_t *h2c, size_t length,
                      trv_uint_t type, u_char flags, trv_uint_t sid)
{
    // Gives a control frame with its head written; the caller appends the payload at the end of
    // the buffer and queues the frame. Frames that were sent are taken again first. The number
    // made is limited, which bounds the memory a client can tie up by causing answers and not
    // reading them.
    trv_buf_t *buf;
    trv_pool_t *pool;
    trv_http_v2_out_frame_t *frame;

    frame = h2c->free_frames;

    if (frame) {
        h2c->free_frames = frame->next;

        // Winds the buffer back to its beginning; its end is set when the head is written.
        buf = frame->first->buf;
        buf->pos = buf->start;

    } else if (h2c->frames < TRV_HTTP_V2_MAX_FRAMES) {
        // The HTTP/2 pool is missing while the connection idles, and a GOAWAY may be needed even
        // then.
        pool = h2c->pool ? h2c->pool : h2c->connection->pool;

        frame = trv_pcalloc_type<trv_http_v2_out_frame_t>(pool);
        if (frame == NULL) {
            return NULL;
        }

        frame->first = trv_alloc_chain_link(pool);
        if (frame->first == NULL) {
            return NULL;
        }

        /* the head and at most 15 payload bytes */
        buf = trv_create_temp_buf(pool, 24);
        if (buf == NULL) {
            return NULL;
        }

        buf->last_buf = 1;

        frame->first->buf = buf;
        frame->last = frame->first;

        // Set only when a frame is made. trv_http_v2_frame_handler alone fills the free list here,
        // so a frame taken from it has this handler already.
        frame->handler = trv_http_v2_frame_handler;

        h2c->frames++;

    } else {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        // The callers treat the missing frame as a failure and finalise the connection. The flag
        // makes that happen without a GOAWAY, for which there would be no frame either.
        h2c->connection->error = 1;
        return NULL;
    }

    frame->next = NULL;
    frame->stream = NULL;
    frame->length = length;
    frame->blocked = 0;
    frame->fin = 0;

    // The last send linked this chain to that of the following frame, and the old link must not
    // survive reuse.
    frame->first->next = NULL;

    // The head's nine octets; the payload begins where this leaves the end of the buffer.
    buf->last = trv_http_v2_write_len_and_type(buf->pos, length, type);
    *buf->last++ = flags;
    buf->last = trv_http_v2_write_sid(buf->last, sid);

    return frame;
}

// Called by the output queue after a send. A frame with bytes left stays in the queue; a finished
// one returns to the free list, and its size is added to the total used by the flood check, so
// answers count there like input.
trv_int_t
trv_http_v2_frame_handler(trv_http_v2_connection_t *h2c,
                          trv_http_v2_out_frame_t *frame)
{
    trv_buf_t *buf;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return TRV_AGAIN;
    }

    frame->next = h2c->free_frames;
    h2c->free_frames = frame;

    h2c->total_bytes += TRV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return TRV_OK;
}

// Builds its frame by hand instead of calling trv_http_v2_get_frame: three parameters of six
// octets make 18, more than the 15 payload bytes such a buffer has room for.
trv_int_t
trv_http_v2_send_settings(trv_http_v2_connection_t *h2c)
{
    size_t len;
    trv_buf_t *buf;
    trv_chain_t *cl;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_v2_out_frame_t *frame;

    // This memory is not zeroed, so the fields are filled in one by one below.
    frame = trv_palloc_type<trv_http_v2_out_frame_t>(h2c->pool);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(h2c->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    len = TRV_HTTP_V2_SETTINGS_PARAM_SIZE * 3;

    buf = trv_create_temp_buf(h2c->pool, TRV_HTTP_V2_FRAME_HEADER_SIZE + len);
    if (buf == NULL) {
        return TRV_ERROR;
    }

    buf->last_buf = 1;

    cl->buf = buf;
    cl->next = NULL;

    frame->first = cl;
    frame->last = cl;
    frame->handler = trv_http_v2_settings_frame_handler;
    frame->stream = NULL;
    frame->length = len;
    frame->blocked = 0;
    frame->fin = 0;

    buf->last = trv_http_v2_write_len_and_type(buf->last, len,
                                               TRV_HTTP_V2_SETTINGS_FRAME);

    *buf->last++ = TRV_HTTP_V2_NO_FLAG;

    buf->last = trv_http_v2_write_sid(buf->last, 0);

    h2scf = trv_http_v2_srv(h2c);

    buf->last =
        trv_http_v2_write_uint16(buf->last, TRV_HTTP_V2_MAX_STREAMS_SETTING);
    buf->last = trv_http_v2_write_uint32(buf->last, h2scf->concurrent_streams);

    buf->last = trv_http_v2_write_uint16(buf->last,
                                         TRV_HTTP_V2_INIT_WINDOW_SIZE_SETTING);
    // The initial window of a stream is the amount of body a client may send before it gets an
    // update.
    buf->last = trv_http_v2_write_uint32(buf->last, h2scf->preread_size);

    buf->last =
        trv_http_v2_write_uint16(buf->last, TRV_HTTP_V2_MAX_FRAME_SIZE_SETTING);
    // Announces the largest frame size the protocol permits. A 24-bit length cannot exceed that,
    // so the frame head needs no size check.
    buf->last = trv_http_v2_write_uint32(buf->last, TRV_HTTP_V2_MAX_FRAME_SIZE);

    trv_http_v2_queue_blocked_frame(h2c, frame);

    return TRV_OK;
}

// Differs from trv_http_v2_frame_handler in that the frame does not join the free list: its buffer
// and handler are not those of an ordinary control frame.
trv_int_t
trv_http_v2_settings_frame_handler(trv_http_v2_connection_t *h2c,
                                   trv_http_v2_out_frame_t *frame)
{
    trv_buf_t *buf;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return TRV_AGAIN;
    }

    /* sent once per connection: its link goes back to the pool */
    trv_free_chain(h2c->pool ? h2c->pool : h2c->connection->pool, frame->first);

    h2c->total_bytes += TRV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return TRV_OK;
}

// Queues the reset ahead of waiting stream data. It changes no stream state: the callers record
// for themselves, in the stream or the node, that it was sent.
trv_int_t
trv_http_v2_send_rst_stream(trv_http_v2_connection_t *h2c, trv_uint_t sid,
                            trv_uint_t status)
{
    trv_buf_t *buf;
    trv_http_v2_out_frame_t *frame;

    frame = trv_http_v2_get_frame(h2c, TRV_HTTP_V2_RST_STREAM_SIZE,
                                  TRV_HTTP_V2_RST_STREAM_FRAME,
                                  TRV_HTTP_V2_NO_FLAG, sid);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    buf = frame->first->buf;

    buf->last = trv_http_v2_write_uint32(buf->last, status);

    trv_http_v2_queue_blocked_frame(h2c, frame);

    return TRV_OK;
}

// Only tells the client of the increment. Raising the matching receive window is up to the caller,
// which does it once this has succeeded.
trv_int_t
trv_http_v2_send_window_update(trv_http_v2_connection_t *h2c, trv_uint_t sid,
                               size_t window)
{
    trv_buf_t *buf;
    trv_http_v2_out_frame_t *frame;

    frame = trv_http_v2_get_frame(h2c, TRV_HTTP_V2_WINDOW_UPDATE_SIZE,
                                  TRV_HTTP_V2_WINDOW_UPDATE_FRAME,
                                  TRV_HTTP_V2_NO_FLAG, sid);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    buf = frame->first->buf;

    buf->last = trv_http_v2_write_uint32(buf->last, window);

    trv_http_v2_queue_blocked_frame(h2c, frame);

    return TRV_OK;
}

// Names the last stream the client opened, so the client can tell that higher ones were not
// handled and may be tried elsewhere. The frame is returned unqueued because its two users differ
// in where it goes in the queue.
static trv_http_v2_out_frame_t *
trv_http_v2_goaway_frame(trv_http_v2_connection_t *h2c, trv_uint_t status)
{
    trv_buf_t *buf;
    trv_http_v2_out_frame_t *frame;

    frame =
        trv_http_v2_get_frame(h2c, TRV_HTTP_V2_GOAWAY_SIZE,
                              TRV_HTTP_V2_GOAWAY_FRAME, TRV_HTTP_V2_NO_FLAG, 0);
    if (frame == NULL) {
        return NULL;
    }

    buf = frame->first->buf;

    buf->last = trv_http_v2_write_sid(buf->last, h2c->last_sid);
    buf->last = trv_http_v2_write_uint32(buf->last, status);

    return frame;
}

/* a GOAWAY while the connection goes on: ahead of the streams' data */
trv_int_t
trv_http_v2_send_goaway(trv_http_v2_connection_t *h2c, trv_uint_t status)
{
    trv_http_v2_out_frame_t *frame;

    frame = trv_http_v2_goaway_frame(h2c, status);
    if (frame == NULL) {
        return TRV_ERROR;
    }

    trv_http_v2_queue_blocked_frame(h2c, frame);

    return TRV_OK;
}

/* the output queue */

static trv_int_t trv_http_v2_output_queue(trv_http_v2_connection_t *h2c,
                                          trv_uint_t flush);

// Sends with a flush, for the callers that have gathered what they had and now want it on the
// wire.
trv_int_t
trv_http_v2_send_output_queue(trv_http_v2_connection_t *h2c)
{
    return trv_http_v2_output_queue(h2c, 1);
}

/*
 * The queue into the TLS buffer without a flush: the buffer is written only
 * as it fills, in full records, and the rest when the read handler ends.
 */
trv_int_t
trv_http_v2_stage_output_queue(trv_http_v2_connection_t *h2c)
{
    trv_int_t rc;
    trv_connection_t *c;

    c = h2c->connection;

    // For TLS connections only, as c->ssl is used without a test. The mark covers just this one
    // call and is taken back whatever the result.
    c->ssl->gather = 1;
    rc = trv_http_v2_output_queue(h2c, 0);
    c->ssl->gather = 0;

    return rc;
}

// Sends what is queued and puts the unsent rest back in its old order. TRV_AGAIN means that the
// socket takes no more, and the write handler then continues. TRV_OK need not mean an empty queue,
// so callers look at last_out as well.
static trv_int_t
trv_http_v2_output_queue(trv_http_v2_connection_t *h2c, trv_uint_t flush)
{
    trv_int_t tcp_nodelay;
    trv_chain_t *cl;
    trv_event_t *wev;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;
    trv_http_v2_out_frame_t *out, *frame, *fn;

    c = h2c->connection;
    wev = c->write;

    // The connection failed earlier; the error path below sees to it that somebody finalises it.
    if (c->error) {
        goto error;
    }

    if (!wev->ready) {
        return TRV_AGAIN;
    }

    cl = NULL;
    out = NULL;

    /*
     * The queue is all that this pass has gathered: a TLS connection sends
     * it now rather than hold the end of it for more, which may not come
     * (the HEADERS of a stream whose DATA waits for its window).
     */
    if (flush && h2c->last_out) {
        h2c->last_out->last->buf->flush = 1;
    }

    /* link the frames' chains oldest first, and the frames the same way */

    for (frame = h2c->last_out; frame; frame = fn) {
        // The queue is kept newest first. For C, B, A the loop hangs the chain of C behind that of
        // B and both behind that of A, and the list of frames is turned round alongside, so bytes
        // and frames both run A, B, C.
        frame->last->next = cl;
        cl = frame->first;

        fn = frame->next;
        frame->next = out;
        out = frame;
    }

    // The zero sets no limit on the amount. The chain returned is tested for failure only; how far
    // each frame got is read from its own buffers below.
    cl = c->send_chain(c, cl, 0);

    if (cl == TRV_CHAIN_ERROR) {
        goto error;
    }

    clcf = trv_http_v2_core_loc(h2c);

    if (trv_handle_write_event(wev, clcf->send_lowat) != TRV_OK) {
        goto error;
    }

    // The two TCP options are alternatives: if the socket was held back for full packets it is
    // released, which sends the rest, and otherwise delayed sending is switched off if so
    // configured.
    tcp_nodelay = 1;

    if (c->tcp_nopush == TRV_TCP_NOPUSH_SET) {
        if (trv_tcp_push(c->fd) == -1) {
            trv_connection_error(c, trv_socket_errno, "tcp_push() failed");
            goto error;
        }

        c->tcp_nopush = TRV_TCP_NOPUSH_UNSET;
        tcp_nodelay = 0;
    }

    if (tcp_nodelay && clcf->tcp_nodelay && trv_tcp_nodelay(c) != TRV_OK) {
        goto error;
    }

    for (/* void */; out; out = fn) {
        // Taken before the handler runs, because a finished frame goes to the free list and its
        // link is overwritten there.
        fn = out->next;

        if (out->handler(h2c, out) != TRV_OK) {
            // Part of this frame may be on the wire already, so it is marked to keep frames queued
            // later from being put ahead of it. Those behind it have not been started and are not
            // asked.
            out->blocked = 1;
            break;
        }
    }

    /* what is left goes back newest first */

    frame = NULL;

    for (/* void */; out; out = fn) {
        fn = out->next;
        out->next = frame;
        frame = out;
    }

    h2c->last_out = frame;

    // The client is slow to read. The timer limits that wait, and trv_http_v2_write_handler ends
    // the connection if it runs out.
    if (!wev->ready) {
        trv_event_add_timer(wev, clcf->send_timeout);
        return TRV_AGAIN;
    }

    if (wev->timer_set) {
        trv_event_del_timer(wev);
    }

    return TRV_OK;

error:

    c->error = 1;

    // A stream may have called this from outside the connection's handlers, where nobody would
    // finalise. The posted write event brings the write handler back here, and it acts on the
    // error.
    if (!h2c->blocked) {
        trv_post_event(wev, &trv_posted_events);
    }

    return TRV_ERROR;
}

/* writing */

void
trv_http_v2_write_handler(trv_event_t *wev)
{
    // Continues a send the socket had stopped. When the queue is empty and no stream is
    // processing, it takes the keep-alive step that the read handler had put off.
    trv_int_t rc;
    trv_connection_t *c;
    trv_http_v2_connection_t *h2c;

    c = (trv_connection_t *) wev->data;
    h2c = (trv_http_v2_connection_t *) c->data;

    if (wev->timedout) {
        trv_log_error(TRV_LOG_INFO, c->log, TRV_ETIMEDOUT, "client timed out");

        // With the error flag set no further write is tried to a client that has stopped reading.
        c->timedout = 1;
        c->error = 1;

        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    // Output may also sit in the TLS buffer with no frame queued, hence the second test.
    if (h2c->last_out || c->buffered) {
        h2c->blocked = 1;

        rc = trv_http_v2_send_output_queue(h2c);

        if (rc == TRV_ERROR) {
            trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
            return;
        }

        h2c->blocked = 0;

        // Still not finished: the send timer is left running and the next write event comes here.
        if (rc == TRV_AGAIN || h2c->last_out) {
            return;
        }
    }

    if (wev->timer_set) {
        trv_event_del_timer(wev);
    }

    if (h2c->processing == 0) {
        trv_http_v2_handle_connection(h2c);
    }
}

/* the keep-alive step: no stream is processing */

void
trv_http_v2_handle_connection(trv_http_v2_connection_t *h2c)
{
    // Requires that no stream is processing. It finishes the output first, then closes the
    // connection if a GOAWAY was exchanged, or else waits for the next request and, if no frame is
    // half read, gives up the memory it can rebuild.
    trv_int_t rc;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = h2c->connection;

    if (c->error) {
        trv_http_close_connection(c);
        return;
    }

    if (h2c->last_out || c->buffered) {
        h2c->blocked = 1;

        rc = trv_http_v2_send_output_queue(h2c);

        h2c->blocked = 0;

        if (rc == TRV_ERROR) {
            trv_http_close_connection(c);
            return;
        }

        if (rc == TRV_AGAIN || h2c->last_out) {
            /* the write handler comes back here */
            return;
        }
    }

    // No new stream is served after a GOAWAY, so with the last one done there is nothing left to
    // wait for.
    if (h2c->goaway) {
        trv_http_v2_lingering_close(h2c);
        return;
    }

    clcf = trv_http_v2_core_loc(h2c);

    // A timer that is running is left alone, so control frames such as PING do not prolong the
    // life of a connection that opens no stream.
    if (!c->read->timer_set) {
        trv_event_add_timer(c->read, clcf->keepalive_timeout);
    }

    // From here the connection may be reclaimed when others are needed; the close flag then makes
    // the next handler end it.
    trv_reusable_connection(c, 1);

    // In the middle of a frame the state may refer to memory in the pool, so everything stays and
    // the ordinary read handler remains in place.
    if (h2c->state.incomplete) {
        return;
    }

    /* idle: the connection's HTTP/2 memory goes until the next read */

    trv_destroy_pool(h2c->pool);

    // The free frames and the spare stream connections lay in the destroyed pool, so the pointers
    // to them go with it. The count of frames starts over as well, or the limit would be used up
    // by frames that no longer exist.
    h2c->pool = NULL;
    h2c->free_frames = NULL;
    h2c->frames = 0;
    h2c->free_fake_connections = NULL;

    if (c->ssl) {
        trv_ssl_free_buffer(c);
    }

    c->destroyed = 1;

    // Nothing is queued, so a write event has nothing to do; the next read passes through the idle
    // handler, which rebuilds what was freed.
    c->write->handler = trv_http_empty_handler;
    c->read->handler = trv_http_v2_idle_handler;

    if (c->write->timer_set) {
        trv_event_del_timer(c->write);
    }
}

// First read after an idle spell: makes the pool again, restores the two handlers and goes on as
// an ordinary read. A time-out or a request to close ends the connection before anything is
// rebuilt.
void
trv_http_v2_idle_handler(trv_event_t *rev)
{
    trv_connection_t *c;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_v2_connection_t *h2c;

    c = (trv_connection_t *) rev->data;
    h2c = (trv_http_v2_connection_t *) c->data;

    if (rev->timedout || c->close) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    clcf = trv_http_v2_core_loc(h2c);

    if (h2c->reread) {
        h2c->reread = 0;

    } else if (h2c->idle++ > 10 * clcf->keepalive_requests) {
        trv_log_error(TRV_LOG_INFO, c->log, 0, "http2 flood detected");
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
        return;
    }

    c->destroyed = 0;
    trv_reusable_connection(c, 0);

    h2scf = trv_http_v2_srv(h2c);

    h2c->pool = trv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        // The GOAWAY can still be made without this pool, since trv_http_v2_get_frame then uses
        // the connection's.
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    // Restored before reading, as the frames just parsed may produce output that has to wait for a
    // write event.
    c->write->handler = trv_http_v2_write_handler;

    rev->handler = trv_http_v2_read_handler;
    trv_http_v2_read_handler(rev);
}

/* the end of a connection */

void
trv_http_v2_finalize_connection(trv_http_v2_connection_t *h2c,
                                trv_uint_t status)
{
    // Ends the connection in one of three ways. If it has failed, it is closed without another
    // word. If it has not, a GOAWAY is sent unless one went out before, and the lingering close
    // follows. If streams are still processing, each is failed first and the connection is closed
    // once the last is gone. The caller must not use the connection afterwards.
    trv_uint_t i, size;
    trv_event_t *ev;
    trv_connection_t *c, *fc;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;
    trv_http_v2_out_frame_t *frame;

    c = h2c->connection;

    // Errors met while the streams write or close must not post another write event for a
    // connection that is already ending.
    h2c->blocked = 1;
    h2c->gather = 0;

    if (c->error) {
        if (h2c->processing == 0) {
            trv_http_close_connection(c);
            return;
        }

    } else if (!h2c->goaway) {
        h2c->goaway = 1;

        /*
         * The GOAWAY that ends the connection is its last frame: the frames
         * the streams had queued before it go first, and the streams, failed
         * below, produce no more.
         */
        frame = trv_http_v2_goaway_frame(h2c, status);

        if (frame) {
            trv_http_v2_queue_ordered_frame(h2c, frame);
        }

        if (frame == NULL || trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {

            // With streams open a failed send falls through to the loop that ends them, where the
            // error flag then leads to a plain close.
            if (h2c->processing == 0) {
                trv_http_close_connection(c);
                return;
            }

        } else if (h2c->processing == 0) {
            trv_http_v2_lingering_close(h2c);
            return;
        }

    } else if (h2c->processing == 0) {
        trv_http_v2_lingering_close(h2c);
        return;
    }

    /* streams are still processing: every one of them ends now */

    c->read->handler = trv_http_empty_handler;
    // Events of the real connection are ignored from now on, so nothing starts this again while
    // the streams are ending.
    c->write->handler = trv_http_empty_handler;

    // What could not be sent is dropped, because queued frames may refer to buffers of the streams
    // that end below.
    h2c->last_out = NULL;

    size = trv_http_v2_srv(h2c)->streams_index_mask + 1;

    for (i = 0; i < size; i++) {

        for (node = h2c->streams_index[i]; node; node = node->index) {
            stream = node->stream;

            if (stream == NULL) {
                continue;
            }

            stream->waiting = 0;

            fc = stream->request->connection;
            fc->error = 1;

            // Frames of this stream were in the queue that was just dropped, so no frame handler
            // will report them as done. Its write handler is run as if it could write and meets
            // the error; a stream with nothing queued is ended through its read handler.
            if (stream->queued) {
                stream->queued = 0;

                ev = fc->write;
                ev->active = 0;
                ev->ready = 1;

            } else {
                ev = fc->read;
            }

            // End of input together with the error flag makes the request finish instead of
            // waiting for more.
            ev->eof = 1;
            ev->handler(ev);
        }
    }

    h2c->blocked = 0;

    // A request may be unable to end at once, so its stream can outlive the loop. The error flag
    // makes the later finalising close the connection directly.
    if (h2c->processing) {
        /* the last stream to close finalises the connection */
        c->error = 1;
        return;
    }

    if (c->error) {
        trv_http_close_connection(c);
        return;
    }

    trv_http_v2_lingering_close(h2c);
}

// A read handler that puts the connection back on its normal course: input that is ready goes to
// trv_http_v2_read_handler, which also sends and takes the keep-alive step; without input those
// two steps are done here.
void
trv_http_v2_handle_connection_handler(trv_event_t *rev)
{
    trv_connection_t *c;
    trv_http_v2_connection_t *h2c;

    c = (trv_connection_t *) rev->data;
    h2c = (trv_http_v2_connection_t *) c->data;

    if (c->error) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    // Restored before the calls below, as they may return with the connection waiting for its next
    // read.
    rev->handler = trv_http_v2_read_handler;

    if (rev->ready) {
        trv_http_v2_read_handler(rev);
        return;
    }

    if (h2c->last_out && trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_NO_ERROR);
        return;
    }

    if (h2c->last_out == NULL && h2c->processing == 0) {
        trv_http_v2_handle_connection(h2c);
    }
}

// Closes in stages: TLS shutdown, an end to sending, then reading and discarding for a while. A
// socket closed with unread input may be reset by TCP, and the client could then lose the GOAWAY
// or the end of a response that was still on its way.
static void
trv_http_v2_lingering_close(trv_http_v2_connection_t *h2c)
{
    trv_int_t rc;
    trv_event_t *rev, *wev;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = h2c->connection;

    clcf = trv_http_v2_core_loc(h2c);

    if (clcf->lingering_close == TRV_HTTP_LINGERING_OFF) {
        trv_http_close_connection(c);
        return;
    }

    rev = c->read;

    /* a time-out that led here is spent */
    rev->timedout = 0;

    // Set on the first call only. The function starts again from the top after a TLS shutdown that
    // had to wait, and that must not move the deadline. The setting is in milliseconds: 30000
    // gives 30 seconds from now.
    if (h2c->lingering_time == 0) {
        h2c->lingering_time =
            trv_time() + (time_t) (clcf->lingering_time / 1000);
    }

    if (c->ssl) {
        rc = trv_ssl_shutdown(c);

        if (rc == TRV_ERROR) {
            trv_http_close_connection(c);
            return;
        }

        // The shutdown needs the socket once more; when that is done the TLS layer calls back and
        // the whole function runs again.
        if (rc == TRV_AGAIN) {
            c->ssl->handler = trv_http_v2_lingering_close_ssl;
            return;
        }
    }

    rev->handler = trv_http_v2_lingering_close_handler;

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = trv_http_empty_handler;

    // Under a level-triggered method a writable socket would keep reporting an event that nobody
    // handles.
    if (wev->active && (trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        if (trv_del_event(wev, TRV_WRITE_EVENT, 0) != TRV_OK) {
            trv_http_close_connection(c);
            return;
        }
    }

    // The client sees the end of the data, while its own bytes can still be received.
    if (shutdown(c->fd, SD_SEND) == -1) {
        trv_connection_error(c, trv_socket_errno, "shutdown() failed");
        trv_http_close_connection(c);
        return;
    }

    // A request to close that led here has been met. If the flag stayed set, the lingering handler
    // would take it as a new one and close at once.
    c->close = 0;
    trv_reusable_connection(c, 1);

    trv_event_add_timer(rev, clcf->lingering_timeout);

    // Input that had already arrived may bring no further event, so it is read now.
    if (rev->ready) {
        trv_http_v2_lingering_close_handler(rev);
    }
}

// Fits the lingering close to the callback form of the TLS layer, which passes the connection and
// not an event.
static void
trv_http_v2_lingering_close_ssl(trv_connection_t *c)
{
    trv_http_v2_lingering_close((trv_http_v2_connection_t *) c->data);
}

// Reads what the client still sends and throws it away until the client closes, falls silent for
// lingering_timeout or reaches the deadline set by trv_http_v2_lingering_close. Asked to close, it
// does so at once.
void
trv_http_v2_lingering_close_handler(trv_event_t *rev)
{
    ssize_t n;
    trv_uint_t reads;
    trv_msec_t timer;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;
    trv_http_v2_connection_t *h2c;
    u_char buffer[TRV_HTTP_V2_LINGERING_BUFFER_SIZE];

    c = (trv_connection_t *) rev->data;
    h2c = (trv_http_v2_connection_t *) c->data;

    if (rev->timedout || c->close) {
        trv_http_close_connection(c);
        return;
    }

    // Also makes sure that the subtraction below gives at least one second.
    if (h2c->lingering_time <= trv_time()) {
        trv_http_close_connection(c);
        return;
    }

    // Time left until the deadline, in milliseconds: 12 seconds give 12000, which is cut to a
    // lingering_timeout of 5000 further down. Near the deadline the smaller rest is used, so the
    // timer does not run past it.
    timer = (trv_msec_t) (h2c->lingering_time - trv_time()) * 1000;

    reads = 0;

    /* a posted event may arrive no longer ready: read only what is there */
    while (rev->ready) {
        n = c->recv(c, buffer, TRV_HTTP_V2_LINGERING_BUFFER_SIZE);

        if (n == TRV_AGAIN) {
            break;
        }

        // The client has closed its side or the connection is broken, so nothing more can be lost
        // by closing.
        if (n == TRV_ERROR || n == 0) {
            trv_http_close_connection(c);
            return;
        }

        if (++reads == TRV_HTTP_V2_LINGERING_READS && rev->ready) {
            /* a client that keeps sending waits its turn behind others */
            trv_post_event(rev, &trv_posted_events);
            return;
        }
    }

    if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_close_connection(c);
        return;
    }

    clcf = trv_http_v2_core_loc(h2c);

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    trv_event_add_timer(rev, timer);
}

// Runs when the connection's pool is destroyed and frees the two pools that are separate from it.
// With keep_pool set the header block's pool is left alone here. The HTTP/2 pool may be missing,
// as it is for a connection that was idle.
static void
trv_http_v2_pool_cleanup(void *data)
{
    trv_http_v2_connection_t *h2c = (trv_http_v2_connection_t *) data;

    if (h2c->state.pool && !h2c->state.keep_pool) {
        trv_destroy_pool(h2c->state.pool);
    }

    if (h2c->pool) {
        trv_destroy_pool(h2c->pool);
    }
}
