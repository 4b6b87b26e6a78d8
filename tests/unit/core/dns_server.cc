/*
 * Runs a scripted DNS server on the loopback address, and builds the wire-format messages its
 * scripts send. Server::open() binds UDP and TCP to one port number, start() launches the thread,
 * and finish() joins it before closing the sockets. That thread polls, parses each query, logs it
 * and calls the script, which answers through send_udp() or send_tcp(). The log is shared with
 * callers of queries() under a mutex, while connections and their input buffers are left to the
 * thread until it has been joined. The remaining functions provide or probe plain UDP ports.
 */
#include "core/dns_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace dnstest {

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
long long
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Network byte order: 0x1234 is appended as 12 34.
static void
put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t) (v >> 8));
    b.push_back((uint8_t) v);
}

// Each label is preceded by its length and a zero byte ends the name: "a.bc" becomes 1 a 2 b c 0.
// An empty name is just the zero, and a trailing dot changes nothing. Labels must be at most 63
// bytes, and names are never compressed.
Bytes
rd_name(const std::string &name)
{
    Bytes b;
    size_t s = 0;

    while (s < name.size()) {
        size_t dot = name.find('.', s);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        b.push_back((uint8_t) (dot - s));
        b.insert(b.end(), name.begin() + (long) s, name.begin() + (long) dot);
        s = dot + 1;
    }

    b.push_back(0);
    return b;
}

Bytes
rd_a(const char *text)
{
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

Bytes
rd_aaaa(const char *text)
{
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

Bytes
rd_srv(uint16_t priority, uint16_t weight, uint16_t port,
       const std::string &target)
{
    Bytes b;
    put16(b, priority);
    put16(b, weight);
    put16(b, port);
    Bytes n = rd_name(target);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

Bytes
answer(const Query &q, const std::vector<Rr> &rrs, uint16_t rcode,
       uint16_t extra_flags)
{
    Bytes b;

    put16(b, q.id);
    // 0x8180 marks a response with recursion desired and available. The arguments can only add
    // bits: rcode 3 gives 0x8183.
    put16(b, (uint16_t) (0x8180 | rcode | extra_flags));
    // One question, the answers, then no authority or additional records. The question is echoed
    // from q so that a client can match it.
    put16(b, 1);
    put16(b, (uint16_t) rrs.size());
    put16(b, 0);
    put16(b, 0);

    Bytes n = rd_name(q.qname);
    b.insert(b.end(), n.begin(), n.end());
    put16(b, q.qtype);
    put16(b, 1);

    for (const Rr &rr : rrs) {
        n = rd_name(rr.name);
        b.insert(b.end(), n.begin(), n.end());
        put16(b, rr.type);
        put16(b, rr.cls);
        put16(b, (uint16_t) (rr.ttl >> 16));
        put16(b, (uint16_t) rr.ttl);
        put16(b, (uint16_t) rr.rdata.size());
        b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
    }

    return b;
}

Bytes
alias_loop_answer(const Query &q)
{
    Bytes b = answer(q, {{q.qname, CNAME, 60, {}}});
    // The record has empty data, so the message ends right after its length field and the size is
    // the offset where data will start. For the name "a" that is 12 + 7 + 13 = 32, giving the
    // pointer c0 20.
    uint16_t self = (uint16_t) b.size();

    /* the data length, then the pointer at the data's own offset */
    b[b.size() - 1] = 2;
    put16(b, (uint16_t) (0xc000 | self));

    return b;
}

// DNS over TCP puts a two-byte length before each message; read_tcp() takes the same prefix off.
Bytes
frame(const Bytes &msg)
{
    Bytes b;
    put16(b, (uint16_t) msg.size());
    b.insert(b.end(), msg.begin(), msg.end());
    return b;
}

/* the question of a query; false when it is not one we can read */
static bool
parse_query(const uint8_t *p, size_t n, Query *q)
{
    // The shortest question is a 12-byte header, a one-byte root name, and two bytes each for type
    // and class.
    if (n < 17) {
        return false;
    }

    q->id = (uint16_t) ((p[0] << 8) | p[1]);
    q->flags = (uint16_t) ((p[2] << 8) | p[3]);

    size_t i = 12;
    std::string name;

    while (i < n && p[i] != 0) {
        size_t len = p[i];
        // A length above 63 would be a compression pointer, which is refused. The second test
        // keeps the label and the length byte after it inside the message.
        if (len > 63 || i + 1 + len >= n) {
            return false;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append((const char *) p + i + 1, len);
        i += 1 + len;
    }

    // The loop may also stop at the end of the data, so the zero byte, type and class must still
    // fit here.
    if (i + 5 > n) {
        return false;
    }

    q->qname = name;
    q->qtype = (uint16_t) ((p[i + 1] << 8) | p[i + 2]);
    q->raw.assign(p, p + n);

    return true;
}

bool
Server::open()
{
    // The kernel picks the UDP port and getsockname() writes it into sin, which the TCP bind then
    // reuses. If TCP has that number taken, both sockets are closed and a new port is tried, up to
    // 20 times.
    for (int attempt = 0; attempt < 20; attempt++) {
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        lsn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        socklen_t len = sizeof(sin);

        if (bind(udp_, (struct sockaddr *) &sin, len) == 0 &&
            getsockname(udp_, (struct sockaddr *) &sin, &len) == 0 &&
            bind(lsn_, (struct sockaddr *) &sin, len) == 0 &&
            listen(lsn_, 16) == 0) {
            port_ = ntohs(sin.sin_port);
            return true;
        }

        close(udp_);
        close(lsn_);
        udp_ = lsn_ = -1;
    }

    return false;
}

// Needs a successful open(). The script is stored before the thread exists, so run() can use it
// from its first pass.
void
Server::start(Script script)
{
    script_ = std::move(script);
    thread_ = std::thread([this] { run(); });
}

// The join comes first because the thread still uses these descriptors. A second call, as from the
// destructor, finds nothing left to close.
void
Server::finish()
{
    stop_ = true;

    if (thread_.joinable()) {
        thread_.join();
    }

    for (int fd : conns_) {
        close(fd);
    }
    conns_.clear();

    if (udp_ != -1) {
        close(udp_);
        udp_ = -1;
    }

    if (lsn_ != -1) {
        close(lsn_);
        lsn_ = -1;
    }
}

Server::~Server()
{
    finish();
}

std::vector<Query>
Server::queries()
{
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

void
Server::send_udp(const Query &q, const Bytes &msg)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // The address was kept in network order and the port in host order, so only the port is
    // converted.
    sin.sin_addr.s_addr = q.addr;
    sin.sin_port = htons((uint16_t) q.port);

    (void) sendto(udp_, msg.data(), msg.size(), 0, (struct sockaddr *) &sin,
                  sizeof(sin));
}

// The socket does not block, so a send may be partial or refused; the rest is retried after
// waiting for room, for about two seconds. MSG_NOSIGNAL turns a closed peer into an error instead
// of a signal that ends the process.
void
Server::send_tcp(int fd, const Bytes &bytes)
{
    size_t off = 0;
    long long limit = now_ms() + 2000;

    while (off < bytes.size() && now_ms() < limit) {
        ssize_t n =
            send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t) n;
            continue;
        }
        if (n == -1 && errno != EAGAIN) {
            return;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        (void) poll(&pfd, 1, 50);
    }
}

// The client sees the end of the stream, while its further queries can still be read.
void
Server::half_close(int fd)
{
    shutdown(fd, SHUT_WR);
}

void
Server::read_udp()
{
    // The bound returns control to run() under a steady stream of datagrams, so TCP and the stop
    // flag get their turn.
    for (int round = 0; round < 256; round++) {
        uint8_t buf[4096];
        struct sockaddr_in from;
        socklen_t len = sizeof(from);

        ssize_t n = recvfrom(udp_, buf, sizeof(buf), 0,
                             (struct sockaddr *) &from, &len);
        if (n <= 0) {
            return;
        }

        Query q;
        if (!parse_query(buf, (size_t) n, &q)) {
            continue;
        }

        q.tcp = false;
        q.addr = from.sin_addr.s_addr;
        q.port = ntohs(from.sin_port);

        {
            // The lock is released before the script runs, so a script may call queries() without
            // deadlock.
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(q);
        }

        script_(*this, q);
    }
}

void
Server::read_tcp(size_t k)
{
    int fd = conns_[k];
    uint8_t buf[4096];

    ssize_t n = recv(fd, buf, sizeof(buf), 0);

    if (n == 0 || (n == -1 && errno != EAGAIN)) {
        close(fd);
        // The slot is only marked, as erasing it here would shift the indexes run() is looping
        // over.
        conns_[k] = -1;
        return;
    }

    if (n < 0) {
        return;
    }

    Bytes &in = inbuf_[k];
    in.insert(in.end(), buf, buf + n);

    // A read can bring part of a message or several. With a prefix of 29, nothing is taken until
    // 31 bytes are buffered; a leftover waits for the next read.
    while (in.size() >= 2) {
        size_t len = ((size_t) in[0] << 8) | in[1];
        if (in.size() < 2 + len) {
            break;
        }

        Query q;
        bool ok = parse_query(in.data() + 2, len, &q);
        // Removed even when parsing failed, so the stream stays aligned on the next prefix.
        in.erase(in.begin(), in.begin() + 2 + (long) len);

        if (!ok) {
            continue;
        }

        q.tcp = true;
        q.fd = fd;

        struct sockaddr_in peer;
        socklen_t plen = sizeof(peer);
        if (getpeername(fd, (struct sockaddr *) &peer, &plen) == 0) {
            q.port = ntohs(peer.sin_port);
        }

        {
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(q);
        }

        script_(*this, q);
    }
}

void
Server::run()
{
    // The 20 ms poll timeout bounds how long an idle thread takes to notice stop_.
    while (!stop_) {
        std::vector<struct pollfd> pfds;
        pfds.push_back({udp_, POLLIN, 0});
        pfds.push_back({lsn_, POLLIN, 0});

        for (int fd : conns_) {
            pfds.push_back({fd, POLLIN, 0});
        }

        if (poll(pfds.data(), pfds.size(), 20) <= 0) {
            continue;
        }

        if (pfds[0].revents) {
            read_udp();
        }

        if (pfds[1].revents) {
            int fd =
                accept4(lsn_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd != -1) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                conns_.push_back(fd);
                inbuf_.emplace_back();
            }
        }

        // Connection k sits at pfds[k + 2]. The bound is pfds, not conns_, because a connection
        // accepted in this pass has no poll entry yet.
        for (size_t k = 0; k + 2 < pfds.size(); k++) {
            if (pfds[k + 2].revents && conns_[k] != -1) {
                read_tcp(k);
            }
        }

        // Going backwards keeps the lower indexes valid after an erase, and both lists shrink
        // together so buffers stay with their connections.
        for (size_t k = conns_.size(); k-- > 0;) {
            if (conns_[k] == -1) {
                conns_.erase(conns_.begin() + (long) k);
                inbuf_.erase(inbuf_.begin() + (long) k);
            }
        }
    }
}

// Binds a port that receives queries but never answers, so a client has to time out. Returns the
// port, or -1 with *fd also -1; on success the caller must close *fd.
int
silent_udp(int *fd)
{
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd == -1) {
        return -1;
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);

    if (bind(*fd, (struct sockaddr *) &sin, len) == -1 ||
        getsockname(*fd, (struct sockaddr *) &sin, &len) == -1) {
        close(*fd);
        *fd = -1;
        return -1;
    }

    return ntohs(sin.sin_port);
}

// Takes what is already queued, without waiting, and returns the names in arrival order.
// Unreadable datagrams are skipped.
std::vector<std::string>
drain_names(int fd)
{
    std::vector<std::string> names;

    for (int round = 0; round < 1000; round++) {
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }

        Query q;
        if (parse_query(buf, (size_t) n, &q)) {
            names.push_back(q.qname);
        }
    }

    return names;
}

// The port is released before returning, so another process could claim it afterwards. 0 means
// failure.
int
free_udp_port()
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    int s = socket(AF_INET, SOCK_DGRAM, 0);

    if (s == -1) {
        return 0;
    }

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int port = 0;
    if (bind(s, (struct sockaddr *) &sin, sizeof(sin)) == 0 &&
        getsockname(s, (struct sockaddr *) &sin, &len) == 0) {
        port = ntohs(sin.sin_port);
    }

    close(s);
    return port;
}

bool
udp_answers(int port, const std::string &name, int timeout_ms)
{
    // ID 0x1234, recursion desired, one question.
    Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    Bytes qname = rd_name(name);
    q.insert(q.end(), qname.begin(), qname.end());
    put16(q, A);
    put16(q, 1);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == -1) {
        return false;
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    bool ok = false;
    long long end = now_ms() + timeout_ms;

    // The query is sent again on each round of up to 100 ms, so a server that starts late is still
    // found. A full header with the right ID is enough, even if it carries an error code.
    while (!ok && now_ms() < end) {
        (void) sendto(s, q.data(), q.size(), 0, (struct sockaddr *) &sin,
                      sizeof(sin));

        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 1) {
            uint8_t buf[512];
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            ok = n >= 12 && buf[0] == 0x12 && buf[1] == 0x34;
        }
    }

    close(s);
    return ok;
}

} // namespace dnstest
