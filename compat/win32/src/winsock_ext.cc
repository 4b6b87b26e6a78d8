/*
 * The Winsock extension functions that the server fetches but does not
 * use: each fails with WSAEOPNOTSUPP, so a caller falls back as it would on
 * a provider that lacks them.  AcceptEx, GetAcceptExSockaddrs and
 * ConnectEx complete through the completion ports (wsaio.cc).
 */

#include "compat_win32/winsock.h"
#include "compat_win32/errors.h"
#include "wsaext.h"

extern "C" {

BOOL PASCAL
TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
             DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
             LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved)
{
    (void) hSocket;
    (void) hFile;
    (void) nNumberOfBytesToWrite;
    (void) nNumberOfBytesPerSend;
    (void) lpOverlapped;
    (void) lpTransmitBuffers;
    (void) dwReserved;
    SetLastError(WSAEOPNOTSUPP);
    return FALSE;
}

BOOL PASCAL
trvc_TransmitPackets(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
                     DWORD nElementCount, DWORD nSendSize,
                     LPOVERLAPPED lpOverlapped, DWORD dwFlags)
{
    (void) hSocket;
    (void) lpPacketArray;
    (void) nElementCount;
    (void) nSendSize;
    (void) lpOverlapped;
    (void) dwFlags;
    SetLastError(WSAEOPNOTSUPP);
    return FALSE;
}

BOOL PASCAL
trvc_DisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags,
                  DWORD dwReserved)
{
    (void) s;
    (void) lpOverlapped;
    (void) dwFlags;
    (void) dwReserved;
    SetLastError(WSAEOPNOTSUPP);
    return FALSE;
}
}
