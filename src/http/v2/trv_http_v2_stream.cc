/*
 * Carries a stream from its HEADERS frame to its release. Frame steps take a span of received
 * bytes, use what they can and return the new position; an incomplete frame is saved with the step
 * to resume at. The connection's state record holds the current frame, header pool and stream
 * between steps, and a NULL stream means the rest is decoded or skipped without a request. Body
 * bytes wait in a preread buffer until the request asks for them, then pass through the body
 * buffer to the filters. Closing releases things in a fixed order, as the stream lives in memory
 * being freed.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

/*
 * HTTP/2 streams: a HEADERS frame opens a stream, which gets a private copy
 * of the client connection and an ordinary request built from the decoded
 * pseudo-headers and headers; from there the request runs the same phases
 * and filters as an HTTP/1 one.  DATA payload becomes the request body,
 * copied into the body buffer while the stream's receive window is kept
 * open.  Closed streams leave their priority node behind, so that later
 * PRIORITY frames and dependencies still find it; the oldest closed nodes
 * are reused once enough are kept.
 */

/* closed nodes kept before the oldest is reused */
#define TRV_HTTP_V2_MAX_CLOSED_NODES 32

// Client streams have odd numbers, so the lowest bit is dropped. With the default mask 31, stream
// 7 gives slot 3, and stream 71 gives 35 & 31 = 3 as well, so the two share a chain.
#define TRV_HTTP_V2_STREAM_INDEX(h2scf, sid)                                   \
    (((sid) >> 1) & (h2scf)->streams_index_mask)

/* results of the pseudo-header steps: the request was already ended */
#define TRV_HTTP_V2_REQUEST_DONE TRV_ABORT

static trv_http_v2_stream_t *
trv_http_v2_create_stream(trv_http_v2_connection_t *h2c);
static trv_int_t trv_http_v2_validate_header(trv_http_request_t *r,
                                             trv_uint_t *plain,
                                             trv_http_v2_header_t *header,
                                             trv_uint_t static_name);
static trv_int_t trv_http_v2_pseudo_header(trv_http_request_t *r,
                                           trv_http_v2_header_t *header,
                                           trv_uint_t pseudo);
static trv_int_t trv_http_v2_parse_method(trv_http_request_t *r,
                                          trv_str_t *value);
static trv_int_t trv_http_v2_parse_scheme(trv_http_request_t *r,
                                          trv_str_t *value);
static trv_int_t trv_http_v2_parse_authority(trv_http_request_t *r,
                                             trv_str_t *value);
static trv_int_t trv_http_v2_parse_path(trv_http_request_t *r,
                                        trv_str_t *value);
static trv_int_t trv_http_v2_construct_request_line(trv_http_request_t *r);
static trv_int_t trv_http_v2_construct_cookie_header(trv_http_request_t *r);
static trv_int_t trv_http_v2_add_request_header(trv_http_request_t *r,
                                                trv_str_t *name,
                                                trv_str_t *value);
static void trv_http_v2_run_request(trv_http_request_t *r);
static trv_int_t trv_http_v2_block_start(trv_http_v2_connection_t *h2c);
static u_char *trv_http_v2_state_discard_block(trv_http_v2_connection_t *h2c,
                                               u_char *pos, u_char *end);
static trv_int_t
trv_http_v2_process_request_header(trv_http_v2_connection_t *h2c,
                                   trv_http_v2_header_t *header);
static trv_int_t trv_http_v2_process_request_body(trv_http_request_t *r,
                                                  u_char *pos, size_t size,
                                                  trv_uint_t last,
                                                  trv_uint_t flush);
static trv_int_t trv_http_v2_filter_request_body(trv_http_request_t *r);
static trv_int_t trv_http_v2_update_body_window(trv_http_request_t *r);

// This helper and the two after it read the settings of the server the connection began with. A
// request's own settings come from trv_http_get_module_srv_conf and may belong to another virtual
// server once :authority has chosen one.
static trv_http_v2_srv_conf_t *
trv_http_v2_h2c_srv(trv_http_v2_connection_t *h2c)
{
    return (trv_http_v2_srv_conf_t *)
        h2c->http_connection->conf_ctx->srv_conf[trv_http_v2_module.ctx_index];
}

static trv_http_core_srv_conf_t *
trv_http_v2_h2c_core_srv(trv_http_v2_connection_t *h2c)
{
    return (trv_http_core_srv_conf_t *) h2c->http_connection->conf_ctx
        ->srv_conf[trv_http_core_module.ctx_index];
}

static trv_http_core_loc_conf_t *
trv_http_v2_h2c_core_loc(trv_http_v2_connection_t *h2c)
{
    return (trv_http_core_loc_conf_t *) h2c->http_connection->conf_ctx
        ->loc_conf[trv_http_core_module.ctx_index];
}

// Installed as the write handler while a body is read: a write event then has nothing to do, but
// the request still needs a handler to call.
static void
trv_http_v2_request_empty_handler(trv_http_request_t *r)
{
    (void) r;
}

/* HEADERS */

u_char *
trv_http_v2_state_headers(trv_http_v2_connection_t *h2c, u_char *pos,
                          u_char *end)
{
    size_t size;
    trv_uint_t padded, priority, depend, dependency, excl, weight;
    trv_connection_t *c;
    trv_http_v2_node_t *node;
    trv_http_v2_stream_t *stream;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_core_loc_conf_t *clcf;

    c = h2c->connection;

    // The two flags announce optional fields in front of the block, one byte of pad length and the
    // priority fields; size adds them up before a byte is read.
    padded = h2c->state.flags & TRV_HTTP_V2_PADDED_FLAG;
    priority = h2c->state.flags & TRV_HTTP_V2_PRIORITY_FLAG;

    size = 0;

    if (padded) {
        size++;
    }

    if (priority) {
        size += TRV_HTTP_V2_PRIORITY_SIZE;
    }

    if (h2c->state.length < size) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent HEADERS frame with incorrect length %uz",
                      h2c->state.length);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    // Refused even if CONTINUATION frames could follow, so the steps below can count on at least
    // one byte behind the optional fields.
    if (h2c->state.length == size) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent HEADERS frame with empty header block");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_SIZE_ERROR);
    }

    // Nothing has been consumed or changed yet, so the function can be run again from its start
    // when more bytes are there. The length is reduced after this point, and so just once.
    if ((size_t) (end - pos) < size) {
        return trv_http_v2_state_save(h2c, pos, end, trv_http_v2_state_headers);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        // With 20 bytes left, a pad of 20 leaves an empty fragment and 21 is an error. Without the
        // test the subtraction below would wrap around.
        if (h2c->state.padding > h2c->state.length) {
            trv_log_error(TRV_LOG_INFO, c->log, 0,
                          "client sent padded HEADERS frame "
                          "with incorrect length: %uz, padding: %uz",
                          h2c->state.length, h2c->state.padding);
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= h2c->state.padding;
    }

    depend = 0;
    excl = 0;
    weight = TRV_HTTP_V2_DEFAULT_WEIGHT;

    if (priority) {
        // The top bit is the exclusive flag, the other 31 bits the stream depended on: 0x80000003
        // means exclusive on stream 3. The weight is sent as one less than its value, so a byte of
        // 15 means 16 and the range is 1 to 256.
        dependency = trv_http_v2_parse_uint32(pos);

        depend = dependency & 0x7fffffff;
        excl = dependency >> 31;
        weight = pos[4] + 1;

        pos += TRV_HTTP_V2_PRIORITY_SIZE;
    }

    if (h2c->goaway) {
        /*
         * No stream starts after GOAWAY, and a block for a stream already
         * open is not taken either; the block, with its CONTINUATION
         * frames, is still decoded, to keep the table in step.
         */
        return trv_http_v2_state_discard_block(h2c, pos, end);
    }

    if (h2c->state.sid % 2 == 0 || h2c->state.sid <= h2c->last_sid) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent HEADERS frame with incorrect identifier "
                      "%ui, the last was %ui",
                      h2c->state.sid, h2c->last_sid);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (depend == h2c->state.sid) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent HEADERS frame for stream %ui "
                      "with incorrect dependency",
                      h2c->state.sid);
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_PROTOCOL_ERROR);
    }

    // Raised before the limits are tested, so the number of a refused stream stays used. The
    // block's state is also set up first, because a refused stream's headers are decoded just the
    // same.
    h2c->last_sid = h2c->state.sid;

    if (trv_http_v2_block_start(h2c) != TRV_OK) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    h2scf = trv_http_v2_h2c_srv(h2c);

    if (h2c->processing >= h2scf->concurrent_streams) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "concurrent streams exceeded %ui", h2c->processing);
        goto rst_stream;
    }

    // With a limit of 128, the first 256 streams counted pass and the next is refused, even if
    // earlier ones have ended and processing is low. The increment is part of the test, so a
    // stream refused here is counted too.
    if (h2c->new_streams++ >= 2 * h2scf->concurrent_streams) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent too many streams at once");
        goto rst_stream;
    }

    // Until the client acknowledges the settings it may send body data up to the protocol's
    // default window. A smaller preread buffer could not take that, so a stream with a body is
    // refused; one that ends with its headers is accepted.
    if (!h2c->settings_ack &&
        !(h2c->state.flags & TRV_HTTP_V2_END_STREAM_FLAG) &&
        h2scf->preread_size < TRV_HTTP_V2_DEFAULT_WINDOW) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent stream with data "
                      "before settings were acknowledged");
        goto rst_stream;
    }

    node = trv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    // The node leaves the closed list because it is about to carry a stream. Left there, it could
    // be taken over for another number while the stream still points at it.
    if (node->parent) {
        /* a node that PRIORITY made before the stream existed */
        trv_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    stream = trv_http_v2_create_stream(h2c);
    if (stream == NULL) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = stream;

    // The request's headers point into this pool, so it passes to the stream. keep_pool stops
    // trv_http_v2_state_header_complete from destroying it at the end of the block;
    // trv_http_v2_close_stream settles it later.
    stream->pool = h2c->state.pool;
    h2c->state.keep_pool = 1;

    stream->request->request_length = h2c->state.length;

    stream->in_closed = h2c->state.flags & TRV_HTTP_V2_END_STREAM_FLAG;
    stream->node = node;

    node->stream = stream;

    // A node made by an earlier PRIORITY frame keeps its place and weight unless this frame has
    // priority fields of its own. A node without a parent is new and has to enter the tree either
    // way.
    if (priority || node->parent == NULL) {
        node->weight = weight;

        if (!priority && trv_queue_empty(&node->children)) {
            /* a new node under the root, the usual stream: nothing moves,
               as trv_http_v2_set_dependency would find */
            node->parent = TRV_HTTP_V2_ROOT;
            // Rank is the depth below the root, rel_weight the node's share of the whole: a weight
            // of 64 gives 64 / 256 = 0.25.
            node->rank = 1;
            node->rel_weight = (double) weight / 256;

            trv_queue_insert_tail(&h2c->dependencies, &node->queue);

        } else {
            trv_http_v2_set_dependency(h2c, node, depend, excl);
        }
    }

    clcf = trv_http_v2_h2c_core_loc(h2c);

    // The stream just opened is still served, but the client is told to take later ones elsewhere,
    // and the goaway test above then discards their blocks. A keepalive_timeout of 0 brings this
    // about on the first stream.
    if (clcf->keepalive_timeout == 0 ||
        c->requests >= clcf->keepalive_requests ||
        trv_current_msec - c->start_time > clcf->keepalive_time) {
        h2c->goaway = 1;

        if (trv_http_v2_send_goaway(h2c, TRV_HTTP_V2_NO_ERROR) == TRV_ERROR) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return trv_http_v2_state_header_block(h2c, pos, end);

rst_stream:

    // The old count is compared. With a limit of 128, 129 refusals are answered with RST_STREAM
    // and the 130th ends the connection; with a limit of 10 it is 101, as the bound does not fall
    // below 100.
    if (h2c->refused_streams++ > trv_max(h2scf->concurrent_streams, 100)) {
        trv_log_error(TRV_LOG_INFO, c->log, 0,
                      "client sent too many refused streams");
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    if (trv_http_v2_send_rst_stream(h2c, h2c->state.sid,
                                    TRV_HTTP_V2_REFUSED_STREAM) != TRV_OK) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    /* the block is still decoded, to keep the table in step */
    h2c->state.stream = NULL;

    return trv_http_v2_state_header_block(h2c, pos, end);
}

/* the decoding state of a header block: its pool and its size limit */

static trv_int_t
trv_http_v2_block_start(trv_http_v2_connection_t *h2c)
{
    trv_http_core_srv_conf_t *cscf;

    h2c->state.pool = trv_create_pool(1024, h2c->connection->log);
    if (h2c->state.pool == NULL) {
        return TRV_ERROR;
    }

    cscf = trv_http_v2_h2c_core_srv(h2c);

    // The budget is set once per block, so CONTINUATION frames share it. Four buffers of 8192
    // bytes give 32768.
    h2c->state.header_limit = cscf->large_client_header_buffers.size *
                              cscf->large_client_header_buffers.num;
    h2c->state.field_seen = 0;

    return TRV_OK;
}

/* a header block that makes no stream: decoded for the table, then dropped */

static u_char *
trv_http_v2_state_discard_block(trv_http_v2_connection_t *h2c, u_char *pos,
                                u_char *end)
{
    // A dropped block needs a pool and a budget like a kept one, since its strings are decoded
    // too. keep_pool is not set, so the pool goes at the end of the block.
    if (trv_http_v2_block_start(h2c) != TRV_OK) {
        return trv_http_v2_connection_error(h2c, TRV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = NULL;

    return trv_http_v2_state_header_block(h2c, pos, end);
}

/* a stream connection: the stream's own copy of the client connection */

/* the copy with its events and log, in one allocation */
typedef struct {
    trv_connection_t connection;
    trv_event_t read;
    trv_event_t write;
    trv_log_t log;
    trv_http_log_ctx_t ctx;
} trv_http_v2_fake_connection_t;

// Takes a copy from the connection's free list or allocates one. In the list, data links to the
// next free copy; in use, it points to the request. The read, write and log pointers stay set
// while a copy waits, which is how its parts are found again.
static trv_connection_t *
trv_http_v2_get_fake_connection(trv_http_v2_connection_t *h2c)
{
    trv_log_t *log;
    trv_pool_t *pool;
    trv_event_t *rev, *wev;
    trv_connection_t *c, *fc;
    trv_http_log_ctx_t *ctx;
    trv_http_v2_fake_connection_t *f;

    c = h2c->connection;

    fc = h2c->free_fake_connections;

    if (fc) {
        h2c->free_fake_connections = (trv_connection_t *) fc->data;

        rev = fc->read;
        wev = fc->write;
        log = fc->log;
        ctx = (trv_http_log_ctx_t *) log->data;

    } else {
        // Copies outlive the streams that use them and are handed from one to the next, so they
        // cannot come from a request's pool.
        pool = h2c->pool ? h2c->pool : c->pool;

        f = trv_palloc_type<trv_http_v2_fake_connection_t>(pool);
        if (f == NULL) {
            return NULL;
        }

        fc = &f->connection;
        rev = &f->read;
        wev = &f->write;
        log = &f->log;
        ctx = &f->ctx;
    }

    *fc = *c;

    // The structure copy above replaced the pointers of the copy with the client connection's.
    // That is why rev, wev, log and ctx were picked out first and are put back below.
    ctx->connection = fc;
    ctx->request = NULL;
    ctx->current_request = NULL;

    *log = *c->log;
    // The log keeps the client's settings but gets its own context, so a message names this
    // stream's request and not that of another stream.
    log->data = ctx;
    log->action = (char *) "reading client request headers";

    trv_memzero(rev, sizeof(trv_event_t));

    // Closing the stream is the default action: if a timer fires or an event is posted before the
    // request installs its own handlers, the stream ends. ready is set because the copy waits for
    // no socket event of its own.
    rev->data = fc;
    rev->ready = 1;
    rev->handler = trv_http_v2_close_stream_handler;
    rev->log = log;

    *wev = *rev;

    wev->write = 1;

    // Holds the http connection until trv_http_v2_create_stream replaces it with the request,
    // which is what the close handlers expect to find.
    fc->data = h2c->http_connection;
    fc->read = rev;
    fc->write = wev;
    fc->log = log;
    // The copy brought along the client connection's counters and flags. A leftover error or
    // buffered flag would affect a stream that has not sent a byte.
    fc->sent = 0;
    fc->buffered = 0;
    fc->buffer = NULL;
    fc->destroyed = 0;
    fc->error = 0;
    fc->timedout = 0;
    fc->idle = 0;
    fc->reusable = 0;
    fc->close = 0;
    fc->sndlowat = 1;
    fc->tcp_nodelay = TRV_TCP_NODELAY_DISABLED;
    fc->need_last_buf = 0;
    fc->need_flush_buf = 0;

    return fc;
}

/* a stream's request headers start with room for this many */
#define TRV_HTTP_V2_REQUEST_HEADERS 20

// A member that must start at zero belongs before headers, because the zeroing in
// trv_http_v2_create_stream stops there.
typedef struct {
    trv_http_v2_stream_t stream;
    trv_buf_t header_in;
    trv_table_elt_t headers[TRV_HTTP_V2_REQUEST_HEADERS];
} trv_http_v2_stream_and_buf_t;

static trv_http_v2_stream_t *
trv_http_v2_create_stream(trv_http_v2_connection_t *h2c)
{
    trv_buf_t *b;
    trv_connection_t *fc;
    trv_http_request_t *r;
    trv_http_v2_stream_t *stream;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_core_srv_conf_t *cscf;
    trv_http_v2_stream_and_buf_t *sh;

    fc = trv_http_v2_get_fake_connection(h2c);
    if (fc == NULL) {
        return NULL;
    }

    r = trv_http_create_request(fc);
    if (r == NULL) {
        /* the connection copy is reused for the next stream */
        fc->data = h2c->free_fake_connections;
        h2c->free_fake_connections = fc;
        return NULL;
    }

    // Counted per stream, which is what makes the keepalive_requests limit apply to the requests
    // of one HTTP/2 connection.
    h2c->connection->requests++;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    r->http_version = TRV_HTTP_VERSION_20;
    trv_str_set(&r->http_protocol, "HTTP/2.0");
    r->valid_location = 1;

    fc->data = r;

    /*
     * The stream and the header_in buffer's record, zeroed together, the
     * first part of the request headers, and the buffer's bytes behind them
     * in the same allocation.
     */
    sh = (trv_http_v2_stream_and_buf_t *) trv_palloc(
        r->pool,
        sizeof(trv_http_v2_stream_and_buf_t) + cscf->client_header_buffer_size);
    if (sh == NULL) {
        goto failed;
    }

    trv_memzero(sh, offsetof(trv_http_v2_stream_and_buf_t, headers));

    b = &sh->header_in;

    b->start = (u_char *) (sh + 1);
    b->pos = b->start;
    b->last = b->start;
    b->end = b->start + cscf->client_header_buffer_size;
    b->temporary = 1;

    r->header_in = b;

    trv_list_init_at(&r->headers_in.headers, r->pool, sh->headers,
                     TRV_HTTP_V2_REQUEST_HEADERS, sizeof(trv_table_elt_t));

    // The request itself must not try to keep its connection alive: the copy ends with the stream,
    // and the client connection's life is decided by the HTTP/2 code.
    r->headers_in.connection_type = TRV_HTTP_CONNECTION_CLOSE;

    stream = &sh->stream;

    r->stream = stream;

    stream->request = r;
    stream->connection = h2c;

    h2scf = trv_http_v2_h2c_srv(h2c);

    // send_window limits what goes to the client. recv_window is what the client may send before
    // the request reads its body; trv_http_v2_read_request_body raises it later.
    stream->send_window = (ssize_t) h2c->init_window;
    stream->recv_window = h2scf->preread_size;

    // trv_http_v2_close_stream lowers this again. The failure path branches off earlier, so it has
    // no count to undo.
    h2c->processing++;
    h2c->priority_limit += h2scf->concurrent_streams;

    // With a stream in process the connection is not idle, so its read timer must not end it; the
    // streams have timers of their own. When the last one closes, the connection's handler is
    // posted again.
    if (h2c->connection->read->timer_set) {
        trv_event_del_timer(h2c->connection->read);
    }

    return stream;

failed:

    // The request goes first, as freeing it may still use the connection copy, for example its
    // log. After that the copy's data pointer can become the link of the free list.
    trv_http_free_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);

    fc->destroyed = 1;
    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    return NULL;
}

/* header pairs */

/*
 * After a pair: the next field of the block straight from the read loop, as
 * trv_http_v2_state_header_complete would send it there; the rest of that
 * state (the end of the block, more bytes to wait for) is left to it.
 */
static inline u_char *
trv_http_v2_next_field(trv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    if (h2c->state.length && end - pos > 0) {
        // The read loop calls whatever handler is stored here with the position returned, so the
        // two must be set together.
        h2c->state.handler = trv_http_v2_state_header_block;
        return pos;
    }

    return trv_http_v2_state_header_complete(h2c, pos, end);
}

u_char *
trv_http_v2_state_process_header(trv_http_v2_connection_t *h2c, u_char *pos,
                                 u_char *end)
{
    size_t len;
    trv_uint_t skipping, literal;
    trv_http_v2_header_t *header;

    header = &h2c->state.header;

    /* a pair that is neither indexed nor wanted by a stream is not kept */
    skipping = h2c->state.stream == NULL && !h2c->state.index;
    // Taken before parse_value is cleared below, because the charge for a skipped pair depends on
    // it.
    literal = h2c->state.parse_value;

    // A literal name passes here first and its value on a later call: the flag is cleared, the
    // value's length is read next, and that leads back with parse_value set.
    if (h2c->state.parse_name) {
        h2c->state.parse_name = 0;

        if (!skipping) {
            header->name.len = h2c->state.field_end - h2c->state.field_start;
            header->name.data = h2c->state.field_start;
            header->pseudo = TRV_HTTP_V2_PSEUDO_UNKNOWN;

            if (header->name.len == 0) {
                trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                              "client sent zero header name length");
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_PROTOCOL_ERROR);
            }
        }

        return trv_http_v2_state_field_len(h2c, pos, end);
    }

    if (h2c->state.parse_value) {
        h2c->state.parse_value = 0;

        if (!skipping) {
            header->value.len = h2c->state.field_end - h2c->state.field_start;
            header->value.data = h2c->state.field_start;
        }
    }

    if (skipping) {
        /* the strings of a skipped literal were charged as they came; an
           indexed pair is charged here */
        if (!literal &&
            trv_http_v2_charge_header(h2c, header->name.len +
                                               header->value.len) != TRV_OK) {
            return NULL;
        }

        return trv_http_v2_state_header_complete(h2c, pos, end);
    }

    len = header->name.len + header->value.len;

    if (trv_http_v2_charge_header(h2c, len) != TRV_OK) {
        return NULL;
    }

    // Added even for a block without a stream: the client's encoder has made the same entry, and
    // its later indexes count on it. The flag is cleared so that the next field does not inherit
    // it.
    if (h2c->state.index) {
        if (trv_http_v2_add_header(h2c, header) != TRV_OK) {
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->state.index = 0;
    }

    // A request that fails clears state.stream and still gives TRV_OK, so trouble with one request
    // does not end the connection; the remaining pairs are then decoded without it.
    if (h2c->state.stream) {
        if (trv_http_v2_process_request_header(h2c, header) != TRV_OK) {
            return NULL;
        }
    }

    return trv_http_v2_next_field(h2c, pos, end);
}

/*
 * One decoded pair of a block that has a stream (state.header); TRV_OK to
 * go on (it may have cleared state.stream).  Inlined into the pair's
 * completion above, which every pair of a block passes through.
 */
static trv_int_t
trv_http_v2_process_request_header(trv_http_v2_connection_t *h2c,
                                   trv_http_v2_header_t *header)
{
    trv_int_t rc;
    trv_uint_t plain, pseudo;
    trv_table_elt_t *h;
    trv_connection_t *fc;
    trv_http_header_t *hh;
    trv_http_request_t *r;
    trv_http_v2_stream_t *stream;
    trv_http_v2_header_t *entry;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_main_conf_t *cmcf;

    stream = h2c->state.stream;
    r = stream->request;
    fc = r->connection;

    /* a pair from the table whose bytes passed before needs no new scan */
    entry = h2c->state.entry;

    // The mark was set when the pair passed with a name of plain bytes, so it does not depend on a
    // server's underscore setting and holds for later requests too. invalid_header is cleared by
    // hand because the scan that would do it is skipped.
    if (entry && entry->checked) {
        r->invalid_header = 0;

    } else {
        rc = trv_http_v2_validate_header(r, &plain, header,
                                         h2c->state.static_name);

        if (rc != TRV_OK) {
            goto error;
        }

        if (entry && plain) {
            entry->checked = 1;
        }
    }

    /* a name from a table brings what it is; a literal one is looked at */
    pseudo = header->pseudo;

    if (pseudo == TRV_HTTP_V2_PSEUDO_UNKNOWN) {
        pseudo = trv_http_v2_pseudo_kind((const char *) header->name.data,
                                         header->name.len);
    }

    if (pseudo != TRV_HTTP_V2_PSEUDO_NONE) {
        rc = trv_http_v2_pseudo_header(r, header, pseudo);

        if (rc != TRV_OK) {
            goto error;
        }

        return TRV_OK;
    }

    // The first ordinary header closes the pseudo-header part. Once the request line has a length,
    // trv_http_v2_pseudo_header refuses a pseudo-header that comes later.
    if (r->request_line.len == 0) {
        rc = trv_http_v2_construct_request_line(r);

        if (rc != TRV_OK) {
            goto error;
        }
    }

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    if (r->invalid_header && cscf->ignore_invalid_headers) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent invalid header: \"%V\"", &header->name);
        return TRV_OK;
    }

    // A client may split its cookies over several fields. They are collected here and joined by
    // trv_http_v2_construct_cookie_header at the end of the block.
    if (header->name.len == sizeof("cookie") - 1 &&
        trv_memcmp(header->name.data, "cookie", sizeof("cookie") - 1) == 0) {

        if (stream->cookies == NULL) {
            stream->cookies = trv_array_create(r->pool, 2, sizeof(trv_str_t));
            if (stream->cookies == NULL) {
                rc = TRV_ERROR;
                goto error;
            }
        }

        trv_str_t *cookie = (trv_str_t *) trv_array_push(stream->cookies);
        if (cookie == NULL) {
            rc = TRV_ERROR;
            goto error;
        }

        *cookie = header->value;

        return TRV_OK;
    }

    // The old count is compared: a limit of 100 lets 100 headers through and stops the next. The
    // request is ended here, so rc says so and the error path does not end it a second time.
    if (r->headers_in.count++ >= cscf->max_headers) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent too many header lines");
        trv_http_finalize_request(r, TRV_HTTP_REQUEST_HEADER_TOO_LARGE);
        rc = TRV_HTTP_V2_REQUEST_DONE;
        goto error;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        rc = TRV_ERROR;
        goto error;
    }

    // Capitals are turned down by trv_http_v2_validate_header, so the name is in lower case
    // already and lowcase_key can share its bytes.
    h->key = header->name;
    h->value = header->value;
    h->lowcase_key = header->name.data;
    h->next = NULL;

    // The entry keeps the hash of its first use. A stored 0 means not computed yet, so a name that
    // really hashes to 0 is merely computed again.
    if (entry && entry->hash) {
        h->hash = entry->hash;

    } else {
        h->hash = trv_hash_key(h->key.data, h->key.len);

        if (entry) {
            entry->hash = h->hash;
        }
    }

    // NULL is a valid remembered result, a header without a handler, so a separate state tells
    // known from unknown. An entry in a state other than these two is looked up and left
    // unchanged.
    if (entry && entry->handler_state == TRV_HTTP_V2_HANDLER_KNOWN) {
        hh = entry->handler;

    } else {
        cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
            r, trv_http_core_module);

        hh = (trv_http_header_t *) trv_hash_find(
            &cmcf->headers_in_hash, h->hash, h->lowcase_key, h->key.len);

        if (entry && entry->handler_state == TRV_HTTP_V2_HANDLER_UNKNOWN) {
            entry->handler = hh;
            entry->handler_state = TRV_HTTP_V2_HANDLER_KNOWN;
        }
    }

    if (hh && hh->handler(r, h, hh->offset) != TRV_OK) {
        /* the handler ended the request */
        rc = TRV_HTTP_V2_REQUEST_DONE;
        goto error;
    }

    return TRV_OK;

error:

    /* the rest of the block is decoded without a stream */
    h2c->state.stream = NULL;

    // TRV_HTTP_V2_REQUEST_DONE matches neither test, as that request is ended already.
    // state.stream was cleared first, so further decoding cannot reach a request that these calls
    // may free.
    if (rc == TRV_DECLINED) {
        trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);

    } else if (rc == TRV_ERROR) {
        trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
    }

    return TRV_OK;
}

/*
 * Name and value checks; TRV_DECLINED answers 400.  *plain tells whether
 * the name holds only bytes that every setting accepts.  A static-table
 * name (static_name) holds only such bytes: only the value is scanned.
 */

/* what a byte of a request header name is */
enum : u_char {
    TRV_HTTP_V2_NAME_OK = 0,     /* a-z, 0-9, '-' */
    TRV_HTTP_V2_NAME_UNDERSCORE, /* allowed by underscores_in_headers */
    TRV_HTTP_V2_NAME_REFUSED,    /* controls, space, DEL, ':', upper case */
    TRV_HTTP_V2_NAME_INVALID     /* anything else marks the header invalid */
};

struct trv_http_v2_name_bytes_t {
    u_char kind[256];
};

// Runs at compile time and gives a kind to each of the 256 byte values, so the name scan needs one
// table read per byte.
static constexpr trv_http_v2_name_bytes_t
trv_http_v2_make_name_bytes()
{
    trv_http_v2_name_bytes_t t{};

    for (unsigned ch = 0; ch < 256; ch++) {
        if ((ch >= 'a' && ch <= 'z') || ch == '-' || (ch >= '0' && ch <= '9')) {
            t.kind[ch] = TRV_HTTP_V2_NAME_OK;

        } else if (ch == '_') {
            t.kind[ch] = TRV_HTTP_V2_NAME_UNDERSCORE;

        } else if (ch <= 0x20 || ch == 0x7f || ch == ':' ||
                   (ch >= 'A' && ch <= 'Z')) {
            t.kind[ch] = TRV_HTTP_V2_NAME_REFUSED;

        } else {
            t.kind[ch] = TRV_HTTP_V2_NAME_INVALID;
        }
    }

    return t;
}

static constexpr trv_http_v2_name_bytes_t trv_http_v2_name_bytes =
    trv_http_v2_make_name_bytes();

// One probe for each class other than OK: a change to the ranges that moves one of them stops the
// build.
static_assert(trv_http_v2_name_bytes.kind['_'] == TRV_HTTP_V2_NAME_UNDERSCORE &&
              trv_http_v2_name_bytes.kind['A'] == TRV_HTTP_V2_NAME_REFUSED &&
              trv_http_v2_name_bytes.kind[0x80] == TRV_HTTP_V2_NAME_INVALID);

static trv_int_t
trv_http_v2_validate_header(trv_http_request_t *r, trv_uint_t *plain,
                            trv_http_v2_header_t *header,
                            trv_uint_t static_name)
{
    u_char kind;
    const u_char *p, *end, *value_end;
    trv_http_core_srv_conf_t *cscf;

    r->invalid_header = 0;
    *plain = 1;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    // A leading colon marks a pseudo-header and is stepped over; a colon further on is refused.
    // Reading data[0] needs a name of at least one byte, which is why
    // trv_http_v2_state_process_header refuses a zero length.
    p = header->name.data + (header->name.data[0] == ':');
    end = header->name.data + header->name.len;

    if (static_name) {
        p = end;
    }

    for (/* void */; p != end; p++) {
        kind = trv_http_v2_name_bytes.kind[*p];

        if (kind == TRV_HTTP_V2_NAME_OK) {
            continue;
        }

        *plain = 0;

        // Allowed or not, an underscore makes the name not plain, since another server may have
        // the setting the other way. With the setting off, the header is marked invalid and the
        // scan goes on.
        if (kind == TRV_HTTP_V2_NAME_UNDERSCORE &&
            cscf->underscores_in_headers) {
            continue;
        }

        // A name such as "Accept" ends in 400 because of its capital, whereas "x.y" sets
        // invalid_header and leaves the decision to ignore_invalid_headers.
        if (kind == TRV_HTTP_V2_NAME_REFUSED) {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid header name: \"%V\"",
                          &header->name);
            return TRV_DECLINED;
        }

        r->invalid_header = 1;
    }

    value_end = header->value.data + header->value.len;

    // The search returns value_end when it finds nothing. CR, LF or NUL could end the value early
    // or split it in two where it is later written as HTTP/1 text.
    if (trv_find_crlf_nul(header->value.data, value_end) != value_end) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent header \"%V\" with invalid value: "
                      "\"%V\"",
                      &header->name, &header->value);
        return TRV_DECLINED;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_v2_pseudo_header(trv_http_request_t *r, trv_http_v2_header_t *header,
                          trv_uint_t pseudo)
{
    trv_str_t name;

    if (r->request_line.len) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent out of order pseudo-headers");
        return TRV_DECLINED;
    }

    switch (pseudo) {
    case TRV_HTTP_V2_PSEUDO_PATH:
        return trv_http_v2_parse_path(r, &header->value);

    case TRV_HTTP_V2_PSEUDO_METHOD:
        return trv_http_v2_parse_method(r, &header->value);

    case TRV_HTTP_V2_PSEUDO_SCHEME:
        return trv_http_v2_parse_scheme(r, &header->value);

    case TRV_HTTP_V2_PSEUDO_AUTHORITY:
        return trv_http_v2_parse_authority(r, &header->value);
    }

    name.len = header->name.len - 1;
    name.data = header->name.data + 1;

    trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                  "client sent unknown pseudo-header \":%V\"", &name);

    return TRV_DECLINED;
}

static trv_int_t
trv_http_v2_parse_path(trv_http_request_t *r, trv_str_t *value)
{
    if (r->unparsed_uri.len) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :path header");
        return TRV_DECLINED;
    }

    if (value->len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :path header");
        return TRV_DECLINED;
    }

    // trv_http_parse_uri reads between these two pointers, so they are set first. Its failure is
    // left to the caller's 400, while trv_http_process_request_uri ends the request by itself.
    r->uri_start = value->data;
    r->uri_end = value->data + value->len;

    if (trv_http_parse_uri(r) != TRV_OK) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :path header: \"%V\"", value);
        return TRV_DECLINED;
    }

    if (trv_http_process_request_uri(r) != TRV_OK) {
        /* the request was ended there */
        return TRV_HTTP_V2_REQUEST_DONE;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_v2_parse_method(trv_http_request_t *r, trv_str_t *value)
{
    size_t k;
    trv_uint_t n;
    u_char *p, ch;

    // The length lets an entry be passed over without comparing its text, so it must agree with
    // the name beside it.
    static const struct {
        u_char len;
        const char *name;
        trv_uint_t method;
    } methods[] = {
        {3, "GET", TRV_HTTP_GET},
        {4, "POST", TRV_HTTP_POST},
        {4, "HEAD", TRV_HTTP_HEAD},
        {7, "OPTIONS", TRV_HTTP_OPTIONS},
        {8, "PROPFIND", TRV_HTTP_PROPFIND},
        {3, "PUT", TRV_HTTP_PUT},
        {5, "MKCOL", TRV_HTTP_MKCOL},
        {6, "DELETE", TRV_HTTP_DELETE},
        {4, "COPY", TRV_HTTP_COPY},
        {4, "MOVE", TRV_HTTP_MOVE},
        {9, "PROPPATCH", TRV_HTTP_PROPPATCH},
        {4, "LOCK", TRV_HTTP_LOCK},
        {6, "UNLOCK", TRV_HTTP_UNLOCK},
        {5, "PATCH", TRV_HTTP_PATCH},
        {5, "TRACE", TRV_HTTP_TRACE},
        {7, "CONNECT", TRV_HTTP_CONNECT},
    };

    if (r->method_name.len) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :method header");
        return TRV_DECLINED;
    }

    if (value->len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :method header");
        return TRV_DECLINED;
    }

    r->method_name = *value;

    /* the common case compared in place, without the table's calls */
    if (value->len == 3 && value->data[0] == 'G' && value->data[1] == 'E' &&
        value->data[2] == 'T') {
        r->method = TRV_HTTP_GET;
        return TRV_OK;
    }

    for (n = 0; n < sizeof(methods) / sizeof(methods[0]); n++) {
        if (value->len == methods[n].len &&
            trv_memcmp(value->data, methods[n].name, value->len) == 0) {
            r->method = methods[n].method;
            return TRV_OK;
        }
    }

    // Capitals, '_' and '-' make an unknown but well-formed method, which goes on as
    // TRV_HTTP_UNKNOWN with its name kept. The case of letters matters: "get" is refused.
    p = value->data;

    for (k = 0; k < value->len; k++) {
        ch = p[k];

        if ((ch < 'A' || ch > 'Z') && ch != '_' && ch != '-') {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid method: \"%V\"", value);
            return TRV_DECLINED;
        }
    }

    r->method = TRV_HTTP_UNKNOWN;

    return TRV_OK;
}

static trv_int_t
trv_http_v2_parse_scheme(trv_http_request_t *r, trv_str_t *value)
{
    u_char c, ch;
    trv_uint_t i;

    if (r->schema.len) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :scheme header");
        return TRV_DECLINED;
    }

    if (value->len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :scheme header");
        return TRV_DECLINED;
    }

    /* the two schemes nearly every request names pass the checks below */
    if ((value->len == 5 && trv_memcmp(value->data, "https", 5) == 0) ||
        (value->len == 4 && trv_memcmp(value->data, "http", 4) == 0)) {
        r->schema = *value;
        return TRV_OK;
    }

    for (i = 0; i < value->len; i++) {
        ch = value->data[i];

        // Setting bit 0x20 folds capitals onto small letters, so one range test serves both.
        // Neighbours stay out: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5b) becomes
        // 0x7b, just above 'z'.
        c = (u_char) (ch | 0x20);
        if (c >= 'a' && c <= 'z') {
            continue;
        }

        // Digits and the three signs may not come first: "h2+x" passes, "2h" does not.
        if (((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.') &&
            i > 0) {
            continue;
        }

        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :scheme header: \"%V\"", value);
        return TRV_DECLINED;
    }

    r->schema = *value;

    return TRV_OK;
}

static trv_int_t
trv_http_v2_parse_authority(trv_http_request_t *r, trv_str_t *value)
{
    trv_int_t rc;
    trv_str_t host;
    in_port_t port;
    trv_http_v2_header_t *entry;

    // host_start doubles as the mark that :authority was received; trv_http_v2_run_request reads
    // it that way too.
    if (r->host_start) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate \":authority\" header");
        return TRV_DECLINED;
    }

    r->host_start = value->data;
    r->host_end = value->data + value->len;

    host = *value;
    port = 0;

    /* a table entry (only a dynamic one can hold a valid host) */
    entry = r->stream->connection->state.entry;

    // The remembered result is the host's length without the port, and the port. For "host:8080"
    // that is 4 and 8080; host.data needs no change, as the host is at the start of the value.
    if (entry && entry->host_valid) {
        host.len = entry->host_len;
        port = entry->host_port;

    } else {
        rc = trv_http_validate_host(&host, &port, r->pool, 0);

        if (rc == TRV_DECLINED) {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid \":authority\" header");
            return TRV_DECLINED;
        }

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        /* the result is the bytes as sent: the entry's next use takes it */
        if (entry && host.data == value->data && host.len <= 0xffff) {
            // A host that had to be rewritten, into lower case for instance, lies in other memory
            // and is not remembered, because the entry has no place for its bytes.
            entry->host_len = host.len;
            entry->host_port = port;
            entry->host_valid = 1;
        }
    }

    // From here on, settings looked up for the request may differ from those of the connection, so
    // the limits read after this point are the chosen server's.
    if (trv_http_set_virtual_server(r, &host) == TRV_ERROR) {
        return TRV_HTTP_V2_REQUEST_DONE;
    }

    r->headers_in.server = host;
    r->port = port;

    return TRV_OK;
}

static trv_int_t
trv_http_v2_construct_request_line(trv_http_request_t *r)
{
    u_char *p;

    static const u_char ending[] = " HTTP/2.0";

    // Missing pseudo-headers are noticed here, at the first ordinary header or the end of the
    // block. :authority is not asked for, since trv_http_v2_run_request accepts a Host header in
    // its place.
    if (r->method_name.len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent no :method header");
        return TRV_DECLINED;
    }

    if (r->schema.len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent no :scheme header");
        return TRV_DECLINED;
    }

    if (r->unparsed_uri.len == 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent no :path header");
        return TRV_DECLINED;
    }

    // GET and /index.html give 3 + 1 + 11 + 9 = 24, where sizeof(ending) - 1 leaves out the
    // literal's zero byte. The extra byte allocated below is for the '\0', which the length does
    // not count.
    r->request_line.len =
        r->method_name.len + 1 + r->unparsed_uri.len + sizeof(ending) - 1;

    p = (u_char *) trv_pnalloc(r->pool, r->request_line.len + 1);
    if (p == NULL) {
        // A nonzero length tells other steps that the line exists, so it goes back to 0 when there
        // is no memory behind it.
        r->request_line.len = 0;
        return TRV_ERROR;
    }

    r->request_line.data = p;

    /* the method and the path are short: no call to the runtime's copy */
    if (r->method_name.len == 3) {
        trv_memcpy(p, r->method_name.data, 3);
        p += 3;

    } else {
        p = trv_short_cpymem(p, r->method_name.data, r->method_name.len);
    }

    *p++ = ' ';
    p = trv_short_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
    p = trv_cpymem(p, ending, sizeof(ending) - 1);
    *p = '\0';

    return TRV_OK;
}

// For headers made up here, cookie and host, whose names are lower-case arrays. On TRV_ERROR the
// request has been ended already, so a caller must leave it alone.
static trv_int_t
trv_http_v2_add_request_header(trv_http_request_t *r, trv_str_t *name,
                               trv_str_t *value)
{
    trv_table_elt_t *h;
    trv_http_header_t *hh;
    trv_http_core_main_conf_t *cmcf;

    h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_ERROR;
    }

    h->key = *name;
    h->value = *value;
    h->lowcase_key = name->data;
    h->hash = trv_hash_key(name->data, name->len);
    h->next = NULL;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    hh = (trv_http_header_t *) trv_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_key, h->key.len);

    if (hh && hh->handler(r, h, hh->offset) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

/* the received cookies become one header, joined by "; " */

static trv_int_t
trv_http_v2_construct_cookie_header(trv_http_request_t *r)
{
    u_char *p, *end;
    size_t len;
    trv_str_t *vals, name, value;
    trv_uint_t i;
    trv_array_t *cookies;

    static u_char cookie[] = "cookie";

    cookies = r->stream->cookies;
    vals = (trv_str_t *) cookies->elts;

    len = 0;

    // Two bytes for "; " are counted with each cookie and taken off once at the end: a=1 and b=2
    // give 5 + 5 - 2 = 8. The array is created just before a push, so it has an element and the
    // subtraction does not wrap.
    for (i = 0; i < cookies->nelts; i++) {
        len += vals[i].len + 2;
    }

    len -= 2;

    p = (u_char *) trv_pnalloc(r->pool, len + 1);
    if (p == NULL) {
        trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_ERROR;
    }

    value.len = len;
    value.data = p;

    end = p + len;

    // The position ends the loop, not the count: p reaches end after the last cookie, while before
    // that a separator is still due. The closing '\0' goes into the extra byte.
    for (i = 0; /* void */; i++) {
        p = trv_cpymem(p, vals[i].data, vals[i].len);

        if (p == end) {
            *p = '\0';
            break;
        }

        *p++ = ';';
        *p++ = ' ';
    }

    name.len = sizeof(cookie) - 1;
    name.data = cookie;

    return trv_http_v2_add_request_header(r, &name, &value);
}

/* the end of a header block */

u_char *
trv_http_v2_state_header_complete(trv_http_v2_connection_t *h2c, u_char *pos,
                                  u_char *end)
{
    trv_http_v2_stream_t *stream;

    if (h2c->state.length) {
        if (end - pos > 0) {
            /*
             * The next field is read from the read loop: a block of many
             * small fields must not nest one call per field.
             */
            h2c->state.handler = trv_http_v2_state_header_block;
            return pos;
        }

        return trv_http_v2_state_headers_save(
            h2c, pos, end, trv_http_v2_state_header_complete);
    }

    // This frame is used up but the block is not, so the CONTINUATION step gets this function as
    // the place to come back to. The stream must not run before the last field is in.
    if (!(h2c->state.flags & TRV_HTTP_V2_END_HEADERS_FLAG)) {
        return trv_http_v2_handle_continuation(
            h2c, pos, end, trv_http_v2_state_header_complete);
    }

    // NULL when the stream was refused, or when its request failed or was closed while the block
    // was read; then nothing runs and just the pool is left to settle.
    stream = h2c->state.stream;

    if (stream) {
        trv_http_v2_run_request(stream->request);
    }

    // Tested after the request ran: if that closed the stream, trv_http_v2_close_stream has
    // cleared keep_pool and left the pool to this line. Resetting both fields afterwards also
    // keeps a later close from taking the stream's pool for one still being written.
    if (!h2c->state.keep_pool && h2c->state.pool) {
        trv_destroy_pool(h2c->state.pool);
    }

    h2c->state.pool = NULL;
    h2c->state.keep_pool = 0;

    if (h2c->state.padding) {
        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return trv_http_v2_state_complete(h2c, pos, end);
}

/* the hash of "host", as trv_hash_key computes it */
static constexpr trv_uint_t trv_http_v2_host_hash =
    trv_hash(trv_hash(trv_hash(trv_hash(0, 'h'), 'o'), 's'), 't');

/*
 * Kept out of line: the end of every field of a block passes through
 * trv_http_v2_state_header_complete, which would otherwise save and restore
 * all the registers this needs, once per field.
 */
static __attribute__((noinline)) void
trv_http_v2_run_request(trv_http_request_t *r)
{
    trv_str_t name, value;
    trv_connection_t *fc;
    trv_table_elt_t *te, *h;
    trv_http_v2_stream_t *stream;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_v2_connection_t *h2c;

    static u_char host[] = "host";

    fc = r->connection;
    stream = r->stream;
    h2c = stream->connection;

    // :authority may have moved the request to another server, so the setting is looked at again.
    // The listening address can enable HTTP/2 as well, hence both must be off for a refusal.
    h2scf = (trv_http_v2_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_v2_module);

    if (!h2scf->enable && !r->http_connection->addr_conf->http2) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client attempted to request the server name "
                      "for which the negotiated protocol is disabled");
        trv_http_finalize_request(r, TRV_HTTP_MISDIRECTED_REQUEST);
        goto failed;
    }

    // Still empty when the block held nothing but pseudo-headers and cookies were not sent either,
    // since the first ordinary field would have built it.
    if (r->request_line.len == 0) {
        switch (trv_http_v2_construct_request_line(r)) {
        case TRV_OK:
            break;
        case TRV_DECLINED:
            trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);
            goto failed;
        default:
            trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            goto failed;
        }
    }

    if (stream->cookies && trv_http_v2_construct_cookie_header(r) != TRV_OK) {
        goto failed;
    }

    r->http_state = TRV_HTTP_PROCESS_REQUEST_STATE;

    // This header and the three tested after it steer an HTTP/1 connection and make an HTTP/2
    // request malformed.
    if (r->headers_in.connection) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent \"Connection\" header");
        goto bad_request;
    }

    if (r->headers_in.keep_alive) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent \"Keep-Alive\" header");
        goto bad_request;
    }

    if (r->headers_in.transfer_encoding) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent \"Transfer-Encoding\" header");
        goto bad_request;
    }

    if (r->headers_in.upgrade) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent \"Upgrade\" header");
        goto bad_request;
    }

    // TE may say trailers, in whatever letter case, and may appear once; next would link a second
    // one.
    te = r->headers_in.te;

    if (te && (te->next || te->value.len != sizeof("trailers") - 1 ||
               trv_strncasecmp(te->value.data, (u_char *) "trailers",
                               sizeof("trailers") - 1) != 0)) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent invalid \"TE\" header");
        goto bad_request;
    }

    if (r->headers_in.server.len == 0 && r->headers_in.host == NULL &&
        r->host_start == NULL) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client sent neither \":authority\" nor \"Host\" header");
        goto bad_request;
    }

    // If a Host header came as well, the two must agree byte for byte, letter case and port
    // included, so that the request cannot carry two different hosts.
    if (r->host_start) {
        value.len = r->host_end - r->host_start;
        value.data = r->host_start;

        if (r->headers_in.host) {
            if (r->headers_in.host->value.len != value.len ||
                trv_memcmp(r->headers_in.host->value.data, value.data,
                           value.len) != 0) {
                trv_log_error(TRV_LOG_INFO, fc->log, 0,
                              "client sent \":authority\" and \"Host\" headers "
                              "with different values");
                goto bad_request;
            }

        } else if (r->headers_in.server.len) {
            /*
             * ":authority" was checked and chose the server already: the
             * "Host" header made of it needs neither again.
             */
            h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
            if (h == NULL) {
                trv_http_close_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
                goto failed;
            }

            h->key.len = sizeof(host) - 1;
            h->key.data = host;
            h->value = value;
            h->lowcase_key = host;
            h->hash = trv_http_v2_host_hash;
            h->next = NULL;

            r->headers_in.host = h;

        } else {
            name.len = sizeof(host) - 1;
            name.data = host;

            if (trv_http_v2_add_request_header(r, &name, &value) != TRV_OK) {
                goto failed;
            }
        }
    }

    if (r->headers_in.content_length) {
        r->headers_in.content_length_n =
            trv_atoof(r->headers_in.content_length->value.data,
                      r->headers_in.content_length->value.len);

        if (r->headers_in.content_length_n == TRV_ERROR) {
            trv_log_error(TRV_LOG_INFO, fc->log, 0,
                          "client sent invalid \"Content-Length\" header");
            goto bad_request;
        }

        if (r->headers_in.content_length_n > 0 && stream->in_closed) {
            trv_log_error(TRV_LOG_INFO, fc->log, 0,
                          "client prematurely closed stream");
            stream->skip_data = 1;
            goto bad_request;
        }

    } else if (!stream->in_closed) {
        // HTTP/2 has no chunked coding; the flag stands for a body of unknown length.
        // trv_http_v2_state_read_data accepts DATA because of it, and the real length is filled in
        // when the body is complete.
        r->headers_in.chunked = 1;
    }

    if (r->method == TRV_HTTP_CONNECT) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0, "client sent CONNECT method");
        trv_http_finalize_request(r, TRV_HTTP_NOT_ALLOWED);
        goto failed;
    }

    if (r->method == TRV_HTTP_TRACE) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0, "client sent TRACE method");
        trv_http_finalize_request(r, TRV_HTTP_NOT_ALLOWED);
        goto failed;
    }

    h2c->payload_bytes += r->request_length;

    trv_http_process_request(r);

    goto failed;

bad_request:

    trv_http_finalize_request(r, TRV_HTTP_BAD_REQUEST);

failed:

    // The normal path leaves here too. fc was put in a local at the start because the request may
    // be gone by now; what it posted is run through the connection.
    trv_http_run_posted_requests(fc);
}

/* the priority tree */

trv_http_v2_node_t *
trv_http_v2_get_node_by_id(trv_http_v2_connection_t *h2c, trv_uint_t sid,
                           trv_uint_t alloc)
{
    trv_uint_t index, weight;
    trv_queue_t *q, *siblings;
    trv_http_v2_node_t *node, *child, *parent;
    trv_http_v2_srv_conf_t *h2scf;

    h2scf = trv_http_v2_h2c_srv(h2c);

    index = TRV_HTTP_V2_STREAM_INDEX(h2scf, sid);

    // A number above the highest given to a node cannot be in the table, so the usual new stream
    // skips the walk along the chain.
    if (sid <= h2c->max_node_id) {
        for (node = h2c->streams_index[index]; node; node = node->index) {
            if (node->id == sid) {
                return node;
            }
        }
    }

    if (!alloc) {
        return NULL;
    }

    // Nodes come from the connection's pool and are not released one by one. Allocating while few
    // are closed and reusing after that bounds what PRIORITY frames can make a long connection
    // keep.
    if (h2c->closed_nodes < TRV_HTTP_V2_MAX_CLOSED_NODES) {
        node = trv_pcalloc_type<trv_http_v2_node_t>(h2c->connection->pool);
        if (node == NULL) {
            return NULL;
        }

    } else {
        /* the oldest closed node is taken over */

        q = trv_queue_head(&h2c->closed);
        // Nodes join the list at its tail when their stream closes, and trv_http_v2_set_dependency
        // moves a closed parent there again, so the head is the one least recently of use.
        node = trv_queue_data(q, trv_http_v2_node_t, reuse);

        trv_queue_remove(q);
        h2c->closed_nodes--;

        /* out of its index chain without walking the newer nodes before it */
        *node->index_prev = node->index;

        if (node->index) {
            node->index->index_prev = node->index_prev;
        }

        parent = node->parent;

        if (parent) {
            trv_queue_remove(&node->queue);

            weight = 0;

            // Added up in a pass of its own, because the loop below empties the list while it
            // shares out the node's weight.
            for (q = trv_queue_head(&node->children);
                 q != trv_queue_sentinel(&node->children);
                 q = trv_queue_next(q)) {
                child = trv_queue_data(q, trv_http_v2_node_t, queue);
                weight += child->weight;
            }

            siblings = parent == TRV_HTTP_V2_ROOT ? &h2c->dependencies
                                                  : &parent->children;

            while (!trv_queue_empty(&node->children)) {
                q = trv_queue_head(&node->children);
                child = trv_queue_data(q, trv_http_v2_node_t, queue);

                trv_queue_remove(q);

                // The child moves up to its grandparent with its part of the node's weight. A
                // weight of 16 over children of 32 and 96 gives 16 * 32 / 128 = 4 and 16 * 96 /
                // 128 = 12; a result of 0 becomes 1. The sum is not 0 here, as weights are at
                // least 1.
                child->parent = parent;
                child->weight = node->weight * child->weight / weight;

                if (child->weight == 0) {
                    child->weight = 1;
                }

                child->rank = node->rank;

                if (parent == TRV_HTTP_V2_ROOT) {
                    child->rel_weight = (double) child->weight / 256;
                } else {
                    child->rel_weight =
                        parent->rel_weight / 256 * (double) child->weight;
                }

                trv_queue_insert_tail(siblings, &child->queue);

                trv_http_v2_node_children_update(child);
            }
        }

        /* as a new node: out of the tree (its links are not read while it
           has no parent), no stream; the rest is set below */
        node->parent = NULL;
        node->rank = 0;
        node->weight = 0;
        node->rel_weight = 0;
        node->stream = NULL;
        node->rst_sent = 0;
    }

    node->id = sid;
    trv_queue_init(&node->children);

    if (sid > h2c->max_node_id) {
        h2c->max_node_id = sid;
    }

    node->index = h2c->streams_index[index];
    // index_prev points at whatever points to the node, a slot of the table or the index member of
    // the node before it. One store through it unlinks the node in either case.
    node->index_prev = &h2c->streams_index[index];

    if (node->index) {
        node->index->index_prev = &node->index;
    }

    h2c->streams_index[index] = node;

    return node;
}

void
trv_http_v2_set_dependency(trv_http_v2_connection_t *h2c,
                           trv_http_v2_node_t *node, trv_uint_t depend,
                           trv_uint_t exclusive)
{
    trv_queue_t *children, *q;
    trv_http_v2_node_t *parent, *child, *next;

    parent = depend ? trv_http_v2_get_node_by_id(h2c, depend, 0) : NULL;

    if (parent == NULL) {
        // A parent that has no node is taken as the root, and the exclusive flag is dropped. An
        // explicit 0 keeps the flag, so the node then takes over the root's other children.
        if (depend != 0) {
            exclusive = 0;
        }

        parent = TRV_HTTP_V2_ROOT;

        node->rank = 1;
        node->rel_weight = (double) node->weight / 256;

        children = &h2c->dependencies;

    } else {
        // Without this step a node moved below its own descendant would form a cycle. If A holds
        // B, B holds C and A is to depend on C, the walk up from C meets A, and C first takes A's
        // place. Ranks fall on the way up, so the walk stops once it is above the node's depth.
        if (node->parent != NULL) {

            /* a new parent below the node takes the node's place first */

            for (next = parent->parent;
                 next != TRV_HTTP_V2_ROOT && next != NULL &&
                 next->rank >= node->rank;
                 next = next->parent) {

                if (next != node) {
                    continue;
                }

                trv_queue_remove(&parent->queue);
                trv_queue_insert_after(&node->queue, &parent->queue);

                parent->parent = node->parent;
                parent->rank = node->rank;
                parent->rel_weight = node->rel_weight;

                // With exclusive set, the parent's children are about to move below the node, and
                // the update at the end reaches them. Otherwise they stay, and need their new rank
                // and share now.
                if (!exclusive) {
                    trv_http_v2_node_children_update(parent);
                }

                break;
            }
        }

        // A node of weight 64 below a parent with a share of 0.25 gets 0.25 / 256 * 64 = 0.0625.
        node->rank = parent->rank + 1;
        node->rel_weight = parent->rel_weight / 256 * (double) node->weight;

        if (parent->stream == NULL) {
            /* keep the parent among the closed nodes reused last */
            trv_queue_remove(&parent->reuse);
            trv_queue_insert_tail(&h2c->closed, &parent->reuse);
        }

        children = &parent->children;
    }

    if (node->parent != NULL) {
        // Has to come before the exclusive step: if the new parent is also the old one, the node
        // would be among the children it takes over. A node without a parent has no valid links to
        // remove.
        trv_queue_remove(&node->queue);
    }

    if (exclusive) {
        for (q = trv_queue_head(children); q != trv_queue_sentinel(children);
             q = trv_queue_next(q)) {
            child = trv_queue_data(q, trv_http_v2_node_t, queue);
            child->parent = node;
        }

        // The whole list is appended at once. Its old head still points into it, so it is
        // initialized again before the node is inserted there.
        trv_queue_add(&node->children, children);
        trv_queue_init(children);
    }

    node->parent = parent;

    trv_queue_insert_tail(children, &node->queue);

    trv_http_v2_node_children_update(node);
}

// Works from the top down: a child's values derive from the node's, so the node's own rank and
// rel_weight must be right before the call.
void
trv_http_v2_node_children_update(trv_http_v2_node_t *node)
{
    trv_queue_t *q;
    trv_http_v2_node_t *child;

    for (q = trv_queue_head(&node->children);
         q != trv_queue_sentinel(&node->children); q = trv_queue_next(q)) {
        child = trv_queue_data(q, trv_http_v2_node_t, queue);

        child->rank = node->rank + 1;
        child->rel_weight = node->rel_weight / 256 * (double) child->weight;

        trv_http_v2_node_children_update(child);
    }
}

/* closing */

void
trv_http_v2_close_stream(trv_http_v2_stream_t *stream, trv_int_t rc)
{
    trv_pool_t *pool;
    trv_event_t *ev;
    trv_connection_t *fc;
    trv_http_v2_node_t *node;
    trv_http_v2_connection_t *h2c;

    // Kept in locals because the stream and its request are gone after trv_http_free_request,
    // while the node, the copy and the connection are still needed.
    h2c = stream->connection;
    node = stream->node;
    fc = stream->request->connection;

    // Nothing is released on this path, so the retry can start from the top. Freeing now would
    // pull the request's pool from under frames that have not been sent.
    if (stream->queued) {
        /* frames still wait in the output queue: close once they are out */
        fc->error = 1;
        fc->write->handler = trv_http_v2_retry_close_stream_handler;
        fc->read->handler = trv_http_v2_retry_close_stream_handler;
        return;
    }

    node->rst_sent = stream->rst_sent;

    if (!stream->rst_sent && !h2c->connection->error) {

        // An unfinished response is reported as an error. If the response is complete but the
        // client still sends its body, NO_ERROR tells it to stop without casting doubt on the
        // response. A failed send marks the connection, and closing goes on.
        if (!stream->out_closed) {
            node->rst_sent = 1;

            if (trv_http_v2_send_rst_stream(
                    h2c, node->id,
                    fc->timedout ? TRV_HTTP_V2_PROTOCOL_ERROR
                                 : TRV_HTTP_V2_INTERNAL_ERROR) != TRV_OK) {
                h2c->connection->error = 1;
            }

        } else if (!stream->in_closed) {
            node->rst_sent = 1;

            if (trv_http_v2_send_rst_stream(h2c, node->id,
                                            TRV_HTTP_V2_NO_ERROR) != TRV_OK) {
                h2c->connection->error = 1;
            }
        }
    }

    // The frame being read may belong to this stream; with NULL the reader passes over the rest of
    // it instead of using freed memory.
    if (h2c->state.stream == stream) {
        h2c->state.stream = NULL;
    }

    node->stream = NULL;

    trv_queue_insert_tail(&h2c->closed, &node->reuse);
    h2c->closed_nodes++;

    /* frames of this stream lived in its request's pool */
    h2c->frames -= stream->frames;

    pool = stream->pool;

    if (pool == h2c->state.pool) {
        /* the block being decoded still writes there: the reader frees it */
        h2c->state.keep_pool = 0;
        pool = NULL;
    }

    /* the stream itself lives in the request's pool */
    trv_http_free_request(stream->request, rc);

    // Destroyed after the request, whose headers point into this pool and may still be read while
    // the request is freed, by logging for instance.
    if (pool) {
        trv_destroy_pool(pool);
    }

    ev = fc->read;

    // Timers and posted events refer to the copy by address. One left behind would fire for the
    // next stream that takes the copy from the free list.
    if (ev->timer_set) {
        trv_event_del_timer(ev);
    }

    if (ev->posted) {
        trv_delete_posted_event(ev);
    }

    ev = fc->write;

    if (ev->timer_set) {
        trv_event_del_timer(ev);
    }

    if (ev->posted) {
        trv_delete_posted_event(ev);
    }

    fc->destroyed = 1;
    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    h2c->processing--;

    if (h2c->processing || h2c->blocked) {
        return;
    }

    // The event is posted and the handler not called, because this function may be running inside
    // the code that is reading the same connection.
    ev = h2c->connection->read;

    ev->handler = trv_http_v2_handle_connection_handler;
    trv_post_event(ev, &trv_posted_events);
}

void
trv_http_v2_close_stream_handler(trv_event_t *ev)
{
    trv_connection_t *fc;
    trv_http_request_t *r;

    fc = (trv_connection_t *) ev->data;
    r = (trv_http_request_t *) fc->data;

    // Timers and posted events arrive through the same handler and differ by timedout.
    // fc->timedout is set before the close, which picks the RST_STREAM code from it.
    if (ev->timedout) {
        trv_log_error(TRV_LOG_INFO, fc->log, TRV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;

        trv_http_v2_close_stream(r->stream, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    trv_http_v2_close_stream(r->stream, 0);
}

// If frames are still queued when this runs, trv_http_v2_close_stream returns early and installs
// it again.
void
trv_http_v2_retry_close_stream_handler(trv_event_t *ev)
{
    trv_connection_t *fc;
    trv_http_request_t *r;

    fc = (trv_connection_t *) ev->data;
    r = (trv_http_request_t *) fc->data;

    trv_http_v2_close_stream(r->stream, 0);
}

/* DATA payload */

u_char *
trv_http_v2_state_read_data(trv_http_v2_connection_t *h2c, u_char *pos,
                            u_char *end)
{
    size_t size;
    trv_buf_t *buf;
    trv_int_t rc;
    trv_connection_t *fc;
    trv_http_request_t *r;
    trv_http_v2_stream_t *stream;
    trv_http_v2_srv_conf_t *h2scf;

    stream = h2c->state.stream;

    if (stream == NULL || stream->skip_data) {
        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    r = stream->request;
    fc = r->connection;

    if (r->reading_body && !r->request_body_no_buffering) {
        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    // Neither a declared length nor the mark for an unknown one: there is no body to hand the
    // bytes to, so they are passed over.
    if (r->headers_in.content_length_n < 0 && !r->headers_in.chunked) {
        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    size = end - pos;

    // END_STREAM takes effect when the frame's data is complete; a part of a frame must not end
    // the body early.
    if (size >= h2c->state.length) {
        size = h2c->state.length;
        stream->in_closed = h2c->state.flags & TRV_HTTP_V2_END_STREAM_FLAG;
    }

    h2c->payload_bytes += size;

    if (r->request_body) {
        rc = trv_http_v2_process_request_body(r, pos, size, stream->in_closed,
                                              0);

        if (rc != TRV_OK && rc != TRV_AGAIN) {
            stream->skip_data = 1;

            if (r->request_body_no_buffering) {
                /*
                 * The handler that takes the body in pieces owns the
                 * request: ending it here as well would end it twice.  The
                 * reader returns the problem to that handler, which ends
                 * the request once.
                 */
                stream->body_error = rc;
                trv_post_event(fc->read, &trv_posted_events);

            } else {
                trv_http_finalize_request(r, rc);
            }
        }

        // A request that finishes here may close the stream, so the lines after this branch use
        // h2c and neither the stream nor r.
        trv_http_run_posted_requests(fc);

    } else if (size) {
        // The request has not asked for its body yet, so the bytes wait in a buffer made on first
        // use. Data comes in several pieces, which is why the room left is compared below and not
        // the buffer's whole size.
        buf = stream->preread;

        if (buf == NULL) {
            h2scf = (trv_http_v2_srv_conf_t *) trv_http_get_module_srv_conf(
                r, trv_http_v2_module);

            buf = trv_create_temp_buf(r->pool, h2scf->preread_size);
            if (buf == NULL) {
                return trv_http_v2_connection_error(h2c,
                                                    TRV_HTTP_V2_INTERNAL_ERROR);
            }

            stream->preread = buf;
        }

        if (size > (size_t) (buf->end - buf->last)) {
            trv_log_error(TRV_LOG_ALERT, h2c->connection->log, 0,
                          "http2 preread buffer overflow");
            return trv_http_v2_connection_error(h2c,
                                                TRV_HTTP_V2_INTERNAL_ERROR);
        }

        buf->last = trv_cpymem(buf->last, pos, size);
    }

    pos += size;
    h2c->state.length -= size;

    if (h2c->state.length) {
        return trv_http_v2_state_save(h2c, pos, end,
                                      trv_http_v2_state_read_data);
    }

    if (h2c->state.padding) {
        return trv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return trv_http_v2_state_complete(h2c, pos, end);
}

/* request bodies */

trv_int_t
trv_http_v2_read_request_body(trv_http_request_t *r)
{
    off_t len;
    size_t size;
    trv_buf_t *buf;
    trv_int_t rc;
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;
    trv_http_v2_srv_conf_t *h2scf;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;
    trv_http_v2_connection_t *h2c;

    stream = r->stream;
    rb = r->request_body;
    fc = r->connection;

    // The rest of the body is unwanted already, so the handler runs at once and does not wait for
    // data that would be dropped.
    if (stream->skip_data) {
        r->request_body_no_buffering = 0;
        rb->post_handler(r);
        return TRV_OK;
    }

    // rest serves as a flag, not a count: 1 while body data may come, 0 after the end.
    rb->rest = 1;

    /* lets the request-body filters set themselves up */
    rc = trv_http_top_request_body_filter(r, NULL);

    if (rc != TRV_OK) {
        stream->skip_data = 1;
        return rc;
    }

    h2c = stream->connection;

    h2scf = (trv_http_v2_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_v2_module);
    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    len = r->headers_in.content_length_n;

    // A length that is unknown or above the configured buffer gets the configured size, and a
    // buffered body then passes through in several fillings.
    if (len < 0 || len > (off_t) clcf->client_body_buffer_size) {
        len = clcf->client_body_buffer_size;

    } else {
        // One byte more than declared: a body of 100 bytes gets 101, so it does not fill the
        // buffer and cause a flush in the middle.
        len++;
    }

    if (r->request_body_no_buffering || rb->filter_need_buffering) {

        /* the window opened below needs room for what it lets in */

        if (len < (off_t) h2scf->preread_size) {
            len = h2scf->preread_size;
        }

        // The cut comes after the raise. The preread size is itself within this limit, checked by
        // its directive, so len stays at or above it.
        if (len > TRV_HTTP_V2_MAX_WINDOW) {
            len = TRV_HTTP_V2_MAX_WINDOW;
        }
    }

    rb->buf = trv_create_temp_buf(r->pool, (size_t) len);
    if (rb->buf == NULL) {
        stream->skip_data = 1;
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    buf = stream->preread;

    if (stream->in_closed) {
        // With the body complete there is nothing left to stream, so the request is served as a
        // buffered one unless a filter wants to pace the data.
        if (!rb->filter_need_buffering) {
            r->request_body_no_buffering = 0;
        }

        if (buf) {
            // The bytes are copied into rb->buf, which is why the preread buffer can be released
            // before the result is looked at.
            rc = trv_http_v2_process_request_body(r, buf->pos,
                                                  buf->last - buf->pos, 1, 0);
            trv_pfree(r->pool, buf->start);
            stream->preread = NULL;

        } else {
            // An empty body is passed on as well, so that the filters see its end and the post
            // handler gets its turn.
            rc = trv_http_v2_process_request_body(r, NULL, 0, 1, 0);
        }

        if (rc != TRV_AGAIN) {
            return rc;
        }

        r->read_event_handler = trv_http_v2_read_client_request_body_handler;
        r->write_event_handler = trv_http_v2_request_empty_handler;

        return TRV_AGAIN;
    }

    if (buf) {
        rc = trv_http_v2_process_request_body(r, buf->pos, buf->last - buf->pos,
                                              0, 0);

        if (rc != TRV_OK && rc != TRV_AGAIN) {
            stream->skip_data = 1;
            return rc;
        }

        trv_pfree(r->pool, buf->start);
        stream->preread = NULL;
    }

    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        // The client was given a window at the start, and the update adds what the buffer holds
        // beyond the preread size: 100000 - 65536 = 34464.
        size = (size_t) len - h2scf->preread_size;

    } else {
        // A buffered body is not held back per stream. Its window is opened to the maximum once,
        // and a full buffer is flushed to make room.
        stream->no_flow_control = 1;
        size = TRV_HTTP_V2_MAX_WINDOW - stream->recv_window;
    }

    if (size) {
        if (trv_http_v2_send_window_update(h2c, stream->node->id, size) ==
            TRV_ERROR) {
            stream->skip_data = 1;
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (!h2c->blocked) {
            if (trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {
                stream->skip_data = 1;
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        // Raised after the update was queued, so that it matches what the client has been told.
        stream->recv_window += size;
    }

    // With preread data, trv_http_v2_process_request_body has started the timer already.
    if (!buf) {
        trv_event_add_timer(fc->read, clcf->client_body_timeout);
    }

    r->read_event_handler = trv_http_v2_read_client_request_body_handler;
    r->write_event_handler = trv_http_v2_request_empty_handler;

    return TRV_AGAIN;
}

// Copies bytes to the body buffer and passes it to the filters when it is full, at the end, or
// when flush is set. TRV_OK means complete and saved, TRV_AGAIN that more is to come, other values
// end the request. The read handlers set flush; they run from the event, so it is not posted again
// for them.
static trv_int_t
trv_http_v2_process_request_body(trv_http_request_t *r, u_char *pos,
                                 size_t size, trv_uint_t last, trv_uint_t flush)
{
    size_t n;
    trv_int_t rc;
    trv_buf_t *buf;
    trv_connection_t *fc;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;

    fc = r->connection;
    rb = r->request_body;
    buf = rb->buf;

    // An empty buffer of 16384 and 40000 bytes at hand make two flushes and leave 40000 - 2 *
    // 16384 = 7232 bytes for later.
    while (size) {

        if (buf->last == buf->end) {

            /* full: pass it on and start over */

            if (r->request_body_no_buffering) {
                trv_log_error(TRV_LOG_ALERT, fc->log, 0,
                              "no space in http2 body buffer");
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rc = trv_http_v2_filter_request_body(r);

            if (rc != TRV_OK) {
                return rc;
            }

            // Buffers passed to the filters point into this memory, so restarting while one is
            // busy would overwrite data not yet used.
            if (rb->busy != NULL) {
                trv_log_error(TRV_LOG_ALERT, fc->log, 0,
                              "busy buffers after request body flush");
                return TRV_HTTP_INTERNAL_SERVER_ERROR;
            }

            buf->pos = buf->start;
            buf->last = buf->start;
        }

        n = trv_min(size, (size_t) (buf->end - buf->last));

        buf->last = trv_cpymem(buf->last, pos, n);

        pos += n;
        size -= n;
    }

    if (last) {
        rb->rest = 0;
    }

    if (last || flush) {
        rc = trv_http_v2_filter_request_body(r);

        if (rc != TRV_OK) {
            return rc;
        }
    }

    // Both are needed: the last byte may have arrived while a filter still holds data.
    if (rb->rest == 0 && rb->last_saved) {

        if (fc->read->timer_set) {
            trv_event_del_timer(fc->read);
        }

        // An unbuffered body is not finished through post_handler. Its reader collects the data
        // and is woken by the event, unless it made this call itself.
        if (r->request_body_no_buffering) {
            if (!flush) {
                trv_post_event(fc->read, &trv_posted_events);
            }

            return TRV_OK;
        }

        if (r->headers_in.chunked) {
            r->headers_in.content_length_n = rb->received;
        }

        // Set before post_handler, which may end the request.
        r->read_event_handler = trv_http_block_reading;
        rb->post_handler(r);

        return TRV_OK;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // Started again while the body goes on, so the timeout limits the wait for more data and not
    // the whole upload.
    trv_event_add_timer(fc->read, clcf->client_body_timeout);

    if (!flush) {
        trv_post_event(fc->read, &trv_posted_events);
    }

    return TRV_AGAIN;
}

static trv_int_t
trv_http_v2_filter_request_body(trv_http_request_t *r)
{
    trv_buf_t *b, *buf;
    trv_int_t rc;
    trv_chain_t *cl;
    trv_http_request_body_t *rb;
    trv_http_core_loc_conf_t *clcf;

    rb = r->request_body;
    buf = rb->buf;

    // Nothing new to pass on: more is expected, or the end was sent before. The filters are called
    // with NULL all the same, which lets them go on with what they hold.
    if (buf->pos == buf->last && (rb->rest || rb->last_sent)) {
        cl = NULL;
        goto update;
    }

    cl = trv_chain_get_free_buf(r->pool, &rb->free);
    if (cl == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = cl->buf;

    // A buffer from the free list may carry flags of its last use, last_buf among them.
    trv_memzero(b, sizeof(trv_buf_t));

    if (buf->pos != buf->last) {
        r->request_length += buf->last - buf->pos;
        rb->received += buf->last - buf->pos;

        // A declared length of 100 fails once 101 bytes were received. Without one (-1)
        // client_max_body_size is the limit, and 0 there means no limit.
        if (r->headers_in.content_length_n != -1) {
            if (r->headers_in.content_length_n < rb->received) {
                trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                              "client intended to send body data "
                              "larger than declared");
                return TRV_HTTP_BAD_REQUEST;
            }

        } else {
            clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
                r, trv_http_core_module);

            if (clcf->client_max_body_size &&
                rb->received > clcf->client_max_body_size) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "client intended to send too large chunked "
                              "body: %O bytes",
                              rb->received);
                return TRV_HTTP_REQUEST_ENTITY_TOO_LARGE;
            }
        }

        b->temporary = 1;
        // The new buffer describes the same memory and nothing is copied. Moving buf->pos to last
        // below marks the bytes as passed on, so the next call does not send them twice.
        b->pos = buf->pos;
        b->last = buf->last;
        b->start = b->pos;
        b->end = b->last;

        buf->pos = buf->last;
    }

    // Too many bytes were caught above, so a difference at the end means a body cut short.
    if (!rb->rest) {
        if (r->headers_in.content_length_n != -1 &&
            r->headers_in.content_length_n != rb->received) {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "client prematurely closed stream: "
                          "only %O out of %O bytes of request body received",
                          rb->received, r->headers_in.content_length_n);
            return TRV_HTTP_BAD_REQUEST;
        }

        b->last_buf = 1;
        rb->last_sent = 1;
    }

    // The tag tells trv_chain_update_chains which buffers may go back to rb->free. A function's
    // address serves as a value that nobody else uses.
    b->tag = (trv_buf_tag_t) &trv_http_v2_read_request_body;
    b->flush = r->request_body_no_buffering;

update:

    rc = trv_http_top_request_body_filter(r, cl);

    trv_chain_update_chains(r->pool, &rb->free, &rb->busy, &cl,
                            (trv_buf_tag_t) &trv_http_v2_read_request_body);

    return rc;
}

void
trv_http_v2_read_client_request_body_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;

    fc = r->connection;
    stream = r->stream;

    // On both failures skip_data is set before the request is ended, so DATA still on its way is
    // dropped and not given to it.
    if (fc->read->timedout) {
        trv_log_error(TRV_LOG_INFO, fc->log, TRV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;
        stream->skip_data = 1;

        trv_http_finalize_request(r, TRV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (fc->error) {
        trv_log_error(TRV_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        stream->skip_data = 1;

        trv_http_finalize_request(r, TRV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    // Brings no new bytes; it passes on what trv_http_v2_state_read_data has put in the buffer
    // since.
    rc = trv_http_v2_process_request_body(r, NULL, 0, stream->in_closed, 1);

    if (rc != TRV_OK && rc != TRV_AGAIN) {
        stream->skip_data = 1;
        trv_http_finalize_request(r, rc);
        return;
    }

    // The order of the two tests matters: after TRV_OK the post handler may have ended the
    // request, and the stream must not be read then.
    if (rc == TRV_OK || stream->no_flow_control) {
        return;
    }

    rc = trv_http_v2_update_body_window(r);

    if (rc != TRV_OK) {
        stream->skip_data = 1;
        trv_http_finalize_request(r, rc);
    }
}

// Serves code that takes the body in pieces. Failures are returned as a status and the caller ends
// the request, including those that trv_http_v2_state_read_data left in body_error.
trv_int_t
trv_http_v2_read_unbuffered_request_body(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_connection_t *fc;
    trv_http_v2_stream_t *stream;

    fc = r->connection;
    stream = r->stream;

    if (stream->body_error) {
        return stream->body_error;
    }

    if (fc->read->timedout) {
        if (stream->recv_window) {
            trv_log_error(TRV_LOG_INFO, fc->log, TRV_ETIMEDOUT,
                          "client timed out");

            stream->skip_data = 1;
            fc->timedout = 1;

            return TRV_HTTP_REQUEST_TIME_OUT;
        }

        /* the window is closed: the client is not the one late */
        fc->read->timedout = 0;
    }

    if (fc->error) {
        stream->skip_data = 1;
        return TRV_HTTP_BAD_REQUEST;
    }

    rc = trv_http_v2_process_request_body(r, NULL, 0, stream->in_closed, 1);

    if (rc != TRV_OK && rc != TRV_AGAIN) {
        stream->skip_data = 1;
        return rc;
    }

    if (rc == TRV_OK) {
        return TRV_OK;
    }

    rc = trv_http_v2_update_body_window(r);

    if (rc != TRV_OK) {
        stream->skip_data = 1;
        return rc;
    }

    return TRV_AGAIN;
}

/*
 * Once the body buffer is empty again the client may fill it: the stream's
 * receive window grows to the buffer's size, less what the DATA frame being
 * read still brings.
 */
static trv_int_t
trv_http_v2_update_body_window(trv_http_request_t *r)
{
    size_t window;
    trv_buf_t *buf;
    trv_http_v2_stream_t *stream;
    trv_http_request_body_t *rb;
    trv_http_v2_connection_t *h2c;

    stream = r->stream;
    rb = r->request_body;
    h2c = stream->connection;

    // No window is needed after the end, and none may be opened while earlier bytes are in use,
    // since new data would be written over them. A later call tries again.
    if (rb->rest == 0 || rb->busy) {
        return TRV_OK;
    }

    buf = rb->buf;

    buf->pos = buf->start;
    buf->last = buf->start;

    window = buf->end - buf->start;

    // The rest of the frame was sent under the earlier window and lands in this buffer too. A
    // buffer of 65536 with 1000 bytes outstanding allows 64536; without the subtraction the client
    // could send more than fits.
    if (h2c->state.stream == stream) {
        window -= h2c->state.length;
    }

    if (window <= stream->recv_window) {
        // Here the client would have been promised more than the buffer can take, so the counting
        // on this side does not add up; the request ends with an alert and is not continued.
        if (window < stream->recv_window) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "http2 negative window update");
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return TRV_OK;
    }

    // The frame carries the increase and not the new size: from 16384 to 65536 it is 49152.
    if (trv_http_v2_send_window_update(
            h2c, stream->node->id, window - stream->recv_window) == TRV_ERROR) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (trv_http_v2_send_output_queue(h2c) == TRV_ERROR) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    stream->recv_window = window;

    return TRV_OK;
}
