/*
 * Each test stores prefixes in a fresh radix tree and checks which stored value a lookup returns,
 * once per preallocate setting. The text helpers turn addresses and prefix lengths into the key
 * and mask forms the tree calls take: host-order integers for IPv4, 16 raw bytes for IPv6. The
 * fixture builds a pool and then a tree from it, so destroying the pool ends both. Later steps in
 * a test rely on what earlier inserts and deletes left in the tree.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_radix_tree.h"

/*
 * The radix tree: longest-prefix lookups of IPv4 and IPv6 addresses, busy
 * and missing prefixes, and the reuse of the nodes that deletes free.
 */

namespace {

// Distinct values, so a lookup result tells which prefix answered.
const uintptr_t A = 0xa, B = 0xb, C = 0xc;

uint32_t
v4(const char *text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

uint32_t
mask4(unsigned bits)
{
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
    return bits ? 0xffffffffu << (32 - bits) : 0;
}

struct V6 {
    u_char b[16];
};

V6
v6(const char *text)
{
    V6 a;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    return a;
}

V6
mask6(unsigned bits)
{
    V6 m;
    for (unsigned i = 0; i < 16; i++) {
        // n is how many mask bits fall in byte i. For bits = 20, bytes 0 and 1 get 8, byte 2 gets
        // 4 and the rest get 0; the comparison keeps the unsigned subtraction from wrapping.
        unsigned n = bits > i * 8 ? std::min(bits - i * 8, 8u) : 0;
        // The cast keeps the low byte of the shifted value: n = 0 gives 0x00, n = 4 gives 0xf0 and
        // n = 8 gives 0xff.
        m.b[i] = (u_char) (0xff00 >> n);
    }
    return m;
}

/* preallocate 0 (a bare root) and -1 (the complete top levels) */
class RadixTest : public ::testing::TestWithParam<trv_int_t> {
  protected:
    void SetUp() override
    {
        // The page size is a global, so it is saved here and put back in TearDown. It must be set
        // before the pool and tree are created, so both see the same value on any machine.
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        log_.log_level = TRV_LOG_ERR;
        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);
        tree_ = trv_radix_tree_create(pool_, GetParam());
        ASSERT_NE(tree_, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        trv_pagesize = saved_pagesize_;
    }

    trv_int_t insert4(const char *net, unsigned bits, uintptr_t value)
    {
        return trv_radix32tree_insert(tree_, v4(net), mask4(bits), value);
    }

    trv_int_t delete4(const char *net, unsigned bits)
    {
        return trv_radix32tree_delete(tree_, v4(net), mask4(bits));
    }

    uintptr_t find4(const char *addr)
    {
        return trv_radix32tree_find(tree_, v4(addr));
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_radix_tree_t *tree_ = nullptr;
};

TEST_P(RadixTest, LongestPrefixWins)
{
    ASSERT_EQ(insert4("10.0.0.0", 8, A), TRV_OK);
    ASSERT_EQ(insert4("10.1.0.0", 16, B), TRV_OK);
    ASSERT_EQ(insert4("10.1.2.3", 32, C), TRV_OK);

    const struct {
        const char *addr;
        uintptr_t want;
    } cases[] = {
        {"10.1.2.3", C},
        {"10.1.2.4", B},
        {"10.1.255.255", B},
        {"10.2.0.1", A},
        {"10.255.0.0", A},
        {"11.0.0.1", TRV_RADIX_NO_VALUE},
        {"9.255.255.255", TRV_RADIX_NO_VALUE},
        {"0.0.0.0", TRV_RADIX_NO_VALUE},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(find4(c.addr), c.want) << c.addr;
    }

    /* a value at the root is every address's fallback */
    ASSERT_EQ(insert4("0.0.0.0", 0, C + 1), TRV_OK);
    // C + 1 differs from the three earlier values, so only the new root entry can produce it; the
    // next check shows that the /8 still wins.
    EXPECT_EQ(find4("11.0.0.1"), C + 1);
    EXPECT_EQ(find4("10.2.0.1"), A);
}

TEST_P(RadixTest, BusyAndMissingPrefixes)
{
    EXPECT_EQ(insert4("10.0.0.0", 8, A), TRV_OK);
    EXPECT_EQ(insert4("10.0.0.0", 8, B), TRV_BUSY);
    // The refused insert must leave the stored A untouched.
    EXPECT_EQ(find4("10.9.9.9"), A);

    EXPECT_EQ(delete4("10.0.0.0", 8), TRV_OK);
    EXPECT_EQ(delete4("10.0.0.0", 8), TRV_ERROR);
    EXPECT_EQ(find4("10.9.9.9"), TRV_RADIX_NO_VALUE);

    /* an inner prefix keeps its node for the longer one below it */
    ASSERT_EQ(insert4("10.0.0.0", 8, A), TRV_OK);
    ASSERT_EQ(insert4("10.1.0.0", 16, B), TRV_OK);
    EXPECT_EQ(delete4("10.0.0.0", 8), TRV_OK);
    EXPECT_EQ(delete4("10.0.0.0", 8), TRV_ERROR);
    EXPECT_EQ(find4("10.1.0.1"), B);
    EXPECT_EQ(find4("10.2.0.1"), TRV_RADIX_NO_VALUE);

    /* the prefix may be stored again after a delete */
    EXPECT_EQ(insert4("10.0.0.0", 8, C), TRV_OK);
    EXPECT_EQ(find4("10.2.0.1"), C);
}

TEST_P(RadixTest, DeletedNodesAreReused)
{
    /* a deep leaf frees its whole branch; inserting it again reuses it */
    ASSERT_EQ(insert4("172.16.5.4", 32, A), TRV_OK);
    // If the second insert took nodes from unused space, these two fields would change; equal
    // values afterwards mean the freed nodes were enough.
    char *start = tree_->start;
    size_t size = tree_->size;

    ASSERT_EQ(delete4("172.16.5.4", 32), TRV_OK);
    EXPECT_NE(tree_->free, nullptr);

    ASSERT_EQ(insert4("172.16.5.4", 32, B), TRV_OK);
    EXPECT_EQ(tree_->start, start);
    EXPECT_EQ(tree_->size, size);
    EXPECT_EQ(find4("172.16.5.4"), B);
    // Differs from the stored address in the last bit only, so a stale value in a reused node
    // above the leaf would show up here.
    EXPECT_EQ(find4("172.16.5.5"), TRV_RADIX_NO_VALUE);
}

TEST_P(RadixTest, Ipv6Prefixes)
{
    V6 net = v6("2001:db8::"), m32 = mask6(32);
    V6 host = v6("2001:db8::1"), m128 = mask6(128);

    ASSERT_EQ(trv_radix128tree_insert(tree_, net.b, m32.b, A), TRV_OK);
    EXPECT_EQ(trv_radix128tree_insert(tree_, net.b, m32.b, B), TRV_BUSY);
    ASSERT_EQ(trv_radix128tree_insert(tree_, host.b, m128.b, B), TRV_OK);

    const struct {
        const char *addr;
        uintptr_t want;
    } cases[] = {
        {"2001:db8::1", B},         {"2001:db8::2", A},
        {"2001:db8:ffff::1", A},    {"2001:db9::1", TRV_RADIX_NO_VALUE},
        {"::", TRV_RADIX_NO_VALUE},
    };

    for (const auto &c : cases) {
        V6 a = v6(c.addr);
        EXPECT_EQ(trv_radix128tree_find(tree_, a.b), c.want) << c.addr;
    }

    EXPECT_EQ(trv_radix128tree_delete(tree_, host.b, m128.b), TRV_OK);
    EXPECT_EQ(trv_radix128tree_delete(tree_, host.b, m128.b), TRV_ERROR);
    V6 a = v6("2001:db8::1");
    // With the /128 gone, the same address falls back to the /32 that covers it.
    EXPECT_EQ(trv_radix128tree_find(tree_, a.b), A);
}

INSTANTIATE_TEST_SUITE_P(Preallocate, RadixTest, ::testing::Values(0, -1),
                         [](const auto &info) {
                             return info.param == 0 ? std::string("none")
                                                    : std::string("auto");
                         });

} // namespace
