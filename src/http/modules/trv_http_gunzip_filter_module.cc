#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

#include <zlib.h>

/* the request's buffered bit that says gunzip holds input back */
#define TRV_HTTP_GUNZIP_BUFFERED 0x08

/*
 * Decompresses a gzip-encoded response for a client that cannot take gzip.
 * The compressed stream comes from a backend or a stored file, so it is
 * outside input: corrupt or truncated data ends the response with an error.
 *
 * A response fetched in slices is one gzip stream cut at arbitrary bytes:
 * the main request's inflater goes on through every slice subrequest, each
 * slice's end only flushes what it gave, and the stream must end with the
 * main request's last buffer.
 */

typedef struct {
    trv_flag_t enable;
    trv_bufs_t bufs;
} trv_http_gunzip_conf_t;

typedef struct {
    trv_chain_t *in;
    trv_chain_t *free;
    trv_chain_t *busy;
    trv_chain_t *out;
    trv_chain_t **last_out;

    trv_buf_t *in_buf;
    trv_buf_t *out_buf;
    trv_int_t bufs;

    unsigned started : 1;
    unsigned flush : 4;
    unsigned redo : 1;
    unsigned done : 1;
    unsigned nomem : 1;
    unsigned sliced : 1;    /* the stream goes on in later slices */
    unsigned slice_end : 1; /* the flush under way ends a slice */

    z_stream zstream;
    trv_http_request_t *request;
} trv_http_gunzip_ctx_t;

static trv_int_t trv_http_gunzip_filter_init(trv_conf_t *cf);
static void *trv_http_gunzip_create_conf(trv_conf_t *cf);
static char *trv_http_gunzip_merge_conf(trv_conf_t *cf, void *parent,
                                        void *child);

static trv_command_t trv_http_gunzip_filter_commands[] = {

    {trv_string("gunzip"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gunzip_conf_t, enable), NULL},

    {trv_string("gunzip_buffers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_conf_set_bufs_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gunzip_conf_t, bufs), NULL},

    trv_null_command};

static trv_http_module_t trv_http_gunzip_filter_module_ctx = {
    NULL,                        /* preconfiguration */
    trv_http_gunzip_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_gunzip_create_conf, /* create location configuration */
    trv_http_gunzip_merge_conf   /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_gunzip_header_filter(trv_http_request_t *r);
trv_int_t trv_http_gunzip_body_filter(trv_http_request_t *r, trv_chain_t *in);
void *trv_http_gunzip_filter_alloc(void *opaque, u_int items, u_int size);
void trv_http_gunzip_filter_free(void *opaque, void *address);

trv_module_t trv_http_gunzip_filter_module = {
    TRV_MODULE_V1,
    &trv_http_gunzip_filter_module_ctx, /* module context */
    trv_http_gunzip_filter_commands,    /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    NULL,                               /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_int_t
trv_http_gunzip_filter_inflate_start(trv_http_request_t *r,
                                     trv_http_gunzip_ctx_t *ctx);
static trv_int_t trv_http_gunzip_filter_add_data(trv_http_request_t *r,
                                                 trv_http_gunzip_ctx_t *ctx);
static trv_int_t trv_http_gunzip_filter_get_buf(trv_http_request_t *r,
                                                trv_http_gunzip_ctx_t *ctx);
static trv_int_t trv_http_gunzip_filter_inflate(trv_http_request_t *r,
                                                trv_http_gunzip_ctx_t *ctx);
static trv_int_t trv_http_gunzip_filter_inflate_end(trv_http_request_t *r,
                                                    trv_http_gunzip_ctx_t *ctx);

static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

static void *
trv_http_gunzip_create_conf(trv_conf_t *cf)
{
    trv_http_gunzip_conf_t *conf;

    /* bufs.num = 0 marks the buffers unset */
    conf = trv_pcalloc_type<trv_http_gunzip_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    conf->enable = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_gunzip_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_gunzip_conf_t *prev = (trv_http_gunzip_conf_t *) parent;
    trv_http_gunzip_conf_t *conf = (trv_http_gunzip_conf_t *) child;

    trv_conf_merge_value(conf->enable, prev->enable, 0);

    trv_conf_merge_bufs_value(conf->bufs, prev->bufs, (131072 / trv_pagesize),
                              trv_pagesize);

    if (conf->enable &&
        trv_http_module_used(cf, &trv_http_gunzip_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_gunzip_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_gunzip_filter_module)) {
        /* no level decompresses: responses skip the module */
        return TRV_OK;
    }

    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_gunzip_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_gunzip_body_filter;

    return TRV_OK;
}

/* the answer is encoded with "gzip" alone */
static bool
trv_http_gunzip_encoded(trv_http_request_t *r)
{
    trv_table_elt_t *h;

    h = r->headers_out.content_encoding;

    return h && h->value.len == 4 &&
           trv_strncasecmp(h->value.data, (u_char *) "gzip", 4) == 0;
}

/* the answer's own part of the headers that decompressing changes */
static void
trv_http_gunzip_drop_headers(trv_http_request_t *r)
{
    r->filter_need_in_memory = 1;

    trv_http_drop_header(&r->headers_out.content_encoding);

    r->headers_out.content_length_n = -1;
    trv_http_drop_header(&r->headers_out.content_length);

    r->allow_ranges = 0;
    trv_http_drop_header(&r->headers_out.accept_ranges);

    trv_http_weak_etag(r);
}

/*
 * A later slice of a sliced response: it continues the stream the main
 * request decompresses, or, where the main request passes the encoded
 * bytes on, goes out as it is too.
 */
static __attribute__((noinline)) trv_int_t
trv_http_gunzip_later_slice(trv_http_request_t *r)
{
    trv_http_gunzip_ctx_t *ctx;

    ctx = (trv_http_gunzip_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_gunzip_filter_module);

    if (ctx == NULL || !ctx->sliced) {
        return trv_http_next_header_filter(r);
    }

    if (ctx->done) {
        return TRV_ERROR;
    }

    if (!trv_http_gunzip_encoded(r)) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "slice response without the gzip encoding of the "
                      "first one");
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_gunzip_filter_module);

    trv_http_gunzip_drop_headers(r);

    return trv_http_next_header_filter(r);
}

trv_int_t
trv_http_gunzip_header_filter(trv_http_request_t *r)
{
    bool sliced;
    trv_http_gunzip_ctx_t *ctx;
    trv_http_gunzip_conf_t *conf;

    conf = (trv_http_gunzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gunzip_filter_module);

    sliced = conf->enable && trv_http_slice_in_slices(r);

    if (sliced && r != r->main) {
        return trv_http_gunzip_later_slice(r);
    }

    /* only "gzip" alone: a chain of codings is not ours to undo; an
       answer without a body has nothing to inflate */
    if (!conf->enable || r->header_only ||
        r->headers_out.status == TRV_HTTP_NO_CONTENT ||
        r->headers_out.status == TRV_HTTP_NOT_MODIFIED ||
        r->headers_out.content_length_n == 0 ||
        !trv_http_gunzip_encoded(r)) {
        return trv_http_next_header_filter(r);
    }

    r->gzip_vary = 1;

    if (!r->gzip_tested) {
        if (trv_http_gzip_ok(r) == TRV_OK) {
            return trv_http_next_header_filter(r);
        }

    } else if (r->gzip_ok) {
        return trv_http_next_header_filter(r);
    }

    /* slices that begin inside the stream cannot be decompressed: such a
       range of the encoded form goes out as it is */
    if (sliced && r->headers_out.content_offset != 0) {
        return trv_http_next_header_filter(r);
    }

    ctx = trv_pcalloc_type<trv_http_gunzip_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_gunzip_filter_module);

    ctx->request = r;
    ctx->sliced = sliced;

    trv_http_gunzip_drop_headers(r);

    return trv_http_next_header_filter(r);
}

/* the body of a response that is decompressed */
static __attribute__((noinline)) trv_int_t
trv_http_gunzip_inflate_body(trv_http_request_t *r, trv_chain_t *in,
                             trv_http_gunzip_ctx_t *ctx)
{
    trv_int_t rc;
    trv_uint_t flush;
    trv_chain_t *cl;

    if (!ctx->started) {
        if (trv_http_gunzip_filter_inflate_start(r, ctx) != TRV_OK) {
            goto failed;
        }
    }

    if (in) {
        if (trv_chain_add_copy(r->pool, &ctx->in, in) != TRV_OK) {
            goto failed;
        }
    }

    if (ctx->nomem) {

        /* let the buffers in flight drain */

        if (trv_http_next_body_filter(r, NULL) == TRV_ERROR) {
            goto failed;
        }

        cl = NULL;

        trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl,
                                (trv_buf_tag_t) &trv_http_gunzip_filter_module);
        ctx->nomem = 0;
        flush = 0;

    } else {
        flush = ctx->busy ? 1 : 0;
    }

    for (;;) {

        for (;;) {

            rc = trv_http_gunzip_filter_add_data(r, ctx);

            if (rc == TRV_DECLINED) {
                break;
            }

            if (rc == TRV_AGAIN) {
                continue;
            }

            rc = trv_http_gunzip_filter_get_buf(r, ctx);

            if (rc == TRV_DECLINED) {
                break;
            }

            if (rc == TRV_ERROR) {
                goto failed;
            }

            rc = trv_http_gunzip_filter_inflate(r, ctx);

            if (rc == TRV_OK) {
                break;
            }

            if (rc == TRV_ERROR) {
                goto failed;
            }

            /* rc == TRV_AGAIN */
        }

        if (ctx->out == NULL && !flush) {
            return ctx->busy ? TRV_AGAIN : TRV_OK;
        }

        rc = trv_http_next_body_filter(r, ctx->out);

        if (rc == TRV_ERROR) {
            goto failed;
        }

        trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out,
                                (trv_buf_tag_t) &trv_http_gunzip_filter_module);
        ctx->last_out = &ctx->out;

        flush = 0;
        ctx->nomem = 0;

        if (ctx->done) {
            return rc;
        }
    }

    /* unreachable */

failed:

    ctx->done = 1;

    return TRV_ERROR;
}

trv_int_t
trv_http_gunzip_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_int_t rc;
    trv_http_gunzip_ctx_t *ctx;

    ctx = (trv_http_gunzip_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_gunzip_filter_module);

    if (ctx == NULL || ctx->done || r->header_only) {
        return trv_http_next_body_filter(r, in);
    }

    rc = trv_http_gunzip_inflate_body(r, in, ctx);

    /*
     * Input not yet inflated (all output buffers are in flight) keeps the
     * request unfinished: a subrequest ended now would lose the rest.
     */
    if (!ctx->done &&
        (ctx->in || ctx->zstream.avail_in || ctx->nomem || ctx->busy)) {
        r->buffered |= TRV_HTTP_GUNZIP_BUFFERED;

    } else {
        r->buffered &= ~TRV_HTTP_GUNZIP_BUFFERED;
    }

    return rc;
}

static trv_int_t
trv_http_gunzip_filter_inflate_start(trv_http_request_t *r,
                                     trv_http_gunzip_ctx_t *ctx)
{
    int rc;

    ctx->zstream.next_in = Z_NULL;
    ctx->zstream.avail_in = 0;

    ctx->zstream.zalloc = trv_http_gunzip_filter_alloc;
    ctx->zstream.zfree = trv_http_gunzip_filter_free;
    ctx->zstream.opaque = ctx;

    /* the gzip wrapper only */
    rc = inflateInit2(&ctx->zstream, MAX_WBITS + 16);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "inflateInit2() failed: %d", rc);
        return TRV_ERROR;
    }

    ctx->started = 1;

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return TRV_OK;
}

static trv_int_t
trv_http_gunzip_filter_add_data(trv_http_request_t *r,
                                trv_http_gunzip_ctx_t *ctx)
{
    trv_chain_t *cl;

    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return TRV_OK;
    }

    if (ctx->in == NULL) {
        return TRV_DECLINED;
    }

    cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;
    trv_free_chain(r->pool, cl);

    ctx->zstream.next_in = ctx->in_buf->pos;
    ctx->zstream.avail_in = (uInt) (ctx->in_buf->last - ctx->in_buf->pos);

    if (ctx->in_buf->last_buf ||
        (ctx->in_buf->last_in_chain && !ctx->sliced)) {
        ctx->flush = Z_FINISH;

    } else if (ctx->in_buf->last_in_chain) {
        /* a slice ends: all it gave goes out, the stream goes on */
        ctx->flush = Z_SYNC_FLUSH;
        ctx->slice_end = 1;

    } else if (ctx->in_buf->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        /* a buffer with nothing in it and no flag */
        return TRV_AGAIN;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_gunzip_filter_get_buf(trv_http_request_t *r,
                               trv_http_gunzip_ctx_t *ctx)
{
    trv_chain_t *cl;
    trv_http_gunzip_conf_t *conf;

    if (ctx->zstream.avail_out) {
        return TRV_OK;
    }

    conf = (trv_http_gunzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gunzip_filter_module);

    if (ctx->free) {

        cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;

        trv_free_chain(r->pool, cl);

        ctx->out_buf->flush = 0;

    } else if (ctx->bufs < conf->bufs.num) {

        ctx->out_buf = trv_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == NULL) {
            return TRV_ERROR;
        }

        ctx->out_buf->tag = (trv_buf_tag_t) &trv_http_gunzip_filter_module;
        ctx->out_buf->recycled = 1;
        ctx->bufs++;

    } else {
        ctx->nomem = 1;
        return TRV_DECLINED;
    }

    ctx->zstream.next_out = ctx->out_buf->pos;
    ctx->zstream.avail_out = (uInt) conf->bufs.size;

    return TRV_OK;
}

static trv_int_t
trv_http_gunzip_filter_link_out(trv_http_request_t *r,
                                trv_http_gunzip_ctx_t *ctx, trv_buf_t *b)
{
    trv_chain_t *cl;

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    *ctx->last_out = cl;
    ctx->last_out = &cl->next;

    return TRV_OK;
}

static trv_int_t
trv_http_gunzip_filter_inflate(trv_http_request_t *r,
                               trv_http_gunzip_ctx_t *ctx)
{
    int rc;
    trv_buf_t *b;

    rc = inflate(&ctx->zstream, ctx->flush);

    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "inflate() failed: %d, %d", ctx->flush, rc);
        return TRV_ERROR;
    }

    /* a pass that only drains output has no input pointer to report */
    if (ctx->in_buf && ctx->zstream.next_in) {
        ctx->in_buf->pos = ctx->zstream.next_in;

        if (ctx->zstream.avail_in == 0) {
            ctx->zstream.next_in = NULL;
        }
    }

    ctx->out_buf->last = ctx->zstream.next_out;

    if (ctx->zstream.avail_out == 0) {

        /* zlib wants to output some more data */

        if (trv_http_gunzip_filter_link_out(r, ctx, ctx->out_buf) != TRV_OK) {
            return TRV_ERROR;
        }

        ctx->redo = 1;

        return TRV_AGAIN;
    }

    ctx->redo = 0;

    if (rc == Z_STREAM_END && ctx->zstream.avail_in > 0) {

        /* another gzip member follows: it continues the same body */

        rc = inflateReset(&ctx->zstream);

        if (rc != Z_OK) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "inflateReset() failed: %d", rc);
            return TRV_ERROR;
        }

        ctx->redo = 1;

        return TRV_AGAIN;
    }

    if (ctx->flush == Z_SYNC_FLUSH) {

        ctx->flush = Z_NO_FLUSH;

        if (ctx->out_buf->last == ctx->out_buf->pos) {
            b = trv_calloc_buf(r->pool);
            if (b == NULL) {
                return TRV_ERROR;
            }

        } else {
            b = ctx->out_buf;
            ctx->zstream.avail_out = 0;
        }

        if (ctx->slice_end) {
            /* as the slice's own end went on */
            ctx->slice_end = 0;
            b->last_in_chain = 1;
            b->sync = 1;

        } else {
            b->flush = 1;
        }

        if (trv_http_gunzip_filter_link_out(r, ctx, b) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    if (ctx->flush == Z_FINISH && ctx->zstream.avail_in == 0) {

        if (rc != Z_STREAM_END) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "inflate() returned %d on response end", rc);
            return TRV_ERROR;
        }

        if (trv_http_gunzip_filter_inflate_end(r, ctx) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    if (ctx->in == NULL) {

        b = ctx->out_buf;

        if (trv_buf_size(b) == 0) {
            return TRV_OK;
        }

        if (trv_http_gunzip_filter_link_out(r, ctx, b) != TRV_OK) {
            return TRV_ERROR;
        }

        ctx->zstream.avail_out = 0;

        return TRV_OK;
    }

    return TRV_AGAIN;
}

static trv_int_t
trv_http_gunzip_filter_inflate_end(trv_http_request_t *r,
                                   trv_http_gunzip_ctx_t *ctx)
{
    int rc;
    trv_buf_t *b;

    rc = inflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "inflateEnd() failed: %d", rc);
        return TRV_ERROR;
    }

    b = ctx->out_buf;

    if (trv_buf_size(b) == 0) {

        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return TRV_ERROR;
        }
    }

    if (trv_http_gunzip_filter_link_out(r, ctx, b) != TRV_OK) {
        return TRV_ERROR;
    }

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = 1;

    ctx->done = 1;

    return TRV_OK;
}

void *
trv_http_gunzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    trv_http_gunzip_ctx_t *ctx = (trv_http_gunzip_ctx_t *) opaque;

    return trv_palloc(ctx->request->pool, (size_t) items * size);
}

void
trv_http_gunzip_filter_free(void *opaque, void *address)
{
    /* the memory goes with the pool */
    (void) opaque;
    (void) address;
}
