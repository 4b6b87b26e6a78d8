#include "trv_config.h"
#include "trv_core.h"

static void trv_queue_merge(trv_queue_t *queue, trv_queue_t *tail,
                            trv_int_t (*cmp)(const trv_queue_t *,
                                             const trv_queue_t *));

/*
 * Element number n/2 (from 0): the middle of an odd queue, the first element
 * of the second half of an even one.
 */

trv_queue_t *
trv_queue_middle(trv_queue_t *queue)
{
    trv_queue_t *middle, *next;

    middle = trv_queue_head(queue);

    if (middle == trv_queue_last(queue)) {
        return middle;
    }

    next = trv_queue_head(queue);

    for (;;) {
        middle = trv_queue_next(middle);

        next = trv_queue_next(next);

        if (next == trv_queue_last(queue)) {
            return middle;
        }

        next = trv_queue_next(next);

        if (next == trv_queue_last(queue)) {
            return middle;
        }
    }
}

/* a stable merge sort */

void
trv_queue_sort(trv_queue_t *queue,
               trv_int_t (*cmp)(const trv_queue_t *, const trv_queue_t *))
{
    trv_queue_t *q, tail;

    q = trv_queue_head(queue);

    if (q == trv_queue_last(queue)) {
        /* empty or a single element */
        return;
    }

    q = trv_queue_middle(queue);

    trv_queue_split(queue, q, &tail);

    trv_queue_sort(queue, cmp);
    trv_queue_sort(&tail, cmp);

    trv_queue_merge(queue, &tail, cmp);
}

static void
trv_queue_merge(trv_queue_t *queue, trv_queue_t *tail,
                trv_int_t (*cmp)(const trv_queue_t *, const trv_queue_t *))
{
    trv_queue_t *q1, *q2;

    q1 = trv_queue_head(queue);
    q2 = trv_queue_head(tail);

    for (;;) {
        if (q1 == trv_queue_sentinel(queue)) {
            trv_queue_add(queue, tail);
            break;
        }

        if (q2 == trv_queue_sentinel(tail)) {
            break;
        }

        /* an element of the tail moves forward only when strictly smaller */

        if (cmp(q1, q2) <= 0) {
            q1 = trv_queue_next(q1);
            continue;
        }

        trv_queue_remove(q2);
        trv_queue_insert_before(q1, q2);

        q2 = trv_queue_head(tail);
    }
}
