/* shell32's CommandLineToArgvW. */

#include "cmdline.h"
#include "errmap.h"
#include "fileobj.h"
#include "utf.h"
#include "compat_win32/errors.h"
#include "compat_win32/heap.h"
#include "compat_win32/shellapi.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace {

/*
 * The running program's path in Windows form (drive C: is the root), as
 * CommandLineToArgvW gives it for an empty command line.
 */
bool
program_path(WCHAR *out, size_t size)
{
    char host[PATH_MAX + 1];
    // readlink stops at PATH_MAX bytes and adds no terminator, so the array has one spare byte for
    // the zero written below.
    ssize_t n = readlink("/proc/self/exe", host, PATH_MAX);
    if (n <= 0) {
        trvc_set_errno_error(n < 0 ? errno : ENOENT);
        return false;
    }
    host[n] = 0;

    char path[PATH_MAX + 8];
    size_t len = trvc_windows_path(host, path, sizeof(path));
    // A length of the buffer's size or more is taken as a path that did not fit, and is refused
    // rather than used cut short.
    if (len == 0 || len >= sizeof(path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return trvc_to_utf16(path, out, size) != (size_t) -1;
}

/* One LocalAlloc block: the pointer array (NULL-terminated), then texts. */
LPWSTR *
make_argv(const WCHAR *line, int *argc)
{
    // The first pass only counts the arguments; the second, after the allocation, writes them.
    // Both must see the same line, since the block is sized from the first. For "a b", n is 2 and
    // units is 3 + 2 + 1 = 6, enough for the four units of two terminated texts.
    int n = trvc::cmdline_split<WCHAR>(line, nullptr, nullptr);
    size_t units = trvc_wcslen(line) + (size_t) n + 1;
    size_t ptrs = ((size_t) n + 1) * sizeof(LPWSTR);

    auto *block = static_cast<char *>(
        LocalAlloc(LMEM_FIXED, ptrs + units * sizeof(WCHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    auto **argv = reinterpret_cast<LPWSTR *>(block);
    // The texts start right behind the n + 1 pointers, so one LocalFree of the returned array
    // releases everything.
    auto *text = reinterpret_cast<WCHAR *>(block + ptrs);

    trvc::cmdline_split<WCHAR>(line, text, argv);
    argv[n] = nullptr;
    *argc = n;
    return argv;
}

} // namespace

extern "C" {

LPWSTR *WINAPI
CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs)
{
    if (lpCmdLine == nullptr || pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    // Only a line with no characters at all takes the program's path; a line of blanks still goes
    // to make_argv.
    if (*lpCmdLine != 0) {
        return make_argv(lpCmdLine, pNumArgs);
    }

    /* An empty line stands for the program alone, named by its path. */
    WCHAR path[PATH_MAX + 8];
    if (!program_path(path, PATH_MAX + 8)) {
        return nullptr;
    }

    size_t bytes = (trvc_wcslen(path) + 1) * sizeof(WCHAR);
    auto *block =
        static_cast<char *>(LocalAlloc(LMEM_FIXED, 2 * sizeof(LPWSTR) + bytes));
    if (block == nullptr) {
        return nullptr;
    }
    auto **argv = reinterpret_cast<LPWSTR *>(block);
    auto *text = reinterpret_cast<WCHAR *>(block + 2 * sizeof(LPWSTR));
    memcpy(text, path, bytes);
    argv[0] = text;
    argv[1] = nullptr;
    *pNumArgs = 1;
    return argv;
}
}
