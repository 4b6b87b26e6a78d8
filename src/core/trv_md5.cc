/*
 * Computes a 16-byte digest of data fed in pieces of any size. The caller owns the context and
 * calls trv_md5_init(), then trv_md5_update() as often as needed, then trv_md5_final(). The
 * context carries four chaining words, the total byte count and a 64-byte buffer between calls.
 * Whole blocks are hashed directly from the caller's memory by trv_md5_body(), and only an
 * incomplete block is kept in the buffer. The final call pads that remainder and clears the
 * context, so another digest has to start with trv_md5_init() again.
 */
#include "trv_config.h"
#include "trv_core.h"

/* MD5 as RFC 1321 defines it; words are read and written little-endian. */

static const u_char *trv_md5_body(trv_md5_t *ctx, const u_char *data,
                                  size_t size);

void
trv_md5_init(trv_md5_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;

    ctx->bytes = 0;
}

// The input is used in three parts: bytes that complete a started block, whole blocks, and a tail.
// With 10 bytes buffered and 150 given, 54 complete the buffer, 64 are hashed in place and 32 are
// stored.
void
trv_md5_update(trv_md5_t *ctx, const void *data, size_t size)
{
    size_t used, free;
    const u_char *p;

    p = (const u_char *) data;

    // The fill level of the buffer is not stored but is the byte count modulo 64, so it must be
    // taken before the count grows.
    used = (size_t) (ctx->bytes & 0x3f);
    ctx->bytes += size;

    if (used) {
        free = 64 - used;

        // When size equals free the block is complete and gets hashed below, so at most 63 bytes
        // stay buffered between calls.
        if (size < free) {
            trv_memcpy(&ctx->buffer[used], p, size);
            return;
        }

        trv_memcpy(&ctx->buffer[used], p, free);
        p += free;
        size -= free;
        (void) trv_md5_body(ctx, ctx->buffer, 64);
    }

    // The test keeps a zero size away from trv_md5_body(), whose loop subtracts 64 before it
    // checks for the end. The mask rounds the size down to whole blocks.
    if (size >= 64) {
        p = trv_md5_body(ctx, p, size & ~(size_t) 0x3f);
        size &= 0x3f;
    }

    // The tail goes to the start of the buffer, which is empty here: it either held nothing on
    // entry or was consumed above.
    if (size) {
        trv_memcpy(ctx->buffer, p, size);
    }
}

static void
trv_md5_put32(u_char *p, uint32_t v)
{
    p[0] = (u_char) v;
    p[1] = (u_char) (v >> 8);
    p[2] = (u_char) (v >> 16);
    p[3] = (u_char) (v >> 24);
}

void
trv_md5_final(u_char result[16], trv_md5_t *ctx)
{
    size_t used, free;
    uint64_t bits;

    used = (size_t) (ctx->bytes & 0x3f);

    // The marker byte always fits, since at most 63 bytes are buffered.
    ctx->buffer[used++] = 0x80;

    free = 64 - used;

    // The last 8 bytes of the final block hold the length. A 55-byte message leaves exactly 8 free
    // and needs one block; a 56-byte message leaves 7, so this block is zero-filled and hashed,
    // and the length goes into a second one.
    if (free < 8) {
        trv_memzero(&ctx->buffer[used], free);
        (void) trv_md5_body(ctx, ctx->buffer, 64);
        used = 0;
        free = 64;
    }

    trv_memzero(&ctx->buffer[used], free - 8);

    // The length is counted in bits, modulo 2^64, and stored low word first: 3 bytes give 24.
    bits = ctx->bytes << 3;
    trv_md5_put32(&ctx->buffer[56], (uint32_t) bits);
    trv_md5_put32(&ctx->buffer[60], (uint32_t) (bits >> 32));

    (void) trv_md5_body(ctx, ctx->buffer, 64);

    trv_md5_put32(&result[0], ctx->a);
    trv_md5_put32(&result[4], ctx->b);
    trv_md5_put32(&result[8], ctx->c);
    trv_md5_put32(&result[12], ctx->d);

    trv_memzero(ctx, sizeof(*ctx));
}

/* the four auxiliary functions, F and G in their cheaper equivalent forms */

#define TRV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Takes the bit of x where z is 1 and the bit of y where z is 0.
#define TRV_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define TRV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define TRV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Changes only its first word argument, which is evaluated several times and so must be a plain
// variable. The additions rely on 32-bit unsigned wraparound. The shifts used here run from 4 to
// 23, so neither half of the rotation shifts by 0 or 32.
#define TRV_MD5_STEP(f, a, b, c, d, x, t, s)                                   \
    do {                                                                       \
        (a) += f((b), (c), (d)) + (x) + (t);                                   \
        (a) = ((a) << (s)) | ((a) >> (32 - (s)));                              \
        (a) += (b);                                                            \
    } while (0)

// Building the word from bytes works at any alignment and on any host byte order: 01 02 03 04
// gives 0x04030201. The casts come before the shifts so that a high top byte does not overflow a
// signed int.
static inline uint32_t
trv_md5_get32(const u_char *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) |
           ((uint32_t) p[3] << 24);
}

/* processes whole 64-byte blocks; returns the first byte not consumed */

static const u_char *
trv_md5_body(trv_md5_t *ctx, const u_char *data, size_t size)
{
    uint32_t a, b, c, d;
    uint32_t saved_a, saved_b, saved_c, saved_d;
    uint32_t x[16];
    const u_char *p;
    trv_uint_t i;

    p = data;

    a = ctx->a;
    b = ctx->b;
    c = ctx->c;
    d = ctx->d;

    // The size must be a nonzero multiple of 64, because it is tested only after a block has been
    // processed.
    do {
        saved_a = a;
        saved_b = b;
        saved_c = c;
        saved_d = d;

        for (i = 0; i < 16; i++) {
            x[i] = trv_md5_get32(&p[i * 4]);
        }

        /* round 1 */

        TRV_MD5_STEP(TRV_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        // Instead of moving values between the words, each step rotates their roles; after four
        // steps they are back in place.
        TRV_MD5_STEP(TRV_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        TRV_MD5_STEP(TRV_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        TRV_MD5_STEP(TRV_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        TRV_MD5_STEP(TRV_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        TRV_MD5_STEP(TRV_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        TRV_MD5_STEP(TRV_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        TRV_MD5_STEP(TRV_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        TRV_MD5_STEP(TRV_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        TRV_MD5_STEP(TRV_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        TRV_MD5_STEP(TRV_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        TRV_MD5_STEP(TRV_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        TRV_MD5_STEP(TRV_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        TRV_MD5_STEP(TRV_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        TRV_MD5_STEP(TRV_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        TRV_MD5_STEP(TRV_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        /* round 2 */

        TRV_MD5_STEP(TRV_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        // The word index advances by 5 modulo 16 in this round: 1, 6, 11, 0 and so on.
        TRV_MD5_STEP(TRV_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        TRV_MD5_STEP(TRV_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        TRV_MD5_STEP(TRV_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        TRV_MD5_STEP(TRV_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        TRV_MD5_STEP(TRV_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        TRV_MD5_STEP(TRV_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        TRV_MD5_STEP(TRV_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        TRV_MD5_STEP(TRV_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        TRV_MD5_STEP(TRV_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        TRV_MD5_STEP(TRV_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        TRV_MD5_STEP(TRV_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        TRV_MD5_STEP(TRV_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        TRV_MD5_STEP(TRV_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        TRV_MD5_STEP(TRV_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        TRV_MD5_STEP(TRV_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        /* round 3 */

        TRV_MD5_STEP(TRV_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        // Here the word index advances by 3 modulo 16, starting from 5.
        TRV_MD5_STEP(TRV_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        TRV_MD5_STEP(TRV_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        TRV_MD5_STEP(TRV_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        TRV_MD5_STEP(TRV_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        TRV_MD5_STEP(TRV_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        TRV_MD5_STEP(TRV_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        TRV_MD5_STEP(TRV_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        TRV_MD5_STEP(TRV_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        TRV_MD5_STEP(TRV_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        TRV_MD5_STEP(TRV_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        TRV_MD5_STEP(TRV_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        TRV_MD5_STEP(TRV_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        TRV_MD5_STEP(TRV_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        TRV_MD5_STEP(TRV_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        TRV_MD5_STEP(TRV_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        /* round 4 */

        TRV_MD5_STEP(TRV_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        // Here the word index advances by 7 modulo 16, starting from 0.
        TRV_MD5_STEP(TRV_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        TRV_MD5_STEP(TRV_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        TRV_MD5_STEP(TRV_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        TRV_MD5_STEP(TRV_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        TRV_MD5_STEP(TRV_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        TRV_MD5_STEP(TRV_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        TRV_MD5_STEP(TRV_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        TRV_MD5_STEP(TRV_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        TRV_MD5_STEP(TRV_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        TRV_MD5_STEP(TRV_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        TRV_MD5_STEP(TRV_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        TRV_MD5_STEP(TRV_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        TRV_MD5_STEP(TRV_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        TRV_MD5_STEP(TRV_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        TRV_MD5_STEP(TRV_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the values from before the rounds chains this block to the preceding ones.
        a += saved_a;
        b += saved_b;
        c += saved_c;
        d += saved_d;

        p += 64;

    } while (size -= 64);

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;

    return p;
}
