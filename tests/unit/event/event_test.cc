/*
 * Drives the event core in-process: configuration text goes through the real parser into a
 * hand-built cycle, and then the module hooks or the loop step run on that cycle. The fake method
 * functions write what they are asked into the recorder that the global rec points at, and the
 * tests compare it with what they expect. A cycle has to be configured before init_process,
 * because the chosen method and the connection count come from the events block. The core works on
 * process-wide variables, so the fixture saves the ones it overwrites, empties the timer tree and
 * posted queues, and restores the saved values afterwards.
 */
#include "event_test_util.h"

#include <tuple>

#include "tarvo.h"

/*
 * The event core: the "events" block, the module and process hooks and
 * the loop step, driven with a fake event method that records what it is
 * asked to do.
 */

namespace {

/* what the fake event methods were asked */
struct Recorder {
    // One registration request. The member what is the literal "add" or "del", so tests compare it
    // as a C string and not by pointer.
    struct Op {
        const char *what;
        trv_event_t *ev;
        trv_int_t event;
        trv_uint_t flags;
    };

    std::vector<Op> ops;
    // The timer and flags of each fake wait, in call order: waits[i] belongs to the i-th loop step
    // since the vector was last cleared.
    std::vector<std::pair<trv_msec_t, trv_uint_t>> waits;
    // Runs inside the fake wait, after the wait has been recorded. A test uses it to post events
    // or move the clock as if that had happened while the process was blocked; when it is empty
    // nothing is called.
    std::function<void()> during_wait;
    trv_uint_t init_calls = 0;
    // Copied to trv_event_flags by fake_init, so a test that wants another value has to set it
    // before init_process.
    trv_uint_t flags = TRV_USE_LEVEL_EVENT;
};

// The method functions are plain C callbacks with no context argument, so they reach the running
// test's recorder through this pointer. It is null outside SetUp to TearDown, and the fakes
// dereference it unchecked.
Recorder *rec;

// Marks the event active as well as recording the call, because the core decides from active and
// ready whether an event still has to be registered.
trv_int_t
fake_add(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    rec->ops.push_back({"add", ev, event, flags});
    ev->active = 1;
    return TRV_OK;
}

// The counterpart of fake_add: clearing active makes the event count as unregistered again.
trv_int_t
fake_del(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    rec->ops.push_back({"del", ev, event, flags});
    ev->active = 0;
    return TRV_OK;
}

// Returns at once, without sleeping and without updating the time, even when the flags ask for it.
// A test that needs time to pass moves the clock itself, before the step or in during_wait.
trv_int_t
fake_process_events(trv_cycle_t *cycle, trv_msec_t timer, trv_uint_t flags)
{
    (void) cycle;
    rec->waits.emplace_back(timer, flags);
    if (rec->during_wait) {
        rec->during_wait();
    }
    return TRV_OK;
}

// Declared ahead because the two needs cross: the action tables below name fake_init, and its body
// copies one of those tables.
trv_int_t fake_init(trv_cycle_t *cycle, trv_msec_t timer);

trv_str_t fake_select_name = trv_string("select");
trv_str_t fake_poll_name = trv_string("poll");

// The slots left NULL have no fake, so a test that drives the core into one of them needs a
// function added here first.
trv_event_module_t fake_select_ctx = {&fake_select_name,
                                      NULL,
                                      NULL,
                                      {fake_add, fake_del, NULL, NULL, NULL,
                                       NULL, NULL, fake_process_events,
                                       fake_init, NULL}};

// Holds the same functions as the select table, so recorded calls cannot tell which method was
// chosen; tests check use and name in the configuration for that.
trv_event_module_t fake_poll_ctx = {&fake_poll_name,
                                    NULL,
                                    NULL,
                                    {fake_add, fake_del, NULL, NULL, NULL, NULL,
                                     NULL, fake_process_events, fake_init,
                                     NULL}};

// Does what the core expects of a method's init: it installs the action table and the flags. It
// copies the select table even if poll was chosen, which makes no difference while both tables
// hold the same functions.
trv_int_t
fake_init(trv_cycle_t *cycle, trv_msec_t timer)
{
    (void) cycle;
    (void) timer;
    rec->init_calls++;
    trv_event_actions = fake_select_ctx.actions;
    trv_event_flags = rec->flags;
    return TRV_OK;
}

// The module gets no directives and no process hooks. Its type TRV_EVENT_MODULE and its context
// are what let the core find it as a method.
trv_module_t
fake_module(trv_event_module_t *ctx, const char *name)
{
    trv_module_t m = {TRV_MODULE_V1, ctx,  NULL, TRV_EVENT_MODULE,
                      NULL,          NULL, NULL, NULL,
                      NULL,          NULL, NULL, TRV_MODULE_V1_PADDING};
    m.name = (char *) name;
    return m;
}

// Both objects are shared by all cycles of the process. Their index and ctx_index live here and
// not in a cycle, which is why new_cycle has to set or reset them.
trv_module_t fake_select = fake_module(&fake_select_ctx, "fake_select");
trv_module_t fake_poll = fake_module(&fake_poll_ctx, "fake_poll");

class EventCoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        // Has to precede new_cycle, which uses the module indexes, trv_modules_n and
        // trv_max_module.
        trv_preinit_modules();

        rec = &rec_;

        // Saved before the lines below overwrite them; a global that a test changes needs a saved
        // copy here and a restore in TearDown.
        saved_cycle_ = trv_cycle;
        saved_msec_ = trv_current_msec;
        saved_actions_ = trv_event_actions;
        saved_flags_ = trv_event_flags;
        saved_resolution_ = trv_timer_resolution;
        saved_test_config_ = trv_test_config;

        // With zero the step computes its wait from the timers, at most 500 ms; any other value
        // would make it wait without limit.
        trv_timer_resolution = 0;
        // Starts with no timers, since one left by another test would shorten the waits that are
        // checked here.
        trv_event_timer_init(&log_.log);
        trv_queue_init(&trv_posted_accept_events);
        trv_queue_init(&trv_posted_events);
        trv_queue_init(&trv_posted_next_events);

        // Installed directly so that tests which never call init_process, such as those of the
        // loop step, still reach the fakes.
        trv_event_actions = fake_select_ctx.actions;
        trv_event_flags = TRV_USE_LEVEL_EVENT;

        cycle_ = new_cycle(true);
        trv_cycle = cycle_;
    }

    void TearDown() override
    {
        for (trv_cycle_t *c : cycles_) {
            // The three arrays do not belong to the pool and are freed one by one. This comes
            // before the pool goes, because the cycle holding the pointers was itself allocated
            // from it.
            trv_free(c->connections);
            trv_free(c->read_events);
            trv_free(c->write_events);
            trv_destroy_pool(c->pool);
        }

        // Timers and posted events are often locals of a test body and are gone by now. If a
        // failed assertion left one linked, starting the tree and queues afresh forgets it without
        // touching its memory.
        trv_event_timer_init(&log_.log);
        trv_queue_init(&trv_posted_accept_events);
        trv_queue_init(&trv_posted_events);
        trv_queue_init(&trv_posted_next_events);

        trv_cycle = saved_cycle_;
        trv_current_msec = saved_msec_;
        trv_event_actions = saved_actions_;
        trv_event_flags = saved_flags_;
        trv_timer_resolution = saved_resolution_;
        trv_test_config = saved_test_config_;
        rec = nullptr;

        // The directory exists only if the test parsed something.
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    /* a cycle with the core modules, and the fake methods when asked */
    trv_cycle_t *new_cycle(bool with_methods, trv_cycle_t *old = nullptr)
    {
        trv_pool_t *pool = trv_create_pool(16384, &log_.log);
        EXPECT_NE(pool, nullptr);

        // Zeroed memory matters here: modules_n counts up from 0 below, and connections stays null
        // until init_process allocates it.
        trv_cycle_t *cycle = trv_pcalloc_type<trv_cycle_t>(pool);
        cycle->pool = pool;
        cycle->log = &log_.log;
        // A non-null old cycle makes the new one a reload, so its method is compared with the
        // previous configuration.
        cycle->old_cycle = old;
        trv_queue_init(&cycle->reusable_connections_queue);
        trv_array_init(&cycle->listening, pool, 4, sizeof(trv_listening_t));

        /*
         * Only the modules the event core meets, so that the fake methods
         * are the only ones whatever event modules the build has.
         */
        cycle->modules = (trv_module_t **) trv_pcalloc(
            pool, (trv_max_module + 1) * sizeof(trv_module_t *));
        // The array is zeroed and has one entry more than trv_max_module, so a NULL entry still
        // follows the modules appended here.
        for (trv_module_t *m :
             {&trv_core_module, &trv_errlog_module, &trv_conf_module,
              &trv_events_module, &trv_event_core_module}) {
            cycle->modules[cycle->modules_n++] = m;
        }

        if (with_methods) {
            // The fakes take the first two indexes after the built-in modules: with 40 of those
            // they would get 40 and 41. Their slots in conf_ctx then clash with no other module.
            fake_select.index = trv_modules_n;
            fake_poll.index = trv_modules_n + 1;
            // A first cycle numbers the methods afresh. A reload keeps the numbers, so that the
            // use values of the old and the new configuration mean the same method.
            if (old == nullptr) {
                fake_select.ctx_index = TRV_MODULE_UNSET_INDEX;
                fake_poll.ctx_index = TRV_MODULE_UNSET_INDEX;
            }
            cycle->modules[cycle->modules_n++] = &fake_select;
            cycle->modules[cycle->modules_n++] = &fake_poll;
        }

        cycle->conf_ctx =
            (void ****) trv_pcalloc(pool, trv_max_module * sizeof(void *));

        // Directives such as master_process and timer_resolution are stored in this structure, so
        // it has to exist before parse runs. The ccf helper reads the same slot.
        trv_core_module_t *core = (trv_core_module_t *) trv_core_module.ctx;
        trv_core_conf_t *ccf = (trv_core_conf_t *) core->create_conf(cycle);
        EXPECT_NE(ccf, nullptr);
        cycle->conf_ctx[trv_core_module.index] = (void ***) ccf;

        // From here on TearDown releases the cycle and its pool, so callers must not.
        cycles_.push_back(cycle);
        return cycle;
    }

    /* parses the text as the cycle's configuration file; true on success */
    bool parse(trv_cycle_t *cycle, const std::string &text)
    {
        // Created on the first call and reused by later ones in the same test, each of which
        // overwrites test.conf.
        if (dir_.empty()) {
            char tmpl[] = "/tmp/event_test.XXXXXX";
            EXPECT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
        }

        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the parser opens the file.
        std::ofstream(dir_ + "/test.conf", std::ios::binary) << text;

        /* the names the server sees are in the Windows form */
        std::string name = "C:" + dir_ + "/test.conf";

        trv_array_init(&cycle->config_dump, cycle->pool, 1,
                       sizeof(trv_conf_dump_t));
        trv_rbtree_init(&cycle->config_dump_rbtree,
                        &cycle->config_dump_sentinel,
                        trv_str_rbtree_insert_value);

        trv_conf_t cf;
        trv_memzero(&cf, sizeof(trv_conf_t));
        cf.args = trv_array_create(cycle->pool, 10, sizeof(trv_str_t));
        cf.cycle = cycle;
        cf.pool = cycle->pool;
        cf.temp_pool = cycle->pool;
        cf.log = &log_.log;
        cf.ctx = cycle->conf_ctx;
        // These two set the context the text starts in. They are why worker_connections outside
        // the events block is rejected as not allowed here.
        cf.module_type = TRV_CORE_MODULE;
        cf.cmd_type = TRV_MAIN_CONF;

        trv_str_t file;
        file.len = name.size();
        // The extra byte takes the terminating zero, which len leaves out, so the name can also be
        // used as a C string.
        file.data = (u_char *) trv_pnalloc(cycle->pool, name.size() + 1);
        memcpy(file.data, name.c_str(), name.size() + 1);

        return trv_conf_parse(&cf, &file) == TRV_CONF_OK;
    }

    /* the events module's check after the whole configuration is read */
    bool init_conf(trv_cycle_t *cycle)
    {
        // If the text had no events block the slot is still NULL from new_cycle, and the hook
        // turns that into the missing section error.
        trv_core_module_t *m = (trv_core_module_t *) trv_events_module.ctx;
        return m->init_conf(cycle, cycle->conf_ctx[trv_events_module.index]) ==
               TRV_CONF_OK;
    }

    // Stops at the first failing stage: after a parse error init_conf is not run, so a bad
    // directive is not followed by complaints about the whole configuration.
    bool configure(trv_cycle_t *cycle, const std::string &text)
    {
        return parse(cycle, text) && init_conf(cycle);
    }

    // Usable only after an events block has been parsed, because the lookup goes through the slot
    // which that block fills.
    trv_event_conf_t *ecf(trv_cycle_t *cycle)
    {
        return (trv_event_conf_t *) trv_event_get_conf(cycle->conf_ctx,
                                                       trv_event_core_module);
    }

    trv_core_conf_t *ccf(trv_cycle_t *cycle)
    {
        return (trv_core_conf_t *) trv_get_conf(cycle->conf_ctx,
                                                trv_core_module);
    }

    trv_listening_t *add_listening(trv_cycle_t *cycle, int type,
                                   trv_socket_t fd)
    {
        // The array starts with room for four. A push beyond that may move the elements, so a test
        // that keeps returned pointers should stay within four.
        trv_listening_t *ls =
            (trv_listening_t *) trv_array_push(&cycle->listening);
        trv_memzero(ls, sizeof(trv_listening_t));
        ls->fd = fd;
        ls->type = type;
        // This is a copy of the log, while logp points at the fixture's own. Connections are later
        // expected to point at the copy.
        ls->log = log_.log;
        ls->logp = &log_.log;
        return ls;
    }

    trv_int_t init_process(trv_cycle_t *cycle)
    {
        return trv_event_core_module.init_process(cycle);
    }

    EventLog log_;
    Recorder rec_;
    std::string dir_;
    trv_cycle_t *cycle_ = nullptr;
    std::vector<trv_cycle_t *> cycles_;

    volatile trv_cycle_t *saved_cycle_ = nullptr;
    trv_msec_t saved_msec_ = 0;
    trv_event_actions_t saved_actions_{};
    trv_uint_t saved_flags_ = 0;
    trv_msec_t saved_resolution_ = 0;
    trv_uint_t saved_test_config_ = 0;
};

/* "events" block */

TEST_F(EventCoreTest, EventsBlockDefaults)
{
    ASSERT_TRUE(configure(cycle_, "events { }")) << log_.lines.size();

    trv_event_conf_t *e = ecf(cycle_);
    EXPECT_EQ(e->connections, 512u);
    EXPECT_EQ(cycle_->connection_n, 512u);
    // The member use holds the method's ctx_index, its number among the event modules, and not its
    // global index.
    EXPECT_EQ(e->use, fake_select.ctx_index);
    EXPECT_STREQ((char *) e->name, "select");
    EXPECT_EQ(e->multi_accept, 0);
    EXPECT_EQ(e->accept_mutex, 0);
    EXPECT_EQ(e->accept_mutex_delay, 500u);
}

TEST_F(EventCoreTest, EventsBlockDirectives)
{
    ASSERT_TRUE(configure(cycle_, "events { worker_connections 64; "
                                  "use poll; multi_accept on; "
                                  "accept_mutex on; accept_mutex_delay 2s; }"));

    trv_event_conf_t *e = ecf(cycle_);
    EXPECT_EQ(e->connections, 64u);
    EXPECT_EQ(cycle_->connection_n, 64u);
    EXPECT_EQ(e->use, fake_poll.ctx_index);
    EXPECT_STREQ((char *) e->name, "poll");
    EXPECT_EQ(e->multi_accept, 1);
    EXPECT_EQ(e->accept_mutex, 1);
    // Times are kept in milliseconds, so 2s reads back as 2000.
    EXPECT_EQ(e->accept_mutex_delay, 2000u);

    /* debug_connection only warns */
    ASSERT_TRUE(
        configure(new_cycle(true), "events { debug_connection 127.0.0.1; }"));
    EXPECT_EQ(log_.level_of("\"debug_connection\" is ignored, you need to "
                            "rebuild vesk using --with-debug option to "
                            "enable it"),
              TRV_LOG_WARN);
}

// Method names are matched exactly: SELECT fails although select is present, and epoll fails
// because the cycle holds just the two fakes. The name event_core belongs to a module of the
// cycle, but not to a method.
TEST_F(EventCoreTest, ConfigurationErrors)
{
    struct Case {
        const char *text;
        // Sockets added before the text is read. The count of connections has to exceed this
        // number, so 3 connections with 3 sockets fail.
        trv_uint_t listening;
        const char *message;
    } cases[] = {
        {"", 0, "no \"events\" section in configuration"},
        {"worker_processes 1;", 0, "no \"events\" section in configuration"},
        {"events { worker_connections 1; }", 1,
         "1 worker_connections are not enough for 1 listening sockets"},
        {"events { worker_connections 3; }", 3,
         "3 worker_connections are not enough for 3 listening sockets"},
        {"events { use epoll; }", 0, "invalid event type \"epoll\""},
        {"events { use event_core; }", 0, "invalid event type \"event_core\""},
        {"events { use SELECT; }", 0, "invalid event type \"SELECT\""},
        {"events { worker_connections many; }", 0, "invalid number \"many\""},
        {"events { worker_connections -1; }", 0, "invalid number \"-1\""},
        {"events { } events { }", 0, "\"events\" directive is duplicate"},
        {"worker_connections 8;", 0,
         "\"worker_connections\" directive is not allowed here"},
        {"events { events { } }", 0,
         "\"events\" directive is not allowed here"},
    };

    for (const Case &k : cases) {
        // Each case needs its own cycle, since a second events block in the same one would be
        // reported as a duplicate.
        trv_cycle_t *cycle = new_cycle(true);
        for (trv_uint_t i = 0; i < k.listening; i++) {
            add_listening(cycle, SOCK_STREAM, INVALID_SOCKET);
        }

        // Some cases expect the same message, so lines of an earlier case must not be left to
        // satisfy a later one.
        log_.lines.clear();
        EXPECT_FALSE(configure(cycle, k.text)) << k.text;
        EXPECT_EQ(log_.level_of(k.message), TRV_LOG_EMERG)
            << k.text << " -> "
            << (log_.lines.empty() ? "" : log_.lines.back().text);
    }

    /* one more connection than listening sockets is enough */
    trv_cycle_t *cycle = new_cycle(true);
    add_listening(cycle, SOCK_STREAM, INVALID_SOCKET);
    EXPECT_TRUE(configure(cycle, "events { worker_connections 2; }"));
}

TEST_F(EventCoreTest, MethodCannotChangeWithoutMaster)
{
    ASSERT_TRUE(configure(cycle_, "events { use select; }"));

    /* a reload of a single process keeps its method */
    trv_cycle_t *next = new_cycle(true, cycle_);
    EXPECT_TRUE(configure(next, "events { use select; }"));

    // This reload also starts from cycle_ and not from the reload before it, so poll is compared
    // with the select of the first configuration.
    next = new_cycle(true, cycle_);
    EXPECT_FALSE(configure(next, "events { use poll; }"));
    EXPECT_TRUE(log_.contains(
        "when the server runs without a master process the \"poll\" event "
        "type must be the same as in previous configuration - \"select\" and "
        "it cannot be changed on the fly, to change it you need to stop "
        "server and start it again"));
}

/* init_module and init_process */

TEST_F(EventCoreTest, ModuleInitWithoutMaster)
{
    ASSERT_TRUE(configure(cycle_, "master_process off; timer_resolution 100ms;"
                                  " events { }"));
    ASSERT_EQ(ccf(cycle_)->master, 0);

    // Taken before the hook runs, to show that without a master it leaves both pointers where they
    // were.
    trv_atomic_t *counter = trv_connection_counter;
    trv_atomic_t *waiting = trv_stat_waiting;

    ASSERT_EQ(trv_event_core_module.init_module(cycle_), TRV_OK);

    EXPECT_EQ(log_.level_of("using the \"select\" event method"),
              TRV_LOG_NOTICE);
    EXPECT_EQ(trv_timer_resolution, 100u);

    /* the counters stay process-local */
    EXPECT_EQ(trv_connection_counter, counter);
    EXPECT_EQ(trv_stat_waiting, waiting);
    // Only a lower bound is checked, because the counter belongs to the process and earlier tests
    // may have raised it.
    EXPECT_GE(*trv_connection_counter, 1u);

    /* a test of the configuration says nothing about the method */
    log_.lines.clear();
    trv_test_config = 1;
    ASSERT_EQ(trv_event_core_module.init_module(cycle_), TRV_OK);
    EXPECT_FALSE(log_.contains("event method"));
}

TEST_F(EventCoreTest, ModuleInitMapsTheStatisticsZoneOnce)
{
    ASSERT_TRUE(configure(cycle_, "events { }"));
    // Set straight in the structure after the configuration is complete; with a master the hook
    // puts the counters in a shared zone.
    ccf(cycle_)->master = 1;

    (void) trv_sprintf(trv_unique, "%P%Z", (trv_pid_t) GetCurrentProcessId());

    /* the zone is mapped once per process: a repeated run finds it */
    trv_atomic_t *before = trv_connection_counter;

    ASSERT_EQ(trv_event_core_module.init_module(cycle_), TRV_OK);

    // The zone is cut into slots of 128 bytes and the connection counter is in slot 1, so the zone
    // starts 128 bytes before it.
    u_char *zone = (u_char *) trv_connection_counter - 128;

    // If an earlier call in this process already mapped the zone, the pointer does not change and
    // the counter may be past its starting value of 1.
    if (before != trv_connection_counter) {
        EXPECT_EQ(*trv_connection_counter, 1u);
    }
    EXPECT_EQ((u_char *) trv_temp_number, zone + 2 * 128);

    trv_atomic_t *slots[] = {
        trv_stat_accepted, trv_stat_handled, trv_stat_requests, trv_stat_active,
        trv_stat_reading,  trv_stat_writing, trv_stat_waiting};
    // The statistics follow in slots 3 to 9: trv_stat_accepted is at byte 384 and trv_stat_waiting
    // at byte 1152. The array above has to keep the order of the zone.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ((u_char *) slots[i], zone + (3 + i) * 128) << i;
    }

    /* a reload maps nothing again and keeps the numbering */
    trv_atomic_uint_t n = trv_atomic_fetch_add(trv_connection_counter, 5);
    trv_atomic_t *counter = trv_connection_counter;
    ASSERT_EQ(trv_event_core_module.init_module(cycle_), TRV_OK);
    EXPECT_EQ(trv_connection_counter, counter);
    // The fetch-and-add returned the value before the addition, so n + 5 shows that the second run
    // did not set the counter back to 1.
    EXPECT_EQ(*trv_connection_counter, n + 5);
}

TEST_F(EventCoreTest, ProcessInitBuildsTheConnectionArrays)
{
    ASSERT_TRUE(configure(cycle_, "events { worker_connections 4; }"));

    // The numbers 40 and 41 stand for descriptors that are never opened, which works because the
    // fake method makes no system calls.
    trv_listening_t *tcp = add_listening(cycle_, SOCK_STREAM, 40);
    trv_listening_t *udp = add_listening(cycle_, SOCK_DGRAM, 41);

    /* something left from before the worker started */
    trv_event_t stale{};
    // The event has no handler, so init_process may only drop it by resetting the queue, not run
    // it.
    trv_post_event(&stale, &trv_posted_events);

    ASSERT_EQ(init_process(cycle_), TRV_OK);

    EXPECT_EQ(rec_.init_calls, 1u);
    EXPECT_TRUE(trv_queue_empty(&trv_posted_events));

    /* the stream socket took one connection; the datagram one none */
    EXPECT_EQ(cycle_->free_connection_n, 3u);
    EXPECT_EQ(udp->connection, nullptr);

    trv_connection_t *c = tcp->connection;
    ASSERT_NE(c, nullptr);
    // Connections are taken from the head of the free list, so the listening socket gets element 0
    // and the list then starts at element 1.
    EXPECT_EQ(c, &cycle_->connections[0]);
    EXPECT_EQ(c->listening, tcp);
    EXPECT_EQ(c->fd, 40u);
    EXPECT_EQ(c->type, SOCK_STREAM);
    EXPECT_EQ(c->log, &tcp->log);
    EXPECT_EQ(c->read->log, &tcp->log);
    EXPECT_TRUE(c->read->accept);
    EXPECT_EQ(c->read->handler, trv_event_accept);

    ASSERT_EQ(rec_.ops.size(), 1u);
    EXPECT_STREQ(rec_.ops[0].what, "add");
    EXPECT_EQ(rec_.ops[0].ev, c->read);
    EXPECT_EQ(rec_.ops[0].event, TRV_READ_EVENT);

    /* the rest are free, in order, with their own event pairs */
    trv_connection_t *free = cycle_->free_connections;
    // In a free connection, data points to the next free one. The walk visits elements 1, 2 and 3,
    // and the last one's data is null.
    for (trv_uint_t i = 1; i < 4; i++) {
        ASSERT_EQ(free, &cycle_->connections[i]);
        EXPECT_EQ(free->fd, INVALID_SOCKET);
        EXPECT_EQ(free->read, &cycle_->read_events[i]);
        EXPECT_EQ(free->write, &cycle_->write_events[i]);
        EXPECT_TRUE(free->read->closed && free->read->instance);
        EXPECT_TRUE(free->write->closed);
        EXPECT_FALSE(free->write->instance);
        free = (trv_connection_t *) free->data;
    }
    EXPECT_EQ(free, nullptr);
}

TEST_F(EventCoreTest, ProcessInitChecksTheMethod)
{
    /* timer_resolution needs a timer thread that this method lacks */
    ASSERT_TRUE(configure(cycle_, "timer_resolution 50ms; events { }"));
    // Normally init_module copies the directive into this variable; it is not run in this test, so
    // the value is set by hand.
    trv_timer_resolution = 50;

    ASSERT_EQ(init_process(cycle_), TRV_OK);
    EXPECT_EQ(log_.level_of("the \"timer_resolution\" directive is not "
                            "supported with the configured event method, "
                            "ignored"),
              TRV_LOG_WARN);
    // Back at zero, the loop step uses its bounded waits again. Left at 50 it would wait without
    // limit, with no timer thread to update the clock.
    EXPECT_EQ(trv_timer_resolution, 0u);

    /* arrays whose size would wrap are refused, not allocated short */
    trv_cycle_t *huge = new_cycle(true);
    trv_cycle = huge;
    ASSERT_TRUE(configure(huge, "events { }"));
    // Set after configuring, to get past the directive. With 64-bit integers this is 2^60 - 1, and
    // multiplied by any element size above 16 bytes it no longer fits.
    huge->connection_n = ((trv_uint_t) -1) / 16;
    EXPECT_EQ(init_process(huge), TRV_ERROR);
    EXPECT_EQ(log_.level_of("worker_connections are too many"), TRV_LOG_EMERG);
    EXPECT_EQ(huge->connections, nullptr);

    /* without any method module in the build */
    trv_cycle_t *bare = new_cycle(false);
    trv_cycle = bare;
    // The configuration is accepted even without a method module; the lack shows only when
    // init_process looks for the method.
    ASSERT_TRUE(configure(bare, "events { }"));
    EXPECT_EQ(init_process(bare), TRV_ERROR);
    EXPECT_EQ(log_.level_of("the \"select\" event method is not available"),
              TRV_LOG_EMERG);
}

/* the loop step */

TEST_F(EventCoreTest, StepWaitsAtMost500ms)
{
    struct Case {
        trv_msec_int_t timer; /* -1: none */
        trv_msec_t wait;
    } cases[] = {
        {-1, 500}, {120, 120}, {500, 500}, {501, 500}, {60000, 500}, {0, 0},
    };

    trv_event_t ev{};
    // Needed although it does nothing: the timer of 0 ms is due at once, and the step calls its
    // handler.
    ev.handler = [](trv_event_t *) {};

    for (const Case &k : cases) {
        rec_.waits.clear();
        if (k.timer >= 0) {
            trv_event_add_timer(&ev, (trv_msec_t) k.timer);
        }

        trv_process_events_and_timers(cycle_);

        ASSERT_EQ(rec_.waits.size(), 1u);
        EXPECT_EQ(rec_.waits[0].first, k.wait) << k.timer;
        EXPECT_EQ(rec_.waits[0].second, (trv_uint_t) TRV_UPDATE_TIME);

        // A timer that fired in the step is already out of the tree, so just the pending ones are
        // removed before the next case.
        if (ev.timer_set) {
            trv_event_del_timer(&ev);
        }
    }

    /* an overdue timer: no wait, and it fires in this step */
    bool fired = false;
    ev.data = &fired;
    ev.handler = [](trv_event_t *e) { *(bool *) e->data = true; };
    trv_event_add_timer(&ev, 10);
    // The timer is now 40 ms overdue. The wait has to come out as 0 and not as the huge number
    // that an unsigned subtraction would give.
    advance_msec(50);
    rec_.waits.clear();
    trv_process_events_and_timers(cycle_);
    EXPECT_EQ(rec_.waits[0].first, 0u);
    EXPECT_TRUE(fired);
}

TEST_F(EventCoreTest, StepDoesNotWaitForNextStepEvents)
{
    struct Seen {
        bool ran = false;
        bool ready = false;
        int available = 0;
    } seen;

    trv_event_t ev{};
    ev.data = &seen;
    // Copies the fields while the handler runs, since that is the state a real handler would act
    // on.
    ev.handler = [](trv_event_t *e) {
        Seen *s = (Seen *) e->data;
        s->ran = true;
        s->ready = e->ready;
        s->available = e->available;
    };

    // The event goes in with ready and available at zero, so the 1 and -1 seen by the handler were
    // set by the step itself.
    trv_post_event(&ev, &trv_posted_next_events);

    trv_process_events_and_timers(cycle_);

    ASSERT_EQ(rec_.waits.size(), 1u);
    EXPECT_EQ(rec_.waits[0].first, 0u);
    EXPECT_TRUE(seen.ran);
    EXPECT_TRUE(seen.ready);
    EXPECT_EQ(seen.available, -1);

    /* the following step waits again */
    trv_process_events_and_timers(cycle_);
    EXPECT_EQ(rec_.waits[1].first, 500u);

    /* with timer_resolution the wait is unlimited and the clock is left to
     * the timer thread, unless events wait for the next step */
    trv_timer_resolution = 10;
    trv_process_events_and_timers(cycle_);
    EXPECT_EQ(rec_.waits[2].first, TRV_TIMER_INFINITE);
    EXPECT_EQ(rec_.waits[2].second, 0u);

    trv_post_event(&ev, &trv_posted_next_events);
    trv_process_events_and_timers(cycle_);
    EXPECT_EQ(rec_.waits[3].first, 0u);
}

TEST_F(EventCoreTest, StepRunsAcceptsThenTimersThenPosted)
{
    std::vector<std::string> order;

    struct Named {
        trv_event_t ev{};
        const char *name;
        std::vector<std::string> *order;
    };

    // The lambda captures nothing, so it converts to the plain function pointer that handler
    // needs; name and vector are reached through data.
    auto handler = [](trv_event_t *e) {
        Named *n = (Named *) e->data;
        n->order->push_back(n->name);
    };

    Named accept{{}, "accept", &order};
    Named timer{{}, "timer", &order};
    Named posted{{}, "posted", &order};
    for (Named *n : {&accept, &timer, &posted}) {
        n->ev.data = n;
        n->ev.handler = handler;
    }

    trv_event_add_timer(&timer.ev, 5);

    /* the method posts what it found while the step waited */
    rec_.during_wait = [&] {
        // Posted before the accept event on purpose: running in order of posting would give the
        // wrong result, so the check proves that the accept queue goes first.
        trv_post_event(&posted.ev, &trv_posted_events);
        trv_post_event(&accept.ev, &trv_posted_accept_events);
        // Moves the clock exactly to the timer's expiry. It fires in this step only if timers are
        // checked after the wait and an equal time counts as due.
        advance_msec(5);
    };

    trv_process_events_and_timers(cycle_);

    EXPECT_EQ(order, (std::vector<std::string>{"accept", "timer", "posted"}));
}

// The cases spell out one rule: an event neither active nor ready is added, and an active one is
// deleted once it is ready or, for reading, when TRV_CLOSE_EVENT is passed. In the other states
// the method is not called.
TEST_F(EventCoreTest, HandleReadAndWriteEvents)
{
    struct Case {
        bool write;
        bool active;
        bool ready;
        trv_uint_t flags;
        const char *op; /* nullptr: nothing */
    } cases[] = {
        {false, false, false, 0, "add"},
        {false, false, true, 0, nullptr},
        {false, true, false, 0, nullptr},
        {false, true, true, 0, "del"},
        {false, true, false, TRV_CLOSE_EVENT, "del"},
        {true, false, false, 0, "add"},
        {true, false, true, 0, nullptr},
        {true, true, false, 0, nullptr},
        {true, true, true, 0, "del"},
    };

    for (const Case &k : cases) {
        trv_event_t ev{};
        ev.write = k.write;
        ev.active = k.active;
        ev.ready = k.ready;

        rec_.ops.clear();
        trv_int_t rc = k.write ? trv_handle_write_event(&ev, 0)
                               : trv_handle_read_event(&ev, k.flags);
        EXPECT_EQ(rc, TRV_OK);

        if (k.op == nullptr) {
            EXPECT_TRUE(rec_.ops.empty());
            continue;
        }

        ASSERT_EQ(rec_.ops.size(), 1u);
        EXPECT_STREQ(rec_.ops[0].what, k.op);
        EXPECT_EQ(rec_.ops[0].event,
                  k.write ? TRV_WRITE_EVENT : TRV_READ_EVENT);
        // Only a read deletion has to hand the caller's flags on unchanged, so flags are compared
        // for that case alone.
        if (!k.write && k.op[0] == 'd') {
            EXPECT_EQ(rec_.ops[0].flags, k.flags);
        }
    }

    /* completion ports need nothing */
    trv_event_flags = TRV_USE_IOCP_EVENT;
    // A fresh event is neither active nor ready, the state that leads to an add in the table
    // above, so the empty record is due to the flag alone.
    trv_event_t ev{};
    rec_.ops.clear();
    EXPECT_EQ(trv_handle_read_event(&ev, 0), TRV_OK);
    EXPECT_EQ(trv_handle_write_event(&ev, 0), TRV_OK);
    EXPECT_TRUE(rec_.ops.empty());
}

} // namespace
