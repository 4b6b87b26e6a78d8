#ifndef TRV_HTTP_V2_H_INCLUDED
#define TRV_HTTP_V2_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * HTTP/2 (RFC 9113) with HPACK (RFC 7541): the connection, its frame reader
 * and output queue, the streams that carry requests, and the configuration.
 */

extern "C" {

#define TRV_HTTP_V2_ALPN_PROTO "\x02h2"
#define TRV_HTTP_V2_PREFACE "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
#define TRV_HTTP_V2_PREFACE_START "PRI * HTTP/2.0\r\n"
#define TRV_HTTP_V2_PREFACE_END "\r\nSM\r\n\r\n"

#define TRV_HTTP_V2_STATE_BUFFER_SIZE 16

#define TRV_HTTP_V2_DEFAULT_FRAME_SIZE (1 << 14)
#define TRV_HTTP_V2_MAX_FRAME_SIZE ((1 << 24) - 1)

#define TRV_HTTP_V2_INT_OCTETS 4
#define TRV_HTTP_V2_MAX_FIELD                                                  \
    (127 + (1 << (TRV_HTTP_V2_INT_OCTETS - 1) * 7) - 1)

#define TRV_HTTP_V2_STREAM_ID_SIZE 4

#define TRV_HTTP_V2_FRAME_HEADER_SIZE 9

/* frame types */
#define TRV_HTTP_V2_DATA_FRAME 0x0
#define TRV_HTTP_V2_HEADERS_FRAME 0x1
#define TRV_HTTP_V2_PRIORITY_FRAME 0x2
#define TRV_HTTP_V2_RST_STREAM_FRAME 0x3
#define TRV_HTTP_V2_SETTINGS_FRAME 0x4
#define TRV_HTTP_V2_PUSH_PROMISE_FRAME 0x5
#define TRV_HTTP_V2_PING_FRAME 0x6
#define TRV_HTTP_V2_GOAWAY_FRAME 0x7
#define TRV_HTTP_V2_WINDOW_UPDATE_FRAME 0x8
#define TRV_HTTP_V2_CONTINUATION_FRAME 0x9

/* frame flags */
#define TRV_HTTP_V2_NO_FLAG 0x00
#define TRV_HTTP_V2_ACK_FLAG 0x01
#define TRV_HTTP_V2_END_STREAM_FLAG 0x01
#define TRV_HTTP_V2_END_HEADERS_FLAG 0x04
#define TRV_HTTP_V2_PADDED_FLAG 0x08
#define TRV_HTTP_V2_PRIORITY_FLAG 0x20

/* error codes */
#define TRV_HTTP_V2_NO_ERROR 0x0
#define TRV_HTTP_V2_PROTOCOL_ERROR 0x1
#define TRV_HTTP_V2_INTERNAL_ERROR 0x2
#define TRV_HTTP_V2_FLOW_CTRL_ERROR 0x3
#define TRV_HTTP_V2_SETTINGS_TIMEOUT 0x4
#define TRV_HTTP_V2_STREAM_CLOSED 0x5
#define TRV_HTTP_V2_SIZE_ERROR 0x6
#define TRV_HTTP_V2_REFUSED_STREAM 0x7
#define TRV_HTTP_V2_CANCEL 0x8
#define TRV_HTTP_V2_COMP_ERROR 0x9
#define TRV_HTTP_V2_CONNECT_ERROR 0xa
#define TRV_HTTP_V2_ENHANCE_YOUR_CALM 0xb
#define TRV_HTTP_V2_INADEQUATE_SECURITY 0xc
#define TRV_HTTP_V2_HTTP_1_1_REQUIRED 0xd

/* settings */
#define TRV_HTTP_V2_SETTINGS_PARAM_SIZE 6

#define TRV_HTTP_V2_HEADER_TABLE_SIZE_SETTING 0x1
#define TRV_HTTP_V2_ENABLE_PUSH_SETTING 0x2
#define TRV_HTTP_V2_MAX_STREAMS_SETTING 0x3
#define TRV_HTTP_V2_INIT_WINDOW_SIZE_SETTING 0x4
#define TRV_HTTP_V2_MAX_FRAME_SIZE_SETTING 0x5
#define TRV_HTTP_V2_HEADER_LIST_SIZE_SETTING 0x6

#define TRV_HTTP_V2_MAX_WINDOW ((1U << 31) - 1)
#define TRV_HTTP_V2_DEFAULT_WINDOW 65535

#define TRV_HTTP_V2_DEFAULT_WEIGHT 16

/* control frames allocated per connection before it counts as a flood */
#define TRV_HTTP_V2_MAX_FRAMES 10000

/* frame payload sizes */
#define TRV_HTTP_V2_SETTINGS_ACK_SIZE 0
#define TRV_HTTP_V2_RST_STREAM_SIZE 4
#define TRV_HTTP_V2_PRIORITY_SIZE 5
#define TRV_HTTP_V2_PING_SIZE 8
#define TRV_HTTP_V2_GOAWAY_SIZE 8
#define TRV_HTTP_V2_WINDOW_UPDATE_SIZE 4

/* the HPACK table is at most 4096 units and its bytes fit in 4096 bytes */
#define TRV_HTTP_V2_TABLE_SIZE 4096
#define TRV_HTTP_V2_TABLE_ENTRY_OVERHEAD 32

/* the bit of a stream connection's buffered byte: frames still queued */
#define TRV_HTTP_V2_BUFFERED 0x02

#define TRV_HTTP_V2_ROOT ((trv_http_v2_node_t *) -1)

/* lingering close reads are discarded through a buffer of this size */
#define TRV_HTTP_V2_LINGERING_BUFFER_SIZE 4096

typedef struct trv_http_v2_connection_s trv_http_v2_connection_t;
typedef struct trv_http_v2_node_s trv_http_v2_node_t;
typedef struct trv_http_v2_out_frame_s trv_http_v2_out_frame_t;

/* a frame-reader state: consumes from pos up to end and returns how far it
   got, or null once the connection was finalised */
typedef u_char *(*trv_http_v2_handler_pt)(trv_http_v2_connection_t *h2c,
                                          u_char *pos, u_char *end);

/* a decoded pair, a static-table entry or a dynamic-table entry */
typedef struct {
    trv_str_t name;
    trv_str_t value;

    /* what a dynamic-table entry learnt when a stream first used it */
    trv_uint_t hash;      /* of the name; 0 while unknown */
    unsigned checked : 1; /* bytes that every setting accepts */

    /* an ":authority" value that is a valid host as sent: its name's length
       (without a trailing dot) and port, so it is not parsed again */
    unsigned host_valid : 1;
    unsigned host_len : 16;

    /* a dynamic-table entry's request-header handler, looked up once: the
       table lives no longer than the connection and its configuration;
       static entries, shared by every configuration, never keep one */
    unsigned handler_state : 2;

    in_port_t host_port;

    /* which request pseudo-header the name is (pseudo below); a pair taken
       from a table brings its entry's */
    u_char pseudo;

    trv_http_header_t *handler;
} trv_http_v2_header_t;

/* handler_state */
#define TRV_HTTP_V2_HANDLER_NOT_KEPT 0
#define TRV_HTTP_V2_HANDLER_UNKNOWN 1
#define TRV_HTTP_V2_HANDLER_KNOWN 2

/* pseudo */
#define TRV_HTTP_V2_PSEUDO_UNKNOWN 0 /* not looked at: a literal name */
#define TRV_HTTP_V2_PSEUDO_NONE 1    /* a header, no pseudo-header */
#define TRV_HTTP_V2_PSEUDO_METHOD 2
#define TRV_HTTP_V2_PSEUDO_SCHEME 3
#define TRV_HTTP_V2_PSEUDO_AUTHORITY 4
#define TRV_HTTP_V2_PSEUDO_PATH 5
#define TRV_HTTP_V2_PSEUDO_OTHER 6 /* one that no request carries */

/* len bytes of a name, not ended by a NUL, equal to a literal */
static constexpr bool
trv_http_v2_name_is(const char *name, size_t len, const char *literal)
{
    size_t i;

    for (i = 0; i < len; i++) {
        if (literal[i] == '\0' || name[i] != literal[i]) {
            return false;
        }
    }

    return literal[len] == '\0';
}

/* which pseudo-header a name is: once per table entry, or for a literal */
static constexpr u_char
trv_http_v2_pseudo_kind(const char *name, size_t len)
{
    if (len == 0 || name[0] != ':') {
        return TRV_HTTP_V2_PSEUDO_NONE;
    }

    name++;
    len--;

    if (trv_http_v2_name_is(name, len, "method")) {
        return TRV_HTTP_V2_PSEUDO_METHOD;
    }

    if (trv_http_v2_name_is(name, len, "scheme")) {
        return TRV_HTTP_V2_PSEUDO_SCHEME;
    }

    if (trv_http_v2_name_is(name, len, "authority")) {
        return TRV_HTTP_V2_PSEUDO_AUTHORITY;
    }

    if (trv_http_v2_name_is(name, len, "path")) {
        return TRV_HTTP_V2_PSEUDO_PATH;
    }

    return TRV_HTTP_V2_PSEUDO_OTHER;
}

/* the decoder's dynamic table of one connection */
typedef struct {
    trv_http_v2_header_t **entries;

    trv_uint_t added;
    trv_uint_t deleted;
    trv_uint_t reused;
    trv_uint_t allocated;

    size_t size;
    size_t free;
    u_char *storage;
    u_char *pos;
} trv_http_v2_hpack_t;

/* the frame reader's state */
typedef struct {
    trv_uint_t sid;
    size_t length;
    size_t padding;
    ssize_t window_delta;
    unsigned flags : 8;

    unsigned incomplete : 1;
    unsigned keep_pool : 1;

    /* HPACK */
    unsigned parse_name : 1;
    unsigned parse_value : 1;
    unsigned index : 1;
    unsigned field_seen : 1;  /* a field was decoded in this block */
    unsigned static_name : 1; /* the field's name is a static-table one */
    trv_http_v2_header_t header;
    trv_http_v2_header_t *entry; /* the dynamic-table entry header equals */
    size_t header_limit;
    u_char field_state;
    u_char *field_start;
    u_char *field_end;
    size_t field_rest;
    trv_pool_t *pool;

    trv_http_v2_stream_t *stream;

    u_char buffer[TRV_HTTP_V2_STATE_BUFFER_SIZE];
    size_t buffer_used;
    trv_http_v2_handler_pt handler;
} trv_http_v2_state_t;

/*
 * The last short string of the connection decoded whole, with what it
 * decoded to: a client that sends a field as a literal without indexing
 * (the path, as a rule) sends the same bytes again with its next request.
 */
#define TRV_HTTP_V2_HUFF_CACHED 32

typedef struct {
    size_t in_len; /* 0: nothing kept */
    size_t out_len;
    u_char in[TRV_HTTP_V2_HUFF_CACHED];
    u_char out[TRV_HTTP_V2_HUFF_CACHED * 8 / 5];
} trv_http_v2_huff_cache_t;

struct trv_http_v2_connection_s {
    trv_connection_t *connection;
    trv_http_connection_t *http_connection;

    off_t total_bytes;
    off_t payload_bytes;

    trv_uint_t processing;
    trv_uint_t frames;
    trv_uint_t idle;
    trv_uint_t new_streams;
    trv_uint_t refused_streams;
    trv_uint_t priority_limit;

    size_t send_window;
    size_t recv_window;
    size_t init_window;

    size_t frame_size;

    trv_queue_t waiting;

    trv_http_v2_state_t state;

    trv_http_v2_hpack_t hpack;
    trv_http_v2_huff_cache_t huff_cache;

    trv_pool_t *pool;

    trv_http_v2_out_frame_t *free_frames;
    trv_connection_t *free_fake_connections;

    trv_http_v2_node_t **streams_index;

    trv_http_v2_out_frame_t *last_out;

    trv_queue_t dependencies;
    trv_queue_t closed;
    trv_uint_t closed_nodes;
    /* no node has a higher identifier: a new stream's needs no search */
    trv_uint_t max_node_id;

    trv_uint_t last_sid;

    time_t lingering_time;

    unsigned settings_ack : 1;
    unsigned table_update : 1;
    unsigned blocked : 1;
    unsigned goaway : 1;
    /* the read handler runs: streams stage their frames in the TLS buffer */
    unsigned gather : 1;
    /*
     * completion ports: a short read posted the read event again, to find
     * the end of what came; it is no wake-up from the idle state
     */
    unsigned reread : 1;
};

struct trv_http_v2_node_s {
    trv_uint_t id;
    trv_http_v2_node_t *index;
    trv_http_v2_node_t **index_prev; /* the link that points at this node */
    trv_http_v2_node_t *parent;
    trv_queue_t queue;
    trv_queue_t children;
    trv_queue_t reuse;
    trv_uint_t rank;
    trv_uint_t weight;
    double rel_weight;
    trv_http_v2_stream_t *stream;
    /* the server reset the stream: frames the client sent before it
       learnt that are ignored */
    unsigned rst_sent : 1;
};

struct trv_http_v2_stream_s {
    trv_http_request_t *request;
    trv_http_v2_connection_t *connection;
    trv_http_v2_node_t *node;

    trv_uint_t queued;

    /* may go negative after the client lowers SETTINGS_INITIAL_WINDOW_SIZE */
    ssize_t send_window;
    size_t recv_window;

    trv_buf_t *preread;

    trv_uint_t frames;

    trv_http_v2_out_frame_t *free_frames;
    trv_chain_t *free_frame_headers;
    trv_chain_t *free_bufs;

    /* a frame allocated with the response's HEADERS frame for its first
       DATA frame, which counts it as a new one */
    trv_http_v2_out_frame_t *spare_frame;

    trv_queue_t queue;

    trv_array_t *cookies;

    trv_pool_t *pool;

    /* the request cleanup of the output side, allocated with the stream */
    trv_http_cleanup_t cleanup;

    /* a problem of an unbuffered body found as its DATA came, for the
       body's reader to return */
    trv_int_t body_error;

    unsigned initialized : 1;
    unsigned waiting : 1;
    unsigned blocked : 1;
    unsigned exhausted : 1;
    unsigned in_closed : 1;
    unsigned out_closed : 1;
    /* a frame that ends the stream is queued: what follows it is too late,
       even before out_closed is set as the frame goes out */
    unsigned end_queued : 1;
    unsigned rst_sent : 1;
    unsigned no_flow_control : 1;
    unsigned skip_data : 1;
};

struct trv_http_v2_out_frame_s {
    trv_http_v2_out_frame_t *next;
    trv_chain_t *first;
    trv_chain_t *last;
    trv_int_t (*handler)(trv_http_v2_connection_t *h2c,
                         trv_http_v2_out_frame_t *frame);

    trv_http_v2_stream_t *stream;
    size_t length;

    unsigned blocked : 1;
    unsigned fin : 1;
};

/* configuration */

typedef struct {
    size_t recv_buffer_size;
    u_char *recv_buffer;
} trv_http_v2_main_conf_t;

typedef struct {
    trv_flag_t enable;
    size_t pool_size;
    trv_uint_t concurrent_streams;
    size_t preread_size;
    trv_uint_t streams_index_mask;
} trv_http_v2_srv_conf_t;

typedef struct {
    size_t chunk_size;
} trv_http_v2_loc_conf_t;

extern trv_module_t trv_http_v2_module;
extern trv_module_t trv_http_v2_filter_module;

/* HTTP/2 is enabled for the server in force on this connection */
trv_uint_t trv_http_v2_enabled(trv_http_connection_t *hc);

/* the connection and its frame reader */
void trv_http_v2_init(trv_event_t *rev);
void trv_http_v2_read_handler(trv_event_t *rev);

trv_int_t trv_http_v2_terminate_stream(trv_http_v2_connection_t *h2c,
                                       trv_http_v2_stream_t *stream,
                                       trv_uint_t status);

u_char *trv_http_v2_handle_continuation(trv_http_v2_connection_t *h2c,
                                        u_char *pos, u_char *end,
                                        trv_http_v2_handler_pt handler);

/* saves up to 16 unread bytes and resumes in handler with the next read */
u_char *trv_http_v2_state_save(trv_http_v2_connection_t *h2c, u_char *pos,
                               u_char *end, trv_http_v2_handler_pt handler);
/* the same for header-block states: also arms the header time-out */
u_char *trv_http_v2_state_headers_save(trv_http_v2_connection_t *h2c,
                                       u_char *pos, u_char *end,
                                       trv_http_v2_handler_pt handler);
/* a finished frame: back to the next frame head */
u_char *trv_http_v2_state_complete(trv_http_v2_connection_t *h2c, u_char *pos,
                                   u_char *end);
/* skips the frame's remaining padding, then completes it */
u_char *trv_http_v2_state_skip_padded(trv_http_v2_connection_t *h2c,
                                      u_char *pos, u_char *end);
/* skips the frame's remaining length bytes */
u_char *trv_http_v2_state_skip(trv_http_v2_connection_t *h2c, u_char *pos,
                               u_char *end);
/* finalises the connection with an error code and returns null */
u_char *trv_http_v2_connection_error(trv_http_v2_connection_t *h2c,
                                     trv_uint_t err);

/* header-block decoding (HPACK) */
u_char *trv_http_v2_state_header_block(trv_http_v2_connection_t *h2c,
                                       u_char *pos, u_char *end);
u_char *trv_http_v2_state_field_len(trv_http_v2_connection_t *h2c, u_char *pos,
                                    u_char *end);
u_char *trv_http_v2_state_field_huff(trv_http_v2_connection_t *h2c, u_char *pos,
                                     u_char *end);
u_char *trv_http_v2_state_field_raw(trv_http_v2_connection_t *h2c, u_char *pos,
                                    u_char *end);
u_char *trv_http_v2_state_field_skip(trv_http_v2_connection_t *h2c, u_char *pos,
                                     u_char *end);
/* pair completion: checks, table insertion, then the pair goes to the
   block's stream, if it has one (in trv_http_v2_stream.cc, beside the
   request side of the pair) */
u_char *trv_http_v2_state_process_header(trv_http_v2_connection_t *h2c,
                                         u_char *pos, u_char *end);

/*
 * Streams (request construction, priority tree, bodies). The frame reader
 * calls these:
 *   trv_http_v2_state_headers     HEADERS frame; sets state.pool, stream and
 *                                 header_limit, then goes to
 *                                 trv_http_v2_state_header_block
 *   trv_http_v2_state_header_complete  after each pair and size update: the
 *                                 next representation, continuation joining,
 *                                 and the request at END_HEADERS
 *   trv_http_v2_state_read_data   DATA payload after the connection checks
 */
u_char *trv_http_v2_state_headers(trv_http_v2_connection_t *h2c, u_char *pos,
                                  u_char *end);
u_char *trv_http_v2_state_header_complete(trv_http_v2_connection_t *h2c,
                                          u_char *pos, u_char *end);
u_char *trv_http_v2_state_read_data(trv_http_v2_connection_t *h2c, u_char *pos,
                                    u_char *end);

trv_http_v2_node_t *trv_http_v2_get_node_by_id(trv_http_v2_connection_t *h2c,
                                               trv_uint_t sid,
                                               trv_uint_t alloc);
void trv_http_v2_set_dependency(trv_http_v2_connection_t *h2c,
                                trv_http_v2_node_t *node, trv_uint_t depend,
                                trv_uint_t exclusive);
void trv_http_v2_node_children_update(trv_http_v2_node_t *node);

void trv_http_v2_close_stream(trv_http_v2_stream_t *stream, trv_int_t rc);
void trv_http_v2_close_stream_handler(trv_event_t *ev);
void trv_http_v2_retry_close_stream_handler(trv_event_t *ev);

trv_int_t trv_http_v2_read_request_body(trv_http_request_t *r);
trv_int_t trv_http_v2_read_unbuffered_request_body(trv_http_request_t *r);
void trv_http_v2_read_client_request_body_handler(trv_http_request_t *r);

/* the output queue and the end of a connection */
trv_http_v2_out_frame_t *trv_http_v2_get_frame(trv_http_v2_connection_t *h2c,
                                               size_t length, trv_uint_t type,
                                               u_char flags, trv_uint_t sid);
trv_int_t trv_http_v2_frame_handler(trv_http_v2_connection_t *h2c,
                                    trv_http_v2_out_frame_t *frame);
trv_int_t trv_http_v2_send_settings(trv_http_v2_connection_t *h2c);
trv_int_t trv_http_v2_settings_frame_handler(trv_http_v2_connection_t *h2c,
                                             trv_http_v2_out_frame_t *frame);
trv_int_t trv_http_v2_send_rst_stream(trv_http_v2_connection_t *h2c,
                                      trv_uint_t sid, trv_uint_t status);
trv_int_t trv_http_v2_send_window_update(trv_http_v2_connection_t *h2c,
                                         trv_uint_t sid, size_t window);
trv_int_t trv_http_v2_send_goaway(trv_http_v2_connection_t *h2c,
                                  trv_uint_t status);
trv_int_t trv_http_v2_send_output_queue(trv_http_v2_connection_t *h2c);
trv_int_t trv_http_v2_stage_output_queue(trv_http_v2_connection_t *h2c);
void trv_http_v2_finalize_connection(trv_http_v2_connection_t *h2c,
                                     trv_uint_t status);

void trv_http_v2_write_handler(trv_event_t *wev);
void trv_http_v2_idle_handler(trv_event_t *rev);
void trv_http_v2_handle_connection_handler(trv_event_t *rev);
void trv_http_v2_lingering_close_handler(trv_event_t *rev);
/* the step after the last stream ended: keep-alive, idle or close */
void trv_http_v2_handle_connection(trv_http_v2_connection_t *h2c);

/* response output */
trv_int_t trv_http_v2_header_filter(trv_http_request_t *r);
trv_uint_t trv_http_v2_stream_blocked(trv_http_v2_stream_t *stream);
trv_int_t trv_http_v2_early_hints_filter(trv_http_request_t *r);
trv_chain_t *trv_http_v2_send_chain(trv_connection_t *fc, trv_chain_t *in,
                                    off_t limit);

/* HPACK */
trv_str_t *trv_http_v2_get_static_name(trv_uint_t index);
trv_str_t *trv_http_v2_get_static_value(trv_uint_t index);

/* the static table: its entries are only read once the program runs */
#define TRV_HTTP_V2_STATIC_TABLE_ENTRIES 61

extern trv_http_v2_header_t
    trv_http_v2_static_table[TRV_HTTP_V2_STATIC_TABLE_ENTRIES];

/* an index outside the static table: the dynamic table's, or an error */
trv_int_t trv_http_v2_get_dynamic_header(trv_http_v2_connection_t *h2c,
                                         trv_uint_t index,
                                         trv_uint_t name_only);

/*
 * The pair (or the name alone) an index names into state.header.  A static
 * pair, the most of every block, is taken inline where the block is read.
 */
static inline trv_int_t
trv_http_v2_get_indexed_header(trv_http_v2_connection_t *h2c, trv_uint_t index,
                               trv_uint_t name_only)
{
    trv_http_v2_header_t *entry;

    if (index - 1 >= TRV_HTTP_V2_STATIC_TABLE_ENTRIES) {
        return trv_http_v2_get_dynamic_header(h2c, index, name_only);
    }

    /* the pair alone: what the entry learnt is read through state.entry */
    entry = &trv_http_v2_static_table[index - 1];

    h2c->state.header.name = entry->name;
    h2c->state.header.pseudo = entry->pseudo;
    h2c->state.header.value = entry->value;
    h2c->state.static_name = 1;

    if (!name_only) {
        /* read only: its checks and hash are already set */
        h2c->state.entry = entry;
    }

    return TRV_OK;
}
trv_int_t trv_http_v2_add_header(trv_http_v2_connection_t *h2c,
                                 trv_http_v2_header_t *header);

/* takes name and value bytes off what the block may still carry */
static inline trv_int_t
trv_http_v2_charge_header(trv_http_v2_connection_t *h2c, size_t len)
{
    if (len > h2c->state.header_limit) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header");
        trv_http_v2_finalize_connection(h2c, TRV_HTTP_V2_ENHANCE_YOUR_CALM);
        return TRV_ERROR;
    }

    h2c->state.header_limit -= len;

    return TRV_OK;
}

trv_int_t trv_http_v2_table_size(trv_http_v2_connection_t *h2c, size_t size);

trv_int_t trv_http_huff_decode(u_char *state, u_char *src, size_t len,
                               u_char **dst, trv_uint_t last, trv_log_t *log);
size_t trv_http_huff_encode(u_char *src, size_t len, u_char *dst,
                            trv_uint_t lower);

trv_int_t trv_http_v2_parse_int(trv_http_v2_connection_t *h2c, u_char **pos,
                                u_char *end, trv_uint_t prefix);
u_char *trv_http_v2_write_int(u_char *pos, trv_uint_t prefix, trv_uint_t value);
u_char *trv_http_v2_string_encode(u_char *dst, u_char *src, size_t len,
                                  u_char *tmp, trv_uint_t lower);

#define trv_http_v2_prefix(bits) ((1 << (bits)) - 1)

#define trv_http_v2_write_name(dst, src, len, tmp)                             \
    trv_http_v2_string_encode(dst, src, len, tmp, 1)
#define trv_http_v2_write_value(dst, src, len, tmp)                            \
    trv_http_v2_string_encode(dst, src, len, tmp, 0)

/* wire helpers */
#define trv_http_v2_parse_uint16(p) ((uint32_t) ((p)[0] << 8) | (p)[1])
#define trv_http_v2_parse_uint32(p)                                            \
    (((uint32_t) (p)[0] << 24) | ((uint32_t) (p)[1] << 16) |                   \
     ((uint32_t) (p)[2] << 8) | (uint32_t) (p)[3])
#define trv_http_v2_parse_length(p) ((p) >> 8)
#define trv_http_v2_parse_type(p) ((p) &0xff)
#define trv_http_v2_parse_sid(p) (trv_http_v2_parse_uint32(p) & 0x7fffffff)
#define trv_http_v2_parse_window(p) (trv_http_v2_parse_uint32(p) & 0x7fffffff)

#define trv_http_v2_write_uint16(p, s)                                         \
    ((p)[0] = (u_char) ((s) >> 8), (p)[1] = (u_char) (s), (p) + 2)

/* four bytes in network order in one store; p is read once */
static inline u_char *
trv_http_v2_write_uint32(u_char *p, uint32_t s)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    s = __builtin_bswap32(s);
#endif
    memcpy(p, &s, sizeof(uint32_t));

    return p + sizeof(uint32_t);
}

#define trv_http_v2_write_len_and_type(p, l, t)                                \
    trv_http_v2_write_uint32(p, (uint32_t) (l) << 8 | (t))
#define trv_http_v2_write_sid trv_http_v2_write_uint32

/* output queue: control and header frames go after every blocked or
   connection-level frame already queued, ahead of unblocked stream frames */
static inline void
trv_http_v2_queue_frame(trv_http_v2_connection_t *h2c,
                        trv_http_v2_out_frame_t *frame)
{
    trv_http_v2_out_frame_t **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {
        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}

static inline void
trv_http_v2_queue_blocked_frame(trv_http_v2_connection_t *h2c,
                                trv_http_v2_out_frame_t *frame)
{
    trv_http_v2_queue_frame(h2c, frame);
}

/* the newest end: SETTINGS ACK goes out after everything queued before it */
static inline void
trv_http_v2_queue_ordered_frame(trv_http_v2_connection_t *h2c,
                                trv_http_v2_out_frame_t *frame)
{
    frame->next = h2c->last_out;
    h2c->last_out = frame;
}
}

#endif
