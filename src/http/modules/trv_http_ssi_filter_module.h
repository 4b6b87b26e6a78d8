#ifndef TRV_HTTP_SSI_FILTER_MODULE_H_INCLUDED
#define TRV_HTTP_SSI_FILTER_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/* server-side includes: the records shared by the filter, its commands and
   the command parser's fuzz target */

extern "C" {

#define TRV_HTTP_SSI_ERROR 1

#define TRV_HTTP_SSI_DATE_LEN 2048

#define TRV_HTTP_SSI_ADD_PREFIX 1
#define TRV_HTTP_SSI_EXPR_TEST 2

#define TRV_HTTP_SSI_COMMAND_LEN 32
#define TRV_HTTP_SSI_PARAM_LEN 32
#define TRV_HTTP_SSI_PARAMS_N 4
#define TRV_HTTP_SSI_MAX_PARAMS 16

#define TRV_HTTP_SSI_COND_IF 1
#define TRV_HTTP_SSI_COND_ELSE 2

#define TRV_HTTP_SSI_NO_ENCODING 0
#define TRV_HTTP_SSI_URL_ENCODING 1
#define TRV_HTTP_SSI_ENTITY_ENCODING 2

#define TRV_HTTP_SSI_BUFFERED 0x01

typedef struct {
    trv_hash_t hash;
    trv_hash_keys_arrays_t commands;
} trv_http_ssi_main_conf_t;

typedef struct {
    trv_buf_t *buf;

    u_char *pos;
    u_char *copy_start;
    u_char *copy_end;

    trv_uint_t key;
    trv_str_t command;
    trv_array_t params;
    trv_table_elt_t *param;
    trv_table_elt_t params_array[TRV_HTTP_SSI_PARAMS_N];

    trv_chain_t *in;
    trv_chain_t *out;
    trv_chain_t **last_out;
    trv_chain_t *busy;
    trv_chain_t *free;

    trv_uint_t state;
    trv_uint_t saved_state;
    size_t saved;
    size_t looked;

    size_t value_len;

    trv_list_t *variables;
    trv_array_t *blocks;

    trv_uint_t ncaptures;
    int *captures;
    u_char *captures_data;

    unsigned shared : 1;
    /* the main request's, shared by the slices of a sliced response: a
       slice's end is no end of the page */
    unsigned sliced : 1;
    unsigned conditional : 2;
    unsigned encoding : 2;
    unsigned block : 1;
    unsigned output : 1;
    unsigned output_chosen : 1;
    /* the bytes held back from the previous buffer turned out to be text */
    unsigned saved_is_text : 1;

    trv_http_request_t *wait;
    void *value_buf;
    trv_str_t timefmt;
    trv_str_t errmsg;
} trv_http_ssi_ctx_t;

typedef trv_int_t (*trv_http_ssi_command_pt)(trv_http_request_t *r,
                                             trv_http_ssi_ctx_t *ctx,
                                             trv_str_t **);

typedef struct {
    trv_str_t name;
    trv_uint_t index;

    unsigned mandatory : 1;
    unsigned multiple : 1;
} trv_http_ssi_param_t;

typedef struct {
    trv_str_t name;
    trv_http_ssi_command_pt handler;
    trv_http_ssi_param_t *params;

    unsigned conditional : 2;
    unsigned block : 1;
    unsigned flush : 1;
} trv_http_ssi_command_t;

typedef struct {
    trv_str_t name;
    trv_chain_t *bufs;
    trv_uint_t count;
} trv_http_ssi_block_t;

typedef struct {
    trv_str_t name;
    trv_uint_t key;
    trv_str_t value;
} trv_http_ssi_var_t;

typedef enum {
    ssi_start_state = 0,
    ssi_tag_state,
    ssi_comment0_state,
    ssi_comment1_state,
    ssi_sharp_state,
    ssi_precommand_state,
    ssi_command_state,
    ssi_preparam_state,
    ssi_param_state,
    ssi_preequal_state,
    ssi_prevalue_state,
    ssi_double_quoted_value_state,
    ssi_quoted_value_state,
    ssi_quoted_symbol_state,
    ssi_postparam_state,
    ssi_comment_end0_state,
    ssi_comment_end1_state,
    ssi_error_state,
    ssi_error_end0_state,
    ssi_error_end1_state
} trv_http_ssi_state_e;

/*
 * Scans ctx->buf from ctx->pos, resuming in ctx->state: TRV_AGAIN when the
 * buffer is used up, TRV_OK when a command (ctx->command, ctx->params) was
 * read, TRV_HTTP_SSI_ERROR when an erroneous comment was closed, TRV_ERROR
 * on allocation failure.  The text to pass on is copy_start..copy_end.
 */
trv_int_t trv_http_ssi_parse(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx);
}

#endif
