#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Keeps the output of a main request and its subrequests in document order.
 * Only the request active on the connection (c->data) may pass output on;
 * the others hold theirs in the parent's postponed list until their turn.
 * A subrequest that asked for its output in memory gets it collected into
 * one buffer instead.
 */

static trv_int_t trv_http_postpone_filter_in_memory(trv_http_request_t *r,
                                                    trv_chain_t *in);
static trv_int_t trv_http_postpone_filter_init(trv_conf_t *cf);

static trv_http_module_t trv_http_postpone_filter_module_ctx = {
    NULL,                          /* preconfiguration */
    trv_http_postpone_filter_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_postpone_filter_module = {
    TRV_MODULE_V1,
    &trv_http_postpone_filter_module_ctx, /* module context */
    NULL,                                 /* module directives */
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

static trv_http_output_body_filter_pt trv_http_next_body_filter;

trv_int_t
trv_http_postpone_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_connection_t *c;
    trv_http_postponed_request_t *pr;

    c = r->connection;

    if (r->subrequest_in_memory) {
        return trv_http_postpone_filter_in_memory(r, in);
    }

    if (r != (trv_http_request_t *) c->data) {

        /* not this request's turn: hold the output at its position */

        if (in) {
            if (trv_http_postpone_filter_add(r, in) != TRV_OK) {
                return TRV_ERROR;
            }
        }

        return TRV_OK;
    }

    if (r->postponed == NULL) {

        if (in || c->buffered) {
            return trv_http_next_body_filter(r->main, in);
        }

        return TRV_OK;
    }

    if (in) {
        if (trv_http_postpone_filter_add(r, in) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    do {
        pr = r->postponed;

        if (pr->request) {

            /* the subrequest's turn: its own output passes from now on */

            r->postponed = pr->next;

            c->data = pr->request;

            return trv_http_post_request(pr->request, NULL);
        }

        if (pr->out == NULL) {
            trv_log_error(TRV_LOG_ALERT, c->log, 0,
                          "http postpone filter NULL output");

        } else {
            if (trv_http_next_body_filter(r->main, pr->out) == TRV_ERROR) {
                return TRV_ERROR;
            }
        }

        r->postponed = pr->next;

    } while (r->postponed);

    return TRV_OK;
}

trv_int_t
trv_http_postpone_filter_add(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_postponed_request_t *pr, **ppr;

    if (r->postponed) {
        for (pr = r->postponed; pr->next; pr = pr->next) { /* void */
        }

        if (pr->request == NULL) {
            goto found;
        }

        ppr = &pr->next;

    } else {
        ppr = &r->postponed;
    }

    pr = trv_palloc_type<trv_http_postponed_request_t>(r->pool);
    if (pr == NULL) {
        return TRV_ERROR;
    }

    pr->request = NULL;
    pr->out = NULL;
    pr->next = NULL;

    *ppr = pr;

found:

    /* held by reference: new links, the same buffers */

    if (trv_chain_add_copy(r->pool, &pr->out, in) == TRV_OK) {
        return TRV_OK;
    }

    return TRV_ERROR;
}

static trv_int_t
trv_http_postpone_filter_in_memory(trv_http_request_t *r, trv_chain_t *in)
{
    size_t len;
    trv_buf_t *b;
    trv_connection_t *c;
    trv_http_core_loc_conf_t *clcf;

    c = r->connection;

    if (r->out == NULL) {
        clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
            r, trv_http_core_module);

        if (r->headers_out.content_length_n != -1) {

            if (r->headers_out.content_length_n < 0 ||
                r->headers_out.content_length_n >
                    (trv_off_t) clcf->subrequest_output_buffer_size) {
                trv_log_error(TRV_LOG_ERR, c->log, 0,
                              "too big subrequest response: %uz",
                              (size_t) r->headers_out.content_length_n);
                return TRV_ERROR;
            }

            len = (size_t) r->headers_out.content_length_n;

        } else {
            len = clcf->subrequest_output_buffer_size;
        }

        b = trv_create_temp_buf(r->pool, len);
        if (b == NULL) {
            return TRV_ERROR;
        }

        b->last_buf = 1;

        r->out = trv_alloc_chain_link(r->pool);
        if (r->out == NULL) {
            return TRV_ERROR;
        }

        r->out->buf = b;
        r->out->next = NULL;
    }

    b = r->out->buf;

    for (; in; in = in->next) {

        if (trv_buf_special(in->buf)) {
            continue;
        }

        if (!trv_buf_in_memory(in->buf)) {
            /* the copy filter reads files into memory for these requests */
            trv_log_error(TRV_LOG_ALERT, c->log, 0,
                          "in-memory subrequest output not in memory");
            return TRV_ERROR;
        }

        len = (size_t) (in->buf->last - in->buf->pos);

        if (len > (size_t) (b->end - b->last)) {
            trv_log_error(TRV_LOG_ERR, c->log, 0,
                          "too big subrequest response");
            return TRV_ERROR;
        }

        b->last = trv_cpymem(b->last, in->buf->pos, len);
        in->buf->pos = in->buf->last;

        /* a buffer in memory and in a file is consumed in both */
        if (in->buf->in_file) {
            in->buf->file_pos = in->buf->file_last;
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_postpone_filter_init(trv_conf_t *cf)
{
    (void) cf;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_postpone_filter;

    return TRV_OK;
}
