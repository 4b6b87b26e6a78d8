#ifndef TRV_TIME_H_INCLUDED
#define TRV_TIME_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/* Milliseconds, pointer wide: also the key type of the timer tree. */
typedef trv_uint_t trv_msec_t;
typedef trv_int_t trv_msec_int_t;

/* Calendar fields in the platform's SYSTEMTIME layout (month 1 to 12). */
typedef SYSTEMTIME trv_tm_t;
typedef FILETIME trv_mtime_t;

#define trv_tm_sec wSecond
#define trv_tm_min wMinute
#define trv_tm_hour wHour
#define trv_tm_mday wDay
#define trv_tm_mon wMonth
#define trv_tm_year wYear
#define trv_tm_wday wDayOfWeek

#define trv_tm_sec_t u_short
#define trv_tm_min_t u_short
#define trv_tm_hour_t u_short
#define trv_tm_mday_t u_short
#define trv_tm_mon_t u_short
#define trv_tm_year_t u_short
#define trv_tm_wday_t u_short

/* The offset comes from the system at each update (trv_gettimezone). */
#define TRV_HAVE_GETTIMEZONE 1
#define trv_timezone_update()
#define trv_timezone(isdst) trv_gettimezone()

#define trv_msleep(ms) Sleep((DWORD) (ms))
#define trv_sleep(s) Sleep((DWORD) (s) *1000)

/* Offset of local time from UTC in minutes east (0 when unknown). */
trv_int_t trv_gettimezone(void);

/* Local or UTC time of Unix time s, in the runtime library's struct tm. */
void trv_libc_localtime(time_t s, struct tm *tm);
void trv_libc_gmtime(time_t s, struct tm *tm);

/* Local time of Unix time s in calendar fields (year 1970 and on). */
void trv_localtime(time_t s, trv_tm_t *tm);

/* Seconds and microseconds since 1970 from the system file time. */
void trv_gettimeofday(struct timeval *tp);

/*
 * Milliseconds since 1970 from the system file time: the same instant as
 * trv_gettimeofday() gives, read without the split into fields.
 */
trv_msec_t trv_gettime_msec(void);
}

#endif
