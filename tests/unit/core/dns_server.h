#ifndef TESTS_UNIT_CORE_DNS_SERVER_H
#define TESTS_UNIT_CORE_DNS_SERVER_H

/*
 * A scripted DNS server on loopback for the resolver tests: one UDP socket
 * and one TCP listener on the same port, served by a thread of the test
 * process.  Every query is recorded (transport, identifier, name, type,
 * source port); a script decides what goes back, byte for byte, so that
 * tests can send truncated, malformed or misdirected answers.  This file
 * and its source see only the host's own socket calls.
 */

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

typedef std::vector<uint8_t> Bytes;

enum Type : uint16_t {
    A = 1,
    CNAME = 5,
    PTR = 12,
    AAAA = 28,
    SRV = 33,
};

struct Query {
    bool tcp = false;
    /* the TCP connection, or the UDP sender's address and port */
    int fd = -1;
    uint32_t addr = 0;
    int port = 0;

    uint16_t id = 0;
    uint16_t flags = 0;
    std::string qname;
    uint16_t qtype = 0;
    Bytes raw;
};

struct Rr {
    std::string name;
    uint16_t type;
    uint32_t ttl;
    Bytes rdata;
    uint16_t cls = 1;
};

/* record data */
Bytes rd_a(const char *text);
Bytes rd_aaaa(const char *text);
Bytes rd_name(const std::string &name);
Bytes rd_srv(uint16_t priority, uint16_t weight, uint16_t port,
             const std::string &target);

/* an answer to q: flags 0x8180 | rcode | extra, the question echoed */
Bytes answer(const Query &q, const std::vector<Rr> &rrs, uint16_t rcode = 0,
             uint16_t extra_flags = 0);

/* an answer to q of one CNAME record whose target is a compression
   pointer to itself: a name that cannot be read */
Bytes alias_loop_answer(const Query &q);

/* the 2-byte length and the message */
Bytes frame(const Bytes &msg);

class Server {
  public:
    typedef std::function<void(Server &, const Query &)> Script;

    /* binds both sockets on 127.0.0.1; false when that failed */
    bool open();
    /* serves on a thread of its own until finish() */
    void start(Script script);
    void finish();
    ~Server();

    int port() const
    {
        return port_;
    }

    void send_udp(const Query &q, const Bytes &msg);
    /* raw bytes on a TCP connection (frames are the script's business) */
    void send_tcp(int fd, const Bytes &bytes);

    /* ends the server's side of a TCP connection */
    void half_close(int fd);

    /* a copy of the queries so far */
    std::vector<Query> queries();

  private:
    void run();
    void read_udp();
    void read_tcp(size_t k);

    int port_ = -1;
    int udp_ = -1;
    int lsn_ = -1;
    std::vector<int> conns_;
    std::vector<Bytes> inbuf_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Query> log_;
    Script script_;
};

/* a bound UDP socket on 127.0.0.1 that never answers; its port or -1 */
int silent_udp(int *fd);

/* the question names of the datagrams waiting on fd, without blocking */
std::vector<std::string> drain_names(int fd);

/* the milliseconds of a monotonic clock */
long long now_ms();

/* a UDP port on 127.0.0.1 that was free a moment ago, or 0 */
int free_udp_port();

/* whether a DNS server on 127.0.0.1:port answers a question for name (A)
   within timeout_ms, asking again every 100 ms */
bool udp_answers(int port, const std::string &name, int timeout_ms);

} // namespace dnstest

#endif
