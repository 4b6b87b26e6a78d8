#ifndef TRV_TIMES_H_INCLUDED
#define TRV_TIMES_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The time cache: the current second and millisecond, the local offset and
 * the ready-made date strings, refreshed by trv_time_update after each wait.
 */

extern "C" {

/* one slot of the cache ring */
typedef struct {
    time_t sec;
    trv_uint_t msec;
    /* local offset in minutes east of UTC */
    trv_int_t gmtoff;
} trv_time_t;

#define TRV_TIME_SLOTS 64

/* the highest second the calendar conversion handles: 9999-12-31 23:59:59 */
#define TRV_TIME_MAX 253402300799LL

void trv_time_init(void);
void trv_time_update(void);
u_char *trv_http_time(u_char *buf, time_t t);
u_char *trv_http_cookie_time(u_char *buf, time_t t);
void trv_gmtime(time_t t, trv_tm_t *tp);
time_t trv_next_time(time_t when);

#define trv_next_time_n "mktime()"

/*
 * t + span, held at the ends of time_t instead of wrapping: a span read from
 * the configuration, a variable or a backend may be as long as the time
 * reader allows.
 */
static inline time_t
trv_time_add(time_t t, time_t span)
{
    time_t sum;

    if (__builtin_add_overflow(t, span, &sum)) {
        return span > 0 ? (time_t) INT64_MAX : (time_t) INT64_MIN;
    }

    return sum;
}

/*
 * A reader may keep a slot or string pointer while later updates write
 * other slots; the pointers move to a fresh slot once per second.
 */
extern trv_time_t *volatile trv_cached_time;

#define trv_time() trv_cached_time->sec
#define trv_timeofday() ((trv_time_t *) trv_cached_time)

extern trv_str_t trv_cached_err_log_time;
extern trv_str_t trv_cached_http_time;
extern trv_str_t trv_cached_http_log_time;
extern trv_str_t trv_cached_http_log_iso8601;
extern trv_str_t trv_cached_syslog_time;

/* the wall clock in milliseconds at the last update */
extern volatile trv_msec_t trv_current_msec;
}

#endif
