/*
 * Console control events.  Each case runs in a forked child, which takes
 * signals as a console program would, and reports through its exit code.
 */

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Runs fn in a forked child; its wait status, or -1 (killed) after 20 s. */
template <typename F>
int
in_child(F fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    for (int waited = 0; waited < 20000; waited++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* What the handlers of a child saw. */
HANDLE got;
std::atomic<DWORD> last_type;
std::atomic<pid_t> handler_tid;
std::atomic<int> unhandled_calls;
std::atomic<int> calls;

BOOL WINAPI
passes(DWORD type)
{
    (void) type;
    unhandled_calls++;
    return FALSE;
}

BOOL WINAPI
handles(DWORD type)
{
    last_type.store(type);
    handler_tid.store((pid_t) syscall(SYS_gettid));
    calls++;
    SetEvent(got);
    return TRUE;
}

/* Sends sig to ourselves and waits for the handler; 0 or a failed step. */
int
expect_event(int sig, DWORD type)
{
    ResetEvent(got);
    kill(getpid(), sig);
    if (WaitForSingleObject(got, 5000) != WAIT_OBJECT_0) {
        return 1;
    }
    if (last_type.load() != type) {
        return 2;
    }
    if (handler_tid.load() == (pid_t) syscall(SYS_gettid)) {
        return 3;
    }
    return 0;
}

TEST(ConsoleCtrl, SignalsBecomeEventsHandledOnAThreadOfTheirOwn)
{
    int status = in_child([] {
        got = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!SetConsoleCtrlHandler(passes, TRUE) ||
            !SetConsoleCtrlHandler(handles, TRUE)) {
            return 10;
        }
        const struct {
            int sig;
            DWORD type;
        } cases[] = {
            {SIGINT, CTRL_C_EVENT},
            {SIGQUIT, CTRL_BREAK_EVENT},
            {SIGHUP, CTRL_CLOSE_EVENT},
            {SIGTERM, CTRL_CLOSE_EVENT},
        };
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            int rc = expect_event(cases[i].sig, cases[i].type);
            if (rc != 0) {
                return (int) (20 + 10 * i) + rc;
            }
        }
        /* the last added answered first, and handled them all */
        return unhandled_calls.load() == 0 ? 0 : 11;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConsoleCtrl, AnEventNobodyHandlesEndsTheProcessAsTheSignalWould)
{
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        int status = in_child([sig] {
            if (!SetConsoleCtrlHandler(passes, TRUE)) {
                return 10;
            }
            kill(getpid(), sig);
            Sleep(10000);
            return 11;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status;
        /* Ctrl-Break ends it as Ctrl-C does, without a core dump */
        EXPECT_EQ(WTERMSIG(status), sig == SIGQUIT ? SIGINT : sig);
    }
}

TEST(ConsoleCtrl, IgnoringCtrlCAndFreeingTheConsole)
{
    int status = in_child([] {
        got = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!SetConsoleCtrlHandler(handles, TRUE) ||
            !SetConsoleCtrlHandler(nullptr, TRUE)) {
            return 10;
        }
        /* Ctrl-C is dropped, the close event still comes */
        kill(getpid(), SIGINT);
        if (expect_event(SIGTERM, CTRL_CLOSE_EVENT) != 0) {
            return 11;
        }
        Sleep(100);
        if (calls.load() != 1) {
            return 12;
        }

        if (!SetConsoleCtrlHandler(nullptr, FALSE) ||
            expect_event(SIGINT, CTRL_C_EVENT) != 0) {
            return 13;
        }

        SetLastError(0);
        if (SetConsoleCtrlHandler(passes, FALSE) ||
            GetLastError() != ERROR_INVALID_PARAMETER) {
            return 14;
        }

        /* without a console, the terminal's signals do not reach us */
        if (!FreeConsole()) {
            return 15;
        }
        kill(getpid(), SIGINT);
        kill(getpid(), SIGHUP);
        if (expect_event(SIGTERM, CTRL_CLOSE_EVENT) != 0) {
            return 16;
        }
        Sleep(100);
        return calls.load() == 3 ? 0 : 17;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
