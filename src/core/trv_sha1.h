#ifndef TRV_SHA1_H_INCLUDED
#define TRV_SHA1_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

typedef struct {
    uint64_t bytes;
    uint32_t a, b, c, d, e, f;
    u_char buffer[64];
} trv_sha1_t;

void trv_sha1_init(trv_sha1_t *ctx);
void trv_sha1_update(trv_sha1_t *ctx, const void *data, size_t size);
/* writes the 20-byte digest and zeroes the context */
void trv_sha1_final(u_char result[20], trv_sha1_t *ctx);
}

#endif
