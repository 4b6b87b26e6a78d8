#ifndef COMPAT_WIN32_SYNC_H
#define COMPAT_WIN32_SYNC_H

#include "compat_win32/base.h"

#endif
