#ifndef TARVO_FUZZ_UPSTREAM_H
#define TARVO_FUZZ_UPSTREAM_H

/*
 * For the targets that read backend answers: the upstream framework's hash
 * of the response header lines it knows, built once.
 */

#include "fuzz_util.h"

#include "trv_http.h"
#include "trv_http_upstream.h"

#include <string.h>

#include <vector>

namespace fuzz {

inline trv_hash_t *
upstream_headers_hash()
{
    static trv_hash_t hash;
    static bool ready;

    if (ready) {
        return &hash;
    }

    static fuzz::Pool pool;
    trv_array_t keys;
    FUZZ_CHECK(trv_array_init(&keys, pool.pool, 32, sizeof(trv_hash_key_t)) ==
               TRV_OK);

    for (trv_http_upstream_header_t *h = trv_http_upstream_headers_in;
         h->name.len; h++) {
        auto *hk = (trv_hash_key_t *) trv_array_push(&keys);
        hk->key = h->name;
        hk->key_hash = trv_hash_key_lc(h->name.data, h->name.len);
        hk->value = h;
    }

    trv_hash_init_t init;
    memset(&init, 0, sizeof(init));
    init.hash = &hash;
    init.key = trv_hash_key_lc;
    init.max_size = 512;
    init.bucket_size = 64;
    init.name = (char *) "upstream_headers_in_hash";
    init.pool = pool.pool;

    FUZZ_CHECK(trv_hash_init(&init, (trv_hash_key_t *) keys.elts, keys.nelts) ==
               TRV_OK);
    ready = true;
    return &hash;
}

/*
 * An options byte, then a backend's answer of at most 4096 bytes, read by
 * run(answer, size, reads, options): whole, byte by byte and split in two
 * at every offset, every reading must come to the same outcome.
 */
template <typename Run>
int
every_reading(const uint8_t *data, size_t size, Run run)
{
    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
    }

    quiet_log();

    if (size < 1 || size > 4096) {
        return 0;
    }

    uint8_t options = data[0];
    const u_char *answer = data + 1;
    size_t n = size - 1;

    auto whole = run(answer, n, {n}, options);

    std::vector<size_t> bytes(n, 1);
    FUZZ_CHECK(run(answer, n, bytes, options) == whole);

    for (size_t k = 1; k < n; k++) {
        FUZZ_CHECK(run(answer, n, {k, n - k}, options) == whole);
    }

    return 0;
}

} // namespace fuzz

#endif
