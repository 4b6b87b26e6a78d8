#ifndef TRV_HTTP_RANGE_FILTER_MODULE_H
#define TRV_HTTP_RANGE_FILTER_MODULE_H

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/* one requested range: start .. end - 1 of the complete entity */
typedef struct {
    off_t start;
    off_t end;
    trv_str_t content_range; /* a multipart part's "first-last/length" */
} trv_http_range_t;

typedef struct {
    off_t offset; /* where in the entity the next body byte lies */
    trv_str_t boundary_header;
    trv_array_t ranges; /* of trv_http_range_t, in request order */
} trv_http_range_filter_ctx_t;

extern "C" {
/* parses "Range" (after "bytes=") against content_length_n: TRV_OK,
   TRV_HTTP_RANGE_NOT_SATISFIABLE, TRV_DECLINED or TRV_ERROR */
trv_int_t trv_http_range_parse(trv_http_request_t *r,
                               trv_http_range_filter_ctx_t *ctx,
                               trv_uint_t ranges);
}

#endif /* TRV_HTTP_RANGE_FILTER_MODULE_H */
