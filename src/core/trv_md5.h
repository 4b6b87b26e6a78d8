#ifndef TRV_MD5_H_INCLUDED
#define TRV_MD5_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

typedef struct {
    uint64_t bytes;
    uint32_t a, b, c, d;
    u_char buffer[64];
} trv_md5_t;

void trv_md5_init(trv_md5_t *ctx);
void trv_md5_update(trv_md5_t *ctx, const void *data, size_t size);
/* writes the 16-byte digest and zeroes the context */
void trv_md5_final(u_char result[16], trv_md5_t *ctx);
}

#endif
