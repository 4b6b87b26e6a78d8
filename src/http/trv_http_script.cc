/*
 * Compiles strings with variables and captures into small programs, and runs programs that build
 * text or rewrite a request. trv_http_script_compile splits a source into pieces and appends a
 * length record and a value record for each; trv_http_script_run then measures with the length
 * array, allocates, and fills the buffer with the value array. The codes share one engine, which
 * holds ip, the output position and its end, and a stack of values at sp. A code must move ip past
 * its own record, jump, or point it at the exit word, because the next function pointer is read
 * from there. Rewrite codes depend on their order: a regex start sets up the buffer that the
 * matching regex end consumes.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * The script engine.  A program is a flat byte array of code records, each
 * beginning with the function that runs it; a run calls the function at ip
 * until the word at ip is null.  String builders come as two arrays, one of
 * length codes and one of value codes, run one after the other.
 */

static trv_int_t trv_http_script_init_arrays(trv_http_script_compile_t *sc);
static trv_int_t trv_http_script_done(trv_http_script_compile_t *sc);
static trv_int_t trv_http_script_add_copy_code(trv_http_script_compile_t *sc,
                                               trv_str_t *value,
                                               trv_uint_t last);
static trv_int_t trv_http_script_add_var_code(trv_http_script_compile_t *sc,
                                              trv_str_t *name);
static trv_int_t trv_http_script_add_args_code(trv_http_script_compile_t *sc);
static trv_int_t trv_http_script_add_capture_code(trv_http_script_compile_t *sc,
                                                  trv_uint_t n);
static trv_int_t
trv_http_script_add_full_name_code(trv_http_script_compile_t *sc);

// A lone null word that works as an empty program. Pointing ip at it ends a run loop from within
// any code, without knowing where the real program ends.
uintptr_t trv_http_script_exit_code = (uintptr_t) NULL;

/* the records keep every function pointer 8-byte aligned */
static_assert(sizeof(trv_http_script_copy_code_t) == 16);
static_assert(sizeof(trv_http_script_var_code_t) == 16);
static_assert(sizeof(trv_http_script_copy_capture_code_t) == 16);
static_assert(sizeof(trv_http_script_full_name_code_t) == 16);
static_assert(sizeof(trv_http_script_regex_code_t) == 72);
static_assert(sizeof(trv_http_script_regex_end_code_t) == 16);
static_assert(sizeof(trv_http_script_return_code_t) == 64);
static_assert(sizeof(trv_http_script_if_code_t) == 24);
static_assert(sizeof(trv_http_script_file_code_t) == 16);
static_assert(sizeof(trv_http_script_complex_value_code_t) == 16);
static_assert(sizeof(trv_http_script_value_code_t) == 32);
static_assert(sizeof(trv_http_script_var_handler_code_t) == 24);

/*
 * Length codes share the first word of a record with value codes; the word
 * is stored as a code pointer and called with the type it was made from.
 */

static inline trv_http_script_code_pt
trv_http_script_len_code(trv_http_script_len_code_pt code)
{
    return reinterpret_cast<trv_http_script_code_pt>(
        reinterpret_cast<void (*)(void)>(code));
}

// Calls the length code at ip with its true return type. ip is not moved here; the called code
// moves it, so a loop over this function ends only if each code steps past its record.
static inline size_t
trv_http_script_run_len_code(trv_http_script_engine_t *e)
{
    trv_http_script_code_pt code;

    code = *(trv_http_script_code_pt *) e->ip;

    return reinterpret_cast<trv_http_script_len_code_pt>(
        reinterpret_cast<void (*)(void)>(code))(e);
}

static inline u_char *
trv_http_script_exit_ip(void)
{
    return (u_char *) &trv_http_script_exit_code;
}

// Stops the program and records a 500 status. The calling code must return at once and leave ip
// alone, since a later change of ip would undo the stop.
static inline void
trv_http_script_fail(trv_http_script_engine_t *e)
{
    e->ip = trv_http_script_exit_ip();
    e->status = TRV_HTTP_INTERNAL_SERVER_ERROR;
}

// Writes the length and the data pointer and leaves the other flags of the slot as they were. The
// text is shared, not copied, so it has to outlive the stack slot.
static inline void
trv_http_script_set_value(trv_http_variable_value_t *v, u_char *data,
                          size_t len)
{
    v->len = len;
    v->data = data;
}

/* the value one code reads: cached after a flush, else flushed here */
static inline trv_http_variable_value_t *
trv_http_script_get_var(trv_http_script_engine_t *e, trv_uint_t index)
{
    if (e->flushed) {
        return trv_http_get_indexed_variable(e->request, index);
    }

    return trv_http_get_flushed_variable(e->request, index);
}

/* compilation */

trv_uint_t
trv_http_script_variables_count(trv_str_t *value)
{
    trv_uint_t i, n;

    // Counts dollar signs, not names: "$1/$host" gives 2, while the compiler counts just one named
    // variable there. The result is therefore an upper estimate of the named variables.
    for (n = 0, i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}

// Walks the source once and emits records in source order. With compile_args set, "/a/$1?x=$host"
// becomes the text "/a/", capture 1, the arguments mark, the text "x=" and the variable host. A
// failure part way leaves the records already added in the arrays, so the arrays are not usable
// after TRV_ERROR.
trv_int_t
trv_http_script_compile(trv_http_script_compile_t *sc)
{
    u_char ch;
    trv_str_t name;
    trv_uint_t i, n, bracket;

    if (trv_http_script_init_arrays(sc) != TRV_OK) {
        return TRV_ERROR;
    }

    for (i = 0; i < sc->source->len; /* void */) {

        name.len = 0;

        if (sc->source->data[i] == '$') {

            // A dollar sign at the very end has nothing to name and is refused, which also keeps
            // the next read inside the source.
            if (++i == sc->source->len) {
                goto invalid_variable;
            }

            ch = sc->source->data[i];

            // A capture is a single digit, so "$10" means capture 1 followed by the text "0". "$0"
            // does not match here and is read as a variable named "0".
            if (ch >= '1' && ch <= '9') {
                n = ch - '0';

                // Bit n of the mask stands for capture n. In "$1-$1" the second use finds bit 1
                // already set and raises dup_capture.
                if (sc->captures_mask & ((trv_uint_t) 1 << n)) {
                    sc->dup_capture = 1;
                }

                sc->captures_mask |= (trv_uint_t) 1 << n;

                if (trv_http_script_add_capture_code(sc, n) != TRV_OK) {
                    return TRV_ERROR;
                }

                // Holds the highest capture number, not how many are used: "$3" alone gives 3.
                if (n > sc->ncaptures) {
                    sc->ncaptures = n;
                }

                i++;

                continue;
            }

            if (ch == '{') {
                bracket = 1;

                if (++i == sc->source->len) {
                    goto invalid_variable;
                }

            } else {
                bracket = 0;
            }

            name.data = &sc->source->data[i];

            for (/* void */; i < sc->source->len; i++, name.len++) {
                ch = sc->source->data[i];

                // The brace ends the name without being counted in name.len, and i moves past it
                // because the break skips the loop's own step. Clearing bracket records that the
                // name was closed.
                if (ch == '}' && bracket) {
                    i++;
                    bracket = 0;
                    break;
                }

                if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_') {
                    continue;
                }

                break;
            }

            // Still set when the name ran into the end of the source or into a character no name
            // may hold, so "${a-b}" fails here just as "${a" does.
            if (bracket) {
                trv_conf_log_error(TRV_LOG_EMERG, sc->cf, 0,
                                   "the closing bracket in \"%V\" "
                                   "variable is missing",
                                   &name);
                return TRV_ERROR;
            }

            // Reached for input such as "$-" or "${}", where no name character follows.
            if (name.len == 0) {
                goto invalid_variable;
            }

            sc->variables++;

            if (trv_http_script_add_var_code(sc, &name) != TRV_OK) {
                return TRV_ERROR;
            }

            continue;
        }

        // The first question mark splits the path from the arguments and is not copied as text.
        // Clearing compile_args makes any later one ordinary text, so "/a?b?c" is split once.
        if (sc->source->data[i] == '?' && sc->compile_args) {
            sc->args = 1;
            sc->compile_args = 0;

            if (trv_http_script_add_args_code(sc) != TRV_OK) {
                return TRV_ERROR;
            }

            i++;

            continue;
        }

        name.data = &sc->source->data[i];

        while (i < sc->source->len) {

            if (sc->source->data[i] == '$') {
                break;
            }

            // args is raised even when the question mark stays in the text, so the caller can
            // learn that the string already carries arguments.
            if (sc->source->data[i] == '?') {
                sc->args = 1;

                if (sc->compile_args) {
                    break;
                }
            }

            i++;
            name.len++;
        }

        // Sums the literal bytes alone; the bytes of variables and captures are unknown until a
        // request is run.
        sc->size += name.len;

        // The last argument is true when this text reaches the end of the source, which lets a
        // wanted terminating NUL share its record.
        if (trv_http_script_add_copy_code(sc, &name, i == sc->source->len) !=
            TRV_OK) {
            return TRV_ERROR;
        }
    }

    return trv_http_script_done(sc);

invalid_variable:

    trv_conf_log_error(TRV_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return TRV_ERROR;
}

// Creates just the arrays the caller left null, so several strings can be appended to one program.
// The sizes are first guesses, as the arrays can grow later.
static trv_int_t
trv_http_script_init_arrays(trv_http_script_compile_t *sc)
{
    trv_uint_t n;

    if (sc->flushes && *sc->flushes == NULL) {
        n = sc->variables ? sc->variables : 1;
        *sc->flushes = trv_array_create(sc->cf->pool, n, sizeof(trv_uint_t));
        if (*sc->flushes == NULL) {
            return TRV_ERROR;
        }
    }

    if (*sc->lengths == NULL) {
        // Allows two text records and one variable record for each variable, plus the final null
        // word. Two variables give 2 * (2 * 16 + 16) + 8 = 104 bytes.
        n = sc->variables * (2 * sizeof(trv_http_script_copy_code_t) +
                             sizeof(trv_http_script_var_code_t)) +
            sizeof(uintptr_t);

        *sc->lengths = trv_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == NULL) {
            return TRV_ERROR;
        }
    }

    if (*sc->values == NULL) {
        // The same guess plus the source text, which is stored inside the value records, rounded
        // up to a whole word. Two variables and a 10-byte source give 96 + 8 + 10 + 7 = 121,
        // rounded down to 120.
        n = (sc->variables * (2 * sizeof(trv_http_script_copy_code_t) +
                              sizeof(trv_http_script_var_code_t)) +
             sizeof(uintptr_t) + sc->source->len + sizeof(uintptr_t) - 1) &
            ~(sizeof(uintptr_t) - 1);

        *sc->values = trv_array_create(sc->cf->pool, n, 1);
        if (*sc->values == NULL) {
            return TRV_ERROR;
        }
    }

    // Up to here the field was the caller's estimate for sizing; from here on it counts the named
    // variables really found.
    sc->variables = 0;

    return TRV_OK;
}

// Closes the program in a fixed order: the NUL, then the full-name step, then the null word. The
// full-name step takes the text built so far, so the NUL has to be in place before it, and nothing
// after the null word would run.
static trv_int_t
trv_http_script_done(trv_http_script_compile_t *sc)
{
    trv_str_t zero;
    uintptr_t *code;

    // Still set when the source did not end in literal text, as in "/a/$host", so the NUL needs a
    // one-byte text record of its own.
    if (sc->zero) {
        zero.len = 1;
        zero.data = (u_char *) "\0";

        if (trv_http_script_add_copy_code(sc, &zero, 0) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (sc->conf_prefix || sc->root_prefix) {
        if (trv_http_script_add_full_name_code(sc) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    // The null word is added on request only. A caller that wants to append more records leaves
    // the flag clear and must end the program itself.
    if (sc->complete_lengths) {
        code = (uintptr_t *) trv_http_script_start_code(
            sc->cf->pool, sc->lengths, sizeof(uintptr_t));
        if (code == NULL) {
            return TRV_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    if (sc->complete_values) {
        code = (uintptr_t *) trv_http_script_add_code(
            *sc->values, sizeof(uintptr_t), &sc->main);
        if (code == NULL) {
            return TRV_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    return TRV_OK;
}

// Reserves size bytes at the end of the array, creating it on first use. Elements are one byte
// wide, so size is in bytes, and the returned room has to be filled by the caller.
void *
trv_http_script_start_code(trv_pool_t *pool, trv_array_t **codes, size_t size)
{
    if (*codes == NULL) {
        *codes = trv_array_create(pool, 256, 1);
        if (*codes == NULL) {
            return NULL;
        }
    }

    return trv_array_push_n(*codes, size);
}

// The last argument is the address of a pointer into the array, not a record. When growth moves
// the array from 0x1000 to 0x3000, a pointer at 0x1040 becomes 0x3040. A null address, or a null
// pointer at that address, is left alone. Other pointers into the array are not corrected.
void *
trv_http_script_add_code(trv_array_t *codes, size_t size, void *code)
{
    u_char **p;
    uintptr_t elts;
    void *rv;

    elts = (uintptr_t) codes->elts;

    rv = trv_array_push_n(codes, size);
    if (rv == NULL) {
        return NULL;
    }

    /* the array moved: keep the caller's pointer into it on its record */
    if (code && elts != (uintptr_t) codes->elts) {
        p = (u_char **) code;

        if (*p) {
            *p = (u_char *) ((uintptr_t) *p + ((uintptr_t) codes->elts - elts));
        }
    }

    return rv;
}

static trv_int_t
trv_http_script_add_copy_code(trv_http_script_compile_t *sc, trv_str_t *value,
                              trv_uint_t last)
{
    u_char *p;
    size_t size, len, zero;
    trv_http_script_copy_code_t *code;

    // Both records must count the NUL, or the value pass would write one byte more than was
    // measured.
    zero = (sc->zero && last);
    len = value->len + zero;

    code = (trv_http_script_copy_code_t *) trv_http_script_start_code(
        sc->cf->pool, sc->lengths, sizeof(trv_http_script_copy_code_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_len_code(trv_http_script_copy_len_code);
    code->len = len;

    // The text follows the record directly, and the total is rounded up so the next function
    // pointer stays aligned: 5 bytes of text take 16 + 5 = 21, stored as 24.
    // trv_http_script_copy_code repeats this sum to find the next record.
    size = (sizeof(trv_http_script_copy_code_t) + len + sizeof(uintptr_t) - 1) &
           ~(sizeof(uintptr_t) - 1);

    code = (trv_http_script_copy_code_t *) trv_http_script_add_code(
        *sc->values, size, &sc->main);
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_copy_code;
    code->len = len;

    p = trv_cpymem((u_char *) code + sizeof(trv_http_script_copy_code_t),
                   value->data, value->len);

    if (zero) {
        *p = '\0';
        // Tells trv_http_script_done that the NUL is already placed, so it does not add a second
        // one.
        sc->zero = 0;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_script_add_var_code(trv_http_script_compile_t *sc, trv_str_t *name)
{
    trv_int_t index;
    trv_uint_t *p;
    trv_http_script_var_code_t *code;

    // The name is resolved to an index while the configuration is read, so a run does no lookup by
    // name.
    index = trv_http_get_variable_index(sc->cf, name);

    if (index == TRV_ERROR) {
        return TRV_ERROR;
    }

    // Collects the indices for trv_http_script_flush_no_cacheable_variables. A variable used twice
    // is listed twice, which merely clears the same flags again.
    if (sc->flushes) {
        p = (trv_uint_t *) trv_array_push(*sc->flushes);
        if (p == NULL) {
            return TRV_ERROR;
        }

        *p = index;
    }

    code = (trv_http_script_var_code_t *) trv_http_script_start_code(
        sc->cf->pool, sc->lengths, sizeof(trv_http_script_var_code_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_len_code(trv_http_script_copy_var_len_code);
    code->index = (uintptr_t) index;

    code = (trv_http_script_var_code_t *) trv_http_script_add_code(
        *sc->values, sizeof(trv_http_script_var_code_t), &sc->main);
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_copy_var_code;
    code->index = (uintptr_t) index;

    return TRV_OK;
}

// Both records are a bare function pointer with no operands, so their codes step over one word.
static trv_int_t
trv_http_script_add_args_code(trv_http_script_compile_t *sc)
{
    uintptr_t *code;

    code = (uintptr_t *) trv_http_script_start_code(sc->cf->pool, sc->lengths,
                                                    sizeof(uintptr_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    *code = (uintptr_t) trv_http_script_mark_args_code;

    code = (uintptr_t *) trv_http_script_add_code(*sc->values,
                                                  sizeof(uintptr_t), &sc->main);
    if (code == NULL) {
        return TRV_ERROR;
    }

    *code = (uintptr_t) trv_http_script_start_args_code;

    return TRV_OK;
}

static trv_int_t
trv_http_script_add_capture_code(trv_http_script_compile_t *sc, trv_uint_t n)
{
    trv_http_script_copy_capture_code_t *code;

    code = (trv_http_script_copy_capture_code_t *) trv_http_script_start_code(
        sc->cf->pool, sc->lengths, sizeof(trv_http_script_copy_capture_code_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code =
        trv_http_script_len_code(trv_http_script_copy_capture_len_code);
    // Captures are kept as start and end offsets in pairs, so the record holds the slot of the
    // start: capture 2 is stored as 4 and uses slots 4 and 5.
    code->n = 2 * n;

    code = (trv_http_script_copy_capture_code_t *) trv_http_script_add_code(
        *sc->values, sizeof(trv_http_script_copy_capture_code_t), &sc->main);
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_copy_capture_code;
    code->n = 2 * n;

    return TRV_OK;
}

static trv_int_t
trv_http_script_add_full_name_code(trv_http_script_compile_t *sc)
{
    trv_http_script_full_name_code_t *code;

    code = (trv_http_script_full_name_code_t *) trv_http_script_start_code(
        sc->cf->pool, sc->lengths, sizeof(trv_http_script_full_name_code_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    // The prefix choice is stored in both records, since the measuring pass and the building pass
    // must use the same prefix.
    code->code = trv_http_script_len_code(trv_http_script_full_name_len_code);
    code->conf_prefix = sc->conf_prefix;

    code = (trv_http_script_full_name_code_t *) trv_http_script_add_code(
        *sc->values, sizeof(trv_http_script_full_name_code_t), &sc->main);
    if (code == NULL) {
        return TRV_ERROR;
    }

    code->code = trv_http_script_full_name_code;
    code->conf_prefix = sc->conf_prefix;

    return TRV_OK;
}

/* string building */

void
trv_http_script_flush_no_cacheable_variables(trv_http_request_t *r,
                                             trv_array_t *indices)
{
    trv_uint_t n, *index;

    if (indices == NULL) {
        return;
    }

    index = (trv_uint_t *) indices->elts;

    for (n = 0; n < indices->nelts; n++) {
        // Clearing valid together with not_found drops a remembered value and a remembered absence
        // alike. Variables without no_cacheable keep their result across the flush.
        if (r->variables[index[n]].no_cacheable) {
            r->variables[index[n]].valid = 0;
            r->variables[index[n]].not_found = 0;
        }
    }
}

// Builds the text in two passes and returns the position just after it, where the caller may fill
// the reserved bytes. Returns NULL when memory runs out or a value code failed, and value is then
// left untouched.
u_char *
trv_http_script_run(trv_http_request_t *r, trv_str_t *value, void *code_lengths,
                    size_t reserved, void *code_values)
{
    u_char *p, *data;
    size_t len, written;
    trv_uint_t i;
    trv_http_script_engine_t e;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    // Flushes once before both passes, over the whole variable table and not just the variables
    // this program names.
    for (i = 0; i < cmcf->variables.nelts; i++) {
        if (r->variables[i].no_cacheable) {
            r->variables[i].valid = 0;
            r->variables[i].not_found = 0;
        }
    }

    trv_memzero(&e, sizeof(trv_http_script_engine_t));

    e.ip = (u_char *) code_lengths;
    e.request = r;
    // Makes both passes read the cached values. If a volatile variable were evaluated again
    // between them, it could measure 3 bytes and then write 5.
    e.flushed = 1;

    len = 0;

    while (*(uintptr_t *) e.ip) {
        len += trv_http_script_run_len_code(&e);
    }

    data = (u_char *) trv_pnalloc(r->pool, len + reserved);
    if (data == NULL) {
        return NULL;
    }

    e.ip = (u_char *) code_values;
    e.pos = data;
    e.buf.data = data;
    e.buf.len = len + reserved;
    e.end = data + len + reserved;

    while (*(uintptr_t *) e.ip) {
        (*(trv_http_script_code_pt *) e.ip)(&e);
    }

    if (e.status) {
        return NULL;
    }

    // Taken from the real position, as the measured length may be larger: the arguments mark
    // counts one byte in the first pass, but its value code writes none.
    written = e.pos - e.buf.data;

    if (e.buf.data != data && reserved) {
        /* a full-name step made a new text: give it the reserved room */
        p = (u_char *) trv_pnalloc(r->pool, written + reserved);
        if (p == NULL) {
            return NULL;
        }

        e.pos = trv_cpymem(p, e.buf.data, written);
        e.buf.data = p;
    }

    value->data = e.buf.data;
    // The length includes the reserved bytes although they are not filled yet: 10 bytes of text
    // with 4 reserved give a length of 14, and the returned pointer is at offset 10.
    value->len = written + reserved;

    return e.pos;
}

trv_int_t
trv_http_script_check_length(trv_http_script_engine_t *e, size_t len)
{
    // A null end means that no limit was set, and any length is accepted. On failure the engine is
    // already stopped, so a caller just returns.
    if (e->end == NULL || (size_t) (e->end - e->pos) >= len) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ALERT, e->request->connection->log, 0,
                  "no buffer space in script copy");

    trv_http_script_fail(e);

    return TRV_ERROR;
}

/* the codes of string builders */

size_t
trv_http_script_copy_len_code(trv_http_script_engine_t *e)
{
    trv_http_script_copy_code_t *code;

    code = (trv_http_script_copy_code_t *) e->ip;

    // The step is fixed because the text itself is stored only in the value record.
    e->ip += sizeof(trv_http_script_copy_code_t);

    return code->len;
}

void
trv_http_script_copy_code(trv_http_script_engine_t *e)
{
    u_char *p;
    trv_http_script_copy_code_t *code;

    code = (trv_http_script_copy_code_t *) e->ip;

    // ip moves before the checks below, so a skipped record is still stepped over and a failed
    // length check can replace ip with the exit word.
    e->ip += (sizeof(trv_http_script_copy_code_t) + code->len +
              sizeof(uintptr_t) - 1) &
             ~(sizeof(uintptr_t) - 1);

    if (e->skip) {
        return;
    }

    if (trv_http_script_check_length(e, code->len) != TRV_OK) {
        return;
    }

    p = (u_char *) code + sizeof(trv_http_script_copy_code_t);

    e->pos = trv_cpymem(e->pos, p, code->len);
}

size_t
trv_http_script_copy_var_len_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *value;
    trv_http_script_var_code_t *code;

    code = (trv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_var_code_t);

    value = trv_http_script_get_var(e, code->index);

    // A missing variable counts as zero bytes, matching the value code, which writes nothing for
    // it.
    if (value && !value->not_found) {
        return value->len;
    }

    return 0;
}

void
trv_http_script_copy_var_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *value;
    trv_http_script_var_code_t *code;

    code = (trv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_var_code_t);

    if (e->skip) {
        return;
    }

    value = trv_http_script_get_var(e, code->index);

    // An absent or empty variable leaves the output as it is and is not an error, so "a$x-b"
    // becomes "a-b".
    if (value == NULL || value->not_found || value->len == 0) {
        return;
    }

    if (trv_http_script_check_length(e, value->len) != TRV_OK) {
        return;
    }

    e->pos = trv_cpymem(e->pos, value->data, value->len);
}

/* the pair of capture n, or false when the last match did not set it */
static trv_uint_t
trv_http_script_capture(trv_http_request_t *r, trv_uint_t n, u_char **start,
                        size_t *len)
{
    int *cap;

    // n is a slot number, already doubled. With ncaptures at 4, slot 2 passes because 3 is below
    // 4, while slot 4 is refused. A count of 0, set after a failed match, refuses every capture.
    if (n + 1 >= r->ncaptures || r->captures == NULL) {
        return 0;
    }

    cap = r->captures;

    if (cap[n] < 0 || cap[n + 1] < cap[n]) {
        return 0;
    }

    *start = &r->captures_data[cap[n]];
    *len = cap[n + 1] - cap[n];

    return 1;
}

size_t
trv_http_script_copy_capture_len_code(trv_http_script_engine_t *e)
{
    size_t len;
    u_char *p;
    trv_http_request_t *r;
    trv_http_script_copy_capture_code_t *code;

    code = (trv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_copy_capture_code_t);

    r = e->request;

    if (!trv_http_script_capture(r, code->n, &p, &len)) {
        return 0;
    }

    // Given a null target, trv_escape_uri counts the bytes to escape, and each grows from one byte
    // to three. So 10 bytes with 3 to escape need 10 + 2 * 3 = 16.
    if ((e->is_args || e->quote) && (r->quoted_uri || r->plus_in_uri)) {
        return len + 2 * trv_escape_uri(NULL, p, len, TRV_ESCAPE_ARGS);
    }

    return len;
}

void
trv_http_script_copy_capture_code(trv_http_script_engine_t *e)
{
    size_t len, need;
    u_char *p;
    trv_http_request_t *r;
    trv_http_script_copy_capture_code_t *code;

    code = (trv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_copy_capture_code_t);

    r = e->request;

    if (!trv_http_script_capture(r, code->n, &p, &len)) {
        return;
    }

    // This test has to stay the same as the one in the length code, or captures would be measured
    // plain and written escaped.
    if ((e->is_args || e->quote) && (r->quoted_uri || r->plus_in_uri)) {
        need = len + 2 * trv_escape_uri(NULL, p, len, TRV_ESCAPE_ARGS);

        if (trv_http_script_check_length(e, need) != TRV_OK) {
            return;
        }

        e->pos = (u_char *) trv_escape_uri(e->pos, p, len, TRV_ESCAPE_ARGS);

    } else {
        if (trv_http_script_check_length(e, len) != TRV_OK) {
            return;
        }

        e->pos = trv_cpymem(e->pos, p, len);
    }
}

size_t
trv_http_script_mark_args_code(trv_http_script_engine_t *e)
{
    // Set in the measuring pass too, so captures after the question mark are measured in their
    // escaped form, just as the value pass writes them.
    e->is_args = 1;
    e->ip += sizeof(uintptr_t);

    return 1;
}

void
trv_http_script_start_args_code(trv_http_script_engine_t *e)
{
    e->is_args = 1;
    // Remembers where the arguments begin in the output. No question mark is written, so
    // trv_http_script_regex_end_code can split the buffer at this point without removing anything.
    e->args = e->pos;
    e->ip += sizeof(uintptr_t);
}

size_t
trv_http_script_full_name_len_code(trv_http_script_engine_t *e)
{
    trv_http_script_full_name_code_t *code;

    code = (trv_http_script_full_name_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_full_name_code_t);

    // Counts the whole prefix on top of the text already measured.
    return code->conf_prefix ? trv_cycle->conf_prefix.len
                             : trv_cycle->prefix.len;
}

void
trv_http_script_full_name_code(trv_http_script_engine_t *e)
{
    trv_str_t value, *prefix;
    trv_http_script_full_name_code_t *code;

    code = (trv_http_script_full_name_code_t *) e->ip;

    // Hands over everything built so far as one name, including the terminating NUL if one was
    // compiled in.
    value.data = e->buf.data;
    value.len = e->pos - e->buf.data;

    prefix = code->conf_prefix ? (trv_str_t *) &trv_cycle->conf_prefix
                               : (trv_str_t *) &trv_cycle->prefix;

    if (trv_get_full_name(e->request->pool, prefix, &value) != TRV_OK) {
        trv_http_script_fail(e);
        return;
    }

    // The engine switches to the resulting text, which may be in another buffer, and end equals
    // pos. With no room left, a later record that writes bytes would fail, so this step has to
    // come last.
    e->buf = value;
    e->pos = value.data + value.len;
    e->end = e->pos;

    e->ip += sizeof(trv_http_script_full_name_code_t);
}

/* the codes of rewrite programs */

void
trv_http_script_regex_start_code(trv_http_script_engine_t *e)
{
    // Matches a subject and then takes one of four ways: pushes a test result, jumps past the
    // replacement, ends the program with a status, or prepares the buffer that the following value
    // records fill until trv_http_script_regex_end_code.
    int *cap;
    size_t len;
    trv_int_t rc;
    trv_uint_t n;
    trv_http_request_t *r;
    trv_http_script_engine_t le;
    trv_http_script_regex_code_t *code;

    code = (trv_http_script_regex_code_t *) e->ip;

    r = e->request;

    if (code->uri) {
        e->line = r->uri;

    } else {
        // Popping leaves sp on the freed slot, and the test branches below write their result
        // there, so the stack keeps its depth.
        e->sp--;
        e->line.len = e->sp->len;
        e->line.data = e->sp->data;
    }

    rc = trv_http_regex_exec(r, code->regex, &e->line);

    if (rc == TRV_DECLINED) {
        if (e->log || (r->connection->log->log_level & TRV_LOG_DEBUG_HTTP)) {
            trv_log_error(TRV_LOG_NOTICE, r->connection->log, 0,
                          "\"%V\" does not match \"%V\"", &code->name,
                          &e->line);
        }

        // Forgets the captures of an earlier match, so a later "$1" yields nothing instead of
        // stale text.
        r->ncaptures = 0;

        if (code->test) {
            // A negative test succeeds because nothing matched and pushes "1"; a plain test pushes
            // an empty string, which trv_http_script_true takes as false.
            if (code->negative_test) {
                trv_http_script_set_value(e->sp, (u_char *) "1", 1);

            } else {
                trv_http_script_set_value(e->sp, (u_char *) "", 0);
            }

            e->sp++;

            e->ip += sizeof(trv_http_script_regex_code_t);
            return;
        }

        // next is a distance in bytes from the start of this record, so it has to cover this
        // record and the replacement records to be skipped.
        e->ip += code->next;
        return;
    }

    if (rc == TRV_ERROR) {
        trv_http_script_fail(e);
        return;
    }

    if (e->log || (r->connection->log->log_level & TRV_LOG_DEBUG_HTTP)) {
        trv_log_error(TRV_LOG_NOTICE, r->connection->log, 0,
                      "\"%V\" matches \"%V\"", &code->name, &e->line);
    }

    if (code->test) {
        if (code->negative_test) {
            trv_http_script_set_value(e->sp, (u_char *) "", 0);

        } else {
            trv_http_script_set_value(e->sp, (u_char *) "1", 1);
        }

        e->sp++;

        e->ip += sizeof(trv_http_script_regex_code_t);
        return;
    }

    // With a redirect the program goes on, as the target still has to be built; a status without
    // one ends it here.
    if (code->status) {
        e->status = code->status;

        if (!code->redirect) {
            e->ip = trv_http_script_exit_ip();
            return;
        }
    }

    // The URI is about to be replaced, so the unparsed form no longer describes it. uri_changed is
    // the flag that trv_http_script_break_code tests later.
    if (code->uri) {
        r->internal = 1;
        r->valid_unparsed_uri = 0;

        if (code->break_cycle) {
            r->valid_location = 0;
            r->uri_changed = 0;

        } else {
            r->uri_changed = 1;
        }
    }

    // Without a length program the size is the literal bytes plus each set group once: size 4 with
    // groups of 3 and 5 bytes gives 12. A replacement that repeats a group needs the length
    // program instead.
    if (code->lengths == NULL) {
        len = code->size;
        cap = r->captures;

        /* the whole match is not part of the replacement */
        for (n = 2; cap && n + 1 < r->ncaptures; n += 2) {
            if (cap[n] < 0 || cap[n + 1] < cap[n]) {
                continue;
            }

            len += cap[n + 1] - cap[n];

            if (code->uri && (r->quoted_uri || r->plus_in_uri)) {
                len += 2 * trv_escape_uri(NULL, &r->captures_data[cap[n]],
                                          cap[n + 1] - cap[n], TRV_ESCAPE_ARGS);
            }
        }

    } else {
        // A separate engine does the measuring, so ip, the stack and the output of the running one
        // stay untouched.
        trv_memzero(&le, sizeof(trv_http_script_engine_t));

        le.ip = (u_char *) code->lengths->elts;
        le.line = e->line;
        le.request = r;
        // Must equal the quote value given to e below, or captures would be measured and written
        // with different escaping.
        le.quote = code->redirect;

        len = 0;

        while (*(uintptr_t *) le.ip) {
            len += trv_http_script_run_len_code(&le);
        }
    }

    // Makes room for the old arguments and one separator, which trv_http_script_regex_end_code
    // appends. 7 bytes of arguments add 8.
    if (code->add_args && r->args.len) {
        len += r->args.len + 1;
    }

    e->buf.len = len;
    e->buf.data = (u_char *) trv_pnalloc(r->pool, len);
    if (e->buf.data == NULL) {
        trv_http_script_fail(e);
        return;
    }

    e->quote = code->redirect;
    // Clears what an earlier replacement may have left, so captures before the question mark are
    // not escaped as arguments.
    e->is_args = 0;

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    e->ip += sizeof(trv_http_script_regex_code_t);
}

void
trv_http_script_regex_end_code(trv_http_script_engine_t *e)
{
    // Finishes the replacement text in e->buf. A redirect turns it into a Location header;
    // otherwise it is split into URI and arguments.
    u_char *dst, *src;
    trv_table_elt_t *h;
    trv_http_request_t *r;
    trv_http_script_regex_end_code_t *code;

    code = (trv_http_script_regex_end_code_t *) e->ip;

    r = e->request;

    e->quote = 0;
    e->is_args = 0;

    if (code->redirect) {

        // Decoding is done in place, with both pointers starting at the same byte.
        dst = e->buf.data;
        src = e->buf.data;

        trv_unescape_uri(&dst, &src, e->pos - e->buf.data,
                         TRV_UNESCAPE_REDIRECT);

        // If decoding stopped early, the rest is moved down unchanged behind the decoded part. The
        // areas may overlap, hence a move and not a copy.
        if (src < e->pos) {
            dst = trv_movemem(dst, src, e->pos - src);
        }

        e->pos = dst;

        if (code->add_args && r->args.len) {
            if (trv_http_script_check_length(e, r->args.len + 1) != TRV_OK) {
                return;
            }

            *e->pos++ = (u_char) (code->args ? '&' : '?');
            e->pos = trv_cpymem(e->pos, r->args.data, r->args.len);
        }

        e->buf.len = e->pos - e->buf.data;

        if (e->log || (r->connection->log->log_level & TRV_LOG_DEBUG_HTTP)) {
            trv_log_error(TRV_LOG_NOTICE, r->connection->log, 0,
                          "rewritten redirect: \"%V\"", &e->buf);
        }

        // An earlier Location entry stays in the header list, but its hash is zeroed while the new
        // entry gets 1.
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = NULL;
        }

        h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (h == NULL) {
            trv_http_script_fail(e);
            return;
        }

        h->hash = 1;
        h->next = NULL;
        trv_str_set(&h->key, "Location");
        // The header shares the text in the request pool; nothing is copied, so the buffer must
        // not be changed afterwards.
        h->value = e->buf;
        h->lowcase_key = NULL;

        r->headers_out.location = h;

        e->ip += sizeof(trv_http_script_regex_end_code_t);
        return;
    }

    // The saved position divides one buffer into two strings. If "/b" and "x=1" were written and
    // old arguments "y=2" are added, the URI is "/b" and the arguments are "x=1&y=2".
    if (e->args) {
        e->buf.len = e->args - e->buf.data;

        if (code->add_args && r->args.len) {
            if (trv_http_script_check_length(e, r->args.len + 1) != TRV_OK) {
                return;
            }

            *e->pos++ = '&';
            e->pos = trv_cpymem(e->pos, r->args.data, r->args.len);
        }

        // Replaced only after the old arguments have been copied into the buffer, since the copy
        // above reads them from r->args.
        r->args.len = e->pos - e->args;
        r->args.data = e->args;

        // Without this, the next replacement in the same program would be split at a position in
        // the old buffer.
        e->args = NULL;

    } else {
        e->buf.len = e->pos - e->buf.data;

        // The replacement had no arguments of its own, so the old ones are either kept as they are
        // or dropped.
        if (!code->add_args) {
            r->args.len = 0;
        }
    }

    if (e->log || (r->connection->log->log_level & TRV_LOG_DEBUG_HTTP)) {
        trv_log_error(TRV_LOG_NOTICE, r->connection->log, 0,
                      "rewritten data: \"%V\", args: \"%V\"", &e->buf,
                      &r->args);
    }

    if (code->uri) {
        r->uri = e->buf;

        // An empty result, for example from a replacement made solely of an unset capture, ends
        // the program with a 500 status.
        if (r->uri.len == 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "the rewritten URI has a zero length");
            trv_http_script_fail(e);
            return;
        }

        // The extension was taken from the old URI, so it is derived again once the new one is in
        // place.
        trv_http_set_exten(r);
    }

    e->ip += sizeof(trv_http_script_regex_end_code_t);
}

void
trv_http_script_return_code(trv_http_script_engine_t *e)
{
    trv_http_script_return_code_t *code;

    code = (trv_http_script_return_code_t *) e->ip;

    // Statuses below 400, and any status with a text, are sent from here, and the result of
    // sending becomes the engine status. A bare error such as 404 is only handed back through
    // e->status.
    if (code->status < TRV_HTTP_BAD_REQUEST || code->text.value.len ||
        code->text.lengths) {
        e->status =
            trv_http_send_response(e->request, code->status, NULL, &code->text);

    } else {
        e->status = code->status;
    }

    e->ip = trv_http_script_exit_ip();
}

void
trv_http_script_break_code(trv_http_script_engine_t *e)
{
    trv_http_request_t *r;

    r = e->request;

    // Cancels a pending URI change made earlier in the program. Without such a change
    // valid_location is left alone.
    if (r->uri_changed) {
        r->valid_location = 0;
        r->uri_changed = 0;
    }

    e->ip = trv_http_script_exit_ip();
}

/* a condition is false when it is empty or exactly "0" */
static trv_uint_t
trv_http_script_true(trv_http_variable_value_t *v)
{
    // "" and "0" are false, while "00", "0.0" and a single space are true.
    return v->len && (v->len != 1 || v->data[0] != '0');
}

void
trv_http_script_if_code(trv_http_script_engine_t *e)
{
    trv_http_script_if_code_t *code;

    code = (trv_http_script_if_code_t *) e->ip;

    e->sp--;

    if (trv_http_script_true(e->sp)) {
        // A null loc_conf means the block has no configuration of its own, and the request keeps
        // the current one.
        if (code->loc_conf) {
            e->request->loc_conf = code->loc_conf;
            trv_http_update_location_config(e->request);
        }

        e->ip += sizeof(trv_http_script_if_code_t);
        return;
    }

    // Jumps over the block; next is measured from the start of this record, not from its end.
    e->ip += code->next;
}

void
trv_http_script_equal_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *val, *res;

    // Takes two operands and leaves one: the top is popped and the result overwrites the one below
    // it, so the stack shrinks by one.
    e->sp--;
    val = e->sp;
    res = e->sp - 1;

    e->ip += sizeof(uintptr_t);

    // Comparing lengths first settles unequal sizes without reading the text. Two empty values are
    // equal without touching their data pointers, which may be null.
    if (val->len == res->len &&
        (val->len == 0 || trv_strncmp(res->data, val->data, res->len) == 0)) {
        *res = trv_http_variable_true_value;
        return;
    }

    *res = trv_http_variable_null_value;
}

void
trv_http_script_not_equal_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *val, *res;

    e->sp--;
    val = e->sp;
    res = e->sp - 1;

    e->ip += sizeof(uintptr_t);

    // The same test as in trv_http_script_equal_code with the two results swapped.
    if (val->len == res->len &&
        (val->len == 0 || trv_strncmp(res->data, val->data, res->len) == 0)) {
        *res = trv_http_variable_null_value;
        return;
    }

    *res = trv_http_variable_true_value;
}

void
trv_http_script_file_code(trv_http_script_engine_t *e)
{
    trv_err_t err;
    trv_uint_t ok, found;
    trv_file_info_t fi;
    trv_http_request_t *r;
    trv_http_variable_value_t *value;
    trv_http_script_file_code_t *code;

    code = (trv_http_script_file_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_file_code_t);

    // The path on top of the stack is replaced by the result, so the stack depth does not change.
    value = e->sp - 1;
    r = e->request;

    found = 0;

    /* the path carries its NUL; anything else names no file */
    if (value->len && value->data[value->len - 1] == '\0') {
        if (trv_file_info(value->data, &fi) != TRV_FILE_ERROR) {
            found = 1;

        } else {
            err = trv_errno;

            if (err == 0) {
                trv_http_script_fail(e);
                return;
            }

            // A path that does not exist or is too long is an ordinary answer and is not logged.
            // Other errors, such as a refused permission, are logged and then count as not found.
            if (err != TRV_ENOENT && err != TRV_ENOPATH &&
                err != TRV_ENAMETOOLONG) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, err,
                              "%s \"%s\" failed", trv_file_info_n, value->data);
            }
        }
    }

    // Odd op values are the negated tests, so a missing file makes "not a directory" true and "is
    // a directory" false.
    if (!found) {
        ok = code->op & 1;

    } else {
        switch (code->op) {

        case trv_http_script_file_plain:
        case trv_http_script_file_not_plain:
            ok = trv_is_file(&fi) ? 1 : 0;
            break;

        case trv_http_script_file_dir:
        case trv_http_script_file_not_dir:
            ok = trv_is_dir(&fi) ? 1 : 0;
            break;

        case trv_http_script_file_exists:
        case trv_http_script_file_not_exists:
            ok = (trv_is_file(&fi) || trv_is_dir(&fi) || trv_is_link(&fi)) ? 1
                                                                           : 0;
            break;

        default: /* executable */
            ok = trv_is_exec(&fi) ? 1 : 0;
            break;
        }

        // Flips the answer for the negated tests: a directory found under
        // trv_http_script_file_not_dir goes from 1 to 0.
        ok ^= code->op & 1;
    }

    *value = ok ? trv_http_variable_true_value : trv_http_variable_null_value;
}

void
trv_http_script_complex_value_code(trv_http_script_engine_t *e)
{
    // Measures a value, allocates its buffer and pushes it while still empty. The value records
    // that follow write the text into it, and trv_http_script_complex_value_end_code then settles
    // the length.
    size_t len;
    trv_http_script_engine_t le;
    trv_http_script_complex_value_code_t *code;

    code = (trv_http_script_complex_value_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_complex_value_code_t);

    trv_memzero(&le, sizeof(trv_http_script_engine_t));

    // Without a length program the exit word stands in, so the loop below ends at once with length
    // 0.
    le.ip = code->lengths ? (u_char *) code->lengths->elts
                          : trv_http_script_exit_ip();
    le.line = e->line;
    le.request = e->request;
    // The escaping state is carried over, since the value records will run under e and must write
    // what was measured here.
    le.quote = e->quote;
    le.is_args = e->is_args;

    len = 0;

    while (*(uintptr_t *) le.ip) {
        len += trv_http_script_run_len_code(&le);
    }

    e->buf.len = len;
    e->buf.data = (u_char *) trv_pnalloc(e->request->pool, len);
    if (e->buf.data == NULL) {
        trv_http_script_fail(e);
        return;
    }

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    trv_http_script_set_value(e->sp, e->buf.data, e->buf.len);
    e->sp++;
}

void
trv_http_script_complex_value_end_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *value;

    e->ip += sizeof(uintptr_t);

    value = e->sp - 1;

    // Cuts the measured length down to what was written, say from 12 to 11 when the arguments mark
    // counted a byte. This happens only while the value still points at the current buffer.
    if (value->data == e->buf.data) {
        value->len = e->pos - e->buf.data;
    }
}

void
trv_http_script_value_code(trv_http_script_engine_t *e)
{
    trv_http_script_value_code_t *code;

    code = (trv_http_script_value_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_value_code_t);

    // The record keeps the address of the text as an integer. The text is not copied, so it has to
    // live as long as the program and the values made from it.
    trv_http_script_set_value(e->sp, (u_char *) code->text_data,
                              code->text_len);
    e->sp++;
}

void
trv_http_script_set_var_code(trv_http_script_engine_t *e)
{
    trv_http_request_t *r;
    trv_http_variable_value_t *v;
    trv_http_script_var_code_t *code;

    code = (trv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_var_code_t);

    r = e->request;

    e->sp--;

    v = &r->variables[code->index];

    // The variable shares the text of the popped value; only the length and the pointer are
    // copied.
    v->len = e->sp->len;
    v->data = e->sp->data;
    v->valid = 1;
    // Keeps the assigned value from being cleared by the flush at the start of
    // trv_http_script_run.
    v->no_cacheable = 0;
    v->not_found = 0;
}

void
trv_http_script_var_set_handler_code(trv_http_script_engine_t *e)
{
    trv_http_script_var_handler_code_t *code;

    code = (trv_http_script_var_handler_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_var_handler_code_t);

    e->sp--;

    // The handler is given the slot just popped. The next push overwrites that slot, so a handler
    // must copy what it wants to keep.
    code->handler(e->request, e->sp, code->data);
}

void
trv_http_script_var_code(trv_http_script_engine_t *e)
{
    trv_http_variable_value_t *value;
    trv_http_script_var_code_t *code;

    code = (trv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(trv_http_script_var_code_t);

    // Goes straight to the flushed read, whatever e->flushed says, so a rewrite step sees changes
    // made by earlier steps.
    value = trv_http_get_flushed_variable(e->request, code->index);

    // A missing variable pushes the null value instead of nothing, because the code that follows
    // will pop one value in either case.
    if (value && !value->not_found) {
        *e->sp = *value;

    } else {
        *e->sp = trv_http_variable_null_value;
    }

    e->sp++;
}

void
trv_http_script_nop_code(trv_http_script_engine_t *e)
{
    // Takes up one word and leaves the output and the stack alone.
    e->ip += sizeof(uintptr_t);
}
