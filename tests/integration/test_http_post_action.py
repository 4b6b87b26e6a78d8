"""post_action: after the answer has gone out, the request runs once more in
the named URI or named location, without sending anything; the client's
answer and its keep-alive connection are those of the main request, and the
request is logged by the post action's location."""

import re
import socket
import struct
import subprocess

import pytest

from conftest import wait_until
from http_server import (METHODS, bad_lines, connect, free_port, http_conf,
                         start_server, wait_closed)

BODY = """
    log_format pa "$request_method $uri $request|$status";
    server {
        listen 127.0.0.1:%(port)d;
        root html;
        post_action /pa;
        access_log logs/main.log pa;

        location = /page { return 200 "the answer\\n"; }
        location = /other { post_action @named; return 200 "other\\n"; }
        location = /none { post_action /missing-is-fine; return 404; }
        location = /pa { access_log logs/pa.log pa; return 200 "never sent"; }
        location @named { access_log logs/named.log pa; return 204; }
        location /missing-is-fine { access_log logs/missing.log pa; }
    }
"""


def read_response(sock, timeout=5.0):
    """One response with a Content-Length body from a keep-alive socket."""
    data = b""
    sock.settimeout(timeout)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(4096)
        assert chunk, data
        body += chunk
    assert len(body) == length, (head, body)
    return head, body


def lines(prefix, name):
    path = prefix / "logs" / name
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("method", METHODS)
def test_post_action_runs_once_after_the_answer(start_tarvo, prefix, method):
    port = free_port()
    t = start_server(start_tarvo, prefix,
                     http_conf(BODY % {"port": port}, method), port)

    with connect(port) as s:
        for target, status, body in (("/page", b"200", b"the answer\n"),
                                     ("/other", b"200", b"other\n"),
                                     ("/page", b"200", b"the answer\n")):
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head, got = read_response(s)
            assert head.split(b" ")[1] == status, head
            assert got == body, (target, got)
            assert b"never sent" not in got

        # the connection stays usable after the post actions: nothing of
        # them reached the wire, and the last answer closes as asked
        s.sendall(b"GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = wait_closed(s)
        assert rest is not None and rest.startswith(b"HTTP/1.1 404"), rest
        assert rest.count(b"HTTP/1.1") == 1, rest

    assert wait_until(lambda: len(lines(prefix, "pa.log")) == 2
                      and len(lines(prefix, "named.log")) == 1
                      and len(lines(prefix, "missing.log")) == 1, 5), \
        (lines(prefix, "pa.log"), lines(prefix, "named.log"), t.log())

    # each request ran its post action once, logged where the action ran
    assert lines(prefix, "pa.log") == ["GET /pa GET /page HTTP/1.1|200"] * 2
    assert lines(prefix, "named.log")[0].startswith("GET /other GET /other ")
    assert lines(prefix, "missing.log")[0].startswith(
        "GET /missing-is-fine GET /none ")
    assert lines(prefix, "main.log") == []

    log = t.log()
    assert "redirection cycle" not in log, log
    assert not bad_lines(log), log


@pytest.mark.parametrize("method", METHODS)
def test_post_action_after_a_broken_or_half_closed_client(start_tarvo, prefix,
                                                          method):
    port = free_port()
    (prefix / "html" / "big.bin").write_bytes(b"x" * (8 << 20))
    body = """
    log_format pa "$uri $request";
    server {
        listen 127.0.0.1:%d;
        root html;
        location /big { post_action /pa; }
        location = /big.bin { post_action /pa; }
        location = /pa { access_log logs/pa.log pa; return 204; }
    }
""" % port
    t = start_server(start_tarvo, prefix, http_conf(body, method), port)

    # a client that goes away with the answer half sent: the request ends
    # in an error, and the post action still runs for it
    s = connect(port)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(1024)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()

    # a client that half-closes after its request (taken for one that went
    # away while the answer is sent): the post action runs all the same
    with connect(port) as s:
        s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        got = wait_closed(s, timeout=30)
    assert got is not None and got.startswith(b"HTTP/1.1 200 "), got[:100]
    assert b"204" not in got.partition(b"\r\n")[0]

    assert wait_until(lambda: len(lines(prefix, "pa.log")) == 2, 10), \
        (lines(prefix, "pa.log"), t.log())
    assert sorted(lines(prefix, "pa.log")) == ["/pa GET /big.bin HTTP/1.0",
                                               "/pa GET /big.bin HTTP/1.1"]
    assert not bad_lines(t.log()), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_post_action_on_http2_streams(start_tarvo, prefix, method):
    port = free_port()
    body = """
    log_format pa "$uri $request";
    server {
        listen 127.0.0.1:%d;
        http2 on;
        post_action /pa;
        location / { return 200 "stream answer\\n"; }
        location = /pa { access_log logs/pa.log pa; return 200 "never"; }
    }
""" % port
    t = start_server(start_tarvo, prefix, http_conf(body, method), port)

    out = subprocess.run(
        ["nghttp", "-t", "10"] +
        [f"http://127.0.0.1:{port}/s{i}" for i in range(3)],
        capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"stream answer\n" * 3, out.stdout

    assert wait_until(lambda: len(lines(prefix, "pa.log")) == 3, 10), \
        (lines(prefix, "pa.log"), t.log())
    assert sorted(lines(prefix, "pa.log")) == [
        f"/pa GET /s{i} HTTP/2.0" for i in range(3)]
    assert not bad_lines(t.log()), t.log()
