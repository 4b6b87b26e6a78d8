#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"

/*
 * Client-certificate status checks.  No check is configured on a
 * connection here, so every handshake passes and every certificate that
 * verified counts as good.
 */

trv_int_t
trv_ssl_ocsp_validate(trv_connection_t *c)
{
    c->ssl->in_ocsp = 0;
    return TRV_OK;
}

trv_int_t
trv_ssl_ocsp_get_status(trv_connection_t *c, const char **s)
{
    (void) c;
    (void) s;
    return TRV_OK;
}

void
trv_ssl_ocsp_cleanup(trv_connection_t *c)
{
    c->ssl->ocsp = NULL;
}
