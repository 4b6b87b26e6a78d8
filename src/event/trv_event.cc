/*
 * Drives a worker's event handling, from reading the "events" block to running one pass of the
 * loop. While the configuration is parsed, the block builds an array of per-module settings, and
 * the "use" directive or the default picks an event method by its ctx_index. Module start-up then
 * moves the counters into shared memory when there is a master. Process start-up initialises the
 * chosen method, allocates the connection and event arrays, and registers the listening sockets,
 * in that order, since later stages read the flags and free list the earlier ones leave. After
 * that the loop step waits, runs posted handlers and timers, and flushes the statistics gathered
 * on the way.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_accept.h"
#include "tarvo.h"

/*
 * The event core: the "events" block and its directives, the statistics
 * zone, the worker's connection arrays and the loop step.
 */

#define TRV_DEFAULT_CONNECTIONS 512
#define TRV_DEFAULT_EVENT_METHOD "select"

/* the longest a step waits when no timer is nearer */
#define TRV_EVENT_MAX_WAIT 500

static char *trv_events_block(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_event_init_conf(trv_cycle_t *cycle, void *conf);
static char *trv_event_connections(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf);
static char *trv_event_use(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_event_debug_connection(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static void *trv_event_core_create_conf(trv_cycle_t *cycle);
static char *trv_event_core_init_conf(trv_cycle_t *cycle, void *conf);
static trv_int_t trv_event_module_init(trv_cycle_t *cycle);
static trv_int_t trv_event_process_init(trv_cycle_t *cycle);
static trv_int_t trv_event_init_listening(trv_cycle_t *cycle,
                                          trv_listening_t *ls);
static trv_int_t trv_event_post_listening(trv_cycle_t *cycle);
static trv_event_module_t *trv_event_find_method(trv_cycle_t *cycle,
                                                 trv_str_t *name,
                                                 trv_module_t **found);

/* its configuration tells how many AcceptEx to keep posted */
extern "C" {
extern trv_module_t trv_iocp_module;
}

/* the process-local counters, used until the statistics zone is mapped */
static trv_atomic_t trv_local_connection_counter = 1;
// Indexed in the same order as the stat[] table in trv_event_module_init, so entry i here
// corresponds to shared slot 3 + i there.
static trv_atomic_t trv_local_stat[7];

/* the statistics zone of this process, mapped at most once */
static trv_shm_t trv_event_shm;

extern "C" {
trv_event_actions_t trv_event_actions;
trv_os_io_t trv_io;
// Capability bits of the method in use. The read and write handlers test TRV_USE_LEVEL_EVENT;
// process start-up tests the timer and completion port bits, and does so after the method's init
// has run.
trv_uint_t trv_event_flags;

// Non-zero makes the loop step wait without a limit and leave the clock alone. It is copied from
// the core configuration at module init and put back to 0 at process init if the method cannot
// drive the timer itself.
trv_msec_t trv_timer_resolution;

trv_uint_t trv_use_accept_mutex;
trv_uint_t trv_use_exclusive_accept;
trv_uint_t trv_accept_mutex_held;
trv_msec_t trv_accept_mutex_delay;
trv_int_t trv_accept_disabled;
trv_shmtx_t trv_accept_mutex;

// Counters are reached through these pointers because trv_event_module_init redirects them to the
// shared zone. Code that kept a copy of the address from before that point would go on counting in
// process-local memory.
trv_atomic_t *trv_connection_counter = &trv_local_connection_counter;
trv_atomic_t *trv_stat_accepted = &trv_local_stat[0];
trv_atomic_t *trv_stat_handled = &trv_local_stat[1];
trv_atomic_t *trv_stat_requests = &trv_local_stat[2];
trv_atomic_t *trv_stat_active = &trv_local_stat[3];
trv_atomic_t *trv_stat_reading = &trv_local_stat[4];
trv_atomic_t *trv_stat_writing = &trv_local_stat[5];
trv_atomic_t *trv_stat_waiting = &trv_local_stat[6];

// Deltas gathered by this process between two flushes; they are not visible in the shared counters
// until trv_stat_flush adds them.
trv_stat_pending_t trv_stat_pending;
}

// Adds the pending deltas to the counters, one atomic operation per counter that changed. Three
// requests seen in one step thus cost a single add of 3, and a step that changed nothing does not
// touch the shared cache lines.
void
trv_stat_flush(void)
{
    if (trv_stat_pending.requests) {
        (void) trv_atomic_fetch_add(trv_stat_requests,
                                    trv_stat_pending.requests);
        // Cleared right after the add, or the next flush would count the same requests again.
        trv_stat_pending.requests = 0;
    }

    if (trv_stat_pending.reading) {
        (void) trv_atomic_fetch_add(trv_stat_reading, trv_stat_pending.reading);
        trv_stat_pending.reading = 0;
    }

    if (trv_stat_pending.writing) {
        (void) trv_atomic_fetch_add(trv_stat_writing, trv_stat_pending.writing);
        trv_stat_pending.writing = 0;
    }
}

static trv_command_t trv_events_commands[] = {

    {trv_string("events"), TRV_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_NOARGS,
     trv_events_block, 0, 0, NULL},

    trv_null_command};

// No configuration is created ahead of the block, so the slot stays NULL until trv_events_block
// fills it. Both the duplicate test there and the missing section test in trv_event_init_conf
// depend on this.
static trv_core_module_t trv_events_module_ctx = {trv_string("events"), NULL,
                                                  trv_event_init_conf};

extern "C" {
trv_module_t trv_events_module = {TRV_MODULE_V1,
                                  &trv_events_module_ctx, /* module context */
                                  trv_events_commands, /* module directives */
                                  TRV_CORE_MODULE,     /* module type */
                                  NULL,                /* init master */
                                  NULL,                /* init module */
                                  NULL,                /* init process */
                                  NULL,                /* init thread */
                                  NULL,                /* exit thread */
                                  NULL,                /* exit process */
                                  NULL,                /* exit master */
                                  TRV_MODULE_V1_PADDING};
}

static trv_str_t event_core_name = trv_string("event_core");

// worker_connections and use have handlers of their own because they do more than store a field:
// one also updates the cycle, the other looks up a module. The flag and time directives are
// written straight to the offset given.
static trv_command_t trv_event_core_commands[] = {

    {trv_string("worker_connections"), TRV_EVENT_CONF | TRV_CONF_TAKE1,
     trv_event_connections, 0, 0, NULL},

    {trv_string("use"), TRV_EVENT_CONF | TRV_CONF_TAKE1, trv_event_use, 0, 0,
     NULL},

    {trv_string("multi_accept"), TRV_EVENT_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, 0, offsetof(trv_event_conf_t, multi_accept), NULL},

    {trv_string("accept_mutex"), TRV_EVENT_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, 0, offsetof(trv_event_conf_t, accept_mutex), NULL},

    {trv_string("accept_mutex_delay"), TRV_EVENT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, 0, offsetof(trv_event_conf_t, accept_mutex_delay),
     NULL},

    {trv_string("debug_connection"), TRV_EVENT_CONF | TRV_CONF_TAKE1,
     trv_event_debug_connection, 0, 0, NULL},

    trv_null_command};

// The empty operations keep the core from being taken for a method: with actions.init NULL, "use
// event_core;" ends in the "invalid event type" error, and process start-up passes over this entry
// too.
static trv_event_module_t trv_event_core_module_ctx = {
    &event_core_name,
    trv_event_core_create_conf, /* create configuration */
    trv_event_core_init_conf,   /* init configuration */

    {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL}};

extern "C" {
trv_module_t trv_event_core_module = {
    TRV_MODULE_V1,
    &trv_event_core_module_ctx, /* module context */
    trv_event_core_commands,    /* module directives */
    TRV_EVENT_MODULE,           /* module type */
    NULL,                       /* init master */
    trv_event_module_init,      /* init module */
    trv_event_process_init,     /* init process */
    NULL,                       /* init thread */
    NULL,                       /* exit thread */
    NULL,                       /* exit process */
    NULL,                       /* exit master */
    TRV_MODULE_V1_PADDING};
}

// One pass of the worker loop. The order matters: wait, then accepts, then due timers, then the
// remaining posted events, and last the work that depends on what those handlers did.
void
trv_process_events_and_timers(trv_cycle_t *cycle)
{
    trv_uint_t flags;
    trv_msec_t timer;

    if (trv_timer_resolution) {
        /* the timer thread keeps the clock */
        timer = TRV_TIMER_INFINITE;
        // Without TRV_UPDATE_TIME the method is not asked to refresh the clock, which the timer
        // thread does instead.
        flags = 0;

    } else {
        // The nearest timer bounds the wait: with one due in 120 ms the step waits up to 120, with
        // one due in 2000 ms it is cut to 500.
        timer = trv_event_find_timer();
        flags = TRV_UPDATE_TIME;

        /* wake at least every 500 ms (TRV_TIMER_INFINITE is the largest) */
        if (timer > TRV_EVENT_MAX_WAIT) {
            timer = TRV_EVENT_MAX_WAIT;
        }
    }

    // Events put off to the next step are work that is ready now, so the wait becomes a mere poll.
    // With the timer left as it was they could sit for up to 500 ms, or without limit under
    // timer_resolution.
    if (!trv_queue_empty(&trv_posted_next_events)) {
        trv_event_move_posted_next(cycle);
        timer = 0;
    }

    /* a failed wait is the method's to log; the next step waits again */
    (void) trv_process_events(cycle, timer, flags);

    // New connections are taken before timers and ordinary events, so that long-running handlers
    // further down do not hold them up.
    trv_event_process_posted(cycle, &trv_posted_accept_events);

    /* most steps find no timer due: the expiry is not entered then */
    if (trv_event_find_timer() == 0) {
        trv_event_expire_timers();
    }

    // Runs after the timers, so an event that a timer handler puts on this queue is handled in the
    // same step instead of waiting for the next one.
    trv_event_process_posted(cycle, &trv_posted_events);

    // Left until the handlers above have run, since they may have closed connections and so made
    // room for accepting again.
    if (trv_accept_paused) {
        trv_event_resume_accept(cycle);
    }

    // Comes last so that the counts made by this step's handlers are published before the next
    // wait, which may be long.
    trv_stat_flush();
}

// Brings the registration of a read event in line with its state. Neither active nor ready: it is
// added. Active and ready, or active and closing: it is removed. Other combinations need no
// change.
trv_int_t
trv_handle_read_event(trv_event_t *rev, trv_uint_t flags)
{
    if (!(trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        /* completion ports: an operation is posted per read */
        return TRV_OK;
    }

    if (!rev->active && !rev->ready) {
        if (trv_add_event(rev, TRV_READ_EVENT, 0) == TRV_ERROR) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    // A level-triggered method reports a socket again at each wait while data is unread, so the
    // loop would spin on an event already known to be ready. TRV_CLOSE_EVENT forces the removal
    // even when nothing is ready.
    if (rev->active && (rev->ready || (flags & TRV_CLOSE_EVENT))) {
        if (trv_del_event(rev, TRV_READ_EVENT, flags) == TRV_ERROR) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    // Either the event is registered and still waiting, or it is ready and unregistered; both are
    // already as they should be.
    return TRV_OK;
}

// The write-side counterpart of trv_handle_read_event, without a close flag. A non-zero lowat is
// applied first, before the method's kind is looked at, and a failure there leaves the
// registration untouched.
trv_int_t
trv_handle_write_event(trv_event_t *wev, size_t lowat)
{
    trv_connection_t *c;

    if (lowat) {
        c = (trv_connection_t *) wev->data;

        if (trv_send_lowat(c, lowat) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    if (!(trv_event_flags & TRV_USE_LEVEL_EVENT)) {
        return TRV_OK;
    }

    if (!wev->active && !wev->ready) {
        if (trv_add_event(wev, TRV_WRITE_EVENT, 0) == TRV_ERROR) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    // A connected socket is writable for much of its life, so leaving a ready write event
    // registered would wake the loop again and again with nothing to send.
    if (wev->active && wev->ready) {
        if (trv_del_event(wev, TRV_WRITE_EVENT, 0) == TRV_ERROR) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    return TRV_OK;
}

// Sets the send low-water mark at most once per connection. After a call with 1460 succeeds, a
// later one with 4096 returns TRV_OK and the mark stays at 1460.
trv_int_t
trv_send_lowat(trv_connection_t *c, size_t lowat)
{
    int sndlowat;

    if (lowat == 0 || c->sndlowat) {
        return TRV_OK;
    }

    sndlowat = (int) lowat;

    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDLOWAT, (const char *) &sndlowat,
                   sizeof(int)) == SOCKET_ERROR) {
        (void) trv_connection_error(c, trv_socket_errno,
                                    "setsockopt(SO_SNDLOWAT) failed");
        return TRV_ERROR;
    }

    // Set only after setsockopt succeeds, so a failed attempt is not remembered as done.
    c->sndlowat = 1;

    return TRV_OK;
}

// Parses the block in three passes over the event modules: create the settings, read the
// directives into them, then fill in defaults. What ends up in conf is a pointer to a cell that
// holds an array of n pointers, indexed by ctx_index.
static char *
trv_events_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    void ***ctx;
    trv_uint_t i, n;
    trv_conf_t pcf;
    trv_event_module_t *m;

    (void) cmd;

    // A filled slot means an earlier "events" block was already read.
    if (*(void **) conf) {
        return (char *) "is duplicate";
    }

    /* count the number of the event modules and set up their indices */

    n = (trv_uint_t) trv_count_modules(cf->cycle, TRV_EVENT_MODULE);

    ctx = (void ***) trv_pcalloc(cf->pool, sizeof(void *));
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    *ctx = (void **) trv_pcalloc(cf->pool, n * sizeof(void *));
    if (*ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    *(void **) conf = ctx;

    // The settings must exist before parsing, because the directive handlers write into them. A
    // module without create_conf keeps the NULL that trv_pcalloc left in its slot.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != TRV_EVENT_MODULE) {
            continue;
        }

        m = (trv_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->create_conf) {
            (*ctx)[cf->cycle->modules[i]->ctx_index] =
                m->create_conf(cf->cycle);
            if ((*ctx)[cf->cycle->modules[i]->ctx_index] == NULL) {
                return TRV_CONF_ERROR;
            }
        }
    }

    // The parser state is saved whole, since the nested parse needs another context, module type
    // and command type. It is restored before rv is looked at, so the caller gets its own state
    // back after an error too.
    pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = TRV_EVENT_MODULE;
    cf->cmd_type = TRV_EVENT_CONF;

    rv = trv_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // Defaults come after the parse, when a value still marked unset is known not to have been
    // given.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != TRV_EVENT_MODULE) {
            continue;
        }

        m = (trv_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->init_conf) {
            rv = m->init_conf(cf->cycle,
                              (*ctx)[cf->cycle->modules[i]->ctx_index]);
            if (rv != TRV_CONF_OK) {
                return rv;
            }
        }
    }

    return TRV_CONF_OK;
}

// Checks what can be judged only once the block has been read: that it was there, and that its
// connection count suits the listeners. With 2 listening sockets at least 3 connections are
// required, so 2 is refused. Passing also means connection_n is at least 1, which the free list
// loop in trv_event_process_init relies on.
static char *
trv_event_init_conf(trv_cycle_t *cycle, void *conf)
{
    (void) conf;

    if (trv_get_conf(cycle->conf_ctx, trv_events_module) == NULL) {
        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "no \"events\" section in configuration");
        return TRV_CONF_ERROR;
    }

    if (cycle->connection_n < cycle->listening.nelts + 1) {

        /*
         * there should be at least one connection for each listening
         * socket, plus an additional connection for the event pipe
         */

        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are not enough "
                      "for %ui listening sockets",
                      cycle->connection_n, cycle->listening.nelts);

        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_event_connections(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_int_t n;
    trv_str_t *value;
    trv_event_conf_t *ecf = (trv_event_conf_t *) conf;

    (void) cmd;

    // Element 0 is the directive's own name; the argument is element 1.
    value = (trv_str_t *) cf->args->elts;

    n = trv_atoi(value[1].data, value[1].len);
    if (n == TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid number \"%V\"",
                           &value[1]);

        return TRV_CONF_ERROR;
    }

    ecf->connections = (trv_uint_t) n;
    // The cycle carries a copy because the checks and array sizes work from it and not from the
    // module's settings.
    cf->cycle->connection_n = ecf->connections;

    return TRV_CONF_OK;
}

/*
 * The event method of the EVNT module whose context is named name.  The
 * event core's own context has no operations and names no method.
 */
static trv_event_module_t *
trv_event_find_method(trv_cycle_t *cycle, trv_str_t *name, trv_module_t **found)
{
    trv_uint_t m;
    trv_event_module_t *module;

    for (m = 0; cycle->modules[m]; m++) {
        if (cycle->modules[m]->type != TRV_EVENT_MODULE) {
            continue;
        }

        module = (trv_event_module_t *) cycle->modules[m]->ctx;

        if (module->actions.init == NULL) {
            continue;
        }

        // Lengths are compared first, so a prefix does not pass: "sel" has 3 characters against 6
        // for "select".
        if (module->name->len == name->len &&
            trv_strncmp(module->name->data, name->data, name->len) == 0) {
            *found = cycle->modules[m];
            return module;
        }
    }

    // On this path *found has not been written, so callers must test the returned pointer before
    // using it.
    return NULL;
}

// Resolves the method's name while parsing, so an unknown one fails the configuration and not the
// worker's start.
static char *
trv_event_use(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_cycle_t *old_cycle;
    trv_module_t *found;
    trv_event_conf_t *old_ecf;
    trv_event_module_t *module;
    trv_event_conf_t *ecf = (trv_event_conf_t *) conf;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    old_cycle = cf->cycle->old_cycle;

    // The previous cycle may have no configuration, or none for events, so each level is tested
    // before the next is followed. old_ecf then stays NULL and the comparison below is skipped.
    if (old_cycle && old_cycle->conf_ctx &&
        trv_get_conf(old_cycle->conf_ctx, trv_events_module)) {
        old_ecf = (trv_event_conf_t *) trv_event_get_conf(
            old_cycle->conf_ctx, trv_event_core_module);

    } else {
        old_ecf = NULL;
    }

    module = trv_event_find_method(cf->cycle, &value[1], &found);

    if (module == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid event type \"%V\"",
                           &value[1]);

        return TRV_CONF_ERROR;
    }

    // This is the index among event modules, not the position in cycle->modules;
    // trv_event_process_init compares it with ctx_index to find the method again.
    ecf->use = found->ctx_index;
    ecf->name = module->name->data;

    // A single process reloads in place with its event method already running, so a different one
    // is refused. With a master, a reload can start workers afresh with the new method.
    if (trv_process == TRV_PROCESS_SINGLE && old_ecf &&
        old_ecf->use != ecf->use) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "when the server runs without a master process "
                           "the \"%V\" event type must be the same as "
                           "in previous configuration - \"%s\" "
                           "and it cannot be changed on the fly, "
                           "to change it you need to stop server "
                           "and start it again",
                           &value[1], old_ecf->name);

        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Warns and returns success, so a configuration that holds this directive still loads.
static char *
trv_event_debug_connection(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"debug_connection\" is ignored, you need to rebuild "
                       "vesk using --with-debug option to enable it");

    return TRV_CONF_OK;
}

// Fields start out as unset markers and not as zero, so that trv_event_core_init_conf can tell
// "multi_accept off", stored as 0, from a directive that was not given.
static void *
trv_event_core_create_conf(trv_cycle_t *cycle)
{
    trv_event_conf_t *ecf;

    ecf = trv_palloc_type<trv_event_conf_t>(cycle->pool);
    if (ecf == NULL) {
        return NULL;
    }

    ecf->connections = TRV_CONF_UNSET_UINT;
    ecf->use = TRV_CONF_UNSET_UINT;
    ecf->multi_accept = TRV_CONF_UNSET;
    ecf->accept_mutex = TRV_CONF_UNSET;
    ecf->accept_mutex_delay = TRV_CONF_UNSET_MSEC;
    ecf->name = (u_char *) TRV_CONF_UNSET_PTR;

    return ecf;
}

static char *
trv_event_core_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_str_t name;
    trv_module_t *found;
    trv_event_module_t *module;
    trv_event_conf_t *ecf = (trv_event_conf_t *) conf;

    trv_conf_init_uint_value(ecf->connections, TRV_DEFAULT_CONNECTIONS);
    // Repeated here for the case where worker_connections was absent: its handler did not run, and
    // the cycle must still receive the default of 512.
    cycle->connection_n = ecf->connections;

    if (ecf->use == TRV_CONF_UNSET_UINT) {
        trv_str_set(&name, TRV_DEFAULT_EVENT_METHOD);

        /*
         * Without the select module in the build the method stays unset
         * and the worker's start reports it.
         */

        module = trv_event_find_method(cycle, &name, &found);

        if (module) {
            ecf->use = found->ctx_index;
        }
    }

    // The name is filled in even when the lookup above found no module, since the "event method is
    // not available" error at process start prints it.
    if (ecf->name == (u_char *) TRV_CONF_UNSET_PTR) {
        ecf->name = (u_char *) TRV_DEFAULT_EVENT_METHOD;
    }

    trv_conf_init_value(ecf->multi_accept, 0);
    trv_conf_init_value(ecf->accept_mutex, 0);
    trv_conf_init_msec_value(ecf->accept_mutex_delay, 500);

    return TRV_CONF_OK;
}

// Settles the timer resolution and, when there is a master, maps the shared zone and points the
// counters into it. Without a master the process-local counters remain in use.
static trv_int_t
trv_event_module_init(trv_cycle_t *cycle)
{
    u_char *shared;
    trv_uint_t i;
    trv_time_t *tp;
    trv_core_conf_t *ccf;
    trv_event_conf_t *ecf;
    trv_atomic_t **stat[7];

    ecf = (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                  trv_event_core_module);

    // Process kinds numbered above TRV_PROCESS_MASTER stay quiet here, which keeps the notice from
    // being repeated by each worker.
    if (!trv_test_config && trv_process <= TRV_PROCESS_MASTER) {
        trv_log_error(TRV_LOG_NOTICE, cycle->log, 0,
                      "using the \"%s\" event method", ecf->name);
    }

    ccf = (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx, trv_core_module);

    trv_timer_resolution = ccf->timer_resolution;

    // A zone that is already mapped is kept, so a reload neither maps it again nor loses the
    // running totals.
    if (ccf->master == 0 || trv_event_shm.addr != NULL) {
        return TRV_OK;
    }

    /* every counter in a slot of its own: at least one cache line */

    trv_event_shm.size = TRV_EVENT_SHARED_SLOT * TRV_EVENT_SHARED_SLOTS;
    trv_str_set(&trv_event_shm.name, TRV_EVENT_SHARED_ZONE_NAME);
    trv_event_shm.log = cycle->log;
    trv_event_shm.gen = 0;

    if (trv_shm_alloc(&trv_event_shm) != TRV_OK) {
        // addr doubles as the "already mapped" mark tested above, so it must be NULL after a
        // failure.
        trv_event_shm.addr = NULL;
        return TRV_ERROR;
    }

    shared = trv_event_shm.addr;

    trv_accept_mutex.spin = TRV_SHMTX_TRYLOCK_ONLY;

    if (trv_shmtx_create(&trv_accept_mutex, (trv_shmtx_sh_t *) shared,
                         cycle->lock_file.data) != TRV_OK) {
        return TRV_ERROR;
    }

    // Slot 0 holds the accept mutex, slot 1 this counter, slot 2 the temporary number and slots 3
    // to 9 the statistics. The zone therefore needs at least 10 slots, and processes sharing it
    // must agree on this layout.
    trv_connection_counter =
        (trv_atomic_t *) (shared + 1 * TRV_EVENT_SHARED_SLOT);

    /* the first process to map the zone starts the numbering at 1 */
    (void) trv_atomic_cmp_set(trv_connection_counter, 0, 1);

    trv_temp_number = (trv_atomic_t *) (shared + 2 * TRV_EVENT_SHARED_SLOT);

    tp = trv_timeofday();

    // Mixing in the pid gives processes started in the same millisecond different values: msec 500
    // and pid 1234 give 500 * 65536 + 1234 = 32769234.
    trv_random_number =
        (trv_atomic_int_t) ((tp->msec << 16) + (trv_uint_t) trv_pid);

    stat[0] = &trv_stat_accepted;
    stat[1] = &trv_stat_handled;
    stat[2] = &trv_stat_requests;
    stat[3] = &trv_stat_active;
    stat[4] = &trv_stat_reading;
    stat[5] = &trv_stat_writing;
    stat[6] = &trv_stat_waiting;

    // Redirects the public pointers themselves; the last one, i = 6, lands in slot 9. Values
    // counted locally before this are not carried over.
    for (i = 0; i < 7; i++) {
        *stat[i] = (trv_atomic_t *) (shared + (3 + i) * TRV_EVENT_SHARED_SLOT);
    }

    return TRV_OK;
}

// Prepares a process for the loop. Queues and timers come before the method's init, the method's
// flags before the listeners, and the free list before the listeners too, as each stream listener
// takes a connection from it.
static trv_int_t
trv_event_process_init(trv_cycle_t *cycle)
{
    trv_uint_t m, i;
    trv_event_t *rev, *wev;
    trv_listening_t *ls;
    trv_connection_t *c, *next;
    trv_event_conf_t *ecf;
    trv_event_module_t *module;

    ecf = (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                  trv_event_core_module);

    /* the accept mutex is never used on this platform */

    trv_use_accept_mutex = 0;
    trv_use_exclusive_accept = 0;

    // The loop step examines these queues from its first pass on, so their heads must be valid
    // before events can be posted.
    trv_queue_init(&trv_posted_accept_events);
    trv_queue_init(&trv_posted_next_events);
    trv_queue_init(&trv_posted_events);

    if (trv_event_timer_init(cycle->log) == TRV_ERROR) {
        return TRV_ERROR;
    }

    for (m = 0; cycle->modules[m]; m++) {
        if (cycle->modules[m]->type != TRV_EVENT_MODULE) {
            continue;
        }

        if (cycle->modules[m]->ctx_index != ecf->use) {
            continue;
        }

        module = (trv_event_module_t *) cycle->modules[m]->ctx;

        if (module->actions.init == NULL) {
            continue;
        }

        if (module->actions.init(cycle, trv_timer_resolution) != TRV_OK) {
            /* fatal */
            exit(2);
        }

        break;
    }

    // The loop above leaves by break once a method is initialised, so reaching the terminating
    // NULL means none matched ecf->use. An index left unset by the defaults ends up here.
    if (cycle->modules[m] == NULL) {
        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "the \"%s\" event method is not available", ecf->name);
        return TRV_ERROR;
    }

    // If the setting were kept with a method that has no timer of its own, the loop step would
    // wait without limit and not ask for a clock update, and timers would not fire on time.
    if (trv_timer_resolution && !(trv_event_flags & TRV_USE_TIMER_EVENT)) {
        trv_log_error(TRV_LOG_WARN, cycle->log, 0,
                      "the \"timer_resolution\" directive is not supported "
                      "with the configured event method, ignored");
        trv_timer_resolution = 0;
    }

    /* the arrays' sizes must not wrap for a huge worker_connections */

    if (cycle->connection_n > TRV_MAX_SIZE_T_VALUE / sizeof(trv_connection_t)) {
        trv_log_error(TRV_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are too many",
                      cycle->connection_n);
        return TRV_ERROR;
    }

    cycle->connections = (trv_connection_t *) trv_alloc(
        sizeof(trv_connection_t) * cycle->connection_n, cycle->log);
    if (cycle->connections == NULL) {
        return TRV_ERROR;
    }

    c = cycle->connections;

    cycle->read_events = (trv_event_t *) trv_alloc(
        sizeof(trv_event_t) * cycle->connection_n, cycle->log);
    if (cycle->read_events == NULL) {
        return TRV_ERROR;
    }

    rev = cycle->read_events;
    // Entries start out marked closed, as they belong to no open connection yet.
    for (i = 0; i < cycle->connection_n; i++) {
        trv_memzero(&rev[i], sizeof(trv_event_t));
        rev[i].closed = 1;
        rev[i].instance = 1;
    }

    cycle->write_events = (trv_event_t *) trv_alloc(
        sizeof(trv_event_t) * cycle->connection_n, cycle->log);
    if (cycle->write_events == NULL) {
        return TRV_ERROR;
    }

    wev = cycle->write_events;
    for (i = 0; i < cycle->connection_n; i++) {
        trv_memzero(&wev[i], sizeof(trv_event_t));
        wev[i].closed = 1;
    }

    // Builds the free list from the back, with data serving as the link while a connection is
    // unused. For 3 connections, c[2].data is NULL, c[1].data is &c[2], c[0].data is &c[1], and
    // the head is c[0]. The count must not be 0, as i is decremented before it is tested.
    i = cycle->connection_n;
    next = NULL;

    do {
        i--;

        trv_memzero(&c[i], sizeof(trv_connection_t));

        c[i].data = next;
        // Connection i is tied to read event i and write event i, which is why the three arrays
        // have the same length.
        c[i].read = &cycle->read_events[i];
        c[i].write = &cycle->write_events[i];
        c[i].fd = INVALID_SOCKET;

        next = &c[i];
    } while (i);

    cycle->free_connections = next;
    cycle->free_connection_n = cycle->connection_n;

    /* for each listening socket */

    ls = (trv_listening_t *) cycle->listening.elts;
    for (i = 0; i < cycle->listening.nelts; i++) {
        if (trv_event_init_listening(cycle, &ls[i]) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if ((trv_event_flags & TRV_USE_IOCP_EVENT) &&
        trv_event_post_listening(cycle) != TRV_OK) {
        return TRV_ERROR;
    }

    /*
     * The clock is as old as the process's set-up, which may take long
     * (large connection arrays, a loaded machine).  With timer_resolution
     * nothing refreshes it until the timer thread's first tick, so a timer
     * set in between would be due that much too early.
     */
    trv_time_update();

    return TRV_OK;
}

/*
 * Gives a listening socket its connection and its accept event; under
 * completion ports the operations it keeps posted are posted once every
 * listener has its connection.
 */
static trv_int_t
trv_event_init_listening(trv_cycle_t *cycle, trv_listening_t *ls)
{
    trv_event_t *rev;
    trv_connection_t *c, *old;

    /*
     * Nothing accepts on a datagram socket: registering it would make
     * every readiness a failing accept() while the datagram stays queued.
     */

    if (ls->type == SOCK_DGRAM) {
        return TRV_OK;
    }

    c = trv_get_connection(ls->fd, cycle->log);

    if (c == NULL) {
        return TRV_ERROR;
    }

    c->type = ls->type;
    c->log = &ls->log;

    c->listening = ls;
    // Besides linking back, a non-NULL connection tells trv_event_post_listening that this
    // listener accepts; datagram listeners returned above and keep it NULL.
    ls->connection = c;

    rev = c->read;

    rev->log = c->log;
    rev->accept = 1;

    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        rev->handler = trv_event_acceptex;

        if (trv_add_event(rev, 0, TRV_IOCP_ACCEPT) == TRV_ERROR) {
            return TRV_ERROR;
        }

        // c->log points at this same log, so errors logged through the listener's connection get
        // the handler as well.
        ls->log.handler = trv_acceptex_log_error;

        return TRV_OK;
    }

    /*
     * A socket taken over from a previous cycle that still runs events
     * leaves that cycle's set.  The previous cycle of a worker is the
     * start-up one, which is gone by now and never had connections.
     */

    if (ls->previous && cycle->old_cycle) {
        old = ls->previous->connection;

        if (old) {
            // The old registration goes first, because the same socket is about to be added again
            // under its new connection.
            if (trv_del_event(old->read, TRV_READ_EVENT, TRV_CLOSE_EVENT) ==
                TRV_ERROR) {
                return TRV_ERROR;
            }

            // The socket lives on in the new cycle, so the old connection must no longer refer to
            // it.
            old->fd = INVALID_SOCKET;
        }
    }

    rev->handler = trv_event_accept;

    if (trv_add_event(rev, TRV_READ_EVENT, 0) == TRV_ERROR) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

/*
 * The operations are posted in turns, one a listener a round, so that a
 * short connection table is shared out among the listeners rather than
 * taken by the first ones.  What finds no object is owed, and posted as
 * objects free up.
 */
static trv_int_t
trv_event_post_listening(trv_cycle_t *cycle)
{
    trv_uint_t i, k, n;
    trv_listening_t *ls;
    trv_iocp_conf_t *iocpcf;

    iocpcf = (trv_iocp_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                    trv_iocp_module);
    n = (trv_uint_t) iocpcf->post_acceptex;

    ls = (trv_listening_t *) cycle->listening.elts;

    // With n = 3, two listeners and 4 free connections, two rounds give each listener 2 operations
    // and the table is empty. The loop stops there, and the pass below asks for the 1 that each is
    // still short of.
    for (k = 0; k < n && cycle->free_connection_n; k++) {
        for (i = 0; i < cycle->listening.nelts; i++) {
            // The free count is tested here as well as per round, since connections can run out
            // halfway through a round.
            if (ls[i].connection == NULL || cycle->free_connection_n == 0) {
                continue;
            }

            if (trv_event_post_acceptex(&ls[i], 1) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    for (i = 0; i < cycle->listening.nelts; i++) {
        // Skipping listeners that have reached n also keeps the unsigned n - posted below from
        // wrapping around.
        if (ls[i].connection == NULL || ls[i].posted >= n) {
            continue;
        }

        if (trv_event_post_acceptex(&ls[i], n - ls[i].posted) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}
