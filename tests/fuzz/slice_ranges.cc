// The two texts the slice filter reads: with an even first byte the rest is
// a backend's "Content-Range" value, with an odd one the client's "Range"
// value (with an If-Range header too when the byte is 3 mod 4).  A parsed
// Content-Range holds offsets, its end at least 1, and a complete length
// that is an offset or -1 for "*"; a requested start is never negative,
// and always 0 beside If-Range.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_util.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
    }

    fuzz::Reader in{data, size};
    uint8_t mode = in.byte();

    fuzz::Pool pool;
    auto *c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    c->log = fuzz::quiet_log();
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    r->connection = c;
    r->pool = pool.pool;
    r->main = r;

    // the value in memory of its own, so that a read past its end is caught
    auto *value = (u_char *) malloc(in.n ? in.n : 1);
    memcpy(value, in.p, in.n);

    auto *h = trv_pcalloc_type<trv_table_elt_t>(pool.pool);
    h->hash = 1;
    h->value.data = value;
    h->value.len = in.n;

    if (mode % 2 == 0) {
        r->headers_out.content_range = h;

        trv_http_slice_content_range_t cr;
        if (trv_http_slice_parse_content_range(r, &cr) == TRV_OK) {
            FUZZ_CHECK(cr.start >= 0);
            FUZZ_CHECK(cr.end >= 1);
            FUZZ_CHECK(cr.complete_length >= -1);
        }

    } else {
        r->headers_in.range = h;
        if (mode % 4 == 3) {
            r->headers_in.if_range = h;
        }

        off_t start = trv_http_slice_get_start(r);
        FUZZ_CHECK(start >= 0);
        FUZZ_CHECK(r->headers_in.if_range == NULL || start == 0);
    }

    free(value);

    return 0;
}
