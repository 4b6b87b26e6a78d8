/* System information, version, environment and modules. */

#include "compat_win32/sysinfo.h"
#include "compat_win32/process.h"
#include "compat_win32/errors.h"
#include "compat_win32/winsock.h"
#include "errmap.h"
#include "fileobj.h"
#include "utf.h"
#include "wsaext.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

// Answers Win32 queries about the machine, the OS version, the environment and loaded modules with
// sysconf, getenv, setenv and the dlopen family. The environment calls share env_lock, since the
// values they find lie inside the process environment. A module handle is a pointer to a module_t,
// either a static one or an entry that LoadLibraryA puts in a list guarded by modules_lock.
// FreeLibrary, GetProcAddress and GetModuleFileNameA pass a handle through find_module before they
// use its fields. The wide-character calls convert names to UTF-8 first.
extern char **environ;

namespace {

/* ---- environment ---- */

std::mutex env_lock;

// Compares a "NAME=value" entry with the first len bytes of name, folding ASCII letters only. The
// final test needs '=' right after the name: "Path=/bin" matches "PATH", but "PATHEXT=.exe" does
// not, as its fifth byte is 'E'.
bool
name_matches(const char *entry, const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char a = (unsigned char) entry[i];
        unsigned char b = (unsigned char) name[i];
        // An entry shorter than len ends here, which also keeps the read of entry[len] below
        // within the string.
        if (a == '\0') {
            return false;
        }
        if (a >= 'A' && a <= 'Z') {
            a += 'a' - 'A';
        }
        if (b >= 'A' && b <= 'Z') {
            b += 'a' - 'A';
        }
        if (a != b) {
            return false;
        }
    }
    return entry[len] == '=';
}

/* The value of name, its case ignored; nullptr when missing (env_lock). */
const char *
env_find(const char *name)
{
    // The exact spelling wins over one that differs in case. Either way the result points into the
    // environment, so the caller must finish with it before giving up env_lock.
    const char *v = getenv(name);
    if (v != nullptr) {
        return v;
    }
    size_t len = strlen(name);
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (name_matches(*e, name, len)) {
            return *e + len + 1;
        }
    }
    return nullptr;
}

// An '=' in a name would move the border between name and value, so such names are refused, as are
// null and empty ones.
bool
valid_env_name(const char *name)
{
    return name != nullptr && *name != '\0' && strchr(name, '=') == nullptr;
}

// Sets a variable, or deletes it when value is null. Deleting one that does not exist still
// succeeds, because unsetenv does not count that as an error.
BOOL
env_set(const char *name, const char *value)
{
    if (!valid_env_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::lock_guard<std::mutex> lock(env_lock);

    /* one variable per name whatever its case, as on Windows */
    size_t len = strlen(name);
    // Each pass removes one differing spelling and then scans afresh, because unsetenv may shift
    // the environ array under the loop. Setting "Path" while "PATH=/bin" exists unsets "PATH"
    // first, so a single entry is left.
    for (;;) {
        char other[256];
        bool found = false;
        for (char **e = environ; e != nullptr && *e != nullptr; e++) {
            // The strncmp test passes over an entry spelled exactly like name, which setenv or
            // unsetenv handles below. The length test leaves room in other for the terminator.
            if (name_matches(*e, name, len) && strncmp(*e, name, len) != 0 &&
                len < sizeof(other)) {
                // Copies the spelling found in the environment, not the caller's, since unsetenv
                // is case-sensitive.
                memcpy(other, *e, len);
                other[len] = '\0';
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
        unsetenv(other);
    }

    int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    if (rc != 0) {
        trvc_set_errno_error(errno);
        return FALSE;
    }
    return TRUE;
}

/* ---- modules ---- */

struct export_t {
    // A null name ends a table; GetProcAddress relies on it to stop.
    const char *name;
    FARPROC proc;
};

// What an HMODULE points to. Entries with a dlopen handle come from LoadLibraryA and are counted
// in refs; the static ones have no handle and their count does not change.
struct module_t {
    void *dl;                /* dlopen handle; nullptr for a built-in */
    const export_t *exports; /* a built-in's table */
    int refs;
    char name[64]; /* file name, for GetModuleHandleA */
};

// GetProcAddress searches this by exact, case-sensitive name, and callers who ask for WSAPoll get
// the address of trvc_WSAPoll.
const export_t ws2_32_exports[] = {
    {"WSAPoll",
     reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&trvc_WSAPoll))},
    {nullptr, nullptr},
};

module_t ws2_32 = {nullptr, ws2_32_exports, 1, "ws2_32.dll"};

/* What programs look up at run time in kernel32 (process creation with a
 * handle list). */
const export_t kernel32_exports[] = {
    {"InitializeProcThreadAttributeList",
     reinterpret_cast<FARPROC>(
         reinterpret_cast<void *>(&InitializeProcThreadAttributeList))},
    {"UpdateProcThreadAttribute",
     reinterpret_cast<FARPROC>(
         reinterpret_cast<void *>(&UpdateProcThreadAttribute))},
    {"DeleteProcThreadAttributeList",
     reinterpret_cast<FARPROC>(
         reinterpret_cast<void *>(&DeleteProcThreadAttributeList))},
    {nullptr, nullptr},
};

module_t kernel32 = {nullptr, kernel32_exports, 1, "kernel32.dll"};
// Stands for the running executable. It has neither a handle nor a table, so GetProcAddress
// recognises it by address and uses program_handle.
module_t program = {nullptr, nullptr, 1, ""};

std::mutex modules_lock;
// Owns the modules made by LoadLibraryA, one per dlopen handle. FreeLibrary takes an entry out and
// deletes it when its last reference goes.
std::vector<module_t *> loaded;

// Compares without regard to ASCII case. The loop stops when either string ends, so the final test
// is true only if both ended: "WS2_32.DLL" equals "ws2_32.dll", while "ws2_32" does not.
bool
same_name(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        unsigned char x = (unsigned char) *a, y = (unsigned char) *b;
        if (x >= 'A' && x <= 'Z') {
            x += 'a' - 'A';
        }
        if (y >= 'A' && y <= 'Z') {
            y += 'a' - 'A';
        }
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// Returns a pointer into path, just past the last slash of either kind: "C:\lib/foo.dll" gives
// "foo.dll". A path without slashes comes back whole, and one ending in a slash gives an empty
// string.
const char *
file_name(const char *path)
{
    const char *p = path;
    for (const char *s = path; *s; s++) {
        if (*s == '/' || *s == '\\') {
            p = s + 1;
        }
    }
    return p;
}

/* A module of ours (modules_lock held). */
module_t *
find_module(HMODULE h)
{
    // The handle is only compared by address, so an unknown or already freed value is not
    // dereferenced.
    if (h == (HMODULE) &ws2_32 || h == (HMODULE) &kernel32 ||
        h == (HMODULE) &program) {
        return static_cast<module_t *>(h);
    }
    for (module_t *m : loaded) {
        if (m == h) {
            return m;
        }
    }
    return nullptr;
}

// Opens the global symbol scope on first use and keeps the handle for the life of the process.
// Initialisation of a local static is thread-safe in C++.
void *
program_handle()
{
    static void *self = dlopen(nullptr, RTLD_NOW);
    return self;
}

} // namespace

extern "C" {

void WINAPI
GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell; one processor is the least that makes the mask and
    // the count below meaningful.
    if (ncpu < 1) {
        ncpu = 1;
    }

    memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
#if defined(__aarch64__)
    lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    lpSystemInfo->dwProcessorType = PROCESSOR_AMD_X8664;
#endif
    lpSystemInfo->dwPageSize = (DWORD) sysconf(_SC_PAGESIZE);
    lpSystemInfo->lpMinimumApplicationAddress = (LPVOID) 0x10000;
    lpSystemInfo->lpMaximumApplicationAddress = (LPVOID) 0x7ffffffeffffULL;
    // Sets one bit per processor, so 8 processors give 0xff. From 64 up the shift would be as wide
    // as the type, which is undefined, hence the separate all-ones case.
    lpSystemInfo->dwActiveProcessorMask =
        ncpu >= 64 ? ~(DWORD_PTR) 0 : (((DWORD_PTR) 1 << ncpu) - 1);
    lpSystemInfo->dwNumberOfProcessors = (DWORD) ncpu;
    lpSystemInfo->dwAllocationGranularity = 65536;
    lpSystemInfo->wProcessorLevel = 6;
}

void WINAPI
GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    GetSystemInfo(lpSystemInfo);
}

BOOL WINAPI
GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // The caller's size tells which of the two structures it passed. It is saved here because the
    // memset below wipes the field, which is then restored.
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }

    memset(lpVersionInformation, 0, size);
    lpVersionInformation->dwOSVersionInfoSize = size;
    // The version is fixed and does not depend on the host system.
    lpVersionInformation->dwMajorVersion = 10;
    lpVersionInformation->dwMinorVersion = 0;
    lpVersionInformation->dwBuildNumber = 19045;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;

    // Only the larger structure has these fields; writing them for the smaller one would run past
    // the caller's memory.
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto *ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
    }
    return TRUE;
}

// Returns the length without the terminator on success, but the size needed with it when the
// buffer is too small. For "abc", nSize 4 copies and returns 3, while nSize 3 leaves the buffer
// alone and returns 4.
DWORD WINAPI
GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    if (!valid_env_name(lpName)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }

    std::lock_guard<std::mutex> lock(env_lock);

    const char *value = env_find(lpName);
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }

    size_t len = strlen(value);
    if (lpBuffer == nullptr || nSize <= len) {
        if (len == 0 && lpBuffer != nullptr && nSize > 0) {
            lpBuffer[0] = '\0';
        }
        // An empty value returns 0, just as a missing variable does, so the last error is cleared
        // to let callers tell the two apart.
        if (len == 0) {
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        return (DWORD) len + 1;
    }

    memcpy(lpBuffer, value, len + 1);
    if (len == 0) {
        SetLastError(ERROR_SUCCESS);
    }
    return (DWORD) len;
}

DWORD WINAPI
GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    char buf[256];
    // The result is either buf or a heap block, so each way out compares it with buf before
    // freeing.
    char *name =
        lpName != nullptr ? trvc_to_utf8(lpName, buf, sizeof(buf)) : nullptr;
    if (name == nullptr || !valid_env_name(name)) {
        if (name != nullptr && name != buf) {
            free(name);
        }
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }

    DWORD result = 0;
    {
        std::lock_guard<std::mutex> lock(env_lock);
        const char *value = env_find(name);
        if (value == nullptr) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
        } else {
            // A first call without a buffer only measures. The count leaves out the terminator,
            // hence the "+ 1" when the caller's buffer is too small. The lock is held over both
            // calls so that the value cannot change in between through env_set.
            size_t units = trvc_to_utf16(value, nullptr, 0);
            if (units == (size_t) -1) {
                /* the error is set */
            } else if (units == 0) {
                if (lpBuffer != nullptr && nSize > 0) {
                    lpBuffer[0] = 0;
                }
                SetLastError(ERROR_SUCCESS);
            } else if (lpBuffer == nullptr || nSize <= units) {
                result = (DWORD) units + 1;
            } else {
                trvc_to_utf16(value, lpBuffer, nSize);
                result = (DWORD) units;
            }
        }
    }

    if (name != buf) {
        free(name);
    }
    return result;
}

BOOL WINAPI
SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue)
{
    return env_set(lpName, lpValue);
}

BOOL WINAPI
SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue)
{
    char nbuf[256], vbuf[1024];
    if (lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char *name = trvc_to_utf8(lpName, nbuf, sizeof(nbuf));
    if (name == nullptr) {
        return FALSE;
    }
    // A null value must stay null here, since env_set takes it as a deletion, whereas an empty
    // string sets an empty variable.
    char *value = nullptr;
    if (lpValue != nullptr) {
        value = trvc_to_utf8(lpValue, vbuf, sizeof(vbuf));
        if (value == nullptr) {
            if (name != nbuf) {
                free(name);
            }
            return FALSE;
        }
    }

    BOOL ok = env_set(name, value);

    // Keeps the error from env_set across the clean-up, so that the caller sees that one.
    DWORD err = GetLastError();
    if (name != nbuf) {
        free(name);
    }
    if (value != nullptr && value != vbuf) {
        free(value);
    }
    SetLastError(err);
    return ok;
}

HMODULE WINAPI
LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    /* the built-in modules load as on Windows, where they always are */
    if (same_name(lpLibFileName, ws2_32.name)) {
        return (HMODULE) &ws2_32;
    }
    if (same_name(lpLibFileName, kernel32.name)) {
        return (HMODULE) &kernel32;
    }

    /* a Windows name: the drive C: is the root, either slash separates */
    char buf[MAX_PATH * 3 + 1];
    char *path = trvc_host_path_utf8(lpLibFileName, buf, sizeof(buf), 0);
    if (path == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }

    // Held across dlopen and the search, so that two threads loading the same library cannot both
    // add an entry for it.
    std::lock_guard<std::mutex> lock(modules_lock);

    // dlopen returns the same handle for a library that is already open, which is how the loop
    // below finds an existing entry.
    void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (path != buf) {
        free(path);
    }
    if (dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }

    for (module_t *m : loaded) {
        if (m->dl == dl) {
            /* the module holds one dlopen reference for all its own */
            dlclose(dl);
            m->refs++;
            return (HMODULE) m;
        }
    }

    auto *m = new (std::nothrow) module_t;
    if (m == nullptr) {
        dlclose(dl);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->dl = dl;
    m->exports = nullptr;
    m->refs = 1;
    // Kept from the name the caller gave, not the host path, and cut to 63 bytes plus the
    // terminator.
    const char *base = file_name(lpLibFileName);
    size_t n = strlen(base);
    if (n >= sizeof(m->name)) {
        n = sizeof(m->name) - 1;
    }
    memcpy(m->name, base, n);
    m->name[n] = '\0';
    loaded.push_back(m);
    return (HMODULE) m;
}

BOOL WINAPI
FreeLibrary(HMODULE hLibModule)
{
    std::lock_guard<std::mutex> lock(modules_lock);

    module_t *m = find_module(hLibModule);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The null test comes first so that a built-in's count is not touched. A library loaded twice
    // has refs 2 and stays until the second call here.
    if (m->dl == nullptr || --m->refs > 0) {
        /* built-in modules stay */
        return TRUE;
    }

    // The entry leaves the list before the module is deleted, so find_module cannot return it
    // afterwards.
    for (size_t i = 0; i < loaded.size(); i++) {
        if (loaded[i] == m) {
            loaded.erase(loaded.begin() + (long) i);
            break;
        }
    }
    // The module is gone even if dlclose fails; the error is reported, but the handle must not be
    // used again.
    int rc = dlclose(m->dl);
    delete m;
    if (rc != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Finds a module that is already present and takes no reference, so the result should not be
// paired with FreeLibrary. Null means the executable.
HMODULE WINAPI
GetModuleHandleA(LPCSTR lpModuleName)
{
    if (lpModuleName == nullptr) {
        return (HMODULE) &program;
    }

    std::lock_guard<std::mutex> lock(modules_lock);

    if (same_name(lpModuleName, ws2_32.name)) {
        return (HMODULE) &ws2_32;
    }
    if (same_name(lpModuleName, kernel32.name)) {
        return (HMODULE) &kernel32;
    }
    // Loaded modules are matched by file name alone, whatever directory the caller gives.
    const char *base = file_name(lpModuleName);
    for (module_t *m : loaded) {
        if (same_name(base, m->name)) {
            return (HMODULE) m;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI
GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    char host[PATH_MAX];

    if (hModule == nullptr || hModule == (HMODULE) &program) {
        // readlink adds no terminator, so one byte is held back for it.
        ssize_t n = readlink("/proc/self/exe", host, sizeof(host) - 1);
        if (n < 0) {
            trvc_set_errno_error(errno);
            return 0;
        }
        host[n] = '\0';

    } else {
        std::lock_guard<std::mutex> lock(modules_lock);

        module_t *m = find_module(hModule);
        struct link_map *lm = nullptr;
        // Built-ins have no dlopen handle and therefore no file, so they end here. The length is
        // tested before the strcpy below.
        if (m == nullptr || m->dl == nullptr ||
            dlinfo(m->dl, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr ||
            strlen(lm->l_name) >= sizeof(host)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        strcpy(host, lm->l_name);
    }

    char win[PATH_MAX + 3];
    size_t len = trvc_windows_path(host, win, sizeof(win));
    if (len == 0 || len >= sizeof(win)) {
        if (len != 0) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        }
        return 0;
    }

    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // len leaves out the terminator, so it must be strictly less than nSize. Otherwise the path is
    // cut: 20 characters with nSize 10 store 9 and a terminator, and return 10.
    if (len < nSize) {
        memcpy(lpFilename, win, len + 1);
        return (DWORD) len;
    }
    memcpy(lpFilename, win, nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

FARPROC WINAPI
GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    /* names only: an ordinal is a small number in the pointer */
    if ((uintptr_t) lpProcName < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }

    std::lock_guard<std::mutex> lock(modules_lock);

    module_t *m = find_module(hModule);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    // A built-in answers from its table alone; a name not in it fails without trying dlsym.
    if (m->exports != nullptr) {
        for (const export_t *e = m->exports; e->name != nullptr; e++) {
            if (strcmp(e->name, lpProcName) == 0) {
                return e->proc;
            }
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }

    void *dl = m == &program ? program_handle() : m->dl;
    void *sym = dl != nullptr ? dlsym(dl, lpProcName) : nullptr;
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI
SwitchToThread(void)
{
    // sched_yield does not tell whether another thread ran, so the result is TRUE either way.
    sched_yield();
    return TRUE;
}
}
