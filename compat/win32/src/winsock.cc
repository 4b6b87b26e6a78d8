/* The Winsock base: start-up, errors, socket creation, WSAIoctl, WSAPoll. */

#include "hostpoll.h"
#include <unistd.h>

#include "compat_win32/winsock.h"
#include "compat_win32/errors.h"
#include "errmap.h"
#include "wsaext.h"
#include "wsaio.h"

#include <atomic>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// Successful WSAStartup calls not yet matched by a WSACleanup. Only those two functions touch it
// here; the other calls below work without looking at it.
std::atomic<int> startups;

// Maps a handle to a host descriptor. Values above INT32_MAX, INVALID_SOCKET among them, become -1
// instead of being cut down to a number that could name some other open descriptor.
int
socket_fd(SOCKET s)
{
    return s > (SOCKET) INT32_MAX ? -1 : (int) s;
}

// Asks the host for the socket type, a query that fails both for a closed descriptor and for an
// open one that is not a socket. A negative fd is refused without a system call.
bool
is_socket(int fd)
{
    int type;
    socklen_t len = sizeof(type);
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

/* The socket error of a failed call on s: WSAENOTSOCK for a non-socket. */
void
set_socket_error(int err)
{
    SetLastError(err == EBADF ? WSAENOTSOCK : trvc_errno_to_wsa_error(err));
}

bool
same_guid(const GUID *a, const GUID &b)
{
    // A bytewise compare is enough because a GUID has no padding, and it needs no alignment from
    // the caller's buffer.
    return memcmp(a, &b, sizeof(GUID)) == 0;
}

struct extension_t {
    GUID guid;
    void *fn;
};

// What WSAIoctl can hand out. Being listed does not mean being usable: TransmitFile,
// trvc_TransmitPackets and trvc_DisconnectEx only fail with WSAEOPNOTSUPP when called.
const extension_t extensions[] = {
    {WSAID_ACCEPTEX, reinterpret_cast<void *>(&AcceptEx)},
    {WSAID_GETACCEPTEXSOCKADDRS,
     reinterpret_cast<void *>(&GetAcceptExSockaddrs)},
    {WSAID_TRANSMITFILE, reinterpret_cast<void *>(&TransmitFile)},
    {WSAID_TRANSMITPACKETS, reinterpret_cast<void *>(&trvc_TransmitPackets)},
    {WSAID_CONNECTEX, reinterpret_cast<void *>(&trvc_ConnectEx)},
    {WSAID_DISCONNECTEX, reinterpret_cast<void *>(&trvc_DisconnectEx)},
};

/*
 * WSAPoll's translation tables.  The host's poll bits all lie in the low six
 * bits; the Windows request bits are POLLWRNORM and POLLWRBAND (bits 4, 5)
 * and POLLRDNORM and POLLRDBAND (bits 8, 9).
 */
static_assert(((HOST_POLLIN | HOST_POLLPRI | HOST_POLLOUT | HOST_POLLERR |
                HOST_POLLHUP | HOST_POLLNVAL) &
               ~0x3f) == 0,
              "the host's poll bits index a 64-entry table");
static_assert(POLLWRNORM == 0x10 && POLLWRBAND == 0x20 && POLLRDNORM == 0x100 &&
                  POLLRDBAND == 0x200,
              "the request bits index a 16-entry table");

// Packs the four request bits into 0..15: bits 4 and 5 move to 0 and 1, bits 8 and 9 to 2 and 3.
// POLLRDNORM | POLLWRNORM is 0x110 and gives 4 | 1 = 5. Other bits are dropped silently, so the
// caller must reject them first.
constexpr unsigned
request_index(SHORT ev)
{
    return ((unsigned) ev >> 4 & 0x3) | ((unsigned) ev >> 6 & 0xc);
}

/* the host's interests for a request */
struct host_events_t {
    short events[16];
    constexpr host_events_t() : events()
    {
        for (unsigned i = 0; i < 16; i++) {
            // The inverse of request_index: i = 5 gives 0x10 | 0x100 = 0x110. The two must change
            // together.
            SHORT ev = (SHORT) ((i & 0x3) << 4 | (i & 0xc) << 6);
            short host = 0;
            if (ev & POLLRDNORM) {
                host |= HOST_POLLIN;
            }
            if (ev & POLLRDBAND) {
                host |= HOST_POLLPRI;
            }
            // The host is asked one question for both write bits; the answered table later turns
            // its reply back into both.
            if (ev & (POLLWRNORM | POLLWRBAND)) {
                host |= HOST_POLLOUT;
            }
            events[i] = host;
        }
    }
};

/*
 * For what the host reported: the request bits it can answer (kept where
 * requested) and the conditions reported whether requested or not.
 */
struct windows_revents_t {
    SHORT answered[64];
    SHORT always[64];
    constexpr windows_revents_t() : answered(), always()
    {
        // Covers each combination of the six host bits, so a lookup needs only a mask and no range
        // check.
        for (unsigned got = 0; got < 64; got++) {
            SHORT a = 0, r = 0;
            if (got & HOST_POLLIN) {
                a |= POLLRDNORM;
            }
            if (got & HOST_POLLPRI) {
                a |= POLLRDBAND;
            }
            if (got & HOST_POLLOUT) {
                a |= POLLWRNORM | POLLWRBAND;
            }
            if (got & HOST_POLLERR) {
                r |= POLLERR;
            }
            if (got & HOST_POLLHUP) {
                r |= POLLHUP;
            }
            if (got & HOST_POLLNVAL) {
                r |= POLLNVAL;
            }
            answered[got] = a;
            always[got] = r;
        }
    }
};

// Being constexpr, both tables are built at compile time and are ready before any static
// constructor runs.
constexpr host_events_t host_events;
constexpr windows_revents_t windows_revents;

} // namespace

extern "C" {

int WSAAPI
WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    if (lpWSAData == nullptr) {
        return WSAEFAULT;
    }
    // The low byte is the major version. A refused start is not counted, so it must not be paired
    // with WSACleanup.
    if (LOBYTE(wVersionRequested) < 1) {
        return WSAVERNOTSUPPORTED;
    }

    /* a peer that went away must give an error, never a signal */
    signal(SIGPIPE, SIG_IGN);

    WORD highest = MAKEWORD(2, 2);
    WORD version = wVersionRequested;
    // Requests above 2.2 are lowered to it: 2.3 and 3.0 both give 2.2, while 1.1 is returned as
    // asked.
    if (LOBYTE(version) > 2 || (LOBYTE(version) == 2 && HIBYTE(version) > 2)) {
        version = highest;
    }

    memset(lpWSAData, 0, sizeof(*lpWSAData));
    lpWSAData->wVersion = version;
    lpWSAData->wHighVersion = highest;
    strcpy(lpWSAData->szDescription, "WinSock 2.0");
    strcpy(lpWSAData->szSystemStatus, "Running");

    startups.fetch_add(1);
    return 0;
}

int WSAAPI
WSACleanup(void)
{
    int n = startups.load();
    do {
        if (n <= 0) {
            SetLastError(WSANOTINITIALISED);
            return SOCKET_ERROR;
        }
    } while (!startups.compare_exchange_weak(n, n - 1));
    // A failed exchange reloads n, so the test for zero is repeated on the fresh value and racing
    // calls cannot take the count below zero.
    return 0;
}

int WSAAPI
WSAGetLastError(void)
{
    return (int) GetLastError();
}

void WSAAPI
WSASetLastError(int iError)
{
    SetLastError((DWORD) iError);
}

SOCKET WSAAPI
WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
           GROUP g, DWORD dwFlags)
{
    (void) g;

    if (lpProtocolInfo != nullptr) {
        SetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }

    int fd = socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SetLastError(trvc_errno_to_wsa_error(errno));
        return INVALID_SOCKET;
    }
    /* the sockets of completion ports: their checks need not ask the host */
    if (dwFlags & WSA_FLAG_OVERLAPPED) {
        trvc_socket_make(fd, type);
    } else {
        // Descriptor numbers are reused, so a mark left under this number by an earlier socket
        // must not pass to the new one.
        trvc_socket_unmake(fd);
    }
    return (SOCKET) fd;
}

int WSAAPI
closesocket(SOCKET s)
{
    int fd = socket_fd(s);
    // The host is asked only when the layer has no mark for the descriptor, which saves a system
    // call for overlapped sockets.
    if (!trvc_socket_made(fd) && !is_socket(fd)) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    trvc_socket_closing(fd); /* aborts its pending overlapped operations */
    /* Linux closes the descriptor even when close reports EINTR */
    if (close(fd) != 0 && errno != EINTR) {
        set_socket_error(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAAPI
WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
         LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
         LPWSAOVERLAPPED lpOverlapped,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    (void) lpOverlapped;
    (void) lpCompletionRoutine;

    if (!is_socket(socket_fd(s))) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // The one supported request is answered before returning, so the OVERLAPPED and the completion
    // routine are ignored and no completion is queued.
    if (dwIoControlCode != SIO_GET_EXTENSION_FUNCTION_POINTER) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (lpvInBuffer == nullptr || cbInBuffer < sizeof(GUID)) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (lpvOutBuffer == nullptr || cbOutBuffer < sizeof(void *) ||
        lpcbBytesReturned == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    const GUID *guid = static_cast<const GUID *>(lpvInBuffer);
    for (const extension_t &e : extensions) {
        if (same_guid(guid, e.guid)) {
            // Copied as bytes, since the output buffer need not be aligned for a pointer.
            memcpy(lpvOutBuffer, &e.fn, sizeof(void *));
            *lpcbBytesReturned = sizeof(void *);
            return 0;
        }
    }

    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

int WSAAPI
trvc_WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout)
{
    constexpr SHORT allowed = POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLWRBAND;

    if (fdArray == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (fds == 0) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    struct pollfd *pfd = trvc_poll_fds(fds);
    if (pfd == nullptr) {
        SetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }

    for (ULONG i = 0; i < fds; i++) {
        SHORT ev = fdArray[i].events;
        fdArray[i].revents = 0;
        // Stops at the first bad entry, before anything is polled. Entries up to and including it
        // already have revents cleared; later ones are untouched.
        if (ev & ~allowed) {
            SetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        // The host's poll ignores negative descriptors and reports nothing for them, which is how
        // INVALID_SOCKET entries are skipped.
        pfd[i].fd =
            fdArray[i].fd == INVALID_SOCKET ? -1 : socket_fd(fdArray[i].fd);
        /* a peer's half-close shows as readable (the end of the stream),
         * never as a hang-up: the connection may still be written to */
        pfd[i].events = host_events.events[request_index(ev)];
        pfd[i].revents = 0;
    }

    int rc = trvc_host_poll(pfd, fds, timeout);

    if (rc < 0) {
        SetLastError(trvc_errno_to_wsa_error(errno));
        return SOCKET_ERROR;
    }

    // The host's count is dropped and entries are counted again from the translated bits. After a
    // timeout the same loop runs and gives 0.
    rc = 0;
    for (ULONG i = 0; i < fds; i++) {
        SHORT ev = fdArray[i].events;
        unsigned got = (unsigned) pfd[i].revents & 0x3f;
        // With only POLLRDNORM requested and the host reporting HOST_POLLIN | HOST_POLLHUP, the
        // result is POLLRDNORM | POLLHUP. With only POLLWRNORM requested, HOST_POLLOUT does not
        // bring in POLLWRBAND.
        SHORT r = (SHORT) ((ev & windows_revents.answered[got]) |
                           windows_revents.always[got]);
        fdArray[i].revents = r;
        if (r != 0) {
            rc++;
        }
    }

    return rc;
}
}
