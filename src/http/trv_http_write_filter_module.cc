#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_posted.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_response.h"

/*
 * The end of the body filter chain: output collects in the request's out
 * chain, small pieces wait until postpone_output bytes are ready, the rate
 * limit and sendfile_max_chunk bound each send, and the connection's
 * send_chain moves the bytes.
 */

static trv_int_t trv_http_write_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_write_filter_module_ctx = {
    NULL,                       /* preconfiguration */
    trv_http_write_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL, /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_write_filter_module = {
    TRV_MODULE_V1,
    &trv_http_write_filter_module_ctx, /* module context */
    NULL,                              /* module directives */
    TRV_HTTP_MODULE,                   /* module type */
    NULL,                              /* init master */
    NULL,                              /* init module */
    NULL,                              /* init process */
    NULL,                              /* init thread */
    NULL,                              /* exit thread */
    NULL,                              /* exit process */
    NULL,                              /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* a buffer the writer cannot send: logged with its flags and bounds */
static void
trv_http_write_filter_bad_buf(trv_connection_t *c, const char *what,
                              trv_buf_t *b)
{
    trv_log_error(TRV_LOG_ALERT, c->log, 0,
                  "%s buf in writer "
                  "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                  what, b->temporary, b->recycled, b->in_file, b->start, b->pos,
                  b->last, b->file, b->file_pos, b->file_last);
}

/*
 * checks one buffer and adds it up; TRV_ERROR for a buffer that is bad.
 * Inline: the sums it updates then stay in registers.
 */
static inline trv_int_t
trv_http_write_filter_account(trv_connection_t *c, trv_buf_t *b,
                              trv_off_t *size, trv_uint_t *flush,
                              trv_uint_t *sync, trv_uint_t *last)
{
    trv_off_t n;

    n = trv_buf_size(b);

    if (n == 0 && !trv_buf_special(b)) {
        trv_http_write_filter_bad_buf(c, "zero size", b);
        return TRV_ERROR;
    }

    if (n < 0) {
        trv_http_write_filter_bad_buf(c, "negative size", b);
        return TRV_ERROR;
    }

    *size += n;

    if (b->flush || b->recycled) {
        *flush = 1;
    }

    if (b->sync) {
        *sync = 1;
    }

    if (b->last_buf) {
        *last = 1;
    }

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_write_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_off_t size, sent, nsent, limit, rate, after, span;
    trv_uint_t last, flush, sync;
    trv_msec_t delay;
    trv_chain_t *cl, *ln, **ll, *chain;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;

    if (c->error) {
        return TRV_ERROR;
    }

    size = 0;
    flush = 0;
    sync = 0;
    last = 0;
    ll = &r->out;

    /* what already waits in the request's out chain */

    for (cl = r->out; cl; cl = cl->next) {
        ll = &cl->next;

        if (trv_http_write_filter_account(c, cl->buf, &size, &flush, &sync,
                                          &last) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    /* the new input joins the end of the chain */

    for (ln = in; ln; ln = ln->next) {
        cl = trv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return TRV_ERROR;
        }

        cl->buf = ln->buf;
        *ll = cl;
        ll = &cl->next;

        if (trv_http_write_filter_account(c, cl->buf, &size, &flush, &sync,
                                          &last) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    *ll = NULL;

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    /* small output waits for more unless it is flushed or the last */

    if (!last && !flush && in && size < (trv_off_t) clcf->postpone_output) {
        return TRV_OK;
    }

    if (c->write->delayed) {
        c->buffered |= TRV_HTTP_WRITE_BUFFERED;
        return TRV_AGAIN;
    }

    if (size == 0 && !(c->buffered & TRV_HTTP_LOWLEVEL_BUFFERED) &&
        !(last && c->need_last_buf) && !(flush && c->need_flush_buf)) {
        if (last || flush || sync) {
            for (cl = r->out; cl; /* void */) {
                ln = cl;
                cl = cl->next;
                trv_free_chain(r->pool, ln);
            }

            r->out = NULL;
            c->buffered &= ~TRV_HTTP_WRITE_BUFFERED;

            if (last) {
                r->response_sent = 1;
            }

            return TRV_OK;
        }

        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "the http output chain is empty");

        return TRV_ERROR;
    }

    if (!r->limit_rate_set) {
        r->limit_rate =
            clcf->limit_rate
                ? trv_http_complex_value_size(r, clcf->limit_rate, 0)
                : 0;
        r->limit_rate_set = 1;
    }

    rate = 1;
    after = 0;

    if (r->limit_rate) {

        if (!r->limit_rate_after_set) {
            r->limit_rate_after =
                clcf->limit_rate_after
                    ? trv_http_complex_value_size(r, clcf->limit_rate_after, 0)
                    : 0;
            r->limit_rate_after_set = 1;
        }

        /*
         * The connection's count restarts with every keep-alive request.
         * A rate or a start too large to reckon with (a backend may name
         * any rate) leaves the answer unthrottled, never wraps.
         */
        rate = r->limit_rate > (size_t) TRV_MAX_OFF_T_VALUE
                   ? TRV_MAX_OFF_T_VALUE
                   : (trv_off_t) r->limit_rate;
        after = r->limit_rate_after > (size_t) TRV_MAX_OFF_T_VALUE
                    ? TRV_MAX_OFF_T_VALUE
                    : (trv_off_t) r->limit_rate_after;
        span = trv_max((trv_off_t) (trv_time() - r->start_sec + 1), 1);

        limit = rate > (TRV_MAX_OFF_T_VALUE - after) / span
                    ? TRV_MAX_OFF_T_VALUE
                    : after + rate * span;
        limit -= c->sent;

        if (limit <= 0) {
            c->write->delayed = 1;
            delay = (trv_msec_t) (-limit * 1000 / rate + 1);
            trv_event_add_timer(c->write, delay);

            c->buffered |= TRV_HTTP_WRITE_BUFFERED;

            return TRV_AGAIN;
        }

        if (clcf->sendfile_max_chunk &&
            (trv_off_t) clcf->sendfile_max_chunk < limit) {
            limit = clcf->sendfile_max_chunk;
        }

    } else {
        limit = clcf->sendfile_max_chunk;
    }

    sent = c->sent;

    chain = c->send_chain(c, r->out, limit);

    if (chain == TRV_CHAIN_ERROR) {
        c->error = 1;
        return TRV_ERROR;
    }

    if (r->limit_rate) {

        nsent = c->sent;

        if (after) {

            sent -= after;
            if (sent < 0) {
                sent = 0;
            }

            nsent -= after;
            if (nsent < 0) {
                nsent = 0;
            }
        }

        delay = (trv_msec_t) ((nsent - sent) * 1000 / rate);

        if (delay > 0) {
            c->write->delayed = 1;
            trv_event_add_timer(c->write, delay);
        }
    }

    if (chain && c->write->ready && !c->write->delayed) {
        trv_post_event(c->write, &trv_posted_next_events);
    }

    for (cl = r->out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        trv_free_chain(r->pool, ln);
    }

    r->out = chain;

    if (chain) {
        c->buffered |= TRV_HTTP_WRITE_BUFFERED;
        return TRV_AGAIN;
    }

    c->buffered &= ~TRV_HTTP_WRITE_BUFFERED;

    if (last) {
        r->response_sent = 1;
    }

    if ((c->buffered & TRV_HTTP_LOWLEVEL_BUFFERED) && r->postponed == NULL) {
        return TRV_AGAIN;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_write_filter_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_top_body_filter = trv_http_write_filter;

    return TRV_OK;
}
