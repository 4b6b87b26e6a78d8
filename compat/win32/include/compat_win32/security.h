#ifndef COMPAT_WIN32_SECURITY_H
#define COMPAT_WIN32_SECURITY_H

#include "compat_win32/base.h"

#endif
