#ifndef TESTS_UNIT_TEST_FORK_H
#define TESTS_UNIT_TEST_FORK_H

/* Child processes for tests of shared memory: forked, bounded, reaped. */

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace test_fork {

/*
 * Waits at most ms for the child: its exit code, 128 + the signal that
 * ended it, or -1 when it had to be killed.
 */
inline int
wait_child(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* Starts fn in a child whose exit code is fn's result. */
template <typename F>
pid_t
start_child(F fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    return pid;
}

/* Runs fn in a child and waits for it (at most ms). */
template <typename F>
int
in_child(F fn, int ms = 30000)
{
    pid_t pid = start_child(fn);
    return pid < 0 ? -1 : wait_child(pid, ms);
}

/* Waits for every child; their exit codes in order. */
inline std::vector<int>
wait_all(const std::vector<pid_t> &pids, int ms = 60000)
{
    std::vector<int> codes;
    for (pid_t pid : pids) {
        codes.push_back(pid < 0 ? -1 : wait_child(pid, ms));
    }
    return codes;
}

} // namespace test_fork

#endif
