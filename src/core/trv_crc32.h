#ifndef TRV_CRC32_H_INCLUDED
#define TRV_CRC32_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) and CRC-32C
 * (Castagnoli, reflected polynomial 0x82F63B78).  The short form uses a
 * 64-byte table of 4-bit steps that stays in one cache line; the long form
 * and the piecewise form use the 256-entry table.
 */

extern "C" {

extern const uint32_t *trv_crc32_table_short;
extern const uint32_t trv_crc32_table16[16];
extern const uint32_t trv_crc32_table256[256];
extern const uint32_t trv_crc32c_table256[256];

static inline uint32_t
trv_crc32_short(const u_char *p, size_t len)
{
    u_char c;
    uint32_t crc;
    const uint32_t *t;

    t = trv_crc32_table_short;
    crc = 0xffffffff;

    while (len--) {
        c = *p++;
        crc = t[(crc ^ (c & 0xf)) & 0xf] ^ (crc >> 4);
        crc = t[(crc ^ (c >> 4)) & 0xf] ^ (crc >> 4);
    }

    return crc ^ 0xffffffff;
}

static inline uint32_t
trv_crc32_long(const u_char *p, size_t len)
{
    uint32_t crc;

    crc = 0xffffffff;

    while (len--) {
        crc = trv_crc32_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }

    return crc ^ 0xffffffff;
}

#define trv_crc32_init(crc) crc = 0xffffffff

static inline void
trv_crc32_update(uint32_t *crc, const u_char *p, size_t len)
{
    uint32_t c;

    c = *crc;

    while (len--) {
        c = trv_crc32_table256[(c ^ *p++) & 0xff] ^ (c >> 8);
    }

    *crc = c;
}

#define trv_crc32_final(crc) crc ^= 0xffffffff

static inline uint32_t
trv_crc32c_long(const u_char *p, size_t len)
{
    uint32_t crc;

    crc = 0xffffffff;

    while (len--) {
        crc = trv_crc32c_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }

    return crc ^ 0xffffffff;
}

trv_int_t trv_crc32_table_init(void);
}

#endif
