"""Responses on the wire: the status line and header block, the built-in
error pages with their tails and padding, error_page redirects, keep-alive
with pipelined requests, lingering close, time-outs with and without a
reset, clients that never read or half-close, and a quit under traffic.
Every test that drives connections runs under select, poll and iocp.

No content handler exists yet, so a request that is read completely is
answered with the 404 page: that is the body these tests see."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import free_port

METHODS = ["select", "poll", "iocp"]

TAIL = b"<hr><center>vesk/5.2.1</center>\r\n</body>\r\n</html>\r\n"
TAIL_OFF = b"<hr><center>vesk</center>\r\n</body>\r\n</html>\r\n"
PADDING = (
    b"<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n"
    * 6
)
MSIE = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
CHROME = "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"


def page(title, heading=None, extra=b""):
    heading = heading or title
    return (
        b"<html>\r\n<head><title>" + title + b"</title></head>\r\n<body>\r\n"
        b"<center><h1>" + heading + b"</h1></center>\r\n" + extra
    )




class Server:
    """One master with one worker on a prefix, stopped with "-s quit"."""

    def __init__(self, tarvo_bin, prefix, env, method, servers):
        self.bin = tarvo_bin
        self.prefix = prefix
        self.env = env
        self.method = method
        self.ports = [free_port() for _ in servers]
        # a server is its directives, or (listen parameters, directives)
        servers = [c if isinstance(c, tuple) else ("", c) for c in servers]
        body = "\n".join(
            "server { listen 127.0.0.1:%d %s; %s }" % (port, opts, conf)
            for port, (opts, conf) in zip(self.ports, servers)
        )
        write_conf(
            prefix,
            "worker_processes 1;\nerror_log logs/error.log info;\n"
            "events { use %s; }\nhttp {\n%s\n}\n" % (method, body),
        )
        self.popen = subprocess.Popen(
            [tarvo_bin, "-p", f"{prefix}/"],
            cwd=str(prefix),
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        # the master's own sockets close before the worker starts: wait
        # for the worker's threads, then for its sockets
        ok = wait_until(lambda: self.log().count("create thread") >= 3) \
            and wait_until(lambda: all(self.connectable(p) for p in self.ports),
                           10)
        if not ok:
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())

    @staticmethod
    def connectable(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def connect(self, n=0, timeout=5):
        return socket.create_connection(("127.0.0.1", self.ports[n]),
                                        timeout=timeout)

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def quit(self):
        subprocess.run([self.bin, "-p", f"{self.prefix}/", "-s", "quit"],
                       cwd=str(self.prefix), env=self.env, timeout=30,
                       capture_output=True)
        return self.popen.wait(timeout=20)

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, *servers):
        s = Server(tarvo_bin, prefix, tarvo_env, method, servers or ("",))
        started.append(s)
        return s

    yield start

    for s in started:
        if s.popen.poll() is None:
            try:
                assert s.quit() == 0
            finally:
                s.kill()
        # under iocp a worker leaves its posted AcceptEx sockets behind at
        # exit and the event layer reports them; that is not this test's
        log = re.sub(r".*\[alert\].* open socket #\d+ left in connection.*\n",
                     "", s.log()) if s.method == "iocp" else s.log()
        assert "[alert]" not in log and "[crit]" not in log, log


class Reader:
    """A client socket with the bytes read beyond the last response."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def more(self, deadline):
        assert time.monotonic() < deadline, self.data[:200]
        chunk = self.sock.recv(65536)
        self.data += chunk
        return chunk

    def response(self, limit=10.0):
        """(status line, headers, body) of the next response, by its
        Content-Length; None when the stream ends before one begins."""
        deadline = time.monotonic() + limit
        while b"\r\n\r\n" not in self.data:
            if not self.more(deadline):
                assert self.data == b"", self.data
                return None
        head, _, rest = self.data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b": ")
            headers[name.decode().lower()] = value.decode()
        length = int(headers["content-length"])
        self.data = rest
        while len(self.data) < length:
            assert self.more(deadline), "stream ended inside the body"
        body, self.data = self.data[:length], self.data[length:]
        return lines[0], headers, body


def read_response(sock, limit=10.0):
    return Reader(sock).response(limit)


def read_to_end(sock, limit=10.0):
    data = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    pytest.fail("the server did not close the connection")


def exchange(srv, request, n=0):
    with srv.connect(n) as s:
        s.sendall(request)
        return read_to_end(s)


DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def response(status, server, body, keepalive=False):
    return (
        b"HTTP/1.1 " + status + b"\r\nServer: " + server + b"\r\nDATE"
        b"Content-Type: text/html\r\nContent-Length: %d\r\n" % len(body)
        + (b"Connection: keep-alive\r\n" if keepalive else b"Connection: close\r\n")
        + b"\r\n" + body
    )


def test_error_pages_byte_for_byte(server):
    # the page tables do not depend on the event method: one run suffices
    # the 414 leaves part of the line unread; a close would reset it, so
    # that server always lingers
    srv = server("poll", "", "server_tokens off;", "msie_padding off;",
                 "lingering_close always;")

    big = b"x" * 9000
    cases = [
        # (server index, request, expected response)
        (0, b"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n",
         response(b"405 Method Not Allowed", b"vesk/5.2.1",
                  page(b"405 Method Not Allowed") + TAIL)),
        (1, b"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n",
         response(b"405 Method Not Allowed", b"vesk",
                  page(b"405 Method Not Allowed") + TAIL_OFF)),
        (0, b"TRACE / HTTP/1.1\r\nHost: a\r\nUser-Agent: " + MSIE.encode()
         + b"\r\n\r\n",
         response(b"405 Method Not Allowed", b"vesk/5.2.1",
                  page(b"405 Method Not Allowed") + TAIL + PADDING)),
        (0, b"TRACE / HTTP/1.1\r\nHost: a\r\nUser-Agent: " + CHROME.encode()
         + b"\r\n\r\n",
         response(b"405 Method Not Allowed", b"vesk/5.2.1",
                  page(b"405 Method Not Allowed") + TAIL + PADDING)),
        (2, b"TRACE / HTTP/1.1\r\nHost: a\r\nUser-Agent: " + MSIE.encode()
         + b"\r\n\r\n",
         response(b"405 Method Not Allowed", b"vesk/5.2.1",
                  page(b"405 Method Not Allowed") + TAIL)),
        (3, b"GET /" + big + b" HTTP/1.1\r\nHost: a\r\n\r\n",
         response(b"414 URI Too Long", b"vesk/5.2.1",
                  page(b"414 URI Too Long") + TAIL)),
        (0, b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + b"\r\n\r\n",
         response(b"400 Bad Request", b"vesk/5.2.1",
                  page(b"400 Request Header Or Cookie Too Large",
                       b"400 Bad Request",
                       b"<center>Request Header Or Cookie Too Large"
                       b"</center>\r\n") + TAIL)),
        (0, b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         response(b"505 HTTP Version Not Supported", b"vesk/5.2.1",
                  page(b"505 HTTP Version Not Supported") + TAIL)),
        (0, b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked"
         b"\r\n\r\n",
         response(b"501 Not Implemented", b"vesk/5.2.1",
                  page(b"501 Not Implemented") + TAIL)),
    ]
    for n, request, expected in cases:
        got = exchange(srv, request, n)
        assert len(DATE.findall(got)) == 1, got
        assert DATE.sub(b"DATE", got) == expected, request[:60]

    # the lengths the pages are known by
    assert len(page(b"405 Method Not Allowed") + TAIL) == 169
    assert len(page(b"414 URI Too Long") + TAIL) == 157


@pytest.mark.parametrize(
    "request_, status",
    [
        (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", b"400 Bad Request"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request"),
        (b"GET / HTTP/1.1\r\n\r\n", b"400 Bad Request"),
        # every version is answered as HTTP/1.1
        (b"GET /x HTTP/1.0\r\n\r\n", b"404 Not Found"),
        (b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         b"404 Not Found"),
    ],
)
def test_status_lines(server, request_, status):
    srv = server("poll")
    got = exchange(srv, request_)
    assert got.startswith(b"HTTP/1.1 " + status + b"\r\n"), got
    assert b"\r\nConnection: close\r\n" in got


@pytest.mark.parametrize("method", METHODS)
def test_a_body_of_unknown_framing_is_refused_and_closed_at_once(server,
                                                                  method):
    # with the waits long, a server that read the announced length as a
    # body (or lingered) would outlast the client's patience
    srv = server(method, "lingering_close on; lingering_timeout 60s; "
                 "lingering_time 60s; client_body_timeout 60s;")
    cases = [
        (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", b"400 Bad Request"),
        (b"POST / HTTP/1.0\r\nContent-Length: 5\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n", b"400 Bad Request"),
        (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
         b"Transfer-Encoding: gzip\r\n\r\n", b"501 Not Implemented"),
    ]
    for request, status in cases:
        with srv.connect(timeout=30) as s:
            s.sendall(request)
            got = read_to_end(s, 30)
        assert got.startswith(b"HTTP/1.1 " + status + b"\r\n"), got
        assert b"\r\nConnection: close\r\n" in got


@pytest.mark.parametrize("method", METHODS)
def test_http09_gets_the_body_alone(server, method):
    srv = server(method)
    assert exchange(srv, b"GET /x\r\n") == page(b"404 Not Found") + TAIL


def test_error_page_targets(server):
    srv = server(
        "poll",
        "error_page 404 http://example.com/missing;",
        "error_page 404 =301 https://example.com/moved;",
        "msie_refresh on; error_page 404 http://example.com/a?b=c\"d;",
        "error_page 405 =200 /nothing;",
    )
    got = exchange(srv, b"GET /x HTTP/1.0\r\n\r\n", 0)
    assert got.startswith(b"HTTP/1.1 302 Moved Temporarily\r\n"), got
    assert b"\r\nLocation: http://example.com/missing\r\n" in got
    assert got.endswith(page(b"302 Found") + TAIL)

    got = exchange(srv, b"GET /x HTTP/1.0\r\n\r\n", 1)
    assert got.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), got
    assert b"\r\nLocation: https://example.com/moved\r\n" in got

    # MSIE gets a refresh page in place of the redirect, the URL escaped
    got = exchange(srv, b"GET /x HTTP/1.0\r\nUser-Agent: " + MSIE.encode()
                   + b"\r\n\r\n", 2)
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
    assert b"Location:" not in got
    assert got.endswith(
        b'<html><head><meta http-equiv="Refresh" content="0; URL='
        b'http://example.com/a?b=c%22d"></head><body></body></html>\r\n')

    # an internal target is requested anew, as a GET that no handler takes
    got = exchange(srv, b"TRACE / HTTP/1.0\r\n\r\n", 3)
    assert got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got


@pytest.mark.parametrize(
    "line, message",
    [
        ("error_page = /x;", 'invalid value "="'),
        ("error_page 404 =abc /x;", 'invalid value "=abc"'),
        ("error_page 499 /x;", 'invalid value "499"'),
        ("error_page abc /x;", 'invalid value "abc"'),
        ("error_page 299 /x;", 'value "299" must be between 300 and 599'),
        ("error_page 404 600 /x;", 'value "600" must be between 300 and 599'),
    ],
)
def test_error_page_refused(run_tarvo, prefix, line, message):
    write_conf(prefix, "events {}\nhttp { server { %s } }\n" % line)
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 1
    assert f"[emerg] {message} in " in r.stderr.decode(), r.stderr


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("reset", ["on", "off"])
def test_timed_out_client(server, method, reset):
    srv = server(method, "client_header_timeout 1s; "
                 "reset_timedout_connection %s;" % reset)
    with srv.connect() as s:
        s.sendall(b"GET /x HTTP/1.1\r\n")
        if reset == "on":
            with pytest.raises(ConnectionResetError):
                s.recv(1024)
        else:
            assert s.recv(1024) == b""
    assert wait_until(lambda: "client timed out" in srv.log(), 5)


@pytest.mark.parametrize("method", METHODS)
def test_keepalive_and_pipelining(server, method):
    srv = server(method, "keepalive_requests 5;")
    get = b"GET /%d HTTP/1.1\r\nHost: a\r\n\r\n"
    with srv.connect() as s:
        rd = Reader(s)
        # two requests in one packet: both answered and kept alive
        s.sendall(get % 1 + get % 2)
        for _ in range(2):
            status, headers, body = rd.response()
            assert status == b"HTTP/1.1 404 Not Found"
            assert headers["connection"] == "keep-alive"
            assert body == page(b"404 Not Found") + TAIL
        # a first request too big for the connection buffer, so that it
        # and the one behind it sit in a large buffer: the second is still
        # read from there once the first is freed
        s.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\nX-Pad: "
                  + b"p" * 3000 + b"\r\n\r\n" + get % 2)
        for _ in range(2):
            status, headers, body = rd.response()
            assert status == b"HTTP/1.1 404 Not Found"
        # an idle pause, then the third request: the connection's last
        time.sleep(0.2)
        s.sendall(get % 5)
        status, headers, body = rd.response()
        assert headers["connection"] == "close"
        assert read_to_end(s) == b""


@pytest.mark.parametrize("method", METHODS)
def test_keepalive_timeout_closes_idle_connection(server, method):
    srv = server(method, "keepalive_timeout 1s;")
    with srv.connect() as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(s)[1]["connection"] == "keep-alive"
        start = time.monotonic()
        assert read_to_end(s) == b""
        assert 0.5 < time.monotonic() - start < 5


@pytest.mark.parametrize("method", METHODS)
def test_lingering_close_after_unread_body(server, method):
    srv = server(method, "lingering_timeout 1s;")
    with srv.connect() as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n"
                  b"\r\n" + b"b" * 20000)
        status, headers, body = read_response(s)
        assert status == b"HTTP/1.1 404 Not Found"
        # the unread body is discarded as it comes, so the answer may keep
        # the connection
        assert headers["connection"] == "keep-alive"
        for _ in range(5):
            s.sendall(b"b" * 20000)
        # once we stop, lingering_timeout ends it without a reset
        assert read_to_end(s) == b""


@pytest.mark.parametrize("method", METHODS)
def test_half_closed_client_gets_its_response(server, method):
    srv = server(method)
    with srv.connect() as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        got = read_to_end(s)
    assert got.startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert got.endswith(page(b"404 Not Found") + TAIL)
    assert wait_until(lambda: "closed keepalive connection" in srv.log(), 5)


@pytest.mark.parametrize("method", METHODS)
def test_client_that_never_reads(server, method):
    srv = server(method, ("sndbuf=4k", "send_timeout 1s;"))
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.settimeout(5)
    stuck.connect(("127.0.0.1", srv.ports[0]))
    try:
        # enough pipelined requests that their answers fill both buffers;
        # the server stops reading them once its output is stuck
        data = b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n" * 2000
        stuck.setblocking(False)
        try:
            while data:
                data = data[stuck.send(data):]
        except BlockingIOError:
            pass
        # meanwhile the worker serves others
        got = exchange(srv, b"GET /x HTTP/1.0\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 404 Not Found\r\n")
        assert wait_until(lambda: "client timed out" in srv.log(), 10), \
            srv.log()[-2000:]
    finally:
        stuck.close()


@pytest.mark.parametrize("method", METHODS)
def test_quit_under_traffic(server, method):
    srv = server(method)
    stop = threading.Event()
    results = {"responses": 0, "bad": []}

    def client():
        while not stop.is_set():
            try:
                with srv.connect(timeout=5) as s:
                    rd = Reader(s)
                    for _ in range(50):
                        if stop.is_set():
                            break
                        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
                        r = rd.response()
                        if r is None:
                            break
                        if not r[0].startswith(b"HTTP/1.1 404"):
                            results["bad"].append(r[0])
                        results["responses"] += 1
                        if r[1].get("connection") == "close":
                            break
            except (ConnectionRefusedError, ConnectionResetError,
                    BrokenPipeError):
                time.sleep(0.01)
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: results["responses"] > 50, 10)
        assert srv.quit() == 0
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=15)
    assert not any(t.is_alive() for t in threads)
    assert results["bad"] == []


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("minimum", [0, 2])
def test_keepalive_minimum_outlives_shutdown(server, method, minimum):
    srv = server(method, "keepalive_min_timeout %ds;" % minimum)
    with srv.connect(timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        assert Reader(s).response()[1]["connection"] == "keep-alive"
        start = time.monotonic()
        quitter = threading.Thread(target=srv.quit)
        quitter.start()
        try:
            # an idle connection goes at once; one in its minimum period
            # stays until the period ends
            assert read_to_end(s, 10) == b""
            elapsed = time.monotonic() - start
        finally:
            quitter.join(timeout=30)
    if minimum:
        assert elapsed > 1.0, elapsed
    else:
        assert elapsed < 1.5, elapsed


@pytest.mark.parametrize("method", METHODS)
def test_keepalive_after_the_minimum_period(server, method):
    """Once the minimum period is over the connection waits on, idle, for
    the rest of keepalive_timeout: a request then is answered, silence
    closes it, and neither wakes an alert (the fixture reads the log)."""
    srv = server(method, "keepalive_min_timeout 1s; keepalive_timeout 2s;")
    with srv.connect(timeout=10) as s, srv.connect(timeout=10) as quiet:
        for c in (s, quiet):
            c.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            assert Reader(c).response()[1]["connection"] == "keep-alive"
        start = time.monotonic()
        time.sleep(1.5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        assert Reader(s).response()[1]["connection"] == "keep-alive"
        assert read_to_end(quiet, 10) == b""
        elapsed = time.monotonic() - start
    assert 1.5 < elapsed < 6, elapsed


@pytest.mark.parametrize("method", METHODS)
def test_rate_limited_response(server, method):
    # about 300 bytes at 100 bytes a second: the first second's share goes
    # at once, the rest after delays that are not time-outs (send_timeout
    # is shorter than the whole response)
    srv = server(method, "limit_rate 100; send_timeout 1s;")
    with srv.connect(timeout=10) as s:
        start = time.monotonic()
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        got = read_to_end(s, 15)
        elapsed = time.monotonic() - start
    assert got.endswith(page(b"404 Not Found") + TAIL), got
    # the allowance counts whole seconds from the request's start: 300
    # bytes take at least one second more, however the start falls
    assert 0.9 < elapsed < 8, elapsed
    assert "client timed out" not in srv.log()


@pytest.mark.parametrize("method", METHODS)
def test_rates_too_large_to_reckon_with(server, method):
    # a rate or a start past what a byte count can hold leaves the answer
    # unthrottled; it never wraps into a budget below zero
    srv = server(method, "location /a/ { limit_rate 100k;"
                 " limit_rate_after 9223372036854775000; }",
                 "location /r/ { limit_rate 9223372036854775807; }")
    for target in (b"/a/x", b"/r/x"):
        with srv.connect(timeout=10) as s:
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n"
                      b"Connection: close\r\n\r\n")
            got = read_to_end(s, 5)
        assert got.endswith(page(b"404 Not Found") + TAIL), (target, got)
    assert "exited" not in srv.log(), srv.log()


@pytest.mark.parametrize("method", METHODS)
def test_client_gone_mid_response(server, method):
    # the response crawls at 50 bytes a second; the client leaves after the
    # first bytes, and the request ends without waiting out the body
    srv = server(method, "limit_rate 50; send_timeout 10s;")
    s = srv.connect(timeout=10)
    s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
    assert s.recv(65536).startswith(b"HTTP/1.1 404")
    s.close()
    assert wait_until(
        lambda: "client prematurely closed connection" in srv.log()
        or "failed (10054" in srv.log() or "failed (10053" in srv.log(), 10
    ), srv.log()[-2000:]
    got = exchange(srv, b"GET /x HTTP/1.0\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 404 Not Found\r\n")
