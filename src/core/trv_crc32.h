#ifndef TRV_CRC32_H_INCLUDED
#define TRV_CRC32_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) and CRC-32C
 * (Castagnoli, reflected polynomial 0x82F63B78).  The short form uses a
 * 64-byte table of 4-bit steps that stays in one cache line; the long form
 * and the piecewise form take eight bytes a step through eight 256-entry
 * tables (the first is the byte table) and the rest through the byte table.
 */

extern "C" {

extern const uint32_t *trv_crc32_table_short;
extern const uint32_t trv_crc32_table16[16];
extern const uint32_t trv_crc32_table256[256];
/* the k-th table: the CRC of a byte followed by k zero bytes */
typedef struct {
    uint32_t t[8][256];
} trv_crc32_tables8_t;

extern const trv_crc32_tables8_t trv_crc32_tables8;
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

/*
 * Eight bytes a step through eight tables, the k-th giving the CRC of a
 * byte followed by k zero bytes; the rest a byte at a time.  The bytes are
 * taken in little-endian order, as on every target of this server.
 */
static inline uint32_t
trv_crc32_run(uint32_t crc, const u_char *p, size_t len)
{
    uint64_t w;
    const uint32_t(*t)[256] = trv_crc32_tables8.t;

    while (len >= 8) {
        memcpy(&w, p, 8);
        w ^= crc;
        crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^
              t[4][(w >> 24) & 0xff] ^ t[3][(w >> 32) & 0xff] ^
              t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
        p += 8;
        len -= 8;
    }

    while (len--) {
        crc = trv_crc32_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }

    return crc;
}

static inline uint32_t
trv_crc32_long(const u_char *p, size_t len)
{
    return trv_crc32_run(0xffffffff, p, len) ^ 0xffffffff;
}

#define trv_crc32_init(crc) crc = 0xffffffff

static inline void
trv_crc32_update(uint32_t *crc, const u_char *p, size_t len)
{
    *crc = trv_crc32_run(*crc, p, len);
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
