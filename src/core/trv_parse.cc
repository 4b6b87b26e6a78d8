/*
 * Turns configuration text into numbers: trv_parse_size and trv_parse_offset take one number with
 * an optional unit letter, while trv_parse_time adds up a sequence of numbers with units. The
 * three share no state and answer bad or too large input with TRV_ERROR. Each limit is checked
 * before the multiplication or addition it guards, because a signed overflow could not be detected
 * reliably afterwards.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * Sizes and offsets: digits with an optional unit letter; the number is
 * limited so that the product stays within 2^63 - 1.
 */

ssize_t
trv_parse_size(trv_str_t *line)
{
    u_char unit;
    size_t len;
    ssize_t size, scale, max;

    len = line->len;

    if (len == 0) {
        return TRV_ERROR;
    }

    unit = line->data[len - 1];

    switch (unit) {
    case 'K':
    case 'k':
        len--;
        // The limit is divided by the factor that later multiplies the number, so a number that
        // passes the check cannot overflow: "10k" gives 10 * 1024 = 10240.
        max = TRV_MAX_INT_T_VALUE / 1024;
        scale = 1024;
        break;

    case 'M':
    case 'm':
        len--;
        max = TRV_MAX_INT_T_VALUE / (1024 * 1024);
        scale = 1024 * 1024;
        break;

    // Without a unit letter len is unchanged, so the last byte is converted as part of the number.
    default:
        max = TRV_MAX_INT_T_VALUE;
        scale = 1;
    }

    size = trv_atosz(line->data, len);
    if (size == TRV_ERROR || size > max) {
        return TRV_ERROR;
    }

    return size * scale;
}

// Works like trv_parse_size, but in trv_off_t and with one more unit: "2g" gives 2 * 1073741824 =
// 2147483648. In trv_parse_size a trailing G is no unit and stays in the text to be converted.
trv_off_t
trv_parse_offset(trv_str_t *line)
{
    u_char unit;
    size_t len;
    trv_off_t offset, scale, max;

    len = line->len;

    if (len == 0) {
        return TRV_ERROR;
    }

    unit = line->data[len - 1];

    switch (unit) {
    case 'K':
    case 'k':
        len--;
        max = TRV_MAX_OFF_T_VALUE / 1024;
        scale = 1024;
        break;

    case 'M':
    case 'm':
        len--;
        max = TRV_MAX_OFF_T_VALUE / (1024 * 1024);
        scale = 1024 * 1024;
        break;

    case 'G':
    case 'g':
        len--;
        max = TRV_MAX_OFF_T_VALUE / (1024 * 1024 * 1024);
        scale = 1024 * 1024 * 1024;
        break;

    default:
        max = TRV_MAX_OFF_T_VALUE;
        scale = 1;
    }

    offset = trv_atoof(line->data, len);
    if (offset == TRV_ERROR || offset > max) {
        return TRV_ERROR;
    }

    return offset * scale;
}

/*
 * Time spans: "1y 2M 3w 4d 5h 6m 7s 8ms", units in this order, each at most
 * once; a number followed by a blank counts as seconds and may be followed
 * only by a final bare number ("1m 30" is 90 seconds).
 */

trv_int_t
trv_parse_time(trv_str_t *line, trv_uint_t is_sec)
{
    u_char *p, *last;
    trv_int_t value, total, scale;
    trv_int_t max, cutoff, cutlim;
    trv_uint_t valid;
    enum {
        st_start = 0,
        st_year,
        st_month,
        st_week,
        st_day,
        st_hour,
        st_min,
        st_sec,
        st_msec,
        st_last
    } step;

    valid = 0;
    value = 0;
    total = 0;
    max = 0;
    scale = 0;
    // The largest value is split into its leading digits and its last digit, so the loop can tell
    // before multiplying whether value * 10 plus the next digit still fits.
    cutoff = TRV_MAX_INT_T_VALUE / 10;
    cutlim = TRV_MAX_INT_T_VALUE % 10;

    /* milliseconds start at weeks: years and months are refused */
    step = is_sec ? st_start : st_month;

    for (p = line->data, last = p + line->len; p < last; p++) {

        if (*p >= '0' && *p <= '9') {
            if (value >= cutoff && (value > cutoff || *p - '0' > cutlim)) {
                return TRV_ERROR;
            }

            value = value * 10 + (*p - '0');
            // Set by a digit and not cleared again, so that text without a single digit is refused
            // after the loop.
            valid = 1;
            continue;
        }

        // A unit ends the number gathered in value. The enum runs from large units to small ones
        // and step holds the last one seen, so "5m 1h" fails: st_min is already past st_hour.
        switch (*p) {

        case 'y':
            if (step > st_start) {
                return TRV_ERROR;
            }
            step = st_year;
            max = TRV_MAX_INT_T_VALUE / (60 * 60 * 24 * 365);
            scale = 60 * 60 * 24 * 365;
            break;

        case 'M':
            if (step >= st_month) {
                return TRV_ERROR;
            }
            step = st_month;
            max = TRV_MAX_INT_T_VALUE / (60 * 60 * 24 * 30);
            scale = 60 * 60 * 24 * 30;
            break;

        case 'w':
            if (step >= st_week) {
                return TRV_ERROR;
            }
            step = st_week;
            max = TRV_MAX_INT_T_VALUE / (60 * 60 * 24 * 7);
            scale = 60 * 60 * 24 * 7;
            break;

        case 'd':
            if (step >= st_day) {
                return TRV_ERROR;
            }
            step = st_day;
            max = TRV_MAX_INT_T_VALUE / (60 * 60 * 24);
            scale = 60 * 60 * 24;
            break;

        case 'h':
            if (step >= st_hour) {
                return TRV_ERROR;
            }
            step = st_hour;
            max = TRV_MAX_INT_T_VALUE / (60 * 60);
            scale = 60 * 60;
            break;

        case 'm':
            // The next byte is checked first, since "5ms" would otherwise be read as five minutes
            // and a stray s. The s is consumed here; a result in seconds cannot hold milliseconds,
            // so is_sec refuses them.
            if (p + 1 < last && *(p + 1) == 's') {
                if (is_sec || step >= st_msec) {
                    return TRV_ERROR;
                }

                p++;
                step = st_msec;
                max = TRV_MAX_INT_T_VALUE;
                scale = 1;
                break;
            }

            if (step >= st_min) {
                return TRV_ERROR;
            }
            step = st_min;
            max = TRV_MAX_INT_T_VALUE / 60;
            scale = 60;
            break;

        case 's':
            if (step >= st_sec) {
                return TRV_ERROR;
            }
            step = st_sec;
            max = TRV_MAX_INT_T_VALUE;
            scale = 1;
            break;

        case ' ':
            /* a bare number: seconds, and the end of the units */
            if (step >= st_sec) {
                return TRV_ERROR;
            }
            step = st_last;
            max = TRV_MAX_INT_T_VALUE;
            scale = 1;
            break;

        default:
            return TRV_ERROR;
        }

        // For a result in milliseconds the other units grow by 1000 and their limit shrinks to
        // match: "2m" is 2 * 60 * 1000 = 120000.
        if (step != st_msec && !is_sec) {
            scale *= 1000;
            max /= 1000;
        }

        if (value > max) {
            return TRV_ERROR;
        }

        value *= scale;

        if (total > TRV_MAX_INT_T_VALUE - value) {
            return TRV_ERROR;
        }

        total += value;
        value = 0;

        // Blanks after a unit are taken here. Left to the switch, the blank in "1h 5m" would count
        // as a bare number of zero, set st_last and put the minutes out of order.
        while (p + 1 < last && *(p + 1) == ' ') {
            p++;
        }
    }

    if (valid == 0) {
        return TRV_ERROR;
    }

    /* a final bare number counts as seconds */

    if (!is_sec) {
        if (value > TRV_MAX_INT_T_VALUE / 1000) {
            return TRV_ERROR;
        }

        value *= 1000;
    }

    // value is zero here when the text ended with a unit. For "1m 30" total is 60 and value 30, or
    // 60000 and 30000 in milliseconds.
    if (total > TRV_MAX_INT_T_VALUE - value) {
        return TRV_ERROR;
    }

    return total + value;
}
