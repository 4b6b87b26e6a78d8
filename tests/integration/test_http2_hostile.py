"""HTTP/2 against hostile and careless clients, in clear text and over TLS,
under select, poll and iocp: header blocks of a million tiny fields, a
SETTINGS flood against streams held at a zero window, an answer's head sent
while its body waits for the window, an empty answer that ends its stream
with its HEADERS and sends nothing after, frames on streams in every state,
HPACK decoding errors, a response header block encoded at every
request-path length around a pool boundary, send_timeout for a client
that stops reading under streams and for a stream held at a zero window,
and keepalive_timeout for a client that opens no stream."""

import socket
import ssl
import statistics
import struct
import time

import hpack
import pytest

from conftest import self_signed, wait_until
from test_http2_frames import (CONTINUATION, DATA, GOAWAY, HEADERS, PING,
                               PRIORITY, RST_STREAM, SETTINGS, WINDOW_UPDATE,
                               COMPRESSION_ERROR, ENHANCE_YOUR_CALM,
                               NO_ERROR, PROTOCOL_ERROR, Server, frame,
                               stop_and_check)
from test_http2_streams import request_backend

METHODS = ["select", "poll", "iocp"]
MODES = ["clear", "tls"]

END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
STREAM_CLOSED = 5

LOCATIONS = (
    " location / { root html; }"
    " location /empty { return 204; }"
    ' location /echo { client_body_buffer_size 1m; return 200 "$request_body"; }'
)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("cert")
    self_signed(d / "key.pem", d / "cert.pem")
    return (str(d / "cert.pem"), str(d / "key.pem"))


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env, cert):
    (prefix / "html" / "small.txt").write_bytes(b"small file\n")
    (prefix / "html" / "big.bin").write_bytes(bytes(range(256)) * 16384)
    started = []

    def start(method, mode, extra="", env=None):
        s = Server(tarvo_bin, prefix, env or tarvo_env, method,
                   LOCATIONS + extra, tls=cert if mode == "tls" else None)
        started.append(s)
        return s

    yield start

    for s in started:
        stop_and_check(s)


def conn_of(srv):
    c = srv.connect()
    c.skip_server_preface()
    c.send(frame(SETTINGS, ACK))
    return c


def conn_at_zero_window(srv):
    """A connection whose streams start with a window of 0."""
    c = srv.connect(preface=False)
    c.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
           + frame(SETTINGS, 0, 0, b"\0\4\0\0\0\0"))
    c.skip_server_preface()
    c.send(frame(SETTINGS, ACK))
    return c


def request_block(path="/small.txt", method="GET", extra=()):
    return hpack.Encoder().encode(
        [(":method", method), (":scheme", "http"),
         (":authority", "localhost"), (":path", path)] + list(extra))


def status_of(c, sid, limit=10.0):
    """The :status of a stream's answer, or ("reset", code)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        f = c.next_frame(deadline - time.monotonic())
        assert f is not None, "no answer on stream %d" % sid
        if f[2] != sid:
            continue
        if f[0] == RST_STREAM:
            return ("reset", struct.unpack(">I", f[3])[0])
        if f[0] == HEADERS:
            return dict(hpack.Decoder().decode(f[3]))[":status"]
    pytest.fail("no answer on stream %d" % sid)


def still_serves(srv):
    """Another client of the same worker gets its file."""
    c = conn_of(srv)
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block()))
    assert status_of(c, 1) == "200"
    c.close()


def goaway_in(buf):
    at = 0
    while at + 9 <= len(buf):
        if buf[at + 3] == GOAWAY:
            return True
        at += 9 + int.from_bytes(buf[at:at + 3], "big")
    return False


def send_collecting(c, data, chunk=16384, limit=30.0):
    """Sends as much of data as the server takes, reading what comes back
    as it goes (so that neither side blocks on a full buffer); stops at a
    GOAWAY or the end of the connection. Returns the bytes sent."""
    deadline = time.monotonic() + limit
    at = 0
    while at < len(data) and time.monotonic() < deadline:
        c.sock.settimeout(0.2)
        try:
            at += c.sock.send(data[at:at + chunk])
        except socket.timeout:
            pass
        except OSError:
            break
        c.sock.settimeout(0.001)
        try:
            got = c.sock.recv(1 << 20)
            if not got:
                c.eof = True
            c.buf += got
        except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            pass
        except OSError:
            c.eof = True
        if c.eof or goaway_in(c.buf):
            break
    return at


# header blocks of 1,000,000 one-byte representations: 0x90 is an indexed
# field (accept-encoding: gzip, deflate), 0x20 a table size update to 0
def tiny_fields(byte, split):
    # a size update is allowed only before the first field
    blk = (b"\x82\x86\x84" if byte == 0x90 else b"") + bytes([byte]) * 1000000
    if not split:
        return frame(HEADERS, END_HEADERS | END_STREAM, 1, blk)
    parts = [blk[i:i + 16384] for i in range(0, len(blk), 16384)]
    out = frame(HEADERS, END_STREAM, 1, parts[0])
    for i, p in enumerate(parts[1:], 1):
        out += frame(CONTINUATION, END_HEADERS if i == len(parts) - 1 else 0,
                     1, p)
    return out


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("byte, split, refused", [
    (0x90, True, False),
    (0x90, False, False),
    (0x20, True, False),
    (0x20, False, False),
    # a refused stream's block is decoded only for the table, and still
    # within the header limits
    (0x90, True, True),
], ids=["indexed-continuation", "indexed-one-frame",
        "size-update-continuation", "size-update-one-frame",
        "indexed-refused"])
def test_block_of_a_million_tiny_fields(server, method, mode, byte, split,
                                        refused):
    srv = server(method, mode, "http2_max_concurrent_streams 1;")
    c = conn_of(srv)
    data = tiny_fields(byte, split)
    if refused:
        # stream 1 waits for its body and holds the only stream slot
        c.send(frame(HEADERS, END_HEADERS, 1,
                     request_block("/echo", "POST", [("content-length", "9")])))
        data = retarget(data, 3)
    send_collecting(c, data)
    last, code, closed = c.goaway(10)
    assert code == ENHANCE_YOUR_CALM and closed
    c.close()
    assert wait_until(lambda: "client sent too large header" in srv.log())
    still_serves(srv)


def retarget(data, sid):
    """The same frames on another stream."""
    out, at = [], 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        out.append(data[at:at + 5] + struct.pack(">I", sid)
                   + data[at + 9:at + 9 + length])
        at += 9 + length
    return b"".join(out)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_settings_steps_do_not_hold_other_clients(server, method, mode):
    srv = server(method, mode)
    # 100 streams of a large file, all at a zero window
    attacker = conn_at_zero_window(srv)
    # the connection window is opened wide: only the streams' windows hold
    attacker.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 2**31 - 65536))
                  + b"".join(
        frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1,
              request_block("/big.bin")) for i in range(100)))
    heads = 0
    while heads < 100:
        f = attacker.next_frame()
        assert f is not None, heads
        heads += f[0] == HEADERS

    # then the window grows a byte at a time, 300 KB of SETTINGS
    steps = b"".join(frame(SETTINGS, 0, 0, b"\0\4" + struct.pack(">I", n))
                     for n in range(1, 20001))
    other = conn_of(srv)
    times = []
    at, sid = 0, 1
    while at < len(steps):
        n = send_collecting(attacker, steps[at:at + 30000], limit=5)
        at += max(n, 1)
        attacker.buf = b""
        start = time.monotonic()
        other.send(frame(HEADERS, END_HEADERS | END_STREAM, sid,
                         request_block()))
        assert status_of(other, sid) == "200"
        times.append(time.monotonic() - start)
        sid += 2
        if attacker.eof:
            break
    # the middle of the waits: a loaded machine may stall any single one
    assert statistics.median(times) < 0.1, times
    other.close()
    attacker.close()


@pytest.mark.parametrize("method", METHODS)
def test_a_body_in_tiny_frames_is_not_a_flood(server, method):
    # a 4 MB body in DATA frames of 4 bytes: more than 8 MB of frames, and
    # still all of it the body the client asked for
    srv = server(method, "clear", " location /tiny/ { alias html/; http2_chunk_size 4; output_buffers 1 4k; }")
    c = srv.connect(preface=False)
    c.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
           + frame(SETTINGS, 0, 0, b"\0\4" + struct.pack(">I", 2**31 - 1)))
    c.skip_server_preface()
    c.send(frame(SETTINGS, ACK)
           + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 2**31 - 65536))
           + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/tiny/big.bin")))
    body, frames, buf, done = 0, 0, c.buf, False
    deadline = time.monotonic() + 60
    c.sock.settimeout(10)
    while not done and time.monotonic() < deadline:
        chunk = c.sock.recv(1 << 20)
        assert chunk, (body, frames)
        buf += chunk
        at = 0
        while at + 9 <= len(buf):
            length = int.from_bytes(buf[at:at + 3], "big")
            if at + 9 + length > len(buf):
                break
            kind, flags = buf[at + 3], buf[at + 4]
            assert kind != GOAWAY, (body, frames, buf[at:at + 17])
            if kind == DATA:
                body += length
                frames += 1
                done = bool(flags & END_STREAM)
                if frames % 100000 == 0:
                    # the flood check runs when the client sends
                    c.send(frame(PING, 0, 0, b"12345678"))
            at += 9 + length
        buf = buf[at:]
    assert (body, frames) == (4 * 1024 * 1024, 1024 * 1024)
    # and the connection goes on
    c.buf = buf
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block()))
    assert status_of(c, 3) == "200"
    c.close()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_answer_head_goes_out_while_its_body_waits_for_the_window(
        server, method, mode):
    # at a stream window of 0 only the HEADERS can be sent: they must not wait
    # (in a TLS record) for the DATA that only the client's update lets out
    srv = server(method, mode)
    c = conn_at_zero_window(srv)
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block()))
    assert status_of(c, 1) == "200"
    c.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 100)))
    frames = c.frames_until(DATA)
    assert frames and frames[-1][:4] == (DATA, END_STREAM, 1,
                                         b"small file\n"), frames
    c.close()


def empty_backend():
    """An HTTP/1.1 backend that answers with an empty body of length 0, or
    with "ok" for a path that ends in /ok."""

    def answer(c, head, stop):
        body = b"ok" if head.split(b" ")[1].endswith(b"/ok") else b""
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body)

    return request_backend(answer)


# (path, method, header blocks, body); an empty body ends the stream with
# the HEADERS, and no frame may follow
EMPTY_ANSWERS = [
    ("/zero.txt", "GET", 1, b""),
    ("/r0", "GET", 1, b""),
    ("/up/empty", "GET", 1, b""),
    ("/upu/empty", "GET", 1, b""),
    ("/r0t", "GET", 2, b""),
    ("/small.txt", "HEAD", 1, b""),
    ("/small.txt", "GET", 1, b"small file\n"),
    ("/up/ok", "GET", 1, b"ok"),
    ("/upu/ok", "GET", 1, b"ok"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_empty_answer_sends_nothing_after_end_stream(server, method, mode,
                                                      prefix):
    (prefix / "html" / "zero.txt").write_bytes(b"")
    port, stop = empty_backend()
    try:
        srv = server(method, mode,
                     ' location = /r0 { return 200 ""; }'
                     ' location = /r0t { add_trailer x-t v; return 200 ""; }'
                     " location /up/ { proxy_pass http://127.0.0.1:%d; }"
                     " location /upu/ { proxy_pass http://127.0.0.1:%d;"
                     " proxy_buffering off; }" % (port, port))
        c = conn_of(srv)
        frames = {}
        ended = set()

        def collect(until, limit):
            deadline = time.monotonic() + limit
            while not until() and time.monotonic() < deadline:
                f = c.next_frame(min(0.5, deadline - time.monotonic()))
                if f is None:
                    continue
                frames.setdefault(f[2], []).append(f)
                if f[0] == RST_STREAM or \
                        (f[0] in (HEADERS, DATA) and f[1] & END_STREAM):
                    ended.add(f[2])

        # one stream at a time, then all of them in one read
        rows = len(EMPTY_ANSWERS)
        for i, (path, how, _, _) in enumerate(EMPTY_ANSWERS):
            sid = 1 + 2 * i
            c.send(frame(HEADERS, END_HEADERS | END_STREAM, sid,
                         request_block(path, how)))
            collect(lambda: sid in ended, 10)
        c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM,
                              1 + 2 * (rows + i), request_block(path, how))
                        for i, (path, how, _, _) in enumerate(EMPTY_ANSWERS)))
        collect(lambda: len(ended) == 2 * rows, 10)
        # a frame sent after the end of a stream comes with it or just after
        collect(lambda: False, 0.5)
        c.close()

        wrong = []
        for i in range(2 * rows):
            path, how, blocks, body = EMPTY_ANSWERS[i % rows]
            got = frames.get(1 + 2 * i, [])
            kinds = [(f[0], f[1] & END_STREAM) for f in got]
            want = [(HEADERS, 0)] * (blocks - 1) + [(HEADERS, END_STREAM)]
            if body:
                # an unbuffered answer may learn its end after its data
                want = [(HEADERS, 0)] + [(DATA, 0)] * (len(kinds) - 2) \
                    + [(DATA, END_STREAM)]
            data = b"".join(f[3] for f in got if f[0] == DATA)
            if kinds != want or data != body:
                wrong.append((i >= rows, path, how, kinds, data))
        assert not wrong
        assert "output on closed stream" not in srv.log()
    finally:
        stop.set()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_frames_on_streams_in_each_state(server, method, mode):
    srv = server(method, mode)
    ping = frame(PING, 0, 0, b"still ok")

    def connection_error(data, code, line):
        c = conn_of(srv)
        c.send(data)
        last, got, closed = c.goaway()
        assert (got, closed) == (code, True), data
        c.close()
        assert wait_until(lambda: line in srv.log()), line

    def answered(c):
        c.send(ping)
        frames = c.frames_until(PING)
        assert frames and frames[-1][0:4] == (PING, 1, 0, b"still ok"), \
            frames
        assert all(f[0] != GOAWAY for f in frames), frames
        return frames

    # idle streams: nothing but HEADERS and PRIORITY may name them
    for data, line in [
        (frame(DATA, 0, 1, b"abc"), "client sent DATA frame for idle stream 1"),
        (frame(DATA, END_STREAM, 2, b""),
         "client sent DATA frame for idle stream 2"),
        (frame(RST_STREAM, 0, 1, b"\0\0\0\x08"),
         "client sent RST_STREAM frame for idle stream 1"),
        (frame(WINDOW_UPDATE, 0, 5, b"\0\0\1\0"),
         "client sent WINDOW_UPDATE frame for idle stream 5"),
        # past the last stream opened is idle too
        (frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block())
         + frame(DATA, 0, 3, b"abc"),
         "client sent DATA frame for idle stream 3"),
    ]:
        connection_error(data, PROTOCOL_ERROR, line)

    c = conn_of(srv)
    c.send(frame(PRIORITY, 0, 9, b"\0\0\0\0\x20"))
    answered(c)

    # half-closed by the client (END_STREAM), then closed: DATA is
    # STREAM_CLOSED for that stream only
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 11, request_block()))
    assert status_of(c, 11) == "200"
    c.send(frame(DATA, 0, 11, b"late"))
    assert status_of(c, 11) == ("reset", STREAM_CLOSED)
    answered(c)

    # closed by the client's RST_STREAM (while its answer still goes out):
    # the same
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 13,
                 request_block("/big.bin"))
           + frame(RST_STREAM, 0, 13, b"\0\0\0\x08")
           + frame(DATA, END_STREAM, 13, b"abc"))
    deadline = time.monotonic() + 10
    while True:
        f = c.next_frame(deadline - time.monotonic())
        assert f is not None, "no reset of stream 13"
        if f[0] == RST_STREAM and f[2] == 13:
            assert struct.unpack(">I", f[3])[0] == STREAM_CLOSED
            break
    answered(c)

    # WINDOW_UPDATE and RST_STREAM may cross the end of a stream: ignored
    c.send(frame(WINDOW_UPDATE, 0, 11, b"\0\0\1\0")
           + frame(RST_STREAM, 0, 11, b"\0\0\0\x08"))
    frames = answered(c)
    assert not [f for f in frames if f[0] == RST_STREAM], frames

    # a stream the server reset (answered before its body came): the body
    # that crossed the reset is ignored
    c.send(frame(HEADERS, END_HEADERS, 15,
                 request_block("/empty", "POST", [("content-length", "3")])))
    assert status_of(c, 15) == "204"
    frames = c.frames_until(RST_STREAM)
    assert frames and frames[-1][0] == RST_STREAM and frames[-1][2] == 15
    assert struct.unpack(">I", frames[-1][3])[0] == 0
    c.send(frame(DATA, END_STREAM, 15, b"abc"))
    frames = answered(c)
    assert not [f for f in frames if f[0] == RST_STREAM], frames
    c.close()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_hpack_decoding_errors(server, method, mode):
    srv = server(method, mode)
    lit = b"\x00\x01x"  # a literal without indexing, name "x" ...
    # (block, info line); every one ends the connection with
    # COMPRESSION_ERROR
    cases = [
        # a size update after a field
        (request_block() + b"\x20", "client sent table size update after a "
         "header field"),
        (b"\x82\x3f\xe1\x1f", "client sent table size update after a "
         "header field"),
        # "a" (5 bits) and 11 bits of padding
        (lit + b"\x82\x1f\xff", "client sent invalid encoded header field"),
        # "a" and 3 + 16 bits of padding
        (lit + b"\x83\x1f\xff\xff", "client sent invalid encoded header field"),
        # padding that is not all ones
        (lit + b"\x81\x18", "client sent invalid encoded header field"),
    ]
    for blk, line in cases:
        c = conn_of(srv)
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, blk))
        last, code, closed = c.goaway()
        assert (code, closed) == (COMPRESSION_ERROR, True), blk
        c.close()
        assert wait_until(lambda: line in srv.log()), line

    # what stays valid: size updates at the start, padding up to 7 bits
    c = conn_of(srv)
    sid = 1
    for blk in [b"\x20\x3f\xe1\x1f" + request_block(),
                # "aaaaa" is Huffman-coded with 7 bits of padding
                request_block(extra=[("x-a", "aaaaa")])]:
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, sid, blk))
        assert status_of(c, sid) == "200", blk
        sid += 2
    c.close()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_response_headers_at_every_path_length(server, method, mode):
    # the response header block of "return 204" is encoded in the request's
    # pool after the path: these lengths once put the Huffman scratch area
    # past the end of its allocation
    srv = server(method, mode)
    c = conn_of(srv)
    sid = 1
    for n in range(430, 480):
        path = "/empty?" + "p" * (n - len("/empty?"))
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, sid,
                     hpack.Encoder().encode(
                         [(":method", "GET"), (":scheme", "http"),
                          (":authority", "localhost"), (":path", path)],
                         huffman=False)))
        assert status_of(c, sid) == "204", n
        sid += 2
    c.close()


def worker_rss(srv):
    """The resident kilobytes of the one worker process."""
    from conftest import proc_children
    (pid,) = proc_children(srv.popen.pid)
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    pytest.fail("no VmRSS")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_streams_at_a_zero_window_hold_little_memory(server, method, mode,
                                                    tarvo_env):
    # the sanitizer's quarantine keeps freed memory resident on purpose:
    # without it the worker's size is what the server holds
    env = dict(tarvo_env)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + \
        ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    srv = server(method, mode, env=env)
    # warm up: the worker's first connections and requests allocate what
    # it keeps for good
    still_serves(srv)
    conns = []
    for _ in range(8):
        conns.append(conn_at_zero_window(srv))
    try:
        zero_window_streams(srv, conns)
    finally:
        # open streams would hold up the graceful quit
        for c in conns:
            c.close()


def zero_window_streams(srv, conns):
    before = worker_rss(srv)
    # 1,000 streams of a 4 MB file that the client lets send nothing
    for c in conns:
        c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1,
                              request_block("/big.bin"))
                        for i in range(125)))
    for c in conns:
        heads = 0
        while heads < 125:
            f = c.next_frame(20)
            assert f is not None, heads
            assert f[0] != DATA, f
            heads += f[0] == HEADERS
    grown = worker_rss(srv) - before
    assert grown < 16 * 1024, grown


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_client_that_stops_reading_under_streams(server, method, mode):
    # ten answers of 4 MB in flight and a client that reads none of them:
    # once the socket buffers are full nothing moves, and send_timeout
    # ends the connection, not sooner
    srv = server(method, mode, " send_timeout 1s;")
    c = conn_of(srv)
    # the windows are wide open: only the unread socket holds the answers
    c.send(frame(SETTINGS, 0, 0, b"\0\4\x7f\xff\xff\xff")
           + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)))
    start = time.monotonic()
    c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1,
                          request_block("/big.bin"))
                    for i in range(10)))
    assert wait_until(lambda: "client timed out" in srv.log(), 15), srv.log()
    assert time.monotonic() - start >= 0.9
    # what the buffers held is readable, then the connection is closed
    deadline = time.monotonic() + 20
    while not c.eof and time.monotonic() < deadline:
        c.buf = b""
        c.next_frame(1)
    assert c.eof
    c.close()
    still_serves(srv)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_stream_at_a_zero_window_ends_after_send_timeout(server, method,
                                                         mode):
    # stream 1 never gets window: it is reset after send_timeout, while
    # the streams given window before and after it are served on the same
    # connection
    srv = server(method, mode, " send_timeout 2s;")
    c = conn_at_zero_window(srv)
    start = time.monotonic()
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                 request_block("/big.bin")))
    assert status_of(c, 1) == "200"

    def served(sid):
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, sid, request_block())
               + frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", 100)))
        frames = [f for f in c.frames_until(DATA) if f[2] == sid]
        assert frames and frames[-1][:4] == (DATA, END_STREAM, sid,
                                             b"small file\n"), frames

    served(3)
    assert time.monotonic() - start < 1.5
    reset = None
    while reset is None and time.monotonic() - start < 15:
        f = c.next_frame(1)
        if f and f[2] == 1:
            assert f[0] == RST_STREAM, f
            reset = time.monotonic() - start
    assert reset is not None and reset >= 1.9, reset
    assert wait_until(lambda: "client timed out" in srv.log(), 5)
    served(5)
    c.close()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
def test_connection_without_streams_ends_after_keepalive_timeout(
        server, method, mode):
    # the header time-out is long: only keepalive_timeout can end it
    srv = server(method, mode,
                 " keepalive_timeout 1s; client_header_timeout 30s;")
    c = srv.connect()
    c.skip_server_preface()
    start = time.monotonic()
    last, code, closed = c.goaway(limit=6)
    assert (last, code, closed) == (0, NO_ERROR, True)
    assert 0.5 < time.monotonic() - start < 4
    c.close()
