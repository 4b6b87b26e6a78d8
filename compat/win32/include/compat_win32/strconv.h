#ifndef COMPAT_WIN32_STRCONV_H
#define COMPAT_WIN32_STRCONV_H

/*
 * Code-page conversions and the kernel32 string helpers.
 *
 * CP_UTF8, CP_ACP and CP_THREAD_ACP are UTF-8 (the ANSI code page of this
 * host); CP_OEMCP and 437 are code page 437.
 */

#include "compat_win32/base.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

typedef const CHAR *LPCCH;
typedef const WCHAR *LPCWCH;

extern "C" {

/*
 * Windows contracts: a length of -1 means NUL-terminated (the NUL is
 * converted and counted); an output size of 0 only counts; a too small
 * output fails with ERROR_INSUFFICIENT_BUFFER; an invalid sequence is
 * replaced by U+FFFD (UTF-8) or '?' (437), or fails with
 * ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS and
 * WC_ERR_INVALID_CHARS.
 */
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags,
                               LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags,
                               LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte,
                               LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

/*
 * Converts the ANSI (here UTF-8) text to code page 437: a character without
 * a 437 form, and each byte of an invalid sequence, becomes '?'.  lpszSrc
 * and lpszDst may be the same buffer.  Non-ASCII text gets shorter: the
 * cchDstLength bytes written end with NUL bytes where the text shrank, so a
 * writer that must not send them stops at the first NUL.
 */
BOOL WINAPI CharToOemBuffA(LPCSTR lpszSrc, LPSTR lpszDst, DWORD cchDstLength);

int WINAPI lstrlenA(LPCSTR lpString);
int WINAPI lstrlenW(LPCWSTR lpString);
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
/* Case folding of ASCII letters only. */
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
}

#endif
