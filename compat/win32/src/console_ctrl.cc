/*
 * Console control events from the terminal's signals: see
 * compat_win32/console.h.
 *
 * The signal handler only writes the signal's number into a pipe; a
 * dispatcher thread reads it and handles each event on a thread of its
 * own, where the program's handlers may do anything (log, set events).
 */

#include "compat_win32/console.h"
#include "compat_win32/errors.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int console_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

std::mutex ctrl_lock;
PHANDLER_ROUTINE *handlers; /* in the order added */
size_t nhandlers;
size_t cap;
std::atomic<bool> ignore_ctrl_c;
bool detached;       /* FreeConsole was called */
pid_t installed_pid; /* the process whose dispatcher runs */
int pipe_r = -1;     /* the dispatcher's end */
std::atomic<int> pipe_w{-1};

void
console_sigset(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : console_signals) {
        sigaddset(set, sig);
    }
}

void
on_signal(int sig)
{
    int saved = errno;
    unsigned char b = (unsigned char) sig;
    int fd = pipe_w.load(std::memory_order_relaxed);
    if (fd >= 0) {
        /* a full pipe drops the event: many are queued already */
        ssize_t rc = write(fd, &b, 1);
        (void) rc;
    }
    errno = saved;
}

DWORD
ctrl_type(int sig)
{
    switch (sig) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGQUIT:
        return CTRL_BREAK_EVENT;
    default:
        return CTRL_CLOSE_EVENT;
    }
}

/* Nobody handled the event: the process ends as the signal would end it,
 * without a core dump for Ctrl-Break. */
[[noreturn]] void
default_action(int sig)
{
    int end = sig == SIGQUIT ? SIGINT : sig;
    signal(end, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, end);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(end);
    _exit(128 + end);
}

void
deliver(int sig)
{
    DWORD type = ctrl_type(sig);
    if (type == CTRL_C_EVENT && ignore_ctrl_c.load()) {
        return;
    }

    PHANDLER_ROUTINE copy[64];
    size_t n = 0;
    PHANDLER_ROUTINE *list = copy;
    {
        std::lock_guard<std::mutex> lock(ctrl_lock);
        if (nhandlers > 64) {
            list = static_cast<PHANDLER_ROUTINE *>(
                malloc(nhandlers * sizeof(PHANDLER_ROUTINE)));
        }
        if (list != nullptr) {
            n = nhandlers;
            for (size_t i = 0; i < n; i++) {
                list[i] = handlers[i];
            }
        }
    }

    bool handled = false;
    for (size_t i = n; i-- > 0 && !handled;) {
        handled = list[i](type) != FALSE;
    }
    if (list != copy) {
        free(list);
    }
    if (!handled) {
        default_action(sig);
    }
}

void *
event_thread(void *arg)
{
    deliver((int) (intptr_t) arg);
    return nullptr;
}

void *
dispatcher(void *arg)
{
    (void) arg;
    sigset_t set;
    console_sigset(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int fd = pipe_r;

    for (;;) {
        unsigned char b;
        ssize_t n = read(fd, &b, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            return nullptr;
        }

        /* Each event on a thread of its own, which the signals leave
         * alone. */
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        int rc = pthread_create(&t, &attr, event_thread, (void *) (intptr_t) b);
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            deliver(b);
        }
    }
}

/* Catches the signals and starts the dispatcher in this process, once
 * (again in a forked child).  ctrl_lock held. */
bool
install_locked()
{
    if (installed_pid == getpid()) {
        return true;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);

    /* a forked child's ends of its parent's pipe */
    int old_w = pipe_w.exchange(fds[1]);
    if (old_w >= 0) {
        close(old_w);
    }
    if (pipe_r >= 0) {
        close(pipe_r);
    }
    pipe_r = fds[0];

    sigset_t set;
    console_sigset(&set);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int rc = pthread_create(&t, &attr, dispatcher, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_mask = set;
    sa.sa_flags = SA_RESTART;
    for (int sig : console_signals) {
        if (detached && sig != SIGTERM) {
            continue;
        }
        sigaction(sig, &sa, nullptr);
    }

    /* The calling thread keeps the signals blocked: they go to the
     * dispatcher, not into the program's waits. */
    installed_pid = getpid();
    return true;
}

} // namespace

extern "C" {

BOOL WINAPI
SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    std::lock_guard<std::mutex> lock(ctrl_lock);

    if (HandlerRoutine == nullptr) {
        if (Add && !install_locked()) {
            return FALSE;
        }
        ignore_ctrl_c.store(Add != FALSE);
        return TRUE;
    }

    if (!Add) {
        for (size_t i = nhandlers; i-- > 0;) {
            if (handlers[i] == HandlerRoutine) {
                for (size_t j = i + 1; j < nhandlers; j++) {
                    handlers[j - 1] = handlers[j];
                }
                nhandlers--;
                return TRUE;
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    if (nhandlers == cap) {
        size_t c = cap == 0 ? 8 : cap * 2;
        auto *p = static_cast<PHANDLER_ROUTINE *>(
            realloc(handlers, c * sizeof(PHANDLER_ROUTINE)));
        if (p == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        handlers = p;
        cap = c;
    }
    if (!install_locked()) {
        return FALSE;
    }
    handlers[nhandlers++] = HandlerRoutine;
    return TRUE;
}

BOOL WINAPI
FreeConsole(void)
{
    std::lock_guard<std::mutex> lock(ctrl_lock);
    detached = true;

    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    /* out of the terminal's session, when not a group leader already */
    setsid();
    return TRUE;
}
}
