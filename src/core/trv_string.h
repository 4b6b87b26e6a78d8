#ifndef TRV_STRING_H_INCLUDED
#define TRV_STRING_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Counted byte strings, the formatter and the byte-string helpers. Every
 * function works on bytes; "letters" are the ASCII letters only.
 */

extern "C" {

typedef struct {
    size_t len;
    u_char *data;
} trv_str_t;

typedef struct {
    trv_str_t key;
    trv_str_t value;
} trv_keyval_t;

/* the value of a variable (HTTP and stream) */
typedef struct {
    unsigned len : 28;

    unsigned valid : 1;
    unsigned no_cacheable : 1;
    unsigned not_found : 1;
    unsigned escape : 1;

    u_char *data;
} trv_variable_value_t;

#define trv_string(str)                                                        \
    {                                                                          \
        sizeof(str) - 1, (u_char *) str                                        \
    }
#define trv_null_string                                                        \
    {                                                                          \
        0, NULL                                                                \
    }
#define trv_str_set(str, text)                                                 \
    (str)->len = sizeof(text) - 1;                                             \
    (str)->data = (u_char *) text
#define trv_str_null(str)                                                      \
    (str)->len = 0;                                                            \
    (str)->data = NULL

#define trv_tolower(c) (u_char)((c >= 'A' && c <= 'Z') ? (c | 0x20) : c)
#define trv_toupper(c) (u_char)((c >= 'a' && c <= 'z') ? (c & ~0x20) : c)

void trv_strlow(u_char *dst, const u_char *src, size_t n);

#define trv_strncmp(s1, s2, n) strncmp((const char *) s1, (const char *) s2, n)
#define trv_strcmp(s1, s2) strcmp((const char *) s1, (const char *) s2)
#define trv_strstr(s1, s2) strstr((const char *) s1, (const char *) s2)
#define trv_strlen(s) strlen((const char *) s)
#define trv_strchr(s1, c) strchr((const char *) s1, (int) c)

size_t trv_strnlen(const u_char *p, size_t n);

static inline u_char *
trv_strlchr(u_char *p, u_char *last, u_char c)
{
    while (p < last) {
        if (*p == c) {
            return p;
        }

        p++;
    }

    return NULL;
}

#define trv_memzero(buf, n) (void) memset(buf, 0, n)
#define trv_memset(buf, c, n) (void) memset(buf, c, n)

void trv_explicit_memzero(void *buf, size_t n);

#define trv_memcpy(dst, src, n) (void) memcpy(dst, src, n)
#define trv_cpymem(dst, src, n) (((u_char *) memcpy(dst, src, n)) + (n))
#define trv_memmove(dst, src, n) (void) memmove(dst, src, n)
#define trv_movemem(dst, src, n) (((u_char *) memmove(dst, src, n)) + (n))
#define trv_memcmp(s1, s2, n) memcmp((const char *) s1, (const char *) s2, n)

u_char *trv_cpystrn(u_char *dst, const u_char *src, size_t n);
u_char *trv_pstrdup(trv_pool_t *pool, const trv_str_t *src);

/* the formatter: conversions are described in trv_string.cc */
u_char *trv_sprintf(u_char *buf, const char *fmt, ...);
u_char *trv_snprintf(u_char *buf, size_t max, const char *fmt, ...);
u_char *trv_slprintf(u_char *buf, u_char *last, const char *fmt, ...);
u_char *trv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args);
#define trv_vsnprintf(buf, max, fmt, args)                                     \
    trv_vslprintf(buf, buf + (max), fmt, args)

/* the word scans are templates: C++ linkage inside this C block */
extern "C++" {

/*
 * Non-zero when a word holds a byte below 0x0e, which NUL, LF and CR are:
 * one test that clears nearly every word of text before the exact one.
 */
template <typename T>
static inline T
trv_word_low_bytes(T w)
{
    constexpr T ones = (T) 0x0101010101010101ULL;
    constexpr T highs = (T) 0x8080808080808080ULL;

    return (w - (T) (ones * 0x0e)) & ~w & highs;
}

/*
 * Whether a word holds a NUL, LF or CR byte: a byte is zero in x ^ pattern
 * where it equals the pattern, and (y - 0x01..) & ~y sets the high bit of
 * the lowest zero byte of y (above it false hits are possible, below never).
 */
template <typename T>
static inline bool
trv_word_has_crlf_nul(T w)
{
    constexpr T ones = (T) 0x0101010101010101ULL;
    constexpr T highs = (T) 0x8080808080808080ULL;

    if (trv_word_low_bytes(w) == 0) {
        return false;
    }

    T lf = w ^ (T) (ones * '\n');
    T cr = w ^ (T) (ones * '\r');

    return ((((w - ones) & ~w) | ((lf - ones) & ~lf) | ((cr - ones) & ~cr)) &
            highs) != 0;
}

template <typename T>
static inline T
trv_load_word(const u_char *p)
{
    T w;

    trv_memcpy(&w, p, sizeof(T));

    return w;
}

/*
 * The first NUL, LF or CR of a header field (or end): a word a step, since
 * every header of every request and response passes through here.  The last
 * bytes are taken as the word that ends the field, overlapping the one
 * before, and only a word that holds one of the three is looked at byte by
 * byte.
 */
static inline const u_char *
trv_find_crlf_nul(const u_char *p, const u_char *end)
{
    const u_char *q;

    if (end - p >= 8) {
        while (end - p > 8 &&
               !trv_word_has_crlf_nul(trv_load_word<uint64_t>(p))) {
            p += 8;
        }

        if (end - p <= 8 &&
            !trv_word_has_crlf_nul(trv_load_word<uint64_t>(end - 8))) {
            return end;
        }

    } else if (end - p >= 4) {
        if (!trv_word_has_crlf_nul(trv_load_word<uint32_t>(p)) &&
            !trv_word_has_crlf_nul(trv_load_word<uint32_t>(end - 4))) {
            return end;
        }
    }

    for (q = p; q < end; q++) {
        if (*q == '\0' || *q == '\n' || *q == '\r') {
            break;
        }
    }

    return q;
}

/*
 * Short strings (header names and values, kept encodings, table entries):
 * compared and copied a word at a time, with overlapping loads for the
 * tail, which costs less than a call to memcmp() or memcpy().  Every access
 * stays within the len bytes of both strings.
 */
static inline bool
trv_short_equal(const u_char *a, const u_char *b, size_t len)
{
    if (len >= 8) {
        while (len > 8) {
            if (trv_load_word<uint64_t>(a) != trv_load_word<uint64_t>(b)) {
                return false;
            }

            a += 8;
            b += 8;
            len -= 8;
        }

        /* the last 8 bytes, overlapping those already compared */
        return trv_load_word<uint64_t>(a + len - 8) ==
               trv_load_word<uint64_t>(b + len - 8);
    }

    if (len >= 4) {
        return trv_load_word<uint32_t>(a) == trv_load_word<uint32_t>(b) &&
               trv_load_word<uint32_t>(a + len - 4) ==
                   trv_load_word<uint32_t>(b + len - 4);
    }

    if (len >= 2) {
        return trv_load_word<uint16_t>(a) == trv_load_word<uint16_t>(b) &&
               trv_load_word<uint16_t>(a + len - 2) ==
                   trv_load_word<uint16_t>(b + len - 2);
    }

    return len == 0 || *a == *b;
}

/* up to 32 bytes as two moves of a fixed size; longer ones by memcpy() */
static inline u_char *
trv_short_cpymem(u_char *dst, const u_char *src, size_t len)
{
    if (len >= 16 && len <= 32) {
        trv_memcpy(dst, src, 16);
        trv_memcpy(dst + len - 16, src + len - 16, 16);

    } else if (len >= 8 && len < 16) {
        trv_memcpy(dst, src, 8);
        trv_memcpy(dst + len - 8, src + len - 8, 8);

    } else if (len >= 4 && len < 8) {
        trv_memcpy(dst, src, 4);
        trv_memcpy(dst + len - 4, src + len - 4, 4);

    } else {
        trv_memcpy(dst, src, len);
    }

    return dst + len;
}

} /* extern "C++" */

/*
 * a number without padding, in decimal, or in hex with lower-case (1) or
 * upper-case (2) digits, for hot paths where parsing a format costs more
 * than the digits; the buffer holds TRV_INT64_LEN bytes
 */
u_char *trv_write_uint(u_char *buf, uint64_t n, trv_uint_t hexadecimal);

trv_int_t trv_strcasecmp(const u_char *s1, const u_char *s2);
trv_int_t trv_strncasecmp(const u_char *s1, const u_char *s2, size_t n);

u_char *trv_strnstr(u_char *s1, const char *s2, size_t len);

u_char *trv_strstrn(u_char *s1, const char *s2, size_t n);
u_char *trv_strcasestrn(u_char *s1, const char *s2, size_t n);
u_char *trv_strlcasestrn(u_char *s1, u_char *last, const u_char *s2, size_t n);

trv_int_t trv_rstrncmp(const u_char *s1, const u_char *s2, size_t n);
trv_int_t trv_rstrncasecmp(const u_char *s1, const u_char *s2, size_t n);
trv_int_t trv_memn2cmp(const u_char *s1, const u_char *s2, size_t n1,
                       size_t n2);
trv_int_t trv_dns_strcmp(const u_char *s1, const u_char *s2);
trv_int_t trv_filename_cmp(const u_char *s1, const u_char *s2, size_t n);

trv_int_t trv_atoi(const u_char *line, size_t n);
trv_int_t trv_atofp(const u_char *line, size_t n, size_t point);
ssize_t trv_atosz(const u_char *line, size_t n);
trv_off_t trv_atoof(const u_char *line, size_t n);
time_t trv_atotm(const u_char *line, size_t n);
trv_int_t trv_hextoi(const u_char *line, size_t n);

u_char *trv_hex_dump(u_char *dst, const u_char *src, size_t len);

#define trv_base64_encoded_length(len) (((len + 2) / 3) * 4)
#define trv_base64_decoded_length(len) (((len + 3) / 4) * 3)

void trv_encode_base64(trv_str_t *dst, const trv_str_t *src);
void trv_encode_base64url(trv_str_t *dst, const trv_str_t *src);
trv_int_t trv_decode_base64(trv_str_t *dst, const trv_str_t *src);
trv_int_t trv_decode_base64url(trv_str_t *dst, const trv_str_t *src);

#define TRV_UTF8_INVALID 0xffffffff
#define TRV_UTF8_INCOMPLETE 0xfffffffe

uint32_t trv_utf8_decode(u_char **p, size_t n);
size_t trv_utf8_length(u_char *p, size_t n);
u_char *trv_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len);

#define TRV_ESCAPE_URI 0
#define TRV_ESCAPE_ARGS 1
#define TRV_ESCAPE_URI_COMPONENT 2
#define TRV_ESCAPE_HTML 3
#define TRV_ESCAPE_REFRESH 4
#define TRV_ESCAPE_MEMCACHED 5
#define TRV_ESCAPE_MAIL_AUTH 6
#define TRV_ESCAPE_MAIL_XTEXT 7
/* the controls, space and DEL, which no request target carries as they are */
#define TRV_ESCAPE_TARGET 8

#define TRV_UNESCAPE_URI 1
#define TRV_UNESCAPE_REDIRECT 2

uintptr_t trv_escape_uri(u_char *dst, const u_char *src, size_t size,
                         trv_uint_t type);
void trv_unescape_uri(u_char **dst, u_char **src, size_t size, trv_uint_t type);
uintptr_t trv_escape_html(u_char *dst, const u_char *src, size_t size);
uintptr_t trv_escape_json(u_char *dst, const u_char *src, size_t size);

void trv_sort(void *base, size_t n, size_t size,
              trv_int_t (*cmp)(const void *, const void *));
#define trv_qsort qsort

#define trv_value_helper(n) #n
#define trv_value(n) trv_value_helper(n)
}

#endif
