#ifndef TRV_ATOMIC_H_INCLUDED
#define TRV_ATOMIC_H_INCLUDED

#include "trv_config.h"

extern "C" {

/* Lock words and shared counters: 32-bit, changed only by atomic operations. */
typedef int32_t trv_atomic_int_t;
typedef uint32_t trv_atomic_uint_t;
typedef volatile trv_atomic_uint_t trv_atomic_t;

#define TRV_ATOMIC_T_LEN (sizeof("-2147483648") - 1)

/* 1 when *lock held old and now holds set, else 0. */
static inline trv_uint_t
trv_atomic_cmp_set(trv_atomic_t *lock, trv_atomic_uint_t old,
                   trv_atomic_uint_t set)
{
    return __atomic_compare_exchange_n(lock, &old, set, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

/* Adds add and returns the previous value. */
static inline trv_atomic_int_t
trv_atomic_fetch_add(trv_atomic_t *value, trv_atomic_int_t add)
{
    return (trv_atomic_int_t) __atomic_fetch_add(value, (uint32_t) add,
                                                 __ATOMIC_SEQ_CST);
}

#define trv_memory_barrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define trv_cpu_pause()
}

#endif
