#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * The timer tree: expiring, finding the nearest expiry and telling whether
 * only cancelable timers are left.
 */

/* black and empty from the start, so timers work before the init too */
static trv_rbtree_node_t trv_event_timer_sentinel;

extern "C" {
trv_rbtree_t trv_event_timer_rbtree = {&trv_event_timer_sentinel,
                                       &trv_event_timer_sentinel,
                                       trv_rbtree_insert_timer_value};
trv_rbtree_node_t *trv_event_timer_first;
trv_rbtree_node_t *trv_event_timer_last;
trv_rbtree_node_t *trv_event_timer_hint;
}

trv_int_t
trv_event_timer_init(trv_log_t *log)
{
    (void) log;

    trv_rbtree_init(&trv_event_timer_rbtree, &trv_event_timer_sentinel,
                    trv_rbtree_insert_timer_value);

    trv_event_timer_first = NULL;
    trv_event_timer_last = NULL;
    trv_event_timer_hint = NULL;

    return TRV_OK;
}

/*
 * Links a node whose key is below the last node's: right after the hint when
 * the key falls between the hint and the node that follows it (the only
 * free place between two neighbours is the hint's right child or the
 * follower's left one), otherwise by a descent.  Equal keys go right.
 */
void
trv_event_timer_insert(trv_rbtree_node_t *node)
{
    trv_rbtree_node_t *hint, *next, *sentinel;

    hint = trv_event_timer_hint;

    if (hint != NULL && (trv_msec_int_t) (node->key - hint->key) >= 0) {
        sentinel = trv_event_timer_rbtree.sentinel;

        if (hint->right != sentinel) {
            next = trv_rbtree_min(hint->right, sentinel);

            if ((trv_msec_int_t) (node->key - next->key) < 0) {
                trv_rbtree_insert_leaf(&trv_event_timer_rbtree, next, node, 0);
                return;
            }

        } else {
            /* the hint is not the last node: something follows it */
            next = hint;

            while (next->parent != NULL && next == next->parent->right) {
                next = next->parent;
            }

            next = next->parent;

            if (next != NULL && (trv_msec_int_t) (node->key - next->key) < 0) {
                trv_rbtree_insert_leaf(&trv_event_timer_rbtree, hint, node, 1);
                return;
            }
        }
    }

    trv_rbtree_insert(&trv_event_timer_rbtree, node);

    if ((trv_msec_int_t) (node->key - trv_event_timer_first->key) < 0) {
        trv_event_timer_first = node;
    }
}

void
trv_event_expire_timers(void)
{
    trv_event_t *ev;
    trv_rbtree_node_t *node;

    for (;;) {
        node = trv_event_timer_first;

        if (node == NULL) {
            return;
        }

        if ((trv_msec_int_t) (node->key - trv_current_msec) > 0) {
            return;
        }

        ev = trv_rbtree_data(node, trv_event_t, timer);

        trv_event_del_timer(ev);

        ev->timedout = 1;

        ev->handler(ev);
    }
}

trv_int_t
trv_event_no_timers_left(void)
{
    trv_event_t *ev;
    trv_rbtree_node_t *node;

    for (node = trv_event_timer_first; node;
         node = trv_rbtree_next(&trv_event_timer_rbtree, node)) {
        ev = trv_rbtree_data(node, trv_event_t, timer);

        if (!ev->cancelable) {
            return TRV_AGAIN;
        }
    }

    /* only cancelable timers are left */

    return TRV_OK;
}
