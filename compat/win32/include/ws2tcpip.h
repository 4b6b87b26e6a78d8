#ifndef COMPAT_WS2TCPIP_H
#define COMPAT_WS2TCPIP_H

#include "winsock2.h"

#endif
