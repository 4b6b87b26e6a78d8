/*
 * Sends an existing request back through the phases, or builds a child request that will go
 * through them. The two redirect functions finalize the request themselves when they fail and
 * return TRV_DONE in either case, while trv_http_subrequest returns TRV_ERROR and leaves the
 * parent to its caller. A redirect runs the phases before it returns; a subrequest is handed to
 * trv_http_post_request. A child that is not in the background is also linked into its parent's
 * postponed list, and c->data names the request whose output may pass, which is what the postpone
 * filter goes by.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Ways to process a request again inside the server: an internal redirect
 * to a new URI, a jump into a named location, and subrequests whose output
 * is merged into their parent's.  Every redirect spends one of the
 * request's URI changes and every subrequest one level of depth, so none
 * of them can loop for ever; each adds a reference to the main request
 * that the redirected or started branch releases when it is finalized.
 */

static trv_http_core_srv_conf_t *
trv_http_redirect_srv_conf(trv_http_request_t *r)
{
    // The server's ctx carries the server-level configuration arrays, the starting point for a
    // request that has to leave its present location.
    return (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);
}

trv_int_t
trv_http_internal_redirect(trv_http_request_t *r, trv_str_t *uri,
                           trv_str_t *args)
{
    trv_http_core_srv_conf_t *cscf;

    // Spent before it is tested: a subrequest starts with 11, so ten changes leave 1 and the
    // eleventh reaches 0 and fails.
    r->uri_changes--;

    if (r->uri_changes == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while internally redirecting to \"%V\"",
                      uri);

        // Finalizing gives up a reference, so one is added first and the caller's own stays valid.
        r->main->count++;
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_DONE;
    }

    /* a URI made of variables can come out empty: it names nothing */
    if (uri->len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "empty URI in internal redirection");

        r->main->count++;
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_DONE;
    }

    // Pointer and length are copied, not the bytes, so the URI's memory has to live as long as the
    // request.
    r->uri = *uri;

    if (args) {
        r->args = *args;

    } else {
        trv_str_null(&r->args);
    }

    // The extension is derived from r->uri, so it has to be worked out again after the assignment
    // above.
    trv_http_set_exten(r);

    /* the modules start afresh for the new URI */
    trv_memzero(r->ctx, sizeof(void *) * trv_http_max_module);

    cscf = trv_http_redirect_srv_conf(r);
    // Back to the server level: the location lookup must not start from the settings of the
    // location being left.
    r->loc_conf = cscf->ctx->loc_conf;

    trv_http_update_location_config(r);

    r->cache = NULL;

    r->internal = 1;
    // r->unparsed_uri still holds the client's text, which no longer describes r->uri.
    r->valid_unparsed_uri = 0;
    r->add_uri_to_alias = 0;
    // Taken before the phases run, since they may finalize the request before trv_http_handler
    // returns.
    r->main->count++;

    trv_http_handler(r);

    return TRV_DONE;
}

trv_int_t
trv_http_named_location(trv_http_request_t *r, trv_str_t *name)
{
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_loc_conf_t **clcfp;
    trv_http_core_main_conf_t *cmcf;

    // The reference comes first here, so each failing exit below can finalize without adding its
    // own.
    r->main->count++;
    r->uri_changes--;

    if (r->uri_changes == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while redirect to named location \"%V\"",
                      name);

        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_DONE;
    }

    // The jump keeps the request's current URI, so there must be one.
    if (r->uri.len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "empty URI in redirect to named location \"%V\"", name);

        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_DONE;
    }

    cscf = trv_http_redirect_srv_conf(r);

    /* names match byte for byte, "@" included */

    if (cscf->named_locations) {

        // A null pointer ends the array.
        for (clcfp = cscf->named_locations; *clcfp; clcfp++) {

            // Lengths are compared first, so "@a" does not match "@ab".
            if (name->len != (*clcfp)->name.len ||
                trv_strncmp(name->data, (*clcfp)->name.data, name->len) != 0) {
                continue;
            }

            // A content handler chosen by the previous location must not answer for this one.
            r->content_handler = NULL;
            r->uri_changed = 0;
            r->internal = 1;

            r->loc_conf = (*clcfp)->loc_conf;

            trv_memzero(r->ctx, sizeof(void *) * trv_http_max_module);

            trv_http_update_location_config(r);

            cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
                r, trv_http_core_module);

            /* the location's own rewrites run; the lookup is skipped */
            r->phase_handler =
                (trv_int_t) cmcf->phase_engine.location_rewrite_index;

            // Later write events go on from the current phase instead of starting again in
            // trv_http_handler.
            r->write_event_handler = trv_http_core_run_phases;
            trv_http_core_run_phases(r);

            return TRV_DONE;
        }
    }

    // Reached when no name matched and also when the server has no named locations at all.
    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "could not find named location \"%V\"", name);

    trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);

    return TRV_DONE;
}

trv_int_t
trv_http_subrequest(trv_http_request_t *r, trv_str_t *uri, trv_str_t *args,
                    trv_http_request_t **psr, trv_http_post_subrequest_t *ps,
                    trv_uint_t flags)
{
    trv_time_t *tp;
    trv_connection_t *c;
    trv_http_request_t *sr;
    trv_http_core_srv_conf_t *cscf;
    trv_http_postponed_request_t *pr, *p;

    // A child gets one level less than its parent, so a request created with 0 can start none.
    if (r->subrequests == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "subrequests cycle while processing \"%V\"", uri);
        return TRV_ERROR;
    }

    /* the main request's 16-bit reference count must never wrap */

    if (r->main->count >= 65535 - 1000) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "request reference counter overflow "
                      "while processing \"%V\"",
                      uri);
        return TRV_ERROR;
    }

    // The postpone filter collects an in-memory request's output before it looks at any order, so
    // a child's output would have no place in it.
    if (r->subrequest_in_memory) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "nested in-memory subrequest \"%V\"", uri);
        return TRV_ERROR;
    }

    // Zeroed memory from the parent's pool: fields not set below stay 0, and the early returns
    // have nothing to free.
    sr = trv_pcalloc_type<trv_http_request_t>(r->pool);
    if (sr == NULL) {
        return TRV_ERROR;
    }

    sr->signature = TRV_HTTP_MODULE;

    c = r->connection;
    sr->connection = c;

    sr->ctx =
        (void **) trv_pcalloc(r->pool, sizeof(void *) * trv_http_max_module);
    if (sr->ctx == NULL) {
        return TRV_ERROR;
    }

    if (trv_list_init(&sr->headers_out.headers, r->pool, 20,
                      sizeof(trv_table_elt_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_list_init(&sr->headers_out.trailers, r->pool, 4,
                      sizeof(trv_table_elt_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    /* no length, no ranges, no date yet */
    sr->headers_out.content_length_n = -1;
    sr->headers_out.last_modified_time = -1;
    sr->headers_out.content_length = NULL;
    sr->headers_out.accept_ranges = NULL;
    sr->headers_out.last_modified = NULL;
    sr->allow_ranges = 0;

    // The child starts at the server level rather than in its parent's location; a clone overrides
    // this below.
    cscf = trv_http_redirect_srv_conf(r);
    sr->main_conf = cscf->ctx->main_conf;
    sr->srv_conf = cscf->ctx->srv_conf;
    sr->loc_conf = cscf->ctx->loc_conf;

    sr->pool = r->pool;

    // The structure is copied, but the header elements it points to are shared with the parent.
    sr->headers_in = r->headers_in;
    sr->request_body = r->request_body;

    sr->method = TRV_HTTP_GET;
    trv_str_set(&sr->method_name, "GET");
    sr->http_version = r->http_version;

    sr->request_line = r->request_line;
    sr->uri = *uri;

    if (args) {
        sr->args = *args;
    }

    trv_http_set_exten(sr);

    sr->unparsed_uri = r->unparsed_uri;
    sr->http_protocol = r->http_protocol;
    sr->schema = r->schema;
    sr->stream = r->stream;
    sr->port = r->port;
    sr->http_connection = r->http_connection;

    // The comparison turns a flag such as 16 into 1, which a one-bit field can hold.
    sr->subrequest_in_memory = (flags & TRV_HTTP_SUBREQUEST_IN_MEMORY) != 0;
    // The postpone filter refuses file-only buffers for an in-memory subrequest, so earlier
    // filters are told to load them.
    sr->filter_need_in_memory = sr->subrequest_in_memory;
    sr->waited = (flags & TRV_HTTP_SUBREQUEST_WAITED) != 0;
    sr->background = (flags & TRV_HTTP_SUBREQUEST_BACKGROUND) != 0;

    sr->parent = r;
    sr->main = r->main;
    sr->post_subrequest = ps;

    sr->read_event_handler = trv_http_request_empty_handler;
    sr->write_event_handler = trv_http_handler;

    /* parent and child share their cached variable values */
    sr->variables = r->variables;

    sr->log_handler = r->log_handler;

    // A background child gets no place in the parent's output, and c->data is not moved to it.
    if (!sr->background) {
        pr = trv_palloc_type<trv_http_postponed_request_t>(r->pool);
        if (pr == NULL) {
            return TRV_ERROR;
        }

        pr->request = sr;
        pr->out = NULL;
        pr->next = NULL;

        // Added at the tail, so the child's output follows what the parent has already produced.
        if (r->postponed) {
            for (p = r->postponed; p->next; p = p->next) { /* void */
            }

            p->next = pr;

        } else {
            // If the parent itself is waiting for its turn, c->data stays and the child waits with
            // it.
            if (c->data == r) {
                /* nothing of the parent waits: the child may write now */
                c->data = sr;
            }

            r->postponed = pr;
        }
    }

    sr->internal = 1;

    sr->discard_body = r->discard_body;
    sr->expect_tested = 1;
    sr->main_filter_need_in_memory = r->main_filter_need_in_memory;

    sr->uri_changes = TRV_HTTP_URI_CHANGES;
    sr->subrequests = r->subrequests - 1;

    tp = trv_timeofday();
    sr->start_sec = tp->sec;
    sr->start_msec = tp->msec;

    // Counted after the last allocation that can fail, so the error returns above owe no release.
    r->main->count++;

    *psr = sr;

    // A clone takes over the parent's location and phase position, and so goes on from there
    // instead of starting with the first phase.
    if (flags & TRV_HTTP_SUBREQUEST_CLONE) {
        sr->method = r->method;
        sr->method_name = r->method_name;
        sr->loc_conf = r->loc_conf;
        sr->valid_location = r->valid_location;
        sr->valid_unparsed_uri = r->valid_unparsed_uri;
        sr->content_handler = r->content_handler;
        sr->phase_handler = r->phase_handler;
        sr->write_event_handler = trv_http_core_run_phases;

        /* the next match in either request takes a fresh capture array */
        sr->ncaptures = r->ncaptures;
        sr->captures = r->captures;
        sr->captures_data = r->captures_data;
        sr->realloc_captures = 1;
        r->realloc_captures = 1;

        trv_http_update_location_config(sr);
    }

    return trv_http_post_request(sr, NULL);
}

trv_http_cleanup_t *
trv_http_cleanup_add(trv_http_request_t *r, size_t size)
{
    trv_http_cleanup_t *cln;

    // Records hang on the main request, so a subrequest's cleanup lasts as long as the shared
    // pool.
    r = r->main;

    cln = trv_palloc_type<trv_http_cleanup_t>(r->pool);
    if (cln == NULL) {
        return NULL;
    }

    if (size) {
        cln->data = trv_palloc(r->pool, size);
        if (cln->data == NULL) {
            return NULL;
        }

    } else {
        cln->data = NULL;
    }

    // The caller fills in the handler after the return; new records go to the head of the list.
    cln->handler = NULL;
    cln->next = r->cleanup;

    r->cleanup = cln;

    return cln;
}
