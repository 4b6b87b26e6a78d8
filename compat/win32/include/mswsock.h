#ifndef COMPAT_MSWSOCK_H
#define COMPAT_MSWSOCK_H

#include "winsock2.h"

#endif
