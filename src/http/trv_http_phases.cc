/*
 * Takes a request through the configured handlers until one of them answers or refuses it.
 * trv_http_init_phase_handlers must have filled cmcf->phase_engine first, since the walk reads
 * that array without checking it. trv_http_handler picks the starting index and
 * trv_http_core_run_phases calls checkers from there: TRV_AGAIN makes the loop read
 * r->phase_handler again, TRV_OK makes it leave. As the index lives in the request, a later write
 * event resumes at the entry where the walk stopped. A rewrite can send the walk back to the
 * location search, and the access checkers keep a refusal in r->access_code until it is answered.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"

/*
 * The phase engine: one flat array of (checker, handler, next) entries built
 * once per configuration from the handlers modules registered per phase.  A
 * request walks it from its phase_handler index; a checker either moves the
 * index on and lets the walk continue, or stops it because the request was
 * finalized or handed to a later event.
 */

static void trv_http_core_auth_delay(trv_http_request_t *r);

static trv_http_core_main_conf_t *
trv_http_phases_main_conf(trv_http_request_t *r)
{
    return (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);
}

static trv_http_core_loc_conf_t *
trv_http_phases_loc_conf(trv_http_request_t *r)
{
    return (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);
}

// Fills the array in one pass over the phases. ph is the slot being written and k the index used
// for jump targets; they are advanced separately, so a new kind of entry must move both and be
// counted in n as well.
trv_int_t
trv_http_init_phase_handlers(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf)
{
    trv_int_t j;
    trv_uint_t i, n, k;
    trv_uint_t find_config_index, use_rewrite, use_access, no_content;
    trv_http_handler_pt *h;
    trv_http_phase_handler_t *ph;
    trv_http_phase_handler_pt checker;

    cmcf->phase_engine.server_rewrite_index = (trv_uint_t) -1;
    cmcf->phase_engine.location_rewrite_index = (trv_uint_t) -1;
    find_config_index = 0;

    use_rewrite = cmcf->phases[TRV_HTTP_REWRITE_PHASE].handlers.nelts ? 1 : 0;
    use_access = cmcf->phases[TRV_HTTP_ACCESS_PHASE].handlers.nelts ? 1 : 0;

    /*
     * Without any content handler the walk would run off the end and leave
     * the request waiting for nothing: one content entry without a handler
     * still ends it with the location's handler or 403/404.
     */
    no_content = cmcf->phases[TRV_HTTP_CONTENT_PHASE].handlers.nelts ? 0 : 1;

    // Counts the entries that no module registers. With two access handlers, one content handler
    // and nothing else, n is 1 + 0 + 1 + 0 + 3 = 5: find config, two access entries, post access
    // and content.
    n = 1 /* find config */ + use_rewrite + use_access + no_content;

    for (i = 0; i < TRV_HTTP_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    // The extra zeroed entry has a null checker. It ends the loop in trv_http_core_run_phases and
    // makes looking at ph[1] valid from every real entry.
    ph = (trv_http_phase_handler_t *) trv_pcalloc(
        cf->pool, (n + 1) * sizeof(trv_http_phase_handler_t));
    if (ph == NULL) {
        return TRV_ERROR;
    }

    cmcf->phase_engine.handlers = ph;
    k = 0;

    for (i = 0; i < TRV_HTTP_LOG_PHASE; i++) {
        h = (trv_http_handler_pt *) cmcf->phases[i].handlers.elts;

        switch (i) {

        case TRV_HTTP_SERVER_REWRITE_PHASE:
            if (cmcf->phase_engine.server_rewrite_index == (trv_uint_t) -1) {
                // Set even when the phase has no handlers; the index then names whichever entry is
                // written next, so a jump to it still lands on a valid place.
                cmcf->phase_engine.server_rewrite_index = k;
            }

            checker = trv_http_core_rewrite_phase;
            break;

        case TRV_HTTP_FIND_CONFIG_PHASE:
            // Remembered as the jump target of the post rewrite entry, which sends a request with
            // a changed URI back here.
            find_config_index = k;

            ph->checker = trv_http_core_find_config_phase;
            k++;
            ph++;

            continue;

        case TRV_HTTP_REWRITE_PHASE:
            if (cmcf->phase_engine.location_rewrite_index == (trv_uint_t) -1) {
                cmcf->phase_engine.location_rewrite_index = k;
            }

            checker = trv_http_core_rewrite_phase;
            break;

        case TRV_HTTP_POST_REWRITE_PHASE:
            if (use_rewrite) {
                ph->checker = trv_http_core_post_rewrite_phase;
                ph->next = find_config_index;
                k++;
                ph++;
            }

            continue;

        case TRV_HTTP_ACCESS_PHASE:
            checker = trv_http_core_access_phase;
            // Counts the post access entry before it is written, so that a jump from an access
            // entry passes over it too. With two handlers starting at index 5, k goes 5, 6, 8: the
            // handlers take 5 and 6 with next 8, and post access takes 7.
            k += use_access;
            break;

        case TRV_HTTP_POST_ACCESS_PHASE:
            if (use_access) {
                ph->checker = trv_http_core_post_access_phase;
                // k already includes this entry, so it is not advanced here as it is for the other
                // single entries.
                ph->next = k;
                ph++;
            }

            continue;

        case TRV_HTTP_CONTENT_PHASE:
            checker = trv_http_core_content_phase;

            // The slot was reserved through no_content. The null handler is allowed only because
            // the content checker tests for it; the other checkers that use ph->handler call it
            // directly.
            if (no_content) {
                k++;
                ph->checker = checker;
                ph->handler = NULL;
                ph->next = k;
                ph++;
                continue;
            }

            break;

        default:
            checker = trv_http_core_generic_phase;
        }

        // n is reused as this phase's handler count. Adding it to k first makes next point past
        // the whole phase for each of its entries. An empty phase starts the loop below at j = -1
        // and writes nothing, which is why j is signed.
        n = cmcf->phases[i].handlers.nelts;
        k += n;

        /* the module that registered last runs first */

        for (j = (trv_int_t) n - 1; j >= 0; j--) {
            ph->checker = checker;
            ph->handler = h[j];
            ph->next = k;
            ph++;
        }
    }

    return TRV_OK;
}

// Entry point for new requests and for internal redirects. The former settle their connection
// handling and start at index 0; the latter keep those decisions and start at the server rewrite
// index, so entries before it are not run again.
void
trv_http_handler(trv_http_request_t *r)
{
    trv_http_core_main_conf_t *cmcf;

    r->connection->log->action = NULL;

    if (!r->internal) {

        if (r->method != TRV_HTTP_CONNECT) {
            switch (r->headers_in.connection_type) {
            case 0:
                // Without a usable Connection header the protocol version decides: HTTP/1.0 closes
                // by default, later versions persist.
                r->keepalive = (r->http_version > TRV_HTTP_VERSION_10);
                break;

            case TRV_HTTP_CONNECTION_CLOSE:
                r->keepalive = 0;
                break;

            case TRV_HTTP_CONNECTION_KEEP_ALIVE:
                r->keepalive = 1;
                break;
            }
        }

        // A request that announced a body may still have bytes on their way when the response
        // ends.
        r->lingering_close =
            (r->headers_in.content_length_n > 0 || r->headers_in.chunked);
        r->phase_handler = 0;

    } else {
        cmcf = trv_http_phases_main_conf(r);
        r->phase_handler = (trv_int_t) cmcf->phase_engine.server_rewrite_index;
    }

    // An internal redirect comes through here with the same request object, so results left by its
    // earlier pass are reset before the walk.
    r->valid_location = 1;
    r->gzip_tested = 0;
    r->gzip_ok = 0;
    r->gzip_vary = 0;

    // Lets a write event re-enter the walk after a handler has suspended it.
    r->write_event_handler = trv_http_core_run_phases;
    trv_http_core_run_phases(r);
}

void
trv_http_core_run_phases(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_phase_handler_t *ph;
    trv_http_core_main_conf_t *cmcf;

    cmcf = trv_http_phases_main_conf(r);

    ph = cmcf->phase_engine.handlers;

    while (ph[r->phase_handler].checker) {

        // The entry is looked up afresh each round because the checker may have moved the index in
        // either direction.
        rc = ph[r->phase_handler].checker(r, &ph[r->phase_handler]);

        // The request may already be finished at this point, so r is not touched again.
        if (rc == TRV_OK) {
            return;
        }
    }
}

/*
 * Most handlers step aside for most locations.  When the entry after one
 * that moved the walk on by one has the same checker, the checker goes on
 * with it itself rather than returning to the engine loop, which would only
 * call that checker next.  A handler that moved the walk elsewhere itself
 * (the index is no longer the one it was called at, plus one) is left to
 * the engine.  Returns the entry to go on with, or NULL.
 */
static inline trv_http_phase_handler_t *
trv_http_phase_next_same(trv_http_request_t *r, trv_http_phase_handler_t *ph,
                         trv_int_t at, trv_http_phase_handler_pt checker)
{
    // For example, a handler called at index 7 that declines leaves the index at 8; if entry 8 has
    // the same checker, the caller continues with ph + 1. Index and pointer must advance together,
    // or a suspended request would resume at the wrong entry.
    if (r->phase_handler == at + 1 && ph[1].checker == checker) {
        return ph + 1;
    }

    return NULL;
}

// One TRV_OK is enough for the phase: the index jumps to ph->next and the remaining handlers are
// skipped. TRV_DECLINED tries the next handler.
trv_int_t
trv_http_core_generic_phase(trv_http_request_t *r, trv_http_phase_handler_t *ph)
{
    trv_int_t rc, at;

    /* POST_READ, PREACCESS and PRECONTENT */

again:

    at = r->phase_handler;
    rc = ph->handler(r);

    if (rc == TRV_OK) {
        r->phase_handler = (trv_int_t) ph->next;
        return TRV_AGAIN;
    }

    if (rc == TRV_DECLINED) {
        r->phase_handler++;

        ph = trv_http_phase_next_same(r, ph, at, trv_http_core_generic_phase);
        if (ph) {
            goto again;
        }

        return TRV_AGAIN;
    }

    // The index is left alone, so the same handler is called again when an event resumes the walk;
    // such a handler must cope with repeated calls.
    if (rc == TRV_AGAIN || rc == TRV_DONE) {
        return TRV_OK;
    }

    /* TRV_ERROR or an HTTP status */

    trv_http_finalize_request(r, rc);

    return TRV_OK;
}

// Unlike in the generic phase, TRV_OK does not skip ahead but finalizes the request. A rewrite
// handler that wants the walk to go on must return TRV_DECLINED, even after changing the URI.
trv_int_t
trv_http_core_rewrite_phase(trv_http_request_t *r, trv_http_phase_handler_t *ph)
{
    trv_int_t rc;

    rc = ph->handler(r);

    if (rc == TRV_DECLINED) {
        r->phase_handler++;
        return TRV_AGAIN;
    }

    if (rc == TRV_DONE) {
        return TRV_OK;
    }

    /* TRV_OK, TRV_AGAIN, TRV_ERROR or an HTTP status */

    trv_http_finalize_request(r, rc);

    return TRV_OK;
}

/* the "Location" of an auto redirect: the location's name and the args */
static trv_int_t
trv_http_core_auto_redirect(trv_http_request_t *r,
                            trv_http_core_loc_conf_t *clcf)
{
    u_char *p;
    size_t len;
    trv_table_elt_t *h;

    if (r->headers_out.location) {
        // A zero hash takes a header out of the response; the list element itself stays in place.
        r->headers_out.location->hash = 0;
        r->headers_out.location = NULL;
    }

    h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Location");
    h->lowcase_key = NULL;

    if (r->args.len == 0) {
        // Shares the configuration's string instead of copying it, so the header value must not be
        // modified in place.
        h->value = clcf->escaped_name;

    } else {
        // The name, a question mark and the arguments: "/docs/" with "a=1" needs 6 + 1 + 3 = 10
        // bytes for "/docs/?a=1". No terminating null is stored.
        len = clcf->escaped_name.len + 1 + r->args.len;
        p = (u_char *) trv_pnalloc(r->pool, len);

        if (p == NULL) {
            // The header is already in the list without a value, so it has to be disabled before
            // the error response is built.
            h->hash = 0;
            return TRV_ERROR;
        }

        h->value.len = len;
        h->value.data = p;

        p = trv_cpymem(p, clcf->escaped_name.data, clcf->escaped_name.len);
        *p++ = '?';
        trv_memcpy(p, r->args.data, r->args.len);
    }

    r->headers_out.location = h;

    return TRV_OK;
}

/* "OPTIONS *" asks about the server as a whole: no location applies */
static void
trv_http_core_options_server(trv_http_request_t *r)
{
    trv_int_t rc;

    trv_http_update_location_config(r);

    if (trv_http_discard_request_body(r) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    r->headers_out.status = TRV_HTTP_OK;
    r->headers_out.content_length_n = 0;
    r->header_only = 1;

    rc = trv_http_send_header(r);

    // Both an error and an HTTP status end the request here; other results go on to send the
    // closing marker.
    if (rc == TRV_ERROR || rc > TRV_OK) {
        trv_http_finalize_request(r, rc);
        return;
    }

    trv_http_finalize_request(r, trv_http_send_special(r, TRV_HTTP_LAST));
}

// Runs once per location search, so again after each rewrite that changed the URI. The order of
// the checks decides the answer: an internal location gives 404 before the body size is looked at,
// and an oversized body is refused before a redirect is sent.
trv_int_t
trv_http_core_find_config_phase(trv_http_request_t *r,
                                trv_http_phase_handler_t *ph)
{
    trv_int_t rc;
    trv_http_core_loc_conf_t *clcf, *found;

    (void) ph;

    // Both may be left over from an earlier search. A stale uri_changed would make the post
    // rewrite entry jump back although nothing changed in this round.
    r->content_handler = NULL;
    r->uri_changed = 0;

    if (r->uri.len == 1 && r->uri.data[0] == '*') {
        trv_http_core_options_server(r);
        return TRV_OK;
    }

    rc = trv_http_core_find_location(r);

    if (rc == TRV_ERROR) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_OK;
    }

    // Kept apart from clcf below: the internal test and the redirect need the location that
    // matched the URI, while the body limit is read after the update, which may select another
    // configuration.
    found = trv_http_phases_loc_conf(r);

    if (!r->internal && found->internal) {
        trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
        return TRV_OK;
    }

    trv_http_update_location_config(r);

    clcf = trv_http_phases_loc_conf(r);

    // A length of -1 means none was given, and a limit of 0 turns the test off. The limit itself
    // is allowed: with 1000, a body of 1000 bytes passes and one of 1001 is refused.
    if (r->headers_in.content_length_n != -1 && !r->discard_body &&
        clcf->client_max_body_size &&
        clcf->client_max_body_size < r->headers_in.content_length_n) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client intended to send too large body: %O bytes",
                      r->headers_in.content_length_n);

        /* no "100 Continue" for a body that is refused */
        r->expect_tested = 1;
        (void) trv_http_discard_request_body(r);
        trv_http_finalize_request(r, TRV_HTTP_REQUEST_ENTITY_TOO_LARGE);
        return TRV_OK;
    }

    if (trv_http_alias_leaves_root(r)) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "client sent URI that leaves the \"alias\" folder");
        trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
        return TRV_OK;
    }

    // The search found a location that wants a redirect to its own name, and the query string has
    // to survive it.
    if (rc == TRV_DONE) {
        if (trv_http_core_auto_redirect(r, found) != TRV_OK) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
            return TRV_OK;
        }

        trv_http_finalize_request(r, TRV_HTTP_MOVED_PERMANENTLY);
        return TRV_OK;
    }

    r->phase_handler++;
    return TRV_AGAIN;
}

trv_int_t
trv_http_core_post_rewrite_phase(trv_http_request_t *r,
                                 trv_http_phase_handler_t *ph)
{
    trv_http_core_srv_conf_t *cscf;

    // The usual case: the location chosen before the rewrite handlers still fits the URI.
    if (!r->uri_changed) {
        r->phase_handler++;
        return TRV_AGAIN;
    }

    /*
     * A request starts with 11 changes and internal redirects spend the same
     * counter: ten changes pass and the eleventh ends the request.
     */

    r->uri_changes--;

    if (r->uri_changes == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while processing \"%V\"",
                      &r->uri);

        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return TRV_OK;
    }

    r->phase_handler = (trv_int_t) ph->next;

    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);
    // Goes back to the server's own configuration, so that the next search does not start from
    // inside the location just left.
    r->loc_conf = cscf->ctx->loc_conf;

    return TRV_AGAIN;
}

/*
 * A request admitted by one check under "satisfy any" must not carry the
 * challenges that the refusing checks added before it.
 */
static void
trv_http_core_disable_challenges(trv_http_request_t *r)
{
    trv_uint_t i;
    trv_str_t name;
    trv_list_part_t *part;
    trv_table_elt_t *h;

    if (r->method == TRV_HTTP_CONNECT) {
        trv_str_set(&name, "Proxy-Authenticate");

    } else {
        trv_str_set(&name, "WWW-Authenticate");
    }

    // The header list is a chain of arrays, so each part is walked in turn. Entries with a zero
    // hash are already disabled, and names are compared without regard to case.
    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = (trv_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            if (h[i].hash != 0 && h[i].key.len == name.len &&
                trv_strncasecmp(h[i].key.data, name.data, name.len) == 0) {
                h[i].hash = 0;
            }
        }
    }
}

// Under "satisfy all" the first refusal ends the checks, while TRV_OK only moves on to the next
// one. Otherwise the first TRV_OK admits the request, and refusals are collected in r->access_code
// for the post access entry to judge once all the checks have run.
trv_int_t
trv_http_core_access_phase(trv_http_request_t *r, trv_http_phase_handler_t *ph)
{
    trv_int_t rc, at;
    trv_http_core_loc_conf_t *clcf;

    if (r != r->main) {
        /* subrequests were admitted with their main request */
        r->phase_handler = (trv_int_t) ph->next;
        return TRV_AGAIN;
    }

again:

    at = r->phase_handler;
    rc = ph->handler(r);

    if (rc == TRV_DECLINED) {
        r->phase_handler++;

        ph = trv_http_phase_next_same(r, ph, at, trv_http_core_access_phase);
        if (ph) {
            goto again;
        }

        return TRV_AGAIN;
    }

    if (rc == TRV_AGAIN || rc == TRV_DONE) {
        return TRV_OK;
    }

    clcf = trv_http_phases_loc_conf(r);

    if (clcf->satisfy == TRV_HTTP_SATISFY_ALL) {

        if (rc == TRV_OK) {
            r->phase_handler++;

            /* the next check still has its say */
            ph =
                trv_http_phase_next_same(r, ph, at, trv_http_core_access_phase);
            if (ph) {
                goto again;
            }

            return TRV_AGAIN;
        }

        if (rc == TRV_HTTP_UNAUTHORIZED || rc == 407) {
            // Must be stored before the delay starts, because the delayed answer takes its status
            // from here.
            r->access_code = (trv_uint_t) rc;
            trv_http_core_auth_delay(r);
            return TRV_OK;
        }

    } else {

        if (rc == TRV_OK) {
            // Forgets refusals from earlier checks; ph->next then jumps over the remaining checks
            // and the post access entry.
            r->access_code = 0;
            trv_http_core_disable_challenges(r);

            r->phase_handler = (trv_int_t) ph->next;
            return TRV_AGAIN;
        }

        if (rc == TRV_HTTP_FORBIDDEN || rc == TRV_HTTP_UNAUTHORIZED ||
            rc == 407) {
            // A 401 or 407 is never overwritten, since it tells the client that credentials could
            // help. 403 followed by 401 ends as 401, and 401 followed by 403 stays 401.
            if (r->access_code != TRV_HTTP_UNAUTHORIZED &&
                r->access_code != 407) {
                r->access_code = (trv_uint_t) rc;
            }

            r->phase_handler++;
            return TRV_AGAIN;
        }
    }

    trv_http_finalize_request(r, rc);
    return TRV_OK;
}

// Reached when no check admitted the request outright. A code of 0 means that no refusal was
// recorded, so the walk continues.
trv_int_t
trv_http_core_post_access_phase(trv_http_request_t *r,
                                trv_http_phase_handler_t *ph)
{
    trv_int_t access_code;

    (void) ph;

    access_code = (trv_int_t) r->access_code;

    if (access_code == 0) {
        r->phase_handler++;
        return TRV_AGAIN;
    }

    if (access_code == TRV_HTTP_UNAUTHORIZED || access_code == 407) {
        trv_http_core_auth_delay(r);
        return TRV_OK;
    }

    if (access_code == TRV_HTTP_FORBIDDEN) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "access forbidden by rule");
    }

    // Cleared before finalizing, so that a later pass of the same request through the phases does
    // not meet the old refusal here.
    r->access_code = 0;

    trv_http_finalize_request(r, access_code);
    return TRV_OK;
}

static void
trv_http_core_finalize_access(trv_http_request_t *r)
{
    trv_int_t access_code;

    access_code = (trv_int_t) r->access_code;
    r->access_code = 0;

    trv_http_finalize_request(r, access_code);
}

/*
 * Refused credentials are answered only after auth_delay, so that guessing
 * costs time; the read side still notices a client that goes away.
 */
static void
trv_http_core_auth_delay(trv_http_request_t *r)
{
    trv_event_t *rev, *wev;
    trv_http_core_loc_conf_t *clcf;

    clcf = trv_http_phases_loc_conf(r);

    // Without a configured delay the answer goes out at once, through the same function that the
    // timer path ends in.
    if (clcf->auth_delay == 0) {
        trv_http_core_finalize_access(r);
        return;
    }

    trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                  "delaying unauthorized request");

    rev = r->connection->read;
    wev = r->connection->write;

    // Input that is already there may not raise another event, so the read event is posted by
    // hand; otherwise it is registered to wait for one.
    if (rev->ready) {
        trv_post_event(rev, &trv_posted_events);

    } else if (trv_handle_read_event(rev, 0) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    r->read_event_handler = trv_http_test_reading;
    r->write_event_handler = trv_http_core_auth_delay_handler;

    // Marks the write side as waiting for the timer. The handler below refuses to answer while
    // this flag is set.
    wev->delayed = 1;
    trv_event_add_timer(wev, clcf->auth_delay);

    /* one more loop iteration before anything else happens */
    trv_post_event(wev, &trv_posted_next_events);
}

// Can be called before the delay is over, as a writable socket also raises events. In that case it
// only registers the write event again; the stored status is sent once delayed has been cleared.
void
trv_http_core_auth_delay_handler(trv_http_request_t *r)
{
    trv_event_t *wev;

    wev = r->connection->write;

    if (!wev->delayed) {
        trv_http_core_finalize_access(r);
        return;
    }

    if (trv_handle_write_event(wev, 0) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
    }
}

// The location's own handler takes precedence over the registered ones. It is tested again before
// each entry tried in this loop, so a handler may set r->content_handler and decline in order to
// hand the request over.
trv_int_t
trv_http_core_content_phase(trv_http_request_t *r, trv_http_phase_handler_t *ph)
{
    size_t root;
    trv_int_t rc, at;
    trv_str_t path;

again:

    if (r->content_handler) {
        // Set before the call, so that write events arriving while the handler works do not
        // restart the phase walk; a handler that needs them installs its own.
        r->write_event_handler = trv_http_request_empty_handler;
        trv_http_finalize_request(r, r->content_handler(r));
        return TRV_OK;
    }

    at = r->phase_handler;
    rc = ph->handler ? ph->handler(r) : TRV_DECLINED;

    // Everything but TRV_DECLINED goes to finalization, including TRV_AGAIN and TRV_DONE, which
    // the generic phase treats as a plain suspension.
    if (rc != TRV_DECLINED) {
        trv_http_finalize_request(r, rc);
        return TRV_OK;
    }

    // Looks ahead for the null checker that closes the array. Stepping onto it would end the walk
    // without any response, so the last entry has to answer the request itself below.
    if (ph[1].checker) {
        r->phase_handler++;

        ph = trv_http_phase_next_same(r, ph, at, trv_http_core_content_phase);
        if (ph) {
            goto again;
        }

        return TRV_AGAIN;
    }

    /* the last content handler declined too */

    if (r->uri.len && r->uri.data[r->uri.len - 1] == '/') {

        // The path is needed only for the log message; if it cannot be built, the client still
        // gets 403.
        if (trv_http_map_uri_to_path(r, &path, &root, 0) != NULL) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "directory index of \"%s\" is forbidden", path.data);
        }

        trv_http_finalize_request(r, TRV_HTTP_FORBIDDEN);
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "no handler found");

    trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
    return TRV_OK;
}
