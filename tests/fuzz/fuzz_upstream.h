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

} // namespace fuzz

#endif
