#ifndef TRV_HTTP_PROXY_MODULE_H_INCLUDED
#define TRV_HTTP_PROXY_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_upstream.h"

/*
 * The proxy's per-request state and the hooks that read a backend's answer,
 * for the parser's tests.
 */

extern "C" {

typedef struct {
    trv_str_t key_start;
    trv_str_t schema;
    trv_str_t host_header;
    trv_str_t port;
    trv_str_t uri;
} trv_http_proxy_vars_t;

typedef struct {
    trv_http_status_t status;
    trv_http_chunked_t chunked;
    trv_http_proxy_vars_t vars;
    trv_off_t internal_body_length;

    trv_chain_t *free;
    trv_chain_t *busy;

    trv_buf_t *trailers;

    unsigned head : 1;
    unsigned internal_chunked : 1;
    unsigned header_sent : 1;
} trv_http_proxy_ctx_t;

/* the status line and header block, from u->buffer.pos to u->buffer.last */
trv_int_t trv_http_proxy_process_status_line(trv_http_request_t *r);
/* with the request as data: how the body is delimited, then its bytes */
trv_int_t trv_http_proxy_input_filter_init(void *data);
trv_int_t trv_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes);
trv_int_t trv_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes);

/* "proxy_http_version 2": the request goes to the HTTP/2 path */
#define TRV_HTTP_PROXY_HTTP_2 2000

struct trv_http_grpc_request_s;

trv_int_t trv_http_proxy_v2_handler(trv_http_request_t *r);
/* the proxy's share of the HTTP/2 path: the address, the settings, the
   rewriting hooks, then what the request sends */
trv_int_t trv_http_proxy_v2_setup(trv_http_request_t *r,
                                  trv_http_proxy_ctx_t *ctx);
trv_int_t trv_http_proxy_v2_request(trv_http_request_t *r,
                                    trv_http_proxy_ctx_t *ctx,
                                    struct trv_http_grpc_request_s *req);

extern trv_module_t trv_http_proxy_module;
}

#endif
