"""Overload: new TLS connections arriving in bursts larger than the worker's
connection table.  Every client that sends its hello is served (the worker
stops accepting while it is merely busy, and the clients wait in the listening
queue), while clients that connect and stay silent still lose their
connections to make room.  bench/overload.sh measures the full rate."""

import re
import socket
import subprocess
import time

import pytest

from http_server import METHODS, bad_lines, free_port, http_conf, start_server
from test_listening_sockets import cert  # noqa: F401

# connections per second, in one burst a second: each burst alone is more
# than the worker's table holds
RATE = 100
SECONDS = 3
CONNECTIONS = 64
SILENT = 12


def h2load_counts(out):
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, "
                  r"(\d+) succeeded, (\d+) failed, (\d+) errored", out)
    assert m, out
    keys = ("total", "started", "done", "succeeded", "failed", "errored")
    return dict(zip(keys, map(int, m.groups())))


def closed_by_server(s, timeout):
    """True once the server has closed s (it never sent a byte)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return s.recv(1) == b""
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


@pytest.mark.parametrize("method", METHODS)
def test_tls_bursts_beyond_the_table_lose_no_client(
        start_tarvo, prefix, cert, method):
    p = free_port()
    conf = http_conf(
        # silent clients the drain has not reached by the time the bursts
        # end (a fast machine ends them early) leave at their time-out
        "access_log off; client_header_timeout 10s;\n"
        f"server {{ listen 127.0.0.1:{p} ssl backlog=1024;\n"
        f"  ssl_certificate {cert}/cert.pem;\n"
        f"  ssl_certificate_key {cert}/key.pem;\n"
        "  location / { return 200 \"ok\\n\"; } }", method=method)
    conf = conf.replace(f"use {method};",
                        f"use {method}; worker_connections {CONNECTIONS};")
    t = start_server(start_tarvo, prefix, conf, p)
    silent = []
    try:
        # clients that hold connections without a word: these may be dropped
        for _ in range(SILENT):
            silent.append(socket.create_connection(("127.0.0.1", p), 10))

        n = RATE * SECONDS
        run = subprocess.run(
            ["h2load", "--h1", "-n", str(n), "-c", str(n), "-r", str(RATE),
             "-H", "Connection: close", f"https://127.0.0.1:{p}/"],
            capture_output=True, text=True, timeout=180)
        got = h2load_counts(run.stdout)
        assert got["succeeded"] == n and got["failed"] == 0, \
            (run.stdout, t.log()[-3000:])

        assert f"{CONNECTIONS} worker_connections are not enough, reusing " \
               "connections" in t.log()
        # the silent ones made room once they had had their time
        assert all(closed_by_server(s, 20) for s in silent), t.log()[-3000:]
    finally:
        for s in silent:
            s.close()
        t.kill_all()
    # a table full of handshakes is said; nothing else may fail
    assert [l for l in bad_lines(t.log())
            if "worker_connections are not enough" not in l] == []
