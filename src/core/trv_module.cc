/*
 * Maintains a NULL-ended array of module pointers for each cycle, starting as a copy of the static
 * list and growing as library modules are added. trv_preinit_modules() has to run first, because
 * it sets the limits that size the array. Each module has an index among all modules and a
 * ctx_index within its type. Both live in the module record, which outlasts a cycle, so numbers
 * given earlier are kept and the searches for a free number also look at the old cycle's list.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * Numbering of the modules, the module list of a cycle and the modules
 * added from libraries by "load_module".
 */

extern "C" {
trv_uint_t trv_max_module;
trv_uint_t trv_modules_n;
}

static trv_uint_t trv_module_index(trv_cycle_t *cycle);
static trv_uint_t trv_module_ctx_index(trv_cycle_t *cycle, trv_uint_t type,
                                       trv_uint_t index);

trv_int_t
trv_preinit_modules(void)
{
    trv_uint_t i;

    // The names come from a parallel array, so both static arrays must have the same order.
    for (i = 0; trv_modules[i]; i++) {
        trv_modules[i]->index = i;
        trv_modules[i]->name = trv_module_names[i];
    }

    trv_modules_n = i;
    trv_max_module = trv_modules_n + TRV_MAX_DYNAMIC_MODULES;

    return TRV_OK;
}

trv_int_t
trv_cycle_modules(trv_cycle_t *cycle)
{
    /* room for the static modules and every module a library may add */

    cycle->modules = (trv_module_t **) trv_pcalloc(
        cycle->pool, (trv_max_module + 1) * sizeof(trv_module_t *));
    if (cycle->modules == NULL) {
        return TRV_ERROR;
    }

    // The array was allocated zeroed with one slot beyond the limit, so it remains NULL-ended
    // after this copy and after later insertions. The loops over it depend on that.
    trv_memcpy(cycle->modules, trv_modules,
               trv_modules_n * sizeof(trv_module_t *));

    cycle->modules_n = trv_modules_n;

    return TRV_OK;
}

// Hooks run in list order. The first failure ends the walk, and hooks that have already run are
// not undone.
trv_int_t
trv_init_modules(trv_cycle_t *cycle)
{
    trv_uint_t i;

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_module) {
            if (cycle->modules[i]->init_module(cycle) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    return TRV_OK;
}

// Returns the size needed for an array indexed by ctx_index, which is the highest number plus one
// and not a count of modules. If the list holds a kept 0, a new module and a kept 2, the new one
// gets 1 and the result is 3. With no module of the type the result is 1.
trv_int_t
trv_count_modules(trv_cycle_t *cycle, trv_uint_t type)
{
    trv_uint_t i, next, max;
    trv_module_t *module;

    next = 0;
    max = 0;

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != type) {
            continue;
        }

        if (module->ctx_index != TRV_MODULE_UNSET_INDEX) {

            /* numbered by an earlier cycle: keep it */

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }

            // next is only where the search for a free number starts; trv_module_ctx_index() still
            // checks that the number is unused.
            if (module->ctx_index == next) {
                next++;
            }

            continue;
        }

        module->ctx_index = trv_module_ctx_index(cycle, type, next);

        if (module->ctx_index > max) {
            max = module->ctx_index;
        }

        next = module->ctx_index + 1;
    }

    /*
     * The context arrays must also fit the old cycle's modules: its
     * configurations stay in use if this cycle is abandoned.
     */

    if (cycle->old_cycle && cycle->old_cycle->modules) {

        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->type != type) {
                continue;
            }

            if (module->ctx_index > max) {
                max = module->ctx_index;
            }
        }
    }

    /* from here on the family numbering is fixed: no more load_module */

    cycle->modules_used = 1;

    return max + 1;
}

// The refusals and the configuration call come before the insertion, so an error return leaves the
// cycle's list unchanged.
trv_int_t
trv_add_module(trv_conf_t *cf, trv_str_t *file, trv_module_t *module,
               char **order)
{
    void *rv;
    trv_uint_t i, m, before;
    trv_core_module_t *core_module;
    trv_cycle_t *cycle;

    cycle = cf->cycle;

    if (cycle->modules_n >= trv_max_module) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "too many modules loaded");
        return TRV_ERROR;
    }

    if (module->version != trv_version) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "module \"%V\" version %ui instead of %ui", file,
                           module->version, (trv_uint_t) trv_version);
        return TRV_ERROR;
    }

    if (module->signature == NULL ||
        trv_strcmp(module->signature, TRV_MODULE_SIGNATURE) != 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "module \"%V\" is not binary compatible", file);
        return TRV_ERROR;
    }

    for (m = 0; cycle->modules[m]; m++) {
        if (trv_strcmp(cycle->modules[m]->name, module->name) == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "module \"%s\" is already loaded", module->name);
            return TRV_ERROR;
        }
    }

    /* a module loaded by an earlier cycle keeps its index */

    if (module->index == TRV_MODULE_UNSET_INDEX) {
        // The index can reach the limit while the list still has room, since numbers held by the
        // old cycle's modules are skipped as well.
        module->index = trv_module_index(cycle);

        if (module->index >= trv_max_module) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "too many modules loaded");
            return TRV_ERROR;
        }
    }

    /*
     * a CORE module's configuration is created before the module joins the
     * list, so that a failure leaves the list as it was
     */

    if (module->type == TRV_CORE_MODULE) {

        core_module = (trv_core_module_t *) module->ctx;

        if (core_module && core_module->create_conf) {
            rv = core_module->create_conf(cycle);
            if (rv == NULL) {
                return TRV_ERROR;
            }

            // The slot is chosen by index, not by list position, so the index has to be settled
            // before this point.
            cycle->conf_ctx[module->index] = (void ***) rv;
        }
    }

    /*
     * The library's order list may ask for the module to stand before
     * modules named after it, e.g. so that its filter runs after theirs.
     */

    before = cycle->modules_n;

    // Skips to the entry after the module's own name, then moves the insertion point to the
    // earliest listed module that is present. With the list A, B, C and the order X, C, B, adding
    // X moves the point from 3 to 2 to 1, giving A, X, B, C. If the name is not in the order list,
    // the module goes to the end.
    if (order) {
        for (i = 0; order[i]; i++) {
            if (trv_strcmp(order[i], module->name) == 0) {
                i++;
                break;
            }
        }

        for (/* void */; order[i]; i++) {

            for (m = 0; m < before; m++) {
                if (trv_strcmp(cycle->modules[m]->name, order[i]) == 0) {
                    before = m;
                    break;
                }
            }
        }
    }

    // The ranges overlap, hence memmove. The ending NULL is not moved, because the slot after it
    // is already zero.
    if (before != cycle->modules_n) {
        trv_memmove(&cycle->modules[before + 1], &cycle->modules[before],
                    (cycle->modules_n - before) * sizeof(trv_module_t *));
    }

    cycle->modules[before] = module;
    cycle->modules_n++;

    return TRV_OK;
}

// Finds the lowest index unused in both cycles. Each hit restarts the scan, since a module already
// passed may hold the next number: for indexes 1, 0 the candidate goes from 0 to 1 to 2.
static trv_uint_t
trv_module_index(trv_cycle_t *cycle)
{
    trv_uint_t i, index;
    trv_module_t *module;

    index = 0;

again:

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->index == index) {
            index++;
            goto again;
        }
    }

    if (cycle->old_cycle && cycle->old_cycle->modules) {

        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}

// The same search within one type, beginning at the given number; modules of different types may
// share a ctx_index. Modules not yet numbered hold the largest unsigned value and do not match.
static trv_uint_t
trv_module_ctx_index(trv_cycle_t *cycle, trv_uint_t type, trv_uint_t index)
{
    trv_uint_t i;
    trv_module_t *module;

again:

    for (i = 0; cycle->modules[i]; i++) {
        module = cycle->modules[i];

        if (module->type != type) {
            continue;
        }

        if (module->ctx_index == index) {
            index++;
            goto again;
        }
    }

    if (cycle->old_cycle && cycle->old_cycle->modules) {

        for (i = 0; cycle->old_cycle->modules[i]; i++) {
            module = cycle->old_cycle->modules[i];

            if (module->type != type) {
                continue;
            }

            if (module->ctx_index == index) {
                index++;
                goto again;
            }
        }
    }

    return index;
}
