#ifndef COMPAT_WIN32_CONSOLE_H
#define COMPAT_WIN32_CONSOLE_H

/*
 * Standard handles, console output, console control events and the code
 * pages of this host.
 */

#include "compat_win32/base.h"

#define STD_INPUT_HANDLE ((DWORD) -10)
#define STD_OUTPUT_HANDLE ((DWORD) -11)
#define STD_ERROR_HANDLE ((DWORD) -12)

/* Console control events. */
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD CtrlType);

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

/*
 * Console control handlers.  The terminal's signals are the console's
 * events: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP (the
 * terminal went away) and SIGTERM (asked to end) CTRL_CLOSE_EVENT.  Each
 * event is handled on a new thread, as on Windows: the handlers are called
 * from the last added to the first until one returns TRUE; when none does,
 * the process ends as if the signal had not been caught (Ctrl-Break as
 * Ctrl-C).  After a handled CTRL_CLOSE_EVENT the process goes on, to end
 * in its own time.  The first call catches these signals and blocks them
 * in the calling thread (and so in the threads it starts later), so that
 * they do not interrupt the program's own threads; child processes start
 * with the default dispositions and mask.  A NULL handler with Add TRUE
 * ignores Ctrl-C, with FALSE stops ignoring it.  Removing a handler that
 * was not added is ERROR_INVALID_PARAMETER.
 */
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

/*
 * Detaches from the console: the process leaves the terminal's session
 * when it can, and SIGINT, SIGQUIT and SIGHUP no longer reach it (they
 * are ignored); SIGTERM is kept.  The standard handles stay as they are.
 */
BOOL WINAPI FreeConsole(void);

/* The console and OEM code page is 437, the ANSI code page UTF-8. */
UINT WINAPI GetConsoleOutputCP(void);
UINT WINAPI GetConsoleCP(void);
UINT WINAPI GetOEMCP(void);
UINT WINAPI GetACP(void);
}

#endif
