#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

/*
 * Surrounds the body of a main 200 response with the output of two
 * subrequests, one issued before the first body byte and one after the
 * last.  The postpone filter, later in the chain, puts their output in
 * place; the page's own last buffer is held back so that the after-body
 * output still belongs to the response.
 */

typedef struct {
    trv_str_t before_body;
    trv_str_t after_body;

    trv_hash_t types;
    trv_array_t *types_keys;
} trv_http_addition_conf_t;

typedef struct {
    trv_uint_t before_body_sent;
} trv_http_addition_ctx_t;

static void *trv_http_addition_create_conf(trv_conf_t *cf);
static char *trv_http_addition_merge_conf(trv_conf_t *cf, void *parent,
                                          void *child);
static trv_int_t trv_http_addition_filter_init(trv_conf_t *cf);

static trv_command_t trv_http_addition_commands[] = {

    {trv_string("add_before_body"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_addition_conf_t, before_body), NULL},

    {trv_string("add_after_body"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_addition_conf_t, after_body), NULL},

    {trv_string("addition_types"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_types_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_addition_conf_t, types_keys),
     &trv_http_html_default_types[0]},

    trv_null_command};

static trv_http_module_t trv_http_addition_filter_module_ctx = {
    NULL,                          /* preconfiguration */
    trv_http_addition_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_addition_create_conf, /* create location configuration */
    trv_http_addition_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_addition_header_filter(trv_http_request_t *r);
trv_int_t trv_http_addition_body_filter(trv_http_request_t *r, trv_chain_t *in);

trv_module_t trv_http_addition_filter_module = {
    TRV_MODULE_V1,
    &trv_http_addition_filter_module_ctx, /* module context */
    trv_http_addition_commands,           /* module directives */
    TRV_HTTP_MODULE,                      /* module type */
    NULL,                                 /* init master */
    NULL,                                 /* init module */
    NULL,                                 /* init process */
    NULL,                                 /* init thread */
    NULL,                                 /* exit thread */
    NULL,                                 /* exit process */
    NULL,                                 /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

static void *
trv_http_addition_create_conf(trv_conf_t *cf)
{
    /* the URIs, types and types_keys start empty */
    return trv_pcalloc_type<trv_http_addition_conf_t>(cf->pool);
}

static char *
trv_http_addition_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_addition_conf_t *prev = (trv_http_addition_conf_t *) parent;
    trv_http_addition_conf_t *conf = (trv_http_addition_conf_t *) child;

    trv_conf_merge_str_value(conf->before_body, prev->before_body, "");
    trv_conf_merge_str_value(conf->after_body, prev->after_body, "");

    if (trv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             trv_http_html_default_types) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    if ((conf->before_body.len || conf->after_body.len) &&
        trv_http_module_used(cf, &trv_http_addition_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

trv_int_t
trv_http_addition_header_filter(trv_http_request_t *r)
{
    trv_http_addition_ctx_t *ctx;
    trv_http_addition_conf_t *conf;

    if (r->headers_out.status != TRV_HTTP_OK || r != r->main) {
        return trv_http_next_header_filter(r);
    }

    conf = (trv_http_addition_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_addition_filter_module);

    if (conf->before_body.len == 0 && conf->after_body.len == 0) {
        return trv_http_next_header_filter(r);
    }

    if (trv_http_test_content_type(r, &conf->types) == NULL) {
        return trv_http_next_header_filter(r);
    }

    /* slices that begin inside the resource: the client's range is cut
       from the resource alone, and goes out without the additions */
    if (r->headers_out.content_offset != 0 && trv_http_slice_in_slices(r)) {
        return trv_http_next_header_filter(r);
    }

    ctx = trv_pcalloc_type<trv_http_addition_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_addition_filter_module);

    trv_http_clear_content_length(r);
    trv_http_clear_accept_ranges(r);
    trv_http_weak_etag(r);

    r->preserve_body = 1;

    return trv_http_next_header_filter(r);
}

/* the body with the added subrequests before and after it */
static __attribute__((noinline)) trv_int_t
trv_http_addition_wrap_body(trv_http_request_t *r, trv_chain_t *in,
                            trv_http_addition_ctx_t *ctx)
{
    trv_int_t rc;
    trv_uint_t last;
    trv_chain_t *cl;
    trv_http_request_t *sr;
    trv_http_addition_conf_t *conf;

    conf = (trv_http_addition_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_addition_filter_module);

    if (!ctx->before_body_sent) {
        ctx->before_body_sent = 1;

        if (conf->before_body.len) {
            if (trv_http_subrequest(r, &conf->before_body, NULL, &sr, NULL,
                                    0) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    if (conf->after_body.len == 0) {
        trv_http_set_ctx(r, NULL, trv_http_addition_filter_module);
        return trv_http_next_body_filter(r, in);
    }

    last = 0;

    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            last = 1;
        }
    }

    rc = trv_http_next_body_filter(r, in);

    if (rc == TRV_ERROR || !last) {
        return rc;
    }

    if (trv_http_subrequest(r, &conf->after_body, NULL, &sr, NULL, 0) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, NULL, trv_http_addition_filter_module);

    return trv_http_send_special(r, TRV_HTTP_LAST);
}

trv_int_t
trv_http_addition_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_addition_ctx_t *ctx;

    if (in == NULL || r->header_only) {
        return trv_http_next_body_filter(r, in);
    }

    ctx = (trv_http_addition_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_addition_filter_module);

    if (ctx == NULL) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_addition_wrap_body(r, in, ctx);
}

static trv_int_t
trv_http_addition_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_addition_filter_module)) {
        /* no level adds to bodies: responses skip the module */
        return TRV_OK;
    }

    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_addition_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_addition_body_filter;

    return TRV_OK;
}
