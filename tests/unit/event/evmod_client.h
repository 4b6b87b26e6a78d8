#ifndef TESTS_UNIT_EVENT_EVMOD_CLIENT_H
#define TESTS_UNIT_EVENT_EVMOD_CLIENT_H

/*
 * Loopback clients of the event-method tests.  They use the host's own
 * socket calls (this header and its source see no Windows layer), so they
 * are real, independent peers of the server loop under test.
 */

#include <stddef.h>

#include <string>
#include <vector>

namespace evmod_client {

/* a blocking connect to 127.0.0.1:port; the descriptor or -1 */
int connect_to(int port);

/* sends msg and reads exactly as many bytes back within timeout_ms */
bool echo(int fd, const std::string &msg, int timeout_ms);

/* n connections open at once, each echoing one message; successes */
int echo_many(int port, int n, int timeout_ms);

/* one fresh connection echoing one message */
bool served(int port, int timeout_ms);

/* true when the peer closes fd (end of stream or reset) within timeout_ms */
bool closed_by_peer(int fd, int timeout_ms);

/* sends one datagram to 127.0.0.1:port */
bool send_udp(int port, const std::string &msg);

/* closes with a reset (SO_LINGER 0) */
void reset_close(int fd);

void close_all(std::vector<int> &fds);

/* a pipe or socket with something to read (or closed), without waiting */
bool readable(int fd);

/* reads exactly len bytes within timeout_ms */
bool read_full(int fd, void *buf, size_t len, int timeout_ms);

/* the milliseconds of a monotonic clock */
long long now_ms();

/* CPU time (user + system) a process has used so far, in milliseconds */
long long cpu_ms(int pid);

/* reads until the end of the stream, want bytes (-1: no such limit) or
 * timeout_ms; the bytes read, or -1 on an error */
long long drain(int fd, int timeout_ms, long long want = -1);

/* whether a connect to 127.0.0.1:port is refused (nothing listens) */
bool refused(int port);

} // namespace evmod_client

#endif
