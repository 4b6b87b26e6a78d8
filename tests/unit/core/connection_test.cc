/*
 * Runs the connection and listening socket code against a hand-built cycle instead of a running
 * server. ConnectionTest points the process-wide cycle, event actions, flags and test setting at
 * its own values, and TearDown puts the old ones back. A test that takes connection objects must
 * first call build, or rebuild for each case of a loop, because these fill the free list. Event
 * removals end in record_del and closes made through close_on_read end in closed_order, so a test
 * can compare both what happened and in which order. Sockets that are really opened start from
 * port 0 and the test asks which port the system chose, while taken objects carry invented socket
 * numbers.
 */
#include "event/event_test_util.h"

#include <chrono>
#include <thread>

/*
 * Connections (the free list, draining the reusable queue, closing, error
 * classification) and listening sockets (creating, opening with its bind
 * retries, options, inherited sockets, closing) on loopback.
 */

namespace {

/* what the fake event method was asked to delete */
std::vector<std::pair<trv_event_t *, trv_uint_t>> *deleted;

// The action is a plain function pointer with no context argument, so it reaches the current
// test's list through the global pointer that SetUp aims at deleted_. Clearing active leaves the
// event looking removed to the code that asked for it.
trv_int_t
record_del(trv_event_t *ev, trv_int_t event, trv_uint_t flags)
{
    (void) event;
    deleted->emplace_back(ev, flags);
    ev->active = 0;
    return TRV_OK;
}

struct sockaddr_in
loopback(in_port_t port)
{
    // The braces zero the whole structure, including its padding field, before the three members
    // are set. Port and address are stored in network byte order.
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

in_port_t
local_port(trv_socket_t s)
{
    struct sockaddr_in sin {};
    socklen_t len = sizeof(sin);
    // EXPECT is used in the helpers that return a value, since the ASSERT macros can only return
    // from void functions. After a failure the helper therefore runs on and returns what it has.
    EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);
    return ntohs(sin.sin_port);
}

/* a plain listening socket on 127.0.0.1 without address reuse */
trv_socket_t
plain_listener(in_port_t port = 0)
{
    // With the default port 0 the system picks a free port, which local_port then reads back.
    // Tests that need an occupied address keep this socket open and try to bind the same port
    // again.
    trv_socket_t s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(s, INVALID_SOCKET);
    struct sockaddr_in sin = loopback(port);
    EXPECT_EQ(bind(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
    EXPECT_EQ(listen(s, 8), 0);
    return s;
}

bool
is_open_socket(trv_socket_t s)
{
    int type = 0;
    socklen_t len = sizeof(int);
    // Asks for an option that every socket has, so the call fails just when the handle no longer
    // names a socket. Nothing is sent and the state of the socket is not changed.
    return getsockopt(s, SOL_SOCKET, SO_TYPE, (char *) &type, &len) == 0;
}

/* 0 when a connect to 127.0.0.1:port succeeded, else the error */
int
try_connect(in_port_t port)
{
    trv_socket_t s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    struct sockaddr_in sin = loopback(port);
    int rc = connect(s, (struct sockaddr *) &sin, sizeof(sin));
    // The error is read before closesocket(), which may overwrite the thread's last error.
    int err = rc == 0 ? 0 : WSAGetLastError();
    closesocket(s);
    return err;
}

// Owns a cycle with its pool, log and connection arrays, plus the real sockets a test hands to
// track. The arrays come from trv_calloc rather than from the pool, so TearDown frees them
// separately and before the pool that holds the cycle.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();

        // The code under test reads these globals directly, so they are saved before being
        // replaced; otherwise one test's cycle would still be referenced by the next test after
        // its pool is gone.
        saved_cycle_ = trv_cycle;
        saved_actions_ = trv_event_actions;
        saved_flags_ = trv_event_flags;
        saved_test_config_ = trv_test_config;

        // All actions but del stay null, so connection removal has to come through record_del, one
        // event at a time. A test that reaches another action needs to supply it here first.
        trv_memzero(&trv_event_actions, sizeof(trv_event_actions_t));
        trv_event_actions.del = record_del;
        trv_event_flags = TRV_USE_LEVEL_EVENT;
        deleted = &deleted_;

        pool_ = trv_create_pool(16384, &log_.log);
        ASSERT_NE(pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_.log;
        trv_queue_init(&cycle_->reusable_connections_queue);
        // Room for four entries is enough for the one or two listening sockets a test adds, so the
        // pointers returned by listening stay usable while a test sets its options.
        trv_array_init(&cycle_->listening, pool_, 4, sizeof(trv_listening_t));

        trv_cycle = cycle_;
    }

    void TearDown() override
    {
        for (trv_socket_t s : sockets_) {
            closesocket(s);
        }

        trv_free(cycle_->connections);
        trv_free(cycle_->read_events);
        trv_free(cycle_->write_events);
        trv_destroy_pool(pool_);

        trv_cycle = saved_cycle_;
        trv_event_actions = saved_actions_;
        trv_event_flags = saved_flags_;
        trv_test_config = saved_test_config_;
        deleted = nullptr;
    }

    /* the arrays the event core gives a worker */
    void build(trv_uint_t n)
    {
        // Must run before the first take or trv_get_connection. A test that only opens listening
        // sockets can do without it, and the three array pointers then stay null from the zeroed
        // cycle.
        cycle_->connection_n = n;
        cycle_->connections = (trv_connection_t *) trv_calloc(
            n * sizeof(trv_connection_t), &log_.log);
        cycle_->read_events =
            (trv_event_t *) trv_calloc(n * sizeof(trv_event_t), &log_.log);
        cycle_->write_events =
            (trv_event_t *) trv_calloc(n * sizeof(trv_event_t), &log_.log);

        trv_connection_t *next = nullptr;
        // Walks backwards so that each object can link to the one after it, and the list ends up
        // starting at index 0. With n = 4 the body sees 3, 2, 1, 0; testing before the decrement
        // ends the loop without an unsigned index wrapping below zero.
        for (trv_uint_t i = n; i-- > 0;) {
            trv_connection_t *c = &cycle_->connections[i];
            // While an object is free its data field is the link to the next free one; the last
            // object has null there.
            c->data = next;
            c->read = &cycle_->read_events[i];
            c->write = &cycle_->write_events[i];
            c->read->closed = 1;
            // The instance bit is inverted each time an object is handed out, so starting at 1
            // gives the first user 0 and the second user 1. TakeAndFreeFromASmallArray checks
            // both.
            c->read->instance = 1;
            c->write->closed = 1;
            c->fd = INVALID_SOCKET;
            next = c;
        }

        cycle_->free_connections = next;
        cycle_->free_connection_n = n;
    }

    /* a fresh cycle with n connection objects, for the next case */
    void rebuild(trv_uint_t n)
    {
        // TearDown has to come first: it restores the globals, so the SetUp after it saves the
        // original values again and not those of this test. The explicit clears below are for the
        // static close list and the log member, which neither call resets.
        TearDown();
        SetUp();
        build(n);
        closed_order.clear();
        log_.lines.clear();
    }

    /* takes n connections with made-up socket numbers that are never used */
    std::vector<trv_connection_t *> take(trv_uint_t n)
    {
        std::vector<trv_connection_t *> taken;
        for (trv_uint_t i = 0; i < n; i++) {
            // Objects come off the front of the free list, so on a fresh array element i of the
            // result is connections[i] and carries socket number 1000000 + i.
            trv_connection_t *c =
                trv_get_connection((trv_socket_t) (1000000 + i), &log_.log);
            EXPECT_NE(c, nullptr);
            /* closing must not touch a socket that is not ours */
            c->shared = 1;
            c->pool = pool_;
            taken.push_back(c);
        }
        return taken;
    }

    /* marks connections reusable with a read handler that closes them;
     * their clients have waited longer than a client gets to send */
    void make_reusable(const std::vector<trv_connection_t *> &cs)
    {
        for (trv_connection_t *c : cs) {
            // The handler is set before the connection becomes reusable, since draining closes a
            // connection by calling its read handler.
            c->read->handler = close_on_read;
            trv_reusable_connection(c, 1);
            // Set after trv_reusable_connection so that this value is the one that stays. 60000 ms
            // is far beyond the wait after which DrainLeavesConnectionsAboutToBeServed expects a
            // silent client to be dropped.
            c->reusable_time = trv_current_msec - 60000;
        }
    }

    /* the server side of a loopback connection whose client has sent
     * "bytes" */
    trv_socket_t served_socket(const char *bytes)
    {
        trv_socket_t ls = track(plain_listener());
        // The client end is tracked and so stays open until TearDown. Closing it here would make
        // the server side readable with an end of stream, and a silent client would no longer look
        // silent.
        trv_socket_t client = track(
            WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED));
        struct sockaddr_in sin = loopback(local_port(ls));
        EXPECT_EQ(connect(client, (struct sockaddr *) &sin, sizeof(sin)), 0);
        trv_socket_t s = track(accept(ls, NULL, NULL));
        EXPECT_NE(s, INVALID_SOCKET);
        /* as every socket the server holds */
        u_long on = 1;
        // On a blocking socket a peek with no data would wait instead of failing at once, which
        // would hang both the polling loop below and any check for waiting input on a silent
        // client.
        EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), 0);

        if (*bytes) {
            int n = (int) strlen(bytes);
            EXPECT_EQ(send(client, bytes, n, 0), n);

            /* loopback delivers at once, but the test does not rely on it */
            char b;
            // MSG_PEEK leaves the bytes in the socket, so the code under test still finds unread
            // input afterwards. The loop gives up after 1000 tries with a sleep of 1 ms between
            // them.
            for (int i = 0; i < 1000 && recv(s, &b, 1, MSG_PEEK) != 1; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

        return s;
    }

    // Stands in for a real read handler: a connection being reclaimed is told so by its close
    // flag, which must already be set when the handler is called. The order of calls is kept in
    // closed_order before the object goes back to the free list.
    static void close_on_read(trv_event_t *ev)
    {
        trv_connection_t *c = (trv_connection_t *) ev->data;
        EXPECT_TRUE(c->close);
        closed_order.push_back(c);
        trv_close_connection(c);
    }

    trv_socket_t track(trv_socket_t s)
    {
        sockets_.push_back(s);
        return s;
    }

    // Adds an entry to cycle_->listening without opening a socket; that is left to
    // trv_open_listening_sockets. Callers pass a temporary address and CreateListening reads
    // ls->sockaddr after it has gone, so the entry must hold its own copy.
    trv_listening_t *listening(const struct sockaddr_in &sin, int type)
    {
        trv_conf_t cf;
        trv_memzero(&cf, sizeof(trv_conf_t));
        cf.cycle = cycle_;
        cf.pool = pool_;
        cf.log = &log_.log;

        trv_listening_t *ls =
            trv_create_listening(&cf, (struct sockaddr *) &sin, sizeof(sin));
        EXPECT_NE(ls, nullptr);
        ls->type = type;
        // Needed before trv_configure_listening_sockets, which fills ls->log from the log this
        // points to.
        ls->logp = &log_.log;
        return ls;
    }

    // Static because close_on_read is called through a plain function pointer and has no fixture
    // to write to. It outlives a single test, so a test that compares its full contents must start
    // from an empty list.
    static std::vector<trv_connection_t *> closed_order;

    EventLog log_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    std::vector<trv_socket_t> sockets_;
    std::vector<std::pair<trv_event_t *, trv_uint_t>> deleted_;

    volatile trv_cycle_t *saved_cycle_ = nullptr;
    trv_event_actions_t saved_actions_{};
    trv_uint_t saved_flags_ = 0;
    trv_uint_t saved_test_config_ = 0;
};

std::vector<trv_connection_t *> ConnectionTest::closed_order;

/* connection objects */

TEST_F(ConnectionTest, TakeAndFreeFromASmallArray)
{
    build(4);

    std::vector<trv_connection_t *> cs = take(4);
    EXPECT_EQ(cycle_->free_connection_n, 0u);
    // The free list was built in index order, so the first object taken is the first in the array.
    EXPECT_EQ(cs[0], &cycle_->connections[0]);
    EXPECT_EQ(cs[3], &cycle_->connections[3]);

    trv_connection_t *c = cs[2];
    EXPECT_EQ(c->fd, (trv_socket_t) 1000002);
    EXPECT_EQ(c->log, &log_.log);
    EXPECT_EQ(c->read->data, c);
    EXPECT_EQ(c->write->data, c);
    EXPECT_TRUE(c->write->write);
    EXPECT_FALSE(c->read->write);
    EXPECT_EQ(c->read->index, (trv_uint_t) TRV_INVALID_INDEX);
    EXPECT_EQ(c->write->index, (trv_uint_t) TRV_INVALID_INDEX);
    EXPECT_FALSE(c->read->closed);
    /* the arrays start with instance set: the first user gets it clear */
    EXPECT_FALSE(c->read->instance);
    EXPECT_FALSE(c->write->instance);

    // A second log shows that messages and the new connection use the log passed to the call, not
    // the one of the cycle.
    EventLog other(TRV_LOG_INFO);
    EXPECT_EQ(trv_get_connection((trv_socket_t) 7, &other.log), nullptr);
    EXPECT_EQ(other.level_of("4 worker_connections are not enough"),
              TRV_LOG_ALERT);

    /* handed out again: the same object with both instances inverted */
    c->read->ready = 1;
    c->write->timedout = 1;
    c->read->handler = close_on_read;
    c->requests = 9;
    trv_free_connection(c);
    EXPECT_EQ(cycle_->free_connection_n, 1u);

    trv_connection_t *again = trv_get_connection((trv_socket_t) 8, &other.log);
    // Freeing puts the object at the front of a list that was empty, so the next call must return
    // the same address.
    ASSERT_EQ(again, c);
    EXPECT_EQ(again->fd, (trv_socket_t) 8);
    EXPECT_EQ(again->log, &other.log);
    EXPECT_EQ(again->requests, 0u);
    // An event still queued for the previous user carries the old instance bit. Inverting it on
    // reuse lets such a stale event be told apart, which is why the bit has to survive the
    // clearing of the rest.
    EXPECT_TRUE(again->read->instance);
    EXPECT_TRUE(again->write->instance);
    EXPECT_FALSE(again->read->ready);
    EXPECT_FALSE(again->write->timedout);
    EXPECT_EQ(again->read->handler, nullptr);
    // The write flag marks which of the two events this is, so it must be set again after the
    // clearing.
    EXPECT_TRUE(again->write->write);
}

// Draining begins when the free objects are no more than a sixteenth of the table: 512 / 16 = 32,
// so 480 taken drains and 479 does not. The drained counts fit one eighth of the reusable
// connections, at least 1 and at most 32: 100 / 8 gives 12, 5 / 8 rounds to 0 and becomes 1, and
// 1000 / 8 = 125 is cut to 32.
TEST_F(ConnectionTest, DrainingStartsAtOneSixteenthFree)
{
    struct Case {
        trv_uint_t n;
        trv_uint_t taken;
        trv_uint_t reusable;
        trv_uint_t drained;
    } cases[] = {
        {512, 480, 100, 12}, /* 32 free: drains */
        {512, 479, 100, 0},  /* 33 free: does not */
        {512, 480, 5, 1},       {512, 511, 8, 1},
        {2048, 1920, 1000, 32}, {512, 500, 0, 0},
    };

    for (const Case &k : cases) {
        rebuild(k.n);

        std::vector<trv_connection_t *> cs = take(k.taken);
        // The inner braces build a vector from an iterator range, so the first k.reusable
        // connections are queued in order and cs[0] is the oldest.
        make_reusable({cs.begin(), cs.begin() + k.reusable});

        trv_connection_t *c = trv_get_connection((trv_socket_t) 5, &log_.log);
        ASSERT_NE(c, nullptr);

        EXPECT_EQ(closed_order.size(), k.drained) << k.n << "/" << k.taken;
        EXPECT_EQ(cycle_->reusable_connections_n, k.reusable - k.drained);
        // One warning covers a whole drain however many connections it closes. rebuild empties the
        // log, so the count belongs to this case alone.
        EXPECT_EQ(log_.count("worker_connections are not enough, reusing "
                             "connections"),
                  k.drained ? 1u : 0u);

        /* the oldest reusable connections go first; the last one freed is
         * the one handed out */
        for (trv_uint_t i = 0; i < closed_order.size(); i++) {
            EXPECT_EQ(closed_order[i], cs[i]);
            // The object handed out again already carries socket number 5, so the check for a
            // reset fd has to leave it out.
            if (closed_order[i] != c) {
                EXPECT_EQ(closed_order[i]->fd, INVALID_SOCKET);
            }
        }
        if (k.drained) {
            // Freed objects go to the front of the free list, so the one closed last is the first
            // to be taken.
            EXPECT_EQ(c, closed_order.back());
        }
    }
}

/*
 * An accept takes an object only when one is free: a full table with
 * nothing reusable leaves the connection in the listening queue rather
 * than accepting it to drop it; without drain (an operation posted ahead
 * of any client) nothing is closed to make room.
 */
TEST_F(ConnectionTest, RoomForAnAccept)
{
    build(16);
    std::vector<trv_connection_t *> cs = take(16);

    /* the table is full: said as when an object is refused */
    EXPECT_EQ(trv_connection_room(cycle_, 1), 0u);
    EXPECT_EQ(log_.level_of("16 worker_connections are not enough"),
              TRV_LOG_ALERT);

    // With two reusable connections the call without drain must still report no room. The later
    // call with drain closes one of them, as 2 / 8 rounds to 0 and is raised to 1, and it is the
    // one queued first.
    make_reusable({cs[0], cs[1]});
    EXPECT_EQ(trv_connection_room(cycle_, 0), 0u);
    EXPECT_TRUE(closed_order.empty());

    EXPECT_EQ(trv_connection_room(cycle_, 1), 1u);
    ASSERT_EQ(closed_order.size(), 1u);
    EXPECT_EQ(closed_order[0], cs[0]);

    /* a free object is room as it is */
    EXPECT_EQ(trv_connection_room(cycle_, 0), 1u);
    EXPECT_EQ(closed_order.size(), 1u);
}

/*
 * Draining leaves the connections that are about to be served: one whose
 * client has only just connected (or finished its handshake), and one
 * whose client has sent bytes not read yet.  Idle ones and lingering
 * closes go as before.
 */
TEST_F(ConnectionTest, DrainLeavesConnectionsAboutToBeServed)
{
    struct Case {
        const char *what;
        trv_uint_t requests;
        bool idle;
        trv_msec_t waited;
        const char *input;
        bool drained;
    } cases[] = {
        {"silent for a minute", 0, false, 60000, "", true},
        {"connected just now", 0, false, 10, "", false},
        {"silent, settled", 0, false, 2000, "", true},
        {"connected a second ago", 0, false, 1000, "", false},
        {"hello waiting", 0, false, 60000, "\x16\x03\x01", false},
        {"kept alive, idle", 3, true, 60000, "", true},
        {"kept alive, next request waiting", 3, true, 0, "GET / HTTP/1.1",
         false},
        {"lingering close, client still sending", 3, false, 0, "body", true},
    };

    for (const Case &k : cases) {
        rebuild(16);

        std::vector<trv_connection_t *> cs = take(16);
        trv_connection_t *c = cs[0];
        // Replaces the invented number by a real socket, since waiting input is looked for on the
        // socket itself. The shared flag from take stays set, so closing the connection leaves
        // this socket to the fixture.
        c->fd = served_socket(k.input);
        c->requests = k.requests;
        c->idle = k.idle;
        make_reusable({c});
        // Overrides the minute that make_reusable has just set, so this line has to stay after
        // that call.
        c->reusable_time = trv_current_msec - k.waited;

        /* an idle one behind it goes in its place when it stays */
        make_reusable({cs[1]});

        EXPECT_EQ(trv_connection_room(cycle_, 1), 1u) << k.what;
        ASSERT_EQ(closed_order.size(), 1u) << k.what;
        EXPECT_EQ(closed_order[0], k.drained ? c : cs[1]) << k.what;
        EXPECT_EQ(c->reusable, k.drained ? 0u : 1u) << k.what;
    }

    /* all of them about to be served: accepting waits without an alert */
    rebuild(16);
    std::vector<trv_connection_t *> cs = take(16);
    make_reusable(cs);
    for (trv_connection_t *c : cs) {
        c->reusable_time = trv_current_msec;
    }
    EXPECT_EQ(trv_connection_room(cycle_, 1), 0u);
    EXPECT_TRUE(closed_order.empty());
    EXPECT_EQ(cycle_->reusable_connections_n, 16u);
    // The shorter text is part of both messages, so a count of one proves that the refusal alert
    // was not logged next to the warning.
    EXPECT_EQ(log_.count("worker_connections are not enough"), 1u);
    EXPECT_EQ(log_.level_of("16 worker_connections are not enough, reusing "
                            "connections"),
              TRV_LOG_WARN);

    /* two seconds later they have had their time */
    advance_msec(2000);
    EXPECT_EQ(trv_connection_room(cycle_, 1), 1u);
    // All 16 have now waited long enough, and 16 / 8 gives two closes. The return value is checked
    // only as room being available.
    ASSERT_EQ(closed_order.size(), 2u);
    EXPECT_EQ(closed_order[0], cs[0]);
}

TEST_F(ConnectionTest, ReuseWarningIsAWarning)
{
    build(32);
    // Leaves one object free out of 32, which is under the limit of 32 / 16 = 2, so the next call
    // has to drain.
    make_reusable(take(31));
    ASSERT_NE(trv_get_connection((trv_socket_t) 5, &log_.log), nullptr);
    EXPECT_EQ(log_.level_of("32 worker_connections are not enough, "
                            "reusing connections"),
              TRV_LOG_WARN);
}

TEST_F(ConnectionTest, ReuseWarningAtMostOncePerSecond)
{
    build(64);
    std::vector<trv_connection_t *> cs = take(63);

    /* idle connections that only go to the back of the queue when asked,
     * so that every get below drains */
    for (int i = 0; i < 8; i++) {
        // This handler does not free its connection, so the eight stay reusable. As each get is
        // followed by a free, every round again finds one free object of 64, under the limit of 4.
        cs[i]->read->handler = [](trv_event_t *ev) {
            trv_connection_t *c = (trv_connection_t *) ev->data;
            trv_reusable_connection(c, 1);
        };
        trv_reusable_connection(cs[i], 1);
    }

    for (int i = 0; i < 10; i++) {
        trv_connection_t *c = trv_get_connection((trv_socket_t) 5, &log_.log);
        ASSERT_NE(c, nullptr);
        trv_free_connection(c);
    }
    EXPECT_EQ(log_.count("64 worker_connections are not enough, reusing "
                         "connections"),
              1u);

    /* the next second warns again, once */
    trv_time_t *tp = trv_timeofday();
    time_t saved = tp->sec;
    // Moves the cached time on by one second without sleeping, since the limit on warnings goes by
    // that time. The old value is put back because the structure belongs to the whole process.
    tp->sec = saved + 1;
    for (int i = 0; i < 3; i++) {
        trv_connection_t *c = trv_get_connection((trv_socket_t) 5, &log_.log);
        ASSERT_NE(c, nullptr);
        trv_free_connection(c);
    }
    tp->sec = saved;

    // Thirteen drains in two different seconds give two warnings in all.
    EXPECT_EQ(log_.count("64 worker_connections are not enough, reusing "
                         "connections"),
              2u);
}

TEST_F(ConnectionTest, LastReusableIsAskedTwiceWhenNothingWasFreed)
{
    build(16);
    std::vector<trv_connection_t *> cs = take(16);

    /* the first close only starts a lingering close; the second frees */
    static int calls;
    calls = 0;
    cs[0]->read->handler = [](trv_event_t *ev) {
        trv_connection_t *c = (trv_connection_t *) ev->data;
        EXPECT_TRUE(c->close);
        if (++calls == 2) {
            trv_close_connection(c);
        }
    };
    // The connection became reusable just now. With no request it would count as a client about to
    // be served and be left alone; one request and idle unset make it a connection that may be
    // closed.
    cs[0]->requests = 1;
    trv_reusable_connection(cs[0], 1);

    EXPECT_EQ(trv_get_connection((trv_socket_t) 5, &log_.log), cs[0]);
    EXPECT_EQ(calls, 2);

    /* with nothing reusable left the caller is refused */
    log_.lines.clear();
    EXPECT_EQ(trv_get_connection((trv_socket_t) 6, &log_.log), nullptr);
    // Exactly one line means that the refusal is logged without a warning about reusing
    // connections, as none is left to reuse.
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.level_of("16 worker_connections are not enough"),
              TRV_LOG_ALERT);
}

TEST_F(ConnectionTest, ReusableQueueAndWaitingStatistic)
{
    build(8);
    std::vector<trv_connection_t *> cs = take(3);

    // The counter is shared by the whole process, so the test compares with its value at the start
    // and not with zero.
    trv_atomic_uint_t waiting = *trv_stat_waiting;

    trv_reusable_connection(cs[0], 1);
    trv_reusable_connection(cs[1], 1);
    /* again: moved to the head, counted once */
    trv_reusable_connection(cs[0], 1);

    EXPECT_EQ(cycle_->reusable_connections_n, 2u);
    EXPECT_EQ(*trv_stat_waiting, waiting + 2);
    // New entries go in at the head and draining takes from the tail. Marking cs[0] again moved it
    // in front of cs[1], so cs[1] is now the oldest.
    EXPECT_EQ(trv_queue_last(&cycle_->reusable_connections_queue),
              &cs[1]->queue);

    trv_reusable_connection(cs[1], 0);
    // cs[2] was never queued, and clearing it must change neither count; the drop from 2 to 1
    // comes from cs[1] alone.
    trv_reusable_connection(cs[2], 0);
    EXPECT_EQ(cycle_->reusable_connections_n, 1u);
    EXPECT_EQ(*trv_stat_waiting, waiting + 1);

    /* closing takes it out of the queue */
    trv_close_connection(cs[0]);
    EXPECT_EQ(cycle_->reusable_connections_n, 0u);
    EXPECT_TRUE(trv_queue_empty(&cycle_->reusable_connections_queue));
    EXPECT_EQ(*trv_stat_waiting, waiting);
}

TEST_F(ConnectionTest, CloseReleasesEverythingOnce)
{
    build(4);

    // Not tracked, because trv_close_connection owns this socket once the connection holds it. The
    // object is taken directly and not through take, so shared is unset and the close reaches the
    // socket.
    trv_socket_t s =
        WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);

    trv_connection_t *c = trv_get_connection(s, &log_.log);
    ASSERT_NE(c, nullptr);

    trv_event_timer_init(&log_.log);
    c->read->handler = close_on_read;
    c->write->handler = close_on_read;
    trv_event_add_timer(c->read, 1000);
    trv_event_add_timer(c->write, 2000);
    // One event is active and the other disabled, to show that either state is enough for the
    // event to be removed.
    c->read->active = 1;
    c->write->disabled = 1;
    trv_queue_init(&trv_posted_events);
    trv_post_event(c->write, &trv_posted_events);
    trv_reusable_connection(c, 1);

    trv_close_connection(c);

    EXPECT_FALSE(is_open_socket(s));
    EXPECT_EQ(c->fd, INVALID_SOCKET);
    EXPECT_EQ(cycle_->free_connection_n, 4u);
    // No timer left in the tree means that both were deleted. One left behind would later fire on
    // an object that may belong to another client.
    EXPECT_EQ(trv_event_find_timer(), TRV_TIMER_INFINITE);
    EXPECT_TRUE(trv_queue_empty(&trv_posted_events));
    EXPECT_FALSE(c->write->posted);
    EXPECT_EQ(cycle_->reusable_connections_n, 0u);
    EXPECT_TRUE(c->read->closed && c->write->closed);

    ASSERT_EQ(deleted_.size(), 2u);
    EXPECT_EQ(deleted_[0].first, c->read);
    EXPECT_EQ(deleted_[0].second, (trv_uint_t) TRV_CLOSE_EVENT);
    EXPECT_EQ(deleted_[1].first, c->write);

    /* a second close changes nothing */
    trv_close_connection(c);
    EXPECT_EQ(log_.level_of("connection already closed"), TRV_LOG_ALERT);
    EXPECT_EQ(cycle_->free_connection_n, 4u);
    EXPECT_EQ(cycle_->free_connections, c);
    // The first link of the free list must still lead to the second object. Pushing c a second
    // time would make it point to itself and turn the list into a loop.
    EXPECT_EQ((trv_connection_t *) c->data, &cycle_->connections[1]);
    EXPECT_EQ(deleted_.size(), 2u);
}

TEST_F(ConnectionTest, CloseIdleConnections)
{
    build(4);
    // The list is static and may hold closes from an earlier test, while this test compares it as
    // a whole.
    closed_order.clear();

    std::vector<trv_connection_t *> cs = take(3);
    for (trv_connection_t *c : cs) {
        c->read->handler = close_on_read;
    }
    cs[0]->idle = 1;
    cs[2]->idle = 1;

    trv_close_idle_connections(cycle_);

    EXPECT_EQ(closed_order, (std::vector<trv_connection_t *>{cs[0], cs[2]}));
    EXPECT_FALSE(cs[1]->close);
    // One of four objects was left free by take(3), and the two idle connections add two more.
    EXPECT_EQ(cycle_->free_connection_n, 3u);
}

// Three outcomes are told apart: an error the caller asked to ignore gives TRV_OK and no log line,
// a client error is logged as info or error depending on log_error, and anything else is an alert
// whatever log_error says.
TEST_F(ConnectionTest, ErrorClassification)
{
    // Below any log level, so it can stand in the level column for a case that must log nothing;
    // that is why the column is a signed int.
    enum { NONE = -1 };

    const trv_err_t client_errors[] = {0,
                                       WSAENETDOWN,
                                       WSAENETUNREACH,
                                       WSAENOTCONN,
                                       WSAETIMEDOUT,
                                       WSAECONNREFUSED,
                                       WSAEHOSTDOWN,
                                       WSAEHOSTUNREACH};

    struct Case {
        trv_err_t err;
        trv_uint_t log_error;
        int level;
    };

    std::vector<Case> cases = {
        {WSAECONNRESET, TRV_ERROR_IGNORE_ECONNRESET, NONE},
        {WSAECONNABORTED, TRV_ERROR_IGNORE_ECONNRESET, NONE},
        {WSAECONNRESET, TRV_ERROR_INFO, TRV_LOG_INFO},
        {WSAECONNABORTED, TRV_ERROR_IGNORE_EINVAL, TRV_LOG_INFO},
        {WSAECONNRESET, TRV_ERROR_IGNORE_EMSGSIZE, TRV_LOG_INFO},
        {WSAECONNRESET, TRV_ERROR_ALERT, TRV_LOG_ERR},
        {WSAECONNABORTED, TRV_ERROR_ERR, TRV_LOG_ERR},
        {WSAEMSGSIZE, TRV_ERROR_IGNORE_EMSGSIZE, NONE},
        {WSAEMSGSIZE, TRV_ERROR_INFO, TRV_LOG_ALERT},
        {WSAEMSGSIZE, TRV_ERROR_IGNORE_ECONNRESET, TRV_LOG_ALERT},
        {WSAEINVAL, TRV_ERROR_IGNORE_EINVAL, TRV_LOG_ALERT},
        {WSAENOBUFS, TRV_ERROR_INFO, TRV_LOG_ALERT},
        {WSAEACCES, TRV_ERROR_ERR, TRV_LOG_ALERT},
    };

    // Each of the eight client errors gets all six settings, adding 48 cases to the 13 above. The
    // ignore settings do not match these errors, so they act like TRV_ERROR_INFO.
    for (trv_err_t err : client_errors) {
        cases.push_back({err, TRV_ERROR_INFO, TRV_LOG_INFO});
        cases.push_back({err, TRV_ERROR_IGNORE_ECONNRESET, TRV_LOG_INFO});
        cases.push_back({err, TRV_ERROR_IGNORE_EINVAL, TRV_LOG_INFO});
        cases.push_back({err, TRV_ERROR_IGNORE_EMSGSIZE, TRV_LOG_INFO});
        cases.push_back({err, TRV_ERROR_ALERT, TRV_LOG_ERR});
        cases.push_back({err, TRV_ERROR_ERR, TRV_LOG_ERR});
    }

    EventLog all(TRV_LOG_DEBUG);
    trv_connection_t c{};
    c.log = &all.log;

    for (const Case &k : cases) {
        // Cleared for every case, as the checks below count lines and read the first one.
        all.lines.clear();
        c.log_error = k.log_error;

        trv_int_t rc = trv_connection_error(&c, k.err, "WSARecv() failed");

        if (k.level == NONE) {
            EXPECT_EQ(rc, TRV_OK) << k.err << "/" << k.log_error;
            EXPECT_TRUE(all.lines.empty()) << k.err << "/" << k.log_error;
            continue;
        }

        EXPECT_EQ(rc, TRV_ERROR) << k.err << "/" << k.log_error;
        ASSERT_EQ(all.lines.size(), 1u) << k.err << "/" << k.log_error;
        EXPECT_EQ((int) all.lines[0].level, k.level)
            << k.err << "/" << k.log_error;
        EXPECT_NE(all.lines[0].text.find("WSARecv() failed"),
                  std::string::npos);
    }
}

TEST_F(ConnectionTest, LocalAddressAndNoDelay)
{
    trv_socket_t ls = track(plain_listener());
    in_port_t port = local_port(ls);

    trv_socket_t client = track(
        WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED));
    struct sockaddr_in sin = loopback(port);
    ASSERT_EQ(connect(client, (struct sockaddr *) &sin, sizeof(sin)), 0);
    in_port_t client_port = local_port(client);

    trv_connection_t c{};
    c.fd = client;
    c.log = &log_.log;
    c.pool = pool_;

    /* a wildcard local address is replaced by the real one */
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    c.local_sockaddr = (struct sockaddr *) &any;
    c.local_socklen = sizeof(any);

    u_char text[64];
    // The length is the size of the buffer on the way in and the length of the text on the way
    // out, so it has to be set to the full size again before the second call.
    trv_str_t s = {sizeof(text), text};
    ASSERT_EQ(trv_connection_local_sockaddr(&c, &s, 1), TRV_OK);
    EXPECT_EQ(std::string((char *) s.data, s.len),
              "127.0.0.1:" + std::to_string(client_port));
    // The address must now live elsewhere, since the new one may not be written over the caller's
    // structure.
    EXPECT_NE(c.local_sockaddr, (struct sockaddr *) &any);

    /* a known address is kept; without the port only the address */
    struct sockaddr *known = c.local_sockaddr;
    s.len = sizeof(text);
    ASSERT_EQ(trv_connection_local_sockaddr(&c, &s, 0), TRV_OK);
    EXPECT_EQ(c.local_sockaddr, known);
    EXPECT_EQ(std::string((char *) s.data, s.len), "127.0.0.1");

    ASSERT_EQ(trv_tcp_nodelay(&c), TRV_OK);
    EXPECT_EQ(c.tcp_nodelay, (unsigned) TRV_TCP_NODELAY_SET);
    int nodelay = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(
        getsockopt(client, IPPROTO_TCP, TCP_NODELAY, (char *) &nodelay, &len),
        0);
    EXPECT_NE(nodelay, 0);

    /* a socket that is not one: the failure goes through the classifier */
    trv_connection_t bad{};
    bad.fd = INVALID_SOCKET;
    bad.log = &log_.log;
    bad.pool = pool_;
    // With no local address set the socket has to be asked, and that fails before any text is
    // written, so no string is needed. The error is not one of the client errors, hence the alert
    // level below.
    EXPECT_EQ(trv_connection_local_sockaddr(&bad, nullptr, 0), TRV_ERROR);
    EXPECT_EQ(log_.level_of("getsockname() failed"), TRV_LOG_ALERT);

    // The socket is invalid, so TRV_OK shows that a disabled option returns without touching it.
    bad.tcp_nodelay = TRV_TCP_NODELAY_DISABLED;
    EXPECT_EQ(trv_tcp_nodelay(&bad), TRV_OK);
}

/* listening sockets */

TEST_F(ConnectionTest, CreateListening)
{
    trv_listening_t *ls = listening(loopback(8080), SOCK_STREAM);

    EXPECT_EQ(cycle_->listening.nelts, 1u);
    EXPECT_EQ(std::string((char *) ls->addr_text.data, ls->addr_text.len),
              "127.0.0.1:8080");
    EXPECT_EQ(ls->addr_text_max_len, 15u);
    EXPECT_EQ(ls->fd, INVALID_SOCKET);
    EXPECT_EQ(ls->backlog, 511);
    EXPECT_EQ(ls->rcvbuf, -1);
    EXPECT_EQ(ls->sndbuf, -1);
    EXPECT_EQ(ls->socklen, (socklen_t) sizeof(struct sockaddr_in));
    EXPECT_EQ(((struct sockaddr_in *) ls->sockaddr)->sin_port, htons(8080));

    struct sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(443);
    // Setting the last of the 16 address bytes gives ::1, which is printed in brackets to keep its
    // colons apart from the one before the port.
    sin6.sin6_addr.s6_addr[15] = 1;

    trv_conf_t cf;
    trv_memzero(&cf, sizeof(trv_conf_t));
    cf.cycle = cycle_;
    cf.pool = pool_;
    trv_listening_t *ls6 =
        trv_create_listening(&cf, (struct sockaddr *) &sin6, sizeof(sin6));
    ASSERT_NE(ls6, nullptr);
    EXPECT_EQ(std::string((char *) ls6->addr_text.data, ls6->addr_text.len),
              "[::1]:443");
    EXPECT_EQ(ls6->addr_text_max_len, 45u);

    EXPECT_EQ(trv_clone_listening(&cf, ls6), TRV_OK);
}

TEST_F(ConnectionTest, OpenConfigureAndClose)
{
    build(4);

    // Two entries of different type go through one call, as only the stream socket may end up
    // listening. Port 0 lets the system choose, so the real port is read back from the socket
    // later.
    trv_listening_t *tcp = listening(loopback(0), SOCK_STREAM);
    tcp->rcvbuf = 65536;
    tcp->sndbuf = 32768;
    tcp->keepalive = 1;
    trv_listening_t *udp = listening(loopback(0), SOCK_DGRAM);
    udp->keepalive = 2;

    EventLog own(TRV_LOG_DEBUG);
    tcp->logp = &own.log;

    ASSERT_EQ(trv_open_listening_sockets(cycle_), TRV_OK);

    /* re-read: the array may not move, but be safe */
    tcp = &((trv_listening_t *) cycle_->listening.elts)[0];
    udp = &((trv_listening_t *) cycle_->listening.elts)[1];

    ASSERT_NE(tcp->fd, INVALID_SOCKET);
    EXPECT_TRUE(tcp->open && tcp->listen);
    ASSERT_NE(udp->fd, INVALID_SOCKET);
    EXPECT_TRUE(udp->open);
    EXPECT_FALSE(udp->listen);

    int type = 0, value = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(getsockopt(udp->fd, SOL_SOCKET, SO_TYPE, (char *) &type, &len),
              0);
    EXPECT_EQ(type, SOCK_DGRAM);

    len = sizeof(int);
    ASSERT_EQ(getsockopt(tcp->fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         (char *) &value, &len),
              0);
    EXPECT_NE(value, 0);

    /* non-blocking: accept with nothing pending would block */
    struct sockaddr_in peer {};
    socklen_t plen = sizeof(peer);
    // Must come before try_connect below: a client waiting in the listening queue would make this
    // accept succeed instead of reporting that it would block.
    EXPECT_EQ(accept(tcp->fd, (struct sockaddr *) &peer, &plen),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    in_port_t port = local_port(tcp->fd);
    EXPECT_NE(port, 0);
    // Connecting works although nobody accepts, because the system completes the handshake for a
    // listening socket and queues the connection.
    EXPECT_EQ(try_connect(port), 0);

    trv_configure_listening_sockets(cycle_);

    // The entry's own log must have been filled from logp; its wdata identifies the EventLog it
    // writes to.
    EXPECT_EQ(tcp->log.wdata, &own);
    int rcvbuf = 0, sndbuf = 0, keepalive = 0;
    // The length is also written by getsockopt(), so it is set again before each call.
    len = sizeof(int);
    getsockopt(tcp->fd, SOL_SOCKET, SO_RCVBUF, (char *) &rcvbuf, &len);
    len = sizeof(int);
    getsockopt(tcp->fd, SOL_SOCKET, SO_SNDBUF, (char *) &sndbuf, &len);
    len = sizeof(int);
    getsockopt(tcp->fd, SOL_SOCKET, SO_KEEPALIVE, (char *) &keepalive, &len);
    EXPECT_EQ(rcvbuf, 65536);
    EXPECT_EQ(sndbuf, 32768);
    EXPECT_NE(keepalive, 0);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;

    /* a listening socket's connection with its accept event */
    trv_connection_t *c = trv_get_connection(tcp->fd, &tcp->log);
    tcp->connection = c;
    c->listening = tcp;
    c->read->accept = 1;
    c->read->active = 1;

    // Kept aside because closing empties the listening array, after which its entries may no
    // longer be relied on.
    trv_socket_t tcp_fd = tcp->fd, udp_fd = udp->fd;

    trv_event_flags = TRV_USE_LEVEL_EVENT;
    trv_close_listening_sockets(cycle_);

    EXPECT_EQ(cycle_->listening.nelts, 0u);
    EXPECT_FALSE(is_open_socket(tcp_fd));
    EXPECT_FALSE(is_open_socket(udp_fd));
    EXPECT_EQ(cycle_->free_connection_n, 4u);
    EXPECT_EQ(c->fd, INVALID_SOCKET);
    // One removal for the TCP accept event; the UDP socket had no event to remove.
    ASSERT_EQ(deleted_.size(), 1u);
    EXPECT_EQ(deleted_[0].first, c->read);
    EXPECT_EQ(deleted_[0].second, (trv_uint_t) TRV_CLOSE_EVENT);
    EXPECT_NE(try_connect(port), 0);
    EXPECT_FALSE(log_.contains("closesocket()"));
}

TEST_F(ConnectionTest, AddressInUseUnderATest)
{
    trv_socket_t held = track(plain_listener());
    in_port_t port = local_port(held);

    listening(loopback(port), SOCK_STREAM);

    trv_test_config = 1;

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(trv_open_listening_sockets(cycle_), TRV_OK);
    // Less than a single retry wait of 500 ms, so passing this bound shows that no retry was made.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(400));

    trv_listening_t *ls = (trv_listening_t *) cycle_->listening.elts;
    // The call reports success while the entry stays closed and nothing is logged: when only the
    // configuration is tested, an address in use is no error.
    EXPECT_EQ(ls->fd, INVALID_SOCKET);
    EXPECT_FALSE(ls->open);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
}

TEST_F(ConnectionTest, BindRetriesFiveTimesThenFails)
{
    trv_socket_t held = track(plain_listener());
    in_port_t port = local_port(held);

    /* a free address beside it opens once and is not opened again */
    trv_listening_t *ok = listening(loopback(0), SOCK_STREAM);
    (void) ok;
    listening(loopback(port), SOCK_STREAM);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(trv_open_listening_sockets(cycle_), TRV_ERROR);
    auto took = std::chrono::steady_clock::now() - start;

    /* five waits of 500 ms; the upper bound only catches a wait far too
       long, as a loaded machine stretches the sleeps */
    EXPECT_GE(took, std::chrono::milliseconds(2400));
    EXPECT_LT(took, std::chrono::milliseconds(30000));

    std::string addr =
        "bind() to 127.0.0.1:" + std::to_string(port) + " failed (10048: ";
    // Each round makes one failed bind and one wait, and the final message comes once after the
    // last round. The entry that opened in the first round is skipped in the others.
    EXPECT_EQ(log_.count(addr), 5u);
    EXPECT_EQ(log_.level_of(addr), TRV_LOG_EMERG);
    EXPECT_EQ(log_.count("try again to bind() after 500ms"), 5u);
    EXPECT_EQ(log_.level_of("try again to bind() after 500ms"), TRV_LOG_NOTICE);
    EXPECT_EQ(log_.count("still could not bind()"), 1u);
    EXPECT_NE(log_.lines.back().text.find("still could not bind()"),
              std::string::npos);

    trv_listening_t *ls = (trv_listening_t *) cycle_->listening.elts;
    EXPECT_TRUE(ls[0].open);
    EXPECT_EQ(ls[1].fd, INVALID_SOCKET);
    // The failed call leaves the first socket open, and freeing the pool would not close it, so
    // the fixture has to take it over.
    track(ls[0].fd);
}

TEST_F(ConnectionTest, InheritedSockets)
{
    trv_socket_t s = track(plain_listener());
    in_port_t port = local_port(s);

    // A handle value that named a socket and is closed again, so that asking for its address fails
    // as for an inherited socket that is no longer there.
    trv_socket_t gone =
        WSASocketW(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    closesocket(gone);

    trv_listening_t *ls =
        (trv_listening_t *) trv_array_push_n(&cycle_->listening, 2);
    // The pushed entries are not cleared by the array, and flags such as ignore and open are read
    // from them, so they have to start at zero.
    trv_memzero(ls, 2 * sizeof(trv_listening_t));
    ls[0].fd = s;
    ls[0].inherited = 1;
    ls[1].fd = gone;
    ls[1].inherited = 1;

    // A bad entry does not fail the whole call: it is marked to be ignored and logged, and the
    // rest of the array is still worked through.
    ASSERT_EQ(trv_set_inherited_sockets(cycle_), TRV_OK);

    EXPECT_FALSE(ls[0].ignore);
    // None of this was set by the test: address, type and buffer sizes are read back from the
    // socket, and the backlog takes the same 511 as a newly created entry.
    EXPECT_EQ(std::string((char *) ls[0].addr_text.data, ls[0].addr_text.len),
              "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ls[0].addr_text_max_len, 15u);
    EXPECT_EQ(ls[0].type, SOCK_STREAM);
    EXPECT_EQ(ls[0].backlog, 511);
    EXPECT_GT(ls[0].rcvbuf, 0);
    EXPECT_GT(ls[0].sndbuf, 0);

    EXPECT_TRUE(ls[1].ignore);
    EXPECT_EQ(log_.level_of("getsockname() of the inherited socket #" +
                            std::to_string((int) gone) + " failed"),
              TRV_LOG_CRIT);

    /* neither is opened again */
    ASSERT_EQ(trv_open_listening_sockets(cycle_), TRV_OK);
    // Unchanged handles show that the first entry was left alone because it already has a socket,
    // and the second because of its ignore flag.
    EXPECT_EQ(ls[0].fd, s);
    EXPECT_EQ(ls[1].fd, gone);
}

} // namespace
