/* File mappings and their views: see compat_win32/mapping.h. */

#include "compat_win32/mapping.h"
#include "compat_win32/errors.h"
#include "errmap.h"
#include "handle.h"
#include "namespace.h"
#include "utf.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Implements Win32 file mappings on POSIX mmap: handles come from create_mapping or open_mapping,
// and map_view turns a handle into mapped memory. Contents live in a named object file, an
// anonymous memfd or a duplicate of a caller's file descriptor, and mapping_t hides the difference
// behind fd and data_off. Its reference count is shared by the handle and its views, so a view
// outlives the closed handle. The views table, guarded by views_lock, lets unmapping and flushing
// find a view from an address inside it. GRANULARITY is the alignment that view offsets and base
// addresses must have.
constexpr uintptr_t GRANULARITY = 65536;

/* One mapping handle's object; views hold references too. */
struct mapping_t {
    // Starts at 1 for the handle and gains one per view; whoever drops the last reference closes
    // fd and deletes the object.
    std::atomic<int> refs;
    int fd;            /* contents; for a named object also its reference */
    uint64_t size;     /* bytes */
    uint64_t data_off; /* where the contents start in fd */
    DWORD protect;     /* PAGE_* of the mapping */
    DWORD access;      /* FILE_MAP_* rights of this handle */
    char path[TRVC_NS_PATH_LEN]; /* named object file, or "" */
};

struct view_t {
    size_t len; /* page-rounded */
    // Each view owns one reference to m, dropped by UnmapViewOfFile.
    mapping_t *m;
};

std::mutex views_lock;
std::map<uintptr_t, view_t> views; /* by start address */

size_t
page_size()
{
    // Read once and kept. The rounding masks built from it rely on a page size that is a power of
    // two.
    static const size_t n = (size_t) sysconf(_SC_PAGESIZE);
    return n;
}

// Drops one reference. The caller must not touch m afterwards, since this may have been the last
// one.
void
mapping_unref(mapping_t *m)
{
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // A non-empty path marks a named object, whose descriptor must go back through trvc_ns_close
    // rather than plain close.
    if (m->path[0] != '\0') {
        trvc_ns_close(m->fd, m->path);
    } else {
        close(m->fd);
    }
    delete m;
}

// Close callback given to trvc_handle_create. It gives up only the handle's reference, so existing
// views keep the mapping alive.
void
mapping_close(trvc_handle_t *h)
{
    mapping_unref(static_cast<mapping_t *>(h->data));
    h->data = nullptr;
}

/* The protection part of flProtect, or 0 when not valid for a mapping. */
DWORD
page_protection(DWORD protect)
{
    // Masking drops the SEC_* bits: PAGE_READWRITE | SEC_RESERVE gives PAGE_READWRITE. Two
    // protections combined match no case and give 0.
    switch (protect & 0xff) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return protect & 0xff;
    default:
        return 0;
    }
}

// The WRITECOPY protections do not count as writable here, because their writes go to private
// pages and never reach the contents.
bool
protect_writable(DWORD protect)
{
    return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}

/* Whether a view with access may be made of a mapping of protect. */
bool
access_allowed(DWORD protect, DWORD access)
{
    // Only write and execute rights are tested; a read or copy request passes with each protection
    // that page_protection accepts.
    if ((access & FILE_MAP_WRITE) && !protect_writable(protect)) {
        return false;
    }
    if ((access & FILE_MAP_EXECUTE) &&
        !(protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE ||
          protect == PAGE_EXECUTE_WRITECOPY)) {
        return false;
    }
    return true;
}

/* Commits the contents now, so that lack of memory fails here. */
DWORD
commit(int fd, uint64_t off, uint64_t size)
{
    // The length includes the off bytes before the contents, so a named object's header is counted
    // on top of the mapping size.
    if (ftruncate(fd, (off_t) (off + size)) != 0) {
        return errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY
                                                 : trvc_errno_to_error(errno);
    }
    int rc;
    do {
        // posix_fallocate returns its error instead of setting errno, hence rc; an interrupted
        // call is simply repeated.
        rc = posix_fallocate(fd, (off_t) off, (off_t) size);
    } while (rc == EINTR);
    if (rc == ENOSPC || rc == ENOMEM || rc == EFBIG) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    /* a file system without fallocate still maps, uncommitted */
    return 0;
}

// Carried through trvc_ns_open as an untyped pointer and unpacked again by init_named.
struct create_args_t {
    uint64_t size;
    DWORD protect;
    BOOL reserve;
};

// Callback for trvc_ns_open that fills in the header and sizes the file. The recorded size covers
// the contents only, not the header, and a nonzero return is a Win32 error code.
DWORD
init_named(int fd, trvc_ns_header_t *hdr, void *arg)
{
    auto *a = static_cast<create_args_t *>(arg);
    hdr->size = a->size;
    hdr->protect = a->protect;
    if (a->reserve) {
        // A reserved mapping only gets its length set; storage is not allocated up front as commit
        // does.
        if (ftruncate(fd, (off_t) (TRVC_NS_HEADER_SIZE + a->size)) != 0) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        return 0;
    }
    return commit(fd, TRVC_NS_HEADER_SIZE, a->size);
}

// Takes over the caller's reference to m. On failure it drops that reference, which closes the
// descriptor too, so callers must not clean up m themselves.
HANDLE
new_handle(mapping_t *m, LPSECURITY_ATTRIBUTES sa)
{
    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_MAPPING, -1, m, mapping_close);
    if (h == nullptr) {
        // Saved because releasing the mapping may overwrite the last error.
        DWORD err = GetLastError();
        mapping_unref(m);
        SetLastError(err);
        return nullptr;
    }
    if (sa != nullptr && sa->bInheritHandle) {
        h->flags.fetch_or(1 /* HANDLE_FLAG_INHERIT */);
    }
    return trvc_handle_value(h);
}

// Returns an object with one reference and no descriptor. Until fd is set, error paths use plain
// delete, as mapping_unref would try to close -1.
mapping_t *
new_mapping()
{
    auto *m = new (std::nothrow) mapping_t;
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->refs.store(1, std::memory_order_relaxed);
    m->fd = -1;
    m->size = 0;
    m->data_off = 0;
    m->protect = 0;
    m->access = 0;
    m->path[0] = '\0';
    return m;
}

/* Opens or creates a named page-file mapping (path already built). */
HANDLE
named_mapping(mapping_t *m, LPSECURITY_ATTRIBUTES sa, BOOL create,
              create_args_t *args)
{
    trvc_ns_header_t hdr;
    BOOL created;
    // Takes ownership of m on success and failure alike. With create FALSE, args may be null, as
    // open_mapping passes it.
    int fd = trvc_ns_open(m->path, TRVC_NS_MAPPING, create, init_named, args,
                          &hdr, &created);
    if (fd < 0) {
        DWORD err = GetLastError();
        delete m;
        SetLastError(err);
        return nullptr;
    }

    m->fd = fd;
    // Size and protection come from the header, not from args, so opening an existing object
    // yields its creator's values whatever was asked for.
    m->size = hdr.size;
    m->data_off = TRVC_NS_HEADER_SIZE;
    m->protect = hdr.protect;

    HANDLE h = new_handle(m, sa);
    if (h != nullptr) {
        // An existing object still gives a valid handle; callers tell the two cases apart only by
        // the last error.
        SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    }
    return h;
}

HANDLE
create_mapping(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect,
               DWORD high, DWORD low, const char *name)
{
    DWORD protect = page_protection(flProtect);
    if (protect == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The two halves form one 64-bit size: high 1 and low 0 mean 4 GiB.
    uint64_t size = ((uint64_t) high << 32) | low;
    bool named = name != nullptr && *name != '\0';

    mapping_t *m = new_mapping();
    if (m == nullptr) {
        return nullptr;
    }
    m->access = FILE_MAP_ALL_ACCESS;

    if (named) {
        DWORD err = trvc_ns_path(name, m->path);
        if (err != 0) {
            delete m;
            SetLastError(err);
            return nullptr;
        }
    }

    if (hFile == INVALID_HANDLE_VALUE) {
        // Without a file there is no length to fall back on, so a size of zero is rejected.
        if (size == 0) {
            delete m;
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }

        create_args_t args = {size, protect, (flProtect & SEC_RESERVE) != 0};
        if (named) {
            return named_mapping(m, sa, TRUE, &args);
        }

        // Unnamed memory lives in a memfd, so several views of one handle share the same pages.
        int fd = memfd_create("trvc-mapping", MFD_CLOEXEC);
        DWORD err = fd < 0 ? trvc_errno_to_error(errno)
                           : (args.reserve ? 0 : commit(fd, 0, size));
        if (err == 0 && args.reserve && ftruncate(fd, (off_t) size) != 0) {
            err = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (err != 0) {
            if (fd >= 0) {
                close(fd);
            }
            delete m;
            SetLastError(err);
            return nullptr;
        }
        m->fd = fd;
        m->size = size;
        m->protect = protect;
        HANDLE h = new_handle(m, sa);
        if (h != nullptr) {
            SetLastError(ERROR_SUCCESS);
        }
        return h;
    }

    // Names are supported only for mappings without a file behind them.
    if (named) {
        delete m;
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    trvc_handle_t *fh = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (fh == nullptr) {
        delete m;
        return nullptr;
    }

    DWORD err = 0;
    struct stat st;
    int fd = -1;
    // The order of these tests matters: fstat must fill st before the later branches read its
    // size. For a 1000-byte file and a requested 4096, PAGE_READONLY ends in
    // ERROR_NOT_ENOUGH_MEMORY, while PAGE_READWRITE duplicates the descriptor and extends the file
    // to 4096.
    if (fh->fd < 0 || fstat(fh->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = ERROR_INVALID_HANDLE;
    } else if (size == 0 && st.st_size == 0) {
        err = ERROR_FILE_INVALID;
    } else if (size > (uint64_t) st.st_size && !protect_writable(protect)) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    } else if ((fd = fcntl(fh->fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        err = trvc_errno_to_error(errno);
    } else if (size > (uint64_t) st.st_size &&
               ftruncate(fd, (off_t) size) != 0) {
        /* Windows grows the file to a writable mapping's size */
        err = trvc_errno_to_error(errno);
    }
    // The descriptor was duplicated, so the mapping no longer depends on the file handle.
    trvc_handle_put(fh);

    if (err != 0) {
        if (fd >= 0) {
            close(fd);
        }
        delete m;
        SetLastError(err);
        return nullptr;
    }

    m->fd = fd;
    // A size of zero means the whole file at its present length.
    m->size = size != 0 ? size : (uint64_t) st.st_size;
    m->protect = protect;
    HANDLE h = new_handle(m, sa);
    if (h != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE
open_mapping(DWORD access, BOOL inherit, const char *name)
{
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    mapping_t *m = new_mapping();
    if (m == nullptr) {
        return nullptr;
    }
    DWORD err = trvc_ns_path(name, m->path);
    if (err != 0) {
        delete m;
        SetLastError(err);
        return nullptr;
    }
    m->access = access;

    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, inherit};
    // named_mapping disposes of m when it fails, so there is nothing to delete here.
    HANDLE h = named_mapping(m, &sa, FALSE, nullptr);
    if (h == nullptr) {
        return nullptr;
    }
    // The creator's protection is known only after opening, so the requested rights are checked
    // now and the handle is closed again on refusal.
    if (!access_allowed(m->protect, access)) {
        trvc_handle_close(static_cast<trvc_handle_t *>(h));
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

/*
 * Maps len bytes of fd at off somewhere on the allocation granularity:
 * reserve a little more, map inside it, give back the rest.
 */
void *
map_anywhere(size_t len, int prot, int flags, int fd, off_t off)
{
    // One extra granule guarantees an aligned start inside the reservation. With len 0x3000 and r
    // ending in 0x05000, start ends in 0x10000 and the view in 0x13000; 0xb000 bytes before it and
    // 0x5000 after it are given back.
    size_t span = len + GRANULARITY;
    void *r = mmap(nullptr, span, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) {
        return MAP_FAILED;
    }
    uintptr_t start = ((uintptr_t) r + GRANULARITY - 1) & ~(GRANULARITY - 1);
    // MAP_FIXED replaces only pages of our own reservation, so no other mapping can be
    // overwritten.
    void *p = mmap((void *) start, len, prot, flags | MAP_FIXED, fd, off);
    if (p == MAP_FAILED) {
        // Kept across munmap, because map_view translates errno into the last error.
        int err = errno;
        munmap(r, span);
        errno = err;
        return MAP_FAILED;
    }
    if (start > (uintptr_t) r) {
        munmap(r, start - (uintptr_t) r);
    }
    uintptr_t end = start + len, rend = (uintptr_t) r + span;
    if (rend > end) {
        munmap((void *) end, rend - end);
    }
    return p;
}

LPVOID
map_view(HANDLE hMapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes,
         LPVOID base)
{
    trvc_handle_t *h = trvc_handle_get(hMapping, TRVC_HANDLE_MAPPING);
    if (h == nullptr) {
        return nullptr;
    }
    auto *m = static_cast<mapping_t *>(h->data);
    uint64_t off = ((uint64_t) high << 32) | low;
    DWORD err = 0;

    if (off % GRANULARITY != 0 || (uintptr_t) base % GRANULARITY != 0) {
        err = ERROR_MAPPED_ALIGNMENT;
    } else if (off >= m->size || (bytes != 0 && bytes > m->size - off)) {
        // off is compared first, so m->size - off cannot wrap. With size 0x30000 and off 0x20000,
        // at most 0x10000 bytes may be asked for.
        err = ERROR_ACCESS_DENIED;
    } else if (!access_allowed(m->protect, access) ||
               ((access & FILE_MAP_WRITE) && !(m->access & FILE_MAP_WRITE)) ||
               ((access & FILE_MAP_READ) &&
                !(m->access & (FILE_MAP_READ | FILE_MAP_WRITE)))) {
        // Both the mapping's protection and the handle's own rights must permit the view; a handle
        // with write access may also read.
        err = ERROR_ACCESS_DENIED;
    }
    if (err != 0) {
        trvc_handle_put(h);
        SetLastError(err);
        return nullptr;
    }

    // Zero bytes means everything from off to the end of the mapping.
    size_t len = bytes != 0 ? bytes : (size_t) (m->size - off);
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. find_view and munmap use
    // this rounded length.
    len = (len + page_size() - 1) & ~(page_size() - 1);

    int prot = PROT_READ;
    int flags = MAP_SHARED;
    /* FILE_MAP_COPY is SECTION_QUERY, a bit of FILE_MAP_ALL_ACCESS too:
     * only on its own does it ask for a copy-on-write view */
    if ((access & ~FILE_MAP_EXECUTE) == FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (access & FILE_MAP_WRITE) {
        prot |= PROT_WRITE;
    }
    if (access & FILE_MAP_EXECUTE) {
        prot |= PROT_EXEC;
    }

    // data_off skips the header of a named object, so callers' offsets count from the start of the
    // contents.
    off_t foff = (off_t) (m->data_off + off);
    void *p;
    if (base != nullptr) {
        // A requested base is all or nothing: an occupied range fails instead of being replaced or
        // moved elsewhere.
        p = mmap(base, len, prot, flags | MAP_FIXED_NOREPLACE, m->fd, foff);
        if (p == MAP_FAILED) {
            err = (errno == EEXIST || errno == ENOMEM || errno == EINVAL)
                      ? ERROR_INVALID_ADDRESS
                      : trvc_errno_to_error(errno);
        } else if (p != base) {
            /* a kernel without MAP_FIXED_NOREPLACE took it as a hint */
            munmap(p, len);
            err = ERROR_INVALID_ADDRESS;
        }
    } else {
        p = map_anywhere(len, prot, flags, m->fd, foff);
        if (p == MAP_FAILED) {
            err = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY
                                  : trvc_errno_to_error(errno);
        }
    }

    if (err != 0) {
        trvc_handle_put(h);
        SetLastError(err);
        return nullptr;
    }

    // Must happen before trvc_handle_put: until then the handle keeps m alive, so the count cannot
    // reach zero in between.
    m->refs.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(views_lock);
        views[(uintptr_t) p] = view_t{len, m};
    }
    trvc_handle_put(h);
    SetLastError(ERROR_SUCCESS);
    return p;
}

/* The view holding addr: its start, or 0 (views_lock held). */
uintptr_t
find_view(uintptr_t addr)
{
    // upper_bound finds the first view starting after addr, so the one before it is the only
    // candidate. For a view at 0x10000 of length 0x2000, address 0x11000 gives 0x10000 and 0x12000
    // gives 0.
    auto it = views.upper_bound(addr);
    if (it == views.begin()) {
        return 0;
    }
    --it;
    if (addr >= it->first + it->second.len) {
        return 0;
    }
    return it->first;
}

/* A UTF-8 copy of a wide name in buf, or nullptr (last error set). */
char *
utf8_name(LPCWSTR name, char *buf, size_t size, bool *heap)
{
    *heap = false;
    // A null name is no error and sets none; the callers compare with their own argument to tell
    // it from a failed conversion.
    if (name == nullptr) {
        return nullptr;
    }
    char *s = trvc_to_utf8(name, buf, size);
    *heap = s != nullptr && s != buf;
    return s;
}

} // namespace

extern "C" {

HANDLE WINAPI
CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,
                   DWORD flProtect, DWORD dwMaximumSizeHigh,
                   DWORD dwMaximumSizeLow, LPCSTR lpName)
{
    return create_mapping(hFile, lpAttributes, flProtect, dwMaximumSizeHigh,
                          dwMaximumSizeLow, lpName);
}

HANDLE WINAPI
CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,
                   DWORD flProtect, DWORD dwMaximumSizeHigh,
                   DWORD dwMaximumSizeLow, LPCWSTR lpName)
{
    // A UTF-16 unit needs at most three UTF-8 bytes, so names up to MAX_PATH units fit with their
    // terminator; a longer one may come back on the heap.
    char buf[MAX_PATH * 3 + 1];
    bool heap;
    char *name = utf8_name(lpName, buf, sizeof(buf), &heap);
    if (lpName != nullptr && name == nullptr) {
        return nullptr;
    }
    HANDLE h = create_mapping(hFile, lpAttributes, flProtect, dwMaximumSizeHigh,
                              dwMaximumSizeLow, name);
    if (heap) {
        // Preserved across free, since even a successful call reports ERROR_ALREADY_EXISTS this
        // way.
        DWORD err = GetLastError();
        free(name);
        SetLastError(err);
    }
    return h;
}

HANDLE WINAPI
OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    return open_mapping(dwDesiredAccess, bInheritHandle, lpName);
}

HANDLE WINAPI
OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    char buf[MAX_PATH * 3 + 1];
    bool heap;
    char *name = utf8_name(lpName, buf, sizeof(buf), &heap);
    if (lpName != nullptr && name == nullptr) {
        return nullptr;
    }
    HANDLE h = open_mapping(dwDesiredAccess, bInheritHandle, name);
    if (heap) {
        DWORD err = GetLastError();
        free(name);
        SetLastError(err);
    }
    return h;
}

LPVOID WINAPI
MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
              DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
              SIZE_T dwNumberOfBytesToMap)
{
    return map_view(hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh,
                    dwFileOffsetLow, dwNumberOfBytesToMap, nullptr);
}

LPVOID WINAPI
MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress)
{
    return map_view(hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh,
                    dwFileOffsetLow, dwNumberOfBytesToMap, lpBaseAddress);
}

// Accepts an address anywhere inside a view, not just its start, and removes the whole view.
BOOL WINAPI
UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    view_t v;
    uintptr_t start;
    {
        std::lock_guard<std::mutex> lock(views_lock);
        start = find_view((uintptr_t) lpBaseAddress);
        if (start == 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = views[start];
        views.erase(start);
        /* unmapped under the lock: a new view cannot take the range and
         * then lose it to this munmap */
        munmap((void *) start, v.len);
    }
    // Runs after views_lock is released, as dropping the last reference may close the descriptor.
    mapping_unref(v.m);
    return TRUE;
}

BOOL WINAPI
FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush)
{
    uintptr_t addr = (uintptr_t) lpBaseAddress;
    uintptr_t start, end;
    {
        std::lock_guard<std::mutex> lock(views_lock);
        start = find_view(addr);
        if (start == 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        end = start + views[start].len;
    }

    // msync needs a page-aligned start, so the range is widened downwards. With 4096-byte pages,
    // flushing 0x100 bytes at start + 0x1234 covers start + 0x1000 up to start + 0x1334.
    uintptr_t from = addr & ~(page_size() - 1);
    uintptr_t to = end;
    // Zero, or a count reaching past the view, flushes to its end. Comparing with end - addr
    // avoids overflow in the addition.
    if (dwNumberOfBytesToFlush != 0 && dwNumberOfBytesToFlush < end - addr) {
        to = addr + dwNumberOfBytesToFlush;
    }
    if (msync((void *) from, to - from, MS_SYNC) != 0) {
        trvc_set_errno_error(errno);
        return FALSE;
    }
    return TRUE;
}
}
