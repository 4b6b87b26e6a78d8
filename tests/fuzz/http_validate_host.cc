// Host validation on arbitrary bytes, compared with a plain reading of the
// same rules: a name or a bracketed IPv6 literal, an optional ":" and port of
// at most 65535, no two dots in a row, one trailing dot of a name dropped.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Returns true only for a host the rules accept. The name is built locally and stored in *host at
// the very end, while *port may hold a partial number after a failure, so both count only on
// success.
static bool
plain_reading(const std::string &in, std::string *host, long *port)
{
    size_t i = 0, end;
    bool literal = !in.empty() && in[0] == '[';
    // Letters and digits are tested separately. A literal gains ':' and loses '%', so
    // "[fe80::1%1]" is refused.
    const char *allowed = literal ? "!$&'()*+,-.:;=_~" : "!$%&'()*+,-.;=_~";

    if (in.empty()) {
        return false;
    }

    if (literal) {
        end = in.find(']');
        if (end == std::string::npos) {
            return false;
        }
        i = 1;
    } else {
        end = in.find(':');
        if (end == std::string::npos) {
            end = in.size();
        }
    }

    for (; i < end; i++) {
        unsigned char ch = (unsigned char) in[i];
        // The zero test must come first, because strchr also finds the terminating null and would
        // let a zero byte through.
        if (ch == 0 || !(isalnum(ch) || strchr(allowed, ch)) || ch >= 0x80) {
            return false;
        }
        if (ch == '.' && i > 0 && in[i - 1] == '.') {
            return false;
        }
    }

    std::string name = in.substr(0, literal ? end + 1 : end);
    size_t rest = literal ? end + 1 : end;

    if (literal) {
        // For "[]" end is 1 and this looks at the '[', so an empty literal passes.
        if (in[end - 1] == '.') {
            return false;
        }
    } else {
        // "a." becomes "a", while "." becomes empty and is refused below.
        if (!name.empty() && name.back() == '.') {
            name.pop_back();
        }
        if (name.empty()) {
            return false;
        }
    }

    *port = 0;
    if (rest < in.size()) {
        if (in[rest] != ':') {
            return false;
        }
        // With nothing after the colon the loop does not run, so "a:" is accepted with port 0.
        for (size_t k = rest + 1; k < in.size(); k++) {
            if (!isdigit((unsigned char) in[k])) {
                return false;
            }
            *port = *port * 10 + (in[k] - '0');
            // Checking after each digit keeps the value at 655359 or less, so a long run of digits
            // cannot overflow.
            if (*port > 65535) {
                return false;
            }
        }
    }

    for (auto &ch : name) {
        ch = (char) tolower((unsigned char) ch);
    }

    *host = name;
    return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    trv_pool_t *pool;
    trv_str_t host;
    in_port_t port;
    std::string in((const char *) data, size), expected;
    long expected_port = 0;

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
    }

    pool = trv_create_pool(4096, &log);
    if (pool == NULL) {
        return 0;
    }

    /* a copy of exactly size bytes, so that reads past it are caught */
    u_char *copy = (u_char *) malloc(size ? size : 1);
    memcpy(copy, data, size);

    host.len = size;
    host.data = copy;
    port = 0;

    // The low bit of size varies the last argument, yet the expected answer is the same for both
    // values.
    trv_int_t rc = trv_http_validate_host(&host, &port, pool, size & 1);
    bool ok = plain_reading(in, &expected, &expected_port);

    if (ok != (rc == TRV_OK)) {
        abort();
    }

    if (ok && (std::string((char *) host.data, host.len) != expected ||
               port != expected_port)) {
        abort();
    }

    // Freed only after the comparison, since host.data may still point into the copy.
    free(copy);
    trv_destroy_pool(pool);

    return 0;
}
