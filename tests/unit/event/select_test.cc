#include "event/evmod_harness.h"

#include <gtest/gtest.h>

/* The select method's limit of 1024 sockets per set. */

namespace {

/*
 * Past 1024 read events a connection cannot be registered: it is refused
 * with the message and closed, and the ones already registered, and later
 * ones once there is room again, are still served.
 */
TEST(Select, MoreThan1024DescriptorsKeepsServing)
{
    evmod::Options opt;
    opt.method = evmod::SELECT;
    opt.connections = 1200;

    evmod::Run r = evmod::start(opt);
    ASSERT_GT(r.port, 0);

    std::vector<int> fds;
    for (int i = 0; i < 1100; i++) {
        int fd = evmod_client::connect_to(r.port);
        if (fd == -1) {
            break;
        }
        fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), 1100u);

    /* the listening socket holds one place: the last ones are refused */
    EXPECT_TRUE(evmod_client::closed_by_peer(fds.back(), 5000));

    int ok = 0;
    for (int i = 0; i < 50; i++) {
        ok += evmod_client::echo(fds[i], "still here", 5000);
    }
    EXPECT_EQ(ok, 50);

    evmod_client::close_all(fds);

    /* closed connections leave the set, so there is room again */
    bool served = false;
    for (int i = 0; i < 20 && !served; i++) {
        served = evmod_client::served(r.port, 1000);
    }
    EXPECT_TRUE(served);

    evmod::Lines lines;
    EXPECT_EQ(evmod::stop(r, &lines), 0);
    EXPECT_GE(evmod::count_lines(lines, TRV_LOG_ERR,
                                 "maximum number of descriptors supported by "
                                 "select() is 1024"),
              1);
    EXPECT_EQ(evmod::count_lines(lines, TRV_LOG_CRIT), 0) << evmod::dump(lines);
}

} // namespace
