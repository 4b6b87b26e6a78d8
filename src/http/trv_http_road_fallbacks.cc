#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * Weak stand-ins for request finalization and the core request operations,
 * so that the road of a request links while those land beside it; the real
 * definitions replace these at link time.
 */

extern "C" {

__attribute__((weak)) void
trv_http_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                  "request finalization is not built, result %i", rc);
}

__attribute__((weak)) trv_int_t
trv_http_post_request(trv_http_request_t *r, trv_http_posted_request_t *pr)
{
    (void) r;
    (void) pr;
    return TRV_ERROR;
}

__attribute__((weak)) void
trv_http_request_empty_handler(trv_http_request_t *r)
{
    (void) r;
}

__attribute__((weak)) void
trv_http_test_reading(trv_http_request_t *r)
{
    (void) r;
}

__attribute__((weak)) trv_int_t
trv_http_discard_request_body(trv_http_request_t *r)
{
    r->discard_body = 1;
    return TRV_OK;
}

__attribute__((weak)) u_char *
trv_http_map_uri_to_path(trv_http_request_t *r, trv_str_t *path,
                         size_t *root_length, size_t reserved)
{
    (void) r;
    (void) path;
    (void) root_length;
    (void) reserved;
    return NULL;
}

__attribute__((weak)) void
trv_http_set_exten(trv_http_request_t *r)
{
    trv_str_null(&r->exten);
}
}
