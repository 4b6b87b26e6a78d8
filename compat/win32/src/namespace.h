#ifndef COMPAT_WIN32_SRC_NAMESPACE_H
#define COMPAT_WIN32_SRC_NAMESPACE_H

/*
 * The machine-wide namespace of named kernel objects (file mappings now;
 * events, mutexes and semaphores use it the same way).
 *
 * Every named object is one file in the calling user's object folder
 * ("trvc-<uid>" in /dev/shm, or in /tmp where that is missing; mode 0700 and
 * owned by the user, or it is not used), named "trvc.obj." and the escaped
 * object name.  An object file that the caller does not own, or that is
 * shorter than its header says, is refused (ERROR_ACCESS_DENIED,
 * ERROR_FILE_INVALID).
 * Its first TRVC_NS_HEADER_SIZE bytes hold the trvc_ns_header_t and the
 * kind's own state; a file mapping keeps its contents after them.
 *
 * Lifetime is Windows': the object lives while any process holds a
 * reference (a handle or a view), and its name goes with the last one.  A
 * reference is an open descriptor of the file holding an open-file-
 * description read lock (F_OFD_SETLK); the kernel drops it when the
 * descriptor is closed or its process dies, so a crashed holder never keeps
 * an object alive and a new process that happens to get an old pid cannot
 * inherit anything.  Creating, opening and dropping the last reference are
 * serialised by a lock on the namespace's lock file (flock, also released
 * by the kernel on death); an object file that nobody holds any more is
 * stale and is removed by the next open of its name or the next creation
 * of any object.
 *
 * The namespace is per user: objects of one user are never found by another.
 * Names are case-sensitive, as Windows compares them; "Local\" is the
 * process's own session and is dropped, "Global\" stays part of the name;
 * any other backslash is ERROR_PATH_NOT_FOUND, as Windows has no such
 * folder; names longer than MAX_PATH are ERROR_FILENAME_EXCED_RANGE.
 */

#include "compat_win32/base.h"

extern "C" {

#define TRVC_NS_HEADER_SIZE 4096
#define TRVC_NS_MAGIC 0x4f4e5654 /* "TVNO" */

/* Object kinds; one name belongs to one kind at a time, as on Windows. */
enum trvc_ns_kind_e : uint32_t {
    TRVC_NS_MAPPING = 1,
    TRVC_NS_EVENT = 2,
    TRVC_NS_MUTEX = 3,
    TRVC_NS_SEMAPHORE = 4
};

typedef struct {
    uint32_t magic;
    uint32_t kind;
    uint64_t size;    /* a mapping's size in bytes */
    uint32_t protect; /* a mapping's PAGE_* protection */
    uint32_t reserved;
    /* the kind's own state follows, up to TRVC_NS_HEADER_SIZE */
} trvc_ns_header_t;

/*
 * Formats a new object file (already TRVC_NS_HEADER_SIZE bytes of zeros)
 * before any other process can see it: writes the rest of the header and
 * grows the file as the kind needs.  Returns 0 or a Windows error code.
 */
typedef DWORD (*trvc_ns_init_pt)(int fd, trvc_ns_header_t *hdr, void *arg);

/* The largest host path of an object file, NUL included. */
#define TRVC_NS_PATH_LEN 320

/*
 * Builds the host path of the object file of name (UTF-8).  Returns 0, or
 * ERROR_PATH_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE or ERROR_INVALID_NAME.
 * An empty name is invalid here: callers treat "" as an unnamed object.
 */
DWORD trvc_ns_path(const char *name, char path[TRVC_NS_PATH_LEN]);

/*
 * Opens the object named by path with a reference held, or creates it when
 * create is set and no live object has the name.  On success returns the
 * descriptor (close-on-exec, read-write) and fills *hdr; *created tells
 * whether the object is new.  An existing object of another kind gives
 * ERROR_INVALID_HANDLE; a missing one without create ERROR_FILE_NOT_FOUND.
 * On failure returns -1 with the last error set.
 */
int trvc_ns_open(const char *path, uint32_t kind, BOOL create,
                 trvc_ns_init_pt init, void *arg, trvc_ns_header_t *hdr,
                 BOOL *created);

/*
 * Drops the reference of fd (closing it); when it was the last reference
 * of any process, the name is removed.
 */
void trvc_ns_close(int fd, const char *path);
}

#endif
