#ifndef TRV_REGEX_H_INCLUDED
#define TRV_REGEX_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

/*
 * Regular expressions: a thin layer over PCRE2 that puts compiled patterns
 * into configuration pools and shares one match-data object per process.
 */

extern "C" {

#define TRV_REGEX_NO_MATCHED PCRE2_ERROR_NOMATCH /* -1 */

#define TRV_REGEX_CASELESS 0x00000001
#define TRV_REGEX_MULTILINE 0x00000002

typedef pcre2_code trv_regex_t;

typedef struct {
    trv_str_t pattern;
    trv_pool_t *pool; /* null: the heap */
    trv_int_t options;

    trv_regex_t *regex;
    int captures;
    int named_captures;
    int name_size;
    u_char *names;

    /* the caller's buffer and its size; the message and its length after */
    trv_str_t err;
} trv_regex_compile_t;

typedef struct {
    trv_regex_t *regex;
    u_char *name;
} trv_regex_elt_t;

typedef struct {
    trv_flag_t pcre_jit;
    trv_list_t *studies; /* of trv_regex_elt_t */
} trv_regex_conf_t;

void trv_regex_init(void);
trv_int_t trv_regex_compile(trv_regex_compile_t *rc);

/*
 * The library's result: above 0, one more than the highest pair set; 0, the
 * pairs did not fit into size / 3; TRV_REGEX_NO_MATCHED; or another negative
 * library error.
 */
trv_int_t trv_regex_exec(trv_regex_t *re, trv_str_t *s, int *captures,
                         trv_uint_t size);

#define trv_regex_exec_n "pcre2_match()"

/* a is an array of trv_regex_elt_t, tried in order */
trv_int_t trv_regex_exec_array(trv_array_t *a, trv_str_t *s, trv_log_t *log);

extern trv_module_t trv_regex_module;
}

#endif
