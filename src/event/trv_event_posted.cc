#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * The posted-event queues and their processing.
 */

/* empty from the start; the event core empties them again at worker start */
extern "C" {
trv_queue_t trv_posted_accept_events = {&trv_posted_accept_events,
                                        &trv_posted_accept_events};
trv_queue_t trv_posted_next_events = {&trv_posted_next_events,
                                      &trv_posted_next_events};
trv_queue_t trv_posted_events = {&trv_posted_events, &trv_posted_events};
}

void
trv_event_process_posted(trv_cycle_t *cycle, trv_queue_t *posted)
{
    trv_queue_t *q;
    trv_event_t *ev;

    (void) cycle;

    /* a handler may post more events to this queue: they run in this call */

    while (!trv_queue_empty(posted)) {

        q = trv_queue_head(posted);
        ev = trv_queue_data(q, trv_event_t, queue);

        trv_delete_posted_event(ev);

        ev->handler(ev);
    }
}

void
trv_event_move_posted_next(trv_cycle_t *cycle)
{
    trv_queue_t *q;
    trv_event_t *ev;

    (void) cycle;

    if (trv_queue_empty(&trv_posted_next_events)) {
        return;
    }

    for (q = trv_queue_head(&trv_posted_next_events);
         q != trv_queue_sentinel(&trv_posted_next_events);
         q = trv_queue_next(q)) {
        ev = trv_queue_data(q, trv_event_t, queue);

        /*
         * Completion ports: "ready" says that no operation is outstanding
         * and "available" is a completion's count.  Both are the
         * operations' to keep: a forced "ready" would let a read post a
         * second zero-byte receive on the record already in use.
         */
        if (trv_event_flags & TRV_USE_IOCP_EVENT) {
            continue;
        }

        ev->ready = 1;
        ev->available = -1;
    }

    trv_queue_add(&trv_posted_events, &trv_posted_next_events);

    trv_queue_init(&trv_posted_next_events);
}
