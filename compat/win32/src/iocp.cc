/*
 * I/O completion ports on epoll: ports, socket association, the packet
 * queue, GetQueuedCompletionStatus and the abort of pending operations.
 */

#include "wsaio.h"
#include "clock.h"
#include "handle.h"
#include "hostnet.h"
#include "errmap.h"
#include "rawsys.h"
#include "compat_win32/errors.h"
#include "compat_win32/file.h"
#include "compat_win32/sync.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct trvc_port_s {
    std::atomic<int> refs; /* the handle and every associated socket */
    int epfd;
    int evfd; /* wakes the threads asleep in epoll_wait */
    trvc::io_lock lock;
    trvc_op_t *head, *tail;
    int sleepers;    /* threads in a waiting epoll_wait */
    bool signalled;  /* evfd written and not yet read */
    unsigned streak; /* packets taken without looking at epoll */
    bool abandoned;  /* the last handle is closed: evfd stays readable */
};

namespace {

/* Packets taken from the queue in a row before epoll is looked at again,
 * so that operations completing at once cannot starve the sockets. */
constexpr unsigned FAIR_STREAK = 32;
constexpr int BATCH = 64;
constexpr uint64_t EVFD_TAG = ~(uint64_t) 0;

/* ---- the descriptor table ---- */

constexpr int CHUNK_BITS = TRVC_SOCK_CHUNK_BITS;
constexpr int CHUNK = TRVC_SOCK_CHUNK;
constexpr int CHUNKS = TRVC_SOCK_CHUNKS;

/* ---- operations: a small cache per thread spares malloc ---- */

/* Frees the spare ops of a thread that kept any, when it ends. */
struct op_cache_owner_t {
    bool live = false;
    ~op_cache_owner_t()
    {
        while (trvc_op_cache.free != nullptr) {
            trvc_op_t *op = trvc_op_cache.free;
            trvc_op_cache.free = op->next;
            ::free(op);
        }
        /* an op freed later on in the thread's end goes to the heap */
        trvc_op_cache.n = TRVC_OP_CACHE_MAX;
    }
};

thread_local op_cache_owner_t op_cache_owner;

int
socket_fd(HANDLE h)
{
    uintptr_t v = (uintptr_t) h;
    return v > (uintptr_t) INT_MAX ? -1 : (int) v;
}

uint64_t
event_tag(const trvc_sock_t *s)
{
    return ((uint64_t) s->gen << 32) | (uint32_t) s->fd;
}

void
list_append(trvc_op_t **head, trvc_op_t **tail, trvc_op_t *op)
{
    op->next = nullptr;
    if (*head == nullptr) {
        *head = op;
    } else {
        (*tail)->next = op;
    }
    *tail = op;
}

bool
list_remove(trvc_op_t **head, trvc_op_t **tail, trvc_op_t *op)
{
    trvc_op_t *prev = nullptr;
    for (trvc_op_t *o = *head; o != nullptr; prev = o, o = o->next) {
        if (o != op) {
            continue;
        }
        if (prev == nullptr) {
            *head = o->next;
        } else {
            prev->next = o->next;
        }
        if (*tail == o) {
            *tail = prev;
        }
        o->next = nullptr;
        return true;
    }
    return false;
}

/*
 * Moves the operations of s (locked) that match ov (all with nullptr) to
 * the abort list; AcceptEx targets forget theirs.
 */
void
take_ops(trvc_sock_t *s, OVERLAPPED *ov, trvc_op_t **head, trvc_op_t **tail)
{
    trvc_op_t **lists[2][2] = {{&s->rd, &s->rd_tail}, {&s->wr, &s->wr_tail}};

    for (auto &l : lists) {
        trvc_op_t *op = *l[0];
        while (op != nullptr) {
            trvc_op_t *next = op->next;
            if (ov == nullptr || op->ov == ov) {
                list_remove(l[0], l[1], op);
                if (op->kind == TRVC_OP_ACCEPT) {
                    trvc_op_accept_detach(op);
                }
                list_append(head, tail, op);
            }
            op = next;
        }
    }
}

/* Completes taken operations with ERROR_OPERATION_ABORTED. */
void
abort_ops(trvc_op_t *list)
{
    while (list != nullptr) {
        trvc_op_t *op = list;
        list = op->next;
        op->next = nullptr;
        op->bytes = 0;
        trvc_op_release(op);
        trvc_op_finish(op, ERROR_OPERATION_ABORTED);

        trvc_port_t *p = op->port;
        trvc_port_queue(p, op);
        trvc_port_unref(p);
    }
}

/* Takes a port reference for every op of a list about to be aborted. */
void
hold_ports(trvc_op_t *list)
{
    for (trvc_op_t *op = list; op != nullptr; op = op->next) {
        trvc_port_ref(op->port);
    }
}

/*
 * While s (locked) waits to be the socket of an AcceptEx, undoes that; the
 * listening socket is locked first, so s is unlocked on the way.
 */
void
detach_from_acceptor(trvc_sock_t *s, trvc_op_t **head, trvc_op_t **tail)
{
    while (s->accept_op != nullptr) {
        trvc_sock_t *l = s->acceptor;
        trvc_op_t *op = s->accept_op;

        s->lock.unlock();
        l->lock.lock();
        s->lock.lock();
        if (s->accept_op == op && s->acceptor == l &&
            list_remove(&l->rd, &l->rd_tail, op)) {
            s->accept_op = nullptr;
            s->acceptor = nullptr;
            trvc_port_ref(op->port);
            list_append(head, tail, op);
            /* its last operation gone, the listener leaves the port */
            trvc_sock_arm(l);
        }
        l->lock.unlock();
    }
}

/*
 * Turns the packets of s (locked) still in its port's queue into aborted
 * ones: those of its own operations and that of an AcceptEx that accepted
 * into it.  Their OVERLAPPED records may be reused once s is closed.
 */
void
abort_queued(trvc_sock_t *s)
{
    trvc_port_t *p = s->port;
    if (p == nullptr) {
        return;
    }
    std::lock_guard<trvc::io_lock> guard(p->lock);
    for (trvc_op_t *op = p->head; op != nullptr; op = op->next) {
        bool mine = op->kind == TRVC_OP_ACCEPT
                        ? op->error == 0 && op->accepted == s &&
                              op->target_gen == s->gen
                        : op->sock == s && op->gen == s->gen;
        if (mine && op->error != ERROR_OPERATION_ABORTED) {
            op->bytes = 0;
            trvc_op_finish(op, ERROR_OPERATION_ABORTED);
        }
    }
}

/*
 * Forgets the socket that the entry described (s locked).  Closing the
 * descriptor takes it out of the epoll set by itself (the generation tells
 * any late event apart), so only a socket that may live on elsewhere is
 * taken out here.
 */
void
forget_socket(trvc_sock_t *s, bool closing)
{
    /* a listener is shared with other processes: its file outlives the
     * descriptor, and so would its place in the set */
    if ((!closing || s->listening) && s->registered && s->port != nullptr) {
        epoll_ctl(s->port->epfd, EPOLL_CTL_DEL, s->fd, nullptr);
    }
    free(s->local);
    s->local = nullptr;
    s->local_len = 0;
    s->gen++;
    s->rd_drained.store(s->rd_seq.load(std::memory_order_acquire));
    s->rd_end.store(false);
    s->registered = false;
    s->armed = 0;
    s->listening = false;
    s->addr_size = 0;
    s->stream.store(0, std::memory_order_relaxed);
    s->made.store(false, std::memory_order_release);
    s->dev = 0;
    s->ino = 0;
    if (s->port != nullptr) {
        trvc_port_unref(s->port);
        /* read without the lock by trvc_socket_read_short */
        std::atomic_ref<trvc_port_t *>(s->port).store(
            nullptr, std::memory_order_release);
    }
}

/*
 * Puts s (locked) in its port's epoll set for events, or changes its
 * events there.  False with errno when epoll refuses.
 */
bool
set_events(trvc_sock_t *s, uint32_t events)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.u64 = event_tag(s);

    int op = s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(s->port->epfd, op, s->fd, &ev);
    if (rc != 0 && errno == (op == EPOLL_CTL_MOD ? ENOENT : EEXIST)) {
        /* the descriptor changed its socket behind the layer's back */
        op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        rc = epoll_ctl(s->port->epfd, op, s->fd, &ev);
    }
    if (rc != 0) {
        return false;
    }
    s->registered = true;
    s->armed = events;
    return true;
}

/* Takes a listening socket s (locked) out of its port's epoll set. */
void
leave_port(trvc_sock_t *s)
{
    epoll_ctl(s->port->epfd, EPOLL_CTL_DEL, s->fd, nullptr);
    s->registered = false;
    s->armed = 0;
}

/*
 * A listening socket shared by processes: each process's port holds it
 * while that process has AcceptEx operations posted on it, and only then
 * (s locked).  Level-triggered, so that a port that takes one connection
 * per look is told again of those still waiting, and a connection that
 * waits when the first operation is posted is reported at once; without
 * operations the port neither spins on the backlog nor is woken for it.
 * Every waiting port is woken for a connection: a port woken alone that
 * then ran out of operations could not pass the wake-up on to another
 * process, and the connection would wait for the next one to come.
 */
bool
arm_listener(trvc_sock_t *s)
{
    constexpr uint32_t LISTEN_EVENTS = EPOLLIN;

    if (s->rd == nullptr && s->wr == nullptr) {
        if (s->registered) {
            leave_port(s);
        }
        return true;
    }
    /* one registered before it listened is edge-triggered until now */
    return (s->registered && s->armed == LISTEN_EVENTS) ||
           set_events(s, LISTEN_EVENTS);
}

/* ---- ports ---- */

trvc_port_t *
port_create()
{
    auto *p = new (std::nothrow) trvc_port_t();
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    p->refs.store(1);
    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    p->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = EVFD_TAG;
    if (p->epfd < 0 || p->evfd < 0 ||
        epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->evfd, &ev) != 0) {
        trvc_set_errno_error(errno);
        if (p->epfd >= 0) {
            close(p->epfd);
        }
        if (p->evfd >= 0) {
            close(p->evfd);
        }
        delete p;
        return nullptr;
    }
    return p;
}

void
port_handle_closed(trvc_handle_t *h)
{
    trvc_port_unref(static_cast<trvc_port_t *>(h->data));
    h->data = nullptr;
}

/* Writes the port's wake-up (port locked). */
__attribute__((noinline)) void
port_wake(trvc_port_t *p)
{
    uint64_t one = 1;
    p->signalled = true;
    if (write(p->evfd, &one, sizeof(one)) < 0) {
        p->signalled = false;
    }
}

/* Wakes a sleeping thread (port locked) when packets wait. */
inline void
port_signal(trvc_port_t *p)
{
    if (p->head != nullptr && p->sleepers > 0 && !p->signalled) {
        port_wake(p);
    }
}

/* Runs the ready operations of the socket of one epoll event. */
void
run_event(trvc_port_t *p, const struct epoll_event &ev, trvc_op_t **head,
          trvc_op_t **tail)
{
    int fd = (int) (uint32_t) ev.data.u64;
    uint32_t gen = (uint32_t) (ev.data.u64 >> 32);

    trvc_sock_t *s = trvc_sock_find(fd);
    if (s == nullptr) {
        return;
    }

    std::lock_guard<trvc::io_lock> guard(s->lock);
    if (s->gen != gen || s->port != p) {
        return;
    }
    if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        s->rd_seq.fetch_add(1, std::memory_order_acq_rel);
    }
    if (ev.events & (EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        s->rd_end.store(true, std::memory_order_release);
    }
    /* data or an orderly end: a zero-byte receive succeeds without asking
     * the socket; an error or a hang-up is for the receive to find out */
    s->data_only = (ev.events & (EPOLLIN | EPOLLRDHUP)) &&
                   !(ev.events & (EPOLLERR | EPOLLHUP));
    s->out_only =
        (ev.events & EPOLLOUT) && !(ev.events & (EPOLLERR | EPOLLHUP));

    /* writes first: a ConnectEx takes the socket's error before a
     * receive can */
    constexpr uint32_t failed = EPOLLERR | EPOLLHUP;
    if (ev.events & (EPOLLOUT | failed)) {
        while (s->wr != nullptr && trvc_op_run(s, s->wr)) {
            trvc_op_t *op = s->wr;
            s->wr = op->next;
            if (s->wr == nullptr) {
                s->wr_tail = nullptr;
            }
            list_append(head, tail, op);
        }
    }
    if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | failed)) {
        for (;;) {
            trvc_op_t *op = s->rd;
            if (op == nullptr) {
                break;
            }
            if (op->kind == TRVC_OP_RECV && op->zero && s->data_only) {
                /*
                 * The wait for readability, and epoll has just said so: done
                 * as run_recv would, without a call (a zero-byte receive
                 * keeps no buffers to release).
                 */
                op->bytes = 0;
                trvc_op_finish(op, 0);
            } else if (!trvc_op_run(s, op)) {
                break;
            }
            s->rd = op->next;
            if (s->rd == nullptr) {
                s->rd_tail = nullptr;
            }
            list_append(head, tail, op);
            /*
             * One connection per look: the rest of a burst goes to the
             * ports that wait meanwhile, and this one is told again.  The
             * port also goes to the back of the listener's queue of
             * waiters, which the kernel wakes in order: a process that has
             * just accepted is not the first to learn of the next
             * connection, as a posted AcceptEx that is older would be on
             * Windows.
             */
            if (s->listening) {
                leave_port(s);
                break;
            }
        }
    }

    s->data_only = false;
    s->out_only = false;

    if (!trvc_sock_arm(s)) {
        /* epoll has no room: fail what cannot be waited for */
        DWORD err = trvc_errno_to_wsa_error(errno);
        trvc_op_t *h = nullptr, *t = nullptr;
        take_ops(s, nullptr, &h, &t);
        while (h != nullptr) {
            trvc_op_t *op = h;
            h = op->next;
            trvc_op_release(op);
            trvc_op_finish(op, err);
            list_append(head, tail, op);
        }
    }
}

/*
 * The oldest packet of the queue (port locked), while the streak allows;
 * null otherwise.
 */
inline trvc_op_t *
take_packet(trvc_port_t *p)
{
    trvc_op_t *op = p->head;
    if (op == nullptr || p->streak >= FAIR_STREAK) {
        return nullptr;
    }
    p->streak++;
    p->head = op->next;
    if (p->head == nullptr) {
        p->tail = nullptr;
    }
    op->next = nullptr;
    return op;
}

/*
 * One epoll_wait on the port; finished operations are queued.  The oldest
 * packet is taken into *taken under the lock that queues them, which spares
 * the caller locking the port again to pop it.  counted: the caller found
 * the queue empty and counted itself among the sleepers under the lock
 * already.
 */
bool
poll_port(trvc_port_t *p, int wait, trvc_op_t **taken, bool counted)
{
    struct epoll_event evs[BATCH];

    *taken = nullptr;

    if (wait != 0 && !counted) {
        std::lock_guard<trvc::io_lock> guard(p->lock);
        if (p->head != nullptr) {
            return true;
        }
        p->sleepers++;
        counted = true;
    }

    int n = trvc_sys_epoll_wait(p->epfd, evs, BATCH, wait);
    int err = errno;

    trvc_op_t *head = nullptr, *tail = nullptr;
    bool woken = false;
    for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == EVFD_TAG) {
            woken = true;
            continue;
        }
        run_event(p, evs[i], &head, &tail);
    }

    std::lock_guard<trvc::io_lock> guard(p->lock);
    if (counted) {
        p->sleepers--;
    }
    if (woken && !p->abandoned) {
        uint64_t v;
        while (read(p->evfd, &v, sizeof(v)) > 0) {
        }
        p->signalled = false;
    }
    if (head != nullptr) {
        if (p->head == nullptr) {
            p->head = head;
        } else {
            p->tail->next = head;
        }
        p->tail = tail;
    }
    p->streak = 0;
    bool failed = n < 0 && err != EINTR;
    if (!failed) {
        /* a failed wait hands out nothing: its caller reports the error */
        *taken = take_packet(p);
    }
    port_signal(p);

    if (failed) {
        errno = err;
        return false;
    }
    return true;
}

/* Puts back a packet that was taken and not handed out. */
void
port_push_front(trvc_port_t *p, trvc_op_t *op)
{
    std::lock_guard<trvc::io_lock> guard(p->lock);
    op->next = p->head;
    p->head = op;
    if (p->tail == nullptr) {
        p->tail = op;
    }
    port_signal(p);
}

/*
 * The next packet of the queue, or null: with *look when epoll must be
 * looked at first (the streak is over), without when nothing is queued.
 * With sleep, a caller that finds nothing queued is counted among the
 * sleepers at once (*counted), as it is about to wait: the same lock
 * serves both.
 */
inline __attribute__((always_inline)) trvc_op_t *
port_pop(trvc_port_t *p, bool *look, bool sleep = false,
         bool *counted = nullptr)
{
    std::lock_guard<trvc::io_lock> guard(p->lock);
    *look = p->head != nullptr;
    trvc_op_t *op = take_packet(p);
    if (op != nullptr) {
        *look = false;
        port_signal(p);
    } else if (sleep && !*look) {
        p->sleepers++;
        *counted = true;
    }
    return op;
}

/*
 * The wait of GetQueuedCompletionStatus: the next packet, or null with the
 * error in *fail.  h is held by the caller.
 */
__attribute__((noinline)) trvc_op_t *
port_get(trvc_handle_t *h, DWORD ms, DWORD *fail)
{
    auto *p = static_cast<trvc_port_t *>(h->data);

    /* the clock is read only once the queue is found empty: a busy port
     * hands out its packets without asking the time */
    constexpr int64_t UNSET = INT64_MIN;
    int64_t deadline = ms == INFINITE ? -1 : UNSET;
    trvc_op_t *op;

    *fail = 0;

    for (;;) {
        bool look, counted = false;
        op = port_pop(p, &look, ms != 0, &counted);
        if (op != nullptr) {
            return op;
        }

        int wait = 0;
        if (!look && deadline != -1) {
            int64_t now = trvc_now_ms();
            if (deadline == UNSET) {
                deadline = now + (int64_t) ms;
            }
            int64_t left = deadline - now;
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int) left;
        } else if (!look) {
            wait = -1;
        }

        if (!poll_port(p, wait, &op, counted)) {
            *fail = trvc_errno_to_error(errno);
            return nullptr;
        }
        if (h->handles.load(std::memory_order_acquire) <= 0) {
            if (op != nullptr) {
                /* not handed out: it stays for whoever asks next */
                port_push_front(p, op);
            }
            *fail = ERROR_ABANDONED_WAIT_0;
            return nullptr;
        }
        if (op != nullptr) {
            return op;
        }
        if (!look && wait == 0) {
            op = port_pop(p, &look);
            if (op == nullptr && !look) {
                *fail = WAIT_TIMEOUT;
                return nullptr;
            }
            if (op != nullptr) {
                return op;
            }
        }
    }
}

/*
 * The port this thread waited on last, with a reference of its own: a
 * worker asks the same port for every completion, and the lookup with a
 * reference per call is spared.  While held, the slot is not recycled, so
 * the value keeps naming that port; once its last handle is closed, the
 * next call drops the reference and looks the value up as any other, so a
 * closed port fails as before and a reused value names the new port.
 */
struct port_cache_t {
    HANDLE value;
    trvc_handle_t *h;
};

thread_local port_cache_t port_cache;

/* Lets the reference go when the thread ends; its first use arms that. */
struct port_cache_owner_t {
    bool live = false;
    ~port_cache_owner_t()
    {
        trvc_handle_t *h = port_cache.h;
        port_cache = {nullptr, nullptr};
        if (h != nullptr) {
            trvc_handle_put(h);
        }
    }
};

thread_local port_cache_owner_t port_cache_owner;

/* The port behind value, held for the call (not put by the caller). */
trvc_handle_t *
port_lookup(HANDLE value)
{
    port_cache_t &c = port_cache;
    if (c.h != nullptr) {
        if (value == c.value &&
            c.h->handles.load(std::memory_order_acquire) > 0) {
            return c.h;
        }
        trvc_handle_t *old = c.h;
        c = {nullptr, nullptr};
        trvc_handle_put(old);
    }

    trvc_handle_t *h = trvc_handle_get(value, TRVC_HANDLE_IOCP);
    if (h != nullptr) {
        /* the call's reference becomes the cache's */
        port_cache_owner.live = true;
        c = {value, h};
    }
    return h;
}

} // namespace

extern "C" {

/* ---- the descriptor table ---- */

std::atomic<trvc_sock_t *> trvc_sock_table[TRVC_SOCK_CHUNKS];

trvc_sock_t *
trvc_sock_get(int fd)
{
    if (fd < 0 || fd >= CHUNK * CHUNKS) {
        errno = EMFILE;
        return nullptr;
    }

    std::atomic<trvc_sock_t *> &slot = trvc_sock_table[fd >> CHUNK_BITS];
    trvc_sock_t *chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        auto *fresh = new (std::nothrow) trvc_sock_t[CHUNK]();
        if (fresh == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        int base = fd & ~(CHUNK - 1);
        for (int i = 0; i < CHUNK; i++) {
            fresh[i].fd = base + i;
        }
        if (slot.compare_exchange_strong(chunk, fresh,
                                         std::memory_order_acq_rel)) {
            chunk = fresh;
        } else {
            delete[] fresh;
        }
    }
    return &chunk[fd & (CHUNK - 1)];
}

bool
trvc_sock_arm_slow(trvc_sock_t *s)
{
    if (s->listening) {
        return arm_listener(s);
    }
    /* once in the set, a socket stays there until it is closed */
    if (s->registered || (s->rd == nullptr && s->wr == nullptr)) {
        return true;
    }

    /* urgent data too: a read stops short of it, and no edge follows */
    return set_events(s, EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLOUT | EPOLLET);
}

/* ---- operations ---- */

constinit thread_local struct trvc_op_cache_s trvc_op_cache = {nullptr, 0,
                                                               false};

trvc_op_t *
trvc_op_alloc_new(void)
{
    return static_cast<trvc_op_t *>(malloc(sizeof(trvc_op_t)));
}

void
trvc_op_cache_own(void)
{
    /* the first use of the owner has it destroyed when the thread ends */
    op_cache_owner.live = true;
    trvc_op_cache.owned = true;
}

void
trvc_port_queue(trvc_port_t *p, trvc_op_t *first)
{
    trvc_op_t *last = first;
    while (last->next != nullptr) {
        last = last->next;
    }

    std::lock_guard<trvc::io_lock> guard(p->lock);
    if (p->head == nullptr) {
        p->head = first;
    } else {
        p->tail->next = first;
    }
    p->tail = last;
    port_signal(p);
}

void
trvc_port_abandon(trvc_port_t *p)
{
    std::lock_guard<trvc::io_lock> guard(p->lock);
    uint64_t one = 1;
    /* the descriptor stays readable: waiters to come return at once too */
    p->signalled = true;
    p->abandoned = true;
    (void) !write(p->evfd, &one, sizeof(one));
}

void
trvc_port_ref(trvc_port_t *p)
{
    p->refs.fetch_add(1, std::memory_order_relaxed);
}

void
trvc_port_unref(trvc_port_t *p)
{
    if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    while (p->head != nullptr) {
        trvc_op_t *op = p->head;
        p->head = op->next;
        trvc_op_free(op);
    }
    close(p->epfd);
    close(p->evfd);
    delete p;
}

void
trvc_socket_closing(int fd)
{
    trvc_sock_t *s = trvc_sock_find(fd);
    if (s == nullptr) {
        return;
    }

    trvc_op_t *head = nullptr, *tail = nullptr;

    s->lock.lock();
    detach_from_acceptor(s, &head, &tail);

    trvc_op_t *own = nullptr, *own_tail = nullptr;
    take_ops(s, nullptr, &own, &own_tail);
    hold_ports(own);
    if (own != nullptr) {
        if (head == nullptr) {
            head = own;
        } else {
            tail->next = own;
        }
    }
    abort_queued(s);
    forget_socket(s, true);
    s->lock.unlock();

    abort_ops(head);
}

void
trvc_socket_make(int fd, int type)
{
    trvc_sock_t *s = trvc_sock_get(fd);
    if (s == nullptr) {
        return; /* unmarked: the host is asked, as for any descriptor */
    }
    std::lock_guard<trvc::io_lock> guard(s->lock);
    /* an entry still associated was left by a socket closed without
     * closesocket: association tells it apart by the socket's identity */
    if (std::atomic_ref<trvc_port_t *>(s->port).load(
            std::memory_order_relaxed) != nullptr) {
        s->made.store(false, std::memory_order_release);
        return;
    }
    s->stream.store((type & 0xf) == SOCK_STREAM ? 1 : 2,
                    std::memory_order_relaxed);
    s->made.store(true, std::memory_order_release);
}

uint8_t
trvc_socket_stream_kind(trvc_sock_t *s, int fd)
{
    std::lock_guard<trvc::io_lock> guard(s->lock);
    if (s->port == nullptr) {
        return 0;
    }
    /* asked once per socket: a datagram says nothing of the next one */
    uint8_t stream = trvc_net_type(fd) == TRVC_NET_STREAM ? 1 : 2;
    s->stream.store(stream, std::memory_order_release);
    return stream;
}

/* ---- the Windows calls ---- */

HANDLE WINAPI
CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                       ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads)
{
    (void) NumberOfConcurrentThreads;

    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        trvc_port_t *p = port_create();
        if (p == nullptr) {
            return nullptr;
        }
        trvc_handle_t *h =
            trvc_handle_create(TRVC_HANDLE_IOCP, -1, p, port_handle_closed);
        if (h == nullptr) {
            trvc_port_unref(p);
            return nullptr;
        }
        return trvc_handle_value(h);
    }

    int fd = socket_fd(FileHandle);
    struct stat st {};
    if (trvc_handle_is(FileHandle, TRVC_HANDLE_ANY) || fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    /* a socket the layer made needs no asking, and has no identity to
     * keep: its mark, cleared by closesocket, tells it apart */
    bool made = trvc_socket_made(fd);
    if (!made && (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    HANDLE port = ExistingCompletionPort;
    if (port == nullptr) {
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        if (port == nullptr) {
            return nullptr;
        }
    }

    trvc_handle_t *h = trvc_handle_get(port, TRVC_HANDLE_IOCP);
    trvc_sock_t *s = h != nullptr ? trvc_sock_get(fd) : nullptr;
    if (s == nullptr) {
        if (h != nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            trvc_handle_put(h);
        }
        if (ExistingCompletionPort == nullptr) {
            CloseHandle(port);
        }
        return nullptr;
    }
    auto *p = static_cast<trvc_port_t *>(h->data);

    trvc_op_t *stale = nullptr, *tail = nullptr;
    bool taken = false;

    s->lock.lock();
    if (s->port != nullptr) {
        if (made ? s->made.load(std::memory_order_relaxed)
                 : s->dev == st.st_dev && s->ino == st.st_ino) {
            taken = true;
        } else {
            /* the descriptor was closed without closesocket and reused */
            take_ops(s, nullptr, &stale, &tail);
            hold_ports(stale);
            abort_queued(s);
            forget_socket(s, false);
        }
    }
    if (!taken) {
        trvc_port_ref(p);
        std::atomic_ref<trvc_port_t *>(s->port).store(
            p, std::memory_order_release);
        s->key = CompletionKey;
        s->dev = st.st_dev;
        s->ino = st.st_ino;
    }
    s->lock.unlock();

    abort_ops(stale);
    trvc_handle_put(h);

    if (taken) {
        if (ExistingCompletionPort == nullptr) {
            CloseHandle(port);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return port;
}

BOOL WINAPI
GetQueuedCompletionStatus(HANDLE CompletionPort,
                          LPDWORD lpNumberOfBytesTransferred,
                          PULONG_PTR lpCompletionKey,
                          LPOVERLAPPED *lpOverlapped, DWORD dwMilliseconds)
{
    if (lpNumberOfBytesTransferred == nullptr || lpCompletionKey == nullptr ||
        lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpOverlapped = nullptr;

    trvc_handle_t *h = port_lookup(CompletionPort);
    if (h == nullptr) {
        return FALSE;
    }
    /* a busy port hands out its oldest packet under one lock, without the
     * wait's set-up */
    auto *p = static_cast<trvc_port_t *>(h->data);
    DWORD fail = 0;
    p->lock.lock();
    trvc_op_t *op = take_packet(p);
    if (op != nullptr) {
        port_signal(p);
    }
    p->lock.unlock();
    if (op == nullptr) {
        op = port_get(h, dwMilliseconds, &fail);
    }

    if (op == nullptr) {
        SetLastError(fail);
        return FALSE;
    }

    *lpNumberOfBytesTransferred = op->bytes;
    *lpCompletionKey = op->key;
    *lpOverlapped = op->ov;
    DWORD err = op->error;
    trvc_op_free(op);

    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI
PostQueuedCompletionStatus(HANDLE CompletionPort,
                           DWORD dwNumberOfBytesTransferred,
                           ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped)
{
    trvc_handle_t *h = trvc_handle_get(CompletionPort, TRVC_HANDLE_IOCP);
    if (h == nullptr) {
        return FALSE;
    }
    trvc_op_t *op = trvc_op_alloc();
    if (op == nullptr) {
        trvc_handle_put(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    op->kind = TRVC_OP_POST;
    op->bytes = dwNumberOfBytesTransferred;
    op->key = dwCompletionKey;
    op->ov = lpOverlapped;

    trvc_port_queue(static_cast<trvc_port_t *>(h->data), op);
    trvc_handle_put(h);
    return TRUE;
}

BOOL WINAPI
CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    int fd = socket_fd(hFile);
    trvc_sock_t *s = fd >= 0 && !trvc_handle_is(hFile, TRVC_HANDLE_ANY)
                         ? trvc_sock_find(fd)
                         : nullptr;
    if (s == nullptr) {
        SetLastError(trvc_handle_is(hFile, TRVC_HANDLE_ANY) ||
                             trvc_net_type(fd) >= 0
                         ? ERROR_NOT_FOUND
                         : ERROR_INVALID_HANDLE);
        return FALSE;
    }

    trvc_op_t *head = nullptr, *tail = nullptr;
    {
        std::lock_guard<trvc::io_lock> guard(s->lock);
        take_ops(s, lpOverlapped, &head, &tail);
        hold_ports(head);
        if (s->listening && s->port != nullptr) {
            arm_listener(s);
        }
    }
    if (head == nullptr) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    abort_ops(head);
    return TRUE;
}

BOOL WINAPI
CancelIo(HANDLE hFile)
{
    if (CancelIoEx(hFile, nullptr)) {
        return TRUE;
    }
    /* nothing pending is no failure here */
    return GetLastError() == ERROR_NOT_FOUND;
}
}
