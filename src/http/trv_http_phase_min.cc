#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * MINIMAL FORM, REPLACED BY THE PHASE ENGINE: drop this file when the
 * engine lands.  A request that was read completely takes the keep-alive
 * and lingering decisions of the engine's entry, applies its server's
 * location configuration, and ends with 404 as a request that no handler
 * took does.
 */

void
trv_http_handler(trv_http_request_t *r)
{
    if (!r->internal) {
        switch (r->method == TRV_HTTP_CONNECT ? TRV_HTTP_CONNECTION_CLOSE
                                              : r->headers_in.connection_type) {
        case 0:
            r->keepalive = (r->http_version > TRV_HTTP_VERSION_10);
            break;

        case TRV_HTTP_CONNECTION_CLOSE:
            r->keepalive = 0;
            break;

        case TRV_HTTP_CONNECTION_KEEP_ALIVE:
            r->keepalive = 1;
            break;
        }

        r->lingering_close =
            (r->headers_in.content_length_n > 0 || r->headers_in.chunked);
        r->phase_handler = 0;
    }

    r->connection->log->action = NULL;

    r->write_event_handler = trv_http_core_run_phases;
    trv_http_core_run_phases(r);
}

void
trv_http_core_run_phases(trv_http_request_t *r)
{
    trv_http_update_location_config(r);

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "no handler found");

    trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
}
