#ifndef TRV_QUEUE_H_INCLUDED
#define TRV_QUEUE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * An intrusive circular doubly linked queue.  The head is a sentinel node
 * whose links point at itself when the queue is empty; records embed a
 * trv_queue_t and are found again with trv_queue_data().
 *
 * This header is included before strings and pools and uses neither.
 */

extern "C" {

typedef struct trv_queue_s trv_queue_t;

struct trv_queue_s {
    trv_queue_t *prev;
    trv_queue_t *next;
};

/*
 * The changing operations are functions rather than macros, so that an
 * argument such as trv_queue_head(h) is evaluated once, before any link
 * changes.
 */

static inline void
trv_queue_init(trv_queue_t *q)
{
    q->prev = q;
    q->next = q;
}

#define trv_queue_empty(h) ((h) == (h)->prev)

static inline void
trv_queue_insert_head(trv_queue_t *h, trv_queue_t *x)
{
    x->next = h->next;
    x->next->prev = x;
    x->prev = h;
    h->next = x;
}

static inline void
trv_queue_insert_after(trv_queue_t *q, trv_queue_t *x)
{
    trv_queue_insert_head(q, x);
}

static inline void
trv_queue_insert_tail(trv_queue_t *h, trv_queue_t *x)
{
    x->prev = h->prev;
    x->prev->next = x;
    x->next = h;
    h->prev = x;
}

static inline void
trv_queue_insert_before(trv_queue_t *q, trv_queue_t *x)
{
    trv_queue_insert_tail(q, x);
}

#define trv_queue_head(h) (h)->next

#define trv_queue_last(h) (h)->prev

#define trv_queue_sentinel(h) (h)

#define trv_queue_next(q) (q)->next

#define trv_queue_prev(q) (q)->prev

/* The removed element keeps its links: callers may still step from it. */
static inline void
trv_queue_remove(trv_queue_t *x)
{
    x->next->prev = x->prev;
    x->prev->next = x->next;
}

/* Moves q and every element after it from h into the empty queue n. */
static inline void
trv_queue_split(trv_queue_t *h, trv_queue_t *q, trv_queue_t *n)
{
    n->prev = h->prev;
    n->prev->next = n;
    n->next = q;
    h->prev = q->prev;
    h->prev->next = h;
    q->prev = n;
}

/* Appends every element of n to the end of h; n is left unusable. */
static inline void
trv_queue_add(trv_queue_t *h, trv_queue_t *n)
{
    h->prev->next = n->next;
    n->next->prev = h->prev;
    h->prev = n->prev;
    h->prev->next = h;
}

#define trv_queue_data(q, type, link)                                          \
    ((type *) ((u_char *) (q) -offsetof(type, link)))

trv_queue_t *trv_queue_middle(trv_queue_t *queue);
void trv_queue_sort(trv_queue_t *queue,
                    trv_int_t (*cmp)(const trv_queue_t *, const trv_queue_t *));
}

#endif
