"""Locations and the road of a request through the real binary: which
location a URI selects, internal locations, named-location and internal
redirects with their bounds, keep-alive decided at the phase entry, and the
configuration messages of the location tree."""

import re
import socket
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, free_port, start_server


def server_conf(method, port, body, http=""):
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        f"{http}"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        f"{body}"
        " }\n"
        "}\n"
    )


@pytest.fixture(scope="module")
def answers(tarvo_bin, tmp_path_factory):
    """Whether this build answers requests (error pages and responses are
    built beside the locations); the request tests need it."""
    root = tmp_path_factory.mktemp("probe")
    for name in ("conf", "logs", "html", "temp"):
        (root / name).mkdir()
    (root / "conf" / "tarvo.conf").write_text(
        "events {}\nhttp { server { listen 127.0.0.1:1; "
        "location / { error_page 404 /x; } } }\n"
    )
    r = subprocess.run(
        [tarvo_bin, "-p", f"{root}/", "-t"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=30,
    )
    return r.returncode == 0


@pytest.fixture
def serve(start_tarvo, prefix, answers):
    """Starts the server with the given server body; returns it and its port."""
    if not answers:
        pytest.skip("this build has no error pages yet")

    started = []

    def start(method, body, http=""):
        port = free_port()
        t = start_server(
            start_tarvo, prefix, server_conf(method, port, body, http), port
        )
        started.append(t)
        return t, port

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


def read_responses(sock, n, timeout=5.0):
    """Reads n complete responses (Content-Length framed) or until close."""
    sock.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + timeout
    responses = []
    while len(responses) < n and time.monotonic() < deadline:
        while True:
            end = data.find(b"\r\n\r\n")
            if end < 0:
                break
            head = data[:end].decode("latin-1")
            m = re.search(r"\r\ncontent-length: *(\d+)", head, re.I)
            length = int(m.group(1)) if m else 0
            if len(data) < end + 4 + length:
                break
            responses.append((head, data[end + 4 : end + 4 + length]))
            data = data[end + 4 + length :]
        if len(responses) >= n:
            break
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return responses


def exchange(port, raw, n=1):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(raw)
        return read_responses(s, n)


def header(head, name):
    m = re.search(rf"\r\n{re.escape(name)}: ([^\r]*)", head, re.I)
    return m.group(1) if m else None


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: sel.test\r\n{extra}\r\n".encode()


SELECT_BODY = (
    "  location /a/ { internal; error_page 404 http://sel.test/prefix-a; }\n"
    "  location ~ \\.php$ { internal; error_page 404 http://sel.test/regex; }\n"
    "  location ^~ /b/ { internal; error_page 404 http://sel.test/noregex-b; }\n"
    "  location = /e { internal; error_page 404 http://sel.test/exact-e; }\n"
)


@pytest.mark.parametrize("method", METHODS)
def test_location_choice(serve, method):
    t, port = serve(method, SELECT_BODY)

    cases = [
        ("/a/x.php", "http://sel.test/regex"),
        ("/b/x.php", "http://sel.test/noregex-b"),
        ("/E", "http://sel.test/exact-e"),
        ("/e", "http://sel.test/exact-e"),
        ("/A/y", "http://sel.test/prefix-a"),
        ("/a/y?q=1", "http://sel.test/prefix-a"),
    ]
    for path, location in cases:
        (head, _), = exchange(port, get(path, "Connection: close\r\n"))
        assert head.startswith("HTTP/1.1 302 "), (path, head)
        assert header(head, "Location") == location, (path, head)


NESTED_BODY = (
    "  location /n/ {\n"
    "   internal; error_page 404 http://sel.test/n;\n"
    "   location ~ \\.txt$ { internal; error_page 404 http://sel.test/n-txt; }\n"
    "   location = /n/exact { internal; error_page 404 http://sel.test/n-exact; }\n"
    "  }\n"
    "  location $http_x_debug {\n"
    "   internal; error_page 404 http://sel.test/debug;\n"
    "  }\n"
)


@pytest.mark.parametrize("method", METHODS)
def test_nested_and_predicate_locations(serve, method):
    t, port = serve(method, NESTED_BODY)

    cases = [
        ("/n/a", "", "http://sel.test/n"),
        ("/n/a.TXT", "", "http://sel.test/n-txt"),
        ("/n/exact", "", "http://sel.test/n-exact"),
        # a true predicate is taken when no expression matched
        ("/n/a", "X-Debug: 1\r\n", "http://sel.test/debug"),
        ("/other", "X-Debug: yes\r\n", "http://sel.test/debug"),
        ("/n/a.txt", "X-Debug: 1\r\n", "http://sel.test/n-txt"),
        ("/n/exact", "X-Debug: 1\r\n", "http://sel.test/n-exact"),
        ("/n/a", "X-Debug: 0\r\n", "http://sel.test/n"),
        ("/other", "X-Debug: 0\r\n", None),
    ]
    for path, extra, location in cases:
        (head, _), = exchange(port, get(path, extra + "Connection: close\r\n"))
        if location is None:
            assert head.startswith("HTTP/1.1 404 "), (path, extra, head)
        else:
            assert head.startswith("HTTP/1.1 302 "), (path, extra, head)
            assert header(head, "Location") == location, (path, extra, head)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("half_close", [False, True])
def test_pipelined_internal_requests_answer_in_order(serve, method, half_close):
    t, port = serve(
        method,
        "  location /in/ { internal; }\n"
        "  location = /in/two { internal; error_page 404 http://sel.test/two; }\n",
    )

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(get("/in/one") + get("/in/two") + get("/in/one"))
        if half_close:
            # a client done sending still gets every answer
            s.shutdown(socket.SHUT_WR)
        responses = read_responses(s, 3)

    assert [head.split("\r\n")[0] for head, _ in responses] == [
        "HTTP/1.1 404 Not Found",
        "HTTP/1.1 302 Moved Temporarily",
        "HTTP/1.1 404 Not Found",
    ]
    assert header(responses[1][0], "Location") == "http://sel.test/two"


@pytest.mark.parametrize("method", METHODS)
def test_missing_named_location_is_500(serve, method):
    t, port = serve(method, "  location / { internal; error_page 404 @nope; }\n")

    (head, _), = exchange(port, get("/x", "Connection: close\r\n"))

    assert head.startswith("HTTP/1.1 500 "), head
    assert wait_until(
        lambda: 'could not find named location "@nope"' in t.log()
    ), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_named_location_is_reached(serve, method):
    t, port = serve(
        method,
        "  recursive_error_pages on;\n"
        "  location / { internal; error_page 404 @fallback; }\n"
        "  location @fallback { error_page 404 http://sel.test/named; }\n",
    )

    (head, _), = exchange(port, get("/x", "Connection: close\r\n"))

    assert head.startswith("HTTP/1.1 302 "), head
    assert header(head, "Location") == "http://sel.test/named"


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "request_head, keepalive",
    [
        ("GET /k HTTP/1.0\r\n\r\n", "close"),
        ("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive"),
        ("GET /k HTTP/1.1\r\nHost: k\r\n\r\n", "keep-alive"),
        ("GET /k HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n", "close"),
    ],
)
def test_keepalive_from_version_and_connection(
    serve, method, request_head, keepalive
):
    t, port = serve(method, "", http=" keepalive_timeout 75s 70s;\n")

    (head, _), = exchange(port, request_head.encode())

    assert head.startswith("HTTP/1.1 404 "), head
    assert header(head, "Connection") == keepalive, head
    if keepalive == "keep-alive":
        assert header(head, "Keep-Alive") == "timeout=70", head
    else:
        assert header(head, "Keep-Alive") is None, head


@pytest.mark.parametrize("method", METHODS)
def test_internal_redirect_cycle_stops_after_eleven_changes(serve, method):
    t, port = serve(
        method,
        "  recursive_error_pages on;\n"
        "  error_page 404 /loop;\n"
        "  location /loop { internal; }\n",
    )

    (head, _), = exchange(port, get("/start", "Connection: close\r\n"))

    assert head.startswith("HTTP/1.1 500 "), head
    message = (
        "rewrite or internal redirection cycle "
        'while internally redirecting to "/loop"'
    )
    assert wait_until(lambda: message in t.log()), t.log()
    assert t.log().count(message) == 1
    # "/start" and ten redirects to "/loop" reached the content phase; the
    # eleventh redirect was refused (the static file handler, when built,
    # answers those with its own not-found line)
    log = t.log()
    assert log.count("no handler found") + log.count('CreateFile() "') \
        == 11, log


@pytest.mark.parametrize("method", METHODS)
def test_auto_redirect_is_absent_without_a_pass_location(serve, method):
    # a plain prefix location never redirects the URI without its slash
    t, port = serve(method, "  location /dir/ { internal; }\n")

    (head, _), = exchange(port, get("/dir", "Connection: close\r\n"))

    assert head.startswith("HTTP/1.1 404 "), head
    assert header(head, "Location") is None


# a relative alias longer than a page: its name is a heap block of its own
LONG_ALIAS = "r" * 4070 + "/"


@pytest.mark.parametrize("method", METHODS)
def test_redirect_to_the_slash_names_the_alias(serve, method):
    """A pass location with an alias redirects its name without the final
    "/"; $request_filename of that URI, shorter than the alias, is the
    alias itself."""
    far = free_port()
    passes = {"proxy": f"proxy_pass http://127.0.0.1:{far}/;",
              "fcgi": f"fastcgi_pass 127.0.0.1:{far};"}
    aliases = {"long": LONG_ALIAS, "short": "/srv/data/"}
    body = "  access_log logs/fn.log fn;\n" + "".join(
        f"  location /{p}-{a}/ {{ alias {alias}; {line} }}\n"
        for p, line in passes.items() for a, alias in aliases.items())
    t, port = serve(method, body, 'log_format fn "$uri $request_filename";\n')

    for p in passes:
        for a, alias in aliases.items():
            (head, _), = exchange(port,
                                  get(f"/{p}-{a}", "Connection: close\r\n"))
            assert head.startswith("HTTP/1.1 301 "), head
            assert header(head, "Location").endswith(f"/{p}-{a}/"), head

    fn = t.prefix / "logs" / "fn.log"
    logged = wait_until(lambda: fn.exists() and fn.read_text().count("\n") == 4,
                        5)
    # a sanitizer's report and the worker's exit go to the error log
    assert "Sanitizer" not in t.log() and "exited" not in t.log(), \
        t.log()[-3000:]
    assert logged, fn.read_text() if fn.exists() else "no access log"
    names = dict(line.split(" ", 1) for line in fn.read_text().splitlines())
    for p in passes:
        for a, alias in aliases.items():
            assert names[f"/{p}-{a}"].endswith(alias), (p, a, names)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "setting, length, expect",
    [
        ("  client_max_body_size 10;\n", 11, ""),
        # the default of 1m, and no "100 Continue" for a refused body
        ("", 2 * 1024 * 1024, "Expect: 100-continue\r\n"),
    ],
)
def test_too_large_body_is_refused_before_content(
    serve, method, setting, length, expect
):
    t, port = serve(method, setting)

    raw = (
        f"POST /up HTTP/1.1\r\nHost: k\r\nContent-Length: {length}\r\n"
        f"{expect}Connection: close\r\n\r\n"
    ).encode()
    (head, _), = exchange(port, raw)

    assert head.startswith("HTTP/1.1 413 "), head
    assert wait_until(
        lambda: f"client intended to send too large body: {length} bytes"
        in t.log()
    ), t.log()


def check(run_tarvo, prefix, server_body):
    path = write_conf(
        prefix,
        "events {}\nhttp {\n server {\n  listen 127.0.0.1:1;\n"
        + server_body
        + " }\n}\n",
    )
    return path, run_tarvo("-p", f"{prefix}/", "-t")


@pytest.mark.parametrize(
    "body, message, line",
    [
        (
            "  location /d/ { }\n  location /D/ { }\n",
            'duplicate location "/D/" in {conf}:6',
            None,
        ),
        (
            "  location = /x { }\n\n  location =/x { }\n",
            'duplicate location "/x" in {conf}:7',
            None,
        ),
        (
            "  location /o/ {\n   location /x/ { }\n  }\n",
            'location "/x/" is outside location "/o/"',
            6,
        ),
        (
            "  location /o/ {\n   location @n { }\n  }\n",
            'named location "@n" can be on the server level only',
            6,
        ),
        (
            "  location = /o {\n   location /o/x { }\n  }\n",
            'location "/o/x" cannot be inside the exact location "/o"',
            6,
        ),
        (
            "  location @n {\n   location /x { }\n  }\n",
            'location "/x" cannot be inside the named location "@n"',
            6,
        ),
    ],
)
def test_configuration_messages(run_tarvo, prefix, body, message, line):
    path, r = check(run_tarvo, prefix, body)
    err = r.stderr.decode(errors="replace")

    assert r.returncode == 1, err
    want = message.format(conf=path)
    if line is not None:
        want += f" in {path}:{line}"
    assert f"[emerg] {want}\r\n" in err, err


# Modules whose phase handler or filters have work only where their
# directives are set stay out of the requests' way when no level sets them;
# here each is set in one place only: inherited from the http level (realip,
# add_header), in a nested location (try_files, autoindex, gzip, sub_filter),
# in limit_except or one location (access, dav), and a zone with no limit_req
# using it.
SPARSE_HTTP = (
    "  set_real_ip_from 127.0.0.1;\n"
    "  real_ip_header X-Real-IP;\n"
    "  limit_req_zone $uri zone=z:1m rate=1r/m;\n"
    "  add_header X-Sparse inherited;\n"
)
SPARSE_BODY = (
    "  root html;\n"
    "  location /n/ {\n"
    "   location /n/in/ { try_files /t/a.txt =404; }\n"
    "   location /n/list/ { autoindex on; }\n"
    "   location /n/gz/ { gzip on; gzip_min_length 1; gzip_types *; }\n"
    "   location /n/sub/ { sub_filter before after; sub_filter_types *; }\n"
    "  }\n"
    "  location /le/ { root html; limit_except GET { deny all; } }\n"
    "  location /dav/ { dav_methods PUT DELETE; }\n"
    "  location /open/ { deny 10.9.9.9; }\n"
)


@pytest.mark.parametrize("method", METHODS)
def test_handlers_of_sparse_settings_still_act(serve, prefix, method):
    html = prefix / "html"
    for folder in ("t", "le", "dav", "n/list", "n/gz", "n/sub", "open"):
        (html / folder).mkdir(parents=True, exist_ok=True)
    (html / "t" / "a.txt").write_text("from try_files\n")
    (html / "le" / "b.txt").write_text("le\n")
    (html / "n" / "list" / "c.txt").write_text("c\n")
    (html / "n" / "gz" / "g.txt").write_text("before " * 50)
    (html / "n" / "sub" / "s.txt").write_text("text before\n")
    (html / "open" / "d.txt").write_text("before\n")
    t, port = serve(method, SPARSE_BODY, SPARSE_HTTP)

    def send(raw):
        # every request closes: the answer is what arrives until the close
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(raw)
            data = b""
            while chunk := c.recv(65536):
                data += chunk
        return int(data.split(b" ", 2)[1]), data

    def req(line, extra=""):
        return f"{line} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}\r\n".encode()

    three = "Content-Length: 3\r\n"
    gzip = "Accept-Encoding: gzip\r\n"
    # request, status, bytes the answer has, bytes it must not have
    cases = [
        (req("GET /n/in/missing"), 200, b"from try_files\n", None),
        (req("GET /n/list/"), 200, b"c.txt", None),
        (req("GET /t/"), 403, None, None),
        (req("GET /n/gz/g.txt", gzip), 200, b"Content-Encoding: gzip", None),
        (req("GET /n/sub/s.txt"), 200, b"text after\n", b"before"),
        (req("GET /open/d.txt", gzip), 200, b"X-Sparse: inherited", b"gzip"),
        (req("GET /open/d.txt", "X-Real-IP: 10.9.9.9\r\n"), 403, None, None),
        (req("GET /le/b.txt"), 200, b"le\n", None),
        (req("POST /le/b.txt", "Content-Length: 0\r\n"), 403, None, None),
        (req("PUT /dav/new.txt", three) + b"abc", 201, None, None),
        (req("DELETE /dav/new.txt"), 204, None, None),
        (req("PUT /t/x.txt", three) + b"abc", 405, None, None),
    ]
    for raw, status, has, lacks in cases:
        got, data = send(raw)
        assert got == status, (raw, got, t.log())
        assert has is None or has in data, (raw, data)
        assert lacks is None or lacks not in data, (raw, data)
    assert not (html / "t" / "x.txt").exists()
