/*
 * Drives the echo server from outside through blocking loopback sockets, and measures time and the
 * CPU use of a process. Descriptors from connect_to pass to the caller, who closes them, while the
 * helpers that connect for themselves also close what they opened. Timed calls turn their timeout
 * into one absolute deadline on the monotonic clock, so many small steps cannot stretch it step by
 * step.
 */
#include "event/evmod_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace evmod_client {

// Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345. Wall clock changes do not move
// deadlines built on it.
long long
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long
cpu_ms(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';

    /* the fields after the command name, which is in parentheses */
    char *p = strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    // p + 2 skips the parenthesis and the space, then eleven fields are passed over to reach the
    // two tick counts. At 100 ticks per second, 150 ticks become 1500 ms.
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &ut, &st) != 2) {
        return -1;
    }
    return (long long) ((ut + st) * 1000 /
                        (unsigned long long) sysconf(_SC_CLK_TCK));
}

long long
drain(int fd, int timeout_ms, long long want)
{
    long long total = 0;
    long long limit = now_ms() + timeout_ms;
    static char buf[1 << 16];
    // End of stream, the time limit and reaching want all return the total, so the caller tells
    // them apart by the count alone.
    while (now_ms() < limit && (want < 0 || total < want)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the limit can be overrun by about one slice.
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        // Never asks for more than is still wanted: with want 100000, a full first read of 65536
        // leaves room for 34464, and later bytes stay in the socket.
        size_t room = want < 0 || want - total > (long long) sizeof(buf)
                          ? sizeof(buf)
                          : (size_t) (want - total);
        ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
        if (n == 0) {
            return total;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return -1;
        }
        total += n;
    }
    return total;
}

bool
refused(int port)
{
    int fd = connect_to(port);
    if (fd == -1) {
        // Relies on the errno left by connect_to. Other failures also give false, so false does
        // not prove that something listens.
        return errno == ECONNREFUSED;
    }
    close(fd);
    return false;
}

int
connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t) port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (connect(fd, (struct sockaddr *) &sin, sizeof(sin)) == -1) {
        close(fd);
        return -1;
    }

    return fd;
}

// True also on an error or hangup, so the next call on fd must still check its result. After a
// signal the remaining time is worked out afresh.
static bool
wait_for(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            return false;
        }

        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int) left);
        if (n == 1) {
            return true;
        }
        if (n == -1 && errno != EINTR) {
            return false;
        }
    }
}

bool
echo(int fd, const std::string &msg, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;

    size_t sent = 0;
    while (sent < msg.size()) {
        if (!wait_for(fd, POLLOUT, deadline)) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t n =
            send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += (size_t) n;
    }

    std::string got;
    char buf[4096];
    while (got.size() < msg.size()) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return false;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }
        got.append(buf, (size_t) n);
    }

    // Surplus bytes that arrive with the last read make got longer than msg and fail the
    // comparison.
    return got == msg;
}

int
echo_many(int port, int n, int timeout_ms)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = connect_to(port);
        if (fd == -1) {
            // A failed connect ends the opening, but the connections already made are still
            // tested.
            break;
        }
        fds.push_back(fd);
    }

    int ok = 0;
    for (size_t i = 0; i < fds.size(); i++) {
        // The index makes neighbouring messages differ, so an answer sent to the wrong client is
        // not counted.
        std::string msg = "client " + std::to_string(i) + " says hello";
        if (echo(fds[i], msg, timeout_ms)) {
            ok++;
        }
    }

    close_all(fds);
    return ok;
}

bool
served(int port, int timeout_ms)
{
    int fd = connect_to(port);
    if (fd == -1) {
        return false;
    }
    bool ok = echo(fd, "are you there?", timeout_ms);
    close(fd);
    return ok;
}

bool
closed_by_peer(int fd, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    char buf[256];

    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return false;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Data before the close is read and dropped; an error such as a reset counts as closed.
        if (n <= 0) {
            return true;
        }
    }
}

bool
send_udp(int port, const std::string &msg)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return false;
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t) port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    ssize_t n = sendto(fd, msg.data(), msg.size(), 0, (struct sockaddr *) &sin,
                       sizeof(sin));
    close(fd);
    return n == (ssize_t) msg.size();
}

void
reset_close(int fd)
{
    // Lingering on with zero seconds makes close drop unsent data and reset the connection, so it
    // must be set before the close.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

bool
readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    // Nothing is consumed, so a stop byte in a pipe keeps this true on later calls.
    return poll(&p, 1, 0) == 1;
}

bool
read_full(int fd, void *buf, size_t len, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    size_t got = 0;

    while (got < len) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return false;
        }
        ssize_t n = read(fd, (char *) buf + got, len - got);
        // An early end of stream fails at once, leaving the bytes read so far in buf.
        if (n <= 0) {
            return false;
        }
        got += (size_t) n;
    }

    return true;
}

void
close_all(std::vector<int> &fds)
{
    for (int fd : fds) {
        close(fd);
    }
    // Emptying the list keeps a second call from closing numbers that may since have been reused.
    fds.clear();
}

} // namespace evmod_client
