#ifndef COMPAT_WIN32_SRC_WAIT_H
#define COMPAT_WIN32_SRC_WAIT_H

/*
 * How WaitForMultipleObjects waits on each kind of handle.  A kind that can
 * be waited for provides these operations and is listed in trvc_wait_ops
 * (sync.cc); nothing else of the wait changes.
 *
 * A waiter first asks every object where a change would show (watch), then
 * looks at them (take), and sleeps only if none was signalled: on the futex
 * words, which a change moves away from the values seen by watch, and on
 * the descriptors, which become readable.  So a change between the look
 * and the sleep is never missed.
 */

#include "handle.h"
#include "compat_win32/sync.h"

#include <atomic>

extern "C" {

/* Where a change of one object shows. */
typedef struct {
    std::atomic<uint32_t> *word; /* futex word, or nullptr */
    uint32_t value;              /* its value seen by watch */
    bool shared;                 /* the word is shared between processes */
    int fd;                      /* readable on a change, or -1 */
    bool close_fd;               /* fd was opened for this wait */
} trvc_wait_src_t;

typedef struct {
    /*
     * Fills src before the object is looked at: its word and the word's
     * current value, and/or a descriptor (close_fd set when the wait must
     * close it: a mutex watches its owner's process this way).  An object
     * without either is looked at again every few ms.
     */
    void (*watch)(trvc_handle_t *h, trvc_wait_src_t *src);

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
} trvc_wait_ops_t;

/* Kinds of handle that can be waited for, and their operations. */
uint32_t trvc_wait_kinds(void);
const trvc_wait_ops_t *trvc_wait_ops(uint32_t kind);

extern const trvc_wait_ops_t trvc_process_wait_ops;
extern const trvc_wait_ops_t trvc_event_wait_ops;
extern const trvc_wait_ops_t trvc_mutex_wait_ops;
extern const trvc_wait_ops_t trvc_thread_wait_ops;

/*
 * The process watcher: one thread of the layer that polls descriptors
 * (pidfds) for waiters that also sleep on futex words, and moves its word
 * when one becomes readable.  trvc_watch_add returns an id (0 when the
 * watcher cannot run: the caller then looks again every few ms).
 */
std::atomic<uint32_t> *trvc_watch_word(void);
uint64_t trvc_watch_add(int fd);
void trvc_watch_remove(uint64_t id);
}

#endif
