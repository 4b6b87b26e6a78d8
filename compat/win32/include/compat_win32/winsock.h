/*
 * Gives Windows socket code its types, numbers and prototypes on top of the host's socket headers.
 * A program starts with WSAStartup, makes sockets with WSASocketW, and may fetch extension
 * functions by passing a WSAID_ GUID to WSAIoctl and storing the result in the matching LPFN_
 * pointer. Failures are read back through the per-thread error value, which is why the WSA codes
 * and the Win32 codes share one number space. The order of includes matters: the host headers come
 * first, and winsock_calls.h comes last because it uses the types declared here and then replaces
 * host constants and call names with macros.
 */
#ifndef COMPAT_WIN32_WINSOCK_H
#define COMPAT_WIN32_WINSOCK_H

/*
 * The Winsock base.
 *
 * A SOCKET is the host's descriptor, so OpenSSL, poll and select work on
 * it directly; INVALID_SOCKET has all bits set.  The address structures
 * (sockaddr, sockaddr_in, sockaddr_in6, sockaddr_storage, in_addr) are the
 * host's own.  Every socket is created close-on-exec: a child process gets
 * only the handles that CreateProcess passes on.
 *
 * Socket errors are Winsock codes in the thread's last error, which
 * WSAGetLastError and GetLastError share as on Windows.
 *
 * The Winsock extension functions (AcceptEx, GetAcceptExSockaddrs,
 * ConnectEx, DisconnectEx, TransmitFile, TransmitPackets) are reached
 * through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER) with their GUIDs.
 * WSAPoll is not declared: the server looks it up in "ws2_32.dll" with
 * GetProcAddress, and the WSAPOLLFD structure and POLL* bits (Windows
 * values) are here for it.
 */

#include "compat_win32/base.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

/* Unsigned, so a test such as s < 0 is never true; compare with INVALID_SOCKET instead. */
typedef UINT_PTR SOCKET;
typedef int *LPINT;
typedef unsigned int GROUP;

/* ~0 is the int -1, which is sign-extended when converted, so the upper half of a 64-bit SOCKET is
   set too. A host call's -1 converted to SOCKET therefore compares equal; ~0u would give only
   0xFFFFFFFF. */
#define INVALID_SOCKET ((SOCKET) ~0)
#define SOCKET_ERROR (-1)

#define PASCAL

#ifndef GUID_DEFINED
#define GUID_DEFINED
/* The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding, so two GUIDs can be compared as raw
   memory. */
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
#endif
typedef GUID *LPGUID;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

/* The 64-bit layout: the two counts come before lpVendorInfo. */
typedef struct WSAData {
    /* The major version is in the low byte and the minor in the high byte, as in the argument of
       WSAStartup: 2.2 is 0x0202. */
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
    /* The extra byte here and in szSystemStatus holds the NUL after a text of full length. */
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

/* The same type as OVERLAPPED, not a copy of it, so one pointer fits both the socket calls and the
   LPFN_ types without a cast. */
typedef OVERLAPPED WSAOVERLAPPED, *LPWSAOVERLAPPED;
typedef void(CALLBACK *LPWSAOVERLAPPED_COMPLETION_ROUTINE)(
    DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
    DWORD dwFlags);

/* Only ever passed as NULL by the server. */
typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

/* Winsock error codes. */
#define WSABASEERR 10000
/* These numbers are not host errno values and must not be compared with them. The offset of 10000
   also keeps them apart from small Win32 codes in the shared last error: EINTR is 4 on the host
   and 10004 here. */
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
/* A non-blocking connect under way is reported as WSAEWOULDBLOCK, not with this code, so a test
   carried over from POSIX's EINPROGRESS has to change. */
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAENOMORE 10102
#define WSAECANCELLED 10103
#define WSAEINVALIDPROCTABLE 10104
#define WSAEINVALIDPROVIDER 10105
#define WSAEPROVIDERFAILEDINIT 10106
#define WSASYSCALLFAILURE 10107
#define WSASERVICE_NOT_FOUND 10108
#define WSATYPE_NOT_FOUND 10109
#define WSA_E_NO_MORE 10110
#define WSA_E_CANCELLED 10111
#define WSAEREFUSED 10112
/* winsock_calls.h defines several EAI_ results as codes from this list, for example EAI_NONAME as
   WSAHOST_NOT_FOUND, so changing a value here changes what callers of getaddrinfo compare against. */
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

/* Not a failure: the overlapped operation has started and will finish later, so its OVERLAPPED and
   buffers must stay valid until then. */
#define WSA_IO_PENDING 997L    /* ERROR_IO_PENDING */
#define WSA_IO_INCOMPLETE 996L /* ERROR_IO_INCOMPLETE */
#define WSA_INVALID_HANDLE 6L  /* ERROR_INVALID_HANDLE */
#define WSA_INVALID_PARAMETER 87L
#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSA_OPERATION_ABORTED 995L

/* WSAIoctl codes. */
#define IOC_UNIX 0x00000000
/* The family is a two-bit field, not a set of flags: IOC_VENDOR has both the IOC_WS2 and the
   IOC_PROTOCOL bit. Mask with 0x18000000 and compare the result. */
#define IOC_WS2 0x08000000
#define IOC_PROTOCOL 0x10000000
#define IOC_VENDOR 0x18000000
#define IOC_VOID 0x20000000
#define IOC_OUT 0x40000000
#define IOC_IN 0x80000000
#define IOC_INOUT (IOC_IN | IOC_OUT)
#define _WSAIO(x, y) (IOC_VOID | (x) | (y))
#define _WSAIOR(x, y) (IOC_OUT | (x) | (y))
#define _WSAIOW(x, y) (IOC_IN | (x) | (y))
#define _WSAIORW(x, y) (IOC_INOUT | (x) | (y))
/* Works out to 0x80000000 | 0x40000000 | 0x08000000 | 6 = 0xC8000006. The IOC_ macros are expanded
   where this name is used, not here, so they must hold the Windows values at that point;
   winsock_calls.h restores them after <sys/ioctl.h>. */
#define SIO_GET_EXTENSION_FUNCTION_POINTER _WSAIORW(IOC_WS2, 6)

/* The extension functions (mswsock.h on Windows). */

#define WSAID_ACCEPTEX                                                         \
    {                                                                          \
        0xb5367df1, 0xcbac, 0x11cf,                                            \
        {                                                                      \
            0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92                     \
        }                                                                      \
    }
/* Differs from the AcceptEx and TransmitFile GUIDs only in the last digit of Data1, so a lookup
   has to compare that field as well as the tail. Like the others it is a brace initializer, not an
   expression: define a GUID variable with it and pass that variable's address. */
#define WSAID_GETACCEPTEXSOCKADDRS                                             \
    {                                                                          \
        0xb5367df2, 0xcbac, 0x11cf,                                            \
        {                                                                      \
            0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92                     \
        }                                                                      \
    }
#define WSAID_TRANSMITFILE                                                     \
    {                                                                          \
        0xb5367df0, 0xcbac, 0x11cf,                                            \
        {                                                                      \
            0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92                     \
        }                                                                      \
    }
#define WSAID_TRANSMITPACKETS                                                  \
    {                                                                          \
        0xd9689da0, 0x1f90, 0x11d3,                                            \
        {                                                                      \
            0x99, 0x71, 0x00, 0xc0, 0x4f, 0x68, 0xc8, 0x76                     \
        }                                                                      \
    }
#define WSAID_CONNECTEX                                                        \
    {                                                                          \
        0x25a207b9, 0xddf3, 0x4660,                                            \
        {                                                                      \
            0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e                     \
        }                                                                      \
    }
#define WSAID_DISCONNECTEX                                                     \
    {                                                                          \
        0x7fda2e11, 0x8630, 0x436f,                                            \
        {                                                                      \
            0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57                     \
        }                                                                      \
    }

/* Head goes out before the file data and Tail after it. The structure only points at the two
   blocks, so the caller keeps them alive until the operation completes. */
typedef struct _TRANSMIT_FILE_BUFFERS {
    LPVOID Head;
    DWORD HeadLength;
    LPVOID Tail;
    DWORD TailLength;
} TRANSMIT_FILE_BUFFERS, *PTRANSMIT_FILE_BUFFERS, *LPTRANSMIT_FILE_BUFFERS;

#define TF_DISCONNECT 0x01
#define TF_REUSE_SOCKET 0x02
#define TF_WRITE_BEHIND 0x04
/* Zero, so it is the absence of the two worker flags below and cannot be tested with &. */
#define TF_USE_DEFAULT_WORKER 0x00
#define TF_USE_SYSTEM_THREAD 0x10
#define TF_USE_KERNEL_APC 0x20

#define TP_ELEMENT_MEMORY 1
#define TP_ELEMENT_FILE 2
/* A flag added to one of the two kinds above: a memory element that ends a packet has 1 | 4 = 5.
   Test the kind with &, not ==. */
#define TP_ELEMENT_EOP 4

/* dwElFlags tells which arm of the union is valid: TP_ELEMENT_FILE for nFileOffset and hFile,
   TP_ELEMENT_MEMORY for pBuffer. */
typedef struct _TRANSMIT_PACKETS_ELEMENT {
    ULONG dwElFlags;
    ULONG cLength;
    union {
        struct {
            LARGE_INTEGER nFileOffset;
            HANDLE hFile;
        };
        /* Shares its storage with nFileOffset, so setting one overwrites the other. */
        PVOID pBuffer;
    };
} TRANSMIT_PACKETS_ELEMENT, *PTRANSMIT_PACKETS_ELEMENT,
    *LPTRANSMIT_PACKETS_ELEMENT;

/* WSAIoctl delivers the function through an untyped buffer, so the compiler cannot check it
   against this type. Keep each LPFN_ signature in step with its function by hand; a mismatch shows
   up only when the pointer is called. */
typedef BOOL(PASCAL *LPFN_ACCEPTEX)(SOCKET sListenSocket, SOCKET sAcceptSocket,
                                    PVOID lpOutputBuffer,
                                    DWORD dwReceiveDataLength,
                                    DWORD dwLocalAddressLength,
                                    DWORD dwRemoteAddressLength,
                                    LPDWORD lpdwBytesReceived,
                                    LPOVERLAPPED lpOverlapped);
/* By the Windows contract the three lengths must be those given to AcceptEx, because they locate
   the addresses inside its output buffer. */
typedef void(PASCAL *LPFN_GETACCEPTEXSOCKADDRS)(
    PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
    DWORD dwRemoteAddressLength, struct sockaddr **LocalSockaddr,
    LPINT LocalSockaddrLength, struct sockaddr **RemoteSockaddr,
    LPINT RemoteSockaddrLength);
typedef BOOL(PASCAL *LPFN_TRANSMITFILE)(
    SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
    DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
    LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved);
typedef BOOL(PASCAL *LPFN_TRANSMITPACKETS)(
    SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
    DWORD nElementCount, DWORD nSendSize, LPOVERLAPPED lpOverlapped,
    DWORD dwFlags);
typedef BOOL(PASCAL *LPFN_CONNECTEX)(SOCKET s, const struct sockaddr *name,
                                     int namelen, PVOID lpSendBuffer,
                                     DWORD dwSendDataLength,
                                     LPDWORD lpdwBytesSent,
                                     LPOVERLAPPED lpOverlapped);
typedef BOOL(PASCAL *LPFN_DISCONNECTEX)(SOCKET s, LPOVERLAPPED lpOverlapped,
                                        DWORD dwFlags, DWORD dwReserved);

/* WSAPoll, Windows bit values. */
#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
/* Covers two bits, so test it with & and not ==: a revents of 0x0100 means readable but does not
   equal 0x0300. The host's poll uses other numbers (its POLLIN is 0x0001, which is POLLERR here),
   so these bits belong only with WSAPOLLFD. */
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLPRI 0x0400
#define POLLWRNORM 0x0010
#define POLLOUT (POLLWRNORM)
#define POLLWRBAND 0x0020
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004

/* The tag differs from the host's struct pollfd so that both can be declared. The layouts differ
   too: with a 64-bit SOCKET an entry takes 16 bytes against the host's 8, so an array of these
   cannot be cast for the host's poll. */
typedef struct pollfd_win {
    SOCKET fd;
    SHORT events;
    /* Filled in by the call, while events is the caller's request. */
    SHORT revents;
} WSAPOLLFD, *PWSAPOLLFD, *LPWSAPOLLFD;

extern "C" {

int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSAAPI WSACleanup(void);
/* Read the code right after the failing call: the value is shared with GetLastError, so a later
   call that sets the last error replaces it. */
int WSAAPI WSAGetLastError(void);
void WSAAPI WSASetLastError(int iError);

/* dwFlags: WSA_FLAG_OVERLAPPED is implied, every socket is close-on-exec. */
SOCKET WSAAPI WSASocketW(int af, int type, int protocol,
                         LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                         DWORD dwFlags);
/* The host may give the same descriptor number to the next socket or file opened, so drop every
   copy of s once it is closed. */
int WSAAPI closesocket(SOCKET s);

/*
 * Only SIO_GET_EXTENSION_FUNCTION_POINTER: completes at once (lpOverlapped
 * and lpCompletionRoutine are not used); an unknown GUID is WSAEINVAL, an
 * output buffer smaller than a pointer WSAEFAULT.  Other codes: WSAEINVAL.
 */
int WSAAPI WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer,
                    DWORD cbInBuffer, LPVOID lpvOutBuffer, DWORD cbOutBuffer,
                    LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

/*
 * The host's own gethostname (as <unistd.h> declares it, so that both may
 * be seen): a name longer than the buffer is truncated, not an error.
 */
int gethostname(char *name, size_t len) noexcept;

/* Exported by mswsock.dll on Windows. */
BOOL PASCAL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket,
                     PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                     DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                     LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped);
/* Returns nothing, so the caller gets no failure result to check. */
void PASCAL GetAcceptExSockaddrs(
    PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
    DWORD dwRemoteAddressLength, struct sockaddr **LocalSockaddr,
    LPINT LocalSockaddrLength, struct sockaddr **RemoteSockaddr,
    LPINT RemoteSockaddrLength);
BOOL PASCAL TransmitFile(SOCKET hSocket, HANDLE hFile,
                         DWORD nNumberOfBytesToWrite,
                         DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
                         LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers,
                         DWORD dwReserved);
}

#include "compat_win32/winsock_calls.h"
#include "compat_win32/winsock_io.h"

#endif
