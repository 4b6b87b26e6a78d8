"""Configuration parsing seen from the command line: "-t", "-T", "-q", "-g",
the parser's messages with their places, and load_module."""

import os
import re
from pathlib import Path

import pytest

from conftest import write_conf
from http_server import connect, free_port, http_conf, start_server
from http_server import wait_closed


def conf_name(prefix):
    return f"{prefix}/conf/tarvo.conf"


def lines(data: bytes):
    return data.decode(errors="replace").splitlines()


def test_test_reports_success(run_tarvo, prefix):
    write_conf(prefix, "worker_processes 2;\nevents {}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 0, r.stderr
    name = conf_name(prefix)
    assert lines(r.stderr) == [
        f"vesk: the configuration file {name} syntax is ok",
        f"vesk: configuration file {name} test is successful",
    ]
    assert r.stdout == b""


@pytest.mark.parametrize("flags", [["-tq"], ["-t", "-q"], ["-q", "-t"]])
def test_quiet_test_prints_nothing(run_tarvo, prefix, flags):
    write_conf(prefix, "worker_processes 2;\nevents {}\n")

    r = run_tarvo("-p", f"{prefix}/", *flags)

    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_dump_writes_every_file_once_in_first_read_order(run_tarvo, prefix):
    conf = prefix / "conf"
    (conf / "conf.d").mkdir()
    main = (
        "# main\n"
        "include conf.d/*.conf;\n"
        "include conf.d/*.conf;\n"
        "include conf.d/*.none;\n"
        "worker_processes 1;\n"
        "events {}\n"
    )
    write_conf(prefix, main)
    (conf / "conf.d" / "b.conf").write_bytes(b"env B;")
    (conf / "conf.d" / "a.conf").write_bytes(b"# a\r\nenv A;\n")

    r = run_tarvo("-p", f"{prefix}/", "-T")

    assert r.returncode == 0, r.stderr
    expected = b""
    for name, text in [
        ("tarvo.conf", main.encode()),
        ("conf.d/a.conf", b"# a\r\nenv A;\n"),
        ("conf.d/b.conf", b"env B;"),
    ]:
        expected += f"# configuration file {conf}/{name}:\r\n".encode()
        expected += text + b"\r\n"
    assert r.stdout == expected
    assert f"configuration file {conf_name(prefix)} test is successful" in (
        r.stderr.decode()
    )


def test_dump_quiet_still_dumps(run_tarvo, prefix):
    write_conf(prefix, "daemon on; events {}")

    r = run_tarvo("-p", f"{prefix}/", "-Tq")

    assert r.returncode == 0
    assert r.stderr == b""
    name = conf_name(prefix)
    assert r.stdout == (
        f"# configuration file {name}:\r\ndaemon on; events {{}}\r\n".encode()
    )


def test_invalid_flag_value(run_tarvo, prefix):
    write_conf(prefix, "# a comment\nworker_processes 1;\ndaemon yes;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    name = conf_name(prefix)
    message = (
        'invalid value "yes" in "daemon" directive, it must be "on" or "off" '
        f"in {name}:3"
    )
    assert lines(r.stderr) == [
        f"vesk: [emerg] {message}",
        f"vesk: configuration file {name} test failed",
    ]

    # the same text as a line of the error log
    log = (prefix / "logs" / "error.log").read_text().splitlines()
    found = [line for line in log if line.endswith(": " + message)]
    assert len(found) == 1, log
    assert " [emerg] " in found[0]


@pytest.mark.parametrize(
    "param, message",
    [
        (
            "master_process off",
            'unexpected end of parameter, expecting ";" in command line',
        ),
        (
            "daemon {",
            "block directives are not supported in -g option in command line",
        ),
        ("daemon yes;", 'invalid value "yes" in "daemon" directive, it must '
         'be "on" or "off" in command line'),
        ("worker_processes 2;", '"worker_processes" directive is duplicate '
         "in " + "{name}:1"),
    ],
)
def test_global_directives(run_tarvo, prefix, param, message):
    write_conf(prefix, "worker_processes 1;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t", "-g", param)

    assert r.returncode == 1
    message = message.format(name=conf_name(prefix))
    assert f"vesk: [emerg] {message}" in lines(r.stderr), r.stderr


def test_global_directives_are_read_before_the_file(run_tarvo, prefix):
    write_conf(prefix, "daemon off;\nevents {}\n")

    r = run_tarvo("-p", f"{prefix}/", "-tq", "-g", "master_process off;")

    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize(
    "text, message",
    [
        ("foo bar;\n", 'unknown directive "foo" in {name}:1'),
        (
            "worker_processes 1;\n\nworker_processes 2;\n",
            '"worker_processes" directive is duplicate in {name}:3',
        ),
        (
            "worker_processes\n" + "x" * 4100 + ";\n",
            'too long parameter "xxxxxxxxxx..." started in {name}:2',
        ),
        (
            'pid "' + "p" * 5000 + ";\n",
            'too long parameter, probably missing terminating """ character '
            "in {name}:1",
        ),
        ("daemon on", 'unexpected end of file, expecting ";" or "}}" in {name}:1'),
        ("daemon on {}", 'directive "daemon" is not terminated by ";" in {name}:1'),
        ("daemon;", 'invalid number of arguments in "daemon" directive in {name}:1'),
        ("}", 'unexpected "}}" in {name}:1'),
        ("include missing.conf;", 'CreateFile() "{conf}/missing.conf" failed '
         "(2: The system cannot find the file specified) in {name}:1"),
    ],
)
def test_parser_errors(run_tarvo, prefix, text, message):
    write_conf(prefix, text)

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    message = message.format(name=conf_name(prefix), conf=prefix / "conf")
    assert f"vesk: [emerg] {message}" in lines(r.stderr), r.stderr
    assert lines(r.stderr)[-1] == (
        f"vesk: configuration file {conf_name(prefix)} test failed"
    )


@pytest.mark.parametrize(
    "text, message",
    [
        ("worker_processes 1;\n", 'no "events" section in configuration'),
        ("events { use epoll; }\n", 'invalid event type "epoll" in {name}:1'),
        ("events { use select; }\n", None),
        ("events { use poll; }\n", None),
        ("events { use iocp; }\n", None),
    ],
)
def test_event_methods(run_tarvo, prefix, text, message):
    write_conf(prefix, text)

    r = run_tarvo("-p", f"{prefix}/", "-t")

    if message is None:
        assert r.returncode == 0, r.stderr
        assert lines(r.stderr)[-1].endswith("test is successful"), r.stderr
        return
    assert r.returncode == 1
    message = message.format(name=conf_name(prefix))
    assert f"vesk: [emerg] {message}" in lines(r.stderr), r.stderr


def test_missing_file_with_log_on_stderr(run_tarvo, prefix):
    r = run_tarvo("-p", f"{prefix}/", "-e", "stderr", "-t")

    assert r.returncode == 1
    name = conf_name(prefix)
    text = r.stderr.decode()
    failure = (
        f'CreateFile() "{name}" failed (2: The system cannot find the file '
        "specified)"
    )
    # the log line itself, and no console copy of it
    assert text.count(failure) == 1, text
    assert f" [emerg] " in text
    assert "vesk: [emerg]" not in text
    assert lines(r.stderr)[-1] == f"vesk: configuration file {name} test failed"


def test_error_in_included_file_names_that_file(run_tarvo, prefix):
    (prefix / "conf" / "extra.conf").write_text("\n\nbogus;\n")
    write_conf(prefix, "include extra.conf;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        f'vesk: [emerg] unknown directive "bogus" in {prefix}/conf/extra.conf:3'
        in lines(r.stderr)
    ), r.stderr


# include patterns: the folder search's rules, in the master and its workers

PATTERNS = [
    # pattern, and the files of its folder with whether it takes them
    ("a/*.*", {"x.conf": True, "plain": True}),
    ("b/x.*", {"x": True, "x.conf": True, "xy": False}),
    ("c/?.conf", {"\u00e9.conf": True, "ab.conf": False}),
    ("d/??.conf", {"\u00e9.conf": False, "ab.conf": True}),
    # the last file read: empty, its name the last its workers are handed
    ("e/*.conf", {"empty.conf": True}),
]


def answer(port):
    with connect(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = wait_closed(s) or b""
    return data.partition(b"\r\n\r\n")[2].decode()


def test_workers_include_the_files_their_master_included(
    start_tarvo, run_tarvo, prefix
):
    conf = prefix / "conf"
    includes, taken, ports = "", set(), {}
    for pattern, files in PATTERNS:
        folder = conf / pattern.split("/")[0]
        folder.mkdir()
        includes += f"include {pattern};\n"
        for name, included in files.items():
            path = folder / name
            if not included:
                # a worker that took it would fail
                path.write_text("no_such_directive;\n")
                continue
            taken.add(str(path))
            if name == "empty.conf":
                path.write_bytes(b"")
                continue
            ports[path] = free_port()
            # a warning names the file, as a master and a worker log it
            warn = "types { text/a ext; text/b ext; }\n" if name == "x" else ""
            path.write_text(
                f"{warn}server {{ listen 127.0.0.1:{ports[path]}; "
                f'return 200 "{path.parent.name}/{name}\\n"; }}\n'
            )
    text = http_conf(includes)

    write_conf(prefix, text)
    r = run_tarvo("-p", f"{prefix}/", "-T")
    assert r.returncode == 0, r.stderr
    dumped = re.findall(rb"^# configuration file (.*):\r$", r.stdout, re.M)
    dumped = {os.fsdecode(name) for name in dumped}
    # the folder search gives the folders' own entries too: files only
    assert {name for name in dumped if Path(name).is_file()} == taken | {
        str(conf / "tarvo.conf")
    }
    (prefix / "logs" / "error.log").unlink()

    t = start_server(start_tarvo, prefix, text, next(iter(ports.values())))

    for path, port in ports.items():
        assert answer(port) == f"{path.parent.name}/{path.name}\n", t.log()
    warned = re.findall(r"duplicate extension .* in (.*)\r\n", t.log())
    assert warned == [str(conf / "b" / "x") + ":1"] * 2, t.log()


# load_module, with the libraries that the suite builds


def library(name):
    libdir = os.environ.get("TARVO_TEST_LIBDIR")
    if not libdir:
        pytest.skip("TARVO_TEST_LIBDIR names the test libraries")
    path = Path(libdir) / f"{name}.so"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    # the server names files in the Windows form: drive C: is the root
    return f"C:{path}"


def test_load_module(run_tarvo, prefix):
    lib = library("trv_testmod")
    write_conf(prefix, f"load_module {lib};\ntestmod_value 5;\nevents {{}}\n")

    r = run_tarvo("-p", f"{prefix}/", "-tq")

    assert (r.returncode, r.stderr) == (0, b"")


def test_loaded_module_directives_are_checked(run_tarvo, prefix):
    lib = library("trv_testmod")
    write_conf(prefix, f"load_module {lib};\ntestmod_value x;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        f'vesk: [emerg] "testmod_value" directive invalid number in '
        f"{conf_name(prefix)}:2" in lines(r.stderr)
    ), r.stderr


def test_loaded_module_directive_needs_the_library(run_tarvo, prefix):
    write_conf(prefix, "testmod_value 5;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert b'unknown directive "testmod_value"' in r.stderr


def test_load_module_twice(run_tarvo, prefix):
    lib = library("trv_testmod")
    write_conf(prefix, f"load_module {lib};\nload_module {lib};\nevents {{}}\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        f'vesk: [emerg] module "trv_testmod_module" is already loaded in '
        f"{conf_name(prefix)}:2" in lines(r.stderr)
    ), r.stderr


def test_load_module_version_mismatch(run_tarvo, prefix):
    lib = library("trv_testmod_badver")
    write_conf(prefix, f"load_module {lib};\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        f'vesk: [emerg] module "{lib}" version 1031005 instead of 1031006 in '
        f"{conf_name(prefix)}:1" in lines(r.stderr)
    ), r.stderr


def test_load_module_without_module_list(run_tarvo, prefix):
    lib = library("trv_testmod_nolist")
    write_conf(prefix, f"load_module {lib};\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    text = r.stderr.decode()
    assert f'vesk: [emerg] GetProcAddress() "{lib}", "trv_modules" failed (' in (
        text
    ), text
    assert f") in {conf_name(prefix)}:1" in text


def test_load_module_after_a_block(run_tarvo, prefix):
    # the events block has numbered its modules; the library is never opened
    write_conf(prefix, "events {}\nload_module lib/absent.so;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        'vesk: [emerg] "load_module" directive is specified too late in '
        f"{conf_name(prefix)}:2" in lines(r.stderr)
    ), r.stderr


def test_load_module_of_a_missing_library(run_tarvo, prefix):
    write_conf(prefix, "load_module lib/absent.so;\n")

    r = run_tarvo("-p", f"{prefix}/", "-t")

    assert r.returncode == 1
    assert (
        f'vesk: [emerg] LoadLibrary() "{prefix}/lib/absent.so" failed ('
        in r.stderr.decode()
    ), r.stderr
