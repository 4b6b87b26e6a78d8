/*
 * Declares the data a small interpreter for configuration strings works on: the state of one run,
 * the inputs and outputs of a compile, and the record types that make up a program. Each record
 * type starts with a function pointer, so records of different sizes can follow one another
 * without a separate type tag: the function knows the layout of the record it belongs to. A string
 * is compiled once while the configuration is read, and the resulting complex value is then
 * evaluated per request, as the error_page code does. The engine struct is what the code functions
 * share, since it is their sole argument.
 */
#ifndef TRV_HTTP_SCRIPT_H_INCLUDED
#define TRV_HTTP_SCRIPT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_variables.h"

/*
 * The script engine: configuration strings compiled into flat arrays of code
 * records (a length pass and a value pass for string builders; a stack
 * machine for rewrite programs), and complex values built on it.
 */

extern "C" {

/* State of one run. Code functions take nothing else, so whatever one of them leaves for a later
   one has to be stored here, be it the position in the program, the place in the output or a value
   on the stack. */
typedef struct {
    u_char *ip;
    u_char *pos;
    /* null: writes are not checked */
    u_char *end;
    trv_http_variable_value_t *sp;

    trv_str_t buf;
    trv_str_t line;

    /* the start of the arguments in the output */
    u_char *args;

    /* These flags are one bit wide, so an assignment keeps just the lowest bit of the value.
       Storing the result of a mask such as x & 4 would give 0; compare it with 0 first. */
    unsigned flushed : 1;
    unsigned skip : 1;
    unsigned quote : 1;
    unsigned is_args : 1;
    unsigned log : 1;

    trv_int_t status;
    trv_http_request_t *request;
} trv_http_script_engine_t;

typedef struct {
    trv_conf_t *cf;
    trv_str_t *source;

    /* Pointers to array pointers, which lets a compile put a newly created array into the caller's
       own variable and lets the caller pass in an array that already exists. */
    trv_array_t **flushes;
    trv_array_t **lengths;
    trv_array_t **values;

    trv_uint_t variables;
    trv_uint_t ncaptures;
    trv_uint_t captures_mask;
    trv_uint_t size;

    void *main;

    unsigned compile_args : 1;
    unsigned complete_lengths : 1;
    unsigned complete_values : 1;
    unsigned zero : 1;
    unsigned conf_prefix : 1;
    unsigned root_prefix : 1;

    unsigned dup_capture : 1;
    unsigned args : 1;
} trv_http_script_compile_t;

/* A string ready for evaluation. A null lengths marks a plain constant held in value; error_page
   relies on this to decide whether the target can be split at '?' while the configuration is read.
   Copying the struct copies the pointers, so the copies share the same compiled code. */
typedef struct {
    trv_str_t value;
    trv_uint_t *flushes;
    void *lengths;
    void *values;

    union {
        size_t size;
    } u;
} trv_http_complex_value_t;

/* Arguments of trv_http_compile_complex_value. Clear the struct before filling it in, so that
   flags which are not mentioned stay off; complex_value points to storage owned by the caller. */
typedef struct {
    trv_conf_t *cf;
    trv_str_t *value;
    trv_http_complex_value_t *complex_value;

    unsigned zero : 1;
    unsigned conf_prefix : 1;
    unsigned root_prefix : 1;
} trv_http_compile_complex_value_t;

typedef void (*trv_http_script_code_pt)(trv_http_script_engine_t *e);
/* Same argument as the plain code type but with a result. The code members of the records have the
   void type, so a length function is stored through a cast and must be cast back to this type
   before it is called. */
typedef size_t (*trv_http_script_len_code_pt)(trv_http_script_engine_t *e);

/* Because it begins with a pointer, the size of a record is a multiple of pointer alignment, and a
   record placed right behind it is aligned too. Extra bytes stored between two records have to be
   rounded up to keep that true. */
typedef struct {
    trv_http_script_code_pt code;
    uintptr_t len;
} trv_http_script_copy_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t index;
} trv_http_script_var_code_t;

typedef struct {
    trv_http_script_code_pt code;
    trv_http_set_variable_pt handler;
    uintptr_t data;
} trv_http_script_var_handler_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t n;
} trv_http_script_copy_capture_code_t;

typedef struct {
    trv_http_script_code_pt code;
    trv_http_regex_t *regex;
    /* null: the length is size plus the captures */
    trv_array_t *lengths;
    uintptr_t size;
    uintptr_t status;
    /* bytes from this record to the code after the rule */
    uintptr_t next;

    unsigned test : 1;
    unsigned negative_test : 1;
    unsigned uri : 1;
    unsigned args : 1;

    /* add the request's arguments to the new ones */
    unsigned add_args : 1;

    unsigned redirect : 1;
    unsigned break_cycle : 1;

    trv_str_t name;
} trv_http_script_regex_code_t;

typedef struct {
    trv_http_script_code_pt code;

    unsigned uri : 1;
    unsigned args : 1;

    /* add the request's arguments to the new ones */
    unsigned add_args : 1;

    unsigned redirect : 1;
} trv_http_script_regex_end_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t conf_prefix;
} trv_http_script_full_name_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t status;
    trv_http_complex_value_t text;
} trv_http_script_return_code_t;

/* Each test is directly followed by its negation, so a test has an even value and its opposite the
   next odd one: dir is 2, not_dir is 3. New operations should be added in such pairs. */
typedef enum {
    trv_http_script_file_plain = 0,
    trv_http_script_file_not_plain,
    trv_http_script_file_dir,
    trv_http_script_file_not_dir,
    trv_http_script_file_exists,
    trv_http_script_file_not_exists,
    trv_http_script_file_exec,
    trv_http_script_file_not_exec
} trv_http_script_file_op_e;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t op;
} trv_http_script_file_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t next;
    void **loc_conf;
} trv_http_script_if_code_t;

typedef struct {
    trv_http_script_code_pt code;
    trv_array_t *lengths;
} trv_http_script_complex_value_code_t;

typedef struct {
    trv_http_script_code_pt code;
    uintptr_t value;
    uintptr_t text_len;
    uintptr_t text_data;
} trv_http_script_value_code_t;

/* ends a run when ip is pointed at it */
extern uintptr_t trv_http_script_exit_code;

/* Casts the address of the exit word to the type of ip, so it can be assigned to ip directly. */
#define trv_http_script_exit (u_char *) &trv_http_script_exit_code

/* complex values */
void trv_http_script_flush_complex_value(trv_http_request_t *r,
                                         trv_http_complex_value_t *val);
trv_int_t trv_http_complex_value(trv_http_request_t *r,
                                 trv_http_complex_value_t *val,
                                 trv_str_t *value);
size_t trv_http_complex_value_size(trv_http_request_t *r,
                                   trv_http_complex_value_t *val,
                                   size_t default_value);
trv_int_t trv_http_compile_complex_value(trv_http_compile_complex_value_t *ccv);
char *trv_http_set_complex_value_slot(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
char *trv_http_set_complex_value_zero_slot(trv_conf_t *cf, trv_command_t *cmd,
                                           void *conf);
char *trv_http_set_complex_value_size_slot(trv_conf_t *cf, trv_command_t *cmd,
                                           void *conf);

trv_int_t trv_http_test_predicates(trv_http_request_t *r,
                                   trv_array_t *predicates);
trv_int_t trv_http_test_required_predicates(trv_http_request_t *r,
                                            trv_array_t *predicates);
char *trv_http_set_predicate_slot(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);

/* compilation and string building */
trv_uint_t trv_http_script_variables_count(trv_str_t *value);
trv_int_t trv_http_script_compile(trv_http_script_compile_t *sc);
u_char *trv_http_script_run(trv_http_request_t *r, trv_str_t *value,
                            void *code_lengths, size_t reserved,
                            void *code_values);
void trv_http_script_flush_no_cacheable_variables(trv_http_request_t *r,
                                                  trv_array_t *indices);

void *trv_http_script_start_code(trv_pool_t *pool, trv_array_t **codes,
                                 size_t size);
void *trv_http_script_add_code(trv_array_t *codes, size_t size, void *code);

trv_int_t trv_http_script_check_length(trv_http_script_engine_t *e, size_t len);

/* the codes */
size_t trv_http_script_copy_len_code(trv_http_script_engine_t *e);
/* The void functions here write what their size_t partners count. Change both together: a length
   that comes out smaller than the text written would make the output buffer too short. */
void trv_http_script_copy_code(trv_http_script_engine_t *e);
size_t trv_http_script_copy_var_len_code(trv_http_script_engine_t *e);
void trv_http_script_copy_var_code(trv_http_script_engine_t *e);
size_t trv_http_script_copy_capture_len_code(trv_http_script_engine_t *e);
void trv_http_script_copy_capture_code(trv_http_script_engine_t *e);
/* Has no len in its name, unlike the other length functions, yet its size_t result makes it one;
   the void function below is its partner in the value pass. */
size_t trv_http_script_mark_args_code(trv_http_script_engine_t *e);
void trv_http_script_start_args_code(trv_http_script_engine_t *e);
size_t trv_http_script_full_name_len_code(trv_http_script_engine_t *e);
void trv_http_script_full_name_code(trv_http_script_engine_t *e);
void trv_http_script_regex_start_code(trv_http_script_engine_t *e);
void trv_http_script_regex_end_code(trv_http_script_engine_t *e);
void trv_http_script_return_code(trv_http_script_engine_t *e);
void trv_http_script_break_code(trv_http_script_engine_t *e);
void trv_http_script_if_code(trv_http_script_engine_t *e);
void trv_http_script_equal_code(trv_http_script_engine_t *e);
void trv_http_script_not_equal_code(trv_http_script_engine_t *e);
void trv_http_script_file_code(trv_http_script_engine_t *e);
void trv_http_script_complex_value_code(trv_http_script_engine_t *e);
void trv_http_script_complex_value_end_code(trv_http_script_engine_t *e);
void trv_http_script_value_code(trv_http_script_engine_t *e);
void trv_http_script_set_var_code(trv_http_script_engine_t *e);
void trv_http_script_var_set_handler_code(trv_http_script_engine_t *e);
void trv_http_script_var_code(trv_http_script_engine_t *e);
void trv_http_script_nop_code(trv_http_script_engine_t *e);
}

#endif
