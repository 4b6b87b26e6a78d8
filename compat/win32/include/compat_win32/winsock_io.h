#ifndef COMPAT_WIN32_WINSOCK_IO_H
#define COMPAT_WIN32_WINSOCK_IO_H

/*
 * Winsock I/O for the event loop: select, WSARecv and WSASend (plain and
 * overlapped), I/O completion ports, AcceptEx and ConnectEx.
 *
 * select takes the Windows fd_set (a count and an array of SOCKETs; nfds is
 * ignored) and waits with poll(2), so any descriptor value works.  A failed
 * non-blocking connect is reported in the except set only; a set that holds
 * no socket counts as empty, and three empty sets are WSAEINVAL.
 *
 * Completion ports.  A socket is associated with one port and key
 * (CreateIoCompletionPort); overlapped operations are only completed
 * through a port, so an overlapped call on a socket that has none fails
 * with WSAEINVAL, and completion routines are refused (WSAEOPNOTSUPP).
 * hEvent of the OVERLAPPED is ignored.
 *
 *  - An operation that can finish at once does so in the call, which
 *    returns success with the byte count AND queues its completion packet,
 *    as Windows does on a port without FILE_SKIP_COMPLETION_PORT_ON_SUCCESS.
 *    Otherwise the call fails with WSA_IO_PENDING and the packet follows.
 *    An error found at once is returned by the call and queues nothing.
 *    A zero-byte receive is never tried at once: it always returns
 *    WSA_IO_PENDING.
 *  - Pending operations make progress inside GetQueuedCompletionStatus on
 *    the socket's port (the caller's thread), never on a thread of the
 *    layer.  A pending receive reads into the caller's buffers only there,
 *    just before its packet is queued; a zero-byte receive completes with
 *    0 bytes once the socket is readable, at end of stream too, and with
 *    the error when the connection failed.
 *  - A send writes what the socket takes in the call; the rest is copied
 *    and written as the socket drains, so no caller memory is read after
 *    WSASend returns.  It completes with the whole count, or with the error
 *    and the count written so far.
 *  - Failed operations complete with their Winsock code (WSAECONNRESET,
 *    WSAECONNREFUSED, ...), never with ERROR_NETNAME_DELETED.
 *  - closesocket aborts the operations pending on the socket (and an
 *    AcceptEx waiting to accept into it): each completes with
 *    ERROR_OPERATION_ABORTED (995) and 0 bytes.  Their OVERLAPPED records
 *    get Internal 995 and InternalHigh 0 before closesocket returns; after
 *    that the layer touches neither them nor the operations' buffers, and
 *    the queued packet only carries the pointer back.  CancelIo and
 *    CancelIoEx abort the same way.  (Internal holds STATUS_PENDING while
 *    an operation is pending, then 0 or its error; InternalHigh the bytes.)
 *
 * AcceptEx completes when a connection is accepted: the connection takes
 * over the descriptor of sAcceptSocket (its SOCKET value becomes the
 * connection, still associated with its port and key), with the blocking
 * mode that sAcceptSocket had.  It does not wait for data: with
 * dwReceiveDataLength > 0 it returns the bytes already there, often 0.
 * The address areas of the output buffer are for GetAcceptExSockaddrs only.
 * The first AcceptEx makes the listening socket non-blocking (accept() on
 * it then fails with WSAEWOULDBLOCK when nothing is pending).
 * setsockopt(SO_UPDATE_ACCEPT_CONTEXT) needs nothing further.
 *
 * ConnectEx needs a bound stream socket (else WSAEINVAL) and completes when
 * the connection is made or has failed (WSAECONNREFUSED, ...).
 */

#include "compat_win32/winsock.h"

#include <sys/select.h>
#include <sys/time.h>

/* The host's fd_set and select give way to the Windows ones. */
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO

/* FD_SETSIZE stays the host's 1024 (Windows: 64), as the server asks;
 * select itself takes sets of any size. */
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif

#define fd_set trvc_fd_set
#define select(nfds, r, w, e, t) trvc_select(nfds, r, w, e, t)

typedef struct trvc_fd_set {
    unsigned int fd_count;
    SOCKET fd_array[FD_SETSIZE];
} trvc_fd_set, *PFD_SET, *LPFD_SET;

typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

typedef struct _WSABUF {
    ULONG len;
    CHAR *buf;
} WSABUF, *LPWSABUF;

/* An OVERLAPPED's Internal while its operation is pending. */
#define STATUS_PENDING 0x00000103L
#define HasOverlappedIoCompleted(lpOverlapped)                                 \
    (((DWORD) (lpOverlapped)->Internal) != STATUS_PENDING)

extern "C" {

int WSAAPI trvc_select(int nfds, trvc_fd_set *readfds, trvc_fd_set *writefds,
                       trvc_fd_set *exceptfds, const struct timeval *timeout);

/*
 * Without lpOverlapped: a plain call on the socket's own blocking mode
 * (WSAEWOULDBLOCK when a non-blocking socket has nothing); 0 bytes means
 * the peer has closed.  lpFlags (in/out) takes MSG_PEEK, MSG_OOB and
 * MSG_WAITALL (8); a truncated datagram gives WSAEMSGSIZE.  Overlapped:
 * see above.
 */
int WSAAPI WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                   LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                   LPWSAOVERLAPPED lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSAAPI WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                   LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                   LPWSAOVERLAPPED lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

/*
 * FileHandle INVALID_HANDLE_VALUE with no ExistingCompletionPort creates a
 * port; a SOCKET (cast to HANDLE) is associated with ExistingCompletionPort
 * (or with a new port) under CompletionKey.  A socket that already has a
 * port is ERROR_INVALID_PARAMETER, anything but a socket
 * ERROR_INVALID_HANDLE.  NumberOfConcurrentThreads is not enforced.
 */
HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle,
                                     HANDLE ExistingCompletionPort,
                                     ULONG_PTR CompletionKey,
                                     DWORD NumberOfConcurrentThreads);

/*
 * One packet, first in first out.  TRUE for a successful operation or a
 * posted packet; FALSE with *lpOverlapped set and the operation's error as
 * the last error for a failed one; FALSE with *lpOverlapped NULL and
 * WAIT_TIMEOUT after dwMilliseconds (INFINITE: no limit), or
 * ERROR_INVALID_HANDLE for a bad port, or ERROR_ABANDONED_WAIT_0 when the
 * port was closed while the call waited (seen when the wait ends).
 */
BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort,
                                      LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey,
                                      LPOVERLAPPED *lpOverlapped,
                                      DWORD dwMilliseconds);
BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort,
                                       DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey,
                                       LPOVERLAPPED lpOverlapped);

/*
 * Sockets only.  CancelIoEx aborts the pending operation of lpOverlapped
 * (all of the socket's with NULL); nothing found is ERROR_NOT_FOUND.
 * CancelIo aborts all of them, whichever thread started them.
 */
BOOL WINAPI CancelIo(HANDLE hFile);
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
}

static inline void
trvc_fd_set_add(SOCKET s, trvc_fd_set *set, unsigned int size)
{
    for (unsigned int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (set->fd_count < size) {
        set->fd_array[set->fd_count++] = s;
    }
}

static inline void
trvc_fd_set_remove(SOCKET s, trvc_fd_set *set)
{
    for (unsigned int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            for (; i + 1 < set->fd_count; i++) {
                set->fd_array[i] = set->fd_array[i + 1];
            }
            set->fd_count--;
            return;
        }
    }
}

static inline int
trvc_fd_set_has(SOCKET s, const trvc_fd_set *set)
{
    for (unsigned int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return 1;
        }
    }
    return 0;
}

#define FD_SET(fd, set) trvc_fd_set_add((SOCKET) (fd), (set), FD_SETSIZE)
#define FD_CLR(fd, set) trvc_fd_set_remove((SOCKET) (fd), (set))
#define FD_ISSET(fd, set) trvc_fd_set_has((SOCKET) (fd), (set))
#define FD_ZERO(set) ((void) ((set)->fd_count = 0))

#endif
