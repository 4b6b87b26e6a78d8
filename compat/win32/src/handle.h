#ifndef COMPAT_WIN32_SRC_HANDLE_H
#define COMPAT_WIN32_SRC_HANDLE_H

/*
 * Handles of the layer.
 *
 * A HANDLE is a pointer to a slot of the handle table: never 0, never -1
 * (INVALID_HANDLE_VALUE).  Slots live in chunks that are never freed, so a
 * stale or foreign handle value is checked without touching freed memory and
 * without a lock: the chunk must be one of ours, the slot must be live and of
 * an accepted kind.
 *
 * Two counts keep Windows lifetimes:
 *  - handles: open handle values (CreateXxx gives 1, DuplicateHandle adds 1,
 *    CloseHandle takes 1).  When it drops to 0 the handle stops resolving.
 *  - refs: handles plus the references that calls in progress hold
 *    (trvc_handle_get ... trvc_handle_put).  When it drops to 0 the kind's
 *    close function runs, then fd (if still >= 0) is closed and the slot is
 *    reused.  So a CloseHandle racing with a ReadFile never closes the
 *    descriptor under the read.
 *
 * Usage by an area:
 *
 *     trvc_handle_t *h = trvc_handle_create(TRVC_HANDLE_EVENT, -1, ev,
 *                                           event_close);
 *     if (h == nullptr) return nullptr;      // last error is set
 *     return trvc_handle_value(h);
 *
 *     trvc_handle_t *h = trvc_handle_get(hEvent, TRVC_HANDLE_EVENT);
 *     if (h == nullptr) return FALSE;        // ERROR_INVALID_HANDLE set
 *     ... use h->data / h->fd ...
 *     trvc_handle_put(h);
 */

#include "compat_win32/base.h"

#include <atomic>

extern "C" {

/* Kinds are bits, so a lookup can accept several (WaitForSingleObject). */
enum trvc_handle_kind_e : uint32_t {
    TRVC_HANDLE_FILE = 1u << 0, /* file, directory, standard stream */
    TRVC_HANDLE_FIND = 1u << 1, /* FindFirstFileW search */
    TRVC_HANDLE_EVENT = 1u << 2,
    TRVC_HANDLE_MUTEX = 1u << 3,
    TRVC_HANDLE_SEMAPHORE = 1u << 4,
    TRVC_HANDLE_THREAD = 1u << 5,
    TRVC_HANDLE_PROCESS = 1u << 6,
    TRVC_HANDLE_MAPPING = 1u << 7,  /* file mapping object */
    TRVC_HANDLE_IOCP = 1u << 8,     /* I/O completion port */
    TRVC_HANDLE_EVENTLOG = 1u << 9, /* RegisterEventSourceA */
    TRVC_HANDLE_REGKEY = 1u << 10,  /* RegCreateKeyExA */
    TRVC_HANDLE_MODULE = 1u << 11,  /* LoadLibraryA */
    TRVC_HANDLE_PIPE = 1u << 12,
    TRVC_HANDLE_JOB = 1u << 13,
    TRVC_HANDLE_TOKEN = 1u << 14,
    TRVC_HANDLE_TIMER = 1u << 15,
    TRVC_HANDLE_OTHER = 1u << 30, /* anything not listed above */
    TRVC_HANDLE_ANY = 0xffffffffu
};

typedef struct trvc_handle_s trvc_handle_t;

/*
 * Releases what the kind keeps in the slot: data, and fd if it must not be
 * closed (set fd to -1 then).  Runs once, when the last reference goes.
 */
typedef void (*trvc_handle_close_pt)(trvc_handle_t *h);

/* A power-of-two slot: telling a slot from any other pointer costs a mask,
 * not a division, on every call that takes a handle. */
struct alignas(64) trvc_handle_s {
    std::atomic<uint32_t> magic;  /* TRVC_HANDLE_MAGIC while live */
    uint32_t kind;                /* one trvc_handle_kind_e bit */
    std::atomic<int32_t> handles; /* open handle values */
    std::atomic<int32_t> refs;    /* handles + calls in progress */
    int fd;                       /* descriptor or -1 */
    std::atomic<uint32_t> flags;  /* HANDLE_FLAG_* and kind's own bits */
    void *data;                   /* the kind's object */
    trvc_handle_close_pt close;
    trvc_handle_t *next_free;
};

/* Bits of flags: HANDLE_FLAG_INHERIT (1) and HANDLE_FLAG_PROTECT_FROM_CLOSE
 * (2) keep their Windows values; bits from 16 up belong to the kind. */
#define TRVC_HANDLE_KIND_FLAG(n) (1u << (16 + (n)))

/*
 * New handle with one open handle value.  fd (or -1) and data are owned by
 * the handle from now on.  On failure (ERROR_NOT_ENOUGH_MEMORY, or
 * ERROR_TOO_MANY_OPEN_FILES when the table is full) returns nullptr and
 * leaves fd and data to the caller.
 */
trvc_handle_t *trvc_handle_create(uint32_t kind, int fd, void *data,
                                  trvc_handle_close_pt close);

/* The HANDLE value of a slot, and back (no check: use trvc_handle_get). */
static inline HANDLE
trvc_handle_value(trvc_handle_t *h)
{
    return (HANDLE) h;
}

/*
 * Resolves a handle value of one of the kinds in mask and takes a reference
 * for the call.  Invalid, closed or wrong-kind handle: sets
 * ERROR_INVALID_HANDLE and returns nullptr.
 */
trvc_handle_t *trvc_handle_get(HANDLE value, uint32_t kinds);

/* Ends a trvc_handle_get reference. */
void trvc_handle_put(trvc_handle_t *h);

/* Adds an open handle value (DuplicateHandle returns the same pointer). */
void trvc_handle_dup(trvc_handle_t *h);

/*
 * Closes one open handle value: what CloseHandle does after the lookup.
 * Returns FALSE with ERROR_INVALID_HANDLE when no handle value was open.
 */
BOOL trvc_handle_close(trvc_handle_t *h);

/* True for a live handle of one of the kinds (no reference taken). */
BOOL trvc_handle_is(HANDLE value, uint32_t kinds);
}

#endif
