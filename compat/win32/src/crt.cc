/* The Windows runtime's rand and srand. */

#include "compat_win32/crt.h"

namespace {

thread_local unsigned int rand_state = 1;

} // namespace

extern "C" {

int
trvc_rand(void)
{
    rand_state = rand_state * 214013u + 2531011u;
    return (int) ((rand_state >> 16) & 0x7fff);
}

void
trvc_srand(unsigned int seed)
{
    rand_state = seed;
}
}
