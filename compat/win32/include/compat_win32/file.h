#ifndef COMPAT_WIN32_FILE_H
#define COMPAT_WIN32_FILE_H

/*
 * Files, directories and listings.
 *
 * Names arrive as UTF-16 and are used as UTF-8.  The layer serves one drive,
 * C:, mapped to "/": "C:\a\b", "C:/a/b", "\a\b" and "/a/b" all name "/a/b";
 * relative names are relative to the current directory; "\\?\" is skipped;
 * another drive letter gives ERROR_PATH_NOT_FOUND, a UNC name
 * ERROR_BAD_NETPATH; a name holding a control character, < > " | or a colon
 * after the drive gives ERROR_INVALID_NAME (and so do * and ? outside the
 * last component of a FindFirstFileW pattern); a last component "NUL" is
 * the null device.
 *
 * Test hook: Linux has no mandatory share modes.  While the environment
 * variable TARVO_SHARING_VIOLATION is "PATH" (or "PATH|SECONDS": only for
 * the first SECONDS seconds after the process started), CreateFileW,
 * DeleteFileW, MoveFileW and MoveFileExW (on either name) fail for that path
 * with ERROR_SHARING_VIOLATION, as if another process held it open.  PATH
 * is UTF-8, in Windows or host form.
 *
 * Also outside Windows: MOVEFILE_DELAY_UNTIL_REBOOT appends the line
 * "FROM\tTO\n" (absolute host names; TO empty for a deletion) to the file
 * named by TARVO_PENDING_RENAMES (default: the temporary folder's
 * "tarvo-pending-renames") instead of moving anything.
 */

#include "compat_win32/base.h"

/* File access rights (GENERIC_* and the standard rights: base.h). */
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1ff)
#define FILE_GENERIC_READ                                                      \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES |            \
     FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                     \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |         \
     FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE                                                   \
    (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE |           \
     SYNCHRONIZE)

/* Share modes: accepted, not enforced (see the test hook above). */
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

/* Creation dispositions. */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
#define INVALID_FILE_ATTRIBUTES ((DWORD) -1)

#define IO_REPARSE_TAG_SYMLINK 0xa000000c

#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD) -1)
#define INVALID_FILE_SIZE ((DWORD) 0xffffffff)

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *PBY_HANDLE_FILE_INFORMATION,
    *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _GET_FILEEX_INFO_LEVELS {
    GetFileExInfoStandard,
    GetFileExMaxInfoLevel
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0; /* reparse tag of a reparse point */
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

extern "C" {

/* Closes a handle of any kind; the object goes with its last handle. */
BOOL WINAPI CloseHandle(HANDLE hObject);

/*
 * Dispositions, errors and ERROR_ALREADY_EXISTS after OPEN_ALWAYS and
 * CREATE_ALWAYS as on Windows.  A directory opens only with
 * FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED).  FILE_APPEND_DATA
 * without write access makes every WriteFile one append (concurrent
 * appenders never interleave within a call).  FILE_FLAG_DELETE_ON_CLOSE
 * removes the name when the handle's last duplicate closes.
 * FILE_FLAG_OVERLAPPED is accepted; operations complete at once.  A
 * security record asking for inheritance marks the handle
 * HANDLE_FLAG_INHERIT (the descriptor itself is close-on-exec).
 */
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                          DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

/*
 * With an OVERLAPPED record the transfer is at its offset (pread/pwrite)
 * and the file position is left where it was; reading at or past the end
 * then fails with ERROR_HANDLE_EOF, while a plain read there gives TRUE and
 * 0 bytes.  The end of a pipe is ERROR_BROKEN_PIPE.  A completed
 * overlapped record gets Internal 0 and InternalHigh the byte count.
 */
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer,
                      DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);

DWORD WINAPI GetFileType(HANDLE hFile);
BOOL WINAPI GetFileInformationByHandle(
    HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod);
BOOL WINAPI SetEndOfFile(HANDLE hFile);
/* The creation time cannot be set here and is ignored. */
BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime,
                        const FILETIME *lpLastAccessTime,
                        const FILETIME *lpLastWriteTime);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);

/*
 * Attributes: FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE for files,
 * FILE_ATTRIBUTE_READONLY when the owner may not write, and
 * FILE_ATTRIBUTE_REPARSE_POINT for a symbolic link (which is not followed).
 */
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName,
                                 GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                 LPVOID lpFileInformation);

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
/* Never replaces an existing target (ERROR_ALREADY_EXISTS). */
BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        DWORD dwFlags);
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);

/* Current and full names answer in the Windows form "C:\...". */
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength,
                              LPWSTR lpBuffer, LPWSTR *lpFilePart);
/* No short names exist here: an existing name comes back as given. */
DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath,
                              DWORD cchBuffer);
/* TMP, TEMP, TMPDIR or /tmp, in Windows form with a final backslash. */
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

/*
 * Wildcards * and ? in the last component only, matched with ASCII case
 * folding ("*.*" matches every name); entries come in byte order of their
 * UTF-8 names, "." and ".." included except at the root.  No match:
 * ERROR_FILE_NOT_FOUND; a missing folder: ERROR_PATH_NOT_FOUND; the end:
 * ERROR_NO_MORE_FILES.
 */
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName,
                             LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

/* Any existing path of the volume may be given, not only its root. */
BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR lpRootPathName,
                              LPDWORD lpSectorsPerCluster,
                              LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters,
                              LPDWORD lpTotalNumberOfClusters);
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes);
}

#endif
