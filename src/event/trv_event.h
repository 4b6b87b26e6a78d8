#ifndef TRV_EVENT_H_INCLUDED
#define TRV_EVENT_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The event core: the event object every connection owns twice, the
 * operations of the chosen event method, the "events" block and the loop
 * step that every worker's event-loop thread runs until the process ends.
 *
 * Everything here belongs to the event-loop thread of its process and is
 * never locked; only the connection counter and the statistics are atomic,
 * because they may live in the statistics zone shared with other processes.
 */

extern "C" {

#define TRV_INVALID_INDEX 0xd0d0d0d0

/* the overlapped record of an event: a completion finds its event here */
typedef struct {
    WSAOVERLAPPED ovlp;
    trv_event_t *event;
    int error;
} trv_event_ovlp_t;

struct trv_event_s {
    /* the owner: the connection for connection events */
    void *data;

    unsigned write : 1;

    /* read event of a listening socket */
    unsigned accept : 1;

    /* inverted each time the connection object is handed out again */
    unsigned instance : 1;

    /* registered with the event method */
    unsigned active : 1;

    unsigned disabled : 1;

    /*
     * readiness methods: I/O can proceed without blocking; completion
     * ports: no overlapped operation is outstanding
     */
    unsigned ready : 1;

    unsigned oneshot : 1;

    /* an overlapped operation has completed */
    unsigned complete : 1;

    /* completion ports: the last read emptied the socket */
    unsigned emptied : 1;

    unsigned eof : 1;
    unsigned error : 1;

    unsigned timedout : 1;
    unsigned timer_set : 1;

    unsigned delayed : 1;

    unsigned deferred_accept : 1;

    unsigned pending_eof : 1;

    unsigned posted : 1;

    unsigned closed : 1;

    unsigned channel : 1;
    unsigned resolver : 1;

    /* a timer that does not keep a shutting-down worker alive */
    unsigned cancelable : 1;

    /*
     * readiness methods: bytes known to be readable, -1 unknown, 0 none;
     * listening read events: the multi_accept setting; completion ports:
     * bytes transferred by the completed operation
     */
    int available;

    trv_event_handler_pt handler;

    trv_event_ovlp_t ovlp;

    /* position in the event method's table */
    trv_uint_t index;

    trv_log_t *log;

    trv_rbtree_node_t timer;

    /* link in a posted queue */
    trv_queue_t queue;
};

typedef struct {
    trv_int_t (*add)(trv_event_t *ev, trv_int_t event, trv_uint_t flags);
    trv_int_t (*del)(trv_event_t *ev, trv_int_t event, trv_uint_t flags);

    trv_int_t (*enable)(trv_event_t *ev, trv_int_t event, trv_uint_t flags);
    trv_int_t (*disable)(trv_event_t *ev, trv_int_t event, trv_uint_t flags);

    trv_int_t (*add_conn)(trv_connection_t *c);
    trv_int_t (*del_conn)(trv_connection_t *c, trv_uint_t flags);

    trv_int_t (*notify)(trv_event_handler_pt handler);

    trv_int_t (*process_events)(trv_cycle_t *cycle, trv_msec_t timer,
                                trv_uint_t flags);

    trv_int_t (*init)(trv_cycle_t *cycle, trv_msec_t timer);
    void (*done)(trv_cycle_t *cycle);
} trv_event_actions_t;

/* the socket operations of the active event method */
typedef struct {
    trv_recv_pt recv;
    trv_recv_chain_pt recv_chain;
    trv_recv_pt udp_recv;
    trv_send_pt send;
    trv_send_pt udp_send;
    trv_send_chain_pt udp_send_chain;
    trv_send_chain_pt send_chain;
    trv_uint_t flags;
} trv_os_io_t;

extern trv_event_actions_t trv_event_actions;
extern trv_os_io_t trv_io;

/* capability bits of the active method (trv_event_flags) */
#define TRV_USE_LEVEL_EVENT 0x00000001
#define TRV_USE_IOCP_EVENT 0x00000200
#define TRV_USE_TIMER_EVENT 0x00000800

extern trv_uint_t trv_event_flags;

/* interests: the WSAPoll masks, which the WSAPoll method stores as is */
#define TRV_READ_EVENT 0x0300
#define TRV_WRITE_EVENT 0x0010

static_assert(TRV_READ_EVENT == (POLLRDNORM | POLLRDBAND),
              "the read interest is the WSAPoll read mask");
static_assert(TRV_WRITE_EVENT == POLLWRNORM,
              "the write interest is the WSAPoll write mask");

/* flag of del: the socket is about to be closed */
#define TRV_CLOSE_EVENT 1

/* flag of process_events: refresh the time cache after the wait */
#define TRV_UPDATE_TIME 1

/* completion keys of the completion-port method */
#define TRV_IOCP_ACCEPT 0
#define TRV_IOCP_IO 1
#define TRV_IOCP_CONNECT 2

#define trv_process_events trv_event_actions.process_events
#define trv_done_events trv_event_actions.done

#define trv_add_event trv_event_actions.add
#define trv_del_event trv_event_actions.del
#define trv_add_conn trv_event_actions.add_conn
#define trv_del_conn trv_event_actions.del_conn

#define trv_notify trv_event_actions.notify

#define trv_recv trv_io.recv
#define trv_recv_chain trv_io.recv_chain
#define trv_udp_recv trv_io.udp_recv
#define trv_send trv_io.send
#define trv_send_chain trv_io.send_chain
#define trv_udp_send trv_io.udp_send
#define trv_udp_send_chain trv_io.udp_send_chain

#define TRV_EVENT_MODULE 0x544E5645 /* "EVNT" */
#define TRV_EVENT_CONF 0x02000000

typedef struct {
    trv_uint_t connections;
    /* ctx_index of the chosen event module */
    trv_uint_t use;

    trv_flag_t multi_accept;
    trv_flag_t accept_mutex;

    trv_msec_t accept_mutex_delay;

    u_char *name;
} trv_event_conf_t;

/* the family context of an EVNT module */
typedef struct {
    trv_str_t *name;

    void *(*create_conf)(trv_cycle_t *cycle);
    char *(*init_conf)(trv_cycle_t *cycle, void *conf);

    trv_event_actions_t actions;
} trv_event_module_t;

/* the completion-port method's configuration */
typedef struct {
    trv_int_t threads;
    trv_int_t post_acceptex;
    trv_int_t acceptex_read;
} trv_iocp_conf_t;

extern trv_module_t trv_events_module;
extern trv_module_t trv_event_core_module;

#define trv_event_get_conf(conf_ctx, module)                                   \
    (*(trv_get_conf(conf_ctx, trv_events_module)))[module.ctx_index]

/* milliseconds, 0 = off: only the completion-port method honours it */
extern trv_msec_t trv_timer_resolution;

/* the accept mutex is never used on this platform; kept for its callers */
extern trv_uint_t trv_use_accept_mutex;
extern trv_uint_t trv_use_exclusive_accept;
extern trv_uint_t trv_accept_mutex_held;
extern trv_msec_t trv_accept_mutex_delay;
extern trv_int_t trv_accept_disabled;
extern trv_shmtx_t trv_accept_mutex;

/* counters: process-local, or slots of "vesk_shared_zone" under a master */
extern trv_atomic_t *trv_connection_counter;
extern trv_atomic_t *trv_stat_accepted;
extern trv_atomic_t *trv_stat_handled;
extern trv_atomic_t *trv_stat_requests;
extern trv_atomic_t *trv_stat_active;
extern trv_atomic_t *trv_stat_reading;
extern trv_atomic_t *trv_stat_writing;
extern trv_atomic_t *trv_stat_waiting;

/*
 * The request counters change several times for every request, and an
 * atomic add to a counter that other processes change too moves its cache
 * line between the processors.  The event-loop thread, the only one that
 * runs requests, gathers its changes to them here; trv_stat_flush adds them
 * to the counters once per loop step and before the counters are read.
 */
typedef struct {
    trv_atomic_int_t requests;
    trv_atomic_int_t reading;
    trv_atomic_int_t writing;
} trv_stat_pending_t;

extern trv_stat_pending_t trv_stat_pending;

void trv_stat_flush(void);

/* the statistics zone: ten slots of 128 bytes, one counter at each start */
#define TRV_EVENT_SHARED_ZONE_NAME "vesk_shared_zone"
#define TRV_EVENT_SHARED_SLOT 128
#define TRV_EVENT_SHARED_SLOTS 10

void trv_process_events_and_timers(trv_cycle_t *cycle);
trv_int_t trv_handle_read_event(trv_event_t *rev, trv_uint_t flags);
trv_int_t trv_handle_write_event(trv_event_t *wev, size_t lowat);
trv_int_t trv_send_lowat(trv_connection_t *c, size_t lowat);

/* accepting connections */
void trv_event_accept(trv_event_t *ev);
trv_int_t trv_event_post_acceptex(trv_listening_t *ls, trv_uint_t n);
void trv_event_acceptex(trv_event_t *ev);
u_char *trv_acceptex_log_error(trv_log_t *log, u_char *buf, size_t len);
}

#include "trv_event_timer.h"
#include "trv_event_posted.h"
#include "trv_event_pipe.h"

#endif
