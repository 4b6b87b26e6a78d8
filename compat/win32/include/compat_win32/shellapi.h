#ifndef COMPAT_WIN32_SHELLAPI_H
#define COMPAT_WIN32_SHELLAPI_H

/* shell32: splitting a command line. */

#include "compat_win32/base.h"

extern "C" {

/*
 * Splits a command line by the Windows rules (the program name ends at the
 * next quote or blank; backslashes count only before a double quote; two
 * double quotes inside quotes give one and end the quoting).  An empty line
 * gives the path of the running program.  The array and its texts are one
 * block: free it with LocalFree.  NULL arguments: ERROR_INVALID_PARAMETER.
 */
LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);
}

#endif
