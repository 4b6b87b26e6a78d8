#ifndef COMPAT_WIN32_PROCESS_H
#define COMPAT_WIN32_PROCESS_H

/*
 * Processes: starting, opening, waiting (compat_win32/sync.h), ending and
 * the command line.
 *
 * A process handle of a child this process started knows its exit code.
 * Any other process is watched through a pidfd (or, on kernels without
 * pidfds, by polling for its existence), so a pid reused after the process
 * ended is never mistaken for it once the handle is open; between the time
 * a pid was learnt and OpenProcess, reuse is possible, as on Windows.
 *
 * Command lines follow the Windows rules both ways: CreateProcess splits
 * lpCommandLine as CommandLineToArgvW does into the child's argv, and
 * GetCommandLine joins this process's argv so that splitting gives it back.
 */

#include "compat_win32/base.h"

/* Process access rights. */
#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_QUOTA 0x0100
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xffff)

#define STILL_ACTIVE 259

/* Creation flags. */
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_NO_WINDOW 0x08000000

/* STARTUPINFO flags and window states. */
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USESTDHANDLES 0x00000100
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

/* Attribute lists of STARTUPINFOEX (EXTENDED_STARTUPINFO_PRESENT). */
#define PROC_THREAD_ATTRIBUTE_PARENT_PROCESS 0x00020000
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002

typedef struct _PROC_THREAD_ATTRIBUTE_LIST *PPROC_THREAD_ATTRIBUTE_LIST,
    *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct _STARTUPINFOEXA {
    STARTUPINFOA StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXA, *LPSTARTUPINFOEXA;

typedef struct _STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#ifndef ZeroMemory
#include <string.h>
#define ZeroMemory(p, n) memset((p), 0, (n))
#define SecureZeroMemory(p, n) memset((p), 0, (n))
#define CopyMemory(d, s, n) memcpy((d), (s), (n))
#define MoveMemory(d, s, n) memmove((d), (s), (n))
#define FillMemory(p, n, v) memset((p), (v), (n))
#endif

extern "C" {

/*
 * Starts lpApplicationName, or the program that lpCommandLine names first
 * (a name without a folder is looked up in PATH), with the arguments that
 * lpCommandLine gives by the Windows rules; a script runs as the system
 * runs it.  lpCurrentDirectory must be a folder (else ERROR_DIRECTORY).
 * lpEnvironment is a block of "NAME=VALUE" texts ending with an empty one
 * (UTF-16 with CREATE_UNICODE_ENVIRONMENT).  Without bInheritHandles the
 * child gets only the standard streams; with it and STARTF_USESTDHANDLES
 * its standard streams are the given handles.  Signal dispositions and the
 * signal mask start from the defaults.  Other creation flags, the window
 * and console settings are accepted and ignored.  hThread is a handle to
 * the child's main thread, waitable like the process; dwThreadId equals
 * dwProcessId.  A missing program gives ERROR_FILE_NOT_FOUND or
 * ERROR_PATH_NOT_FOUND, a file that cannot run ERROR_BAD_EXE_FORMAT or
 * ERROR_ACCESS_DENIED.
 *
 * With EXTENDED_STARTUPINFO_PRESENT lpStartupInfo is a STARTUPINFOEX (cb at
 * least its size, else ERROR_INVALID_PARAMETER).  A handle list
 * (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) with bInheritHandles names all the
 * child inherits: each handle must be valid (ERROR_INVALID_HANDLE) and
 * inheritable (ERROR_INVALID_PARAMETER); a listed handle given as a
 * standard handle becomes that stream, another one with a descriptor keeps
 * its descriptor's number, and every other descriptor is closed in the
 * child, close-on-exec or not.
 *
 * A child without a console of ours (CREATE_NO_WINDOW, DETACHED_PROCESS,
 * CREATE_NEW_CONSOLE) or with CREATE_NEW_PROCESS_GROUP runs in a process
 * group of its own, so a terminal's Ctrl-C reaches only our group.  The
 * environment is inherited as it is now (SetEnvironmentVariable included)
 * unless lpEnvironment is given.
 */
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
/* The same with UTF-8 (this host's ANSI code page) texts. */
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                           LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

/*
 * Attribute lists for STARTUPINFOEX.  InitializeProcThreadAttributeList
 * with a NULL list (or a *lpSize too small) stores the size needed and
 * fails with ERROR_INSUFFICIENT_BUFFER, by design; dwFlags must be 0.
 * UpdateProcThreadAttribute keeps a pointer to lpValue, which must stay
 * valid until the process is created; it takes
 * PROC_THREAD_ATTRIBUTE_HANDLE_LIST (cbSize a non-zero multiple of
 * sizeof(HANDLE), else ERROR_BAD_LENGTH), once; other attributes are
 * ERROR_NOT_SUPPORTED; more than dwAttributeCount, a second handle list or
 * non-zero flags ERROR_INVALID_PARAMETER.
 */
BOOL WINAPI InitializeProcThreadAttributeList(
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount,
    DWORD dwFlags, PSIZE_T lpSize);
BOOL WINAPI UpdateProcThreadAttribute(
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags,
    DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize, PVOID lpPreviousValue,
    PSIZE_T lpReturnSize);
VOID WINAPI
DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList);

/*
 * A handle to a running process, or to one that has ended but whose parent
 * has not collected it yet.  A process that does not exist (and pid 0, or
 * a pid beyond this system's range) gives ERROR_INVALID_PARAMETER.
 * Waiting needs SYNCHRONIZE, GetExitCodeProcess PROCESS_QUERY_INFORMATION
 * or PROCESS_QUERY_LIMITED_INFORMATION, TerminateProcess PROCESS_TERMINATE
 * (else ERROR_ACCESS_DENIED).
 */
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle,
                          DWORD dwProcessId);

/*
 * STILL_ACTIVE while the process runs.  The exit code of an ended child:
 * its exit status; when a signal ended it, the code given to
 * TerminateProcess, else 3 for SIGABRT, 0xC000013A for SIGINT, 0xC0000005
 * for SIGSEGV and SIGBUS, 1 for any other signal.  The exit code of a
 * process that is not our child cannot be known: ERROR_NOT_SUPPORTED.
 */
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

/*
 * Kills the process (SIGKILL).  A process that has ended already gives
 * ERROR_ACCESS_DENIED, as on Windows.  GetCurrentProcess() ends this
 * process with uExitCode.
 */
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);

/* The pseudo handle of this process: INVALID_HANDLE_VALUE, as on Windows. */
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetProcessId(HANDLE Process);

/*
 * Threads.  A thread handle is signalled once the thread has ended: its
 * start routine returned, the mutexes it owned abandoned.
 * GetExitCodeThread gives STILL_ACTIVE until then, then the routine's
 * result; it knows the threads of CreateThread (the thread handle of
 * CreateProcess is ERROR_INVALID_HANDLE there).  lpThreadId receives the
 * thread's id, as GetCurrentThreadId gives it inside.  CREATE_SUSPENDED is
 * ERROR_NOT_SUPPORTED; a stack size is the size of the thread's stack.
 */
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetThreadId(HANDLE Thread);

/*
 * Handle flags: HANDLE_FLAG_INHERIT (what a handle list may name) and
 * HANDLE_FLAG_PROTECT_FROM_CLOSE, kept on any handle; other bits of
 * dwMask are ERROR_INVALID_PARAMETER.  A SOCKET may be given as the handle:
 * it keeps the inherit flag only (PROTECT_FROM_CLOSE is ERROR_NOT_SUPPORTED),
 * and a handle list may name it, so that a child takes the same socket.
 */
BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);

/* This process's argv joined by the Windows rules; built once. */
LPWSTR WINAPI GetCommandLineW(void);
LPSTR WINAPI GetCommandLineA(void);
}

#endif
