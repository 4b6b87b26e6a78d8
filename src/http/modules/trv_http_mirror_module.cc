#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * mirror: every main request that reaches a mirrored location starts one
 * background subrequest per configured URI, with the client's method, query
 * string and (optionally) body.  Their answers are thrown away: the client's
 * response neither waits for them nor changes by them.
 */

typedef struct {
    trv_array_t *mirror; /* trv_str_t; NULL when mirroring is off */
    trv_flag_t request_body;
} trv_http_mirror_loc_conf_t;

typedef struct {
    /* what the handler answers when it runs again after the body read */
    trv_int_t status;
} trv_http_mirror_ctx_t;

static void *trv_http_mirror_create_loc_conf(trv_conf_t *cf);
static char *trv_http_mirror_merge_loc_conf(trv_conf_t *cf, void *parent,
                                            void *child);
static trv_int_t trv_http_mirror_init(trv_conf_t *cf);

extern "C" {
char *trv_http_mirror(trv_conf_t *cf, trv_command_t *cmd, void *conf);
trv_int_t trv_http_mirror_handler(trv_http_request_t *r);
trv_int_t trv_http_mirror_handler_internal(trv_http_request_t *r);
void trv_http_mirror_body_handler(trv_http_request_t *r);
}

static trv_command_t trv_http_mirror_commands[] = {

    {trv_string("mirror"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_mirror, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("mirror_request_body"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_mirror_loc_conf_t, request_body), NULL},

    trv_null_command};

static trv_http_module_t trv_http_mirror_module_ctx = {
    NULL,                 /* preconfiguration */
    trv_http_mirror_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_mirror_create_loc_conf, /* create location configuration */
    trv_http_mirror_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_mirror_module = {
    TRV_MODULE_V1,
    &trv_http_mirror_module_ctx, /* module context */
    trv_http_mirror_commands,    /* module directives */
    TRV_HTTP_MODULE,             /* module type */
    NULL,                        /* init master */
    NULL,                        /* init module */
    NULL,                        /* init process */
    NULL,                        /* init thread */
    NULL,                        /* exit thread */
    NULL,                        /* exit process */
    NULL,                        /* exit master */
    TRV_MODULE_V1_PADDING};
}

static void *
trv_http_mirror_create_loc_conf(trv_conf_t *cf)
{
    trv_http_mirror_loc_conf_t *mlcf;

    mlcf = trv_pcalloc_type<trv_http_mirror_loc_conf_t>(cf->pool);
    if (mlcf == NULL) {
        return NULL;
    }

    mlcf->mirror = (trv_array_t *) TRV_CONF_UNSET_PTR;
    mlcf->request_body = TRV_CONF_UNSET;

    return mlcf;
}

static char *
trv_http_mirror_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_mirror_loc_conf_t *prev = (trv_http_mirror_loc_conf_t *) parent;
    trv_http_mirror_loc_conf_t *conf = (trv_http_mirror_loc_conf_t *) child;

    trv_conf_merge_ptr_value(conf->mirror, prev->mirror, NULL);
    trv_conf_merge_value(conf->request_body, prev->request_body, 1);

    if (conf->mirror &&
        trv_http_module_used(cf, &trv_http_mirror_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

extern "C" char *
trv_http_mirror(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_mirror_loc_conf_t *mlcf = (trv_http_mirror_loc_conf_t *) conf;

    trv_str_t *value, *s;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        /* "off" stands alone at its level: it only stops inheritance */
        if (mlcf->mirror != TRV_CONF_UNSET_PTR) {
            return (char *) "is duplicate";
        }

        mlcf->mirror = NULL;
        return TRV_CONF_OK;
    }

    if (mlcf->mirror == NULL) {
        return (char *) "is duplicate";
    }

    if (mlcf->mirror == TRV_CONF_UNSET_PTR) {
        mlcf->mirror = trv_array_create(cf->pool, 4, sizeof(trv_str_t));
        if (mlcf->mirror == NULL) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    s = (trv_str_t *) trv_array_push(mlcf->mirror);
    if (s == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    *s = value[1];

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_mirror_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_mirror_module)) {
        /* no level mirrors requests: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    /* registered before try_files, so it runs after it in the phase */
    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_mirror_handler;

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_mirror_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_mirror_ctx_t *ctx;
    trv_http_mirror_loc_conf_t *mlcf;

    if (r != r->main) {
        return TRV_DECLINED;
    }

    mlcf = (trv_http_mirror_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_mirror_module);

    if (mlcf->mirror == NULL) {
        return TRV_DECLINED;
    }

    if (!mlcf->request_body) {
        return trv_http_mirror_handler_internal(r);
    }

    ctx = (trv_http_mirror_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_mirror_module);

    if (ctx) {
        /* the second run, once the body has been read */
        return ctx->status;
    }

    ctx = trv_pcalloc_type<trv_http_mirror_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    ctx->status = TRV_DONE;

    trv_http_set_ctx(r, ctx, trv_http_mirror_module);

    rc = trv_http_read_client_request_body(r, trv_http_mirror_body_handler);
    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* the body read holds a reference of its own */
    trv_http_finalize_request(r, TRV_DONE);

    return TRV_DONE;
}

extern "C" void
trv_http_mirror_body_handler(trv_http_request_t *r)
{
    trv_http_mirror_ctx_t *ctx;

    ctx = (trv_http_mirror_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_mirror_module);

    ctx->status = trv_http_mirror_handler_internal(r);

    /* the location's own content handler reads the body again */
    r->preserve_body = 1;

    r->write_event_handler = trv_http_core_run_phases;
    trv_http_core_run_phases(r);
}

extern "C" trv_int_t
trv_http_mirror_handler_internal(trv_http_request_t *r)
{
    trv_str_t *name;
    trv_uint_t i;
    trv_http_request_t *sr;
    trv_http_mirror_loc_conf_t *mlcf;

    mlcf = (trv_http_mirror_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_mirror_module);

    name = (trv_str_t *) mlcf->mirror->elts;

    for (i = 0; i < mlcf->mirror->nelts; i++) {
        if (trv_http_subrequest(r, &name[i], &r->args, &sr, NULL,
                                TRV_HTTP_SUBREQUEST_BACKGROUND) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        /* only the mirror's side effects matter, never its body */
        sr->header_only = 1;
        sr->method = r->method;
        sr->method_name = r->method_name;
    }

    return TRV_DECLINED;
}
