// Request reading without a connection: host validation (the names, IPv6
// literals and ports a request line, a Host header or a TLS server name may
// carry; lower-cased, copied only when needed, one trailing dot dropped, the
// port returned) and the URI the phases see.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RequestRead : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;

    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        pool = trv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
    }
};

struct HostCase {
    const char *in;
    trv_int_t rc;
    const char *out; // the validated host when rc is TRV_OK
    in_port_t port;
};

TEST_F(RequestRead, ValidatesNamesLiteralsAndPorts)
{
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
        std::string in = tc.in;
        trv_str_t host{in.size(), (u_char *) in.data()};
        in_port_t port = 7;

        trv_int_t rc = trv_http_validate_host(&host, &port, pool, 0);

        EXPECT_EQ(rc, tc.rc) << tc.in;
        if (rc == TRV_OK && tc.rc == TRV_OK) {
            EXPECT_EQ(std::string((char *) host.data, host.len), tc.out)
                << tc.in;
            EXPECT_EQ(port, tc.port) << tc.in;
        }
    }
}

TEST_F(RequestRead, CopiesOnlyWhenLowerCasingOrAsked)
{
    std::string in = "lower.example:81";
    trv_str_t host{in.size(), (u_char *) in.data()};

    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 0), TRV_OK);
    EXPECT_EQ(host.data, (u_char *) in.data());
    EXPECT_EQ(host.len, sizeof("lower.example") - 1);

    host = {in.size(), (u_char *) in.data()};
    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 1), TRV_OK);
    EXPECT_NE(host.data, (u_char *) in.data());
    EXPECT_EQ(std::string((char *) host.data, host.len), "lower.example");

    // the text itself is never written
    std::string upper = "UP.example";
    host = {upper.size(), (u_char *) upper.data()};
    ASSERT_EQ(trv_http_validate_host(&host, NULL, pool, 0), TRV_OK);
    EXPECT_EQ(upper, "UP.example");
    EXPECT_EQ(std::string((char *) host.data, host.len), "up.example");
}

// The URI as the phases see it: normalised, and without the trailing dots
// and spaces that the file system would drop from a name.
TEST_F(RequestRead, RequestUriDropsTrailingDotsAndSpaces)
{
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
    };

    // the http block numbers the module; here it may not have run yet
    if (trv_http_core_module.ctx_index >= 64) {
        trv_http_core_module.ctx_index = 0;
    }

    trv_http_core_srv_conf_t cscf{};
    cscf.merge_slashes = 1;
    void *srv_conf[64] = {};
    srv_conf[trv_http_core_module.ctx_index] = &cscf;

    trv_connection_t c{};
    c.log = &log;
    c.pool = pool;

    for (const auto &tc : cases) {
        std::string line = tc.line;
        trv_buf_t b{};
        b.start = b.pos = (u_char *) line.data();
        b.last = b.end = b.start + line.size();

        auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
        r->connection = &c;
        r->pool = pool;
        r->srv_conf = srv_conf;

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

} // namespace
