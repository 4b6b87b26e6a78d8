"""TLS records as the network cuts them.  A client that builds its records
itself (python's ssl over memory buffers) decides which bytes go into which
TCP segment and pauses between segments: records split across segments
(inside the record header too), several records or requests in one
segment, a record whose rest comes later, the peer's close_notify or
half-close after a request, and large request bodies, over HTTP/1.1 and
HTTP/2 under select, poll and iocp; and an HTTP/2 response whose header is
made while the request is read but whose body comes later.  The server
reads a socket again only while something may wait there, so each case
checks that nothing is left unread and no answer is late."""

import os
import re
import socket
import ssl
import threading
import time

import pytest
from hpack import Decoder

from conftest import self_signed, wait_until, write_conf
from http_server import free_port
from test_http2_frames import (DATA, GOAWAY, HEADERS, PING, PREFACE,
                               SETTINGS, WINDOW_UPDATE, frame)

METHODS = ["select", "poll", "iocp"]

PAUSE = 0.2


@pytest.fixture
def server(tarvo_bin, prefix, start_tarvo):
    """One worker with an HTTP/1.1 port (PUT allowed under /dav/) and an
    HTTP/2 port, both over TLS; returns (h1 port, h2 port, server)."""
    self_signed(prefix / "conf" / "t.key", prefix / "conf" / "t.pem")
    (prefix / "html" / "1k").write_bytes(os.urandom(1024))
    (prefix / "html" / "dav").mkdir()

    def start(method):
        h1, h2 = free_port(), free_port()
        tls = "ssl_certificate t.pem; ssl_certificate_key t.key;"
        write_conf(
            prefix,
            "worker_processes 1;\nerror_log logs/error.log info;\n"
            f"events {{ use {method}; }}\n"
            "http {\n client_max_body_size 16m;\n"
            f" server {{ listen 127.0.0.1:{h1} ssl; root html; {tls}\n"
            "  location /dav/ { dav_methods put; } }\n"
            f" server {{ listen 127.0.0.1:{h2} ssl; http2 on; root html;"
            f" {tls} }}\n}}\n")
        running = start_tarvo()
        assert running.wait_workers(1), running.log()
        assert wait_until(lambda: connectable(h1) and connectable(h2), 20)
        return h1, h2, running

    return start


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def check_log(running):
    log = running.log()
    assert "[alert]" not in log and "[crit]" not in log, log


class Peer:
    """A TLS client whose records are made in memory and sent as told."""

    def __init__(self, port, alpn, rcvbuf=0):
        self.sock = socket.socket()
        if rcvbuf:
            # before the connect, so that the window stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols([alpn])
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing,
                                server_hostname="localhost")
        self.got = b""
        self.eof = False
        for _ in range(100):
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                data = self.sock.recv(65536)
                assert data, "the server closed during the handshake"
                self.incoming.write(data)
        self.sock.sendall(self.outgoing.read())
        assert self.tls.selected_alpn_protocol() == alpn

    def record(self, data):
        """The bytes of one record carrying data."""
        assert len(data) <= 16384
        self.tls.write(data)
        return self.outgoing.read()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        return self.outgoing.read()

    def send(self, pieces):
        """Sends each piece as its own segment, with a pause before the
        next."""
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(PAUSE)
            self.sock.sendall(piece)

    def read_until(self, done, limit=10.0):
        """Reads until done(everything read so far), the end of the
        connection or the time limit."""
        deadline = time.monotonic() + limit
        while not done(self.got) and not self.eof:
            try:
                chunk = self.tls.read(65536)
                if not chunk:
                    self.eof = True
                    break
                self.got += chunk
                continue
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                self.eof = True
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                data = b""
            if data:
                self.incoming.write(data)
            else:
                self.incoming.write_eof()
        return self.got

    def close(self):
        self.sock.close()


def responses(data):
    """The complete HTTP/1.1 responses in data: [(status, body)]."""
    found = []
    while True:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return found
        m = re.search(rb"(?im)^content-length: *(\d+)", head)
        length = int(m.group(1)) if m else 0
        if len(rest) < length:
            return found
        found.append((int(head.split()[1]), rest[:length]))
        data = rest[length:]


def get(path="/1k"):
    return b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode()


def record_pair(peer):
    return peer.record(get()), peer.record(get())


# How a client may cut its requests: (name, the segments made of fresh
# records, the number of requests).  Records are made when a case is sent,
# as their order on the connection is fixed.
SPLIT_CASES = [
    ("record split in its body",
     lambda p: (lambda r: ([r[:7], r[7:]], 1))(p.record(get()))),
    ("record split in its header",
     lambda p: (lambda r: ([r[:3], r[3:]], 1))(p.record(get()))),
    ("record split byte by byte",
     lambda p: (lambda r: ([r[:1], r[1:2], r[2:]], 1))(p.record(get()))),
    ("two requests in one record",
     lambda p: ([p.record(get() + get())], 2)),
    ("two records in one segment",
     lambda p: ([b"".join(record_pair(p))], 2)),
    ("a record and a half",
     lambda p: (lambda a, b: ([a + b[:9], b[9:]], 2))(*record_pair(p))),
    ("a head over three records",
     lambda p: ([p.record(x) for x in (b"GET /1k HT", b"TP/1.1\r\nHost: loc",
                                       b"alhost\r\n\r\n")], 1)),
]


@pytest.mark.parametrize("method", METHODS)
def test_http1_records_cut_anywhere(server, prefix, method):
    h1, _, running = server(method)
    body = (prefix / "html" / "1k").read_bytes()
    peer = Peer(h1, "http/1.1")
    # one connection takes every case in turn: what one leaves unread
    # would show as a missing or late answer in the next
    for name, make in SPLIT_CASES:
        segments, count = make(peer)
        before = len(responses(peer.got))
        start = time.monotonic()
        peer.send(segments)
        got = peer.read_until(lambda d: len(responses(d)) >= before + count)
        assert responses(got)[before:] == [(200, body)] * count, name
        assert time.monotonic() - start < PAUSE * len(segments) + 3, name
    peer.close()
    check_log(running)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("end", ["close_notify", "close_notify with request",
                                 "half-close", "half-close with request"])
def test_http1_end_after_request(server, prefix, method, end):
    # the request is answered whole, then the connection ends at once
    h1, _, running = server(method)
    body = (prefix / "html" / "1k").read_bytes()
    peer = Peer(h1, "http/1.1")
    request = peer.record(get())
    together = end.endswith("with request")
    if end.startswith("close_notify"):
        segments = [request + peer.close_notify()] if together \
            else [request, peer.close_notify()]
    else:
        segments = [request]
    start = time.monotonic()
    peer.send(segments)
    if end.startswith("half-close"):
        if not together:
            time.sleep(PAUSE)
        peer.sock.shutdown(socket.SHUT_WR)
    peer.read_until(lambda d: False, limit=8)
    assert responses(peer.got) == [(200, body)], peer.got[:300]
    assert peer.eof and time.monotonic() - start < 5
    peer.close()
    check_log(running)


@pytest.mark.parametrize("method", METHODS)
def test_http1_large_body_in_odd_segments(server, prefix, method):
    # 3 MiB in full records, cut into segments that end inside records,
    # with pauses now and then; a request pipelined behind the body
    h1, _, running = server(method)
    body = os.urandom(3 * 1024 * 1024)
    peer = Peer(h1, "http/1.1")
    wire = peer.record(b"PUT /dav/up HTTP/1.1\r\nHost: localhost\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body))
    wire += b"".join(peer.record(body[i:i + 16384])
                     for i in range(0, len(body), 16384))
    wire += peer.record(get())
    at, step = 0, 0
    while at < len(wire):
        size = (5000, 70000, 16413, 1)[step % 4]
        peer.sock.sendall(wire[at:at + size])
        at += size
        step += 1
        if step % 40 == 0:
            time.sleep(0.05)
    got = peer.read_until(lambda d: len(responses(d)) >= 2, limit=30)
    assert [r[0] for r in responses(got)] == [201, 200], got[:300]
    assert (prefix / "html" / "dav" / "up").read_bytes() == body
    peer.close()
    check_log(running)


def frames(data):
    """The complete frames in data: [(type, flags, stream, payload)]."""
    found = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        found.append((data[3], data[4],
                      int.from_bytes(data[5:9], "big") & 0x7FFFFFFF,
                      data[9:9 + length]))
        data = data[9 + length:]
    return found


def h2_get(sid, path=b"/1k"):
    # GET https path, the path and authority literals without indexing
    return frame(HEADERS, 5, sid, b"\x82\x87\x04" + bytes([len(path)]) +
                 path + b"\x01\x09localhost")


def answered(data, sids):
    """The streams among sids whose response has ended, and the bodies."""
    bodies, ended = {}, set()
    for ftype, flags, sid, payload in frames(data):
        if sid in sids and ftype in (HEADERS, DATA):
            if ftype == DATA:
                bodies[sid] = bodies.get(sid, b"") + payload
            if flags & 1:
                ended.add(sid)
    return ended, bodies


@pytest.mark.parametrize("method", METHODS)
def test_http2_records_cut_anywhere(server, prefix, method):
    _, h2, running = server(method)
    body = (prefix / "html" / "1k").read_bytes()
    peer = Peer(h2, "h2")
    # the preface and SETTINGS in a record split across two segments
    hello = peer.record(PREFACE + frame(SETTINGS))
    peer.send([hello[:20], hello[20:]])
    sid = 1
    cases = [
        # (segments of records, given the records of the streams)
        lambda recs: [recs[0][:6], recs[0][6:]],
        lambda recs: [recs[0][:2], recs[0][2:]],
        lambda recs: [b"".join(recs)],
        lambda recs: [recs[0] + recs[1][:11], recs[1][11:] + recs[2]],
    ]
    for i, cut in enumerate(cases):
        sids = [sid, sid + 2, sid + 4] if i >= 2 else [sid]
        sid = sids[-1] + 2
        recs = [peer.record(h2_get(s)) for s in sids]
        start = time.monotonic()
        peer.send(cut(recs))
        got = peer.read_until(lambda d: answered(d, sids)[0] == set(sids))
        ended, bodies = answered(got, sids)
        assert ended == set(sids), (i, frames(got)[-5:])
        assert all(bodies[s] == body for s in sids), i
        assert time.monotonic() - start < PAUSE * 2 + 3, i
    # a PING and the close_notify in one segment: the connection ends at
    # once (the end of the input is seen in the same read)
    start = time.monotonic()
    peer.send([peer.record(frame(PING, 0, 0, b"lastping"))
               + peer.close_notify()])
    peer.read_until(lambda d: False, limit=8)
    assert peer.eof and time.monotonic() - start < 5
    peer.close()
    check_log(running)


@pytest.mark.parametrize("method", METHODS)
def test_http2_many_streams_in_one_read(server, prefix, method, run_tarvo):
    """Forty streams in one segment whose answers (files, and a 404 between
    them) fill the TLS buffer several times over, to a client that reads
    nothing for a while through a small receive window, while the first
    stream waits for its window: every answer comes whole and in frames of
    its own stream, the waiting one once its window opens, and the
    connection serves the next request after.  A client that half-closes
    after its requests still gets them, and a quit with a stream waiting
    for its window lets it finish."""
    _, h2, running = server(method)
    small = (prefix / "html" / "1k").read_bytes()
    large = os.urandom(5000)
    (prefix / "html" / "5k").write_bytes(large)
    huge = os.urandom(100000)
    (prefix / "html" / "100k").write_bytes(huge)
    want = {b"/1k": (b"200", small), b"/5k": (b"200", large),
            b"/none": (b"404", None), b"/100k": (b"200", huge)}
    peer = Peer(h2, "h2", rcvbuf=4096)
    # the connection's window takes every answer, a stream's 65535 bytes
    peer.send([peer.record(PREFACE + frame(SETTINGS) + frame(
        WINDOW_UPDATE, 0, 0, (1 << 20).to_bytes(4, "big")))])
    paths = [b"/100k"] + [(b"/1k", b"/5k", b"/none", b"/5k")[i % 4]
                          for i in range(39)]
    sids = [1 + 2 * i for i in range(40)]
    block = b"".join(h2_get(sid, path) for sid, path in zip(sids, paths))
    peer.send([peer.record(block[i:i + 16384])
               for i in range(0, len(block), 16384)])
    time.sleep(1)
    got = peer.read_until(lambda d: answered(d, sids)[0] == set(sids[1:]),
                          limit=20)
    ended, bodies = answered(got, sids)
    assert ended == set(sids[1:]), frames(got)[-3:]
    assert len(bodies[1]) == 65535
    peer.send([peer.record(frame(WINDOW_UPDATE, 0, 1,
                                 (1 << 20).to_bytes(4, "big")))])
    got = peer.read_until(lambda d: answered(d, sids)[0] == set(sids))
    ended, bodies = answered(got, sids)
    assert ended == set(sids), frames(got)[-3:]
    dec = Decoder()
    for ftype, _, sid, payload in frames(got):
        if ftype == HEADERS and sid in sids:
            status, body = want[paths[sids.index(sid)]]
            assert dict(dec.decode(payload))[":status"] == status.decode()
            if body is not None:
                assert bodies[sid] == body, sid
    sid = sids[-1] + 2
    peer.send([peer.record(h2_get(sid))])
    got = peer.read_until(lambda d: answered(d, [sid])[0] == {sid})
    assert answered(got, [sid])[1].get(sid) == small
    peer.close()

    half = Peer(h2, "h2")
    half.send([half.record(PREFACE + frame(SETTINGS) + b"".join(
        h2_get(sid, b"/5k") for sid in (1, 3, 5)))])
    half.sock.shutdown(socket.SHUT_WR)
    got = half.read_until(lambda d: answered(d, [1, 3, 5])[0] == {1, 3, 5})
    assert answered(got, [1, 3, 5])[1] == {1: large, 3: large, 5: large}
    half.close()

    late = Peer(h2, "h2")
    late.send([late.record(PREFACE + frame(SETTINGS) + h2_get(1, b"/100k"))])
    got = late.read_until(lambda d: len(answered(d, [1])[1].get(1, b"")) ==
                          65535)
    r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
    assert r.returncode == 0, r.stderr
    got = late.read_until(lambda d: any(f[0] == GOAWAY for f in frames(d)))
    assert any(f[0] == GOAWAY for f in frames(got))
    late.send([late.record(b"".join(
        frame(WINDOW_UPDATE, 0, sid, (1 << 20).to_bytes(4, "big"))
        for sid in (0, 1)))])
    got = late.read_until(lambda d: answered(d, [1])[0] == {1})
    assert answered(got, [1])[1][1] == huge
    late.close()
    assert running.popen.wait(timeout=30) == 0
    check_log(running)


@pytest.mark.parametrize("method", METHODS)
def test_http2_headers_go_out_before_a_late_body(tarvo_bin, prefix,
                                                 start_tarvo, method):
    """A response whose header is made while the request is read but whose
    body waits for a backend (the part added before the page comes through
    a proxy): the HEADERS frame reaches the client while the backend has
    not answered yet, and the whole body follows once it has."""
    self_signed(prefix / "conf" / "t.key", prefix / "conf" / "t.pem")
    (prefix / "html" / "page").write_bytes(b"PAGE\n")
    release = threading.Event()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)

    def backend():
        try:
            c, _ = listener.accept()
        except OSError:
            return
        with c:
            c.settimeout(20)
            c.recv(4096)
            release.wait(20)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n"
                      b"BEFORE\n")

    thread = threading.Thread(target=backend, daemon=True)
    thread.start()
    h2 = free_port()
    write_conf(
        prefix,
        "worker_processes 1;\nerror_log logs/error.log info;\n"
        f"events {{ use {method}; }}\n"
        f"http {{\n server {{ listen 127.0.0.1:{h2} ssl; http2 on;"
        " root html; default_type text/html;"
        " ssl_certificate t.pem; ssl_certificate_key t.key;\n"
        "  location = /page { add_before_body /before; }\n"
        "  location = /before { proxy_pass"
        f" http://127.0.0.1:{listener.getsockname()[1]}; }}\n }}\n}}\n")
    running = start_tarvo()
    try:
        assert running.wait_workers(1), running.log()
        assert wait_until(lambda: connectable(h2), 20)
        peer = Peer(h2, "h2")
        peer.send([peer.record(PREFACE + frame(SETTINGS) +
                               h2_get(1, b"/page"))])
        got = peer.read_until(lambda d: any(
            f[0] == HEADERS and f[2] == 1 for f in frames(d)))
        heads = [f for f in frames(got) if f[2] == 1]
        assert heads and heads[0][0] == HEADERS and not heads[0][1] & 1
        assert dict(Decoder().decode(heads[0][3]))[":status"] == "200"
        assert not release.is_set() and thread.is_alive()
        release.set()
        got = peer.read_until(lambda d: answered(d, [1])[0] == {1})
        assert answered(got, [1]) == ({1}, {1: b"BEFORE\nPAGE\n"})
        peer.close()
    finally:
        release.set()
        listener.close()
        thread.join(5)
    check_log(running)
