#ifndef COMPAT_WIN32_SRC_WSAEXT_H
#define COMPAT_WIN32_SRC_WSAEXT_H

/*
 * Winsock functions that Windows reaches only through a function pointer:
 * the extension functions without an export of their own (WSAIoctl hands
 * them out) and WSAPoll (GetProcAddress of "ws2_32.dll" hands it out).
 */

#include "compat_win32/winsock.h"

extern "C" {

BOOL PASCAL trvc_ConnectEx(SOCKET s, const struct sockaddr *name, int namelen,
                           PVOID lpSendBuffer, DWORD dwSendDataLength,
                           LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
BOOL PASCAL trvc_DisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped,
                              DWORD dwFlags, DWORD dwReserved);
BOOL PASCAL trvc_TransmitPackets(SOCKET hSocket,
                                 LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
                                 DWORD nElementCount, DWORD nSendSize,
                                 LPOVERLAPPED lpOverlapped, DWORD dwFlags);

/*
 * WSAPoll with the Windows bits: entries whose fd is INVALID_SOCKET are
 * skipped; events may hold only POLLRDNORM, POLLRDBAND, POLLWRNORM and
 * POLLWRBAND (else WSAEINVAL); POLLERR, POLLHUP and POLLNVAL are reported
 * whatever was asked, and a peer that closed its side gives POLLHUP.
 * Returns the number of entries with revents set, 0 on timeout (a negative
 * timeout waits without a limit), SOCKET_ERROR with WSAEINVAL for no
 * entries and WSAEFAULT for a NULL array.
 */
int WSAAPI trvc_WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);
}

#endif
