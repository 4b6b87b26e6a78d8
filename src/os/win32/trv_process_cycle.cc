#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_accept.h"
#include "trv_process.h"
#include "trv_process_cycle.h"
#include "trv_thread.h"

static void trv_console_init(trv_cycle_t *cycle);
static BOOL WINAPI trv_console_handler(DWORD type);
static trv_int_t trv_create_signal_events(trv_cycle_t *cycle);
static void trv_close_signal_events(void);
static void trv_set_env(trv_cycle_t *cycle, const char *name, trv_uint_t n);
static void trv_reload(trv_cycle_t **cyclep);
static trv_uint_t trv_start_worker_processes(trv_cycle_t *cycle);
static trv_int_t trv_spawn_worker(trv_cycle_t *cycle, trv_uint_t w);
static void trv_reap_workers(trv_cycle_t *cycle);
static void trv_reap_worker(trv_cycle_t *cycle, trv_int_t s);
static trv_uint_t trv_live_workers(void);
static trv_uint_t trv_workers_wanted(trv_cycle_t *cycle);
static trv_msec_t trv_refill_workers(trv_cycle_t *cycle);
static void trv_quit_worker_processes(trv_cycle_t *cycle, trv_uint_t old);
static trv_uint_t trv_quit_one_old_worker(trv_cycle_t *cycle);
static void trv_reopen_worker_processes(trv_cycle_t *cycle);
static void trv_terminate_worker_processes(trv_cycle_t *cycle);
static void trv_close_worker_handles(trv_process_t *p);
static void trv_master_process_exit(trv_cycle_t *cycle, int code);
static void trv_worker_process_cycle(trv_cycle_t *cycle);
static HANDLE trv_open_master_process(trv_cycle_t *cycle, trv_uint_t *gone);
static void trv_log_open_sockets(trv_cycle_t *cycle);
static DWORD WINAPI trv_worker_thread(void *data);
static DWORD WINAPI trv_cache_manager_thread(void *data);
static DWORD WINAPI trv_cache_loader_thread(void *data);

/* the stop deadline: workers still running then are ended */
#define TRV_STOP_TIMEOUT 5000
#define TRV_CACHE_MANAGER_IDLE 3600000
#define TRV_CACHE_LOADER_DELAY 60000

/* a worker that could not be started is tried again after a growing delay */
#define TRV_RESPAWN_DELAY_MIN 100
#define TRV_RESPAWN_DELAY_MAX 10000

/* a worker's exit code for a failed set-up or init_process */
#define TRV_WORKER_SETUP_FAILED 2

std::atomic<int> trv_terminate;
std::atomic<int> trv_quit;
std::atomic<int> trv_reopen;
std::atomic<trv_uint_t> trv_exiting;

trv_uint_t trv_worker;

HANDLE trv_stop_event;
HANDLE trv_quit_event;
HANDLE trv_reopen_event;
HANDLE trv_reload_event;
HANDLE trv_cache_manager_mutex;
HANDLE trv_cache_manager_event;

static char trv_stop_event_name[TRV_PROCESS_EVENT_NAME];
static char trv_quit_event_name[TRV_PROCESS_EVENT_NAME];
static char trv_reopen_event_name[TRV_PROCESS_EVENT_NAME];
static char trv_reload_event_name[TRV_PROCESS_EVENT_NAME];
static char trv_cache_manager_mutex_name[TRV_PROCESS_EVENT_NAME];

/*
 * The master's account of the workers its running cycle wants, one entry
 * per worker number: a number without a live worker of the running cycle
 * is started again when its delay has passed and a slot is free, unless
 * its worker failed in its own set-up (it would fail again, for ever).
 */
typedef struct {
    trv_msec_t next;
    trv_msec_t delay;
    unsigned given_up : 1;
} trv_worker_want_t;

static trv_uint_t trv_cycle_gen;
static trv_worker_want_t trv_wanted[TRV_MAX_PROCESSES];

void
trv_master_process_cycle(trv_cycle_t *cycle)
{
    u_long nev, ev, timeout;
    trv_int_t i;
    trv_err_t err;
    trv_msec_t timer, refill;
    HANDLE events[MAXIMUM_WAIT_OBJECTS];

    if (trv_process == TRV_PROCESS_WORKER) {
        trv_worker_process_cycle(cycle);
    }

    trv_sprintf((u_char *) trv_master_process_event_name, "trv_master_%s%Z",
                trv_unique);

    trv_console_init(cycle);

    if (SetEnvironmentVariableA("trv_unique", (char *) trv_unique) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEnvironmentVariable(\"trv_unique\") failed");
        exit(2);
    }

    trv_master_process_event =
        CreateEventA(NULL, 1, 0, trv_master_process_event_name);
    if (trv_master_process_event == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateEvent(\"%s\") failed",
                      trv_master_process_event_name);
        exit(2);
    }

    if (trv_create_signal_events(cycle) != TRV_OK) {
        exit(2);
    }

    trv_sprintf((u_char *) trv_cache_manager_mutex_name,
                "trv_cache_manager_mutex_%s%Z", trv_unique);

    trv_cache_manager_mutex =
        CreateMutexA(NULL, 0, trv_cache_manager_mutex_name);
    if (trv_cache_manager_mutex == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateMutex(\"%s\") failed",
                      trv_cache_manager_mutex_name);
        exit(2);
    }

    /*
     * The master keeps the listening sockets and hands them to every worker
     * it starts: it accepts nothing itself, and a connection waits in the
     * socket's queue however workers start, reload and end.
     */

    trv_set_env(cycle, TRV_SHM_GENERATION_VAR, trv_shm_generation);

    /* a replacement worker reads the files this cycle was built from */
    if (trv_conf_snapshot_save(cycle, trv_shm_generation) != TRV_OK) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "replacement workers will read the configuration "
                      "files as they are then");
    }

    if (trv_start_worker_processes(cycle) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "no worker process left");
        trv_master_process_exit(cycle, 2);
    }

    timer = 0;
    refill = 0;

    for (;;) {

        nev = 4;
        events[0] = trv_stop_event;
        events[1] = trv_quit_event;
        events[2] = trv_reopen_event;
        events[3] = trv_reload_event;

        for (i = 0; i < trv_last_process; i++) {
            if (trv_processes[i].handle) {
                events[nev++] = trv_processes[i].handle;
            }
        }

        timeout = INFINITE;

        if (timer) {
            timeout = timer > trv_current_msec ? timer - trv_current_msec : 0;
        }

        if (refill && (timeout == INFINITE || refill < timeout)) {
            timeout = (u_long) refill;
        }

        ev = WaitForMultipleObjects(nev, events, 0, timeout);

        err = trv_errno;

        trv_time_update();

        /*
         * Every finished worker is reaped first: a control event always
         * wins the wait, and a burst of them must not starve the reaping.
         */
        trv_reap_workers(cycle);

        if (ev == WAIT_OBJECT_0) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exiting");

            if (ResetEvent(trv_stop_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed", trv_stop_event_name);
            }

            if (timer == 0) {
                timer = trv_current_msec + TRV_STOP_TIMEOUT;
            }

            trv_terminate = 1;
            trv_quit_worker_processes(cycle, 0);

            /* the sockets go with the last worker that closes them */
            trv_close_listening_sockets(cycle);

        } else if (ev == WAIT_OBJECT_0 + 1) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "shutting down");

            if (ResetEvent(trv_quit_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed", trv_quit_event_name);
            }

            trv_quit = 1;
            trv_quit_worker_processes(cycle, 0);
            trv_close_listening_sockets(cycle);

        } else if (ev == WAIT_OBJECT_0 + 2) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "reopening logs");

            if (ResetEvent(trv_reopen_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed",
                              trv_reopen_event_name);
            }

            trv_reopen_files(cycle, (trv_uint_t) -1);
            trv_reopen_worker_processes(cycle);

        } else if (ev == WAIT_OBJECT_0 + 3) {
            trv_reload(&cycle);

        } else if (ev == WAIT_TIMEOUT) {

            if (timer && timer <= trv_current_msec) {
                trv_terminate_worker_processes(cycle);
                trv_master_process_exit(cycle, 0);
            }

        } else if (ev == WAIT_FAILED) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                          "WaitForMultipleObjects() failed");

        } else if (ev >= WAIT_OBJECT_0 + nev) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "WaitForMultipleObjects() returned unexpected "
                          "value %ul",
                          ev);
        }

        refill = 0;

        if (!trv_terminate && !trv_quit) {
            refill = trv_refill_workers(cycle);
        }

        if (trv_live_workers()) {
            continue;
        }

        if (trv_terminate || trv_quit) {
            trv_master_process_exit(cycle, 0);
        }

        if (refill) {
            /* a worker is due to be started again */
            continue;
        }

        /* every worker failed in its set-up */
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "no worker process left");
        trv_master_process_exit(cycle, 2);
    }
}

/*
 * A new cycle, and workers of it in place of the old ones: every old
 * worker is told to quit once a new one has reported ready, and the rest
 * of the new workers start as old ones free their slots.
 */
static void
trv_reload(trv_cycle_t **cyclep)
{
    trv_cycle_t *cycle, *new_cycle;

    cycle = *cyclep;

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "reconfiguring");

    if (ResetEvent(trv_reload_event) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "ResetEvent(\"%s\") failed", trv_reload_event_name);
    }

    if (trv_terminate || trv_quit) {
        /* a shutdown once begun is not undone */
        trv_log_error(TRV_LOG_NOTICE, cycle->log, 0,
                      "shutting down, reload ignored");
        return;
    }

    /*
     * Every reload names its new zones afresh; the generation
     * reaches the workers only with a cycle that stands.
     */
    trv_shm_generation++;

    new_cycle = trv_init_cycle(cycle);
    if (new_cycle == NULL) {
        /* the running cycle and workers stay */
        return;
    }

    cycle = new_cycle;
    trv_cycle = cycle;
    *cyclep = cycle;

    trv_set_env(cycle, TRV_SHM_GENERATION_VAR, trv_shm_generation);

    if (trv_conf_snapshot_save(cycle, trv_shm_generation) != TRV_OK) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "replacement workers will read the configuration "
                      "files as they are then");
    }

    trv_cycle_gen++;
    trv_memzero(trv_wanted, sizeof(trv_wanted));

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "start worker processes");

    (void) trv_refill_workers(cycle);
}

/* the number of workers started; they stop at the first failure */
static trv_uint_t
trv_start_worker_processes(trv_cycle_t *cycle)
{
    trv_uint_t w, n;

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "start worker processes");

    n = trv_workers_wanted(cycle);

    for (w = 0; w < n; w++) {
        if (trv_spawn_worker(cycle, w) != TRV_OK) {
            break;
        }
    }

    return w;
}

static trv_uint_t
trv_workers_wanted(trv_cycle_t *cycle)
{
    trv_core_conf_t *ccf;

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    if (ccf->worker_processes < 0) {
        return 0;
    }

    return trv_min((trv_uint_t) ccf->worker_processes, TRV_MAX_PROCESSES);
}

/*
 * Starts worker number w of the running cycle in a free slot; a failure
 * delays the next try of that number, or gives it up when the worker
 * ended in its own set-up.
 */
static trv_int_t
trv_spawn_worker(trv_cycle_t *cycle, trv_uint_t w)
{
    trv_process_t *p;
    trv_worker_want_t *want;

    want = &trv_wanted[w];

    trv_set_env(cycle, TRV_WORKER_VAR, w);

    if (trv_spawn_process(cycle, (char *) "worker", TRV_PROCESS_RESPAWN) == 0) {

        if (trv_spawn_exit_code == TRV_WORKER_SETUP_FAILED) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "worker process %P failed to initialize, "
                          "not respawning",
                          trv_spawn_exit_pid);
            want->given_up = 1;
            return TRV_ERROR;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "could not respawn %s",
                      "worker");

        want->delay = want->delay
                          ? trv_min(want->delay * 2, TRV_RESPAWN_DELAY_MAX)
                          : TRV_RESPAWN_DELAY_MIN;
        want->next = trv_current_msec + want->delay;

        return TRV_ERROR;
    }

    p = &trv_processes[trv_process_slot];

    p->worker = w;
    p->gen = trv_cycle_gen;
    p->just_spawn = 0;

    want->delay = 0;
    want->next = 0;

    /* a worker of the running cycle is ready: the old ones can go */
    trv_quit_worker_processes(cycle, 1);

    return TRV_OK;
}

/*
 * Starts every wanted worker that is due and has a slot: the milliseconds
 * until the next one is due, or 0 when none waits for its time.
 */
static trv_msec_t
trv_refill_workers(trv_cycle_t *cycle)
{
    trv_int_t s;
    trv_uint_t w, n, live[TRV_MAX_PROCESSES];
    trv_msec_t wait;
    trv_process_t *p;
    trv_worker_want_t *want;

    n = trv_workers_wanted(cycle);

    trv_memzero(live, sizeof(live));

    for (s = 0; s < trv_last_process; s++) {
        p = &trv_processes[s];

        if (p->handle && !p->exiting && p->gen == trv_cycle_gen &&
            p->worker < TRV_MAX_PROCESSES) {
            live[p->worker] = 1;
        }
    }

    wait = 0;

    for (w = 0; w < n; w++) {
        want = &trv_wanted[w];

        if (live[w] || want->given_up) {
            continue;
        }

        if (want->next > trv_current_msec) {
            if (wait == 0 || want->next - trv_current_msec < wait) {
                wait = want->next - trv_current_msec;
            }

            continue;
        }

        for (s = 0; s < TRV_MAX_PROCESSES; s++) {
            if (s >= trv_last_process || trv_processes[s].handle == NULL) {
                break;
            }
        }

        if (s == TRV_MAX_PROCESSES) {
            /*
             * Every slot is taken: an old worker still serving makes room,
             * and the others wait for slots that old workers free.
             */
            (void) trv_quit_one_old_worker(cycle);
            return wait;
        }

        if (trv_spawn_worker(cycle, w) != TRV_OK) {

            if (want->given_up) {
                /* each number is tried once at least */
                continue;
            }

            /* the next round begins when the delay has passed */
            wait = wait ? trv_min(wait, want->delay) : want->delay;

            return wait;
        }
    }

    return wait;
}

/* reaps every worker that has ended, whatever woke the master */
static void
trv_reap_workers(trv_cycle_t *cycle)
{
    trv_int_t s;

    for (s = 0; s < trv_last_process; s++) {

        if (trv_processes[s].handle == NULL) {
            continue;
        }

        if (WaitForSingleObject(trv_processes[s].handle, 0) == WAIT_OBJECT_0) {
            trv_reap_worker(cycle, s);
        }
    }

    while (trv_last_process > 0 &&
           trv_processes[trv_last_process - 1].handle == NULL) {
        trv_last_process--;
    }
}

static void
trv_reap_worker(trv_cycle_t *cycle, trv_int_t s)
{
    DWORD code;
    trv_process_t *p;

    p = &trv_processes[s];

    if (GetExitCodeProcess(p->handle, &code) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "GetExitCodeProcess(%P) failed", p->pid);
        code = (DWORD) -1;
    }

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0,
                  "%s process %P exited with code %Xl", p->name, p->pid,
                  (u_long) code);

    if (code != 0) {
        /* a lock it held would stop every other process */
        (void) trv_release_dead_locks(cycle, p->pid);
    }

    trv_close_worker_handles(p);

    p->handle = NULL;

    if (p->exiting || trv_terminate || trv_quit || p->gen != trv_cycle_gen ||
        p->worker >= TRV_MAX_PROCESSES) {
        return;
    }

    if (code == TRV_WORKER_SETUP_FAILED) {
        /* it would fail again in the same way, for ever */
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "%s process %P failed to initialize, not respawning",
                      p->name, p->pid);
        trv_wanted[p->worker].given_up = 1;
        return;
    }

    /* replaced at once, in the refill that follows every wake-up */
    trv_wanted[p->worker].next = 0;
}

static void
trv_console_init(trv_cycle_t *cycle)
{
    trv_core_conf_t *ccf;

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    if (ccf->daemon) {
        if (FreeConsole() == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "FreeConsole() failed");
        }

        /*
         * Detached, the process still hears the service manager's
         * termination request (SIGTERM on this platform): it stops as the
         * stop signal stops it.
         */
    }

    if (SetConsoleCtrlHandler(trv_console_handler, 1) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetConsoleCtrlHandler() failed");
    }
}

/* runs on a thread of its own: it only logs and sets the stop event */
static BOOL WINAPI
trv_console_handler(DWORD type)
{
    const char *msg;

    switch (type) {

    case CTRL_C_EVENT:
        msg = "Ctrl-C pressed, exiting";
        break;

    case CTRL_BREAK_EVENT:
        msg = "Ctrl-Break pressed, exiting";
        break;

    case CTRL_CLOSE_EVENT:
        msg = "console closing, exiting";
        break;

    case CTRL_LOGOFF_EVENT:
        msg = "user logs off, exiting";
        break;

    default:
        return 0;
    }

    trv_log_error(TRV_LOG_NOTICE, trv_cycle->log, 0, "%s", msg);

    if (SetEvent(trv_stop_event) == 0) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, trv_errno,
                      "SetEvent(\"%s\") failed", trv_stop_event_name);
    }

    return 1;
}

static trv_int_t
trv_create_signal_events(trv_cycle_t *cycle)
{
    trv_uint_t i;

    static struct {
        HANDLE *event;
        char *name;
        const char *signal;
    } events[] = {
        {&trv_stop_event, trv_stop_event_name, "stop"},
        {&trv_quit_event, trv_quit_event_name, "quit"},
        {&trv_reopen_event, trv_reopen_event_name, "reopen"},
        {&trv_reload_event, trv_reload_event_name, "reload"},
    };

    for (i = 0; i < sizeof(events) / sizeof(events[0]); i++) {
        trv_sprintf((u_char *) events[i].name, "Global\\trv_%s_%s%Z",
                    events[i].signal, trv_unique);

        *events[i].event = CreateEventA(NULL, 1, 0, events[i].name);

        if (*events[i].event == NULL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "CreateEvent(\"%s\") failed", events[i].name);
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

static void
trv_close_signal_events(void)
{
    trv_close_handle(trv_stop_event);
    trv_close_handle(trv_quit_event);
    trv_close_handle(trv_reopen_event);
    trv_close_handle(trv_reload_event);
}

/* a number for the workers started next, through their inherited environment */
static void
trv_set_env(trv_cycle_t *cycle, const char *name, trv_uint_t n)
{
    u_char value[TRV_INT_T_LEN + 1];

    trv_sprintf(value, "%ui%Z", n);

    if (SetEnvironmentVariableA(name, (char *) value) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEnvironmentVariable(\"%s\") failed", name);
    }
}

static trv_uint_t
trv_live_workers(void)
{
    trv_int_t i;
    trv_uint_t n;

    n = 0;

    for (i = 0; i < trv_last_process; i++) {
        if (trv_processes[i].handle) {
            n++;
        }
    }

    return n;
}

trv_uint_t
trv_release_dead_locks(trv_cycle_t *cycle, trv_pid_t pid)
{
    trv_uint_t i, n;
    trv_shmtx_t mtx;
    trv_list_part_t *part;
    trv_shm_zone_t *zone;
    trv_slab_pool_t *sp;

    n = 0;

    part = &cycle->shared_memory.part;
    zone = (trv_shm_zone_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            zone = (trv_shm_zone_t *) part->elts;
            i = 0;
        }

        if (zone[i].shm.addr == NULL) {
            continue;
        }

        sp = (trv_slab_pool_t *) zone[i].shm.addr;

        mtx.lock = &sp->lock.lock;
        mtx.spin = TRV_SHMTX_TRYLOCK_ONLY;

        if (trv_shmtx_force_unlock(&mtx, (uint32_t) pid)) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "shared memory zone \"%V\" was locked by %P, "
                          "unlocked",
                          &zone[i].shm.name, pid);
            n++;
        }
    }

    return n;
}

/* stop and quit alike: the terminate event is never set */

/* stop and quit alike: the terminate event is never set */
static void
trv_quit_worker_processes(trv_cycle_t *cycle, trv_uint_t old)
{
    trv_int_t i;
    trv_process_t *p;

    for (i = 0; i < trv_last_process; i++) {
        p = &trv_processes[i];

        if (p->handle == NULL || p->exiting) {
            continue;
        }

        /* only the workers of an older cycle */
        if (old && p->gen == trv_cycle_gen) {
            continue;
        }

        if (SetEvent(p->quit) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetEvent(\"%s\") failed", p->quit_event);
        }

        p->exiting = 1;
    }
}

/*
 * Tells the first old worker still serving to quit, unless a worker that
 * is leaving will free a slot anyway: 1 when one was told.
 */
static trv_uint_t
trv_quit_one_old_worker(trv_cycle_t *cycle)
{
    trv_int_t i;
    trv_process_t *p;

    for (i = 0; i < trv_last_process; i++) {
        if (trv_processes[i].handle && trv_processes[i].exiting) {
            return 0;
        }
    }

    for (i = 0; i < trv_last_process; i++) {
        p = &trv_processes[i];

        if (p->handle == NULL || p->exiting || p->gen == trv_cycle_gen) {
            continue;
        }

        if (SetEvent(p->quit) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetEvent(\"%s\") failed", p->quit_event);
        }

        p->exiting = 1;

        return 1;
    }

    return 0;
}

static void
trv_reopen_worker_processes(trv_cycle_t *cycle)
{
    trv_int_t i;

    for (i = 0; i < trv_last_process; i++) {

        if (trv_processes[i].handle == NULL) {
            continue;
        }

        if (SetEvent(trv_processes[i].reopen) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetEvent(\"%s\") failed",
                          trv_processes[i].reopen_event);
        }
    }
}

/* the stop deadline passed */

/* the stop deadline passed */
static void
trv_terminate_worker_processes(trv_cycle_t *cycle)
{
    trv_int_t i;
    trv_process_t *p;

    for (i = 0; i < trv_last_process; i++) {
        p = &trv_processes[i];

        if (p->handle == NULL) {
            continue;
        }

        /* one that ended meanwhile is not a failure */
        if (TerminateProcess(p->handle, 0) == 0 &&
            WaitForSingleObject(p->handle, 0) != WAIT_OBJECT_0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "TerminateProcess(\"%p\") failed", p->handle);
        }

        p->exiting = 1;
    }

    /*
     * Their ends are awaited, briefly: the named objects they still hold
     * go with the master's last handles only once they are gone.
     */
    for (i = 0; i < trv_last_process; i++) {
        p = &trv_processes[i];

        if (p->handle == NULL) {
            continue;
        }

        (void) WaitForSingleObject(p->handle, 1000);

        trv_close_worker_handles(p);
        p->handle = NULL;
    }
}

static void
trv_close_worker_handles(trv_process_t *p)
{
    trv_close_handle(p->reopen);
    trv_close_handle(p->quit);
    trv_close_handle(p->term);
    trv_close_handle(p->handle);
}

static void
trv_master_process_exit(trv_cycle_t *cycle, int code)
{
    trv_uint_t i;

    trv_delete_pidfile(cycle);

    trv_close_handle(trv_cache_manager_mutex);
    trv_close_signal_events();
    trv_close_handle(trv_master_process_event);

    trv_conf_snapshot_close();

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_master) {
            cycle->modules[i]->exit_master(cycle);
        }
    }

    /* the zones are named objects: they go with the master */
    trv_shm_free_all();

    trv_destroy_pool(cycle->pool);

    exit(code);
}

static void
trv_worker_process_cycle(trv_cycle_t *cycle)
{
    u_long ev, n, i, nev;
    trv_uint_t gone;
    trv_err_t err;
    trv_tid_t tid[3];
    HANDLE master, events[4];
    char wtevn[TRV_PROCESS_EVENT_NAME];
    char wqevn[TRV_PROCESS_EVENT_NAME];
    char wroevn[TRV_PROCESS_EVENT_NAME];

    trv_sprintf((u_char *) wtevn, "trv_worker_term_%P%Z", trv_pid);
    trv_sprintf((u_char *) wqevn, "trv_worker_quit_%P%Z", trv_pid);
    trv_sprintf((u_char *) wroevn, "trv_worker_reopen_%P%Z", trv_pid);

    events[0] = CreateEventA(NULL, 1, 0, wtevn);
    if (events[0] == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateEvent(\"%s\") failed", wtevn);
        exit(2);
    }

    events[1] = CreateEventA(NULL, 1, 0, wqevn);
    if (events[1] == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateEvent(\"%s\") failed", wqevn);
        exit(2);
    }

    events[2] = CreateEventA(NULL, 1, 0, wroevn);
    if (events[2] == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateEvent(\"%s\") failed", wroevn);
        exit(2);
    }

    trv_sprintf((u_char *) trv_master_process_event_name, "trv_master_%s%Z",
                trv_unique);

    /*
     * A worker whose master is gone has nobody to stop it: it watches the
     * master and leaves as on quit.  The event-loop thread reports the
     * worker ready to the master once its modules have started.
     */
    master = trv_open_master_process(cycle, &gone);

    trv_sprintf((u_char *) trv_cache_manager_mutex_name,
                "trv_cache_manager_mutex_%s%Z", trv_unique);

    trv_cache_manager_mutex =
        OpenMutexA(SYNCHRONIZE, 0, trv_cache_manager_mutex_name);
    if (trv_cache_manager_mutex == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "OpenMutex(\"%s\") failed", trv_cache_manager_mutex_name);
        exit(2);
    }

    trv_cache_manager_event = CreateEventA(NULL, 1, 0, NULL);
    if (trv_cache_manager_event == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateEvent(\"trv_cache_manager_event\") failed");
        exit(2);
    }

    if (trv_create_thread(&tid[0], trv_worker_thread, cycle, cycle->log) != 0) {
        exit(2);
    }

    if (trv_create_thread(&tid[1], trv_cache_manager_thread, cycle,
                          cycle->log) != 0) {
        exit(2);
    }

    if (trv_create_thread(&tid[2], trv_cache_loader_thread, cycle,
                          cycle->log) != 0) {
        exit(2);
    }

    nev = 3;

    if (master) {
        events[nev++] = master;
    }

    for (;;) {
        ev = WaitForMultipleObjects(nev, events, 0, gone ? 0 : INFINITE);

        err = trv_errno;

        trv_time_update();

        if ((master && ev == WAIT_OBJECT_0 + 3) || ev == WAIT_TIMEOUT) {
            trv_quit = 1;
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "master process %s is gone, "
                          "gracefully shutting down",
                          trv_unique);
            break;
        }

        if (ev == WAIT_OBJECT_0) {
            trv_terminate = 1;
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exiting");

            if (ResetEvent(events[0]) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed", wtevn);
            }

            break;
        }

        if (ev == WAIT_OBJECT_0 + 1) {
            trv_quit = 1;
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0,
                          "gracefully shutting down");
            break;
        }

        if (ev == WAIT_OBJECT_0 + 2) {
            trv_reopen = 1;
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "reopening logs");

            if (ResetEvent(events[2]) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed", wroevn);
            }

            continue;
        }

        if (ev == WAIT_FAILED) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                          "WaitForMultipleObjects() failed");
            exit(2);
        }
    }

    /* wakes the cache threads, which end at once */
    if (SetEvent(trv_cache_manager_event) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEvent(\"trv_cache_manager_event\") failed");
    }

    /*
     * Every thread must have ended before the cycle goes: the terminate
     * event alone cuts the waiting short.
     */
    events[1] = tid[0];
    events[2] = tid[1];
    events[3] = tid[2];
    n = 4;

    while (n > 1) {
        ev = WaitForMultipleObjects(n, events, 0, INFINITE);

        if (ev == WAIT_OBJECT_0) {
            break;
        }

        if (ev > WAIT_OBJECT_0 && ev < WAIT_OBJECT_0 + n) {
            for (i = ev - WAIT_OBJECT_0; i + 1 < n; i++) {
                events[i] = events[i + 1];
            }

            n--;
            continue;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "WaitForMultipleObjects() failed");
        break;
    }

    trv_close_handle(trv_cache_manager_event);
    trv_close_handle(tid[0]);
    trv_close_handle(tid[1]);
    trv_close_handle(tid[2]);
    trv_close_handle(events[0]);

    if (master) {
        trv_close_handle(master);
    }

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_process) {
            cycle->modules[i]->exit_process(cycle);
        }
    }

    if (trv_exiting && !trv_terminate) {
        trv_log_open_sockets(cycle);
    }

    trv_destroy_pool(cycle->pool);

    exit(0);
}

/*
 * The master, to wait on; NULL with *gone set when it has ended already,
 * NULL alone when it cannot be watched.
 */
static HANDLE
trv_open_master_process(trv_cycle_t *cycle, trv_uint_t *gone)
{
    HANDLE h;
    trv_err_t err;
    trv_int_t pid;

    *gone = 0;

    pid = trv_atoi(trv_unique, trv_strlen(trv_unique));

    if (pid == TRV_ERROR || pid == 0) {
        return NULL;
    }

    h = OpenProcess(SYNCHRONIZE, 0, (DWORD) pid);

    if (h == NULL) {
        err = trv_errno;

        if (err == ERROR_INVALID_PARAMETER) {
            /* no such process any more */
            *gone = 1;
            return NULL;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, err, "OpenProcess(%P) failed",
                      (trv_pid_t) pid);
    }

    return h;
}

static void
trv_log_open_sockets(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_connection_t *c;

    c = cycle->connections;

    if (c == NULL) {
        return;
    }

    for (i = 0; i < cycle->connection_n; i++) {

        if (c[i].fd == INVALID_SOCKET || c[i].read == NULL ||
            c[i].read->accept || c[i].read->channel || c[i].read->resolver) {
            continue;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "*%uA open socket #%d left in connection %ui",
                      c[i].number, (int) c[i].fd, i);
    }
}

/* the event loop of a worker, and the one thread of a single process */
static DWORD WINAPI
trv_worker_thread(void *data)
{
    HANDLE mev;
    trv_uint_t i;
    trv_cycle_t *cycle;

    cycle = (trv_cycle_t *) data;

    srand(((unsigned) trv_pid << 16) ^ (unsigned) trv_time() ^
          (unsigned) trv_cached_time->msec);

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_process) {
            if (cycle->modules[i]->init_process(cycle) == TRV_ERROR) {
                exit(TRV_WORKER_SETUP_FAILED);
            }
        }
    }

    /*
     * Ready only now: a reload retires the old workers for this one, which
     * must not then fail in its set-up.
     */
    if (trv_process == TRV_PROCESS_WORKER) {
        mev = OpenEventA(EVENT_MODIFY_STATE, 0, trv_master_process_event_name);
        if (mev == NULL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "OpenEvent(\"%s\") failed",
                          trv_master_process_event_name);
            exit(TRV_WORKER_SETUP_FAILED);
        }

        if (SetEvent(mev) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetEvent(\"%s\") failed",
                          trv_master_process_event_name);
            exit(TRV_WORKER_SETUP_FAILED);
        }

        trv_close_handle(mev);
    }

    for (;;) {

        /* a quit is acted on below, so that it always drains */
        if (trv_exiting && trv_event_no_timers_left() == TRV_OK &&
            trv_event_acceptex_queued == 0) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exiting");
            break;
        }

        trv_process_events_and_timers(cycle);

        if (trv_terminate) {
            break;
        }

        if (trv_quit) {
            trv_quit = 0;

            if (!trv_exiting) {
                trv_exiting = 1;
                trv_set_shutdown_timer(cycle);
                trv_close_listening_sockets(cycle);
                trv_close_idle_connections(cycle);
                trv_event_process_posted(cycle, &trv_posted_events);
            }
        }

        if (trv_reopen) {
            trv_reopen = 0;
            trv_reopen_files(cycle, (trv_uint_t) -1);
        }
    }

    /* what the last steps of the way out changed */
    trv_stat_flush();

    return 0;
}

static DWORD WINAPI
trv_cache_manager_thread(void *data)
{
    u_long ev;
    trv_uint_t i;
    trv_msec_t next, n;
    trv_path_t **path;
    trv_cycle_t *cycle;
    HANDLE events[2];

    cycle = (trv_cycle_t *) data;

    events[0] = trv_cache_manager_event;
    events[1] = trv_cache_manager_mutex;

    ev = WaitForMultipleObjects(2, events, 0, INFINITE);

    trv_time_update();

    if (ev == WAIT_FAILED) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "WaitForMultipleObjects() failed");
        return 0;
    }

    if (ev != WAIT_OBJECT_0 + 1 && ev != WAIT_ABANDONED_0 + 1) {
        /* shutting down before this worker's turn came */
        trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exiting");
        return 0;
    }

    /* holding the mutex: only this worker of the master manages caches */

    while (!trv_exiting && !trv_terminate && !trv_quit) {

        next = TRV_CACHE_MANAGER_IDLE;

        path = (trv_path_t **) cycle->paths.elts;

        for (i = 0; i < cycle->paths.nelts; i++) {

            if (path[i]->manager) {
                n = path[i]->manager(path[i]->data);

                trv_time_update();

                if (n < next) {
                    next = n;
                }
            }
        }

        if (next == 0) {
            next = 1;
        }

        ev = WaitForSingleObject(trv_cache_manager_event, (DWORD) next);

        if (ev != WAIT_TIMEOUT) {
            /* the event is set only at shutdown */
            trv_time_update();
            break;
        }
    }

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exiting");

    if (ReleaseMutex(trv_cache_manager_mutex) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "ReleaseMutex() failed");
    }

    return 0;
}

/* waits on the cache manager event, so that a shutdown ends it at once */
static DWORD WINAPI
trv_cache_loader_thread(void *data)
{
    trv_uint_t i;
    trv_path_t **path;
    trv_cycle_t *cycle;

    cycle = (trv_cycle_t *) data;

    if (WaitForSingleObject(trv_cache_manager_event, TRV_CACHE_LOADER_DELAY) !=
        WAIT_TIMEOUT) {
        return 0;
    }

    trv_time_update();

    path = (trv_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {

        if (trv_terminate || trv_quit || trv_exiting) {
            break;
        }

        if (path[i]->loader) {
            path[i]->loader(path[i]->data);
            trv_time_update();
        }
    }

    return 0;
}

void
trv_single_process_cycle(trv_cycle_t *cycle)
{
    u_long ev;
    trv_uint_t i;
    trv_tid_t tid;

    trv_console_init(cycle);

    if (trv_create_signal_events(cycle) != TRV_OK) {
        exit(2);
    }

    if (trv_create_thread(&tid, trv_worker_thread, cycle, cycle->log) != 0) {
        exit(2);
    }

    ev = WaitForSingleObject(trv_stop_event, INFINITE);

    if (ev == WAIT_FAILED) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "WaitForSingleObject(\"%s\") failed",
                      trv_stop_event_name);
    }

    /*
     * The loop ends within one step; the modules' exit hooks then flush
     * what they buffered, with no thread left to touch it.
     */
    trv_terminate = 1;

    if (WaitForSingleObject(tid, INFINITE) == WAIT_FAILED) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "WaitForSingleObject() failed");
    }

    trv_close_handle(tid);

    trv_time_update();

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_process) {
            cycle->modules[i]->exit_process(cycle);
        }
    }

    trv_delete_pidfile(cycle);

    trv_close_signal_events();
}

trv_int_t
trv_os_read_worker(trv_log_t *log)
{
    DWORD n;
    trv_int_t w;
    trv_err_t err;
    u_char buf[TRV_INT_T_LEN + 1];

    n = GetEnvironmentVariableA(TRV_WORKER_VAR, (char *) buf, sizeof(buf));

    if (n == 0) {
        err = trv_errno;

        if (err == ERROR_ENVVAR_NOT_FOUND) {
            trv_worker = 0;
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_EMERG, log, err,
                      "GetEnvironmentVariable(\"" TRV_WORKER_VAR "\") failed");
        return TRV_ERROR;
    }

    w = (n < sizeof(buf)) ? trv_atoi(buf, n) : TRV_ERROR;

    if (w == TRV_ERROR) {
        trv_log_error(TRV_LOG_EMERG, log, 0,
                      "invalid \"" TRV_WORKER_VAR "\" environment variable");
        return TRV_ERROR;
    }

    trv_worker = (trv_uint_t) w;

    return TRV_OK;
}
