#ifndef TRV_HTTP_PARSE_H_INCLUDED
#define TRV_HTTP_PARSE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_request.h"

/*
 * The character-level parsers of HTTP/1.x wire data and of URIs.  They keep
 * no state of their own: the incremental ones resume from the request's
 * state (or a trv_http_chunked_t) and record positions as pointers into the
 * buffer they were given.
 */

extern "C" {

/* results besides TRV_OK, TRV_AGAIN, TRV_ERROR and TRV_DONE */
#define TRV_HTTP_PARSE_HEADER_DONE 1
#define TRV_HTTP_PARSE_INVALID_METHOD 10
#define TRV_HTTP_PARSE_INVALID_REQUEST 11
#define TRV_HTTP_PARSE_INVALID_VERSION 12
#define TRV_HTTP_PARSE_INVALID_09_METHOD 13
#define TRV_HTTP_PARSE_INVALID_HEADER 14
/* a method token this server does not implement (lower case, digits) */
#define TRV_HTTP_PARSE_UNKNOWN_METHOD 15

/* trv_http_parse_unsafe_uri(): log what was refused */
#define TRV_HTTP_LOG_UNSAFE 1

/* a backend's status line; the caller zeroes it before the first call */
typedef struct {
    trv_uint_t http_version; /* major x 1000 + minor */
    trv_uint_t code;
    trv_uint_t count;   /* status digits read */
    u_char *line_start; /* the "H" of "HTTP/" */
    u_char *start;      /* the status code */
    u_char *end;        /* the end of the line, before CR LF */
} trv_http_status_t;

typedef struct trv_http_chunked_s trv_http_chunked_t;

struct trv_http_chunked_s {
    trv_uint_t state;
    /* the current chunk's size, then the part of it still to come */
    trv_off_t size;
    /* the least number of bytes still to arrive, a hint for buffer sizes */
    trv_off_t length;
};

trv_int_t trv_http_parse_request_line(trv_http_request_t *r, trv_buf_t *b);
trv_int_t trv_http_parse_header_line(trv_http_request_t *r, trv_buf_t *b,
                                     trv_uint_t allow_underscores);
trv_int_t trv_http_parse_uri(trv_http_request_t *r);
/*
 * Writes the normalised path into r->uri.data, which the caller allocates
 * with the raw path's length (one more with empty_path_in_uri).  Sets
 * r->exten (pointing into the new path), r->args when a fragment follows
 * them, or r->args_start otherwise; leaves r->uri_ext null, since the
 * received target's extension no longer applies.
 */
trv_int_t trv_http_parse_complex_uri(trv_http_request_t *r,
                                     trv_uint_t merge_slashes);
trv_int_t trv_http_parse_unsafe_uri(trv_http_request_t *r, trv_str_t *uri,
                                    trv_str_t *args, trv_uint_t flags);
trv_int_t trv_http_parse_status_line(trv_http_request_t *r, trv_buf_t *b,
                                     trv_http_status_t *status);
trv_int_t trv_http_parse_chunked(trv_http_request_t *r, trv_buf_t *b,
                                 trv_http_chunked_t *ctx,
                                 trv_uint_t keep_trailers);

trv_table_elt_t *trv_http_parse_multi_header_lines(trv_http_request_t *r,
                                                   trv_table_elt_t *h,
                                                   trv_str_t *name,
                                                   trv_str_t *value);
trv_table_elt_t *trv_http_parse_cookie_lines(trv_http_request_t *r,
                                             trv_table_elt_t *h,
                                             trv_str_t *name, trv_str_t *value);
trv_table_elt_t *trv_http_parse_set_cookie_lines(trv_http_request_t *r,
                                                 trv_table_elt_t *h,
                                                 trv_str_t *name,
                                                 trv_str_t *value);

trv_int_t trv_http_arg(trv_http_request_t *r, u_char *name, size_t len,
                       trv_str_t *value);
void trv_http_split_args(trv_http_request_t *r, trv_str_t *uri,
                         trv_str_t *args);
}

#endif
