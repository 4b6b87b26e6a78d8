/*
 * Writes a string as a length and its bytes, Huffman-coded when the encoder returns a length and
 * raw when it returns zero.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

/* HPACK prefixed integers and string literals for the server's own blocks */

u_char *
trv_http_v2_string_encode(u_char *dst, u_char *src, size_t len, u_char *tmp,
                          trv_uint_t lower)
{
    size_t hlen;

    hlen = trv_http_huff_encode(src, len, tmp, lower);

    if (hlen > 0) {
        *dst = 0x80; /* Huffman-coded */
        dst = trv_http_v2_write_int(dst, trv_http_v2_prefix(7), hlen);
        return trv_cpymem(dst, tmp, hlen);
    }

    *dst = 0;
    dst = trv_http_v2_write_int(dst, trv_http_v2_prefix(7), len);

    if (lower) {
        trv_strlow(dst, src, len);
        return dst + len;
    }

    return trv_cpymem(dst, src, len);
}

// The first byte is ORed into, so the caller must already have set its flag bits and cleared the
// prefix bits. With prefix 127, 300 becomes 7f ad 01.
u_char *
trv_http_v2_write_int(u_char *pos, trv_uint_t prefix, trv_uint_t value)
{
    // Equality takes the long form, as a full prefix announces more bytes: 127 becomes 7f 00.
    if (value < prefix) {
        *pos++ |= (u_char) value;
        return pos;
    }

    *pos++ |= (u_char) prefix;
    value -= prefix;

    while (value >= 128) {
        *pos++ = (u_char) (value % 128 + 128);
        value /= 128;
    }

    *pos++ = (u_char) value;

    return pos;
}
