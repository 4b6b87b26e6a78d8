/*
 * Checks that rand() yields the Windows C runtime's sequence and keeps its state per thread, by
 * comparing five draws with the known values for seed 1.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<int>
draw(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++) {
        v.push_back(rand());
    }
    return v;
}

TEST(Crt, RandFollowsTheWindowsRuntime)
{
    static_assert(RAND_MAX == 0x7fff);
    const std::vector<int> seed1 = {41, 18467, 6334, 26500, 19169};

    /* A new thread starts from seed 1, whatever other threads did. */
    srand(12345);
    std::vector<int> fresh;
    std::thread t([&] { fresh = draw(5); });
    t.join();
    EXPECT_EQ(fresh, seed1);

    srand(1);
    EXPECT_EQ(draw(5), seed1);
    srand(1);
    // The qualified name must reach the same generator as the plain one.
    EXPECT_EQ(std::rand(), 41);
}

} // namespace
