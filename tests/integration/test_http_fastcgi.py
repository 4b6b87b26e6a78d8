"""FastCGI backends: Debian's php-fpm started by the tests on a loopback
port (parameters, cookies joined, request bodies buffered and streamed,
path info, Status lines, stderr, kept connections, the parameter size
limit), and small fake FastCGI servers for the answers php-fpm never gives
(records cut anywhere, bad records, a server that dies, stderr floods)."""

import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import wait_until
from http_server import (METHODS, bad_lines, connect, free_port,
                         start_listening, start_server)
from test_http_upstream import backends, conf  # noqa: F401

PHP = """<?php
if (isset($_GET['status'])) { header('Status: ' . $_GET['status']); }
if (isset($_GET['err'])) { error_log($_GET['err']); }
echo "HOST=" . ($_SERVER['HTTP_HOST'] ?? '') . "\\n";
echo "COOKIE=" . ($_SERVER['HTTP_COOKIE'] ?? '') . "\\n";
echo "PATH_INFO=" . ($_SERVER['PATH_INFO'] ?? '') . "\\n";
echo "SCRIPT=" . ($_SERVER['SCRIPT_NAME'] ?? '') . "\\n";
$big = 0;
foreach ($_SERVER as $k => $v) { if (strncmp($k, 'BIG', 3) == 0) { $big += strlen($v); } }
echo "BIG=" . $big . "\\n";
echo "MD5=" . md5(file_get_contents('php://input')) . "\\n";
"""

FPM = "php-fpm8.2"


@pytest.fixture
def php_fpm(tmp_path):
    """Starts php-fpm (one static child unless told otherwise) on a free
    loopback port in the foreground; returns (port, folder of t.php)."""
    binary = shutil.which(FPM) or shutil.which(FPM, path="/usr/sbin")
    if binary is None:
        raise FileNotFoundError(2, "missing", FPM)
    procs = []

    def start(children=1):
        root = tmp_path / f"fpm{len(procs)}"
        (root / "www").mkdir(parents=True)
        (root / "www" / "t.php").write_text(PHP)

        def launch(port):
            (root / "fpm.conf").write_text(
                "[global]\n"
                f"error_log = {root}/fpm.log\n"
                "daemonize = no\n"
                "[www]\n"
                f"listen = 127.0.0.1:{port}\n"
                "pm = static\n"
                f"pm.max_children = {children}\n")
            args = [binary, "-n", "-y", str(root / "fpm.conf"), "-p", str(root)]
            if os.geteuid() == 0:
                args.append("-R")
            return subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)

        p, port = start_listening(launch, timeout=20)
        procs.append(p)
        return port, root / "www"

    yield start

    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait(timeout=10)


@pytest.fixture
def serve(start_tarvo, prefix):
    """Starts tarvo; at the end its log may hold only the alerts allowed."""
    started = []

    def start(method, body, http="", allowed=()):
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        started.append((t, allowed))
        return t, port

    yield start

    for t, allowed in started:
        left = [l for l in bad_lines(t.log()) if not any(a in l for a in allowed)]
        assert left == [], t.log()


def php_location(path, port, www, extra=""):
    return (
        f"  location {path} {{\n"
        f"   fastcgi_pass 127.0.0.1:{port};\n"
        f"   fastcgi_split_path_info ^(.+\\.php)(/.*)$;\n"
        f"   fastcgi_param SCRIPT_FILENAME {www}/t.php;\n"
        "   fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
        "   fastcgi_param PATH_INFO $fastcgi_path_info;\n"
        "   fastcgi_param REQUEST_METHOD $request_method;\n"
        "   fastcgi_param QUERY_STRING $query_string;\n"
        "   fastcgi_param CONTENT_LENGTH $content_length;\n"
        f"   {extra}\n"
        "  }\n")


def exchange(port, raw, timeout=20.0):
    """Sends raw bytes; the whole answer until the server closes: status,
    header text, body."""
    with connect(port, timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if b"\r\ntransfer-encoding: chunked" in head.lower():
        body = dechunk(body)
    return int(head.split()[1]), head.decode(errors="replace"), body


def dechunk(data):
    out = b""
    while data:
        size, _, data = data.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            break
        out += data[:n]
        data = data[n + 2:]
    return out


def get(port, target, headers=""):
    return exchange(port, (f"GET {target} HTTP/1.1\r\nHost: t\r\n{headers}"
                           "Connection: close\r\n\r\n").encode())


def fields(body):
    return dict(l.split("=", 1) for l in body.decode().splitlines() if "=" in l)


@pytest.mark.parametrize("method", METHODS)
def test_php_fpm_parameters_body_and_status(serve, php_fpm, method):
    fport, www = php_fpm()
    t, port = serve(method,
                    php_location("/a/", fport, www) +
                    php_location("/b/", fport, www, "fastcgi_request_buffering off;"))

    status, head, body = get(port, "/a/t.php/x/y", "Cookie: a=1\r\nCookie: b=2\r\n")
    assert status == 200, (head, t.log())
    f = fields(body)
    assert f["HOST"] == "t"
    assert f["COOKIE"] == "a=1; b=2"
    assert f["PATH_INFO"] == "/x/y"
    assert f["SCRIPT"] == "/a/t.php"

    data = os.urandom(70000)
    for path in ("/a/t.php", "/b/t.php"):
        status, head, body = exchange(port, (
            f"POST {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            f"Content-Length: {len(data)}\r\n\r\n").encode() + data)
        assert status == 200, (path, head, t.log())
        assert fields(body)["MD5"] == hashlib.md5(data).hexdigest(), path

    # without a body there is nothing to stream: the records still end
    status, head, body = get(port, "/b/t.php")
    assert status == 200, (head, t.log())
    assert fields(body)["MD5"] == hashlib.md5(b"").hexdigest()

    # a chunked body is streamed to the backend in records as it comes
    status, head, body = exchange(port, (
        b"POST /b/t.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"))
    assert status == 200, (head, t.log())
    assert fields(body)["MD5"] == hashlib.md5(b"hello world").hexdigest()

    status, head, _ = get(port, "/a/t.php?status=404%20Gone")
    assert head.startswith("HTTP/1.1 404 Gone\r\n"), head
    status, head, _ = get(port, "/a/t.php?status=404")
    assert head.startswith("HTTP/1.1 404 Not Found\r\n"), head
    assert "Status:" not in head


def test_php_stderr_logged_and_caught(serve, php_fpm):
    fport, www = php_fpm()
    t, port = serve("poll",
                    php_location("/a/", fport, www) +
                    php_location("/c/", fport, www, "fastcgi_catch_stderr boom;"))

    status, _, body = get(port, "/a/t.php?err=boom")
    assert status == 200
    assert wait_until(lambda: 'FastCGI sent in stderr: "PHP message: boom"' in t.log(), 10)

    status, _, _ = get(port, "/c/t.php?err=boom")
    assert status == 502, t.log()
    status, _, _ = get(port, "/c/t.php?err=calm")
    assert status == 200


class Relay:
    """Counts the TCP connections made to a backend while passing bytes."""

    def __init__(self, backends, target):
        def handle(backend, c):
            up = socket.create_connection(("127.0.0.1", target), timeout=10)

            def pump(a, b):
                try:
                    while True:
                        data = a.recv(65536)
                        if not data:
                            break
                        b.sendall(data)
                except OSError:
                    pass
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

            back = threading.Thread(target=pump, args=(up, c), daemon=True)
            back.start()
            pump(c, up)
            back.join(timeout=10)
            up.close()

        self.backend = backends(handle)
        self.port = self.backend.port


@pytest.mark.parametrize("method", METHODS)
def test_keep_conn_reuses_one_connection(serve, php_fpm, backends, method):
    fport, www = php_fpm(children=1)
    relay = Relay(backends, fport)
    http = ("  upstream fpm {\n"
            f"   server 127.0.0.1:{relay.port};\n"
            "   keepalive 4;\n"
            "  }\n")
    t, port = serve(method, php_location("/a/", "fpm", www, "fastcgi_keep_conn on;")
                    .replace("127.0.0.1:fpm", "fpm"), http)
    for i in range(10):
        status, _, body = get(port, f"/a/t.php?i={i}")
        assert status == 200, t.log()
        assert fields(body)["HOST"] == "t"
    assert len(relay.backend.conns) == 1, t.log()


def test_parameter_size_limit(serve, php_fpm):
    fport, www = php_fpm()
    def bigs(n):
        # a configuration word is at most 4 KB: many parameters make the size
        return "".join(f"fastcgi_param BIG{i} {'v' * 4000};" for i in range(n))

    # about 64,600 bytes of parameters pass; about 68,600 do not
    t, port = serve("poll",
                    php_location("/ok/", fport, www, bigs(16)) +
                    php_location("/big/", fport, www, bigs(17)),
                    allowed=("fastcgi request record is too big",))
    status, _, body = get(port, "/ok/t.php")
    assert status == 200, t.log()
    assert fields(body)["BIG"] == str(16 * 4000)
    status, _, _ = get(port, "/big/t.php")
    assert status == 500
    assert "[alert]" in t.log() and "fastcgi request record is too big: " in t.log()


# fake FastCGI servers

def record(kind, content=b"", padding=0):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), padding, 0) + content + b"\0" * padding


STDOUT, STDERR, END = 6, 7, 3
END_REQUEST = record(END, b"\0" * 8)


def read_fcgi_request(c):
    data = b""
    while not data.endswith(b"\x01\x05\x00\x01\x00\x00\x00\x00"):
        chunk = c.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def answer(raw, close=True):
    def handle(backend, c):
        if read_fcgi_request(c) is None:
            return
        backend.received.append(1)
        c.sendall(raw)
        if close:
            c.close()
        else:
            backend.stop.wait(20)
    return handle


def bytewise(raw):
    """Sends the answer one byte per segment, so every read may end anywhere."""
    def handle(backend, c):
        if read_fcgi_request(c) is None:
            return
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(raw)):
            c.sendall(raw[i:i + 1])
        c.close()
    return handle


SPLIT = (record(STDOUT, b"Content-Type: te", 3) + record(STDOUT, b"xt/plain\r\nX-A", 1) +
         record(STDERR, b"note\n") + record(STDOUT, b": 1\r\n\r\nhel") +
         record(STDOUT, b"lo") + record(STDOUT) + END_REQUEST)

CASES = [
    # answer, location extra, status, body, log text
    (SPLIT, "", 200, b"hello", 'FastCGI sent in stderr: "'),
    (SPLIT, "fastcgi_buffering off;", 200, b"hello", None),
    (record(STDOUT, b"Status: abc\r\n\r\n") + END_REQUEST, "", 502, None,
     'upstream sent invalid status "abc"'),
    (record(STDOUT, b"Location: /x\r\n\r\n") + END_REQUEST, "", 302, b"", None),
    (record(STDOUT, b"Status: 099 Low\r\n\r\n") + END_REQUEST, "", 502, None,
     'upstream sent invalid status "099 Low"'),
    (b"\x02" + record(STDOUT, b"X: 1\r\n\r\n")[1:], "", 502, None,
     "upstream sent unsupported FastCGI protocol version: 2"),
    (record(STDOUT)[:1] + b"\x09" + record(STDOUT)[2:], "", 502, None,
     "upstream sent invalid FastCGI record type: 9"),
    (END_REQUEST, "", 502, None, "upstream sent unexpected FastCGI record: 3"),
    (record(STDOUT), "", 502, None, "upstream prematurely closed FastCGI stdout"),
    (record(STDOUT, b"Bad Header\r\n\r\n"), "", 502, None, "upstream sent invalid header"),
    # 200 KB of diagnostics before the header never fill the 4 KB header buffer
    (b"".join(record(STDERR, b"x" * 8000) for _ in range(25)) +
     record(STDOUT, b"\r\nok") + END_REQUEST, "", 200, b"ok", "FastCGI sent in stderr"),
    (record(STDERR, b"fatal boom") + record(STDOUT, b"\r\nok"), "fastcgi_catch_stderr boom;",
     502, None, 'FastCGI sent in stderr: "fatal boom"'),
    (record(STDOUT, b"Content-Length: 3\r\n\r\nabcdef") + END_REQUEST, "", 200, b"abc",
     'more data than specified in "Content-Length"'),
    (record(STDOUT, b"Content-Length: 3\r\n\r\nabcdef") + END_REQUEST, "fastcgi_buffering off;",
     200, b"abc", 'more data than specified in "Content-Length"'),
    # an interim answer's header is not the answer's, in one record or its own
    (record(STDOUT, b"Status: 100\r\n\r\nStatus: 200\r\nX-A: 1\r\n"
            b"Content-Type: text/plain\r\n\r\nhello") + END_REQUEST, "", 200, b"hello", None),
    (record(STDOUT, b"Status: 103 Early Hints\r\nLink: </s>\r\n\r\n") +
     record(STDOUT, b"X-A: 1\r\nContent-Type: text/plain\r\n\r\nhello") + END_REQUEST,
     "", 200, b"hello", None),
]


@pytest.mark.parametrize("raw,extra,status,body,text", CASES,
                         ids=[f"case{i}" for i in range(len(CASES))])
def test_fake_backend_answers(serve, backends, raw, extra, status, body, text):
    # a caught text must arrive in one read to be found
    b = backends(answer(raw) if "catch" in extra else bytewise(raw))
    t, port = serve("poll", f"  location / {{ fastcgi_pass 127.0.0.1:{b.port}; {extra} }}\n")
    got, head, got_body = get(port, "/")
    assert got == status, (head, t.log())
    if body is not None:
        assert got_body == body
    if status == 200 and b"X-A" in raw:
        assert "\r\nX-A: 1" in head and "Content-Type: text/plain" in head, head
        assert head.startswith("HTTP/1.1 200 OK\r\n") and "Link" not in head, head
    if text:
        assert wait_until(lambda: text in t.log(), 10), t.log()
    # a read that ends just after a STDERR record's header logs nothing
    assert 'FastCGI sent in stderr: ""' not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_backend_failures_do_not_leak_into_next_answer(serve, backends, method):
    """A server that dies mid-body, one that sends a bad record after the
    header and one whose END_REQUEST comes early: each answer ends as its
    own, and the next request on a kept connection gets its own answer."""
    died = backends(answer(record(STDOUT, b"Content-Length: 10\r\n\r\n01234")))
    bad = backends(answer(record(STDOUT, b"Content-Length: 10\r\n\r\n01234") + b"\x05junk"))
    early = backends(answer(record(STDOUT, b"Content-Length: 10\r\n\r\n01234") + END_REQUEST,
                            close=False))
    good = backends(answer(record(STDOUT, b"Content-Length: 4\r\n\r\ngood") + END_REQUEST))
    body = "".join(
        f"  location /{name}/ {{ fastcgi_pass 127.0.0.1:{b.port}; {extra} }}\n"
        for name, b in (("died", died), ("bad", bad), ("early", early), ("good", good))
        for extra in ("",))
    body += "".join(
        f"  location /u{name}/ {{ fastcgi_pass 127.0.0.1:{b.port}; fastcgi_buffering off; }}\n"
        for name, b in (("died", died), ("bad", bad), ("early", early)))
    t, port = serve(method, body)

    for name in ("died", "bad", "early", "udied", "ubad", "uearly"):
        with connect(port, timeout=20) as s:
            s.sendall(f"GET /{name}/ HTTP/1.1\r\nHost: t\r\n\r\n"
                      "GET /good/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        # the broken answer ends the connection before the next one starts:
        # what came of it (if anything: a bad record read with the header
        # fails the request before its header went out) is all there is
        assert b"good" not in data, (name, data)
        if data or "bad" not in name:
            assert data.startswith(b"HTTP/1.1 200"), (name, data, t.log())
            assert data.count(b"HTTP/1.1") == 1, (name, data)
            assert data.endswith(b"01234"), (name, data)
    assert "upstream prematurely closed" in t.log()
    assert "upstream sent unsupported FastCGI protocol version: 5" in t.log()
    assert "upstream prematurely closed FastCGI request" in t.log()

    status, _, got = get(port, "/good/")
    assert (status, got) == (200, b"good")


def test_configuration_errors(run_tarvo, prefix):
    from conftest import write_conf
    cases = [
        ("location / { fastcgi_pass 127.0.0.1:9000; fastcgi_pass 127.0.0.1:9001; }",
         '"fastcgi_pass" directive is duplicate'),
        ("location / { fastcgi_pass fastcgi://127.0.0.1:9000; }", "invalid host"),
        ("location / { fastcgi_split_path_info ^(.+)$; }",
         'pattern "^(.+)$" must have 2 captures'),
        ("location / { fastcgi_buffers 1 4k; }", 'there must be at least 2 "fastcgi_buffers"'),
        ("location / { fastcgi_store on; fastcgi_store off; }",
         '"fastcgi_store" directive is duplicate'),
        ("location / { fastcgi_send_lowat 10; }",
         '"fastcgi_send_lowat" is not supported, ignored'),
    ]
    for body, text in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; " + body + " } }\n")
        res = run_tarvo("-t", "-p", f"{prefix}/")
        out = (res.stdout + res.stderr).decode()
        assert text in out, (body, out)


def parse_records(data):
    """The request stream as (type, content, padding) records."""
    out = []
    while data:
        version, kind, rid, length, padding, _ = struct.unpack(">BBHHBB", data[:8])
        assert (version, rid) == (1, 1), data[:8]
        out.append((kind, data[8:8 + length], padding))
        assert data[8 + length:8 + length + padding] == b"\0" * padding
        data = data[8 + length + padding:]
    return out


def parse_pairs(data):
    pairs = []
    while data:
        lens = []
        for _ in range(2):
            if data[0] < 128:
                lens.append(data[0])
                data = data[1:]
            else:
                lens.append(struct.unpack(">I", data[:4])[0] & 0x7fffffff)
                data = data[4:]
        pairs.append((data[:lens[0]], data[lens[0]:lens[0] + lens[1]]))
        data = data[lens[0] + lens[1]:]
    return pairs


def capturing(backend, c):
    data = read_fcgi_request(c)
    if data is None:
        return
    backend.received.append(data)
    c.sendall(record(STDOUT, b"\r\nok") + END_REQUEST)
    c.close()


def test_request_records(serve, backends):
    b = backends(capturing)
    n127, n128 = "N" * 127, "M" * 128
    t, port = serve("poll", (
        f"  location / {{ fastcgi_pass 127.0.0.1:{b.port}; fastcgi_keep_conn on;\n"
        f"   fastcgi_param {n127} a; fastcgi_param {n128} b;\n"
        "   fastcgi_param EMPTY \"\"; fastcgi_param SKIPPED $arg_none if_not_empty;\n"
        "   fastcgi_param HTTP_X_FOO \"\"; }\n"))

    body = os.urandom(70000)
    for data in (body, b"hello"):
        status, head, got = exchange(port, (
            b"POST /p HTTP/1.1\r\nHost: front:8080\r\nConnection: close\r\nX-Foo: no\r\n"
            b"Accept-Encoding: gzip\r\nX-Two: 1\r\nX-Two: 2\r\n"
            b"Content-Length: %d\r\n\r\n" % len(data)) + data)
        assert (status, got) == (200, b"ok"), (head, t.log())

    records = parse_records(b.received[0])
    kinds = [r[0] for r in records]
    assert kinds == [1, 4, 4, 5, 5, 5, 5], kinds
    assert records[0][1] == b"\x00\x01\x01\x00\x00\x00\x00\x00"  # keep_conn flag
    params = records[1]
    assert (len(params[1]) + params[2]) % 8 == 0
    pairs = parse_pairs(params[1])
    names = [n for n, _ in pairs]
    assert names[:3] == [n127.encode(), n128.encode(), b"EMPTY"]
    assert pairs[2] == (b"EMPTY", b"")
    assert b"SKIPPED" not in names and b"HTTP_X_FOO" not in names
    assert (b"HTTP_HOST", b"front:8080") in pairs
    assert (b"HTTP_ACCEPT_ENCODING", b"gzip") in pairs
    assert (b"HTTP_X_TWO", b"1, 2") in pairs
    # the 127-byte name has a 1-byte length, the 128-byte one 80 00 00 80
    assert params[1].startswith(b"\x7f\x01" + n127.encode() + b"a\x80\x00\x00\x80\x01")
    assert [(len(c), p) for k, c, p in records[3:]] == [(32768, 0), (32768, 0), (4464, 0), (0, 0)]
    assert b"".join(c for k, c, p in records[3:]) == body

    stdin = [r for r in parse_records(b.received[1]) if r[0] == 5]
    assert stdin == [(5, b"hello", 3), (5, b"", 0)]


def test_parameter_record_boundary(serve, backends):
    """HTTP_HOST (12 bytes with the host "t"), 16 pairs of 4,007 bytes and
    one of 6 + n bytes: 65,535 bytes fit one PARAMS record, 65,536 do not."""
    b = backends(capturing)
    fill = "".join(f"fastcgi_param P{i:x} {'v' * 4000};" for i in range(16))
    t, port = serve("poll", "".join(
        f"  location /{n}/ {{ fastcgi_pass 127.0.0.1:{b.port};"
        f" fastcgi_pass_request_headers off; {fill} fastcgi_param Z {'z' * n}; }}\n"
        for n in (1405, 1406)), allowed=("fastcgi request record is too big: 65536",))

    status, _, _ = get(port, "/1405/")
    assert status == 200, t.log()
    params = parse_records(b.received[0])[1]
    assert (len(params[1]), params[2]) == (65535, 1)

    status, _, _ = get(port, "/1406/")
    assert status == 500
    assert "fastcgi request record is too big: 65536" in t.log()
    assert len(b.received) == 1


@pytest.mark.parametrize("method", METHODS)
def test_client_paths_and_quit(serve, backends, run_tarvo, prefix, method):
    """A client that half-closes after its request, one that never reads a
    large answer, and a quit while an answer is still on its way."""
    from test_http_upstream import idle_cpu

    release = threading.Event()

    def large(backend, c):
        if read_fcgi_request(c) is None:
            return
        try:
            c.sendall(record(STDOUT, b"\r\n"))
            chunk = record(STDOUT, b"z" * 65000, 0)
            for _ in range(64):
                c.sendall(chunk)
            c.sendall(END_REQUEST)
        except OSError:
            pass
        c.close()

    def late(backend, c):
        if read_fcgi_request(c) is None:
            return
        backend.received.append(1)
        release.wait(30)
        c.sendall(record(STDOUT, b"Content-Length: 4\r\n\r\nlate") + END_REQUEST)
        c.close()

    ok = backends(answer(record(STDOUT, b"\r\nok") + END_REQUEST))
    big = backends(large)
    slow = backends(late)
    t, port = serve(method, "".join(
        f"  location /{name}/ {{ fastcgi_pass 127.0.0.1:{b.port}; }}\n"
        for name, b in (("ok", ok), ("big", big), ("slow", slow))) +
        f"  location /keep/ {{ fastcgi_pass 127.0.0.1:{ok.port};"
        " fastcgi_ignore_client_abort on; }\n")

    # a half-close reads as the client going away; unless that is ignored
    # the request is given up
    for path, whole in (("/ok/", False), ("/keep/", True)):
        with connect(port, timeout=20) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                      .encode())
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if whole:
            assert data.startswith(b"HTTP/1.1 200") and data.endswith(b"0\r\n\r\n"), data
        else:
            assert data == b"" or data.startswith(b"HTTP/1.1 200"), data

    stuck = connect(port, timeout=20)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET /big/ HTTP/1.1\r\nHost: t\r\n\r\n")
    stuck.recv(100)
    assert idle_cpu(t) < 0.3
    stuck.close()
    assert get(port, "/ok/")[2] == b"ok"

    s = connect(port, timeout=30)
    s.sendall(b"GET /slow/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    assert wait_until(lambda: slow.received, 10)
    assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
    assert wait_until(lambda: "gracefully shutting down" in t.log(), 10), t.log()
    release.set()
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.1 200") and data.endswith(b"\r\n\r\nlate"), data
    assert wait_until(lambda: t.popen.poll() is not None, 20), t.log()


def test_script_name_index_store_and_variable_address(serve, backends, tmp_path):
    b = backends(capturing)
    root = tmp_path / "root"
    root.mkdir()
    t, port = serve("poll", (
        f"  location / {{ fastcgi_pass 127.0.0.1:{b.port}; fastcgi_index index.php;\n"
        "   fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
        "   fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
        "   fastcgi_param PATH_INFO $fastcgi_path_info; }\n"
        f"  location /var/ {{ set $fcgi 127.0.0.1:{b.port}; fastcgi_pass $fcgi; }}\n"
        f"  location /st/ {{ root {root}; fastcgi_pass 127.0.0.1:{b.port};"
        " fastcgi_store on; }\n"
        # an if block inherits the pass and the parameters
        f"  location /if/ {{ fastcgi_pass 127.0.0.1:{b.port}; fastcgi_param IN if;"
        " if ($arg_x) { set $y 1; } }\n"))

    def sent(target):
        n = len(b.received)
        status, _, body = get(port, target)
        assert (status, body) == (200, b"ok"), t.log()
        return dict(parse_pairs(parse_records(b.received[n])[1][1]))

    p = sent("/a/b.php/x/y")
    assert (p[b"SCRIPT_NAME"], p[b"PATH_INFO"]) == (b"/a/b.php", b"/x/y")
    p = sent("/dir/")
    assert (p[b"SCRIPT_NAME"], p[b"PATH_INFO"]) == (b"/dir/index.php", b"")
    assert sent("/var/x")[b"HTTP_HOST"] == b"t"
    assert sent("/if/?x=1")[b"IN"] == b"if"

    sent("/st/saved.txt")
    assert wait_until(lambda: (root / "st" / "saved.txt").exists(), 10), t.log()
    assert (root / "st" / "saved.txt").read_bytes() == b"ok"


@pytest.mark.parametrize("buffering", ["on", "off"])
@pytest.mark.parametrize("trailing,connections", [(b"", 1), (b"\x01", 3)])
def test_kept_connection_only_after_a_clean_end(serve, backends, trailing, connections,
                                                buffering):
    """A connection is reused only when the END_REQUEST record ends exactly
    where the data read ends; bytes after it spoil the connection."""
    def kept(backend, c):
        while True:
            if read_fcgi_request(c) is None:
                return
            c.sendall(record(STDOUT, b"Content-Length: 2\r\n\r\nok", 6) +
                      record(END, b"\0" * 8) + trailing)

    b = backends(kept)
    t, port = serve("poll", "  location / { fastcgi_pass k; fastcgi_keep_conn on;"
                    f" fastcgi_buffering {buffering}; }}\n",
                    f"  upstream k {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n")
    for _ in range(3):
        status, _, body = get(port, "/")
        assert (status, body) == (200, b"ok"), t.log()
    assert len(b.conns) == connections, t.log()


def test_retry_after_an_invalid_answer(serve, backends):
    """The reader starts afresh on the next server: the first answer's
    half-read records leave nothing behind."""
    bad = backends(answer(record(STDOUT, b"X-Half: 1\r\nX-Cut: ab", 2) +
                          record(STDOUT, b"c\r\nBad Header\r\n\r\n")))
    good = backends(answer(record(STDOUT, b"X-Good: 1\r\nContent-Length: 4\r\n\r\ngood") +
                           END_REQUEST))
    t, port = serve("poll", "  location / { fastcgi_pass u;"
                    " fastcgi_next_upstream invalid_header; }\n",
                    f"  upstream u {{ server 127.0.0.1:{bad.port};"
                    f" server 127.0.0.1:{good.port}; }}\n")
    for _ in range(2):
        status, head, body = get(port, "/")
        assert (status, body) == (200, b"good"), (head, t.log())
        assert "X-Half" not in head and "X-Cut" not in head and "X-Good: 1" in head, head
    assert "upstream sent invalid header" in t.log()


def reads_and_drops(backend, c):
    """Takes the whole request and closes without an answer."""
    if read_fcgi_request(c) is not None:
        backend.received.append(b"")
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_retry_sends_the_whole_body_again(serve, backends, method):
    """A body of several STDIN records goes to the next server whole, each
    record from its own part of the body, from memory and from the body's
    temporary file."""
    bad, good = backends(reads_and_drops), backends(capturing)
    upstreams = "".join(
        f"  upstream {name} {{ server 127.0.0.1:{bad.port} max_fails=0;"
        f" server 127.0.0.1:{good.port}; }}\n" for name in ("mem", "file"))
    t, port = serve(method, "".join(
        f"  location /{name} {{ fastcgi_pass {name}; client_body_buffer_size {size};"
        " fastcgi_next_upstream error non_idempotent; }\n"
        for name, size in (("mem", "128k"), ("file", "1k"))), upstreams)
    body = os.urandom(70000)
    for name in ("mem", "file"):
        del good.received[:]
        status, head, got = exchange(port, (
            b"POST /%s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n\r\n" % (name.encode(), len(body))) + body)
        assert (status, got) == (200, b"ok"), (name, head, t.log())
        stdin = [r for r in parse_records(good.received[0]) if r[0] == 5]
        sizes = [len(c) for _, c, _ in stdin]
        assert sizes[-1] == 0 and max(sizes) == 32768, (name, sizes)
        assert b"".join(c for _, c, _ in stdin) == body, (name, sizes)


def paced(pieces):
    """Sends the answer in the given pieces, each on its own, so that each
    read ends where a piece ends."""
    def handle(backend, c):
        if read_fcgi_request(c) is None:
            return
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in pieces:
            c.sendall(piece)
            time.sleep(0.003)
        c.close()
    return handle


# 64 bytes a record: the 4 KB header buffer holds 64 of them exactly
NOTE = record(STDERR, b"PHP message: a warning of some length in /x.php, line 9", 2)


@pytest.mark.parametrize("cache", [False, True], ids=["", "cached"])
@pytest.mark.parametrize("cut", [0, 3], ids=["after padding", "in a record header"])
def test_diagnostics_read_apart_never_fill_the_header_buffer(serve, backends, cut, cache):
    # 150 records of diagnostics, three times the header buffer, each read
    # ending at the same place in a record
    raw = (NOTE * 150 + record(STDOUT, b"Content-Type: text/plain\r\n\r\nhello") +
           record(STDOUT) + END_REQUEST)
    cuts = [0] + [k * len(NOTE) + cut for k in range(1, 151)] + [len(raw)]
    b = backends(paced([raw[a:e] for a, e in zip(cuts, cuts[1:])]))
    extra = ("fastcgi_cache f; fastcgi_cache_key $uri; fastcgi_cache_valid 200 1m;"
             " add_header X-Cache $upstream_cache_status;")
    t, port = serve("poll", f"  location / {{ fastcgi_pass 127.0.0.1:{b.port}; "
                    f"{extra if cache else ''} }}\n",
                    "  fastcgi_cache_path cache keys_zone=f:1m;\n" if cache else "")
    status, head, body = get(port, "/")
    assert (status, body) == (200, b"hello"), t.log()
    assert t.log().count("FastCGI sent in stderr") >= 150
    if cache:
        # the stored entry replays as the answer it was
        status, head, body = get(port, "/")
        assert (status, body) == (200, b"hello") and "X-Cache: HIT" in head, head
