#ifndef COMPAT_WIN32_FILE_H
#define COMPAT_WIN32_FILE_H

#include "compat_win32/base.h"

#endif
