#ifndef COMPAT_WIN32_STRCONV_H
#define COMPAT_WIN32_STRCONV_H

#include "compat_win32/base.h"

#endif
