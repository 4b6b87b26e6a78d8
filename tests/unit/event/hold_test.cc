#include "event/evmod_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

/*
 * Connections that hold under every method: a client that does not read,
 * one that half-closes while its answer is pending, and a quit under
 * traffic, with and without worker_shutdown_timeout.
 */

namespace {

using evmod::Method;

class Holds : public ::testing::TestWithParam<Method> {};

/* the CPU the child used over ms milliseconds */
long long
cpu_over(int pid, int ms)
{
    long long before = evmod_client::cpu_ms(pid);
    usleep((useconds_t) ms * 1000);
    return evmod_client::cpu_ms(pid) - before;
}

/* the best of three round trips on fresh connections, in milliseconds */
long long
best_round_trip(int port)
{
    long long best = 1 << 30;
    for (int i = 0; i < 3; i++) {
        int fd = evmod_client::connect_to(port);
        if (fd == -1) {
            continue;
        }
        long long start = evmod_client::now_ms();
        if (evmod_client::echo(fd, "ping", 2000)) {
            best = std::min(best, evmod_client::now_ms() - start);
        }
        close(fd);
    }
    return best;
}

TEST_P(Holds, AClientThatDoesNotReadDelaysNoOneAndCostsNothing)
{
    /* answers sent as a chain, and buffer by buffer */
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "single-buffer sends" : "chain sends");

        evmod::Options opt;
        opt.method = GetParam();
        opt.big_response = 64 << 20;
        opt.single_sends = single;
        /* the whole exchange, drain included, under a loaded machine */
        opt.read_timeout = 120000;

        evmod::Run r = evmod::start(opt);
        ASSERT_GT(r.port, 0);

        int slow = evmod_client::connect_to(r.port);
        ASSERT_NE(slow, -1);
        ASSERT_EQ(send(slow, "B", 1, 0), 1);
        usleep(300 * 1000);

        /* a loop held by the slow reader would not answer at all */
        EXPECT_LT(best_round_trip(r.port), 500);

        /* waiting for the slow reader is waiting, not trying */
        EXPECT_LT(cpu_over(r.pid, 2000), 100);

        /* and the answer is whole once it reads */
        long long want = 1 + (64LL << 20);
        EXPECT_EQ(evmod_client::drain(slow, 120000, want), want);
        close(slow);

        evmod::Lines lines;
        EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
        EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0)
            << evmod::dump(lines);
    }
}

TEST_P(Holds, AHalfClosedPeerGetsItsAnswerWithoutSpinning)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.big_response = 8 << 20;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    int fd = evmod_client::connect_to(r.port);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(send(fd, "B", 1, 0), 1);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    usleep(300 * 1000);

    EXPECT_LT(cpu_over(r.pid, 1500), 75);

    /* everything arrives, then the server's own close */
    EXPECT_EQ(evmod_client::drain(fd, 30000), (long long) (1 + (8 << 20)));
    close(fd);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

/* a client connecting (and leaving) every 100 ms while the test runs */
struct Knocker {
    std::atomic<bool> stop{false};
    std::thread t;

    explicit Knocker(int port)
        : t([this, port] {
              for (int i = 0; i < 600 && !stop; i++) {
                  int fd = evmod_client::connect_to(port);
                  if (fd != -1) {
                      close(fd);
                  }
                  usleep(100 * 1000);
              }
          })
    {
    }

    ~Knocker()
    {
        stop = true;
        t.join();
    }
};

TEST_P(Holds, QuitStopsAcceptingAtOnceAndEndsWithTheLastConnection)
{
    evmod::Options opt;
    opt.method = GetParam();

    evmod::Run r = evmod::start(opt, evmod::quit);
    ASSERT_GT(r.port, 0);

    Knocker knocker(r.port);

    int last = evmod_client::connect_to(r.port);
    ASSERT_NE(last, -1);
    ASSERT_TRUE(evmod_client::echo(last, "before", 5000));

    long long quit_at = evmod_client::now_ms();
    evmod::signal_stop(r);

    /* the next loop step (at most 500 ms away) closes the listener */
    bool refused = false;
    for (int i = 0; i < 150 && !refused; i++) {
        refused = evmod_client::refused(r.port);
        if (!refused) {
            usleep(10 * 1000);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(evmod_client::now_ms() - quit_at, 1000);

    /* the connection it has is still served, and keeps the worker */
    EXPECT_TRUE(evmod_client::echo(last, "during", 5000));
    int code = -1;
    EXPECT_FALSE(evmod::exited(r, &code));

    close(last);
    long long closed_at = evmod_client::now_ms();
    while (!evmod::exited(r, &code) &&
           evmod_client::now_ms() - closed_at < 5000) {
        usleep(5 * 1000);
    }
    EXPECT_EQ(code, 0);
    EXPECT_LT(evmod_client::now_ms() - closed_at, 1500);

    evmod::Lines lines;
    (void) evmod::stop(r, &lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

TEST_P(Holds, ShutdownTimeoutEndsLingeringConnections)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.shutdown_timeout = 1000;
    opt.big_response = 64 << 20;

    evmod::Run r = evmod::start(opt, evmod::quit);
    ASSERT_GT(r.port, 0);

    Knocker knocker(r.port);

    /* one idle, one waiting to write to a client that does not read */
    int idle = evmod_client::connect_to(r.port);
    int slow = evmod_client::connect_to(r.port);
    ASSERT_NE(idle, -1);
    ASSERT_NE(slow, -1);
    ASSERT_TRUE(evmod_client::echo(idle, "hello", 5000));
    ASSERT_EQ(send(slow, "B", 1, 0), 1);
    usleep(200 * 1000);

    long long quit_at = evmod_client::now_ms();
    evmod::signal_stop(r);

    int code = -1;
    while (!evmod::exited(r, &code) &&
           evmod_client::now_ms() - quit_at < 8000) {
        usleep(5 * 1000);
    }
    long long took = evmod_client::now_ms() - quit_at;
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_TRUE(evmod_client::closed_by_peer(idle, 2000));

    close(idle);
    close(slow);

    evmod::Lines lines;
    (void) evmod::stop(r, &lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

/* a worker with nothing to watch (its listeners closed): steps until told */
int
nothing_to_watch(evmod::Child *ch)
{
    trv_close_listening_sockets(&ch->cycle);

    long long limit = evmod_client::now_ms() + 20000;
    while (!evmod_client::readable(ch->stop_r) &&
           evmod_client::now_ms() < limit) {
        trv_process_events_and_timers(&ch->cycle);
    }
    return 0;
}

TEST_P(Holds, AWorkerWithNothingToWatchSleepsUntilItsTimers)
{
    evmod::Options opt;
    opt.method = GetParam();

    evmod::Run r = evmod::start(opt, nothing_to_watch);
    ASSERT_GT(r.port, 0);

    usleep(200 * 1000);
    EXPECT_LT(cpu_over(r.pid, 2000), 100);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Methods, Holds,
                         ::testing::Values(evmod::SELECT, evmod::POLL,
                                           evmod::IOCP),
                         [](const ::testing::TestParamInfo<Method> &info) {
                             return std::string(evmod::method_name(info.param));
                         });

} // namespace
