/*
 * Fixes the 64-bit base for the rest of the program: integer types as wide as a pointer, lengths
 * of decimal texts, limits and rounding macros.
 */
#ifndef TRV_CONFIG_H_INCLUDED
#define TRV_CONFIG_H_INCLUDED

#include "trv_win32_config.h"

static_assert(sizeof(void *) == 8, "tarvo is a 64-bit program");

typedef intptr_t trv_int_t;
typedef uintptr_t trv_uint_t;
typedef intptr_t trv_flag_t;
typedef int64_t trv_off_t;

#define TRV_INT32_LEN (sizeof("-2147483648") - 1)
#define TRV_INT64_LEN (sizeof("-9223372036854775808") - 1)
#define TRV_INT_T_LEN TRV_INT64_LEN
#define TRV_MAX_INT_T_VALUE 9223372036854775807LL
#define TRV_MAX_UINT32_VALUE (uint32_t) 0xffffffff
#define TRV_MAX_INT32_VALUE (uint32_t) 0x7fffffff

#ifndef TRV_ALIGNMENT
#define TRV_ALIGNMENT sizeof(unsigned long long) /* 8 bytes */
#endif

/* The alignment must be a power of two: with a = 8, 13 becomes (13 + 7) & ~7 = 16, and 16 stays
   16. */
#define trv_align(d, a) (((d) + (a - 1)) & ~(a - 1))
#define trv_align_ptr(p, a)                                                    \
    (u_char *) (((uintptr_t) (p) + ((uintptr_t) a - 1)) & ~((uintptr_t) a - 1))

#define trv_abort abort

#define TRV_INVALID_ARRAY_INDEX 0x80000000

#endif
