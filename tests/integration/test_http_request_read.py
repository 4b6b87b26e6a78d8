"""Connections and request reading against the real server, under each event
method: the wait for the first bytes and its time-out, the PROXY protocol
header, refused request lines and headers, the large header buffers and the
choice of the virtual server.  These tests look at the status line of the
error response (none after a time-out or a client close) and at the info
lines of the error log."""

import re
import socket
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import (METHODS, bad_lines, can_connect, connect, free_port,
                         http_conf, read_head,
                         log_has, start_server, wait_closed)


def servers(p, extra=""):
    return (
        "client_header_buffer_size 1k;\n"
        "large_client_header_buffers 2 4k;\n"
        # every answer closes the connection soon: no keep-alive wait
        "keepalive_timeout 0;\nlingering_timeout 1s;\n"
        f"server {{ listen 127.0.0.1:{p}; client_header_timeout 1s; "
        f"max_headers 5; {extra} }}\n"
        f"server {{ listen 127.0.0.1:{p}; server_name b.example "
        "*.wild.example mail.* ~^re(?<num>[0-9]+)\\.example$; }\n"
        f"server {{ listen 127.0.0.1:{p}; server_name Upper.Example; "
        "underscores_in_headers on; ignore_invalid_headers off; }\n"
    )


@pytest.fixture(params=METHODS)
def server(request, start_tarvo, prefix):
    p = free_port()
    t = start_server(start_tarvo, prefix,
                     http_conf(servers(p), method=request.param), p)
    t.port = p
    yield t
    t.kill_all()
    assert bad_lines(t.log()) == []


def exchange(t, data):
    """Sends data and waits until the server closes; returns what the
    server sent."""
    with connect(t.port) as s:
        s.sendall(data)
        return wait_closed(s)


LONG = b"/" + b"a" * 3000


@pytest.mark.parametrize(
    "request_bytes, line",
    [
        (b"FOO@ / HTTP/1.1\r\n\r\n", "client sent invalid method"),
        (b"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n",
         "client sent invalid host header"),
        (b"GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n",
         "client sent invalid host header"),
        (b"GET http://a..b/ HTTP/1.1\r\n\r\n",
         "client sent invalid host in request line"),
        (b"GET /" + b"u" * 9000 + b" HTTP/1.1\r\n\r\n",
         "client sent too long URI"),
        (b"GET /x::$DATA HTTP/1.1\r\nHost: a\r\n\r\n",
         "client sent unsafe win32 URI"),
        (b"GET /x%3A%24DATA HTTP/1.1\r\nHost: a\r\n\r\n",
         "client sent unsafe win32 URI"),
        (b"GET / HTTP/1.1\r\n\r\n",
         'client sent HTTP/1.1 request without "Host" header'),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         'client sent duplicate host header: "Host: b", previous value: '
         '"Host: a"'),
        (b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
         b"Content-Length: 2\r\n\r\n",
         'client sent duplicate header line: "Content-Length: 2", previous '
         'value: "Content-Length: 1"'),
        (b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
         'client sent invalid "Content-Length" header'),
        (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked"
         b"\r\n\r\n",
         'client sent unknown "Transfer-Encoding": "gzip, chunked"'),
        (b"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         'client sent HTTP/1.0 request with "Transfer-Encoding" header'),
        (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         b"Content-Length: 3\r\n\r\n",
         'client sent "Content-Length" and "Transfer-Encoding" headers at '
         "the same time"),
        (b"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n",
         "client sent CONNECT method"),
        (b"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n", "client sent TRACE method"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"v" * 5000 + b"\r\n\r\n",
         'client sent too long header line: "X: vvv'),
        (b"GET / HTTP/1.1\r\n" + b"".join(b"X%d: 1\r\n" % i for i in range(6))
         + b"\r\n", "client sent too many header lines"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nBad\x01Name: 1\r\n\r\n",
         'client sent invalid header line: "Bad\\x01...'),
        (b"GET /x HTTP/1.1\r\nHost: a\r\nX_Y: 1\r\nTRACE-ME\r\n\r\n",
         'client sent invalid header line: "X_Y: 1"'),
    ],
)
def test_refused_requests(server, request_bytes, line):
    got = exchange(server, request_bytes)
    assert re.match(rb"HTTP/1\.1 (400|403|404|405|414|501) ", got), got[:100]
    assert log_has(server, line), server.log()
    # the line tells what was being done and for whom
    entry = next(l for l in server.log().splitlines() if line in l)
    assert "[info]" in entry and ", client: 127.0.0.1, server: " in entry


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        # whitespace around a header value may be tabs
        (b"GET /none HTTP/1.1\r\nHost:\tlocalhost\t\r\n\r\n", b"404"),
        # a token method this server does not know is not implemented; one
        # that is no token is malformed
        (b"get / HTTP/1.1\r\nHost: a\r\n\r\n", b"501"),
        (b"Get / HTTP/1.1\r\nHost: a\r\n\r\n", b"501"),
        (b"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", b"400"),
        # the minor version is one digit
        (b"GET / HTTP/1.10\r\nHost: a\r\n\r\n", b"400"),
        # the server as a whole
        (b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", b"200"),
        (b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", b"400"),
        # header lines without a colon or with bytes no name holds
        (b"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: a\r\nX{Y}: 1\r\n\r\n", b"400"),
        # only http and https targets are served
        (b"GET ftp://a/ HTTP/1.1\r\nHost: a\r\n\r\n", b"400"),
        (b"GET HTTP://a/none HTTP/1.1\r\nHost: a\r\n\r\n", b"404"),
    ],
)
def test_request_forms(server, request_bytes, status):
    got = exchange(server, request_bytes)
    assert got is not None and got.startswith(b"HTTP/1.1 " + status + b" "), \
        got[:200]
    if status == b"200":
        assert b"\r\nContent-Length: 0\r\n" in got, got
        assert got.endswith(b"\r\n\r\n"), got
    if request_bytes.startswith(b"get "):
        assert log_has(server, "client sent unknown method"), server.log()


@pytest.mark.parametrize(
    "request_bytes, server_name",
    [
        (b"TRACE / HTTP/1.1\r\nHost: b.example\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nHost: B.EXAMPLE.:8080\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nHost: x.wild.example\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nHost: mail.org\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nHost: re42.example\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nHost: upper.example\r\n\r\n", "upper.example"),
        (b"TRACE / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ""),
        (b"TRACE / HTTP/1.1\r\nHost: nowhere\r\n\r\n", ""),
        # the request line's host wins over a later Host header
        (b"TRACE http://Upper.Example.:8080/ HTTP/1.1\r\nHost: b.example\r\n"
         b"\r\n", "upper.example"),
        # HTTP/1.0 without Host: the default server
        (b"TRACE / HTTP/1.0\r\n\r\n", ""),
        # a long request line moves into a large buffer
        (b"\r\n\r\nTRACE " + LONG + b" HTTP/1.1\r\nHost: b.example\r\n\r\n",
         "b.example"),
        # a header line cut by the end of the first buffer moves with it
        (b"TRACE / HTTP/1.1\r\nX-Pad: " + b"p" * 990 + b"\r\n"
         b"Host: b.example\r\n\r\n", "b.example"),
        (b"TRACE / HTTP/1.1\r\nX-Pad: " + b"p" * 1000 + b"\r\n"
         b"Host: re7.example\r\nX-More: " + b"m" * 3000 + b"\r\n\r\n",
         "b.example"),
    ],
)
def test_virtual_server(server, request_bytes, server_name):
    assert exchange(server, request_bytes).startswith(b"HTTP/1.1 405 ")
    line = f"client sent TRACE method while reading client request headers, " \
           f"client: 127.0.0.1, server: {server_name}, request: "
    assert log_has(server, line), server.log()


def test_headers_of_a_server_with_underscores(server):
    # the server chosen by Host reads the later lines with its own settings
    assert exchange(server, b"TRACE / HTTP/1.1\r\nHost: upper.example\r\n"
                    b"X_Y: 1\r\n\r\n").startswith(b"HTTP/1.1 405 ")
    assert log_has(server, "client sent TRACE method"), server.log()
    assert "invalid header line" not in server.log()


def test_request_in_pieces(server):
    # empty lines first, then a request line and a header cut anywhere
    with connect(server.port) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in (b"\r\nTR", b"ACE /pieces HTT", b"P/1.1\r\nHost: b.e",
                      b"xample\r\n", b"\r\n"):
            s.sendall(piece)
            time.sleep(0.05)
        assert wait_closed(s).startswith(b"HTTP/1.1 405 ")
    assert log_has(server, 'server: b.example, request: "TRACE /pieces '
                   'HTTP/1.1"'), server.log()


def test_silent_client_times_out(server):
    with connect(server.port) as s:
        start = time.monotonic()
        assert wait_closed(s, timeout=5) == b""
        assert time.monotonic() - start >= 0.9
    assert log_has(server, "client timed out (10060:"), server.log()
    line = next(l for l in server.log().splitlines() if "timed out" in l)
    assert "while waiting for request, client: 127.0.0.1, server: " \
        f"127.0.0.1:{server.port}" in line


def test_timeout_inside_the_request_line(server):
    with connect(server.port) as s:
        s.sendall(b"GET /slow")
        assert wait_closed(s, timeout=5) == b""
    assert log_has(server, "client timed out (10060:"), server.log()
    line = next(l for l in server.log().splitlines() if "timed out" in l)
    assert "while reading client request line" in line


@pytest.mark.parametrize("sent, line", [
    (b"", "client closed connection while waiting for request"),
    (b"GET / HTTP/1.1\r\nHost: a\r\n",
     "client prematurely closed connection while reading client request "
     "headers"),
])
def test_half_closed_client(server, sent, line):
    with connect(server.port) as s:
        s.sendall(sent)
        s.shutdown(socket.SHUT_WR)
        assert wait_closed(s) == b""
    assert log_has(server, line), server.log()


def proxied(t, first, later=None):
    with connect(t.port) as s:
        s.sendall(first)
        if later is not None:
            # the header is read on its own before the request arrives
            time.sleep(0.2)
            s.sendall(later)
        return wait_closed(s)


def header_line(n, name):
    return name + b": " + b"v" * (n - len(name) - 4) + b"\r\n"


# (server, header line sizes) of a request, then of the one pipelined after
MIXED_BUFFERS = [
    ((b"small", [3005] + [1000] * 7), (b"large", [7005, 3005])),
    ((b"large", [7005, 3005]), (b"small", [3005] + [1000] * 3)),
    ((b"small", [3005] + [1000] * 7), (b"small", [1000] * 4)),
]


@pytest.mark.parametrize("method", METHODS)
def test_pipelined_request_of_a_server_with_larger_buffers(start_tarvo, prefix,
                                                          method):
    """Buffers left free by a request to a server with smaller large header
    buffers are no room for the next request to another server."""
    p = free_port()
    t = start_server(start_tarvo, prefix, http_conf(
        "client_header_buffer_size 1k;\nkeepalive_timeout 5s;\n"
        f"server {{ listen 127.0.0.1:{p}; server_name large; "
        "large_client_header_buffers 4 8k; return 200 $host; }\n"
        f"server {{ listen 127.0.0.1:{p}; server_name small; "
        "large_client_header_buffers 4 1k; return 200 $host; }\n",
        method=method), p)
    try:
        for first, second in MIXED_BUFFERS:
            data = b""
            for (name, sizes), close in ((first, b""),
                                         (second, b"Connection: close\r\n")):
                # the first line before Host decides nothing: the server is
                # chosen by the Host that follows it
                data += (b"GET / HTTP/1.1\r\n" + header_line(sizes[0], b"X") +
                         b"Host: " + name + b"\r\n" +
                         b"".join(header_line(n, b"F%d" % i)
                                  for i, n in enumerate(sizes[1:])) +
                         close + b"\r\n")
            with connect(p) as s:
                s.sendall(data)
                got = wait_closed(s)
            assert re.findall(rb"HTTP/1.1 (\d+)", got) == [b"200", b"200"], \
                (first, second, got[:300], t.log()[-2000:])
    finally:
        t.kill_all()
    assert bad_lines(t.log()) == []


@pytest.fixture(params=METHODS)
def proxy_server(request, start_tarvo, prefix):
    p = free_port()
    t = start_server(
        start_tarvo, prefix,
        http_conf(f"server {{ listen 127.0.0.1:{p} proxy_protocol; "
                  "client_header_timeout 3s; }", method=request.param), p)
    t.port = p
    yield t
    t.kill_all()
    assert bad_lines(t.log()) == []


@pytest.mark.parametrize("split", [False, True])
def test_proxy_protocol_header(proxy_server, split):
    header = b"PROXY TCP4 192.0.2.7 127.0.0.1 5555 80\r\n"
    request = b"TRACE /after-proxy HTTP/1.1\r\nHost: a\r\n\r\n"
    if split:
        assert proxied(proxy_server, header, request).startswith(b"HTTP/1.1 405 ")
    else:
        assert proxied(proxy_server, header + request).startswith(b"HTTP/1.1 405 ")
    assert log_has(proxy_server, 'request: "TRACE /after-proxy HTTP/1.1"'), \
        proxy_server.log()


def test_proxy_protocol_garbage(proxy_server):
    assert proxied(proxy_server, b"PROXY GARBAGE\r\nGET / HTTP/1.1\r\n\r\n") \
        == b""
    assert log_has(proxy_server, 'broken header: "PROXY GARBAGE'), \
        proxy_server.log()
    line = next(l for l in proxy_server.log().splitlines() if "broken" in l)
    assert "while reading PROXY protocol" in line
    assert "request:" not in proxy_server.log()


@pytest.mark.parametrize("method", METHODS)
def test_quit_waits_for_a_connection_in_progress(start_tarvo, run_tarvo, prefix,
                                                 method):
    # a connection that has not sent its request yet holds the worker until
    # its header time-out, then the worker ends
    p = free_port()
    t = start_server(start_tarvo, prefix, http_conf(
        f"server {{ listen 127.0.0.1:{p}; client_header_timeout 2s; }}",
        method=method), p)
    with connect(p) as waiting:
        waiting.sendall(b"GET / HT")
        r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
        assert r.returncode == 0, r.stderr
        assert log_has(t, "gracefully shutting down"), t.log()
        assert wait_closed(waiting, timeout=10) == b""
    try:
        t.popen.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("the server did not quit: " + t.log())
    assert "client timed out (10060:" in t.log()
    # AcceptEx sockets posted in advance are still reported at the worker's
    # exit under the completion-port method; that belongs to the event layer
    bad = [l for l in bad_lines(t.log())
           if not (method == "iocp" and re.search(
               r"\[alert\] .*open socket #\d+ left in connection", l))]
    assert bad == []


@pytest.mark.parametrize("method", METHODS)
def test_default_server_by_local_address(start_tarvo, prefix, method):
    # one wildcard socket serves both addresses: the local address of each
    # connection picks its entry, any address but 127.0.0.1 the wildcard's
    p = free_port()
    t = start_server(start_tarvo, prefix, http_conf(
        f"server {{ listen 127.0.0.1:{p}; server_name one; }}"
        f"server {{ listen {p}; server_name two; }}"
        f"server {{ listen {p} default_server; server_name three; }}",
        method=method), p)
    try:
        for host, name in (("127.0.0.1", "one"), ("127.0.0.2", "three")):
            with connect(p, host) as s:
                s.sendall(b"TRACE /" + host.encode() + b" HTTP/1.0\r\n\r\n")
                assert wait_closed(s).startswith(b"HTTP/1.1 405 ")
            assert log_has(t, f"server: {name}, request: \"TRACE /{host} "), \
                t.log()
        # a name on the wildcard address still finds its server
        with connect(p, "127.0.0.2") as s:
            s.sendall(b"TRACE /named HTTP/1.1\r\nHost: two\r\n\r\n")
            assert wait_closed(s).startswith(b"HTTP/1.1 405 ")
        assert log_has(t, 'server: two, request: "TRACE /named '), t.log()
    finally:
        t.kill_all()
    assert bad_lines(t.log()) == []


def random_request(rnd):
    """A request whose parts are sized to cross the buffer boundaries, with
    now and then a damaged byte."""
    target = b"/" + bytes(rnd.choice(b"abc/.%2F?=&") for _ in
                          range(rnd.choice((1, 50, 900, 1100, 3900, 5000))))
    lines = [rnd.choice((b"GET", b"TRACE", b"POST", b"X")) + b" " + target +
             b" HTTP/1." + rnd.choice((b"0", b"1"))]
    for i in range(rnd.randrange(0, 8)):
        value = b"v" * rnd.choice((0, 10, 700, 1500, 4100))
        lines.append(rnd.choice((b"Host", b"Cookie", b"X-%d" % i, b"User-Agent",
                                 b"Content-Length")) + b": " + value)
    data = bytearray(b"\r\n".join(lines) + b"\r\n\r\n")
    if rnd.random() < 0.3:
        data[rnd.randrange(len(data))] = rnd.randrange(256)
    return bytes(data)


@pytest.mark.parametrize("method", METHODS)
def test_random_requests_in_random_pieces(start_tarvo, prefix, method):
    import random

    rnd = random.Random(20)
    p = free_port()
    t = start_server(start_tarvo, prefix, http_conf(servers(p), method=method),
                     p)
    try:
        for _ in range(40):
            data = random_request(rnd)
            with connect(p) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                cut = sorted(rnd.sample(range(1, len(data)), 2)) \
                    if len(data) > 3 else []
                try:
                    for a, b in zip([0] + cut, cut + [len(data)]):
                        s.sendall(data[a:b])
                except OSError:
                    pass  # the server may refuse before the end
                assert wait_closed(s, timeout=5) is not None
        assert can_connect(p)
    finally:
        t.kill_all()
    log = t.log()
    assert bad_lines(log) == []
    assert "exited" not in log and "signal" not in log


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback")
@pytest.mark.parametrize("method", METHODS)
def test_ipv6_addresses(start_tarvo, prefix, method):
    # ::1 is told apart from the wildcard on the IPv6 socket by its 16 bytes
    p = free_port()
    write = http_conf(
        f"server {{ listen [::1]:{p}; server_name six; }}"
        f"server {{ listen [::]:{p} ipv6only=on; server_name any6; }}"
        f"server {{ listen [::]:{p}; server_name other6; }}"
        f"server {{ listen 127.0.0.1:{p}; server_name four; }}",
        method=method)
    t = start_server(start_tarvo, prefix, write, p)
    try:
        for host, name in (("::1", "six"), ("127.0.0.1", "four")):
            with connect(p, host) as s:
                s.sendall(b"TRACE /v HTTP/1.1\r\nHost: other6\r\n\r\n")
                assert wait_closed(s).startswith(b"HTTP/1.1 405 ")
            assert log_has(t, f"server: {name}, request: \"TRACE /v "), \
                t.log()
    finally:
        t.kill_all()
    assert bad_lines(t.log()) == []


@pytest.mark.parametrize("method", METHODS)
def test_waiting_connections_make_room(start_tarvo, prefix, method):
    # connections still waiting for their first bytes are closed, oldest
    # first, when the worker runs out of connection slots
    p = free_port()
    conf = http_conf(f"server {{ listen 127.0.0.1:{p}; }}", method=method)
    conf = conf.replace(f"use {method};", f"use {method}; worker_connections 32;")
    t = start_server(start_tarvo, prefix, conf, p)
    socks = []
    try:
        for _ in range(60):
            socks.append(connect(p))
        assert log_has(t, "32 worker_connections are not enough, reusing "
                       "connections"), t.log()
        last = socks[-1]
        last.sendall(b"TRACE /last HTTP/1.0\r\n\r\n")
        # the silent ones are closed once they have had a moment to send
        assert wait_closed(last, timeout=30).startswith(b"HTTP/1.1 405 ")
        assert log_has(t, 'request: "TRACE /last HTTP/1.0"'), t.log()
        assert wait_closed(socks[0], timeout=30) == b""
    finally:
        for s in socks:
            s.close()
        t.kill_all()
    assert bad_lines(t.log()) == []


@pytest.mark.parametrize("method", METHODS)
def test_options_asterisk_keeps_the_connection(start_tarvo, prefix, method):
    p = free_port()
    t = start_server(start_tarvo, prefix, http_conf(
        f"server {{ listen 127.0.0.1:{p}; location / {{ return 200 \"hi\\n\"; }}"
        " location ~ . { return 403; } }", method=method), p)

    # answered by the server itself (no location), body read and dropped,
    # and the next request on the connection is served
    t.port = p
    got = exchange(t, b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
                   b"\r\nabcGET / HTTP/1.1\r\nHost: a\r\nConnection: close"
                   b"\r\n\r\n")
    assert got is not None, t.log()
    first, _, rest = got.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 200 "), got
    assert b"Content-Length: 0" in first and b"keep-alive" in first, got
    assert rest.startswith(b"HTTP/1.1 403 "), got
    t.kill_all()
    assert bad_lines(t.log()) == []


def pool_layout_servers(p_small, p_vars, root):
    # a pool too small for anything (every piece is a large one), and a
    # request whose variable values cannot share the pool's first block
    many = "".join(f"set $v{i} {i};" for i in range(200))
    return (
        "keepalive_timeout 10s;\ntypes { text/plain txt; }\n"
        f"server {{ listen 127.0.0.1:{p_small}; request_pool_size 128; "
        f"root {root}; location /v {{ set $a x; "
        'return 200 "$request_method $uri $arg_q $a"; } }\n'
        f"server {{ listen 127.0.0.1:{p_vars}; root {root}; "
        f'location /v {{ {many} return 200 "$v0 $v199 $uri $arg_q"; }} }}\n'
    )


@pytest.mark.parametrize("method", METHODS)
def test_requests_whatever_the_pool_layout(start_tarvo, prefix, method):
    """Requests kept alive on one connection answer the same whether the
    request's pieces fit the pool's first block or not."""
    import http.client

    root = prefix / "html"
    root.mkdir(exist_ok=True)
    (root / "f.txt").write_bytes(b"file body\n")
    p_small, p_vars = free_port(), free_port()
    t = start_server(start_tarvo, prefix,
                     http_conf(pool_layout_servers(p_small, p_vars, root),
                               method=method), p_small)
    try:
        assert wait_until(lambda: can_connect(p_vars)), t.log()
        cases = [
            (p_small, "/v?q=1", b"GET /v 1 x"),
            (p_small, "/f.txt", b"file body\n"),
            (p_small, "/v?q=2", b"GET /v 2 x"),
            (p_vars, "/v?q=3", b"0 199 /v 3"),
            (p_vars, "/f.txt", b"file body\n"),
            (p_vars, "/v?q=4", b"0 199 /v 4"),
        ]
        conns = {p: http.client.HTTPConnection("127.0.0.1", p, timeout=5)
                 for p in (p_small, p_vars)}
        for port, uri, body in cases:
            c = conns[port]
            c.request("GET", uri)
            resp = c.getresponse()
            assert (resp.status, resp.read()) == (200, body), uri
            if uri == "/f.txt":
                assert resp.getheader("ETag", "").startswith('"'), uri
                assert resp.getheader("Content-Type") == "text/plain"
        for c in conns.values():
            c.close()
    finally:
        t.kill_all()
    assert bad_lines(t.log()) == []


def worker_dirty_kb(t):
    """The private dirty kilobytes of the one worker process."""
    from conftest import proc_children
    (pid,) = proc_children(t.popen.pid)
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    pytest.fail("no Private_Dirty")


def keep_asking(s, request, count):
    """count requests on one kept-alive connection, each answered "ok"."""
    for _ in range(count):
        s.sendall(request)
        head = read_head(s)
        assert head is not None and head.startswith(b"HTTP/1.1 200"), head
        rest = head.split(b"\r\n\r\n", 1)[1]
        while len(rest) < 2:
            chunk = s.recv(2 - len(rest))
            assert chunk, rest
            rest += chunk
        assert rest == b"ok"


V6 = "2001:db8:1234:5678:9abc:def0:1234:5678"


@pytest.mark.parametrize("method", METHODS)
def test_kept_alive_connection_memory_stays_flat(start_tarvo, prefix,
                                                 tarvo_env, tmp_path, method):
    """One kept-alive connection serves thousands of requests without its
    worker growing: a head larger than the connection's buffer (a 2 KB
    cookie), a client address from realip, and a kept TLS connection to a
    backend each gave the long-lived connection's pool memory per request."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(prefix / "conf" / "b.key"),
                    "-out", str(prefix / "conf" / "b.pem")],
                   check=True, capture_output=True)
    big, real, proxied, backend = (free_port() for _ in range(4))
    body = (
        "keepalive_requests 1000000;\nclient_header_buffer_size 1k;\n"
        f"server {{ listen 127.0.0.1:{big}; return 200 ok; }}\n"
        f"server {{ listen 127.0.0.1:{real}; set_real_ip_from 127.0.0.1;\n"
        "  real_ip_header X-Real-IP; return 200 ok; }\n"
        "upstream tls { server 127.0.0.1:%d; keepalive 2;\n"
        "  keepalive_requests 1000000; }\n" % backend +
        f"server {{ listen 127.0.0.1:{proxied};\n"
        "  location / { proxy_pass https://tls; proxy_http_version 1.1;\n"
        "    proxy_set_header Connection \"\"; } }\n"
        f"server {{ listen 127.0.0.1:{backend} ssl; ssl_certificate b.pem;\n"
        "  ssl_certificate_key b.key; return 200 ok; }\n")
    write_conf(prefix, http_conf(body, method=method))
    # the sanitizer's quarantine keeps freed memory resident on purpose:
    # without it the worker's size is what the server holds
    env = dict(tarvo_env)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + \
        ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    t = start_tarvo(env=env)
    started = wait_until(lambda: t.log().count("create thread") >= 3)
    # what the server said before its log was open, and where it is now
    assert started, (t.log(), (tmp_path / "stderr.0").read_bytes(),
                     t.popen.poll(), open(f"/proc/{t.pid}/wchan").read()
                     if t.popen.poll() is None else None)
    assert wait_until(lambda: can_connect(backend)), t.log()
    cases = [
        (big, b"GET / HTTP/1.1\r\nHost: a\r\nCookie: " + b"c" * 2000 + b"\r\n\r\n"),
        (real, f"GET / HTTP/1.1\r\nHost: a\r\nX-Real-IP: {V6}\r\n\r\n".encode()),
        (proxied, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
    ]
    grown = {}
    # every connection stays open to the end: memory that a closed one gave
    # back would hide what the next one takes
    kept = []
    for port, request in cases:
        s = connect(port, timeout=10)
        kept.append(s)
        # what the first requests allocate for good stays
        keep_asking(s, request, 500)
        before = worker_dirty_kb(t)
        keep_asking(s, request, 3000)
        grown[port] = worker_dirty_kb(t) - before
    for s in kept:
        s.close()
    # 3000 requests that keep 40 bytes each would add 117 KB
    assert all(kb < 48 for kb in grown.values()), (big, real, proxied, grown)
    t.kill_all()
    assert bad_lines(t.log()) == []
