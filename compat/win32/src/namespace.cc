/* The machine-wide namespace of named kernel objects: see namespace.h. */

#include "namespace.h"
#include "errmap.h"
#include "compat_win32/errors.h"
#include "compat_win32/mapping.h"

#include <dirent.h>
#include <mutex>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_ENCODED = 200; /* longer names are shortened + hashed */
constexpr size_t KEEP_ENCODED = 150;

/*
 * The object folder of the calling user: "trvc-<uid>" in /dev/shm (or /tmp
 * where that is missing), mode 0700.  Nobody else can enter it, so no other
 * local user can plant, open, signal or lock an object of ours.
 *
 * That name can be predicted: another user may make it first.  A folder of
 * that name that is not ours alone (another owner, a link, open to others)
 * is never used; the user's objects then live in "trvc-<uid>-XXXXXX" beside
 * it, a name nobody can know in advance, made with mkdtemp.  Every process
 * of the user finds the same one again: the first, in name order, that is
 * a folder of ours with mode 0700 (one that another user makes can never
 * pass that check).  The first use in a process says so on standard error,
 * so that the squatted name is seen.  An empty string when no folder
 * serves: ERROR_ACCESS_DENIED for every name.
 */
struct object_dir_t {
    uid_t uid = (uid_t) -1;
    char path[96] = "";
};

std::mutex dir_lock;
object_dir_t dir_cache;

bool
dir_is_private(const char *path, uid_t uid)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

/* The first private "<name>-XXXXXX" folder of base, in name order. */
bool
find_private_dir(const char *base, const char *name, uid_t uid, char *path,
                 size_t size)
{
    DIR *d = opendir(base);
    if (d == nullptr) {
        return false;
    }
    size_t n = strlen(name);
    char best[sizeof(dir_cache.path)] = "";
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, name, n) != 0 || e->d_name[n] != '-' ||
            strlen(e->d_name + n + 1) != 6) {
            continue;
        }
        if (best[0] != '\0' && strcmp(e->d_name, best) >= 0) {
            continue;
        }
        char full[sizeof(dir_cache.path)];
        if ((size_t) snprintf(full, sizeof(full), "%s/%s", base, e->d_name) >=
                sizeof(full) ||
            !dir_is_private(full, uid)) {
            continue;
        }
        memcpy(best, e->d_name, n + 8); /* "<name>-XXXXXX" and its NUL */
    }
    closedir(d);
    if (best[0] == '\0') {
        return false;
    }
    snprintf(path, size, "%s/%s", base, best);
    return true;
}

/* The folder beside a squatted one: found again, or made. */
bool
squatted_dir(const char *base, uid_t uid, char *path, size_t size)
{
    char name[32];
    snprintf(name, sizeof(name), "trvc-%lu", (unsigned long) uid);

    if (!find_private_dir(base, name, uid, path, size)) {
        char tmpl[sizeof(dir_cache.path)];
        snprintf(tmpl, sizeof(tmpl), "%s/%s-XXXXXX", base, name);
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        /* two processes that made one each at once agree on the first */
        if (!find_private_dir(base, name, uid, path, size)) {
            return false;
        }
        if (strcmp(path, tmpl) != 0) {
            rmdir(tmpl);
        }
    }

    fprintf(stderr,
            "the folder \"%s/%s\" is not this user's own: named objects "
            "are kept in \"%s\"\n",
            base, name, path);
    return true;
}

const char *
object_dir()
{
    uid_t uid = geteuid();

    std::lock_guard<std::mutex> guard(dir_lock);
    if (dir_cache.uid == uid && dir_cache.path[0] != '\0') {
        return dir_cache.path;
    }

    struct stat st;
    const char *base = "/tmp";
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
        access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    }

    char path[sizeof(dir_cache.path)];
    snprintf(path, sizeof(path), "%s/trvc-%lu", base, (unsigned long) uid);
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return "";
    }
    if (!dir_is_private(path, uid) &&
        !squatted_dir(base, uid, path, sizeof(path))) {
        return "";
    }
    dir_cache.uid = uid;
    memcpy(dir_cache.path, path, sizeof(path));
    return dir_cache.path;
}

uint64_t
fnv1a(const char *s, uint64_t h)
{
    for (; *s; s++) {
        h ^= (unsigned char) *s;
        h *= 0x100000001b3ULL;
    }
    return h;
}

char *
put_hex(char *p, uint64_t v)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 60; i >= 0; i -= 4) {
        *p++ = hex[(v >> i) & 0xf];
    }
    return p;
}

bool
plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

/* Takes the namespace lock: a descriptor to close, or -1 (errno set). */
int
ns_lock()
{
    char path[TRVC_NS_PATH_LEN];
    const char *dir = object_dir();
    size_t n = strlen(dir);
    if (n == 0) {
        errno = EACCES;
        return -1;
    }
    memcpy(path, dir, n);
    memcpy(path + n, "/trvc.ns.lock", sizeof("/trvc.ns.lock"));

    /* A descriptor of its own each time: flock belongs to the open file
     * description, which threads and forked children would share. */
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

/* An open-file-description lock over the whole file, without waiting. */
int
ofd_lock(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

/* Whether some description other than fd's holds a lock on the file. */
bool
held_elsewhere(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        return true; /* cannot tell: keep the object */
    }
    return fl.l_type != F_UNLCK;
}

/*
 * Removes the object files that nobody holds any more: those of processes
 * that died holding the last reference, which would otherwise keep their
 * memory until their name is used again.  Runs under the namespace lock,
 * so no object is half made or half opened.
 */
void
sweep()
{
    DIR *dir = opendir(object_dir());
    if (dir == nullptr) {
        return;
    }

    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        if (strncmp(de->d_name, "trvc.obj.", 9) != 0) {
            continue;
        }
        int fd = openat(dirfd(dir), de->d_name,
                        O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        if (!held_elsewhere(fd)) {
            unlinkat(dirfd(dir), de->d_name, 0);
        }
        close(fd);
    }

    closedir(dir);
}

bool
owned_by_caller(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

/* The file holds the header and, for a mapping, all its contents. */
bool
fits_file(int fd, const trvc_ns_header_t *hdr)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t) TRVC_NS_HEADER_SIZE) {
        return false;
    }
    uint64_t room = (uint64_t) st.st_size - TRVC_NS_HEADER_SIZE;
    return hdr->kind != TRVC_NS_MAPPING || hdr->size <= room;
}

bool
same_file(int fd, const struct stat *st)
{
    struct stat st2;
    return fstat(fd, &st2) == 0 && st2.st_dev == st->st_dev &&
           st2.st_ino == st->st_ino;
}

} // namespace

extern "C" {

DWORD
trvc_ns_path(const char *name, char path[TRVC_NS_PATH_LEN])
{
    if (strncmp(name, "Local\\", 6) == 0) {
        name += 6;
    }

    const char *rest = name;
    if (strncmp(rest, "Global\\", 7) == 0) {
        rest += 7;
    }
    if (strchr(rest, '\\') != nullptr) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (*name == '\0') {
        return ERROR_INVALID_NAME;
    }

    /* MAX_PATH counts UTF-16 units; a UTF-8 lead byte starts each
     * character, and a 4-byte one needs two units. */
    size_t units = 0;
    for (const unsigned char *p = (const unsigned char *) name; *p; p++) {
        if ((*p & 0xc0) != 0x80) {
            units += (*p >= 0xf0) ? 2 : 1;
        }
    }
    if (units > MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }

    static const char hex[] = "0123456789ABCDEF";
    char enc[MAX_ENCODED + 4];
    size_t len = 0;
    bool shortened = false;
    for (const unsigned char *p = (const unsigned char *) name; *p; p++) {
        if (len + 3 > MAX_ENCODED) {
            shortened = true;
            break;
        }
        if (plain(*p)) {
            enc[len++] = (char) *p;
        } else {
            enc[len++] = '%';
            enc[len++] = hex[*p >> 4];
            enc[len++] = hex[*p & 0xf];
        }
    }
    if (shortened) {
        /* '~' never appears in an escaped name: no clash with short ones */
        len = KEEP_ENCODED;
        enc[len++] = '~';
    }

    const char *dir = object_dir();
    size_t n = strlen(dir);
    if (n == 0) {
        return ERROR_ACCESS_DENIED;
    }
    char *p = path;
    memcpy(p, dir, n);
    p += n;
    memcpy(p, "/trvc.obj.", 10);
    p += 10;
    memcpy(p, enc, len);
    p += len;
    if (shortened) {
        p = put_hex(p, fnv1a(name, 0xcbf29ce484222325ULL));
        p = put_hex(p, fnv1a(name, 0x84222325cbf29ce4ULL));
    }
    *p = '\0';
    return 0;
}

int
trvc_ns_open(const char *path, uint32_t kind, BOOL create, trvc_ns_init_pt init,
             void *arg, trvc_ns_header_t *hdr, BOOL *created)
{
    *created = FALSE;

    int ns = ns_lock();
    if (ns < 0) {
        trvc_set_errno_error(errno);
        return -1;
    }

    DWORD err = 0;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);

    if (fd >= 0) {
        if (!held_elsewhere(fd)) {
            /* every holder is gone (a crashed process, or a creator that
             * died half-way): the object is stale */
            unlink(path);
            close(fd);
            fd = -1;

        } else if (ofd_lock(fd, F_RDLCK) != 0) {
            err = trvc_errno_to_error(errno);

        } else if (!owned_by_caller(fd)) {
            /* not made by this user: never trusted, whatever it holds */
            err = ERROR_ACCESS_DENIED;

        } else if (pread(fd, hdr, sizeof(*hdr), 0) != (ssize_t) sizeof(*hdr) ||
                   hdr->magic != TRVC_NS_MAGIC || hdr->kind != kind) {
            /* Windows: the name belongs to an object of another type */
            err = ERROR_INVALID_HANDLE;

        } else if (!fits_file(fd, hdr)) {
            /* a file shorter than its header says would fault when used */
            err = ERROR_FILE_INVALID;
        }

        if (err != 0) {
            close(fd);
            fd = -1;
            goto done;
        }

    } else if (errno != ENOENT) {
        err = trvc_errno_to_error(errno);
        goto done;
    }

    if (fd >= 0) {
        goto done;
    }

    if (!create) {
        err = ERROR_FILE_NOT_FOUND;
        goto done;
    }

    sweep();

    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = trvc_errno_to_error(errno);
        goto done;
    }

    memset(hdr, 0, sizeof(*hdr));
    hdr->magic = TRVC_NS_MAGIC;
    hdr->kind = kind;

    if (ftruncate(fd, TRVC_NS_HEADER_SIZE) != 0) {
        err = trvc_errno_to_error(errno);
    } else if (init != nullptr) {
        err = init(fd, hdr, arg);
    }
    if (err == 0 &&
        pwrite(fd, hdr, sizeof(*hdr), 0) != (ssize_t) sizeof(*hdr)) {
        err = trvc_errno_to_error(errno);
    }
    if (err == 0 && ofd_lock(fd, F_RDLCK) != 0) {
        err = trvc_errno_to_error(errno);
    }
    if (err != 0) {
        unlink(path);
        close(fd);
        fd = -1;
        goto done;
    }
    *created = TRUE;

done:
    close(ns);
    if (fd < 0) {
        SetLastError(err);
    }
    return fd;
}

void
trvc_ns_close(int fd, const char *path)
{
    int saved = errno;
    int ns = ns_lock();

    struct stat st;
    bool have = fstat(fd, &st) == 0;
    close(fd);

    if (ns < 0) {
        /* left for the next open of its name or the next creation,
         * which find it without holders */
        errno = saved;
        return;
    }

    int fd2 = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd2 >= 0) {
        if (have && same_file(fd2, &st) && !held_elsewhere(fd2)) {
            unlink(path);
        }
        close(fd2);
    }

    close(ns);
    errno = saved;
}
}
