#ifndef TRV_ERRNO_H_INCLUDED
#define TRV_ERRNO_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

typedef DWORD trv_err_t;

#define trv_errno GetLastError()
#define trv_set_errno(err) SetLastError(err)
#define trv_socket_errno WSAGetLastError()
#define trv_set_socket_errno(err) WSASetLastError(err)

}

#endif
