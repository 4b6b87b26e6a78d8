/* Threads on POSIX threads, with waitable handles: see process.h. */

#include "futex.h"
#include "syncobj.h"
#include "wait.h"
#include "compat_win32/errors.h"
#include "compat_win32/process.h"

#include <errno.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* A thread's object: its handles and the running thread hold it. */
struct thread_s {
    std::atomic<int> refs;
    std::atomic<uint32_t> done; /* futex word: 1 once it has ended */
    std::atomic<uint32_t> tid;  /* futex word: 0 until it runs */
    DWORD exit_code;
    int finish_round; /* rounds of key destructors seen at its end */
    LPTHREAD_START_ROUTINE start;
    LPVOID param;
};

void
thread_unref(thread_s *t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete t;
    }
}

void
thread_close(trvc_handle_t *h)
{
    thread_unref(static_cast<thread_s *>(h->data));
    h->data = nullptr;
}

/* The thread counts as ended: its handles become signalled. */
void
thread_signal_done(thread_s *t)
{
    t->done.store(1, std::memory_order_release);
    trvc::futex_wake_all(&t->done, false);
    thread_unref(t);
}

/*
 * On Windows a thread's handle is signalled only once the thread has
 * ended for good, after the libraries it used have let go of their
 * per-thread state.  Here that state is freed by the destructors of
 * thread-specific keys, which run after the start routine has returned;
 * a thread ends its object from a destructor of its own that puts itself
 * back until the last round, so a waiter that then ends the process finds
 * that state freed.
 */
pthread_key_t finish_key;
pthread_once_t finish_once = PTHREAD_ONCE_INIT;
bool finish_key_made;

void
thread_finish(void *arg)
{
    auto *t = static_cast<thread_s *>(arg);
    if (++t->finish_round < PTHREAD_DESTRUCTOR_ITERATIONS &&
        pthread_setspecific(finish_key, t) == 0) {
        return;
    }
    thread_signal_done(t);
}

void
finish_key_create()
{
    finish_key_made = pthread_key_create(&finish_key, thread_finish) == 0;
}

void *
thread_main(void *arg)
{
    auto *t = static_cast<thread_s *>(arg);
    t->tid.store((uint32_t) syscall(SYS_gettid), std::memory_order_release);
    trvc::futex_wake_all(&t->tid, false);

    DWORD code = t->start(t->param);

    /* As on Windows, its mutexes are abandoned before the thread counts
     * as ended. */
    trvc_mutex_thread_exit();
    t->exit_code = code;

    pthread_once(&finish_once, finish_key_create);
    if (!finish_key_made || pthread_setspecific(finish_key, t) != 0) {
        thread_signal_done(t);
    }
    return nullptr;
}

void
thread_watch(trvc_handle_t *h, trvc_wait_src_t *src)
{
    auto *t = static_cast<thread_s *>(h->data);
    src->word = &t->done;
    src->value = t->done.load(std::memory_order_acquire);
    src->shared = false;
}

BOOL
thread_is_signalled(trvc_handle_t *h)
{
    return static_cast<thread_s *>(h->data)->done.load(
               std::memory_order_acquire) != 0;
}

DWORD
thread_take(trvc_handle_t *h)
{
    return thread_is_signalled(h) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

} // namespace

extern "C" {

const trvc_wait_ops_t trvc_thread_wait_ops = {
    thread_watch,
    thread_take,
    thread_is_signalled,
    nullptr,
};

HANDLE WINAPI
CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
             LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
             DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    auto *t = new (std::nothrow) thread_s;
    if (t == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->refs.store(2, std::memory_order_relaxed); /* handle and thread */
    t->done.store(0, std::memory_order_relaxed);
    t->tid.store(0, std::memory_order_relaxed);
    t->exit_code = STILL_ACTIVE;
    t->finish_round = 0;
    t->start = lpStartAddress;
    t->param = lpParameter;

    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_THREAD, -1, t, thread_close);
    if (h == nullptr) {
        delete t;
        return nullptr;
    }
    if (lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle) {
        h->flags.fetch_or(HANDLE_FLAG_INHERIT);
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        size_t page = (size_t) sysconf(_SC_PAGESIZE);
        size_t least = (size_t) PTHREAD_STACK_MIN;
        size_t size = dwStackSize < least ? least : dwStackSize;
        pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, t);
    pthread_attr_destroy(&attr);

    if (rc != 0) {
        t->refs.fetch_sub(1, std::memory_order_relaxed); /* no thread */
        trvc_handle_close(h);
        SetLastError(rc == EINVAL ? ERROR_INVALID_PARAMETER
                                  : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    if (lpThreadId != nullptr) {
        uint32_t tid;
        while ((tid = t->tid.load(std::memory_order_acquire)) == 0) {
            trvc::futex_wait(&t->tid, 0, false, -1);
        }
        *lpThreadId = tid;
    }
    return trvc_handle_value(h);
}

BOOL WINAPI
GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    trvc_handle_t *h = trvc_handle_get(hThread, TRVC_HANDLE_THREAD);
    if (h == nullptr) {
        return FALSE;
    }
    auto *t = static_cast<thread_s *>(h->data);
    *lpExitCode =
        t->done.load(std::memory_order_acquire) ? t->exit_code : STILL_ACTIVE;
    trvc_handle_put(h);
    return TRUE;
}

DWORD WINAPI
GetThreadId(HANDLE Thread)
{
    trvc_handle_t *h = trvc_handle_get(Thread, TRVC_HANDLE_THREAD);
    if (h == nullptr) {
        return 0;
    }
    auto *t = static_cast<thread_s *>(h->data);
    uint32_t tid;
    while ((tid = t->tid.load(std::memory_order_acquire)) == 0) {
        trvc::futex_wait(&t->tid, 0, false, -1);
    }
    trvc_handle_put(h);
    return tid;
}
}
