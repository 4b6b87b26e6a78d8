#ifndef COMPAT_WIN32_SYNC_H
#define COMPAT_WIN32_SYNC_H

/*
 * Waiting for kernel objects, events and mutexes.
 *
 * The waitable handles are those of processes, threads, events and
 * mutexes.  A process or thread is signalled once it has ended.
 * GetCurrentProcess()'s pseudo handle (INVALID_HANDLE_VALUE) is never
 * signalled, as on Windows.
 *
 * Named events and mutexes live in the machine-wide namespace shared by all
 * processes (the "Global\" prefix is part of the name, "Local\" is
 * dropped; any other backslash is ERROR_PATH_NOT_FOUND): an object lives
 * while a handle to it is open in any process.  Creating an existing name
 * opens it and sets ERROR_ALREADY_EXISTS (the other arguments are then
 * ignored); a name held by an object of another kind is
 * ERROR_INVALID_HANDLE; opening a missing name is ERROR_FILE_NOT_FOUND.  A
 * change made in one process wakes the waiters of every process at once.
 */

#include "compat_win32/base.h"

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD) 0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64
#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

/* Access rights of events and mutexes. */
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1)

extern "C" {

/*
 * Windows rules: WAIT_OBJECT_0 + i of the lowest signalled index (wait for
 * any), WAIT_OBJECT_0 when all are signalled (bWaitAll), WAIT_TIMEOUT after
 * dwMilliseconds (INFINITE never), WAIT_FAILED with the last error set for
 * a bad handle (ERROR_INVALID_HANDLE), a handle without the right to wait
 * (ERROR_ACCESS_DENIED), 0 or more than MAXIMUM_WAIT_OBJECTS handles, or a
 * handle given twice to a wait for all (ERROR_INVALID_PARAMETER).
 */
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles,
                                    BOOL bWaitAll, DWORD dwMilliseconds);

/*
 * Events.  A manual-reset event stays signalled until ResetEvent; an
 * auto-reset one lets one wait through and is reset by it.  lpName NULL or
 * "" makes an unnamed event.  A created handle has EVENT_ALL_ACCESS; an
 * opened one the rights asked (generic rights mapped): SetEvent and
 * ResetEvent need EVENT_MODIFY_STATE, a wait SYNCHRONIZE (else
 * ERROR_ACCESS_DENIED).  OpenEventA without a name: ERROR_INVALID_PARAMETER.
 */
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes,
                           BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle,
                         LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

/*
 * Mutexes, owned by a thread, recursively.  A wait takes a free mutex; the
 * owner gives it back with ReleaseMutex (ERROR_NOT_OWNER from any other
 * thread).  When the owning thread or its process ends without releasing
 * it, the mutex is abandoned: the next wait that takes it returns
 * WAIT_ABANDONED_0 + its index.  bInitialOwner takes a new mutex at once
 * (ignored when the name exists).  A wait on an opened mutex needs
 * SYNCHRONIZE.
 */
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes,
                           BOOL bInitialOwner, LPCSTR lpName);
HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle,
                         LPCSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
}

#endif
