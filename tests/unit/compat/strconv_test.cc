/*
 * Checks the Win32 text conversions between UTF-8, UTF-16 and code page 437. Two helpers make the
 * usual pair of calls, one to ask for the size and one to fill a string of exactly that size, so
 * that tests can compare whole strings. Both turn a size of zero into the text "<fail>" and leave
 * the error code for the caller to read. Where terminators or buffer sizes matter, the tests call
 * the API directly.
 */
#include "compat_test_util.h"

#include <string>
#include <vector>

using namespace compat_test;

namespace {

std::u16string
to_utf16(const std::string &s, DWORD flags = 0)
{
    // An explicit byte count, unlike -1, keeps the NUL out of the result, so n counts text units
    // alone: the clef case gives 2 + 5 = 7.
    int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), (int) s.size(),
                                nullptr, 0);
    // An empty s ends here too, because a length of 0 is refused as an invalid parameter.
    if (n == 0) {
        return u"<fail>";
    }
    std::u16string out(n, u'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, s.data(), (int) s.size(),
                                  reinterpret_cast<LPWSTR>(out.data()), n),
              n);
    return out;
}

std::string
to_utf8(const std::u16string &s, DWORD flags = 0)
{
    LPCWSTR in = w(s);
    int n = WideCharToMultiByte(CP_UTF8, flags, in, (int) s.size(), nullptr, 0,
                                nullptr, nullptr);
    if (n == 0) {
        return "<fail>";
    }
    std::string out(n, '\0');
    // The second pass must write as many bytes as the first one promised; a mismatch fails the
    // test that called the helper.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, in, (int) s.size(),
                                  out.data(), n, nullptr, nullptr),
              n);
    return out;
}

TEST(Utf, RoundTrips)
{
    // Some literals are split before a letter because a hex escape takes in every hex digit that
    // follows: "\x9fe" would be read as one escape.
    static const struct {
        const char *utf8;
        std::u16string utf16;
    } cases[] = {
        {"plain ascii", u"plain ascii"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         u"Gr\u00fc\u00dfe"},
        {"\xe2\x82\xac 100", u"\u20ac 100"},
        {"\xf0\x9d\x84\x9e clef", u"\U0001d11e clef"}, /* surrogate pair */
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uffff\U0010ffff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(to_utf16(c.utf8, MB_ERR_INVALID_CHARS), c.utf16) << c.utf8;
        EXPECT_EQ(to_utf8(c.utf16, WC_ERR_INVALID_CHARS), c.utf8) << c.utf8;
    }
}

TEST(Utf, InvalidUtf8IsRefusedOrReplaced)
{
    static const char *const cases[] = {
        "\xff",             /* never a UTF-8 byte */
        "a\x80",            /* stray continuation byte */
        "\xc0\xaf",         /* overlong "/" */
        "\xe0\x80\xaf",     /* overlong "/" */
        "\xed\xa0\x80",     /* encoded surrogate */
        "\xf4\x90\x80\x80", /* above U+10FFFF */
        "\xe2\x82",         /* cut short */
    };
    for (const char *c : cases) {
        // Clearing the error first proves that the code read below was set by this iteration.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c, -1,
                                      nullptr, 0),
                  0)
            << c;
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_UNICODE_TRANSLATION);

        // Without the strict flag the same bytes have to convert. The number of U+FFFD marks is
        // left open; one is enough.
        std::u16string lenient = to_utf16(c);
        EXPECT_NE(lenient.find(u'\ufffd'), std::u16string::npos) << c;
    }
}

TEST(Utf, LoneSurrogates)
{
    // In the last case both halves are present but the low one comes first, so they do not form a
    // pair.
    static const std::u16string cases[] = {u"a\xd800", u"\xdc00z",
                                           u"\xdc00\xd800"};
    for (const auto &c : cases) {
        // The helper returns straight after its failed size call, so the error read next belongs
        // to that call.
        EXPECT_EQ(to_utf8(c, WC_ERR_INVALID_CHARS), "<fail>");
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_UNICODE_TRANSLATION);
        EXPECT_NE(to_utf8(c).find("\xef\xbf\xbd"), std::string::npos);
    }
}

TEST(Utf, CountsTerminatorsAndBufferSizes)
{
    /* -1: the NUL is converted and counted. */
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9t\xc3\xa9", -1, nullptr, 0),
        4);
    WCHAR out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9t\xc3\xa9", -1, out, 4),
              4);
    EXPECT_EQ(out[3], 0);

    // Three units would hold the text but not its NUL, and the call fails rather than drop the
    // terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9t\xc3\xa9", -1, out, 3),
              0);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    /* A pair needs both units of room. */
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xf0\x9d\x84\x9e", 4, out, 1),
              0);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    char small[3];
    // The euro sign takes three bytes in UTF-8, so a stated size of 2 is one short.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w(u"\u20ac"), 1, small, 2,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);

    /* CP_ACP is UTF-8 on this host. */
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xc3\xa9", -1, out, 4), 2);
    EXPECT_EQ(out[0], 0xe9);

    // Lengths are in UTF-16 units, not characters: a pair and "!" make 3.
    EXPECT_EQ(lstrlenW(w(u"\U0001d11e!")), 3);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST(CharToOem, ConvertsUtf8ToCodePage437InPlace)
{
    // The buffer keeps its length while the text shrinks, and the tail is filled with zeros: 7
    // bytes of UTF-8 become 5 in code page 437 plus 2 zeros. Expected values with zeros need an
    // explicit length, or std::string would stop at the first one.
    static const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain\r\n", "plain\r\n"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         std::string("Gr\x81\xe1"
                     "e\0\0",
                     7)},
        {"\xe2\x94\x80\xc2\xb0", std::string("\xc4\xf8\0\0\0", 5)},
        {"\xe2\x82\xac", std::string("?\0\0", 3)}, /* no euro in 437 */
        {"a\xff"
         "b",
         "a?b"}, /* invalid byte */
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        EXPECT_TRUE(CharToOemBuffA(buf.data(), buf.data(), (DWORD) buf.size()));
        EXPECT_EQ(buf, c.out);
    }
}

} // namespace
