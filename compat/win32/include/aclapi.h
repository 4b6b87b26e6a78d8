#ifndef COMPAT_ACLAPI_H
#define COMPAT_ACLAPI_H

#include "windows.h"

#endif
