/* The plain Winsock calls: options, ioctls, errors and signals. */

#include "compat_test_util.h"

#include <winsock2.h>

/* host headers after the layer's leave the Windows values in place */
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

/* The Windows values, not the host's. */
static_assert(SOL_SOCKET == 0xffff && SO_REUSEADDR == 4 && SO_KEEPALIVE == 8 &&
              SO_LINGER == 0x80 && SO_SNDBUF == 0x1001 && SO_RCVBUF == 0x1002 &&
              SO_ERROR == 0x1007 && SO_TYPE == 0x1008 &&
              SO_EXCLUSIVEADDRUSE == ~4 && SO_UPDATE_ACCEPT_CONTEXT == 0x700B &&
              SO_UPDATE_CONNECT_CONTEXT == 0x7010);
// The host's netinet/tcp.h, included after the Winsock header, defines some of the same names with
// other numbers; Linux has TCP_KEEPIDLE as 4. Should its values win, the build stops here.
static_assert(TCP_NODELAY == 1 && TCP_KEEPIDLE == 3 && TCP_KEEPCNT == 16 &&
              TCP_KEEPINTVL == 17 && IPV6_V6ONLY == 27);
// The cast compares the ioctl codes by their low 32 bits, whatever the width and sign of the type
// they are defined with.
static_assert((uint32_t) FIONBIO == 0x8004667E &&
              (uint32_t) FIONREAD == 0x4004667F && MSG_WAITALL == 8);
static_assert(SIO_GET_EXTENSION_FUNCTION_POINTER == 0xC8000006u);
// The resolver errors share their numbers with Winsock error codes, which NameLookups relies on
// when it checks the return value and the last error.
static_assert(EAI_NONAME == 11001 && EAI_AGAIN == 11002 && EAI_FAIL == 11003 &&
              EAI_NODATA == 11004 && SD_SEND == 1);

/* A socket closed at the end of the scope. */
struct Sock {
    SOCKET s;

    explicit Sock(SOCKET v = INVALID_SOCKET) : s(v) {}
    // The socket has one owner; a copy would close the same handle twice, and the second close
    // could hit a descriptor reused in the meantime.
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock()
    {
        reset();
    }
    // Closes the socket held so far before taking over the new one. Without an argument it only
    // closes, and the stored INVALID_SOCKET keeps the destructor from closing again.
    void reset(SOCKET v = INVALID_SOCKET)
    {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        s = v;
    }
    // Lets a Sock be passed straight to the socket calls; ownership stays with the Sock.
    operator SOCKET() const
    {
        return s;
    }
};

// Takes the port in host byte order. The default of 0 makes bind pick a free port, which port_of()
// then reads back, so the tests need no fixed port numbers.
sockaddr_in
loopback(u_short port = 0)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

u_short
port_of(SOCKET s)
{
    sockaddr_in sin;
    int len = sizeof(sin);
    EXPECT_EQ(getsockname(s, (sockaddr *) &sin, &len), 0);
    return ntohs(sin.sin_port);
}

int
set_int(SOCKET s, int level, int name, int v)
{
    return setsockopt(s, level, name, (const char *) &v, sizeof(v));
}

int
get_int(SOCKET s, int level, int name)
{
    // The start value is one that no test expects, so a call that reports success without writing
    // a result still shows up.
    int v = -12345;
    int len = sizeof(v);
    EXPECT_EQ(getsockopt(s, level, name, (char *) &v, &len), 0)
        << "option " << name << " error " << WSAGetLastError();
    EXPECT_EQ(len, (int) sizeof(int));
    return v;
}

/* A listening loopback socket and a connected pair through it. */
struct Pair {
    Sock listener, client, server;

    // One thread is enough for both ends: connect completes through the listener's backlog before
    // accept is called. For the same reason accept finds a connection waiting even when the
    // listener is non-blocking.
    explicit Pair(bool nonblocking_listener = false)
    {
        listener.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        EXPECT_NE(listener.s, INVALID_SOCKET);
        sockaddr_in sin = loopback();
        EXPECT_EQ(bind(listener, (sockaddr *) &sin, sizeof(sin)), 0);
        EXPECT_EQ(listen(listener, SOMAXCONN), 0);
        // The listener's mode is set before accept, because AcceptedSocketTakesTheListenerMode
        // checks that the accepted socket takes it over.
        if (nonblocking_listener) {
            u_long on = 1;
            EXPECT_EQ(ioctlsocket(listener, FIONBIO, &on), 0);
        }

        client.reset(socket(AF_INET, SOCK_STREAM, 0));
        // Only the port is replaced: bind was given port 0, and the one actually chosen has to be
        // asked for.
        sin.sin_port = htons(port_of(listener));
        EXPECT_EQ(connect(client, (sockaddr *) &sin, sizeof(sin)), 0)
            << WSAGetLastError();

        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        server.reset(accept(listener, (sockaddr *) &peer, &len));
        EXPECT_NE(server.s, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(len, sizeof(sockaddr_in));
    }
};

TEST(Socket, ReuseAddrAlsoReusesThePort)
{
    Sock a(socket(AF_INET, SOCK_STREAM, 0)), b(socket(AF_INET, SOCK_STREAM, 0)),
        c(socket(AF_INET, SOCK_STREAM, 0));
    // Both sockets need the option before they bind; c stays without it and serves as the
    // counterexample.
    ASSERT_EQ(set_int(a, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(set_int(b, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(get_int(a, SOL_SOCKET, SO_REUSEADDR), 1);

    sockaddr_in sin = loopback();
    ASSERT_EQ(bind(a, (sockaddr *) &sin, sizeof(sin)), 0);
    ASSERT_EQ(listen(a, 16), 0);
    sin.sin_port = htons(port_of(a));

    /* as every worker does: the same port, both listening */
    EXPECT_EQ(bind(b, (sockaddr *) &sin, sizeof(sin)), 0) << WSAGetLastError();
    EXPECT_EQ(listen(b, 16), 0) << WSAGetLastError();

    /* a socket without the option is refused */
    EXPECT_EQ(bind(c, (sockaddr *) &sin, sizeof(sin)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

    /* exclusive use and address reuse exclude each other */
    EXPECT_EQ(set_int(c, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    // The option set first wins: c has no reuse option and may become exclusive, while a already
    // has it and is refused.
    EXPECT_EQ(set_int(a, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

/*
 * A server's listener uses its address alone: no second socket, plain or
 * exclusive, binds it, while the port's connections lingering in TIME_WAIT
 * do not keep the next listener out, and one server may listen on the
 * wildcard and a specific address of one port.
 */
TEST(Socket, ExclusiveUseKeepsOthersOffThePort)
{
    Sock a(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(set_int(a, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    EXPECT_EQ(get_int(a, SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);
    // The two options must read back independently, so exclusive use may not show up as address
    // reuse.
    EXPECT_EQ(get_int(a, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(set_int(a, SOL_SOCKET, SO_REUSEADDR, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    sockaddr_in sin = loopback();
    ASSERT_EQ(bind(a, (sockaddr *) &sin, sizeof(sin)), 0);
    ASSERT_EQ(listen(a, 16), 0);
    sin.sin_port = htons(port_of(a));

    // The first pass tries a plain socket and the second an exclusive one. Each b is new and
    // closed at the end of its pass, so neither attempt affects the other.
    for (int excl : {0, 1}) {
        Sock b(socket(AF_INET, SOCK_STREAM, 0));
        if (excl) {
            ASSERT_EQ(set_int(b, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
        }
        EXPECT_EQ(bind(b, (sockaddr *) &sin, sizeof(sin)), SOCKET_ERROR)
            << excl;
        EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE) << excl;
    }

    {
        // The wildcard listener exists only within this block. It has to be gone before d binds
        // below, so that only the lingering connection is left on the port.
        Sock any(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(set_int(any, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
        sockaddr_in wild = sin;
        wild.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(any, (sockaddr *) &wild, sizeof(wild)), 0)
            << WSAGetLastError();
        EXPECT_EQ(listen(any, 16), 0) << WSAGetLastError();
    }

    /* the server closes first: its side of the connection lingers */
    {
        Sock client(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(client, (sockaddr *) &sin, sizeof(sin)), 0);
        Sock server(accept(a, nullptr, nullptr));
        ASSERT_NE(server.s, INVALID_SOCKET);
        // The side that closes first is the one that ends in TIME_WAIT, so the server's end must
        // be closed before the client's.
        server.reset(INVALID_SOCKET);
        char c;
        // A result of 0 shows that the server's close has arrived. The client then closes at the
        // end of the block, which completes the shutdown.
        EXPECT_EQ(recv(client, &c, 1, 0), 0);
    }
    // While a still listens, d would rightly be refused; once it is closed, only the TIME_WAIT
    // entry remains. On Linux a plain bind to such a port fails with an address-in-use error, so
    // this checks that exclusive use does not bring that failure with it.
    a.reset(INVALID_SOCKET);

    Sock d(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(set_int(d, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    EXPECT_EQ(bind(d, (sockaddr *) &sin, sizeof(sin)), 0) << WSAGetLastError();
    EXPECT_EQ(listen(d, 16), 0);
}

/* the same over IPv6, where the look asks the other family's sockets */
TEST(Socket, ExclusiveUseKeepsOthersOffAnIPv6Port)
{
    Sock a(socket(AF_INET6, SOCK_STREAM, 0));
    // IPv6 can be missing in two ways: the socket cannot be created at all, or the loopback
    // address cannot be bound. Either one skips the test instead of failing it.
    if (a.s == INVALID_SOCKET) {
        GTEST_SKIP() << "no IPv6 here";
    }
    ASSERT_EQ(set_int(a, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    if (bind(a, (sockaddr *) &sin6, sizeof(sin6)) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(listen(a, 16), 0);
    // Holds the complete bound address, including the chosen port, so b can be given exactly the
    // same one.
    sockaddr_in6 got{};
    int len = sizeof(got);
    ASSERT_EQ(getsockname(a, (sockaddr *) &got, &len), 0);

    Sock b(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_EQ(set_int(b, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    EXPECT_EQ(bind(b, (sockaddr *) &got, sizeof(got)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

    /* an IPv4 socket on the same port number is another address */
    Sock c(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(set_int(c, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    sockaddr_in sin = loopback();
    // Both port fields are in network byte order, so the value is copied without conversion.
    sin.sin_port = got.sin6_port;
    EXPECT_EQ(bind(c, (sockaddr *) &sin, sizeof(sin)), 0) << WSAGetLastError();
    EXPECT_EQ(listen(c, 16), 0) << WSAGetLastError();
}

/*
 * Two servers may bind one free port in the same instant, before either
 * listens: only the first to listen gets it, and a listening socket may
 * still be given a new backlog.
 */
TEST(Socket, ExclusiveListenersBoundTogetherDoNotShare)
{
    Sock a(socket(AF_INET, SOCK_STREAM, 0));
    Sock b(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(set_int(a, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);
    ASSERT_EQ(set_int(b, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1), 0);

    sockaddr_in sin = loopback();
    ASSERT_EQ(bind(a, (sockaddr *) &sin, sizeof(sin)), 0);
    sin.sin_port = htons(port_of(a));
    // This bind has to succeed because a is bound but not yet listening; the conflict is decided
    // only at listen.
    ASSERT_EQ(bind(b, (sockaddr *) &sin, sizeof(sin)), 0) << WSAGetLastError();

    ASSERT_EQ(listen(a, 16), 0) << WSAGetLastError();
    EXPECT_EQ(listen(b, 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    // The listening socket must not be taken for its own rival when listen is called on it a
    // second time.
    EXPECT_EQ(listen(a, 32), 0) << WSAGetLastError();

    // After the refusal and the changed backlog, a connection must still reach a.
    Sock client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client, (sockaddr *) &sin, sizeof(sin)), 0);
    Sock server(accept(a, nullptr, nullptr));
    EXPECT_NE(server.s, INVALID_SOCKET);
}

TEST(Socket, OptionsRoundTrip)
{
    Sock tcp(socket(AF_INET, SOCK_STREAM, 0));
    Sock udp(socket(AF_INET, SOCK_DGRAM, 0));
    Sock tcp6(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_NE(tcp.s, INVALID_SOCKET);
    ASSERT_NE(udp.s, INVALID_SOCKET);
    ASSERT_NE(tcp6.s, INVALID_SOCKET);

    // Holds the plain handle, not a Sock, so the table can be copied freely while the three
    // sockets above keep ownership.
    struct Case {
        SOCKET s;
        int level, name, value;
    };

    // Switches such as SO_KEEPALIVE are set to 1 and then to 0, so a value that merely happens to
    // be the default cannot pass both. The buffer sizes must read back as given, although Linux
    // itself reports twice the size that was set. The timeouts are plain integers in milliseconds,
    // so 1500 means 1.5 seconds.
    const Case cases[] = {
        {tcp, SOL_SOCKET, SO_KEEPALIVE, 1},
        {tcp, SOL_SOCKET, SO_KEEPALIVE, 0},
        {tcp, SOL_SOCKET, SO_RCVBUF, 65536},
        {tcp, SOL_SOCKET, SO_SNDBUF, 32768},
        {tcp, SOL_SOCKET, SO_RCVTIMEO, 1500},
        {tcp, SOL_SOCKET, SO_SNDTIMEO, 2000},
        {tcp, SOL_SOCKET, SO_OOBINLINE, 1},
        {tcp, SOL_SOCKET, SO_REUSEADDR, 0},
        {tcp, IPPROTO_TCP, TCP_NODELAY, 1},
        {tcp, IPPROTO_TCP, TCP_NODELAY, 0},
        {tcp, IPPROTO_TCP, TCP_KEEPIDLE, 30},
        {tcp, IPPROTO_TCP, TCP_KEEPINTVL, 5},
        {tcp, IPPROTO_TCP, TCP_KEEPCNT, 4},
        {udp, SOL_SOCKET, SO_BROADCAST, 1},
        {tcp6, IPPROTO_IPV6, IPV6_V6ONLY, 1},
        {tcp6, IPPROTO_IPV6, IPV6_V6ONLY, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " option "
                                        << c.name << " = " << c.value);
        ASSERT_EQ(set_int(c.s, c.level, c.name, c.value), 0)
            << WSAGetLastError();
        EXPECT_EQ(get_int(c.s, c.level, c.name), c.value);
    }

    EXPECT_EQ(get_int(tcp, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(get_int(udp, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(get_int(tcp, SOL_SOCKET, SO_ERROR), 0);
    EXPECT_EQ(get_int(tcp, SOL_SOCKET, SO_ACCEPTCONN), 0);

    /* linger as a structure, and SO_DONTLINGER as its negation */
    LINGER l = {1, 0};
    ASSERT_EQ(
        setsockopt(tcp, SOL_SOCKET, SO_LINGER, (const char *) &l, sizeof(l)),
        0);
    // Lingering is switched on with a time of 0, and SO_DONTLINGER is its negation, so it must
    // read 0 even though the linger time is 0 as well.
    EXPECT_EQ(get_int(tcp, SOL_SOCKET, SO_DONTLINGER), 0);
    // Filling the structure with ones makes sure that the 1 and the 0 checked below were written
    // by the call and not left over from the set.
    memset(&l, 0xff, sizeof(l));
    int len = sizeof(l);
    ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *) &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    ASSERT_EQ(set_int(tcp, SOL_SOCKET, SO_DONTLINGER, 1), 0);
    ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *) &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 0);

    /* the accept and connect contexts are accepted and change nothing */
    SOCKET parent = tcp;
    // The value is the handle of the listening socket in real use; here another socket's handle
    // stands in its place, and the call still has to succeed.
    EXPECT_EQ(setsockopt(udp, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                         (const char *) &parent, sizeof(parent)),
              0);
    // The connect variant carries no value, so a null pointer with length 0 must be accepted.
    EXPECT_EQ(
        setsockopt(udp, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0);

    // Each entry must fail with the same error for setting and for reading. The last one uses a
    // known option with a length of 2, too short for an int, which is a different error from an
    // unknown option or level.
    struct Bad {
        int level, name, optlen, error;
    };
    const Bad bad[] = {
        {SOL_SOCKET, 0x7777, 4, WSAENOPROTOOPT},
        {IPPROTO_TCP, 0x7777, 4, WSAENOPROTOOPT},
        {0x4242, SO_KEEPALIVE, 4, WSAEINVAL},
        {SOL_SOCKET, SO_KEEPALIVE, 2, WSAEFAULT},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(testing::Message() << b.level << "/" << b.name);
        int v = 1;
        EXPECT_EQ(setsockopt(tcp, b.level, b.name, (const char *) &v, b.optlen),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), b.error);
        // The length is both input and output, so it is set anew for each case.
        len = b.optlen;
        EXPECT_EQ(getsockopt(tcp, b.level, b.name, (char *) &v, &len),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), b.error);
    }
}

TEST(Socket, ConnectRefusedAndPending)
{
    /* a port that nobody listens on: bound, then closed */
    u_short port;
    {
        Sock probe(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sin = loopback();
        ASSERT_EQ(bind(probe, (sockaddr *) &sin, sizeof(sin)), 0);
        // The port has to be read before the block ends, because closing the probe frees it.
        port = port_of(probe);
    }
    sockaddr_in to = loopback(port);

    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(connect(s, (sockaddr *) &to, sizeof(to)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

    /* non-blocking: refused at once, or would-block and then SO_ERROR */
    Sock n(socket(AF_INET, SOCK_STREAM, 0));
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(n, FIONBIO, &on), 0);
    ASSERT_EQ(connect(n, (sockaddr *) &to, sizeof(to)), SOCKET_ERROR);
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        // Polls up to 200 times with 10 ms between, about 2 seconds. If nothing arrives, err keeps
        // WSAEWOULDBLOCK and the final check fails with that value.
        for (int i = 0; i < 200 && err == WSAEWOULDBLOCK; i++) {
            // Reading SO_ERROR also clears it, so the value is kept at once. It is compared with a
            // WSA code and so must come back as one, not as the host's errno.
            int v = get_int(n, SOL_SOCKET, SO_ERROR);
            if (v != 0) {
                err = v;
                break;
            }
            usleep(10000);
        }
    }
    EXPECT_EQ(err, WSAECONNREFUSED);
}

TEST(Socket, NonBlockingReceiveAndReadableCount)
{
    Pair p;

    u_long on = 1;
    ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &on), 0);

    char buf[16];
    EXPECT_EQ(recv(p.server, buf, sizeof(buf), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // The start value of 99 shows that the call really writes the 0.
    u_long n = 99;
    ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(send(p.client, "hello", 5, 0), 5);

    /* wait for the data, bounded, with a blocking peek on the client's side */
    u_long off = 0;
    // In non-blocking mode the peek could return before the data arrives, so the socket is made
    // blocking again; the receive timeout then bounds the wait at 5 seconds.
    ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &off), 0);
    ASSERT_EQ(set_int(p.server, SOL_SOCKET, SO_RCVTIMEO, 5000), 0);
    // MSG_WAITALL waits for the full 5 bytes and MSG_PEEK leaves them queued, so the count below
    // is exactly 5 and the next recv can still read them.
    ASSERT_EQ(recv(p.server, buf, 5, MSG_PEEK | MSG_WAITALL), 5);

    ASSERT_EQ(ioctlsocket(p.server, FIONREAD, &n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(recv(p.server, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    /* an unknown code and a flag Windows does not have */
    EXPECT_EQ(ioctlsocket(p.server, 0x12345678, &n), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(recv(p.server, buf, sizeof(buf), 0x4000), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);

    /* the peer's orderly shutdown reads as 0 */
    ASSERT_EQ(shutdown(p.client, SD_SEND), 0);
    EXPECT_EQ(recv(p.server, buf, sizeof(buf), 0), 0);
}

TEST(Socket, AcceptedSocketTakesTheListenerMode)
{
    {
        Pair blocking(false);
        // The handle is used directly as a host descriptor here, so the real file status flags can
        // be read.
        int fl = fcntl((int) blocking.server.s, F_GETFL);
        EXPECT_EQ(fl & O_NONBLOCK, 0);
        // An accepted socket must also be marked close-on-exec, so that it does not leak into
        // programs started later.
        EXPECT_NE(fcntl((int) blocking.server.s, F_GETFD) & FD_CLOEXEC, 0);
    }
    {
        Pair nonblocking(true);
        int fl = fcntl((int) nonblocking.server.s, F_GETFL);
        EXPECT_NE(fl & O_NONBLOCK, 0);

        /* and nothing more is pending */
        EXPECT_EQ(accept(nonblocking.listener, NULL, NULL), INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
}

TEST(Socket, SendToClosedPeerFailsWithoutSignal)
{
    /* a send without MSG_NOSIGNAL would end the test process here */
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof(dfl));
    // The default action is set explicitly: if whatever started the test had SIGPIPE ignored, a
    // missing MSG_NOSIGNAL would go unnoticed.
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);

    Pair p;
    p.server.reset();

    char block[4096];
    memset(block, 'x', sizeof(block));
    int rc = 0;
    // The first sends can succeed, since they only fill the local buffer; the failure shows once
    // the closed peer has answered with a reset. The short pauses give that answer time to arrive,
    // and the loop is bounded at 1000 rounds.
    for (int i = 0; i < 1000 && rc != SOCKET_ERROR; i++) {
        rc = send(p.client, block, sizeof(block), 0);
        if (rc != SOCKET_ERROR) {
            usleep(1000);
        }
    }
    EXPECT_EQ(rc, SOCKET_ERROR);
    int err = WSAGetLastError();
    EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;

    sigaction(SIGPIPE, &old, nullptr);
}

// The handler does nothing but has to exist: an ignored signal would not interrupt a blocked call,
// and the default action of SIGUSR2 would end the process.
void
on_signal(int)
{
}

/*
 * A signal that interrupts a blocking WSARecv or WSASend (its handler
 * installed without SA_RESTART) is not the call's failure: it goes on and
 * returns what the peer then lets it do, for each direction.
 */
TEST(Socket, BlockingCallsGoOnThroughSignals)
{
    struct sigaction sa, old;
    // Zeroing the structure leaves sa_flags without SA_RESTART, so the kernel returns from the
    // blocked call with an interruption instead of restarting it by itself.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    for (bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "WSARecv" : "WSASend");
        Pair p;
        // The timeouts turn a call that would otherwise hang into a failure after 10 seconds.
        ASSERT_EQ(set_int(p.server, SOL_SOCKET, SO_RCVTIMEO, 10000), 0);
        ASSERT_EQ(set_int(p.client, SOL_SOCKET, SO_SNDTIMEO, 10000), 0);

        /* the sender's way is full before the send starts */
        size_t queued = 0;
        char block[4096];
        memset(block, 'x', sizeof(block));
        if (!receive) {
            // Non-blocking mode is needed only to fill the connection until it refuses more. It is
            // switched off again afterwards, because WSASend has to block for the signals to
            // interrupt it.
            u_long on = 1, off = 0;
            ASSERT_EQ(ioctlsocket(p.client, FIONBIO, &on), 0);
            for (int i = 0; i < 100000; i++) {
                int n = send(p.client, block, sizeof(block), 0);
                if (n == SOCKET_ERROR) {
                    break;
                }
                queued += (size_t) n;
            }
            // Confirms that the loop ended because the connection was full, not because it ran out
            // of rounds.
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ASSERT_EQ(ioctlsocket(p.client, FIONBIO, &off), 0);
        }

        std::atomic<bool> started{false};
        // The thread writes these results and the main thread reads them only after join, which
        // orders the accesses; just the started flag is shared while both run.
        int rc = 0, err = 0;
        DWORD n = 0;
        char in[16];
        std::thread t([&] {
            WSABUF b = {receive ? (ULONG) sizeof(in) : (ULONG) sizeof(block),
                        receive ? in : block};
            DWORD flags = 0;
            started = true;
            rc = receive
                     ? WSARecv(p.server, &b, 1, &n, &flags, nullptr, nullptr)
                     : WSASend(p.client, &b, 1, &n, 0, nullptr, nullptr);
            // The last error is kept per thread, so it has to be fetched here and not after the
            // join.
            err = WSAGetLastError();
        });
        while (!started) {
            usleep(1000);
        }
        // The flag is set just before the call, so the first 20 ms pause gives the thread time to
        // block. Five signals spread over about 100 ms also check that the call survives more than
        // one interruption.
        for (int i = 0; i < 5; i++) {
            usleep(20000);
            pthread_kill(t.native_handle(), SIGUSR2);
        }

        /* the peer lets the call go on */
        std::string got;
        if (receive) {
            EXPECT_EQ(send(p.client, "hello", 5, 0), 5);
        } else {
            // Draining the queued bytes makes room for the blocked send. A read may also pick up
            // bytes of that send already, which the second loop allows for by counting from what
            // was received so far.
            while (got.size() < queued) {
                char buf[65536];
                int r = recv(p.server, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                got.append(buf, (size_t) r);
            }
        }
        t.join();

        EXPECT_EQ(rc, 0) << err;
        if (receive) {
            EXPECT_EQ(std::string(in, n), "hello");
        } else {
            /* whatever it sent arrives after the queue */
            EXPECT_GT(n, 0u);
            while (got.size() < queued + n) {
                char buf[65536];
                int r = recv(p.server, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                got.append(buf, (size_t) r);
            }
            EXPECT_EQ(got, std::string(queued + n, 'x'));
        }
    }

    sigaction(SIGUSR2, &old, nullptr);
}

/*
 * A plain WSASend of any number of buffers, a few (gathered on the stack)
 * or many (on the heap), empty ones among them, sends them all in order.
 */
TEST(Socket, WSASendGathersAnyNumberOfBuffers)
{
    Pair p;
    ASSERT_EQ(set_int(p.server, SOL_SOCKET, SO_RCVTIMEO, 10000), 0);

    // The counts lie just around 8 and 64, besides the smallest ones and a large one.
    for (DWORD count : {1u, 2u, 7u, 8u, 9u, 64u, 65u, 300u}) {
        SCOPED_TRACE(count);
        std::string data;
        // Both vectors get their full size up front. Each WSABUF points into a string of parts,
        // and a growing vector could move short strings and leave those pointers dangling.
        std::vector<std::string> parts(count);
        std::vector<WSABUF> bufs(count);
        for (DWORD i = 0; i < count; i++) {
            /* every third one empty, the others of a few distinct bytes */
            parts[i] = i % 3 == 2 ? "" : std::string(1 + i % 5, 'a' + i % 26);
            // With a count of 7 the parts are a, bb, empty, dddd, eeeee, empty and gg, together 14
            // bytes. The differing letters and lengths make a swapped or lost buffer visible.
            bufs[i] = {(ULONG) parts[i].size(), parts[i].data()};
            data += parts[i];
        }
        DWORD sent = 0;
        ASSERT_EQ(
            WSASend(p.client, bufs.data(), count, &sent, 0, nullptr, nullptr),
            0)
            << WSAGetLastError();
        // Even 300 buffers hold at most 1000 bytes, so the send can finish before this same thread
        // starts to read.
        EXPECT_EQ(sent, data.size());

        std::string got;
        // TCP keeps no message boundaries, so one recv may return only a part, and reading goes on
        // until the expected length is there.
        while (got.size() < data.size()) {
            char buf[4096];
            int r = recv(p.server, buf, sizeof(buf), 0);
            if (r <= 0) {
                break;
            }
            got.append(buf, (size_t) r);
        }
        EXPECT_EQ(got, data);
    }
}

TEST(Socket, DatagramsAndAddresses)
{
    Sock a(socket(AF_INET, SOCK_DGRAM, 0)), b(socket(AF_INET, SOCK_DGRAM, 0));

    /* an unbound socket has no name on Windows */
    sockaddr_in sin;
    int len = sizeof(sin);
    EXPECT_EQ(getsockname(a, (sockaddr *) &sin, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    sin = loopback();
    ASSERT_EQ(bind(a, (sockaddr *) &sin, sizeof(sin)), 0);
    // The address still has port 0, so b gets a port of its own, which the last check uses to
    // recognise the sender.
    ASSERT_EQ(bind(b, (sockaddr *) &sin, sizeof(sin)), 0);
    sockaddr_in to = loopback(port_of(a));

    /* too small for the address: an error, not a cut copy */
    char small[8];
    // Eight bytes are less than a sockaddr_in needs, and len tells the call so.
    len = sizeof(small);
    EXPECT_EQ(getsockname(a, (sockaddr *) small, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    char data[100];
    memset(data, 'd', sizeof(data));
    ASSERT_EQ(sendto(b, data, sizeof(data), 0, (sockaddr *) &to, sizeof(to)),
              (int) sizeof(data));
    // The second datagram is queued behind the large one, to show afterwards that the cut-off rest
    // of the first is discarded and not delivered by the next receive.
    ASSERT_EQ(sendto(b, "ok", 2, 0, (sockaddr *) &to, sizeof(to)), 2);
    ASSERT_EQ(set_int(a, SOL_SOCKET, SO_RCVTIMEO, 5000), 0);

    /* a datagram larger than the buffer: WSAEMSGSIZE, the start kept */
    char buf[10] = {};
    sockaddr_storage from;
    len = sizeof(from);
    EXPECT_EQ(recvfrom(a, buf, sizeof(buf), 0, (sockaddr *) &from, &len),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'd'));

    // The length may be passed as the host's socklen_t as well as the Windows int used above.
    socklen_t slen = sizeof(from);
    EXPECT_EQ(recvfrom(a, buf, sizeof(buf), 0, (sockaddr *) &from, &slen), 2);
    EXPECT_EQ(slen, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(((sockaddr_in *) &from)->sin_port), port_of(b));
}

TEST(Socket, NotASocket)
{
    char buf[4];
    u_long v = 1;
    int one = 1;

    // An open descriptor that is no socket has to give the same error as a handle that is no
    // descriptor at all.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    for (SOCKET s : {INVALID_SOCKET, (SOCKET) fd}) {
        // The signed cast makes INVALID_SOCKET appear as -1 in the trace.
        SCOPED_TRACE((long long) s);
        EXPECT_EQ(recv(s, buf, sizeof(buf), 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(send(s, buf, sizeof(buf), 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, (const char *) &one,
                             sizeof(one)),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(ioctlsocket(s, FIONREAD, &v), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(listen(s, 1), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }

    close(fd);
}

TEST(Socket, NameLookups)
{
    ADDRINFOA hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    PADDRINFOA res = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "8080", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->ai_family, AF_INET);
    sockaddr_in *sin = (sockaddr_in *) res->ai_addr;
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), (uint32_t) INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(sin->sin_port), 8080);
    freeaddrinfo(res);

    /* Windows flag values in and out */
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    // Cleared because freeaddrinfo leaves the old pointer in place, which would satisfy the null
    // check below even if nothing was returned.
    res = nullptr;
    ASSERT_EQ(getaddrinfo("::1", "443", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET6);
    EXPECT_EQ(res->ai_flags, AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE);
    freeaddrinfo(res);

    /* a name where only a literal may stand: the Winsock code comes back */
    hints.ai_flags = AI_NUMERICHOST;
    res = nullptr;
    EXPECT_EQ(getaddrinfo("localhost", nullptr, &hints, &res), EAI_NONAME);
    // The error is delivered both ways, as the return value and as the last error; EAI_NONAME and
    // WSAHOST_NOT_FOUND are the same number, 11001.
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(res, nullptr);

    hints.ai_flags = 0x10000000;
    // The address itself is a valid literal, so only the unknown flag can cause the refusal.
    EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &res), WSAEINVAL);

    sockaddr_in a = loopback(8080);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    ASSERT_EQ(getnameinfo((sockaddr *) &a, sizeof(a), host, sizeof(host), serv,
                          sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "8080");

    EXPECT_EQ(getnameinfo((sockaddr *) &a, sizeof(a), host, 4, nullptr, 0,
                          NI_NUMERICHOST),
              WSAEFAULT);
    // The buffer is large enough this time, which leaves the unsupported flag as the reason for
    // the error.
    EXPECT_EQ(getnameinfo((sockaddr *) &a, sizeof(a), host, sizeof(host),
                          nullptr, 0, 0x100),
              WSAEINVAL);
}

} // namespace
