#ifndef COMPAT_WIN32_WINSOCK_CALLS_H
#define COMPAT_WIN32_WINSOCK_CALLS_H

/*
 * The plain Winsock calls: socket, bind, listen, accept, connect, shutdown,
 * getsockname, getpeername, getsockopt, setsockopt, ioctlsocket, recv, send,
 * recvfrom, sendto, getaddrinfo and getnameinfo.
 *
 * The host's headers declare most of these names with POSIX behaviour, and
 * its constants (SOL_SOCKET, SO_REUSEADDR, TCP_NODELAY, FIONBIO, EAI_*, ...)
 * under the Windows names with other values.  This header therefore:
 *
 *  - includes every host header that defines such a constant first, so that
 *    a later include of it is a no-op, then replaces the constants with the
 *    Windows values (and removes a few host-only names whose values would
 *    mean a different Windows option);
 *  - maps the call names to the layer's trvc_ functions with macros.  recv,
 *    send, recvfrom, sendto, getsockopt, setsockopt, getsockname,
 *    getpeername, getaddrinfo and getnameinfo are object-like macros (a
 *    structure member named recv or send is renamed alike everywhere this
 *    header is seen, so calls through it still work); socket, bind, listen,
 *    accept, connect and shutdown are function-like macros, so that members
 *    and enumerators with those names (std::filesystem::file_type::socket,
 *    a `listen` flag) stay untouched, and variadic, so that other functions
 *    of the same name keep compiling (std::bind declared after this header
 *    is renamed consistently; one declared before it cannot be called after
 *    it);
 *  - translates inside the calls: options, ioctl codes, message flags, the
 *    addrinfo and nameinfo flags and the errors, which come back as Winsock
 *    codes through WSAGetLastError (getaddrinfo and getnameinfo return them).
 *
 * A layer source that needs the host's own calls or values takes them
 * before including this header (or #undefs the names after it).
 *
 * A host header that defines such names and is included after this one
 * would silently bring back host values (the compiler does not warn about
 * redefinitions inside system headers); the ones the layer knows of are
 * included here first for that reason.
 *
 * Behaviour kept from Windows:
 *  - setting SO_REUSEADDR also sets SO_REUSEPORT: a second socket may bind
 *    the same port, as Windows allows with SO_REUSEADDR; with
 *    SO_EXCLUSIVEADDRUSE, bind fails with WSAEADDRINUSE while any socket
 *    listens on exactly that address and port (a wildcard and a specific
 *    address of one port may still both listen, and connections lingering
 *    in TIME_WAIT do not keep a restarted listener out);
 *  - an accepted socket inherits the non-blocking mode of the listening one;
 *  - a non-blocking connect in progress fails with WSAEWOULDBLOCK;
 *  - SO_RCVBUF and SO_SNDBUF read back what was set (the host reports twice
 *    that), SO_RCVTIMEO and SO_SNDTIMEO are DWORD milliseconds, SO_ERROR is
 *    a Winsock code, SO_DONTLINGER and SO_EXCLUSIVEADDRUSE exist (the latter
 *    and SO_REUSEADDR refuse each other with WSAEINVAL);
 *    SO_UPDATE_ACCEPT_CONTEXT and SO_UPDATE_CONNECT_CONTEXT succeed and do
 *    nothing (an accepted or connected socket is complete here);
 *  - SO_REUSE_UNICASTPORT leaves the port of a bind to port 0 to the
 *    connect, as the host's IP_BIND_ADDRESS_NO_PORT does (a bind that takes
 *    a port at once searches the whole ephemeral range for one that no
 *    socket holds); such a socket counts as bound for ConnectEx;
 *  - a datagram larger than the buffer fails with WSAEMSGSIZE (the buffer
 *    holds its beginning);
 *  - getsockname of an unbound socket is WSAEINVAL, and an address buffer
 *    too small for the address is WSAEFAULT rather than a truncated copy;
 *  - sending to a peer that went away is an error, never SIGPIPE, and no
 *    call fails with WSAEINTR: interrupted calls are resumed.
 * Integer options need an int-sized optval (else WSAEFAULT); SO_LINGER takes
 * the host's struct linger (LINGER).  Buffers may be passed as any pointer
 * type, and the length pointers as int * or socklen_t *.
 */

#include "compat_win32/winsock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <type_traits>

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
typedef struct in_addr IN_ADDR, *PIN_ADDR;
typedef struct in6_addr IN6_ADDR, *PIN6_ADDR;
typedef struct linger LINGER, *PLINGER;
typedef struct addrinfo ADDRINFOA, *PADDRINFOA;

/* shutdown */
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

#undef SOMAXCONN
#define SOMAXCONN 0x7fffffff
#define SOMAXCONN_HINT(b) (-(b))

/* Socket-level options. */
#undef SOL_SOCKET
#define SOL_SOCKET 0xffff

#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDLOWAT
#undef SO_RCVLOWAT
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
/* no such option on Windows: SO_REUSEADDR gives it */
#undef SO_REUSEPORT

#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USELOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int) (~SO_LINGER))
#define SO_EXCLUSIVEADDRUSE ((int) (~SO_REUSEADDR))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_REUSE_UNICASTPORT 0x3007
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_CONNECT_TIME 0x700C
#define SO_UPDATE_CONNECT_CONTEXT 0x7010

/* IPPROTO_TCP options. */
#undef TCP_NODELAY
#undef TCP_MAXSEG
#undef TCP_KEEPIDLE
#undef TCP_KEEPCNT
#undef TCP_KEEPINTVL
#undef TCP_FASTOPEN
/* host-only options whose numbers are other Windows options */
#undef TCP_CORK
#undef TCP_DEFER_ACCEPT
#undef TCP_INFO
#undef TCP_QUICKACK
#undef TCP_CONGESTION
#undef TCP_USER_TIMEOUT
#undef TCP_NOTSENT_LOWAT

#define TCP_NODELAY 0x0001
#define TCP_KEEPALIVE 3
#define TCP_MAXSEG 4
#define TCP_KEEPIDLE TCP_KEEPALIVE
#define TCP_KEEPCNT 16
#define TCP_KEEPINTVL 17

/* IPPROTO_IP and IPPROTO_IPV6 options. */
#undef IP_TOS
#undef IP_TTL
#undef IP_PKTINFO
#undef IP_TRANSPARENT
#undef IP_BIND_ADDRESS_NO_PORT
#undef IPV6_UNICAST_HOPS
#undef IPV6_V6ONLY
#undef IPV6_TCLASS
#undef IPV6_PKTINFO
#undef IPV6_RECVPKTINFO
#undef IPV6_TRANSPARENT

#define IP_TOS 3
#define IP_TTL 4
#define IPV6_UNICAST_HOPS 4
#define IPV6_V6ONLY 27
#define IPV6_TCLASS 39

/*
 * ioctlsocket.  <sys/ioctl.h> (included above, so that a later include is a
 * no-op) gives IOC_IN, IOC_OUT and IOC_INOUT host values: the Windows ones
 * of winsock.h are put back.
 */
#undef IOC_IN
#undef IOC_OUT
#undef IOC_INOUT
#define IOC_OUT 0x40000000
#define IOC_IN 0x80000000
#define IOC_INOUT (IOC_IN | IOC_OUT)

#undef FIONBIO
#undef FIONREAD
#undef SIOCATMARK
#define FIONBIO ((long) 0x8004667E)
#define FIONREAD ((long) 0x4004667F)
#define SIOCATMARK ((long) 0x40047307)

/*
 * Message flags: MSG_OOB, MSG_PEEK and MSG_DONTROUTE have the same values.
 * MSG_DONTWAIT (no Windows name) is passed on for the layer's own use.
 */
#undef MSG_WAITALL
#undef MSG_TRUNC
#undef MSG_CTRUNC
#define MSG_WAITALL 0x8
#define MSG_PUSH_IMMEDIATE 0x20
#define MSG_TRUNC 0x0100
#define MSG_CTRUNC 0x0200

/* getaddrinfo flags and results */
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef AI_NUMERICSERV
#undef AI_ALL
#undef AI_ADDRCONFIG
#undef AI_V4MAPPED
#undef AI_IDN
#undef AI_CANONIDN

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define AI_NUMERICSERV 0x00000008
#define AI_ALL 0x00000100
#define AI_ADDRCONFIG 0x00000400
#define AI_V4MAPPED 0x00000800

#undef EAI_AGAIN
#undef EAI_BADFLAGS
#undef EAI_FAIL
#undef EAI_FAMILY
#undef EAI_MEMORY
#undef EAI_NONAME
#undef EAI_SERVICE
#undef EAI_SOCKTYPE
#undef EAI_NODATA
#undef EAI_ADDRFAMILY
#undef EAI_SYSTEM
#undef EAI_OVERFLOW
#undef EAI_INPROGRESS
#undef EAI_CANCELED
#undef EAI_NOTCANCELED
#undef EAI_ALLDONE
#undef EAI_INTR
#undef EAI_IDN_ENCODE

#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY WSA_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT
#define EAI_NODATA WSANO_DATA

/* getnameinfo flags */
#undef NI_NOFQDN
#undef NI_NUMERICHOST
#undef NI_NAMEREQD
#undef NI_NUMERICSERV
#undef NI_DGRAM
#undef NI_IDN

#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10

extern "C" {

/* Every socket is close-on-exec; the host's SOCK_* type flags pass. */
SOCKET WSAAPI trvc_socket(int af, int type, int protocol);
int WSAAPI trvc_bind(SOCKET s, const struct sockaddr *name, int namelen);
/* A negative backlog is SOMAXCONN_HINT: the number itself (200..65535). */
int WSAAPI trvc_listen(SOCKET s, int backlog);
SOCKET WSAAPI trvc_accept(SOCKET s, struct sockaddr *addr, int *addrlen);
int WSAAPI trvc_connect(SOCKET s, const struct sockaddr *name, int namelen);
int WSAAPI trvc_shutdown(SOCKET s, int how);
int WSAAPI trvc_getsockname(SOCKET s, struct sockaddr *name, int *namelen);
int WSAAPI trvc_getpeername(SOCKET s, struct sockaddr *name, int *namelen);
int WSAAPI trvc_getsockopt(SOCKET s, int level, int optname, void *optval,
                           int *optlen);
int WSAAPI trvc_setsockopt(SOCKET s, int level, int optname, const void *optval,
                           int optlen);
/* FIONBIO and FIONREAD; other codes are WSAEINVAL. */
int WSAAPI ioctlsocket(SOCKET s, long cmd, u_long *argp);
int WSAAPI trvc_recv(SOCKET s, void *buf, int len, int flags);
int WSAAPI trvc_send(SOCKET s, const void *buf, int len, int flags);
int WSAAPI trvc_recvfrom(SOCKET s, void *buf, int len, int flags,
                         struct sockaddr *from, int *fromlen);
int WSAAPI trvc_sendto(SOCKET s, const void *buf, int len, int flags,
                       const struct sockaddr *to, int tolen);
/* The result is freed with the host's freeaddrinfo. */
int WSAAPI trvc_getaddrinfo(const char *node, const char *service,
                            const struct addrinfo *hints,
                            struct addrinfo **res);
int WSAAPI trvc_getnameinfo(const struct sockaddr *sa, socklen_t salen,
                            char *host, DWORD hostlen, char *serv,
                            DWORD servlen, int flags);
}

/* The same calls with socklen_t lengths (int * on Windows). */
template <typename L>
requires std::is_same_v<L, socklen_t>
inline SOCKET
trvc_accept(SOCKET s, struct sockaddr *addr, L *addrlen)
{
    return trvc_accept(s, addr, reinterpret_cast<int *>(addrlen));
}

template <typename L>
requires std::is_same_v<L, socklen_t>
inline int
trvc_getsockname(SOCKET s, struct sockaddr *name, L *namelen)
{
    return trvc_getsockname(s, name, reinterpret_cast<int *>(namelen));
}

template <typename L>
requires std::is_same_v<L, socklen_t>
inline int
trvc_getpeername(SOCKET s, struct sockaddr *name, L *namelen)
{
    return trvc_getpeername(s, name, reinterpret_cast<int *>(namelen));
}

template <typename L>
requires std::is_same_v<L, socklen_t>
inline int
trvc_getsockopt(SOCKET s, int level, int optname, void *optval, L *optlen)
{
    return trvc_getsockopt(s, level, optname, optval,
                           reinterpret_cast<int *>(optlen));
}

template <typename L>
requires std::is_same_v<L, socklen_t>
inline int
trvc_recvfrom(SOCKET s, void *buf, int len, int flags, struct sockaddr *from,
              L *fromlen)
{
    return trvc_recvfrom(s, buf, len, flags, from,
                         reinterpret_cast<int *>(fromlen));
}

#define socket(...) trvc_socket(__VA_ARGS__)
#define bind(...) trvc_bind(__VA_ARGS__)
#define listen(...) trvc_listen(__VA_ARGS__)
#define accept(...) trvc_accept(__VA_ARGS__)
#define connect(...) trvc_connect(__VA_ARGS__)
#define shutdown(...) trvc_shutdown(__VA_ARGS__)
#define getsockname trvc_getsockname
#define getpeername trvc_getpeername
#define getsockopt trvc_getsockopt
#define setsockopt trvc_setsockopt
#define recv trvc_recv
#define send trvc_send
#define recvfrom trvc_recvfrom
#define sendto trvc_sendto
#define getaddrinfo trvc_getaddrinfo
#define getnameinfo trvc_getnameinfo

#endif
