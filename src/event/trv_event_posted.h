#ifndef TRV_EVENT_POSTED_H_INCLUDED
#define TRV_EVENT_POSTED_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * Posted events: handlers queued to run later in the same loop step
 * (trv_posted_accept_events, trv_posted_events) or in the next one
 * (trv_posted_next_events, which makes that step not wait).
 */

extern "C" {

/* appends ev at the tail of q unless it is already posted somewhere */
static inline void
trv_post_event(trv_event_t *ev, trv_queue_t *q)
{
    if (!ev->posted) {
        ev->posted = 1;
        trv_queue_insert_tail(q, &ev->queue);
    }
}

/* unlinking twice would corrupt the queue: an event not posted is left */
static inline void
trv_delete_posted_event(trv_event_t *ev)
{
    if (!ev->posted) {
        return;
    }

    ev->posted = 0;
    trv_queue_remove(&ev->queue);
}

void trv_event_process_posted(trv_cycle_t *cycle, trv_queue_t *posted);
void trv_event_move_posted_next(trv_cycle_t *cycle);

extern trv_queue_t trv_posted_accept_events;
extern trv_queue_t trv_posted_next_events;
extern trv_queue_t trv_posted_events;
}

#endif
