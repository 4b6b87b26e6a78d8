#ifndef TRV_HTTP_FASTCGI_MODULE_H_INCLUDED
#define TRV_HTTP_FASTCGI_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * The FastCGI module's per-request state and its record reader, for the
 * reader's fuzz target.
 */

extern "C" {

typedef enum {
    trv_http_fastcgi_st_version = 0,
    trv_http_fastcgi_st_type,
    trv_http_fastcgi_st_request_id_hi,
    trv_http_fastcgi_st_request_id_lo,
    trv_http_fastcgi_st_content_length_hi,
    trv_http_fastcgi_st_content_length_lo,
    trv_http_fastcgi_st_padding_length,
    trv_http_fastcgi_st_reserved,
    trv_http_fastcgi_st_data,
    trv_http_fastcgi_st_padding
} trv_http_fastcgi_state_e;

typedef struct {
    u_char *start;
    u_char *end;
} trv_http_fastcgi_split_part_t;

typedef struct {
    trv_http_fastcgi_state_e state;
    u_char *pos;
    u_char *last;
    trv_uint_t type;
    size_t length;
    size_t padding;
    trv_off_t rest;

    trv_chain_t *free;
    trv_chain_t *busy;

    unsigned fastcgi_stdout : 1;
    unsigned large_stderr : 1;
    unsigned header_sent : 1;
    unsigned closed : 1;

    trv_array_t *split_parts;

    trv_str_t script_name;
    trv_str_t path_info;
} trv_http_fastcgi_ctx_t;

#define TRV_HTTP_FASTCGI_BEGIN_REQUEST 1
#define TRV_HTTP_FASTCGI_END_REQUEST 3
#define TRV_HTTP_FASTCGI_PARAMS 4
#define TRV_HTTP_FASTCGI_STDIN 5
#define TRV_HTTP_FASTCGI_STDOUT 6
#define TRV_HTTP_FASTCGI_STDERR 7

/*
 * Reads one record header from ctx->pos up to ctx->last: TRV_OK with the
 * header consumed (state data), TRV_AGAIN with the window used up (the
 * state kept for the next window), TRV_ERROR (logged) on a bad header.
 */
trv_int_t trv_http_fastcgi_process_record(trv_http_request_t *r,
                                          trv_http_fastcgi_ctx_t *f);

extern trv_module_t trv_http_fastcgi_module;
}

#endif
