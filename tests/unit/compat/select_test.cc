/* select with the Windows fd_set: layout, macros, readiness and errors. */

#include "net_test_util.h"

#include <sys/resource.h>

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

TEST(Select, FdSetMacrosKeepTheWindowsLayout)
{
    // The Windows fd_set is a counted list of sockets, not a bitmap indexed by descriptor, so the
    // checks can look at positions in fd_array.
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(set.fd_count, 0u);
    static_assert(FD_SETSIZE == 1024, "the host's size, as the server sets");
    // The array starts one SOCKET width into the structure, so the count together with its padding
    // fills exactly one slot.
    static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET),
                  "a count, then the sockets");

    // Adding 7, 3, 7 and 2000 gives a count of 3 with 7 at index 0 and 3 at index 1: insertion
    // order is kept, and a socket value above FD_SETSIZE is still a valid member.
    FD_SET(7, &set);
    FD_SET(3, &set);
    FD_SET(7, &set); /* once only */
    FD_SET(2000, &set);
    ASSERT_EQ(set.fd_count, 3u);
    EXPECT_EQ(set.fd_array[0], (SOCKET) 7);
    EXPECT_EQ(set.fd_array[1], (SOCKET) 3);
    EXPECT_TRUE(FD_ISSET(2000, &set));
    EXPECT_FALSE(FD_ISSET(4, &set));

    FD_CLR(7, &set); /* the others keep their order */
    ASSERT_EQ(set.fd_count, 2u);
    EXPECT_EQ(set.fd_array[0], (SOCKET) 3);
    EXPECT_EQ(set.fd_array[1], (SOCKET) 2000);
    // Clearing a socket that is not in the set must leave the count alone.
    FD_CLR(5, &set);
    EXPECT_EQ(set.fd_count, 2u);

    // The set already holds 3 and 2000, so 1022 places are free. The loop offers 1034 values, one
    // of them the duplicate 3, and the last 11 must be dropped without writing past the array.
    for (SOCKET s = 0; s < FD_SETSIZE + 10; s++) {
        FD_SET(s, &set);
    }
    EXPECT_EQ(set.fd_count,
              (unsigned) FD_SETSIZE); /* a full set takes no more */
}

TEST(Select, EmptySetsAreRefused)
{
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    timeval tv = {0, 1000};

    EXPECT_EQ(select(0, nullptr, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(select(0, &r, &w, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A null timeout means waiting without limit, so a select that did not refuse the empty set
    // would hang here instead of failing.
    EXPECT_EQ(select(0, &r, nullptr, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(Select, SetsAreRewrittenToTheReadySockets)
{
    int a, b;
    ASSERT_TRUE(host::tcp_pair(&a, &b));

    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(a, &r);
    FD_SET(b, &r);
    FD_SET(a, &w);
    FD_SET(a, &e);
    // Winsock ignores the first argument of select, so 0 is passed throughout. A zero timeout
    // polls once and returns.
    timeval tv = {0, 0};

    /* nothing to read yet: only the write set holds a */
    EXPECT_EQ(select(0, &r, &w, &e, &tv), 1);
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_EQ(e.fd_count, 0u);
    ASSERT_EQ(w.fd_count, 1u);
    EXPECT_EQ(w.fd_array[0], (SOCKET) a);

    ASSERT_TRUE(host::send_all(a, "x"));
    // The previous call rewrote the sets to its results, so they have to be filled again before
    // they are used as input.
    FD_ZERO(&r);
    FD_SET(a, &r);
    FD_SET(b, &r);
    FD_ZERO(&w);
    FD_SET(b, &w);
    tv = {2, 0};
    /* one per set that holds a ready socket */
    EXPECT_EQ(select(0, &r, &w, nullptr, &tv), 2);
    // Socket b is counted twice, once as readable and once as writable, which makes the total of 2
    // out of a single ready socket.
    ASSERT_EQ(r.fd_count, 1u);
    EXPECT_EQ(r.fd_array[0], (SOCKET) b);
    ASSERT_EQ(w.fd_count, 1u);

    /* the peer's close makes the socket readable (recv gives 0) */
    close(b);
    FD_ZERO(&r);
    FD_SET(a, &r);
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
    close(a);
}

/*
 * An except set that repeats the write set (as the event loop passes it)
 * shares the write set's poll entries: the sets come back as when each is
 * asked alone.  Sockets: readable and writable; writable with urgent data
 * pending; a refused connect; a writer whose peer takes nothing more.
 */
TEST(Select, ExceptSetRepeatingTheWriteSetGivesTheSameSets)
{
    // The sockets under test are a, c, refused and x; b, d and y are their peers and only bring
    // about the wanted states.
    int a, b, c, d, x, y;
    ASSERT_TRUE(host::tcp_pair(&a, &b));
    ASSERT_TRUE(host::tcp_pair(&c, &d));
    ASSERT_TRUE(host::tcp_pair(&x, &y));

    ASSERT_TRUE(host::send_all(b, "data"));
    ASSERT_TRUE(host::send_oob(d, '!'));

    int refused = host::tcp_socket();
    host::set_nonblocking(refused, true);
    int rc = host::start_connect(refused, host::closed_port());
    // A loopback refusal may be reported by the connect call itself or only later, so both
    // outcomes are accepted.
    ASSERT_TRUE(rc == EINPROGRESS || rc == ECONNREFUSED) << rc;

    // The socket must be non-blocking so that the filling loop ends when the buffers are full. As
    // y reads nothing, x then stays unwritable; the cap of 4096 blocks of 64 KiB bounds the loop
    // at 256 MiB.
    host::set_nonblocking(x, true);
    char block[65536] = {};
    for (int i = 0; i < 4096 && host::send_some(x, block, sizeof(block)) > 0;
         i++) {
    }

    const SOCKET all[] = {(SOCKET) a, (SOCKET) c, (SOCKET) refused, (SOCKET) x};

    /* the states have settled: the data, urgent byte and refusal are seen */
    fd_set ra;
    FD_ZERO(&ra);
    FD_SET(a, &ra);
    timeval wait = {5, 0};
    // These waits, of up to 5 seconds each, come before the polls with a zero timeout below, which
    // would otherwise race with the delivery of the events.
    ASSERT_EQ(select(0, &ra, nullptr, nullptr, &wait), 1);
    for (SOCKET s : {(SOCKET) c, (SOCKET) refused}) {
        fd_set e;
        FD_ZERO(&e);
        FD_SET(s, &e);
        timeval tv = {5, 0};
        ASSERT_EQ(select(0, nullptr, nullptr, &e, &tv), 1);
    }

    auto fill = [&](fd_set *set, bool reverse) {
        FD_ZERO(set);
        for (size_t i = 0; i < 4; i++) {
            // Reversed, the order is x, refused, c, a: the same members as the write set, but no
            // longer the same list position by position.
            FD_SET(all[reverse ? 3 - i : i], set);
        }
    };
    // Sorting lets sets be compared by membership, since a reversed input may come back in another
    // order.
    auto sorted = [](const fd_set &set) {
        std::vector<SOCKET> v(set.fd_array, set.fd_array + set.fd_count);
        std::sort(v.begin(), v.end());
        return v;
    };

    /* each set alone */
    fd_set w_alone, e_alone;
    fill(&w_alone, false);
    fill(&e_alone, false);
    timeval tv = {0, 0};
    // These two results are the reference for the combined calls below.
    int w_n = select(0, nullptr, &w_alone, nullptr, &tv);
    int e_n = select(0, nullptr, nullptr, &e_alone, &tv);
    ASSERT_EQ(w_n, 2); /* a and c */
    ASSERT_EQ(e_n, 2); /* c and refused */

    struct Case {
        const char *name;
        bool with_read;
        bool except_reversed;
    } cases[] = {
        {"shared entries", false, false},
        {"shared entries after a read set", true, false},
        {"separate entries (other order)", true, true},
    };

    for (const Case &k : cases) {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_SET(a, &r);
        fill(&w, false);
        fill(&e, k.except_reversed);
        int n = select(0, k.with_read ? &r : nullptr, &w, &e, &tv);
        // Socket c is in both results and counts once for each, so the total is 2 + 2 = 4, or 5
        // when the read set with a is passed too.
        EXPECT_EQ(n, w_n + e_n + (k.with_read ? 1 : 0)) << k.name;
        EXPECT_EQ(sorted(w), sorted(w_alone)) << k.name;
        EXPECT_EQ(sorted(e), sorted(e_alone)) << k.name;
        if (!k.except_reversed) {
            /* a set keeps the order of its sockets */
            EXPECT_EQ(std::vector<SOCKET>(w.fd_array, w.fd_array + w.fd_count),
                      std::vector<SOCKET>(w_alone.fd_array,
                                          w_alone.fd_array + w_alone.fd_count))
                << k.name;
        }
    }

    for (int fd : {a, b, c, d, x, y, refused}) {
        close(fd);
    }
}

/* a reset from the peer makes the socket readable (recv gives 10054) */
TEST(Select, PeerResetMakesTheSocketReadable)
{
    int a, b;
    ASSERT_TRUE(host::tcp_pair(&a, &b));
    host::reset_close(b);

    fd_set r;
    FD_ZERO(&r);
    FD_SET(a, &r);
    // Up to two seconds are allowed for the reset to arrive; select returns as soon as it does.
    timeval tv = {2, 0};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(r.fd_count, 1u);
    EXPECT_EQ(r.fd_array[0], (SOCKET) a);
    close(a);
}

TEST(Select, TimesOutWithEmptiedSets)
{
    int a, b;
    ASSERT_TRUE(host::tcp_pair(&a, &b));
    fd_set r;
    FD_ZERO(&r);
    FD_SET(a, &r);
    // The timeout is 80 ms. The lower bound of 75 below leaves some room for clock granularity,
    // and the wide upper bound tolerates a busy machine.
    timeval tv = {0, 80 * 1000};

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 0);
    long ms = host::elapsed_ms(start);
    EXPECT_GE(ms, 75);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(r.fd_count, 0u);
    close(a);
    close(b);
}

TEST(Select, ConnectOutcomeGoesToWriteOrExceptSet)
{
    struct {
        const char *name;
        bool refused;
    } cases[] = {{"accepted", false}, {"refused", true}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        // A value of -1 records that there is no listener, so the cleanup at the end has nothing
        // to close for it.
        int l = c.refused ? -1 : host::tcp_listener(&port);
        if (c.refused) {
            port = host::closed_port();
        }

        int s = host::tcp_socket();
        host::set_nonblocking(s, true);
        int rc = host::start_connect(s, port);
        ASSERT_TRUE(rc == 0 || rc == EINPROGRESS || rc == ECONNREFUSED) << rc;

        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(s, &w);
        FD_SET(s, &e);
        timeval tv = {5, 0};
        // The listener never calls accept: the kernel completes the handshake through the backlog,
        // and that alone makes s writable. The total of 1 shows that the outcome lands in exactly
        // one of the two sets.
        EXPECT_EQ(select(0, nullptr, &w, &e, &tv), 1);
        EXPECT_EQ(w.fd_count, c.refused ? 0u : 1u);
        EXPECT_EQ(e.fd_count, c.refused ? 1u : 0u);

        close(s);
        if (l >= 0) {
            close(l);
        }
    }
}

TEST(Select, DescriptorsAbove1023Work)
{
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2100) {
        rlimit more = rl;
        // The soft limit can be raised no further than the hard one. With a hard limit of 1024 it
        // stays there, and the duplication below fails and leads to the skip.
        more.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &more);
    }
    int a, b;
    ASSERT_TRUE(host::tcp_pair(&a, &b));
    // F_DUPFD_CLOEXEC gives the lowest free descriptor from 2000 up, beyond the 0 to 1023 that a
    // host bitmap of FD_SETSIZE bits could hold.
    int high = fcntl(a, F_DUPFD_CLOEXEC, 2000);
    if (high < 0) {
        close(a);
        close(b);
        setrlimit(RLIMIT_NOFILE, &rl);
        GTEST_SKIP() << "no descriptor above 2000 allowed";
    }
    // The connection lives on through the duplicate, so closing the low descriptor does not end
    // it.
    close(a);

    fd_set r;
    FD_ZERO(&r);
    FD_SET(high, &r);
    timeval tv = {0, 0};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 0);

    ASSERT_TRUE(host::send_all(b, "x"));
    FD_ZERO(&r);
    FD_SET(high, &r);
    tv = {2, 0};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(r.fd_count, 1u);
    EXPECT_EQ(r.fd_array[0], (SOCKET) high);

    close(high);
    close(b);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(Select, ClosedSocketIsNotASocket)
{
    int a, b;
    ASSERT_TRUE(host::tcp_pair(&a, &b));
    close(b);

    fd_set r;
    FD_ZERO(&r);
    FD_SET(a, &r);
    FD_SET(b, &r);
    timeval tv = {0, 0};
    // The peer's close has made a readable, yet one invalid entry fails the whole call instead of
    // a being reported.
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(r.fd_count, 2u); /* left as given */
    close(a);
}

} // namespace
