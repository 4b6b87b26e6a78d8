"""mirror: background copies of client requests to python3 backends. The
mirrors get the client's method, query string and body; the client's answer
is the location's own, and a mirror backend that is down or never answers
delays nothing; one that switches protocols or breaks off an answer its
location caches or stores fails alone, the client's connection going on;
a mirror delayed by a rate limit of its own location holds the client's
connection until it has gone out, then lets it go on (or close) and gives
back its connection count; a nested "mirror off",
subrequests passing through a mirrored location, "mirror_request_body off"
(mirrors start before the body is read) and the configuration messages."""

import hashlib
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, connect, free_port, wait_closed
from test_http_upstream import backends, serve  # noqa: F401


def read_request(c):
    """One HTTP/1.x request with a Content-Length body: head and body, or
    None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(body) < n:
        chunk = c.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head, body


def recorder(name, release=None):
    """A backend that records (method, target, body digest) of each request
    and answers with its name; with `release`, it answers only once that
    event is set."""

    def handle(backend, c):
        while True:
            got = read_request(c)
            if got is None:
                return
            head, body = got
            method, target = head.split(b" ")[:2]
            backend.received.append(
                (method.decode(), target.decode(), hashlib.sha256(body).hexdigest()))
            if release is not None:
                release.wait(30)
            reply = name.encode() + b" %d" % len(body)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)

    return handle


def fetch(s, method, target, body=b"", extra=""):
    """A keep-alive request on socket s; the answer is read by its length
    or its chunks, never by waiting for the connection to close."""
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: t\r\n{extra}"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    if re.search(rb"\r\ntransfer-encoding: *chunked", head, re.I):
        while not rest.endswith(b"\r\n0\r\n\r\n") and rest != b"0\r\n\r\n":
            chunk = s.recv(65536)
            assert chunk, head
            rest += chunk
        body = b""
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                return status, body
            body += rest[:n]
            rest = rest[n + 2:]
    n = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
    while len(rest) < n:
        chunk = s.recv(65536)
        assert chunk, head
        rest += chunk
    return status, rest


def mirror_locations(*ports):
    return "".join(
        f"  location = /m{i} {{ internal; proxy_pass http://127.0.0.1:{p}$request_uri; }}\n"
        for i, p in enumerate(ports))


@pytest.mark.parametrize("method", METHODS)
def test_post_reaches_every_mirror_and_the_location(serve, backends, method):
    main = backends(recorder("main"))
    m0 = backends(recorder("m0"))
    m1 = backends(recorder("m1"))
    t, port = serve(method,
                    # the mirrors' locations check the body's length too
                    "  client_max_body_size 20m;\n"
                    "  http2 on;\n"
                    f"  location / {{ mirror /m0; mirror /m1; "
                    f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    + mirror_locations(m0.port, m1.port))

    # a small body held in memory and one large enough for a temporary file
    for body in (b"a=1&b=2", bytes(range(256)) * 8192):
        digest = hashlib.sha256(body).hexdigest()
        with connect(port, timeout=30) as s:
            status, reply = fetch(s, "POST", "/form?x=1", body)
        assert (status, reply) == (200, b"main %d" % len(body)), t.log()
        assert main.received[-1] == ("POST", "/form?x=1", digest)
        for m in (m0, m1):
            assert wait_until(lambda: len(m.received) == len(main.received), 10)
            assert m.received[-1] == ("POST", "/form?x=1", digest)

    # a GET keeps its method too
    with connect(port) as s:
        assert fetch(s, "GET", "/g?y=2") == (200, b"main 0")
    assert wait_until(lambda: ("GET", "/g?y=2", hashlib.sha256(b"").hexdigest())
                      in m1.received, 10)

    # a client that half-closes after its body counts as gone, as for any
    # proxied request: the server ends the request and its mirrors cleanly
    with connect(port, timeout=30) as s:
        s.sendall(b"POST /half HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nhalf")
        s.shutdown(socket.SHUT_WR)
        assert wait_closed(s, 20) is not None

    # an HTTP/2 stream's body, read by the other protocol, is copied alike
    body = b"h2" * 40000
    out = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@-",
         "-H", "Expect:", f"http://127.0.0.1:{port}/h2?z=3"],
        input=body, capture_output=True, timeout=30)
    assert out.stdout == b"main %d" % len(body), out.stderr
    sent = ("POST", "/h2?z=3", hashlib.sha256(body).hexdigest())
    assert main.received[-1] == sent
    for m in (m0, m1):
        assert wait_until(lambda: sent in m.received, 10)


@pytest.mark.parametrize("method", METHODS)
def test_mirror_down_or_silent_delays_nothing(serve, backends, prefix, method):
    release = threading.Event()
    main = backends(recorder("main"))
    slow = backends(recorder("slow", release))
    dead = free_port()
    t, port = serve(method,
                    f"  location / {{ mirror /m0; mirror /m1; "
                    f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    + mirror_locations(dead, slow.port))
    try:
        # a client that leaves once answered, its mirror still waiting
        with connect(port, timeout=30) as s:
            assert fetch(s, "POST", "/gone", b"data") == (200, b"main 4")
        assert wait_until(lambda: len(slow.received) == 1, 10)

        with connect(port, timeout=30) as s:
            assert fetch(s, "POST", "/p", b"data") == (200, b"main 4")
            # the whole answer is here while the slow mirror still waits
            assert wait_until(lambda: len(slow.received) == 2, 10)
            assert not release.is_set()

            # the same connection carries the next request once the
            # mirror's answer has come
            release.set()
            assert fetch(s, "GET", "/q") == (200, b"main 0")
    finally:
        release.set()

    assert wait_until(lambda: "Connection refused" in t.log() or
                      "connect() failed" in t.log(), 10), t.log()
    assert len(main.received) == 3


@pytest.mark.parametrize("method", METHODS)
def test_quit_with_a_mirror_in_flight(serve, backends, run_tarvo, prefix, method):
    release = threading.Event()
    main = backends(recorder("main"))
    slow = backends(recorder("slow", release))
    t, port = serve(method,
                    f"  location / {{ mirror /m0; proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    + mirror_locations(slow.port))
    try:
        with connect(port, timeout=30) as s:
            assert fetch(s, "POST", "/p", b"x" * 100) == (200, b"main 100")
            assert wait_until(lambda: len(slow.received) == 1, 10)
            assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
            # a graceful stop lets the mirror finish, then everything exits
            assert wait_until(lambda: "gracefully shutting down" in t.log(), 10), t.log()
            release.set()
            assert t.popen.wait(timeout=60) == 0, t.log()
    finally:
        release.set()


@pytest.mark.parametrize("method", METHODS)
def test_mirror_delayed_by_its_own_rate_limit(serve, backends, method):
    main = backends(recorder("main"))
    m0 = backends(recorder("m0"))
    # only the mirror's location limits the rate: the delay is the
    # background subrequest's alone, and the client's connection waits for
    # it before it takes the next request or closes
    t, port = serve(method,
                    f"  location /lim/ {{ limit_conn c 1; mirror /ml; "
                    f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    f"  location = /ml {{ internal; limit_req zone=r burst=5; "
                    f"proxy_pass http://127.0.0.1:{m0.port}$request_uri; }}\n",
                    http="  limit_req_zone $binary_remote_addr zone=r:1m rate=1r/s;\n"
                         "  limit_conn_zone $binary_remote_addr zone=c:1m;\n")
    close = b"GET /lim/%s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"

    # the first copy passes at once and fills the bucket
    with connect(port, timeout=30) as s:
        s.sendall(close % b"fill")
        assert wait_closed(s, 10).endswith(b"main 0"), t.log()

    # each copy of these two waits about a second
    with connect(port, timeout=30) as s:
        s.sendall(b"GET /lim/a HTTP/1.1\r\nHost: t\r\n\r\n" + close % b"b")
        data = wait_closed(s, 15)
    assert data is not None, t.log()
    assert data.count(b"HTTP/1.1 200 OK") == 2 and data.endswith(b"main 0"), data
    assert 'delaying request, excess: ' in t.log()
    assert wait_until(lambda: len(m0.received) == 3, 10), t.log()
    assert [r[1] for r in m0.received] == ["/lim/fill", "/lim/a", "/lim/b"]

    # the connection's count was given back: the address is let in again
    with connect(port, timeout=30) as s:
        assert fetch(s, "GET", "/lim/later") == (200, b"main 0"), t.log()
    assert [r[1] for r in main.received] == ["/lim/fill", "/lim/a", "/lim/b",
                                             "/lim/later"]


def misbehaving(reply, hold, done):
    """A mirror backend that reads the request, sends `reply`, then lets
    the main backend answer (`done`); it closes at once or, with `hold`,
    waits until the server gives the connection up."""

    def handle(backend, c):
        got = read_request(c)
        if got is None:
            return
        backend.received.append(got[0].split(b" ")[1].decode())
        c.sendall(reply)
        done.set()
        if hold:
            c.recv(1)
        c.close()

    return handle


CACHE = "proxy_cache z; proxy_cache_valid 200 1m;"
HALF = (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n"
        b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)

# name, the mirror location's settings, its backend's answer, whether the
# backend then holds the connection, the client's headers, the error logged
MISBEHAVING_MIRRORS = [
    ("control", CACHE,
     b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfull", False, "", None),
    ("upgrade", "proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
     " proxy_set_header Connection upgrade;",
     b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
     b"Connection: upgrade\r\n\r\nMIRROR", True,
     "Upgrade: websocket\r\nConnection: upgrade\r\n",
     "connection upgrade in subrequest"),
    ("close-cache", CACHE, HALF, False, "", "upstream prematurely closed"),
    ("close-store", "proxy_store on;", HALF, False, "",
     "upstream prematurely closed"),
    ("timeout-cache", CACHE + " proxy_read_timeout 1s;", HALF, True, "",
     "upstream timed out"),
]


@pytest.mark.parametrize("method", METHODS)
def test_misbehaving_mirror_backends(serve, backends, prefix, method):
    # whatever a mirror's backend does, the client gets its own answer and
    # keeps its connection for the next request
    rows = []
    body = ""
    for i, (name, settings, reply, hold, extra, error) in enumerate(
            MISBEHAVING_MIRRORS):
        done = threading.Event()
        main = backends(recorder("main", done))
        mirror = backends(misbehaving(reply, hold, done))
        rows.append((name, main, mirror, extra, error))
        body += (f"  location /r{i}/ {{ mirror /m{i}; "
                 f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                 f"  location = /m{i} {{ internal; {settings} "
                 f"proxy_pass http://127.0.0.1:{mirror.port}$request_uri; }}\n")
    # a mirror that closes without an answer closes only itself
    sink = backends(recorder("main"))
    body += (f"  location /r444/ {{ mirror /m444; "
             f"proxy_pass http://127.0.0.1:{sink.port}; }}\n"
             "  location = /m444 { internal; return 444; }\n")
    t, port = serve(method, body,
                    http="  proxy_cache_path cache keys_zone=z:1m;\n")
    with connect(port, timeout=30) as s:
        for n in (1, 2):
            assert fetch(s, "GET", f"/r444/{n}") == (200, b"main 0"), (n, t.log())

    for i, (name, main, mirror, extra, error) in enumerate(rows):
        with connect(port, timeout=30) as s:
            for n in (1, 2):
                target = f"/r{i}/{n}"
                assert fetch(s, "GET", target, extra=extra) == (200, b"main 0"), \
                    (name, n, t.log())
                assert wait_until(lambda: mirror.received[-1:] == [target],
                                  10), name
        assert [r[1] for r in main.received] == [f"/r{i}/1", f"/r{i}/2"], name
        if error:
            assert wait_until(lambda: len(re.findall(
                f'{error}.*subrequest: "/m{i}"', t.log())) == 2, 10), \
                (name, t.log())
    # a broken answer is never stored
    assert not (prefix / "html" / "m3").exists()


@pytest.mark.parametrize("method", METHODS)
def test_mirrors_start_before_the_body_when_told(serve, backends, method):
    main = backends(recorder("main"))
    m0 = backends(recorder("m0"))
    t, port = serve(method,
                    f"  location / {{ mirror /m0; mirror_request_body off; "
                    f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    + mirror_locations(m0.port))
    with connect(port, timeout=30) as s:
        s.sendall(b"POST /late HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n")
        # the mirror has its copy while the client still holds the body
        # back; it is told of no body rather than of one that never comes
        assert wait_until(lambda: len(m0.received) == 1, 10), t.log()
        assert m0.received[0] == ("POST", "/late", hashlib.sha256(b"").hexdigest())
        assert main.received == []
        s.sendall(b"hello")
        data = b""
        while not data.endswith(b"main 5"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    assert main.received[0][:2] == ("POST", "/late")


@pytest.mark.parametrize("method", METHODS)
def test_mirrors_that_do_not_wait_leave_the_body_timers_alone(serve, backends, method):
    # a client that stops sending its body is still timed out, whether the
    # body is read for a backend or discarded behind an answer
    main = backends(recorder("main"))
    m0 = backends(recorder("m0"))
    t, port = serve(method,
                    "  client_body_timeout 1s; lingering_timeout 1s; lingering_time 2s;\n"
                    f"  location /read {{ mirror /m0; mirror_request_body off; "
                    f"proxy_pass http://127.0.0.1:{main.port}; }}\n"
                    "  location /discard { mirror /m0; mirror_request_body off;"
                    " return 200 done; }\n"
                    + mirror_locations(m0.port))
    for target in ("/read", "/discard"):
        with connect(port, timeout=30) as s:
            s.sendall(f"POST {target} HTTP/1.1\r\nHost: t\r\n"
                      "Content-Length: 100\r\n\r\nabc".encode())
            started = time.monotonic()
            data = wait_closed(s, 10)
            assert data is not None, (target, t.log())
            assert time.monotonic() - started < 8, target
    assert main.received == []


@pytest.mark.parametrize("method", METHODS)
def test_where_mirroring_stops(serve, backends, prefix, method):
    m0 = backends(recorder("m0"))
    (prefix / "html" / "page.shtml").write_text(
        'a<!--# include virtual="/mirrored/inc.txt" -->b')
    (prefix / "html" / "mirrored").mkdir()
    (prefix / "html" / "mirrored" / "inc.txt").write_text("X")
    (prefix / "html" / "mirrored" / "off").mkdir()
    (prefix / "html" / "mirrored" / "off" / "f.txt").write_text("F")
    t, port = serve(method,
                    "  location /mirrored/ { mirror /m0;\n"
                    "   location /mirrored/off/ { mirror off; } }\n"
                    "  location = /page.shtml { ssi on; ssi_types *; }\n"
                    "  location /tf/ { try_files /none /mirrored/inc.txt?from=tf; }\n"
                    + mirror_locations(m0.port))
    with connect(port) as s:
        # an SSI include passing through the mirrored location is no copy
        assert fetch(s, "GET", "/page.shtml")[1] == b"aXb"
        assert fetch(s, "GET", "/mirrored/off/f.txt") == (200, b"F")
        assert fetch(s, "GET", "/mirrored/inc.txt") == (200, b"X")
        assert wait_until(lambda: len(m0.received) == 1, 10)
        # try_files runs first: the copy is made where it leads
        assert fetch(s, "GET", "/tf/a") == (200, b"X")
    assert wait_until(lambda: len(m0.received) == 2, 10)
    # any copy of the include would have been started before these
    assert [r[1] for r in m0.received] == ["/mirrored/inc.txt", "/tf/a"]


def test_mirror_configuration(run_tarvo, prefix):
    cases = [
        ("mirror /a; mirror off;", "is duplicate"),
        ("mirror off; mirror /a;", "is duplicate"),
        ("mirror off; mirror off;", "is duplicate"),
        ("mirror_request_body maybe;", "invalid value"),
        ("mirror;", "invalid number of arguments"),
    ]
    for text, message in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {text} }} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        assert r.returncode == 1, text
        assert message in r.stderr.decode(), (text, r.stderr)

    write_conf(prefix, "events {}\nhttp { mirror /a; mirror /b; mirror_request_body off; "
               "server { listen 127.0.0.1:1; location / { mirror off; } } }\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr
