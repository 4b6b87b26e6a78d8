"""Static files on the wire: files byte for byte with their length, time
and entity tag, directories redirected to their slash, the method and
not-found answers with their log lines, precompressed copies, index,
random_index and try_files, chunked responses of unknown length, and the
connection cases (a client that never reads a large file, a half-closed
client, a quit while files are being sent). Everything that drives
connections runs under select, poll and iocp."""

import email.utils
import gzip
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import free_port

METHODS = ["select", "poll", "iocp"]

BIG = 4 * 1024 * 1024




def stream_library():
    libdir = os.environ.get("TARVO_TEST_LIBDIR")
    path = os.path.join(libdir or "", "trv_test_stream.so")
    if not libdir or not os.path.exists(path):
        pytest.skip("the test stream library is not built")
    # the server names files in the Windows form: drive C: is the root
    return "C:" + path


class Server:
    """One master with one worker on a prefix; stopped with "-s quit"."""

    def __init__(self, tarvo_bin, prefix, env, method, body, main="",
                 http=""):
        self.bin, self.prefix, self.env = tarvo_bin, prefix, env
        self.port = free_port()
        write_conf(
            prefix,
            f"{main}worker_processes 1;\nerror_log logs/error.log info;\n"
            f"events {{ use {method}; }}\n"
            f"http {{\n include mime.types;\n default_type application/octet-stream;\n"
            f"{http}\n"
            f" server {{ listen 127.0.0.1:{self.port}; root html;\n"
            f"{body}\n }}\n}}\n",
        )
        self.popen = subprocess.Popen(
            [tarvo_bin, "-p", f"{prefix}/"], cwd=str(prefix), env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        ok = wait_until(lambda: self.log().count("create thread") >= 3) \
            and wait_until(self.connectable, 10)
        if not ok:
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())

    def connectable(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def connect(self, timeout=5):
        return socket.create_connection(("127.0.0.1", self.port), timeout)

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def quit(self):
        subprocess.run([self.bin, "-p", f"{self.prefix}/", "-s", "quit"],
                       cwd=str(self.prefix), env=self.env, timeout=30,
                       capture_output=True)
        return self.popen.wait(timeout=20)

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def raw(self, data, timeout=5):
        """Sends the bytes, half-closes and reads until the server closes."""
        with self.connect(timeout) as s:
            s.sendall(data)
            return read_to_end(s, timeout)

    def get(self, target, method="GET", headers=(), version="1.1", body=b""):
        head = f"{method} {target} HTTP/{version}\r\nHost: localhost\r\n"
        for h in headers:
            head += h + "\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        head += "Connection: close\r\n\r\n"
        return parse(self.raw(head.encode() + body), method == "HEAD")


def read_to_end(s, timeout=5):
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


class Response:
    def __init__(self, status, headers, body, raw_headers):
        self.status, self.headers, self.body = status, headers, body
        self.raw_headers = raw_headers

    def header(self, name):
        return self.headers.get(name.lower())


def parse(data, head_only=False):
    head, sep, body = data.partition(b"\r\n\r\n")
    assert sep, data[:500]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return Response(status, headers, b"" if head_only else body, lines[1:])


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, body, main="", http=""):
        s = Server(tarvo_bin, prefix, tarvo_env, method, body, main, http)
        started.append(s)
        return s

    yield start

    for s in started:
        if s.popen.poll() is None:
            try:
                assert s.quit() == 0
            finally:
                s.kill()
        log = re.sub(r".*\[alert\].* open socket #\d+ left in connection.*\n",
                     "", s.log())
        assert not re.search(r"\[(alert|crit|emerg)\]", log), log


@pytest.fixture
def site(prefix):
    """The files every test here serves."""
    html = prefix / "html"
    src = os.environ.get("TARVO_SOURCE_DIR")
    types = os.path.join(src or "", "conf", "mime.types")
    if not src or not os.path.exists(types):
        pytest.skip("TARVO_SOURCE_DIR names the sources")
    (prefix / "conf" / "mime.types").write_bytes(open(types, "rb").read())

    (html / "f.txt").write_bytes(b"hello, static\n")
    (html / "empty").write_bytes(b"")
    (html / "bin.dat").write_bytes(bytes(range(256)) * 16)
    (html / "big.bin").write_bytes(os.urandom(1024) * (BIG // 1024))
    for d in ("d", "sp ace", "al", "al/sub", "ix", "ix2", "tf", "tf/dir",
              "rnd", "rnd/sub", "dots", "dots/.sub", "g", "nf"):
        (html / d).mkdir(parents=True, exist_ok=True)
    (html / "al" / "x.txt").write_bytes(b"aliased\n")
    (html / "fallback.html").write_bytes(b"fallback\n")
    (html / "ix2" / "b.html").write_bytes(b"second index\n")
    (html / "index.php").write_bytes(b"php\n")
    (html / "tf" / "here.txt").write_bytes(b"here\n")
    (html / "tf" / "dir" / "index.html").write_bytes(b"dir index\n")
    for name in ("one", "two", "three"):
        (html / "rnd" / name).write_bytes(name.encode() + b"\n")
    (html / "rnd" / ".hidden").write_bytes(b"hidden\n")
    (html / "dots" / ".only").write_bytes(b"hidden\n")
    (html / "g" / "a.css").write_bytes(b"body { color: red }\n")
    (html / "g" / "a.css.gz").write_bytes(gzip.compress(b"body { color: red }\n"))
    (html / "g" / "plain.css").write_bytes(b"p {}\n")
    return html


STATIC = """
    location /quiet/ { log_not_found off; }
    location /al/ { alias html/al/; }
"""


def etag(path):
    st = os.stat(path)
    return '"%x-%x"' % (int(st.st_mtime), st.st_size)


@pytest.mark.parametrize("method", METHODS)
def test_files_and_directories(server, site, method):
    srv = server(method, STATIC)

    # a file: its bytes, length, time and entity tag
    for name, ctype in (("f.txt", "text/plain"),
                        ("bin.dat", "application/octet-stream")):
        r = srv.get("/" + name)
        data = (site / name).read_bytes()
        assert (r.status, r.body) == (200, data)
        assert r.header("content-length") == str(len(data))
        assert r.header("content-type") == ctype
        assert r.header("last-modified") == email.utils.formatdate(
            int(os.stat(site / name).st_mtime), usegmt=True)
        assert r.header("etag") == etag(site / name)

    r = srv.get("/f.txt", "HEAD")
    assert (r.status, r.header("content-length")) == (200, "14")

    r = srv.get("/empty")
    assert (r.status, r.header("content-length"), r.body) == (200, "0", b"")

    # directories without their slash, for every accepted method
    cases = [
        ("/d", "GET", "/d/"),
        ("/d?a=1", "GET", "/d/?a=1"),
        ("/d?a=1", "POST", "/d/?a=1"),
        ("/sp%20ace", "GET", "/sp%20ace/"),
        ("/sp%20ace?b=2", "HEAD", "/sp%20ace/?b=2"),
        ("/al/sub", "GET", "/al/sub/"),
        ("/al/sub?c", "GET", "/al/sub/?c"),
    ]
    for target, verb, location in cases:
        r = srv.get(target, verb)
        assert r.status == 301, target
        assert r.header("location").endswith(location), (target, r.headers)
        assert r.header("location").startswith("http://localhost"), r.headers

    r = srv.get("/al/x.txt")
    assert (r.status, r.body) == (200, b"aliased\n")

    # methods the static handler refuses
    for verb in ("POST", "PUT", "DELETE"):
        assert srv.get("/f.txt", verb, body=b"x").status == 405, verb


@pytest.mark.parametrize("method", METHODS)
def test_missing_files_and_the_log(server, site, method):
    srv = server(method, STATIC)

    assert srv.get("/missing.txt").status == 404
    assert wait_until(lambda: "missing.txt" in srv.log(), 5)
    lines = [l for l in srv.log().splitlines() if "missing.txt" in l]
    assert len(lines) == 1, lines
    assert "[error]" in lines[0]
    assert f'CreateFile() "{site}/missing.txt" failed (2: ' in lines[0]

    assert srv.get("/nf/deeper/x").status == 404

    assert srv.get("/quiet/nothing").status == 404
    assert srv.get("/f.txt").status == 200  # a later request: the log is flushed
    assert "nothing" not in srv.log()


def test_paths_stay_under_the_root(server, site, prefix):
    (prefix / "secret").write_bytes(b"secret\n")
    srv = server("poll", STATIC)
    for target in ("/../secret", "/%2e%2e/secret", "/d/../../secret",
                   "/..%2fsecret", "/%2e%2e%2fsecret", "/..\\secret",
                   "/d/..%5c..%5csecret", "/al/../../secret"):
        data = srv.raw(f"GET {target} HTTP/1.0\r\n\r\n".encode())
        assert data.startswith(b"HTTP/1.1 "), target
        assert b"secret\n" not in data.partition(b"\r\n\r\n")[2], target
        assert int(data.split()[1]) in (400, 403, 404), (target, data[:80])


def test_alias_keeps_to_its_folder(server, site, prefix):
    (prefix / "secret.txt").write_bytes(b"secret\n")
    srv = server("poll", STATIC + """
    location /files2 { alias html/; }
    location ~ ^/re(.*)$ { alias html/al/sub/$1; }
""")
    assert (srv.get("/files2/f.txt").status, srv.get("/files2/f.txt").body) \
        == (200, b"hello, static\n")

    # what the alias appends may not start with a parent component
    for target in ("/files2../secret.txt", "/files2%2e%2e/secret.txt",
                   "/files2..%20/secret.txt", "/files2.../secret.txt",
                   "/re../x.txt", "/re%2E%2E/x.txt"):
        r = srv.get(target)
        assert r.status == 404, (target, r.status, r.body[:80])
        assert b"secret" not in r.body and b"aliased" not in r.body, target
    assert srv.log().count(
        'client sent URI that leaves the "alias" folder') == 6, srv.log()


# a root and an alias from a variable that may be empty
ROOT_MAP = 'map $arg_site $site_root { default ""; a html/al; }'
ROOT_FROM_MAP = """
    location / { root $site_root; }
    location /av { alias $site_root; }
"""


def test_root_from_a_variable_stays_under_the_prefix(server, site, prefix,
                                                     tarvo_env):
    """An empty root from a variable is the prefix, whatever the memory
    after its text holds: fresh memory filled with "/" (or what earlier
    requests left there) must not make it the file system's root."""
    tarvo_env["ASAN_OPTIONS"] = (tarvo_env.get("ASAN_OPTIONS", "") +
                                 ":malloc_fill_byte=47"
                                 ":max_malloc_fill_size=1048576")
    secret = prefix / "secret.txt"
    secret.write_bytes(b"secret\n")
    srv = server("poll", ROOT_FROM_MAP, http=ROOT_MAP)

    cases = [
        # (target, status, body)
        ("/x.txt?site=a", 200, b"aliased\n"),
        ("/html/f.txt", 200, b"hello, static\n"),
        ("/av/html/f.txt", 200, b"hello, static\n"),
        (str(secret), 404, None),
        (f"/av{secret}", 404, None),
    ]
    for target, status, body in cases:
        r = srv.get(target)
        assert r.status == status, (target, r.status, r.body[:80])
        assert body is None or r.body == body, (target, r.body[:80])
        assert b"secret" not in r.body, target

    # pipelined: each request's pool block holds the text of the one before
    one = "GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n"
    data = srv.raw(("".join(one.format(t) for t in
                            ["/x.txt?site=a", secret] * 3) +
                    f"GET {secret} HTTP/1.1\r\nHost: localhost\r\n"
                    "Connection: close\r\n\r\n").encode())
    assert data.count(b"HTTP/1.1 404 ") == 4, data[:300]
    assert b"secret\n" not in data


REFUSED_NAMES = """
    location /\u00fc/ { return 403; }
    location /tf/ { try_files $uri /fallback.html; }
    location /ix/ { index a.html; }
    access_log logs/names.log names;
"""
NAMES_LOG = 'log_format names "$status $request_filename";'



@pytest.mark.parametrize("method", METHODS)
def test_names_the_file_layer_refuses(server, site, method):
    """A name no file can have is not found (or a bad request), never a
    server error; invalid UTF-8 names no file, so it cannot step around a
    location; device names are not served; client text in the error log
    stays on its line."""
    (site / "\u00fc").mkdir()
    (site / "\u00fc" / "secret.txt").write_bytes(b"secret\n")
    srv = server(method, REFUSED_NAMES, http=NAMES_LOG)

    assert srv.get("/%C3%BC/secret.txt").status == 403
    cases = [
        # invalid UTF-8: a lead byte where a continuation belongs, overlong
        ("/%C3%FC/secret.txt", 404),
        ("/%C3%C3/secret.txt", 404),
        ("/%c0%ae", 404),
        ("/%c0%ae%c0%ae/secret", 404),
        # characters no Windows name may hold
        ("/a:b", 404), ("/a%3Fb", 404), ("/a%3Cb", 404), ("/a%7Cb", 404),
        ("/" + "n" * 300, 404),
        # reserved device names in any folder
        ("/nul", 404), ("/NoSuchFolder/NuL", 404), ("/d/con.txt", 404),
        ("/COM1", 404), ("/lpt9.log", 404), ("/aux:", 404),
        # index and try_files take refused names as missing
        ("/ix/%c0%ae/", 404), ("/ix/nul/", 404),
        ("/tf/a%3Cb", 200), ("/tf/nul", 200), ("/tf/%C3%FC", 200),
        # a control byte is in no name at all
        ("/a%0ab", 400), ("/a%09b", 400), ("/a%7Fb", 404),
    ]
    for target, status in cases:
        r = srv.get(target)
        assert r.status == status, (target, r.status)
        assert b"secret" not in r.body, target
        if status == 200:
            assert r.body == b"fallback\n", target

    # a request whose line never parsed, with $request_filename logged:
    # the worker lives on and serves the next request
    data = srv.raw(b"\x00\r\n")
    assert data.startswith(b"HTTP/1.1 400"), data[:80]
    assert srv.get("/f.txt").status == 200
    assert wait_until(lambda: (srv.prefix / "logs" / "names.log").exists()
                      and b"400 " in (srv.prefix / "logs" /
                                      "names.log").read_bytes(), 5)

    # the line feed the client sent is escaped, no line is forged
    assert wait_until(lambda: "a\\x0Ab" in srv.log(), 5), srv.log()
    lines = [l for l in srv.log().splitlines() if "a\\x0Ab" in l]
    assert lines and all("[info]" in l for l in lines), lines
    assert not any(l.startswith("b") for l in srv.log().splitlines())
    assert "exited on signal" not in srv.log()
    assert "exited with code" not in srv.log()

    # the request line in a line's context is escaped as the access log does
    assert srv.get('/q"x:y').status == 404
    assert wait_until(lambda: 'request: "GET /q\\x22x:y HTTP/1.1"'
                      in srv.log(), 5), srv.log()


GZIP = """
    location /g/ { gzip_static on; gzip_vary on; }
    location /g/always/ { alias html/g/; gzip_static always; }
    location /g/novary/ { alias html/g/; gzip_static on; }
"""


def test_precompressed_files(server, site):
    srv = server("poll", GZIP)
    plain = (site / "g" / "a.css").read_bytes()
    packed = (site / "g" / "a.css.gz").read_bytes()
    gz = "Accept-Encoding: gzip, deflate"

    cases = [
        # target, headers, body, encoding, vary
        ("/g/a.css", [gz], packed, "gzip", "Accept-Encoding"),
        ("/g/a.css", [], plain, None, "Accept-Encoding"),
        ("/g/a.css", ["Accept-Encoding: identity"], plain, None,
         "Accept-Encoding"),
        ("/g/plain.css", [gz], b"p {}\n", None, None),
        ("/g/always/a.css", [], packed, "gzip", None),
        ("/g/always/a.css", [gz], packed, "gzip", None),
        ("/g/novary/a.css", [], plain, None, None),
        ("/g/novary/a.css", [gz], packed, "gzip", None),
    ]
    for target, headers, body, encoding, vary in cases:
        r = srv.get(target, headers=headers)
        assert (r.status, r.body) == (200, body), (target, headers)
        assert r.header("content-type") == "text/css", (target, r.headers)
        assert r.header("content-encoding") == encoding, (target, headers)
        assert r.header("vary") == vary, (target, headers)
        assert r.header("content-length") == str(len(body))

    r = srv.get("/g/a.css", "HEAD", headers=[gz])
    assert (r.status, r.header("content-length")) == (200, str(len(packed)))
    assert r.header("etag") == etag(site / "g" / "a.css.gz")


INDEX = """
    location /ix/ { index a.html /fallback.html; }
    location /ix2/ { index a.html b.html; }
    location /tf/ { try_files $uri $uri/ /index.php?q=1; }
    location /tf2/ { try_files $uri /index.php; }
    location /tf3/ { try_files $uri =404; }
    location /tf4/ { try_files $uri @named; }
    location /tfe/ { try_files $uri $arg_f; }
    location @named { return 200 "named $uri $args"; }
    location = /index.php { return 200 "php uri=$uri args=$args"; }
    location /rnd/ { random_index on; }
    location /dots/ { random_index on; }
    location /ixv/ { alias html/ix2/; index $http_x_idx; }
    location /tfd/ { alias html/tf/; try_files $uri/ =404; }
    location /tfp/ {
        alias html/tf/;
        try_files $uri /fallback.html;
        location /tfp/inner/ { }
    }
"""


def test_index_and_try_files(server, site):
    srv = server("poll", INDEX)
    cases = [
        ("/ix/", 200, b"fallback\n"),
        ("/ix2/", 200, b"second index\n"),
        ("/nowhere/", 404, None),
        ("/tf/here.txt", 200, b"here\n"),
        ("/tf/dir", 301, None),
        ("/tf/dir/", 200, b"dir index\n"),
        ("/tf/none?a=2", 200, b"php uri=/index.php args=q=1"),
        ("/tf2/none?a=2", 200, b"php uri=/index.php args="),
        ("/tf3/none", 404, None),
        ("/tf3/", 404, None),
        ("/tf4/none?z=1", 200, b"named /tf4/none z=1"),
        # a fallback made of variables may come out empty: it names nothing
        ("/tfe/none?f=/index.php", 200, b"php uri=/index.php args="),
        ("/tfe/none", 500, None),
        # a variable index: a name in the directory, or a URI of its own
        ("/ixv/", 200, b"second index\n", "b.html"),
        ("/ixv/", 200, b"fallback\n", "/fallback.html"),
        # an argument with a slash names a directory, never a file
        ("/tfd/here.txt", 404, None),
        ("/tfd/dir", 301, None),
        # a nested location has no try_files of its parent
        ("/tfp/none", 200, b"fallback\n"),
        ("/tfp/inner/none", 404, None),
    ]
    for target, status, body, *idx in cases:
        r = srv.get(target, headers=[f"X-Idx: {idx[0]}"] if idx else [])
        assert r.status == status, (target, r.status, r.body[:200])
        if body is not None:
            assert r.body == body, target
    assert "empty URI in internal redirection" in srv.log()
    # the directory of a missing index and a missing fallback were logged
    assert '"' + str(site) + '/nowhere/" is not found' in srv.log() or \
        "nowhere" in srv.log()


def test_random_index(server, site):
    srv = server("poll", INDEX)
    seen = set()
    for _ in range(60):
        r = srv.get("/rnd/")
        assert r.status == 200
        seen.add(r.body)
        if len(seen) == 3:
            break
    assert seen == {b"one\n", b"two\n", b"three\n"}
    # only dot-files: the random index declines and the index finds nothing
    assert srv.get("/dots/").status == 403


def test_configuration_errors(run_tarvo, prefix):
    cases = [
        ("location / { try_files $uri =1000; }", 'invalid code "=1000"'),
        ("location / { try_files $uri =x; }", 'invalid code "=x"'),
        ("location / { try_files a b; try_files c d; }", "is duplicate"),
        ('location / { index ""; }', 'index "" in "index" directive is invalid'),
        ("location / { gzip_static sometimes; }", "invalid value"),
        ("random_index on;", "not allowed here"),
    ]
    for conf, message in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"{conf} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        assert r.returncode == 1, conf
        assert message in r.stderr.decode(), (conf, r.stderr)

    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
               "location / { index /a.html b.html; } } }\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0
    assert 'only the last index in "index" directive should be absolute' \
        in r.stderr.decode()


# responses of unknown length

def chunks(body):
    """Decodes a chunked body; returns the data and the trailer lines."""
    data, rest = b"", body
    while True:
        line, _, rest = rest.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            trailers, _, tail = rest.partition(b"\r\n\r\n") \
                if not rest.startswith(b"\r\n") else (b"", b"", rest[2:])
            return data, trailers, tail
        data += rest[:size]
        assert rest[size:size + 2] == b"\r\n"
        rest = rest[size + 2:]


@pytest.mark.parametrize("method", METHODS)
def test_chunked_responses(server, site, method):
    lib = stream_library()
    srv = server(method, """
        location /s { test_stream 3 5; }
        location /empty { test_stream 0 0; }
        location /flush { test_stream 2 0; }
        location /t { test_stream 2 3; test_stream_trailer X-Sum abc; }
        location /off { chunked_transfer_encoding off; test_stream 2 3; }
        location /big { test_stream 40 100000; }
    """, main=f"load_module {lib};\n")

    r = srv.get("/s")
    assert r.status == 200
    assert r.header("transfer-encoding") == "chunked"
    assert r.header("content-length") is None
    assert r.body == b"5\r\naaaaa\r\n5\r\nbbbbb\r\n5\r\nccccc\r\n0\r\n\r\n"

    assert srv.get("/empty").body == b"0\r\n\r\n"
    assert srv.get("/flush").body == b"0\r\n\r\n"

    r = srv.get("/t")
    assert r.header("content-length") is None
    assert r.body == b"3\r\naaa\r\n3\r\nbbb\r\n0\r\nX-Sum: abc\r\n\r\n"

    r = srv.get("/big")
    data, trailers, tail = chunks(r.body)
    assert data == b"".join(bytes([97 + i % 26]) * 100000 for i in range(40))
    assert (trailers, tail) == (b"", b"")

    # unframed where chunks cannot be used: the connection ends the body
    for target, version in (("/s", "1.0"), ("/off", "1.1")):
        r = srv.get(target, version=version)
        assert r.header("transfer-encoding") is None
        assert r.header("connection") == "close"
        assert r.body == (b"aaaaabbbbbccccc" if target == "/s" else b"aaabbb")

    # known length with trailers over HTTP/1.0: sent as it is, no trailer
    r = srv.get("/t", version="1.0")
    assert (r.header("content-length"), r.body) == ("6", b"aaabbb")

    # HEAD gets the header alone
    r = srv.get("/s", "HEAD")
    assert r.header("transfer-encoding") is None

    # keep-alive: the next request on the same connection is answered
    with srv.connect() as s:
        s.sendall(b"GET /s HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET /f.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = read_to_end(s)
    first, _, rest = data.partition(b"0\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in first
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")
    assert rest.endswith(b"hello, static\n")


# connections that behave badly while a large file is sent

@pytest.mark.parametrize("method", METHODS)
def test_client_that_never_reads_a_large_file(server, site, method):
    srv = server(method, "send_timeout 1s;")
    stuck = srv.connect()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        stuck.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
        # the worker goes on serving others meanwhile
        r = srv.get("/f.txt")
        assert (r.status, r.body) == (200, b"hello, static\n")
        assert wait_until(lambda: "client timed out" in srv.log(), 10), \
            srv.log()[-2000:]
    finally:
        stuck.close()
    r = srv.get("/bin.dat")
    assert r.body == (site / "bin.dat").read_bytes()


@pytest.mark.parametrize("method", METHODS)
def test_half_closed_client(server, site, method):
    srv = server(method, "")
    # a small file leaves in one piece, before the close can be noticed
    with srv.connect() as s:
        s.sendall(b"GET /f.txt HTTP/1.1\r\nHost: a\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        r = parse(read_to_end(s))
    assert (r.status, r.body) == (200, b"hello, static\n")

    # a large one is sent whole, or cut as a request the client abandoned
    # (the server watches for the close while the response is written)
    expected = (site / "big.bin").read_bytes()
    with srv.connect(timeout=10) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        r = parse(read_to_end(s, 20))
    assert r.status == 200
    assert expected.startswith(r.body)
    if r.body != expected:
        assert wait_until(
            lambda: "client prematurely closed connection" in srv.log(), 5)
    assert srv.get("/f.txt").status == 200


@pytest.mark.parametrize("method", METHODS)
def test_quit_while_files_are_sent(server, site, method):
    srv = server(method, "")
    expected = (site / "big.bin").read_bytes()
    results = []
    received = [0] * 4

    def client(n):
        try:
            with srv.connect(timeout=20) as s:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n"
                          b"Connection: close\r\n\r\n")
                got, deadline = b"", time.monotonic() + 30
                while time.monotonic() < deadline:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    got += piece
                    received[n] = len(got)
                    time.sleep(0.001)
                results.append(got)
        except OSError as e:
            results.append(e)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    try:
        # every download has begun and none has ended
        assert wait_until(lambda: all(received), 10)
        assert srv.quit() == 0
    finally:
        for t in threads:
            t.join(timeout=40)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == 4
    for got in results:
        assert isinstance(got, bytes), got
        r = parse(got)
        assert (r.status, len(r.body)) == (200, len(expected))
        assert r.body == expected


def open_handles(srv, folder):
    """Handles the server's processes hold on files under the folder."""
    from conftest import proc_children
    n = 0
    for pid in [srv.popen.pid] + proc_children(srv.popen.pid):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(
                            str(folder)):
                        n += 1
                except OSError:
                    pass
        except OSError:
            pass
    return n


def test_open_file_cache(server, site):
    srv = server("poll", """
        open_file_cache max=3 inactive=60s;
        open_file_cache_valid 1s;
        open_file_cache_errors on;
        location /tf/ { try_files $uri =404; }
    """)
    f = site / "tf" / "c.txt"
    f.write_bytes(b"one\n")

    assert srv.get("/tf/c.txt").body == b"one\n"
    assert srv.get("/tf/c.txt").body == b"one\n"

    # a replaced file is served from the kept handle until the entry is
    # verified again, then the new one; a removed one is then not found
    tmp = site / "tf" / "c.new"
    tmp.write_bytes(b"second\n")
    os.replace(tmp, f)
    assert srv.get("/tf/c.txt").body in (b"one\n", b"second\n")
    assert wait_until(lambda: srv.get("/tf/c.txt").body == b"second\n", 5)
    f.unlink()
    assert wait_until(lambda: srv.get("/tf/c.txt").status == 404, 5)

    # more names than entries: the handles kept never exceed the limit
    names = ["f.txt", "bin.dat", "empty", "fallback.html", "index.php",
             "tf/here.txt", "missing"]
    for _ in range(3):
        for name in names:
            r = srv.get("/" + name)
            assert r.status == (404 if name == "missing" else 200), name
            if r.status == 200:
                assert r.body == (site / name).read_bytes()
    assert open_handles(srv, site) <= 3


def test_the_shipped_configuration_serves_html(tarvo_bin, prefix, tarvo_env):
    """conf/tarvo.conf of the repository, on a free port in place of its
    own, serves the repository's html/ pages."""
    src = os.environ.get("TARVO_SOURCE_DIR")
    if not src:
        pytest.skip("TARVO_SOURCE_DIR names the sources")
    conf = open(os.path.join(src, "conf", "tarvo.conf")).read()
    assert "listen       127.0.0.1:8080;" in conf
    port = free_port()
    write_conf(prefix, conf.replace("127.0.0.1:8080", f"127.0.0.1:{port}")
               .replace("notice;", "info;"))
    (prefix / "conf" / "mime.types").write_bytes(
        open(os.path.join(src, "conf", "mime.types"), "rb").read())
    pages = {}
    for name in os.listdir(os.path.join(src, "html")):
        pages[name] = open(os.path.join(src, "html", name), "rb").read()
        (prefix / "html" / name).write_bytes(pages[name])

    popen = subprocess.Popen(
        [tarvo_bin, "-p", f"{prefix}/"], cwd=str(prefix), env=tarvo_env,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    srv = Server.__new__(Server)
    srv.bin, srv.prefix, srv.env, srv.port, srv.popen = \
        tarvo_bin, prefix, tarvo_env, port, popen
    try:
        assert wait_until(lambda: srv.log().count("create thread") >= 3)
        assert wait_until(srv.connectable, 10), srv.log()

        for target, name in (("/", "index.html"), ("/index.html", "index.html"),
                             ("/50x.html", "50x.html")):
            r = srv.get(target)
            assert (r.status, r.body) == (200, pages[name]), target
            assert r.header("content-type") == "text/html"
        assert srv.get("/no-such-page").status == 404
        assert srv.quit() == 0
    finally:
        srv.kill()
    assert not re.search(r"\[(alert|crit|emerg)\]", srv.log()), srv.log()
