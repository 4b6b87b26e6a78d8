/*
 * Starts a thread with default security and stack size, and returns the outcome as an error code,
 * so a caller tests for 0 instead of a handle.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_thread.h"

trv_err_t
trv_create_thread(trv_tid_t *tid, trv_thread_value_t(WINAPI *func)(void *arg),
                  void *arg, trv_log_t *log)
{
    DWORD id;
    trv_err_t err;

    *tid = CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE) func, arg, 0, &id);

    if (*tid != NULL) {
        trv_log_error(TRV_LOG_NOTICE, log, 0, "create thread %ud",
                      (unsigned int) id);
        return 0;
    }

    err = trv_errno;
    trv_log_error(TRV_LOG_ALERT, log, err, "CreateThread() failed");
    return err;
}
