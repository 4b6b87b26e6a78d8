#ifndef COMPAT_SHELLAPI_H
#define COMPAT_SHELLAPI_H

#include "windows.h"
#include "compat_win32/shellapi.h"

#endif
