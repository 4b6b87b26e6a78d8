/*
 * Watches sockets for readiness through WSAPoll and turns what it reports into posted events. The
 * init step allocates two arrays and installs the method table in trv_event_actions, so it must
 * run before the add, delete and wait steps, which use the arrays without checking them. Adding
 * and deleting edit the arrays and keep each event's slot number in ev->index. A wait passes the
 * list to WSAPoll, marks the active events of each reported connection as ready and puts them on
 * the posted queues; it calls no handler itself. The arrays and their count are process-wide and
 * are used here without a lock.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_os_io.h"
#include "tarvo.h"

/*
 * The WSAPoll() method: one descriptor entry per connection for both of its
 * events, a parallel array of the entries' connections, and removal by
 * moving the last entry into the hole.  WSAPoll itself is looked up in
 * "ws2_32.dll" when the process starts, since older systems lack it.
 */

static trv_int_t trv_poll_init(trv_cycle_t *cycle, trv_msec_t timer);
static void trv_poll_done(trv_cycle_t *cycle);
static trv_int_t trv_poll_add_event(trv_event_t *ev, trv_int_t event,
                                    trv_uint_t flags);
static trv_int_t trv_poll_del_event(trv_event_t *ev, trv_int_t event,
                                    trv_uint_t flags);
static trv_int_t trv_poll_process_events(trv_cycle_t *cycle, trv_msec_t timer,
                                         trv_uint_t flags);
static char *trv_poll_init_conf(trv_cycle_t *cycle, void *conf);

static WSAPOLLFD *event_list;
static trv_connection_t **event_index;
// Counts the entries in use, not events: a connection watched for both reading and writing adds
// one. Slots 0 to nevents - 1 are live in both arrays.
static trv_uint_t nevents;

static trv_str_t poll_name = trv_string("poll");

static trv_event_module_t trv_poll_module_ctx = {
    &poll_name,
    NULL,               /* create configuration */
    trv_poll_init_conf, /* init configuration */

    {
        trv_poll_add_event,      /* add an event */
        trv_poll_del_event,      /* delete an event */
        trv_poll_add_event,      /* enable an event */
        trv_poll_del_event,      /* disable an event */
        NULL,                    /* add an connection */
        NULL,                    /* delete an connection */
        NULL,                    /* trigger a notify */
        trv_poll_process_events, /* process the events */
        trv_poll_init,           /* init the events */
        trv_poll_done            /* done the events */
    }

};

extern "C" {
trv_module_t trv_poll_module = {TRV_MODULE_V1,
                                &trv_poll_module_ctx, /* module context */
                                NULL,                 /* module directives */
                                TRV_EVENT_MODULE,     /* module type */
                                NULL,                 /* init master */
                                NULL,                 /* init module */
                                NULL,                 /* init process */
                                NULL,                 /* init thread */
                                NULL,                 /* exit thread */
                                NULL,                 /* exit process */
                                NULL,                 /* exit master */
                                TRV_MODULE_V1_PADDING};
}

// Prepares the arrays and makes poll the current method. Each array has connection_n slots, which
// is enough because the two events of a connection share one. Both new arrays are obtained before
// the old ones are freed, so a failed allocation leaves the old state usable.
static trv_int_t
trv_poll_init(trv_cycle_t *cycle, trv_msec_t timer)
{
    WSAPOLLFD *list;
    trv_connection_t **index;

    (void) timer;

    if (event_list == NULL) {
        nevents = 0;
    }

    // A worker always takes new arrays; another process does so on its first cycle or when the
    // limit grows. Going from 512 to 1024 connections reallocates, while going from 1024 to 512
    // keeps the larger arrays.
    if (trv_process >= TRV_PROCESS_WORKER || cycle->old_cycle == NULL ||
        cycle->old_cycle->connection_n < cycle->connection_n) {
        list = (WSAPOLLFD *) trv_alloc(sizeof(WSAPOLLFD) * cycle->connection_n,
                                       cycle->log);
        if (list == NULL) {
            return TRV_ERROR;
        }

        index = (trv_connection_t **) trv_alloc(
            sizeof(trv_connection_t *) * cycle->connection_n, cycle->log);
        if (index == NULL) {
            trv_free(list);
            return TRV_ERROR;
        }

        // Live entries keep their positions in the new arrays, so the index stored in each
        // registered event stays valid.
        if (event_list) {
            trv_memcpy(list, event_list, sizeof(WSAPOLLFD) * nevents);
            trv_memcpy(index, event_index,
                       sizeof(trv_connection_t *) * nevents);
            trv_free(event_list);
            trv_free(event_index);
        }

        event_list = list;
        event_index = index;
    }

    trv_io = trv_os_io;

    trv_event_actions = trv_poll_module_ctx.actions;

    trv_event_flags = TRV_USE_LEVEL_EVENT;

    return TRV_OK;
}

static void
trv_poll_done(trv_cycle_t *cycle)
{
    (void) cycle;

    trv_free(event_list);
    trv_free(event_index);

    // The null pointer makes a later init start again with a count of zero and copy nothing from
    // the freed arrays.
    event_list = NULL;
    event_index = NULL;
}

// Registers one event of a connection, either by opening a slot at the end of the list or by
// joining the slot its other event already holds. No bound is checked here: the room comes from
// init, one slot per connection.
static trv_int_t
trv_poll_add_event(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    trv_event_t *e;
    trv_connection_t *c;

    (void) flags;

    c = (trv_connection_t *) ev->data;

    ev->active = 1;

    if (ev->index != TRV_INVALID_INDEX) {
        trv_log_error(TRV_LOG_ALERT, ev->log, 0,
                      "poll event fd:%d ev:%i is already set", (int) c->fd,
                      event);
        return TRV_OK;
    }

    /* both events of a connection share its entry */
    e = (event == TRV_READ_EVENT) ? c->write : c->read;

    if (e == NULL || e->index == TRV_INVALID_INDEX) {
        event_list[nevents].fd = c->fd;
        // The event value is stored directly as the poll mask, so the read and write event
        // constants must themselves be poll bits.
        event_list[nevents].events = (SHORT) event;
        event_list[nevents].revents = 0;

        event_index[nevents] = c;

        ev->index = nevents;
        nevents++;

    } else {
        event_list[e->index].events |= (SHORT) event;
        ev->index = e->index;
    }

    return TRV_OK;
}

// Withdraws one event. While the other event is still registered, only this one's bits leave the
// shared entry; otherwise the entry goes and the last one fills its place. With five entries and
// slot 1 removed, the count drops to 4, entry 4 is copied to slot 1, and its owner's events with
// index 4 are set to 1.
static trv_int_t
trv_poll_del_event(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    trv_event_t *e;
    trv_connection_t *c, *last;

    (void) flags;

    c = (trv_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == TRV_INVALID_INDEX) {
        trv_log_error(TRV_LOG_ALERT, ev->log, 0,
                      "poll event fd:%d ev:%i is already deleted", (int) c->fd,
                      event);
        return TRV_OK;
    }

    e = (event == TRV_READ_EVENT) ? c->write : c->read;

    if (e == NULL || e->index == TRV_INVALID_INDEX) {
        nevents--;

        // Removing the final entry needs no move, since lowering the count already drops it.
        if (ev->index < nevents) {
            event_list[ev->index] = event_list[nevents];
            event_index[ev->index] = event_index[nevents];

            last = event_index[ev->index];

            if (last->fd == INVALID_SOCKET) {
                trv_log_error(TRV_LOG_ALERT, ev->log, 0,
                              "unexpected last event");

            } else {
                // Either or both events of the moved connection may refer to the old slot. Each is
                // tested, so an unregistered one keeps its invalid index.
                if (last->read->index == nevents) {
                    last->read->index = ev->index;
                }

                if (last->write->index == nevents) {
                    last->write->index = ev->index;
                }
            }
        }

    } else {
        event_list[e->index].events &= (SHORT) ~event;
    }

    ev->index = TRV_INVALID_INDEX;

    return TRV_OK;
}

static trv_int_t
trv_poll_process_events(trv_cycle_t *cycle, trv_msec_t timer, trv_uint_t flags)
{
    int ready, revents, events;
    trv_err_t err;
    trv_uint_t i, found;
    trv_event_t *ev;
    trv_queue_t *queue;
    trv_connection_t *c;

    if (nevents == 0) {
        /*
         * Nothing to watch (a worker whose listeners are closed, or one
         * without any): WSAPoll refuses an empty list, so the step waits
         * for its next timer, as select does with empty sets.  The loop
         * step never asks this method for an unlimited wait.
         */
        Sleep(timer == TRV_TIMER_INFINITE ? 500 : (DWORD) timer);

        if (flags & TRV_UPDATE_TIME) {
            trv_time_update();
        }

        return TRV_OK;
    }

    ready = WSAPoll(event_list, (ULONG) nevents,
                    timer == TRV_TIMER_INFINITE ? -1 : (INT) timer);

    // The error code is read straight after the wait, before a later call can replace it.
    err = (ready == -1) ? trv_socket_errno : 0;

    if (flags & TRV_UPDATE_TIME) {
        trv_time_update();
    }

    if (err) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, err, "WSAPoll() failed");
        return TRV_ERROR;
    }

    if (ready == 0) {
        if (timer != TRV_TIMER_INFINITE) {
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "WSAPoll() returned no events without timeout");
        return TRV_ERROR;
    }

    // WSAPoll returns the number of entries with something to report, so the scan can stop once
    // that many have been accounted for.
    for (i = 0; i < nevents && ready; /* void */) {
        revents = event_list[i].revents;
        events = event_list[i].events;

        if (revents & POLLNVAL) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "poll() error fd:%d ev:%04Xd rev:%04Xd",
                          (int) event_list[i].fd, events, revents);
        }

        if (revents & ~(POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLERR |
                        POLLHUP | POLLNVAL)) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                          "strange poll() events fd:%d ev:%04Xd rev:%04Xd",
                          (int) event_list[i].fd, events, revents);
        }

        if (event_list[i].fd == INVALID_SOCKET) {
            /* a disabled entry */
            i++;
            continue;
        }

        c = event_index[i];

        if (c->fd == INVALID_SOCKET) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "unexpected event");

            /* disable the entry so that it cannot make the wait spin */

            if (i == nevents - 1) {
                nevents--;
            } else {
                event_list[i].fd = INVALID_SOCKET;
            }

            i++;
            continue;
        }

        // The added bits are still checked against the active flags below: a hang-up on a
        // connection watched only for reading posts just its read event.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            /* the handlers learn of the error from their next call */
            revents |= POLLRDNORM | POLLRDBAND | POLLWRNORM;
        }

        // A flag rather than a count: an entry ready for both reading and writing was counted once
        // by WSAPoll, so it lowers ready once.
        found = 0;

        if ((revents & TRV_READ_EVENT) && c->read->active) {
            found = 1;

            ev = c->read;
            ev->ready = 1;
            ev->available = -1;

            // Events marked as accepting go to a queue of their own, apart from ordinary reads and
            // writes.
            queue = ev->accept ? &trv_posted_accept_events : &trv_posted_events;

            trv_post_event(ev, queue);
        }

        if ((revents & TRV_WRITE_EVENT) && c->write->active) {
            found = 1;

            ev = c->write;
            ev->ready = 1;

            trv_post_event(ev, &trv_posted_events);
        }

        if (found) {
            ready--;
        }

        i++;
    }

    // A remainder means that some reported entries posted nothing, for example because the event
    // concerned was not active. It is logged, and the wait still succeeds.
    if (ready != 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0, "poll ready != events");
    }

    return TRV_OK;
}

static char *
trv_poll_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_event_conf_t *ecf;

    (void) conf;

    ecf = (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                  trv_event_core_module);

    // The check matters only when poll is the chosen method; with another one selected, a system
    // without WSAPoll still passes.
    if (ecf->use != trv_poll_module.ctx_index) {
        return TRV_CONF_OK;
    }

    if (!trv_have_wsapoll) {
        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "poll is not available on this platform");
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}
