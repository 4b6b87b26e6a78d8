#ifndef COMPAT_WIN32_CRT_H
#define COMPAT_WIN32_CRT_H

/*
 * The Windows runtime's random generator: state = state * 214013 + 2531011,
 * result (state >> 16) & 0x7fff, one state per thread starting at 1.
 *
 * Only code that includes this header gets it (rand and srand become
 * trvc_rand and trvc_srand); other libraries keep the C library's.
 */

#include "compat_win32/base.h"

#include <stdlib.h>
#ifdef __cplusplus
#include <cstdlib>
#endif

extern "C" {

int trvc_rand(void);
void trvc_srand(unsigned int seed);
}

#ifdef __cplusplus
namespace std {
using ::trvc_rand;
using ::trvc_srand;
} // namespace std
#endif

#undef RAND_MAX
#define RAND_MAX 0x7fff
#define rand trvc_rand
#define srand trvc_srand

#endif
