/*
 * Compiles configuration strings such as "/data/$host" once and evaluates the result for each
 * request. The lengths pointer of the compiled record steers what follows: null means the stored
 * text is the answer, otherwise the evaluator walks lengths, allocates, then walks values. The
 * setters place a record in a configuration field and hand it to the compiler, while the size and
 * predicate calls sit on top of the evaluator. A record must be compiled before it is evaluated,
 * since the setters allocate it without clearing it.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Complex values: configuration strings with variables and captures,
 * compiled once by the script compiler and evaluated per request with a
 * length pass, one allocation and a value pass.  A string without any
 * reference stays a constant and costs nothing per request.
 */

void
trv_http_script_flush_complex_value(trv_http_request_t *r,
                                    trv_http_complex_value_t *val)
{
    trv_uint_t *index;

    // The list of variable indexes is closed by -1; it is null when the compiled value recorded no
    // index to flush.
    index = val->flushes;

    if (index == NULL) {
        return;
    }

    while (*index != (trv_uint_t) -1) {

        // Clearing both flags makes the next read compute the variable again. Cacheable variables
        // keep the value they already have in this request.
        if (r->variables[*index].no_cacheable) {
            r->variables[*index].valid = 0;
            r->variables[*index].not_found = 0;
        }

        index++;
    }
}

trv_int_t
trv_http_complex_value(trv_http_request_t *r, trv_http_complex_value_t *val,
                       trv_str_t *value)
{
    size_t len;
    trv_http_script_code_pt code;
    trv_http_script_len_code_pt lcode;
    trv_http_script_engine_t e;

    if (val->lengths == NULL) {
        *value = val->value;
        return TRV_OK;
    }

    // The flush has to come before the length pass. Done between the passes, it could let a
    // variable grow after the buffer was sized.
    trv_http_script_flush_complex_value(r, val);

    trv_memzero(&e, sizeof(trv_http_script_engine_t));

    e.ip = (u_char *) val->lengths;
    e.request = r;
    e.flushed = 1;

    len = 0;

    // A null word of pointer size ends the code. The loop does not move e.ip, so each code must
    // step over itself and its data.
    while (*(uintptr_t *) e.ip) {
        code = *(trv_http_script_code_pt *) e.ip;
        // Length codes return a size but are stored under the type of value codes. The cast
        // restores the real signature before the call.
        lcode = reinterpret_cast<trv_http_script_len_code_pt>(
            reinterpret_cast<void (*)(void)>(code));
        len += lcode(&e);
    }

    // For "/data/$host" with host "a.org" the pass adds 6 and 5, so 11 bytes are allocated, with
    // no room for a terminating zero.
    value->len = len;
    value->data = (u_char *) trv_pnalloc(r->pool, len);
    if (value->data == NULL) {
        return TRV_ERROR;
    }

    /* flushed stays set: both passes read the same cached values */
    e.ip = (u_char *) val->values;
    e.pos = value->data;
    e.buf = *value;
    e.end = value->data + len;

    while (*(uintptr_t *) e.ip) {
        code = *(trv_http_script_code_pt *) e.ip;
        code(&e);
    }

    if (e.status) {
        return TRV_ERROR;
    }

    /* a full-name step may have made a new text */
    value->data = e.buf.data;
    // The final length is what was really written, measured from the buffer the engine ended with.
    value->len = e.pos - e.buf.data;

    return TRV_OK;
}

size_t
trv_http_complex_value_size(trv_http_request_t *r,
                            trv_http_complex_value_t *val, size_t default_value)
{
    ssize_t size;
    trv_str_t value;

    if (val == NULL) {
        return default_value;
    }

    // A constant has its number in u.size, which trv_http_set_complex_value_size_slot stores. A
    // value compiled through another setter has nothing there and must not be read this way.
    if (val->lengths == NULL) {
        return val->u.size;
    }

    if (trv_http_complex_value(r, val, &value) != TRV_OK) {
        return default_value;
    }

    size = trv_parse_size(&value);

    // A bad size from a variable is logged and replaced by the default, so the request goes on.
    if (size == TRV_ERROR) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "invalid size \"%V\"",
                      &value);
        return default_value;
    }

    return (size_t) size;
}

trv_int_t
trv_http_compile_complex_value(trv_http_compile_complex_value_t *ccv)
{
    trv_str_t *v;
    trv_uint_t i, n, nv, nc;
    trv_array_t flushes, lengths, values, *pf, *pl, *pv;
    trv_http_script_compile_t sc;

    v = ccv->value;

    nv = 0;
    nc = 0;

    // Captures are "$1" to "$9"; any other "$" counts as a variable. "$1-$host" gives nc = 1 and
    // nv = 1.
    for (i = 0; i < v->len; i++) {
        if (v->data[i] == '$') {
            if (i + 1 < v->len && v->data[i + 1] >= '1' &&
                v->data[i + 1] <= '9') {
                nc++;

            } else {
                nv++;
            }
        }
    }

    /* a value that begins with a variable is made absolute per request */
    if ((v->len == 0 || v->data[0] != '$') &&
        (ccv->conf_prefix || ccv->root_prefix)) {
        if (trv_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix) != TRV_OK) {
            return TRV_ERROR;
        }

        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    ccv->complex_value->value = *v;
    ccv->complex_value->flushes = NULL;
    ccv->complex_value->lengths = NULL;
    ccv->complex_value->values = NULL;

    if (nv == 0 && nc == 0) {
        return TRV_OK;
    }

    n = nv + 1;

    if (trv_array_init(&flushes, ccv->cf->pool, n, sizeof(trv_uint_t)) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    // Captures are not counted in this starting size: a value made of captures alone begins with
    // room for one pointer, the closing null.
    n = nv * (2 * sizeof(trv_http_script_copy_code_t) +
              sizeof(trv_http_script_var_code_t)) +
        sizeof(uintptr_t);

    if (trv_array_init(&lengths, ccv->cf->pool, n, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    // The literal text is stored among the value codes, so v->len is added and the sum rounded up
    // to a pointer multiple. With 8-byte pointers, 45 becomes (45 + 7) & ~7 = 48.
    n = (nv * (2 * sizeof(trv_http_script_copy_code_t) +
               sizeof(trv_http_script_var_code_t)) +
         sizeof(uintptr_t) + v->len + sizeof(uintptr_t) - 1) &
        ~(sizeof(uintptr_t) - 1);

    if (trv_array_init(&values, ccv->cf->pool, n, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    // The array headers live on this stack frame. Their elements come from cf->pool, and those
    // pointers are what the record keeps.
    pf = &flushes;
    pl = &lengths;
    pv = &values;

    trv_memzero(&sc, sizeof(trv_http_script_compile_t));

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &pl;
    sc.values = &pv;
    sc.variables = nv;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = ccv->conf_prefix;
    sc.root_prefix = ccv->root_prefix;

    if (trv_http_script_compile(&sc) != TRV_OK) {
        return TRV_ERROR;
    }

    // The closing -1 is what the flush loop stops at; n = nv + 1 above left a place for it.
    if (flushes.nelts) {
        trv_uint_t *last = (trv_uint_t *) trv_array_push(&flushes);
        if (last == NULL) {
            return TRV_ERROR;
        }

        *last = (trv_uint_t) -1;

        ccv->complex_value->flushes = (trv_uint_t *) flushes.elts;
    }

    ccv->complex_value->lengths = lengths.elts;
    ccv->complex_value->values = values.elts;

    return TRV_OK;
}

/* directive setters */

char *
trv_http_set_complex_value_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_http_complex_value_t **cv;
    trv_http_compile_complex_value_t ccv;

    cv = (trv_http_complex_value_t **) (p + cmd->offset);

    // Null and the unset mark both count as free here, so a module may create the field either
    // way.
    if (*cv != NULL && *cv != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    *cv = trv_palloc_type<trv_http_complex_value_t>(cf->pool);
    if (*cv == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

char *
trv_http_set_complex_value_zero_slot(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_http_complex_value_t **cv;
    trv_http_compile_complex_value_t ccv;

    cv = (trv_http_complex_value_t **) (p + cmd->offset);

    // A null field is taken as already set here, unlike in the plain slot, so the field must be
    // created as TRV_CONF_UNSET_PTR.
    if (*cv != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    *cv = trv_palloc_type<trv_http_complex_value_t>(cf->pool);
    if (*cv == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;
    ccv.zero = 1;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

char *
trv_http_set_complex_value_size_slot(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf)
{
    char *p = (char *) conf;

    char *rv;
    ssize_t size;
    trv_http_complex_value_t *cv;

    rv = trv_http_set_complex_value_slot(cf, cmd, conf);

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    cv = *(trv_http_complex_value_t **) (p + cmd->offset);

    // With variables there is no number yet; trv_http_complex_value_size parses the text for each
    // request.
    if (cv->lengths) {
        return TRV_CONF_OK;
    }

    size = trv_parse_size(&cv->value);

    if (size == TRV_ERROR) {
        return (char *) "invalid value";
    }

    cv->u.size = (size_t) size;

    return TRV_CONF_OK;
}

/* predicates: false when empty or exactly "0" */

static trv_int_t
trv_http_predicate(trv_http_request_t *r, trv_http_complex_value_t *cv,
                   trv_uint_t *truth)
{
    trv_str_t val;

    if (trv_http_complex_value(r, cv, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    *truth = val.len && (val.len != 1 || val.data[0] != '0');

    return TRV_OK;
}

// Returns TRV_DECLINED at the first true predicate without evaluating the rest, and TRV_OK when
// none is true. A missing or empty list passes.
trv_int_t
trv_http_test_predicates(trv_http_request_t *r, trv_array_t *predicates)
{
    trv_uint_t i, truth;
    trv_http_complex_value_t *cv;

    if (predicates == NULL || predicates == TRV_CONF_UNSET_PTR) {
        return TRV_OK;
    }

    cv = (trv_http_complex_value_t *) predicates->elts;

    for (i = 0; i < predicates->nelts; i++) {
        if (trv_http_predicate(r, &cv[i], &truth) != TRV_OK) {
            return TRV_ERROR;
        }

        if (truth) {
            return TRV_DECLINED;
        }
    }

    return TRV_OK;
}

// The mirror of the test above: the first false predicate declines, and the list passes when each
// one is true.
trv_int_t
trv_http_test_required_predicates(trv_http_request_t *r,
                                  trv_array_t *predicates)
{
    trv_uint_t i, truth;
    trv_http_complex_value_t *cv;

    if (predicates == NULL || predicates == TRV_CONF_UNSET_PTR) {
        return TRV_OK;
    }

    cv = (trv_http_complex_value_t *) predicates->elts;

    for (i = 0; i < predicates->nelts; i++) {
        if (trv_http_predicate(r, &cv[i], &truth) != TRV_OK) {
            return TRV_ERROR;
        }

        if (!truth) {
            return TRV_DECLINED;
        }
    }

    return TRV_OK;
}

// Each argument becomes one predicate. Repeating the directive at the same level appends to the
// list and is not a duplicate.
char *
trv_http_set_predicate_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_uint_t i;
    trv_array_t **a;
    trv_http_complex_value_t *cv;
    trv_http_compile_complex_value_t ccv;

    a = (trv_array_t **) (p + cmd->offset);

    /* a module that leaves the field null gets a list all the same */
    if (*a == TRV_CONF_UNSET_PTR || *a == NULL) {
        *a = trv_array_create(cf->pool, 1, sizeof(trv_http_complex_value_t));
        if (*a == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {
        cv = (trv_http_complex_value_t *) trv_array_push(*a);
        if (cv == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}
