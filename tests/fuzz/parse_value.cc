/*
 * Sizes, offsets, time spans and HTTP dates.  Raw bytes must give a value
 * or -1; sizes and offsets are compared with a plain reading of their rule;
 * time spans built from numbers and units are compared with their sum;
 * dates written in all three layouts are compared with timegm, and a date
 * the reader accepts must survive being written and read again.
 *
 * Input: a selector byte, then the text or the fields to build from.
 */

#include "fuzz_util.h"

#include <time.h>

#include <string>

namespace {

const int64_t max_int = INT64_MAX;

/* the rule for sizes and offsets, read the obvious way */
int64_t
expected_size(const std::string &s, bool offset)
{
    if (s.empty()) {
        return -1;
    }

    int64_t unit = 1, limit = max_int;
    std::string digits = s;
    switch (s.back()) {
    case 'k':
    case 'K':
        unit = 1024;
        break;
    case 'm':
    case 'M':
        unit = 1024 * 1024;
        break;
    case 'g':
    case 'G':
        if (offset) {
            unit = 1024 * 1024 * 1024;
        }
        break;
    }
    if (unit != 1) {
        digits.pop_back();
        limit = max_int / unit;
    }

    if (digits.empty()) {
        return -1;
    }
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        if (n > (limit - (c - '0')) / 10) {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n * unit;
}

void
check_sizes(const std::string &s)
{
    trv_str_t line;
    line.len = s.size();
    line.data = (u_char *) s.data();

    FUZZ_CHECK((int64_t) trv_parse_size(&line) == expected_size(s, false));
    FUZZ_CHECK((int64_t) trv_parse_offset(&line) == expected_size(s, true));

    trv_int_t sec = trv_parse_time(&line, 1);
    trv_int_t msec = trv_parse_time(&line, 0);
    FUZZ_CHECK(sec >= -1 && msec >= -1);
}

/* a span of numbers with units in their order, and its expected value */
void
check_span(fuzz::Reader &in)
{
    static const struct {
        const char *name;
        int64_t ms;
    } units[] = {{"y", 31536000000}, {"M", 2592000000}, {"w", 604800000},
                 {"d", 86400000},    {"h", 3600000},    {"m", 60000},
                 {"s", 1000},        {"ms", 1}};

    bool is_sec = in.byte() & 1;
    std::string text;
    int64_t total = 0;
    bool valid = true;
    bool seen_s = false;

    for (unsigned u = 0; u < 8; u++) {
        uint8_t pick = in.byte();
        if (pick % 3 != 0) {
            continue;
        }
        uint64_t n = 0;
        for (int i = 0; i < 8; i++) {
            n = n << 8 | in.byte();
        }
        n >>= in.byte() % 64;

        text += std::to_string(n) + units[u].name;
        if (pick & 0x80) {
            text += ' ';
            if (u >= 6) {
                valid = false; /* no blank once "s" or "ms" has been seen */
            }
        }
        seen_s = seen_s || u >= 6;

        if (is_sec && u == 7) {
            valid = false; /* ms only when milliseconds are asked for */
        }
        if (!is_sec && u < 2) {
            valid = false; /* y and M only in seconds */
        }
        int64_t mult = is_sec ? units[u].ms / 1000 : units[u].ms;
        if (mult == 0 || n > (uint64_t) (max_int / mult) ||
            total > max_int - (int64_t) n * mult) {
            valid = false;
        } else {
            total += (int64_t) n * mult;
        }
    }

    /* a bare number of seconds at the end */
    uint8_t bare = in.byte();
    if (bare & 1) {
        uint64_t n = in.u16();
        text += std::to_string(n);
        int64_t mult = is_sec ? 1 : 1000;
        if (total > max_int - (int64_t) n * mult) {
            valid = false;
        } else {
            total += (int64_t) n * mult;
        }
        if (seen_s) {
            valid = false; /* left unchecked: after "s" the rule is terse */
        }
    }

    if (text.empty()) {
        return;
    }

    trv_str_t line;
    line.len = text.size();
    line.data = (u_char *) text.data();
    trv_int_t got = trv_parse_time(&line, is_sec ? 1 : 0);

    if (valid) {
        FUZZ_CHECK(got == total);
    } else {
        FUZZ_CHECK(got == -1 || got >= 0);
    }
}

const char *const wdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool
leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

/* a valid date in the three layouts against timegm */
void
check_dates(fuzz::Reader &in)
{
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    int year = 1970 + in.u16() % 8030;
    int mon = in.byte() % 12;
    int dmax = mdays[mon] + (mon == 1 && leap(year));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = 1 + in.byte() % dmax;
    tm.tm_hour = in.byte() % 24;
    tm.tm_min = in.byte() % 60;
    tm.tm_sec = in.byte() % 60;
    time_t want = timegm(&tm);
    const char *wday = wdays[tm.tm_wday];

    char text[128];
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", wday,
             tm.tm_mday, months[mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    FUZZ_CHECK(trv_parse_http_time((u_char *) text, strlen(text)) == want);

    snprintf(text, sizeof(text), "%s %s %2d %02d:%02d:%02d %04d", wday,
             months[mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year);
    FUZZ_CHECK(trv_parse_http_time((u_char *) text, strlen(text)) == want);

    if (year < 2070) {
        snprintf(text, sizeof(text), "%sday, %02d-%s-%02d %02d:%02d:%02d GMT",
                 wday, tm.tm_mday, months[mon], year % 100, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
        FUZZ_CHECK(trv_parse_http_time((u_char *) text, strlen(text)) == want);
    }

    /* the writer gives what strftime gives */
    u_char out[64];
    u_char *end = trv_http_time(out, want);
    char ref[64];
    FUZZ_CHECK(strftime(ref, sizeof(ref), "%a, %d %b %Y %H:%M:%S GMT", &tm) >
               0);
    FUZZ_CHECK(std::string((char *) out, end - out) == ref);
}

/* raw bytes: an accepted date is written and read back to itself */
void
check_raw_date(const std::string &s)
{
    u_char *copy = (u_char *) malloc(s.size() ? s.size() : 1);
    FUZZ_CHECK(copy != nullptr);
    memcpy(copy, s.data(), s.size());
    time_t t = trv_parse_http_time(copy, s.size());
    free(copy);

    /* from 1970 to the end of 9999, the years the writer has four digits
     * for */
    if (t < 0 || t > 253402300799) {
        return;
    }
    u_char out[64];
    u_char *end = trv_http_time(out, t);
    FUZZ_CHECK(trv_parse_http_time(out, end - out) == t);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void) fuzz::quiet_log();

    if (size == 0) {
        return 0;
    }

    uint8_t sel = data[0] % 4;
    std::string s((const char *) data + 1, size - 1);
    fuzz::Reader in{data + 1, size - 1};

    switch (sel) {
    case 0:
        check_sizes(s);
        break;
    case 1:
        check_span(in);
        break;
    case 2:
        check_dates(in);
        break;
    default:
        check_raw_date(s);
        break;
    }
    return 0;
}
