/*
 * FindFirstFileW and friends.  The folder is read and sorted at the first
 * call; each entry's information is taken as it is handed out.
 */

#include "errmap.h"
#include "fileobj.h"
#include "utf.h"
#include "compat_win32/strconv.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The state of one search, kept as the data of a TRVC_HANDLE_FIND handle whose fd is the open
// folder. The list of names is fixed when FindFirstFileW builds it: a file created later does not
// appear, and one deleted meanwhile is passed over by next_entry. It has no lock of its own.
struct find_s {
    char **names; /* sorted, each from malloc */
    size_t count;
    // Index of the first name not yet tried; equal to count once the search is used up.
    size_t next;
};

// Bytes of multibyte UTF-8 characters pass through unchanged, so accented letters match only in
// the same case.
char
fold(char c)
{
    return c >= 'A' && c <= 'Z' ? (char) (c + 32) : c;
}

/* The bytes of the UTF-8 character at s (at least 1). */
size_t
char_len(const char *s)
{
    size_t n = 1;
    // Continuation bytes have the form 10xxxxxx. The final NUL does not, so the scan ends there at
    // the latest, provided s itself is not at the NUL.
    while ((s[n] & 0xc0) == 0x80) {
        n++;
    }
    return n;
}

/* * and ? (one character) with ASCII case folding; iterative backtracking. */
bool
match(const char *pat, const char *name)
{
    // star is the pattern just after the last '*', resume the place in the name where that '*'
    // currently stops. Only the last '*' is ever widened; giving an earlier one more could not
    // help.
    const char *star = nullptr, *resume = nullptr;

    while (*name != '\0') {
        if (*pat == '*') {
            star = ++pat;
            resume = name;
        } else if (*pat == '?') {
            pat++;
            name += char_len(name);
        } else if (*pat != '\0' && fold(*pat) == fold(*name)) {
            pat++;
            name++;
        } else if (star != nullptr) {
            // Mismatch: let the last '*' take one more character and retry. With "*ab" and "aab",
            // 'b' fails against the second 'a', resume moves to index 1, and "ab" then matches.
            pat = star;
            resume += char_len(resume);
            name = resume;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern must be able to match nothing.
    while (*pat == '*') {
        pat++;
    }
    return *pat == '\0';
}

/* Windows' reading: "*.*" is every name, "name.*" also takes "name". */
bool
match_dos(const char *pat, const char *name)
{
    if (strcmp(pat, "*.*") == 0 || match(pat, name)) {
        return true;
    }
    size_t len = strlen(pat);
    // Only for names without a dot: "read*.*" is cut to "read*", which accepts "readme".
    if (len >= 2 && pat[len - 2] == '.' && pat[len - 1] == '*' &&
        strchr(name, '.') == nullptr) {
        char *base = strndup(pat, len - 2);
        bool ok = base != nullptr && match(base, name);
        free(base);
        return ok;
    }
    return false;
}

int
by_name(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, hence the extra dereference. The order is by
    // byte, so "B" sorts before "a".
    return strcmp(*static_cast<char *const *>(a),
                  *static_cast<char *const *>(b));
}

void
free_find(find_s *f)
{
    // Only the first count slots hold strings. names may still be null when nothing matched, which
    // free accepts.
    for (size_t i = 0; i < f->count; i++) {
        free(f->names[i]);
    }
    free(f->names);
    free(f);
}

// Runs from destroy when the last reference is dropped. The folder's descriptor is closed there
// afterwards, so it must not be closed here.
void
find_close(trvc_handle_t *h)
{
    free_find(static_cast<find_s *>(h->data));
}

/* Fills the record of name in the folder dirfd; false when it is gone. */
bool
fill(int dirfd, const char *name, WIN32_FIND_DATAW *fd)
{
    struct statx stx;
    struct stat target;
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &stx) == -1) {
        return false;
    }

    bool link = S_ISLNK(stx.stx_mode);
    // The first query describes the link itself; this one follows it. A dangling link fails here
    // and counts as not leading to a folder.
    bool to_dir = link && fstatat(dirfd, name, &target, 0) == 0 &&
                  S_ISDIR(target.st_mode);
    // Not every file system records a birth time; stx_mask tells whether it was filled in, and the
    // modification time stands in otherwise.
    const struct statx_timestamp &born =
        (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;

    memset(fd, 0, sizeof(*fd));
    fd->dwFileAttributes = trvc_file_attributes(stx.stx_mode, to_dir);
    trvc_filetime(born.tv_sec, born.tv_nsec, &fd->ftCreationTime);
    trvc_filetime(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec,
                  &fd->ftLastAccessTime);
    trvc_filetime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec,
                  &fd->ftLastWriteTime);
    // Anything but a regular file reports size 0. A 5 GiB file (0x140000000) gives high 1 and low
    // 0x40000000.
    uint64_t size = S_ISREG(stx.stx_mode) ? stx.stx_size : 0;
    fd->nFileSizeHigh = (DWORD) (size >> 32);
    fd->nFileSizeLow = (DWORD) size;
    fd->dwReserved0 = link ? IO_REPARSE_TAG_SYMLINK : 0;

    /* Names that are not UTF-8 show with U+FFFD; they cannot be longer. */
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, fd->cFileName, MAX_PATH) ==
        0) {
        fd->cFileName[0] = 0;
    }
    return true;
}

/* Hands out the next entry that still exists. */
bool
next_entry(trvc_handle_t *h, WIN32_FIND_DATAW *fd)
{
    auto *f = static_cast<find_s *>(h->data);
    while (f->next < f->count) {
        // next advances even when fill fails, so a vanished entry is tried once and the loop goes
        // on.
        if (fill(h->fd, f->names[f->next++], fd)) {
            return true;
        }
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
}

/* Reads the matching names of the folder dirfd, sorted. */
find_s *
read_folder(int dirfd, const char *pat, bool root)
{
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and dirfd
    // stays open for the later fill calls.
    int fd = dup(dirfd);
    DIR *dir = fd == -1 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        // Must come before close, which may overwrite errno.
        trvc_set_errno_error(errno);
        if (fd != -1) {
            close(fd);
        }
        return nullptr;
    }

    auto *f = static_cast<find_s *>(calloc(1, sizeof(find_s)));
    size_t room = 0;
    bool ok = f != nullptr;

    for (struct dirent *de; ok && (de = readdir(dir)) != nullptr;) {
        const char *name = de->d_name;
        bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
        // The root folder lists no "." or ".." entries, as on Windows.
        if ((dots && root) || !match_dos(pat, name)) {
            continue;
        }
        if (f->count == room) {
            room = room != 0 ? room * 2 : 32;
            auto **more =
                static_cast<char **>(realloc(f->names, room * sizeof(char *)));
            if (more == nullptr) {
                ok = false;
                break;
            }
            // Replaced only after realloc succeeded; on failure the old array is still in f for
            // free_find.
            f->names = more;
        }
        f->names[f->count] = strdup(name);
        if (f->names[f->count] == nullptr) {
            ok = false;
            break;
        }
        f->count++;
    }
    closedir(dir);

    if (!ok) {
        if (f != nullptr) {
            free_find(f);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (f->count > 1) {
        qsort(f->names, f->count, sizeof(char *), by_name);
    }
    // No match is not an error here: the list is just empty, and FindFirstFileW notices when
    // next_entry finds nothing.
    return f;
}

} // namespace

extern "C" {

HANDLE WINAPI
FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    char buf[512];
    char *path =
        trvc_host_path(lpFileName, buf, sizeof(buf), TRVC_PATH_WILDCARDS);
    if (path == nullptr) {
        return INVALID_HANDLE_VALUE;
    }

    HANDLE result = INVALID_HANDLE_VALUE;
    char *slash = strrchr(path, '/');
    const char *pat = slash != nullptr ? slash + 1 : path;
    bool wild = strpbrk(pat, "*?") != nullptr;
    const char *dirname = ".";
    int dirfd = -1;
    find_s *f = nullptr;
    trvc_handle_t *h;

    if (slash != nullptr) {
        *slash = '\0';
        // Cutting "/x" at its slash leaves an empty path, so the root is named explicitly. "/a/b*"
        // gives folder "/a" and pattern "b*"; a name without a slash is sought in ".".
        dirname = slash == path ? "/" : path;
    }

    // Wildcards are accepted in the last component only.
    if (strpbrk(dirname, "*?") != nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        goto done;
    }
    if (*pat == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND); /* "folder\" names no entry */
        goto done;
    }

    dirfd = open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd == -1) {
        int err = errno;
        // A missing folder is reported differently from a missing file inside an existing one.
        SetLastError(err == ENOENT || err == ENOTDIR
                         ? ERROR_PATH_NOT_FOUND
                         : trvc_errno_to_error(err));
        goto done;
    }

    if (wild) {
        f = read_folder(dirfd, pat, strcmp(dirname, "/") == 0);
        if (f == nullptr) {
            goto done;
        }
    } else {
        struct stat st;
        // A plain name is looked up directly, without reading the folder or the case folding of
        // match. Not following links lets a dangling link be found.
        if (fstatat(dirfd, pat, &st, AT_SYMLINK_NOFOLLOW) == -1) {
            SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                         : trvc_errno_to_error(errno));
            goto done;
        }
        f = static_cast<find_s *>(calloc(1, sizeof(find_s)));
        char **names = static_cast<char **>(malloc(sizeof(char *)));
        char *name = strdup(pat);
        if (f == nullptr || names == nullptr || name == nullptr) {
            free(f);
            free(names);
            free(name);
            f = nullptr;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            goto done;
        }
        names[0] = name;
        f->names = names;
        f->count = 1;
    }

    // On success the handle owns both dirfd and f; on failure it has taken neither, and both are
    // released here.
    h = trvc_handle_create(TRVC_HANDLE_FIND, dirfd, f, find_close);
    if (h == nullptr) {
        free_find(f);
        goto done;
    }
    dirfd = -1; /* the handle owns it now */

    if (!next_entry(h, lpFindFileData)) {
        trvc_handle_close(h);
        // Set after the close, replacing the ERROR_NO_MORE_FILES left by next_entry: a first call
        // without a result reports a missing file.
        SetLastError(ERROR_FILE_NOT_FOUND);
        goto done;
    }
    result = trvc_handle_value(h);

done:
    if (dirfd != -1) {
        close(dirfd);
    }
    if (path != buf) {
        free(path);
    }
    return result;
}

BOOL WINAPI
FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    // The reference keeps the list and the folder open during next_entry, even if another thread
    // closes the handle meanwhile.
    trvc_handle_t *h = trvc_handle_get(hFindFile, TRVC_HANDLE_FIND);
    if (h == nullptr) {
        return FALSE;
    }
    /* One search is not walked by two threads at once, as on Windows. */
    bool ok = next_entry(h, lpFindFileData);
    trvc_handle_put(h);
    return ok;
}

BOOL WINAPI
FindClose(HANDLE hFindFile)
{
    trvc_handle_t *h = trvc_handle_get(hFindFile, TRVC_HANDLE_FIND);
    if (h == nullptr) {
        return FALSE;
    }
    // This drops the reference held since creation, and the put below the one just taken: refs go
    // 2, 1, 0, and the last step frees the search. The put is needed even when the close fails.
    BOOL ok = trvc_handle_close(h);
    trvc_handle_put(h);
    return ok;
}
}
