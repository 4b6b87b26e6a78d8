#ifndef TRV_ARRAY_H_INCLUDED
#define TRV_ARRAY_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * A growable array of fixed-size elements in a pool.  Growth either extends
 * the storage in place (when it is the newest allocation of the pool's first
 * block) or doubles it into new storage; old storage stays in the pool.
 */

extern "C" {

typedef struct {
    void *elts;
    trv_uint_t nelts;
    size_t size;
    trv_uint_t nalloc;
    trv_pool_t *pool;
} trv_array_t;

trv_array_t *trv_array_create(trv_pool_t *p, trv_uint_t n, size_t size);
void trv_array_destroy(trv_array_t *a);
void *trv_array_push(trv_array_t *a);
void *trv_array_push_n(trv_array_t *a, trv_uint_t n);

static inline trv_int_t
trv_array_init(trv_array_t *array, trv_pool_t *pool, trv_uint_t n, size_t size)
{
    /*
     * nelts is set before the allocation so that an array whose storage
     * could not be had is still a valid empty array
     */

    array->nelts = 0;
    array->size = size;
    array->nalloc = n;
    array->pool = pool;

    array->elts = trv_palloc(pool, n * size);
    if (array->elts == nullptr) {
        return TRV_ERROR;
    }

    return TRV_OK;
}
}

#endif
