#ifndef COMPAT_WIN32_SYNC_H
#define COMPAT_WIN32_SYNC_H

/*
 * Waiting for kernel objects.
 *
 * The waitable handles are those of processes now; the dispatch by handle
 * kind (src/wait.h) takes further kinds.  A process is signalled once it
 * has ended.  GetCurrentProcess()'s pseudo handle (INVALID_HANDLE_VALUE)
 * is never signalled, as on Windows.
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
}

#endif
