/* Events, mutexes and waits over several kinds of object. */

#include "child_helper.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

using compat_test::finish_helper;
using compat_test::monotonic_ns;
using compat_test::start_helper;
using compat_test::unique_object_name;

/* Closes a handle at the end of a scope. */
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    ~Handle()
    {
        // The Create and Open calls used here return null on failure, so there is nothing to close
        // then.
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    // A copy would close the same handle a second time, so copying is ruled out.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    // Lets the object be passed straight to the Win32 calls. Ownership stays here, so the value
    // must not be closed or kept beyond the scope.
    operator HANDLE() const
    {
        return h;
    }
};

// The process id keeps test runs in parallel from sharing a file. The function just builds the
// name; removing the file is left to the caller.
std::string
temp_file(const char *tag)
{
    return "/tmp/trvc_event_" + std::to_string(getpid()) + "_" + tag;
}

TEST(Event, ManualAndAutoResetFollowWindowsRules)
{
    // The third argument is the initial state: the manual event starts signalled, the automatic
    // one does not.
    Handle manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    Handle autoev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(manual.h, nullptr);
    ASSERT_NE(autoev.h, nullptr);

    /* manual: stays signalled for every wait until reset */
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), (DWORD) WAIT_TIMEOUT);

    /* auto: one wait goes through and resets it; a second set is not
     * counted */
    EXPECT_EQ(WaitForSingleObject(autoev, 0), (DWORD) WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(autoev));
    EXPECT_TRUE(SetEvent(autoev));
    EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
    // Two sets without a wait between them leave one signal, which the wait before has used up.
    EXPECT_EQ(WaitForSingleObject(autoev, 0), (DWORD) WAIT_TIMEOUT);

    /* a timed wait times out after about its time */
    long long t0 = monotonic_ns();
    EXPECT_EQ(WaitForSingleObject(autoev, 60), (DWORD) WAIT_TIMEOUT);
    long long spent_ms = (monotonic_ns() - t0) / 1000000;
    // The lower bound leaves 5 ms for timer and rounding differences; the upper one is wide so
    // that a loaded machine does not fail the test.
    EXPECT_GE(spent_ms, 55);
    EXPECT_LT(spent_ms, 3000);
}

TEST(Event, SetWakesEveryWaitingThreadOfAManualEvent)
{
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(ev.h, nullptr);
    std::atomic<int> woken{0};

    // Lives on this test's stack and is shared by the four threads, so they must have ended before
    // the test returns.
    struct arg_s {
        HANDLE ev;
        std::atomic<int> *woken;
    } arg = {ev, &woken};
    auto fn = [](LPVOID p) -> DWORD {
        auto *a = static_cast<arg_s *>(p);
        DWORD rc = WaitForSingleObject(a->ev, 10000);
        // Counted whatever the wait returned; the exit code tells a signal from a timeout.
        a->woken->fetch_add(1);
        return rc;
    };

    HANDLE threads[4];
    for (HANDLE &t : threads) {
        t = CreateThread(nullptr, 0, fn, &arg, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    // A thread handle is signalled once its thread has ended, so a timeout here means that all
    // four are still waiting.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, FALSE, 50),
              (DWORD) WAIT_TIMEOUT);
    EXPECT_EQ(woken.load(), 0);

    EXPECT_TRUE(SetEvent(ev));
    // Waits for all four: an event that let a single waiter through would leave this to time out.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 10000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0);
        CloseHandle(t);
    }
}

TEST(Event, NamedEventSetInAnotherProcessWakesTheWaiterPromptly)
{
    std::string name = unique_object_name("wake");
    std::string stamp = temp_file("stamp");
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(ev.h, nullptr);
    // A named create that makes a new object reports success, where an existing one would give
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);

    PROCESS_INFORMATION pi;
    // The command line carries the event's name and the file for the time stamp. The process
    // information filled in here is handed to finish_helper later, which returns the exit code.
    ASSERT_TRUE(start_helper("set " + name + " " + stamp, &pi))
        << GetLastError();

    /* The helper opens the event by its name, notes the time and sets
     * it: the wake-up must follow within milliseconds, not a poll
     * interval. */
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    // Taken before finish_helper, so that the time the helper needs to exit is not counted as
    // wake-up delay.
    long long woke = monotonic_ns();
    EXPECT_EQ(finish_helper(&pi), 0u);

    long long set_at = 0;
    std::ifstream(stamp) >> set_at;
    unlink(stamp.c_str());
    // A stamp that is missing or unreadable leaves 0, which would make the difference below
    // meaningless.
    ASSERT_GT(set_at, 0);
    // The nanoseconds of two processes are subtracted directly, so the helper's stamp must come
    // from the same clock as monotonic_ns.
    EXPECT_LT((woke - set_at) / 1000000, 200);
}

TEST(Event, LivesWhileAnyProcessHoldsAHandle)
{
    std::string name = unique_object_name("life");
    std::string ready = unique_object_name("ready");
    std::string release = unique_object_name("release");
    // Two more events pace the helper: the first tells us that it holds its handle, the second
    // tells it to let go.
    Handle r(CreateEventA(nullptr, TRUE, FALSE, ready.c_str()));
    Handle g(CreateEventA(nullptr, TRUE, FALSE, release.c_str()));
    // A plain HANDLE, because it is closed in the middle of the test; the wrapper would close it
    // once more at the end.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, nullptr);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(
        start_helper("hold " + name + " " + ready + " " + release, &pi));
    // Our handle may not go before this, or the object could vanish before the helper has opened
    // it.
    ASSERT_EQ(WaitForSingleObject(r, 10000), WAIT_OBJECT_0);

    /* our handle goes, the helper's keeps the object and its name */
    EXPECT_TRUE(CloseHandle(ev));
    HANDLE again =
        OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(again, nullptr) << GetLastError();
    // This handle must go as well, since it would keep the object alive and the last open below
    // would succeed.
    if (again != nullptr) {
        CloseHandle(again);
    }

    /* the helper ends: nothing holds the object any more */
    EXPECT_TRUE(SetEvent(g));
    // The helper has to be gone before the name is tried again, as its handle is the last one.
    EXPECT_EQ(finish_helper(&pi), 0u);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
}

TEST(Event, NamesAndRightsFollowWindowsRules)
{
    std::string name = unique_object_name("names");
    Handle ev(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    ASSERT_NE(ev.h, nullptr);

    /* the existing object is opened, its kind of reset kept */
    Handle same(CreateEventA(nullptr, TRUE, TRUE, name.c_str()));
    ASSERT_NE(same.h, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    // The second create asked for a signalled manual event, so a timeout shows that its initial
    // state was ignored.
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD) WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(same));
    // Set through one handle and seen through the other, so both name one object. The next wait
    // times out because this one reset it, which proves that it is still an automatic event.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(same, 0), (DWORD) WAIT_TIMEOUT);

    /* a name is one kind of object */
    SetLastError(0);
    // Events and mutexes share one set of names, so an event's name cannot be used to create a
    // mutex.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    /* rights of an opened handle */
    Handle only_set(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    Handle only_wait(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(only_set.h, nullptr);
    ASSERT_NE(only_wait.h, nullptr);
    EXPECT_TRUE(SetEvent(only_set));
    SetLastError(0);
    // Setting needs EVENT_MODIFY_STATE and waiting needs SYNCHRONIZE; each handle was opened with
    // one of them and must be refused the other.
    EXPECT_EQ(WaitForSingleObject(only_set, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(only_wait));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    // The signal set through only_set is still there, because the refused wait did not consume it.
    EXPECT_EQ(WaitForSingleObject(only_wait, 0), WAIT_OBJECT_0);

    // Each name fails for a different reason: one is well formed but unused, one has a further
    // backslash after its Global prefix, and one is empty, which an open does not accept although
    // a create does.
    struct {
        const char *name;
        DWORD error;
    } bad[] = {
        {"trvc_test_never_created_here", ERROR_FILE_NOT_FOUND},
        {"Global\\trvc_test\\folder", ERROR_PATH_NOT_FOUND},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto &b : bad) {
        SetLastError(0);
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, b.name), nullptr) << b.name;
        EXPECT_EQ(GetLastError(), b.error) << b.name;
    }

    /* unnamed objects are separate, and never "already exist" */
    Handle u1(CreateEventA(nullptr, TRUE, FALSE, ""));
    Handle u2(CreateEventA(nullptr, TRUE, FALSE, ""));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    // If the empty name were taken as a real one, u2 would be the same event and the wait below
    // would succeed.
    EXPECT_TRUE(SetEvent(u1));
    EXPECT_EQ(WaitForSingleObject(u2, 0), (DWORD) WAIT_TIMEOUT);
}

TEST(Wait, AnyReportsTheLowestSignalledIndexAcrossKinds)
{
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle mx(CreateMutexA(nullptr, FALSE, nullptr));
    Handle done_thread(CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, nullptr));
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start_helper("exit 3", &pi));
    // Both must have ended first, since the waits below use a timeout of 0 and rely on settled
    // states.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(done_thread, 10000), WAIT_OBJECT_0);

    /* [event, mutex, ended thread, ended process] */
    HANDLE all[4] = {ev, mx, done_thread, pi.hProcess};

    /* the mutex is free: it is the lowest signalled, and is taken */
    EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0 + 1)
        << "the owner takes it again";
    // One release for each of the two waits that took it; otherwise this thread would still own
    // the mutex.
    EXPECT_TRUE(ReleaseMutex(mx));
    EXPECT_TRUE(ReleaseMutex(mx));

    // With all four signalled, index 0 must win.
    EXPECT_TRUE(SetEvent(ev));
    EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(ev));

    // Both orders are tried, so that the answer 0 comes from the position and not from a
    // preference for threads or processes.
    HANDLE tail[2] = {done_thread, pi.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, tail, FALSE, 0), WAIT_OBJECT_0);
    HANDLE proc_first[2] = {pi.hProcess, done_thread};
    EXPECT_EQ(WaitForMultipleObjects(2, proc_first, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(finish_helper(&pi), 3u);

    /* a bad handle anywhere fails the wait */
    HANDLE bad[2] = {ev, (HANDLE) 0x1234};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    // One more than the limit, all the same valid handle, so that the count alone can be the
    // reason for the failure.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE &h : many) {
        h = ev;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetEvent(ev));
    // Exactly the limit is accepted, also with one handle repeated; the signalled event answers at
    // index 0.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0),
              WAIT_OBJECT_0);
}

TEST(Wait, EventWakesAWaitThatAlsoWatchesAProcess)
{
    /* The master's wait: its control events and its workers together. */
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::string ready = unique_object_name("ready");
    std::string release = unique_object_name("release");
    std::string held = unique_object_name("held");
    Handle r(CreateEventA(nullptr, TRUE, FALSE, ready.c_str()));
    Handle g(CreateEventA(nullptr, TRUE, FALSE, release.c_str()));
    Handle h(CreateEventA(nullptr, TRUE, FALSE, held.c_str()));
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(
        start_helper("hold " + held + " " + ready + " " + release, &pi));
    ASSERT_EQ(WaitForSingleObject(r, 10000), WAIT_OBJECT_0);

    // Shared with the setter thread, which fills in set_at just before it sets the event.
    struct arg_s {
        HANDLE ev;
        long long set_at;
    } arg = {ev, 0};
    Handle setter(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *a = static_cast<arg_s *>(p);
            // Gives the main thread time to be asleep in its wait, so that a real wake-up is
            // measured.
            Sleep(50);
            a->set_at = monotonic_ns();
            return SetEvent(a->ev) ? 0 : 1;
        },
        &arg, 0, nullptr));

    // The process comes first, so index 1 can only be returned while the process is still running.
    HANDLE both[2] = {pi.hProcess, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    long long woke = monotonic_ns();
    // The setter must have ended before its set_at is read and before arg goes out of scope.
    ASSERT_EQ(WaitForSingleObject(setter, 10000), WAIT_OBJECT_0);
    EXPECT_LT((woke - arg.set_at) / 1000000, 200);

    /* and the process's end wakes it as well */
    EXPECT_TRUE(ResetEvent(ev));
    // The manual event was reset first; still signalled, it would end the next wait at once with
    // index 1, before the helper had exited.
    EXPECT_TRUE(SetEvent(g));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(finish_helper(&pi), 0u);
}

TEST(Mutex, OwnershipIsPerThreadAndRecursive)
{
    // Created as owned, which counts as the first acquisition; the wait below adds the second.
    Handle mx(CreateMutexA(nullptr, TRUE, nullptr));
    ASSERT_NE(mx.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0); /* twice now */

    struct arg_s {
        HANDLE mx;
        DWORD release_error;
        DWORD wait;
    } arg = {mx, 0, 0};
    auto other = [](LPVOID p) -> DWORD {
        auto *a = static_cast<arg_s *>(p);
        SetLastError(0);
        // The thread does not own the mutex yet, so a release that succeeds is a failure, reported
        // as exit code 1.
        if (ReleaseMutex(a->mx)) {
            return 1;
        }
        a->release_error = GetLastError();
        a->wait = WaitForSingleObject(a->mx, 10000);
        return ReleaseMutex(a->mx) ? 0 : 2;
    };
    Handle t(CreateThread(nullptr, 0, other, &arg, 0, nullptr));
    ASSERT_NE(t.h, nullptr);

    /* still ours after one release: the other thread keeps waiting */
    EXPECT_TRUE(ReleaseMutex(mx));
    // The count went from 2 to 1, so the thread must still be blocked in its wait.
    EXPECT_EQ(WaitForSingleObject(t, 50), (DWORD) WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mx));
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);

    DWORD code = 9;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(arg.release_error, (DWORD) ERROR_NOT_OWNER);
    EXPECT_EQ(arg.wait, WAIT_OBJECT_0);

    SetLastError(0);
    // Nobody owns the mutex now, and a release without ownership fails even for its creator.
    EXPECT_FALSE(ReleaseMutex(mx));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_OWNER);
}

TEST(Mutex, AThreadEndingAsOwnerAbandonsIt)
{
    std::string name = unique_object_name("thread_abandon");
    Handle mx(CreateMutexA(nullptr, FALSE, name.c_str()));
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(mx.h, nullptr);

    Handle t(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // The thread takes the mutex and ends without releasing it; the wait's result becomes
            // its exit code.
            return WaitForSingleObject(static_cast<HANDLE>(p), 10000);
        },
        mx.h, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 9;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);

    /* told once, to the next owner, at the mutex's index */
    HANDLE both[2] = {ev, mx};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // An abandoned wait still grants ownership, so it needs its release like a normal one.
    EXPECT_TRUE(ReleaseMutex(mx));
    // The same index now comes with the ordinary code, because the abandonment has been reported
    // already.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mx));
}

TEST(Mutex, AnOwnerProcessThatDiesAbandonsItAndWakesTheWaiter)
{
    std::string name = unique_object_name("proc_abandon");
    std::string ready = unique_object_name("ready");
    Handle mx(CreateMutexA(nullptr, FALSE, name.c_str()));
    Handle r(CreateEventA(nullptr, TRUE, FALSE, ready.c_str()));
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(mx.h, nullptr);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start_helper("own " + name + " " + ready, &pi));
    // Without this the mutex might still be free when we look, and we would take it ourselves.
    ASSERT_EQ(WaitForSingleObject(r, 10000), WAIT_OBJECT_0);

    /* owned elsewhere: a look finds it taken, and so does another process
     * that opens it by name */
    HANDLE both[2] = {ev, mx};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), (DWORD) WAIT_TIMEOUT);

    /* The cache manager's wait: the owner is killed while we sleep. */
    struct arg_s {
        HANDLE process;
        long long killed_at;
    } arg = {pi.hProcess, 0};
    Handle killer(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *a = static_cast<arg_s *>(p);
            Sleep(50);
            a->killed_at = monotonic_ns();
            // The 5 given here is the exit code that finish_helper must return below.
            return TerminateProcess(a->process, 5) ? 0 : 1;
        },
        &arg, 0, nullptr));
    // The event stays unsignalled, so the wait can end through the mutex alone, at index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000),
              WAIT_ABANDONED_0 + 1);
    long long woke = monotonic_ns();
    ASSERT_EQ(WaitForSingleObject(killer, 10000), WAIT_OBJECT_0);
    EXPECT_LT((woke - arg.killed_at) / 1000000, 500);
    EXPECT_EQ(finish_helper(&pi), 5u);

    EXPECT_TRUE(ReleaseMutex(mx));
    // Taking it again gives the plain code: the abandonment is not reported a second time.
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mx));
}

TEST(Mutex, OpenedByNameFromAnotherProcess)
{
    /* A worker opens the master's mutex with the right to wait only. */
    std::string name = unique_object_name("open");
    std::string ready = unique_object_name("ready");
    Handle mx(CreateMutexA(nullptr, FALSE, name.c_str()));
    Handle r(CreateEventA(nullptr, TRUE, FALSE, ready.c_str()));

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start_helper("own " + name + " " + ready, &pi));
    ASSERT_EQ(WaitForSingleObject(r, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mx, 0), (DWORD) WAIT_TIMEOUT);
    // Killed with exit code 0, which looks like a normal end, yet the mutex must still count as
    // abandoned.
    TerminateProcess(pi.hProcess, 0);
    EXPECT_EQ(finish_helper(&pi), 0u);
    EXPECT_EQ(WaitForSingleObject(mx, 10000), (DWORD) WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mx));

    SetLastError(0);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "trvc_test_no_such_mutex"),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    // Asks for initial ownership of a mutex that exists already; the handle is returned, but the
    // mutex is not taken, which the failing release below shows.
    Handle again(CreateMutexA(nullptr, TRUE, name.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(again)) << "initial ownership is ignored";
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_OWNER);
}

} // namespace
