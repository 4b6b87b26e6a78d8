"""The proxy over HTTP/2 ("proxy_http_version 2") and the HTTP/2 client it
shares with gRPC: large bodies from nghttpd (nghttp2-server) with buffering
on and off, HEAD, the pseudo-headers and header list sent, kept connections
carrying many streams, the retry of a request whose kept connection died,
TLS with ALPN h2, a backend that breaks the protocol, and the frames a
backend may send besides the answer (late frames for finished streams,
bursts of control frames), through grpc_pass as well. Every test that
drives connections runs under select, poll and iocp."""

import hashlib
import os
import signal
import socket
import subprocess

import pytest

from conftest import wait_until
from h2_backend import (GOAWAY, HEADERS, PING, PUSH_PROMISE, RST_STREAM,
                        SETTINGS, WINDOW_UPDATE, H2Backend, block, data, frame,
                        headers, ping, response, rst_stream, window_update)
from http_server import (METHODS, bad_lines, connect, free_port, start_listening,
                         wait_listening)
from test_http_proxy import DISCARDED, backend_pki, send_discarded  # noqa: F401
from test_http_upstream import conf, idle_cpu, request
from http_server import start_server


@pytest.fixture
def serve(start_tarvo, prefix):
    def start(method, body, http=""):
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        return t, port

    return start


@pytest.fixture
def h2_backends():
    made = []

    def make(answer):
        b = H2Backend(answer)
        made.append(b)
        return b

    yield make

    for b in made:
        b.close()


class Nghttpd:
    """nghttpd serving a folder on a loopback port, restartable."""

    def __init__(self, root, log, tls=None):
        self.root = root
        self.log = log
        self.tls = tls
        self.port = None
        self.proc = None
        self.out = None

    def launch(self, port):
        args = ["nghttpd", "-v", "-d", str(self.root), "-a", "127.0.0.1"]
        if self.tls:
            args += [str(port), *self.tls]
        else:
            args += ["--no-tls", str(port)]
        return subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                stdout=self.out, stderr=subprocess.STDOUT)

    def start(self):
        self.out = open(self.log, "ab")
        if self.port is None:
            self.proc, self.port = start_listening(self.launch, timeout=20)
            return
        # started again: the configuration names the port it had
        self.proc = self.launch(self.port)
        assert wait_listening(self.proc, [self.port], timeout=20), \
            f"nghttpd did not listen again on {self.port}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if self.out:
            self.out.close()
        self.proc = self.out = None


@pytest.fixture
def nghttpd(tmp_path):
    made = []

    def make(tls=None):
        root = tmp_path / "www"
        root.mkdir(exist_ok=True)
        n = Nghttpd(root, tmp_path / f"nghttpd{len(made)}.log", tls)
        made.append(n)
        n.start()
        return n

    yield make

    for n in made:
        n.stop()


def exchange(port, raw, timeout=20.0):
    with connect(port, timeout=timeout) as s:
        s.sendall(raw)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


@pytest.mark.parametrize("method", METHODS)
def test_large_file_and_head_from_nghttpd(serve, nghttpd, method):
    n = nghttpd()
    big = os.urandom(5 * 1000 * 1000)
    (n.root / "big.bin").write_bytes(big)
    t, port = serve(method,
                    f"  location /on/ {{ proxy_pass http://127.0.0.1:{n.port}/; "
                    "proxy_http_version 2; }\n"
                    f"  location /off/ {{ proxy_pass http://127.0.0.1:{n.port}/; "
                    "proxy_http_version 2; proxy_buffering off; }\n")
    for path in ("/on/big.bin", "/off/big.bin"):
        status, head, body = request(port, "GET", path, timeout=60)
        assert status == 200, (head, t.log())
        assert hashlib.sha256(body).digest() == hashlib.sha256(big).digest(), path
    reply = exchange(port, b"HEAD /on/big.bin HTTP/1.1\r\nHost: a\r\n"
                           b"Connection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), reply
    assert b"Content-Length: 5000000" in head and body == b""
    assert not bad_lines(t.log())


def ok_answer(backend, req):
    return response(req.sid, 200, b"ok:" + req.body, extra=[("x-sid", str(req.sid))])


@pytest.mark.parametrize("method", METHODS)
def test_request_pseudo_headers_and_header_list(serve, h2_backends, method):
    b = h2_backends(ok_answer)
    t, port = serve(method,
                    f"  location /a/ {{ proxy_pass http://127.0.0.1:{b.port}/b/; "
                    "proxy_http_version 2; proxy_set_header Host conf.example; }\n"
                    f"  location /m {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; proxy_method post; }\n"
                    f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; }\n")
    raw = (b"POST /a/x%20y?q=1 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n"
           b"TE: trailers\r\nKeep-Alive: 5\r\nUpgrade: h2c\r\nX-Mine: Yes\r\n"
           b"Content-Length: 5\r\n\r\nhello")
    reply = exchange(port, raw)
    assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
    assert reply.endswith(b"ok:hello")
    req = b.requests[-1]
    names = [n for n, _ in req.fields]
    assert names[:4] == [":method", ":scheme", ":path", ":authority"]
    assert req.header(":method") == "POST"
    assert req.header(":scheme") == "http"
    assert req.header(":path") == "/b/x%20y?q=1"
    assert req.header(":authority") == "conf.example"
    assert req.header("content-length") == "5"
    assert req.header("x-mine") == "Yes"
    for hop in ("host", "connection", "te", "keep-alive", "upgrade"):
        assert hop not in names, req.fields

    # the proxy_host default, a method sent as a literal, HEAD without body
    assert request(port, "GET", "/m")[0] == 200
    assert b.requests[-1].header(":method") == "post"
    assert request(port, "GET", "/")[0] == 200
    assert b.requests[-1].header(":authority") == f"127.0.0.1:{b.port}"
    reply = exchange(port, b"HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"\r\n\r\n"), reply
    assert b.requests[-1].header(":method") == "HEAD"
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_body_not_passed_is_not_announced(serve, h2_backends, method):
    """A body that is not sent on (passing it is off, or a handler discarded
    it before its 404 went to the backend) is announced as 0 or not at all."""
    b = h2_backends(ok_answer)
    t, port = serve(method,
                    f"  location /off {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; proxy_pass_request_body off; }\n"
                    "  location / { flv; root /nonexistent; error_page 404 = @h2; }\n"
                    f"  location @h2 {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; }\n")
    reply = exchange(port, b"POST /off HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                     b"Content-Length: 5\r\n\r\nhello")
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"ok:"), reply
    assert b.requests[-1].header("content-length") in (None, "0"), b.requests[-1].fields
    for framing, first, rest in DISCARDED:
        reply = send_discarded(port, b"/x", framing, first, rest)
        assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"ok:"), \
            (framing, first, reply, t.log())
        assert b.requests[-1].header("content-length") in (None, "0"), \
            (framing, first, b.requests[-1].fields)


@pytest.mark.parametrize("method", METHODS)
def test_kept_connection_carries_streams_1_3_5(serve, h2_backends, method):
    b = h2_backends(ok_answer)
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
    t, port = serve(method,
                    "  location /p/ { proxy_pass http://k/; proxy_http_version 2; }\n"
                    "  location /b/ { proxy_pass http://k/; proxy_http_version 2; "
                    "proxy_buffering off; }\n", http)
    for path in ("/p/1", "/b/2", "/p/3"):
        status, head, body = request(port, "GET", path)
        assert status == 200 and body == b"ok:", (head, t.log())
    assert [r.sid for r in b.requests] == [1, 3, 5]
    assert {r.conn for r in b.requests} == {1}
    assert b.prefaces == 1
    assert not bad_lines(t.log())


# the two modules that run the HTTP/2 client, as a location's directives
PASSES = {
    "grpc": "grpc_pass grpc://{};",
    "proxy": "proxy_pass http://{}; proxy_http_version 2;",
}

# by path: a frame that names another stream than the answer's, by the
# answer's stream id, and where it comes (before the answer's header or
# between its header and its body); frames for a finished earlier stream
# of the kept connection are passed over, one for a stream never opened
# ends the request
LATE_FRAMES = {
    "/window/head": (lambda sid: window_update(sid - 2, 5), "head"),
    "/window/body": (lambda sid: window_update(sid - 2, 5), "body"),
    "/rst/head": (lambda sid: rst_stream(sid - 2), "head"),
    "/rst/body": (lambda sid: rst_stream(sid - 2), "body"),
    "/unopened": (lambda sid: rst_stream(sid + 2), "head"),
}


def late_frame_answer(backend, req):
    reply = b"reply-%d" % req.sid
    head = headers(req.sid, [(":status", "200"),
                             ("content-length", str(len(reply)))])
    body = data(req.sid, reply, True)
    late, where = LATE_FRAMES.get(req.header(":path"), (None, None))
    if where == "head":
        return late(req.sid) + head + body
    if where == "body":
        return head + late(req.sid) + body
    return head + body


@pytest.mark.parametrize("module", PASSES)
@pytest.mark.parametrize("method", METHODS)
def test_late_frames_for_earlier_streams(serve, h2_backends, module, method):
    b = h2_backends(late_frame_answer)
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
    t, port = serve(method, f"  location / {{ {PASSES[module].format('k')} }}\n",
                    http)
    paths = ["/first"] + [p for p in LATE_FRAMES if p != "/unopened"]
    for sid, path in zip(range(1, 100, 2), paths):
        reply = exchange(port, f"GET {path} HTTP/1.1\r\nHost: a\r\n"
                               "Connection: close\r\n\r\n".encode())
        assert reply.startswith(b"HTTP/1.1 200") and \
            reply.endswith(b"\r\n\r\nreply-%d" % sid), (path, reply, t.log())
    status, head, _ = request(port, "GET", "/unopened")
    assert status == 502, head
    assert "upstream sent frame for unknown stream 13" in t.log()
    # every answer came on the one kept connection
    assert [(r.conn, r.sid) for r in b.requests] == \
        [(1, sid) for sid in range(1, 13, 2)]
    assert not bad_lines(t.log())


@pytest.mark.parametrize("module", PASSES)
@pytest.mark.parametrize("method", METHODS)
def test_control_frames_before_the_header(serve, h2_backends, module, method):
    # many times what the read buffer holds, cut by the reads inside frames;
    # fewer PINGs than the flood limit, all of them answered
    burst = (window_update(0, 1) * 4000 + ping() * 900 + frame(SETTINGS) * 300
             + window_update(0, 1) * 1000)
    b = h2_backends(lambda backend, req:
                    burst + response(req.sid, 200, b"after the burst"))
    # the proxy stores the head with the frames before it, read back later
    cache = (" proxy_cache h2; proxy_cache_valid 200 1h;"
             " add_header X-Cache $upstream_cache_status;")
    t, port = serve(method, "  location / { "
                    + PASSES[module].format(f"127.0.0.1:{b.port}")
                    + (cache if module == "proxy" else "") + " }\n",
                    "  proxy_cache_path cache keys_zone=h2:1m;\n")
    status, head, body = request(port, "GET", "/")
    assert (status, body) == (200, b"after the burst"), (head, t.log())
    acks = lambda kind: sum(1 for f in b.frames if f[1] == kind and f[2] == 1)
    assert wait_until(lambda: acks(PING) == 900 and acks(SETTINGS) == 301,
                      timeout=10), (acks(PING), acks(SETTINGS))
    if module == "proxy":
        assert "X-Cache: MISS" in head
        b.close()
        status, head, body = request(port, "GET", "/")
        assert (status, body) == (200, b"after the burst"), (head, t.log())
        assert "X-Cache: HIT" in head
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_retry_from_dead_kept_connection_as_stream_1(serve, h2_backends, method):
    def answer(backend, req):
        # the kept connection dies under the third request
        if req.conn == 1 and req.sid == 5:
            return None
        return ok_answer(backend, req)

    b = h2_backends(answer)
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
    t, port = serve(method, "  location / { proxy_pass http://k; "
                            "proxy_http_version 2; }\n", http)
    for i in range(3):
        status, head, _ = request(port, "GET", f"/{i}")
        assert status == 200, (i, head, t.log())
    assert [(r.conn, r.sid) for r in b.requests] == [(1, 1), (1, 3), (1, 5), (2, 1)]
    assert "x-sid: 1" in head.lower()


@pytest.mark.parametrize("method", METHODS)
def test_retry_after_nghttpd_restart(serve, nghttpd, method):
    n = nghttpd()
    (n.root / "f").write_bytes(b"file\n")
    http = f"  upstream k {{ server 127.0.0.1:{n.port}; keepalive 2; }}\n"
    t, port = serve(method, "  location / { proxy_pass http://k; "
                            "proxy_http_version 2; }\n", http)
    for _ in range(2):
        assert request(port, "GET", "/f")[2] == b"file\n"
    n.stop()
    mark = os.path.getsize(n.log)
    n.start()
    status, head, body = request(port, "GET", "/f")
    assert status == 200 and body == b"file\n", (head, t.log())
    after = n.log.read_bytes()[mark:].decode(errors="replace")
    headers_frames = [l for l in after.splitlines() if "recv HEADERS frame" in l]
    assert headers_frames and "stream_id=1>" in headers_frames[0], after


# backend answers that break the protocol: what is logged, and the status the
# client gets (None: the header went out, the body is cut short)
VIOLATIONS = {
    "/size": (b"\x00\x40\x01\x01\x04\x00\x00\x00\x01", 502,
              "upstream sent too large http2 frame: 16385"),
    "/window": (frame(WINDOW_UPDATE, 0, 0, b"\x7f\xff\xff\xff"), 502,
                "upstream sent too large window update"),
    "/rst": (frame(RST_STREAM, 0, 1, b"\x00\x00\x00\x02"), 502,
             "upstream rejected request with error 2"),
    "/closed": (response(1, 200, b"abc") + headers(1, [("x", "y")], True), None,
                "upstream sent frame for closed stream 1"),
    "/goaway": (headers(1, [(":status", "200"), ("content-length", "10")])
                + data(1, b"01234") + frame(GOAWAY, 0, 0, b"\0\0\0\0\0\0\0\x02"),
                None, "upstream sent goaway with error 2"),
    "/dynamic": (frame(HEADERS, 0x5, 1, b"\x88\xbe"), 502,
                 "upstream sent invalid http2 table index: 62"),
    "/upper": (frame(HEADERS, 0x5, 1, b"\x88\x00\x01X\x01y"), 502,
               "upstream sent invalid header: \"X: y\""),
    "/nostatus": (headers(1, [("x", "y")], True), 502,
                  "upstream sent no :status header"),
    "/longer": (headers(1, [(":status", "200"), ("content-length", "5")])
                + data(1, b"12345678", True), None,
                "upstream sent response body larger than indicated content length"),
    "/trailer": (headers(1, [(":status", "200")]) + data(1, b"ab")
                 + headers(1, [("x", "y")]), None,
                 "upstream sent trailer without end stream flag"),
    "/push": (frame(PUSH_PROMISE, 0x4, 1, b"\0\0\0\x02\x82"), 502,
              "upstream sent unexpected push promise frame"),
    "/padding": (frame(HEADERS, 0x5 | 0x8, 1, b"\x09\x88"), 502,
                 "upstream sent http2 frame with too long padding: 9 in frame 1"),
}


@pytest.mark.parametrize("method", METHODS)
def test_protocol_violations(serve, h2_backends, method):
    b = h2_backends(lambda backend, req: VIOLATIONS[req.header(":path")][0])
    t, port = serve(method, f"  location / {{ proxy_pass http://127.0.0.1:{b.port}; "
                            "proxy_http_version 2; proxy_buffering off; }\n")
    for path, (_, status, logged) in VIOLATIONS.items():
        with connect(port, timeout=20) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            if status:
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    assert chunk, (path, got)
                    got += chunk
                assert got.startswith(b"HTTP/1.1 %d" % status), (path, got)
                # the client's connection stays usable
                s.sendall(b"GET /rst HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            if status:
                assert b"HTTP/1.1 502" in got, (path, got)
            else:
                # found in the body: the response is cut short
                assert got == b"" or got.startswith(b"HTTP/1.1 200"), (path, got)
        assert wait_until(lambda: logged in t.log(), timeout=10), (path, t.log())
    assert not bad_lines(t.log())
    # the worker survived every one of them
    assert request(port, "GET", "/rst")[0] == 502


@pytest.mark.parametrize("method", METHODS)
def test_tls_backend_with_alpn_h2(serve, nghttpd, backend_pki, method):
    # nghttpd over TLS speaks HTTP/2 only when ALPN chose h2
    n = nghttpd(tls=(str(backend_pki / "example.key"),
                     str(backend_pki / "example.pem")))
    (n.root / "t").write_bytes(b"over tls\n")
    t, port = serve(method,
                    f"  location / {{ proxy_pass https://127.0.0.1:{n.port}; "
                    "proxy_http_version 2;\n"
                    "   proxy_ssl_verify on; proxy_ssl_name example.test;\n"
                    f"   proxy_ssl_trusted_certificate {backend_pki}/ca.pem; }}\n")
    status, head, body = request(port, "GET", "/t")
    assert status == 200 and body == b"over tls\n", (head, t.log())
    assert wait_until(lambda: ":scheme: https" in n.log.read_text(errors="replace"),
                      timeout=10), n.log.read_text(errors="replace")
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_continuation_and_data_framing(serve, h2_backends, method):
    b = h2_backends(ok_answer)
    http = f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
    # configured headers long enough for a block of two CONTINUATION frames
    alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    big = "".join(alnum[(i * 7) % 62] for i in range(4000))
    lines = "".join(f"   proxy_set_header X-Big{i} {big};\n" for i in range(15))
    t, port = serve(method,
                    "  location / { proxy_pass http://k; proxy_http_version 2;\n"
                    f"   client_body_buffer_size 64k;\n{lines} }}\n", http)
    body = bytes(range(256)) * 156 + b"x" * 64  # 40000 bytes
    for _ in range(2):
        reply = exchange(port, b"POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                               b"Content-Length: 40000\r\n\r\n" + body)
        assert reply.startswith(b"HTTP/1.1 200"), (b.errors, t.log())
    for req in b.requests:
        assert req.body == body and req.header("x-big14") == big
        frames = [f for f in b.frames if f[3] == req.sid and f[1] != WINDOW_UPDATE]
        kinds = [(f[1], f[2], f[4]) for f in frames]
        # HEADERS of 16384 bytes, then CONTINUATION frames, END_HEADERS last
        assert kinds[0][:2] == (HEADERS, 0) and kinds[0][2] == 16384, kinds
        cont = [k for k in kinds if k[0] == 9]
        assert [k[1] for k in cont] == [0] * (len(cont) - 1) + [4], kinds
        assert all(k[2] == 16384 for k in cont[:-1])
        # the part read with the request head is a buffer of its own
        sizes = [(k[1], k[2]) for k in kinds if k[0] == 0]
        first = sizes[0][1]
        assert sizes == [(0, first), (0, 16384), (0, 16384),
                         (1, 40000 - 32768 - first)], kinds
    assert [r.sid for r in b.requests] == [1, 3]
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_stalled_client_and_quit_under_traffic(serve, nghttpd, run_tarvo, prefix,
                                               method):
    n = nghttpd()
    big = os.urandom(5 * 1000 * 1000)
    (n.root / "big.bin").write_bytes(big)
    t, port = serve(method,
                    f"  location /on/ {{ proxy_pass http://127.0.0.1:{n.port}/; "
                    "proxy_http_version 2; }\n"
                    f"  location /off/ {{ proxy_pass http://127.0.0.1:{n.port}/; "
                    "proxy_http_version 2; proxy_buffering off; }\n")

    # a client that never reads: the worker waits for it without spinning
    for path in (b"/off/big.bin", b"/on/big.bin"):
        with connect(port, timeout=20) as s:
            s.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
            assert s.recv(1000).startswith(b"HTTP/1.1 200")
            assert idle_cpu(t) < 0.3, path

    # a quit under traffic lets the download finish
    with connect(port, timeout=60) as s:
        s.sendall(b"GET /off/big.bin HTTP/1.0\r\n\r\n")
        data = s.recv(65536)
        assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert hashlib.sha256(data.partition(b"\r\n\r\n")[2]).digest() == \
        hashlib.sha256(big).digest()
    assert wait_until(lambda: t.popen.poll() is not None, 30), t.log()
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_initial_window_zero_holds_the_body(serve, h2_backends, method):
    # the first stream teaches the connection an initial window of 0; on
    # the kept connection the next body waits for the stream's window
    zero = frame(4, 0, 0, b"\x00\x04\x00\x00\x00\x00")
    grant = {"/grant": True}

    def on_headers(backend, req):
        if req.sid == 1:
            return zero
        if grant.get(req.header(":path")):
            return frame(WINDOW_UPDATE, 0, req.sid, (40000).to_bytes(4, "big"))
        # no window: answered at once, and no DATA may have come before
        return response(req.sid, 200, b"nodata")

    b = H2Backend(ok_answer, headers=on_headers)
    try:
        http = f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
        t, port = serve(method,
                        "  location / { proxy_pass http://k; proxy_http_version 2;"
                        " client_body_buffer_size 64k; }\n", http)
        body = b"w" * 40000

        def post(path):
            return exchange(port, b"POST " + path + b" HTTP/1.1\r\nHost: a\r\n"
                            b"Connection: close\r\nContent-Length: 40000\r\n\r\n"
                            + body)

        assert post(b"/first").startswith(b"HTTP/1.1 200"), t.log()
        reply = post(b"/grant")
        assert reply.endswith(b"ok:" + body), (reply[:300], t.log())
        assert [r.sid for r in b.requests] == [1, 3]
        reply = post(b"/hold")
        assert reply.endswith(b"nodata"), reply[:300]
        # the held stream sent its header block and no DATA frame before
        # the connection, which cannot be kept, was closed
        assert wait_until(lambda: all(c.fileno() == -1 for c in b.conns),
                          timeout=20), b.frames[-5:]
        held = [f for f in b.frames if f[3] == 5]
        assert held and all(f[1] != 0 for f in held), held
    finally:
        b.close()


@pytest.mark.parametrize("method", METHODS)
def test_generated_and_streamed_bodies(serve, h2_backends, method):
    b = h2_backends(ok_answer)
    t, port = serve(method,
                    f"  location /set {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; proxy_set_body 'abc$arg_x'; }\n"
                    f"  location /stream {{ proxy_pass http://127.0.0.1:{b.port}; "
                    "proxy_http_version 2; proxy_request_buffering off; }\n")

    reply = exchange(port, b"POST /set?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                           b"Content-Length: 3\r\n\r\nxyz")
    assert reply.endswith(b"ok:abc1"), (reply, t.log())
    req = b.requests[-1]
    assert req.header("content-length") == "4"
    data_frames = [f for f in b.frames if f[3] == req.sid and f[1] == 0]
    assert [(f[2], f[4]) for f in data_frames] == [(1, 4)]

    # a chunked body of unknown length goes out as it comes, without a length
    with connect(port, timeout=20) as s:
        s.sendall(b"POST /stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        assert wait_until(lambda: any(f[1] == 0 and f[4] == 5 for f in b.frames),
                          timeout=20), b.frames
        s.sendall(b"6\r\n world\r\n0\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    assert got.endswith(b"ok:hello world"), got
    req = b.requests[-1]
    assert req.header("content-length") is None
    assert not bad_lines(t.log())


@pytest.mark.parametrize("method", METHODS)
def test_cached_answer_reaches_no_backend(serve, nghttpd, method):
    n = nghttpd()
    files = {"small.txt": b"hello\n", "big.bin": os.urandom(300 * 1000)}
    for name, content in files.items():
        (n.root / name).write_bytes(content)
    t, port = serve(method,
                    f"  location / {{ proxy_pass http://127.0.0.1:{n.port}; "
                    "proxy_http_version 2; proxy_cache h2; proxy_cache_valid 200 1h;\n"
                    "   add_header X-Cache $upstream_cache_status; }\n",
                    "  proxy_cache_path cache keys_zone=h2:1m;\n")
    for name, content in files.items():
        status, head, body = request(port, "GET", "/" + name, timeout=60)
        assert status == 200 and "X-Cache: MISS" in head, (head, t.log())
        assert body == content

    # the stored header (with whatever control frames came before it) is
    # read back without a backend
    n.stop()
    for _ in range(2):
        for name, content in files.items():
            status, head, body = request(port, "GET", "/" + name, timeout=60)
            assert status == 200 and "X-Cache: HIT" in head, (head, t.log())
            assert f"Content-Length: {len(content)}" in head, head
            assert hashlib.sha256(body).digest() == hashlib.sha256(content).digest()
    assert not bad_lines(t.log())
