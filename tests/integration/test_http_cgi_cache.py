"""The response cache in front of FastCGI (php-fpm), uwsgi and SCGI (uwsgi's
sockets): the first answer is stored, the second comes from the cache
without reaching the backend, and a cache without a key is refused."""

import socket

import pytest

from conftest import write_conf
from http_server import METHODS
from test_http_fastcgi import (END_REQUEST, STDERR, STDOUT, get, php_fpm,  # noqa: F401
                               php_location, read_fcgi_request, record, serve)
from test_http_upstream import backends  # noqa: F401
from test_http_uwsgi_scgi import WSGI, env, uwsgi  # noqa: F401

# every run of the script answers differently: a cached answer repeats
PHP = """<?php
if (isset($_GET['err'])) { error_log($_GET['err']); }
echo "RUN=" . uniqid('', true) . "\\n";
echo "IMS=" . ($_SERVER['HTTP_IF_MODIFIED_SINCE'] ?? '') . "\\n";
"""


def zone(prefix):
    return (f"  {prefix}_cache_path cache_{prefix} keys_zone={prefix}:1m;\n")


def cached(prefix):
    return (f"   {prefix}_cache {prefix}; {prefix}_cache_key $uri$is_args$args;\n"
            f"   {prefix}_cache_valid 200 1h;\n"
            "   add_header X-Cache $upstream_cache_status;\n")


def cache_status(head):
    return [l.split(":", 1)[1].strip() for l in head.split("\r\n")
            if l.lower().startswith("x-cache:")]


@pytest.mark.parametrize("method", METHODS)
def test_fastcgi_miss_then_hit(serve, php_fpm, method):
    fport, www = php_fpm()
    (www / "t.php").write_text(PHP)
    t, port = serve(method, php_location("/a/", fport, www, cached("fastcgi")),
                    http=zone("fastcgi"))

    for query in ("?x=1", "?err=boom"):
        status, head, first = get(port, "/a/t.php" + query,
                                  "If-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n")
        assert (status, cache_status(head)) == (200, ["MISS"]), (head, t.log())
        # conditions of the client are the cache's business, not the backend's
        assert b"IMS=\n" in first, first
        status, head, second = get(port, "/a/t.php" + query)
        assert (status, cache_status(head)) == (200, ["HIT"]), (head, t.log())
        assert second == first

    assert 'FastCGI sent in stderr: "PHP message: boom"' in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_uwsgi_and_scgi_hit(serve, uwsgi, method):
    plain, _, scgi = uwsgi
    t, port = serve(method,
                    f"  location /u/ {{ uwsgi_pass 127.0.0.1:{plain};\n"
                    f"{WSGI.format(prefix='uwsgi')}{cached('uwsgi')} }}\n"
                    f"  location /s/ {{ scgi_pass 127.0.0.1:{scgi};\n"
                    f"{WSGI.format(prefix='scgi')}{cached('scgi')} }}\n",
                    http=zone("uwsgi") + zone("scgi"))

    for path in ("/u/x", "/s/x"):
        status, head, first = get(port, path, "Range: bytes=0-3\r\n")
        assert (status, cache_status(head)) == (200, ["MISS"]), (path, head, t.log())
        assert "HTTP_RANGE" not in env(first), first
        status, head, second = get(port, path)
        assert (status, cache_status(head)) == (200, ["HIT"]), (path, head, t.log())
        assert second == first


def bytewise_counted(raw):
    """Answers one byte per segment, so that diagnostics before the header
    may fill whole reads; counts the requests it answered."""
    def handle(backend, c):
        if read_fcgi_request(c) is None:
            return
        backend.received.append(1)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(raw)):
            c.sendall(raw[i:i + 1])
        c.close()
    return handle


HEADER = b"Content-Type: text/plain\r\nX-A: 1\r\n\r\nok"

STDERR_FIRST = [
    record(STDERR, b"note\n") + record(STDOUT, HEADER) + END_REQUEST,
    b"".join(record(STDERR, b"x" * 8000) for _ in range(4)) +
    record(STDOUT, HEADER) + END_REQUEST,
    record(STDERR, b"x" * 3000, 5) + record(STDERR, b"y") + record(STDOUT, HEADER) +
    END_REQUEST,
]


@pytest.mark.parametrize("raw", STDERR_FIRST, ids=["short", "flood", "padded"])
def test_stderr_before_the_header_is_stored_as_records(serve, backends, raw):
    # whatever part of the diagnostics stays in the header buffer, the
    # stored entry still reads back as records
    b = backends(bytewise_counted(raw))
    t, port = serve("poll",
                    f"  location / {{ fastcgi_pass 127.0.0.1:{b.port};\n{cached('fastcgi')} }}\n",
                    http=zone("fastcgi"))
    for expected in ("MISS", "HIT", "HIT"):
        status, head, body = get(port, "/")
        assert (status, cache_status(head), body) == (200, [expected], b"ok"), (head, t.log())
        assert "\r\nX-A: 1\r\n" in head, head
    assert len(b.received) == 1


def test_cache_configuration_errors(run_tarvo, prefix):
    cases = []
    for p in ("fastcgi", "uwsgi", "scgi"):
        cases += [
            (f"{p}_cache z;", f'no "{p}_cache_key" for "{p}_cache"'),
            (f"{p}_cache z; {p}_cache_key $uri; {p}_store on;",
             f'is incompatible with "{p}_cache"'),
            (f"{p}_store on; {p}_cache z;", f'"{p}_cache" is incompatible with "{p}_store"'),
            (f"{p}_cache nowhere; {p}_cache_key $uri;", f'"{p}_cache" zone "nowhere" is unknown'),
        ]
    for body, text in cases:
        p = body.split("_", 1)[0]
        write_conf(prefix, "events {}\nhttp {\n" + zone(p).replace("keys_zone=" + p, "keys_zone=z") +
                   " server { listen 127.0.0.1:1; location / { " + body + " } } }\n")
        res = run_tarvo("-t", "-p", f"{prefix}/")
        out = (res.stdout + res.stderr).decode()
        assert res.returncode != 0 and text in out, (body, out)

    # a level that stores takes no cache from above, and one that caches
    # takes no store from above
    for p in ("fastcgi", "uwsgi", "scgi"):
        write_conf(prefix, "events {}\nhttp {\n" + zone(p) +
                   f" {p}_cache {p}; {p}_cache_key $uri;\n"
                   f" server {{ listen 127.0.0.1:1; location /s/ {{ {p}_store on; }}\n"
                   f"  location /c/ {{ {p}_store on; location /c/n/ {{ {p}_cache {p}; }} }} }} }}\n")
        res = run_tarvo("-t", "-p", f"{prefix}/")
        assert res.returncode == 0, (res.stdout + res.stderr).decode()
