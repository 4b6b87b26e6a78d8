"""Shared fixtures of the integration tests.

`prefix` is a fresh server prefix (conf/, logs/, html/, temp/) in the test's
temporary folder; `run_tarvo` runs the real binary there and returns what it
wrote and its exit code. The Windows event log stand-in writes into the test's
temporary folder, never into the system's.
"""

import os
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

PREFIX_DIRS = ("conf", "logs", "html", "temp")

# The Debian packages of the programs and Python modules the tests use;
# test.sh installs them all.  A test that finds one missing fails with the
# package's name: it never skips, so a machine never tests less unnoticed.
PACKAGES = {
    "ab": "apache2-utils",
    "curl": "curl",
    "dnsmasq": "dnsmasq-base",
    "gnutls-cli": "gnutls-bin",
    "gnutls-serv": "gnutls-bin",
    "grpc": "python3-grpcio",
    "h2": "python3-h2",
    "h2load": "nghttp2-client",
    "hpack": "python3-hpack",
    "htpasswd": "apache2-utils",
    "lighttpd": "lighttpd",
    "memcached": "memcached",
    "ncat": "ncat",
    "nghttp": "nghttp2-client",
    "nghttpd": "nghttp2-server",
    "openssl": "openssl",
    "php-fpm8.2": "php-fpm",
    "socat": "socat",
    "strace": "strace",
    "uwsgi": "uwsgi",
}


def missing_package(exc):
    """What is missing and its package, when exc tells of a missing program
    or Python module the tests use; None otherwise."""
    if isinstance(exc, ModuleNotFoundError) and exc.name:
        name = exc.name.split(".")[0]
        what = f"the Python module {name}"
    elif isinstance(exc, FileNotFoundError) and exc.filename:
        name = os.path.basename(str(exc.filename))
        what = f"the program {name}"
    else:
        return None
    if name not in PACKAGES:
        return None
    return what, PACKAGES[name]


def _name_the_package(report, exc):
    found = missing_package(exc)
    if report.failed and found:
        report.sections.append(
            ("missing tool",
             f"{found[0]} is not installed: the Debian package {found[1]} "
             "provides it (./test.sh installs it)"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if call.excinfo is not None:
        _name_the_package(outcome.get_result(), call.excinfo.value)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        # a module that fails to import: its error text names the module
        text = str(report.longrepr)
        for name in PACKAGES:
            if (f"No module named '{name}'" in text or
                    f"No module named '{name}." in text):
                _name_the_package(report, ModuleNotFoundError(name=name))


@dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: bytes


@pytest.fixture(scope="session")
def tarvo_bin():
    path = os.environ.get("TARVO_BIN")
    if not path:
        pytest.fail("TARVO_BIN must name the tarvo binary")
    if not os.access(path, os.X_OK):
        pytest.fail(f"TARVO_BIN {path} is not an executable")
    return path


@pytest.fixture
def prefix(tmp_path):
    root = tmp_path / "prefix"
    for name in PREFIX_DIRS:
        (root / name).mkdir(parents=True)
    return root


@pytest.fixture
def eventlog(tmp_path):
    """The file the event-log stand-in writes its records to."""
    return tmp_path / "eventlog"


@pytest.fixture
def tarvo_env(eventlog):
    env = dict(os.environ)
    env["TARVO_EVENTLOG"] = str(eventlog)
    # a worker is told by this variable; a test process must not inherit it
    env.pop("trv_unique", None)
    env.pop("TARVO", None)
    return env


@pytest.fixture
def run_tarvo(tarvo_bin, prefix, tarvo_env):
    """Runs tarvo with the given arguments in the prefix folder."""

    def run(*args, env=None, cwd=None, timeout=30):
        proc = subprocess.run(
            [tarvo_bin, *[str(a) for a in args]],
            cwd=str(cwd or prefix),
            env=env or tarvo_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=timeout,
        )
        return Result(proc.returncode, proc.stdout, proc.stderr)

    return run


def write_conf(prefix: Path, text: str, name: str = "tarvo.conf") -> Path:
    """Writes a configuration file under the prefix's conf/ folder."""
    path = prefix / "conf" / name
    path.write_text(text)
    return path


def self_signed(key: Path, cert: Path, days: int = 2) -> None:
    """Writes a new RSA key and a self-signed certificate for localhost."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-days", str(days), "-subj", "/CN=localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60)


def proc_children(pid: int) -> list:
    """The live (not zombie) children of a process, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # the command may hold spaces and parentheses: split after the last ")"
        fields = stat[stat.rfind(")") + 2 :].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return sorted(found)


def proc_environ(pid: int) -> dict:
    data = Path(f"/proc/{pid}/environ").read_bytes()
    env = {}
    for item in data.split(b"\0"):
        name, sep, value = item.partition(b"=")
        if sep:
            env[name.decode(errors="replace")] = value.decode(errors="replace")
    return env


def wait_until(predicate, timeout=30.0, interval=0.02):
    """Polls until predicate() is true; its last value (false on time-out).
    The default bound is what a loaded machine with sanitizer builds may
    need: a passing poll ends as soon as the predicate holds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class RunningTarvo:
    """A server started in the background: the master and what it started."""

    def __init__(self, popen, prefix):
        self.popen = popen
        self.pid = popen.pid
        self.prefix = prefix
        self.seen = set()

    def workers(self):
        pids = proc_children(self.pid)
        self.seen.update(pids)
        return pids

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def wait_workers(self, n, timeout=120.0):
        # sanitizer workers start one at a time; many take long when loaded
        return wait_until(lambda: len(self.workers()) == n, timeout)

    def kill_all(self):
        """Ends the master and every process it started, even orphaned ones."""
        # the master is held first: stopped, it neither respawns a killed
        # worker nor leaves its workers to find it gone; it dies last
        try:
            os.kill(self.pid, signal.SIGSTOP)
        except OSError:
            pass
        mark = f"trv_unique={self.pid}".encode() + b"\0"
        pids = set(self.seen)
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if mark in Path(f"/proc/{entry}/environ").read_bytes():
                        pids.add(int(entry))
                except OSError:
                    pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


@pytest.fixture
def start_tarvo(tarvo_bin, prefix, tarvo_env, tmp_path):
    """Starts tarvo in the background in its own process group; every
    process it started is killed at the end of the test."""
    started = []

    def start(*args, env=None):
        with open(tmp_path / f"stderr.{len(started)}", "wb") as err:
            popen = subprocess.Popen(
                [tarvo_bin, "-p", f"{prefix}/", *[str(a) for a in args]],
                cwd=str(prefix),
                env=env or tarvo_env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                start_new_session=True,
            )
        running = RunningTarvo(popen, prefix)
        started.append(running)
        return running

    yield start

    for running in started:
        running.kill_all()
