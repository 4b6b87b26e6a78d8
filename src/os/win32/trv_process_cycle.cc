#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_process.h"
#include "trv_process_cycle.h"
#include "trv_thread.h"

static void trv_console_init(trv_cycle_t *cycle);
static BOOL WINAPI trv_console_handler(DWORD type);
static trv_int_t trv_create_signal_events(trv_cycle_t *cycle);
static void trv_close_signal_events(void);
static void trv_set_env(trv_cycle_t *cycle, const char *name, trv_uint_t n);
static trv_uint_t trv_start_worker_processes(trv_cycle_t *cycle,
                                             trv_int_t type);
static trv_int_t trv_reap_worker(trv_cycle_t *cycle, trv_int_t s);
static trv_uint_t trv_live_workers(void);
static void trv_quit_worker_processes(trv_cycle_t *cycle, trv_uint_t old);
static void trv_reopen_worker_processes(trv_cycle_t *cycle);
static void trv_terminate_worker_processes(trv_cycle_t *cycle);
static void trv_close_worker_handles(trv_process_t *p);
static void trv_master_process_exit(trv_cycle_t *cycle, int code);
static void trv_worker_process_cycle(trv_cycle_t *cycle);
static void trv_log_open_sockets(trv_cycle_t *cycle);
static DWORD WINAPI trv_worker_thread(void *data);
static DWORD WINAPI trv_cache_manager_thread(void *data);
static DWORD WINAPI trv_cache_loader_thread(void *data);

/* the stop deadline: workers still running then are ended */
#define TRV_STOP_TIMEOUT 5000
#define TRV_CACHE_MANAGER_IDLE 3600000
#define TRV_CACHE_LOADER_DELAY 60000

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

void
trv_master_process_cycle(trv_cycle_t *cycle)
{
    u_long nev, ev, timeout;
    trv_int_t i, slot[MAXIMUM_WAIT_OBJECTS];
    trv_err_t err;
    trv_msec_t timer;
    trv_cycle_t *new_cycle;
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

    /* only workers accept; each opens its own sockets */
    trv_close_listening_sockets(cycle);

    trv_set_env(cycle, TRV_SHM_GENERATION_VAR, trv_shm_generation);

    if (trv_start_worker_processes(cycle, TRV_PROCESS_RESPAWN) == 0) {
        trv_master_process_exit(cycle, 2);
    }

    timer = 0;

    for (;;) {

        nev = 4;
        events[0] = trv_stop_event;
        events[1] = trv_quit_event;
        events[2] = trv_reopen_event;
        events[3] = trv_reload_event;

        for (i = 0; i < trv_last_process; i++) {
            if (trv_processes[i].handle) {
                slot[nev] = i;
                events[nev++] = trv_processes[i].handle;
            }
        }

        if (timer) {
            timeout = timer > trv_current_msec ? timer - trv_current_msec : 0;

        } else {
            timeout = INFINITE;
        }

        ev = WaitForMultipleObjects(nev, events, 0, timeout);

        err = trv_errno;

        trv_time_update();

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

        } else if (ev == WAIT_OBJECT_0 + 1) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "shutting down");

            if (ResetEvent(trv_quit_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed", trv_quit_event_name);
            }

            trv_quit = 1;
            trv_quit_worker_processes(cycle, 0);

        } else if (ev == WAIT_OBJECT_0 + 2) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "reopening logs");

            if (ResetEvent(trv_reopen_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed",
                              trv_reopen_event_name);
            }

            trv_reopen_files(cycle, (trv_uint_t) -1);
            trv_reopen_worker_processes(cycle);

            continue;

        } else if (ev == WAIT_OBJECT_0 + 3) {
            trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "reconfiguring");

            if (ResetEvent(trv_reload_event) == 0) {
                trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                              "ResetEvent(\"%s\") failed",
                              trv_reload_event_name);
            }

            /*
             * Every reload names its new zones afresh; the generation
             * reaches the workers only with a cycle that stands.
             */
            trv_shm_generation++;

            new_cycle = trv_init_cycle(cycle);
            if (new_cycle == NULL) {
                /* the running cycle and workers stay */
                continue;
            }

            cycle = new_cycle;
            trv_cycle = cycle;

            trv_close_listening_sockets(cycle);

            trv_set_env(cycle, TRV_SHM_GENERATION_VAR, trv_shm_generation);

            if (trv_start_worker_processes(cycle, TRV_PROCESS_JUST_RESPAWN)) {
                trv_quit_worker_processes(cycle, 1);
            }

            continue;

        } else if (ev > WAIT_OBJECT_0 + 3 && ev < WAIT_OBJECT_0 + nev) {

            if (trv_reap_worker(cycle, slot[ev - WAIT_OBJECT_0]) != TRV_OK) {
                continue;
            }

        } else if (ev == WAIT_TIMEOUT) {
            trv_terminate_worker_processes(cycle);
            trv_master_process_exit(cycle, 0);

        } else if (ev == WAIT_FAILED) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                          "WaitForMultipleObjects() failed");
            continue;

        } else {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "WaitForMultipleObjects() returned unexpected "
                          "value %ul",
                          ev);
            continue;
        }

        if (trv_live_workers()) {
            continue;
        }

        if (trv_terminate || trv_quit) {
            trv_master_process_exit(cycle, 0);
        }

        /* every worker failed in its set-up or could not be restarted */
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "no worker process left");
        trv_master_process_exit(cycle, 2);
    }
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

        return;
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

/* the number of workers started; they stop at the first failure */
static trv_uint_t
trv_start_worker_processes(trv_cycle_t *cycle, trv_int_t type)
{
    trv_int_t n;
    trv_core_conf_t *ccf;

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "start worker processes");

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    for (n = 0; n < ccf->worker_processes; n++) {

        trv_set_env(cycle, TRV_WORKER_VAR, n);

        if (trv_spawn_process(cycle, (char *) "worker", type) == 0) {
            break;
        }

        trv_processes[trv_process_slot].worker = n;
    }

    return n;
}

/*
 * A worker ended: TRV_OK when the master should then see whether any is
 * left, TRV_AGAIN when nothing more is to be done.
 */
static trv_int_t
trv_reap_worker(trv_cycle_t *cycle, trv_int_t s)
{
    DWORD code;
    trv_uint_t exiting, worker;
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

    exiting = p->exiting;
    worker = p->worker;
    p->handle = NULL;

    if (exiting || trv_terminate || trv_quit) {
        return TRV_OK;
    }

    if (code == TRV_WORKER_SETUP_FAILED) {
        /* it would fail again in the same way, for ever */
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "%s process %P failed to initialize, not respawning",
                      p->name, p->pid);
        return TRV_OK;
    }

    trv_set_env(cycle, TRV_WORKER_VAR, worker);

    if (trv_spawn_process(cycle, p->name, s) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "could not respawn %s",
                      p->name);

        if (s == trv_last_process - 1) {
            trv_last_process = s;
        }

        return TRV_OK;
    }

    p->worker = worker;

    return TRV_AGAIN;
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
static void
trv_quit_worker_processes(trv_cycle_t *cycle, trv_uint_t old)
{
    trv_int_t i;

    for (i = 0; i < trv_last_process; i++) {

        if (old && trv_processes[i].just_spawn) {
            trv_processes[i].just_spawn = 0;
            continue;
        }

        if (trv_processes[i].handle == NULL) {
            continue;
        }

        if (SetEvent(trv_processes[i].quit) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "SetEvent(\"%s\") failed",
                          trv_processes[i].quit_event);
        }

        trv_processes[i].exiting = 1;
    }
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
static void
trv_terminate_worker_processes(trv_cycle_t *cycle)
{
    trv_int_t i;

    for (i = 0; i < trv_last_process; i++) {

        if (trv_processes[i].handle == NULL) {
            continue;
        }

        if (TerminateProcess(trv_processes[i].handle, 0) == 0) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                          "TerminateProcess(\"%p\") failed",
                          trv_processes[i].handle);
        }

        trv_processes[i].exiting = 1;

        trv_close_worker_handles(&trv_processes[i]);
        trv_processes[i].handle = NULL;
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

    trv_log_error(TRV_LOG_NOTICE, cycle->log, 0, "exit");

    for (i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_master) {
            cycle->modules[i]->exit_master(cycle);
        }
    }

    trv_destroy_pool(cycle->pool);

    exit(code);
}

static void
trv_worker_process_cycle(trv_cycle_t *cycle)
{
    u_long ev, n, i;
    trv_err_t err;
    trv_tid_t tid[3];
    HANDLE mev, events[4];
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

    mev = OpenEventA(EVENT_MODIFY_STATE, 0, trv_master_process_event_name);
    if (mev == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "OpenEvent(\"%s\") failed",
                      trv_master_process_event_name);
        exit(2);
    }

    if (SetEvent(mev) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "SetEvent(\"%s\") failed", trv_master_process_event_name);
        exit(2);
    }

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

    for (;;) {
        ev = WaitForMultipleObjects(3, events, 0, INFINITE);

        err = trv_errno;

        trv_time_update();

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
    trv_close_handle(mev);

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

    for (;;) {

        /* a quit is acted on below, so that it always drains */
        if (trv_exiting && trv_event_no_timers_left() == TRV_OK) {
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
