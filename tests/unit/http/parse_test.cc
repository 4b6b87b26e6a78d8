// The HTTP/1 wire parsers: request lines, header lines, the path check of
// HTTP/2 targets, complex-URI normalisation (with the file-name aliases of
// this platform), the safety check of URIs from headers, status lines,
// chunked bodies and the list, cookie and argument lookups.  Every
// incremental parser is also fed the same bytes split at each boundary and
// one byte at a time, and must end exactly as with the whole text.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string
span(const u_char *from, const u_char *to)
{
    if (from == nullptr || to == nullptr || to < from) {
        return "<none>";
    }
    return std::string((const char *) from, to - from);
}

std::string
text(const trv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : "<none>";
}

// every way of delivering n bytes: whole, split once at each boundary, and
// one byte at a time
std::vector<std::vector<size_t>>
feedings(size_t n)
{
    // Each inner list holds growing end offsets, not piece lengths. For n = 3 the result is {3},
    // {1, 3}, {2, 3} and {1, 2, 3}. For n = 1 the byte-wise list would equal the whole text, so it
    // is left out.
    std::vector<std::vector<size_t>> all;
    all.push_back({n});
    for (size_t k = 1; k < n; k++) {
        all.push_back({k, n});
    }
    std::vector<size_t> bytes;
    for (size_t k = 1; k <= n; k++) {
        bytes.push_back(k);
    }
    if (n > 1) {
        all.push_back(bytes);
    }
    return all;
}

// Common ground for the parser tests. The pool owns the connection, the requests and most input
// copies, so nothing is freed until TearDown, and pointers that a parser leaves in a request stay
// usable for the whole test. Log output is collected in lines instead of being written out.
struct ParseFixture : ::testing::Test {
    trv_log_t log{};
    std::vector<std::string> lines;
    trv_pool_t *pool = nullptr;
    trv_connection_t *c = nullptr;

    // The log calls its writer as a plain function, so this has to be static; it finds its fixture
    // again through wdata, which SetUp points at this object.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        ((ParseFixture *) log->wdata)->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        // These globals are filled in only when still zero, so values set earlier in the same
        // process are kept.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }
        // The debug level lets messages of every severity reach record(), which gives weight to a
        // later check that nothing was logged.
        log.log_level = TRV_LOG_DEBUG;
        log.writer = record;
        log.wdata = this;
        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);
        c = trv_pcalloc_type<trv_connection_t>(pool);
        c->log = &log;
        c->pool = pool;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
    }

    // Gives a zeroed request, which is the parsers' starting state. Resumable parsers keep their
    // place in the request between calls, so each separate parse needs a new one, while the pieces
    // of one split input must share it.
    trv_http_request_t *request()
    {
        auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
        r->connection = c;
        r->pool = pool;
        r->method = TRV_HTTP_UNKNOWN;
        r->http_version = TRV_HTTP_VERSION_10;
        return r;
    }

    // Counts the log lines that contain the text, not its occurrences: a line holding it twice
    // still counts once.
    int logged(const std::string &part)
    {
        int n = 0;
        for (auto &l : lines) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }
};

// ---------------------------------------------------------------- request line

struct LineResult {
    trv_int_t rc;
    size_t consumed;
    trv_uint_t method;
    trv_uint_t version;
    std::string request_line, method_name, uri, args, host, schema, ext;
    unsigned complex, quoted, plus, empty_path;

    // Compares all fields, so a split feeding that differs from the whole text in a single flag or
    // pointer range is caught.
    bool operator==(const LineResult &) const = default;
};

// Lets the test framework print a readable result when a comparison fails. The method name, schema
// and extension take part in the comparison but not in this text.
std::ostream &
operator<<(std::ostream &os, const LineResult &l)
{
    return os << "rc " << l.rc << " consumed " << l.consumed << " method "
              << l.method << " version " << l.version << " line ["
              << l.request_line << "] uri [" << l.uri << "] args [" << l.args
              << "] host [" << l.host << "] flags " << l.complex << l.quoted
              << l.plus << l.empty_path;
}

struct RequestLine : ParseFixture {
    // The request of the latest parse() call, kept for tests that look at fields LineResult does
    // not carry.
    trv_http_request_t *last_r = nullptr;

    LineResult parse(const std::string &in, const std::vector<size_t> &cuts)
    {
        // The parser stores pointers into this copy, and last_r is read after parse() has
        // returned, so the bytes have to come from the pool and not from a local buffer.
        auto *data = (u_char *) trv_pnalloc(pool, in.size() + 1);
        trv_memcpy(data, in.data(), in.size());
        trv_http_request_t *r = last_r = request();
        trv_buf_t b{};
        b.start = b.pos = data;
        b.end = data + in.size();
        trv_int_t rc = TRV_AGAIN;
        // Only b.last moves between calls; b.pos and the request carry the progress over. The loop
        // ends at the first answer other than TRV_AGAIN, so an error found early leaves the later
        // cuts unused.
        for (size_t cut : cuts) {
            b.last = data + cut;
            rc = trv_http_parse_request_line(r, &b);
            if (rc != TRV_AGAIN) {
                break;
            }
            // A parser that asks for more must have taken all it was given, or the next call would
            // see some bytes twice.
            EXPECT_EQ(b.pos, b.last);
        }

        LineResult l{};
        l.rc = rc;
        l.consumed = b.pos - data;
        // After an error or an unfinished line the request's pointers may be only partly set, so
        // the result then carries just the code and the position.
        if (rc != TRV_OK) {
            return l;
        }
        l.method = r->method;
        l.version = r->http_version;
        l.request_line = span(r->request_start, r->request_end);
        // method_end points at the last byte of the method, unlike the other end pointers here,
        // which point one past; hence the + 1.
        l.method_name = span(r->request_start, r->method_end + 1);
        l.uri = span(r->uri_start, r->uri_end);
        l.args = r->args_start ? span(r->args_start, r->uri_end) : "";
        l.host = r->host_start ? span(r->host_start, r->host_end) : "";
        l.schema = r->schema_start ? span(r->schema_start, r->schema_end) : "";
        // args_start is the byte behind the question mark, so one less is the mark itself, where
        // the extension has to stop: "/a/b.tar.gz?x.y" gives "gz".
        l.ext = r->uri_ext ? span(r->uri_ext, r->args_start ? r->args_start - 1
                                                            : r->uri_end)
                           : "";
        l.complex = r->complex_uri;
        l.quoted = r->quoted_uri;
        l.plus = r->plus_in_uri;
        l.empty_path = r->empty_path_in_uri;
        return l;
    }

    // the whole text, and every split of it, give the same result
    LineResult parse_all(const std::string &in)
    {
        LineResult whole = parse(in, {in.size()});
        for (auto &cuts : feedings(in.size())) {
            LineResult split = parse(in, cuts);
            EXPECT_EQ(split, whole) << "split feeding of [" << in << "]";
        }
        // Parses the whole text once more so that last_r belongs to the unsplit input and not to
        // the last split feeding.
        return parse(in, {in.size()});
    }
};

TEST_F(RequestLine, Table)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        trv_uint_t method = 0, version = 0;
        std::string uri = "", args = "", host = "", schema = "";
    };
    // Versions are written as major * 1000 + minor: HTTP/1.1 is 1001, and a line without a
    // protocol part counts as 0.9, which is 9. Rows that end in an error give the code alone,
    // because the other columns are not compared for them. An absolute target without a path
    // expects "/" when nothing follows the host, but "?a=1" when arguments do.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/"},
        {"\r\n\r\nGET /a HTTP/1.0\r\n", TRV_OK, TRV_HTTP_GET, 1000, "/a"},
        {"\n\nHEAD /a HTTP/1.0\n", TRV_OK, TRV_HTTP_HEAD, 1000, "/a"},
        {"GET   /x   HTTP/1.1  \r\n", TRV_OK, TRV_HTTP_GET, 1001, "/x"},
        {"GET /p?a=1&b HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/p?a=1&b",
         "a=1&b"},
        {"GET /\xff\xfe\x80 HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001,
         "/\xff\xfe\x80"},
        {"ABCDEFGHIJKLMNOPQRST / HTTP/1.1\r\n", TRV_OK, TRV_HTTP_UNKNOWN, 1001,
         "/"},
        {"X-_Y / HTTP/1.1\r\n", TRV_OK, TRV_HTTP_UNKNOWN, 1001, "/"},
        // versions
        // the minor version is one digit
        {"GET / HTTP/1.10\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.100\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.2\r\n", TRV_OK, TRV_HTTP_GET, 1002, "/"},
        {"GET / HTTP/1.9\r\n", TRV_OK, TRV_HTTP_GET, 1009, "/"},
        {"GET / HTTP/1.0\n", TRV_OK, TRV_HTTP_GET, 1000, "/"},
        {"GET / HTTP/1.1\r\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.:\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1./\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GETS / HTTP/1.1\r\n", TRV_OK, TRV_HTTP_UNKNOWN, 1001, "/"},
        {"GET\t/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_METHOD},
        {"GET / HTTP/1.1000\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/2.0\r\n", TRV_HTTP_PARSE_INVALID_VERSION},
        {"GET / HTTP/10.0\r\n", TRV_HTTP_PARSE_INVALID_VERSION},
        {"GET / HTTP/0.9\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.1x\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.1\rX", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTTP/1.1 x\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / http/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET / HTXP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        // HTTP/0.9: GET only
        {"GET /old\r\n", TRV_OK, TRV_HTTP_GET, 9, "/old"},
        {"GET /old\n", TRV_OK, TRV_HTTP_GET, 9, "/old"},
        {"GET /o.d?x  \r\n", TRV_OK, TRV_HTTP_GET, 9, "/o.d?x", "x"},
        {"POST /old\r\n", TRV_HTTP_PARSE_INVALID_09_METHOD},
        {"HEAD /\r\n", TRV_HTTP_PARSE_INVALID_09_METHOD},
        // methods
        // a token no method of this server looks like is not implemented;
        // a method that is no token is malformed
        {"get / HTTP/1.1\r\n", TRV_HTTP_PARSE_UNKNOWN_METHOD},
        {"Get / HTTP/1.1\r\n", TRV_HTTP_PARSE_UNKNOWN_METHOD},
        {"G3T / HTTP/1.1\r\n", TRV_HTTP_PARSE_UNKNOWN_METHOD},
        {"M.SEARCH~ / HTTP/1.1\r\n", TRV_HTTP_PARSE_UNKNOWN_METHOD},
        {"G@T / HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_METHOD},
        {"GE\x80T / HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_METHOD},
        {"(GET) / HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_METHOD},
        {" GET / HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_METHOD},
        {"\x16\x03\x01", TRV_HTTP_PARSE_INVALID_METHOD},
        // targets
        {"GET x HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET * HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"OPTIONS * HTTP/1.1\r\n", TRV_OK, TRV_HTTP_OPTIONS, 1001, "*"},
        {"OPTIONS *x HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"OPTIONS *\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET /a\x01 HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET /a\tb HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET /a/\x7f HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET /a?\x00 HTTP/1.1\r\n"s, TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET /a b HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        // absolute targets
        {"GET http://Example.COM:8080/p?q HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET,
         1001, "/p?q", "q", "Example.COM:8080", "http"},
        {"GET http://h HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/", "", "h",
         "http"},
        {"GET http://h:/ HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/", "",
         "h:", "http"},
        {"GET HTTPS://h?a=1 HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "?a=1",
         "a=1", "h", "HTTPS"},
        // a scheme other than http and https is not served here
        {"GET ftp://h/x HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET svn+ssh://h?a=1 HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET httpx://h/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET http://[::1]:80/x HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/x",
         "", "[::1]:80", "http"},
        {"GET http://[v1.a_b~]/ HTTP/1.1\r\n", TRV_OK, TRV_HTTP_GET, 1001, "/",
         "", "[v1.a_b~]", "http"},
        {"GET http:/h/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET 1http://h/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET http://h_x/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET http://[::1/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET http://[::1]x/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"GET http://h:8x/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        // CONNECT names an authority with a port, nothing else
        {"CONNECT example.com:443 HTTP/1.1\r\n", TRV_OK, TRV_HTTP_CONNECT, 1001,
         "/", "", "example.com:443"},
        {"CONNECT [::1]:443 HTTP/1.1\r\n", TRV_OK, TRV_HTTP_CONNECT, 1001, "/",
         "", "[::1]:443"},
        {"CONNECT example.com HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT example.com: HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT [::1] HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT h:443/ HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT /x HTTP/1.1\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT h:443\r\n", TRV_HTTP_PARSE_INVALID_REQUEST},
        {"CONNECT h:443 \r\n", TRV_HTTP_PARSE_INVALID_09_METHOD},
    };

    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        LineResult l = parse_all(k.in);
        EXPECT_EQ(l.rc, k.rc);
        if (k.rc != TRV_OK) {
            continue;
        }
        EXPECT_EQ(l.method, k.method);
        EXPECT_EQ(l.version, k.version);
        EXPECT_EQ(l.uri, k.uri);
        EXPECT_EQ(l.args, k.args);
        EXPECT_EQ(l.host, k.host);
        EXPECT_EQ(l.schema, k.schema);
        // Blank lines before the request, repeated spaces and the line end all count as consumed,
        // so the position must be the end of the input.
        EXPECT_EQ(l.consumed, k.in.size());
    }
}

TEST_F(RequestLine, KnownMethodsAreDistinctBits)
{
    const std::pair<const char *, trv_uint_t> methods[] = {
        {"GET", TRV_HTTP_GET},
        {"HEAD", TRV_HTTP_HEAD},
        {"POST", TRV_HTTP_POST},
        {"PUT", TRV_HTTP_PUT},
        {"DELETE", TRV_HTTP_DELETE},
        {"MKCOL", TRV_HTTP_MKCOL},
        {"COPY", TRV_HTTP_COPY},
        {"MOVE", TRV_HTTP_MOVE},
        {"OPTIONS", TRV_HTTP_OPTIONS},
        {"PROPFIND", TRV_HTTP_PROPFIND},
        {"PROPPATCH", TRV_HTTP_PROPPATCH},
        {"LOCK", TRV_HTTP_LOCK},
        {"UNLOCK", TRV_HTTP_UNLOCK},
        {"PATCH", TRV_HTTP_PATCH},
        {"TRACE", TRV_HTTP_TRACE},
    };
    trv_uint_t seen = 0;
    for (auto &[name, bit] : methods) {
        // The s suffix makes the right side a std::string, so the plus joins text instead of
        // adding to a char pointer.
        std::string in = name + " / HTTP/1.1\r\n"s;
        LineResult l = parse(in, {in.size()});
        EXPECT_EQ(l.rc, TRV_OK) << name;
        EXPECT_EQ(l.method, bit) << name;
        EXPECT_EQ(l.method_name, name);
        // A bit already in seen would mean that two methods overlap, and a mask built from several
        // methods could then no longer tell them apart.
        EXPECT_EQ(seen & bit, 0u);
        seen |= bit;
    }
    // same lengths as known names, other letters
    EXPECT_EQ(parse("GOT / HTTP/1.1\r\n", {16}).method, TRV_HTTP_UNKNOWN);
    // The cut is the full length of the input: 7 letters, " / " and "HTTP/1.1" with CR LF make 7 +
    // 3 + 8 + 2 = 20.
    EXPECT_EQ(parse("CONNECX / HTTP/1.1\r\n", {20}).method, TRV_HTTP_UNKNOWN);
}

TEST_F(RequestLine, PathFindings)
{
    // what the request-line parser tells the normalisation about the path
    struct Case {
        const char *path;
        unsigned complex, quoted, plus;
        std::string ext;
    };
    // complex asks for the full normalisation, quoted says that a percent escape was seen in the
    // path, and plus notes a "+". Dots and slashes count in the path only, so "/a?x/../y" stays
    // plain, whereas a "#" makes the URI complex even behind the question mark. An extension is
    // what follows the last dot of the last segment: "/a.b/c" has none.
    const Case cases[] = {
        {"/a/b.html", 0, 0, 0, "html"},
        {"/a.b/c", 0, 0, 0, ""},
        {"/a/b.tar.gz?x.y", 0, 0, 0, "gz"},
        {"/a+b", 0, 0, 1, ""},
        {"/+", 0, 0, 1, ""},
        {"/a/./b", 1, 0, 0, ""},
        {"/a/../b", 1, 0, 0, ""},
        {"/a//b", 1, 0, 0, ""},
        {"/a\\b", 1, 0, 0, ""},
        {"/\\b", 1, 0, 0, ""},
        {"/a./b", 1, 0, 0, ""},
        {"/.hidden", 1, 0, 0, ""},
        {"/a#frag", 1, 0, 0, ""},
        {"/a?b#c", 1, 0, 0, ""},
        {"/a?x/../y", 0, 0, 0, ""},
        {"/a%2fb", 0, 1, 0, ""},
        {"/%41", 0, 1, 0, ""},
        {"/file.php::$DATA", 0, 0, 0, "php::$DATA"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.path);
        LineResult l = parse_all("GET "s + k.path + " HTTP/1.1\r\n");
        ASSERT_EQ(l.rc, TRV_OK);
        EXPECT_EQ(l.complex, k.complex);
        EXPECT_EQ(l.quoted, k.quoted);
        EXPECT_EQ(l.plus, k.plus);
        // For complex or quoted paths the extension is worked out again from the normalised path,
        // so the value found on the raw line is not compared.
        if (!k.complex && !k.quoted) {
            EXPECT_EQ(l.ext, k.ext);
        }
    }
}

TEST_F(RequestLine, RequestLineBoundsAndProtocol)
{
    const std::string in = "\r\nPUT /x?y HTTP/1.1   \r\n";
    LineResult l = parse_all(in);
    ASSERT_EQ(l.rc, TRV_OK);
    // The bounds leave out the blank line in front and the CR LF behind, but keep the spaces after
    // the protocol.
    EXPECT_EQ(l.request_line, "PUT /x?y HTTP/1.1   ");
    EXPECT_EQ(l.method_name, "PUT");
    EXPECT_EQ(span(last_r->http_protocol.data, last_r->request_end),
              "HTTP/1.1   ");

    // the parser stops behind the line, leaving the next one alone
    l = parse("GET / HTTP/1.0\r\nHost: x\r\n", {25});
    EXPECT_EQ(l.rc, TRV_OK);
    // The first line is 14 bytes and its CR LF, 16 in all; the 9 bytes of the Host line stay in
    // the buffer.
    EXPECT_EQ(l.consumed, 16u);

    // a line with a bare LF ends at the LF
    l = parse("GET /z HTTP/1.0\n", {16});
    EXPECT_EQ(l.request_line, "GET /z HTTP/1.0");
}

// ---------------------------------------------------------------- header lines

struct HeaderResult {
    trv_int_t rc;
    size_t consumed;
    std::string name, value, lowcase;
    trv_uint_t hash;
    trv_uint_t lowcase_index;
    unsigned invalid;
    std::string bad; // the line up to the offending byte, for result 14

    // bad and lowcase_index take part too, so split feedings must agree on the offending byte and
    // on the state of the lower-cased copy.
    bool operator==(const HeaderResult &) const = default;
};

std::ostream &
operator<<(std::ostream &os, const HeaderResult &h)
{
    return os << "rc " << h.rc << " consumed " << h.consumed << " [" << h.name
              << "]: [" << h.value << "] lc [" << h.lowcase << "] hash "
              << h.hash << " invalid " << h.invalid;
}

// Drives the header-line parser on one line at a time. A line counts as a client's by default;
// setting upstream makes it a backend's, for which the parser is more lenient. The underscores
// flag says whether "_" is an ordinary name byte.
struct HeaderLine : ParseFixture {
    HeaderResult parse(const std::string &in, const std::vector<size_t> &cuts,
                       bool underscores = false, bool upstream = false)
    {
        auto *data = (u_char *) trv_pnalloc(pool, in.size() + 1);
        trv_memcpy(data, in.data(), in.size());
        trv_http_request_t *r = request();
        if (upstream) {
            r->upstream = (trv_http_upstream_t *) data; // only tested for null
        }
        trv_buf_t b{};
        b.start = b.pos = data;
        trv_int_t rc = TRV_AGAIN;
        for (size_t cut : cuts) {
            b.last = data + cut;
            // The same request goes into each call, since it holds the parser's state together
            // with the hash and lower-cased name built so far.
            rc = trv_http_parse_header_line(r, &b, underscores);
            if (rc != TRV_AGAIN) {
                break;
            }
        }
        HeaderResult h{};
        h.rc = rc;
        h.consumed = b.pos - data;
        if (rc == TRV_OK) {
            h.name = span(r->header_name_start, r->header_name_end);
            h.value = span(r->header_start, r->header_end);
            h.hash = r->header_hash;
            h.lowcase_index = r->lowcase_index;
            // lowcase_index says how many bytes of the copy belong to the current round, and the
            // cap of 32 keeps the read bounded even if the index were wrong.
            h.lowcase = std::string((char *) r->lowcase_header,
                                    std::min<size_t>(r->lowcase_index, 32));
            h.invalid = r->invalid_header;
        }
        if (rc == TRV_HTTP_PARSE_INVALID_HEADER) {
            // On this error header_end points at the offending byte. As span() leaves the end out,
            // bad holds what was accepted before it.
            h.bad = span(r->header_name_start, r->header_end);
        }
        return h;
    }

    HeaderResult parse_all(const std::string &in, bool underscores = false,
                           bool upstream = false)
    {
        // The whole text is the reference, and each split must give an equal result, errors
        // included: the offending byte has to be the same one however the input arrives.
        HeaderResult whole = parse(in, {in.size()}, underscores, upstream);
        for (auto &cuts : feedings(in.size())) {
            EXPECT_EQ(parse(in, cuts, underscores, upstream), whole)
                << "split feeding of [" << in << "]";
        }
        return whole;
    }
};

TEST_F(HeaderLine, Table)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        std::string name = "", value = "";
        unsigned invalid = 0;
    };
    // Three outcomes have to be told apart. "X-A: 1" is a good header, "X.Dot: 1" is returned as
    // TRV_OK with the invalid mark so that the caller can decide, and "X-Odd@Name: 1" is refused
    // outright. Underscores are not allowed in this table, so "X_Under" gets the mark. CRs before
    // the final LF are tolerated and are not part of the value, but a CR followed by anything else
    // is an error.
    const Case cases[] = {
        {"Host: example.com\r\n", TRV_OK, "Host", "example.com"},
        {"Host:example.com\n", TRV_OK, "Host", "example.com"},
        {"X-A:   spaced   value  \r\n", TRV_OK, "X-A", "spaced   value"},
        // spaces and tabs around a value are not part of it, inside they are
        {"X-Tab:\ta\tb \r\n", TRV_OK, "X-Tab", "a\tb"},
        {"Host:\tlocalhost\t\r\n", TRV_OK, "Host", "localhost"},
        {"X: \t a \t b\t \n", TRV_OK, "X", "a \t b"},
        {"X-Ctl: a\x01\x7f\xff\r\n", TRV_OK, "X-Ctl", "a\x01\x7f\xff"},
        // long runs: control bytes other than the stops, and UTF-8, are
        // value bytes wherever they fall
        {"X: 01234567\x01"
         "89abcdef\x1f"
         "0123456789 x\r\n",
         TRV_OK, "X",
         "01234567\x01"
         "89abcdef\x1f"
         "0123456789 x"},
        {"X: \xc3\xa9\xe2\x82\xac\x80\xff\xfe\xfd 0123456\t\r\n", TRV_OK, "X",
         "\xc3\xa9\xe2\x82\xac\x80\xff\xfe\xfd 0123456"},
        {"X-Empty:\r\n", TRV_OK, "X-Empty", ""},
        {"X-Empty:   \r\n", TRV_OK, "X-Empty", ""},
        {"X: v\r\r\r\n", TRV_OK, "X", "v"},
        // each way a line ends right after the colon, the spaces or the value
        {"X:\n", TRV_OK, "X", ""},
        {"X:\r\r\n", TRV_OK, "X", ""},
        {"X: \t \n", TRV_OK, "X", ""},
        {"X:v\n", TRV_OK, "X", "v"},
        {"X:v \r\r\n", TRV_OK, "X", "v"},
        {"X:\x01\r\n", TRV_OK, "X", "\x01"},
        {"X:\xff v\r\n", TRV_OK, "X", "\xff v"},
        // token bytes that no known name holds mark the line invalid
        {"X.Dot: 1\r\n", TRV_OK, "X.Dot", "1", 1},
        {"!~: 1\r\n", TRV_OK, "!~", "1", 1},
        {"X_Under: 1\r\n", TRV_OK, "X_Under", "1", 1},
        {"_X: 1\r\n", TRV_OK, "_X", "1", 1},
        // end of the header block
        {"\r\n", TRV_HTTP_PARSE_HEADER_DONE},
        {"\n", TRV_HTTP_PARSE_HEADER_DONE},
        // invalid lines
        {" Folded: x\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"\tX: y\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {":x\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X Y: 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X : 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        // a client's line without a colon or with a byte no token holds
        {"NoColon\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"NoColon\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X-Odd@Name: 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"@: 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X(y): 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X\x80: 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X\x7f: 1\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: a\0b\r\n"s, TRV_HTTP_PARSE_INVALID_HEADER},
        {"X:\0\r\n"s, TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: a \0\r\n"s, TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: v\rZ", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X:\rZ", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: \t\rZ", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: v \rZ", TRV_HTTP_PARSE_INVALID_HEADER},
        {"X: \t\0v\r\n"s, TRV_HTTP_PARSE_INVALID_HEADER},
        {"\r\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
        // a line not yet whole waits for more
        {"X:", TRV_AGAIN},
        {"X: \t", TRV_AGAIN},
        {"X: v", TRV_AGAIN},
        {"X: v\r", TRV_AGAIN},
        {"\r", TRV_AGAIN},
        {"\rX", TRV_HTTP_PARSE_INVALID_HEADER},
        {"HTTP/1.1 200 OK\r\n", TRV_HTTP_PARSE_INVALID_HEADER},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        HeaderResult h = parse_all(k.in);
        EXPECT_EQ(h.rc, k.rc);
        if (k.rc == TRV_OK) {
            EXPECT_EQ(h.name, k.name);
            EXPECT_EQ(h.value, k.value);
            EXPECT_EQ(h.invalid, k.invalid);
            EXPECT_EQ(h.consumed, k.in.size());
        }
        // The end of the header block carries no name or value, but its line end must be consumed,
        // or the body would start with it.
        if (k.rc == TRV_HTTP_PARSE_HEADER_DONE) {
            EXPECT_EQ(h.consumed, k.in.size());
        }
    }
}

TEST_F(HeaderLine, ValueEndsWhereverItsLastByteFalls)
{
    // values are read a word at a time: a stop byte at any offset of one
    for (size_t n = 1; n <= 18; n++) {
        // Lengths from 1 to 18 run past two eight-byte words, so the byte that ends the value
        // falls at each offset of a word, and the trailing-space and inner-tab forms move along
        // with it.
        std::string v(n, 'v');
        SCOPED_TRACE(n);
        EXPECT_EQ(parse_all("X: " + v + "\r\n").value, v);
        EXPECT_EQ(parse_all("X: " + v + " \t\r\n").value, v);
        EXPECT_EQ(parse_all("X: " + v + "\tw\n").value, v + "\tw");
        // Without the s suffix the literal would end at its zero byte and the bad input would
        // never reach the parser.
        EXPECT_EQ(parse_all("X: " + v + "\0w\r\n"s).bad, "X: " + v);
    }
}

TEST_F(HeaderLine, OffendingByteIsMarked)
{
    // The space is the offending byte here, so only the "X" before it is reported.
    EXPECT_EQ(parse_all("X Y: 1\r\n").bad, "X");
    EXPECT_EQ(parse_all("Name: a\0b\r\n"s).bad, "Name: a");
    // The CR itself is accepted as a possible line end; it is the "Z" behind it that offends, so
    // the reported text includes the CR.
    EXPECT_EQ(parse_all("Name: v\rZ").bad, "Name: v\r");
}

TEST_F(HeaderLine, HashAndLowerCasedName)
{
    u_char name[] = "Content-Length";
    HeaderResult h = parse_all("Content-Length: 5\r\n");
    // The parser builds its hash byte by byte while reading, and it has to equal the library's
    // hash of the lower-cased name, because lookups compare the two. sizeof counts the terminating
    // zero, hence the - 1.
    EXPECT_EQ(h.hash, trv_hash_key_lc(name, sizeof(name) - 1));
    EXPECT_EQ(h.lowcase, "content-length");
    EXPECT_EQ(h.lowcase_index, 14u);

    // underscores: part of the name when allowed, else left out of both
    u_char under[] = "x_under";
    h = parse_all("X_Under: 1\r\n", true);
    EXPECT_EQ(h.invalid, 0u);
    EXPECT_EQ(h.lowcase, "x_under");
    EXPECT_EQ(h.hash, trv_hash_key_lc(under, 7));
    // The name has 7 bytes but only 6 reach the copy, so the index is 6.
    h = parse_all("X_Under: 1\r\n", false);
    EXPECT_EQ(h.invalid, 1u);
    EXPECT_EQ(h.lowcase, "xunder");
    EXPECT_NE(h.lowcase_index, 7u); // the caller lower-cases the key again

    // a name of 32 bytes or more wraps the index, so it never matches the
    // name's length and the caller lower-cases the key itself
    for (size_t n : {31, 32, 33, 40, 65}) {
        std::string longname(n, 'N');
        h = parse_all(longname + ": v\r\n");
        // For 40 bytes the index is 40 - 32 = 8 and the copy holds the last 8 letters, written
        // over the first ones. At exactly 32 the index is 0 and the copy reads as empty. The name
        // and the hash still cover all the bytes.
        EXPECT_EQ(h.lowcase_index, n % 32);
        EXPECT_EQ(h.lowcase, std::string(n % 32, 'n'));
        EXPECT_EQ(h.name.size(), n);
        EXPECT_EQ(h.hash, trv_hash_key_lc((u_char *) longname.data(), n));
    }
}

TEST_F(HeaderLine, NamesOfEveryLengthAndWhereTheyStop)
{
    // lengths around the four-byte rounds and the lower-cased copy's wrap,
    // each cut short by a byte that ends or spoils the name at every place
    const std::string alphabet = "Ab-9zQ0-yXw1";
    for (size_t len = 1; len <= 40; len++) {
        std::string name;
        for (size_t j = 0; j < len; j++) {
            // Starting at a place that depends on the length shifts the pattern, so capitals,
            // digits and hyphens fall at different offsets from one length to the next.
            name += alphabet[(len + j) % alphabet.size()];
        }
        HeaderResult h = parse_all(name + ": v\r\n");
        ASSERT_EQ(h.rc, TRV_OK) << name;
        EXPECT_EQ(h.name, name);
        EXPECT_EQ(h.hash, trv_hash_key_lc((u_char *) name.data(), len));
        EXPECT_EQ(h.lowcase_index, len % 32);
        std::string lower = name;
        for (auto &ch : lower) {
            ch = (char) tolower((u_char) ch);
        }
        // Below 32 bytes the copy is the whole name. From 32 on only the second round is left: a
        // name of 40 bytes expects its bytes 32 to 39, and one of 32 expects nothing.
        EXPECT_EQ(h.lowcase, lower.substr(len < 32 ? 0 : 32, len % 32)) << name;

        // Starts at 1 so that the name always keeps an ordinary first byte; bad first bytes have
        // their own rows in the table above.
        for (size_t at = 1; at < len; at++) {
            for (char stop : {'_', '@', '.'}) {
                // parse_all() checks every split feeding against the whole
                std::string in = name;
                in[at] = stop;
                // Underscores are allowed just for the "_" rounds, which makes it an ordinary byte
                // that counts in the hash. The dot keeps the line but marks it invalid.
                HeaderResult cut = parse_all(in + ": v\r\n", stop == '_');
                // With "@" the line is refused, so nothing is left to compare here; the agreement
                // between split feedings was already checked inside parse_all().
                if (cut.rc == TRV_OK) {
                    EXPECT_EQ(cut.name, in);
                    EXPECT_EQ(cut.invalid, stop == '.' ? 1u : 0u);
                    if (stop == '_') {
                        EXPECT_EQ(cut.hash,
                                  trv_hash_key_lc((u_char *) in.data(), len));
                    }
                }
            }
        }
    }
}

TEST_F(HeaderLine, StatusLineInsideBackendHeadersIsSkipped)
{
    // One call passes over the status line and returns the header behind it. The same status line
    // from a client, with no upstream set, is an invalid header, as the last row of the table
    // shows.
    HeaderResult h = parse_all("HTTP/1.1 200 OK\r\nX-Next: 1\r\n", false, true);
    EXPECT_EQ(h.rc, TRV_OK);
    EXPECT_EQ(h.name, "X-Next");
    EXPECT_EQ(h.value, "1");

    // only a name of exactly "HTTP" starts one
    h = parse_all("HTTPS/1 x\r\n", false, true);
    EXPECT_EQ(h.rc, TRV_HTTP_PARSE_INVALID_HEADER);
}

TEST_F(HeaderLine, BackendLinesAreTakenAsTheyCome)
{
    // a backend's line without a colon is a header without a value, and
    // odd bytes in its name only mark it invalid
    HeaderResult h = parse_all("NoColon\r\n", false, true);
    EXPECT_EQ(h.rc, TRV_OK);
    EXPECT_EQ(h.name, "NoColon");
    EXPECT_EQ(h.value, "");

    // The table refuses this very name when it comes from a client; here the line is kept with its
    // value and only marked.
    h = parse_all("X-Odd@Name:\tv\t\r\n", false, true);
    EXPECT_EQ(h.rc, TRV_OK);
    EXPECT_EQ(h.value, "v");
    EXPECT_EQ(h.invalid, 1u);
}

TEST_F(HeaderLine, BlockOfLines)
{
    // the parser resumes line after line from where the last one ended
    const std::string in = "A: 1\r\nB:2\nC:\r\n\r\nbody";
    auto *data = (u_char *) trv_pnalloc(pool, in.size());
    trv_memcpy(data, in.data(), in.size());
    trv_http_request_t *r = request();
    trv_buf_t b{};
    b.pos = data;
    b.last = data + in.size();

    std::vector<std::string> seen;
    trv_int_t rc;
    // One request serves all the lines, so the parser has to start its name, value and hash afresh
    // after each TRV_OK. The pointers are overwritten by the next call, which is why the texts are
    // copied inside the loop.
    while ((rc = trv_http_parse_header_line(r, &b, 0)) == TRV_OK) {
        seen.push_back(span(r->header_name_start, r->header_name_end) + "=" +
                       span(r->header_start, r->header_end));
    }
    EXPECT_EQ(rc, TRV_HTTP_PARSE_HEADER_DONE);
    EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "B=2", "C="}));
    // The blank line is consumed with the block, so the position is at the first byte of the body.
    EXPECT_EQ(span(b.pos, b.last), "body");
}

// ------------------------------------------------------------- HTTP/2 paths

TEST_F(ParseFixture, Http2PathCheck)
{
    struct Case {
        std::string path;
        trv_int_t rc;
        unsigned complex = 0, quoted = 0, plus = 0;
        std::string args = "";
        const char *ext = nullptr; // null: not looked at
    };
    // This check gets a complete path between two pointers, so there is no TRV_AGAIN and no split
    // feeding. Spaces and control bytes are errors even in the arguments, as no line syntax is
    // left for them to end. A "#" marks the path complex and, behind the question mark, stays in
    // the raw arguments: "/a?x#y" gives "x#y".
    const Case cases[] = {
        {"", TRV_OK},
        {"/", TRV_OK},
        {"/a/b.c", TRV_OK},
        {"/a/./b", TRV_OK, 1},
        {"/a./b", TRV_OK, 1},
        {"/a\\b", TRV_OK, 1},
        {"/a%20", TRV_OK, 0, 1},
        {"/a+b", TRV_OK, 0, 0, 1},
        {"/a?x=1", TRV_OK, 0, 0, 0, "x=1"},
        {"/a?x#y", TRV_OK, 1, 0, 0, "x#y"},
        {"a", TRV_ERROR},
        {"*", TRV_ERROR},
        {"/a b", TRV_ERROR},
        {"/a?b c", TRV_ERROR},
        {"/a\tb", TRV_ERROR},
        {"/a\x7f", TRV_ERROR},
        {"/a\r\n", TRV_ERROR},
        // runs of usual bytes, and what ends them
        {"/abcdefgh.ijk", TRV_OK, 0, 0, 0, "", "ijk"},
        {"/a.b.c", TRV_OK, 0, 0, 0, "", "c"},
        {"/dir.x/file", TRV_OK, 0, 0, 0, "", ""},
        {"/\xc3\xa9t\xc3\xa9.txt", TRV_OK, 0, 0, 0, "", "txt"},
        {"/abcdefgh.ijk?q.r", TRV_OK, 0, 0, 0, "q.r", "ijk"},
        {"/abcdefgh#frag", TRV_OK, 1},
        {"/abcdefgh%41", TRV_OK, 0, 1},
        {"/abcdefgh+ijkl", TRV_OK, 0, 0, 1},
        {"/abcdefgh\\ijkl", TRV_OK, 1},
        {"/abcdefgh./x", TRV_OK, 1},
        {"/abcdefgh\x01", TRV_ERROR},
        {"/abcdefgh/ijklm\x7f", TRV_ERROR},
        {"/abcd efgh", TRV_ERROR},
        {"/abcdefgh\0"s, TRV_ERROR},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.path);
        trv_http_request_t *r = request();
        // Holds exactly the path's bytes with no terminator behind them, so the parser has only
        // uri_end to tell it where to stop.
        std::vector<u_char> data(k.path.begin(), k.path.end());
        r->uri_start = data.data();
        r->uri_end = data.data() + data.size();
        EXPECT_EQ(trv_http_parse_uri(r), k.rc);
        if (k.rc != TRV_OK) {
            continue;
        }
        EXPECT_EQ(r->complex_uri, k.complex);
        EXPECT_EQ(r->quoted_uri, k.quoted);
        EXPECT_EQ(r->plus_in_uri, k.plus);
        EXPECT_EQ(r->args_start ? span(r->args_start, r->uri_end) : "", k.args);
        // The extension is compared just in rows that name one; an empty string there demands that
        // none was found, as for "/dir.x/file".
        if (k.ext) {
            u_char *ext_end = r->args_start ? r->args_start - 1 : r->uri_end;
            EXPECT_EQ(r->uri_ext ? span(r->uri_ext, ext_end) : "", k.ext);
        }
    }
}

// ------------------------------------------------------------- complex URIs

struct ComplexUri : ParseFixture {
    struct Result {
        trv_int_t rc;
        std::string uri, args, exten;
        unsigned plus;
    };

    // as request reading does: parse the line, then normalise into a buffer
    // of exactly the raw path's size (heap, so overruns are caught)
    Result normalise(const std::string &target, bool merge = true)
    {
        std::string line = "GET " + target + " HTTP/1.1\r\n";
        auto *data = (u_char *) trv_pnalloc(pool, line.size());
        trv_memcpy(data, line.data(), line.size());
        trv_http_request_t *r = request();
        trv_buf_t b{};
        b.pos = data;
        b.last = data + line.size();
        // Normalising needs the path pointers and flags set by the line parser, so the line must
        // be accepted first. The normaliser then runs in any case, even for a plain path where the
        // flags do not ask for it.
        EXPECT_EQ(trv_http_parse_request_line(r, &b), TRV_OK) << target;

        // The raw path ends before the question mark; arguments are never written to the output.
        size_t len =
            (r->args_start ? r->args_start - 1 : r->uri_end) - r->uri_start;
        std::vector<u_char> out(len + r->empty_path_in_uri);
        r->uri.data = out.data();

        Result res{};
        res.rc = trv_http_parse_complex_uri(r, merge);
        if (res.rc != TRV_OK) {
            return res;
        }
        EXPECT_LE(r->uri.len, out.size());
        // uri_ext must not keep pointing at the raw line once the path is rewritten; by now the
        // extension has been handed over in exten.
        EXPECT_EQ(r->uri_ext, nullptr);
        res.uri = std::string((char *) r->uri.data, r->uri.len);
        // Arguments can be reported in two ways: as pointers into the raw line, or as a string in
        // r->args when args_start gives nothing to read. Looking at both lets "/a?x=1#frag" expect
        // "x=1" without the fragment, whichever way is used.
        if (r->args_start && r->args_start < r->uri_end) {
            res.args = span(r->args_start, r->uri_end);
        } else if (r->args.data) {
            res.args = text(r->args);
        }
        res.exten = r->exten.data ? text(r->exten) : "";
        res.plus = r->plus_in_uri;
        return res;
    }
};

TEST_F(ComplexUri, Table)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        std::string uri = "", args = "", exten = "";
    };
    const trv_int_t bad = TRV_HTTP_PARSE_INVALID_REQUEST;
    // Escapes are decoded before dots and slashes are judged, so "/a/%2e%2e/b" climbs to "/b" and
    // "/%2e%2e/x" is refused for leaving the root. Decoding happens once: "/a%2541" becomes
    // "/a%41" and not "/aA". A decoded "?" or "#" is a plain path byte and starts no arguments,
    // and the arguments themselves stay encoded. A path that ends in a dot segment keeps its
    // slash: "/a/b/.." is "/a/".
    const Case cases[] = {
        // dot segments
        {"/a/./b/../c", TRV_OK, "/a/c"},
        {"/a/b/..", TRV_OK, "/a/"},
        {"/a/.", TRV_OK, "/a/"},
        {"/./", TRV_OK, "/"},
        {"/a/b/../../c.txt", TRV_OK, "/c.txt", "", "txt"},
        {"/..", bad},
        {"/../a", bad},
        {"/a/../..", bad},
        {"/a/../../b", bad},
        {"/.../a", TRV_OK, "/.../a"},
        {"/a/..b/c", TRV_OK, "/a/..b/c"},
        // slashes and backslashes
        {"//a", TRV_OK, "/a"},
        {"/a//b///c", TRV_OK, "/a/b/c"},
        {"/a\\b", TRV_OK, "/a/b"},
        {"/a\\\\b", TRV_OK, "/a/b"},
        {"/a/\\b", TRV_OK, "/a/b"},
        {"/a\\", TRV_OK, "/a"},
        {"/a\\?x", TRV_OK, "/a", "x"},
        {"/a\\..\\..\\b", bad},
        {"/a\\b\\..\\c", TRV_OK, "/a/c"},
        // escapes
        {"/a%2fb", TRV_OK, "/a/b"},
        {"/a%2F..%2Fb", TRV_OK, "/b"},
        {"/a/%2e%2e/b", TRV_OK, "/b"},
        {"/%2e%2e/x", bad},
        {"/%2E%2e%5cx", bad},
        {"/a%5cb", TRV_OK, "/a/b"},
        {"/a%41%62", TRV_OK, "/aAb"},
        {"/a%25b", TRV_OK, "/a%b"},
        {"/a%2541", TRV_OK, "/a%41"},
        {"/a%23b", TRV_OK, "/a#b"},
        {"/a%3Fb?c", TRV_OK, "/a?b", "c"},
        {"/%2e%25", TRV_OK, "/.%"},
        {"/a%00b", bad},
        {"/a%zz", bad},
        {"/a%4", bad},
        {"/a%", bad},
        {"/a%4g", bad},
        {"/%c3%a9", TRV_OK, "/\xc3\xa9"},
        // arguments and fragments
        {"/a?x=1#frag", TRV_OK, "/a", "x=1"},
        {"/a/./?x", TRV_OK, "/a/", "x"},
        {"/a/..?x", TRV_OK, "/", "x"},
        {"/a/.#f", TRV_OK, "/a/"},
        {"/a/b/..#f", TRV_OK, "/a/"},
        {"/a#f?x", TRV_OK, "/a"},
        {"/%41?b%2fc", TRV_OK, "/A", "b%2fc"},
        {"http://h?q=1", TRV_OK, "/", "q=1"},
        // extensions follow the normalised path
        {"/a.b/./c.html", TRV_OK, "/a.b/c.html", "", "html"},
        {"/x.txt/.", TRV_OK, "/x.txt/", "", ""},
        {"/d/%66.gz", TRV_OK, "/d/f.gz", "", "gz"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        Result res = normalise(k.in);
        EXPECT_EQ(res.rc, k.rc);
        // A refused target leaves the buffer half written, so only the code means anything.
        if (k.rc != TRV_OK) {
            continue;
        }
        EXPECT_EQ(res.uri, k.uri);
        EXPECT_EQ(res.args, k.args);
        EXPECT_EQ(res.exten, k.exten);
    }
}

TEST_F(ComplexUri, MergeSlashesOff)
{
    EXPECT_EQ(normalise("//a", false).uri, "//a");
    EXPECT_EQ(normalise("/a//b/", false).uri, "/a//b/");
    // Without merging, "//.." has an empty segment between its slashes; the ".." removes that
    // segment and not the root, so the result is "/" and no error.
    EXPECT_EQ(normalise("//..", false).uri, "/");
    // a backslash after a separator is dropped all the same
    EXPECT_EQ(normalise("/a/\\b", false).uri, "/a/b");
    // The dot segment goes away together with its slash, while the doubled slash behind it is
    // kept.
    EXPECT_EQ(normalise("/a/.//b", false).uri, "/a//b");
}

TEST_F(ComplexUri, PlusIsNoted)
{
    EXPECT_EQ(normalise("/a/./b+c").plus, 1u);
    // An escaped plus counts like a literal one, because the flag describes the decoded path. A
    // plus in the arguments does not count, as the last check shows.
    EXPECT_EQ(normalise("/a/./%2B").plus, 1u);
    EXPECT_EQ(normalise("/a/./%2B").uri, "/a/+");
    EXPECT_EQ(normalise("/a/./b?c+d").plus, 0u);
}

// The file names this platform reads the same as other names: the parser
// must hand request reading a path in which each one is visible, whatever
// escapes hid it.
TEST_F(ComplexUri, WindowsAliasesAreExposed)
{
    struct Case {
        std::string in, uri;
    };
    // An inner segment loses its ending dot during normalisation, escaped or not, but the last
    // segment keeps its dots and spaces: "/x.php./" becomes "/x.php/", while "/x.php%2e" becomes
    // "/x.php.".
    const Case cases[] = {
        // alternate data streams: the ":$" check runs on the decoded path
        {"/x.php%3a%3a%24DATA", "/x.php::$DATA"},
        {"/./x.php::$DATA", "/x.php::$DATA"},
        {"/x.php%3A$INDEX_ALLOCATION/", "/x.php:$INDEX_ALLOCATION/"},
        // a segment ending in one dot is the same name without it
        {"/x.php./", "/x.php/"},
        {"/dir./x.php", "/dir/x.php"},
        {"/dir%2e/x", "/dir/x"},
        {"/dir.%5cx", "/dir/x"},
        // trailing dots and spaces of the last segment are left for request
        // reading to strip, decoded
        {"/x.php%2e", "/x.php."},
        {"/x.php%20", "/x.php "},
        {"/./x.php.%20.", "/x.php. ."},
        // short names pass unchanged: the file layer refuses them
        {"/./PROGRA~1/x", "/PROGRA~1/x"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        Result res = normalise(k.in);
        // Stops at the first refusal, as there would be no path to compare.
        ASSERT_EQ(res.rc, TRV_OK);
        EXPECT_EQ(res.uri, k.uri);
    }
}

// ---------------------------------------------------------------- unsafe URIs

TEST_F(ParseFixture, UnsafeUriTable)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        std::string uri = "", args = "<none>";
    };
    // Here ".." is refused wherever it forms a whole segment, instead of being resolved: "/a/../b"
    // fails although it stays below the root, while "..b" and "c.." are ordinary names. Escapes
    // are decoded before the check, so "/a/%2e%2e" fails too. The arguments are split off first
    // and may hold any dots, as in "y=../..".
    const Case cases[] = {
        {"/a/b", TRV_OK, "/a/b"},
        {"/a/..b/c..", TRV_OK, "/a/..b/c.."},
        {"/a/b?x=1&y=../..", TRV_OK, "/a/b", "x=1&y=../.."},
        {"/a%20b?q", TRV_OK, "/a b", "q"},
        {"/a%3fb", TRV_OK, "/a?b"},
        {"..a", TRV_OK, "..a"},
        {"", TRV_ERROR},
        {"?x", TRV_ERROR},
        {"..", TRV_ERROR},
        {"../a", TRV_ERROR},
        {"..\\a", TRV_ERROR},
        {"/a/../b", TRV_ERROR},
        {"/a\\..\\b", TRV_ERROR},
        {"/a/..", TRV_ERROR},
        {"/a/..\\", TRV_ERROR},
        {"/..?x", TRV_ERROR},
        {"..?x", TRV_ERROR},
        {"/a\0b"s, TRV_ERROR},
        {"/a%00b", TRV_ERROR},
        {"/a%2F..%2Fb", TRV_ERROR},
        {"/a/%2e%2e", TRV_ERROR},
        {"%2e%2e/x", TRV_ERROR},
        {"%2e%2ex", TRV_ERROR},
        {"/a%5c..%5cb", TRV_ERROR},
        {"/a/%.%2e/b", TRV_ERROR},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        trv_http_request_t *r = request();
        std::vector<u_char> data(k.in.begin(), k.in.end());
        trv_str_t uri{data.size(), data.data()}, args{0, nullptr};
        EXPECT_EQ(trv_http_parse_unsafe_uri(r, &uri, &args, 0), k.rc);
        if (k.rc == TRV_OK) {
            EXPECT_EQ(text(uri), k.uri);
            EXPECT_EQ(text(args), k.args);
        }
    }
    // The flags were 0, so even the refused rows must stay silent; the debug log level would have
    // let any message through.
    EXPECT_TRUE(lines.empty());
}

TEST_F(ParseFixture, UnsafeUriIsLoggedOnRequest)
{
    u_char path[] = "/a/../b";
    trv_str_t uri{sizeof(path) - 1, path}, args{};
    EXPECT_EQ(
        trv_http_parse_unsafe_uri(request(), &uri, &args, TRV_HTTP_LOG_UNSAFE),
        TRV_ERROR);
    // Exactly one line at the error level, quoting the URI as it was given, must come from the one
    // refusal.
    EXPECT_EQ(logged("[error]"), 1);
    EXPECT_EQ(logged("unsafe URI \"/a/../b\" was detected"), 1);
}

// ---------------------------------------------------------------- status lines

struct StatusLine : ParseFixture {
    struct Result {
        trv_int_t rc;
        size_t consumed;
        trv_uint_t version, code;
        std::string status, line;
        // Each split feeding is compared with the whole text through this, including the position
        // behind the line.
        bool operator==(const Result &) const = default;
    };

    Result parse(const std::string &in, const std::vector<size_t> &cuts)
    {
        auto *data = (u_char *) trv_pnalloc(pool, in.size() + 1);
        trv_memcpy(data, in.data(), in.size());
        trv_http_request_t *r = request();
        // The outcome is collected in st while the request remembers where the parser stopped, so
        // both have to live across the cuts.
        trv_http_status_t st{};
        trv_buf_t b{};
        b.pos = data;
        trv_int_t rc = TRV_AGAIN;
        for (size_t cut : cuts) {
            b.last = data + cut;
            rc = trv_http_parse_status_line(r, &b, &st);
            if (rc != TRV_AGAIN) {
                break;
            }
        }
        // When the line is refused or unfinished the remaining fields stay zero, so two feedings
        // that fail compare equal whatever they had read so far.
        Result res{rc, 0, 0, 0, "", ""};
        if (rc == TRV_OK) {
            res.consumed = b.pos - data;
            res.version = st.http_version;
            res.code = st.code;
            // start is where the status code begins and line_start where "HTTP/" does; both texts
            // run to the same end, before the line end.
            res.status = span(st.start, st.end);
            res.line = span(st.line_start, st.end);
        }
        return res;
    }
};

TEST_F(StatusLine, Table)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        trv_uint_t version = 0, code = 0;
        std::string status = "";
    };
    // The version is again major * 1000 + minor with up to three digits each: 12.34 gives 12 *
    // 1000 + 34 = 12034, and a fourth digit is refused on either side. The code has exactly three
    // digits and is at least 100, so 099 fails. What follows it must be a space, a dot or the line
    // end: "403.1" gives 403 and keeps the rest in the status text, while "200OK" fails.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", TRV_OK, 1001, 200, "200 OK"},
        {"HTTP/1.0 404\r\n", TRV_OK, 1000, 404, "404"},
        {"HTTP/1.0 304\n", TRV_OK, 1000, 304, "304"},
        {"HTTP/9.9 599 X\r\n", TRV_OK, 9009, 599, "599 X"},
        {"HTTP/1.1 100\r\n", TRV_OK, 1001, 100, "100"},
        {"HTTP/1.1 403.1 Forbidden\r\n", TRV_OK, 1001, 403, "403.1 Forbidden"},
        {"HTTP/1.1   204 No Content\n", TRV_OK, 1001, 204, "204 No Content"},
        {"HTTP/1.1 500 \x01odd\xff\r\n", TRV_OK, 1001, 500, "500 \x01odd\xff"},
        {"HTTP/12.34 200 X\r\n", TRV_OK, 12034, 200, "200 X"},
        {"HTTP/1.123 200 X\r\n", TRV_OK, 1123, 200, "200 X"},
        {"HTTP/1.1 2 0 0 OK\r\n", TRV_ERROR},
        {"HTTP/1.1 20 OK\r\n", TRV_ERROR},
        {"HTTP/1.1 2000 OK\r\n", TRV_ERROR},
        {"HTTP/1.1 020 OK\r\n", TRV_ERROR},
        {"HTTP/1.1 099 OK\r\n", TRV_ERROR},
        {"HTTP/1.1 200OK\r\n", TRV_ERROR},
        {"HTTP/1.1 200 OK\rX", TRV_ERROR},
        {"HTTP/1.1200 OK\r\n", TRV_ERROR},
        {"HTTP/2 200\r\n", TRV_ERROR},
        {"HTTP/0.9 200\r\n", TRV_ERROR},
        {"HTTP/1000.1 200\r\n", TRV_ERROR},
        {"HTTP/1.1000 200\r\n", TRV_ERROR},
        {"http/1.1 200\r\n", TRV_ERROR},
        {" HTTP/1.1 200\r\n", TRV_ERROR},
        {"ICY 200 OK\r\n", TRV_ERROR},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        Result whole = parse(k.in, {k.in.size()});
        EXPECT_EQ(whole.rc, k.rc);
        if (k.rc == TRV_OK) {
            EXPECT_EQ(whole.version, k.version);
            EXPECT_EQ(whole.code, k.code);
            EXPECT_EQ(whole.status, k.status);
            EXPECT_EQ(whole.line.substr(0, 5), "HTTP/");
            EXPECT_EQ(whole.consumed, k.in.size());
        }
        // The split feedings are checked for the refused rows as well, which must give the same
        // error.
        for (auto &cuts : feedings(k.in.size())) {
            EXPECT_EQ(parse(k.in, cuts), whole);
        }
    }
}

// ---------------------------------------------------------------- chunked

struct Chunked : ParseFixture {
    struct Result {
        trv_int_t rc;
        std::string body;
        size_t consumed;
        bool operator==(const Result &) const = default;
    };

    // as the body reader does: parse, take what the chunk has, repeat
    Result decode(const std::string &in, const std::vector<size_t> &cuts,
                  bool keep_trailers = false, trv_http_chunked_t *out = nullptr)
    {
        auto *data = (u_char *) trv_pnalloc(pool, in.size() + 1);
        trv_memcpy(data, in.data(), in.size());
        trv_http_request_t *r = request();
        // Holds the decoder's state and the bytes left in the current chunk, so one ctx has to
        // serve all the pieces of a body.
        trv_http_chunked_t ctx{};
        trv_buf_t b{};
        b.pos = data;
        Result res{TRV_AGAIN, "", 0};
        for (size_t cut : cuts) {
            b.last = data + cut;
            for (;;) {
                // TRV_OK means that chunk data is due at b.pos and ctx.size bytes of it are left.
                // The caller has to take what is there, then move pos and lower size by the same
                // amount; when size reaches 0 the parser goes on to the CR LF behind the data.
                res.rc = trv_http_parse_chunked(r, &b, &ctx, keep_trailers);
                if (res.rc != TRV_OK) {
                    break;
                }
                // A chunk may have arrived only in part. For "5\r\nhel" this takes 3 bytes and
                // leaves a size of 2, and the next call answers TRV_AGAIN.
                size_t n = std::min<size_t>(ctx.size, b.last - b.pos);
                res.body.append((char *) b.pos, n);
                b.pos += n;
                ctx.size -= n;
            }
            if (res.rc != TRV_AGAIN) {
                break;
            }
        }
        res.consumed = b.pos - data;
        // Where the parser stops on an error is not compared, so the position is cleared to keep
        // the results of different feedings equal.
        if (res.rc == TRV_ERROR) {
            res.consumed = 0;
        }
        // Hands out the decoder's state for tests that look at the size or the length hint.
        if (out) {
            *out = ctx;
        }
        return res;
    }

    // Data and positions must agree as well as the code, so bytes lost or repeated where a chunk
    // is split would show up.
    Result decode_all(const std::string &in, bool keep_trailers = false)
    {
        Result whole = decode(in, {in.size()}, keep_trailers);
        for (auto &cuts : feedings(in.size())) {
            EXPECT_EQ(decode(in, cuts, keep_trailers), whole)
                << "split feeding of [" << in << "]";
        }
        return whole;
    }
};

TEST_F(Chunked, Table)
{
    struct Case {
        std::string in;
        trv_int_t rc;
        std::string body = "";
    };
    // Sizes are hexadecimal in either case, and leading zeros do no harm. 8000000000000000 is
    // 2^63, one more than a signed 64-bit offset holds, so it is refused, while 7FFFFFFFFFFFFFF is
    // 2^59 - 1 and still fits. Extensions are skipped up to the CR LF, but a bare LF is an error
    // wherever a line should end.
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", TRV_DONE, "hello"},
        {"1\r\na\r\n2\r\nbc\r\n0\r\n\r\n", TRV_DONE, "abc"},
        {"A\r\n0123456789\r\n0\r\n\r\n", TRV_DONE, "0123456789"},
        {"a\r\n0123456789\r\n0\r\n\r\n", TRV_DONE, "0123456789"},
        {"0000005\r\nhello\r\n000\r\n\r\n", TRV_DONE, "hello"},
        {"0\r\n\r\n", TRV_DONE, ""},
        // extensions, on data chunks and on the last one
        {"5;name=val\r\nhello\r\n0;x=\"y\"\r\n\r\n", TRV_DONE, "hello"},
        {"5 \r\nhello\r\n0\t\r\n\r\n", TRV_DONE, "hello"},
        {"5;a\x01\xff\r\nhello\r\n0\r\n\r\n", TRV_DONE, "hello"},
        // trailers are passed over
        {"3\r\nabc\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", TRV_DONE, "abc"},
        // body bytes may be anything, CR LF included
        {"4\r\n\r\n\r\n\r\n0\r\n\r\n", TRV_DONE, "\r\n\r\n"},
        // every line ends in CR LF
        {"5\nhello\r\n0\r\n\r\n", TRV_ERROR},
        {"5\r\nhello\n0\r\n\r\n", TRV_ERROR},
        {"5\r\nhello\r\n0\n\r\n", TRV_ERROR},
        {"5\r\nhello\r\n0\r\n\n", TRV_ERROR},
        {"5;ext\nhello", TRV_ERROR},
        {"0;ext\n", TRV_ERROR},
        {"0\r\nX: 1\n\r\n", TRV_ERROR},
        {"0\r\n\nX", TRV_ERROR},
        {"5\r\nhelloX\r\n", TRV_ERROR},
        {"5\r\nhello\rX", TRV_ERROR},
        {"0\r\n\rX", TRV_ERROR},
        {"0\rX", TRV_ERROR},
        // sizes
        {"\r\n", TRV_ERROR},
        {"x\r\n", TRV_ERROR},
        {"-1\r\n", TRV_ERROR},
        {"+1\r\n", TRV_ERROR},
        {"0x5\r\n", TRV_ERROR},
        {"5x\r\n", TRV_ERROR},
        {"8000000000000000\r\n", TRV_ERROR},
        {"FFFFFFFFFFFFFFFF\r\n", TRV_ERROR},
        {"10000000000000000000005\r\n", TRV_ERROR},
        // incomplete bodies wait for more
        {"5\r\nhel", TRV_AGAIN, "hel"},
        {"5\r\nhello\r\n0\r\n", TRV_AGAIN, "hello"},
        {"7FFFFFFFFFFFFFF\r\n", TRV_AGAIN},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        Result res = decode_all(k.in);
        EXPECT_EQ(res.rc, k.rc);
        // Refused bodies may have given data before the error, as "5\r\nhello\n" does, and the
        // rows do not record that part.
        if (k.rc != TRV_ERROR) {
            EXPECT_EQ(res.body, k.body);
        }
        if (k.rc == TRV_DONE || k.rc == TRV_AGAIN) {
            EXPECT_EQ(res.consumed, k.in.size());
        }
    }
}

TEST_F(Chunked, BytesAfterTheBodyStay)
{
    const std::string body = "2\r\nab\r\n0\r\n\r\n";
    Result res = decode_all(body + "GET / HTTP/1.1\r\n");
    EXPECT_EQ(res.rc, TRV_DONE);
    // The next request's bytes must stay unread in the buffer, since they follow on the same
    // connection.
    EXPECT_EQ(res.consumed, body.size());

    // with trailers kept, the parser stops behind the last chunk's line
    const std::string head = "2\r\nab\r\n0\r\n";
    res = decode_all(head + "X-Trailer: 1\r\n\r\n", true);
    // TRV_DONE comes right after "0\r\n" here, with the trailer lines and the closing blank line
    // left for the caller to read.
    EXPECT_EQ(res.rc, TRV_DONE);
    EXPECT_EQ(res.body, "ab");
    EXPECT_EQ(res.consumed, head.size());
}

TEST_F(Chunked, LengthHints)
{
    // the least number of bytes still to come after each prefix of a body
    struct Case {
        std::string in;
        trv_off_t length;
    };
    // The shortest ending is "0\r\n\r\n", 5 bytes. After "5" there are still to come the size
    // line's CR LF (2), the data (5), its CR LF (2) and that ending (5), together 14, written as 5
    // + 9. A last chunk needs just two line ends, hence 4 after "00". A started trailer line needs
    // its own line end and the blank line, again 4.
    const Case cases[] = {
        {"", 5},
        {"5", 5 + 9},
        {"00", 4},
        {"5;x", 5 + 9},
        {"5\r", 5 + 8},
        {"5\r\n", 5 + 7},
        {"5\r\nhe", 3 + 7},
        {"5\r\nhello", 7},
        {"5\r\nhello\r", 6},
        {"5\r\nhello\r\n", 5},
        {"0;x", 4},
        {"0\r", 3},
        {"0\r\n", 2},
        {"0\r\n\r", 1},
        {"0\r\nX", 4},
        {"0\r\nX: 1\r", 3},
        {"0\r\nX: 1\r\n", 2},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        trv_http_chunked_t ctx{};
        Result res = decode(k.in, {k.in.size()}, false, &ctx);
        // Each prefix is an unfinished body, so the decoder has to be waiting when its hint is
        // read.
        EXPECT_EQ(res.rc, TRV_AGAIN);
        EXPECT_EQ(ctx.length, k.length);
    }

    // the largest size that still leaves room for the hint
    trv_http_chunked_t ctx{};
    decode("7FFFFFFFFFFFFFF\r\n", {17}, false, &ctx);
    // 15 hex digits give 2^59 - 1, which is the largest offset, 2^63 - 1, divided by 16 and
    // rounded down. With the data still to come the hint is that size plus 7, which stays far
    // below the limit.
    EXPECT_EQ(ctx.size, TRV_MAX_OFF_T_VALUE / 16);
    EXPECT_EQ(ctx.length, TRV_MAX_OFF_T_VALUE / 16 + 7);
}

TEST_F(Chunked, DataIsHandedOverInPlace)
{
    // a chunk's data is announced once its size line is complete, even
    // when none of it has arrived yet
    std::string in = "3\r\nabc\r\n0\r\n\r\n";
    std::vector<u_char> data(in.begin(), in.end());
    trv_http_chunked_t ctx{};
    trv_buf_t b{};
    b.pos = data.data();
    b.last = data.data() + 3;
    // A new request is passed in each call on purpose: the chunk state is in ctx and the position
    // in b, so nothing has to survive in the request.
    EXPECT_EQ(trv_http_parse_chunked(request(), &b, &ctx, 0), TRV_OK);
    // The three bytes shown so far are "3" and its CR LF, so the size line is used up and no data
    // byte is in reach.
    EXPECT_EQ(b.pos, b.last);
    EXPECT_EQ(ctx.size, 3);
    // no data yet: wait
    EXPECT_EQ(trv_http_parse_chunked(request(), &b, &ctx, 0), TRV_AGAIN);
    b.last = data.data() + data.size();
    // The size is still 3 because the test took nothing, so the same chunk is announced again, now
    // with its bytes behind b.pos.
    EXPECT_EQ(trv_http_parse_chunked(request(), &b, &ctx, 0), TRV_OK);
    EXPECT_EQ(span(b.pos, b.pos + ctx.size), "abc");
}

// --------------------------------------------------- lists, cookies, arguments

struct Lists : ParseFixture {
    // values owns the text and elts the list nodes that point into it, so a list made by chain()
    // is good only until the next call of chain().
    std::vector<std::string> values;
    std::vector<trv_table_elt_t> elts;

    trv_table_elt_t *chain(std::vector<std::string> v)
    {
        // The strings are moved into their final place before any address is taken; a short string
        // can keep its bytes inside the object, so moving it later would leave the nodes pointing
        // at the old place.
        values = std::move(v);
        // Sized once, before the loop, so the next pointers are not broken by the vector growing.
        elts.assign(values.size(), trv_table_elt_t{});
        for (size_t i = 0; i < values.size(); i++) {
            elts[i].value.len = values[i].size();
            elts[i].value.data = (u_char *) values[i].data();
            elts[i].next = i + 1 < values.size() ? &elts[i + 1] : nullptr;
        }
        return elts.data();
    }

    using finder = trv_table_elt_t *(*) (trv_http_request_t *,
                                         trv_table_elt_t *, trv_str_t *,
                                         trv_str_t *);

    // "<none>" when absent, the element's index and the value otherwise
    std::string find(finder f, trv_table_elt_t *h, const std::string &name,
                     bool want_value = true)
    {
        trv_str_t n{name.size(), (u_char *) name.data()}, v{0, nullptr};
        // A null value pointer asks only whether the name is present; with a value wanted, an
        // entry that has no "=" does not match.
        trv_table_elt_t *e = f(request(), h, &n, want_value ? &v : nullptr);
        if (e == nullptr) {
            return "<none>";
        }
        // The nodes lie side by side in elts, so the pointer difference is the index of the header
        // line in which the name was found.
        return std::to_string(e - elts.data()) + ":" +
               (want_value ? text(v) : "");
    }
};

TEST_F(Lists, MultiHeaderLines)
{
    auto *h = chain({"no-cache, max-age=10", "a, B = x y ,c", "public"});
    auto f = trv_http_parse_multi_header_lines;
    EXPECT_EQ(find(f, h, "max-age"), "0:10");
    EXPECT_EQ(find(f, h, "MAX-AGE"), "0:10");
    EXPECT_EQ(find(f, h, "no-cache", false), "0:");
    // "no-cache" is present but has no value, so it is found only when none is asked for.
    EXPECT_EQ(find(f, h, "no-cache"), "<none>");
    EXPECT_EQ(find(f, h, "max", false), "<none>");
    // Spaces after the "=" are skipped, but the one before the comma stays in the value.
    EXPECT_EQ(find(f, h, "b"), "1:x y ");
    EXPECT_EQ(find(f, h, "c", false), "1:");
    EXPECT_EQ(find(f, h, "public", false), "2:");
    EXPECT_EQ(find(f, h, "publicity", false), "<none>");
    // "x" occurs only inside a value, and values are not searched for names.
    EXPECT_EQ(find(f, h, "x", false), "<none>");
}

TEST_F(Lists, CookieLines)
{
    auto *h = chain({"a=1; b=2;  c = 3", "id", "sid=; d=4", "x=1;"});
    auto f = trv_http_parse_cookie_lines;
    EXPECT_EQ(find(f, h, "a"), "0:1");
    EXPECT_EQ(find(f, h, "B"), "0:2");
    EXPECT_EQ(find(f, h, "c"), "0:3");
    EXPECT_EQ(find(f, h, "sid"), "2:");
    EXPECT_EQ(find(f, h, "d"), "2:4");
    EXPECT_EQ(find(f, h, "id"), "<none>");
    EXPECT_EQ(find(f, h, "x"), "3:1");
    EXPECT_EQ(find(f, h, "e"), "<none>");
    // a name longer than every value is found nowhere
    EXPECT_EQ(find(f, h, std::string(64, 'a')), "<none>");
}

TEST_F(Lists, SetCookieLines)
{
    auto *h = chain({"idx=1; Path=/", "ID =abc; HttpOnly", "id"});
    auto f = trv_http_parse_set_cookie_lines;
    // Whole names are compared without regard to case, so "idx" on the first line is passed over,
    // and a space before the "=" is allowed.
    EXPECT_EQ(find(f, h, "id"), "1:abc");
    EXPECT_EQ(find(f, h, "idx"), "0:1");
    // Only the pair at the start of a line is the cookie; what follows the semicolon is an
    // attribute and must not be found by name.
    EXPECT_EQ(find(f, h, "path"), "<none>");
}

TEST_F(ParseFixture, Arguments)
{
    trv_http_request_t *r = request();
    std::string args = "a=1&B=2&c=&ab=3&&=e&xa=9";
    r->args.len = args.size();
    r->args.data = (u_char *) args.data();

    // Returns the value as text and keeps "not there" apart from "there but empty": "c=" gives ""
    // while "d" gives "<declined>".
    auto arg = [&](std::string name) -> std::string {
        trv_str_t v{0, nullptr};
        if (trv_http_arg(r, (u_char *) name.data(), name.size(), &v) !=
            TRV_OK) {
            return "<declined>";
        }
        return text(v);
    };
    EXPECT_EQ(arg("a"), "1");
    EXPECT_EQ(arg("b"), "2");
    EXPECT_EQ(arg("c"), "");
    EXPECT_EQ(arg("ab"), "3");
    // An empty name matches the "=e" piece, and the empty piece between the two "&" before it is
    // skipped because it has no "=".
    EXPECT_EQ(arg(""), "e");
    EXPECT_EQ(arg("d"), "<declined>");
    // "xa" is the last argument, so its value ends at the end of the string and not at an "&".
    EXPECT_EQ(arg("xa"), "9");
    EXPECT_EQ(arg("b=2"), "<declined>");
    // This name is one byte longer than the whole argument string, so the search must give up
    // without reading past its end.
    EXPECT_EQ(arg("a=1&B=2&c=&ab=3&&=e&xa=9x"), "<declined>");

    // The data pointer still leads to the old text, so only the length can tell that there are no
    // arguments.
    r->args.len = 0;
    EXPECT_EQ(arg("a"), "<declined>");
}

TEST_F(ParseFixture, SplitArguments)
{
    struct Case {
        std::string in, uri, args;
    };
    // The split is at the first question mark and later ones belong to the arguments: "?a?b" gives
    // an empty path and "a?b".
    const Case cases[] = {
        {"/p?x=1", "/p", "x=1"},
        {"/p?", "/p", ""},
        {"/p", "/p", ""},
        {"?a?b", "", "a?b"},
    };
    for (auto &k : cases) {
        std::string in = k.in;
        trv_str_t uri{in.size(), (u_char *) in.data()}, args{};
        trv_http_split_args(request(), &uri, &args);
        EXPECT_EQ(std::string((char *) uri.data, uri.len), k.uri);
        // Without arguments only the length is looked at, so "/p?" and "/p" both count as having
        // none, whatever the data pointer holds.
        EXPECT_EQ(args.len ? text(args) : "", k.args);
    }
}

} // namespace
