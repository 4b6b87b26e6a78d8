// The request-line parser on arbitrary bytes: it never reads outside the
// buffer, a line fed one byte at a time ends exactly as the whole line does,
// and a plain line ("METHOD /path HTTP/1.x", read here by splitting at
// spaces) is accepted with the same method, target and version.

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

struct snapshot {
    trv_int_t rc;
    ptrdiff_t pos;
    trv_uint_t method, version, state;
    ptrdiff_t request_start, request_end, method_end, uri_start, uri_end,
        uri_ext, args_start, schema_start, schema_end, host_start, host_end,
        protocol;
    unsigned flags;
};

ptrdiff_t
offset(const u_char *base, const u_char *p)
{
    return p ? p - base : -1;
}

snapshot
take(trv_http_request_t *r, const u_char *base, trv_buf_t *b, trv_int_t rc)
{
    snapshot s;

    memset(&s, 0, sizeof(snapshot));
    s.rc = rc;
    s.pos = b->pos - base;
    s.state = r->state;

    if (rc != TRV_OK) {
        return s;
    }

    s.method = r->method;
    s.version = r->http_version;
    s.request_start = offset(base, r->request_start);
    s.request_end = offset(base, r->request_end);
    s.method_end = offset(base, r->method_end);
    s.uri_start = offset(base, r->uri_start);
    s.uri_end = offset(base, r->uri_end);
    s.uri_ext = offset(base, r->uri_ext);
    s.args_start = offset(base, r->args_start);
    s.schema_start = offset(base, r->schema_start);
    s.schema_end = offset(base, r->schema_end);
    s.host_start = offset(base, r->host_start);
    s.host_end = offset(base, r->host_end);
    s.protocol = offset(base, r->http_protocol.data);
    s.flags = r->complex_uri | r->quoted_uri << 1 | r->plus_in_uri << 2 |
              r->empty_path_in_uri << 3;

    return s;
}

bool
same(const snapshot &a, const snapshot &b)
{
    return memcmp(&a, &b, sizeof(snapshot)) == 0;
}

/*
 * An independent reading of the common form: CR/LF before the line, then
 * a method other than CONNECT, spaces, an origin-form target, spaces, "HTTP/1."
 * and one to three digits, optional spaces, CR LF or LF.  Returns whether the
 * bytes have this form, and what they say.
 */
bool
plain_line(const u_char *d, size_t n, size_t *m_off, size_t *m_len,
           size_t *t_off, size_t *t_len, trv_uint_t *version, size_t *end)
{
    size_t i, j;
    trv_uint_t minor;

    for (i = 0; i < n && (d[i] == '\r' || d[i] == '\n'); i++) {
    }

    for (j = i;
         j < n && ((d[j] >= 'A' && d[j] <= 'Z') || d[j] == '-' || d[j] == '_');
         j++) {
    }

    if (j == i || j == n || d[j] != ' ') {
        return false;
    }

    /* CONNECT names an authority, not a path */
    if (j - i == 7 && memcmp(d + i, "CONNECT", 7) == 0) {
        return false;
    }

    *m_off = i;
    *m_len = j - i;

    for (i = j; i < n && d[i] == ' '; i++) {
    }

    if (i == n || d[i] != '/') {
        return false;
    }

    for (j = i; j < n && d[j] > 0x20 && d[j] != 0x7f; j++) {
    }

    if (j == n || d[j] != ' ') {
        return false;
    }

    *t_off = i;
    *t_len = j - i;

    for (i = j; i < n && d[i] == ' '; i++) {
    }

    if (n - i < 8 || memcmp(d + i, "HTTP/1.", 7) != 0) {
        return false;
    }

    /* one minor digit: "HTTP/1.10" is no version at all */
    i += 7;

    if (d[i] < '0' || d[i] > '9') {
        return false;
    }

    minor = d[i++] - '0';

    for (/* void */; i < n && d[i] == ' '; i++) {
    }

    if (i + 1 < n && d[i] == '\r' && d[i + 1] == '\n') {
        *end = i + 2;

    } else if (i < n && d[i] == '\n') {
        *end = i + 1;

    } else {
        return false;
    }

    *version = 1000 + minor;

    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    trv_pool_t *pool;
    trv_http_request_t *r;
    trv_buf_t b;
    trv_int_t rc;
    u_char *copy;
    snapshot whole, split;
    size_t m_off, m_len, t_off, t_len, end;
    trv_uint_t version;

    if (size > 8192) {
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

    /* a heap copy of exactly the input, so that any overread is caught */
    copy = (u_char *) malloc(size ? size : 1);
    if (copy == NULL) {
        trv_destroy_pool(pool);
        return 0;
    }

    memcpy(copy, data, size);

    /* the whole input at once */

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->method = TRV_HTTP_UNKNOWN;
    memset(&b, 0, sizeof(trv_buf_t));
    b.start = b.pos = copy;
    b.last = b.end = copy + size;

    rc = trv_http_parse_request_line(r, &b);
    whole = take(r, copy, &b, rc);

    if (rc == TRV_OK) {
        if (r->request_end < r->request_start ||
            r->request_end >= copy + size || r->uri_end < r->uri_start ||
            r->uri_end > copy + size || b.pos > copy + size) {
            abort();
        }

        if (r->http_version != 9 &&
            (r->http_version < 1000 || r->http_version > 1999)) {
            abort();
        }
    }

    /* the same bytes one at a time */

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->method = TRV_HTTP_UNKNOWN;
    b.pos = copy;
    rc = TRV_AGAIN;

    for (size_t n = 1; n <= size; n++) {
        b.last = copy + n;
        rc = trv_http_parse_request_line(r, &b);

        if (rc != TRV_AGAIN) {
            break;
        }

        if (b.pos != b.last) {
            abort();
        }
    }

    split = take(r, copy, &b, rc);

    if (size && !same(whole, split)) {
        abort();
    }

    /* a plain line must be read as plainly */

    if (plain_line(copy, size, &m_off, &m_len, &t_off, &t_len, &version,
                   &end)) {
        if (whole.rc != TRV_OK || whole.pos != (ptrdiff_t) end ||
            whole.version != version ||
            whole.request_start != (ptrdiff_t) m_off ||
            whole.method_end != (ptrdiff_t) (m_off + m_len - 1) ||
            whole.uri_start != (ptrdiff_t) t_off ||
            whole.uri_end != (ptrdiff_t) (t_off + t_len)) {
            abort();
        }
    }

    free(copy);
    trv_destroy_pool(pool);

    return 0;
}
