"""The pcre_jit directive seen from the command line: this PCRE2 has JIT, so
"on" is accepted silently; a debug build told to act as with a library
without JIT (TARVO_TEST_PCRE2_NO_JIT) warns and goes on."""

import pytest

from conftest import write_conf

NO_JIT = "PCRE2 library does not support JIT"


def lines(data: bytes):
    return data.decode(errors="replace").splitlines()


def success_lines(name):
    return [
        f"vesk: the configuration file {name} syntax is ok",
        f"vesk: configuration file {name} test is successful",
    ]


@pytest.mark.parametrize("value", ["on", "off"])
def test_pcre_jit_is_accepted_silently(run_tarvo, prefix, value):
    write_conf(prefix, f"pcre_jit {value};\nevents {{}}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 0, r.stderr
    assert lines(r.stderr) == success_lines(f"{prefix}/conf/tarvo.conf")


def debug_build(run_tarvo):
    """The no-JIT switch exists only in builds without NDEBUG."""
    r = run_tarvo("-V")
    return b"CMAKE_BUILD_TYPE=Debug" in r.stderr


@pytest.mark.parametrize("where", ["file", "command line"])
def test_pcre_jit_without_library_jit_warns(run_tarvo, prefix, tarvo_env, where):
    if not debug_build(run_tarvo):
        pytest.skip("the no-JIT switch is compiled into debug builds only")
    env = dict(tarvo_env, TARVO_TEST_PCRE2_NO_JIT="1")
    name = f"{prefix}/conf/tarvo.conf"
    if where == "file":
        write_conf(prefix, "worker_processes 1;\npcre_jit on;\nevents {}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t", env=env)
        place = f"{name}:2"
    else:
        write_conf(prefix, "worker_processes 1;\nevents {}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t", "-g", "pcre_jit on;", env=env)
        place = "command line"

    assert r.returncode == 0, r.stderr
    message = f"{NO_JIT} in {place}"
    assert lines(r.stderr) == [f"vesk: [warn] {message}"] + success_lines(name)

    log = (prefix / "logs" / "error.log").read_text().splitlines()
    found = [line for line in log if line.endswith(": " + message)]
    assert len(found) == 1, log
    assert " [warn] " in found[0]


def test_pcre_jit_off_without_library_jit_says_nothing(run_tarvo, prefix,
                                                       tarvo_env):
    env = dict(tarvo_env, TARVO_TEST_PCRE2_NO_JIT="1")
    write_conf(prefix, "pcre_jit off;\nevents {}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t", env=env)

    assert r.returncode == 0, r.stderr
    assert NO_JIT not in r.stderr.decode()
