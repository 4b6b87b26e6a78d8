#ifndef COMPAT_WIN32_SRC_HOSTPOLL_H
#define COMPAT_WIN32_SRC_HOSTPOLL_H

/*
 * The host's poll(2) bits, taken before the Windows headers give the same
 * names their Windows values.  Include it first, before any layer header.
 */

#include <errno.h>
#include <poll.h>
#include <stdlib.h>

#include "clock.h"

namespace {
constexpr short HOST_POLLIN = POLLIN;
constexpr short HOST_POLLPRI = POLLPRI;
constexpr short HOST_POLLOUT = POLLOUT;
constexpr short HOST_POLLERR = POLLERR;
constexpr short HOST_POLLHUP = POLLHUP;
constexpr short HOST_POLLNVAL = POLLNVAL;
constexpr short HOST_POLLRDHUP = POLLRDHUP;
} // namespace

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

/* A thread's poll array, grown as needed and kept for the next call. */
struct trvc_poll_array_s {
    struct pollfd *fds = nullptr;
    size_t size = 0;
    ~trvc_poll_array_s()
    {
        free(fds);
    }
};

inline thread_local trvc_poll_array_s trvc_poll_array;

/* Room for n entries in this thread's array; nullptr when memory runs out. */
static inline struct pollfd *
trvc_poll_fds(size_t n)
{
    if (n > trvc_poll_array.size) {
        void *p = realloc(trvc_poll_array.fds, n * sizeof(struct pollfd));
        if (p == nullptr) {
            return nullptr;
        }
        trvc_poll_array.fds = static_cast<struct pollfd *>(p);
        trvc_poll_array.size = n;
    }
    return trvc_poll_array.fds;
}

/* poll(2) that waits out the rest of its time after a signal: no EINTR. */
static inline int
trvc_host_poll(struct pollfd *fds, size_t n, int timeout)
{
    int64_t deadline = timeout > 0 ? trvc_now_ms() + timeout : 0;
    for (;;) {
        int wait = timeout;
        if (timeout > 0) {
            int64_t left = deadline - trvc_now_ms();
            wait = left > 0 ? (int) left : 0;
        }
        int rc = poll(fds, (nfds_t) n, wait);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
    }
}

#endif
