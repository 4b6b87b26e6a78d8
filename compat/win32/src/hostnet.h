#ifndef COMPAT_WIN32_SRC_HOSTNET_H
#define COMPAT_WIN32_SRC_HOSTNET_H

/*
 * The host's socket calls as the I/O areas of the layer need them.
 *
 * The Winsock headers give names such as SOL_SOCKET, SO_ERROR, MSG_WAITALL
 * and recv their Windows meaning, so the host's calls and constants are
 * used in hostnet.cc alone, which includes no header of the layer.  Every
 * call retries EINTR and never raises SIGPIPE; failures return -1 with
 * errno set.
 */

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Flags of trvc_net_recv and trvc_net_send, independent of both systems. */
#define TRVC_NET_PEEK 0x1
#define TRVC_NET_OOB 0x2
#define TRVC_NET_WAITALL 0x4
#define TRVC_NET_NONBLOCK 0x8 /* whatever the socket's own mode */

extern "C" {

/*
 * recvmsg: bytes, 0 at end of stream; *truncated (may be null) tells that
 * a datagram did not fit.
 */
ssize_t trvc_net_recv(int fd, struct iovec *iov, int iovcnt, int flags,
                      bool *truncated);

/* sendmsg of up to IOV_MAX pieces; bytes taken. */
ssize_t trvc_net_send(int fd, const struct iovec *iov, int iovcnt, int flags);

/* accept4, close-on-exec and blocking; the peer address when asked. */
int trvc_net_accept(int fd, struct sockaddr_storage *peer, socklen_t *len);

/* the same, non-blocking at once when asked */
int trvc_net_accept_mode(int fd, struct sockaddr_storage *peer, socklen_t *len,
                         bool nonblocking);

/*
 * connect without blocking whatever the socket's mode: 0 connected, -1
 * with EINPROGRESS while under way, or the error.
 */
int trvc_net_connect(int fd, const struct sockaddr *addr, socklen_t len);

int trvc_net_local_addr(int fd, struct sockaddr_storage *addr, socklen_t *len);

/* Whether the socket has a peer (getpeername succeeds). */
bool trvc_net_connected(int fd);

/* Whether a connect is still under way (TCP state SYN-SENT). */
bool trvc_net_connecting(int fd);

/*
 * Whether a TCP socket without a peer never had one: its connect failed
 * (or was never made).  A connection that was reset had one.
 */
bool trvc_net_connect_failed(int fd);

/* SO_ERROR, read and cleared: the pending error or 0; -1 with errno. */
int trvc_net_take_error(int fd);

/* SO_TYPE as TRVC_NET_STREAM, TRVC_NET_DGRAM or other; -1 with errno. */
#define TRVC_NET_STREAM 1
#define TRVC_NET_DGRAM 2
#define TRVC_NET_OTHER 3
int trvc_net_type(int fd);

/* Whether a bind to port 0 left the port to the connect. */
bool trvc_net_port_at_connect(int fd);

/* SO_ACCEPTCONN: 1 listening, 0 not, -1 with errno. */
int trvc_net_listening(int fd);

/* The largest address of the socket's family (SO_DOMAIN); 0 on error. */
socklen_t trvc_net_addr_size(int fd);
}

#endif
