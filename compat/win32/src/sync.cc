/*
 * WaitForSingleObject and WaitForMultipleObjects over the waitable kinds,
 * and the process watcher that lets one wait sleep on futex words and
 * descriptors together.
 */

#include "futex.h"
#include "clock.h"
#include "wait.h"
#include "errmap.h"
#include "compat_win32/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

/* Objects without a word or descriptor are checked at growing intervals. */
constexpr int poll_step_min_ms = 1;
constexpr int poll_step_max_ms = 10;

struct waited_s {
    trvc_handle_t *h; /* nullptr: the current process (never) */
    const trvc_wait_ops_t *ops;
    trvc_wait_src_t src;
};

void
reset_src(trvc_wait_src_t *src)
{
    if (src->close_fd && src->fd >= 0) {
        close(src->fd);
    }
    src->word = nullptr;
    src->value = 0;
    src->shared = false;
    src->fd = -1;
    src->close_fd = false;
}

void
put_all(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        reset_src(&w[i].src);
        if (w[i].h != nullptr) {
            trvc_handle_put(w[i].h);
        }
    }
}

/* One look at the objects: a result, or WAIT_TIMEOUT for "not yet". */
DWORD
check_any(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        if (w[i].h == nullptr) {
            continue;
        }
        DWORD rc = w[i].ops->take(w[i].h);
        if (rc == WAIT_OBJECT_0) {
            return WAIT_OBJECT_0 + i;
        }
        if (rc == WAIT_ABANDONED_0) {
            return WAIT_ABANDONED_0 + i;
        }
        if (rc == WAIT_FAILED) {
            return WAIT_FAILED;
        }
    }
    return WAIT_TIMEOUT;
}

DWORD
check_all(waited_s *w, DWORD n)
{
    for (DWORD i = 0; i < n; i++) {
        if (w[i].h == nullptr || !w[i].ops->is_signalled(w[i].h)) {
            return WAIT_TIMEOUT;
        }
    }

    /* All are signalled: take them all, or give back and look again. */
    bool abandoned = false;
    for (DWORD i = 0; i < n; i++) {
        DWORD rc = w[i].ops->take(w[i].h);
        if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) {
            abandoned = abandoned || rc == WAIT_ABANDONED_0;
            continue;
        }
        for (DWORD j = 0; j < i; j++) {
            if (w[j].ops->untake != nullptr) {
                w[j].ops->untake(w[j].h);
            }
        }
        return rc == WAIT_FAILED ? WAIT_FAILED : WAIT_TIMEOUT;
    }
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

/* Sleeps on the words for at most ms (-1: no limit). */
void
sleep_on_words(trvc::futex_waitv_s *v, unsigned n, int ms, int fallback_ms)
{
    if (n == 0) {
        poll(nullptr, 0, ms);
        return;
    }

    struct timespec deadline;
    if (ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (long) (ms % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
    }
    if (trvc::futex_waitv(v, n, ms >= 0 ? &deadline : nullptr) == 0 ||
        errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR) {
        return;
    }

    /* A kernel without vectored waits: one word can still be slept on,
     * several are looked at again shortly. */
    if (n == 1) {
        auto *word = reinterpret_cast<std::atomic<uint32_t> *>(v[0].uaddr);
        trvc::futex_wait(word, (uint32_t) v[0].val,
                         !(v[0].flags & trvc::FUTEX2_PRIV), ms);
        return;
    }
    poll(nullptr, 0, ms >= 0 && ms < fallback_ms ? ms : fallback_ms);
}

/*
 * Sleeps until one of the objects may have changed or ms (-1: no limit)
 * have passed.  False with the last error set on failure.
 */
bool
sleep_for_change(waited_s *w, DWORD n, BOOL all, int ms, int *step)
{
    trvc::futex_waitv_s v[MAXIMUM_WAIT_OBJECTS + 1];
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
    unsigned nv = 0;
    nfds_t nfds = 0;
    bool polled = false;
    bool skipped = false;

    for (DWORD i = 0; i < n; i++) {
        if (w[i].h == nullptr) {
            continue;
        }
        /* A wait for all must not spin on what is signalled already. */
        if (all && w[i].ops->is_signalled(w[i].h)) {
            skipped = true;
            continue;
        }
        const trvc_wait_src_t &s = w[i].src;
        if (s.word != nullptr) {
            v[nv].val = s.value;
            v[nv].uaddr = (uint64_t) (uintptr_t) s.word;
            v[nv].flags = trvc::FUTEX2_U32 | (s.shared ? 0 : trvc::FUTEX2_PRIV);
            v[nv].reserved = 0;
            nv++;
        }
        if (s.fd >= 0) {
            fds[nfds].fd = s.fd;
            fds[nfds].events = POLLIN;
            fds[nfds].revents = 0;
            nfds++;
        }
        if (s.word == nullptr && s.fd < 0) {
            polled = true;
        }
    }

    if (skipped && nv == 0 && nfds == 0) {
        /* all were signalled, yet another thread took one first */
        polled = true;
    }

    uint64_t ids[MAXIMUM_WAIT_OBJECTS];
    nfds_t watched = 0;
    if (nfds > 0 && nv > 0) {
        /* Words and descriptors: the watcher turns the descriptors into a
         * word.  Its value is taken before the descriptors are handed
         * over, so a descriptor that is ready already still wakes us. */
        std::atomic<uint32_t> *word = trvc_watch_word();
        v[nv].val = word->load(std::memory_order_acquire);
        v[nv].uaddr = (uint64_t) (uintptr_t) word;
        v[nv].flags = trvc::FUTEX2_U32 | trvc::FUTEX2_PRIV;
        v[nv].reserved = 0;
        for (; watched < nfds; watched++) {
            ids[watched] = trvc_watch_add(fds[watched].fd);
            if (ids[watched] == 0) {
                polled = true;
                break;
            }
        }
        if (watched > 0) {
            nv++;
        }
        nfds = 0;
    }

    if (polled) {
        if (ms < 0 || ms > *step) {
            ms = *step;
        }
        *step = *step * 2 > poll_step_max_ms ? poll_step_max_ms : *step * 2;
    }

    bool ok = true;
    if (nfds > 0) {
        if (poll(fds, nfds, ms) < 0 && errno != EINTR) {
            trvc_set_errno_error(errno);
            ok = false;
        }
    } else {
        sleep_on_words(v, nv, ms, poll_step_max_ms);
    }

    for (nfds_t i = 0; i < watched; i++) {
        trvc_watch_remove(ids[i]);
    }
    return ok;
}

/* --- the process watcher -------------------------------------------------
 */

struct watch_entry_s {
    uint64_t id;
    int fd; /* our own duplicate */
    bool fired;
    bool dead;
};

struct watcher_s {
    std::mutex lock;
    std::vector<watch_entry_s> entries;
    std::atomic<uint32_t> word{0};
    int ctl = -1;  /* eventfd: the entries changed */
    pid_t pid = 0; /* the process whose thread runs */
    uint64_t next_id = 1;
};

/* Made on first use (waits may run before static initialisation is
 * over) and never freed: the thread may outlive static destruction. */
watcher_s *
the_watcher()
{
    static watcher_s *const w = new watcher_s;
    return w;
}

void
poke(int fd)
{
    uint64_t one = 1;
    ssize_t rc;
    do {
        rc = write(fd, &one, sizeof(one));
    } while (rc < 0 && errno == EINTR);
}

void *
watcher_thread(void *arg)
{
    (void) arg;
    watcher_s *w = the_watcher();
    std::vector<struct pollfd> pfds;
    std::vector<uint64_t> ids;

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(w->lock);
            pfds.clear();
            ids.clear();
            pfds.push_back({w->ctl, POLLIN, 0});
            ids.push_back(0);
            auto &es = w->entries;
            for (size_t i = 0; i < es.size();) {
                if (es[i].dead) {
                    close(es[i].fd);
                    es[i] = es.back();
                    es.pop_back();
                    continue;
                }
                if (!es[i].fired) {
                    pfds.push_back({es[i].fd, POLLIN, 0});
                    ids.push_back(es[i].id);
                }
                i++;
            }
        }

        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            continue;
        }
        if (pfds[0].revents != 0) {
            uint64_t count;
            while (read(w->ctl, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
        }

        bool fired = false;
        {
            std::lock_guard<std::mutex> lock(w->lock);
            for (size_t k = 1; k < pfds.size(); k++) {
                if (pfds[k].revents == 0) {
                    continue;
                }
                for (watch_entry_s &e : w->entries) {
                    if (e.id == ids[k] && !e.dead) {
                        e.fired = true;
                        fired = true;
                    }
                }
            }
        }
        if (fired) {
            w->word.fetch_add(1, std::memory_order_acq_rel);
            trvc::futex_wake_all(&w->word, false);
        }
    }
    return nullptr;
}

void
fork_prepare()
{
    the_watcher()->lock.lock();
}

void
fork_parent()
{
    the_watcher()->lock.unlock();
}

/* The thread did not come along: the next waiter starts another. */
void
fork_child()
{
    watcher_s *w = the_watcher();
    for (watch_entry_s &e : w->entries) {
        close(e.fd);
    }
    w->entries.clear();
    if (w->ctl >= 0) {
        close(w->ctl);
    }
    w->ctl = -1;
    w->pid = 0;
    w->lock.unlock();
}

/* Starts the thread in this process if it does not run (lock held). */
bool
watcher_running()
{
    watcher_s *w = the_watcher();
    if (w->pid == getpid()) {
        return true;
    }

    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] {
        pthread_atfork(fork_prepare, fork_parent, fork_child);
    });

    int ctl = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctl < 0) {
        return false;
    }
    w->ctl = ctl;

    /* The watcher never takes a signal meant for the program's threads. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, watcher_thread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (rc != 0) {
        close(ctl);
        w->ctl = -1;
        return false;
    }
    w->pid = getpid();
    return true;
}

} // namespace

extern "C" {

std::atomic<uint32_t> *
trvc_watch_word(void)
{
    return &the_watcher()->word;
}

uint64_t
trvc_watch_add(int fd)
{
    watcher_s *w = the_watcher();
    std::lock_guard<std::mutex> lock(w->lock);
    if (!watcher_running()) {
        return 0;
    }
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return 0;
    }
    uint64_t id = w->next_id++;
    w->entries.push_back({id, dup, false, false});
    poke(w->ctl);
    return id;
}

void
trvc_watch_remove(uint64_t id)
{
    watcher_s *w = the_watcher();
    std::lock_guard<std::mutex> lock(w->lock);
    for (watch_entry_s &e : w->entries) {
        if (e.id == id) {
            /* closed by the thread, which may be polling it now */
            e.dead = true;
            poke(w->ctl);
            return;
        }
    }
}

uint32_t
trvc_wait_kinds(void)
{
    return TRVC_HANDLE_PROCESS | TRVC_HANDLE_EVENT | TRVC_HANDLE_MUTEX |
           TRVC_HANDLE_THREAD;
}

const trvc_wait_ops_t *
trvc_wait_ops(uint32_t kind)
{
    switch (kind) {
    case TRVC_HANDLE_PROCESS:
        return &trvc_process_wait_ops;
    case TRVC_HANDLE_EVENT:
        return &trvc_event_wait_ops;
    case TRVC_HANDLE_MUTEX:
        return &trvc_mutex_wait_ops;
    case TRVC_HANDLE_THREAD:
        return &trvc_thread_wait_ops;
    default:
        return nullptr;
    }
}

DWORD WINAPI
WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI
WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                       DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (bWaitAll) {
        for (DWORD i = 0; i < nCount; i++) {
            for (DWORD j = i + 1; j < nCount; j++) {
                if (lpHandles[i] == lpHandles[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }

    waited_s w[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; i++) {
        w[i].h = nullptr;
        w[i].ops = nullptr;
        w[i].src.fd = -1;
        w[i].src.close_fd = false;
        reset_src(&w[i].src);
        if (lpHandles[i] == INVALID_HANDLE_VALUE) {
            continue; /* GetCurrentProcess(): ends only with us */
        }
        trvc_handle_t *h = trvc_handle_get(lpHandles[i], trvc_wait_kinds());
        if (h == nullptr) {
            put_all(w, i);
            return WAIT_FAILED;
        }
        w[i].h = h;
        w[i].ops = trvc_wait_ops(h->kind);
    }

    uint64_t start = (uint64_t) trvc_now_ms();
    int step = poll_step_min_ms;
    DWORD rc;

    for (;;) {
        for (DWORD i = 0; i < nCount; i++) {
            reset_src(&w[i].src);
            if (w[i].h != nullptr) {
                w[i].ops->watch(w[i].h, &w[i].src);
            }
        }

        rc = bWaitAll ? check_all(w, nCount) : check_any(w, nCount);
        if (rc != WAIT_TIMEOUT) {
            break;
        }

        int timeout = -1;
        if (dwMilliseconds != INFINITE) {
            uint64_t spent = (uint64_t) trvc_now_ms() - start;
            if (spent >= dwMilliseconds) {
                break;
            }
            timeout = (int) (dwMilliseconds - spent);
        }

        if (!sleep_for_change(w, nCount, bWaitAll, timeout, &step)) {
            rc = WAIT_FAILED;
            break;
        }
    }

    DWORD err = GetLastError();
    put_all(w, nCount);
    SetLastError(err);
    return rc;
}
}
