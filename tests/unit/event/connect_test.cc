/*
 * Runs trv_event_connect_peer() against real loopback sockets while the event method is replaced
 * by recorders. The fixture installs its own cycle with four connections, and its get hook decides
 * whether a connect is attempted at all. Each test then looks at the return code, the events in
 * the added list, the captured log, and whether descriptors and connection slots were given back.
 * The last test goes further: it associates sockets with a real completion port and plays the
 * event method's part by hand. The recorders and the fixture share file-level state, which SetUp()
 * resets or replaces before each test.
 */
#include "os/io_test_util.h"

#include <dirent.h>

#include <memory>
#include <vector>

#include "trv_event_connect.h"

/*
 * Outgoing connections, with the event method's operations replaced by
 * recorders so that what the operation registers can be seen.
 */

namespace {

// One call to the add operation. The event pointer is kept so that a test can tell the read side
// from the write side of a connection.
struct Added {
    trv_event_t *ev;
    trv_int_t event;
    trv_uint_t flags;
};

std::vector<Added> added;
// Result handed out by record_add(); anything but TRV_OK simulates an event method that refuses
// the registration.
trv_int_t add_result = TRV_OK;
// Completion port that record_add() associates sockets with; CompletionPortConnects creates it and
// sets it back to null.
HANDLE port = nullptr;

trv_int_t
record_add(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    // The call is recorded before the result is chosen, so refused registrations show up in the
    // list too.
    added.push_back({ev, event, flags});

    if (add_result != TRV_OK) {
        return add_result;
    }

    // With completion ports one association covers the whole socket, so a single call marks both
    // directions active. The flags become the completion key, which the test later reads back from
    // the port.
    if (trv_event_flags & TRV_USE_IOCP_EVENT) {
        trv_connection_t *c = (trv_connection_t *) ev->data;
        if (CreateIoCompletionPort((HANDLE) c->fd, port, flags, 0) == NULL) {
            return TRV_ERROR;
        }
        c->read->active = 1;
        c->write->active = 1;
        return TRV_OK;
    }

    ev->active = 1;
    return TRV_OK;
}

trv_int_t
record_del(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    (void) event;
    (void) flags;
    ev->active = 0;
    return TRV_OK;
}

// The count includes the "." and ".." entries and the descriptor opendir() itself uses. That
// surplus is the same on each call, so the result is good for comparing two moments and not as an
// absolute number.
int
open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) {
        n++;
    }
    closedir(d);
    return n;
}

/* a small connection array in a cycle of its own */
struct ConnectTest : ::testing::Test {
    static constexpr int N = 4;

    CaptureLog log{TRV_LOG_DEBUG};
    trv_cycle_t *cycle;
    volatile trv_cycle_t *saved_cycle;
    trv_event_actions_t saved_actions;
    trv_uint_t saved_flags;
    trv_os_io_t saved_io;
    // These arrays must not be resized during a test: the cycle, the free list and the connections
    // hold pointers into them.
    std::vector<trv_connection_t> conns{N};
    std::vector<trv_event_t> revs{N}, wevs{N};

    /* the peer-selection hooks */
    int get_calls = 0, free_calls = 0;
    // Shows which pointer the hook received; it should be pc.data, which is the fixture itself.
    void *get_data = nullptr;
    trv_int_t get_result = TRV_OK;

    // The peer connection points at the address, the name and the name's text, so they live in the
    // fixture and outlast each connect.
    struct sockaddr_in sin {};
    trv_str_t name{};
    std::string name_text;
    trv_peer_connection_t pc{};

    // Stands in for the balancer: it counts the call and returns whatever the test put in
    // get_result. TRV_OK lets the connect go on.
    static trv_int_t get(trv_peer_connection_t *pc, void *data)
    {
        ConnectTest *t = static_cast<ConnectTest *>(data);
        (void) pc;
        t->get_calls++;
        t->get_data = data;
        return t->get_result;
    }

    // Counts releases of the peer. The tests expect zero even after failures, because the connect
    // operation leaves the release to its caller.
    static void free_peer(trv_peer_connection_t *pc, void *data,
                          trv_uint_t state)
    {
        (void) pc;
        (void) state;
        static_cast<ConnectTest *>(data)->free_calls++;
    }

    void SetUp() override
    {
        cycle = (trv_cycle_t *) calloc(1, sizeof(trv_cycle_t));
        cycle->log = &log.log;
        cycle->connection_n = N;
        cycle->connections = conns.data();
        cycle->read_events = revs.data();
        cycle->write_events = wevs.data();
        trv_queue_init(&cycle->reusable_connections_queue);

        for (int i = 0; i < N; i++) {
            conns[i].read = &revs[i];
            conns[i].write = &wevs[i];
            conns[i].fd = INVALID_SOCKET;
            // Free connections are chained through their data field: 0 to 1 to 2 to 3, and the
            // last one ends the list with null.
            conns[i].data = i + 1 < N ? &conns[i + 1] : nullptr;
            revs[i].closed = 1;
            revs[i].instance = 1;
            wevs[i].closed = 1;
        }

        cycle->free_connections = &conns[0];
        cycle->free_connection_n = N;

        // The globals are saved before anything is overwritten, and TearDown() puts them back for
        // the tests that follow.
        saved_cycle = trv_cycle;
        trv_cycle = cycle;
        saved_actions = trv_event_actions;
        saved_flags = trv_event_flags;
        saved_io = trv_io;

        // Clearing the whole table first leaves add and del as the two operations that are set.
        trv_event_actions = trv_event_actions_t{};
        trv_event_actions.add = record_add;
        trv_event_actions.del = record_del;
        trv_event_flags = TRV_USE_LEVEL_EVENT;
        trv_io = trv_os_io;
        added.clear();
        add_result = TRV_OK;

        pc.get = get;
        pc.free = free_peer;
        pc.data = this;
        pc.log = &log.log;
        pc.log_error = TRV_ERROR_ERR;
        pc.tries = 1;
        pc.name = &name;
    }

    void TearDown() override
    {
        // Open connections are closed while the test's cycle and recorders are still installed,
        // and the cycle is freed last. Slots that hold no socket are skipped.
        for (auto &c : conns) {
            if (c.fd != INVALID_SOCKET) {
                trv_close_connection(&c);
            }
        }

        trv_cycle = saved_cycle;
        trv_event_actions = saved_actions;
        trv_event_flags = saved_flags;
        trv_io = saved_io;
        free(cycle);
    }

    // Points the peer connection at a loopback port. The name borrows the bytes of name_text, so
    // both are rewritten together whenever the port changes.
    void peer(in_port_t p)
    {
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(p);
        pc.sockaddr = (struct sockaddr *) &sin;
        pc.socklen = sizeof(sin);
        name_text = "127.0.0.1:" + std::to_string(p);
        name.len = name_text.size();
        name.data = (u_char *) name_text.data();
    }
};

/* a listening socket on loopback */
struct Listener {
    SOCKET s;
    in_port_t port;

    // Binding to port 0 lets the system pick a free port, which getsockname() then reports. The
    // backlog lets clients finish connecting although nothing has called accept() yet.
    Listener()
    {
        struct sockaddr_in a {};
        socklen_t len = sizeof(a);
        s = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, (struct sockaddr *) &a, sizeof(a)), 0);
        EXPECT_EQ(listen(s, 8), 0);
        EXPECT_EQ(getsockname(s, (struct sockaddr *) &a, &len), 0);
        port = ntohs(a.sin_port);
    }

    ~Listener()
    {
        closesocket(s);
    }
};

TEST_F(ConnectTest, BalancerAnswersAreReturnedWithoutASocket)
{
    int fds = open_fds();

    // Any answer other than TRV_OK has to come back unchanged, before a descriptor or a connection
    // slot is taken; the counts below confirm it.
    for (trv_int_t rc : {TRV_BUSY, TRV_DONE, TRV_DECLINED, TRV_ERROR}) {
        get_result = rc;
        EXPECT_EQ(trv_event_connect_peer(&pc), rc);
    }

    EXPECT_EQ(get_calls, 4);
    EXPECT_EQ(get_data, this);
    EXPECT_EQ(free_calls, 0);
    EXPECT_EQ(cycle->free_connection_n, (trv_uint_t) N);
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(open_fds(), fds);
}

/* a failure that connect() reports at once is the peer's: DECLINED */
TEST_F(ConnectTest, ImmediateFailureIsDeclined)
{
    in_port_t p = io_closed_port();

    /* the loopback range's broadcast address: no route for a stream */
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr("127.255.255.255");
    sin.sin_port = htons(p);
    pc.sockaddr = (struct sockaddr *) &sin;
    pc.socklen = sizeof(sin);
    name_text = "127.255.255.255:" + std::to_string(p);
    name.len = name_text.size();
    name.data = (u_char *) name_text.data();

    int fds = open_fds();

    ASSERT_EQ(trv_event_connect_peer(&pc), TRV_DECLINED);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(cycle->free_connection_n, (trv_uint_t) N);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(added.empty());
    // Exactly one line is expected even though the log captures the debug level. Its severity
    // follows pc.log_error, which SetUp() sets to TRV_ERROR_ERR.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.contains(" [error] "));
    // 10051 is WSAENETUNREACH.
    EXPECT_TRUE(log.contains("connect() to " + name_text + " failed (10051: "));
    EXPECT_EQ(get_calls, 1);
    EXPECT_EQ(free_calls, 0);
}

/*
 * A closed loopback port: Windows (and the layer) report a non-blocking
 * connect as in progress and the refusal later, through the write event;
 * only a refusal known at once is logged here.
 */
TEST_F(ConnectTest, RefusedLoopbackPort)
{
    in_port_t p = io_closed_port();
    peer(p);

    trv_int_t rc = trv_event_connect_peer(&pc);

    EXPECT_EQ(get_calls, 1);
    EXPECT_EQ(free_calls, 0);

    // Both outcomes are valid here: a refusal known at once ends the test in this branch, and one
    // still pending continues below.
    if (rc == TRV_DECLINED) {
        EXPECT_EQ(pc.connection, nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_TRUE(log.contains(" [error] "));
        EXPECT_TRUE(log.contains("connect() to 127.0.0.1:" + std::to_string(p) +
                                 " failed (10061: "));
        return;
    }

    ASSERT_EQ(rc, TRV_AGAIN);
    trv_connection_t *c = pc.connection;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].ev, c->write);

    /* select reports a failed connect in the except set */
    fd_set ex;
    struct timeval tv {
        2, 0
    };
    FD_ZERO(&ex);
    FD_SET(c->fd, &ex);
    // Winsock ignores the first argument of select(), so 0 will do. The result 1 means that the
    // socket landed in the except set within two seconds.
    ASSERT_EQ(select(0, nullptr, nullptr, &ex, &tv), 1);

    int err = 0, len = sizeof(int);
    ASSERT_EQ(getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (char *) &err, &len), 0);
    EXPECT_EQ(err, WSAECONNREFUSED);
    // A pending connect has logged nothing: reading SO_ERROR directly bypasses the code that would
    // report the refusal.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ConnectTest, InProgressRegistersBothEvents)
{
    Listener ls;
    peer(ls.port);
    pc.so_keepalive = 1;
    pc.sndbuf = 16384;

    trv_int_t rc = trv_event_connect_peer(&pc);
    // A loopback connect may finish at once or stay in progress, so the checks further down depend
    // on which result came back.
    ASSERT_TRUE(rc == TRV_AGAIN || rc == TRV_OK) << rc;

    trv_connection_t *c = pc.connection;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, SOCK_STREAM);
    EXPECT_EQ(c->log, &log.log);
    EXPECT_EQ(c->read->log, &log.log);
    EXPECT_EQ(c->write->log, &log.log);
    EXPECT_EQ(c->log_error, (unsigned) TRV_ERROR_ERR);
    EXPECT_EQ(c->recv, trv_os_io.recv);
    EXPECT_EQ(c->send, trv_os_io.send);
    EXPECT_EQ(c->recv_chain, trv_os_io.recv_chain);
    EXPECT_EQ(c->send_chain, trv_os_io.send_chain);
    EXPECT_EQ(c->start_time, trv_current_msec);

    int value = 0, len = sizeof(int);
    ASSERT_EQ(
        getsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, (char *) &value, &len), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, (char *) &value, &len),
              0);
    EXPECT_EQ(value, 16384);

    ASSERT_GE(added.size(), 1u);
    EXPECT_EQ(added[0].ev, c->read);
    EXPECT_EQ(added[0].event, TRV_READ_EVENT);

    // The write event is needed just to learn that a pending connect has ended. A connect that
    // completed at once registers the read event alone and marks the write side ready.
    if (rc == TRV_AGAIN) {
        ASSERT_EQ(added.size(), 2u);
        EXPECT_EQ(added[1].ev, c->write);
        EXPECT_EQ(added[1].event, TRV_WRITE_EVENT);
    } else {
        EXPECT_EQ(added.size(), 1u);
        EXPECT_TRUE(c->write->ready);
    }

    /* the connect finishes: the socket reports writable */
    EXPECT_TRUE(io_wait(c->fd, true, 2000));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(get_calls, 1);
    EXPECT_EQ(free_calls, 0);
}

TEST_F(ConnectTest, NumbersAndOptions)
{
    Listener ls;
    peer(ls.port);

    /* rcvbuf 0 leaves the socket's receive buffer alone */
    SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    int dflt = 0, len = sizeof(int);
    ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_RCVBUF, (char *) &dflt, &len),
              0);
    closesocket(probe);

    trv_int_t rc = trv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == TRV_AGAIN || rc == TRV_OK);
    // The pointer is saved here because the next connect stores its own connection in
    // pc.connection.
    trv_connection_t *c1 = pc.connection;

    pc.rcvbuf = 8192;
    rc = trv_event_connect_peer(&pc);
    ASSERT_TRUE(rc == TRV_AGAIN || rc == TRV_OK);
    trv_connection_t *c2 = pc.connection;

    // Connection numbers grow by one per connect, so two in a row differ by exactly 1.
    EXPECT_EQ(c2->number, c1->number + 1);

    int value = 0;
    ASSERT_EQ(getsockopt(c1->fd, SOL_SOCKET, SO_RCVBUF, (char *) &value, &len),
              0);
    // The first connect ran with rcvbuf 0, so its buffer must match that of the untouched probe
    // socket.
    EXPECT_EQ(value, dflt);
    ASSERT_EQ(getsockopt(c2->fd, SOL_SOCKET, SO_RCVBUF, (char *) &value, &len),
              0);
    EXPECT_EQ(value, 8192);
}

TEST_F(ConnectTest, LocalFailuresCloseAndReportError)
{
    Listener ls;
    peer(ls.port);
    int fds = open_fds();

    /* the method refuses the events */
    add_result = TRV_ERROR;
    // By now the socket and the connection object both exist, so this failure has to undo both:
    // the free count returns to 4 and the descriptor count to its starting value.
    EXPECT_EQ(trv_event_connect_peer(&pc), TRV_ERROR);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_EQ(cycle->free_connection_n, (trv_uint_t) N);
    EXPECT_EQ(open_fds(), fds);
    add_result = TRV_OK;

    /* a local address that is not ours */
    trv_addr_t local{};
    struct sockaddr_in la {};
    std::string text = "192.0.2.1";
    la.sin_family = AF_INET;
    // This address belongs to a block reserved for documentation, so no local interface is
    // expected to have it and bind() fails with 10049, WSAEADDRNOTAVAIL.
    la.sin_addr.s_addr = inet_addr("192.0.2.1");
    local.sockaddr = (struct sockaddr *) &la;
    local.socklen = sizeof(la);
    local.name.len = text.size();
    local.name.data = (u_char *) text.data();
    pc.local = &local;

    EXPECT_EQ(trv_event_connect_peer(&pc), TRV_ERROR);
    EXPECT_EQ(pc.connection, nullptr);
    EXPECT_TRUE(log.contains(" [crit] "));
    EXPECT_TRUE(log.contains("bind(192.0.2.1) failed (10049: "));
    EXPECT_EQ(cycle->free_connection_n, (trv_uint_t) N);
    EXPECT_EQ(open_fds(), fds);

    /* no connection object left */
    pc.local = nullptr;
    // With the free list cut off and the reusable queue empty since SetUp(), there is no
    // connection to hand out. The socket opened for the attempt must not leak either. TearDown()
    // walks the array and not this list, so it is unaffected.
    cycle->free_connections = nullptr;
    cycle->free_connection_n = 0;
    EXPECT_EQ(trv_event_connect_peer(&pc), TRV_ERROR);
    EXPECT_TRUE(log.contains("worker_connections are not enough"));
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(free_calls, 0);
}

/*
 * Completion ports: the socket is associated with the port and ConnectEx's
 * completion arrives on the write event's record.
 */
TEST_F(ConnectTest, CompletionPortConnects)
{
    Listener ls;

    // ConnectEx has no import to link against; its address is asked for at run time through a
    // socket, which can be closed right afterwards.
    if (trv_connectex == nullptr) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        GUID guid = WSAID_CONNECTEX;
        DWORD bytes;
        ASSERT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid,
                           sizeof(guid), &trv_connectex, sizeof(trv_connectex),
                           &bytes, nullptr, nullptr),
                  0);
        closesocket(s);
    }

    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_NE(port, (HANDLE) NULL);

    // The flags and the I/O table must change together and before the connect, since they select
    // the completion path and the functions the connection receives.
    trv_event_flags = TRV_USE_IOCP_EVENT;
    trv_io = trv_iocp_io;

    struct Case {
        in_port_t p;
        int error;
    } cases[] = {{ls.port, 0}, {io_closed_port(), WSAECONNREFUSED}};

    for (const Case &t : cases) {
        SCOPED_TRACE(t.p);
        peer(t.p);
        added.clear();

        trv_int_t rc = trv_event_connect_peer(&pc);

        // An immediate refusal posts no completion, so there is nothing to wait for; it is
        // acceptable just for the closed port.
        if (rc == TRV_DECLINED) {
            EXPECT_EQ(t.error, WSAECONNREFUSED);
            continue;
        }

        ASSERT_EQ(rc, TRV_AGAIN);
        trv_connection_t *c = pc.connection;
        // One registration is enough, as the association with the port serves reads and writes
        // alike.
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].flags, (trv_uint_t) TRV_IOCP_IO);
        EXPECT_TRUE(c->read->ready);
        EXPECT_FALSE(c->write->ready);
        EXPECT_EQ(c->send_chain, trv_iocp_io.send_chain);

        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED ovlp = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ovlp, 2000);
        // The completion is recognised by the address of its OVERLAPPED record, which is embedded
        // in the write event. The key is the flags value that record_add() passed when it
        // associated the socket.
        ASSERT_EQ(ovlp, &c->write->ovlp.ovlp);
        EXPECT_EQ(key, (ULONG_PTR) TRV_IOCP_IO);

        /* what the method does with the completion */
        c->write->complete = 1;
        c->write->ready = 1;
        c->write->available = (int) bytes;

        if (t.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ((int) GetLastError(), t.error);
            // The error is stored on the event because the send that follows reads the outcome of
            // the connect from there.
            c->write->ovlp.error = (int) GetLastError();

            /* the writer learns the refusal from the completion */
            EXPECT_EQ(c->send(c, (u_char *) "x", 1), TRV_ERROR);
            EXPECT_TRUE(log.contains("connect() failed (10061: "));

        } else {
            EXPECT_TRUE(ok);

            /* the first send collects the connect's completion */
            std::string data = "request";
            trv_buf_t b{};
            trv_chain_t cl{&b, nullptr};
            b.start = b.pos = (u_char *) data.data();
            // The buffer covers the 7 bytes of "request", from pos up to but not including last.
            b.end = b.last = b.pos + data.size();
            b.memory = 1;

            /* and sends at once: no operation is left outstanding */
            EXPECT_EQ(c->send_chain(c, &cl, 0), nullptr);
            EXPECT_TRUE(c->write->ready);
            EXPECT_FALSE(c->write->complete);
            EXPECT_EQ(c->sent, (trv_off_t) data.size());

            // The connection has been waiting in the listener's backlog; accepting it now shows
            // that the bytes really reached the other end.
            SOCKET a = accept(ls.s, nullptr, (int *) nullptr);
            ASSERT_NE(a, INVALID_SOCKET);
            char got[16];
            ASSERT_TRUE(io_wait(a, false, 2000));
            EXPECT_EQ(::recv(a, got, sizeof(got), 0), (int) data.size());
            closesocket(a);
        }

        // Closing at the end of each pass gives the slot back before the next case connects.
        trv_close_connection(c);
    }

    CloseHandle(port);
    port = nullptr;
}

} // namespace
