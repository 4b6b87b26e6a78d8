"""The backend framework's header processing and relays, driven through a
small HTTP/1.0 backend module loaded with load_module (the suite builds it
as trv_test_backend) against backends the test runs: the buffered relay
through the event pipe spilling to a temporary file, the unbuffered relay,
bodies longer or shorter than announced, bad response headers, hidden and
passed headers, X-Accel-Redirect, intercepted errors, retries by status, a
client that goes away and a quit under traffic."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, connect, free_port, read_head, start_server
from test_http_upstream import FakeBackend, access_lines, backends, request  # noqa: F401


def library():
    libdir = os.environ.get("TARVO_TEST_LIBDIR")
    if not libdir:
        pytest.fail("TARVO_TEST_LIBDIR must name the folder of the test libraries")
    path = os.path.join(libdir, "trv_test_backend.so")
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built")
    # the server names files in the Windows form: drive C: is the root
    return "C:" + path


def conf(method, port, body, http=""):
    return (
        f"load_module {library()};\n"
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  log_format ups '$request_uri $status \"$upstream_addr\" "
        "\"$upstream_status\" $upstream_bytes_received $upstream_response_length';\n"
        "  access_log logs/access.log ups;\n"
        f"{http}"
        " server {\n"
        # a small send buffer, so that a client that does not read holds up
        # the relay at once
        f"  listen 127.0.0.1:{port} sndbuf=8k;\n"
        f"{body}"
        " }\n"
        "}\n"
    )


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, body, http=""):
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        started.append(t)
        return t, port

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


def http_answer(head, body=b"", close=True):
    """A backend that reads the request and answers with the given bytes."""

    def handle(backend, c):
        data = read_head(c)
        if data is None:
            return
        backend.received.append(data)
        c.sendall(head + body)
        if close:
            c.close()
        else:
            backend.stop.wait(20)

    return handle


BIG = bytes(range(256)) * 4096  # 1 MiB


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


@pytest.mark.parametrize("method", METHODS)
def test_buffered_relay_spills_to_a_temporary_file(serve, backends, prefix, method):
    big = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nX-Kind: big\r\n\r\n" % len(BIG), BIG))
    t, port = serve(method, f" location / {{ test_backend_pass 127.0.0.1:{big.port}; }}\n")

    with connect(port, timeout=20) as s:
        s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        # the client does not read until the backend's answer went to disk
        assert wait_until(
            lambda: "an upstream response is buffered to a temporary file" in t.log(),
            timeout=20), t.log()
        data = read_all(s)

    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert b"X-Kind: big" in head
    assert body == BIG
    assert big.received[0].startswith(b"GET /big HTTP/1.0\r\n")

    line = access_lines(prefix, 1)[0]
    assert line.startswith(f'/big 200 "127.0.0.1:{big.port}" "200" ')
    # the backend's header and body were received, the body relayed whole
    received, length = map(int, line.split()[-2:])
    assert length == len(BIG) and received > len(BIG)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("buffering", ["on", "off"])
def test_bodies_longer_or_shorter_than_announced(serve, backends, method, buffering):
    longer = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n",
                                  b"0123456789abcde"))
    shorter = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n",
                                   b"x" * 50))
    unknown = backends(http_answer(b"HTTP/1.0 200 OK\r\n\r\n", b"until close"))
    body = "".join(
        f" location /{n}/ {{ test_backend_pass 127.0.0.1:{b.port};"
        f" test_backend_buffering {buffering}; }}\n"
        for n, b in [("longer", longer), ("shorter", shorter), ("unknown", unknown)])
    t, port = serve(method, body)

    status, _, data = request(port, "GET", "/longer/")
    assert (status, data) == (200, b"0123456789")
    assert wait_until(lambda: 'upstream sent more data than specified in '
                      '"Content-Length" header' in t.log(), 5), t.log()

    # the header went out: the cut body ends the connection, without a page
    with connect(port) as s:
        s.sendall(b"GET /shorter/ HTTP/1.1\r\nHost: t\r\n\r\n")
        data = read_all(s)
    assert data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"\r\n\r\n" + b"x" * 50)
    assert "upstream prematurely closed connection" in t.log()

    # the length is known only when the backend closes: chunked to the client
    status, _, data = request(port, "GET", "/unknown/")
    assert (status, data) == (200, b"b\r\nuntil close\r\n0\r\n\r\n")


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_relay_to_a_slow_client_after_the_backend_closed(
        serve, backends, method):
    # the backend's last bytes and its close come while the client still
    # holds the relay up: the worker goes back to waiting for the client
    # (it does not keep reading the closed backend), the client gets every
    # byte, and the worker is idle and serves others afterwards
    from test_http_upstream import idle_cpu

    answer = BIG[:262144]
    big = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer), answer))
    t, port = serve(method,
                    f" location /big {{ proxy_pass http://127.0.0.1:{big.port};"
                    " proxy_buffering off; }\n"
                    " location = /alive { return 200 alive; }\n")
    with socket.socket() as s:
        # a small window from the start
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        data = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(2048)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            time.sleep(0.004)
    assert data.partition(b"\r\n\r\n")[2] == answer, len(data)
    assert idle_cpu(t, 1.0) < 0.3
    assert request(port, "GET", "/alive")[::2] == (200, b"alive")


def head_of_size(size, fields=b""):
    """A response header of exactly size bytes."""
    start = b"HTTP/1.0 200 OK\r\n" + fields + b"X-Pad: "
    return start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("length", [True, False], ids=["length", "until close"])
def test_header_filling_the_buffer_keeps_the_body(serve, backends, method, length):
    # no body byte comes with the header: the header buffer has no room left
    body = bytes(range(256)) * 80
    fields = b"Content-Length: %d\r\n" % len(body) if length else b""
    b = backends(http_answer(head_of_size(4096, fields), body))
    t, port = serve(method, f" location / {{ test_backend_pass 127.0.0.1:{b.port}; }}\n")

    with connect(port, timeout=20) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = read_all(s)
    head, _, got = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK") and b"X-Pad: ppp" in head
    assert got == body, (len(got), t.log())


BAD_HEADERS = [
    (b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
     'upstream sent duplicate header line: "Content-Length: 3", previous value: '
     '"Content-Length: 3"'),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 3a\r\n\r\nabc",
     'upstream sent invalid "Content-Length" header: "Content-Length: 3a"'),
    (b"HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     'upstream sent unknown "Transfer-Encoding": "gzip, chunked"'),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     'upstream sent "Content-Length" and "Transfer-Encoding" headers at the same time'),
    (b"HTTQ/1.0 200 OK\r\n\r\n", "upstream sent no valid HTTP/1.0 header"),
    (b"HTTP/1.0 200 OK\r\nX-Long: " + b"v" * 5000 + b"\r\n\r\n",
     "upstream sent too big header"),
    (b"HTTP/1.0 200 OK\r\nX-Cut: y", "upstream prematurely closed connection"),
]


@pytest.mark.parametrize("method", METHODS)
def test_bad_response_headers_give_502(serve, backends, method):
    bs = [backends(http_answer(answer)) for answer, _ in BAD_HEADERS]
    body = "".join(f" location /{i}/ {{ test_backend_pass 127.0.0.1:{b.port}; }}\n"
                   for i, b in enumerate(bs))
    t, port = serve(method, body)

    for i, (_, message) in enumerate(BAD_HEADERS):
        assert request(port, "GET", f"/{i}/")[0] == 502, message
        assert wait_until(lambda: message in t.log(), 5), (message, t.log())

    assert re.search(r"\[error\].*upstream sent duplicate header line", t.log())


def test_response_headers_hidden_passed_and_copied(serve, backends):
    head = (b"HTTP/1.0 200 OK\r\n"
            b"Server: backend/1\r\n"
            b"Date: Thu, 01 Jan 2009 00:00:00 GMT\r\n"
            b"Date: Fri, 02 Jan 2009 00:00:00 GMT\r\n"
            b"X-Accel-Expires: 10\r\n"
            b"X-Secret: 1\r\n"
            b"X-Open: 2\r\n"
            b"Content-Type: text/html; charset=\"koi8-r\"\r\n"
            b"Location: /relative\r\n"
            b"Content-Length: 2\r\n\r\n")
    b = backends(http_answer(head, b"ok"))
    t, port = serve(
        "poll",
        f" location /default/ {{ test_backend_pass 127.0.0.1:{b.port}; }}\n"
        f" location /tuned/ {{ test_backend_pass 127.0.0.1:{b.port};"
        " test_backend_hide_header X-Secret; test_backend_pass_header Server;"
        " test_backend_pass_header Date; }\n")

    status, head, body = request(port, "GET", "/default/")
    assert (status, body) == (200, b"ok")
    assert "Server: backend/1" not in head and "Server: vesk" in head
    assert "X-Accel-Expires" not in head
    assert "X-Secret: 1" in head and "X-Open: 2" in head
    # the charset is split off the type but the value goes out as sent
    assert 'Content-Type: text/html; charset="koi8-r"' in head
    assert "Location: /relative\r" in head + "\r"

    status, head, body = request(port, "GET", "/tuned/")
    assert "Server: backend/1" in head
    assert "X-Secret" not in head
    # the second Date was dropped with a warning, the first passed on
    assert "Date: Thu, 01 Jan 2009 00:00:00 GMT" in head
    assert "Fri, 02 Jan 2009" not in head
    assert re.search(r'\[warn\].*upstream sent duplicate header line: "Date: Fri', t.log())


@pytest.mark.parametrize("method", METHODS)
def test_accel_redirect_intercept_and_retry_by_status(serve, backends, prefix, method):
    target = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n", b"target"))
    redirect = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nX-Accel-Redirect: /inner/x?a=1\r\n"
        b"Set-Cookie: s=1\r\nContent-Length: 0\r\n\r\n"))
    named = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nX-Accel-Redirect: @named\r\nContent-Length: 0\r\n\r\n"))
    busy = backends(http_answer(b"HTTP/1.0 503 Busy\r\nContent-Length: 4\r\n\r\n", b"busy"))
    fine = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n", b"fine"))
    missing = backends(http_answer(b"HTTP/1.0 404 No\r\nContent-Length: 2\r\n\r\nno"))

    (prefix / "html" / "oops.html").write_bytes(b"our own page\n")
    t, port = serve(
        method,
        f" location /redirect/ {{ test_backend_pass 127.0.0.1:{redirect.port}; }}\n"
        f" location /named/ {{ test_backend_pass 127.0.0.1:{named.port}; }}\n"
        f" location /inner/ {{ internal; test_backend_pass 127.0.0.1:{target.port}; }}\n"
        f" location @named {{ test_backend_pass 127.0.0.1:{target.port}; }}\n"
        " location /retry/ { test_backend_pass pair;"
        " test_backend_next_upstream error timeout http_503; }\n"
        " location /noretry/ { test_backend_pass pair; }\n"
        f" location /intercept/ {{ test_backend_pass 127.0.0.1:{missing.port};"
        " test_backend_intercept_errors on; error_page 404 /oops.html; }\n"
        f" location /plain404/ {{ test_backend_pass 127.0.0.1:{missing.port}; }}\n"
        " location = /oops.html { root html; }\n",
        http=f"upstream pair {{ server 127.0.0.1:{busy.port}; server 127.0.0.1:{fine.port}; }}\n",
    )

    status, head, body = request(port, "GET", "/redirect/")
    assert (status, body) == (200, b"target")
    assert "Set-Cookie: s=1" in head
    assert target.received[-1].startswith(b"GET /inner/x?a=1 HTTP/1.0")

    # the run that redirected and the one that answered, apart
    line = access_lines(prefix, 1)[0]
    assert (f'/redirect/ 200 "127.0.0.1:{redirect.port} : 127.0.0.1:{target.port}" '
            '"200 : 200" ') in line, line

    assert request(port, "GET", "/named/")[::2] == (200, b"target")
    assert target.received[-1].startswith(b"GET /named/ HTTP/1.0")

    assert request(port, "GET", "/retry/")[::2] == (200, b"fine")
    line = access_lines(prefix, 3)[2]
    assert f'"127.0.0.1:{busy.port}, 127.0.0.1:{fine.port}" "503, 200"' in line, line

    # without http_503 the first answer stands (the busy server comes next)
    status, _, body = request(port, "GET", "/noretry/")
    assert (status, body) in ((503, b"busy"), (200, b"fine"))

    assert request(port, "GET", "/intercept/")[::2] == (404, b"our own page\n")
    assert request(port, "GET", "/plain404/")[::2] == (404, b"no")


@pytest.mark.parametrize("method", METHODS)
def test_client_leaving_closes_the_backend_connection(serve, backends, prefix, method):
    def slow(backend, c):
        backend.received.append(c.recv(4096))
        # the connection closes when tarvo gives up on it
        c.settimeout(20)
        backend.received.append(c.recv(4096))

    b = backends(slow)
    t, port = serve(method, f" location / {{ test_backend_pass 127.0.0.1:{b.port}; }}\n")

    s = connect(port)
    s.sendall(b"GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")
    assert wait_until(lambda: len(b.received) >= 1, 10)
    s.close()

    assert wait_until(lambda: len(b.received) == 2, 10), t.log()
    assert b.received[1] == b""
    assert wait_until(lambda: "client prematurely closed connection, so upstream "
                      "connection is closed too" in t.log(), 5), t.log()
    assert " 499 " in access_lines(prefix, 1)[0]


def test_quit_under_traffic_finishes_the_relay(serve, backends, run_tarvo, prefix):
    big = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BIG), BIG))
    t, port = serve("poll", f" location / {{ test_backend_pass 127.0.0.1:{big.port}; }}\n")

    with connect(port, timeout=20) as s:
        s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        assert wait_until(lambda: len(big.received) == 1, 10)
        assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
        data = read_all(s)

    assert data.partition(b"\r\n\r\n")[2] == BIG
    assert wait_until(lambda: t.popen.poll() is not None, 20), t.log()


def test_a_balancer_refusing_backup(run_tarvo, prefix):
    write_conf(prefix, f"load_module {library()};\nevents {{}}\nhttp {{\n"
               " upstream u { test_backend_balancer; server 127.0.0.1:1;"
               " server 127.0.0.1:2 backup; }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode != 0
    assert 'balancing method does not support parameter "backup"' in r.stderr.decode()


@pytest.mark.parametrize("method", METHODS)
def test_store_keeps_whole_answers_as_files(serve, backends, prefix, method):
    whole = backends(http_answer(
        b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"
        b"Last-Modified: Thu, 01 Jan 2009 00:00:00 GMT\r\n\r\n", b"hello"))
    short = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", b"12345"))
    empty = backends(http_answer(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"))
    missing = backends(http_answer(b"HTTP/1.0 404 No\r\nContent-Length: 2\r\n\r\nno"))
    body = "".join(
        f" location /{n}/ {{ root html; test_backend_pass 127.0.0.1:{b.port};"
        " test_backend_store on; }\n"
        for n, b in [("whole", whole), ("short", short), ("empty", empty),
                     ("missing", missing)])
    t, port = serve(method, body)
    html = prefix / "html"

    assert request(port, "GET", "/whole/a/b.txt")[::2] == (200, b"hello")
    stored = html / "whole" / "a" / "b.txt"
    assert wait_until(stored.exists, 5)
    assert stored.read_bytes() == b"hello"
    assert stored.stat().st_mtime == 1230768000

    with connect(port) as s:
        s.sendall(b"GET /short/x HTTP/1.0\r\n\r\n")
        read_all(s)
    assert request(port, "GET", "/empty/e")[0] == 200
    assert request(port, "GET", "/missing/m")[0] == 404

    assert wait_until((html / "empty" / "e").exists, 5)
    assert (html / "empty" / "e").read_bytes() == b""
    assert not (html / "short" / "x").exists()
    assert not (html / "missing" / "m").exists()
    # nothing is left behind in the temporary folder
    assert wait_until(lambda: [p for p in (prefix / "backend_temp").rglob("*")
                               if p.is_file()] == [], 5)


@pytest.mark.parametrize("method", METHODS)
def test_early_hints_are_relayed_before_the_answer(serve, backends, method):
    hints = (b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"
             b"X-Accel-Expires: 1\r\n\r\n"
             b"HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n")
    final = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    b = backends(http_answer(hints + final))
    # each hint fits the buffer, the third goes beyond what it may hold
    hint = b"HTTP/1.1 103 Early Hints\r\nLink: <" + b"x" * 60 + b">\r\n\r\n"
    many = backends(http_answer(hint * 3 + final))
    t, port = serve(
        method,
        f" location /pass/ {{ test_backend_pass 127.0.0.1:{b.port};"
        " test_backend_pass_early_hints on; early_hints 1; }\n"
        f" location /drop/ {{ test_backend_pass 127.0.0.1:{b.port}; early_hints 1; }}\n"
        f" location /big/ {{ test_backend_pass 127.0.0.1:{many.port};"
        " test_backend_pass_early_hints on; early_hints 1;"
        " test_backend_buffer_size 256; }\n")

    with connect(port) as s:
        s.sendall(b"GET /pass/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    first, second, rest = data.split(b"\r\n\r\n", 2)
    assert first.startswith(b"HTTP/1.1 103 Early Hints\r\n")
    assert b"Link: </a.css>; rel=preload" in first and b"X-Accel" not in first
    assert second.startswith(b"HTTP/1.1 103 Early Hints\r\n")
    assert b"Link: </b.js>; rel=preload" in second and b"a.css" not in second
    assert rest.startswith(b"HTTP/1.1 200 OK") and rest.endswith(b"\r\n\r\nok")
    assert b"Link" not in rest

    # without passing them the hints are dropped
    status, head, body = request(port, "GET", "/drop/")
    assert (status, body) == (200, b"ok") and "Link" not in head

    with connect(port) as s:
        s.sendall(b"GET /big/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    assert data.count(b"HTTP/1.1 103 Early Hints") == 2, data
    assert data.endswith(b"\r\n\r\nok")
    assert "upstream sent too big early hints" in t.log()


def test_bind_address_fixed_or_per_request(serve, backends):
    def peer(backend, c):
        backend.received.append(c.getpeername()[0])
        c.recv(4096)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
        c.close()

    b = backends(peer)
    t, port = serve(
        "poll",
        f" location /fixed/ {{ test_backend_pass 127.0.0.1:{b.port};"
        " test_backend_bind 127.0.0.2; }\n"
        f" location /var/ {{ test_backend_pass 127.0.0.1:{b.port};"
        " test_backend_bind $arg_from; }\n")

    assert request(port, "GET", "/fixed/")[0] == 200
    assert request(port, "GET", "/var/?from=127.0.0.3")[0] == 200
    # a value that is no address binds nothing, with a message
    assert request(port, "GET", "/var/?from=nowhere")[0] == 200
    assert request(port, "GET", "/var/")[0] == 200
    assert b.received == ["127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.1"]
    assert '[error]' in t.log() and 'invalid local address "nowhere"' in t.log()
