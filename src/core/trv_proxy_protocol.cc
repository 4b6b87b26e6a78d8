/*
 * Reads and writes PROXY protocol headers, the text line of version 1 and the binary form of
 * version 2. Reading starts in trv_proxy_protocol_read, which recognises version 2 by its
 * signature; either way the addresses, ports and TLVs are copied into a record in the connection's
 * pool, hung on c->proxy_protocol, and the position after the header is returned.
 * trv_proxy_protocol_get_tlv later searches the kept TLV bytes by name. The writers fill a
 * caller's buffer and return its new end; version 2 collects the TLS state first and computes its
 * length and checksum last. Readers and writers return null on failure.
 */
#include "trv_config.h"
#include "trv_core.h"

/* a version 2 header describes the TLS state of the client connection */
#include "trv_event.h"
#include "trv_event_openssl.h"

/*
 * Version 2 layout: a 16-byte head (signature, version and command, family
 * and transport, length of the rest), the address block of the family, then
 * TLVs of one type byte, a two-byte length and the value.  Every number is
 * big-endian.
 */

#define TRV_PROXY_PROTOCOL_V2_SIG_LEN 12
#define TRV_PROXY_PROTOCOL_V2_HDR_LEN 16
// Two 16-byte addresses and two 2-byte ports, the largest address block written here.
#define TRV_PROXY_PROTOCOL_V2_INET6_LEN 36

/* the version in the high bits of byte 12, the command in the low ones */
#define TRV_PROXY_PROTOCOL_V2_VERSION 0x20
#define TRV_PROXY_PROTOCOL_V2_CMD_LOCAL 0x0
#define TRV_PROXY_PROTOCOL_V2_CMD_PROXY 0x1

#define TRV_PROXY_PROTOCOL_V2_AF_UNSPEC 0x0
#define TRV_PROXY_PROTOCOL_V2_AF_INET 0x1
#define TRV_PROXY_PROTOCOL_V2_AF_INET6 0x2

#define TRV_PROXY_PROTOCOL_V2_TRANS_STREAM 0x1
#define TRV_PROXY_PROTOCOL_V2_TRANS_DGRAM 0x2

#define TRV_PROXY_PROTOCOL_V2_TLV_ALPN 0x01
#define TRV_PROXY_PROTOCOL_V2_TLV_AUTHORITY 0x02
#define TRV_PROXY_PROTOCOL_V2_TLV_CRC32C 0x03
#define TRV_PROXY_PROTOCOL_V2_TLV_SSL 0x20
#define TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_VERSION 0x21
#define TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_CN 0x22
#define TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_CIPHER 0x23
#define TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_SIG_ALG 0x24
#define TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_KEY_ALG 0x25

// These bits are combined in the first byte of the SSL TLV: TLS is in use, a certificate was given
// on this connection, a certificate belongs to the session.
#define TRV_PROXY_PROTOCOL_V2_CLIENT_SSL 0x01
#define TRV_PROXY_PROTOCOL_V2_CLIENT_CERT_CONN 0x02
#define TRV_PROXY_PROTOCOL_V2_CLIENT_CERT_SESS 0x04

/* a TLV's type and length, and the client bits and verify result of SSL */
#define TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN 3
#define TRV_PROXY_PROTOCOL_V2_SSL_HDR_LEN 5
// The 3-byte TLV head and a 4-byte checksum.
#define TRV_PROXY_PROTOCOL_V2_CRC32C_TLV_LEN 7

/* "RSA", "DSA" or "EC" and the key size in bits */
#define TRV_PROXY_PROTOCOL_V2_KEY_ALG_LEN 8

// trv_proxy_protocol_v2_write checks for this much room once, and
// trv_proxy_protocol_v2_write_addrs then writes without checks of its own.
static_assert(TRV_PROXY_PROTOCOL_V2_HDR_LEN + TRV_PROXY_PROTOCOL_V2_INET6_LEN ==
                  52,
              "the fixed part of a written version 2 header");

// Maps a name that trv_proxy_protocol_get_tlv accepts to a TLV type. An entry of type 0 ends a
// table, so type 0 cannot be given a name.
typedef struct {
    trv_str_t name;
    trv_uint_t type;
} trv_proxy_protocol_tlv_entry_t;

/* what the TLS state of a connection adds to a version 2 header */
typedef struct {
    // A length of zero means the value is absent, and no TLV is written for it. Except for cn and
    // key_alg, the strings point into memory that OpenSSL owns and must not be freed here.
    trv_str_t authority;
    trv_str_t alpn;

    trv_str_t version;
    trv_str_t cn;
    trv_str_t cipher;
    trv_str_t sig_alg;
    trv_str_t key_alg;

    u_char client;
    uint32_t verify;

    /* the library's copy of the common name, released after writing */
    u_char *cn_utf8;
    // key_alg points into this array, so a copy of the structure would still refer to the
    // original. "RSA16384" fills all 8 bytes; the text needs no terminator because its length is
    // kept.
    u_char key_alg_text[TRV_PROXY_PROTOCOL_V2_KEY_ALG_LEN];
} trv_proxy_protocol_tls_t;

static u_char *trv_proxy_protocol_read_addr(u_char *p, u_char *last,
                                            trv_str_t *addr);
static u_char *trv_proxy_protocol_read_port(u_char *p, u_char *last,
                                            in_port_t *port, u_char sep);
static u_char *trv_proxy_protocol_v2_read(trv_connection_t *c, u_char *buf,
                                          u_char *last);
static trv_int_t trv_proxy_protocol_v2_addr_text(trv_connection_t *c,
                                                 u_char *addr, size_t alen,
                                                 trv_str_t *text);
static trv_int_t trv_proxy_protocol_lookup_tlv(trv_connection_t *c,
                                               trv_str_t *tlvs, trv_uint_t type,
                                               trv_str_t *value);
static trv_int_t trv_proxy_protocol_v2_tls(trv_connection_t *c,
                                           trv_proxy_protocol_tls_t *tls);
static void trv_proxy_protocol_v2_tls_free(trv_proxy_protocol_tls_t *tls);
static u_char *trv_proxy_protocol_v2_write_addrs(trv_connection_t *c,
                                                 u_char *p);
static u_char *trv_proxy_protocol_v2_write_tlv(trv_connection_t *c, u_char *p,
                                               u_char *last, trv_uint_t type,
                                               trv_str_t *value);

static const u_char trv_proxy_protocol_v2_sig[TRV_PROXY_PROTOCOL_V2_SIG_LEN] = {
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

// "ssl" yields the whole value of that TLV, its 5-byte head included; the parts inside are reached
// through the "ssl_" names of the next table.
static const trv_proxy_protocol_tlv_entry_t trv_proxy_protocol_tlv_entries[] = {
    {trv_string("alpn"), 0x01},      {trv_string("authority"), 0x02},
    {trv_string("unique_id"), 0x05}, {trv_string("ssl"), 0x20},
    {trv_string("netns"), 0x30},     {trv_null_string, 0x00}};

// Looked up after the "ssl_" prefix has been cut off, within the SSL TLV's value only.
static const trv_proxy_protocol_tlv_entry_t
    trv_proxy_protocol_tlv_ssl_entries[] = {
        {trv_string("version"), 0x21}, {trv_string("cn"), 0x22},
        {trv_string("cipher"), 0x23},  {trv_string("sig_alg"), 0x24},
        {trv_string("key_alg"), 0x25}, {trv_null_string, 0x00}};

// The bytes 0x01 0x2c give 256 + 44 = 300. The caller must have checked that two bytes are there.
static inline trv_uint_t
trv_proxy_protocol_parse_uint16(const u_char *p)
{
    return ((trv_uint_t) p[0] << 8) | p[1];
}

// Returns the position after the number. Callers that go back to fill in a length field ignore the
// result and keep their own position.
static inline u_char *
trv_proxy_protocol_write_uint16(u_char *p, trv_uint_t n)
{
    *p++ = (u_char) (n >> 8);
    *p++ = (u_char) n;
    return p;
}

static inline u_char *
trv_proxy_protocol_write_uint32(u_char *p, uint32_t n)
{
    *p++ = (u_char) (n >> 24);
    *p++ = (u_char) (n >> 16);
    *p++ = (u_char) (n >> 8);
    *p++ = (u_char) n;
    return p;
}

// Returns the position after the header, or null when it is malformed or memory runs out. A header
// that tells no usable addresses, such as UNKNOWN, is also a success but sets no
// c->proxy_protocol, so callers cannot rely on the record being there.
u_char *
trv_proxy_protocol_read(trv_connection_t *c, u_char *buf, u_char *last)
{
    size_t len;
    u_char *p, *text;
    in_port_t src_port, dst_port;
    trv_str_t src_addr, dst_addr;
    trv_proxy_protocol_t *pp;

    p = buf;
    len = last - buf;

    // The signature contains a zero byte, so it is compared as memory and not as a string.
    // Requiring all 16 bytes lets trv_proxy_protocol_v2_read take the fields after it without a
    // check.
    if (len >= TRV_PROXY_PROTOCOL_V2_HDR_LEN &&
        trv_memcmp(p, trv_proxy_protocol_v2_sig,
                   TRV_PROXY_PROTOCOL_V2_SIG_LEN) == 0) {
        return trv_proxy_protocol_v2_read(c, buf, last);
    }

    if (len < 8 || trv_strncmp(p, "PROXY ", 6) != 0) {
        goto invalid;
    }

    p += 6;
    len -= 6;

    // Whatever follows UNKNOWN is ignored up to the end of the line.
    if (len >= 7 && trv_strncmp(p, "UNKNOWN", 7) == 0) {
        p += 7;
        goto skip;
    }

    // The family word is only checked, not kept; the addresses that follow are read the same way
    // for both.
    if (len < 5 ||
        (trv_strncmp(p, "TCP4 ", 5) != 0 && trv_strncmp(p, "TCP6 ", 5) != 0)) {
        goto invalid;
    }

    p += 5;

    // The fields come as source address, destination address, source port, destination port. Each
    // reader returns where the next field starts, and until the copy below the addresses still
    // point into buf.
    p = trv_proxy_protocol_read_addr(p, last, &src_addr);
    if (p == nullptr) {
        goto invalid;
    }

    p = trv_proxy_protocol_read_addr(p, last, &dst_addr);
    if (p == nullptr) {
        goto invalid;
    }

    p = trv_proxy_protocol_read_port(p, last, &src_port, ' ');
    if (p == nullptr) {
        goto invalid;
    }

    // The last field ends at the CR of the line rather than at a space; the LF is checked next.
    p = trv_proxy_protocol_read_port(p, last, &dst_port, CR);
    if (p == nullptr) {
        goto invalid;
    }

    if (p == last || *p++ != LF) {
        goto invalid;
    }

    /* the bytes read may be a peek buffer: the record keeps copies */

    pp = trv_pcalloc_type<trv_proxy_protocol_t>(c->pool);
    if (pp == nullptr) {
        return nullptr;
    }

    // One allocation holds both texts, the destination right behind the source. No terminator is
    // written, so they must be used with their lengths.
    text = (u_char *) trv_pnalloc(c->pool, src_addr.len + dst_addr.len + 1);
    if (text == nullptr) {
        return nullptr;
    }

    pp->src_addr.data = text;
    pp->src_addr.len = src_addr.len;
    text = trv_cpymem(text, src_addr.data, src_addr.len);

    pp->dst_addr.data = text;
    pp->dst_addr.len = dst_addr.len;
    trv_memcpy(text, dst_addr.data, dst_addr.len);

    pp->src_port = src_port;
    pp->dst_port = dst_port;

    // Set last, so that a failure above leaves the connection without a half-filled record.
    c->proxy_protocol = pp;

    return p;

skip:

    // p + 1 < last keeps both bytes of the pair in range. If no line end is found, control falls
    // through to the error below.
    for (/* void */; p + 1 < last; p++) {
        if (p[0] == CR && p[1] == LF) {
            return p + 2;
        }
    }

invalid:

    // Only the first line is logged, since what comes after it may be unrelated data of the
    // connection.
    for (p = buf; p < last; p++) {
        if (*p == CR || *p == LF) {
            break;
        }
    }

    trv_log_error(TRV_LOG_ERR, c->log, 0, "broken header: \"%*s\"",
                  (size_t) (p - buf), buf);

    return nullptr;
}

/* Returns the position after the space that ends the address, or null. */
static u_char *
trv_proxy_protocol_read_addr(u_char *p, u_char *last, trv_str_t *addr)
{
    u_char ch;

    addr->data = p;

    for (;;) {
        if (p == last) {
            return nullptr;
        }

        ch = *p++;

        if (ch == ' ') {
            break;
        }

        // Only the characters are checked, those of IPv4 and hexadecimal IPv6 text; whether they
        // form an address is not.
        if (ch != ':' && ch != '.' && (ch < 'a' || ch > 'f') &&
            (ch < 'A' || ch > 'F') && (ch < '0' || ch > '9')) {
            return nullptr;
        }
    }

    // p is already past the space, which the 1 takes off again.
    addr->len = p - addr->data - 1;

    return p;
}

// Reads a decimal port that ends at sep and returns the position after sep. Null means that sep
// did not appear before last or that the number is outside 0 to 65535.
static u_char *
trv_proxy_protocol_read_port(u_char *p, u_char *last, in_port_t *port,
                             u_char sep)
{
    size_t len;
    u_char *pos;
    trv_int_t n;

    pos = p;

    for (;;) {
        if (p == last) {
            return nullptr;
        }

        if (*p++ == sep) {
            break;
        }
    }

    len = p - pos - 1;

    n = trv_atoi(pos, len);
    if (n < 0 || n > 65535) {
        return nullptr;
    }

    *port = (in_port_t) n;

    return p;
}

// The caller has checked the signature and that 16 bytes are present. The result is the end given
// by the length field, so families, transports and TLVs that are not understood are stepped over
// whole.
static u_char *
trv_proxy_protocol_v2_read(trv_connection_t *c, u_char *buf, u_char *last)
{
    u_char *end, *p;
    size_t len, alen;
    trv_uint_t version, command, family, transport;
    trv_proxy_protocol_t *pp;

    p = buf;

    // A byte 12 of 0x21 means version 2 and command PROXY; a byte 13 of 0x11 means IPv4 over a
    // stream.
    version = p[12] >> 4;
    command = p[12] & 0x0f;
    family = p[13] >> 4;
    transport = p[13] & 0x0f;
    len = trv_proxy_protocol_parse_uint16(&p[14]);

    if (version != 2) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "unknown PROXY protocol version: %ui", version);
        return nullptr;
    }

    // At least 16 bytes are present, so the unsigned subtraction cannot wrap. len counts only what
    // follows the head.
    if ((size_t) (last - buf) - TRV_PROXY_PROTOCOL_V2_HDR_LEN < len) {
        trv_log_error(TRV_LOG_ERR, c->log, 0, "header is too large");
        return nullptr;
    }

    p += TRV_PROXY_PROTOCOL_V2_HDR_LEN;
    end = p + len;

    if (command != TRV_PROXY_PROTOCOL_V2_CMD_PROXY ||
        transport != TRV_PROXY_PROTOCOL_V2_TRANS_STREAM) {
        /* LOCAL and other transports: the addresses say nothing about c */
        return end;
    }

    switch (family) {

    case TRV_PROXY_PROTOCOL_V2_AF_INET:
        alen = 4;
        break;

    case TRV_PROXY_PROTOCOL_V2_AF_INET6:
        alen = 16;
        break;

    default:
        /* unspecified or unknown family: nothing to store */
        return end;
    }

    /* two addresses and two ports */
    if (len < 2 * alen + 4) {
        // IPv4 needs 2 * 4 + 4 = 12 bytes and IPv6 needs 2 * 16 + 4 = 36. More is allowed, as TLVs
        // may follow.
        return nullptr;
    }

    pp = trv_pcalloc_type<trv_proxy_protocol_t>(c->pool);
    if (pp == nullptr) {
        return nullptr;
    }

    // The addresses are stored as text, so a record looks the same whichever version it came from.
    if (trv_proxy_protocol_v2_addr_text(c, p, alen, &pp->src_addr) != TRV_OK ||
        trv_proxy_protocol_v2_addr_text(c, p + alen, alen, &pp->dst_addr) !=
            TRV_OK) {
        return nullptr;
    }

    p += 2 * alen;

    pp->src_port = (in_port_t) trv_proxy_protocol_parse_uint16(p);
    pp->dst_port = (in_port_t) trv_proxy_protocol_parse_uint16(p + 2);

    p += 4;

    len = end - p;

    // The TLVs are kept as raw bytes and are not examined now; a malformed one shows up only when
    // a lookup walks over it. With none, tlvs stays empty from the zeroed allocation and lookups
    // find nothing.
    if (len) {
        pp->tlvs.data = (u_char *) trv_pnalloc(c->pool, len);
        if (pp->tlvs.data == nullptr) {
            return nullptr;
        }

        trv_memcpy(pp->tlvs.data, p, len);
        pp->tlvs.len = len;
    }

    c->proxy_protocol = pp;

    return end;
}

/* The text of a binary address of alen bytes: 4 for IPv4, 16 for IPv6. */
static trv_int_t
trv_proxy_protocol_v2_addr_text(trv_connection_t *c, u_char *addr, size_t alen,
                                trv_str_t *text)
{
    socklen_t socklen;
    trv_sockaddr_t sa;

    trv_memzero(&sa, sizeof(trv_sockaddr_t));

    if (alen == 4) {
        sa.sockaddr_in.sin_family = AF_INET;
        trv_memcpy(&sa.sockaddr_in.sin_addr, addr, 4);
        socklen = sizeof(struct sockaddr_in);

    } else {
        sa.sockaddr_in6.sin6_family = AF_INET6;
        trv_memcpy(&sa.sockaddr_in6.sin6_addr, addr, 16);
        socklen = sizeof(struct sockaddr_in6);
    }

    text->data = (u_char *) trv_pnalloc(c->pool, TRV_SOCKADDR_STRLEN);
    if (text->data == nullptr) {
        return TRV_ERROR;
    }

    text->len = trv_sock_ntop(&sa.sockaddr, socklen, text->data,
                              TRV_SOCKADDR_STRLEN, 0);

    return TRV_OK;
}

// Accepts a name from the tables or a type in hexadecimal such as "0x05"; after "ssl_" the same
// forms are looked up inside the SSL TLV, so "ssl_cn" and "ssl_0x22" are equal. TRV_DECLINED means
// no header record, no such TLV or an unknown name, TRV_ERROR malformed data or no memory. Apart
// from "ssl_verify", value points into the record's bytes and is not a copy.
trv_int_t
trv_proxy_protocol_get_tlv(trv_connection_t *c, trv_str_t *name,
                           trv_str_t *value)
{
    u_char *p;
    size_t n;
    uint32_t verify;
    trv_str_t ssl, *tlvs;
    trv_int_t rc, type;
    const trv_proxy_protocol_tlv_entry_t *te;

    if (c->proxy_protocol == nullptr) {
        return TRV_DECLINED;
    }

    p = name->data;
    n = name->len;
    tlvs = &c->proxy_protocol->tlvs;
    te = trv_proxy_protocol_tlv_entries;

    if (n >= 4 && trv_strncmp(p, "ssl_", 4) == 0) {

        rc = trv_proxy_protocol_lookup_tlv(c, tlvs,
                                           TRV_PROXY_PROTOCOL_V2_TLV_SSL, &ssl);
        if (rc != TRV_OK) {
            return rc;
        }

        // The client byte and the 4-byte verify result must be present before they are read or
        // skipped.
        if (ssl.len < TRV_PROXY_PROTOCOL_V2_SSL_HDR_LEN) {
            return TRV_ERROR;
        }

        p += 4;
        n -= 4;

        // The verify result is a fixed field and not a TLV, so it cannot be found by a lookup. It
        // is turned from big-endian bytes 1 to 4 into decimal text in the pool.
        if (n == 6 && trv_strncmp(p, "verify", 6) == 0) {

            verify = ((uint32_t) ssl.data[1] << 24) |
                     ((uint32_t) ssl.data[2] << 16) |
                     ((uint32_t) ssl.data[3] << 8) | ssl.data[4];

            value->data = (u_char *) trv_pnalloc(c->pool, TRV_INT32_LEN);
            if (value->data == nullptr) {
                return TRV_ERROR;
            }

            value->len = trv_sprintf(value->data, "%uD", verify) - value->data;

            return TRV_OK;
        }

        ssl.data += TRV_PROXY_PROTOCOL_V2_SSL_HDR_LEN;
        ssl.len -= TRV_PROXY_PROTOCOL_V2_SSL_HDR_LEN;

        // ssl is local, but its data points into the connection's record, so a value found through
        // it outlives this call.
        tlvs = &ssl;
        te = trv_proxy_protocol_tlv_ssl_entries;
    }

    if (n >= 2 && p[0] == '0' && p[1] == 'x') {

        type = trv_hextoi(p + 2, n - 2);
        if (type == TRV_ERROR) {
            trv_log_error(TRV_LOG_ERR, c->log, 0,
                          "invalid PROXY protocol TLV \"%V\"", name);
            return TRV_ERROR;
        }

        // A type above 0xff can match nothing, since the lookup compares it with a single byte.
        return trv_proxy_protocol_lookup_tlv(c, tlvs, (trv_uint_t) type, value);
    }

    for (/* void */; te->type; te++) {
        if (te->name.len == n && trv_strncmp(te->name.data, p, n) == 0) {
            return trv_proxy_protocol_lookup_tlv(c, tlvs, te->type, value);
        }
    }

    trv_log_error(TRV_LOG_ERR, c->log, 0, "unknown PROXY protocol TLV \"%V\"",
                  name);

    return TRV_DECLINED;
}

// Walks the TLVs from the start and returns the first of the given type, so later duplicates are
// not seen. TRV_DECLINED means the list ended exactly without a match, TRV_ERROR that a head or a
// value runs past the end.
static trv_int_t
trv_proxy_protocol_lookup_tlv(trv_connection_t *c, trv_str_t *tlvs,
                              trv_uint_t type, trv_str_t *value)
{
    u_char *p;
    size_t n, len;

    p = tlvs->data;
    n = tlvs->len;

    while (n) {
        if (n < TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN) {
            goto broken;
        }

        len = trv_proxy_protocol_parse_uint16(p + 1);

        // n is at least 3 here, so the subtraction cannot wrap. Checking before the comparison
        // ensures that a returned value lies wholly inside the list.
        if (n - TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN < len) {
            goto broken;
        }

        if (p[0] == type) {
            value->data = p + TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN;
            value->len = len;
            return TRV_OK;
        }

        // A value of 5 bytes moves the position by 8. Since 3 is the least step, even empty values
        // bring the loop to its end.
        p += TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN + len;
        n -= TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN + len;
    }

    return TRV_DECLINED;

broken:

    trv_log_error(TRV_LOG_ERR, c->log, 0, "broken PROXY protocol TLV");

    return TRV_ERROR;
}

// Writes the version 1 line with the peer as source and this end as destination, and returns the
// position after its CRLF. The length check is made once, before anything is written.
u_char *
trv_proxy_protocol_write(trv_connection_t *c, u_char *buf, u_char *last)
{
    trv_uint_t port, lport;

    if (last - buf < TRV_PROXY_PROTOCOL_V1_MAX_HEADER) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "too small buffer for PROXY protocol");
        return nullptr;
    }

    // Must succeed before c->local_sockaddr is used for the destination address and port below.
    if (trv_connection_local_sockaddr(c, nullptr, 0) != TRV_OK) {
        return nullptr;
    }

    switch (c->sockaddr->sa_family) {

    case AF_INET:
        buf = trv_cpymem(buf, "PROXY TCP4 ", sizeof("PROXY TCP4 ") - 1);
        break;

    case AF_INET6:
        buf = trv_cpymem(buf, "PROXY TCP6 ", sizeof("PROXY TCP6 ") - 1);
        break;

    default:
        // This is a complete header: other families, such as a local socket, have no address the
        // text form could carry.
        return trv_cpymem(buf, "PROXY UNKNOWN" CRLF,
                          sizeof("PROXY UNKNOWN" CRLF) - 1);
    }

    // trv_sock_ntop returns the length of the text, which moves buf to where the separating space
    // goes.
    buf += trv_sock_ntop(c->sockaddr, c->socklen, buf, last - buf, 0);

    *buf++ = ' ';

    buf +=
        trv_sock_ntop(c->local_sockaddr, c->local_socklen, buf, last - buf, 0);

    port = trv_inet_get_port(c->sockaddr);
    lport = trv_inet_get_port(c->local_sockaddr);

    return trv_slprintf(buf, last, " %ui %ui" CRLF, port, lport);
}

// Writes the head and addresses, the TLS TLVs, the caller's tlvs (which may be null) and last the
// checksum. Returns the end of the header; on null the buffer may already be partly written and
// must not be sent.
u_char *
trv_proxy_protocol_v2_write(trv_connection_t *c, u_char *buf, u_char *last,
                            trv_array_t *tlvs)
{
    u_char *p, *ssl;
    uint32_t crc;
    trv_uint_t i;
    trv_proxy_protocol_tls_t tls;
    trv_proxy_protocol_tlv_t *tlv;

    // Zeroed so that absent strings have length 0 and the release at every exit is harmless when
    // no common name was taken.
    trv_memzero(&tls, sizeof(trv_proxy_protocol_tls_t));

    if (c->ssl && trv_proxy_protocol_v2_tls(c, &tls) != TRV_OK) {
        // The gathering can fail after it has stored the common name, so the release is needed
        // here as well.
        trv_proxy_protocol_v2_tls_free(&tls);
        return nullptr;
    }

    if (last - buf <
        TRV_PROXY_PROTOCOL_V2_HDR_LEN + TRV_PROXY_PROTOCOL_V2_INET6_LEN) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "too small buffer for PROXY protocol v2");
        goto failed;
    }

    if (trv_connection_local_sockaddr(c, nullptr, 0) != TRV_OK) {
        goto failed;
    }

    /* the length field counts at most 65535 bytes after the head */
    if ((size_t) (last - buf) > TRV_PROXY_PROTOCOL_V2_HDR_LEN + 0xffff) {
        // With last lowered, the room checks of the TLVs below also keep the total within the
        // length field.
        last = buf + TRV_PROXY_PROTOCOL_V2_HDR_LEN + 0xffff;
    }

    p = trv_proxy_protocol_v2_write_addrs(c, buf);

    if (tls.authority.len) {
        p = trv_proxy_protocol_v2_write_tlv(
            c, p, last, TRV_PROXY_PROTOCOL_V2_TLV_AUTHORITY, &tls.authority);
        if (p == nullptr) {
            goto failed;
        }
    }

    if (tls.alpn.len) {
        p = trv_proxy_protocol_v2_write_tlv(
            c, p, last, TRV_PROXY_PROTOCOL_V2_TLV_ALPN, &tls.alpn);
        if (p == nullptr) {
            goto failed;
        }
    }

    /* the client bits always tell TLS when it is in use */
    if (tls.client) {
        // Only the 8 bytes of the two heads are checked here; each nested TLV checks its own room.
        if (last - p < TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN +
                           TRV_PROXY_PROTOCOL_V2_SSL_HDR_LEN) {
            trv_log_error(TRV_LOG_ALERT, c->log, 0,
                          "too small buffer for PROXY protocol v2 SSL TLV");
            goto failed;
        }

        // The length of the nested TLVs is not known yet, so the start is kept and the two length
        // bytes are filled in afterwards.
        ssl = p;

        *p = TRV_PROXY_PROTOCOL_V2_TLV_SSL;
        p += TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN;
        *p++ = tls.client;
        p = trv_proxy_protocol_write_uint32(p, tls.verify);

        struct {
            trv_uint_t type;
            trv_str_t *value;
        } subs[] = {
            {TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_VERSION, &tls.version},
            {TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_CN, &tls.cn},
            {TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_CIPHER, &tls.cipher},
            {TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_SIG_ALG, &tls.sig_alg},
            {TRV_PROXY_PROTOCOL_V2_SUBTLV_SSL_KEY_ALG, &tls.key_alg},
        };

        for (i = 0; i < sizeof(subs) / sizeof(subs[0]); i++) {
            // An absent value is left out rather than sent as an empty TLV.
            if (subs[i].value->len == 0) {
                continue;
            }

            p = trv_proxy_protocol_v2_write_tlv(c, p, last, subs[i].type,
                                                subs[i].value);
            if (p == nullptr) {
                goto failed;
            }
        }

        // The length covers the client byte, the verify result and the nested TLVs, but not the
        // 3-byte head. With only the version "TLSv1.3" inside it is 5 + 3 + 7 = 15.
        trv_proxy_protocol_write_uint16(
            ssl + 1, p - ssl - TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN);
    }

    if (tlvs) {
        tlv = (trv_proxy_protocol_tlv_t *) tlvs->elts;

        for (i = 0; i < tlvs->nelts; i++) {
            // Unlike the TLS values above, these are written even when empty.
            p = trv_proxy_protocol_v2_write_tlv(c, p, last, tlv[i].type,
                                                &tlv[i].value);
            if (p == nullptr) {
                goto failed;
            }
        }
    }

    if (last - p < TRV_PROXY_PROTOCOL_V2_CRC32C_TLV_LEN) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "too small buffer for PROXY protocol v2 CRC32c TLV");
        goto failed;
    }

    *p++ = TRV_PROXY_PROTOCOL_V2_TLV_CRC32C;
    p = trv_proxy_protocol_write_uint16(p, 4);
    // The checksum is defined over a header whose checksum field is zero, so zeros hold its place
    // until it is known.
    p = trv_proxy_protocol_write_uint32(p, 0);

    // The length is itself covered by the checksum and so must be in place before it. For IPv4
    // without other TLVs it is 12 + 7 = 19.
    trv_proxy_protocol_write_uint16(buf + 14,
                                    p - buf - TRV_PROXY_PROTOCOL_V2_HDR_LEN);

    crc = trv_crc32c_long(buf, p - buf);
    // p - 4 is the field just zeroed, which works because the checksum is the last TLV.
    trv_proxy_protocol_write_uint32(p - 4, crc);

    trv_proxy_protocol_v2_tls_free(&tls);

    return p;

failed:

    trv_proxy_protocol_v2_tls_free(&tls);

    return nullptr;
}

/* The signature, command, family, transport and the address block. */
static u_char *
trv_proxy_protocol_v2_write_addrs(trv_connection_t *c, u_char *p)
{
    // Both addresses are first brought to 16 bytes, so that any mix of IPv4 and IPv6 can be
    // written in one family.
    u_char src[16], dst[16];
    trv_uint_t transport;
    struct sockaddr *sa[2];
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    u_char *addr[2];
    trv_uint_t i, ninet, nmapped;

    p = trv_cpymem(p, trv_proxy_protocol_v2_sig, TRV_PROXY_PROTOCOL_V2_SIG_LEN);

    sa[0] = c->sockaddr;
    sa[1] = c->local_sockaddr;
    addr[0] = src;
    addr[1] = dst;

    ninet = 0;
    nmapped = 0;

    for (i = 0; i < 2; i++) {
        switch (sa[i]->sa_family) {

        case AF_INET:
            /* kept in the IPv4-mapped form in case the other is IPv6 */
            sin = (struct sockaddr_in *) sa[i];
            // Ten zero bytes, two of 0xff and the 4 address bytes make the mapped form; the
            // address itself can be taken back from offset 12.
            trv_memzero(addr[i], 10);
            addr[i][10] = 0xff;
            addr[i][11] = 0xff;
            trv_memcpy(addr[i] + 12, &sin->sin_addr, 4);
            ninet++;
            break;

        case AF_INET6:
            sin6 = (struct sockaddr_in6 *) sa[i];
            trv_memcpy(addr[i], &sin6->sin6_addr, 16);
            if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
                nmapped++;
            }
            break;

        default:
            /* neither IPv4 nor IPv6: no addresses can be told */
            *p++ =
                TRV_PROXY_PROTOCOL_V2_VERSION | TRV_PROXY_PROTOCOL_V2_CMD_LOCAL;
            *p++ = TRV_PROXY_PROTOCOL_V2_AF_UNSPEC << 4;
            // The two length bytes are left for the caller, as on the other paths. No address
            // block follows, so TLVs start right after the 16-byte head.
            return p + 2;
        }
    }

    *p++ = TRV_PROXY_PROTOCOL_V2_VERSION | TRV_PROXY_PROTOCOL_V2_CMD_PROXY;

    switch (c->type) {
    case SOCK_STREAM:
        transport = TRV_PROXY_PROTOCOL_V2_TRANS_STREAM;
        break;
    case SOCK_DGRAM:
        transport = TRV_PROXY_PROTOCOL_V2_TRANS_DGRAM;
        break;
    default:
        transport = 0;
    }

    // Two mapped addresses are really IPv4 and are sent in the short form. One plain and one
    // mapped address give counts of 1 and 1 and go out as IPv6, which is still correct because the
    // plain one was mapped above.
    if (ninet == 2 || nmapped == 2) {
        *p++ = (u_char) ((TRV_PROXY_PROTOCOL_V2_AF_INET << 4) | transport);
        p += 2;
        p = trv_cpymem(p, src + 12, 4);
        p = trv_cpymem(p, dst + 12, 4);

    } else {
        *p++ = (u_char) ((TRV_PROXY_PROTOCOL_V2_AF_INET6 << 4) | transport);
        p += 2;
        p = trv_cpymem(p, src, 16);
        p = trv_cpymem(p, dst, 16);
    }

    // The ports follow both addresses: 4 + 4 + 2 + 2 = 12 bytes for IPv4, 36 for IPv6.
    p = trv_proxy_protocol_write_uint16(p, trv_inet_get_port(c->sockaddr));
    p = trv_proxy_protocol_write_uint16(p,
                                        trv_inet_get_port(c->local_sockaddr));

    return p;
}

// Appends one TLV and returns the position after it, or null without writing when it does not fit.
// The caller has limited last, so a length that passes also fits the two-byte field.
static u_char *
trv_proxy_protocol_v2_write_tlv(trv_connection_t *c, u_char *p, u_char *last,
                                trv_uint_t type, trv_str_t *value)
{
    if ((size_t) (last - p) < TRV_PROXY_PROTOCOL_V2_TLV_HDR_LEN + value->len) {
        trv_log_error(TRV_LOG_ALERT, c->log, 0,
                      "too small buffer for PROXY protocol v2 TLV");
        return nullptr;
    }

    *p++ = (u_char) type;
    p = trv_proxy_protocol_write_uint16(p, value->len);

    return trv_cpymem(p, value->data, value->len);
}

/* The client's TLS state, gathered before anything is written. */
static trv_int_t
trv_proxy_protocol_v2_tls(trv_connection_t *c, trv_proxy_protocol_tls_t *tls)
{
    int i, n, bits;
    SSL *ssl;
    X509 *cert;
    EVP_PKEY *pkey;
    X509_NAME *name;
    const char *s, *reason;
    const unsigned char *alpn;
    unsigned int len;
    unsigned char *utf8;
    ASN1_STRING *data;

    ssl = c->ssl->connection;

    // Null when the client sent no server name, in which case no authority TLV is written.
    s = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (s) {
        tls->authority.data = (u_char *) s;
        tls->authority.len = trv_strlen(s);
    }

    alpn = nullptr;
    len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &len);

    if (len) {
        tls->alpn.data = (u_char *) alpn;
        // The protocol name comes without a terminator, so its length must be taken from the
        // library.
        tls->alpn.len = len;
    }

    s = SSL_get_version(ssl);
    if (s) {
        tls->version.data = (u_char *) s;
        tls->version.len = trv_strlen(s);
    }

    // This call takes a reference of its own, so each path out of the block below must release the
    // certificate.
    cert = SSL_get1_peer_certificate(ssl);

    if (cert) {
        name = X509_get_subject_name(cert);
        // The search starts before the first entry, so the first common name is used if the
        // subject has several. A certificate without one is no error; cn stays empty.
        i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;

        if (i >= 0) {
            data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));

            utf8 = nullptr;
            n = ASN1_STRING_to_UTF8(&utf8, data);

            if (n < 0) {
                trv_ssl_error(TRV_LOG_ALERT, c->log, 0,
                              "ASN1_STRING_to_UTF8() failed");
                X509_free(cert);
                return TRV_ERROR;
            }

            // The converted text is a separate allocation that outlives the certificate. It is
            // released by trv_proxy_protocol_v2_tls_free once the header is written or given up.
            tls->cn_utf8 = utf8;
            tls->cn.data = utf8;
            tls->cn.len = n;
        }

        tls->client = TRV_PROXY_PROTOCOL_V2_CLIENT_SSL |
                      TRV_PROXY_PROTOCOL_V2_CLIENT_CERT_SESS;

        // In a resumed session the certificate was presented on an earlier connection, so only the
        // session bit is set: the byte is 0x05, against 0x07 after a full handshake.
        if (!SSL_session_reused(ssl)) {
            tls->client |= TRV_PROXY_PROTOCOL_V2_CLIENT_CERT_CONN;
        }

        tls->verify = (uint32_t) SSL_get_verify_result(ssl);

        // The OCSP status is asked for only when the chain verified, so an earlier verify error is
        // reported unchanged. Any status but TRV_OK is told to the receiver as a revoked
        // certificate.
        if (tls->verify == X509_V_OK &&
            trv_ssl_ocsp_get_status(c, &reason) != TRV_OK) {
            tls->verify = X509_V_ERR_CERT_REVOKED;
        }

        X509_free(cert);

    } else {
        tls->client = TRV_PROXY_PROTOCOL_V2_CLIENT_SSL;
        // Nonzero, since 0 is X509_V_OK and would tell the receiver that a certificate had been
        // verified.
        tls->verify = 1;
    }

    s = SSL_get_cipher_name(ssl);
    if (s) {
        tls->cipher.data = (u_char *) s;
        tls->cipher.len = trv_strlen(s);
    }

    // This is the certificate this end presented, not the client's, so the signature and key
    // algorithms describe the server side. The reference is borrowed and not released.
    cert = SSL_get_certificate(ssl);
    if (cert == nullptr) {
        return TRV_OK;
    }

    s = OBJ_nid2sn(X509_get_signature_nid(cert));
    if (s) {
        tls->sig_alg.data = (u_char *) s;
        tls->sig_alg.len = trv_strlen(s);
    }

    pkey = X509_get0_pubkey(cert);
    if (pkey == nullptr) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "X509_get0_pubkey() failed");
        return TRV_ERROR;
    }

    switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        s = "RSA";
        break;
    case EVP_PKEY_DSA:
        s = "DSA";
        break;
    case EVP_PKEY_EC:
        s = "EC";
        break;
    default:
        // Other key types, Ed25519 for one, leave key_alg empty; the remaining TLS values are
        // still sent.
        return TRV_OK;
    }

    bits = EVP_PKEY_get_bits(pkey);

    tls->key_alg.data = tls->key_alg_text;
    // A 2048-bit RSA key gives "RSA2048", a P-256 key "EC256". Output stops at the end of the
    // array, and the length is what was actually written.
    tls->key_alg.len =
        trv_slprintf(tls->key_alg_text,
                     tls->key_alg_text + TRV_PROXY_PROTOCOL_V2_KEY_ALG_LEN,
                     "%s%d", s, bits) -
        tls->key_alg_text;

    return TRV_OK;
}

static void
trv_proxy_protocol_v2_tls_free(trv_proxy_protocol_tls_t *tls)
{
    if (tls->cn_utf8) {
        OPENSSL_free(tls->cn_utf8);
        // Cleared so that a second call does nothing.
        tls->cn_utf8 = nullptr;
    }
}

