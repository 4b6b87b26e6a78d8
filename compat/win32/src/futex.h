#ifndef COMPAT_WIN32_SRC_FUTEX_H
#define COMPAT_WIN32_SRC_FUTEX_H

/*
 * Futexes: the words that waiters sleep on.  A word in memory shared
 * between processes (a named object's state) is woken across processes;
 * a private one only within this process, more cheaply.
 */

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace trvc {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "a futex word is a plain 32-bit word");

inline void
futex_wake_all(std::atomic<uint32_t> *word, bool shared)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word),
            shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

/* Sleeps while *word == value, at most ms milliseconds (-1: no limit). */
inline void
futex_wait(std::atomic<uint32_t> *word, uint32_t value, bool shared, int ms)
{
    struct timespec ts;
    if (ms >= 0) {
        ts.tv_sec = ms / 1000;
        ts.tv_nsec = (long) (ms % 1000) * 1000000;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word),
            shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, value,
            ms >= 0 ? &ts : nullptr, nullptr, 0);
}

/* One word of a vectored wait (the kernel's struct futex_waitv). */
struct futex_waitv_s {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

constexpr uint32_t FUTEX2_U32 = 0x02;
constexpr uint32_t FUTEX2_PRIV = 128;

/*
 * Sleeps until one of the words differs from its value or is woken, or
 * until the absolute CLOCK_MONOTONIC time (nullptr: no limit).  Returns
 * 0, or -1 with errno (EAGAIN: a word differed; ETIMEDOUT; EINTR; ENOSYS
 * on kernels before 5.16).
 */
inline int
futex_waitv(futex_waitv_s *v, unsigned n, const struct timespec *deadline)
{
#ifdef SYS_futex_waitv
    long rc = syscall(SYS_futex_waitv, v, n, 0, deadline, CLOCK_MONOTONIC);
    return rc < 0 ? -1 : 0;
#else
    (void) v;
    (void) n;
    (void) deadline;
    errno = ENOSYS;
    return -1;
#endif
}

inline void
futex_wake_one_private(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE,
            1, nullptr, nullptr, 0);
}

/*
 * A mutex of the I/O path (a socket's state, a port's queue): almost
 * never contended, held for a few instructions, never across a wait.  An
 * uncontended lock and unlock are one atomic operation each, without the
 * checks that the library's mutex makes for its many kinds.  The word is 0
 * (free), 1 (held) or 2 (held, and someone may sleep on it): the holder
 * wakes a sleeper only after a 2.  Acquire on taking it, release on giving
 * it back, as std::mutex; usable with std::lock_guard.
 */
class io_lock {
  public:
    void lock()
    {
        uint32_t c = 0;
        if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            contended(c);
        }
    }

    void unlock()
    {
        if (word_.exchange(0, std::memory_order_release) == 2) {
            futex_wake_one_private(&word_);
        }
    }

  private:
    void contended(uint32_t c)
    {
        if (c != 2) {
            c = word_.exchange(2, std::memory_order_acquire);
        }
        while (c != 0) {
            futex_wait(&word_, 2, false, -1);
            c = word_.exchange(2, std::memory_order_acquire);
        }
    }

    std::atomic<uint32_t> word_{0};
};

} // namespace trvc

#endif
