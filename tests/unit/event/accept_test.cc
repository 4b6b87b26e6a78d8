#include "event/evmod_harness.h"

#include <gtest/gtest.h>

/* accept() under the readiness methods. */

namespace {

using evmod::Method;

class Accept : public ::testing::TestWithParam<Method> {};

/*
 * Running out of descriptors logs the failure at crit, stops accepting
 * for accept_mutex_delay (500 ms) instead of spinning on the listener, and
 * then accepts the connections that waited.
 */
TEST_P(Accept, DescriptorExhaustionBacksOffAndResumes)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.spare_fds = 4;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    std::vector<int> fds;
    for (int i = 0; i < 16; i++) {
        int fd = evmod_client::connect_to(r.port);
        ASSERT_NE(fd, -1);
        fds.push_back(fd);
    }

    /* four descriptors to spare: the first four are served... */
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(evmod_client::echo(fds[i], "first", 3000)) << i;
    }
    long long start = evmod_client::now_ms();

    /* ...the fifth is not, while the server backs off */
    EXPECT_FALSE(evmod_client::echo(fds[4], "too many", 200));

    for (int i = 0; i < 4; i++) {
        close(fds[i]);
    }

    EXPECT_TRUE(evmod_client::echo(fds[5], "waited", 4000));
    long long resumed = evmod_client::now_ms() - start;

    for (int i = 4; i < 16; i++) {
        close(fds[i]);
    }

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);

    EXPECT_GE(
        evmod::count_lines(lines, TRV_LOG_CRIT, "accept() failed (10024:"), 1)
        << evmod::dump(lines);
    EXPECT_GE(resumed, 350);
    EXPECT_LT(resumed, 3000);
}

TEST_P(Accept, MultiAcceptServesEveryone)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.multi_accept = 1;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    EXPECT_EQ(evmod_client::echo_many(r.port, 50, 5000), 50);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

INSTANTIATE_TEST_SUITE_P(Readiness, Accept,
                         ::testing::Values(evmod::SELECT, evmod::POLL),
                         [](const ::testing::TestParamInfo<Method> &info) {
                             return std::string(evmod::method_name(info.param));
                         });

} // namespace

namespace {

/* datagrams on a datagram listener: nothing tries to accept them */
int
datagram_listener(evmod::Child *ch)
{
    if (!evmod_client::send_udp(ch->udp_port, "a datagram")) {
        return 60;
    }

    long long until = evmod_client::now_ms() + 300;
    evmod::run_until(
        ch, [until] { return evmod_client::now_ms() >= until; }, 1000);

    return evmod::serve(ch);
}

class DatagramListener : public ::testing::TestWithParam<evmod::Method> {};

TEST_P(DatagramListener, IsNeverRegisteredForAccepting)
{
    evmod::Options opt;
    opt.method = GetParam();
    opt.udp_listener = true;

    evmod::Run r = evmod::start(opt, datagram_listener);
    ASSERT_GT(r.port, 0);

    EXPECT_EQ(evmod_client::echo_many(r.port, 10, 5000), 10);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0) << evmod::dump(lines);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_ERR), 0) << evmod::dump(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, DatagramListener,
    ::testing::Values(evmod::SELECT, evmod::POLL, evmod::IOCP),
    [](const ::testing::TestParamInfo<evmod::Method> &info) {
        return std::string(evmod::method_name(info.param));
    });

} // namespace
