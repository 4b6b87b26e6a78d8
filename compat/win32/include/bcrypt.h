#ifndef COMPAT_BCRYPT_H
#define COMPAT_BCRYPT_H

#include "windows.h"
#include "compat_win32/random.h"

#endif
