#ifndef TRV_SOCKET_H_INCLUDED
#define TRV_SOCKET_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/* Small socket helpers; each returns the socket call's result (0 or -1). */

extern "C" {

#define trv_nonblocking_n "ioctlsocket(FIONBIO)"
#define trv_blocking_n "ioctlsocket(!FIONBIO)"
#define trv_socket_nread_n "ioctlsocket(FIONREAD)"

int trv_nonblocking(SOCKET s);
int trv_blocking(SOCKET s);
/* *n = the bytes waiting to be read */
int trv_socket_nread(SOCKET s, int *n);

/* nothing to push on this platform */
static inline int
trv_tcp_push(SOCKET s)
{
    (void) s;
    return 0;
}
}

#endif
