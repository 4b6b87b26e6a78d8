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
