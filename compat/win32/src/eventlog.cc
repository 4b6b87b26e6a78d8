/* The event log and registry stand-ins: lines in a text file. */

#include "errmap.h"
#include "fileobj.h"
#include "compat_win32/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

/* A line being built; on memory failure it stays marked as failed. */
struct line_s {
    // The buffer is owned by this object and freed by its destructor, so pass a line by pointer
    // and do not copy it. len leaves out the terminator and room is the allocated size; after a
    // successful add, len + 1 is at most room.
    char *data = nullptr;
    size_t len = 0;
    size_t room = 0;
    bool failed = false;

    ~line_s()
    {
        free(data);
    }

    // Appends raw bytes and keeps the buffer terminated. After one failed allocation all later
    // calls do nothing, so callers can build a whole line without checks and leave the test to
    // write_line.
    void add(const char *s, size_t n)
    {
        if (failed) {
            return;
        }
        if (len + n + 1 > room) {
            // Asks for twice what is needed, so that adding single characters does not reallocate
            // each time. The 15 characters of "registry\tcreate" need 16 bytes and get 32.
            size_t more = (len + n + 1) * 2;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated; data still points to it and the destructor frees it.
            char *p = static_cast<char *>(realloc(data, more));
            if (p == nullptr) {
                failed = true;
                return;
            }
            data = p;
            room = more;
        }
        memcpy(data + len, s, n);
        len += n;
        data[len] = '\0';
    }

    void add(const char *s)
    {
        add(s, strlen(s));
    }

    /* Text with the separators of the file escaped. */
    void text(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            switch (s[i]) {
            // The backslash is doubled so that the escapes stay unambiguous: a real tab becomes
            // \t, while a backslash followed by the letter t becomes \\t. Registry paths therefore
            // show two backslashes between their parts.
            case '\\':
                add("\\\\", 2);
                break;
            case '\t':
                add("\\t", 2);
                break;
            case '\r':
                add("\\r", 2);
                break;
            case '\n':
                add("\\n", 2);
                break;
            default:
                add(s + i, 1);
            }
        }
    }

    /* A field: a tab, then the text. */
    void field(const char *s, size_t n)
    {
        add("\t", 1);
        text(s, n);
    }

    void field(const char *s)
    {
        field(s, strlen(s));
    }
};

/* Appends the finished line to the event-log file in one write. */
bool
write_line(line_s *line)
{
    // This is the only unescaped newline in the record, as text() rewrites those in the data; one
    // record is always one line.
    line->add("\n", 1);
    // A failure at any earlier add shows up here, before the file is opened, so an incomplete line
    // is not written.
    if (line->failed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    char *name = nullptr;
    const char *env = getenv("TARVO_EVENTLOG");
    if (env != nullptr && env[0] != '\0') {
        name = strdup(env);
    } else {
        char *tmp = trvc_temp_dir();
        // The contents of name are undefined after asprintf fails, so it is reset to nullptr for
        // the check below. When tmp is null, asprintf is not reached, and free accepts the null
        // pointer.
        if (tmp == nullptr || asprintf(&name, "%s/tarvo-eventlog", tmp) == -1) {
            name = nullptr;
        }
        free(tmp);
    }
    if (name == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    // O_APPEND places each write at the current end of the file, so several processes can log to
    // it without overwriting each other's lines. The umask narrows the mode of a new file.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd == -1) {
        // The name is still needed here to tell a missing folder from a missing file, so it is
        // freed only afterwards.
        trvc_set_path_errno_error(errno, name);
        free(name);
        return false;
    }
    free(name);

    ssize_t n;
    do {
        n = write(fd, line->data, line->len);
    } while (n == -1 && errno == EINTR);
    // Saved before close, which may change errno. The value only matters when n is -1.
    int err = errno;
    close(fd);

    // A short write sets no errno, so it is reported as a full disk. The part already written
    // stays in the file.
    if (n != (ssize_t) line->len) {
        trvc_set_errno_error(n == -1 ? err : ENOSPC);
        return false;
    }
    return true;
}

// Returns nullptr for a type without a name; ReportEventA then writes the number instead.
const char *
event_type_name(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
        return "success";
    case EVENTLOG_ERROR_TYPE:
        return "error";
    case EVENTLOG_WARNING_TYPE:
        return "warning";
    case EVENTLOG_INFORMATION_TYPE:
        return "information";
    case EVENTLOG_AUDIT_SUCCESS:
        return "audit_success";
    case EVENTLOG_AUDIT_FAILURE:
        return "audit_failure";
    default:
        return nullptr;
    }
}

// Root keys are recognised by their fixed values and have no handle object. A nullptr result means
// that the key has to be looked up as a handle.
const char *
root_key_name(HKEY key)
{
    switch ((ULONG_PTR) key) {
    case 0x80000000:
        return "HKEY_CLASSES_ROOT";
    case 0x80000001:
        return "HKEY_CURRENT_USER";
    case 0x80000002:
        return "HKEY_LOCAL_MACHINE";
    case 0x80000003:
        return "HKEY_USERS";
    case 0x80000005:
        return "HKEY_CURRENT_CONFIG";
    default:
        return nullptr;
    }
}

const char *
value_type_name(DWORD type)
{
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return nullptr;
    }
}

void
free_data(trvc_handle_t *h)
{
    free(h->data);
}

/*
 * The full name of a key: a root key's name, or the text kept by an open
 * key's handle.  A referenced open key is returned through *held.
 */
const char *
key_name(HKEY key, trvc_handle_t **held)
{
    *held = nullptr;
    const char *root = root_key_name(key);
    if (root != nullptr) {
        return root;
    }
    trvc_handle_t *h = trvc_handle_get(key, TRVC_HANDLE_REGKEY);
    if (h == nullptr) {
        return nullptr;
    }
    *held = h;
    // The text belongs to the handle object and is only valid while the reference in *held is
    // kept. Callers must copy or use it before trvc_handle_put.
    return static_cast<const char *>(h->data);
}

} // namespace

extern "C" {

HANDLE WINAPI
RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    (void) lpUNCServerName;
    if (lpSourceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The handle outlives this call, so it needs its own copy of the name. Once the handle exists,
    // free_data releases the copy; if creation fails, it must be freed here.
    char *source = strdup(lpSourceName);
    if (source == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_EVENTLOG, -1, source, free_data);
    if (h == nullptr) {
        free(source);
        return nullptr;
    }
    return trvc_handle_value(h);
}

BOOL WINAPI
DeregisterEventSource(HANDLE hEventLog)
{
    trvc_handle_t *h = trvc_handle_get(hEventLog, TRVC_HANDLE_EVENTLOG);
    if (h == nullptr) {
        return FALSE;
    }
    BOOL ok = trvc_handle_close(h);
    // Drops the reference taken by trvc_handle_get above, which is separate from closing the
    // handle.
    trvc_handle_put(h);
    return ok;
}

// Writes one line with the source, the type, the event number and the strings, separated by tabs.
// Source "app", an error, event 1000 and the string "up" give app, error, 1000 and up. The
// category, user and raw data are not recorded.
BOOL WINAPI
ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
             PVOID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
             LPCSTR *lpStrings, LPVOID lpRawData)
{
    (void) wCategory;
    (void) lpUserSid;
    (void) dwDataSize;
    (void) lpRawData;

    if (wNumStrings > 0 && lpStrings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    trvc_handle_t *h = trvc_handle_get(hEventLog, TRVC_HANDLE_EVENTLOG);
    if (h == nullptr) {
        return FALSE;
    }

    line_s line;
    char num[16];
    auto *source = static_cast<const char *>(h->data);
    line.text(source, strlen(source));
    // The source name has been copied into the line by now, so the reference can go.
    trvc_handle_put(h);

    const char *type = event_type_name(wType);
    snprintf(num, sizeof(num), "%u", (unsigned) wType);
    line.field(type != nullptr ? type : num);
    // The full 32 bits are printed in decimal, including the severity bits: 0xC0000001 appears as
    // 3221225473. Ten digits and the terminator fit in num.
    snprintf(num, sizeof(num), "%u", (unsigned) dwEventID);
    line.field(num);
    for (WORD i = 0; i < wNumStrings; i++) {
        // A null string adds no field at all, so the strings after it move one column to the left.
        if (lpStrings[i] != nullptr) {
            line.field(lpStrings[i]);
        }
    }
    return write_line(&line);
}

// Logs the creation and returns a handle whose data is the key's full name. The name is built from
// the parent's, so subkeys of subkeys work without a stored tree. Errors are returned as the
// result, as registry functions do.
LSTATUS WINAPI
RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                DWORD dwOptions, REGSAM samDesired,
                const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                PHKEY phkResult, LPDWORD lpdwDisposition)
{
    (void) Reserved;
    (void) lpClass;
    (void) dwOptions;
    (void) samDesired;
    (void) lpSecurityAttributes;

    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    trvc_handle_t *parent;
    const char *base = key_name(hKey, &parent);
    if (base == nullptr) {
        return ERROR_INVALID_HANDLE;
    }

    char *name = nullptr;
    // An empty or null subkey opens the parent again under its own name. Both forms allocate, so
    // the new handle owns its text independently of the parent.
    int rc = lpSubKey != nullptr && lpSubKey[0] != '\0'
                 ? asprintf(&name, "%s\\%s", base, lpSubKey)
                 : asprintf(&name, "%s", base);
    // base may point into the parent's data, so the reference is released only after asprintf has
    // read it.
    if (parent != nullptr) {
        trvc_handle_put(parent);
    }
    if (rc == -1) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    line_s line;
    line.add("registry\tcreate");
    line.field(name);
    // The result is ignored: a log that cannot be written does not make the registry call fail.
    write_line(&line);

    trvc_handle_t *h =
        trvc_handle_create(TRVC_HANDLE_REGKEY, -1, name, free_data);
    if (h == nullptr) {
        free(name);
        return GetLastError();
    }
    *phkResult = trvc_handle_value(h);
    // No record of earlier keys is consulted, so the key is reported as new each time.
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = REG_CREATED_NEW_KEY;
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI
RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
               const BYTE *lpData, DWORD cbData)
{
    (void) Reserved;

    trvc_handle_t *key;
    const char *name = key_name(hKey, &key);
    if (name == nullptr) {
        return ERROR_INVALID_HANDLE;
    }

    line_s line;
    // Large enough for the longest 64-bit decimal number, 20 digits, with its terminator.
    char num[24];
    line.add("registry\tset");
    line.field(name);
    if (key != nullptr) {
        trvc_handle_put(key);
    }
    // A null value name, which stands for the key's default value, becomes an empty column so that
    // the later columns keep their places.
    line.field(lpValueName != nullptr ? lpValueName : "");
    const char *type = value_type_name(dwType);
    snprintf(num, sizeof(num), "%u", (unsigned) dwType);
    line.field(type != nullptr ? type : num);

    auto *text = reinterpret_cast<const char *>(lpData);
    if (lpData == nullptr) {
        line.field("");
    } else if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ)) {
        // The length stops at the first zero byte or at cbData, whichever comes first, so the data
        // need not be terminated.
        size_t n = strnlen(text, cbData);
        line.field(text, n);
    } else if (dwType == REG_DWORD && cbData == 4) {
        DWORD v;
        memcpy(&v, lpData, 4);
        snprintf(num, sizeof(num), "%u", (unsigned) v);
        line.field(num);
    } else if (dwType == REG_QWORD && cbData == 8) {
        ULONGLONG v;
        memcpy(&v, lpData, 8);
        snprintf(num, sizeof(num), "%llu", (unsigned long long) v);
        line.field(num);
    } else {
        // Binary data, string lists and data of other types become two hexadecimal digits per
        // byte, so zero bytes inside them survive: the bytes 61 00 00 give 610000. Hexadecimal
        // needs no escaping, hence add and not field.
        line.add("\t");
        for (DWORD i = 0; i < cbData; i++) {
            snprintf(num, sizeof(num), "%02x", lpData[i]);
            line.add(num, 2);
        }
    }
    write_line(&line);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI
RegCloseKey(HKEY hKey)
{
    // Root keys have no handle to close, so this succeeds without writing a line.
    if (root_key_name(hKey) != nullptr) {
        return ERROR_SUCCESS;
    }
    trvc_handle_t *h = trvc_handle_get(hKey, TRVC_HANDLE_REGKEY);
    if (h == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The line is built and written before the close, while the reference still keeps the key's
    // name alive.
    line_s line;
    line.add("registry\tclose");
    line.field(static_cast<const char *>(h->data));
    write_line(&line);

    trvc_handle_close(h);
    trvc_handle_put(h);
    return ERROR_SUCCESS;
}
}
