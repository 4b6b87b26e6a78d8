#ifndef TRV_HTTP_MEMCACHED_MODULE_H_INCLUDED
#define TRV_HTTP_MEMCACHED_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"

/*
 * The memcached module's records and the hooks that read a server's
 * answer, for the parser's tests.
 */

extern "C" {

typedef struct {
    trv_http_upstream_conf_t upstream;
    trv_int_t index;
    trv_uint_t gzip_flag;
} trv_http_memcached_loc_conf_t;

typedef struct {
    /* bytes of the trailer "\r\nEND\r\n" still expected */
    size_t rest;
    trv_http_request_t *request;
    /* the key as sent, escaped, in the request buffer */
    trv_str_t key;
} trv_http_memcached_ctx_t;

/* the answer line, from u->buffer.pos to u->buffer.last */
trv_int_t trv_http_memcached_process_header(trv_http_request_t *r);
/* the value's bytes, with the memcached context as data */
trv_int_t trv_http_memcached_filter_init(void *data);
trv_int_t trv_http_memcached_filter(void *data, ssize_t bytes);

extern trv_module_t trv_http_memcached_module;
}

#endif
