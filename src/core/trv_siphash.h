#ifndef TRV_SIPHASH_H_INCLUDED
#define TRV_SIPHASH_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/*
 * SipHash-2-4 of the bytes under the 128-bit key k0, k1 (the key's bytes
 * 0-7 and 8-15, each read little-endian).  Callers own the key.
 */
uint64_t trv_siphash(uint64_t k0, uint64_t k1, const u_char *data, size_t len);
}

#endif
