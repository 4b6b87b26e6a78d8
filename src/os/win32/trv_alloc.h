#ifndef TRV_ALLOC_H_INCLUDED
#define TRV_ALLOC_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

extern "C" {

/* Heap memory that lives apart from any pool; freed one by one. */
void *trv_alloc(size_t size, trv_log_t *log);
void *trv_calloc(size_t size, trv_log_t *log);

#define trv_free free

/* The heap's own alignment (16 bytes) serves every caller on this platform. */
#define trv_memalign(alignment, size, log) trv_alloc(size, log)
}

#endif
