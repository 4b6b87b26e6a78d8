/*
 * Checks the Windows layer's time functions against the host's C library and clock. The zone and
 * calendar tests set TZ through ScopedTz, which puts the old value back at the end of its scope.
 * The clock tests take readings in a fixed order and rely on the clock not running backwards
 * between them.
 */
#include "os_test_util.h"

namespace {

/* Sets TZ for one test and puts the old value back. */
struct ScopedTz {
    std::string old;
    bool had;

    explicit ScopedTz(const char *tz)
    {
        const char *p = getenv("TZ");
        had = p != nullptr;
        // Copied before setenv, which may invalidate the pointer from getenv. had tells an unset
        // TZ from one set to an empty string.
        old = p ? p : "";
        setenv("TZ", tz, 1);
        tzset();
    }

    ~ScopedTz()
    {
        if (had) {
            setenv("TZ", old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

} // namespace

TEST(Win32Time, TimeZoneFollowsTz)
{
    /* fixed zones, east positive */
    struct {
        // In TZ strings a positive number lies west of UTC, the opposite of the result: EST5 gives
        // -300, and IST-5:30 gives 5 * 60 + 30 = 330.
        const char *tz;
        trv_int_t minutes;
    } fixed[] = {
        {"UTC0", 0},       {"EST5", -300},   {"IST-5:30", 330},
        {"NPT-5:45", 345}, {"XST0:30", -30},
    };

    for (const auto &c : fixed) {
        SCOPED_TRACE(c.tz);
        ScopedTz tz(c.tz);
        EXPECT_EQ(trv_gettimezone(), c.minutes);
    }

    /* zones with daylight time: whichever half of the year it is now */
    for (const char *name :
         {"CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0",
          "AEST-10AEDT,M10.1.0,M4.1.0/3"}) {
        SCOPED_TRACE(name);
        ScopedTz tz(name);

        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);

        // tm_gmtoff counts seconds east and includes daylight time: for CET it is 3600 or 7200, so
        // 60 or 120 minutes.
        EXPECT_EQ(trv_gettimezone(), (trv_int_t) (tm.tm_gmtoff / 60));
    }
}

TEST(Win32Time, CalendarFields)
{
    ScopedTz tz("IST-5:30");

    /* 2000-02-29 00:00:00 UTC is 05:30 local */
    time_t leap = 951782400;

    struct tm tm;
    trv_libc_gmtime(leap, &tm);
    // The C structure counts years from 1900 and months from 0, so 2000 is 100 and February is 1.
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 0);

    trv_libc_localtime(leap, &tm);
    EXPECT_EQ(tm.tm_hour, 5);
    EXPECT_EQ(tm.tm_min, 30);

    trv_tm_t st;
    trv_localtime(leap, &st);
    EXPECT_EQ(st.trv_tm_year, 2000);
    EXPECT_EQ(st.trv_tm_mon, 2); /* months count from 1 */
    EXPECT_EQ(st.trv_tm_mday, 29);
    EXPECT_EQ(st.trv_tm_hour, 5);
    EXPECT_EQ(st.trv_tm_min, 30);
    EXPECT_EQ(st.trv_tm_sec, 0);
    EXPECT_EQ(st.trv_tm_wday, 2); /* Tuesday */
}

TEST(Win32Time, TimeOfDayFromFileTime)
{
    struct timeval tv, sys;

    // The host clock is read first, so the layer's time may equal it or be later, with two seconds
    // allowed for a slow machine.
    gettimeofday(&sys, nullptr);
    trv_gettimeofday(&tv);

    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);

    int64_t a = (int64_t) sys.tv_sec * 1000000 + sys.tv_usec;
    int64_t b = (int64_t) tv.tv_sec * 1000000 + tv.tv_usec;
    EXPECT_GE(b, a);
    EXPECT_LT(b - a, 2000000);
}

TEST(Win32Time, MillisecondsAgreeWithTheTimeOfDay)
{
    /* the same clock split into fields, read before and after */
    auto msec = [](const struct timeval &tv) {
        // Dropping the part below a millisecond keeps the order of the readings, so both bounds
        // hold with no tolerance.
        return (trv_msec_t) tv.tv_sec * 1000 + (trv_msec_t) tv.tv_usec / 1000;
    };

    for (int i = 0; i < 1000; i++) {
        struct timeval before, after;

        trv_gettimeofday(&before);
        trv_msec_t now = trv_gettime_msec();
        trv_gettimeofday(&after);

        ASSERT_LE(msec(before), now);
        ASSERT_LE(now, msec(after));
    }
}
