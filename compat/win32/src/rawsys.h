#ifndef COMPAT_WIN32_SRC_RAWSYS_H
#define COMPAT_WIN32_SRC_RAWSYS_H

/*
 * The host calls of the I/O path, made straight to the kernel.  The C
 * library wraps them as thread-cancellation points, which costs two calls
 * into its thread code around every one; the layer never cancels a thread
 * (a Windows thread ends by returning or with its process), so that work
 * buys nothing.  Same arguments, results and errno as the library's calls.
 * No host socket header here: the Winsock names clash with it outside
 * hostnet.cc.
 */

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

struct msghdr;
struct epoll_event;

static inline ssize_t
trvc_sys_recvmsg(int fd, struct msghdr *msg, int flags)
{
    return (ssize_t) syscall(SYS_recvmsg, fd, msg, flags);
}

static inline ssize_t
trvc_sys_sendmsg(int fd, const struct msghdr *msg, int flags)
{
    return (ssize_t) syscall(SYS_sendmsg, fd, msg, flags);
}

static inline ssize_t
trvc_sys_pread(int fd, void *buf, size_t len, off_t offset)
{
    return (ssize_t) syscall(SYS_pread64, fd, buf, len, offset);
}

static inline int
trvc_sys_epoll_wait(int epfd, struct epoll_event *evs, int n, int timeout)
{
    return (int) syscall(SYS_epoll_wait, epfd, evs, n, timeout);
}

#endif
