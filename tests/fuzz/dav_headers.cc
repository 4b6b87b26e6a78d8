// The WebDAV request headers: Destination (against the request's host name,
// over TLS or not), Depth and Overwrite.  The input's first byte chooses
// TLS; the rest is split at its first three NUL bytes into the host name,
// Destination, Depth and Overwrite.  None may read outside its value; an
// accepted Destination is a path that begins with "/" and names no parent
// folder; Depth and Overwrite give only their documented answers.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
trv_int_t trv_http_dav_depth(trv_http_request_t *r, trv_int_t dflt);
trv_int_t trv_http_dav_destination(trv_http_request_t *r, trv_str_t *duri);
trv_int_t trv_http_dav_overwrite(trv_http_request_t *r);
}

namespace {

void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

// a value in memory of its own, so that a read past its end is caught
trv_table_elt_t *
header(trv_pool_t *pool, const uint8_t *data, size_t size)
{
    auto *h = trv_pcalloc_type<trv_table_elt_t>(pool);
    h->hash = 1;
    h->value.len = size;
    h->value.data = (u_char *) malloc(size ? size : 1);
    if (size) {
        memcpy(h->value.data, data, size);
    }
    return h;
}

bool
names_parent(const trv_str_t *uri)
{
    for (size_t i = 0; i + 2 < uri->len + 1; i++) {
        if (uri->data[i] == '/' && i + 2 < uri->len &&
            uri->data[i + 1] == '.' && uri->data[i + 2] == '.' &&
            (i + 3 == uri->len || uri->data[i + 3] == '/' ||
             uri->data[i + 3] == '\\')) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
        trv_time_init();
        log.log_level = TRV_LOG_DEBUG;
        log.writer = fuzz_log_writer;
    }

    if (size == 0) {
        return 0;
    }

    bool tls = data[0] & 1;
    data++;
    size--;

    const uint8_t *parts[4];
    size_t lens[4];
    for (int i = 0; i < 4; i++) {
        const uint8_t *nul =
            (i < 3 && size) ? (const uint8_t *) memchr(data, 0, size) : NULL;
        parts[i] = data;
        lens[i] = nul ? (size_t) (nul - data) : size;
        data += nul ? lens[i] + 1 : size;
        size -= nul ? lens[i] + 1 : size;
    }

    trv_pool_t *pool = trv_create_pool(4096, &log);
    auto *c = trv_pcalloc_type<trv_connection_t>(pool);
    c->log = &log;
    c->pool = pool;
    // only tested for presence
    c->ssl = tls ? (trv_ssl_connection_t *) pool : NULL;
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->connection = c;
    r->pool = pool;
    r->main = r;

    trv_table_elt_t *host = header(pool, parts[0], lens[0]);
    r->headers_in.server = host->value;
    r->headers_in.destination = header(pool, parts[1], lens[1]);
    r->headers_in.depth = header(pool, parts[2], lens[2]);
    r->headers_in.overwrite = header(pool, parts[3], lens[3]);

    trv_str_t duri;
    trv_int_t rc = trv_http_dav_destination(r, &duri);
    if (rc == TRV_OK) {
        if (duri.len == 0 || duri.data[0] != '/' ||
            memchr(duri.data, '\0', duri.len) || names_parent(&duri)) {
            abort();
        }
    } else if (rc != TRV_HTTP_BAD_REQUEST) {
        abort();
    }

    rc = trv_http_dav_depth(r, 7);
    if (rc != 0 && rc != 1 && rc != -1 && rc != -2) {
        abort();
    }

    rc = trv_http_dav_overwrite(r);
    if (rc != 0 && rc != 1 && rc != TRV_ERROR) {
        abort();
    }

    free(host->value.data);
    free(r->headers_in.destination->value.data);
    free(r->headers_in.depth->value.data);
    free(r->headers_in.overwrite->value.data);
    trv_destroy_pool(pool);

    return 0;
}
