"""The access log through the real binary: the combined line and the escape
modes, gzip-buffered logs with a flush timer, syslog datagrams, a log that
cannot be written, names with variables, the configuration messages, and
the open-file cache of static files (opens counted with strace)."""

import gzip
import hashlib
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import RunningTarvo, wait_until, write_conf
from http_server import METHODS, bad_lines, can_connect, connect, free_port, start_server


def server_conf(method, port, body, http=""):
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        f"{http}"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        "  root html;\n"
        f"{body}"
        " }\n"
        "}\n"
    )


def get(port, target, headers=""):
    """One request on its own connection; the status and the body."""
    with connect(port) as s:
        s.sendall(
            f"GET {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            f"{headers}\r\n".encode()
        )
        data = b""
        # a server traced by strace on a loaded machine may be slow
        s.settimeout(30)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def text(path):
    return path.read_bytes() if path.exists() else b""


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, body, http="", allowed=()):
        (prefix / "html" / "index.html").write_bytes(b"hello\n")
        port = free_port()
        t = start_server(
            start_tarvo, prefix, server_conf(method, port, body, http), port
        )
        started.append((t, allowed))
        return t, port

    yield start

    for t, allowed in started:
        bad = [l for l in bad_lines(t.log()) if not any(a in l for a in allowed)]
        assert bad == [], t.log()


@pytest.mark.parametrize("method", METHODS)
def test_combined_json_and_default_escaping(serve, prefix, method):
    t, port = serve(
        method,
        "  access_log logs/access.log;\n"
        "  access_log logs/j.log j;\n"
        "  access_log logs/n.log n;\n",
        http="  log_format j escape=json '{\"u\":\"$arg_u\"}';\n"
        "  log_format n escape=none $arg_u '|' $http_x_none;\n",
    )
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"],
        timeout=10,
    )
    assert out.returncode == 0
    assert get(port, "/?u=%22x", 'User-Agent: a"b\r\n')[0] == 200

    log = prefix / "logs" / "access.log"
    assert wait_until(lambda: text(log).count(b"\r\n") == 2, 5), text(log)
    first, second = text(log).split(b"\r\n")[:2]
    assert re.fullmatch(
        rb'127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
        rb'"GET / HTTP/1\.1" 200 6 "-" "curl/[^"]+"',
        first,
    ), first
    assert second.endswith(b'"GET /?u=%22x HTTP/1.1" 200 6 "-" "a\\x22b"')

    assert text(prefix / "logs" / "j.log") == b'{"u":""}\r\n{"u":"%22x"}\r\n'
    # none: the bytes as they are; a missing value writes nothing
    assert text(prefix / "logs" / "n.log") == b"|\r\n%22x|\r\n"


def test_built_in_pieces(serve, prefix):
    t, port = serve(
        "poll",
        "  access_log logs/b.log b;\n",
        http="  log_format b '$pipe $msec $request_time $status $bytes_sent "
        "$body_bytes_sent $request_length $time_iso8601';\n",
    )
    req = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"
    with connect(port) as s:
        # the second request arrives with the first: it is pipelined
        s.sendall(req + req[:-2] + b"Connection: close\r\n\r\n")
        s.settimeout(5)
        while s.recv(65536):
            pass
    path = prefix / "logs" / "b.log"
    assert wait_until(lambda: text(path).count(b"\r\n") == 2, 5)
    lines = text(path).split(b"\r\n")[:2]
    pattern = (rb"([.p]) \d{10}\.\d{3} (\d+\.\d{3}) 200 (\d+) 6 (\d+) "
               rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")
    m1, m2 = (re.fullmatch(pattern, l) for l in lines)
    assert m1 and m2, lines
    assert (m1.group(1), m2.group(1)) == (b".", b"p")
    assert int(m1.group(3)) > 6 and int(m1.group(4)) == len(req)


@pytest.mark.parametrize("method", METHODS)
def test_request_length_counts_a_dropped_body(serve, prefix, method):
    """$request_length holds the line, the header and the body, also of a
    body that nobody reads and that the server drops: sent with the head or
    after it, in small pieces, chunked, and with a request behind it."""
    t, port = serve(method, "  access_log logs/l.log l;\n"
                            "  location / { return 200 ok; }\n",
                    http="  log_format l $request_length;\n")
    length = b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n"
    chunked = b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
    body = b"5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"
    last = b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    cases = [
        [length + b"x" * 20 + last],
        [length] + [b"x" * 5] * 4 + [last],
        [chunked] + [body[i:i + 7] for i in range(0, len(body), 7)] + [last],
        [chunked + body[:7]] + [body[7:] + last],
    ]
    want = []
    for pieces in cases:
        with connect(port) as s:
            for p in pieces:
                s.sendall(p)
                time.sleep(0.05)
            s.settimeout(5)
            while s.recv(65536):
                pass
        sent = b"".join(pieces)
        want += [len(sent) - len(last), len(last)]
    path = prefix / "logs" / "l.log"
    assert wait_until(lambda: text(path).count(b"\r\n") == len(want), 5), text(path)
    assert [int(l) for l in text(path).split(b"\r\n")[:-1]] == want


def test_format_names_differing_in_case(serve, prefix):
    # the very name first, else any case: the predefined format too
    t, port = serve(
        "poll",
        "  access_log logs/c.log COMBINED; access_log logs/m.log main;"
        " access_log logs/u.log Main;\n",
        http="  log_format Main 'upper $status'; log_format main 'lower $status';\n",
    )
    assert get(port, "/")[0] == 200
    logs = {n: prefix / "logs" / f"{n}.log" for n in "cmu"}
    assert wait_until(lambda: all(text(p) for p in logs.values()), 5)
    assert re.fullmatch(rb'127\.0\.0\.1 - - \[.+\] "GET / HTTP/1\.1" 200 6 "-" "-"\r\n',
                        text(logs["c"])), text(logs["c"])
    assert text(logs["m"]) == b"lower 200\r\n"
    assert text(logs["u"]) == b"upper 200\r\n"


def test_gzip_buffer_flushed_by_its_timer(serve, prefix):
    t, port = serve(
        "poll",
        "  access_log logs/g.log combined gzip flush=1s;\n"
        "  access_log logs/if.log combined if=$arg_l;\n",
    )
    start = time.monotonic()
    for i in range(10):
        assert get(port, f"/?l={['0', '', '00', '1'][i % 4]}")[0] == 200
    path = prefix / "logs" / "g.log"

    def lines():
        try:
            return gzip.decompress(text(path)).split(b"\r\n")[:-1]
        except (OSError, EOFError):
            return []

    # the timer was armed by the first line; 2 s is ample
    assert wait_until(lambda: len(lines()) == 10, 2.5), t.log()
    assert time.monotonic() - start >= 0.9
    assert all(b'"GET /?l=' in l for l in lines())

    # "0" and empty suppress a line, "00" does not
    logged = text(prefix / "logs" / "if.log").split(b"\r\n")[:-1]
    assert len(logged) == 4
    assert all(b"l=00 " in l or b"l=1 " in l for l in logged)


def test_buffer_written_when_the_worker_exits(serve, prefix, run_tarvo):
    t, port = serve("poll", "  access_log logs/b.log combined buffer=64k;\n")
    for _ in range(3):
        assert get(port, "/")[0] == 200
    path = prefix / "logs" / "b.log"
    assert text(path) == b""
    assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
    assert wait_until(lambda: "exit" in t.log() and t.popen.poll() is not None, 10)
    assert text(path).count(b'"GET / HTTP/1.1" 200 6') == 3


def test_syslog_one_datagram_per_request(serve):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(5)
    try:
        t, port = serve(
            "poll",
            f"  access_log syslog:server=127.0.0.1:{rx.getsockname()[1]},tag=t;\n",
        )
        for i in range(3):
            assert get(port, f"/?n={i}")[0] == 200
        got = [rx.recv(4096) for _ in range(3)]
    finally:
        rx.close()
    for i, d in enumerate(got):
        assert re.match(rb"<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ t: 127\.0\.0\.1 ", d), d
        assert f'"GET /?n={i} HTTP/1.1" 200 6'.encode() in d
        assert b"\r" not in d and b"\n" not in d


def test_unwritable_log_keeps_answering(serve):
    t, port = serve("poll", "  access_log /dev/full;\n",
                    allowed=('WriteFile() to "/dev/full" failed',))
    start = time.monotonic()
    n = 0
    # across at least two seconds: the full disk is tried again each second
    while time.monotonic() - start < 2.2 and n < 200:
        assert get(port, "/")[0] == 200
        n += 1
    assert wait_until(lambda: "/dev/full" in t.log(), 5)
    alerts = re.findall(r'\[alert\].*WriteFile\(\) to "/dev/full" failed \(112: ',
                        t.log())
    assert len(alerts) == 1, t.log()


def test_variables_in_the_name_stay_in_the_log_folder(serve, prefix):
    t, port = serve(
        "poll",
        "  open_log_file_cache max=4 valid=1m;\n"
        "  access_log logs/v-$arg_n.log;\n",
        allowed=('CreateFile() "',),
    )
    for target in ("/?n=ok", "/?n=ok", "/?n=/../../evil", "/?n=x/../../../evil",
                   "/?n=..", "/?n=a/b"):
        assert get(port, target)[0] == 200
    assert text(prefix / "logs" / "v-ok.log").count(b"\r\n") == 2
    # refused names are reported at most once a minute
    assert wait_until(lambda: t.log().count("leaves its folder") == 1, 5), t.log()
    assert "/?n=/../../evil" in t.log()
    assert [p for p in prefix.parent.rglob("*evil*")] == []
    # "v-.." is a name inside the folder, not a step out of it
    assert text(prefix / "logs" / "v-...log").count(b"\r\n") == 1
    # a missing folder is a failed open, logged and dropped
    assert wait_until(lambda: 'logs/v-a/b.log" failed (3: ' in t.log(), 5)


CONF_ERRORS = [
    ("access_log logs/a.log combined flush=1s;",
     'no buffer is defined for access_log "logs/a.log"'),
    ("log_format combined '$remote_addr';",
     'duplicate "log_format" name "combined"'),
    ("access_log logs/$host.log combined buffer=4k;",
     "buffered logs cannot have variables in name"),
    ("access_log syslog:server=127.0.0.1 combined gzip;",
     "logs to syslog cannot be buffered"),
    ("access_log logs/a.log nope;", 'unknown log format "nope"'),
    ("access_log logs/a.log combined gzip=10;",
     'invalid compression level "10"'),
    ("access_log logs/a.log combined buffer=0;", 'invalid buffer size "0"'),
    ("access_log logs/a.log combined buffer=4k;"
     " access_log logs/a.log combined buffer=8k;",
     'access_log "logs/a.log" already defined with conflicting parameters'),
    ("log_format f escape=xml '$x';", 'unknown log format escaping "xml"'),
    ("log_format f 'a$';", 'invalid parameter "$"'),
    ("log_format f '${a-b}';",
     'the closing bracket in "a" variable is missing'),
    ("access_log off combined;", 'invalid parameter "combined"'),
    ("access_log logs/a.log combined bogus;", 'invalid parameter "bogus"'),
    ("open_log_file_cache inactive=10s;",
     '"open_log_file_cache" must have "max" parameter'),
    ("open_log_file_cache max=1; open_log_file_cache max=2;",
     '"open_log_file_cache" directive is duplicate'),
    ("open_log_file_cache max=x;",
     'invalid "open_log_file_cache" parameter "max=x"'),
]

CONF_GOOD = [
    "access_log logs/a.log COMBINED;",
    "log_format Main '$status'; log_format main '$msec';"
    " access_log logs/a.log main;",
    "access_log logs/a.log combined buffer=4k; access_log logs/a.log combined"
    " buffer=4k;",
    "log_format j escape=json;",
    "open_log_file_cache off;",
]


@pytest.mark.parametrize("directives,message", CONF_ERRORS)
def test_configuration_errors(run_tarvo, prefix, directives, message):
    write_conf(prefix, f"events {{}}\nhttp {{\n{directives}\n}}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr


@pytest.mark.parametrize("directives", CONF_GOOD)
def test_configurations_accepted(run_tarvo, prefix, directives):
    write_conf(prefix, f"events {{}}\nhttp {{\n{directives}\n}}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr


def test_open_file_cache(tarvo_bin, prefix, tarvo_env, tmp_path):
    """With min_uses 2 a file is opened on its first two requests only (and
    a log named by a variable once, through open_log_file_cache); a
    replaced file is served anew after "valid" while a download of the old
    one completes intact; cached errors keep answering 404."""
    html = prefix / "html"
    for d in ("c", "r", "e"):
        (html / d).mkdir()
    (html / "c" / "a.txt").write_bytes(b"cached\n")
    old = os.urandom(1 << 22)
    (html / "r" / "big.bin").write_bytes(old)

    port = free_port()
    write_conf(prefix, server_conf("poll", port,
        "  location /c/ { open_file_cache max=2; open_file_cache_min_uses 2;\n"
        "    open_log_file_cache max=2; access_log logs/v-$arg_n.log; }\n"
        "  location /r/ { open_file_cache max=10; open_file_cache_valid 1s; }\n"
        "  location /e/ { open_file_cache max=10; open_file_cache_errors on; }\n"))
    trace = tmp_path / "trace"
    popen = subprocess.Popen(
        ["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", str(trace),
         tarvo_bin, "-p", f"{prefix}/"],
        cwd=str(prefix), env=tarvo_env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    running = RunningTarvo(popen, prefix)
    try:
        assert wait_until(lambda: running.log().count("create thread") >= 3, 60), \
            running.log()
        assert wait_until(lambda: can_connect(port))

        for _ in range(5):
            assert get(port, "/c/a.txt?n=x") == (200, b"cached\n")

        # a download that stalls after its first bytes holds the old handle
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        slow.settimeout(10)
        slow.connect(("127.0.0.1", port))
        slow.sendall(b"GET /r/big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        got = slow.recv(4096)
        assert got.startswith(b"HTTP/1.1 200")

        new = b"new content\n"
        (html / "r" / "tmp").write_bytes(new)
        os.replace(html / "r" / "tmp", html / "r" / "big.bin")
        assert wait_until(lambda: get(port, "/r/big.bin") == (200, new))

        while True:
            chunk = slow.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        slow.close()
        body = got.partition(b"\r\n\r\n")[2]
        assert hashlib.sha256(body).digest() == hashlib.sha256(old).digest()

        assert get(port, "/e/late.txt")[0] == 404
        (html / "e" / "late.txt").write_bytes(b"late\n")
        assert get(port, "/e/late.txt")[0] == 404

        r = subprocess.run([tarvo_bin, "-p", f"{prefix}/", "-s", "quit"],
                           env=tarvo_env, timeout=30, capture_output=True)
        assert r.returncode == 0
        popen.wait(timeout=20)
    finally:
        running.kill_all()

    opens = [l for l in trace.read_text().splitlines()
             if "/html/c/a.txt" in l and "= -1" not in l and "resumed" not in l]
    assert len(opens) == 2, "\n".join(opens)
    # the log named by a variable stays open in its own cache
    log_opens = [l for l in trace.read_text().splitlines()
                 if "/logs/v-x.log" in l and "= -1" not in l]
    assert len(log_opens) == 1, "\n".join(log_opens)
    assert (prefix / "logs" / "v-x.log").read_bytes().count(b"\r\n") == 5
    assert bad_lines(running.log()) == [], running.log()
