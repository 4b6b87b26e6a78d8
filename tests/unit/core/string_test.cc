/*
 * Checks the string and number routines of the core library against known results: formatted
 * output, reading and writing numbers, copying, comparing, searching, base64, UTF-8, escaping and
 * sorting. Most tests keep a local table of inputs and expected results and walk it with one loop,
 * so a new case is usually one more row. Where a byte must stay untouched, the buffer is first
 * filled with '#' and looked at after the call. The tests share no state except trv_cycle, which
 * the sort test replaces for one call and puts back.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/* Formats into a large buffer; the result keeps embedded NUL bytes. */
std::string
F(const char *fmt, ...)
{
    u_char buf[512], *end;
    va_list args;

    va_start(args, fmt);
    // The length comes from the returned end pointer and not from strlen(), which would stop at a
    // NUL that %Z wrote. Output beyond the 512 bytes of buf is cut.
    end = trv_vslprintf(buf, buf + sizeof(buf), fmt, args);
    va_end(args);

    return std::string((char *) buf, (size_t) (end - buf));
}

// Wraps a C string without copying it: data points at s itself, so s must outlive the result, and
// len leaves out the terminator.
trv_str_t
S(const char *s)
{
    trv_str_t str;

    str.len = strlen(s);
    str.data = (u_char *) s;

    return str;
}

struct FormatCase {
    std::string got;
    std::string want;
};

TEST(Formatter, Conversions)
{
    trv_str_t hello = trv_string("hello");
    trv_str_t bytes = trv_string("\x01\xab");
    trv_str_t null = trv_null_string;
    trv_variable_value_t vv;

    // len is shorter than the text behind data, so %v has to stop after "var" and may not run on
    // to the NUL.
    vv.len = 3;
    vv.valid = 1;
    vv.no_cacheable = 0;
    vv.not_found = 0;
    vv.escape = 0;
    vv.data = (u_char *) "varvalue";

    // Arguments are read by the conversion letter alone, so each cast must give the type its
    // format expects. The width of %05d covers the digits only, so -42 prints six characters. %.3f
    // turns 1.9996 into 1999.6 thousandths, rounds to 2000 and so prints 2.000. Without a
    // precision %f drops the fraction, and 2.5 prints 2. An integer part beyond 64 bits, as in
    // 1e30, stops at 18446744073709551615. %mi pads to 20 places and %muA to 11. An unknown letter
    // such as q is printed as it is.
    const FormatCase cases[] = {
        /* integers: the width counts digits only, the sign comes first */
        {F("%05d", -42), "-00042"},
        {F("%5d", -42), "-   42"},
        {F("%d", INT32_MIN), "-2147483648"},
        {F("%ud", UINT32_MAX), "4294967295"},
        {F("%Xd", 255), "FF"},
        {F("%xd", 255), "ff"},
        {F("%04Xd", 255), "00FF"},
        {F("%L", INT64_MIN), "-9223372036854775808"},
        {F("%uL", UINT64_MAX), "18446744073709551615"},
        {F("%xL", (uint64_t) 0xdeadbeefcafeULL), "deadbeefcafe"},
        {F("%D", (int32_t) INT32_MIN), "-2147483648"},
        {F("%uD", (uint32_t) 7), "7"},
        {F("%l", (int32_t) -1), "-1"},
        {F("%ul", (uint32_t) 4000000000u), "4000000000"},
        {F("%O", (trv_off_t) -5), "-5"},
        {F("%O", (trv_off_t) INT64_MAX), "9223372036854775807"},
        {F("%T", (time_t) 1234567890), "1234567890"},
        {F("%P", (uint32_t) UINT32_MAX), "4294967295"},
        {F("%M", (uint64_t) -1), "-1"},
        {F("%M", (uint64_t) 1500), "1500"},
        {F("%z", (ssize_t) -1), "-1"},
        {F("%uz", (size_t) SIZE_MAX), "18446744073709551615"},
        {F("%i", (trv_int_t) -7), "-7"},
        {F("%ui", (trv_uint_t) 7), "7"},
        {F("%mi", (trv_int_t) 5), std::string(19, ' ') + "5"},
        {F("%0mi", (trv_int_t) 5), std::string(19, '0') + "5"},
        {F("%0muA", (trv_atomic_uint_t) 7), "00000000007"},
        {F("%A", (trv_atomic_int_t) -3), "-3"},
        {F("%p", (void *) 0x1234abcd), "000000001234ABCD"},

        /* doubles: rounding carries into the integer part */
        {F("%.3f", 1.9996), "2.000"},
        {F("%f", 2.5), "2"},
        {F("%.2f", -3.14159), "-3.14"},
        {F("%05.1f", 3.25), "00003.3"},
        {F("%.3f", 0.0005), "0.001"},
        {F("%.1f", 1e30), "18446744073709551615.0"},

        /* strings ignore the width */
        {F("%V", &hello), "hello"},
        {F("%5V", &hello), "hello"},
        {F("[%V]", &null), "[]"},
        {F("%xV", &bytes), "01ab"},
        {F("%XV", &bytes), "01AB"},
        {F("%v", &vv), "var"},
        {F("%s", "abc"), "abc"},
        {F("%*s", (size_t) 3, "abcdef"), "abc"},
        {F("%*s|%s", (size_t) 2, "xyz", "tail"), "xy|tail"},
        {F("%x*s", (size_t) 2, "\xff\x10zz"), "ff10"},

        /* single bytes */
        {F("%c", 'A' + 256), "A"},
        {F("a%Zb"), std::string("a\0b", 3)},
        {F("%N"), "\r\n"},
        {F("100%%"), "100%"},
        {F("%q"), "q"},
        {F("%uq"), "q"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

/* Output never passes last; what does not fit is cut. */
TEST(Formatter, CutAtLast)
{
    struct Case {
        size_t room;
        const char *fmt;
        std::string want;
    };

    trv_str_t long_str = trv_string("abcdefgh");
    trv_str_t two = trv_string("\xff\xff");

    // The text is what the full output would be, cut at room. A hex pair is not split: two 0xff
    // bytes in 3 places give "ff" and leave the third unused. Rounding comes before the cut, so
    // 1.9996 in 4 places is "2.00", from "2.000".
    const Case cases[] = {
        {4, "%V", "abcd"},   {3, "%xV", "ff"},
        {1, "%N", "\r"},     {3, "%05d", "-00"},
        {2, "%s", "ab"},     {5, "ab%xV", "abff"},
        {4, "%.3f", "2.00"}, {1, "%p", "0"},
        {0, "abc", ""},      {16, "%p", "0000000000000000"},
    };

    for (const auto &c : cases) {
        u_char buf[64], *end;

        // room is at most 16, well inside buf, so buf[c.room] always exists and still holds '#'
        // unless the formatter wrote past last.
        memset(buf, '#', sizeof(buf));

        std::string fmt = c.fmt;

        // Variable arguments cannot be kept in the table, so the format text picks them. A row
        // with a new format needs its own branch, or it lands in the last one, which passes no
        // argument.
        if (fmt == "%V") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, &long_str);
        } else if (fmt == "%xV" || fmt == "ab%xV") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, &two);
        } else if (fmt == "%05d") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, -42);
        } else if (fmt == "%s") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, "abcdef");
        } else if (fmt == "%.3f") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, 1.9996);
        } else if (fmt == "%p") {
            end = trv_slprintf(buf, buf + c.room, c.fmt, (void *) 0);
        } else {
            end = trv_slprintf(buf, buf + c.room, c.fmt);
        }

        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), c.want)
            << c.fmt << " in " << c.room;
        EXPECT_EQ(buf[c.room], '#') << c.fmt << " wrote past last";
    }
}

TEST(Formatter, SnprintfAndSprintf)
{
    u_char buf[32];

    // The limit counts output bytes only: "key-12345" is cut to the five bytes "key-1", with no
    // place given up for a terminator.
    u_char *end = trv_snprintf(buf, 5, "%s-%d", "key", 12345);
    EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), "key-1");

    trv_str_t port = S("port");
    // %Z writes a NUL that belongs to the output, so the expected string is built with an explicit
    // length: 7 characters and the NUL make 8.
    end = trv_sprintf(buf, "%V:%ui%Z", &port, (trv_uint_t) 80);
    EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)),
              std::string("port:80\0", 8));
}

/* the hot-path number writer agrees with the formatter */
TEST(Formatter, WriteUintMatchesSprintf)
{
    /* with inner zeros where wide (64-bit) and narrow steps meet, too */
    const uint64_t values[] = {0,
                               7,
                               9,
                               10,
                               99,
                               100,
                               101,
                               1024,
                               65535,
                               4294967295ULL,
                               4294967296ULL,
                               4294967301ULL,
                               9999999999ULL,
                               100000000005ULL,
                               18446744073709551516ULL,
                               10000000000000000000ULL,
                               18446744073709551615ULL};

    /* every place where a digit is added, in decimal and in hex */
    std::vector<uint64_t> all(std::begin(values), std::end(values));
    for (uint64_t p = 10; p <= 10000000000000000000ULL; p *= 10) {
        all.insert(all.end(), {p - 1, p});
        // 10000000000000000000 is the largest power of ten in 64 bits. Multiplying once more would
        // wrap around to a smaller number and the loop condition could still hold, so the loop
        // leaves before that.
        if (p > UINT64_MAX / 10) {
            break;
        }
    }
    // Pairs such as 15 and 16 or 255 and 256 lie on both sides of a new hex digit; the loop ends
    // at bit 63, the highest there is.
    for (int b = 1; b < 64; b++) {
        all.insert(all.end(), {(1ULL << b) - 1, 1ULL << b});
    }

    for (uint64_t v : all) {
        // The hex argument selects the form: 0 is decimal, 1 is hex in small letters and 2 is hex
        // in capitals.
        const struct {
            trv_uint_t hex;
            const char *fmt;
        } forms[] = {{0, "%uL"}, {1, "%xL"}, {2, "%XL"}};

        for (const auto &f : forms) {
            // The spare byte lets the longest number still be followed by a '#', which the check
            // on *g reads.
            u_char got[TRV_INT64_LEN + 1], want[TRV_INT64_LEN + 1];
            memset(got, '#', sizeof(got));
            u_char *g = trv_write_uint(got, v, f.hex);
            u_char *w = trv_sprintf(want, f.fmt, v);
            EXPECT_EQ(std::string((char *) got, g - got),
                      std::string((char *) want, w - want))
                << v << " " << f.fmt;
            EXPECT_EQ(*g, '#') << v << " " << f.fmt;
        }

        /* and with the standard library, for the decimal form */
        u_char dec[TRV_INT64_LEN];
        u_char *d = trv_write_uint(dec, v, 0);
        EXPECT_EQ(std::string((char *) dec, d - dec), std::to_string(v)) << v;
    }
}

TEST(Strings, CopyAndCase)
{
    u_char buf[16];

    /* trv_cpystrn: at most n - 1 bytes, always terminated */
    memset(buf, '#', sizeof(buf));
    // A size of 0 leaves no room even for the terminator, so nothing is written and the
    // destination comes back unchanged.
    EXPECT_EQ(trv_cpystrn(buf, (u_char *) "abcdef", 0), buf);
    EXPECT_EQ(buf[0], '#');

    EXPECT_EQ(trv_cpystrn(buf, (u_char *) "abcdef", 1), buf);
    EXPECT_EQ(buf[0], '\0');

    // The result points at the terminator, here after three copied bytes, so a caller can append
    // there or subtract to get the length.
    EXPECT_EQ(trv_cpystrn(buf, (u_char *) "abcdef", 4), buf + 3);
    EXPECT_STREQ((char *) buf, "abc");

    memset(buf, '#', sizeof(buf));
    // The copy stops after the source's own terminator. buf[3] keeps its '#', so the rest is not
    // padded with zeros as strncpy() would do.
    EXPECT_EQ(trv_cpystrn(buf, (u_char *) "ab", 10), buf + 2);
    EXPECT_STREQ((char *) buf, "ab");
    EXPECT_EQ(buf[3], '#');

    // Only ASCII capitals are changed; '-' and the byte 0xc4 pass through.
    trv_strlow(buf, (u_char *) "AbC-Z\xc4", 6);
    EXPECT_EQ(std::string((char *) buf, 6), "abc-z\xc4");

    // A NUL inside the limit ends the count at 3; without one the limit itself is the result, and
    // bytes after it need not be readable.
    EXPECT_EQ(trv_strnlen((u_char *) "abc\0def", 7), 3u);
    EXPECT_EQ(trv_strnlen((u_char *) "abcdef", 4), 4u);

    u_char text[] = "a,b";
    EXPECT_EQ(trv_strlchr(text, text + 3, ','), text + 1);
    // The end pointer is exclusive: this range holds only the 'a', so the comma right behind it is
    // not found.
    EXPECT_EQ(trv_strlchr(text, text + 1, ','), nullptr);

    u_char hex[8];
    // Two digits for each byte, so three bytes end at hex + 6.
    EXPECT_EQ(trv_hex_dump(hex, (u_char *) "\x00\xff\x10", 3), hex + 6);
    EXPECT_EQ(std::string((char *) hex, 6), "00ff10");

    u_char secret[4] = {1, 2, 3, 4};
    trv_explicit_memzero(secret, sizeof(secret));
    // The OR of the four bytes is 0 only if every one of them was cleared.
    EXPECT_EQ(secret[0] | secret[1] | secret[2] | secret[3], 0);
}

// Reduces a comparison result to -1, 0 or 1, since the size of the difference is not part of what
// is tested: 5 gives 1 - 0 = 1 and -3 gives 0 - 1 = -1.
int
sign(trv_int_t v)
{
    return (v > 0) - (v < 0);
}

TEST(Strings, Comparisons)
{
    struct Case {
        trv_int_t got;
        int want; /* the sign */
    };

    // Rows are chosen where a simple byte compare would answer differently. In ASCII '-' (0x2d) is
    // below '.' (0x2e) and '/' (0x2f), yet the DNS and file name orders put the last two first.
    // 0xe4 and 0xc4 differ only in bit 0x20, like a letter pair, and must stay different. Going
    // backwards over 3 bytes of "zabx" and "aaby", 'b' and 'a' match and 'z' against 'a' decides.
    // "Za" against "zB" folds to equal first letters, then 'a' is below 'b'.
    const Case cases[] = {
        {trv_strcasecmp((u_char *) "abc", (u_char *) "ABC"), 0},
        {trv_strcasecmp((u_char *) "a", (u_char *) "B"), -1},
        {trv_strcasecmp((u_char *) "ab", (u_char *) "a"), 1},
        /* only ASCII letters fold */
        {trv_strcasecmp((u_char *) "\xe4", (u_char *) "\xc4"), 1},
        {trv_strncasecmp((u_char *) "abcX", (u_char *) "ABCy", 3), 0},
        {trv_strncasecmp((u_char *) "abcX", (u_char *) "ABCy", 4), -1},
        {trv_strncasecmp((u_char *) "ab", (u_char *) "AB", 10), 0},
        /* backwards: the last differing byte decides */
        {trv_rstrncmp((u_char *) "xabc", (u_char *) "yabd", 4), -1},
        {trv_rstrncmp((u_char *) "zabx", (u_char *) "aaby", 3), 1},
        {trv_rstrncmp((u_char *) "abcx", (u_char *) "abcy", 3), 0},
        {trv_rstrncasecmp((u_char *) "abc", (u_char *) "ABC", 3), 0},
        {trv_rstrncasecmp((u_char *) "abd", (u_char *) "ABC", 3), 1},
        {trv_memn2cmp((u_char *) "ab", (u_char *) "abc", 2, 3), -1},
        {trv_memn2cmp((u_char *) "abc", (u_char *) "ab", 3, 2), 1},
        {trv_memn2cmp((u_char *) "abc", (u_char *) "abc", 3, 3), 0},
        {trv_memn2cmp((u_char *) "b", (u_char *) "abc", 1, 3), 1},
        {trv_memn2cmp(nullptr, nullptr, 0, 0), 0},
        /* the full stop sorts below every other printable byte */
        {trv_dns_strcmp((u_char *) "a.b", (u_char *) "a-b"), -1},
        {trv_dns_strcmp((u_char *) "A.B", (u_char *) "a.b"), 0},
        {trv_dns_strcmp((u_char *) "a", (u_char *) "a."), -1},
        /* "/" sorts below everything but the end of the name */
        {trv_filename_cmp((u_char *) "a/b", (u_char *) "a-b", 3), -1},
        {trv_filename_cmp((u_char *) "a/b", (u_char *) "a b", 3), -1},
        {trv_filename_cmp((u_char *) "ABC", (u_char *) "abc", 3), 0},
        {trv_filename_cmp((u_char *) "a/", (u_char *) "a", 2), 1},
        {trv_filename_cmp((u_char *) "abX", (u_char *) "abY", 2), 0},
        /* only capitals fold: the bytes beside them compare as they are */
        {trv_filename_cmp((u_char *) "Z", (u_char *) "z", 1), 0},
        {trv_filename_cmp((u_char *) "Za", (u_char *) "zB", 2), -1},
        {trv_filename_cmp((u_char *) "@", (u_char *) "`", 1), -1},
        {trv_filename_cmp((u_char *) "[", (u_char *) "z", 1), -1},
        {trv_filename_cmp((u_char *) "x9", (u_char *) "xA", 2), -1},
        /* the first difference after equal bytes, folding or not */
        {trv_filename_cmp((u_char *) "/1k.bin", (u_char *) "/ret", 4), -1},
        {trv_filename_cmp((u_char *) "/ret", (u_char *) "/1k.bin", 4), 1},
        {trv_filename_cmp((u_char *) "/aBc", (u_char *) "/abd", 4), -1},
        {trv_filename_cmp((u_char *) "/abD", (u_char *) "/abc", 4), 1},
        {trv_filename_cmp((u_char *) "/ab/", (u_char *) "/abc", 4), -1},
        {trv_filename_cmp((u_char *) "/abc", (u_char *) "/ab", 4), 1},
        {trv_filename_cmp((u_char *) "/ab", (u_char *) "/ab/", 4), -1},
        {trv_filename_cmp((u_char *) "/ab\xc3\xa9", (u_char *) "/ab\xc3\x89",
                          5),
         1},
        {trv_filename_cmp((u_char *) "/ab", (u_char *) "/ab", 9), 0},
    };

    // The compare functions already ran while the table was built, so a failure can only be traced
    // to its row by this index.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(sign(cases[i].got), cases[i].want) << "case " << i;
    }
}

// The word-wise compare of short strings against memcmp(), for every length
// up to a few words and a difference at every place; the strings are heap
// pieces of their exact lengths, so a read past either end is caught.
TEST(Strings, ShortEqualAgreesWithMemcmp)
{
    for (size_t len = 0; len <= 40; len++) {
        // For length 0 one byte is allocated, so both pointers still refer to separate live
        // storage.
        std::unique_ptr<u_char[]> a(new u_char[len + (len == 0)]);
        std::unique_ptr<u_char[]> b(new u_char[len + (len == 0)]);

        for (size_t i = 0; i < len; i++) {
            // 7 and 26 have no common factor, so a letter comes back only after 26 places. The
            // sequence starts a, h, o, and bytes compared at a wrong offset would not match by
            // chance.
            a[i] = b[i] = (u_char) ('a' + (i * 7) % 26);
        }

        EXPECT_TRUE(trv_short_equal(a.get(), b.get(), len)) << len;

        for (size_t d = 0; d < len; d++) {
            // The lowest bit, the one that separates small letters from capitals, and the highest:
            // a compare that folds case or drops the top bit would miss one of them.
            for (u_char bit : {0x01, 0x20, 0x80}) {
                b[d] ^= bit;
                EXPECT_EQ(trv_short_equal(a.get(), b.get(), len),
                          memcmp(a.get(), b.get(), len) == 0)
                    << len << " " << d;
                // States the answer outright: one flipped bit makes the strings differ, whatever
                // the check against memcmp() says.
                EXPECT_FALSE(trv_short_equal(a.get(), b.get(), len));
                // Flipping the same bit again restores the byte, so each round starts from equal
                // strings and has a single difference.
                b[d] ^= bit;
            }
        }
    }
}

TEST(Strings, Searches)
{
    u_char text[] = "Hello World";

    EXPECT_EQ(trv_strnstr(text, "Wor", 11), text + 6);
    // The whole match must lie within the first n bytes. "Wor" starts at 6 and ends at 9, so 8 is
    // too short and 9 is just enough.
    EXPECT_EQ(trv_strnstr(text, "Wor", 8), nullptr);
    EXPECT_EQ(trv_strnstr(text, "Wor", 9), text + 6);
    EXPECT_EQ(trv_strnstr(text, "xyz", 11), nullptr);
    // An empty needle matches at the start.
    EXPECT_EQ(trv_strnstr(text, "", 11), text);

    /* the needle length is given minus one */
    EXPECT_EQ(trv_strstrn(text, "ll", 1), text + 2);
    // Four characters are passed as 3. A count one too high would take the terminator of the
    // literal into the search.
    EXPECT_EQ(trv_strstrn(text, "lo W", 3), text + 3);
    EXPECT_EQ(trv_strstrn(text, "LL", 1), nullptr);
    EXPECT_EQ(trv_strcasestrn(text, "LL", 1), text + 2);
    EXPECT_EQ(trv_strcasestrn(text, "wORLD", 4), text + 6);
    // The needle is longer than what is left of the text after the 'W', so the search has to end
    // at the terminator.
    EXPECT_EQ(trv_strcasestrn(text, "worlds", 5), nullptr);

    /* a match must start before last - n */
    EXPECT_EQ(trv_strlcasestrn(text, text + 5, (u_char *) "LO", 1), text + 3);
    // With n = 1 the limit is last - 1. For last = text + 5 that is text + 4, and the match at 3
    // lies before it; here it is text + 3, so the same match is refused.
    EXPECT_EQ(trv_strlcasestrn(text, text + 4, (u_char *) "LO", 1), nullptr);
    EXPECT_EQ(trv_strlcasestrn(text, text + 11, (u_char *) "D", 0), text + 10);
}

TEST(Numbers, Readers)
{
    struct Case {
        const char *text;
        trv_int_t atoi, hextoi;
    };

    // Anything but digits makes the whole text an error: a sign, a blank, a 0x prefix or no text
    // at all. Values above the signed maximum are errors too and do not wrap, which is why
    // 9223372036854775807 is read and the next number is not. The same text can pass in one base
    // only: 8000000000000000 is small in decimal, while in hex it is one above the maximum.
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 42, 0x42},
        {"9223372036854775807", TRV_MAX_INT_T_VALUE, TRV_ERROR},
        {"9223372036854775808", TRV_ERROR, TRV_ERROR},
        {"99999999999999999999", TRV_ERROR, TRV_ERROR},
        {"", TRV_ERROR, TRV_ERROR},
        {"+1", TRV_ERROR, TRV_ERROR},
        {"1 ", TRV_ERROR, TRV_ERROR},
        {"-1", TRV_ERROR, TRV_ERROR},
        {"aB", TRV_ERROR, 0xab},
        {"7fffffffffffffff", TRV_ERROR, TRV_MAX_INT_T_VALUE},
        {"7FFFFFFFFFFFFFFFF", TRV_ERROR, TRV_ERROR},
        {"8000000000000000", 8000000000000000, TRV_ERROR},
        {"0x1", TRV_ERROR, TRV_ERROR},
        {"g", TRV_ERROR, TRV_ERROR},
    };

    for (const auto &c : cases) {
        size_t n = strlen(c.text);

        EXPECT_EQ(trv_atoi((u_char *) c.text, n), c.atoi) << c.text;
        // The decimal readers for the other types share the expected value, so they must also
        // agree on where a number becomes too large.
        EXPECT_EQ(trv_atosz((u_char *) c.text, n), (ssize_t) c.atoi);
        EXPECT_EQ(trv_atoof((u_char *) c.text, n), (trv_off_t) c.atoi);
        EXPECT_EQ(trv_atotm((u_char *) c.text, n), (time_t) c.atoi);
        EXPECT_EQ(trv_hextoi((u_char *) c.text, n), c.hextoi) << c.text;
    }

    /* only the first n bytes count */
    EXPECT_EQ(trv_atoi((u_char *) "123x", 3), 123);
}

TEST(Numbers, FixedPoint)
{
    struct Case {
        const char *text;
        // The number of decimal places that the result carries as an integer, so the text is
        // scaled by ten to this power.
        size_t point;
        trv_int_t want;
    };

    // "1.5" with 3 places is 1.5 * 1000 = 1500, and missing places are filled with zeros. More
    // fraction digits than places are an error, not rounded. The limit applies to the scaled
    // value: 922337203685477580.7 with one place is exactly the maximum, .8 is one too many, and
    // 92233720368547758 fits by itself but not after * 1000.
    const Case cases[] = {
        {"1.5", 3, 1500},
        {"1.2345", 3, TRV_ERROR},
        {"1.2.3", 3, TRV_ERROR},
        {"10", 2, 1000},
        {"5", 0, 5},
        {"5.", 1, 50},
        {".5", 1, 5},
        {"0.75", 2, 75},
        {"", 2, TRV_ERROR},
        {"1,5", 2, TRV_ERROR},
        {"922337203685477580.7", 1, TRV_MAX_INT_T_VALUE},
        {"922337203685477580.8", 1, TRV_ERROR},
        {"92233720368547758", 3, TRV_ERROR},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(trv_atofp((u_char *) c.text, strlen(c.text), c.point), c.want)
            << c.text << " with " << c.point;
    }
}

TEST(Base64, Encode)
{
    struct Case {
        std::string in, std, url;
    };

    // The URL form leaves out the padding and uses '-' and '_' for '+' and '/'. The bytes fb ff
    // split into the six-bit values 62, 63 and 60, the last filled up with two zero bits, which
    // gives "+/8" or "-_8".
    const Case cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ"},
        {"ab", "YWI=", "YWI"},
        {"abc", "YWJj", "YWJj"},
        {"abcd", "YWJjZA==", "YWJjZA"},
        {"\xfb\xff", "+/8=", "-_8"},
    };

    for (const auto &c : cases) {
        u_char buf[64];
        trv_str_t src = {c.in.size(), (u_char *) c.in.data()};
        // The encoder writes into storage that the caller provides through data, and it sets len
        // itself.
        trv_str_t dst = {0, buf};

        trv_encode_base64(&dst, &src);
        EXPECT_EQ(std::string((char *) dst.data, dst.len), c.std);
        // Callers can size a buffer with this macro, so the real output may not be longer.
        EXPECT_LE(dst.len, trv_base64_encoded_length(src.len));

        // Cleared so that a length left by the first encoder cannot pass for the result of the
        // second.
        dst.len = 0;
        trv_encode_base64url(&dst, &src);
        EXPECT_EQ(std::string((char *) dst.data, dst.len), c.url);
    }
}

TEST(Base64, Decode)
{
    struct Case {
        std::string in;
        trv_int_t std_rc;
        trv_int_t url_rc;
        // Compared only after a successful decode; rows that expect an error in both forms leave
        // it empty.
        std::string out;
    };

    // Padding is optional, so "YWJ" and "YWI=" both decode. One character left over after groups
    // of four is an error, because its 6 bits do not fill a byte: "Y" and "YWJjZ" fail. Each form
    // refuses the two special characters of the other. The row with a NUL inside needs its
    // explicit length, or the string would end there.
    const Case cases[] = {
        {"YWJj", TRV_OK, TRV_OK, "abc"},
        {"YWJ", TRV_OK, TRV_OK, "ab"},
        {"YWI=", TRV_OK, TRV_OK, "ab"},
        {"", TRV_OK, TRV_OK, ""},
        /* bytes after the first "=" are not looked at */
        {"YW==garbage!", TRV_OK, TRV_OK, "a"},
        {"Y", TRV_ERROR, TRV_ERROR, ""},
        {"YWJjZ", TRV_ERROR, TRV_ERROR, ""},
        {"YW J", TRV_ERROR, TRV_ERROR, ""},
        {"YW\n", TRV_ERROR, TRV_ERROR, ""},
        {std::string("YW\0J", 4), TRV_ERROR, TRV_ERROR, ""},
        {"-_8", TRV_ERROR, TRV_OK, "\xfb\xff"},
        {"+/8", TRV_OK, TRV_ERROR, "\xfb\xff"},
        {"\x80YWJ", TRV_ERROR, TRV_ERROR, ""},
    };

    for (const auto &c : cases) {
        trv_str_t src = {c.in.size(), (u_char *) c.in.data()};

        for (int url = 0; url < 2; url++) {
            u_char buf[64];
            // An arbitrary length that no row can produce, so the check after a failure shows that
            // len was left alone.
            trv_str_t dst = {12345, buf};

            memset(buf, '#', sizeof(buf));

            trv_int_t rc = url ? trv_decode_base64url(&dst, &src)
                               : trv_decode_base64(&dst, &src);
            trv_int_t want = url ? c.url_rc : c.std_rc;

            EXPECT_EQ(rc, want) << c.in << (url ? " (url)" : "");

            if (rc == TRV_OK) {
                EXPECT_EQ(std::string((char *) dst.data, dst.len), c.out);
                EXPECT_LE(dst.len, trv_base64_decoded_length(src.len));

            } else {
                /* nothing is written for invalid input */
                EXPECT_EQ(buf[0], '#');
                EXPECT_EQ(dst.len, 12345u);
            }
        }
    }
}

TEST(Utf8, Decode)
{
    struct Case {
        std::string in;
        size_t n; /* 0: the whole input */
        uint32_t want;
        // How many bytes the decoder moved p forward, which is also checked for invalid input,
        // since a caller goes on from there.
        size_t advance;
    };

    // C3 A4 gives 3 * 64 + 0x24 = 0xe4. C0 and C1 are refused at the first byte, while the longer
    // overlong forms are read to their end before they are refused. A bad continuation byte is
    // consumed together with the bytes before it, so E2 41 moves p by 2. Incomplete input moves
    // nothing, which lets a caller try again from the same place with more bytes.
    const Case cases[] = {
        {"\xc3\xa4", 0, 0xe4, 2},
        {"\xe2\x82\xac", 0, 0x20ac, 3},
        {"\xf0\x9f\x98\x80", 0, 0x1f600, 4},
        /* surrogates are not rejected here */
        {"\xed\xa0\x80", 0, 0xd800, 3},
        /* above Unicode: returned, callers reject it */
        {"\xf4\x90\x80\x80", 0, 0x110000, 4},
        /* overlong forms */
        {"\xc0\x80", 0, TRV_UTF8_INVALID, 1},
        {"\xc1\xbf", 0, TRV_UTF8_INVALID, 1},
        {"\xe0\x80\x80", 0, TRV_UTF8_INVALID, 3},
        {"\xf0\x80\x80\x80", 0, TRV_UTF8_INVALID, 4},
        /* bad first or continuation bytes */
        {"\xf8\x88\x80\x80\x80", 0, TRV_UTF8_INVALID, 1},
        {"\x80", 0, TRV_UTF8_INVALID, 1},
        {"\xe2\x41\xac", 0, TRV_UTF8_INVALID, 2},
        /* a lead byte is no continuation: C3 FC must not alias C3 BC */
        {"\xc3\xfc", 0, TRV_UTF8_INVALID, 2},
        {"\xc3\xc3", 0, TRV_UTF8_INVALID, 2},
        {"\xe2\x82\xec", 0, TRV_UTF8_INVALID, 3},
        {"\xf0\x9f\xd8\x80", 0, TRV_UTF8_INVALID, 3},
        /* cut off by n: p stays */
        {"\xe2\x82", 2, TRV_UTF8_INCOMPLETE, 0},
        {"\xe2\x82\xac", 2, TRV_UTF8_INCOMPLETE, 0},
        {"\xc3\xa4", 1, TRV_UTF8_INCOMPLETE, 0},
    };

    for (const auto &c : cases) {
        u_char *start = (u_char *) c.in.data();
        u_char *p = start;

        uint32_t got = trv_utf8_decode(&p, c.n ? c.n : c.in.size());

        EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
        EXPECT_EQ((size_t) (p - start), c.advance)
            << testing::PrintToString(c.in);
    }
}

TEST(Utf8, LengthAndCopy)
{
    // Six bytes hold characters of 1, 2 and 3 bytes, so the length is 3.
    EXPECT_EQ(trv_utf8_length((u_char *) "a\xc3\xa4\xe2\x82\xac", 6), 3u);
    /* not UTF-8: the byte count */
    EXPECT_EQ(trv_utf8_length((u_char *) "\377ab", 3), 3u);
    EXPECT_EQ(trv_utf8_length((u_char *) "a\xe2\x82", 3), 3u);
    // Well formed, but 0x110000 is above the last Unicode character, so the text counts as not
    // UTF-8 and the 4 bytes are returned.
    EXPECT_EQ(trv_utf8_length((u_char *) "\xf4\x90\x80\x80", 4), 4u);

    struct Case {
        std::string src;
        // n counts characters and includes the terminator, while len counts the bytes of the
        // source.
        size_t n, len;
        std::string want;
    };

    // With n = 3 two characters are copied, which here are 1 + 3 = 4 bytes. The octal escapes and
    // the split literal are needed because a hex escape runs on over following hex digits: \xac
    // before a 'b' would be read as one larger number.
    const Case cases[] = {
        /* at most n - 1 whole characters */
        {"a\342\202\254b", 3, 5, "a\xe2\x82\xac"},
        {"a\342\202\254b", 10, 5, "a\342\202\254b"},
        /* a character cut off by len is not copied */
        {"a\xe2\x82\xac", 10, 3, "a"},
        /* an invalid sequence ends the copy */
        {"ab\xc0\x80"
         "cd",
         10, 6, "ab"},
        {"a\xf4\x90\x80\x80", 10, 5, "a"},
        {"", 10, 0, ""},
    };

    for (const auto &c : cases) {
        u_char buf[32];
        std::string src = c.src; /* terminated by the std::string */

        memset(buf, '#', sizeof(buf));
        u_char *end = trv_utf8_cpystrn(buf, (u_char *) src.c_str(), c.n, c.len);

        // The result points at the terminator, which is written for every row, also when the copy
        // ends early or the source is empty.
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), c.want)
            << testing::PrintToString(c.src);
    }

    u_char one[1] = {'#'};
    // With n = 0 there is no room for a terminator either, so the byte must stay as it was.
    EXPECT_EQ(trv_utf8_cpystrn(one, (u_char *) "abc", 0, 3), one);
    EXPECT_EQ(one[0], '#');
}

std::string
escape_uri(const std::string &in, trv_uint_t type)
{
    u_char buf[256];

    // With no destination trv_escape_uri only counts the bytes to escape. Each one grows from 1 to
    // 3 bytes, so the output is in.size() + 2 * n long: "/a b?c#d" has 8 bytes, 3 of them escaped,
    // and gives 14. buf has to hold that, as the second call gets no limit.
    uintptr_t n =
        trv_escape_uri(nullptr, (u_char *) in.data(), in.size(), type);
    u_char *end =
        (u_char *) trv_escape_uri(buf, (u_char *) in.data(), in.size(), type);

    EXPECT_EQ(in.size() + 2 * n, (size_t) (end - buf)) << in;

    return std::string((char *) buf, (size_t) (end - buf));
}

TEST(Escape, Uri)
{
    struct Case {
        std::string in;
        trv_uint_t type;
        std::string want;
    };

    // The type decides which bytes are escaped. '?' goes in all three URI types shown with it, or
    // would end the path, but '&' and '+' only in arguments, and '/' only in a component. The
    // memcached type keeps bytes from 0x80 up. The xtext type writes '+' where the others write
    // '%', which makes '+' itself one of the bytes to escape.
    const Case cases[] = {
        {"/a b?c#d", TRV_ESCAPE_URI, "/a%20b%3Fc%23d"},
        {"a&b=c;d+e", TRV_ESCAPE_URI, "a&b=c;d+e"},
        {"a b?&+;", TRV_ESCAPE_ARGS, "a%20b%3F%26%2B%3B"},
        {"a-b_c.d~e/f", TRV_ESCAPE_URI_COMPONENT, "a-b_c.d~e%2Ff"},
        {"\x7f\xff", TRV_ESCAPE_URI, "%7F%FF"},
        {"'<x>'", TRV_ESCAPE_HTML, "%27%3Cx%3E%27"},
        {"{}~", TRV_ESCAPE_REFRESH, "%7B}%7E"},
        {"\x80 %\x01", TRV_ESCAPE_MEMCACHED, "\x80%20%25%01"},
        {"a b", TRV_ESCAPE_MAIL_AUTH, "a%20b"},
        {"a+b=c d\xff", TRV_ESCAPE_MAIL_XTEXT, "a+2Bb+3Dc+20d+FF"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(escape_uri(c.in, c.type), c.want);
    }
}

TEST(Escape, Unescape)
{
    struct Case {
        std::string in;
        trv_uint_t type;
        std::string want;
        // How far the source pointer moved; it is less than the input when the call stops at a
        // question mark.
        size_t consumed;
    };

    // Broken escapes lose characters but are not errors: "%zz" drops the '%' and keeps "zz", "%4z"
    // disappears, and a cut "%2" at the end is swallowed. The URI and redirect types stop right
    // behind a question mark, also one written as %3f, and still put it in the output. So "a?b%41"
    // consumes 2 bytes there and 6 with type 0.
    const Case cases[] = {
        {"%41%2", 0, "A", 5},
        {"%zz", 0, "zz", 3},
        {"%4z", 0, "", 3},
        {"a%2fb%2F", 0, "a/b/", 8},
        {"a?b%41", 0, "a?bA", 6},
        {"a?b%41", TRV_UNESCAPE_URI, "a?", 2},
        {"a%3fb", TRV_UNESCAPE_URI, "a?", 4},
        {"%0D%41", TRV_UNESCAPE_URI, "\rA", 6},
        /* redirects keep bytes outside 0x26-0x7E escaped */
        {"%0D%41", TRV_UNESCAPE_REDIRECT, "%0DA", 6},
        {"%25%26", TRV_UNESCAPE_REDIRECT, "%25&", 6},
        {"%7f%7E", TRV_UNESCAPE_REDIRECT, "%7f~", 6},
        {"a%3Fb", TRV_UNESCAPE_REDIRECT, "a?", 4},
        {"a?b", TRV_UNESCAPE_REDIRECT, "a?", 2},
    };

    for (const auto &c : cases) {
        u_char buf[64];
        std::string in = c.in;
        u_char *dst = buf;
        u_char *src = (u_char *) in.data();

        // Both pointers are passed by address and moved: dst to the end of the output and src to
        // the first byte not consumed.
        trv_unescape_uri(&dst, &src, in.size(), c.type);

        EXPECT_EQ(std::string((char *) buf, (size_t) (dst - buf)), c.want)
            << c.in << " type " << c.type;
        EXPECT_EQ((size_t) (src - (u_char *) in.data()), c.consumed) << c.in;
    }

    /* in place: the output never overtakes the input */
    std::string in = "%2Fa%2Fb";
    u_char *dst = (u_char *) in.data();
    u_char *src = dst;

    trv_unescape_uri(&dst, &src, in.size(), 0);
    // The string still has its old size of 8, so the result is measured by dst: three bytes became
    // one twice, which leaves 4.
    EXPECT_EQ(std::string(in.data(), (size_t) (dst - (u_char *) in.data())),
              "/a/b");
}

TEST(Escape, HtmlAndJson)
{
    u_char buf[128];

    std::string html = "<a & \"b\">";
    // Unlike trv_escape_uri, the counting call returns the extra bytes and not the number of
    // escaped characters, since the replacements differ in length. Here that is 3 + 4 + 5 + 5 + 3
    // = 20 on top of 9.
    uintptr_t extra =
        trv_escape_html(nullptr, (u_char *) html.data(), html.size());
    u_char *end =
        (u_char *) trv_escape_html(buf, (u_char *) html.data(), html.size());
    EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)),
              "&lt;a &amp; &quot;b&quot;&gt;");
    EXPECT_EQ(html.size() + extra, (size_t) (end - buf));

    std::string json("a\"\\\n\x01\b\f\r\t\x1f\x7f\xc3\x00", 13);
    extra = trv_escape_json(nullptr, (u_char *) json.data(), json.size());
    end = (u_char *) trv_escape_json(buf, (u_char *) json.data(), json.size());
    EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)),
              "a\\\"\\\\\\n\\u0001\\b\\f\\r\\t\\u001F\x7f\xc3\\u0000");
    EXPECT_EQ(json.size() + extra, (size_t) (end - buf));
}

struct Item {
    int key;
    // The position before sorting. The comparison does not look at it, so it shows whether items
    // with equal keys kept their order.
    int order;
};

trv_int_t
cmp_items(const void *a, const void *b)
{
    // The difference serves as the result, so keys must be close enough together that it cannot
    // overflow an int.
    return ((const Item *) a)->key - ((const Item *) b)->key;
}

struct BigItem {
    int key;
    int order;
    // Makes the element 508 bytes, and gives it contents that must move along with the key.
    char pad[500];
};

trv_int_t
cmp_big_items(const void *a, const void *b)
{
    return ((const BigItem *) a)->key - ((const BigItem *) b)->key;
}

TEST(Sort, StableInsertionSort)
{
    std::vector<Item> items = {{3, 0}, {1, 1}, {3, 2}, {2, 3},
                               {1, 4}, {0, 5}, {3, 6}, {2, 7}};

    trv_sort(items.data(), items.size(), sizeof(Item), cmp_items);

    // The three items with key 3 stay in the order 0, 2, 6, and those with keys 1 and 2 keep
    // theirs too.
    const Item want[] = {{0, 5}, {1, 1}, {1, 4}, {2, 3},
                         {2, 7}, {3, 0}, {3, 2}, {3, 6}};

    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(items[i].key, want[i].key) << i;
        EXPECT_EQ(items[i].order, want[i].order) << i;
    }

    /* elements larger than the stack scratch take heap scratch */
    trv_log_t log;
    trv_cycle_t cycle;
    volatile trv_cycle_t *saved = trv_cycle;

    trv_memzero(&log, sizeof(log));
    trv_memzero(&cycle, sizeof(cycle));
    cycle.log = &log;
    trv_cycle = &cycle;

    std::vector<BigItem> big(5);
    const int keys[] = {2, 1, 2, 0, 1};
    for (int i = 0; i < 5; i++) {
        big[i].key = keys[i];
        big[i].order = i;
        memset(big[i].pad, 'a' + i, sizeof(big[i].pad));
    }

    trv_sort(big.data(), big.size(), sizeof(BigItem), cmp_big_items);

    // The cycle and its log are locals, so the global must stop pointing at them before the test
    // returns.
    trv_cycle = saved;

    // The keys 2, 1, 2, 0, 1 sort to 0, 1, 1, 2, 2, which are the original positions 3, 1, 4, 0,
    // 2.
    const int want_order[] = {3, 1, 4, 0, 2};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(big[i].order, want_order[i]);
        // The last byte of the padding must belong to the same item as its order, which shows that
        // the whole element was moved and not only its start.
        EXPECT_EQ(big[i].pad[499], 'a' + want_order[i]);
    }

    /* nothing to do */
    trv_sort(nullptr, 0, sizeof(Item), cmp_items);
}

} // namespace
