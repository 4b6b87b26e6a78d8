#ifndef COMPAT_WIN32_CRT_H
#define COMPAT_WIN32_CRT_H

#include "compat_win32/base.h"

#endif
