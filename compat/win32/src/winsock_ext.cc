/*
 * The Winsock extension functions.  They complete through the completion
 * port of the event layer; until that is in place each one fails with
 * WSAEOPNOTSUPP, so a caller falls back as it would on a provider that
 * lacks them.
 */

#include "compat_win32/winsock.h"
#include "compat_win32/errors.h"
#include "wsaext.h"

extern "C" {

BOOL PASCAL
AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
         DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
         DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
         LPOVERLAPPED lpOverlapped)
{
    (void) sListenSocket;
    (void) sAcceptSocket;
    (void) lpOutputBuffer;
    (void) dwReceiveDataLength;
    (void) dwLocalAddressLength;
    (void) dwRemoteAddressLength;
    (void) lpdwBytesReceived;
    (void) lpOverlapped;
    SetLastError(WSAEOPNOTSUPP);
    return FALSE;
}

void PASCAL
GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                     DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                     struct sockaddr **LocalSockaddr, LPINT LocalSockaddrLength,
                     struct sockaddr **RemoteSockaddr,
                     LPINT RemoteSockaddrLength)
{
    (void) lpOutputBuffer;
    (void) dwReceiveDataLength;
    (void) dwLocalAddressLength;
    (void) dwRemoteAddressLength;
    *LocalSockaddr = nullptr;
    *LocalSockaddrLength = 0;
    *RemoteSockaddr = nullptr;
    *RemoteSockaddrLength = 0;
}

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
trvc_ConnectEx(SOCKET s, const struct sockaddr *name, int namelen,
               PVOID lpSendBuffer, DWORD dwSendDataLength,
               LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped)
{
    (void) s;
    (void) name;
    (void) namelen;
    (void) lpSendBuffer;
    (void) dwSendDataLength;
    (void) lpdwBytesSent;
    (void) lpOverlapped;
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
