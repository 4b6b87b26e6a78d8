/* Standard handles and console output. */

#include "errmap.h"
#include "fileobj.h"
#include "compat_win32/console.h"
#include "compat_win32/strconv.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Maps the three standard handles onto descriptors 0, 1 and 2 and sends console text out through
// WriteFile. Each slot holds a cached handle; null means that the next GetStdHandle must obtain
// one. Readers load a slot without locking, while std_lock serialises filling and replacing it.
// SetStdHandle also redirects the descriptor itself, so code that uses the bare number follows the
// change.
std::atomic<HANDLE> std_handles[3];
std::mutex std_lock;

int
std_index(DWORD n)
{
    switch (n) {
    case STD_INPUT_HANDLE:
        return 0;
    case STD_OUTPUT_HANDLE:
        return 1;
    case STD_ERROR_HANDLE:
        return 2;
    default:
        return -1;
    }
}

} // namespace

extern "C" {

void
trvc_std_handle_closed(int std_fd, HANDLE h)
{
    HANDLE expected = h;
    // Clears the slot only if it still holds h, so a handle installed there in the meantime
    // survives the closing of the old one.
    std_handles[std_fd].compare_exchange_strong(expected, nullptr);
}

HANDLE WINAPI
GetStdHandle(DWORD nStdHandle)
{
    int i = std_index(nStdHandle);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }

    HANDLE h = std_handles[i].load(std::memory_order_acquire);
    if (h != nullptr) {
        return h;
    }

    std::lock_guard<std::mutex> lock(std_lock);
    // Looks again under the lock, since another thread may have filled the slot after the first
    // load; both then return the same handle.
    h = std_handles[i].load(std::memory_order_acquire);
    if (h == nullptr) {
        h = trvc_std_file_handle(i);
        std_handles[i].store(h, std::memory_order_release);
    }
    return h;
}

BOOL WINAPI
SetStdHandle(DWORD nStdHandle, HANDLE hHandle)
{
    int i = std_index(nStdHandle);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    // A null handle skips the dup2: descriptor i stays as it is and only the slot is emptied.
    if (hHandle != nullptr) {
        trvc_handle_t *h =
            trvc_handle_get(hHandle, TRVC_HANDLE_FILE | TRVC_HANDLE_PIPE);
        if (h == nullptr) {
            return FALSE;
        }
        int rc = 0;
        if (h->fd != i) {
            do {
                rc = dup2(h->fd, i);
            } while (rc == -1 && (errno == EINTR || errno == EBUSY));
        }
        // Saved before trvc_handle_put, which may change errno.
        int err = errno;
        trvc_handle_put(h);
        if (rc == -1) {
            trvc_set_errno_error(err);
            return FALSE;
        }
    }

    std::lock_guard<std::mutex> lock(std_lock);
    std_handles[i].store(hHandle, std::memory_order_release);
    return TRUE;
}

BOOL WINAPI
WriteConsoleA(HANDLE hConsoleOutput, const VOID *lpBuffer,
              DWORD nNumberOfCharsToWrite, LPDWORD lpNumberOfCharsWritten,
              LPVOID lpReserved)
{
    (void) lpReserved;
    return WriteFile(hConsoleOutput, lpBuffer, nNumberOfCharsToWrite,
                     lpNumberOfCharsWritten, nullptr);
}

BOOL WINAPI
WriteConsoleW(HANDLE hConsoleOutput, const VOID *lpBuffer,
              DWORD nNumberOfCharsToWrite, LPDWORD lpNumberOfCharsWritten,
              LPVOID lpReserved)
{
    (void) lpReserved;
    if (lpNumberOfCharsWritten != nullptr) {
        *lpNumberOfCharsWritten = 0;
    }
    // Returns early because a length of 0 would make the conversion below yield no bytes, and the
    // call would fail.
    if (nNumberOfCharsToWrite == 0) {
        return TRUE;
    }

    auto *text = static_cast<LPCWSTR>(lpBuffer);
    int n = WideCharToMultiByte(CP_UTF8, 0, text, (int) nNumberOfCharsToWrite,
                                nullptr, 0, nullptr, nullptr);
    char *utf8 = n > 0 ? static_cast<char *>(malloc(n)) : nullptr;
    if (utf8 == nullptr) {
        // With n at 0 the conversion itself failed, so the last error is left alone.
        if (n > 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return FALSE;
    }
    WideCharToMultiByte(CP_UTF8, 0, text, (int) nNumberOfCharsToWrite, utf8, n,
                        nullptr, nullptr);

    DWORD written;
    BOOL ok = WriteFile(hConsoleOutput, utf8, (DWORD) n, &written, nullptr);
    free(utf8);
    // Counts UTF-16 units, not bytes: a single U+00E9 is written as 2 bytes but reported as 1.
    if (ok && lpNumberOfCharsWritten != nullptr) {
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    }
    return ok;
}

UINT WINAPI
GetConsoleOutputCP(void)
{
    return 437;
}

UINT WINAPI
GetConsoleCP(void)
{
    return 437;
}

UINT WINAPI
GetOEMCP(void)
{
    return 437;
}

UINT WINAPI
GetACP(void)
{
    return CP_UTF8;
}
}
