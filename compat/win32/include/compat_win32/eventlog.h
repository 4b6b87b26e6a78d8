#ifndef COMPAT_WIN32_EVENTLOG_H
#define COMPAT_WIN32_EVENTLOG_H

/*
 * The event log and the registry calls that register an event source.
 *
 * Outside Windows both write text lines to the file named by the
 * environment variable TARVO_EVENTLOG (default: "tarvo-eventlog" in the
 * temporary folder), one write per line, fields separated by tabs:
 *
 *   SOURCE TYPE EVENTID STRING...        one per ReportEventA record
 *   registry create KEY                  RegCreateKeyExA
 *   registry set KEY NAME TYPE DATA      RegSetValueExA
 *   registry close KEY                   RegCloseKey
 *
 * TYPE is "error", "warning", "information", "success", "audit_success" or
 * "audit_failure" (a record) or the REG_* name (a value); NULL strings of a
 * record are left out; KEY is "HKEY_LOCAL_MACHINE\..." in full.  In strings
 * and data a backslash, tab, CR and LF are written as \\, \t, \r and \n.
 * The registry calls always succeed.
 */

#include "compat_win32/base.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

#define HKEY_CLASSES_ROOT ((HKEY) (ULONG_PTR) 0x80000000)
#define HKEY_CURRENT_USER ((HKEY) (ULONG_PTR) 0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY) (ULONG_PTR) 0x80000002)
#define HKEY_USERS ((HKEY) (ULONG_PTR) 0x80000003)
#define HKEY_CURRENT_CONFIG ((HKEY) (ULONG_PTR) 0x80000005)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xf003f

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory,
                         DWORD dwEventID, PVOID lpUserSid, WORD wNumStrings,
                         DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData);

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                               LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                              DWORD dwType, const BYTE *lpData, DWORD cbData);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
}

#endif
