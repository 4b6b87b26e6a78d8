/*
 * The layer's UTF-8 / UTF-16 conversions (MultiByteToWideChar and
 * WideCharToMultiByte with CP_UTF8, and code page 437) against glibc's
 * iconv: in strict mode both must accept the same texts and give the same
 * units; the size a call asks for must be the size it writes; a buffer one
 * unit short must fail; a valid text must come back unchanged.
 *
 * Input: a selector byte, then bytes (UTF-8 or 437) or UTF-16LE units.
 */

#include <windows.h>

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The condition may itself be the conversion call under test, so it is evaluated exactly once and
// in every build, which assert() under NDEBUG would not do.
#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace {

/* iconv of the whole input, or false when it refuses any of it */
bool
convert(const char *to, const char *from, const std::string &in,
        std::string &out)
{
    // The output buffer is sized so that iconv cannot run out of room: UTF-8 or 437 to UTF-16LE at
    // most doubles the bytes, and UTF-16LE to UTF-8 adds at most half. A false result therefore
    // means refused text, not a short buffer.
    iconv_t cd = iconv_open(to, from);
    FUZZ_CHECK(cd != (iconv_t) -1);
    out.assign(in.size() * 4 + 16, '\0');
    char *src = const_cast<char *>(in.data());
    size_t left = in.size();
    char *dst = out.data();
    size_t room = out.size();
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    // An invalid sequence and one cut off at the end both give -1, so a partial conversion never
    // counts as accepted.
    if (rc == (size_t) -1 || left != 0) {
        return false;
    }
    // room is what iconv left unused. For the three bytes of U+20AC, out starts with 28 bytes,
    // room ends at 26, and 2 bytes remain.
    out.resize(out.size() - room);
    return true;
}

std::string
units_le(const std::vector<WCHAR> &w)
{
    std::string s;
    for (WCHAR u : w) {
        // The low byte goes first whatever the host's byte order, to match iconv's UTF-16LE:
        // 0x20AC becomes AC 20.
        s += (char) (u & 0xff);
        s += (char) (u >> 8);
    }
    return s;
}

void
utf8_to_16(const std::string &in)
{
    // A source length of 0 is an error for MultiByteToWideChar, while iconv accepts an empty text,
    // so the two could not agree here.
    if (in.empty()) {
        return;
    }
    int n = (int) in.size();
    int need = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), n,
                                   nullptr, 0);
    std::string ref;
    bool ref_ok = convert("UTF-16LE", "UTF-8", in, ref);
    FUZZ_CHECK((need > 0) == ref_ok);

    if (need > 0) {
        std::vector<WCHAR> w((size_t) need);
        FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                                       n, w.data(), need) == need);
        FUZZ_CHECK(units_le(w) == ref);

        // With need == 1 the shortened size would be 0, which asks for the size instead of testing
        // a short buffer.
        if (need > 1) {
            SetLastError(0);
            FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, in.data(), n, w.data(),
                                           need - 1) == 0);
            FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        }

        /* and back */
        int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                        need, nullptr, 0, nullptr, nullptr);
        // Strict UTF-8 has a single encoding for each text, so the way back must give the same
        // count and the same bytes.
        FUZZ_CHECK(bytes == n);
        std::string back((size_t) bytes, '\0');
        FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                       need, back.data(), bytes, nullptr,
                                       nullptr) == bytes);
        FUZZ_CHECK(back == in);
        return;
    }

    /* the lenient form replaces, and gives well-formed UTF-16 */
    int lenient = MultiByteToWideChar(CP_UTF8, 0, in.data(), n, nullptr, 0);
    FUZZ_CHECK(lenient > 0 || n == 0);
    if (lenient > 0) {
        std::vector<WCHAR> w((size_t) lenient);
        FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, in.data(), n, w.data(),
                                       lenient) == lenient);
        std::string out;
        // iconv serves only as a judge here: it refuses unpaired surrogates, and the text it
        // produces is not compared.
        FUZZ_CHECK(convert("UTF-8", "UTF-16LE", units_le(w), out));
    }
}

void
utf16_to_8(const std::string &bytes)
{
    // An odd last byte is dropped, so five bytes give two units.
    std::vector<WCHAR> w(bytes.size() / 2);
    for (size_t i = 0; i < w.size(); i++) {
        // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended and spilling
        // into the other half of the unit.
        w[i] =
            (WCHAR) ((uint8_t) bytes[2 * i] | (uint8_t) bytes[2 * i + 1] << 8);
    }
    if (w.empty()) {
        return;
    }
    int n = (int) w.size();

    int need = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), n,
                                   nullptr, 0, nullptr, nullptr);
    std::string ref;
    bool ref_ok = convert("UTF-8", "UTF-16LE", units_le(w), ref);
    FUZZ_CHECK((need > 0) == ref_ok);

    // The lenient form runs on valid and invalid input alike. Since w is not empty, it must give
    // at least one byte even when every unit is an unpaired surrogate.
    int lenient = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0,
                                      nullptr, nullptr);
    FUZZ_CHECK(lenient > 0);
    std::string out((size_t) lenient, '\0');
    FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), lenient,
                                   nullptr, nullptr) == lenient);
    std::string check;
    FUZZ_CHECK(convert("UTF-16LE", "UTF-8", out, check));
    // For refused input ref holds no complete conversion, so only the well-formedness check above
    // applies.
    if (ref_ok) {
        FUZZ_CHECK(out == ref);
    }
    if (lenient > 1) {
        SetLastError(0);
        // This call may overwrite out, so it comes after the comparisons with ref.
        FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(),
                                       lenient - 1, nullptr, nullptr) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
}

void
oem(const std::string &in)
{
    if (in.empty()) {
        return;
    }
    int n = (int) in.size();
    int need = MultiByteToWideChar(437, 0, in.data(), n, nullptr, 0);
    // Code page 437 has one byte per character, and each maps to one unit, so the count stays the
    // same.
    FUZZ_CHECK(need == n);
    std::vector<WCHAR> w((size_t) need);
    FUZZ_CHECK(MultiByteToWideChar(437, 0, in.data(), n, w.data(), need) == n);

    std::string ref;
    if (convert("UTF-16LE", "CP437", in, ref)) {
        FUZZ_CHECK(units_le(w) == ref);
    }

    std::string back((size_t) n, '\0');
    BOOL used = FALSE;
    FUZZ_CHECK(WideCharToMultiByte(437, 0, w.data(), n, back.data(), n, nullptr,
                                   &used) == n);
    // used becomes TRUE when a unit has no place in the code page and a default character is
    // written. Each unit came from a 437 byte, so that must not happen.
    FUZZ_CHECK(back == in && !used);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The selector byte is left out of the text. It is taken modulo 3, so 0, 3 and 6 all lead to
    // the UTF-8 test.
    std::string s((const char *) data + 1, size - 1);

    switch (data[0] % 3) {
    case 0:
        utf8_to_16(s);
        break;
    case 1:
        utf16_to_8(s);
        break;
    default:
        oem(s);
        break;
    }
    return 0;
}
