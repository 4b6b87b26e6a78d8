/*
 * Takes a request from its connection events to teardown and supplies the text that error log
 * lines carry about it. An event runs the request's read or write handler, then the queue of
 * posted requests on the main request, until the queue is empty or the connection is marked
 * destroyed. Closing drops a reference on the main request; when none is left and nothing blocks
 * it, the request is freed first and its connection after it. The log context hangs off the
 * connection's log, so it is detached from the request before the request's pool goes.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * MINIMAL FORMS, REPLACED BY THE REQUEST FINALIZATION WORK: drop this file
 * when that lands.  Until then every finalized request closes its
 * connection without a response, and nothing is kept alive.
 */

void
trv_http_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_http_close_request(r, rc);
}

void
trv_http_close_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_connection_t *c;

    // References are counted on the main request, so closing a subrequest releases one of the main
    // request's: with a count of 2 the first call leaves 1 and returns, the second goes on to
    // free. The connection is fetched now because r is not to be read after the free.
    r = r->main;
    c = r->connection;

    if (r->count == 0) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0, "http request count is zero");
    }

    r->count--;

    if (r->count || r->blocked) {
        return;
    }

    trv_http_free_request(r, rc);
    trv_http_close_connection(c);
}

void
trv_http_free_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_pool_t *pool;
    trv_http_log_ctx_t *ctx;
    trv_http_cleanup_t *cln;

    (void) rc;

    if (r->pool == NULL) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      "http request already closed");
        return;
    }

    // Handlers run in list order while the pool still exists, so data allocated from it is still
    // usable.
    for (cln = r->cleanup; cln; cln = cln->next) {
        if (cln->handler) {
            cln->handler(cln->data);
        }
    }

    if (r->stat_reading) {
        (void) trv_atomic_fetch_add(trv_stat_reading, -1);
    }

    if (r->stat_writing) {
        (void) trv_atomic_fetch_add(trv_stat_writing, -1);
    }

    // Log lines written after this find no request, and trv_http_log_error falls back to the
    // listening address.
    ctx = (trv_http_log_ctx_t *) r->connection->log->data;
    ctx->request = NULL;
    ctx->current_request = NULL;

    r->connection->destroyed = 1;

    r->signature = 0;

    // Clearing the field before the pool is destroyed makes a repeated call stop at the NULL test
    // above, and leaves no access to r afterwards.
    pool = r->pool;
    r->pool = NULL;

    trv_destroy_pool(pool);
}

void
trv_http_close_connection(trv_connection_t *c)
{
    trv_pool_t *pool;

    (void) trv_atomic_fetch_add(trv_stat_active, -1);

    c->destroyed = 1;

    // Read before the close, so c is not needed once it has been closed.
    pool = c->pool;

    trv_close_connection(c);

    trv_destroy_pool(pool);
}

void
trv_http_run_posted_requests(trv_connection_t *c)
{
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;
    trv_http_posted_request_t *pr;

    for (;;) {

        // Tested on each round before c->data, since the handler just run may have freed the
        // request.
        if (c->destroyed) {
            return;
        }

        r = (trv_http_request_t *) c->data;
        pr = r->main->posted_requests;

        if (pr == NULL) {
            return;
        }

        // Unlinked before its handler runs, so an entry posted by that handler is kept and this
        // one is not run twice.
        r->main->posted_requests = pr->next;

        r = pr->request;

        ctx = (trv_http_log_ctx_t *) c->log->data;
        ctx->current_request = r;

        r->write_event_handler(r);
    }
}

void
trv_http_request_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_request_t *r;

    c = (trv_connection_t *) ev->data;
    r = (trv_http_request_t *) c->data;

    if (ev->write) {
        if (r->write_event_handler) {
            r->write_event_handler(r);
        }

    } else {
        r->read_event_handler(r);
    }

    trv_http_run_posted_requests(c);
}

void
trv_http_block_reading(trv_http_request_t *r)
{
    trv_event_t *rev;

    rev = r->connection->read;

    // A level-triggered event would keep reporting the unread data, so it is removed.
    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) && rev->active) {
        if (trv_del_event(rev, TRV_READ_EVENT, 0) != TRV_OK) {
            trv_http_close_request(r, 0);
        }
    }
}

u_char *
trv_http_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    u_char *p;
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;

    if (log->action) {
        p = trv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (trv_http_log_ctx_t *) log->data;

    p = trv_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
    len -= p - buf;

    r = ctx->request;

    if (r) {
        return r->log_handler(r, ctx->current_request, p, len);
    }

    p = trv_snprintf(p, len, ", server: %V",
                     &ctx->connection->listening->addr_text);

    return p;
}

u_char *
trv_http_log_error_handler(trv_http_request_t *r, trv_http_request_t *sr,
                           u_char *buf, size_t len)
{
    u_char *p, *end;
    trv_str_t line;
    trv_http_core_srv_conf_t *cscf;

    (void) sr;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    p = trv_snprintf(buf, len, ", server: %V", &cscf->server_name);
    len -= p - buf;
    buf = p;

    // The request line is not parsed yet: the raw bytes are shown up to the first CR or LF, or to
    // the end of what was received.
    if (r->request_line.data == NULL && r->request_start) {
        for (end = r->request_start; end < r->header_in->last; end++) {
            if (*end == CR || *end == LF) {
                break;
            }
        }

        line.len = end - r->request_start;
        line.data = r->request_start;

    } else {
        line = r->request_line;
    }

    if (line.len) {
        p = trv_snprintf(buf, len, ", request: \"%V\"", &line);
        len -= p - buf;
        buf = p;
    }

    if (r->headers_in.host) {
        p = trv_snprintf(buf, len, ", host: \"%V\"",
                         &r->headers_in.host->value);
        len -= p - buf;
        buf = p;
    }

    if (r->headers_in.referer) {
        p = trv_snprintf(buf, len, ", referrer: \"%V\"",
                         &r->headers_in.referer->value);
        buf = p;
    }

    return buf;
}

void
trv_http_set_exten(trv_http_request_t *r)
{
    trv_int_t i;

    trv_str_null(&r->exten);

    // Scans back to the last dot of the last path segment. "/a.html" has its dot at index 2,
    // giving length 7 - 2 - 1 = 4, "html"; "/a/.rc" yields none, as its dot follows a slash. An
    // empty URI starts at -1 and skips the loop.
    for (i = (trv_int_t) r->uri.len - 1; i > 1; i--) {
        if (r->uri.data[i] == '.' && r->uri.data[i - 1] != '/') {
            r->exten.len = r->uri.len - i - 1;
            r->exten.data = &r->uri.data[i + 1];
            return;
        }

        if (r->uri.data[i] == '/') {
            return;
        }
    }
}
