#ifndef COMPAT_WIN32_CONSOLE_H
#define COMPAT_WIN32_CONSOLE_H

/* Standard handles, console output and the code pages of this host. */

#include "compat_win32/base.h"

#define STD_INPUT_HANDLE ((DWORD) -10)
#define STD_OUTPUT_HANDLE ((DWORD) -11)
#define STD_ERROR_HANDLE ((DWORD) -12)

extern "C" {

/*
 * The handle of a standard stream (descriptors 0, 1, 2): the same value on
 * every call, NULL when the stream is not open.  Closing it keeps the
 * descriptor open; the next call gives a new handle.
 */
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);

/*
 * Makes hHandle (a file or pipe handle) the standard stream: the descriptor
 * of the stream is made to point at the same file (dup2), so the C runtime
 * and child processes write there too; GetStdHandle answers hHandle.
 */
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);

/* Writes the bytes as they are, as WriteFile would. */
BOOL WINAPI WriteConsoleA(HANDLE hConsoleOutput, const VOID *lpBuffer,
                          DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
/* Writes the text as UTF-8; the count is in UTF-16 units. */
BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID *lpBuffer,
                          DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);

/* The console and OEM code page is 437, the ANSI code page UTF-8. */
UINT WINAPI GetConsoleOutputCP(void);
UINT WINAPI GetConsoleCP(void);
UINT WINAPI GetOEMCP(void);
UINT WINAPI GetACP(void);
}

#endif
