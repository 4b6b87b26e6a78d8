// HPACK: prefixed integers, Huffman coding both ways, string literals, and
// header blocks decoded by the frame reader's states into the dynamic table
// (RFC 7541 appendix C), whole and one byte per read.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string
unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string
tohex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

using Table = std::vector<std::pair<std::string, std::string>>;

struct Hpack : ::testing::Test {
    trv_log_t log{};
    std::vector<std::string> lines;
    trv_pool_t *pool = nullptr;
    trv_connection_t conn{};
    trv_http_connection_t hc{};
    trv_http_conf_ctx_t ctx{};
    trv_http_core_srv_conf_t *cscf = nullptr;
    trv_http_v2_connection_t *h2c = nullptr;
    trv_event_t rev{}, wev{};
    trv_http_v2_srv_conf_t h2scf{};
    trv_http_v2_node_t *index[1] = {nullptr};
    trv_uint_t saved_v2_index = trv_http_v2_module.ctx_index;

    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        ((Hpack *) log->wdata)->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        log.log_level = TRV_LOG_INFO;
        log.writer = record;
        log.wdata = this;

        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);

        cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(pool);
        cscf->large_client_header_buffers.num = 4;
        cscf->large_client_header_buffers.size = 8192;

        ctx.srv_conf = (void **) trv_pcalloc(pool, 256 * sizeof(void *));
        // modules are not numbered here: give the two their own slots
        trv_http_v2_module.ctx_index = trv_http_core_module.ctx_index + 1;
        ctx.srv_conf[trv_http_core_module.ctx_index] = cscf;
        ctx.srv_conf[trv_http_v2_module.ctx_index] = &h2scf;
        hc.conf_ctx = &ctx;

        conn.log = &log;
        conn.pool = pool;
        conn.read = &rev;
        conn.write = &wev;
        rev.data = &conn;
        wev.data = &conn;

        h2c = trv_pcalloc_type<trv_http_v2_connection_t>(pool);
        h2c->connection = &conn;
        h2c->http_connection = &hc;
        h2c->streams_index = index;

        // a decoding error finalises the connection: with a stream still
        // counted and the connection in error, that only marks it
        h2c->processing = 1;
        conn.error = 1;
    }

    void TearDown() override
    {
        if (h2c->state.pool) {
            trv_destroy_pool(h2c->state.pool);
        }
        h2c->state.pool = nullptr;
        trv_destroy_pool(pool);
        trv_http_v2_module.ctx_index = saved_v2_index;
    }

    // one header block in one HEADERS frame with END_HEADERS, read in
    // pieces of `step` bytes (0: all at once) as the read handler does
    bool decode(const std::string &block, size_t step = 0)
    {
        h2c->state.length = block.size();
        h2c->state.flags = TRV_HTTP_V2_END_HEADERS_FLAG;
        h2c->state.padding = 0;
        h2c->state.stream = nullptr;
        h2c->state.header_limit = 4 * 8192;
        h2c->state.field_seen = 0;
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;
        h2c->state.handler = trv_http_v2_state_header_block;
        if (h2c->state.pool == nullptr) {
            h2c->state.pool = trv_create_pool(1024, &log);
        }

        size_t off = 0;
        while (off < block.size()) {
            size_t n =
                step ? std::min(step, block.size() - off) : block.size() - off;
            static u_char buf[8192];
            std::string in((char *) h2c->state.buffer, h2c->state.buffer_used);
            in.append(block, off, n);
            if (in.size() > sizeof(buf)) {
                return false;
            }
            memcpy(buf, in.data(), in.size());
            off += n;

            h2c->state.buffer_used = 0;
            h2c->state.incomplete = 0;

            u_char *p = buf, *end = buf + in.size();
            int rounds = 0;
            do {
                p = h2c->state.handler(h2c, p, end);
                if (p == nullptr || ++rounds > 100000) {
                    return false;
                }
            } while (p != end);
        }

        return h2c->state.length == 0 && !h2c->state.incomplete;
    }

    Table table()
    {
        if (h2c->state.pool == nullptr) {
            h2c->state.pool = trv_create_pool(1024, &log);
        }

        Table out;
        trv_uint_t live = h2c->hpack.added - h2c->hpack.deleted;
        for (trv_uint_t i = 0; i < live; i++) {
            EXPECT_EQ(trv_http_v2_get_indexed_header(h2c, 62 + i, 0), TRV_OK);
            // copies end in NUL, as the request's header code expects
            EXPECT_EQ(h2c->state.header.name.data[h2c->state.header.name.len],
                      '\0');
            EXPECT_EQ(h2c->state.header.value.data[h2c->state.header.value.len],
                      '\0');
            out.emplace_back(std::string((char *) h2c->state.header.name.data,
                                         h2c->state.header.name.len),
                             std::string((char *) h2c->state.header.value.data,
                                         h2c->state.header.value.len));
        }
        return out;
    }

    size_t table_size()
    {
        return h2c->hpack.size - h2c->hpack.free;
    }

    // a new connection for the next case of a table
    void fresh()
    {
        TearDown();
        lines.clear();
        rev = {};
        wev = {};
        conn = {};
        SetUp();
    }
};

TEST_F(Hpack, IntegersOfAppendixC1)
{
    struct {
        trv_uint_t prefix, value;
        const char *hex;
    } cases[] = {{5, 10, "0a"},  {5, 1337, "1f9a0a"}, {8, 42, "2a"},
                 {7, 126, "7e"}, {7, 127, "7f00"},    {7, 128 + 127, "7f8001"}};

    for (auto &t : cases) {
        u_char buf[8] = {0};
        u_char *end =
            trv_http_v2_write_int(buf, trv_http_v2_prefix(t.prefix), t.value);
        EXPECT_EQ(tohex(buf, end - buf), t.hex) << t.value;

        std::string bytes = unhex(t.hex);
        u_char *p = (u_char *) bytes.data();
        h2c->state.length = bytes.size();
        EXPECT_EQ(trv_http_v2_parse_int(h2c, &p, p + bytes.size(),
                                        trv_http_v2_prefix(t.prefix)),
                  (trv_int_t) t.value);
        EXPECT_EQ(h2c->state.length, 0u);
    }
}

TEST_F(Hpack, IntegerLimitsAndShortInput)
{
    struct {
        const char *hex;
        size_t length; // bytes of the block left
        size_t avail;  // bytes available now
        trv_int_t rc;
    } cases[] = {
        // the largest value: prefix maximum plus 2^21 - 1
        {"7fffff7f", 4, 4, 127 + (1 << 21) - 1},
        // a fourth continuation byte: too long, in a complete block
        {"7fffffff01", 5, 5, TRV_DECLINED},
        // the same bytes split across reads: more input first
        {"7fffff", 5, 3, TRV_AGAIN},
        // running past the header block
        {"7fff", 2, 2, TRV_ERROR},
        {"0a", 0, 1, TRV_ERROR},
    };

    for (auto &t : cases) {
        std::string bytes = unhex(t.hex);
        u_char *p = (u_char *) bytes.data();
        h2c->state.length = t.length;
        EXPECT_EQ(
            trv_http_v2_parse_int(h2c, &p, p + t.avail, trv_http_v2_prefix(7)),
            t.rc)
            << t.hex;
    }
}

TEST_F(Hpack, HuffmanBothWays)
{
    struct {
        const char *text, *hex;
    } cases[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"Mon, 21 Oct 2013 20:13:21 GMT",
         "d07abe941054d444a8200595040b8166e082a62d1bff"},
    };

    for (auto &t : cases) {
        size_t len = strlen(t.text);
        u_char enc[64];
        size_t n = trv_http_huff_encode((u_char *) t.text, len, enc, 0);
        EXPECT_EQ(tohex(enc, n), t.hex) << t.text;

        std::string bytes = unhex(t.hex);
        for (size_t step : {bytes.size(), (size_t) 1}) {
            u_char out[64], *dst = out, state = 0;
            for (size_t off = 0; off < bytes.size(); off += step) {
                size_t k = std::min(step, bytes.size() - off);
                ASSERT_EQ(trv_http_huff_decode(
                              &state, (u_char *) bytes.data() + off, k, &dst,
                              off + k == bytes.size(), &log),
                          TRV_OK);
            }
            EXPECT_EQ(std::string((char *) out, dst - out), t.text);
            EXPECT_EQ(state, 0);
        }
    }
}

TEST_F(Hpack, HuffmanRejectsBadEndings)
{
    struct {
        const char *hex;
        trv_int_t rc;
    } cases[] = {
        // "a" (00011) padded with zero bits instead of ones
        {"18", TRV_ERROR},
        // "a" with 3 bits of padding; "aaaaa" with 7, the most allowed
        {"1f", TRV_OK},
        {"18c631ff", TRV_OK},
        // padding longer than 7 bits: 11 and 19 after "a", 12 after "aaaa"
        {"1fff", TRV_ERROR},
        {"1fffff", TRV_ERROR},
        {"18c63fff", TRV_ERROR},
        // the end-of-string code (30 bits of 1) inside the string
        {"ffffffff", TRV_ERROR},
        // a code cut short: 7 bits of "%" (010101) and a 0 bit
        {"54", TRV_ERROR},
    };

    for (auto &t : cases) {
        std::string bytes = unhex(t.hex);
        u_char out[16], *dst = out, state = 0;
        EXPECT_EQ(trv_http_huff_decode(&state, (u_char *) bytes.data(),
                                       bytes.size(), &dst, 1, &log),
                  t.rc)
            << t.hex;
    }
}

TEST_F(Hpack, StringLiterals)
{
    struct {
        const char *src;
        trv_uint_t lower;
        const char *hex;
    } cases[] = {
        // the empty string does not compress: written raw
        {"", 0, "00"},
        // Huffman when shorter, lower-cased on the way
        {"Custom-Key", 1, "8825a849e95ba97d7f"},
        {"custom-key", 1, "8825a849e95ba97d7f"},
        // raw when Huffman is no shorter, still lower-cased
        {"X-{}", 1, "04782d7b7d"},
        {"X-{}", 0, "04582d7b7d"},
    };

    for (auto &t : cases) {
        u_char out[64], tmp[64];
        size_t len = strlen(t.src);
        u_char *end =
            trv_http_v2_string_encode(out, (u_char *) t.src, len, tmp, t.lower);
        EXPECT_EQ(tohex(out, end - out), t.hex) << t.src;
    }

    u_char tmp[8];
    EXPECT_EQ(trv_http_huff_encode((u_char *) "", 0, tmp, 0), 0u);
}

TEST_F(Hpack, StaticTable)
{
    EXPECT_EQ(std::string((char *) trv_http_v2_get_static_name(1)->data),
              ":authority");
    EXPECT_EQ(trv_http_v2_get_static_value(1)->len, 0u);
    EXPECT_EQ(std::string((char *) trv_http_v2_get_static_value(2)->data),
              "GET");
    EXPECT_EQ(std::string((char *) trv_http_v2_get_static_name(61)->data),
              "www-authenticate");

    // a whole static pair reaches a stream as a checked entry whose hash is
    // the one the request's header lookup computes; a name taken alone for
    // a literal value is no entry, so the value is still checked
    for (trv_uint_t i = 1; i <= 61; i++) {
        h2c->state.entry = nullptr;
        ASSERT_EQ(trv_http_v2_get_indexed_header(h2c, i, 0), TRV_OK);
        trv_http_v2_header_t *e = h2c->state.entry;
        ASSERT_NE(e, nullptr) << i;
        EXPECT_TRUE(e->checked) << i;
        EXPECT_EQ(e->hash, trv_hash_key(e->name.data, e->name.len)) << i;

        h2c->state.entry = nullptr;
        ASSERT_EQ(trv_http_v2_get_indexed_header(h2c, i, 1), TRV_OK);
        EXPECT_EQ(h2c->state.entry, nullptr) << i;

        // a stream skips the name scan of a static name: each holds only
        // bytes that the scan passes under every setting (after a ':')
        EXPECT_TRUE(h2c->state.static_name) << i;
        const trv_str_t *n = trv_http_v2_get_static_name(i);
        for (size_t k = n->data[0] == ':' ? 1 : 0; k < n->len; k++) {
            u_char ch = n->data[k];
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '-')
                << i << " " << n->data;
        }
    }
}

struct AppendixC {
    const char *name;
    size_t table; // 4096, or 256 as the responses of C.5 and C.6 use
    std::vector<const char *> blocks;
    std::vector<Table> tables; // after each block, newest first
    std::vector<size_t> sizes;
};

const Table req1 = {{":authority", "www.example.com"}};
const Table req2 = {{"cache-control", "no-cache"},
                    {":authority", "www.example.com"}};
const Table req3 = {{"custom-key", "custom-value"},
                    {"cache-control", "no-cache"},
                    {":authority", "www.example.com"}};
const Table resp1 = {{"location", "https://www.example.com"},
                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                     {"cache-control", "private"},
                     {":status", "302"}};
const Table resp2 = {{":status", "307"},
                     {"location", "https://www.example.com"},
                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                     {"cache-control", "private"}};
const Table resp3 = {
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
    {"content-encoding", "gzip"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};

const AppendixC appendix_c[] = {
    {"C.3 requests without Huffman",
     4096,
     {"828684410f7777772e6578616d706c652e636f6d",
      "828684be58086e6f2d6361636865",
      "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"},
     {req1, req2, req3},
     {57, 110, 164}},
    {"C.4 requests with Huffman",
     4096,
     {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
      "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"},
     {req1, req2, req3},
     {57, 110, 164}},
    {"C.5 responses without Huffman",
     256,
     {"4803333032580770726976617465611d4d6f6e2c203231204f6374203230313320"
      "32303a31333a323120474d546e1768747470733a2f2f7777772e6578616d706c65"
      "2e636f6d",
      "4803333037c1c0bf",
      "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54"
      "c05a04677a69707738666f6f3d4153444a4b48514b425a584f5157454f50495541"
      "585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31"},
     {resp1, resp2, resp3},
     {222, 222, 215}},
    {"C.6 responses with Huffman",
     256,
     {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d"
      "1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3",
      "4883640effc1c0bf",
      "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77"
      "ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587"
      "316065c003ed4ee5b1063d5007"},
     {resp1, resp2, resp3},
     {222, 222, 215}},
};

TEST_F(Hpack, AppendixCBlocksWholeAndByteByByte)
{
    for (size_t step : {(size_t) 0, (size_t) 1}) {
        for (auto &t : appendix_c) {
            SCOPED_TRACE(std::string(t.name) + (step ? ", by byte" : ""));
            fresh();

            if (t.table != TRV_HTTP_V2_TABLE_SIZE) {
                // the table exists once something was added; then shrink it
                trv_http_v2_header_t dummy{};
                dummy.name = trv_string("x");
                dummy.value = trv_string("y");
                ASSERT_EQ(trv_http_v2_add_header(h2c, &dummy), TRV_OK);
                ASSERT_EQ(trv_http_v2_table_size(h2c, 0), TRV_OK);
                ASSERT_EQ(trv_http_v2_table_size(h2c, t.table), TRV_OK);
            }

            for (size_t i = 0; i < t.blocks.size(); i++) {
                ASSERT_TRUE(decode(unhex(t.blocks[i]), step))
                    << i << (lines.empty() ? "" : lines.back());
                EXPECT_EQ(table(), t.tables[i]) << i;
                EXPECT_EQ(table_size(), t.sizes[i]) << i;
            }
        }
    }
}

TEST_F(Hpack, DecodingErrors)
{
    struct {
        const char *hex;
        const char *message;
    } cases[] = {
        {"80", "client sent invalid hpack table index 0"},
        {"be", "client sent out of bound hpack table index: 0"},
        {"3fe21f", "client sent invalid table size update: 4097"},
        {"3fffffff7f", "client sent header block with too long size update "
                       "value"},
        {"4000", "client sent zero header name length"},
        {"408100", "client sent invalid encoded header field"},
        {"4003616263", "client sent header block with incorrect length"},
        {"4001", "client sent header field with incorrect length"},
        {"407fffffff7f", "client sent header field with too long length value"},
        {"407fe13f", "client sent too large header field"},
        // a size update only at the start of a block
        {"8220", "client sent table size update after a header field"},
    };

    for (auto &t : cases) {
        fresh();
        std::string block = unhex(t.hex);
        // an indexed pair keeps the block busy past the error
        EXPECT_FALSE(decode(block)) << t.hex;
        bool found = false;
        for (auto &l : lines) {
            found = found || l.find(t.message) != std::string::npos;
        }
        EXPECT_TRUE(found) << t.hex << " wants " << t.message;
    }
}

TEST_F(Hpack, BlocksOfTinyFieldsMeetTheHeaderLimit)
{
    // decoded only to keep the table in step (no stream), one field or
    // update at a time from the read loop: the block still has its limit,
    // whether its fields are indexed, size updates or literals with an
    // indexed name and an empty value
    for (const char *one : {"90", "20", "0100"}) {
        fresh();
        std::string block;
        for (int i = 0; i < 4000; i++) {
            block += unhex(one);
        }
        EXPECT_FALSE(decode(block)) << one;
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("client sent too large header"),
                  std::string::npos)
            << one;
    }

    // two updates at the start are what an encoder sends at most
    fresh();
    EXPECT_TRUE(decode(unhex("203fe11f82")));
}

TEST_F(Hpack, SizeUpdateToZeroEmptiesTheTable)
{
    ASSERT_TRUE(decode(unhex("40016101624001630164")));
    EXPECT_EQ(table().size(), 2u);

    lines.clear();
    EXPECT_FALSE(decode(unhex("20be")));
    EXPECT_EQ(table().size(), 0u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("out of bound hpack table index: 0"),
              std::string::npos);
}

// a literal with incremental indexing and a new name, both raw
std::string
indexed_literal(const std::string &name, const std::string &value)
{
    u_char buf[16];
    std::string out = unhex("40");
    buf[0] = 0;
    out.append((char *) buf,
               trv_http_v2_write_int(buf, trv_http_v2_prefix(7), name.size()) -
                   buf);
    out += name;
    buf[0] = 0;
    out.append((char *) buf,
               trv_http_v2_write_int(buf, trv_http_v2_prefix(7), value.size()) -
                   buf);
    return out + value;
}

// which request pseudo-header a name is, compared whole as the request
// code did before it was kept with the tables' entries
u_char
pseudo_of(const std::string &name)
{
    if (name.empty() || name[0] != ':') {
        return TRV_HTTP_V2_PSEUDO_NONE;
    }
    if (name == ":method") {
        return TRV_HTTP_V2_PSEUDO_METHOD;
    }
    if (name == ":scheme") {
        return TRV_HTTP_V2_PSEUDO_SCHEME;
    }
    if (name == ":authority") {
        return TRV_HTTP_V2_PSEUDO_AUTHORITY;
    }
    if (name == ":path") {
        return TRV_HTTP_V2_PSEUDO_PATH;
    }
    return TRV_HTTP_V2_PSEUDO_OTHER;
}

TEST_F(Hpack, PseudoHeaderKindsOfNamesAndEntries)
{
    // the kind of a literal name: near misses in length, case and bytes
    const char *names[] = {
        ":method", ":scheme", ":authority", ":path",  ":status",   ":",
        ":pat",    ":paths",  ":METHOD",    "::path", ":pathx",    ":authorit",
        "method",  "path",    "",           "x-a",    ":protocol", ":schemf"};
    for (const char *n : names) {
        EXPECT_EQ(trv_http_v2_pseudo_kind(n, strlen(n)), pseudo_of(n)) << n;
    }

    // a name taken from the static table, alone or with its value, brings
    // its entry's kind
    for (trv_uint_t i = 1; i <= 61; i++) {
        std::string n((char *) trv_http_v2_get_static_name(i)->data,
                      trv_http_v2_get_static_name(i)->len);
        for (trv_uint_t name_only = 0; name_only < 2; name_only++) {
            h2c->state.header.pseudo = TRV_HTTP_V2_PSEUDO_UNKNOWN;
            ASSERT_EQ(trv_http_v2_get_indexed_header(h2c, i, name_only),
                      TRV_OK);
            EXPECT_EQ(h2c->state.header.pseudo, pseudo_of(n)) << i;
        }
    }

    // dynamic entries learn it when added from a literal name, and a
    // literal name is left to be looked at
    for (const char *n : names) {
        if (*n == '\0') {
            continue;
        }
        fresh();
        ASSERT_TRUE(decode(indexed_literal(n, "v"))) << n;
        EXPECT_EQ(h2c->state.header.pseudo, TRV_HTTP_V2_PSEUDO_UNKNOWN) << n;
        ASSERT_EQ(table(), (Table{{n, "v"}})) << n;
        for (trv_uint_t name_only = 0; name_only < 2; name_only++) {
            h2c->state.header.pseudo = TRV_HTTP_V2_PSEUDO_UNKNOWN;
            ASSERT_EQ(trv_http_v2_get_indexed_header(h2c, 62, name_only),
                      TRV_OK);
            EXPECT_EQ(h2c->state.header.pseudo, pseudo_of(n)) << n;
        }
    }
}

TEST_F(Hpack, LargeEntriesAndWrappedRing)
{
    // a pair larger than the whole table empties it and is not stored
    ASSERT_TRUE(decode(indexed_literal("a", "b")));
    ASSERT_TRUE(decode(indexed_literal("a", std::string(4064, 'v'))));
    EXPECT_EQ(table().size(), 0u);
    EXPECT_EQ(table_size(), 0u);

    // one that just fits evicts everything else
    ASSERT_TRUE(decode(indexed_literal("a", "b")));
    ASSERT_TRUE(decode(indexed_literal("a", std::string(4063, 'w'))));
    EXPECT_EQ(table().size(), 1u);
    EXPECT_EQ(table_size(), 4096u);

    // entries of 1000 units walk around the 4096-byte ring and come back
    // intact when their bytes wrap
    for (int i = 0; i < 80; i++) {
        char name = (char) ('A' + i % 26);
        std::string value(967, (char) ('a' + i % 26));
        ASSERT_TRUE(decode(indexed_literal(std::string(1, name), value))) << i;
        Table t = table();
        ASSERT_EQ(t.size(), std::min(i + 1, 4)) << i;
        for (size_t k = 0; k < t.size(); k++) {
            char n = (char) ('A' + (i - k) % 26);
            EXPECT_EQ(t[k].first, std::string(1, n)) << i;
            EXPECT_EQ(t[k].second, std::string(967, n - 'A' + 'a')) << i;

            // a literal naming the entry takes its name alone
            ASSERT_EQ(trv_http_v2_get_indexed_header(h2c, 62 + k, 1), TRV_OK);
            EXPECT_EQ(std::string((char *) h2c->state.header.name.data,
                                  h2c->state.header.name.len + 1),
                      std::string(1, n) + '\0')
                << i;
        }
    }

    // more than 64 live entries: the slot array grows and keeps the order
    ASSERT_EQ(trv_http_v2_table_size(h2c, 0), TRV_OK);
    ASSERT_EQ(trv_http_v2_table_size(h2c, 4096), TRV_OK);
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(decode(indexed_literal("n", std::to_string(i)))) << i;
    }
    Table t = table();
    ASSERT_EQ(t.size(), 100u);
    for (int k = 0; k < 100; k++) {
        EXPECT_EQ(t[k].second, std::to_string(99 - k));
    }
}

// A literal with incremental indexing whose strings are Huffman coded, each
// written as hex; without a name, the name is the static table's ":path"
std::string
huffman_literal(const std::string &name_hex, const std::string &value_hex)
{
    u_char buf[16];
    std::string name = unhex(name_hex), value = unhex(value_hex);
    std::string out = unhex(name_hex.empty() ? "44" : "40");
    if (!name_hex.empty()) {
        buf[0] = 0x80;
        out.append((char *) buf, trv_http_v2_write_int(
                                     buf, trv_http_v2_prefix(7), name.size()) -
                                     buf);
        out += name;
    }
    buf[0] = 0x80;
    out.append((char *) buf,
               trv_http_v2_write_int(buf, trv_http_v2_prefix(7), value.size()) -
                   buf);
    return out + value;
}

std::string
huffman_hex(const std::string &text)
{
    u_char enc[256];
    // 0: no shorter than the text, which no case here is
    size_t n =
        trv_http_huff_encode((u_char *) text.data(), text.size(), enc, 0);
    EXPECT_NE(n, 0u) << text;
    return tohex(enc, n);
}

TEST_F(Hpack, RepeatedHuffmanStringsDecodeAlike)
{
    // a client repeats its strings (a path after an indexed name, as a
    // rule): each block must decode to its own text whether the same bytes
    // came before or not, whole or a byte per read, and a bad string after
    // a good one of the same length is still refused
    std::string long_text(60, 'x');
    std::string key = huffman_hex("custom-key");

    struct {
        std::string name_hex, value_hex;
        bool ok;
        std::string name, value;
        size_t step;
    } cases[] = {
        {"", huffman_hex("/1k.bin"), true, ":path", "/1k.bin", 0},
        {"", huffman_hex("/1k.bin"), true, ":path", "/1k.bin", 0},
        {"", huffman_hex("/1k.bin"), true, ":path", "/1k.bin", 1},
        // the same length, other bytes
        {"", huffman_hex("/2k.bin"), true, ":path", "/2k.bin", 0},
        {"", huffman_hex("/1k.bin"), true, ":path", "/1k.bin", 0},
        // a prefix of the string before; a literal name between two values
        {"", huffman_hex("/1k.b"), true, ":path", "/1k.b", 0},
        {key, huffman_hex("/1k.b"), true, "custom-key", "/1k.b", 0},
        {"", huffman_hex("/1k.b"), true, ":path", "/1k.b", 0},
        // longer than any kept string
        {"", huffman_hex(long_text), true, ":path", long_text, 0},
        {"", huffman_hex(long_text), true, ":path", long_text, 0},
        // "a" with its padding, then "a" padded with zero bits
        {"", "1f", true, ":path", "a", 0},
        {"", "18", false, "", "", 0},
        {"", "1f", true, ":path", "a", 0},
        // the end-of-string code in a name after a string of the same length
        {"", huffman_hex("/1k.b"), true, ":path", "/1k.b", 0},
        {"ffffffff", "1f", false, "", "", 0},
        {key, "1f", true, "custom-key", "a", 0},
    };

    // one connection, as long as it lives: a refused block ends it
    int i = 0;
    for (auto &t : cases) {
        bool ok = decode(huffman_literal(t.name_hex, t.value_hex), t.step);
        ASSERT_EQ(ok, t.ok) << i;
        if (ok) {
            Table tab = table();
            ASSERT_FALSE(tab.empty()) << i;
            EXPECT_EQ(tab[0].first, t.name) << i;
            EXPECT_EQ(tab[0].second, t.value) << i;
        } else {
            fresh();
        }
        i++;
    }
}

} // namespace
