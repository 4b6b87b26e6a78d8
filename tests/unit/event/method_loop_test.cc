#include "event/evmod_harness.h"

#include <gtest/gtest.h>

/*
 * The loop under each event method: a real echo service for many
 * concurrent clients, timers, posted events and the bound on an idle wait.
 */

namespace {

using evmod::Method;

class MethodLoop : public ::testing::TestWithParam<Method> {};

TEST_P(MethodLoop, EchoesForManyConcurrentClients)
{
    evmod::Options opt;
    opt.method = GetParam();

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    int ok = evmod_client::echo_many(r.port, 200, 10000);
    bool again = evmod_client::served(r.port, 5000);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);

    EXPECT_EQ(ok, 200);
    EXPECT_TRUE(again);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

struct Fired {
    std::vector<int> order;
    int posted = 0;
};

Fired fired;

void
timer_handler(trv_event_t *ev)
{
    fired.order.push_back((int) (intptr_t) ev->data);
}

void
posted_handler(trv_event_t *ev)
{
    (void) ev;
    fired.posted++;
}

/* checked inside the child: its exit code tells which check failed */
int
timers_and_posted(evmod::Child *ch)
{
    static trv_event_t t[3], p;
    const trv_msec_t delays[3] = {90, 30, 60};

    for (int i = 0; i < 3; i++) {
        trv_memzero(&t[i], sizeof(trv_event_t));
        t[i].data = (void *) (intptr_t) delays[i];
        t[i].handler = timer_handler;
        t[i].log = &ch->log;
        trv_event_add_timer(&t[i], delays[i]);
    }

    if (!evmod::run_until(
            ch, [] { return fired.order.size() == 3; }, 3000)) {
        return 20;
    }

    if (fired.order != std::vector<int>({30, 60, 90})) {
        return 21;
    }

    trv_memzero(&p, sizeof(trv_event_t));
    p.handler = posted_handler;
    p.log = &ch->log;
    trv_post_event(&p, &trv_posted_events);
    trv_post_event(&p, &trv_posted_events);

    trv_process_events_and_timers(&ch->cycle);

    if (fired.posted != 1) {
        return 22;
    }

    /* nothing to do: each step still returns within about 500 ms */

    for (int i = 0; i < 3; i++) {
        long long start = evmod_client::now_ms();
        trv_process_events_and_timers(&ch->cycle);
        long long took = evmod_client::now_ms() - start;

        if (took > 700) {
            return 23;
        }
    }

    return 0;
}

TEST_P(MethodLoop, TimersFireInOrderPostedEventsRunIdleWaitIsBounded)
{
    evmod::Options opt;
    opt.method = GetParam();

    evmod::Run r = evmod::start(opt, timers_and_posted);
    ASSERT_GT(r.port, 0);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
}

/* only completion ports honour timer_resolution; it must not stop timers */
int
timer_resolution_child(evmod::Child *ch)
{
    static trv_event_t t;

    trv_memzero(&t, sizeof(trv_event_t));
    t.data = (void *) (intptr_t) 50;
    t.handler = timer_handler;
    t.log = &ch->log;
    trv_event_add_timer(&t, 50);

    if (!evmod::run_until(
            ch, [] { return fired.order.size() == 1; }, 2000)) {
        return 30;
    }

    bool timer_thread = (trv_event_flags & TRV_USE_TIMER_EVENT) != 0;
    return timer_thread == (ch->opt.method == evmod::IOCP) ? 0 : 31;
}

TEST_P(MethodLoop, TimerResolution)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.timer_resolution = 20;

    evmod::Run r = evmod::start(opt, timer_resolution_child);
    ASSERT_GT(r.port, 0);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);

    int warned = evmod::count_lines(
        lines, TRV_LOG_WARN,
        "the \"timer_resolution\" directive is not supported with the "
        "configured event method, ignored");
    EXPECT_EQ(warned, GetParam() == evmod::IOCP ? 0 : 1) << evmod::dump(lines);
}

/*
 * Not a test: the load for counting a method's system calls per round trip
 * (strace -f over two runs with different counts, taking the difference).
 * EVMOD_ROUNDS round trips on one connection, then EVMOD_SHORT short
 * connections of one round trip each.
 */
TEST_P(MethodLoop, DISABLED_RoundTripsForCounting)
{
    const char *rounds_env = getenv("EVMOD_ROUNDS");
    const char *short_env = getenv("EVMOD_SHORT");
    int rounds = rounds_env ? atoi(rounds_env) : 1000;
    int shorts = short_env ? atoi(short_env) : 0;

    evmod::Options opt;
    opt.method = GetParam();

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    int fd = evmod_client::connect_to(r.port);
    ASSERT_NE(fd, -1);
    for (int i = 0; i < rounds; i++) {
        ASSERT_TRUE(evmod_client::echo(fd, "GET / HTTP/1.1\r\n\r\n", 5000));
    }
    close(fd);

    for (int i = 0; i < shorts; i++) {
        ASSERT_TRUE(evmod_client::served(r.port, 5000));
    }

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodLoop,
                         ::testing::Values(evmod::SELECT, evmod::POLL,
                                           evmod::IOCP),
                         [](const ::testing::TestParamInfo<Method> &info) {
                             return std::string(evmod::method_name(info.param));
                         });

} // namespace

namespace {

/* "use poll" on a system without WSAPoll is refused at configuration */
int
poll_without_wsapoll(evmod::Child *ch)
{
    trv_event_module_t *m = (trv_event_module_t *) trv_poll_module.ctx;

    trv_uint_t had = trv_have_wsapoll;
    trv_have_wsapoll = 0;
    char *rv = m->init_conf(&ch->cycle, NULL);
    trv_have_wsapoll = had;

    if (rv != TRV_CONF_ERROR) {
        return 70;
    }

    /* another method does not need it */
    ch->ecf.use = trv_select_module.ctx_index;
    trv_have_wsapoll = 0;
    rv = m->init_conf(&ch->cycle, NULL);
    trv_have_wsapoll = had;

    return rv == TRV_CONF_OK ? 0 : 71;
}

TEST(Poll, RefusedWithoutWSAPoll)
{
    evmod::Options opt;
    opt.method = evmod::POLL;

    evmod::Run r = evmod::start(opt, poll_without_wsapoll);
    ASSERT_GT(r.port, 0);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_EMERG,
                                 "poll is not available on this platform"),
              1)
        << evmod::dump(lines);
}

} // namespace
