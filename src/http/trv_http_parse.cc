/*
 * Parses the text of HTTP/1.x: request and status lines, header lines, chunked framing and URIs,
 * and looks names up in header lists and arguments. The line parsers share r->state; a finished
 * line sets it back to 0, the start state of each of them. Results are mostly pointers into the
 * input, so the bytes of an unfinished line have to stay where they are between calls. The
 * request-line parser and trv_http_parse_uri only flag a path that needs more work, in fields such
 * as complex_uri and quoted_uri, and trv_http_parse_complex_uri writes the normalised path.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"

#include <bit>

/*
 * HTTP/1.x wire parsers and URI normalisation.  Every parser walks bytes
 * between two pointers and never reads outside them; the incremental ones
 * save their state number and resume exactly where the last call stopped,
 * so a line split over any number of reads parses as if it came whole.
 */

namespace {

/* bytes that need no attention inside a path segment; the backslash is a
   path separator on this platform, so it is not one of them */
constexpr bool
trv_http_usual_byte(unsigned ch)
{
    // Bytes from 0x80 up count as usual, so UTF-8 text in a path passes without a closer look.
    // Control bytes, the space and 0x7f do not, which leaves them to the switches of the parsers.
    return ch > 0x20 && ch != 0x7f && ch != '#' && ch != '%' && ch != '+' &&
           ch != '.' && ch != '/' && ch != '?' && ch != '\\';
}

// The constexpr constructor fills the table at compile time, so a test in a byte loop is a single
// array access. The index must be an unsigned byte, for which the 256 entries are enough.
struct trv_http_usual_table {
    bool usual[256];

    constexpr trv_http_usual_table() : usual()
    {
        for (unsigned i = 0; i < 256; i++) {
            usual[i] = trv_http_usual_byte(i);
        }
    }
};

constexpr trv_http_usual_table trv_http_usual{};

/* header-name bytes in lower case; 0 marks a byte that is not one */
struct trv_http_lowcase_table {
    u_char lowcase[256];

    constexpr trv_http_lowcase_table() : lowcase()
    {
        for (unsigned i = 0; i < 256; i++) {
            if (i == '-' || (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z')) {
                lowcase[i] = (u_char) i;
            } else if (i >= 'A' && i <= 'Z') {
                // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Entries that are not assigned
                // stay 0, and that 0 is what takes the header parser out of its fast loop.
                lowcase[i] = (u_char) (i | 0x20);
            }
        }
    }
};

constexpr trv_http_lowcase_table trv_http_lowcase{};

/* token bytes: what a method or a header name may consist of */
constexpr bool
trv_http_token_byte(unsigned ch)
{
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
        (ch >= 'A' && ch <= 'Z')) {
        return true;
    }

    // The loop ends at the string's terminating zero before comparing it, so a zero byte is not a
    // token byte.
    for (const char *t = "!#$%&'*+-.^_`|~"; *t; t++) {
        if (ch == (unsigned char) *t) {
            return true;
        }
    }

    return false;
}

struct trv_http_token_table {
    bool token[256];

    constexpr trv_http_token_table() : token()
    {
        for (unsigned i = 0; i < 256; i++) {
            token[i] = trv_http_token_byte(i);
        }
    }
};

constexpr trv_http_token_table trv_http_token{};

/* bytes that end the plain run of a header value: the parser looks at them */
struct trv_http_value_stop_table {
    bool stop[256];

    constexpr trv_http_value_stop_table() : stop()
    {
        stop[' '] = true;
        stop['\t'] = true;
        stop[CR] = true;
        stop[LF] = true;
        stop['\0'] = true;
    }
};

constexpr trv_http_value_stop_table trv_http_value_stop{};

/*
 * Every byte that stops a value is below 0x21, so a value is scanned eight
 * bytes at a time for the first byte below 0x21: a byte below it that no
 * borrow reached sets its top bit, and the lowest byte so marked is the first
 * such byte (a borrow only runs upwards).  That byte is then looked at alone.
 */
constexpr uint64_t trv_http_ones = 0x0101010101010101ULL;

static_assert(std::endian::native == std::endian::little,
              "the lowest marked bit belongs to the first byte");

// Returns the first byte below 0x21, or a position with fewer than eight bytes left before last,
// which have not been looked at. The caller therefore has to check the byte it gets, step over it
// if it ends nothing, and call again.
inline u_char *
trv_http_skip_plain_value(u_char *p, u_char *last)
{
    uint64_t w, m;

    while (last - p >= 8) {
        // Copying the word out lets p have any alignment.
        trv_memcpy(&w, p, 8);
        // For a CR, 0x0d - 0x21 wraps to 0xec, whose top bit is set, and ~0x0d has that bit too,
        // so the byte is marked. 'A' gives 0x41 - 0x21 = 0x20 and is not. For bytes from 0x80 up,
        // ~w clears the bit.
        m = (w - trv_http_ones * 0x21) & ~w & (trv_http_ones * 0x80);

        if (m) {
            // Byte number k carries its mark at bit 8k + 7, so dividing by eight gives k back: a
            // space as the third byte sets bit 23, and 23 >> 3 is 2.
            return p + (std::countr_zero(m) >> 3);
        }

        p += 8;
    }

    return p;
}

/*
 * The bytes a path usually consists of need no look of their own (none of
 * them is a control byte or a space); the first other byte, or the end.
 */
static inline u_char *
trv_http_skip_usual(u_char *p, u_char *end)
{
    while (p < end && trv_http_usual.usual[*p]) {
        p++;
    }

    return p;
}

static_assert(trv_http_lowcase.lowcase['A'] == 'a');
static_assert(trv_http_token.token['~'] && !trv_http_token.token['@'] &&
              !trv_http_token.token[':'] && !trv_http_token.token[0x80]);
// The underscore must be 0 here, because that sends it to the branch where allow_underscores is
// consulted.
static_assert(trv_http_lowcase.lowcase['_'] == 0);
static_assert(trv_http_value_stop.stop[' '] && !trv_http_value_stop.stop[0x80]);
static_assert(!trv_http_usual.usual['\\'] && trv_http_usual.usual[0x80]);
static_assert((TRV_HTTP_LC_HEADER_LEN & (TRV_HTTP_LC_HEADER_LEN - 1)) == 0,
              "the lower-cased name wraps with a mask");

struct trv_http_method_name {
    size_t len;
    const char *name;
    trv_uint_t method;
};

constexpr trv_http_method_name trv_http_methods[] = {
    {3, "GET", TRV_HTTP_GET},           {3, "PUT", TRV_HTTP_PUT},
    {4, "POST", TRV_HTTP_POST},         {4, "COPY", TRV_HTTP_COPY},
    {4, "MOVE", TRV_HTTP_MOVE},         {4, "LOCK", TRV_HTTP_LOCK},
    {4, "HEAD", TRV_HTTP_HEAD},         {5, "MKCOL", TRV_HTTP_MKCOL},
    {5, "PATCH", TRV_HTTP_PATCH},       {5, "TRACE", TRV_HTTP_TRACE},
    {6, "DELETE", TRV_HTTP_DELETE},     {6, "UNLOCK", TRV_HTTP_UNLOCK},
    {7, "OPTIONS", TRV_HTTP_OPTIONS},   {7, "CONNECT", TRV_HTTP_CONNECT},
    {8, "PROPFIND", TRV_HTTP_PROPFIND}, {9, "PROPPATCH", TRV_HTTP_PROPPATCH},
};

// The length is compared before the bytes, and the bytes with their case. A name that is not in
// the table is no parse error: the request line goes on to its end with TRV_HTTP_UNKNOWN.
trv_uint_t
trv_http_method_bit(const u_char *m, size_t len)
{
    for (const auto &known : trv_http_methods) {
        if (known.len == len && trv_memcmp(m, known.name, len) == 0) {
            return known.method;
        }
    }

    return TRV_HTTP_UNKNOWN;
}

// value is written on success only. Folding the case maps no byte but a letter into the range, so
// 'F' (0x46) becomes 0x66 and gives 15, and 'G' fails.
inline bool
trv_http_is_hex(u_char ch, u_char *value)
{
    u_char c;

    if (ch >= '0' && ch <= '9') {
        *value = (u_char) (ch - '0');
        return true;
    }

    c = (u_char) (ch | 0x20);

    if (c >= 'a' && c <= 'f') {
        *value = (u_char) (c - 'a' + 10);
        return true;
    }

    return false;
}

inline bool
trv_http_is_http_scheme(const u_char *start, const u_char *end)
{
    size_t len = end - start;

    return (len == 4 &&
            trv_strncasecmp(start, (const u_char *) "http", 4) == 0) ||
           (len == 5 &&
            trv_strncasecmp(start, (const u_char *) "https", 5) == 0);
}

inline bool
trv_http_is_separator(u_char ch)
{
    return ch == '/' || ch == '\\';
}

} // namespace

extern "C" {

// A state machine over one request line. A break goes on to the next byte, while falling through
// or jumping to after_host hands the same byte to further tests. On TRV_AGAIN the buffer has been
// read up to b->last and the call is to be repeated with more bytes. On an error b->pos and
// r->state show the byte that was refused and the state that refused it.
trv_int_t
trv_http_parse_request_line(trv_http_request_t *r, trv_buf_t *b)
{
    u_char c, ch, *p;
    enum {
        sw_start = 0,
        sw_method,
        sw_spaces_before_uri,
        sw_schema,
        sw_schema_slash,
        sw_schema_slash_slash,
        sw_spaces_before_host,
        sw_host_start,
        sw_host,
        sw_host_end,
        sw_host_ip_literal,
        sw_port_start,
        sw_port,
        sw_after_slash_in_uri,
        sw_check_uri,
        sw_uri,
        sw_http_09,
        sw_http_H,
        sw_http_HT,
        sw_http_HTT,
        sw_http_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_spaces_after_digit,
        sw_almost_done,
        sw_asterisk
    } state;

    // sw_asterisk stands behind sw_almost_done, out of its natural place, so that the number
    // checked here keeps its value. A state inserted further up would shift it and stop the build.
    static_assert(sw_almost_done == 26, "the state numbers are shared");

    state = (decltype(state)) r->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            // Line ends before a request are skipped, and request_start is set again for each byte
            // until the first one of the method.
            r->request_start = p;

            if (ch == CR || ch == LF) {
                break;
            }

            /* the usual method, whole in the buffer, skips its states */
            if (ch == 'G' && b->last - p >= 4 &&
                trv_memcmp(p, "GET ", 4) == 0) {
                // method_end is the last byte of the method, here the 'T', whereas uri_end and
                // host_end point one behind theirs. Adding 3 puts p on the space, and the loop's
                // own step moves it past.
                r->method_end = p + 2;
                r->method = TRV_HTTP_GET;
                p += 3;
                state = sw_spaces_before_uri;
                break;
            }

            if (!trv_http_token.token[ch]) {
                goto invalid_method;
            }

            state = sw_method;
            break;

        case sw_method:
            if (ch == ' ') {
                r->method_end = p - 1;

                /*
                 * Methods are case-sensitive tokens; one this server could
                 * never know (lower case, digits, other token bytes) is
                 * not implemented rather than malformed.
                 */
                for (u_char *m = r->request_start; m < p; m++) {
                    if ((*m < 'A' || *m > 'Z') && *m != '_' && *m != '-') {
                        b->pos = p;
                        r->state = state;
                        return TRV_HTTP_PARSE_UNKNOWN_METHOD;
                    }
                }

                r->method =
                    trv_http_method_bit(r->request_start, p - r->request_start);

                // CONNECT names a host and port where other methods have a URI, so it enters the
                // host states directly and has no scheme.
                state = (r->method == TRV_HTTP_CONNECT) ? sw_spaces_before_host
                                                        : sw_spaces_before_uri;
                break;
            }

            if (!trv_http_token.token[ch]) {
                goto invalid_method;
            }

            break;

        case sw_spaces_before_uri:
            if (ch == '/') {
                r->uri_start = p;
                state = sw_after_slash_in_uri;
                break;
            }

            /* the asterisk form names the server itself, for OPTIONS only */
            if (ch == '*' && r->method == TRV_HTTP_OPTIONS) {
                r->uri_start = p;
                state = sw_asterisk;
                break;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'z') {
                r->schema_start = p;
                state = sw_schema;
                break;
            }

            if (ch == ' ') {
                break;
            }

            goto invalid_request;

        case sw_schema:
            c = (u_char) (ch | 0x20);
            if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '+' || ch == '-' || ch == '.') {
                break;
            }

            if (ch == ':') {
                // schema_end is the colon itself. A URI without a path is later pointed at the
                // slash right behind it.
                r->schema_end = p;

                /* a server of http and https serves no other scheme */
                if (!trv_http_is_http_scheme(r->schema_start, p)) {
                    goto invalid_request;
                }

                state = sw_schema_slash;
                break;
            }

            goto invalid_request;

        case sw_schema_slash:
            if (ch != '/') {
                goto invalid_request;
            }

            state = sw_schema_slash_slash;
            break;

        case sw_schema_slash_slash:
            if (ch != '/') {
                goto invalid_request;
            }

            state = sw_host_start;
            break;

        case sw_spaces_before_host:
            if (ch == ' ') {
                break;
            }

            /* fall through */

        case sw_host_start:
            r->host_start = p;

            if (ch == '[') {
                state = sw_host_ip_literal;
                break;
            }

            // The state is set before falling through, so that this byte is judged as part of the
            // host and the next one arrives in sw_host. A byte that no host name holds drops on
            // into sw_host_end, where it must be a colon or end the authority.
            state = sw_host;

            /* fall through */

        case sw_host:
            c = (u_char) (ch | 0x20);
            if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '.' || ch == '-') {
                break;
            }

            /* fall through */

        case sw_host_end:
            if (ch == ':') {
                state = sw_port_start;
                break;
            }

            r->host_end = p;

            if (r->method == TRV_HTTP_CONNECT) {
                /* an authority needs its port */
                goto invalid_request;
            }

            goto after_host;

        case sw_host_ip_literal:
            // Only the set of bytes inside the brackets is checked, not whether they form an
            // address. The closing bracket leads to sw_host_end, so "[::1]" may be followed by a
            // port.
            c = (u_char) (ch | 0x20);
            if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9')) {
                break;
            }

            switch (ch) {
            case ':':
            case '.':
            case '-':
            case '_':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
                break;

            case ']':
                state = sw_host_end;
                break;

            default:
                goto invalid_request;
            }

            break;

        case sw_port_start:
            if (ch >= '0' && ch <= '9') {
                state = sw_port;
                break;
            }

            if (r->method == TRV_HTTP_CONNECT) {
                goto invalid_request;
            }

            // A colon without digits is accepted here, and the host text then includes that colon.
            r->host_end = p;
            goto after_host;

        case sw_port:
            if (ch >= '0' && ch <= '9') {
                break;
            }

            // host_end is set behind the port, so for "host:8080" the text from host_start to
            // host_end includes ":8080".
            r->host_end = p;

            if (r->method == TRV_HTTP_CONNECT) {
                if (ch == ' ') {
                    state = sw_http_09;
                    break;
                }

                goto invalid_request;
            }

            goto after_host;

        after_host:

            // The states that can end an authority meet here; ch is still the byte right behind
            // it.
            switch (ch) {
            case '/':
                r->uri_start = p;
                state = sw_after_slash_in_uri;
                break;

            case '?':
                // The path is missing but arguments are present. uri_start is on the "?", and
                // empty_path_in_uri makes trv_http_parse_complex_uri write the "/" itself.
                r->uri_start = p;
                r->args_start = p + 1;
                r->empty_path_in_uri = 1;
                state = sw_uri;
                break;

            case ' ':
                /* no path: the first of the two slashes after the scheme
                   stands for it */
                r->uri_start = r->schema_end + 1;
                r->uri_end = r->schema_end + 2;
                state = sw_http_09;
                break;

            default:
                goto invalid_request;
            }

            break;

        case sw_after_slash_in_uri:
            // This state is the start of a segment. A dot here may begin "." or "..", and another
            // slash makes an empty segment, so both mark the path as complex. Later in a segment a
            // dot merely starts an extension.
            if (trv_http_usual.usual[ch]) {
                state = sw_check_uri;
                break;
            }

            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->request_end = p;
                // A line that ends before a version is HTTP/0.9. http_major is not set on this
                // path, so it must be 0 when the line starts; the version then comes out as 0 *
                // 1000 + 9.
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '.':
            case '#':
            case '/':
            case '\\':
                // From here on sw_uri looks for little more than the end of the URI. The extension
                // and arguments need no tracking, because trv_http_parse_complex_uri works both
                // out again from the start.
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                state = sw_check_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            default:
                goto invalid_request;
            }

            break;

        case sw_check_uri:
            if (trv_http_usual.usual[ch]) {
                break;
            }

            // Reading p[-1] below is possible because this state is entered behind at least one
            // byte of the URI. After a new read that holds only if the earlier bytes still lie
            // directly in front.
            switch (ch) {
            case '/':
                /* a segment ending in a dot names the same file without it */
                if (p[-1] == '.') {
                    r->complex_uri = 1;
                    state = sw_uri;
                    break;
                }

                // A dot in a directory name starts no extension, so "/v1.2/file" has none. Each
                // later dot in the last segment moves uri_ext, so "/file.tar.gz" ends up with
                // "gz".
                r->uri_ext = NULL;
                state = sw_after_slash_in_uri;
                break;
            case '.':
                r->uri_ext = p + 1;
                break;
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->request_end = p;
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '\\':
                r->complex_uri = 1;
                r->uri_ext = NULL;
                state = sw_after_slash_in_uri;
                break;
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            default:
                goto invalid_request;
            }

            break;

        case sw_uri:
            if (trv_http_usual.usual[ch]) {
                break;
            }

            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->request_end = p;
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '#':
                // This applies among the arguments too, since a fragment has to be cut off there
                // as well.
                r->complex_uri = 1;
                break;
            case '%':
            case '+':
            case '.':
            case '/':
            case '?':
            case '\\':
                break;
            default:
                goto invalid_request;
            }

            break;

        case sw_http_09:
            // uri_end is already set. Further spaces are skipped, a line end makes this an
            // HTTP/0.9 request, and 'H' starts the version.
            switch (ch) {
            case ' ':
                break;
            case CR:
                r->request_end = p;
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->http_minor = 9;
                goto done;
            case 'H':
                r->http_protocol.data = p;

                /*
                 * "HTTP/1.x" and the line end, whole in the buffer, skip
                 * their states (CONNECT takes the slash for its URI).
                 */
                if (b->last - p >= 10 && trv_memcmp(p, "HTTP/1.", 7) == 0 &&
                    p[7] >= '0' && p[7] <= '9' && p[8] == CR && p[9] == LF &&
                    r->method != TRV_HTTP_CONNECT) {
                    // "HTTP/1.1" is eight bytes long, so the CR at p + 8 becomes request_end and p
                    // is left on the LF, where the code at done expects it.
                    r->http_major = 1;
                    r->http_minor = p[7] - '0';
                    r->request_end = p + 8;
                    p += 9;
                    goto done;
                }

                state = sw_http_H;
                break;
            default:
                goto invalid_request;
            }

            break;

        case sw_http_H:
            if (ch != 'T') {
                goto invalid_request;
            }

            state = sw_http_HT;
            break;

        case sw_http_HT:
            if (ch != 'T') {
                goto invalid_request;
            }

            state = sw_http_HTT;
            break;

        case sw_http_HTT:
            if (ch != 'P') {
                goto invalid_request;
            }

            state = sw_http_HTTP;
            break;

        case sw_http_HTTP:
            if (ch != '/') {
                goto invalid_request;
            }

            if (r->method == TRV_HTTP_CONNECT) {
                /* an authority has no path: this slash stands for it */
                r->uri_start = p;
                r->uri_end = p + 1;
            }

            state = sw_first_major_digit;
            break;

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                goto invalid_request;
            }

            r->http_major = ch - '0';

            // A higher major version has an error code of its own and is not reported as
            // malformed: "HTTP/2.0" ends here. A leading 0 was already refused above.
            if (r->http_major > 1) {
                goto invalid_version;
            }

            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }

            if (ch < '0' || ch > '9') {
                goto invalid_request;
            }

            // The first digit was 1, so a second one gives at least 10 and the test below ends the
            // parse long before the number could overflow.
            r->http_major = r->http_major * 10 + (ch - '0');

            if (r->http_major > 1) {
                goto invalid_version;
            }

            break;

        case sw_first_minor_digit:
            if (ch < '0' || ch > '9') {
                goto invalid_request;
            }

            r->http_minor = ch - '0';
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == CR) {
                r->request_end = p;
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                goto done;
            }

            if (ch == ' ') {
                state = sw_spaces_after_digit;
                break;
            }

            /* the minor version is a single digit: "HTTP/1.10" is no
               version at all */
            goto invalid_request;

        case sw_spaces_after_digit:
            switch (ch) {
            case ' ':
                break;
            case CR:
                r->request_end = p;
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                goto invalid_request;
            }

            break;

        case sw_almost_done:
            if (ch != LF) {
                goto invalid_request;
            }

            goto done;

        case sw_asterisk:
            if (ch != ' ') {
                goto invalid_request;
            }

            // The URI becomes the single byte "*". Requiring the space keeps "*" from being the
            // start of a longer path.
            r->uri_end = p;
            state = sw_http_09;
            break;
        }
    }

    b->pos = p;
    r->state = state;

    return TRV_AGAIN;

done:

    b->pos = p + 1;

    // request_end was set at the CR if there was one. With a bare LF it is still NULL, provided it
    // was cleared before this line, and the position of the LF is used.
    if (r->request_end == NULL) {
        r->request_end = p;
    }

    // "HTTP/1.1" gives 1 * 1000 + 1 = 1001. A line without a version has to be a GET, which the
    // test below enforces once the whole line has been read.
    r->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_start;

    if (r->http_version == TRV_HTTP_VERSION_9 && r->method != TRV_HTTP_GET) {
        return TRV_HTTP_PARSE_INVALID_09_METHOD;
    }

    return TRV_OK;

invalid_method:

    b->pos = p;
    r->state = state;

    return TRV_HTTP_PARSE_INVALID_METHOD;

invalid_request:

    b->pos = p;
    r->state = state;

    return TRV_HTTP_PARSE_INVALID_REQUEST;

invalid_version:

    b->pos = p;
    r->state = state;

    return TRV_HTTP_PARSE_INVALID_VERSION;
}

// Parses one header line per call. TRV_OK gives the name from header_name_start to header_name_end
// and the value from header_start to header_end; TRV_HTTP_PARSE_HEADER_DONE stands for the empty
// line that ends the headers. A set r->upstream means that the lines come from a backend, for
// which some checks are looser. invalid_header does not stop the parser: the line is read on and
// returned with the flag set.
trv_int_t
trv_http_parse_header_line(trv_http_request_t *r, trv_buf_t *b,
                           trv_uint_t allow_underscores)
{
    u_char c, ch, *p, *last, *lc;
    size_t k, n;
    trv_uint_t hash, i;
    enum {
        sw_start = 0,
        sw_name,
        sw_space_before_value,
        sw_value,
        sw_space_after_value,
        sw_ignore_line,
        sw_almost_done,
        sw_header_almost_done
    } state;

    /* a name split over reads carries its hash and lower-cased bytes */
    state = (decltype(state)) r->state;
    hash = r->header_hash;
    i = r->lowcase_index;
    last = b->last;

    for (p = b->pos; p < last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            r->header_name_start = p;
            r->invalid_header = 0;

            if (ch == CR) {
                r->header_end = p;
                state = sw_header_almost_done;

                // With the LF already in the buffer the pair is taken at once; otherwise the state
                // set above waits for it.
                if (p + 1 < last && p[1] == LF) {
                    p++;
                    goto header_done;
                }

                break;
            }

            if (ch == LF) {
                r->header_end = p;
                goto header_done;
            }

            state = sw_name;
            c = trv_http_lowcase.lowcase[ch];

            /* the rest of the name follows without a trip round the loop */
            if (c) {
                // The state is already sw_name, so if the buffer ends behind this one byte, the
                // loop at name finds nothing left and returns TRV_AGAIN with hash and i saved.
                hash = trv_hash(0, c);
                r->lowcase_header[0] = c;
                i = 1;
                p++;
                goto name;
            }

            if (ch == '_' && allow_underscores) {
                hash = trv_hash(0, ch);
                r->lowcase_header[0] = ch;
                i = 1;
                p++;
                goto name;
            }

            // A line may not begin with a space or tab, so a folded continuation of the previous
            // header is refused. A colon here would mean an empty name. What gets past this test
            // is read on as a name flagged invalid.
            if (ch <= 0x20 || ch == 0x7f || ch == ':' ||
                (!trv_http_token.token[ch] && r->upstream == NULL)) {
                r->header_end = p;
                goto invalid;
            }

            hash = 0;
            i = 0;
            r->invalid_header = 1;
            break;

        case sw_name:
        name:
            /*
             * The usual name bytes run on here without a state switch, as
             * many at a time as the buffer and the lower-cased copy (before
             * it wraps) hold.
             */
            for (;;) {
                // n is the smaller of the bytes at hand and the room in lowcase_header before i
                // wraps. If the buffer has just ended, n and k are both 0 and the comparison of p
                // with last leaves the loop.
                n = trv_min((size_t) (last - p), TRV_HTTP_LC_HEADER_LEN - i);
                lc = &r->lowcase_header[i];

                for (k = 0; k < n; k++) {
                    c = trv_http_lowcase.lowcase[p[k]];

                    if (c == 0) {
                        break;
                    }

                    hash = trv_hash(hash, c);
                    lc[k] = c;
                }

                p += k;
                // A full copy wraps round to its start: for a length of 32, i = 30 and k = 2 give
                // 32 & 31 = 0. The lower-cased copy of a longer name has then overwritten its own
                // beginning, while the hash has gone on over the later bytes.
                i = (i + k) & (TRV_HTTP_LC_HEADER_LEN - 1);

                if (k < n) {
                    break;
                }

                if (p == last) {
                    goto again;
                }
            }

            // p has moved on since ch was read, so the byte that stopped the loop is fetched
            // again.
            ch = *p;

            if (ch == '_') {
                if (allow_underscores) {
                    hash = trv_hash(hash, ch);
                    r->lowcase_header[i++] = ch;
                    i &= (TRV_HTTP_LC_HEADER_LEN - 1);

                } else {
                    r->invalid_header = 1;
                }

                break;
            }

            if (ch == ':') {
                r->header_name_end = p;
                state = sw_space_before_value;

                // The state was changed before this test, so a buffer that ends right behind the
                // colon resumes at the value and not in the name.
                if (++p == last) {
                    goto again;
                }

                ch = *p;
                goto space_before_value;
            }

            /*
             * A client's header line without a colon, or with a byte in its
             * name that no token holds, is malformed: dropping it would let
             * the server and a backend see different requests.  A backend's
             * such line is kept as a header without a value.
             */
            if (r->upstream == NULL &&
                (ch == CR || ch == LF || !trv_http_token.token[ch])) {
                r->header_end = p;
                goto invalid;
            }

            if (ch == CR) {
                r->header_name_end = p;
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                r->header_name_end = p;
                r->header_start = p;
                r->header_end = p;
                goto done;
            }

            /* a status line inside a backend's headers */
            if (ch == '/' && r->upstream && p - r->header_name_start == 4 &&
                trv_memcmp(r->header_name_start, "HTTP", 4) == 0) {
                state = sw_ignore_line;
                break;
            }

            // For a client these bytes were refused above as no token bytes, so this concerns a
            // backend: a space between name and colon is an error there too.
            if (ch <= 0x20 || ch == 0x7f) {
                r->header_end = p;
                goto invalid;
            }

            // The byte enters neither the hash nor the lower-cased copy; the loop's own step
            // passes over it and the name goes on.
            r->invalid_header = 1;
            break;

        /* spaces and tabs around a value are not part of it */
        case sw_space_before_value:
        space_before_value:
            switch (ch) {
            case ' ':
            case '\t':
                do {
                    p++;
                } while (p < last && (*p == ' ' || *p == '\t'));

                if (p == last) {
                    goto again;
                }

                ch = *p;
                goto space_before_value;
            case CR:
                // An empty value leaves header_start and header_end equal, both at the line end.
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                goto almost_done;
            case LF:
                r->header_start = p;
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            default:
                /* a byte that stops no value: the value starts with it */
                r->header_start = p;
                state = sw_value;
                goto value;
            }

            break;

        case sw_value:
        value:
            for (;;) {
                p = trv_http_skip_plain_value(p, last);

                if (p == last) {
                    goto again;
                }

                ch = *p;

                if (trv_http_value_stop.stop[ch]) {
                    break;
                }

                // Two kinds of bytes are stepped over singly: control bytes that end no value,
                // such as 0x01, and the last few of the buffer, which are too few for a whole
                // word.
                p++;
            }

            switch (ch) {
            case ' ':
            case '\t':
                // This end is provisional. If more text follows the spaces, the next stop
                // overwrites it; if the line ends, it stands. For "a b  " it is first set behind
                // "a" and then behind "b".
                r->header_end = p;
                state = sw_space_after_value;
                break;
            case CR:
                r->header_end = p;
                state = sw_almost_done;
                goto almost_done;
            case LF:
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            }

            break;

        case sw_space_after_value:
            switch (ch) {
            case ' ':
            case '\t':
                break;
            case CR:
                state = sw_almost_done;
                goto almost_done;
            case LF:
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            default:
                /* the spaces were inside the value */
                state = sw_value;
                break;
            }

            break;

        case sw_ignore_line:
            if (ch == LF) {
                // The line leaves nothing behind, and the next byte starts a new header within the
                // same call.
                state = sw_start;
            }

            break;

        almost_done:
            /* the LF of a line usually came with its CR */
            if (p + 1 < last && p[1] == LF) {
                p++;
                goto done;
            }

            // The LF is not at hand. The state is already sw_almost_done, so the byte behind the
            // CR is judged there, in this read or the next one.
            break;

        case sw_almost_done:
            if (ch == LF) {
                goto done;
            }

            if (ch == CR) {
                break;
            }

            r->header_end = p;
            goto invalid;

        case sw_header_almost_done:
            if (ch == LF) {
                goto header_done;
            }

            r->header_end = p;
            goto invalid;
        }
    }

again:

    // The local hash and index go back into the request here, because the next call picks them up
    // to continue in the middle of a name.
    b->pos = p;
    r->state = state;
    r->header_hash = hash;
    r->lowcase_index = i;

    return TRV_AGAIN;

done:

    b->pos = p + 1;
    r->state = sw_start;
    r->header_hash = hash;
    r->lowcase_index = i;

    return TRV_OK;

header_done:

    b->pos = p + 1;
    r->state = sw_start;

    return TRV_HTTP_PARSE_HEADER_DONE;

invalid:

    // The state is reset here as well, unlike in the request-line parser, and b->pos stays at the
    // byte that was refused.
    b->pos = p;
    r->state = sw_start;

    return TRV_HTTP_PARSE_INVALID_HEADER;
}

// Sets the path flags as the request-line parser does, but for a URI that lies complete between
// r->uri_start and r->uri_end. Nothing is copied or decoded. An empty URI is accepted; one that
// does not begin with "/" is an error.
trv_int_t
trv_http_parse_uri(trv_http_request_t *r)
{
    u_char ch, *p, *end;
    enum { sw_after_slash = 0, sw_check, sw_rest } state;

    p = r->uri_start;
    end = r->uri_end;

    if (p == end) {
        return TRV_OK;
    }

    if (*p != '/') {
        return TRV_ERROR;
    }

    state = sw_after_slash;

    for (p++; p < end; p++) {
        ch = *p;

        // With these bytes refused up front, the switches below need no default: a byte that
        // reaches them is one of the seven that are not usual, and each of those has a case.
        if (ch <= 0x20 || ch == 0x7f) {
            return TRV_ERROR;
        }

        switch (state) {

        case sw_after_slash:
            if (trv_http_usual.usual[ch]) {
                state = sw_check;
                // trv_http_skip_usual returns the first byte that needs a look and the loop adds
                // one, hence the - 1. For "/abc.x", p goes from 'a' to 'c' and the next round sees
                // the dot.
                p = trv_http_skip_usual(p + 1, end) - 1;
                break;
            }

            switch (ch) {
            case '.':
            case '#':
            case '/':
            case '\\':
                r->complex_uri = 1;
                state = sw_rest;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_rest;
                break;
            case '+':
                r->plus_in_uri = 1;
                state = sw_check;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_rest;
                break;
            }

            break;

        case sw_check:
            if (trv_http_usual.usual[ch]) {
                p = trv_http_skip_usual(p + 1, end) - 1;
                break;
            }

            switch (ch) {
            case '/':
                if (p[-1] == '.') {
                    r->complex_uri = 1;
                    state = sw_rest;
                    break;
                }

                r->uri_ext = NULL;
                state = sw_after_slash;
                break;
            case '.':
                r->uri_ext = p + 1;
                break;
            case '\\':
                r->complex_uri = 1;
                r->uri_ext = NULL;
                state = sw_after_slash;
                break;
            case '#':
                r->complex_uri = 1;
                state = sw_rest;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_rest;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_rest;
                break;
            }

            break;

        case sw_rest:
            // Once the path has turned complex or quoted, or the arguments have begun, a fragment
            // is the one thing still to be noticed.
            if (ch == '#') {
                r->complex_uri = 1;
            }

            break;
        }
    }

    return TRV_OK;
}

namespace {

/*
 * The output ends in "/..": drop it together with the segment before it.
 * False when that would climb above the root.
 */
bool
trv_http_remove_segment(u_char *start, u_char **up)
{
    u_char *u;

    u = *up;

    // An output of "/.." alone has three bytes and nothing above it to drop. *up is left unchanged
    // in that case.
    if (u - start < 4) {
        return false;
    }

    // Four steps back pass both dots and their slash and land on the last byte of the segment
    // before. For "/a/.." that is 'a'; the slash in front of it is found and the output is cut to
    // "/". It ends behind a slash, so the caller can go on in sw_slash.
    for (u -= 4; /* void */; u--) {
        if (*u == '/') {
            *up = u + 1;
            return true;
        }

        if (u == start) {
            return false;
        }
    }
}

} // namespace

// Writes the decoded and normalised path to r->uri.data, which must already point at a buffer as
// long as the raw URI; a byte read adds at most one byte to the output. Dots are written first and
// taken back when the segment turns out to be "." or "..". "/a/./b/../c%20d" becomes "/a/c d".
trv_int_t
trv_http_parse_complex_uri(trv_http_request_t *r, trv_uint_t merge_slashes)
{
    u_char c, ch, decoded, *p, *u, *end, *start;
    enum {
        sw_usual = 0,
        sw_slash,
        sw_dot,
        sw_dot_dot,
        sw_quoted,
        sw_quoted_second
    } state,
        quoted_state;

    state = sw_usual;
    quoted_state = sw_usual;
    decoded = 0;

    p = r->uri_start;
    end = r->uri_end;
    start = r->uri.data;
    u = start;

    r->uri_ext = NULL;
    r->args_start = NULL;

    if (r->empty_path_in_uri) {
        *u++ = '/';
    }

    while (p < end) {
        // p is now one ahead of ch, so args_start = p at a "?" points at the first byte of the
        // arguments.
        ch = *p++;

    again:

        // A decoded escape comes back to this point with the byte in ch and the state from before
        // the percent sign, without anything new being read.
        if (ch == '+') {
            r->plus_in_uri = 1;
        }

        switch (state) {

        case sw_usual:
            if (trv_http_usual.usual[ch]) {
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '/':
            case '\\':
                /* "name." and "name" are one file here */
                if (u - start >= 2 && u[-1] == '.' && u[-2] != '.') {
                    u--;
                }

                r->uri_ext = NULL;

                if (ch == '\\' && (p == end || *p == '?' || *p == '#')) {
                    /* a backslash that ends the path is dropped */
                    break;
                }

                *u++ = '/';
                state = sw_slash;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            case '.':
                *u++ = ch;
                // The extension is tracked in the output, where u is already behind the dot. A
                // later dot moves it and a slash clears it.
                r->uri_ext = u;
                break;
            default:
                *u++ = ch;
                break;
            }

            break;

        case sw_slash:
            if (trv_http_usual.usual[ch]) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '/':
                // Without merging, an empty segment written with "/" is kept, whereas a backslash
                // behind a slash is dropped in either case.
                if (!merge_slashes) {
                    *u++ = ch;
                }

                break;
            case '\\':
                break;
            case '.':
                *u++ = ch;
                state = sw_dot;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }

            break;

        case sw_dot:
            if (trv_http_usual.usual[ch]) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '/':
            case '\\':
                // The segment was a lone dot. Taking it back leaves the output ending in the slash
                // before it, as if the segment had not been there.
                u--;
                state = sw_slash;
                break;
            case '.':
                *u++ = ch;
                state = sw_dot_dot;
                break;
            case '%':
                // Keeping the state lets the decoded byte be judged in it: "/.%2e/" reaches
                // sw_dot_dot just as "/../" does.
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                u--;
                r->args_start = p;
                goto args;
            case '#':
                u--;
                goto done;
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }

            break;

        case sw_dot_dot:
            if (trv_http_usual.usual[ch]) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '/':
            case '\\':
                // A path that climbs above the root is refused as a whole and not held at "/".
                if (!trv_http_remove_segment(start, &u)) {
                    return TRV_HTTP_PARSE_INVALID_REQUEST;
                }

                state = sw_slash;
                break;
            case '?':
                if (!trv_http_remove_segment(start, &u)) {
                    return TRV_HTTP_PARSE_INVALID_REQUEST;
                }

                r->args_start = p;
                goto args;
            case '#':
                if (!trv_http_remove_segment(start, &u)) {
                    return TRV_HTTP_PARSE_INVALID_REQUEST;
                }

                goto done;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }

            break;

        case sw_quoted:
            r->quoted_uri = 1;

            if (!trv_http_is_hex(ch, &decoded)) {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            state = sw_quoted_second;
            break;

        case sw_quoted_second:
            if (!trv_http_is_hex(ch, &c)) {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            // "%2F" gives 2 * 16 + 15 = 47, the slash. A decoded zero byte is refused next, since
            // it would end the path early wherever it is handled as a C string.
            ch = (u_char) ((decoded << 4) + c);

            if (ch == '\0') {
                return TRV_HTTP_PARSE_INVALID_REQUEST;
            }

            if (ch == '%' || ch == '#' || ch == '?') {
                /* data, not syntax */
                *u++ = ch;
                // The byte is written without another look, so text is decoded only once: "%252e"
                // becomes "%2e" and does not turn into a dot.
                state = sw_usual;
                break;
            }

            /* an escaped byte means what it would mean unescaped: an
               escaped slash separates segments, escaped dots climb */
            state = quoted_state;
            goto again;
        }
    }

    // The input may end inside a segment or an escape. A cut-off escape is an error, a last "." is
    // dropped, and a last ".." takes the segment before it along, so "/a/b/.." gives "/a/".
    switch (state) {
    case sw_quoted:
    case sw_quoted_second:
        return TRV_HTTP_PARSE_INVALID_REQUEST;

    case sw_dot:
        u--;
        break;

    case sw_dot_dot:
        if (!trv_http_remove_segment(start, &u)) {
            return TRV_HTTP_PARSE_INVALID_REQUEST;
        }

        break;

    default:
        break;
    }

    goto done;

args:

    // Arguments are neither copied nor decoded. r->args is filled here only when a "#" ends them;
    // args_start is then cleared to show it. Otherwise args_start stays set and the arguments run
    // to r->uri_end.
    while (p < end) {
        if (*p++ == '#') {
            r->args.data = r->args_start;
            r->args.len = p - 1 - r->args_start;
            r->args_start = NULL;
            break;
        }
    }

done:

    r->uri.len = u - start;

    // An extension start behind the end of the output counts as none, as the subtraction would
    // wrap. A name that ends in a dot gives an extension of length 0.
    if (r->uri_ext && r->uri_ext <= u) {
        r->exten.len = u - r->uri_ext;
        r->exten.data = r->uri_ext;

    } else {
        r->exten.len = 0;
        r->exten.data = NULL;
    }

    r->uri_ext = NULL;

    return TRV_OK;
}

namespace {

/* a path that climbs out of where it is put, or carries a NUL */
bool
trv_http_unsafe_path(const u_char *p, size_t len)
{
    size_t i;

    // Two dots count only as a whole path component: ".." and "../a" are caught here, "..a" is
    // not.
    if (len >= 2 && p[0] == '.' && p[1] == '.' &&
        (len == 2 || trv_http_is_separator(p[2]))) {
        return true;
    }

    for (i = 0; i < len; i++) {
        if (p[i] == '\0') {
            return true;
        }

        // The length test comes before the reads of p[i + 1] and p[i + 2], and p[i + 3] is read
        // only if more than three bytes are left. In "a/.." the slash at i = 1 leaves exactly
        // three, so the dots end the path and are caught.
        if (trv_http_is_separator(p[i]) && len - i >= 3 && p[i + 1] == '.' &&
            p[i + 2] == '.' &&
            (len - i == 3 || trv_http_is_separator(p[i + 3]))) {
            return true;
        }
    }

    return false;
}

} // namespace

// Checks a URI and splits off its arguments, changing uri and args in place. args is written only
// if there is a "?", so the caller has to give it a starting value. TRV_ERROR stands for a refused
// URI as well as for a failed allocation.
trv_int_t
trv_http_parse_unsafe_uri(trv_http_request_t *r, trv_str_t *uri,
                          trv_str_t *args, trv_uint_t flags)
{
    u_char *p, *src, *dst;
    size_t len;
    trv_uint_t quoted;

    p = uri->data;
    len = uri->len;

    if (len == 0 || p[0] == '?') {
        goto unsafe;
    }

    quoted = 0;

    // The loop stops at the first "?", so a percent sign among the arguments does not cause the
    // path to be decoded.
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '%') {
            quoted = 1;

        } else if (p[i] == '?') {
            args->len = len - i - 1;
            args->data = p + i + 1;
            uri->len = i;
            break;
        }
    }

    if (trv_http_unsafe_path(uri->data, uri->len)) {
        goto unsafe;
    }

    if (quoted) {
        // Decoding does not lengthen the text, so the escaped length is enough. The decoded path
        // lives in the request's pool.
        dst = (u_char *) trv_pnalloc(r->pool, uri->len);
        if (dst == NULL) {
            return TRV_ERROR;
        }

        p = dst;
        src = uri->data;

        trv_unescape_uri(&dst, &src, uri->len, 0);

        uri->data = p;
        // trv_unescape_uri has advanced dst to the end of its output, which gives the new length.
        uri->len = dst - p;

        /* the decoded text may say what the escaped one hid */
        if ((uri->len >= 2 && p[0] == '.' && p[1] == '.') ||
            trv_http_unsafe_path(uri->data, uri->len)) {
            goto unsafe;
        }
    }

    return TRV_OK;

unsafe:

    if (flags & TRV_HTTP_LOG_UNSAFE) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", uri);
    }

    return TRV_ERROR;
}

// Parses the first line of a response. On TRV_ERROR neither b->pos nor r->state has been changed,
// so the bytes can still be read in another way. code and count build on their old values and have
// to be zero before the first call.
trv_int_t
trv_http_parse_status_line(trv_http_request_t *r, trv_buf_t *b,
                           trv_http_status_t *status)
{
    u_char ch, *p;
    enum {
        sw_start = 0,
        sw_H,
        sw_HT,
        sw_HTT,
        sw_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_status,
        sw_space_after_status,
        sw_status_text,
        sw_almost_done
    } state;

    state = (decltype(state)) r->state;
    p = b->pos;

    /*
     * The usual start, "HTTP/1.1 200", whole in the buffer, is taken at
     * once, as the states below would take it byte by byte.
     */
    if (state == sw_start && b->last - p >= 12 && status->count == 0 &&
        trv_memcmp(p, "HTTP/", 5) == 0 && p[5] >= '1' && p[5] <= '9' &&
        p[6] == '.' && p[7] >= '0' && p[7] <= '9' && p[8] == ' ' &&
        p[9] >= '1' && p[9] <= '9' && p[10] >= '0' && p[10] <= '9' &&
        p[11] >= '0' && p[11] <= '9') {
        status->line_start = p;
        r->http_major = p[5] - '0';
        r->http_minor = p[7] - '0';
        // Multiplying by 1000 matches the three steps by 10 in sw_status, and "200" adds 2 * 100.
        // p then moves past the twelve bytes to the one that sw_space_after_status has to check.
        status->code = status->code * 1000 + (p[9] - '0') * 100 +
                       (p[10] - '0') * 10 + (p[11] - '0');
        status->count = 3;
        status->start = p + 9;
        state = sw_space_after_status;
        p += 12;
    }

    for (/* void */; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            if (ch != 'H') {
                return TRV_ERROR;
            }

            status->line_start = p;
            state = sw_H;
            break;

        case sw_H:
            if (ch != 'T') {
                return TRV_ERROR;
            }

            state = sw_HT;
            break;

        case sw_HT:
            if (ch != 'T') {
                return TRV_ERROR;
            }

            state = sw_HTT;
            break;

        case sw_HTT:
            if (ch != 'P') {
                return TRV_ERROR;
            }

            state = sw_HTTP;
            break;

        case sw_HTTP:
            if (ch != '/') {
                return TRV_ERROR;
            }

            state = sw_first_major_digit;
            break;

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                return TRV_ERROR;
            }

            r->http_major = ch - '0';
            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }

            // The limit is tested before the digit is added, so a version number has at most three
            // digits: 99 may become 999, but 100 cannot grow. The minor number is held to the same
            // limit.
            if (ch < '0' || ch > '9' || r->http_major > 99) {
                return TRV_ERROR;
            }

            r->http_major = r->http_major * 10 + (ch - '0');
            break;

        case sw_first_minor_digit:
            if (ch < '0' || ch > '9') {
                return TRV_ERROR;
            }

            r->http_minor = ch - '0';
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == ' ') {
                state = sw_status;
                break;
            }

            if (ch < '0' || ch > '9' || r->http_minor > 99) {
                return TRV_ERROR;
            }

            r->http_minor = r->http_minor * 10 + (ch - '0');
            break;

        case sw_status:
            /* spaces may precede the code, never split it: the code's
               text is passed on from "start" */
            if (ch == ' ' && status->count == 0) {
                break;
            }

            /* a status code has three digits and starts at 1: "020" is
               no code a peer may send */
            if (ch < '0' || ch > '9' || (ch == '0' && status->count == 0)) {
                return TRV_ERROR;
            }

            status->code = status->code * 10 + (ch - '0');

            // start goes back to the first of the three digits and end is set at the line end, so
            // together they enclose code and reason, as in "404 Not Found".
            if (++status->count == 3) {
                state = sw_space_after_status;
                status->start = p - 2;
            }

            break;

        case sw_space_after_status:
            // A fourth digit falls to the default, so "2000" is an error and not a longer code.
            switch (ch) {
            case ' ':
            case '.':
                /* a reason follows; "." allows codes such as 403.1 */
                state = sw_status_text;
                break;
            case CR:
                status->end = p;
                state = sw_almost_done;
                break;
            case LF:
                status->end = p;
                goto done;
            default:
                return TRV_ERROR;
            }

            break;

        case sw_status_text:
            switch (ch) {
            case CR:
                status->end = p;
                state = sw_almost_done;
                break;
            case LF:
                status->end = p;
                goto done;
            }

            break;

        case sw_almost_done:
            if (ch != LF) {
                return TRV_ERROR;
            }

            goto done;
        }
    }

    b->pos = p;
    r->state = state;

    return TRV_AGAIN;

done:

    b->pos = p + 1;
    status->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_start;

    return TRV_OK;
}

// Reads the framing of a chunked body but not its data. TRV_OK means that chunk data starts at
// b->pos with ctx->size bytes still to come; the caller takes what is there, lowers ctx->size by
// that much and calls again. TRV_AGAIN asks for more input, TRV_DONE ends the body, and the state
// between calls is kept in ctx, not in the request.
trv_int_t
trv_http_parse_chunked(trv_http_request_t *r, trv_buf_t *b,
                       trv_http_chunked_t *ctx, trv_uint_t keep_trailers)
{
    u_char ch, c, *pos;
    trv_int_t rc;
    enum {
        sw_chunk_start = 0,
        sw_chunk_size,
        sw_chunk_extension,
        sw_chunk_extension_almost_done,
        sw_chunk_data,
        sw_after_data,
        sw_after_data_almost_done,
        sw_last_chunk_extension,
        sw_last_chunk_extension_almost_done,
        sw_trailer,
        sw_trailer_almost_done,
        sw_trailer_header,
        sw_trailer_header_almost_done
    } state;

    (void) r;

    state = (decltype(state)) ctx->state;

    // The caller has used up the chunk's data, so the CR LF behind it comes next.
    if (state == sw_chunk_data && ctx->size == 0) {
        state = sw_after_data;
    }

    rc = TRV_AGAIN;

    for (pos = b->pos; pos < b->last; pos++) {
        ch = *pos;

        switch (state) {

        case sw_chunk_start:
            // A chunk must begin with at least one digit, so an empty size or leading spaces are
            // errors.
            if (!trv_http_is_hex(ch, &c)) {
                goto invalid;
            }

            ctx->size = c;
            state = sw_chunk_size;
            break;

        case sw_chunk_size:
            /* the size must stay a file offset */
            if (ctx->size > TRV_MAX_OFF_T_VALUE / 16) {
                goto invalid;
            }

            if (trv_http_is_hex(ch, &c)) {
                // "1a" is built as 1 * 16 + 10 = 26.
                ctx->size = ctx->size * 16 + c;
                break;
            }

            // A size of zero, also when written as "000", marks the last chunk. Trailers follow
            // its line instead of data, hence the separate states.
            if (ctx->size == 0) {
                switch (ch) {
                case CR:
                    state = sw_last_chunk_extension_almost_done;
                    break;
                case ' ':
                case '\t':
                case ';':
                    state = sw_last_chunk_extension;
                    break;
                default:
                    goto invalid;
                }

                break;
            }

            switch (ch) {
            case CR:
                state = sw_chunk_extension_almost_done;
                break;
            case ' ':
            case '\t':
            case ';':
                state = sw_chunk_extension;
                break;
            default:
                goto invalid;
            }

            break;

        case sw_chunk_extension:
            // Extensions are skipped unread. The line must end in CR LF; a bare LF is an error
            // here as in the other lines of the framing.
            if (ch == CR) {
                state = sw_chunk_extension_almost_done;

            } else if (ch == LF) {
                goto invalid;
            }

            break;

        case sw_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }

            state = sw_chunk_data;
            goto data;

        case sw_chunk_data:
            // This is a return into the middle of a chunk: pos already stands on data, and rc set
            // beforehand keeps the code at data from stepping over a byte.
            rc = TRV_OK;
            goto data;

        case sw_after_data:
            if (ch != CR) {
                goto invalid;
            }

            state = sw_after_data_almost_done;
            break;

        case sw_after_data_almost_done:
            if (ch != LF) {
                goto invalid;
            }

            state = sw_chunk_start;
            break;

        case sw_last_chunk_extension:
            if (ch == CR) {
                state = sw_last_chunk_extension_almost_done;

            } else if (ch == LF) {
                goto invalid;
            }

            break;

        case sw_last_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }

            // The trailers and the final empty line are left unread, with b->pos at their first
            // byte, for the caller to handle.
            if (keep_trailers) {
                goto last;
            }

            state = sw_trailer;
            break;

        case sw_trailer:
            // A line that begins with CR is the empty one that ends the body; other trailer lines
            // are skipped without being parsed.
            if (ch == CR) {
                state = sw_trailer_almost_done;
                break;
            }

            if (ch == LF) {
                goto invalid;
            }

            state = sw_trailer_header;
            break;

        case sw_trailer_almost_done:
            if (ch != LF) {
                goto invalid;
            }

            goto last;

        case sw_trailer_header:
            if (ch == CR) {
                state = sw_trailer_header_almost_done;

            } else if (ch == LF) {
                goto invalid;
            }

            break;

        case sw_trailer_header_almost_done:
            if (ch != LF) {
                goto invalid;
            }

            state = sw_trailer;
            break;
        }
    }

    goto hint;

data:

    /* the data starts behind the LF, or here when resuming inside it */
    if (rc != TRV_OK) {
        pos++;
        rc = TRV_OK;
    }

hint:

    ctx->state = state;
    b->pos = pos;

    // The largest sum below is size + 9, and this test keeps it within the range of an offset.
    if (ctx->size > TRV_MAX_OFF_T_VALUE - 9) {
        goto invalid;
    }

    // length is the smallest number of bytes that can still complete the body, supposing that
    // nothing but the last chunk follows. In sw_chunk_size that is CR LF, the data, CR LF and "0"
    // CR LF CR LF: size + 2 + 2 + 5 = size + 9. Later states have correspondingly less to come.
    switch (state) {
    case sw_chunk_start:
        ctx->length = 5 /* "0" CR LF CR LF */;
        break;
    case sw_chunk_size:
        ctx->length = ctx->size ? ctx->size + 9 : 4;
        break;
    case sw_chunk_extension:
        ctx->length = ctx->size + 9;
        break;
    case sw_chunk_extension_almost_done:
        ctx->length = ctx->size + 8;
        break;
    case sw_chunk_data:
        ctx->length = ctx->size + 7;
        break;
    case sw_after_data:
        ctx->length = 7;
        break;
    case sw_after_data_almost_done:
        ctx->length = 6;
        break;
    case sw_last_chunk_extension:
        ctx->length = 4;
        break;
    case sw_last_chunk_extension_almost_done:
        ctx->length = 3;
        break;
    case sw_trailer:
        ctx->length = 2;
        break;
    case sw_trailer_almost_done:
        ctx->length = 1;
        break;
    case sw_trailer_header:
        ctx->length = 4;
        break;
    case sw_trailer_header_almost_done:
        ctx->length = 3;
        break;
    }

    return rc;

last:

    // With the state back at the start, the same ctx can read another body.
    ctx->state = sw_chunk_start;
    ctx->length = 0;
    b->pos = pos + 1;

    return TRV_DONE;

invalid:

    return TRV_ERROR;
}

namespace {

// Looks for an item in a list spread over one or more header lines and returns the line with the
// first match. If value is given, the item must read name=value and value is pointed into the
// header's own bytes; if it is NULL, the item must be the bare name. Names match without regard to
// case.
trv_table_elt_t *
trv_http_parse_list_lines(trv_table_elt_t *h, trv_str_t *name, trv_str_t *value,
                          u_char sep)
{
    u_char *start, *end, *p;

    for (/* void */; h; h = h->next) {

        if (name->len > h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        while (start < end) {

            if ((size_t) (end - start) < name->len ||
                trv_strncasecmp(start, name->data, name->len) != 0) {
                goto skip;
            }

            for (p = start + name->len; p < end && *p == ' '; p++) {
                /* void */
            }

            if (value == NULL) {
                if (p == end || *p == sep) {
                    return h;
                }

                goto skip;
            }

            // Matching the first bytes is not enough: for the name "sid", the item "sid2=1" passes
            // the comparison, but '2' is no "=" and the item is skipped.
            if (p == end || *p != '=') {
                goto skip;
            }

            for (p++; p < end && *p == ' '; p++) {
                /* void */
            }

            start = p;

            // The value runs up to the separator, including spaces in front of it. "name=" gives
            // an empty value, which still counts as found.
            while (p < end && *p != sep) {
                p++;
            }

            value->data = start;
            value->len = p - start;

            return h;

        skip:

            while (start < end && *start != sep) {
                start++;
            }

            // The first step passes the separator. At the end of the line it takes start beyond
            // end, which is why the loops test for less and not for inequality.
            for (start++; start < end && *start == ' '; start++) {
                /* void */
            }
        }
    }

    return NULL;
}

} // namespace

trv_table_elt_t *
trv_http_parse_multi_header_lines(trv_http_request_t *r, trv_table_elt_t *h,
                                  trv_str_t *name, trv_str_t *value)
{
    (void) r;

    return trv_http_parse_list_lines(h, name, value, ',');
}

trv_table_elt_t *
trv_http_parse_cookie_lines(trv_http_request_t *r, trv_table_elt_t *h,
                            trv_str_t *name, trv_str_t *value)
{
    (void) r;

    return trv_http_parse_list_lines(h, name, value, ';');
}

// A Set-Cookie line holds one cookie, and attributes follow its first ";". The name is therefore
// compared at the start of each line only, and an attribute of that name is not mistaken for a
// cookie. value must not be NULL.
trv_table_elt_t *
trv_http_parse_set_cookie_lines(trv_http_request_t *r, trv_table_elt_t *h,
                                trv_str_t *name, trv_str_t *value)
{
    u_char *start, *end, *p;

    (void) r;

    for (/* void */; h; h = h->next) {

        // Equal lengths are skipped too, because at least the "=" has to fit behind the name.
        if (name->len >= h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        if (trv_strncasecmp(start, name->data, name->len) != 0) {
            continue;
        }

        for (p = start + name->len; p < end && *p == ' '; p++) {
            /* void */
        }

        if (p == end || *p != '=') {
            continue;
        }

        for (p++; p < end && *p == ' '; p++) {
            /* void */
        }

        start = p;

        while (p < end && *p != ';') {
            p++;
        }

        value->data = start;
        value->len = p - start;

        return h;
    }

    return NULL;
}

// Finds an argument by name, ignoring case, and points value at its bytes in r->args without
// decoding them. The first match wins. "a=" is found with an empty value, while a bare "a" without
// "=" is not found.
trv_int_t
trv_http_arg(trv_http_request_t *r, u_char *name, size_t len, trv_str_t *value)
{
    u_char *p, *last, *amp;

    if (r->args.len == 0) {
        return TRV_DECLINED;
    }

    p = r->args.data;
    last = p + r->args.len;

    /* p is at the start of one argument */
    while (p < last) {

        // The length test comes first, so that p[len] lies inside the arguments. The "=" at that
        // place rules out longer names: for "a" in "ab=1&a=2", the first argument has 'b' there,
        // and the search goes on behind the "&".
        if ((size_t) (last - p) > len && p[len] == '=' &&
            trv_strncasecmp(p, name, len) == 0) {
            value->data = p + len + 1;

            amp = trv_strlchr(value->data, last, '&');
            value->len = (amp ? amp : last) - value->data;

            return TRV_OK;
        }

        amp = trv_strlchr(p, last, '&');
        if (amp == NULL) {
            break;
        }

        p = amp + 1;
    }

    return TRV_DECLINED;
}

// Cuts uri at its first "?" without copying, so both strings share the same memory. If there is
// none, args->len becomes 0 but args->data keeps its old value, so the length has to be checked
// first.
void
trv_http_split_args(trv_http_request_t *r, trv_str_t *uri, trv_str_t *args)
{
    u_char *p, *last;

    (void) r;

    last = uri->data + uri->len;

    p = trv_strlchr(uri->data, last, '?');

    if (p) {
        uri->len = p - uri->data;
        p++;
        args->len = last - p;
        args->data = p;

    } else {
        args->len = 0;
    }
}
}
