/*
 * Passes a chain of buffers to the next output filter, copying into working buffers only those
 * that cannot go on as they are. Input that cannot be sent yet waits in ctx->in, working buffers
 * in use downstream in ctx->busy and reusable ones in ctx->free, so the context carries the state
 * from one call to the next. Each round of trv_output_chain gathers what output the buffers allow,
 * calls the filter and collects what became free, until no new output can be made. A call with
 * null input continues the pending work.
 */
#include "trv_config.h"
#include "trv_core.h"

/* "nothing passed on yet": differs from every return code */
#define TRV_OUTPUT_NONE 1

static inline bool trv_output_chain_as_is(trv_output_chain_ctx_t *ctx,
                                          trv_buf_t *buf);
static void trv_output_chain_log_size(trv_log_t *log, const char *fmt,
                                      trv_buf_t *b);
static trv_int_t trv_output_chain_align_file_buf(trv_output_chain_ctx_t *ctx,
                                                 trv_off_t bsize);
static trv_int_t trv_output_chain_get_buf(trv_output_chain_ctx_t *ctx,
                                          trv_off_t bsize);
static trv_int_t trv_output_chain_copy_buf(trv_output_chain_ctx_t *ctx);

trv_int_t
trv_output_chain(trv_output_chain_ctx_t *ctx, trv_chain_t *in)
{
    trv_off_t bsize;
    trv_int_t rc, last;
    trv_chain_t *cl, *out, **last_out;

    if (ctx->in == NULL && ctx->busy == NULL) {
        /* nothing pending: a lone buffer that needs no copy goes as it is */

        if (in == NULL) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }

        if (in->next == NULL && trv_output_chain_as_is(ctx, in->buf)) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }
    }

    if (in) {
        if (trv_chain_add_copy(ctx->pool, &ctx->in, in) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    out = NULL;
    last_out = &out;
    last = TRV_OUTPUT_NONE;

    for (;;) {

        while (ctx->in) {

            bsize = trv_buf_size(ctx->in->buf);

            if (bsize == 0 && !trv_buf_special(ctx->in->buf)) {
                trv_output_chain_log_size(ctx->pool->log,
                                          "zero size buf in output "
                                          "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                                          ctx->in->buf);

                cl = ctx->in;
                ctx->in = cl->next;
                trv_free_chain(ctx->pool, cl);
                continue;
            }

            if (bsize < 0) {
                trv_output_chain_log_size(ctx->pool->log,
                                          "negative size buf in output "
                                          "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                                          ctx->in->buf);
                return TRV_ERROR;
            }

            if (trv_output_chain_as_is(ctx, ctx->in->buf)) {
                cl = ctx->in;
                ctx->in = cl->next;

                *last_out = cl;
                last_out = &cl->next;
                cl->next = NULL;

                continue;
            }

            if (ctx->buf == NULL) {

                rc = trv_output_chain_align_file_buf(ctx, bsize);

                if (rc == TRV_ERROR) {
                    return TRV_ERROR;
                }

                if (rc != TRV_OK) {

                    // A freed buffer is preferred. Failing that, output already gathered is sent
                    // first, since that may free one. A new buffer is allocated only while nothing
                    // waits to be sent and fewer than bufs.num exist.
                    if (ctx->free) {
                        cl = ctx->free;
                        ctx->buf = cl->buf;
                        ctx->free = cl->next;

                        trv_free_chain(ctx->pool, cl);

                    } else if (out || ctx->allocated == ctx->bufs.num) {
                        /* every working buffer is busy downstream */
                        break;

                    } else if (trv_output_chain_get_buf(ctx, bsize) != TRV_OK) {
                        return TRV_ERROR;
                    }
                }
            }

            if (trv_output_chain_copy_buf(ctx) != TRV_OK) {
                return TRV_ERROR;
            }

            // Input larger than the working buffer stays at the head with its positions moved on,
            // and the next turn copies more of it. In memory, 70000 bytes through buffers of 32768
            // go out as 32768, 32768 and 4464.
            if (trv_buf_size(ctx->in->buf) == 0) {
                cl = ctx->in;
                ctx->in = cl->next;
                trv_free_chain(ctx->pool, cl);
            }

            cl = trv_alloc_chain_link(ctx->pool);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            cl->buf = ctx->buf;
            cl->next = NULL;
            *last_out = cl;
            last_out = &cl->next;
            ctx->buf = NULL;
        }

        // No output could be made since the last filter call. Input still waiting turns the result
        // into TRV_AGAIN, so the caller knows to call again once downstream has let go of buffers.
        if (out == NULL && last != TRV_OUTPUT_NONE) {

            if (ctx->in) {
                return TRV_AGAIN;
            }

            return last;
        }

        last = ctx->output_filter(ctx->filter_ctx, out);

        if (last == TRV_ERROR || last == TRV_DONE) {
            return last;
        }

        // Links just sent are sorted into busy and free, and the tag tells this filter's own
        // buffers from foreign ones. last_out must then start again at out, because it still
        // points into a link that was handed over.
        trv_chain_update_chains(ctx->pool, &ctx->free, &ctx->busy, &out,
                                ctx->tag);
        last_out = &out;
    }
}

/* asked of every buffer that passes, so inline */
static inline bool
trv_output_chain_as_is(trv_output_chain_ctx_t *ctx, trv_buf_t *buf)
{
    bool sendfile;

    if (trv_buf_special(buf)) {
        return true;
    }

    sendfile = ctx->sendfile;

    // Data of a file marked for direct I/O is read into memory here rather than left to sendfile.
    if (buf->in_file && buf->file && buf->file->directio) {
        sendfile = false;
    }

    if (!sendfile) {

        if (!trv_buf_in_memory(buf)) {
            return false;
        }

        /* the file copy of the data will not be used downstream */
        buf->in_file = 0;
    }

    if (ctx->need_in_memory && !trv_buf_in_memory(buf)) {
        return false;
    }

    // A filter that needs temporary data gets memory and mmap buffers as copies, since the working
    // buffers are marked temporary.
    if (ctx->need_in_temp && (buf->memory || buf->mmap)) {
        return false;
    }

    return true;
}

// The formats of both callers must match this argument order: three flags, four pointers, two file
// offsets.
static void
trv_output_chain_log_size(trv_log_t *log, const char *fmt, trv_buf_t *b)
{
    trv_log_error(TRV_LOG_ALERT, log, 0, fmt, (int) b->temporary,
                  (int) b->recycled, (int) b->in_file, b->start, b->pos,
                  b->last, b->file, b->file_pos, b->file_last);
}

static trv_int_t
trv_output_chain_align_file_buf(trv_output_chain_ctx_t *ctx, trv_off_t bsize)
{
    size_t size;
    trv_off_t r;
    trv_buf_t *in;

    in = ctx->in->buf;

    if (in->file == NULL || !in->file->directio) {
        return TRV_DECLINED;
    }

    ctx->directio = 1;

    /* an unset alignment means none rather than a division by zero */
    r = (ctx->alignment > 0) ? in->file_pos % ctx->alignment : 0;

    // With alignment 512 and file_pos 1000, r is 488 and a buffer of 24 bytes brings the next read
    // to offset 1024. An aligned piece is handled here only if it is smaller than a working
    // buffer; a larger one is declined and goes through the normal buffers.
    if (r == 0) {
        if (bsize >= (trv_off_t) ctx->bufs.size) {
            return TRV_DECLINED;
        }

        size = (size_t) bsize;

    } else {
        size = (size_t) (ctx->alignment - r);

        if ((trv_off_t) size > bsize) {
            size = (size_t) bsize;
        }
    }

    /* untagged: the buffer is not reused through ctx->free */
    ctx->buf = trv_create_temp_buf(ctx->pool, size);
    if (ctx->buf == NULL) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

static trv_int_t
trv_output_chain_get_buf(trv_output_chain_ctx_t *ctx, trv_off_t bsize)
{
    size_t size;
    trv_buf_t *b, *in;
    trv_uint_t recycled;

    in = ctx->in->buf;
    size = ctx->bufs.size;
    recycled = 1;

    // With buffers of 32768 bytes, a last piece of 1000 gets just 1000. If only one buffer is
    // allowed and direct I/O is off, a last piece of 40000 still fits one buffer of its own size;
    // from 40960 on it is split.
    if (in->last_in_chain) {

        if (bsize < (trv_off_t) size) {
            /* a small last piece gets a buffer of its own size */
            size = (size_t) bsize;
            recycled = 0;

        } else if (!ctx->directio && ctx->bufs.num == 1 &&
                   bsize < (trv_off_t) (size + size / 4)) {
            /* one buffer for a last piece a little larger than a buffer */
            size = (size_t) bsize;
            recycled = 0;
        }
    }

    b = trv_calloc_buf(ctx->pool);
    if (b == NULL) {
        return TRV_ERROR;
    }

    if (ctx->directio && ctx->alignment > 0) {
        b->start =
            (u_char *) trv_pmemalign(ctx->pool, size, (size_t) ctx->alignment);
    } else {
        b->start = (u_char *) trv_palloc(ctx->pool, size);
    }

    if (b->start == NULL) {
        return TRV_ERROR;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;
    b->tag = ctx->tag;
    b->recycled = recycled;

    ctx->buf = b;
    // Counted against bufs.num; the count is not lowered when a buffer comes back through
    // ctx->free, as the buffer still exists.
    ctx->allocated++;

    return TRV_OK;
}

static void
trv_output_chain_end_flags(trv_buf_t *dst, trv_buf_t *src, bool done)
{
    /* only the piece that ends the input carries its end flags */
    dst->flush = done ? src->flush : 0;
    dst->last_buf = done ? src->last_buf : 0;
    dst->last_in_chain = done ? src->last_in_chain : 0;
}

static trv_int_t
trv_output_chain_copy_buf(trv_output_chain_ctx_t *ctx)
{
    ssize_t n;
    trv_off_t size;
    trv_buf_t *src, *dst;
    bool sendfile;

    src = ctx->in->buf;
    dst = ctx->buf;

    size = trv_buf_size(src);
    size = trv_min(size, (trv_off_t) (dst->end - dst->pos));

    sendfile = ctx->sendfile && !ctx->directio;

    if (trv_buf_in_memory(src)) {
        trv_memcpy(dst->pos, src->pos, (size_t) size);
        src->pos += (size_t) size;
        dst->last += (size_t) size;

        if (src->in_file) {

            // The copy also keeps its file range, limited to the bytes copied, so sendfile stays
            // possible downstream. Both positions of src move on by the same size, which keeps its
            // memory and file views on the same byte.
            if (sendfile) {
                dst->in_file = 1;
                dst->file = src->file;
                dst->file_pos = src->file_pos;
                dst->file_last = src->file_pos + size;

            } else {
                dst->in_file = 0;
            }

            src->file_pos += size;

        } else {
            dst->in_file = 0;
        }

        trv_output_chain_end_flags(dst, src, src->pos == src->last);

        return TRV_OK;
    }

    n = trv_read_file(src->file, dst->pos, (size_t) size, src->file_pos);

    if (n == TRV_ERROR) {
        return TRV_ERROR;
    }

    // The size comes from the buffer's file range, so a short read means the file has fewer bytes
    // than expected, for instance after it was truncated. It counts as an error and the piece is
    // not passed on.
    if (n != size) {
        trv_log_error(TRV_LOG_ALERT, ctx->pool->log, 0,
                      trv_read_file_n " read only %z of %O from \"%s\"", n,
                      size, src->file->name.data);
        return TRV_ERROR;
    }

    dst->last += n;

    if (sendfile) {
        dst->in_file = 1;
        dst->file = src->file;
        dst->file_pos = src->file_pos;
        dst->file_last = src->file_pos + n;

    } else {
        dst->in_file = 0;
    }

    src->file_pos += n;

    trv_output_chain_end_flags(dst, src, src->file_pos == src->file_last);

    return TRV_OK;
}
