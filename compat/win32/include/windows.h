#ifndef COMPAT_WINDOWS_H
#define COMPAT_WINDOWS_H

/* The Windows API as tarvo uses it, served on POSIX by the compat layer. */

#include "compat_win32/base.h"
#include "compat_win32/errors.h"
#include "compat_win32/strconv.h"
#include "compat_win32/heap.h"
#include "compat_win32/time.h"
#include "compat_win32/file.h"
#include "compat_win32/console.h"
#include "compat_win32/eventlog.h"
#include "compat_win32/crt.h"
#include "compat_win32/sysinfo.h"
#include "compat_win32/sync.h"
#include "compat_win32/mapping.h"
#include "compat_win32/process.h"
#include "compat_win32/security.h"

#endif
