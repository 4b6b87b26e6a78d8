/* Threads: creation, ids, exit codes and waiting. */

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

namespace {

// Shared between the test and its thread. It lives on the test's stack, so the thread must have
// ended before the test returns; id is atomic because the thread writes it.
struct probe_s {
    HANDLE go; /* the thread waits for it */
    std::atomic<DWORD> id{0};
};

DWORD WINAPI
probe(LPVOID p)
{
    auto *a = static_cast<probe_s *>(p);
    a->id.store(GetCurrentThreadId());
    // The exit code reports how the wait ended: 42 if the event was set, 1 if not. The 10 second
    // limit keeps a lost event from hanging the run.
    return WaitForSingleObject(a->go, 10000) == WAIT_OBJECT_0 ? 42 : 1;
}

TEST(Thread, RunsWithItsIdAndEndsWithItsExitCode)
{
    probe_s arg;
    arg.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(arg.go, nullptr);

    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, probe, &arg, 0, &id);
    ASSERT_NE(t, nullptr) << GetLastError();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);

    // The thread is held back by its event, so it must still count as active and a short wait on
    // it must time out.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, (DWORD) STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 30), (DWORD) WAIT_TIMEOUT);

    EXPECT_TRUE(SetEvent(arg.go));
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // The id is read only after the wait, since before that the thread may not have stored it yet.
    EXPECT_EQ(arg.id.load(), id) << "the id GetCurrentThreadId gives inside";
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    /* signalled for good */
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);

    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(arg.go);
}

TEST(Thread, KeepsRunningWhenItsHandleIsClosed)
{
    // Static, so that the lambda can use it without a capture; only a captureless lambda converts
    // to a plain function pointer.
    static std::atomic<int> ran{0};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 64 * 1024,
        [](LPVOID p) -> DWORD {
            Sleep(20);
            // Stored before the event is set, so a waiter woken by the event finds 1.
            ran.store(1);
            return SetEvent(static_cast<HANDLE>(p)) ? 0 : 1;
        },
        done, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // With the handle gone, the event is what tells the test that the thread got to its end.
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    CloseHandle(done);
}

/* A library's per-thread state, freed by a key destructor once the
 * thread's start routine has returned. */
std::atomic<int> state_freed{0};

void
free_state(void *)
{
    // The delay widens the gap between the start routine's return and the end of the cleanup. A
    // wait that finished at the return would still read 0 from state_freed.
    Sleep(50);
    state_freed.store(1);
}

TEST(Thread, CountsAsEndedOnlyOnceItsPerThreadStateIsFreed)
{
    static pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, free_state), 0);
    state_freed.store(0);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // A key's destructor runs only for a non-null value; the key's own address serves as
            // one, and free_state ignores it.
            return pthread_setspecific(key, &key) == 0 ? 7 : 1;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(state_freed.load(), 1)
        << "a waiter that ends the process must find the state freed";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    // The routine's result has to survive the destructor that runs after it.
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    pthread_key_delete(key);
}

TEST(Thread, RefusesWhatItCannotDo)
{
    auto fn = [](LPVOID) -> DWORD { return 0; };
    struct {
        LPTHREAD_START_ROUTINE start;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {nullptr, 0, ERROR_INVALID_PARAMETER},
        {fn, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        // Reset for each case, so that the error of the case before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, 0, c.start, nullptr, c.flags, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    /* a thread's calls refuse other kinds of handle */
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD code;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(ev, &code));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    CloseHandle(ev);
}

} // namespace
