#ifndef COMPAT_WIN32_SYSINFO_H
#define COMPAT_WIN32_SYSINFO_H

/*
 * System information, the version, the environment, modules, thread
 * yielding and the interlocked operations.
 *
 * The layer presents a fixed Windows version: Windows 10 version 22H2,
 * 10.0 build 19045, NT platform, workstation, no service pack.  The page
 * size and the processor count are the host's; the allocation granularity
 * is Windows' 64 KB.
 */

#include "compat_win32/base.h"

typedef int64_t LONG64;

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x1
#define VER_NT_DOMAIN_CONTROLLER 0x2
#define VER_NT_SERVER 0x3

#define VER_SUITE_SINGLEUSERTS 0x0100

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

typedef OSVERSIONINFOA OSVERSIONINFO;
typedef OSVERSIONINFOEXA OSVERSIONINFOEX;

extern "C" {

void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

/*
 * Fills an OSVERSIONINFOA or OSVERSIONINFOEXA, told apart by
 * dwOSVersionInfoSize; any other size fails with ERROR_INSUFFICIENT_BUFFER.
 */
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

/*
 * The environment, with Windows' contracts: names are matched without
 * regard to case; a value that fits (nSize > its length) is copied and its
 * length returned, otherwise the size needed (NUL included) is returned
 * and nothing copied; a missing variable returns 0 with
 * ERROR_ENVVAR_NOT_FOUND, an empty one 0 with ERROR_SUCCESS.  A NULL value
 * removes the variable.  The W forms count UTF-16 units.
 */
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer,
                                     DWORD nSize);
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer,
                                     DWORD nSize);
BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

/*
 * Modules.  LoadLibraryA loads an ELF shared object (a Windows path is
 * taken on the single drive C: mapped to /, with \ or /); loading it again
 * returns the same module with one more reference, which FreeLibrary
 * gives back.  GetModuleHandleA(NULL) is the program itself (its exported
 * symbols); "ws2_32.dll" is built in, serving the functions the layer
 * provides only through it (WSAPoll), and so is "kernel32.dll", serving
 * the attribute-list functions of process.h (both also by LoadLibraryA);
 * a module loaded earlier is found by its file name.  Failures:
 * ERROR_MOD_NOT_FOUND (126), ERROR_PROC_NOT_FOUND (127).
 */
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
/*
 * The full Windows name ("C:\...") of the program (NULL) or of a loaded
 * module; one that does not fit is cut to nSize - 1 bytes and a NUL,
 * nSize is returned and ERROR_INSUFFICIENT_BUFFER set.
 */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

/* Yields the processor to another ready thread. */
BOOL WINAPI SwitchToThread(void);

}

#endif
