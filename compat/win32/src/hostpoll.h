#ifndef COMPAT_WIN32_SRC_HOSTPOLL_H
#define COMPAT_WIN32_SRC_HOSTPOLL_H

/*
 * The host's poll(2) bits, taken before the Windows headers give the same
 * names their Windows values.  Include it first, before any layer header.
 */

#include <poll.h>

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

#endif
