/*
 * The plain Winsock calls over the host's sockets: Windows option, ioctl,
 * flag and error values in, host ones out (see winsock_calls.h).
 */

/* The host's values, taken before the Windows ones replace the names. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace host {

// A constexpr keeps the value its macro has at this point, so the host's number stays reachable
// after winsock.h redefines the name. SOL_SOCKET, for one, is 0xffff on Windows but 1 on most
// Linux machines. A constant added here must come before that include.
constexpr int sol_socket = SOL_SOCKET;
constexpr int so_debug = SO_DEBUG;
constexpr int so_acceptconn = SO_ACCEPTCONN;
constexpr int so_reuseaddr = SO_REUSEADDR;
constexpr int so_reuseport = SO_REUSEPORT;
constexpr int so_keepalive = SO_KEEPALIVE;
constexpr int so_dontroute = SO_DONTROUTE;
constexpr int so_broadcast = SO_BROADCAST;
constexpr int so_linger = SO_LINGER;
constexpr int so_oobinline = SO_OOBINLINE;
constexpr int so_sndbuf = SO_SNDBUF;
constexpr int so_rcvbuf = SO_RCVBUF;
constexpr int so_sndlowat = SO_SNDLOWAT;
constexpr int so_rcvlowat = SO_RCVLOWAT;
constexpr int so_sndtimeo = SO_SNDTIMEO;
constexpr int so_rcvtimeo = SO_RCVTIMEO;
constexpr int so_error = SO_ERROR;
constexpr int so_type = SO_TYPE;

constexpr int tcp_nodelay = TCP_NODELAY;
constexpr int tcp_maxseg = TCP_MAXSEG;
constexpr int tcp_keepidle = TCP_KEEPIDLE;
constexpr int tcp_keepcnt = TCP_KEEPCNT;
constexpr int tcp_keepintvl = TCP_KEEPINTVL;

constexpr int ip_tos = IP_TOS;
// On the host this is an option of the IP level, while its Windows counterpart
// SO_REUSE_UNICASTPORT belongs to SOL_SOCKET; the options table below translates the level along
// with the name.
constexpr int ip_bind_address_no_port = IP_BIND_ADDRESS_NO_PORT;
constexpr int ip_ttl = IP_TTL;
constexpr int ipv6_unicast_hops = IPV6_UNICAST_HOPS;
constexpr int ipv6_v6only = IPV6_V6ONLY;
constexpr int ipv6_tclass = IPV6_TCLASS;

constexpr unsigned long fionbio = FIONBIO;
constexpr unsigned long fionread = FIONREAD;

constexpr int msg_waitall = MSG_WAITALL;
constexpr int msg_trunc = MSG_TRUNC;
constexpr int msg_dontwait = MSG_DONTWAIT;
constexpr int msg_nosignal = MSG_NOSIGNAL;

constexpr int ai_passive = AI_PASSIVE;
constexpr int ai_canonname = AI_CANONNAME;
constexpr int ai_numerichost = AI_NUMERICHOST;
constexpr int ai_numericserv = AI_NUMERICSERV;
constexpr int ai_all = AI_ALL;
constexpr int ai_addrconfig = AI_ADDRCONFIG;
constexpr int ai_v4mapped = AI_V4MAPPED;

constexpr int eai_again = EAI_AGAIN;
constexpr int eai_badflags = EAI_BADFLAGS;
constexpr int eai_fail = EAI_FAIL;
constexpr int eai_family = EAI_FAMILY;
constexpr int eai_memory = EAI_MEMORY;
constexpr int eai_noname = EAI_NONAME;
constexpr int eai_service = EAI_SERVICE;
constexpr int eai_socktype = EAI_SOCKTYPE;
constexpr int eai_nodata = EAI_NODATA;
constexpr int eai_addrfamily = EAI_ADDRFAMILY;
constexpr int eai_system = EAI_SYSTEM;
constexpr int eai_overflow = EAI_OVERFLOW;

constexpr int ni_nofqdn = NI_NOFQDN;
constexpr int ni_numerichost = NI_NUMERICHOST;
constexpr int ni_namereqd = NI_NAMEREQD;
constexpr int ni_numericserv = NI_NUMERICSERV;
constexpr int ni_dgram = NI_DGRAM;

constexpr short pollout = POLLOUT;

} // namespace host

/* winsock.h gives these names their Windows values. */
#undef IOC_IN
#undef IOC_OUT
#undef IOC_INOUT
#undef POLLIN
#undef POLLPRI
#undef POLLOUT
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLWRNORM
#undef POLLWRBAND

#include "compat_win32/winsock.h"
#include "compat_win32/errors.h"
#include "errmap.h"
#include "wsaio.h"

/* Below, the plain names are the host's calls. */
#undef socket
#undef bind
#undef listen
#undef accept
#undef connect
#undef shutdown
#undef getsockname
#undef getpeername
#undef getsockopt
#undef setsockopt
#undef recv
#undef send
#undef recvfrom
#undef sendto
#undef getaddrinfo
#undef getnameinfo

namespace {

// A SOCKET is unsigned and may be wider than an int. Values beyond INT_MAX, INVALID_SOCKET among
// them, become -1, which the host refuses with EBADF and fail() reports as WSAENOTSOCK. Without
// the test a large value could be cut down to the number of some other open descriptor.
inline int
fd_of(SOCKET s)
{
    return s > (SOCKET) INT_MAX ? -1 : (int) s;
}

/* The Winsock code of a failed host socket call. */
void
fail(int err)
{
    // EBADF is handled here because a bad descriptor in a socket call means WSAENOTSOCK to a
    // Winsock caller.
    SetLastError(err == EBADF ? WSAENOTSOCK : trvc_errno_to_wsa_error(err));
}

// Takes a Winsock code, where fail() takes an errno. The constant result lets a caller set the
// error and return in one statement; callers that return a SOCKET ignore it and return
// INVALID_SOCKET themselves.
int
fail_with(int code)
{
    SetLastError((DWORD) code);
    return SOCKET_ERROR;
}

/* Windows receive flags to the host's; false for a flag Windows lacks. */
inline bool
recv_flags(int flags, int *out)
{
    // These two flags have the same bits on both systems and pass through unchanged. MSG_WAITALL
    // differs and is translated, MSG_PUSH_IMMEDIATE is accepted and dropped, and the host's own
    // MSG_DONTWAIT is let through for callers that want one non-blocking call.
    constexpr int same = MSG_OOB | MSG_PEEK;

    if (flags &
        ~(same | MSG_WAITALL | MSG_PUSH_IMMEDIATE | host::msg_dontwait)) {
        return false;
    }
    *out = (flags & (same | host::msg_dontwait)) |
           ((flags & MSG_WAITALL) ? host::msg_waitall : 0);
    return true;
}

// Unlike recv_flags, this needs no translation: the accepted bits are equal on both systems, so
// the check for foreign bits is followed by a plain copy. The result is never zero, since
// MSG_NOSIGNAL is added even when the caller passes no flags.
inline bool
send_flags(int flags, int *out)
{
    constexpr int same = MSG_OOB | MSG_DONTROUTE;

    if (flags & ~(same | host::msg_dontwait)) {
        return false;
    }
    /* a peer that went away gives an error, never a signal */
    *out = flags | host::msg_nosignal;
    return true;
}

// Shared body of trvc_recv and trvc_recvfrom. It uses recvmsg because that call also reports, in
// msg_flags, whether a datagram was cut, which the byte count of a plain recv does not tell. A
// null from means that the sender is not wanted, and fromlen is then not looked at.
int
receive(SOCKET s, void *buf, int len, int flags, struct sockaddr *from,
        int *fromlen)
{
    int hflags = 0;
    if (flags != 0 && !recv_flags(flags, &hflags)) {
        return fail_with(WSAEOPNOTSUPP);
    }
    // A negative length must be stopped here, as the cast to size_t below would turn it into a
    // huge one. A null buffer is accepted only with length zero.
    if (len < 0 || (len > 0 && buf == nullptr)) {
        return fail_with(WSAEFAULT);
    }

    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = (size_t) len;

    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    if (from != nullptr) {
        if (fromlen == nullptr || *fromlen < (int) sizeof(struct sockaddr)) {
            return fail_with(WSAEFAULT);
        }
        msg.msg_name = from;
        msg.msg_namelen = (socklen_t) *fromlen;
    }

    ssize_t n;
    do {
        // A signal that interrupts the wait is hidden from the caller. Nothing has been received
        // when EINTR comes back, so the same msg can be used again.
        n = recvmsg(fd_of(s), &msg, hflags);
    } while (n < 0 && errno == EINTR);

    if (n < 0) {
        fail(errno);
        return SOCKET_ERROR;
    }

    /* a connected stream socket names no sender: from is left alone */
    if (from != nullptr && msg.msg_namelen != 0) {
        if (msg.msg_namelen > (socklen_t) *fromlen) {
            return fail_with(WSAEFAULT);
        }
        *fromlen = (int) msg.msg_namelen;
    }

    // Windows fills the buffer and then fails when a datagram is longer than it: 100 bytes read
    // into a buffer of 40 leave 40 bytes there and give WSAEMSGSIZE. The sender's length is stored
    // before this test, so from and fromlen are valid in that case too.
    if (msg.msg_flags & host::msg_trunc) {
        return fail_with(WSAEMSGSIZE);
    }

    return (int) n;
}

// Shared body of trvc_send and trvc_sendto; a null address with length zero makes sendto act as
// send. The result may be less than len when the host takes only part of the data, and sending the
// rest is up to the caller.
int
transmit(SOCKET s, const void *buf, int len, int flags,
         const struct sockaddr *to, int tolen)
{
    int hflags;
    if (!send_flags(flags, &hflags)) {
        return fail_with(WSAEOPNOTSUPP);
    }
    // Both lengths are checked while still signed, because the casts in the call below would make
    // a negative one very large.
    if (len < 0 || tolen < 0 || (len > 0 && buf == nullptr)) {
        return fail_with(WSAEFAULT);
    }

    ssize_t n;
    do {
        n = ::sendto(fd_of(s), buf, (size_t) len, hflags, to,
                     (socklen_t) tolen);
    } while (n < 0 && errno == EINTR);

    if (n < 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return (int) n;
}

/*
 * Exclusive address use.  The host shares a port among listening sockets
 * only through SO_REUSEPORT, which a server needs for a wildcard and a
 * specific address of one port; an exclusive socket therefore has
 * SO_REUSEPORT without SO_REUSEADDR (address reuse sets both), and its bind
 * is refused while any socket listens on exactly that address and port:
 * no second server joins it and takes a share of its connections.
 */
/* Whether an address asks for any free port (port 0). */
bool
any_port(const struct sockaddr *name, socklen_t len)
{
    // The length is tested before the port is read, so a short structure is not read past its end.
    // An address that is too short or of another family gives false, and bind() then judges it.
    if (name->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        return reinterpret_cast<const struct sockaddr_in *>(name)->sin_port ==
               0;
    }
    if (name->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        return reinterpret_cast<const struct sockaddr_in6 *>(name)->sin6_port ==
               0;
    }
    return false;
}

/*
 * Whether a TCP socket of the family listens on exactly this address (4 or
 * 16 bytes, network order) and port: 1 or 0, or -1 when the kernel's socket
 * diagnostics cannot tell.  It asks for the listening sockets only: the
 * table of every socket, which a busy machine fills with tens of thousands
 * of closing ones, takes long to read, and the look runs under a lock that
 * every process of the user takes.
 */
int
listened_on_diag(int family, const void *addr, size_t addr_len,
                 uint16_t port)
{
    // Opens a netlink socket to the kernel for this one query. If the kernel refuses it, -1 sends
    // listened_on() to the /proc table instead.
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        return -1;
    }

    // The header and the request go out as one message, so the request must follow the header
    // directly. The memset leaves the address and port filters at zero, and the comparison is done
    // here on the replies.
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for all matching sockets. The answer may span several messages and several
    // recv calls, and it ends with NLMSG_DONE.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = (uint8_t) family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1U << 10; /* TCP_LISTEN */

    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;

    if (sendto(nl, &msg, sizeof(msg), 0,
               reinterpret_cast<struct sockaddr *>(&kernel),
               sizeof(kernel)) != (ssize_t) sizeof(msg)) {
        close(nl);
        return -1;
    }

    // The buffer is read through nlmsghdr pointers, hence its alignment.
    alignas(struct nlmsghdr) char buf[16384];
    int found = 0;
    // Stays -1 until NLMSG_DONE arrives. If the dump breaks off, even a match already seen is
    // dropped and the caller falls back to the table, so a partial list is not mistaken for a full
    // answer.
    int result = -1;

    for (;;) {
        ssize_t n = recv(nl, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }

        // A signed count, which NLMSG_NEXT lowers by each message's aligned length and NLMSG_OK
        // tests before the next header is read.
        int left = (int) n;
        bool end = false;
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf);
             NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                result = found;
                end = true;
                break;
            }
            // An error reply, or a message too short to hold an inet_diag_msg, ends the query with
            // the result still at -1.
            if (h->nlmsg_type == NLMSG_ERROR ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                end = true;
                break;
            }
            auto *m = static_cast<struct inet_diag_msg *>(NLMSG_DATA(h));
            if (m->id.idiag_sport == port &&
                memcmp(m->id.idiag_src, addr, addr_len) == 0) {
                found = 1;
            }
        }
        if (end) {
            break;
        }
    }

    close(nl);
    return result;
}

/* Whether a TCP socket listens on exactly this address and port. */
bool
listened_on(const struct sockaddr *name, socklen_t len)
{
    // Holds the address as the /proc tables print it. It is built before the outcome of the
    // diagnostics is looked at, and is used only if they gave -1.
    char want[64];
    const char *table;
    int diag;

    if (name->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(name);
        if (sin->sin_port == 0) {
            return false; /* the system picks a free port */
        }
        diag = listened_on_diag(AF_INET, &sin->sin_addr, 4, sin->sin_port);
        snprintf(want, sizeof(want), "%08X:%04X", sin->sin_addr.s_addr,
                 ntohs(sin->sin_port));
        table = "/proc/net/tcp";
    } else if (name->sa_family == AF_INET6 &&
               len >= sizeof(struct sockaddr_in6)) {
        auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(name);
        if (sin6->sin6_port == 0) {
            return false;
        }
        diag = listened_on_diag(AF_INET6, &sin6->sin6_addr, 16,
                                sin6->sin6_port);
        uint32_t w[4];
        // The IPv6 table prints four such words in a row, each in the machine's own byte order. On
        // a little-endian machine ::1 ends in 01000000.
        memcpy(w, &sin6->sin6_addr, sizeof(w));
        snprintf(want, sizeof(want), "%08X%08X%08X%08X:%04X", w[0], w[1], w[2],
                 w[3], ntohs(sin6->sin6_port));
        table = "/proc/net/tcp6";
    } else {
        return false;
    }

    if (diag >= 0) {
        return diag == 1;
    }

    /* without socket diagnostics: the table of every socket */

    FILE *f = fopen(table, "re");
    // With neither source readable the answer is that nobody listens, and the host's own bind or
    // listen decides.
    if (f == nullptr) {
        return false;
    }
    char line[512], local[64], remote[64], state[8];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        // Skips the entry number up to its colon, then takes the local address, the remote address
        // and the state. The heading line has no colon, so it does not yield three fields and is
        // passed over. State 0A is 10, TCP_LISTEN, the same state the diagnostics query selects.
        if (sscanf(line, " %*[^:]: %63s %63s %7s", local, remote, state) == 3 &&
            strcmp(state, "0A") == 0 && strcmp(local, want) == 0) {
            found = true;
        }
    }
    fclose(f);
    return found;
}

/*
 * The machine-wide lock around an exclusive socket's look and listen: an
 * advisory lock on a file of this user's.  Without the file the listen goes
 * ahead unlocked, as before the lock existed.
 */
class listen_lock {
  public:
    // Blocks until the lock is held, or leaves fd_ at -1 when the file cannot be used. The lock
    // belongs to this open of the file, so two threads of one process that each build a
    // listen_lock exclude each other as well.
    listen_lock()
    {
        char name[64];
        // The user id in the name gives each user a separate lock, so different users do not wait
        // for one another.
        snprintf(name, sizeof(name), "/tmp/.trvc-listen-%u.lock",
                 (unsigned) getuid());
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would
        // hold the lock beyond this object's life. O_NOFOLLOW makes the open fail if the name is a
        // symbolic link.
        fd_ = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            struct stat st;
            // A file that belongs to another user is not locked, and the object goes on as if
            // there were no file.
            if (fstat(fd_, &st) != 0 || st.st_uid != getuid()) {
                close(fd_);
                fd_ = -1;
                return;
            }
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~listen_lock()
    {
        if (fd_ >= 0) {
            close(fd_); /* closing drops the lock */
        }
    }
    // A copy would close the same descriptor twice, and with it drop the lock early.
    listen_lock(const listen_lock &) = delete;
    listen_lock &operator=(const listen_lock &) = delete;

  private:
    int fd_ = -1;
};

/* Options. */

enum option_kind {
    OPT_INT,       /* an int both ways */
    OPT_REUSEADDR, /* SO_REUSEADDR, setting SO_REUSEPORT too */
    OPT_EXCLUSIVE, /* SO_EXCLUSIVEADDRUSE: SO_REUSEADDR without the port */
    OPT_BUFSIZE,   /* SO_RCVBUF, SO_SNDBUF: the host reads back twice */
    OPT_LINGER,    /* struct linger */
    OPT_DONTLINGER,
    OPT_TIMEOUT, /* DWORD milliseconds as a struct timeval */
    OPT_ERROR,   /* errno as a Winsock code */
    OPT_CONTEXT  /* SO_UPDATE_*_CONTEXT: nothing to do */
};

// One row maps a Windows level and name to the host's pair. The kind selects how the value is
// converted in trvc_getsockopt and trvc_setsockopt; a new kind needs a look at both switches,
// since whatever they do not name is handled as a plain int.
struct option_t {
    int level;
    int name;
    int host_level;
    int host_name;
    option_kind kind;
};

// find_option searches this from the top and takes the first match, so a level and name should
// appear once. The first two columns hold Windows values and the next two the host's, which is why
// the latter come from namespace host wherever the names clash.
const option_t options[] = {
    {SOL_SOCKET, SO_DEBUG, host::sol_socket, host::so_debug, OPT_INT},
    {SOL_SOCKET, SO_ACCEPTCONN, host::sol_socket, host::so_acceptconn, OPT_INT},
    {SOL_SOCKET, SO_REUSEADDR, host::sol_socket, host::so_reuseaddr,
     OPT_REUSEADDR},
    {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, host::sol_socket, host::so_reuseaddr,
     OPT_EXCLUSIVE},
    {SOL_SOCKET, SO_KEEPALIVE, host::sol_socket, host::so_keepalive, OPT_INT},
    {SOL_SOCKET, SO_DONTROUTE, host::sol_socket, host::so_dontroute, OPT_INT},
    {SOL_SOCKET, SO_BROADCAST, host::sol_socket, host::so_broadcast, OPT_INT},
    {SOL_SOCKET, SO_LINGER, host::sol_socket, host::so_linger, OPT_LINGER},
    {SOL_SOCKET, SO_DONTLINGER, host::sol_socket, host::so_linger,
     OPT_DONTLINGER},
    {SOL_SOCKET, SO_OOBINLINE, host::sol_socket, host::so_oobinline, OPT_INT},
    {SOL_SOCKET, SO_SNDBUF, host::sol_socket, host::so_sndbuf, OPT_BUFSIZE},
    {SOL_SOCKET, SO_RCVBUF, host::sol_socket, host::so_rcvbuf, OPT_BUFSIZE},
    {SOL_SOCKET, SO_SNDLOWAT, host::sol_socket, host::so_sndlowat, OPT_INT},
    {SOL_SOCKET, SO_RCVLOWAT, host::sol_socket, host::so_rcvlowat, OPT_INT},
    {SOL_SOCKET, SO_SNDTIMEO, host::sol_socket, host::so_sndtimeo, OPT_TIMEOUT},
    {SOL_SOCKET, SO_RCVTIMEO, host::sol_socket, host::so_rcvtimeo, OPT_TIMEOUT},
    {SOL_SOCKET, SO_ERROR, host::sol_socket, host::so_error, OPT_ERROR},
    {SOL_SOCKET, SO_TYPE, host::sol_socket, host::so_type, OPT_INT},
    {SOL_SOCKET, SO_REUSE_UNICASTPORT, IPPROTO_IP,
     host::ip_bind_address_no_port, OPT_INT},
    {SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, 0, 0, OPT_CONTEXT},
    {SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, 0, 0, OPT_CONTEXT},
    {IPPROTO_TCP, TCP_NODELAY, IPPROTO_TCP, host::tcp_nodelay, OPT_INT},
    {IPPROTO_TCP, TCP_MAXSEG, IPPROTO_TCP, host::tcp_maxseg, OPT_INT},
    {IPPROTO_TCP, TCP_KEEPIDLE, IPPROTO_TCP, host::tcp_keepidle, OPT_INT},
    {IPPROTO_TCP, TCP_KEEPCNT, IPPROTO_TCP, host::tcp_keepcnt, OPT_INT},
    {IPPROTO_TCP, TCP_KEEPINTVL, IPPROTO_TCP, host::tcp_keepintvl, OPT_INT},
    {IPPROTO_IP, IP_TOS, IPPROTO_IP, host::ip_tos, OPT_INT},
    {IPPROTO_IP, IP_TTL, IPPROTO_IP, host::ip_ttl, OPT_INT},
    {IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPPROTO_IPV6, host::ipv6_unicast_hops,
     OPT_INT},
    {IPPROTO_IPV6, IPV6_V6ONLY, IPPROTO_IPV6, host::ipv6_v6only, OPT_INT},
    {IPPROTO_IPV6, IPV6_TCLASS, IPPROTO_IPV6, host::ipv6_tclass, OPT_INT},
};

/* The option, or null with the Winsock error already set. */
const option_t *
find_option(int level, int name)
{
    // Separates an unknown option of a known level (WSAENOPROTOOPT) from an unknown level
    // (WSAEINVAL). IPPROTO_UDP has no row but is a real level, so the test below names it
    // separately.
    bool known_level = false;

    for (const option_t &o : options) {
        if (o.level != level) {
            continue;
        }
        known_level = true;
        if (o.name == name) {
            return &o;
        }
    }

    SetLastError(known_level || level == IPPROTO_UDP ? WSAENOPROTOOPT
                                                     : WSAEINVAL);
    return nullptr;
}

// The length is passed by value and its updated copy is dropped: callers ask for types of fixed
// size. On failure the Winsock error is already set, so callers just return SOCKET_ERROR.
int
host_get(int fd, int level, int name, void *val, socklen_t len)
{
    if (getsockopt(fd, level, name, val, &len) != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int
host_set(int fd, int level, int name, const void *val, socklen_t len)
{
    if (setsockopt(fd, level, name, val, len) != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int
host_get_int(int fd, int level, int name, int *v)
{
    return host_get(fd, level, name, v, sizeof(int));
}

/* Address use of a socket: see the note on exclusive use above. */
enum address_use { USE_ERROR = -1, USE_PLAIN, USE_REUSE, USE_EXCLUSIVE };

// Derives the Windows notion from two host options. SO_REUSEPORT off means plain, whatever
// SO_REUSEADDR says; both on means reuse; SO_REUSEPORT alone means exclusive. No separate record
// is kept, so trvc_setsockopt must keep to these combinations. On USE_ERROR the Winsock error is
// set.
address_use
address_use_of(int fd)
{
    int addr, port;
    if (host_get_int(fd, host::sol_socket, host::so_reuseaddr, &addr) != 0 ||
        host_get_int(fd, host::sol_socket, host::so_reuseport, &port) != 0) {
        return USE_ERROR;
    }
    if (port == 0) {
        return USE_PLAIN;
    }
    return addr != 0 ? USE_REUSE : USE_EXCLUSIVE;
}

int
host_set_int(int fd, int level, int name, int v)
{
    return host_set(fd, level, name, &v, sizeof(int));
}

/* Address-family and lookup flags. */

struct flag_t {
    int windows;
    int host;
};

const flag_t ai_flags[] = {
    {AI_PASSIVE, host::ai_passive},
    {AI_CANONNAME, host::ai_canonname},
    {AI_NUMERICHOST, host::ai_numerichost},
    {AI_NUMERICSERV, host::ai_numericserv},
    {AI_ALL, host::ai_all},
    {AI_ADDRCONFIG, host::ai_addrconfig},
    {AI_V4MAPPED, host::ai_v4mapped},
};

const flag_t ni_flags[] = {
    {NI_NOFQDN, host::ni_nofqdn},     {NI_NUMERICHOST, host::ni_numerichost},
    {NI_NAMEREQD, host::ni_namereqd}, {NI_NUMERICSERV, host::ni_numericserv},
    {NI_DGRAM, host::ni_dgram},
};

// Moves the flags one by one into a new word, because the two systems give the same bits to
// different flags. NI_NOFQDN with NI_NUMERICHOST is 1 | 2 on Windows and becomes 4 | 1 on Linux.
// Each known bit is cleared from the input, so anything left over is a flag without a translation
// and the result is false.
template <size_t N>
bool
to_host_flags(const flag_t (&table)[N], int flags, int *out)
{
    int h = 0;
    for (const flag_t &f : table) {
        if (flags & f.windows) {
            h |= f.host;
            flags &= ~f.windows;
        }
    }
    *out = h;
    return flags == 0;
}

// The way back for results. Host flags without a Windows counterpart are dropped silently, as
// there is no caller's mistake to report.
template <size_t N>
int
to_windows_flags(const flag_t (&table)[N], int flags)
{
    int w = 0;
    for (const flag_t &f : table) {
        if (flags & f.host) {
            w |= f.windows;
        }
    }
    return w;
}

// Turns a resolver result into a Winsock code. err is the errno of the same call and counts only
// for EAI_SYSTEM, so callers must read errno before doing anything else. Unlisted results, and
// EAI_SYSTEM with errno zero, end as WSANO_RECOVERY.
int
eai_to_wsa(int rc, int err)
{
    if (rc == host::eai_again) {
        return WSATRY_AGAIN;
    }
    if (rc == host::eai_badflags) {
        return WSAEINVAL;
    }
    if (rc == host::eai_fail) {
        return WSANO_RECOVERY;
    }
    if (rc == host::eai_family) {
        return WSAEAFNOSUPPORT;
    }
    if (rc == host::eai_memory) {
        return WSA_NOT_ENOUGH_MEMORY;
    }
    if (rc == host::eai_noname) {
        return WSAHOST_NOT_FOUND;
    }
    if (rc == host::eai_service) {
        return WSATYPE_NOT_FOUND;
    }
    if (rc == host::eai_socktype) {
        return WSAESOCKTNOSUPPORT;
    }
    if (rc == host::eai_nodata || rc == host::eai_addrfamily) {
        return WSANO_DATA;
    }
    if (rc == host::eai_overflow) {
        return WSAEFAULT;
    }
    if (rc == host::eai_system && err != 0) {
        return (int) trvc_errno_to_wsa_error(err);
    }
    return WSANO_RECOVERY;
}

/* getsockname and getpeername: Windows never truncates the address. */
int
name_of(SOCKET s, struct sockaddr *name, int *namelen, bool local)
{
    if (name == nullptr || namelen == nullptr || *namelen < 0) {
        return fail_with(WSAEFAULT);
    }

    int fd = fd_of(s);
    socklen_t len = (socklen_t) *namelen;
    int rc = local ? getsockname(fd, name, &len) : getpeername(fd, name, &len);
    if (rc != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    // The host cuts the address to the buffer but returns its full length. With room for 8 bytes
    // and a 16-byte IPv4 address, len comes back as 16 and the call fails; namelen keeps the
    // caller's value, though the first bytes of name have been written.
    if (len > (socklen_t) *namelen) {
        return fail_with(WSAEFAULT);
    }

    /* the host names port 0 for a socket that was never bound */
    if (local && ((name->sa_family == AF_INET &&
                   ((struct sockaddr_in *) name)->sin_port == 0) ||
                  (name->sa_family == AF_INET6 &&
                   ((struct sockaddr_in6 *) name)->sin6_port == 0))) {
        return fail_with(WSAEINVAL);
    }

    *namelen = (int) len;
    return 0;
}

} // namespace

extern "C" {

SOCKET WSAAPI
trvc_socket(int af, int type, int protocol)
{
    // SOCK_CLOEXEC is set in the same call, so a program started by another thread cannot inherit
    // the descriptor in between.
    int fd = socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail(errno);
        return INVALID_SOCKET;
    }
    // The host gives the numbers of closed descriptors out again. This runs before the caller sees
    // the number, as it does in trvc_accept; trvc_setsockopt later asks trvc_socket_made() about
    // it.
    trvc_socket_unmake(fd);
    return (SOCKET) fd;
}

int WSAAPI
trvc_bind(SOCKET s, const struct sockaddr *name, int namelen)
{
    if (name == nullptr || namelen < 0) {
        return fail_with(WSAEFAULT);
    }
    /* port 0 never meets a listener: the socket's options need no look */
    if (!any_port(name, (socklen_t) namelen) &&
        address_use_of(fd_of(s)) == USE_EXCLUSIVE &&
        listened_on(name, (socklen_t) namelen)) {
        // Reached only by an exclusive socket whose exact address and port already have a
        // listener. The host itself might allow this bind, because SO_REUSEPORT is set on the
        // socket. If reading the options failed, the test is false and bind() reports the error.
        return fail_with(WSAEADDRINUSE);
    }
    if (bind(fd_of(s), name, (socklen_t) namelen) != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAAPI
trvc_listen(SOCKET s, int backlog)
{
    int fd = fd_of(s);

    // A negative backlog is a hint whose size is the wanted length, kept between 200 and 65535:
    // -500 gives 500, -10 gives 200 and -100000 gives 65535. The lower bound is tested before the
    // sign is turned, so INT_MIN is never negated. Zero and positive values go to the host
    // unchanged.
    if (backlog < 0) {
        /* SOMAXCONN_HINT(n) */
        backlog = backlog < -65535 ? 65535 : -backlog;
        if (backlog < 200) {
            backlog = 200;
        }
    }

    /*
     * The look at bind time cannot keep out a second exclusive socket bound
     * to the same free port at the same moment: both pass it, and sockets
     * sharing a port through SO_REUSEPORT may then both listen.  The first
     * listen of an exclusive socket therefore looks again, under a lock that
     * every process of this user takes around that look and its listen (only
     * the same user's sockets can share a port at all).
     */
    int listening = 0;
    // A socket that already listens skips the look, since it would find itself and a second listen
    // that only changes the backlog would fail. If the option cannot be read, the plain listen at
    // the end reports the error.
    if (host_get_int(fd, host::sol_socket, host::so_acceptconn, &listening) ==
            0 &&
        listening == 0 && address_use_of(fd) == USE_EXCLUSIVE) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) ==
            0) {
            // Must live until listen() has returned: released between the look and the listen, it
            // would let two sockets pass the look again. The destructor drops it on each of the
            // three returns of this block.
            listen_lock lock;
            // A socket that was never bound has port 0 here, for which listened_on() gives false;
            // the host then picks a port in listen().
            if (listened_on(reinterpret_cast<struct sockaddr *>(&ss), len)) {
                return fail_with(WSAEADDRINUSE);
            }
            if (listen(fd, backlog) != 0) {
                fail(errno);
                return SOCKET_ERROR;
            }
            return 0;
        }
    }

    if (listen(fd, backlog) != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET WSAAPI
trvc_accept(SOCKET s, struct sockaddr *addr, int *addrlen)
{
    int fd = fd_of(s);

    /* as on Windows, the new socket takes the listening socket's mode */
    int mode = fcntl(fd, F_GETFL);
    // Also the first check of the descriptor: a bad one fails here, before the address arguments
    // are looked at.
    if (mode == -1) {
        fail(errno);
        return INVALID_SOCKET;
    }
    // Linux does not hand O_NONBLOCK on to accepted sockets, so it is copied from the listening
    // one. Passing it to accept4 saves a further fcntl call.
    int flags = SOCK_CLOEXEC | ((mode & O_NONBLOCK) ? SOCK_NONBLOCK : 0);

    // accept4 works on this copy, so the caller's addrlen changes only on success. An address
    // without a length is refused, while a length without an address is allowed.
    socklen_t len = 0;
    socklen_t *lenp = nullptr;
    if (addrlen != nullptr) {
        if (*addrlen < 0) {
            fail_with(WSAEFAULT);
            return INVALID_SOCKET;
        }
        len = (socklen_t) *addrlen;
        lenp = &len;
    } else if (addr != nullptr) {
        fail_with(WSAEFAULT);
        return INVALID_SOCKET;
    }

    for (;;) {
        int nfd = accept4(fd, addr, lenp, flags);
        if (nfd >= 0) {
            if (addrlen != nullptr) {
                *addrlen = (int) len;
            }
            trvc_socket_unmake(nfd);
            return (SOCKET) nfd;
        }

        switch (errno) {
        case EINTR:
            // Leaves the switch and repeats the accept loop.
            continue;

        /*
         * A pending connection that failed before it was taken: Windows
         * never shows it, the next one is waited for or WSAEWOULDBLOCK
         */
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            // Drops the failed connection and tries again. On a non-blocking socket with nothing
            // else pending, the next accept4 gives EAGAIN, which ends the loop through the default
            // case.
            continue;

        default:
            fail(errno);
            return INVALID_SOCKET;
        }
    }
}

int WSAAPI
trvc_connect(SOCKET s, const struct sockaddr *name, int namelen)
{
    if (name == nullptr || namelen < 0) {
        return fail_with(WSAEFAULT);
    }

    int fd = fd_of(s);
    if (connect(fd, name, (socklen_t) namelen) == 0) {
        return 0;
    }

    int err = errno;
    // Calling connect again would not do, as the host answers EALREADY while the first attempt is
    // still running. Hence the wait for the socket to become writable, which happens on success
    // and on failure alike.
    if (err == EINTR) {
        /*
         * The connection goes on in the background; a blocking connect
         * waits for its outcome, which SO_ERROR then tells.
         */
        struct pollfd pfd;
        pfd.fd = fd;
        // The host's value is needed because this is the host's poll, while POLLOUT has its
        // Windows value by now.
        pfd.events = host::pollout;
        pfd.revents = 0;
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            /* void */
        }
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        // Reading SO_ERROR gives the outcome and clears it. Zero means connected; a refused
        // connection gives ECONNREFUSED, which then takes the same path as an error from connect()
        // itself.
        if (getsockopt(fd, host::sol_socket, host::so_error, &soerr, &len) !=
            0) {
            soerr = errno;
        }
        if (soerr == 0) {
            return 0;
        }
        err = soerr;
    }

    /* Windows reports a non-blocking connect in progress as would-block */
    return fail_with(err == EINPROGRESS
                         ? WSAEWOULDBLOCK
                         : (err == EBADF ? WSAENOTSOCK
                                         : (int) trvc_errno_to_wsa_error(err)));
}

int WSAAPI
trvc_shutdown(SOCKET s, int how)
{
    // The direction needs no translation: 0, 1 and 2 mean receive, send and both on either system.
    if (shutdown(fd_of(s), how) != 0) {
        fail(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAAPI
trvc_getsockname(SOCKET s, struct sockaddr *name, int *namelen)
{
    return name_of(s, name, namelen, true);
}

int WSAAPI
trvc_getpeername(SOCKET s, struct sockaddr *name, int *namelen)
{
    return name_of(s, name, namelen, false);
}

int WSAAPI
trvc_getsockopt(SOCKET s, int level, int optname, void *optval, int *optlen)
{
    const option_t *o = find_option(level, optname);
    if (o == nullptr) {
        return SOCKET_ERROR;
    }
    // These two options can only be set, so reading one fails before the buffer is looked at.
    if (o->kind == OPT_CONTEXT) {
        return fail_with(WSAENOPROTOOPT);
    }

    int size =
        o->kind == OPT_LINGER ? (int) sizeof(struct linger) : (int) sizeof(int);
    // Checked before any host call, so a bad buffer does not use up a pending SO_ERROR, which the
    // host clears when it is read.
    if (optval == nullptr || optlen == nullptr || *optlen < size) {
        return fail_with(WSAEFAULT);
    }

    int fd = fd_of(s);
    int v = 0;

    switch (o->kind) {
    case OPT_LINGER:
        if (host_get(fd, o->host_level, o->host_name, optval,
                     sizeof(struct linger)) != 0) {
            return SOCKET_ERROR;
        }
        *optlen = size;
        return 0;

    case OPT_DONTLINGER: {
        struct linger l;
        if (host_get(fd, o->host_level, o->host_name, &l, sizeof(l)) != 0) {
            return SOCKET_ERROR;
        }
        // SO_DONTLINGER is the linger switch turned round: 1 when lingering is off.
        v = l.l_onoff == 0;
        break;
    }

    case OPT_TIMEOUT: {
        struct timeval tv;
        if (host_get(fd, o->host_level, o->host_name, &tv, sizeof(tv)) != 0) {
            return SOCKET_ERROR;
        }
        // Seconds and microseconds become milliseconds, so 1 s and 500000 us give 1500. Any part
        // below a millisecond is cut off.
        v = (int) (tv.tv_sec * 1000 + tv.tv_usec / 1000);
        break;
    }

    case OPT_REUSEADDR:
    case OPT_EXCLUSIVE: {
        address_use use = address_use_of(fd);
        if (use == USE_ERROR) {
            return SOCKET_ERROR;
        }
        // Each option reads as 1 only in its own state; for a plain socket both read as 0.
        v = use == (o->kind == OPT_REUSEADDR ? USE_REUSE : USE_EXCLUSIVE);
        break;
    }

    default:
        if (host_get_int(fd, o->host_level, o->host_name, &v) != 0) {
            return SOCKET_ERROR;
        }
        if (o->kind == OPT_BUFSIZE) {
            // Linux doubles the size it is given to cover its own overhead. A program that sets
            // 8192 would read back 16384; halving returns the number it set, unless the host
            // limited it.
            v /= 2;
        } else if (o->kind == OPT_ERROR && v != 0) {
            v = (int) trvc_errno_to_wsa_error(v);
        }
        break;
    }

    // Copied by bytes, because optval is an untyped pointer that need not be aligned for an int.
    memcpy(optval, &v, sizeof(int));
    *optlen = (int) sizeof(int);
    return 0;
}

int WSAAPI
trvc_setsockopt(SOCKET s, int level, int optname, const void *optval,
                int optlen)
{
    const option_t *o = find_option(level, optname);
    if (o == nullptr) {
        return SOCKET_ERROR;
    }

    int fd = fd_of(s);

    if (o->kind == OPT_CONTEXT) {
        /* still a socket call: a non-socket fails as on Windows */
        if (trvc_socket_made(fd)) {
            return 0;
        }
        // Only whether the read works matters, and the type is thrown away. A descriptor that is
        // no socket makes it fail with the error already set.
        int type;
        return host_get_int(fd, host::sol_socket, host::so_type, &type);
    }

    if (o->kind == OPT_LINGER) {
        // Handled before the int options because it is the one kind whose value is a structure. It
        // goes to the host as it is.
        if (optval == nullptr || optlen < (int) sizeof(struct linger)) {
            return fail_with(WSAEFAULT);
        }
        return host_set(fd, o->host_level, o->host_name, optval,
                        sizeof(struct linger));
    }

    if (optval == nullptr || optlen < (int) sizeof(int)) {
        return fail_with(WSAEFAULT);
    }
    int v;
    memcpy(&v, optval, sizeof(int));

    switch (o->kind) {
    case OPT_REUSEADDR:
    case OPT_EXCLUSIVE: {
        address_use use = address_use_of(fd);
        if (use == USE_ERROR) {
            return SOCKET_ERROR;
        }
        /* the two options exclude each other on Windows */
        bool other =
            use == (o->kind == OPT_REUSEADDR ? USE_EXCLUSIVE : USE_REUSE);
        // Turning one option on while the other is in force fails: SO_REUSEADDR with 1 on an
        // exclusive socket gives WSAEINVAL. Clearing it there must not reach the host calls below,
        // since they would remove SO_REUSEPORT and with it the exclusive state.
        if (v != 0 && other) {
            return fail_with(WSAEINVAL);
        }
        if (other) {
            return 0; /* clearing the option that is not set */
        }
        // Reuse sets both host options, while exclusive use touches only SO_REUSEPORT. When reuse
        // is turned on, SO_REUSEADDR goes first, so the socket does not pass through the
        // combination that address_use_of() reads as exclusive.
        if (o->kind == OPT_REUSEADDR &&
            host_set_int(fd, host::sol_socket, host::so_reuseaddr, v != 0) !=
                0) {
            return SOCKET_ERROR;
        }
        /* see address_use_of() */
        return host_set_int(fd, host::sol_socket, host::so_reuseport, v != 0);
    }

    case OPT_DONTLINGER: {
        struct linger l;
        // The structure is read first so that the linger time survives; only the on/off field is
        // changed. A value of 0 turns lingering on, as the option is the inverse.
        if (host_get(fd, o->host_level, o->host_name, &l, sizeof(l)) != 0) {
            return SOCKET_ERROR;
        }
        l.l_onoff = v == 0;
        return host_set(fd, o->host_level, o->host_name, &l, sizeof(l));
    }

    case OPT_TIMEOUT: {
        // Unsigned, so a timeout above INT_MAX does not become negative. 2500 ms becomes 2 s and
        // 500000 us. Zero stays zero, which means no time limit on both systems.
        DWORD ms = (DWORD) v;
        struct timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        return host_set(fd, o->host_level, o->host_name, &tv, sizeof(tv));
    }

    default:
        // Buffer sizes go through as given: the host doubles them itself, and trvc_getsockopt
        // undoes that on reading.
        return host_set_int(fd, o->host_level, o->host_name, v);
    }
}

int WSAAPI
ioctlsocket(SOCKET s, long cmd, u_long *argp)
{
    if (argp == nullptr) {
        return fail_with(WSAEFAULT);
    }

    int fd = fd_of(s);
    int v;

    /* compared as 32 bits: the code may have gone through an int */
    switch ((uint32_t) cmd) {
    // FIONBIO has its top bit set on Windows (0x8004667E). After passing through an int it is
    // negative and gets sign-extended to a wider long, so a full-width comparison would miss it.
    case (uint32_t) FIONBIO:
        // The host reads an int here, not a u_long, so the switch is copied into one and reduced
        // to 0 or 1.
        v = *argp != 0;
        if (ioctl(fd, host::fionbio, &v) != 0) {
            // ENOTTY says that the descriptor does not know this ioctl, which for a Winsock caller
            // means that it is not a socket.
            fail(errno == ENOTTY ? ENOTSOCK : errno);
            return SOCKET_ERROR;
        }
        return 0;

    case (uint32_t) FIONREAD:
        // The host writes an int, so argp is not passed directly. It is filled only after success
        // and keeps its old value on failure.
        if (ioctl(fd, host::fionread, &v) != 0) {
            fail(errno == ENOTTY ? ENOTSOCK : errno);
            return SOCKET_ERROR;
        }
        *argp = (u_long) v;
        return 0;

    default:
        return fail_with(WSAEINVAL);
    }
}

int WSAAPI
trvc_recv(SOCKET s, void *buf, int len, int flags)
{
    return receive(s, buf, len, flags, nullptr, nullptr);
}

int WSAAPI
trvc_send(SOCKET s, const void *buf, int len, int flags)
{
    return transmit(s, buf, len, flags, nullptr, 0);
}

int WSAAPI
trvc_recvfrom(SOCKET s, void *buf, int len, int flags, struct sockaddr *from,
              int *fromlen)
{
    return receive(s, buf, len, flags, from, fromlen);
}

int WSAAPI
trvc_sendto(SOCKET s, const void *buf, int len, int flags,
            const struct sockaddr *to, int tolen)
{
    // With no address the length is ignored, so a connected socket can be served whatever tolen
    // holds.
    return transmit(s, buf, len, flags, to, to == nullptr ? 0 : tolen);
}

int WSAAPI
trvc_getaddrinfo(const char *node, const char *service,
                 const struct addrinfo *hints, struct addrinfo **res)
{
    // Unlike the calls above, this one returns the error code itself and also sets it as the last
    // error. The same holds for trvc_getnameinfo.
    if (res == nullptr) {
        SetLastError(WSAEINVAL);
        return WSAEINVAL;
    }
    *res = nullptr;

    struct addrinfo h;
    const struct addrinfo *hp = nullptr;
    if (hints != nullptr) {
        // The hints belong to the caller and are const, so the flags are translated in a copy.
        // Null hints stay null, which leaves the host its defaults.
        h = *hints;
        if (!to_host_flags(ai_flags, hints->ai_flags, &h.ai_flags)) {
            SetLastError(WSAEINVAL);
            return WSAEINVAL;
        }
        hp = &h;
    }

    int rc = getaddrinfo(node, service, hp, res);
    if (rc != 0) {
        // errno is read as an argument right after the call, before anything else can change it.
        int code = eai_to_wsa(rc, errno);
        *res = nullptr;
        SetLastError((DWORD) code);
        return code;
    }

    // The flags in each entry are the host's and are rewritten in place, so the caller sees
    // Windows values throughout the list.
    for (struct addrinfo *ai = *res; ai != nullptr; ai = ai->ai_next) {
        ai->ai_flags = to_windows_flags(ai_flags, ai->ai_flags);
    }
    return 0;
}

int WSAAPI
trvc_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host,
                 DWORD hostlen, char *serv, DWORD servlen, int flags)
{
    int hflags;
    // A flag without a host counterpart is refused before the lookup, rather than ignored.
    if (!to_host_flags(ni_flags, flags, &hflags)) {
        SetLastError(WSAEINVAL);
        return WSAEINVAL;
    }

    int rc = getnameinfo(sa, salen, host, hostlen, serv, servlen, hflags);
    if (rc != 0) {
        int code = eai_to_wsa(rc, errno);
        SetLastError((DWORD) code);
        return code;
    }
    return 0;
}
}
