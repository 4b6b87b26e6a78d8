#ifndef COMPAT_WIN32_TIME_H
#define COMPAT_WIN32_TIME_H

#include "compat_win32/base.h"

#endif
