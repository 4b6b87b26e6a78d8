/*
 * WSARecv and WSASend, plain and overlapped, and the extension functions
 * AcceptEx, GetAcceptExSockaddrs and ConnectEx: the operations that the
 * completion ports of iocp.cc carry out.
 */

#include "hostpoll.h"

#include "wsaio.h"
#include "hostnet.h"
#include "errmap.h"
#include "wsaext.h"
#include "compat_win32/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Windows receive flags. */
constexpr DWORD WIN_MSG_OOB = 0x1;
constexpr DWORD WIN_MSG_PEEK = 0x2;
constexpr DWORD WIN_MSG_WAITALL = 0x8;

/* Buffers gathered on the stack; more take the heap. */
constexpr DWORD STACK_IOV = 64;

/* The buffers of a plain WSASend that take its shortest way. */
constexpr DWORD PLAIN_SEND_IOV = 8;

/* Marks an address area written by AcceptEx. */
constexpr unsigned char AREA_MAGIC = 0xa5;

/* A descriptor kept to be given up when accept meets EMFILE. */
std::mutex reserve_lock;
std::atomic<int> reserve_fd{-1};

/* Opens the reserve when it is missing (taken and not given back). */
void
keep_reserve()
{
    if (reserve_fd.load(std::memory_order_relaxed) >= 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(reserve_lock);
    if (reserve_fd.load(std::memory_order_relaxed) < 0) {
        reserve_fd.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
}

int
socket_fd(SOCKET s)
{
    return s > (SOCKET) INT_MAX ? -1 : (int) s;
}

DWORD
wsa_error(int err)
{
    return err == EBADF ? WSAENOTSOCK : trvc_errno_to_wsa_error(err);
}

int
fail(DWORD err)
{
    SetLastError(err);
    return SOCKET_ERROR;
}

/* The error of a call that needs an associated socket and found none. */
DWORD
not_associated(int fd)
{
    return trvc_net_type(fd) < 0 ? WSAENOTSOCK : WSAEINVAL;
}

/* The caller's WSABUFs as iovecs; the bytes they hold. */
inline size_t
gather(struct iovec *iov, const WSABUF *bufs, DWORD n)
{
    size_t total = 0;
    for (DWORD i = 0; i < n; i++) {
        iov[i].iov_base = bufs[i].buf;
        iov[i].iov_len = bufs[i].len;
        total += bufs[i].len;
    }
    return total;
}

/* Stack or heap iovecs for the caller's WSABUFs. */
struct iov_buf_t {
    struct iovec stack[STACK_IOV];
    struct iovec *iov = stack;
    size_t total = 0;

    bool fill(const WSABUF *bufs, DWORD n)
    {
        if (n == 1) {
            /* most calls: one buffer, without the loop's set-up */
            iov[0].iov_base = bufs[0].buf;
            iov[0].iov_len = bufs[0].len;
            total = bufs[0].len;
            return true;
        }
        if (n > STACK_IOV) {
            iov = static_cast<struct iovec *>(malloc(n * sizeof(*iov)));
            if (iov == nullptr) {
                iov = stack;
                return false;
            }
        }
        total = gather(iov, bufs, n);
        return true;
    }

    ~iov_buf_t()
    {
        if (iov != stack) {
            free(iov);
        }
    }
};

bool
recv_flags(DWORD win, int *net)
{
    if (win & ~(WIN_MSG_OOB | WIN_MSG_PEEK | WIN_MSG_WAITALL)) {
        return false;
    }
    *net = ((win & WIN_MSG_OOB) ? TRVC_NET_OOB : 0) |
           ((win & WIN_MSG_PEEK) ? TRVC_NET_PEEK : 0) |
           ((win & WIN_MSG_WAITALL) ? TRVC_NET_WAITALL : 0);
    return true;
}

/* A zero-byte receive: whether data, the end or an error is there. */
ssize_t
peek_one(int fd, int flags)
{
    char c;
    struct iovec iov = {&c, 1};
    ssize_t n = trvc_net_recv(fd, &iov, 1, flags | TRVC_NET_PEEK, nullptr);
    return n > 0 ? 0 : n;
}

/* Writes iov without blocking, in IOV_MAX pieces: bytes, or -1 (errno). */
ssize_t
send_now(int fd, struct iovec *iov, int n)
{
    size_t sent = 0;
    while (n > 0) {
        int part = n > IOV_MAX ? IOV_MAX : n;
        size_t want = 0;
        for (int i = 0; i < part; i++) {
            want += iov[i].iov_len;
        }
        ssize_t r = trvc_net_send(fd, iov, part, TRVC_NET_NONBLOCK);
        if (r < 0) {
            /* after some bytes, the error waits for the next write */
            return sent > 0 ? (ssize_t) sent : -1;
        }
        sent += (size_t) r;
        if ((size_t) r < want) {
            break;
        }
        iov += part;
        n -= part;
    }
    return (ssize_t) sent;
}

/* Copies what iov holds past skip bytes into the op's own buffer. */
bool
keep_rest(trvc_op_t *op, const struct iovec *iov, int n, size_t total,
          size_t skip)
{
    op->len = total - skip;
    op->off = 0;
    if (op->len == 0) {
        return true;
    }
    op->data = static_cast<char *>(malloc(op->len));
    if (op->data == nullptr) {
        return false;
    }
    char *p = op->data;
    for (int i = 0; i < n; i++) {
        size_t l = iov[i].iov_len;
        const char *b = static_cast<const char *>(iov[i].iov_base);
        if (skip >= l) {
            skip -= l;
            continue;
        }
        memcpy(p, b + skip, l - skip);
        p += l - skip;
        skip = 0;
    }
    return true;
}

/* Writes the rest of a send or ConnectEx: true when done or failed. */
bool
run_send(trvc_sock_t *s, trvc_op_t *op)
{
    while (op->off < op->len) {
        struct iovec iov = {op->data + op->off, op->len - op->off};
        ssize_t r = trvc_net_send(s->fd, &iov, 1, TRVC_NET_NONBLOCK);
        if (r < 0) {
            if (errno == EAGAIN) {
                return false;
            }
            trvc_op_finish(op, wsa_error(errno));
            return true;
        }
        op->off += (size_t) r;
        op->bytes += (DWORD) r;
    }
    trvc_op_finish(op, 0);
    return true;
}

bool
run_recv(trvc_sock_t *s, trvc_op_t *op)
{
    ssize_t r;
    bool truncated = false;
    if (op->zero && s->data_only) {
        r = 0; /* epoll has just said so */
    } else if (op->zero) {
        /* tells the end of the stream or an error from data */
        r = peek_one(s->fd, op->flags | TRVC_NET_NONBLOCK);
    } else {
        r = trvc_net_recv(s->fd, op->iov, op->niov,
                          op->flags | TRVC_NET_NONBLOCK, &truncated);
    }
    if (r < 0 && errno == EAGAIN) {
        return false;
    }
    if (r < 0) {
        trvc_op_finish(op, wsa_error(errno));
        return true;
    }
    op->bytes = (DWORD) r;
    trvc_op_finish(op, truncated ? WSAEMSGSIZE : 0);
    return true;
}

bool
run_connect(trvc_sock_t *s, trvc_op_t *op)
{
    if (op->connecting) {
        int err = trvc_net_take_error(s->fd);
        if (err < 0) {
            err = errno;
        }
        /*
         * Writable without an error or a hang-up is established: a TCP
         * socket is never writable while its handshake is under way, and a
         * failed one hangs up.  Otherwise the peer's address tells.
         */
        if (err == 0 && !s->out_only && !trvc_net_connected(s->fd)) {
            if (trvc_net_connecting(s->fd)) {
                return false;
            }
            /* failed, and the reason was taken by another call */
            err = ENOTCONN;
        }
        if (err != 0) {
            trvc_op_finish(op, wsa_error(err));
            return true;
        }
        op->connecting = false;
    }
    return run_send(s, op);
}

/* Writes the local or remote address into its area of the output. */
void
put_area(char *area, DWORD size, const struct sockaddr_storage *ss,
         socklen_t len)
{
    /* the address starts aligned: 16 spare bytes leave room for that */
    uintptr_t start = ((uintptr_t) area + 4 + 7) & ~(uintptr_t) 7;
    size_t off = start - (uintptr_t) area;
    if (len > size - off) {
        len = (socklen_t) (size - off);
    }
    uint16_t l = (uint16_t) len;
    area[0] = (char) AREA_MAGIC;
    area[1] = (char) off;
    memcpy(area + 2, &l, sizeof(l));
    memcpy(area + off, ss, len);
}

void
get_area(char *area, DWORD size, struct sockaddr **sa, LPINT len)
{
    uint16_t l;
    memcpy(&l, area + 2, sizeof(l));
    unsigned off = (unsigned char) area[1];
    if ((unsigned char) area[0] != AREA_MAGIC || off < 4 || off > 11 ||
        off + l > size) {
        *sa = nullptr;
        *len = 0;
        return;
    }
    *sa = reinterpret_cast<struct sockaddr *>(area + off);
    *len = l;
}

/* accept, with the reserved descriptor given up once on EMFILE. */
int
accept_conn(int lfd, struct sockaddr_storage *peer, socklen_t *len, bool nb)
{
    int fd = trvc_net_accept_mode(lfd, peer, len, nb);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) {
        return fd;
    }

    std::lock_guard<std::mutex> guard(reserve_lock);
    int reserve = reserve_fd.exchange(-1);
    if (reserve < 0) {
        errno = EMFILE;
        return -1;
    }
    close(reserve);
    fd = trvc_net_accept_mode(lfd, peer, len, nb);
    int err = errno;
    reserve_fd.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = err;
    return fd;
}

/*
 * A listener bound to one address (l locked): keeps it, since every
 * connection it accepts has it as its local address.
 */
void
keep_local_address(trvc_sock_t *l)
{
    struct sockaddr_storage ss;
    socklen_t len;
    if (trvc_net_local_addr(l->fd, &ss, &len) != 0) {
        return;
    }
    bool wildcard = true;
    if (ss.ss_family == AF_INET) {
        wildcard =
            reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr.s_addr == 0;
    } else if (ss.ss_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        /* a v4-mapped or wildcard v6 listener answers on many addresses */
        wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ||
                   IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
    }
    if (wildcard) {
        return;
    }
    auto *keep = static_cast<struct sockaddr_storage *>(malloc(sizeof(ss)));
    if (keep == nullptr) {
        return;
    }
    memcpy(keep, &ss, len);
    free(l->local);
    l->local = keep;
    l->local_len = len;
}

/* Errors of accept that concern one connection only: take the next. */
bool
accept_retry(int err)
{
    switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

/*
 * Puts the connection cfd (accepted in the accept socket's blocking mode)
 * on the descriptor of the accept socket x (locked).
 */
DWORD
take_over(trvc_sock_t *x, int xfd, int cfd)
{
    if (dup3(cfd, xfd, O_CLOEXEC) < 0) {
        return wsa_error(errno);
    }

    /* the descriptor is another socket now */
    x->gen++;
    /* no read edge of it is known: its registration will tell */
    x->rd_drained.store(x->rd_seq.load(std::memory_order_acquire));
    x->rd_end.store(false);
    x->registered = false;
    x->armed = 0;
    x->listening = false;
    /* a connection of a stream listener: short reads need not ask */
    x->stream.store(1, std::memory_order_release);
    /* the layer made this socket: its mark stands for its identity until
     * closesocket */
    x->made.store(true, std::memory_order_release);
    x->dev = 0;
    x->ino = 0;
    return 0;
}

/*
 * Accepts one connection into the op's socket: the descriptor of the
 * accept socket now refers to the connection.
 */
bool
run_accept(trvc_sock_t *l, trvc_op_t *op)
{
    struct sockaddr_storage peer;
    socklen_t peer_len;
    int cfd;

    for (;;) {
        cfd = accept_conn(l->fd, &peer, &peer_len, op->target_nonblocking);
        if (cfd >= 0) {
            break;
        }
        if (errno == EAGAIN) {
            return false;
        }
        if (!accept_retry(errno)) {
            DWORD err = wsa_error(errno);
            trvc_op_accept_detach(op);
            trvc_op_finish(op, err);
            return true;
        }
    }

    trvc_sock_t *x = op->target;
    int xfd = op->target_fd;
    DWORD err = 0;
    struct sockaddr_storage local;
    socklen_t local_len = 0;
    {
        std::lock_guard<trvc::io_lock> guard(x->lock);
        if (x->accept_op == op) {
            x->accept_op = nullptr;
            x->acceptor = nullptr;
            err = take_over(x, xfd, cfd);
            if (err == 0) {
                op->accepted = x;
                op->target_gen = x->gen;
            }
        } else {
            err = WSAENOTSOCK; /* the accept socket has gone */
        }
        if (err == 0 && op->rxlen > 0) {
            struct iovec iov = {op->out, op->rxlen};
            ssize_t r = trvc_net_recv(xfd, &iov, 1, TRVC_NET_NONBLOCK, nullptr);
            op->bytes = r > 0 ? (DWORD) r : 0;
        }
        if (err == 0 && l->local != nullptr) {
            memcpy(&local, l->local, l->local_len);
            local_len = l->local_len;
        } else if (err == 0 &&
                   trvc_net_local_addr(xfd, &local, &local_len) != 0) {
            local_len = 0;
        }
    }
    op->target = nullptr;
    close(cfd);

    if (err != 0) {
        trvc_op_finish(op, err);
        return true;
    }

    put_area(op->out + op->rxlen, op->laddrlen, &local, local_len);
    put_area(op->out + op->rxlen + op->laddrlen, op->raddrlen, &peer, peer_len);

    trvc_op_finish(op, 0);
    return true;
}

/*
 * The end of an overlapped call: an op finished at once is queued and the
 * call succeeds; a pending one joins its list.  s is locked on entry and
 * unlocked on return.
 */
int
start_op(trvc_sock_t *s, trvc_op_t *op, bool done, bool read_side,
         LPDWORD bytes)
{
    if (done) {
        trvc_port_t *p = s->port;
        DWORD err = op->error;
        if (err != 0) {
            /* found at once: the call reports it, no packet */
            s->lock.unlock();
            trvc_op_release(op);
            trvc_op_free(op);
            return fail(err);
        }
        trvc_port_ref(p);
        s->lock.unlock();
        if (bytes != nullptr) {
            *bytes = op->bytes;
        }
        trvc_port_queue(p, op);
        trvc_port_unref(p);
        return 0;
    }

    trvc_op_t **head = read_side ? &s->rd : &s->wr;
    trvc_op_t **tail = read_side ? &s->rd_tail : &s->wr_tail;
    op->next = nullptr;
    if (*head == nullptr) {
        *head = op;
    } else {
        (*tail)->next = op;
    }
    *tail = op;

    if (!trvc_sock_arm(s)) {
        int err = errno;
        /* it was appended last: take it off again */
        trvc_op_t *prev = nullptr;
        for (trvc_op_t *o = *head; o != op; o = o->next) {
            prev = o;
        }
        if (prev == nullptr) {
            *head = nullptr;
        } else {
            prev->next = nullptr;
        }
        *tail = prev;
        if (op->kind == TRVC_OP_ACCEPT) {
            trvc_op_accept_detach(op);
        }
        s->lock.unlock();
        trvc_op_release(op);
        trvc_op_free(op);
        return fail(trvc_errno_to_wsa_error(err));
    }
    s->lock.unlock();
    return fail(WSA_IO_PENDING);
}

/* Whether an operation of the list still uses ov (one record, one op). */
bool
ov_in_use(const trvc_op_t *list, const OVERLAPPED *ov)
{
    for (const trvc_op_t *op = list; op != nullptr; op = op->next) {
        if (op->ov == ov) {
            return true;
        }
    }
    return false;
}

/* Whether the socket can take data (or has failed) now. */
bool
writable_now(int fd)
{
    struct pollfd pfd = {fd, HOST_POLLOUT, 0};
    return poll(&pfd, 1, 0) != 0;
}

/* Locks the socket's entry when it has a port; else the call's error. */
trvc_sock_t *
lock_associated(int fd, DWORD *err)
{
    trvc_sock_t *s = trvc_sock_find(fd);
    if (s != nullptr) {
        s->lock.lock();
        if (s->port != nullptr) {
            return s;
        }
        s->lock.unlock();
    }
    *err = fd < 0 ? WSAENOTSOCK : not_associated(fd);
    return nullptr;
}

int
overlapped_recv(int fd, struct iovec *iov, int n, size_t total, int flags,
                LPDWORD received, LPDWORD lpFlags, OVERLAPPED *ov)
{
    DWORD err;
    trvc_sock_t *s = lock_associated(fd, &err);
    if (s == nullptr) {
        return fail(err);
    }
    if (ov_in_use(s->rd, ov)) {
        s->lock.unlock();
        return fail(WSAEINVAL);
    }

    trvc_op_t *op = trvc_op_new(s, TRVC_OP_RECV, ov);
    if (op == nullptr) {
        s->lock.unlock();
        return fail(WSAENOBUFS);
    }
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    op->zero = total == 0;
    op->flags = flags;

    /*
     * A zero-byte receive is posted when a read has just found nothing:
     * it waits for the next read edge, and only a read edge that came with
     * no receive waiting since then makes it look now.
     */
    bool done = false;
    uint32_t seq = s->rd_seq.load(std::memory_order_acquire);
    if (s->rd == nullptr &&
        (total > 0 || seq != s->rd_drained.load(std::memory_order_acquire))) {
        op->iov = iov;
        op->niov = n;
        done = run_recv(s, op);
        if (!done && total == 0) {
            s->rd_drained.store(seq, std::memory_order_release);
        }
    }
    if (!done) {
        /* the buffers wait with the op: keep the caller's list (a
         * zero-byte receive only waits for readiness and keeps none) */
        if (total == 0) {
            n = 0;
        }
        op->niov = n;
        op->iov = op->iov_inline;
        if (n > TRVC_OP_INLINE_IOV) {
            op->iov =
                static_cast<struct iovec *>(malloc(n * sizeof(struct iovec)));
            if (op->iov == nullptr) {
                s->lock.unlock();
                trvc_op_free(op);
                return fail(WSAENOBUFS);
            }
        }
        if (n > 0) {
            memcpy(op->iov, iov, n * sizeof(struct iovec));
        }
    } else {
        op->iov = nullptr;
        op->niov = 0;
        *lpFlags = 0;
    }
    return start_op(s, op, done, true, received);
}

/*
 * The overlapped zero-byte receive of a socket already in its port's set
 * with nothing new to read since a receive last found it empty: the wait
 * for readability that the completion-port method posts for nearly every
 * request.  It only joins the socket's receives; anything else (an error
 * to report, the socket's first operation, a read edge to look at) goes
 * the way of every overlapped receive, with the same results.
 */
int
overlapped_zero_recv(int fd, struct iovec *iov, int flags, LPDWORD received,
                     LPDWORD lpFlags, OVERLAPPED *ov)
{
    trvc_sock_t *s = trvc_sock_find(fd);
    if (s != nullptr) {
        s->lock.lock();
        if (s->port != nullptr && s->registered && !s->listening &&
            (s->rd != nullptr ||
             s->rd_seq.load(std::memory_order_acquire) ==
                 s->rd_drained.load(std::memory_order_acquire)) &&
            !ov_in_use(s->rd, ov)) {
            trvc_op_t *op = trvc_op_new(s, TRVC_OP_RECV, ov);
            if (op != nullptr) {
                ov->Internal = STATUS_PENDING;
                ov->InternalHigh = 0;
                op->zero = true;
                op->flags = flags;
                op->iov = op->iov_inline;
                if (s->rd == nullptr) {
                    s->rd = op;
                } else {
                    s->rd_tail->next = op;
                }
                s->rd_tail = op;
                s->lock.unlock();
                return fail(WSA_IO_PENDING);
            }
        }
        s->lock.unlock();
    }
    return overlapped_recv(fd, iov, 1, 0, flags, received, lpFlags, ov);
}

int
overlapped_send(int fd, struct iovec *iov, int n, size_t total, LPDWORD sent,
                OVERLAPPED *ov)
{
    DWORD err;
    trvc_sock_t *s = lock_associated(fd, &err);
    if (s == nullptr) {
        return fail(err);
    }

    if (ov_in_use(s->wr, ov)) {
        s->lock.unlock();
        return fail(WSAEINVAL);
    }

    trvc_op_t *op = trvc_op_new(s, TRVC_OP_SEND, ov);
    if (op == nullptr) {
        s->lock.unlock();
        return fail(WSAENOBUFS);
    }
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;

    /* a zero-byte send completes when the socket can take data: the
     * writer's signal to go on, as a zero-byte receive is the reader's */
    if (total == 0) {
        bool done = s->wr == nullptr && writable_now(fd);
        if (done) {
            trvc_op_finish(op, 0);
        }
        return start_op(s, op, done, false, sent);
    }

    size_t now = 0;
    if (s->wr == nullptr) {
        ssize_t r = send_now(fd, iov, n);
        if (r < 0 && errno != EAGAIN) {
            trvc_op_finish(op, wsa_error(errno));
            return start_op(s, op, true, false, sent);
        }
        now = r < 0 ? 0 : (size_t) r;
    }
    op->bytes = (DWORD) now;
    if (now == total) {
        trvc_op_finish(op, 0);
        return start_op(s, op, true, false, sent);
    }
    if (!keep_rest(op, iov, n, total, now)) {
        s->lock.unlock();
        trvc_op_free(op);
        return fail(WSAENOBUFS);
    }
    return start_op(s, op, false, false, sent);
}

/* The receive of WSARecv without an OVERLAPPED: part of WSARecv itself,
 * the call of nearly every read. */
inline __attribute__((always_inline)) int
plain_recv(int fd, struct iovec *iov, int n, size_t total, int flags,
           LPDWORD received, LPDWORD lpFlags)
{
    bool truncated = false;
    trvc_sock_t *entry = trvc_sock_find(fd);
    uint32_t seq = trvc_socket_read_seq(entry);
    ssize_t r = total == 0 ? peek_one(fd, flags)
                           : trvc_net_recv(fd, iov, n, flags, &truncated);
    if (r < 0) {
        if (errno == EAGAIN) {
            /* a zero-byte receive posted now need not look again */
            trvc_socket_drained(entry, seq);
        }
        return fail(wsa_error(errno));
    }
    if (r > 0 && (size_t) r < total && !(flags & TRVC_NET_PEEK)) {
        /* a zero-byte receive posted after this one waits for new data
         * without looking first */
        trvc_socket_read_short(entry, fd, seq);
    }
    *received = (DWORD) r;
    *lpFlags = 0;
    return truncated ? fail(WSAEMSGSIZE) : 0;
}

/* WSARecv with a list of buffers other than one (kept out of the path of a
 * single buffer, which needs no room for a list). */
__attribute__((noinline)) int
recv_list(int fd, LPWSABUF bufs, DWORD nbufs, int flags, LPDWORD received,
          LPDWORD lpFlags, OVERLAPPED *ov)
{
    iov_buf_t v;
    if (!v.fill(bufs, nbufs)) {
        return fail(WSAENOBUFS);
    }
    if (ov != nullptr) {
        return overlapped_recv(fd, v.iov, (int) nbufs, v.total, flags, received,
                               lpFlags, ov);
    }
    return plain_recv(fd, v.iov, (int) nbufs, v.total, flags, received,
                      lpFlags);
}

/* The send of WSASend without an OVERLAPPED, of the buffers in iov. */
inline __attribute__((always_inline)) int
plain_send(int fd, struct iovec *iov, DWORD n, DWORD win_flags, LPDWORD sent)
{
    int flags = (win_flags & WIN_MSG_OOB) ? TRVC_NET_OOB : 0;
    ssize_t r = trvc_net_send(fd, iov, (int) n, flags);
    if (r < 0) {
        return fail(wsa_error(errno));
    }
    *sent = (DWORD) r;
    return 0;
}

/* WSASend of any other kind than a plain one of a few buffers: overlapped,
 * or of a longer list. */
__attribute__((noinline)) int
send_list(int fd, const WSABUF *bufs, DWORD nbufs, DWORD win_flags,
          LPDWORD sent, OVERLAPPED *ov)
{
    iov_buf_t v;
    if (!v.fill(bufs, nbufs)) {
        return fail(WSAENOBUFS);
    }
    if (ov == nullptr) {
        return plain_send(fd, v.iov, nbufs, win_flags, sent);
    }
    if (win_flags != 0) {
        return fail(WSAEOPNOTSUPP);
    }
    return overlapped_send(fd, v.iov, (int) nbufs, v.total, sent, ov);
}

bool
connect_error_later(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

bool
trvc_op_run(trvc_sock_t *s, trvc_op_t *op)
{
    bool done;
    switch (op->kind) {
    case TRVC_OP_RECV:
        done = run_recv(s, op);
        break;
    case TRVC_OP_SEND:
        done = run_send(s, op);
        break;
    case TRVC_OP_ACCEPT:
        done = run_accept(s, op);
        break;
    case TRVC_OP_CONNECT:
        done = run_connect(s, op);
        break;
    default:
        done = true;
        break;
    }
    if (done) {
        trvc_op_release(op);
    }
    return done;
}

void
trvc_op_release(trvc_op_t *op)
{
    if (op->iov != nullptr && op->iov != op->iov_inline) {
        free(op->iov);
    }
    op->iov = nullptr;
    op->niov = 0;
    free(op->data);
    op->data = nullptr;
    op->len = 0;
}

void
trvc_op_accept_detach(trvc_op_t *op)
{
    trvc_sock_t *x = op->target;
    if (x == nullptr) {
        return;
    }
    std::lock_guard<trvc::io_lock> guard(x->lock);
    if (x->accept_op == op) {
        x->accept_op = nullptr;
        x->acceptor = nullptr;
    }
    op->target = nullptr;
}

int WSAAPI
WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
        LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
        LPWSAOVERLAPPED lpOverlapped,
        LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    int fd = socket_fd(s);
    int flags;

    if (lpCompletionRoutine != nullptr) {
        return fail(WSAEOPNOTSUPP);
    }
    if (lpFlags == nullptr || (dwBufferCount > 0 && lpBuffers == nullptr) ||
        (lpOverlapped == nullptr && lpNumberOfBytesRecvd == nullptr)) {
        return fail(WSAEFAULT);
    }
    if (!recv_flags(*lpFlags, &flags)) {
        return fail(WSAEOPNOTSUPP);
    }
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }

    if (dwBufferCount == 1) {
        /* most calls: one buffer, without the room for a long list */
        struct iovec one = {lpBuffers[0].buf, lpBuffers[0].len};
        if (lpOverlapped == nullptr) {
            return plain_recv(fd, &one, 1, one.iov_len, flags,
                              lpNumberOfBytesRecvd, lpFlags);
        }
        if (one.iov_len == 0) {
            return overlapped_zero_recv(fd, &one, flags, lpNumberOfBytesRecvd,
                                        lpFlags, lpOverlapped);
        }
        return overlapped_recv(fd, &one, 1, one.iov_len, flags,
                               lpNumberOfBytesRecvd, lpFlags, lpOverlapped);
    }
    return recv_list(fd, lpBuffers, dwBufferCount, flags, lpNumberOfBytesRecvd,
                     lpFlags, lpOverlapped);
}

int WSAAPI
WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
        LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
        LPWSAOVERLAPPED lpOverlapped,
        LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    int fd = socket_fd(s);

    if (lpCompletionRoutine != nullptr || (dwFlags & ~WIN_MSG_OOB)) {
        return fail(WSAEOPNOTSUPP);
    }
    if ((dwBufferCount > 0 && lpBuffers == nullptr) ||
        (lpOverlapped == nullptr && lpNumberOfBytesSent == nullptr)) {
        return fail(WSAEFAULT);
    }
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }

    /* nearly every write: plain, of a few buffers gathered on the stack */
    if (lpOverlapped == nullptr && dwBufferCount <= PLAIN_SEND_IOV) {
        struct iovec iov[PLAIN_SEND_IOV];
        (void) gather(iov, lpBuffers, dwBufferCount);
        return plain_send(fd, iov, dwBufferCount, dwFlags, lpNumberOfBytesSent);
    }
    return send_list(fd, lpBuffers, dwBufferCount, dwFlags, lpNumberOfBytesSent,
                     lpOverlapped);
}

BOOL PASCAL
AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
         DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
         DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
         LPOVERLAPPED lpOverlapped)
{
    int lfd = socket_fd(sListenSocket);
    int xfd = socket_fd(sAcceptSocket);

    if (lpOverlapped == nullptr) {
        SetLastError(WSAEINVAL);
        return FALSE;
    }
    if (lpOutputBuffer == nullptr) {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    if (!trvc_socket_made(xfd) && (xfd < 0 || trvc_net_type(xfd) < 0)) {
        SetLastError(WSAENOTSOCK);
        return FALSE;
    }
    /* the connection keeps the accept socket's mode, which the host holds
     * (and may have been changed there) */
    int xmode = fcntl(xfd, F_GETFL);
    if (xmode < 0) {
        SetLastError(wsa_error(errno));
        return FALSE;
    }

    DWORD err;
    trvc_sock_t *l = lock_associated(lfd, &err);
    if (l == nullptr) {
        SetLastError(err);
        return FALSE;
    }

    if (!l->listening) {
        int type = trvc_net_type(lfd);
        if (type != TRVC_NET_STREAM) {
            l->lock.unlock();
            SetLastError(type < 0 ? WSAENOTSOCK : WSAEOPNOTSUPP);
            return FALSE;
        }
        if (trvc_net_listening(lfd) != 1) {
            l->lock.unlock();
            SetLastError(WSAEINVAL);
            return FALSE;
        }
        /* accepting in GetQueuedCompletionStatus must never block */
        int fl = fcntl(lfd, F_GETFL);
        if (fl < 0 || fcntl(lfd, F_SETFL, fl | O_NONBLOCK) != 0) {
            l->lock.unlock();
            SetLastError(wsa_error(errno));
            return FALSE;
        }
        l->listening = true;
        l->addr_size = trvc_net_addr_size(lfd);
        keep_local_address(l);
    }
    keep_reserve();
    if (dwLocalAddressLength < l->addr_size + 16 ||
        dwRemoteAddressLength < l->addr_size + 16) {
        l->lock.unlock();
        SetLastError(WSAEFAULT);
        return FALSE;
    }

    trvc_sock_t *x = xfd == lfd ? nullptr : trvc_sock_get(xfd);
    trvc_op_t *op =
        x != nullptr ? trvc_op_new(l, TRVC_OP_ACCEPT, lpOverlapped) : nullptr;
    if (op == nullptr) {
        l->lock.unlock();
        SetLastError(xfd == lfd ? WSAEINVAL : WSAENOBUFS);
        return FALSE;
    }
    {
        std::lock_guard<trvc::io_lock> guard(x->lock);
        if (x->accept_op != nullptr) {
            l->lock.unlock();
            trvc_op_free(op);
            SetLastError(WSAEINVAL);
            return FALSE;
        }
        x->accept_op = op;
        x->acceptor = l;
    }
    op->target = x;
    op->target_fd = xfd;
    op->target_nonblocking = (xmode & O_NONBLOCK) != 0;
    op->out = static_cast<char *>(lpOutputBuffer);
    op->rxlen = dwReceiveDataLength;
    op->laddrlen = dwLocalAddressLength;
    op->raddrlen = dwRemoteAddressLength;
    lpOverlapped->Internal = STATUS_PENDING;
    lpOverlapped->InternalHigh = 0;

    bool done = l->rd == nullptr && run_accept(l, op);
    return start_op(l, op, done, true, lpdwBytesReceived) == 0;
}

void PASCAL
GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                     DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                     struct sockaddr **LocalSockaddr, LPINT LocalSockaddrLength,
                     struct sockaddr **RemoteSockaddr,
                     LPINT RemoteSockaddrLength)
{
    char *out = static_cast<char *>(lpOutputBuffer);
    get_area(out + dwReceiveDataLength, dwLocalAddressLength, LocalSockaddr,
             LocalSockaddrLength);
    get_area(out + dwReceiveDataLength + dwLocalAddressLength,
             dwRemoteAddressLength, RemoteSockaddr, RemoteSockaddrLength);
}

BOOL PASCAL
trvc_ConnectEx(SOCKET s, const struct sockaddr *name, int namelen,
               PVOID lpSendBuffer, DWORD dwSendDataLength,
               LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped)
{
    int fd = socket_fd(s);

    if (lpOverlapped == nullptr) {
        SetLastError(WSAEINVAL);
        return FALSE;
    }
    if (name == nullptr || namelen <= 0 ||
        (dwSendDataLength > 0 && lpSendBuffer == nullptr)) {
        SetLastError(WSAEFAULT);
        return FALSE;
    }

    DWORD err;
    trvc_sock_t *sk = lock_associated(fd, &err);
    if (sk == nullptr) {
        SetLastError(err);
        return FALSE;
    }

    /* a stream socket, bound, not connecting already */
    struct sockaddr_storage local;
    socklen_t local_len;
    bool named = trvc_net_local_addr(fd, &local, &local_len) == 0;
    bool bound = named;
    if (bound && local.ss_family == AF_INET) {
        bound = reinterpret_cast<struct sockaddr_in *>(&local)->sin_port != 0;
    } else if (bound && local.ss_family == AF_INET6) {
        bound = reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_port != 0;
    }
    if (named && !bound &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
        /* SO_REUSE_UNICASTPORT: the connect chooses the port */
        bound = trvc_net_port_at_connect(fd);
    }
    err = 0;
    /* the type of a socket the layer made is known since it made it */
    uint8_t stream = sk->made.load(std::memory_order_acquire)
                         ? sk->stream.load(std::memory_order_acquire)
                         : 0;
    int type = stream == 1   ? TRVC_NET_STREAM
               : stream == 0 ? trvc_net_type(fd)
                             : TRVC_NET_OTHER;
    if (type >= 0) {
        /* known now: a short read on it need not ask again */
        sk->stream.store(type == TRVC_NET_STREAM ? 1 : 2,
                         std::memory_order_release);
    }
    if (type != TRVC_NET_STREAM || !bound) {
        err = WSAEINVAL;
    }
    for (trvc_op_t *o = sk->wr; err == 0 && o != nullptr; o = o->next) {
        if (o->kind == TRVC_OP_CONNECT) {
            err = WSAEALREADY;
        }
    }
    trvc_op_t *op =
        err == 0 ? trvc_op_new(sk, TRVC_OP_CONNECT, lpOverlapped) : nullptr;
    if (op == nullptr) {
        sk->lock.unlock();
        SetLastError(err != 0 ? err : WSAENOBUFS);
        return FALSE;
    }

    struct iovec iov = {lpSendBuffer, dwSendDataLength};
    if (!keep_rest(op, &iov, 1, dwSendDataLength, 0)) {
        sk->lock.unlock();
        trvc_op_free(op);
        SetLastError(WSAENOBUFS);
        return FALSE;
    }
    lpOverlapped->Internal = STATUS_PENDING;
    lpOverlapped->InternalHigh = 0;

    int rc = trvc_net_connect(fd, name, (socklen_t) namelen);
    int cerr = errno;
    bool done = false;

    if (rc != 0 && cerr == EINPROGRESS) {
        op->connecting = true;
    } else if (rc != 0 && connect_error_later(cerr)) {
        /* the network's answer: reported as the completion */
        trvc_op_release(op);
        trvc_op_finish(op, wsa_error(cerr));
        trvc_port_t *p = sk->port;
        trvc_port_ref(p);
        sk->lock.unlock();
        trvc_port_queue(p, op);
        trvc_port_unref(p);
        SetLastError(WSA_IO_PENDING);
        return FALSE;
    } else if (rc != 0) {
        sk->lock.unlock();
        trvc_op_release(op);
        trvc_op_free(op);
        SetLastError(wsa_error(cerr));
        return FALSE;
    } else if (sk->wr == nullptr) {
        done = run_send(sk, op);
        if (done) {
            trvc_op_release(op);
        }
    }
    return start_op(sk, op, done, false, lpdwBytesSent) == 0;
}
}
