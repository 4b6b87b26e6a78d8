/*
 * Checks the time code from pure conversion up to the cached clock. The calendar and date tests
 * depend on their input alone, while the slot tests call trv_time_init() and then drive the
 * process-wide clock through fresh_time_update(). Cached strings keep the zone that was in force
 * when they were formatted, so a zone is set around the update and may be gone again by the time
 * the strings are compared.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CalendarCase {
    time_t t;
    int year, mon, mday, hour, min, sec, wday;
};

// Input outside 1970 to 9999 is clamped: -1 gives the epoch, and 253402300800, one second past the
// end, still gives 31 December 9999 23:59:59. The year 2000 has a 29 February and 2100 has none,
// so 4107542399 + 1 steps from 28 February to 1 March. Weekday 0 is Sunday.
const CalendarCase calendar_cases[] = {
    {0, 1970, 1, 1, 0, 0, 0, 4},
    {-1, 1970, 1, 1, 0, 0, 0, 4},
    {-86400 * 365LL, 1970, 1, 1, 0, 0, 0, 4},
    {68169600, 1972, 2, 29, 0, 0, 0, 2},
    {951782400, 2000, 2, 29, 0, 0, 0, 2},
    {951868799, 2000, 2, 29, 23, 59, 59, 2},
    {951868800, 2000, 3, 1, 0, 0, 0, 3},
    {4107542399, 2100, 2, 28, 23, 59, 59, 0},
    {4107542400, 2100, 3, 1, 0, 0, 0, 1},
    {253402300799, 9999, 12, 31, 23, 59, 59, 5},
    {253402300800, 9999, 12, 31, 23, 59, 59, 5},
    {1000000000000LL, 9999, 12, 31, 23, 59, 59, 5},
};

TEST(TimesTest, GmtimeCalendarCases)
{
    for (const CalendarCase &c : calendar_cases) {
        trv_tm_t tm;

        trv_gmtime(c.t, &tm);

        SCOPED_TRACE(c.t);
        EXPECT_EQ(tm.trv_tm_year, c.year);
        EXPECT_EQ(tm.trv_tm_mon, c.mon);
        EXPECT_EQ(tm.trv_tm_mday, c.mday);
        EXPECT_EQ(tm.trv_tm_hour, c.hour);
        EXPECT_EQ(tm.trv_tm_min, c.min);
        EXPECT_EQ(tm.trv_tm_sec, c.sec);
        EXPECT_EQ(tm.trv_tm_wday, c.wday);
    }
}

/* The whole range against the C library, a little over a week per step. */
TEST(TimesTest, GmtimeAgreesWithLibraryOverTheRange)
{
    int mismatches = 0;

    // The odd 3601 seconds on top of the week make the weekday, hour, minute and second drift
    // between samples. Five mismatches end the loop, so a broken conversion does not flood the
    // output.
    for (time_t t = 0; t <= TRV_TIME_MAX && mismatches < 5;
         t += 7 * 86400 + 3601) {
        trv_tm_t tm;
        struct tm ref;

        trv_gmtime(t, &tm);
        ASSERT_NE(gmtime_r(&t, &ref), nullptr);

        if (tm.trv_tm_year != ref.tm_year + 1900 ||
            tm.trv_tm_mon != ref.tm_mon + 1 || tm.trv_tm_mday != ref.tm_mday ||
            tm.trv_tm_hour != ref.tm_hour || tm.trv_tm_min != ref.tm_min ||
            tm.trv_tm_sec != ref.tm_sec || tm.trv_tm_wday != ref.tm_wday) {
            ADD_FAILURE() << "calendar differs at " << t;
            mismatches++;
        }
    }
}

std::string
http_time(time_t t)
{
    u_char buf[64];
    // The formatter returns the position after its last byte; the length comes from that, not from
    // a terminator.
    u_char *p = trv_http_time(buf, t);
    return std::string((char *) buf, p - buf);
}

std::string
cookie_time(time_t t)
{
    u_char buf[64];
    u_char *p = trv_http_cookie_time(buf, t);
    return std::string((char *) buf, p - buf);
}

TEST(TimesTest, HttpDate)
{
    EXPECT_EQ(http_time(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http_time(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
    EXPECT_EQ(http_time(1000000000000LL), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(TimesTest, CookieDateSwitchesToTheFullYearIn2038)
{
    EXPECT_EQ(cookie_time(1104537600), "Sat, 01-Jan-05 00:00:00 GMT");
    // These two inputs are one second apart: 2037 is the last year written with two digits.
    EXPECT_EQ(cookie_time(2145916799), "Thu, 31-Dec-37 23:59:59 GMT");
    EXPECT_EQ(cookie_time(2145916800), "Fri, 01-Jan-2038 00:00:00 GMT");
}

/* Sets TZ for one test and puts the previous value back. */
class ScopedTimezone {
  public:
    explicit ScopedTimezone(const char *tz)
    {
        const char *old = getenv("TZ");

        had_ = old != nullptr;
        if (had_) {
            // The value is copied because setenv() below may invalidate the pointer that getenv()
            // returned.
            old_ = old;
        }

        setenv("TZ", tz, 1);
        tzset();
    }

    ~ScopedTimezone()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }

        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

/* Forces the next update to format a fresh slot. */
void
fresh_time_update()
{
    // A cached second of zero cannot match the clock, so the update takes the path for a new
    // second.
    trv_timeofday()->sec = 0;
    trv_time_update();
}

std::string
str(const trv_str_t &s)
{
    return std::string((char *) s.data, s.len);
}

TEST(TimesTest, StringsOfANegativeHalfHourOffset)
{
    trv_time_init();

    {
        /* POSIX counts west as positive: local time is UTC - 00:30 */
        ScopedTimezone tz("XXX0:30");
        fresh_time_update();
    }

    ASSERT_EQ(trv_cached_time->gmtoff, -30);

    std::string log_time = str(trv_cached_http_log_time);
    std::string iso = str(trv_cached_http_log_iso8601);

    ASSERT_EQ(log_time.size(), 26u);
    ASSERT_EQ(iso.size(), 25u);
    // With -30 minutes the hour part is -30 / 60 = 0, which carries no sign, so the minus has to
    // come from the offset itself.
    EXPECT_EQ(log_time.substr(20), " -0030");
    EXPECT_EQ(iso.substr(19), "-00:30");

    /* the local strings show UTC minus half an hour */
    trv_tm_t tm;
    // Shifting UTC by the offset and splitting it as GMT gives the local fields without consulting
    // TZ.
    trv_gmtime(trv_time() - 30 * 60, &tm);

    u_char expect[32];
    u_char *e = trv_sprintf(expect, "%4d/%02d/%02d %02d:%02d:%02d",
                            tm.trv_tm_year, tm.trv_tm_mon, tm.trv_tm_mday,
                            tm.trv_tm_hour, tm.trv_tm_min, tm.trv_tm_sec);
    EXPECT_EQ(str(trv_cached_err_log_time),
              std::string((char *) expect, e - expect));

    EXPECT_EQ(str(trv_cached_http_time), http_time(trv_time()));
    EXPECT_EQ(trv_cached_syslog_time.len, 15u);

    {
        ScopedTimezone tz("UTC0");
        fresh_time_update();
    }

    EXPECT_EQ(str(trv_cached_http_log_time).substr(20), " +0000");
    EXPECT_EQ(str(trv_cached_http_log_iso8601).substr(19), "+00:00");
}

TEST(TimesTest, UpdateWithinTheSecondKeepsTheSlot)
{
    trv_time_init();

    /* two updates in one second; a second boundary between them retries */
    bool same_second = false;

    for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
        fresh_time_update();

        trv_time_t *slot = trv_timeofday();
        u_char *http = trv_cached_http_time.data;
        // The second is copied, since the update may write to the slot that the pointer refers to.
        time_t sec = slot->sec;

        trv_time_update();

        if (trv_time() != sec) {
            continue;
        }

        same_second = true;

        EXPECT_EQ(trv_timeofday(), slot);
        EXPECT_EQ(trv_cached_http_time.data, http);
        EXPECT_EQ(trv_current_msec, (trv_msec_t) slot->sec * 1000 + slot->msec);
    }

    EXPECT_TRUE(same_second);
}

TEST(TimesTest, NewSecondMovesToTheNextSlot)
{
    trv_time_init();
    fresh_time_update();

    trv_time_t *before = trv_timeofday();
    u_char *http = trv_cached_http_time.data;

    // Zeroing the second again forces a move even when both updates fall within one real second.
    fresh_time_update();

    /* the old slot stays intact for a reader that still holds it */
    EXPECT_NE(trv_timeofday(), before);
    EXPECT_NE(trv_cached_http_time.data, http);
    EXPECT_EQ(http_time(trv_time()), str(trv_cached_http_time));
    EXPECT_EQ(trv_current_msec,
              (trv_msec_t) trv_timeofday()->sec * 1000 + trv_timeofday()->msec);
}

TEST(TimesTest, NextTimeOfTheCurrentTimeOfDayIsTomorrow)
{
    ScopedTimezone tz("UTC0");

    trv_time_init();

    time_t now = trv_time();
    time_t of_day = now % 86400;

    // A time of day equal to the present one counts as passed, so the result lies a full day
    // ahead.
    EXPECT_EQ(trv_next_time(of_day), now + 86400);

    // In the last minute of the day, of_day + 60 would reach 86400 or more and no longer be a time
    // of day; the check below guards against a negative one.
    if (of_day < 86400 - 60) {
        EXPECT_EQ(trv_next_time(of_day + 60), now + 60);
    }

    if (of_day >= 60) {
        EXPECT_EQ(trv_next_time(of_day - 60), now - 60 + 86400);
    }
}

} // namespace
