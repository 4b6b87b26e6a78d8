#ifndef TRV_MURMURHASH_H_INCLUDED
#define TRV_MURMURHASH_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/* 32-bit MurmurHash2 with seed 0 */
uint32_t trv_murmur_hash2(const u_char *data, size_t len);
}

#endif
