// The header-line parser (and, for a backend's answer, the status line
// before it) on arbitrary bytes: the first byte chooses underscores and
// whether the request is proxied, the rest is a header block.  The block
// parsed whole must give the same lines as the block fed one byte at a time,
// and each simple line ("Name: value" of name bytes and a value without NUL
// or CR, spaces and tabs around it) must come out as a plain reading of it
// says.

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

struct line {
    trv_int_t rc;
    ptrdiff_t pos, name_start, name_end, value_start, value_end;
    trv_uint_t hash, lowcase_index;
    unsigned invalid;
    u_char lowcase[TRV_HTTP_LC_HEADER_LEN];
};

constexpr size_t max_lines = 512;

struct reading {
    trv_int_t status_rc;
    trv_uint_t status_code, status_version;
    ptrdiff_t status_start, status_end, status_pos;
    size_t n;
    line lines[max_lines];
};

ptrdiff_t
offset(const u_char *base, const u_char *p)
{
    return p ? p - base : -1;
}

/*
 * Reads the block, growing the visible part of the buffer by "step" bytes
 * whenever a parser asks for more (step 0: everything at once).
 */
void
read_block(trv_pool_t *pool, u_char *d, size_t size, size_t step,
           trv_uint_t underscores, bool backend, reading *out)
{
    trv_http_request_t *r;
    trv_http_status_t st;
    trv_buf_t b;
    trv_int_t rc;
    line *l;

    memset(out, 0, sizeof(reading));

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    memset(&b, 0, sizeof(trv_buf_t));
    b.pos = d;
    b.last = step ? d : d + size;

    if (backend) {
        /* only compared with null */
        r->upstream = (trv_http_upstream_t *) d;
        memset(&st, 0, sizeof(trv_http_status_t));

        for (;;) {
            rc = trv_http_parse_status_line(r, &b, &st);

            if (rc != TRV_AGAIN || b.last == d + size) {
                break;
            }

            b.last =
                (size_t) (d + size - b.last) > step ? b.last + step : d + size;
        }

        out->status_rc = rc;

        if (rc == TRV_OK) {
            out->status_code = st.code;
            out->status_version = st.http_version;
            out->status_start = offset(d, st.start);
            out->status_end = offset(d, st.end);
            out->status_pos = b.pos - d;

            if (st.code > 999 || st.count != 3 || st.end > b.pos ||
                st.start < st.line_start) {
                abort();
            }

        } else {
            /* no status line: read the bytes as headers all the same */
            b.pos = d;
        }

        r->state = 0;
    }

    while (out->n < max_lines) {
        rc = trv_http_parse_header_line(r, &b, underscores);

        if (rc == TRV_AGAIN) {
            if (b.pos != b.last) {
                abort();
            }

            if (b.last == d + size) {
                break;
            }

            b.last =
                (size_t) (d + size - b.last) > step ? b.last + step : d + size;
            continue;
        }

        l = &out->lines[out->n++];
        l->rc = rc;
        l->pos = b.pos - d;

        if (b.pos > d + size) {
            abort();
        }

        if (rc == TRV_OK) {
            l->name_start = offset(d, r->header_name_start);
            l->name_end = offset(d, r->header_name_end);
            l->value_start = offset(d, r->header_start);
            l->value_end = offset(d, r->header_end);
            l->hash = r->header_hash;
            l->lowcase_index = r->lowcase_index;
            l->invalid = r->invalid_header;
            memcpy(l->lowcase, r->lowcase_header, TRV_HTTP_LC_HEADER_LEN);
            continue;
        }

        if (rc == TRV_HTTP_PARSE_INVALID_HEADER) {
            l->value_end = offset(d, r->header_end);
        }

        break;
    }
}

bool
name_byte(u_char c)
{
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

/* one parsed line against a plain reading of the same bytes */
void
check_plain(const u_char *d, const line *l, const u_char *start,
            const u_char *last)
{
    const u_char *p, *colon, *eol, *v, *ve;
    trv_uint_t hash;

    eol = (const u_char *) memchr(start, '\n', last - start);
    if (eol == NULL) {
        return;
    }

    colon = (const u_char *) memchr(start, ':', eol - start);
    if (colon == NULL || colon == start || colon - start >= 32) {
        return;
    }

    hash = 0;
    for (p = start; p < colon; p++) {
        if (!name_byte(*p)) {
            return;
        }

        hash = trv_hash(hash, trv_tolower(*p));
    }

    ve = (eol > colon + 1 && eol[-1] == '\r') ? eol - 1 : eol;

    for (p = colon + 1; p < ve; p++) {
        if (*p == '\0' || *p == '\r') {
            return;
        }
    }

    for (v = colon + 1; v < ve && (*v == ' ' || *v == '\t'); v++) {
    }

    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) {
        ve--;
    }

    if (l->rc != TRV_OK || l->pos != eol + 1 - d ||
        l->name_start != start - d || l->name_end != colon - d ||
        l->value_end - l->value_start != ve - v ||
        memcmp(d + l->value_start, v, ve - v) != 0 || l->hash != hash ||
        l->lowcase_index != (trv_uint_t) (colon - start) || l->invalid) {
        abort();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    static reading whole, split;
    trv_pool_t *pool;
    trv_uint_t underscores;
    bool backend;
    u_char *copy;
    const u_char *start;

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

    underscores = data[0] & 1;
    backend = (data[0] >> 1) & 1;

    size--;
    copy = (u_char *) malloc(size ? size : 1);
    if (copy == NULL) {
        trv_destroy_pool(pool);
        return 0;
    }

    memcpy(copy, data + 1, size);

    read_block(pool, copy, size, 0, underscores, backend, &whole);
    read_block(pool, copy, size, 1, underscores, backend, &split);

    if (memcmp(&whole, &split, sizeof(reading)) != 0) {
        abort();
    }

    /* without underscores or a backend in play, simple lines read plainly */
    if (!backend) {
        start = copy;

        for (size_t i = 0; i < whole.n; i++) {
            check_plain(copy, &whole.lines[i], start, copy + size);
            start = copy + whole.lines[i].pos;
        }
    }

    free(copy);
    trv_destroy_pool(pool);

    return 0;
}
