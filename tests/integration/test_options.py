"""Command-line options, the version and help output, and the start-up log."""

import pytest

from conftest import write_conf

VERSION = b"vesk version: vesk/5.2.1\r\n"

USAGE = (
    b"Usage: vesk [-?hvVtTq] [-s signal] [-p prefix]\r\n"
    b"             [-e filename] [-c filename] [-g directives]\r\n"
    b"\r\n"
    b"Options:\r\n"
    b"  -?,-h         : this help\r\n"
    b"  -v            : show version and exit\r\n"
    b"  -V            : show version and configure options then exit\r\n"
    b"  -t            : test configuration and exit\r\n"
    b"  -T            : test configuration, dump it and exit\r\n"
    b"  -q            : suppress non-error messages during configuration "
    b"testing\r\n"
    b"  -s signal     : send signal to a master process: stop, quit, reopen, "
    b"reload\r\n"
    b"  -p prefix     : set prefix path (default: NONE)\r\n"
    b"  -e filename   : set error log file (default: logs/error.log)\r\n"
    b"  -c filename   : set configuration file (default: conf/tarvo.conf)\r\n"
    b"  -g directives : set global directives out of configuration file\r\n"
    b"\r\n"
)


def test_version(run_tarvo):
    r = run_tarvo("-v")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION)


@pytest.mark.parametrize("flag", ["-h", "-?"])
def test_help(run_tarvo, flag):
    r = run_tarvo(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION + USAGE)


def check_build_lines(lines):
    assert len(lines) == 4, lines
    assert lines[0].startswith(b"built by ")
    assert lines[1].startswith(b"built with OpenSSL ")
    assert lines[2] == b"TLS SNI support enabled"
    assert lines[3].startswith(b"configure arguments:")


def test_version_with_build_information(run_tarvo):
    r = run_tarvo("-V")
    assert r.returncode == 0
    assert r.stdout == b""
    assert r.stderr.startswith(VERSION)
    rest = r.stderr[len(VERSION):]
    assert rest.endswith(b"\r\n")
    check_build_lines(rest[:-2].split(b"\r\n"))


def test_version_with_test_goes_on(run_tarvo, prefix):
    # the start goes on past the version output and tests the configuration
    write_conf(prefix, "worker_processes 1;\nevents {}\n")
    r = run_tarvo("-Vt", "-p", prefix)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(VERSION)
    lines = r.stderr[len(VERSION):].split(b"\r\n")
    check_build_lines(lines[:4])
    assert lines[4].endswith(b"syntax is ok")


@pytest.mark.parametrize(
    "args, message",
    [
        (["-s", "restart"], b'invalid option: "-s restart"'),
        (["-srestart"], b'invalid option: "-s restart"'),
        (["-c"], b'option "-c" requires file name'),
        (["-p"], b'option "-p" requires directory name'),
        (["-e"], b'option "-e" requires file name'),
        (["-g"], b'option "-g" requires parameter'),
        (["-s"], b'option "-s" requires parameter'),
        (["-k"], b'invalid option: "k"'),
        (["-tk"], b'invalid option: "k"'),
        (["x"], b'invalid option: "x"'),
        (["-t", "conf"], b'invalid option: "conf"'),
    ],
)
def test_option_errors(run_tarvo, args, message):
    r = run_tarvo(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"vesk: " + message + b"\r\n")


def test_version_is_not_printed_after_an_option_error(run_tarvo):
    # the options are read in full before any output
    r = run_tarvo("-v", "-x")
    assert (r.returncode, r.stderr) == (1, b'vesk: invalid option: "x"\r\n')


# The start-up log is opened before the configuration is read; a test run
# ("-tq") goes through that part of the start and prints nothing more.

def test_error_log_under_prefix(run_tarvo, prefix, eventlog):
    write_conf(prefix, "worker_processes 1;\nevents {}\n")
    # with and without the trailing slash the prefix is the same
    for p in (str(prefix), str(prefix) + "/"):
        r = run_tarvo("-tq", "-p", p, "-e", "logs/start.log")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert (prefix / "logs" / "start.log").exists()
    assert not eventlog.exists()


def test_error_log_in_a_missing_folder(run_tarvo, prefix, eventlog):
    write_conf(prefix, "error_log logs/error.log;\nevents {}\n")
    r = run_tarvo("-tq", "-p", prefix, "-e", "missing/error.log")
    name = str(prefix / "missing" / "error.log").encode()

    # the start goes on with standard error as its log
    assert (r.returncode, r.stdout, r.stderr) == (
        0,
        b"",
        b'vesk: [alert] could not open error log file: CreateFile() "' + name
        + b'" failed (3: The system cannot find the path specified)\r\n',
    )

    # one record (source, type, id, text) beside the registry lines
    lines = eventlog.read_bytes().splitlines()
    records = [l.split(b"\t") for l in lines if not l.startswith(b"registry")]
    assert len(records) == 1, lines
    source, kind, event_id, text = records[0]
    assert (source, kind, event_id) == (b"vesk", b"error", b"3299")
    # the executable's path, ":" CR LF, the message and its error, CR LF
    # (the stand-in writes CR and LF as \r and \n, a backslash doubled)
    assert text.endswith(
        b'could not open error log file: CreateFile() "' + name
        + b'" failed (3: The system cannot find the path specified)\\r\\n'
    ), text
    assert b":\\r\\ncould not open" in text

    key = b"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\EventLog\\\\Application\\\\vesk"
    registry = [l.split(b"\t") for l in lines if l.startswith(b"registry")]
    assert [b"registry", b"create", key] in registry, registry
    assert [b"registry", b"set", key, b"TypesSupported", b"REG_DWORD", b"1"] in registry


def test_error_log_to_stderr(run_tarvo, prefix, eventlog):
    write_conf(prefix, "worker_processes 1;\nevents {}\n")
    r = run_tarvo("-tq", "-p", prefix, "-e", "stderr")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not (prefix / "logs" / "error.log").exists()
    assert not eventlog.exists()
