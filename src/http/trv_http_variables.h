#ifndef TRV_HTTP_VARIABLES_H_INCLUDED
#define TRV_HTTP_VARIABLES_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The variables of the http block: declarations by full name or by prefix,
 * the indexes configuration code asks for, their binding once the block is
 * parsed, and the per-request value cache.  Also the HTTP side of regular
 * expressions (named captures become variables) and the map-like lookup.
 */

extern "C" {

typedef struct trv_http_request_s trv_http_request_t;

typedef trv_variable_value_t trv_http_variable_value_t;

#define trv_http_variable(v)                                                   \
    {                                                                          \
        sizeof(v) - 1, 1, 0, 0, 0, (u_char *) v                                \
    }

typedef struct trv_http_variable_s trv_http_variable_t;

typedef void (*trv_http_set_variable_pt)(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t data);
typedef trv_int_t (*trv_http_get_variable_pt)(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);

#define TRV_HTTP_VAR_CHANGEABLE 1
#define TRV_HTTP_VAR_NOCACHEABLE 2
#define TRV_HTTP_VAR_INDEXED 4
#define TRV_HTTP_VAR_NOHASH 8
#define TRV_HTTP_VAR_WEAK 16
#define TRV_HTTP_VAR_PREFIX 32

struct trv_http_variable_s {
    trv_str_t name; /* lower case */
    trv_http_set_variable_pt set_handler;
    trv_http_get_variable_pt get_handler;
    uintptr_t data;
    trv_uint_t flags;
    trv_uint_t index;
};

#define trv_http_null_variable                                                 \
    {                                                                          \
        trv_null_string, NULL, NULL, 0, 0, 0                                   \
    }

/* how many evaluations may nest before a cycle is assumed */
#define TRV_HTTP_VARIABLE_DEPTH 100

extern trv_uint_t trv_http_variable_depth;

extern trv_http_variable_value_t trv_http_variable_null_value;
extern trv_http_variable_value_t trv_http_variable_true_value;

trv_http_variable_t *trv_http_add_variable(trv_conf_t *cf, trv_str_t *name,
                                           trv_uint_t flags);
trv_int_t trv_http_get_variable_index(trv_conf_t *cf, trv_str_t *name);

trv_http_variable_value_t *trv_http_get_indexed_variable(trv_http_request_t *r,
                                                         trv_uint_t index);
trv_http_variable_value_t *trv_http_get_flushed_variable(trv_http_request_t *r,
                                                         trv_uint_t index);
trv_http_variable_value_t *
trv_http_get_variable(trv_http_request_t *r, trv_str_t *name, trv_uint_t key);

/* prefix getters: data is the address of the variable's full name */
trv_int_t trv_http_variable_unknown_header_in(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
trv_int_t trv_http_variable_unknown_header_out(trv_http_request_t *r,
                                               trv_http_variable_value_t *v,
                                               uintptr_t data);
trv_int_t trv_http_variable_unknown_trailer_out(trv_http_request_t *r,
                                                trv_http_variable_value_t *v,
                                                uintptr_t data);
trv_int_t trv_http_variable_unknown_header(trv_http_request_t *r,
                                           trv_http_variable_value_t *v,
                                           trv_str_t *var,
                                           trv_list_part_t *part,
                                           size_t prefix);

/* the getter of names that exist but hold nothing yet (named captures) */
trv_int_t trv_http_variable_not_found(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data);

typedef struct {
    trv_uint_t capture; /* 2 x the group number */
    trv_int_t index;
} trv_http_regex_variable_t;

typedef struct {
    trv_regex_t *regex;
    trv_uint_t ncaptures;
    trv_http_regex_variable_t *variables;
    trv_uint_t nvariables;
    trv_str_t name;
} trv_http_regex_t;

typedef struct {
    trv_http_regex_t *regex;
    void *value;
} trv_http_map_regex_t;

typedef struct {
    trv_hash_combined_t hash;
    trv_http_map_regex_t *regex;
    trv_uint_t nregex;
} trv_http_map_t;

trv_http_regex_t *trv_http_regex_compile(trv_conf_t *cf,
                                         trv_regex_compile_t *rc);
trv_int_t trv_http_regex_exec(trv_http_request_t *r, trv_http_regex_t *re,
                              trv_str_t *s);

void *trv_http_map_find(trv_http_request_t *r, trv_http_map_t *map,
                        trv_str_t *match);

/* the core module's preconfiguration: the registry and the core variables */
trv_int_t trv_http_variables_add_core_vars(trv_conf_t *cf);
/* run by the http block after every postconfiguration */
trv_int_t trv_http_variables_init_vars(trv_conf_t *cf);
}

#endif
