#ifndef TRV_LIST_H_INCLUDED
#define TRV_LIST_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * A list of array parts: elements never move, so pointers to them stay valid
 * for the life of the pool.  All parts but the last are full.
 */

extern "C" {

typedef struct trv_list_part_s trv_list_part_t;

struct trv_list_part_s {
    void *elts;
    trv_uint_t nelts;
    trv_list_part_t *next;
};

typedef struct {
    trv_list_part_t *last;
    trv_list_part_t part;
    size_t size;
    trv_uint_t nalloc;
    trv_pool_t *pool;
} trv_list_t;

trv_list_t *trv_list_create(trv_pool_t *pool, trv_uint_t n, size_t size);
trv_list_part_t *trv_list_add_part(trv_list_t *list);

/* the next element: the last part's room, or a new part once it is full */
static inline void *
trv_list_push(trv_list_t *list)
{
    void *elt;
    trv_list_part_t *last;

    last = list->last;

    if (last->nelts == list->nalloc) {
        last = trv_list_add_part(list);
        if (last == nullptr) {
            return nullptr;
        }
    }

    elt = (char *) last->elts + list->size * last->nelts;
    last->nelts++;

    return elt;
}

/* a list whose first part, with room for n elements, is already taken */
static inline void
trv_list_init_at(trv_list_t *list, trv_pool_t *pool, void *elts, trv_uint_t n,
                 size_t size)
{
    list->part.elts = elts;
    list->part.nelts = 0;
    list->part.next = nullptr;
    list->last = &list->part;
    list->size = size;
    list->nalloc = n;
    list->pool = pool;
}

static inline trv_int_t
trv_list_init(trv_list_t *list, trv_pool_t *pool, trv_uint_t n, size_t size)
{
    void *elts;

    /* a part without room would never take an element */
    if (n == 0) {
        n = 1;
    }

    elts = trv_palloc(pool, n * size);
    if (elts == nullptr) {
        return TRV_ERROR;
    }

    trv_list_init_at(list, pool, elts, n, size);

    return TRV_OK;
}

/*
 * Walking a list:
 *
 *     part = &list.part;
 *     data = part->elts;
 *
 *     for (i = 0; ; i++) {
 *         if (i >= part->nelts) {
 *             if (part->next == nullptr) {
 *                 break;
 *             }
 *             part = part->next;
 *             data = part->elts;
 *             i = 0;
 *         }
 *         ...  data[i]  ...
 *     }
 */
}

#endif
