// The chunked-body parser on arbitrary bytes, driven as the body reader
// drives it (take the chunk's data, call again).  The first byte chooses
// whether trailers are left to the caller.  The whole body, the body fed one
// byte at a time, and a naive line-by-line decoder must agree on the result,
// the decoded bytes and where the body ended.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

struct decoded {
    trv_int_t rc;
    size_t consumed;
    size_t body_len;
    u_char *body; /* the decoded bytes, at most the input's size */
};

/* the parser, revealing "step" more bytes whenever it asks (0: all) */
void
parse(trv_pool_t *pool, u_char *d, size_t size, size_t step,
      trv_uint_t keep_trailers, decoded *out)
{
    trv_http_request_t *r;
    trv_http_chunked_t ctx;
    trv_buf_t b;
    size_t n;

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    memset(&ctx, 0, sizeof(trv_http_chunked_t));
    memset(&b, 0, sizeof(trv_buf_t));
    b.pos = d;
    b.last = step ? d : d + size;
    out->body_len = 0;

    for (;;) {
        out->rc = trv_http_parse_chunked(r, &b, &ctx, keep_trailers);

        if (out->rc == TRV_OK) {
            if (ctx.size <= 0 || ctx.state != 4) {
                abort();
            }

            n = (size_t) (b.last - b.pos);
            if ((trv_off_t) n > ctx.size) {
                n = (size_t) ctx.size;
            }

            memcpy(out->body + out->body_len, b.pos, n);
            out->body_len += n;
            b.pos += n;
            ctx.size -= n;
            continue;
        }

        if (out->rc != TRV_AGAIN) {
            break;
        }

        if (b.pos != b.last || ctx.length <= 0) {
            abort();
        }

        if (b.last == d + size) {
            break;
        }

        b.last = (size_t) (d + size - b.last) > step ? b.last + step : d + size;
    }

    if (b.pos > d + size) {
        abort();
    }

    out->consumed = out->rc == TRV_DONE ? (size_t) (b.pos - d) : 0;
}

bool
hex(u_char c, trv_off_t *v)
{
    if (c >= '0' && c <= '9') {
        *v = c - '0';
        return true;
    }

    c |= 0x20;

    if (c >= 'a' && c <= 'f') {
        *v = c - 'a' + 10;
        return true;
    }

    return false;
}

/*
 * The naive decoder: chunk after chunk, "size [ext] CR LF data CR LF", until
 * a size of 0, then trailer lines up to an empty line; every line ends in
 * CR LF and a size must stay a file offset.
 */
void
naive(const u_char *d, size_t size, trv_uint_t keep_trailers, decoded *out)
{
    const trv_off_t limit = TRV_MAX_OFF_T_VALUE / 16;
    size_t i;
    trv_off_t chunk, v;
    bool digits;

    out->body_len = 0;
    out->consumed = 0;
    i = 0;

/* input ran out: more is needed */
#define NEED_MORE                                                              \
    do {                                                                       \
        out->rc = TRV_AGAIN;                                                   \
        return;                                                                \
    } while (0)
#define INVALID                                                                \
    do {                                                                       \
        out->rc = TRV_ERROR;                                                   \
        return;                                                                \
    } while (0)

    for (;;) {
        /* the size */
        chunk = 0;
        digits = false;

        for (;;) {
            if (i == size) {
                if (!digits) {
                    NEED_MORE;
                }

                /* the length hint must not overflow */
                if (chunk > TRV_MAX_OFF_T_VALUE - 9) {
                    INVALID;
                }

                NEED_MORE;
            }

            if (digits && chunk > limit) {
                INVALID;
            }

            if (!hex(d[i], &v)) {
                break;
            }

            chunk = chunk * 16 + v;
            digits = true;
            i++;
        }

        if (!digits) {
            INVALID;
        }

        /* an extension, then CR LF */
        if (d[i] == ' ' || d[i] == '\t' || d[i] == ';') {
            while (i < size && d[i] != '\r') {
                if (d[i] == '\n') {
                    INVALID;
                }

                i++;
            }
        }

        if (i == size) {
            NEED_MORE;
        }

        if (d[i] != '\r') {
            INVALID;
        }

        if (++i == size) {
            NEED_MORE;
        }

        if (d[i++] != '\n') {
            INVALID;
        }

        if (chunk == 0) {
            break;
        }

        /* the data, then CR LF */
        if ((trv_off_t) (size - i) < chunk) {
            memcpy(out->body + out->body_len, d + i, size - i);
            out->body_len += size - i;
            NEED_MORE;
        }

        memcpy(out->body + out->body_len, d + i, (size_t) chunk);
        out->body_len += (size_t) chunk;
        i += (size_t) chunk;

        if (i == size) {
            NEED_MORE;
        }

        if (d[i] != '\r') {
            INVALID;
        }

        if (++i == size) {
            NEED_MORE;
        }

        if (d[i++] != '\n') {
            INVALID;
        }
    }

    if (!keep_trailers) {
        /* trailer lines, up to an empty one */
        for (;;) {
            if (i == size) {
                NEED_MORE;
            }

            if (d[i] == '\r') {
                if (++i == size) {
                    NEED_MORE;
                }

                if (d[i++] != '\n') {
                    INVALID;
                }

                break;
            }

            while (i < size && d[i] != '\r') {
                if (d[i] == '\n') {
                    INVALID;
                }

                i++;
            }

            if (i == size || ++i == size) {
                NEED_MORE;
            }

            if (d[i++] != '\n') {
                INVALID;
            }
        }
    }

#undef NEED_MORE
#undef INVALID

    out->rc = TRV_DONE;
    out->consumed = i;
}

bool
same(const decoded &a, const decoded &b)
{
    return a.rc == b.rc && a.consumed == b.consumed &&
           a.body_len == b.body_len && memcmp(a.body, b.body, a.body_len) == 0;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    trv_pool_t *pool;
    trv_uint_t keep;
    decoded whole, split, ref;
    u_char *copy;

    if (size == 0 || size > 8192) {
        return 0;
    }

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
    }

    if (trv_cacheline_size == 0) {
        trv_cacheline_size = 64;
    }

    log.log_level = TRV_LOG_STDERR;
    log.writer = fuzz_log_writer;

    pool = trv_create_pool(4096, &log);
    if (pool == NULL) {
        return 0;
    }

    keep = data[0] & 1;
    size--;

    copy = (u_char *) malloc(size ? size : 1);
    whole.body = (u_char *) malloc(size ? size : 1);
    split.body = (u_char *) malloc(size ? size : 1);
    ref.body = (u_char *) malloc(size ? size : 1);

    if (copy == NULL || whole.body == NULL || split.body == NULL ||
        ref.body == NULL) {
        abort();
    }

    memcpy(copy, data + 1, size);

    parse(pool, copy, size, 0, keep, &whole);
    parse(pool, copy, size, 1, keep, &split);
    naive(copy, size, keep, &ref);

    if (!same(whole, split)) {
        abort();
    }

    /* a body cut short has delivered what arrived; a refused one may have
       delivered chunks before the fault */
    if (whole.rc != ref.rc || (whole.rc != TRV_ERROR && !same(whole, ref))) {
        abort();
    }

    free(ref.body);
    free(split.body);
    free(whole.body);
    free(copy);
    trv_destroy_pool(pool);

    return 0;
}
