/*
 * Grows arrays of equal-sized elements inside a pool. The push functions return the address of
 * new, uninitialised slots, first making room by extending the storage in place or by copying it
 * to a larger block. Both in-place growth and destruction compare the end of the storage with the
 * pool's allocation mark, so nalloc has to match the memory really held.
 */
#include "trv_config.h"
#include "trv_core.h"

trv_array_t *
trv_array_create(trv_pool_t *p, trv_uint_t n, size_t size)
{
    trv_array_t *a;

    a = (trv_array_t *) trv_palloc(p, sizeof(trv_array_t));
    if (a == nullptr) {
        return nullptr;
    }

    if (trv_array_init(a, p, n, size) != TRV_OK) {
        return nullptr;
    }

    return a;
}

// The storage is given back first: it normally lies right after the record, which becomes the
// pool's newest allocation only then. Memory that is not the newest stays with the pool.
void
trv_array_destroy(trv_array_t *a)
{
    trv_pool_t *p;

    p = a->pool;

    if ((u_char *) a->elts + a->size * a->nalloc == p->d.last) {
        p->d.last -= a->size * a->nalloc;
    }

    if ((u_char *) a + sizeof(trv_array_t) == p->d.last) {
        p->d.last = (u_char *) a;
    }
}

/*
 * Only the pool's first block is tried for growth in place: the storage must
 * be its newest allocation and the block must have room for the extra bytes.
 */

static bool
trv_array_extend_in_place(trv_array_t *a, size_t bytes)
{
    trv_pool_t *p;

    p = a->pool;

    if ((u_char *) a->elts + a->size * a->nalloc == p->d.last &&
        (size_t) (p->d.end - p->d.last) >= bytes) {
        // The caller has to raise nalloc by the same amount.
        p->d.last += bytes;
        return true;
    }

    return false;
}

void *
trv_array_push(trv_array_t *a)
{
    void *elt, *na;
    size_t size;
    trv_uint_t nalloc;

    if (a->nelts == a->nalloc) {

        /* the array is full */

        if (trv_array_extend_in_place(a, a->size)) {
            a->nalloc++;

        } else {
            /* an array made with no room still grows */
            nalloc = a->nalloc ? 2 * a->nalloc : 1;
            size = nalloc * a->size;

            na = trv_palloc(a->pool, size);
            if (na == nullptr) {
                return nullptr;
            }

            if (a->nelts) {
                trv_memcpy(na, a->elts, a->nelts * a->size);
            }

            // The elements have moved, so pointers from earlier pushes no longer refer to the
            // array.
            a->elts = na;
            a->nalloc = nalloc;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts++;

    return elt;
}

// The n slots are contiguous, and the caller fills them.
void *
trv_array_push_n(trv_array_t *a, trv_uint_t n)
{
    void *elt, *na;
    size_t size;
    trv_uint_t nalloc;

    size = n * a->size;

    if (a->nelts + n > a->nalloc) {

        /* the array is full */

        if (trv_array_extend_in_place(a, size)) {
            a->nalloc += n;

        } else {
            // With 4 slots, 3 used and 2 wanted this gives 8; with 10 wanted it gives 20. Doubling
            // the larger number always covers both.
            nalloc = 2 * ((n >= a->nalloc) ? n : a->nalloc);

            na = trv_palloc(a->pool, nalloc * a->size);
            if (na == nullptr) {
                return nullptr;
            }

            if (a->nelts) {
                trv_memcpy(na, a->elts, a->nelts * a->size);
            }

            a->elts = na;
            a->nalloc = nalloc;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts += n;

    return elt;
}
