// The "Range" request header against an entity length.  The first eight
// input bytes give the length, the ninth the limit on ranges, the rest is
// the value after "bytes=".  Every answer is one of the parser's four; a
// satisfiable one holds between one range and the limit, each inside the
// entity and not empty, and several ranges never add up to more than the
// entity.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_range_filter_module.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_util.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_http_core_loc_conf_t clcf;
    static void *loc[2];

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
        trv_cacheline_size = 64;
    }

    fuzz::Reader in{data, size};
    uint64_t length = 0;
    for (int i = 0; i < 8; i++) {
        length = length << 8 | in.byte();
    }
    // lengths near the top of off_t are the interesting ones, but stay valid
    off_t content_length = (off_t) (length & 0x7fffffffffffffffULL);
    uint8_t limit_byte = in.byte();
    trv_uint_t limit = limit_byte == 0 ? 2147483647 : limit_byte;

    trv_uint_t saved_index = trv_http_core_module.ctx_index;
    trv_http_core_module.ctx_index = 1;
    clcf.max_ranges = limit;
    loc[1] = &clcf;

    fuzz::Pool pool;
    auto *c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    c->log = fuzz::quiet_log();
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    r->connection = c;
    r->pool = pool.pool;
    r->main = r;
    r->loc_conf = loc;
    r->headers_out.content_length_n = content_length;

    // the value in memory of its own, so that a read past its end is caught
    size_t len = 6 + in.n;
    auto *value = (u_char *) malloc(len);
    memcpy(value, "bytes=", 6);
    memcpy(value + 6, in.p, in.n);

    auto *h = trv_pcalloc_type<trv_table_elt_t>(pool.pool);
    h->hash = 1;
    h->value.data = value;
    h->value.len = len;
    r->headers_in.range = h;

    auto *ctx = trv_pcalloc_type<trv_http_range_filter_ctx_t>(pool.pool);
    FUZZ_CHECK(trv_array_init(&ctx->ranges, pool.pool, 1,
                              sizeof(trv_http_range_t)) == TRV_OK);

    trv_int_t rc = trv_http_range_parse(r, ctx, limit);

    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED ||
               rc == TRV_HTTP_RANGE_NOT_SATISFIABLE);

    if (rc == TRV_OK) {
        auto *range = (trv_http_range_t *) ctx->ranges.elts;
        FUZZ_CHECK(ctx->ranges.nelts >= 1 && ctx->ranges.nelts <= limit);

        off_t sum = 0;
        for (trv_uint_t i = 0; i < ctx->ranges.nelts; i++) {
            FUZZ_CHECK(0 <= range[i].start);
            FUZZ_CHECK(range[i].start < range[i].end);
            FUZZ_CHECK(range[i].end <= content_length);
            sum += range[i].end - range[i].start;
        }
        FUZZ_CHECK(ctx->ranges.nelts == 1 || sum <= content_length);
    }

    free(value);
    trv_http_core_module.ctx_index = saved_index;

    return 0;
}
