"""Access control on the wire: allow and deny by address and network (IPv4,
IPv6 and IPv4-mapped clients), Basic authentication against password files
made by htpasswd, satisfy any, authorization subrequests with
auth_request_set and to a backend (its challenges reach the client, the
client's body is not announced to it), limit_req with burst, nodelay, dry
run and one zone shared by several workers, limit_conn against a slow
download and a client that never reads, limits over HTTP/2 streams, clients
that leave or half-close while delayed, a quit while a request is delayed,
the reload that changes a zone's key, and the real client address from
X-Forwarded-For, another header and the PROXY protocol (versions 1 and 2).
Every test that drives connections runs under select, poll and iocp."""

import base64
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, can_connect, free_port
from test_http_mirror import read_request, recorder
from test_http_upstream import backends  # noqa: F401

# the log names each request's client as the server saw it, and the
# connection's own address
LOG_FORMAT = (
    "log_format addr '$remote_addr $realip_remote_addr "
    "$remote_port/$realip_remote_port $status "
    "$limit_req_status|$limit_conn_status|$who';\n"
)


def conf_text(method, port, server, http="", workers=1, listen_extra=""):
    return (
        "error_log logs/error.log info;\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  default_type text/plain;\n"
        f"  {LOG_FORMAT}"
        "  access_log logs/access.log addr;\n"
        f"{http}"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        f"{listen_extra}"
        "  root html;\n"
        '  set $who "-";\n'
        f"{server}"
        " }\n"
        "}\n"
    )


class Reply:
    def __init__(self, data):
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines and lines[0] else 0
        self.headers = [tuple(l.split(": ", 1)) for l in lines[1:] if ": " in l]

    def header(self, name):
        found = [v for k, v in self.headers if k.lower() == name.lower()]
        return found[0] if found else None


def read_all(s, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


def connect_from(port, src="127.0.0.1", host="127.0.0.1", timeout=10.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect((host, port))
    return s


def get(port, target, headers=(), src="127.0.0.1", host="127.0.0.1",
        preamble=b"", timeout=10.0):
    head = f"GET {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
    head += "".join(h + "\r\n" for h in headers) + "\r\n"
    with connect_from(port, src, host, timeout) as s:
        s.sendall(preamble + head.encode())
        return Reply(read_all(s, timeout))


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return f"Authorization: Basic {token}"


class Running:
    def __init__(self, t, prefix, port):
        self.t, self.prefix, self.port = t, prefix, port

    def log(self):
        return self.t.log()

    def access(self):
        path = self.prefix / "logs" / "access.log"
        return path.read_text().splitlines() if path.exists() else []

    def access_lines(self, n, timeout=10.0):
        wait_until(lambda: len(self.access()) >= n, timeout)
        return self.access()


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, server, http="", workers=1, listen_extra="", port=None,
              allowed=()):
        (prefix / "html" / "index.html").write_bytes(b"hello\n")
        port = port or free_port()
        write_conf(prefix, conf_text(method, port, server, http, workers,
                                     listen_extra))
        t = start_tarvo()
        assert wait_until(lambda: len(t.workers()) == workers, 10), t.log()
        assert wait_until(lambda: can_connect(port), 10), t.log()
        running = Running(t, prefix, port)
        started.append((running, allowed))
        return running

    yield start

    for running, allowed in started:
        bad = [l for l in bad_lines(running.log())
               if not any(a in l for a in allowed)]
        assert bad == [], running.log()


# --- allow and deny -------------------------------------------------------

ACCESS = """
  location /one { allow 127.0.0.1; deny all; }
  location /net { allow 127.0.0.0/30; deny all; }
  location /order { deny 127.0.0.2; allow 127.0.0.0/8; deny all; }
  location /masked { allow 127.0.0.7/31; deny all; }
  location /v6 { allow ::1; deny all; }
  location /v6net { deny ::1/128; allow all; }
"""

ACCESS_CASES = [
    # (target, client, status)
    ("/one", "127.0.0.1", 404),
    ("/one", "127.0.0.2", 403),
    ("/net", "127.0.0.3", 404),
    ("/net", "127.0.0.5", 403),
    ("/order", "127.0.0.2", 403),
    ("/order", "127.0.0.9", 404),
    ("/masked", "127.0.0.6", 404),
    ("/masked", "127.0.0.7", 404),
    ("/masked", "127.0.0.8", 403),
    ("/v6", "::1", 404),
    ("/v6", "127.0.0.1", 403),
    ("/v6net", "::1", 403),
    ("/v6net", "127.0.0.1", 404),
    ("/index.html", "127.0.0.2", 200),
]


@pytest.mark.parametrize("method", METHODS)
def test_allow_and_deny(serve, method):
    port = free_port()
    srv = serve(method, ACCESS, listen_extra=f"  listen [::1]:{port};\n",
                port=port)
    for target, client, status in ACCESS_CASES:
        host = "::1" if ":" in client else "127.0.0.1"
        r = get(srv.port, target, src=client, host=host)
        assert r.status == status, (target, client, r.status)
    assert srv.log().count("access forbidden by rule") == sum(
        1 for c in ACCESS_CASES if c[2] == 403)


def test_rule_configuration(run_tarvo, prefix):
    def check(rule):
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {rule} }} }} }}\n")
        return run_tarvo("-p", f"{prefix}/", "-t")

    r = check("allow 10.0.0.1/8;")
    assert r.returncode == 0
    assert b"low address bits of 10.0.0.1/8 are meaningless" in r.stderr
    r = check("deny 10.0.0.300;")
    assert r.returncode != 0
    assert b'invalid parameter "10.0.0.300"' in r.stderr


# --- Basic authentication ---------------------------------------------------


def ssha(password, salt=b"s4lt"):
    digest = hashlib.sha1(password.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


@pytest.fixture
def htpasswd(prefix):
    tool = shutil.which("htpasswd")
    assert tool, "htpasswd is missing: install the Debian package apache2-utils"
    path = prefix / "conf" / "users"
    subprocess.run([tool, "-b", "-c", "-m", str(path), "alice", "secret"],
                   check=True, capture_output=True, timeout=30)
    alice = path.read_text()
    path.write_text(
        "# a comment\n"
        "alic\n"  # a shorter name on a line of its own
        "\n"
        + alice
        + "bob:{PLAIN}plain:a trailing field\r\n"
        + f"carol:{ssha('salted')}\n"
        # longer than the 2048-byte read buffer: it never matches, not even
        # the password that equals what the buffer holds of it
        + "erin:{PLAIN}" + "A" * 2100 + "SECRET\n"
        + "dave:{PLAIN}nolinefeed"
    )
    return path


AUTH = """
  location /basic { auth_basic "R"; auth_basic_user_file users; }
  location /missing { auth_basic "R"; auth_basic_user_file nothere; }
  location /any {
    satisfy any;
    allow 127.0.0.1; deny all;
    auth_basic "R"; auth_basic_user_file users;
  }
  location /realm { auth_basic $arg_realm; auth_basic_user_file users; }
  location /byname { auth_basic "R"; auth_basic_user_file $arg_f; }
  location /mixed { auth_basic "R"; auth_basic_user_file users;
                    location /mixed/open { auth_basic off; } }
"""

AUTH_CASES = [
    # (target, credentials, client, status)
    ("/basic/", ("alice", "secret"), "127.0.0.1", 404),
    ("/basic/", ("alice", "wrong"), "127.0.0.1", 401),
    ("/basic/", ("ali", "secret"), "127.0.0.1", 401),
    ("/basic/", ("bob", "plain"), "127.0.0.1", 404),
    ("/basic/", ("carol", "salted"), "127.0.0.1", 404),
    ("/basic/", ("carol", "salt"), "127.0.0.1", 401),
    ("/basic/", ("dave", "nolinefeed"), "127.0.0.1", 404),
    ("/basic/", ("erin", "A" * 2041), "127.0.0.1", 401),
    # a name never matches across the lines of the file
    ("/basic/", ("alic\n\nalice", "secret"), "127.0.0.1", 401),
    ("/basic/", None, "127.0.0.1", 401),
    ("/missing/", ("alice", "secret"), "127.0.0.1", 403),
    ("/any/", None, "127.0.0.1", 404),
    ("/any/", None, "127.0.0.2", 401),
    ("/any/", ("alice", "secret"), "127.0.0.2", 404),
    ("/realm/?realm=off", None, "127.0.0.1", 404),
    ("/realm/?realm=Q", None, "127.0.0.1", 401),
    ("/byname/?f=users", ("alice", "secret"), "127.0.0.1", 404),
    ("/byname/?f=../conf/users", ("alice", "secret"), "127.0.0.1", 500),
    ("/mixed/open/", None, "127.0.0.1", 404),
]


@pytest.mark.parametrize("method", METHODS)
def test_basic_authentication(serve, htpasswd, method):
    srv = serve(method, AUTH)
    for target, cred, client, status in AUTH_CASES:
        headers = [basic(*cred)] if cred else []
        r = get(srv.port, target, headers, src=client)
        assert r.status == status, (target, cred, client, r.status)
        if status == 401:
            realm = "Q" if "realm=Q" in target else "R"
            assert r.header("WWW-Authenticate") == f'Basic realm="{realm}"'
        else:
            assert r.header("WWW-Authenticate") is None, target

    log = srv.log()
    assert 'user "alice": password mismatch' in log
    assert 'user "ali" was not found in' in log
    assert "no user/password was provided for basic authentication" in log
    assert re.search(r'\[error\].*CreateFile\(\) ".*nothere" failed', log)
    assert re.search(r'user file name ".*/\.\./conf/users" is not allowed', log)
    # the passwords never reach the log
    for secret in ("secret", "wrong", "salted", "plain"):
        assert secret not in log


# --- auth_request -----------------------------------------------------------

AUTH_REQUEST = """
  location /ok { auth_request /allow; auth_request_set $who $sub; }
  location /no { auth_request /forbid; }
  location /login { auth_request /login-needed; }
  location /gone { auth_request /nothing-here; }
  location /hdr { auth_request /index.html;
                  auth_request_set $who $sent_http_etag; }
  location = /allow { set $sub "from-$uri"; return 204; }
  location = /forbid { return 403; }
  location = /login-needed { return 401; }
"""


@pytest.mark.parametrize("method", METHODS)
def test_auth_request(serve, method):
    srv = serve(method, AUTH_REQUEST)
    cases = [("/ok/", 404), ("/no/", 403), ("/login/", 401), ("/gone/", 500),
             ("/hdr/", 404)]
    for target, status in cases:
        r = get(srv.port, target)
        assert r.status == status, (target, r.status)
    etag = get(srv.port, "/index.html").header("ETag")
    assert etag

    assert "auth request unexpected status: 404" in srv.log()
    lines = srv.access_lines(6)
    # the variable holds what the subrequest computed, in its own context
    assert any(l.endswith(" 404 -|-|from-/allow") for l in lines), lines
    # (the log escapes the quotes of the tag)
    logged = etag.replace('"', "\\x22")
    assert any(l.endswith(f" 404 -|-|{logged}") for l in lines), lines


def auth_backend(backend, c):
    """An authorization backend: allows /bk-allow, challenges twice on
    /bk-deny, and waits for any body a request announces, as backends do."""
    while True:
        got = read_request(c)
        if got is None:
            return
        head, _ = got
        backend.received.append(head)
        if head.startswith(b"GET /bk-deny "):
            c.sendall(b"HTTP/1.1 401 Unauthorized\r\n"
                      b'WWW-Authenticate: Basic realm="one"\r\n'
                      b'WWW-Authenticate: Bearer realm="two"\r\n'
                      b"Content-Length: 0\r\n\r\n")
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def auth_backend_locations(auth, main):
    return (
        "  client_body_buffer_size 1k;\n"
        f"  location /allow/ {{ auth_request /bk-allow; "
        f"proxy_pass http://127.0.0.1:{main}; }}\n"
        "  location /deny/ { auth_request /bk-deny; }\n"
        "  location ~ ^/bk- { internal; proxy_read_timeout 3s; "
        f"proxy_pass http://127.0.0.1:{auth}; }}\n"
        f"  location /seen/ {{ auth_request /peek; proxy_pass http://127.0.0.1:{main};\n"
        "   add_header X-Body \"[$request_body]\"; }\n"
        "  location = /peek { internal; set $probe \"$request_body\"; return 204; }\n"
    )


@pytest.mark.parametrize("method", METHODS)
def test_auth_request_to_a_backend(serve, backends, method):
    auth = backends(auth_backend)
    main = backends(recorder("main"))
    srv = serve(method, auth_backend_locations(auth.port, main.port))

    # the backend's challenges, all of them in their order, reach the client
    r = get(srv.port, "/deny/x")
    assert r.status == 401, srv.log()
    assert [v for k, v in r.headers if k.lower() == "www-authenticate"] == [
        'Basic realm="one"', 'Bearer realm="two"'], r.headers

    # the client's body stays with the main request: the authorization
    # request announces none, and the body, in memory or in a temporary
    # file, goes whole to the location's backend
    chunked = b"5\r\nhello\r\n0\r\n\r\n"
    cases = [
        (b"Content-Length: 11\r\n", b"a=1&b=2&c=3", b"main 11"),
        (b"Content-Length: 65536\r\n", b"x" * 65536, b"main 65536"),
        (b"Transfer-Encoding: chunked\r\n", chunked, b"main 5"),
    ]
    for framing, body, reply in cases:
        with connect_from(srv.port, timeout=20) as s:
            s.sendall(b"POST /allow/f HTTP/1.1\r\nHost: t\r\n"
                      b"Connection: close\r\n" + framing + b"\r\n" + body)
            r = Reply(read_all(s, 20))
        assert (r.status, r.body) == (200, reply), (framing, srv.log())
        head = auth.received[-1].lower()
        assert head.startswith(b"get /bk-allow "), head
        assert b"\r\ncontent-length:" not in head, head
        assert b"\r\ntransfer-encoding:" not in head, head
    assert "a client request body is buffered to a temporary file" in srv.log()

    # the authorization request found no body yet: the main request, which
    # read it, still finds it
    with connect_from(srv.port, timeout=20) as s:
        s.sendall(b"POST /seen/f HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  b"Content-Length: 7\r\n\r\na=1&b=2")
        r = Reply(read_all(s, 20))
    assert (r.status, r.header("X-Body")) == (200, "[a=1&b=2]"), r.headers


# --- limit_req --------------------------------------------------------------

LIMIT_REQ_HTTP = (
    "  limit_req_zone $binary_remote_addr zone=slow:1m rate=1r/m;\n"
    "  limit_req_zone $binary_remote_addr zone=second:1m rate=1r/s;\n"
    "  limit_req_zone $binary_remote_addr zone=quick:1m rate=1r/s;\n"
    "  limit_req_zone $binary_remote_addr zone=dry:1m rate=1r/m;\n"
)

LIMIT_REQ = """
  location /once { limit_req zone=slow; }
  location /burst { limit_req zone=second burst=2; }
  location /nodelay { limit_req zone=quick burst=2 nodelay; }
  location /reqdry { limit_req zone=dry burst=1; limit_req_dry_run on; }
"""


def concurrent(port, target, n, src="127.0.0.1"):
    """n requests at once, each on its own connection: (status, seconds)."""
    results = [None] * n

    def one(i):
        start = time.monotonic()
        r = get(port, target, src=src, timeout=20)
        results[i] = (r.status, time.monotonic() - start)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    return results


@pytest.mark.parametrize("method", METHODS)
def test_limit_req(serve, method):
    srv = serve(method, LIMIT_REQ, http=LIMIT_REQ_HTTP)

    assert get(srv.port, "/once/").status == 404
    assert get(srv.port, "/once/").status == 503
    # a minute's rate drains nothing measurable between the two
    assert re.search(r'\[error\].*limiting requests, excess: (1\.000|0\.9\d\d) '
                     r'by zone "slow"', srv.log()), srv.log()
    # another client has a bucket of its own
    assert get(srv.port, "/once/", src="127.0.0.2").status == 404

    # burst=2: three pass, the later ones delayed by the rate, the fourth
    # is refused at once
    results = sorted(concurrent(srv.port, "/burst/", 4), key=lambda x: x[1])
    assert sorted(s for s, _ in results) == [404, 404, 404, 503], results
    assert results[-1][0] == 404 and results[-1][1] >= 1.5, results
    assert re.search(r'\[warn\].*delaying request, excess: \d\.\d{3}, '
                     r'by zone "second"', srv.log())

    # nodelay: three pass at once, the fourth is refused
    results = concurrent(srv.port, "/nodelay/", 4)
    assert sorted(s for s, _ in results) == [404, 404, 404, 503], results
    assert 'by zone "quick"' not in "".join(
        l for l in srv.log().splitlines() if "delaying" in l)

    # dry run: told and recorded, but neither delayed nor refused
    start = time.monotonic()
    assert [get(srv.port, "/reqdry/").status for _ in range(3)] == [404] * 3
    assert time.monotonic() - start < 30
    log = srv.log()
    assert re.search(r'\[warn\].*delaying request, dry run, excess: '
                     r'\d\.\d{3}, by zone "dry"', log), log
    assert re.search(r'\[error\].*limiting requests, dry run, excess: '
                     r'\d\.\d{3} by zone "dry"', log), log

    lines = srv.access_lines(14)
    assert any(" 404 DELAYED_DRY_RUN|" in l for l in lines), lines
    assert any(" 404 REJECTED_DRY_RUN|" in l for l in lines), lines
    assert any(" 503 REJECTED|" in l for l in lines), lines
    assert any(" 404 DELAYED|" in l for l in lines), lines
    assert any(" 404 PASSED|" in l for l in lines), lines


@pytest.mark.parametrize("method", METHODS)
def test_limit_req_zone_is_shared_by_workers(serve, method):
    srv = serve(method, LIMIT_REQ, http=LIMIT_REQ_HTTP, workers=4)
    pids = set(srv.t.workers())
    statuses = [s for s, _ in concurrent(srv.port, "/once/", 16)]
    assert sorted(statuses) == [404] + [503] * 15, statuses
    # the requests were spread over the workers (each binds the port)
    served = {int(m) for m in re.findall(
        r"\[error\] (\d+)#\d+: \*\d+ limiting requests", srv.log())}
    assert len(served) > 1 and served <= pids, (served, pids)


def test_limit_req_reload_with_another_key(serve, run_tarvo, prefix):
    # the refused reload is an emerg line by design
    srv = serve("poll", LIMIT_REQ, http=LIMIT_REQ_HTTP,
                allowed=("previously it used",))
    workers = srv.t.workers()
    text = (prefix / "conf" / "tarvo.conf").read_text()
    write_conf(prefix, text.replace(
        "$binary_remote_addr zone=slow", "$remote_addr zone=slow"))
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: 'limit_req "slow" uses the "$remote_addr" key '
                      'while previously it used the "$binary_remote_addr" key'
                      in srv.log()), srv.log()
    # the old workers keep serving under the old configuration
    assert srv.t.workers() == workers
    assert get(srv.port, "/index.html").status == 200


def test_limit_configuration(run_tarvo, prefix):
    def check(http, loc=""):
        write_conf(prefix, "events {}\nhttp { " + http + " server { listen "
                   "127.0.0.1:1; location / { " + loc + " } } }\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        return r.returncode, r.stderr.decode()

    cases = [
        ("limit_req_zone $uri zone=z:1m rate=0r/s;", "",
         'invalid rate "rate=0r/s"'),
        ("limit_req_zone $uri zone=z rate=1r/s;", "",
         'invalid zone size "zone=z"'),
        ("limit_req_zone $uri zone=z:1k;", "", 'zone "zone=z:1k" is too small'),
        ("limit_req_zone $uri rate=1r/s x;", "", 'invalid parameter "x"'),
        ("limit_req_zone $uri rate=1r/s rate=2r/s;", "",
         '"limit_req_zone" must have "zone" parameter'),
        ("limit_req_zone $uri zone=z:1m; limit_req_zone $host zone=z:1m;", "",
         'limit_req_zone "z" is already bound to key "$uri"'),
        ("limit_req_zone $uri zone=z:1m;", "limit_req zone=z burst=0;",
         'invalid burst value "burst=0"'),
        ("limit_req_zone $uri zone=z:1m;", "limit_req zone=z; limit_req zone=z;",
         "is duplicate"),
        ("limit_conn_zone $uri zone=c:1m;", "limit_conn c 0;",
         'invalid number of connections "0"'),
        ("limit_conn_zone $uri zone=c:1m;", "limit_conn c 65536;",
         "connection limit must be less 65536"),
        ("", "limit_conn nozone 1;", 'zero size shared memory zone "nozone"'),
        ("limit_conn_zone $uri zone=c:1m;", "limit_conn_status 399;",
         "value must be between 400 and 599"),
    ]
    for http, loc, message in cases:
        rc, err = check(http, loc)
        assert rc != 0 and message in err, (http, loc, err)

    rc, err = check("limit_req_zone $uri zone=z:1m rate=30r/m;"
                    "limit_conn_zone $uri zone=c:1m;",
                    "limit_req zone=z burst=5 delay=2; limit_conn c 3;"
                    "limit_conn_dry_run on; limit_req_log_level notice;")
    assert rc == 0, err


# --- limit_conn -------------------------------------------------------------

LIMIT_CONN_HTTP = "  limit_conn_zone $binary_remote_addr zone=c:1m;\n"

LIMIT_CONN = """
  location /slow { limit_conn c 1; limit_rate 64k; }
  location /dry { limit_conn c 1; limit_conn_dry_run on; limit_rate 64k; }
"""


@pytest.mark.parametrize("method", METHODS)
def test_limit_conn(serve, prefix, method):
    os.makedirs(prefix / "html" / "slow", exist_ok=True)
    os.makedirs(prefix / "html" / "dry", exist_ok=True)
    big = os.urandom(160 * 1024)
    (prefix / "html" / "slow" / "big").write_bytes(big)
    (prefix / "html" / "dry" / "big").write_bytes(big)
    srv = serve(method, LIMIT_CONN, http=LIMIT_CONN_HTTP)

    for where, second in (("slow", 503), ("dry", 200)):
        s = connect_from(srv.port)
        s.sendall(f"GET /{where}/big HTTP/1.1\r\nHost: t\r\n"
                  "Connection: close\r\n\r\n".encode())
        # the first answer is under way: its header has come
        first = b""
        while b"\r\n\r\n" not in first:
            chunk = s.recv(4096)
            assert chunk
            first += chunk
        assert first.startswith(b"HTTP/1.1 200"), first[:100]
        assert get(srv.port, f"/{where}/big").status == second
        first += read_all(s, 20)
        s.close()
        assert first.endswith(big)
        # the count is given back once the server has ended the download,
        # which may be a moment after the client has read its last byte
        assert wait_until(
            lambda: get(srv.port, f"/{where}/none").status == 404, 10)

    log = srv.log()
    assert 'limiting connections by zone "c"' in log
    assert 'limiting connections, dry run, by zone "c"' in log
    lines = srv.access_lines(6)
    assert any(" 503 -|REJECTED|" in l for l in lines), lines
    assert any(" 200 -|REJECTED_DRY_RUN|" in l for l in lines), lines


@pytest.mark.parametrize("method", METHODS)
def test_limit_conn_client_gone(serve, prefix, method):
    """A client that never reads, then closes: the count comes back."""
    os.makedirs(prefix / "html" / "slow", exist_ok=True)
    (prefix / "html" / "slow" / "big").write_bytes(os.urandom(8 << 20))
    srv = serve(method, LIMIT_CONN, http=LIMIT_CONN_HTTP)

    s = connect_from(srv.port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /slow/big HTTP/1.1\r\nHost: t\r\n\r\n")
    assert wait_until(lambda: get(srv.port, "/slow/none").status == 503, 10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    assert wait_until(lambda: get(srv.port, "/slow/none").status == 404, 20), \
        srv.log()


# --- the real client address -------------------------------------------------

REALIP = """
  location / {
    set_real_ip_from 127.0.0.1;
    set_real_ip_from 10.0.0.0/8;
    real_ip_header X-Forwarded-For;
    location /deny { deny 203.0.113.7; allow all; }
    location /rec { real_ip_recursive on; }
    location /other { real_ip_header X-Client; }
  }
"""


def proxy_v2(src, dst, sport, dport):
    sig = b"\r\n\r\n\x00\r\nQUIT\n"
    body = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(
        "!HH", sport, dport)
    return sig + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body


@pytest.mark.parametrize("method", METHODS)
def test_real_ip(serve, method):
    pport = free_port()
    srv = serve(method, REALIP, http=(
        " server {\n"
        f"  listen 127.0.0.1:{pport} proxy_protocol;\n"
        "  root html;\n"
        "  set_real_ip_from 127.0.0.1;\n"
        "  real_ip_header proxy_protocol;\n"
        " }\n"))
    assert wait_until(lambda: can_connect(pport), 10)

    xff = "X-Forwarded-For: "
    cases = [
        # (target, headers, client, status, logged addresses)
        ("/index.html", [xff + "203.0.113.7"], "127.0.0.1", 200,
         "203.0.113.7 127.0.0.1"),
        ("/index.html", [xff + "203.0.113.7"], "127.0.0.2", 200,
         "127.0.0.2 127.0.0.2"),
        ("/index.html", [xff + "203.0.113.7, 10.1.1.1"], "127.0.0.1", 200,
         "10.1.1.1 127.0.0.1"),
        ("/rec/", [xff + "203.0.113.7, 10.1.1.1"], "127.0.0.1", 404,
         "203.0.113.7 127.0.0.1"),
        ("/rec/", [xff + "203.0.113.7", xff + "10.1.1.1, 10.2.2.2"],
         "127.0.0.1", 404, "203.0.113.7 127.0.0.1"),
        ("/rec/", [xff + "10.3.3.3, 10.1.1.1"], "127.0.0.1", 404,
         "10.3.3.3 127.0.0.1"),
        ("/index.html", [xff + "bogus"], "127.0.0.1", 200,
         "127.0.0.1 127.0.0.1"),
        ("/deny/", [xff + "203.0.113.7"], "127.0.0.1", 403,
         "203.0.113.7 127.0.0.1"),
        ("/deny/", [xff + "203.0.113.8"], "127.0.0.1", 404,
         "203.0.113.8 127.0.0.1"),
        ("/other/", ["X-Client: 198.51.100.4", xff + "203.0.113.7"],
         "127.0.0.1", 404, "198.51.100.4 127.0.0.1"),
    ]
    for i, (target, headers, client, status, logged) in enumerate(cases):
        r = get(srv.port, target, headers, src=client)
        assert r.status == status, (target, headers, r.status)
        lines = srv.access_lines(i + 1)
        assert lines[i].startswith(logged + " "), (cases[i], lines[i])

    n = len(cases)
    r = get(pport, "/index.html", preamble=b"PROXY TCP4 198.51.100.1 "
            b"127.0.0.1 5555 80\r\n")
    assert r.status == 200
    r = get(pport, "/index.html", preamble=proxy_v2("198.51.100.2",
                                                    "127.0.0.1", 6666, 80))
    assert r.status == 200
    lines = srv.access_lines(n + 2)
    # the port comes from the PROXY header too; the connection keeps its own
    assert re.match(r"198\.51\.100\.1 127\.0\.0\.1 5555/[1-9]\d* ", lines[n]), \
        lines[n]
    assert lines[n + 1].startswith("198.51.100.2 127.0.0.1 "), lines[n + 1]


@pytest.mark.parametrize("method", METHODS)
def test_real_ip_lasts_one_request(serve, method):
    srv = serve(method, REALIP)
    with connect_from(srv.port) as s:
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: t\r\n"
                  b"X-Forwarded-For: 203.0.113.7\r\n\r\n"
                  b"GET /index.html HTTP/1.1\r\nHost: t\r\n"
                  b"Connection: close\r\n\r\n")
        data = read_all(s)
    assert data.count(b"HTTP/1.1 200") == 2
    lines = srv.access_lines(2)
    assert lines[0].startswith("203.0.113.7 127.0.0.1 "), lines
    assert lines[1].startswith("127.0.0.1 127.0.0.1 "), lines


def test_real_ip_configuration(run_tarvo, prefix):
    def check(directives):
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {directives} }} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        return r.returncode, r.stderr.decode()

    rc, err = check("set_real_ip_from 10.1.2.3/8;")
    assert rc == 0 and "low address bits of 10.1.2.3/8 are meaningless" in err
    rc, err = check("set_real_ip_from localhost;")
    assert rc == 0, err
    rc, err = check("real_ip_header X-Real-IP; real_ip_header X-Forwarded-For;")
    assert rc != 0 and "is duplicate" in err
    rc, err = check("auth_request_set novar 1;")
    assert rc != 0 and 'invalid variable name "novar"' in err
    rc, err = check("auth_request /a; auth_request /b;")
    assert rc != 0 and "is duplicate" in err


# --- connections held by a delay ---------------------------------------------


def send_request(port, target, src="127.0.0.1"):
    s = connect_from(port, src)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n"
              "Connection: close\r\n\r\n".encode())
    return s


@pytest.mark.parametrize("method", METHODS)
def test_limit_req_delay_and_the_client(serve, method):
    srv = serve(method, LIMIT_REQ, http=LIMIT_REQ_HTTP)

    # each client fills its bucket first, so its next request waits a second
    assert get(srv.port, "/burst/", src="127.0.0.2").status == 404
    gone = send_request(srv.port, "/burst/", src="127.0.0.2")
    assert log_has(srv, 'by zone "second"')
    gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    gone.close()

    assert get(srv.port, "/burst/", src="127.0.0.3").status == 404
    half = send_request(srv.port, "/burst/", src="127.0.0.3")
    half.shutdown(socket.SHUT_WR)
    # the server ends the connection, answered or not, and goes on serving
    assert read_all(half, 15) is not None
    half.close()

    lines = srv.access_lines(4, timeout=15)
    assert any(l.startswith("127.0.0.2 ") and " 499 DELAYED|" in l
               for l in lines), lines
    assert get(srv.port, "/index.html", src="127.0.0.4").status == 200


@pytest.mark.parametrize("method", METHODS)
def test_quit_while_a_request_is_delayed(serve, run_tarvo, prefix, method):
    srv = serve(method, LIMIT_REQ, http=LIMIT_REQ_HTTP)
    assert get(srv.port, "/burst/").status == 404
    s = send_request(srv.port, "/burst/")
    assert log_has(srv, "delaying request")

    r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
    assert r.returncode == 0, r.stderr
    # the delayed request is still answered, then every process ends
    assert read_all(s, 15).startswith(b"HTTP/1.1 404")
    s.close()
    srv.t.popen.wait(timeout=20)


def log_has(srv, text, timeout=10.0):
    return wait_until(lambda: text in srv.log(), timeout)


# --- HTTP/2 streams and IPv4-mapped clients ------------------------------------


def curl_h2(port, paths, timeout=30):
    """The paths fetched in parallel streams of one HTTP/2 connection by
    curl: (status, seconds) of each, in the order given."""
    assert shutil.which("curl"), "curl is missing: install the Debian package curl"
    args = ["curl", "-s", "--http2-prior-knowledge", "-Z", "--parallel-immediate",
            "-m", str(timeout), "-w", "%{url} %{http_code} %{time_total}\\n"]
    for p in paths:
        args += ["-o", "/dev/null", f"http://127.0.0.1:{port}{p}"]
    out = subprocess.run(args, capture_output=True, timeout=timeout + 10,
                         check=False).stdout.decode().split("\n")
    found = {}
    for line in out:
        if line:
            url, code, secs = line.split()
            found[url.split(str(port), 1)[1]] = (int(code), float(secs))
    return [found.get(p) for p in paths]


@pytest.mark.parametrize("method", METHODS)
def test_limits_count_http2_streams(serve, prefix, method):
    os.makedirs(prefix / "html" / "slow", exist_ok=True)
    (prefix / "html" / "slow" / "big").write_bytes(os.urandom(160 * 1024))
    srv = serve(method, "  http2 on;\n" + LIMIT_REQ + LIMIT_CONN,
                http=LIMIT_REQ_HTTP + LIMIT_CONN_HTTP)

    # one connection: the streams share the client's bucket and count
    got = curl_h2(srv.port, ["/burst/?1", "/burst/?2", "/burst/?3", "/burst/?4"])
    assert sorted(s for s, _ in got) == [404, 404, 404, 503], got
    assert max(t for s, t in got if s == 404) >= 1.5, got

    got = curl_h2(srv.port, ["/slow/big?1", "/slow/big?2"])
    assert sorted(s for s, _ in got) == [200, 503], got
    assert get(srv.port, "/slow/none").status == 404


@pytest.mark.parametrize("method", METHODS)
def test_ipv4_mapped_client_meets_the_ipv4_rules(serve, method):
    port = free_port()
    srv = serve(method, "  location /one { allow 127.0.0.1; deny all; }\n"
                "  location /six { deny ::1; allow all; }\n",
                listen_extra=f"  listen [::]:{port} ipv6only=off;\n",
                port=None)
    # the dual-stack socket sees IPv4 clients as ::ffff:a.b.c.d
    for target, client, status in (("/one", "127.0.0.1", 404),
                                   ("/one", "127.0.0.2", 403),
                                   ("/six", "127.0.0.2", 404),
                                   ("/six", "::1", 403)):
        host = "::1" if ":" in client else "127.0.0.1"
        r = get(port, target, src=client, host=host)
        assert r.status == status, (target, client, r.status)
    lines = srv.access_lines(4)
    assert lines[1].startswith("::ffff:127.0.0.2 "), lines
