/* The host's socket calls, away from the Windows names (see hostnet.h). */

#include "hostnet.h"
#include "rawsys.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <linux/tcp.h> /* the full tcp_info */
#include <string.h>
#include <sys/un.h>

namespace {

/* TCP states of tcp_info (the kernel's numbering) */
constexpr int TCP_STATE_SYN_SENT = 2;
constexpr int TCP_STATE_CLOSE = 7;

constexpr int
host_flags_of(int flags)
{
    int f = MSG_NOSIGNAL;
    if (flags & TRVC_NET_PEEK) {
        f |= MSG_PEEK;
    }
    if (flags & TRVC_NET_OOB) {
        f |= MSG_OOB;
    }
    if (flags & TRVC_NET_WAITALL) {
        f |= MSG_WAITALL;
    }
    if (flags & TRVC_NET_NONBLOCK) {
        f |= MSG_DONTWAIT;
    }
    return f;
}

/* The host flags of every combination, looked up rather than built on each
 * receive and send. */
constexpr int FLAG_BITS =
    TRVC_NET_PEEK | TRVC_NET_OOB | TRVC_NET_WAITALL | TRVC_NET_NONBLOCK;
static_assert(FLAG_BITS == 0xf, "the flags of hostnet.h index the table");

struct host_flag_table_t {
    int f[FLAG_BITS + 1];
    constexpr host_flag_table_t() : f()
    {
        for (int i = 0; i <= FLAG_BITS; i++) {
            f[i] = host_flags_of(i);
        }
    }
};

constexpr host_flag_table_t HOST_FLAGS;

inline int
host_flags(int flags)
{
    return HOST_FLAGS.f[flags & FLAG_BITS];
}

int
int_option(int fd, int name)
{
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0) {
        return -1;
    }
    return v;
}

bool
tcp_state(int fd, struct tcp_info *ti)
{
    socklen_t len = sizeof(*ti);
    memset(ti, 0, sizeof(*ti));
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, ti, &len) == 0;
}

/*
 * After a first try of recvmsg or sendmsg (nr) that failed with -err: -1
 * with errno, or the result of the tries that EINTR calls for.  Out of the
 * way of the calls that succeed at once, which then need no frame of their
 * own.
 */
__attribute__((noinline)) long
msg_retry(long nr, int fd, const struct msghdr *msg, int hf, long err)
{
    while (err == -EINTR) {
        err = trvc_sys_raw4(nr, fd, (long) msg, hf, 0);
    }
    if (err < 0) {
        errno = (int) -err;
        return -1;
    }
    return err;
}

} // namespace

extern "C" {

ssize_t
trvc_net_recv(int fd, struct iovec *iov, int iovcnt, int flags, bool *truncated)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t) (iovcnt > IOV_MAX ? IOV_MAX : iovcnt);

    int hf = host_flags(flags) & ~MSG_NOSIGNAL;
    long n = trvc_sys_recvmsg_raw(fd, &msg, hf);
    if (n < 0) {
        n = msg_retry(SYS_recvmsg, fd, &msg, hf, n);
    }

    if (truncated != nullptr) {
        *truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    }
    return n;
}

ssize_t
trvc_net_send(int fd, const struct iovec *iov, int iovcnt, int flags)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = (size_t) (iovcnt > IOV_MAX ? IOV_MAX : iovcnt);

    int hf = host_flags(flags) & ~(MSG_PEEK | MSG_WAITALL);
    long n = trvc_sys_sendmsg_raw(fd, &msg, hf);
    return n < 0 ? msg_retry(SYS_sendmsg, fd, &msg, hf, n) : n;
}

int
trvc_net_accept(int fd, struct sockaddr_storage *peer, socklen_t *len)
{
    return trvc_net_accept_mode(fd, peer, len, false);
}

int
trvc_net_accept_mode(int fd, struct sockaddr_storage *peer, socklen_t *len,
                     bool nonblocking)
{
    int s;
    do {
        if (len != nullptr) {
            *len = sizeof(*peer);
        }
        s = accept4(fd, reinterpret_cast<struct sockaddr *>(peer), len,
                    SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    } while (s < 0 && errno == EINTR);
    return s;
}

int
trvc_net_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        return -1;
    }
    if (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        return -1;
    }

    /* an interrupted connect goes on in the background, as EINPROGRESS */
    int rc = connect(fd, addr, len);
    int err = rc == 0 ? 0 : errno == EINTR ? EINPROGRESS : errno;

    if (!(fl & O_NONBLOCK)) {
        fcntl(fd, F_SETFL, fl);
    }
    errno = err;
    return err == 0 ? 0 : -1;
}

int
trvc_net_local_addr(int fd, struct sockaddr_storage *addr, socklen_t *len)
{
    *len = sizeof(*addr);
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), len);
}

bool
trvc_net_connected(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    return getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0;
}

bool
trvc_net_connecting(int fd)
{
    struct tcp_info ti;
    return tcp_state(fd, &ti) && ti.tcpi_state == TCP_STATE_SYN_SENT;
}

bool
trvc_net_connect_failed(int fd)
{
    /* a refused connect has seen the RST at most, an established
     * connection its SYN-ACK besides */
    struct tcp_info ti;
    return tcp_state(fd, &ti) && ti.tcpi_state == TCP_STATE_CLOSE &&
           ti.tcpi_segs_in <= 1;
}

int
trvc_net_take_error(int fd)
{
    return int_option(fd, SO_ERROR);
}

int
trvc_net_type(int fd)
{
    int t = int_option(fd, SO_TYPE);
    if (t < 0) {
        return -1;
    }
    return t == SOCK_STREAM  ? TRVC_NET_STREAM
           : t == SOCK_DGRAM ? TRVC_NET_DGRAM
                             : TRVC_NET_OTHER;
}

bool
trvc_net_port_at_connect(int fd)
{
    int v = 0;
    socklen_t len = sizeof(v);
    return getsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &v, &len) == 0 &&
           v != 0;
}

int
trvc_net_listening(int fd)
{
    int v = int_option(fd, SO_ACCEPTCONN);
    return v < 0 ? -1 : v != 0;
}

socklen_t
trvc_net_addr_size(int fd)
{
    switch (int_option(fd, SO_DOMAIN)) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_UNIX:
        return sizeof(struct sockaddr_un);
    default:
        return 0;
    }
}
}
