#ifndef COMPAT_WIN32_SRC_CMDLINE_H
#define COMPAT_WIN32_SRC_CMDLINE_H

/*
 * Windows command lines: splitting by the rules of CommandLineToArgvW and
 * joining so that splitting gives the arguments back.  Templates over the
 * unit type, so the same rules serve UTF-16 (the W calls) and bytes (the A
 * calls, and UTF-8, where every special character is ASCII).
 *
 * Splitting rules:
 *  - The first argument, the program name, ends at the next double quote
 *    when it starts with one (no escapes inside), else at a space or tab.
 *  - The other arguments are separated by runs of spaces and tabs.
 *  - A double quote, outside escapes, toggles quoting (in which blanks are
 *    part of the argument); inside quotes, two double quotes give one
 *    literal double quote and end the quoting.
 *  - 2n backslashes before a double quote give n backslashes and the quote
 *    acts as above; 2n+1 give n backslashes and a literal double quote;
 *    backslashes before anything else are literal.
 */

#include "compat_win32/base.h"

#include <stddef.h>

namespace trvc {

template <typename C>
inline bool
cmdline_is_blank(C c)
{
    return c == (C) ' ' || c == (C) '\t';
}

/*
 * Splits line.  With out == nullptr only counts.  Otherwise writes every
 * argument NUL-terminated into out, one after another, and its start into
 * argv[i]; out needs length(line) + count + 1 units, argv count entries.
 * Returns the number of arguments (at least 1: the program name, which may
 * be empty).
 */
template <typename C>
int
cmdline_split(const C *s, C *out, C **argv)
{
    int argc = 0;
    C *d = out;

    /* The program name. */
    if (argv != nullptr) {
        argv[0] = d;
    }
    if (*s == (C) '"') {
        s++;
        while (*s != 0 && *s != (C) '"') {
            if (d != nullptr) {
                *d++ = *s;
            }
            s++;
        }
        if (*s == (C) '"') {
            s++;
        }
    } else {
        while (*s != 0 && !cmdline_is_blank(*s)) {
            if (d != nullptr) {
                *d++ = *s;
            }
            s++;
        }
    }
    if (d != nullptr) {
        *d++ = 0;
    }
    argc = 1;

    for (;;) {
        while (cmdline_is_blank(*s)) {
            s++;
        }
        if (*s == 0) {
            break;
        }

        if (argv != nullptr) {
            argv[argc] = d;
        }
        argc++;

        bool quoted = false;
        while (*s != 0 && (quoted || !cmdline_is_blank(*s))) {
            if (*s == (C) '\\') {
                size_t n = 0;
                while (*s == (C) '\\') {
                    n++;
                    s++;
                }
                if (*s == (C) '"') {
                    for (size_t i = 0; i < n / 2; i++) {
                        if (d != nullptr) {
                            *d++ = (C) '\\';
                        }
                    }
                    if (n % 2 == 1) {
                        if (d != nullptr) {
                            *d++ = (C) '"';
                        }
                        s++;
                    }
                    /* An even count leaves the quote to the code below. */
                } else {
                    for (size_t i = 0; i < n; i++) {
                        if (d != nullptr) {
                            *d++ = (C) '\\';
                        }
                    }
                }
                continue;
            }

            if (*s == (C) '"') {
                s++;
                if (quoted && *s == (C) '"') {
                    /* "" inside quotes: a literal quote, quoting ends. */
                    if (d != nullptr) {
                        *d++ = (C) '"';
                    }
                    s++;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                continue;
            }

            if (d != nullptr) {
                *d++ = *s;
            }
            s++;
        }

        if (d != nullptr) {
            *d++ = 0;
        }
    }

    return argc;
}

template <typename C>
size_t
cmdline_length(const C *s)
{
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

/*
 * Writes arg quoted for a command line into out (when not null) and returns
 * its length in units.  The program name (first) takes no escapes: it is
 * quoted when empty or holding a blank; it cannot hold a double quote.
 */
template <typename C>
size_t
cmdline_quote(const C *arg, bool first, C *out)
{
    size_t len = 0;
    bool plain = *arg != 0;

    for (const C *p = arg; *p != 0; p++) {
        if (cmdline_is_blank(*p) || *p == (C) '\n' || *p == (C) '\v' ||
            (!first && *p == (C) '"')) {
            plain = false;
            break;
        }
    }

    auto put = [&](C c) {
        if (out != nullptr) {
            out[len] = c;
        }
        len++;
    };

    if (plain) {
        for (const C *p = arg; *p != 0; p++) {
            put(*p);
        }
        return len;
    }

    put((C) '"');
    if (first) {
        for (const C *p = arg; *p != 0; p++) {
            put(*p);
        }
    } else {
        for (const C *p = arg;;) {
            size_t n = 0;
            while (*p == (C) '\\') {
                n++;
                p++;
            }
            if (*p == 0) {
                /* Doubled, so the closing quote stays a quote. */
                for (size_t i = 0; i < 2 * n; i++) {
                    put((C) '\\');
                }
                break;
            }
            if (*p == (C) '"') {
                for (size_t i = 0; i < 2 * n + 1; i++) {
                    put((C) '\\');
                }
            } else {
                for (size_t i = 0; i < n; i++) {
                    put((C) '\\');
                }
            }
            put(*p++);
        }
    }
    put((C) '"');
    return len;
}

/*
 * Joins argv[0..argc) into one command line, separated by single spaces,
 * into out (when not null, NUL-terminated).  Returns the length without
 * the NUL.
 */
template <typename C>
size_t
cmdline_join(int argc, const C *const *argv, C *out)
{
    size_t len = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0) {
            if (out != nullptr) {
                out[len] = (C) ' ';
            }
            len++;
        }
        len += cmdline_quote(argv[i], i == 0,
                             out != nullptr ? out + len : nullptr);
    }
    if (out != nullptr) {
        out[len] = 0;
    }
    return len;
}

} // namespace trvc

#endif
