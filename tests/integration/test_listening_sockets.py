"""One listening socket per address, opened by the master and handed to every
worker: no connection is reset or refused from the moment the port first
accepts one, across reloads, with one worker or several, plain or TLS; a
second server cannot take a share of the port; select() is not given
more connections than it can watch; and a worker short of descriptors or
of connection objects goes on serving every listener."""

import os
import re
import resource
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import self_signed, wait_until, write_conf
from http_server import (METHODS, can_connect, free_port, http_conf, listeners,
                         socket_inodes, start_server)

RELOADS = 30
CLIENTS = 4


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("cert")
    self_signed(d / "key.pem", d / "cert.pem", days=30)
    return d


def site(port, tls, cert):
    ssl_lines = ""
    if tls:
        ssl_lines = (f"ssl_certificate {cert}/cert.pem; "
                     f"ssl_certificate_key {cert}/key.pem;")
    return (
        "access_log off;\n"
        f"server {{ listen 127.0.0.1:{port}{' ssl' if tls else ''}; {ssl_lines}\n"
        "  location / { return 200 \"ok\\n\"; } }\n"
    )


class Clients:
    """Clients that make one request per connection without pause; every
    failure after the port first accepted a connection is kept."""

    def __init__(self, port, tls):
        self.port = port
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.ctx.check_hostname = False
            self.ctx.verify_mode = ssl.CERT_NONE
        self.stop = threading.Event()
        self.first = threading.Event()
        self.lock = threading.Lock()
        self.answers = 0
        self.failures = []
        self.threads = [threading.Thread(target=self.run, daemon=True)
                        for _ in range(CLIENTS)]

    def request(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            # from here on the port has accepted: nothing may fail
            self.first.set()
            if self.ctx:
                s = self.ctx.wrap_socket(s, server_hostname="localhost")
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data
        finally:
            s.close()

    def run(self):
        while not self.stop.is_set():
            # a refusal counts only for an attempt begun after the port
            # first accepted: another client's first answer may come while
            # this one's connect is being refused by a port not yet open
            started = self.first.is_set()
            try:
                data = self.request()
            except ConnectionRefusedError as e:
                if not started:
                    time.sleep(0.005)
                    continue
                data = repr(e)
            except (OSError, ssl.SSLError) as e:
                data = repr(e)
            with self.lock:
                if isinstance(data, bytes) and data.startswith(b"HTTP/1.1 200"):
                    self.answers += 1
                else:
                    self.failures.append(data)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("variant", ["one worker", "four workers", "https"])
def test_no_connection_lost_at_start_or_reload(
        start_tarvo, run_tarvo, prefix, cert, method, variant):
    port = free_port()
    tls = variant == "https"
    workers = 4 if variant == "four workers" else 1
    write_conf(prefix, http_conf(site(port, tls, cert), method=method,
                                 level="notice", workers=workers))

    clients = Clients(port, tls)
    with clients:
        t = start_tarvo()
        assert clients.first.wait(20), t.log()

        time.sleep(1)  # requests without pause for a second, no reload

        for i in range(RELOADS):
            r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
            assert r.returncode == 0, r.stderr
            assert wait_until(
                lambda: t.log().count("reconfiguring") > i, timeout=20), t.log()

        # the last new workers answer too
        n = clients.answers
        assert wait_until(lambda: clients.answers > n + 20, timeout=20)

    assert clients.failures == [], (clients.failures[:5], t.log()[-3000:])
    assert clients.answers > 0

    r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
    assert r.returncode == 0
    assert t.popen.wait(timeout=30) == 0
    assert not re.findall(r"\[(alert|crit|emerg)\]", t.log()), t.log()


def queued(port):
    """Connections waiting in the accept queue of the listener on port."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return -1


@pytest.mark.parametrize("method", METHODS)
def test_master_and_workers_share_one_socket(
        start_tarvo, run_tarvo, prefix, cert, method):
    port = free_port()
    write_conf(prefix, http_conf(site(port, False, cert), method=method,
                                 level="notice", workers=3))
    t = start_tarvo()
    assert t.wait_workers(3), t.log()

    def shared():
        ls = listeners(port)
        pids = [t.pid, *t.workers()]
        return len(ls) == 1 and len(pids) == 4 and all(
            ls[0] in socket_inodes(p) for p in pids)

    assert wait_until(shared, timeout=10), (listeners(port), t.log())

    # a reload keeps the socket: the new workers take the same one
    before = listeners(port)
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0
    assert wait_until(lambda: "reconfiguring" in t.log(), timeout=10)
    assert wait_until(shared, timeout=20), t.log()
    assert listeners(port) == before


def test_second_server_on_the_port_is_refused(
        start_tarvo, run_tarvo, tarvo_bin, tarvo_env, prefix, cert, tmp_path):
    port = free_port()
    write_conf(prefix, http_conf(site(port, False, cert), level="notice"))
    t = start_tarvo()
    assert t.wait_workers(1), t.log()
    assert wait_until(lambda: len(listeners(port)) == 1, timeout=10)

    other = tmp_path / "other"
    for d in ("conf", "logs", "html", "temp"):
        (other / d).mkdir(parents=True)
    write_conf(other, http_conf(site(port, False, cert), level="notice"))

    r = subprocess.run([tarvo_bin, "-p", f"{other}/"], cwd=str(other),
                       env=tarvo_env, capture_output=True, timeout=60,
                       start_new_session=True)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, err
    assert f"bind() to 127.0.0.1:{port} failed (10048: " in err, err
    assert "still could not bind()" in err, err

    # the first server still has the port to itself
    assert len(listeners(port)) == 1


@pytest.mark.parametrize(
    "method, connections, refused",
    [("select", 1024, False), ("select", 1025, True), ("select", 8000, True),
     ("poll", 8000, False), ("iocp", 8000, False)],
)
def test_select_takes_no_more_connections_than_it_can_watch(
        run_tarvo, prefix, method, connections, refused):
    write_conf(prefix,
               f"events {{ use {method}; worker_connections {connections}; }}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    err = r.stderr.decode(errors="replace")
    message = (f"{connections} worker_connections are more than the 1024 "
               "sockets the \"select\" event method can watch")
    assert (r.returncode == 1) == refused, err
    assert (message in err) == refused, err


def has_data(s):
    try:
        return len(s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)) > 0
    except BlockingIOError:
        return False


def read_all(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except OSError as e:
        return data + repr(e).encode()


@pytest.mark.parametrize("method", METHODS)
def test_a_full_worker_leaves_new_connections_queued(
        start_tarvo, prefix, method):
    # every connection object of the worker is busy sending a file to a
    # client that does not read: a new client waits in the listening queue
    # (rather than being accepted and closed) and is served once one is free
    port = free_port()
    (prefix / "html").mkdir(exist_ok=True)
    (prefix / "html" / "big").write_bytes(b"x" * (1 << 20))
    write_conf(prefix, (
        "error_log logs/error.log notice;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; worker_connections 24; }}\n"
        "http { access_log off;\n"
        f"  server {{ listen 127.0.0.1:{port} sndbuf=8k;\n"
        "    location /small { return 200 \"ok\\n\"; } } }\n"))
    t = start_tarvo()
    assert wait_until(lambda: t.log().count("create thread") >= 3, timeout=20)

    busy = []
    try:
        # 24 objects: the listener's and 23 clients'
        for _ in range(23):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            busy.append(s)
            # one at a time: none waits unserved when the table fills
            assert wait_until(lambda: has_data(s), timeout=20)

        late = socket.create_connection(("127.0.0.1", port), timeout=30)
        late.sendall(b"GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        assert wait_until(
            lambda: queued(port) == 1 or "not enough" in t.log(), timeout=20)

        for s in busy:
            assert read_all(s).startswith(b"HTTP/1.1 200"), t.log()
        answer = read_all(late)
        late.close()
    finally:
        for s in busy:
            s.close()

    assert answer.startswith(b"HTTP/1.1 200"), (answer, t.log()[-2000:])
    # the full table is said, and nothing else went wrong
    assert "[alert]" in t.log() and "24 worker_connections are not enough" in t.log()
    bad = [l for l in t.log().splitlines()
           if re.search(r"\[(alert|crit|emerg)\]", l)
           and "worker_connections are not enough" not in l]
    assert bad == [], t.log()


def answer(port, path="/small", timeout=10):
    """The response to one request on the port, or what went wrong."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n"
                      "Connection: close\r\n\r\n".encode())
            return read_all(s)
    except OSError as e:
        return repr(e).encode()


def worker_ended(log):
    return re.findall(r".*(?:exited with code|exited on signal|"
                      r"failed to initialize).*", log)


@pytest.mark.parametrize("method", METHODS)
def test_running_out_of_descriptors_costs_no_worker(
        start_tarvo, prefix, method):
    # the worker may open only a few descriptors more than it holds: the
    # clients beyond them cannot be accepted, which is said with the
    # listening address, and the worker serves again once they are gone
    port = free_port()
    t = start_server(start_tarvo, prefix, http_conf(
        "access_log off;\n"
        f"server {{ listen 127.0.0.1:{port};\n"
        "  location /small { return 200 \"ok\\n\"; } }\n", method=method), port)
    [worker] = t.workers()
    room = len(os.listdir(f"/proc/{worker}/fd")) + 8
    resource.prlimit(worker, resource.RLIMIT_NOFILE, (room, room))

    clients = []
    try:
        for _ in range(40):
            clients.append(socket.create_connection(("127.0.0.1", port), 10))
        assert wait_until(lambda: "failed (10024: " in t.log(), timeout=20), \
            t.log()
    finally:
        for s in clients:
            s.close()

    assert wait_until(
        lambda: answer(port).startswith(b"HTTP/1.1 200"), timeout=20), \
        t.log()[-3000:]
    assert worker_ended(t.log()) == [], t.log()[-3000:]
    failed = re.findall(r".*(?:accept\(\)|AcceptEx\(\) \S+) failed \(10024: .*",
                        t.log())
    assert failed, t.log()[-3000:]
    # "while accepting new connection on", or posting under iocp
    context = f" on 127.0.0.1:{port}"
    assert all(l.rstrip().endswith(context) for l in failed), failed[:5]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("connections", [16, 23, 33])
def test_every_listener_is_served_by_a_small_table(
        start_tarvo, prefix, method, connections):
    # three listeners share a table with little to spare, at start and
    # after it was full: the objects that free up on one port are shared
    # out, and no port is left without any
    ports = [free_port() for _ in range(3)]
    (prefix / "html").mkdir(exist_ok=True)
    (prefix / "html" / "big").write_bytes(b"x" * (1 << 20))
    servers = "".join(
        f"  server {{ listen 127.0.0.1:{p} sndbuf=8k;\n"
        "    location /small { return 200 \"ok\\n\"; } }\n" for p in ports)
    write_conf(prefix, (
        "error_log logs/error.log notice;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; worker_connections {connections}; }}\n"
        "http { access_log off;\n" + servers + "}\n"))
    t = start_tarvo()
    assert wait_until(lambda: t.log().count("create thread") >= 3, timeout=20)
    assert wait_until(lambda: can_connect(ports[0]), timeout=20), t.log()

    for p in ports:
        assert answer(p).startswith(b"HTTP/1.1 200"), (p, t.log()[-2000:])

    # every object but the listeners' busy with a client that does not
    # read, taken in turns on the three ports; then the first port's go
    busy = {p: [] for p in ports}
    try:
        for i in range(connections - len(ports)):
            p = ports[i % len(ports)]
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", p))
            s.sendall(b"GET /big HTTP/1.1\r\nHost: t\r\n"
                      b"Connection: close\r\n\r\n")
            busy[p].append(s)
            assert wait_until(lambda: has_data(s), timeout=20), t.log()[-2000:]

        for s in busy[ports[0]]:
            s.close()

        for p in reversed(ports):
            assert answer(p).startswith(b"HTTP/1.1 200"), (p, t.log()[-2000:])
    finally:
        for p in ports:
            for s in busy[p]:
                s.close()

    assert worker_ended(t.log()) == [], t.log()[-3000:]
    bad = [l for l in t.log().splitlines()
           if re.search(r"\[(alert|crit|emerg)\]", l)
           and "worker_connections are not enough" not in l]
    assert bad == [], t.log()[-3000:]
