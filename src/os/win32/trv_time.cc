#include "trv_config.h"
#include "trv_core.h"

/* 100-nanosecond intervals since 1970-01-01 00:00:00 UTC, from the system
   file time (which counts them since 1601) */
static inline uint64_t
trv_intervals_since_1970(void)
{
    FILETIME ft;

    GetSystemTimeAsFileTime(&ft);

    return (((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime) -
           TRV_FILETIME_1970;
}

void
trv_gettimeofday(struct timeval *tp)
{
    uint64_t intervals;

    intervals = trv_intervals_since_1970();

    tp->tv_sec = (decltype(tp->tv_sec)) (intervals / 10000000);
    tp->tv_usec = (decltype(tp->tv_usec)) ((intervals % 10000000) / 10);
}

trv_msec_t
trv_gettime_msec(void)
{
    return (trv_msec_t) (trv_intervals_since_1970() / 10000);
}

/*
 * The runtime's localtime and gmtime keep their result per thread, so the
 * copy taken here is the caller's own; a time the runtime cannot convert
 * leaves zeroed fields.
 */

void
trv_libc_localtime(time_t s, struct tm *tm)
{
    struct tm *t;

    t = localtime(&s);

    if (t == nullptr) {
        memset(tm, 0, sizeof(struct tm));
        return;
    }

    *tm = *t;
}

void
trv_libc_gmtime(time_t s, struct tm *tm)
{
    struct tm *t;

    t = gmtime(&s);

    if (t == nullptr) {
        memset(tm, 0, sizeof(struct tm));
        return;
    }

    *tm = *t;
}

void
trv_localtime(time_t s, trv_tm_t *tm)
{
    struct tm t;

    trv_libc_localtime(s, &t);

    if (t.tm_mday == 0) {
        /* a time the runtime cannot place is shown as 1970-01-01 */
        t.tm_year = 70;
        t.tm_mday = 1;
        t.tm_wday = 4;
    }

    tm->wYear = (WORD) (t.tm_year + 1900);
    tm->wMonth = (WORD) (t.tm_mon + 1);
    tm->wDayOfWeek = (WORD) t.tm_wday;
    tm->wDay = (WORD) t.tm_mday;
    tm->wHour = (WORD) t.tm_hour;
    tm->wMinute = (WORD) t.tm_min;
    tm->wSecond = (WORD) t.tm_sec;
    tm->wMilliseconds = 0;
}

trv_int_t
trv_gettimezone(void)
{
    TIME_ZONE_INFORMATION tz;

    switch (GetTimeZoneInformation(&tz)) {

    case TIME_ZONE_ID_UNKNOWN:
        /* the zone has no daylight saving rules */
        return -tz.Bias;

    case TIME_ZONE_ID_STANDARD:
        return -(tz.Bias + tz.StandardBias);

    case TIME_ZONE_ID_DAYLIGHT:
        return -(tz.Bias + tz.DaylightBias);

    default: /* TIME_ZONE_ID_INVALID */
        return 0;
    }
}
