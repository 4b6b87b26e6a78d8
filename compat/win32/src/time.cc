/* Windows time on the POSIX clocks and the C library's time zone. */

#include "utf.h"
#include "compat_win32/errors.h"
#include "compat_win32/time.h"

#include <errno.h>
#include <mutex>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Converts between POSIX clocks, FILETIME ticks of 100 ns since 1601 and calendar dates, and
// supplies tick counters, sleeping, time zone rules and process and thread ids. Calendar results
// go through unix_to_systemtime, which does its own date arithmetic and asks the C library for
// nothing. Time zone rules are found by probing localtime_r and kept in one shared record under
// zone_lock. The wall clock serves dates, while the counters use the monotonic clock and so do not
// jump when the time is set.
constexpr int64_t EPOCH_1601 = 116444736000000000LL; /* 1970 as FILETIME */
constexpr int64_t TICKS_PER_SEC = 10000000;
constexpr int64_t SECS_PER_DAY = 86400;

/* Days since 1970-01-01 of a proleptic Gregorian date. */
int64_t
days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so that a leap day comes last; January and February belong to
    // the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned) (y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t) doe - 719468;
}

// The inverse of days_from_civil. For z = 0 it gets era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is 1970-01-01. Adding 1 for months 1 and 2 undoes the March-based year.
void
civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned) (z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t) yoe + era * 400 + (*m <= 2);
}

// m must be 1 to 12, as it indexes the table. February has 28 days in 1900 and 29 in 2000.
unsigned
days_in_month(int64_t y, unsigned m)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30,
                                      31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

/* Seconds since 1970 (any sign) and milliseconds as a SYSTEMTIME. */
void
unix_to_systemtime(int64_t secs, unsigned ms, SYSTEMTIME *st)
{
    int64_t days = secs / SECS_PER_DAY, rem = secs % SECS_PER_DAY;
    // Division rounds toward zero, so times before 1970 need a step back: -1 second becomes day -1
    // with 86399 seconds, which is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += SECS_PER_DAY;
        days--;
    }

    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);

    st->wYear = (WORD) y;
    st->wMonth = (WORD) m;
    st->wDay = (WORD) d;
    // The added 7 keeps the remainder from going negative: day -1 gives (-1 + 7 + 4) % 7 = 3, a
    // Wednesday.
    st->wDayOfWeek = (WORD) (((days % 7) + 7 + 4) % 7); /* 1970: Thursday */
    st->wHour = (WORD) (rem / 3600);
    st->wMinute = (WORD) (rem / 60 % 60);
    st->wSecond = (WORD) (rem % 60);
    st->wMilliseconds = (WORD) ms;
}

void
now_realtime(struct timespec *ts)
{
    clock_gettime(CLOCK_REALTIME, ts);
}

uint64_t
monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
}

/*
 * The zone's rules as seen from now.  Computing them probes localtime over
 * a year, so the result is kept until the next transition or until TZ
 * changes.
 */
struct zone_s {
    char tz[256]; /* TZ as it was, "" when unset */
    bool tz_set;
    time_t valid_until;
    bool has_dst;
    bool now_dst;
    long std_off; /* seconds east of UTC */
    long dst_off;
    time_t to_dst; /* next transitions, when has_dst */
    time_t to_std;
    char std_name[32];
    char dst_name[32];
};

// Guards zone, including while zone_compute fills it in.
std::mutex zone_lock;
zone_s zone;

// A negative tm_isdst means unknown and counts as standard time. off may be null when only the
// flag is wanted.
bool
is_dst(time_t t, long *off)
{
    struct tm tm;
    localtime_r(&t, &tm);
    if (off != nullptr) {
        *off = tm.tm_gmtoff;
    }
    return tm.tm_isdst > 0;
}

/* The first second after from at which the daylight flag changes, or 0. */
time_t
next_transition(time_t from)
{
    constexpr time_t week = 7 * SECS_PER_DAY;
    bool dst = is_dst(from, nullptr);

    // Steps a week at a time for 54 weeks, a little over a year, then halves the week in which the
    // flag changed. About 20 halvings bring 604800 seconds down to one.
    for (int i = 1; i <= 54; i++) {
        time_t t = from + i * week;
        if (is_dst(t, nullptr) != dst) {
            time_t lo = t - week, hi = t; /* lo has dst, hi has not */
            while (hi - lo > 1) {
                time_t mid = lo + (hi - lo) / 2;
                if (is_dst(mid, nullptr) == dst) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            return hi;
        }
    }
    return 0;
}

void
zone_compute(time_t now)
{
    tzset();

    long off;
    zone.now_dst = is_dst(now, &off);
    zone.std_off = zone.dst_off = off;
    zone.has_dst = false;
    // The result is kept for an hour at most, and for less if a transition comes sooner.
    zone.valid_until = now + 3600;

    time_t first = next_transition(now);
    // Both the next change and the one after it are needed to name a start and an end. Without the
    // second, the zone is treated as having no daylight time.
    time_t second = first != 0 ? next_transition(first) : 0;

    if (first != 0 && second != 0) {
        long first_off, second_off;
        is_dst(first, &first_off);
        is_dst(second, &second_off);

        zone.has_dst = true;
        // In daylight time the first change leads to standard time; otherwise it leads to daylight
        // time. The offset in force after the first change is therefore the one not in use now.
        zone.to_dst = zone.now_dst ? second : first;
        zone.to_std = zone.now_dst ? first : second;
        zone.std_off = zone.now_dst ? first_off : off;
        zone.dst_off = zone.now_dst ? off : first_off;
        if (first < zone.valid_until) {
            zone.valid_until = first;
        }
    }

    snprintf(zone.std_name, sizeof(zone.std_name), "%s", tzname[0]);
    snprintf(zone.dst_name, sizeof(zone.dst_name), "%s",
             zone.has_dst ? tzname[1] : tzname[0]);
}

/* A transition instant as the rule Windows keeps: month, weekday, week. */
void
transition_date(time_t t, long off_before, SYSTEMTIME *st)
{
    // The offset from before the change gives the date and hour that local clocks showed as it
    // came.
    unix_to_systemtime((int64_t) t + off_before, 0, st);
    // Days 1 to 7 are week 1, so day 8 gives 2. In a 31-day month, day 25 has no same weekday
    // after it (25 + 7 > 31) and becomes 5, while day 24 stays at 4.
    unsigned week = (st->wDay - 1) / 7 + 1;
    if ((unsigned) st->wDay + 7 > days_in_month(st->wYear, st->wMonth)) {
        week = 5; /* "the last" weekday of the month */
    }
    // A zero year marks a rule that recurs yearly, in which wDay holds the week and wDayOfWeek the
    // weekday.
    st->wYear = 0;
    st->wDay = (WORD) week;
}

void
name_to_utf16(const char *name, WCHAR *out)
{
    // 32 is the size of the name arrays in TIME_ZONE_INFORMATION. A name that cannot be converted
    // is left empty.
    if (trvc_to_utf16(name, out, 32) == (size_t) -1) {
        out[0] = 0;
    }
}

} // namespace

extern "C" {

void WINAPI
GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    struct timespec ts;
    now_realtime(&ts);
    uint64_t ft = (uint64_t) EPOCH_1601 + (uint64_t) ts.tv_sec * TICKS_PER_SEC +
                  (uint64_t) ts.tv_nsec / 100;
    lpSystemTimeAsFileTime->dwLowDateTime = (DWORD) ft;
    lpSystemTimeAsFileTime->dwHighDateTime = (DWORD) (ft >> 32);
}

void WINAPI
GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    struct timespec ts;
    now_realtime(&ts);
    unix_to_systemtime(ts.tv_sec, (unsigned) (ts.tv_nsec / 1000000),
                       lpSystemTime);
}

void WINAPI
GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    struct timespec ts;
    struct tm tm;
    now_realtime(&ts);
    localtime_r(&ts.tv_sec, &tm);
    // Adding the offset first lets the UTC arithmetic produce local fields, weekday included.
    unix_to_systemtime((int64_t) ts.tv_sec + tm.tm_gmtoff,
                       (unsigned) (ts.tv_nsec / 1000000), lpSystemTime);
}

BOOL WINAPI
FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    uint64_t ft = ((uint64_t) lpFileTime->dwHighDateTime << 32) |
                  lpFileTime->dwLowDateTime;
    // Values with the top bit set would turn negative in the signed arithmetic below.
    if (ft >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    int64_t ticks = (int64_t) ft - EPOCH_1601;
    int64_t secs = ticks / TICKS_PER_SEC, rem = ticks % TICKS_PER_SEC;
    // Rounds down for times before 1970: one tick before it gives second -1 with 9999999 ticks, so
    // 999 ms.
    if (rem < 0) {
        rem += TICKS_PER_SEC;
        secs--;
    }
    unix_to_systemtime(secs, (unsigned) (rem / 10000), lpSystemTime);
    return TRUE;
}

BOOL WINAPI
SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime)
{
    const SYSTEMTIME *st = lpSystemTime;
    // The month is tested before days_in_month uses it as an index. The highest year keeps the
    // tick count within a signed 64-bit number. wDayOfWeek is ignored.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    int64_t secs =
        days_from_civil(st->wYear, st->wMonth, st->wDay) * SECS_PER_DAY +
        st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    uint64_t ft = (uint64_t) (EPOCH_1601 + secs * TICKS_PER_SEC +
                              (int64_t) st->wMilliseconds * 10000);
    lpFileTime->dwLowDateTime = (DWORD) ft;
    lpFileTime->dwHighDateTime = (DWORD) (ft >> 32);
    return TRUE;
}

DWORD WINAPI
GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi)
{
    const char *tz = getenv("TZ");
    time_t now = time(nullptr);

    std::lock_guard<std::mutex> lock(zone_lock);

    bool same_tz = (tz == nullptr) == !zone.tz_set &&
                   (tz == nullptr || strcmp(tz, zone.tz) == 0);
    // A TZ too long for the record is stored cut short and cannot be compared, so it is computed
    // anew on each call. On the first call valid_until is zero, which also forces the computation.
    if (!same_tz || now >= zone.valid_until ||
        (tz != nullptr && strlen(tz) >= sizeof(zone.tz))) {
        zone_compute(now);
        zone.tz_set = tz != nullptr;
        snprintf(zone.tz, sizeof(zone.tz), "%s", tz != nullptr ? tz : "");
    }

    memset(tzi, 0, sizeof(*tzi));
    // Windows counts minutes to add to local time to reach UTC, the opposite sign of std_off: one
    // hour east, 3600, gives -60.
    tzi->Bias = (LONG) (-zone.std_off / 60);
    name_to_utf16(zone.std_name, tzi->StandardName);
    name_to_utf16(zone.dst_name, tzi->DaylightName);

    if (!zone.has_dst) {
        return TIME_ZONE_ID_UNKNOWN;
    }

    // Relative to Bias, so a one-hour daylight shift gives -60.
    tzi->DaylightBias = (LONG) (-(zone.dst_off - zone.std_off) / 60);
    // Each date takes the offset in force before its change: standard before daylight time starts,
    // daylight before it ends.
    transition_date(zone.to_dst, zone.std_off, &tzi->DaylightDate);
    transition_date(zone.to_std, zone.dst_off, &tzi->StandardDate);
    return zone.now_dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

DWORD WINAPI
GetTickCount(void)
{
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
    return (DWORD) (monotonic_ns() / 1000000);
}

ULONGLONG WINAPI
GetTickCount64(void)
{
    return monotonic_ns() / 1000000;
}

BOOL WINAPI
QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    // Units of 100 ns, which must agree with the frequency QueryPerformanceFrequency reports.
    lpPerformanceCount->QuadPart = (LONGLONG) (monotonic_ns() / 100);
    return TRUE;
}

BOOL WINAPI
QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    lpFrequency->QuadPart = TICKS_PER_SEC;
    return TRUE;
}

void WINAPI
Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == 0xffffffff) {
        // pause returns after a signal handler has run, so only the loop makes the wait endless.
        for (;;) {
            pause();
        }
    }

    struct timespec ts = {(time_t) (dwMilliseconds / 1000),
                          (long) (dwMilliseconds % 1000) * 1000000};
    // nanosleep writes the time left back into ts, so a retry does not start over. 1500 ms begins
    // as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
        /* a signal handler ran: sleep the rest */
    }
}

DWORD WINAPI
GetCurrentProcessId(void)
{
    return (DWORD) getpid();
}

DWORD WINAPI
GetCurrentThreadId(void)
{
    // Zero means not yet asked, which no thread id uses, so each thread makes the system call
    // once. This is the same kernel id that CreateThread reports.
    static thread_local DWORD tid;
    if (tid == 0) {
        tid = (DWORD) syscall(SYS_gettid);
    }
    return tid;
}
}
