#ifndef TRV_JSON_H_INCLUDED
#define TRV_JSON_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Structured data: trees of typed items built from declaration tables,
 * rendered as JSON in one buffer; an event-driven JSON parser and the
 * in-place decoder of JSON string escapes.
 */

extern "C" {

/* item types */
#define TRV_DATA_OBJECT 0
#define TRV_DATA_LIST 1
#define TRV_DATA_STRING 2
#define TRV_DATA_INTEGER 3
#define TRV_DATA_BOOLEAN 4
#define TRV_DATA_NULL 5

typedef struct trv_data_item_s trv_data_item_t;

typedef struct {
    /* the first child */
    trv_data_item_t *item;
    /* the last child, whose next field receives the next one */
    trv_data_item_t *next;
} trv_data_obj_t;

struct trv_data_item_s {
    trv_data_item_t *next;
    trv_str_t name;
    unsigned type;

    union {
        trv_data_obj_t object;
        trv_str_t string;
        int64_t integer;
        unsigned boolean;
    } data;
};

/* bytes of data that an item of each type carries */
extern const size_t trv_data_sizes[];

/* a handler's result that leaves its row out of the object */
#define TRV_DATA_SKIP ((trv_data_item_t *) -1)

typedef trv_data_item_t *(*trv_data_handler_pt)(uintptr_t data,
                                                trv_pool_t *pool, void *ctx);

typedef struct {
    trv_str_t name;
    trv_data_handler_pt handler;
    uintptr_t data;
} trv_data_decl_t;

#define trv_data_null_decl                                                     \
    {                                                                          \
        trv_null_string, NULL, 0                                               \
    }

trv_data_item_t *trv_data_new_item(trv_pool_t *pool, unsigned type);
void trv_data_add_item(trv_data_item_t *obj, trv_str_t *name,
                       trv_data_item_t *item);

trv_data_item_t *trv_data_obj_handler(uintptr_t data, trv_pool_t *pool,
                                      void *ctx);
/* fields: an array of trv_str_t to keep, NULL for all */
trv_data_item_t *trv_data_obj_fields_handler(uintptr_t data, trv_pool_t *pool,
                                             void *ctx, trv_array_t *fields);
trv_data_item_t *trv_data_number_handler(uintptr_t data, trv_pool_t *pool,
                                         void *ctx);
trv_data_item_t *trv_data_string_handler(uintptr_t data, trv_pool_t *pool,
                                         void *ctx);
trv_data_item_t *trv_data_boolean_handler(uintptr_t data, trv_pool_t *pool,
                                          void *ctx);
/* data points to a trv_time_t */
trv_data_item_t *trv_data_time_handler(uintptr_t data, trv_pool_t *pool,
                                       void *ctx);
trv_data_item_t *trv_data_struct_int64_handler(uintptr_t data, trv_pool_t *pool,
                                               void *ctx);
trv_data_item_t *trv_data_struct_int_handler(uintptr_t data, trv_pool_t *pool,
                                             void *ctx);
trv_data_item_t *trv_data_struct_atomic_handler(uintptr_t data,
                                                trv_pool_t *pool, void *ctx);
trv_data_item_t *trv_data_struct_str_handler(uintptr_t data, trv_pool_t *pool,
                                             void *ctx);
trv_data_item_t *trv_data_struct_boolean_handler(uintptr_t data,
                                                 trv_pool_t *pool, void *ctx);

typedef struct {
    /* the most bytes the item renders to, -1 when that overflows */
    int64_t (*length)(trv_data_item_t *item);
    u_char *(*encode)(u_char *p, trv_data_item_t *item);
} trv_json_encode_t;

extern const trv_json_encode_t trv_json_encode[];

trv_buf_t *trv_json_render(trv_pool_t *pool, trv_data_item_t *item);

typedef enum {
    trv_json_ctx_none = 0,
    trv_json_ctx_object,
    trv_json_ctx_array
} trv_json_container_e;

typedef enum {
    TRV_JSON_OBJECT_OPEN = 0,
    TRV_JSON_OBJECT_CLOSE,
    TRV_JSON_ARRAY_OPEN,
    TRV_JSON_ARRAY_CLOSE,
    TRV_JSON_KEY,
    TRV_JSON_VALUE_STRING,
    TRV_JSON_VALUE_NUMBER,
    TRV_JSON_VALUE_BOOL,
    TRV_JSON_VALUE_NULL
} trv_json_event_e;

typedef enum {
    trv_json_start = 0,
    trv_json_done,
    trv_json_object,
    trv_json_object_next,
    trv_json_object_name_separator,
    trv_json_value,
    trv_json_object_value_separator,
    trv_json_array_value_separator,
    trv_json_array,
    trv_json_string,
    trv_json_number_minus,
    trv_json_number_int,
    trv_json_number_int_zero,
    trv_json_number_frac,
    trv_json_number_frac_digit,
    trv_json_number_exp,
    trv_json_number_exp_plusminus,
    trv_json_number_exp_digit,
    trv_json_escaped,
    trv_json_escaped_hex,
    trv_json_surrogate_start,
    trv_json_surrogate_u,
    trv_json_surrogate_hex,
    trv_json_true_t,
    trv_json_true_tr,
    trv_json_true_tru,
    trv_json_false_f,
    trv_json_false_fa,
    trv_json_false_fal,
    trv_json_false_fals,
    trv_json_null_n,
    trv_json_null_nu,
    trv_json_null_nul
} trv_json_state_e;

static_assert(trv_json_null_nul == 32, "the parser has 33 states");

/* a handler's result: skip what the event opened (see trv_json_parse_ctx) */
#define TRV_JSON_SKIP -7

#define TRV_JSON_MAX_DEPTH 64

typedef struct trv_json_ctx_s trv_json_ctx_t;

typedef trv_int_t (*trv_json_handler_pt)(trv_json_ctx_t *ctx,
                                         trv_json_event_e event,
                                         trv_str_t *value);

struct trv_json_ctx_s {
    trv_json_state_e state;
    trv_json_container_e *stack;
    trv_uint_t depth;
    trv_uint_t max_depth;
    uint32_t codepoint;
    trv_uint_t hex_left;
    trv_int_t skip_until_depth;
    trv_pool_t *pool;
    trv_json_handler_pt handler;
    void *data;
    unsigned in_key : 1;
};

/*
 * Parses one whole document, calling handler for every event with a value
 * pointing into text.  TRV_OK; TRV_DECLINED for a document that is not
 * valid or not complete; TRV_ERROR; or a handler's own code.
 */
trv_int_t trv_json_parse(trv_pool_t *pool, trv_str_t *text,
                         trv_json_handler_pt handler, void *data);

void trv_json_ctx_init(trv_json_ctx_t *ctx, trv_pool_t *pool);
trv_int_t trv_json_parse_ctx(trv_json_ctx_t *ctx, u_char *data, size_t len);

trv_int_t trv_json_unescape_string(trv_str_t *str);
trv_int_t trv_json_hex_digit(u_char ch);
}

#endif
