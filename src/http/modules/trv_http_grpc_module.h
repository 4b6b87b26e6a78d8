#ifndef TRV_HTTP_GRPC_MODULE_H_INCLUDED
#define TRV_HTTP_GRPC_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"

/*
 * The HTTP/2 client that gRPC locations and proxy locations with
 * "proxy_http_version 2" talk to their backends with.  One request is one
 * stream; a connection that ended its stream cleanly may go to the
 * keepalive cache and carry the next request as the next odd stream id.
 * The client never keeps an HPACK dynamic table in either direction.
 */

extern "C" {

/* the 24-byte preface, SETTINGS (18 bytes) and a connection WINDOW_UPDATE */
#define TRV_HTTP_GRPC_CONNECTION_START_SIZE 64
/* control frames and DATA frame headers: room for two WINDOW_UPDATE frames */
#define TRV_HTTP_GRPC_SMALL_BUF_SIZE 26

typedef enum {
    trv_http_grpc_st_start = 0,
    trv_http_grpc_st_length_2,
    trv_http_grpc_st_length_3,
    trv_http_grpc_st_type,
    trv_http_grpc_st_flags,
    trv_http_grpc_st_stream_id,
    trv_http_grpc_st_stream_id_2,
    trv_http_grpc_st_stream_id_3,
    trv_http_grpc_st_stream_id_4,
    trv_http_grpc_st_payload,
    trv_http_grpc_st_padding
} trv_http_grpc_state_e;

/* one per backend connection, in the connection's pool */
typedef struct {
    size_t init_window;
    size_t send_window;
    size_t recv_window;
    trv_uint_t last_stream_id;
} trv_http_grpc_conn_t;

typedef trv_http_upstream_headers_t trv_http_grpc_headers_t;

typedef struct trv_http_grpc_ctx_s trv_http_grpc_ctx_t;

struct trv_http_grpc_ctx_s {
    trv_http_grpc_state_e state;
    trv_uint_t frame_state;
    trv_uint_t fragment_state;

    trv_chain_t *in;
    trv_chain_t *out;
    trv_chain_t *free;
    trv_chain_t *busy;

    trv_http_grpc_conn_t *connection;

    trv_uint_t id;

    trv_uint_t pings;
    trv_uint_t settings;

    trv_off_t length;

    ssize_t send_window;
    size_t recv_window;

    size_t rest;
    trv_uint_t stream_id;
    u_char type;
    u_char flags;
    u_char padding;

    trv_uint_t error;
    trv_uint_t window_update;

    trv_uint_t setting_id;
    trv_uint_t setting_value;

    u_char ping_data[8];

    trv_uint_t index;
    trv_str_t name;
    trv_str_t value;

    u_char *field_end;
    size_t header_limit;
    size_t field_length;
    size_t field_rest;
    u_char field_state;

    unsigned literal : 1;
    unsigned field_huffman : 1;

    unsigned header_sent : 1;
    unsigned output_closed : 1;
    unsigned output_blocked : 1;
    unsigned parsing_headers : 1;
    unsigned end_stream : 1;
    unsigned done : 1;
    unsigned status : 1;
    unsigned rst : 1;
    unsigned goaway : 1;
    /* the method sent is HEAD: the response has no body */
    unsigned head : 1;

    /* the proxy path: its messages, its pipe, its content-length rule */
    unsigned proxy : 1;

    trv_http_request_t *request;
    trv_str_t host;

    /* the identifying handler of this module's connection records */
    trv_pool_cleanup_pt cleanup;
    /* the header block's limit of decoded bytes (the location's buffer) */
    size_t buffer_size;
};

/* what a module decided to send; the client encodes and frames it */
typedef struct trv_http_grpc_request_s {
    trv_str_t method;
    trv_str_t path;
    trv_str_t authority;
    trv_http_grpc_headers_t *headers;
    trv_flag_t pass_request_headers;

    /* ":path" taken unchanged from the request line */
    unsigned path_unparsed : 1;
    /* the client body follows through the output filter as it is read */
    unsigned body_streamed : 1;
    /* the client body was read in full and follows the header block */
    unsigned body_client : 1;

    /* a generated body (proxy_set_body), or null */
    trv_buf_t *body;
} trv_http_grpc_request_t;

trv_int_t trv_http_grpc_bind(trv_http_grpc_ctx_t *ctx);
trv_int_t trv_http_grpc_build_request(trv_http_grpc_ctx_t *ctx,
                                      trv_http_grpc_request_t *req);
trv_int_t trv_http_grpc_body_output_filter(void *data, trv_chain_t *in);
void trv_http_grpc_reinit(trv_http_grpc_ctx_t *ctx);
trv_chain_t *trv_http_grpc_get_buf(trv_http_grpc_ctx_t *ctx);

/* the reading side: see the .cc for the results */
trv_int_t trv_http_grpc_parse_frame(trv_http_grpc_ctx_t *ctx, trv_buf_t *b);
trv_int_t trv_http_grpc_parse_header(trv_http_grpc_ctx_t *ctx, trv_buf_t *b);
trv_int_t trv_http_grpc_header_phase(trv_http_grpc_ctx_t *ctx);
trv_int_t trv_http_grpc_start_body(trv_http_grpc_ctx_t *ctx);
trv_int_t trv_http_grpc_process_frames(trv_http_grpc_ctx_t *ctx, trv_buf_t *b);
trv_int_t trv_http_grpc_take_data(trv_http_grpc_ctx_t *ctx, trv_buf_t *b,
                                  trv_buf_t *out);
trv_int_t trv_http_grpc_relay(trv_http_grpc_ctx_t *ctx, ssize_t bytes);

void trv_http_grpc_cleanup(void *data);

extern trv_module_t trv_http_grpc_module;
extern trv_module_t trv_http_proxy_v2_module;
}

#endif
