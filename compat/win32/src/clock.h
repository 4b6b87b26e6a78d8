#ifndef COMPAT_WIN32_SRC_CLOCK_H
#define COMPAT_WIN32_SRC_CLOCK_H

/* The monotonic clock in milliseconds, for the deadlines of waits. */

#include <stdint.h>
#include <time.h>

static inline int64_t
trvc_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#endif
