// PROXY protocol headers: reading versions 1 and 2, TLV lookups, and
// writing both versions for a connection's addresses.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

/* the TLS fields are written only where the TLS layer is built in */
#if __has_include("trv_event_openssl.h")
#include "trv_event.h"
#include "trv_event_openssl.h"
// Guards the certificate and handshake helpers and the V2WriteTls test at the end, which need the
// OpenSSL types.
#define PP_TEST_TLS 1
#else
#define PP_TEST_TLS 0
#endif

#include <string>
#include <vector>

namespace {

// One string for each call of the log writer, in the order of the calls.
typedef std::vector<std::string> Lines;

// Log writer that appends each line to the Lines object that wdata must point to. It copies len
// bytes, so an entry does not depend on buf after the call.
void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    static_cast<Lines *>(log->wdata)->push_back(std::string((char *) buf, len));
}

// Copies by length, so zero bytes inside binary TLV values survive.
std::string
str(const trv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

/* a log line holds want, given as "[level] message", as its whole message */
::testing::AssertionResult
has_message(const std::string &line, const std::string &want)
{
    // For "[error] broken header" the split at "] " gives the level " [error] " and the text ":
    // broken header" plus a line end. The level may stand anywhere in the line, but the text must
    // close it, so whatever the logger puts in front is ignored while anything appended makes the
    // match fail. want must contain "] ".
    size_t sp = want.find("] ");
    std::string level = " " + want.substr(0, sp + 1) + " ";
    std::string text = ": " + want.substr(sp + 2) + "\r\n";

    // The size is compared before the subtraction, which would wrap for a line shorter than the
    // text.
    if (line.find(level) != std::string::npos && line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
        return ::testing::AssertionSuccess();
    }

    return ::testing::AssertionFailure() << "logged: " << line;
}

/* an independent bitwise CRC-32C (Castagnoli, reflected) */
uint32_t
crc32c(const u_char *p, size_t n)
{
    // The register starts as all ones and is inverted again on return, as CRC-32C requires;
    // leaving out either step gives a different checksum.
    uint32_t crc = 0xffffffff;

    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in only when a 1 is shifted out, without a branch.
            crc = (crc >> 1) ^ (0x82f63b78 & (0 - (crc & 1)));
        }
    }

    return crc ^ 0xffffffff;
}

// High byte first, as the header's length and ports are sent: 5000 is 0x1388 and gives the bytes
// 0x13 0x88. Only the low 16 bits are kept. The braces matter, since parentheses would pick the
// count-and-character constructor.
std::string
be16(unsigned n)
{
    return std::string{(char) (n >> 8), (char) n};
}

// The length field counts the value alone, not the three bytes in front of it: type 0x01 with "h2"
// becomes 01 00 02 'h' '2', five bytes in all.
std::string
tlv(unsigned type, const std::string &value)
{
    return std::string(1, (char) type) + be16(value.size()) + value;
}

// The length is given because the fifth byte is zero; without it the string would end after the
// first four bytes.
const std::string v2_sig("\r\n\r\n\0\r\nQUIT\n", 12);

/* a version 2 header: head, body (addresses and TLVs), length override */
std::string
v2(unsigned ver_cmd, unsigned fam_trans, const std::string &body, int len = -1)
{
    // The fixed head takes 16 bytes: 12 of signature, one with the version in its high half and
    // the command in its low half, one with the family and the transport in the same way, and two
    // for the length. So 0x21 0x11 means version 2, PROXY command, IPv4 over a stream.
    std::string h = v2_sig;
    h += (char) ver_cmd;
    h += (char) fam_trans;
    // A negative len stands for the true body size. Passing another value lets a test announce
    // more bytes than follow.
    h += be16(len < 0 ? body.size() : (unsigned) len);
    return h + body;
}

// Gives the four raw bytes in network order, as they stand in a version 2 header. A text that does
// not parse is reported as a test failure.
std::string
ip4(const char *text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return std::string((const char *) &a, 4);
}

// The same for IPv6, with 16 bytes.
std::string
ip6(const char *text)
{
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return std::string((const char *) &a, 16);
}

/* a socket address from text ("" gives a family that is neither) */
struct Addr {
    // Large and aligned enough for either family, which is why the constructor can view it as
    // sockaddr_in or sockaddr_in6.
    sockaddr_storage ss;
    socklen_t len;

    Addr(const char *text, unsigned port)
    {
        // Clearing the whole storage also clears padding and unused fields, which V1Write relies
        // on when it compares two addresses with memcmp.
        memset(&ss, 0, sizeof(ss));
        auto *sin = (sockaddr_in *) &ss;
        auto *sin6 = (sockaddr_in6 *) &ss;

        if (*text == '\0') {
            ss.ss_family = AF_UNSPEC;
            len = sizeof(sockaddr);
        } else if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
            sin->sin_family = AF_INET;
            sin->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        }
    }

    // Points into this object, so the Addr must live as long as a connection refers to it.
    sockaddr *sa()
    {
        return (sockaddr *) &ss;
    }
};

// Gives each test a fresh pool, a zeroed stream connection and a log that ends up in lines_. A
// test either feeds bytes through read() and looks at c_.proxy_protocol or asks get() for a TLV,
// or it sets addresses with set_addrs() and calls a writer. State lasts for the whole test, so
// loops over cases reset proxy_protocol and lines_ themselves where an earlier case could be
// mistaken for the current one.
class ProxyProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        // The flag is a global of the process, so its old value is kept here and put back in
        // TearDown for the tests that follow.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        // The log has to be complete before the pool is created, because the pool is given a
        // pointer to it.
        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &lines_;

        pool_ = trv_create_pool(1024, &log_);
        ASSERT_NE(pool_, nullptr);

        trv_memzero(&c_, sizeof(trv_connection_t));
        c_.pool = pool_;
        c_.log = &log_;
        // The version 2 writer takes the transport from this field; V2WriteFamilies changes it to
        // get the datagram and unspecified codes.
        c_.type = SOCK_STREAM;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        trv_use_stderr = saved_use_stderr_;
    }

    /* reads data; returns the count consumed, or -1 for null */
    long read(const std::string &data)
    {
        // The input is copied into a member so that a test can overwrite it after the read and see
        // whether the record still depends on it.
        buf_.assign(data.begin(), data.end());
        u_char *start = (u_char *) buf_.data();
        // The end pointer is one past the last byte, so for empty data start and end are equal.
        u_char *p = trv_proxy_protocol_read(&c_, start, start + buf_.size());
        return p ? p - start : -1;
    }

    // Looks a TLV up by name in the header read last. value is written only on TRV_OK, so a caller
    // can tell an empty value from one that was not found.
    trv_int_t get(const std::string &name, std::string *value)
    {
        trv_str_t n, v;
        n.len = name.size();
        n.data = (u_char *) name.data();
        v.len = 0;
        v.data = nullptr;
        trv_int_t rc = trv_proxy_protocol_get_tlv(&c_, &n, &v);
        if (rc == TRV_OK) {
            *value = str(v);
        }
        return rc;
    }

    // Stores pointers, not copies: both objects must stay alive until the writer has run.
    void set_addrs(Addr *client, Addr *local)
    {
        c_.sockaddr = client->sa();
        c_.socklen = client->len;
        c_.local_sockaddr = local->sa();
        c_.local_socklen = local->len;
    }

    trv_log_t log_;
    // Grows until a test clears it, so a check for exactly one line needs a clear() before the
    // call.
    Lines lines_;
    trv_pool_t *pool_ = nullptr;
    trv_connection_t c_;
    // The bytes of the last read(), kept so that they outlive the call.
    std::string buf_;
    trv_uint_t saved_use_stderr_ = 0;
};

// Addresses are kept as the text that was sent: "2001:DB8::2" comes back with its capitals, not in
// a normalized form.
TEST_F(ProxyProtocolTest, V1Accepted)
{
    struct Case {
        std::string header;
        const char *src, *dst;
        unsigned sport, dport;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\n", "192.0.2.1", "192.0.2.2",
         5000, 80},
        {"PROXY TCP6 2001:db8::1 2001:DB8::2 65535 0\r\n", "2001:db8::1",
         "2001:DB8::2", 65535, 0},
        /* the reader takes any run of address characters, even none */
        {"PROXY TCP4  ::ffff:1.2.3.4 1 2\r\n", "", "::ffff:1.2.3.4", 1, 2},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.header);
        // Without this a case that stored nothing would pass on the record of the case before.
        c_.proxy_protocol = nullptr;

        // Bytes of a request follow the header, so the returned count also proves that the reader
        // stops right after the line end.
        EXPECT_EQ(read(t.header + "GET / HTTP/1.0\r\n"),
                  (long) t.header.size());

        trv_proxy_protocol_t *pp = c_.proxy_protocol;
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(str(pp->src_addr), t.src);
        EXPECT_EQ(str(pp->dst_addr), t.dst);
        EXPECT_EQ(pp->src_port, t.sport);
        EXPECT_EQ(pp->dst_port, t.dport);
        // Version 1 has no TLVs, so the list must be empty.
        EXPECT_EQ(pp->tlvs.len, 0u);
    }

    EXPECT_TRUE(lines_.empty());
}

// After UNKNOWN the rest of the line is skipped, whatever it holds. The last header shows that a
// lone CR or a lone LF does not end it, only the pair does. The line counts as read, but no record
// is made.
TEST_F(ProxyProtocolTest, V1Unknown)
{
    const std::string headers[] = {
        "PROXY UNKNOWN\r\n",
        "PROXY UNKNOWN TCP4 192.0.2.1 192.0.2.2 5000 80\r\n",
        "PROXY UNKNOWNxyz \r \n\r\n",
    };

    for (const std::string &h : headers) {
        SCOPED_TRACE(h);
        EXPECT_EQ(read(h + "data"), (long) h.size());
        EXPECT_EQ(c_.proxy_protocol, nullptr);
    }

    EXPECT_TRUE(lines_.empty());
}

// Every input must give null, no record and exactly one log line. The quoted part ends at the
// first CR or LF, so "80\rX\n" is quoted up to "80", and a bare version 2 signature, which starts
// with CR, is quoted as an empty string.
TEST_F(ProxyProtocolTest, V1Broken)
{
    /* each input, and what the message quotes of it */
    struct Case {
        // The UNKNOWN row with 94 blanks is 13 + 94 = 107 bytes without a line end, so it is
        // refused although it starts like a good header.
        std::string input;
        std::string quoted;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 192.0.2.2 65536 80\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 65536 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 5000 65536\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 5000 65536"},
        {"PROXY TCP4 192.0.2.g 192.0.2.2 5000 80\r\n",
         "PROXY TCP4 192.0.2.g 192.0.2.2 5000 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r",
         "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\rX\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 5000 80",
         "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2  80\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2  80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 +5 80\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 +5 80"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 99999999999999999999999 80\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 99999999999999999999999 80"},
        {"PROXY TCP5 192.0.2.1 192.0.2.2 5000 80\r\n",
         "PROXY TCP5 192.0.2.1 192.0.2.2 5000 80"},
        {"PROXY TCP4", "PROXY TCP4"},
        {"PROXY \r\n", "PROXY "},
        {"PROXY UNKNOWN\n", "PROXY UNKNOWN"},
        {"PROXY UNKNOWN" + std::string(94, ' '),
         "PROXY UNKNOWN" + std::string(94, ' ')},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1"},
        {"", ""},
        /* a version 2 signature needs 16 bytes to count as one */
        {v2_sig, ""},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.input);
        lines_.clear();

        EXPECT_EQ(read(t.input), -1);
        EXPECT_EQ(c_.proxy_protocol, nullptr);

        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_TRUE(has_message(lines_[0],
                                "[error] broken header: \"" + t.quoted + "\""));
    }
}

/* a version 2 header with every kind of TLV the lookups know */
std::string
full_tlvs()
{
    // The SSL value is a small structure of its own: one byte of client flags, four bytes of
    // verify result with the high byte first, then a list of TLVs in the same layout as the outer
    // one.
    std::string ssl;
    ssl += (char) 0x07;
    // As a number this is 0x01020304 = 16909060, the text that TlvLookups expects for ssl_verify.
    // Four different bytes would expose a wrong byte order.
    ssl += std::string("\x01\x02\x03\x04", 4);
    ssl += tlv(0x21, "TLSv1.3");
    ssl += tlv(0x22, "client one");
    ssl += tlv(0x24, "sha256WithRSAEncryption");

    // The empty 0xe0 value checks that a TLV of length zero is found and does not upset the walk
    // to the 0xe1 that follows it.
    return tlv(0x01, "h2") + tlv(0x02, "example.com") + tlv(0x05, "id-1") +
           tlv(0x20, ssl) + tlv(0x30, "blue") + tlv(0xe0, "") +
           tlv(0xe1, "custom");
}

TEST_F(ProxyProtocolTest, V2Addresses)
{
    struct Case {
        unsigned fam_trans;
        std::string addrs;
        const char *src, *dst;
        unsigned sport, dport;
    } cases[] = {
        {0x11, ip4("192.0.2.1") + ip4("192.0.2.2") + be16(5000) + be16(80),
         "192.0.2.1", "192.0.2.2", 5000, 80},
        {0x21,
         ip6("2001:db8::1") + ip6("::ffff:192.0.2.2") + be16(65535) + be16(0),
         "2001:db8::1", "::ffff:192.0.2.2", 65535, 0},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.src);

        // Each address pair is read once without and once with TLVs, so the count consumed must
        // follow the length field and not just the size of the addresses.
        for (const std::string &tlvs : {std::string(), full_tlvs()}) {
            c_.proxy_protocol = nullptr;
            std::string h = v2(0x21, t.fam_trans, t.addrs + tlvs);

            EXPECT_EQ(read(h + "rest"), (long) h.size());

            trv_proxy_protocol_t *pp = c_.proxy_protocol;
            ASSERT_NE(pp, nullptr);
            EXPECT_EQ(str(pp->src_addr), t.src);
            EXPECT_EQ(str(pp->dst_addr), t.dst);
            EXPECT_EQ(pp->src_port, t.sport);
            EXPECT_EQ(pp->dst_port, t.dport);
            // The record holds the TLV bytes as received; they are taken apart only when a lookup
            // asks for one.
            EXPECT_EQ(str(pp->tlvs), tlvs);
        }
    }

    /* the record keeps its own copy of what it read */
    std::string h = v2(0x21, 0x11, cases[0].addrs + tlv(0x05, "id"));
    ASSERT_EQ(read(h), (long) h.size());
    // The size stays the same, so this overwrites the old bytes in place. A record that pointed
    // into buf_ would now show only 'x'.
    buf_.assign(buf_.size(), 'x');
    std::string v;
    EXPECT_EQ(get("unique_id", &v), TRV_OK);
    // The record from the loop held "id-1", so "id" also shows that the new header replaced it.
    EXPECT_EQ(v, "id");
    EXPECT_EQ(str(c_.proxy_protocol->src_addr), "192.0.2.1");

    EXPECT_TRUE(lines_.empty());
}

// These headers are well formed but give no address that the reader uses. They must still be
// consumed to their full length, or the rest of the header would be taken for the data that
// follows it.
TEST_F(ProxyProtocolTest, V2ConsumedWithoutRecord)
{
    std::string a4 = ip4("192.0.2.1") + ip4("192.0.2.2") + be16(1) + be16(2);
    std::string a6 =
        ip6("2001:db8::1") + ip6("2001:db8::2") + be16(1) + be16(2);

    /* consumed whole, nothing stored */
    const std::string headers[] = {
        v2(0x20, 0x11, a4 + tlv(0x01, "h2")),  /* LOCAL */
        v2(0x20, 0x00, ""),                    /* LOCAL, unspecified */
        v2(0x20, 0x21, a6),                    /* LOCAL, IPv6 */
        v2(0x21, 0x12, a4),                    /* datagram */
        v2(0x21, 0x10, a4),                    /* unspecified transport */
        v2(0x21, 0x01, ""),                    /* unspecified family */
        v2(0x21, 0x31, std::string(216, 'u')), /* unknown family */
        v2(0x21, 0xf1, "x"),                   /* unknown family */
    };

    for (const std::string &h : headers) {
        // The headers are binary and start with the same 12 bytes, so the size tells the cases
        // apart in a failure report.
        SCOPED_TRACE(h.size());
        EXPECT_EQ(read(h + "rest"), (long) h.size());
        EXPECT_EQ(c_.proxy_protocol, nullptr);
    }

    EXPECT_TRUE(lines_.empty());
}

// The address block is 4 + 4 + 2 + 2 = 12 bytes for IPv4 and 16 + 16 + 2 + 2 = 36 for IPv6. The
// rows with 11 and 35 bytes are one short, and the row that announces 13 has only 12 behind it.
TEST_F(ProxyProtocolTest, V2Refused)
{
    std::string a4 = ip4("192.0.2.1") + ip4("192.0.2.2") + be16(1) + be16(2);
    std::string a6 =
        ip6("2001:db8::1") + ip6("2001:db8::2") + be16(1) + be16(2);

    struct Case {
        std::string input;
        // A length too small for the family is refused silently, while a length beyond the input
        // or a wrong version is logged.
        const char *message; /* nullptr: refused without a message */
    } cases[] = {
        /* a length that does not hold the family's addresses */
        {v2(0x21, 0x21, a6.substr(0, 20)), nullptr},
        {v2(0x21, 0x21, a6.substr(0, 35)), nullptr},
        {v2(0x21, 0x11, a4.substr(0, 11)), nullptr},
        /* a length beyond the bytes at hand */
        {v2(0x21, 0x11, a4, 13), "[error] header is too large"},
        {v2(0x21, 0x11, a4, 0xffff), "[error] header is too large"},
        {v2(0x11, 0x11, a4), "[error] unknown PROXY protocol version: 1"},
        {v2(0x31, 0x11, a4), "[error] unknown PROXY protocol version: 3"},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.message ? t.message : "silent");
        lines_.clear();

        EXPECT_EQ(read(t.input), -1);
        EXPECT_EQ(c_.proxy_protocol, nullptr);

        if (t.message == nullptr) {
            EXPECT_TRUE(lines_.empty());
        } else {
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_TRUE(has_message(lines_[0], t.message));
        }
    }

    /* a header that ends exactly at the end of the bytes is whole */
    std::string h = v2(0x21, 0x11, a4);
    // Nothing follows the header here, so an end check that is off by one would refuse it.
    EXPECT_EQ(read(h), (long) h.size());
}

// One header is read and then asked many times, which also shows that a lookup uses up nothing. A
// name is a known word or 0x with a hex type, and the prefix ssl_ moves the same search into the
// SSL value.
TEST_F(ProxyProtocolTest, TlvLookups)
{
    std::string v;

    /* no header at all */
    EXPECT_EQ(get("alpn", &v), TRV_DECLINED);

    std::string a4 = ip4("192.0.2.1") + ip4("192.0.2.2") + be16(1) + be16(2);
    std::string h = v2(0x21, 0x11, a4 + full_tlvs());
    ASSERT_EQ(read(h), (long) h.size());

    // TRV_DECLINED covers both an absent TLV, which is silent, and an unknown word, which is
    // logged; TRV_ERROR is for hex digits that do not parse. 0x02ff is 767, more than a type byte
    // can hold, and is simply not found.
    struct Case {
        const char *name;
        trv_int_t rc;
        const char *value;
        const char *message;
    } cases[] = {
        {"alpn", TRV_OK, "h2", nullptr},
        {"0x01", TRV_OK, "h2", nullptr},
        {"0x1", TRV_OK, "h2", nullptr},
        {"authority", TRV_OK, "example.com", nullptr},
        {"unique_id", TRV_OK, "id-1", nullptr},
        {"0x05", TRV_OK, "id-1", nullptr},
        {"netns", TRV_OK, "blue", nullptr},
        {"0x30", TRV_OK, "blue", nullptr},
        {"0xE1", TRV_OK, "custom", nullptr},
        {"0xe0", TRV_OK, "", nullptr},
        {"ssl_version", TRV_OK, "TLSv1.3", nullptr},
        {"ssl_0x21", TRV_OK, "TLSv1.3", nullptr},
        {"ssl_cn", TRV_OK, "client one", nullptr},
        {"ssl_sig_alg", TRV_OK, "sha256WithRSAEncryption", nullptr},
        {"ssl_verify", TRV_OK, "16909060", nullptr},
        {"ssl_cipher", TRV_DECLINED, nullptr, nullptr},
        {"ssl_key_alg", TRV_DECLINED, nullptr, nullptr},
        {"0x02ff", TRV_DECLINED, nullptr, nullptr},
        {"0x40", TRV_DECLINED, nullptr, nullptr},
        /* the main names do not reach into the SSL sub-TLVs and back */
        {"0x21", TRV_DECLINED, nullptr, nullptr},
        {"ssl_alpn", TRV_DECLINED, nullptr,
         "[error] unknown PROXY protocol TLV \"ssl_alpn\""},
        {"version", TRV_DECLINED, nullptr,
         "[error] unknown PROXY protocol TLV \"version\""},
        {"ALPN", TRV_DECLINED, nullptr,
         "[error] unknown PROXY protocol TLV \"ALPN\""},
        {"", TRV_DECLINED, nullptr, "[error] unknown PROXY protocol TLV \"\""},
        {"0x", TRV_ERROR, nullptr, "[error] invalid PROXY protocol TLV \"0x\""},
        {"0xzz", TRV_ERROR, nullptr,
         "[error] invalid PROXY protocol TLV \"0xzz\""},
        {"ssl_0xg", TRV_ERROR, nullptr,
         "[error] invalid PROXY protocol TLV \"ssl_0xg\""},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        lines_.clear();
        // A marker value: for "0xe0" the expected result is an empty string, which a lookup that
        // wrote nothing must not be able to imitate.
        v = "unset";

        EXPECT_EQ(get(t.name, &v), t.rc);

        if (t.value) {
            EXPECT_EQ(v, t.value);
        }

        if (t.message) {
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_TRUE(has_message(lines_[0], t.message));
        } else {
            EXPECT_TRUE(lines_.empty());
        }
    }

    /* "ssl" alone is the whole SSL value: the head and the sub-TLVs */
    ASSERT_EQ(get("ssl", &v), TRV_OK);
    EXPECT_EQ(v.substr(0, 5), std::string("\x07\x01\x02\x03\x04", 5));
}

// The reader accepts these headers and stores the TLV bytes unchecked; damage is noticed only by a
// lookup that walks into it. That is why each read is asserted to succeed, and why "alpn" is still
// found in front of a broken TLV.
TEST_F(ProxyProtocolTest, BrokenTlvs)
{
    std::string a4 = ip4("192.0.2.1") + ip4("192.0.2.2") + be16(1) + be16(2);

    struct Case {
        // The literals are split before "abc" because a, b and c are hex digits and would be taken
        // into the \x09 escape. The explicit sizes keep the zero bytes. This TLV announces 9 bytes
        // and has 3.
        std::string tlvs;
        const char *name;
        trv_int_t rc;
        // A malformed list of TLVs is logged as broken, while an SSL value shorter than its
        // five-byte head gives TRV_ERROR without a message.
        bool logged;
    } cases[] = {
        /* a length that runs past the end */
        {tlv(0x01, "h2") + std::string("\x05\x00\x09"
                                       "abc",
                                       6),
         "unique_id", TRV_ERROR, true},
        /* the first TLV of the type is found before the broken one */
        {tlv(0x01, "h2") + std::string("\x05\x00\x09"
                                       "abc",
                                       6),
         "alpn", TRV_OK, false},
        /* fewer than three bytes left */
        {tlv(0x01, "h2") + std::string("\x05\x00", 2), "0x05", TRV_ERROR, true},
        /* an SSL value too short for its head */
        {tlv(0x20, std::string("\x01\x00\x00\x00", 4)), "ssl_version",
         TRV_ERROR, false},
        {tlv(0x20, std::string("\x01\x00\x00\x00", 4)), "ssl_verify", TRV_ERROR,
         false},
        /* a broken list of sub-TLVs */
        {tlv(0x20, std::string("\x01\x00\x00\x00\x00\x21\x00\x07v1", 10)),
         "ssl_version", TRV_ERROR, true},
        /* a broken list when looking for the SSL TLV */
        {std::string("\x01\x00\x07h2", 5), "ssl_cn", TRV_ERROR, true},
        /* no SSL TLV at all */
        {tlv(0x01, "h2"), "ssl_verify", TRV_DECLINED, false},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        c_.proxy_protocol = nullptr;
        lines_.clear();

        std::string h = v2(0x21, 0x11, a4 + t.tlvs);
        ASSERT_EQ(read(h), (long) h.size());

        std::string v;
        EXPECT_EQ(get(t.name, &v), t.rc);

        if (t.logged) {
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_TRUE(
                has_message(lines_[0], "[error] broken PROXY protocol TLV"));
        } else {
            EXPECT_TRUE(lines_.empty());
        }
    }
}

/* the checksum TLV is last: its value is the CRC-32C with itself zeroed */
void
expect_crc(const std::string &h)
{
    // The smallest header with a checksum is 16 bytes of head and 7 of TLV, three for type and
    // length and four for the value. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_GE(h.size(), 16u + 7u);
    EXPECT_EQ(h.substr(h.size() - 7, 3), std::string("\x03\x00\x04", 3));

    // The sender computes the sum while the four value bytes are still zero, so they are cleared
    // in a copy before the sum is repeated.
    std::string zeroed = h;
    zeroed.replace(zeroed.size() - 4, 4, std::string(4, '\0'));
    uint32_t crc = crc32c((const u_char *) zeroed.data(), zeroed.size());

    // The checksum is stored with its high byte first, like the other numbers of the header.
    std::string want{(char) (crc >> 24), (char) (crc >> 16), (char) (crc >> 8),
                     (char) crc};
    EXPECT_EQ(h.substr(h.size() - 4), want);
}

// The writer picks one family for both addresses. A mapped client is written as IPv4 when the
// local address is mapped too; next to a plain IPv4 local address the row expects IPv6 with both
// sides mapped.
TEST_F(ProxyProtocolTest, V2WriteFamilies)
{
    struct Case {
        const char *client, *local;
        // The type 5 row is neither SOCK_STREAM nor SOCK_DGRAM, and its transport half comes out
        // as 0.
        int type;
        // The LOCAL row has to give its length of 2, because its second byte is zero and would end
        // the string.
        std::string head; /* bytes 12 and 13 */
        std::string addrs;
    } cases[] = {
        {"192.0.2.1", "192.0.2.2", SOCK_STREAM, "\x21\x11",
         ip4("192.0.2.1") + ip4("192.0.2.2")},
        {"192.0.2.1", "192.0.2.2", SOCK_DGRAM, "\x21\x12",
         ip4("192.0.2.1") + ip4("192.0.2.2")},
        {"192.0.2.1", "192.0.2.2", 5, "\x21\x10",
         ip4("192.0.2.1") + ip4("192.0.2.2")},
        /* an IPv4 client of a dual-stack socket */
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", SOCK_STREAM, "\x21\x11",
         ip4("192.0.2.1") + ip4("192.0.2.2")},
        {"2001:db8::1", "2001:db8::2", SOCK_STREAM, "\x21\x21",
         ip6("2001:db8::1") + ip6("2001:db8::2")},
        /* mixed families: IPv4 in the mapped form */
        {"192.0.2.1", "2001:db8::2", SOCK_STREAM, "\x21\x21",
         ip6("::ffff:192.0.2.1") + ip6("2001:db8::2")},
        {"2001:db8::1", "192.0.2.2", SOCK_STREAM, "\x21\x21",
         ip6("2001:db8::1") + ip6("::ffff:192.0.2.2")},
        {"::ffff:192.0.2.1", "2001:db8::2", SOCK_STREAM, "\x21\x21",
         ip6("::ffff:192.0.2.1") + ip6("2001:db8::2")},
        {"::ffff:192.0.2.1", "192.0.2.2", SOCK_STREAM, "\x21\x21",
         ip6("::ffff:192.0.2.1") + ip6("::ffff:192.0.2.2")},
        /* a family that is neither: LOCAL without addresses */
        {"", "192.0.2.2", SOCK_STREAM, std::string("\x20\x00", 2), ""},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(std::string(t.client) + " " + t.local);

        Addr client(t.client, 5000), local(t.local, 80);
        set_addrs(&client, &local);
        // Not put back afterwards, since the next test starts with a connection of its own.
        c_.type = t.type;

        u_char out[128];
        u_char *end =
            trv_proxy_protocol_v2_write(&c_, out, out + sizeof(out), nullptr);
        ASSERT_NE(end, nullptr);
        std::string h((const char *) out, end - out);

        std::string want = v2_sig + t.head;
        std::string body = t.addrs;
        // A LOCAL header has no ports either, so its body is the checksum TLV alone.
        if (!t.addrs.empty()) {
            body += be16(5000) + be16(80);
        }
        body += std::string("\x03\x00\x04", 3);
        // The length field includes the checksum value, which body does not hold yet, hence the 4.
        // For IPv4 it is 8 + 4 + 3 + 4 = 19, and the whole header has 16 + 19 = 35 bytes.
        want += be16(body.size() + 4) + body;

        // Asserted first, so that the last four bytes are known to be the checksum, whose value is
        // left to expect_crc.
        ASSERT_EQ(h.size(), want.size() + 4);
        EXPECT_EQ(h.substr(0, want.size()), want);
        expect_crc(h);
    }

    EXPECT_TRUE(lines_.empty());
}

// Feeds the writer's output to the reader, so both sides must agree on the layout of the
// addresses, the caller's TLVs and the checksum.
TEST_F(ProxyProtocolTest, V2WriteReadsBack)
{
    Addr client("2001:db8::1", 40000), local("2001:db8::2", 443);
    set_addrs(&client, &local);

    trv_array_t *extra =
        trv_array_create(pool_, 2, sizeof(trv_proxy_protocol_tlv_t));
    ASSERT_NE(extra, nullptr);

    auto *t = (trv_proxy_protocol_tlv_t *) trv_array_push(extra);
    t->type = 0x05;
    trv_str_set(&t->value, "conn-7");
    t = (trv_proxy_protocol_tlv_t *) trv_array_push(extra);
    t->type = 0xe2;
    // A TLV without a value must still be written: the lookup of 0xe2 below expects TRV_OK and an
    // empty string.
    trv_str_set(&t->value, "");

    u_char out[4096];
    u_char *end =
        trv_proxy_protocol_v2_write(&c_, out, out + sizeof(out), extra);
    ASSERT_NE(end, nullptr);
    std::string h((const char *) out, end - out);
    expect_crc(h);

    // Makes sure that the record checked below comes from this read.
    c_.proxy_protocol = nullptr;
    ASSERT_EQ(read(h + "after"), (long) h.size());

    trv_proxy_protocol_t *pp = c_.proxy_protocol;
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(str(pp->src_addr), "2001:db8::1");
    EXPECT_EQ(str(pp->dst_addr), "2001:db8::2");
    EXPECT_EQ(pp->src_port, 40000);
    EXPECT_EQ(pp->dst_port, 443);

    std::string v;
    EXPECT_EQ(get("unique_id", &v), TRV_OK);
    EXPECT_EQ(v, "conn-7");
    EXPECT_EQ(get("0xe2", &v), TRV_OK);
    EXPECT_EQ(v, "");
    // The checksum is an ordinary TLV to the reader, so it stays in the list and can be looked up.
    EXPECT_EQ(get("0x03", &v), TRV_OK);
    EXPECT_EQ(v.size(), 4u);
    /* without TLS nothing describes TLS */
    EXPECT_EQ(get("ssl", &v), TRV_DECLINED);
    EXPECT_EQ(get("alpn", &v), TRV_DECLINED);
}

// Tries each part of the header with exactly enough room or too little, and checks by the message
// which part ran out.
TEST_F(ProxyProtocolTest, V2WriteRoom)
{
    Addr client("2001:db8::1", 1), local("2001:db8::2", 2);
    set_addrs(&client, &local);

    trv_array_t *extra =
        trv_array_create(pool_, 1, sizeof(trv_proxy_protocol_tlv_t));
    ASSERT_NE(extra, nullptr);
    auto *t = (trv_proxy_protocol_tlv_t *) trv_array_push(extra);
    t->type = 0xe0;
    trv_str_set(&t->value, "12345");

    /* 52 bytes of head and addresses, 8 for the extra, 7 for the checksum */
    struct Case {
        // With the extra TLV the marks are 52 + 8 = 60 and 60 + 7 = 67. So 59 fails at the extra
        // TLV, 66 gets past it and fails at the checksum, and 67 fits. Without it 52 + 7 = 59 is
        // enough.
        size_t room;
        trv_array_t *tlvs;
        const char *message;
    } cases[] = {
        {51, nullptr, "[alert] too small buffer for PROXY protocol v2"},
        {52, nullptr,
         "[alert] too small buffer for PROXY protocol v2 CRC32c TLV"},
        {58, nullptr,
         "[alert] too small buffer for PROXY protocol v2 CRC32c TLV"},
        {59, nullptr, nullptr},
        {59, extra, "[alert] too small buffer for PROXY protocol v2 TLV"},
        {66, extra,
         "[alert] too small buffer for PROXY protocol v2 CRC32c TLV"},
        {67, extra, nullptr},
    };

    // The memory is larger than any room tried; the limit the writer sees is only the end pointer
    // passed to it.
    std::vector<u_char> out(128);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        lines_.clear();

        u_char *end = trv_proxy_protocol_v2_write(&c_, out.data(),
                                                  out.data() + c.room, c.tlvs);
        if (c.message == nullptr) {
            ASSERT_NE(end, nullptr);
            // In the rows that succeed the room is the exact size, so the header must fill it to
            // the last byte.
            EXPECT_EQ((size_t) (end - out.data()), c.room);
            EXPECT_TRUE(lines_.empty());
        } else {
            EXPECT_EQ(end, nullptr);
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_TRUE(has_message(lines_[0], c.message));
        }
    }
}

// The length field has 16 bits, so a header can be too long even when the buffer has plenty of
// space left.
TEST_F(ProxyProtocolTest, V2WriteLengthStaysInSixteenBits)
{
    Addr client("192.0.2.1", 1), local("192.0.2.2", 2);
    set_addrs(&client, &local);

    trv_array_t *extra =
        trv_array_create(pool_, 1, sizeof(trv_proxy_protocol_tlv_t));
    ASSERT_NE(extra, nullptr);
    auto *t = (trv_proxy_protocol_tlv_t *) trv_array_push(extra);
    t->type = 0xe0;

    // The size is what remains of 65535 after 12 bytes of addresses, 3 of the TLV's own head and 7
    // of the checksum: 65513. The length field then holds exactly 0xffff.
    std::string big(0xffff - 12 - 3 - 7, 'b');
    // The TLV borrows the bytes of big, so big must stay alive and unchanged until the writer has
    // run.
    t->value.len = big.size();
    t->value.data = (u_char *) big.data();

    // 196608 bytes, about three times the largest possible header, so the room cannot be the
    // reason for a refusal.
    std::vector<u_char> out(0x30000);

    /* the largest header that the length field can still tell */
    u_char *end = trv_proxy_protocol_v2_write(&c_, out.data(),
                                              out.data() + out.size(), extra);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((size_t) (end - out.data()), 16u + 0xffff);
    expect_crc(std::string((const char *) out.data(), end - out.data()));

    c_.proxy_protocol = nullptr;
    std::string h((const char *) out.data(), end - out.data());
    ASSERT_EQ(read(h), (long) h.size());
    std::string v;
    EXPECT_EQ(get("0xe0", &v), TRV_OK);
    EXPECT_EQ(v, big);

    /* one byte more would wrap the length: refused, however large the room */
    big += 'b';
    // Appending may move the string to new memory, so the pointer has to be taken again along with
    // the length.
    t->value.len = big.size();
    t->value.data = (u_char *) big.data();
    lines_.clear();

    // The length would be 65536, which is 0 in 16 bits. The refusal uses the message for missing
    // room at the checksum.
    EXPECT_EQ(trv_proxy_protocol_v2_write(&c_, out.data(),
                                          out.data() + out.size(), extra),
              nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(has_message(
        lines_[0],
        "[alert] too small buffer for PROXY protocol v2 CRC32c TLV"));
}

// Unlike version 2, the text form leaves mapped addresses as they are and writes them as TCP6. A
// client without a usable family gives the UNKNOWN line.
TEST_F(ProxyProtocolTest, V1Write)
{
    struct Case {
        const char *client, *local;
        unsigned cport, lport;
        const char *line;
    } cases[] = {
        {"192.0.2.1", "192.0.2.2", 5000, 80,
         "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\n"},
        {"2001:db8::1", "2001:db8::2", 65535, 0,
         "PROXY TCP6 2001:db8::1 2001:db8::2 65535 0\r\n"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", 1, 2,
         "PROXY TCP6 ::ffff:192.0.2.1 ::ffff:192.0.2.2 1 2\r\n"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 65535, 65535,
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe "
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd 65535 65535\r\n"},
        {"", "192.0.2.2", 0, 80, "PROXY UNKNOWN\r\n"},
    };

    for (const Case &t : cases) {
        SCOPED_TRACE(t.line);

        Addr client(t.client, t.cport), local(t.local, t.lport);
        set_addrs(&client, &local);

        // The writer asks for room for the longest possible line whatever it is about to write, so
        // callers need a buffer of this size.
        u_char out[TRV_PROXY_PROTOCOL_V1_MAX_HEADER];
        u_char *end = trv_proxy_protocol_write(&c_, out, out + sizeof(out));
        ASSERT_NE(end, nullptr);
        std::string line((const char *) out, end - out);
        EXPECT_EQ(line, t.line);

        /* and it reads back to the same addresses */
        c_.proxy_protocol = nullptr;
        ASSERT_EQ(read(line), (long) line.size());

        if (*t.client) {
            trv_proxy_protocol_t *pp = c_.proxy_protocol;
            ASSERT_NE(pp, nullptr);
            // The text is turned back into a socket address before the comparison, so the check is
            // on address bytes, family and port rather than on spelling.
            Addr src(std::string(str(pp->src_addr)).c_str(), t.cport);
            Addr dst(std::string(str(pp->dst_addr)).c_str(), t.lport);
            EXPECT_EQ(memcmp(&src.ss, &client.ss, client.len), 0);
            EXPECT_EQ(memcmp(&dst.ss, &local.ss, local.len), 0);
            EXPECT_EQ(pp->src_port, t.cport);
            EXPECT_EQ(pp->dst_port, t.lport);
        } else {
            // The UNKNOWN line is consumed but leaves no record.
            EXPECT_EQ(c_.proxy_protocol, nullptr);
        }
    }

    /* one byte short of the longest line */
    Addr client("192.0.2.1", 1), local("192.0.2.2", 2);
    set_addrs(&client, &local);
    lines_.clear();

    // The line for these addresses would take only 36 bytes. It is refused all the same, because
    // the check is against the maximum and not the actual length.
    u_char out[TRV_PROXY_PROTOCOL_V1_MAX_HEADER - 1];
    EXPECT_EQ(trv_proxy_protocol_write(&c_, out, out + sizeof(out)), nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(
        has_message(lines_[0], "[alert] too small buffer for PROXY protocol"));
}

#if (PP_TEST_TLS)

/* a self-signed certificate for key with the common name given as a string
 * of the given type */
X509 *
make_cert(EVP_PKEY *key, int type, const std::string &cn)
{
    // The certificate belongs to the caller, who must release it with X509_free.
    X509 *x = X509_new();
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago to an hour from now, so a small shift of the clock does not matter.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);

    // The name still belongs to the certificate, so editing it changes x directly and it must not
    // be freed.
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               (const unsigned char *) "tarvo tests", -1, -1,
                               0);
    // An empty cn leaves the entry out altogether; the organization above keeps the subject from
    // being empty.
    if (!cn.empty()) {
        X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                   (const unsigned char *) cn.data(),
                                   (int) cn.size(), -1, 0);
    }
    X509_set_issuer_name(x, name);

    // Ed25519 does its own hashing, and X509_sign must then get a null digest. Passing SHA-256
    // would make the signing fail.
    bool digestless = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    EXPECT_GT(X509_sign(x, key, digestless ? nullptr : EVP_sha256()), 0);
    return x;
}

// The server's side of ALPN: it accepts h2 only. The list is in wire form, a length byte and then
// the name, and it is static because the chosen pointer may refer to it after the return.
int
select_h2(SSL *, const unsigned char **out, unsigned char *outlen,
          const unsigned char *in, unsigned int inlen, void *)
{
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char *sel;

    if (SSL_select_next_proto(&sel, outlen, h2, sizeof(h2), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        // Without a common protocol the handshake goes on as if ALPN had not been offered.
        return SSL_TLSEXT_ERR_NOACK;
    }

    *out = sel;
    return SSL_TLSEXT_ERR_OK;
}

/* a server and a client TLS object joined by a BIO pair, after handshake */
struct TlsPair {
    // The pair owns these four objects. They start as null, so the destructor also works after
    // handshake() has given up early, since the OpenSSL free functions accept null.
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    SSL *server = nullptr, *client = nullptr;

    ~TlsPair()
    {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
    }

    // The contexts must be fully set up before SSL_new, because the new objects take their
    // settings from them. The contexts hold their own references to certificates and keys, so the
    // caller may free its own afterwards. A null ccert makes a client that presents no
    // certificate.
    bool handshake(EVP_PKEY *skey, X509 *scert, EVP_PKEY *ckey, X509 *ccert)
    {
        sctx = SSL_CTX_new(TLS_server_method());
        cctx = SSL_CTX_new(TLS_client_method());
        if (sctx == nullptr || cctx == nullptr) {
            return false;
        }

        /* small test keys: the system's default level may refuse them */
        SSL_CTX_set_security_level(sctx, 1);
        SSL_CTX_set_security_level(cctx, 1);

        SSL_CTX_use_certificate(sctx, scert);
        SSL_CTX_use_PrivateKey(sctx, skey);
        SSL_CTX_set_alpn_select_cb(sctx, select_h2, nullptr);
        /* a self-signed client certificate is taken, with its result kept */
        SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER,
                           [](int, X509_STORE_CTX *) { return 1; });

        // The client lists http/1.1 before h2, so getting h2 shows that the server's choice
        // decided.
        static const unsigned char protos[] = {8,   'h', 't', 't', 'p', '/',
                                               '1', '.', '1', 2,   'h', '2'};
        SSL_CTX_set_alpn_protos(cctx, protos, sizeof(protos));
        // The verify mode lacks the flag that demands a certificate, so the server also completes
        // the handshake with a client that sends none.
        if (ccert) {
            SSL_CTX_use_certificate(cctx, ccert);
            SSL_CTX_use_PrivateKey(cctx, ckey);
        }

        server = SSL_new(sctx);
        client = SSL_new(cctx);
        // The name sent in the handshake; the test later expects it in the authority TLV.
        SSL_set_tlsext_host_name(client, "example.com");

        BIO *sb, *cb;
        // What one side writes the other can read, all in memory, so no sockets are needed. A size
        // of 0 asks for the default buffer.
        BIO_new_bio_pair(&sb, 0, &cb, 0);
        // The same BIO serves for reading and writing. SSL_set_bio takes it over, so SSL_free
        // releases it and the destructor does not list it.
        SSL_set_bio(server, sb, sb);
        SSL_set_bio(client, cb, cb);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);

        // Neither side can wait for the other in one thread: a call returns as soon as it needs
        // bytes that are not there yet. Calling both in turn moves the handshake on, a side that
        // is done keeps returning 1, and the bound of 20 rounds ends a handshake that cannot
        // succeed.
        for (int i = 0; i < 20; i++) {
            int s = SSL_do_handshake(server);
            int c = SSL_do_handshake(client);
            if (s == 1 && c == 1) {
                return true;
            }
        }

        return false;
    }
};

// Runs real handshakes, lets the writer describe the server's end of each, and reads the result
// back through the lookups. The common name comes from the client's certificate, while the
// signature and key algorithms follow the server's own, as the row with an Ed25519 server and an
// EC-signed client certificate shows.
TEST_F(ProxyProtocolTest, V2WriteTls)
{
    EVP_PKEY *ec = EVP_EC_gen("P-256");
    // The short key is quick to make and shows up as "RSA1024"; handshake() lowers the security
    // level for it.
    EVP_PKEY *rsa = EVP_RSA_gen(1024);
    EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EVP_PKEY *ckey = EVP_EC_gen("P-256");
    ASSERT_TRUE(ec && rsa && ed && ckey);

    /* "client één" in UTF-16 as a BMPString: written out as UTF-8 */
    const std::string bmp("\0c\0l\0i\0e\0n\0t\0 \0\xe9\0\xe9\0n", 20);
    X509 *ccert = make_cert(ckey, V_ASN1_BMPSTRING, bmp);
    X509 *ccert_no_cn = make_cert(ckey, V_ASN1_UTF8STRING, "");

    struct Case {
        EVP_PKEY *key;
        X509 *ccert;
        // 0x07 adds two certificate bits to the 0x01 that marks TLS. 18 is OpenSSL's result for a
        // self-signed certificate, which stays recorded although the callback let it pass. Without
        // a client certificate the expected pair is 0x01 and 1.
        unsigned client, verify;
        const char *cn, *sig_alg, *key_alg;
    } cases[] = {
        {ec, ccert, 0x07, 18, "client \xc3\xa9\xc3\xa9n", "ecdsa-with-SHA256",
         "EC256"},
        {rsa, nullptr, 0x01, 1, nullptr, "RSA-SHA256", "RSA1024"},
        /* another key type: no key algorithm */
        {ed, ccert_no_cn, 0x07, 18, nullptr, "ED25519", nullptr},
    };

    // IPv4 on both sides makes the address block 12 bytes, so the TLVs start at 16 + 12 = 28. The
    // two plain ones take 14 + 5 = 19 bytes.
    Addr client("192.0.2.1", 5000), local("192.0.2.2", 443);

    for (const Case &t : cases) {
        SCOPED_TRACE(t.sig_alg);

        X509 *scert = make_cert(t.key, V_ASN1_UTF8STRING, "server");
        TlsPair tls;
        ASSERT_TRUE(tls.handshake(t.key, scert, ckey, t.ccert));
        X509_free(scert);

        set_addrs(&client, &local);
        // Zeroed memory from the pool, with only the connection field set after it; the pool
        // releases it, so it is not freed here.
        c_.ssl = trv_pcalloc_type<trv_ssl_connection_t>(pool_);
        ASSERT_NE(c_.ssl, nullptr);
        c_.ssl->connection = tls.server;

        u_char out[512];
        u_char *end =
            trv_proxy_protocol_v2_write(&c_, out, out + sizeof(out), nullptr);
        ASSERT_NE(end, nullptr);
        std::string h((const char *) out, end - out);
        expect_crc(h);

        /* the plain TLVs come first, in this order */
        EXPECT_EQ(h.substr(28, 19), tlv(0x02, "example.com") + tlv(0x01, "h2"));

        // Cleared once the header is written, since tls.server is freed at the end of this round
        // and the pointer must not outlive it.
        c_.ssl = nullptr;
        c_.proxy_protocol = nullptr;
        ASSERT_EQ(read(h), (long) h.size());

        std::string ssl;
        ASSERT_EQ(get("ssl", &ssl), TRV_OK);
        ASSERT_GE(ssl.size(), 5u);
        // The step through u_char keeps a byte above 0x7f from being sign-extended in the
        // comparison.
        EXPECT_EQ((unsigned) (u_char) ssl[0], t.client);
        // The verify result takes four bytes with the high byte first. 18 and 1 both fit in the
        // last one, so the first three are zero.
        EXPECT_EQ(ssl.substr(1, 4), std::string("\0\0\0", 3) + (char) t.verify);
        /* the first sub-TLV is the version */
        EXPECT_EQ(ssl.substr(5, 3), std::string("\x21\x00\x07", 3));

        std::string v;
        EXPECT_EQ(get("ssl_version", &v), TRV_OK);
        EXPECT_EQ(v, "TLSv1.3");
        EXPECT_EQ(get("ssl_cipher", &v), TRV_OK);
        EXPECT_EQ(v, "TLS_AES_256_GCM_SHA384");
        EXPECT_EQ(get("ssl_sig_alg", &v), TRV_OK);
        EXPECT_EQ(v, t.sig_alg);

        if (t.cn) {
            EXPECT_EQ(get("ssl_cn", &v), TRV_OK);
            EXPECT_EQ(v, t.cn);
        } else {
            EXPECT_EQ(get("ssl_cn", &v), TRV_DECLINED);
        }

        if (t.key_alg) {
            EXPECT_EQ(get("ssl_key_alg", &v), TRV_OK);
            EXPECT_EQ(v, t.key_alg);
        } else {
            EXPECT_EQ(get("ssl_key_alg", &v), TRV_DECLINED);
        }

        EXPECT_EQ(get("authority", &v), TRV_OK);
        EXPECT_EQ(v, "example.com");
        EXPECT_EQ(get("alpn", &v), TRV_OK);
        EXPECT_EQ(v, "h2");
    }

    /* room runs out at the SSL head, then within the sub-TLVs */
    {
        X509 *scert = make_cert(ec, V_ASN1_UTF8STRING, "server");
        TlsPair tls;
        ASSERT_TRUE(tls.handshake(ec, scert, ckey, nullptr));
        X509_free(scert);

        set_addrs(&client, &local);
        c_.ssl = trv_pcalloc_type<trv_ssl_connection_t>(pool_);
        ASSERT_NE(c_.ssl, nullptr);
        c_.ssl->connection = tls.server;

        struct {
            // Before the SSL value come 16 + 12 + 14 + 5 = 47 bytes, and its head takes 3 + 5 = 8
            // more, up to 55. So 54 is one byte short of the head, and 55 leaves nothing for the
            // first sub-TLV.
            size_t room;
            const char *message;
        } rooms[] = {
            {54, "[alert] too small buffer for PROXY protocol v2 SSL TLV"},
            {55, "[alert] too small buffer for PROXY protocol v2 TLV"},
        };

        u_char out[512];

        for (const auto &r : rooms) {
            SCOPED_TRACE(r.room);
            lines_.clear();
            EXPECT_EQ(
                trv_proxy_protocol_v2_write(&c_, out, out + r.room, nullptr),
                nullptr);
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_TRUE(has_message(lines_[0], r.message));
        }

        // The server object goes away with tls at the end of this block, so the connection must
        // stop pointing to it first.
        c_.ssl = nullptr;
    }

    // The contexts dropped their references when the pairs were destroyed; these calls release the
    // ones held by the test itself.
    X509_free(ccert);
    X509_free(ccert_no_cn);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(ckey);
}

#endif

} // namespace
