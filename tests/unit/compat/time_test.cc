/*
 * Checks the Win32 time calls against fixed dates, the host's clock and the C library's view of a
 * time zone. A FILETIME counts 100 ns units from 1601, and 116444736000000000 is that count at the
 * start of 1970, so Unix seconds times 10000000 are added to it to build a date. The zone tests
 * set TZ through a ScopedEnv and have to query the zone while that object is alive.
 */
#include "compat_test_util.h"

#include <time.h>

using namespace compat_test;

namespace {

ULONGLONG
ft64(const FILETIME &ft)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return ((ULONGLONG) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

TEST(Time, FileTimeAndSystemTime)
{
    // The third case is a leap day in a century year, and its 1234567 extra units are 123.4567 ms,
    // of which SYSTEMTIME keeps 123.
    static const struct {
        ULONGLONG ft;
        SYSTEMTIME st; /* year, month, weekday, day, h, m, s, ms */
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {116444736000000000ULL + 951782400ULL * 10000000 + 1234567,
         {2000, 2, 2, 29, 0, 0, 0, 123}},
        {116444736000000000ULL + 4102444799ULL * 10000000 + 9990000,
         {2099, 12, 4, 31, 23, 59, 59, 999}},
    };
    for (const auto &c : cases) {
        FILETIME ft = {(DWORD) c.ft, (DWORD) (c.ft >> 32)};
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        // A byte comparison works because SYSTEMTIME is eight 16-bit fields with no padding.
        EXPECT_EQ(memcmp(&st, &c.st, sizeof(st)), 0)
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow "
            << st.wDayOfWeek << " " << st.wHour << ":" << st.wMinute << ":"
            << st.wSecond << "." << st.wMilliseconds;

        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
        // The way back can restore whole milliseconds only, 10000 units each: an excess of 1234567
        // returns as 1230000.
        EXPECT_EQ(ft64(back), c.ft - c.ft % 10000);
    }

    // 2001 is not a leap year, so 29 February must be refused and not carried over into March.
    SYSTEMTIME bad = {2001, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST(Time, NowAgreesWithTheSystemClock)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    long long unix_now =
        (long long) ((ft64(ft) - 116444736000000000ULL) / 10000000);
    // time() reads a coarser clock, which may not have passed the second yet
    long long diff = (long long) time(nullptr) - unix_now;
    EXPECT_LE(diff < 0 ? -diff : diff, 1);

    LARGE_INTEGER freq, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    EXPECT_EQ(freq.QuadPart, 10000000);
    // Both starting values are taken before the sleep and both ends after it, so each span covers
    // the full 20 ms. At 10 MHz that is at least 200000 counts.
    ULONGLONG t0 = GetTickCount64();
    QueryPerformanceCounter(&a);
    Sleep(20);
    QueryPerformanceCounter(&b);
    EXPECT_GE(GetTickCount64() - t0, 20u);
    EXPECT_GE(b.QuadPart - a.QuadPart, 200000);
}

/* Bias is UTC minus local time in minutes; daylight time adds its bias. */
TEST(Time, TimeZoneFromTz)
{
    // POSIX offsets grow to the west, as Bias does: EST5EDT gives 300, and its daylight time, one
    // hour ahead, gives -60. The last case moves by half an hour only, from 10:30 to 11:00, hence
    // -30.
    static const struct {
        const char *tz;
        LONG bias;
        LONG daylight_bias;
        bool has_dst;
    } cases[] = {
        {"UTC0", 0, 0, false},
        {"UTC-0:30", -30, 0, false}, /* POSIX: 30 minutes east of UTC */
        {"<+0530>-5:30", -330, 0, false},
        {"XYZ3", 180, 0, false},
        {"EST5EDT,M3.2.0,M11.1.0", 300, -60, true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, true},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", -630, -30, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedEnv tz("TZ", c.tz);
        TIME_ZONE_INFORMATION tzi;
        DWORD id = GetTimeZoneInformation(&tzi);
        EXPECT_EQ(tzi.Bias, c.bias);
        EXPECT_EQ(tzi.StandardBias, 0);
        EXPECT_EQ(tzi.DaylightBias, c.daylight_bias);

        /* Which period applies now, as the C library sees it. */
        tzset();
        time_t now = time(nullptr);
        struct tm tm;
        // localtime_r is not required to read TZ again, which is why tzset comes before it.
        localtime_r(&now, &tm);
        DWORD expect = !c.has_dst        ? TIME_ZONE_ID_UNKNOWN
                       : tm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT
                                         : TIME_ZONE_ID_STANDARD;
        EXPECT_EQ(id, expect);

        /* Minutes east of UTC, as the server computes them. */
        LONG east = id == TIME_ZONE_ID_DAYLIGHT
                        ? -(tzi.Bias + tzi.DaylightBias)
                        : -(tzi.Bias + tzi.StandardBias);
        // tm_gmtoff is in seconds east of UTC: for EST5EDT in winter -300 * 60 = -18000, in summer
        // -(300 - 60) * 60 = -14400.
        EXPECT_EQ(east * 60, tm.tm_gmtoff);
    }
    // The last ScopedEnv is gone by now; without this call the C library could keep using the zone
    // of the last case.
    tzset();
}

TEST(Time, DaylightRulesComeAsTransitionDates)
{
    ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    TIME_ZONE_INFORMATION tzi;
    GetTimeZoneInformation(&tzi);
    /* Second Sunday of March at 2:00, first Sunday of November at 2:00. */
    EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
    // In this form wDay is the week within the month, not a date: with weekday 0 it means the
    // second Sunday, from the M3.2.0 in the rule.
    EXPECT_EQ(tzi.DaylightDate.wDay, 2);
    EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);
    // The rule gives no time of day, and POSIX then takes 2:00.
    EXPECT_EQ(tzi.DaylightDate.wHour, 2);
    EXPECT_EQ(tzi.StandardDate.wMonth, 11);
    EXPECT_EQ(tzi.StandardDate.wDay, 1);
    EXPECT_EQ(tzi.StandardDate.wHour, 2);
    EXPECT_EQ(utf8(tzi.StandardName), "EST");
    EXPECT_EQ(utf8(tzi.DaylightName), "EDT");
}

} // namespace
