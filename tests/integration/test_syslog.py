"""Syslog targets of error_log against real UDP listeners on loopback: the
header and priority of each datagram, nohostname and tag, a listener that
goes away and comes back, under every event method; and the "-t" refusals
of bad targets."""

import os
import re
import signal
import socket
import time

import pytest

from conftest import wait_until, write_conf

METHODS = ["select", "poll", "iocp"]


@pytest.fixture
def env(tarvo_env):
    e = dict(tarvo_env)
    e["ASAN_OPTIONS"] = ":".join(
        filter(None, [e.get("ASAN_OPTIONS"), "detect_leaks=0"])
    )
    return e


def udp_listener(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    return s


def collect(sock, want, timeout=10.0):
    """Datagrams until one matches the predicate want (or time runs out)."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65535)
        except socket.timeout:
            continue
        got.append(data)
        if want(data):
            break
    return got


def header(tag, host=None):
    time_re = rb"[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"
    middle = b" " + re.escape(host) if host is not None else b""
    return re.compile(rb"<(\d+)>" + time_re + middle + b" " + tag + b": ")


def hostname():
    return socket.gethostname().lower().encode()


def reopen(run_tarvo, prefix, env):
    r = run_tarvo("-p", f"{prefix}/", "-s", "reopen", env=env)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("method", METHODS)
def test_error_log_lines_reach_syslog(start_tarvo, run_tarvo, prefix, env, method):
    plain, tagged = udp_listener(), udp_listener()
    port = plain.getsockname()[1]
    try:
        write_conf(
            prefix,
            "error_log logs/error.log notice;\n"
            f"error_log syslog:server=127.0.0.1:{port} notice;\n"
            f"error_log syslog:server=127.0.0.1:{tagged.getsockname()[1]}"
            ",nohostname,tag=web_1 notice;\n"
            "worker_processes 1;\n"
            f"events {{ use {method}; }}\n",
        )
        t = start_tarvo(env=env)
        assert t.wait_workers(1), t.log()
        worker = t.workers()[0]

        plain_re = header(b"vesk", hostname())
        tagged_re = header(b"web_1")
        worker_mark = f"] {worker}#".encode()

        def worker_line(d):
            return worker_mark in d and b"reopening logs" in d

        # notice lines of the master and of the worker
        reopen(run_tarvo, prefix, env)
        got = collect(plain, worker_line)
        assert got and worker_line(got[-1]), (got, t.log())
        for d in got:
            m = plain_re.match(d)
            assert m, d
            assert m.group(1) == b"189"
            assert b"\r" not in d and b"\n" not in d
            assert re.search(rb" \[notice\] \d+#\d+: ", d), d

        got = collect(tagged, worker_line)
        assert got and worker_line(got[-1]), got
        for d in got:
            m = tagged_re.match(d)
            assert m and m.group(1) == b"189", d

        # the listener goes away: lines are lost, and nothing else breaks
        plain.close()
        reopen(run_tarvo, prefix, env)
        assert collect(tagged, worker_line)
        reopen(run_tarvo, prefix, env)
        assert collect(tagged, worker_line)

        # it comes back on the same port: later lines arrive again
        plain = udp_listener(port)
        arrived = []
        for _ in range(10):
            reopen(run_tarvo, prefix, env)
            arrived = collect(plain, worker_line, timeout=2.0)
            if arrived and worker_line(arrived[-1]):
                break
        assert arrived and worker_line(arrived[-1]), t.log()
        assert all(plain_re.match(d) for d in arrived)

        log = t.log()
        assert "[alert]" not in log and "[crit]" not in log, log
        assert t.popen.poll() is None
        assert worker in t.workers()
    finally:
        plain.close()
        tagged.close()


def test_failed_reload_reaches_syslog_as_emerg(start_tarvo, run_tarvo, prefix, env):
    listener = udp_listener()
    try:
        conf = (
            f"error_log syslog:server=127.0.0.1:{listener.getsockname()[1]};\n"
            "worker_processes 1;\nevents {}\n"
        )
        write_conf(prefix, conf)
        t = start_tarvo(env=env)
        assert t.wait_workers(1), t.log()

        # the signaller reads a good copy; the master reloads the bad one
        write_conf(prefix, conf, name="good.conf")
        write_conf(prefix, conf + "bogus_directive;\n")
        r = run_tarvo(
            "-p", f"{prefix}/", "-c", "conf/good.conf", "-s", "reload", env=env
        )
        assert r.returncode == 0, r.stderr

        def unknown(d):
            return b'unknown directive "bogus_directive"' in d

        got = collect(listener, unknown)
        assert got and unknown(got[-1]), (got, t.log())
        # emerg is severity 0 of facility local7; the line has no CR LF
        assert got[-1].startswith(b"<184>")
        assert not got[-1].endswith(b"\n")
        # the default file log was added beside the syslog-only chain (its
        # line may be written after the datagram went out)
        assert wait_until(
            lambda: 'unknown directive "bogus_directive"' in t.log()), t.log()
    finally:
        listener.close()


@pytest.mark.parametrize(
    "target, message",
    [
        (
            "syslog:server=127.0.0.1,tag=" + "a" * 33,
            "syslog tag length exceeds 32",
        ),
        (
            "syslog:server=127.0.0.1,tag=web-1",
            'syslog "tag" only allows alphanumeric characters and underscore',
        ),
        (
            "syslog:server=127.0.0.1:514,server=127.0.0.1:515",
            'duplicate syslog "server"',
        ),
        ("syslog:tag=web_1,facility=local0", "no syslog server specified"),
        ("syslog:server=127.0.0.1,facility=local9", 'unknown syslog facility "local9"'),
        ("syslog:server=127.0.0.1,severity=fatal", 'unknown syslog severity "fatal"'),
        ("syslog:server=127.0.0.1,host=a", 'unknown syslog parameter "host=a"'),
    ],
)
def test_bad_targets_fail_the_test(run_tarvo, prefix, target, message):
    write_conf(prefix, f"error_log {target};\nevents {{}}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    name = f"{prefix}/conf/tarvo.conf"
    assert r.returncode == 1
    err = r.stderr.decode(errors="replace").splitlines()
    assert f"vesk: [emerg] {message} in {name}:1" in err, err
    assert f"vesk: configuration file {name} test failed" in err, err


def test_good_targets_pass_the_test(run_tarvo, prefix):
    write_conf(
        prefix,
        "error_log syslog:server=127.0.0.1 info;\n"
        "error_log syslog:server=[::1]:5514,facility=daemon,severity=warn,"
        "tag=" + "a" * 32 + ",nohostname;\n"
        "events {}\n",
    )

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 0, r.stderr
