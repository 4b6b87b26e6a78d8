/*
 * Turns trees of typed data items into JSON text, and reads JSON text with a byte-driven state
 * machine that reports events to a handler. For output, handlers walk tables of declarations and
 * build items from a pool; trv_json_render then measures the tree and writes it into one buffer.
 * Measuring has to come first, because that pass is the one that checks item types and sizes the
 * buffer. For input, trv_json_parse_ctx keeps its state, container stack and skip depth in the
 * context and hands out raw slices of the input, which trv_json_unescape_string can decode in
 * place afterwards.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_json.h"

/* data items */

const size_t trv_data_sizes[] = {
    sizeof(trv_data_obj_t), /* object */
    sizeof(trv_data_obj_t), /* list */
    sizeof(trv_str_t),      /* string */
    sizeof(int64_t),        /* integer */
    8,                      /* boolean */
    0                       /* null */
};

static_assert(sizeof(trv_data_obj_t) == 16 && sizeof(trv_str_t) == 16,
              "containers and strings carry 16 bytes");

// The item type is a direct index into both trv_data_sizes and trv_json_encode, so the two tables
// must list the types in the same order, and a new type needs a row in each.
#define TRV_DATA_TYPES (sizeof(trv_data_sizes) / sizeof(trv_data_sizes[0]))

// NULL stands for an unknown type as well as for a failed allocation, so a caller cannot tell the
// two apart.
trv_data_item_t *
trv_data_new_item(trv_pool_t *pool, unsigned type)
{
    trv_data_item_t *item;

    if (type >= TRV_DATA_TYPES) {
        return NULL;
    }

    item = trv_pcalloc_type<trv_data_item_t>(pool);
    if (item == NULL) {
        return NULL;
    }

    item->type = type;

    return item;
}

// Appends in constant time: in the container, data.object.item is the first child and
// data.object.next the last one. The link to the following sibling lives in the item itself, so an
// item can belong to one container at a time. A parent that is neither object nor list is left
// untouched, and the item is not added.
void
trv_data_add_item(trv_data_item_t *obj, trv_str_t *name, trv_data_item_t *item)
{
    trv_data_obj_t *o;

    if (obj->type != TRV_DATA_OBJECT && obj->type != TRV_DATA_LIST) {
        return;
    }

    // Copies the length and pointer, not the text, so the name's bytes must outlive the item. List
    // members are added with a NULL name.
    if (name) {
        item->name = *name;
    }

    // Cuts any old link, since the new last child must end the chain that the renderer follows.
    item->next = NULL;

    o = &obj->data.object;

    if (o->next == NULL) {
        o->item = item;

    } else {
        o->next->next = item;
    }

    o->next = item;
}

// A NULL list means no filter and accepts every name, while a list with no elements accepts none.
// Lengths are compared first, so "ab" does not select "abc".
static trv_uint_t
trv_data_field_wanted(trv_array_t *fields, trv_str_t *name)
{
    trv_uint_t i;
    trv_str_t *f;

    if (fields == NULL) {
        return 1;
    }

    f = (trv_str_t *) fields->elts;

    for (i = 0; i < fields->nelts; i++) {
        if (f[i].len == name->len &&
            trv_strncmp(f[i].data, name->data, name->len) == 0) {
            return 1;
        }
    }

    return 0;
}

// Builds an object from an array of declarations that ends with an empty name; without that
// terminator the walk would run past the array. Each handler gets its own declaration's data and
// the shared ctx. Members keep the order of the table, not the order of the requested fields.
trv_data_item_t *
trv_data_obj_fields_handler(uintptr_t data, trv_pool_t *pool, void *ctx,
                            trv_array_t *fields)
{
    trv_data_decl_t *decl;
    trv_data_item_t *obj, *item;

    obj = trv_data_new_item(pool, TRV_DATA_OBJECT);
    if (obj == NULL) {
        return NULL;
    }

    for (decl = (trv_data_decl_t *) data; decl->name.len; decl++) {

        if (!trv_data_field_wanted(fields, &decl->name)) {
            continue;
        }

        item = decl->handler(decl->data, pool, ctx);

        // One failed member fails the whole object. A handler that merely has nothing to report
        // must return TRV_DATA_SKIP, which leaves the member out, rather than NULL.
        if (item == NULL) {
            return NULL;
        }

        if (item == TRV_DATA_SKIP) {
            continue;
        }

        trv_data_add_item(obj, &decl->name, item);
    }

    return obj;
}

// Has the signature of a declaration handler, so a declaration whose data points to another table
// yields a nested object. The field filter is not passed down and applies to the top level alone.
trv_data_item_t *
trv_data_obj_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    return trv_data_obj_fields_handler(data, pool, ctx, NULL);
}

static trv_data_item_t *
trv_data_integer(trv_pool_t *pool, int64_t value)
{
    trv_data_item_t *item;

    item = trv_data_new_item(pool, TRV_DATA_INTEGER);
    if (item) {
        item->data.integer = value;
    }

    return item;
}

static trv_data_item_t *
trv_data_boolean(trv_pool_t *pool, unsigned value)
{
    trv_data_item_t *item;

    item = trv_data_new_item(pool, TRV_DATA_BOOLEAN);
    if (item) {
        item->data.boolean = value;
    }

    return item;
}

// Copies the text into the pool, so the source may be a stack buffer or memory that changes later.
// An empty value allocates nothing beyond the item.
static trv_data_item_t *
trv_data_string(trv_pool_t *pool, trv_str_t *value)
{
    trv_data_item_t *item;

    item = trv_data_new_item(pool, TRV_DATA_STRING);
    if (item == NULL) {
        return NULL;
    }

    item->data.string.len = value->len;

    if (value->len) {
        item->data.string.data = (u_char *) trv_pnalloc(pool, value->len);
        if (item->data.string.data == NULL) {
            return NULL;
        }

        trv_memcpy(item->data.string.data, value->data, value->len);
    }

    return item;
}

// Here data is the number itself, not a pointer to it. The cast through intptr_t keeps the sign
// where pointers are narrower than 64 bits.
trv_data_item_t *
trv_data_number_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    (void) ctx;
    return trv_data_integer(pool, (int64_t) (intptr_t) data);
}

trv_data_item_t *
trv_data_string_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    (void) ctx;
    return trv_data_string(pool, (trv_str_t *) data);
}

trv_data_item_t *
trv_data_boolean_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    (void) ctx;
    return trv_data_boolean(pool, data ? 1 : 0);
}

// Formats the trv_time_t that data points to as UTC. The fraction appears when msec is not zero: 7
// gives ".007", while 0 gives no fraction at all.
trv_data_item_t *
trv_data_time_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    u_char *p;
    trv_tm_t tm;
    trv_time_t *t;
    trv_str_t value;
    // Sized for a year with as many digits as a 64-bit integer can have.
    u_char text[sizeof("-9223372036854775808-12-31T23:59:59.999Z")];

    (void) ctx;

    t = (trv_time_t *) data;

    trv_gmtime(t->sec, &tm);

    p = trv_sprintf(text, "%4d-%02d-%02dT%02d:%02d:%02d", tm.trv_tm_year,
                    tm.trv_tm_mon, tm.trv_tm_mday, tm.trv_tm_hour,
                    tm.trv_tm_min, tm.trv_tm_sec);

    if (t->msec) {
        p = trv_sprintf(p, ".%03ui", t->msec % 1000);
    }

    *p++ = 'Z';

    value.data = text;
    value.len = p - text;

    // The text lives on this stack frame; returning it is possible because trv_data_string makes
    // its own copy.
    return trv_data_string(pool, &value);
}

// For the trv_data_struct handlers, data is a byte offset into the structure at ctx, so one static
// table can describe many instances. The field must have exactly the type the handler reads;
// memcpy spares it any alignment demand.
trv_data_item_t *
trv_data_struct_int64_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    int64_t value;

    trv_memcpy(&value, (u_char *) ctx + data, sizeof(int64_t));
    return trv_data_integer(pool, value);
}

trv_data_item_t *
trv_data_struct_int_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    trv_int_t value;

    trv_memcpy(&value, (u_char *) ctx + data, sizeof(trv_int_t));
    return trv_data_integer(pool, value);
}

// The relaxed load orders nothing else, so several counters read one after another may belong to
// slightly different moments.
trv_data_item_t *
trv_data_struct_atomic_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    trv_atomic_uint_t value;

    /* a counter that other processes change: one atomic read */
    value = __atomic_load_n((trv_atomic_t *) ((u_char *) ctx + data),
                            __ATOMIC_RELAXED);

    return trv_data_integer(pool, value);
}

trv_data_item_t *
trv_data_struct_str_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    return trv_data_string(pool, (trv_str_t *) ((u_char *) ctx + data));
}

// Reads a whole trv_uint_t, so it does not suit a bit-field or a narrower flag. Any value other
// than zero becomes true.
trv_data_item_t *
trv_data_struct_boolean_handler(uintptr_t data, trv_pool_t *pool, void *ctx)
{
    trv_uint_t value;

    trv_memcpy(&value, (u_char *) ctx + data, sizeof(trv_uint_t));
    return trv_data_boolean(pool, value ? 1 : 0);
}

/* rendering */

#define TRV_JSON_MAX_LENGTH INT64_MAX

/* a + b, or -1 when either is -1 or the sum passes the largest length */
static int64_t
trv_json_add(int64_t a, int64_t b)
{
    // The sign tests run first, so b is not negative when the subtraction is made and the check
    // itself cannot overflow. With b equal to 2, a may be at most INT64_MAX - 2.
    if (a < 0 || b < 0 || a > TRV_JSON_MAX_LENGTH - b) {
        return -1;
    }

    return a + b;
}

// Returns an upper bound for the encoded size, or -1. The type check guards the table lookup, and
// trv_json_item_encode relies on it having passed for the same item.
static int64_t
trv_json_item_length(trv_data_item_t *item)
{
    if (item->type >= TRV_DATA_TYPES) {
        return -1;
    }

    return trv_json_encode[item->type].length(item);
}

// Does no checks of type or space; the same tree must have been measured successfully and must not
// change in between.
static u_char *
trv_json_item_encode(u_char *p, trv_data_item_t *item)
{
    return trv_json_encode[item->type].encode(p, item);
}

static int64_t
trv_json_str_length(trv_str_t *s)
{
    /* the text, its escapes and the two double quotes */
    return trv_json_add((int64_t) s->len,
                        (int64_t) trv_escape_json(NULL, s->data, s->len) + 2);
}

static u_char *
trv_json_str_encode(u_char *p, trv_str_t *s)
{
    *p++ = '"';
    // Given a destination, trv_escape_json returns the end of what it wrote as an integer, hence
    // the cast. Given NULL, as in trv_json_str_length, it returns the count of extra bytes.
    p = (u_char *) trv_escape_json(p, s->data, s->len);
    *p++ = '"';

    return p;
}

// Recurses through trv_json_item_length. For {"a":true} it adds 2 for the braces, 3 for the quoted
// name, 1 for the colon and 5 for the boolean, which gives 11, though the text takes 10 because a
// boolean is counted as "false".
static int64_t
trv_json_container_length(trv_data_item_t *item)
{
    int64_t len;
    trv_data_item_t *child;

    // The opening and closing brackets, which an empty container has too.
    len = 2;

    for (child = item->data.object.item; child; child = child->next) {

        if (child != item->data.object.item) {
            len = trv_json_add(len, 1);
        }

        if (item->type == TRV_DATA_OBJECT) {
            /* the name, its quotes and the colon */
            len = trv_json_add(len, trv_json_str_length(&child->name));
            len = trv_json_add(len, 1);
        }

        len = trv_json_add(len, trv_json_item_length(child));

        // A -1 from any addend survives the later additions, so one test per child is enough.
        if (len < 0) {
            return -1;
        }
    }

    return len;
}

// Must write the same punctuation that trv_json_container_length counted; a byte added here and
// not there would overrun the buffer.
static u_char *
trv_json_container_encode(u_char *p, trv_data_item_t *item)
{
    trv_data_item_t *child;

    *p++ = (item->type == TRV_DATA_OBJECT) ? '{' : '[';

    for (child = item->data.object.item; child; child = child->next) {

        if (child != item->data.object.item) {
            *p++ = ',';
        }

        if (item->type == TRV_DATA_OBJECT) {
            p = trv_json_str_encode(p, &child->name);
            *p++ = ':';
        }

        p = trv_json_item_encode(p, child);
    }

    *p++ = (item->type == TRV_DATA_OBJECT) ? '}' : ']';

    return p;
}

static int64_t
trv_json_string_length(trv_data_item_t *item)
{
    return trv_json_str_length(&item->data.string);
}

static u_char *
trv_json_string_encode(u_char *p, trv_data_item_t *item)
{
    return trv_json_str_encode(p, &item->data.string);
}

// Counts the longest integer text instead of formatting the value twice, so shorter numbers leave
// unused room at the end of the buffer.
static int64_t
trv_json_integer_length(trv_data_item_t *item)
{
    (void) item;
    return TRV_INT64_LEN;
}

static u_char *
trv_json_integer_encode(u_char *p, trv_data_item_t *item)
{
    return trv_sprintf(p, "%L", item->data.integer);
}

// The longer of the two words; true leaves one byte unused.
static int64_t
trv_json_boolean_length(trv_data_item_t *item)
{
    (void) item;
    return sizeof("false") - 1;
}

static u_char *
trv_json_boolean_encode(u_char *p, trv_data_item_t *item)
{
    if (item->data.boolean) {
        return trv_cpymem(p, "true", sizeof("true") - 1);
    }

    return trv_cpymem(p, "false", sizeof("false") - 1);
}

static int64_t
trv_json_null_length(trv_data_item_t *item)
{
    (void) item;
    return sizeof("null") - 1;
}

static u_char *
trv_json_null_encode(u_char *p, trv_data_item_t *item)
{
    (void) item;
    return trv_cpymem(p, "null", sizeof("null") - 1);
}

const trv_json_encode_t trv_json_encode[] = {
    {trv_json_container_length, trv_json_container_encode}, /* object */
    {trv_json_container_length, trv_json_container_encode}, /* list */
    {trv_json_string_length, trv_json_string_encode},
    {trv_json_integer_length, trv_json_integer_encode},
    {trv_json_boolean_length, trv_json_boolean_encode},
    {trv_json_null_length, trv_json_null_encode},
};

// Checks the number of rows but not their order, which has to be kept by hand.
static_assert(sizeof(trv_json_encode) / sizeof(trv_json_encode[0]) ==
                  TRV_DATA_TYPES,
              "one renderer per item type");

// Returns a buffer whose last marks the real end of the text. Take the size from there, since the
// allocated size is an upper bound. NULL means an unknown item type, a length out of range or no
// memory.
trv_buf_t *
trv_json_render(trv_pool_t *pool, trv_data_item_t *item)
{
    int64_t len;
    trv_buf_t *b;

    len = trv_json_item_length(item);

    // The second test matters where size_t is 32 bits wide and the cast below would cut the
    // length.
    if (len < 0 || (uint64_t) len > SIZE_MAX) {
        return NULL;
    }

    b = trv_create_temp_buf(pool, (size_t) len);
    if (b == NULL) {
        return NULL;
    }

    b->last = trv_json_item_encode(b->last, item);

    return b;
}

/* parsing */

trv_int_t
trv_json_hex_digit(u_char ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }

    // Folds upper case onto lower case: 'F' is 0x46 and becomes 0x66, which gives 15. No byte
    // outside A-F and a-f lands in the range tested next.
    ch |= 0x20;

    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }

    return -1;
}

// Prepares a context for a new document. A caller may change max_depth afterwards, but before the
// first container is opened, because the stack is allocated then with that many entries.
void
trv_json_ctx_init(trv_json_ctx_t *ctx, trv_pool_t *pool)
{
    /* the handler and its data are the caller's, set before or after */

    ctx->state = trv_json_start;
    ctx->stack = NULL;
    ctx->depth = 0;
    ctx->max_depth = TRV_JSON_MAX_DEPTH;
    ctx->codepoint = 0;
    ctx->hex_left = 0;
    // Zero cannot mean "not skipping", because it is the depth at which a skipped outermost
    // container ends.
    ctx->skip_until_depth = -1;
    ctx->pool = pool;
    ctx->in_key = 0;
}

// Parses a complete text in one call. TRV_OK means that it held exactly one JSON value with
// optional white space around it; the handler may already have seen events when another code comes
// back.
trv_int_t
trv_json_parse(trv_pool_t *pool, trv_str_t *text, trv_json_handler_pt handler,
               void *data)
{
    trv_json_ctx_t ctx;

    ctx.handler = handler;
    ctx.data = data;

    trv_json_ctx_init(&ctx, pool);

    return trv_json_parse_ctx(&ctx, text->data, text->len);
}

/* delivers one event, unless skipping; a skip request starts a skip */
static trv_int_t
trv_json_emit(trv_json_ctx_t *ctx, trv_json_event_e event, u_char *start,
              u_char *end)
{
    trv_int_t rc;
    trv_str_t value;

    // Skipped input still goes through the whole state machine, so malformed text is refused there
    // too; it just raises no events.
    if (ctx->skip_until_depth != -1) {
        return TRV_OK;
    }

    // The slice points into the input and is not zero terminated. Strings and keys come without
    // their quotes and with escapes still in place.
    value.data = start;
    value.len = end - start;

    rc = ctx->handler(ctx, event, &value);

    // Any other code than TRV_OK goes back to the parser, which stops and returns it to its own
    // caller.
    if (rc != TRV_JSON_SKIP) {
        return rc;
    }

    // The skip ends when a value is completed at the stored depth. Skipping [1,2] on its opening
    // at depth 1 stores 0, and the matching close brings the depth back to 0. That close event is
    // itself suppressed, as it is emitted before the skip is lifted.
    switch (event) {

    case TRV_JSON_OBJECT_OPEN:
    case TRV_JSON_ARRAY_OPEN:
        /* up to the end of the container just opened */
        ctx->skip_until_depth = ctx->depth - 1;
        break;

    // The depth does not change between a key and its value, so the value ends at this same depth,
    // even if it is a container that goes deeper meanwhile.
    case TRV_JSON_KEY:
        /* up to the end of the member's value */
        ctx->skip_until_depth = ctx->depth;
        break;

    case TRV_JSON_VALUE_STRING:
    case TRV_JSON_VALUE_NUMBER:
    case TRV_JSON_VALUE_BOOL:
    case TRV_JSON_VALUE_NULL:
        /* inside an array: the rest of it */
        if (ctx->depth && ctx->stack[ctx->depth - 1] == trv_json_ctx_array) {
            ctx->skip_until_depth = ctx->depth - 1;
        }
        break;

    default:
        break;
    }

    return TRV_OK;
}

/* after a whole value: what the container (or the document) expects next */
static void
trv_json_value_done(trv_json_ctx_t *ctx)
{
    // Runs after the event has been emitted and, for a container, after the depth has dropped.
    // Values nested inside the skipped part finish at a greater depth and leave the skip on.
    if (ctx->skip_until_depth == (trv_int_t) ctx->depth) {
        ctx->skip_until_depth = -1;
    }

    if (ctx->depth == 0) {
        ctx->state = trv_json_done;

    } else if (ctx->stack[ctx->depth - 1] == trv_json_ctx_object) {
        ctx->state = trv_json_object_value_separator;

    } else {
        ctx->state = trv_json_array_value_separator;
    }
}

// TRV_DECLINED reports nesting beyond the limit and TRV_ERROR a failed allocation. With max_depth
// at 2, [[1]] passes and [[[1]]] is refused at the third bracket.
static trv_int_t
trv_json_push(trv_json_ctx_t *ctx, trv_json_container_e type)
{
    if (ctx->depth >= ctx->max_depth) {
        return TRV_DECLINED;
    }

    // Allocated once, on the first container, so a document that is a lone scalar needs no stack.
    // The depth test above keeps later writes inside it.
    if (ctx->stack == NULL) {
        ctx->stack = (trv_json_container_e *) trv_palloc(
            ctx->pool, ctx->max_depth * sizeof(trv_json_container_e));
        if (ctx->stack == NULL) {
            return TRV_ERROR;
        }
    }

    ctx->stack[ctx->depth++] = type;

    return TRV_OK;
}

/* the next letter of true, false or null; the last one delivers the value */
static trv_int_t
trv_json_literal(trv_json_ctx_t *ctx, u_char ch, u_char *start, u_char *p)
{
    trv_int_t rc;
    trv_json_event_e event;

    static const struct {
        u_char expect;
        trv_json_state_e next;
    } letters[] = {
        {'r', trv_json_true_tr},    /* true_t */
        {'u', trv_json_true_tru},   /* true_tr */
        {'e', trv_json_done},       /* true_tru */
        {'a', trv_json_false_fa},   /* false_f */
        {'l', trv_json_false_fal},  /* false_fa */
        {'s', trv_json_false_fals}, /* false_fal */
        {'e', trv_json_done},       /* false_fals */
        {'u', trv_json_null_nu},    /* null_n */
        {'l', trv_json_null_nul},   /* null_nu */
        {'l', trv_json_done},       /* null_nul */
    };

    // The table is indexed by the distance from trv_json_true_t, so the literal states must stay
    // consecutive and in the order of the rows. This catches a wrong count, not a wrong order.
    static_assert(trv_json_null_nul - trv_json_true_t + 1 ==
                      sizeof(letters) / sizeof(letters[0]),
                  "one letter per literal state");

    const auto &l = letters[ctx->state - trv_json_true_t];

    if (ch != l.expect) {
        return TRV_DECLINED;
    }

    // In the table trv_json_done merely marks the last letter; the real next state is set by
    // trv_json_value_done.
    if (l.next != trv_json_done) {
        ctx->state = l.next;
        return TRV_OK;
    }

    // The true and false endings share one event, so the handler has to look at the text to tell
    // them apart.
    event = (ctx->state == trv_json_null_nul) ? TRV_JSON_VALUE_NULL
                                              : TRV_JSON_VALUE_BOOL;

    // The caller has not yet stepped over the last letter, so p + 1 is the end of the literal.
    rc = trv_json_emit(ctx, event, start, p + 1);
    trv_json_value_done(ctx);

    return rc;
}

#define trv_json_space(ch)                                                     \
    ((ch) == ' ' || (ch) == '\t' || (ch) == '\n' || (ch) == '\r')

// Feeds len bytes to the machine and may be called again with the next piece, as the context holds
// the state. TRV_DECLINED covers both malformed text and text that is well formed so far but
// incomplete. Each case either consumes a byte and continues, changes state and reads the same
// byte again, or returns.
trv_int_t
trv_json_parse_ctx(trv_json_ctx_t *ctx, u_char *data, size_t len)
{
    u_char ch, *p, *last, *start;
    trv_int_t rc, hex;
    trv_json_event_e event;
    trv_json_container_e type;

    if (data == NULL && len) {
        return TRV_ERROR;
    }

    // Once a document is complete the context takes no further input, not even white space; it
    // must be initialized again first.
    if (len == 0 || ctx->state == trv_json_done) {
        return TRV_DECLINED;
    }

    p = data;
    last = data + len;

    /* a token left unfinished by an earlier call goes on from here */
    start = data;

    while (p < last) {
        ch = *p;

        switch (ctx->state) {

        // Reached within the call that completed the document: trailing white space is allowed, a
        // second value is not.
        case trv_json_done:
            if (!trv_json_space(ch)) {
                return TRV_DECLINED;
            }

            p++;
            continue;

        case trv_json_start:
        case trv_json_value:
        value:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            switch (ch) {

            case '{':
            case '[':
                type = (ch == '{') ? trv_json_ctx_object : trv_json_ctx_array;

                rc = trv_json_push(ctx, type);
                if (rc != TRV_OK) {
                    return rc;
                }

                event =
                    (ch == '{') ? TRV_JSON_OBJECT_OPEN : TRV_JSON_ARRAY_OPEN;

                // The container is already on the stack when the handler runs, so it sees depth 1
                // for the outermost opening and depth 0 for the matching close.
                rc = trv_json_emit(ctx, event, p, p + 1);
                if (rc != TRV_OK) {
                    return rc;
                }

                ctx->state = (ch == '{') ? trv_json_object : trv_json_array;
                p++;
                continue;

            case '"':
                // Keys and string values share the string states; this flag decides at the closing
                // quote which event is raised and what comes next.
                ctx->in_key = 0;
                ctx->state = trv_json_string;
                // The slice begins after the quote, unlike numbers and literals, which include
                // their first byte.
                start = ++p;
                continue;

            case '-':
                ctx->state = trv_json_number_minus;
                break;

            case '0':
                ctx->state = trv_json_number_int_zero;
                break;

            case 't':
                ctx->state = trv_json_true_t;
                break;

            case 'f':
                ctx->state = trv_json_false_f;
                break;

            case 'n':
                ctx->state = trv_json_null_n;
                break;

            default:
                if (ch >= '1' && ch <= '9') {
                    ctx->state = trv_json_number_int;
                    break;
                }

                return TRV_DECLINED;
            }

            start = p++;
            continue;

        case trv_json_object:
        case trv_json_object_next:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            if (ch == '"') {
                ctx->in_key = 1;
                ctx->state = trv_json_string;
                start = ++p;
                continue;
            }

            // An empty object may close here. After a comma the state is trv_json_object_next, so
            // {"a":1,} is refused.
            if (ch == '}' && ctx->state == trv_json_object) {
                goto close;
            }

            return TRV_DECLINED;

        case trv_json_object_name_separator:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            if (ch != ':') {
                return TRV_DECLINED;
            }

            ctx->state = trv_json_value;
            p++;
            continue;

        case trv_json_object_value_separator:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            if (ch == ',') {
                ctx->state = trv_json_object_next;
                p++;
                continue;
            }

            if (ch == '}') {
                goto close;
            }

            return TRV_DECLINED;

        case trv_json_array:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            if (ch == ']') {
                goto close;
            }

            // This state exists to accept ']' at once for an empty array. The byte is handed on
            // unread to the value case.
            ctx->state = trv_json_value;
            goto value;

        case trv_json_array_value_separator:
            if (trv_json_space(ch)) {
                p++;
                continue;
            }

            if (ch == ',') {
                // Expects a value and not trv_json_array, so that [1,] is refused.
                ctx->state = trv_json_value;
                p++;
                continue;
            }

            if (ch == ']') {
                goto close;
            }

            return TRV_DECLINED;

        case trv_json_string:
            if (ch == '"') {
                if (ctx->in_key) {
                    rc = trv_json_emit(ctx, TRV_JSON_KEY, start, p);
                    ctx->state = trv_json_object_name_separator;

                } else {
                    rc = trv_json_emit(ctx, TRV_JSON_VALUE_STRING, start, p);
                    trv_json_value_done(ctx);
                }

                if (rc != TRV_OK) {
                    return rc;
                }

                p++;
                continue;
            }

            if (ch == '\\') {
                ctx->state = trv_json_escaped;

            } else if (ch < 0x20) {
                return TRV_DECLINED;
            }

            p++;
            continue;

        case trv_json_escaped:
            switch (ch) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ctx->state = trv_json_string;
                break;

            case 'u':
                ctx->codepoint = 0;
                // Counts the digits still to come; it is kept in the context so that an escape may
                // be split between calls.
                ctx->hex_left = 4;
                ctx->state = trv_json_escaped_hex;
                break;

            default:
                return TRV_DECLINED;
            }

            p++;
            continue;

        case trv_json_escaped_hex:
        case trv_json_surrogate_hex:
            hex = trv_json_hex_digit(ch);
            if (hex < 0) {
                return TRV_DECLINED;
            }

            // Four digits shift in four bits each, so the value stays within 0xffff. It serves to
            // check surrogates and is not delivered; decoding is left to trv_json_unescape_string.
            ctx->codepoint = (ctx->codepoint << 4) | (uint32_t) hex;
            p++;

            if (--ctx->hex_left) {
                continue;
            }

            if (ctx->state == trv_json_surrogate_hex) {
                /* the second half of a pair must be a low surrogate */
                if (ctx->codepoint < 0xdc00 || ctx->codepoint > 0xdfff) {
                    return TRV_DECLINED;
                }

                ctx->state = trv_json_string;
                continue;
            }

            if (ctx->codepoint >= 0xd800 && ctx->codepoint <= 0xdbff) {
                ctx->state = trv_json_surrogate_start;
                continue;
            }

            if (ctx->codepoint >= 0xdc00 && ctx->codepoint <= 0xdfff) {
                /* a low surrogate alone */
                return TRV_DECLINED;
            }

            ctx->state = trv_json_string;
            continue;

        case trv_json_surrogate_start:
            if (ch != '\\') {
                return TRV_DECLINED;
            }

            ctx->state = trv_json_surrogate_u;
            p++;
            continue;

        case trv_json_surrogate_u:
            if (ch != 'u') {
                return TRV_DECLINED;
            }

            ctx->codepoint = 0;
            ctx->hex_left = 4;
            ctx->state = trv_json_surrogate_hex;
            p++;
            continue;

        case trv_json_number_minus:
            if (ch == '0') {
                ctx->state = trv_json_number_int_zero;

            } else if (ch >= '1' && ch <= '9') {
                ctx->state = trv_json_number_int;

            } else {
                return TRV_DECLINED;
            }

            p++;
            continue;

        case trv_json_number_int:
            if (ch >= '0' && ch <= '9') {
                p++;
                continue;
            }

            [[fallthrough]];

        // Accepts no further digit after a leading zero. In [01] the number 0 is delivered first,
        // then the '1' is refused where a comma or bracket is expected.
        case trv_json_number_int_zero:
            if (ch == '.') {
                ctx->state = trv_json_number_frac;
                p++;
                continue;
            }

            if (ch == 'e' || ch == 'E') {
                ctx->state = trv_json_number_exp;
                p++;
                continue;
            }

            goto number;

        // At least one digit must follow the point, so "1." is refused; the same holds for an
        // exponent after its optional sign.
        case trv_json_number_frac:
            if (ch < '0' || ch > '9') {
                return TRV_DECLINED;
            }

            ctx->state = trv_json_number_frac_digit;
            p++;
            continue;

        case trv_json_number_frac_digit:
            if (ch >= '0' && ch <= '9') {
                p++;
                continue;
            }

            if (ch == 'e' || ch == 'E') {
                ctx->state = trv_json_number_exp;
                p++;
                continue;
            }

            goto number;

        case trv_json_number_exp:
            if (ch == '+' || ch == '-') {
                ctx->state = trv_json_number_exp_plusminus;
                p++;
                continue;
            }

            [[fallthrough]];

        case trv_json_number_exp_plusminus:
            if (ch < '0' || ch > '9') {
                return TRV_DECLINED;
            }

            ctx->state = trv_json_number_exp_digit;
            p++;
            continue;

        case trv_json_number_exp_digit:
            if (ch >= '0' && ch <= '9') {
                p++;
                continue;
            }

            goto number;

        case trv_json_true_t:
        case trv_json_true_tr:
        case trv_json_true_tru:
        case trv_json_false_f:
        case trv_json_false_fa:
        case trv_json_false_fal:
        case trv_json_false_fals:
        case trv_json_null_n:
        case trv_json_null_nu:
        case trv_json_null_nul:
            rc = trv_json_literal(ctx, ch, start, p);

            if (rc != TRV_OK) {
                return rc;
            }

            p++;
            continue;
        }

        /* an unknown state: the context was not set up by trv_json_ctx_init */
        return TRV_ERROR;

    number:

        /* the byte that ends a number is read again as what follows it */

        rc = trv_json_emit(ctx, TRV_JSON_VALUE_NUMBER, start, p);
        trv_json_value_done(ctx);

        if (rc != TRV_OK) {
            return rc;
        }

        // Leaves p in place. For [12] the ']' ends the number, which is delivered as "12", and the
        // next turn reads the ']' again as the end of the array.
        continue;

    close:

        type = (ch == '}') ? trv_json_ctx_object : trv_json_ctx_array;

        // The depth test has to come first, since without an open container there is no top entry,
        // and the stack may not even be allocated.
        if (ctx->depth == 0 || ctx->stack[ctx->depth - 1] != type) {
            return TRV_DECLINED;
        }

        // Must precede trv_json_value_done, which reads the parent's entry to choose the next
        // state and compares the depth to end a skip.
        ctx->depth--;

        event = (ch == '}') ? TRV_JSON_OBJECT_CLOSE : TRV_JSON_ARRAY_CLOSE;

        rc = trv_json_emit(ctx, event, p, p + 1);
        trv_json_value_done(ctx);

        if (rc != TRV_OK) {
            return rc;
        }

        p++;
    }

    // All bytes are consumed. The states listed with numbers are those in which the digits so far
    // already form a whole number; "-", "1." and "1e" are not among them.
    switch (ctx->state) {

    case trv_json_done:
        return TRV_OK;

    case trv_json_number_int:
    case trv_json_number_int_zero:
    case trv_json_number_frac_digit:
    case trv_json_number_exp_digit:
        // Inside a container a closing bracket is still owed, so the document cannot be complete
        // and the state is kept for the next piece.
        if (ctx->depth) {
            break;
        }

        /* a number that ends with the input ends the document */

        rc = trv_json_emit(ctx, TRV_JSON_VALUE_NUMBER, start, last);
        trv_json_value_done(ctx);

        return rc;

    default:
        break;
    }

    // More input may still complete the document; the context can be passed to trv_json_parse_ctx
    // again.
    return TRV_DECLINED;
}

/* four hexadecimal digits at p, or -1 */
static trv_int_t
trv_json_hex4(u_char *p, u_char *last)
{
    trv_int_t n, d;
    trv_uint_t i;

    // Fewer than four bytes left counts as an error, which keeps the loop inside the string.
    if (last - p < 4) {
        return -1;
    }

    n = 0;

    for (i = 0; i < 4; i++) {
        d = trv_json_hex_digit(p[i]);
        if (d < 0) {
            return -1;
        }

        n = (n << 4) | d;
    }

    return n;
}

// Decodes escapes in place, writing UTF-8 over the source, so the memory must be writable. Run it
// once per string: the three bytes \\n become \n, which a second pass would turn into a line feed.
// On an error the length is unchanged but the text may be partly rewritten.
trv_int_t
trv_json_unescape_string(trv_str_t *str)
{
    u_char ch, *p, *d, *last;
    trv_int_t lo;
    uint32_t cp;

    if (str->len == 0) {
        return TRV_OK;
    }

    if (str->data == NULL) {
        return TRV_ERROR;
    }

    /* the decoded form is never longer: d never passes p */

    p = str->data;
    d = str->data;
    last = str->data + str->len;

    while (p < last) {
        ch = *p++;

        // A bare quote or control character cannot occur inside a string that the parser
        // delivered, but the text may come from elsewhere.
        if (ch < 0x20 || ch == '"') {
            return TRV_ERROR;
        }

        if (ch != '\\') {
            *d++ = ch;
            continue;
        }

        // A backslash as the last byte has nothing to escape, and reading on would pass the end.
        if (p == last) {
            return TRV_ERROR;
        }

        ch = *p++;

        switch (ch) {
        case '"':
        case '\\':
        case '/':
            *d++ = ch;
            continue;
        case 'b':
            *d++ = '\b';
            continue;
        case 'f':
            *d++ = '\f';
            continue;
        case 'n':
            *d++ = '\n';
            continue;
        case 'r':
            *d++ = '\r';
            continue;
        case 't':
            *d++ = '\t';
            continue;
        case 'u':
            break;
        default:
            return TRV_ERROR;
        }

        lo = trv_json_hex4(p, last);
        if (lo < 0) {
            return TRV_ERROR;
        }

        cp = (uint32_t) lo;
        p += 4;

        // A low half with no high half before it has no UTF-8 form.
        if (cp >= 0xdc00 && cp <= 0xdfff) {
            return TRV_ERROR;
        }

        if (cp >= 0xd800 && cp <= 0xdbff) {
            /* a high surrogate: its low half must follow at once */

            if (last - p < 6 || p[0] != '\\' || p[1] != 'u') {
                return TRV_ERROR;
            }

            lo = trv_json_hex4(p + 2, last);
            // The lower bound also catches the -1 that trv_json_hex4 returns for a bad digit.
            if (lo < 0xdc00 || lo > 0xdfff) {
                return TRV_ERROR;
            }

            p += 6;

            cp = 0x10000 + ((cp - 0xd800) << 10) + ((uint32_t) lo - 0xdc00);

            *d++ = (u_char) (0xf0 | (cp >> 18));
            *d++ = (u_char) (0x80 | ((cp >> 12) & 0x3f));
            *d++ = (u_char) (0x80 | ((cp >> 6) & 0x3f));
            *d++ = (u_char) (0x80 | (cp & 0x3f));

        } else if (cp < 0x80) {
            *d++ = (u_char) cp;

        } else if (cp < 0x800) {
            *d++ = (u_char) (0xc0 | (cp >> 6));
            *d++ = (u_char) (0x80 | (cp & 0x3f));

        } else {
            *d++ = (u_char) (0xe0 | (cp >> 12));
            *d++ = (u_char) (0x80 | ((cp >> 6) & 0x3f));
            *d++ = (u_char) (0x80 | (cp & 0x3f));
        }
    }

    str->len = d - str->data;

    return TRV_OK;
}
