/* select with the Windows fd_set and rules, on poll(2). */

#include "hostpoll.h"

#include "compat_win32/winsock.h"
#include "compat_win32/errors.h"
#include "errmap.h"
#include "hostnet.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

unsigned
count(const trvc_fd_set *set)
{
    return set != nullptr ? set->fd_count : 0;
}

/*
 * A socket that reports an error or hang-up because its connect failed:
 * Windows reports that in the except set only.
 */
bool
connect_failed(const struct pollfd &p)
{
    return (p.revents & (HOST_POLLERR | HOST_POLLHUP)) &&
           trvc_net_connect_failed(p.fd);
}

/* Adds the sockets of a set to the poll array; false for a bad one. */
bool
add_set(const trvc_fd_set *set, short events, struct pollfd **p)
{
    for (unsigned i = 0; i < count(set); i++) {
        SOCKET s = set->fd_array[i];
        if (s > (SOCKET) INT_MAX) {
            return false;
        }
        (*p)->fd = (int) s;
        (*p)->events = events;
        (*p)->revents = 0;
        (*p)++;
    }
    return true;
}

enum set_kind_e { READ_SET, WRITE_SET, EXCEPT_SET };

/* Keeps the ready sockets of a set, in order; returns their number. */
int
keep_ready(trvc_fd_set *set, set_kind_e kind, const struct pollfd **p)
{
    unsigned kept = 0;
    for (unsigned i = 0; i < count(set); i++, (*p)++) {
        const struct pollfd &pf = **p;
        bool ready;
        if (pf.revents == 0) {
            continue;
        }
        switch (kind) {
        case READ_SET:
            ready =
                (pf.revents & (HOST_POLLIN | HOST_POLLERR | HOST_POLLHUP)) &&
                !connect_failed(pf);
            break;
        case WRITE_SET:
            ready =
                (pf.revents & (HOST_POLLOUT | HOST_POLLERR | HOST_POLLHUP)) &&
                !connect_failed(pf);
            break;
        default:
            ready = (pf.revents & HOST_POLLPRI) || connect_failed(pf);
            break;
        }
        if (ready) {
            set->fd_array[kept++] = set->fd_array[i];
        }
    }
    if (set != nullptr) {
        set->fd_count = kept;
    }
    return (int) kept;
}

/*
 * An except set that holds the write set's sockets in the same order (the
 * event loop watches its writers for failed connects so): one poll entry per
 * socket serves both sets.
 */
bool
same_sockets(const trvc_fd_set *a, const trvc_fd_set *b)
{
    return a != nullptr && b != nullptr && a != b && a->fd_count > 0 &&
           a->fd_count == b->fd_count &&
           memcmp(a->fd_array, b->fd_array, a->fd_count * sizeof(SOCKET)) == 0;
}

int
fail(DWORD err)
{
    SetLastError(err);
    return SOCKET_ERROR;
}

} // namespace

extern "C" {

int WSAAPI
trvc_select(int nfds, trvc_fd_set *readfds, trvc_fd_set *writefds,
            trvc_fd_set *exceptfds, const struct timeval *timeout)
{
    (void) nfds;

    size_t n = (size_t) count(readfds) + count(writefds) + count(exceptfds);
    if (n == 0) {
        return fail(WSAEINVAL);
    }

    int wait = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            return fail(WSAEINVAL);
        }
        /* rounded up, so that a short wait does not turn into a spin */
        int64_t ms = (int64_t) timeout->tv_sec * 1000 +
                     ((int64_t) timeout->tv_usec + 999) / 1000;
        wait = ms > INT_MAX ? INT_MAX : (int) ms;
    }

    bool shared = same_sockets(writefds, exceptfds);
    if (shared) {
        n -= count(exceptfds);
    }

    struct pollfd *fds = trvc_poll_fds(n);
    if (fds == nullptr) {
        return fail(WSAENOBUFS);
    }

    struct pollfd *end = fds;
    if (!add_set(readfds, HOST_POLLIN, &end)) {
        return fail(WSAENOTSOCK);
    }
    struct pollfd *write_entries = end;
    if (!add_set(writefds, shared ? HOST_POLLOUT | HOST_POLLPRI : HOST_POLLOUT,
                 &end) ||
        (!shared && !add_set(exceptfds, HOST_POLLPRI, &end))) {
        return fail(WSAENOTSOCK);
    }

    int rc = trvc_host_poll(fds, n, wait);
    if (rc < 0) {
        return fail(trvc_errno_to_wsa_error(errno));
    }

    for (size_t i = 0; i < n; i++) {
        if (fds[i].revents & HOST_POLLNVAL) {
            return fail(WSAENOTSOCK);
        }
    }

    const struct pollfd *p = fds;
    int ready = keep_ready(readfds, READ_SET, &p);
    ready += keep_ready(writefds, WRITE_SET, &p);
    if (shared) {
        p = write_entries;
    }
    ready += keep_ready(exceptfds, EXCEPT_SET, &p);
    return ready;
}
}
