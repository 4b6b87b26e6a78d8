#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * MINIMAL FORM, REPLACED BY THE PHASE ENGINE: drop this file when the
 * engine lands.  A request that was read completely ends here with 404.
 */

void
trv_http_handler(trv_http_request_t *r)
{
    trv_http_finalize_request(r, TRV_HTTP_NOT_FOUND);
}
