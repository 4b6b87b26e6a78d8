#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_os_io.h"
#include "tarvo.h"

/*
 * The select() method: two master sets of at most FD_SETSIZE sockets and an
 * index of the registered events, so that a wait scans only those.  The
 * sets use the Winsock layout (a count, then the sockets), which keeps a
 * set's order when a socket leaves it.
 */

static_assert(FD_SETSIZE == 1024, "select() serves 1024 sockets per set");

static inline void
trv_select_fd_zero(fd_set *set)
{
    set->fd_count = 0;
}

/* a socket already in the set is not added twice, a full set takes none */
static inline void
trv_select_fd_set(trv_socket_t s, fd_set *set)
{
    u_int i;

    for (i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return;
        }
    }

    if (set->fd_count < FD_SETSIZE) {
        set->fd_array[set->fd_count++] = s;
    }
}

/* removal keeps the order of the other sockets */
static inline void
trv_select_fd_clr(trv_socket_t s, fd_set *set)
{
    u_int i;

    for (i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            set->fd_count--;
            memmove(&set->fd_array[i], &set->fd_array[i + 1],
                    (set->fd_count - i) * sizeof(SOCKET));
            return;
        }
    }
}

/* only the sockets in use are copied: a whole set is 8 KiB */
static inline void
trv_select_fd_copy(fd_set *to, const fd_set *from)
{
    to->fd_count = from->fd_count;
    trv_memcpy(to->fd_array, from->fd_array, from->fd_count * sizeof(SOCKET));
}

/*
 * The sockets a wait found ready, by value, so that each registered event
 * looks its socket up once instead of scanning the sets.  An entry belongs
 * to the wait whose stamp it carries: the table is cleared only when the
 * stamp wraps.  It holds at most 2 * FD_SETSIZE sockets, half its size.
 */

#define TRV_SELECT_READ_SET 1
#define TRV_SELECT_WRITE_SET 2
#define TRV_SELECT_EXCEPT_SET 4

#define TRV_SELECT_READY_BITS 12
#define TRV_SELECT_READY_SIZE (1 << TRV_SELECT_READY_BITS)

static_assert(TRV_SELECT_READY_SIZE >= 4 * FD_SETSIZE,
              "the ready table stays at most half full");

typedef struct {
    trv_socket_t s;
    uint32_t stamp;
    uint32_t sets;
} trv_select_ready_t;

static trv_select_ready_t trv_select_ready[TRV_SELECT_READY_SIZE];
static uint32_t trv_select_ready_stamp;

static inline trv_uint_t
trv_select_ready_hash(trv_socket_t s)
{
    return (trv_uint_t) (((uint32_t) s * 0x9e3779b1U) >>
                         (32 - TRV_SELECT_READY_BITS));
}

/* starts the table of a new wait */
static void
trv_select_ready_reset(void)
{
    if (++trv_select_ready_stamp == 0) {
        trv_memzero(trv_select_ready, sizeof(trv_select_ready));
        trv_select_ready_stamp = 1;
    }
}

static void
trv_select_ready_mark(const fd_set *set, uint32_t which)
{
    u_int i;
    trv_uint_t h;
    trv_socket_t s;
    trv_select_ready_t *r;

    for (i = 0; i < set->fd_count; i++) {
        s = set->fd_array[i];

        for (h = trv_select_ready_hash(s); /* void */;
             h = (h + 1) & (TRV_SELECT_READY_SIZE - 1)) {
            r = &trv_select_ready[h];

            if (r->stamp != trv_select_ready_stamp) {
                r->s = s;
                r->stamp = trv_select_ready_stamp;
                r->sets = which;
                break;
            }

            if (r->s == s) {
                r->sets |= which;
                break;
            }
        }
    }
}

/* the sets of this wait that hold s */
static inline uint32_t
trv_select_ready_sets(trv_socket_t s)
{
    trv_uint_t h;
    trv_select_ready_t *r;

    for (h = trv_select_ready_hash(s); /* void */;
         h = (h + 1) & (TRV_SELECT_READY_SIZE - 1)) {
        r = &trv_select_ready[h];

        if (r->stamp != trv_select_ready_stamp) {
            return 0;
        }

        if (r->s == s) {
            return r->sets;
        }
    }
}

static trv_int_t trv_select_init(trv_cycle_t *cycle, trv_msec_t timer);
static void trv_select_done(trv_cycle_t *cycle);
static trv_int_t trv_select_add_event(trv_event_t *ev, trv_int_t event,
                                      trv_uint_t flags);
static trv_int_t trv_select_del_event(trv_event_t *ev, trv_int_t event,
                                      trv_uint_t flags);
static trv_int_t trv_select_process_events(trv_cycle_t *cycle, trv_msec_t timer,
                                           trv_uint_t flags);
static void trv_select_repair_fd_sets(trv_cycle_t *cycle);
static char *trv_select_init_conf(trv_cycle_t *cycle, void *conf);

static fd_set master_read_fd_set;
static fd_set master_write_fd_set;
static fd_set work_read_fd_set;
static fd_set work_write_fd_set;
static fd_set work_except_fd_set;

static trv_uint_t max_read;
static trv_uint_t max_write;
static trv_uint_t nevents;

static trv_event_t **event_index;

static trv_str_t select_name = trv_string("select");

static trv_event_module_t trv_select_module_ctx = {
    &select_name,
    NULL,                 /* create configuration */
    trv_select_init_conf, /* init configuration */

    {
        trv_select_add_event,      /* add an event */
        trv_select_del_event,      /* delete an event */
        trv_select_add_event,      /* enable an event */
        trv_select_del_event,      /* disable an event */
        NULL,                      /* add an connection */
        NULL,                      /* delete an connection */
        NULL,                      /* trigger a notify */
        trv_select_process_events, /* process the events */
        trv_select_init,           /* init the events */
        trv_select_done            /* done the events */
    }

};

extern "C" {
trv_module_t trv_select_module = {TRV_MODULE_V1,
                                  &trv_select_module_ctx, /* module context */
                                  NULL,             /* module directives */
                                  TRV_EVENT_MODULE, /* module type */
                                  NULL,             /* init master */
                                  NULL,             /* init module */
                                  NULL,             /* init process */
                                  NULL,             /* init thread */
                                  NULL,             /* exit thread */
                                  NULL,             /* exit process */
                                  NULL,             /* exit master */
                                  TRV_MODULE_V1_PADDING};
}

static trv_int_t
trv_select_init(trv_cycle_t *cycle, trv_msec_t timer)
{
    trv_event_t **index;

    (void) timer;

    if (event_index == NULL) {
        trv_select_fd_zero(&master_read_fd_set);
        trv_select_fd_zero(&master_write_fd_set);
        nevents = 0;
    }

    if (trv_process >= TRV_PROCESS_WORKER || cycle->old_cycle == NULL ||
        cycle->old_cycle->connection_n < cycle->connection_n) {
        index = (trv_event_t **) trv_alloc(
            sizeof(trv_event_t *) * 2 * cycle->connection_n, cycle->log);
        if (index == NULL) {
            return TRV_ERROR;
        }

        if (event_index) {
            trv_memcpy(index, event_index, sizeof(trv_event_t *) * nevents);
            trv_free(event_index);
        }

        event_index = index;
    }

    trv_io = trv_os_io;

    trv_event_actions = trv_select_module_ctx.actions;

    trv_event_flags = TRV_USE_LEVEL_EVENT;

    max_read = 0;
    max_write = 0;

    return TRV_OK;
}

static void
trv_select_done(trv_cycle_t *cycle)
{
    (void) cycle;

    trv_free(event_index);

    event_index = NULL;
}

static trv_int_t
trv_select_add_event(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    trv_connection_t *c;

    (void) flags;

    c = (trv_connection_t *) ev->data;

    if (ev->index != TRV_INVALID_INDEX) {
        trv_log_error(TRV_LOG_ALERT, ev->log, 0,
                      "select event fd:%d ev:%i is already set", (int) c->fd,
                      event);
        return TRV_OK;
    }

    if ((event == TRV_READ_EVENT && ev->write) ||
        (event == TRV_WRITE_EVENT && !ev->write)) {
        trv_log_error(TRV_LOG_ALERT, ev->log, 0,
                      "invalid select %s event fd:%d ev:%i",
                      ev->write ? "write" : "read", (int) c->fd, event);
        return TRV_ERROR;
    }

    if ((event == TRV_READ_EVENT && max_read >= FD_SETSIZE) ||
        (event == TRV_WRITE_EVENT && max_write >= FD_SETSIZE)) {
        trv_log_error(TRV_LOG_ERR, ev->log, 0,
                      "maximum number of descriptors "
                      "supported by select() is %d",
                      FD_SETSIZE);
        return TRV_ERROR;
    }

    if (event == TRV_READ_EVENT) {
        trv_select_fd_set(c->fd, &master_read_fd_set);
        max_read++;

    } else if (event == TRV_WRITE_EVENT) {
        trv_select_fd_set(c->fd, &master_write_fd_set);
        max_write++;
    }

    ev->active = 1;

    event_index[nevents] = ev;
    ev->index = nevents;
    nevents++;

    return TRV_OK;
}

static trv_int_t
trv_select_del_event(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    trv_event_t *e;
    trv_connection_t *c;

    (void) flags;

    c = (trv_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == TRV_INVALID_INDEX) {
        return TRV_OK;
    }

    if (event == TRV_READ_EVENT) {
        trv_select_fd_clr(c->fd, &master_read_fd_set);
        max_read--;

    } else if (event == TRV_WRITE_EVENT) {
        trv_select_fd_clr(c->fd, &master_write_fd_set);
        max_write--;
    }

    if (ev->index < --nevents) {
        e = event_index[nevents];
        event_index[ev->index] = e;
        e->index = ev->index;
    }

    ev->index = TRV_INVALID_INDEX;

    return TRV_OK;
}

static trv_int_t
trv_select_process_events(trv_cycle_t *cycle, trv_msec_t timer,
                          trv_uint_t flags)
{
    int ready, nready;
    trv_err_t err;
    uint32_t sets;
    trv_uint_t i, found;
    trv_event_t *ev;
    trv_queue_t *queue;
    struct timeval tv, *tp;
    trv_connection_t *c;

    if (timer == TRV_TIMER_INFINITE) {
        tp = NULL;

    } else {
        tv.tv_sec = (long) (timer / 1000);
        tv.tv_usec = (long) ((timer % 1000) * 1000);
        tp = &tv;
    }

    trv_select_fd_copy(&work_read_fd_set, &master_read_fd_set);
    trv_select_fd_copy(&work_write_fd_set, &master_write_fd_set);
    trv_select_fd_copy(&work_except_fd_set, &master_write_fd_set);

    if (max_read || max_write) {
        ready = select(0, &work_read_fd_set, &work_write_fd_set,
                       &work_except_fd_set, tp);

    } else {
        /*
         * Winsock's select() refuses empty sets; the loop step never asks
         * this method for an unlimited wait (no timer_resolution here).
         */
        Sleep((DWORD) timer);

        ready = 0;
    }

    err = (ready == -1) ? trv_socket_errno : 0;

    if (flags & TRV_UPDATE_TIME) {
        trv_time_update();
    }

    if (err) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, err, "select() failed");

        if (err == WSAENOTSOCK) {
            trv_select_repair_fd_sets(cycle);
        }

        return TRV_ERROR;
    }

    if (ready == 0) {
        if (timer != TRV_TIMER_INFINITE) {
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "select() returned no events without timeout");
        return TRV_ERROR;
    }

    trv_select_ready_reset();
    trv_select_ready_mark(&work_read_fd_set, TRV_SELECT_READ_SET);
    trv_select_ready_mark(&work_write_fd_set, TRV_SELECT_WRITE_SET);
    trv_select_ready_mark(&work_except_fd_set, TRV_SELECT_EXCEPT_SET);

    nready = 0;

    for (i = 0; i < nevents; i++) {
        ev = event_index[i];
        c = (trv_connection_t *) ev->data;
        sets = trv_select_ready_sets(c->fd);

        if (sets == 0) {
            continue;
        }

        found = 0;

        if (ev->write) {
            if (sets & TRV_SELECT_WRITE_SET) {
                found++;
            }

            /* a failed connect is reported in the except set */
            if (sets & TRV_SELECT_EXCEPT_SET) {
                found++;
            }

        } else {
            if (sets & TRV_SELECT_READ_SET) {
                found++;
            }
        }

        if (found) {
            ev->ready = 1;
            ev->available = -1;

            queue = ev->accept ? &trv_posted_accept_events : &trv_posted_events;

            trv_post_event(ev, queue);

            nready += (int) found;
        }
    }

    if (ready != nready) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "select ready != events: %d:%d", ready, nready);

        trv_select_repair_fd_sets(cycle);
    }

    return TRV_OK;
}

static void
trv_select_repair_fd_sets_one(trv_cycle_t *cycle, fd_set *set,
                              const char *which)
{
    int n;
    u_int i;
    socklen_t len;
    trv_err_t err;
    trv_socket_t s;

    for (i = 0; i < set->fd_count; /* void */) {
        s = set->fd_array[i];
        len = sizeof(int);

        if (getsockopt(s, SOL_SOCKET, SO_TYPE, (char *) &n, &len) == -1) {
            err = trv_socket_errno;

            trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                          "invalid descriptor #%d in %s fd_set", (int) s,
                          which);

            trv_select_fd_clr(s, set);
            continue;
        }

        i++;
    }
}

static void
trv_select_repair_fd_sets(trv_cycle_t *cycle)
{
    trv_select_repair_fd_sets_one(cycle, &master_read_fd_set, "read");
    trv_select_repair_fd_sets_one(cycle, &master_write_fd_set, "write");
}

/*
 * Every connection (the listeners' included) may wait for reading at once:
 * more than a set holds would be accepted and then dropped for want of a
 * place to watch them.
 */
static char *
trv_select_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_event_conf_t *ecf;

    (void) conf;

    ecf = (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                  trv_event_core_module);

    if (ecf->use != trv_select_module.ctx_index ||
        ecf->connections <= FD_SETSIZE) {
        return TRV_CONF_OK;
    }

    trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                  "%ui worker_connections are more than the %d sockets "
                  "the \"select\" event method can watch",
                  ecf->connections, FD_SETSIZE);

    return (char *) TRV_CONF_ERROR;
}
