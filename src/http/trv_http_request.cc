#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * The known request headers: the shortcut each one fills in headers_in.  The
 * request reader attaches a handler to each row; until it does, a row only
 * names its header, and the http block hashes the names all the same.
 */

extern "C" {

trv_http_header_t trv_http_headers_in[] = {
    {trv_string("Host"), offsetof(trv_http_headers_in_t, host), NULL},
    {trv_string("Connection"), offsetof(trv_http_headers_in_t, connection),
     NULL},
    {trv_string("Proxy-Connection"), 0, NULL},
    {trv_string("If-Modified-Since"),
     offsetof(trv_http_headers_in_t, if_modified_since), NULL},
    {trv_string("If-Unmodified-Since"),
     offsetof(trv_http_headers_in_t, if_unmodified_since), NULL},
    {trv_string("If-Match"), offsetof(trv_http_headers_in_t, if_match), NULL},
    {trv_string("If-None-Match"),
     offsetof(trv_http_headers_in_t, if_none_match), NULL},
    {trv_string("User-Agent"), offsetof(trv_http_headers_in_t, user_agent),
     NULL},
    {trv_string("Referer"), offsetof(trv_http_headers_in_t, referer), NULL},
    {trv_string("Content-Length"),
     offsetof(trv_http_headers_in_t, content_length), NULL},
    {trv_string("Content-Range"),
     offsetof(trv_http_headers_in_t, content_range), NULL},
    {trv_string("Content-Type"), offsetof(trv_http_headers_in_t, content_type),
     NULL},
    {trv_string("Range"), offsetof(trv_http_headers_in_t, range), NULL},
    {trv_string("If-Range"), offsetof(trv_http_headers_in_t, if_range), NULL},
    {trv_string("Transfer-Encoding"),
     offsetof(trv_http_headers_in_t, transfer_encoding), NULL},
    {trv_string("TE"), offsetof(trv_http_headers_in_t, te), NULL},
    {trv_string("Expect"), offsetof(trv_http_headers_in_t, expect), NULL},
    {trv_string("Upgrade"), offsetof(trv_http_headers_in_t, upgrade), NULL},
    {trv_string("Accept-Encoding"),
     offsetof(trv_http_headers_in_t, accept_encoding), NULL},
    {trv_string("Via"), offsetof(trv_http_headers_in_t, via), NULL},
    {trv_string("Authorization"),
     offsetof(trv_http_headers_in_t, authorization), NULL},
    {trv_string("Proxy-Authorization"),
     offsetof(trv_http_headers_in_t, proxy_authorization), NULL},
    {trv_string("Keep-Alive"), offsetof(trv_http_headers_in_t, keep_alive),
     NULL},
    {trv_string("X-Forwarded-For"),
     offsetof(trv_http_headers_in_t, x_forwarded_for), NULL},
    {trv_string("X-Real-IP"), offsetof(trv_http_headers_in_t, x_real_ip), NULL},
    {trv_string("Depth"), offsetof(trv_http_headers_in_t, depth), NULL},
    {trv_string("Destination"), offsetof(trv_http_headers_in_t, destination),
     NULL},
    {trv_string("Overwrite"), offsetof(trv_http_headers_in_t, overwrite), NULL},
    {trv_string("Date"), offsetof(trv_http_headers_in_t, date), NULL},
    {trv_string("Cookie"), offsetof(trv_http_headers_in_t, cookie), NULL},
    {trv_null_string, 0, NULL}};

trv_http_header_out_t trv_http_headers_out[] = {
    {trv_string("Server"), offsetof(trv_http_headers_out_t, server)},
    {trv_string("Date"), offsetof(trv_http_headers_out_t, date)},
    {trv_string("Content-Length"),
     offsetof(trv_http_headers_out_t, content_length)},
    {trv_string("Content-Encoding"),
     offsetof(trv_http_headers_out_t, content_encoding)},
    {trv_string("Location"), offsetof(trv_http_headers_out_t, location)},
    {trv_string("Last-Modified"),
     offsetof(trv_http_headers_out_t, last_modified)},
    {trv_string("Accept-Ranges"),
     offsetof(trv_http_headers_out_t, accept_ranges)},
    {trv_string("Expires"), offsetof(trv_http_headers_out_t, expires)},
    {trv_string("Cache-Control"),
     offsetof(trv_http_headers_out_t, cache_control)},
    {trv_string("ETag"), offsetof(trv_http_headers_out_t, etag)},
    {trv_null_string, 0}};
}
