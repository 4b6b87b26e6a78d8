// Complex-URI normalisation on arbitrary request targets, as request reading
// runs it: the target goes through the request-line parser, and the path is
// normalised into a heap buffer of exactly the raw path's size.  The first
// byte chooses slash merging.  The result must be a clean path (starting
// with "/", no "." or ".." segments, no backslash or NUL, no dot ending a
// directory name, no "//" when merging), normalising it again must change
// nothing, and a path without dots or separators among its escapes must
// equal its plain percent-decoding.  The HTTP/2 path check must see in the
// target what the request-line parser saw.  The unsafe-URI check runs on the
// same bytes and must never pass a path that climbs.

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

struct normalised {
    trv_int_t rc;
    u_char *uri; /* malloc'ed, or null */
    size_t len;
};

/* "GET <target> HTTP/1.1" through both parsers */
normalised
normalise(trv_pool_t *pool, const u_char *target, size_t size, trv_uint_t merge)
{
    trv_http_request_t *r, *h2;
    normalised out = {TRV_ERROR, NULL, 0};
    trv_buf_t b;
    u_char *line, *p;
    size_t len, n;

    n = 4 + size + 11;
    line = (u_char *) malloc(n);
    if (line == NULL) {
        return out;
    }

    p = trv_cpymem(line, "GET ", 4);
    p = trv_cpymem(p, target, size);
    trv_memcpy(p, " HTTP/1.1\r\n", 11);

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->method = TRV_HTTP_UNKNOWN;
    memset(&b, 0, sizeof(trv_buf_t));
    b.pos = line;
    b.last = line + n;

    if (trv_http_parse_request_line(r, &b) != TRV_OK) {
        free(line);
        return out;
    }

    /* an HTTP/2 path check of the same target must find the same */
    if (size && target[0] == '/' && r->uri_start == line + 4 &&
        r->uri_end == line + 4 + size) {
        h2 = trv_pcalloc_type<trv_http_request_t>(pool);
        h2->uri_start = r->uri_start;
        h2->uri_end = r->uri_end;

        if (trv_http_parse_uri(h2) != TRV_OK ||
            h2->complex_uri != r->complex_uri ||
            h2->quoted_uri != r->quoted_uri ||
            h2->plus_in_uri != r->plus_in_uri ||
            h2->args_start != r->args_start || h2->uri_ext != r->uri_ext) {
            abort();
        }
    }

    len = (r->args_start ? r->args_start - 1 : r->uri_end) - r->uri_start;
    len += r->empty_path_in_uri;

    /* exactly what request reading allocates: an overrun is caught */
    r->uri.data = (u_char *) malloc(len ? len : 1);
    if (r->uri.data == NULL) {
        free(line);
        return out;
    }

    out.rc = trv_http_parse_complex_uri(r, merge);

    if (out.rc == TRV_OK) {
        if (r->uri.len > len) {
            abort();
        }

        if (r->exten.data &&
            (r->exten.data < r->uri.data ||
             r->exten.data + r->exten.len != r->uri.data + r->uri.len)) {
            abort();
        }

        out.uri = r->uri.data;
        out.len = r->uri.len;

    } else {
        if (out.rc != TRV_HTTP_PARSE_INVALID_REQUEST) {
            abort();
        }

        free(r->uri.data);
    }

    free(line);

    return out;
}

void
check_clean(const u_char *u, size_t len, trv_uint_t merge)
{
    size_t i, seg;

    if (len == 0 || u[0] != '/') {
        abort();
    }

    seg = 1;

    for (i = 1; i <= len; i++) {
        if (i < len && (u[i] == '\\' || u[i] == '\0')) {
            abort();
        }

        if (i < len && u[i] != '/') {
            continue;
        }

        /* the segment u[seg] .. u[i - 1] */

        if (i - seg == 1 && u[seg] == '.') {
            abort();
        }

        if (i - seg == 2 && u[seg] == '.' && u[seg + 1] == '.') {
            abort();
        }

        if (merge && i < len && i == seg) {
            abort();
        }

        /* a directory named with one trailing dot is the name without it */
        if (i < len && i - seg >= 2 && u[i - 1] == '.' && u[i - 2] != '.') {
            abort();
        }

        seg = i + 1;
    }
}

bool
hex(u_char c, u_char *v)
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
 * The plain reading: the path is the target up to "?" or "#"; when it holds
 * no dot or backslash, and no escape decodes to a dot or a separator, its
 * normal form is its percent-decoding with runs of slashes merged.  Returns
 * -1 when the plain reading does not apply, else the expected result code
 * with the expected path in "want".
 */
int
plain_decoding(const u_char *t, size_t size, trv_uint_t merge, u_char *want,
               size_t *want_len)
{
    size_t i, n;
    u_char c, hi, lo;

    n = 0;

    for (i = 0; i < size; i++) {
        c = t[i];

        if (c == '?' || c == '#') {
            break;
        }

        if (c == '.' || c == '\\') {
            return -1;
        }

        if (c == '%') {
            if (i + 2 >= size) {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            if (!hex(t[i + 1], &hi) || !hex(t[i + 2], &lo)) {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            c = (u_char) (hi << 4 | lo);
            i += 2;

            if (c == 0) {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            if (c == '.' || c == '/' || c == '\\') {
                return -1;
            }

        } else if (c == '/' && merge && n && want[n - 1] == '/') {
            continue;
        }

        want[n++] = c;
    }

    *want_len = n;

    return TRV_OK;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    trv_pool_t *pool;
    trv_http_request_t *r;
    trv_uint_t merge;
    normalised first, again;
    const u_char *target;
    u_char *copy, *want;
    trv_str_t uri, args;
    size_t want_len, i;
    bool retry;
    int plain;

    if (size == 0 || size > 4096) {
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

    merge = data[0] & 1;
    target = data + 1;
    size--;

    first = normalise(pool, target, size, merge);

    if (first.rc == TRV_OK) {
        check_clean(first.uri, first.len, merge);

        /* the normal form is its own normal form, as long as it can be
           sent as a target and holds no escape or delimiter */
        retry = true;
        for (i = 0; i < first.len; i++) {
            if (first.uri[i] <= 0x20 || first.uri[i] == 0x7f ||
                first.uri[i] == '%' || first.uri[i] == '?' ||
                first.uri[i] == '#') {
                retry = false;
            }
        }

        if (retry) {
            again = normalise(pool, first.uri, first.len, merge);

            if (again.rc != TRV_OK || again.len != first.len ||
                memcmp(again.uri, first.uri, first.len) != 0) {
                abort();
            }

            free(again.uri);
        }
    }

    /* origin-form targets that are sent as they are: no spaces or controls
       that would end the target early */
    plain = size && target[0] == '/' && first.rc != TRV_ERROR;

    for (i = 0; plain && i < size; i++) {
        if (target[i] <= 0x20 || target[i] == 0x7f) {
            plain = 0;
        }
    }

    if (plain) {
        want = (u_char *) malloc(size);
        if (want == NULL) {
            abort();
        }

        plain = plain_decoding(target, size, merge, want, &want_len);

        if (plain == TRV_OK && (first.rc != TRV_OK || first.len != want_len ||
                                memcmp(first.uri, want, want_len) != 0)) {
            abort();
        }

        if (plain == TRV_HTTP_PARSE_INVALID_REQUEST && first.rc == TRV_OK) {
            abort();
        }

        free(want);
    }

    free(first.uri);

    /* the same bytes as a URI from a header */

    copy = (u_char *) malloc(size ? size : 1);
    if (copy == NULL) {
        abort();
    }

    memcpy(copy, target, size);
    uri.data = copy;
    uri.len = size;
    args.len = 0;
    args.data = NULL;

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->pool = pool;

    if (trv_http_parse_unsafe_uri(r, &uri, &args, 0) == TRV_OK) {
        for (i = 0; i < uri.len; i++) {
            if (uri.data[i] == '\0') {
                abort();
            }

            if ((i == 0 || uri.data[i - 1] == '/' || uri.data[i - 1] == '\\') &&
                i + 1 < uri.len && uri.data[i] == '.' &&
                uri.data[i + 1] == '.' &&
                (i + 2 == uri.len || uri.data[i + 2] == '/' ||
                 uri.data[i + 2] == '\\')) {
                abort();
            }
        }
    }

    free(copy);
    trv_destroy_pool(pool);

    return 0;
}
