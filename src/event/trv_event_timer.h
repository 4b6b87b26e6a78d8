#ifndef TRV_EVENT_TIMER_H_INCLUDED
#define TRV_EVENT_TIMER_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * The one timer tree of a process, keyed by the absolute expiry in
 * trv_current_msec units.  Keys are compared as signed differences, so the
 * tree survives the wrap of the clock.
 */

extern "C" {

/* the wait that stands for no timer at all */
#define TRV_TIMER_INFINITE ((trv_msec_t) -1)

/* a re-armed timer this close to its current expiry keeps it */
#define TRV_TIMER_LAZY_DELAY 300

trv_int_t trv_event_timer_init(trv_log_t *log);
void trv_event_expire_timers(void);
trv_int_t trv_event_no_timers_left(void);
void trv_event_timer_insert(trv_rbtree_node_t *node);

extern trv_rbtree_t trv_event_timer_rbtree;

/*
 * The tree's first and last nodes, NULL in an empty tree: the loop step
 * looks for the nearest expiry without a walk.  A new timer mostly expires
 * last, or right after the timer armed before it (timers of the same kind
 * share their timeout): it is linked in there without a descent.
 */
extern trv_rbtree_node_t *trv_event_timer_first;
extern trv_rbtree_node_t *trv_event_timer_last;
extern trv_rbtree_node_t *trv_event_timer_hint;

/* The wait until the nearest expiry: 0 when a timer is due. */
static inline trv_msec_t
trv_event_find_timer(void)
{
    trv_msec_int_t timer;
    trv_rbtree_node_t *node;

    node = trv_event_timer_first;

    if (node == NULL) {
        return TRV_TIMER_INFINITE;
    }

    timer = (trv_msec_int_t) (node->key - trv_current_msec);

    return (trv_msec_t) (timer > 0 ? timer : 0);
}

static inline void
trv_event_del_timer(trv_event_t *ev)
{
    trv_rbtree_node_t *node, *sentinel;

    node = &ev->timer;
    sentinel = trv_event_timer_rbtree.sentinel;

    /* the neighbours in order; the nodes keep their places in memory */

    if (node == trv_event_timer_first) {
        trv_event_timer_first = (node->right != sentinel)
                                    ? trv_rbtree_min(node->right, sentinel)
                                    : node->parent;
    }

    if (node == trv_event_timer_last) {
        trv_event_timer_last = (node->left != sentinel)
                                   ? trv_rbtree_max(node->left, sentinel)
                                   : node->parent;
    }

    if (node == trv_event_timer_hint) {
        trv_event_timer_hint = NULL;
    }

    /* it leaves the node unlinked: no left, right or parent */
    trv_rbtree_delete(&trv_event_timer_rbtree, node);

    ev->timer_set = 0;
}

static inline void
trv_event_add_timer(trv_event_t *ev, trv_msec_t timer)
{
    trv_msec_t key;
    trv_msec_int_t diff;
    trv_rbtree_node_t *node, *last;

    key = trv_current_msec + timer;

    if (ev->timer_set) {

        /*
         * Re-arming within TRV_TIMER_LAZY_DELAY of the current expiry keeps
         * it: a busy connection then does not rebalance the tree on every
         * read and write.
         */

        diff = (trv_msec_int_t) (key - ev->timer.key);

        if (trv_abs(diff) < TRV_TIMER_LAZY_DELAY) {
            return;
        }

        trv_event_del_timer(ev);
    }

    node = &ev->timer;
    node->key = key;

    last = trv_event_timer_last;

    if (last == NULL) {
        trv_rbtree_insert(&trv_event_timer_rbtree, node);
        trv_event_timer_first = node;
        trv_event_timer_last = node;

    } else if ((trv_msec_int_t) (key - last->key) >= 0) {
        /* equal keys go right: the insert would end below the last node */
        trv_rbtree_insert_leaf(&trv_event_timer_rbtree, last, node, 1);
        trv_event_timer_last = node;

    } else {
        trv_event_timer_insert(node);
    }

    trv_event_timer_hint = node;

    ev->timer_set = 1;
}
}

#endif
