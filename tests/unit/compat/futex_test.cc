/* The I/O path's own mutex: exclusion, and waiters that sleep and wake. */

#include "../../../compat/win32/src/futex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(IoLock, ExcludesAndWakesTheThreadsThatWait)
{
    /*
     * A plain counter, incremented under the lock by several threads: any
     * lost update shows a hole in the exclusion or a missing release.  Now
     * and then a holder keeps the lock a while, so that the others go to
     * sleep on it and must be woken by the unlock.
     */
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 50000;

    trvc::io_lock lock;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                std::lock_guard<trvc::io_lock> guard(lock);
                if (++inside != 1) {
                    overlapped = true;
                }
                counter++;
                if ((i + t) % 5000 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                inside--;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }

    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, (long) THREADS * ROUNDS);

    /* free again: a lock from this thread does not wait */
    lock.lock();
    lock.unlock();
}

} // namespace
