#ifndef COMPAT_WIN32_SRC_SYNCOBJ_H
#define COMPAT_WIN32_SRC_SYNCOBJ_H

/*
 * Events and mutexes: their state lives in this process for an unnamed
 * object, and in the machine-wide namespace (namespace.h) for a named one,
 * mapped into every process that holds a handle.  Each CreateXxx or
 * OpenXxx makes one trvc_sync_t (its own mapping of a named object);
 * waiters sleep on the state's futex word, shared between processes for a
 * named object.
 */

#include "handle.h"
#include "namespace.h"

#include <atomic>
#include <pthread.h>

extern "C" {

/* Where the state starts in a named object's header page. */
#define TRVC_SYNC_STATE_OFFSET 64

typedef struct {
    std::atomic<uint32_t> seq; /* futex word: moves when it is set */
    std::atomic<uint32_t> signalled;
    uint32_t manual; /* manual reset */
} trvc_event_state_t;

typedef struct {
    std::atomic<uint32_t> seq; /* futex word: moves on every release */
    uint32_t count;            /* the owner's recursion */
    pthread_mutex_t lock;      /* robust, process-shared: guards the rest */
    int32_t owner_pid;         /* 0: nobody owns it */
    int32_t owner_tid;
    uint64_t owner_start; /* start time of the owner's process */
    uint32_t abandoned;   /* the next owner is told */
} trvc_mutex_state_t;

static_assert(TRVC_SYNC_STATE_OFFSET >= sizeof(trvc_ns_header_t),
              "state after the namespace header");
static_assert(TRVC_SYNC_STATE_OFFSET + sizeof(trvc_mutex_state_t) <=
                  TRVC_NS_HEADER_SIZE,
              "state within the header page");

typedef struct {
    std::atomic<int> refs; /* the handle, and each thread owning it */
    DWORD access;          /* rights of the handle */
    bool shared;           /* named: the state is shared */
    void *state;           /* trvc_event_state_t or trvc_mutex_state_t */
    void *map;             /* the header page of a named object */
    int fd;                /* a named object's reference */
    uint64_t key[2];       /* the object's identity in this process */
    char path[TRVC_NS_PATH_LEN];
} trvc_sync_t;

/* Initialises the state of a new object. */
typedef void (*trvc_sync_init_pt)(void *state, bool shared, void *arg);

/*
 * A new handle of kind (TRVC_HANDLE_EVENT or TRVC_HANDLE_MUTEX) for the
 * object named name (nullptr or "": unnamed), created when create is set
 * and the name is free.  On success *created tells whether the object is
 * new and the last error is ERROR_SUCCESS or ERROR_ALREADY_EXISTS.  On
 * failure nullptr with the last error set (an object of another kind has
 * the name: ERROR_INVALID_HANDLE; none has it, without create:
 * ERROR_FILE_NOT_FOUND).
 */
HANDLE trvc_sync_open(uint32_t kind, const char *name, BOOL create,
                      DWORD access, LPSECURITY_ATTRIBUTES sa,
                      trvc_sync_init_pt init, void *arg, BOOL *created);

void trvc_sync_ref(trvc_sync_t *s);
void trvc_sync_unref(trvc_sync_t *s);

/* The calling thread ends: the mutexes it owns are abandoned. */
void trvc_mutex_thread_exit(void);

/*
 * Start time of process pid (clock ticks since boot), which tells it from
 * a later process with its pid; 0 when it has ended (a zombie too).
 */
uint64_t trvc_process_start(pid_t pid);

/* This process's id and start time (again after a fork). */
void trvc_self_identity(pid_t *pid, uint64_t *start);
}

#endif
