/*
 * The process heap on malloc.  Each block carries its size in a header, so
 * HeapReAlloc can zero exactly the bytes it adds and HeapSize can answer.
 */

#include "compat_win32/errors.h"
#include "compat_win32/heap.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* Keeps the caller's memory aligned as malloc's. */
struct alignas(16) block_s {
    size_t size;
};

// Its address alone matters: the heap calls ignore the handle they are given.
char process_heap; /* GetProcessHeap's value: any non-null address */

void *
block_alloc(size_t size, bool zero)
{
    // The header adds 16 bytes, so the sum must not wrap: a size of SIZE_MAX - 15 would come to 0
    // and yield a block too small for its header.
    if (size > (size_t) -1 - sizeof(block_s)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *b = static_cast<block_s *>(zero ? calloc(1, sizeof(block_s) + size)
                                          : malloc(sizeof(block_s) + size));
    if (b == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->size = size;
    return b + 1;
}

// Steps back over the header, so mem must be exactly what block_alloc or HeapReAlloc returned, and
// callers rule out null first.
block_s *
block_of(const void *mem)
{
    return const_cast<block_s *>(static_cast<const block_s *>(mem)) - 1;
}

} // namespace

extern "C" {

HANDLE WINAPI
GetProcessHeap(void)
{
    return &process_heap;
}

LPVOID WINAPI
HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    (void) hHeap;
    return block_alloc(dwBytes, dwFlags & HEAP_ZERO_MEMORY);
}

LPVOID WINAPI
HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes)
{
    (void) hHeap;
    if (lpMem == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    block_s *old = block_of(lpMem);
    // Read before realloc, which may move the block and free this header.
    size_t old_size = old->size;

    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
        if (dwBytes > old_size) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Shrinking only lowers the recorded size. After 100 to 40 in place, an in-place request
        // for 60 fails, as 40 is now the limit.
        old->size = dwBytes;
        return lpMem;
    }

    if (dwBytes > (size_t) -1 - sizeof(block_s)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *b = static_cast<block_s *>(realloc(old, sizeof(block_s) + dwBytes));
    // The old block and its recorded size are untouched here, and the caller still owns it.
    if (b == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->size = dwBytes;
    // Growing from 10 to 30 clears bytes 10 to 29, which realloc leaves undefined.
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old_size) {
        memset(reinterpret_cast<char *>(b + 1) + old_size, 0,
               dwBytes - old_size);
    }
    return b + 1;
}

BOOL WINAPI
HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    (void) hHeap;
    (void) dwFlags;
    // Stepping back from null would hand free a bogus non-null pointer.
    if (lpMem != nullptr) {
        free(block_of(lpMem));
    }
    return TRUE;
}

SIZE_T WINAPI
HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem)
{
    (void) hHeap;
    (void) dwFlags;
    if (lpMem == nullptr) {
        return (SIZE_T) -1;
    }
    return block_of(lpMem)->size;
}

HLOCAL WINAPI
LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    return block_alloc(uBytes, uFlags & LMEM_ZEROINIT);
}

HLOCAL WINAPI
LocalFree(HLOCAL hMem)
{
    if (hMem != nullptr) {
        free(block_of(hMem));
    }
    // Null is LocalFree's success value.
    return nullptr;
}
}
