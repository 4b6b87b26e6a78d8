#ifndef COMPAT_WIN32_TIME_H
#define COMPAT_WIN32_TIME_H

/* System time, time zone, tick counts, sleeping and the current ids. */

#include "compat_win32/base.h"

#define TIME_ZONE_ID_INVALID ((DWORD) 0xffffffff)
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2

typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

extern "C" {

/* FILETIME: 100-ns intervals since 1601-01-01 UTC. */
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME *lpFileTime,
                                 LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime,
                                 LPFILETIME lpFileTime);

/*
 * The local zone as the C library knows it (the TZ variable or the system
 * zone): Bias is UTC minus local standard time in minutes (TZ=UTC-0:30,
 * half an hour east of UTC, gives -30), StandardBias 0, DaylightBias the
 * daylight shift (-60 for one hour ahead).  The dates describe the next
 * transitions of the coming year (day of week, week of month 1 to 5, local
 * time).  Returns TIME_ZONE_ID_UNKNOWN for a zone without daylight time.
 */
DWORD WINAPI
GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

/* Milliseconds of the monotonic clock; the 32-bit count wraps. */
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
/* The counter runs at 10 MHz. */
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);

/* Sleep(0) yields; Sleep(0xffffffff), INFINITE, never returns. */
void WINAPI Sleep(DWORD dwMilliseconds);

DWORD WINAPI GetCurrentProcessId(void);
DWORD WINAPI GetCurrentThreadId(void);
}

#endif
