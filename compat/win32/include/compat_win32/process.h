#ifndef COMPAT_WIN32_PROCESS_H
#define COMPAT_WIN32_PROCESS_H

#include "compat_win32/base.h"

#endif
