// Host validation: the names, IPv6 literals and ports a request line, a Host
// header or a TLS server name may carry; the host is lower-cased (copied only
// when needed), loses one trailing dot, and its port is returned.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HostFixture : ::testing::Test {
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

TEST_F(HostFixture, ValidatesNamesLiteralsAndPorts)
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

TEST_F(HostFixture, CopiesOnlyWhenLowerCasingOrAsked)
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

} // namespace
