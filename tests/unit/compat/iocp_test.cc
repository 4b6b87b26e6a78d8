/*
 * Completion ports with overlapped socket I/O, used as the server's
 * completion-port method uses them: AcceptEx, zero-byte receives followed
 * by non-blocking reads, overlapped sends, ConnectEx, and the abort of
 * pending operations at close.
 */

#include "net_test_util.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <winsock2.h>
#include <mswsock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr ULONG_PTR KEY_ACCEPT = 0;
constexpr ULONG_PTR KEY_IO = 1;
constexpr DWORD ADDR_LEN = sizeof(sockaddr_in6) + 16;

struct extensions_t {
    LPFN_ACCEPTEX accept_ex = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS sockaddrs = nullptr;
    LPFN_CONNECTEX connect_ex = nullptr;
};

/* The extension functions, fetched as the server does. */
extensions_t
extensions()
{
    extensions_t x;
    GUID ax = WSAID_ACCEPTEX, gs = WSAID_GETACCEPTEXSOCKADDRS,
         cx = WSAID_CONNECTEX;
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    DWORD n;
    WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &ax, sizeof(GUID),
             &x.accept_ex, sizeof(x.accept_ex), &n, nullptr, nullptr);
    WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &gs, sizeof(GUID),
             &x.sockaddrs, sizeof(x.sockaddrs), &n, nullptr, nullptr);
    WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &cx, sizeof(GUID),
             &x.connect_ex, sizeof(x.connect_ex), &n, nullptr, nullptr);
    closesocket(s);
    return x;
}

struct packet_t {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ov;
};

packet_t
wait_packet(HANDLE port, DWORD ms)
{
    packet_t p = {FALSE, 0, 0, 99, nullptr};
    p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ov, ms);
    p.error = p.ok ? 0 : GetLastError();
    return p;
}

bool
associate(SOCKET s, HANDLE port, ULONG_PTR key)
{
    return CreateIoCompletionPort((HANDLE) s, port, key, 0) == port;
}

/* Starts a zero-byte overlapped receive: 0, or the WSA error. */
int
zero_recv(SOCKET s, OVERLAPPED *ov)
{
    WSABUF b = {0, nullptr};
    DWORD flags = 0;
    memset(ov, 0, sizeof(*ov));
    return WSARecv(s, &b, 1, nullptr, &flags, ov, nullptr) == 0
               ? 0
               : WSAGetLastError();
}

/* Waits until s is readable (or the time is up). */
bool
wait_readable(SOCKET s, long ms)
{
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(0, &r, nullptr, nullptr, &tv) == 1;
}

/* A plain non-blocking read: the bytes, "" at the end, "!err" else. */
std::string
plain_read(SOCKET s)
{
    char buf[4096];
    WSABUF b = {sizeof(buf), buf};
    DWORD n = 0, flags = 0;
    if (WSARecv(s, &b, 1, &n, &flags, nullptr, nullptr) != 0) {
        return "!" + std::to_string(WSAGetLastError());
    }
    return std::string(buf, n);
}

class IocpTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port_, nullptr);
        x_ = extensions();
        ASSERT_NE(x_.accept_ex, nullptr);
        ASSERT_NE(x_.sockaddrs, nullptr);
        ASSERT_NE(x_.connect_ex, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(CloseHandle(port_));
    }

    /* A connected pair: a (associated, non-blocking) and b (host). */
    void pair(SOCKET *a, int *b, int buffers = 0)
    {
        int fa;
        ASSERT_TRUE(host::tcp_pair(&fa, b, buffers));
        host::set_timeouts(*b, 5000);
        host::set_nonblocking(fa, true);
        *a = (SOCKET) fa;
        ASSERT_TRUE(associate(*a, port_, KEY_IO));
    }

    /* A listener l and an AcceptEx posted on it into a new socket x
     * (both associated), with out as its buffer (2 * ADDR_LEN), and a
     * client c connecting. */
    void post_accept(SOCKET *l, SOCKET *x, int *c, char *out, OVERLAPPED *ov)
    {
        uint16_t port = 0;
        *l = (SOCKET) host::tcp_listener(&port);
        ASSERT_TRUE(associate(*l, port_, KEY_ACCEPT));
        *x = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED);
        ASSERT_TRUE(associate(*x, port_, KEY_IO));
        DWORD bytes;
        *ov = {};
        ASSERT_FALSE(
            x_.accept_ex(*l, *x, out, 0, ADDR_LEN, ADDR_LEN, &bytes, ov));
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        *c = host::connect_to(port);
        ASSERT_GE(*c, 0);
    }

    HANDLE port_ = nullptr;
    extensions_t x_;
};

TEST_F(IocpTest, PostedPacketsComeBackInOrder)
{
    packet_t p = wait_packet(port_, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, (DWORD) WAIT_TIMEOUT);
    EXPECT_EQ(p.ov, nullptr);

    OVERLAPPED ov[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, 100 + i, 10 + i, &ov[i]));
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
    for (int i = 0; i < 3; i++) {
        p = wait_packet(port_, 1000);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.bytes, (DWORD) (100 + i));
        EXPECT_EQ(p.key, (ULONG_PTR) (10 + i));
        EXPECT_EQ(p.ov, &ov[i]);
    }
    p = wait_packet(port_, 1000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, nullptr);

    auto start = std::chrono::steady_clock::now();
    p = wait_packet(port_, 60);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, (DWORD) WAIT_TIMEOUT);
    EXPECT_GE(host::elapsed_ms(start), 55);

    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *o;
    EXPECT_FALSE(GetQueuedCompletionStatus(nullptr, &bytes, &key, &o, 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostQueuedCompletionStatus(INVALID_HANDLE_VALUE, 0, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

TEST_F(IocpTest, APostWakesAThreadWaitingOnThePort)
{
    OVERLAPPED ov;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostQueuedCompletionStatus(port_, 7, 3, &ov);
    });
    auto start = std::chrono::steady_clock::now();
    packet_t p = wait_packet(port_, 5000);
    poster.join();
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_LT(host::elapsed_ms(start), 2000);
}

TEST(IocpClose, ClosingThePortWakesEveryWaiter)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);

    /* two threads without a time-out: both must come back */
    std::atomic<int> abandoned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&] {
            packet_t p = wait_packet(port, INFINITE);
            if (!p.ok && p.error == ERROR_ABANDONED_WAIT_0 && p.ov == nullptr) {
                abandoned++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(CloseHandle(port));
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(abandoned.load(), 2);
    EXPECT_LT(host::elapsed_ms(start), 2000);
}

/*
 * A thread keeps the port it waited on last: the wait must still see the
 * port's handle closed, by this thread or another, and a value reused by a
 * new port must name the new one.  The wait is checked against the post,
 * which looks the handle up afresh on every call.
 */
TEST(IocpClose, TheWaitSeesAClosedOrReusedPortAsAFreshLookupDoes)
{
    struct case_t {
        const char *name;
        bool other_thread; /* the handle is closed by another thread */
        bool wait_between; /* the thread waits on another port meanwhile */
    };
    const case_t cases[] = {
        {"closed here", false, false},
        {"closed by another thread", true, false},
        {"closed while another port is waited on", false, true},
    };

    /* the wait's outcome on value next to the post's */
    auto both = [](HANDLE value, OVERLAPPED *ov) {
        BOOL posted = PostQueuedCompletionStatus(value, 5, 6, ov);
        DWORD post_error = posted ? 0 : GetLastError();
        packet_t p = wait_packet(value, 0);
        return std::make_tuple(posted, post_error, p);
    };

    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        OVERLAPPED ov;

        HANDLE old =
            CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(old, nullptr);
        auto [posted, post_error, p] = both(old, &ov);
        EXPECT_TRUE(posted);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.ov, &ov);

        if (c.other_thread) {
            std::thread([&] { EXPECT_TRUE(CloseHandle(old)); }).join();
        } else {
            ASSERT_TRUE(CloseHandle(old));
        }

        HANDLE other = nullptr;
        if (c.wait_between) {
            other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(wait_packet(other, 0).error, (DWORD) WAIT_TIMEOUT);
        }

        std::tie(posted, post_error, p) = both(old, &ov);
        EXPECT_FALSE(posted);
        EXPECT_EQ(post_error, (DWORD) ERROR_INVALID_HANDLE);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, post_error);
        EXPECT_EQ(p.ov, nullptr);
        EXPECT_FALSE(CloseHandle(old));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

        /* new ports until one takes the old value (bounded) */
        std::vector<HANDLE> fresh;
        HANDLE reused = nullptr;
        for (int i = 0; i < 64 && reused == nullptr; i++) {
            HANDLE h =
                CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
            ASSERT_NE(h, nullptr);
            if (h == old) {
                reused = h;
            } else {
                fresh.push_back(h);
            }
        }
        ASSERT_EQ(reused, old);

        /* the value now names the new, empty port */
        EXPECT_EQ(wait_packet(reused, 0).error, (DWORD) WAIT_TIMEOUT);
        std::tie(posted, post_error, p) = both(reused, &ov);
        EXPECT_TRUE(posted);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.bytes, 5u);
        EXPECT_EQ(p.key, (ULONG_PTR) 6);
        EXPECT_EQ(p.ov, &ov);

        /* and the wait that follows learns it is closed */
        std::thread waiter([&] {
            packet_t w = wait_packet(reused, INFINITE);
            EXPECT_EQ(w.error, (DWORD) ERROR_ABANDONED_WAIT_0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(CloseHandle(reused));
        waiter.join();
        EXPECT_EQ(wait_packet(reused, 0).error, (DWORD) ERROR_INVALID_HANDLE);

        for (HANDLE h : fresh) {
            EXPECT_TRUE(CloseHandle(h));
        }
        if (other != nullptr) {
            EXPECT_TRUE(CloseHandle(other));
        }
    }
}

TEST_F(IocpTest, AssociationRules)
{
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);

    /* overlapped I/O needs a port */
    OVERLAPPED ov;
    EXPECT_EQ(zero_recv(s, &ov), WSAEINVAL);

    EXPECT_TRUE(associate(s, port_, 5));
    EXPECT_EQ(CreateIoCompletionPort((HANDLE) s, port_, 5, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port_, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(CreateIoCompletionPort((HANDLE) (intptr_t) fds[0], port_, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    close(fds[0]);
    close(fds[1]);

    /* a socket with no port yet gets a new one */
    SOCKET t =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    HANDLE own = CreateIoCompletionPort((HANDLE) t, nullptr, 0, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, port_);
    EXPECT_EQ(closesocket(t), 0);
    EXPECT_TRUE(CloseHandle(own));

    /* a closed socket is no socket, and a new one on its number is free */
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(zero_recv(s, &ov), WSAENOTSOCK);
    SOCKET again =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_EQ(zero_recv(again, &ov), WSAEINVAL);
    EXPECT_TRUE(associate(again, port_, 6));
    EXPECT_EQ(closesocket(again), 0);

    WSABUF b = {0, nullptr};
    DWORD flags = 0;
    EXPECT_EQ(WSARecv(again, &b, 1, nullptr, &flags, &ov,
                      [](DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {}),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
}

TEST_F(IocpTest, ZeroByteReceiveCompletesWhenTheSocketIsReadable)
{
    enum action_e { SEND, CLOSE, RESET, SEND_BEFORE };
    struct {
        const char *name;
        action_e action;
        BOOL ok;
        DWORD error;
        const char *then; /* what a plain read gives afterwards */
    } cases[] = {
        {"data", SEND, TRUE, 0, "hi"},
        {"end of stream", CLOSE, TRUE, 0, ""},
        {"reset", RESET, FALSE, WSAECONNRESET, nullptr},
        {"data already there", SEND_BEFORE, TRUE, 0, "hi"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET a;
        int b;
        ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

        OVERLAPPED ov;
        if (c.action == SEND_BEFORE) {
            ASSERT_TRUE(host::send_all(b, "hi"));
            ASSERT_TRUE(wait_readable(a, 5000));
        }
        /* always left to the port, even when it could finish now */
        EXPECT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
        EXPECT_EQ(ov.Internal, (ULONG_PTR) STATUS_PENDING);
        if (c.action != SEND_BEFORE) {
            EXPECT_EQ(wait_packet(port_, 0).error, (DWORD) WAIT_TIMEOUT);
        }
        if (c.action == SEND) {
            ASSERT_TRUE(host::send_all(b, "hi"));
        } else if (c.action == CLOSE) {
            close(b);
        } else if (c.action == RESET) {
            host::reset_close(b);
        }

        packet_t p = wait_packet(port_, 5000);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.ov, &ov);
        EXPECT_EQ(p.key, KEY_IO);
        EXPECT_EQ(p.bytes, 0u);
        EXPECT_EQ(ov.Internal, (ULONG_PTR) c.error);
        if (c.then != nullptr) {
            EXPECT_EQ(plain_read(a), c.then);
        }

        EXPECT_EQ(closesocket(a), 0);
        if (c.action == SEND || c.action == SEND_BEFORE) {
            close(b);
        }
    }
}

/* A receive whose buffers are all empty, one or more than an op keeps
 * inline, waits for readiness like the single empty one and reads nothing. */
TEST_F(IocpTest, ZeroByteReceiveOfSeveralEmptyBuffersWaitsForData)
{
    for (DWORD n : {1u, 2u, 7u}) {
        SCOPED_TRACE(n);
        SOCKET a;
        int b;
        ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

        char unused[8];
        std::vector<WSABUF> bufs(n, WSABUF{0, unused});
        OVERLAPPED ov = {};
        DWORD flags = 0;
        EXPECT_EQ(WSARecv(a, bufs.data(), n, nullptr, &flags, &ov, nullptr),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        EXPECT_EQ(wait_packet(port_, 0).error, (DWORD) WAIT_TIMEOUT);

        ASSERT_TRUE(host::send_all(b, "hi"));
        packet_t p = wait_packet(port_, 5000);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.ov, &ov);
        EXPECT_EQ(p.bytes, 0u);
        EXPECT_EQ(plain_read(a), "hi");

        EXPECT_EQ(closesocket(a), 0);
        close(b);
    }
}

TEST_F(IocpTest, OverlappedReceiveFillsTheBufferAtCompletion)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

    std::vector<char> buf(16, '.');
    WSABUF wb[2] = {{2, buf.data()}, {8, buf.data() + 8}};
    DWORD flags = 0;
    OVERLAPPED ov = {};
    ASSERT_EQ(WSARecv(a, wb, 2, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(std::string(buf.data(), 16), "................");

    ASSERT_TRUE(host::send_all(b, "abcdef"));
    packet_t p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, 6u);
    EXPECT_EQ(ov.InternalHigh, 6u);
    EXPECT_EQ(std::string(buf.data(), 16), "ab......cdef....");

    /* data already there: the call succeeds and the packet still comes */
    ASSERT_TRUE(host::send_all(b, "xyz"));
    ASSERT_TRUE(wait_readable(a, 5000));
    DWORD n = 0;
    memset(&ov, 0, sizeof(ov));
    EXPECT_EQ(WSARecv(a, wb, 1, &n, &flags, &ov, nullptr), 0);
    EXPECT_EQ(n, 2u);
    p = wait_packet(port_, 0);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.bytes, 2u);
    EXPECT_EQ(plain_read(a), "z");

    EXPECT_EQ(closesocket(a), 0);
    close(b);
}

TEST_F(IocpTest, PlainCallsFollowTheSocketsMode)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

    EXPECT_EQ(plain_read(a), "!" + std::to_string(WSAEWOULDBLOCK));

    char out[] = "hello";
    WSABUF sb[2] = {{2, out}, {3, out + 2}};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(a, sb, 2, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(host::recv_exact(b, 5), "hello");

    ASSERT_TRUE(host::send_all(b, "xyz"));
    ASSERT_TRUE(wait_readable(a, 5000));
    char in[8];
    WSABUF rb = {sizeof(in), in};
    DWORD n = 0, flags = MSG_PEEK;
    EXPECT_EQ(WSARecv(a, &rb, 1, &n, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(plain_read(a), "xyz"); /* the peek left it there */

    close(b);
    ASSERT_TRUE(wait_readable(a, 5000));
    EXPECT_EQ(plain_read(a), "");
    EXPECT_EQ(closesocket(a), 0);

    /* a datagram larger than the buffer */
    int u, v;
    ASSERT_TRUE(host::udp_pair(&u, &v));
    ASSERT_TRUE(host::send_all(v, "0123456789"));
    host::set_timeouts(u, 5000);
    rb.len = 4;
    flags = 0;
    EXPECT_EQ(WSARecv((SOCKET) u, &rb, 1, &n, &flags, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(in, 4), "0123");
    close(u);
    close(v);
}

/* Each receive flag, alone and together, reaches the socket as asked. */
TEST_F(IocpTest, ReceiveFlagsReachTheSocket)
{
    struct {
        const char *name;
        DWORD flags;
        bool later;        /* "def" comes 50 ms after "abc", no urgent byte */
        std::string got;   /* what the receive takes */
        std::string after; /* what a plain read then takes */
    } cases[] = {
        {"none", 0, false, "abc", "!" + std::to_string(WSAEWOULDBLOCK)},
        {"peek", MSG_PEEK, false, "abc", "abc"},
        {"urgent", MSG_OOB, false, "!", "abc"},
        {"urgent peek", MSG_OOB | MSG_PEEK, false, "!", "abc"},
        {"none, data in two parts", 0, true, "abc", "def"},
        {"wait for all", MSG_WAITALL, true, "abcdef", "!"},
        {"wait for all, peek", MSG_WAITALL | MSG_PEEK, true, "abcdef",
         "abcdef"},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        SOCKET a;
        int b;
        ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
        ASSERT_TRUE(host::send_all(b, "abc"));
        std::thread later;
        if (t.later) {
            /* blocking, so that waiting for all has something to wait for */
            host::set_nonblocking((int) a, false);
            host::set_timeouts((int) a, 5000);
            later = std::thread([b] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                host::send_all(b, "def");
            });
        } else {
            ASSERT_TRUE(host::send_oob(b, '!'));
            ASSERT_TRUE(host::wait_epoll_event((int) a, EPOLLPRI, 5000));
        }

        char in[6];
        WSABUF rb = {sizeof(in), in};
        DWORD n = 0, flags = t.flags;
        EXPECT_EQ(WSARecv(a, &rb, 1, &n, &flags, nullptr, nullptr), 0);
        EXPECT_EQ(std::string(in, n), t.got);
        if (later.joinable()) {
            later.join();
            host::set_nonblocking((int) a, true);
            if (t.after != "!") {
                ASSERT_TRUE(wait_readable(a, 5000));
            }
        }
        std::string rest = plain_read(a);
        if (t.after == "!") {
            EXPECT_EQ(rest, "!" + std::to_string(WSAEWOULDBLOCK));
        } else {
            EXPECT_EQ(rest, t.after);
        }

        EXPECT_EQ(closesocket(a), 0);
        close(b);
    }
}

TEST_F(IocpTest, SendCopiesWhatTheSocketCannotTakeYet)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b, 8192));

    constexpr size_t SIZE = 1 << 20;
    std::string expect(SIZE, '\0');
    for (size_t i = 0; i < SIZE; i++) {
        expect[i] = (char) ('a' + i % 23);
    }

    /* the caller's memory is gone as soon as the calls return */
    auto *big = static_cast<char *>(malloc(SIZE));
    memcpy(big, expect.data(), SIZE);
    WSABUF wb = {(ULONG) SIZE, big};
    OVERLAPPED ov1 = {}, ov2 = {};
    ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &ov1, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    memset(big, 0xee, SIZE);
    free(big);

    char tail[] = "TAIL";
    wb = {4, tail};
    /* queued behind the first, never overtaking it */
    ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &ov2, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    memcpy(tail, "XXXX", 4);

    std::string got;
    std::vector<packet_t> packets;
    std::vector<char> buf(1 << 16);
    auto start = std::chrono::steady_clock::now();
    while ((packets.size() < 2 || got.size() < SIZE + 4) &&
           host::elapsed_ms(start) < 20000) {
        ssize_t r;
        size_t before = got.size();
        while ((r = host::recv_some(b, buf.data(), buf.size())) > 0) {
            got.append(buf.data(), (size_t) r);
        }
        /* the port moves the rest along while it is asked */
        packet_t p = wait_packet(port_, got.size() > before ? 0 : 1);
        if (p.ov != nullptr) {
            packets.push_back(p);
        }
    }

    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[0].ok);
    EXPECT_EQ(packets[0].ov, &ov1);
    EXPECT_EQ(packets[0].bytes, (DWORD) SIZE);
    EXPECT_EQ(packets[1].ov, &ov2);
    EXPECT_EQ(packets[1].bytes, 4u);
    ASSERT_EQ(got.size(), SIZE + 4);
    EXPECT_TRUE(got.compare(0, SIZE, expect) == 0);
    EXPECT_EQ(got.substr(SIZE), "TAIL");

    EXPECT_EQ(closesocket(a), 0);
    close(b);
}

TEST_F(IocpTest, CompletionsAtOnceDoNotStarveOtherSockets)
{
    SOCKET a, c;
    int b, d;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
    ASSERT_NO_FATAL_FAILURE(pair(&c, &d));

    OVERLAPPED rov, wov;
    ASSERT_EQ(zero_recv(c, &rov), WSA_IO_PENDING);
    ASSERT_TRUE(host::send_all(d, "x"));

    /* each send finishes at once and its handler starts the next one, so
     * the queue is never empty when the port is asked */
    char one = '.';
    WSABUF wb = {1, &one};
    memset(&wov, 0, sizeof(wov));
    ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &wov, nullptr), 0);
    int sends = 0;
    bool readable = false;
    for (int i = 0; i < 1000 && !readable; i++) {
        packet_t p = wait_packet(port_, 1000);
        if (p.ov == &rov) {
            readable = true;
        } else if (p.ov == &wov) {
            sends++;
            memset(&wov, 0, sizeof(wov));
            ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &wov, nullptr), 0);
        }
    }
    EXPECT_TRUE(readable);
    EXPECT_LT(sends, 100);

    EXPECT_EQ(closesocket(a), 0);
    EXPECT_EQ(closesocket(c), 0);
    while (wait_packet(port_, 0).ov != nullptr) {
    }
    close(b);
    close(d);
}

TEST_F(IocpTest, ClosingAbortsPendingOperations)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b, 4096));

    /* a zero-byte receive, a receive into the heap, a send that waits */
    OVERLAPPED zero, into, out;
    ASSERT_EQ(zero_recv(a, &zero), WSA_IO_PENDING);

    auto *buf = static_cast<char *>(malloc(64));
    WSABUF rb = {64, buf};
    DWORD flags = 0;
    memset(&into, 0, sizeof(into));
    ASSERT_EQ(WSARecv(a, &rb, 1, nullptr, &flags, &into, nullptr),
              SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    std::string big(4 << 20, 'z');
    WSABUF wb = {(ULONG) big.size(), big.data()};
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &out, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    EXPECT_EQ(closesocket(a), 0);

    /* settled before closesocket returned */
    EXPECT_EQ(zero.Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(into.Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(out.Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    free(buf); /* AddressSanitizer sees any later write into it */
    host::send_all(b, "late data");
    close(b);

    std::set<OVERLAPPED *> seen;
    for (int i = 0; i < 3; i++) {
        packet_t p = wait_packet(port_, 1000);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
        EXPECT_EQ(p.bytes, 0u);
        EXPECT_EQ(p.key, KEY_IO);
        seen.insert(p.ov);
    }
    EXPECT_EQ(seen, (std::set<OVERLAPPED *>{&zero, &into, &out}));
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
}

TEST_F(IocpTest, PacketsOfAClosedSocketComeBackAborted)
{
    /* completed, queued, and then the socket is closed: the record may be
     * reused for a new operation at once, so the old packet must not look
     * like its success */
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
    OVERLAPPED zero, out;
    ASSERT_EQ(zero_recv(a, &zero), WSA_IO_PENDING);
    ASSERT_TRUE(host::send_all(b, "x"));
    char data[] = "y";
    WSABUF wb = {1, data};
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(WSASend(a, &wb, 1, nullptr, 0, &out, nullptr), 0);
    ASSERT_TRUE(wait_readable(a, 5000));

    /* a zero time-out moves the receive's completion into the queue */
    packet_t first = wait_packet(port_, 0);
    ASSERT_TRUE(first.ok);
    OVERLAPPED *left = first.ov == &out ? &zero : &out;
    EXPECT_EQ(closesocket(a), 0);

    packet_t p = wait_packet(port_, 1000);
    EXPECT_EQ(p.ov, left);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
    close(b);

    /* the same for an AcceptEx whose accept socket is closed */
    uint16_t port = 0;
    SOCKET l = (SOCKET) host::tcp_listener(&port);
    ASSERT_TRUE(associate(l, port_, KEY_ACCEPT));
    SOCKET x =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(associate(x, port_, KEY_IO));
    int c = host::connect_to(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_readable(l, 5000));

    /* the connection is there: accepted at once, its packet queued */
    char buf[2 * ADDR_LEN];
    DWORD bytes;
    OVERLAPPED aov = {};
    ASSERT_TRUE(x_.accept_ex(l, x, buf, 0, ADDR_LEN, ADDR_LEN, &bytes, &aov));
    EXPECT_EQ(closesocket(x), 0);
    p = wait_packet(port_, 1000);
    EXPECT_EQ(p.ov, &aov);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(closesocket(l), 0);
    close(c);
}

TEST_F(IocpTest, OneRecordCarriesOneOperation)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
    OVERLAPPED ov;
    ASSERT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
    WSABUF zb = {0, nullptr};
    DWORD flags = 0;
    EXPECT_EQ(WSARecv(a, &zb, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(ov.Internal, (ULONG_PTR) STATUS_PENDING);
    EXPECT_EQ(closesocket(a), 0);
    EXPECT_EQ(wait_packet(port_, 1000).error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
    close(b);
}

/*
 * An overlapped receive that cannot start fails alike with an empty buffer
 * and with one: a socket in its port's set with a receive waiting, one whose
 * number has no socket, one without a port, and a record already in use.
 */
TEST_F(IocpTest, AReceiveThatCannotStartFailsAlikeEmptyOrNot)
{
    enum { IN_USE, CLOSED, NO_PORT };
    struct {
        const char *name;
        int kind;
        int error;
    } cases[] = {
        {"record in use", IN_USE, WSAEINVAL},
        {"closed socket", CLOSED, WSAENOTSOCK},
        {"no port", NO_PORT, WSAEINVAL},
    };

    for (const auto &t : cases) {
        for (ULONG len : {0u, 1u}) {
            SCOPED_TRACE(std::string(t.name) +
                         (len ? ", one byte" : ", empty"));
            SOCKET a;
            int b = -1;
            OVERLAPPED first, ov;
            if (t.kind == NO_PORT) {
                a = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                               WSA_FLAG_OVERLAPPED);
            } else {
                ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
                /* in the port's set, a receive waiting */
                ASSERT_EQ(zero_recv(a, &first), WSA_IO_PENDING);
            }
            if (t.kind == CLOSED) {
                EXPECT_EQ(closesocket(a), 0);
                EXPECT_EQ(wait_packet(port_, 1000).error,
                          (DWORD) ERROR_OPERATION_ABORTED);
            }

            char c;
            WSABUF wb = {len, &c};
            DWORD flags = 0;
            OVERLAPPED *use = t.kind == IN_USE ? &first : &ov;
            if (use == &ov) {
                memset(&ov, 0, sizeof(ov));
            }
            EXPECT_EQ(WSARecv(a, &wb, 1, nullptr, &flags, use, nullptr),
                      SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), t.error);
            if (t.kind == IN_USE) {
                EXPECT_EQ(first.Internal, (ULONG_PTR) STATUS_PENDING);
            }

            if (t.kind != CLOSED) {
                EXPECT_EQ(closesocket(a), 0);
            }
            while (wait_packet(port_, 0).ov != nullptr) {
            }
            if (b >= 0) {
                close(b);
            }
        }
    }
}

/*
 * Zero-byte receives posted while another receive waits, or on a socket a
 * plain read has just drained, join the socket's receives without looking
 * at it: they complete in the order they were posted, mixed with a receive
 * into a buffer, and are aborted with the rest when the socket is closed.
 */
TEST_F(IocpTest, ZeroByteReceivesPostedBehindOthersKeepTheirOrder)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

    OVERLAPPED z1, z2, r, z3;
    ASSERT_EQ(zero_recv(a, &z1), WSA_IO_PENDING);
    ASSERT_EQ(zero_recv(a, &z2), WSA_IO_PENDING);
    char buf[4] = {};
    WSABUF rb = {sizeof(buf), buf};
    DWORD flags = 0;
    memset(&r, 0, sizeof(r));
    ASSERT_EQ(WSARecv(a, &rb, 1, nullptr, &flags, &r, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_EQ(zero_recv(a, &z3), WSA_IO_PENDING);
    EXPECT_EQ(z2.Internal, (ULONG_PTR) STATUS_PENDING);
    EXPECT_EQ(z3.Internal, (ULONG_PTR) STATUS_PENDING);
    EXPECT_EQ(wait_packet(port_, 0).error, (DWORD) WAIT_TIMEOUT);

    ASSERT_TRUE(host::send_all(b, "abcdef"));
    struct {
        OVERLAPPED *ov;
        DWORD bytes;
    } order[] = {{&z1, 0}, {&z2, 0}, {&r, 4}, {&z3, 0}};
    for (const auto &o : order) {
        packet_t p = wait_packet(port_, 5000);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.ov, o.ov);
        EXPECT_EQ(p.bytes, o.bytes);
        EXPECT_EQ(p.key, KEY_IO);
        EXPECT_EQ(o.ov->Internal, 0u);
        EXPECT_EQ(o.ov->InternalHigh, o.bytes);
    }
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(plain_read(a), "ef");

    /* drained: the next one waits for new data, then for nothing */
    EXPECT_EQ(zero_recv(a, &z1), WSA_IO_PENDING);
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
    ASSERT_TRUE(host::send_all(b, "g"));
    packet_t p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &z1);
    EXPECT_EQ(plain_read(a), "g");
    EXPECT_EQ(plain_read(a), "!" + std::to_string(WSAEWOULDBLOCK));
    EXPECT_EQ(zero_recv(a, &z2), WSA_IO_PENDING);
    EXPECT_EQ(closesocket(a), 0);
    EXPECT_EQ(z2.Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    p = wait_packet(port_, 1000);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.ov, &z2);
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
    close(b);
}

/*
 * A completion reads the same whether the wait that ran its operation hands
 * it out or it waits in the queue for the next wait: two sockets ready
 * together, the first wait takes one and queues the other.
 */
TEST_F(IocpTest, APacketIsTheSameFromTheWaitAndFromTheQueue)
{
    enum { DATA, END, RESET };
    struct {
        const char *name;
        int action;
        ULONG len;
        BOOL ok;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {"readable", DATA, 0, TRUE, 0, 0},
        {"end of stream", END, 0, TRUE, 0, 0},
        {"reset", RESET, 0, FALSE, WSAECONNRESET, 0},
        {"data into a buffer", DATA, 1, TRUE, 0, 1},
        {"end into a buffer", END, 1, TRUE, 0, 0},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        SOCKET a[2];
        int b[2];
        OVERLAPPED ov[2];
        char buf[2] = {};
        for (int i = 0; i < 2; i++) {
            ASSERT_NO_FATAL_FAILURE(pair(&a[i], &b[i]));
            WSABUF wb = {t.len, &buf[i]};
            DWORD flags = 0;
            memset(&ov[i], 0, sizeof(ov[i]));
            ASSERT_EQ(WSARecv(a[i], &wb, 1, nullptr, &flags, &ov[i], nullptr),
                      SOCKET_ERROR);
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        for (int i = 0; i < 2; i++) {
            if (t.action == DATA) {
                ASSERT_TRUE(host::send_all(b[i], "x"));
            } else if (t.action == END) {
                close(b[i]);
            } else {
                host::reset_close(b[i]);
            }
        }
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(host::wait_epoll_event((int) a[i], EPOLLIN, 5000));
        }

        packet_t p[2] = {wait_packet(port_, 5000), wait_packet(port_, 0)};
        std::set<OVERLAPPED *> seen;
        for (const auto &q : p) {
            EXPECT_EQ(q.ok, t.ok);
            EXPECT_EQ(q.error, t.error);
            EXPECT_EQ(q.bytes, t.bytes);
            EXPECT_EQ(q.key, KEY_IO);
            ASSERT_NE(q.ov, nullptr);
            EXPECT_EQ(q.ov->Internal, (ULONG_PTR) t.error);
            EXPECT_EQ(q.ov->InternalHigh, t.bytes);
            seen.insert(q.ov);
        }
        EXPECT_EQ(seen, (std::set<OVERLAPPED *>{&ov[0], &ov[1]}));
        if (t.bytes > 0) {
            EXPECT_EQ(std::string(buf, 2), "xx");
        }

        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(closesocket(a[i]), 0);
            if (t.action == DATA) {
                close(b[i]);
            }
        }
        EXPECT_EQ(wait_packet(port_, 0).error, (DWORD) WAIT_TIMEOUT);
    }
}

/*
 * A thread that takes packets another thread made keeps the memory of their
 * operations for its own next ones; when it ends, none of it is left behind
 * (the leak check of the sanitizer build sees any).
 */
TEST_F(IocpTest, AThreadTakingOthersPacketsLeavesNothingWhenItEnds)
{
    OVERLAPPED ov;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 20; i++) {
            ASSERT_TRUE(PostQueuedCompletionStatus(port_, i, KEY_IO, &ov));
        }
        std::atomic<int> taken{0};
        std::thread t([&] {
            for (int i = 0; i < 20; i++) {
                packet_t p = wait_packet(port_, 1000);
                taken += p.ok && p.bytes == (DWORD) i && p.ov == &ov;
            }
        });
        t.join();
        EXPECT_EQ(taken.load(), 20);
    }
}

TEST_F(IocpTest, ZeroByteSendWaitsUntilTheSocketTakesData)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b, 4096));

    /* writable now: at once */
    OVERLAPPED ov;
    WSABUF zb = {0, nullptr};
    memset(&ov, 0, sizeof(ov));
    EXPECT_EQ(WSASend(a, &zb, 1, nullptr, 0, &ov, nullptr), 0);
    EXPECT_TRUE(wait_packet(port_, 1000).ok);

    /* full: it waits (no packet, no spinning) until the peer reads */
    std::string chunk(65536, 'f');
    for (int i = 0; i < 1000; i++) {
        WSABUF wb = {(ULONG) chunk.size(), chunk.data()};
        DWORD sent = 0;
        if (WSASend(a, &wb, 1, &sent, 0, nullptr, nullptr) != 0) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
    }
    memset(&ov, 0, sizeof(ov));
    ASSERT_EQ(WSASend(a, &zb, 1, nullptr, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(wait_packet(port_, 200).error, (DWORD) WAIT_TIMEOUT);

    std::thread reader([&] {
        char sink[65536];
        while (recv(b, sink, sizeof(sink), 0) > 0) {
        }
    });
    packet_t p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(closesocket(a), 0);
    reader.join();
    close(b);
}

TEST_F(IocpTest, AReadEdgeSeenWithNoReceiveWaitingIsNotLost)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
    OVERLAPPED ov;
    ASSERT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
    ASSERT_TRUE(host::send_all(b, "1"));
    ASSERT_TRUE(wait_packet(port_, 5000).ok);

    /* more data while nothing waits; a wait sees it and has no use for it */
    ASSERT_TRUE(host::send_all(b, "2"));
    ASSERT_TRUE(wait_readable(a, 5000));
    EXPECT_EQ(wait_packet(port_, 20).error, (DWORD) WAIT_TIMEOUT);

    /* a receive posted now still completes, at once or through the port */
    int rc = zero_recv(a, &ov);
    EXPECT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
    EXPECT_TRUE(wait_packet(port_, 2000).ok);
    EXPECT_EQ(plain_read(a), "12");

    /* drained: the next one waits for new data */
    EXPECT_EQ(plain_read(a), "!" + std::to_string(WSAEWOULDBLOCK));
    EXPECT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
    EXPECT_EQ(wait_packet(port_, 50).error, (DWORD) WAIT_TIMEOUT);
    ASSERT_TRUE(host::send_all(b, "3"));
    EXPECT_TRUE(wait_packet(port_, 5000).ok);
    EXPECT_EQ(plain_read(a), "3");

    EXPECT_EQ(closesocket(a), 0);
    close(b);
}

/* The end, an error or urgent data that came with the data: a read stops
 * short of it, and the zero-byte receive after that short read must still
 * see what is left, though no edge will come again. */
TEST_F(IocpTest, WhatAReadStopsShortOfIsNotLost)
{
    enum { END, RESET, URGENT };
    struct {
        const char *name;
        int kind;
        std::string last; /* plain_read after the completion */
    } cases[] = {
        {"orderly end", END, ""},
        {"reset", RESET, "!" + std::to_string(WSAECONNRESET)},
        {"urgent byte", URGENT, "de"},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        SOCKET a;
        int b;
        ASSERT_NO_FATAL_FAILURE(pair(&a, &b));
        OVERLAPPED ov;

        ASSERT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
        ASSERT_TRUE(host::send_all(b, "abc"));
        if (t.kind == URGENT) {
            ASSERT_TRUE(host::send_oob(b, '!'));
            ASSERT_TRUE(host::send_all(b, "de"));
        } else if (t.kind == RESET) {
            host::reset_close(b);
        } else {
            close(b);
        }

        /* all is there before the port hears of any of it */
        ASSERT_TRUE(host::wait_epoll_event(
            (int) a, t.kind == URGENT ? EPOLLPRI : EPOLLRDHUP, 5000));
        ASSERT_TRUE(wait_packet(port_, 5000).ok);
        EXPECT_EQ(plain_read(a), "abc");

        /* the receive fails at once, or its packet leads to what is left */
        std::string end;
        int rc = zero_recv(a, &ov);
        if (rc == 0 || rc == WSA_IO_PENDING) {
            packet_t p = wait_packet(port_, 5000);
            EXPECT_EQ(p.ov, &ov);
            end = p.ok ? plain_read(a) : "!" + std::to_string(p.error);
        } else {
            end = "!" + std::to_string(rc);
        }
        EXPECT_EQ(end, t.last);

        EXPECT_EQ(closesocket(a), 0);
        if (t.kind == URGENT) {
            close(b);
        }
        while (wait_packet(port_, 0).ov != nullptr) {
        }
    }
}

TEST_F(IocpTest, CancelIoExAbortsOneOperation)
{
    SOCKET a;
    int b;
    ASSERT_NO_FATAL_FAILURE(pair(&a, &b));

    OVERLAPPED ov;
    ASSERT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
    EXPECT_TRUE(CancelIoEx((HANDLE) a, &ov));
    packet_t p = wait_packet(port_, 1000);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.ov, &ov);

    EXPECT_FALSE(CancelIoEx((HANDLE) a, &ov));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NOT_FOUND);
    EXPECT_TRUE(CancelIo((HANDLE) a));

    /* the socket goes on working */
    ASSERT_EQ(zero_recv(a, &ov), WSA_IO_PENDING);
    ASSERT_TRUE(host::send_all(b, "x"));
    p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(plain_read(a), "x");

    EXPECT_EQ(closesocket(a), 0);
    close(b);
}

TEST_F(IocpTest, AcceptExMakesTheAcceptSocketTheConnection)
{
    uint16_t port = 0;
    int lfd = host::tcp_listener(&port);
    ASSERT_GE(lfd, 0);
    SOCKET l = (SOCKET) lfd;
    ASSERT_TRUE(associate(l, port_, KEY_ACCEPT));

    SOCKET x =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    host::set_nonblocking((int) x, true);
    ASSERT_TRUE(associate(x, port_, KEY_IO));

    char out[2 * ADDR_LEN];
    DWORD bytes = 77;
    OVERLAPPED ov = {};
    ASSERT_FALSE(x_.accept_ex(l, x, out, 0, ADDR_LEN, ADDR_LEN, &bytes, &ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(wait_packet(port_, 20).error, (DWORD) WAIT_TIMEOUT);

    int c = host::connect_to(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(host::send_all(c, "ping"));

    packet_t p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.key, KEY_ACCEPT);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.bytes, 0u);

    sockaddr *local, *remote;
    int llen, rlen;
    x_.sockaddrs(out, 0, ADDR_LEN, ADDR_LEN, &local, &llen, &remote, &rlen);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(llen, (int) sizeof(sockaddr_in));
    EXPECT_EQ(rlen, (int) sizeof(sockaddr_in));
    EXPECT_EQ(local->sa_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(local)->sin_port), port);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(remote)->sin_port),
              host::local_port(c));

    /* the accept socket's number is the connection, in its old mode, and
     * keeps its association */
    EXPECT_TRUE(host::is_nonblocking((int) x));
    OVERLAPPED rov;
    int rc = zero_recv(x, &rov);
    EXPECT_EQ(rc, WSA_IO_PENDING);
    p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.key, KEY_IO);
    EXPECT_EQ(plain_read(x), "ping");

    /* data already waiting is taken with the connection */
    int c2 = host::connect_to(port);
    ASSERT_TRUE(host::send_all(c2, "pong"));
    SOCKET y =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(associate(y, port_, KEY_IO));
    char out2[64 + 2 * ADDR_LEN];
    OVERLAPPED ov2 = {};
    bytes = 0;
    /* loopback delivers the data with the send: it is there once the
     * connection is */
    ASSERT_TRUE(wait_readable(l, 5000));
    EXPECT_TRUE(x_.accept_ex(l, y, out2, 64, ADDR_LEN, ADDR_LEN, &bytes, &ov2));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::string(out2, 4), "pong");
    EXPECT_FALSE(host::is_nonblocking((int) y)); /* as y was */
    p = wait_packet(port_, 1000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &ov2);
    EXPECT_EQ(p.bytes, 4u);

    EXPECT_EQ(closesocket(x), 0);
    EXPECT_EQ(closesocket(y), 0);
    EXPECT_EQ(closesocket(l), 0);
    close(c);
    close(c2);
}

TEST_F(IocpTest, ASocketKeepsItsRulesUntilItsNumberChangesHands)
{
    /* the connection on an accept socket is associated once, and is no
     * socket once closed */
    SOCKET l, x;
    int c;
    char out[2 * ADDR_LEN];
    OVERLAPPED ov;
    ASSERT_NO_FATAL_FAILURE(post_accept(&l, &x, &c, out, &ov));
    ASSERT_TRUE(wait_packet(port_, 5000).ok);
    EXPECT_EQ(setsockopt(x, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (char *) &l,
                         sizeof(l)),
              0);
    EXPECT_EQ(CreateIoCompletionPort((HANDLE) x, port_, KEY_IO, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(closesocket(x), 0);
    EXPECT_EQ(closesocket(x), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(setsockopt(x, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (char *) &l,
                         sizeof(l)),
              SOCKET_ERROR);
    close(c);

    /* closed behind the layer's back: a new socket on the number is a
     * socket of its own, free to be associated */
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(associate(s, port_, KEY_IO));
    close((int) s);
    SOCKET t =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(t, s); /* the lowest free number */
    EXPECT_TRUE(associate(t, port_, KEY_IO));
    EXPECT_EQ(CreateIoCompletionPort((HANDLE) t, port_, KEY_IO, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(closesocket(t), 0);

    /* a plain socket on a number that held an overlapped one, then a
     * pipe there: the pipe is no socket */
    SOCKET u =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    close((int) u);
    SOCKET v = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(v, u);
    close((int) v);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fds[0], (int) u);
    EXPECT_EQ(CreateIoCompletionPort((HANDLE) (intptr_t) fds[0], port_, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_EQ(closesocket((SOCKET) fds[0]), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(closesocket(l), 0);
}

TEST_F(IocpTest, AcceptExNeedsNoFreeDescriptor)
{
    /* the accept socket exists already, as on Windows: accepting into it
     * must work when the process has no descriptor left */
    SOCKET l, x;
    int c;
    char out[2 * ADDR_LEN];
    OVERLAPPED ov;
    ASSERT_NO_FATAL_FAILURE(post_accept(&l, &x, &c, out, &ov));

    /* the limit goes just above the highest open descriptor, whatever the
     * tests before this one left open (the layer's reserve among them),
     * and every free number below it is taken */
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int mine = dup(0);
    ASSERT_GE(mine, 0);
    int top = mine;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        top = std::max(top, atoi(e.path().filename().c_str()));
    }
    rlimit tight = old;
    tight.rlim_cur = (rlim_t) top + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) {
        fillers.push_back(fd);
    }

    packet_t p = wait_packet(port_, 5000);

    for (int fd : fillers) {
        close(fd);
    }
    close(mine);
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.ov, &ov);
    host::set_timeouts(c, 5000);
    ASSERT_TRUE(host::send_all(c, "fd"));
    ASSERT_TRUE(wait_readable(x, 5000));
    EXPECT_EQ(plain_read(x), "fd");

    EXPECT_EQ(closesocket(x), 0);
    EXPECT_EQ(closesocket(l), 0);
    close(c);
}

TEST_F(IocpTest, AcceptExRefusesWhatCannotWork)
{
    uint16_t port = 0;
    int lfd = host::tcp_listener(&port);
    SOCKET l = (SOCKET) lfd;
    ASSERT_TRUE(associate(l, port_, KEY_ACCEPT));
    SOCKET x =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    SOCKET notl =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(associate(notl, port_, KEY_ACCEPT));
    int ufd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(associate((SOCKET) ufd, port_, KEY_ACCEPT));
    SOCKET unassociated =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);

    char out[2 * ADDR_LEN];
    DWORD bytes;
    OVERLAPPED ov = {}, ov2 = {};
    struct {
        const char *name;
        SOCKET listener;
        DWORD addr_len;
        int error;
    } cases[] = {
        {"not listening", notl, ADDR_LEN, WSAEINVAL},
        {"datagram", (SOCKET) ufd, ADDR_LEN, WSAEOPNOTSUPP},
        {"no port", unassociated, ADDR_LEN, WSAEINVAL},
        {"address areas too small", l, sizeof(sockaddr_in), WSAEFAULT},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(x_.accept_ex(c.listener, x, out, 0, c.addr_len, c.addr_len,
                                  &bytes, &ov))
            << c.name;
        EXPECT_EQ(WSAGetLastError(), c.error) << c.name;
    }

    /* one AcceptEx at a time per accept socket */
    ASSERT_FALSE(x_.accept_ex(l, x, out, 0, ADDR_LEN, ADDR_LEN, &bytes, &ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_FALSE(x_.accept_ex(l, x, out, 0, ADDR_LEN, ADDR_LEN, &bytes, &ov2));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    EXPECT_EQ(closesocket(l), 0);
    packet_t p = wait_packet(port_, 1000);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.key, KEY_ACCEPT);
    EXPECT_EQ(wait_packet(port_, 20).error, (DWORD) WAIT_TIMEOUT);

    EXPECT_EQ(closesocket(x), 0);
    EXPECT_EQ(closesocket(notl), 0);
    EXPECT_EQ(closesocket((SOCKET) ufd), 0);
    EXPECT_EQ(closesocket(unassociated), 0);
}

TEST_F(IocpTest, ClosingAnAcceptSocketAbortsItsAcceptEx)
{
    uint16_t port = 0;
    SOCKET l = (SOCKET) host::tcp_listener(&port);
    ASSERT_TRUE(associate(l, port_, KEY_ACCEPT));

    SOCKET x[2];
    OVERLAPPED ov[2] = {};
    char out[2][2 * ADDR_LEN];
    DWORD bytes;
    for (int i = 0; i < 2; i++) {
        x[i] = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
        ASSERT_TRUE(associate(x[i], port_, KEY_IO));
        ASSERT_FALSE(x_.accept_ex(l, x[i], out[i], 0, ADDR_LEN, ADDR_LEN,
                                  &bytes, &ov[i]));
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }

    EXPECT_EQ(closesocket(x[0]), 0);
    EXPECT_EQ(ov[0].Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    packet_t p = wait_packet(port_, 1000);
    EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.ov, &ov[0]);

    /* a new socket on the freed number is left alone */
    int other = host::tcp_socket();
    struct stat before, after;
    ASSERT_EQ(fstat(other, &before), 0);

    int c = host::connect_to(port);
    p = wait_packet(port_, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &ov[1]);
    ASSERT_EQ(fstat(other, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    EXPECT_EQ(closesocket(x[1]), 0);
    EXPECT_EQ(closesocket(l), 0);
    close(other);
    close(c);
}

/*
 * One process's share of a listening socket that several processes hold:
 * its own completion port, its own descriptor of the socket and the
 * AcceptEx operations it keeps posted on it.
 */
struct sharer_t {
    static constexpr int OPS = 3;

    HANDLE port = nullptr;
    SOCKET l = INVALID_SOCKET;
    SOCKET x[OPS];
    OVERLAPPED ov[OPS];
    char out[OPS][2 * ADDR_LEN];
    int taken = 0;

    sharer_t()
    {
        for (int i = 0; i < OPS; i++) {
            x[i] = INVALID_SOCKET;
        }
    }
    ~sharer_t()
    {
        for (SOCKET s : x) {
            if (s != INVALID_SOCKET) {
                closesocket(s);
            }
        }
        if (l != INVALID_SOCKET) {
            closesocket(l);
        }
        if (port != nullptr) {
            CloseHandle(port);
        }
    }

    /* Takes its own descriptor of the listening socket lfd. */
    bool open(int lfd)
    {
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        l = (SOCKET) dup(lfd);
        return port != nullptr && l != INVALID_SOCKET &&
               associate(l, port, KEY_ACCEPT);
    }

    /* Posts operation i on a fresh accept socket: TRUE, FALSE (pending)
     * or -1 on failure. */
    int post(const extensions_t &ext, int i)
    {
        if (x[i] != INVALID_SOCKET) {
            closesocket(x[i]);
        }
        x[i] = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
        if (x[i] == INVALID_SOCKET || !associate(x[i], port, KEY_IO)) {
            return -1;
        }
        memset(&ov[i], 0, sizeof(ov[i]));
        DWORD bytes;
        if (ext.accept_ex(l, x[i], out[i], 0, ADDR_LEN, ADDR_LEN, &bytes,
                          &ov[i])) {
            return TRUE;
        }
        return WSAGetLastError() == WSA_IO_PENDING ? FALSE : -1;
    }

    /* Opens its share of lfd and posts every operation, all pending. */
    bool start(int lfd, const extensions_t &ext)
    {
        if (!open(lfd)) {
            return false;
        }
        for (int i = 0; i < OPS; i++) {
            if (post(ext, i) != FALSE) {
                return false;
            }
        }
        return true;
    }

    /* The operation a packet completed, or -1. */
    int which(const packet_t &p) const
    {
        for (int i = 0; i < OPS; i++) {
            if (p.ov == &ov[i]) {
                return i;
            }
        }
        return -1;
    }
};

/* Waits until n connections wait in the backlog of lfd. */
bool
wait_backlog(int lfd, int n)
{
    auto start = std::chrono::steady_clock::now();
    while (host::backlog(lfd) != n) {
        if (host::elapsed_ms(start) > 5000) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(IocpTest, ProcessesSharingAListenerTakeOneConnectionPerLook)
{
    uint16_t lport = 0;
    int lfd = host::tcp_listener(&lport);
    ASSERT_GE(lfd, 0);
    sharer_t a, b;
    ASSERT_TRUE(a.start(lfd, x_));
    ASSERT_TRUE(b.start(lfd, x_));

    /* a burst, there before either process looks */
    constexpr int N = 2 * sharer_t::OPS;
    int c[N];
    for (int &fd : c) {
        fd = host::connect_to(lport);
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(wait_backlog(lfd, N));

    /* each look takes one connection and leaves the rest to whoever
     * looks next: the burst is shared in turn, in the order of posting */
    int left = N;
    for (int round = 0; round < sharer_t::OPS; round++) {
        for (sharer_t *s : {&a, &b}) {
            packet_t p = wait_packet(s->port, 5000);
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_EQ(p.key, KEY_ACCEPT);
            EXPECT_EQ(s->which(p), round);
            left--;
            EXPECT_EQ(host::backlog(lfd), left);
        }
    }

    /* out of operations: a look takes nothing, and the connection that
     * comes now waits for the first process to post again */
    int late = host::connect_to(lport);
    ASSERT_TRUE(wait_backlog(lfd, 1));
    EXPECT_EQ(wait_packet(a.port, 20).error, (DWORD) WAIT_TIMEOUT);
    EXPECT_EQ(wait_packet(b.port, 20).error, (DWORD) WAIT_TIMEOUT);
    EXPECT_EQ(host::backlog(lfd), 1);
    EXPECT_EQ(b.post(x_, 0), TRUE);
    packet_t p = wait_packet(b.port, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(b.which(p), 0);
    EXPECT_EQ(host::backlog(lfd), 0);

    for (int fd : c) {
        close(fd);
    }
    close(late);
    close(lfd);
}

TEST_F(IocpTest, AWaitingProcessGetsTheConnectionsABusyOneLeaves)
{
    uint16_t lport = 0;
    int lfd = host::tcp_listener(&lport);
    ASSERT_GE(lfd, 0);
    sharer_t busy, waiting;
    ASSERT_TRUE(busy.start(lfd, x_));
    ASSERT_TRUE(waiting.start(lfd, x_));

    /* the waiting process serves as the server does: every completion
     * posts its replacement; the busy one does not look meanwhile */
    constexpr int N = 8;
    std::atomic<int> got{0};
    std::atomic<bool> failed{false};
    std::thread t([&] {
        while (got.load() < N) {
            packet_t p = wait_packet(waiting.port, 5000);
            int i = waiting.which(p);
            if (!p.ok || i < 0) {
                failed = true;
                return;
            }
            got++;
            /* accepted at once or later, its packet comes either way */
            if (waiting.post(x_, i) < 0) {
                failed = true;
                return;
            }
        }
    });

    std::vector<int> c;
    for (int i = 0; i < N; i++) {
        c.push_back(host::connect_to(lport));
        ASSERT_GE(c.back(), 0);
    }
    t.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(got.load(), N);
    EXPECT_EQ(host::backlog(lfd), 0);

    /* the busy process finds nothing when it looks, its operations still
     * posted; and once it quits, closing its listener, the other one takes
     * the connections that come */
    EXPECT_EQ(wait_packet(busy.port, 0).error, (DWORD) WAIT_TIMEOUT);
    for (const OVERLAPPED &o : busy.ov) {
        EXPECT_EQ(o.Internal, (ULONG_PTR) STATUS_PENDING);
    }
    EXPECT_EQ(closesocket(busy.l), 0);
    busy.l = INVALID_SOCKET;
    for (int i = 0; i < sharer_t::OPS; i++) {
        packet_t p = wait_packet(busy.port, 1000);
        EXPECT_EQ(p.error, (DWORD) ERROR_OPERATION_ABORTED);
    }
    c.push_back(host::connect_to(lport));
    packet_t p = wait_packet(waiting.port, 5000);
    EXPECT_TRUE(p.ok);
    EXPECT_GE(waiting.which(p), 0);

    for (int fd : c) {
        close(fd);
    }
    close(lfd);
}

TEST_F(IocpTest, ConnectExCompletesWithTheOutcome)
{
    uint16_t open_port = 0;
    int lfd = host::tcp_listener(&open_port);
    ASSERT_GE(lfd, 0);

    struct {
        const char *name;
        uint16_t port = 0;
        const char *data;
        BOOL ok;
        DWORD error;
        /* bound to port 0 with the port left to the connect */
        bool port_at_connect = false;
    } cases[] = {
        {"refused", host::closed_port(), "", FALSE, WSAECONNREFUSED},
        {"accepted", open_port, "", TRUE, 0},
        {"accepted with data", open_port, "hello", TRUE, 0},
        {"port at connect, refused", host::closed_port(), "", FALSE,
         WSAECONNREFUSED, true},
        {"port at connect, accepted", open_port, "hi", TRUE, 0, true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                              WSA_FLAG_OVERLAPPED);
        if (c.port_at_connect) {
            int on = 1;
            ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSE_UNICASTPORT,
                                 (const char *) &on, sizeof(on)),
                      0);
            int v = 0;
            int len = sizeof(v);
            ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSE_UNICASTPORT,
                                 (char *) &v, &len),
                      0);
            EXPECT_EQ(v, 1);
            sockaddr_in any = host::loopback(0);
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&any), sizeof(any)),
                      0);
        } else {
            ASSERT_TRUE(host::bind_loopback((int) s));
        }
        ASSERT_TRUE(associate(s, port_, KEY_IO));

        sockaddr_in to = host::loopback(c.port);
        DWORD sent = 0;
        OVERLAPPED ov = {};
        std::string data = c.data;
        BOOL now =
            x_.connect_ex(s, reinterpret_cast<sockaddr *>(&to), sizeof(to),
                          data.data(), (DWORD) data.size(), &sent, &ov);
        if (!now) {
            EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }

        packet_t p = wait_packet(port_, 5000);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.ov, &ov);
        EXPECT_EQ(p.bytes, (DWORD) data.size());

        if (c.ok) {
            sockaddr_in local = {};
            int len = sizeof(local);
            ASSERT_EQ(
                getsockname(s, reinterpret_cast<sockaddr *>(&local), &len), 0);
            EXPECT_NE(local.sin_port, 0);
            int srv = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(srv, 0);
            host::set_timeouts(srv, 5000);
            EXPECT_EQ(host::recv_exact(srv, data.size()), data);
            close(srv);
        }
        EXPECT_EQ(closesocket(s), 0);
    }

    /* an unbound socket is refused at once */
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_TRUE(associate(s, port_, KEY_IO));
    sockaddr_in to = host::loopback(open_port);
    OVERLAPPED ov = {};
    EXPECT_FALSE(x_.connect_ex(s, reinterpret_cast<sockaddr *>(&to), sizeof(to),
                               nullptr, 0, nullptr, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(closesocket(s), 0);
    close(lfd);
}

/*
 * An echo server as the completion-port method drives one: AcceptEx kept
 * posted on the listening socket, a zero-byte receive to learn that a
 * connection is readable, a non-blocking read into the connection's
 * buffer and an overlapped send of what was read.
 */
class EchoServer {
  public:
    EchoServer(HANDLE port, const extensions_t &x, DWORD rxlen)
        : port_(port), x_(x), rxlen_(rxlen)
    {
    }

    ~EchoServer()
    {
        for (auto &c : conns_) {
            if (!c->closed) {
                closesocket(c->s);
            }
        }
        for (auto &a : accepts_) {
            if (!a->done) {
                closesocket(a->s);
            }
        }
        if (l_ != INVALID_SOCKET) {
            closesocket(l_);
        }
        /* the aborted operations' packets */
        while (wait_packet(port_, 0).ov != nullptr) {
        }
    }

    bool start(int posted)
    {
        int fd = host::tcp_listener(&tcp_port_);
        if (fd < 0) {
            return false;
        }
        l_ = (SOCKET) fd;
        if (!associate(l_, port_, KEY_ACCEPT)) {
            return false;
        }
        for (int i = 0; i < posted; i++) {
            if (!post_accept()) {
                return false;
            }
        }
        return true;
    }

    /* Handles one packet, waiting at most ms. */
    void step(DWORD ms)
    {
        packet_t p = wait_packet(port_, ms);
        if (p.ov == nullptr) {
            return;
        }
        auto *io = reinterpret_cast<io_t *>(p.ov);
        if (io->kind == ACCEPT) {
            accepted(static_cast<accept_t *>(io->owner), p);
        } else if (io->kind == READ) {
            readable(static_cast<conn_t *>(io->owner), p);
        } else {
            written(static_cast<conn_t *>(io->owner), p);
        }
    }

    uint16_t tcp_port_ = 0;
    int accepted_ = 0;
    int closed_ = 0;
    int failed_ = 0; /* error completions seen (resets and the like) */
    size_t echoed_ = 0;

  private:
    enum kind_e { ACCEPT, READ, WRITE };
    struct io_t {
        OVERLAPPED ov; /* first: the packet's pointer is the io_t */
        kind_e kind;
        void *owner;
    };
    struct accept_t {
        SOCKET s;
        io_t io;
        bool done = false;
        char buf[512 + 2 * ADDR_LEN];
    };
    struct conn_t {
        SOCKET s;
        io_t rd, wr;
        char in[512];
        std::string out;
        bool closed = false;
    };

    bool post_accept()
    {
        auto a = std::make_unique<accept_t>();
        a->s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
        if (a->s == INVALID_SOCKET) {
            return false;
        }
        host::set_nonblocking((int) a->s, true);
        if (!associate(a->s, port_, KEY_IO)) {
            return false;
        }
        memset(&a->io, 0, sizeof(a->io));
        a->io.kind = ACCEPT;
        a->io.owner = a.get();
        DWORD bytes;
        if (!x_.accept_ex(l_, a->s, a->buf, rxlen_, ADDR_LEN, ADDR_LEN, &bytes,
                          &a->io.ov) &&
            WSAGetLastError() != WSA_IO_PENDING) {
            closesocket(a->s);
            return false;
        }
        accepts_.push_back(std::move(a));
        return true;
    }

    void accepted(accept_t *a, const packet_t &p)
    {
        a->done = true;
        EXPECT_EQ(p.key, KEY_ACCEPT);
        post_accept();
        if (!p.ok) {
            failed_++;
            closesocket(a->s);
            return;
        }
        accepted_++;

        EXPECT_EQ(setsockopt(a->s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                             (char *) &l_, sizeof(l_)),
                  0);
        sockaddr *local, *remote;
        int llen, rlen;
        x_.sockaddrs(a->buf, rxlen_, ADDR_LEN, ADDR_LEN, &local, &llen, &remote,
                     &rlen);
        EXPECT_TRUE(remote != nullptr && remote->sa_family == AF_INET);

        auto c = std::make_unique<conn_t>();
        c->s = a->s;
        c->rd = {{}, READ, c.get()};
        c->wr = {{}, WRITE, c.get()};
        conn_t *conn = c.get();
        conns_.push_back(std::move(c));
        if (p.bytes > 0) {
            echo(conn, a->buf, p.bytes);
        } else {
            wait_data(conn);
        }
    }

    void wait_data(conn_t *c)
    {
        int rc = zero_recv(c->s, &c->rd.ov);
        if (rc != 0 && rc != WSA_IO_PENDING) {
            drop(c);
        }
    }

    void readable(conn_t *c, const packet_t &p)
    {
        if (!p.ok) {
            failed_++;
            drop(c);
            return;
        }
        WSABUF b = {sizeof(c->in), c->in};
        DWORD n = 0, flags = 0;
        if (WSARecv(c->s, &b, 1, &n, &flags, nullptr, nullptr) != 0) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                wait_data(c);
            } else {
                failed_++;
                drop(c);
            }
            return;
        }
        if (n == 0) {
            drop(c);
            return;
        }
        echo(c, c->in, n);
    }

    void echo(conn_t *c, const char *data, DWORD n)
    {
        c->out.assign(data, n);
        WSABUF b = {n, c->out.data()};
        memset(&c->wr.ov, 0, sizeof(c->wr.ov));
        if (WSASend(c->s, &b, 1, nullptr, 0, &c->wr.ov, nullptr) != 0 &&
            WSAGetLastError() != WSA_IO_PENDING) {
            drop(c);
        }
    }

    void written(conn_t *c, const packet_t &p)
    {
        if (!p.ok) {
            failed_++;
            drop(c);
            return;
        }
        echoed_ += p.bytes;
        wait_data(c);
    }

    void drop(conn_t *c)
    {
        c->closed = true;
        closed_++;
        closesocket(c->s);
    }

    HANDLE port_;
    extensions_t x_;
    DWORD rxlen_;
    SOCKET l_ = INVALID_SOCKET;
    std::vector<std::unique_ptr<accept_t>> accepts_;
    std::vector<std::unique_ptr<conn_t>> conns_;
};

/* Runs the server until done() or the time is up. */
template <typename F>
void
serve(EchoServer &srv, F done, long ms)
{
    auto start = std::chrono::steady_clock::now();
    while (!done() && host::elapsed_ms(start) < ms) {
        srv.step(20);
    }
}

/* A client that sends msg and expects it back. */
bool
echo_client(uint16_t port, const std::string &msg)
{
    int fd = host::connect_to(port);
    if (fd < 0) {
        return false;
    }
    host::set_timeouts(fd, 10000);
    bool ok =
        host::send_all(fd, msg) && host::recv_exact(fd, msg.size()) == msg;
    close(fd);
    return ok;
}

TEST_F(IocpTest, EchoesTwoHundredConnections)
{
    constexpr int N = 200;
    EchoServer srv(port_, x_, 0);
    ASSERT_TRUE(srv.start(10));

    std::atomic<int> good{0};
    std::atomic<bool> finished{false};
    std::thread clients([&] {
        std::vector<int> fds;
        for (int i = 0; i < N; i++) {
            int fd = host::connect_to(srv.tcp_port_);
            if (fd >= 0) {
                host::set_timeouts(fd, 10000);
                fds.push_back(fd);
            }
        }
        for (size_t i = 0; i < fds.size(); i++) {
            host::send_all(fds[i], "message " + std::to_string(i));
        }
        for (size_t i = 0; i < fds.size(); i++) {
            std::string m = "message " + std::to_string(i);
            if (host::recv_exact(fds[i], m.size()) == m) {
                good++;
            }
            close(fds[i]);
        }
        finished = true;
    });

    serve(
        srv, [&] { return finished && srv.closed_ == N; }, 30000);
    clients.join();

    EXPECT_EQ(good, N);
    EXPECT_EQ(srv.accepted_, N);
    EXPECT_EQ(srv.closed_, N);
    EXPECT_EQ(srv.failed_, 0);
}

TEST_F(IocpTest, ResetClientsDoNotStopAccepting)
{
    EchoServer srv(port_, x_, 0);
    ASSERT_TRUE(srv.start(2));

    std::atomic<int> good{0};
    std::atomic<bool> finished{false};
    std::thread clients([&] {
        for (int i = 0; i < 5; i++) {
            int fd = host::connect_to(srv.tcp_port_);
            if (fd >= 0) {
                host::reset_close(fd);
            }
        }
        for (int i = 0; i < 3; i++) {
            good += echo_client(srv.tcp_port_, "after reset");
        }
        finished = true;
    });
    serve(
        srv, [&] { return finished.load(); }, 20000);
    clients.join();

    EXPECT_EQ(good, 3);
    EXPECT_GE(srv.accepted_, 3);
}

TEST_F(IocpTest, SilentClientsDoNotBlockNewOnes)
{
    /* AcceptEx with room for data: a connection that sends nothing must
     * not hold an AcceptEx */
    EchoServer srv(port_, x_, 256);
    ASSERT_TRUE(srv.start(2));

    std::atomic<int> good{0};
    std::atomic<bool> finished{false};
    std::vector<int> silent;
    std::thread clients([&] {
        for (int i = 0; i < 5; i++) {
            silent.push_back(host::connect_to(srv.tcp_port_));
        }
        good += echo_client(srv.tcp_port_, "not silent");
        finished = true;
    });
    serve(
        srv, [&] { return finished.load(); }, 20000);
    clients.join();

    EXPECT_EQ(good, 1);
    EXPECT_EQ(srv.accepted_, 6);
    for (int fd : silent) {
        close(fd);
    }
    serve(
        srv, [&] { return srv.closed_ == 6; }, 10000);
    EXPECT_EQ(srv.closed_, 6);
}

} // namespace
