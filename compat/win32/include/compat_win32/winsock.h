#ifndef COMPAT_WIN32_WINSOCK_H
#define COMPAT_WIN32_WINSOCK_H

#include "compat_win32/base.h"

#endif
