/*
 * The JSON parser and the escape decoder on arbitrary bytes: the whole input
 * as one document, then the same bytes fed in two parts through one context.
 * Every string delivered goes through the decoder, and the handler's
 * answers (go on, skip, stop) are chosen by the input so that every path
 * of the event loop is taken.
 */

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_json.h"

namespace {

struct Fuzz {
    const uint8_t *data;
    size_t size;
    size_t events;
};

trv_int_t
handler(trv_json_ctx_t *ctx, trv_json_event_e event, trv_str_t *value)
{
    Fuzz *f = static_cast<Fuzz *>(ctx->data);
    u_char copy[256];

    if (value->len > 0 && (value->data == nullptr)) {
        __builtin_trap();
    }

    if ((event == TRV_JSON_KEY || event == TRV_JSON_VALUE_STRING) &&
        value->len <= sizeof(copy)) {
        memcpy(copy, value->data, value->len);
        trv_str_t s{value->len, copy};
        if (trv_json_unescape_string(&s) == TRV_OK && s.len > value->len) {
            __builtin_trap();
        }
    }

    /* the last byte of the input picks the answers */
    uint8_t pick = f->size ? f->data[f->size - 1] : 0;
    size_t n = f->events++;

    if ((pick & 0x0f) == (n & 0x0f) && (pick & 0x10)) {
        return TRV_JSON_SKIP;
    }

    if ((pick & 0x20) && n == (size_t) (pick >> 6) + 8) {
        return TRV_ABORT;
    }

    return TRV_OK;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
    }

    trv_pool_t *pool = trv_create_pool(4096, &log);
    if (pool == nullptr) {
        return 0;
    }

    Fuzz f{data, size, 0};
    trv_str_t text{size, (u_char *) data};

    (void) trv_json_parse(pool, &text, handler, &f);

    /* the same bytes in two parts through one context */
    trv_json_ctx_t ctx;
    ctx.handler = handler;
    ctx.data = &f;
    trv_json_ctx_init(&ctx, pool);

    f.events = 0;
    size_t half = size / 2;
    trv_int_t rc = trv_json_parse_ctx(&ctx, (u_char *) data, half);
    if (rc == TRV_DECLINED && ctx.state != trv_json_done) {
        (void) trv_json_parse_ctx(&ctx, (u_char *) data + half, size - half);
    }

    /* the decoder on the raw bytes */
    if (size <= 4096) {
        u_char buf[4096];
        memcpy(buf, data, size);
        trv_str_t s{size, buf};
        (void) trv_json_unescape_string(&s);
    }

    trv_destroy_pool(pool);

    return 0;
}
