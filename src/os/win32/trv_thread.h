#ifndef TRV_THREAD_H_INCLUDED
#define TRV_THREAD_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The threads of a worker: its main thread, the event-loop thread and the
 * two cache threads.
 */

extern "C" {

typedef HANDLE trv_tid_t;
typedef DWORD trv_thread_value_t;

/* 0, or the system error code; the handle goes to *tid */
trv_err_t trv_create_thread(trv_tid_t *tid,
                            trv_thread_value_t(WINAPI *func)(void *arg),
                            void *arg, trv_log_t *log);
}

#endif
