#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"

/*
 * The chain writer: hands a chain to the connection's send_chain and keeps
 * the links that were not sent for the next call.  The links are its own
 * (the buffers are shared), so the caller may reuse its chain at once.
 */

static void
trv_chain_writer_bad_buf(trv_log_t *log, const char *what, trv_buf_t *b)
{
    trv_log_error(TRV_LOG_ALERT, log, 0,
                  "%s size buf in chain writer "
                  "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                  what, b->temporary, b->recycled, b->in_file, b->start, b->pos,
                  b->last, b->file, b->file_pos, b->file_last);
}

/* TRV_OK with the size (0 for a buffer to drop), or TRV_ERROR */
static trv_int_t
trv_chain_writer_check(trv_log_t *log, trv_buf_t *b, trv_off_t *size)
{
    *size = trv_buf_size(b);

    if (*size == 0 && !trv_buf_special(b)) {
        trv_chain_writer_bad_buf(log, "zero", b);
        return TRV_DECLINED;
    }

    if (*size < 0) {
        trv_chain_writer_bad_buf(log, "negative", b);
        return TRV_ERROR;
    }

    return TRV_OK;
}

trv_int_t
trv_chain_writer(void *data, trv_chain_t *in)
{
    trv_off_t size, total;
    trv_int_t rc;
    trv_chain_t *cl, *ln, *chain;
    trv_connection_t *c;
    trv_chain_writer_ctx_t *ctx;

    ctx = (trv_chain_writer_ctx_t *) data;
    c = ctx->connection;

    total = 0;

    for (/* void */; in; in = in->next) {

        rc = trv_chain_writer_check(c->log, in->buf, &size);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc == TRV_DECLINED) {
            continue;
        }

        total += size;

        cl = trv_alloc_chain_link(ctx->pool);
        if (cl == nullptr) {
            return TRV_ERROR;
        }

        cl->buf = in->buf;
        cl->next = nullptr;
        *ctx->last = cl;
        ctx->last = &cl->next;
    }

    for (cl = ctx->out; cl; cl = cl->next) {

        rc = trv_chain_writer_check(c->log, cl->buf, &size);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc == TRV_DECLINED) {
            continue;
        }

        total += size;
    }

    if (total == 0 && !c->buffered) {
        return TRV_OK;
    }

    chain = c->send_chain(c, ctx->out, ctx->limit);

    if (chain == TRV_CHAIN_ERROR) {
        return TRV_ERROR;
    }

    if (chain && c->write->ready) {
        trv_post_event(c->write, &trv_posted_next_events);
    }

    for (cl = ctx->out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        trv_free_chain(ctx->pool, ln);
    }

    ctx->out = chain;

    if (ctx->out == nullptr) {
        ctx->last = &ctx->out;

        if (!c->buffered) {
            return TRV_OK;
        }
    }

    return TRV_AGAIN;
}
