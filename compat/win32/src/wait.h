#ifndef COMPAT_WIN32_SRC_WAIT_H
#define COMPAT_WIN32_SRC_WAIT_H

/*
 * How WaitForMultipleObjects waits on each kind of handle.  A kind that can
 * be waited for provides these operations and is listed in trvc_wait_ops
 * (sync.cc); nothing else of the wait changes.
 */

#include "handle.h"
#include "compat_win32/sync.h"

extern "C" {

typedef struct {
    /*
     * Takes the object if it is signalled (a mutex becomes owned, an
     * auto-reset event is reset): WAIT_OBJECT_0, WAIT_ABANDONED_0 (taken,
     * but its owner died), WAIT_TIMEOUT (not signalled), or WAIT_FAILED
     * with the last error set.
     */
    DWORD (*take)(trvc_handle_t *h);

    /* Signalled or not, without taking it (for a wait for all). */
    BOOL (*is_signalled)(trvc_handle_t *h);

    /* Gives back what take took when a wait for all must retry; may be
     * nullptr for kinds that take nothing (processes, manual events). */
    void (*untake)(trvc_handle_t *h);

    /*
     * A descriptor that becomes readable when the object may have been
     * signalled, or -1: the waiter then checks again every few ms.
     */
    int (*wait_fd)(trvc_handle_t *h);
} trvc_wait_ops_t;

/* Kinds of handle that can be waited for, and their operations. */
uint32_t trvc_wait_kinds(void);
const trvc_wait_ops_t *trvc_wait_ops(uint32_t kind);

extern const trvc_wait_ops_t trvc_process_wait_ops;
}

#endif
