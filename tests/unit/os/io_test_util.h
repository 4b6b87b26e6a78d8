#ifndef IO_TEST_UTIL_H
#define IO_TEST_UTIL_H

/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "os/os_test_util.h"

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_event.h"
#include "trv_os_io.h"

/*
 * Loopback socket pairs and bare connections for the socket I/O tests: the
 * functions are driven directly, without an event method.
 */

/* waits at most ms for s to become readable (or writable) */
static inline bool
io_wait(SOCKET s, bool write, int ms)
{
    fd_set set;
    struct timeval tv;

    FD_ZERO(&set);
    FD_SET(s, &set);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;

    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                  &tv) == 1;
}

static inline void
io_set_int(SOCKET s, int opt, int value)
{
    ASSERT_EQ(
        setsockopt(s, SOL_SOCKET, opt, (const char *) &value, sizeof(int)), 0);
}

/* a closed loopback port: bound once and released */
static inline in_port_t
io_closed_port()
{
    struct sockaddr_in sin {};
    socklen_t len = sizeof(sin);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
    EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);
    closesocket(s);

    return ntohs(sin.sin_port);
}

/* ours: non-blocking, with a send buffer of sndbuf (0: default) */
struct SocketPair {
    SOCKET ours = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;

    explicit SocketPair(int sndbuf = 0, int rcvbuf = 0)
    {
        struct sockaddr_in sin {};
        socklen_t len = sizeof(sin);
        SOCKET ls = socket(AF_INET, SOCK_STREAM, 0);

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        if (rcvbuf) {
            io_set_int(ls, SO_RCVBUF, rcvbuf);
        }

        EXPECT_EQ(bind(ls, (struct sockaddr *) &sin, sizeof(sin)), 0);
        EXPECT_EQ(listen(ls, 4), 0);
        EXPECT_EQ(getsockname(ls, (struct sockaddr *) &sin, &len), 0);

        ours = socket(AF_INET, SOCK_STREAM, 0);

        if (sndbuf) {
            io_set_int(ours, SO_SNDBUF, sndbuf);
        }

        EXPECT_EQ(connect(ours, (struct sockaddr *) &sin, sizeof(sin)), 0);
        peer = accept(ls, nullptr, (int *) nullptr);
        EXPECT_NE(peer, INVALID_SOCKET);
        closesocket(ls);

        u_long nb = 1;
        EXPECT_EQ(ioctlsocket(ours, FIONBIO, &nb), 0);
        EXPECT_EQ(ioctlsocket(peer, FIONBIO, &nb), 0);
    }

    ~SocketPair()
    {
        if (ours != INVALID_SOCKET) {
            closesocket(ours);
        }
        if (peer != INVALID_SOCKET) {
            closesocket(peer);
        }
    }

    void peer_send(const std::string &data)
    {
        ASSERT_EQ(::send(peer, data.data(), (int) data.size(), 0),
                  (int) data.size());
        ASSERT_TRUE(io_wait(ours, false, 2000));
    }

    /* the peer resets the connection */
    void peer_reset()
    {
        LINGER lg{};
        lg.l_onoff = 1;
        lg.l_linger = 0;
        ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, (const char *) &lg,
                             sizeof(lg)),
                  0);
        closesocket(peer);
        peer = INVALID_SOCKET;

        /* loopback delivers the reset within the close */
    }

    /* everything the peer can read within ms after the last byte came */
    std::string peer_drain(size_t want, int ms = 2000)
    {
        std::string out;
        char buf[65536];
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);

        while (out.size() < want &&
               std::chrono::steady_clock::now() < deadline) {
            if (!io_wait(peer, false, 50)) {
                continue;
            }

            int n = ::recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            out.append(buf, n);
        }

        return out;
    }
};

/* a connection object with its two events, outside any connection array */
struct BareConnection {
    CaptureLog log;
    trv_connection_t c{};
    trv_event_t rev{};
    trv_event_t wev{};

    explicit BareConnection(SOCKET s, const trv_os_io_t &io = trv_os_io)
        : log(TRV_LOG_DEBUG)
    {
        c.fd = s;
        c.read = &rev;
        c.write = &wev;
        c.log = &log.log;
        c.log_error = TRV_ERROR_ERR;
        c.recv = io.recv;
        c.send = io.send;
        c.recv_chain = io.recv_chain;
        c.send_chain = io.send_chain;

        rev.data = &c;
        rev.log = &log.log;
        rev.ready = 1;
        rev.available = -1;

        wev.data = &c;
        wev.log = &log.log;
        wev.write = 1;
        wev.ready = 1;
        wev.index = TRV_INVALID_INDEX;
        rev.index = TRV_INVALID_INDEX;
    }
};

#endif
