#ifndef COMPAT_WIN32_SYSINFO_H
#define COMPAT_WIN32_SYSINFO_H

#include "compat_win32/base.h"

#endif
