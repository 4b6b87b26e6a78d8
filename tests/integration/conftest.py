"""Shared fixtures of the integration tests.

`prefix` is a fresh server prefix (conf/, logs/, html/, temp/) in the test's
temporary folder; `run_tarvo` runs the real binary there and returns what it
wrote and its exit code. The Windows event log stand-in writes into the test's
temporary folder, never into the system's.
"""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

PREFIX_DIRS = ("conf", "logs", "html", "temp")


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
