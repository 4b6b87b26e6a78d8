/*
 * These tests run text through the size, offset, time-span and HTTP-date parsers and compare the
 * results with fixed tables or with the C library. The table tests wrap a C string as a counted
 * string with S and pass it to two parsers, or twice to one parser in different modes, so a row
 * shows where the two results part. The date tests go through http_time, which hands over a
 * pointer and a length. Refusal shows up as TRV_ERROR in the returned number itself, so a table
 * marks a bad input by expecting that value.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

// The result borrows the bytes of s and copies nothing, so it is good only as long as s is. The
// terminator is not counted in len, and the cast drops const only to fit the field type.
trv_str_t
S(const char *s)
{
    trv_str_t str;

    str.len = strlen(s);
    str.data = (u_char *) s;

    return str;
}

// Each text goes to both parsers because they differ in the g suffix: the size parser refuses
// "1g", while the offset parser gives 1073741824. In the other rows both columns agree.
TEST(ParseSize, SizesAndOffsets)
{
    struct Case {
        const char *text;
        int64_t size, offset;
    };

    // The limit rows sit on both sides of the 64-bit maximum. 9007199254740991 is 2^53 - 1, and
    // times 1024 it gives 2^63 - 1024, which fits; one more gives 2^63, which does not. The m and
    // g rows do the same with 2^43 and 2^33.
    const Case cases[] = {
        {"0", 0, 0},
        {"512", 512, 512},
        {"10k", 10240, 10240},
        {"10K", 10240, 10240},
        {"1M", 1048576, 1048576},
        {"1m", 1048576, 1048576},
        {"1g", TRV_ERROR, 1073741824},
        {"1G", TRV_ERROR, 1073741824},
        {"", TRV_ERROR, TRV_ERROR},
        {"k", TRV_ERROR, TRV_ERROR},
        {"1.5k", TRV_ERROR, TRV_ERROR},
        {"-1", TRV_ERROR, TRV_ERROR},
        {"-1k", TRV_ERROR, TRV_ERROR},
        {"1 ", TRV_ERROR, TRV_ERROR},
        {" 1", TRV_ERROR, TRV_ERROR},
        {"1kb", TRV_ERROR, TRV_ERROR},
        {"9223372036854775807", TRV_MAX_INT_T_VALUE, TRV_MAX_INT_T_VALUE},
        {"9223372036854775808", TRV_ERROR, TRV_ERROR},
        /* the number is limited so that the product fits */
        {"9007199254740991k", 9007199254740991LL * 1024,
         9007199254740991LL * 1024},
        {"9007199254740992k", TRV_ERROR, TRV_ERROR},
        {"8796093022207m", 8796093022207LL * 1048576,
         8796093022207LL * 1048576},
        {"8796093022208M", TRV_ERROR, TRV_ERROR},
        {"8589934591g", TRV_ERROR, 8589934591LL * 1073741824},
        {"8589934592g", TRV_ERROR, TRV_ERROR},
    };

    for (const auto &c : cases) {
        trv_str_t line = S(c.text);

        EXPECT_EQ(trv_parse_size(&line), (ssize_t) c.size) << c.text;
        EXPECT_EQ(trv_parse_offset(&line), (trv_off_t) c.offset) << c.text;
    }
}

// A span is a sum of numbers with units that must go from larger to smaller without repeats: "1h
// 30m" is 3600 + 1800 = 5400 seconds, while "1h1h" and "1s1m" are refused. Years and months are
// accepted only when counting seconds, and ms only when counting milliseconds.
TEST(ParseTime, Spans)
{
    struct Case {
        const char *text;
        trv_int_t sec, msec;
    };

    const trv_int_t E = TRV_ERROR;

    // In the overflow rows 9223372036854775 times 1000 ends in 775000 and still fits below the
    // maximum ending in 775807, while 9223372036854776 fits as seconds but not as milliseconds.
    const Case cases[] = {
        {"0", 0, 0},
        {"90", 90, 90000},
        {"30s", 30, 30000},
        {"1h 30m", 5400, 5400000},
        {"1h30m", 5400, 5400000},
        {"1m 30", 90, 90000},
        {"1m 30s", 90, 90000},
        {"10 20", 30, 30000},
        {"10  20", 30, 30000},
        {" 5", 5, 5000},
        {"2w3d", 17 * 86400, 17 * 86400 * 1000LL},
        {"1d 2h 3m 4s", 93784, 93784000},
        {"1y", 31536000, E},
        {"1M", 2592000, E},
        {"1y 1M", 31536000 + 2592000, E},
        {"500ms", E, 500},
        {"1s 500ms", E, 1500},
        {"1m500ms", E, 60500},
        /* order, repetition and closed sequences */
        {"1d 1y", E, E},
        {"1h1h", E, E},
        {"1s1m", E, E},
        {"10 20 30", E, E},
        {"10 20m", E, E},
        {"30s 5 ", E, E},
        {"500ms 5 ", E, E},
        {"1ms1s", E, E},
        /* no digit, or bytes that are neither digits, units nor blanks */
        {"", E, E},
        {"s", E, E},
        {"h m", E, E},
        {" ", E, E},
        {"1x", E, E},
        {"-1", E, E},
        {"1m\t30", E, E},
        {"1.5h", E, E},
        /* overflow of the number, of a unit and of the sum */
        {"9223372036854775807", TRV_MAX_INT_T_VALUE, E},
        {"9223372036854775808", E, E},
        {"9223372036854775", 9223372036854775LL, 9223372036854775000LL},
        {"9223372036854776", 9223372036854776LL, E},
        {"292471208677y", 292471208677LL * 31536000, E},
        {"292471208678y", E, E},
        {"1y 9223372036854775807", E, E},
        {"9223372036854775807ms", E, TRV_MAX_INT_T_VALUE},
    };

    for (const auto &c : cases) {
        trv_str_t line = S(c.text);

        // The second argument picks the unit of the result: 1 asks for seconds and 0 for
        // milliseconds. The quotes in the failure text make blanks at either end visible.
        EXPECT_EQ(trv_parse_time(&line, 1), c.sec) << '"' << c.text << '"';
        EXPECT_EQ(trv_parse_time(&line, 0), c.msec) << '"' << c.text << '"';
    }
}

// The length comes from the string, so cut-off inputs such as "Sun, 06 N" reach the parser with
// their exact end.
time_t
http_time(const std::string &text)
{
    return trv_parse_http_time((u_char *) text.data(), text.size());
}

// The order follows tm_wday, where 0 is Sunday, so the value timegm leaves there can be used as an
// index. The long names below follow the same order.
const char *const weekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                "Thu", "Fri", "Sat"};
const char *const long_weekdays[] = {"Sunday",    "Monday",   "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
// Indexed by tm_mon, which counts from 0 for January.
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

TEST(ParseHttpTime, ThreeFormsAgree)
{
    /* 1994-11-06 08:49:37 UTC */
    const time_t instant = 784111777;

    EXPECT_EQ(http_time("Sun, 06 Nov 1994 08:49:37 GMT"), instant);
    EXPECT_EQ(http_time("Sunday, 06-Nov-94 08:49:37 GMT"), instant);
    // This form pads a one-digit day with a blank; the next line shows that a single blank is
    // taken as well.
    EXPECT_EQ(http_time("Sun Nov  6 08:49:37 1994"), instant);
    EXPECT_EQ(http_time("Sun Nov 6 08:49:37 1994"), instant);

    /* the weekday and the zone are not read */
    EXPECT_EQ(http_time("Xyz, 06 Nov 1994 08:49:37"), instant);
    EXPECT_EQ(http_time("Sun,  06 Nov 1994 08:49:37 +0200"), instant);
}

/* Every month and both ends of the range, in all three forms, against the
 * C library's own conversion. */
TEST(ParseHttpTime, AgreesWithCalendar)
{
    int checked = 0;

    // The range stops at 2069 because a two-digit year can name only 1970 to 2069, and the second
    // form needs that. Steps of 7 give 15 years, 1970 to 2068.
    for (int year = 1970; year <= 2069; year += 7) {
        for (int mon = 0; mon < 12; mon++) {
            // Days 1 and 9 exercise the zero and blank padding, 10 and 28 the two-digit case, and
            // 28 exists in every month.
            const int days[] = {1, 9, 10, 28};

            for (int mday : days) {
                struct tm tm;
                char buf[3][64];

                memset(&tm, 0, sizeof(tm));
                tm.tm_year = year - 1900;
                tm.tm_mon = mon;
                tm.tm_mday = mday;
                tm.tm_hour = (mday * 7) % 24;
                tm.tm_min = (mon * 11) % 60;
                tm.tm_sec = (year * 13) % 60;

                // This must come before the texts are built: timegm also fills in tm_wday, which
                // picks the weekday names below.
                time_t want = timegm(&tm);
                ASSERT_NE(want, (time_t) -1);

                snprintf(buf[0], sizeof(buf[0]),
                         "%s, %02d %s %04d %02d:%02d:%02d GMT",
                         weekdays[tm.tm_wday], mday, months[mon], year,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
                // The year is cut to two digits, so 2005 becomes "05" and the parser has to find
                // the century again.
                snprintf(buf[1], sizeof(buf[1]),
                         "%s, %02d-%s-%02d %02d:%02d:%02d GMT",
                         long_weekdays[tm.tm_wday], mday, months[mon],
                         year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
                snprintf(buf[2], sizeof(buf[2]),
                         "%s %s %2d %02d:%02d:%02d %04d", weekdays[tm.tm_wday],
                         months[mon], mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         year);

                for (const char *text : buf) {
                    EXPECT_EQ(http_time(text), want) << text;
                }

                checked++;
            }
        }
    }

    // The loops make 15 * 12 * 4 = 720 checks; the bound catches a change that would quietly skip
    // most of them.
    EXPECT_GT(checked, 500);

    EXPECT_EQ(http_time("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(http_time("Thu, 01 Jan 1970 00:00:01 GMT"), 1);
    EXPECT_EQ(http_time("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799LL);
    /* dates before 1970 are negative; one second before is the error */
    EXPECT_EQ(http_time("Wed, 31 Dec 1969 23:59:58 GMT"), -2);
    EXPECT_EQ(http_time("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
    /* two-digit years: below 70 in this century */
    EXPECT_EQ(http_time("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
    // From 1970 to 2069 there are 99 years with 25 leap days, so 36160 days, and times 86400 that
    // is 3124224000.
    EXPECT_EQ(http_time("Tuesday, 01-Jan-69 00:00:00 GMT"), 3124224000LL);
}

// Only acceptance is checked here, not the value. The century rows separate the leap rules: 2000
// divides by 400 and has a February 29, while 1900 and 2100 do not.
TEST(ParseHttpTime, Invalid)
{
    struct Case {
        const char *text;
        bool valid;
    };

    const Case cases[] = {
        /* February 29 only in leap years */
        {"Tue, 29 Feb 2000 00:00:00 GMT", true},
        {"Thu, 29 Feb 1900 00:00:00 GMT", false},
        {"Thu, 29 Feb 2001 00:00:00 GMT", false},
        {"Sun, 29 Feb 2004 00:00:00 GMT", true},
        {"Tue Feb 29 00:00:00 2100", false},
        {"Thu, 30 Feb 2000 00:00:00 GMT", false},
        {"Thu, 31 Apr 2020 00:00:00 GMT", false},
        {"Thu, 30 Apr 2020 00:00:00 GMT", true},
        {"Thu, 32 Jan 2020 00:00:00 GMT", false},
        {"Thu, 01 Jan 2020 24:00:00 GMT", false},
        {"Thu, 01 Jan 2020 23:60:00 GMT", false},
        {"Thu, 01 Jan 2020 23:59:60 GMT", false},
        {"Thu, 01 Jan 2020 23:59:59 GMT", true},
        /* layout */
        {"Sun, 06 N", false},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Xov 1994 08:49:37 GMT", false},
        {"Sun, 06/Nov/1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 94 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08.49.37 GMT", false},
        {"Sun, 06 Nov 1994 8:49:37 GMT", false},
        {"Sun, 06-Nov-1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:3", false},
        {"Sun Nov  6 08:49:37 94", false},
        {"Sun Nov 066 08:49:37 1994", false},
        {"SunNov6084937199400000", false},
        {"", false},
        {"Sun,", false},
        {"0123456789", false},
    };

    for (const auto &c : cases) {
        time_t t = http_time(c.text);

        if (c.valid) {
            EXPECT_NE(t, TRV_ERROR) << c.text;
        } else {
            EXPECT_EQ(t, TRV_ERROR) << c.text;
        }
    }
}

} // namespace
