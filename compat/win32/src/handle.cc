/* The handle table: lock-free lookup, a mutex only to create and recycle. */

#include "handle.h"
#include "wsaio.h"
#include "compat_win32/errors.h"
#include "compat_win32/file.h"

#include <mutex>
#include <new>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr uint32_t TRVC_HANDLE_MAGIC = 0x4c444e48; /* "HNDL" */
constexpr uintptr_t CHUNK_SIZE = 64 * 1024;        /* also the alignment */
constexpr uintptr_t SLOTS_PER_CHUNK = CHUNK_SIZE / sizeof(trvc_handle_t);
constexpr int MAX_CHUNKS = 1024;

static_assert((CHUNK_SIZE & (CHUNK_SIZE - 1)) == 0, "chunk size: power of 2");
static_assert(SLOTS_PER_CHUNK >= 256, "handle slot too large");
static_assert((sizeof(trvc_handle_t) & (sizeof(trvc_handle_t) - 1)) == 0,
              "handle slot: power of 2");

/* Chunks are never freed: a stale handle value stays safe to inspect. */
std::atomic<uintptr_t> chunks[MAX_CHUNKS];
std::atomic<int> nchunks;

std::mutex table_lock;
trvc_handle_t *free_slots;

bool
add_chunk()
{
    int n = nchunks.load(std::memory_order_relaxed);
    if (n == MAX_CHUNKS) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }

    void *mem = aligned_alloc(CHUNK_SIZE, CHUNK_SIZE);
    if (mem == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    auto *slots = static_cast<trvc_handle_t *>(mem);
    for (uintptr_t i = SLOTS_PER_CHUNK; i-- > 0;) {
        trvc_handle_t *h = new (&slots[i]) trvc_handle_t();
        h->magic.store(0, std::memory_order_relaxed);
        h->fd = -1;
        h->next_free = free_slots;
        free_slots = h;
    }

    chunks[n].store((uintptr_t) mem, std::memory_order_release);
    nchunks.store(n + 1, std::memory_order_release);
    return true;
}

/*
 * The chunk of the last slot this thread looked up.  Chunks are never
 * freed, so it stays one: the handles used over and over (a completion
 * port on every wait, the files being sent) skip the search of the chunks.
 */
thread_local uintptr_t known_chunk;

/* Whether value points at the start of a slot of ours. */
bool
is_slot(uintptr_t value)
{
    uintptr_t base = value & ~(CHUNK_SIZE - 1);
    uintptr_t off = value - base;

    if (off % sizeof(trvc_handle_t) != 0 ||
        off / sizeof(trvc_handle_t) >= SLOTS_PER_CHUNK) {
        return false;
    }
    if (base == known_chunk && base != 0) {
        return true;
    }

    int n = nchunks.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        if (chunks[i].load(std::memory_order_relaxed) == base) {
            known_chunk = base;
            return true;
        }
    }
    return false;
}

void
destroy(trvc_handle_t *h)
{
    h->magic.store(0, std::memory_order_release);

    if (h->close != nullptr) {
        h->close(h);
    }
    if (h->fd >= 0) {
        close(h->fd);
    }
    h->fd = -1;
    h->data = nullptr;
    h->close = nullptr;

    std::lock_guard<std::mutex> lock(table_lock);
    h->next_free = free_slots;
    free_slots = h;
}

} // namespace

extern "C" {

trvc_handle_t *
trvc_handle_create(uint32_t kind, int fd, void *data,
                   trvc_handle_close_pt close)
{
    trvc_handle_t *h;
    {
        std::lock_guard<std::mutex> lock(table_lock);
        if (free_slots == nullptr && !add_chunk()) {
            return nullptr;
        }
        h = free_slots;
        free_slots = h->next_free;
    }

    h->next_free = nullptr;
    h->kind = kind;
    h->fd = fd;
    h->data = data;
    h->close = close;
    h->flags.store(0, std::memory_order_relaxed);
    h->handles.store(1, std::memory_order_relaxed);
    h->refs.store(1, std::memory_order_relaxed);
    h->magic.store(TRVC_HANDLE_MAGIC, std::memory_order_release);
    return h;
}

trvc_handle_t *
trvc_handle_get(HANDLE value, uint32_t kinds)
{
    if (!is_slot((uintptr_t) value)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    auto *h = static_cast<trvc_handle_t *>(value);
    if (h->magic.load(std::memory_order_acquire) != TRVC_HANDLE_MAGIC) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    /* A slot whose refs reached 0 is being recycled: never revive it. */
    int32_t refs = h->refs.load(std::memory_order_relaxed);
    do {
        if (refs <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    } while (!h->refs.compare_exchange_weak(refs, refs + 1,
                                            std::memory_order_acquire));

    /* Recheck under the reference: the slot may have been reused. */
    if (h->magic.load(std::memory_order_acquire) != TRVC_HANDLE_MAGIC ||
        (h->kind & kinds) == 0 ||
        h->handles.load(std::memory_order_acquire) <= 0) {
        trvc_handle_put(h);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

void
trvc_handle_put(trvc_handle_t *h)
{
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroy(h);
    }
}

void
trvc_handle_dup(trvc_handle_t *h)
{
    h->refs.fetch_add(1, std::memory_order_relaxed);
    h->handles.fetch_add(1, std::memory_order_relaxed);
}

BOOL
trvc_handle_close(trvc_handle_t *h)
{
    int32_t n = h->handles.load(std::memory_order_relaxed);
    do {
        if (n <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } while (
        !h->handles.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));

    trvc_handle_put(h);
    return TRUE;
}

BOOL
trvc_handle_is(HANDLE value, uint32_t kinds)
{
    if (!is_slot((uintptr_t) value)) {
        return FALSE;
    }
    auto *h = static_cast<trvc_handle_t *>(value);
    return h->magic.load(std::memory_order_acquire) == TRVC_HANDLE_MAGIC &&
           (h->kind & kinds) != 0 &&
           h->handles.load(std::memory_order_relaxed) > 0;
}

BOOL WINAPI
CloseHandle(HANDLE hObject)
{
    trvc_handle_t *h = trvc_handle_get(hObject, TRVC_HANDLE_ANY);
    if (h == nullptr) {
        return FALSE;
    }
    BOOL ok = trvc_handle_close(h);
    if (ok && h->kind == TRVC_HANDLE_IOCP &&
        h->handles.load(std::memory_order_acquire) == 0) {
        /* threads waiting on the port learn that it is gone */
        trvc_port_abandon(static_cast<trvc_port_t *>(h->data));
    }
    trvc_handle_put(h);
    return ok;
}
}
