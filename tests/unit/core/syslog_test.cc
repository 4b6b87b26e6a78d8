/*
 * Drives a syslog peer from end to end: a target string is parsed into a peer, a log whose writer
 * is trv_syslog_writer points at that peer, and the datagrams are read back from a loopback
 * socket. The SyslogTest fixture supplies the pool, cycle and configuration that parsing needs,
 * while its own log collects error messages in logged_. This keeps apart what is sent to the
 * listener and what is reported about the sending. Peers are allocated from the fixture's pool, so
 * no log may use one once that pool is destroyed. The sockets are Winsock ones, and so is the
 * error code expected from a refused send.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_syslog.h"

/*
 * Syslog targets: the parsing of "syslog:" parameters, the datagrams a
 * real UDP listener on loopback receives from the error-log writer, the
 * new socket after a failed send, and one peer shared by several threads.
 */

namespace {

// One message as the log handed it over; the text is a copy, so it stays valid after the writer
// returns.
struct Captured {
    trv_uint_t level;
    std::string text;
};

/* several threads may log a failed send at once */
std::mutex capture_mutex;

// Serves as the writer of the fixture's log. wdata must point to a std::vector<Captured>, as the
// cast from void pointer cannot check it.
void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    std::lock_guard<std::mutex> guard(capture_mutex);
    static_cast<std::vector<Captured> *>(log->wdata)
        ->push_back({level, std::string((char *) buf, len)});
}

/* a UDP socket bound to 127.0.0.1 (port 0: the system picks one) */
trv_socket_t
udp_listener(in_port_t port = 0)
{
    trv_socket_t s =
        WSASocketW(AF_INET, SOCK_DGRAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    // EXPECT rather than ASSERT, because a fatal assertion contains a plain return and would not
    // compile in a function that returns a value.
    EXPECT_NE(s, INVALID_SOCKET);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
    return s;
}

// Needed after binding to port 0, when only the system knows which port was picked. The result is
// in host byte order, ready to be printed into a target string.
in_port_t
local_port(trv_socket_t s)
{
    struct sockaddr_in sin {};
    socklen_t len = sizeof(sin);
    EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);
    return ntohs(sin.sin_port);
}

/* the next datagram, or "" when none comes within timeout_ms */
std::string
receive(trv_socket_t s, int timeout_ms = 2000)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // The timeout is split into seconds and microseconds: 500 ms becomes 0 s and 500000 us, 2000
    // ms becomes 2 s and 0 us.
    struct timeval tv {};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // Winsock ignores the first argument of select(), so 0 will do. A timeout (0) and an error
    // (-1) both end up as an empty string.
    if (select(0, &readable, nullptr, nullptr, &tv) != 1) {
        return "";
    }
    // Must hold the largest datagram expected: Winsock fails a recv() that does not fit, and that
    // would look like nothing having arrived.
    char buf[4096];
    int n = recv(s, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : "";
}

// Each test gets a fresh pool, cycle and log. The process-wide settings changed here are saved
// first and put back in TearDown().
class SyslogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;
        trv_time_init();

        // The log must be complete before it is used below: the pool and the cycle keep its
        // address, and new_log takes a copy of it, including the writer and wdata.
        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;
        cycle_->new_log = log_;
        trv_str_set(&cycle_->hostname, "testhost");

        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.args = trv_array_create(pool_, 4, sizeof(trv_str_t));
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;
    }

    void TearDown() override
    {
        // Null when a test has already destroyed the pool itself, or when SetUp() could not create
        // it.
        if (pool_) {
            trv_destroy_pool(pool_);
        }
        for (trv_socket_t s : sockets_) {
            closesocket(s);
        }
        trv_use_stderr = saved_use_stderr_;
        trv_pagesize = saved_pagesize_;
    }

    /* parses "error_log target": the peer, or nullptr after a message */
    trv_syslog_peer_t *peer(const std::string &target)
    {
        trv_array_t *args = cf_.args;
        // The argument array is reused by every call. Emptying it first means the two pushed
        // elements always fit into the four allocated in SetUp().
        args->nelts = 0;
        trv_str_t *v = (trv_str_t *) trv_array_push_n(args, 2);
        trv_str_set(&v[0], "error_log");
        v[1].len = target.size();
        // The string is copied into the pool, with its terminating zero, so that the parser gets
        // writable memory that outlives the caller's std::string.
        v[1].data = (u_char *) trv_pnalloc(pool_, target.size() + 1);
        memcpy(v[1].data, target.c_str(), target.size() + 1);

        // A new zeroed peer for each call, so no parameter from an earlier target can pass for a
        // duplicate or a set value.
        auto *p = trv_pcalloc_type<trv_syslog_peer_t>(pool_);
        if (trv_syslog_process_conf(&cf_, p) != TRV_CONF_OK) {
            return nullptr;
        }
        return p;
    }

    trv_socket_t listener(in_port_t port = 0)
    {
        trv_socket_t s = udp_listener(port);
        // Registered for closing in TearDown(). A test that closes the socket itself must also
        // empty sockets_, or the same handle would be closed twice.
        sockets_.push_back(s);
        return s;
    }

    std::string last_message()
    {
        return logged_.empty() ? "" : logged_.back().text;
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_uint_t saved_use_stderr_ = 0;
    std::vector<Captured> logged_;
    std::vector<trv_socket_t> sockets_;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    trv_conf_t cf_{};
};

TEST_F(SyslogTest, ParsesTargets)
{
    // Accepted targets list the expected peer fields; rejected ones give only the error text and
    // leave the rest at the defaults. The first row shows what a bare server yields: facility 23,
    // severity 6, tag "vesk" and port 514. The two long tags sit on either side of the limit, with
    // 32 and 33 characters.
    const struct {
        const char *target;
        const char *error = nullptr; /* nullptr: accepted */
        trv_uint_t facility = 0, severity = 0;
        const char *tag = nullptr;
        unsigned nohostname = 0;
        // A null server leaves the name unchecked for that row.
        const char *server = nullptr;
    } cases[] = {
        {"syslog:server=127.0.0.1", nullptr, 23, 6, "vesk", 0, "127.0.0.1:514"},
        {"syslog:server=127.0.0.1:5140,facility=daemon,severity=warn,"
         "tag=web_1,nohostname",
         nullptr, 3, 4, "web_1", 1, "127.0.0.1:5140"},
        {"syslog:facility=kern,severity=emerg,server=[::1]:77", nullptr, 0, 0,
         "vesk", 0, "[::1]:77"},
        {"syslog:server=localhost:9,facility=local0,severity=debug", nullptr,
         16, 7, "vesk", 0, nullptr},
        {"syslog:server=127.0.0.1,tag=abcdefghijklmnopqrstuvwxyz_ABCDE",
         nullptr, 23, 6, "abcdefghijklmnopqrstuvwxyz_ABCDE", 0, nullptr},

        {"syslog:server=127.0.0.1,tag=abcdefghijklmnopqrstuvwxyz_ABCDEF",
         "syslog tag length exceeds 32"},
        {"syslog:server=127.0.0.1,tag=web-1",
         "syslog \"tag\" only allows alphanumeric characters and underscore"},
        {"syslog:server=127.0.0.1,tag=a:b",
         "syslog \"tag\" only allows alphanumeric characters and underscore"},
        {"syslog:server=127.0.0.1,server=127.0.0.2",
         "duplicate syslog \"server\""},
        {"syslog:server=127.0.0.1,facility=user,facility=user",
         "duplicate syslog \"facility\""},
        {"syslog:server=127.0.0.1,severity=info,severity=info",
         "duplicate syslog \"severity\""},
        {"syslog:server=127.0.0.1,tag=a,tag=b", "duplicate syslog \"tag\""},
        {"syslog:server=127.0.0.1,facility=local8",
         "unknown syslog facility \"local8\""},
        {"syslog:server=127.0.0.1,severity=err",
         "unknown syslog severity \"err\""},
        {"syslog:server=127.0.0.1,hostname", "unknown syslog parameter "
                                             "\"hostname\""},
        {"syslog:server=127.0.0.1,nohostnamex",
         "unknown syslog parameter \"nohostnamex\""},
        {"syslog:server=127.0.0.1,", "unknown syslog parameter \"\""},
        {"syslog:tag=web", "no syslog server specified"},
        {"syslog:", "unknown syslog parameter \"\""},
        {"syslog:server=127.0.0.1:99999", "invalid port in syslog server "
                                          "\"127.0.0.1:99999\""},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        // Drops the messages of the previous case, so that logged_.back() can only belong to this
        // one.
        logged_.clear();
        trv_syslog_peer_t *p = peer(c.target);

        if (c.error) {
            EXPECT_EQ(p, nullptr);
            ASSERT_FALSE(logged_.empty());
            EXPECT_EQ(logged_.back().level, (trv_uint_t) TRV_LOG_EMERG);
            EXPECT_NE(last_message().find(std::string("[emerg] ")),
                      std::string::npos);
            // The leading ": " ties the expected text to the start of the message proper, but
            // anything may follow it.
            EXPECT_NE(last_message().find(std::string(": ") + c.error),
                      std::string::npos)
                << last_message();
            continue;
        }

        ASSERT_NE(p, nullptr) << last_message();
        EXPECT_EQ(p->facility, c.facility);
        EXPECT_EQ(p->severity, c.severity);
        EXPECT_EQ(std::string((char *) p->tag.data, p->tag.len), c.tag);
        EXPECT_EQ(p->nohostname, c.nohostname);
        // Compares addresses: the peer refers to the cycle's hostname and has no copy of its own.
        EXPECT_EQ(p->hostname, &cycle_->hostname);
        // Parsing opens no socket; that is left to the first send.
        EXPECT_EQ(p->conn.fd, (trv_socket_t) INVALID_SOCKET);
        if (c.server) {
            EXPECT_EQ(
                std::string((char *) p->server.name.data, p->server.name.len),
                c.server);
        }
    }
}

TEST_F(SyslogTest, WriterSendsOneDatagramPerLine)
{
    trv_socket_t l1 = listener(), l2 = listener();
    std::string port1 = std::to_string(local_port(l1));
    std::string port2 = std::to_string(local_port(l2));

    trv_syslog_peer_t *plain = peer("syslog:server=127.0.0.1:" + port1);
    trv_syslog_peer_t *tagged = peer("syslog:server=127.0.0.1:" + port2 +
                                     ",nohostname,tag=web_1,severity=emerg");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(tagged, nullptr);

    trv_log_t log{};
    log.log_level = TRV_LOG_DEBUG_ALL;
    log.writer = trv_syslog_writer;
    log.wdata = plain;

    // Copied once and compared with every header below, so the cached time must not be refreshed
    // while this test runs. A day below 10 is padded with a space, as in "Jan  5 09:07:03".
    std::string time((char *) trv_cached_syslog_time.data,
                     trv_cached_syslog_time.len);
    std::regex time_re("[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                       "[0-5][0-9]");
    ASSERT_TRUE(std::regex_match(time, time_re)) << time;

    /* the message's level decides the severity, whatever severity= said */
    const struct {
        trv_uint_t level;
        const char *pri;
    } levels[] = {
        {TRV_LOG_EMERG, "<184>"},
        {TRV_LOG_ERR, "<187>"},
        {TRV_LOG_NOTICE, "<189>"},
        {TRV_LOG_DEBUG, "<191>"},
    };

    for (const auto &l : levels) {
        trv_log_error_core(l.level, &log, 0, "level %ui", l.level);
        std::string d = receive(l1);
        SCOPED_TRACE(d);
        std::string head = std::string(l.pri) + time + " testhost vesk: ";
        // Fatal on purpose: with an empty datagram the d.size() - 7 below would wrap around and
        // substr() would throw.
        ASSERT_EQ(d.compare(0, head.size(), head), 0);
        EXPECT_EQ(d.find('\r'), std::string::npos);
        EXPECT_EQ(d.find('\n'), std::string::npos);
        // Seven characters are "level " and one digit, so this works only for levels that print as
        // a single digit.
        EXPECT_EQ(d.substr(d.size() - 7), "level " + std::to_string(l.level));
    }

    log.wdata = tagged;
    trv_log_error_core(TRV_LOG_NOTICE, &log, 0, "tagged");
    std::string d = receive(l2);
    // The compared length is 5 for "<189>", then the time, then 8 for " web_1: ". The peer was
    // parsed with severity=emerg, yet the notice still gives 23 * 8 + 5 = 189.
    EXPECT_EQ(d.compare(0, 5 + time.size() + 8, "<189>" + time + " web_1: "), 0)
        << d;

    /* a line longer than a datagram is cut to exactly its largest size */
    std::string line(3000, 'x');
    line += "\r\n";
    // Calls the writer directly, so the log core has no part in the length of the line.
    trv_syslog_writer(&log, TRV_LOG_ERR, (u_char *) line.data(), line.size());
    d = receive(l2);
    EXPECT_EQ(d.size(), (size_t) TRV_SYSLOG_MAX_STR);
    EXPECT_EQ(d.compare(0, 5, "<187>"), 0);
    EXPECT_EQ(d.back(), 'x');

    /* the header functions of the access logs use severity= */
    u_char buf[TRV_SYSLOG_MAX_STR];
    // Returns the end of the header, so p - buf is its length. Here severity=emerg does count: 23
    // * 8 + 0 = 184.
    u_char *p = trv_syslog_add_header(tagged, buf);
    EXPECT_EQ(std::string((char *) buf, p - buf), "<184>" + time + " web_1: ");
    EXPECT_EQ(trv_syslog_send(tagged, buf, p - buf), p - buf);
    EXPECT_EQ(receive(l2), "<184>" + time + " web_1: ");

    EXPECT_TRUE(logged_.empty()) << last_message();

    /* the peer's socket goes with its pool */
    trv_socket_t fd = plain->conn.fd;
    ASSERT_NE(fd, (trv_socket_t) INVALID_SOCKET);
    trv_destroy_pool(pool_);
    // Keeps TearDown() from destroying the pool a second time.
    pool_ = nullptr;
    int type = 0;
    socklen_t len = sizeof(type);
    // The call must fail, which shows that the handle no longer names an open socket.
    EXPECT_NE(getsockopt(fd, SOL_SOCKET, SO_TYPE, (char *) &type, &len), 0);
}

TEST_F(SyslogTest, SendsOverIpv6)
{
    trv_socket_t l =
        WSASocketW(AF_INET6, SOCK_DGRAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(l, INVALID_SOCKET);
    // Registered before bind(), so that the socket is closed even when the test is skipped.
    sockets_.push_back(l);
    struct sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    if (bind(l, (struct sockaddr *) &sin6, sizeof(sin6)) != 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof(sin6);
    // Overwrites sin6 with the bound address; its port was zero until then and goes into the
    // target string next.
    ASSERT_EQ(getsockname(l, (struct sockaddr *) &sin6, &len), 0);

    trv_syslog_peer_t *p =
        peer("syslog:server=[::1]:" + std::to_string(ntohs(sin6.sin6_port)) +
             ",facility=user,nohostname");
    ASSERT_NE(p, nullptr);

    trv_log_t log{};
    log.log_level = TRV_LOG_INFO;
    log.writer = trv_syslog_writer;
    log.wdata = p;

    trv_log_error(TRV_LOG_WARN, &log, 0, "over six");
    std::string d = receive(l);
    // Facility user is 1 and a warning is 4, so 1 * 8 + 4 = 12.
    EXPECT_EQ(d.compare(0, 4, "<12>"), 0) << d;
    EXPECT_NE(d.find(" [warn] "), std::string::npos) << d;
    EXPECT_EQ(d.substr(d.size() - 8), "over six");
}

TEST_F(SyslogTest, FailedSendReconnects)
{
    trv_socket_t l = listener();
    in_port_t port = local_port(l);

    trv_syslog_peer_t *p =
        peer("syslog:server=127.0.0.1:" + std::to_string(port));
    ASSERT_NE(p, nullptr);

    /* the peer's own target is in the chain: its errors must not loop */
    trv_log_t *target = trv_pcalloc_type<trv_log_t>(pool_);
    target->log_level = TRV_LOG_INFO;
    target->writer = trv_syslog_writer;
    target->wdata = p;
    cycle_->new_log.next = target;

    // This log writes to the peer alone. A failed send can therefore show up in logged_ only by
    // way of the fixture's logs.
    trv_log_t log{};
    log.log_level = TRV_LOG_INFO;
    log.writer = trv_syslog_writer;
    log.wdata = p;

    trv_log_error(TRV_LOG_ERR, &log, 0, "first");
    EXPECT_NE(receive(l).find("first"), std::string::npos);

    /* the listener goes away: a refused send closes the socket */
    closesocket(l);
    sockets_.clear();

    bool closed = false;
    // Refusal of a UDP datagram is reported back after the send has returned, so the first sends
    // may seem to succeed and a later one gets the error. The loop stops at the first failure,
    // which is why exactly one message is expected afterwards.
    for (int i = 0; i < 50 && !closed; i++) {
        trv_log_error(TRV_LOG_ERR, &log, 0, "lost %d", i);
        closed = p->conn.fd == (trv_socket_t) INVALID_SOCKET;
    }
    ASSERT_TRUE(closed);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_NE(last_message().find("WSASend() failed (10061: "),
              std::string::npos)
        << last_message();
    EXPECT_NE(
        last_message().find(" while logging to syslog, server: 127.0.0.1:" +
                            std::to_string(port) + "\r\n"),
        std::string::npos)
        << last_message();

    /* it comes back: the next message opens a new socket and arrives */
    l = listener(port);
    trv_log_error(TRV_LOG_ERR, &log, 0, "again");
    EXPECT_NE(receive(l).find("again"), std::string::npos);
    EXPECT_NE(p->conn.fd, (trv_socket_t) INVALID_SOCKET);
}

TEST_F(SyslogTest, ThreadsShareOnePeer)
{
    trv_socket_t l = listener();
    // Nobody reads until the threads have finished, so up to 4 * 300 = 1200 lines may have to wait
    // in the receive buffer.
    int size = 1 << 20;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, (const char *) &size, sizeof(size));
    in_port_t port = local_port(l);

    trv_syslog_peer_t *p =
        peer("syslog:server=127.0.0.1:" + std::to_string(port) + ",nohostname");
    ASSERT_NE(p, nullptr);

    trv_log_t log{};
    log.log_level = TRV_LOG_INFO;
    log.writer = trv_syslog_writer;
    log.wdata = p;

    /*
     * Half the time the listener is gone, so sends fail and the socket is
     * closed and opened again while other threads send through it.
     */

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run; log is shared
        // by reference and outlives them, as they are joined below.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 300; i++) {
                trv_log_error(TRV_LOG_NOTICE, &log, 0, "thread %d line %d", t,
                              i);
            }
        });
    }

    for (int round = 0; round < 20; round++) {
        closesocket(l);
        sockets_.clear();
        l = listener(port);
        // The buffer size belongs to the socket, so each new listener needs it set again.
        // Datagrams still queued in the closed one are lost.
        setsockopt(l, SOL_SOCKET, SO_RCVBUF, (const char *) &size,
                   sizeof(size));
    }

    for (auto &t : threads) {
        t.join();
    }

    /* whatever arrived is whole */
    trv_log_error(TRV_LOG_NOTICE, &log, 0, "thread 9 line 0");
    std::regex line_re("<189>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} vesk: .* "
                       "thread [0-9] line [0-9]+");
    int whole = 0;
    // The bound lies above the 1201 lines that can be sent at most; 500 ms of silence also ends
    // the loop.
    for (int i = 0; i < 2000; i++) {
        std::string d = receive(l, 500);
        if (d.empty()) {
            break;
        }
        // The whole datagram has to match, so a damaged header or bytes after the last number fail
        // the test.
        EXPECT_TRUE(std::regex_match(d, line_re)) << d;
        whole++;
        if (d.find("thread 9 line 0") != std::string::npos) {
            break;
        }
    }
    // How many lines get through depends on timing, so just one is required.
    EXPECT_GT(whole, 0);

    // Read without the mutex, as the threads have been joined. The list may be empty; any message
    // in it must come from a syslog send.
    for (const Captured &c : logged_) {
        EXPECT_NE(c.text.find("while logging to syslog"), std::string::npos)
            << c.text;
    }
}

} // namespace
