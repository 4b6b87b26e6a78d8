"""slice: the proxy fetches a large resource in fixed-size ranges while the
client gets one response. Against lighttpd (Debian's) serving 3.5 MiB: a
byte-identical download in four ranges, client ranges that ask only for the
slices they need, a client that goes away mid-download and a quit under
traffic. Against a python3 backend with one fault per case: every check of
the slice responses and the message it logs.

Without a cache in front, each client request fetches its slices anew; the
cached form of these downloads is tested with the cache."""

import gzip
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, connect, read_head, start_listening
from test_http_text_filters import koi8r_map
from test_http_upstream import backends, idle_cpu, serve  # noqa: F401

MIB = 1024 * 1024
SIZE = 3 * MIB + MIB // 2


class Lighttpd:
    """Debian's lighttpd serving a folder on a loopback port; its access log
    (request line, status, Range header) is complete once it has stopped."""

    def __init__(self, root):
        self.root = root
        self.www = root / "www"
        self.www.mkdir(parents=True)
        self.port = None
        self.log = root / "lighttpd-access.log"
        self.proc = None

    def start(self):
        self.proc, self.port = start_listening(self.launch)

    def launch(self, port):
        (self.root / "lighttpd.conf").write_text(
            f'server.document-root = "{self.www}"\n'
            'server.bind = "127.0.0.1"\n'
            f"server.port = {port}\n"
            'server.modules = ("mod_accesslog")\n'
            f'accesslog.filename = "{self.log}"\n'
            'accesslog.format = "%r %s %{Range}i"\n'
            f'server.errorlog = "{self.root / "lighttpd-error.log"}"\n')
        # root's PATH has /usr/sbin, a user's may not
        binary = shutil.which("lighttpd", path=os.defpath + ":/usr/sbin") or "lighttpd"
        return subprocess.Popen(
            [binary, "-D", "-f", str(self.root / "lighttpd.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def errors(self):
        """What lighttpd logged beyond starting and stopping."""
        path = self.root / "lighttpd-error.log"
        lines = path.read_text().splitlines() if path.exists() else []
        return [l for l in lines if "server started" not in l and "server stopped" not in l]

    def requests(self):
        """(status, Range) of every request it answered, in order."""
        self.stop()
        found = []
        for line in self.log.read_text().splitlines():
            m = re.match(r"GET /\S+ HTTP/1\.[01] (\d+) (\S+)$", line)
            assert m, line
            found.append((int(m.group(1)), m.group(2)))
        return found


@pytest.fixture
def lighttpd(tmp_path):
    server = Lighttpd(tmp_path / "lighttpd")
    yield server
    server.stop()


def resource(path, size=SIZE):
    """A file whose every 8-byte group tells its own offset, so that a
    byte out of place shows where it came from."""
    data = b"".join(b"%08x" % i for i in range(0, size, 8))[:size]
    path.write_bytes(data)
    return data


def problems(t):
    """The lines of tarvo's error log above notice level."""
    return [l for l in t.log().splitlines()
            if not re.search(r"\[(notice|info|debug)\]", l)]


def get(port, target, headers="", timeout=60):
    """One request on its own connection, read until the server closes."""
    with connect(port, timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n{headers}"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    if not data:
        return None, "", b""
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(), body


def ranges(*pairs):
    """What lighttpd logs for these slices (an entry that is already a
    (status, Range) pair stands as it is)."""
    return [p if isinstance(p[1], str) else (206, f"bytes={p[0]}-{p[1]}")
            for p in pairs]


SLICES = [(i * MIB, (i + 1) * MIB - 1) for i in range(4)]

# client Range header, expected status, expected part, backend ranges
CLIENT_RANGES = [
    (None, 200, (0, SIZE), SLICES),
    # within the third slice only
    ("bytes=2100000-2100099", 206, (2100000, 2100100), [SLICES[2]]),
    # from inside the second slice to the end
    ("bytes=1100000-", 206, (1100000, SIZE), SLICES[1:]),
    # a suffix range starts the slices at 0, then jumps to the last one
    ("bytes=-10", 206, (SIZE - 10, SIZE), [SLICES[0], SLICES[3]]),
    # two ranges and If-Range start at 0 too, and get the whole resource
    ("bytes=0-1,5-6", 200, (0, SIZE), SLICES),
    # without a cache in front the backend sees If-Range too: lighttpd
    # answers the first slice whole, and that 200 goes out as it came
    ("bytes=2100000-2100099\r\nIf-Range: \"other\"", 200, (0, SIZE),
     [(200, f"bytes=0-{MIB - 1}")]),
]


@pytest.mark.parametrize("method", METHODS)
def test_download_in_slices_from_lighttpd(serve, lighttpd, prefix, method):
    data = resource(lighttpd.www / "big.bin")
    lighttpd.start()
    t, port = serve(method,
                    "  http2 on;\n"
                    "  access_log logs/slice.log sl;\n"
                    "  location / { slice 1m; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{lighttpd.port}; }}\n"
                    "  location /plain/ { proxy_pass "
                    f"http://127.0.0.1:{lighttpd.port}/; }}\n",
                    "  log_format sl '$request_uri \"$slice_range\"';\n")

    expected = []
    for header, status, (a, b), asked in CLIENT_RANGES:
        extra = f"Range: {header}\r\n" if header else ""
        got, head, body = get(port, "/big.bin", extra)
        assert got == status, (header, head, t.log())
        assert hashlib.sha256(body).hexdigest() == hashlib.sha256(data[a:b]).hexdigest(), \
            (header, len(body), body[:32])
        assert re.search(rf"\r\nContent-Length: {b - a}\r\n", head), head
        if status == 206:
            assert f"\r\nContent-Range: bytes {a}-{b - 1}/{SIZE}" in head, head
        expected += ranges(*asked)

    # an HTTP/2 stream takes the same slices
    out = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "-o", "-", "-w", "%{http_version}",
         f"http://127.0.0.1:{port}/big.bin"], capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout[:-1] == data and out.stdout[-1:] == b"2"
    expected += ranges(*SLICES)

    # a location without slice: no ranges asked, and the variable not found
    got, _, body = get(port, "/plain/big.bin")
    assert got == 200 and body == data
    expected.append((200, "-"))

    assert lighttpd.requests() == expected
    log = (prefix / "logs" / "slice.log").read_text()
    assert '/plain/big.bin "-"' in log


def read_all(c, timeout=60):
    raw = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        chunk = c.recv(1 << 20)
        if not chunk:
            break
        raw += chunk
    c.close()
    return raw


@pytest.mark.parametrize("method", METHODS)
def test_clients_that_leave_stall_or_half_close(serve, lighttpd, prefix, method):
    # larger than what the loopback socket buffers hold, so that the
    # server still fetches slices while these clients dawdle
    data = resource(lighttpd.www / "big.bin", 24 * MIB)
    digest = hashlib.sha256(data).digest()
    lighttpd.start()
    location = ("slice 1m; proxy_set_header Range $slice_range; "
                f"proxy_pass http://127.0.0.1:{lighttpd.port};")
    t, port = serve(method,
                    f"  location / {{ {location} }}\n"
                    f"  location /stall/ {{ send_timeout 1s; {location} }}\n"
                    f"  location /keep/ {{ proxy_ignore_client_abort on; {location} }}\n")
    (lighttpd.www / "stall").mkdir()
    (lighttpd.www / "stall" / "big.bin").symlink_to(lighttpd.www / "big.bin")
    (lighttpd.www / "keep").mkdir()
    (lighttpd.www / "keep" / "big.bin").symlink_to(lighttpd.www / "big.bin")

    # one reads a little of the response and goes away
    with connect(port, timeout=30) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        got = b""
        while len(got) < 3 * MIB:
            chunk = s.recv(1 << 20)
            assert chunk
            got += chunk

    # one never reads: the send time-out ends it
    stall = connect(port, timeout=30)
    stall.sendall(b"GET /stall/big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    assert wait_until(lambda: "client timed out" in t.log(), 30), t.log()
    stall.close()

    # one half-closes after its request, where the location lets it
    half = connect(port, timeout=30)
    half.sendall(b"GET /keep/big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    half.shutdown(socket.SHUT_WR)
    body = read_all(half).partition(b"\r\n\r\n")[2]
    assert hashlib.sha256(body).digest() == digest, len(body)

    # and each of these ended cleanly: a whole download still follows
    got, _, body = get(port, "/big.bin")
    assert got == 200 and hashlib.sha256(body).digest() == digest


@pytest.mark.parametrize("method", METHODS)
def test_half_close_in_the_middle_of_a_sliced_download(serve, lighttpd, prefix, method):
    # the client half-closes only once the server is well into the body,
    # waiting on the client to take the next slices; where the location
    # ignores a client's abort, the end of its request is no abort
    data = resource(lighttpd.www / "big.bin", 24 * MIB)
    lighttpd.start()
    t, port = serve(method,
                    "  location / { slice 1m; proxy_set_header Range $slice_range;\n"
                    "   proxy_ignore_client_abort on;\n"
                    f"   proxy_pass http://127.0.0.1:{lighttpd.port}; }}\n")
    for _ in range(3):
        c = connect(port, timeout=30)
        c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        got = b""
        while len(got) < 3 * MIB:
            chunk = c.recv(1 << 20)
            assert chunk, (len(got), got[:400], problems(t), lighttpd.errors())
            got += chunk
        time.sleep(0.3)
        c.shutdown(socket.SHUT_WR)
        # nor does the end of its request keep the worker busy meanwhile
        assert idle_cpu(t) < 0.3
        body = (got + read_all(c)).partition(b"\r\n\r\n")[2]
        assert len(body) == len(data), (len(body), problems(t), lighttpd.errors())
        if body != data:
            pytest.fail(f"first difference at offset "
                        f"{next(i for i in range(len(data)) if body[i] != data[i])}")
    assert "prematurely" not in t.log(), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_quit_under_traffic(serve, lighttpd, run_tarvo, prefix, method):
    data = resource(lighttpd.www / "big.bin", 24 * MIB)
    lighttpd.start()
    t, port = serve(method,
                    "  location / { slice 1m; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{lighttpd.port}; }}\n")

    clients = []
    for _ in range(3):
        c = connect(port, timeout=30)
        c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        clients.append(c)
    firsts = [c.recv(1000) for c in clients]
    assert all(f.startswith(b"HTTP/1.1 200") for f in firsts), firsts

    # a graceful stop lets every download finish, slice after slice
    assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
    assert wait_until(lambda: "gracefully shutting down" in t.log(), 20), t.log()
    for c, first in zip(clients, firsts):
        body = (first + read_all(c)).partition(b"\r\n\r\n")[2]
        assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest(), len(body)
    assert t.popen.wait(timeout=60) == 0, t.log()


BODY = bytes(range(250))
TOTAL = len(BODY)


def asked_range(c):
    """The match of the Range header of the request on c, None without
    one, False when the peer closed before its head ended."""
    data = read_head(c)
    if data is None:
        return False
    head = data.partition(b"\r\n\r\n")[0].decode()
    return re.search(r"\r\nRange: bytes=(\d+)-(\d+)", head)


def slicing_backend(fault):
    """A backend for a 250-byte resource in 100-byte slices; fault(n, a, b)
    gives the answer's head for slice n (bytes a..b), None for the honest
    one, "close" for none at all, or ("cut", k) for the honest head with
    k bytes fewer (k < 0: more) of the body than it announces."""

    def handle(backend, c):
        m = asked_range(c)
        if m is False:
            return
        backend.received.append(m.group(0)[2:] if m else None)
        a, b = (int(m.group(1)), min(int(m.group(2)), TOTAL - 1)) if m else (0, TOTAL - 1)
        n = a // 100
        special = fault(n, a, b)
        if special == "close":
            c.close()
            return
        if isinstance(special, tuple):
            body = BODY[a:b + 1 - special[1]]
            c.sendall(f"HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"
                      f"Content-Range: bytes {a}-{b}/{TOTAL}\r\n".encode() +
                      b"Content-Length: %d\r\n\r\n" % (len(body) + max(special[1], 0)) + body)
            c.close()
            return
        if special is None:
            special = (f"HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"
                       f"Content-Range: bytes {a}-{b}/{TOTAL}\r\n")
        body = BODY if special.startswith("HTTP/1.1 200") else BODY[a:b + 1]
        c.sendall(special.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        c.close()

    return handle


def honest(n, a, b):
    return None


def at(slice_no, head):
    return lambda n, a, b: head(a, b) if n == slice_no else None


FAULTS = [
    # name, fault, client status, log message; None: the response breaks
    # off (when the first slice fails, the connection closes unanswered,
    # as for any response whose header the filters refuse)
    ("honest", honest, 200, None),
    ("first 200 passes unchanged",
     at(0, lambda a, b: "HTTP/1.1 200 OK\r\n"), 200, None),
    ("later 200", at(1, lambda a, b: "HTTP/1.1 200 OK\r\n"), None,
     "unexpected status code 200 in slice response"),
    ("backend gone", at(1, lambda a, b: "close"), None,
     "unexpected status code 502 in slice response"),
    ("etag changes", at(2, lambda a, b: "HTTP/1.1 206 Partial Content\r\nETag: \"v2\"\r\n"
                        f"Content-Range: bytes {a}-{b}/{TOTAL}\r\n"),
     None, "etag mismatch in slice response"),
    ("etag goes away", at(1, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                          f"Content-Range: bytes {a}-{b}/{TOTAL}\r\n"),
     None, "etag mismatch in slice response"),
    ("no complete length", at(0, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                              f"Content-Range: bytes {a}-{b}/*\r\n"),
     None, "no complete length in slice response"),
    ("no Content-Range", at(1, lambda a, b: "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"),
     None, "invalid range in slice response"),
    ("Content-Range garbage", at(0, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                                 "Content-Range: bytes 0-99/12x\r\n"),
     None, "invalid range in slice response"),
    ("Content-Range overflow", at(0, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                                  "Content-Range: bytes 0-99/9223372036854775808\r\n"),
     None, "invalid range in slice response"),
    ("another range", at(1, lambda a, b: "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"
                         f"Content-Range: bytes 105-204/{TOTAL}\r\n"),
     None, "unexpected range in slice response: 105-205, expected: 100-205"),
    ("a short slice", at(0, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                         f"Content-Range: bytes 0-49/{TOTAL}\r\n"),
     None, "unexpected range in slice response: 0-50, expected: 0-100"),
    # the client was told the first slice's total: a later slice of a
    # longer whole would send bytes beyond it
    # a backend that breaks off a later slice, or sends more than its range
    ("a slice cut short", at(1, lambda a, b: ("cut", 50)), None,
     "slice response 50 bytes short"),
    ("a slice too long", at(1, lambda a, b: ("cut", -10)), None,
     "slice response 10 bytes too long"),
    ("the first total is smaller", at(0, lambda a, b: "HTTP/1.1 206 Partial Content\r\n"
                                      f"ETag: \"v1\"\r\nContent-Range: bytes {a}-{b}/150\r\n"),
     None, "unexpected range in slice response: 100-200, expected: 100-150"),
]


@pytest.mark.parametrize("method", METHODS)
def test_slice_response_checks(serve, backends, method):
    made = {name: backends(slicing_backend(fault)) for name, fault, _, _ in FAULTS}
    t, port = serve(method, "".join(
        f"  location /{i}/ {{ slice 100; proxy_set_header Range $slice_range; "
        f"proxy_pass http://127.0.0.1:{made[name].port}/; }}\n"
        for i, (name, _, _, _) in enumerate(FAULTS)))

    for i, (name, _, status, message) in enumerate(FAULTS):
        got, head, body = get(port, f"/{i}/r")
        if status is None:
            # the 200 had begun: the connection ends short of its length,
            # perhaps before anything of it left the server's buffers
            assert got in (200, None), (name, head)
            assert len(body) < TOTAL and BODY.startswith(body), (name, len(body))
        else:
            assert got == status, (name, head, t.log())
        if status == 200:
            assert body == BODY, name
            assert "Content-Range" not in head, head
            assert ("ETag: \"v1\"" in head) == (name == "honest"), head
        if message:
            line = re.compile(rf"\[error\].*{re.escape(message)}.*\"GET /{i}/r ")
            assert wait_until(lambda: line.search(t.log()), 10), (name, t.log())

    assert made["honest"].received == ["Range: bytes=0-99", "Range: bytes=100-199",
                                       "Range: bytes=200-299"]
    assert made["first 200 passes unchanged"].received == ["Range: bytes=0-99"]


def encoded_backend(stored, encodings=None, lines="Content-Encoding: gzip\r\n"):
    """Ranges of a resource, each 206 with the header lines (by
    default: gzip-encoded); encodings maps a slice's first byte to other
    lines."""

    def handle(backend, c):
        m = asked_range(c)
        if m is False:
            return
        a, b = int(m.group(1)), min(int(m.group(2)), len(stored) - 1)
        backend.received.append(a)
        encoding = (encodings or {}).get(a, lines)
        c.sendall(f"HTTP/1.1 206 Partial Content\r\nETag: \"z1\"\r\n{encoding}"
                  f"Content-Range: bytes {a}-{b}/{len(stored)}\r\n"
                  f"Content-Length: {b - a + 1}\r\n\r\n".encode() + stored[a:b + 1])
        c.close()

    return handle


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_across_slices(serve, backends, method):
    # text that compresses, cut by slices of 4000 bytes of its gzip form
    plain = b"".join(b"line %06d of the resource, %s\n" % (i, b"xyz" * (i % 17))
                     for i in range(12000))
    first = gzip.compress(plain[:250000], mtime=0)
    # a second gzip member that begins exactly where a slice begins
    two = first + gzip.compress(plain[250000:], mtime=0)
    one = gzip.compress(plain, mtime=0)
    whole = backends(encoded_backend(one))
    members = backends(encoded_backend(two))
    plain_tail = backends(encoded_backend(one, {8000: ""}))
    t, port = serve(method,
                    "  gunzip on;\n"
                    "  location /one/ { slice 4000; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{whole.port}/; }}\n"
                    f"  location /two/ {{ slice {len(first)}; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{members.port}/; }}\n"
                    "  location /bad/ { slice 4000; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{plain_tail.port}/; }}\n")

    for path in ("/one/r", "/two/r"):
        got, head, body = get(port, path)
        assert got == 200, (path, head, t.log())
        assert "Content-Encoding" not in head and "Content-Length" not in head, head
        assert dechunk(body) == plain, (path, len(dechunk(body)))
    assert whole.received == list(range(0, len(one), 4000))
    assert members.received == list(range(0, len(two), len(first)))

    # a client that takes gzip gets the stored bytes; a range of the
    # encoded form beyond the first slice cannot be decoded, and goes out
    # as the backend has it
    got, head, body = get(port, "/one/r", "Accept-Encoding: gzip\r\n")
    assert got == 200 and "Content-Encoding: gzip" in head and body == one, head
    got, head, body = get(port, "/one/r", "Range: bytes=10000-10099\r\n")
    assert got == 206 and "Content-Encoding: gzip" in head, head
    assert body == one[10000:10100]

    # a slice that is not gzip-encoded, among ones that are, ends the answer
    got, head, body = get(port, "/bad/r")
    assert got == 200, head
    assert plain.startswith(dechunk(body, ended=False))
    assert wait_until(lambda: "slice response without the gzip encoding" in t.log(), 10), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_charset_from_utf8_across_slices(serve, backends, method):
    # characters of two, three and four bytes that the slices' ends cut
    text = "Привет, € и 𝄞! " * 40 + "ends in the middle: П"
    stored = text.encode()[:-1]
    page = backends(encoded_backend(stored, lines="Content-Type: text/html; charset=utf-8\r\n"))
    t, port = serve(method,
                    "  location / { slice 101; charset koi8-r; override_charset on;\n"
                    "   proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{page.port}/; }}\n",
                    koi8r_map())
    got, head, body = get(port, "/r")
    assert got == 200 and "charset=koi8-r" in head, head
    want = "".join(c if ord(c) < 128 else
                   c.encode("koi8_r").decode("latin-1") if c in "Привети" else
                   f"&#{ord(c)};" for c in text[:-1]).encode("latin-1") + b"?"
    assert dechunk(body) == want
    assert page.received == list(range(0, len(stored), 101))


@pytest.mark.parametrize("method", METHODS)
def test_sub_filter_across_slices(serve, backends, method):
    # the strings sit across the ends of slices of 100 bytes; the page ends
    # in the first part of one
    page = (b"a" * 96 + b"Needle" + b"b" * 95 + b"needle" + b"c" * 40 +
            b"needle" + b"d" * 54 + b"Nee")
    site = backends(encoded_backend(page, lines="Content-Type: text/html\r\n"))
    t, port = serve(method,
                    "  location / { slice 100; sub_filter needle [pin];\n"
                    "   proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{site.port}/; }}\n"
                    "  location /all/ { slice 100; sub_filter needle [pin];\n"
                    "   sub_filter_once off; proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{site.port}/; }}\n")
    for path, times in (("/r", 1), ("/all/r", 3)):
        got, head, body = get(port, path)
        assert got == 200, (head, t.log())
        want = re.sub(b"(?i)needle", b"[pin]", page, count=times)
        assert dechunk(body) == want, path


@pytest.mark.parametrize("method", METHODS)
def test_ssi_across_slices(serve, backends, tmp_path, method):
    # slices of 50 bytes cut a command, a conditional block, the "<!--#"
    # of a command and an include's parameters; the page ends in "<!-"
    parts = [b"a" * 40, b'<!--# set var="v" value="one" -->', b"b" * 7,
             b'<!--# if expr="$v = one" -->yes<!--# else -->no<!--# endif -->',
             b"c" * 20, b'<!--# echo var="v" -->', b"d" * 26,
             b'<!--# include virtual="/inc/x" -->', b"e" * 10, b"<!-"]
    page = b"".join(parts)
    (tmp_path / "x").write_bytes(b"[included]")
    site = backends(encoded_backend(page, lines="Content-Type: text/html\r\n"))
    t, port = serve(method,
                    "  location / { slice 50; ssi on;\n"
                    "   proxy_set_header Range $slice_range;\n"
                    f"   proxy_pass http://127.0.0.1:{site.port}/; }}\n"
                    f"  location /inc/ {{ alias {tmp_path}/; }}\n")
    got, head, body = get(port, "/r")
    assert got == 200, (head, t.log())
    assert dechunk(body) == (b"a" * 40 + b"b" * 7 + b"yes" + b"c" * 20 + b"one" +
                             b"d" * 26 + b"[included]" + b"e" * 10 + b"<!-")
    assert site.received == list(range(0, len(page), 50))


@pytest.mark.parametrize("method", METHODS)
def test_client_ranges_through_filters_over_slices(serve, backends, method):
    # a range inside the first slice gets the whole page, filtered; one that
    # starts the slices further on gets those bytes of the stored page
    line = "{:04d} needle Привет <!--# echo var=\"v\" -->\n"
    page = "".join(line.format(i) for i in range(120)).encode()
    big = "".join(line.format(i) for i in range(3000)).encode()
    site = backends(encoded_backend(page, lines="Content-Type: text/html; charset=utf-8\r\n"))
    big_site = backends(encoded_backend(big, lines="Content-Type: text/html; charset=utf-8\r\n"))
    proxy = (" proxy_set_header Range $slice_range; "
             f"proxy_pass http://127.0.0.1:{site.port}/; }}\n")
    big_proxy = (" proxy_set_header Range $slice_range; "
                 f"proxy_pass http://127.0.0.1:{big_site.port}/; }}\n")
    t, port = serve(method,
                    "  location /sub/ { slice 100; sub_filter needle pin; sub_filter_once off;" + proxy +
                    "  location /charset/ { slice 100; charset koi8-r; override_charset on;" + proxy +
                    "  location /ssi/ { slice 100; ssi on; set $v v;" + proxy +
                    "  http2 on;\n"
                    "  location /both/ { slice 777; proxy_buffering off; sub_filter needle pin;\n"
                    "   sub_filter_once off; charset koi8-r; override_charset on;" + big_proxy,
                    koi8r_map())
    text = page.decode()
    whole = {"sub": page.replace(b"needle", b"pin"),
             "charset": text.replace("Привет", "Привет".encode("koi8_r").decode("latin-1"))
             .encode("latin-1"),
             "ssi": page.replace(b'<!--# echo var="v" -->', b"v")}
    for name, filtered in whole.items():
        got, head, body = get(port, f"/{name}/r", "Range: bytes=10-19\r\n")
        assert got == 200 and dechunk(body) == filtered, (name, head)
        got, head, body = get(port, f"/{name}/r", "Range: bytes=1000-1099\r\n")
        assert got == 206 and body == page[1000:1100], (name, head, body[:40])

    # a download through two filters over HTTP/1.1, whose chunks must
    # frame the recoded bytes exactly, and an unbuffered one over HTTP/2
    both = big.decode().replace("needle", "pin").replace(
        "Привет", "Привет".encode("koi8_r").decode("latin-1")).encode("latin-1")
    got, head, body = get(port, "/both/r")
    assert got == 200 and dechunk(body) == both, head
    out = subprocess.run(
        ["curl", "-sS", "-m", "20", "--http2-prior-knowledge", "--limit-rate", "200k",
         "-o", "-", f"http://127.0.0.1:{port}/both/r"], capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == both


# location, client Range, whether the client takes gzip, expected status,
# expected part of the resource, the slices the backend is asked for
WHOLE_OR_CUT = [
    # the range filter cuts the response: only the slices the range needs
    ("/plain/", "bytes=1100-2199", False, 206, (1100, 2200), [1000, 2000]),
    # compressed, or with an addition after it, a range inside the first
    # slice cannot be cut and the whole resource goes out, every slice of it
    ("/gzip/", "bytes=100-199", True, 200, (0, 2500), [0, 1000, 2000]),
    ("/gzipc/", "bytes=100-199", True, 200, (0, 2500), [0, 1000, 2000]),
    ("/add/", "bytes=100-199", False, 200, (0, 2500), [0, 1000, 2000]),
    # a range that starts the slices further on gets its bytes as they are
    # stored, neither compressed nor with the addition
    ("/gzip/", "bytes=2100-2199", True, 206, (2100, 2200), [2000]),
    ("/gzipc/", "bytes=2100-2199", True, 206, (2100, 2200), [2000]),
    ("/add/", "bytes=2100-2199", False, 206, (2100, 2200), [2000]),
    # ranges off: always the whole resource, from its first slice
    ("/off/", "bytes=100-199", False, 200, (0, 2500), [0, 1000, 2000]),
    ("/off/", "bytes=2100-2199", False, 200, (0, 2500), [0, 1000, 2000]),
    ("/offc/", "bytes=2100-2199", False, 200, (0, 2500), [0, 1000, 2000]),
]


@pytest.mark.parametrize("method", METHODS)
def test_client_range_on_responses_the_range_filter_leaves_whole(serve, backends, method):
    stored = b"".join(b"%08x" % i for i in range(0, 2500, 8))[:2500]
    sites = {path: backends(encoded_backend(stored, lines="Content-Type: text/plain\r\n"))
             for path in dict.fromkeys(case[0] for case in WHOLE_OR_CUT)}
    cache = (" proxy_cache sc; proxy_cache_key $uri$slice_range;"
             " proxy_cache_valid 206 1h;")
    extra = {"/plain/": "", "/gzip/": "gzip on; gzip_proxied any; gzip_types *;",
             "/add/": "addition_types *; add_after_body /after;",
             "/off/": "max_ranges 0;"}
    extra["/gzipc/"] = extra["/gzip/"] + cache
    extra["/offc/"] = extra["/off/"] + cache
    t, port = serve(method, "".join(
        f"  location {path} {{ slice 1000; {extra[path]}\n"
        f"   proxy_set_header Range $slice_range;\n"
        f"   proxy_pass http://127.0.0.1:{site.port}/; }}\n"
        for path, site in sites.items()) +
        '  location = /after { return 200 "AFTER"; }\n',
        "  proxy_cache_path cache keys_zone=sc:1m;\n")

    # the cached locations answer the second time from the cache alone,
    # with the same bytes
    for again in (False, True):
        for i, (path, rng, takes_gzip, status, (a, b), slices) in enumerate(WHOLE_OR_CUT):
            case = (again, path, rng)
            sites[path].received.clear()
            # each case a resource of its own, cached apart from the others
            got, head, body = get(port, f"{path}r{i}", f"Range: {rng}\r\n" +
                                  ("Accept-Encoding: gzip\r\n" if takes_gzip else ""))
            assert got == status, (case, head, t.log())
            if "Transfer-Encoding: chunked" in head:
                body = dechunk(body)
            if "Content-Encoding: gzip" in head:
                body = gzip.decompress(body)
            if status == 206:
                assert f"\r\nContent-Range: bytes {a}-{b - 1}/2500" in head + "\r\n", (case, head)
                assert "Content-Encoding" not in head, (case, head)
            else:
                assert "Content-Range" not in head, (case, head)
                assert ("Content-Encoding: gzip" in head) == takes_gzip, (case, head)
                if path == "/add/":
                    assert body.endswith(b"AFTER"), (case, body[-40:])
                    body = body[:-5]
            assert body == stored[a:b], (case, len(body), body[:40])
            assert sites[path].received == ([] if again and path.endswith("c/")
                                            else slices), case


def dechunk(body, ended=True):
    """A chunked body's bytes; ended=False takes a body cut anywhere."""
    out = b""
    while body:
        size, sep, rest = body.partition(b"\r\n")
        if not sep:
            assert not ended, body[:40]
            break
        n = int(size, 16)
        if n == 0:
            break
        out += rest[:n]
        body = rest[n + 2:]
        if len(rest) < n + 2:
            assert not ended
            break
    return out


def test_slice_configuration(run_tarvo, prefix):
    for text, message in (("slice 1x;", "invalid value"),
                          ("slice;", "invalid number of arguments"),
                          ("slice 1m 2m;", "invalid number of arguments")):
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {text} }} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        assert r.returncode == 1, text
        assert message in r.stderr.decode(), (text, r.stderr)


@pytest.mark.parametrize("method", METHODS)
def test_slices_through_the_cache(serve, lighttpd, method):
    data = resource(lighttpd.www / "big.bin")
    lighttpd.start()
    t, port = serve(method,
                    "  location / { slice 1m; proxy_cache sl;\n"
                    "   proxy_cache_key $uri$is_args$args$slice_range;\n"
                    "   proxy_set_header Range $slice_range;\n"
                    "   proxy_cache_valid 200 206 1h;\n"
                    f"   proxy_pass http://127.0.0.1:{lighttpd.port}; }}\n",
                    "  proxy_cache_path cache keys_zone=sl:1m;\n")

    # the whole resource fills the cache slice by slice; the same download
    # again comes from the cache alone
    for _ in range(2):
        got, head, body = get(port, "/big.bin")
        assert got == 200, (head, t.log())
        assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
        assert re.search(rf"\r\nContent-Length: {SIZE}\r\n", head), head

    # with a part of the slices cached, a range asks only the slice it lacks
    got, head, body = get(port, "/big.bin?v=2", "Range: bytes=2100000-2100099\r\n")
    assert got == 206, (head, t.log())
    assert body == data[2100000:2100100]
    assert f"\r\nContent-Range: bytes 2100000-2100099/{SIZE}" in head, head
    got, _, body = get(port, "/big.bin?v=2", "Range: bytes=2100000-2100099\r\n")
    assert got == 206 and body == data[2100000:2100100]

    assert lighttpd.requests() == ranges(*SLICES, SLICES[2])
