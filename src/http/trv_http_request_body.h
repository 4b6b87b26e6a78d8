#ifndef TRV_HTTP_REQUEST_BODY_H_INCLUDED
#define TRV_HTTP_REQUEST_BODY_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_request.h"

/*
 * Reading a client's request body for a handler: into memory or a temporary
 * file, by length or chunked, buffered or piece by piece; and discarding a
 * body nobody wants while keeping the connection usable.
 */

extern "C" {

typedef struct trv_http_chunked_s trv_http_chunked_t;

typedef void (*trv_http_client_body_handler_pt)(trv_http_request_t *r);

struct trv_http_request_body_s {
    /* where the body went once it spilled out of memory */
    trv_temp_file_t *temp_file;
    /* the body as saved so far: memory buffers, or one file buffer */
    trv_chain_t *bufs;
    /* the read buffer */
    trv_buf_t *buf;
    /* bytes still expected; -1 before the first filter call; for chunked
       bodies only a hint for the next read */
    trv_off_t rest;
    trv_off_t received;
    trv_chain_t *free;
    trv_chain_t *busy;
    trv_http_chunked_t *chunked;
    trv_http_client_body_handler_pt post_handler;

    unsigned filter_need_buffering : 1;
    unsigned last_sent : 1;
    unsigned last_saved : 1;
};

trv_int_t
trv_http_read_client_request_body(trv_http_request_t *r,
                                  trv_http_client_body_handler_pt post_handler);
trv_int_t trv_http_read_unbuffered_request_body(trv_http_request_t *r);
trv_int_t trv_http_discard_request_body(trv_http_request_t *r);
trv_int_t trv_http_request_body_save_filter(trv_http_request_t *r,
                                            trv_chain_t *in);
void trv_http_read_client_request_body_handler(trv_http_request_t *r);
void trv_http_discarded_request_body_handler(trv_http_request_t *r);
}

#endif
