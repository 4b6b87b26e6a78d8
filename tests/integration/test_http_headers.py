"""Configured response headers and trailers: expires in its forms,
add_header with always and the inherit modes across http, server and
location, add_trailer on chunked HTTP/1.1 and on HTTP/2, and values built
from a decoded URI that must never split a header line."""

import email.utils
import re
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from test_http_static import METHODS, Server, free_port, parse
from test_http2_streams import h2server  # noqa: F401 (fixture)
from test_http2_streams import END_STREAM, HEADERS, hpack, raw_conn
from test_http2_streams import frame, END_HEADERS, response_of, request_block

ROUTES = r"""
    add_header X-Srv s1;
    add_header X-Srv2 s2;
    location = /hour { expires 1h; return 200 "ok"; }
    location = /hour404 { expires 1h; add_header X-A 1; return 404; }
    location = /always404 { add_header X-A 1 always; return 404; }
    location = /past { expires -1; return 200 "ok"; }
    location = /epoch { expires epoch; return 200 "ok"; }
    location = /max { expires max; return 200 "ok"; }
    location = /daily { expires @15h30m; return 200 "ok"; }
    location = /zero { expires 0; return 200 "ok"; }
    location = /span { expires $arg_e; return 200 "ok"; }
    location = /mspan { expires modified $arg_e; alias html/small.txt; }
    location /bytype/ { expires $by_type; }
    location = /inherit { return 200 "ok"; }
    location = /own { add_header X-Own o; return 200 "ok"; }
    location = /merge { add_header_inherit merge; add_header X-Own o;
                        return 200 "ok"; }
    location = /off { add_header_inherit off; return 200 "ok"; }
    location = /etag { add_header ETag ""; }
    location /uri/ { add_header X-U $uri; add_trailer X-T $uri;
                     return 200 "ok"; }
    location = /small.txt { add_trailer X-T v; add_trailer X-E "";
                            add_trailer X-N n404; }
    location = /t404 { add_trailer X-T v; return 404 "missing"; }
"""

MAIN_MAP = ("map $sent_http_content_type $by_type {"
            " text/html 2h; default off; }\n add_header X-Http h;\n")


def http_date(value):
    return email.utils.parsedate_to_datetime(value).timestamp()


class HServer(Server):
    """A server whose http block also holds MAIN_MAP (map is http-only)."""

    def __init__(self, tarvo_bin, prefix, env, method, http="", server=""):
        self.bin, self.prefix, self.env = tarvo_bin, prefix, env
        self.port = free_port()
        write_conf(
            prefix,
            "worker_processes 1;\nerror_log logs/error.log info;\n"
            f"events {{ use {method}; }}\n"
            f"http {{\n include mime.types;\n {MAIN_MAP}\n{http}\n"
            f" server {{ listen 127.0.0.1:{self.port}; root html;\n"
            f"{ROUTES}\n{server}\n }}\n}}\n")
        self.popen = subprocess.Popen(
            [tarvo_bin, "-p", f"{prefix}/"], cwd=str(prefix), env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        if not (wait_until(lambda: self.log().count("create thread") >= 3, 10)
                and wait_until(self.connectable, 10)):
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())


@pytest.fixture
def hserver(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, http="", server=""):
        s = HServer(tarvo_bin, prefix, tarvo_env, method, http, server)
        started.append(s)
        return s

    yield start

    for s in started:
        if s.popen.poll() is None:
            try:
                assert s.quit() == 0
            finally:
                s.kill()
        assert not re.search(r"\[(alert|crit|emerg)\]", s.log()), s.log()


@pytest.fixture
def files(prefix):
    (prefix / "html" / "bytype").mkdir()
    (prefix / "html" / "bytype" / "a.html").write_bytes(b"<p>\n")
    (prefix / "html" / "bytype" / "a.bin").write_bytes(b"bin\n")
    (prefix / "html" / "small.txt").write_bytes(b"small file\n")
    (prefix / "html" / "etag").write_bytes(b"e\n")
    (prefix / "conf" / "mime.types").write_text(
        "types { text/html html; text/plain txt; }\n")


def chunked_body(body):
    """Decodes a chunked body into its data and its trailer lines."""
    data, rest = b"", body
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            break
        data, rest = data + rest[:size], rest[size + 2:]
    trailer, _, _ = rest.partition(b"\r\n\r\n")
    return data, [l for l in trailer.split(b"\r\n") if l]


@pytest.mark.parametrize("method", METHODS)
def test_expires_and_add_header(hserver, files, method):
    srv = hserver(method)

    r = srv.get("/hour")
    assert r.status == 200
    assert r.header("cache-control") == "max-age=3600"
    assert abs(http_date(r.header("expires")) -
               http_date(r.header("date")) - 3600) <= 1

    r = srv.get("/hour404")
    assert r.status == 404
    assert r.header("expires") is None and r.header("cache-control") is None
    assert r.header("x-a") is None
    assert srv.get("/always404").header("x-a") == "1"

    r = srv.get("/past")
    assert r.header("cache-control") == "no-cache"
    assert http_date(r.header("expires")) < http_date(r.header("date"))

    cases = [
        ("/epoch", "Thu, 01 Jan 1970 00:00:01 GMT", "no-cache"),
        ("/max", "Thu, 31 Dec 2037 23:55:55 GMT", "max-age=315360000"),
    ]
    for target, expires, cc in cases:
        r = srv.get(target)
        assert (r.header("expires"), r.header("cache-control")) == \
            (expires, cc), target

    r = srv.get("/zero")
    assert r.header("cache-control") == "max-age=0"
    assert r.header("expires") == r.header("date")

    # spans from the query string as long as the time reader takes: the
    # expiry stops at the last date there is instead of wrapping round
    last = "Fri, 31 Dec 9999 23:59:59 GMT"
    longest = 9223372036854775807
    for target, expires, max_age in (
            (f"/span?e={longest}", last, longest),
            (f"/mspan?e={longest}", last, None),
            (f"/mspan?e=-{longest}", "Thu, 01 Jan 1970 00:00:00 GMT", -1)):
        r = srv.get(target)
        assert r.status == 200 and r.header("expires") == expires, target
        cc = r.header("cache-control")
        if max_age == -1:
            assert cc == "no-cache", target
        elif max_age is None:
            assert longest - int(cc.removeprefix("max-age=")) < 2 * time.time()
        else:
            assert cc == f"max-age={max_age}", target

    r = srv.get("/daily")
    age = int(r.header("cache-control").removeprefix("max-age="))
    assert 0 <= age <= 86400
    expires = time.localtime(http_date(r.header("expires")))
    assert (expires.tm_hour, expires.tm_min, expires.tm_sec) == (15, 30, 0)

    # an ETag removed by an empty add_header value
    r = srv.get("/etag")
    assert r.status == 200 and r.header("etag") is None
    assert r.header("last-modified") is not None


@pytest.mark.parametrize("method", METHODS)
def test_expires_by_type_and_inheritance(hserver, files, method):
    srv = hserver(method)

    r = srv.get("/bytype/a.html")
    assert r.header("cache-control") == "max-age=7200"
    r = srv.get("/bytype/a.bin")
    assert r.status == 200 and r.header("cache-control") is None

    # http: X-Http; server: X-Srv, X-Srv2; a level with own lines drops the
    # enclosing ones unless it merges; off drops them even without own lines
    table = [
        ("/inherit", ["X-Srv: s1", "X-Srv2: s2"]),
        ("/own", ["X-Own: o"]),
        ("/merge", ["X-Own: o", "X-Srv: s1", "X-Srv2: s2"]),
        ("/off", []),
    ]
    for target, expected in table:
        r = srv.get(target)
        got = [l for l in r.raw_headers if l.startswith("X-")]
        assert got == expected, (target, r.raw_headers)


@pytest.mark.parametrize("method", METHODS)
def test_trailers_and_injection_on_http11(hserver, files, method):
    srv = hserver(method)
    data = srv.raw(b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"
                   b"Connection: close\r\n\r\n")
    r = parse(data)
    assert r.status == 200 and r.header("transfer-encoding") == "chunked"
    assert r.header("content-length") is None
    body, trailers = chunked_body(r.body)
    assert body == b"small file\n"
    # an empty value adds no trailer line
    assert trailers == [b"X-T: v", b"X-N: n404"], trailers

    # a 404 gets no trailer without always, and is not forced to chunks
    r = srv.get("/t404")
    assert r.status == 404 and r.body == b"missing"

    # HTTP/1.0 cannot carry trailers: the body is sent as it is
    r = parse(srv.raw(b"GET /small.txt HTTP/1.0\r\n\r\n"))
    assert r.body == b"small file\n"

    # a decoded CR LF in $uri splits neither a header nor a trailer
    data = srv.raw(b"GET /uri/a%0d%0aSet-Cookie:x=1 HTTP/1.1\r\n"
                   b"Host: localhost\r\nConnection: close\r\n\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert b"X-U: /uri/aSet-Cookie:x=1" in lines, lines
    assert not any(l.lower().startswith(b"set-cookie") for l in lines)
    _, trailers = chunked_body(body)
    assert trailers == [b"X-T: /uri/aSet-Cookie:x=1"], trailers


SENT_LOG = ("log_format sent '$request_uri|$sent_http_connection|"
            "$sent_http_keep_alive|$connection_requests|$pipe';\n")
SENT_ROUTES = """
    access_log logs/sent.log sent;
    keepalive_timeout 30;
    location /sent/ { alias html/; }
    location /sent/t/ { alias html/; keepalive_timeout 30 20; }
"""


def responses(data):
    """Splits responses of known length sent one after another."""
    found = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        r = parse(head + b"\r\n\r\n")
        size = int(r.header("content-length"))
        r.body, data = rest[:size], rest[size:]
        found.append(r)
    return found


@pytest.mark.parametrize("method", METHODS)
def test_connection_headers_in_the_log(hserver, files, prefix, method):
    srv = hserver(method, SENT_LOG, SENT_ROUTES)

    # (request line and headers, Connection, Keep-Alive, log line);
    # the first four share one connection, pipelined
    cases = [
        ("GET /sent/t/etag?ka HTTP/1.1\r\nHost: h", "keep-alive",
         "timeout=20", "/sent/t/etag?ka|keep-alive|timeout=20|1|."),
        ("GET /sent/etag?bare HTTP/1.1\r\nHost: h", "keep-alive", None,
         "/sent/etag?bare|keep-alive|-|2|p"),
        ("GET /sent/t/etag?v10ka HTTP/1.0\r\nConnection: keep-alive",
         "keep-alive", "timeout=20",
         "/sent/t/etag?v10ka|keep-alive|timeout=20|3|p"),
        ("GET /sent/t/etag?close HTTP/1.1\r\nHost: h\r\n"
         "Connection: close", "close", None,
         "/sent/t/etag?close|close|-|4|p"),
        ("GET /sent/t/etag?v10 HTTP/1.0", "close", None,
         "/sent/t/etag?v10|close|-|1|."),
    ]
    got = responses(srv.raw("".join(c[0] + "\r\n\r\n"
                                    for c in cases[:4]).encode()))
    got += responses(srv.raw((cases[4][0] + "\r\n\r\n").encode()))

    log = prefix / "logs" / "sent.log"
    assert wait_until(lambda: log.exists() and
                      len(log.read_text().splitlines()) == len(cases), 10)
    # a closing connection may log after the next one: lines by their URI
    lines = {l.partition("|")[0]: l for l in log.read_text().splitlines()}
    assert len(got) == len(cases), got
    for (request, connection, keep_alive, line), r in zip(cases, got):
        assert (r.status, r.body) == (200, b"e\n"), request
        assert (r.header("connection"), r.header("keep-alive")) == \
            (connection, keep_alive), request
        assert lines.get(line.partition("|")[0]) == line, request


@pytest.mark.parametrize("method", METHODS)
def test_trailers_on_http2(h2server, prefix, method):
    (prefix / "html" / "small.txt").write_bytes(b"small file\n")
    s = h2server(method, " location = /small.txt { add_trailer X-T v; }"
                 " location /uri/ { add_trailer X-U $uri; return 200 ok; }"
                 " location /more/ { more_set_headers 'X-M: $uri';"
                 " return 200 ok; }")
    c = raw_conn(s)
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1,
                 request_block("/small.txt")))
    headers, body, frames = response_of(c, 1)
    assert body == b"small file\n"
    last = frames[-1]
    assert last[0] == HEADERS and last[1] & END_STREAM
    assert dict(hpack.Decoder().decode(last[3], raw=True)) == {b"x-t": b"v"}

    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 3,
                 request_block("/uri/a%0d%0aSet-Cookie:x=1")))
    headers, body, frames = response_of(c, 3)
    assert dict(hpack.Decoder().decode(frames[-1][3], raw=True)) == \
        {b"x-u": b"/uri/aSet-Cookie:x=1"}

    # a header edited from a variable gets the same rule on HTTP/2
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 5,
                 request_block("/more/a%0d%0aSet-Cookie:x=1")))
    headers, body, frames = response_of(c, 5)
    assert headers[b"x-m"] == b"/more/aSet-Cookie:x=1", headers
    assert b"set-cookie" not in headers
    c.close()
