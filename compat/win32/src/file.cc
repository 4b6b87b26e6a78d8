/* Files and directories with Windows semantics on POSIX calls. */

#include "errmap.h"
#include "fileobj.h"
#include "rawsys.h"
#include "security_mode.h"
#include "utf.h"
#include "compat_win32/strconv.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Offset between the two epochs, counted in 100 ns units: 1970-01-01 expressed as time since
// 1601-01-01. trvc_filetime adds it and SetFileTime subtracts it, so the two conversions mirror
// each other.
constexpr int64_t EPOCH_1601 = 116444736000000000LL;

/* A host name converted from a caller's Windows name, freed on scope end. */
struct host_name_s {
    // Holds ordinary names without a heap allocation; a longer one makes trvc_host_path return a
    // separate block.
    char buf[512];
    // Null until set succeeds, and null again if it fails. MoveFileExW relies on this: an unset
    // target reads as "no target".
    char *p = nullptr;

    // Call this at most once per object, since a second call would overwrite p without freeing a
    // heap block left by the first.
    bool set(LPCWSTR name, unsigned flags = 0)
    {
        p = trvc_host_path(name, buf, sizeof(buf), flags);
        return p != nullptr;
    }

    ~host_name_s()
    {
        // Only a block that is not the inline buffer came from the heap. Copying such an object
        // would free that block twice.
        if (p != nullptr && p != buf) {
            free(p);
        }
    }
};

// Fills stx from the open descriptor itself: the empty path with AT_EMPTY_PATH makes the kernel
// look at fd, so a rename or deletion of the name does not matter. On failure the last error is
// set.
bool
stat_fd(int fd, struct statx *stx)
{
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, stx) ==
        -1) {
        trvc_set_errno_error(errno);
        return false;
    }
    return true;
}

// Does not follow a link in the last component, so the caller sees the link itself. Callers that
// care about the target ask link_to_dir afterwards.
bool
stat_path(const char *path, struct statx *stx)
{
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, stx) == -1) {
        trvc_set_path_errno_error(errno, path);
        return false;
    }
    return true;
}

void
statx_filetime(const struct statx_timestamp &ts, FILETIME *ft)
{
    trvc_filetime(ts.tv_sec, (long) ts.tv_nsec, ft);
}

/* The creation time where the file system keeps one, else the write time. */
const struct statx_timestamp &
birth(const struct statx &stx)
{
    // The request for STATX_BTIME is only a wish: the kernel sets the mask bit if it filled the
    // field, so stx_btime may be read only after this test.
    return (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
}

// Follows the link with a second stat, made only when stx describes a link. A dangling link fails
// that stat and counts as not leading to a directory.
bool
link_to_dir(const char *path, const struct statx &stx)
{
    struct stat st;
    return S_ISLNK(stx.stx_mode) && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Sockets count as pipes, which gives them the end-of-data and SIGPIPE handling of ReadFile and
// WriteFile. Block devices fall through to unknown, so they get neither positioned I/O nor fsync.
DWORD
type_of(unsigned mode)
{
    if (S_ISREG(mode) || S_ISDIR(mode)) {
        return FILE_TYPE_DISK;
    }
    if (S_ISCHR(mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
        return FILE_TYPE_PIPE;
    }
    return FILE_TYPE_UNKNOWN;
}

// The close callback given to trvc_handle_create in new_file_handle. It owns the trvc_file_t and
// its delete_path and frees both; the descriptor stays in h->fd, except for a standard one.
void
file_close(trvc_handle_t *h)
{
    auto *f = static_cast<trvc_file_t *>(h->data);
    if (f == nullptr) {
        return;
    }
    if (f->std_fd >= 0) {
        /* Descriptors 0 to 2 stay: a reused one would catch stray output. */
        trvc_std_handle_closed(f->std_fd, trvc_handle_value(h));
        // With -1 stored, nothing that runs later can close the standard descriptor through this
        // handle.
        h->fd = -1;
    }
    if (f->delete_path != nullptr) {
        /*
         * The deletion belongs to the file, not to its name: another file
         * that took the name meanwhile (the first one deleted or moved
         * away) stays.
         */
        struct stat open_st, name_st;
        // Device and inode together identify a file. If the open file is inode 7 and the name now
        // leads to inode 9, nothing is deleted. lstat is used because a link that took the name
        // must not count as its target.
        bool same = h->fd < 0 ||
                    (fstat(h->fd, &open_st) == 0 &&
                     lstat(f->delete_path, &name_st) == 0 &&
                     open_st.st_dev == name_st.st_dev &&
                     open_st.st_ino == name_st.st_ino);
        if (same && f->is_dir) {
            // rmdir removes an empty directory only, so a directory that still has entries
            // survives the close. The result is ignored, as a close has no way to report it here.
            rmdir(f->delete_path);
        } else if (same) {
            unlink(f->delete_path);
        }
        free(f->delete_path);
    }
    free(f);
}

// Wraps fd in a handle of kind FILE. On success the handle takes over fd and delete_path; on
// failure it returns null and both still belong to the caller, who must close and free them. A
// std_fd of -1 means an ordinary descriptor. The status in opened, if given, is copied.
HANDLE
new_file_handle(int fd, DWORD type, bool is_dir, bool append, char *delete_path,
                int std_fd, const struct statx *opened = nullptr)
{
    auto *f = static_cast<trvc_file_t *>(calloc(1, sizeof(trvc_file_t)));
    if (f == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    f->type = type;
    f->is_dir = is_dir;
    f->append = append;
    f->delete_path = delete_path;
    f->std_fd = std_fd;
    if (opened != nullptr) {
        f->opened = *opened;
        // The flag is set after the structure is filled, with release order, so a thread that sees
        // it true also sees the whole status.
        f->opened_valid.store(true, std::memory_order_release);
    }

    trvc_handle_t *h = trvc_handle_create(TRVC_HANDLE_FILE, fd, f, file_close);
    if (h == nullptr) {
        // Frees the object alone: delete_path goes back to the caller, which frees it itself.
        free(f);
        return nullptr;
    }
    return trvc_handle_value(h);
}

/* The file object of a handle of kind FILE, or nullptr for a PIPE. */
trvc_file_t *
file_of(trvc_handle_t *h)
{
    return h->kind == TRVC_HANDLE_FILE ? static_cast<trvc_file_t *>(h->data)
                                       : nullptr;
}

// A handle of kind PIPE has no file object, so its type is known without looking; for a file it is
// the type found when the handle was made.
DWORD
handle_type(trvc_handle_t *h)
{
    trvc_file_t *f = file_of(h);
    return f != nullptr ? f->type : FILE_TYPE_PIPE;
}

// A signal can interrupt an open that waits, for example on a pipe in the file system; the call is
// then simply repeated. Other failures return -1 with errno intact for the caller.
int
open_retry(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

/*
 * Opens an existing file for reading.  Windows volumes by default do not
 * keep the last-access time of a file that is read, and asking the kernel
 * for the same spares it the access-time check on every read.  Only
 * the file's owner (or a privileged process) may ask: once the kernel has
 * refused, the process stops asking.  Opening never waits: a pipe in the
 * file system would otherwise hold the thread until a writer comes (reads
 * of ordinary files take no notice of the flag).
 */
int
open_reading(const char *path, int flags)
{
    static std::atomic<bool> refused{false};
    flags |= O_NONBLOCK;
    if (!refused.load(std::memory_order_relaxed)) {
        int fd = open_retry(path, flags | O_NOATIME, 0);
        // Any result other than EPERM is final, whether a descriptor or an error such as ENOENT.
        if (fd != -1 || errno != EPERM) {
            return fd;
        }
        fd = open_retry(path, flags, 0);
        if (fd != -1) {
            // EPERM can have causes other than O_NOATIME, so the refusal is remembered only when
            // the same open works without that flag. Relaxed order is enough: a thread that misses
            // the update just tries once more.
            refused.store(true, std::memory_order_relaxed);
        }
        return fd;
    }
    return open_retry(path, flags, 0);
}

/*
 * Opens for CREATE_ALWAYS and OPEN_ALWAYS, telling whether the file existed.
 * A file removed between the two tries is simply created again.
 */
int
open_always(const char *path, int flags, mode_t mode, bool truncate,
            bool *existed)
{
    // Each round first tries to create and then to open. The round repeats only if the file
    // existed for the first try and was gone for the second. The limit keeps two processes that
    // keep creating and deleting the name from holding the caller forever.
    for (int tries = 0; tries < 100; tries++) {
        // O_EXCL makes the kernel decide whether the file existed, in the same step that creates
        // it. A separate check beforehand could be outdated by the time of the open.
        int fd = open_retry(path, flags | O_CREAT | O_EXCL, mode);
        if (fd != -1 || errno != EEXIST) {
            *existed = false;
            return fd;
        }
        // No O_CREAT here, so mode has no effect and an existing file keeps its permissions.
        fd = open_retry(path, flags | (truncate ? O_TRUNC : 0), mode);
        if (fd != -1 || errno != ENOENT) {
            *existed = true;
            return fd;
        }
    }
    return -1;
}

/*
 * Writes the whole buffer.  SIGPIPE of a pipe whose reader is gone is held
 * back and consumed, so the caller gets ERROR_NO_DATA instead of dying.
 */
ssize_t
write_all(int fd, const char *buf, size_t size, bool at, off_t offset,
          bool pipe)
{
    sigset_t pipe_set, old;
    // Only the calling thread's mask changes, and only for pipes, so writes to disk files are
    // spared the extra system calls.
    if (pipe) {
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    }

    size_t done = 0;
    int err = 0;
    while (done < size) {
        // Both forms resume after the bytes already written. With 100 bytes asked and 60 taken,
        // the next round writes 40 from buf + 60, at offset + 60 if positioned.
        ssize_t n = at ? pwrite(fd, buf + done, size - done, offset + done)
                       : write(fd, buf + done, size - done);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        // A write that takes nothing without an error would loop forever, so it is reported as a
        // full device.
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        done += n;
    }

    if (pipe) {
        if (err == EPIPE) {
            struct timespec zero = {0, 0};
            // Takes the SIGPIPE that the failed write left pending. This must come before the old
            // mask returns, or the signal would be delivered at that moment. The zero timeout
            // means it never waits if none is pending.
            while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 &&
                   errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    if (err != 0) {
        errno = err;
        // A failure also carries the number of bytes written before it: -1 for none, -6 for five.
        // WriteFile decodes it as -n - 1, so -6 gives 5 again. errno is restored above because the
        // signal calls may have changed it.
        return done > 0 ? -(ssize_t) done - 1 : -1;
    }
    return (ssize_t) done;
}

// Makes a rename durable: the new name is an entry of the directory, so syncing the file alone
// does not cover it. This is a best effort, and failures are not reported.
void
fsync_parent(const char *path)
{
    const char *slash = strrchr(path, '/');
    // Cuts the last component off: "a/b" gives "a", "/b" gives "/", and a bare "b" lies in the
    // current directory. The root needs its own case because cutting at the slash would leave an
    // empty string.
    char *dir = slash == nullptr ? strdup(".")
                : slash == path  ? strdup("/")
                                 : strndup(path, slash - path);
    if (dir == nullptr) {
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) {
        fsync(fd);
        close(fd);
    }
    free(dir);
}

/* Copies a file for a move across file systems; times come along. */
bool
copy_file(const char *from, const char *to, bool replace, bool sync)
{
    int in = open_retry(from, O_RDONLY | O_CLOEXEC, 0);
    if (in == -1) {
        trvc_set_path_errno_error(errno, from);
        return false;
    }
    struct stat st;
    if (fstat(in, &st) == -1) {
        trvc_set_errno_error(errno);
        close(in);
        return false;
    }
    // Without replace, O_EXCL makes the open fail with EEXIST if the target has appeared
    // meanwhile. The mode applies only to a newly created file and is still reduced by the umask.
    int out = open_retry(
        to, O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL),
        st.st_mode & 07777);
    if (out == -1) {
        trvc_set_path_errno_error(errno, to);
        close(in);
        return false;
    }

    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == -1) {
                trvc_set_errno_error(errno);
                ok = false;
            }
            break;
        }
        // Compares with n instead of testing for -1, because write_all reports a partial failure
        // as another negative number.
        if (write_all(out, buf, n, false, 0, false) != n) {
            trvc_set_errno_error(errno);
            ok = false;
            break;
        }
    }

    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok) {
        // Comes after the last write, which would otherwise set the modification time to now, and
        // before fsync, so that the sync covers the times too. A file system that refuses the
        // times does not make the copy fail.
        futimens(out, times);
    }
    if (ok && sync && fsync(out) == -1) {
        trvc_set_errno_error(errno);
        ok = false;
    }
    close(in);
    // Some file systems report a failed write only at close, so its result counts. An earlier
    // error keeps its place as the last error.
    if (close(out) == -1 && ok) {
        trvc_set_errno_error(errno);
        ok = false;
    }
    if (!ok) {
        // A partial target does not stay behind. The source is untouched at this point, as
        // MoveFileExW removes it only after success.
        unlink(to);
    }
    return ok;
}

/* MOVEFILE_DELAY_UNTIL_REBOOT: one line in the pending list. */
bool
record_pending(const char *from, const char *to)
{
    char *abs_from = trvc_abs_path(from);
    // A null target is written as an empty second field, so the line for "/a/b" alone is "/a/b", a
    // tab and the line end. The names are made absolute because the list is read outside this
    // call, where the current directory may differ.
    char *abs_to = to != nullptr ? trvc_abs_path(to) : strdup("");
    char *list = nullptr;
    const char *name = getenv("TARVO_PENDING_RENAMES");
    bool ok = false;

    if (abs_from == nullptr || abs_to == nullptr) {
        goto done;
    }

    // The environment variable names the list file; unset or empty, the list lies in the temporary
    // directory.
    if (name == nullptr || name[0] == '\0') {
        char *tmp = trvc_temp_dir();
        if (tmp == nullptr) {
            goto done;
        }
        if (asprintf(&list, "%s/tarvo-pending-renames", tmp) == -1) {
            // asprintf leaves its result undefined on failure, so it is reset for the null test
            // below and the free at the end.
            list = nullptr;
        }
        free(tmp);
    } else {
        list = strdup(name);
    }
    if (list == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        goto done;
    }

    {
        char *line;
        int len = asprintf(&line, "%s\t%s\n", abs_from, abs_to);
        if (len == -1) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            goto done;
        }
        int fd =
            open_retry(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd == -1) {
            trvc_set_path_errno_error(errno, list);
        } else {
            ok = write_all(fd, line, len, false, 0, false) == len;
            if (!ok) {
                trvc_set_errno_error(errno);
            }
            close(fd);
        }
        free(line);
    }

done:
    // The single way out for success and failure alike. The pointers are null or owned here, and
    // free accepts null.
    free(abs_from);
    free(abs_to);
    free(list);
    return ok;
}

/* The error of a failed rename: which of the two names is missing. */
void
set_move_error(int err, const char *from, const char *to)
{
    if (err == ENOENT) {
        // rename reports ENOENT both for a missing source and for a missing directory of the
        // target. The source is looked up again to tell which name to pass on, as the error chosen
        // depends on the path.
        struct stat st;
        if (lstat(from, &st) == -1) {
            trvc_set_path_errno_error(ENOENT, from);
        } else {
            trvc_set_path_errno_error(ENOENT, to);
        }
        return;
    }
    trvc_set_errno_error(err);
}

// Returns false with errno set and leaves the last error to the caller, because MoveFileExW still
// has to recognise EXDEV and fall back to copying.
bool
rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two mean that the flag or the call is unsupported; others, such as EEXIST or
    // EXDEV, are real answers.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }

    /* No RENAME_NOREPLACE on this file system: link, then unlink. */
    struct stat st;
    if (lstat(from, &st) == -1) {
        return false;
    }
    // Directories cannot be hard linked, so they are checked by name and then renamed.
    if (S_ISDIR(st.st_mode)) {
        if (lstat(to, &st) == 0) {
            errno = EEXIST;
            return false;
        }
        return rename(from, to) == 0;
    }
    // link fails with EEXIST if the target exists, so the check and the creation are one step. For
    // a moment the file has both names, but at no time has it none.
    if (link(from, to) == -1) {
        return false;
    }
    unlink(from);
    return true;
}

// Gives the length answer of the Windows path functions. For "abc", a buffer of 3 is too small and
// the result is 4, the size needed with the terminator; a buffer of 4 is filled and the result is
// 3. Text that cannot be converted gives 0.
DWORD
to_utf16_answer(const char *text, DWORD size, LPWSTR out)
{
    size_t units = trvc_to_utf16(text, nullptr, 0);
    if (units == (size_t) -1) {
        return 0;
    }
    if (out == nullptr || units + 1 > size) {
        return (DWORD) (units + 1);
    }
    trvc_to_utf16(text, out, size);
    return (DWORD) units;
}

} // namespace

extern "C" {

// Converts a Unix time to 100 ns units since 1601, dropping what is finer. One second and 500 ns
// become 10000005 units past the epoch constant.
void
trvc_filetime(int64_t sec, long nsec, FILETIME *ft)
{
    int64_t t = EPOCH_1601 + sec * 10000000 + nsec / 100;
    // Times before 1601 cannot be expressed and become 0 instead of wrapping to a huge unsigned
    // value.
    if (t < 0) {
        t = 0;
    }
    ft->dwLowDateTime = (DWORD) t;
    ft->dwHighDateTime = (DWORD) ((uint64_t) t >> 32);
}

// Derives the attributes from the mode bits alone. to_dir matters only for links, where it tells
// whether the target is a directory.
DWORD
trvc_file_attributes(unsigned mode, bool to_dir)
{
    if (S_ISLNK(mode)) {
        return FILE_ATTRIBUTE_REPARSE_POINT |
               (to_dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    if (S_ISDIR(mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    DWORD attrs =
        S_ISREG(mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL;
    // Looks at the owner's write bit, not at whether this process may write. NORMAL is valid only
    // by itself, so it goes when READONLY comes: a regular file of mode 0444 gives ARCHIVE and
    // READONLY, a pipe of that mode READONLY alone.
    if (!(mode & S_IWUSR)) {
        attrs |= FILE_ATTRIBUTE_READONLY;
        attrs &= ~FILE_ATTRIBUTE_NORMAL;
    }
    return attrs;
}

// Returns a heap string that the caller frees, or null when memory runs out. The first variable
// that is set, not empty and convertible wins; a value that fails conversion is passed over.
char *
trvc_temp_dir(void)
{
    static const char *const vars[] = {"TMP", "TEMP", "TMPDIR"};
    for (const char *var : vars) {
        const char *v = getenv(var);
        if (v != nullptr && v[0] != '\0') {
            char *host = trvc_host_path_utf8(v, nullptr, 0, 0);
            if (host != nullptr) {
                size_t len = strlen(host);
                // Strips trailing slashes so that callers can append "/name": "/a/b//" becomes
                // "/a/b". The length test keeps the root as "/".
                while (len > 1 && host[len - 1] == '/') {
                    host[--len] = '\0';
                }
                return host;
            }
        }
    }
    char *tmp = strdup("/tmp");
    if (tmp == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return tmp;
}

// Takes ownership of fd in every case: on failure it is closed here, so the caller must not close
// it again.
HANDLE
trvc_file_handle_from_fd(int fd, bool append)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        trvc_set_errno_error(errno);
        close(fd);
        return nullptr;
    }
    HANDLE h = new_file_handle(fd, type_of(st.st_mode), S_ISDIR(st.st_mode),
                               append, nullptr, -1);
    if (h == nullptr) {
        close(fd);
    }
    return h;
}

// Unlike trvc_file_handle_from_fd, a failure leaves the descriptor open. Passing std_fd on makes
// file_close leave it open as well.
HANDLE
trvc_std_file_handle(int std_fd)
{
    struct stat st;
    if (fstat(std_fd, &st) == -1) {
        trvc_set_errno_error(errno);
        return nullptr;
    }
    return new_file_handle(std_fd, type_of(st.st_mode), false, false, nullptr,
                           std_fd);
}

// Returns the handle's own descriptor, not a duplicate. The caller must not close it, and the
// number is good only as long as the handle stays open.
int
trvc_file_fd(HANDLE value)
{
    trvc_handle_t *h = trvc_handle_get(value, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return -1;
    }
    int fd = h->fd;
    trvc_handle_put(h);
    return fd;
}

HANDLE WINAPI
CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
            LPSECURITY_ATTRIBUTES lpSecurityAttributes,
            DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
            HANDLE hTemplateFile)
{
    (void) dwShareMode;
    (void) hTemplateFile;

    host_name_s path;
    if (!path.set(lpFileName)) {
        return INVALID_HANDLE_VALUE;
    }
    // POSIX would let the open go through, so the conflict has to be found before a disposition
    // such as CREATE_ALWAYS can truncate the file.
    if (trvc_sharing_violation(path.p)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }

    bool rd = dwDesiredAccess &
              (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED);
    bool wr = dwDesiredAccess &
              (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | MAXIMUM_ALLOWED);
    // Append mode needs append access without write access. With FILE_WRITE_DATA present as well,
    // the handle writes at its file position.
    bool append = !wr && (dwDesiredAccess & FILE_APPEND_DATA);

    int flags = O_CLOEXEC;
    if (wr || append) {
        flags |= rd ? O_RDWR : O_WRONLY;
    } else {
        // Access 0, which asks only for attributes, also lands here, since POSIX has no open
        // without any data access.
        flags |= O_RDONLY;
    }
    if (append) {
        flags |= O_APPEND;
    }
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) {
        flags |= O_DSYNC;
    }
    /* A security descriptor narrows the new file's mode bits. */
    mode_t mode = trvc_security_create_mode(lpSecurityAttributes, false, 0666);
    if (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~0222;
    }
    bool backup = dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;

    int fd;
    bool existed = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        fd = open_retry(path.p, flags | O_CREAT | O_EXCL, mode);
        break;
    case CREATE_ALWAYS:
        fd = open_always(path.p, flags, mode, true, &existed);
        break;
    case OPEN_ALWAYS:
        fd = open_always(path.p, flags, mode, false, &existed);
        break;
    case OPEN_EXISTING:
        // Only pure readers go through open_reading, whose flags avoid access-time updates and
        // waiting.
        fd = (flags & O_ACCMODE) == O_RDONLY ? open_reading(path.p, flags)
                                              : open_retry(path.p, flags, 0);
        break;
    case TRUNCATE_EXISTING:
        // Truncation changes data, so append access is not enough.
        if (!wr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        fd = open_retry(path.p, flags | O_TRUNC, 0);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    /* A directory opens for its handle only, never for data. */
    if (fd == -1 && errno == EISDIR && backup &&
        (dwCreationDisposition == OPEN_EXISTING ||
         dwCreationDisposition == OPEN_ALWAYS)) {
        // Opening a directory for writing fails with EISDIR, so it is tried again read-only. A
        // directory opened for reading succeeds at once and does not come this way.
        fd = open_retry(path.p, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        existed = true;
    }

    if (fd == -1) {
        // Set directly, so that a CREATE_NEW on an existing name always yields ERROR_FILE_EXISTS,
        // whatever the general mapping does with the path.
        if (errno == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
        } else {
            trvc_set_path_errno_error(errno, path.p);
        }
        return INVALID_HANDLE_VALUE;
    }

    /* One status query serves both this call and the caller's first
     * GetFileInformationByHandle (see trvc_file_t). */
    struct statx stx;
    if (!stat_fd(fd, &stx)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    bool is_dir = S_ISDIR(stx.stx_mode);
    // A read-only open of a directory succeeds on POSIX; without backup semantics Windows denies
    // it, so it is turned down here.
    if (is_dir && !backup) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    char *delete_path = nullptr;
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
        /* Absolute: the current directory may change before the close. */
        delete_path = trvc_abs_path(path.p);
        if (delete_path == nullptr) {
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }

    /* Only a handle that cannot change the file may keep its status. */
    bool read_only =
        (dwDesiredAccess & ~(DWORD) (GENERIC_READ | FILE_GENERIC_READ)) == 0;
    // From here on the handle owns fd and delete_path; only if it is null must both be released
    // below.
    HANDLE h = new_file_handle(fd, type_of(stx.stx_mode), is_dir, append,
                               delete_path, -1, read_only ? &stx : nullptr);
    if (h == nullptr) {
        free(delete_path);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }

    if (lpSecurityAttributes != nullptr &&
        lpSecurityAttributes->bInheritHandle) {
        static_cast<trvc_handle_t *>(h)->flags |= HANDLE_FLAG_INHERIT;
    }

    if (dwCreationDisposition == CREATE_ALWAYS ||
        dwCreationDisposition == OPEN_ALWAYS) {
        // The last error carries information even on success: it is the only way for the caller to
        // learn whether the file was there before.
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return h;
}

BOOL WINAPI
ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }

    trvc_handle_t *h =
        trvc_handle_get(hFile, TRVC_HANDLE_FILE | TRVC_HANDLE_PIPE);
    if (h == nullptr) {
        return FALSE;
    }

    trvc_file_t *f = file_of(h);
    if (f != nullptr) {
        // A read may move the access time, so the status kept at the open is dropped and the next
        // query asks the kernel.
        f->opened_valid.store(false, std::memory_order_relaxed);
    }

    DWORD type = handle_type(h);
    // Only disk files have positions. For a pipe or character device the offset is ignored and the
    // read takes what comes next.
    bool at = lpOverlapped != nullptr && type == FILE_TYPE_DISK;
    // Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    off_t offset = at ? (off_t) (((uint64_t) lpOverlapped->OffsetHigh << 32) |
                                 lpOverlapped->Offset)
                      : 0;

    ssize_t n;
    do {
        n = at ? trvc_sys_pread(h->fd, lpBuffer, nNumberOfBytesToRead, offset)
               : read(h->fd, lpBuffer, nNumberOfBytesToRead);
    } while (n == -1 && errno == EINTR);
    /* errno means something only after a failure: a read that went through
       does not pay for looking it up */
    int err = n == -1 ? errno : 0;
    trvc_handle_put(h);

    if (n == -1) {
        // Reading a directory handle gives EISDIR, which gets an error of its own here instead of
        // the general mapping.
        SetLastError(err == EISDIR ? ERROR_INVALID_FUNCTION
                                   : trvc_errno_to_error(err));
        return FALSE;
    }
    // Zero bytes means the end only if some were asked for. A pipe then reports that its writers
    // are gone, an overlapped read reports the end of the file, and a plain read succeeds with a
    // count of 0.
    if (n == 0 && nNumberOfBytesToRead > 0) {
        if (type == FILE_TYPE_PIPE) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        if (lpOverlapped != nullptr) {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
    }

    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = (DWORD) n;
    }
    if (lpOverlapped != nullptr) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = (ULONG_PTR) n;
    }
    return TRUE;
}

BOOL WINAPI
WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }

    trvc_handle_t *h =
        trvc_handle_get(hFile, TRVC_HANDLE_FILE | TRVC_HANDLE_PIPE);
    if (h == nullptr) {
        return FALSE;
    }

    trvc_file_t *f = file_of(h);
    DWORD type = handle_type(h);
    bool append = f != nullptr && f->append;
    // Append handles ignore the offset given and leave the position to O_APPEND.
    bool at = lpOverlapped != nullptr && type == FILE_TYPE_DISK && !append;
    off_t offset = 0;

    if (at) {
        uint64_t off =
            ((uint64_t) lpOverlapped->OffsetHigh << 32) | lpOverlapped->Offset;
        // All ones in both halves stands for the end of the file, so the current size is looked up
        // and used as the offset.
        if (off == 0xffffffffffffffffULL) {
            /* "at the end of the file" */
            struct stat st;
            if (fstat(h->fd, &st) == -1) {
                trvc_set_errno_error(errno);
                trvc_handle_put(h);
                return FALSE;
            }
            off = (uint64_t) st.st_size;
        }
        offset = (off_t) off;
    }

    ssize_t n =
        write_all(h->fd, static_cast<const char *>(lpBuffer),
                  nNumberOfBytesToWrite, at, offset, type == FILE_TYPE_PIPE);
    // Saved before trvc_handle_put, which may change errno. It is looked at only if n is negative.
    int err = errno;
    trvc_handle_put(h);

    if (n < 0) {
        // Even a failed write tells how many bytes got through: n of -6 reports 5.
        if (lpNumberOfBytesWritten != nullptr) {
            *lpNumberOfBytesWritten = (DWORD) (-n - 1);
        }
        SetLastError(err == EPIPE ? ERROR_NO_DATA : trvc_errno_to_error(err));
        return FALSE;
    }

    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = (DWORD) n;
    }
    if (lpOverlapped != nullptr) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = (ULONG_PTR) n;
    }
    return TRUE;
}

DWORD WINAPI
GetFileType(HANDLE hFile)
{
    trvc_handle_t *h =
        trvc_handle_get(hFile, TRVC_HANDLE_FILE | TRVC_HANDLE_PIPE);
    if (h == nullptr) {
        return FILE_TYPE_UNKNOWN;
    }
    DWORD type = handle_type(h);
    trvc_handle_put(h);
    // FILE_TYPE_UNKNOWN is also a valid answer, so a caller can tell it from a failure only by the
    // last error, which must be cleared here.
    SetLastError(ERROR_SUCCESS);
    return type;
}

BOOL WINAPI
GetFileInformationByHandle(HANDLE hFile,
                           LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    trvc_handle_t *h = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return FALSE;
    }
    struct statx stx;
    trvc_file_t *f = file_of(h);
    bool ok;
    // The exchange hands the kept status to exactly one caller and clears it in the same step.
    // Later queries, and a second thread racing with this one, ask the kernel.
    if (f != nullptr && f->opened_valid.exchange(false)) {
        stx = f->opened;
        ok = true;
    } else {
        ok = stat_fd(h->fd, &stx);
    }
    trvc_handle_put(h);
    if (!ok) {
        return FALSE;
    }

    BY_HANDLE_FILE_INFORMATION *fi = lpFileInformation;
    // The handle was opened through any link, so the mode is that of the target and the link flag
    // is not needed.
    fi->dwFileAttributes = trvc_file_attributes(stx.stx_mode, false);
    statx_filetime(birth(stx), &fi->ftCreationTime);
    statx_filetime(stx.stx_atime, &fi->ftLastAccessTime);
    statx_filetime(stx.stx_mtime, &fi->ftLastWriteTime);
    dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    // Folds the device number into 32 bits, so both halves affect the serial number.
    fi->dwVolumeSerialNumber = (DWORD) (dev ^ (dev >> 32));
    // Directories report size 0 here, although POSIX gives them a size of their own.
    uint64_t size = S_ISDIR(stx.stx_mode) ? 0 : stx.stx_size;
    fi->nFileSizeHigh = (DWORD) (size >> 32);
    fi->nFileSizeLow = (DWORD) size;
    fi->nNumberOfLinks = stx.stx_nlink;
    // The inode number serves as file index: 0x100000002 is stored as high 1 and low 2. Together
    // with the serial number it lets a caller see whether two handles lead to one file.
    fi->nFileIndexHigh = (DWORD) (stx.stx_ino >> 32);
    fi->nFileIndexLow = (DWORD) stx.stx_ino;
    return TRUE;
}

BOOL WINAPI
GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    trvc_handle_t *h = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return FALSE;
    }
    struct stat st;
    int rc = fstat(h->fd, &st);
    // errno is taken before the handle is released, as the release may overwrite it; the error is
    // then translated without holding the handle.
    int err = errno;
    trvc_handle_put(h);
    if (rc == -1) {
        trvc_set_errno_error(err);
        return FALSE;
    }
    lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : (LONGLONG) st.st_size;
    return TRUE;
}

// Moves the position kept with the descriptor, which plain reads and writes use. Moving past the
// end is allowed and does not change the size.
BOOL WINAPI
SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                 PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
    // Indexed by FILE_BEGIN, FILE_CURRENT and FILE_END, which are 0, 1 and 2. The range check
    // below must therefore come before the lookup.
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (dwMoveMethod > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    trvc_handle_t *h = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return FALSE;
    }
    off_t pos = lseek(h->fd, liDistanceToMove.QuadPart, whence[dwMoveMethod]);
    int err = errno;
    trvc_handle_put(h);
    if (pos == -1) {
        // With a valid whence, EINVAL means the resulting position would lie before the start of
        // the file.
        SetLastError(err == EINVAL ? ERROR_NEGATIVE_SEEK
                                   : trvc_errno_to_error(err));
        return FALSE;
    }
    if (lpNewFilePointer != nullptr) {
        lpNewFilePointer->QuadPart = pos;
    }
    return TRUE;
}

// Cuts or extends the file to the current position, so callers set that first with
// SetFilePointerEx. A part added this way reads as zeros.
BOOL WINAPI
SetEndOfFile(HANDLE hFile)
{
    trvc_handle_t *h = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return FALSE;
    }
    off_t pos = lseek(h->fd, 0, SEEK_CUR);
    int rc = pos == -1 ? -1 : ftruncate(h->fd, pos);
    int err = errno;
    trvc_handle_put(h);
    if (rc == -1) {
        trvc_set_errno_error(err);
        return FALSE;
    }
    return TRUE;
}

// Sets access and write time only; the creation time is accepted and ignored. The array order is
// the one futimens expects: access first, then modification.
BOOL WINAPI
SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime,
            const FILETIME *lpLastAccessTime, const FILETIME *lpLastWriteTime)
{
    (void) lpCreationTime;

    struct timespec ts[2];
    const FILETIME *given[2] = {lpLastAccessTime, lpLastWriteTime};
    for (int i = 0; i < 2; i++) {
        uint64_t ft = given[i] == nullptr
                          ? 0
                          : ((uint64_t) given[i]->dwHighDateTime << 32) |
                                given[i]->dwLowDateTime;
        /* NULL, 0 and all ones leave the time as it is. */
        if (ft == 0 || ft == 0xffffffffffffffffULL) {
            ts[i].tv_sec = 0;
            // UTIME_OMIT tells the kernel to skip this entry, and tv_sec is then ignored.
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            int64_t t = (int64_t) ft - EPOCH_1601;
            ts[i].tv_sec = t / 10000000;
            ts[i].tv_nsec = (long) (t % 10000000) * 100;
            // C++ division rounds toward zero, so times before 1970 leave a negative rest. For t =
            // -1 the result is 0 s and -100 ns, which becomes -1 s and 999999900 ns, the form the
            // kernel accepts.
            if (ts[i].tv_nsec < 0) {
                ts[i].tv_sec--;
                ts[i].tv_nsec += 1000000000;
            }
        }
    }

    trvc_handle_t *h = trvc_handle_get(hFile, TRVC_HANDLE_FILE);
    if (h == nullptr) {
        return FALSE;
    }
    int rc = futimens(h->fd, ts);
    int err = errno;
    trvc_handle_put(h);
    if (rc == -1) {
        trvc_set_errno_error(err);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI
FlushFileBuffers(HANDLE hFile)
{
    trvc_handle_t *h =
        trvc_handle_get(hFile, TRVC_HANDLE_FILE | TRVC_HANDLE_PIPE);
    if (h == nullptr) {
        return FALSE;
    }
    // fsync fails on pipes and terminals, so anything but a disk file counts as flushed.
    int rc = handle_type(h) == FILE_TYPE_DISK ? fsync(h->fd) : 0;
    int err = errno;
    trvc_handle_put(h);
    if (rc == -1) {
        trvc_set_errno_error(err);
        return FALSE;
    }
    return TRUE;
}

// Describes the name itself, so a dangling link still has attributes. Both a failed conversion and
// a missing file give INVALID_FILE_ATTRIBUTES with the last error set.
DWORD WINAPI
GetFileAttributesW(LPCWSTR lpFileName)
{
    host_name_s path;
    struct statx stx;
    if (!path.set(lpFileName) || !stat_path(path.p, &stx)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return trvc_file_attributes(stx.stx_mode, link_to_dir(path.p, stx));
}

BOOL WINAPI
GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                     LPVOID lpFileInformation)
{
    if (fInfoLevelId != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host_name_s path;
    struct statx stx;
    if (!path.set(lpFileName) || !stat_path(path.p, &stx)) {
        return FALSE;
    }

    auto *fa = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(lpFileInformation);
    fa->dwFileAttributes =
        trvc_file_attributes(stx.stx_mode, link_to_dir(path.p, stx));
    statx_filetime(birth(stx), &fa->ftCreationTime);
    statx_filetime(stx.stx_atime, &fa->ftLastAccessTime);
    statx_filetime(stx.stx_mtime, &fa->ftLastWriteTime);
    // Only regular files have a size here; for a link, stx_size would be the length of its target
    // text.
    uint64_t size = S_ISREG(stx.stx_mode) ? stx.stx_size : 0;
    fa->nFileSizeHigh = (DWORD) (size >> 32);
    fa->nFileSizeLow = (DWORD) size;
    return TRUE;
}

BOOL WINAPI
DeleteFileW(LPCWSTR lpFileName)
{
    host_name_s path;
    if (!path.set(lpFileName)) {
        return FALSE;
    }
    // unlink works on open files, so a conflict with an open handle must be found first to get the
    // Windows behaviour.
    if (trvc_sharing_violation(path.p)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(path.p) == -1) {
        trvc_set_path_errno_error(errno, path.p);
        return FALSE;
    }
    return TRUE;
}

// Moves by rename where possible and by copy and delete across file systems. With the delay flag
// it only records the request.
BOOL WINAPI
MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    bool delay = dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT;
    bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    bool copy = dwFlags & MOVEFILE_COPY_ALLOWED;
    bool sync = dwFlags & MOVEFILE_WRITE_THROUGH;

    // A missing target makes sense only for a delayed move. Past this check, and past the delayed
    // branch, to.p is therefore not null. The mask admits the four flags read above and rejects
    // the rest.
    if ((lpNewFileName == nullptr && !delay) || (delay && copy) ||
        (dwFlags & ~0xfu)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    host_name_s from, to;
    if (!from.set(lpExistingFileName) ||
        (lpNewFileName != nullptr && !to.set(lpNewFileName))) {
        return FALSE;
    }
    /* Scheduling touches no file, so an open file cannot stop it: that is
     * what it is for. */
    if (delay) {
        return record_pending(from.p, to.p);
    }

    if (trvc_sharing_violation(from.p) ||
        (to.p != nullptr && trvc_sharing_violation(to.p))) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }

    struct stat from_st, to_st;
    if (lstat(from.p, &from_st) == -1) {
        trvc_set_path_errno_error(errno, from.p);
        return FALSE;
    }

    int rc;
    if (replace) {
        /* Windows never replaces a directory, nor a file by one. */
        if (lstat(to.p, &to_st) == 0 &&
            (S_ISDIR(to_st.st_mode) || S_ISDIR(from_st.st_mode))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // rename replaces an existing target in one step, so other processes see either the old
        // file or the new one.
        rc = rename(from.p, to.p);
    } else {
        rc = rename_noreplace(from.p, to.p) ? 0 : -1;
    }

    // EXDEV means the two names lie on different file systems. Without the copy flag, or for a
    // directory, the error goes on to set_move_error.
    if (rc == -1 && errno == EXDEV && copy && !S_ISDIR(from_st.st_mode)) {
        if (!copy_file(from.p, to.p, replace, sync)) {
            return FALSE;
        }
        // The source goes only after the copy is complete. If it cannot be removed, the call fails
        // and both files remain.
        if (unlink(from.p) == -1) {
            trvc_set_errno_error(errno);
            return FALSE;
        }
        rc = 0;
    }

    if (rc == -1) {
        set_move_error(errno, from.p, to.p);
        return FALSE;
    }
    if (sync) {
        fsync_parent(to.p);
    }
    return TRUE;
}

// A plain move may cross file systems but fails if the target exists.
BOOL WINAPI
MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    return MoveFileExW(lpExistingFileName, lpNewFileName,
                       MOVEFILE_COPY_ALLOWED);
}

// The mode from the security attributes is further reduced by the umask. An existing name of any
// kind makes mkdir fail.
BOOL WINAPI
CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    host_name_s path;
    if (!path.set(lpPathName)) {
        return FALSE;
    }
    if (mkdir(path.p, trvc_security_create_mode(lpSecurityAttributes, true,
                                                0777)) == -1) {
        trvc_set_path_errno_error(errno, path.p);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI
RemoveDirectoryW(LPCWSTR lpPathName)
{
    host_name_s path;
    if (!path.set(lpPathName)) {
        return FALSE;
    }
    if (rmdir(path.p) == 0) {
        return TRUE;
    }

    // Kept because the lstat and stat calls below overwrite errno, and the last branch still needs
    // the first error.
    int err = errno;
    struct stat st, target;
    if (err == ENOTDIR && lstat(path.p, &st) == 0 && S_ISLNK(st.st_mode) &&
        stat(path.p, &target) == 0 && S_ISDIR(target.st_mode)) {
        /* a link to a directory is a directory link: it goes by itself */
        if (unlink(path.p) == 0) {
            return TRUE;
        }
        trvc_set_path_errno_error(errno, path.p);
    } else if (err == ENOTDIR && lstat(path.p, &st) == 0 &&
               !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
    } else if (err == EEXIST) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
    } else {
        trvc_set_path_errno_error(err, path.p);
    }
    return FALSE;
}

// Tries a stack buffer first and takes memory only for a long path. The length from
// trvc_windows_path serves directly as the size for the second call.
DWORD WINAPI
GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    char buf[512];
    size_t len = trvc_windows_path(".", buf, sizeof(buf));
    if (len == 0) {
        return 0;
    }
    char *name = buf;
    if (len >= sizeof(buf)) {
        name = static_cast<char *>(malloc(len));
        if (name == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The directory may have changed between the two calls, so the second result is checked as
        // well.
        if (trvc_windows_path(".", name, len) == 0) {
            free(name);
            return 0;
        }
    }
    DWORD n = to_utf16_answer(name, nBufferLength, lpBuffer);
    if (name != buf) {
        free(name);
    }
    return n;
}

BOOL WINAPI
SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    host_name_s path;
    if (!path.set(lpPathName)) {
        return FALSE;
    }
    if (chdir(path.p) == -1) {
        int err = errno;
        struct stat st;
        // ENOTDIR with a name that stat can reach means the last component is a file. If stat
        // fails too, an earlier component is at fault and the path mapping decides.
        if (err == ENOTDIR && stat(path.p, &st) == 0) {
            SetLastError(ERROR_DIRECTORY);
        } else {
            trvc_set_path_errno_error(err, path.p);
        }
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI
GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                 LPWSTR *lpFilePart)
{
    host_name_s path;
    // Wildcards are let through because this call only works on the text of the name; it need not
    // exist.
    if (!path.set(lpFileName, TRVC_PATH_WILDCARDS)) {
        return 0;
    }
    size_t need = trvc_windows_path(path.p, nullptr, 0);
    if (need == 0) {
        return 0;
    }
    char *full = static_cast<char *>(malloc(need));
    if (full == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (trvc_windows_path(path.p, full, need) == 0) {
        free(full);
        return 0;
    }

    DWORD n = to_utf16_answer(full, nBufferLength, lpBuffer);
    free(full);

    if (lpFilePart != nullptr) {
        *lpFilePart = nullptr;
        if (n != 0 && n < nBufferLength) {
            // Searches backwards for the last backslash. For "C:\a\b", n is 6 and the backslash is
            // found at i = 5, so the file part points to "b". For "C:\a\" i equals n, and there is
            // no file part.
            for (DWORD i = n; i > 0; i--) {
                if (lpBuffer[i - 1] == '\\') {
                    *lpFilePart = i < n ? lpBuffer + i : nullptr;
                    break;
                }
            }
        }
    }
    return n;
}

// Returns the name as given once stat has shown that it exists; no short names are expanded. The
// lengths follow the same rule as to_utf16_answer.
DWORD WINAPI
GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer)
{
    host_name_s path;
    struct stat st;
    if (!path.set(lpszShortPath)) {
        return 0;
    }
    if (stat(path.p, &st) == -1) {
        trvc_set_path_errno_error(errno, path.p);
        return 0;
    }
    size_t len = trvc_wcslen(lpszShortPath);
    if (lpszLongPath == nullptr || len + 1 > cchBuffer) {
        return (DWORD) (len + 1);
    }
    // memmove, because callers may pass the same buffer for both names. The extra unit copies the
    // terminator.
    memmove(lpszLongPath, lpszShortPath, (len + 1) * sizeof(WCHAR));
    return (DWORD) len;
}

DWORD WINAPI
GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    char *tmp = trvc_temp_dir();
    if (tmp == nullptr) {
        return 0;
    }
    size_t need = trvc_windows_path(tmp, nullptr, 0);
    // One byte more than needed, for the backslash that may be added. A name of 6 characters needs
    // 7 bytes; the backslash goes to index 6 and the terminator to index 7 of 8.
    char *name = need != 0 ? static_cast<char *>(malloc(need + 1)) : nullptr;
    if (name == nullptr || trvc_windows_path(tmp, name, need) == 0) {
        if (need != 0 && name == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        free(name);
        free(tmp);
        return 0;
    }
    size_t len = strlen(name);
    // Callers append a file name directly, so the result must end in a backslash; a root already
    // has one.
    if (name[len - 1] != '\\') {
        name[len] = '\\';
        name[len + 1] = '\0';
    }
    DWORD n = to_utf16_answer(name, nBufferLength, lpBuffer);
    free(name);
    free(tmp);
    return n;
}

BOOL WINAPI
GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                  LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                  LPDWORD lpTotalNumberOfClusters)
{
    host_name_s path;
    struct statvfs vfs;
    // Without a path the current directory chooses the file system.
    static const WCHAR dot[] = {'.', 0};
    if (!path.set(lpRootPathName != nullptr ? lpRootPathName : dot)) {
        return FALSE;
    }
    if (statvfs(path.p, &vfs) == -1) {
        trvc_set_path_errno_error(errno, path.p);
        return FALSE;
    }

    // Sectors are always reported as 512 bytes, so a cluster has at least that size. A fragment
    // size of 4096 gives 8 sectors per cluster.
    uint64_t cluster = vfs.f_frsize >= 512 ? vfs.f_frsize : 512;
    // The counts are 32 bits wide. A larger volume reports the maximum instead of a wrapped, much
    // smaller number.
    auto clip = [](uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : v; };
    if (lpSectorsPerCluster != nullptr) {
        *lpSectorsPerCluster = (DWORD) (cluster / 512);
    }
    if (lpBytesPerSector != nullptr) {
        *lpBytesPerSector = 512;
    }
    if (lpNumberOfFreeClusters != nullptr) {
        *lpNumberOfFreeClusters =
            (DWORD) clip((uint64_t) vfs.f_bavail * vfs.f_frsize / cluster);
    }
    if (lpTotalNumberOfClusters != nullptr) {
        *lpTotalNumberOfClusters =
            (DWORD) clip((uint64_t) vfs.f_blocks * vfs.f_frsize / cluster);
    }
    return TRUE;
}

// The 64-bit form of the query: the byte counts need neither clusters nor clipping. Each output
// may be null and is then skipped.
BOOL WINAPI
GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                    PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                    PULARGE_INTEGER lpTotalNumberOfBytes,
                    PULARGE_INTEGER lpTotalNumberOfFreeBytes)
{
    host_name_s path;
    struct statvfs vfs;
    static const WCHAR dot[] = {'.', 0};
    if (!path.set(lpDirectoryName != nullptr ? lpDirectoryName : dot)) {
        return FALSE;
    }
    if (statvfs(path.p, &vfs) == -1) {
        trvc_set_path_errno_error(errno, path.p);
        return FALSE;
    }
    if (lpFreeBytesAvailableToCaller != nullptr) {
        // f_bavail leaves out the blocks reserved for privileged processes, while the total free
        // count below uses f_bfree, which includes them. The first can therefore be smaller.
        lpFreeBytesAvailableToCaller->QuadPart =
            (uint64_t) vfs.f_bavail * vfs.f_frsize;
    }
    if (lpTotalNumberOfBytes != nullptr) {
        lpTotalNumberOfBytes->QuadPart = (uint64_t) vfs.f_blocks * vfs.f_frsize;
    }
    if (lpTotalNumberOfFreeBytes != nullptr) {
        lpTotalNumberOfFreeBytes->QuadPart =
            (uint64_t) vfs.f_bfree * vfs.f_frsize;
    }
    return TRUE;
}
}
