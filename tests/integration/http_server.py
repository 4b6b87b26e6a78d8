"""Helpers of the tests that run an HTTP server: free loopback ports, a
configuration with one http block, a started server that is listening,
and raw client connections with bounded waits."""

import os
import random
import re
import socket
import time

from conftest import wait_until, write_conf

METHODS = ("select", "poll", "iocp")


_ports = random.Random(os.getpid() ^ time.monotonic_ns())


def free_port():
    """A loopback port for a server of a test to listen on. It is drawn
    below the kernel's ephemeral range, so the outgoing connections of the
    tests running beside this one (whose source ports come from that range)
    never hold it, and checked to be free; listeners refuse a port that
    anything else holds."""
    for _ in range(200):
        port = _ports.randrange(12000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port between 12000 and 32000")


def http_conf(http_body, method="poll", level="info", workers=1):
    return (
        f"error_log logs/error.log {level};\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n" + http_body + "\n}\n"
    )


def connect(port, host="127.0.0.1", timeout=5.0):
    return socket.create_connection((host, port), timeout=timeout)


def can_connect(port, host="127.0.0.1"):
    try:
        with connect(port, host, timeout=1.0):
            return True
    except OSError:
        return False


def start_server(start_tarvo, prefix, conf_text, port):
    """Starts the server and waits until its one worker is ready: the master
    closes the sockets it opened for the test before it starts the worker."""
    write_conf(prefix, conf_text)
    t = start_tarvo()
    assert wait_until(lambda: t.log().count("create thread") >= 3), t.log()
    assert wait_until(lambda: can_connect(port)), t.log()
    return t


def wait_closed(sock, timeout=5.0):
    """Reads until the server closes; returns what it sent (None if the
    connection stayed open for the whole time)."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    return None


def log_has(t, text, timeout=5.0):
    return wait_until(lambda: text in t.log(), timeout)


def bad_lines(log):
    """Lines at alert level or above, which no test expects."""
    return [l for l in log.splitlines() if re.search(r"\[(alert|crit|emerg)\]", l)]
