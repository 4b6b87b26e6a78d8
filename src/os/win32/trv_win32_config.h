#ifndef TRV_WIN32_CONFIG_H_INCLUDED
#define TRV_WIN32_CONFIG_H_INCLUDED

/* Platform headers: the Windows SDK on Windows, the compat layer elsewhere. */

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

/* the select method serves up to 1024 sockets per set (Windows: 64) */
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdarg.h>
#include <string.h>
#include <limits.h>
#include <time.h>
#include <sys/types.h>

typedef unsigned char u_char;

#define TRV_WIN32 1
#define TRV_PTR_SIZE 8
#define TRV_SIG_ATOMIC_T_SIZE 4
#define TRV_TIME_T_SIZE 8
#define TRV_TIME_T_LEN (sizeof("-9223372036854775808") - 1)
#define TRV_MAX_TIME_T_VALUE 9223372036854775807LL
#define TRV_OFF_T_LEN (sizeof("-9223372036854775807") - 1)
#define TRV_MAX_OFF_T_VALUE 9223372036854775807LL
#define TRV_MAX_SIZE_T_VALUE 18446744073709551615ULL

#define TRV_HAVE_LITTLE_ENDIAN 1
#define TRV_HAVE_NONALIGNED 1
#define TRV_CPU_CACHE_LINE 64

#define TRV_LISTEN_BACKLOG 511

#endif
