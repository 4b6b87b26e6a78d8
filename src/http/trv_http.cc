/*
 * Builds the run-time HTTP configuration from one http block. trv_http_block drives the work in a
 * fixed order, because later steps use what earlier ones finished: settings are created, parsed
 * and merged before location trees, phase arrays, hashes and variables are prepared, and sockets
 * come last. cf->ctx leads the module hooks to the current settings, and the merge functions
 * switch its server and location arrays to the level they work on. The collected ports are sorted,
 * given name tables and turned into sockets, each carrying an address table that leads to the
 * server settings.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_event_accept.h"

extern "C" {
extern trv_module_t trv_iocp_module;
}

/*
 * The http block: numbers the HTTP modules, gives each a configuration at
 * the main, server and location levels, parses the block, initialises and
 * merges the levels module by module, runs every postconfiguration hook in
 * module-list order and binds the variables.
 */

static char *trv_http_block(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static trv_int_t trv_http_init_phases(trv_conf_t *cf,
                                      trv_http_core_main_conf_t *cmcf);
static trv_int_t trv_http_init_headers_in_hash(trv_conf_t *cf,
                                               trv_http_core_main_conf_t *cmcf);
static trv_int_t trv_http_init_location_trees(trv_conf_t *cf,
                                              trv_http_core_main_conf_t *cmcf);
static trv_int_t trv_http_optimize_servers(trv_conf_t *cf,
                                           trv_http_core_main_conf_t *cmcf,
                                           trv_array_t *ports);
static trv_int_t trv_http_server_names(trv_conf_t *cf,
                                       trv_http_core_main_conf_t *cmcf,
                                       trv_http_conf_addr_t *addr);
static trv_int_t trv_http_cmp_conf_addrs(const void *one, const void *two);
static int trv_http_cmp_dns_wildcards(const void *one, const void *two);
static trv_int_t trv_http_init_listening(trv_conf_t *cf,
                                         trv_http_conf_port_t *port);
static trv_listening_t *trv_http_add_listening(trv_conf_t *cf,
                                               trv_http_conf_addr_t *addr);
static trv_int_t trv_http_add_addrs(trv_conf_t *cf, trv_http_port_t *hport,
                                    trv_http_conf_addr_t *addr);
static trv_int_t trv_http_add_addrs6(trv_conf_t *cf, trv_http_port_t *hport,
                                     trv_http_conf_addr_t *addr);
static char *trv_http_merge_servers(trv_conf_t *cf,
                                    trv_http_core_main_conf_t *cmcf,
                                    trv_http_module_t *module,
                                    trv_uint_t ctx_index);

extern "C" {
// Number of HTTP modules and so the length of every per-level array of settings. It is set before
// the first array is allocated.
trv_uint_t trv_http_max_module;

trv_http_output_header_filter_pt trv_http_top_header_filter;
trv_http_output_header_filter_pt trv_http_top_early_hints_filter;
trv_http_output_body_filter_pt trv_http_top_body_filter;
trv_http_request_body_filter_pt trv_http_top_request_body_filter;
}

static trv_command_t trv_http_commands[] = {

    {trv_string("http"), TRV_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     trv_http_block, 0, 0, NULL},

    trv_null_command};

// Without a create hook the module's slot stays null until an http block is read, which is what
// the duplicate test in trv_http_block relies on.
static trv_core_module_t trv_http_module_ctx = {trv_string("http"), NULL, NULL};

extern "C" {
trv_module_t trv_http_module = {TRV_MODULE_V1,
                                &trv_http_module_ctx, /* module context */
                                trv_http_commands,    /* module directives */
                                TRV_CORE_MODULE,      /* module type */
                                NULL,                 /* init master */
                                NULL,                 /* init module */
                                NULL,                 /* init process */
                                NULL,                 /* init thread */
                                NULL,                 /* exit thread */
                                NULL,                 /* exit process */
                                NULL,                 /* exit master */
                                TRV_MODULE_V1_PADDING};
}

// conf points at the module's slot in the cycle, not at a settings structure. The function stores
// the new context there before parsing and puts *cf back to its old state on success and on
// failure, so the caller can go on reading the surrounding file.
static char *
trv_http_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    trv_uint_t mi, m;
    trv_conf_t pcf;
    trv_module_t **modules;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx;
    trv_http_core_main_conf_t *cmcf;

    (void) cmd;

    // The first http block filled the slot, so a second one ends up here.
    if (*(trv_http_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    *(trv_http_conf_ctx_t **) conf = ctx;

    // Has to come before the allocations below, which take their size from it: 40 modules with
    // 8-byte pointers need 320 bytes for each array.
    trv_http_max_module =
        (trv_uint_t) trv_count_modules(cf->cycle, TRV_HTTP_MODULE);

    ctx->main_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    // Server and location settings exist at the http level too. They hold what is written directly
    // in the http block and serve as parents when the servers are merged.
    ctx->srv_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);

    if (ctx->main_conf == NULL || ctx->srv_conf == NULL ||
        ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    // The module list ends with a null pointer and also holds modules of other types, whose ctx
    // has another layout; the type test must therefore come before the cast.
    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[m]->ctx;
        mi = modules[m]->ctx_index;

        // All three hooks are optional. A slot without one stays null from the zeroed array, while
        // a hook that returns null stops the configuration.
        if (module->create_main_conf) {
            ctx->main_conf[mi] = module->create_main_conf(cf);
            if (ctx->main_conf[mi] == NULL) {
                return TRV_CONF_ERROR;
            }
        }

        if (module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == NULL) {
                return TRV_CONF_ERROR;
            }
        }

        if (module->create_loc_conf) {
            ctx->loc_conf[mi] = module->create_loc_conf(cf);
            if (ctx->loc_conf[mi] == NULL) {
                return TRV_CONF_ERROR;
            }
        }
    }

    // Parsing changes the context, module type and command type in *cf; this copy is what every
    // exit from here on restores.
    pcf = *cf;
    cf->ctx = ctx;

    // These hooks run before the block is read, so that whatever they register is already known
    // when the directives are parsed.
    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[m]->ctx;

        if (module->preconfiguration) {
            if (module->preconfiguration(cf) != TRV_OK) {
                *cf = pcf;
                return TRV_CONF_ERROR;
            }
        }
    }

    /* the block body */

    cf->module_type = TRV_HTTP_MODULE;
    cf->cmd_type = TRV_HTTP_MAIN_CONF;
    rv = trv_conf_parse(cf, NULL);

    if (rv != TRV_CONF_OK) {
        goto failed;
    }

    /*
     * Each module initialises its main level and merges its server and
     * location levels before the next module's are touched.
     */

    cmcf = (trv_http_core_main_conf_t *)
               ctx->main_conf[trv_http_core_module.ctx_index];

    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[m]->ctx;
        mi = modules[m]->ctx_index;

        // The main level is completed first, so the module's merge hooks can depend on final main
        // settings.
        if (module->init_main_conf) {
            rv = module->init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }
        }

        // Servers found while parsing are merged for this one module, at all their levels, before
        // the loop goes on.
        rv = trv_http_merge_servers(cf, cmcf, module, mi);
        if (rv != TRV_CONF_OK) {
            goto failed;
        }
    }

    // Waits for the merge loop to end, so that the trees are built from locations with final
    // settings.
    if (trv_http_init_location_trees(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    // The handler arrays must exist before the postconfiguration hooks run, since that is where
    // modules add their handlers.
    if (trv_http_init_phases(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    if (trv_http_init_headers_in_hash(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    // Runs after all modules are merged, so a hook may look at the final settings of other modules
    // too.
    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[m]->ctx;

        if (module->postconfiguration) {
            if (module->postconfiguration(cf) != TRV_OK) {
                rv = TRV_CONF_ERROR;
                goto failed;
            }
        }
    }

    // Comes after the hooks because they may still ask for variables, which have to be bound as
    // well.
    if (trv_http_variables_init_vars(cf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    // Turns the per-phase arrays into the form used at run time. A handler added to an array after
    // this point would be missed.
    if (trv_http_init_phase_handlers(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    /* the servers by address and name, and the listening sockets */

    if (trv_http_optimize_servers(cf, cmcf, cmcf->ports) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    *cf = pcf;

    return TRV_CONF_OK;

// Shared exit for failures after the block was parsed; rv already holds the error to report.
failed:

    *cf = pcf;

    return rv;
}

// Merges one module's settings from the http level down through every server. While a hook runs,
// *ctx shows the arrays of the level being merged, so settings of other modules looked up through
// cf->ctx belong to that same level.
static char *
trv_http_merge_servers(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf,
                       trv_http_module_t *module, trv_uint_t ctx_index)
{
    char *rv;
    trv_uint_t s;
    trv_http_conf_ctx_t *ctx, saved;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t **cscfp;

    cscfp = (trv_http_core_srv_conf_t **) cmcf->servers.elts;
    ctx = (trv_http_conf_ctx_t *) cf->ctx;
    // A copy of the structure, not a pointer: ctx is overwritten for each server, and the
    // http-level arrays must remain reachable as parents.
    saved = *ctx;
    rv = TRV_CONF_OK;

    for (s = 0; s < cmcf->servers.nelts; s++) {

        /* the server level, merged with the http level */

        ctx->srv_conf = cscfp[s]->ctx->srv_conf;

        if (module->merge_srv_conf) {
            rv = module->merge_srv_conf(cf, saved.srv_conf[ctx_index],
                                        cscfp[s]->ctx->srv_conf[ctx_index]);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }
        }

        // The test also covers the recursion below, which calls merge_loc_conf without checking it
        // for null.
        if (module->merge_loc_conf) {

            /* the server's own location level */

            ctx->loc_conf = cscfp[s]->ctx->loc_conf;

            rv = module->merge_loc_conf(cf, saved.loc_conf[ctx_index],
                                        cscfp[s]->ctx->loc_conf[ctx_index]);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }

            /* and the locations under it */

            clcf = (trv_http_core_loc_conf_t *) cscfp[s]
                       ->ctx->loc_conf[trv_http_core_module.ctx_index];

            // The server's location level was merged just above and now acts as the parent of its
            // locations, so http values reach them through it.
            rv = trv_http_merge_locations(cf, clcf->locations,
                                          cscfp[s]->ctx->loc_conf, module,
                                          ctx_index);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }
        }
    }

// Success falls through to this label as well: the http-level arrays must be back in ctx before
// the next module is merged.
failed:

    *ctx = saved;

    return rv;
}

// Merges one module into a list of locations and, by recursion, into those nested in them.
// loc_conf is the parent's array and must already be merged for this module. The module must have
// a merge_loc_conf hook.
char *
trv_http_merge_locations(trv_conf_t *cf, trv_queue_t *locations,
                         void **loc_conf, trv_http_module_t *module,
                         trv_uint_t ctx_index)
{
    char *rv;
    trv_queue_t *q;
    trv_http_conf_ctx_t *ctx, saved;
    trv_http_core_loc_conf_t *clcf;
    trv_http_location_queue_t *lq;

    // A location without nested ones has no list, which ends the recursion.
    if (locations == NULL) {
        return TRV_CONF_OK;
    }

    ctx = (trv_http_conf_ctx_t *) cf->ctx;
    saved = *ctx;

    for (q = trv_queue_head(locations); q != trv_queue_sentinel(locations);
         q = trv_queue_next(q)) {
        // The cast works because the queue link is the first member of the entry.
        lq = (trv_http_location_queue_t *) q;

        // An entry holds its location in one of two fields, and exact is preferred when it is set.
        clcf = lq->exact ? lq->exact : lq->inclusive;
        ctx->loc_conf = clcf->loc_conf;

        rv = module->merge_loc_conf(cf, loc_conf[ctx_index],
                                    clcf->loc_conf[ctx_index]);
        if (rv != TRV_CONF_OK) {
            return rv;
        }

        // Goes deeper only after this location is merged: a value set at the server level passes
        // through each enclosing location on its way to the innermost one.
        rv = trv_http_merge_locations(cf, clcf->locations, clcf->loc_conf,
                                      module, ctx_index);
        if (rv != TRV_CONF_OK) {
            return rv;
        }
    }

    *ctx = saved;

    return TRV_CONF_OK;
}

/* every server's locations: sorted, split by kind, the static trees built */
static trv_int_t
trv_http_init_location_trees(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf)
{
    trv_uint_t s;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t **cscfp;

    cscfp = (trv_http_core_srv_conf_t **) cmcf->servers.elts;

    for (s = 0; s < cmcf->servers.nelts; s++) {

        // The server's own location level is the root: its list holds the outermost locations.
        clcf = (trv_http_core_loc_conf_t *) cscfp[s]
                   ->ctx->loc_conf[trv_http_core_module.ctx_index];

        // Has to precede the tree building, which works on the lists as this step leaves them.
        if (trv_http_init_locations(cf, cscfp[s], clcf) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_http_init_static_location_trees(cf, clcf) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_init_phases(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf)
{
    /*
     * Handlers cannot be registered for FIND_CONFIG, POST_REWRITE and
     * POST_ACCESS: the engine adds its own entries there.
     */
    static const struct {
        trv_uint_t phase;
        // Initial room in the array, not a limit; a push beyond it makes the array grow.
        trv_uint_t n;
    } sizes[] = {
        {TRV_HTTP_POST_READ_PHASE, 1}, {TRV_HTTP_SERVER_REWRITE_PHASE, 1},
        {TRV_HTTP_REWRITE_PHASE, 1},   {TRV_HTTP_PREACCESS_PHASE, 1},
        {TRV_HTTP_ACCESS_PHASE, 2},    {TRV_HTTP_PRECONTENT_PHASE, 2},
        {TRV_HTTP_CONTENT_PHASE, 4},   {TRV_HTTP_LOG_PHASE, 1},
    };

    for (const auto &s : sizes) {
        if (trv_array_init(&cmcf->phases[s.phase].handlers, cf->pool, s.n,
                           sizeof(trv_http_handler_pt)) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Builds the lookup from request header names to their table entries. The key array is needed only
// while building and so lives in the temporary pool, while the hash itself goes into the
// configuration pool.
static trv_int_t
trv_http_init_headers_in_hash(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf)
{
    trv_array_t headers_in;
    trv_hash_key_t *hk;
    trv_hash_init_t hash;
    trv_http_header_t *header;

    if (trv_array_init(&headers_in, cf->temp_pool, 32,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // An entry with an empty name ends the table.
    for (header = trv_http_headers_in; header->name.len; header++) {
        hk = (trv_hash_key_t *) trv_array_push(&headers_in);
        if (hk == NULL) {
            return TRV_ERROR;
        }

        hk->key = header->name;
        // Must be the same function as hash.key below, as a name hashed in another way would not
        // be found. Hashing in lower case makes the lookup independent of the case the client
        // sends.
        hk->key_hash = trv_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    hash.hash = &cmcf->headers_in_hash;
    hash.key = trv_hash_key_lc;
    hash.max_size = 512;
    // Rounded up to whole cache lines: 64 with lines of 32 or 64 bytes, 128 with lines of 128.
    hash.bucket_size = trv_align(64, trv_cacheline_size);
    hash.name = (char *) "headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (trv_hash_init(&hash, (trv_hash_key_t *) headers_in.elts,
                      headers_in.nelts) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

/*
 * Turns the collected ports and addresses into listening sockets, each with
 * the table of addresses it serves and their virtual names.
 */
static trv_int_t
trv_http_optimize_servers(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf,
                          trv_array_t *ports)
{
    trv_uint_t p, a;
    trv_http_conf_port_t *port;
    trv_http_conf_addr_t *addr;

    // No server asked for a port, so there are no sockets to create, and this is no error.
    if (ports == NULL) {
        return TRV_OK;
    }

    port = (trv_http_conf_port_t *) ports->elts;
    for (p = 0; p < ports->nelts; p++) {

        // trv_http_init_listening depends on this order: it looks for the wildcard address only in
        // the last place.
        trv_sort(port[p].addrs.elts, (size_t) port[p].addrs.nelts,
                 sizeof(trv_http_conf_addr_t), trv_http_cmp_conf_addrs);

        /* names are only needed where a choice between servers exists */

        addr = (trv_http_conf_addr_t *) port[p].addrs.elts;
        for (a = 0; a < port[p].addrs.nelts; a++) {

            // A single server normally needs no lookup because it is the default anyway. With
            // captures set, its name expressions still have to run, as their captured parts are
            // used later.
            if (addr[a].servers.nelts > 1 || addr[a].default_server->captures) {
                if (trv_http_server_names(cf, cmcf, &addr[a]) != TRV_OK) {
                    return TRV_ERROR;
                }
            }
        }

        if (trv_http_init_listening(cf, &port[p]) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Sorts the names of all servers on one address into four lookups: exact names, wildcards at the
// head, wildcards at the tail and regular expressions. The first three become hashes; the
// expressions stay a list in configuration order.
static trv_int_t
trv_http_server_names(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf,
                      trv_http_conf_addr_t *addr)
{
    trv_int_t rc;
    trv_uint_t n, s, i;
    trv_hash_init_t hash;
    trv_http_server_name_t *name;
    trv_hash_keys_arrays_t ha;
    trv_http_core_srv_conf_t **cscfp;
    trv_uint_t regex;

    trv_memzero(&ha, sizeof(trv_hash_keys_arrays_t));

    // A pool of its own for the key arrays and the wildcard work, released on both exits; whatever
    // must survive is allocated from cf->pool.
    ha.temp_pool = trv_create_pool(16384, cf->log);
    if (ha.temp_pool == NULL) {
        return TRV_ERROR;
    }

    ha.pool = cf->pool;

    if (trv_hash_keys_array_init(&ha, TRV_HASH_LARGE) != TRV_OK) {
        goto failed;
    }

    regex = 0;

    cscfp = (trv_http_core_srv_conf_t **) addr->servers.elts;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (trv_http_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {

            // Expressions cannot be hashed. They are only counted here, and the count sizes the
            // array filled at the end.
            if (name[n].regex) {
                regex++;
                continue;
            }

            rc = trv_hash_add_key(&ha, &name[n].name, name[n].server,
                                  TRV_HASH_WILDCARD_KEY);

            if (rc == TRV_ERROR) {
                goto failed;
            }

            // A malformed name stops the configuration, whereas a name already taken on this
            // address only causes a warning further down.
            if (rc == TRV_DECLINED) {
                trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                              "invalid server name or wildcard \"%V\" on %V",
                              &name[n].name, &addr->opt.addr_text);
                goto failed;
            }

            // The loop goes on, and the server that claimed the name first keeps it.
            if (rc == TRV_BUSY) {
                trv_log_error(TRV_LOG_WARN, cf->log, 0,
                              "conflicting server name \"%V\" on %V, ignored",
                              &name[n].name, &addr->opt.addr_text);
            }
        }
    }

    // Settings common to the three tables; each block below adds its own target and temporary
    // pool.
    hash.key = trv_hash_key_lc;
    hash.max_size = cmcf->server_names_hash_max_size;
    hash.bucket_size = cmcf->server_names_hash_bucket_size;
    hash.name = (char *) "server_names_hash";
    hash.pool = cf->pool;

    if (ha.keys.nelts) {
        // The exact table is built straight into the address structure, unlike the wildcard
        // tables, which are returned through hash.hash.
        hash.hash = &addr->hash;
        hash.temp_pool = NULL;

        if (trv_hash_init(&hash, (trv_hash_key_t *) ha.keys.elts,
                          ha.keys.nelts) != TRV_OK) {
            goto failed;
        }
    }

    if (ha.dns_wc_head.nelts) {

        // Sorting puts names with the same leading labels next to each other, so that they can be
        // grouped into one nested table.
        trv_qsort(ha.dns_wc_head.elts, (size_t) ha.dns_wc_head.nelts,
                  sizeof(trv_hash_key_t), trv_http_cmp_dns_wildcards);

        // Reset because the field still points at the exact table or is not set at all. The
        // builder stores the new table here, and it is read back after the call.
        hash.hash = NULL;
        hash.temp_pool = ha.temp_pool;

        if (trv_hash_wildcard_init(&hash,
                                   (trv_hash_key_t *) ha.dns_wc_head.elts,
                                   ha.dns_wc_head.nelts) != TRV_OK) {
            goto failed;
        }

        addr->wc_head = (trv_hash_wildcard_t *) hash.hash;
    }

    if (ha.dns_wc_tail.nelts) {

        trv_qsort(ha.dns_wc_tail.elts, (size_t) ha.dns_wc_tail.nelts,
                  sizeof(trv_hash_key_t), trv_http_cmp_dns_wildcards);

        hash.hash = NULL;
        hash.temp_pool = ha.temp_pool;

        if (trv_hash_wildcard_init(&hash,
                                   (trv_hash_key_t *) ha.dns_wc_tail.elts,
                                   ha.dns_wc_tail.nelts) != TRV_OK) {
            goto failed;
        }

        addr->wc_tail = (trv_hash_wildcard_t *) hash.hash;
    }

    // The finished tables do not depend on this pool, and the expressions below are read from the
    // servers themselves.
    trv_destroy_pool(ha.temp_pool);

    if (regex == 0) {
        return TRV_OK;
    }

    addr->nregex = regex;
    addr->regex = (trv_http_server_name_t *) trv_palloc(
        cf->pool, regex * sizeof(trv_http_server_name_t));
    if (addr->regex == NULL) {
        return TRV_ERROR;
    }

    // The second pass applies the same test to the same names, so i ends at regex and the array is
    // filled exactly. Servers keep their order, and so do the names within each.
    i = 0;

    for (s = 0; s < addr->servers.nelts; s++) {

        name = (trv_http_server_name_t *) cscfp[s]->server_names.elts;

        for (n = 0; n < cscfp[s]->server_names.nelts; n++) {
            if (name[n].regex) {
                addr->regex[i++] = name[n];
            }
        }
    }

    return TRV_OK;

failed:

    trv_destroy_pool(ha.temp_pool);

    return TRV_ERROR;
}

/* explicitly bound addresses first, then the others, the wildcard last */
static trv_int_t
trv_http_cmp_conf_addrs(const void *one, const void *two)
{
    const trv_http_conf_addr_t *first = (const trv_http_conf_addr_t *) one;
    const trv_http_conf_addr_t *second = (const trv_http_conf_addr_t *) two;

    // Tested before bind, so a wildcard address goes to the end even if it was bound explicitly.
    if (first->opt.wildcard) {
        return 1;
    }

    if (second->opt.wildcard) {
        return -1;
    }

    if (first->opt.bind && !second->opt.bind) {
        return -1;
    }

    if (!first->opt.bind && second->opt.bind) {
        return 1;
    }

    // Addresses of equal rank have no order of their own; only the three groups matter to the
    // caller.
    return 0;
}

static int
trv_http_cmp_dns_wildcards(const void *one, const void *two)
{
    const trv_hash_key_t *first = (const trv_hash_key_t *) one;
    const trv_hash_key_t *second = (const trv_hash_key_t *) two;

    return (int) trv_dns_strcmp(first->key.data, second->key.data);
}

// Creates the sockets of one port and gives each the addresses it answers for. Take A with bind, B
// without and a wildcard. A gets a socket and a table of one. B is skipped, and the wildcard
// socket then gets a table of two, B and the wildcard. Without a wildcard, every address gets its
// own socket. The port needs at least one address, because the last one is read without a check.
static trv_int_t
trv_http_init_listening(trv_conf_t *cf, trv_http_conf_port_t *port)
{
    trv_uint_t i, last, bind_wildcard;
    trv_listening_t *ls;
    trv_http_port_t *hport;
    trv_http_conf_addr_t *addr;

    addr = (trv_http_conf_addr_t *) port->addrs.elts;
    last = port->addrs.nelts;

    /*
     * With a wildcard address on the port, only the explicitly bound
     * addresses get sockets of their own; the others are told apart on
     * the wildcard socket by the local address of each connection.
     */

    if (addr[last - 1].opt.wildcard) {
        // Marks the wildcard as bound, since the loop would otherwise skip it and leave the port
        // without its main socket.
        addr[last - 1].opt.bind = 1;
        bind_wildcard = 1;

    } else {
        bind_wildcard = 0;
    }

    i = 0;

    while (i < last) {

        // i counts the addresses waiting for the wildcard socket; they stay in front of it in the
        // array and are picked up when it is reached.
        if (bind_wildcard && !addr[i].opt.bind) {
            i++;
            continue;
        }

        ls = trv_http_add_listening(cf, &addr[i]);
        if (ls == NULL) {
            return TRV_ERROR;
        }

        hport = trv_pcalloc_type<trv_http_port_t>(cf->pool);
        if (hport == NULL) {
            return TRV_ERROR;
        }

        ls->servers = hport;

        // Covers the i skipped addresses and the one just opened. For an explicitly bound address
        // i is still 0, since the sort put those first, so its table has one entry.
        hport->naddrs = i + 1;

        // The family of the socket decides the layout of the whole table, so all addresses of a
        // port must be of the same family.
        switch (ls->sockaddr->sa_family) {

        case AF_INET6:
            if (trv_http_add_addrs6(cf, hport, addr) != TRV_OK) {
                return TRV_ERROR;
            }
            break;

        default: /* AF_INET */
            if (trv_http_add_addrs(cf, hport, addr) != TRV_OK) {
                return TRV_ERROR;
            }
            break;
        }

        // Drops one entry from the front and shortens the range to match. i stays as it is, so
        // addr[i] is now the entry after the one just handled.
        addr++;
        last--;
    }

    return TRV_OK;
}

// Fills in a listening socket for one address. The server a client wants is not known when a
// connection arrives, so pool size, log and first buffer come from the default server of the
// address.
static trv_listening_t *
trv_http_add_listening(trv_conf_t *cf, trv_http_conf_addr_t *addr)
{
    trv_listening_t *ls;
    trv_iocp_conf_t *iocpcf;
    trv_event_conf_t *ecf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;

    ls = trv_create_listening(cf, addr->opt.sockaddr, addr->opt.socklen);
    if (ls == NULL) {
        return NULL;
    }

    ls->addr_ntop = 1;

    ls->handler = trv_http_init_connection;

    cscf = addr->default_server;
    ls->pool_size = cscf->connection_pool_size;

    clcf = (trv_http_core_loc_conf_t *)
               cscf->ctx->loc_conf[trv_http_core_module.ctx_index];

    ls->logp = clcf->error_log;
    // The log handler receives the address text of this very socket, so that accept errors can
    // name it.
    ls->log.data = &ls->addr_text;
    ls->log.handler = trv_accept_log_error;

    /* AcceptEx may read the first bytes together with the connection */
    if (cf->cycle->conf_ctx[trv_events_module.index]) {
        ecf = (trv_event_conf_t *) trv_event_get_conf(cf->cycle->conf_ctx,
                                                      trv_event_core_module);
        iocpcf = (trv_iocp_conf_t *) trv_event_get_conf(cf->cycle->conf_ctx,
                                                        trv_iocp_module);
        // The event method name may still hold the unset mark, which is no readable string, so
        // this comparison must come before trv_strcmp.
        if (ecf && iocpcf && ecf->name != (u_char *) TRV_CONF_UNSET_PTR &&
            trv_strcmp(ecf->name, "iocp") == 0 && iocpcf->acceptex_read == 1) {
            // Sized like the client header buffer, as the bytes received with the connection are
            // the start of the request.
            ls->post_accept_buffer_size = cscf->client_header_buffer_size;
        }
    }

    ls->type = addr->opt.type;
    ls->protocol = addr->opt.protocol;
    ls->backlog = addr->opt.backlog;
    ls->rcvbuf = addr->opt.rcvbuf;
    ls->sndbuf = addr->opt.sndbuf;

    ls->keepalive = addr->opt.so_keepalive;
    ls->ipv6only = addr->opt.ipv6only;
    ls->wildcard = addr->opt.wildcard;

    return ls;
}

// Fills the run-time entry of one address, for IPv4 and IPv6 alike. The entry must come in zeroed
// memory, since virtual_names is left untouched when there is nothing to look up.
static trv_int_t
trv_http_addr_conf(trv_conf_t *cf, trv_http_addr_conf_t *conf,
                   trv_http_conf_addr_t *addr)
{
    trv_http_virtual_names_t *vn;

    conf->default_server = addr->default_server;
    conf->ssl = addr->opt.ssl;
    conf->http2 = addr->opt.http2;
    conf->quic = 0;
    conf->proxy_protocol = addr->opt.proxy_protocol;

    // No table has entries, so virtual_names stays null and only the default server is left to
    // choose. The wildcard pointers are tested before their buckets because they are null when no
    // such name exists.
    if (addr->hash.buckets == NULL &&
        (addr->wc_head == NULL || addr->wc_head->hash.buckets == NULL) &&
        (addr->wc_tail == NULL || addr->wc_tail->hash.buckets == NULL) &&
        addr->nregex == 0) {
        return TRV_OK;
    }

    // This memory is not cleared, so a field added to the structure needs an assignment below.
    vn = trv_palloc_type<trv_http_virtual_names_t>(cf->pool);
    if (vn == NULL) {
        return TRV_ERROR;
    }

    conf->virtual_names = vn;

    vn->names.hash = addr->hash;
    vn->names.wc_head = addr->wc_head;
    vn->names.wc_tail = addr->wc_tail;
    vn->nregex = addr->nregex;
    vn->regex = addr->regex;

    return TRV_OK;
}

// Builds the IPv4 table of a socket from the first naddrs entries at addr, keeping their order, so
// a wildcard remains the last entry.
static trv_int_t
trv_http_add_addrs(trv_conf_t *cf, trv_http_port_t *hport,
                   trv_http_conf_addr_t *addr)
{
    trv_uint_t i;
    trv_http_in_addr_t *addrs;
    struct sockaddr_in *sin;

    // Zeroed memory is required here, as trv_http_addr_conf may leave virtual_names unset.
    hport->addrs =
        trv_pcalloc(cf->pool, hport->naddrs * sizeof(trv_http_in_addr_t));
    if (hport->addrs == NULL) {
        return TRV_ERROR;
    }

    addrs = (trv_http_in_addr_t *) hport->addrs;

    for (i = 0; i < hport->naddrs; i++) {
        sin = (struct sockaddr_in *) addr[i].opt.sockaddr;
        // Kept in network byte order, as in the socket address, so it can be compared with a
        // connection's local address without conversion.
        addrs[i].addr = sin->sin_addr.s_addr;

        if (trv_http_addr_conf(cf, &addrs[i].conf, &addr[i]) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// IPv6 counterpart of trv_http_add_addrs. The entries have another size and layout, so code
// reading hport->addrs must choose the type by the socket's family.
static trv_int_t
trv_http_add_addrs6(trv_conf_t *cf, trv_http_port_t *hport,
                    trv_http_conf_addr_t *addr)
{
    trv_uint_t i;
    trv_http_in6_addr_t *addrs6;
    struct sockaddr_in6 *sin6;

    hport->addrs =
        trv_pcalloc(cf->pool, hport->naddrs * sizeof(trv_http_in6_addr_t));
    if (hport->addrs == NULL) {
        return TRV_ERROR;
    }

    addrs6 = (trv_http_in6_addr_t *) hport->addrs;

    for (i = 0; i < hport->naddrs; i++) {
        sin6 = (struct sockaddr_in6 *) addr[i].opt.sockaddr;
        // The structure assignment copies all 16 bytes of the address.
        addrs6[i].addr6 = sin6->sin6_addr;

        if (trv_http_addr_conf(cf, &addrs6[i].conf, &addr[i]) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}
