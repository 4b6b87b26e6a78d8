#ifndef COMPAT_WINSOCK2_H
#define COMPAT_WINSOCK2_H

#include "windows.h"
#include "compat_win32/winsock.h"

#endif
