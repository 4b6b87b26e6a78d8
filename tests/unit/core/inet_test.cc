// Addresses and URLs: the URL parser (listen and upstream forms), literal
// and CIDR readers, the text writers and comparisons.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Builds the copy from pointer and length, so the text needs no terminating zero. A null data
// pointer becomes an empty string, because constructing a std::string from a null pointer is
// undefined.
std::string
str(const trv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// A null u.err is turned into an empty string, so the result can be compared with the tables below
// or streamed into a failure message without a null check at each place.
std::string
err(const trv_url_t &u)
{
    return u.err ? u.err : "";
}

// Each test gets a fresh pool, and parse() hands it to the URL parser. Whatever a test takes from
// the pool stays valid until TearDown, so the tests free nothing themselves.
struct InetTest : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;

    void SetUp() override
    {
        // The page size is a global, set here only while it is still zero. It has to be in place
        // before the pool is created, and it is left set for the tests that follow.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        log.log_level = TRV_LOG_ERR;
        pool = trv_create_pool(1024, &log);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use pool
        // without checking it again.
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
    }

    /* parse text with the flags given; u is zeroed first, as callers do */
    trv_int_t parse(trv_url_t *u, const char *text, bool listen,
                    bool uri_part = false, bool no_resolve = false,
                    in_port_t default_port = 80)
    {
        // Zeroing clears the results of an earlier parse, so one trv_url_t can be used for several
        // calls in a row. The input fields must be set after this line, since it would wipe them.
        trv_memzero(u, sizeof(trv_url_t));
        u->url.len = strlen(text);
        // The URL refers to the caller's characters and makes no copy here; the cast only drops
        // const. The length leaves out the terminating zero.
        u->url.data = (u_char *) text;
        u->listen = listen;
        u->uri_part = uri_part;
        u->no_resolve = no_resolve;
        u->default_port = default_port;
        return trv_parse_url(pool, u);
    }
};

// Keeps the order of u.addrs, so comparing the result with an expected list checks the number of
// addresses, their order and their texts at once. With naddrs at zero the list is empty.
std::vector<std::string>
names(const trv_url_t &u)
{
    std::vector<std::string> v;
    for (trv_uint_t i = 0; i < u.naddrs; i++) {
        v.push_back(str(u.addrs[i].name));
    }
    return v;
}

typedef std::vector<std::string> Names;

TEST_F(InetTest, ListenAddresses)
{
    // One listen address and what it must parse to. On success names lists each address with its
    // port, and port_text is the port exactly as written, a range included. An empty port_text
    // also means that no_port is expected to be set.
    struct Case {
        const char *text;
        const char *error; /* "" for success */
        Names names;
        const char *port_text;
        bool wildcard;
    };

    const Case cases[] = {
        {"80", "", {"0.0.0.0:80"}, "80", true},
        {"8000-8002",
         "",
         {"0.0.0.0:8000", "0.0.0.0:8001", "0.0.0.0:8002"},
         "8000-8002",
         true},
        {"8002-8000", "invalid port range", {}, "", false},
        {"0", "invalid port", {}, "", false},
        {"65536", "invalid port", {}, "", false},
        {"0-80", "invalid port", {}, "", false},
        {"80-65536", "invalid port", {}, "", false},
        {"*:8080", "", {"0.0.0.0:8080"}, "8080", true},
        {"*", "", {"0.0.0.0:8000"}, "", true},
        {"127.0.0.1:8080", "", {"127.0.0.1:8080"}, "8080", false},
        {"127.0.0.1:9000-9001",
         "",
         {"127.0.0.1:9000", "127.0.0.1:9001"},
         "9000-9001",
         false},
        {"127.0.0.1:9001-9000", "invalid port range", {}, "", false},
        {"127.0.0.1:0", "invalid port", {}, "", false},
        {"127.0.0.1:http", "invalid port", {}, "", false},
        {"127.0.0.1:80-", "invalid port", {}, "", false},
        {"0.0.0.0:80", "", {"0.0.0.0:80"}, "80", true},
        {"127.0.0.1", "", {"127.0.0.1:8000"}, "", false},
        {"127.0.0.1/path", "invalid host", {}, "", false},
        {"[::1]:443", "", {"[::1]:443"}, "443", false},
        {"[::]:80", "", {"[::]:80"}, "80", true},
        {"[::1]", "", {"[::1]:8000"}, "", false},
        {"[::1]:443-444", "", {"[::1]:443", "[::1]:444"}, "443-444", false},
        {"[::1]x", "invalid host", {}, "", false},
        {"[::1", "invalid host", {}, "", false},
        {"[::1]/p", "invalid host", {}, "", false},
        {"[]", "no host", {}, "", false},
        {"[1::2::3]", "invalid IPv6 address", {}, "", false},
        {"[::1]:0", "invalid port", {}, "", false},
        {":80", "no host", {}, "", false},
        {"", "no host", {}, "", false},
        {"UNIX:/tmp/sock",
         "the unix domain sockets are not supported on this platform",
         {},
         "",
         false},
        {"unix:",
         "the unix domain sockets are not supported on this platform",
         {},
         "",
         false},
    };

    for (const Case &c : cases) {
        // The rows share the same checks, so the trace adds the row's text to a failure message to
        // tell which one failed.
        SCOPED_TRACE(c.text);
        // Left uninitialized on purpose: parse() zeroes it before filling in the inputs.
        trv_url_t u;
        trv_int_t rc = parse(&u, c.text, true, false, false, 8000);

        // A row that must fail is checked for its return code and message alone. The other columns
        // of such a row are placeholders, hence the continue.
        if (*c.error) {
            EXPECT_EQ(rc, TRV_ERROR);
            EXPECT_EQ(err(u), c.error);
            continue;
        }

        // ASSERT leaves the whole test function, so a row that unexpectedly fails to parse also
        // keeps the later rows from running. The parser's message is printed with it.
        ASSERT_EQ(rc, TRV_OK) << err(u);
        EXPECT_EQ(names(u), c.names);
        EXPECT_EQ(str(u.port_text), c.port_text);
        EXPECT_EQ(u.wildcard, c.wildcard ? 1u : 0u);
        // no_port tells a port that was written from one that was filled in. For "*" the port is
        // 8000 and no_port is 1; for "*:8080" it is 0.
        EXPECT_EQ(u.no_port, *c.port_text ? 0u : 1u);
        EXPECT_EQ(u.family, u.sockaddr.sockaddr.sa_family);
        // The port is held twice, as a plain number in u.port and inside the socket address, where
        // trv_inet_get_port reads it. The two must agree, for ranges and default ports as well.
        EXPECT_EQ(trv_inet_get_port(&u.sockaddr.sockaddr), u.port);
    }
}

// Unlike the literal addresses above, this needs a working resolver that knows localhost, because
// parse() leaves no_resolve false.
TEST_F(InetTest, ListenHostNameIsResolved)
{
    trv_url_t u;

    ASSERT_EQ(parse(&u, "localhost:8080", true), TRV_OK) << err(u);
    // Must be an ASSERT, since addrs[0] is read below and would not exist with an empty list.
    ASSERT_GE(u.naddrs, 1u);
    EXPECT_EQ(str(u.host), "localhost");
    EXPECT_EQ(u.port, 8080);

    /* the first address found becomes the URL's own address */
    EXPECT_EQ(u.family, u.addrs[0].sockaddr->sa_family);
    EXPECT_EQ(u.socklen, u.addrs[0].socklen);
    // The last argument 1 makes the comparison include the port, so the address and the port must
    // both match.
    EXPECT_EQ(trv_cmp_sockaddr(&u.sockaddr.sockaddr, u.socklen,
                               u.addrs[0].sockaddr, u.addrs[0].socklen, 1),
              TRV_OK);
    EXPECT_EQ(u.wildcard, 0u);

    // The names are copied into std::string objects here, so n stays usable after u is parsed
    // again further down.
    Names n = names(u);
    bool loopback = false;
    for (const std::string &s : n) {
        // Which loopback address localhost gives depends on the machine: IPv4, IPv6 or both. One
        // match in the list is enough, and |= keeps an earlier match when later names differ.
        loopback |= s == "127.0.0.1:8080" || s == "[::1]:8080";
    }
    EXPECT_TRUE(loopback) << ::testing::PrintToString(n);

    /* every address with every port of a range */
    ASSERT_EQ(parse(&u, "localhost:8080-8081", true), TRV_OK) << err(u);
    // Two ports for each address found before: if localhost gave two addresses, four are expected
    // now. This relies on both lookups returning the same number of addresses.
    EXPECT_EQ(u.naddrs, 2 * n.size());
}

TEST_F(InetTest, UpstreamAddresses)
{
    // One upstream address, the uri_part flag to parse it with, and the expected parts. names is
    // empty for host names, because this test turns resolving off and only literal addresses then
    // yield entries.
    struct Case {
        const char *text;
        bool uri_part;
        const char *error;
        const char *host;
        in_port_t port;
        bool no_port;
        const char *uri;
        Names names;
    };

    const Case cases[] = {
        {"127.0.0.1", false, "", "127.0.0.1", 80, true, "", {"127.0.0.1:80"}},
        {"127.0.0.1/path", false, "invalid host", "", 0, false, "", {}},
        {"127.0.0.1/path",
         true,
         "",
         "127.0.0.1",
         80,
         true,
         "/path",
         {"127.0.0.1:80"}},
        {"127.0.0.1:8080/a?b",
         true,
         "",
         "127.0.0.1",
         8080,
         false,
         "/a?b",
         {"127.0.0.1:8080"}},
        /* a colon inside the URI is no port */
        {"127.0.0.1/a:80",
         true,
         "",
         "127.0.0.1",
         80,
         true,
         "/a:80",
         {"127.0.0.1:80"}},
        {"127.0.0.1?x",
         true,
         "",
         "127.0.0.1",
         80,
         true,
         "?x",
         {"127.0.0.1:80"}},
        /* not a listen address: no bare ports or ranges */
        {"127.0.0.1:80-81", false, "invalid port", "", 0, false, "", {}},
        {"[::1]", false, "", "[::1]", 80, true, "", {"[::1]:80"}},
        {"[2001:db8::1]:8443/x",
         true,
         "",
         "[2001:db8::1]",
         8443,
         false,
         "/x",
         {"[2001:db8::1]:8443"}},
        {"[::1]/p", true, "", "[::1]", 80, true, "/p", {"[::1]:80"}},
        {"[::1]/p", false, "invalid host", "", 0, false, "", {}},
        {"backend:81", false, "", "backend", 81, false, "", {}},
        {"backend.example/x", true, "", "backend.example", 80, true, "/x", {}},
        {"80", false, "", "80", 80, true, "", {}},
        {":81", false, "no host", "", 0, false, "", {}},
    };

    for (const Case &c : cases) {
        // Some texts appear twice, with and without uri_part, so the trace marks the flag to keep
        // those rows apart.
        SCOPED_TRACE(std::string(c.text) + (c.uri_part ? " uri" : ""));
        trv_url_t u;
        // With no_resolve true, names such as "backend" are accepted without a lookup, so the
        // result does not depend on the machine's resolver. The default port stays at 80, the
        // value declared in parse().
        trv_int_t rc = parse(&u, c.text, false, c.uri_part, true);

        if (*c.error) {
            EXPECT_EQ(rc, TRV_ERROR);
            EXPECT_EQ(err(u), c.error);
            continue;
        }

        ASSERT_EQ(rc, TRV_OK) << err(u);
        EXPECT_EQ(str(u.host), c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.no_port, c.no_port ? 1u : 0u);
        EXPECT_EQ(str(u.uri), c.uri);
        // For a host name this compares two empty lists, which checks that no address was made up
        // for it.
        EXPECT_EQ(names(u), c.names);
    }
}

TEST_F(InetTest, InetAddr)
{
    struct Case {
        const char *text;
        uint32_t addr; /* host order; INADDR_NONE for no address */
    };

    const Case cases[] = {
        {"192.0.2.1", 0xc0000201},
        {"0.0.0.0", 0},
        {"255.255.255.254", 0xfffffffe},
        {"1..2.3", 0x01000203},
        {"255.255.255.255", INADDR_NONE},
        {"256.1.1.1", INADDR_NONE},
        {"1.2.3", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"1.2.3.a", INADDR_NONE},
        {" 1.2.3.4", INADDR_NONE},
        {"", INADDR_NONE},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        in_addr_t a = trv_inet_addr((const u_char *) c.text, strlen(c.text));
        // The function returns network byte order while the table is in host order, so a found
        // address is converted first. INADDR_NONE is passed through as it is.
        EXPECT_EQ(a == INADDR_NONE ? INADDR_NONE : ntohl(a), c.addr);
    }
}

// Reads the text into 16 bytes and writes them back, so one comparison covers both directions. A
// text that cannot be read gives "error". len is the room offered to the writer; when the writer
// reports zero bytes the result is empty.
std::string
inet6_round_trip(const char *text, size_t len = 64)
{
    u_char addr[16];
    if (trv_inet6_addr((const u_char *) text, strlen(text), addr) != TRV_OK) {
        return "error";
    }

    // A heap buffer of exactly len bytes lets a memory checker notice a write past the room that
    // was announced.
    std::vector<u_char> out(len);
    size_t n = trv_inet6_ntop(addr, out.data(), len);
    return std::string((const char *) out.data(), n);
}

TEST_F(InetTest, Inet6ReadAndWrite)
{
    struct Case {
        const char *text;
        const char *canonical; /* "error" when the text is no address */
    };

    const Case cases[] = {
        {"::1", "::1"},
        {"::", "::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        /* of two runs of equal length the first is compressed */
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        /* one zero group is written out */
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
        {"1::", "1::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"fe80::0001:00ab", "fe80::1:ab"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::102", "::0.0.1.2"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},

        {"", "error"},
        {":", "error"},
        {":::", "error"},
        {"1::2::3", "error"},
        {"1:2:3:4:5:6:7", "error"},
        {"1:2:3:4:5:6:7:8:9", "error"},
        {"1:2:3:4:5:6:7:8::", "error"},
        {"1:2:3:4::5:6:7:8", "error"},
        {"1:2:3:4:5:6:7:", "error"},
        {"1::2:", "error"},
        {":1", "error"},
        {"12345::", "error"},
        {"g::", "error"},
        {"1.2.3.4", "error"},
        {"::1.2.3", "error"},
        {"::256.1.1.1", "error"},
        {"::1.2.3.4:5", "error"},
        {"1:2:3:4:5:6:7:1.2.3.4", "error"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inet6_round_trip(c.text), c.canonical);
    }

    /* the writer needs room for the longest form */
    EXPECT_EQ(inet6_round_trip("::1", TRV_INET6_ADDRSTRLEN - 1), "");
    // The writer goes by the size of the buffer and not by the text at hand. "::1" has three
    // characters, yet with one byte less than TRV_INET6_ADDRSTRLEN nothing is written.
    EXPECT_EQ(inet6_round_trip("::1", TRV_INET6_ADDRSTRLEN), "::1");
}

TEST_F(InetTest, SockNtop)
{
    trv_addr_t a;
    u_char buf[TRV_SOCKADDR_STRLEN];

    ASSERT_EQ(
        trv_parse_addr_port(pool, &a, (const u_char *) "192.0.2.1:8080", 14),
        TRV_OK);
    // trv_sock_ntop fills buf while the arguments are being evaluated, and the string is built
    // from buf afterwards. The returned length is needed, as buf is not assumed to end in a zero.
    EXPECT_EQ(std::string((char *) buf, trv_sock_ntop(a.sockaddr, a.socklen,
                                                      buf, sizeof(buf), 1)),
              "192.0.2.1:8080");
    EXPECT_EQ(std::string((char *) buf, trv_sock_ntop(a.sockaddr, a.socklen,
                                                      buf, sizeof(buf), 0)),
              "192.0.2.1");
    /* IPv4 texts are cut at the length given */
    EXPECT_EQ(std::string((char *) buf,
                          trv_sock_ntop(a.sockaddr, a.socklen, buf, 5, 1)),
              "192.0");

    // The longest text an address and port can take here: 39 characters of address, two brackets,
    // a colon and five digits, 47 in all.
    const char *v6 = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535";
    ASSERT_EQ(trv_parse_addr_port(pool, &a, (const u_char *) v6, strlen(v6)),
              TRV_OK);
    EXPECT_EQ(std::string((char *) buf, trv_sock_ntop(a.sockaddr, a.socklen,
                                                      buf, sizeof(buf), 1)),
              v6);
    // Without the port the brackets go too, since they serve to separate the address from the
    // port.
    EXPECT_EQ(std::string((char *) buf, trv_sock_ntop(a.sockaddr, a.socklen,
                                                      buf, sizeof(buf), 0)),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

    /*
     * A buffer of exactly the address's room with the port asked for gets
     * the text cut to it, never written past (the sanitizer watches).
     */
    std::vector<u_char> tight(TRV_INET6_ADDRSTRLEN);
    size_t n =
        trv_sock_ntop(a.sockaddr, a.socklen, tight.data(), tight.size(), 1);
    EXPECT_EQ(n, (size_t) TRV_INET6_ADDRSTRLEN);
    EXPECT_EQ(std::string((char *) tight.data(), n),
              std::string(v6, TRV_INET6_ADDRSTRLEN));
    // Below the room of a full IPv6 address nothing is written and the length is zero. This
    // differs from IPv4, where a room of 5 still gives the first five characters.
    EXPECT_EQ(trv_sock_ntop(a.sockaddr, a.socklen, tight.data(),
                            TRV_INET6_ADDRSTRLEN - 1, 1),
              0u);
}

TEST_F(InetTest, ParseAddrAndPort)
{
    // Each text goes through both parsers. family and port describe the result of
    // trv_parse_addr_port and are not looked at when it declines the text.
    struct Case {
        const char *text;
        trv_int_t addr_rc;      /* trv_parse_addr */
        trv_int_t addr_port_rc; /* trv_parse_addr_port */
        int family;
        in_port_t port;
    };

    // trv_parse_addr takes a bare address only, so brackets or a port make it decline.
    // trv_parse_addr_port takes both forms and leaves port 0 when none is given, but refuses a
    // port 0 that is written out, as in "[::1]:0". The colons of a bare "::1" are not taken for a
    // port.
    const Case cases[] = {
        {"192.0.2.1", TRV_OK, TRV_OK, AF_INET, 0},
        {"::1", TRV_OK, TRV_OK, AF_INET6, 0},
        {"192.0.2.1:80", TRV_DECLINED, TRV_OK, AF_INET, 80},
        {"[::1]", TRV_DECLINED, TRV_OK, AF_INET6, 0},
        {"[::1]:443", TRV_DECLINED, TRV_OK, AF_INET6, 443},
        {"[::1]:0", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"192.0.2.1:65536", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"192.0.2.1:", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"[::1]x", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"[::1", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"[zz]:80", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"host:80", TRV_DECLINED, TRV_DECLINED, 0, 0},
        {"", TRV_DECLINED, TRV_DECLINED, 0, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t len = strlen(c.text);
        trv_addr_t a{};

        EXPECT_EQ(trv_parse_addr(pool, &a, (const u_char *) c.text, len),
                  c.addr_rc);

        // Cleared between the calls, so that an address left by the first parser cannot pass for
        // the result of the second.
        a = trv_addr_t{};
        // Has to be fatal, because the checks below follow a.sockaddr, which is null after the
        // reset unless the parser has set it.
        ASSERT_EQ(trv_parse_addr_port(pool, &a, (const u_char *) c.text, len),
                  c.addr_port_rc);
        if (c.addr_port_rc != TRV_OK) {
            continue;
        }
        EXPECT_EQ(a.sockaddr->sa_family, c.family);
        EXPECT_EQ(a.socklen, c.family == AF_INET ? sizeof(sockaddr_in)
                                                 : sizeof(sockaddr_in6));
        EXPECT_EQ(trv_inet_get_port(a.sockaddr), c.port);
    }
}

TEST_F(InetTest, Cidr)
{
    // TRV_DONE means the network was accepted but had host bits set, which were cleared; TRV_OK
    // means there was nothing to clear. addr and mask are unused in rows that expect TRV_ERROR.
    struct Case {
        const char *text;
        trv_int_t rc;
        const char *addr; /* the network after the host bits are cleared */
        const char *mask;
    };

    const Case cases[] = {
        {"10.1.2.3/8", TRV_DONE, "10.0.0.0", "255.0.0.0"},
        {"10.0.0.0/8", TRV_OK, "10.0.0.0", "255.0.0.0"},
        {"192.0.2.1", TRV_OK, "192.0.2.1", "255.255.255.255"},
        {"192.0.2.1/32", TRV_OK, "192.0.2.1", "255.255.255.255"},
        {"0.0.0.0/0", TRV_OK, "0.0.0.0", "0.0.0.0"},
        {"1.2.3.4/0", TRV_DONE, "0.0.0.0", "0.0.0.0"},
        {"192.0.2.128/25", TRV_OK, "192.0.2.128", "255.255.255.128"},
        {"192.0.2.129/25", TRV_DONE, "192.0.2.128", "255.255.255.128"},
        {"10.0.0.0/33", TRV_ERROR, "", ""},
        {"10.0.0.0/", TRV_ERROR, "", ""},
        {"10.0.0.0/x", TRV_ERROR, "", ""},
        {"/8", TRV_ERROR, "", ""},
        {"example", TRV_ERROR, "", ""},
        {"::1", TRV_OK, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::1/32", TRV_DONE, "2001:db8::", "ffff:ffff::"},
        {"2001:db8:8000::/33", TRV_OK, "2001:db8:8000::", "ffff:ffff:8000::"},
        {"2001:db8::ff/124", TRV_DONE, "2001:db8::f0",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0"},
        {"::/0", TRV_OK, "::", "::"},
        {"::/129", TRV_ERROR, "", ""},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        trv_str_t text;
        text.len = strlen(c.text);
        text.data = (u_char *) c.text;

        trv_cidr_t cidr;
        ASSERT_EQ(trv_ptocidr(&text, &cidr), c.rc);
        // After an error cidr may hold nothing useful, and it was not initialized here, so it must
        // not be read.
        if (c.rc == TRV_ERROR) {
            continue;
        }

        char a[64], m[64];
        int family = (int) cidr.family;
        // The family decides which member of cidr.u holds the result, so address and mask must
        // both be chosen by it.
        const void *pa = family == AF_INET ? (const void *) &cidr.u.in.addr
                                           : (const void *) &cidr.u.in6.addr;
        const void *pm = family == AF_INET ? (const void *) &cidr.u.in.mask
                                           : (const void *) &cidr.u.in6.mask;
        // The platform's inet_ntop writes the texts here, so a mistake in the project's own
        // address writer cannot hide or cause a failure in this test.
        ASSERT_NE(inet_ntop(family, pa, a, sizeof(a)), nullptr);
        ASSERT_NE(inet_ntop(family, pm, m, sizeof(m)), nullptr);
        EXPECT_STREQ(a, c.addr);
        EXPECT_STREQ(m, c.mask);
    }
}

TEST_F(InetTest, CidrMatch)
{
    trv_array_t *v4 = trv_array_create(pool, 2, sizeof(trv_cidr_t));
    // Created for two elements but given three below, so the array also has to grow while it is
    // filled.
    trv_array_t *both = trv_array_create(pool, 2, sizeof(trv_cidr_t));
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(both, nullptr);

    for (const char *net : {"10.0.0.0/8", "192.0.2.0/24"}) {
        trv_str_t t = {strlen(net), (u_char *) net};
        // The network is parsed straight into the pushed element. The networks listed must have no
        // host bits set, because TRV_DONE would fail this check.
        ASSERT_EQ(trv_ptocidr(&t, (trv_cidr_t *) trv_array_push(v4)), TRV_OK);
    }
    for (const char *net : {"2001:db8::/32", "172.16.0.0/12", "::1"}) {
        trv_str_t t = {strlen(net), (u_char *) net};
        ASSERT_EQ(trv_ptocidr(&t, (trv_cidr_t *) trv_array_push(both)), TRV_OK);
    }

    struct Case {
        const char *addr;
        trv_int_t in_v4, in_both;
    };

    const Case cases[] = {
        {"10.1.2.3", TRV_OK, TRV_DECLINED},
        {"192.0.2.255", TRV_OK, TRV_DECLINED},
        {"192.0.3.1", TRV_DECLINED, TRV_DECLINED},
        {"11.0.0.1", TRV_DECLINED, TRV_DECLINED},
        {"172.31.255.255", TRV_DECLINED, TRV_OK},
        {"172.32.0.0", TRV_DECLINED, TRV_DECLINED},
        /* IPv4-mapped IPv6 addresses are matched as IPv4 */
        {"::ffff:10.0.0.1", TRV_OK, TRV_DECLINED},
        {"::ffff:172.16.0.1", TRV_DECLINED, TRV_OK},
        {"2001:db8:ffff::1", TRV_DECLINED, TRV_OK},
        {"2001:db9::1", TRV_DECLINED, TRV_DECLINED},
        {"::1", TRV_DECLINED, TRV_OK},
        {"::2", TRV_DECLINED, TRV_DECLINED},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        trv_addr_t a{};
        ASSERT_EQ(
            trv_parse_addr(pool, &a, (const u_char *) c.addr, strlen(c.addr)),
            TRV_OK);
        EXPECT_EQ(trv_cidr_match(a.sockaddr, v4), c.in_v4);
        EXPECT_EQ(trv_cidr_match(a.sockaddr, both), c.in_both);
    }
}

TEST_F(InetTest, CompareSetAndWildcard)
{
    // Uses EXPECT since ASSERT needs a function that returns void, and this one returns the
    // address. The text is added to the message because the check is shared by many calls.
    auto addr = [&](const char *text) {
        trv_addr_t a{};
        EXPECT_EQ(
            trv_parse_addr_port(pool, &a, (const u_char *) text, strlen(text)),
            TRV_OK)
            << text;
        return a;
    };

    // The pairs differ in one thing each: a and b in the port, a and c in the address, and
    // likewise d and e, d and f for IPv6.
    trv_addr_t a = addr("192.0.2.1:80"), b = addr("192.0.2.1:81"),
               c = addr("192.0.2.2:80"), d = addr("[::1]:80"),
               e = addr("[::1]:81"), f = addr("[::2]:80");

    // With 0 as the last argument the ports are ignored, so 80 and 81 compare equal; the next
    // check passes 1 and they differ.
    EXPECT_EQ(trv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, b.socklen, 0),
              TRV_OK);
    EXPECT_EQ(trv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, b.socklen, 1),
              TRV_DECLINED);
    EXPECT_EQ(trv_cmp_sockaddr(a.sockaddr, a.socklen, c.sockaddr, c.socklen, 0),
              TRV_DECLINED);
    EXPECT_EQ(trv_cmp_sockaddr(d.sockaddr, d.socklen, e.sockaddr, e.socklen, 0),
              TRV_OK);
    EXPECT_EQ(trv_cmp_sockaddr(d.sockaddr, d.socklen, e.sockaddr, e.socklen, 1),
              TRV_DECLINED);
    EXPECT_EQ(trv_cmp_sockaddr(d.sockaddr, d.socklen, f.sockaddr, f.socklen, 0),
              TRV_DECLINED);
    EXPECT_EQ(trv_cmp_sockaddr(a.sockaddr, a.socklen, d.sockaddr, d.socklen, 0),
              TRV_DECLINED);

    // Changes d in place, so this must come after the comparisons that rely on its port 80.
    trv_inet_set_port(d.sockaddr, 65535);
    EXPECT_EQ(trv_inet_get_port(d.sockaddr), 65535);
    EXPECT_EQ(((sockaddr_in6 *) d.sockaddr)->sin6_port, htons(65535));
    trv_inet_set_port(a.sockaddr, 443);
    // 443 is 01bb in hexadecimal and differs when its bytes are swapped, so this shows that the
    // port is stored in network order. 65535 above is the same either way and checks the upper end
    // of the range instead.
    EXPECT_EQ(((sockaddr_in *) a.sockaddr)->sin_port, htons(443));

    EXPECT_EQ(trv_inet_wildcard(addr("0.0.0.0:1").sockaddr), 1u);
    EXPECT_EQ(trv_inet_wildcard(addr("[::]:1").sockaddr), 1u);
    EXPECT_EQ(trv_inet_wildcard(a.sockaddr), 0u);
    // An IPv4-mapped zero address is not a wildcard: its ffff group makes the IPv6 address
    // nonzero.
    EXPECT_EQ(trv_inet_wildcard(addr("::ffff:0.0.0.0").sockaddr), 0u);
}

} // namespace
