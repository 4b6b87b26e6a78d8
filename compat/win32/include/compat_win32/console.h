#ifndef COMPAT_WIN32_CONSOLE_H
#define COMPAT_WIN32_CONSOLE_H

#include "compat_win32/base.h"

#endif
