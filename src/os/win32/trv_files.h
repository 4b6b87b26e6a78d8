#ifndef TRV_FILES_H_INCLUDED
#define TRV_FILES_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/*
 * Files by UTF-8 name over the wide Windows calls. Operations that answer
 * like a Windows success flag return nonzero on success and TRV_FILE_ERROR
 * with the system error set on failure; handle-returning operations return
 * TRV_INVALID_FILE on failure.
 */

typedef HANDLE trv_fd_t;
typedef BY_HANDLE_FILE_INFORMATION trv_file_info_t;
typedef uint64_t trv_file_uniq_t;

struct trv_file_s {
    trv_fd_t fd;
    trv_str_t name;
    trv_file_info_t info;

    /* the caller's idea of the position, advanced by reads and writes */
    trv_off_t offset;
    trv_off_t sys_offset;

    trv_log_t *log;

    unsigned valid_info : 1;
    unsigned directio : 1;
};

typedef struct {
    u_char *name;
    size_t size;
    void *addr;
    trv_fd_t fd;
    HANDLE handle;
    trv_log_t *log;
} trv_file_mapping_t;

typedef struct {
    HANDLE dir;
    WIN32_FIND_DATAW finddata;

    /* UTF-8 name of the current entry, heap memory owned by the listing */
    u_char *name;
    size_t namelen;
    size_t allocated;

    unsigned valid_info : 1;
    unsigned type : 1;
    /* the first entry was fetched by trv_open_dir */
    unsigned ready : 1;
} trv_dir_t;

typedef struct {
    HANDLE dir;
    WIN32_FIND_DATAW finddata;

    /* the first match is pending */
    unsigned ready : 1;
    /* a pattern without matches is not an error */
    unsigned test : 1;
    unsigned no_match : 1;
    /* the matches come from the files a worker was handed */
    unsigned held : 1;

    u_char *pattern;
    /* the current match: directory part of the pattern plus file name */
    trv_str_t name;
    /* length of the pattern's directory part, last slash included */
    size_t last;
    trv_log_t *log;
} trv_glob_t;

#define TRV_INVALID_FILE INVALID_HANDLE_VALUE
#define TRV_FILE_ERROR 0

/* Access modes and creation dispositions of trv_open_file. */
#define TRV_FILE_RDONLY GENERIC_READ
#define TRV_FILE_WRONLY GENERIC_WRITE
#define TRV_FILE_RDWR (GENERIC_READ | GENERIC_WRITE)
#define TRV_FILE_APPEND (FILE_APPEND_DATA | SYNCHRONIZE)
#define TRV_FILE_NONBLOCK 0

#define TRV_FILE_CREATE_OR_OPEN OPEN_ALWAYS
#define TRV_FILE_OPEN OPEN_EXISTING
#define TRV_FILE_TRUNCATE CREATE_ALWAYS

#define TRV_FILE_DEFAULT_ACCESS 0
#define TRV_FILE_OWNER_ACCESS 0

trv_fd_t trv_open_file(u_char *name, trv_uint_t mode, trv_uint_t create,
                       trv_uint_t access);
#define trv_open_file_n "CreateFile()"

trv_fd_t trv_open_tempfile(u_char *name, trv_uint_t persistent,
                           trv_uint_t access);
#define trv_open_tempfile_n "CreateFile()"

#define trv_close_file CloseHandle
#define trv_close_file_n "CloseHandle()"

ssize_t trv_read_file(trv_file_t *file, u_char *buf, size_t size,
                      trv_off_t offset);
#define trv_read_file_n "ReadFile()"

ssize_t trv_write_file(trv_file_t *file, u_char *buf, size_t size,
                       trv_off_t offset);
#define trv_write_file_n "WriteFile()"

ssize_t trv_write_chain_to_file(trv_file_t *file, trv_chain_t *cl,
                                trv_off_t offset, trv_pool_t *pool);

ssize_t trv_read_fd(trv_fd_t fd, void *buf, size_t size);
#define trv_read_fd_n "ReadFile()"

ssize_t trv_write_fd(trv_fd_t fd, void *buf, size_t size);
#define trv_write_fd_n "WriteFile()"

/* Converts the text in place to the console's code page, then writes. */
ssize_t trv_write_console(trv_fd_t fd, void *buf, size_t size);

#define trv_linefeed(p)                                                        \
    do {                                                                       \
        *p++ = CR;                                                             \
        *p++ = LF;                                                             \
    } while (0)
#define TRV_LINEFEED_SIZE 2
#define TRV_LINEFEED CRLF

trv_int_t trv_delete_file(u_char *name);
/* whether a file may be made under the name: the checks of the moves and
   deletes (no device name, stream, trailing dot or space) */
trv_int_t trv_file_name_usable(u_char *name);
#define trv_delete_file_n "DeleteFile()"

/* Never replaces an existing target. */
trv_int_t trv_rename_file(u_char *from, u_char *to);
#define trv_rename_file_n "MoveFile()"

/* Replaces an existing target; returns 0 or the system error. */
trv_err_t trv_win32_rename_file(trv_str_t *from, trv_str_t *to, trv_log_t *log);

trv_int_t trv_set_file_time(u_char *name, trv_fd_t fd, time_t s);
#define trv_set_file_time_n "SetFileTime()"

/* Fills attributes, the three times and the size only. */
trv_int_t trv_file_info(u_char *name, trv_file_info_t *fi);
#define trv_file_info_n "GetFileAttributesEx()"

#define trv_fd_info(fd, fi) GetFileInformationByHandle(fd, fi)
#define trv_fd_info_n "GetFileInformationByHandle()"

#define trv_link_info(name, fi) trv_file_info(name, fi)
#define trv_link_info_n "GetFileAttributesEx()"

/* FILETIME: 100-ns units since 1601; 116444736000000000 is 1970. */
#define TRV_FILETIME_1970 116444736000000000LL

#define trv_filetime_to_time(high, low)                                        \
    ((time_t) (((((int64_t) (high)) << 32) | (low)) - TRV_FILETIME_1970) /     \
     10000000)

#define trv_is_dir(fi)                                                         \
    (((fi)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
#define trv_is_file(fi)                                                        \
    (((fi)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
#define trv_is_link(fi) 0
#define trv_is_exec(fi) 0

#define trv_file_access(fi) 0

#define trv_file_size(fi)                                                      \
    ((trv_off_t) ((((uint64_t) (fi)->nFileSizeHigh) << 32) |                   \
                  (fi)->nFileSizeLow))
#define trv_file_fs_size(fi) trv_file_size(fi)

#define trv_file_uniq(fi)                                                      \
    ((trv_file_uniq_t) ((((uint64_t) (fi)->nFileIndexHigh) << 32) |            \
                        (fi)->nFileIndexLow))

#define trv_file_mtime(fi)                                                     \
    trv_filetime_to_time((fi)->ftLastWriteTime.dwHighDateTime,                 \
                         (fi)->ftLastWriteTime.dwLowDateTime)

trv_int_t trv_create_file_mapping(trv_file_mapping_t *fm);
void trv_close_file_mapping(trv_file_mapping_t *fm);

/* Paths keep the form they were given. */
u_char *trv_realpath(u_char *path, u_char *resolved);
#define trv_realpath_n ""

size_t trv_getcwd(u_char *buf, size_t size);
#define trv_getcwd_n "GetCurrentDirectory()"

#define trv_path_separator(c) ((c) == '/' || (c) == '\\')

#define TRV_HAVE_MAX_PATH 1
#define TRV_MAX_PATH MAX_PATH

trv_int_t trv_open_dir(trv_str_t *name, trv_dir_t *dir);
#define trv_open_dir_n "FindFirstFile()"

trv_int_t trv_read_dir(trv_dir_t *dir);
#define trv_read_dir_n "FindNextFile()"

trv_int_t trv_close_dir(trv_dir_t *dir);
#define trv_close_dir_n "FindClose()"

trv_int_t trv_create_dir(u_char *name, trv_uint_t access);
#define trv_create_dir_n "CreateDirectory()"

trv_int_t trv_delete_dir(u_char *name);
#define trv_delete_dir_n "RemoveDirectory()"

#define trv_dir_access(a) (a)

#define trv_de_name(dir) ((u_char *) (dir)->name)
#define trv_de_namelen(dir) ((dir)->namelen)

/* The entry's information came with the listing. */
trv_int_t trv_de_info(u_char *name, trv_dir_t *dir);
#define trv_de_info_n "dummy()"

trv_int_t trv_de_link_info(u_char *name, trv_dir_t *dir);
#define trv_de_link_info_n "dummy()"

#define trv_de_is_dir(dir)                                                     \
    (((dir)->finddata.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
#define trv_de_is_file(dir)                                                    \
    (((dir)->finddata.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
#define trv_de_is_link(dir) 0
#define trv_de_access(dir) 0
#define trv_de_size(dir)                                                       \
    ((trv_off_t) ((((uint64_t) (dir)->finddata.nFileSizeHigh) << 32) |         \
                  (dir)->finddata.nFileSizeLow))
#define trv_de_fs_size(dir) trv_de_size(dir)
#define trv_de_mtime(dir)                                                      \
    trv_filetime_to_time((dir)->finddata.ftLastWriteTime.dwHighDateTime,       \
                         (dir)->finddata.ftLastWriteTime.dwLowDateTime)

trv_int_t trv_open_glob(trv_glob_t *gl);
#define trv_open_glob_n "FindFirstFile()"

trv_int_t trv_read_glob(trv_glob_t *gl, trv_str_t *name);
void trv_close_glob(trv_glob_t *gl);

/* Read-ahead is not available: the result is TRV_ERROR for the log. */
trv_int_t trv_read_ahead(trv_fd_t fd, size_t n);
#define trv_read_ahead_n "trv_read_ahead_n"

/* Direct I/O needs no switch here; -1 is not TRV_FILE_ERROR: success. */
trv_int_t trv_directio_on(trv_fd_t fd);
#define trv_directio_on_n "trv_directio_on_n"

trv_int_t trv_directio_off(trv_fd_t fd);
#define trv_directio_off_n "trv_directio_off_n"

size_t trv_fs_bsize(u_char *name);
trv_off_t trv_fs_available(u_char *name);

#define trv_stdout GetStdHandle(STD_OUTPUT_HANDLE)
#define trv_stderr GetStdHandle(STD_ERROR_HANDLE)
#define trv_set_stderr(fd) SetStdHandle(STD_ERROR_HANDLE, fd)
#define trv_set_stderr_n "SetStdHandle(STD_ERROR_HANDLE)"

/*
 * Name conversion and the name check used by every file call; exported
 * for the platform's other users of wide names.
 */
/*
 * *len is the room of the given buffer (units or bytes) and becomes the
 * length written, terminating 0 included; the result is the given buffer
 * or heap memory that the caller frees, null with the system error set.
 */
WCHAR *trv_utf8_to_utf16(WCHAR *utf16, u_char *utf8, size_t *len,
                         size_t reserved);
u_char *trv_utf16_to_utf8(u_char *utf8, WCHAR *utf16, size_t *len,
                          size_t *allocated);

/* TRV_OK, or TRV_ERROR with the system error set. */
trv_int_t trv_win32_check_filename(WCHAR *u, size_t len, trv_uint_t dirname);
}

#endif
