"""The response cache of the HTTP proxy against a small loopback backend that
counts what it is asked: misses and hits with the file where the key says,
the cache lock and min_uses, validity by status, Vary variants, revalidation
with 304, stale answers on errors and while a background update refreshes
the entry, an updating claim left by a dead worker, files that disagree with
their stored head, the manager's expiry and size limit, a restart and a
reload over a populated cache, and the configurations that "-t" refuses."""

import hashlib
import http.server
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import wait_until, write_conf
from http_server import (METHODS, bad_lines, can_connect, connect, free_port, start_server,
                         wait_closed)
from test_http_mirror import read_request as read_message
from test_http_proxy import read_request
from test_http_upstream import backends, request  # noqa: F401


class Backend:
    """A threaded HTTP/1.1 server whose answers depend on the path; it counts
    the requests for each path and keeps the headers of the last one."""

    def __init__(self):
        hits = self.hits = {}
        last = self.last = {}
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                with lock:
                    hits[path] = hits.get(path, 0) + 1
                    n = hits[path]
                    last[path] = dict(self.headers)
                status, headers, body = 200, {}, f"{self.path} #{n}\n".encode()
                if path.startswith("/slow"):
                    time.sleep(2)
                if path.startswith("/status/"):
                    status = int(path.split("/")[2])
                    if status in (301, 302):
                        headers["Location"] = "/elsewhere"
                if path.startswith("/etag"):
                    headers["ETag"] = '"v1"'
                    headers["Last-Modified"] = "Mon, 07 Dec 2026 10:00:00 GMT"
                    if self.headers.get("If-None-Match") == '"v1"':
                        status, body = 304, b""
                if path.startswith("/vary"):
                    headers["Vary"] = "Accept-Encoding"
                    body = f"{self.headers.get('Accept-Encoding')} #{n}\n".encode()
                if path.startswith("/tabvary"):
                    headers["Vary"] = "Accept-Encoding,\tCookie"
                    body = f"{self.headers.get('Cookie')} #{n}\n".encode()
                if path.startswith("/etagvary"):
                    # its 304 sets a cookie and, as most do, repeats no Vary
                    if status == 304:
                        headers["Set-Cookie"] = "seen=1"
                    else:
                        headers["Vary"] = "Accept-Encoding"
                    body = f"{self.headers.get('Accept-Encoding')} #{n}\n".encode()
                if path.startswith("/big"):
                    body = bytes([n % 251]) * 20000
                if path.startswith("/hugehead"):
                    headers["X-Big"] = "h" * 70000
                if path.startswith("/digest"):
                    body = hashlib.sha256(self.path.encode()).digest() * 4000
                if path.startswith("/hdr"):
                    # the answer carries the header lines its query names
                    query = self.path.partition("?")[2]
                    headers.update(urllib.parse.parse_qsl(query))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if status != 304:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status != 304:
                    self.wfile.write(body)

            do_HEAD = do_GET

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                self.rfile.read(length)
                self.do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, path):
        return self.hits.get(path, 0)

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(timeout=5)
            self.server = None


@pytest.fixture
def backend():
    made = []

    def make():
        b = Backend()
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


def cache_conf(method, port, bport, locations, http="", workers=1):
    return (
        "error_log logs/error.log info;\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  log_format c '$request_method $request_uri $status $upstream_cache_status';\n"
        "  access_log logs/access.log c;\n"
        "  proxy_cache_path cache levels=1:2 keys_zone=one:1m;\n"
        f"{http}"
        "  server {\n"
        f"    listen 127.0.0.1:{port};\n"
        f"    location / {{ proxy_pass http://127.0.0.1:{bport}; proxy_cache one;\n"
        "                 proxy_cache_valid 10m; }\n"
        f"{locations}"
        "  }\n"
        "}\n"
    )


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, bport, locations="", http="", workers=1):
        port = free_port()
        text = cache_conf(method, port, bport, locations, http, workers)
        t = start_server(start_tarvo, prefix, text, port)
        started.append(t)
        return t, port

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


def get(port, target, method="GET", headers=None, timeout=15.0):
    return request(port, method, target, timeout, headers)


def statuses(prefix, uri):
    """The cache statuses that the access log holds for uri, in order."""
    path = prefix / "logs" / "access.log"
    text = path.read_text() if path.exists() else ""
    out = []
    for line in text.splitlines():
        parts = line.split(" ")
        if parts[1] == uri:
            out.append(parts[3] if len(parts) > 3 else "")
    return out


def logged(prefix, uri, n):
    """Waits until the access log has n lines for uri (logging follows the
    answer); returns their cache statuses."""
    wait_until(lambda: len(statuses(prefix, uri)) >= n, timeout=10)
    return statuses(prefix, uri)


@pytest.mark.parametrize("method", METHODS)
def test_miss_then_hit_with_the_file_named_by_its_key(serve, backend, prefix, method):
    b = backend()
    t, port = serve(method, b.port)

    first = get(port, "/a?x=1")
    second = get(port, "/a?x=1")
    assert first[0] == second[0] == 200
    assert first[2] == second[2] == b"/a?x=1 #1\n"
    assert b.count("/a") == 1
    assert logged(prefix, "/a?x=1", 2) == ["MISS", "HIT"]

    key = f"http://127.0.0.1:{b.port}/a?x=1"
    md5 = hashlib.md5(key.encode()).hexdigest()
    path = prefix / "cache" / md5[-1] / md5[-3:-1] / md5
    data = path.read_bytes()
    assert data[336:].startswith(b"\nKEY: " + key.encode() + b"\n")
    assert data.endswith(b"/a?x=1 #1\n")

    # a POST goes to the backend and stays out of the cache
    get(port, "/a?x=1", method="POST")
    assert b.count("/a") == 2
    assert logged(prefix, "/a?x=1", 3)[2] == "-"


@pytest.mark.parametrize("method", METHODS)
def test_validity_by_status_and_variants(serve, backend, prefix, method):
    b = backend()
    # the longest validity the time reader takes stays fresh, not wrapped
    # round to the past
    t, port = serve(method, b.port,
                    f"    location /forever/ {{ proxy_pass http://127.0.0.1:{b.port};\n"
                    "      proxy_cache one; proxy_cache_valid 9223372036854775807; }\n")

    for uri, status, cached in (("/status/200", 200, True), ("/status/301", 301, True),
                                ("/status/302", 302, True), ("/status/404", 404, False),
                                ("/forever/a", 200, True)):
        for _ in range(2):
            assert get(port, uri)[0] == status
        assert b.count(uri) == (1 if cached else 2), uri
        assert logged(prefix, uri, 2) == (["MISS", "HIT"] if cached else ["MISS", "MISS"])

    # Accept-Encoding token lists that differ only in blanks share a variant
    cases = [("gzip", 1), ("br", 2), ("gzip", 2), (" gzip ,br", 3), ("gzip,br", 3)]
    for value, backend_hits in cases:
        status, _, body = get(port, "/vary", headers={"Accept-Encoding": value})
        assert status == 200
        assert body.split(b" #")[0].replace(b" ", b"") == value.replace(" ", "").encode()
        assert b.count("/vary") == backend_hits, value

    # a tab separates the names of Vary as a blank does
    for cookie, want in (("s=alice", b"s=alice #1\n"), ("s=bob", b"s=bob #2\n"),
                         ("s=alice", b"s=alice #1\n")):
        assert get(port, "/tabvary", headers={"Cookie": cookie})[2] == want, cookie


@pytest.mark.parametrize("method", METHODS)
def test_what_is_looked_up_and_what_is_stored(serve, backend, prefix, method):
    b = backend()
    dead = free_port()
    t, port = serve(method, b.port, http=(
        "  proxy_cache_path beside keys_zone=beside:1m use_temp_path=off levels=2;\n"),
        locations=(
        f"    location /sel {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_cache_valid 10m; proxy_cache_bypass $http_x_fresh;\n"
        "      proxy_no_cache $http_x_keepout; proxy_cache_max_range_offset 500; }\n"
        f"    location /dead {{ proxy_pass http://127.0.0.1:{dead}; proxy_cache one;\n"
        "      proxy_cache_valid 502 1m; }\n"
        f"    location /beside {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache beside;\n"
        "      proxy_cache_valid 10m; }\n"
        f"    location /longkey {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        f"      proxy_cache_valid 10m; proxy_cache_key {'k' * 3557}; }}\n"))

    # (request, extra headers, backend hits of its path after it, status)
    steps = [
        ("HEAD /sel/head", {}, 1, "MISS"),    # fetched with GET and stored
        ("GET /sel/head", {}, 1, "HIT"),
        ("GET /sel/b", {"X-Fresh": "1"}, 1, "BYPASS"),  # stored all the same
        ("GET /sel/b", {}, 1, "HIT"),
        ("GET /sel/n", {"X-Keepout": "1"}, 1, "MISS"),  # not stored
        ("GET /sel/n", {"X-Keepout": "1"}, 2, "MISS"),
        ("GET /sel/r", {"Range": "bytes=1000-"}, 1, "MISS"),  # beyond the offset
        ("GET /sel/r", {}, 2, "MISS"),
        # digits past the largest offset are beyond it as well
        ("GET /sel/o", {"Range": "bytes=99999999999999999999-"}, 1, "MISS"),
        ("GET /sel/o", {}, 2, "MISS"),
        ("GET /sel/s", {"Range": "bytes=-5"}, 1, "MISS"),  # a suffix range
        ("GET /sel/s", {}, 2, "MISS"),
        ("GET /sel/f", {"Range": "bytes=0-3"}, 1, "MISS"),  # near the start
        ("GET /sel/f", {}, 1, "HIT"),
        ("GET /beside", {}, 1, "MISS"),
        ("GET /beside", {}, 1, "HIT"),
    ]
    seen = {}
    for request, headers, hits, status in steps:
        verb, uri = request.split(" ")
        code = get(port, uri, method=verb, headers=headers)[0]
        assert code in (200, 206), request
        assert b.count(uri) == hits, request
        seen[uri] = seen.get(uri, 0) + 1
        assert logged(prefix, uri, seen[uri])[-1] == (status or "MISS"), request
    assert len(cache_files_in(prefix, "beside")) == 1

    # a key that leaves the head too little room: served, never cached
    for n in (1, 2):
        assert get(port, "/longkey")[2] == f"/longkey #{n}\n".encode()
    assert ("proxy_buffer_size 4096 is not enough for cache key, "
            "it should be increased to at least 5120") in t.log()
    assert logged(prefix, "/longkey", 2) == ["-", "-"]

    # a backend that cannot be reached: its 502 is remembered for a minute
    assert get(port, "/dead")[0] == 502
    assert get(port, "/dead")[0] == 502
    assert logged(prefix, "/dead", 2) == ["MISS", "HIT"]
    assert t.log().count("connect() failed") == 1


def with_headers(path, **headers):
    """A target whose answer carries the given header lines."""
    return path + "?" + urllib.parse.urlencode(
        {k.replace("_", "-"): v for k, v in headers.items()})


def on_one_connection(port, targets, timeout=10.0):
    """Asks for the targets one after another on one keep-alive connection;
    returns (status, body) of each answer that came before it closed."""
    out = []
    with connect(port, timeout=timeout) as s:
        try:
            for target in targets:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
                got = read_message(s)
                if got is None:
                    break
                out.append((int(got[0].split()[1]), got[1]))
        except (socket.timeout, ConnectionResetError):
            pass
    return out


@pytest.mark.parametrize("method", METHODS)
def test_accel_redirect_fresh_and_from_the_cache(serve, backend, prefix, method):
    """An answer naming another location is followed the same way when it
    comes from the backend and when it comes from an entry stored where
    that header was not acted on; the connection serves on after it."""
    b = backend()
    up = f"proxy_pass http://127.0.0.1:{b.port}/hdr/;"
    kept = "proxy_cache one; proxy_cache_valid 10m; proxy_cache_key $arg_k;"
    t, port = serve(method, b.port, locations=(
        "    http2 on;\n"
        f"    location /store/ {{ {up} {kept}\n"
        "      proxy_ignore_headers X-Accel-Redirect; }\n"
        f"    location /use/ {{ {up} {kept} }}\n"
        f"    location /fresh/ {{ {up} }}\n"
        f"    location /target {{ proxy_pass http://127.0.0.1:{b.port}; }}\n"
        "    location = /st { return 200 \"static\\n\"; }\n"
        "    location @named { return 200 \"named\\n\"; }\n"))

    # (where the answer comes from, the location it names, its body there)
    cases = [
        (src, to, want)
        for src in ("fresh", "cache")
        for to, want in (("/target/x?a=1", b"/target/x?a=1 #"), ("/st", b"static\n"),
                         ("@named", b"named\n"))
    ]
    for n, (src, to, want) in enumerate(cases):
        target = with_headers(f"/{src}/{n}", k=str(n), X_Accel_Redirect=to)
        if src == "cache":
            assert get(port, target.replace("/cache/", "/store/"))[0] == 200
            target = f"/use/{n}?k={n}"
        got = on_one_connection(port, [target, "/st"])
        assert len(got) == 2, (src, to, got, t.log())
        assert got[0][0] == 200 and got[0][1].startswith(want), (src, to, got)
        assert got[1] == (200, b"static\n"), (src, to, got)
    # the entries answered by themselves
    assert [b.count(f"/hdr/{n}") for n in range(3, 6)] == [1, 1, 1]

    # an HTTP/2 stream gets the proxied location's answer from the entry
    p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-w", " %{http_code}",
                        f"http://127.0.0.1:{port}/use/3?k=3"],
                       capture_output=True, timeout=30)
    assert re.fullmatch(rb"/target/x\?a=1 #\d+\n 200", p.stdout), (p, t.log())
    assert "exited" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_validity_from_the_backend_headers(serve, backend, prefix, method):
    """X-Accel-Expires wins over Cache-Control only when it gave the
    validity itself; numbers of seconds beyond any time mean forever."""
    b = backend()
    later = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 3600))
    huge = "99999999999999999999"
    t, port = serve(method, b.port, locations=(
        f"    location /hdr/ {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_cache_background_update on; }\n"
        f"    location /hdrign/ {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_ignore_headers X-Accel-Expires; }\n"))

    # (location, header lines, cache statuses: twice at once, once expired)
    cases = [
        ("/hdrign/", dict(X_Accel_Expires="600", Expires=later,
                          Cache_Control="private"), ["MISS", "MISS", "MISS"]),
        ("/hdrign/", dict(X_Accel_Expires="600", Expires=later,
                          Cache_Control="no-store"), ["MISS", "MISS", "MISS"]),
        ("/hdr/", dict(X_Accel_Expires="soon", Expires=later,
                       Cache_Control="private"), ["MISS", "MISS", "MISS"]),
        ("/hdr/", dict(X_Accel_Expires="600", Expires=later,
                       Cache_Control="private"), ["MISS", "HIT", "HIT"]),
        ("/hdr/", dict(X_Accel_Expires="9223372036854775000"), ["MISS", "HIT", "HIT"]),
        ("/hdr/", dict(Cache_Control=f"max-age={huge}"), ["MISS", "HIT", "HIT"]),
        ("/hdr/", dict(Cache_Control=f"max-age=1, stale-while-revalidate={huge}"),
         ["MISS", "HIT", "STALE"]),
        ("/hdr/", dict(Cache_Control="max-age=1, stale-if-error=9223372036854775807"),
         ["MISS", "HIT", "EXPIRED"]),
    ]
    targets = [with_headers(f"{loc}{n}", **h) for n, (loc, h, _) in enumerate(cases)]
    bodies = [[] for _ in cases]

    def ask(n):
        try:
            status, _, body = get(port, targets[n])
        except (IndexError, OSError):
            status = body = None    # no answer at all
        assert status == 200, (cases[n], t.log())
        bodies[n].append(body)

    for n in range(len(cases)):
        ask(n)
        ask(n)
    time.sleep(2.5)
    for n in range(len(cases)):
        ask(n)
    for n, (_, h, want) in enumerate(cases):
        assert logged(prefix, targets[n], 3) == want, h
        # the answers from the backend, numbered by its count of them
        asked = [sum(s in ("MISS", "EXPIRED") for s in want[:i + 1]) for i in range(3)]
        assert bodies[n] == [f"{targets[n]} #{i}\n".encode() for i in asked], h
    assert "exited" not in t.log()


def cache_files_in(prefix, folder):
    return [p for p in (prefix / folder).rglob("*") if p.is_file()]


@pytest.mark.parametrize("method", METHODS)
def test_cache_lock_and_min_uses(serve, backend, prefix, method):
    b = backend()
    t, port = serve(method, b.port, locations=(
        f"    location /slow {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_cache_valid 10m; proxy_cache_lock on; proxy_cache_lock_timeout 20s; }\n"
        f"    location /min {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_cache_valid 10m; proxy_cache_min_uses 3; }\n"))

    with ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda _: get(port, "/slow", timeout=30), range(10)))
    assert [a[0] for a in answers] == [200] * 10
    assert {a[2] for a in answers} == {b"/slow #1\n"}
    assert b.count("/slow") == 1

    for _ in range(4):
        assert get(port, "/min")[0] == 200
    assert b.count("/min") == 3
    assert logged(prefix, "/min", 4) == ["MISS", "MISS", "MISS", "HIT"]


@pytest.mark.parametrize("method", METHODS)
def test_revalidation_and_stale_answers(serve, backend, prefix, method):
    b = backend()
    short = "proxy_cache one; proxy_cache_valid 1s;"
    t, port = serve(method, b.port, locations=(
        f"    location /etag {{ proxy_pass http://127.0.0.1:{b.port}; {short}\n"
        "      proxy_cache_revalidate on; }\n"
        f"    location /bg {{ proxy_pass http://127.0.0.1:{b.port}; {short}\n"
        "      proxy_cache_use_stale updating; proxy_cache_background_update on; }\n"
        f"    location /err {{ proxy_pass http://127.0.0.1:{b.port}; {short}\n"
        "      proxy_cache_use_stale error; }\n"
        f"    location /etagr {{ proxy_pass http://127.0.0.1:{b.port}; {short}\n"
        "      proxy_cache_revalidate on; proxy_cache_max_range_offset 5; }\n"
        f"    location /etagvary {{ proxy_pass http://127.0.0.1:{b.port}; {short}\n"
        "      proxy_cache_revalidate on; }\n"))

    for uri in ("/etag", "/bg", "/err", "/etagr"):
        assert get(port, uri)[0] == 200
    assert get(port, "/etagvary", headers={"Accept-Encoding": "gzip"})[2] == b"gzip #1\n"
    time.sleep(2.1)

    # a client's own conditional request, which the cache does not take up
    # (its range lies past the offset that may be cached), gets the
    # backend's 304: it is about the client's copy, not the entry
    status, _, _ = get(port, "/etagr", headers={"Range": "bytes=6-8",
                                                "If-None-Match": '"v1"'})
    assert status == 304

    # a 304 that makes the answer not to be stored still leaves the entry's
    # variants as they were
    status, _, body = get(port, "/etagvary", headers={"Accept-Encoding": "gzip"})
    assert (status, body) == (200, b"gzip #1\n")
    status, _, body = get(port, "/etagvary", headers={"Accept-Encoding": "br"})
    assert (status, body) == (200, b"br #3\n")

    # the backend's 304 to a conditional request renews the entry
    status, _, body = get(port, "/etag")
    assert (status, body) == (200, b"/etag #1\n")
    assert b.count("/etag") == 2
    assert b.last["/etag"].get("If-None-Match") == '"v1"'
    assert b.last["/etag"].get("If-Modified-Since") == "Mon, 07 Dec 2026 10:00:00 GMT"
    assert get(port, "/etag")[2] == b"/etag #1\n"
    assert logged(prefix, "/etag", 3) == ["MISS", "REVALIDATED", "HIT"]

    # the stale copy at once, and the entry refreshed behind it
    status, _, body = get(port, "/bg")
    assert (status, body) == (200, b"/bg #1\n")
    assert wait_until(lambda: b.count("/bg") == 2, timeout=10)
    assert wait_until(lambda: get(port, "/bg")[2] == b"/bg #2\n", timeout=10)
    assert logged(prefix, "/bg", 3)[:2] == ["MISS", "STALE"]

    # with the backend gone, the expired copy answers
    b.stop()
    status, _, body = get(port, "/err")
    assert (status, body) == (200, b"/err #1\n")
    assert logged(prefix, "/err", 2) == ["MISS", "STALE"]


@pytest.mark.parametrize("method", ["poll"])
def test_updating_claim_of_a_dead_worker_runs_out(start_tarvo, backend, prefix, method):
    """The request refreshing an expired entry dies with its worker; its
    claim runs out after lock_age, and a later request refreshes the entry
    instead of the stale copy being the answer for ever."""
    b = backend()
    port = free_port()
    t = start_server(start_tarvo, prefix, cache_conf(method, port, b.port, (
        f"    location /slow {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_cache_valid 1s; proxy_cache_use_stale updating;\n"
        "      proxy_cache_lock on; proxy_cache_lock_age 2s; }\n")), port)
    assert get(port, "/slow")[2] == b"/slow #1\n"
    time.sleep(2.1)

    # the refresh is under way (the backend takes 2 s) when its worker dies
    refresh = threading.Thread(target=lambda: get_or_none(port, "/slow"), daemon=True)
    refresh.start()
    assert wait_until(lambda: b.count("/slow") == 2, timeout=10)
    (worker,) = t.workers()
    os.kill(worker, signal.SIGKILL)
    assert wait_until(lambda: [w for w in t.workers() if w != worker], timeout=60), t.log()
    assert wait_until(lambda: can_connect(port), timeout=30), t.log()
    refresh.join(timeout=10)

    # the stale copy meanwhile, then a refresh once the claim is 2 s old
    answers = []
    deadline = time.monotonic() + 12
    while time.monotonic() < deadline and b.count("/slow") < 3:
        answers.append(get(port, "/slow")[2])
        time.sleep(0.3)
    assert b.count("/slow") == 3, (answers, statuses(prefix, "/slow"))
    assert wait_until(lambda: get(port, "/slow")[2] == b"/slow #3\n", timeout=10)
    assert set(answers) <= {b"/slow #1\n", b"/slow #3\n"}, answers


def get_or_none(port, target):
    try:
        return get(port, target, timeout=10)
    except (OSError, IndexError):
        return None


@pytest.mark.parametrize("method", METHODS)
def test_hits_to_awkward_clients_and_a_quit(serve, backend, prefix, run_tarvo, method):
    b = backend()
    t, port = serve(method, b.port, http="  send_timeout 2s;\n")
    want = hashlib.sha256(b"/digest/1").digest() * 4000
    assert get(port, "/digest/1")[2] == want

    # a client that half-closes after its request still gets the entry
    with connect(port, timeout=10) as s:
        s.sendall(b"GET /digest/1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.endswith(b"\r\n\r\n" + want)

    # clients that never read hold the answer while the server quits
    idle = []
    for _ in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /digest/1 HTTP/1.1\r\nHost: t\r\n\r\n")
        idle.append(s)
    assert logged(prefix, "/digest/1", 2)
    assert b.count("/digest/1") == 1
    assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
    t.popen.wait(timeout=30)
    for s in idle:
        s.close()
    assert bad_lines(t.log()) == [], t.log()


@pytest.mark.parametrize("method", ["poll"])
def test_entries_that_cannot_be_replayed(start_tarvo, backend, prefix, method):
    b = backend()
    port = free_port()
    t = start_server(start_tarvo, prefix, cache_conf(method, port, b.port, (
        f"    location /hugehead {{ proxy_pass http://127.0.0.1:{b.port};\n"
        "      proxy_cache one; proxy_cache_valid 10m; proxy_buffer_size 128k;\n"
        "      proxy_buffers 4 128k; }\n")), port)

    # a stored file whose body offset lies inside its head is refetched
    assert get(port, "/spoilt")[2] == b"/spoilt #1\n"
    key = f"http://127.0.0.1:{b.port}/spoilt"
    md5 = hashlib.md5(key.encode()).hexdigest()
    path = prefix / "cache" / md5[-1] / md5[-3:-1] / md5
    data = bytearray(path.read_bytes())
    data[56:58] = (100).to_bytes(2, "little")
    path.write_bytes(bytes(data))
    assert get(port, "/spoilt")[2] == b"/spoilt #2\n"
    assert "has inconsistent offsets" in t.log()
    assert get(port, "/spoilt")[2] == b"/spoilt #2\n"
    assert b.count("/spoilt") == 2

    # a head longer than the header's 16-bit offsets can say is not stored
    for n in (1, 2):
        status, head, body = get(port, "/hugehead")
        assert status == 200 and len(head) > 70000
        assert body == f"/hugehead #{n}\n".encode()
    assert "is too long to be cached" in t.log()
    assert logged(prefix, "/hugehead", 2) == ["MISS", "MISS"]


def numbered_1000(backend, c):
    """Answers each path with a 1000-byte body numbered by how often the
    path was asked, then closes; answers under /eof/ carry no length."""
    head = read_request(c)
    if head is None:
        return
    path = head.split(b" ")[1]
    backend.received.append(path)
    n = backend.received.count(path)
    body = (b"%s #%d " % (path, n) * 100)[:1000]
    length = b"" if path.startswith(b"/eof/") else b"Content-Length: 1000\r\n"
    c.sendall(b"HTTP/1.1 200 OK\r\nETag: \"e\"\r\nAccept-Ranges: bytes\r\n" + length
              + b"Connection: close\r\n\r\n" + body)
    c.close()


def ask_10(port, target, method="GET", headers=None):
    """One HTTP/1.0 request, read until the server closes: (status, head,
    body); no chunked framing for answers without a length."""
    extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
    with connect(port, timeout=10) as s:
        s.sendall(f"{method} {target} HTTP/1.0\r\n{extra}\r\n".encode())
        data = wait_closed(s, 10)
    assert data is not None, target
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(errors="replace"), body


def cut_body(data):
    return data[:-300]


def body_inside_head(data):
    start = int.from_bytes(data[56:58], "little") - 10
    return data[:56] + start.to_bytes(2, "little") + data[58:]


@pytest.mark.parametrize("method", METHODS)
def test_entry_whose_body_disagrees_with_its_head(start_tarvo, backends, prefix,
                                                  method):
    """A file cut short (a crash, a full disk) or whose body offset lies
    inside the stored head is fetched again instead of being sent with a
    length that its body does not have; intact entries, HEAD and answers
    that send no body are served from the file as before."""
    b = backends(numbered_1000)
    port = free_port()
    t = start_server(start_tarvo, prefix, cache_conf(method, port, b.port, (
        "    location = /st { return 200 \"static\\n\"; }\n")), port)

    def body(target, n):
        return (b"%s #%d " % (target.encode(), n) * 100)[:1000]

    # (target, spoiling of its file, request method and headers, status,
    #  cache status, body that must arrive, message logged)
    cut_msg = "has a body of 700 bytes, 1000 announced"
    inside_msg = "has its body start inside the stored header"
    cases = [
        ("/cl/cut", cut_body, "GET", {}, 200, "MISS", body("/cl/cut", 2), cut_msg),
        ("/cl/inside", body_inside_head, "GET", {}, 200, "MISS",
         body("/cl/inside", 2), inside_msg),
        ("/eof/inside", body_inside_head, "GET", {}, 200, "MISS",
         body("/eof/inside", 2), inside_msg),
        ("/cl/kept", None, "GET", {}, 200, "HIT", body("/cl/kept", 1), None),
        ("/eof/kept", None, "GET", {}, 200, "HIT", body("/eof/kept", 1), None),
        ("/cl/head", cut_body, "HEAD", {}, 200, "HIT", b"", None),
        ("/cl/range", None, "GET", {"Range": "bytes=0-9"}, 206, "HIT",
         body("/cl/range", 1)[:10], None),
        ("/cl/etag", None, "GET", {"If-None-Match": '"e"'}, 304, "HIT", b"", None),
    ]
    for target, spoil, verb, headers, status, cached, want, message in cases:
        assert ask_10(port, target)[::2] == (200, body(target, 1)), target
        md5 = hashlib.md5(f"http://127.0.0.1:{b.port}{target}".encode()).hexdigest()
        path = prefix / "cache" / md5[-1] / md5[-3:-1] / md5
        if spoil:
            path.write_bytes(spoil(path.read_bytes()))
        if verb == "GET" and not headers and target.startswith("/cl/"):
            # the connection serves on after the answer
            got = on_one_connection(port, [target, "/st"], timeout=5)
            assert got == [(status, want), (200, b"static\n")], (target, got)
        else:
            got = ask_10(port, target, verb, headers)
            assert got[::2] == (status, want), (target, got)
        assert logged(prefix, target, 2) == ["MISS", cached], target
        if message:
            line = f'cache file "{path}" {message}'
            assert re.search(r"\[crit\].*" + re.escape(line), t.log()), (target, t.log())
        if cached == "MISS":
            # the new answer replaced the spoilt file
            assert ask_10(port, target)[::2] == (200, want), target
            assert logged(prefix, target, 3)[2] == "HIT", target
    assert "exited" not in t.log()


def broken_off(backend, c):
    """150000 bytes of the 200000 announced, then the connection ends."""
    if read_request(c) is None:
        return
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"x" * 150000)
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_fill_that_breaks_off_leaves_no_file(serve, backends, prefix, method):
    # a bypassed lookup still stores what it gets; a fill that ends before
    # the body's end removes its file, in the temporary path or beside the
    # entries
    b = backends(broken_off)
    t, port = serve(method, b.port, (
        f"    location /on/ {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache one;\n"
        "      proxy_temp_path fills; proxy_cache_valid 10m; proxy_cache_bypass $arg_b; }\n"
        f"    location /off/ {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache two;\n"
        "      proxy_cache_valid 10m; proxy_cache_bypass $arg_b; }\n"),
        http="  proxy_cache_path beside levels=1:2 use_temp_path=off keys_zone=two:1m;\n")
    for target in ("/on/a", "/on/b?b=1", "/off/a", "/off/b?b=1"):
        status, _, body = ask_10(port, target)
        assert status == 200 and len(body) == 150000, target

    def left():
        return sorted(str(p.relative_to(prefix)) for d in ("fills", "beside", "cache")
                      if (prefix / d).exists() for p in (prefix / d).rglob("*")
                      if p.is_file())

    assert wait_until(lambda: left() == [], 5), left()


def no_status_line(backend, c):
    """An answer without a status line (HTTP/0.9), after early hints on
    /hints, ended by closing."""
    head = read_request(c)
    if head is None:
        return
    backend.received.append(head)
    if head.startswith(b"GET /hints"):
        c.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
        time.sleep(0.1)
    c.sendall(b"plain body, no status line\n")
    c.close()


@pytest.mark.parametrize("method", METHODS)
def test_answer_without_status_line_is_stored_and_replayed(serve, backends, prefix,
                                                           method):
    """It reaches the client as it came, also after early hints, is stored,
    and is answered from the cache the same way."""
    b = backends(no_status_line)
    t, port = serve(method, b.port, "    http2 on;\n    location /any/ { proxy_pass "
                    f"http://127.0.0.1:{b.port}/; proxy_cache one; proxy_cache_valid any 10m; }}\n"
                    f"    location /nc/ {{ proxy_pass http://127.0.0.1:{b.port}/; }}\n")
    for path in ("/any/plain", "/any/hints", "/nc/hints"):
        for _ in range(2 if path.startswith("/any/") else 1):
            with connect(port, timeout=10) as s:
                s.sendall(f"GET {path}\r\n".encode())
                assert wait_closed(s, 10) == b"plain body, no status line\n", (path, t.log())
    assert logged(prefix, "/any/plain", 2) == ["MISS", "HIT"], t.log()
    assert logged(prefix, "/any/hints", 2) == ["MISS", "HIT"], t.log()
    assert len(b.received) == 3
    # an HTTP/2 client gets a header all the same: 200, fresh and stored
    for path in ("/nc/plain", "/any/plain"):
        p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-w", " %{http_code}",
                            f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=30)
        assert p.stdout == b"plain body, no status line\n 200", (path, p)
    assert "exited" not in t.log()


def cache_files(prefix):
    return [p for p in (prefix / "cache").rglob("*") if p.is_file()]


@pytest.mark.parametrize("method", ["poll"])
def test_manager_expires_and_limits_size(serve, backend, prefix, method):
    b = backend()
    t, port = serve(method, b.port, http=(
        "  proxy_cache_path small keys_zone=small:1m max_size=100k;\n"
        "  proxy_cache_path brief keys_zone=brief:1m inactive=3s;\n"),
        locations=(
        f"    location /big {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache small;\n"
        "      proxy_cache_valid 10m; }\n"
        f"    location /brief {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache brief;\n"
        "      proxy_cache_valid 10m; }\n"))

    def size(folder):
        # the cache manager may remove an entry between the walk and its stat
        total = 0
        for p in (prefix / folder).rglob("*"):
            try:
                if p.is_file():
                    total += p.stat().st_size
            except FileNotFoundError:
                pass
        return total

    assert get(port, "/brief")[0] == 200
    for i in range(20):
        assert get(port, f"/big/{i}")[0] == 200
    # 20 KB entries: the manager (awake at least every 10 s) trims the
    # least recently used ones until the folder is near 100 KB
    assert wait_until(lambda: size("small") <= 110_000, timeout=30), size("small")
    assert size("small") >= 60_000
    assert get(port, "/big/19")[2] == bytes([1]) * 20000
    assert b.count("/big/19") == 1

    # an entry nobody asked for within inactive= is removed
    assert wait_until(lambda: size("brief") == 0, timeout=30), size("brief")


def as_asked(backend, c):
    """Answers as the query says: "close" hangs up without an answer,
    "nostore" forbids storing the answer; anything else is stored."""
    head = read_request(c)
    if head is None:
        return
    target = head.split(b" ")[1]
    backend.received.append(target)
    if b"close" in target:
        c.close()
        return
    extra = b"Cache-Control: no-store\r\n" if b"nostore" in target else b""
    body = b"answer\n" * 200
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body) + extra
              + b"Connection: close\r\n\r\n" + body)
    c.close()


@pytest.mark.parametrize("method", ["poll"])
def test_file_behind_an_expired_error_answer_is_still_expired(serve, backends, prefix,
                                                              method):
    """An entry whose refresh failed answers with the remembered 502; once
    that has run out, an answer that is not stored leaves the old file in
    the index, so the manager still removes it after inactive=."""
    b = backends(as_asked)
    t, port = serve(method, b.port, http=(
        "  proxy_cache_path brief keys_zone=brief:1m inactive=5s;\n"), locations=(
        f"    location /once {{ proxy_pass http://127.0.0.1:{b.port}; proxy_cache brief;\n"
        "      proxy_cache_key $uri; proxy_cache_valid 200 502 1s;\n"
        "      proxy_cache_bypass $arg_fresh; }\n"))

    assert get(port, "/once")[0] == 200
    assert len(cache_files_in(prefix, "brief")) == 1
    time.sleep(2.1)
    assert get(port, "/once?close")[0] == 502       # remembered for 1 s
    assert get(port, "/once")[0] == 502
    time.sleep(2.1)
    assert get(port, "/once?fresh=1&nostore")[0] == 200
    assert logged(prefix, "/once?fresh=1&nostore", 1) == ["BYPASS"]
    assert len(b.received) == 3
    assert len(cache_files_in(prefix, "brief")) == 1
    # nobody asks for it again: gone after inactive=, with the manager
    # awake at least every 10 s
    assert wait_until(lambda: cache_files_in(prefix, "brief") == [], timeout=15), \
        cache_files_in(prefix, "brief")


@pytest.mark.parametrize("method", METHODS)
def test_restart_over_a_populated_cache(start_tarvo, backend, prefix, method):
    b = backend()
    port = free_port()
    text = cache_conf(method, port, b.port, "")
    t = start_server(start_tarvo, prefix, text, port)
    assert get(port, "/kept")[0] == 200
    stray = prefix / "cache" / "notes.txt"
    stray.write_text("not a cache entry\n")
    t.popen.send_signal(signal.SIGTERM)
    t.popen.wait(timeout=30)

    t = start_server(start_tarvo, prefix, text, port)
    assert get(port, "/kept")[2] == b"/kept #1\n"
    assert b.count("/kept") == 1
    assert logged(prefix, "/kept", 2) == ["MISS", "HIT"]
    if method == "poll":
        # the loader runs a minute after the worker started
        assert wait_until(lambda: "http file cache: " in t.log(), timeout=90), t.log()
        assert re.search(r"\[notice\].*http file cache: \S+/cache \d+\.\d{3}M, bsize: \d+",
                         t.log())
        assert "notes.txt\", which is not a cache file" in t.log()
    assert stray.exists()
    assert bad_lines(t.log()) == [], t.log()


@pytest.mark.parametrize("method", ["iocp"])
def test_reload_under_traffic_with_two_workers(serve, backend, prefix, run_tarvo, method):
    b = backend()
    t, port = serve(method, b.port, workers=2)
    want = {i: hashlib.sha256(f"/digest/{i}".encode()).digest() * 4000 for i in range(8)}
    stop = threading.Event()
    bad = []

    def traffic():
        n = 0
        while not stop.is_set() and n < 2000:
            i = n % 8
            n += 1
            try:
                status, _, body = get(port, f"/digest/{i}", timeout=10)
            except OSError:
                continue
            if status != 200 or body != want[i]:
                bad.append((i, status, len(body)))

    threads = [threading.Thread(target=traffic) for _ in range(3)]
    for th in threads:
        th.start()
    time.sleep(1)
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0
    assert wait_until(lambda: t.log().count("create thread") >= 9, timeout=60), t.log()
    time.sleep(1)
    stop.set()
    for th in threads:
        th.join(timeout=60)
    assert bad == []
    hits_before = sum(b.count(f"/digest/{i}") for i in range(8))
    for i in range(8):
        assert get(port, f"/digest/{i}")[2] == want[i]
    assert sum(b.count(f"/digest/{i}") for i in range(8)) == hits_before


@pytest.mark.parametrize("path_args, message", [
    ("levels=3 keys_zone=a:1m", 'invalid "levels" "levels=3"'),
    ("levels=1:2:2:1 keys_zone=a:1m", 'invalid "levels" "levels=1:2:2:1"'),
    ("levels=0 keys_zone=a:1m", 'invalid "levels" "levels=0"'),
    ("levels=1: keys_zone=a:1m", 'invalid "levels" "levels=1:"'),
    ("keys_zone=a:4k", 'keys zone "keys_zone=a:4k" is too small'),
    ("keys_zone=a", 'invalid keys zone size "keys_zone=a"'),
    ("levels=1:2", '"proxy_cache_path" must have "keys_zone" parameter'),
    ("keys_zone=a:1m inactive=soon", 'invalid inactive value "inactive=soon"'),
    ("keys_zone=a:1m colour=blue", 'invalid parameter "colour=blue"'),
    ("keys_zone=a:1m;\n  proxy_cache_path d keys_zone=a:1m", 'duplicate zone "a"'),
])
def test_cache_path_refused(run_tarvo, prefix, path_args, message):
    write_conf(prefix, "events {}\nhttp {\n"
               f"  proxy_cache_path c {path_args};\n"
               "  server { listen 127.0.0.1:1; }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert message.encode() in r.stderr, r.stderr
    assert r.returncode != 0


@pytest.mark.parametrize("body, message", [
    ("proxy_cache nowhere;", '"proxy_cache" zone "nowhere" is unknown'),
    ("proxy_cache a; proxy_cache a;", "is duplicate"),
    ("proxy_cache_valid 99 1m;", 'invalid status "99"'),
    ("proxy_cache_valid 200 later;", 'invalid time value "later"'),
])
def test_cache_directives_refused(run_tarvo, prefix, body, message):
    write_conf(prefix, "events {}\nhttp {\n"
               "  proxy_cache_path c levels=1:2:2 keys_zone=a:64k;\n"
               "  server { listen 127.0.0.1:1;\n"
               f"    location / {{ proxy_pass http://127.0.0.1:2; {body} }} }}\n}}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert message.encode() in r.stderr, r.stderr
    assert r.returncode != 0


def test_cache_paths_accepted(run_tarvo, prefix):
    write_conf(prefix, "events {}\nhttp {\n"
               "  proxy_cache_path c levels=1:2:2 use_temp_path=off keys_zone=a:64k\n"
               "      inactive=1h max_size=10m min_free=1m loader_files=10\n"
               "      loader_sleep=1s loader_threshold=300ms manager_files=5\n"
               "      manager_sleep=1s manager_threshold=1s;\n"
               "  server { listen 127.0.0.1:1;\n"
               "    location / { proxy_pass http://127.0.0.1:2; proxy_cache a;\n"
               "      proxy_cache_valid 404 any 1m; proxy_cache_methods POST;\n"
               "      proxy_cache_use_stale error timeout updating http_503;\n"
               "      proxy_cache_key $host$uri; proxy_no_cache $arg_nc;\n"
               "      proxy_cache_bypass $arg_bp; }\n"
               "    location /v { proxy_pass http://127.0.0.1:2; proxy_cache $arg_z; } }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr
