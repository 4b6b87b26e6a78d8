#ifndef TESTS_UNIT_COMPAT_NET_TEST_UTIL_H
#define TESTS_UNIT_COMPAT_NET_TEST_UTIL_H

/*
 * Loopback sockets made with the host's own calls, for the tests of the
 * layer's socket I/O.  Include this before <winsock2.h>: the Winsock
 * headers give socket, connect, SOL_SOCKET and the like their Windows
 * meaning, and these helpers must keep the host's.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace host {

inline sockaddr_in
loopback(uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int
tcp_socket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

inline uint16_t
local_port(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

/* Binds to 127.0.0.1 and a port of the system's choice. */
inline bool
bind_loopback(int fd)
{
    sockaddr_in a = loopback(0);
    return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

/* A listening socket on 127.0.0.1; its port in *port.  -1 on failure. */
inline int
tcp_listener(uint16_t *port, int backlog = 511)
{
    int fd = tcp_socket();
    if (fd < 0) {
        return -1;
    }
    if (!bind_loopback(fd) || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    *port = local_port(fd);
    return fd;
}

/* A loopback port that nothing listens on (it was just given up). */
inline uint16_t
closed_port()
{
    int fd = tcp_socket();
    bind_loopback(fd);
    uint16_t port = local_port(fd);
    ::close(fd);
    return port;
}

/* Starts a connect to the port: 0 or the errno (EINPROGRESS, ...). */
inline int
start_connect(int fd, uint16_t port)
{
    sockaddr_in a = loopback(port);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0
               ? 0
               : errno;
}

/* A blocking client connected to the port; -1 on failure. */
inline int
connect_to(uint16_t port)
{
    int fd = tcp_socket();
    sockaddr_in a = loopback(port);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void
set_nonblocking(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

inline bool
is_nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

/* Bounds the blocking calls of a socket. */
inline void
set_timeouts(int fd, int ms)
{
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

inline void
set_buffers(int fd, int bytes)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

/* Closes with a reset (RST) rather than a FIN. */
inline void
reset_close(int fd)
{
    linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

inline bool
send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n =
            ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += (size_t) n;
    }
    return true;
}

/* One byte of urgent (out-of-band) data. */
inline bool
send_oob(int fd, char c)
{
    return ::send(fd, &c, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

/* Writes what the socket takes at once; bytes, or -1. */
inline ssize_t
send_some(int fd, const void *buf, size_t len)
{
    return ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

/* Reads what is there without waiting; bytes, 0 at the end, or -1. */
inline ssize_t
recv_some(int fd, void *buf, size_t len)
{
    return ::recv(fd, buf, len, MSG_DONTWAIT);
}

/* Reads exactly n bytes (blocking, within the socket's timeouts). */
inline std::string
recv_exact(int fd, size_t n)
{
    std::string out(n, '\0');
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::recv(fd, &out[off], n - off, 0);
        if (r <= 0) {
            out.resize(off);
            break;
        }
        off += (size_t) r;
    }
    return out;
}

/*
 * A connected TCP pair on loopback: *a is the accepted end, *b the
 * client; optionally small buffers, set before the connection is made.
 */
inline bool
tcp_pair(int *a, int *b, int buffers = 0)
{
    uint16_t port = 0;
    int l = tcp_listener(&port);
    if (l < 0) {
        return false;
    }
    if (buffers > 0) {
        set_buffers(l, buffers);
    }
    *b = tcp_socket();
    if (buffers > 0) {
        set_buffers(*b, buffers);
    }
    sockaddr_in addr = loopback(port);
    bool ok = *b >= 0 && ::connect(*b, reinterpret_cast<sockaddr *>(&addr),
                                   sizeof(addr)) == 0;
    *a = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(l);
    return ok && *a >= 0;
}

/* A connected UDP pair on loopback. */
inline bool
udp_pair(int *a, int *b)
{
    *a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*a < 0 || *b < 0 || !bind_loopback(*a) || !bind_loopback(*b)) {
        return false;
    }
    sockaddr_in pa = loopback(local_port(*a)), pb = loopback(local_port(*b));
    return ::connect(*a, reinterpret_cast<sockaddr *>(&pb), sizeof(pb)) == 0 &&
           ::connect(*b, reinterpret_cast<sockaddr *>(&pa), sizeof(pa)) == 0;
}

/*
 * Waits until fd has one of the epoll events (EPOLLRDHUP: the peer's FIN or
 * reset; EPOLLPRI: urgent data), through an epoll set of its own, which
 * takes no event from anyone else's.
 */
inline bool
wait_epoll_event(int fd, uint32_t events, int ms)
{
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events;
    bool ok = ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 &&
              ::epoll_wait(ep, &ev, 1, ms) == 1;
    if (ep >= 0) {
        ::close(ep);
    }
    return ok;
}

/* Connections waiting in a listening socket's backlog; -1 on failure. */
inline int
backlog(int fd)
{
    tcp_info info;
    socklen_t len = sizeof(info);
    memset(&info, 0, sizeof(info));
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        return -1;
    }
    return (int) info.tcpi_unacked; /* a listener's accept queue */
}

/* Milliseconds since an instant, for bounded waits. */
inline long
elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return (long) std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

} // namespace host

#endif
