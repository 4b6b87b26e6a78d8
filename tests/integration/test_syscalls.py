"""System calls of a worker per request, counted with strace on a fixed
number of requests (never timed), so that a change that adds calls to the
hot path fails: a 1 KiB static file over HTTP/1.1 keep-alive with and
without the open-file cache, in clear text and over TLS, the writes and
reads per response of HTTP/2 with ten streams in flight per connection,
over TLS and in clear text, and a request through the reverse proxy with
kept-alive connections on both sides, and one that opens a new backend
connection.  Everything runs under select, poll and iocp."""

import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import self_signed, wait_until, write_conf
from http_server import free_port

METHODS = ["select", "poll", "iocp"]

REQUESTS = 2000
CONNECTIONS = 4

# Calls that wait for events, and the allocator's (and the sanitizer's)
# memory calls: neither is work done per request.
NOT_COUNTED = {
    "epoll_wait", "epoll_pwait", "poll", "ppoll", "select", "pselect6",
    "futex", "restart_syscall", "mmap", "munmap", "mremap", "madvise",
    "mprotect", "brk",
}

WRITES = {"write", "writev", "sendmsg", "sendto", "sendmmsg"}
READS = {"read", "readv", "recvfrom", "recvmsg", "recvmmsg"}

# The reads of a connection's TLS handshake and its preface.
HANDSHAKE_READS = 10

# What a connection costs once (accept, options, descriptors, close, the
# TLS handshake): generous, as it is spread over many requests.
PER_CONNECTION = 40


def need(tool, package):
    if shutil.which(tool) is None:
        pytest.fail(f"{tool} is missing: install the Debian package {package}")




@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env, start_tarvo):
    """Starts one worker serving html/1k over HTTP/1.1, HTTP/2 in clear
    text and HTTP/2 over TLS; returns (ports, worker pid, server)."""
    need("strace", "strace")
    need("h2load", "nghttp2-client")
    (prefix / "html" / "1k").write_bytes(bytes(range(256)) * 4)
    self_signed(prefix / "conf" / "t.key", prefix / "conf" / "t.pem")

    def start(method, http=""):
        port, h2port, tport = free_port(), free_port(), free_port()
        write_conf(
            prefix,
            "worker_processes 1;\nerror_log logs/error.log error;\n"
            f"events {{ use {method}; }}\n"
            "http {\n access_log off;\n keepalive_requests 100000;\n"
            f" {http}\n"
            f" server {{ listen 127.0.0.1:{port}; root html; }}\n"
            f" server {{ listen 127.0.0.1:{h2port}; http2 on; root html; }}\n"
            f" server {{ listen 127.0.0.1:{tport} ssl; http2 on; root html;\n"
            "  ssl_certificate t.pem; ssl_certificate_key t.key; }\n}\n")
        running = start_tarvo()
        assert running.wait_workers(1), running.log()

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", port), 1) as c:
                    c.sendall(b"GET /1k HTTP/1.0\r\n\r\n")
                    c.settimeout(5)
                    return c.recv(100).startswith(b"HTTP/1.1 200")
            except OSError:
                return False

        assert wait_until(answers, 20), running.log()
        ports = {"h1": port, "h2": h2port, "tls": tport}
        return ports, running.workers()[0], running

    return start


def count_calls(tmp_path, pid, run_load):
    """Runs run_load() while strace counts the calls of process pid and its
    threads; returns {call: count}."""
    out = tmp_path / "strace.out"
    err = tmp_path / "strace.err"
    with open(err, "wb") as e:
        tracer = subprocess.Popen(
            ["strace", "-f", "-c", "-o", str(out), "-p", str(pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e)
    try:
        attached = wait_until(lambda: b"attached" in err.read_bytes(), 20)
        assert attached, err.read_bytes()
        run_load()
    finally:
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait(timeout=10)

    counts = {}
    for line in out.read_text().splitlines():
        # "% time seconds usecs/call calls [errors] syscall"
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and \
                fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    assert counts, out.read_text()
    return counts


def h2load(*args):
    out = subprocess.run(["h2load", *args], capture_output=True, text=True,
                         timeout=300)
    assert f"{REQUESTS} succeeded, 0 failed" in out.stdout, out.stdout


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cache,budget", [(True, 3), (False, 6)],
                         ids=["cache", "nocache"])
@pytest.mark.parametrize("tls", [False, True], ids=["clear", "tls"])
def test_static_file_calls_per_request(server, tmp_path, method, cache,
                                       budget, tls):
    # kept alive, with the cache: receive, read the file, send; without
    # it the file is also opened, asked for its status and closed.  Over
    # TLS the same: a read that empties the socket is not followed by one
    # that finds it empty, nor (completion ports) by a look at the socket
    # when the zero-byte receive is posted
    http = "open_file_cache max=16 inactive=20s;" if cache else ""
    ports, worker, running = server(method, http)
    url = (f"https://127.0.0.1:{ports['tls']}/1k" if tls
           else f"http://127.0.0.1:{ports['h1']}/1k")

    counts = count_calls(tmp_path, worker, lambda: h2load(
        "--h1", "-n", str(REQUESTS), "-c", str(CONNECTIONS), url))

    work = {k: v for k, v in counts.items() if k not in NOT_COUNTED}
    limit = budget * REQUESTS + PER_CONNECTION * CONNECTIONS
    assert sum(work.values()) <= limit, work
    assert "[alert]" not in running.log() and "[crit]" not in running.log()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("tls", [True, False], ids=["tls", "clear"])
def test_http2_streams_share_writes(server, tmp_path, method, tls):
    # ten streams in flight: the responses that one read asks for are sent
    # together, at most 0.3 writes per response
    ports, worker, running = server(method)
    url = (f"https://127.0.0.1:{ports['tls']}/1k" if tls
           else f"http://127.0.0.1:{ports['h2']}/1k")

    counts = count_calls(tmp_path, worker, lambda: h2load(
        "-n", str(REQUESTS), "-c", str(CONNECTIONS), "-m", "10", url))

    writes = sum(v for k, v in counts.items() if k in WRITES)
    assert writes <= 0.3 * REQUESTS + PER_CONNECTION * CONNECTIONS, counts
    # and one read takes the requests of a batch: at most 0.15 reads per
    # response (a second read that finds the socket empty makes it 0.2)
    reads = sum(v for k, v in counts.items() if k in READS)
    assert reads <= 0.15 * REQUESTS + HANDSHAKE_READS * CONNECTIONS, counts
    assert "[alert]" not in running.log() and "[crit]" not in running.log()


# Calls per request when every request opens a new backend connection: the
# proxy opens, connects and closes a socket, the backend accepts and closes
# one; completion ports pay for the association and the posted accept, but
# ask nothing twice of a socket.
NEW_CONNECTION_BUDGET = {"select": 19.5, "poll": 19.5, "iocp": 34.5}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kept", [True, False], ids=["kept", "new"])
def test_proxy_calls_per_request(server, tmp_path, method, kept):
    # kept: a kept-alive client through a kept-alive backend connection to
    # a server of the same worker with the open-file cache: the proxy
    # receives, checks the kept connection (a peek), sends upstream,
    # receives the answer and sends it on; the backend server receives,
    # reads the file and sends: eight calls under every method
    backend = free_port()
    if kept:
        upstream = f"server 127.0.0.1:{backend}; keepalive 8;"
        proxy_conf = ("proxy_pass http://b; proxy_http_version 1.1; "
                      "proxy_set_header Connection \"\";")
        budget = 8
    else:
        # an upstream block keeps connections unless told not to
        upstream = f"server 127.0.0.1:{backend}; keepalive 0;"
        proxy_conf = "proxy_pass http://b;"
        budget = NEW_CONNECTION_BUDGET[method]
    proxy = free_port()
    http = ("open_file_cache max=16 inactive=20s;\n"
            f" upstream b {{ {upstream} }}\n"
            f" server {{ listen 127.0.0.1:{backend}; root html; }}\n"
            f" server {{ listen 127.0.0.1:{proxy}; location / {{ {proxy_conf} }} }}")
    ports, worker, running = server(method, http)

    counts = count_calls(tmp_path, worker, lambda: h2load(
        "--h1", "-n", str(REQUESTS), "-c", str(CONNECTIONS),
        f"http://127.0.0.1:{proxy}/1k"))

    work = {k: v for k, v in counts.items() if k not in NOT_COUNTED}
    limit = budget * REQUESTS + PER_CONNECTION * 2 * CONNECTIONS
    assert sum(work.values()) <= limit, work
    assert "[alert]" not in running.log() and "[crit]" not in running.log()


# Calls per connection of clients that each make one request and close,
# the file kept open: accepting, receiving, reading the file, sending and
# closing; under completion ports also the socket of the next AcceptEx, the
# move of the connection onto it and the listener's turn among the
# processes.  A request read whole leaves nothing to linger for under any
# method, and the layer asks the host nothing about a socket it made itself.
CONNECTION_BUDGET = {"select": 7.5, "poll": 7.5, "iocp": 12.5}


@pytest.mark.parametrize("method", METHODS)
def test_calls_per_accepted_connection(server, tmp_path, method):
    ports, worker, running = server(
        method, "open_file_cache max=16 inactive=20s;")
    connections = 1000

    def load():
        out = subprocess.run(
            ["h2load", "--h1", "-n", str(connections), "-c", "4",
             "-H", "Connection: close", f"http://127.0.0.1:{ports['h1']}/1k"],
            capture_output=True, text=True, timeout=300)
        assert f"{connections} succeeded, 0 failed" in out.stdout, out.stdout

    counts = count_calls(tmp_path, worker, load)

    work = {k: v for k, v in counts.items() if k not in NOT_COUNTED}
    assert sum(work.values()) <= CONNECTION_BUDGET[method] * connections, work
    assert "[alert]" not in running.log() and "[crit]" not in running.log()
