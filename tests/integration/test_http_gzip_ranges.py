"""Content filters on the wire: gzip compression with $gzip_ratio, byte
ranges (single, multipart, 416, If-Range), conditional requests (304 and
412) and gunzip, for files and for a memcached backend. Everything that
drives connections runs under select, poll and iocp."""

import email
import email.policy
import gzip
import hashlib
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import zlib

import pytest

from conftest import wait_until, write_conf
from http_server import can_connect, connect, free_port
from test_http_static import Server
# the static tests' server fixture and the backend tests' memcached
from test_http_static import parse, read_to_end, server  # noqa: F401
from test_http_upstream import mc_set, memcached  # noqa: F401
from test_http_upstream import answer_and_close, backends  # noqa: F401

METHODS = ["select", "poll", "iocp"]

HTML = b"".join(b"<p>line %05d of a page that compresses well</p>\n" % i
                for i in range(220))[:10240]

BIG_LINES = 50 * 1024 * 1024


def need(program, package):
    path = shutil.which(program)
    if path is None:
        pytest.fail(f"{program} is missing: install the Debian package {package}")
    return path


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


@pytest.fixture
def site(prefix):
    html = prefix / "html"
    src = os.environ.get("TARVO_SOURCE_DIR")
    types = os.path.join(src or "", "conf", "mime.types")
    assert src and os.path.exists(types), "TARVO_SOURCE_DIR names the sources"
    (prefix / "conf" / "mime.types").write_bytes(open(types, "rb").read())

    (html / "page.html").write_bytes(HTML)
    (html / "short.html").write_bytes(b"<p>nineteen bytes</p>"[:19])
    (html / "pic.png").write_bytes(b"\x89PNG" + HTML[:2000])
    (html / "ten.txt").write_bytes(b"0123456789")
    (html / "empty.txt").write_bytes(b"")
    (html / "z").mkdir()
    (html / "z" / "doc.html").write_bytes(HTML)
    (html / "z" / "doc.html.gz").write_bytes(gzip.compress(HTML))
    return html


def gunzip_with_tool(data):
    out = subprocess.run([need("gzip", "gzip"), "-dc"], input=data,
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def dechunk(body):
    out, rest = b"", body
    while True:
        line, _, rest = rest.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out += rest[:size]
        rest = rest[size + 2:]


RATIO_LOG = """ log_format ratio "$uri $gzip_ratio";
 access_log logs/ratio.log ratio;
"""

GZIP = """
    gzip on;
    gzip_vary on;
    location /r206 { default_type text/html;
        return 206 "<html>a partial answer that is long enough</html>"; }
    location /z/ { gzip_static always; }
    location /v10/ { alias html/; gzip_http_version 1.0; }
"""


@pytest.mark.parametrize("method", METHODS)
def test_gzip_compresses_eligible_responses(server, site, prefix, method):
    srv = server(method, GZIP, http=RATIO_LOG)
    gz = "Accept-Encoding: gzip"

    r = srv.get("/page.html", headers=[gz])
    assert r.status == 200
    assert r.header("content-encoding") == "gzip"
    assert r.header("content-length") is None
    assert r.header("accept-ranges") is None
    assert r.header("etag").startswith('W/"')
    assert r.header("vary") == "Accept-Encoding"
    assert gunzip_with_tool(dechunk(r.body)) == HTML

    # HTTP/1.0 only with gzip_http_version 1.0; its body ends with the
    # connection
    r = srv.get("/page.html", headers=[gz], version="1.0")
    assert (r.header("content-encoding"), r.body) == (None, HTML)
    r = srv.get("/v10/page.html", headers=[gz], version="1.0")
    assert r.header("content-encoding") == "gzip"
    assert gunzip_with_tool(r.body) == HTML

    # responses left alone: target, headers, status, vary
    cases = [
        ("/short.html", [gz], 200, None),                # below min length
        ("/pic.png", [gz], 200, None),                   # type not listed
        ("/page.html", [], 200, "Accept-Encoding"),      # client without gzip
        ("/page.html", ["Accept-Encoding: gzip;q=0"], 200, "Accept-Encoding"),
        ("/r206", [gz], 206, None),                      # not a 200
    ]
    for target, headers, status, vary in cases:
        r = srv.get(target, headers=headers)
        assert r.status == status, target
        assert r.header("content-encoding") is None, (target, headers)
        assert r.header("vary") == vary, (target, headers)
        assert r.header("content-length") == str(len(r.body)), target

    # a response encoded already is sent as it is
    r = srv.get("/z/doc.html", headers=[gz])
    assert r.header("content-encoding") == "gzip"
    assert gzip.decompress(r.body) == HTML

    r = srv.get("/page.html", "HEAD", headers=[gz])
    assert (r.status, r.header("content-encoding")) == (200, None)
    assert r.header("content-length") == str(len(HTML))

    srv.quit()
    lines = (prefix / "logs" / "ratio.log").read_text().splitlines()
    ratios = dict(reversed([tuple(l.split(" ", 1)) for l in lines]))
    assert re.fullmatch(r"\d+\.\d\d", ratios["/page.html"]), lines
    assert float(ratios["/page.html"]) > 3
    assert ratios["/pic.png"] == "-" and ratios["/short.html"] == "-"


def test_gzip_configuration_errors(run_tarvo, prefix):
    cases = [
        ("gzip_window 3k;", "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k"),
        ("gzip_hash 100;", "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k"),
        ("gzip_comp_level 0;", "value must be between 1 and 9"),
        ("gzip_comp_level 10;", "value must be between 1 and 9"),
        ("gzip maybe;", "invalid value"),
        ("gunzip_buffers 4;", "invalid number of arguments"),
    ]
    for conf, message in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {conf} }} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        assert r.returncode == 1, conf
        assert message in r.stderr.decode(), (conf, r.stderr)

    write_conf(prefix, "events {}\nhttp { gzip_types text/css *; "
               "gzip_window 512; gzip_hash 128k; gzip_buffers 4 8k; "
               "server { listen 127.0.0.1:1; } }\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr


def big_body(path):
    """A compressible file of 50 MB that still gives a large gzip stream."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        block = b"".join(b"%08d %s\n" % (i, b"abcdefgh"[i % 8:])
                         for i in range(65536))
        written = 0
        n = 0
        while written < BIG_LINES:
            chunk = block.replace(b"abc", b"%03d" % (n % 1000))
            chunk = chunk[: BIG_LINES - written]
            f.write(chunk)
            digest.update(chunk)
            written += len(chunk)
            n += 1
    return digest.hexdigest()


@pytest.mark.parametrize("method", METHODS)
def test_gzip_large_file_to_slow_readers(server, site, method, tmp_path):
    want = big_body(site / "big.html")
    srv = server(method, "gzip on; gzip_comp_level 1;\n"
                         "location /v10/ { alias html/; gzip_http_version 1.0; }")

    # HTTP/1.1, chunked, read in small pieces with pauses at first, so
    # that the server meets a full socket many times
    with connect(srv.port, timeout=60) as s:
        s.sendall(b"GET /big.html HTTP/1.1\r\nHost: x\r\n"
                  b"Accept-Encoding: gzip\r\nConnection: close\r\n\r\n")
        data = b""
        for _ in range(100):
            time.sleep(0.01)
            chunk = s.recv(8192)
            assert chunk, "closed early"
            data += chunk
        data += read_to_end(s, timeout=120)
    r = parse(data)
    assert r.header("content-encoding") == "gzip"
    plain = gunzip_with_tool(dechunk(r.body))
    assert hashlib.sha256(plain).hexdigest() == want

    # HTTP/1.0: the end of the body is the end of the connection
    with connect(srv.port, timeout=60) as s:
        s.sendall(b"GET /v10/big.html HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n")
        r = parse(read_to_end(s, timeout=120))
    assert hashlib.sha256(gunzip_with_tool(r.body)).hexdigest() == want


@pytest.mark.parametrize("method", METHODS)
def test_gzip_large_file_over_http2(tarvo_bin, prefix, tarvo_env, site, method,
                                    tmp_path):
    want = big_body(site / "big.html")
    port = free_port()
    write_conf(prefix, f"worker_processes 1;\nerror_log logs/error.log info;\n"
               f"events {{ use {method}; }}\nhttp {{ include mime.types;\n"
               f" server {{ listen 127.0.0.1:{port}; http2 on; root html;"
               f" gzip on; }} }}\n")
    srv = Server.__new__(Server)
    srv.bin, srv.prefix, srv.env, srv.port = tarvo_bin, prefix, tarvo_env, port
    srv.popen = subprocess.Popen(
        [tarvo_bin, "-p", f"{prefix}/"], cwd=str(prefix), env=tarvo_env,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_until(lambda: can_connect(port), 10), srv.log()
        out = tmp_path / "big.gz"
        r = subprocess.run(
            [need("curl", "curl"), "-s", "--http2-prior-knowledge", "-m", "120",
             "--limit-rate", "20M", "-H", "Accept-Encoding: gzip",
             "-D", str(tmp_path / "head"), "-o", str(out),
             f"http://127.0.0.1:{port}/big.html"], timeout=150)
        assert r.returncode == 0
        head = (tmp_path / "head").read_text().lower()
        assert "content-encoding: gzip" in head and "content-length" not in head
        plain = gunzip_with_tool(out.read_bytes())
        assert hashlib.sha256(plain).hexdigest() == want
        assert srv.quit() == 0
    finally:
        srv.kill()
    assert not re.search(r"\[(alert|crit|emerg)\]", srv.log()), srv.log()


@pytest.mark.parametrize("method", METHODS)
def test_byte_ranges(server, site, method):
    srv = server(method, "location /two/ { alias html/; max_ranges 2; }\n"
                         "location /none/ { alias html/; max_ranges 0; }")

    # range, status, Content-Range, body
    cases = [
        ("bytes=0-0", 206, "bytes 0-0/10", b"0"),
        ("bytes=-3", 206, "bytes 7-9/10", b"789"),
        ("bytes=-20", 206, "bytes 0-9/10", b"0123456789"),
        ("bytes=5-", 206, "bytes 5-9/10", b"56789"),
        ("bytes=5-100", 206, "bytes 5-9/10", b"56789"),
        ("BYTES= 2 - 3 ", 206, "bytes 2-3/10", b"23"),
        ("bytes=20-30", 416, "bytes */10", None),
        ("bytes=-0", 416, "bytes */10", None),
        ("bytes=abc", 416, "bytes */10", None),
        ("bytes=1-2x", 416, "bytes */10", None),
        ("bytes=3-1", 416, "bytes */10", None),
        ("bytes=99999999999999999999-", 416, "bytes */10", None),
        ("bytes=0-9,0-9", 200, None, b"0123456789"),
        ("items=0-1", 200, None, b"0123456789"),
        ("bytes=", 200, None, b"0123456789"),
    ]
    for value, status, content_range, body in cases:
        r = srv.get("/ten.txt", headers=[f"Range: {value}"])
        assert r.status == status, value
        assert r.header("content-range") == content_range, value
        if body is not None:
            assert r.body == body, value
            assert r.header("content-length") == str(len(body)), value
        if status == 200:
            assert r.header("accept-ranges") == "bytes", value

    r = srv.get("/empty.txt", headers=["Range: bytes=0-"])
    assert (r.status, r.body) == (200, b"")

    # If-Range: only this very entity gets a part
    mtime = os.stat(site / "ten.txt").st_mtime
    tag = '"%x-%x"' % (int(mtime), 10)
    for if_range, status in [(http_date(mtime), 206),
                             (http_date(mtime + 1), 200),
                             (http_date(mtime - 1), 200),
                             (tag, 206), ("W/" + tag, 200), ('"other"', 200),
                             ("garbage", 200)]:
        r = srv.get("/ten.txt", headers=["Range: bytes=1-2", f"If-Range: {if_range}"])
        assert r.status == status, if_range

    # the limit on parts, and max_ranges 0 turning ranges off
    r = srv.get("/two/ten.txt", headers=["Range: bytes=0-1,4-5"])
    assert r.status == 206
    r = srv.get("/two/ten.txt", headers=["Range: bytes=0-1,4-5,7-8"])
    assert (r.status, r.body) == (200, b"0123456789")
    r = srv.get("/none/ten.txt", headers=["Range: bytes=0-1"])
    assert (r.status, r.header("accept-ranges")) == (200, None)

    # many tiny parts cost more than the whole file: served whole
    r = srv.get("/page.html", headers=["Range: bytes=" + ",".join(
        f"{i}-{i}" for i in range(0, 200, 2))])
    assert (r.status, len(r.body)) == (200, len(HTML))


@pytest.mark.parametrize("method", METHODS)
def test_multipart_ranges(server, site, method):
    srv = server(method, "")
    r = srv.get("/ten.txt", headers=["Range: bytes=0-1,4-5"])
    assert r.status == 206
    ctype = r.header("content-type")
    assert re.fullmatch(r"multipart/byteranges; boundary=\d{11}", ctype), ctype
    assert r.header("content-length") == str(len(r.body))

    msg = email.message_from_bytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + r.body,
        policy=email.policy.HTTP)
    parts = [(p["Content-Type"], p["Content-Range"], p.get_payload(decode=True))
             for p in msg.iter_parts()]
    assert parts == [("text/plain", "bytes 0-1/10", b"01"),
                     ("text/plain", "bytes 4-5/10", b"45")]
    assert r.body.endswith(b"--" + ctype.split("=")[1].encode() + b"--\r\n")


def test_gzip_withdraws_ranges(server, site):
    srv = server("poll", "gzip on;")
    r = srv.get("/page.html", headers=["Accept-Encoding: gzip", "Range: bytes=0-9"])
    assert (r.status, r.header("content-range")) == (200, None)
    assert r.header("accept-ranges") is None
    assert gzip.decompress(dechunk(r.body)) == HTML


@pytest.mark.parametrize("method", METHODS)
def test_conditional_requests(server, site, method):
    srv = server(method, "location /before/ { alias html/; if_modified_since before; }\n"
                         "location /off/ { alias html/; if_modified_since off; }\n"
                         "location /gz/ { alias html/; gzip on; }")
    mtime = int(os.stat(site / "ten.txt").st_mtime)
    tag = '"%x-%x"' % (mtime, 10)
    same, later, earlier = http_date(mtime), http_date(mtime + 1), http_date(mtime - 1)

    # location, headers, status
    cases = [
        ("", [f"If-Modified-Since: {same}"], 304),
        ("", [f"If-Modified-Since: {later}"], 200),
        ("/before", [f"If-Modified-Since: {later}"], 304),
        ("/before", [f"If-Modified-Since: {earlier}"], 200),
        ("", [f"If-Modified-Since: {earlier}"], 200),
        ("/off", [f"If-Modified-Since: {same}"], 200),
        ("", ["If-Modified-Since: garbage"], 200),
        ("", ["If-None-Match: *"], 304),
        ("", [f"If-None-Match: {tag}"], 304),
        ("", [f"If-None-Match: W/{tag}"], 304),
        ("", [f'If-None-Match: "x", {tag}'], 304),
        ("", [f'If-None-Match: {tag[:-2]}"'], 200),
        ("", [f"If-Modified-Since: {same}", 'If-None-Match: "x"'], 200),
        ("", [f"If-Modified-Since: {same}", f"If-None-Match: {tag}"], 304),
        ("", ["If-Match: *"], 200),
        ("", [f"If-Match: {tag}"], 200),
        ("", [f"If-Match: W/{tag}"], 412),
        ("", ['If-Match: "x"'], 412),
        ("", [f"If-Unmodified-Since: {earlier}"], 412),
        ("", [f"If-Unmodified-Since: {same}"], 200),
        ("", ["If-Unmodified-Since: garbage"], 412),
        # validators are judged on the file, before gzip weakens its tag
        ("/gz", ["Accept-Encoding: gzip", f"If-Match: {tag}"], 200),
        ("/gz", ["Accept-Encoding: gzip", f"If-None-Match: {tag}"], 304),
    ]
    for loc, headers, status in cases:
        r = srv.get(f"{loc}/ten.txt", headers=headers)
        assert r.status == status, (loc, headers)
        if status == 304:
            assert r.body == b""
            for name in ("content-length", "content-type", "content-encoding"):
                assert r.header(name) is None, (loc, headers, name)

    # only 200 responses are judged
    r = srv.get("/missing.txt", headers=["If-None-Match: *"])
    assert r.status == 404
    r = srv.get("/ten.txt", headers=["If-None-Match: *", "Range: bytes=0-1"])
    assert r.status == 304


# a failed precondition answered by the built-in page, an error page and a
# named location; the two pages are larger than the socket buffers hold
PRECONDITION_PAGES = """
    http2 on;
    location /page/ { alias html/; }
    location /uri/ { alias html/; error_page 412 /large.bin; }
    location /named/ { alias html/; error_page 412 @large; }
    location @large { root html/at; }
    location = /large.bin { }
"""

PAGE_SIZE = 8 * 1024 * 1024


def content_length(head):
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    assert m, head
    return int(m.group(1))


@pytest.mark.parametrize("method", METHODS)
def test_failed_precondition_pages_arrive_whole(server, site, method,
                                                tmp_path):
    """The 412 replaces the file's response; its page reaches a slow reader
    whole, with the pipelined request after it answered, and ends its
    HTTP/2 stream normally."""
    large = os.urandom(1024) * (PAGE_SIZE // 1024)
    (site / "large.bin").write_bytes(large)
    (site / "at" / "named").mkdir(parents=True)
    (site / "at" / "named" / "ten.txt").write_bytes(large)
    srv = server(method, PRECONDITION_PAGES)
    earlier = http_date(int(os.stat(site / "ten.txt").st_mtime) - 1)

    # location, the failing condition, the page it answers with
    cases = [
        (loc, cond, large if loc != "page" else None)
        for loc in ("page", "uri", "named")
        for cond in ('If-Match: "x"', f"If-Unmodified-Since: {earlier}")
    ]
    for loc, cond, page in cases:
        target = f"/{loc}/ten.txt"
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", srv.port))
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{cond}\r\n\r\n"
                      "GET /ten.txt HTTP/1.1\r\nHost: x\r\n"
                      "Connection: close\r\n\r\n".encode())
            time.sleep(1)
            data = read_to_end(s, 60)
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 412 "), (loc, cond, head)
        n = content_length(head)
        body, rest = rest[:n], rest[n:]
        assert len(body) == n, (loc, cond, n, len(body))
        if page is None:
            assert b"412 Precondition Failed" in body, body
        else:
            assert body == page, (loc, cond)
        second = parse(rest)
        assert (second.status, second.body) == (200, b"0123456789"), \
            (loc, cond, rest[:200])

        out = tmp_path / "page"
        r = subprocess.run(
            [need("curl", "curl"), "-s", "--http2-prior-knowledge", "-m", "60",
             "-H", cond, "-D", str(tmp_path / "head"), "-o", str(out),
             f"http://127.0.0.1:{srv.port}{target}"], timeout=90)
        assert r.returncode == 0, (loc, cond, r.returncode)
        head = (tmp_path / "head").read_bytes()
        assert head.startswith(b"HTTP/2 412"), (loc, cond, head)
        assert out.stat().st_size == content_length(head), (loc, cond)
        assert page is None or out.read_bytes() == page, (loc, cond)


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_for_clients_without_gzip(server, site, method):
    srv = server(method, "location /z/ { gzip_static always; gunzip on; }\n"
                         "location /g2/ { alias html/z/; gzip_static always; "
                         "gunzip on; gunzip_buffers 2 1k; }")
    for target in ("/z/doc.html", "/g2/doc.html"):
        r = srv.get(target)
        assert r.status == 200
        assert r.header("content-encoding") is None
        assert r.header("content-length") is None
        assert r.header("vary") is None
        assert dechunk(r.body) == HTML, target

        r = srv.get(target, headers=["Accept-Encoding: gzip"])
        assert r.header("content-encoding") == "gzip"
        assert gzip.decompress(r.body) == HTML

    r = srv.get("/z/doc.html", version="1.0")
    assert r.body == HTML


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_in_an_include_over_http2(server, site, method, tmp_path):
    # the included answer is inflated through two small buffers that the
    # stream's window holds back: the page waits for all of it
    plain = b"".join(b"%07d some text that compresses\n" % i for i in range(9000))
    (site / "z" / "long.html").write_bytes(b"never served as is")
    (site / "z" / "long.html.gz").write_bytes(gzip.compress(plain))
    (site / "page.shtml").write_bytes(b'A<!--# include virtual="/g2/long.html" -->B\n')
    srv = server(method, "http2 on;\n"
                         "location = /page.shtml { ssi on; }\n"
                         "location /g2/ { alias html/z/; gzip_static always; "
                         "gunzip on; gunzip_buffers 2 4k; }")
    out = tmp_path / "page"
    r = subprocess.run(
        [need("curl", "curl"), "-s", "--http2-prior-knowledge", "-m", "60",
         "-o", str(out), f"http://127.0.0.1:{srv.port}/page.shtml"], timeout=90)
    assert r.returncode == 0
    assert out.read_bytes() == b"A" + plain + b"B\n"


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_backend_answers(server, site, memcached, method):
    mc = memcached()
    first, second = HTML[:5000], HTML[5000:]
    members = gzip.compress(first) + gzip.compress(second)
    mc_set(mc, "/two", members, flags=2)
    mc_set(mc, "/cut", gzip.compress(HTML)[:-20], flags=2)
    mc_set(mc, "/junk", b"\x1f\x8b\x08\x00" + b"not deflate data" * 10, flags=2)
    mc_set(mc, "/after", members + b"trailing garbage", flags=2)

    srv = server(method, f"""
        location / {{ set $memcached_key $uri; memcached_pass 127.0.0.1:{mc};
                     memcached_gzip_flag 2; default_type text/html; gunzip on; }}""")

    r = srv.get("/two")
    assert (r.status, r.header("content-encoding")) == (200, None)
    assert dechunk(r.body) == HTML

    r = srv.get("/two", headers=["Accept-Encoding: gzip"])
    assert (r.header("content-encoding"), r.body) == ("gzip", members)

    # broken streams end the response early, never with a wrong whole body
    for key, message in [("/cut", "inflate() returned -5 on response end"),
                         ("/junk", "inflate() failed: "),
                         ("/after", "inflate() failed: ")]:
        data = srv.raw(f"GET {key} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), timeout=10)
        assert not data.endswith(b"\r\n0\r\n\r\n"), key
        assert wait_until(lambda: message in srv.log(), 5), (key, srv.log())


def answer_in_writes(head, parts, pause=0.01):
    """A backend handler: after the request, the header and then the body in
    the given writes, a pause before each, then the end of the connection."""

    def handle(backend, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        backend.received.append(c.recv(4096))
        c.sendall(head)
        for p in parts:
            time.sleep(pause)
            c.sendall(p)
        c.close()

    return handle


# backend status line and headers (Content-Encoding: gzip is added), request
# method and headers, the status the client must get
GUNZIP_NO_BODY = [
    (b"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n", "GET",
     ['If-None-Match: "e"'], 304),
    (b"HTTP/1.1 204 No Content\r\n", "GET", [], 204),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n",
     "GET", [], 200),
    # the answer to a HEAD announces a body that it does not carry
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 30\r\n",
     "HEAD", [], 200),
]


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_backend_answers_without_body(server, site, backends, method):
    body = ""
    for i, (head, _, _, _) in enumerate(GUNZIP_NO_BODY):
        b = backends(answer_and_close(
            head + b"Content-Encoding: gzip\r\nConnection: close\r\n\r\n"))
        body += (f"location /{i}/ {{ proxy_pass http://127.0.0.1:{b.port};"
                 f" gunzip on; }}\n")
    srv = server(method, body)

    for i, (head, verb, headers, status) in enumerate(GUNZIP_NO_BODY):
        data = srv.raw(f"{verb} /{i}/x HTTP/1.1\r\nHost: x\r\n".encode() +
                       "".join(h + "\r\n" for h in headers).encode() +
                       b"Connection: close\r\n\r\n")
        assert data.startswith(b"HTTP/1.1 %d " % status), (head, verb, data)
        assert parse(data).body == b"", (head, verb)
    assert "inflate()" not in srv.log(), srv.log()


@pytest.mark.parametrize("method", METHODS)
def test_gzip_no_buffer_streams_backend_answer(server, site, backends, method):
    # a page that compresses well, in writes that zlib keeps to itself
    # at first
    b = backends(answer_in_writes(
        b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n",
        [HTML[i:i + 3000] for i in range(0, len(HTML), 3000)]))
    srv = server(method, f"location / {{ proxy_pass http://127.0.0.1:{b.port};"
                         " gzip on; gzip_no_buffer on; }")
    r = srv.get("/page", headers=["Accept-Encoding: gzip"])
    assert (r.status, r.header("content-encoding")) == (200, "gzip")
    assert r.body.endswith(b"\r\n0\r\n\r\n"), r.body
    assert gzip.decompress(dechunk(r.body)) == HTML


# windows-1251 text: "\xc0" is U+0410 in UTF-8
CP1251 = b"<p>" + b"\xc0bc " * 1000 + b"</p>\n"


@pytest.mark.parametrize("method", METHODS)
def test_gunzip_small_buffers_into_recoding(server, site, backends, method):
    # the recoded output is larger than the one inflated buffer it comes
    # from, so the inflating must wait for it to be sent
    (site / "z" / "cp.html.gz").write_bytes(gzip.compress(CP1251))
    b = backends(answer_in_writes(
        b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
        b"Content-Encoding: gzip\r\n\r\n", [gzip.compress(CP1251)]))
    recode = ("gunzip on; gunzip_buffers 1 1k;"
              " source_charset windows-1251; charset utf-8;")
    srv = server(method,
                 f"location /p/ {{ proxy_pass http://127.0.0.1:{b.port}; {recode} }}\n"
                 f"location /z/ {{ gzip_static always; {recode} }}\n",
                 http="charset_map windows-1251 utf-8 { C0 D090; }\n")
    want = CP1251.replace(b"\xc0", "\u0410".encode())
    for target in ("/p/page", "/z/cp.html"):
        data = srv.raw(f"GET {target} HTTP/1.1\r\nHost: x\r\n"
                       "Connection: close\r\n\r\n".encode())
        assert data.startswith(b"HTTP/1.1 200 "), (target, data)
        r = parse(data)
        assert r.header("content-type") == "text/html; charset=utf-8", target
        assert dechunk(r.body) == want, target


@pytest.mark.parametrize("method", METHODS)
def test_gzip_connection_cases(server, site, method):
    # hexadecimal noise: compresses to about half, so it fills sockets
    text = os.urandom(6 * 1024 * 1024).hex().encode()
    (site / "noise.html").write_bytes(text)
    srv = server(method, "gzip on; send_timeout 1s;")
    gz = b"Accept-Encoding: gzip\r\n"

    # a client that never reads holds no one else up and times out
    stuck = srv.connect()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        stuck.sendall(b"GET /noise.html HTTP/1.1\r\nHost: a\r\n" + gz + b"\r\n")
        r = srv.get("/page.html", headers=["Accept-Encoding: gzip"])
        assert gzip.decompress(dechunk(r.body)) == HTML
        assert wait_until(lambda: "client timed out" in srv.log(), 10), \
            srv.log()[-2000:]
    finally:
        stuck.close()

    # a half-closed client still gets a whole small answer
    with srv.connect() as s:
        s.sendall(b"GET /page.html HTTP/1.1\r\nHost: a\r\n" + gz + b"\r\n")
        s.shutdown(socket.SHUT_WR)
        r = parse(read_to_end(s))
    assert gzip.decompress(dechunk(r.body)) == HTML

    # a quit while compressed answers are being sent lets them finish
    results, received = [], [0] * 3

    def client(n):
        try:
            with srv.connect(timeout=20) as s:
                s.sendall(b"GET /noise.html HTTP/1.1\r\nHost: a\r\n" + gz +
                          b"Connection: close\r\n\r\n")
                got, deadline = b"", time.monotonic() + 60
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

    threads = [threading.Thread(target=client, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: all(received), 10)
        assert srv.quit() == 0
    finally:
        for t in threads:
            t.join(timeout=70)
    assert not any(t.is_alive() for t in threads)
    for got in results:
        assert isinstance(got, bytes), got
        assert gzip.decompress(dechunk(parse(got).body)) == text
