"""The start-up around the configuration cycle, seen from the command line:
the pid file under "-t" and at start, "-s" reading the pid file, listening
sockets inherited through "TARVO", and an ordinary start."""

import os
import re
import socket
import subprocess

import pytest

from conftest import wait_until, write_conf

CONF = "events {}\n"


def pid_path(prefix):
    return prefix / "logs" / "tarvo.pid"


def error_log(prefix):
    path = prefix / "logs" / "error.log"
    # bytes as written: lines end in CR LF
    return path.read_bytes().decode(errors="replace") if path.exists() else ""


def in_log(log, level, message):
    """Whether the error log holds the message at the level (any pid#tid)."""
    pattern = rf"\[{level}\] \d+#\d+: " + re.escape(message)
    return re.search(pattern, log) is not None


def test_test_creates_an_empty_pid_file(run_tarvo, prefix):
    write_conf(prefix, CONF)

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 0, r.stderr
    assert pid_path(prefix).read_bytes() == b""


def test_test_leaves_an_existing_pid_file_unchanged(run_tarvo, prefix):
    write_conf(prefix, CONF)
    pid_path(prefix).write_bytes(b"4242\r\n")
    before = os.stat(pid_path(prefix))

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 0, r.stderr
    assert pid_path(prefix).read_bytes() == b"4242\r\n"
    assert os.stat(pid_path(prefix)).st_ino == before.st_ino


def test_failed_test_creates_no_pid_file(run_tarvo, prefix):
    write_conf(prefix, CONF + "no_such_directive;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert not pid_path(prefix).exists()


@pytest.mark.parametrize(
    "text, shown",
    [(b"abc", "abc"), (b"abc\r\n", "abc"), (b"\r\n", ""), (b"12x\n", "12x")],
)
def test_signal_with_an_invalid_pid_file(run_tarvo, prefix, text, shown):
    write_conf(prefix, CONF)
    pid_path(prefix).write_bytes(text)

    r = run_tarvo("-p", f"{prefix}/", "-s", "stop")

    assert r.returncode == 1
    expected = f'[error] invalid PID number "{shown}" in "{prefix}/logs/tarvo.pid"'
    assert expected in r.stderr.decode(), r.stderr
    log = error_log(prefix)
    assert in_log(log, "notice", "signal process started")
    assert in_log(log, "error", expected.removeprefix("[error] "))


def test_signal_without_a_pid_file(run_tarvo, prefix):
    write_conf(prefix, CONF)

    r = run_tarvo("-p", f"{prefix}/", "-s", "quit")

    assert r.returncode == 1
    expected = (
        f'[error] CreateFile() "{prefix}/logs/tarvo.pid" failed '
        "(2: The system cannot find the file specified)"
    )
    assert expected in r.stderr.decode(), r.stderr


def test_signal_without_a_running_master(run_tarvo, prefix):
    write_conf(prefix, CONF)
    # an id no process of this machine has
    pid_path(prefix).write_bytes(b"3999999999\r\n")

    r = run_tarvo("-p", f"{prefix}/", "-s", "reopen")

    assert r.returncode == 1
    assert (
        '[error] OpenEvent("Global\\trv_reopen_3999999999") failed'
        in r.stderr.decode()
    ), r.stderr


def test_signal_reads_the_pid_path_of_the_configuration(run_tarvo, prefix):
    write_conf(prefix, CONF + "pid logs/other.pid;\n")
    (prefix / "logs" / "other.pid").write_bytes(b"nope\r\n")

    r = run_tarvo("-p", f"{prefix}/", "-s", "stop")

    assert r.returncode == 1
    assert f'"nope" in "{prefix}/logs/other.pid"' in r.stderr.decode()


def test_start_writes_and_removes_the_pid_file(
    start_tarvo, run_tarvo, prefix, tarvo_env
):
    write_conf(prefix, CONF + "error_log logs/error.log notice;\n")
    # exit codes are checked: memory other parts hold at exit is not
    env = dict(tarvo_env, ASAN_OPTIONS="detect_leaks=0")

    t = start_tarvo(env=env)
    assert wait_until(lambda: "start worker process" in error_log(prefix))
    assert pid_path(prefix).read_text().strip() == str(t.pid)

    r = run_tarvo("-p", f"{prefix}/", "-s", "quit", env=env)

    assert r.returncode == 0, r.stderr
    assert t.popen.wait(timeout=10) == 0
    assert not pid_path(prefix).exists()
    assert in_log(error_log(prefix), "notice", "vesk/5.2.1\r\n")
    assert "[alert]" not in error_log(prefix)
    assert "[emerg]" not in error_log(prefix)


def test_start_fails_when_the_pid_file_cannot_be_written(run_tarvo, prefix):
    write_conf(prefix, CONF + "pid missing/tarvo.pid;\n")

    r = run_tarvo("-p", f"{prefix}/")

    assert r.returncode == 1
    assert f'CreateFile() "{prefix}/missing/tarvo.pid" failed' in error_log(
        prefix
    ) + r.stderr.decode(errors="replace")


@pytest.fixture
def listening_sockets():
    socks = []
    for _ in range(2):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        socks.append(s)
    yield socks
    for s in socks:
        s.close()


def run_inheriting(tarvo_bin, prefix, env, value, fds):
    """Runs "tarvo -t" with "TARVO" set and the given descriptors passed."""
    return subprocess.run(
        [tarvo_bin, "-p", f"{prefix}/", "-t"],
        cwd=str(prefix),
        env=dict(env, TARVO=value),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        pass_fds=fds,
        timeout=30,
    )


def test_inherited_sockets_are_announced(
    prefix, tarvo_env, listening_sockets, tarvo_bin
):
    write_conf(prefix, CONF)
    fds = [s.fileno() for s in listening_sockets]
    value = "".join(f"{fd};" for fd in fds)

    proc = run_inheriting(tarvo_bin, prefix, tarvo_env, value, fds)

    assert proc.returncode == 0, proc.stderr
    log = error_log(prefix)
    assert in_log(log, "notice", f'using inherited sockets from "{value}"\r\n')
    assert "invalid socket number" not in log + proc.stderr.decode()
    # both were described as sockets: no complaint about either
    assert "inherited socket #" not in log


@pytest.mark.parametrize(
    "value, messages",
    [
        (
            "{fd};x;7",
            [
                'invalid socket number "x;7" in TARVO environment variable, '
                "ignoring the rest of the variable",
                'invalid socket number "x;7" in TARVO environment variable, '
                "ignoring\r",
            ],
        ),
        (
            "5",
            ['invalid socket number "5" in TARVO environment variable, ignoring\r'],
        ),
    ],
)
def test_invalid_inherited_socket_numbers(
    prefix, tarvo_env, listening_sockets, tarvo_bin, value, messages
):
    write_conf(prefix, CONF)
    fd = listening_sockets[0].fileno()
    value = value.format(fd=fd)

    proc = run_inheriting(tarvo_bin, prefix, tarvo_env, value, [fd])

    # the start goes on
    assert proc.returncode == 0, proc.stderr
    err = proc.stderr.decode(errors="replace")
    log = error_log(prefix)
    for message in messages:
        assert f"[emerg] {message}" in err, err
        assert in_log(log, "emerg", message), log
    assert err.count("invalid socket number") == len(messages), err


def test_host_paths_are_absolute(start_tarvo, run_tarvo, prefix, tmp_path):
    # every name as the host writes it, none of them under the prefix
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    conf = outside / "c.conf"
    inc = outside / "i.conf"
    elog = outside / "e.log"
    conf.write_text(f"include {inc};\nevents {{}}\n")
    inc.write_text("worker_processes 2;\n")
    before = sorted(p.relative_to(prefix) for p in prefix.rglob("*"))

    r = run_tarvo("-p", f"{prefix}/", "-c", conf, "-e", elog, "-T")
    assert r.returncode == 0, r.stderr
    # the start-up log opened the "-e" file itself
    assert b"could not open error log file" not in r.stderr, r.stderr
    assert elog.exists()
    out = r.stdout.decode()
    assert f"# configuration file {conf}:" in out, out
    assert f"# configuration file {inc}:" in out, out

    t = start_tarvo("-c", conf, "-e", elog)
    assert wait_until(lambda: len(t.workers()) == 2), r.stderr
    assert pid_path(prefix).read_text().strip() == str(t.pid)

    # the default log (level error) is the "-e" file: a refused reload shows
    inc.write_text("worker_processes 2;\nno_such_directive;\n")
    signal_conf = outside / "signal.conf"
    signal_conf.write_text("events {}\n")
    r = run_tarvo("-p", f"{prefix}/", "-c", signal_conf, "-e", elog, "-s", "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: f'unknown directive "no_such_directive" in {inc}:2'
                      in elog.read_text()), elog.read_text()

    r = run_tarvo("-p", f"{prefix}/", "-c", signal_conf, "-e", elog, "-s", "quit")
    assert r.returncode == 0, r.stderr
    assert t.popen.wait(timeout=10) == 0

    # nothing was written under the prefix but what it holds anyway
    after = sorted(p.relative_to(prefix) for p in prefix.rglob("*"))
    assert after == before, after
