/*
 * Heap allocation outside the pools: trv_calloc goes through trv_alloc, so a failed malloc is
 * logged in one place and reaches either caller as nullptr.
 */
#include "trv_config.h"
#include "trv_core.h"

void *
trv_alloc(size_t size, trv_log_t *log)
{
    void *p;

    p = malloc(size);
    if (p == nullptr) {
        /* the runtime heap does not set the system error itself */
        trv_set_errno(ERROR_NOT_ENOUGH_MEMORY);
        trv_log_error(TRV_LOG_EMERG, log, ERROR_NOT_ENOUGH_MEMORY,
                      "malloc(%uz) failed", size);
    }

    return p;
}

void *
trv_calloc(size_t size, trv_log_t *log)
{
    void *p;

    p = trv_alloc(size, log);
    if (p != nullptr) {
        memset(p, 0, size);
    }

    return p;
}
