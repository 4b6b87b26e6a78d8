#ifndef COMPAT_WIN32_SRC_FILEOBJ_H
#define COMPAT_WIN32_SRC_FILEOBJ_H

/* File handles and Windows path names, for every area of the layer. */

#include "handle.h"
#include "compat_win32/file.h"

#include <sys/stat.h>

#include <atomic>

extern "C" {

/* What a TRVC_HANDLE_FILE handle keeps in data. */
typedef struct {
    DWORD type; /* FILE_TYPE_* */
    bool is_dir;
    bool append;       /* FILE_APPEND_DATA without write access */
    char *delete_path; /* FILE_FLAG_DELETE_ON_CLOSE: host name, malloc */
    int std_fd;        /* 0, 1 or 2 for a standard stream, else -1 */
    /*
     * A file opened for reading keeps the status taken when it was opened,
     * and its first GetFileInformationByHandle answers from it instead of
     * asking the file system again a moment later.  A read or a second query
     * drops it: from then on the status is always asked afresh.
     */
    std::atomic<bool> opened_valid;
    struct statx opened;
} trvc_file_t;

/*
 * A file handle for an open descriptor (a pipe end, an inherited file):
 * fd belongs to the handle from now on, also when nullptr is returned.
 * append as for FILE_APPEND_DATA.
 */
HANDLE trvc_file_handle_from_fd(int fd, bool append);

/* A new handle of the standard stream std_fd (0, 1 or 2), which is never
 * closed with it; nullptr with the error set when the stream is not open. */
HANDLE trvc_std_file_handle(int std_fd);

/* The descriptor of a file handle (no reference kept), or -1 with
 * ERROR_INVALID_HANDLE. */
int trvc_file_fd(HANDLE h);

#define TRVC_PATH_WILDCARDS 0x1 /* * and ? allowed (FindFirstFileW) */

/*
 * The host name (UTF-8) of a Windows name, following the rules of file.h.
 * The result is buf when it fits in size bytes, else memory from malloc
 * (free it when it is not buf), or nullptr with the error set.
 */
char *trvc_host_path(LPCWSTR name, char *buf, size_t size, unsigned flags);
char *trvc_host_path_utf8(const char *name, char *buf, size_t size,
                          unsigned flags);

/*
 * The absolute host name of a host name, with "." and ".." resolved by name
 * (as Windows does); memory from malloc, or nullptr with the error set.
 */
char *trvc_abs_path(const char *host);

/*
 * The Windows form ("C:\a\b") of a host name, made absolute against the
 * current directory, into out (size bytes with the NUL).  Returns the
 * length, or the size needed (with the NUL) when it does not fit, or 0 with
 * the error set.
 */
size_t trvc_windows_path(const char *host, char *out, size_t size);

/* The temporary folder in host form, without a final slash (TMP, TEMP,
 * TMPDIR, else /tmp); memory from malloc, or nullptr with the error set. */
char *trvc_temp_dir(void);

/* Fills a FILETIME from a POSIX time. */
void trvc_filetime(int64_t sec, long nsec, FILETIME *ft);

/* Attributes of a file of this mode (lstat), following file.h. */
DWORD trvc_file_attributes(unsigned mode, bool link_to_dir);

/* Console area: the standard handle h of std_fd is being closed. */
void trvc_std_handle_closed(int std_fd, HANDLE h);

/* Whether the test hook TARVO_SHARING_VIOLATION holds this host name. */
bool trvc_sharing_violation(const char *host);
}

#endif
