#ifndef COMPAT_WIN32_HEAP_H
#define COMPAT_WIN32_HEAP_H

#include "compat_win32/base.h"

#endif
