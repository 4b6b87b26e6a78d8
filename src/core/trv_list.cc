/*
 * Creates pool-backed lists and extends them by whole parts; trv_list_push in the header calls in
 * here only when the last part is full.
 */
#include "trv_config.h"
#include "trv_core.h"

trv_list_t *
trv_list_create(trv_pool_t *pool, trv_uint_t n, size_t size)
{
    trv_list_t *list;

    list = (trv_list_t *) trv_palloc(pool, sizeof(trv_list_t));
    if (list == nullptr) {
        return nullptr;
    }

    if (trv_list_init(list, pool, n, size) != TRV_OK) {
        return nullptr;
    }

    return list;
}

/* the last part is full: a new part of the same room follows it */
trv_list_part_t *
trv_list_add_part(trv_list_t *l)
{
    trv_list_part_t *last;

    last = (trv_list_part_t *) trv_palloc(l->pool, sizeof(trv_list_part_t));
    if (last == nullptr) {
        return nullptr;
    }

    last->elts = trv_palloc(l->pool, l->nalloc * l->size);
    if (last->elts == nullptr) {
        return nullptr;
    }

    last->nelts = 0;
    last->next = nullptr;

    // Linked only after both allocations succeed, so a failed call leaves the list as it was.
    l->last->next = last;
    l->last = last;

    return last;
}
