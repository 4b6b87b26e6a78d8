#ifndef COMPAT_WIN32_SRC_UTF_H
#define COMPAT_WIN32_SRC_UTF_H

/* UTF-8 and UTF-16 primitives shared by the areas of the layer. */

#include "compat_win32/base.h"

extern "C" {

/*
 * Decodes one UTF-8 character of s[0..n): returns its byte length and the
 * code point, or 0 for an invalid, overlong, surrogate or truncated
 * sequence (the caller skips one byte).
 */
size_t trvc_utf8_decode(const unsigned char *s, size_t n, uint32_t *cp);

/* Encodes cp (at most 0x10ffff) into out (4 bytes of room): the length. */
size_t trvc_utf8_encode(uint32_t cp, char *out);

/*
 * Decodes one UTF-16 character of s[0..n): returns the units used (1 or 2)
 * and the code point; a lone surrogate gives 1 and cp 0xffffffff.
 */
size_t trvc_utf16_decode(const WCHAR *s, size_t n, uint32_t *cp);

/* Units before the terminating NUL. */
size_t trvc_wcslen(const WCHAR *s);

/*
 * A NUL-terminated UTF-8 copy of the NUL-terminated s: in buf when it fits
 * in size bytes, otherwise in memory from malloc (free it when the result is
 * not buf).  A lone surrogate fails with ERROR_INVALID_NAME, memory with
 * ERROR_NOT_ENOUGH_MEMORY; the result is then nullptr.
 */
char *trvc_to_utf8(const WCHAR *s, char *buf, size_t size);

/*
 * Converts the NUL-terminated UTF-8 s into out (size units, terminating NUL
 * included).  Returns the units without the NUL, or (size_t) -1 with
 * ERROR_INSUFFICIENT_BUFFER (nothing meaningful written) or
 * ERROR_NO_UNICODE_TRANSLATION.  With size 0 only counts.
 */
size_t trvc_to_utf16(const char *s, WCHAR *out, size_t size);
}

#endif
