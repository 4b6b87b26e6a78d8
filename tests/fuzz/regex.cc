/*
 * Regular-expression compilation through the server's wrapper on hostile
 * patterns, options and error-buffer sizes, and a match of the compiled
 * pattern.  The wrapper must agree with the library on whether a pattern
 * compiles, keep its message within the caller's buffer, and report
 * captures within the subject.
 *
 * Input: options, error-buffer size, pattern length, pattern, subject.
 */

#include "fuzz_util.h"

#include <string>

namespace {

bool
library_compiles(const std::string &pattern, trv_int_t options)
{
    uint32_t flags = 0;
    if (options & TRV_REGEX_CASELESS) {
        flags |= PCRE2_CASELESS;
    }
    if (options & TRV_REGEX_MULTILINE) {
        flags |= PCRE2_MULTILINE;
    }
    int err;
    PCRE2_SIZE off;
    pcre2_code *re = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(),
                                   flags, &err, &off, nullptr);
    if (re == nullptr) {
        return false;
    }
    pcre2_code_free(re);
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* heap allocations of the library log on the current cycle's log */
    static trv_cycle_t cycle;
    cycle.log = fuzz::quiet_log();
    trv_cycle = &cycle;

    fuzz::Reader in{data, size};
    trv_int_t options = in.byte() % 5;
    size_t errsize = in.byte();
    size_t plen = in.u16() % 1024;

    std::string pattern(plen, '\0');
    pattern.resize(in.take((uint8_t *) pattern.data(), plen));
    std::string subject(in.n < 256 ? in.n : 256, '\0');
    in.take((uint8_t *) subject.data(), subject.size());

    fuzz::Pool pool;

    u_char *errbuf = (u_char *) malloc(errsize ? errsize : 1);
    FUZZ_CHECK(errbuf != nullptr);

    trv_regex_compile_t rc;
    trv_memzero(&rc, sizeof(rc));
    rc.pattern.len = pattern.size();
    rc.pattern.data = (u_char *) pattern.data();
    rc.pool = pool.pool;
    rc.options = options;
    rc.err.len = errsize;
    rc.err.data = errbuf;

    trv_int_t r = trv_regex_compile(&rc);

    if (options > 3) {
        FUZZ_CHECK(r == TRV_ERROR);
    } else {
        FUZZ_CHECK((r == TRV_OK) == library_compiles(pattern, options));
    }

    if (r != TRV_OK) {
        FUZZ_CHECK(rc.err.len <= errsize);
        free(errbuf);
        return 0;
    }
    free(errbuf);

    FUZZ_CHECK(rc.regex != nullptr);
    FUZZ_CHECK(rc.captures >= 0 && rc.named_captures >= 0 &&
               rc.named_captures <= rc.captures);

    for (int i = 0; i < rc.named_captures; i++) {
        u_char *e = rc.names + (size_t) i * rc.name_size;
        int group = e[0] << 8 | e[1];
        FUZZ_CHECK(group >= 1 && group <= rc.captures);
        FUZZ_CHECK(memchr(e + 2, '\0', rc.name_size - 2) != nullptr);
    }

    trv_str_t s;
    s.len = subject.size();
    s.data = (u_char *) subject.data();

    int captures[96];
    trv_uint_t ncap = (trv_uint_t) (plen % 97);
    trv_int_t m = trv_regex_exec(rc.regex, &s, captures, ncap);

    if (m > 0) {
        FUZZ_CHECK((trv_uint_t) m <= (ncap / 3 ? ncap / 3 : 1));
    }
    if (m >= 0) {
        trv_uint_t pairs = m > 0 ? (trv_uint_t) m : ncap / 3;
        for (trv_uint_t i = 0; i < pairs && i < ncap / 3; i++) {
            int a = captures[2 * i], b = captures[2 * i + 1];
            FUZZ_CHECK((a == -1 && b == -1) ||
                       (a >= 0 && b >= 0 && (size_t) a <= s.len &&
                        (size_t) b <= s.len));
        }
    }
    return 0;
}
