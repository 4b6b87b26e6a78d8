#include "trv_config.h"
#include "trv_core.h"
#include "trv_file.h"

/*
 * Every name arrives as UTF-8 and goes to the wide calls as UTF-16: in a
 * buffer on the stack when it fits, else in heap memory freed after the
 * call. Freeing never hides the error of the file call.
 */

#define TRV_UTF16_BUFLEN 256

typedef struct {
    WCHAR *u;
    size_t len; /* units, terminating 0 included */
    WCHAR buf[TRV_UTF16_BUFLEN];
} trv_wname_t;

static uint32_t trv_utf16_decode(WCHAR **u, size_t n);
static u_char *trv_utf8_encode(u_char *p, uint32_t n);
static trv_int_t trv_win32_check_name(WCHAR *u, size_t len, trv_uint_t dirname,
                                      trv_uint_t lazy);

static WCHAR *
trv_wname(trv_wname_t *wn, u_char *name, size_t reserved)
{
    wn->len = TRV_UTF16_BUFLEN - reserved;
    wn->u = trv_utf8_to_utf16(wn->buf, name, &wn->len, reserved);
    return wn->u;
}

static void
trv_wname_free(trv_wname_t *wn)
{
    trv_err_t err;

    if (wn->u != nullptr && wn->u != wn->buf) {
        err = trv_errno;
        trv_free(wn->u);
        trv_set_errno(err);
    }

    wn->u = nullptr;
}

static void
trv_free_keep_errno(void *p)
{
    trv_err_t err;

    err = trv_errno;
    trv_free(p);
    trv_set_errno(err);
}

trv_fd_t
trv_open_file(u_char *name, trv_uint_t mode, trv_uint_t create,
              trv_uint_t access)
{
    trv_fd_t fd;
    trv_wname_t wn;

    (void) access;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_INVALID_FILE;
    }

    fd = TRV_INVALID_FILE;

    /* a new file takes the name as given; an existing one must match it */

    if (create == TRV_FILE_OPEN &&
        trv_win32_check_name(wn.u, wn.len, 0, 1) != TRV_OK) {
        goto done;
    }

    fd = CreateFileW(wn.u, (DWORD) mode,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, (DWORD) create, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);

done:

    trv_wname_free(&wn);

    return fd;
}

trv_fd_t
trv_open_tempfile(u_char *name, trv_uint_t persistent, trv_uint_t access)
{
    trv_fd_t fd;
    trv_wname_t wn;

    (void) access;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_INVALID_FILE;
    }

    fd = CreateFileW(
        wn.u, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        CREATE_NEW,
        persistent ? 0 : FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);

    trv_wname_free(&wn);

    return fd;
}

/* One call moves at most this much; reads return short, writes go on. */
#define TRV_MAX_IO_SIZE 0x40000000

ssize_t
trv_read_file(trv_file_t *file, u_char *buf, size_t size, trv_off_t offset)
{
    DWORD n;
    trv_err_t err;
    OVERLAPPED ovlp;

    memset(&ovlp, 0, sizeof(OVERLAPPED));
    ovlp.Offset = (DWORD) offset;
    ovlp.OffsetHigh = (DWORD) ((uint64_t) offset >> 32);

    if (size > TRV_MAX_IO_SIZE) {
        size = TRV_MAX_IO_SIZE;
    }

    if (ReadFile(file->fd, buf, (DWORD) size, &n, &ovlp) == 0) {
        err = trv_errno;

        if (err == ERROR_HANDLE_EOF) {
            return 0;
        }

        trv_log_error(TRV_LOG_ERR, file->log, err, "ReadFile() \"%s\" failed",
                      file->name.data);

        return TRV_ERROR;
    }

    file->offset += n;

    return n;
}

ssize_t
trv_write_file(trv_file_t *file, u_char *buf, size_t size, trv_off_t offset)
{
    DWORD n, chunk;
    size_t written;
    OVERLAPPED ovlp;

    written = 0;

    while (written < size) {
        chunk = (DWORD) trv_min(size - written, (size_t) TRV_MAX_IO_SIZE);

        memset(&ovlp, 0, sizeof(OVERLAPPED));
        ovlp.Offset = (DWORD) (offset + (trv_off_t) written);
        ovlp.OffsetHigh =
            (DWORD) ((uint64_t) (offset + (trv_off_t) written) >> 32);

        if (WriteFile(file->fd, buf + written, chunk, &n, &ovlp) == 0) {
            trv_log_error(TRV_LOG_ERR, file->log, trv_errno,
                          "WriteFile() \"%s\" failed", file->name.data);
            return TRV_ERROR;
        }

        written += n;

        if (n != chunk) {
            trv_log_error(TRV_LOG_CRIT, file->log, 0,
                          "WriteFile() \"%s\" has written only %ul of %uz",
                          file->name.data, (unsigned long) written, size);
            return (ssize_t) written;
        }
    }

    file->offset += written;

    return (ssize_t) written;
}

ssize_t
trv_write_chain_to_file(trv_file_t *file, trv_chain_t *cl, trv_off_t offset,
                        trv_pool_t *pool)
{
    u_char *buf, *prev;
    size_t size;
    ssize_t total, n;

    (void) pool;

    total = 0;

    while (cl) {

        /* a run of buffers adjacent in memory is one write */

        buf = cl->buf->pos;
        prev = buf;
        size = 0;

        while (cl && prev == cl->buf->pos) {
            size += cl->buf->last - cl->buf->pos;
            prev = cl->buf->last;
            cl = cl->next;
        }

        if (size == 0) {
            continue;
        }

        n = trv_write_file(file, buf, size, offset);

        if (n == TRV_ERROR) {
            return TRV_ERROR;
        }

        /*
         * A short write has been logged; writing the next run after it
         * would leave a hole of lost data in the file.
         */

        if ((size_t) n != size) {
            return TRV_ERROR;
        }

        total += n;
        offset += n;
    }

    return total;
}

ssize_t
trv_read_fd(trv_fd_t fd, void *buf, size_t size)
{
    DWORD n;

    if (size > TRV_MAX_IO_SIZE) {
        size = TRV_MAX_IO_SIZE;
    }

    if (ReadFile(fd, buf, (DWORD) size, &n, nullptr) != 0) {
        return (ssize_t) n;
    }

    return -1;
}

ssize_t
trv_write_fd(trv_fd_t fd, void *buf, size_t size)
{
    DWORD n;

    if (size > TRV_MAX_IO_SIZE) {
        size = TRV_MAX_IO_SIZE;
    }

    if (WriteFile(fd, buf, (DWORD) size, &n, nullptr) != 0) {
        return (ssize_t) n;
    }

    return -1;
}

ssize_t
trv_write_console(trv_fd_t fd, void *buf, size_t size)
{
    DWORD n;

    if (size > TRV_MAX_IO_SIZE) {
        size = TRV_MAX_IO_SIZE;
    }

    if (CharToOemBuffA((LPCSTR) buf, (LPSTR) buf, (DWORD) size) == 0) {
        return -1;
    }

    /*
     * Where the ANSI code page is multi-byte the converted text is shorter
     * and padded with NUL bytes, which the console must not get.
     */

    while (size > 0 && ((u_char *) buf)[size - 1] == '\0') {
        size--;
    }

    if (WriteFile(fd, buf, (DWORD) size, &n, nullptr) != 0) {
        return (ssize_t) n;
    }

    return -1;
}

trv_int_t
trv_delete_file(u_char *name)
{
    trv_int_t rc;
    trv_wname_t wn;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = TRV_FILE_ERROR;

    if (trv_win32_check_filename(wn.u, wn.len, 0) == TRV_OK) {
        rc = DeleteFileW(wn.u);
    }

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_file_name_usable(u_char *name)
{
    trv_int_t rc;
    trv_wname_t wn;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = trv_win32_check_filename(wn.u, wn.len, 1) == TRV_OK ? 1 : 0;

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_rename_file(u_char *from, u_char *to)
{
    trv_int_t rc;
    trv_wname_t wfrom, wto;

    if (trv_wname(&wfrom, from, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = TRV_FILE_ERROR;

    if (trv_wname(&wto, to, 0) == nullptr) {
        goto failed;
    }

    if (trv_win32_check_filename(wfrom.u, wfrom.len, 0) == TRV_OK &&
        trv_win32_check_filename(wto.u, wto.len, 1) == TRV_OK) {
        rc = MoveFileW(wfrom.u, wto.u);
    }

    trv_wname_free(&wto);

failed:

    trv_wname_free(&wfrom);

    return rc;
}

/*
 * Another process replacing the same name put its own file there while this
 * one was on its way: as if this file had gone in first and been replaced
 * at once by the other, the move is done and the file is not needed.
 */
static trv_err_t
trv_win32_rename_overtaken(trv_str_t *from, trv_log_t *log)
{
    if (trv_delete_file(from->data) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, log, trv_errno,
                      "DeleteFile() \"%s\" failed", from->data);
    }

    return 0;
}

trv_err_t
trv_win32_rename_file(trv_str_t *from, trv_str_t *to, trv_log_t *log)
{
    u_char *name;
    trv_err_t err;
    trv_uint_t collision, vanished;
    trv_atomic_uint_t num;
    trv_file_info_t fi;

    /* a folder at the name is no file to replace: it stays where it is */
    if (trv_file_info(to->data, &fi) != TRV_FILE_ERROR && trv_is_dir(&fi)) {
        return ERROR_ALREADY_EXISTS;
    }

    /* to + ".%0muA.DELETE" + NUL: 1 + 11 + 7 + 1 bytes */

    name = (u_char *) trv_alloc(to->len + 1 + TRV_ATOMIC_T_LEN + 7 + 1, log);
    if (name == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    memcpy(name, to->data, to->len);

    /* the old target steps aside under a side name first */

    collision = 0;
    vanished = 0;

    for (;;) {
        num = trv_next_temp_number(collision);

        trv_sprintf(name + to->len, ".%0muA.DELETE%Z", num);

        if (trv_rename_file(to->data, name) != TRV_FILE_ERROR) {
            break;
        }

        err = trv_errno;

        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
            collision = 1;
            continue;
        }

        /*
         * Another process replacing the same name (two workers storing one
         * cache entry) moved the old target aside first: the name is free
         * now, unless that process put its own file there meanwhile.
         */
        if (err == ERROR_FILE_NOT_FOUND && vanished++ < 3) {
            if (trv_rename_file(from->data, to->data) != TRV_FILE_ERROR) {
                err = 0;
                goto done;
            }

            err = trv_errno;

            if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
                err = trv_win32_rename_overtaken(from, log);
                goto done;
            }
        }

        trv_log_error(TRV_LOG_CRIT, log, err,
                      "MoveFile() \"%s\" to \"%s\" failed", to->data, name);
        goto done;
    }

    if (trv_rename_file(from->data, to->data) == TRV_FILE_ERROR) {
        err = trv_errno;

        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
            /* the old target aside is older than both files: it goes too */
            err = trv_win32_rename_overtaken(from, log);
            goto aside;
        }

        /* put the old target back so that the name never goes missing */

        if (trv_rename_file(name, to->data) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_CRIT, log, trv_errno,
                          "MoveFile() \"%s\" to \"%s\" failed", name, to->data);
        }

        goto done;
    }

    err = 0;

aside:

    if (trv_delete_file(name) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, log, trv_errno,
                      "DeleteFile() \"%s\" failed", name);
    }

done:

    trv_free(name);

    trv_set_errno(err);

    return err;
}

trv_int_t
trv_set_file_time(u_char *name, trv_fd_t fd, time_t s)
{
    uint64_t intervals;
    FILETIME ft;

    (void) name;

    /* 100-nanosecond intervals since 1601-01-01 00:00:00 UTC */

    intervals = (uint64_t) s * 10000000 + TRV_FILETIME_1970;

    ft.dwLowDateTime = (DWORD) intervals;
    ft.dwHighDateTime = (DWORD) (intervals >> 32);

    if (SetFileTime(fd, nullptr, nullptr, &ft) != 0) {
        return TRV_OK;
    }

    return TRV_ERROR;
}

trv_int_t
trv_file_info(u_char *name, trv_file_info_t *fi)
{
    trv_int_t rc;
    trv_wname_t wn;
    WIN32_FILE_ATTRIBUTE_DATA fa;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = TRV_FILE_ERROR;

    if (trv_win32_check_name(wn.u, wn.len, 0, 1) != TRV_OK) {
        goto done;
    }

    rc = GetFileAttributesExW(wn.u, GetFileExInfoStandard, &fa);

    if (rc != 0) {
        /* a name query knows no volume, link count or file index */
        memset(fi, 0, sizeof(trv_file_info_t));

        fi->dwFileAttributes = fa.dwFileAttributes;
        fi->ftCreationTime = fa.ftCreationTime;
        fi->ftLastAccessTime = fa.ftLastAccessTime;
        fi->ftLastWriteTime = fa.ftLastWriteTime;
        fi->nFileSizeHigh = fa.nFileSizeHigh;
        fi->nFileSizeLow = fa.nFileSizeLow;
    }

done:

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_create_file_mapping(trv_file_mapping_t *fm)
{
    LARGE_INTEGER size;

    fm->fd = trv_open_file(fm->name, TRV_FILE_RDWR, TRV_FILE_TRUNCATE,
                           TRV_FILE_DEFAULT_ACCESS);

    if (fm->fd == TRV_INVALID_FILE) {
        trv_log_error(TRV_LOG_CRIT, fm->log, trv_errno,
                      trv_open_file_n " \"%s\" failed", fm->name);
        return TRV_ERROR;
    }

    fm->handle = nullptr;

    size.QuadPart = (LONGLONG) fm->size;

    if (SetFilePointerEx(fm->fd, size, nullptr, FILE_BEGIN) == 0) {
        trv_log_error(TRV_LOG_CRIT, fm->log, trv_errno,
                      "SetFilePointerEx(\"%s\", %uz) failed", fm->name,
                      fm->size);
        goto failed;
    }

    if (SetEndOfFile(fm->fd) == 0) {
        trv_log_error(TRV_LOG_CRIT, fm->log, trv_errno,
                      "SetEndOfFile() \"%s\" failed", fm->name);
        goto failed;
    }

    fm->handle = CreateFileMappingW(fm->fd, nullptr, PAGE_READWRITE,
                                    (DWORD) ((uint64_t) fm->size >> 32),
                                    (DWORD) (fm->size & 0xffffffff), nullptr);
    if (fm->handle == nullptr) {
        trv_log_error(TRV_LOG_CRIT, fm->log, trv_errno,
                      "CreateFileMapping(%s, %uz) failed", fm->name, fm->size);
        goto failed;
    }

    fm->addr = MapViewOfFile(fm->handle, FILE_MAP_WRITE, 0, 0, 0);

    if (fm->addr != nullptr) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_CRIT, fm->log, trv_errno,
                  "MapViewOfFile(%uz) of file mapping \"%s\" failed", fm->size,
                  fm->name);

    if (CloseHandle(fm->handle) == 0) {
        trv_log_error(TRV_LOG_ALERT, fm->log, trv_errno,
                      "CloseHandle() of file mapping \"%s\" failed", fm->name);
    }

failed:

    if (CloseHandle(fm->fd) == 0) {
        trv_log_error(TRV_LOG_ALERT, fm->log, trv_errno,
                      "CloseHandle() \"%s\" failed", fm->name);
    }

    return TRV_ERROR;
}

void
trv_close_file_mapping(trv_file_mapping_t *fm)
{
    if (UnmapViewOfFile(fm->addr) == 0) {
        trv_log_error(TRV_LOG_ALERT, fm->log, trv_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%s\" failed",
                      fm->addr, fm->name);
    }

    if (CloseHandle(fm->handle) == 0) {
        trv_log_error(TRV_LOG_ALERT, fm->log, trv_errno,
                      "CloseHandle() of file mapping \"%s\" failed", fm->name);
    }

    if (CloseHandle(fm->fd) == 0) {
        trv_log_error(TRV_LOG_ALERT, fm->log, trv_errno,
                      "CloseHandle() \"%s\" failed", fm->name);
    }
}

u_char *
trv_realpath(u_char *path, u_char *resolved)
{
    (void) resolved;

    /* paths keep the form they were given */

    return path;
}

size_t
trv_getcwd(u_char *buf, size_t size)
{
    u_char *p;
    size_t n;
    DWORD len;
    WCHAR utf16[TRV_MAX_PATH];

    len = GetCurrentDirectoryW(TRV_MAX_PATH, utf16);

    if (len == 0) {
        return 0;
    }

    if (len >= TRV_MAX_PATH) {
        trv_set_errno(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    n = size;

    p = trv_utf16_to_utf8(buf, utf16, &n, nullptr);

    if (p == nullptr) {
        return 0;
    }

    if (p != buf) {
        trv_free(p);
        trv_set_errno(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    return n - 1;
}

trv_int_t
trv_open_dir(trv_str_t *name, trv_dir_t *dir)
{
    trv_int_t rc;
    trv_wname_t wn;

    /* room for the two units that turn the name into a listing pattern */

    if (trv_wname(&wn, name->data, 2) == nullptr) {
        return TRV_ERROR;
    }

    rc = TRV_ERROR;

    if (trv_win32_check_filename(wn.u, wn.len, 0) != TRV_OK) {
        goto done;
    }

    wn.u[wn.len - 1] = '/';
    wn.u[wn.len] = '*';
    wn.u[wn.len + 1] = '\0';

    dir->dir = FindFirstFileW(wn.u, &dir->finddata);

    if (dir->dir == INVALID_HANDLE_VALUE) {
        goto done;
    }

    dir->valid_info = 1;
    dir->ready = 1;
    dir->name = nullptr;
    dir->allocated = 0;

    rc = TRV_OK;

done:

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_read_dir(trv_dir_t *dir)
{
    u_char *name;
    size_t len, allocated;

    if (dir->ready) {
        dir->ready = 0;
        goto convert;
    }

    if (FindNextFileW(dir->dir, &dir->finddata) != 0) {
        dir->type = 1;
        goto convert;
    }

    /* the end of the listing is ERROR_NO_MORE_FILES */

    return TRV_ERROR;

convert:

    len = dir->allocated;
    allocated = 0;

    name =
        trv_utf16_to_utf8(dir->name, dir->finddata.cFileName, &len, &allocated);
    if (name == nullptr) {
        return TRV_ERROR;
    }

    if (name != dir->name) {
        if (dir->name) {
            trv_free(dir->name);
        }

        dir->name = name;
        dir->allocated = allocated;
    }

    dir->namelen = len - 1;

    return TRV_OK;
}

trv_int_t
trv_close_dir(trv_dir_t *dir)
{
    if (dir->name) {
        trv_free(dir->name);
        dir->name = nullptr;
        dir->allocated = 0;
    }

    if (FindClose(dir->dir) == 0) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

trv_int_t
trv_create_dir(u_char *name, trv_uint_t access)
{
    trv_int_t rc;
    trv_wname_t wn;

    (void) access;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = TRV_FILE_ERROR;

    if (trv_win32_check_filename(wn.u, wn.len, 1) == TRV_OK) {
        rc = CreateDirectoryW(wn.u, nullptr);
    }

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_delete_dir(u_char *name)
{
    trv_int_t rc;
    trv_wname_t wn;

    if (trv_wname(&wn, name, 0) == nullptr) {
        return TRV_FILE_ERROR;
    }

    rc = TRV_FILE_ERROR;

    if (trv_win32_check_filename(wn.u, wn.len, 0) == TRV_OK) {
        rc = RemoveDirectoryW(wn.u);
    }

    trv_wname_free(&wn);

    return rc;
}

trv_int_t
trv_de_info(u_char *name, trv_dir_t *dir)
{
    (void) name;
    (void) dir;

    return TRV_OK;
}

trv_int_t
trv_de_link_info(u_char *name, trv_dir_t *dir)
{
    (void) name;
    (void) dir;

    return TRV_OK;
}

trv_int_t
trv_open_glob(trv_glob_t *gl)
{
    u_char *p;
    trv_int_t rc;
    trv_err_t err;
    trv_wname_t wn;

    gl->dir = INVALID_HANDLE_VALUE;
    gl->name.len = 0;
    gl->name.data = nullptr;
    gl->ready = 0;
    gl->no_match = 0;
    gl->held = 0;
    gl->last = 0;

    /* a match is named by the pattern's directory part and its own name */

    for (p = gl->pattern; *p; p++) {
        if (trv_path_separator(*p)) {
            gl->last = p - gl->pattern + 1;
        }
    }

    /* a worker includes the files its master's cycle included */
    rc = trv_conf_snapshot_glob(gl->pattern, &gl->name);

    if (rc != TRV_DECLINED) {
        gl->held = 1;

        if (rc == TRV_OK) {
            gl->ready = 1;

        } else {
            gl->no_match = 1;
        }

        return TRV_OK;
    }

    if (trv_wname(&wn, gl->pattern, 0) == nullptr) {
        return TRV_ERROR;
    }

    gl->dir = FindFirstFileW(wn.u, &gl->finddata);

    trv_wname_free(&wn);

    if (gl->dir == INVALID_HANDLE_VALUE) {
        err = trv_errno;

        if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) &&
            gl->test) {
            gl->no_match = 1;
            return TRV_OK;
        }

        return TRV_ERROR;
    }

    gl->ready = 1;

    return TRV_OK;
}

trv_int_t
trv_read_glob(trv_glob_t *gl, trv_str_t *name)
{
    u_char *p;
    size_t len;
    trv_err_t err;

    if (gl->no_match) {
        return TRV_DONE;
    }

    if (gl->held) {
        /* gl->name is the last match, in the held files' own memory */
        if (gl->ready) {
            gl->ready = 0;

        } else if (trv_conf_snapshot_glob_next(&gl->name, &gl->name) !=
                   TRV_OK) {
            return TRV_DONE;
        }

        *name = gl->name;

        return TRV_OK;
    }

    if (gl->name.data) {
        trv_free(gl->name.data);
        gl->name.data = nullptr;
        gl->name.len = 0;
    }

    if (gl->ready) {
        gl->ready = 0;
        goto convert;
    }

    if (FindNextFileW(gl->dir, &gl->finddata) != 0) {
        goto convert;
    }

    err = trv_errno;

    if (err == ERROR_NO_MORE_FILES) {
        return TRV_DONE;
    }

    trv_log_error(TRV_LOG_ALERT, gl->log, err, "FindNextFile(%s) failed",
                  gl->pattern);

    return TRV_ERROR;

convert:

    len = 0;

    p = trv_utf16_to_utf8(nullptr, gl->finddata.cFileName, &len, nullptr);
    if (p == nullptr) {
        return TRV_ERROR;
    }

    gl->name.data = (u_char *) trv_alloc(gl->last + len, gl->log);
    if (gl->name.data == nullptr) {
        trv_free_keep_errno(p);
        return TRV_ERROR;
    }

    memcpy(gl->name.data, gl->pattern, gl->last);
    memcpy(gl->name.data + gl->last, p, len);
    gl->name.len = gl->last + len - 1;

    trv_free(p);

    *name = gl->name;

    return TRV_OK;
}

void
trv_close_glob(trv_glob_t *gl)
{
    if (gl->held) {
        /* nothing of its own was opened or allocated */
        gl->name.data = nullptr;
        gl->name.len = 0;
        return;
    }

    if (gl->name.data) {
        trv_free(gl->name.data);
        gl->name.data = nullptr;
        gl->name.len = 0;
    }

    if (gl->dir == INVALID_HANDLE_VALUE) {
        return;
    }

    if (FindClose(gl->dir) == 0) {
        trv_log_error(TRV_LOG_ALERT, gl->log, trv_errno, "FindClose(%s) failed",
                      gl->pattern);
    }
}

trv_int_t
trv_read_ahead(trv_fd_t fd, size_t n)
{
    (void) fd;
    (void) n;

    /* the caller logs the failure with this error */
    trv_set_errno(ERROR_NOT_SUPPORTED);

    return TRV_ERROR;
}

trv_int_t
trv_directio_on(trv_fd_t fd)
{
    (void) fd;

    return -1;
}

trv_int_t
trv_directio_off(trv_fd_t fd)
{
    (void) fd;

    return -1;
}

/*
 * The volume of a name with a drive letter is asked by its root ("X:\");
 * other names are asked about the current drive.
 */

static WCHAR *
trv_volume_root(u_char *name, WCHAR *root)
{
    if (name == nullptr || name[0] == '\0' || name[1] != ':') {
        return nullptr;
    }

    root[0] = name[0];
    root[1] = ':';
    root[2] = '\\';
    root[3] = '\0';

    return root;
}

size_t
trv_fs_bsize(u_char *name)
{
    DWORD sc, bs, nfree, ncl;
    WCHAR root[4];

    if (GetDiskFreeSpaceW(trv_volume_root(name, root), &sc, &bs, &nfree,
                          &ncl) == 0) {
        return 512;
    }

    return (size_t) sc * bs;
}

trv_off_t
trv_fs_available(u_char *name)
{
    WCHAR root[4];
    ULARGE_INTEGER navail;

    if (GetDiskFreeSpaceExW(trv_volume_root(name, root), &navail, nullptr,
                            nullptr) == 0) {
        return TRV_MAX_OFF_T_VALUE;
    }

    if (navail.QuadPart > (ULONGLONG) TRV_MAX_OFF_T_VALUE) {
        return TRV_MAX_OFF_T_VALUE;
    }

    return (trv_off_t) navail.QuadPart;
}

/*
 * Refuses names that Windows would silently take for another file:
 * alternate data streams ("name:stream"), components ending in dots or
 * spaces (which Windows strips) and short 8.3 spellings of long names.
 * With dirname set only the directory part must exist.
 */

static WCHAR
trv_utf16_fold(WCHAR c)
{
    if (c == '\\') {
        return '/';
    }

    if (c >= 'A' && c <= 'Z') {
        return c + ('a' - 'A');
    }

    /* the letters of Latin-1, Greek and Cyrillic that file systems fold */

    if ((c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3a9) ||
        (c >= 0x410 && c <= 0x42f)) {
        return c + 0x20;
    }

    if (c >= 0x400 && c <= 0x40f) {
        return c + 0x50;
    }

    return c;
}

/*
 * Whether the component [p, end) names a reserved device: con, prn, aux,
 * nul, com1-com9 or lpt1-lpt9 in any letter case, with or without an
 * extension or a stream, as Windows opens the device in any folder.
 */
static trv_uint_t
trv_win32_is_device_name(const WCHAR *p, const WCHAR *end)
{
    const WCHAR *e;
    u_char name[4];
    size_t n, i;

    for (e = p; e < end && *e != '.' && *e != ':'; e++) { /* void */
    }

    /* trailing spaces of the base name are dropped as Windows drops them */
    while (e > p && e[-1] == ' ') {
        e--;
    }

    n = (size_t) (e - p);

    if (n != 3 && n != 4) {
        return 0;
    }

    for (i = 0; i < 3; i++) {
        if (p[i] > 0x7f) {
            return 0;
        }
        name[i] = (u_char) (p[i] | 0x20);
    }

    if (n == 3) {
        return trv_strncmp(name, "con", 3) == 0 ||
               trv_strncmp(name, "prn", 3) == 0 ||
               trv_strncmp(name, "aux", 3) == 0 ||
               trv_strncmp(name, "nul", 3) == 0;
    }

    return p[3] >= '1' && p[3] <= '9' &&
           (trv_strncmp(name, "com", 3) == 0 ||
            trv_strncmp(name, "lpt", 3) == 0);
}

static trv_uint_t
trv_win32_has_device_name(const WCHAR *u)
{
    const WCHAR *p, *start;

    for (start = u, p = u;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (trv_win32_is_device_name(start, p)) {
                return 1;
            }

            if (*p == '\0') {
                return 0;
            }

            start = p + 1;
        }
    }
}

/*
 * lazy: the caller's next call on the name reports a missing file itself,
 * so the long spelling is asked only when the name could be a short one.
 * Windows makes up every short name with a tilde ("LONGNA~1.TXT"); a name
 * without one is its own long spelling, and serving it costs no query.
 */

static trv_int_t
trv_win32_check_name(WCHAR *u, size_t len, trv_uint_t dirname, trv_uint_t lazy)
{
    DWORD n;
    WCHAR *lu, *p, *slash, *tilde, ch, saved;
    trv_err_t err;
    size_t i;
    trv_uint_t cut;
    WCHAR stack[TRV_UTF16_BUFLEN];

    enum {
        sw_start = 0,
        sw_normal,
        sw_after_slash,
        sw_after_colon,
        sw_after_dot
    } state;

    lu = nullptr;
    slash = nullptr;
    tilde = nullptr;
    ch = 0;
    saved = 0;
    cut = 0;
    state = sw_start;

    for (p = u; *p; p++) {
        ch = *p;

        if (ch == '~' && tilde == nullptr) {
            tilde = p;
        }

        switch (state) {

        case sw_start:

            /* a drive letter with a relative path ("c:html/") passes */

            if (ch == '/' || ch == '\\') {
                state = sw_after_slash;
                slash = p;
            }

            break;

        case sw_normal:

            if (ch == ':') {
                state = sw_after_colon;
                break;
            }

            if (ch == '.' || ch == ' ') {
                state = sw_after_dot;
                break;
            }

            if (ch == '/' || ch == '\\') {
                state = sw_after_slash;
                slash = p;
                break;
            }

            break;

        case sw_after_slash:

            if (ch == '/' || ch == '\\') {
                break;
            }

            if (ch == '.') {
                break;
            }

            if (ch == ':') {
                state = sw_after_colon;
                break;
            }

            state = sw_normal;
            break;

        case sw_after_colon:

            if (ch == '/' || ch == '\\') {
                state = sw_after_slash;
                slash = p;
                break;
            }

            goto invalid;

        case sw_after_dot:

            if (ch == '/' || ch == '\\') {
                goto invalid;
            }

            if (ch == ':') {
                goto invalid;
            }

            if (ch == '.' || ch == ' ') {
                break;
            }

            state = sw_normal;
            break;
        }
    }

    if (state == sw_after_dot) {
        goto invalid;
    }

    if (trv_win32_has_device_name(u)) {
        goto invalid;
    }

    if (lazy && (tilde == nullptr || (dirname && slash && tilde > slash))) {
        return TRV_OK;
    }

    if (dirname && slash) {

        /* the root directory keeps its separator: "/" or "c:/" */

        if (slash == u || (slash == u + 2 && u[1] == ':')) {
            slash++;
        }

        saved = *slash;
        *slash = '\0';
        cut = 1;
        len = slash - u + 1;
    }

    /* the long spelling must be the given one, letter case aside */

    /* names served per request fit the stack; longer ones use the heap */

    if (len <= TRV_UTF16_BUFLEN) {
        lu = stack;

    } else {
        lu = (WCHAR *) malloc(len * sizeof(WCHAR));
        if (lu == nullptr) {
            err = ERROR_NOT_ENOUGH_MEMORY;
            goto failed;
        }
    }

    n = GetLongPathNameW(u, lu, (DWORD) len);

    if (n == 0) {
        err = trv_errno;

        if (dirname && slash && err == ERROR_FILE_NOT_FOUND) {
            err = ERROR_PATH_NOT_FOUND;
        }

        goto failed;
    }

    if (n != len - 1) {
        err = ERROR_FILE_NOT_FOUND;
        goto failed;
    }

    for (i = 0; i < n; i++) {
        if (trv_utf16_fold(u[i]) != trv_utf16_fold(lu[i])) {
            err = ERROR_FILE_NOT_FOUND;
            goto failed;
        }
    }

    if (cut) {
        *slash = saved;
    }

    if (lu != stack) {
        trv_free(lu);
    }

    return TRV_OK;

invalid:

    err = ERROR_FILE_NOT_FOUND;

failed:

    /* only a name that was cut gets its character back */
    if (cut) {
        *slash = saved;
    }

    if (lu && lu != stack) {
        trv_free(lu);
    }

    trv_set_errno(err);

    return TRV_ERROR;
}

trv_int_t
trv_win32_check_filename(WCHAR *u, size_t len, trv_uint_t dirname)
{
    return trv_win32_check_name(u, len, dirname, 0);
}

WCHAR *
trv_utf8_to_utf16(WCHAR *utf16, u_char *utf8, size_t *len, size_t reserved)
{
    u_char *p;
    WCHAR *u, *last;
    uint32_t n;
    size_t size, done;

    p = utf8;
    u = utf16;
    last = utf16 + *len;

    while (u < last) {

        if (*p < 0x80) {
            *u++ = (WCHAR) *p;

            if (*p == 0) {
                *len = u - utf16;
                return utf16;
            }

            p++;

            continue;
        }

        if (u + 1 == last) {
            /* no room for a surrogate pair */
            break;
        }

        n = trv_utf8_decode(&p, 4);

        if (n > 0x10ffff) {
            trv_set_errno(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }

        if (n > 0xffff) {
            n -= 0x10000;
            *u++ = (WCHAR) (0xd800 + (n >> 10));
            *u++ = (WCHAR) (0xdc00 + (n & 0x03ff));
            continue;
        }

        *u++ = (WCHAR) n;
    }

    /*
     * The given buffer is too small: go on in the heap. Each remaining byte
     * gives at most one unit, so consumed bytes + reserved + remaining
     * bytes + 1 units hold the rest.
     */

    done = u - utf16;

    size = (p - utf8) + reserved + strlen((char *) p) + 1;

    u = (WCHAR *) malloc(size * sizeof(WCHAR));
    if (u == nullptr) {
        trv_set_errno(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    if (done) {
        memcpy(u, utf16, done * sizeof(WCHAR));
    }

    utf16 = u;
    u += done;

    for (;;) {

        if (*p < 0x80) {
            *u++ = (WCHAR) *p;

            if (*p == 0) {
                *len = u - utf16;
                return utf16;
            }

            p++;

            continue;
        }

        n = trv_utf8_decode(&p, 4);

        if (n > 0x10ffff) {
            trv_free(utf16);
            trv_set_errno(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }

        if (n > 0xffff) {
            n -= 0x10000;
            *u++ = (WCHAR) (0xd800 + (n >> 10));
            *u++ = (WCHAR) (0xdc00 + (n & 0x03ff));
            continue;
        }

        *u++ = (WCHAR) n;
    }

    /* unreachable */
}

u_char *
trv_utf16_to_utf8(u_char *utf8, WCHAR *utf16, size_t *len, size_t *allocated)
{
    u_char *p, *d;
    WCHAR *u, *j;
    uint32_t n;
    size_t size, done;

    u = utf16;
    p = utf8;
    size = (utf8 != nullptr) ? *len : 0;

    for (;;) {
        done = p - utf8;

        if (done >= size) {
            break;
        }

        if (*u < 0x80) {
            *p++ = (u_char) *u;

            if (*u == 0) {
                *len = p - utf8;
                return utf8;
            }

            u++;

            continue;
        }

        /* any other character takes up to 4 bytes and the NUL one more */

        if (size - done < 5) {
            break;
        }

        n = trv_utf16_decode(&u, 2);

        if (n > 0x10ffff) {
            trv_set_errno(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }

        p = trv_utf8_encode(p, n);
    }

    /* the given buffer is too small: 4 bytes per remaining unit in the heap */

    done = (utf8 != nullptr) ? (size_t) (p - utf8) : 0;

    for (j = u; *j; j++) {
        /* void */
    }

    size = done + (j - u) * 4 + 1;

    d = (u_char *) malloc(size);
    if (d == nullptr) {
        trv_set_errno(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    if (allocated) {
        *allocated = size;
    }

    if (done) {
        memcpy(d, utf8, done);
    }

    utf8 = d;
    p = d + done;

    for (;;) {

        if (*u < 0x80) {
            *p++ = (u_char) *u;

            if (*u == 0) {
                *len = p - utf8;
                return utf8;
            }

            u++;

            continue;
        }

        n = trv_utf16_decode(&u, 2);

        if (n > 0x10ffff) {
            trv_free_keep_errno(utf8);
            trv_set_errno(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }

        p = trv_utf8_encode(p, n);
    }

    /* unreachable */
}

/*
 * One code point of UTF-16: a high surrogate must be followed by a low
 * one; a lone or reversed surrogate gives 0xffffffff, a pair cut off by n
 * 0xfffffffe.
 */

static uint32_t
trv_utf16_decode(WCHAR **u, size_t n)
{
    uint32_t k, m;

    k = **u;

    if (k < 0xd800 || k > 0xdfff) {
        (*u)++;
        return k;
    }

    if (k > 0xdbff) {
        (*u)++;
        return 0xffffffff;
    }

    if (n < 2) {
        return 0xfffffffe;
    }

    (*u)++;

    m = **u;

    if (m < 0xdc00 || m > 0xdfff) {
        return 0xffffffff;
    }

    (*u)++;

    return ((k - 0xd800) << 10) + (m - 0xdc00) + 0x10000;
}

static u_char *
trv_utf8_encode(u_char *p, uint32_t n)
{
    if (n < 0x80) {
        *p++ = (u_char) n;
        return p;
    }

    if (n < 0x800) {
        *p++ = (u_char) ((n >> 6) | 0xc0);
        *p++ = (u_char) ((n & 0x3f) | 0x80);
        return p;
    }

    if (n < 0x10000) {
        *p++ = (u_char) ((n >> 12) | 0xe0);
        *p++ = (u_char) (((n >> 6) & 0x3f) | 0x80);
        *p++ = (u_char) ((n & 0x3f) | 0x80);
        return p;
    }

    *p++ = (u_char) ((n >> 18) | 0xf0);
    *p++ = (u_char) (((n >> 12) & 0x3f) | 0x80);
    *p++ = (u_char) (((n >> 6) & 0x3f) | 0x80);
    *p++ = (u_char) ((n & 0x3f) | 0x80);

    return p;
}
