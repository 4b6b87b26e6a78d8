#ifndef TRV_PROCESS_H_INCLUDED
#define TRV_PROCESS_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

/*
 * Processes and the named kernel objects between them.
 */

extern "C" {

/* room for the name of one named event, NUL included */
#define TRV_PROCESS_SYNC_NAME                                                  \
    (sizeof("Global\\trv_reopen_") + TRV_INT32_LEN + 1)

/* the names of the master's and the workers' events */
#define TRV_PROCESS_EVENT_NAME 36

#define TRV_MAX_PROCESSES 60

/* spawn modes, in place of a slot number */
#define TRV_PROCESS_RESPAWN -2
#define TRV_PROCESS_JUST_RESPAWN -3

/* one slot of the process table; handle NULL: the slot is free */
typedef struct {
    HANDLE handle;
    trv_pid_t pid;
    char *name;

    HANDLE term;
    HANDLE quit;
    HANDLE reopen;

    u_char term_event[TRV_PROCESS_EVENT_NAME];
    u_char quit_event[TRV_PROCESS_EVENT_NAME];
    u_char reopen_event[TRV_PROCESS_EVENT_NAME];

    unsigned just_spawn : 1;
    unsigned exiting : 1;

    /* the worker's number (trv_worker), kept across a respawn */
    trv_uint_t worker;

    /* the master's cycle generation the worker was started for */
    trv_uint_t gen;
} trv_process_t;

typedef struct {
    char *path;
    char *name;
    char *args;
    char *const *argv;
    char *const *envp;
    HANDLE child;
    /* sockets the child inherits besides standard error (the listeners) */
    HANDLE *handles;
    trv_uint_t nhandles;
} trv_exec_ctx_t;

/*
 * Starts a copy of this program in the slot (respawn) or in the first free
 * one (TRV_PROCESS_RESPAWN, TRV_PROCESS_JUST_RESPAWN) and waits until it
 * reports ready: its pid, or 0 on failure.  trv_process_slot is then the
 * slot used.
 */
trv_pid_t trv_spawn_process(trv_cycle_t *cycle, char *name, trv_int_t respawn);
trv_pid_t trv_execute(trv_cycle_t *cycle, trv_exec_ctx_t *ctx);

/*
 * Sets the master's event for the signal ("stop", "quit", "reopen",
 * "reload"): 0 on success, 1 on failure, the signaller's exit code.
 */
trv_int_t trv_os_signal_process(trv_cycle_t *cycle, char *sig, trv_pid_t pid);

/* closes a handle; a failure is only logged */
void trv_close_handle(HANDLE h);

/*
 * The exit code of the last child that ended before it reported ready,
 * (DWORD) -1 when the last failure was of another kind.
 */
extern DWORD trv_spawn_exit_code;
extern trv_pid_t trv_spawn_exit_pid;

extern trv_int_t trv_last_process;
extern trv_int_t trv_process_slot;
extern trv_process_t trv_processes[TRV_MAX_PROCESSES];

/* the event each starting worker sets once it is ready, and its name */
extern HANDLE trv_master_process_event;
extern char trv_master_process_event_name[TRV_PROCESS_EVENT_NAME];
}

#endif
