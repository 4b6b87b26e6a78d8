"""Helpers of the tests that run an HTTP server: free loopback ports, a
configuration with one http block, a started server that is listening,
and raw client connections with bounded waits."""

import fcntl
import os
import random
import re
import signal
import socket
import tempfile
import time

from conftest import wait_until, write_conf

METHODS = ("select", "poll", "iocp")


_ports = random.Random(os.getpid() ^ time.monotonic_ns())

# Ports handed out lately, by every test process on this machine: a port is
# only checked free when it is drawn, and the server it is meant for binds
# it a moment later, so two tests running side by side must not draw the
# same one meanwhile.
_LEDGER = os.path.join(tempfile.gettempdir(), "tarvo-test-ports")
_LEDGER_SECONDS = 900


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A loopback port for a server of a test to listen on. It is drawn
    below the kernel's ephemeral range, so the outgoing connections of the
    tests running beside this one (whose source ports come from that range)
    never hold it, was not handed to another test lately, and is checked
    to be free; listeners refuse a port that anything else holds."""
    try:
        ledger = open(_LEDGER, "a+")
    except OSError:
        # another user's ledger: this test's ports are only checked free
        ledger = open(os.devnull, "a+")
    with ledger:
        fcntl.flock(ledger, fcntl.LOCK_EX)
        ledger.seek(0)
        now = time.time()
        recent = {}
        for line in ledger.read().splitlines():
            try:
                port, stamp = int(line.split()[0]), float(line.split()[1])
            except (IndexError, ValueError):
                continue
            if now - stamp < _LEDGER_SECONDS:
                recent[port] = stamp
        for _ in range(200):
            port = _ports.randrange(12000, 32000)
            if port in recent or not _bindable(port):
                continue
            recent[port] = now
            ledger.seek(0)
            ledger.truncate()
            ledger.write("".join(f"{p} {t:.0f}\n" for p, t in recent.items()))
            return port
    raise RuntimeError("no free loopback port between 12000 and 32000")


def socket_inodes(pid):
    """The socket inodes that process pid holds."""
    found = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            found.add(int(m.group(1)))
    return found


def listeners(port, wildcard=False):
    """Inodes of the sockets listening on 127.0.0.1:port; with wildcard,
    also those listening on every address (0.0.0.0, or [::] for both
    families, as a socket is unless made IPv6-only, which the table does
    not tell), which take the connections to 127.0.0.1:port as well."""
    hexport = f"{port:04X}"
    wanted = {"/proc/net/tcp": {"0100007F"}}
    if wildcard:
        wanted["/proc/net/tcp"].add("00000000")
        wanted["/proc/net/tcp6"] = {"0" * 32, "0000000000000000FFFF00000100007F"}
    inodes = []
    for table, addresses in wanted.items():
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue  # a kernel without IPv6
        for line in lines:
            fields = line.split()
            address, _, lport = fields[1].partition(":")
            if address in addresses and lport == hexport and fields[3] == "0A":
                inodes.append(int(fields[9]))
    return inodes


def listens(pid, port):
    """Whether the process pid itself holds a socket that takes the
    connections to 127.0.0.1:port (a probe connection cannot tell it from
    another program that took the port first).  A socket bound to
    127.0.0.1 takes them before one bound to every address."""
    own = socket_inodes(pid)
    exact = listeners(port)
    if exact:
        return not own.isdisjoint(exact)
    return not own.isdisjoint(listeners(port, wildcard=True))


def wait_listening(p, ports, timeout=10):
    """Waits until the program p itself listens on each of ports, or ends;
    whether it listens.  A program still running without listening by then
    is left to the caller."""
    def ready():
        return all(listens(p.pid, port) for port in ports)

    wait_until(lambda: p.poll() is not None or ready(), timeout)
    return p.poll() is None and ready()


def start_listening(launch, timeout=10, tries=5, count=1):
    """Starts a peer program on free ports: launch(*ports), given count
    ports, returns its Popen.  A port is checked free, yet a test running
    beside this one may take it before the program binds it; the program
    then ends, and is started again on other ports.  Returns
    (popen, *ports) once the program itself listens on each of them."""
    for _ in range(tries):
        ports = [free_port() for _ in range(count)]
        p = launch(*ports)
        if wait_listening(p, ports, timeout):
            return (p, *ports)
        if p.poll() is None:
            # its own process group, when it has one: what it started too
            try:
                if os.getpgid(p.pid) == p.pid:
                    os.killpg(p.pid, signal.SIGKILL)
                else:
                    p.kill()
            except ProcessLookupError:
                pass
            p.wait(timeout=10)
            raise AssertionError(f"{p.args[0]} did not listen on {ports}")
    raise AssertionError(f"{p.args[0]} ended {tries} times: no ports it could bind")


def http_conf(http_body, method="poll", level="info", workers=1):
    return (
        f"error_log logs/error.log {level};\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n" + http_body + "\n}\n"
    )


def connect(port, host="127.0.0.1", timeout=5.0, source=None):
    """A connection to port, from the address source when given."""
    return socket.create_connection((host, port), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def read_head(c, step=4096):
    """The bytes a peer sent up to and with its head's empty line, perhaps
    with more behind it; None when it closed before."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(step)
        if not chunk:
            return None
        data += chunk
    return data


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
