/* Windows names to host names and back, and the sharing-violation hook. */

#include "errmap.h"
#include "fileobj.h"
#include "utf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

bool
is_sep(char c)
{
    return c == '\\' || c == '/';
}

char
lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char) (c + 32) : c;
}

/*
 * Resolves "." and ".." by name, as Windows does before the file system
 * sees a name, and drops repeated slashes; s is a host name.
 */
void
normalize(char *s)
{
    bool abs = s[0] == '/';
    bool dir = s[0] != '\0' && s[strlen(s) - 1] == '/';
    char *start = s + (abs ? 1 : 0);
    char *end = s + strlen(s);
    char *o = start;
    int depth = 0; /* components that a ".." may remove */

    /* The output never overtakes the input: o <= p throughout. */
    for (char *p = start; p < end;) {
        char *c = p;
        while (p < end && *p != '/') {
            p++;
        }
        size_t len = p - c;
        p++;

        if (len == 0 || (len == 1 && c[0] == '.')) {
            continue;
        }
        if (len == 2 && c[0] == '.' && c[1] == '.') {
            if (depth > 0) {
                o--; /* the slash after the last component */
                while (o > start && o[-1] != '/') {
                    o--;
                }
                depth--;
                continue;
            }
            if (abs) {
                continue; /* the root is its own parent */
            }
        } else {
            depth++;
        }
        memmove(o, c, len);
        o += len;
        *o++ = '/';
    }

    if (o > start && !dir) {
        o--; /* no final slash unless the name had one */
    }
    *o = '\0';
    if (s[0] == '\0') {
        strcpy(s, ".");
    }
}

/*
 * Rewrites the UTF-8 Windows name s in place into its host form (never
 * longer).  A name of the null device sets *null_device instead.
 */
bool
rewrite(char *s, unsigned flags, bool *null_device)
{
    char *p = s;
    bool verbatim = false;

    /* "\\?\" and "\\.\" switch off Windows' own name parsing. */
    if (is_sep(p[0]) && is_sep(p[1]) && (p[2] == '?' || p[2] == '.') &&
        is_sep(p[3])) {
        p += 4;
        verbatim = true;
    } else if (is_sep(p[0]) && is_sep(p[1])) {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }

    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
        p[1] == ':') {
        if (lower(p[0]) != 'c') {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        p += 2;
        if (*p == '\0') {
            strcpy(s, "."); /* "C:" is the current directory of C: */
            *null_device = false;
            return true;
        }
    }

    if (*p == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }

    char *o = s;
    for (; *p != '\0'; p++) {
        char c = *p;
        if ((unsigned char) c < 0x20 || c == '<' || c == '>' || c == '"' ||
            c == '|' || c == ':' ||
            ((c == '*' || c == '?') && !(flags & TRVC_PATH_WILDCARDS))) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        *o++ = is_sep(c) ? '/' : c;
    }
    *o = '\0';

    if (!verbatim) {
        normalize(s);
    }

    /* The null device is reachable under any folder. */
    const char *last = strrchr(s, '/');
    last = last != nullptr ? last + 1 : s;
    *null_device = strlen(last) == 3 && lower(last[0]) == 'n' &&
                   lower(last[1]) == 'u' && lower(last[2]) == 'l';
    return true;
}

/* Finishes a rewritten name in out (capacity bytes; buf is the caller's). */
char *
finish(char *out, size_t capacity, char *buf, unsigned flags)
{
    bool null_device;
    if (!rewrite(out, flags, &null_device)) {
        if (out != buf) {
            free(out);
        }
        return nullptr;
    }
    if (!null_device) {
        return out;
    }
    static const char dev_null[] = "/dev/null";
    if (capacity >= sizeof(dev_null)) {
        memcpy(out, dev_null, sizeof(dev_null));
        return out;
    }
    if (out != buf) {
        free(out);
    }
    out = strdup(dev_null);
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return out;
}

/* Whether the process started less than secs seconds ago. */
struct timespec process_start = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}();

bool
within_seconds(const char *secs)
{
    char *end;
    errno = 0;
    unsigned long long n = strtoull(secs, &end, 10);
    if (end == secs || *end != '\0' || errno != 0) {
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = (double) (now.tv_sec - process_start.tv_sec) +
                     (double) (now.tv_nsec - process_start.tv_nsec) / 1e9;
    return elapsed < (double) n;
}

} // namespace

extern "C" {

char *
trvc_host_path_utf8(const char *name, char *buf, size_t size, unsigned flags)
{
    size_t len = strlen(name);
    char *out = len < size ? buf : static_cast<char *>(malloc(len + 1));
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    memcpy(out, name, len + 1);
    return finish(out, out == buf ? size : len + 1, buf, flags);
}

char *
trvc_host_path(LPCWSTR name, char *buf, size_t size, unsigned flags)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char *out = trvc_to_utf8(name, buf, size);
    if (out == nullptr) {
        return nullptr;
    }
    return finish(out, out == buf ? size : strlen(out) + 1, buf, flags);
}

char *
trvc_abs_path(const char *host)
{
    char *cwd = nullptr;
    size_t cwd_len = 0;

    if (host[0] != '/') {
        cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            trvc_set_errno_error(errno);
            return nullptr;
        }
        cwd_len = strlen(cwd);
    }

    size_t len = strlen(host);
    char *out = static_cast<char *>(malloc(cwd_len + len + 3));
    if (out == nullptr) {
        free(cwd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    /* Join, then resolve "." and ".." by name as Windows does. */
    char *joined = out + 1;
    size_t n = 0;
    if (cwd != nullptr) {
        memcpy(joined, cwd, cwd_len);
        n = cwd_len;
        joined[n++] = '/';
        free(cwd);
    }
    memcpy(joined + n, host, len + 1);

    size_t o = 0;
    const char *p = joined;
    while (*p != '\0') {
        while (*p == '/') {
            p++;
        }
        const char *start = p;
        while (*p != '\0' && *p != '/') {
            p++;
        }
        size_t clen = p - start;
        if (clen == 0 || (clen == 1 && start[0] == '.')) {
            continue;
        }
        if (clen == 2 && start[0] == '.' && start[1] == '.') {
            /* back over the last component written and its separator */
            while (o > 0 && out[o - 1] != '/') {
                o--;
            }
            if (o > 0) {
                o--;
            }
            continue;
        }
        out[o] = '/';
        memmove(out + o + 1, start, clen);
        o += clen + 1;
    }
    if (o == 0) {
        out[o++] = '/';
    }
    /* A trailing separator stays: it means "a directory". */
    if (len > 0 && host[len - 1] == '/' && out[o - 1] != '/') {
        out[o++] = '/';
    }
    out[o] = '\0';
    return out;
}

size_t
trvc_windows_path(const char *host, char *out, size_t size)
{
    char *abs = trvc_abs_path(host);
    if (abs == nullptr) {
        return 0;
    }
    size_t len = strlen(abs) + 2; /* "C:" before the name */
    if (len + 1 > size) {
        free(abs);
        return len + 1;
    }
    out[0] = 'C';
    out[1] = ':';
    for (size_t i = 0; abs[i] != '\0'; i++) {
        out[i + 2] = abs[i] == '/' ? '\\' : abs[i];
    }
    out[len] = '\0';
    free(abs);
    return len;
}

bool
trvc_sharing_violation(const char *host)
{
    const char *hook = getenv("TARVO_SHARING_VIOLATION");
    if (hook == nullptr || hook[0] == '\0') {
        return false;
    }

    DWORD saved = GetLastError();
    bool held = false;
    char *spec = strdup(hook);
    if (spec == nullptr) {
        return false;
    }

    char *bar = strchr(spec, '|');
    if (bar != nullptr) {
        *bar = '\0';
    }

    if (bar == nullptr || within_seconds(bar + 1)) {
        char *held_host = trvc_host_path_utf8(spec, nullptr, 0, 0);
        char *a = held_host != nullptr ? trvc_abs_path(held_host) : nullptr;
        char *b = trvc_abs_path(host);
        held = a != nullptr && b != nullptr && strcmp(a, b) == 0;
        free(a);
        free(b);
        free(held_host);
    }

    free(spec);
    SetLastError(saved);
    return held;
}
}
