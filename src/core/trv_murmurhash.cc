/*
 * Hashes a byte string to 32 bits, starting from its length and mixing in four bytes at a time,
 * lowest byte first, so the result does not depend on the host's byte order.
 */
#include "trv_config.h"
#include "trv_core.h"

uint32_t
trv_murmur_hash2(const u_char *data, size_t len)
{
    uint32_t h, k;

    h = (uint32_t) len;

    while (len >= 4) {
        k = data[0];
        k |= (uint32_t) data[1] << 8;
        k |= (uint32_t) data[2] << 16;
        k |= (uint32_t) data[3] << 24;

        k *= 0x5bd1e995;
        k ^= k >> 24;
        k *= 0x5bd1e995;

        h *= 0x5bd1e995;
        h ^= k;

        data += 4;
        len -= 4;
    }

    // Three leftover bytes pass through all three cases and are multiplied once, in the last; with
    // none left the switch does nothing.
    switch (len) {
    case 3:
        h ^= (uint32_t) data[2] << 16;
        /* fall through */
    case 2:
        h ^= (uint32_t) data[1] << 8;
        /* fall through */
    case 1:
        h ^= data[0];
        h *= 0x5bd1e995;
    }

    h ^= h >> 13;
    h *= 0x5bd1e995;
    h ^= h >> 15;

    return h;
}
