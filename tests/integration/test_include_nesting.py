"""Includes that never end: a file that includes itself, directly, through
another file or through a pattern, and chains of distinct files deeper than
the parser reads, fail "-t" with the place of the include; blocks nested
deeper than that fail "-t" and a reload with the place of the block."""

import pytest

from conftest import wait_until, write_conf
from http_server import connect, free_port, start_server, wait_closed


def lines(data: bytes):
    return data.decode(errors="replace").splitlines()


def failed(r, prefix, message):
    name = f"{prefix}/conf/tarvo.conf"
    assert r.returncode == 1, r.stderr
    assert lines(r.stderr) == [
        f"vesk: [emerg] {message}",
        f"vesk: configuration file {name} test failed",
    ]


@pytest.mark.parametrize(
    "files, message",
    [
        (
            {"tarvo.conf": "worker_processes 1;\ninclude tarvo.conf;\n"},
            'recursive include of "{conf}/tarvo.conf" in {conf}/tarvo.conf:2',
        ),
        (
            {
                "tarvo.conf": "include a.conf;\nevents {}\n",
                "a.conf": "# a\ninclude b.conf;\n",
                "b.conf": "\n\ninclude a.conf;\n",
            },
            'recursive include of "{conf}/a.conf" in {conf}/b.conf:3',
        ),
        (
            {
                "tarvo.conf": "include d/*.conf;\nevents {}\n",
                "d/a.conf": "env A;\n",
                "d/b.conf": "env B;\ninclude d/*.conf;\n",
            },
            # a.conf is read again without harm; b.conf is still open
            'recursive include of "{conf}/d/b.conf" in {conf}/d/b.conf:2',
        ),
    ],
    ids=["self", "cycle", "pattern"],
)
def test_recursive_include_fails(run_tarvo, prefix, files, message):
    conf = prefix / "conf"
    (conf / "d").mkdir()
    for name, text in files.items():
        (conf / name).write_text(text)

    r = run_tarvo("-p", f"{prefix}/", "-t")

    failed(r, prefix, message.format(conf=conf))


def chain(prefix, depth):
    """tarvo.conf includes c1.conf, which includes c2.conf, ... c{depth}."""
    conf = prefix / "conf"
    write_conf(prefix, "include c1.conf;\nevents {}\n")
    for i in range(1, depth):
        (conf / f"c{i}.conf").write_text(f"include c{i + 1}.conf;\n")
    (conf / f"c{depth}.conf").write_text("env LAST;\n")


def test_chain_of_64_files_is_read(run_tarvo, prefix):
    chain(prefix, 63)

    r = run_tarvo("-p", f"{prefix}/", "-t", "-q")

    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("depth", [64, 8000])
def test_deeper_chain_fails(run_tarvo, prefix, depth):
    chain(prefix, depth)

    r = run_tarvo("-p", f"{prefix}/", "-t")

    conf = prefix / "conf"
    failed(
        r,
        prefix,
        f'include of "{conf}/c64.conf" nested too deeply, more than 64 files '
        f"in {conf}/c63.conf:1",
    )


def nested(depth):
    """A server with depth locations nested one per line, the last one
    opened on line 4 + depth."""
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        "events {}\n"
        "http { server { listen 127.0.0.1:{port}; return 200 \"up\\n\";\n"
        + "location /a {\n" * depth
        + "}" * depth
        + "\n} }\n"
    )


def too_deep(conf):
    # the file, http and server are three of the levels: the 98th location
    # is one too many
    return (
        f"blocks nested too deeply, more than 100 levels of blocks and files "
        f"in {conf}:{4 + 98}"
    )


@pytest.mark.parametrize("depth", [97, 98, 6000])
def test_blocks_nested_too_deeply_fail(run_tarvo, prefix, depth):
    write_conf(prefix, nested(depth).replace("{port}", "1"))

    r = run_tarvo("-p", f"{prefix}/", "-t", "-q")

    if depth == 97:
        assert (r.returncode, r.stderr) == (0, b"")
        return
    failed(r, prefix, too_deep(prefix / "conf" / "tarvo.conf"))


def test_reload_to_blocks_nested_too_deeply_is_refused(
    start_tarvo, run_tarvo, prefix
):
    port = free_port()
    t = start_server(start_tarvo, prefix, nested(1).replace("{port}", str(port)),
                     port)
    workers = t.workers()
    assert workers, t.log()

    write_conf(prefix, "events {}\n", "signal.conf")
    write_conf(prefix, nested(6000).replace("{port}", str(port)))
    r = run_tarvo("-p", f"{prefix}/", "-c", "conf/signal.conf", "-s", "reload")
    assert r.returncode == 0, r.stderr

    message = too_deep(prefix / "conf" / "tarvo.conf")
    assert wait_until(lambda: message in t.log()), t.log()
    assert t.popen.poll() is None, t.log()
    assert t.workers() == workers
    with connect(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert wait_closed(s).endswith(b"\r\n\r\nup\n"), t.log()
