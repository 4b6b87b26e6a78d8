"""HTTP/2 streams over clear text: requests built from header blocks, files
fetched by curl and nghttp, h2load under load, request bodies across the
flow-control windows, the stream limit, a body shorter than its length, a
response header block cut into HEADERS and CONTINUATION frames, and the
checks of pseudo-headers and connection-specific headers. Every test that
drives connections runs under select, poll and iocp."""

import hashlib
import os
import re
import socket
import struct
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import hpack
import pytest

import test_http2_frames
from conftest import wait_until
from test_http_proxy import read_request
from test_http2_frames import (CONTINUATION, DATA, GOAWAY, HEADERS, PING,
                               REFUSED_STREAM, RST_STREAM, SETTINGS,
                               WINDOW_UPDATE, Server, frame)

METHODS = ["select", "poll", "iocp"]

END_STREAM, END_HEADERS = 0x1, 0x4

# a Location longer than a frame, from a value the parser's buffer can hold
LONG_PART = "~" * 3000  # longer with Huffman coding, so sent raw
LONG_TARGET = "/" + LONG_PART * 7

LOCATIONS = (
    "keepalive_requests 100000; client_body_early_read 1;"
    " client_body_buffer_size 2m; client_body_in_single_buffer on;"
    " client_max_body_size 10m;"
    " location / { root html; }"
    ' location /echo { return 200 "$request_body"; }'
    ' location /show { return 200 "cookie=$http_cookie host=$host"; }'
    ' location /many { return 200'
    ' "$http_x_h0,$http_x_h19,$http_x_h20,$http_x_h29,$host"; }'
    ' location /crlf { add_header x-v "0123456789abcdef\\r\\nz\\r";'
    " root html; }"
    " location /long { set $lp %s; return 302 /$lp$lp$lp$lp$lp$lp$lp; }"
    # values made from the request or from variables with CR and LF
    ' location /rel { absolute_redirect off; return 302 "/to$uri"; }'
    ' location /abs { return 302 "/to$uri"; }'
    ' location /cs { set $cs "utf-8\\r\\nx-y: z"; charset $cs;'
    " return 200 ok; }"
    ' location /dt { default_type "text/x\\r\\ny"; return 200 ok; }'
    % LONG_PART
)


@pytest.fixture
def h2server(tarvo_bin, prefix, tarvo_env):
    (prefix / "html" / "small.txt").write_bytes(b"small file\n")
    (prefix / "html" / "f40000").write_bytes(bytes(range(256)) * 156 +
                                             b"x" * 64)
    started = []

    def start(method, extra="", module=None):
        write_conf = test_http2_frames.write_conf
        if module:
            # the library loads at the main level, before the http block
            test_http2_frames.write_conf = lambda p, text: write_conf(
                p, "load_module %s;\n%s" % (module, text))
        try:
            s = Server(tarvo_bin, prefix, tarvo_env, method,
                       LOCATIONS + extra)
        finally:
            test_http2_frames.write_conf = write_conf
        started.append(s)
        return s

    yield start

    for s in started:
        if s.popen.poll() is None:
            try:
                assert s.quit() == 0
            finally:
                s.kill()
        if not getattr(s, "log_checked", False):
            assert_clean_log(s)


def assert_clean_log(s):
    log = s.log()
    if s.method == "iocp":
        log = "\n".join(l for l in log.splitlines()
                        if "open socket #" not in l)
    assert "[alert]" not in log and "[crit]" not in log, log


class Client:
    """python3-h2 on a blocking socket, every wait bounded."""

    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True,
                                      header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.responses = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, limit=10.0):
        """Reads once; returns False at EOF or time-out."""
        self.sock.settimeout(limit)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return False
        if not data:
            return False
        for ev in self.conn.receive_data(data):
            r = self.responses.setdefault(getattr(ev, "stream_id", 0), {
                "headers": None, "body": b"", "ended": False,
                "ended_with_headers": False, "data_sizes": [], "reset": None})
            if isinstance(ev, h2.events.ResponseReceived):
                r["headers"] = dict(ev.headers)
                r["ended_with_headers"] = ev.stream_ended is not None
            elif isinstance(ev, h2.events.DataReceived):
                r["body"] += ev.data
                r["data_sizes"].append(ev.flow_controlled_length)
                self.conn.acknowledge_received_data(
                    ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                r["ended"] = True
            elif isinstance(ev, h2.events.StreamReset):
                r["reset"] = ev.error_code
        self.flush()
        return True

    def wait(self, sid, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            r = self.responses.get(sid)
            if r and (r["ended"] or r["reset"] is not None):
                return r
            if not self.pump(deadline - time.monotonic()):
                break
        return self.responses.get(sid)

    def request(self, path, method="GET", body=None, extra=(),
                length=True):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"),
                   (":authority", "localhost"), (":path", path)]
        if body is not None and length:
            headers.append(("content-length", str(len(body))))
        self.conn.send_headers(sid, headers + list(extra),
                               end_stream=body is None)
        self.flush()
        if body is not None:
            self.send_body(sid, body)
        return sid

    def send_body(self, sid, body, limit=30.0):
        deadline = time.monotonic() + limit
        pos = 0
        while pos < len(body):
            window = min(self.conn.local_flow_control_window(sid),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                assert time.monotonic() < deadline, "window never reopened"
                assert self.pump(deadline - time.monotonic())
                continue
            chunk = body[pos:pos + window]
            pos += len(chunk)
            self.conn.send_data(sid, chunk, end_stream=pos == len(body))
            self.flush()
        if not body:
            self.conn.end_stream(sid)
            self.flush()

    def close(self):
        self.sock.close()


def raw_conn(server):
    """A frame-level client that has acknowledged the server's SETTINGS."""
    c = server.connect()
    c.skip_server_preface()
    c.send(frame(SETTINGS, 0x1))
    return c


def block(pairs):
    return hpack.Encoder().encode(pairs)


def request_block(path="/small.txt", method="GET", extra=()):
    return block([(":method", method), (":scheme", "http"),
                  (":authority", "localhost"), (":path", path)]
                 + list(extra))


def response_of(c, sid, limit=10.0):
    """The decoded header block and body of one stream, its frames in
    order, and whether the stream was reset."""
    frames, blk, body = [], b"", b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        f = c.next_frame(deadline - time.monotonic())
        if f is None:
            break
        if f[2] != sid:
            continue
        frames.append(f)
        if f[0] in (HEADERS, CONTINUATION):
            blk += f[3]
        elif f[0] == DATA:
            body += f[3]
        if f[0] == RST_STREAM or f[1] & END_STREAM:
            break
    headers = dict(hpack.Decoder().decode(blk, raw=True)) if blk else {}
    return headers, body, frames


@pytest.mark.parametrize("method", METHODS)
def test_curl_and_nghttp_fetch_files(h2server, method):
    s = h2server(method)
    url = "http://127.0.0.1:%d" % s.port

    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-m", "10",
                          url + "/f40000"], capture_output=True, timeout=20)
    assert out.stdout == (s.prefix / "html" / "f40000").read_bytes()

    out = subprocess.run(["nghttp", "-v", "-t", "10", url + "/small.txt"],
                         capture_output=True, timeout=20, text=True)
    recv = [l for l in out.stdout.splitlines()
            if re.search(r"recv (HEADERS|DATA) frame", l)]
    assert "recv HEADERS frame" in recv[0] and "flags=0x04" in recv[0], recv
    assert "recv DATA frame <length=11, flags=0x01" in recv[-1], recv
    assert "small file" in out.stdout

    # HEAD: the whole header block with END_STREAM, no DATA
    out = subprocess.run(["nghttp", "-v", "-t", "10", "-H", ":method: HEAD",
                          url + "/small.txt"],
                         capture_output=True, timeout=20, text=True)
    recv = [l for l in out.stdout.splitlines()
            if re.search(r"recv (HEADERS|DATA) frame", l)]
    assert len(recv) == 1 and "flags=0x05" in recv[0], out.stdout
    assert "content-length: 11" in out.stdout


@pytest.mark.parametrize("method", METHODS)
def test_header_values_follow_each_response(h2server, method):
    # responses of one connection that alternate between two files (whose
    # dates have the same length) and a "return" answer carry
    # each their own type, length, modification time and tag
    s = h2server(method)
    html = s.prefix / "html"
    # same.txt: a tag of the same length that differs from small.txt's
    # only in its last bytes
    files = {"/small.txt": 1200000000, "/f40000": 1000000000,
             "/same.txt": 1200000001}
    (html / "same.txt").write_bytes((html / "small.txt").read_bytes())
    want = {"/show": {"content-type": "text/plain"},
            "/empty": {"content-length": "0"},
            # a value with CR and LF (from the configuration here) goes
            # out without them, as the HTTP/1.x writer sends it
            "/crlf/empty": {"x-v": "0123456789abcdefz"}}
    (html / "empty").write_bytes(b"")
    (html / "crlf").mkdir()
    (html / "crlf" / "empty").write_bytes(b"")
    for path, mtime in files.items():
        os.utime(html / path[1:], (mtime, mtime))
        size = (html / path[1:]).stat().st_size
        want[path] = {
            "content-length": str(size),
            "last-modified": time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                           time.gmtime(mtime)),
            "etag": '"%x-%x"' % (mtime, size)}
    want["/small.txt"]["content-type"] = "text/plain"
    want["/same.txt"]["content-type"] = "text/plain"

    # a repeated answer takes its kept encodings; the value cleaned of CR
    # and LF is cleaned again each time, and the next file's own come back
    c = Client(s.port)
    for path in ["/small.txt", "/same.txt", "/f40000", "/show", "/small.txt",
                 "/f40000", "/f40000", "/same.txt", "/small.txt", "/empty",
                 "/crlf/empty", "/crlf/empty", "/empty", "/crlf/empty",
                 "/small.txt"]:
        r = c.wait(c.request(path))
        assert r and r["ended"], (path, r)
        got = r["headers"]
        for name, value in want[path].items():
            assert got.get(name) == value, (path, name, got)
        if path == "/show":
            assert "last-modified" not in got and "etag" not in got, got
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_composed_values_lose_cr_and_lf(h2server, method):
    # Location and Content-Type are written apart from the other fields;
    # CR and LF (a decoded URI, a variable) are left out of them as well
    s = h2server(method)
    c = raw_conn(s)
    crlf = "%0d%0aSet-Cookie:%20x=1"
    cases = [
        ("/rel" + crlf, b"location", b"/to/relSet-Cookie: x=1"),
        ("/abs" + crlf, b"location",
         b"http://localhost:%d/to/absSet-Cookie: x=1" % s.port),
        ("/cs", b"content-type", b"text/plain; charset=utf-8x-y: z"),
        ("/dt", b"content-type", b"text/xy"),
    ]
    for i, (path, name, value) in enumerate(cases):
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1,
                     request_block(path)))
        headers, _, _ = response_of(c, 2 * i + 1)
        assert headers.get(name) == value, (path, headers)
        assert b"set-cookie" not in headers and b"x-y" not in headers
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_repeated_header_blocks(h2server, method):
    # a block made of kept encodings only is copied whole for the next
    # response with the same headers and values: it must be the bytes the
    # header-by-header writing gives, and a response that differs from the
    # previous one in a single value, or in which headers it has, must not
    # get the previous one's block
    s = h2server(method, " location /tok/ { server_tokens off; alias html/; }"
                 " location /vary/ { gzip on; gzip_vary on; gzip_types"
                 " text/plain; gzip_min_length 1; alias html/; }"
                 " location /extra/ { add_header x-extra 1; alias html/; }")
    html = s.prefix / "html"
    m1, m2 = 1200000000, 1300000000
    files = {  # name: (bytes, modification time)
        "a.txt": (b"aaaa\n", m1),
        "b.txt": (b"bbbbbbb\n", m1),  # another length and tag
        "c.html": (b"cccc\n", m1),  # another type only
        "d.txt": (b"dddd\n", m2),  # another time and tag
    }
    want = {}
    for name, (body, mtime) in files.items():
        (html / name).write_bytes(body)
        os.utime(html / name, (mtime, mtime))
        want["/" + name] = {
            b":status": b"200", b"server": b"vesk/5.2.1",
            b"content-type": b"text/html" if name.endswith(".html")
            else b"text/plain",
            b"content-length": b"%d" % len(body),
            b"last-modified": time.strftime(
                "%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime)).encode(),
            b"etag": b'"%x-%x"' % (mtime, len(body)),
            b"accept-ranges": b"bytes"}
    want["/tok/a.txt"] = dict(want["/a.txt"])
    want["/tok/a.txt"][b"server"] = b"vesk"
    # a field the encoder has not kept: no block; the type kept anew
    want["/extra/c.html"] = dict(want["/c.html"])
    want["/extra/c.html"][b"x-extra"] = b"1"
    want["/missing"] = {b":status": b"404", b"server": b"vesk/5.2.1",
                        b"content-type": b"text/html"}
    want["/vary/a.txt"] = {b":status": b"200", b"vary": b"Accept-Encoding",
                           b"content-encoding": b"gzip"}

    c = raw_conn(s)
    sid = 1

    def fetch(path, method="GET"):
        nonlocal sid
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid,
                     request_block(path, method,
                                   [("accept-encoding", "gzip")])))
        headers, _, frames = response_of(c, sid)
        sid += 2
        blk = b"".join(f[3] for f in frames if f[0] == HEADERS)
        for name, value in want[path].items():
            assert headers.get(name) == value, (path, name, headers)
        return headers, blk

    last = None
    for path, method in [
            ("/a.txt", "GET"), ("/a.txt", "GET"), ("/b.txt", "GET"),
            ("/b.txt", "GET"), ("/a.txt", "GET"), ("/c.html", "GET"),
            ("/c.html", "GET"), ("/a.txt", "GET"), ("/d.txt", "GET"),
            ("/d.txt", "GET"), ("/a.txt", "GET"), ("/tok/a.txt", "GET"),
            ("/tok/a.txt", "GET"), ("/a.txt", "GET"), ("/missing", "GET"),
            ("/missing", "GET"), ("/a.txt", "HEAD"), ("/a.txt", "HEAD"),
            ("/vary/a.txt", "GET"), ("/vary/a.txt", "GET"),
            ("/a.txt", "GET"), ("/a.txt", "GET"), ("/extra/c.html", "GET"),
            ("/c.html", "GET"), ("/c.html", "GET")]:
        for _ in range(3):
            headers, blk = fetch(path, method)
            if last is None or last[0] != (path, method) or \
                    last[1][b"date"] == headers[b"date"]:
                break
            # the second ticked: this one is the first of the pair again
            last = ((path, method), headers, blk)
        if last and last[0] == (path, method):
            assert blk == last[2], (path, blk, last[2])
        last = ((path, method), headers, blk)
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_data_frames_follow_chunk_size_and_windows(h2server, method):
    s = h2server(method)
    c = Client(s.port)
    sid = c.request("/f40000")
    r = c.wait(sid)
    assert r["headers"][":status"] == "200"
    assert r["headers"]["content-length"] == "40000"
    assert r["data_sizes"] == [8192, 8192, 8192, 8192, 7232]
    assert r["body"] == (s.prefix / "html" / "f40000").read_bytes()

    # a stream window of 1000: 1000 bytes, the rest after WINDOW_UPDATE
    c2 = raw_conn(s)
    c2.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1000)))
    c2.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                  request_block("/f40000")))
    got = 0
    deadline = time.monotonic() + 10
    while got < 1000 and time.monotonic() < deadline:
        f = c2.next_frame(1)
        if f and f[0] == DATA:
            got += len(f[3])
    assert got == 1000
    assert all(f is None or f[0] != DATA for f in [c2.next_frame(0.3)])
    c2.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 39000)))
    while got < 40000 and time.monotonic() < deadline:
        f = c2.next_frame(1)
        if f and f[0] == DATA:
            got += len(f[3])
    assert got == 40000
    c.close()
    c2.close()


@pytest.mark.parametrize("method", METHODS)
def test_h2load_completes_without_errors(h2server, method):
    s = h2server(method)
    out = subprocess.run(["h2load", "-n", "20000", "-c", "4", "-m", "32",
                          "http://127.0.0.1:%d/small.txt" % s.port],
                         capture_output=True, text=True, timeout=300)
    assert "20000 succeeded, 0 failed, 0 errored" in out.stdout, out.stdout


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("length", [True, False], ids=["length", "nolength"])
def test_bodies_over_the_windows_arrive_intact(h2server, method, length):
    s = h2server(method)
    c = Client(s.port)
    body = hashlib.sha256(b"seed").digest() * (40000)  # 1280000 bytes
    sid = c.request("/echo", "POST", body, length=length)
    r = c.wait(sid, 60)
    assert r["headers"][":status"] == "200"
    assert hashlib.sha256(r["body"]).digest() == hashlib.sha256(body).digest()

    # an empty body and a small one on the same connection
    sid = c.request("/echo", "POST", b"")
    assert c.wait(sid)["body"] == b""
    sid = c.request("/echo", "POST", b"abc")
    assert c.wait(sid)["body"] == b"abc"
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_body_shorter_than_its_length(h2server, method):
    s = h2server(method)
    c = raw_conn(s)
    c.send(frame(HEADERS, END_HEADERS, 1,
                 request_block("/echo", "POST", [("content-length", "10")])))
    c.send(frame(DATA, END_STREAM, 1, b"123456"))
    headers, _, _ = response_of(c, 1)
    assert headers[b":status"] == b"400"
    assert wait_until(lambda: "client prematurely closed stream: only 6 out "
                      "of 10 bytes of request body received" in s.log())

    # a longer body than declared
    c.send(frame(HEADERS, END_HEADERS, 3,
                 request_block("/echo", "POST", [("content-length", "2")])))
    c.send(frame(DATA, END_STREAM, 3, b"12345"))
    headers, _, _ = response_of(c, 3)
    assert headers[b":status"] == b"400"
    assert "client intended to send body data larger than declared" in s.log()
    c.close()


def loopback_backend(serve, rcvbuf=None):
    """Runs serve(connection, stop) for each connection to a loopback port,
    each in a thread of its own, until stop is set; the port and stop."""
    ls = socket.socket()
    if rcvbuf:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    ls.settimeout(0.2)
    stop = threading.Event()

    def run():
        while not stop.is_set():
            try:
                c, _ = ls.accept()
            except OSError:
                continue
            threading.Thread(target=serve, args=(c, stop), daemon=True).start()
        ls.close()

    threading.Thread(target=run, daemon=True).start()
    return ls.getsockname()[1], stop


def request_backend(answer):
    """loopback_backend for one request per connection: answer(connection,
    what came up to the end of the head, stop) runs once the head is in;
    the connection is closed after it."""

    def serve(c, stop):
        try:
            c.settimeout(10)
            head = read_request(c)
            if head is not None:
                answer(c, head, stop)
        except OSError:
            pass
        finally:
            c.close()

    return loopback_backend(serve)


def early_backend():
    """An HTTP/1.1 backend that never reads request bodies: /up/early is
    answered as soon as its header is in, with a long body sent slowly;
    /up/late after a second, shortly."""

    def answer(c, head, stop):
        if head.startswith(b"POST /up/early"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n")
            for _ in range(40):
                if stop.is_set():
                    return
                c.sendall(b"y" * 1000)
                time.sleep(0.05)
        else:
            stop.wait(1)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    return request_backend(answer)


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_body_problem_ends_the_request_once(tarvo_bin, prefix,
                                                       tarvo_env, method):
    """A body passed on as it comes that turns out wrong at its end (shorter
    or longer than its length, or over the size limit) ends its request,
    once, whether the backend has answered or not; the connection goes on."""
    (prefix / "html" / "small.txt").write_bytes(b"small file\n")
    port, stop = early_backend()
    # the server's own: the other tests' server reads bodies before the
    # handler runs
    s = Server(tarvo_bin, prefix, tarvo_env, method,
               " location / { root html; }"
               " location /up/ { proxy_pass http://127.0.0.1:%d;"
               " proxy_request_buffering off; proxy_buffering off;"
               " client_max_body_size 1k; }" % port)
    try:
        rows = [  # path, content-length, bytes with END_STREAM, status
            ("early", "10", 5, b"200"), ("early", "10", 100, b"200"),
            ("early", None, 2000, b"200"),
            ("late", "10", 5, b"400"), ("late", "10", 100, b"400"),
            ("late", None, 2000, b"413"),
        ]
        for path, length, size, status in rows:
            c = raw_conn(s)
            extra = [("content-length", length)] if length else []
            c.send(frame(HEADERS, END_HEADERS, 1,
                         request_block("/up/" + path, "POST", extra)))
            if path == "early":
                assert any(f[0] == HEADERS and f[2] == 1
                           for f in c.frames_until(HEADERS, 10))
            c.send(frame(DATA, END_STREAM, 1, b"x" * size))
            headers, _, frames = response_of(c, 1)
            if path == "late":
                assert headers.get(b":status") == status, (path, length, size)
            assert frames and (frames[-1][0] == RST_STREAM or
                               frames[-1][1] & END_STREAM), (path, length, size)

            c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block()))
            headers, body, _ = response_of(c, 3)
            assert (headers.get(b":status"), body) == (b"200", b"small file\n"), \
                (path, length, size, s.log())
            c.sock.close()
        assert "exited" not in s.log()
        assert s.quit() == 0
        assert_clean_log(s)
    finally:
        stop.set()
        s.kill()


def framing_backend():
    """An HTTP/1.1 backend that reads each request's body by its length and
    then anything more that follows on the connection, and records them:
    (request line, body bytes, bytes after the body, whether the body was
    short of its length).  /page is an SSI page that includes /inc/."""
    seen = []

    def answer(c, head, stop):
        head, _, rest = head.partition(b"\r\n\r\n")
        line = head.split(b"\r\n")[0]
        m = re.search(rb"(?im)^content-length: *(\d+)", head)
        want = int(m.group(1)) if m else 0
        c.settimeout(2)
        short = False
        while len(rest) < want:
            try:
                chunk = c.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                short = True
                break
            rest += chunk
        body, extra = rest[:want], rest[want:]
        c.settimeout(0.3)
        try:
            extra += c.recv(65536)
        except OSError:
            pass
        seen.append((line, len(body), len(extra), short))
        if line.startswith(b"POST /page"):
            text = b'A<!--#include virtual="/inc/" -->B'
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(text), text))
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    port, stop = request_backend(answer)
    return port, stop, seen


@pytest.mark.parametrize("method", METHODS)
def test_body_a_backend_must_not_get(tarvo_bin, prefix, tarvo_env, method):
    """What was read of a body that was refused or cut short stays out of
    the request an error page sends to its backend, and a body streamed to
    one backend is not announced to the backends of the page's includes:
    the backend gets exactly the length it is told, and nothing after it."""
    port, stop, seen = framing_backend()
    up = "proxy_pass http://127.0.0.1:%d" % port
    s = Server(tarvo_bin, prefix, tarvo_env, method,
               " http2_body_preread_size 1000;"
               " location /in/ { client_max_body_size 5k;"
               " error_page 413 400 = /ep/; %s; }"
               " location /ep/ { %s; }"
               " location /ssiu/ { ssi on; proxy_request_buffering off; %s/page; }"
               " location /inc/ { %s; }" % (up, up, up, up))
    smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    try:
        # a body without a length that goes over the limit on the way, sent
        # within the stream's windows: what was read of it was kept
        c = Client(s.port)
        c.pump(5)  # the server's settings: its windows, acknowledged
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                  (":authority", "localhost"), (":path", "/in/")])
        c.flush()
        body, pos = smuggled + b"x" * (20000 - len(smuggled)), 0
        deadline = time.monotonic() + 20
        while pos < len(body) and time.monotonic() < deadline:
            r = c.responses.get(sid)
            if r and (r["ended"] or r["reset"] is not None):
                break
            window = min(c.conn.local_flow_control_window(sid), 4000)
            if window <= 0:
                c.pump(1)
                continue
            c.conn.send_data(sid, body[pos:pos + window],
                             end_stream=pos + window >= len(body))
            c.flush()
            pos += window
        r = c.wait(sid)
        c.close()
        assert r and r["headers"] and r["headers"][":status"] == "200" and \
            r["body"] == b"ok", (r, s.log()[-3000:])
        assert wait_until(lambda: len(seen) == 1, 5), seen
        assert seen[0][1:] == (0, 0, False), seen

        rows = [  # path, content-length, DATA frames (the last ends the stream)
            ("/in/", "20000", [smuggled + b"x" * 963]),            # 413 at once
            ("/in/", "3000", [smuggled + b"x" * 963]),             # 400: short
            ("/ssiu/", "3000", [b"z" * 3000]),
        ]
        for path, length, pieces in rows:
            del seen[:]
            c = raw_conn(s)
            extra = [("content-length", length)] if length else []
            c.send(frame(HEADERS, END_HEADERS, 1,
                         request_block(path, "POST", extra)))
            for i, piece in enumerate(pieces):
                c.send(frame(DATA, END_STREAM if i == len(pieces) - 1 else 0,
                             1, piece))
            headers, body, _ = response_of(c, 1)
            c.sock.close()
            case = (path, length)
            assert headers.get(b":status") == b"200", (case, s.log())
            assert body == (b"AokB" if path == "/ssiu/" else b"ok"), case
            # the answer may go out before the backend's records are in
            assert wait_until(lambda: len(seen) == (2 if path == "/ssiu/" else 1), 5), seen
            for line, got, after, short in seen:
                assert after == 0 and not short, (case, seen)
                if not line.startswith(b"POST /page"):
                    assert got == 0, (case, seen)
        assert s.quit() == 0
        assert_clean_log(s)
    finally:
        stop.set()
        s.kill()


def lazy_backend():
    """An HTTP/1.1 backend that takes nothing for two seconds, then reads
    the body of its length and answers with the body's SHA-256."""

    def serve(c, stop):
        try:
            c.settimeout(20)
            stop.wait(2)
            head = read_request(c)
            if head is None:
                return
            head, _, body = head.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                chunk = c.recv(65536)
                if not chunk:
                    return
                body += chunk
            digest = hashlib.sha256(body).hexdigest().encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                      % len(digest) + digest)
        except OSError:
            pass
        finally:
            c.close()

    return loopback_backend(serve, rcvbuf=4096)


def unbuffered_server(tarvo_bin, prefix, tarvo_env, method, port, send_timeout):
    """Bodies streamed to the backend at port through a small window, with a
    client body time-out of a second."""
    return Server(tarvo_bin, prefix, tarvo_env, method,
                  " client_body_buffer_size 1k; http2_body_preread_size 4k;"
                  " client_body_timeout 1s; client_max_body_size 0;"
                  " location /up/ { proxy_pass http://127.0.0.1:%d;"
                  " proxy_request_buffering off; proxy_read_timeout 30s;"
                  " proxy_send_timeout %s; }" % (port, send_timeout))


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_body_waits_for_a_slow_backend(tarvo_bin, prefix, tarvo_env,
                                                  method):
    """A client held back by the stream's window while the backend takes
    nothing is not late: no body time-out, and the body arrives whole."""
    port, stop = lazy_backend()
    s = unbuffered_server(tarvo_bin, prefix, tarvo_env, method, port, "30s")
    try:
        body = os.urandom(3 << 20)
        c = Client(s.port)
        assert c.pump(5)  # the server's settings, acknowledged before the body
        sid = c.request("/up/lazy", "POST", body)
        r = c.wait(sid, 30)
        assert r and r["headers"] and r["headers"][":status"] == "200", (r, s.log())
        assert r["body"] == hashlib.sha256(body).hexdigest().encode()
        c.close()
        assert "client timed out" not in s.log()
    finally:
        stop.set()
        s.kill()


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_body_to_a_backend_that_takes_nothing_times_out(
        tarvo_bin, prefix, tarvo_env, method):
    """The send time-out runs from the last write to the backend: the
    client's shorter body time-out, which fires again and again while the
    stream's window stays shut, must not start it anew, so the request
    ends with 504 once proxy_send_timeout has passed."""
    port, stop = loopback_backend(lambda c, stop: (stop.wait(30), c.close()),
                                  rcvbuf=4096)
    s = unbuffered_server(tarvo_bin, prefix, tarvo_env, method, port, "2s")
    try:
        body = os.urandom(16 << 20)
        c = Client(s.port)
        assert c.pump(5)
        start = time.monotonic()
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                  (":authority", "localhost"),
                                  (":path", "/up/never"),
                                  ("content-length", str(len(body)))])
        c.flush()
        # then what the window lets through
        pos = 0
        deadline = start + 20
        r = None
        while time.monotonic() < deadline:
            r = c.responses.get(sid)
            if r and (r["ended"] or r["reset"] is not None):
                break
            window = min(c.conn.local_flow_control_window(sid),
                         c.conn.max_outbound_frame_size)
            if window > 0 and pos < len(body):
                c.conn.send_data(sid, body[pos:pos + window])
                pos += window
                c.flush()
            else:
                c.pump(0.5)
        elapsed = time.monotonic() - start
        assert r and r["headers"] and r["headers"][":status"] == "504", \
            (r, elapsed, s.log())
        assert elapsed < 10, elapsed
        assert "upstream timed out" in s.log()
        c.close()
    finally:
        stop.set()
        s.kill()


@pytest.mark.parametrize("method", METHODS)
def test_stream_over_the_limit_is_refused(h2server, method):
    s = h2server(method)
    c = raw_conn(s)
    blk = request_block("/echo", "POST", [("content-length", "3")])
    # 128 streams wait for their bodies; the 129th is refused
    c.send(b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, blk)
                    for i in range(129)))
    frames = c.frames_until(RST_STREAM, 10)
    assert frames[-1][0] == RST_STREAM and frames[-1][2] == 257, frames
    assert struct.unpack(">I", frames[-1][3])[0] == REFUSED_STREAM
    assert wait_until(lambda: "concurrent streams exceeded 128" in s.log())

    # the waiting streams still get their bodies and answers
    c.send(b"".join(frame(DATA, END_STREAM, 2 * i + 1, b"abc")
                    for i in range(128)))
    done = set()
    deadline = time.monotonic() + 20
    while len(done) < 128 and time.monotonic() < deadline:
        f = c.next_frame(deadline - time.monotonic())
        if f is None:
            break
        if f[0] == DATA and f[1] & END_STREAM:
            assert f[3] == b"abc"
            done.add(f[2])
    assert len(done) == 128
    c.close()

    # past the larger of the limit and 100 refusals the connection ends
    c = raw_conn(s)
    c.send(b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, blk)
                    for i in range(128 + 130)))
    last, code, _ = c.goaway(10)
    # ENHANCE_YOUR_CALM: the client is told why
    assert code == 11 and last == 2 * (128 + 129) + 1, (last, code)
    assert wait_until(lambda: "client sent too many refused streams"
                      in s.log())
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_large_header_block_uses_continuation(h2server, method):
    s = h2server(method)
    c = raw_conn(s)
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block("/long")))
    headers, _, frames = response_of(c, 1)
    kinds = [(f[0], f[1] & END_HEADERS) for f in frames
             if f[0] in (HEADERS, CONTINUATION)]
    assert kinds[0] == (HEADERS, 0)
    assert kinds[1:] == [(CONTINUATION, 0)] * (len(kinds) - 2) + \
        [(CONTINUATION, END_HEADERS)]
    assert all(len(f[3]) <= 16384 for f in frames)
    assert headers[b":status"] == b"302"
    assert headers[b"location"].endswith(LONG_TARGET.encode())
    c.close()


# (extra pairs or a whole block, expected status or None for a reset)
REQUEST_CASES = [
    ("host-only", block([(":method", "GET"), (":scheme", "http"),
                         (":path", "/show"), ("host", "h.test")]), b"200",
     b"host=h.test"),
    ("no-host", block([(":method", "GET"), (":scheme", "http"),
                       (":path", "/show")]), b"400",
     "client sent neither \":authority\" nor \"Host\" header"),
    ("cookies", request_block("/show", extra=[("cookie", "a=1"),
                                              ("cookie", "b=2")]),
     b"200", b"cookie=a=1; b=2"),
    ("path-first", block([(":path", "/show"), (":method", "GET"),
                          (":scheme", "http"), (":authority", "x")]),
     b"200", b"host=x"),
    # more request headers than the stream's first part of the list holds:
    # the ones in later parts are found, and so is the Host header made
    # of ":authority" after them
    ("many-headers", request_block(
        "/many", extra=[("x-h%d" % i, "v%d" % i) for i in range(30)]),
     b"200", b"v0,v19,v20,v29,localhost"),
    ("many-then-host", block(
        [(":method", "GET"), (":scheme", "http"), (":path", "/many")]
        + [("x-h%d" % i, "v%d" % i) for i in range(30)]
        + [("host", "h.many")]), b"200", b"v0,v19,v20,v29,h.many"),
    ("out-of-order", block([(":method", "GET"), (":scheme", "http"),
                            (":path", "/show"), ("x-a", "1"),
                            (":authority", "x")]), b"400",
     "client sent out of order pseudo-headers"),
    ("connection", request_block(extra=[("connection", "close")]), b"400",
     "client sent \"Connection\" header"),
    ("te-trailers", request_block(extra=[("te", "Trailers")]), b"200",
     b"small file"),
    ("te-other", request_block(extra=[("te", "gzip")]), b"400",
     "client sent invalid \"TE\" header"),
    ("upper-name", request_block(extra=[("X-Up", "1")]), b"400",
     "client sent invalid header name: \"X-Up\""),
    ("bad-value", request_block(extra=[("x-a", "a\nb")]), b"400",
     "with invalid value"),
    # a literal value under a name from the static table is still scanned
    ("static-name-bad-value", request_block(extra=[("user-agent", "a\rb")]),
     b"400", "with invalid value"),
    # values are scanned a word at a time: a bad byte in a later word or in
    # the tail after the words, and bytes that differ from CR, LF or NUL in
    # one bit only, which must pass
    ("cr-third-word", request_block(extra=[("x-a", "0123456789abcdef\rz")]),
     b"400", "with invalid value"),
    ("nul-in-tail", request_block(extra=[("x-a", b"0123456789\x00")]),
     b"400", "with invalid value"),
    ("near-misses", request_block(
        extra=[("x-a", b"\x8a\x8d\x80\x0b\x0c\x0e\x01\x09" * 3 + b"x")]),
     b"200", b"small file"),
    ("underscore-name", request_block(extra=[("x_u", "1")]), b"200",
     "client sent invalid header: \"x_u\""),
    ("high-byte-name", request_block(extra=[(b"x\xe9", "1")]), b"200",
     b"small file"),
    ("no-method", block([(":scheme", "http"), (":authority", "x"),
                         (":path", "/"), ("x-a", "1")]), b"400",
     "client sent no :method header"),
    ("dup-path", block([(":method", "GET"), (":scheme", "http"),
                        (":path", "/"), (":path", "/")]), b"400",
     "client sent duplicate :path header"),
    ("unknown-pseudo", request_block(extra=[]) + block([(":foo", "x")]),
     b"400", "client sent unknown pseudo-header \":foo\""),
    ("trace", request_block("/", "TRACE"), b"405",
     "client sent TRACE method"),
    ("bad-method", request_block("/", "get"), b"400",
     "client sent invalid method: \"get\""),
    ("length-no-body", request_block("/echo", "POST",
                                     [("content-length", "5")]), b"400",
     "client prematurely closed stream"),
]


@pytest.mark.parametrize("method", METHODS)
def test_request_construction(h2server, method):
    s = h2server(method)
    c = raw_conn(s)
    sid = 1
    for name, blk, status, expect in REQUEST_CASES:
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, blk))
        headers, body, _ = response_of(c, sid)
        assert headers.get(b":status") == status, name
        if isinstance(expect, bytes):
            assert expect in body, (name, body)
        else:
            assert wait_until(lambda: expect in s.log()), name
        sid += 2
    c.close()


# pairs a client's table serves again: each is sent twice, the second time
# as an index into the server's dynamic table, and must meet the same fate
REPEATED_PAIRS = [
    ("bad-value", [("x-a", "a\rb")], b"400", "with invalid value"),
    ("underscore", [("x_u", "1")], b"200",
     "client sent invalid header: \"x_u\""),
    ("plain", [("x-ok", "1")], b"200", b"small file"),
    # pseudo-headers are told apart by what their table entry learnt: an
    # unknown one (a literal name, then a dynamic entry), one from the
    # static table that no request carries, and one after a header
    ("unknown-pseudo", [(":foo", "x")], b"400",
     "client sent unknown pseudo-header \":foo\""),
    ("status-pseudo", [(":status", "200")], b"400",
     "client sent unknown pseudo-header \":status\""),
    ("late-pseudo", [("x-b", "1"), (":method", "GET")], b"400",
     "client sent out of order pseudo-headers"),
]


@pytest.mark.parametrize("method", METHODS)
def test_indexed_pairs_are_checked_as_literals(h2server, method):
    s = h2server(method)
    c = raw_conn(s)
    enc = hpack.Encoder()
    sid = 1
    for name, extra, status, expect in REPEATED_PAIRS:
        for n in (1, 2):
            blk = enc.encode([(":method", "GET"), (":scheme", "http"),
                              (":authority", "localhost"),
                              (":path", "/small.txt")] + extra)
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, blk))
            headers, body, _ = response_of(c, sid)
            assert headers.get(b":status") == status, (name, n)
            if isinstance(expect, bytes):
                assert expect in body, (name, n, body)
            else:
                assert wait_until(lambda: s.log().count(expect) == n), \
                    (name, n)
            sid += 2
    # a Host header from the table still reaches its handler
    for n in (1, 2):
        blk = enc.encode([(":method", "GET"), (":scheme", "http"),
                          (":path", "/show"), ("host", "h.test")])
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, blk))
        headers, body, _ = response_of(c, sid)
        assert headers.get(b":status") == b"200", n
        assert b"host=h.test" in body, (n, body)
        sid += 2
    # an ":authority" from the table gives the host it gave as a literal
    for authority, status, host in AUTHORITIES:
        for n in (1, 2):
            blk = enc.encode([(":method", "GET"), (":scheme", "http"),
                              (":authority", authority), (":path", "/show")])
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, blk))
            headers, body, _ = response_of(c, sid)
            assert headers.get(b":status") == status, (authority, n)
            if host:
                assert body.endswith(b"host=" + host), (authority, n, body)
            sid += 2
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_recycled_table_entries_forget_their_header_handler(h2server, method):
    """A table entry remembers the request-header handler of its name; the
    record of an evicted entry, taken again for another name, must not run
    the handler of the name it held before."""
    s = h2server(method)
    c = raw_conn(s)
    enc = hpack.Encoder()
    quiet = hpack.NeverIndexedHeaderTuple

    def fetch(sid, pairs):
        blk = enc.encode([(":method", "GET"), (":scheme", "http")] + pairs)
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, blk))
        headers, body, _ = response_of(c, sid)
        return headers.get(b":status"), body

    # two entries: ":path /show", then "host h.test" with its handler
    for sid in (1, 3):
        assert fetch(sid, [(":path", "/show"), ("host", "h.test")]) == \
            (b"200", b"cookie= host=h.test")
    # one entry of almost the whole table evicts both
    assert fetch(5, [quiet(":authority", "localhost"),
                     quiet(":path", "/show"), ("x-fill", "a" * 4000)]) == \
        (b"200", b"cookie= host=localhost")
    # the two records come back for two names without a handler, the second
    # the one "host" held; sent as literals, then from the table
    for sid in (7, 9):
        assert fetch(sid, [quiet(":authority", "localhost"),
                           quiet(":path", "/show"), ("x-a", "1"),
                           ("x-b", "2")]) == \
            (b"200", b"cookie= host=localhost"), sid
    c.close()


# (":authority", status, $host)
AUTHORITIES = [
    ("a.test", b"200", b"a.test"),
    ("b.test:8080", b"200", b"b.test"),
    ("c.test.:81", b"200", b"c.test"),
    ("D.Test:82", b"200", b"d.test"),
    ("e..test", b"400", None),
    ("f.test:65536", b"400", None),
    ("[::1]:83", b"200", b"[::1]"),
]


@pytest.mark.parametrize("method", ["select", "poll", "iocp"])
def test_client_reset_and_quit_under_traffic(h2server, method):
    s = h2server(method)
    s.log_checked = True
    # a client that never reads: the stream waits for window, the server
    # does not spin, and a reset ends the request
    c = raw_conn(s)
    c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                 request_block("/f40000")))
    headers, _, _ = response_of(c, 1, 2)
    c.send(frame(RST_STREAM, 0, 1, struct.pack(">I", 8)))
    assert wait_until(lambda: "client canceled stream 1" in s.log())

    # a half-closed client still gets its answer
    c2 = raw_conn(s)
    c2.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                  request_block("/small.txt")))
    c2.sock.shutdown(socket.SHUT_WR)
    _, body, _ = response_of(c2, 1)
    assert body == b"small file\n"

    # quit with a stream in flight: GOAWAY, then the server exits
    c3 = raw_conn(s)
    c3.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
    c3.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                  request_block("/f40000")))
    response_of(c3, 1, 1)
    proc = subprocess.Popen([s.bin, "-p", f"{s.prefix}/", "-s", "quit"],
                            cwd=str(s.prefix), env=s.env)
    assert proc.wait(timeout=30) == 0
    frames = c3.frames_until(GOAWAY, 10)
    assert frames and frames[-1][0] == GOAWAY
    c3.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 40000)))
    c3.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535)))
    got = sum(len(f[3]) for f in c3.frames_until(255, 10) if f[0] == DATA)
    assert got == 40000
    assert s.popen.wait(timeout=30) == 0
    for x in (c, c2, c3):
        x.close()
    assert_clean_log(s)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("goaway", ["keepalive_time", "quit"])
def test_header_blocks_after_goaway_are_decoded(h2server, method, goaway):
    s = h2server(method, " keepalive_time 100ms;"
                 if goaway == "keepalive_time" else "")
    c = raw_conn(s)
    time.sleep(0.3)
    # stream 1 waits at a zero window while the GOAWAY comes; its block
    # leaves the decoder's table empty
    c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                 b"\x82\x86\x01\x09localhost\x04\x07/f40000"))
    frames = c.frames_until(HEADERS, 10)
    assert frames and frames[-1][0:3] == (HEADERS, END_HEADERS, 1), frames
    if goaway == "quit":
        proc = subprocess.Popen([s.bin, "-p", f"{s.prefix}/", "-s", "quit"],
                                cwd=str(s.prefix), env=s.env)
        assert proc.wait(timeout=30) == 0
    if all(f[0] != GOAWAY for f in frames):
        frames += c.frames_until(GOAWAY, 10)
    assert [f[3] for f in frames if f[0] == GOAWAY] == \
        [struct.pack(">II", 1, 0)], frames

    # a new stream whose block adds an entry, over HEADERS and
    # CONTINUATION; then blocks (one for stream 1, split too) that name
    # the entry: they decode only when the first block was decoded
    entry = b"\x40\x05x-pad" + b"\x10" + b"p" * 16
    c.send(frame(HEADERS, END_STREAM, 3, entry[:4])
           + frame(CONTINUATION, END_HEADERS, 3, entry[4:])
           + frame(HEADERS, END_STREAM, 1, b"\xbe")
           + frame(CONTINUATION, END_HEADERS, 1, b"\xbe")
           + frame(HEADERS, END_STREAM | END_HEADERS, 5, b"\xbe")
           + frame(PING, 0, 0, b"afterga!"))
    frames = c.frames_until(PING, 10)
    assert frames and frames[-1] == (PING, 1, 0, b"afterga!"), frames
    # the new streams are not served: nothing comes on them
    assert [f for f in frames if f[2] in (3, 5) or f[0] == GOAWAY] == []

    # the running stream still ends whole, and no other GOAWAY follows
    c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535)))
    _, body, frames = response_of(c, 1)
    assert body == (s.prefix / "html" / "f40000").read_bytes()
    assert frames[-1][0] == DATA and frames[-1][1] & END_STREAM
    rest = c.frames_until(GOAWAY, 3)
    assert all(f[0] != GOAWAY for f in rest), rest
    if goaway == "quit":
        assert s.popen.wait(timeout=30) == 0
    c.close()
    assert "CONTINUATION" not in s.log()


@pytest.mark.parametrize("method", METHODS)
def test_trailers_end_the_stream(h2server, method):
    libdir = os.environ.get("TARVO_TEST_LIBDIR")
    if not libdir:
        pytest.skip("TARVO_TEST_LIBDIR names the test libraries")
    s = h2server(method, " location /t { test_stream 3 10000;"
                 " test_stream_trailer X-Sum abc; }"
                 " location /u { test_stream 2 5; }",
                 module=os.path.join(libdir, "trv_test_stream.so"))
    c = raw_conn(s)
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block("/t")))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 3, request_block("/u")))
    frames = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (
            frames and frames[-1][0] == HEADERS and frames[-1][1] & 1):
        f = c.next_frame(deadline - time.monotonic())
        assert f is not None
        if f[2] == 1:
            frames.append(f)
    kinds = [(f[0], f[1] & END_STREAM) for f in frames]
    assert kinds[0] == (HEADERS, 0)
    assert kinds[-1] == (HEADERS, END_STREAM)
    assert all(k == (DATA, 0) for k in kinds[1:-1]), kinds
    assert sum(len(f[3]) for f in frames if f[0] == DATA) == 30000
    assert dict(hpack.Decoder().decode(frames[-1][3], raw=True)) == \
        {b"x-sum": b"abc"}

    # no length and no trailers: the last DATA frame ends the stream
    headers, body, frames = response_of(c, 3)
    assert body == b"aaaaabbbbb"
    assert b"content-length" not in headers
    assert frames[-1][0] == DATA and frames[-1][1] & END_STREAM
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_no_preread_refuses_bodies_before_settings_ack(h2server, method):
    s = h2server(method, " http2_body_preread_size 0;")
    c = s.connect()
    c.skip_server_preface()
    blk = request_block("/echo", "POST", [("content-length", "3")])
    c.send(frame(HEADERS, END_HEADERS, 1, blk))
    f = c.frames_until(RST_STREAM, 5)[-1]
    assert f[0] == RST_STREAM and f[2] == 1
    assert struct.unpack(">I", f[3])[0] == REFUSED_STREAM
    assert wait_until(lambda: "client sent stream with data before settings "
                      "were acknowledged" in s.log())

    # acknowledged: the stream's window opens when the body is read
    c.send(frame(SETTINGS, 0x1))
    c.send(frame(HEADERS, END_HEADERS, 3, blk))
    f = c.frames_until(WINDOW_UPDATE, 5)[-1]
    assert f[0] == WINDOW_UPDATE and f[2] == 3
    c.send(frame(DATA, END_STREAM, 3, b"abc"))
    headers, body, _ = response_of(c, 3)
    assert headers[b":status"] == b"200" and body == b"abc"
    c.close()
