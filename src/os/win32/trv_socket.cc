#include "trv_config.h"
#include "trv_core.h"
#include "trv_socket.h"

int
trv_nonblocking(SOCKET s)
{
    u_long nb = 1;

    return ioctlsocket(s, FIONBIO, &nb);
}

int
trv_blocking(SOCKET s)
{
    u_long nb = 0;

    return ioctlsocket(s, FIONBIO, &nb);
}

int
trv_socket_nread(SOCKET s, int *n)
{
    u_long nread;

    if (ioctlsocket(s, FIONREAD, &nread) == -1) {
        return -1;
    }

    /* the count of an event is a signed 32-bit number */
    *n = nread > (u_long) INT_MAX ? INT_MAX : (int) nread;

    return 0;
}
