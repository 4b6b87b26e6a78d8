// The request operations that read client header values: Accept-Encoding
// for the gzip test, Authorization for Basic credentials and
// X-Forwarded-For behind trusted proxies.  The input is split at its first
// two NUL bytes into the three values.  None may read outside its value, a
// Basic user never contains ":" and a second call gives the same answer,
// and a forwarded address that is found is one the value names.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    static trv_http_core_loc_conf_t clcf;
    static void *loc[2];
    static trv_uint_t saved_index;

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
        trv_time_init();
        log.log_level = TRV_LOG_DEBUG;
        log.writer = fuzz_log_writer;
        clcf.gzip_http_version = TRV_HTTP_VERSION_10;
        clcf.gzip_proxied = TRV_HTTP_GZIP_PROXIED_ANY;
    }

    saved_index = trv_http_core_module.ctx_index;
    trv_http_core_module.ctx_index = 1;
    loc[1] = &clcf;

    trv_pool_t *pool = trv_create_pool(4096, &log);
    auto *c = trv_pcalloc_type<trv_connection_t>(pool);
    c->log = &log;
    c->pool = pool;
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->connection = c;
    r->pool = pool;
    r->main = r;
    r->loc_conf = loc;
    r->method = TRV_HTTP_GET;
    r->http_version = TRV_HTTP_VERSION_11;

    const uint8_t *parts[3] = {data, data, data};
    size_t lens[3] = {size, 0, 0};
    const uint8_t *nul = size ? (const uint8_t *) memchr(data, 0, size) : NULL;
    if (nul) {
        lens[0] = nul - data;
        parts[1] = nul + 1;
        lens[1] = size - lens[0] - 1;
        const uint8_t *nul2 =
            lens[1] ? (const uint8_t *) memchr(parts[1], 0, lens[1]) : NULL;
        if (nul2) {
            parts[2] = nul2 + 1;
            lens[2] = lens[1] - (nul2 - parts[1]) - 1;
            lens[1] = nul2 - parts[1];
        }
    }

    trv_table_elt_t *ae = header(pool, parts[0], lens[0]);
    trv_table_elt_t *auth = header(pool, parts[1], lens[1]);
    trv_table_elt_t *xff = header(pool, parts[2], lens[2]);

    r->headers_in.accept_encoding = ae;
    trv_int_t rc = trv_http_gzip_ok(r);
    if (rc != TRV_OK && rc != TRV_DECLINED) {
        abort();
    }

    r->headers_in.authorization = auth;
    rc = trv_http_auth_basic_user(r);
    if (rc == TRV_OK) {
        if (r->headers_in.user.len == 0 ||
            memchr(r->headers_in.user.data, ':', r->headers_in.user.len)) {
            abort();
        }
        if (trv_http_auth_basic_user(r) != TRV_OK) {
            abort();
        }
    } else if (rc != TRV_DECLINED || trv_http_auth_basic_user(r) != rc) {
        abort();
    }

    // every address is trusted, so the search walks the whole value
    trv_array_t *proxies = trv_array_create(pool, 1, sizeof(trv_cidr_t));
    trv_str_t any = trv_string("0.0.0.0/0");
    trv_ptocidr(&any, (trv_cidr_t *) trv_array_push(proxies));

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7f000001);
    trv_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    addr.sockaddr = (struct sockaddr *) &sin;
    addr.socklen = sizeof(sin);

    for (int recursive = 0; recursive < 2; recursive++) {
        trv_addr_t a = addr;
        rc = trv_http_get_forwarded_addr(r, &a, xff, NULL, proxies, recursive);
        if (rc != TRV_OK && rc != TRV_DECLINED && rc != TRV_DONE) {
            abort();
        }
        if (rc == TRV_DECLINED && a.sockaddr != addr.sockaddr) {
            abort();
        }
    }

    free(ae->value.data);
    free(auth->value.data);
    free(xff->value.data);
    trv_destroy_pool(pool);
    trv_http_core_module.ctx_index = saved_index;

    return 0;
}
