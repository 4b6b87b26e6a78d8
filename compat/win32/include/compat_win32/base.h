/*
 * Gives code written against the Windows API its vocabulary outside Windows: fixed-width scalars,
 * pointer aliases, handles, access-right bits and the small records passed to calls. The
 * calling-convention words expand to nothing, so declarations carrying them compile as plain
 * functions. Widths and field order must hold, since values are split and masked by bit position.
 */
#ifndef COMPAT_WIN32_BASE_H
#define COMPAT_WIN32_BASE_H

/* Basic Windows types, as the Windows headers define them (LLP64). */

#include <stddef.h>
#include <stdint.h>

/* Linux compilers default to a 4-byte wchar_t; without the flag UTF-16 data and WCHAR buffer sizes
   would be misread, so the build stops here. */
static_assert(sizeof(wchar_t) == 2, "build with -fshort-wchar: WCHAR is UTF-16");

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WSAAPI
#define WINAPIV
#define __stdcall
#define __cdecl

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char BOOLEAN;
typedef unsigned short WORD;
/* Exactly 32 bits: unsigned long, the type Windows uses here, is 64 bits wide on 64-bit Linux and
   would change record layouts and wraparound. */
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t HRESULT;
typedef unsigned int UINT;
typedef int INT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t DWORDLONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;

typedef void VOID;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef BOOL *LPBOOL;
typedef BOOL *PBOOL;
typedef BYTE *LPBYTE;
typedef BYTE *PBYTE;
typedef WORD *LPWORD;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef LONG *PLONG;
typedef LONG *LPLONG;
typedef ULONG *PULONG;
typedef SIZE_T *PSIZE_T;
typedef ULONG_PTR *PULONG_PTR;
typedef CHAR *LPSTR;
typedef CHAR *PSTR;
typedef const CHAR *LPCSTR;
typedef const CHAR *PCSTR;
typedef WCHAR *LPWSTR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *PCWSTR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;

typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE *LPHANDLE;
/* These handle kinds are the same void pointer, so the compiler does not catch one passed for
   another. */
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HKEY;
typedef HKEY *PHKEY;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef HANDLE HWND;
typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK;
typedef DWORD REGSAM;

typedef intptr_t (*FARPROC)(void);

/* Differs from NULL, so a test for one misses the other; the cast through LONG_PTR widens -1 to
   pointer size with all bits set. */
#define INVALID_HANDLE_VALUE ((HANDLE) (LONG_PTR) -1)

/* Standard and generic access rights, shared by every kind of object. */
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define WRITE_DAC 0x00040000
#define WRITE_OWNER 0x00080000
#define SYNCHRONIZE 0x00100000
#define STANDARD_RIGHTS_REQUIRED 0x000f0000
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001f0000
#define MAXIMUM_ALLOWED 0x02000000
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_EXECUTE 0x20000000
#define GENERIC_ALL 0x10000000

/* Handle flags (GetHandleInformation, SetHandleInformation). */
#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

#define MAX_PATH 260

/* The first argument becomes the low byte: MAKEWORD(2, 1) is 0x0102. */
#define MAKEWORD(a, b) ((WORD) (((BYTE) (a)) | ((WORD) ((BYTE) (b))) << 8))
#define LOBYTE(w) ((BYTE) ((w) & 0xff))
#define HIBYTE(w) ((BYTE) (((w) >> 8) & 0xff))
#define LOWORD(l) ((WORD) ((l) & 0xffff))
#define HIWORD(l) ((WORD) (((l) >> 16) & 0xffff))

/* The parts overlay QuadPart low half first, which relies on a little-endian host: 0x100000002
   reads as HighPart 1, LowPart 2. HighPart carries the sign. */
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Offset and OffsetHigh hold the low and high halves of a 64-bit file position and share storage
   with Pointer, so setting one overwrites the other. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#endif
