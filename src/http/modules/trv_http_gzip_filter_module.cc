/*
 * The header filter decides whether a response is compressed and, if so, attaches a context to the
 * request; without one, the body filter just passes data on. With one, a body call queues its
 * input, then feeds zlib, finds an output buffer and runs deflate in turn, and sends what came out
 * to the next filter. Output buffers circulate through the out, busy and free lists, so their
 * limited number makes a slow client hold compression back. Directives are turned into zlib
 * parameters at configuration time, and a process-wide flag selects a larger memory estimate once
 * a preallocation has proved too small.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

#include <zlib.h>

/*
 * Compresses response bodies on the fly into the gzip format. All zlib state
 * of one response comes from one pool block sized in advance, given back as
 * soon as the stream ends.
 */

typedef struct {
    trv_flag_t enable;
    trv_flag_t no_buffer;

    // The header filter tests the content type against this hash; the directive itself writes
    // types_keys, and merging takes both.
    trv_hash_t types;

    trv_bufs_t bufs;

    size_t postpone_gzipping;
    trv_int_t level;
    // This and memlevel are configured in bytes but hold zlib's own units once the post handlers
    // have run: gzip_window 4k is stored as 12, gzip_hash 64k as 8.
    size_t wbits;
    size_t memlevel;
    // Signed, because it is compared with a content length that is -1 when unknown.
    ssize_t min_length;

    trv_array_t *types_keys;
} trv_http_gzip_conf_t;

// Compression state of one response. It has to start zeroed: the null preallocated makes the first
// compressing call start zlib, and the zero avail_out makes it fetch an output buffer.
typedef struct {
    // Input not yet given to zlib, in order of arrival; some links hold private copies made while
    // buffering.
    trv_chain_t *in;
    // Output buffers that can be written again; busy holds those passed on but not yet fully
    // consumed, out those ready to be sent.
    trv_chain_t *free;
    trv_chain_t *busy;
    trv_chain_t *out;
    // The place where the next output link is stored, so appending needs no walk. It must point
    // back at out whenever that list has been emptied.
    trv_chain_t **last_out;

    // Private copies zlib has finished with, waiting to be freed. The one it is still reading sits
    // in copy_buf and moves here when the next input is taken.
    trv_chain_t *copied;
    trv_chain_t *copy_buf;

    trv_buf_t *in_buf;
    trv_buf_t *out_buf;
    // Output buffers created so far, at most bufs.num of the location; reusing one from free does
    // not count again.
    trv_int_t bufs;

    void *preallocated;
    char *free_mem;
    // The size of the whole block until zlib starts, then the bytes still left behind free_mem.
    trv_uint_t allocated;

    int wbits;
    int memlevel;

    // The zlib flush mode in progress. Anything but Z_NO_FLUSH keeps new input out until deflate
    // has completed the flush. Four bits are enough, as Z_FINISH is 4.
    unsigned flush : 4;
    // The last pass filled its output buffer, so deflate must run again before more input is
    // taken.
    unsigned redo : 1;
    unsigned done : 1;
    // All output buffers are in flight; the next body call has to drain them first.
    unsigned nomem : 1;
    unsigned buffering : 1;
    unsigned zlib_ng : 1;
    unsigned state_allocated : 1;

    // zlib's totals, copied when the stream ends. Until then zout is 0, which tells the ratio
    // variable that there is no value yet.
    size_t zin;
    size_t zout;

    z_stream zstream;
    trv_http_request_t *request;
} trv_http_gzip_ctx_t;

/* the connection's buffered bit that says gzip holds data back */
#define TRV_HTTP_GZIP_BUFFERED 0x20

static void *trv_http_gzip_create_conf(trv_conf_t *cf);
static char *trv_http_gzip_merge_conf(trv_conf_t *cf, void *parent,
                                      void *child);
static trv_int_t trv_http_gzip_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_gzip_filter_init(trv_conf_t *cf);

extern "C" {
char *trv_http_gzip_window(trv_conf_t *cf, void *post, void *data);
char *trv_http_gzip_hash(trv_conf_t *cf, void *post, void *data);
}

static trv_conf_num_bounds_t trv_http_gzip_comp_level_bounds = {
    trv_conf_check_num_bounds, 1, 9};

static trv_conf_post_t trv_http_gzip_window_p = {trv_http_gzip_window};
static trv_conf_post_t trv_http_gzip_hash_p = {trv_http_gzip_hash};

static trv_command_t trv_http_gzip_filter_commands[] = {

    {trv_string("gzip"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, enable), NULL},

    {trv_string("gzip_buffers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_conf_set_bufs_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, bufs), NULL},

    {trv_string("gzip_types"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_types_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, types_keys),
     &trv_http_html_default_types[0]},

    {trv_string("gzip_comp_level"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, level), &trv_http_gzip_comp_level_bounds},

    {trv_string("gzip_window"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, wbits), &trv_http_gzip_window_p},

    {trv_string("gzip_hash"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, memlevel), &trv_http_gzip_hash_p},

    {trv_string("postpone_gzipping"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, postpone_gzipping), NULL},

    {trv_string("gzip_no_buffer"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, no_buffer), NULL},

    {trv_string("gzip_min_length"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_gzip_conf_t, min_length), NULL},

    trv_null_command};

static trv_http_module_t trv_http_gzip_filter_module_ctx = {
    trv_http_gzip_add_variables, /* preconfiguration */
    trv_http_gzip_filter_init,   /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_gzip_create_conf, /* create location configuration */
    trv_http_gzip_merge_conf   /* merge location configuration */
};

extern "C" {
// Shared by all requests of the process. The allocator sets it when a block of the smaller size
// runs out, and nothing here clears it, so later responses are sized by the larger estimate from
// the start.
trv_uint_t trv_http_gzip_assume_zlib_ng;

trv_int_t trv_http_gzip_header_filter(trv_http_request_t *r);
trv_int_t trv_http_gzip_body_filter(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_gzip_ratio_variable(trv_http_request_t *r,
                                       trv_http_variable_value_t *v,
                                       uintptr_t data);
void *trv_http_gzip_filter_alloc(void *opaque, u_int items, u_int size);
void trv_http_gzip_filter_free(void *opaque, void *address);

trv_module_t trv_http_gzip_filter_module = {
    TRV_MODULE_V1,
    &trv_http_gzip_filter_module_ctx, /* module context */
    trv_http_gzip_filter_commands,    /* module directives */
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

static trv_str_t trv_http_gzip_ratio = trv_string("gzip_ratio");

// The former tops of the two filter chains, saved when the module hooks itself in.
static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

// Marks the scalar settings as unset, so that merging can tell a directive that was left out from
// one set to 0 or off.
static void *
trv_http_gzip_create_conf(trv_conf_t *cf)
{
    trv_http_gzip_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_gzip_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* set by trv_pcalloc: bufs.num = 0, types = {NULL}, types_keys = NULL
       (unset; the "*" of gzip_types is marked by TRV_CONF_UNSET_PTR) */

    conf->enable = TRV_CONF_UNSET;
    conf->no_buffer = TRV_CONF_UNSET;

    conf->postpone_gzipping = TRV_CONF_UNSET_SIZE;
    conf->level = TRV_CONF_UNSET;
    conf->wbits = TRV_CONF_UNSET_SIZE;
    conf->memlevel = TRV_CONF_UNSET_SIZE;
    conf->min_length = TRV_CONF_UNSET;

    return conf;
}

// Takes what this level left out from the parent, or else from the defaults. By default a response
// may have 131072 bytes of output in flight: with 4096-byte pages, 32 buffers of one page.
static char *
trv_http_gzip_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_gzip_conf_t *prev = (trv_http_gzip_conf_t *) parent;
    trv_http_gzip_conf_t *conf = (trv_http_gzip_conf_t *) child;

    trv_conf_merge_value(conf->enable, prev->enable, 0);
    trv_conf_merge_value(conf->no_buffer, prev->no_buffer, 0);

    trv_conf_merge_bufs_value(conf->bufs, prev->bufs, (131072 / trv_pagesize),
                              trv_pagesize);

    trv_conf_merge_size_value(conf->postpone_gzipping, prev->postpone_gzipping,
                              0);
    trv_conf_merge_value(conf->level, prev->level, 1);
    // The defaults are already in zlib's units, since the post handlers only convert values given
    // by a directive: a 15-bit window here, memory level 8 below.
    trv_conf_merge_size_value(conf->wbits, prev->wbits, MAX_WBITS);
    trv_conf_merge_size_value(conf->memlevel, prev->memlevel,
                              MAX_MEM_LEVEL - 1);
    trv_conf_merge_value(conf->min_length, prev->min_length, 20);

    if (trv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             trv_http_html_default_types) != TRV_CONF_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // A level that compresses reports the module as used; trv_http_gzip_filter_init checks for
    // that before it touches the filter chains.
    if (conf->enable &&
        trv_http_module_used(cf, &trv_http_gzip_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* the window size in bytes becomes zlib's window bits, in place */
char *
trv_http_gzip_window(trv_conf_t *cf, void *post, void *data)
{
    size_t *np = (size_t *) data;
    size_t wbits, wsize;

    (void) cf;
    (void) post;

    wbits = 15;

    // wsize and wbits go down together, so wsize is 1 << wbits at each test. For 4k: 32768 is 15,
    // 16384 is 14, 8192 is 13, and 4096 matches at 12. The last size tried is 512, or 9 bits;
    // other values fall through to the error text.
    for (wsize = 32 * 1024; wsize > 256; wsize >>= 1) {

        if (wsize == *np) {
            *np = wbits;
            return TRV_CONF_OK;
        }

        wbits--;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k";
}

/* the hash size in bytes becomes zlib's memory level, in place */
char *
trv_http_gzip_hash(trv_conf_t *cf, void *post, void *data)
{
    size_t *np = (size_t *) data;
    size_t memlevel, hsize;

    (void) cf;
    (void) post;

    memlevel = 9;

    // Level 9 belongs to 128k and each halving takes one off: 64k gives 8, 8k gives 5, and 512
    // gives 1, the lowest level that zlib accepts.
    for (hsize = 128 * 1024; hsize > 256; hsize >>= 1) {

        if (hsize == *np) {
            *np = memlevel;
            return TRV_CONF_OK;
        }

        memlevel--;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k";
}

static trv_int_t
trv_http_gzip_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var;

    var = trv_http_add_variable(cf, &trv_http_gzip_ratio, TRV_HTTP_VAR_NOHASH);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_gzip_ratio_variable;

    return TRV_OK;
}

static trv_int_t
trv_http_gzip_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_gzip_filter_module)) {
        /* no level compresses: responses skip the module */
        return TRV_OK;
    }

    // The old top is saved before it is replaced, or the rest of the chain would be lost. Both
    // filters are hooked together, because the body filter depends on the context that the header
    // filter creates.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_gzip_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_gzip_body_filter;

    return TRV_OK;
}

/* sizes the zlib state for this response: short bodies need less */
static void
trv_http_gzip_filter_memory(trv_http_request_t *r, trv_http_gzip_ctx_t *ctx)
{
    int wbits, memlevel;
    trv_http_gzip_conf_t *conf;

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    wbits = (int) conf->wbits;
    memlevel = (int) conf->memlevel;

    // An unknown length is -1 and keeps the configured sizes.
    if (r->headers_out.content_length_n > 0) {

        // Halves the window while the body is shorter than half of it less 262 bytes. With 15 bits
        // and level 8, a body of 1000 bytes is below 16122, 7930, 3834 and 1786 but not below 762,
        // which leaves 11 bits and level 4. At 9 bits the limit is -6, so the window gets no
        // smaller than that.
        while (r->headers_out.content_length_n < ((1 << (wbits - 1)) - 262)) {
            wbits--;
            memlevel--;
        }

        // The level drops in step with the window and can pass zlib's minimum: a configured level
        // of 1 would end at -3 in the example above.
        if (memlevel < 1) {
            memlevel = 1;
        }
    }

    ctx->wbits = wbits;
    ctx->memlevel = memlevel;

    // The larger estimate. For 15 bits and level 8 it comes to 352560 bytes, unless level 1 raises
    // the window.
    if (trv_http_gzip_assume_zlib_ng) {
        int w = wbits;

        // Only the estimate counts at least 13 bits; zlib itself is still started with the smaller
        // ctx->wbits.
        if (conf->level == 1) {
            w = trv_max(w, 13);
        }

        ctx->allocated =
            8192 + 16 + (1 << (w + 2)) + 131072 + (5 << (memlevel + 6)) + 288;
        ctx->zlib_ng = 1;

    } else {
        // For 15 bits and level 8 this is 8208 + 131072 + 131072 = 270352 bytes.
        ctx->allocated = 8192 + 16 + (1 << (wbits + 2)) + (1 << (memlevel + 9));
    }
}

// Either passes the response on without a context or creates one and rewrites the headers to match
// a compressed body of unknown length.
trv_int_t
trv_http_gzip_header_filter(trv_http_request_t *r)
{
    trv_table_elt_t *h;
    trv_http_gzip_ctx_t *ctx;
    trv_http_gzip_conf_t *conf;

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    // A body that already has an encoding is not compressed again, which also covers the files
    // sent by the gzip_static handler. An unknown length passes the minimum test; with the default
    // of 20, a known length of 19 does not.
    if (!conf->enable ||
        (r->headers_out.status != TRV_HTTP_OK &&
         r->headers_out.status != TRV_HTTP_FORBIDDEN &&
         r->headers_out.status != TRV_HTTP_NOT_FOUND) ||
        (r->headers_out.content_encoding &&
         r->headers_out.content_encoding->value.len) ||
        (r->headers_out.content_length_n != -1 &&
         r->headers_out.content_length_n < conf->min_length) ||
        trv_http_test_content_type(r, &conf->types) == NULL || r->header_only ||
        r->method == TRV_HTTP_HEAD) {
        /* a HEAD answer is marked header-only only by the final header
           writer, after this filter: it has no body to compress */
        return trv_http_next_header_filter(r);
    }

    // Set before the client is tested, so that plain answers to clients without gzip are marked
    // too: a cache has to know that the answer depends on the request.
    r->gzip_vary = 1;

    // The client is tested once per request; an earlier verdict is used again.
    if (!r->gzip_tested) {
        if (trv_http_gzip_ok(r) != TRV_OK) {
            return trv_http_next_header_filter(r);
        }

    } else if (!r->gzip_ok) {
        return trv_http_next_header_filter(r);
    }

    /* slices that begin inside the resource: the client's range cannot be
       cut out of a compressed stream, and goes out as it is */
    if (r == r->main && r->headers_out.content_offset != 0 &&
        trv_http_slice_in_slices(r)) {
        return trv_http_next_header_filter(r);
    }

    ctx = trv_pcalloc_type<trv_http_gzip_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_gzip_filter_module);

    ctx->request = r;
    ctx->buffering = (conf->postpone_gzipping != 0);

    // Reads content_length_n, so it has to run before the length is set to -1 below; otherwise
    // short bodies would get the full window too.
    trv_http_gzip_filter_memory(r, ctx);

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Content-Encoding");
    trv_str_set(&h->value, "gzip");
    r->headers_out.content_encoding = h;

    // zlib reads from memory, so file contents must be loaded before they reach the body filter.
    r->main_filter_need_in_memory = 1;

    // The compressed length is known only at the end of the stream, after the headers have gone.
    r->headers_out.content_length_n = -1;
    trv_http_drop_header(&r->headers_out.content_length);

    // A range would count bytes of the compressed stream, which is produced anew for each
    // response.
    r->allow_ranges = 0;
    trv_http_drop_header(&r->headers_out.accept_ranges);

    // The bytes sent are no longer those the tag was made for, so it can only claim an equivalent
    // content.
    trv_http_weak_etag(r);

    return trv_http_next_header_filter(r);
}

static trv_int_t trv_http_gzip_filter_buffer(trv_http_gzip_ctx_t *ctx,
                                             trv_chain_t *in);
static trv_int_t trv_http_gzip_filter_deflate_start(trv_http_request_t *r,
                                                    trv_http_gzip_ctx_t *ctx);
static trv_int_t trv_http_gzip_filter_add_data(trv_http_request_t *r,
                                               trv_http_gzip_ctx_t *ctx);
static trv_int_t trv_http_gzip_filter_get_buf(trv_http_request_t *r,
                                              trv_http_gzip_ctx_t *ctx);
static trv_int_t trv_http_gzip_filter_deflate(trv_http_request_t *r,
                                              trv_http_gzip_ctx_t *ctx);
static trv_int_t trv_http_gzip_filter_deflate_end(trv_http_request_t *r,
                                                  trv_http_gzip_ctx_t *ctx);
static void trv_http_gzip_filter_free_copy_buf(trv_http_request_t *r,
                                               trv_http_gzip_ctx_t *ctx);

/* the body of a response that is compressed */
static __attribute__((noinline)) trv_int_t
trv_http_gzip_deflate_body(trv_http_request_t *r, trv_chain_t *in,
                           trv_http_gzip_ctx_t *ctx)
{
    // TRV_AGAIN means that output is still in flight and another call, possibly without input, has
    // to move it on. TRV_OK means that none is, though input may still wait in the buffering list
    // or inside zlib.
    int rc;
    trv_uint_t flush;
    trv_chain_t *cl;

    if (ctx->buffering) {

        /* short responses are collected to compress them in one step */

        if (in) {
            switch (trv_http_gzip_filter_buffer(ctx, in)) {

            case TRV_OK:
                return TRV_OK;

            // The input is already linked into ctx->in; leaving it in place would queue it a
            // second time below.
            case TRV_DONE:
                in = NULL;
                break;

            default: /* TRV_ERROR */
                goto failed;
            }

        } else {
            // A call without input asks for progress, so what has been collected is compressed
            // now.
            ctx->buffering = 0;
        }
    }

    // zlib starts this late so that a response still being collected does not occupy the block.
    if (ctx->preallocated == NULL) {
        if (trv_http_gzip_filter_deflate_start(r, ctx) != TRV_OK) {
            goto failed;
        }
    }

    if (in) {
        if (trv_chain_add_copy(r->pool, &ctx->in, in) != TRV_OK) {
            goto failed;
        }

        // Stays set until a sync flush or the end of the stream has brought everything out of
        // zlib.
        r->connection->buffered |= TRV_HTTP_GZIP_BUFFERED;
    }

    if (ctx->nomem) {

        /* let the buffers in flight drain */

        if (trv_http_next_body_filter(r, NULL) == TRV_ERROR) {
            goto failed;
        }

        cl = NULL;

        // Buffers consumed by the call above move from busy to free, which gives the loop below
        // room to write.
        trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl,
                                (trv_buf_tag_t) &trv_http_gzip_filter_module);
        ctx->nomem = 0;
        flush = 0;

    } else {
        // With output in flight, the next filter is called once even if this call produces nothing
        // new.
        flush = ctx->busy ? 1 : 0;
    }

    for (;;) {

        /* cycle while we can write to a client */

        for (;;) {

            /* cycle while there is data to feed zlib and ... */

            rc = trv_http_gzip_filter_add_data(r, ctx);

            if (rc == TRV_DECLINED) {
                break;
            }

            if (rc == TRV_AGAIN) {
                continue;
            }

            /* ... there are buffers to write zlib output */

            rc = trv_http_gzip_filter_get_buf(r, ctx);

            if (rc == TRV_DECLINED) {
                break;
            }

            if (rc == TRV_ERROR) {
                goto failed;
            }

            rc = trv_http_gzip_filter_deflate(r, ctx);

            if (rc == TRV_OK) {
                break;
            }

            if (rc == TRV_ERROR) {
                goto failed;
            }

            /* rc == TRV_AGAIN */
        }

        // The way out while the stream is unfinished: no more input or no more buffers, and
        // nothing to pass on.
        if (ctx->out == NULL && !flush) {
            trv_http_gzip_filter_free_copy_buf(r, ctx);

            return ctx->busy ? TRV_AGAIN : TRV_OK;
        }

        rc = trv_http_next_body_filter(r, ctx->out);

        if (rc == TRV_ERROR) {
            goto failed;
        }

        trv_http_gzip_filter_free_copy_buf(r, ctx);

        trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out,
                                (trv_buf_tag_t) &trv_http_gzip_filter_module);
        ctx->last_out = &ctx->out;

        // Another round follows, since buffers just freed may let compression continue. If all are
        // still busy, trv_http_gzip_filter_get_buf sets nomem again, out stays empty and the check
        // above ends the call.
        ctx->nomem = 0;
        flush = 0;

        if (ctx->done) {
            return rc;
        }
    }

    /* unreachable */

failed:

    // Later calls then bypass the module. A non-null preallocated shows that the zlib state may
    // still exist; trv_http_gzip_filter_deflate_end clears it after its own deflateEnd, so the
    // stream is not ended twice.
    ctx->done = 1;

    if (ctx->preallocated) {
        deflateEnd(&ctx->zstream);

        trv_pfree(r->pool, ctx->preallocated);
        ctx->preallocated = NULL;
    }

    trv_http_gzip_filter_free_copy_buf(r, ctx);

    return TRV_ERROR;
}

trv_int_t
trv_http_gzip_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_gzip_ctx_t *ctx;

    ctx = (trv_http_gzip_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_gzip_filter_module);

    // Calls after the end of the stream still go to the next filter, which may have output left to
    // write.
    if (ctx == NULL || ctx->done || r->header_only) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_gzip_deflate_body(r, in, ctx);
}

// Returns TRV_OK to wait for more input and TRV_DONE to start compressing. With postpone_gzipping
// at 1460, a first 1000 bytes are copied and kept; 600 more make 1600, so they are linked without
// a copy and buffering ends.
static trv_int_t
trv_http_gzip_filter_buffer(trv_http_gzip_ctx_t *ctx, trv_chain_t *in)
{
    size_t size, buffered;
    trv_buf_t *b, *buf;
    trv_chain_t *cl, **ll;
    trv_http_request_t *r;
    trv_http_gzip_conf_t *conf;

    r = ctx->request;

    r->connection->buffered |= TRV_HTTP_GZIP_BUFFERED;

    buffered = 0;
    ll = &ctx->in;

    // The total is counted afresh on each call, and the same walk finds the tail to append to.
    for (cl = ctx->in; cl; cl = cl->next) {
        buffered += cl->buf->last - cl->buf->pos;
        ll = &cl->next;
    }

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    while (in) {
        cl = trv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        b = in->buf;

        size = b->last - b->pos;
        buffered += size;

        // Reaching the limit exactly still waits. Once buffering ends, the remaining buffers of
        // this chain are linked uncopied as well.
        if (b->flush || b->last_buf || buffered > conf->postpone_gzipping) {
            ctx->buffering = 0;
        }

        if (ctx->buffering && size) {

            // The data has to wait, so it is copied and the caller's buffer is marked consumed,
            // which lets its owner use it again.
            buf = trv_create_temp_buf(r->pool, size);
            if (buf == NULL) {
                return TRV_ERROR;
            }

            buf->last = trv_cpymem(buf->pos, b->pos, size);
            b->pos = b->last;

            buf->last_buf = b->last_buf;
            // Tells trv_http_gzip_filter_add_data that the memory belongs to this module and may
            // be freed after use.
            buf->tag = (trv_buf_tag_t) &trv_http_gzip_filter_module;

            cl->buf = buf;

        } else {
            cl->buf = b;
        }

        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return ctx->buffering ? TRV_OK : TRV_DONE;
}

static trv_int_t
trv_http_gzip_filter_deflate_start(trv_http_request_t *r,
                                   trv_http_gzip_ctx_t *ctx)
{
    int rc;
    trv_http_gzip_conf_t *conf;

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    ctx->preallocated = trv_palloc(r->pool, ctx->allocated);
    if (ctx->preallocated == NULL) {
        return TRV_ERROR;
    }

    ctx->free_mem = (char *) ctx->preallocated;

    // Must be in place before deflateInit2, which makes its allocations through these hooks.
    ctx->zstream.zalloc = trv_http_gzip_filter_alloc;
    ctx->zstream.zfree = trv_http_gzip_filter_free;
    ctx->zstream.opaque = ctx;

    // Adding 16 to the window bits selects the gzip header and trailer in place of zlib's own: 15
    // is passed as 31.
    rc = deflateInit2(&ctx->zstream, (int) conf->level, Z_DEFLATED,
                      ctx->wbits + 16, ctx->memlevel, Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "deflateInit2() failed: %d", rc);
        return TRV_ERROR;
    }

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return TRV_OK;
}

// TRV_OK means that deflate has work to do, TRV_DECLINED that the input is used up, and TRV_AGAIN
// that an empty buffer was skipped and the next one should be tried.
static trv_int_t
trv_http_gzip_filter_add_data(trv_http_request_t *r, trv_http_gzip_ctx_t *ctx)
{
    trv_chain_t *cl;

    // Unread input, an unfinished flush or output still inside zlib comes before any new buffer.
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return TRV_OK;
    }

    if (ctx->in == NULL) {
        return TRV_DECLINED;
    }

    if (ctx->copy_buf) {

        /* the private copy just compressed is freed after it is sent */

        ctx->copy_buf->next = ctx->copied;
        ctx->copied = ctx->copy_buf;
        ctx->copy_buf = NULL;
    }

    cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;

    // A private copy keeps its link, so that it can be freed later; for other buffers only the
    // link is released here.
    if (ctx->in_buf->tag == (trv_buf_tag_t) &trv_http_gzip_filter_module) {
        ctx->copy_buf = cl;

    } else {
        trv_free_chain(r->pool, cl);
    }

    ctx->zstream.next_in = ctx->in_buf->pos;
    ctx->zstream.avail_in = (uInt) (ctx->in_buf->last - ctx->in_buf->pos);

    // The end of the body wins over a flush, as Z_FINISH brings out everything anyway. A buffer
    // with either flag goes to deflate even when it is empty.
    if (ctx->in_buf->last_buf) {
        ctx->flush = Z_FINISH;

    } else if (ctx->in_buf->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        /* a buffer with nothing in it and no flag */
        return TRV_AGAIN;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_gzip_filter_get_buf(trv_http_request_t *r, trv_http_gzip_ctx_t *ctx)
{
    trv_chain_t *cl;
    trv_http_gzip_conf_t *conf;

    // The current buffer has room left, and the next pass continues in it.
    if (ctx->zstream.avail_out) {
        return TRV_OK;
    }

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    // Free buffers are reused before new ones are made. When the limit is reached and none is
    // free, compression pauses until the client has taken some output.
    if (ctx->free) {

        cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;

        trv_free_chain(r->pool, cl);

    } else if (ctx->bufs < conf->bufs.num) {

        ctx->out_buf = trv_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == NULL) {
            return TRV_ERROR;
        }

        ctx->out_buf->tag = (trv_buf_tag_t) &trv_http_gzip_filter_module;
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

// Appends to out. A caller that links the current out_buf leaves avail_out at 0, so zlib does not
// write on into a buffer that is being sent.
static trv_int_t
trv_http_gzip_filter_link_out(trv_http_request_t *r, trv_http_gzip_ctx_t *ctx,
                              trv_buf_t *b)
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

// Runs zlib once. TRV_AGAIN lets the inner loop look for more input or another buffer; TRV_OK ends
// that loop, so that whatever is in out is passed on.
static trv_int_t
trv_http_gzip_filter_deflate(trv_http_request_t *r, trv_http_gzip_ctx_t *ctx)
{
    int rc;
    trv_buf_t *b;
    trv_http_gzip_conf_t *conf;

    rc = deflate(&ctx->zstream, ctx->flush);

    // Z_BUF_ERROR only says that no progress was possible, for instance when a repeated pass finds
    // nothing left; the stream stays usable.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "deflate() failed: %d, %d", ctx->flush, rc);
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

    // A full buffer does not show whether zlib had more to give. Another pass with the same flush
    // mode settles it, and may write nothing if the output fitted exactly.
    if (ctx->zstream.avail_out == 0 && rc != Z_STREAM_END) {

        /* zlib wants to output some more data */

        if (trv_http_gzip_filter_link_out(r, ctx, ctx->out_buf) != TRV_OK) {
            return TRV_ERROR;
        }

        ctx->redo = 1;

        return TRV_AGAIN;
    }

    ctx->redo = 0;

    if (ctx->flush == Z_SYNC_FLUSH) {

        // Room was left in the output buffer, so the flush is complete and new input may be taken.
        ctx->flush = Z_NO_FLUSH;

        // If the pass left the buffer empty, a bare one carries the flag and the empty one stays
        // in use. Otherwise the filled part goes out, and avail_out at 0 makes the next pass fetch
        // another buffer.
        if (ctx->out_buf->last == ctx->out_buf->pos) {
            b = trv_calloc_buf(r->pool);
            if (b == NULL) {
                return TRV_ERROR;
            }

        } else {
            b = ctx->out_buf;
            ctx->zstream.avail_out = 0;
        }

        b->flush = 1;

        if (trv_http_gzip_filter_link_out(r, ctx, b) != TRV_OK) {
            return TRV_ERROR;
        }

        r->connection->buffered &= ~TRV_HTTP_GZIP_BUFFERED;

        return TRV_OK;
    }

    if (rc == Z_STREAM_END) {

        if (trv_http_gzip_filter_deflate_end(r, ctx) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    conf = (trv_http_gzip_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_gzip_filter_module);

    if (conf->no_buffer && ctx->in == NULL) {

        /* zlib may have kept all of the input to itself: an empty buffer
           stays here for the next output */

        if (ctx->out_buf->last == ctx->out_buf->pos) {
            return TRV_OK;
        }

        if (trv_http_gzip_filter_link_out(r, ctx, ctx->out_buf) != TRV_OK) {
            return TRV_ERROR;
        }

        /* the buffer goes out as it is: its rest is given up */
        ctx->zstream.avail_out = 0;

        return TRV_OK;
    }

    // A partly filled buffer is kept for the next input; it goes out when it is full, on a flush
    // or at the end of the stream.
    return TRV_AGAIN;
}

static trv_int_t
trv_http_gzip_filter_deflate_end(trv_http_request_t *r,
                                 trv_http_gzip_ctx_t *ctx)
{
    int rc;
    trv_buf_t *b;

    ctx->zin = ctx->zstream.total_in;
    ctx->zout = ctx->zstream.total_out;

    rc = deflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "deflateEnd() failed: %d", rc);
        return TRV_ERROR;
    }

    // Freed only after deflateEnd, which still works on the state inside this block.
    trv_pfree(r->pool, ctx->preallocated);
    ctx->preallocated = NULL;

    b = ctx->out_buf;

    // An empty buffer serves only to carry the last_buf mark and is not presented as data in
    // memory.
    if (trv_buf_size(b) == 0) {
        b->temporary = 0;
    }

    b->last_buf = 1;

    if (trv_http_gzip_filter_link_out(r, ctx, b) != TRV_OK) {
        return TRV_ERROR;
    }

    ctx->zstream.avail_in = 0;
    ctx->zstream.avail_out = 0;

    ctx->done = 1;

    r->connection->buffered &= ~TRV_HTTP_GZIP_BUFFERED;

    return TRV_OK;
}

// Cuts zlib's requests one after another from the preallocated block. If the rest is too small,
// the piece comes from the request's pool instead, so a low estimate does not fail the response.
void *
trv_http_gzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    trv_http_gzip_ctx_t *ctx = (trv_http_gzip_ctx_t *) opaque;
    void *p;
    trv_uint_t alloc;

    alloc = (trv_uint_t) items * size;

    // Applies once per stream. A state of 6000 bytes, for example, takes 8192, which leaves 262160
    // of a block of 270352.
    if (items == 1 && alloc % 512 != 0 && alloc < 8192 &&
        !ctx->state_allocated) {

        /* zlib's state block: the preallocation counts 8 KiB for it */

        ctx->state_allocated = 1;
        alloc = 8192;
    }

    if (alloc <= ctx->allocated) {
        p = ctx->free_mem;
        ctx->free_mem += alloc;
        ctx->allocated -= alloc;

        return p;
    }

    // Running out is logged only if the larger estimate was in use; otherwise the process switches
    // to that estimate for later responses.
    if (ctx->zlib_ng) {
        trv_log_error(TRV_LOG_ALERT, ctx->request->connection->log, 0,
                      "gzip filter failed to use preallocated memory: "
                      "%ud of %ui",
                      items * size, ctx->allocated);

    } else {
        trv_http_gzip_assume_zlib_ng = 1;
    }

    return trv_palloc(ctx->request->pool, items * size);
}

// deflateEnd calls this for each piece, but a piece of the shared block cannot be freed alone; the
// block is released as a whole by the callers of deflateEnd.
void
trv_http_gzip_filter_free(void *opaque, void *address)
{
    /* the memory goes with the pool */
    (void) opaque;
    (void) address;
}

// Frees the data and the link of each finished copy. The copy zlib may still be reading is in
// copy_buf and is not touched.
static void
trv_http_gzip_filter_free_copy_buf(trv_http_request_t *r,
                                   trv_http_gzip_ctx_t *ctx)
{
    trv_chain_t *cl, *next;

    for (cl = ctx->copied; cl; cl = next) {
        next = cl->next;

        trv_pfree(r->pool, cl->buf->start);
        trv_free_chain(r->pool, cl);
    }

    ctx->copied = NULL;
}

trv_int_t
trv_http_gzip_ratio_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    trv_uint_t zint, zfrac;
    trv_http_gzip_ctx_t *ctx;

    (void) data;

    ctx = (trv_http_gzip_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_gzip_filter_module);

    // There is no ratio before the stream has ended, and the check also keeps the divisions below
    // from dividing by zero.
    if (ctx == NULL || ctx->zout == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) trv_pnalloc(r->pool, TRV_INT32_LEN + 3);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    // For 1000 bytes in and 300 out: 3, then 100000 / 300 = 333 gives 33, and the third digit is
    // 3, so the result is 3.33. For 1999 in and 1000 out, the third digit 9 turns 1.99 into 2.00.
    zint = (trv_uint_t) (ctx->zin / ctx->zout);
    zfrac = (trv_uint_t) ((ctx->zin * 100 / ctx->zout) % 100);

    if ((ctx->zin * 1000 / ctx->zout) % 10 > 4) {

        /* the third digit rounds the second up, carrying when needed */

        zfrac++;

        if (zfrac > 99) {
            zint++;
            zfrac = 0;
        }
    }

    v->len = trv_sprintf(v->data, "%ui.%02ui", zint, zfrac) - v->data;

    return TRV_OK;
}
