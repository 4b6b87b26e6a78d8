/* The helper child of the layer's tests: see child_helper.h. */

#include "child_helper.h"

#include <atomic>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace compat_test {

long long
monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string
self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

std::string
unique_object_name(const char *tag)
{
    // The process id separates runs and the counter separates calls, even from several threads.
    // Tag "ev" in process 1234 first gives "Global\trvc_test_ev_1234_0".
    static std::atomic<int> n;
    return std::string("Global\\trvc_test_") + tag + "_" +
           std::to_string(getpid()) + "_" + std::to_string(n++);
}

BOOL
start_helper(const std::string &cmd, PROCESS_INFORMATION *pi, BOOL inherit,
             DWORD flags, STARTUPINFOA *si)
{
    STARTUPINFOA plain;
    if (si == nullptr) {
        ZeroMemory(&plain, sizeof(plain));
        plain.cb = sizeof(plain);
        si = &plain;
    }
    std::string exe = self_exe();
    std::string line = "\"" + exe + "\"";

    // The variable is set only around the start, since any child of this binary that inherits it
    // becomes a helper. It belongs to the whole process, so concurrent starts could see each
    // other's command.
    SetEnvironmentVariableA(kHelperEnv, cmd.c_str());
    BOOL ok = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr,
                             inherit, flags, nullptr, nullptr, si, pi);
    // Removing the variable may change the last error, so the error of CreateProcessA is saved and
    // put back for the caller.
    DWORD err = GetLastError();
    SetEnvironmentVariableA(kHelperEnv, nullptr);
    SetLastError(err);
    return ok;
}

DWORD
finish_helper(PROCESS_INFORMATION *pi)
{
    DWORD code = 0xFFFFFFFF;
    if (WaitForSingleObject(pi->hProcess, 20000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi->hProcess, &code);
    } else {
        // The second wait lets the killed child end before its handles are closed. code keeps
        // 0xFFFFFFFF; the 99 is not read back.
        TerminateProcess(pi->hProcess, 99);
        WaitForSingleObject(pi->hProcess, 20000);
    }
    CloseHandle(pi->hThread);
    CloseHandle(pi->hProcess);
    return code;
}

} // namespace compat_test

namespace {

int
helper_set(const char *name, const char *file)
{
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (h == nullptr) {
        return 10;
    }
    FILE *f = fopen(file, "w");
    if (f == nullptr) {
        return 11;
    }
    // The time is written and the file closed before SetEvent, so a waiter that wakes up finds the
    // whole line.
    fprintf(f, "%lld\n", compat_test::monotonic_ns());
    fclose(f);
    return SetEvent(h) ? 0 : 12;
}

int
helper_hold(const char *name, const char *ready, const char *release)
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    HANDLE r = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    HANDLE g = OpenEventA(SYNCHRONIZE, FALSE, release);
    if (h == nullptr || r == nullptr || g == nullptr) {
        return 20;
    }
    if (!SetEvent(r)) {
        return 21;
    }
    // h is not used again but stays open until the process exits, which keeps the named event
    // alive during the wait.
    return WaitForSingleObject(g, 20000) == WAIT_OBJECT_0 ? 0 : 22;
}

int
helper_own(const char *mutex, const char *ready)
{
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, mutex);
    HANDLE r = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (m == nullptr || r == nullptr) {
        return 30;
    }
    if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) {
        return 31;
    }
    if (!SetEvent(r)) {
        return 32;
    }
    // READY is set only once the mutex is held. The process then ends still owning it, whether
    // killed during the sleep or returning 33 after it.
    Sleep(20000);
    return 33;
}

int
helper_report()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return 40;
    }
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        // Skips "." and ".." and the descriptor that opendir itself opened, which would otherwise
        // appear in the report.
        if (de->d_name[0] == '.' || atoi(de->d_name) == dirfd(d)) {
            continue;
        }
        char link[4096];
        std::string path = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        link[n > 0 ? n : 0] = '\0';
        out += std::string("fd ") + de->d_name + " -> " + link + "\n";
    }
    closedir(d);
    const char *unique = getenv("trv_unique");
    out += "pgrp=" + std::to_string(getpgrp()) + "\n";
    out += std::string("unique=") + (unique != nullptr ? unique : "") + "\n";
    // The report goes out in a single write without stdio buffering, and a short write counts as a
    // failure.
    return write(2, out.data(), out.size()) == (ssize_t) out.size() ? 0 : 41;
}

int
run_helper(const char *cmd)
{
    char buf[1024];
    // strtok_r writes into its input, so it works on a copy, cut to 1023 characters. Words split
    // at spaces, so names and paths must not contain any. Words after the fourth are ignored.
    snprintf(buf, sizeof(buf), "%s", cmd);
    char *args[4] = {};
    int n = 0;
    for (char *save = nullptr, *p = strtok_r(buf, " ", &save);
         p != nullptr && n < 4; p = strtok_r(nullptr, " ", &save)) {
        args[n++] = p;
    }
    if (n == 3 && strcmp(args[0], "set") == 0) {
        return helper_set(args[1], args[2]);
    }
    if (n == 4 && strcmp(args[0], "hold") == 0) {
        return helper_hold(args[1], args[2], args[3]);
    }
    if (n == 3 && strcmp(args[0], "own") == 0) {
        return helper_own(args[1], args[2]);
    }
    if (n == 2 && strcmp(args[0], "exit") == 0) {
        return atoi(args[1]);
    }
    if (n == 1 && strcmp(args[0], "report") == 0) {
        return helper_report();
    }
    return 2;
}

// This initialiser runs at start-up, before main can start the tests. _exit skips static
// destructors and stdio flushing, so each helper command must have written its output by the time
// it returns.
[[maybe_unused]] const bool helper_mode = [] {
    const char *cmd = getenv(compat_test::kHelperEnv);
    if (cmd != nullptr) {
        _exit(run_helper(cmd));
    }
    return false;
}();

} // namespace
