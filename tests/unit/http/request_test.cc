// Request reading without a connection: host validation (the names, IPv6
// literals and ports a request line, a Host header or a TLS server name may
// carry; lower-cased, copied only when needed, one trailing dot dropped, the
// port returned) and the URI the phases see.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// The functions under test are called directly, so a log and a pool are all the tests share: no
// socket and no event loop. What a call allocates, such as the lower-cased copy of a host, comes
// from the pool and goes with it in TearDown.
struct RequestRead : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;

    void SetUp() override
    {
        // Filled in only while still zero, so that a value set earlier in the same test program is
        // kept.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        pool = trv_create_pool(4096, &log);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // pool.
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
    }
};

// One text to validate and what must come of it. Rows that expect a refusal leave out null and
// port 0, as neither is compared for them.
struct HostCase {
    const char *in;
    trv_int_t rc;
    const char *out; // the validated host when rc is TRV_OK
    // The number the call must store, 0 where the text names no port or leaves it empty after the
    // colon.
    in_port_t port;
};

TEST_F(RequestRead, ValidatesNamesLiteralsAndPorts)
{
    // Ports are judged by value and not by their count of digits: "a:0000065535" has ten digits
    // and passes as 65535, while "a:0000065536" is one more than a 16-bit port holds and is
    // refused. An empty port, as in "a:", is accepted, but an empty name in front of it is not.
    const HostCase cases[] = {
        {"example.com", TRV_OK, "example.com", 0},
        {"Example.COM.", TRV_OK, "example.com", 0},
        {"example.com.:8080", TRV_OK, "example.com", 8080},
        {"a:", TRV_OK, "a", 0},
        {"a:65535", TRV_OK, "a", 65535},
        {"x_y-z~!$&'()*+,;=%", TRV_OK, "x_y-z~!$&'()*+,;=%", 0},
        {"[::1]", TRV_OK, "[::1]", 0},
        {"[::1]:80", TRV_OK, "[::1]", 80},
        {"[FE80::1]", TRV_OK, "[fe80::1]", 0},
        {"", TRV_DECLINED, nullptr, 0},
        {".", TRV_DECLINED, nullptr, 0},
        {"..", TRV_DECLINED, nullptr, 0},
        {"a..b", TRV_DECLINED, nullptr, 0},
        {"a.:", TRV_OK, "a", 0},
        {":80", TRV_DECLINED, nullptr, 0},
        {"a:65536", TRV_DECLINED, nullptr, 0},
        // ports of up to five digits and longer ones
        {"a:1", TRV_OK, "a", 1},
        {"a:00080", TRV_OK, "a", 80},
        {"a:000080", TRV_OK, "a", 80},
        {"a:0000065535", TRV_OK, "a", 65535},
        {"a:0000065536", TRV_DECLINED, nullptr, 0},
        {"a:70000", TRV_DECLINED, nullptr, 0},
        {"a:99999", TRV_DECLINED, nullptr, 0},
        {"a:6553x", TRV_DECLINED, nullptr, 0},
        {"a:x", TRV_DECLINED, nullptr, 0},
        {"a:/", TRV_DECLINED, nullptr, 0},
        {"a::", TRV_DECLINED, nullptr, 0},
        {"127.0.0.1:29301", TRV_OK, "127.0.0.1", 29301},
        {"a:99999999999999999999", TRV_DECLINED, nullptr, 0},
        {"a:8x", TRV_DECLINED, nullptr, 0},
        {"a:-1", TRV_DECLINED, nullptr, 0},
        {"a b", TRV_DECLINED, nullptr, 0},
        {"a/b", TRV_DECLINED, nullptr, 0},
        {"a\\b", TRV_DECLINED, nullptr, 0},
        {"user@host", TRV_DECLINED, nullptr, 0},
        {"a[b]", TRV_DECLINED, nullptr, 0},
        {"a\x7f", TRV_DECLINED, nullptr, 0},
        {"caf\xc3\xa9", TRV_DECLINED, nullptr, 0},
        {"[::1", TRV_DECLINED, nullptr, 0},
        {"[::1]x", TRV_DECLINED, nullptr, 0},
        {"[::1]:", TRV_OK, "[::1]", 0},
        {"[a..b]", TRV_DECLINED, nullptr, 0},
        {"[a.]", TRV_DECLINED, nullptr, 0},
        {"[a/b]", TRV_DECLINED, nullptr, 0},
    };

    for (const auto &tc : cases) {
        // Each row works on a string of its own, because trv_str_t holds a non-const pointer and
        // the call is handed the bytes themselves.
        std::string in = tc.in;
        trv_str_t host{in.size(), (u_char *) in.data()};
        // No row expects 7, so a row that expects 0 passes only if the call really stored the 0.
        in_port_t port = 7;

        trv_int_t rc = trv_http_validate_host(&host, &port, pool, 0);

        EXPECT_EQ(rc, tc.rc) << tc.in;
        // Both results must be TRV_OK before anything is compared: a refused row has a null out,
        // which must not reach the string comparison, and a wrong result has already been reported
        // above.
        if (rc == TRV_OK && tc.rc == TRV_OK) {
            EXPECT_EQ(std::string((char *) host.data, host.len), tc.out)
                << tc.in;
            EXPECT_EQ(port, tc.port) << tc.in;
        }
    }
}

// Whether a copy was made shows in the address: host.data still at the start of the input means
// that the view was only shortened, another address means that the bytes now live elsewhere. The
// port pointer is null throughout, and ":81" is cut off all the same.
TEST_F(RequestRead, CopiesOnlyWhenLowerCasingOrAsked)
{
    std::string in = "lower.example:81";
    trv_str_t host{in.size(), (u_char *) in.data()};

    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 0), TRV_OK);
    EXPECT_EQ(host.data, (u_char *) in.data());
    // The input has 16 bytes and the result 13: the three bytes of ":81" are dropped by shortening
    // the length, with no need to move anything.
    EXPECT_EQ(host.len, sizeof("lower.example") - 1);

    // The call before cut host down to 13 bytes, so it is pointed at the whole input again.
    host = {in.size(), (u_char *) in.data()};
    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 1), TRV_OK);
    EXPECT_NE(host.data, (u_char *) in.data());
    EXPECT_EQ(std::string((char *) host.data, host.len), "lower.example");

    // the text itself is never written
    std::string upper = "UP.example";
    // The last argument is 0 here, yet a copy is needed, since "UP" has to change and the caller's
    // bytes may not.
    host = {upper.size(), (u_char *) upper.data()};
    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 0), TRV_OK);
    EXPECT_EQ(upper, "UP.example");
    EXPECT_EQ(std::string((char *) host.data, host.len), "up.example");
}

// The URI as the phases see it: normalised, and without the trailing dots
// and spaces that the file system would drop from a name.
TEST_F(RequestRead, RequestUriDropsTrailingDotsAndSpaces)
{
    // Escapes are decoded before the end is trimmed: "/a.php.%20." reads "/a.php. ." and loses its
    // last three bytes, which leaves "/a.php" with the extension "php". "/dir.d/file..." ends as
    // "/dir.d/file" and has no extension, because the dot that remains belongs to the folder.
    struct {
        const char *line;
        const char *uri;
        const char *exten;
        const char *args;
    } cases[] = {
        {"GET /a.php.%20. HTTP/1.1\r\n", "/a.php", "php", ""},
        {"GET /a.php%20.%20 HTTP/1.1\r\n", "/a.php", "php", ""},
        {"GET /dir/x.tar.gz?q=1 HTTP/1.1\r\n", "/dir/x.tar.gz", "gz", "q=1"},
        {"GET /dir.d/file... HTTP/1.1\r\n", "/dir.d/file", "", ""},
        {"GET / HTTP/1.1\r\n", "/", "", ""},
        {"GET /x%2E HTTP/1.1\r\n", "/x", "", ""},
        // colons not followed by "$" are ordinary bytes, the last one too
        {"GET /a:b/c::d/$:e:%20%24x/y: HTTP/1.1\r\n",
         "/a:b/c::d/$:e: $x/y:", "", ""},
    };

    // the http block numbers the module; here it may not have run yet
    if (trv_http_core_module.ctx_index >= 64) {
        // srv_conf below has 64 slots and is indexed by this number, so an index outside it is
        // replaced by slot 0.
        trv_http_core_module.ctx_index = 0;
    }

    trv_http_core_srv_conf_t cscf{};
    // The braces leave the other settings at zero; this one is turned on by hand.
    cscf.merge_slashes = 1;
    void *srv_conf[64] = {};
    srv_conf[trv_http_core_module.ctx_index] = &cscf;

    // One connection serves all rows, as it lends only its log and pool. The request is made anew
    // for each row, because the results are read back out of it.
    trv_connection_t c{};
    c.log = &log;
    c.pool = pool;

    for (const auto &tc : cases) {
        std::string line = tc.line;
        trv_buf_t b{};
        b.start = b.pos = (u_char *) line.data();
        // The buffer ends right behind the final CR LF, so the parser has to finish with exactly
        // these bytes to return TRV_OK.
        b.last = b.end = b.start + line.size();

        auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
        r->connection = &c;
        r->pool = pool;
        r->srv_conf = srv_conf;

        // The order is fixed: parsing finds the parts of the line, and only then can
        // trv_http_process_request_uri fill uri, exten and args from them. The string line has to
        // live until the comparisons are done, as the results may point into it.
        ASSERT_EQ(trv_http_parse_request_line(r, &b), TRV_OK) << tc.line;

        ASSERT_EQ(trv_http_process_request_uri(r), TRV_OK) << tc.line;
        EXPECT_EQ(std::string((char *) r->uri.data, r->uri.len), tc.uri)
            << tc.line;
        EXPECT_EQ(std::string((char *) r->exten.data, r->exten.len), tc.exten)
            << tc.line;
        EXPECT_EQ(std::string((char *) r->args.data, r->args.len), tc.args)
            << tc.line;
    }
}

// Header handlers that never refuse: chains in arrival order, the connection
// type, and the browser bits derived from User-Agent.
TEST_F(RequestRead, HeaderHandlersChainAndClassify)
{
    trv_connection_t c{};
    c.log = &log;
    c.pool = pool;

    // Builds a header element in the pool. Key and value are not copied, so they must outlive the
    // request, which the string literals passed here do.
    auto elt = [&](const char *key, const char *value) {
        auto *h = trv_pcalloc_type<trv_table_elt_t>(pool);
        h->key.len = strlen(key);
        h->key.data = (u_char *) key;
        h->value.len = strlen(value);
        h->value.data = (u_char *) value; // NUL-terminated, as read
        h->next = (trv_table_elt_t *) 1;  // left over: must be cleared
        return h;
    };

    auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->connection = &c;
    r->pool = pool;

    auto *one = elt("Cookie", "a=1");
    auto *two = elt("Cookie", "b=2");
    auto *three = elt("Cookie", "c=3");
    // A handler is told its field by the offset within headers_in and not by a pointer, so the
    // same function can store different headers.
    const trv_uint_t cookie = offsetof(trv_http_headers_in_t, cookie);
    for (auto *h : {one, two, three}) {
        ASSERT_EQ(trv_http_process_header_line(r, h, cookie), TRV_OK);
    }
    EXPECT_EQ(r->headers_in.cookie, one);
    EXPECT_EQ(one->next, two);
    EXPECT_EQ(two->next, three);
    // This holds only if the handler wrote the field, since elt() starts next at 1 and not at
    // null.
    EXPECT_EQ(three->next, nullptr);

    const trv_uint_t connection = offsetof(trv_http_headers_in_t, connection);
    // The words are found anywhere in the value and in any case, so "xclose" counts as a close,
    // and a close wins over a keep-alive beside it. "keep\ralive" is there because CR is 0x0d and
    // "-" is 0x2d: folding case by setting bit 0x20 alone would make the two equal.
    struct {
        const char *value;
        unsigned type;
    } connections[] = {
        {"Keep-Alive", TRV_HTTP_CONNECTION_KEEP_ALIVE},
        {"upgrade, CLOSE", TRV_HTTP_CONNECTION_CLOSE},
        {"keep-alive, close", TRV_HTTP_CONNECTION_CLOSE},
        {"upgrade", 0},
        // the whole-value forms and their near misses of the same length
        {"KEEP-ALIVE", TRV_HTTP_CONNECTION_KEEP_ALIVE},
        {"keep-alivE", TRV_HTTP_CONNECTION_KEEP_ALIVE},
        {"keep\ralive", 0},
        {"keep_alive", 0},
        {"keep-alivf", 0},
        {"jeep-alive", 0},
        {"keep-alive!", TRV_HTTP_CONNECTION_KEEP_ALIVE},
        {"close", TRV_HTTP_CONNECTION_CLOSE},
        {"ClOsE", TRV_HTTP_CONNECTION_CLOSE},
        {"closf", 0},
        {"clos", 0},
        {"xclose", TRV_HTTP_CONNECTION_CLOSE},
    };
    for (const auto &tc : connections) {
        // The rows share one request. A type left from the row before could hide a wrong result,
        // and a leftover element would turn the new one into a second header of that name.
        r->headers_in.connection = NULL;
        r->headers_in.connection_type = 0;
        ASSERT_EQ(trv_http_process_connection(r, elt("Connection", tc.value),
                                              connection),
                  TRV_OK);
        EXPECT_EQ(r->headers_in.connection_type, tc.type) << tc.value;
    }

    // msie, msie6, opera, gecko, chrome, safari, konqueror
    struct {
        const char *ua;
        // One character for each flag in the order above, so "1100000" is msie together with
        // msie6. The msie6 flag goes with 5.5 and 6.0 but not with 7.0, nor with a 6.0 that also
        // carries "SV1". A value that names several browsers still gets one family: the row with
        // both "Chrome/" and "Safari/" sets chrome alone.
        const char *bits;
    } agents[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "1100000"},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", "1000000"},
        {"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)", "1100000"},
        {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", "1000000"},
        {"MSIE 6.", "0000000"},
        {"Opera/9.80 (compatible; MSIE 6.0)", "0010000"},
        {"Mozilla/5.0 (X11; rv:109.0) Gecko/20100101 Firefox/115.0", "0001000"},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
         "Safari/537.36",
         "0000100"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605 "
         "(KHTML, like Gecko) Version/17.0 Safari/605.1.15",
         "0000010"},
        {"Mozilla/5.0 (compatible; Konqueror/4.5; Linux)", "0000001"},
        {"curl/8.0", "0000000"},
        // names at the very end, cut short, or in another order
        {"Mozilla/5.0 Opera", "0010000"},
        {"Mozilla/5.0 Konquero", "0000000"},
        {"Safari/605 (Mac OS X 10_15)", "0000010"},
        {"Safari/605 (Mac OS", "0000000"},
        {"Mozilla/5.0 MSIE 5.5 MSIE 6.0", "1100000"},
        // names after whole words without a capital, across word borders,
        // and after bytes whose low seven bits look like capitals
        {"abcdefgh12345678Gecko/", "0001000"},
        {"abcdefgGecko/2010", "0001000"},
        {"abcdefghijklmnoKonqueror", "0000001"},
        {"\xc3\x84\xc3\x96\xcd\xd3\xcf\xc7 Chrome/1", "0000100"},
        {"\xcd\xd3\xc9\xc5\xa0\xb6\xae\xb0", "0000000"},
        {"lowercase mozilla/5.0 (x11; linux) safari/1 mac os x", "0000000"},
        // names in the bytes after the last whole word, or just before them
        {"12345678Opera", "0010000"},
        {"123456789Gecko", "0000000"},
        {"123456789Gecko/", "0001000"},
        {"12345678abcdefGecko/", "0001000"},
        {"1234567Chrome/", "0000100"},
        {"Gecko/12345678ab", "0001000"},
        {"12345678Konqueror", "0000001"},
        {"abcdefghMSIE 5.5", "1100000"},
        {"abcdefghijklmnopMac OS XSafari/", "0000010"},
        {"\xcd\xd3\xc9\xc5\xa0\xb6\xae\xb0\xcd\xd3\xc9", "0000000"},
        {"abcdefghijklmnopqrstuvwxyz", "0000000"},
    };
    const trv_uint_t ua = offsetof(trv_http_headers_in_t, user_agent);
    for (const auto &tc : agents) {
        // Zeroed memory for each value, so all the flags start at 0 and none can carry over from
        // the row before.
        auto *rr = trv_pcalloc_type<trv_http_request_t>(pool);
        rr->connection = &c;
        ASSERT_EQ(trv_http_process_user_agent(rr, elt("User-Agent", tc.ua), ua),
                  TRV_OK);
        const auto &in = rr->headers_in;
        // Adding a flag of 0 or 1 to '0' gives its digit. One comparison then covers the flags
        // that must stay clear as well as those that must be set, and a failure prints the whole
        // pattern.
        std::string bits = {char('0' + in.msie),     char('0' + in.msie6),
                            char('0' + in.opera),    char('0' + in.gecko),
                            char('0' + in.chrome),   char('0' + in.safari),
                            char('0' + in.konqueror)};
        EXPECT_EQ(bits, tc.bits) << tc.ua;
    }
}

} // namespace
