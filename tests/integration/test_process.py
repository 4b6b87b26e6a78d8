"""The process model against the real binary: the master and its workers,
signals through the named events, respawning, reload, reopen, Ctrl-C and
workers that fail in their set-up."""

import ctypes
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import proc_environ, wait_until, write_conf
from http_server import free_port
from test_config import library

CONF = (
    "error_log logs/error.log notice;\n"
    "worker_processes {n};\n"
    "{extra}events {{{events}}}\n"
)


def conf(n=3, extra="", events=""):
    return CONF.format(n=n, extra=extra, events=events)


@pytest.fixture
def env(tarvo_env):
    # the exit codes are under test: memory still held at exit by other
    # parts must not turn them into the sanitizer's
    e = dict(tarvo_env)
    e["ASAN_OPTIONS"] = ":".join(
        filter(None, [e.get("ASAN_OPTIONS"), "detect_leaks=0"])
    )
    return e


def lines(log, pid, message):
    """Lines of process pid (any thread) with the message."""
    return re.findall(rf"\] {pid}#\d+: {re.escape(message)}\r?\n", log)


def ready(t, pids):
    """Every worker has started its three threads (it reported ready)."""
    log = t.log()
    return all(
        len(re.findall(rf"\] {pid}#\d+: create thread \d+", log)) == 3 for pid in pids
    )


def start(start_tarvo, prefix, env, n=3, **kw):
    write_conf(prefix, conf(n, **kw))
    t = start_tarvo(env=env)
    assert t.wait_workers(n), t.log()
    workers = t.workers()
    assert wait_until(lambda: ready(t, workers)), t.log()
    return t, workers


def signal_master(run_tarvo, prefix, env, sig):
    return run_tarvo("-p", f"{prefix}/", "-s", sig, env=env)


def exited(log, pid, code):
    return f"worker process {pid} exited with code {code}\r\n" in log


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def kcmp_same_file(pid1, fd1, pid2, fd2):
    """Whether two descriptors share one open file (kcmp(2), KCMP_FILE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    r = libc.syscall(312, pid1, pid2, 0, fd1, fd2)
    if r < 0:
        pytest.skip(f"kcmp unavailable: errno {ctypes.get_errno()}")
    return r == 0


def fds(pid):
    return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))


def test_workers_start_and_quit_gracefully(start_tarvo, run_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env)
    log = t.log()

    assert len(lines(log, t.pid, "start worker processes")) == 1
    started = re.findall(rf"\] {t.pid}#\d+: start worker process (\d+)\r\n", log)
    assert sorted(map(int, started)) == workers

    numbers = []
    for w in workers:
        wenv = proc_environ(w)
        assert wenv["trv_unique"] == str(t.pid)
        numbers.append(wenv["trv_worker"])
    assert sorted(numbers) == ["0", "1", "2"]

    # a worker shares no open file with the master but standard error
    # (which it points at its own error log once its cycle stands)
    master_fds = fds(t.pid)
    for w in workers:
        for fd in fds(w):
            if fd == 2:
                continue
            for mfd in master_fds:
                assert not kcmp_same_file(w, fd, t.pid, mfd), (
                    w, fd, os.readlink(f"/proc/{w}/fd/{fd}"), mfd)

    pid_file = prefix / "logs" / "tarvo.pid"
    assert pid_file.read_text().strip() == str(t.pid)

    r = signal_master(run_tarvo, prefix, env, "quit")
    assert r.returncode == 0, r.stderr
    assert t.popen.wait(timeout=10) == 0

    log = t.log()
    assert len(lines(log, t.pid, "shutting down")) == 1
    for w in workers:
        assert len(lines(log, w, "gracefully shutting down")) == 1
        assert len(lines(log, w, "exit")) == 1
        assert exited(log, w, 0), log
    assert lines(log, t.pid, "exit")
    assert not pid_file.exists()
    assert "[alert]" not in log and "[crit]" not in log, log

    # no master runs any more under that id
    pid_file.write_text(f"{t.pid}\r\n")
    r = signal_master(run_tarvo, prefix, env, "stop")
    assert r.returncode == 1
    message = f'OpenEvent("Global\\trv_stop_{t.pid}") failed'
    assert message in r.stderr.decode(errors="replace") + t.log()


def test_worker_warnings_are_logged_once(start_tarvo, run_tarvo, prefix, env):
    # every process reads the configuration and warns of the same line; the
    # workers' standard error is the log itself, so no console copy follows
    http = ("http { server { listen 127.0.0.1:%d;"
            " location / { allow 127.0.0.1/8; } } }\n" % free_port())
    t, workers = start(start_tarvo, prefix, env, n=2, extra=http)
    log = t.log()
    assert log.count("low address bits of 127.0.0.1/8 are meaningless") == 3, log
    assert signal_master(run_tarvo, prefix, env, "quit").returncode == 0
    assert t.popen.wait(timeout=30) == 0


def test_killed_worker_is_replaced_but_not_during_quit(
    start_tarvo, run_tarvo, prefix, env
):
    t, workers = start(start_tarvo, prefix, env)

    victim = workers[0]
    number = proc_environ(victim)["trv_worker"]
    os.kill(victim, signal.SIGKILL)

    def replaced():
        now = t.workers()
        return len(now) == 3 and victim not in now and now

    now = wait_until(replaced, timeout=1.0)
    assert now, t.log()
    (new,) = set(now) - set(workers)
    assert proc_environ(new)["trv_worker"] == number
    assert exited(t.log(), victim, 1)
    assert wait_until(lambda: ready(t, [new])), t.log()

    r = signal_master(run_tarvo, prefix, env, "quit")
    assert r.returncode == 0, r.stderr
    os.kill(now[0], signal.SIGKILL)

    assert t.popen.wait(timeout=10) == 0
    log = t.log()
    after = log[log.index("shutting down") :]
    assert "start worker process" not in after, log


def test_killed_lock_holder_does_not_hang_the_others(start_tarvo, prefix, env):
    # the test module's worker 0 takes its zone's lock and keeps it
    lib = library("trv_testmod")
    extra = f"load_module {lib};\ntestmod_zone testmod;\n"
    t, workers = start(start_tarvo, prefix, env, extra=extra)
    (holder,) = [w for w in workers if proc_environ(w)["trv_worker"] == "0"]
    held = "testmod: worker holds the zone lock"
    assert wait_until(lambda: lines(t.log(), holder, held)), t.log()

    os.kill(holder, signal.SIGKILL)

    released = re.escape(
        f'shared memory zone "testmod" was locked by {holder}, unlocked'
    )
    pattern = rf"\[alert\] {t.pid}#\d+: {released}\r\n"
    assert wait_until(lambda: re.search(pattern, t.log())), t.log()
    # its replacement takes the lock: it was not left held
    new = wait_until(lambda: set(t.workers()) - set(workers))
    assert new, t.log()
    (new,) = new
    assert wait_until(lambda: lines(t.log(), new, held)), t.log()
    assert t.log().count("was locked by") == 1, t.log()


def test_failed_reload_keeps_workers(start_tarvo, run_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env)

    # the signaller reads a configuration too: give it a valid one
    write_conf(prefix, conf(), "signal.conf")
    write_conf(prefix, conf() + "no_such_directive;\n")
    r = run_tarvo("-p", f"{prefix}/", "-c", "conf/signal.conf", "-s", "reload", env=env)
    assert r.returncode == 0, r.stderr

    assert wait_until(lambda: 'unknown directive "no_such_directive"' in t.log())
    assert lines(t.log(), t.pid, "reconfiguring")
    assert t.workers() == workers
    assert "start worker process" not in t.log().split("reconfiguring")[1]


def test_reload_starts_new_workers_and_old_ones_drain(
    start_tarvo, run_tarvo, prefix, env
):
    t, old = start(start_tarvo, prefix, env)
    old_gen = proc_environ(old[0]).get("trv_shm_generation")

    r = signal_master(run_tarvo, prefix, env, "reload")
    assert r.returncode == 0, r.stderr

    def all_new():
        now = t.workers()
        return len(now) == 3 and not set(now) & set(old) and now

    new = wait_until(all_new, timeout=10)
    assert new, t.log()
    assert wait_until(lambda: all(exited(t.log(), w, 0) for w in old)), t.log()
    for w in old:
        assert lines(t.log(), w, "gracefully shutting down")

    envs = [proc_environ(w) for w in new]
    assert sorted(e["trv_worker"] for e in envs) == ["0", "1", "2"]
    assert all(e["trv_unique"] == str(t.pid) for e in envs)
    assert all(e["trv_shm_generation"] != old_gen for e in envs)


@pytest.mark.parametrize("spelling", ["./logs/tarvo.pid", "logs//tarvo.pid",
                                      "logs/../logs/tarvo.pid"])
def test_reload_to_another_spelling_of_the_pid_file_keeps_it(
    start_tarvo, run_tarvo, prefix, env, spelling
):
    t, old = start(start_tarvo, prefix, env, n=1)
    pid_file = prefix / "logs" / "tarvo.pid"
    assert pid_file.read_text().strip() == str(t.pid)

    write_conf(prefix, conf(1, extra=f"pid {spelling};\n"))
    r = signal_master(run_tarvo, prefix, env, "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: t.workers() and not set(t.workers()) & set(old),
                      timeout=10), t.log()

    assert pid_file.read_text().strip() == str(t.pid)
    r = signal_master(run_tarvo, prefix, env, "stop")
    assert r.returncode == 0, r.stderr
    assert t.popen.wait(timeout=20) == 0


def test_reopen_recreates_the_log_in_every_process(
    start_tarvo, run_tarvo, prefix, env
):
    t, workers = start(start_tarvo, prefix, env)
    logs = prefix / "logs"
    os.rename(logs / "error.log", logs / "error.log.1")

    r = signal_master(run_tarvo, prefix, env, "reopen")
    assert r.returncode == 0, r.stderr

    def holds_old(pid):
        # standard error stays what the process was started with
        return [
            fd
            for fd in fds(pid)
            if fd != 2 and os.readlink(f"/proc/{pid}/fd/{fd}").endswith("error.log.1")
        ]

    assert wait_until(lambda: not any(holds_old(p) for p in [t.pid, *workers]))
    assert (logs / "error.log").exists()
    old = (logs / "error.log.1").read_bytes().decode(errors="replace")
    for pid in [t.pid, *workers]:
        assert lines(old, pid, "reopening logs")


def test_ctrl_c_stops_everything(start_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, extra="daemon off;\n")

    os.kill(t.pid, signal.SIGINT)

    assert t.popen.wait(timeout=5) == 0
    assert wait_until(lambda: all(gone(w) for w in workers), timeout=5)
    log = t.log()
    assert lines(log, t.pid, "Ctrl-C pressed, exiting")
    for w in workers:
        assert exited(log, w, 0), log


def test_worker_failing_in_init_process_is_not_respawned(start_tarvo, prefix, env):
    # the connection table cannot be allocated: init_process fails
    env = dict(env)
    env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    write_conf(prefix, conf(events=" use poll; worker_connections 100000000000000000; "))

    t = start_tarvo(env=env)

    assert t.popen.wait(timeout=15) == 2
    log = t.log()
    started = re.findall(r"start worker process (\d+)\r\n", log)
    assert 1 <= len(started) <= 3, log
    for w in started:
        assert exited(log, w, 2), log
        assert f"worker process {w} failed to initialize, not respawning" in log
    assert lines(log, t.pid, "no worker process left")
    assert lines(log, t.pid, "exit")
    assert not (prefix / "logs" / "tarvo.pid").exists()


def test_stop_ends_a_worker_that_does_not_finish(start_tarvo, run_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=2)
    stuck, other = workers
    # a frozen worker never answers its quit event
    os.kill(stuck, signal.SIGSTOP)
    try:
        r = signal_master(run_tarvo, prefix, env, "stop")
        assert r.returncode == 0, r.stderr

        assert t.popen.wait(timeout=15) == 0
    finally:
        try:
            os.kill(stuck, signal.SIGCONT)
        except OSError:
            pass

    log = t.log()
    assert lines(log, t.pid, "exiting")
    assert exited(log, other, 0), log
    # ended by the master at the deadline, not reaped
    assert not exited(log, stuck, 0)
    assert wait_until(lambda: gone(stuck))
    assert lines(log, t.pid, "exit")
    assert "TerminateProcess" not in log


@pytest.mark.parametrize("daemon", ["", "daemon off;\n"])
def test_single_process_stops_on_the_stop_event(
    start_tarvo, run_tarvo, prefix, env, daemon
):
    write_conf(prefix, conf(extra="master_process off;\n" + daemon))
    t = start_tarvo(env=env)
    pid_file = prefix / "logs" / "tarvo.pid"
    assert wait_until(lambda: f"] {t.pid}#{t.pid}: create thread" in t.log())
    assert pid_file.read_bytes() == f"{t.pid}\r\n".encode()
    assert t.workers() == []

    r = signal_master(run_tarvo, prefix, env, "stop")
    assert r.returncode == 0, r.stderr

    assert t.popen.wait(timeout=10) == 0
    log = t.log()
    assert lines(log, t.pid, "exit")
    assert not pid_file.exists()


# --- the master under operators: slots, reload storms, quit, orphans ---


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def zombies(master):
    """Children of the master that ended and were not reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master and fields[0] == "Z":
            found.append(int(entry))
    return found


def generation(pid):
    return proc_environ(pid).get("trv_shm_generation")


@pytest.mark.parametrize("n", [40, 60])
def test_reload_replaces_every_worker(start_tarvo, run_tarvo, prefix, env, n):
    t, old = start(start_tarvo, prefix, env, n=n, events=" worker_connections 16; ")

    r = signal_master(run_tarvo, prefix, env, "reload")
    assert r.returncode == 0, r.stderr

    def replaced():
        now = t.workers()
        return (
            len(now) == n
            and not set(now) & set(old)
            and all(generation(w) == "1" for w in now)
            and now
        )

    new = wait_until(replaced, timeout=90)
    assert new, (len(t.workers()), t.log()[-3000:])
    assert sorted(int(proc_environ(w)["trv_worker"]) for w in new) == list(range(n))
    assert wait_until(lambda: all(exited(t.log(), w, 0) for w in old), timeout=30)
    assert "[alert]" not in t.log(), t.log()


def test_reload_storm_ends_with_every_worker_reaped(
    start_tarvo, prefix, env, tarvo_bin
):
    t, _ = start(start_tarvo, prefix, env, n=4)

    # the signaller's loop as an operator types it
    script = f'for i in $(seq 200); do "{tarvo_bin}" -p "{prefix}/" -s reload || exit 1; done'
    r = subprocess.run(["sh", "-c", script], env=env, capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]

    def settled():
        now = t.workers()
        gen = str(len(lines(t.log(), t.pid, "reconfiguring")) - ignored(t))
        return (
            len(now) == 4
            and not zombies(t.pid)
            and all(generation(w) == gen for w in now)
            and now
        )

    # the signaller returns once a signal is sent, not once it is handled:
    # on a loaded machine the last reloads may still be on their way, so
    # the workers count as settled once the log has been still for a while
    seen = {"log": None, "since": 0.0}

    def still():
        log = t.log()
        if log != seen["log"]:
            seen["log"], seen["since"] = log, time.monotonic()
            return False
        return time.monotonic() - seen["since"] >= 2 and settled()

    assert wait_until(still, timeout=60), (t.workers(), zombies(t.pid))
    assert sorted(proc_environ(w)["trv_worker"] for w in t.workers()) == [
        "0", "1", "2", "3"]
    assert "[alert]" not in t.log()


def ignored(t):
    return len(lines(t.log(), t.pid, "shutting down, reload ignored"))


def test_reload_after_quit_is_ignored(start_tarvo, run_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=2)
    stuck = workers[0]
    # a worker that does not finish keeps the master in its shutdown
    os.kill(stuck, signal.SIGSTOP)
    try:
        assert signal_master(run_tarvo, prefix, env, "quit").returncode == 0
        assert wait_until(lambda: exited(t.log(), workers[1], 0)), t.log()
        assert signal_master(run_tarvo, prefix, env, "reload").returncode == 0
        assert wait_until(lambda: lines(t.log(), t.pid, "shutting down, reload ignored"))
        assert t.popen.poll() is None
    finally:
        os.kill(stuck, signal.SIGCONT)

    assert t.popen.wait(timeout=10) == 0
    log = t.log()
    assert "start worker process" not in log[log.index("shutting down") :], log
    assert not (prefix / "logs" / "tarvo.pid").exists()


def test_killed_replacement_is_replaced_again(start_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=4)
    known = set(workers)

    # kill each new worker as soon as it shows, ready or not, a few rounds
    os.kill(workers[0], signal.SIGKILL)
    killed = 1
    for _ in range(500):
        if killed >= 4:
            break
        fresh = set(t.workers()) - known
        for pid in fresh:
            known.add(pid)
            os.kill(pid, signal.SIGKILL)
            killed += 1
        if not fresh:
            time.sleep(0.002)

    assert killed >= 4, t.log()

    def full():
        now = t.workers()
        return len(now) == 4 and all(ready(t, [w]) for w in now) and now

    now = wait_until(full, timeout=20)
    assert now, t.log()
    assert sorted(proc_environ(w)["trv_worker"] for w in now) == ["0", "1", "2", "3"]
    log = t.log()
    assert "TerminateProcess" not in log, log
    assert "no worker process left" not in log


def test_workers_leave_when_the_master_is_killed(start_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=3)

    os.kill(t.pid, signal.SIGKILL)
    t.popen.wait(timeout=5)

    assert wait_until(lambda: all(gone(w) for w in workers), timeout=2), [
        (w, state(w)) for w in workers]
    log = t.log()
    for w in workers:
        assert lines(log, w, "exit"), log


def test_sigterm_stops_a_daemon_master(start_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=2, extra="daemon on;\n")
    pid_file = prefix / "logs" / "tarvo.pid"
    assert pid_file.exists()

    os.kill(t.pid, signal.SIGTERM)

    assert t.popen.wait(timeout=10) == 0
    assert wait_until(lambda: all(gone(w) for w in workers))
    log = t.log()
    assert lines(log, t.pid, "exiting"), log
    for w in workers:
        assert exited(log, w, 0), log
    assert not pid_file.exists()


def test_second_master_on_the_prefix_is_refused(start_tarvo, run_tarvo, prefix, env):
    t, workers = start(start_tarvo, prefix, env, n=1)
    pid_file = prefix / "logs" / "tarvo.pid"

    r = run_tarvo("-p", f"{prefix}/", env=env, timeout=30)

    assert r.returncode == 1
    message = (
        f'a master process {t.pid} is already running with the pid file '
        f'"{prefix}/logs/tarvo.pid"'
    )
    assert message in r.stderr.decode(errors="replace"), r.stderr
    assert pid_file.read_text().strip() == str(t.pid)
    assert t.workers() == workers

    assert signal_master(run_tarvo, prefix, env, "quit").returncode == 0
    assert t.popen.wait(timeout=10) == 0


@pytest.mark.parametrize("who", ["dead", "foreign"])
def test_stale_pid_file_does_not_block_a_start(start_tarvo, run_tarvo, prefix, env, who):
    if who == "dead":
        p = subprocess.Popen(["true"])
        p.wait()
        pid = p.pid
    else:
        pid = os.getpid()
    (prefix / "logs" / "tarvo.pid").write_text(f"{pid}\r\n")

    t, _ = start(start_tarvo, prefix, env, n=1)

    assert (prefix / "logs" / "tarvo.pid").read_text().strip() == str(t.pid)
    assert signal_master(run_tarvo, prefix, env, "quit").returncode == 0
    assert t.popen.wait(timeout=10) == 0


SNAPSHOT_CONF = (
    "include inc.conf;\n"
    "include conf.d/*.conf;\n"
    "events {}\n"
)


@pytest.mark.parametrize(
    "edit",
    ["broken", "other log", "removed", "broken and reloaded", "glob"],
)
def test_replacement_runs_the_configuration_of_its_cycle(
    start_tarvo, run_tarvo, prefix, env, edit
):
    write_conf(prefix, "error_log logs/a.log notice;\n", "inc.conf")
    (prefix / "conf" / "conf.d").mkdir()
    write_conf(prefix, "worker_processes 2;\n", "conf.d/w.conf")
    write_conf(prefix, SNAPSHOT_CONF)
    a_log = prefix / "logs" / "a.log"
    b_log = prefix / "logs" / "b.log"

    t = start_tarvo(env=env)
    assert t.wait_workers(2)
    workers = t.workers()

    def read(path):
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    assert wait_until(
        lambda: all(len(re.findall(rf"\] {w}#\d+: create thread", read(a_log))) == 3
                    for w in workers)
    ), read(a_log)

    inc = prefix / "conf" / "inc.conf"
    if edit == "broken":
        inc.write_text("no_such_directive;\n")
    elif edit == "other log":
        inc.write_text("error_log logs/b.log notice;\n")
    elif edit == "removed":
        inc.unlink()
    elif edit == "glob":
        # the pattern now finds a broken file and not the one it found
        write_conf(prefix, "no_such_directive;\n", "conf.d/a.conf")
        (prefix / "conf" / "conf.d" / "w.conf").unlink()
    else:
        write_conf(prefix, "events {}\n", "signal.conf")
        inc.write_text("no_such_directive;\n")
        r = run_tarvo("-p", f"{prefix}/", "-c", "conf/signal.conf", "-s", "reload",
                      env=env)
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: 'unknown directive "no_such_directive"' in read(a_log))

    victim = workers[0]
    os.kill(victim, signal.SIGKILL)

    def replaced():
        now = t.workers()
        return len(now) == 2 and victim not in now and now

    now = wait_until(replaced, timeout=10)
    assert now, read(a_log)
    (new,) = set(now) - set(workers)
    assert wait_until(
        lambda: len(re.findall(rf"\] {new}#\d+: create thread", read(a_log))) == 3
    ), read(a_log)
    assert f"{new}#" not in read(b_log)
    assert t.popen.poll() is None


def test_reload_to_workers_that_fail_keeps_the_old_ones(
    start_tarvo, run_tarvo, prefix, env
):
    env = dict(env)
    env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    t, old = start(start_tarvo, prefix, env, n=2)

    # the new workers cannot allocate their connection table
    write_conf(prefix, conf(2, events=" use poll; worker_connections 100000000000000000; "))
    r = signal_master(run_tarvo, prefix, env, "reload")
    assert r.returncode == 0, r.stderr

    # each worker number is tried once, and given up
    assert wait_until(
        lambda: t.log().count("failed to initialize, not respawning") == 2
    ), t.log()
    log = t.log()
    failed = re.findall(r"start worker process (\d+)\r\n", log.split("reconfiguring")[1])
    assert len(failed) == 2, log
    for w in failed:
        assert exited(log, w, 2), log
    assert t.workers() == old
    for w in old:
        assert not lines(log, w, "gracefully shutting down")


@pytest.mark.parametrize("n", ["0", "61", "100"])
def test_worker_processes_out_of_range_is_refused(run_tarvo, prefix, env, n):
    write_conf(prefix, f"worker_processes {n};\nevents {{}}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t", env=env)

    assert r.returncode == 1
    err = r.stderr.decode(errors="replace")
    assert f'"worker_processes" must be between 1 and 60, not {n} in ' in err, err


def object_dirs():
    """Where the layer may keep named objects: the shared-memory folder or
    the temporary one, directly or in a folder of this user's."""
    for base in ("/dev/shm", "/tmp"):
        yield base
        yield f"{base}/trvc-{os.getuid()}"


def objects_of(pid):
    """The named objects (events, mutexes, mappings) named after a master."""
    mark = re.compile(rf"(?<![0-9]){pid}(?![0-9])")
    found = []
    for d in object_dirs():
        try:
            names = os.listdir(d)
        except OSError:
            continue
        found += [n for n in names if n.startswith("trvc.obj.") and mark.search(n)]
    return found


@pytest.mark.parametrize("sig", ["quit", "stop"])
def test_master_leaves_no_named_object(start_tarvo, run_tarvo, prefix, env, sig):
    t, workers = start(start_tarvo, prefix, env, n=2)
    assert objects_of(t.pid)
    assert all(objects_of(w) for w in workers)

    assert signal_master(run_tarvo, prefix, env, sig).returncode == 0
    assert t.popen.wait(timeout=10) == 0

    # nor its workers' events
    for pid in [t.pid, *workers]:
        assert objects_of(pid) == [], pid


def cpu_seconds(pid):
    """User and system time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize(
    "method,extra",
    [
        ("select", ""),
        ("poll", ""),
        ("iocp", ""),
        ("iocp", "timer_resolution 10ms;\n"),
    ],
)
def test_idle_worker_sleeps_and_quits_under_each_method(
    start_tarvo, run_tarvo, prefix, env, method, extra
):
    # nothing to watch: the worker waits for its timers, whatever the method
    write_conf(prefix, conf(1, extra=extra, events=f"use {method};"))
    t = start_tarvo(env=env)
    assert t.wait_workers(1), t.log()
    (w,) = t.workers()

    # started: its three threads, and the timer thread of timer_resolution
    threads = 4 if extra else 3
    assert wait_until(
        lambda: len(re.findall(rf"\] {w}#\d+: create thread \d+", t.log()))
        >= threads
    ), t.log()

    # a measurement over a stretch of time, not a wait for an event
    before = cpu_seconds(w)
    time.sleep(2)
    assert cpu_seconds(w) - before < 0.1

    r = signal_master(run_tarvo, prefix, env, "quit")
    assert r.returncode == 0, r.stderr
    assert t.popen.wait(timeout=10) == 0

    log = t.log()
    assert exited(log, w, 0), log
    assert "[alert]" not in log and "[crit]" not in log, log
