#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_os_io.h"
#include "trv_thread.h"
#include "trv_process_cycle.h"
#include "tarvo.h"

/*
 * The completion-port method: one port per process; listening sockets are
 * associated under TRV_IOCP_ACCEPT (their AcceptEx completions), accepted
 * sockets under TRV_IOCP_IO.  Each wait takes one completion and runs its
 * event's handler directly.  With timer_resolution a thread of its own
 * keeps the time cache, so that the waits need no time-out.
 */

static trv_int_t trv_iocp_init(trv_cycle_t *cycle, trv_msec_t timer);
static void trv_iocp_done(trv_cycle_t *cycle);
static trv_int_t trv_iocp_add_event(trv_event_t *ev, trv_int_t event,
                                    trv_uint_t key);
static trv_int_t trv_iocp_del_connection(trv_connection_t *c, trv_uint_t flags);
static trv_int_t trv_iocp_process_events(trv_cycle_t *cycle, trv_msec_t timer,
                                         trv_uint_t flags);
static void *trv_iocp_create_conf(trv_cycle_t *cycle);
static char *trv_iocp_init_conf(trv_cycle_t *cycle, void *conf);

static HANDLE iocp;
static trv_tid_t timer_thread;
static trv_msec_t msec;

/*
 * With timer_resolution the loop waits without a time-out, so the timer
 * thread wakes it (at most one wake-up queued at a time) when the nearest
 * timer is due, or when the worker was told to quit, stop or reopen;
 * otherwise the timers of an idle worker would never expire.  The loop
 * publishes the nearest expiry before each wait, so an idle worker is not
 * woken more often than its timers need.
 */
static trv_event_t wake_event;
static trv_atomic_t wake_pending;
static std::atomic<trv_msec_t> wake_due;

static trv_str_t iocp_name = trv_string("iocp");

static trv_command_t trv_iocp_commands[] = {

    {trv_string("iocp_threads"), TRV_EVENT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, 0, offsetof(trv_iocp_conf_t, threads), NULL},

    {trv_string("post_acceptex"), TRV_EVENT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, 0, offsetof(trv_iocp_conf_t, post_acceptex), NULL},

    {trv_string("acceptex_read"), TRV_EVENT_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, 0, offsetof(trv_iocp_conf_t, acceptex_read), NULL},

    trv_null_command};

static trv_event_module_t trv_iocp_module_ctx = {
    &iocp_name,
    trv_iocp_create_conf, /* create configuration */
    trv_iocp_init_conf,   /* init configuration */

    {
        trv_iocp_add_event,      /* add an event */
        NULL,                    /* delete an event */
        NULL,                    /* enable an event */
        NULL,                    /* disable an event */
        NULL,                    /* add an connection */
        trv_iocp_del_connection, /* delete an connection */
        NULL,                    /* trigger a notify */
        trv_iocp_process_events, /* process the events */
        trv_iocp_init,           /* init the events */
        trv_iocp_done            /* done the events */
    }

};

extern "C" {
trv_module_t trv_iocp_module = {TRV_MODULE_V1,
                                &trv_iocp_module_ctx, /* module context */
                                trv_iocp_commands,    /* module directives */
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

static trv_thread_value_t WINAPI
trv_iocp_timer(void *data)
{
    (void) data;

    for (;;) {
        Sleep((DWORD) msec);

        trv_time_update();

        if ((trv_msec_int_t) (trv_current_msec -
                              wake_due.load(std::memory_order_acquire)) < 0 &&
            !trv_quit && !trv_terminate && !trv_reopen) {
            continue;
        }

        if (trv_atomic_cmp_set(&wake_pending, 0, 1)) {
            if (PostQueuedCompletionStatus(iocp, 0, TRV_IOCP_IO,
                                           &wake_event.ovlp.ovlp) == 0) {
                (void) trv_atomic_cmp_set(&wake_pending, 1, 0);
            }
        }
    }

    return 0;
}

static trv_int_t
trv_iocp_init(trv_cycle_t *cycle, trv_msec_t timer)
{
    trv_iocp_conf_t *cf;

    cf = (trv_iocp_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                trv_iocp_module);

    if (iocp == NULL) {
        iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0,
                                      (DWORD) cf->threads);
    }

    if (iocp == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "CreateIoCompletionPort() failed");
        return TRV_ERROR;
    }

    trv_io = trv_iocp_io;

    trv_event_actions = trv_iocp_module_ctx.actions;

    trv_event_flags = TRV_USE_IOCP_EVENT;

    if (timer == 0) {
        return TRV_OK;
    }

    /* the timer thread is started once per process and runs for ever */

    if (timer_thread == NULL) {
        msec = timer;

        wake_event.ovlp.event = &wake_event;

        if (trv_create_thread(&timer_thread, trv_iocp_timer, NULL,
                              cycle->log) != 0) {
            timer_thread = NULL;
            return TRV_ERROR;
        }
    }

    trv_event_flags |= TRV_USE_TIMER_EVENT;

    return TRV_OK;
}

static void
trv_iocp_done(trv_cycle_t *cycle)
{
    if (iocp == NULL) {
        return;
    }

    if (CloseHandle(iocp) == 0) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, trv_errno,
                      "iocp CloseHandle() failed");
    }

    iocp = NULL;
}

static trv_int_t
trv_iocp_add_event(trv_event_t *ev, trv_int_t event, trv_uint_t key)
{
    trv_connection_t *c;

    (void) event;

    c = (trv_connection_t *) ev->data;

    c->read->active = 1;
    c->write->active = 1;

    if (CreateIoCompletionPort((HANDLE) c->fd, iocp, (ULONG_PTR) key, 0) ==
        NULL) {
        trv_log_error(TRV_LOG_ALERT, c->log, trv_errno,
                      "CreateIoCompletionPort() failed");
        return TRV_ERROR;
    }

    return TRV_OK;
}

static trv_int_t
trv_iocp_del_connection(trv_connection_t *c, trv_uint_t flags)
{
    (void) c;
    (void) flags;

    /* closing the socket ends its association with the port */

    return TRV_OK;
}

static bool
trv_iocp_peer_error(trv_err_t err)
{
    switch (err) {
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAETIMEDOUT:
    case WSAESHUTDOWN:
    /* a connect the peer refused or could not be reached for */
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case ERROR_CONNECTION_REFUSED:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
        return true;
    default:
        return false;
    }
}

static trv_int_t
trv_iocp_process_events(trv_cycle_t *cycle, trv_msec_t timer, trv_uint_t flags)
{
    int rc;
    DWORD bytes;
    trv_err_t err;
    ULONG_PTR key;
    trv_event_t *ev;
    LPOVERLAPPED lpo;
    trv_event_ovlp_t *ovlp;

    if (timer_thread != NULL) {
        trv_msec_t next = trv_event_find_timer();

        /* no timer: a day away, far within the signed range of the clock */
        wake_due.store(trv_current_msec +
                           (next == TRV_TIMER_INFINITE ? 86400000 : next),
                       std::memory_order_release);
    }

    rc = GetQueuedCompletionStatus(iocp, &bytes, &key, &lpo,
                                   timer == TRV_TIMER_INFINITE ? INFINITE
                                                               : (DWORD) timer);

    err = (rc == 0) ? trv_errno : 0;

    if (flags & TRV_UPDATE_TIME) {
        trv_time_update();
    }

    ovlp = (trv_event_ovlp_t *) lpo;

    if (err && ovlp == NULL) {
        if (err != WAIT_TIMEOUT) {
            trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                          "GetQueuedCompletionStatus() failed");
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    if (ovlp == NULL) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, 0,
                      "GetQueuedCompletionStatus() returned no operation");
        return TRV_ERROR;
    }

    if (ovlp == &wake_event.ovlp) {
        /* the timer thread's wake-up: the step goes on to the timers */
        (void) trv_atomic_cmp_set(&wake_pending, 1, 0);
        return TRV_OK;
    }

    /*
     * Operations are cancelled only by closing their socket here, so a
     * cancelled one belongs to a connection that is gone, and its record
     * may already carry a new operation of the object's next user: it is
     * neither touched nor handed to a handler.  The same goes for any
     * completion of an object that is closed.
     */

    if (err == ERROR_OPERATION_ABORTED) {
        return TRV_OK;
    }

    ev = ovlp->event;

    if (ev->closed) {
        return TRV_OK;
    }

    /* set on every completion, so that an old error never outlives it */
    ovlp->error = (int) err;

    /*
     * The error reaches the handler, which reports it (an accept releases
     * its connection and posts a replacement, a connection learns that it
     * is gone).  Errors caused by the peer are the handler's to classify;
     * only the unusual ones are logged here as well.
     */

    if (err && !trv_iocp_peer_error(err)) {
        trv_log_error(TRV_LOG_ALERT, cycle->log, err,
                      "GetQueuedCompletionStatus() returned operation error");
    }

    switch (key) {

    case TRV_IOCP_ACCEPT:
        if (bytes) {
            ev->ready = 1;
        }
        break;

    case TRV_IOCP_IO:
        ev->complete = 1;
        ev->ready = 1;
        break;

    case TRV_IOCP_CONNECT:
        ev->ready = 1;
        break;
    }

    ev->available = (int) bytes;

    ev->handler(ev);

    return TRV_OK;
}

static void *
trv_iocp_create_conf(trv_cycle_t *cycle)
{
    trv_iocp_conf_t *cf;

    cf = (trv_iocp_conf_t *) trv_palloc(cycle->pool, sizeof(trv_iocp_conf_t));
    if (cf == NULL) {
        return NULL;
    }

    cf->threads = TRV_CONF_UNSET;
    cf->post_acceptex = TRV_CONF_UNSET;
    cf->acceptex_read = TRV_CONF_UNSET;

    return cf;
}

static char *
trv_iocp_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_iocp_conf_t *cf = (trv_iocp_conf_t *) conf;

    (void) cycle;

    trv_conf_init_value(cf->threads, 0);
    trv_conf_init_value(cf->post_acceptex, 10);
    trv_conf_init_value(cf->acceptex_read, 1);

    return TRV_CONF_OK;
}
