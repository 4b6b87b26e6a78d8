#include "trv_config.h"
#include "trv_core.h"

/*
 * The cache is a ring of slots: an update within the same second only
 * stores the millisecond; a new second formats the strings into the next
 * slot and then publishes it, so a reader holding a pointer into an older
 * slot keeps a consistent value while other threads update.
 */

static trv_uint_t slot;
static trv_atomic_t trv_time_lock;

volatile trv_msec_t trv_current_msec;
trv_time_t *volatile trv_cached_time;

trv_str_t trv_cached_err_log_time;
trv_str_t trv_cached_http_time;
trv_str_t trv_cached_http_log_time;
trv_str_t trv_cached_http_log_iso8601;
trv_str_t trv_cached_syslog_time;

static trv_time_t cached_time[TRV_TIME_SLOTS];
static u_char cached_err_log_time[TRV_TIME_SLOTS]
                                 [sizeof("1970/09/28 12:00:00")];
static u_char cached_http_time[TRV_TIME_SLOTS]
                              [sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];
static u_char cached_http_log_time[TRV_TIME_SLOTS]
                                  [sizeof("28/Sep/1970:12:00:00 +0600")];
static u_char cached_http_log_iso8601[TRV_TIME_SLOTS]
                                     [sizeof("1970-09-28T12:00:00+06:00")];
static u_char cached_syslog_time[TRV_TIME_SLOTS][sizeof("Sep 28 12:00:00")];

static const char *week[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void
trv_time_init(void)
{
    trv_cached_err_log_time.len = sizeof("1970/09/28 12:00:00") - 1;
    trv_cached_http_time.len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    trv_cached_http_log_time.len = sizeof("28/Sep/1970:12:00:00 +0600") - 1;
    trv_cached_http_log_iso8601.len = sizeof("1970-09-28T12:00:00+06:00") - 1;
    trv_cached_syslog_time.len = sizeof("Sep 28 12:00:00") - 1;

    slot = 0;
    trv_cached_time = &cached_time[0];

    trv_time_update();
}

/*
 * A new second: formats the strings into the next slot and publishes it.
 * Out of line, so that the update within a second, run at every step of
 * the event loop, stays small.  Called with the lock held; releases it.
 */
static __attribute__((noinline)) void
trv_time_update_second(time_t sec, trv_uint_t msec)
{
    u_char *p0, *p1, *p2, *p3, *p4;
    trv_tm_t tm, gmt;
    trv_int_t off;
    trv_time_t *tp;

    if (slot == TRV_TIME_SLOTS - 1) {
        slot = 0;
    } else {
        slot++;
    }

    tp = &cached_time[slot];

    tp->sec = sec;
    tp->msec = msec;

    trv_gmtime(sec, &gmt);

    p0 = &cached_http_time[slot][0];

    (void) trv_sprintf(p0, "%s, %02d %s %4d %02d:%02d:%02d GMT",
                       week[gmt.trv_tm_wday], gmt.trv_tm_mday,
                       months[gmt.trv_tm_mon - 1], gmt.trv_tm_year,
                       gmt.trv_tm_hour, gmt.trv_tm_min, gmt.trv_tm_sec);

    off = trv_gettimezone();
    tp->gmtoff = off;

    trv_gmtime(sec + off * 60, &tm);

    p1 = &cached_err_log_time[slot][0];

    (void) trv_sprintf(p1, "%4d/%02d/%02d %02d:%02d:%02d", tm.trv_tm_year,
                       tm.trv_tm_mon, tm.trv_tm_mday, tm.trv_tm_hour,
                       tm.trv_tm_min, tm.trv_tm_sec);

    p2 = &cached_http_log_time[slot][0];

    (void) trv_sprintf(p2, "%02d/%s/%d:%02d:%02d:%02d %c%02i%02i",
                       tm.trv_tm_mday, months[tm.trv_tm_mon - 1],
                       tm.trv_tm_year, tm.trv_tm_hour, tm.trv_tm_min,
                       tm.trv_tm_sec, off < 0 ? '-' : '+', trv_abs(off / 60),
                       trv_abs(off % 60));

    p3 = &cached_http_log_iso8601[slot][0];

    (void) trv_sprintf(p3, "%4d-%02d-%02dT%02d:%02d:%02d%c%02i:%02i",
                       tm.trv_tm_year, tm.trv_tm_mon, tm.trv_tm_mday,
                       tm.trv_tm_hour, tm.trv_tm_min, tm.trv_tm_sec,
                       off < 0 ? '-' : '+', trv_abs(off / 60),
                       trv_abs(off % 60));

    p4 = &cached_syslog_time[slot][0];

    (void) trv_sprintf(p4, "%s %2d %02d:%02d:%02d", months[tm.trv_tm_mon - 1],
                       tm.trv_tm_mday, tm.trv_tm_hour, tm.trv_tm_min,
                       tm.trv_tm_sec);

    /* the slot is complete before any reader can be pointed at it */
    trv_memory_barrier();

    trv_cached_time = tp;
    trv_cached_http_time.data = p0;
    trv_cached_err_log_time.data = p1;
    trv_cached_http_log_time.data = p2;
    trv_cached_http_log_iso8601.data = p3;
    trv_cached_syslog_time.data = p4;

    trv_memory_barrier();

    trv_time_lock = 0;
}

void
trv_time_update(void)
{
    time_t sec;
    trv_uint_t msec;
    trv_msec_t now;
    trv_time_t *tp;

    /* a thread that finds the lock taken skips: the other one updates */
    if (trv_time_lock != 0 || !trv_atomic_cmp_set(&trv_time_lock, 0, 1)) {
        return;
    }

    now = trv_gettime_msec();

    sec = (time_t) (now / 1000);
    msec = (trv_uint_t) (now % 1000);

    trv_current_msec = now;

    tp = &cached_time[slot];

    if (tp->sec == sec) {
        tp->msec = msec;
        trv_memory_barrier();
        trv_time_lock = 0;
        return;
    }

    trv_time_update_second(sec, msec);
}

static inline u_char *
trv_time_2digits(u_char *p, trv_uint_t n)
{
    *p++ = (u_char) ('0' + n / 10);
    *p++ = (u_char) ('0' + n % 10);
    return p;
}

/*
 * Last-Modified goes out with every file response: the fixed layout is
 * written digit by digit rather than through the formatter; the year is
 * kept within 1970..9999 by trv_gmtime()
 */
u_char *
trv_http_time(u_char *buf, time_t t)
{
    trv_tm_t tm;
    trv_uint_t year;

    trv_gmtime(t, &tm);

    year = (trv_uint_t) tm.trv_tm_year;

    buf = trv_cpymem(buf, week[tm.trv_tm_wday], 3);
    *buf++ = ',';
    *buf++ = ' ';
    buf = trv_time_2digits(buf, (trv_uint_t) tm.trv_tm_mday);
    *buf++ = ' ';
    buf = trv_cpymem(buf, months[tm.trv_tm_mon - 1], 3);
    *buf++ = ' ';
    buf = trv_time_2digits(buf, year / 100);
    buf = trv_time_2digits(buf, year % 100);
    *buf++ = ' ';
    buf = trv_time_2digits(buf, (trv_uint_t) tm.trv_tm_hour);
    *buf++ = ':';
    buf = trv_time_2digits(buf, (trv_uint_t) tm.trv_tm_min);
    *buf++ = ':';
    buf = trv_time_2digits(buf, (trv_uint_t) tm.trv_tm_sec);

    return trv_cpymem(buf, " GMT", sizeof(" GMT") - 1);
}

u_char *
trv_http_cookie_time(u_char *buf, time_t t)
{
    trv_tm_t tm;

    trv_gmtime(t, &tm);

    /* the two-digit year of the old cookie form runs out in 2038 */
    return trv_sprintf(
        buf,
        (tm.trv_tm_year > 2037) ? "%s, %02d-%s-%d %02d:%02d:%02d GMT"
                                : "%s, %02d-%s-%02d %02d:%02d:%02d GMT",
        week[tm.trv_tm_wday], tm.trv_tm_mday, months[tm.trv_tm_mon - 1],
        (tm.trv_tm_year > 2037) ? tm.trv_tm_year : tm.trv_tm_year % 100,
        tm.trv_tm_hour, tm.trv_tm_min, tm.trv_tm_sec);
}

void
trv_gmtime(time_t t, trv_tm_t *tp)
{
    trv_int_t yday;
    trv_uint_t sec, min, hour, mday, mon, year, wday, days, leap;

    trv_memzero(tp, sizeof(trv_tm_t));

    if (t < 0) {
        t = 0;
    }

    if (t > TRV_TIME_MAX) {
        /* the calendar fields end with the year 9999 */
        tp->trv_tm_sec = 59;
        tp->trv_tm_min = 59;
        tp->trv_tm_hour = 23;
        tp->trv_tm_mday = 31;
        tp->trv_tm_mon = 12;
        tp->trv_tm_year = 9999;
        tp->trv_tm_wday = 5;
        return;
    }

    days = (trv_uint_t) t / 86400;
    sec = (trv_uint_t) t % 86400;

    wday = (4 + days) % 7;

    hour = sec / 3600;
    sec %= 3600;
    min = sec / 60;
    sec %= 60;

    /* days since March 1 of the year 0: February ends the year here */
    days = days + 719468;

    year = (days * 400 + 800) / 146097;

    yday = (trv_int_t) days -
           (trv_int_t) (365 * year + year / 4 - year / 100 + year / 400);

    if (yday < 0) {
        leap = (year % 4 == 0) && (year % 100 || (year % 400 == 0));
        yday = 365 + leap + yday;
        year--;
    }

    /* 306 days from March 1 to January 1; 367/12 approximates month lengths */
    mon = (yday + 31) * 10 / 306;

    mday = yday - (367 * mon / 12 - 30) + 1;

    if (yday >= 306) {
        year++;
        mon -= 10;
    } else {
        mon += 2;
    }

    tp->trv_tm_sec = (trv_tm_sec_t) sec;
    tp->trv_tm_min = (trv_tm_min_t) min;
    tp->trv_tm_hour = (trv_tm_hour_t) hour;
    tp->trv_tm_mday = (trv_tm_mday_t) mday;
    tp->trv_tm_mon = (trv_tm_mon_t) mon;
    tp->trv_tm_year = (trv_tm_year_t) year;
    tp->trv_tm_wday = (trv_tm_wday_t) wday;
}

time_t
trv_next_time(time_t when)
{
    time_t now, next;
    struct tm tm;

    now = trv_time();

    trv_libc_localtime(now, &tm);

    tm.tm_hour = (int) (when / 3600);
    when %= 3600;
    tm.tm_min = (int) (when / 60);
    tm.tm_sec = (int) (when % 60);

    /* let the runtime decide daylight time for the day asked about */
    tm.tm_isdst = -1;

    next = mktime(&tm);

    if (next == -1) {
        return -1;
    }

    if (next - now > 0) {
        return next;
    }

    tm.tm_mday++;
    tm.tm_isdst = -1;

    /* mktime normalises the day that ran past the end of the month */
    next = mktime(&tm);

    if (next != -1) {
        return next;
    }

    return -1;
}
