/* BCryptGenRandom on the kernel's generator. */

#include "compat_win32/random.h"

#include <errno.h>
#include <sys/random.h>

extern "C" {

NTSTATUS WINAPI
BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                ULONG dwFlags)
{
    if (hAlgorithm != nullptr ||
        (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        return STATUS_INVALID_HANDLE;
    }
    if (pbBuffer == nullptr && cbBuffer != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    /* getrandom may return less than asked for large requests or when
     * interrupted; it blocks only until the generator is first seeded. */
    ULONG done = 0;
    while (done < cbBuffer) {
        ssize_t n = getrandom(pbBuffer + done, cbBuffer - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return STATUS_UNSUCCESSFUL;
        }
        done += (ULONG) n;
    }
    return STATUS_SUCCESS;
}
}
