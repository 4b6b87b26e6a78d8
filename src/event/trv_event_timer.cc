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
}

trv_int_t
trv_event_timer_init(trv_log_t *log)
{
    (void) log;

    trv_rbtree_init(&trv_event_timer_rbtree, &trv_event_timer_sentinel,
                    trv_rbtree_insert_timer_value);

    trv_event_timer_first = NULL;
    trv_event_timer_last = NULL;

    return TRV_OK;
}

trv_msec_t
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
