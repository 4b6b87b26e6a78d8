/*
 * Windows names in the layer: the host name of a hostile Windows name (in
 * UTF-8 and UTF-16, any buffer size), the absolute form of a host name and
 * its Windows form.  The two entries must agree, a result must not depend
 * on whether it fitted the caller's buffer, a name is normalised (no "."
 * or ".." component, no doubled slash, no backslash), and the Windows form
 * of an absolute name must lead back to it.
 *
 * Input: flags, a buffer size, then the name.
 */

#include "fileobj.h"
#include "utf.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                    #cond);                                                    \
            abort();                                                           \
        }                                                                      \
    } while (0)

namespace {

/* the host name, or "" with the error code after it for a refusal */
std::string
host(const char *name, size_t bufsize, unsigned flags)
{
    char *buf = (char *) malloc(bufsize ? bufsize : 1);
    FUZZ_CHECK(buf != nullptr);
    SetLastError(0);
    char *out = trvc_host_path_utf8(name, buf, bufsize, flags);
    std::string r;
    if (out == nullptr) {
        r = std::string(1, '\0') + std::to_string(GetLastError());
    } else {
        r = out;
        if (out != buf) {
            free(out);
        }
    }
    free(buf);
    return r;
}

bool
normal(const std::string &s)
{
    if (s.find('\\') != std::string::npos ||
        s.find("//") != std::string::npos) {
        return false;
    }
    /* no "." or ".." component, except a lone "." for the current folder */
    if (s == ".") {
        return true;
    }
    size_t start = 0;
    while (start <= s.size()) {
        size_t slash = s.find('/', start);
        if (slash == std::string::npos) {
            slash = s.size();
        }
        std::string c = s.substr(start, slash - start);
        if (c == "." || (c == ".." && s[0] == '/')) {
            return false;
        }
        start = slash + 1;
    }
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    unsigned flags = data[0] & TRVC_PATH_WILDCARDS;
    size_t bufsize = data[1];
    std::string name((const char *) data + 2, size - 2);
    name = name.substr(0, name.find('\0'));

    std::string small = host(name.c_str(), bufsize, flags);
    std::string big = host(name.c_str(), 65536, flags);
    FUZZ_CHECK(small == big);

    /* the UTF-16 entry agrees wherever the name is UTF-8 */
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.c_str(),
                                    -1, nullptr, 0);
    if (units > 0) {
        WCHAR *w = (WCHAR *) malloc(sizeof(WCHAR) * (size_t) units);
        FUZZ_CHECK(w != nullptr);
        FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                       name.c_str(), -1, w, units) == units);
        char buf[64];
        SetLastError(0);
        char *out = trvc_host_path(w, buf, bufsize % sizeof(buf), flags);
        std::string r = out != nullptr ? std::string(out)
                                       : std::string(1, '\0') +
                                             std::to_string(GetLastError());
        if (out != nullptr && out != buf) {
            free(out);
        }
        free(w);
        FUZZ_CHECK(r == big);
    }

    if (big.empty() || big[0] == '\0') {
        return 0;
    }

    /* "\\?\" names are taken as they are */
    bool verbatim = name.size() >= 4 && (name[0] == '\\' || name[0] == '/') &&
                    (name[1] == '\\' || name[1] == '/') &&
                    (name[2] == '?' || name[2] == '.');
    if (!verbatim) {
        FUZZ_CHECK(normal(big));
    }

    char *abs = trvc_abs_path(big.c_str());
    if (abs == nullptr) {
        return 0;
    }
    std::string a = abs;
    free(abs);
    FUZZ_CHECK(a[0] == '/' && normal(a));

    /* the Windows form leads back to the same host name */
    char win[8192];
    size_t wlen = trvc_windows_path(a.c_str(), win, sizeof(win));
    if (wlen == 0 || wlen >= sizeof(win)) {
        return 0;
    }
    FUZZ_CHECK(win[0] == 'C' && win[1] == ':' && win[2] == '\\');
    FUZZ_CHECK(strchr(win, '/') == nullptr);
    std::string again = host(win, 65536, flags | TRVC_PATH_WILDCARDS);
    if (again == "/dev/null") {
        return 0; /* a folder's "nul" is the null device */
    }
    FUZZ_CHECK(again == a);
    return 0;
}
