#ifndef TRV_HTTP_SUB_FILTER_MODULE_H_INCLUDED
#define TRV_HTTP_SUB_FILTER_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/* the substitution filter's matcher, shared with its fuzz target */

extern "C" {

#define TRV_HTTP_SUB_MAX_PAIRS 255
#define TRV_HTTP_SUB_BUFFERED 0x02

typedef struct {
    trv_http_complex_value_t match;
    trv_http_complex_value_t value;
} trv_http_sub_pair_t;

typedef struct {
    trv_str_t match;
    trv_http_complex_value_t *value;
} trv_http_sub_match_t;

typedef struct {
    trv_uint_t min_match_len;
    trv_uint_t max_match_len;

    u_char index[257];
    u_char shift[256];
} trv_http_sub_tables_t;

typedef struct {
    trv_uint_t dynamic; /* some search string holds variables */

    trv_array_t *pairs;

    trv_http_sub_tables_t *tables;

    trv_hash_t types;

    trv_flag_t once;
    trv_flag_t last_modified;

    trv_array_t *types_keys;
    trv_array_t *matches;
} trv_http_sub_loc_conf_t;

typedef struct {
    trv_str_t saved;
    trv_str_t looked;

    trv_uint_t once; /* every string replaced once: scanning stops */

    trv_buf_t *buf;

    u_char *pos;
    u_char *copy_start;
    u_char *copy_end;

    trv_chain_t *in;
    trv_chain_t *out;
    trv_chain_t **last_out;
    trv_chain_t *busy;
    trv_chain_t *free;

    trv_str_t *sub;
    trv_uint_t applied;

    trv_int_t offset;
    trv_uint_t index;

    trv_http_sub_tables_t *tables;
    trv_array_t *matches;

    /* the main request's, shared by the slices of a sliced response: a
       slice's end is no end of the data */
    unsigned sliced : 1;
} trv_http_sub_ctx_t;

/* orders the matches by their last byte (they are given as views cut to the
   shortest length) */
trv_int_t trv_http_sub_cmp_matches(const void *one, const void *two);
/* sorts the matches and fills the skip and index tables */
void trv_http_sub_init_tables(trv_http_sub_tables_t *tables,
                              trv_http_sub_match_t *match, trv_uint_t n);
/* scans ctx->buf from ctx->pos: TRV_OK after a full match of string
   ctx->index, TRV_AGAIN when the buffer is used up; the text to pass on is
   ctx->saved and then copy_start..copy_end.  flush: no more input follows
   soon, so no tail is held for a longer match; once: strings already
   replaced (ctx->sub set) are skipped.  When ctx->buf ends the data
   (last_buf or last_in_chain), a string cut short by the end does not
   match and nothing is held for it */
trv_int_t trv_http_sub_parse(trv_http_sub_ctx_t *ctx, trv_uint_t flush,
                             trv_uint_t once);
}

#endif
