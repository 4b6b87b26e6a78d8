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

#include <errno.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

struct msghdr;
struct epoll_event;

/*
 * A system call of up to four arguments, as the kernel answers it: the
 * result, or minus the error.  On x86-64 the instruction itself, inline:
 * the library's syscall() is a call that moves all six argument registers
 * for any call.
 */
static inline long
trvc_sys_raw4(long nr, long a1, long a2, long a3, long a4)
{
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = a4;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                     : "rcx", "r11", "memory");
    return ret;
#else
    long ret = syscall(nr, a1, a2, a3, a4);
    return ret == -1 ? -(long) errno : ret;
#endif
}

/* The same with the library's convention: -1 and errno on failure. */
static inline long
trvc_sys_call4(long nr, long a1, long a2, long a3, long a4)
{
    long ret = trvc_sys_raw4(nr, a1, a2, a3, a4);
    if ((unsigned long) ret > -4096UL) {
        errno = (int) -ret;
        return -1;
    }
    return ret;
}

/* recvmsg and sendmsg as the kernel answers them (minus the error) */
static inline long
trvc_sys_recvmsg_raw(int fd, struct msghdr *msg, int flags)
{
    return trvc_sys_raw4(SYS_recvmsg, fd, (long) msg, flags, 0);
}

static inline long
trvc_sys_sendmsg_raw(int fd, const struct msghdr *msg, int flags)
{
    return trvc_sys_raw4(SYS_sendmsg, fd, (long) msg, flags, 0);
}

static inline ssize_t
trvc_sys_pread(int fd, void *buf, size_t len, off_t offset)
{
    return (ssize_t) trvc_sys_call4(SYS_pread64, fd, (long) buf, (long) len,
                                    (long) offset);
}

static inline int
trvc_sys_epoll_wait(int epfd, struct epoll_event *evs, int n, int timeout)
{
    return (int) trvc_sys_call4(SYS_epoll_wait, epfd, (long) evs, n, timeout);
}

#endif
