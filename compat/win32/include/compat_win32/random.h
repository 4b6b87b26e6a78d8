#ifndef COMPAT_WIN32_RANDOM_H
#define COMPAT_WIN32_RANDOM_H

/* bcrypt's random numbers, from the kernel's generator (getrandom(2)). */

#include "compat_win32/base.h"

typedef LONG NTSTATUS;
typedef void *BCRYPT_ALG_HANDLE;
typedef unsigned char UCHAR;
typedef UCHAR *PUCHAR;

#define BCRYPT_SUCCESS(status) (((NTSTATUS) (status)) >= 0)
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS) 0x00000000L)
#endif
#ifndef STATUS_UNSUCCESSFUL
#define STATUS_UNSUCCESSFUL ((NTSTATUS) 0xC0000001L)
#endif
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE ((NTSTATUS) 0xC0000008L)
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER ((NTSTATUS) 0xC000000DL)
#endif

extern "C" {

/*
 * Fills pbBuffer with cbBuffer random bytes.  Only the system preferred
 * generator exists: hAlgorithm must be NULL with
 * BCRYPT_USE_SYSTEM_PREFERRED_RNG (else STATUS_INVALID_HANDLE).
 */
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer,
                                ULONG cbBuffer, ULONG dwFlags);
}

#endif
