/*
 * Carries one upstream request out as HTTP/2 frames and turns the backend's frames back into
 * header fields and body buffers. trv_http_grpc_build_request lays out the header block and
 * installs the output filter, which binds the request to a connection, stamps the stream id and
 * cuts the body into DATA frames. Coming back, trv_http_grpc_header_phase reads the head,
 * trv_http_grpc_start_body takes the lengths from it, and trv_http_grpc_process_frames and
 * trv_http_grpc_take_data then alternate. Parser progress lives in ctx, so a read may end at any
 * byte. Answers to control frames are queued on ctx->out, which the output filter sends.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"
#include "trv_http_cache.h"
#include "trv_http_parse.h"
#include "trv_http_v2.h"
#include "trv_http_grpc_module.h"

/*
 * The HTTP/2 client shared by the gRPC module and the proxy's HTTP/2 path:
 * the request header block and its framing, the request output filter that
 * sends it, the body as DATA frames under flow control and the answers to
 * control frames, and the reader of the backend's frames, header blocks
 * and body.  Header blocks are encoded and decoded against the static
 * table only, so no state of HPACK outlives a request.
 */

#define TRV_HTTP_GRPC_HEADER_START                                             \
    (TRV_HTTP_GRPC_CONNECTION_START_SIZE + TRV_HTTP_V2_FRAME_HEADER_SIZE)

/* the receive windows are topped up when they fall below a quarter */
#define TRV_HTTP_GRPC_WINDOW_LOW (TRV_HTTP_V2_MAX_WINDOW / 4)

/* a backend that sends this many unanswered control frames floods us */
#define TRV_HTTP_GRPC_MAX_CONTROL 1000

// HPACK's static table has entries 1 to 61. The connection start below announces a dynamic table
// of size 0, so an index above 61 refers to nothing and is refused wherever an index is completed.
#define TRV_HTTP_GRPC_STATIC_ENTRIES 61

/* the first bytes on a new connection */
static const u_char trv_http_grpc_connection_start[] =
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"     /* the client preface */
    "\x00\x00\x12\x04\x00\x00\x00\x00\x00" /* SETTINGS, 18 bytes */
    "\x00\x01\x00\x00\x00\x00"             /* HEADER_TABLE_SIZE 0 */
    "\x00\x02\x00\x00\x00\x00"             /* ENABLE_PUSH 0 */
    "\x00\x04\x7f\xff\xff\xff"             /* INITIAL_WINDOW_SIZE max */
    "\x00\x00\x04\x08\x00\x00\x00\x00\x00" /* WINDOW_UPDATE, stream 0 */
    "\x7f\xff\x00\x00"; /* 65535 + 0x7fff0000 = the largest window */

// The literal's closing NUL is not sent, hence the - 1. The sum is 24 bytes of preface, 9 + 18 of
// SETTINGS and 9 + 4 of WINDOW_UPDATE, 64 in all. trv_http_grpc_stamp_header steps over exactly
// this many bytes on a kept connection, so a change to the literal has to change the constant too.
static_assert(sizeof(trv_http_grpc_connection_start) - 1 ==
                  TRV_HTTP_GRPC_CONNECTION_START_SIZE,
              "the connection start is 64 bytes");

// Where the parser of a single field stands (fragment_state). The states of a length must stay
// consecutive and in this order: trv_http_grpc_field_len subtracts the first of them to learn
// which byte of the length it has and moves on with ++. The state outlives a frame, so a field may
// begin in HEADERS and end in CONTINUATION.
enum {
    trv_http_grpc_fs_start = 0,
    trv_http_grpc_fs_index,
    trv_http_grpc_fs_name_len,
    trv_http_grpc_fs_name_len_1,
    trv_http_grpc_fs_name_len_2,
    trv_http_grpc_fs_name_len_3,
    trv_http_grpc_fs_name,
    trv_http_grpc_fs_value_len,
    trv_http_grpc_fs_value_len_1,
    trv_http_grpc_fs_value_len_2,
    trv_http_grpc_fs_value_len_3,
    trv_http_grpc_fs_value
};

/* where the HEADERS payload parser stands (frame_state) */
enum {
    trv_http_grpc_hs_prologue = 0,
    trv_http_grpc_hs_pad_length,
    trv_http_grpc_hs_priority, /* five states, one per skipped byte */
    // The parser walks through the five priority values with ++, so no other state may be put
    // between hs_priority and this one.
    trv_http_grpc_hs_fragment_check = trv_http_grpc_hs_priority + 5,
    trv_http_grpc_hs_fragment,
    trv_http_grpc_hs_padding
};

static trv_int_t trv_http_grpc_parse_rst_stream(trv_http_grpc_ctx_t *ctx,
                                                trv_buf_t *b);
static trv_int_t trv_http_grpc_parse_goaway(trv_http_grpc_ctx_t *ctx,
                                            trv_buf_t *b);
static trv_int_t trv_http_grpc_parse_window_update(trv_http_grpc_ctx_t *ctx,
                                                   trv_buf_t *b);
static trv_int_t trv_http_grpc_parse_settings(trv_http_grpc_ctx_t *ctx,
                                              trv_buf_t *b);
static trv_int_t trv_http_grpc_parse_ping(trv_http_grpc_ctx_t *ctx,
                                          trv_buf_t *b);

static trv_log_t *
trv_http_grpc_log(trv_http_grpc_ctx_t *ctx)
{
    return ctx->request->connection->log;
}

// Writes the 9 bytes of a frame header and returns the place where the payload goes. The length is
// 24 bits, high byte first: 16384 (0x4000) becomes 00 40 00. The flags stand at offset 4 and the
// stream id at offset 5, and both are patched in place by later code, so these offsets are part of
// the contract.
static u_char *
trv_http_grpc_frame_head(u_char *p, size_t len, trv_uint_t type,
                         trv_uint_t flags, trv_uint_t sid)
{
    *p++ = (u_char) (len >> 16);
    *p++ = (u_char) (len >> 8);
    *p++ = (u_char) len;
    *p++ = (u_char) type;
    *p++ = (u_char) flags;
    return trv_http_v2_write_sid(p, sid);
}

void
trv_http_grpc_cleanup(void *data)
{
    /* the record lives and dies with the connection's pool */
    (void) data;
}

/* binding the stream to the backend connection */

trv_int_t
trv_http_grpc_bind(trv_http_grpc_ctx_t *ctx)
{
    trv_connection_t *c;
    trv_pool_cleanup_t *cln;
    trv_http_upstream_t *u;
    trv_http_grpc_conn_t *h2c;

    // Binding happens once per attempt. The output filter and the header reader both call this,
    // whichever runs first does the work, and trv_http_grpc_reinit clears the pointer so that a
    // retry is bound to its new connection.
    if (ctx->connection) {
        return TRV_OK;
    }

    u = ctx->request->upstream;

    if (ctx->request->cached) {
        /* an answer from the cache: its stored header is read as frames
           of stream 0 that belongs to no connection */
        h2c = trv_pcalloc_type<trv_http_grpc_conn_t>(ctx->request->pool);
        if (h2c == NULL) {
            return TRV_ERROR;
        }

        ctx->connection = h2c;
        // Id 0 is the mark of a stored header for trv_http_grpc_header_phase, which then skips all
        // but the header blocks. It cannot be mistaken for a live stream, since the ids given out
        // below are odd and start at 1.
        ctx->id = 0;

        return TRV_OK;
    }

    c = u->peer.connection;

    if (c == NULL || c->pool == NULL) {
        return TRV_ERROR;
    }

    if (u->peer.cached) {
        // The connection's record hangs on a cleanup entry of the connection's pool, and the
        // handler's address is what tells it from other entries. The handler used at the first
        // binding and at a later search must therefore be the same function.
        for (cln = c->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == ctx->cleanup) {
                break;
            }
        }

        if (cln == NULL) {
            trv_log_error(TRV_LOG_ERR, c->log, 0,
                          "no connection data found for "
                          "keepalive http2 connection");
            return TRV_ERROR;
        }

        h2c = (trv_http_grpc_conn_t *) cln->data;

        // Client streams have odd ids that grow: 1, 3, 5 and so on. The id is advanced before it
        // is used, so last_stream_id names the newest stream, and the keepalive tests further down
        // ask whether last_stream_id + 2 still fits into 31 bits.
        h2c->last_stream_id += 2;

        ctx->connection = h2c;
        ctx->id = h2c->last_stream_id;
        // The new stream starts with the initial window the backend last announced in SETTINGS.
        // The connection's own send_window is not touched: what earlier requests used up stays
        // used until the backend gives it back.
        ctx->send_window = (ssize_t) h2c->init_window;
        ctx->recv_window = TRV_HTTP_V2_MAX_WINDOW;

        return TRV_OK;
    }

    cln = trv_pool_cleanup_add(c->pool, sizeof(trv_http_grpc_conn_t));
    if (cln == NULL) {
        return TRV_ERROR;
    }

    // With the handler set, the search above finds this record when the connection is used again.
    cln->handler = ctx->cleanup;

    h2c = (trv_http_grpc_conn_t *) cln->data;
    // Until the backend's SETTINGS are read, both send windows have the protocol's default of
    // 65535 bytes. The receive windows can begin at the maximum, because the connection start that
    // goes out with stream 1 announces it for streams and raises the connection's window to it.
    h2c->init_window = TRV_HTTP_V2_DEFAULT_WINDOW;
    h2c->send_window = TRV_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = TRV_HTTP_V2_MAX_WINDOW;
    h2c->last_stream_id = 1;

    ctx->connection = h2c;
    ctx->id = 1;
    ctx->send_window = TRV_HTTP_V2_DEFAULT_WINDOW;
    ctx->recv_window = TRV_HTTP_V2_MAX_WINDOW;

    return TRV_OK;
}

/* the request header block */

static trv_int_t
trv_http_grpc_too_long(trv_http_grpc_ctx_t *ctx, size_t len, const char *what,
                       trv_str_t *name, trv_str_t *value)
{
    // The arguments passed on must match the format in what: two strings when value is given, one
    // when just name is, none otherwise. The check precedes the reservation of room, where a
    // length prefix counts as a fixed TRV_HTTP_V2_INT_OCTETS.
    if (len <= TRV_HTTP_V2_MAX_FIELD) {
        return TRV_OK;
    }

    if (value) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0, what, name,
                      value);

    } else if (name) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0, what, name);

    } else {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0, what);
    }

    return TRV_ERROR;
}

// Reached when the write pass does not agree with the size pass. That is an inconsistency within
// the server and not something the backend did, hence the alert level.
static void
trv_http_grpc_no_room(trv_http_grpc_ctx_t *ctx)
{
    trv_log_error(TRV_LOG_ALERT, trv_http_grpc_log(ctx), 0,
                  ctx->proxy ? "no buffer space in HTTP/2 create request"
                             : "no buffer space in grpc create request");
}

// A method of the static table fits into one byte, 0x80 | index: GET is entry 2 and gives 0x82,
// POST is entry 3 and gives 0x83. Zero, which is no valid indexed field, sends the caller to the
// literal form. Case matters, so "get" is written as a literal.
static trv_uint_t
trv_http_grpc_indexed_method(trv_str_t *m)
{
    if (m->len == 3 && trv_strncmp(m->data, "GET", 3) == 0) {
        return 0x82;
    }

    if (m->len == 4 && trv_strncmp(m->data, "POST", 4) == 0) {
        return 0x83;
    }

    return 0;
}

/* the next of the client's header lines, or null after the last */
static trv_table_elt_t *
trv_http_grpc_next_header(trv_list_part_t **part, trv_uint_t *i)
{
    // The loop steps over empty parts as well. The caller begins with the list's first part and *i
    // = 0 and hands the same pair back each time; the pair is the whole position.
    while (*i >= (*part)->nelts) {
        if ((*part)->next == NULL) {
            return NULL;
        }

        *part = (*part)->next;
        *i = 0;
    }

    return &((trv_table_elt_t *) (*part)->elts)[(*i)++];
}

// Works in two passes: the first adds up an upper bound, the second writes into one buffer of that
// size. Both must meet the same fields in the same order, which is why the rules for leaving a
// field out stand in each pass. The result in u->request_bufs is the header buffer followed by the
// body, if there is one yet. The frames carry stream id 1 for now; trv_http_grpc_stamp_header puts
// in the real one when they are sent.
trv_int_t
trv_http_grpc_build_request(trv_http_grpc_ctx_t *ctx,
                            trv_http_grpc_request_t *req)
{
    u_char *p, *tmp, *key_tmp, *val_tmp, *headers_frame, *limit;
    size_t len, tmp_len, key_len, val_len, rest;
    trv_buf_t *b;
    trv_uint_t i, method_index, next;
    trv_chain_t *cl, *body;
    trv_str_t value;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_http_request_t *r;
    trv_http_upstream_t *u;
    trv_http_script_code_pt code;
    trv_http_script_engine_t e, le;
    trv_http_script_len_code_pt lcode;
    trv_http_grpc_headers_t *headers;

    r = ctx->request;
    u = r->upstream;
    headers = req->headers;

    /* the size pass */

    len = TRV_HTTP_GRPC_HEADER_START;
    tmp_len = 0;

    method_index = trv_http_grpc_indexed_method(&req->method);

    if (method_index) {
        len += 1;

    } else {
        if (trv_http_grpc_too_long(ctx, req->method.len,
                                   "too long http2 method: \"%V\"",
                                   &req->method, NULL) != TRV_OK) {
            return TRV_ERROR;
        }

        // One byte for the kind of field and its name index, then the length prefix at its
        // largest, then the text uncompressed.
        len += 1 + TRV_HTTP_V2_INT_OCTETS + req->method.len;
        tmp_len = req->method.len;
    }

    // Entries 6 and 7 of the static table hold http and https complete with their values, so the
    // scheme takes one byte either way.
    len += 1; /* :scheme */

    if (trv_http_grpc_too_long(ctx, req->path.len, "too long http2 URI", NULL,
                               NULL) != TRV_OK) {
        return TRV_ERROR;
    }

    len += 1 + TRV_HTTP_V2_INT_OCTETS + req->path.len;
    tmp_len = trv_max(tmp_len, req->path.len);

    if (trv_http_grpc_too_long(ctx, req->authority.len,
                               "too long http2 host: \"%V\"", &req->authority,
                               NULL) != TRV_OK) {
        return TRV_ERROR;
    }

    len += 1 + TRV_HTTP_V2_INT_OCTETS + req->authority.len;
    tmp_len = trv_max(tmp_len, req->authority.len);

    // The variables are flushed once, ahead of the size pass, and both script engines are marked
    // as flushed. Flushing again between the passes could give a value of another length than the
    // one measured.
    trv_http_script_flush_no_cacheable_variables(r, headers->flushes);

    trv_memzero(&le, sizeof(trv_http_script_engine_t));

    le.ip = (u_char *) headers->lengths->elts;
    le.request = r;
    le.flushed = 1;

    // The codes of one header are a name code, the codes of its value and a null word; one more
    // null word ends the list. A value made of two parts reads name, part, part, 0. The inner loop
    // adds up the parts, and the step after it passes the null word.
    while (*(uintptr_t *) le.ip) {
        lcode = *(trv_http_script_len_code_pt *) le.ip;
        key_len = lcode(&le);

        for (val_len = 0; *(uintptr_t *) le.ip; val_len += lcode(&le)) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
        }

        le.ip += sizeof(uintptr_t);

        // A header whose value comes out empty is not sent. The write pass makes the same decision
        // from its own measurement.
        if (val_len == 0) {
            continue;
        }

        if (trv_http_grpc_too_long(ctx, key_len, "too long http2 header name",
                                   NULL, NULL) != TRV_OK ||
            trv_http_grpc_too_long(ctx, val_len, "too long http2 header value",
                                   NULL, NULL) != TRV_OK) {
            return TRV_ERROR;
        }

        len += 1 + TRV_HTTP_V2_INT_OCTETS + key_len + TRV_HTTP_V2_INT_OCTETS +
               val_len;

        tmp_len = trv_max(tmp_len, key_len);
        tmp_len = trv_max(tmp_len, val_len);
    }

    if (req->pass_request_headers) {
        part = &r->headers_in.headers.part;
        i = 0;

        while ((header = trv_http_grpc_next_header(&part, &i))) {
            // A client's line is left out when its name is in headers->hash. This test is repeated
            // where the room is held back and where the lines are written, and the three must
            // agree, or the room kept for these lines no longer matches what is written.
            if (trv_hash_find(&headers->hash, header->hash, header->lowcase_key,
                              header->key.len)) {
                continue;
            }

            if (trv_http_grpc_too_long(ctx, header->key.len,
                                       "too long http2 header name: \"%V\"",
                                       &header->key, NULL) != TRV_OK ||
                trv_http_grpc_too_long(ctx, header->value.len,
                                       "too long http2 header value: "
                                       "\"%V: %V\"",
                                       &header->key,
                                       &header->value) != TRV_OK) {
                return TRV_ERROR;
            }

            len += 1 + TRV_HTTP_V2_INT_OCTETS + header->key.len +
                   TRV_HTTP_V2_INT_OCTETS + header->value.len;

            tmp_len = trv_max(tmp_len, header->key.len);
            tmp_len = trv_max(tmp_len, header->value.len);
        }
    }

    /* room for the CONTINUATION frame headers */
    len +=
        TRV_HTTP_V2_FRAME_HEADER_SIZE * (len / TRV_HTTP_V2_DEFAULT_FRAME_SIZE);

    // A block of 40000 bytes takes two CONTINUATION frames, and 40000 / 16384 gives this 2. For an
    // exact multiple such as 32768 the sum holds one frame header more than needed, never one too
    // few.
    b = trv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    // Room for three strings as long as the longest one: the first slot is working space for the
    // encoder, the second takes a configured name and the third a configured value.
    tmp = (u_char *) trv_pnalloc(r->pool, 3 * tmp_len + 1);
    if (tmp == NULL) {
        return TRV_ERROR;
    }

    key_tmp = tmp + tmp_len;
    val_tmp = tmp + 2 * tmp_len;

    /* the connection start and the HEADERS frame header */

    b->last = trv_cpymem(b->last, trv_http_grpc_connection_start,
                         TRV_HTTP_GRPC_CONNECTION_START_SIZE);

    // The start of the frame is remembered because its length and flags are known only once the
    // block is complete. The header written here just holds the place.
    headers_frame = b->last;
    b->last =
        trv_http_grpc_frame_head(b->last, 0, TRV_HTTP_V2_HEADERS_FRAME, 0, 1);

    /* the pseudo-headers */

    if (method_index) {
        *b->last++ = (u_char) method_index;

    } else {
        *b->last++ = 0x40 | 2; /* literal, incremental indexing, ":method" */
        b->last = trv_http_v2_write_value(b->last, req->method.data,
                                          req->method.len, tmp);
    }

    *b->last++ = u->ssl ? 0x87 : 0x86;

    // Static entry 4 is :path with the value "/", so this path fits into the single byte 0x84. Any
    // other path is a literal that borrows only the name from entry 4, which is 0x40 | 4.
    if (req->path_unparsed && req->path.len == 1 && req->path.data[0] == '/') {
        *b->last++ = 0x84;

    } else {
        *b->last++ = 0x40 | 4;
        b->last = trv_http_v2_write_value(b->last, req->path.data,
                                          req->path.len, tmp);
    }

    *b->last++ = 0x40 | 1;
    b->last = trv_http_v2_write_value(b->last, req->authority.data,
                                      req->authority.len, tmp);

    /* the configured header list: names and values into the scratch area */

    trv_memzero(&e, sizeof(trv_http_script_engine_t));

    e.ip = (u_char *) headers->values->elts;
    e.request = r;
    e.flushed = 1;

    // The length codes run a second time alongside the value codes, so that what a script writes
    // can be compared with a length measured right before it.
    le.ip = (u_char *) headers->lengths->elts;

    limit = b->end;

    if (req->pass_request_headers) {
        /* the client's headers keep the room the size pass gave them */
        part = &r->headers_in.headers.part;
        i = 0;

        while ((header = trv_http_grpc_next_header(&part, &i))) {
            if (trv_hash_find(&headers->hash, header->hash, header->lowcase_key,
                              header->key.len)) {
                continue;
            }

            // The same sum as in the size pass. The configured headers are checked against limit,
            // so a script value that has grown since cannot use up this room, and the last loop
            // fills it without a check of its own.
            limit -= 1 + 2 * TRV_HTTP_V2_INT_OCTETS + header->key.len +
                     header->value.len;
        }
    }

    while (*(uintptr_t *) le.ip) {
        lcode = *(trv_http_script_len_code_pt *) le.ip;
        key_len = lcode(&le);

        for (val_len = 0; *(uintptr_t *) le.ip; val_len += lcode(&le)) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
        }

        le.ip += sizeof(uintptr_t);

        if (val_len == 0) {
            // The codes of a dropped header still have to run, because running them is what moves
            // e.ip on. With skip set they do so without output, and e.ip arrives at the next
            // header's name code in step with le.ip.
            e.skip = 1;

            while (*(uintptr_t *) e.ip) {
                code = *(trv_http_script_code_pt *) e.ip;
                code((trv_http_script_engine_t *) &e);
            }

            e.ip += sizeof(uintptr_t);

            e.skip = 0;

            continue;
        }

        // The lengths come from the second measurement and may differ from those of the size pass.
        // They have to fit both the room left before limit and the scratch slots, which are only
        // as long as the longest string seen then.
        if (limit - b->last <
                (ptrdiff_t) (1 + key_len + TRV_HTTP_V2_INT_OCTETS + val_len +
                             TRV_HTTP_V2_INT_OCTETS) ||
            key_len > tmp_len || val_len > tmp_len) {
            trv_http_grpc_no_room(ctx);
            return TRV_ERROR;
        }

        *b->last++ = 0;

        // The 0 byte just written opens a literal that is not indexed and spells out its name. The
        // script writes plain text to the scratch slot, since the encoder wants the finished
        // string together with its length.
        e.pos = key_tmp;
        e.end = key_tmp + tmp_len;

        code = *(trv_http_script_code_pt *) e.ip;
        code((trv_http_script_engine_t *) &e);

        // Measured and written length must be equal, here for the name and below for the value.
        // Otherwise the room check just made says nothing about what goes into the buffer.
        if (e.status == TRV_ERROR || (size_t) (e.pos - key_tmp) != key_len) {
            trv_http_grpc_no_room(ctx);
            return TRV_ERROR;
        }

        b->last = trv_http_v2_write_name(b->last, key_tmp, key_len, tmp);

        e.pos = val_tmp;
        e.end = val_tmp + tmp_len;

        while (*(uintptr_t *) e.ip) {
            code = *(trv_http_script_code_pt *) e.ip;
            code((trv_http_script_engine_t *) &e);
        }

        e.ip += sizeof(uintptr_t);

        if (e.status == TRV_ERROR) {
            return TRV_ERROR;
        }

        if ((size_t) (e.pos - val_tmp) != val_len) {
            trv_http_grpc_no_room(ctx);
            return TRV_ERROR;
        }

        /* a value made from the client's data ($uri is decoded) keeps no
           CR, LF or NUL, as on the HTTP/1.x side */
        value.data = val_tmp;
        value.len = val_len;
        trv_http_headers_clean_value(r, &value);

        // The text is taken from value and not from val_tmp and val_len, as the cleaning above
        // works on that record.
        b->last = trv_http_v2_write_value(b->last, value.data, value.len, tmp);
    }

    if (req->pass_request_headers) {
        part = &r->headers_in.headers.part;
        i = 0;

        while ((header = trv_http_grpc_next_header(&part, &i))) {
            if (trv_hash_find(&headers->hash, header->hash, header->lowcase_key,
                              header->key.len)) {
                continue;
            }

            *b->last++ = 0;

            b->last = trv_http_v2_write_name(b->last, header->key.data,
                                             header->key.len, tmp);
            b->last = trv_http_v2_write_value(b->last, header->value.data,
                                              header->value.len, tmp);
        }
    }

    /* frame the block: HEADERS, then CONTINUATION every 16384 bytes */

    rest = (size_t) (b->last - headers_frame) - TRV_HTTP_V2_FRAME_HEADER_SIZE;

    // The block has been written in one piece behind the first frame header. Up to and including
    // 16384 bytes it stays that way and the single frame also ends the block.
    if (rest <= TRV_HTTP_V2_DEFAULT_FRAME_SIZE) {
        (void) trv_http_grpc_frame_head(headers_frame, rest,
                                        TRV_HTTP_V2_HEADERS_FRAME,
                                        TRV_HTTP_V2_END_HEADERS_FLAG, 1);

    } else {
        (void) trv_http_grpc_frame_head(headers_frame,
                                        TRV_HTTP_V2_DEFAULT_FRAME_SIZE,
                                        TRV_HTTP_V2_HEADERS_FRAME, 0, 1);

        // p marks the end of the first frame's payload, where the next frame header has to be
        // fitted in.
        p = headers_frame + TRV_HTTP_V2_FRAME_HEADER_SIZE +
            TRV_HTTP_V2_DEFAULT_FRAME_SIZE;
        rest -= TRV_HTTP_V2_DEFAULT_FRAME_SIZE;

        while (rest) {
            if (b->end - b->last < TRV_HTTP_V2_FRAME_HEADER_SIZE) {
                trv_http_grpc_no_room(ctx);
                return TRV_ERROR;
            }

            // Moving the tail up by 9 bytes opens the gap for a CONTINUATION header. With a block
            // of 40000 bytes the HEADERS frame takes 16384 and leaves 23616; the loop then frames
            // 16384 without a flag and 7232 with END_HEADERS. The source and target overlap, which
            // calls for trv_memmove.
            trv_memmove(p + TRV_HTTP_V2_FRAME_HEADER_SIZE, p, rest);
            b->last += TRV_HTTP_V2_FRAME_HEADER_SIZE;

            next = trv_min(rest, TRV_HTTP_V2_DEFAULT_FRAME_SIZE);

            (void) trv_http_grpc_frame_head(
                p, next, TRV_HTTP_V2_CONTINUATION_FRAME,
                next == rest ? TRV_HTTP_V2_END_HEADERS_FLAG : 0, 1);

            p += TRV_HTTP_V2_FRAME_HEADER_SIZE + next;
            rest -= next;
        }
    }

    /* the body */

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    // A streamed body reaches the output filter in later calls, so the header goes alone, and
    // without END_STREAM or last_buf, which would close the stream at once.
    if (req->body_streamed) {
        u->request_bufs = cl;

    } else if (req->body_client && u->request_bufs) {
        body = u->request_bufs;
        u->request_bufs = cl;

        while (body) {
            b = trv_alloc_buf(r->pool);
            if (b == NULL) {
                return TRV_ERROR;
            }

            // The buffer records are copied because the output filter moves their pos or file_pos
            // and last_buf is set on one of them; the original records keep their values. The body
            // bytes themselves are shared by both.
            trv_memcpy(b, body->buf, sizeof(trv_buf_t));

            cl->next = trv_alloc_chain_link(r->pool);
            if (cl->next == NULL) {
                return TRV_ERROR;
            }

            cl = cl->next;
            cl->buf = b;

            body = body->next;
        }

        // After the loop b is the last of the copies, and last_buf on it is what makes the output
        // filter end the stream.
        b->last_buf = 1;

    } else if (req->body && trv_buf_size(req->body)) {
        u->request_bufs = cl;

        cl->next = trv_alloc_chain_link(r->pool);
        if (cl->next == NULL) {
            return TRV_ERROR;
        }

        cl = cl->next;
        cl->buf = req->body;
        b = req->body;
        b->last_buf = 1;

    } else {
        /* no body: the stream ends with the header block */
        headers_frame[4] |= TRV_HTTP_V2_END_STREAM_FLAG;
        // Here last_buf sits on the header buffer itself. The output filter takes this as the sign
        // that no body follows and marks the output closed as soon as the header is on its way.
        b->last_buf = 1;
        u->request_bufs = cl;
    }

    // In each of the four branches b is by now the last buffer of the chain and cl its last link,
    // so the flush mark and the terminating null fall at the end.
    b->flush = 1;
    cl->next = NULL;

    // The filter gets ctx with every call and binds the stream on the first one. The id and the
    // windows are thus settled when sending begins and not here, where the connection need not
    // exist yet.
    u->output.output_filter = trv_http_grpc_body_output_filter;
    u->output.filter_ctx = ctx;

    return TRV_OK;
}

/* the request output filter */

trv_chain_t *
trv_http_grpc_get_buf(trv_http_grpc_ctx_t *ctx)
{
    u_char *start;
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_request_t *r;

    r = ctx->request;

    cl = trv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    // The free list holds two kinds of buffers. One that was made here has a block of exactly this
    // size, which is used again; a recycled slice of the body owns no memory, its start and end
    // are null, and it gets a new block. The address must be saved before trv_memzero wipes the
    // record.
    b = cl->buf;
    start =
        (b->end - b->start == TRV_HTTP_GRPC_SMALL_BUF_SIZE) ? b->start : NULL;

    trv_memzero(b, sizeof(trv_buf_t));

    if (start == NULL) {
        start = (u_char *) trv_palloc(r->pool, TRV_HTTP_GRPC_SMALL_BUF_SIZE);
        if (start == NULL) {
            return NULL;
        }
    }

    b->start = start;
    b->pos = start;
    b->last = start;
    // The most that is written into such a buffer is the pair of WINDOW_UPDATE frames in
    // trv_http_grpc_data_frame, 2 * (9 + 4) = 26 bytes. None of the writers checks end, so the
    // block may not be made smaller than that.
    b->end = start + TRV_HTTP_GRPC_SMALL_BUF_SIZE;

    // The tag is the filter's address. By it trv_chain_update_chains recognises the buffers that
    // may return to ctx->free.
    b->tag = (trv_buf_tag_t) &trv_http_grpc_body_output_filter;
    b->temporary = 1;
    b->flush = 1;

    return cl;
}

/*
 * Every attempt writes its own stream id into the frames of its header
 * block, also on a new connection (id 1): a request retried from a dead
 * kept connection must not go out with the id of the failed attempt.
 */
static trv_int_t
trv_http_grpc_stamp_header(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    u_char *p;
    size_t len;

    // A buffer whose pos has moved has been begun already, and its frames are left as they are.
    if (b->pos != b->start) {
        return TRV_OK;
    }

    p = b->pos + TRV_HTTP_GRPC_CONNECTION_START_SIZE;

    if (ctx->id != 1) {
        /* a kept connection has had its start already */
        b->pos = p;
    }

    // A long block consists of several frames and each carries the id, so the walk goes from
    // header to header by the length fields: 00 40 00 is 16384, and the next header stands 16393
    // bytes further on. The first frame of another type ends the walk.
    while (p + TRV_HTTP_V2_FRAME_HEADER_SIZE <= b->last) {
        if (p[3] != TRV_HTTP_V2_HEADERS_FRAME &&
            p[3] != TRV_HTTP_V2_CONTINUATION_FRAME) {
            break;
        }

        len = ((size_t) p[0] << 16) | ((size_t) p[1] << 8) | p[2];

        (void) trv_http_v2_write_sid(p + 5, ctx->id);

        p += TRV_HTTP_V2_FRAME_HEADER_SIZE + len;
    }

    return TRV_OK;
}

// Describes a slice of a body buffer without copying a byte: a range of the file when the source
// is in a file, otherwise a range of its memory. The slice owns nothing and points back to its
// source through shadow. last is set on the slice that reaches the source's end, and the filter
// uses it to tell when the source is used up.
static trv_chain_t *
trv_http_grpc_shadow(trv_http_grpc_ctx_t *ctx, trv_buf_t *in, u_char *pos,
                     trv_off_t file_pos, size_t size, trv_uint_t last)
{
    trv_buf_t *b;
    trv_chain_t *cl;

    cl = trv_chain_get_free_buf(ctx->request->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    trv_memzero(b, sizeof(trv_buf_t));

    b->tag = (trv_buf_tag_t) &trv_http_grpc_body_output_filter;
    b->shadow = in;
    b->last_shadow = last;

    if (in->in_file) {
        b->in_file = 1;
        b->file = in->file;
        b->file_pos = file_pos;
        b->file_last = file_pos + (trv_off_t) size;

    } else {
        b->memory = 1;
        b->pos = pos;
        b->last = pos + size;
    }

    return cl;
}

// Takes new buffers, or a null in to send on what is waiting. One output chain is built in a fixed
// order: the header, then queued control frames, then DATA. The header must be first because on a
// new connection it begins with the client preface. TRV_OK means that nothing of ctx->in is left
// and the writer took it all; TRV_AGAIN means that the socket or a flow-control window holds
// something back.
trv_int_t
trv_http_grpc_body_output_filter(void *data, trv_chain_t *in)
{
    u_char *pos;
    size_t size, n, limit;
    trv_off_t file_pos;
    trv_buf_t *b, *ib, *data_head;
    trv_int_t rc;
    trv_uint_t closing;
    trv_chain_t *cl, *out, **ll, *ln;
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_upstream_t *u;
    trv_http_grpc_ctx_t *ctx;

    ctx = (trv_http_grpc_ctx_t *) data;
    r = ctx->request;
    u = r->upstream;

    if (trv_http_grpc_bind(ctx) != TRV_OK) {
        return TRV_ERROR;
    }

    if (in && trv_chain_add_copy(r->pool, &ctx->in, in) != TRV_OK) {
        return TRV_ERROR;
    }

    out = NULL;
    ll = &out;

    // The first buffer is the finished header block and must not be wrapped in DATA, so it leaves
    // ctx->in before the body loop runs. header_sent keeps a later call from mistaking a body
    // buffer for it.
    if (!ctx->header_sent && ctx->in) {
        ctx->header_sent = 1;

        cl = ctx->in;
        ctx->in = cl->next;

        if (trv_http_grpc_stamp_header(ctx, cl->buf) != TRV_OK) {
            return TRV_ERROR;
        }

        if (cl->buf->last_buf) {
            ctx->output_closed = 1;
        }

        *ll = cl;
        cl->next = NULL;
        ll = &cl->next;
    }

    // Control frames count against no flow-control window, so they are sent even when the body has
    // to wait.
    if (ctx->out) {
        *ll = ctx->out;

        for (cl = ctx->out; cl->next; cl = cl->next) { /* void */
        }

        ll = &cl->next;
        ctx->out = NULL;
    }

    /* the body as DATA frames, as far as both windows allow */

    closing = 0;
    data_head = NULL;

    // The stream's window is signed: a SETTINGS frame that lowers the initial window can push it
    // below zero, and then it counts as 0. The smaller of the two windows decides, so 20000 for
    // the stream and 5000 for the connection let 5000 bytes go.
    limit = ctx->send_window > 0 ? (size_t) ctx->send_window : 0;
    limit = trv_min(limit, ctx->connection->send_window);

    while (ctx->in && !ctx->output_closed) {
        ib = ctx->in->buf;

        if (ib->in_file && ib->file) {
            size = (size_t) (ib->file_last - ib->file_pos);

        } else if (trv_buf_in_memory(ib)) {
            size = (size_t) (ib->last - ib->pos);

        } else {
            size = 0;
        }

        // Only a buffer with bytes in it has to wait for the window. An empty one passes, so a
        // bare last_buf can end the stream although the window is used up.
        if (size && limit == 0) {
            break;
        }

        pos = ib->pos;
        file_pos = ib->file_pos;

        while (size && limit) {
            // A frame ends at the end of the buffer, at the end of the window or after 16384
            // bytes, whichever comes first. A buffer of 40000 bytes and a window of 30000 give
            // frames of 16384 and 13616, and 10000 bytes stay behind.
            n = trv_min(size, limit);
            n = trv_min(n, (size_t) TRV_HTTP_V2_DEFAULT_FRAME_SIZE);

            cl = trv_http_grpc_get_buf(ctx);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            data_head = cl->buf;
            data_head->last = trv_http_grpc_frame_head(
                data_head->last, n, TRV_HTTP_V2_DATA_FRAME, 0, ctx->id);

            *ll = cl;
            ll = &cl->next;

            // n == size is worked out before size is reduced below, so it holds just for the slice
            // that finishes this buffer.
            cl = trv_http_grpc_shadow(ctx, ib, pos, file_pos, n, n == size);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            *ll = cl;
            ll = &cl->next;

            pos += n;
            file_pos += (trv_off_t) n;
            size -= n;
            limit -= n;

            // The windows are charged when a frame is made, not when the socket accepts it. Bytes
            // waiting in the busy chain are therefore already paid for and are not counted again.
            ctx->send_window -= (ssize_t) n;
            ctx->connection->send_window -= n;
        }

        // The source's own position moves to the first byte not yet framed, and the buffer stays
        // at the head of ctx->in. The next call, after a WINDOW_UPDATE, goes on from there.
        if (size) {
            /* the window ran out inside this buffer */
            if (ib->in_file && ib->file) {
                ib->file_pos = file_pos;

            } else {
                ib->pos = pos;
            }

            break;
        }

        if (ib->last_buf) {
            closing = 1;
        }

        // Just the chain link is given back; the buffer lives on behind the slices that point to
        // it.
        ln = ctx->in;
        ctx->in = ln->next;
        trv_free_chain(r->pool, ln);

        if (closing) {
            break;
        }
    }

    if (closing) {
        ctx->output_closed = 1;

        // The last DATA header made in this call has not reached the writer yet, so its flags byte
        // at offset 4 can still be changed. If the closing buffer was empty and no DATA was framed
        // in this call, an empty DATA frame has to carry END_STREAM.
        if (data_head) {
            data_head->start[4] |= TRV_HTTP_V2_END_STREAM_FLAG;

        } else {
            cl = trv_http_grpc_get_buf(ctx);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            cl->buf->last = trv_http_grpc_frame_head(
                cl->buf->last, 0, TRV_HTTP_V2_DATA_FRAME,
                TRV_HTTP_V2_END_STREAM_FLAG, ctx->id);

            *ll = cl;
            ll = &cl->next;
        }
    }

    *ll = NULL;

    rc = trv_chain_writer(&u->writer, out);

    // Buffers that went out completely move to ctx->free, and those still unsent wait in ctx->busy
    // for the next call.
    trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (trv_buf_tag_t) &trv_http_grpc_body_output_filter);

    for (cl = ctx->free; cl; cl = cl->next) {
        b = cl->buf;

        if (b->shadow) {
            /* the client body buffer is consumed once its last slice went */
            if (b->last_shadow) {
                b->shadow->pos = b->shadow->last;
                b->shadow->file_pos = b->shadow->file_last;
            }

            // This loop walks the whole free list at each call. Without the reset it would touch
            // the same source buffer again long after its bytes were gone.
            b->shadow = NULL;
        }
    }

    // The writer may have taken everything while body bytes still wait for a window. To the caller
    // this has to look like a blocked write, or the request would count as fully sent.
    if (rc == TRV_OK && ctx->in) {
        rc = TRV_AGAIN;
    }

    ctx->output_blocked = (rc == TRV_AGAIN);

    if (ctx->done) {
        /* the response ended first: let the reader complete the request */
        u->length = 0;

        if (ctx->proxy && u->pipe) {
            u->pipe->length = 0;
        }

        // Another stream may follow on this connection only if the request went out whole and was
        // closed, no GOAWAY came, the reader stands between two frames and the next odd id is
        // still valid. One leftover byte on either side would be read as part of the next
        // exchange.
        if (ctx->in == NULL && ctx->out == NULL && ctx->output_closed &&
            !ctx->output_blocked && !ctx->goaway &&
            ctx->state == trv_http_grpc_st_start &&
            ctx->connection->last_stream_id + 2 <= TRV_HTTP_V2_MAX_WINDOW) {
            u->keepalive = 1;
        }

        c = u->peer.connection;

        if (c) {
            // The backend may have nothing more to send, so no read event need come by itself. The
            // posted one gives the reader the chance to see the length of 0.
            trv_post_event(c->read, &trv_posted_events);
        }
    }

    return rc;
}

// Returns ctx to its state before the first byte was sent, for another attempt. Clearing
// connection makes trv_http_grpc_bind pick a record and an id anew. The chains of the failed
// attempt are just let go, since their buffers belong to the request's pool, while ctx->free is
// kept for reuse.
void
trv_http_grpc_reinit(trv_http_grpc_ctx_t *ctx)
{
    ctx->state = trv_http_grpc_st_start;
    ctx->frame_state = 0;
    ctx->fragment_state = 0;

    ctx->header_sent = 0;
    ctx->output_closed = 0;
    ctx->output_blocked = 0;
    ctx->parsing_headers = 0;
    ctx->end_stream = 0;
    ctx->done = 0;
    ctx->status = 0;
    ctx->rst = 0;
    ctx->goaway = 0;

    ctx->connection = NULL;
    ctx->busy = NULL;
    ctx->in = NULL;
    ctx->out = NULL;
}

/* the reading side: frame headers */

trv_int_t
trv_http_grpc_parse_frame(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    u_char ch, *p;

    // One state per byte, so a frame header cut at any point is taken up again in the next read.
    // On TRV_OK b->pos stands at the payload, and frame_state and padding are back at 0, which the
    // payload parsers rely on to recognise their first call.
    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (ctx->state) {
        case trv_http_grpc_st_start:
            // rest receives the 24-bit payload length and is counted down by whoever reads the
            // payload. It has to reach 0 before the next frame header can be found.
            ctx->rest = (size_t) ch << 16;
            ctx->state = trv_http_grpc_st_length_2;
            break;

        case trv_http_grpc_st_length_2:
            ctx->rest |= (size_t) ch << 8;
            ctx->state = trv_http_grpc_st_length_3;
            break;

        case trv_http_grpc_st_length_3:
            ctx->rest |= ch;

            // The SETTINGS of the connection start name no larger frame size, so the protocol's
            // default of 16384 is the most a backend may send. The refusal comes before any of the
            // payload is read.
            if (ctx->rest > TRV_HTTP_V2_DEFAULT_FRAME_SIZE) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent too large http2 frame: %uz",
                              ctx->rest);
                return TRV_ERROR;
            }

            ctx->state = trv_http_grpc_st_type;
            break;

        case trv_http_grpc_st_type:
            ctx->type = ch;
            ctx->state = trv_http_grpc_st_flags;
            break;

        case trv_http_grpc_st_flags:
            ctx->flags = ch;
            ctx->state = trv_http_grpc_st_stream_id;
            break;

        case trv_http_grpc_st_stream_id:
            // The highest bit is reserved and has no meaning on receipt. Left in, it would make
            // the own stream look like an unknown one.
            ctx->stream_id = (trv_uint_t) (ch & 0x7f) << 24;
            ctx->state = trv_http_grpc_st_stream_id_2;
            break;

        case trv_http_grpc_st_stream_id_2:
            ctx->stream_id |= (trv_uint_t) ch << 16;
            ctx->state = trv_http_grpc_st_stream_id_3;
            break;

        case trv_http_grpc_st_stream_id_3:
            ctx->stream_id |= (trv_uint_t) ch << 8;
            ctx->state = trv_http_grpc_st_stream_id_4;
            break;

        case trv_http_grpc_st_stream_id_4:
            ctx->stream_id |= ch;

            b->pos = p + 1;

            ctx->state = trv_http_grpc_st_payload;
            ctx->frame_state = 0;
            ctx->padding = 0;

            return TRV_OK;

        default:
            /* the callers read a header only in the header states */
            trv_log_error(TRV_LOG_ALERT, trv_http_grpc_log(ctx), 0,
                          "http2 frame reader in state %d", (int) ctx->state);
            return TRV_ERROR;
        }
    }

    b->pos = p;

    return TRV_AGAIN;
}

/* skips what is left of the current frame's payload */
static trv_int_t
trv_http_grpc_skip(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    size_t n;

    // Skips what has arrived; after TRV_AGAIN rest holds what is still to come. A frame with
    // nothing left finishes at once, even with an empty buffer, and the state then returns to the
    // start of a frame header.
    n = trv_min(ctx->rest, (size_t) (b->last - b->pos));

    b->pos += n;
    ctx->rest -= n;

    if (ctx->rest) {
        return TRV_AGAIN;
    }

    ctx->state = trv_http_grpc_st_start;

    return TRV_OK;
}

/* header blocks: one field per TRV_OK */

static trv_int_t
trv_http_grpc_field_start(trv_http_grpc_ctx_t *ctx, trv_uint_t is_name)
{
    size_t size;
    u_char *data;
    trv_str_t *s;

    // A value may be empty, but a field without a name is malformed.
    if (is_name && ctx->field_length == 0) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent zero http2 header name length");
        return TRV_ERROR;
    }

    // The shortest Huffman code has 5 bits, so n encoded bytes give at most n * 8 / 5 characters:
    // 10 bytes can become 16. With this bound the decoder has room for the worst case, and the
    // limit is applied to the decoded size.
    size = ctx->field_huffman ? ctx->field_length * 8 / 5 : ctx->field_length;

    if (size > ctx->header_limit) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      is_name ? "upstream sent too large http2 header name "
                                "length: %uz"
                              : "upstream sent too large http2 header value "
                                "length: %uz",
                      ctx->field_length);
        return TRV_ERROR;
    }

    // The extra byte is for the NUL that is put behind the finished string.
    data = (u_char *) trv_pnalloc(ctx->request->pool, size + 1);
    if (data == NULL) {
        return TRV_ERROR;
    }

    s = is_name ? &ctx->name : &ctx->value;
    s->data = data;
    s->len = 0;

    ctx->field_end = data;
    // The string keeps its own count of missing bytes besides the frame's rest, because it may go
    // on in the next frame.
    ctx->field_rest = ctx->field_length;
    ctx->field_state = 0;

    ctx->fragment_state =
        is_name ? trv_http_grpc_fs_name : trv_http_grpc_fs_value;

    return TRV_OK;
}

/* copies or decodes the string's bytes at hand; TRV_OK when it is whole */
static trv_int_t
trv_http_grpc_field_bytes(trv_http_grpc_ctx_t *ctx, trv_buf_t *b, size_t avail,
                          trv_str_t *s)
{
    size_t n;

    // Takes no more than the string still needs; the bytes after that belong to the next length or
    // field.
    n = trv_min(avail, ctx->field_rest);

    if (ctx->field_huffman) {
        // A code may be split between two reads, so field_state is carried from call to call. The
        // last-part argument becomes true when this piece completes the string.
        if (trv_http_huff_decode(&ctx->field_state, b->pos, n, &ctx->field_end,
                                 n == ctx->field_rest,
                                 trv_http_grpc_log(ctx)) != TRV_OK) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent invalid encoded header");
            return TRV_ERROR;
        }

    } else {
        ctx->field_end = trv_cpymem(ctx->field_end, b->pos, n);
    }

    // The buffer, the frame and the string advance by the same n. If one of them were left out,
    // the frame's end or the string's end would be looked for in the wrong place.
    b->pos += n;
    ctx->rest -= n;
    ctx->field_rest -= n;

    if (ctx->field_rest) {
        return TRV_AGAIN;
    }

    *ctx->field_end = '\0';
    s->len = (size_t) (ctx->field_end - s->data);

    return TRV_OK;
}

// Completes one field. An index supplies the name from the static table, and the value as well
// unless it came as a literal; strings sent by the backend are checked here. The size is then
// taken off header_limit, which starts at buffer_size for a HEADERS frame and is not renewed by
// CONTINUATION, so the limit covers the whole block.
static trv_int_t
trv_http_grpc_field_done(trv_http_grpc_ctx_t *ctx)
{
    size_t i;
    u_char ch;

    if (ctx->index) {
        ctx->name = *trv_http_v2_get_static_name(ctx->index);

        if (!ctx->literal) {
            ctx->value = *trv_http_v2_get_static_value(ctx->index);
        }

    } else {
        for (i = 0; i < ctx->name.len; i++) {
            ch = ctx->name.data[i];

            // HTTP/2 forbids capital letters in names, and trv_http_grpc_header_field depends on
            // that when it uses the name as its own lower-case key. A colon is accepted in the
            // first place, where it marks a pseudo-header, and nowhere else.
            if (ch <= 0x20 || ch == 0x7f || (ch >= 'A' && ch <= 'Z') ||
                (ch == ':' && i > 0)) {
                goto invalid;
            }
        }
    }

    if (ctx->literal) {
        for (i = 0; i < ctx->value.len; i++) {
            ch = ctx->value.data[i];

            // A line break inside a value would begin another header line once the response is
            // written as HTTP/1.x.
            if (ch == '\0' || ch == CR || ch == LF) {
                goto invalid;
            }
        }
    }

    if (ctx->name.len + ctx->value.len > ctx->header_limit) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent too large http2 header");
        return TRV_ERROR;
    }

    // With 4096 left, a name of 12 and a value of 24 bytes leave 4060. The test above comes first
    // because the counter is unsigned.
    ctx->header_limit -= ctx->name.len + ctx->value.len;
    ctx->fragment_state = trv_http_grpc_fs_start;

    return TRV_OK;

invalid:

    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                  "upstream sent invalid header: \"%V: %V\"", &ctx->name,
                  &ctx->value);

    return TRV_ERROR;
}

static trv_int_t
trv_http_grpc_bad_index(trv_http_grpc_ctx_t *ctx)
{
    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                  "upstream sent invalid http2 table index: %ui", ctx->index);
    return TRV_ERROR;
}

/* the first byte of a representation */
static trv_int_t
trv_http_grpc_field_first(trv_http_grpc_ctx_t *ctx, u_char ch)
{
    // TRV_DONE tells the caller that this one byte was a complete field, TRV_OK that more bytes
    // follow. Name and value are emptied first, so a message about a broken field does not show
    // the text of the one before.
    ctx->name.len = 0;
    ctx->name.data = NULL;
    ctx->value.len = 0;
    ctx->value.data = (u_char *) "";

    // The top bit marks a field taken whole from the table: 0x88 is entry 8, :status with the
    // value 200.
    if (ch & 0x80) {
        /* indexed field */
        ctx->index = ch & 0x7f;
        ctx->literal = 0;

        if (ctx->index == 0 || ctx->index > TRV_HTTP_GRPC_STATIC_ENTRIES) {
            return trv_http_grpc_bad_index(ctx);
        }

        return TRV_DONE;
    }

    ctx->literal = 1;

    if (ch & 0x40) {
        /* literal with incremental indexing: nothing is stored */
        ctx->index = ch & 0x3f;

    } else if (ch & 0x20) {
        // The connection start allowed a dynamic table of 0 bytes, so a size update may do no more
        // than repeat that 0. The byte 0x20 is accepted, and the state stays at the start, where
        // the next byte opens a field.
        if ((ch & 0x1f) != 0) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent invalid http2 dynamic table size "
                          "update: %ui",
                          (trv_uint_t) (ch & 0x1f));
            return TRV_ERROR;
        }

        return TRV_OK;

    } else {
        /* without indexing or never indexed */
        ctx->index = ch & 0x0f;

        // Four bits can name the entries up to 14; 15 says that the remainder of the index is in
        // the next byte.
        if (ctx->index == 0x0f) {
            ctx->fragment_state = trv_http_grpc_fs_index;
            return TRV_OK;
        }
    }

    // The six bits of the form with indexing reach 63. Both 62 and 63 lie behind the static table,
    // and 63 moreover announces a longer index, which would be larger still, so one comparison
    // refuses them all.
    if (ctx->index > TRV_HTTP_GRPC_STATIC_ENTRIES) {
        return trv_http_grpc_bad_index(ctx);
    }

    // With an index the name is known and the value's length comes next; index 0 means that the
    // name is spelled out first.
    ctx->fragment_state =
        ctx->index ? trv_http_grpc_fs_value_len : trv_http_grpc_fs_name_len;

    return TRV_OK;
}

/* one byte of a string length; TRV_DONE when the length is complete */
static trv_int_t
trv_http_grpc_field_len(trv_http_grpc_ctx_t *ctx, u_char ch, trv_uint_t first,
                        trv_uint_t is_name)
{
    trv_uint_t step;

    // The first byte holds the Huffman bit and seven bits of length; 127 there means that more
    // bytes follow, low bits first. The bytes 7f 80 01 give 127, then 127 + 0, then 127 + (1 << 7)
    // = 255, uncompressed. The difference of the states tells which of these bytes has arrived.
    step = ctx->fragment_state - first;

    if (step == 0) {
        ctx->field_huffman = (ch & 0x80) ? 1 : 0;
        ctx->field_length = ch & 0x7f;

        if (ctx->field_length == 0x7f) {
            ctx->fragment_state++;
            return TRV_OK;
        }

        return TRV_DONE;
    }

    ctx->field_length += (size_t) (ch & 0x7f) << (7 * (step - 1));

    if (ch & 0x80) {
        // Three further bytes are the limit, which makes the largest length 127 + 2097151 =
        // 2097278. Refusing a fourth keeps the sum far from overflowing.
        if (step == 3) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          is_name ? "upstream sent too large http2 header "
                                    "name length"
                                  : "upstream sent too large http2 header "
                                    "value length");
            return TRV_ERROR;
        }

        ctx->fragment_state++;
        return TRV_OK;
    }

    return TRV_DONE;
}

// Reads the payload of a HEADERS or CONTINUATION frame. TRV_OK hands over one field in ctx->name
// and ctx->value and expects another call; TRV_HTTP_PARSE_HEADER_DONE ends the block. TRV_AGAIN
// has two meanings that the caller tells apart by ctx->state: back at the start of a frame, the
// frame ended without END_HEADERS and a CONTINUATION must follow; in any other state bytes are
// missing.
trv_int_t
trv_http_grpc_parse_header(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    u_char ch;
    size_t avail, n;
    trv_int_t rc;

    if (ctx->frame_state == trv_http_grpc_hs_prologue) {
        ctx->padding = 0;

        // The limit, the field state and END_STREAM belong to the block as a whole and are set by
        // HEADERS. A CONTINUATION goes on with what it finds and has neither a pad length nor
        // priority bytes.
        if (ctx->type == TRV_HTTP_V2_HEADERS_FRAME) {
            ctx->parsing_headers = 1;
            ctx->fragment_state = trv_http_grpc_fs_start;
            ctx->header_limit = ctx->buffer_size;

            n = ((ctx->flags & TRV_HTTP_V2_PADDED_FLAG) ? 1 : 0) +
                ((ctx->flags & TRV_HTTP_V2_PRIORITY_FLAG) ? 5 : 0);

            // The pad length and priority bytes are taken off rest one at a time below. The check
            // in advance keeps the unsigned counter from dropping below 0.
            if (ctx->rest < n) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent headers frame with invalid "
                              "length: %uz",
                              ctx->rest);
                return TRV_ERROR;
            }

            // The flag stands on the HEADERS frame, but it takes effect after the last field,
            // maybe several CONTINUATION frames later, so it is noted here.
            ctx->end_stream =
                (ctx->flags & TRV_HTTP_V2_END_STREAM_FLAG) ? 1 : 0;

            if (ctx->flags & TRV_HTTP_V2_PADDED_FLAG) {
                ctx->frame_state = trv_http_grpc_hs_pad_length;

            } else if (ctx->flags & TRV_HTTP_V2_PRIORITY_FLAG) {
                ctx->frame_state = trv_http_grpc_hs_priority;

            } else {
                ctx->frame_state = trv_http_grpc_hs_fragment_check;
            }

        } else {
            ctx->frame_state = trv_http_grpc_hs_fragment_check;
        }
    }

    if (ctx->frame_state == trv_http_grpc_hs_pad_length) {
        if (b->pos == b->last) {
            return TRV_AGAIN;
        }

        // The byte gives the number of padding bytes at the frame's end. They remain part of rest
        // and are skipped after the fragment.
        ctx->padding = *b->pos++;
        ctx->rest--;

        ctx->frame_state = (ctx->flags & TRV_HTTP_V2_PRIORITY_FLAG)
                               ? trv_http_grpc_hs_priority
                               : trv_http_grpc_hs_fragment_check;
    }

    // The priority data has no use here. Each byte moves the state by one, so a read can end
    // between any two of them.
    while (ctx->frame_state >= trv_http_grpc_hs_priority &&
           ctx->frame_state < trv_http_grpc_hs_fragment_check) {
        if (b->pos == b->last) {
            return TRV_AGAIN;
        }

        b->pos++;
        ctx->rest--;
        ctx->frame_state++;
    }

    if (ctx->frame_state == trv_http_grpc_hs_fragment_check) {
        // By now rest covers the fragment and the padding. The expression rest - padding is used
        // below without a check and would wrap around if the padding were the larger.
        if (ctx->padding > ctx->rest) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent http2 frame with too long "
                          "padding: %d in frame %uz",
                          (int) ctx->padding, ctx->rest);
            return TRV_ERROR;
        }

        ctx->frame_state = trv_http_grpc_hs_fragment;
    }

    for (;;) {
        // Once just the padding remains, the fragment is over. An empty fragment gets here at
        // once, without a byte read.
        if (ctx->frame_state == trv_http_grpc_hs_fragment &&
            ctx->rest == ctx->padding) {
            ctx->frame_state = trv_http_grpc_hs_padding;
        }

        if (ctx->frame_state == trv_http_grpc_hs_padding) {
            if (trv_http_grpc_skip(ctx, b) == TRV_AGAIN) {
                return TRV_AGAIN;
            }

            /* the frame is complete; the state is back at start */

            if (!(ctx->flags & TRV_HTTP_V2_END_HEADERS_FLAG)) {
                return TRV_AGAIN;
            }

            // A block may end only between two fields. An open state at this point means that the
            // backend cut a field short.
            if (ctx->fragment_state != trv_http_grpc_fs_start) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent truncated http2 header");
                return TRV_ERROR;
            }

            ctx->parsing_headers = 0;

            return TRV_HTTP_PARSE_HEADER_DONE;
        }

        // The bytes of the fragment at hand; padding in the buffer is left out, so a string cannot
        // run into it.
        avail = trv_min((size_t) (b->last - b->pos), ctx->rest - ctx->padding);

        if (avail == 0) {
            return TRV_AGAIN;
        }

        // The text of names and values is taken in runs, as much as there is. The states below
        // handle a single byte at a time.
        switch (ctx->fragment_state) {
        case trv_http_grpc_fs_name:
            rc = trv_http_grpc_field_bytes(ctx, b, avail, &ctx->name);

            if (rc == TRV_OK) {
                ctx->fragment_state = trv_http_grpc_fs_value_len;
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            continue;

        case trv_http_grpc_fs_value:
            rc = trv_http_grpc_field_bytes(ctx, b, avail, &ctx->value);

            if (rc == TRV_OK) {
                return trv_http_grpc_field_done(ctx);
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            continue;

        default:
            break;
        }

        ch = *b->pos++;
        ctx->rest--;

        switch (ctx->fragment_state) {
        case trv_http_grpc_fs_start:
            rc = trv_http_grpc_field_first(ctx, ch);

            if (rc == TRV_DONE) {
                return trv_http_grpc_field_done(ctx);
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            break;

        case trv_http_grpc_fs_index:
            // The highest valid index, 61, is 15 + 46 and fits into one byte after the prefix, so
            // a continuation flag is refused. The byte 2e gives 15 + 46 = 61, and 2f is already
            // too much.
            if (ch & 0x80) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent http2 table index with "
                              "continuation flag");
                return TRV_ERROR;
            }

            ctx->index = 0x0f + ch;

            if (ctx->index > TRV_HTTP_GRPC_STATIC_ENTRIES) {
                return trv_http_grpc_bad_index(ctx);
            }

            ctx->fragment_state = trv_http_grpc_fs_value_len;
            break;

        case trv_http_grpc_fs_name_len:
        case trv_http_grpc_fs_name_len_1:
        case trv_http_grpc_fs_name_len_2:
        case trv_http_grpc_fs_name_len_3:
            rc = trv_http_grpc_field_len(ctx, ch, trv_http_grpc_fs_name_len, 1);

            if (rc == TRV_DONE) {
                rc = trv_http_grpc_field_start(ctx, 1);
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            break;

        default: /* the value's length */
            rc =
                trv_http_grpc_field_len(ctx, ch, trv_http_grpc_fs_value_len, 0);

            if (rc == TRV_DONE) {
                rc = trv_http_grpc_field_start(ctx, 0);

                // No byte follows an empty value, so the field is finished here. Left in the value
                // state, such a field at the end of the block would be reported as truncated.
                if (rc == TRV_OK && ctx->field_length == 0) {
                    *ctx->field_end = '\0';
                    return trv_http_grpc_field_done(ctx);
                }
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            break;
        }
    }
}

/* control frames */

/* gathers up to 4 payload bytes into *value; TRV_OK when all are in */
static trv_int_t
trv_http_grpc_gather(trv_http_grpc_ctx_t *ctx, trv_buf_t *b, trv_uint_t *value,
                     trv_uint_t upto)
{
    // frame_state counts the payload bytes from 1, because 0 means that the frame's own checks are
    // still to be made. A first field of four bytes ends at 5 and a second at 9. For a field that
    // is already complete the call returns at once, so a caller can simply repeat its calls after
    // TRV_AGAIN.
    while (ctx->frame_state < upto) {
        if (b->pos == b->last) {
            return TRV_AGAIN;
        }

        *value = (*value << 8) | *b->pos++;
        ctx->rest--;
        ctx->frame_state++;
    }

    return TRV_OK;
}

// The length is checked on the first call, while rest is still the frame's full length. The code
// is left in ctx->error, and whether the reset is fatal is for the caller to decide.
static trv_int_t
trv_http_grpc_parse_rst_stream(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    if (ctx->frame_state == 0) {
        if (ctx->rest != TRV_HTTP_V2_RST_STREAM_SIZE) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent rst stream frame with invalid "
                          "length: %uz",
                          ctx->rest);
            return TRV_ERROR;
        }

        ctx->error = 0;
        ctx->frame_state = 1;
    }

    if (trv_http_grpc_gather(ctx, b, &ctx->error, 5) != TRV_OK) {
        return TRV_AGAIN;
    }

    ctx->error &= 0xffffffff;
    ctx->state = trv_http_grpc_st_start;

    return TRV_OK;
}

// The stream id of the frame header must be 0 and is then overwritten: ctx->stream_id collects the
// last stream the backend accepts, which trv_http_grpc_control_frame compares with the id of this
// request. The remaining debug bytes are skipped, and a repeated call comes back to that skip
// directly.
static trv_int_t
trv_http_grpc_parse_goaway(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent goaway frame with non-zero "
                          "stream id: %ui",
                          ctx->stream_id);
            return TRV_ERROR;
        }

        if (ctx->rest < TRV_HTTP_V2_GOAWAY_SIZE) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent goaway frame with invalid "
                          "length: %uz",
                          ctx->rest);
            return TRV_ERROR;
        }

        ctx->stream_id = 0;
        ctx->error = 0;
        ctx->frame_state = 1;
    }

    if (trv_http_grpc_gather(ctx, b, &ctx->stream_id, 5) != TRV_OK ||
        trv_http_grpc_gather(ctx, b, &ctx->error, 9) != TRV_OK) {
        return TRV_AGAIN;
    }

    // The top bit of the id is reserved, and the code is cut to the 32 bits that were sent.
    ctx->stream_id &= 0x7fffffff;
    ctx->error &= 0xffffffff;

    /* the debug data is not needed */
    return trv_http_grpc_skip(ctx, b);
}

static trv_int_t
trv_http_grpc_parse_window_update(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    size_t inc;

    if (ctx->frame_state == 0) {
        if (ctx->rest != TRV_HTTP_V2_WINDOW_UPDATE_SIZE) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent window update frame with invalid "
                          "length: %uz",
                          ctx->rest);
            return TRV_ERROR;
        }

        ctx->window_update = 0;
        ctx->frame_state = 1;
    }

    if (trv_http_grpc_gather(ctx, b, &ctx->window_update, 5) != TRV_OK) {
        return TRV_AGAIN;
    }

    ctx->state = trv_http_grpc_st_start;

    inc = ctx->window_update & 0x7fffffff;

    if (inc == 0) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent zero window update");
        return TRV_ERROR;
    }

    // Frames of earlier streams are passed over before this point and unknown ones are refused, so
    // a nonzero id is the own stream.
    if (ctx->stream_id) {
        // The comparison subtracts on the right and so does not add up a sum that is too large. It
        // is signed because the window may be negative: at -1000 even the largest increment of
        // 2147483647 is in order.
        if ((ssize_t) inc >
            (ssize_t) TRV_HTTP_V2_MAX_WINDOW - ctx->send_window) {
            goto too_large;
        }

        ctx->send_window += (ssize_t) inc;

    } else {
        if (inc > TRV_HTTP_V2_MAX_WINDOW - ctx->connection->send_window) {
            goto too_large;
        }

        ctx->connection->send_window += inc;
    }

    return TRV_OK;

too_large:

    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                  "upstream sent too large window update");
    return TRV_ERROR;
}

/* queues a control frame at the end of out */
static void
trv_http_grpc_queue(trv_http_grpc_ctx_t *ctx, trv_chain_t *cl)
{
    trv_chain_t **ll;

    // Appending keeps the answers in the order in which the backend's frames were read.
    for (ll = &ctx->out; *ll; ll = &(*ll)->next) { /* void */
    }

    *ll = cl;
}

// Applies the backend's parameters one by one and queues a single acknowledgement after the last.
// An acknowledgement of the client's own SETTINGS carries no payload and needs no answer, so it
// ends early. Only the initial window size has an effect.
static trv_int_t
trv_http_grpc_parse_settings(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    ssize_t window_delta;
    trv_chain_t *cl;

    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent settings frame with non-zero "
                          "stream id: %ui",
                          ctx->stream_id);
            return TRV_ERROR;
        }

        if (ctx->flags & TRV_HTTP_V2_ACK_FLAG) {
            if (ctx->rest != 0) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent settings frame with ack flag "
                              "and non-zero length: %uz",
                              ctx->rest);
                return TRV_ERROR;
            }

            ctx->state = trv_http_grpc_st_start;
            return TRV_OK;
        }

        // A parameter is a 2-byte id and a 4-byte value, so 18 bytes hold three of them and 20
        // cannot be right. The loop below relies on rest reaching 0 exactly at the end of a
        // parameter.
        if (ctx->rest % TRV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent settings frame with invalid "
                          "length: %uz",
                          ctx->rest);
            return TRV_ERROR;
        }

        // A free buffer shows that something sent earlier has left, and then the frame is not
        // counted. With none free each answer needs a new buffer, so a backend that sends without
        // reading would make the request's pool grow; the counter puts an end to that.
        if (ctx->free == NULL && ctx->settings++ > TRV_HTTP_GRPC_MAX_CONTROL) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent too many settings frames");
            return TRV_ERROR;
        }

        ctx->frame_state = 1;
        ctx->setting_id = 0;
        ctx->setting_value = 0;
    }

    while (ctx->rest) {
        // The id ends at frame_state 3 and the value at 7, and the reset below returns to 1 for
        // the next parameter.
        if (trv_http_grpc_gather(ctx, b, &ctx->setting_id, 3) != TRV_OK ||
            trv_http_grpc_gather(ctx, b, &ctx->setting_value, 7) != TRV_OK) {
            return TRV_AGAIN;
        }

        ctx->setting_value &= 0xffffffff;

        if (ctx->setting_id == TRV_HTTP_V2_INIT_WINDOW_SIZE_SETTING) {
            if (ctx->setting_value > TRV_HTTP_V2_MAX_WINDOW) {
                goto too_large;
            }

            // The new value applies to the open stream as a difference. With 65535 announced and
            // 60000 sent, 5535 are left; a new value of 10000 is a difference of -55535 and leaves
            // -50000. Nothing is sent until updates lift the window above 0. The connection's own
            // window does not follow this setting.
            window_delta = (ssize_t) ctx->setting_value -
                           (ssize_t) ctx->connection->init_window;
            ctx->connection->init_window = ctx->setting_value;

            // With a window of 0 or less the sum cannot pass the maximum, as the difference is at
            // most the setting, and that has been checked above.
            if (ctx->send_window > 0 &&
                window_delta >
                    (ssize_t) TRV_HTTP_V2_MAX_WINDOW - ctx->send_window) {
                goto too_large;
            }

            ctx->send_window += window_delta;
        }

        /* every other setting is ignored */
        ctx->frame_state = 1;
        ctx->setting_id = 0;
        ctx->setting_value = 0;
    }

    ctx->state = trv_http_grpc_st_start;

    cl = trv_http_grpc_get_buf(ctx);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf->last = trv_http_grpc_frame_head(
        cl->buf->last, 0, TRV_HTTP_V2_SETTINGS_FRAME, TRV_HTTP_V2_ACK_FLAG, 0);

    trv_http_grpc_queue(ctx, cl);

    return TRV_OK;

too_large:

    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                  "upstream sent settings frame with too large initial "
                  "window size: %ui",
                  ctx->setting_value);
    return TRV_ERROR;
}

static trv_int_t
trv_http_grpc_parse_ping(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    trv_chain_t *cl;

    if (ctx->frame_state == 0) {
        // A PING belongs to the connection. One with the ACK flag would answer a PING of this
        // client, which sends none, so it is refused below.
        if (ctx->stream_id) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent ping frame with non-zero stream "
                          "id: %ui",
                          ctx->stream_id);
            return TRV_ERROR;
        }

        if (ctx->rest != TRV_HTTP_V2_PING_SIZE) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent ping frame with invalid length: %uz",
                          ctx->rest);
            return TRV_ERROR;
        }

        if (ctx->flags & TRV_HTTP_V2_ACK_FLAG) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent ping frame with ack flag");
            return TRV_ERROR;
        }

        // Counted like SETTINGS, and for the same reason, but in a counter of its own.
        if (ctx->free == NULL && ctx->pings++ > TRV_HTTP_GRPC_MAX_CONTROL) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent too many ping frames");
            return TRV_ERROR;
        }

        ctx->frame_state = 1;
    }

    while (ctx->rest) {
        if (b->pos == b->last) {
            return TRV_AGAIN;
        }

        // The place follows from the bytes still missing: with 8 left the byte goes to 0, with 1
        // left to 7. No other counter is needed when a PING is split between reads.
        ctx->ping_data[TRV_HTTP_V2_PING_SIZE - ctx->rest] = *b->pos++;
        ctx->rest--;
    }

    ctx->state = trv_http_grpc_st_start;

    cl = trv_http_grpc_get_buf(ctx);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf->last = trv_http_grpc_frame_head(
        cl->buf->last, TRV_HTTP_V2_PING_SIZE, TRV_HTTP_V2_PING_FRAME,
        TRV_HTTP_V2_ACK_FLAG, 0);
    cl->buf->last =
        trv_cpymem(cl->buf->last, ctx->ping_data, TRV_HTTP_V2_PING_SIZE);

    trv_http_grpc_queue(ctx, cl);

    return TRV_OK;
}

// The readers only queue their frames. The posted write event is what gets ctx->out and a waiting
// body moving, and without a peer connection there is nothing to wake.
static void
trv_http_grpc_post_write(trv_http_grpc_ctx_t *ctx)
{
    trv_connection_t *c;

    c = ctx->request->upstream->peer.connection;

    if (c) {
        trv_post_event(c->write, &trv_posted_events);
    }
}

/*
 * A SETTINGS, WINDOW_UPDATE, PING or GOAWAY frame: read, answered and
 * checked; TRV_DECLINED for any other type.  TRV_ERROR has been logged.
 */
static trv_int_t
trv_http_grpc_control_frame(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    trv_int_t rc;

    switch (ctx->type) {
    case TRV_HTTP_V2_SETTINGS_FRAME:
        rc = trv_http_grpc_parse_settings(ctx, b);

        // The write is posted only while body bytes wait, because the window may have opened for
        // them. Otherwise the acknowledgement stays in ctx->out until the next write, at the
        // latest until trv_http_grpc_process_frames finds the stream complete and posts one.
        if (rc == TRV_OK && ctx->in) {
            trv_http_grpc_post_write(ctx);
        }

        return rc;

    case TRV_HTTP_V2_WINDOW_UPDATE_FRAME:
        rc = trv_http_grpc_parse_window_update(ctx, b);

        if (rc == TRV_OK && ctx->in) {
            trv_http_grpc_post_write(ctx);
        }

        return rc;

    case TRV_HTTP_V2_PING_FRAME:
        rc = trv_http_grpc_parse_ping(ctx, b);

        // A PING asks for an answer now, so the write is posted whether or not there is body left
        // to send.
        if (rc == TRV_OK) {
            trv_http_grpc_post_write(ctx);
        }

        return rc;

    case TRV_HTTP_V2_GOAWAY_FRAME:
        rc = trv_http_grpc_parse_goaway(ctx, b);

        if (rc != TRV_OK) {
            return rc;
        }

        // A last stream id below this request's id says that the backend will not answer it: for
        // stream 5 an id of 3 is fatal. With 5 or more the response may still be finished, and
        // goaway just keeps the connection from being used again.
        if (ctx->stream_id < ctx->id) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent goaway with error %ui", ctx->error);
            return TRV_ERROR;
        }

        ctx->goaway = 1;
        return TRV_OK;

    // The connection start switched server push off, so a promise breaks the agreement.
    case TRV_HTTP_V2_PUSH_PROMISE_FRAME:
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent unexpected push promise frame");
        return TRV_ERROR;

    default:
        return TRV_DECLINED;
    }
}

/* the response header */

static trv_int_t
trv_http_grpc_status(trv_http_grpc_ctx_t *ctx)
{
    trv_uint_t status;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    // A response has :status as its sole pseudo-header, so any other name that begins with a colon
    // is an error.
    if (ctx->name.len != sizeof(":status") - 1 ||
        trv_strncmp(ctx->name.data, ":status", sizeof(":status") - 1) != 0) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent invalid header \"%V: %V\"", &ctx->name,
                      &ctx->value);
        return TRV_ERROR;
    }

    // ctx->status is a flag that says a status was seen in this head; the number itself goes to
    // headers_in.status_n.
    if (ctx->status) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent duplicate :status header");
        return TRV_ERROR;
    }

    if (ctx->value.len != 3 || ctx->value.data[0] < '0' ||
        ctx->value.data[0] > '9' || ctx->value.data[1] < '0' ||
        ctx->value.data[1] > '9' || ctx->value.data[2] < '0' ||
        ctx->value.data[2] > '9') {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent invalid :status \"%V\"", &ctx->value);
        return TRV_ERROR;
    }

    status = (ctx->value.data[0] - '0') * 100 +
             (ctx->value.data[1] - '0') * 10 + (ctx->value.data[2] - '0');

    // 103 is the one interim answer that is handled. The others below 200, 100 and 101 among them,
    // end the request.
    if (status < 200 && status != 103) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent unexpected :status \"%V\"", &ctx->value);
        return TRV_ERROR;
    }

    u->headers_in.status_n = status;

    if (u->state && u->state->status == 0) {
        u->state->status = status;
    }

    ctx->status = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_grpc_header_field(trv_http_grpc_ctx_t *ctx)
{
    trv_uint_t hash;
    trv_table_elt_t *h;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    if (ctx->name.len && ctx->name.data[0] == ':') {
        return trv_http_grpc_status(ctx) == TRV_OK
                   ? TRV_OK
                   : TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // Pseudo-headers come before the regular fields, so a regular field without a status ahead of
    // it means a malformed head.
    if (!ctx->status) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent no :status header");
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    /* decoded names are lower case: the name is its own key */
    hash = trv_hash_key(ctx->name.data, ctx->name.len);

    // The fields of the final head take the usual way for upstream header lines. Those of a 103
    // are only collected in the list.
    if (u->headers_in.status_n != 103) {
        return trv_http_upstream_header_line(ctx->request, u, &ctx->name,
                                             &ctx->value, hash, ctx->name.data);
    }

    h = (trv_table_elt_t *) trv_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = hash;
    h->key = ctx->name;
    h->value = ctx->value;
    h->lowcase_key = ctx->name.data;
    h->next = NULL;

    return TRV_OK;
}

static trv_int_t
trv_http_grpc_header_done(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    if (!ctx->status) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent no :status header");
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // After a 103 another head must follow, so the stream may not end here. Clearing the flag lets
    // the final :status pass as the first one and not as a duplicate.
    if (u->headers_in.status_n == 103) {
        if (ctx->end_stream) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream prematurely closed stream");
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        ctx->status = 0;
        return TRV_HTTP_UPSTREAM_EARLY_HINTS;
    }

    if (ctx->end_stream) {
        // -1 means that no length was given. The stream ended with the head, so the body is known
        // to be empty and the length can be set; on the proxy path it is left as it was.
        if (!ctx->proxy && u->headers_in.content_length_n == -1) {
            u->headers_in.content_length_n = 0;
        }

        // The response ended with its head, so the connection can be judged here already. b->pos
        // == b->last is part of the test because bytes behind the end of the stream would
        // otherwise be left over for the next request.
        if (ctx->in == NULL && ctx->out == NULL && ctx->output_closed &&
            !ctx->output_blocked && !ctx->goaway && b->pos == b->last &&
            ctx->connection->last_stream_id + 2 <= TRV_HTTP_V2_MAX_WINDOW) {
            u->keepalive = 1;
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_grpc_unexpected(trv_http_grpc_ctx_t *ctx)
{
    // While a header block is open, CONTINUATION is the one frame allowed, even control frames may
    // not come between. With no block open it is the one frame that cannot stand here.
    if (ctx->parsing_headers ? ctx->type != TRV_HTTP_V2_CONTINUATION_FRAME
                             : ctx->type == TRV_HTTP_V2_CONTINUATION_FRAME) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent unexpected http2 frame: %d",
                      (int) ctx->type);
        return TRV_ERROR;
    }

    return TRV_OK;
}

/*
 * A WINDOW_UPDATE or RST_STREAM for an earlier stream of the connection:
 * the backend may still send them after that stream ended, and they are
 * passed over.
 */
static bool
trv_http_grpc_earlier_stream(trv_http_grpc_ctx_t *ctx)
{
    // Stream 0 is excluded because a WINDOW_UPDATE there concerns the connection. For a stored
    // header, where ctx->id is 0, the result is false.
    return ctx->stream_id != 0 && ctx->stream_id < ctx->id &&
           (ctx->type == TRV_HTTP_V2_WINDOW_UPDATE_FRAME ||
            ctx->type == TRV_HTTP_V2_RST_STREAM_FRAME);
}

/*
 * A frame for a stream other than ours, or a header block on stream 0,
 * which belongs to no stream: its fields must not become this response's
 * header or trailers.
 */
static bool
trv_http_grpc_unknown_stream(trv_http_grpc_ctx_t *ctx)
{
    if (ctx->stream_id == ctx->id || trv_http_grpc_earlier_stream(ctx) ||
        (ctx->stream_id == 0 && ctx->type != TRV_HTTP_V2_HEADERS_FRAME &&
         ctx->type != TRV_HTTP_V2_CONTINUATION_FRAME)) {
        return false;
    }

    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                  "upstream sent frame for unknown stream %ui",
                  ctx->stream_id);
    return true;
}

/*
 * The read buffer ended while only control frames were read since the
 * response head began: their bytes are of no further use, and the buffer
 * is emptied, so that any number of them never fills it.  When the head is
 * to be stored in the cache, the bytes of a frame not yet complete are
 * kept at the head's start (frame: where the frame began in this read, or
 * null when it began in an earlier one and was kept there then), since the
 * stored head is read back as whole frames.
 */
static trv_int_t
trv_http_grpc_header_again(trv_http_grpc_ctx_t *ctx, trv_buf_t *b,
                           u_char *frame)
{
    size_t n;
    u_char *head;
    trv_http_request_t *r;

    if (ctx->parsing_headers) {
        return TRV_AGAIN;
    }

    r = ctx->request;

    // With a cache the head does not begin at the buffer's start but at header_start, and the
    // bytes in front of it must stay.
    head = b->start + (r->cache ? r->cache->header_start : 0);
    n = 0;

    if (r->cache && ctx->state != trv_http_grpc_st_start) {
        if (frame == NULL) {
            return TRV_AGAIN;
        }

        // If 10 of the 17 bytes of a PING have arrived, these 10 move to the head's start and both
        // pointers go behind them. The next read adds the other 7, and the frame lies whole in the
        // buffer.
        n = b->last - frame;
        trv_memmove(head, frame, n);
    }

    b->pos = head + n;
    b->last = b->pos;

    return TRV_AGAIN;
}

// Reads frames until the head is complete. TRV_OK means a final head,
// TRV_HTTP_UPSTREAM_EARLY_HINTS a 103 after which it is to be called again, and TRV_AGAIN that
// more input is needed. What the backend did wrong comes back as TRV_HTTP_UPSTREAM_INVALID_HEADER,
// while TRV_ERROR stands for failures on this side, such as binding or memory.
trv_int_t
trv_http_grpc_header_phase(trv_http_grpc_ctx_t *ctx)
{
    u_char *frame;
    trv_buf_t *b;
    trv_int_t rc;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;
    b = &u->buffer;

    if (trv_http_grpc_bind(ctx) != TRV_OK) {
        return TRV_ERROR;
    }

    frame = NULL;

    for (;;) {
        if (ctx->state == trv_http_grpc_st_start) {
            frame = b->pos;
        }

        // A call may begin in the middle of a payload, when the frame header was read earlier; it
        // is then neither parsed nor checked again.
        if (ctx->state < trv_http_grpc_st_payload) {
            rc = trv_http_grpc_parse_frame(ctx, b);

            if (rc == TRV_AGAIN) {
                return trv_http_grpc_header_again(ctx, b, frame);
            }

            if (rc == TRV_ERROR) {
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (ctx->id == 0) {
                /* a stored header: only its header block matters */
                if (trv_http_grpc_unexpected(ctx) != TRV_OK) {
                    return TRV_HTTP_UPSTREAM_INVALID_HEADER;
                }

                continue;
            }

            if (ctx->type == TRV_HTTP_V2_DATA_FRAME ||
                trv_http_grpc_unexpected(ctx) != TRV_OK) {
                if (ctx->type == TRV_HTTP_V2_DATA_FRAME) {
                    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                                  "upstream sent unexpected http2 frame: %d",
                                  (int) ctx->type);
                }

                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (trv_http_grpc_unknown_stream(ctx)) {
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        if ((ctx->id == 0 && ctx->type != TRV_HTTP_V2_HEADERS_FRAME &&
             ctx->type != TRV_HTTP_V2_CONTINUATION_FRAME) ||
            trv_http_grpc_earlier_stream(ctx)) {
            /* control frames of a stored header were answered long ago;
               those for an earlier stream concern this one in nothing */
            rc = trv_http_grpc_skip(ctx, b);

            if (rc == TRV_AGAIN) {
                return trv_http_grpc_header_again(ctx, b, frame);
            }

            if (rc == TRV_ERROR) {
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            continue;
        }

        switch (ctx->type) {
        case TRV_HTTP_V2_RST_STREAM_FRAME:
            rc = trv_http_grpc_parse_rst_stream(ctx, b);

            if (rc == TRV_AGAIN) {
                return trv_http_grpc_header_again(ctx, b, frame);
            }

            // Before the head is complete a reset ends the request whatever its code. The body
            // phase is milder and lets code 0 pass after the end of the stream.
            if (rc == TRV_OK) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream rejected request with error %ui",
                              ctx->error);
            }

            return TRV_HTTP_UPSTREAM_INVALID_HEADER;

        case TRV_HTTP_V2_HEADERS_FRAME:
        case TRV_HTTP_V2_CONTINUATION_FRAME:
            for (;;) {
                rc = trv_http_grpc_parse_header(ctx, b);

                if (rc == TRV_OK) {
                    rc = trv_http_grpc_header_field(ctx);

                    if (rc != TRV_OK) {
                        return rc;
                    }

                    continue;
                }

                if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
                    return trv_http_grpc_header_done(ctx, b);
                }

                if (rc == TRV_AGAIN) {
                    break;
                }

                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent invalid header");
                return TRV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // The parser ran out of input inside the frame, so wait. Otherwise the frame was
            // complete but the block was not, and the loop goes on to the CONTINUATION that may
            // already be in the buffer.
            if (ctx->state != trv_http_grpc_st_start) {
                return TRV_AGAIN;
            }

            continue;

        default:
            break;
        }

        rc = trv_http_grpc_control_frame(ctx, b);

        if (rc == TRV_DECLINED) {
            /* PRIORITY and unknown types */
            rc = trv_http_grpc_skip(ctx, b);
        }

        if (rc == TRV_AGAIN) {
            return trv_http_grpc_header_again(ctx, b, frame);
        }

        if (rc == TRV_ERROR) {
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }
    }
}

/* the body */

trv_int_t
trv_http_grpc_start_body(trv_http_grpc_ctx_t *ctx)
{
    trv_http_request_t *r;
    trv_http_upstream_t *u;

    r = ctx->request;
    u = r->upstream;

    // These responses have no body, whatever length their header names: a 304 may well say 5000.
    // With the length set to 0, trv_http_grpc_take_data refuses the first body byte.
    if (u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED || ctx->head) {
        ctx->length = 0;

    } else {
        ctx->length = u->headers_in.content_length_n;
    }

    if (!ctx->end_stream) {
        // u->length is used as a sign here, 1 for more to come and 0 for finished. The true count
        // of body bytes is in ctx->length, since what is read from the connection contains frame
        // headers and control frames as well.
        u->length = 1;

        if (ctx->proxy && u->pipe) {
            u->pipe->length = 1;
        }

        return TRV_OK;
    }

    // The stream ended with the head although it promised a body. An unknown length, -1, passes.
    if (ctx->length > 0) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream prematurely closed stream");
        return TRV_ERROR;
    }

    u->length = 0;

    if (ctx->proxy && u->pipe) {
        u->pipe->length = 0;
    }

    ctx->done = 1;

    return TRV_OK;
}

/* a DATA frame: flow-control accounting and its windows topped up */
static trv_int_t
trv_http_grpc_data_frame(trv_http_grpc_ctx_t *ctx)
{
    trv_chain_t *cl;
    trv_http_grpc_conn_t *h2c;

    h2c = ctx->connection;

    if (ctx->stream_id != ctx->id) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream sent data frame for unknown stream %ui",
                      ctx->stream_id);
        return TRV_ERROR;
    }

    // The entire payload counts against the windows, with the pad length and the padding, and it
    // is charged as soon as the frame header is known.
    if (ctx->rest > ctx->recv_window) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream violated stream flow control, received %uz "
                      "data frame with window %uz",
                      ctx->rest, ctx->recv_window);
        return TRV_ERROR;
    }

    if (ctx->rest > h2c->recv_window) {
        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                      "upstream violated connection flow control, received "
                      "%uz data frame with window %uz",
                      ctx->rest, h2c->recv_window);
        return TRV_ERROR;
    }

    ctx->recv_window -= ctx->rest;
    h2c->recv_window -= ctx->rest;

    // Room is given back in large steps and not for each frame. As long as both windows hold a
    // quarter of the maximum, 536870911 bytes or more, no update is sent.
    if (ctx->recv_window >= TRV_HTTP_GRPC_WINDOW_LOW &&
        h2c->recv_window >= TRV_HTTP_GRPC_WINDOW_LOW) {
        return TRV_OK;
    }

    // Both increments below are above 0, as the protocol demands. The windows were over the mark
    // before this frame, so the frame had bytes to charge, and both are now below the maximum.
    cl = trv_http_grpc_get_buf(ctx);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf->last =
        trv_http_grpc_frame_head(cl->buf->last, TRV_HTTP_V2_WINDOW_UPDATE_SIZE,
                                 TRV_HTTP_V2_WINDOW_UPDATE_FRAME, 0, 0);
    // The increment is exactly what is missing: with 500000000 bytes left it is 1647483647. The
    // first frame restores the connection's window and the second, with the stream's id, that of
    // the stream.
    cl->buf->last = trv_http_v2_write_uint32(
        cl->buf->last, TRV_HTTP_V2_MAX_WINDOW - h2c->recv_window);

    cl->buf->last =
        trv_http_grpc_frame_head(cl->buf->last, TRV_HTTP_V2_WINDOW_UPDATE_SIZE,
                                 TRV_HTTP_V2_WINDOW_UPDATE_FRAME, 0, ctx->id);
    cl->buf->last = trv_http_v2_write_uint32(
        cl->buf->last, TRV_HTTP_V2_MAX_WINDOW - ctx->recv_window);

    trv_http_grpc_queue(ctx, cl);

    // The windows count as full at once, though the update is only queued. Until it arrives the
    // backend keeps to its smaller window, so the checks above stay correct.
    h2c->recv_window = TRV_HTTP_V2_MAX_WINDOW;
    ctx->recv_window = TRV_HTTP_V2_MAX_WINDOW;

    trv_http_grpc_post_write(ctx);

    return TRV_OK;
}

static trv_int_t
trv_http_grpc_trailers(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    trv_int_t rc;
    trv_table_elt_t *h;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    for (;;) {
        rc = trv_http_grpc_parse_header(ctx, b);

        if (rc == TRV_AGAIN) {
            return TRV_AGAIN;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            // Trailers are the last thing in a stream. A header block in the body phase that does
            // not end the stream is an error.
            if (!ctx->end_stream) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent trailer without end stream flag");
                return TRV_ERROR;
            }

            ctx->done = 1;
            return TRV_OK;
        }

        if (rc != TRV_OK) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent invalid trailer");
            return TRV_ERROR;
        }

        // Pseudo-headers belong to the head alone; a :status among the trailers is refused.
        if (ctx->name.len && ctx->name.data[0] == ':') {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent invalid trailer \"%V: %V\"",
                          &ctx->name, &ctx->value);
            return TRV_ERROR;
        }

        h = (trv_table_elt_t *) trv_list_push(&u->headers_in.trailers);
        if (h == NULL) {
            return TRV_ERROR;
        }

        h->key = ctx->name;
        h->value = ctx->value;
        h->lowcase_key = ctx->name.data;
        // The names have passed the check for capital letters, so the name itself can be hashed
        // and serve as the lower-case key.
        h->hash = trv_hash_key(ctx->name.data, ctx->name.len);
        h->next = NULL;
    }
}

/*
 * The body-phase frame loop: TRV_OK when DATA payload of the current frame
 * stands at b->pos (rest - padding bytes of it belong to the frame),
 * TRV_AGAIN, TRV_DONE when the stream is complete and no answer waits, or
 * TRV_ERROR after logging.
 */
trv_int_t
trv_http_grpc_process_frames(trv_http_grpc_ctx_t *ctx, trv_buf_t *b)
{
    trv_int_t rc;
    trv_http_upstream_t *u;

    u = ctx->request->upstream;

    for (;;) {
        // The comparison relies on the order of the states: those of the frame header come before
        // st_payload, and st_padding does not. A call that resumes inside a payload therefore
        // skips the checks of the header, and a DATA frame is charged to the windows once, however
        // many reads its payload takes.
        if (ctx->state < trv_http_grpc_st_payload) {
            rc = trv_http_grpc_parse_frame(ctx, b);

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            // The end of the stream is reported only when the input is used up, so control frames
            // or a reset that came in behind it are still read and judged here.
            if (rc == TRV_AGAIN) {
                if (!ctx->done) {
                    return TRV_AGAIN;
                }

                if (ctx->length > 0) {
                    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                                  "upstream prematurely closed stream");
                    return TRV_ERROR;
                }

                // An unsent answer keeps the request open for one more write. The output filter
                // then sees ctx->done, sets the lengths to 0 and posts the read event that
                // finishes the request.
                if (ctx->out) {
                    trv_http_grpc_post_write(ctx);
                    return TRV_AGAIN;
                }

                // The state is tested because the input may have ended within the header of a
                // further frame; its remaining bytes would disturb the next request.
                if (ctx->in == NULL && ctx->output_closed &&
                    !ctx->output_blocked && !ctx->goaway &&
                    ctx->state == trv_http_grpc_st_start &&
                    ctx->connection->last_stream_id + 2 <=
                        TRV_HTTP_V2_MAX_WINDOW) {
                    u->keepalive = 1;
                }

                return TRV_DONE;
            }

            if (trv_http_grpc_unexpected(ctx) != TRV_OK) {
                return TRV_ERROR;
            }

            if (ctx->type == TRV_HTTP_V2_DATA_FRAME &&
                trv_http_grpc_data_frame(ctx) != TRV_OK) {
                return TRV_ERROR;
            }

            if (trv_http_grpc_unknown_stream(ctx)) {
                return TRV_ERROR;
            }

            // Once the stream has ended, a late reset or window update is still tolerated on it.
            // Other frames with its id are refused, and those of stream 0 are not affected.
            if (ctx->stream_id && ctx->done &&
                ctx->type != TRV_HTTP_V2_RST_STREAM_FRAME &&
                ctx->type != TRV_HTTP_V2_WINDOW_UPDATE_FRAME) {
                trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                              "upstream sent frame for closed stream %ui",
                              ctx->stream_id);
                return TRV_ERROR;
            }
        }

        // Entered when nothing but padding is left of a DATA frame. END_STREAM is acted on here,
        // behind the last byte of the frame, so the body bytes are handed out before done is set.
        if (ctx->state == trv_http_grpc_st_padding) {
            if (trv_http_grpc_skip(ctx, b) == TRV_AGAIN) {
                return TRV_AGAIN;
            }

            if (ctx->flags & TRV_HTTP_V2_END_STREAM_FLAG) {
                ctx->done = 1;
            }

            continue;
        }

        if (trv_http_grpc_earlier_stream(ctx)) {
            if (trv_http_grpc_skip(ctx, b) == TRV_AGAIN) {
                return TRV_AGAIN;
            }

            continue;
        }

        switch (ctx->type) {
        case TRV_HTTP_V2_DATA_FRAME:
            // The pad length is read once per frame. As the same frame is entered again after each
            // piece of the body, frame_state 1 keeps a body byte from being taken for it.
            if (ctx->frame_state == 0) {
                if (ctx->flags & TRV_HTTP_V2_PADDED_FLAG) {
                    if (ctx->rest == 0) {
                        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                                      "upstream sent too short http2 frame");
                        return TRV_ERROR;
                    }

                    if (b->pos == b->last) {
                        return TRV_AGAIN;
                    }

                    ctx->padding = *b->pos++;
                    ctx->rest--;

                    if (ctx->padding > ctx->rest) {
                        trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                                      "upstream sent http2 frame with too "
                                      "long padding: %d in frame %uz",
                                      (int) ctx->padding, ctx->rest);
                        return TRV_ERROR;
                    }
                }

                ctx->frame_state = 1;
            }

            if (ctx->rest > ctx->padding) {
                return b->pos == b->last ? TRV_AGAIN : TRV_OK;
            }

            // An empty DATA frame comes this way without TRV_OK being returned, for instance one
            // that carries just END_STREAM.
            ctx->state = trv_http_grpc_st_padding;
            continue;

        case TRV_HTTP_V2_HEADERS_FRAME:
        case TRV_HTTP_V2_CONTINUATION_FRAME:
            rc = trv_http_grpc_trailers(ctx, b);

            // TRV_AGAIN at the start of a frame means that the trailers go on in a CONTINUATION,
            // which may be in the buffer already. TRV_OK also continues the loop, which then finds
            // done set.
            if (rc == TRV_AGAIN && ctx->state != trv_http_grpc_st_start) {
                return TRV_AGAIN;
            }

            if (rc == TRV_ERROR) {
                return TRV_ERROR;
            }

            continue;

        case TRV_HTTP_V2_RST_STREAM_FRAME:
            rc = trv_http_grpc_parse_rst_stream(ctx, b);

            if (rc != TRV_OK) {
                return rc;
            }

            // After a complete response a reset with code 0 is how a backend says that it needs no
            // more of the request body. It is accepted once; a second reset is a frame on a closed
            // stream.
            if (ctx->error == 0 && ctx->done) {
                if (ctx->rst) {
                    trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                                  "upstream sent frame for closed stream %ui",
                                  ctx->stream_id);
                    return TRV_ERROR;
                }

                ctx->rst = 1;
                continue;
            }

            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream rejected request with error %ui",
                          ctx->error);
            return TRV_ERROR;

        default:
            break;
        }

        rc = trv_http_grpc_control_frame(ctx, b);

        if (rc == TRV_DECLINED) {
            rc = trv_http_grpc_skip(ctx, b);
        }

        if (rc != TRV_OK) {
            return rc;
        }
    }
}

/*
 * Takes the DATA payload bytes at b->pos that belong to the frame into
 * out (which points into b: body data is never copied).
 */
trv_int_t
trv_http_grpc_take_data(trv_http_grpc_ctx_t *ctx, trv_buf_t *b, trv_buf_t *out)
{
    size_t n;

    // To be called after trv_http_grpc_process_frames returned TRV_OK, which ensures at least one
    // body byte at b->pos. Padding is left out: with 100 bytes at hand, rest 80 and padding 10, n
    // is 70.
    n = trv_min((size_t) (b->last - b->pos), ctx->rest - ctx->padding);

    // -1 stands for an unknown length. Otherwise the length counts down, and what is left of it
    // when the stream ends shows that the body was cut short.
    if (ctx->length != -1) {
        if ((trv_off_t) n > ctx->length) {
            trv_log_error(TRV_LOG_ERR, trv_http_grpc_log(ctx), 0,
                          "upstream sent response body larger than indicated "
                          "content length");
            return TRV_ERROR;
        }

        ctx->length -= (trv_off_t) n;
    }

    // out shares the memory of b, so that part of b may not be overwritten until out has been
    // sent.
    out->pos = b->pos;
    out->last = b->pos + n;

    b->pos += n;
    ctx->rest -= n;

    // Switching the state here lets the next call of the frame loop skip the padding and act on
    // END_STREAM.
    if (ctx->rest == ctx->padding) {
        ctx->state = trv_http_grpc_st_padding;
    }

    return TRV_OK;
}

/* the unbuffered relay: body buffers into the upstream's out_bufs */
trv_int_t
trv_http_grpc_relay(trv_http_grpc_ctx_t *ctx, ssize_t bytes)
{
    trv_buf_t *b, *buf;
    trv_int_t rc;
    trv_chain_t *cl, **ll;
    trv_http_request_t *r;
    trv_http_upstream_t *u;

    r = ctx->request;
    u = r->upstream;
    b = &u->buffer;

    // The new bytes were read in behind b->last, so the unread part begins there and is as long as
    // the read.
    b->pos = b->last;
    b->last += bytes;

    // Buffers from earlier reads may still be in the list, and the body has to keep its order, so
    // new ones are linked behind the last.
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) { /* void */
    }

    for (;;) {
        rc = trv_http_grpc_process_frames(ctx, b);

        if (rc == TRV_DONE) {
            u->length = 0;
            return TRV_OK;
        }

        // TRV_AGAIN is the usual way out: the input is used up, and the buffers linked so far
        // remain in out_bufs.
        if (rc != TRV_OK) {
            return rc;
        }

        cl = trv_chain_get_free_buf(r->pool, &u->free_bufs);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        buf = cl->buf;
        trv_memzero(buf, sizeof(trv_buf_t));

        buf->tag = u->output.tag;
        buf->memory = 1;
        buf->flush = 1;

        if (trv_http_grpc_take_data(ctx, b, buf) != TRV_OK) {
            return TRV_ERROR;
        }

        buf->start = buf->pos;
        buf->end = buf->last;

        *ll = cl;
        ll = &cl->next;
    }
}
