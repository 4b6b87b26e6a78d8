#ifndef COMPAT_WIN32_MAPPING_H
#define COMPAT_WIN32_MAPPING_H

/*
 * File mappings.
 *
 * A page-file mapping (hFile INVALID_HANDLE_VALUE) is shared memory; a
 * named one lives in the machine-wide object namespace shared by every
 * process, with the Windows lifetime: it exists while a handle or a view of
 * it is open in any process, and CreateFileMapping of an existing name
 * returns that object (its size, not the one asked for) with
 * ERROR_ALREADY_EXISTS.  Page-file mappings are committed when created
 * (SEC_COMMIT): lack of memory fails there, never later on first touch.
 *
 * A mapping of a file keeps its own reference to the file.  Named mappings
 * of files are not supported (ERROR_NOT_SUPPORTED).
 *
 * Views are placed on the allocation granularity (64 KB).  MapViewOfFileEx
 * at a fixed address never replaces what is mapped there: an address in use
 * fails with ERROR_INVALID_ADDRESS, one off the granularity with
 * ERROR_MAPPED_ALIGNMENT.  A view keeps its mapping object alive after the
 * mapping handle is closed, as on Windows.
 */

#include "compat_win32/base.h"

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80

#define SEC_RESERVE 0x04000000
#define SEC_COMMIT 0x08000000

#define SECTION_QUERY 0x0001
#define SECTION_MAP_WRITE 0x0002
#define SECTION_MAP_READ 0x0004
#define SECTION_MAP_EXECUTE 0x0008
#define SECTION_EXTEND_SIZE 0x0010
#define SECTION_ALL_ACCESS 0x000f001f

#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_EXECUTE 0x0020
#define FILE_MAP_ALL_ACCESS SECTION_ALL_ACCESS

#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132
#endif

extern "C" {

HANDLE WINAPI CreateFileMappingA(HANDLE hFile,
                                 LPSECURITY_ATTRIBUTES lpAttributes,
                                 DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName);
HANDLE WINAPI CreateFileMappingW(HANDLE hFile,
                                 LPSECURITY_ATTRIBUTES lpAttributes,
                                 DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName);
HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle,
                               LPCSTR lpName);
HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle,
                               LPCWSTR lpName);

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                            DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap);
LPVOID WINAPI MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                              DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                              SIZE_T dwNumberOfBytesToMap,
                              LPVOID lpBaseAddress);
/* Any address inside a view unmaps the whole view. */
BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress);
/* Writes the view's changed pages of a file back; 0 bytes: to its end. */
BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress,
                            SIZE_T dwNumberOfBytesToFlush);
}

#endif
