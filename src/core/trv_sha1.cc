/*
 * Computes a SHA-1 digest incrementally: init loads the starting state, update takes input in
 * pieces of any size, final pads and writes the result. The low six bits of the context's byte
 * count also tell how full its block buffer is, so no separate fill index is kept. Whole blocks
 * are hashed straight from the caller's memory; the buffer carries an unfinished block from one
 * call to the next.
 */
#include "trv_config.h"
#include "trv_core.h"

/* SHA-1 as FIPS 180-1 defines it; words are read and written big-endian. */

static const u_char *trv_sha1_body(trv_sha1_t *ctx, const u_char *data,
                                   size_t size);

// Needed again before a context is reused, because trv_sha1_final leaves it all zero, which is not
// the starting state.
void
trv_sha1_init(trv_sha1_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->e = 0xc3d2e1f0;
    ctx->f = 0;

    ctx->bytes = 0;
}

void
trv_sha1_update(trv_sha1_t *ctx, const void *data, size_t size)
{
    size_t used, free;
    const u_char *p;

    p = (const u_char *) data;

    // Taken before the count grows: after 70 bytes, 6 wait in the buffer and 58 are free.
    used = (size_t) (ctx->bytes & 0x3f);
    ctx->bytes += size;

    if (used) {
        free = 64 - used;

        // Strictly less: a piece that exactly fills the block is hashed now, so the buffer is
        // never left full and final has room for its 0x80 byte.
        if (size < free) {
            trv_memcpy(&ctx->buffer[used], p, size);
            return;
        }

        trv_memcpy(&ctx->buffer[used], p, free);
        p += free;
        size -= free;
        (void) trv_sha1_body(ctx, ctx->buffer, 64);
    }

    if (size >= 64) {
        p = trv_sha1_body(ctx, p, size & ~(size_t) 0x3f);
        size &= 0x3f;
    }

    if (size) {
        trv_memcpy(ctx->buffer, p, size);
    }
}

static void
trv_sha1_put32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
}

void
trv_sha1_final(u_char result[20], trv_sha1_t *ctx)
{
    size_t used, free;
    uint64_t bits;

    used = (size_t) (ctx->bytes & 0x3f);

    ctx->buffer[used++] = 0x80;

    free = 64 - used;

    // The length needs the block's last 8 bytes. 55 leftover bytes plus 0x80 leave exactly 8, so
    // one block is enough; 56 leave 7, so this block is zero-filled and hashed, and the length
    // goes into another.
    if (free < 8) {
        trv_memzero(&ctx->buffer[used], free);
        (void) trv_sha1_body(ctx, ctx->buffer, 64);
        used = 0;
        free = 64;
    }

    trv_memzero(&ctx->buffer[used], free - 8);

    bits = ctx->bytes << 3;
    trv_sha1_put32(&ctx->buffer[56], (uint32_t) (bits >> 32));
    trv_sha1_put32(&ctx->buffer[60], (uint32_t) bits);

    (void) trv_sha1_body(ctx, ctx->buffer, 64);

    trv_sha1_put32(&result[0], ctx->a);
    trv_sha1_put32(&result[4], ctx->b);
    trv_sha1_put32(&result[8], ctx->c);
    trv_sha1_put32(&result[12], ctx->d);
    trv_sha1_put32(&result[16], ctx->e);

    trv_memzero(ctx, sizeof(*ctx));
}

static inline uint32_t
trv_sha1_rol(uint32_t x, unsigned n)
{
    // n must be 1 to 31: a shift by 32 is undefined.
    return (x << n) | (x >> (32 - n));
}

static inline uint32_t
trv_sha1_get32(const u_char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) |
           ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

/* processes whole 64-byte blocks; returns the first byte not consumed */

static const u_char *
trv_sha1_body(trv_sha1_t *ctx, const u_char *data, size_t size)
{
    uint32_t a, b, c, d, e, f, k, t;
    uint32_t w[80];
    const u_char *p;
    trv_uint_t i;

    p = data;

    // The test comes after the block, so size must be a nonzero multiple of 64; otherwise the
    // subtraction would miss zero and wrap.
    do {
        for (i = 0; i < 16; i++) {
            w[i] = trv_sha1_get32(&p[i * 4]);
        }

        for (i = 16; i < 80; i++) {
            w[i] = trv_sha1_rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }

        a = ctx->a;
        b = ctx->b;
        c = ctx->c;
        d = ctx->d;
        e = ctx->e;

        for (i = 0; i < 80; i++) {

            if (i < 20) {
                // Bitwise choice: a set bit in b takes the bit of c, a clear one that of d.
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;

            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;

            } else if (i < 60) {
                // Bitwise majority of b, c and d.
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;

            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }

            t = trv_sha1_rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = trv_sha1_rol(b, 30);
            b = a;
            a = t;
        }

        ctx->a += a;
        ctx->b += b;
        ctx->c += c;
        ctx->d += d;
        ctx->e += e;

        p += 64;

    } while (size -= 64);

    return p;
}
