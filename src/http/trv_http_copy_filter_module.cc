#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Drives the output chain for each request: file buffers are read into
 * memory when a later filter needs the bytes, data is copied into working
 * buffers of the output_buffers size, and the result goes down the chain.
 */

typedef struct {
    trv_bufs_t bufs;
} trv_http_copy_filter_conf_t;

static void *trv_http_copy_filter_create_conf(trv_conf_t *cf);
static char *trv_http_copy_filter_merge_conf(trv_conf_t *cf, void *parent,
                                             void *child);
static trv_int_t trv_http_copy_filter_init(trv_conf_t *cf);

static trv_command_t trv_http_copy_filter_commands[] = {

    {trv_string("output_buffers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_conf_set_bufs_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_copy_filter_conf_t, bufs), NULL},

    trv_null_command};

static trv_http_module_t trv_http_copy_filter_module_ctx = {
    NULL,                      /* preconfiguration */
    trv_http_copy_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_copy_filter_create_conf, /* create location configuration */
    trv_http_copy_filter_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_copy_filter_module = {
    TRV_MODULE_V1,
    &trv_http_copy_filter_module_ctx, /* module context */
    trv_http_copy_filter_commands,    /* module directives */
    TRV_HTTP_MODULE,                  /* module type */
    NULL,                             /* init master */
    NULL,                             /* init module */
    NULL,                             /* init process */
    NULL,                             /* init thread */
    NULL,                             /* exit thread */
    NULL,                             /* exit process */
    NULL,                             /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_http_output_body_filter_pt trv_http_next_body_filter;

/* the output chain calls its filter with an untyped context */
static trv_int_t
trv_http_copy_filter_output(void *data, trv_chain_t *in)
{
    return trv_http_next_body_filter((trv_http_request_t *) data, in);
}

static trv_uint_t
trv_http_copy_filter_has_data(trv_chain_t *cl)
{
    for (/* void */; cl; cl = cl->next) {
        if (trv_buf_size(cl->buf) > 0) {
            return 1;
        }
    }

    return 0;
}

trv_int_t
trv_http_copy_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_int_t rc;
    trv_connection_t *c;
    trv_output_chain_ctx_t *ctx;
    trv_http_core_loc_conf_t *clcf;
    trv_http_copy_filter_conf_t *conf;

    c = r->connection;

    ctx = (trv_output_chain_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_copy_filter_module);

    if (ctx == NULL) {
        ctx = trv_pcalloc_type<trv_output_chain_ctx_t>(r->pool);
        if (ctx == NULL) {
            return TRV_ERROR;
        }

        trv_http_set_ctx(r, ctx, trv_http_copy_filter_module);

        conf = (trv_http_copy_filter_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_copy_filter_module);
        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        ctx->sendfile = c->sendfile;
        ctx->need_in_memory =
            r->main_filter_need_in_memory || r->filter_need_in_memory;
        ctx->need_in_temp = r->filter_need_temporary;

        ctx->alignment = clcf->directio_alignment;

        ctx->pool = r->pool;
        ctx->bufs = conf->bufs;
        ctx->tag = (trv_buf_tag_t) &trv_http_copy_filter_module;

        ctx->output_filter = trv_http_copy_filter_output;
        ctx->filter_ctx = r;
    }

    /* the first data may follow calls with only a flush (an unbuffered
       upstream's first call is one) */

    if (!r->request_output && trv_http_copy_filter_has_data(in)) {
        r->request_output = 1;
    }

    /*
     * A stream whose flow-control windows are closed reads no file data:
     * the bytes would only wait in memory, for every such stream, until
     * the client opens a window. The window change wakes the stream.
     */
    if (r->stream && !c->error &&
        (trv_http_copy_filter_has_data(in) ||
         trv_http_copy_filter_has_data(ctx->in)) &&
        trv_http_v2_stream_blocked(r->stream)) {

        if (in && trv_chain_add_copy(ctx->pool, &ctx->in, in) == TRV_ERROR) {
            return TRV_ERROR;
        }

        r->buffered |= TRV_HTTP_COPY_BUFFERED;

        return TRV_AGAIN;
    }

    rc = trv_output_chain(ctx, in);

    /* finalization waits while input is left over */

    if (ctx->in == NULL) {
        r->buffered &= ~TRV_HTTP_COPY_BUFFERED;

    } else {
        r->buffered |= TRV_HTTP_COPY_BUFFERED;
    }

    return rc;
}

static void *
trv_http_copy_filter_create_conf(trv_conf_t *cf)
{
    trv_http_copy_filter_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_copy_filter_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->bufs.num = 0;

    return conf;
}

static char *
trv_http_copy_filter_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_copy_filter_conf_t *prev = (trv_http_copy_filter_conf_t *) parent;
    trv_http_copy_filter_conf_t *conf = (trv_http_copy_filter_conf_t *) child;

    (void) cf;

    trv_conf_merge_bufs_value(conf->bufs, prev->bufs, 2, 32768);

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_copy_filter_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_copy_filter;

    return TRV_OK;
}
