"""Listen addresses and virtual servers: the listen options and server names
refused or warned about by "-t", and which listening sockets a port gets."""

import re

import pytest

from conftest import wait_until, write_conf
from http_server import bad_lines, can_connect, free_port, http_conf


def run_test(run_tarvo, prefix, body):
    write_conf(prefix, http_conf(body))
    r = run_tarvo("-p", f"{prefix}/", "-t")
    return r, r.stderr.decode(errors="replace")


def message_line(level, message):
    return re.compile(
        rf"vesk: \[{level}\] {re.escape(message)} in \S+/conf/tarvo\.conf:\d+"
    )


@pytest.mark.parametrize(
    "body, message",
    [
        ("server { listen 127.0.0.1:{p}; listen 127.0.0.1:{p}; }",
         "a duplicate listen 127.0.0.1:{p}"),
        ("server { listen 127.0.0.1:{p} backlog=10; }"
         "server { listen 127.0.0.1:{p} rcvbuf=8k; }",
         "duplicate listen options for 127.0.0.1:{p}"),
        ("server { listen 127.0.0.1:{p} default_server; }"
         "server { listen 127.0.0.1:{p} default; }",
         "a duplicate default server for 127.0.0.1:{p}"),
        ("server { listen 127.0.0.1:{p}; server_name *example.com; }",
         'server name "*example.com" is invalid'),
        ("server { listen 127.0.0.1:{p}; server_name .; }",
         'server name "." is invalid'),
        ("server { listen 127.0.0.1:{p}; server_name ~; }",
         'empty regex in server name "~"'),
        ("server { listen 127.0.0.1:{p} backlog=0; }",
         'invalid backlog "backlog=0"'),
        ("server { listen 127.0.0.1:{p} sndbuf=x; }",
         'invalid sndbuf "sndbuf=x"'),
        ("server { listen 127.0.0.1:{p} ipv6only=maybe; }",
         'invalid ipv6only flags "maybe"'),
        ("server { listen 127.0.0.1:{p} so_keepalive=30:10:3; }",
         'the "so_keepalive" parameter accepts only "on" or "off" '
         "on this platform"),
        ("server { listen 127.0.0.1:{p} quic; }",
         'the "quic" parameter requires trv_http_v3_module'),
        ("server { listen 127.0.0.1:{p} fast; }", 'invalid parameter "fast"'),
        ("server { listen 127.0.0.1:99999; }",
         'invalid port in "127.0.0.1:99999" of the "listen" directive'),
        ("large_client_header_buffers 4 256; connection_pool_size 512;"
         "server { listen 127.0.0.1:{p}; }",
         'the "large_client_header_buffers" size must be equal to or '
         'greater than "connection_pool_size"'),
    ],
)
def test_refused(run_tarvo, prefix, body, message):
    p = str(free_port())
    r, err = run_test(run_tarvo, prefix, body.replace("{p}", p))

    assert r.returncode == 1, err
    emerg = [l for l in err.splitlines() if "[emerg]" in l]
    assert len(emerg) == 1, err
    assert message_line("emerg", message.replace("{p}", p)).fullmatch(
        emerg[0]), emerg[0]


@pytest.mark.parametrize(
    "option, level, message",
    [
        ("reuseport", "emerg", "reuseport is not supported on this platform, "
         "ignored"),
        ("deferred", "emerg", "the deferred accept is not supported on this "
         "platform, ignored"),
        ("multipath", "emerg", "multipath is not supported on this platform, "
         "ignored"),
        ("accept_filter=dataready", "emerg", 'accept filters "dataready" are '
         "not supported on this platform, ignored"),
        ("http2", "warn", 'the "listen ... http2" directive is deprecated, use '
         'the "http2" directive instead'),
    ],
)
def test_accepted_with_a_line(run_tarvo, prefix, option, level, message):
    r, err = run_test(run_tarvo, prefix,
                      f"server {{ listen 127.0.0.1:{free_port()} {option}; }}")

    assert r.returncode == 0, err
    assert any(message_line(level, message).fullmatch(l)
               for l in err.splitlines()), err


@pytest.mark.parametrize(
    "body, message",
    [
        # TLS on an address, dropped and given again by later servers
        ("server { listen 127.0.0.1:{p} ssl; server_name a; }"
         "server { listen 127.0.0.1:{p}; server_name b; }"
         "server { listen 127.0.0.1:{p} ssl; server_name c; }",
         "protocol options redefined for 127.0.0.1:{p}"),
        # two servers without names: the first stays the default
        ("server { listen 127.0.0.1:{p}; }"
         "server { listen 127.0.0.1:{p}; }",
         'conflicting server name "" on 127.0.0.1:{p}, ignored'),
        ("server { listen 127.0.0.1:{p}; server_name a.example; }"
         "server { listen 127.0.0.1:{p}; server_name a.example; }",
         'conflicting server name "a.example" on 127.0.0.1:{p}, ignored'),
        ("server { listen 127.0.0.1:{p}; server_name a/b; }",
         'server name "a/b" has suspicious symbols'),
    ],
)
def test_warnings(run_tarvo, prefix, body, message):
    p = str(free_port())
    r, err = run_test(run_tarvo, prefix, body.replace("{p}", p))

    assert r.returncode == 0, err
    warn = [l for l in err.splitlines() if "[warn]" in l]
    assert len(warn) == 1, err
    assert message.replace("{p}", p) in warn[0]


def test_names_of_all_kinds(run_tarvo, prefix):
    # exact, head and tail wildcards, a regex with captures, $hostname and
    # upper case, shared by two servers on one address
    p = free_port()
    r, err = run_test(
        run_tarvo, prefix,
        f"server {{ listen 127.0.0.1:{p}; server_name A.Example *.b.example "
        f".c.example www.d.* $HOSTNAME; }}"
        f"server {{ listen 127.0.0.1:{p}; server_name ~^(?<x>\\w+)\\.e$ "
        f"~^Upper; }}")
    assert r.returncode == 0, err


def listening(port):
    """The local addresses (hex, as /proc shows them) listening on port."""
    found = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for line in f:
                fields = line.split()
                addr, hexport = fields[1].split(":")
                if fields[3] == "0A" and int(hexport, 16) == port:
                    found.add(addr)
    return found


@pytest.mark.parametrize("bind", ["", " bind"])
def test_wildcard_socket_serves_the_port(start_tarvo, prefix, bind):
    p = free_port()
    write_conf(prefix, http_conf(
        f"server {{ listen 127.0.0.1:{p}{bind}; }}"
        f"server {{ listen {p}; }}"))
    t = start_tarvo()
    try:
        assert wait_until(lambda: can_connect(p, "127.0.0.2"), 10), t.log()
        expected = {"00000000", "0100007F"} if bind else {"00000000"}
        assert wait_until(lambda: listening(p) == expected), listening(p)
    finally:
        t.kill_all()
    assert bad_lines(t.log()) == []


@pytest.mark.parametrize(
    "body, message",
    [
        ("server_names_hash_bucket_size 32;"
         "server { listen 127.0.0.1:{p}; server_name " + "n" * 70 + ".a; }"
         "server { listen 127.0.0.1:{p}; server_name b; }",
         "could not build server_names_hash, you should increase "
         "server_names_hash_bucket_size: 64"),
        ("server { listen 127.0.0.1:{p}; server_name *.x.*; }"
         "server { listen 127.0.0.1:{p}; server_name c; }",
         'invalid server name or wildcard "*.x.*" on 127.0.0.1:{p}'),
    ],
)
def test_refused_names_tables(run_tarvo, prefix, body, message):
    # the names of an address are only hashed when it has several servers
    p = str(free_port())
    r, err = run_test(run_tarvo, prefix, body.replace("{p}", p))

    assert r.returncode == 1, err
    assert f"vesk: [emerg] {message.replace('{p}', p)}" in err.splitlines(), err

    single = body.replace("{p}", p).split("server {")[0] + \
        "server {" + body.replace("{p}", p).split("server {")[1]
    r, err = run_test(run_tarvo, prefix, single)
    assert r.returncode == 0, err
