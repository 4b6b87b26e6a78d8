/*
 * Writes one error entry to the Windows application event log. It first builds the text in a stack
 * buffer: the executable's path, the formatted message and, for a nonzero err, the system's error
 * text. It then registers the event source in the registry, and only after that opens the source
 * and reports. A failure at any of these registry or open steps ends the call silently, with no
 * entry written.
 */
#include "trv_config.h"
#include "trv_core.h"

#define TRV_EVENT_SOURCE "vesk"
#define TRV_EVENT_ID 3299

/* room kept after the executable's path for the message itself */
#define TRV_EVENT_PATH_MAX (TRV_MAX_ERROR_STR - 50)

void
trv_event_log(trv_err_t err, const char *fmt, ...)
{
    u_char *p, *last;
    DWORD n, types;
    HKEY key;
    HANDLE ev;
    va_list args;
    LPCSTR msgarg[9];
    u_char text[TRV_MAX_ERROR_STR];

    /* netmsg.dll's "%1" message shows the entry's text as it is */
    static const u_char netmsg[] = "%SystemRoot%\\System32\\netmsg.dll";

    last = text + TRV_MAX_ERROR_STR;

    n = GetModuleFileNameA(NULL, (char *) text, TRV_EVENT_PATH_MAX);

    /* a truncated path need not be terminated */
    p = text + ((n == 0) ? 0 : trv_strnlen(text, n));

    *p++ = ':';
    trv_linefeed(p);

    va_start(args, fmt);
    p = trv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = trv_log_errno(p, last, err);
    }

    // The formatted text may have filled the buffer, so p is moved back to leave room for the line
    // break and the NUL; the end of a long message is cut.
    if (p > last - TRV_LINEFEED_SIZE - 1) {
        p = last - TRV_LINEFEED_SIZE - 1;
    }

    trv_linefeed(p);

    *p = '\0';

    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                        "Application\\" TRV_EVENT_SOURCE,
                        0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                        NULL) != ERROR_SUCCESS) {
        return;
    }

    if (RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, netmsg,
                       sizeof(netmsg) - 1) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }

    types = EVENTLOG_ERROR_TYPE;

    if (RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                       (const BYTE *) &types, sizeof(DWORD)) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }

    RegCloseKey(key);

    ev = RegisterEventSourceA(NULL, TRV_EVENT_SOURCE);
    if (ev == NULL) {
        return;
    }

    // ReportEventA is told to take nine strings, so every slot must be set: the whole text goes
    // first and the rest stay NULL.
    msgarg[0] = (LPCSTR) text;
    msgarg[1] = NULL;
    msgarg[2] = NULL;
    msgarg[3] = NULL;
    msgarg[4] = NULL;
    msgarg[5] = NULL;
    msgarg[6] = NULL;
    msgarg[7] = NULL;
    msgarg[8] = NULL;

    (void) ReportEventA(ev, EVENTLOG_ERROR_TYPE, 0, TRV_EVENT_ID, NULL, 9, 0,
                        msgarg, NULL);

    (void) DeregisterEventSource(ev);
}
