/*
 * Gathers the byte-string work of the program: copying, formatted output, comparing and searching,
 * reading numbers, hex and base64, UTF-8, escaping and a small sort. The formatting entry points
 * differ just in how they bound the buffer and meet in trv_vslprintf(), which hands digits and
 * strings to two helpers that clip at the end. Writers mostly return the position behind their
 * last byte instead of adding a NUL. The escapers work in two calls, the first with a NULL
 * destination to learn how much the text grows. Apart from the formatter, the caller usually has
 * to provide enough room.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <ctype.h>

static u_char *trv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64,
                               u_char zero, trv_uint_t hexadecimal,
                               trv_uint_t width);
static u_char *trv_sprintf_str(u_char *buf, u_char *last, const u_char *src,
                               size_t len, trv_uint_t hexadecimal);
static void trv_encode_base64_internal(trv_str_t *dst, const trv_str_t *src,
                                       const u_char *basis, trv_uint_t padding);
static trv_int_t trv_decode_base64_internal(trv_str_t *dst,
                                            const trv_str_t *src,
                                            const u_char *basis);

static const u_char trv_hex_lower[] = "0123456789abcdef";
// Capitals serve %X, %p and the digits of URI and JSON escapes.
static const u_char trv_hex_upper[] = "0123456789ABCDEF";

// Adds no NUL. dst may equal src, since a byte is read before its place is written.
void
trv_strlow(u_char *dst, const u_char *src, size_t n)
{
    while (n) {
        *dst = trv_tolower(*src);
        dst++;
        src++;
        n--;
    }
}

// Returns n if there is no NUL in the first n bytes, and reads nothing beyond them.
size_t
trv_strnlen(const u_char *p, size_t n)
{
    size_t i;

    for (i = 0; i < n; i++) {
        if (p[i] == '\0') {
            return i;
        }
    }

    return n;
}

// n is the size of dst with the NUL included: n = 4 turns "abcdef" into "abc" and a NUL. The
// result points at the NUL, so calls can be chained.
u_char *
trv_cpystrn(u_char *dst, const u_char *src, size_t n)
{
    // Nothing is written, not even a NUL; without this test --n would wrap around.
    if (n == 0) {
        return dst;
    }

    while (--n) {
        *dst = *src;

        if (*dst == '\0') {
            return dst;
        }

        dst++;
        src++;
    }

    *dst = '\0';

    return dst;
}

// The copy comes from the pool and has no NUL behind it. NULL means that the pool could not supply
// the memory.
u_char *
trv_pstrdup(trv_pool_t *pool, const trv_str_t *src)
{
    u_char *dst;

    dst = (u_char *) trv_pnalloc(pool, src->len);
    if (dst == NULL) {
        return NULL;
    }

    // An empty string may have a NULL data pointer, which memcpy must not be given even for zero
    // bytes.
    if (src->len) {
        trv_memcpy(dst, src->data, src->len);
    }

    return dst;
}

// For buffers that are not read again. A compiler may drop a plain clearing of such memory as a
// dead store, and the empty asm statement prevents that.
void
trv_explicit_memzero(void *buf, size_t n)
{
    trv_memzero(buf, n);

    /* the compiler must assume the zeroed bytes are read */
    __asm__ __volatile__("" : : "r"(buf) : "memory");
}

/* The formatter. */

u_char *
trv_sprintf(u_char *buf, const char *fmt, ...)
{
    u_char *p;
    va_list args;

    va_start(args, fmt);
    // The highest address as the end means no limit: the caller must know that the output fits.
    p = trv_vslprintf(buf, (u_char *) ~(uintptr_t) 0, fmt, args);
    va_end(args);

    return p;
}

u_char *
trv_snprintf(u_char *buf, size_t max, const char *fmt, ...)
{
    u_char *p;
    va_list args;

    va_start(args, fmt);
    // Output is cut at max bytes and gets no NUL; the returned pointer is how the caller learns
    // the length.
    p = trv_vslprintf(buf, buf + max, fmt, args);
    va_end(args);

    return p;
}

u_char *
trv_slprintf(u_char *buf, u_char *last, const char *fmt, ...)
{
    u_char *p;
    va_list args;

    va_start(args, fmt);
    p = trv_vslprintf(buf, last, fmt, args);
    va_end(args);

    return p;
}

/*
 * Conversions: %[0][width][u][m][x|X][*][.frac] followed by
 *
 *    %V  trv_str_t *             %v  trv_variable_value_t *
 *    %s  NUL-terminated u_char * (%*s: size_t length, then the bytes)
 *    %O  trv_off_t               %P  trv_pid_t
 *    %T  time_t                  %M  trv_msec_t (all ones prints -1)
 *    %z  ssize_t / size_t        %i  trv_int_t / trv_uint_t
 *    %d  int / u_int             %l  long / u_long (32-bit, as on Windows)
 *    %D  int32_t / uint32_t      %L  int64_t / uint64_t
 *    %A  trv_atomic_int_t / trv_atomic_uint_t
 *    %f  double                  %p  void *
 *    %c  char                    %Z  '\0'
 *    %N  CR LF                   %%  %
 *
 * The width and the padding apply to numbers only; "m" sets the maximum
 * width of %i and %A.
 */

u_char *
trv_vslprintf(u_char *buf, u_char *last, const char *fmt, va_list args)
{
    u_char *p, zero;
    int d;
    double f;
    size_t slen;
    int64_t i64;
    uint64_t ui64, frac, scale;
    trv_str_t *v;
    trv_uint_t width, sign, hex, max_width, frac_width, n;
    trv_variable_value_t *vv;

    // A conversion starts with at least one free byte, which is why the single-byte cases below
    // write without a check of their own.
    while (*fmt && buf < last) {

        if (*fmt != '%') {
            *buf++ = (u_char) *fmt++;
            continue;
        }

        i64 = 0;
        ui64 = 0;

        // A leading zero picks the padding and is then read again as part of the width, where it
        // changes nothing: "%05i" pads with '0' to 5.
        zero = (u_char) ((*++fmt == '0') ? '0' : ' ');
        width = 0;
        sign = 1;
        hex = 0;
        max_width = 0;
        frac_width = 0;
        // All ones stands for "no length given", and %s then runs to the NUL.
        slen = (size_t) -1;

        while (*fmt >= '0' && *fmt <= '9') {
            width = width * 10 + (trv_uint_t) (*fmt++ - '0');
        }

        // "continue" reads a further modifier, while "break" leaves the switch and then the loop.
        // The fraction breaks, so it has to be the last modifier.
        for (;;) {
            switch (*fmt) {

            case 'u':
                sign = 0;
                fmt++;
                continue;

            case 'm':
                max_width = 1;
                fmt++;
                continue;

            case 'X':
                // 1 selects lower-case digits and 2 capitals. Hex implies unsigned, so the
                // argument is fetched as the unsigned type.
                hex = 2;
                sign = 0;
                fmt++;
                continue;

            case 'x':
                hex = 1;
                sign = 0;
                fmt++;
                continue;

            case '.':
                fmt++;

                while (*fmt >= '0' && *fmt <= '9') {
                    frac_width = frac_width * 10 + (trv_uint_t) (*fmt++ - '0');
                }

                break;

            case '*':
                // The length is fetched before the string, so it comes first in the argument list.
                slen = va_arg(args, size_t);
                fmt++;
                continue;

            default:
                break;
            }

            break;
        }

        switch (*fmt) {

        case '\0':
            /* a format never ends inside a conversion; stop if one does */
            return buf;

        case 'V':
            v = va_arg(args, trv_str_t *);
            // With "x" in the conversion the bytes come out as a hex dump instead of text.
            buf = trv_sprintf_str(buf, last, v->data, v->len, hex);
            fmt++;
            continue;

        case 'v':
            vv = va_arg(args, trv_variable_value_t *);
            buf = trv_sprintf_str(buf, last, vv->data, vv->len, hex);
            fmt++;
            continue;

        case 's':
            p = va_arg(args, u_char *);
            buf = trv_sprintf_str(buf, last, p, slen, hex);
            fmt++;
            continue;

        case 'O':
            i64 = (int64_t) va_arg(args, trv_off_t);
            // Set again because "u" or "x" may have cleared it, and the value has been stored in
            // i64.
            sign = 1;
            break;

        case 'P':
            /* trv_pid_t: an unsigned 32-bit process id */
            i64 = (int64_t) va_arg(args, uint32_t);
            // An id above 0x7fffffff still prints as positive, since it was widened from an
            // unsigned type.
            sign = 1;
            break;

        case 'T':
            i64 = (int64_t) va_arg(args, time_t);
            sign = 1;
            break;

        case 'M':
            /* trv_msec_t: unsigned 64-bit; the unset value prints as -1 */
            ui64 = va_arg(args, uint64_t);
            if (ui64 == (uint64_t) -1) {
                sign = 1;
                i64 = -1;
            } else {
                sign = 0;
            }
            break;

        case 'z':
            // The type fetched must match the argument passed, so the sign flag has to be known
            // before va_arg.
            if (sign) {
                i64 = (int64_t) va_arg(args, ssize_t);
            } else {
                ui64 = (uint64_t) va_arg(args, size_t);
            }
            break;

        case 'i':
            if (sign) {
                i64 = (int64_t) va_arg(args, trv_int_t);
            } else {
                ui64 = (uint64_t) va_arg(args, trv_uint_t);
            }

            if (max_width) {
                width = TRV_INT_T_LEN;
            }

            break;

        case 'd':
            if (sign) {
                i64 = (int64_t) va_arg(args, int);
            } else {
                ui64 = (uint64_t) va_arg(args, unsigned int);
            }
            break;

        case 'l':
            /* long is 32 bits wide on Windows */
            if (sign) {
                i64 = (int64_t) va_arg(args, int32_t);
            } else {
                ui64 = (uint64_t) va_arg(args, uint32_t);
            }
            break;

        case 'D':
            if (sign) {
                i64 = (int64_t) va_arg(args, int32_t);
            } else {
                ui64 = (uint64_t) va_arg(args, uint32_t);
            }
            break;

        case 'L':
            if (sign) {
                i64 = va_arg(args, int64_t);
            } else {
                ui64 = va_arg(args, uint64_t);
            }
            break;

        case 'A':
            if (sign) {
                i64 = (int64_t) va_arg(args, trv_atomic_int_t);
            } else {
                ui64 = (uint64_t) va_arg(args, trv_atomic_uint_t);
            }

            if (max_width) {
                width = TRV_ATOMIC_T_LEN;
            }

            break;

        case 'f':
            f = va_arg(args, double);

            // The sign goes out first, and the rest works on the magnitude.
            if (f < 0) {
                *buf++ = '-';
                f = -f;
            }

            /*
             * Values beyond 64 bits (and NaN) cannot be truncated to an
             * integer: they print as the largest value (NaN as 0).
             */
            if (f >= 18446744073709551616.0) {
                ui64 = (uint64_t) -1;
                f = 0;
            } else if (f >= 0) {
                // Splits the value into whole part and fraction. Without a fraction width the rest
                // is dropped, so %f prints 1.9 as 1.
                ui64 = (uint64_t) f;
                f -= (double) ui64;
            } else {
                ui64 = 0;
                f = 0;
            }

            frac = 0;

            if (frac_width) {

                /* 10^19 is the largest power of ten in 64 bits */
                if (frac_width > 19) {
                    frac_width = 19;
                }

                scale = 1;
                for (n = frac_width; n; n--) {
                    scale *= 10;
                }

                // Rounds to the digits asked for: 3.14159 with "%.2f" gives 0.14159 * 100 + 0.5,
                // cut to 14.
                frac = (uint64_t) (f * (double) scale + 0.5);

                // Rounding may carry into the whole part: 1.999 with two digits gives 100 of 100
                // and prints as 2.00.
                if (frac >= scale) {
                    ui64++;
                    frac = 0;
                }
            }

            buf = trv_sprintf_num(buf, last, ui64, zero, 0, width);

            if (frac_width) {
                // The whole part may have filled the buffer.
                if (buf < last) {
                    *buf++ = '.';
                }

                // Padded with zeros, or 0.05 would lose its place: the fraction 5 prints as "05".
                buf = trv_sprintf_num(buf, last, frac, '0', 0, frac_width);
            }

            fmt++;
            continue;

        case 'p':
            ui64 = (uint64_t) (uintptr_t) va_arg(args, void *);
            // Pointers print in capitals at full width, 16 digits where a pointer has 8 bytes.
            hex = 2;
            sign = 0;
            zero = '0';
            width = 2 * sizeof(void *);
            break;

        case 'c':
            // A char is promoted to int when passed through "...", so it must be fetched as int.
            d = va_arg(args, int);
            *buf++ = (u_char) (d & 0xff);
            fmt++;
            continue;

        case 'Z':
            *buf++ = '\0';
            fmt++;
            continue;

        case 'N':
            *buf++ = CR;
            // The CR may have taken the last free byte.
            if (buf < last) {
                *buf++ = LF;
            }
            fmt++;
            continue;

        case '%':
            *buf++ = '%';
            fmt++;
            continue;

        // An unknown letter is copied as it stands and takes no argument.
        default:
            *buf++ = (u_char) *fmt++;
            continue;
        }

        if (sign) {
            // The minus goes before the padding and is not part of the width: -42 with "%05i"
            // prints as "-00042".
            if (i64 < 0) {
                *buf++ = '-';
                // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
                // positive counterpart does not fit int64_t.
                ui64 = (uint64_t) 0 - (uint64_t) i64;
            } else {
                ui64 = (uint64_t) i64;
            }
        }

        buf = trv_sprintf_num(buf, last, ui64, zero, hex, width);

        fmt++;
    }

    return buf;
}

/* "00" to "99": two decimal digits a step */
static constexpr struct trv_digit_pairs_s {
    // The digits of k are at 2k and 2k + 1: 42 is found at 84 and 85. The table is built at
    // compile time and holds no NUL.
    char pair[200];

    constexpr trv_digit_pairs_s() : pair()
    {
        for (int i = 0; i < 100; i++) {
            pair[i * 2] = (char) ('0' + i / 10);
            pair[i * 2 + 1] = (char) ('0' + i % 10);
        }
    }
} trv_digit_pairs;

/*
 * The digits of n, written backwards to end at "end", without padding;
 * returns where they start.  The longest 64-bit decimal,
 * 18446744073709551615, has 20 digits.
 */
static inline u_char *
trv_digits(u_char *end, uint64_t n, trv_uint_t hexadecimal)
{
    u_char *p;
    uint32_t m;
    const u_char *digits;

    // Hex needs 16 digits at the most, so the decimal length covers both forms.
    static_assert(TRV_INT64_LEN == 20, "scratch holds any 64-bit number");

    p = end;

    if (hexadecimal == 0) {
        /* what fits 32 bits, as most numbers do, takes the cheaper division */
        while (n > 0xffffffff) {
            p -= 2;
            trv_memcpy(p, &trv_digit_pairs.pair[(n % 100) * 2], 2);
            n /= 100;
        }

        m = (uint32_t) n;

        // Takes two digits a step from the low end: 12345 yields "45", then "23", and leaves 1.
        while (m >= 100) {
            p -= 2;
            trv_memcpy(p, &trv_digit_pairs.pair[(m % 100) * 2], 2);
            m /= 100;
        }

        // The last step is split so that a single digit gets no leading zero; it also makes 0 come
        // out as "0".
        if (m >= 10) {
            p -= 2;
            trv_memcpy(p, &trv_digit_pairs.pair[m * 2], 2);

        } else {
            *--p = (u_char) ('0' + m);
        }

    } else {
        digits = (hexadecimal == 1) ? trv_hex_lower : trv_hex_upper;

        // The body runs before the test, so zero still yields one digit.
        do {
            *--p = digits[n & 0xf];
        } while (n >>= 4);
    }

    return p;
}

/* the number of digits of n, counted from its highest bit */
static inline size_t
trv_digit_count(uint64_t n, trv_uint_t hexadecimal)
{
    size_t bits, len;

    static constexpr uint64_t pow10[] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};

    // The built-in is undefined for 0; setting the lowest bit makes 0 count as one bit and changes
    // the length of no other number.
    bits = 64 - (size_t) __builtin_clzll(n | 1);

    if (hexadecimal) {
        // Four bits a digit, rounded up: 0x1f has 5 bits and needs 2 digits.
        return (bits + 3) / 4;
    }

    /* bits * log10(2) is the count or one less; zero has a digit too */
    len = (bits * 1233) >> 12;

    return len + (n >= pow10[len] || n == 0);
}

// Writes no padding and no NUL and checks no bound: the caller needs room for up to 20 bytes. The
// count and trv_digits() must agree, or the number would not start at buf.
u_char *
trv_write_uint(u_char *buf, uint64_t n, trv_uint_t hexadecimal)
{
    u_char *end;

    /* the digits go straight to their places, last first */
    end = buf + trv_digit_count(n, hexadecimal);

    (void) trv_digits(end, n, hexadecimal);

    return end;
}

// Builds the digits in a scratch buffer first, because their number decides the padding, and then
// copies what fits.
static u_char *
trv_sprintf_num(u_char *buf, u_char *last, uint64_t ui64, u_char zero,
                trv_uint_t hexadecimal, trv_uint_t width)
{
    u_char *p, temp[TRV_INT64_LEN];
    size_t len;

    p = trv_digits(temp + TRV_INT64_LEN, ui64, hexadecimal);

    len = (size_t) ((temp + TRV_INT64_LEN) - p);

    // len serves as the counter of the padding here, so the number of digits is computed afresh
    // below.
    while (len < width && buf < last) {
        *buf++ = zero;
        len++;
    }

    len = (size_t) ((temp + TRV_INT64_LEN) - p);

    // When room is short the leading digits are kept: 12345 with 3 bytes left comes out as "123".
    if (len > (size_t) (last - buf)) {
        len = (size_t) (last - buf);
    }

    return trv_cpymem(buf, p, len);
}

// Copies text or its hex form up to last. A len of all ones means that src ends with a NUL.
static u_char *
trv_sprintf_str(u_char *buf, u_char *last, const u_char *src, size_t len,
                trv_uint_t hexadecimal)
{
    const u_char *digits;

    if (hexadecimal == 0) {

        if (len == (size_t) -1) {
            while (*src && buf < last) {
                *buf++ = *src++;
            }

            return buf;
        }

        if (len > (size_t) (last - buf)) {
            len = (size_t) (last - buf);
        }

        // Avoids a memcpy from the NULL data pointer an empty string may have.
        if (len == 0) {
            return buf;
        }

        return trv_cpymem(buf, src, len);
    }

    digits = (hexadecimal == 1) ? trv_hex_lower : trv_hex_upper;

    if (len == (size_t) -1) {
        // Both digits of a byte must fit, so an odd last byte of the buffer stays unused.
        while (*src && last - buf >= 2) {
            *buf++ = digits[*src >> 4];
            *buf++ = digits[*src++ & 0xf];
        }

        return buf;
    }

    while (len && last - buf >= 2) {
        *buf++ = digits[*src >> 4];
        *buf++ = digits[*src++ & 0xf];
        len--;
    }

    return buf;
}

/* Comparisons and searches. */

trv_int_t
trv_strcasecmp(const u_char *s1, const u_char *s2)
{
    trv_uint_t c1, c2;

    for (;;) {
        c1 = (trv_uint_t) *s1++;
        c2 = (trv_uint_t) *s2++;

        // Setting bit 0x20 turns an ASCII capital into its small letter; other bytes, those beyond
        // ASCII included, compare as they are.
        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        if (c1 == c2) {

            // The bytes are equal here, so a zero means that both strings end together.
            if (c1) {
                continue;
            }

            return 0;
        }

        return (trv_int_t) c1 - (trv_int_t) c2;
    }
}

// As trv_strcasecmp(), but looks at no more than n bytes. A common NUL ends the comparison
// earlier, and n = 0 counts as equal.
trv_int_t
trv_strncasecmp(const u_char *s1, const u_char *s2, size_t n)
{
    trv_uint_t c1, c2;

    while (n) {
        c1 = (trv_uint_t) *s1++;
        c2 = (trv_uint_t) *s2++;

        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        if (c1 == c2) {

            if (c1) {
                n--;
                continue;
            }

            return 0;
        }

        return (trv_int_t) c1 - (trv_int_t) c2;
    }

    return 0;
}

// Searches the first len bytes of s1 and stops at a NUL before that. The first byte of s2 is
// looked for alone, and the rest is compared where it turns up.
u_char *
trv_strnstr(u_char *s1, const char *s2, size_t len)
{
    u_char c1, c2;
    size_t n;

    c2 = (u_char) *s2++;

    if (c2 == '\0') {
        return s1;
    }

    // s2 has moved past its first byte, so n is the length of the rest.
    n = trv_strlen(s2);

    do {
        do {
            if (len-- == 0) {
                return NULL;
            }

            c1 = *s1++;

            if (c1 == 0) {
                return NULL;
            }

        } while (c1 != c2);

        // The rest of s2 no longer fits in what is left, and later positions have less room still.
        if (n > len) {
            return NULL;
        }

    } while (trv_strncmp(s1, s2, n) != 0);

    // s1 stands one past the first matching byte.
    return --s1;
}

// s1 must end with a NUL. n is the length of s2 less one, because the first byte is matched
// separately: for "abc" pass 2.
u_char *
trv_strstrn(u_char *s1, const char *s2, size_t n)
{
    int c2;

    c2 = (u_char) *s2++;

    // Searching for a NUL would find the end of s1, so an empty s2 counts as not found.
    if (c2 == '\0') {
        return NULL;
    }

    /* the C library finds the first byte many bytes at a time */

    for (;;) {
        s1 = (u_char *) strchr((char *) s1, c2);

        if (s1 == NULL) {
            return NULL;
        }

        if (trv_strncmp(s1 + 1, s2, n) == 0) {
            return s1;
        }

        s1++;
    }
}

// The case-insensitive form of trv_strstrn(), with the same meaning of n.
u_char *
trv_strcasestrn(u_char *s1, const char *s2, size_t n)
{
    trv_uint_t c1, c2;

    c2 = (trv_uint_t) (u_char) *s2++;
    c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

    do {
        do {
            c1 = (trv_uint_t) *s1++;

            if (c1 == 0) {
                return NULL;
            }

            c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;

        } while (c1 != c2);

    } while (trv_strncasecmp(s1, (const u_char *) s2, n) != 0);

    return --s1;
}

// Like trv_strcasestrn(), but s1 is bounded by last and needs no NUL. n is again the length of s2
// less one: for "abc" the search gives up when 2 bytes or fewer remain.
u_char *
trv_strlcasestrn(u_char *s1, u_char *last, const u_char *s2, size_t n)
{
    trv_uint_t c1, c2;

    c2 = (trv_uint_t) *s2++;
    c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

    do {
        do {
            /* a match must start before last - n */
            if (s1 >= last || (size_t) (last - s1) <= n) {
                return NULL;
            }

            c1 = (trv_uint_t) *s1++;
            c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;

        } while (c1 != c2);

    } while (trv_strncasecmp(s1, s2, n) != 0);

    return --s1;
}

// Compares from the last byte backwards, so the difference nearest the end decides: "ab" sorts
// above "ba". Both strings must have n readable bytes, as a NUL does not stop the loop.
trv_int_t
trv_rstrncmp(const u_char *s1, const u_char *s2, size_t n)
{
    // n-- would wrap around for an empty range.
    if (n == 0) {
        return 0;
    }

    n--;

    for (;;) {
        if (s1[n] != s2[n]) {
            return (trv_int_t) s1[n] - (trv_int_t) s2[n];
        }

        if (n == 0) {
            return 0;
        }

        n--;
    }
}

trv_int_t
trv_rstrncasecmp(const u_char *s1, const u_char *s2, size_t n)
{
    trv_int_t c1, c2;

    if (n == 0) {
        return 0;
    }

    n--;

    for (;;) {
        c1 = s1[n];
        // Folds to capitals, whereas the forward comparisons fold to small letters. The order of
        // signs between the two ranges differs: '_' sorts above the letters here and below them
        // there.
        if (c1 >= 'a' && c1 <= 'z') {
            c1 -= 'a' - 'A';
        }

        c2 = s2[n];
        if (c2 >= 'a' && c2 <= 'z') {
            c2 -= 'a' - 'A';
        }

        if (c1 != c2) {
            return c1 - c2;
        }

        if (n == 0) {
            return 0;
        }

        n--;
    }
}

// Orders by bytes first and by length second: "ab" comes before "abc", because the common part is
// equal and the shorter string wins.
trv_int_t
trv_memn2cmp(const u_char *s1, const u_char *s2, size_t n1, size_t n2)
{
    size_t n;
    trv_int_t m, z;

    if (n1 <= n2) {
        n = n1;
        z = -1;

    } else {
        n = n2;
        z = 1;
    }

    // The pointers are not touched for an empty common part, so an empty string may have NULL
    // data.
    m = n ? memcmp(s1, s2, n) : 0;

    if (m || n1 == n2) {
        return m;
    }

    return z;
}

// Case-insensitive order for host names in which a label's end sorts first: "a.b" comes before
// "a-b", although '-' is the smaller byte.
trv_int_t
trv_dns_strcmp(const u_char *s1, const u_char *s2)
{
    trv_uint_t c1, c2;

    for (;;) {
        c1 = (trv_uint_t) *s1++;
        c2 = (trv_uint_t) *s2++;

        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;

        // Equality is tested on the real bytes; the dot is replaced just to order two that differ.
        if (c1 == c2) {

            if (c1) {
                continue;
            }

            return 0;
        }

        /* the full stop sorts below every other printable byte */
        c1 = (c1 == '.') ? ' ' : c1;
        c2 = (c2 == '.') ? ' ' : c2;

        return (trv_int_t) c1 - (trv_int_t) c2;
    }
}

/* the order of two different bytes of file names */
static inline trv_int_t
trv_filename_order(trv_uint_t c1, trv_uint_t c2)
{
    /* "/" sorts below everything but the end of the name */
    if (c1 == 0 || c2 == 0) {
        // The end of a name is kept apart, since "/" is about to become 0 as well and would tie
        // with it.
        return (trv_int_t) c1 - (trv_int_t) c2;
    }

    c1 = (c1 == '/') ? 0 : c1;
    c2 = (c2 == '/') ? 0 : c2;

    return (trv_int_t) c1 - (trv_int_t) c2;
}

/* from the first bytes that differ in case only or lie beyond ASCII on */
__attribute__((noinline)) static trv_int_t
trv_filename_cmp_fold(const u_char *s1, const u_char *s2, size_t n)
{
    trv_uint_t c1, c2;

    while (n) {
        c1 = (trv_uint_t) *s1++;
        c2 = (trv_uint_t) *s2++;

        /* equal bytes need no case folding */
        if (c1 == c2) {

            // Equal zero bytes are the end of both names, even if n is not used up.
            if (c1) {
                n--;
                continue;
            }

            return 0;
        }

        /*
         * File names are case-insensitive here.  ASCII bytes other than
         * capitals fold to themselves in every locale, so the usual
         * mismatch (two different lower-case letters, digits or signs)
         * is settled without asking the runtime.
         */
        if (c1 >= 0x80 || c2 >= 0x80 || (c1 - 'A') < 26 || (c2 - 'A') < 26) {
            // tolower() accepts values of an unsigned char, which c1 and c2 are, having been read
            // from u_char.
            c1 = (trv_uint_t) tolower((int) c1);
            c2 = (trv_uint_t) tolower((int) c2);
        }

        // Folding may have made the two bytes equal, and the comparison then goes on.
        if (c1 == c2) {

            if (c1) {
                n--;
                continue;
            }

            return 0;
        }

        // Both bytes are folded by now, so the order does not depend on the case of the names.
        return trv_filename_order(c1, c2);
    }

    return 0;
}

/*
 * Names usually differ first in bytes that fold to themselves: those are
 * settled here without a frame, the others by the folding loop.
 */
trv_int_t
trv_filename_cmp(const u_char *s1, const u_char *s2, size_t n)
{
    trv_uint_t c1, c2;

    for (/* void */; n; s1++, s2++, n--) {
        c1 = (trv_uint_t) *s1;
        c2 = (trv_uint_t) *s2;

        if (c1 == c2) {

            if (c1) {
                continue;
            }

            return 0;
        }

        // The subtraction is unsigned, so bytes below 'A' wrap to huge values and one comparison
        // tests the whole range of capitals.
        if (c1 >= 0x80 || c2 >= 0x80 || (c1 - 'A') < 26 || (c2 - 'A') < 26) {
            // Goes on from here with the n that is left; the bytes before were equal and need no
            // second look.
            return trv_filename_cmp_fold(s1, s2, n);
        }

        return trv_filename_order(c1, c2);
    }

    return 0;
}

/* Number readers: every value type here is a signed 64-bit integer. */

static int64_t
trv_atoi64(const u_char *line, size_t n)
{
    int64_t value, cutoff, cutlim;

    // An empty field is an error, not zero.
    if (n == 0) {
        return TRV_ERROR;
    }

    // The largest value without and with its last digit: for 9223372036854775807 these are
    // 922337203685477580 and 7.
    cutoff = TRV_MAX_INT_T_VALUE / 10;
    cutlim = TRV_MAX_INT_T_VALUE % 10;

    for (value = 0; n--; line++) {
        // Signs and blanks are refused too, so a number read is zero or more.
        if (*line < '0' || *line > '9') {
            return TRV_ERROR;
        }

        // Tested before multiplying, because signed overflow is undefined. At the cutoff a next
        // digit of 7 is accepted and 8 is not.
        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return TRV_ERROR;
        }

        value = value * 10 + (*line - '0');
    }

    return value;
}

trv_int_t
trv_atoi(const u_char *line, size_t n)
{
    return (trv_int_t) trv_atoi64(line, n);
}

ssize_t
trv_atosz(const u_char *line, size_t n)
{
    return (ssize_t) trv_atoi64(line, n);
}

trv_off_t
trv_atoof(const u_char *line, size_t n)
{
    return (trv_off_t) trv_atoi64(line, n);
}

time_t
trv_atotm(const u_char *line, size_t n)
{
    return (time_t) trv_atoi64(line, n);
}

// Reads a decimal fraction as an integer scaled by 10^point: "10.5" with point 2 becomes 105 and
// then, with the missing digit filled in, 1050.
trv_int_t
trv_atofp(const u_char *line, size_t n, size_t point)
{
    trv_int_t value, cutoff, cutlim;
    trv_uint_t dot;
    size_t fraction;

    if (n == 0) {
        return TRV_ERROR;
    }

    cutoff = TRV_MAX_INT_T_VALUE / 10;
    cutlim = TRV_MAX_INT_T_VALUE % 10;

    dot = 0;
    fraction = 0;

    for (value = 0; n--; line++) {

        if (*line == '.') {
            if (dot) {
                return TRV_ERROR;
            }

            dot = 1;
            // The dot adds no digit; from here on digits count towards the fraction.
            continue;
        }

        if (*line < '0' || *line > '9') {
            return TRV_ERROR;
        }

        // More digits than point are an error rather than being rounded: "1.234" fails with point
        // 2.
        if (dot && ++fraction > point) {
            return TRV_ERROR;
        }

        if (value >= cutoff && (value > cutoff || *line - '0' > cutlim)) {
            return TRV_ERROR;
        }

        value = value * 10 + (*line - '0');
    }

    /* missing fraction digits count as zeros */
    while (fraction < point) {
        // A value equal to the cutoff may still be multiplied, as the digit added is a zero.
        if (value > cutoff) {
            return TRV_ERROR;
        }

        value *= 10;
        fraction++;
    }

    return value;
}

// Accepts both cases but no "0x" prefix, since 'x' is not a digit.
trv_int_t
trv_hextoi(const u_char *line, size_t n)
{
    u_char c, ch;
    trv_int_t value, cutoff;

    if (n == 0) {
        return TRV_ERROR;
    }

    // No limit for the last digit is needed: the largest value ends in the hex digit f, so any
    // digit fits after a value up to the cutoff.
    cutoff = TRV_MAX_INT_T_VALUE / 16;

    for (value = 0; n--; line++) {
        if (value > cutoff) {
            return TRV_ERROR;
        }

        ch = *line;

        if (ch >= '0' && ch <= '9') {
            value = value * 16 + (ch - '0');
            continue;
        }

        // Folds the letters to small ones; decimal digits have been dealt with above.
        c = (u_char) (ch | 0x20);

        if (c >= 'a' && c <= 'f') {
            value = value * 16 + (c - 'a' + 10);
            continue;
        }

        return TRV_ERROR;
    }

    return value;
}

// dst needs 2 * len bytes and gets no NUL: the byte 0xaf becomes "af".
u_char *
trv_hex_dump(u_char *dst, const u_char *src, size_t len)
{
    while (len--) {
        *dst++ = trv_hex_lower[*src >> 4];
        *dst++ = trv_hex_lower[*src++ & 0xf];
    }

    return dst;
}

/* Base64 (RFC 4648). */

static constexpr u_char trv_base64_basis[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the last two signs, which have a meaning of their own in
// URLs.
static constexpr u_char trv_base64url_basis[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* decoding tables: the value of each alphabet byte, 77 for the others */
struct trv_base64_table_t {
    u_char v[256];
};

static constexpr trv_base64_table_t
trv_base64_make_table(const u_char *basis)
{
    trv_base64_table_t t{};

    // The marker lies above 63, so it cannot be mistaken for a digit's value.
    for (unsigned c = 0; c < 256; c++) {
        t.v[c] = 77;
    }

    for (unsigned i = 0; i < 64; i++) {
        t.v[basis[i]] = (u_char) i;
    }

    return t;
}

static constexpr trv_base64_table_t trv_base64_decode_table =
    trv_base64_make_table(trv_base64_basis);
static constexpr trv_base64_table_t trv_base64url_decode_table =
    trv_base64_make_table(trv_base64url_basis);

static_assert(trv_base64_decode_table.v[(u_char) '/'] == 63 &&
                  trv_base64_decode_table.v[(u_char) '-'] == 77 &&
                  trv_base64url_decode_table.v[(u_char) '_'] == 63 &&
                  trv_base64url_decode_table.v[(u_char) '+'] == 77,
              "base64 alphabets");

// The caller allocates dst->data with 4 bytes for every 3 of input, a started group counting in
// full; dst->len is set here.
void
trv_encode_base64(trv_str_t *dst, const trv_str_t *src)
{
    trv_encode_base64_internal(dst, src, trv_base64_basis, 1);
}

// Leaves out the '=' signs, so the length of the result shows how many bytes the last group had.
void
trv_encode_base64url(trv_str_t *dst, const trv_str_t *src)
{
    trv_encode_base64_internal(dst, src, trv_base64url_basis, 0);
}

static void
trv_encode_base64_internal(trv_str_t *dst, const trv_str_t *src,
                           const u_char *basis, trv_uint_t padding)
{
    u_char *d;
    const u_char *s;
    size_t len;

    len = src->len;
    s = src->data;
    d = dst->data;

    // Regroups 3 bytes into 4 values of 6 bits: "Man" gives 19, 22, 5 and 46, written "TWFu".
    while (len > 2) {
        *d++ = basis[(s[0] >> 2) & 0x3f];
        *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
        *d++ = basis[((s[1] & 0x0f) << 2) | (s[2] >> 6)];
        *d++ = basis[s[2] & 0x3f];

        s += 3;
        len -= 3;
    }

    if (len) {
        *d++ = basis[(s[0] >> 2) & 0x3f];

        // One byte left makes two signs and two '=': "M" becomes "TQ==". Two bytes make three
        // signs and one '=': "Ma" becomes "TWE=".
        if (len == 1) {
            *d++ = basis[(s[0] & 3) << 4];
            if (padding) {
                *d++ = '=';
            }

        } else {
            *d++ = basis[((s[0] & 3) << 4) | (s[1] >> 4)];
            *d++ = basis[(s[1] & 0x0f) << 2];
        }

        // The last '=' is common to both cases; the one-byte case has written its first already.
        if (padding) {
            *d++ = '=';
        }
    }

    dst->len = (size_t) (d - dst->data);
}

trv_int_t
trv_decode_base64(trv_str_t *dst, const trv_str_t *src)
{
    return trv_decode_base64_internal(dst, src, trv_base64_decode_table.v);
}

trv_int_t
trv_decode_base64url(trv_str_t *dst, const trv_str_t *src)
{
    return trv_decode_base64_internal(dst, src, trv_base64url_decode_table.v);
}

// Takes input with or without padding, as counting ends at the first '='; what follows that sign
// is ignored. dst->data must have room for 3 bytes per 4 signs and the remainder.
static trv_int_t
trv_decode_base64_internal(trv_str_t *dst, const trv_str_t *src,
                           const u_char *basis)
{
    size_t len;
    u_char *d;
    const u_char *s;

    /* the input is checked before anything is written */
    for (len = 0; len < src->len; len++) {
        if (src->data[len] == '=') {
            break;
        }

        if (basis[src->data[len]] == 77) {
            return TRV_ERROR;
        }
    }

    // A single sign left over carries 6 bits, too few for a byte.
    if (len % 4 == 1) {
        return TRV_ERROR;
    }

    s = src->data;
    d = dst->data;

    // Joins 4 values of 6 bits into 3 bytes; the cast drops the high bits that belong to the byte
    // before.
    while (len > 3) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
        *d++ = (u_char) (basis[s[2]] << 6 | basis[s[3]]);

        s += 4;
        len -= 4;
    }

    // Two signs left make one byte, three make two: "TQ" is 19 and 16, which gives 19 * 4 + 1 =
    // 77, an "M".
    if (len > 1) {
        *d++ = (u_char) (basis[s[0]] << 2 | basis[s[1]] >> 4);
    }

    if (len > 2) {
        *d++ = (u_char) (basis[s[1]] << 4 | basis[s[2]] >> 2);
    }

    dst->len = (size_t) (d - dst->data);

    return TRV_OK;
}

/* UTF-8. */

/*
 * Decodes one multi-byte sequence at *p within n bytes. Returns the code
 * point (up to 0x1FFFFF: callers treat anything above 0x10FFFF as invalid),
 * TRV_UTF8_INVALID with *p moved past the offending byte, or
 * TRV_UTF8_INCOMPLETE with *p unmoved when the sequence is cut off by n.
 */

uint32_t
trv_utf8_decode(u_char **p, size_t n)
{
    size_t len;
    uint32_t u, i, valid;

    if (n == 0) {
        return TRV_UTF8_INCOMPLETE;
    }

    u = **p;

    // Bytes from 0xf8 up start no sequence.
    if (u >= 0xf8) {
        (*p)++;
        return TRV_UTF8_INVALID;
    }

    if (u >= 0xf0) {
        u &= 0x07;
        // The largest code point that a shorter sequence can hold; the result has to exceed it.
        valid = 0xffff;
        len = 3;

    } else if (u >= 0xe0) {
        u &= 0x0f;
        valid = 0x7ff;
        len = 2;

    } else if (u >= 0xc2) {
        u &= 0x1f;
        valid = 0x7f;
        len = 1;

    } else {
        (*p)++;
        return TRV_UTF8_INVALID;
    }

    // n is at least 1 here, so the subtraction cannot wrap.
    if (n - 1 < len) {
        return TRV_UTF8_INCOMPLETE;
    }

    (*p)++;

    while (len) {
        i = *(*p)++;

        /* only 10xxxxxx continues: a lead byte here would alias a name */
        if ((i & 0xc0) != 0x80) {
            return TRV_UTF8_INVALID;
        }

        // Six payload bits are appended per byte: 0xe2 0x82 0xac goes from 2 to 130 and ends as
        // 0x20ac.
        u = (u << 6) | (i & 0x3f);

        len--;
    }

    /* overlong forms are invalid */
    if (u > valid) {
        return u;
    }

    return TRV_UTF8_INVALID;
}

// Counts characters, not bytes: a letter followed by a two-byte sequence gives 2. Broken or
// cut-off input gives n, the byte count.
size_t
trv_utf8_length(u_char *p, size_t n)
{
    u_char c, *last;
    size_t len;

    last = p + n;

    for (len = 0; p < last; len++) {

        c = *p;

        // The shortcut is also required, because trv_utf8_decode() rejects single-byte characters.
        if (c < 0x80) {
            p++;
            continue;
        }

        if (trv_utf8_decode(&p, (size_t) (last - p)) > 0x10ffff) {
            /* not valid UTF-8: count bytes */
            return n;
        }
    }

    return len;
}

// n counts characters plus the NUL, not bytes, so dst must allow for up to four bytes per
// character. len is the number of bytes in src and bounds the multi-byte sequences; ASCII is
// copied until a NUL or until n runs out.
u_char *
trv_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len)
{
    u_char c, *next;

    if (n == 0) {
        return dst;
    }

    while (--n) {

        c = *src;

        if (c < 0x80) {

            if (c) {
                *dst++ = *src++;

                // ASCII bytes may go on when len is used up, and the count must not wrap.
                if (len) {
                    len--;
                }

                continue;
            }

            *dst = '\0';

            return dst;
        }

        // Decodes through a second pointer, so src still stands at the start of the sequence if it
        // turns out bad.
        next = src;

        if (trv_utf8_decode(&next, len) > 0x10ffff) {
            /* invalid or cut off: copy no part of it */
            break;
        }

        // The sequence is complete and valid, so its bytes are copied as a unit.
        while (src < next) {
            *dst++ = *src++;
            len--;
        }
    }

    *dst = '\0';

    return dst;
}

/* Escaping. */

struct trv_escape_map_t {
    // One bit for each of the 256 byte values.
    uint32_t w[8];
};

static constexpr bool
trv_escape_ctl_or_high(unsigned c)
{
    return c < 0x20 || c >= 0x7f;
}

static constexpr bool
trv_escape_in(const char *set, unsigned c)
{
    for (; *set; set++) {
        if ((u_char) *set == c) {
            return true;
        }
    }

    return false;
}

template <typename F>
static constexpr trv_escape_map_t
trv_escape_make_map(F escaped)
{
    trv_escape_map_t m{};

    for (unsigned c = 0; c < 256; c++) {
        if (escaped(c)) {
            // The upper three bits of the byte choose the word and the lower five the bit: '?' is
            // 0x3f, thus word 1, bit 31.
            m.w[c >> 5] |= 1u << (c & 0x1f);
        }
    }

    return m;
}

static constexpr bool
trv_escape_uri_byte(unsigned c)
{
    return trv_escape_ctl_or_high(c) || trv_escape_in(" \"#%<>?\\^`{|}", c);
}

// Indexed by the escape type, so the order must follow the TRV_ESCAPE_ constants. The sets are
// computed at compile time.
static constexpr trv_escape_map_t trv_escape_maps[] = {
    /* TRV_ESCAPE_URI */
    trv_escape_make_map(trv_escape_uri_byte),

    /* TRV_ESCAPE_ARGS */
    trv_escape_make_map([](unsigned c) {
        // Adds the signs that separate arguments or stand for a space in them.
        return trv_escape_uri_byte(c) || trv_escape_in("&+;", c);
    }),

    /* TRV_ESCAPE_URI_COMPONENT: all but the unreserved characters */
    trv_escape_make_map([](unsigned c) {
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || trv_escape_in("-._~", c));
    }),

    /* TRV_ESCAPE_HTML */
    trv_escape_make_map([](unsigned c) {
        return trv_escape_ctl_or_high(c) || trv_escape_in(" \"#%'<>\\^`{|}", c);
    }),

    /* TRV_ESCAPE_REFRESH: "}" stays as it is */
    trv_escape_make_map([](unsigned c) {
        return trv_escape_ctl_or_high(c) || trv_escape_in(" \"'<>\\^`{|~", c);
    }),

    /* TRV_ESCAPE_MEMCACHED: bytes from 0x7F stay as they are */
    trv_escape_make_map(
        [](unsigned c) { return c < 0x20 || c == ' ' || c == '%'; }),

    /* TRV_ESCAPE_MAIL_AUTH uses the memcached set */
    trv_escape_make_map(
        [](unsigned c) { return c < 0x20 || c == ' ' || c == '%'; }),

    /* TRV_ESCAPE_MAIL_XTEXT */
    trv_escape_make_map([](unsigned c) {
        // "+" introduces an escape in this encoding and so must be escaped itself.
        return trv_escape_ctl_or_high(c) || trv_escape_in(" +=", c);
    }),

    /* TRV_ESCAPE_TARGET: bytes from 0x80 stay as they are */
    trv_escape_make_map(
        [](unsigned c) { return c <= 0x20 || c == 0x7f; }),
};

static constexpr bool
trv_escape_map_has(const trv_escape_map_t &m, unsigned c)
{
    return (m.w[c >> 5] & (1u << (c & 0x1f))) != 0;
}

static_assert(trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_URI], '?') &&
                  !trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_URI], '&') &&
                  trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_ARGS], '&') &&
                  !trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_REFRESH],
                                      '}') &&
                  !trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_MEMCACHED],
                                      0x80) &&
                  trv_escape_map_has(trv_escape_maps[TRV_ESCAPE_HTML], 0x7f),
              "escape sets");

// With a NULL dst, returns how many bytes need escaping; each grows by two, so the output takes
// size + 2 * n bytes. Otherwise returns the end of the output as an integer. type indexes the
// table and must be one of its constants.
uintptr_t
trv_escape_uri(u_char *dst, const u_char *src, size_t size, trv_uint_t type)
{
    trv_uint_t n;
    const uint32_t *escape;
    // The sign before the two digits, picked by type: index 7, the mail xtext set, uses "+".
    static const u_char prefix[] = "%%%%%%%+%";

    static_assert(sizeof(trv_escape_maps) / sizeof(trv_escape_maps[0]) ==
                      TRV_ESCAPE_TARGET + 1,
                  "one set per escape type");

    escape = trv_escape_maps[type].w;

    if (dst == NULL) {

        /* the number of bytes to escape */

        n = 0;

        while (size) {
            if (escape[*src >> 5] & (1u << (*src & 0x1f))) {
                n++;
            }

            src++;
            size--;
        }

        return (uintptr_t) n;
    }

    while (size) {
        // Same test as in the counting pass, so the two agree on the size. A space becomes "%20".
        if (escape[*src >> 5] & (1u << (*src & 0x1f))) {
            *dst++ = prefix[type];
            *dst++ = trv_hex_upper[*src >> 4];
            *dst++ = trv_hex_upper[*src & 0xf];
            src++;

        } else {
            *dst++ = *src++;
        }

        size--;
    }

    return (uintptr_t) dst;
}

// Moves both pointers on, so the caller sees where the output ends and where reading stopped. The
// output is not longer than the input, which lets both be the same buffer.
void
trv_unescape_uri(u_char **dst, u_char **src, size_t size, trv_uint_t type)
{
    u_char *d, *s, ch, c, decoded;
    enum { sw_usual = 0, sw_quoted, sw_quoted_second } state;

    d = *dst;
    s = *src;

    state = sw_usual;
    decoded = 0;

    while (size--) {

        ch = *s++;

        switch (state) {

        case sw_usual:
            // The arguments begin here: the "?" is copied and the rest is left to the caller.
            if (ch == '?' &&
                (type & (TRV_UNESCAPE_URI | TRV_UNESCAPE_REDIRECT))) {
                *d++ = ch;
                goto done;
            }

            if (ch == '%') {
                state = sw_quoted;
                break;
            }

            *d++ = ch;
            break;

        case sw_quoted:

            if (ch >= '0' && ch <= '9') {
                decoded = (u_char) (ch - '0');
                state = sw_quoted_second;
                break;
            }

            // Folding is harmless at this place, as digits have been handled before.
            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'f') {
                decoded = (u_char) (c - 'a' + 10);
                state = sw_quoted_second;
                break;
            }

            /* not an escape: the "%" is dropped */
            state = sw_usual;
            *d++ = ch;
            break;

        case sw_quoted_second:

            state = sw_usual;

            if (ch >= '0' && ch <= '9') {
                // Joins the two halves: in "%41" the 4 moves up and the 1 is added, giving 0x41.
                c = (u_char) ((decoded << 4) + (ch - '0'));

            } else {
                c = (u_char) (ch | 0x20);

                if (c < 'a' || c > 'f') {
                    /* the "%", the first digit and this byte are dropped */
                    break;
                }

                c = (u_char) ((decoded << 4) + (c - 'a') + 10);
            }

            // An escaped question mark ends the path just like a plain one.
            if (type & (TRV_UNESCAPE_URI | TRV_UNESCAPE_REDIRECT)) {
                if (c == '?') {
                    *d++ = c;
                    goto done;
                }
            }

            // Controls, the space, the signs up to "%" and bytes from 0x7f must stay escaped in a
            // redirect: "%20" remains "%20".
            if ((type & TRV_UNESCAPE_REDIRECT) && (c <= '%' || c >= 0x7f)) {
                /* kept as it came */
                *d++ = '%';
                *d++ = *(s - 2);
                *d++ = *(s - 1);
                break;
            }

            *d++ = c;
            break;
        }
    }

// Input that ends inside an escape gets here with the unfinished part not written.
done:

    *dst = d;
    *src = s;
}

// Works like trv_escape_uri() in two calls, but the first returns the number of bytes added, so
// the output takes size plus that number.
uintptr_t
trv_escape_html(u_char *dst, const u_char *src, size_t size)
{
    u_char ch;
    trv_uint_t len;

    if (dst == NULL) {

        len = 0;

        while (size) {
            switch (*src++) {

            case '<':
            case '>':
                // sizeof counts the NUL and one byte is replaced, hence minus 2: "&lt;" has 4
                // characters and adds 3.
                len += sizeof("&lt;") - 2;
                break;

            case '&':
                len += sizeof("&amp;") - 2;
                break;

            case '"':
                len += sizeof("&quot;") - 2;
                break;

            default:
                break;
            }

            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        switch (ch) {

        case '<':
            *dst++ = '&';
            *dst++ = 'l';
            *dst++ = 't';
            *dst++ = ';';
            break;

        case '>':
            *dst++ = '&';
            *dst++ = 'g';
            *dst++ = 't';
            *dst++ = ';';
            break;

        case '&':
            *dst++ = '&';
            *dst++ = 'a';
            *dst++ = 'm';
            *dst++ = 'p';
            *dst++ = ';';
            break;

        case '"':
            *dst++ = '&';
            *dst++ = 'q';
            *dst++ = 'u';
            *dst++ = 'o';
            *dst++ = 't';
            *dst++ = ';';
            break;

        default:
            *dst++ = ch;
            break;
        }

        size--;
    }

    return (uintptr_t) dst;
}

// The same two-call scheme; the first call returns the growth. Quotes around the string are left
// to the caller, and bytes above 0x1f other than '"' and the backslash pass unchanged.
uintptr_t
trv_escape_json(u_char *dst, const u_char *src, size_t size)
{
    u_char ch;
    trv_uint_t len;

    if (dst == NULL) {
        len = 0;

        while (size) {
            ch = *src++;

            if (ch == '\\' || ch == '"') {
                len++;

            } else if (ch <= 0x1f) {

                switch (ch) {
                // These controls have a two-character form, so they grow by one.
                case '\n':
                case '\r':
                case '\t':
                case '\b':
                case '\f':
                    len++;
                    break;

                default:
                    // Six characters replace one byte, which adds 5.
                    len += sizeof("\\u001F") - 2;
                }
            }

            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        if (ch > 0x1f) {

            // The backslash goes first and the byte itself is copied below.
            if (ch == '\\' || ch == '"') {
                *dst++ = '\\';
            }

            *dst++ = ch;

        } else {
            *dst++ = '\\';

            switch (ch) {
            case '\n':
                *dst++ = 'n';
                break;

            case '\r':
                *dst++ = 'r';
                break;

            case '\t':
                *dst++ = 't';
                break;

            case '\b':
                *dst++ = 'b';
                break;

            case '\f':
                *dst++ = 'f';
                break;

            default:
                *dst++ = 'u';
                *dst++ = '0';
                *dst++ = '0';
                *dst++ = trv_hex_upper[ch >> 4];
                *dst++ = trv_hex_upper[ch & 0xf];
            }
        }

        size--;
    }

    return (uintptr_t) dst;
}

/* A stable insertion sort: an element moves only past greater ones. */

void
trv_sort(void *base, size_t n, size_t size,
         trv_int_t (*cmp)(const void *, const void *))
{
    u_char *b, *p, *p1, *p2;
    size_t i;
    u_char small[256];

    // Nothing to order, and for n = 0 no element is touched.
    if (n < 2 || size == 0) {
        return;
    }

    /* the common small elements need no heap scratch */
    if (size <= sizeof(small)) {
        p = small;

    } else {
        p = (u_char *) trv_alloc(size, trv_cycle->log);
        if (p == NULL) {
            // Without scratch memory the array is left in its old order, and the caller is not
            // told.
            return;
        }
    }

    b = (u_char *) base;

    for (i = 1; i < n; i++) {
        p1 = b + i * size;

        trv_memcpy(p, p1, size);

        // Elements before i are sorted already. Larger ones move up a place until the saved
        // element fits; the strict > leaves equal ones in their order. For 3, 1, 2 the passes give
        // 1, 3, 2 and then 1, 2, 3.
        for (p2 = p1; p2 > b && cmp(p2 - size, p) > 0; p2 -= size) {
            trv_memcpy(p2, p2 - size, size);
        }

        trv_memcpy(p2, p, size);
    }

    // The buffer on the stack must not go to trv_free().
    if (p != small) {
        trv_free(p);
    }
}
