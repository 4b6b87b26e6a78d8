/*
 * Declares reading and setting the last-error code, with C linkage.
 */
#ifndef COMPAT_WIN32_ERRORS_H
#define COMPAT_WIN32_ERRORS_H

#include "compat_win32/base.h"

extern "C" {

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD err);

}

#endif
