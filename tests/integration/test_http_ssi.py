"""Server-side includes where the output of a command meets the rest of the
server: a proxied answer without buffering that is cut right after a
command, an include with a stub of such an answer, an include into a
variable of a page that is processed itself, and an empty error text.
The connection cases run under select, poll and iocp."""

import socket
import time

import pytest

from http_server import METHODS, connect
from test_http_text_filters import get, pieces, serve  # noqa: F401


@pytest.fixture
def slow(pieces):
    """Backends that send the body in the given pieces, each a read of its
    own."""

    def make(parts, status=b"200 OK"):
        return pieces(parts, status=status, delay=0.1)

    return make


def fetch(port, target, timeout=15.0):
    """One HTTP/1.0 request read until the close or the time-out: the
    status, the body and whether the server ended the response."""
    data = b""
    ended = True
    deadline = time.monotonic() + timeout
    with connect(port, timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: t\r\n\r\n".encode())
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                ended = False
                break
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split()[1]) if head else 0
    return status, body, ended


ECHO = b'<!--#echo var="x" default="D" -->'

# the backend's reads: each ends where a command or its "<!--" stops
UNBUFFERED = [
    ([b"ab" + ECHO[:-1], b">"], b"abD"),
    ([b"ab" + ECHO], b"abD"),
    ([b"ab<!-", ECHO[3:]], b"abD"),
    ([b"ab" + ECHO + b"<!-"], b"abD<!-"),
    ([b"ab" + ECHO, ECHO], b"abDD"),
]


@pytest.mark.parametrize("method", METHODS)
def test_unbuffered_proxy_read_ending_in_a_command(serve, slow, method):
    body = ""
    for i, (parts, want) in enumerate(UNBUFFERED):
        b = slow(parts)
        for name, extra in (("u", " proxy_buffering off;"), ("b", "")):
            body += (f"  location /{name}{i}/ {{ ssi on;"
                     f" proxy_pass http://127.0.0.1:{b.port};{extra} }}\n")
    # the same answer included into a static page
    body += "  location /page/ { ssi on; }\n"
    files = {f"page/{i}.html": f'A<!--#include virtual="/u{i}/x" -->B'.encode()
             for i in range(len(UNBUFFERED))}
    files["page/s.html"] = b'A<!--#include virtual="end.html" -->B'
    files["page/end.html"] = b"x<!-"
    t, port = serve(method, body, files)

    for i, (parts, want) in enumerate(UNBUFFERED):
        for target, expect in ((f"/b{i}/x", want), (f"/u{i}/x", want),
                               (f"/page/{i}.html", b"A" + want + b"B")):
            assert fetch(port, target) == (200, expect, True), (target, parts)
    # a held "<!-" at the end of an included file is text too
    assert fetch(port, "/page/s.html") == (200, b"Ax<!-B", True)


@pytest.mark.parametrize("method", METHODS)
def test_include_stub_of_unbuffered_proxy(serve, slow, method):
    found = slow([b"NF"], status=b"404 Not Found")
    empty = slow([], status=b"404 Not Found")
    body = "  location /d/ { ssi on; }\n"
    files = {}
    cases = []
    for name, b, middle in (("found", found, b"NF"), ("empty", empty, b"STUB")):
        for mode, extra in (("u", " proxy_buffering off;"), ("b", "")):
            body += (f"  location /{mode}{name}/ {{"
                     f" proxy_pass http://127.0.0.1:{b.port};{extra} }}\n")
            files[f"d/{mode}{name}.html"] = (
                b'<!--#block name="s" -->STUB<!--#endblock -->'
                b'A<!--#include virtual="/' + f"{mode}{name}".encode() +
                b'/x" stub="s" -->B')
            cases.append((f"/d/{mode}{name}.html", b"A" + middle + b"B"))
    t, port = serve(method, body, files)

    # the stub stands in only for a subrequest that gave no body
    for target, want in cases:
        assert fetch(port, target) == (200, want, True), target


@pytest.mark.parametrize("method", METHODS)
def test_include_set_of_processed_page(serve, method):
    big = b"B" * 100
    files = {
        "main.html": b'<!--#set var="big" value="' + big + b'" -->'
                     b'<!--#include virtual="/grow.html" set="v" -->'
                     b'[<!--#echo var="v" -->]'
                     b'<!--#include virtual="/shrink.html" set="w" -->'
                     b'[<!--#echo var="w" -->]',
        # one file is shorter than its output, the other longer
        "grow.html": b'<!--#echo var="big" -->',
        "shrink.html": b'<!--#if expr="$nothing" -->' + b"x" * 100 + b'<!--#endif -->s',
    }
    t, port = serve(method, "  location / { ssi on; }\n", files)

    # the whole page was lost when the capture took the file's length
    assert fetch(port, "/main.html") == (200, b"[" + big + b"][s]", True)
    assert "too big subrequest response" not in t.log()

    # the page alone has no length either
    status, headers, got = get(port, "/grow.html")
    assert got == b"(none)" and "content-length" not in headers


@pytest.mark.parametrize("method", METHODS)
def test_config_errmsg(serve, method):
    errors = (b'<!--#bogus -->1<!--#echo nope="1" -->2'
              b'<!--#if expr="1" --><!--#if expr="1" -->3<!--#endif -->4'
              b'<!--#echo var="x" - -->5')
    files = {
        "empty.html": b'A<!--#config errmsg="" -->B' + errors + b"C",
        "text.html": b'A<!--#config errmsg="!" -->B' + errors + b"C",
    }
    t, port = serve(method, "  location / { ssi on; }\n", files)

    # an empty error text leaves the errors out of the page
    cases = [("/empty.html", b"AB12345C"), ("/text.html", b"AB!1!2!34!5C")]
    for target, want in cases:
        assert fetch(port, target) == (200, want, True), target
    assert "zero size buf" not in t.log()
