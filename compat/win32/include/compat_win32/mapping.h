#ifndef COMPAT_WIN32_MAPPING_H
#define COMPAT_WIN32_MAPPING_H

#include "compat_win32/base.h"

#endif
