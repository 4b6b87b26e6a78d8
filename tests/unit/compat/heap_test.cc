/*
 * Checks that heap blocks start zeroed when asked, keep their contents when they grow, and can be
 * freed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(Heap, ZeroedAllocationsAndGrowth)
{
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);

    auto *p =
        static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(p[i], 0);
    }
    // A nonzero fill lets p[99] prove below that the old bytes survived the move to 4000.
    memset(p, 0xab, 100);
    EXPECT_EQ(HeapSize(heap, 0, p), 100u);

    /* Only the added bytes are zeroed; the old ones stay. */
    p = static_cast<unsigned char *>(
        HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 4000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99], 0xab);
    for (int i = 100; i < 4000; i++) {
        ASSERT_EQ(p[i], 0) << i;
    }
    EXPECT_TRUE(HeapFree(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));

    void *l = LocalAlloc(LPTR, 16);
    ASSERT_NE(l, nullptr);
    // LocalFree returns null on success.
    EXPECT_EQ(LocalFree(l), nullptr);
}

} // namespace
