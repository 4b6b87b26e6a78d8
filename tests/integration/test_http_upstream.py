"""The backend framework through the real binary: memcached (Debian's
memcached started by the test) as the first backend, retries to the next
server with the $upstream_* variables in the access log, time-outs, smooth
weighted round robin with failure accounting and backup servers, the
CONNECT tunnel to an openssl s_server, and the configuration messages of
upstream blocks and their server lines."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import (METHODS, bad_lines, connect, free_port, read_head,
                         start_listening, start_server)


def need(program, package):
    path = shutil.which(program)
    if path is None:
        pytest.fail(f"{program} is missing: install the Debian package {package}")
    return path


@pytest.fixture
def memcached():
    """Starts memcached servers on free loopback ports; stops them after."""
    binary = need("memcached", "memcached")
    procs = []

    def launch(port):
        args = [binary, "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-t", "1"]
        if os.geteuid() == 0:
            args += ["-u", "root"]
        return subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start():
        p, port = start_listening(launch)
        procs.append(p)
        return port

    yield start

    for p in procs:
        p.kill()
        p.wait(timeout=10)


def mc_set(port, key, value, flags=0):
    with connect(port) as s:
        s.sendall(b"set %s %d 0 %d\r\n%s\r\n" % (key.encode(), flags, len(value), value))
        reply = b""
        while not reply.endswith(b"\r\n"):
            chunk = s.recv(100)
            assert chunk, "memcached closed"
            reply += chunk
        assert reply == b"STORED\r\n", reply


def dead_port():
    """A loopback port on which nobody listens."""
    return free_port()


def conf(method, port, body, http=""):
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  log_format ups '$request_uri $status \"$upstream_addr\" "
        "\"$upstream_status\" \"$upstream_response_time\"';\n"
        "  access_log logs/access.log ups;\n"
        f"{http}"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        f"{body}"
        " }\n"
        "}\n"
    )


def request(port, method, target, timeout=10.0, headers=None):
    """One request on its own connection: status, headers text, body."""
    extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
    with connect(port, timeout=timeout) as s:
        s.sendall(
            f"{method} {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            f"Content-Length: 0\r\n{extra}\r\n".encode()
        )
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(errors="replace"), body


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


def access_lines(prefix, n):
    path = prefix / "logs" / "access.log"
    assert wait_until(
        lambda: path.exists() and len(path.read_text().splitlines()) >= n, 5
    ), path.read_text() if path.exists() else "no access log"
    return path.read_text().splitlines()


MC_LOCATION = """
  location / {{
   set $memcached_key $uri;
   memcached_pass {target};
   {extra}
  }}
"""


def mc_location(target, extra=""):
    return MC_LOCATION.format(target=target, extra=extra)


@pytest.mark.parametrize("method", METHODS)
def test_memcached_values_misses_and_methods(serve, memcached, method):
    mc = memcached()
    mc_set(mc, "/k", b"hello", flags=3)
    mc_set(mc, "/plain", b"x" * 70000, flags=1)
    # the decoded URI "/a b" goes out escaped, as the stored key is
    mc_set(mc, "/a%20b", b"spaced")

    t, port = serve(method, mc_location(f"127.0.0.1:{mc}", "memcached_gzip_flag 2;"))

    status, head, body = request(port, "GET", "/k")
    assert (status, body) == (200, b"hello")
    assert "Content-Length: 5" in head
    assert "Content-Encoding: gzip" in head

    # a value larger than the buffer crosses several reads
    status, head, body = request(port, "GET", "/plain")
    assert (status, body) == (200, b"x" * 70000)
    assert "Content-Encoding" not in head

    assert request(port, "GET", "/a%20b")[::2] == (200, b"spaced")

    status, head, body = request(port, "HEAD", "/k")
    assert (status, body) == (200, b"")
    assert "Content-Length: 5" in head

    status, _, body = request(port, "GET", "/missing")
    assert status == 404 and b"404 Not Found" in body
    assert wait_until(
        lambda: re.search(r'\[info\].*key: "/missing" was not found by memcached',
                          t.log()), 5), t.log()

    assert request(port, "POST", "/k")[0] == 405


def test_memcached_flags_not_parsed_without_gzip_flag(serve, memcached):
    mc = memcached()
    mc_set(mc, "/k", b"v", flags=2)
    _, port = serve("poll", mc_location(f"127.0.0.1:{mc}"))
    status, head, body = request(port, "GET", "/k")
    assert (status, body) == (200, b"v")
    assert "Content-Encoding" not in head


class FakeBackend:
    """A loopback server whose connections run a given function (each in a
    thread of its own) and which remembers what it was sent."""

    def __init__(self, handle):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.handle = handle
        self.conns = []
        self.received = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            c.settimeout(10)
            self.conns.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            self.handle(self, c)
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def backends():
    made = []

    def make(handle):
        b = FakeBackend(handle)
        made.append(b)
        return b

    yield make

    for b in made:
        b.close()


def silent(backend, c):
    """Reads the request and never answers."""
    backend.received.append(c.recv(1000))
    backend.stop.wait(20)


def answer(reply):
    def handle(backend, c):
        backend.received.append(c.recv(1000))
        c.sendall(reply)
        backend.stop.wait(20)

    return handle


def answer_and_close(reply):
    def handle(backend, c):
        backend.received.append(c.recv(1000))
        c.sendall(reply)
        c.close()

    return handle


@pytest.mark.parametrize("method", METHODS)
def test_next_server_after_a_dead_one(serve, memcached, prefix, method):
    mc = memcached()
    mc_set(mc, "/k", b"v")
    dead = dead_port()
    t, port = serve(
        method,
        mc_location("both") + " location /dead/ { set $memcached_key $uri;"
        " memcached_pass only_dead; }\n",
        http=f"upstream both {{ server 127.0.0.1:{dead}; server 127.0.0.1:{mc}; }}\n"
        f"upstream only_dead {{ server 127.0.0.1:{dead}; }}\n",
    )

    for _ in range(4):
        assert request(port, "GET", "/k")[::2] == (200, b"v")

    # the dead server failed once and then sat out its fail_timeout
    failed = [l for l in t.log().splitlines() if re.search(r"connect\(\).* failed", l)]
    assert len(failed) == 1, t.log()
    assert "[error]" in failed[0]

    lines = access_lines(prefix, 4)
    assert lines[0] == (
        f'/k 200 "127.0.0.1:{dead}, 127.0.0.1:{mc}" "502, 200" '
        + re.search(r'"(\d+\.\d{3}, \d+\.\d{3})"$', lines[0]).group(0)
    ), lines[0]
    assert lines[1].startswith(f'/k 200 "127.0.0.1:{mc}" "200" '), lines[1]

    assert request(port, "GET", "/dead/x")[0] == 502
    lines = access_lines(prefix, 5)
    assert lines[4].startswith(f'/dead/x 502 "127.0.0.1:{dead}" "502" '), lines[4]


@pytest.mark.parametrize("method", METHODS)
def test_read_timeout_and_bad_answers(serve, backends, method):
    quiet = backends(silent)
    too_long = backends(answer(b"VALUE /k 0 3\r\nabcdefg\r\nEND\r\n"))
    cas = backends(answer(b"VALUE /k 0 3 77\r\nabc\r\nEND\r\n"))
    garbage = backends(answer(b"HTTP/1.0 200 OK\r\n\r\n"))
    big = backends(answer(b"VALUE /k 0 3" + b" " * 9000))
    early = backends(answer_and_close(b"VALUE /k 0 10\r\nabc"))

    body = "".join(
        f" location /{name}/ {{ set $memcached_key /k; memcached_pass 127.0.0.1:{b.port};"
        " memcached_read_timeout 1s; }\n"
        for name, b in [("quiet", quiet), ("long", too_long), ("cas", cas),
                        ("garbage", garbage), ("big", big), ("early", early)]
    )
    t, port = serve(method, body)

    assert request(port, "GET", "/quiet/")[0] == 504
    assert wait_until(lambda: re.search(
        r"\[error\].*upstream timed out .* while reading response header from upstream",
        t.log()), 5), t.log()
    assert quiet.received == [b"get /k\r\n"]

    # a value followed by more than its trailer is cut at its length
    status, _, data = request(port, "GET", "/long/")
    assert (status, data) == (200, b"abc")
    assert "memcached sent invalid trailer" in t.log()

    assert request(port, "GET", "/cas/")[0] == 502
    assert 'memcached sent invalid length in response "VALUE /k 0 3 77"' in t.log()

    assert request(port, "GET", "/garbage/")[0] == 502
    assert 'memcached sent invalid response: "HTTP/1.0 200 OK"' in t.log()

    assert request(port, "GET", "/big/")[0] == 502
    assert "upstream sent too big header" in t.log()

    # the header went out: a body cut short ends the connection, no 502 page
    with connect(port) as s:
        s.sendall(b"GET /early/ HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"abc"), data
    assert "upstream prematurely closed connection" in t.log()


def answer_early(backend, c):
    """Answers the header and part of the body at once, never reads the
    request's body and never ends the answer."""
    data = read_head(c, 1)
    if data is None:
        return
    backend.received.append(data)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"A" * 100)
    backend.stop.wait(20)


@pytest.mark.parametrize("method", METHODS)
def test_no_other_server_once_the_header_went_out(serve, backends, prefix, method):
    """The send time-out of a body the backend stopped taking, after its
    header reached the client, ends the answer: the request is never sent
    to another server."""
    early = backends(answer_early)
    second = backends(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"))
    t, port = serve(method,
                    "  location / { proxy_pass http://u; proxy_send_timeout 1s;"
                    " proxy_read_timeout 2s; }\n",
                    http=f"  upstream u {{ server 127.0.0.1:{early.port} max_fails=0;"
                    f" server 127.0.0.1:{second.port} max_fails=0; }}\n"
                    "  client_max_body_size 100m;\n")
    body = b"x" * (32 << 20)
    with connect(port, timeout=15) as s:
        s.sendall(b"PUT / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        data = read_until_closed(s)
    # the answer is cut where the backend left it, and the connection ends
    assert data.startswith(b"HTTP/1.1 200 OK") and b"Content-Length: 1000" in data
    assert len(data.partition(b"\r\n\r\n")[2]) <= 100, data
    assert second.conns == [] and second.received == []
    line = access_lines(prefix, 1)[-1]
    assert f'"127.0.0.1:{early.port}" "200"' in line, line
    assert "upstream timed out" in t.log()


def values(port, n, target="/w"):
    got = []
    for _ in range(n):
        status, _, body = request(port, "GET", target)
        assert status == 200
        got.append(body.decode())
    return "".join(got)


@pytest.mark.parametrize("method", METHODS)
def test_round_robin_weights_failures_and_backup(serve, memcached, method):
    ports = [memcached() for _ in range(3)]
    for p, v in zip(ports, "abc"):
        mc_set(p, "/w", v.encode())
    dead = dead_port()

    http = (
        f"upstream rr {{ server 127.0.0.1:{ports[0]} weight=5;"
        f" server 127.0.0.1:{ports[1]}; server 127.0.0.1:{ports[2]}; }}\n"
        f"upstream flaky {{ server 127.0.0.1:{dead} max_fails=1 fail_timeout=2s;"
        f" server 127.0.0.1:{ports[1]}; }}\n"
        f"upstream spare {{ server 127.0.0.1:{ports[0]};"
        f" server 127.0.0.1:{ports[2]} backup; }}\n"
        f"upstream rescue {{ server 127.0.0.1:{dead};"
        f" server 127.0.0.1:{ports[2]} backup; }}\n"
        f"upstream heavy {{ server 127.0.0.1:{ports[0]} weight=2147483647;"
        f" server 127.0.0.1:{ports[1]} weight=2147483647; }}\n"
    )
    body = "".join(
        f" location /{name}/ {{ set $memcached_key /w; memcached_pass {name}; }}\n"
        for name in ("rr", "flaky", "spare", "rescue", "heavy")
    )
    t, port = serve(method, body, http)

    # smooth: the heavy server's turns are spread, not bunched
    assert values(port, 14, "/rr/") == "aabacaa" * 2

    assert values(port, 1, "/spare/") == "a"
    assert values(port, 5, "/spare/") == "aaaaa"
    assert values(port, 3, "/rescue/") == "ccc"
    # the largest weights still take turns
    assert values(port, 6, "/heavy/") == "ababab"

    def failures():
        return len(re.findall(
            rf"connect\(\) failed .*upstream: \"memcached://127.0.0.1:{dead}",
            t.log()))

    start = time.monotonic()
    base = failures()
    assert values(port, 1, "/flaky/") == "b"
    assert wait_until(lambda: failures() == base + 1, 5), t.log()
    failed_at = time.monotonic()

    # skipped for its fail_timeout, then tried again
    def tried_again():
        values(port, 1, "/flaky/")
        return failures() == base + 2

    assert wait_until(tried_again, timeout=15, interval=0.1), t.log()
    assert time.monotonic() - failed_at >= 1.9
    assert time.monotonic() - start < 15


TUNNEL = " tunnel_pass;\n tunnel_read_timeout 30s;\n"


@pytest.fixture
def s_server(tmp_path):
    openssl = need("openssl", "openssl")
    key, crt = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         str(key), "-out", str(crt), "-days", "1", "-subj", "/CN=localhost"],
        check=True, capture_output=True, timeout=60,
    )

    def launch(port):
        return subprocess.Popen(
            [openssl, "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(crt),
             "-key", str(key), "-www", "-quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )

    p, port = start_listening(launch)
    yield port
    p.kill()
    p.wait(timeout=10)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(t, window=1.5):
    """CPU time the worker used over a window in which it has nothing to do."""
    (worker,) = t.workers()
    before = cpu_seconds(worker)
    time.sleep(window)
    return cpu_seconds(worker) - before


def open_tunnel(port, target):
    s = connect(port, timeout=10)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    return s, head


@pytest.mark.parametrize("method", METHODS)
def test_tunnel_to_s_server(serve, s_server, method):
    curl = need("curl", "curl")
    t, port = serve(method, TUNNEL)

    page = subprocess.run(
        [curl, "-sk", "--max-time", "20", "-p", "-x", f"http://127.0.0.1:{port}",
         f"https://127.0.0.1:{s_server}/"],
        capture_output=True, timeout=30,
    )
    assert page.returncode == 0, page.stderr
    assert b"s_server" in page.stdout, page.stdout

    s, head = open_tunnel(port, f"127.0.0.1:{s_server}")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Connection: close" in head or b"keep-alive" not in head
    s.close()

    assert request(port, "GET", "/")[0] == 405


@pytest.mark.parametrize("method", METHODS)
def test_tunnel_stalls_and_half_closes_do_not_spin(serve, backends, method):
    def flood(backend, c):
        chunk = b"z" * 65536
        while not backend.stop.is_set():
            c.sendall(chunk)

    def echo_until_eof(backend, c):
        data = b""
        while True:
            chunk = c.recv(1000)
            if not chunk:
                break
            data += chunk
        backend.received.append(data)

    def hello_then_half_close(backend, c):
        c.sendall(b"hello")
        c.shutdown(socket.SHUT_WR)
        backend.stop.wait(20)

    flooder = backends(flood)
    echo = backends(echo_until_eof)
    closer = backends(hello_then_half_close)

    t, port = serve(method, TUNNEL)

    # a client that never reads: the worker waits for it without spinning
    s, head = open_tunnel(port, f"127.0.0.1:{flooder.port}")
    assert b" 200 " in head
    s.recv(1000)
    assert idle_cpu(t) < 0.3
    s.close()

    # the client half-closes: what it sent reaches the backend, which sees
    # the end, and the tunnel ends
    s, head = open_tunnel(port, f"127.0.0.1:{echo.port}")
    s.sendall(b"ping")
    s.shutdown(socket.SHUT_WR)
    assert wait_until(lambda: echo.received == [b"ping"], 10), echo.received
    s.settimeout(10)
    assert s.recv(100) == b""
    s.close()

    # the same with the data sent along with the request and the client's
    # side closed at once, before the backend is even connected
    echo.received.clear()
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n\r\n"
                  "ping".encode())
        s.shutdown(socket.SHUT_WR)
        assert wait_until(lambda: echo.received == [b"ping"], 10), echo.received
        s.settimeout(10)
        data = b""
        while chunk := s.recv(100):
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 "), data

    # the backend half-closes: its bytes reach the client, then the end
    s, head = open_tunnel(port, f"127.0.0.1:{closer.port}")
    s.settimeout(10)
    data = b""
    while True:
        chunk = s.recv(100)
        if not chunk:
            break
        data += chunk
    assert data == b"hello"
    assert idle_cpu(t, 1.0) < 0.3
    s.close()


LONG_ROUTE = "r" * 33

CONF_ERRORS = [
    ("upstream u { server 127.0.0.1:1 weight=0; }", 'invalid parameter "weight=0"'),
    ("upstream u { server 127.0.0.1:1 weight=x; }", 'invalid parameter "weight=x"'),
    ("upstream u { server 127.0.0.1:1 weight=2147483648; }",
     'invalid parameter "weight=2147483648"'),
    ("upstream u { server 127.0.0.1:1 max_fails=-1; }", 'invalid parameter "max_fails=-1"'),
    ("upstream u { server 127.0.0.1:1 max_conns=; }", 'invalid parameter "max_conns="'),
    ("upstream u { server 127.0.0.1:1 fail_timeout=soon; }",
     'invalid parameter "fail_timeout=soon"'),
    ("upstream u { server 127.0.0.1:1 heavy; }", 'invalid parameter "heavy"'),
    ("upstream u { server 127.0.0.1:1 route=; }", "route is empty"),
    (f"upstream u {{ server 127.0.0.1:1 route={LONG_ROUTE}; }}", "route is longer than 32"),
    ("upstream u { server 127.0.0.1:1 service=; }", "service is empty"),
    ("upstream u { server example.com service=http; }",
     'service upstream "example.com" requires "resolve" parameter'),
    ("upstream u { server 127.0.0.1:1 resolve; server localhost resolve; }",
     'resolving names at run time requires upstream "u"'),
    ("upstream u { }", "no servers are inside upstream"),
    ("upstream u { server 127.0.0.1:1; } upstream U { server 127.0.0.1:2; }",
     'duplicate upstream "U"'),
    ("upstream u { server 127.0.0.1:1; resolver 127.0.0.1; resolver 127.0.0.1; }",
     '"resolver" directive is duplicate'),
    ("server { location / { memcached_pass back:11211; } } upstream back { server 127.0.0.1:1; }",
     'upstream "back" may not have port 11211 in '),
    ("upstream back { server 127.0.0.1:1; } server { location / { memcached_pass back:11211; } }",
     'upstream "back" may not have port 11211'),
    ("server { location / { memcached_pass 127.0.0.1:1; memcached_pass 127.0.0.1:2; } }",
     '"memcached_pass" directive is duplicate'),
    ("server { location / { memcached_pass 127.0.0.1; } }",
     'no port in upstream "127.0.0.1"'),
    ("server { location / { memcached_next_upstream sometimes; } }",
     'invalid value "sometimes"'),
    ("server { location / { memcached_bind 127.0.0.1 sideways; } }",
     'invalid parameter "sideways"'),
    ("server { location / { memcached_bind nowhere; } }", 'invalid address "nowhere"'),
    ("server { location / { tunnel_pass a:1; tunnel_pass b:2; } }",
     '"tunnel_pass" directive is duplicate'),
]

CONF_GOOD = [
    "upstream u { server 127.0.0.1:1 max_fails=0 max_conns=0 weight=3 fail_timeout=1m; }",
    f"upstream u {{ server 127.0.0.1:1 route={'r' * 32}; server 127.0.0.1:2 down;"
    " server 127.0.0.1:3 drain; server 127.0.0.1:4 backup; }",
    # a pass without a port, before or after the block, uses the block
    "server { location / { memcached_pass back; } } upstream back { server 127.0.0.1:1; }"
    " server { listen 127.0.0.1:1; location / { memcached_pass back; } }",
    "server { location / { memcached_bind off; memcached_pass 127.0.0.1:1; } }",
    "server { location / { tunnel_pass 127.0.0.1:1; tunnel_bind 127.0.0.1; } }",
]


@pytest.mark.parametrize("directives,message", CONF_ERRORS)
def test_configuration_errors(run_tarvo, prefix, directives, message):
    write_conf(prefix, f"events {{}}\nhttp {{\n{directives}\n}}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr


@pytest.mark.parametrize("directives", CONF_GOOD)
def test_configurations_accepted(run_tarvo, prefix, directives):
    # the memcached locations read a key some configuration must set
    key = "server { listen 127.0.0.1:2; set $memcached_key k; }"
    write_conf(prefix, f"events {{}}\nhttp {{\n{key}\n{directives}\n}}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr


def test_tunnel_send_lowat_is_ignored_with_a_warning(run_tarvo, prefix):
    write_conf(prefix, "events {}\nhttp { server { tunnel_pass; tunnel_send_lowat 1k; } }\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr
    assert '"tunnel_send_lowat" is not supported, ignored' in r.stderr.decode()


@pytest.mark.parametrize("method", METHODS)
def test_tunnel_to_a_name_without_a_resolver(serve, method):
    t, port = serve(method, TUNNEL)
    s, head = open_tunnel(port, "localhost:1")
    assert head.startswith(b"HTTP/1.1 502 "), head
    s.close()
    assert wait_until(lambda: "no resolver defined to resolve localhost" in t.log(), 5)

    # a target outside the request line's rules is the client's error
    s, head = open_tunnel(port, "localhost:99999")
    assert head.startswith(b"HTTP/1.1 400 "), head
    s.close()


def test_tunnel_target_from_variables_that_does_not_parse(serve):
    t, port = serve("poll", " tunnel_pass $http_x_to;\n")
    s = connect(port)
    s.sendall(b"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nX-To: b:port\r\n\r\n")
    assert wait_closed_head(s).startswith(b"HTTP/1.1 500 ")
    s.close()
    assert wait_until(lambda: re.search(
        r'\[info\].*invalid port in upstream "b:port"', t.log()), 5), t.log()


def wait_closed_head(s):
    s.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("method", METHODS)
def test_quit_waits_for_an_open_tunnel(serve, backends, run_tarvo, prefix, method):
    def echo(backend, c):
        while True:
            data = c.recv(1000)
            if not data:
                break
            c.sendall(data)

    b = backends(echo)
    t, port = serve(method, TUNNEL)

    s, head = open_tunnel(port, f"127.0.0.1:{b.port}")
    assert b" 200 " in head
    s.sendall(b"one")
    assert s.recv(100) == b"one"

    assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
    assert wait_until(lambda: "gracefully shutting down" in t.log(), 10), t.log()

    # the tunnel carries on until its client is done
    s.sendall(b"two")
    s.settimeout(10)
    assert s.recv(100) == b"two"
    s.close()

    assert wait_until(lambda: t.popen.poll() is not None, 20), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_tunnel_bytes_sent_with_the_request_go_first(serve, backends, method):
    def collect(backend, c):
        data = b""
        while True:
            chunk = c.recv(1000)
            if not chunk:
                break
            data += chunk
        backend.received.append(data)

    b = backends(collect)
    t, port = serve(method, TUNNEL)

    s = connect(port)
    # the client does not wait for the answer to send its first bytes
    s.sendall(f"CONNECT 127.0.0.1:{b.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
              + b"early bytes")
    s.settimeout(10)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, t.log()
        head += chunk
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    s.sendall(b", late bytes")
    s.shutdown(socket.SHUT_WR)
    assert read_until_closed(s) == b""
    s.close()
    assert wait_until(lambda: b.received == [b"early bytes, late bytes"], 10), b.received


@pytest.mark.parametrize("method", METHODS)
def test_tunnel_header_goes_out_whole_before_the_backends_bytes(serve, backends, method):
    banner = b"banner from the backend\r\n"

    def greet(backend, c):
        c.sendall(banner)
        read_until_closed(c)

    b = backends(greet)
    slow = free_port()
    pad = "p" * 4000
    # a header that a small send buffer cannot take at once
    t, port = serve(method, TUNNEL + f" listen 127.0.0.1:{slow} sndbuf=4096;\n"
                    + "".join(f" add_header X-Pad{i} {pad};\n" for i in range(60)))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", slow))
    s.sendall(f"CONNECT 127.0.0.1:{b.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    time.sleep(1)
    data = b""
    deadline = time.monotonic() + 10
    while not data.endswith(banner) and time.monotonic() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), data[:200]
    assert head.count(b"\r\nX-Pad") == 60 and rest == banner, (len(data), data[-200:])


def read_until_closed(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
