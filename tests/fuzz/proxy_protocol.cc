/*
 * The PROXY protocol reader (versions 1 and 2, TLV lookups) on hostile
 * bytes, and the writers of both versions read back: the addresses must
 * come back as inet_ntop writes them, the ports and the extra TLVs as
 * given, and the version 2 checksum must be the CRC-32C of the header.
 *
 * Input: a selector byte; 0-127 reads the rest as a header, otherwise the
 * rest describes two addresses and TLVs to write.
 */

#include "fuzz_util.h"

#include <arpa/inet.h>

#include <string.h>

#include <string>

namespace {

// The first input byte picks one of two tests. Reading passes the bytes to trv_proxy_protocol_read
// and to expected(), a separate parser, and compares result, length, addresses, ports and TLVs.
// Writing builds a client and a local address, has check_v1 and check_v2 write a header from the
// same connection, and parses each header into a fresh connection. The input is consumed in a
// fixed order: client, local, room for version 2, then the extra TLVs. The lookups run after a
// plain read and after a version 2 round trip that carried addresses.
std::string
str(const trv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// Zeroing leaves proxy_protocol null, and the checks rely on that: a pointer still null after a
// read means that no addresses were stored.
void
connection(trv_connection_t *c, trv_pool_t *pool)
{
    trv_memzero(c, sizeof(trv_connection_t));
    c->pool = pool;
    c->log = fuzz::quiet_log();
    c->type = SOCK_STREAM;
}

/* every lookup answers within the stored TLVs, or not at all */
void
lookups(trv_connection_t *c)
{
    static const char *const names[] = {
        "alpn",
        "authority",
        "unique_id",
        "ssl",
        "netns",
        "ssl_version",
        "ssl_cn",
        "ssl_cipher",
        "ssl_sig_alg",
        "ssl_key_alg",
        "ssl_verify",
        "0x05",
        "0x",
        "0xzz",
        "ssl_0x21",
        "ssl_",
        "0xffffffffffffffffff",
        "bogus",
    };

    for (const char *name : names) {
        trv_str_t n, v;
        n.len = strlen(name);
        n.data = (u_char *) name;
        v.len = 0;
        v.data = nullptr;

        trv_int_t rc = trv_proxy_protocol_get_tlv(c, &n, &v);
        FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED || rc == TRV_ERROR);

        // The answer for ssl_verify is exempt from the range check, so it need not point into the
        // stored TLVs.
        if (rc != TRV_OK || strcmp(name, "ssl_verify") == 0) {
            continue;
        }

        // An answer of TRV_OK implies a stored header, so the pointer is followed only after that
        // test. An empty value may sit right at the end of the TLVs, hence the <= below.
        trv_str_t *tlvs = &c->proxy_protocol->tlvs;
        FUZZ_CHECK(v.data >= tlvs->data &&
                   v.data + v.len <= tlvs->data + tlvs->len);
    }
}

// Declared early because read_header compares IPv6 addresses in binary form, ahead of the
// definition.
std::string pton6(const std::string &text);

/* what a header says, read the plain way */
struct Header {
    // ok without stored is a normal result: the header is well formed and used bytes long, but
    // carries no addresses to keep. The fields after stored matter only when it is set.
    bool ok = false;
    size_t used = 0;
    bool stored = false;
    std::string src, dst; /* IPv4 text, raw IPv6 bytes, or v1 text */
    bool v6 = false;
    unsigned sport = 0, dport = 0;
    std::string tlvs;
};

bool
addr_char(uint8_t c)
{
    // Setting bit 0x20 folds upper case onto lower case, so one range covers both cases of the
    // hexadecimal letters.
    return c == ':' || c == '.' || (c >= '0' && c <= '9') ||
           ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

/* a run of address characters ended by a space */
bool
v1_addr(const uint8_t *b, size_t n, size_t &i, std::string &out)
{
    size_t start = i;
    while (i < n && addr_char(b[i])) {
        i++;
    }
    // The characters are all that is checked, not the form: "::::" passes, and so does an empty
    // run where the space comes at once. On success i stands after the space.
    if (i == n || b[i] != ' ') {
        return false;
    }
    out.assign((const char *) b + start, i - start);
    i++;
    return true;
}

/* decimal digits up to sep, 0 to 65535 */
bool
v1_port(const uint8_t *b, size_t n, size_t &i, uint8_t sep, unsigned &port)
{
    size_t start = i;
    unsigned long v = 0;
    while (i < n && b[i] != sep) {
        if (b[i] < '0' || b[i] > '9') {
            return false;
        }
        v = v * 10 + (b[i] - '0');
        // Testing after each digit keeps v small: "65536" is refused at its fifth digit, while
        // leading zeros pass and "00080" is 80.
        if (v > 65535) {
            return false;
        }
        i++;
    }
    // Either the separator never came or there was no digit before it. Port 0 is accepted.
    if (i == n || i == start) {
        return false;
    }
    port = (unsigned) v;
    i++;
    return true;
}

Header
expected(const uint8_t *b, size_t n)
{
    static const uint8_t sig[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                    0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    Header h;

    if (n >= 16 && memcmp(b, sig, 12) == 0) {
        // The length is big-endian and leaves out the 16 fixed bytes: 0x01 0x2c means 300, so used
        // becomes 316.
        size_t len = (size_t) b[14] << 8 | b[15];
        // n is at least 16 here, so the subtraction cannot wrap.
        if (b[12] >> 4 != 2 || n - 16 < len) {
            return h;
        }
        h.used = 16 + len;
        h.ok = true;
        unsigned family = b[13] >> 4;
        // Another command, family or transport is still a good header: it is skipped by its length
        // and nothing is stored.
        if ((b[12] & 15) != 1 || (b[13] & 15) != 1 ||
            (family != 1 && family != 2)) {
            return h;
        }
        size_t alen = family == 1 ? 4 : 16;
        // The two addresses and two ports need 12 bytes for IPv4 and 36 for IPv6. A shorter block
        // takes back the ok set above; used keeps its value but is not compared for a refused
        // header.
        if (len < 2 * alen + 4) {
            h.ok = false;
            return h;
        }
        h.stored = true;
        h.v6 = family == 2;
        const uint8_t *a = b + 16;
        // IPv6 stays in binary, since one address can be written in several ways; IPv4 has a
        // single dotted form from inet_ntop and is kept as text.
        if (h.v6) {
            h.src.assign((const char *) a, 16);
            h.dst.assign((const char *) a + 16, 16);
        } else {
            char t[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, a, t, sizeof(t));
            h.src = t;
            inet_ntop(AF_INET, a + 4, t, sizeof(t));
            h.dst = t;
        }
        a += 2 * alen;
        h.sport = (unsigned) a[0] << 8 | a[1];
        h.dport = (unsigned) a[2] << 8 | a[3];
        // What is left of len is TLVs, taken over unparsed: an IPv4 header with len 20 has 20 - 8
        // - 4 = 8 bytes of them.
        h.tlvs.assign((const char *) a + 4, len - 2 * alen - 4);
        return h;
    }

    if (n < 8 || memcmp(b, "PROXY ", 6) != 0) {
        return h;
    }
    if (n - 6 >= 7 && memcmp(b + 6, "UNKNOWN", 7) == 0) {
        // Anything may stand between UNKNOWN and the first CRLF. The bare "PROXY UNKNOWN\r\n" uses
        // 15 bytes.
        for (size_t i = 13; i + 1 < n; i++) {
            if (b[i] == '\r' && b[i + 1] == '\n') {
                h.ok = true;
                h.used = i + 2;
                return h;
            }
        }
        return h;
    }
    if (n - 6 < 5 ||
        (memcmp(b + 6, "TCP4 ", 5) != 0 && memcmp(b + 6, "TCP6 ", 5) != 0)) {
        return h;
    }
    size_t i = 11;
    if (!v1_addr(b, n, i, h.src) || !v1_addr(b, n, i, h.dst) ||
        !v1_port(b, n, i, ' ', h.sport) || !v1_port(b, n, i, '\r', h.dport) ||
        i == n || b[i] != '\n') {
        return h;
    }
    h.ok = true;
    h.stored = true;
    h.used = i + 1;
    return h;
}

void
read_header(const uint8_t *data, size_t size)
{
    fuzz::Pool pool;
    trv_connection_t c;
    connection(&c, pool.pool);

    /* a copy of exactly the input's size: the reader never waits for more */
    u_char *buf = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(buf != nullptr);
    memcpy(buf, data, size);

    u_char *end = trv_proxy_protocol_read(&c, buf, buf + size);
    FUZZ_CHECK(end == nullptr || (end > buf && end <= buf + size));

    if (end == nullptr) {
        FUZZ_CHECK(c.proxy_protocol == nullptr);
    }

    Header want = expected(data, size);
    // The model and the reader must agree on three separate things: whether the header is
    // accepted, where it ends, and whether addresses were stored.
    FUZZ_CHECK((end != nullptr) == want.ok);
    FUZZ_CHECK(end == nullptr || (size_t) (end - buf) == want.used);
    FUZZ_CHECK((c.proxy_protocol != nullptr) == want.stored);

    trv_proxy_protocol_t *pp = c.proxy_protocol;
    if (pp != nullptr) {
        if (want.v6) {
            FUZZ_CHECK(pton6(str(pp->src_addr)) == want.src);
            FUZZ_CHECK(pton6(str(pp->dst_addr)) == want.dst);
        } else {
            FUZZ_CHECK(str(pp->src_addr) == want.src);
            FUZZ_CHECK(str(pp->dst_addr) == want.dst);
        }
        FUZZ_CHECK(pp->src_port == want.sport && pp->dst_port == want.dport);
        FUZZ_CHECK(str(pp->tlvs) == want.tlvs);
    }

    // The lookups run even when nothing was stored, so the call is also tried on a connection
    // without a header.
    lookups(&c);
    free(buf);
}

/* an IPv4, IPv6 (sometimes IPv4-mapped) or unspecified address */
socklen_t
make_addr(fuzz::Reader &in, sockaddr_storage *ss)
{
    // The zeros matter later: a mapped address gets only its last six bytes set, and the ten
    // before them must be 0.
    memset(ss, 0, sizeof(*ss));
    uint8_t kind = in.byte() % 4;
    // The port is drawn for each kind, even the unspecified one that has no use for it.
    uint16_t port = in.u16();

    if (kind == 0) {
        auto *sin = (sockaddr_in *) ss;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        in.take((uint8_t *) &sin->sin_addr, 4);
        return sizeof(sockaddr_in);
    }

    if (kind == 1 || kind == 2) {
        auto *sin6 = (sockaddr_in6 *) ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        u_char *a = sin6->sin6_addr.s6_addr;
        if (kind == 2) {
            a[10] = 0xff;
            a[11] = 0xff;
            in.take(a + 12, 4);
        } else {
            in.take(a, 16);
        }
        return sizeof(sockaddr_in6);
    }

    ss->ss_family = AF_UNSPEC;
    return sizeof(sockaddr);
}

bool
is_mapped(const sockaddr *sa)
{
    // The family is tested first because the cast to sockaddr_in6 holds only for IPv6.
    return sa->sa_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&((const sockaddr_in6 *) sa)->sin6_addr);
}

/* the text inet_ntop gives, without a port; v4 takes a mapped address's
 * embedded IPv4 address */
std::string
ntop(const sockaddr *sa, bool v4)
{
    char text[INET6_ADDRSTRLEN];

    if (sa->sa_family == AF_INET) {
        FUZZ_CHECK(inet_ntop(AF_INET, &((const sockaddr_in *) sa)->sin_addr,
                             text, sizeof(text)) != nullptr);
    } else if (v4) {
        FUZZ_CHECK(
            inet_ntop(AF_INET,
                      ((const sockaddr_in6 *) sa)->sin6_addr.s6_addr + 12, text,
                      sizeof(text)) != nullptr);
    } else {
        FUZZ_CHECK(inet_ntop(AF_INET6, &((const sockaddr_in6 *) sa)->sin6_addr,
                             text, sizeof(text)) != nullptr);
    }
    return text;
}

/* the IPv6 form of an address, IPv4 ones mapped */
std::string
bytes6(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET6) {
        return std::string(
            (const char *) ((const sockaddr_in6 *) sa)->sin6_addr.s6_addr, 16);
    }
    std::string b(10, '\0');
    b += "\xff\xff";
    b += std::string((const char *) &((const sockaddr_in *) sa)->sin_addr, 4);
    return b;
}

/* an IPv6 address read back from text the way inet_pton reads it */
std::string
pton6(const std::string &text)
{
    in6_addr a;
    // Text that does not parse aborts, so each caller also checks that the reader returned a real
    // IPv6 address.
    FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), &a) == 1);
    return std::string((const char *) a.s6_addr, 16);
}

uint32_t
crc32c(const u_char *p, size_t n)
{
    uint32_t crc = 0xffffffff;

    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            // The bits are taken lowest first. 0 - (crc & 1) is all ones when the low bit is set
            // and 0 otherwise, so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0x82f63b78 & (0 - (crc & 1)));
        }
    }
    return crc ^ 0xffffffff;
}

void
check_v1(trv_connection_t *c, const sockaddr *client, const sockaddr *local)
{
    fuzz::Pool pool;
    u_char buf[TRV_PROXY_PROTOCOL_V1_MAX_HEADER];

    u_char *end = trv_proxy_protocol_write(c, buf, buf + sizeof(buf));
    FUZZ_CHECK(end != nullptr && end <= buf + sizeof(buf));

    trv_connection_t r;
    connection(&r, pool.pool);
    // The reader must stop exactly where the writer did, so the line holds neither too little nor
    // too much.
    FUZZ_CHECK(trv_proxy_protocol_read(&r, buf, end) == end);

    // Without a client address the written line must still be readable, but must give no
    // addresses.
    if (client->sa_family != AF_INET && client->sa_family != AF_INET6) {
        FUZZ_CHECK(r.proxy_protocol == nullptr);
        return;
    }

    trv_proxy_protocol_t *pp = r.proxy_protocol;
    FUZZ_CHECK(pp != nullptr);
    FUZZ_CHECK(pp->src_port == trv_inet_get_port(client));

    /* the server's own IPv6 text may differ from inet_ntop's only in how
     * it writes an embedded IPv4 address; both must read back alike */
    if (client->sa_family == AF_INET) {
        FUZZ_CHECK(str(pp->src_addr) == ntop(client, false));
    } else {
        FUZZ_CHECK(pton6(str(pp->src_addr)) == bytes6(client));
    }
    // Each address is judged by its own family, so a pair of one IPv4 and one IPv6 address is
    // covered.
    if (local->sa_family == AF_INET) {
        FUZZ_CHECK(str(pp->dst_addr) == ntop(local, false));
    } else if (local->sa_family == AF_INET6) {
        FUZZ_CHECK(pton6(str(pp->dst_addr)) == bytes6(local));
    }
    if (local->sa_family == AF_INET || local->sa_family == AF_INET6) {
        FUZZ_CHECK(pp->dst_port == trv_inet_get_port(local));
    }
}

void
check_v2(trv_connection_t *c, const sockaddr *client, const sockaddr *local,
         fuzz::Reader &in, size_t room)
{
    fuzz::Pool pool;
    trv_array_t *tlvs =
        trv_array_create(pool.pool, 4, sizeof(trv_proxy_protocol_tlv_t));
    FUZZ_CHECK(tlvs != nullptr);

    /* up to 8 extra TLVs: a type and up to 300 bytes of value each */
    uint8_t ntlv = in.byte() % 9;
    for (uint8_t i = 0; i < ntlv; i++) {
        auto *t = (trv_proxy_protocol_tlv_t *) trv_array_push(tlvs);
        FUZZ_CHECK(t != nullptr);
        t->type = in.byte();
        size_t len = in.u16() % 301;
        t->value.data = (u_char *) trv_pnalloc(pool.pool, len ? len : 1);
        FUZZ_CHECK(t->value.data != nullptr);
        // The count take returns becomes the length, so a TLV cut short by the end of the input
        // holds just the bytes it got.
        t->value.len = in.take(t->value.data, len);
    }

    u_char *buf = (u_char *) malloc(room ? room : 1);
    FUZZ_CHECK(buf != nullptr);

    bool inet =
        (client->sa_family == AF_INET || client->sa_family == AF_INET6) &&
        (local->sa_family == AF_INET || local->sa_family == AF_INET6);
    bool both4 = client->sa_family == AF_INET && local->sa_family == AF_INET;
    // Two mapped addresses are written as IPv4, but a mapped one paired with a plain IPv4 one is
    // not: that pair takes the IPv6 form.
    bool both_mapped = is_mapped(client) && is_mapped(local);

    // The fixed part is 16 bytes, the addresses and ports 0, 12 or 36, and the checksum TLV 3 + 4
    // = 7. Two IPv4 addresses and one extra TLV of 5 bytes make 16 + 12 + 7 + 8 = 43.
    size_t need = 16 + (!inet ? 0 : (both4 || both_mapped) ? 12 : 36) + 7;
    auto *t = (trv_proxy_protocol_tlv_t *) tlvs->elts;
    for (trv_uint_t i = 0; i < tlvs->nelts; i++) {
        need += 3 + t[i].value.len;
    }

    u_char *end = trv_proxy_protocol_v2_write(c, buf, buf + room, tlvs);
    if (end == nullptr) {
        /* only for want of room */
        FUZZ_CHECK(room < 52 || room < need);
        free(buf);
        return;
    }
    FUZZ_CHECK(end > buf && end <= buf + room);

    size_t len = (size_t) (end - buf);
    FUZZ_CHECK(len == need);
    FUZZ_CHECK(len >= 16 + 7 && ((size_t) buf[14] << 8 | buf[15]) == len - 16);

    /* the checksum TLV ends the header */
    u_char *sum = end - 4;
    FUZZ_CHECK(sum[-3] == 0x03 && sum[-2] == 0 && sum[-1] == 4);
    uint32_t stored = (uint32_t) sum[0] << 24 | (uint32_t) sum[1] << 16 |
                      (uint32_t) sum[2] << 8 | sum[3];
    // The checksum is computed with its own field as zero, so the stored value has to be taken out
    // first. The field stays zero for the read below, which must succeed all the same.
    memset(sum, 0, 4);
    FUZZ_CHECK(crc32c(buf, len) == stored);

    trv_connection_t r;
    connection(&r, pool.pool);
    FUZZ_CHECK(trv_proxy_protocol_read(&r, buf, end) == end);

    trv_proxy_protocol_t *pp = r.proxy_protocol;
    if (!inet) {
        FUZZ_CHECK(pp == nullptr);
        free(buf);
        return;
    }
    FUZZ_CHECK(pp != nullptr);
    FUZZ_CHECK(pp->src_port == trv_inet_get_port(client));
    FUZZ_CHECK(pp->dst_port == trv_inet_get_port(local));

    if (both4 || both_mapped) {
        // A mapped pair comes back in dotted form, so v4 is set to compare it with the embedded
        // address.
        FUZZ_CHECK(str(pp->src_addr) == ntop(client, true));
        FUZZ_CHECK(str(pp->dst_addr) == ntop(local, true));
    } else {
        FUZZ_CHECK(pton6(str(pp->src_addr)) == bytes6(client));
        FUZZ_CHECK(pton6(str(pp->dst_addr)) == bytes6(local));
    }

    /* each extra TLV is found by its number, the first of a type winning */
    for (trv_uint_t i = 0; i < tlvs->nelts; i++) {
        // A lookup by number can return only one value, so a later TLV of the same type is
        // skipped. Type 0x03 is left out because the writer adds its own checksum TLV of that
        // type.
        bool first = true;
        for (trv_uint_t k = 0; k < i; k++) {
            first = first && t[k].type != t[i].type;
        }
        if (!first || t[i].type == 0x03) {
            continue;
        }

        char name[8];
        snprintf(name, sizeof(name), "0x%02x", (unsigned) t[i].type);
        trv_str_t n, v;
        n.len = strlen(name);
        n.data = (u_char *) name;
        FUZZ_CHECK(trv_proxy_protocol_get_tlv(&r, &n, &v) == TRV_OK);
        FUZZ_CHECK(str(v) == str(t[i].value));
    }

    lookups(&r);
    free(buf);
}

void
write_and_read(const uint8_t *data, size_t size)
{
    fuzz::Reader in{data, size};
    fuzz::Pool pool;
    sockaddr_storage client, local;
    trv_connection_t c;

    connection(&c, pool.pool);
    c.socklen = make_addr(in, &client);

    /* a connection's own address is IPv4 or IPv6, and a wildcard one would
     * be asked of the socket */
    do {
        // Another address is drawn until one has a family, so the loop depends on the reader
        // giving a kind other than 3 once the input is used up.
        c.local_socklen = make_addr(in, &local);
    } while (local.ss_family == AF_UNSPEC);
    u_char *a = local.ss_family == AF_INET
                    ? (u_char *) &((sockaddr_in *) &local)->sin_addr + 3
                    : ((sockaddr_in6 *) &local)->sin6_addr.s6_addr + 15;
    *a |= 1;

    // The connection points at the two local variables, which outlive both checks.
    c.sockaddr = (sockaddr *) &client;
    c.local_sockaddr = (sockaddr *) &local;

    check_v1(&c, c.sockaddr, c.local_sockaddr);

    // The room runs from 0 to 4095, while the largest header is 16 + 36 + 7 + 8 * 303 = 2483
    // bytes, so both refusals and full writes occur.
    size_t room = in.u16() % 4096;
    check_v2(&c, c.sockaddr, c.local_sockaddr, in, room);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void) fuzz::quiet_log();

    // Without a selector byte there is nothing to choose by, and size - 1 would wrap.
    if (size == 0) {
        return 0;
    }

    if (data[0] < 128) {
        read_header(data + 1, size - 1);
    } else {
        write_and_read(data + 1, size - 1);
    }
    return 0;
}
