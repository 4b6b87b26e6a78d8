"""Upstream blocks in a shared zone and servers whose names are looked up
again while the server runs: Debian's dnsmasq answers from a hosts file and
SRV lines on a loopback port, small HTTP backends on loopback addresses say
who they are, and the tests follow address changes, SRV priorities, names
that vanish, several workers sharing the lists, reloads that change a zoned
block, and the zone settings that "-t" refuses."""

import http.server
import os
import pwd
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import proc_environ, wait_until, write_conf
from test_http_upstream import need, request
from http_server import (METHODS, bad_lines, can_connect, free_port, log_has,
                         start_listening, start_server)


def dns_query(port, name, timeout=0.2):
    """Whether the server on port answers an A query for name at all."""
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    packet = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + qname + b"\x00\x01\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(4096)
        except OSError:
            return False
    return data[:2] == b"\x12\x34"


class Dnsmasq:
    """dnsmasq on a loopback UDP port, answering names under "test" from a
    hosts file (re-read on SIGHUP) and the SRV lines it was started with,
    with a TTL of 0, and forwarding nothing."""

    def __init__(self, tmp_path, hosts, srv=(), log=False):
        self.binary = "/usr/sbin/dnsmasq"
        if not os.access(self.binary, os.X_OK):
            pytest.fail("dnsmasq is missing: install the Debian package dnsmasq-base")
        self.hosts = tmp_path / "dns-hosts"
        self.srv = list(srv)
        self.log = tmp_path / "dns-queries.log" if log else None
        self.proc = None
        self.set_hosts(hosts)

    def set_hosts(self, hosts):
        self.hosts.write_text("".join(f"{a} {n}\n" for a, n in hosts))
        if self.proc:
            self.proc.send_signal(signal.SIGHUP)

    def launch(self, port):
        args = [
            self.binary, "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv", "--no-hosts", "--no-poll", "--pid-file=",
            "--listen-address=127.0.0.1", "--bind-interfaces",
            "--local=/test/", f"--user={pwd.getpwuid(os.getuid()).pw_name}",
            f"--port={port}", f"--addn-hosts={self.hosts}",
        ] + [f"--srv-host={s}" for s in self.srv]
        if self.log:
            args += ["--log-queries", f"--log-facility={self.log}"]
        return subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def start(self):
        # its UDP socket is bound before the TCP one that shows it listens
        self.proc, self.port = start_listening(self.launch)
        if wait_until(lambda: self.proc.poll() is not None or
                      dns_query(self.port, "probe.test"), timeout=10):
            if self.proc.poll() is None:
                return self
        self.stop()
        pytest.fail("dnsmasq (Debian package dnsmasq-base) does not answer")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def dnsmasq(tmp_path):
    made = []

    def start(hosts, srv=(), log=False):
        d = Dnsmasq(tmp_path, hosts, srv, log).start()
        made.append(d)
        return d

    yield start

    for d in made:
        d.stop()


class NamedBackend:
    """An HTTP server on addr:port that answers every request with its own
    name; slow_path answers only when released."""

    def __init__(self, name, addr, port):
        backend = self
        self.name = name
        self.port = port
        self.hits = 0
        self.release = threading.Event()
        self.entered = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                backend.hits += 1
                if self.path.startswith("/slow"):
                    backend.entered.set()
                    backend.release.wait(20)
                body = backend.name.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((addr, port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


@pytest.fixture
def named():
    made = []

    def start(name, addr="127.0.0.1", port=None):
        b = NamedBackend(name, addr, port or free_port())
        made.append(b)
        return b

    yield start

    for b in made:
        b.close()


def conf(method, port, upstream, dns_port, workers=1):
    return (
        "error_log logs/error.log info;\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  access_log off;\n"
        f"  resolver 127.0.0.1:{dns_port} valid=1s ipv6=off;\n"
        "  resolver_timeout 2s;\n"
        f"  upstream u {{\n{upstream}\n  }}\n"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        "  location / { proxy_pass http://u; proxy_connect_timeout 2s; }\n"
        " }\n"
        "}\n"
    )


def get(port, path="/", timeout=10.0):
    """Status and body of one request on its own connection."""
    status, _, body = request(port, "GET", path, timeout=timeout)
    return status, body.decode(errors="replace")


def answered_by(port, who, timeout=15.0):
    """Waits until a request is answered by backend who; the seconds it took
    (None when it never happened)."""
    start = time.monotonic()
    ok = wait_until(lambda: get(port) == (200, who), timeout=timeout, interval=0.1)
    return time.monotonic() - start if ok else None


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(text, port):
        t = start_server(start_tarvo, prefix, text, port)
        started.append(t)
        return t

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


@pytest.mark.parametrize("method", METHODS)
def test_requests_follow_an_address_change(serve, dnsmasq, named, method):
    p = free_port()
    named("one", "127.0.0.1", p)
    named("two", "127.0.0.2", p)
    dns = dnsmasq([("127.0.0.1", "app.test")])
    port = free_port()
    t = serve(conf(method, port, f"zone u 64k;\nserver app.test:{p} resolve;", dns.port),
              port)

    assert answered_by(port, "one") is not None, t.log()

    dns.set_hosts([("127.0.0.2", "app.test")])
    took = answered_by(port, "two")
    assert took is not None and took < 6, (took, t.log())

    # the old address is gone: every request now reaches the new one
    assert [get(port) for _ in range(5)] == [(200, "two")] * 5


@pytest.mark.parametrize("method", METHODS)
def test_srv_priorities_and_failover(serve, dnsmasq, named, method):
    first = named("first")
    second = named("second")
    dns = dnsmasq(
        [("127.0.0.1", "a.test"), ("127.0.0.1", "b.test")],
        srv=[f"_http._tcp.svc.test,a.test,{first.port},10,1",
             f"_http._tcp.svc.test,b.test,{second.port},20,1"],
    )
    port = free_port()
    t = serve(conf(method, port, "zone u 64k;\nserver svc.test service=http resolve;",
                   dns.port), port)

    assert answered_by(port, "first") is not None, t.log()
    assert [get(port) for _ in range(6)] == [(200, "first")] * 6
    assert second.hits == 0

    first.close()
    assert [get(port)[1] for _ in range(4)] == ["second"] * 4, t.log()


@pytest.mark.parametrize("method", METHODS)
def test_vanished_name_removes_its_servers_and_dns_outage_keeps_them(
        serve, dnsmasq, named, method):
    a = named("a", "127.0.0.1")
    b = named("b", "127.0.0.2", a.port)
    dns = dnsmasq([("127.0.0.1", "a.test"), ("127.0.0.2", "b.test")])
    port = free_port()
    p = a.port
    t = serve(conf(method, port,
                   f"zone u 64k;\nserver a.test:{p} resolve;\n"
                   f"server b.test:{p} resolve;", dns.port), port)

    assert wait_until(lambda: {get(port)[1] for _ in range(4)} == {"a", "b"},
                      timeout=15, interval=0.1), t.log()

    # b.test does not exist any more: only a is left
    dns.set_hosts([("127.0.0.1", "a.test")])
    assert wait_until(lambda: [get(port)[1] for _ in range(4)] == ["a"] * 4,
                      timeout=15, interval=0.1), t.log()
    assert "b.test could not be resolved (3:" in t.log()

    # no name server at all: the answers in hand stay in use
    dns.stop()
    assert wait_until(lambda: "a.test could not be resolved (110:" in t.log()
                      or "a.test could not be resolved (10060:" in t.log(),
                      timeout=20), t.log()
    assert [get(port) for _ in range(4)] == [(200, "a")] * 4
    assert b.hits >= 1


@pytest.mark.parametrize("method", METHODS)
def test_removed_server_serves_its_request_to_the_end(serve, dnsmasq, named, method):
    p = free_port()
    backs = [named(n, f"127.0.0.{i}", p) for i, n in ((1, "x"), (2, "y"), (3, "z"))]
    dns = dnsmasq([(f"127.0.0.{i}", "app.test") for i in (1, 2, 3)])
    port = free_port()
    t = serve(conf(method, port, f"zone u 64k;\nserver app.test:{p} resolve;", dns.port),
              port)

    assert wait_until(lambda: {get(port)[1] for _ in range(6)} == {"x", "y", "z"},
                      timeout=15, interval=0.1), t.log()

    # a slow request held on whichever server it reached
    result = {}

    def slow():
        result["r"] = get(port, "/slow", timeout=30)

    th = threading.Thread(target=slow)
    th.start()
    assert wait_until(lambda: any(b.entered.is_set() for b in backs), timeout=10)
    held = next(b for b in backs if b.entered.is_set())
    held_ip = backs.index(held) + 1

    # the answer drops exactly the server that holds the request
    dns.set_hosts([(f"127.0.0.{i}", "app.test") for i in (1, 2, 3) if i != held_ip])
    rest = {b.name for b in backs if b is not held}
    assert wait_until(lambda: {get(port)[1] for _ in range(8)} == rest,
                      timeout=15, interval=0.1), t.log()

    held.release.set()
    th.join(timeout=30)
    assert result.get("r") == (200, held.name)
    assert [get(port)[1] in rest for _ in range(6)] == [True] * 6


@pytest.mark.parametrize("method", METHODS)
def test_quit_is_not_held_up_by_lookups(start_tarvo, run_tarvo, prefix, dnsmasq, named,
                                        method):
    """A lookup that waits for a silent name server and the timers of the
    next ones do not delay a graceful stop under traffic."""
    a = named("a")
    dns = dnsmasq([("127.0.0.1", "app.test")])
    port = free_port()
    text = conf(method, port, f"zone u 64k;\nserver app.test:{a.port} resolve;",
                dns.port).replace("resolver_timeout 2s;", "resolver_timeout 60s;")
    t = start_server(start_tarvo, prefix, text, port)
    assert answered_by(port, "a") is not None, t.log()

    # the next lookups stay unanswered
    dns.proc.send_signal(signal.SIGSTOP)
    time.sleep(2.5)  # past the answer's validity: a lookup is now pending

    stop = threading.Event()

    def traffic():
        while not stop.is_set():
            try:
                get(port, timeout=5)
            except (OSError, IndexError):
                pass

    th = threading.Thread(target=traffic)
    th.start()
    try:
        r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
        assert r.returncode == 0, r.stderr
        start = time.monotonic()
        t.popen.wait(timeout=30)
        assert time.monotonic() - start < 20, t.log()
    finally:
        stop.set()
        th.join(timeout=30)
        dns.proc.send_signal(signal.SIGCONT)
    assert t.popen.returncode == 0, t.log()
    assert bad_lines(t.log()) == [], t.log()


def test_answer_larger_than_the_zone(serve, dnsmasq, named):
    """More addresses than the zone can hold: those that fit are added, the
    rest is reported once per answer, and requests carry on."""
    p = free_port()
    named("first", "127.0.1.1", p)
    dns = dnsmasq([(f"127.0.1.{i}", "app.test") for i in range(1, 201)])
    port = free_port()
    t = serve(conf("poll", port, f"zone u 32k;\nserver app.test:{p} resolve max_fails=0;",
                   dns.port).replace("proxy_connect_timeout 2s;",
                                     "proxy_next_upstream off;"), port)

    assert log_has(t, 'cannot add new server to upstream "u", memory exhausted',
                   timeout=20), t.log()

    # one try each: only one address has a server behind it
    statuses = {get(port)[0] for _ in range(30)}
    assert statuses <= {200, 502}, statuses
    tried = set(re.findall(r'upstream: "http://(127\.0\.1\.\d+):', t.log()))
    assert 0 < len(tried) < 200, len(tried)


def test_four_workers_share_resolved_lists(serve, dnsmasq, named):
    """A minute of requests from several clients to four workers, while the
    name's answer keeps changing: no worker dies, nothing is logged above
    error level, every request is answered, and only one worker asks."""
    p = free_port()
    named("one", "127.0.0.1", p)
    named("two", "127.0.0.2", p)
    dns = dnsmasq([("127.0.0.1", "app.test"), ("127.0.0.2", "app.test")], log=True)
    port = free_port()
    text = conf("iocp", port, f"zone u 64k;\nserver app.test:{p} resolve;",
                dns.port, workers=4)
    t = serve(text, port)
    assert t.wait_workers(4), t.log()
    workers = sorted(t.workers())

    assert wait_until(lambda: get(port)[0] == 200, timeout=15, interval=0.1), t.log()

    stop = time.monotonic() + 60
    failures = []
    counts = {"one": 0, "two": 0}

    def client():
        while time.monotonic() < stop:
            try:
                status, body = get(port, timeout=10)
            except OSError as e:
                failures.append(repr(e))
                continue
            if status != 200:
                failures.append(status)
            else:
                counts[body] = counts.get(body, 0) + 1

    clients = [threading.Thread(target=client) for _ in range(4)]
    for c in clients:
        c.start()
    both = [("127.0.0.1", "app.test"), ("127.0.0.2", "app.test")]
    answers = [both, both[:1], both, both[1:]]
    flips = 0
    while time.monotonic() < stop:
        dns.set_hosts(answers[flips % len(answers)])
        flips += 1
        time.sleep(1.5)
    for c in clients:
        c.join(timeout=30)

    assert failures == [], failures[:10]
    assert counts["one"] > 0 and counts["two"] > 0, counts

    # an answer is valid 1 s and asked for again a second later: one
    # worker asks about 30 times a minute, four would ask 120 times
    queries = dns.log.read_text(errors="replace").count("query[A] app.test ")
    assert 10 <= queries <= 50, queries
    assert sorted(t.workers()) == workers, t.log()
    assert "exited on signal" not in t.log() and "exited with code" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_replacement_of_the_resolving_worker_resolves_on(start_tarvo, prefix, dnsmasq,
                                                         named, method):
    """The worker that owns the re-resolution timers dies; its replacement
    finds the timer records its predecessor left in the zone and starts
    them afresh."""
    p = free_port()
    named("one", "127.0.0.1", p)
    named("two", "127.0.0.2", p)
    dns = dnsmasq([("127.0.0.1", "app.test")])
    port = free_port()
    t = start_server(start_tarvo, prefix,
                     conf(method, port, f"zone u 64k;\nserver app.test:{p} resolve;",
                          dns.port, workers=2), port)
    assert t.wait_workers(2), t.log()
    assert answered_by(port, "one") is not None, t.log()

    (first,) = [w for w in t.workers() if proc_environ(w).get("trv_worker") == "0"]
    os.kill(first, signal.SIGKILL)
    def replacement():
        # a process just started may not show its own environment yet
        for w in t.workers():
            try:
                if w != first and proc_environ(w).get("trv_worker") == "0":
                    return w
            except OSError:
                pass
        return None

    new = wait_until(replacement, timeout=60)
    assert new, t.log()
    assert wait_until(lambda: f"#{new}" in t.log() or can_connect(port), timeout=30)

    dns.set_hosts([("127.0.0.2", "app.test")])
    assert answered_by(port, "two", timeout=20) is not None, t.log()
    assert [get(port) for _ in range(4)] == [(200, "two")] * 4
    # nothing went wrong but the killing itself
    assert [l for l in bad_lines(t.log()) if "exited on signal" not in l] == [], t.log()


def test_reload_starts_with_answers_still_valid(start_tarvo, run_tarvo, prefix,
                                                dnsmasq, named):
    """The new configuration's workers serve the previous answer from their
    start, without asking the (now gone) name server."""
    a = named("a")
    b = named("b")
    dns = dnsmasq([("127.0.0.1", "app.test")])
    port = free_port()

    def text(extra):
        return conf("poll", port, f"zone u 64k;\nserver app.test:{a.port} resolve;\n{extra}",
                    dns.port).replace("valid=1s", "valid=60s")

    t = start_server(start_tarvo, prefix, text(""), port)
    assert answered_by(port, "a") is not None, t.log()
    old = set(t.workers())

    dns.stop()
    write_conf(prefix, text(f"server 127.0.0.1:{b.port} backup;"))
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: t.workers() and not set(t.workers()) & old, timeout=60), t.log()

    assert [get(port) for _ in range(6)] == [(200, "a")] * 6, t.log()
    assert b.hits == 0
    assert bad_lines(t.log()) == [], t.log()


@pytest.mark.parametrize(
    "servers, srv, want",
    [
        # a template weight applies to every address the name gives
        ("server app.test:{a} resolve weight=5;\nserver 127.0.0.2:{b};", (),
         {"a": 10, "b": 2}),
        # an SRV name of weight 1 takes the record weights
        ("server svc.test service=http resolve;",
         ("_http._tcp.svc.test,a.test,{a},10,3", "_http._tcp.svc.test,b.test,{b},10,1"),
         {"a": 9, "b": 3}),
    ],
)
def test_resolved_weights(serve, dnsmasq, named, servers, srv, want):
    a = named("a", "127.0.0.1")
    b = named("b", "127.0.0.2")
    dns = dnsmasq([("127.0.0.1", "app.test"), ("127.0.0.1", "a.test"),
                   ("127.0.0.2", "b.test")],
                  srv=[x.format(a=a.port, b=b.port) for x in srv])
    port = free_port()
    t = serve(conf("poll", port, "zone u 64k;\n" + servers.format(a=a.port, b=b.port),
                   dns.port), port)

    # once both are in, one full round of the weights
    assert wait_until(lambda: get(port)[1] == "b" and get(port)[1] == "a",
                      timeout=15, interval=0.1), t.log()
    got = {"a": 0, "b": 0}
    for _ in range(sum(want.values())):
        got[get(port)[1]] += 1
    assert got == want, t.log()


@pytest.fixture
def tls_backend(tmp_path):
    """openssl s_server with a fresh self-signed certificate, answering with
    its status page, which tells a new session from a reused one."""
    openssl = need("openssl", "openssl")
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", "b.key", "-out", "b.pem", "-days", "2",
                    "-subj", "/CN=backend.test"], cwd=tmp_path, check=True,
                   capture_output=True, timeout=60)

    def launch(port):
        return subprocess.Popen([openssl, "s_server", "-accept", f"127.0.0.1:{port}", "-www",
                                 "-cert", "b.pem", "-key", "b.key"], cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    p, port = start_listening(launch, timeout=20)
    try:
        yield port
    finally:
        p.kill()
        p.wait(timeout=10)


@pytest.mark.parametrize("method", METHODS)
def test_tls_sessions_are_shared_through_the_zone(serve, tls_backend, method):
    """A session one worker got from the backend is resumed by the others:
    in a zone the peer keeps its encoding, which any worker can decode."""
    port = free_port()
    text = (
        "error_log logs/error.log info;\nworker_processes 2;\n"
        f"events {{ use {method}; }}\n"
        "http {\n access_log off;\n"
        f" upstream u {{ zone u 64k; server 127.0.0.1:{tls_backend}; }}\n"
        f" server {{ listen 127.0.0.1:{port};\n"
        "  location / { proxy_pass https://u; proxy_ssl_session_reuse on; } }\n}\n"
    )
    t = serve(text, port)
    assert t.wait_workers(2), t.log()

    pages = [get(port) for _ in range(8)]
    assert [st for st, _ in pages] == [200] * 8, t.log()
    kinds = ["Reused" if "Reused, " in body else "New" if "New, " in body else "?"
             for _, body in pages]
    assert kinds == ["New"] + ["Reused"] * 7, (kinds, t.log())


@pytest.mark.parametrize("method", METHODS)
def test_reload_adds_a_server_to_a_zoned_block(serve, named, run_tarvo, prefix,
                                               method):
    a = named("a")
    b = named("b")
    port = free_port()

    def block(servers):
        return (
            "error_log logs/error.log info;\n"
            "worker_processes 2;\n"
            f"events {{ use {method}; }}\n"
            "http {\n access_log off;\n"
            f" upstream u {{ zone u 64k;\n{servers} }}\n"
            f" server {{ listen 127.0.0.1:{port};\n"
            "  location / { proxy_pass http://u; } }\n}\n"
        )

    t = serve(block(f"  server 127.0.0.1:{a.port};\n"), port)
    assert [get(port)[1] for _ in range(4)] == ["a"] * 4

    write_conf(prefix, block(f"  server 127.0.0.1:{a.port};\n"
                             f"  server 127.0.0.1:{b.port};\n"))
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: {get(port)[1] for _ in range(4)} == {"a", "b"},
                      timeout=60, interval=0.1), t.log()
    assert "MapViewOfFile" not in t.log() and "CreateFileMapping" not in t.log()


@pytest.mark.parametrize(
    "upstream, message",
    [
        ("zone u 16k; server 127.0.0.1:1;", 'zone "u" is too small'),
        ("zone u 1x; server 127.0.0.1:1;", 'invalid zone size "1x"'),
        ('zone "" 64k; server 127.0.0.1:1;', 'invalid zone name ""'),
        ("zone u 64k; zone u 64k; server 127.0.0.1:1;", '"zone" directive is duplicate'),
        ("zone u; server 127.0.0.1:1;", 'zero size shared memory zone "u"'),
        ("server app.test resolve;",
         'resolving names at run time requires upstream "u" in'),
        # more servers than the zone holds
        ("zone u 32k; " + "".join(f"server 127.0.{i // 250}.{i % 250 + 1}:80; "
                                  for i in range(400)),
         'no memory in upstream zone "u"'),
    ],
)
def test_zone_settings_refused(run_tarvo, prefix, upstream, message):
    write_conf(prefix, "events {}\nhttp {\n resolver 127.0.0.1:53;\n"
                       f" upstream u {{ {upstream} }}\n"
                       " server { listen 127.0.0.1:1; location / { proxy_pass http://u; } }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr


def test_zone_settings_accepted(run_tarvo, prefix):
    write_conf(prefix, "events {}\nhttp {\n resolver 127.0.0.1:53;\n"
                       " upstream u { zone u 64k; server app.test resolve weight=5;\n"
                       "   server 127.0.0.1:2 backup; }\n"
                       " upstream v { zone u; server svc.test service=http resolve; }\n"
                       " server { listen 127.0.0.1:1; location / { proxy_pass http://u; }\n"
                       "  location /v { proxy_pass http://v; } }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr
