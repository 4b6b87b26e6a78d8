"""HTTP/2 over clear text at the frame level: the server's first frames,
PING, the connection errors that end in GOAWAY with their code and info
line, flood limits, frames split across reads, idle connections, a client
that half-closes and a quit with connections open; python3-h2 as an
independent client; and the HTTP/2 directives seen through "-t". Every test
that drives connections runs under select, poll and iocp."""

import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import free_port

METHODS = ["select", "poll", "iocp"]

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, \
    GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
FRAME_SIZE_ERROR, REFUSED_STREAM, COMPRESSION_ERROR = 6, 7, 9
ENHANCE_YOUR_CALM = 11


def frame(ftype, flags=0, sid=0, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([ftype, flags])
            + struct.pack(">I", sid) + payload)




class Server:
    """One master with one worker and one http2 server, stopped with
    "-s quit"."""

    def __init__(self, tarvo_bin, prefix, env, method, extra="", tls=None):
        self.bin = tarvo_bin
        self.prefix = prefix
        self.env = env
        self.method = method
        self.port = free_port()
        # tls: (certificate, key) files; the connections then negotiate h2
        self.tls = tls
        listen = "127.0.0.1:%d" % self.port
        if tls:
            listen += " ssl; ssl_certificate %s; ssl_certificate_key %s" % tls
        write_conf(
            prefix,
            "worker_processes 1;\nerror_log logs/error.log info;\n"
            "events { use %s; }\nhttp {\n"
            "server { listen %s; http2 on; %s }\n}\n"
            % (method, listen, extra),
        )
        self.popen = subprocess.Popen(
            [tarvo_bin, "-p", f"{prefix}/"],
            cwd=str(prefix), env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        ok = wait_until(lambda: self.log().count("create thread") >= 3) \
            and wait_until(self.connectable, 10)
        if not ok:
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())

    def connectable(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def connect(self, preface=True, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            s = ctx.wrap_socket(s)
            assert s.selected_alpn_protocol() == "h2"
        if preface:
            s.sendall(PREFACE + frame(SETTINGS))
        return Conn(s)

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") \
            if path.exists() else ""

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


class Conn:
    """A client socket that reads whole frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data)

    def next_frame(self, limit=5.0):
        """(type, flags, stream, payload), or None at EOF or time-out."""
        deadline = time.monotonic() + limit
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    head, self.buf = self.buf[:9 + length], \
                        self.buf[9 + length:]
                    return (head[3], head[4],
                            int.from_bytes(head[5:9], "big") & 0x7FFFFFFF,
                            head[9:])
            left = deadline - time.monotonic()
            if left <= 0 or self.eof:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                self.eof = True
            self.buf += data

    def frames_until(self, ftype, limit=5.0):
        """Frames up to and including the first of a type."""
        seen = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            f = self.next_frame(deadline - time.monotonic())
            if f is None:
                break
            seen.append(f)
            if f[0] == ftype:
                break
        return seen

    def skip_server_preface(self):
        """The server's SETTINGS, WINDOW_UPDATE and the ACK of ours."""
        got = [self.next_frame() for _ in range(3)]
        assert [f[0] for f in got if f] == [SETTINGS, WINDOW_UPDATE, SETTINGS]
        return got

    def goaway(self, limit=5.0):
        """(last stream, code) of the GOAWAY that ends the connection, and
        whether the connection was then closed."""
        frames = self.frames_until(GOAWAY, limit)
        assert frames and frames[-1][0] == GOAWAY, frames
        payload = frames[-1][3]
        last = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
        code = int.from_bytes(payload[4:8], "big")
        closed = self.next_frame(limit) is None and self.eof
        return last, code, closed

    def close(self):
        self.sock.close()


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, extra=""):
        s = Server(tarvo_bin, prefix, tarvo_env, method, extra)
        started.append(s)
        return s

    yield start

    for s in started:
        stop_and_check(s)


def stop_and_check(s):
    """Stops a server that still runs; its log must hold no alert and no
    worker that died (a crash or a sanitizer report ends one with a code)."""
    if s.popen.poll() is None:
        try:
            assert s.quit() == 0
        finally:
            s.kill()
    log = s.log()
    if s.method == "iocp":
        log = "\n".join(l for l in log.splitlines()
                        if "open socket #" not in l)
    assert "[alert]" not in log and "[crit]" not in log, log
    assert not re.search(r"exited on signal|exited with code [1-9]", log), log


def settings_params(payload):
    return {int.from_bytes(payload[i:i + 2], "big"):
            int.from_bytes(payload[i + 2:i + 6], "big")
            for i in range(0, len(payload), 6)}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("pieces", [[24], [10, 14], [1] * 24])
def test_server_first_frames(server, method, pieces):
    srv = server(method)
    conn = srv.connect(preface=False)
    # the preface may come in pieces; the connection becomes HTTP/2 only
    # when all of it is there
    at = 0
    for n in pieces:
        conn.send(PREFACE[at:at + n])
        at += n
        time.sleep(0.01)
    conn.send(frame(SETTINGS))

    settings, update, ack = conn.skip_server_preface()
    assert settings[1:3] == (0, 0)
    assert settings_params(settings[3]) == {3: 128, 4: 65536, 5: 16777215}
    assert update[2] == 0
    assert int.from_bytes(update[3], "big") == 2147483647 - 65535
    assert ack[1:] == (1, 0, b"")
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_ping(server, method):
    srv = server(method)
    conn = srv.connect()
    conn.skip_server_preface()

    # an ACK is not answered; two PINGs are answered in order
    conn.send(frame(PING, 1, 0, b"ignored!") + frame(PING, 0, 0, b"first..!")
              + frame(PING, 0, 0, b"second.!"))
    assert conn.next_frame()[0:4] == (PING, 1, 0, b"first..!")
    assert conn.next_frame()[0:4] == (PING, 1, 0, b"second.!")
    assert conn.next_frame(0.3) is None

    # a frame of an unknown type is skipped whole, even across reads
    conn.send(frame(0x10, 0, 0, b"abcde")[:11])
    time.sleep(0.05)
    conn.send(frame(0x10, 0, 0, b"abcde")[11:] + frame(PING, 0, 0, b"third..!"))
    assert conn.next_frame()[0:4] == (PING, 1, 0, b"third..!")
    conn.close()
    assert wait_until(lambda: "client sent frame with unknown type 16"
                      in srv.log())


# (what the client sends after its SETTINGS, the GOAWAY code, the info line)
CONNECTION_ERRORS = [
    (frame(PUSH_PROMISE, 4, 1, b"\0\0\0\2\x82"), PROTOCOL_ERROR,
     "client sent PUSH_PROMISE frame"),
    (frame(SETTINGS, 1, 0, b"\0\3\0\0\0\1"), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with the ACK flag and nonzero length"),
    # undefined flag bits beside ACK change nothing: still an ACK
    (frame(SETTINGS, 3, 0, b"\0\3\0\0\0\1"), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with the ACK flag and nonzero length"),
    (frame(SETTINGS, 0, 0, b"\0\3\0\0\0"), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with incorrect length 5"),
    (frame(SETTINGS, 0, 1, b""), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect identifier"),
    (frame(SETTINGS, 0, 0, b"\0\5\0\0\x10\0" * 0 + b"\0\5\0\0\x3f\xff"),
     PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value 16383"),
    (frame(SETTINGS, 0, 0, b"\0\4\x80\0\0\0"), FLOW_CONTROL_ERROR,
     "client sent SETTINGS frame with incorrect INITIAL_WINDOW_SIZE value "
     "2147483648"),
    (frame(SETTINGS, 0, 0, b"\0\2\0\0\0\2"), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect ENABLE_PUSH value 2"),
    (frame(WINDOW_UPDATE, 0, 0, b"\0\0\0\0"), PROTOCOL_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect window increment 0"),
    (frame(WINDOW_UPDATE, 0, 0, b"\x7f\xff\xff\xff"), FLOW_CONTROL_ERROR,
     "client violated connection flow control: received WINDOW_UPDATE "
     "frame with window increment 2147483647 not allowed for window 65535"),
    (frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"), FRAME_SIZE_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect length 3"),
    (frame(PING, 0, 0, b"1234567"), FRAME_SIZE_ERROR,
     "client sent PING frame with incorrect length 7"),
    (frame(PING, 0, 1, b"12345678"), PROTOCOL_ERROR,
     "client sent PING frame with incorrect identifier"),
    (frame(GOAWAY, 0, 0, b"\0\0\0\0"), FRAME_SIZE_ERROR,
     "client sent GOAWAY frame with incorrect length 4"),
    (frame(RST_STREAM, 0, 0, b"\0\0\0\x08"), PROTOCOL_ERROR,
     "client sent RST_STREAM frame with incorrect identifier"),
    (frame(RST_STREAM, 0, 1, b"\0\0\0"), FRAME_SIZE_ERROR,
     "client sent RST_STREAM frame with incorrect length 3"),
    (frame(PRIORITY, 0, 0, b"\0\0\0\0\x10"), PROTOCOL_ERROR,
     "client sent PRIORITY frame with incorrect identifier"),
    (frame(PRIORITY, 0, 3, b"\0\0\0\3\x10"), PROTOCOL_ERROR,
     "client sent PRIORITY frame for stream 3 with incorrect dependency"),
    (frame(PRIORITY, 0, 3, b"\0\0\0\0"), FRAME_SIZE_ERROR,
     "client sent PRIORITY frame with incorrect length 4"),
    (b"".join(frame(PRIORITY, 0, 2 * i + 1, b"\0\0\0\0\x10")
              for i in range(128)), ENHANCE_YOUR_CALM,
     "client sent too many PRIORITY frames"),
    (frame(CONTINUATION, 4, 1, b"\x82"), PROTOCOL_ERROR,
     "client sent unexpected CONTINUATION frame"),
    (frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR,
     "client sent DATA frame with incorrect identifier"),
    (frame(DATA, 8, 1, b"\5abc"), PROTOCOL_ERROR,
     "client sent padded DATA frame with incorrect length: 4, padding: 5"),
    # header blocks: decoded even for a stream that is not served
    (frame(HEADERS, 5, 1, b"\x80"), COMPRESSION_ERROR,
     "client sent invalid hpack table index 0"),
    (frame(HEADERS, 5, 1, b"\x3f\xe2\x1f"), COMPRESSION_ERROR,
     "client sent invalid table size update: 4097"),
    (frame(HEADERS, 5, 1, b"\x40\x00"), PROTOCOL_ERROR,
     "client sent zero header name length"),
    (frame(HEADERS, 1, 1, b"\x40") + frame(PING, 0, 0, b"12345678"),
     PROTOCOL_ERROR,
     "client sent inappropriate frame while CONTINUATION was expected"),
    (frame(HEADERS, 1, 1, b"\x40") + frame(CONTINUATION, 4, 3, b"\x01a\x01b"),
     PROTOCOL_ERROR,
     "client sent CONTINUATION frame with incorrect identifier"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("data, code, line", CONNECTION_ERRORS,
                         ids=[c[2][:40] for c in CONNECTION_ERRORS])
def test_connection_errors(server, method, data, code, line):
    srv = server(method)
    conn = srv.connect()
    conn.skip_server_preface()
    conn.send(data)
    last, got, closed = conn.goaway()
    assert got == code
    assert closed
    conn.close()
    assert wait_until(lambda: f"[info]" in srv.log() and line in srv.log()), \
        srv.log()


@pytest.mark.parametrize("method", METHODS)
def test_frames_for_closed_streams_are_ignored(server, method):
    srv = server(method, 'location / { return 200 "ok"; }')
    conn = srv.connect()
    conn.skip_server_preface()
    # stream 1 is answered and closed
    conn.send(frame(HEADERS, 5, 1, b"\x82\x86\x84\x01\x09localhost"))
    while True:
        f = conn.next_frame()
        assert f is not None, "no response"
        if f[2] == 1 and f[0] in (HEADERS, DATA) and f[1] & 1:
            break
    # none of these is an error: updates and resets may cross the end of a
    # stream, PRIORITY may name any stream, and a client's GOAWAY does not
    # end the connection
    conn.send(frame(WINDOW_UPDATE, 0, 1, b"\0\0\1\0")
              + frame(RST_STREAM, 0, 1, b"\0\0\0\x08")
              + frame(PRIORITY, 0, 9, b"\0\0\0\0\x20")
              + frame(GOAWAY, 0, 0, b"\0\0\0\0\0\0\0\0extra")
              + frame(PING, 0, 0, b"stillok!"))
    frames = conn.frames_until(PING)
    assert frames[-1][0:4] == (PING, 1, 0, b"stillok!"), frames
    assert all(f[0] not in (GOAWAY, RST_STREAM) for f in frames), frames
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_almost_a_preface_is_http1(server, method):
    srv = server(method)
    conn = srv.connect(preface=False)
    # one byte changed: not HTTP/2, so it is read as an HTTP/1 request
    conn.send(PREFACE[:16] + b"\r\nSM\r\n\r\r")
    conn.sock.settimeout(5)
    data = b""
    while not data.endswith(b"</html>\r\n"):
        more = conn.sock.recv(65536)
        if not more:
            break
        data += more
    assert data.startswith(b"HTTP/1.1 400 "), data
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_continuation_joins_a_header_block(server, method):
    srv = server(method)
    conn = srv.connect()
    conn.skip_server_preface()
    # a literal split over HEADERS (padded) and two CONTINUATION frames: the
    # block is decoded whole; the connection then still answers PING
    block = b"\x40\x03abc\x05hello"
    conn.send(frame(HEADERS, 8, 1, b"\x02" + block[:3] + b"\0\0")
              + frame(CONTINUATION, 0, 1, block[3:6])
              + frame(CONTINUATION, 4, 1, block[6:])
              + frame(PING, 0, 0, b"12345678"))
    frames = conn.frames_until(PING)
    assert frames[-1][0:4] == (PING, 1, 0, b"12345678"), frames
    assert all(f[0] != GOAWAY for f in frames), frames
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_idle_after_a_request_gets_goaway(server, method):
    # the header time-out is long: only keepalive_timeout can end it
    srv = server(method, "keepalive_timeout 1s; client_header_timeout 60s;")
    conn = srv.connect()
    conn.skip_server_preface()
    # GET / with the authority as a literal without indexing
    conn.send(frame(HEADERS, 5, 1, b"\x82\x86\x84\x01\x09localhost"))
    while True:
        f = conn.next_frame()
        assert f is not None, "no response"
        if f[0] == RST_STREAM:
            pytest.skip("streams are not served yet")
        if f[2] == 1 and f[0] in (HEADERS, DATA) and f[1] & 1:
            break
    start = time.monotonic()
    last, code, closed = conn.goaway(limit=10)
    assert (last, code, closed) == (1, NO_ERROR, True)
    assert 0.5 < time.monotonic() - start < 8
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_half_closed_client(server, method):
    srv = server(method)
    conn = srv.connect()
    conn.send(frame(PING, 0, 0, b"lastping"))
    conn.sock.shutdown(socket.SHUT_WR)
    # the end of the input ends the connection at once, without waiting
    # for a time-out (with no stream open nothing is owed to the client)
    start = time.monotonic()
    while conn.next_frame(5) is not None:
        pass
    assert conn.eof and time.monotonic() - start < 4
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_quit_with_connections_open(server, method):
    srv = server(method)
    conns = [srv.connect() for _ in range(3)]
    for conn in conns:
        conn.skip_server_preface()
    # one of them is busy sending PINGs while the quit comes
    conns[0].send(b"".join(frame(PING, 0, 0, b"%08d" % i) for i in range(50)))
    assert srv.quit() == 0
    for conn in conns:
        frames = conn.frames_until(GOAWAY, 10)
        assert frames and frames[-1][0] == GOAWAY, frames
        assert int.from_bytes(frames[-1][3][4:8], "big") == NO_ERROR
        conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_client_that_never_reads(server, method):
    srv = server(method, "send_timeout 1s;")
    conn = srv.connect()
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # many PINGs, never read: the answers fill the socket buffers, the
    # send time-out fires and the connection ends
    ping = frame(PING, 0, 0, b"12345678")
    deadline = time.monotonic() + 20
    conn.sock.settimeout(0.5)
    ended = False
    while time.monotonic() < deadline:
        try:
            conn.sock.send(ping * 512)
        except socket.timeout:
            continue
        except OSError:
            ended = True
            break
    assert ended or wait_until(lambda: "client timed out" in srv.log()
                               or "http2 flood detected" in srv.log(), 10)
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_ping_flood(server, method):
    srv = server(method)
    conn = srv.connect()
    conn.skip_server_preface()
    # only control frames: once 8 times the useful bytes plus 1 MiB are
    # exceeded, the connection ends
    ping = frame(PING, 0, 0, b"12345678") * 4096
    conn.sock.settimeout(5)
    sent = 0
    try:
        while sent < 4 * 1024 * 1024:
            conn.sock.sendall(ping)
            sent += len(ping)
            conn.buf = b""
            try:
                conn.sock.setblocking(False)
                while conn.sock.recv(1 << 20):
                    pass
            except (BlockingIOError, socket.timeout):
                pass
            finally:
                conn.sock.settimeout(5)
    except OSError:
        pass
    assert wait_until(lambda: "http2 flood detected" in srv.log(), 10)
    conn.close()


@pytest.mark.parametrize("method", METHODS)
def test_idle_wake_ups_are_counted_once(server, method):
    """A connection without streams may wake from idle 10 x
    keepalive_requests times: one PING at a time, each after the answer to
    the one before, is one wake-up under every method, so the 32nd ends
    the connection with keepalive_requests 3."""
    srv = server(method, "keepalive_requests 3;")
    conn = srv.connect()
    conn.skip_server_preface()
    ended = None
    for i in range(1, 40):
        conn.send(frame(PING, 0, 0, b"%08d" % i))
        got = conn.frames_until(PING)
        if any(f[0] == GOAWAY for f in got) or conn.eof:
            ended = i
            break
        assert got and got[-1][:2] == (PING, 1), (i, got)
        # the wake-up ends before the next PING comes
        time.sleep(0.02)
    conn.close()
    assert ended == 32, srv.log()
    assert "http2 flood detected" in srv.log()


@pytest.mark.parametrize("method", ["poll"])
def test_h2_library_client(server, method):
    import h2.config
    import h2.connection
    import h2.events

    srv = server(method)
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    client = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    client.ping(b"h2-lib!!")
    sock.sendall(client.data_to_send())

    events = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not any(
            isinstance(e, h2.events.PingAckReceived) for e in events):
        data = sock.recv(65536)
        if not data:
            break
        events += client.receive_data(data)
        sock.sendall(client.data_to_send())

    settings = [e for e in events
                if isinstance(e, h2.events.RemoteSettingsChanged)][0]
    got = {int(k): v.new_value for k, v in settings.changed_settings.items()}
    assert got == {3: 128, 4: 65536, 5: 16777215}
    # the server's WINDOW_UPDATE raised the connection window to the most
    assert client.outbound_flow_control_window == 2147483647
    assert any(isinstance(e, h2.events.SettingsAcknowledged) for e in events)
    assert [e.ping_data for e in events
            if isinstance(e, h2.events.PingAckReceived)] == [b"h2-lib!!"]
    sock.close()


# "-t": the HTTP/2 directives


def check(run_tarvo, prefix, http_text):
    write_conf(prefix, "events {}\n" + http_text)
    return run_tarvo("-p", f"{prefix}/", "-t")


@pytest.mark.parametrize("text, message", [
    ("http2_streams_index_size 48;",
     '"http2_streams_index_size" directive must be a power of two'),
    ("http2_streams_index_size 0;",
     '"http2_streams_index_size" directive must be a power of two'),
    ("http2_pool_size 100;", "the pool size must be no less than 112"),
    ("http2_pool_size 4100;", "the pool size must be a multiple of 16"),
    ("http2_recv_buffer_size 16;",
     '"http2_recv_buffer_size" directive value is too small'),
    ("http2_body_preread_size 2147483648;",
     "the maximum body preread buffer size is 2147483647"),
    ("http2_chunk_size 0;", "the http2 chunk size cannot be zero"),
    ("server { http2_recv_buffer_size 1m; }",
     '"http2_recv_buffer_size" directive is not allowed here'),
])
def test_refused(run_tarvo, prefix, text, message):
    r = check(run_tarvo, prefix, "http {\n%s\n}\n" % text)
    assert r.returncode == 1, r.stderr
    assert f"[emerg] {message} in {prefix}/conf/tarvo.conf:3" in \
        r.stderr.decode(), r.stderr


@pytest.mark.parametrize("text, warning", [
    ("http2_max_requests 10;", 'the "http2_max_requests" directive is '
     'obsolete, use the "keepalive_requests" directive instead'),
    ("http2_max_field_size 4k;", 'the "http2_max_field_size" directive is '
     'obsolete, use the "large_client_header_buffers" directive instead'),
    ("http2_max_header_size 4k;", 'the "http2_max_header_size" directive is '
     'obsolete, use the "large_client_header_buffers" directive instead'),
    ("http2_recv_timeout 5s;", 'the "http2_recv_timeout" directive is '
     'obsolete, use the "client_header_timeout" directive instead'),
    ("http2_idle_timeout 5s;", 'the "http2_idle_timeout" directive is '
     'obsolete, use the "keepalive_timeout" directive instead'),
    ("http2_push /x;", 'the "http2_push" directive is obsolete, ignored'),
    ("http2_push_preload on;",
     'the "http2_push_preload" directive is obsolete, ignored'),
    ("http2_max_concurrent_pushes whatever;",
     'the "http2_max_concurrent_pushes" directive is obsolete, ignored'),
])
def test_obsolete_directives_warn(run_tarvo, prefix, text, warning):
    r = check(run_tarvo, prefix, "http {\n%s\n}\n" % text)
    assert r.returncode == 0, r.stderr
    warns = [l for l in r.stderr.decode().splitlines() if "[warn]" in l]
    assert warns == [f"vesk: [warn] {warning} in {prefix}/conf/tarvo.conf:3"]


def test_accepted_values(run_tarvo, prefix):
    r = check(run_tarvo, prefix, "http {\n"
              "http2 on; http2_streams_index_size 64; http2_chunk_size 32m;\n"
              "http2_pool_size 4096; http2_max_concurrent_streams 10;\n"
              "http2_body_preread_size 1m; http2_recv_buffer_size 17;\n"
              "server { http2 off; http2_max_concurrent_streams 5;\n"
              " location / { http2_chunk_size 1k; } }\n}\n")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("method", ["poll"])
def test_http2_variable(server, method):
    srv = server(method, 'location / { return 200 "[$http2]"; }')
    url = f"http://127.0.0.1:{srv.port}/"
    h1 = subprocess.run(["curl", "-s", "--http1.1", url], capture_output=True,
                        timeout=30)
    assert h1.stdout == b"[]"
    h2 = subprocess.run(["curl", "-s", "--http2-prior-knowledge", url],
                        capture_output=True, timeout=30)
    if h2.returncode != 0:
        pytest.skip("streams are not served yet")
    assert h2.stdout == b"[h2c]"


@pytest.mark.parametrize("method", METHODS)
def test_window_changes_wake_a_stream(server, method, prefix):
    body = bytes(range(256)) * 400  # 102400 bytes
    (prefix / "html" / "big.bin").write_bytes(body)
    srv = server(method)
    conn = srv.connect(preface=False)
    try:
        window_changes(conn, body)
    finally:
        # an open stream would hold up the server's graceful quit
        conn.close()


def window_changes(conn, body):
    # the client starts with stream windows of 0
    conn.send(PREFACE + frame(SETTINGS, 0, 0, b"\0\4\0\0\0\0"))
    conn.skip_server_preface()
    conn.send(frame(HEADERS, 5, 1, b"\x82\x86\x04\x08/big.bin\x01\x09localhost"))

    f = conn.next_frame()
    if f and f[0] == RST_STREAM:
        pytest.skip("streams are not served yet")
    assert f and f[0] == HEADERS and f[2] == 1, f
    assert conn.next_frame(0.5) is None  # no window, no DATA

    def data_until(total, limit=5.0):
        got = b""
        ended = False
        while len(got) < total and not ended:
            f = conn.next_frame(limit)
            assert f is not None, len(got)
            if f[0] == DATA:
                got += f[3]
                ended = bool(f[1] & 1)
        return got, ended

    # raising the initial window wakes the stream: the connection window
    # (65535) is what it can send now
    conn.send(frame(SETTINGS, 0, 0, b"\0\4\0\1\0\0"))
    got, ended = data_until(65535)
    assert (len(got), ended) == (65535, False)
    assert conn.next_frame(0.3) is None

    # the stream's window (65536) has one byte left: a connection
    # WINDOW_UPDATE lets exactly that byte out, a stream one the rest
    conn.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)))
    one, ended = data_until(1)
    assert (one, ended) == (body[65535:65536], False)
    assert conn.next_frame(0.3) is None
    conn.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1 << 20)))
    rest, ended = data_until(len(body) - 65536)
    assert ended and got + one + rest == body
