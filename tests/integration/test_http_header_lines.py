"""Response header lines stay whole: whatever a decoded URI, a regex
capture, an argument or the TLS server name puts into a header value, no
CR, LF or NUL of it reaches the wire, so a client cannot add header lines
of its own to the answer."""

import re

import pytest

from test_http_rewrite import server  # noqa: F401 (fixture)
from test_http_static import METHODS
from test_https import CERT_A, pki, s_client  # noqa: F401 (fixture)
from test_https import server as tls_server  # noqa: F401 (fixture)

ROUTES = r"""
    location ~ ^/old2/([^/]*)$ { return 301 /new/$1; }
    location /uri/ { return 302 $uri; }
    location /arg/ { return 302 /to/$arg_to; }
    location /rw/ { rewrite ^/rw/([^/]*)$ /new/$1 redirect; }
    location /body/ { return 200 "$uri"; }
"""

INJECT = "%0d%0aSet-Cookie:%20a=1"


def header_block(data):
    head, sep, _ = data.partition(b"\r\n\r\n")
    assert sep, data[:300]
    return head.split(b"\r\n")


@pytest.mark.parametrize("method", METHODS)
def test_no_header_line_is_injected(server, method):
    srv = server(ROUTES, method)
    cases = [
        # target, status
        (f"/old2/{INJECT}", 301),
        (f"/old2/x%0aSet-Cookie:%20a=1", 301),
        (f"/old2/x%0dSet-Cookie:%20a=1", 301),
        (f"/uri/{INJECT}", 302),
        (f"/arg/?to=x{INJECT}", 302),
        (f"/rw/{INJECT}", 302),
    ]
    for target, status in cases:
        data = srv.raw(
            f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
            "Connection: close\r\n\r\n".encode())
        lines = header_block(data)
        assert lines[0].split()[1] == str(status).encode(), (target, lines)
        for line in lines[1:]:
            assert b"\r" not in line and b"\n" not in line, (target, line)
            assert not line.lower().startswith(b"set-cookie"), (target, lines)
        location = [l for l in lines if l.lower().startswith(b"location:")]
        assert len(location) == 1, (target, lines)

    # the value keeps every other byte, and bodies are not header lines
    data = srv.raw(b"GET /old2/a%0d%0ab HTTP/1.0\r\n\r\n")
    assert b"Location: http://" in data and b"/new/ab\r\n" in data, data
    data = srv.raw(f"GET /body/{INJECT} HTTP/1.0\r\n\r\n".encode())
    assert data.split(b"\r\n\r\n", 1)[1] == b"/body/\r\nSet-Cookie: a=1"


@pytest.mark.parametrize("method", METHODS)
def test_tls_server_name_is_a_host_name_or_empty(tls_server, method):
    srv = tls_server(
        method,
        "server { listen 127.0.0.1:{p0} ssl; " + CERT_A +
        " location / { return 301 /sni/$ssl_server_name; } }")
    request = b"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"

    for name, shown in (("a.test", "/sni/a.test"),
                        ("evil\r\nX-Injected: 1", "/sni/"),
                        ("a.test/../x", "/sni/"),
                        ("sp ace", "/sni/")):
        out = s_client(srv.ports[0], "-servername", name, "-quiet",
                       data=request)
        assert "X-Injected" not in out, (name, out)
        loc = re.findall(r"Location: (\S*)", out)
        assert len(loc) == 1 and loc[0].endswith(shown), (name, out)
