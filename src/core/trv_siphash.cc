/*
 * Hashes a byte string under a 128-bit key into 64 bits. Four state words are seeded from the key,
 * each full 8-byte word of input is mixed in, then a last word made of the leftover bytes and the
 * length, and the finalisation rounds run before the state is folded into the result. Nothing is
 * kept between calls.
 */
#include "trv_config.h"
#include "trv_core.h"

/* SipHash-2-4: two compression rounds per word, four finalisation rounds */

static inline uint64_t
trv_siphash_rotl(uint64_t x, unsigned b)
{
    return (x << b) | (x >> (64 - b));
}

static inline uint64_t
trv_siphash_get64(const u_char *p)
{
    // Built byte by byte, so p may have any alignment and the value does not depend on the
    // machine's byte order.
    uint64_t v;
    trv_uint_t i;

    v = 0;

    for (i = 0; i < 8; i++) {
        v |= (uint64_t) p[i] << (8 * i);
    }

    return v;
}

// The arguments are assigned and read repeatedly, so they must be plain variables.
#define TRV_SIPROUND(v0, v1, v2, v3)                                           \
    do {                                                                       \
        v0 += v1;                                                              \
        v1 = trv_siphash_rotl(v1, 13);                                         \
        v1 ^= v0;                                                              \
        v0 = trv_siphash_rotl(v0, 32);                                         \
        v2 += v3;                                                              \
        v3 = trv_siphash_rotl(v3, 16);                                         \
        v3 ^= v2;                                                              \
        v0 += v3;                                                              \
        v3 = trv_siphash_rotl(v3, 21);                                         \
        v3 ^= v0;                                                              \
        v2 += v1;                                                              \
        v1 = trv_siphash_rotl(v1, 17);                                         \
        v1 ^= v2;                                                              \
        v2 = trv_siphash_rotl(v2, 32);                                         \
    } while (0)

uint64_t
trv_siphash(uint64_t k0, uint64_t k1, const u_char *data, size_t len)
{
    size_t left;
    uint64_t v0, v1, v2, v3, m, b;
    trv_uint_t i;

    v0 = k0 ^ 0x736f6d6570736575ULL;
    v1 = k1 ^ 0x646f72616e646f6dULL;
    v2 = k0 ^ 0x6c7967656e657261ULL;
    v3 = k1 ^ 0x7465646279746573ULL;

    // The shift keeps the length modulo 256. With len 10 the top byte is 0x0a and data bytes 8 and
    // 9 later fill the low 16 bits; at most 7 bytes are left over, so they never reach the length.
    // This word is mixed in even when nothing is left over, as with len 0 or 8.
    b = (uint64_t) len << 56;

    for (left = len; left >= 8; left -= 8, data += 8) {
        m = trv_siphash_get64(data);

        v3 ^= m;
        TRV_SIPROUND(v0, v1, v2, v3);
        TRV_SIPROUND(v0, v1, v2, v3);
        v0 ^= m;
    }

    /* the last word: the remaining bytes, the length's low byte on top */

    for (i = 0; i < left; i++) {
        b |= (uint64_t) data[i] << (8 * i);
    }

    v3 ^= b;
    TRV_SIPROUND(v0, v1, v2, v3);
    TRV_SIPROUND(v0, v1, v2, v3);
    v0 ^= b;

    v2 ^= 0xff;

    for (i = 0; i < 4; i++) {
        TRV_SIPROUND(v0, v1, v2, v3);
    }

    return v0 ^ v1 ^ v2 ^ v3;
}
