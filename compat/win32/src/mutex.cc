/*
 * Mutexes, unnamed or named across processes: see compat_win32/sync.h.
 *
 * The owner is a thread, known by its process (pid and start time, so a
 * later process with the same pid is never taken for it) and its thread
 * id.  The state is guarded by a robust process-shared lock, held only for
 * a few instructions, so a process that dies holding it leaves the state
 * usable.  A mutex whose owner has died is abandoned: a thread of ours
 * that ends owning mutexes abandons them (the thread-local list below),
 * and an owner process that died is found dead by the next look.  Waiters
 * in other processes watch the owner's process (a pidfd) to learn of its
 * death at once.
 */

#include "futex.h"
#include "syncobj.h"
#include "wait.h"
#include "compat_win32/errors.h"
#include "compat_win32/file.h"

#include <errno.h>
#include <new>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void
mutex_init(void *state, bool shared, void *arg)
{
    (void) arg;
    auto *st = new (state) trvc_mutex_state_t;
    st->seq.store(0, std::memory_order_relaxed);
    st->count = 0;
    st->owner_pid = 0;
    st->owner_tid = 0;
    st->owner_start = 0;
    st->abandoned = 0;

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) {
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    }
    pthread_mutex_init(&st->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

trvc_mutex_state_t *
state_of(trvc_sync_t *s)
{
    return static_cast<trvc_mutex_state_t *>(s->state);
}

void
lock_state(trvc_mutex_state_t *st)
{
    /* its holder died within the few lines it guards: the fields are
     * written in an order that leaves them consistent */
    if (pthread_mutex_lock(&st->lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&st->lock);
    }
}

void
unlock_state(trvc_mutex_state_t *st)
{
    pthread_mutex_unlock(&st->lock);
}

struct me_s {
    pid_t pid;
    uint64_t start;
    pid_t tid;
};

me_s
me()
{
    me_s m;
    trvc_self_identity(&m.pid, &m.start);
    m.tid = (pid_t) syscall(SYS_gettid);
    return m;
}

bool
same_process(const trvc_mutex_state_t *st, const me_s &m)
{
    return st->owner_pid == m.pid && st->owner_start == m.start;
}

bool
owned_by(const trvc_mutex_state_t *st, const me_s &m)
{
    return same_process(st, m) && st->owner_tid == m.tid;
}

/* Whether the owner still runs (state locked, owned). */
bool
owner_alive(const trvc_mutex_state_t *st, const me_s &m)
{
    if (same_process(st, m)) {
        return syscall(SYS_tgkill, m.pid, st->owner_tid, 0) == 0 ||
               errno != ESRCH;
    }
    if (st->owner_start == 0 || m.start == 0) {
        /* no start times on this system: by pid alone */
        return kill(st->owner_pid, 0) == 0 || errno == EPERM;
    }
    return trvc_process_start(st->owner_pid) == st->owner_start;
}

void
become_owner(trvc_mutex_state_t *st, const me_s &m)
{
    st->count = 1;
    st->owner_tid = m.tid;
    st->owner_start = m.start;
    st->owner_pid = m.pid;
}

/* Frees the mutex (state locked); the caller wakes the waiters. */
void
clear_owner(trvc_mutex_state_t *st, bool abandoned)
{
    st->owner_pid = 0;
    st->owner_tid = 0;
    st->owner_start = 0;
    st->count = 0;
    if (abandoned) {
        st->abandoned = 1;
    }
    st->seq.fetch_add(1, std::memory_order_release);
}

/*
 * The mutexes a thread owns, each with a reference to the object it was
 * taken through: released in full when the thread ends, as abandoned.
 */
struct owned_list_s {
    trvc_sync_t **items = nullptr;
    size_t n = 0;
    size_t cap = 0;

    ~owned_list_s()
    {
        abandon_all();
        free(items);
    }

    void abandon_all()
    {
        if (n == 0) {
            return;
        }
        me_s m = me();
        for (size_t i = 0; i < n; i++) {
            trvc_mutex_state_t *st = state_of(items[i]);
            lock_state(st);
            bool mine = owned_by(st, m);
            if (mine) {
                clear_owner(st, true);
            }
            unlock_state(st);
            if (mine) {
                trvc::futex_wake_all(&st->seq, items[i]->shared);
            }
            trvc_sync_unref(items[i]);
        }
        n = 0;
    }

    bool add(trvc_sync_t *s)
    {
        if (n == cap) {
            size_t c = cap == 0 ? 4 : cap * 2;
            auto **p =
                static_cast<trvc_sync_t **>(realloc(items, c * sizeof(*items)));
            if (p == nullptr) {
                return false;
            }
            items = p;
            cap = c;
        }
        trvc_sync_ref(s);
        items[n++] = s;
        return true;
    }

    void remove(const trvc_sync_t *s)
    {
        for (size_t i = 0; i < n; i++) {
            if (items[i]->key[0] == s->key[0] &&
                items[i]->key[1] == s->key[1]) {
                trvc_sync_t *gone = items[i];
                items[i] = items[--n];
                trvc_sync_unref(gone);
                return;
            }
        }
    }
};

thread_local owned_list_s owned;

/* The caller's thread gives back one level of ownership.  Returns FALSE
 * when it does not own the mutex. */
BOOL
release(trvc_sync_t *s)
{
    trvc_mutex_state_t *st = state_of(s);
    me_s m = me();

    lock_state(st);
    if (st->owner_pid == 0 || !owned_by(st, m)) {
        unlock_state(st);
        return FALSE;
    }
    bool last = --st->count == 0;
    if (last) {
        clear_owner(st, false);
    }
    unlock_state(st);

    if (last) {
        trvc::futex_wake_all(&st->seq, s->shared);
        owned.remove(s);
    }
    return TRUE;
}

DWORD
mutex_take(trvc_handle_t *h)
{
    auto *s = static_cast<trvc_sync_t *>(h->data);
    if (!(s->access & SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    trvc_mutex_state_t *st = state_of(s);
    me_s m = me();
    DWORD rc = WAIT_TIMEOUT;
    bool first = false;

    lock_state(st);
    if (st->owner_pid == 0) {
        become_owner(st, m);
        rc = st->abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        st->abandoned = 0;
        first = true;
    } else if (owned_by(st, m)) {
        if (st->count == 0x7fffffff) {
            unlock_state(st);
            SetLastError(ERROR_TOO_MANY_POSTS);
            return WAIT_FAILED;
        }
        st->count++;
        rc = WAIT_OBJECT_0;
    } else if (!owner_alive(st, m)) {
        become_owner(st, m);
        rc = WAIT_ABANDONED_0;
        st->abandoned = 0;
        first = true;
    }
    unlock_state(st);

    if (first && !owned.add(s)) {
        release(s);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    return rc;
}

void
mutex_untake(trvc_handle_t *h)
{
    release(static_cast<trvc_sync_t *>(h->data));
}

BOOL
mutex_is_signalled(trvc_handle_t *h)
{
    trvc_mutex_state_t *st = state_of(static_cast<trvc_sync_t *>(h->data));
    me_s m = me();
    lock_state(st);
    BOOL free = st->owner_pid == 0 || owned_by(st, m) || !owner_alive(st, m);
    unlock_state(st);
    return free;
}

int
pidfd_open(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int) syscall(SYS_pidfd_open, pid, 0);
#else
    (void) pid;
    errno = ENOSYS;
    return -1;
#endif
}

void
mutex_watch(trvc_handle_t *h, trvc_wait_src_t *src)
{
    auto *s = static_cast<trvc_sync_t *>(h->data);
    trvc_mutex_state_t *st = state_of(s);
    src->word = &st->seq;
    src->value = st->seq.load(std::memory_order_acquire);
    src->shared = s->shared;

    me_s m = me();
    lock_state(st);
    pid_t pid = st->owner_pid;
    uint64_t start = st->owner_start;
    bool other = pid != 0 && !same_process(st, m);
    unlock_state(st);
    if (!other) {
        return;
    }

    /* The owner's death frees the mutex without a release: watch its
     * process.  Still alive after the pidfd was opened means the pidfd is
     * the owner's, not a later process's with its pid. */
    int fd = pidfd_open(pid);
    if (fd < 0) {
        return; /* ended already, or no pidfds: looked at again */
    }
    if (start != 0 && trvc_process_start(pid) != start) {
        close(fd);
        return;
    }
    src->fd = fd;
    src->close_fd = true;
}

/* Rights asked as generic ones, as Windows maps them for a mutex. */
DWORD
mutex_rights(DWORD access)
{
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= MUTEX_ALL_ACCESS;
    }
    if (access & (GENERIC_READ | GENERIC_EXECUTE)) {
        access |= SYNCHRONIZE;
    }
    if (access & GENERIC_WRITE) {
        access |= MUTEX_MODIFY_STATE;
    }
    return access;
}

} // namespace

extern "C" {

void
trvc_mutex_thread_exit(void)
{
    owned.abandon_all();
}

const trvc_wait_ops_t trvc_mutex_wait_ops = {
    mutex_watch,
    mutex_take,
    mutex_is_signalled,
    mutex_untake,
};

HANDLE WINAPI
CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
             LPCSTR lpName)
{
    BOOL created;
    HANDLE h = trvc_sync_open(TRVC_HANDLE_MUTEX, lpName, TRUE, MUTEX_ALL_ACCESS,
                              lpMutexAttributes, mutex_init, nullptr, &created);
    if (h == nullptr || !created || !bInitialOwner) {
        return h;
    }

    /* A new mutex: nobody else can own it yet. */
    trvc_handle_t *hh = trvc_handle_get(h, TRVC_HANDLE_MUTEX);
    DWORD rc = hh != nullptr ? mutex_take(hh) : WAIT_FAILED;
    if (hh != nullptr) {
        trvc_handle_put(hh);
    }
    if (rc != WAIT_OBJECT_0) {
        DWORD err = rc == WAIT_FAILED ? GetLastError() : ERROR_GEN_FAILURE;
        CloseHandle(h);
        SetLastError(err);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE WINAPI
OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    if (lpName == nullptr || *lpName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, bInheritHandle};
    BOOL created;
    HANDLE h = trvc_sync_open(TRVC_HANDLE_MUTEX, lpName, FALSE,
                              mutex_rights(dwDesiredAccess), &sa, nullptr,
                              nullptr, &created);
    if (h != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

BOOL WINAPI
ReleaseMutex(HANDLE hMutex)
{
    trvc_handle_t *h = trvc_handle_get(hMutex, TRVC_HANDLE_MUTEX);
    if (h == nullptr) {
        return FALSE;
    }
    BOOL ok = release(static_cast<trvc_sync_t *>(h->data));
    trvc_handle_put(h);
    if (!ok) {
        SetLastError(ERROR_NOT_OWNER);
    }
    return ok;
}
}
