/*
 * Converts an HTTP date into seconds since the epoch in one forward pass over the text. The first
 * separator and the byte after the day decide which layout is being read; the fields are then
 * taken in the order of that layout, with asctime giving its year last. Length checks come ahead
 * of the fixed-position reads, so the order of checks and reads matters. Only after the ranges are
 * checked is the date turned into a day count.
 */
#include "trv_config.h"
#include "trv_core.h"

// Indexed from 0 for January. February has 28 here; the 29th is judged separately against the
// year.
static const trv_uint_t trv_parse_http_mday[] = {31, 28, 31, 30, 31, 30,
                                                 31, 31, 30, 31, 30, 31};

#define trv_parse_http_is_digit(c) ((c) >= '0' && (c) <= '9')

/*
 * Reads the three date layouts of HTTP:
 *
 *     Sun, 06 Nov 1994 08:49:37 GMT     RFC 1123 (RFC 822)
 *     Sunday, 06-Nov-94 08:49:37 GMT    RFC 850
 *     Sun Nov  6 08:49:37 1994          asctime
 *
 * The weekday and the zone are not read. Returns seconds since the epoch,
 * or TRV_ERROR.
 */

time_t
trv_parse_http_time(u_char *value, size_t len)
{
    u_char *p, *end;
    trv_int_t month;
    trv_uint_t day, year, hour, min, sec;
    int64_t days, y, m;
    enum { no = 0, rfc822, rfc850, isoc } fmt;

    fmt = no;
    end = value + len;
    day = 0;
    year = 0;

    for (p = value; p < end; p++) {
        if (*p == ',') {
            break;
        }

        // A blank before any comma means asctime. After a comma the layout stays open until the
        // byte behind the day tells RFC 822 from RFC 850.
        if (*p == ' ') {
            fmt = isoc;
            break;
        }
    }

    if (p == end) {
        return TRV_ERROR;
    }

    for (p++; p < end; p++) {
        if (*p != ' ') {
            break;
        }
    }

    // The shortest remainder is that of RFC 850 without its zone, "06-Nov-94 08:49:37", which is
    // 18 bytes. The reads below rely on it.
    if (end - p < 18) {
        return TRV_ERROR;
    }

    if (fmt != isoc) {
        if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1])) {
            return TRV_ERROR;
        }

        day = (trv_uint_t) ((p[0] - '0') * 10 + (p[1] - '0'));
        p += 2;

        if (*p == ' ') {
            // The four-digit year makes this layout two bytes longer, so the length is checked
            // again with the day consumed: " Nov 1994 08:49:37" is 18 bytes.
            if (end - p < 18) {
                return TRV_ERROR;
            }
            fmt = rfc822;

        } else if (*p == '-') {
            fmt = rfc850;

        } else {
            return TRV_ERROR;
        }

        p++;
    }

    /* the month by its first letters only */

    switch (*p) {

    case 'J':
        // The second letter picks out January; the third tells June from July.
        month = (p[1] == 'a') ? 0 : (p[2] == 'n') ? 5 : 6;
        break;

    case 'F':
        month = 1;
        break;

    case 'M':
        month = (p[2] == 'r') ? 2 : 4;
        break;

    case 'A':
        month = (p[1] == 'p') ? 3 : 7;
        break;

    case 'S':
        month = 8;
        break;

    case 'O':
        month = 9;
        break;

    case 'N':
        month = 10;
        break;

    case 'D':
        month = 11;
        break;

    default:
        return TRV_ERROR;
    }

    p += 3;

    if ((fmt == rfc822 && *p != ' ') || (fmt == rfc850 && *p != '-')) {
        return TRV_ERROR;
    }

    p++;

    if (fmt == rfc822) {
        if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1]) ||
            !trv_parse_http_is_digit(p[2]) || !trv_parse_http_is_digit(p[3])) {
            return TRV_ERROR;
        }

        year = (trv_uint_t) ((p[0] - '0') * 1000 + (p[1] - '0') * 100 +
                             (p[2] - '0') * 10 + (p[3] - '0'));
        p += 4;

    } else if (fmt == rfc850) {
        if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1])) {
            return TRV_ERROR;
        }

        year = (trv_uint_t) ((p[0] - '0') * 10 + (p[1] - '0'));
        // Two-digit years run from 1970 to 2069: 94 becomes 1994, 69 becomes 2069.
        year += (year < 70) ? 2000 : 1900;
        p += 2;
    }

    if (fmt == isoc) {
        // asctime pads a one-digit day with a blank, so "Nov  6" has a second blank to skip while
        // "Nov 16" has none.
        if (*p == ' ') {
            p++;
        }

        if (!trv_parse_http_is_digit(*p)) {
            return TRV_ERROR;
        }

        day = (trv_uint_t) (*p++ - '0');

        if (*p != ' ') {
            if (!trv_parse_http_is_digit(*p)) {
                return TRV_ERROR;
            }

            day = day * 10 + (trv_uint_t) (*p++ - '0');
        }

        // What must still follow the day is " 08:49:37 1994", 14 bytes.
        if (end - p < 14) {
            return TRV_ERROR;
        }
    }

    if (*p++ != ' ') {
        return TRV_ERROR;
    }

    if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1])) {
        return TRV_ERROR;
    }

    hour = (trv_uint_t) ((p[0] - '0') * 10 + (p[1] - '0'));
    p += 2;

    if (*p++ != ':') {
        return TRV_ERROR;
    }

    if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1])) {
        return TRV_ERROR;
    }

    min = (trv_uint_t) ((p[0] - '0') * 10 + (p[1] - '0'));
    p += 2;

    if (*p++ != ':') {
        return TRV_ERROR;
    }

    if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1])) {
        return TRV_ERROR;
    }

    sec = (trv_uint_t) ((p[0] - '0') * 10 + (p[1] - '0'));

    if (fmt == isoc) {
        p += 2;

        if (*p++ != ' ') {
            return TRV_ERROR;
        }

        if (!trv_parse_http_is_digit(p[0]) || !trv_parse_http_is_digit(p[1]) ||
            !trv_parse_http_is_digit(p[2]) || !trv_parse_http_is_digit(p[3])) {
            return TRV_ERROR;
        }

        year = (trv_uint_t) ((p[0] - '0') * 1000 + (p[1] - '0') * 100 +
                             (p[2] - '0') * 10 + (p[3] - '0'));
    }

    // A leap second, written as 60, is refused too.
    if (hour > 23 || min > 59 || sec > 59) {
        return TRV_ERROR;
    }

    if (day == 29 && month == 1) {
        // year & 3 is nonzero unless the year divides by 4; of the century years only multiples of
        // 400 pass, so 2000 has a February 29 and 1900 does not.
        if ((year & 3) || ((year % 100 == 0) && (year % 400) != 0)) {
            return TRV_ERROR;
        }

    } else if (day > trv_parse_http_mday[month]) {
        return TRV_ERROR;
    }

    /*
     * Gauss's day count from March 1 of 1 BC: January and February are the
     * months 11 and 12 of the year before.
     */

    y = (int64_t) year;
    // March becomes 1 and December 10; January and February come out as -1 and 0 and are moved to
    // 11 and 12 below. The leap day thus falls at the end of the counted year.
    m = month - 1;

    if (m <= 0) {
        m += 12;
        y -= 1;
    }

    // 719499 makes January 1, 1970 day 0: with y = 1969 and m = 11 the terms are 718685 + 492 - 19
    // + 4 + 336 + 1 = 719499. For 06 Nov 1994 the result is 9075.
    days = 365 * y + y / 4 - y / 100 + y / 400 + 367 * m / 12 + (int64_t) day -
           719499;

    // The sum is unsigned, so a negative day count for a date before 1970 wraps and becomes
    // negative again in the cast. 9075 days and 08:49:37 give 784111777.
    return (time_t) ((uint64_t) days * 86400 + hour * 3600 + min * 60 + sec);
}
