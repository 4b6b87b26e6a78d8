#ifndef COMPAT_WIN32_EVENTLOG_H
#define COMPAT_WIN32_EVENTLOG_H

#include "compat_win32/base.h"

#endif
