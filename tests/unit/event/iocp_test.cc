#include "event/evmod_harness.h"

#include <gtest/gtest.h>

/*
 * Accepting under completion ports: every path of a posted AcceptEx,
 * failures included, leaves the listener with operations posted.
 */

namespace {

evmod::Options
iocp_options()
{
    evmod::Options opt;
    opt.method = evmod::IOCP;
    return opt;
}

/*
 * A handler closes connection B while B's completion is already queued,
 * and B's object goes straight to a new AcceptEx.  The old completion must
 * never reach the object's new user (the AcceptEx handler would take it
 * for an accepted connection without addresses).
 */
struct Stale {
    trv_connection_t *conns[2];
    int n;
    bool done;
};

Stale stale;

/* closes with a reset: thousands of rounds leave no TIME_WAIT behind */
void
stale_close(trv_connection_t *c)
{
    LINGER lg = {1, 0};
    (void) setsockopt(c->fd, SOL_SOCKET, SO_LINGER, (char *) &lg, sizeof(lg));
    evmod::echo_close(c);
}

void
stale_read(trv_event_t *rev)
{
    trv_connection_t *c = (trv_connection_t *) rev->data;
    trv_connection_t *other =
        stale.conns[0] == c ? stale.conns[1] : stale.conns[0];
    trv_listening_t *ls = c->listening;

    stale_close(other);

    /* the object just freed is the next one handed out */
    if (trv_event_post_acceptex(ls, 1) != TRV_OK) {
        stale.done = true;
        return;
    }

    /* one posted operation too many now: give back the oldest other one */
    trv_connection_t *cs = trv_cycle->connections;
    for (trv_uint_t i = 0; i < trv_cycle->connection_n; i++) {
        if (cs[i].fd != INVALID_SOCKET && cs[i].read->accept &&
            cs[i].listening == ls && &cs[i] != ls->connection &&
            &cs[i] != other) {
            trv_close_posted_connection(&cs[i]);
            break;
        }
    }

    stale_close(c);
    stale.done = true;
}

void
stale_init(trv_connection_t *c)
{
    u_char buf[16];

    c->log_error = TRV_ERROR_INFO;
    c->read->handler = stale_read;
    stale.conns[stale.n++ & 1] = c;

    /* nothing there yet: the zero-byte receive is posted */
    (void) c->recv(c, buf, sizeof(buf));
}

int
stale_rounds(evmod::Child *ch)
{
    ch->ls->handler = stale_init;

    for (int round = 0; round < 10000; round++) {
        stale.n = 0;
        stale.done = false;

        SOCKET cl[2];
        for (SOCKET &s : cl) {
            s = socket(AF_INET, SOCK_STREAM, 0);
            if (s == INVALID_SOCKET || connect(s, (struct sockaddr *) &ch->sin,
                                               sizeof(ch->sin)) == -1) {
                return 60;
            }
        }

        if (!evmod::run_until(
                ch, [] { return stale.n == 2; }, 5000)) {
            return 61;
        }

        /* both become readable before the next wait: both complete in it */
        if (send(cl[0], "a", 1, 0) != 1 || send(cl[1], "b", 1, 0) != 1) {
            return 62;
        }

        if (!evmod::run_until(
                ch, [] { return stale.done; }, 5000)) {
            return 63;
        }

        /* the queued completion of the closed one comes out now */
        trv_process_events_and_timers(&ch->cycle);

        for (SOCKET s : cl) {
            LINGER lg = {1, 0};
            (void) setsockopt(s, SOL_SOCKET, SO_LINGER, (char *) &lg,
                              sizeof(lg));
            closesocket(s);
        }
    }

    return 0;
}

TEST(Iocp, ACompletionQueuedBeforeACloseNeverReachesTheNextUser)
{
    evmod::Options opt = iocp_options();
    opt.post_acceptex = 2;

    evmod::Run r = evmod::start(opt, stale_rounds);
    ASSERT_GT(r.port, 0);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

/* running out of descriptors waits for the retry delay, never spins */
TEST(Iocp, DescriptorExhaustionDoesNotSpin)
{
    evmod::Options opt = iocp_options();
    opt.spare_fds = 2;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    std::vector<int> fds;
    for (int i = 0; i < 16; i++) {
        int fd = evmod_client::connect_to(r.port);
        ASSERT_NE(fd, -1);
        fds.push_back(fd);
    }
    usleep(200 * 1000);

    long long before = evmod_client::cpu_ms(r.pid);
    usleep(1000 * 1000);
    EXPECT_LT(evmod_client::cpu_ms(r.pid) - before, 100);

    evmod_client::close_all(fds);

    /* descriptors free again: accepting resumes */
    bool again = false;
    for (int i = 0; i < 50 && !again; i++) {
        again = evmod_client::served(r.port, 500);
    }
    EXPECT_TRUE(again);

    evmod::Lines lines;
    (void) evmod::stop(r, &lines);
}

/* with timer_resolution an idle worker wakes for its timers, not per tick */
bool idle_fired;

void
idle_timer(trv_event_t *ev)
{
    (void) ev;
    idle_fired = true;
}

int
idle_with_timer_resolution(evmod::Child *ch)
{
    static trv_event_t t, end;
    trv_memzero(&t, sizeof(trv_event_t));
    t.handler = idle_timer;
    t.log = &ch->log;
    trv_event_add_timer(&t, 400);

    /* the last wake-up, after the time of counting */
    trv_memzero(&end, sizeof(trv_event_t));
    end.handler = [](trv_event_t *) {};
    end.log = &ch->log;
    trv_event_add_timer(&end, 2000);

    long long start = evmod_client::now_ms();
    int steps = 0;
    long long fired_at = -1;
    while (evmod_client::now_ms() - start < 1500) {
        trv_process_events_and_timers(&ch->cycle);
        steps++;
        if (idle_fired && fired_at < 0) {
            fired_at = evmod_client::now_ms() - start;
        }
    }

    /* never early (the clock of a fresh worker is as new as its timers);
     * late only by what a loaded machine may take to schedule it */
    if (fired_at < 390 || fired_at > 1100) {
        return 40;
    }
    /* a 10 ms tick would have woken it about 150 times */
    return steps <= 10 ? 0 : 41;
}

TEST(Iocp, TimerResolutionWakesAnIdleWorkerOnlyForItsTimers)
{
    evmod::Options opt = iocp_options();
    opt.timer_resolution = 10;
    /* timers set at once after a long set-up still run their full time */
    opt.slow_setup_ms = 200;

    evmod::Run r = evmod::start(opt, idle_with_timer_resolution);
    ASSERT_GT(r.port, 0);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
}

TEST(Iocp, ClientsThatResetAtOnceDoNotStopTheListener)
{
    evmod::Run r = evmod::start(iocp_options());
    ASSERT_GT(r.port, 0);

    std::vector<int> fds;
    for (int i = 0; i < 200; i++) {
        int fd = evmod_client::connect_to(r.port);
        if (fd != -1) {
            fds.push_back(fd);
        }
    }
    EXPECT_EQ(fds.size(), 200u);
    for (int fd : fds) {
        evmod_client::reset_close(fd);
    }

    EXPECT_TRUE(evmod_client::served(r.port, 5000));
    EXPECT_EQ(evmod_client::echo_many(r.port, 20, 5000), 20);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_CRIT), 0) << evmod::dump(lines);
}

TEST(Iocp, SilentClientsDoNotHoldThePostedAccepts)
{
    evmod::Options opt = iocp_options();
    opt.post_acceptex = 5;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    std::vector<int> silent;
    for (int i = 0; i < 5; i++) {
        silent.push_back(evmod_client::connect_to(r.port));
    }

    long long start = evmod_client::now_ms();
    EXPECT_TRUE(evmod_client::served(r.port, 3000));
    EXPECT_LT(evmod_client::now_ms() - start, 1000);

    evmod_client::close_all(silent);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

TEST(Iocp, RequestsOnOneConnectionArriveIntact)
{
    evmod::Run r = evmod::start(iocp_options());
    ASSERT_GT(r.port, 0);

    int fd = evmod_client::connect_to(r.port);
    ASSERT_NE(fd, -1);

    /* larger than one read buffer, each with its own pattern */
    for (char c : {'a', 'b', 'c'}) {
        std::string msg;
        for (int i = 0; i < 10000; i++) {
            msg += (char) (c + i % 7);
        }
        EXPECT_TRUE(evmod_client::echo(fd, msg, 5000)) << c;
    }
    close(fd);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

/*
 * With every connection object in use the replacement AcceptEx cannot be
 * posted; once connections close, the retry posts it and accepting goes
 * on.  1 listening + 4 posted + 3 spare objects serve 7 clients at once.
 */
TEST(Iocp, FullConnectionTableResumesAccepting)
{
    evmod::Options opt = iocp_options();
    opt.connections = 8;
    opt.post_acceptex = 4;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    EXPECT_EQ(evmod_client::echo_many(r.port, 7, 5000), 7);

    /* twice: the listener must get all its operations back */
    EXPECT_TRUE(evmod_client::served(r.port, 3000));
    EXPECT_EQ(evmod_client::echo_many(r.port, 7, 5000), 7);
    EXPECT_TRUE(evmod_client::served(r.port, 3000));

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_GE(evmod::count_lines(lines, TRV_LOG_ALERT,
                                 "worker_connections are not enough"),
              1)
        << evmod::dump(lines);
}

int
posted_accepts(evmod::Child *ch, trv_connection_t **one)
{
    int n = 0;
    for (trv_uint_t i = 0; i < ch->cycle.connection_n; i++) {
        trv_connection_t *c = &ch->cycle.connections[i];
        if (c->fd != INVALID_SOCKET && c != ch->ls->connection &&
            c->read->handler == trv_event_acceptex) {
            n++;
            *one = c;
        }
    }
    return n;
}

/* a failed AcceptEx completion gives its object back and is replaced */
int
failed_completion(evmod::Child *ch)
{
    trv_connection_t *c = NULL;
    trv_uint_t free_before = ch->cycle.free_connection_n;

    if (posted_accepts(ch, &c) != 10 || c == NULL) {
        return 40;
    }

    c->read->ovlp.error = WSAECONNRESET;
    trv_event_acceptex(c->read);

    if (posted_accepts(ch, &c) != 10) {
        return 41;
    }

    if (ch->cycle.free_connection_n != free_before) {
        return 42;
    }

    return evmod::serve(ch);
}

TEST(Iocp, FailedAcceptCompletionIsReplaced)
{
    evmod::Run r = evmod::start(iocp_options(), failed_completion);
    ASSERT_GT(r.port, 0);

    int ok = evmod_client::echo_many(r.port, 20, 5000);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(ok, 20) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_CRIT), 0) << evmod::dump(lines);
}

} // namespace

namespace {

/* the three directives of the method, in every order, and the defaults */
TEST(IocpConf, DirectivesKeepTheirOwnValuesInAnyOrder)
{
    trv_log_t log;
    trv_memzero(&log, sizeof(trv_log_t));

    trv_cycle_t cycle;
    trv_memzero(&cycle, sizeof(trv_cycle_t));
    cycle.log = &log;
    cycle.pool = trv_create_pool(4096, &log);
    ASSERT_NE(cycle.pool, nullptr);

    trv_event_module_t *m = (trv_event_module_t *) trv_iocp_module.ctx;

    auto apply = [&](void *conf, const char *name, const char *value) {
        trv_command_t *cmd = trv_iocp_module.commands;
        while (cmd->name.len && strcmp((char *) cmd->name.data, name) != 0) {
            cmd++;
        }
        if (cmd->name.len == 0) {
            return false;
        }

        trv_conf_t cf;
        trv_memzero(&cf, sizeof(trv_conf_t));
        cf.cycle = &cycle;
        cf.pool = cycle.pool;
        cf.log = &log;
        cf.args = trv_array_create(cycle.pool, 2, sizeof(trv_str_t));
        trv_str_t *a = (trv_str_t *) trv_array_push_n(cf.args, 2);
        a[0].data = (u_char *) name;
        a[0].len = strlen(name);
        a[1].data = (u_char *) value;
        a[1].len = strlen(value);

        return cmd->set(&cf, cmd, conf) == TRV_CONF_OK;
    };

    std::vector<std::vector<int>> orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
    const char *names[] = {"iocp_threads", "post_acceptex", "acceptex_read"};
    const char *values[] = {"3", "7", "off"};

    for (const auto &order : orders) {
        trv_iocp_conf_t *cf = (trv_iocp_conf_t *) m->create_conf(&cycle);
        ASSERT_NE(cf, nullptr);

        for (int i : order) {
            EXPECT_TRUE(apply(cf, names[i], values[i])) << names[i];
        }
        EXPECT_EQ(m->init_conf(&cycle, cf), TRV_CONF_OK);

        EXPECT_EQ(cf->threads, 3);
        EXPECT_EQ(cf->post_acceptex, 7);
        EXPECT_EQ(cf->acceptex_read, 0);
    }

    trv_iocp_conf_t *cf = (trv_iocp_conf_t *) m->create_conf(&cycle);
    EXPECT_EQ(m->init_conf(&cycle, cf), TRV_CONF_OK);
    EXPECT_EQ(cf->threads, 0);
    EXPECT_EQ(cf->post_acceptex, 10);
    EXPECT_EQ(cf->acceptex_read, 1);

    trv_destroy_pool(cycle.pool);
}

} // namespace
