#ifndef TRV_HTTP_SLICE_FILTER_MODULE_H
#define TRV_HTTP_SLICE_FILTER_MODULE_H

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/* a backend's "Content-Range: bytes first-last/complete" */
typedef struct {
    off_t start;
    off_t end;             /* last + 1 */
    off_t complete_length; /* -1 for "*" */
} trv_http_slice_content_range_t;

extern "C" {
/* the first byte the client asks for, or 0 where slicing starts at 0 */
off_t trv_http_slice_get_start(trv_http_request_t *r);

/*
 * Whether the response a header filter below this module sees is one slice
 * of a response put together from slices: the main request's own while more
 * may follow, or a slice subrequest's.
 */
bool trv_http_slice_in_slices(trv_http_request_t *r);

/* parses r->headers_out.content_range: TRV_OK or TRV_ERROR */
trv_int_t
trv_http_slice_parse_content_range(trv_http_request_t *r,
                                   trv_http_slice_content_range_t *cr);
}

#endif /* TRV_HTTP_SLICE_FILTER_MODULE_H */
