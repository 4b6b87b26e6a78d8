// A response-cache file as the cache reads it back (after a crash or a
// foreign write it is outside input): the 336-byte header, the key line and
// the offsets of the stored head and body.  A header the check accepts must
// describe a file that can be replayed: offsets in order and inside the
// file, lengths within their fields, the key line where it belongs.  Its
// Vary value then feeds the variant digest against a request's headers.

#include "fuzz_util.h"

#include "trv_http.h"
#include "trv_http_cache.h"

#include <string.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Pool pool;
    const char *reason = nullptr;
    trv_http_file_cache_header_t h;

    if (trv_http_file_cache_check_header(data, size, (trv_off_t) size,
                                         &reason) != TRV_OK) {
        FUZZ_CHECK(reason != nullptr);
        return 0;
    }

    FUZZ_CHECK(size >= sizeof(h));
    memcpy(&h, data, sizeof(h));

    FUZZ_CHECK(h.version == TRV_HTTP_CACHE_VERSION);
    FUZZ_CHECK(h.header_start > TRV_HTTP_FILE_CACHE_KEY_START);
    FUZZ_CHECK(h.header_start <= h.body_start);
    FUZZ_CHECK(h.body_start <= size);
    FUZZ_CHECK(h.etag_len <= TRV_HTTP_CACHE_ETAG_LEN);
    FUZZ_CHECK(h.vary_len <= TRV_HTTP_CACHE_VARY_LEN);
    FUZZ_CHECK(memcmp(data + sizeof(h), "\nKEY: ", 6) == 0);

    // the stored Vary value against a request with a few headers
    trv_log_t *log = fuzz::quiet_log();
    trv_connection_t c{};
    c.log = log;
    trv_http_request_t r{};
    r.connection = &c;
    r.pool = pool.pool;
    FUZZ_CHECK(trv_list_init(&r.headers_in.headers, pool.pool, 2,
                             sizeof(trv_table_elt_t)) == TRV_OK);

    const char *names[] = {"Accept-Encoding", "Cookie", "accept-language"};
    for (const char *name : names) {
        auto *e = (trv_table_elt_t *) trv_list_push(&r.headers_in.headers);
        FUZZ_CHECK(e != nullptr);
        *e = trv_table_elt_t{};
        e->hash = 1;
        e->key.data = (u_char *) name;
        e->key.len = strlen(name);
        e->value.data = (u_char *) data + sizeof(h);
        e->value.len = h.header_start - sizeof(h);
    }

    FUZZ_CHECK(trv_http_file_cache_new(&r) == TRV_OK);

    u_char digest[TRV_HTTP_CACHE_KEY_LEN];
    trv_http_file_cache_vary(&r, h.vary, h.vary_len, digest);

    return 0;
}
