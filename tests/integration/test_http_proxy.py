"""The HTTP reverse proxy against small loopback backends: the request line
and headers it sends, the balancer's order, the framing of backend answers
(duplicate lengths, bodies longer than announced, chunked bodies with
trailers), Location and Set-Cookie rewriting, and the configurations that
"-t" refuses."""

import hashlib
import socket
import ssl
import subprocess
import re
import time

import pytest

from conftest import self_signed, wait_until, write_conf
from h2_backend import H2Backend, response as h2_response
from http_server import (METHODS, connect, free_port, start_listening, start_server,
                         wait_closed)
from test_http_gzip_ranges import dechunk
from test_http_upstream import FakeBackend, backends, conf, request  # noqa: F401


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, body, http=""):
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        started.append(t)
        return t, port

    yield start


def read_request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def answer(raw):
    """A backend that answers every request with the given bytes and closes."""

    def handle(backend, c):
        data = read_request(c)
        if data is None:
            return
        backend.received.append(data)
        c.sendall(raw)
        c.close()

    return handle


def exchange(port, raw, timeout=10.0, source=None):
    with connect(port, timeout=timeout, source=source) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("chunked", [True, False], ids=["chunked", "length"])
def test_body_read_in_part_is_not_sent_again(serve, backends, method, chunked):
    """A body read without buffering, sent in part to a backend that
    failed, cannot be sent whole to the one an error page names: the client
    gets 500, and no backend gets a body framed from half of it."""
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    t, port = serve(method,
                    f"  location /err {{ error_page 502 = /fallback; proxy_request_buffering off;"
                    f" proxy_pass http://127.0.0.1:{free_port()}; }}\n"
                    f"  location /fallback {{ proxy_pass http://127.0.0.1:{b.port}; }}\n")
    inner = b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    if chunked:
        head = b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % (len(inner) + 10) + inner
        rest = b"0123456789\r\n0\r\n\r\n"
    else:
        head = b"Content-Length: %d\r\n\r\n" % (len(inner) + 10) + inner
        rest = b"0123456789"
    with connect(port, timeout=10) as s:
        s.sendall(b"POST /err HTTP/1.1\r\nHost: a\r\n" + head)
        time.sleep(0.5)
        try:
            s.sendall(rest)
        except OSError:
            pass
        data = wait_closed(s, 10)
    assert data is not None and data.startswith(b"HTTP/1.1 500 "), data
    assert b.received == []
    assert "client request body was partly sent already" in t.log()


def pipelined_behind(serve, backends, method, raw):
    """A backend's answer to /c, with a request for /ok pipelined behind:
    everything the client then gets."""
    b = backends(answer(raw))
    t, port = serve(method, f"  location /c {{ proxy_pass http://127.0.0.1:{b.port}; }}\n"
                    "  location /ok { return 200 OKFILE; }\n")
    with connect(port, timeout=10) as s:
        s.sendall(b"GET /c HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = wait_closed(s, 10)
    assert data is not None, t.log()
    return t, data


@pytest.mark.parametrize("method", METHODS)
def test_interim_answers_of_the_backend_are_not_the_answer(serve, backends, prefix, method):
    # 1xx answers have no body and the final one follows; the client,
    # pipelining, must find where each of its answers ends
    t, data = pipelined_behind(serve, backends, method, (
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n"
        b"X-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nPART-A"))
    first, _, rest = data.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 200 OK\r\n") and b"X-Final: 1" in first, data
    assert b"X-Interim" not in first
    assert rest.startswith(b"6\r\nPART-A\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"), data
    assert rest.endswith(b"\r\n\r\nOKFILE"), data
    # $upstream_status: the final answer's
    log = prefix / "logs" / "access.log"
    assert wait_until(lambda: "/ok " in log.read_text())
    assert [l.split(" ")[3] for l in log.read_text().splitlines()
            if l.startswith("/c ")] == ['"200"'], log.read_text()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ignore_abort", ["on", "off"])
def test_request_pipelined_behind_a_body_over_tls(serve, backends, prefix, method,
                                                   ignore_abort):
    # the next request comes in the TLS record that ends the body: it waits
    # decrypted in the TLS layer, not in the socket, while the backend
    # answers
    self_signed(prefix / "conf" / "k.pem", prefix / "conf" / "c.pem")
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    tls = free_port()
    t, port = serve(method, f"  listen 127.0.0.1:{tls} ssl;\n"
                    "  ssl_certificate c.pem; ssl_certificate_key k.pem;\n"
                    f"  location /p {{ proxy_pass http://127.0.0.1:{b.port};"
                    f" proxy_ignore_client_abort {ignore_abort}; }}\n"
                    "  location /ok { return 200 OKFILE; }\n")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls), timeout=10)) as s:
        s.sendall(b"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n")
        time.sleep(0.2)
        s.sendall(b"x" * 100 + b"GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except (socket.timeout, ssl.SSLError):
            pass
    assert data.count(b"HTTP/1.1 200 OK\r\n") == 2 and data.endswith(b"OKFILE"), data


@pytest.mark.parametrize("method", METHODS)
def test_switch_of_protocols_nobody_asked_for(serve, backends, method):
    # what follows such a 101 has no framing: it must not become the
    # answer to the client's next request
    t, data = pipelined_behind(serve, backends, method, (
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"))
    assert data.startswith(b"HTTP/1.1 502 "), data
    assert b"forged" not in data and data.endswith(b"\r\n\r\nOKFILE"), data
    assert "upstream switched protocols for a request without" in t.log()


# The client's escapes are decoded in $uri and in captures, so the client
# chooses these bytes.  Rows: location ({p} the backend's port), target,
# status, then what the backend is asked: method, target and one header
# (name, value), or None when nothing may reach it.
REQUEST_BYTES = [
    # a fixed URL whose URI part is only a query still asks for a path
    ("location /q/ {{ proxy_pass http://127.0.0.1:{p}?x=1; }}", "/q/", 200,
     ("GET", "/?x=1", ("Host", "127.0.0.1:{p}"))),
    ("location ~ ^/host/([^/]+)$ {{ proxy_set_header Host $1;"
     " proxy_pass http://127.0.0.1:{p}; }}",
     "/host/x%0d%0aX-Injected:%20yes", 200,
     ("GET", "/host/x%0d%0aX-Injected:%20yes", ("Host", "xX-Injected: yes"))),
    # a target made from variables: controls and space escaped, nothing else
    ("location ~ ^/uri/([^/]+)$ {{ proxy_pass http://127.0.0.1:{p}/$1; }}",
     "/uri/x%0d%0aX-Injected:%20yes", 200,
     ("GET", "/x%0D%0AX-Injected:%20yes", ("Host", "127.0.0.1:{p}"))),
    ("location ~ ^/uri/([^/]+)$ {{ proxy_pass http://127.0.0.1:{p}/$1; }}",
     "/uri/a%20b%09c", 200, ("GET", "/a%20b%09c", ("Host", "127.0.0.1:{p}"))),
    ("location ~ ^/uri/([^/]+)$ {{ proxy_pass http://127.0.0.1:{p}/$1; }}",
     "/uri/caf%C3%A9%25~;=", 200, ("GET", "/caf\u00e9%~;=", ("Host", "127.0.0.1:{p}"))),
    ("location ~ ^/meth/([^/]+)$ {{ proxy_method $1; proxy_pass http://127.0.0.1:{p}; }}",
     "/meth/x%0d%0aX-Injected:%20yes", 500, None),
    ("location ~ ^/meth/([^/]+)$ {{ proxy_method $1; proxy_pass http://127.0.0.1:{p}; }}",
     "/meth/PURGE", 200, ("PURGE", "/meth/PURGE", ("Host", "127.0.0.1:{p}"))),
    ("location /nometh/ {{ proxy_method $http_x_method; proxy_pass http://127.0.0.1:{p}; }}",
     "/nometh/", 500, None),
    # decoded bytes copied into the arguments ("?q=$uri", set $args):
    # controls and space escaped there too, so that no second request
    # follows the first
    ("location /rw/ {{ rewrite ^ /search?q=$uri break;"
     " proxy_pass http://127.0.0.1:{p}; }}",
     "/rw/x%0d%0aGET%20/admin%20HTTP/1.1?a=%0d", 200,
     ("GET", "/search?q=/rw/x%0D%0AGET%20/admin%20HTTP/1.1&a=%0d",
      ("Host", "127.0.0.1:{p}"))),
    ("location /sa/ {{ set $args u=$uri; proxy_pass http://127.0.0.1:{p}; }}",
     "/sa/a%20b%0a%01c%7f", 200,
     ("GET", "/sa/a%20b%0A%01c%7F?u=/sa/a%20b%0A%01c%7F", ("Host", "127.0.0.1:{p}"))),
    # a configured header value keeps no CR, LF or NUL
    ("location / {{ proxy_pass http://127.0.0.1:{p}; proxy_set_header X-Path $uri; }}",
     "/a%0d%0aX-Injected:%20yes", 200,
     ("GET", "/a%0d%0aX-Injected:%20yes", ("X-Path", "/aX-Injected: yes"))),
    ("location / {{ proxy_pass http://127.0.0.1:{p}; proxy_set_header X-Path $uri; }}",
     "/a%0ab%0dc", 200, ("GET", "/a%0ab%0dc", ("X-Path", "/abc"))),
]


def h1_sent(backend, before):
    """The method, target and header lines of the one new request."""
    if len(backend.received) == before:
        return None
    assert len(backend.received) == before + 1, backend.received
    head = backend.received[-1].split(b"\r\n\r\n")[0].decode("utf-8")
    line, *rest = head.split("\r\n")
    parts = line.split(" ")
    assert len(parts) == 3 and parts[2] == "HTTP/1.1", line
    return parts[0], parts[1], [tuple(h.split(": ", 1)) for h in rest]


def h2_sent(backend, before):
    """The same from an HTTP/2 request, :authority as its Host."""
    if len(backend.requests) == before:
        return None
    req = backend.requests[-1]
    fields = [("host" if n == ":authority" else n, v)
              for n, v in req.fields if n not in (":method", ":path", ":scheme")]
    return req.header(":method"), req.header(":path"), fields


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("version", ["1.1", "2"])
def test_client_bytes_stay_in_their_field(serve, backends, method, version):
    if version == "2":
        b = H2Backend(lambda b, req: h2_response(req.sid, 200, b"ok"))
        sent, count = h2_sent, lambda: len(b.requests)
    else:
        b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        sent, count = h1_sent, lambda: len(b.received)
    rows = REQUEST_BYTES
    try:
        locations = dict.fromkeys(row[0].format(p=b.port) for row in rows)
        t, port = serve(method, "".join(
            f"  {l[:-1]} proxy_http_version {version}; }}\n" for l in locations))
        for location, target, status, want in rows:
            before = count()
            assert request(port, "GET", target)[0] == status, (target, t.log())
            got = sent(b, before)
            if want is None:
                assert got is None, got
                continue
            verb, path, (name, value) = want
            assert got is not None, target
            assert got[:2] == (verb, path), (target, got)
            # one line per header: the configured one, the length, nothing else
            names = sorted(n.lower() for n, _ in got[2])
            assert names == sorted({"host", "content-length", name.lower()}), got
            assert (name.lower(), value.format(p=b.port)) in \
                [(n.lower(), v) for n, v in got[2]], got
        assert "\"proxy_method\" value has a control character" in t.log()
    finally:
        if version == "2":
            b.close()


@pytest.mark.parametrize("method", METHODS)
def test_set_body_announces_what_it_sends(serve, backends, method):
    def whole(backend, c):
        head, length, body = read_announced_body(c)
        backend.received.append((length, body))
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        c.close()

    b = backends(whole)
    # a capture goes into the body as it was decoded, and is counted so
    t, port = serve(method, "  location ~ ^/sb/(.*)$ {"
                    f" proxy_set_body \"v=$1\"; proxy_pass http://127.0.0.1:{b.port}; }}\n")
    for target in ("/sb/a%20b+c?x", "/sb/%41%2b", "/sb/plain"):
        assert request(port, "GET", target)[0] == 200, t.log()
    assert b.received == [(7, b"v=a b+c"), (4, b"v=A+"), (7, b"v=plain")]


@pytest.mark.parametrize("method", METHODS)
def test_request_line_and_hop_by_hop_headers(serve, backends, method):
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    t, port = serve(method, f"  location /old/ {{ proxy_pass http://127.0.0.1:{b.port}/new/; }}\n")

    reply = exchange(port, (
        b"GET /old/a%20b?x=1 HTTP/1.1\r\nHost: front\r\nTE: trailers\r\n"
        b"Keep-Alive: 5\r\nConnection: close\r\nX-Mine: 1\r\n\r\n"))
    assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
    assert reply.endswith(b"\r\n\r\nok")

    sent = b.received[0].decode()
    lines = sent.split("\r\n")
    assert lines[0] == "GET /new/a%20b?x=1 HTTP/1.1"
    assert lines[1] == f"Host: 127.0.0.1:{b.port}"
    names = [l.split(":")[0].lower() for l in lines[1:] if l]
    for hop in ("te", "keep-alive", "connection"):
        assert hop not in names, sent
    assert "X-Mine: 1" in lines

    # many lines: the ones the proxy replaces stay wherever they stand, the
    # rest pass in order
    fill = [f"X-Fill-{i}: {i}" for i in range(70)]
    fill[1] = "TE: trailers"
    fill[66] = "Connection: close"
    reply = exchange(port, ("GET /old/ HTTP/1.1\r\nHost: front\r\n" +
                            "".join(f + "\r\n" for f in fill) +
                            "\r\n").encode())
    assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
    lines = b.received[1].decode().split("\r\n")
    assert [l for l in lines if l.startswith("X-Fill-")] == \
        [f for i, f in enumerate(fill) if i not in (1, 66)]
    assert not [l for l in lines if l.lower().startswith(("te:", "connection:"))]


@pytest.mark.parametrize("method", METHODS)
def test_smooth_weighted_round_robin(serve, backends, method):
    made = [backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + n))
            for n in (b"a", b"b", b"c")]
    http = ("  upstream g {\n"
            f"   server 127.0.0.1:{made[0].port} weight=5;\n"
            f"   server 127.0.0.1:{made[1].port};\n"
            f"   server 127.0.0.1:{made[2].port};\n"
            "  }\n")
    t, port = serve(method, "  location / { proxy_pass http://g; }\n", http)
    order = b"".join(request(port, "GET", "/")[2] for _ in range(7))
    assert order == b"aabacaa"


FRAMING = [
    # backend answer, location extra, expected status, body, log text
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
     "", 502, None, "upstream sent duplicate header line"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde",
     "proxy_buffering off;", 200, b"0123456789",
     "upstream sent more data than specified in \"Content-Length\" header"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde",
     "", 200, b"0123456789",
     "upstream sent more data than specified in \"Content-Length\" header"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     "", 200, b"hello world", None),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\nzz\r\n",
     "proxy_buffering off;", 200, None, "upstream sent invalid chunked response"),
    (b"HTTP/1.0 200 OK\r\nBad Header\r\n\r\n",
     "", 502, None, "upstream sent invalid header"),
    # no status line: the bytes pass as an HTTP/0.9 answer, without a header
    (b"no status line at all",
     "", 0, b"no status line at all", "upstream sent no valid HTTP/1.0 header"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("raw,extra,status,body,logged", FRAMING)
def test_backend_framing(serve, backends, method, raw, extra, status, body, logged):
    b = backends(answer(raw))
    t, port = serve(method, f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; {extra} }}\n")
    reply = exchange(port, b"GET /x HTTP/1.0\r\n\r\n")
    if status == 0:
        assert reply == body
    elif body is not None or status != 200:
        assert reply.split(b"\r\n")[0].split()[1] == str(status).encode(), reply
    if body is not None and status:
        assert reply.partition(b"\r\n\r\n")[2] == body
    if logged:
        assert wait_until(lambda: logged in t.log(), timeout=10), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_chunked_trailers_pass(serve, backends, prefix, method):
    b = backends(answer(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n"
        b"TE: trailers, deflate\r\n\r\n"
        b"3\r\nabc\r\n0\r\nX-Sum: 42\r\nConnection: close\r\nKeep-Alive: 5\r\n\r\n"))
    t, port = serve(method, "  http2 on;\n"
                    f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_pass_trailers on; }\n")
    reply = exchange(port, b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    body = reply.partition(b"\r\n\r\n")[2]
    assert b"abc" in body
    assert b"X-Sum: 42" in body, reply
    # over HTTP/2 the fields of a connection, in the header or the trailer,
    # would make the answer malformed
    dump = prefix / "h2-head.txt"
    got = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-D", str(dump),
                          f"http://127.0.0.1:{port}/"], capture_output=True, timeout=30)
    assert (got.returncode, got.stdout) == (0, b"abc"), got.stderr
    head = dump.read_text().lower()
    assert "x-sum: 42" in head and "keep-alive" not in head, head
    assert not re.search(r"^(te|proxy-connection):", head, re.M), head


@pytest.mark.parametrize("method", METHODS)
def test_chunk_size_lines_ending_a_read(serve, backends, method):
    # 1023 bytes a chunk on the wire through 1k buffers: size lines end
    # reads, and no empty buffer goes down the output chain for them
    data = [bytes([65 + i % 26]) * 1016 for i in range(1100)]
    wire = b"".join(b"3f8\r\n" + d + b"\r\n" for d in data) + b"0\r\n\r\n"
    b = backends(answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + wire))
    t, port = serve(method, f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                            "proxy_buffer_size 1k; proxy_buffers 4 1k; }\n")
    reply = exchange(port, b"GET / HTTP/1.0\r\nHost: a\r\n\r\n")
    assert reply.partition(b"\r\n\r\n")[2] == b"".join(data)
    assert "zero size buf" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_chunk_size_line_ending_a_read(serve, backends, method):
    """Without buffering, a read that ends right after a chunk's size line
    (at the header's end or inside the body) passes no empty piece on:
    the chunk's data follows in the next read and the answer ends whole."""
    pieces = {
        b"/head": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r",
                   b"\na\r\n", b"0123456789", b"\r\n0\r\n\r\n"],
        b"/mid": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"3\r\nabc\r\n", b"a\r\n", b"0123456789", b"\r\n0\r\n\r\n"],
    }

    def handle(backend, c):
        data = read_request(c)
        if data is None:
            return
        for piece in pieces[data.split(b" ")[1]]:
            c.sendall(piece)
            time.sleep(0.15)
        c.close()

    b = backends(handle)
    t, port = serve(method, f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                            "proxy_http_version 1.1; proxy_buffering off; }\n")
    for path, want in ((b"/head", b"0123456789"), (b"/mid", b"abc0123456789")):
        reply = exchange(port, b"GET " + path + b" HTTP/1.1\r\nHost: a\r\n"
                         b"Connection: close\r\n\r\n")
        head, _, body = reply.partition(b"\r\n\r\n")
        assert b"Transfer-Encoding: chunked" in head, reply
        assert body.endswith(b"\r\n0\r\n\r\n"), reply
        assert dechunk(body) == want, reply
    assert "zero size buf" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_store_keeps_what_it_has(serve, backends, prefix, method):
    """proxy_store keeps whole answers; the answer to HEAD, which has no
    body, never empties a stored file, and a folder at the name stays."""

    def handle(backend, c):
        data = read_request(c)
        if data is None:
            return
        backend.received.append(data)
        head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        c.sendall(head if data.startswith(b"HEAD ") else head + b"the page")
        c.close()

    b = backends(handle)
    up = f"proxy_pass http://127.0.0.1:{b.port};"
    # a level that stores does not cache what the server level caches, and
    # a nested level that caches does not store what its parent stores
    t, port = serve(method, "  proxy_cache z; proxy_cache_valid 1m;\n"
                            f"  location /s/ {{ root html; {up} proxy_store on; }}\n"
                            f"  location /n/ {{ root html; {up} proxy_store on;\n"
                            f"    location /n/in/ {{ {up} proxy_cache z; }} }}\n",
                    http="  proxy_cache_path cache keys_zone=z:1m;\n")
    html = prefix / "html"
    (html / "s" / "dir").mkdir(parents=True)
    (html / "s" / "dir" / "index.html").write_bytes(b"index")

    assert exchange(port, b"GET /s/page HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\nthe page")
    assert wait_until(lambda: (html / "s" / "page").exists(), 5)
    assert exchange(port, b"HEAD /s/page HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 200")
    assert exchange(port, b"GET /s/dir HTTP/1.0\r\n\r\n").endswith(b"\r\n\r\nthe page")
    time.sleep(0.3)
    assert (html / "s" / "page").read_bytes() == b"the page"
    assert (html / "s" / "dir" / "index.html").read_bytes() == b"index"
    assert sorted(p.name for p in (html / "s").iterdir()) == ["dir", "page"]

    for path, stored, hits in (("/s/again", True, 2), ("/n/in/x", False, 1)):
        before = len(b.received)
        for _ in range(2):
            got = exchange(port, b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
            assert got.endswith(b"\r\n\r\nthe page"), (path, got)
        assert len(b.received) - before == hits, path
        time.sleep(0.3)
        assert (html / path[1:]).exists() == stored, path
        assert not [l for l in t.log().splitlines()
                    if "[crit]" in l and path in l], t.log()


@pytest.mark.parametrize("method", METHODS)
def test_large_body_intact(serve, backends, method):
    big = bytes(range(256)) * (4096 * 50)  # 50 MiB
    digest = hashlib.sha256(big).hexdigest()
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(big) + big))
    # socket buffers set at the http level reach the locations
    t, port = serve(method,
                    f"  location /on {{ proxy_pass http://127.0.0.1:{b.port}; }}\n"
                    f"  location /off {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_buffering off; }\n",
                    http="  proxy_socket_rcvbuf 64k; proxy_socket_sndbuf 32k;\n")
    for path in (b"/on", b"/off"):
        with connect(port, timeout=60) as s:
            s.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
            if path == b"/on":
                # the client reads nothing until the rest went to disk
                assert wait_until(lambda: "an upstream response is buffered to "
                                  "a temporary file" in t.log(), timeout=60), t.log()
            h = hashlib.sha256()
            head = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                if head is not None:
                    head += chunk
                    if b"\r\n\r\n" not in head:
                        continue
                    head, _, chunk = head.partition(b"\r\n\r\n")
                    assert head.startswith(b"HTTP/1.1 200"), head
                    head = None
                h.update(chunk)
        assert h.hexdigest() == digest, path


@pytest.mark.parametrize("method", METHODS)
def test_post_body_buffered_and_streamed(serve, backends, method):
    body = bytes(range(256)) * 4096 * 10  # 10 MiB

    def echo_length(backend, c):
        data = read_request(c)
        head, _, rest = data.partition(b"\r\n\r\n")
        backend.received.append(head)
        rest = bytearray(rest)
        if b"chunked" in head.lower():
            while not rest.endswith(b"0\r\n\r\n"):
                rest += c.recv(65536)
            payload, at = bytearray(), 0
            while True:
                end = rest.index(b"\r\n", at)
                n = int(rest[at:end], 16)
                if n == 0:
                    break
                payload += rest[end + 2:end + 2 + n]
                at = end + 2 + n + 2
        else:
            n = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            while len(rest) < n:
                rest += c.recv(65536)
            payload = rest
        digest = hashlib.sha256(payload).hexdigest().encode()
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(digest) + digest)
        c.close()

    b = backends(echo_length)
    t, port = serve(method,
                    "  client_max_body_size 20m;\n"
                    f"  location /buf {{ proxy_pass http://127.0.0.1:{b.port}; }}\n"
                    f"  location /stream {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_request_buffering off; }\n")
    want = hashlib.sha256(body).hexdigest().encode()
    chunked = b"".join(b"%x\r\n" % len(body[i:i + 65536]) + body[i:i + 65536] + b"\r\n"
                       for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
    for path in (b"/buf", b"/stream"):
        plain = exchange(port, b"POST " + path + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body, timeout=60)
        assert plain.endswith(want), plain[:200]
        ch = exchange(port, b"POST " + path + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n" + chunked, timeout=60)
        assert ch.endswith(want), ch[:200]


@pytest.mark.parametrize("method", METHODS)
def test_request_body_off_announces_no_length(serve, backends, method):
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    t, port = serve(method, f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                            "proxy_pass_request_body off; }\n")
    reply = exchange(port, b"POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                     b"Content-Length: 5\r\n\r\nhello")
    assert reply.startswith(b"HTTP/1.1 200"), reply
    head = b.received[0].decode()
    lengths = re.findall(r"Content-Length: (\d+)", head)
    assert lengths in ([], ["0"]), head


# A body that a handler discards, sent whole or with its end a moment later
# (the discarding then still waits for it): framing, first part, rest.
DISCARDED = [
    (b"Transfer-Encoding: chunked", b"5\r\nhello\r\n", b"0\r\n\r\n"),
    (b"Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\n\r\n", b""),
    (b"Content-Length: 10", b"hello", b"world"),
]


def send_discarded(port, path, framing, first, rest):
    with connect(port, timeout=10) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                  + framing + b"\r\n\r\n" + first)
        time.sleep(0.2)
        s.sendall(rest)
        return wait_closed(s, 10)


def scgi_head(backend, c):
    """Keeps the netstring's fields and answers without waiting for a body."""
    data = b""
    while b":" not in data or len(data) <= data.index(b":") + int(data.split(b":")[0]):
        chunk = c.recv(65536)
        if not chunk:
            return
        data += chunk
    n, _, rest = data.partition(b":")
    fields = rest[:int(n)].split(b"\0")
    backend.received.append(dict(zip(fields[::2], fields[1::2])))
    c.sendall(b"Status: 200 OK\r\n\r\n")
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_discarded_body_is_not_announced(serve, backends, method):
    """The 404 of a handler that discards the body goes to a backend: it is
    told that no body comes, also while the discarding waits for the rest."""
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    sc = backends(scgi_head)
    t, port = serve(method,
                    "  location / { flv; root /nonexistent; error_page 404 = @proxy; }\n"
                    f"  location @proxy {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_set_header X-Length $content_length; }\n"
                    "  location /s/ { flv; root /nonexistent; error_page 404 = @scgi; }\n"
                    f"  location @scgi {{ scgi_pass 127.0.0.1:{sc.port}; }}\n")
    for i, (framing, first, rest) in enumerate(DISCARDED):
        reply = send_discarded(port, b"/x", framing, first, rest)
        assert reply.startswith(b"HTTP/1.1 200"), (framing, first, reply, t.log())
        head = b.received[i].decode()
        assert re.findall(r"Content-Length: (\d+)", head) in ([], ["0"]), head
        # the variable: the client's header, nothing for a chunked body
        # (it has no length), never the amount the discarding reads next
        want = ["10"] if framing.startswith(b"Content-Length") else []
        assert re.findall(r"X-Length: (\d+)", head) == want, head

        reply = send_discarded(port, b"/s/x", framing, first, rest)
        assert reply.startswith(b"HTTP/1.1 200"), (framing, first, reply, t.log())
        assert sc.received[i][b"CONTENT_LENGTH"] == b"0", sc.received[i]


def read_announced_body(c):
    """A request's head, the length it announces (0 when none) and the body
    bytes that came for it within 2 s; None when no request came."""
    data = read_request(c)
    if data is None:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length: *(\d+)", head)
    want = int(m.group(1)) if m else 0
    c.settimeout(2)
    try:
        while len(body) < want:
            chunk = c.recv(65536)
            if not chunk:
                break
            body += chunk
    except OSError:
        pass
    return head, want, body


def length_reader(backend, c):
    """Reads the body its request announces (2 s at most) and records the
    request line, the announced length and the bytes that came."""
    got = read_announced_body(c)
    if got is None:
        return
    head, want, body = got
    length = re.findall(rb"(?im)^x-length: *(\S*)", head)
    backend.received.append((head.split(b"\r\n")[0], want, len(body), length))
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_failed_body_is_not_announced_behind_an_error_page(serve, backends, method):
    """A chunked body refused part-way (too large, badly chunked) leaves its
    request with a count of what was decoded: the error page's backend is
    told no body comes, and answers at once, and $content_length (which
    FastCGI, uwsgi and gRPC announce) has no value for it."""
    b = backends(length_reader)
    t, port = serve(method,
                    f"  location /a {{ client_max_body_size 100; proxy_pass http://127.0.0.1:{b.port};"
                    " error_page 413 400 = @up; }\n"
                    f"  location @up {{ proxy_pass http://127.0.0.1:{b.port};"
                    " proxy_set_header X-Length $content_length; }\n")
    chunked = b"Transfer-Encoding: chunked\r\n\r\n"
    for name, raw in (
            ("too large", chunked + b"64\r\n" + b"x" * 100 + b"\r\n64\r\n" + b"y" * 100),
            ("bad chunk", chunked + b"5\r\nhello\r\nzz\r\n"),
            ("length over", b"Content-Length: 500\r\n\r\n" + b"z" * 500)):
        del b.received[:]
        start = time.monotonic()
        reply = exchange(port, b"POST /a HTTP/1.1\r\nHost: a\r\n" + raw)
        assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"ok"), (name, reply)
        assert time.monotonic() - start < 1.5, name
        length = [b"500"] if name == "length over" else []
        assert [r[1:] for r in b.received] == [(0, 0, length)], (name, b.received)


@pytest.mark.parametrize("method", METHODS)
def test_location_and_cookie_rewriting(serve, backends, prefix, method):
    cookies = [
        # sent by the backend, expected at the client
        ("a=1; Domain=.back.test; Path=/two/x", "a=1; Domain=.front.test; Path=/one/x"),
        ("b=2; domain=BACK.test", "b=2; domain=front.test"),
        ("c=3; Domain=sub.back.test; Path=/tw", "c=3; Domain=sub.back.test; Path=/tw"),
        ("s=4;Secure ;  path=/z", "s=4; path=/z"),
        ("f=5", "f=5; Secure; HttpOnly; SameSite=Lax"),
        ("l=6; SameSite=LAX", "l=6; SameSite=LAX"),
        ("u=7 ;  Path =  /q;x", "u=7 ;  Path =  /q;x"),
        ("noeq; Domain=back.test", "noeq; Domain=back.test"),
    ]

    def handle(backend, c):
        data = read_request(c)
        backend.received.append(data)
        port = backend.port
        head = (f"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/two/x\r\n"
                f"Refresh: 5; url=http://127.0.0.1:{port}/two/y\r\n")
        head += "".join(f"Set-Cookie: {sent}\r\n" for sent, _ in cookies)
        c.sendall((head + "Content-Length: 0\r\n\r\n").encode())
        c.close()

    b = backends(handle)
    t, port = serve(method,
                    f"  location /one/ {{ proxy_pass http://127.0.0.1:{b.port}/two/;\n"
                    "   proxy_cookie_domain back.test front.test;\n"
                    "   proxy_cookie_path /two/ /one/;\n"
                    "   proxy_cookie_flags s nosecure;\n"
                    "   proxy_cookie_flags f secure httponly samesite=lax;\n"
                    "   proxy_cookie_flags l samesite=lax; }\n"
                    "  location /off/ { proxy_redirect off;\n"
                    f"   location /off/in/ {{ proxy_pass http://127.0.0.1:{b.port}/two/; }} }}\n"
                    # rewritten shorter: the backend's own header lines stay
                    f"  location /s/ {{ proxy_pass http://127.0.0.1:{b.port}/two/;\n"
                    f"   proxy_redirect http://127.0.0.1:{b.port}/two/ /s/;\n"
                    "   proxy_cookie_domain back.test b.t;\n"
                    "   access_log logs/up.log up; }\n",
                    "log_format up '$upstream_http_location|$upstream_http_set_cookie';")
    reply = exchange(port, b"GET /one/a HTTP/1.0\r\nHost: front\r\n\r\n").decode()
    assert re.search(r"\r\nLocation: http://[^/]+/one/x\r\n", reply), reply
    assert re.search(r"\r\nRefresh: 5; url=(http://[^/]+)?/one/y\r\n", reply), reply
    got = re.findall(r"\r\nSet-Cookie: ([^\r]*)", reply)
    assert got == [want for _, want in cookies]
    # "off" around a location holds within it
    reply = exchange(port, b"GET /off/in/a HTTP/1.0\r\nHost: front\r\n\r\n").decode()
    assert f"\r\nLocation: http://127.0.0.1:{b.port}/two/x\r\n" in reply, reply
    assert f"\r\nRefresh: 5; url=http://127.0.0.1:{b.port}/two/y\r\n" in reply, reply
    reply = exchange(port, b"GET /s/a HTTP/1.0\r\nHost: front\r\n\r\n").decode()
    assert re.search(r"\r\nLocation: http://[^/]+/s/x\r\n", reply), reply
    assert "\r\nSet-Cookie: a=1; Domain=.b.t; Path=/two/x\r\n" in reply, reply
    log = prefix / "logs" / "up.log"
    assert wait_until(lambda: log.exists() and log.read_bytes().endswith(b"\n"))
    assert log.read_bytes() == (
        f"http://127.0.0.1:{b.port}/two/x|{', '.join(sent for sent, _ in cookies)}\r\n"
        .encode())


REFUSED = [
    ("location ~ /x { proxy_pass http://127.0.0.1:1/u; }",
     "\"proxy_pass\" cannot have URI part in location given by regular expression"),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_buffers 1 4k; }",
     "there must be at least 2 \"proxy_buffers\""),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_busy_buffers_size 32k; "
     "proxy_buffers 4 8k; }",
     "\"proxy_busy_buffers_size\" must be less than the size of all"),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_cookie_flags a secrue; }",
     "invalid parameter \"secrue\""),
    ("location / { proxy_pass ftp://127.0.0.1:1; }", "invalid URL prefix"),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_cache z; proxy_store on; }",
     "is incompatible with \"proxy_cache\""),
    ("location / { proxy_redirect default; proxy_pass http://127.0.0.1:1; }",
     "\"proxy_redirect default\" should be placed after the \"proxy_pass\" directive"),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_pass http://127.0.0.1:2; }",
     "is duplicate"),
]


@pytest.mark.parametrize("body,message", REFUSED)
def test_configurations_refused(run_tarvo, prefix, body, message):
    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; " + body + " } }\n")
    res = run_tarvo("-p", f"{prefix}/", "-t")
    assert res.returncode != 0
    assert message in res.stderr.decode(), res.stderr


def test_accepted_forms(run_tarvo, prefix):
    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1;\n"
               " location ~ /x { proxy_pass http://127.0.0.1:1; }\n"
               " location /v { proxy_pass http://$host:1$uri; }\n"
               " location /c { proxy_pass http://127.0.0.1:1; proxy_cookie_flags a $arg_f secure; }\n"
               "} }\n")
    res = run_tarvo("-p", f"{prefix}/", "-t")
    assert res.returncode == 0, res.stderr


def connections_to(port):
    """Loopback TCP connections still open towards the given port: those
    lingering in TIME_WAIT are closed (and may belong to anyone who used a
    port of that number before)."""
    count = 0
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            remote, state = row.split()[2], row.split()[3]
            if int(remote.split(":")[1], 16) == port and state not in ("0A", "06"):
                count += 1
    return count


def keepalive_backend(idle_close=None):
    """An HTTP/1.1 backend answering every request of a connection; with
    idle_close it closes a connection idle for that many seconds."""

    def handle(backend, c):
        backend.accepts = getattr(backend, "accepts", 0) + 1
        if idle_close:
            c.settimeout(idle_close)
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                try:
                    chunk = c.recv(4096)
                except OSError:
                    c.close()
                    return
                if not chunk:
                    c.close()
                    return
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            backend.received.append(head)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    return handle


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("directives,connections", [("", 1), ("keepalive_requests 5;", 4)])
def test_keepalive_reuses_backend_connections(serve, backends, method, directives,
                                              connections):
    b = backends(keepalive_backend())
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; {directives} }}\n"
    t, port = serve(method, "  location / { proxy_pass http://k; }\n", http)
    for _ in range(20):
        status, _, body = request(port, "GET", "/")
        assert (status, body) == (200, b"ok")
    assert b.accepts == connections
    assert all(b"Connection" not in h for h in b.received)


@pytest.mark.parametrize("method", METHODS)
def test_keepalive_survives_backend_idle_close(serve, backends, method):
    b = backends(keepalive_backend(idle_close=1.0))
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; }}\n"
    t, port = serve(method, "  location / { proxy_pass http://k; }\n", http)
    assert request(port, "GET", "/")[0] == 200
    # the backend drops the idle connection; the cache must notice it
    assert wait_until(lambda: b.accepts == 1 and all(c.fileno() == -1 for c in b.conns),
                      timeout=10)
    # and the proxy's side of it is closed too, not left for a request to find
    assert wait_until(lambda: connections_to(b.port) == 0, timeout=10)
    for _ in range(3):
        assert request(port, "GET", "/")[0] == 200
    assert "[error]" not in t.log(), t.log()


def websocket_echo(backend, c):
    """Answers the opening handshake, then echoes every byte; a frame
    carrying the text "bye" makes it close first."""
    import base64

    data = read_request(c)
    backend.received.append(data)
    key = re.search(rb"Sec-WebSocket-Key: (\S+)", data).group(1)
    accept = base64.b64encode(hashlib.sha1(
        key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    while True:
        chunk = c.recv(65536)
        if not chunk:
            backend.saw_eof = True
            c.close()
            return
        if b"bye" in chunk:
            c.close()
            return
        c.sendall(chunk)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("closer", ["client", "backend"])
def test_websocket_upgrade_relays_both_ways(serve, backends, method, closer):
    b = backends(websocket_echo)
    t, port = serve(method,
                    f"  location /ws {{ proxy_pass http://127.0.0.1:{b.port};\n"
                    "   proxy_set_header Upgrade $http_upgrade;\n"
                    "   proxy_set_header Connection \"upgrade\"; }\n")
    with connect(port, timeout=10) as s:
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        assert head.startswith(b"HTTP/1.1 101"), head
        assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head
        for n in (1, 1000, 200000):
            frame = bytes((i * 7) % 251 for i in range(n))
            s.sendall(frame)
            got = b""
            while len(got) < n:
                got += s.recv(65536)
            assert got == frame
        if closer == "client":
            s.shutdown(socket.SHUT_WR)
            assert wait_until(lambda: getattr(b, "saw_eof", False), timeout=10)
        else:
            s.sendall(b"bye")
            assert s.recv(10) == b""
    sent = b.received[0]
    assert b"\r\nUpgrade: websocket\r\n" in sent
    assert b"\r\nConnection: upgrade\r\n" in sent


@pytest.mark.parametrize("method", METHODS)
def test_subrequest_retry_sends_the_body_from_a_file_again(serve, backends, method):
    """A mirror's first server breaks off while the body, kept in a
    temporary file, is going out: the next server gets the whole body."""
    body = bytes((i * 13) % 251 for i in range(2000000))

    def breaks_off(backend, c):
        read_request(c)
        c.close()

    def takes_all(backend, c):
        data = read_request(c)
        rest = data.partition(b"\r\n\r\n")[2]
        while len(rest) < len(body):
            chunk = c.recv(65536)
            if not chunk:
                break
            rest += chunk
        backend.received.append(rest)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        c.close()

    first, second, main = backends(breaks_off), backends(takes_all), backends(takes_all)
    t, port = serve(method,
                    "  client_max_body_size 10m; client_body_buffer_size 16k;\n"
                    f"  location / {{ mirror /mirror; proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    "  location = /mirror { internal; proxy_pass http://m;\n"
                    "   proxy_next_upstream error timeout non_idempotent; }\n",
                    f"  upstream m {{ server 127.0.0.1:{first.port} max_fails=0;"
                    f" server 127.0.0.1:{second.port} max_fails=0; }}\n")
    with connect(port, timeout=20) as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"\r\n\r\nok"), data
    assert main.received == [body]
    assert wait_until(lambda: second.received, timeout=20), t.log()
    assert second.received == [body], (len(second.received[0]), t.log())


@pytest.mark.parametrize("method", METHODS)
def test_upgrade_keeps_the_request_that_asked_for_it(serve, backends, prefix, method):
    """Bytes the client sends behind its request, and while the backend
    takes its time to agree, all reach the backend; the request's own line
    and headers stay as they were for the log."""
    def slow_echo(backend, c):
        backend.stop.wait(0.6)
        websocket_echo(backend, c)

    b = backends(slow_echo)
    t, port = serve(method,
                    f"  location /ws {{ proxy_pass http://127.0.0.1:{b.port};\n"
                    "   proxy_set_header Upgrade $http_upgrade;\n"
                    "   proxy_set_header Connection \"upgrade\";\n"
                    "   access_log logs/ws.log ws; }\n",
                    "  log_format ws '$request|$http_host|$http_user_agent';\n")
    with connect(port, timeout=10) as s:
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: example.test\r\nUser-Agent: agent-1\r\n"
                  b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nPRE!")
        time.sleep(0.2)
        s.sendall(b"Z" * 200)
        data = b""
        while not data.endswith(b"PRE!" + b"Z" * 200):
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        assert data.startswith(b"HTTP/1.1 101"), data
        s.sendall(b"bye")
        assert s.recv(10) == b""
    log = prefix / "logs" / "ws.log"
    assert wait_until(lambda: log.exists() and log.read_text(), timeout=10)
    assert log.read_text() == "GET /ws HTTP/1.1|example.test|agent-1\n"


@pytest.mark.parametrize("method", METHODS)
def test_slow_reader_and_slow_sender(serve, backends, method):
    big = bytes(range(256)) * 4096 * 50  # 50 MiB
    b = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(big) + big))
    t, port = serve(method,
                    f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; }}\n"
                    "  location = /quick { return 200 quick; }\n")
    with connect(port, timeout=30) as slow, connect(port, timeout=30) as lazy:
        slow.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        # a client that trickles its body holds nothing up meanwhile
        lazy.sendall(b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab")
        assert request(port, "GET", "/quick")[2] == b"quick"
        data = bytearray()
        while True:
            chunk = slow.recv(4096)
            if not chunk:
                break
            data += chunk
            if len(data) % (1 << 20) < len(chunk):
                assert request(port, "GET", "/quick")[2] == b"quick"
    assert hashlib.sha256(bytes(data).partition(b"\r\n\r\n")[2]).digest() == \
        hashlib.sha256(big).digest()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True,
                   timeout=60)


@pytest.fixture(scope="module")
def backend_pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("backend_pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=Backend CA", cwd=d)
    for name, cn in (("example", "example.test"), ("other", "other.test"),
                     ("one", "client one"), ("two", "client two")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN={cn}", cwd=d)
        ext = d / f"{name}.ext"
        ext.write_text(f"subjectAltName=DNS:{cn}\n" if "." in cn else "basicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey",
                "ca.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "30",
                "-extfile", str(ext), cwd=d)
    return d


def sni_names(log):
    """The server names s_server's extension dump shows it was sent."""
    names, collecting, raw = [], False, b""
    for line in log.read_text(errors="replace").splitlines() + ["TLS client extension"]:
        if line.startswith("TLS client extension"):
            if collecting:
                names.append(raw[5:])
            collecting, raw = '"server name"' in line, b""
        elif collecting and " - " in line:
            hexpart = line.split(" - ", 1)[1][:48].replace("-", " ")
            raw += bytes.fromhex("".join(hexpart.split()))
    return names


@pytest.fixture
def s_server(backend_pki, tmp_path):
    procs = []

    def start(cert):
        def launch(port):
            out = open(tmp_path / f"s_server_{port}.log", "wb")
            p = subprocess.Popen(
                ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-www",
                 "-cert", str(backend_pki / f"{cert}.pem"),
                 "-key", str(backend_pki / f"{cert}.key"),
                 "-tlsextdebug", "-verify", "1", "-CAfile", str(backend_pki / "ca.pem")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            procs.append((p, out))
            return p

        _, port = start_listening(launch, timeout=20)
        return port, tmp_path / f"s_server_{port}.log"

    yield start

    for p, out in procs:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)
        out.close()


@pytest.mark.parametrize("method", METHODS)
def test_tls_backend_name_and_verification(serve, s_server, backend_pki, method):
    good, good_log = s_server("example")
    bad, _ = s_server("other")
    tls = (f"   proxy_ssl_server_name on; proxy_ssl_name example.test:8443;\n"
           f"   proxy_ssl_verify on; proxy_ssl_trusted_certificate {backend_pki}/ca.pem;\n")
    t, port = serve(method,
                    f"  location /good {{ proxy_pass https://127.0.0.1:{good}/;\n{tls} }}\n"
                    f"  location /bad {{ proxy_pass https://127.0.0.1:{bad}/;\n{tls} }}\n")
    status, _, body = request(port, "GET", "/good")
    assert status == 200 and b"no client certificate available" in body, body
    assert sni_names(good_log) == [b"example.test"]
    assert request(port, "GET", "/bad")[0] == 502
    assert wait_until(
        lambda: 'upstream SSL certificate does not match "example.test"' in t.log(),
        timeout=10), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_tls_session_resumed_only_under_the_same_checks(serve, s_server, backend_pki,
                                                        method):
    """Locations that connect to one backend share its stored session: a
    location that trusts other certificates, or presents none, does not
    take over another's verdict or client certificate by resuming it."""
    port_b, _ = s_server("example")
    url = f"https://127.0.0.1:{port_b}/"
    verify = "proxy_ssl_verify on; proxy_ssl_name example.test;"
    t, port = serve(method,
                    f"  location /trusts/ {{ proxy_pass {url}; {verify}\n"
                    f"   proxy_ssl_trusted_certificate {backend_pki}/ca.pem;\n"
                    f"   proxy_ssl_certificate {backend_pki}/one.pem;\n"
                    f"   proxy_ssl_certificate_key {backend_pki}/one.key; }}\n"
                    f"  location /other/ {{ proxy_pass {url}; {verify}\n"
                    f"   proxy_ssl_trusted_certificate {backend_pki}/other.pem; }}\n"
                    f"  location /anon/ {{ proxy_pass {url}; }}\n")
    pages = []
    for path in ("/trusts/", "/trusts/", "/other/", "/anon/", "/other/"):
        status, _, body = request(port, "GET", path)
        pages.append((path, status, b"Reused, " in body,
                      re.search(rb"Subject: CN ?= ?client one\n", body) is not None))
    assert pages == [("/trusts/", 200, False, True), ("/trusts/", 200, True, True),
                     ("/other/", 502, False, False), ("/anon/", 200, False, False),
                     ("/other/", 502, False, False)], t.log()


@pytest.mark.parametrize("method", METHODS)
def test_tls_client_certificate_per_request(serve, s_server, backend_pki, method,
                                            tmp_path):
    port_b, _ = s_server("example")
    # "three" is client one with its key under a pass phrase
    (backend_pki / "three.pem").write_bytes((backend_pki / "one.pem").read_bytes())
    openssl("pkey", "-in", "one.key", "-aes256", "-passout", "pass:sekrit",
            "-out", "three.key", cwd=backend_pki)
    (tmp_path / "pw").write_text("wrong\nsekrit\n")
    http = (f"  upstream tb {{ server 127.0.0.1:{port_b}; keepalive 4; }}\n"
            f"  map $arg_c $cert {{ \"\" \"\"; default {backend_pki}/$arg_c.pem; }}\n"
            f"  map $arg_c $key {{ \"\" \"\"; default {backend_pki}/$arg_c.key; }}\n")
    # two locations share the server's settings and its backend context
    t, port = serve(method,
                    "  proxy_ssl_certificate $cert;\n"
                    "  proxy_ssl_certificate_key $key;\n"
                    f"  proxy_ssl_password_file {tmp_path}/pw;\n"
                    "  location /a/ { proxy_pass https://tb; }\n"
                    "  location / { proxy_pass https://tb; }\n", http)
    for path, who in (("/", "one"), ("/", "two"), ("/a/", "three"), ("/", "three"),
                      ("/a/", "one")):
        status, _, body = request(port, "GET", f"{path}?c={who}")
        assert status == 200, body
        cn = b"one" if who == "three" else who.encode()
        assert re.search(rb"Subject: CN ?= ?client " + cn + rb"\n", body), body
    # an empty name is no certificate at all
    status, _, body = request(port, "GET", "/?c=")
    assert status == 200, (body, t.log())
    assert not re.search(rb"Subject: CN ?= ?client", body), body


def kept_requests(s):
    """The request heads that a kept-alive connection brings, until the
    client closes it (bodies are not read)."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                s.close()
                return
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        yield head


def tls_keepalive_backend(pki):
    """A TLS backend that keeps its connections open, asks for a client
    certificate and answers every request with the connection's number, the
    certificate's common name and the server name the client sent."""
    import ssl

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / "example.pem"), str(pki / "example.key"))
    ctx.load_verify_locations(str(pki / "ca.pem"))
    ctx.verify_mode = ssl.CERT_OPTIONAL
    names = {}

    def sni(sock, name, _ctx):
        names[id(sock)] = name

    ctx.sni_callback = sni

    def handle(backend, c):
        with backend.lock:
            backend.accepts += 1
            number = backend.accepts
        s = ctx.wrap_socket(c, server_side=True)
        peer = s.getpeercert() or {}
        cn = dict(x[0] for x in peer.get("subject", ())).get("commonName", "")
        who = f"conn={number}|cn={cn}|sni={names.get(id(s))}"
        for _ in kept_requests(s):
            body = who.encode()
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)

    return handle


def tls_stray_bytes_backend(pki):
    """A TLS backend that answers /first with exactly 4096 bytes and, in the
    same record, stray bytes that look like another answer; every other
    request gets "good"."""
    import ssl

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / "example.pem"), str(pki / "example.key"))
    stray = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"

    def handle(backend, c):
        s = ctx.wrap_socket(c, server_side=True)
        for head in kept_requests(s):
            if b" /first" not in head:
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")
            elif b"chunked" in head:
                top = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                n = 4096 - len(top) - len(b"0fe0\r\n\r\n0\r\n\r\n")
                s.sendall(top + b"%04x\r\n" % n + b"a" * n + b"\r\n0\r\n\r\n"
                          + stray)
            else:
                top = b"HTTP/1.1 200 OK\r\nContent-Length: %05d\r\n\r\n"
                n = 4096 - len(top % 0)
                s.sendall(top % n + b"a" * n + stray)

    return handle


@pytest.mark.parametrize("method", METHODS)
def test_kept_tls_connection_with_bytes_left_is_not_reused(serve, backends,
                                                           backend_pki, method):
    # the answer fills the buffer exactly and more follows in its record:
    # the socket is empty but the TLS layer holds the rest, which must
    # never become the answer to somebody else's request
    b = backends(tls_stray_bytes_backend(backend_pki))
    http = f"  upstream tb {{ server 127.0.0.1:{b.port}; keepalive 4; }}\n"
    t, port = serve(method,
                    "  proxy_http_version 1.1; proxy_set_header Connection '';\n"
                    "  proxy_buffer_size 4k;\n"
                    "  location /off/ { proxy_pass https://tb/; proxy_buffering off; }\n"
                    "  location /on/ { proxy_pass https://tb/; }\n"
                    "  location /chunked/ { proxy_pass https://tb/; proxy_buffering off;\n"
                    "   proxy_set_header X-Chunked chunked; }\n",
                    http)
    for where in ("off", "on", "chunked"):
        for _ in range(3):
            status, _, body = request(port, "GET", f"/{where}/first")
            assert status == 200 and b"EVIL" not in body, where
            status, _, body = request(port, "GET", f"/{where}/second")
            assert (status, body) == (200, b"good"), (where, t.log()[-2000:])


@pytest.mark.parametrize("method", METHODS)
def test_kept_tls_connection_only_for_the_same_identity(serve, backends,
                                                        backend_pki, method):
    # client certificate, key and server name evaluated per request: a kept
    # connection goes only to a request that would have made the same one
    import threading

    handle = tls_keepalive_backend(backend_pki)
    b = backends(handle)
    b.lock, b.accepts = threading.Lock(), 0
    http = f"  upstream tb {{ server 127.0.0.1:{b.port}; keepalive 8; }}\n"
    t, port = serve(method,
                    "  location / { proxy_pass https://tb;\n"
                    "   proxy_ssl_server_name on; proxy_ssl_name $arg_n;\n"
                    f"   proxy_ssl_certificate {backend_pki}/$arg_c.pem;\n"
                    f"   proxy_ssl_certificate_key {backend_pki}/$arg_c.key; }}\n",
                    http)
    # (client certificate and key, server name)
    asked = [("one", "a.test"), ("one", "a.test"), ("two", "a.test"),
             ("one", "b.test"), ("one", "a.test"), ("two", "a.test"),
             ("one", "b.test"), ("two", "b.test")]
    conn_of = {}
    for cert, name in asked:
        status, _, body = request(port, "GET", f"/?c={cert}&n={name}")
        assert status == 200, (body, t.log()[-2000:])
        got = dict(f.split("=", 1) for f in body.decode().split("|"))
        assert (got["cn"], got["sni"]) == (f"client {cert}", name), body
        conn_of.setdefault((cert, name), set()).add(got["conn"])
    # each identity kept its own connection, reused by its later requests
    assert all(len(v) == 1 for v in conn_of.values()), conn_of
    assert len(set().union(*conn_of.values())) == len(conn_of) == b.accepts


def fitting_backend(pki=None):
    """A backend for HTTP/2 with prior knowledge and HTTP/1.1 on one port,
    with pki over TLS (HTTP/1.1 then): every answer names the protocol, the
    connection's number, the server name sent and the source address."""
    import ssl

    ctx, names = None, {}
    if pki:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(pki / "example.pem"), str(pki / "example.key"))
        ctx.sni_callback = lambda sock, name, _ctx: names.update({id(sock): name})

    def who(proto, n, sock):
        return f"{proto} {n} {names.get(id(sock))} {sock.getpeername()[0]}".encode()

    def h2_answer(backend, req):
        sock = backend.conns[req.conn - 1]
        return h2_response(req.sid, 200, who("h2", req.conn, sock))

    def http1(backend, c, n, data):
        body = who("h1", n, c)
        while True:
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            data = data.partition(b"\r\n\r\n")[2]
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)

    return H2Backend(h2_answer, http1=http1, tls=ctx)


H2 = "proxy_pass http://up; proxy_http_version 2;"
H1 = "proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection '';"
TLS = "proxy_pass https://up; proxy_http_version 1.1; proxy_set_header Connection '';"
KEPT = "upstream up { server 127.0.0.1:{p}; keepalive 4; }"

# Two kinds of request on one upstream block, asked for in turn: each goes
# out on a connection made for its kind, and reuses it the next time.
# Rows: the upstream block ({p} the backend's port), TLS to the backend,
# then per kind its location directives, the client's address (None: the
# default) and what the backend sees on the connection: protocol, server
# name sent, source address.
FITTING = [
    pytest.param(KEPT, False, [(H2, None, ("h2", None, "127.0.0.1")),
                               (H1, None, ("h1", None, "127.0.0.1"))],
                 id="http2-then-http1"),
    pytest.param(KEPT, False, [(H1, None, ("h1", None, "127.0.0.1")),
                               (H2, None, ("h2", None, "127.0.0.1"))],
                 id="http1-then-http2"),
    pytest.param(KEPT, False, [("grpc_pass grpc://up;", None, ("h2", None, "127.0.0.1")),
                               (H2, None, ("h2", None, "127.0.0.1"))],
                 id="grpc-then-proxy-http2"),
    pytest.param(KEPT, True, [(TLS, None, ("h1", None, "127.0.0.1")),
                              (TLS + " proxy_ssl_server_name on;", None,
                               ("h1", "up", "127.0.0.1"))],
                 id="sni-off-then-on"),
    pytest.param(KEPT, False, [(H1 + " proxy_bind 127.0.0.2;", None,
                                ("h1", None, "127.0.0.2")),
                               (H1 + " proxy_bind 127.0.0.3;", None,
                                ("h1", None, "127.0.0.3"))],
                 id="bind-two-addresses"),
    pytest.param(KEPT, False, [(H1, None, ("h1", None, "127.0.0.1")),
                               (H1 + " proxy_bind 127.0.0.2;", None,
                                ("h1", None, "127.0.0.2"))],
                 id="bind-none-then-one"),
    pytest.param("upstream up { server 127.0.0.1:{p}; }", False,
                 [(H1 + " proxy_bind $remote_addr;", "127.0.0.2",
                   ("h1", None, "127.0.0.2")),
                  (H1 + " proxy_bind $remote_addr;", "127.0.0.3",
                   ("h1", None, "127.0.0.3"))],
                 id="bind-remote-addr"),
]


def request_from(port, target, source, timeout=10.0):
    """One request on its own connection from the given address."""
    data = exchange(port, f"GET {target} HTTP/1.1\r\nHost: t\r\n"
                    "Connection: close\r\n\r\n".encode(), timeout, source)
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("upstream,tls,kinds", FITTING)
def test_kept_connection_only_for_a_request_of_its_kind(serve, backend_pki, method,
                                                        upstream, tls, kinds):
    # kinds with the same directives share a location
    locations = list(dict.fromkeys(d for d, _, _ in kinds))
    b = fitting_backend(backend_pki if tls else None)
    try:
        t, port = serve(method, "".join(
            f"  location /{i} {{ {d} }}\n" for i, d in enumerate(locations)),
            "  " + upstream.replace("{p}", str(b.port)) + "\n")
        conn_of = {}
        for _ in range(2):
            for i, (directives, source, seen) in enumerate(kinds):
                status, body = request_from(port, f"/{locations.index(directives)}",
                                            source, timeout=5.0)
                assert status == 200, (i, body, t.log()[-2000:])
                proto, conn, sni, peer = body.decode().split(" ")
                assert (proto, None if sni == "None" else sni, peer) == seen, i
                conn_of.setdefault(i, set()).add(conn)
        # each kind kept its own connection for its second request
        assert [len(v) for v in conn_of.values()] == [1, 1], conn_of
        assert conn_of[0] != conn_of[1] and len(b.conns) == 2, conn_of
        assert "[error]" not in t.log(), t.log()[-2000:]
    finally:
        b.close()


KEPT_PROXY = "proxy_pass http://kf; proxy_http_version 1.1; proxy_set_header Connection '';"

# An answer without a body, followed in the same packet by a byte that no
# request asked for: the connection must not be kept. Rows: the location's
# directives, the client's method, the first answer, the client's status,
# whether the connection is kept (an answer that ends where it says is).
STRAY_AFTER_ANSWER = [
    pytest.param(KEPT_PROXY, "HEAD",
                 b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloX", 200, False,
                 id="head-with-a-body"),
    pytest.param(KEPT_PROXY, "HEAD",
                 b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5\r\nhello\r\n0\r\n\r\nX", 200, False,
                 id="head-with-a-chunked-body"),
    pytest.param(KEPT_PROXY, "GET", b"HTTP/1.1 204 No Content\r\n\r\nX", 204,
                 False, id="no-content"),
    pytest.param(KEPT_PROXY + " proxy_intercept_errors on; error_page 404 /err;",
                 "GET", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nX",
                 404, False, id="intercepted-empty-error"),
    pytest.param("set $memcached_key k; memcached_pass kf;", "GET",
                 b"END\r\nX", 404, False, id="memcached-miss"),
    pytest.param(KEPT_PROXY, "GET",
                 b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200,
                 True, id="exact-answer-is-kept"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("directives,verb,first,status,kept", STRAY_AFTER_ANSWER)
def test_connection_with_bytes_after_an_answer_is_not_kept(
        serve, backends, method, directives, verb, first, status, kept):
    memcached = "memcached" in directives
    end = b"\r\n" if memcached else b"\r\n\r\n"
    good = (b"VALUE k 0 4\r\ngood\r\nEND\r\n" if memcached else
            b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")
    seen = []

    def handle(backend, c):
        conn, data = len(backend.conns), b""
        while True:
            while end not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            line, _, data = data.partition(end)
            seen.append((conn, line.split(b"\r\n")[0]))
            c.sendall(first if len(seen) == 1 else good)

    b = backends(handle)
    t, port = serve(method, f"  location / {{ {directives} }}\n"
                    "  location = /err { return 404 'err'; }\n",
                    f"  upstream kf {{ server 127.0.0.1:{b.port}; keepalive 4; }}\n")
    assert request(port, verb, "/first")[0] == status, t.log()[-2000:]
    assert request(port, "GET", "/next")[:3:2] == (200, b"good"), t.log()[-2000:]
    assert (seen[0][0] == seen[1][0]) == kept, seen
