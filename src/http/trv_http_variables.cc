/*
 * Declares, binds and evaluates the named values that configuration text can refer to. During
 * configuration, modules declare names in a registry or ask for an index; binding then copies
 * getters into the indexed entries and closes the registry. At run time a read goes by index,
 * through a slot kept in the request, or by name, through a hash and then the prefix declarations.
 * Getters fill a value with a pointer, a length and flags, and they share a process-wide depth
 * counter that stops endless recursion. Regular expressions declare their named groups here and
 * write matches straight into the request's slots.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_response.h"
#include "tarvo.h"

#include <openssl/rand.h>

/*
 * The variable registry of the http block.  Configuration code declares
 * variables and asks for indexes by name while the block is parsed; once
 * every module's postconfiguration has run, each used name is bound to a
 * declaration (or to the longest prefix declaration it begins with) and the
 * remaining declarations go into a hash for run-time lookups by name.
 */

trv_uint_t trv_http_variable_depth = TRV_HTTP_VARIABLE_DEPTH;

/*
 * The variables being evaluated, by the depth each was entered at, and
 * which of those evaluations belong to the cycle that reached the depth
 * limit: they find nothing, whatever their getters made of the failed read.
 */
static trv_http_variable_t
    *trv_http_variable_stack[TRV_HTTP_VARIABLE_DEPTH + 1];
// Slots TRV_HTTP_VARIABLE_DEPTH down to 1 belong to running evaluations, the outermost at the
// highest number. Slot 0 of the stack is used only for the read that was refused, hence the extra
// element.
static bool trv_http_variable_cycle[TRV_HTTP_VARIABLE_DEPTH + 1];

trv_http_variable_value_t trv_http_variable_null_value = trv_http_variable("");
trv_http_variable_value_t trv_http_variable_true_value = trv_http_variable("1");

static trv_http_variable_t *
trv_http_add_prefix_variable(trv_conf_t *cf, trv_str_t *name, trv_uint_t flags);
static trv_http_variable_t *
trv_http_find_prefix_variable(trv_http_core_main_conf_t *cmcf, u_char *name,
                              size_t len);

/* declaration */

trv_http_variable_t *
trv_http_add_variable(trv_conf_t *cf, trv_str_t *name, trv_uint_t flags)
{
    // Names are matched without regard to case. A repeated declaration returns the existing entry
    // if that is changeable and fails otherwise, so two modules cannot both claim a fixed name.
    // The returned entry has no getter yet; the caller has to fill it before the names are bound.
    // NULL means a rejected name or a failed allocation.
    trv_int_t rc;
    trv_uint_t i;
    trv_hash_key_t *key;
    trv_http_variable_t *v;
    trv_http_core_main_conf_t *cmcf;

    if (name->len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return NULL;
    }

    // Prefix declarations live in an array of their own, because the hash built at binding finds
    // only whole names.
    if (flags & TRV_HTTP_VAR_PREFIX) {
        return trv_http_add_prefix_variable(cf, name, flags);
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    /* the registry is gone once the names are bound */
    if (cmcf->variables_keys == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "variable \"%V\" declared after binding", name);
        return NULL;
    }

    key = (trv_hash_key_t *) cmcf->variables_keys->keys.elts;

    // The linear scan is needed while parsing, since the hash does not exist until binding.
    for (i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (name->len != key[i].key.len ||
            trv_strncasecmp(name->data, key[i].key.data, name->len) != 0) {
            continue;
        }

        v = (trv_http_variable_t *) key[i].value;

        if (!(v->flags & TRV_HTTP_VAR_CHANGEABLE)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the duplicate \"%V\" variable", name);
            return NULL;
        }

        // One declaration without the weak flag is enough to make the entry strong for good; a
        // later weak one does not weaken it again. The other flags of a repeated declaration are
        // not applied to the existing entry.
        if (!(flags & TRV_HTTP_VAR_WEAK)) {
            v->flags &= ~TRV_HTTP_VAR_WEAK;
        }

        return v;
    }

    v = trv_palloc_type<trv_http_variable_t>(cf->pool);
    if (v == NULL) {
        return NULL;
    }

    // The pool copy is in lower case because binding and the run-time lookup compare bytes
    // exactly. Without it a name declared with capitals would not meet a use written in small
    // letters.
    v->name.len = name->len;
    v->name.data = (u_char *) trv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    trv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    // The key carries the declaration itself as its value, so the duplicate scan above and the
    // binding loop can get from a key back to its handlers and flags.
    rc = trv_hash_add_key(cmcf->variables_keys, &v->name, v, 0);

    if (rc == TRV_ERROR) {
        return NULL;
    }

    if (rc == TRV_BUSY) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "conflicting variable name \"%V\"", name);
        return NULL;
    }

    return v;
}

static trv_http_variable_t *
trv_http_add_prefix_variable(trv_conf_t *cf, trv_str_t *name, trv_uint_t flags)
{
    // Follows the same duplicate and weak rules as exact names. The pointer returned is an element
    // of the array itself, not a separate allocation, so it should be filled in before anything
    // else is pushed to the array.
    trv_uint_t i;
    trv_http_variable_t *v;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // The array must have been set up by trv_http_variables_add_core_vars before the first push.
    v = (trv_http_variable_t *) cmcf->prefix_variables.elts;

    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (name->len != v[i].name.len ||
            trv_strncasecmp(name->data, v[i].name.data, name->len) != 0) {
            continue;
        }

        v = &v[i];

        if (!(v->flags & TRV_HTTP_VAR_CHANGEABLE)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "the duplicate \"%V\" variable", name);
            return NULL;
        }

        // As with exact names, a strong declaration removes the weak flag and nothing puts it
        // back.
        if (!(flags & TRV_HTTP_VAR_WEAK)) {
            v->flags &= ~TRV_HTTP_VAR_WEAK;
        }

        return v;
    }

    v = (trv_http_variable_t *) trv_array_push(&cmcf->prefix_variables);
    if (v == NULL) {
        return NULL;
    }

    v->name.len = name->len;
    v->name.data = (u_char *) trv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    trv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    return v;
}

trv_int_t
trv_http_get_variable_index(trv_conf_t *cf, trv_str_t *name)
{
    // Returns the position of the name in cmcf->variables, which is also its slot in r->variables.
    // Repeated requests for one name share an index: the third distinct name gets 2, and asking
    // for it again in other letter case gives 2 again. The name need not be declared yet, since a
    // use may come before its declaration in the configuration; binding reports names that stay
    // unknown.
    trv_uint_t i;
    trv_http_variable_t *v;
    trv_http_core_main_conf_t *cmcf;

    if (name->len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return TRV_ERROR;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    v = (trv_http_variable_t *) cmcf->variables.elts;

    // A NULL element pointer means that no index was handed out so far, so the array is created on
    // first use and there is nothing to search.
    if (v == NULL) {
        if (trv_array_init(&cmcf->variables, cf->pool, 4,
                           sizeof(trv_http_variable_t)) != TRV_OK) {
            return TRV_ERROR;
        }

    } else {
        // Known names are answered before the check for a closed registry, so asking for an
        // existing index still works after binding.
        for (i = 0; i < cmcf->variables.nelts; i++) {
            if (name->len == v[i].name.len &&
                trv_strncasecmp(name->data, v[i].name.data, name->len) == 0) {
                return i;
            }
        }
    }

    /* an index made after binding would have no getter at run time */
    if (cmcf->variables_keys == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "variable \"%V\" used after binding", name);
        return TRV_ERROR;
    }

    v = (trv_http_variable_t *) trv_array_push(&cmcf->variables);
    if (v == NULL) {
        return TRV_ERROR;
    }

    // Binding compares this copy with the declared names byte by byte, so it has to be lower case.
    // It also serves as the argument of a prefix getter, which reads the rest of the name from it,
    // so it must live as long as the configuration.
    v->name.len = name->len;
    v->name.data = (u_char *) trv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return TRV_ERROR;
    }

    trv_strlow(v->name.data, name->data, name->len);

    // The getter stays empty until binding, and an entry still without one at that point stops the
    // configuration.
    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = 0;
    // The push has already counted the new element, so its position is one less than nelts.
    v->index = cmcf->variables.nelts - 1;

    return v->index;
}

/* run time */

static void
trv_http_variable_enter(trv_http_variable_t *v)
{
    // The slot is chosen before the counter goes down, so the outermost evaluation takes the
    // highest slot. Callers must have checked that the counter is not 0; each enter needs one
    // matching leave, or the process would lose a level for all later requests.
    trv_http_variable_stack[trv_http_variable_depth] = v;
    // Clears the mark a former evaluation at this depth could have left.
    trv_http_variable_cycle[trv_http_variable_depth] = false;

    trv_http_variable_depth--;
}

/* false when the evaluation just left was part of a cycle */
static bool
trv_http_variable_leave(void)
{
    bool cycle;

    // The counter goes up first, which leads back to the slot the matching enter used.
    trv_http_variable_depth++;

    cycle = trv_http_variable_cycle[trv_http_variable_depth];
    trv_http_variable_cycle[trv_http_variable_depth] = false;

    return !cycle;
}

/*
 * The depth limit was reached reading v: the cycle starts at the outermost
 * evaluation whose variable is read again further in.  Without one (a long
 * chain of distinct variables) only the read at the limit fails.
 */
static void
trv_http_variable_mark_cycle(trv_http_variable_t *v)
{
    // With a depth of 4, take a reading b, b reading c and c reading b. The stack holds a, b, c, b
    // in slots 4 to 1, and the refused read of c goes into slot 0. Slot 4 has no repeat, while b
    // in slot 3 appears again in slot 1, so slots 3, 2 and 1 are marked. The evaluation of a stays
    // unmarked and may still succeed without b.
    trv_uint_t d, i;

    // Slot 0 stands for the refused read, so that a cycle closed by exactly this read is seen as
    // well.
    trv_http_variable_stack[0] = v;

    // The search runs from the outermost slot inwards and stops at the first variable that occurs
    // again deeper. If none does, d reaches 0 and nothing is marked below.
    for (d = TRV_HTTP_VARIABLE_DEPTH; d > 0; d--) {
        for (i = 0; i < d; i++) {
            if (trv_http_variable_stack[i] == trv_http_variable_stack[d]) {
                break;
            }
        }

        if (i < d) {
            break;
        }
    }

    // Everything from the start of the cycle inwards is marked. Slot 0 is left out because its
    // read has already failed by returning NULL.
    for (/* void */; d > 0; d--) {
        trv_http_variable_cycle[d] = true;
    }
}

trv_http_variable_value_t *
trv_http_get_indexed_variable(trv_http_request_t *r, trv_uint_t index)
{
    // A slot with neither valid nor not_found set has not been evaluated. A getter that fails
    // gives NULL this time and leaves the slot marked not_found, so the next read returns the slot
    // itself with that mark. Callers therefore have to handle both NULL and not_found.
    trv_int_t rc;
    trv_http_variable_t *v;
    trv_http_variable_value_t *value;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    if (index >= cmcf->variables.nelts) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "unknown variable index: %ui", index);
        return NULL;
    }

    value = &r->variables[index];

    // Either flag means an earlier answer, which is returned without calling the getter, even if
    // it is marked no_cacheable. Readers that want a fresh value go through
    // trv_http_get_flushed_variable.
    if (value->not_found || value->valid) {
        return value;
    }

    v = (trv_http_variable_t *) cmcf->variables.elts;

    // The refused read does not touch the slot. In a long chain without a repeat, the same
    // variable can therefore still be evaluated later from a shallower level.
    if (trv_http_variable_depth == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "cycle while evaluating variable \"%V\"", &v[index].name);
        trv_http_variable_mark_cycle(&v[index]);
        return NULL;
    }

    /* a getter may read other variables, itself included */
    trv_http_variable_enter(&v[index]);

    rc = v[index].get_handler(r, value, v[index].data);

    // The leave call has to stand first in the condition: if rc were tested first, a failed getter
    // would skip it and the depth counter would not be restored.
    if (trv_http_variable_leave() && rc == TRV_OK) {
        // The flag is applied after the getter because trv_http_variable_set_str clears
        // no_cacheable. A getter may also set the mark itself for a variable declared without the
        // flag, and that mark is kept.
        if (v[index].flags & TRV_HTTP_VAR_NOCACHEABLE) {
            value->no_cacheable = 1;
        }

        return value;
    }

    // Undoes whatever the getter wrote before it failed or was found to be in a cycle, so a
    // half-made value is not taken for a cached one.
    value->valid = 0;
    value->not_found = 1;

    return NULL;
}

trv_http_variable_value_t *
trv_http_get_flushed_variable(trv_http_request_t *r, trv_uint_t index)
{
    // Drops an answer only if it is marked no_cacheable; other answers, found or not, are returned
    // as they are. An index out of range falls through to trv_http_get_indexed_variable, which
    // logs it.
    trv_http_variable_value_t *value;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    if (index < cmcf->variables.nelts) {
        value = &r->variables[index];

        if (value->valid || value->not_found) {
            if (!value->no_cacheable) {
                return value;
            }

            // Both flags must be cleared, since either of them alone would make the indexed read
            // return the old answer.
            value->valid = 0;
            value->not_found = 0;
        }
    }

    return trv_http_get_indexed_variable(r, index);
}

trv_http_variable_value_t *
trv_http_get_variable(trv_http_request_t *r, trv_str_t *name, trv_uint_t key)
{
    // The name must already be in lower case and key must be its trv_hash_key value, since the
    // hash was built that way and the prefix comparison is exact. The order is exact declaration,
    // then longest prefix, then not found.
    trv_int_t rc;
    trv_http_variable_t *v;
    trv_http_variable_value_t *value;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    v = (trv_http_variable_t *) trv_hash_find(&cmcf->variables_hash, key,
                                              name->data, name->len);

    if (v) {
        // A variable that also has an index uses the request's slot, so reads by name and by index
        // see one value and share its caching.
        if (v->flags & TRV_HTTP_VAR_INDEXED) {
            return trv_http_get_flushed_variable(r, v->index);
        }

        if (trv_http_variable_depth == 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "cycle while evaluating variable \"%V\"", name);
            trv_http_variable_mark_cycle(v);
            return NULL;
        }

        // Without an index there is no slot to keep the answer in: the getter runs on each such
        // read and fills a fresh value from the request's pool.
        value = trv_pcalloc_type<trv_http_variable_value_t>(r->pool);
        if (value == NULL) {
            return NULL;
        }

        trv_http_variable_enter(v);

        rc = v->get_handler(r, value, v->data);

        // As in the indexed read, leaving comes before the look at rc so that the depth is
        // restored on failure too.
        return trv_http_variable_leave() && rc == TRV_OK ? value : NULL;
    }

    value = trv_pcalloc_type<trv_http_variable_value_t>(r->pool);
    if (value == NULL) {
        return NULL;
    }

    v = trv_http_find_prefix_variable(cmcf, name->data, name->len);

    if (v) {
        // A prefix getter receives the full name it was asked for as its data, not the data of its
        // declaration, because only the name says which header, cookie or argument is wanted.
        if (v->get_handler(r, value, (uintptr_t) name) == TRV_OK) {
            return value;
        }

        return NULL;
    }

    // An unknown name gives a value marked not_found, whereas NULL above stands for a getter or an
    // allocation that failed.
    value->not_found = 1;

    return value;
}

/* the longest prefix declaration that the name begins with */
static trv_http_variable_t *
trv_http_find_prefix_variable(trv_http_core_main_conf_t *cmcf, u_char *name,
                              size_t len)
{
    // With prefixes "http_" and "http_x_" declared, the name "http_x_id" goes to the second,
    // whatever the order of declaration. A name equal to the bare prefix matches as well, so
    // getters have to cope with an empty remainder.
    size_t best;
    trv_uint_t i;
    trv_http_variable_t *pv, *found;

    // The name is compared as it is, so it must be in lower case like the stored prefixes. At
    // least the prefix length is known to be present, which lets getters subtract that length
    // without going below zero.
    pv = (trv_http_variable_t *) cmcf->prefix_variables.elts;
    found = NULL;
    best = 0;

    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (len >= pv[i].name.len &&
            trv_strncmp(name, pv[i].name.data, pv[i].name.len) == 0 &&
            (found == NULL || pv[i].name.len > best)) {
            found = &pv[i];
            best = pv[i].name.len;
        }
    }

    return found;
}

trv_int_t
trv_http_variable_not_found(trv_http_request_t *, trv_http_variable_value_t *v,
                            uintptr_t)
{
    // Returns TRV_OK rather than an error, so the reader receives a value with the mark instead of
    // NULL.
    v->not_found = 1;
    return TRV_OK;
}

/* headers by name */

trv_int_t
trv_http_variable_unknown_header_in(trv_http_request_t *r,
                                    trv_http_variable_value_t *v,
                                    uintptr_t data)
{
    // The data is the address of the full variable name; the last argument tells how many of its
    // leading bytes are the prefix. For "http_accept" the 5 bytes of "http_" are skipped and
    // "accept" is compared.
    return trv_http_variable_unknown_header(r, v, (trv_str_t *) data,
                                            &r->headers_in.headers.part,
                                            sizeof("http_") - 1);
}

trv_int_t
trv_http_variable_unknown_header_out(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t data)
{
    return trv_http_variable_unknown_header(r, v, (trv_str_t *) data,
                                            &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}

trv_int_t
trv_http_variable_unknown_trailer_out(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    return trv_http_variable_unknown_header(r, v, (trv_str_t *) data,
                                            &r->headers_out.trailers.part,
                                            sizeof("sent_trailer_") - 1);
}

trv_int_t
trv_http_variable_unknown_header(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, trv_str_t *var,
                                 trv_list_part_t *part, size_t prefix)
{
    // Finds the headers whose name, in lower case and with dashes turned into underscores, equals
    // the variable name after its prefix. For "http_x_real_ip" the remainder is 14 - 5 = 9 bytes,
    // and "X-Real-IP" becomes "x_real_ip" and matches. A header spelled with underscores matches
    // the same variable. Several matches are joined with ", " in list order.
    u_char ch, *p;
    size_t len, n;
    trv_uint_t i, count;
    trv_table_elt_t *header, *first, **last;

    if (var->len < prefix) {
        v->not_found = 1;
        return TRV_OK;
    }

    len = 0;
    count = 0;
    first = NULL;
    // The address of the link to fill next. Matches are chained through their own next fields,
    // which are overwritten here, so the second pass can walk the matches without comparing names
    // again.
    last = &first;

    for (/* void */; part; part = part->next) {
        header = (trv_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {

            /* a disabled header */
            if (header[i].hash == 0) {
                continue;
            }

            // Equal length is checked first, which keeps n + prefix below var->len in the
            // comparison that follows.
            if (header[i].key.len != var->len - prefix) {
                continue;
            }

            for (n = 0; n < header[i].key.len; n++) {
                ch = header[i].key.data[n];

                // Setting bit 0x20 turns a capital into its small letter, for example 0x41 into
                // 0x61. The range test keeps other characters from being changed by it.
                if (ch >= 'A' && ch <= 'Z') {
                    ch |= 0x20;

                } else if (ch == '-') {
                    ch = '_';
                }

                if (var->data[n + prefix] != ch) {
                    break;
                }
            }

            // The loop ended early at a byte that differs.
            if (n != header[i].key.len) {
                continue;
            }

            // Two bytes per value are reserved for the separator, one pair more than needed.
            // Values "a" and "bc" give 3 + 4 = 7, and the 2 taken off later leave 5, the length of
            // "a, bc".
            len += header[i].value.len + 2;
            count++;

            *last = &header[i];
            // The tail moves to the link of the header just added, ready for the next match; it is
            // set to NULL after the loop to end the chain.
            last = &header[i].next;
        }
    }

    *last = NULL;

    if (first == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // A single header needs no copy, so the value points into the header's own memory.
    if (count == 1) {
        v->len = first->value.len;
        v->data = first->value.data;
        return TRV_OK;
    }

    len -= 2;

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    v->len = len;
    v->data = p;

    // Separators go between values only, which makes the bytes written equal to the length
    // computed above.
    for (header = first; header; header = header->next) {
        p = trv_cpymem(p, header->value.data, header->value.len);

        if (header->next) {
            *p++ = ',';
            *p++ = ' ';
        }
    }

    return TRV_OK;
}

/* the core variables */

static void
trv_http_variable_set_str(trv_http_variable_value_t *v, u_char *data,
                          size_t len)
{
    // Stores the pointer without copying, so the bytes must live as long as the request's value
    // may be read. The three flags are set together so that nothing of an earlier evaluation in
    // the same slot survives; a getter that wants no_cacheable has to set it after this call.
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = data;
}

// Only for string literals: sizeof gives the array size including the final NUL, which is taken
// off. For a pointer it would give the size of the pointer.
#define trv_http_variable_set_text(v, text)                                    \
    trv_http_variable_set_str(v, (u_char *) text, sizeof(text) - 1)

/* a formatted value: room for len bytes, then the formatter's end */
#define trv_http_variable_format(r, v, len, ...)                               \
    do {                                                                       \
        u_char *p_ = (u_char *) trv_pnalloc((r)->pool, len);                   \
        if (p_ == NULL) {                                                      \
            return TRV_ERROR;                                                  \
        }                                                                      \
        trv_http_variable_set_str(v, p_, trv_sprintf(p_, __VA_ARGS__) - p_);   \
    } while (0)

/* a header shortcut and the same-name headers chained behind it */
static trv_int_t
trv_http_variable_headers_joined(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t data,
                                 u_char sep)
{
    // The data is the offset within the request of a pointer to the first header. Entries with a
    // hash of 0 are disabled and count for neither length nor separators. No live entry means not
    // found, one is returned in place, and several are joined in chain order.
    u_char *p;
    size_t len;
    trv_uint_t count;
    trv_table_elt_t *h, *th, *one;

    h = *(trv_table_elt_t **) ((char *) r + data);

    len = 0;
    count = 0;
    one = NULL;

    // The first entry of the chain may be a disabled one, so the live header is remembered in one
    // rather than taken from h.
    for (th = h; th; th = th->next) {
        if (th->hash == 0) {
            continue;
        }

        len += th->value.len + 2;
        count++;
        one = th;
    }

    if (count == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    if (count == 1) {
        trv_http_variable_set_str(v, one->value.data, one->value.len);
        return TRV_OK;
    }

    // Takes off the separator counted after the last value.
    len -= 2;

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_http_variable_set_str(v, p, len);

    for (th = h; th; th = th->next) {
        if (th->hash == 0) {
            continue;
        }

        p = trv_cpymem(p, th->value.data, th->value.len);

        // Counting the live headers down, rather than testing th->next, avoids a separator at the
        // end when only disabled entries follow.
        if (--count) {
            *p++ = sep;
            *p++ = ' ';
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_header(trv_http_request_t *r, trv_http_variable_value_t *v,
                         uintptr_t data)
{
    return trv_http_variable_headers_joined(r, v, data, ',');
}

static trv_int_t
trv_http_variable_cookies(trv_http_request_t *r, trv_http_variable_value_t *v,
                          uintptr_t data)
{
    // Cookies are joined with a semicolon, the separator used inside a Cookie header, so two
    // headers "a=1" and "b=2" read as "a=1; b=2".
    return trv_http_variable_headers_joined(r, v, data, ';');
}

static trv_int_t
trv_http_variable_request(trv_http_request_t *r, trv_http_variable_value_t *v,
                          uintptr_t data)
{
    // Serves any string field of the request by its offset. A NULL pointer means the field was not
    // set, while a zero length with a pointer is a found, empty value.
    trv_str_t *s;

    s = (trv_str_t *) ((char *) r + data);

    if (s->data) {
        trv_http_variable_set_str(v, s->data, s->len);

    } else {
        v->not_found = 1;
    }

    return TRV_OK;
}

static void
trv_http_variable_request_set(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t data)
{
    trv_str_t *s;

    // The request takes over the pointer and not a copy, so the assigned bytes have to stay valid
    // for the rest of the request.
    s = (trv_str_t *) ((char *) r + data);

    s->len = v->len;
    s->data = v->data;

    /* new arguments: the received target no longer says what is asked */
    r->valid_unparsed_uri = 0;
}

static trv_int_t
trv_http_variable_content_length(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t)
{
    // A received header wins and is returned as it was written. Otherwise the number is used, but
    // only when it can be relied on to be the whole length.
    if (r->headers_in.content_length) {
        trv_http_variable_set_str(v, r->headers_in.content_length->value.data,
                                  r->headers_in.content_length->value.len);
        return TRV_OK;
    }

    /*
     * A chunked body that was not read to its end has no parsed length:
     * while it is, or after it was, discarded, the field counts only what
     * the discarding reads next (a body object that the discarding made
     * for its parser has no handler), and a body refused part-way (too
     * large, badly chunked) leaves in it only what was decoded so far.
     */
    if (r->reading_body ||
        (r->headers_in.chunked &&
         (r->main->request_body == NULL ||
          r->main->request_body->post_handler == NULL ||
          r->main->request_body->rest != 0))) {
        // The mark no_cacheable lets a later flushed read ask again, since the length becomes
        // known once the chunked body has been read to its end.
        v->not_found = 1;
        v->no_cacheable = 1;
        return TRV_OK;
    }

    // A negative number means that no length is known. The formatting macro contains a return of
    // TRV_ERROR on a failed allocation, so it can be used only in functions that return a status.
    if (r->headers_in.content_length_n >= 0) {
        trv_http_variable_format(r, v, TRV_OFF_T_LEN, "%O",
                                 r->headers_in.content_length_n);
        return TRV_OK;
    }

    v->not_found = 1;

    // A chunked request without a length now may have one later, so this answer must not be kept;
    // for other requests the absence is final and may be cached.
    if (r->headers_in.chunked) {
        v->no_cacheable = 1;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_host(trv_http_request_t *r, trv_http_variable_value_t *v,
                       uintptr_t)
{
    trv_http_core_srv_conf_t *cscf;

    // The name taken from the request goes first; the configured server name stands in when the
    // request brought none.
    if (r->headers_in.server.len) {
        trv_http_variable_set_str(v, r->headers_in.server.data,
                                  r->headers_in.server.len);
        return TRV_OK;
    }

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    trv_http_variable_set_str(v, cscf->server_name.data, cscf->server_name.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_binary_remote_addr(trv_http_request_t *r,
                                     trv_http_variable_value_t *v, uintptr_t)
{
    // Gives the raw address bytes in network order, 4 for IPv4 and 16 for IPv6, not text. The
    // value points into the connection's address and may hold zero bytes, so readers must go by
    // its length.
    struct sockaddr *sa;

    sa = r->connection->sockaddr;

    // A connection without an address is treated like an unknown family and gets the empty value.
    switch (sa ? sa->sa_family : AF_UNSPEC) {

    case AF_INET6:
        trv_http_variable_set_str(
            v, ((struct sockaddr_in6 *) sa)->sin6_addr.s6_addr,
            sizeof(struct in6_addr));
        break;

    case AF_INET:
        trv_http_variable_set_str(
            v, (u_char *) &((struct sockaddr_in *) sa)->sin_addr,
            sizeof(in_addr_t));
        break;

    default: /* a local socket has no address bytes */
        trv_http_variable_set_str(v, (u_char *) "", 0);
        break;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_remote_addr(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_set_str(v, r->connection->addr_text.data,
                              r->connection->addr_text.len);
    return TRV_OK;
}

/* a port as decimal; 0 is the empty value */
static trv_int_t
trv_http_variable_port_value(trv_http_request_t *r,
                             trv_http_variable_value_t *v, trv_uint_t port)
{
    // A port has at most five digits, which is the room reserved. Port 0 gives a valid empty value
    // rather than one marked not found.
    if (port == 0) {
        trv_http_variable_set_str(v, (u_char *) "", 0);
        return TRV_OK;
    }

    trv_http_variable_format(r, v, sizeof("65535") - 1, "%ui", port);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_remote_port(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    // The port cannot be read from a missing address, so 0 is passed on and yields the empty
    // value.
    if (r->connection->sockaddr == NULL) {
        return trv_http_variable_port_value(r, v, 0);
    }

    return trv_http_variable_port_value(
        r, v, trv_inet_get_port(r->connection->sockaddr));
}

static trv_int_t
trv_http_variable_proxy_protocol_addr(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    // The data is an offset into the PROXY protocol data, which lets one getter serve both the
    // source and the destination address. A connection without that header has no such data and
    // the variable is not found.
    trv_str_t *addr;
    trv_proxy_protocol_t *pp;

    pp = r->connection->proxy_protocol;

    if (pp == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    addr = (trv_str_t *) ((char *) pp + data);

    trv_http_variable_set_str(v, addr->data, addr->len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_proxy_protocol_port(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    trv_proxy_protocol_t *pp;

    pp = r->connection->proxy_protocol;

    if (pp == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    // The number is printed without changing its byte order, so the field must already be in host
    // order.
    return trv_http_variable_port_value(r, v,
                                        *(in_port_t *) ((char *) pp + data));
}

static trv_int_t
trv_http_variable_proxy_protocol_tlv(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t data)
{
    trv_int_t rc;
    trv_str_t tlv, value, *name;

    // The data is the full variable name. The part after the prefix names the wanted entry; the
    // prefix search has matched, so the length is at least that of the prefix and the subtraction
    // cannot wrap.
    name = (trv_str_t *) data;

    tlv.len = name->len - (sizeof("proxy_protocol_tlv_") - 1);
    tlv.data = name->data + sizeof("proxy_protocol_tlv_") - 1;

    rc = trv_proxy_protocol_get_tlv(r->connection, &tlv, &value);

    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    // A missing entry is a normal answer and is marked not found, while TRV_ERROR above makes the
    // whole read fail.
    if (rc == TRV_DECLINED) {
        v->not_found = 1;
        return TRV_OK;
    }

    trv_http_variable_set_str(v, value.data, value.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_server_addr(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    trv_str_t s;

    // The length is the size of the buffer on the way in and is used as the length of the text
    // after the call.
    s.len = TRV_SOCKADDR_STRLEN;
    s.data = (u_char *) trv_pnalloc(r->pool, s.len);
    if (s.data == NULL) {
        return TRV_ERROR;
    }

    if (trv_connection_local_sockaddr(r->connection, &s, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_variable_set_str(v, s.data, s.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_server_port(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    // With no string to fill, the call is made only so that local_sockaddr is set before the port
    // is read from it.
    if (trv_connection_local_sockaddr(r->connection, NULL, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_variable_port_value(
        r, v, trv_inet_get_port(r->connection->local_sockaddr));
}

static trv_int_t
trv_http_variable_scheme(trv_http_request_t *r, trv_http_variable_value_t *v,
                         uintptr_t)
{
    if (r->connection->ssl) {
        trv_http_variable_set_text(v, "https");

    } else {
        trv_http_variable_set_text(v, "http");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_https(trv_http_request_t *r, trv_http_variable_value_t *v,
                        uintptr_t)
{
    if (r->connection->ssl) {
        trv_http_variable_set_text(v, "on");

    } else {
        // A connection without TLS gives a valid empty value, not one marked not found.
        trv_http_variable_set_text(v, "");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_port(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t)
{
    return trv_http_variable_port_value(r, v, r->port);
}

static trv_int_t
trv_http_variable_is_request_port(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t)
{
    // Empty exactly when the port variable is empty, so host, this and the port can be written one
    // after another: port 8080 gives "host:8080" and port 0 gives "host".
    if (r->port) {
        trv_http_variable_set_text(v, ":");

    } else {
        trv_http_variable_set_text(v, "");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_line(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t)
{
    // A request that fails while its first line is still being read has no stored line yet. The
    // text from request_start up to the first CR or LF, or to the end of the received bytes, is
    // then stored in the request, so that later readers of the field see the same text.
    u_char *p, *last;

    /* not stored yet: the line as far as it was read */
    if (r->request_line.data == NULL && r->request_start && r->header_in) {
        last = r->header_in->last;

        for (p = r->request_start; p < last; p++) {
            if (*p == CR || *p == LF) {
                break;
            }
        }

        r->request_line.len = p - r->request_start;
        r->request_line.data = r->request_start;
    }

    // Still NULL when not even the start of a line was recorded.
    if (r->request_line.data == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    trv_http_variable_set_str(v, r->request_line.data, r->request_line.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_is_args(trv_http_request_t *r, trv_http_variable_value_t *v,
                          uintptr_t)
{
    // Gives the question mark only when there are arguments, so the path, this and the arguments
    // can be written one after another. The table marks it as not cacheable because the arguments
    // can be assigned during the request.
    if (r->args.len == 0) {
        trv_http_variable_set_text(v, "");

    } else {
        trv_http_variable_set_text(v, "?");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_server_name(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_core_srv_conf_t *cscf;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    trv_http_variable_set_str(v, cscf->server_name.data, cscf->server_name.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_method(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t)
{
    // Taken from the main request, so a subrequest reports the method the client sent.
    if (r->main->method_name.data) {
        trv_http_variable_set_str(v, r->main->method_name.data,
                                  r->main->method_name.len);

    } else {
        v->not_found = 1;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_bytes_sent(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_format(r, v, TRV_OFF_T_LEN, "%O", r->connection->sent);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_body_bytes_sent(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t)
{
    trv_off_t sent;

    // While the header is still going out, the subtraction can go below zero: 150 bytes sent of a
    // 200 byte header give -50, which is reported as 0.
    sent = r->connection->sent - (trv_off_t) r->header_size;

    if (sent < 0) {
        sent = 0;
    }

    trv_http_variable_format(r, v, TRV_OFF_T_LEN, "%O", sent);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_pipe(trv_http_request_t *r, trv_http_variable_value_t *v,
                       uintptr_t)
{
    trv_http_variable_set_str(v, (u_char *) (r->pipeline ? "p" : "."), 1);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_completion(trv_http_request_t *r,
                                     trv_http_variable_value_t *v, uintptr_t)
{
    if (r->request_complete) {
        trv_http_variable_set_text(v, "OK");

    } else {
        trv_http_variable_set_text(v, "");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_length(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_format(r, v, TRV_OFF_T_LEN, "%O", r->request_length);
    return TRV_OK;
}

/* milliseconds as seconds "." three digits, never negative */
static trv_int_t
trv_http_variable_msec_value(trv_http_request_t *r,
                             trv_http_variable_value_t *v, trv_msec_int_t ms)
{
    // 1234 becomes "1.234" and 5 becomes "0.005". The lower bound matters because a difference of
    // clock readings can be negative if the clock was set back. The 4 extra bytes are for the
    // point and the three digits.
    ms = trv_max(ms, 0);

    trv_http_variable_format(r, v, TRV_TIME_T_LEN + 4, "%T.%03M",
                             (time_t) ms / 1000, ms % 1000);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_time(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t)
{
    trv_time_t *tp;

    tp = trv_timeofday();

    // The milliseconds are made signed before they are subtracted, since the later reading may
    // have the smaller part. From 10.900 to 12.100 this is 2 * 1000 + (100 - 900) = 1200.
    return trv_http_variable_msec_value(
        r, v,
        (trv_msec_int_t) ((tp->sec - r->start_sec) * 1000 +
                          ((trv_msec_int_t) tp->msec -
                           (trv_msec_int_t) r->start_msec)));
}

/*
 * Request ids: SipHash of a per-process counter under a per-process random
 * key, two values per id.
 */

static u_char trv_http_request_id_key[16];
// Both the counter and the key belong to one process and are used without a lock.
static uint64_t trv_http_request_id_counter;
static trv_uint_t trv_http_request_id_keyed;

static void
trv_http_request_id_init(void)
{
    trv_uint_t i;
    uint64_t mix;

    // RAND_bytes returns 1 on success. Otherwise the key is made from rand(), with the process id
    // mixed into the first 8 bytes and the time into the last 8, so processes with the same rand()
    // sequence still differ by their ids.
    if (RAND_bytes(trv_http_request_id_key, 16) != 1) {
        for (i = 0; i < 16; i++) {
            trv_http_request_id_key[i] = (u_char) rand();
        }

        mix = (uint64_t) trv_pid;
        for (i = 0; i < 8; i++) {
            trv_http_request_id_key[i] ^= (u_char) (mix >> (8 * i));
        }

        mix = (uint64_t) trv_time();
        for (i = 0; i < 8; i++) {
            trv_http_request_id_key[8 + i] ^= (u_char) (mix >> (8 * i));
        }
    }

    // Set after either way of making the key, so the key stays the same for the rest of the
    // process.
    trv_http_request_id_keyed = 1;
}

static uint64_t
trv_http_request_id_half(uint64_t k0, uint64_t k1)
{
    u_char n[8];

    // Stepping the counter before hashing gives each half its own input: the first id uses 1 and
    // 2, the second 3 and 4.
    trv_http_request_id_counter++;
    trv_memcpy(n, &trv_http_request_id_counter, 8);

    return trv_siphash(k0, k1, n, 8);
}

static trv_int_t
trv_http_variable_request_id(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t)
{
    u_char *p, id[16];
    trv_uint_t i;
    uint64_t k0, k1, h;

    // The key is made on the first use in the process rather than at start.
    if (!trv_http_request_id_keyed) {
        trv_http_request_id_init();
    }

    k0 = 0;
    k1 = 0;

    // Builds two 64-bit words from the 16 key bytes, the lowest byte first, so byte 1 is shifted
    // by 8 and byte 7 by 56.
    for (i = 0; i < 8; i++) {
        k0 |= (uint64_t) trv_http_request_id_key[i] << (8 * i);
        k1 |= (uint64_t) trv_http_request_id_key[8 + i] << (8 * i);
    }

    h = trv_http_request_id_half(k0, k1);
    trv_memcpy(id, &h, 8);
    h = trv_http_request_id_half(k0, k1);
    trv_memcpy(id + 8, &h, 8);

    // 16 bytes give 32 hexadecimal digits. The variable is cacheable, so a request that reads it
    // through its index keeps one id; a read by name of a variable without an index would make a
    // new one.
    p = (u_char *) trv_pnalloc(r->pool, 32);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_hex_dump(p, id, 16);

    trv_http_variable_set_str(v, p, 32);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_status(trv_http_request_t *r, trv_http_variable_value_t *v,
                         uintptr_t)
{
    trv_uint_t status;

    // The error status goes before the one in the response headers. An HTTP/0.9 request without
    // either is shown as "009", and a request that has no status yet as "000", since the format
    // pads to three digits.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == TRV_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    trv_http_variable_format(r, v, TRV_INT_T_LEN, "%03ui", status);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_content_type(trv_http_request_t *r,
                                    trv_http_variable_value_t *v, uintptr_t)
{
    if (r->headers_out.content_type.len) {
        trv_http_variable_set_str(v, r->headers_out.content_type.data,
                                  r->headers_out.content_type.len);

    } else {
        v->not_found = 1;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_content_length(trv_http_request_t *r,
                                      trv_http_variable_value_t *v, uintptr_t)
{
    if (r->headers_out.content_length) {
        trv_http_variable_set_str(v, r->headers_out.content_length->value.data,
                                  r->headers_out.content_length->value.len);
        return TRV_OK;
    }

    // Used when the length is known as a number but no header entry was made; a negative number
    // means it is not known.
    if (r->headers_out.content_length_n >= 0) {
        trv_http_variable_format(r, v, TRV_OFF_T_LEN, "%O",
                                 r->headers_out.content_length_n);
        return TRV_OK;
    }

    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_location(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t)
{
    // The full variable name is kept here because the header search expects it and skips the
    // prefix itself, leaving "location" to compare. The search is needed when the header is in the
    // list but the shortcut pointer is not set.
    static trv_str_t name = trv_string("sent_http_location");

    if (r->headers_out.location) {
        trv_http_variable_set_str(v, r->headers_out.location->value.data,
                                  r->headers_out.location->value.len);
        return TRV_OK;
    }

    return trv_http_variable_unknown_header(
        r, v, &name, &r->headers_out.headers.part, sizeof("sent_http_") - 1);
}

static trv_int_t
trv_http_variable_sent_last_modified(trv_http_request_t *r,
                                     trv_http_variable_value_t *v, uintptr_t)
{
    u_char *p;

    if (r->headers_out.last_modified) {
        trv_http_variable_set_str(v, r->headers_out.last_modified->value.data,
                                  r->headers_out.last_modified->value.len);
        return TRV_OK;
    }

    // A negative time means that none was set. The buffer has the fixed 29 bytes of an HTTP date,
    // and the length comes from the end pointer trv_http_time returns.
    if (r->headers_out.last_modified_time >= 0) {
        p = (u_char *) trv_pnalloc(r->pool,
                                   sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1);
        if (p == NULL) {
            return TRV_ERROR;
        }

        trv_http_variable_set_str(
            v, p, trv_http_time(p, r->headers_out.last_modified_time) - p);

        return TRV_OK;
    }

    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_connection(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t)
{
    // The value is worked out from the state of the request and not read from a stored header. The
    // switch of protocols is tested first, so it wins whatever the keepalive flag says.
    if (r->headers_out.status == TRV_HTTP_SWITCHING_PROTOCOLS) {
        trv_http_variable_set_text(v, "upgrade");

    } else if (r->keepalive) {
        trv_http_variable_set_text(v, "keep-alive");

    } else {
        trv_http_variable_set_text(v, "close");
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_keep_alive(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_core_loc_conf_t *clcf;

    if (r->keepalive) {
        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        // A configured value of 0 means no such header, so the variable is then not found even on
        // a connection that is kept open.
        if (clcf->keepalive_header) {
            trv_http_variable_format(r, v,
                                     sizeof("timeout=") - 1 + TRV_TIME_T_LEN,
                                     "timeout=%T", clcf->keepalive_header);
            return TRV_OK;
        }
    }

    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_variable_sent_transfer_encoding(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t)
{
    if (r->chunked) {
        trv_http_variable_set_text(v, "chunked");

    } else {
        v->not_found = 1;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_limit_rate(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_format(r, v, TRV_INT_T_LEN, "%uz", r->limit_rate);
    return TRV_OK;
}

static void
trv_http_variable_limit_rate_set(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, uintptr_t)
{
    // Text that does not parse as a size is logged and leaves the current rate as it was. On
    // success limit_rate_set records that the rate was assigned explicitly.
    ssize_t s;
    trv_str_t val;

    val.len = v->len;
    val.data = v->data;

    s = trv_parse_size(&val);

    if (s == TRV_ERROR) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "invalid $limit_rate \"%V\"", &val);
        return;
    }

    r->limit_rate = s;
    r->limit_rate_set = 1;
}

static trv_int_t
trv_http_variable_connection(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_format(r, v, TRV_ATOMIC_T_LEN, "%uA",
                             (trv_atomic_uint_t) r->connection->number);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_connection_requests(trv_http_request_t *r,
                                      trv_http_variable_value_t *v, uintptr_t)
{
    trv_http_variable_format(r, v, TRV_INT_T_LEN, "%ui",
                             r->connection->requests);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_connection_time(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t)
{
    return trv_http_variable_msec_value(
        r, v, (trv_msec_int_t) (trv_current_msec - r->connection->start_time));
}

static trv_int_t
trv_http_variable_version(trv_http_request_t *, trv_http_variable_value_t *v,
                          uintptr_t)
{
    trv_http_variable_set_text(v, TRV_VERSION);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_hostname(trv_http_request_t *, trv_http_variable_value_t *v,
                           uintptr_t)
{
    trv_http_variable_set_str(v, trv_cycle->hostname.data,
                              trv_cycle->hostname.len);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_pid(trv_http_request_t *r, trv_http_variable_value_t *v,
                      uintptr_t)
{
    trv_http_variable_format(r, v, TRV_INT64_LEN, "%P", trv_pid);
    return TRV_OK;
}

static trv_int_t
trv_http_variable_msec(trv_http_request_t *r, trv_http_variable_value_t *v,
                       uintptr_t)
{
    trv_time_t *tp;

    tp = trv_timeofday();

    trv_http_variable_format(r, v, TRV_TIME_T_LEN + 4, "%T.%03M", tp->sec,
                             tp->msec);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_time(trv_http_request_t *r, trv_http_variable_value_t *v,
                       uintptr_t data)
{
    u_char *p;
    trv_str_t *cached;

    /* copied: the cache slot is reused by a later update */
    cached = (trv_str_t *) data;

    p = (u_char *) trv_pnalloc(r->pool, cached->len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(p, cached->data, cached->len);

    trv_http_variable_set_str(v, p, cached->len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_cookie(trv_http_request_t *r, trv_http_variable_value_t *v,
                         uintptr_t data)
{
    trv_str_t *name, s, cookie;

    // The full variable name comes in as data: for "cookie_sid" the 7 bytes of the prefix are
    // skipped and "sid" is searched.
    name = (trv_str_t *) data;

    s.len = name->len - (sizeof("cookie_") - 1);
    s.data = name->data + sizeof("cookie_") - 1;

    // NULL means no cookie of that name; a cookie with an empty value is still found.
    if (trv_http_parse_cookie_lines(r, r->headers_in.cookie, &s, &cookie) ==
        NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    trv_http_variable_set_str(v, cookie.data, cookie.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_argument(trv_http_request_t *r, trv_http_variable_value_t *v,
                           uintptr_t data)
{
    size_t len;
    trv_str_t *name, value;

    name = (trv_str_t *) data;

    len = name->len - (sizeof("arg_") - 1);

    // The bare name "arg_" leaves nothing to look for, so it is answered as not found without a
    // search.
    if (len == 0 || trv_http_arg(r, name->data + sizeof("arg_") - 1, len,
                                 &value) != TRV_OK) {
        v->not_found = 1;
        return TRV_OK;
    }

    trv_http_variable_set_str(v, value.data, value.len);

    return TRV_OK;
}

/* the location's root (or alias), made absolute when it is built per request */
static trv_int_t
trv_http_variable_root_path(trv_http_request_t *r, trv_str_t *path)
{
    trv_http_core_loc_conf_t *clcf;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    // A root without variables was settled with the configuration and is returned as it stands.
    // Otherwise the script is run for this request, and the result may be relative, so it is
    // completed with the server's prefix.
    if (clcf->root_lengths == NULL) {
        *path = clcf->root;
        return TRV_OK;
    }

    if (trv_http_script_run(r, path, clcf->root_lengths->elts, 0,
                            clcf->root_values->elts) == NULL) {
        return TRV_ERROR;
    }

    return trv_get_full_name(r->pool, (trv_str_t *) &trv_cycle->prefix, path);
}

static trv_int_t
trv_http_variable_document_root(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t)
{
    trv_str_t path;

    if (trv_http_variable_root_path(r, &path) != TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_variable_set_str(v, path.data, path.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_realpath_root(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t)
{
    u_char *real, *p;
    size_t len;
    trv_str_t path;

    if (trv_http_variable_root_path(r, &path) != TRV_OK) {
        return TRV_ERROR;
    }

    /* the platform call wants a terminated name */

    p = (u_char *) trv_pnalloc(r->pool, path.len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(p, path.data, path.len);
    p[path.len] = '\0';

    real = trv_realpath(p, NULL);

    // A root that does not exist or cannot be resolved is an error of the read, not a value marked
    // not found.
    if (real == NULL) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, trv_errno,
                      trv_realpath_n " \"%s\" failed", p);
        return TRV_ERROR;
    }

    len = trv_strlen(real);

    if (real != p) {
        p = (u_char *) trv_pnalloc(r->pool, len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(p, real, len);
    }

    trv_http_variable_set_str(v, p, len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_filename(trv_http_request_t *r,
                                   trv_http_variable_value_t *v, uintptr_t)
{
    size_t root;
    trv_str_t path;

    if (trv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return TRV_ERROR;
    }

    /* without the terminating NUL */
    trv_http_variable_set_str(v, path.data, path.len - 1);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_remote_user(trv_http_request_t *r,
                              trv_http_variable_value_t *v, uintptr_t)
{
    trv_int_t rc;

    // This call has to come first, since it is what makes the user name in headers_in available.
    // TRV_DECLINED means there is no user to report, while TRV_ERROR makes the read fail.
    rc = trv_http_auth_basic_user(r);

    if (rc == TRV_DECLINED) {
        v->not_found = 1;
        return TRV_OK;
    }

    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    trv_http_variable_set_str(v, r->headers_in.user.data,
                              r->headers_in.user.len);

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_body(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t)
{
    // Gives the body only when it is entirely in memory; a temporary file or any buffer held in a
    // file makes it not found. One buffer is returned in place, several are copied together.
    u_char *p;
    size_t len;
    trv_buf_t *buf;
    trv_chain_t *cl;

    if (r->request_body == NULL || r->request_body->bufs == NULL ||
        r->request_body->temp_file) {
        v->not_found = 1;
        return TRV_OK;
    }

    cl = r->request_body->bufs;
    buf = cl->buf;

    if (cl->next == NULL) {
        if (buf->in_file) {
            v->not_found = 1;
            return TRV_OK;
        }

        // An empty buffer may have no memory, so a pointer to an empty string stands in for NULL.
        trv_http_variable_set_str(v, buf->pos ? buf->pos : (u_char *) "",
                                  buf->last - buf->pos);
        return TRV_OK;
    }

    len = 0;

    // The whole chain is checked and measured before anything is allocated, so a file buffer late
    // in the chain leaves no partial value.
    for (/* void */; cl; cl = cl->next) {
        if (cl->buf->in_file) {
            v->not_found = 1;
            return TRV_OK;
        }

        len += cl->buf->last - cl->buf->pos;
    }

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    trv_http_variable_set_str(v, p, len);

    // The first pass used up cl, so the copy starts again from the head of the chain.
    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        /* the closing buffer of a body may be empty, without memory */
        if (cl->buf->last != cl->buf->pos) {
            p = trv_cpymem(p, cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_variable_request_body_file(trv_http_request_t *r,
                                    trv_http_variable_value_t *v, uintptr_t)
{
    // The counterpart of the body variable: the name is known only when the body was written to a
    // temporary file.
    if (r->request_body == NULL || r->request_body->temp_file == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    trv_http_variable_set_str(v, r->request_body->temp_file->file.name.data,
                              r->request_body->temp_file->file.name.len);

    return TRV_OK;
}

#define TRV_HTTP_NC TRV_HTTP_VAR_NOCACHEABLE

// The fields are name, setter, getter, data, flags and index. The data is an offset for the
// getters that serve several fields and the address of a cached string for the two time variables;
// prefix entries leave it 0, as their getters receive the name instead. Only args and limit_rate
// have setters. An entry with an empty name ends the table, so new entries go before it, with
// names in lower case.
static trv_http_variable_t trv_http_core_variables[] = {

    {trv_string("http_host"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.host), 0, 0},

    {trv_string("http_user_agent"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.user_agent), 0, 0},

    {trv_string("http_referer"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.referer), 0, 0},

    {trv_string("http_via"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.via), 0, 0},

    {trv_string("http_x_forwarded_for"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.x_forwarded_for), 0, 0},

    {trv_string("http_cookie"), NULL, trv_http_variable_cookies,
     offsetof(trv_http_request_t, headers_in.cookie), 0, 0},

    {trv_string("content_length"), NULL, trv_http_variable_content_length, 0, 0,
     0},

    {trv_string("content_type"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_in.content_type), 0, 0},

    {trv_string("host"), NULL, trv_http_variable_host, 0, 0, 0},

    {trv_string("binary_remote_addr"), NULL,
     trv_http_variable_binary_remote_addr, 0, 0, 0},

    {trv_string("remote_addr"), NULL, trv_http_variable_remote_addr, 0, 0, 0},

    {trv_string("remote_port"), NULL, trv_http_variable_remote_port, 0, 0, 0},

    {trv_string("proxy_protocol_addr"), NULL,
     trv_http_variable_proxy_protocol_addr,
     offsetof(trv_proxy_protocol_t, src_addr), 0, 0},

    {trv_string("proxy_protocol_port"), NULL,
     trv_http_variable_proxy_protocol_port,
     offsetof(trv_proxy_protocol_t, src_port), 0, 0},

    {trv_string("proxy_protocol_server_addr"), NULL,
     trv_http_variable_proxy_protocol_addr,
     offsetof(trv_proxy_protocol_t, dst_addr), 0, 0},

    {trv_string("proxy_protocol_server_port"), NULL,
     trv_http_variable_proxy_protocol_port,
     offsetof(trv_proxy_protocol_t, dst_port), 0, 0},

    {trv_string("proxy_protocol_tlv_"), NULL,
     trv_http_variable_proxy_protocol_tlv, 0, TRV_HTTP_VAR_PREFIX, 0},

    {trv_string("server_addr"), NULL, trv_http_variable_server_addr, 0, 0, 0},

    {trv_string("server_port"), NULL, trv_http_variable_server_port, 0, 0, 0},

    {trv_string("server_protocol"), NULL, trv_http_variable_request,
     offsetof(trv_http_request_t, http_protocol), 0, 0},

    {trv_string("scheme"), NULL, trv_http_variable_scheme, 0, 0, 0},

    {trv_string("https"), NULL, trv_http_variable_https, 0, 0, 0},

    {trv_string("request_port"), NULL, trv_http_variable_request_port, 0, 0, 0},

    {trv_string("is_request_port"), NULL, trv_http_variable_is_request_port, 0,
     0, 0},

    {trv_string("request_uri"), NULL, trv_http_variable_request,
     offsetof(trv_http_request_t, unparsed_uri), 0, 0},

    {trv_string("uri"), NULL, trv_http_variable_request,
     offsetof(trv_http_request_t, uri), TRV_HTTP_NC, 0},

    {trv_string("document_uri"), NULL, trv_http_variable_request,
     offsetof(trv_http_request_t, uri), TRV_HTTP_NC, 0},

    {trv_string("request"), NULL, trv_http_variable_request_line, 0, 0, 0},

    {trv_string("document_root"), NULL, trv_http_variable_document_root, 0,
     TRV_HTTP_NC, 0},

    {trv_string("realpath_root"), NULL, trv_http_variable_realpath_root, 0,
     TRV_HTTP_NC, 0},

    {trv_string("query_string"), NULL, trv_http_variable_request,
     offsetof(trv_http_request_t, args), TRV_HTTP_NC, 0},

    {trv_string("args"), trv_http_variable_request_set,
     trv_http_variable_request, offsetof(trv_http_request_t, args),
     TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_NC, 0},

    {trv_string("is_args"), NULL, trv_http_variable_is_args, 0, TRV_HTTP_NC, 0},

    {trv_string("request_filename"), NULL, trv_http_variable_request_filename,
     0, TRV_HTTP_NC, 0},

    {trv_string("server_name"), NULL, trv_http_variable_server_name, 0, 0, 0},

    {trv_string("request_method"), NULL, trv_http_variable_request_method, 0,
     TRV_HTTP_NC, 0},

    {trv_string("remote_user"), NULL, trv_http_variable_remote_user, 0, 0, 0},

    {trv_string("bytes_sent"), NULL, trv_http_variable_bytes_sent, 0,
     TRV_HTTP_NC, 0},

    {trv_string("body_bytes_sent"), NULL, trv_http_variable_body_bytes_sent, 0,
     TRV_HTTP_NC, 0},

    {trv_string("pipe"), NULL, trv_http_variable_pipe, 0, 0, 0},

    {trv_string("request_completion"), NULL,
     trv_http_variable_request_completion, 0, TRV_HTTP_NC, 0},

    {trv_string("request_body"), NULL, trv_http_variable_request_body, 0,
     TRV_HTTP_NC, 0},

    {trv_string("request_body_file"), NULL, trv_http_variable_request_body_file,
     0, TRV_HTTP_NC, 0},

    {trv_string("request_length"), NULL, trv_http_variable_request_length, 0,
     TRV_HTTP_NC, 0},

    {trv_string("request_time"), NULL, trv_http_variable_request_time, 0,
     TRV_HTTP_NC, 0},

    {trv_string("request_id"), NULL, trv_http_variable_request_id, 0, 0, 0},

    {trv_string("status"), NULL, trv_http_variable_status, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_content_type"), NULL,
     trv_http_variable_sent_content_type, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_content_length"), NULL,
     trv_http_variable_sent_content_length, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_location"), NULL, trv_http_variable_sent_location, 0,
     TRV_HTTP_NC, 0},

    {trv_string("sent_http_last_modified"), NULL,
     trv_http_variable_sent_last_modified, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_connection"), NULL,
     trv_http_variable_sent_connection, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_keep_alive"), NULL,
     trv_http_variable_sent_keep_alive, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_transfer_encoding"), NULL,
     trv_http_variable_sent_transfer_encoding, 0, TRV_HTTP_NC, 0},

    {trv_string("sent_http_cache_control"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_out.cache_control), TRV_HTTP_NC, 0},

    {trv_string("sent_http_link"), NULL, trv_http_variable_header,
     offsetof(trv_http_request_t, headers_out.link), TRV_HTTP_NC, 0},

    {trv_string("limit_rate"), trv_http_variable_limit_rate_set,
     trv_http_variable_limit_rate, 0, TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_NC, 0},

    {trv_string("connection"), NULL, trv_http_variable_connection, 0, 0, 0},

    {trv_string("connection_requests"), NULL,
     trv_http_variable_connection_requests, 0, 0, 0},

    {trv_string("connection_time"), NULL, trv_http_variable_connection_time, 0,
     TRV_HTTP_NC, 0},

    {trv_string("vesk_version"), NULL, trv_http_variable_version, 0, 0, 0},

    {trv_string("hostname"), NULL, trv_http_variable_hostname, 0, 0, 0},

    {trv_string("pid"), NULL, trv_http_variable_pid, 0, 0, 0},

    {trv_string("msec"), NULL, trv_http_variable_msec, 0, TRV_HTTP_NC, 0},

    {trv_string("time_iso8601"), NULL, trv_http_variable_time,
     (uintptr_t) &trv_cached_http_log_iso8601, TRV_HTTP_NC, 0},

    {trv_string("time_local"), NULL, trv_http_variable_time,
     (uintptr_t) &trv_cached_http_log_time, TRV_HTTP_NC, 0},

    {trv_string("http_"), NULL, trv_http_variable_unknown_header_in, 0,
     TRV_HTTP_VAR_PREFIX, 0},

    {trv_string("sent_http_"), NULL, trv_http_variable_unknown_header_out, 0,
     TRV_HTTP_VAR_PREFIX | TRV_HTTP_NC, 0},

    {trv_string("sent_trailer_"), NULL, trv_http_variable_unknown_trailer_out,
     0, TRV_HTTP_VAR_PREFIX | TRV_HTTP_NC, 0},

    {trv_string("cookie_"), NULL, trv_http_variable_cookie, 0,
     TRV_HTTP_VAR_PREFIX, 0},

    {trv_string("arg_"), NULL, trv_http_variable_argument, 0,
     TRV_HTTP_VAR_PREFIX | TRV_HTTP_NC, 0},

    trv_http_null_variable};

/* regular expressions */

trv_http_regex_t *
trv_http_regex_compile(trv_conf_t *cf, trv_regex_compile_t *rc)
{
    // Besides compiling the expression, this declares a variable for each named group and reserves
    // its index, so it must run before the names are bound. NULL means that an error has been met
    // and the configuration should fail.
    u_char *p;
    size_t size;
    trv_str_t name;
    trv_uint_t i, n;
    trv_http_variable_t *v;
    trv_http_regex_t *re;
    trv_http_regex_variable_t *rv;
    trv_http_core_main_conf_t *cmcf;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    rc->pool = cf->pool;

    /* callers may leave the message buffer to us */
    if (rc->err.data == NULL) {
        rc->err.len = TRV_MAX_CONF_ERRSTR;
        rc->err.data = errstr;
    }

    if (trv_regex_compile(rc) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%V", &rc->err);

        // The local buffer ceases to exist on return, so the caller's structure must not keep
        // pointing at it. The same is done after a successful compilation.
        if (rc->err.data == errstr) {
            trv_str_null(&rc->err);
        }

        return NULL;
    }

    if (rc->err.data == errstr) {
        trv_str_null(&rc->err);
    }

    re = trv_pcalloc_type<trv_http_regex_t>(cf->pool);
    if (re == NULL) {
        return NULL;
    }

    re->regex = rc->regex;
    re->ncaptures = rc->captures;
    // The pattern is kept only to be shown in the message when matching fails at run time.
    re->name = rc->pattern;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);
    // Keeps the largest need of all compiled expressions, so that one capture vector per request
    // is big enough for whichever is run.
    cmcf->ncaptures = trv_max(cmcf->ncaptures, re->ncaptures);

    n = (trv_uint_t) rc->named_captures;

    // Without named groups the structure from the zeroed allocation is complete, with no variables
    // to fill.
    if (n == 0) {
        return re;
    }

    rv = (trv_http_regex_variable_t *) trv_palloc(
        cf->pool, n * sizeof(trv_http_regex_variable_t));
    if (rv == NULL) {
        return NULL;
    }

    re->variables = rv;
    re->nvariables = n;

    // The name table has entries of one fixed size, so p moves on by that size whatever the length
    // of the name.
    size = rc->name_size;
    p = rc->names;

    for (i = 0; i < n; i++) {
        /* an entry: the group number, 16 bits big-endian, then the name */
        rv[i].capture = 2 * ((p[0] << 8) + p[1]);

        // The bytes 0, 2, "id" say that group 2 is called id. Its capture number becomes 2 * 2 =
        // 4, the position of the group's start in the capture vector, with the end at 5.
        name.data = &p[2];
        name.len = trv_strlen(name.data);

        // The changeable flag lets several expressions use one group name, as the second
        // declaration then returns the first entry. A name already declared without that flag is
        // refused.
        v = trv_http_add_variable(cf, &name, TRV_HTTP_VAR_CHANGEABLE);
        if (v == NULL) {
            return NULL;
        }

        // Matching writes straight into the request's slot, so the index has to be known now.
        rv[i].index = trv_http_get_variable_index(cf, &name);
        if (rv[i].index == TRV_ERROR) {
            return NULL;
        }

        /* nothing to read before a match */
        v->get_handler = trv_http_variable_not_found;

        p += size;
    }

    return re;
}

trv_int_t
trv_http_regex_exec(trv_http_request_t *r, trv_http_regex_t *re, trv_str_t *s)
{
    // TRV_OK means a match, with the named groups written to their slots; TRV_DECLINED means no
    // match and leaves variables alone; TRV_ERROR means that memory ran out or the engine failed.
    int *cap;
    trv_int_t rc, index;
    trv_uint_t i, n, len;
    trv_http_variable_value_t *vv;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);

    if (re->ncaptures) {
        len = cmcf->ncaptures;

        // The vector is normally used again by later expressions in the same request. When
        // realloc_captures is set, a new one is taken and the old one keeps its contents.
        if (r->captures == NULL || r->realloc_captures) {
            r->realloc_captures = 0;

            r->captures = (int *) trv_palloc(r->pool, len * sizeof(int));
            if (r->captures == NULL) {
                return TRV_ERROR;
            }
        }

    } else {
        // An expression without captures passes a length of 0, so the engine has no room to write
        // and earlier captures stay as they are.
        len = 0;
    }

    rc = trv_regex_exec(re->regex, s, r->captures, len);

    if (rc == TRV_REGEX_NO_MATCHED) {
        return TRV_DECLINED;
    }

    // Any negative result other than no match is a failure of the engine, and the variables are
    // not touched.
    if (rc < 0) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      trv_regex_exec_n " failed: %i on \"%V\" using \"%V\"", rc,
                      s, &re->name);
        return TRV_ERROR;
    }

    cap = r->captures;

    for (i = 0; i < re->nvariables; i++) {
        n = re->variables[i].capture;
        index = re->variables[i].index;
        vv = &r->variables[index];

        // Writing the slot directly bypasses the getter, which would only say not found. With
        // no_cacheable at 0 a flushed read keeps this value too, until another match replaces it.
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;

        /* a group that took no part in the match is empty, not garbage */
        if (n + 1 >= len || cap[n] < 0 || cap[n + 1] < cap[n]) {
            // The length is 0, and the pointer is set to the subject so that it does not dangle
            // from an earlier match.
            vv->len = 0;
            vv->data = s->data;
            continue;
        }

        // For the subject "/user/42" and a group at 6 to 8, the length is 2 and the value "42". It
        // points into the subject, which therefore has to outlive the request's use of the
        // variable.
        vv->len = cap[n + 1] - cap[n];
        vv->data = &s->data[cap[n]];
    }

    // The result counts pairs of start and end including the whole match, so 3 means 6 numbers in
    // use. The offsets mean something only together with the subject, hence its pointer is kept as
    // well.
    if (re->ncaptures) {
        r->ncaptures = rc * 2;
        r->captures_data = s->data;
    }

    return TRV_OK;
}

/* map-like lookups: exact and wildcard names, then expressions in order */

void *
trv_http_map_find(trv_http_request_t *r, trv_http_map_t *map, trv_str_t *match)
{
    // Exact and wildcard names win over expressions. NULL stands for no match and also for an
    // allocation or matching failure, so the caller cannot tell them apart.
    void *value;
    u_char *low;
    size_t len;
    trv_uint_t i, key;
    trv_int_t rc;

    len = match->len;

    // The hash holds lower-case names, so the lookup needs a lowered copy; the expressions below
    // get the original text and decide about letter case themselves.
    if (len) {
        low = (u_char *) trv_pnalloc(r->pool, len);
        if (low == NULL) {
            return NULL;
        }

    } else {
        low = NULL;
    }

    // One call both fills the lowered copy and computes its hash; with a length of 0 nothing is
    // written to the NULL pointer.
    key = trv_hash_strlow(low, match->data, len);

    value = trv_hash_find_combined(&map->hash, key, low, len);
    if (value) {
        return value;
    }

    // An empty string can be found only by name and is not tried against the expressions.
    if (len == 0) {
        return NULL;
    }

    // The first expression that matches decides, so their order matters, and its captures are left
    // in the request. An engine error ends the search instead of going on to the next one.
    for (i = 0; i < map->nregex; i++) {
        rc = trv_http_regex_exec(r, map->regex[i].regex, match);

        if (rc == TRV_OK) {
            return map->regex[i].value;
        }

        if (rc == TRV_DECLINED) {
            continue;
        }

        /* TRV_ERROR */

        return NULL;
    }

    return NULL;
}

/* configuration: the registry and the binding */

trv_int_t
trv_http_variables_add_core_vars(trv_conf_t *cf)
{
    // Creates the registry and the prefix array, so it has to run before anything declares a
    // variable or compiles an expression with named groups.
    trv_http_variable_t *cv, *v;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // The registry comes from the temporary pool because it is needed only until binding; the
    // declarations it points to are in the configuration's pool and stay.
    cmcf->variables_keys =
        trv_pcalloc_type<trv_hash_keys_arrays_t>(cf->temp_pool);
    if (cmcf->variables_keys == NULL) {
        return TRV_ERROR;
    }

    cmcf->variables_keys->pool = cf->pool;
    cmcf->variables_keys->temp_pool = cf->temp_pool;

    if (trv_hash_keys_array_init(cmcf->variables_keys, TRV_HASH_SMALL) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&cmcf->prefix_variables, cf->pool, 8,
                       sizeof(trv_http_variable_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    for (cv = trv_http_core_variables; cv->name.len; cv++) {
        // The declaration call does the checks and registers the name, then the whole table entry
        // is copied over the result to bring in handlers and data. The table itself is not
        // altered, so it can be used again for another configuration.
        v = trv_http_add_variable(cf, &cv->name, cv->flags);
        if (v == NULL) {
            return TRV_ERROR;
        }

        *v = *cv;
    }

    return TRV_OK;
}

trv_int_t
trv_http_variables_init_vars(trv_conf_t *cf)
{
    // Gives each indexed name its getter and builds the hash. An exact strong declaration with a
    // getter wins, then the longest prefix, then a weak exact declaration; a name left without a
    // getter fails the configuration.
    trv_uint_t i, n;
    trv_hash_key_t *key;
    trv_hash_init_t hash;
    trv_http_variable_t *v, *av, *pv;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    // A cleared registry is the sign that binding has been done, and it cannot be done twice.
    if (cmcf->variables_keys == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "variables are already bound");
        return TRV_ERROR;
    }

    v = (trv_http_variable_t *) cmcf->variables.elts;
    key = (trv_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (i = 0; i < cmcf->variables.nelts; i++) {

        for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {

            av = (trv_http_variable_t *) key[n].value;

            // Both names were lowered when stored, so an exact comparison is enough here.
            if (v[i].name.len != key[n].key.len ||
                trv_strncmp(v[i].name.data, key[n].key.data, v[i].name.len) !=
                    0) {
                continue;
            }

            v[i].get_handler = av->get_handler;
            v[i].data = av->data;

            // Marks the declaration so that a lookup by name is sent to the request's slot. It is
            // set before the flags are copied, so the indexed entry carries it as well.
            av->flags |= TRV_HTTP_VAR_INDEXED;
            v[i].flags = av->flags;

            av->index = i;

            // A weak declaration, or one without a getter, does not end the search: a matching
            // prefix may replace it below. If no prefix matches, the weak getter copied above
            // remains in force.
            if (av->get_handler == NULL || (av->flags & TRV_HTTP_VAR_WEAK)) {
                break;
            }

            goto next;
        }

        pv = trv_http_find_prefix_variable(cmcf, v[i].name.data, v[i].name.len);

        if (pv) {
            v[i].get_handler = pv->get_handler;
            // A prefix getter needs the name, and this address points into the array of indexed
            // variables. The array must not grow any more, since its elements could move; the
            // closed registry makes sure of that.
            v[i].data = (uintptr_t) &v[i].name;
            v[i].flags = pv->flags;

            goto next;
        }

        // Reached only without a usable strong declaration or prefix. A weak getter passes this
        // test, while a name that was used but not declared stops here.
        if (v[i].get_handler == NULL) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown \"%V\" variable",
                               &v[i].name);
            return TRV_ERROR;
        }

    next:
        continue;
    }

    for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {
        av = (trv_http_variable_t *) key[n].value;

        // Clearing the key's data keeps the entry out of the hash, so it can be read by index but
        // not by name. This has to wait until after the loop above, which still compares these
        // keys.
        if (av->flags & TRV_HTTP_VAR_NOHASH) {
            key[n].key.data = NULL;
        }
    }

    // The hash function named here is the one callers of trv_http_get_variable have to use for the
    // key they pass.
    hash.hash = &cmcf->variables_hash;
    hash.key = trv_hash_key;
    hash.max_size = cmcf->variables_hash_max_size;
    hash.bucket_size = cmcf->variables_hash_bucket_size;
    hash.name = (char *) "variables_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (trv_hash_init(&hash, key, cmcf->variables_keys->keys.nelts) != TRV_OK) {
        return TRV_ERROR;
    }

    // From here on new declarations and new indexes are refused, as they could no longer be bound
    // to a getter or enter the hash.
    cmcf->variables_keys = NULL;

    return TRV_OK;
}
