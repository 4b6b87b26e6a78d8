#ifndef COMPAT_SDDL_H
#define COMPAT_SDDL_H

#include "windows.h"

#endif
