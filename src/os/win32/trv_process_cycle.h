#ifndef TRV_PROCESS_CYCLE_H_INCLUDED
#define TRV_PROCESS_CYCLE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

#include <atomic>

/*
 * The master, worker and single-process cycles.
 */

extern "C" {

/* the environment variable that gives a worker its number */
#define TRV_WORKER_VAR "trv_worker"

/* runs the master or, in a worker, the worker; never returns */
void trv_master_process_cycle(trv_cycle_t *cycle);

/* returns when the stop event is set and the event loop has ended */
void trv_single_process_cycle(trv_cycle_t *cycle);

/*
 * Reads the worker's number from the environment (trv_os_init calls it in
 * a worker, before the first cycle, so that every module hook sees it).
 */
trv_int_t trv_os_read_worker(trv_log_t *log);

/*
 * Frees every zone mutex of the cycle that process pid holds (a worker that
 * ended abnormally), logging each: the number freed.
 */
trv_uint_t trv_release_dead_locks(trv_cycle_t *cycle, trv_pid_t pid);

/*
 * Set by a worker's main thread, read and cleared by its event-loop thread,
 * read by the cache threads.
 */
extern std::atomic<int> trv_terminate;
extern std::atomic<int> trv_quit;
extern std::atomic<int> trv_reopen;
extern std::atomic<trv_uint_t> trv_exiting;

/* this worker's number, 0 to worker_processes - 1; 0 elsewhere */
extern trv_uint_t trv_worker;

extern HANDLE trv_stop_event;
extern HANDLE trv_quit_event;
extern HANDLE trv_reopen_event;
extern HANDLE trv_reload_event;
extern HANDLE trv_cache_manager_mutex;
extern HANDLE trv_cache_manager_event;
}

#endif
