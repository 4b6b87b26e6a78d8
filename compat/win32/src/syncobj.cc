/* The objects of events and mutexes: see syncobj.h. */

#include "syncobj.h"
#include "errmap.h"
#include "compat_win32/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries the caller's initialiser and its argument through the single pointer that trvc_ns_open
// hands on to init_named.
struct init_args_s {
    trvc_sync_init_pt init;
    void *arg;
};

/* Lays out the state of a new named object before anyone can open it. */
DWORD
init_named(int fd, trvc_ns_header_t *hdr, void *arg)
{
    (void) hdr;
    auto *a = static_cast<init_args_s *>(arg);
    void *map = mmap(nullptr, TRVC_NS_HEADER_SIZE, PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return trvc_errno_to_error(errno);
    }
    // This mapping lasts only for the initialisation; open_named makes the lasting one once
    // trvc_ns_open has returned.
    a->init(static_cast<char *>(map) + TRVC_SYNC_STATE_OFFSET, true, a->arg);
    munmap(map, TRVC_NS_HEADER_SIZE);
    return 0;
}

// Drops only the handle's own reference. A thread that still holds one through trvc_sync_ref keeps
// the state mapped or allocated after the handle is gone.
void
sync_close(trvc_handle_t *h)
{
    trvc_sync_unref(static_cast<trvc_sync_t *>(h->data));
    h->data = nullptr;
}

size_t
state_size(uint32_t kind)
{
    return kind == TRVC_HANDLE_MUTEX ? sizeof(trvc_mutex_state_t)
                                     : sizeof(trvc_event_state_t);
}

/* Opens or creates a named object for s; false with the error set. */
bool
open_named(trvc_sync_t *s, uint32_t kind, const char *name, BOOL create,
           trvc_sync_init_pt init, void *arg, BOOL *created)
{
    DWORD err = trvc_ns_path(name, s->path);
    if (err != 0) {
        SetLastError(err);
        return false;
    }

    init_args_s args = {init, arg};
    trvc_ns_header_t hdr;
    uint32_t ns_kind =
        kind == TRVC_HANDLE_MUTEX ? TRVC_NS_MUTEX : TRVC_NS_EVENT;
    int fd = trvc_ns_open(s->path, ns_kind, create, init_named, &args, &hdr,
                          created);
    if (fd < 0) {
        return false;
    }

    // A failed fstat is turned into MAP_FAILED, so both failures share one exit and errno still
    // belongs to the call that failed.
    struct stat st;
    void *map = fstat(fd, &st) == 0
                    ? mmap(nullptr, TRVC_NS_HEADER_SIZE, PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        // The error is taken before trvc_ns_close, which may change errno, and set after it.
        err = trvc_errno_to_error(errno);
        trvc_ns_close(fd, s->path);
        SetLastError(err);
        return false;
    }

    // The fields are filled in only once nothing can fail any more, so on failure the caller can
    // simply delete s.
    s->fd = fd;
    s->map = map;
    s->shared = true;
    s->state = static_cast<char *>(map) + TRVC_SYNC_STATE_OFFSET;
    // Each open has its own mapping at its own address, so the address cannot identify the object;
    // device and inode are equal for every handle to the same file.
    s->key[0] = (uint64_t) st.st_dev;
    s->key[1] = (uint64_t) st.st_ino;
    return true;
}

// Parses a /proc stat line. 0 stands for a file that cannot be read or parsed and for a process
// that has ended; any other result is the start time plus one.
uint64_t
read_start(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';

    /* "pid (name) S ppid ...": the name may hold anything, so take the last
     * ')'; the state is the first field after it, the start time the
     * 20th. */
    char *p = strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') {
        return 0;
    }
    p += 2;
    // A zombie or dead process still has its stat file, but counts as ended here.
    if (*p == 'Z' || *p == 'X' || *p == 'x') {
        return 0;
    }
    // p is at field 1, the state, and each round moves it past one space, so 19 rounds reach field
    // 20. With the pid and name before it, that is field 22 of the whole line.
    for (int field = 1; field < 20; field++) {
        p = strchr(p, ' ');
        if (p == nullptr) {
            return 0;
        }
        p++;
    }
    /* + 1: a start time of 0 still names a live process */
    return strtoull(p, nullptr, 10) + 1;
}

} // namespace

extern "C" {

void
trvc_sync_ref(trvc_sync_t *s)
{
    // Relaxed is enough, as the caller must already hold a reference that keeps s alive.
    s->refs.fetch_add(1, std::memory_order_relaxed);
}

void
trvc_sync_unref(trvc_sync_t *s)
{
    // fetch_sub gives the count before the decrement, so 1 means this was the last reference. The
    // acquire and release order makes the other holders' writes visible before the state is torn
    // down.
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // A named object's state points into the mapping and goes with it; only an unnamed one has a
    // heap block to free.
    if (s->map != nullptr) {
        munmap(s->map, TRVC_NS_HEADER_SIZE);
        trvc_ns_close(s->fd, s->path);
    } else {
        free(s->state);
    }
    delete s;
}

HANDLE
trvc_sync_open(uint32_t kind, const char *name, BOOL create, DWORD access,
               LPSECURITY_ATTRIBUTES sa, trvc_sync_init_pt init, void *arg,
               BOOL *created)
{
    *created = FALSE;

    auto *s = new (std::nothrow) trvc_sync_t;
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // This first reference belongs to the handle made below, and sync_close gives it back.
    s->refs.store(1, std::memory_order_relaxed);
    s->access = access;
    s->shared = false;
    s->state = nullptr;
    s->map = nullptr;
    s->fd = -1;
    s->path[0] = '\0';

    if (name != nullptr && *name != '\0') {
        if (!open_named(s, kind, name, create, init, arg, created)) {
            delete s;
            return nullptr;
        }
    } else {
        s->state = calloc(1, state_size(kind));
        if (s->state == nullptr) {
            delete s;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        init(s->state, false, arg);
        // An unnamed object has one state block for its whole life, so its address identifies it
        // in this process.
        s->key[0] = 0;
        s->key[1] = (uint64_t) (uintptr_t) s->state;
        *created = TRUE;
    }

    trvc_handle_t *h = trvc_handle_create(kind, -1, s, sync_close);
    if (h == nullptr) {
        // No handle took over the reference, so it is dropped here; the error is saved because the
        // cleanup may overwrite it.
        DWORD err = GetLastError();
        trvc_sync_unref(s);
        SetLastError(err);
        return nullptr;
    }
    if (sa != nullptr && sa->bInheritHandle) {
        h->flags.fetch_or(HANDLE_FLAG_INHERIT);
    }
    SetLastError(*created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return trvc_handle_value(h);
}

uint64_t
trvc_process_start(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
    return read_start(path);
}

void
trvc_self_identity(pid_t *pid, uint64_t *start)
{
    static std::atomic<pid_t> cached_pid;
    static std::atomic<uint64_t> cached_start;

    pid_t me = getpid();
    // A forked child inherits the cached values, but its getpid differs from the cached pid, so it
    // reads its own start time.
    if (cached_pid.load(std::memory_order_acquire) != me) {
        /* first call, or a forked child: racing threads compute the same */
        cached_start.store(read_start("/proc/self/stat"),
                           std::memory_order_relaxed);
        // The pid is published last, with release: a thread that sees its own pid in the acquire
        // load also sees the start time stored before it.
        cached_pid.store(me, std::memory_order_release);
    }
    *pid = me;
    *start = cached_start.load(std::memory_order_relaxed);
}
}
