#ifndef COMPAT_WIN32_SHELLAPI_H
#define COMPAT_WIN32_SHELLAPI_H

#include "compat_win32/base.h"

#endif
