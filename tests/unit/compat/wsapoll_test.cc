/* WSAPoll as the server finds it in ws2_32.dll: Windows bits in and out. */

#include "net_test_util.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace {

typedef int(WSAAPI *wsapoll_pt)(LPWSAPOLLFD, ULONG, INT);

// The host's own poll header uses the same names with other values. If those were picked up, the
// tests would build and compare the wrong bits, so the build stops here instead.
static_assert(POLLRDNORM == 0x100 && POLLRDBAND == 0x200 && POLLIN == 0x300 &&
                  POLLPRI == 0x400 && POLLWRNORM == 0x10 && POLLOUT == 0x10 &&
                  POLLWRBAND == 0x20 && POLLERR == 0x1 && POLLHUP == 0x2 &&
                  POLLNVAL == 0x4,
              "the Windows values");

// Gives each test a connected TCP pair and the looked-up WSAPoll. Tests poll a_ and use b_ as the
// peer. A test that closes either end itself must set it to -1, or TearDown closes that number a
// second time.
class WSAPollTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        poll_ = reinterpret_cast<wsapoll_pt>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));
        ASSERT_NE(poll_, nullptr);
        ASSERT_TRUE(host::tcp_pair(&a_, &b_));
    }
    void TearDown() override
    {
        if (a_ >= 0) {
            close(a_);
        }
        if (b_ >= 0) {
            close(b_);
        }
    }

    /* revents of one entry for a, after a wait of at most ms */
    SHORT poll_a(SHORT events, int ms, int *rc = nullptr)
    {
        // revents starts with stray bits, so a result of 0 proves that the call cleared the field
        // and did not just leave it alone.
        WSAPOLLFD fd = {(SOCKET) a_, events, (SHORT) 0x7777};
        int n = poll_(&fd, 1, ms);
        if (rc != nullptr) {
            *rc = n;
        }
        return fd.revents;
    }

    wsapoll_pt poll_ = nullptr;
    int a_ = -1, b_ = -1;
};

TEST_F(WSAPollTest, ReadinessInWindowsBits)
{
    int rc;
    // POLLOUT and POLLWRNORM are the same bit, and with nothing received the read half of the
    // request stays out of the answer.
    EXPECT_EQ(poll_a(POLLIN | POLLOUT, 0, &rc), POLLWRNORM);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(poll_a(POLLIN, 0, &rc), 0); /* revents cleared */
    EXPECT_EQ(rc, 0);

    ASSERT_TRUE(host::send_all(b_, "data"));
    // POLLIN asks for both normal and band data, 0x300; ordinary data answers with 0x100 alone.
    EXPECT_EQ(poll_a(POLLIN, 2000), POLLRDNORM);
    EXPECT_EQ(poll_a(POLLRDNORM | POLLWRNORM, 0), POLLRDNORM | POLLWRNORM);
    EXPECT_EQ(poll_a(POLLWRBAND, 0), POLLWRBAND);

    /* urgent data is the band */
    EXPECT_EQ(host::recv_exact(a_, 4), "data");
    ASSERT_TRUE(host::send_oob(b_, '!'));
    EXPECT_EQ(poll_a(POLLRDBAND, 2000), POLLRDBAND);
}

/*
 * Every combination of the four request bits, in two states of the socket:
 * writable only, then readable, band-readable and writable.  Exactly the
 * requested bits that are ready come back, and nothing else.
 */
TEST_F(WSAPollTest, EveryRequestCombination)
{
    // The position here is the bit number in m below: m = 5 asks for POLLRDNORM and POLLWRNORM.
    const SHORT bits[] = {POLLRDNORM, POLLRDBAND, POLLWRNORM, POLLWRBAND};

    struct State {
        const char *name;
        SHORT ready;
    } states[] = {
        {"writable", POLLWRNORM | POLLWRBAND},
        {"readable, band and writable",
         POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLWRBAND},
    };

    // The writable state has to come first, because what is sent for the second one stays unread.
    for (const State &st : states) {
        if (st.ready & POLLRDBAND) {
            ASSERT_TRUE(host::send_all(b_, "data"));
            ASSERT_TRUE(host::send_oob(b_, '!'));
            // Waiting here until both kinds of data have arrived lets the loop below poll with no
            // wait and still get a fixed answer.
            ASSERT_EQ(poll_a(POLLRDBAND, 2000), POLLRDBAND);
            ASSERT_EQ(poll_a(POLLRDNORM, 2000), POLLRDNORM);
        }

        for (unsigned m = 1; m < 16; m++) {
            SHORT ev = 0;
            for (unsigned b = 0; b < 4; b++) {
                if (m & (1u << b)) {
                    ev |= bits[b];
                }
            }
            int rc;
            // In the writable state m = 5 leaves POLLWRNORM and a count of 1, while m = 3 asks
            // only for reading and leaves 0 and a count of 0.
            SHORT want = (SHORT) (ev & st.ready);
            EXPECT_EQ(poll_a(ev, 0, &rc), want)
                << st.name << ", events " << std::hex << ev;
            // The return value counts entries, not bits, so it stays 1 even when several bits are
            // ready.
            EXPECT_EQ(rc, want != 0 ? 1 : 0)
                << st.name << ", events " << std::hex << ev;
        }
    }
}

TEST_F(WSAPollTest, HalfCloseIsReadableNeverAHangUp)
{
    ASSERT_EQ(shutdown(b_, SHUT_WR), 0);

    /* the end of the stream is for readers; a writer is not woken */
    EXPECT_EQ(poll_a(POLLRDNORM, 2000), POLLRDNORM);
    int rc;
    EXPECT_EQ(poll_a(POLLRDNORM | POLLWRNORM, 0), POLLRDNORM | POLLWRNORM);
    EXPECT_EQ(poll_a(POLLWRNORM, 0, &rc), POLLWRNORM);
    EXPECT_EQ(rc, 1);

    /* while the socket cannot take more, waiting to write waits */
    host::set_nonblocking(a_, true);
    char block[65536] = {};
    for (int i = 0; i < 4096 && host::send_some(a_, block, sizeof(block)) > 0;
         i++) {
    }
    // The end of the stream is still pending on a_, yet a poll that asks only for room has to time
    // out.
    EXPECT_EQ(poll_a(POLLWRNORM, 100, &rc), 0);
    EXPECT_EQ(rc, 0);
}

TEST_F(WSAPollTest, HangUpAndErrorsAreReportedUnasked)
{
    close(b_);
    b_ = -1;
    // From this side a full close looks like a half close: readable, with no hang-up bit.
    SHORT r = poll_a(POLLRDNORM, 2000);
    EXPECT_EQ(r, POLLRDNORM);

    /* writing to the closed peer brings its reset */
    r = 0;
    // The first write can succeed locally, since the reset comes back later. Sending and polling
    // repeat up to 200 times, 10 ms each, until the error shows.
    for (int i = 0; i < 200 && !(r & POLLERR); i++) {
        host::send_some(a_, "x", 1);
        r = poll_a(POLLWRNORM, 10);
    }
    EXPECT_TRUE(r & POLLERR);
    EXPECT_TRUE(r & POLLHUP);

    // The number is kept to poll a descriptor that is no longer open. This counts as an entry with
    // POLLNVAL, not as a failed call, and holds only if nothing reuses the number in between.
    int closed = a_;
    close(a_);
    a_ = -1;
    WSAPOLLFD fd = {(SOCKET) closed, POLLRDNORM, 0};
    EXPECT_EQ(poll_(&fd, 1, 0), 1);
    EXPECT_EQ(fd.revents, POLLNVAL);
}

TEST_F(WSAPollTest, RefusedConnectIsAnError)
{
    int s = host::tcp_socket();
    host::set_nonblocking(s, true);
    int rc = host::start_connect(s, host::closed_port());
    // A refusal may be known at once or still be on its way; the poll below has to report it in
    // both cases.
    ASSERT_TRUE(rc == EINPROGRESS || rc == ECONNREFUSED) << rc;

    WSAPOLLFD fd = {(SOCKET) s, POLLWRNORM, 0};
    EXPECT_EQ(poll_(&fd, 1, 5000), 1);
    EXPECT_TRUE(fd.revents & (POLLERR | POLLHUP));
    close(s);
}

TEST_F(WSAPollTest, BadArgumentsAreRefused)
{
    // The last case has a valid request but no entries; the other two ask for bits that cannot be
    // requested.
    struct {
        SHORT events;
        ULONG count;
        int error;
    } cases[] = {
        {POLLPRI, 1, WSAEINVAL},
        {POLLERR, 1, WSAEINVAL},
        {POLLRDNORM, 0, WSAEINVAL},
    };
    for (const auto &c : cases) {
        WSAPOLLFD fd = {(SOCKET) a_, c.events, 0};
        EXPECT_EQ(poll_(&fd, c.count, 0), SOCKET_ERROR) << c.events;
        EXPECT_EQ(WSAGetLastError(), c.error) << c.events;
    }
    // A null array with a count of 1 is a bad pointer and has its own error, unlike the cases
    // above.
    EXPECT_EQ(poll_(nullptr, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

} // namespace
