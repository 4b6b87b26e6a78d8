#ifndef COMPAT_WIN32_SRC_WSAIO_H
#define COMPAT_WIN32_SRC_WSAIO_H

/*
 * Overlapped socket I/O on completion ports: the state shared by the port
 * (iocp.cc) and the operations (wsaio.cc).
 *
 * Every socket that meets a port gets a trvc_sock_t, found by descriptor in
 * a table that never frees its entries, so a late event of a closed socket
 * only meets a newer generation.  The socket's own mutex guards its state
 * and its pending operations; ports have their own mutex for the packet
 * queue (both trvc::io_lock).  Lock order: a listening socket before the socket
 * an AcceptEx accepts into; a socket before a port.
 *
 * closesocket clears the entry (trvc_socket_closing).  A socket closed by
 * other means keeps it until its number is associated again, where the
 * socket's identity (device and inode) tells the stale entry apart.
 *
 * An operation (trvc_op_t) waits in its socket's read or write list, in
 * the order it was started.  The port's epoll set holds the socket from its
 * first operation on, edge-triggered for both directions, so that starting
 * an operation costs no system call; GetQueuedCompletionStatus runs the
 * operations when the socket becomes ready (trvc_op_run), and a finished
 * operation becomes the packet in the port's queue.  A read edge that found
 * no operation waiting is remembered (rd_seq against rd_drained, which a
 * plain receive that found nothing sets), so a zero-byte receive started
 * later still learns of data that is already there.
 *
 * A listening socket is shared by processes, each with its own port.  A
 * port holds it only while its process has AcceptEx operations posted on
 * it, level-triggered, and takes one connection per look, going to the back
 * of the socket's waiters after each: connections are shared among the
 * processes that wait, as posted AcceptEx operations complete in turn on
 * Windows, and a process without operations is never woken for them.
 *
 * A completion never outlives its socket: closing a socket turns its
 * packets still in the queue (those of an AcceptEx that accepted into it
 * too) into ERROR_OPERATION_ABORTED, as for its pending operations, so an
 * OVERLAPPED that its owner reuses after the close never meets an old
 * success.
 */

#include "compat_win32/winsock.h"
#include "futex.h"

#include <atomic>
#include <mutex>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

extern "C" {

typedef struct trvc_port_s trvc_port_t;
typedef struct trvc_sock_s trvc_sock_t;
typedef struct trvc_op_s trvc_op_t;

enum trvc_op_kind_e : uint8_t {
    TRVC_OP_RECV,
    TRVC_OP_SEND,
    TRVC_OP_ACCEPT,
    TRVC_OP_CONNECT,
    TRVC_OP_POST /* PostQueuedCompletionStatus */
};

#define TRVC_OP_INLINE_IOV 4

struct trvc_op_s {
    trvc_op_t *next; /* in the socket's list, then in the port's queue */
    trvc_port_t *port;
    trvc_sock_t *sock; /* the socket it was started on, and its generation */
    uint32_t gen;
    OVERLAPPED *ov;
    ULONG_PTR key;
    DWORD bytes; /* transferred so far */
    DWORD error; /* Windows code; 0 on success */
    uint8_t kind;
    bool zero;       /* receive: zero-byte, completes on readiness */
    bool connecting; /* connect: not yet established */
    int flags;       /* receive: TRVC_NET_* */

    /* receive: the caller's buffers */
    int niov;
    struct iovec *iov;

    /* send, connect: a copy of what is left to write */
    char *data;
    size_t len;
    size_t off;

    /*
     * From here on a new op is not zeroed (most ops are receives and sends,
     * and clearing the rest would cost them on every call): the accept
     * fields are cleared for an AcceptEx only, and the inline buffer list
     * is filled before it is pointed at.
     */

    /* accept */
    trvc_sock_t *target;
    trvc_sock_t *accepted; /* the target once the connection is on it */
    uint32_t target_gen;   /* and its generation from then on */
    int target_fd;
    bool target_nonblocking; /* the accept socket's mode, kept by the connection
                              */
    char *out;
    DWORD rxlen, laddrlen, raddrlen;

    /* receive: room for the buffers of a pending one */
    struct iovec iov_inline[TRVC_OP_INLINE_IOV];
};

struct trvc_sock_s {
    trvc::io_lock lock;
    int fd;
    uint32_t gen;      /* changes whenever the descriptor changes its socket */
    trvc_port_t *port; /* written under the lock, through std::atomic_ref */
    ULONG_PTR key;
    dev_t dev; /* identity of the associated socket */
    ino_t ino;
    trvc_op_t *rd, *rd_tail;      /* receives and AcceptEx, oldest first */
    trvc_op_t *wr, *wr_tail;      /* sends and ConnectEx */
    uint32_t armed;               /* epoll events registered (edge-triggered) */
    std::atomic<uint32_t> rd_seq; /* read edges seen */
    std::atomic<uint32_t> rd_drained; /* rd_seq when a receive found none */
    /* a read edge told of the peer's end: a short read leaves it unread */
    std::atomic<bool> rd_end;
    std::atomic<uint8_t> stream; /* 0 not asked yet, 1 a stream, 2 not */
    /* the descriptor holds a socket the layer made (no identity kept) */
    std::atomic<bool> made;
    bool data_only;      /* the event being run: data, no end or error */
    bool out_only;       /* the event being run: writable, no error */
    bool registered;     /* in the port's epoll set */
    bool listening;      /* found listening by an AcceptEx */
    socklen_t addr_size; /* largest address of its family */
    /* a listener bound to one address: that address, every connection's
     * local one (null for a wildcard: each connection is asked) */
    struct sockaddr_storage *local;
    socklen_t local_len;

    /* the AcceptEx that will accept into this socket */
    trvc_sock_t *acceptor;
    trvc_op_t *accept_op;
};

/* The descriptor table: TRVC_SOCK_CHUNKS chunks of TRVC_SOCK_CHUNK entries,
 * made on first use and never freed. */
#define TRVC_SOCK_CHUNK_BITS 10
#define TRVC_SOCK_CHUNK (1 << TRVC_SOCK_CHUNK_BITS)
#define TRVC_SOCK_CHUNKS 1024

extern std::atomic<trvc_sock_t *> trvc_sock_table[TRVC_SOCK_CHUNKS];

/* The entry of a descriptor: existing only (inline, as every receive asks),
 * or created (null: no memory). */
static inline trvc_sock_t *
trvc_sock_find(int fd)
{
    if (fd < 0 || fd >= TRVC_SOCK_CHUNK * TRVC_SOCK_CHUNKS) {
        return nullptr;
    }
    trvc_sock_t *chunk = trvc_sock_table[fd >> TRVC_SOCK_CHUNK_BITS].load(
        std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[fd & (TRVC_SOCK_CHUNK - 1)];
}

trvc_sock_t *trvc_sock_get(int fd);

bool trvc_sock_arm_slow(trvc_sock_t *s);

/*
 * Holds the socket in its port's epoll set for the directions that have
 * operations (socket locked).  False with errno when epoll refuses.
 */
static inline bool
trvc_sock_arm(trvc_sock_t *s)
{
    /* once in the set, a socket stays there until it is closed: nothing
     * to do, without a call, for every operation but its first */
    if (s->registered && !s->listening) {
        return true;
    }
    return trvc_sock_arm_slow(s);
}

/*
 * A thread's spare ops, so that an operation and its packet cost no malloc:
 * plain data, reached without a call; the first op a thread keeps makes it
 * own them (trvc_op_cache_own), which frees them when it ends.
 */
struct trvc_op_cache_s {
    trvc_op_t *free;
    int n;
    bool owned;
};

extern constinit thread_local struct trvc_op_cache_s trvc_op_cache;

#define TRVC_OP_CACHE_MAX 256

/* An op from the heap (null: no memory), and the cache's owner. */
trvc_op_t *trvc_op_alloc_new(void);
void trvc_op_cache_own(void);

/* A fresh op: every field before target is cleared (null: no memory). */
static inline trvc_op_t *
trvc_op_alloc(void)
{
    trvc_op_t *op = trvc_op_cache.free;
    if (op == nullptr) {
        op = trvc_op_alloc_new();
        if (op == nullptr) {
            return nullptr;
        }
    } else {
        trvc_op_cache.free = op->next;
        trvc_op_cache.n--;
    }
    /*
     * Field by field: a memset of this size becomes a string store, slow to
     * start for so few bytes.  Whatever comes before target is cleared here.
     */
    static_assert(offsetof(trvc_op_t, target) ==
                      offsetof(trvc_op_t, off) + sizeof(op->off),
                  "a field before target must be cleared in trvc_op_alloc");
    op->next = nullptr;
    op->port = nullptr;
    op->sock = nullptr;
    op->gen = 0;
    op->ov = nullptr;
    op->key = 0;
    op->bytes = 0;
    op->error = 0;
    op->kind = 0;
    op->zero = false;
    op->connecting = false;
    op->flags = 0;
    op->niov = 0;
    op->iov = nullptr;
    op->data = nullptr;
    op->len = 0;
    op->off = 0;
    return op;
}

static inline void
trvc_op_free(trvc_op_t *op)
{
    if (trvc_op_cache.n >= TRVC_OP_CACHE_MAX) {
        free(op);
        return;
    }
    if (!trvc_op_cache.owned) {
        trvc_op_cache_own();
    }
    op->next = trvc_op_cache.free;
    trvc_op_cache.free = op;
    trvc_op_cache.n++;
}

/* An operation of the socket s (locked), its result recorded. */
static inline trvc_op_t *
trvc_op_new(trvc_sock_t *s, uint8_t kind, OVERLAPPED *ov)
{
    trvc_op_t *op = trvc_op_alloc();
    if (op == nullptr) {
        return nullptr;
    }
    if (kind == TRVC_OP_ACCEPT) {
        memset(&op->target, 0,
               offsetof(trvc_op_t, iov_inline) - offsetof(trvc_op_t, target));
    }
    op->kind = kind;
    op->sock = s;
    op->gen = s->gen;
    op->port = s->port;
    op->key = s->key;
    op->ov = ov;
    return op;
}

/* Records the result in the op and in its OVERLAPPED. */
static inline void
trvc_op_finish(trvc_op_t *op, DWORD error)
{
    op->error = error;
    if (op->ov != nullptr) {
        op->ov->Internal = error;
        op->ov->InternalHigh = op->bytes;
    }
}

/* Queues finished operations (a list linked by next) as packets. */
void trvc_port_queue(trvc_port_t *p, trvc_op_t *first);

void trvc_port_ref(trvc_port_t *p);

/* The port's last handle was closed: every waiting thread returns. */
void trvc_port_abandon(trvc_port_t *p);
void trvc_port_unref(trvc_port_t *p);

/*
 * Tries the first step of an operation of s (locked) now: true when it
 * has finished (trvc_op_finish done), false when the socket is not ready.
 */
bool trvc_op_run(trvc_sock_t *s, trvc_op_t *op);

/* Frees what a finished or aborted operation still holds (not the op). */
void trvc_op_release(trvc_op_t *op);

/*
 * An AcceptEx op leaving its listening socket (both locked): the socket it
 * would accept into forgets it.
 */
void trvc_op_accept_detach(trvc_op_t *op);

/*
 * A socket the layer made itself (WSASocketW, or an AcceptEx's connection
 * on its accept socket) is known to be a socket until closesocket: asking
 * the host again would only repeat what the layer knew when it made it
 * (its type included).  A descriptor closed by other means loses the mark
 * when the layer makes another socket on its number (an entry still
 * associated then keeps its identity check); a number that the host reuses
 * behind the layer's back keeps it, as only an outside close and reuse can
 * bring that about.
 */
void trvc_socket_make(int fd, int type);

/* The layer made fd by other means (socket, accept): not a marked one. */
static inline void
trvc_socket_unmake(int fd)
{
    trvc_sock_t *s = trvc_sock_find(fd);
    if (s != nullptr) {
        s->made.store(false, std::memory_order_release);
    }
}

static inline bool
trvc_socket_made(int fd)
{
    trvc_sock_t *s = trvc_sock_find(fd);
    return s != nullptr && s->made.load(std::memory_order_acquire);
}

/* closesocket calls this before the descriptor goes. */
void trvc_socket_closing(int fd);

/*
 * A plain receive on fd (entry s, found once by the receive; null when the
 * descriptor never met a port) is about to run: the read-edge count to hand
 * to trvc_socket_drained when it finds nothing.
 */
static inline uint32_t
trvc_socket_read_seq(trvc_sock_t *s)
{
    return s == nullptr ? 0 : s->rd_seq.load(std::memory_order_acquire);
}

static inline void
trvc_socket_drained(trvc_sock_t *s, uint32_t seq)
{
    if (s != nullptr) {
        s->rd_drained.store(seq, std::memory_order_release);
    }
}

/* The socket's kind for trvc_socket_read_short, asked of the host once
 * (s has a port): 1 a stream, 2 not, 0 when it has lost its port. */
uint8_t trvc_socket_stream_kind(trvc_sock_t *s, int fd);

/*
 * A plain receive on fd took fewer bytes than it asked for.  On a stream
 * socket it has emptied the socket of data, and whatever comes next brings a
 * read edge of its own: as trvc_socket_drained.  Not once an edge has told
 * of the end, an error or urgent data: a read stops short of those, and
 * what stays for the next receive brings no edge again.
 */
static inline void
trvc_socket_read_short(trvc_sock_t *s, int fd, uint32_t seq)
{
    if (s == nullptr) {
        return;
    }

    /*
     * The reading thread's own path, without the socket's lock once the
     * socket's kind is known.  What may race with it is run_event on a
     * thread waiting on the port, which counts an edge (rd_seq) and then
     * notes the end (rd_end) under the lock.  seq was read before the
     * receive, so a store here can only set rd_drained to an older count
     * than rd_seq holds: the next zero-byte receive then looks at the
     * socket once more, which is always safe; what must never happen, a
     * receive that waits although data is there, needs rd_drained to reach
     * an edge this read did not see.  rd_end is read with acquire after the
     * receive: an end noted before it is seen.
     */
    if (std::atomic_ref<trvc_port_t *>(s->port).load(
            std::memory_order_acquire) == nullptr) {
        return; /* no completion port waits on it */
    }
    uint8_t stream = s->stream.load(std::memory_order_acquire);
    if (stream == 0) {
        stream = trvc_socket_stream_kind(s, fd);
    }
    /*
     * Data and the peer's end can come with one edge: after a short read
     * the end is still there to read, and no later edge will tell of it.
     */
    if (stream == 1 && !s->rd_end.load(std::memory_order_acquire)) {
        s->rd_drained.store(seq, std::memory_order_release);
    }
}
}

#endif
