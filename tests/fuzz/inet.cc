/*
 * Address text in both directions: the IPv4 and IPv6 literal readers
 * against inet_pton, the IPv6 writer against inet_ntop, CIDR blocks, the
 * literal-with-port readers and the URL parser (listen addresses, ranges,
 * URIs), whose every address must be named as the writer names it.
 *
 * Input: a selector byte, then the text (or, for the writer, 16 bytes).
 */

#include "fuzz_util.h"

#include <arpa/inet.h>

#include <string>

namespace {

std::string
str(const trv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

std::string
ntop6(const u_char *a)
{
    char text[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET6, a, text, sizeof(text)) != nullptr);
    return text;
}

/* the server writes ::a.b.c.d where inet_ntop writes ::hhhh (7 zero groups
 * before a last group that is neither 0 nor 1 in its low byte); all else
 * is the same text */
bool
dotted_seven(const u_char *a)
{
    for (int i = 0; i < 14; i++) {
        if (a[i] != 0) {
            return false;
        }
    }
    return a[14] != 0 && a[15] != 1;
}

void
check_ntop6(const u_char *a)
{
    u_char text[TRV_INET6_ADDRSTRLEN];
    size_t n = trv_inet6_ntop(a, text, sizeof(text));
    FUZZ_CHECK(n > 0 && n <= sizeof(text));
    std::string s((char *) text, n);

    if (!dotted_seven(a)) {
        FUZZ_CHECK(s == ntop6(a));
    }

    in6_addr back;
    FUZZ_CHECK(inet_pton(AF_INET6, s.c_str(), &back) == 1);
    FUZZ_CHECK(memcmp(back.s6_addr, a, 16) == 0);

    /* and the server reads its own text back, except an embedded
     * 255.255.255.255, which its IPv4 reader cannot tell from an error */
    if (s.size() >= 15 &&
        s.compare(s.size() - 15, 15, "255.255.255.255") == 0) {
        return;
    }
    u_char again[16];
    FUZZ_CHECK(trv_inet6_addr(text, n, again) == TRV_OK);
    FUZZ_CHECK(memcmp(again, a, 16) == 0);

    FUZZ_CHECK(trv_inet6_ntop(a, text, TRV_INET6_ADDRSTRLEN - 1) == 0);
}

void
check_inet_addr(const std::string &s)
{
    in_addr_t a = trv_inet_addr((const u_char *) s.data(), s.size());

    in_addr ref;
    if (s.find('\0') == std::string::npos &&
        inet_pton(AF_INET, s.c_str(), &ref) == 1 && ref.s_addr != INADDR_NONE) {
        FUZZ_CHECK(a == ref.s_addr);
    }

    if (a != INADDR_NONE) {
        /* digits and dots only, four parts */
        size_t dots = 0;
        for (char c : s) {
            FUZZ_CHECK((c >= '0' && c <= '9') || c == '.');
            dots += c == '.';
        }
        FUZZ_CHECK(dots == 3);
    }
}

void
check_inet6_addr(const std::string &s)
{
    u_char a[16];
    trv_int_t rc = trv_inet6_addr((const u_char *) s.data(), s.size(), a);
    FUZZ_CHECK(rc == TRV_OK || rc == TRV_ERROR);

    in6_addr ref;
    if (s.find('\0') == std::string::npos &&
        s.find("255.255.255.255") == std::string::npos &&
        inet_pton(AF_INET6, s.c_str(), &ref) == 1) {
        FUZZ_CHECK(rc == TRV_OK);
        FUZZ_CHECK(memcmp(a, ref.s6_addr, 16) == 0);
    }

    if (rc == TRV_OK) {
        check_ntop6(a);
    }
}

void
check_cidr(const std::string &s)
{
    trv_str_t text;
    text.len = s.size();
    text.data = (u_char *) s.data();

    trv_cidr_t cidr;
    trv_memzero(&cidr, sizeof(trv_cidr_t));
    trv_int_t rc = trv_ptocidr(&text, &cidr);
    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DONE || rc == TRV_ERROR);
    if (rc == TRV_ERROR) {
        return;
    }

    /* the mask is a prefix and the address has no host bits */
    u_char *addr, *mask;
    size_t n;
    if (cidr.family == AF_INET) {
        addr = (u_char *) &cidr.u.in.addr;
        mask = (u_char *) &cidr.u.in.mask;
        n = 4;
    } else {
        FUZZ_CHECK(cidr.family == AF_INET6);
        addr = cidr.u.in6.addr.s6_addr;
        mask = cidr.u.in6.mask.s6_addr;
        n = 16;
    }

    size_t bits = 0;
    bool ended = false;
    for (size_t i = 0; i < n; i++) {
        FUZZ_CHECK((addr[i] & ~mask[i]) == 0);
        for (int b = 7; b >= 0; b--) {
            bool one = mask[i] >> b & 1;
            FUZZ_CHECK(!(one && ended));
            ended = ended || !one;
            bits += one;
        }
    }

    /* the block contains its own address, written back as text */
    trv_sockaddr_t sa;
    trv_memzero(&sa, sizeof(sa));
    char buf[INET6_ADDRSTRLEN + 8];
    if (n == 4) {
        sa.sockaddr_in.sin_family = AF_INET;
        memcpy(&sa.sockaddr_in.sin_addr, addr, 4);
        inet_ntop(AF_INET, addr, buf, INET6_ADDRSTRLEN);
    } else {
        sa.sockaddr_in6.sin6_family = AF_INET6;
        memcpy(sa.sockaddr_in6.sin6_addr.s6_addr, addr, 16);
        inet_ntop(AF_INET6, addr, buf, INET6_ADDRSTRLEN);
    }

    trv_array_t a;
    a.elts = &cidr;
    a.nelts = 1;
    a.size = sizeof(trv_cidr_t);
    a.nalloc = 1;
    a.pool = nullptr;
    /* an IPv4-mapped client is matched as IPv4, so an IPv6 block never
     * holds it */
    bool mapped = n == 16 && IN6_IS_ADDR_V4MAPPED(&sa.sockaddr_in6.sin6_addr);
    FUZZ_CHECK(trv_cidr_match(&sa.sockaddr, &a) ==
               (mapped ? TRV_DECLINED : TRV_OK));

    std::string again = std::string(buf) + "/" + std::to_string(bits);
    if (n == 4 && addr[0] == 255 && addr[1] == 255 && addr[2] == 255 &&
        addr[3] == 255) {
        return; /* all ones is not an IPv4 literal here */
    }
    trv_cidr_t back;
    text.len = again.size();
    text.data = (u_char *) again.data();
    FUZZ_CHECK(trv_ptocidr(&text, &back) == TRV_OK);
    FUZZ_CHECK(
        back.family == cidr.family &&
        memcmp(&back.u, &cidr.u,
               n == 4 ? sizeof(trv_in_cidr_t) : sizeof(trv_in6_cidr_t)) == 0);
}

/* every address is named as the writer names it, with its port */
void
check_names(trv_addr_t *addrs, trv_uint_t n)
{
    for (trv_uint_t i = 0; i < n; i++) {
        u_char text[TRV_SOCKADDR_STRLEN];
        size_t len = trv_sock_ntop(addrs[i].sockaddr, addrs[i].socklen, text,
                                   sizeof(text), 1);
        FUZZ_CHECK(len > 0 &&
                   str(addrs[i].name) == std::string((char *) text, len));
    }
}

void
check_addr_port(const std::string &s, bool port)
{
    fuzz::Pool pool;
    trv_addr_t addr;
    trv_memzero(&addr, sizeof(addr));

    trv_int_t rc =
        port ? trv_parse_addr_port(pool.pool, &addr, (u_char *) s.data(),
                                   s.size())
             : trv_parse_addr(pool.pool, &addr, (u_char *) s.data(), s.size());
    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED || rc == TRV_ERROR);
    if (rc != TRV_OK) {
        return;
    }

    FUZZ_CHECK(addr.sockaddr != nullptr);
    int family = addr.sockaddr->sa_family;
    FUZZ_CHECK(family == AF_INET || family == AF_INET6);
    FUZZ_CHECK(addr.socklen == (family == AF_INET ? sizeof(sockaddr_in)
                                                  : sizeof(sockaddr_in6)));
    if (!port) {
        FUZZ_CHECK(trv_inet_get_port(addr.sockaddr) == 0);
    }
}

void
check_url(const std::string &s, uint8_t flags)
{
    fuzz::Pool pool;
    trv_url_t u;
    trv_memzero(&u, sizeof(trv_url_t));
    u.url.len = s.size();
    u.url.data = (u_char *) s.data();
    u.listen = flags & 1;
    u.uri_part = flags >> 1 & 1;
    u.no_resolve = flags >> 2 & 1;
    u.default_port = (flags & 8) ? 80 : 0;

    trv_int_t rc = trv_parse_url(pool.pool, &u);
    if (rc != TRV_OK) {
        FUZZ_CHECK(rc == TRV_ERROR);
        return;
    }

    if (!u.no_port) {
        FUZZ_CHECK(u.port >= 1);
    }
    if (u.last_port) {
        FUZZ_CHECK(u.listen && u.last_port >= u.port);
    }
    if (u.uri.len) {
        FUZZ_CHECK(u.uri_part && !u.listen);
        FUZZ_CHECK(u.uri.data >= u.url.data &&
                   u.uri.data + u.uri.len == u.url.data + u.url.len);
    }

    /* a literal host gives the address inet_pton reads in it */
    std::string host = str(u.host);
    if (u.naddrs && host.find('\0') == std::string::npos) {
        const sockaddr *sa = u.addrs[0].sockaddr;
        in_addr a4;
        in6_addr a6;
        if (host.size() > 2 && host[0] == '[' &&
            inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) ==
                1) {
            FUZZ_CHECK(sa->sa_family == AF_INET6 &&
                       u.naddrs ==
                           (u.last_port ? u.last_port - u.port + 1u : 1u));
            FUZZ_CHECK(
                memcmp(&((const sockaddr_in6 *) sa)->sin6_addr, &a6, 16) == 0);
        } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1 &&
                   a4.s_addr != INADDR_NONE) {
            FUZZ_CHECK(sa->sa_family == AF_INET &&
                       ((const sockaddr_in *) sa)->sin_addr.s_addr ==
                           a4.s_addr);
        }
    }

    if (u.naddrs) {
        trv_uint_t ports = u.last_port ? u.last_port - u.port + 1u : 1u;
        FUZZ_CHECK(u.naddrs % ports == 0);
        check_names(u.addrs, u.naddrs);
        for (trv_uint_t i = 0; i < u.naddrs; i++) {
            FUZZ_CHECK(trv_inet_get_port(u.addrs[i].sockaddr) ==
                       (in_port_t) (u.port + i % ports));
        }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void) fuzz::quiet_log();

    if (size == 0) {
        return 0;
    }

    uint8_t sel = data[0];
    std::string s((const char *) data + 1, size - 1);

    switch (sel % 8) {
    case 0:
        check_inet_addr(s);
        break;
    case 1:
        check_inet6_addr(s);
        break;
    case 2: {
        u_char a[16] = {0};
        memcpy(a, s.data(), s.size() < 16 ? s.size() : 16);
        check_ntop6(a);
        break;
    }
    case 3:
        check_cidr(s);
        break;
    case 4:
        check_addr_port(s, false);
        break;
    case 5:
        check_addr_port(s, true);
        break;
    default:
        check_url(s, sel >> 3);
        break;
    }
    return 0;
}
