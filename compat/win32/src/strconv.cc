/* UTF-8, UTF-16 and code page 437. */

#include "utf.h"
#include "compat_win32/errors.h"
#include "compat_win32/strconv.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Marks an unpaired surrogate in the output of trvc_utf16_decode. Real code points stop at
// 0x10ffff, so it cannot collide with one, but callers must test for it before encoding.
constexpr uint32_t BAD = 0xffffffff;
constexpr uint32_t REPLACEMENT = 0xfffd;

/* Code page 437, bytes 0x80 to 0xff. */
// clang-format off
constexpr uint16_t cp437_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, /* 0x80 */
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, /* 0x90 */
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, /* 0xa0 */
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, /* 0xb0 */
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, /* 0xc0 */
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, /* 0xd0 */
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, /* 0xe0 */
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, /* 0xf0 */
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};
// clang-format on

/* The 437 byte of a code point, or 0 when it has none. */
unsigned char
to_cp437(uint32_t cp)
{
    // Zero is a valid input and also the "no mapping" result, so callers that get 0 must check cp
    // as well. Above ASCII the table index gives the byte: 0xe9 sits at index 2 and yields 0x82.
    if (cp < 0x80) {
        return (unsigned char) cp;
    }
    for (int i = 0; i < 128; i++) {
        if (cp437_high[i] == cp) {
            return (unsigned char) (0x80 + i);
        }
    }
    return 0;
}

// The ANSI code pages count as UTF-8 here, so narrow strings passed with CP_ACP go through the
// same decoder as CP_UTF8.
bool
is_utf8(UINT cp)
{
    return cp == CP_UTF8 || cp == CP_ACP || cp == CP_THREAD_ACP;
}

bool
is_cp437(UINT cp)
{
    return cp == CP_OEMCP || cp == 437;
}

size_t
utf16_units(uint32_t cp)
{
    return cp > 0xffff ? 2 : 1;
}

// Writes one or two units without a bounds check; callers first make room for utf16_units(cp). For
// example, 0x1f600 less 0x10000 is 0xf600, whose top bits 0x3d give 0xd83d and whose low ten bits
// 0x200 give 0xde00.
void
put_utf16(uint32_t cp, WCHAR *out)
{
    if (cp > 0xffff) {
        cp -= 0x10000;
        out[0] = (WCHAR) (0xd800 + (cp >> 10));
        out[1] = (WCHAR) (0xdc00 + (cp & 0x3ff));
    } else {
        out[0] = (WCHAR) cp;
    }
}

} // namespace

extern "C" {

// Returns the number of bytes used, or 0 for a malformed or truncated sequence, in which case *cp
// is left unset. s[0] is read before n is looked at, so n must be at least 1.
size_t
trvc_utf8_decode(const unsigned char *s, size_t n, uint32_t *cp)
{
    unsigned char c = s[0];
    size_t len;
    uint32_t v, min;

    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. Lead bytes
    // above 0xf4 would go past 0x10ffff.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        v = c & 0x1f;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        v = c & 0x0f;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        v = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For e2 82 ac, v goes from 0x2 to 0x82 to 0x20ac.
        v = (v << 6) | (s[i] & 0x3f);
    }
    // The length and byte patterns alone still admit overlong forms, such as e0 80 80, which
    // decodes to 0 and falls below min 0x800. Surrogates are refused too, so a decoded value can
    // always be written as valid UTF-16.
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) {
        return 0;
    }
    *cp = v;
    return len;
}

// Writes up to four bytes and no terminator, and returns the count. The value is not validated, so
// it must already be a real code point: 0x1f600 becomes f0 9f 98 80.
size_t
trvc_utf8_encode(uint32_t cp, char *out)
{
    if (cp < 0x80) {
        out[0] = (char) cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char) (0xc0 | (cp >> 6));
        out[1] = (char) (0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char) (0xe0 | (cp >> 12));
        out[1] = (char) (0x80 | ((cp >> 6) & 0x3f));
        out[2] = (char) (0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = (char) (0xf0 | (cp >> 18));
    out[1] = (char) (0x80 | ((cp >> 12) & 0x3f));
    out[2] = (char) (0x80 | ((cp >> 6) & 0x3f));
    out[3] = (char) (0x80 | (cp & 0x3f));
    return 4;
}

// Always consumes at least one unit, so loops advance even over bad input; n must be at least 1.
// An unpaired surrogate sets *cp to BAD and uses up only itself, leaving the following unit to be
// decoded on its own.
size_t
trvc_utf16_decode(const WCHAR *s, size_t n, uint32_t *cp)
{
    uint32_t c = (uint16_t) s[0];

    if (c < 0xd800 || c > 0xdfff) {
        *cp = c;
        return 1;
    }
    if (c <= 0xdbff && n >= 2) {
        uint32_t lo = (uint16_t) s[1];
        if (lo >= 0xdc00 && lo <= 0xdfff) {
            *cp = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
            return 2;
        }
    }
    *cp = BAD;
    return 1;
}

size_t
trvc_wcslen(const WCHAR *s)
{
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

// Returns buf when the result fits and otherwise a malloc'd block, so the caller must compare the
// result with buf to know whether to free it. On failure it returns null with the last error set.
char *
trvc_to_utf8(const WCHAR *s, char *buf, size_t size)
{
    size_t n = trvc_wcslen(s);
    // Starts at 1 to count the terminator. This first pass also rejects unpaired surrogates, which
    // is why the second pass can encode without checking for BAD.
    size_t need = 1;

    for (size_t i = 0; i < n;) {
        uint32_t cp;
        i += trvc_utf16_decode(s + i, n - i, &cp);
        if (cp == BAD) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        need += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }

    char *out = buf;
    if (need > size) {
        out = static_cast<char *>(malloc(need));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }

    char *p = out;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        i += trvc_utf16_decode(s + i, n - i, &cp);
        p += trvc_utf8_encode(cp, p);
    }
    *p = '\0';
    return out;
}

// With size 0 nothing is written and out may be null, which lets a caller measure first. The count
// returned leaves out the terminator, while size must include room for it. On error the result is
// (size_t) -1, and out may hold a partial, unterminated string.
size_t
trvc_to_utf16(const char *s, WCHAR *out, size_t size)
{
    auto *u = reinterpret_cast<const unsigned char *>(s);
    size_t n = strlen(s), units = 0;

    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t len = trvc_utf8_decode(u + i, n - i, &cp);
        if (len == 0) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return (size_t) -1;
        }
        if (size != 0) {
            // The extra 1 keeps a slot free for the terminator. With size 3, an ASCII letter
            // followed by a surrogate pair fails, since 1 + 2 + 1 is 4.
            if (units + utf16_units(cp) + 1 > size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return (size_t) -1;
            }
            put_utf16(cp, out + units);
        }
        units += utf16_units(cp);
        i += len;
    }
    if (size != 0) {
        out[units] = 0;
    }
    return units;
}

int WINAPI
MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                    int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar)
{
    bool utf8 = is_utf8(CodePage);

    if ((!utf8 && !is_cp437(CodePage)) || lpMultiByteStr == nullptr ||
        cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    auto *s = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    // A length of -1 includes the terminator in the conversion and in the result. With an explicit
    // length, zeros are ordinary characters and no terminator is added.
    size_t n =
        cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t) cbMultiByte;
    size_t units = 0;

    for (size_t i = 0; i < n;) {
        uint32_t cp;
        if (!utf8) {
            cp = s[i] < 0x80 ? s[i] : cp437_high[s[i] - 0x80];
            i++;
        } else {
            size_t len = trvc_utf8_decode(s + i, n - i, &cp);
            if (len == 0) {
                if (dwFlags & MB_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                // Only one byte is skipped, so decoding resumes at the very next one: e2 82 41
                // gives two replacement characters and then 'A'.
                cp = REPLACEMENT;
                len = 1;
            }
            i += len;
        }

        // A zero cchWideChar only counts. Otherwise the check covers the whole code point, so a
        // surrogate pair is never split at the end of the buffer.
        if (cchWideChar != 0) {
            if (units + utf16_units(cp) > (size_t) cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            put_utf16(cp, lpWideCharStr + units);
        }
        units += utf16_units(cp);
        // Tested on each step so that the total still fits the int return value.
        if (units > 0x7fffffff) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return (int) units;
}

int WINAPI
WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                    int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                    LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    bool utf8 = is_utf8(CodePage);

    // The default-character arguments are refused for CP_UTF8 itself only. The other code pages
    // that convert as UTF-8 accept them, but that branch never uses the default character.
    if ((!utf8 && !is_cp437(CodePage)) || lpWideCharStr == nullptr ||
        cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (CodePage == CP_UTF8 &&
         (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    size_t n = cchWideChar == -1 ? trvc_wcslen(lpWideCharStr) + 1
                                 : (size_t) cchWideChar;
    char def = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool used_default = false;
    size_t bytes = 0;

    for (size_t i = 0; i < n;) {
        uint32_t cp;
        char enc[4];
        size_t len;

        i += trvc_utf16_decode(lpWideCharStr + i, n - i, &cp);
        if (cp == BAD && (dwFlags & WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }

        if (utf8) {
            len = trvc_utf8_encode(cp == BAD ? REPLACEMENT : cp, enc);
        } else {
            unsigned char b = cp == BAD ? 0 : to_cp437(cp);
            // The cp test lets a genuine zero, such as the terminator, through as a zero byte.
            // Unpaired surrogates and characters outside code page 437 take the default instead.
            if (b == 0 && cp != 0) {
                b = (unsigned char) def;
                used_default = true;
            }
            enc[0] = (char) b;
            len = 1;
        }

        // The character is built in enc first, so its length is known before the output is touched
        // and a multibyte sequence is never cut in half.
        if (cbMultiByte != 0) {
            if (bytes + len > (size_t) cbMultiByte) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(lpMultiByteStr + bytes, enc, len);
        }
        bytes += len;
        if (bytes > 0x7fffffff) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }

    // Reached only on success; the error returns leave the caller's flag unchanged.
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = used_default;
    }
    return (int) bytes;
}

// cchDstLength is also the number of source bytes read, and zeros do not stop the loop, so a
// terminator must be counted in to be copied.
BOOL WINAPI
CharToOemBuffA(LPCSTR lpszSrc, LPSTR lpszDst, DWORD cchDstLength)
{
    if (lpszSrc == nullptr || lpszDst == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    /* Never longer than the input, so converting in place is safe. */
    auto *s = reinterpret_cast<const unsigned char *>(lpszSrc);
    size_t o = 0;
    for (size_t i = 0; i < cchDstLength;) {
        uint32_t cp;
        size_t len = trvc_utf8_decode(s + i, cchDstLength - i, &cp);
        unsigned char b;
        if (len == 0) {
            b = '?';
            len = 1;
        } else {
            b = to_cp437(cp);
            if (b == 0 && cp != 0) {
                b = '?';
            }
        }
        i += len;
        lpszDst[o++] = (char) b;
    }
    // Multibyte input shrinks to single bytes, so the unused tail is cleared. With length 3, c3 a9
    // 00 becomes 82 00, and one more zero fills the rest.
    memset(lpszDst + o, 0, cchDstLength - o);
    return TRUE;
}

int WINAPI
lstrlenA(LPCSTR lpString)
{
    return lpString != nullptr ? (int) strlen(lpString) : 0;
}

int WINAPI
lstrlenW(LPCWSTR lpString)
{
    return lpString != nullptr ? (int) trvc_wcslen(lpString) : 0;
}

LPWSTR WINAPI
lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2)
{
    size_t i = 0;
    do {
        lpString1[i] = lpString2[i];
    } while (lpString2[i++] != 0);
    return lpString1;
}

// iMaxLength counts the terminator, so at most iMaxLength - 1 units are copied and longer input is
// truncated. A length of 1 stores just the terminator; zero or less leaves the destination
// untouched.
LPWSTR WINAPI
lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength)
{
    if (iMaxLength <= 0) {
        return lpString1;
    }
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != 0; i++) {
        lpString1[i] = lpString2[i];
    }
    lpString1[i] = 0;
    return lpString1;
}

LPWSTR WINAPI
lstrcatW(LPWSTR lpString1, LPCWSTR lpString2)
{
    // The destination must already be terminated and have room for both strings, as nothing here
    // checks its size.
    lstrcpyW(lpString1 + trvc_wcslen(lpString1), lpString2);
    return lpString1;
}

// Compares unit by unit by numeric value, without locale rules, and returns -1, 0 or 1. Folding
// covers A to Z only, so accented letters that differ in case stay unequal.
static int
compare_w(LPCWSTR a, LPCWSTR b, bool fold)
{
    for (;; a++, b++) {
        uint16_t x = (uint16_t) *a, y = (uint16_t) *b;
        if (fold) {
            x = (x >= 'A' && x <= 'Z') ? x + 32 : x;
            y = (y >= 'A' && y <= 'Z') ? y + 32 : y;
        }
        if (x != y) {
            return x < y ? -1 : 1;
        }
        // Both units are equal at this point, so a zero means both strings ended together. When
        // one string is a prefix of the other, its zero differs from the other's unit and it sorts
        // first.
        if (x == 0) {
            return 0;
        }
    }
}

int WINAPI
lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2)
{
    return compare_w(lpString1, lpString2, false);
}

int WINAPI
lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2)
{
    return compare_w(lpString1, lpString2, true);
}
}
