/* The handle table as the areas of the layer use it. */

#include "../../../compat/win32/src/handle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Counts runs of count_close; a test that uses it sets it to zero first.
int closes;

// Given to trvc_handle_create as the close callback, so the count shows exactly when the object is
// let go.
void
count_close(trvc_handle_t *h)
{
    closes++;
    h->fd = -1; /* the test closes its own descriptor */
}

// Create and dup together allow two CloseHandle calls. The first leaves the value valid, the
// second ends it, and the callback runs only once the reference from trvc_handle_get is put back.
TEST(Handle, DuplicatesLiveUntilTheLastClose)
{
    closes = 0;
    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_EVENT, -1, nullptr, count_close);
    ASSERT_NE(h, nullptr);
    HANDLE v = trvc_handle_value(h);
    EXPECT_NE(v, nullptr);
    EXPECT_NE(v, INVALID_HANDLE_VALUE);

    trvc_handle_dup(h); /* as DuplicateHandle does */
    EXPECT_TRUE(CloseHandle(v));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(trvc_handle_is(v, TRVC_HANDLE_EVENT));

    /* A call in progress keeps the object past the last CloseHandle. */
    trvc_handle_t *in_use = trvc_handle_get(v, TRVC_HANDLE_EVENT);
    ASSERT_EQ(in_use, h);
    EXPECT_TRUE(CloseHandle(v));
    EXPECT_EQ(closes, 0);
    // The value is dead for new lookups although in_use still keeps the object alive.
    EXPECT_EQ(trvc_handle_get(v, TRVC_HANDLE_ANY), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    trvc_handle_put(in_use);
    EXPECT_EQ(closes, 1);

    EXPECT_FALSE(CloseHandle(v));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

TEST(Handle, KindsAreChecked)
{
    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_MUTEX, -1, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    HANDLE v = trvc_handle_value(h);
    // The kinds form a mask: a mutex fails against event or file, and passes below once its own
    // bit is included. The failed lookup returns null, so there is nothing to put back.
    EXPECT_EQ(trvc_handle_get(v, TRVC_HANDLE_EVENT | TRVC_HANDLE_FILE),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    trvc_handle_t *got =
        trvc_handle_get(v, TRVC_HANDLE_EVENT | TRVC_HANDLE_MUTEX);
    EXPECT_EQ(got, h);
    trvc_handle_put(got);
    EXPECT_TRUE(CloseHandle(v));
}

TEST(Handle, DescriptorClosesWithTheLastReference)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The handle takes over the read end, even with no callback, so the test closes only the write
    // end itself.
    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_PIPE, fds[0], nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(trvc_handle_value(h)));
    // F_GETFD fails on a number that is no longer open, which proves the close.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

/* Many threads creating and closing: every slot comes back. */
TEST(Handle, ConcurrentCreateAndClose)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            std::vector<HANDLE> held;
            // Each thread closes only its own handles. At most 4 * 500 = 2000 are live at once,
            // out of 40000 created in all.
            for (int round = 0; round < 20; round++) {
                for (int i = 0; i < 500; i++) {
                    trvc_handle_t *h = trvc_handle_create(TRVC_HANDLE_OTHER, -1,
                                                          nullptr, nullptr);
                    // A failed ASSERT here returns from the lambda only, so the other threads run
                    // on and are still joined.
                    ASSERT_NE(h, nullptr);
                    held.push_back(trvc_handle_value(h));
                }
                for (HANDLE v : held) {
                    ASSERT_TRUE(CloseHandle(v));
                }
                held.clear();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
}

} // namespace
