#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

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
static char *trv_http_merge_servers(trv_conf_t *cf,
                                    trv_http_core_main_conf_t *cmcf,
                                    trv_http_module_t *module,
                                    trv_uint_t ctx_index);

extern "C" {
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

    if (*(trv_http_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    *(trv_http_conf_ctx_t **) conf = ctx;

    trv_http_max_module =
        (trv_uint_t) trv_count_modules(cf->cycle, TRV_HTTP_MODULE);

    ctx->main_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    ctx->srv_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);

    if (ctx->main_conf == NULL || ctx->srv_conf == NULL ||
        ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    modules = cf->cycle->modules;

    for (m = 0; modules[m]; m++) {
        if (modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[m]->ctx;
        mi = modules[m]->ctx_index;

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

    pcf = *cf;
    cf->ctx = ctx;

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

        if (module->init_main_conf) {
            rv = module->init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }
        }

        rv = trv_http_merge_servers(cf, cmcf, module, mi);
        if (rv != TRV_CONF_OK) {
            goto failed;
        }
    }

    if (trv_http_init_location_trees(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    if (trv_http_init_phases(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    if (trv_http_init_headers_in_hash(cf, cmcf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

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

    if (trv_http_variables_init_vars(cf) != TRV_OK) {
        rv = TRV_CONF_ERROR;
        goto failed;
    }

    *cf = pcf;

    if (trv_http_init_phase_handlers(cf, cmcf) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;

failed:

    *cf = pcf;

    return rv;
}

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

            rv = trv_http_merge_locations(cf, clcf->locations,
                                          cscfp[s]->ctx->loc_conf, module,
                                          ctx_index);
            if (rv != TRV_CONF_OK) {
                goto failed;
            }
        }
    }

failed:

    *ctx = saved;

    return rv;
}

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

    if (locations == NULL) {
        return TRV_CONF_OK;
    }

    ctx = (trv_http_conf_ctx_t *) cf->ctx;
    saved = *ctx;

    for (q = trv_queue_head(locations); q != trv_queue_sentinel(locations);
         q = trv_queue_next(q)) {
        lq = (trv_http_location_queue_t *) q;

        clcf = lq->exact ? lq->exact : lq->inclusive;
        ctx->loc_conf = clcf->loc_conf;

        rv = module->merge_loc_conf(cf, loc_conf[ctx_index],
                                    clcf->loc_conf[ctx_index]);
        if (rv != TRV_CONF_OK) {
            return rv;
        }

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

        clcf = (trv_http_core_loc_conf_t *) cscfp[s]
                   ->ctx->loc_conf[trv_http_core_module.ctx_index];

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

    for (header = trv_http_headers_in; header->name.len; header++) {
        hk = (trv_hash_key_t *) trv_array_push(&headers_in);
        if (hk == NULL) {
            return TRV_ERROR;
        }

        hk->key = header->name;
        hk->key_hash = trv_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    hash.hash = &cmcf->headers_in_hash;
    hash.key = trv_hash_key_lc;
    hash.max_size = 512;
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
