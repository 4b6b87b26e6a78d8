// Checksums and digests against published values, and against OpenSSL as an
// independent reference for many lengths and split points.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Writes the high nibble of each byte first, so 0x0f becomes "0f". Two lower case characters per
// byte keep the result directly comparable with the published strings.
std::string
hex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

// The pointer borrows the string's own storage, so s must stay alive and unchanged while it is in
// use.
const u_char *
bytes(const std::string &s)
{
    return (const u_char *) s.data();
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, no value repeats within the
// first 256 bytes, so lost or swapped input would show up in a digest.
std::string
pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char) (i * 7 + 3);
    }
    return s;
}

// bitwise CRC, independent of the tables
uint32_t
crc_bitwise(uint32_t poly, const std::string &s)
{
    // The register starts as all ones and is inverted on return, so an empty string gives 0.
    uint32_t crc = 0xffffffff;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; k++) {
            // Bits are consumed lowest first, which is why the register shifts right and poly must
            // be given in its bit-reversed form.
            crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
        }
    }
    return crc ^ 0xffffffff;
}

// Feeds s through init, update and final in pieces ending at the given offsets. They must ascend
// and stay within s, because cut - from is unsigned. On nine bytes, {1, 2, 7} gives pieces of 1,
// 1, 5 and 2; equal offsets give an empty update.
uint32_t
crc32_pieces(const std::string &s, std::vector<size_t> cuts)
{
    uint32_t crc;
    trv_crc32_init(crc);
    size_t from = 0;
    // The end of the string is the last cut, so the tail is included; cuts is a by-value copy and
    // the caller's list is unaffected.
    cuts.push_back(s.size());
    for (size_t cut : cuts) {
        trv_crc32_update(&crc, bytes(s) + from, cut - from);
        from = cut;
    }
    trv_crc32_final(crc);
    return crc;
}

TEST(Crc32Test, CheckValueInEveryForm)
{
    const std::string s = "123456789";
    EXPECT_EQ(trv_crc32_short(bytes(s), s.size()), 0xCBF43926u);
    EXPECT_EQ(trv_crc32_long(bytes(s), s.size()), 0xCBF43926u);
    EXPECT_EQ(crc32_pieces(s, {}), 0xCBF43926u);
    EXPECT_EQ(crc32_pieces(s, {1, 2, 7}), 0xCBF43926u);
    EXPECT_EQ(trv_crc32c_long(bytes(s), s.size()), 0xE3069283u);

    EXPECT_EQ(trv_crc32_short(bytes(s), 0), 0u);
    EXPECT_EQ(trv_crc32_long(bytes(s), 0), 0u);
    EXPECT_EQ(crc32_pieces("", {}), 0u);
    EXPECT_EQ(trv_crc32c_long(bytes(s), 0), 0u);
}

TEST(Crc32Test, TablesAreTheCrcOfTheirIndex)
{
    for (uint32_t i = 0; i < 256; i++) {
        // Both polynomials start from the bare index, without the initial or final inversion,
        // since a table entry is only the effect of one byte on a cleared register.
        uint32_t c = i, d = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
            d = (d & 1) ? (d >> 1) ^ 0x82F63B78 : d >> 1;
        }
        ASSERT_EQ(trv_crc32_table256[i], c) << i;
        ASSERT_EQ(trv_crc32c_table256[i], d) << i;
    }
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t c = i;
        // An entry of the small table covers a nibble, hence four shifts instead of eight.
        for (int k = 0; k < 4; k++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
        }
        ASSERT_EQ(trv_crc32_table16[i], c) << i;
    }
    /* the k-th of the eight tables: a byte followed by k zero bytes, from a
     * cleared register */
    for (uint32_t k = 0; k < 8; k++) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Zero bytes add nothing to the register but still shift it. Table 0 takes 8 shifts
            // and equals the 256-entry table; table 7 takes 64.
            for (uint32_t bit = 0; bit < 8 * (k + 1); bit++) {
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
            }
            ASSERT_EQ(trv_crc32_tables8.t[k][i], c) << k << "/" << i;
        }
    }
}

TEST(Crc32Test, FormsAgreeOnManyInputsAndSplits)
{
    if (trv_cacheline_size == 0) {
        trv_cacheline_size = 64; // as the OS initialisation sets it
    }
    ASSERT_EQ(trv_crc32_table_init(), TRV_OK);
    EXPECT_EQ((uintptr_t) trv_crc32_table_short % 64, 0u);

    // A fixed seed yields the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // The step widens with the length: each length up to 10 is tried, then 12, 14 and so on, which
    // keeps short inputs dense and the run brief.
    for (size_t len = 0; len < 300; len += 1 + len / 10) {
        std::string s(len, '\0');
        for (char &c : s) {
            c = (char) rng();
        }
        uint32_t want = crc_bitwise(0xEDB88320, s);
        ASSERT_EQ(trv_crc32_short(bytes(s), len), want) << len;
        ASSERT_EQ(trv_crc32_long(bytes(s), len), want) << len;
        ASSERT_EQ(trv_crc32c_long(bytes(s), len), crc_bitwise(0x82F63B78, s))
            << len;
        // Starts with an empty first piece. Below 7 bytes the step is 1, so the cut also reaches
        // len and leaves an empty last piece.
        for (size_t cut = 0; cut <= len; cut += 1 + len / 7) {
            ASSERT_EQ(crc32_pieces(s, {cut}), want) << len << "/" << cut;
        }
        // From 4 bytes on the offsets ascend: 4 gives 1, 2, 2, 3. With 3 bytes, len / 2 would be 1
        // after 2 and the piece length would wrap.
        if (len > 3) {
            ASSERT_EQ(crc32_pieces(s, {1, 2, len / 2, len - 1}), want);
        }
    }
}

TEST(MurmurHash2Test, KnownValuesCoverEveryTail)
{
    struct Case {
        const char *in;
        uint32_t want;
    };
    // The hash takes four bytes at a time, so these lengths leave tails of 0, 1, 2 and 3 bytes,
    // both with and without a full word before them.
    const Case cases[] = {
        {"", 0},
        {"a", 0x92685f5e},
        {"ab", 0x1aa14063},
        {"abc", 0x13577c9b},
        {"abcd", 0x26873021},
        {"abcde", 0x5f09a8de},
        {"hello world", 0x44a81419},
        {"The quick brown fox jumps over the lazy dog", 0x212729d0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trv_murmur_hash2((const u_char *) c.in, strlen(c.in)), c.want)
            << c.in;
    }
}

// SipHash-2-4 through OpenSSL's MAC, keyed with the same 16 bytes
uint64_t
openssl_siphash(const u_char key[16], const std::string &msg)
{
    // A null from the fetch or the context carries through to ok, so a library without this
    // algorithm is reported as a test failure.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // Asks for a 64-bit tag, as OpenSSL otherwise produces 16 bytes. The parameter holds a pointer
    // to this variable, which must live until init has read it.
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end()};
    u_char out[8];
    size_t outl = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key, 16, params) &&
              EVP_MAC_update(ctx, bytes(msg), msg.size()) &&
              EVP_MAC_final(ctx, out, &outl, sizeof(out)) && outl == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok);
    // The tag is read as little endian: out[7] goes in first and ends up as the top byte.
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | out[i];
    }
    return v;
}

TEST(SipHashTest, ReferenceVectors)
{
    u_char key[16];
    for (int i = 0; i < 16; i++) {
        key[i] = (u_char) i;
    }
    // The two halves of the key are also little endian, so k0 becomes 0x0706050403020100 and k1
    // 0x0f0e0d0c0b0a0908.
    uint64_t k0 = 0, k1 = 0;
    for (int i = 7; i >= 0; i--) {
        k0 = (k0 << 8) | key[i];
        k1 = (k1 << 8) | key[i + 8];
    }

    // published vectors (key 00..0f, message 00..n-1)
    struct Case {
        size_t len;
        uint64_t want;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };

    std::string msg;
    // Lengths 0 to 63 combine each tail of 0 to 7 bytes with 0 to 7 full words. The published
    // values pin three of them; OpenSSL checks every length.
    for (size_t n = 0; n < 64; n++) {
        msg.assign(n, '\0');
        for (size_t i = 0; i < n; i++) {
            msg[i] = (char) i;
        }
        uint64_t got = trv_siphash(k0, k1, bytes(msg), n);
        for (const Case &c : cases) {
            if (c.len == n) {
                EXPECT_EQ(got, c.want) << n;
            }
        }
        EXPECT_EQ(got, openssl_siphash(key, msg)) << n;
    }
}

std::string
openssl_digest(const EVP_MD *md, const std::string &s)
{
    u_char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(s.data(), s.size(), out, &n, md, nullptr), 1);
    return hex(out, n);
}

// Hashes s in pieces ending at cuts, which must ascend within s. The last update takes the rest,
// possibly zero bytes, so no cuts means one update. Each call also checks that final left the
// context all zero.
std::string
md5_of(const std::string &s, const std::vector<size_t> &cuts = {})
{
    trv_md5_t ctx;
    u_char out[16];
    trv_md5_init(&ctx);
    size_t from = 0;
    for (size_t cut : cuts) {
        trv_md5_update(&ctx, s.data() + from, cut - from);
        from = cut;
    }
    trv_md5_update(&ctx, s.data() + from, s.size() - from);
    trv_md5_final(out, &ctx);
    trv_md5_t zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "context not wiped";
    return hex(out, 16);
}

// Same scheme as md5_of, with a 20-byte result.
std::string
sha1_of(const std::string &s, const std::vector<size_t> &cuts = {})
{
    trv_sha1_t ctx;
    u_char out[20];
    trv_sha1_init(&ctx);
    size_t from = 0;
    for (size_t cut : cuts) {
        trv_sha1_update(&ctx, s.data() + from, cut - from);
        from = cut;
    }
    trv_sha1_update(&ctx, s.data() + from, s.size() - from);
    trv_sha1_final(out, &ctx);
    trv_sha1_t zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "context not wiped";
    return hex(out, 20);
}

TEST(Md5Test, PublishedVectors)
{
    struct Case {
        std::string in;
        const char *want;
    };
    // The 62-character input leaves no room for padding in its first 64-byte block, and the last
    // one, 80 bytes, spans two blocks by itself.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string("1234567890") + "1234567890" + "1234567890" +
             "1234567890" + "1234567890" + "1234567890" + "1234567890" +
             "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(md5_of(c.in), c.want) << c.in;
    }
}

TEST(Sha1Test, PublishedVectors)
{
    struct Case {
        std::string in;
        const char *want;
    };
    // The 56-byte message pushes its length field into a second block; a million bytes are exactly
    // 15625 blocks, so the padding gets a block of its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sha1_of(c.in), c.want) << c.in.size();
    }
}

TEST(DigestTest, PaddingBoundariesAndAwkwardSplits)
{
    // 55, 56 and 64 bytes put the length into one or two final blocks
    for (size_t len = 0; len <= 200; len++) {
        std::string s = pattern(len);
        std::string md5 = openssl_digest(EVP_md5(), s);
        std::string sha1 = openssl_digest(EVP_sha1(), s);

        ASSERT_EQ(md5_of(s), md5) << len;
        ASSERT_EQ(sha1_of(s), sha1) << len;

        // Clamping to len keeps the cuts valid for short messages: 10 bytes turn {1, 63} into {1,
        // 10}. At 200 bytes the last list gives pieces of 63, 2, 64 and 71, so updates cross a
        // block edge with the buffer partly filled.
        std::vector<std::vector<size_t>> splits = {
            {len / 2},
            {std::min<size_t>(1, len), std::min<size_t>(63, len)},
            {std::min<size_t>(63, len), std::min<size_t>(65, len),
             std::min<size_t>(129, len)},
        };
        for (const auto &cuts : splits) {
            ASSERT_EQ(md5_of(s, cuts), md5) << len;
            ASSERT_EQ(sha1_of(s, cuts), sha1) << len;
        }
    }

    // byte by byte across several blocks
    std::string s = pattern(150);
    // Cuts 1 to 149 make 150 updates of one byte, the last from the closing update.
    std::vector<size_t> every;
    for (size_t i = 1; i < s.size(); i++) {
        every.push_back(i);
    }
    EXPECT_EQ(md5_of(s, every), openssl_digest(EVP_md5(), s));
    EXPECT_EQ(sha1_of(s, every), openssl_digest(EVP_sha1(), s));
}

} // namespace
