"""The filters that rewrite response text: the substitution filter and the
addition filter, over static files and over a backend whose answer comes
in pieces (the test backend module), under every event method."""

import os
import socket
import subprocess
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, connect, free_port, read_head, start_server
from test_http_upstream import FakeBackend  # noqa: F401


def library():
    libdir = os.environ.get("TARVO_TEST_LIBDIR")
    if not libdir:
        pytest.fail("TARVO_TEST_LIBDIR must name the folder of the test libraries")
    path = os.path.join(libdir, "trv_test_backend.so")
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built")
    return "C:" + path


def conf(method, port, body, http=""):
    return (
        f"load_module {library()};\n"
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  types { text/html html; text/plain txt; }\n"
        f"{http}"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        "  root html;\n"
        f"{body}"
        " }\n"
        "}\n"
    )


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, body, files, http=""):
        for name, data in files.items():
            path = prefix / "html" / name.lstrip("/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        started.append(t)
        return t, port

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


def get(port, target, method="GET", timeout=10.0):
    """One HTTP/1.0 request: status, header dict (lower-case names), body."""
    with connect(port, timeout=timeout) as s:
        s.sendall(f"{method} {target} HTTP/1.0\r\nHost: t\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def answer_in_pieces(parts, ctype=b"text/html", status=b"200 OK", delay=0):
    """A backend handler: after the request, a header and then the body in
    the given pieces, each its own send with TCP_NODELAY; with a delay, a
    pause before each piece and before the close makes every piece a read
    of its own."""

    def handle(backend, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = read_head(c)
        if data is None:
            return
        c.sendall(b"HTTP/1.0 " + status + b"\r\nContent-Type: " + ctype + b"\r\n\r\n")
        for p in parts:
            time.sleep(delay)
            c.sendall(p)
        time.sleep(delay)
        c.close()

    return handle


@pytest.fixture
def pieces():
    made = []

    def make(parts, ctype=b"text/html", status=b"200 OK", delay=0):
        b = FakeBackend(answer_in_pieces(parts, ctype, status, delay))
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


PAGE = b"<p>Hello world, HELLO again, hello.</p>\n"


@pytest.mark.parametrize("method", METHODS)
def test_sub_filter_replaces_across_cases_and_buffers(serve, pieces, method):
    split = pieces([b"<p>say hel", b"Lo and HELLO", b" bye</p>"])
    body = (
        "  location /once/ { sub_filter Hello Bye; alias html/; }\n"
        "  location /all/ { sub_filter Hello Bye; sub_filter_once off; alias html/; }\n"
        "  location /two/ { sub_filter ab X; sub_filter abc Y; sub_filter_once off;"
        " alias html/; }\n"
        "  location /cut/ { sub_filter ', ' ''; sub_filter_once off; alias html/; }\n"
        "  location /plain/ { sub_filter Hello Bye; alias html/; }\n"
        "  location /var/ { sub_filter $arg_s [$arg_r]; sub_filter_once off;"
        " alias html/; }\n"
        "  location /keep/ { sub_filter Hello Bye; sub_filter_last_modified on;"
        " alias html/; }\n"
        f"  location /split/ {{ sub_filter hello Bye; sub_filter_once off;"
        f" test_backend_pass 127.0.0.1:{split.port}; }}\n"
    )
    t, port = serve(method, body, {"p.html": PAGE, "t.txt": PAGE,
                                   "abc.html": b"abc ab abd\n"})

    cases = [
        ("/once/p.html", b"<p>Bye world, HELLO again, hello.</p>\n"),
        ("/all/p.html", b"<p>Bye world, Bye again, Bye.</p>\n"),
        # equal bytes at the sort position keep the configuration order
        ("/two/abc.html", b"Xc X Xd\n"),
        ("/cut/p.html", b"<p>Hello worldHELLO againhello.</p>\n"),
        ("/plain/t.txt", PAGE),  # not a processed type
        ("/var/p.html?s=world&r=earth", b"<p>Hello [earth], HELLO again, hello.</p>\n"),
        ("/var/p.html?r=earth", PAGE),  # the search string is empty: ignored
        ("/split/x", b"<p>say Bye and Bye bye</p>"),
    ]
    for target, want in cases:
        status, headers, got = get(port, target)
        assert status == 200, target
        assert got == want, target
        if target.endswith(".html"):
            assert "content-length" not in headers, target
            assert "last-modified" not in headers and "etag" not in headers, target

    status, headers, got = get(port, "/plain/t.txt")
    assert headers["content-length"] == str(len(PAGE))
    status, headers, got = get(port, "/keep/p.html")
    assert "last-modified" in headers and headers["etag"].startswith('W/"')


# text, what it becomes under SUB_TAIL: a short string at the very end of
# the body that a longer one begins there
SUB_TAIL_CASES = [
    (b"banana", b"bZnZnZ"),
    (b"<p>x</p>\nvia", b"<p>x</p>\nviZ"),
    (b"ab a", b"- Z"),
    (b"a", b"Z"),
    (b"hello wor", b"hello w0"),       # the longer string starts earlier
    (b"nab", b"n-"),
]

SUB_TAIL = ('sub_filter "ab" "-"; sub_filter "a" "Z"; sub_filter "world" "W";'
            ' sub_filter "or" "0"; sub_filter_once off;')


def check_body_ends(serve, pieces, method, cases, conf, http=""):
    """Each text served from a file, from a backend in two writes cut
    before its last byte (which the end of the data follows as a buffer of
    its own), and followed by one more byte, under the filters of conf:
    the end of the data decides nothing that more text would decide
    otherwise."""
    files, body = {}, ""
    for i, (text, _) in enumerate(cases):
        files[f"end/{i}.html"] = text
        files[f"end/{i}more.html"] = text + b"."
        b = pieces([text[:-1], text[-1:]])
        body += f"  location /split{i} {{ {conf} test_backend_pass 127.0.0.1:{b.port}; }}\n"
    body += f"  location /end/ {{ {conf} }}\n"
    t, port = serve(method, body, files, http=http)

    for i, (text, want) in enumerate(cases):
        for target in (f"/end/{i}.html", f"/split{i}"):
            status, headers, got = get(port, target)
            assert (status, got) == (200, want), (target, text)
        status, headers, got = get(port, f"/end/{i}more.html")
        assert got == want + b".", text


@pytest.mark.parametrize("method", METHODS)
def test_sub_filter_strings_cut_by_the_end_of_the_body(serve, pieces, method):
    check_body_ends(serve, pieces, method, SUB_TAIL_CASES, SUB_TAIL)


def test_sub_filter_configuration_errors(run_tarvo, prefix):
    cases = [
        ("sub_filter '' x;", "empty search pattern"),
        ("".join(f"sub_filter s{i} x;" for i in range(256)),
         "number of search patterns exceeds 255"),
    ]
    for line, message in cases:
        write_conf(prefix, "events {} http { server { location / { %s } } }\n" % line)
        r = run_tarvo("-t")
        assert r.returncode != 0
        assert message in r.stderr.decode(), r.stderr

    write_conf(prefix, "events {} http { server { location / { %s } } }\n"
               % "".join(f"sub_filter s{i} x;" for i in range(255)))
    r = run_tarvo("-t")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("method", METHODS)
def test_addition_surrounds_the_page(serve, method):
    body = (
        "  location / { add_before_body /before.html; add_after_body /after.html; }\n"
        "  location /after-only/ { add_after_body /after.html; alias html/; }\n"
    )
    t, port = serve(method, body, {"page.html": b"PAGE\n", "before.html": b"BEFORE\n",
                                   "after.html": b"AFTER\n", "t.txt": b"TEXT\n"})

    status, headers, got = get(port, "/page.html")
    assert status == 200
    assert got == b"BEFORE\nPAGE\nAFTER\n"
    assert "content-length" not in headers
    assert headers["etag"].startswith('W/"')
    assert "accept-ranges" not in headers

    status, headers, got = get(port, "/after-only/page.html")
    assert got == b"PAGE\nAFTER\n"

    # over HTTP/1.1 the chunked framing ends after the after-body output
    with connect(port) as s:
        s.sendall(b"GET /page.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.endswith(b"AFTER\n\r\n0\r\n\r\n"), data

    # a 404, another type and a HEAD are left alone
    status, headers, got = get(port, "/missing.html")
    assert status == 404 and b"BEFORE" not in got and b"AFTER" not in got
    status, headers, got = get(port, "/t.txt")
    assert got == b"TEXT\n" and headers["content-length"] == "5"
    status, headers, got = get(port, "/page.html", method="HEAD")
    assert status == 200 and got == b""


SSI_PAGE = (
    b'<html><!--#set var="who" value="\\"W\\" & $uri" -->'
    b'[<!--#echo var="who" -->]'
    b'[<!--#echo var="who" encoding="none" -->]'
    b'[<!--#echo var="nothing" -->]'
    b'[<!--#echo var="nothing" default="dflt" -->]'
    b'<!-- plain comment -->'
    b'[<!--#include virtual="part.html" -->]'
    b'<!--#include virtual="/s/part.html" set="body" -->'
    b'[<!--#echo var="body" -->]'
    b'<!--#if expr="$who = /^.W/" -->A<!--#elif expr="1" -->B'
    b'<!--#else -->C<!--#endif -->'
    b'<!--#if expr="$nothing" -->A<!--#elif expr="$who" -->B'
    b'<!--#else -->C<!--#endif -->'
    b'<!--#if expr="x = y" -->A<!--#else -->C<!--#endif -->'
    b'<!--#config timefmt="%s" -->[<!--#echo var="date_gmt" -->]'
    b'</html>'
)


def ssi_expected(date):
    return (
        b'<html>'
        b'[&quot;W&quot; &amp; /s/page.html]'
        b'["W" & /s/page.html]'
        b'[(none)]'
        b'[dflt]'
        b'<!-- plain comment -->'
        b'[PART]'
        b'[PART]'
        b'A'
        b'B'
        b'C'
        b'[' + date + b']'
        b'</html>'
    )


@pytest.mark.parametrize("method", METHODS)
def test_ssi_commands(serve, method):
    body = (
        "  location /s/ { ssi on; }\n"
        "  location /silent/ { ssi on; ssi_silent_errors on; alias html/s/; }\n"
        "  location /keep/ { ssi on; ssi_last_modified on; alias html/s/; }\n"
    )
    errors = (b"a<!--#if expr=\"1\" --><!--#if expr=\"1\" -->b<!--#endif -->c"
              b"<!--#bogus -->d<!--#echo nope=\"1\" -->e<!--#endif -->f")
    dates = (b'<!--#config timefmt="%j|%U|%W|%Z|%z" --><!--#echo var="date_local" -->'
             b'<!--#config timefmt="/%j|%Z" --><!--#echo var="date_gmt" -->')
    t, port = serve(method, body, {"s/page.html": SSI_PAGE, "s/part.html": b"PART",
                                   "s/err.html": errors, "s/dates.html": dates})

    # the conversions that read the day of the year and the zone
    def want():
        now = time.time()
        return (time.strftime("%j|%U|%W|%Z|%z", time.localtime(now)) +
                time.strftime("/%j|GMT", time.gmtime(now))).encode()
    before = want()
    status, headers, got = get(port, "/s/dates.html")
    assert status == 200 and got in (before, want()), got

    status, headers, got = get(port, "/s/page.html")
    assert status == 200
    date = got.rsplit(b"[", 1)[1].split(b"]")[0]
    assert date.isdigit() and abs(int(date) - int(__import__("time").time())) < 60
    assert got == ssi_expected(date), got
    for name in ("content-length", "last-modified", "etag", "accept-ranges"):
        assert name not in headers, name

    err = b"[an error occurred while processing the directive]"
    status, headers, got = get(port, "/s/err.html")
    # a nested if is refused; the endif after it closes the first; an
    # unknown command and an unknown parameter give the error text too
    assert got == b"a" + err + b"bc" + err + b"d" + err + b"e" + err + b"f", got
    status, headers, got = get(port, "/silent/err.html")
    assert got == b"abcdef", got
    assert "nested" not in t.log()
    assert 'the "if" command inside the "if" command' in t.log()
    assert 'invalid SSI command: "bogus"' in t.log()

    status, headers, got = get(port, "/keep/part.html")
    assert "last-modified" in headers and headers["etag"].startswith('W/"')


@pytest.mark.parametrize("method", METHODS)
def test_ssi_command_split_between_backend_writes(serve, pieces, method):
    text = b'ab<!--#echo var="x" default="D" -->cd<!-- x --><!-<!--#set var="v" value="1" -->e'
    want = b'abDcd<!-- x --><!-e'
    cuts = range(1, len(text))
    backends = {c: pieces([text[:c], text[c:]]) for c in cuts}
    body = "".join(
        f"  location /{c} {{ ssi on; test_backend_pass 127.0.0.1:{b.port};"
        f" }}\n" for c, b in backends.items())
    t, port = serve(method, body, {})
    for c in cuts:
        status, headers, got = get(port, f"/{c}")
        assert (status, got) == (200, want), c


def koi8r_map():
    """A charset_map block from koi8-r to utf-8, from Python's codec."""
    lines = []
    for b in range(0x80, 0x100):
        u = bytes([b]).decode("koi8_r").encode("utf-8")
        lines.append(f"    {b:02X} {u.hex().upper()};")
    return "  charset_map koi8-r utf-8 {\n" + "\n".join(lines) + "\n  }\n"


def iconv(data, src, dst):
    try:
        r = subprocess.run(["iconv", "-f", src, "-t", dst], input=data,
                           capture_output=True, timeout=10, check=True)
    except FileNotFoundError:
        pytest.fail("iconv is missing: install the Debian package libc-bin")
    return r.stdout


KOI8 = "Привет, мир! Съешь ещё этих мягких французских булок.\n".encode("koi8_r")


@pytest.mark.parametrize("method", METHODS)
def test_charset_recoding(serve, pieces, method):
    split = pieces([b"a\xff", b"\xfeb\xc1", b"\xff"])
    utf8 = "Привет € 𝄞 x\n".encode("utf-8")
    http = koi8r_map() + "  charset_map tiny utf-8 { C1 D0B1; }\n"
    body = (
        "  location /name/ { charset utf-8; alias html/; }\n"
        "  location /keep/ { charset utf-8; override_charset off; alias html/; }\n"
        "  location /moved/ { charset utf-8; return 302 /x; }\n"
        "  location /k2u/ { source_charset koi8-r; charset utf-8; alias html/; }\n"
        "  location /u2k/ { source_charset utf-8; charset koi8-r; alias html/; }\n"
        "  location /tiny/ { source_charset tiny; charset utf-8; alias html/; }\n"
        f"  location /split/ {{ source_charset tiny; charset utf-8;"
        f" test_backend_pass 127.0.0.1:{split.port}; }}\n"
    )
    t, port = serve(method, body, {"p.html": b"<p>x</p>", "i.gif": b"GIF89a",
                                   "k.html": KOI8, "u.html": utf8,
                                   "kl.html": b"a" * 1000 + KOI8,
                                   "ul.html": b"a" * 1000 + utf8,
                                   "hi.html": b"\xff\xfe", "mix.html": b"a\xc1\xff"},
                    http="  types { image/gif gif; }\n" + http)

    status, headers, got = get(port, "/name/p.html")
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert got == b"<p>x</p>"
    status, headers, got = get(port, "/name/i.gif")
    assert headers["content-type"] == "image/gif"
    status, headers, got = get(port, "/moved/")
    assert status == 302 and "charset" not in headers["content-type"]

    status, headers, got = get(port, "/k2u/k.html")
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert "content-length" not in headers
    assert got == iconv(KOI8, "koi8-r", "utf-8")
    # a long unchanged run before the first recoded byte
    status, headers, got = get(port, "/k2u/kl.html")
    assert got == iconv(b"a" * 1000 + KOI8, "koi8-r", "utf-8")
    status, headers, got = get(port, "/u2k/ul.html")
    assert got == b"a" * 1000 + "Привет ".encode("koi8_r") + b"&#8364; &#119070; x\n"
    # and back: the map serves both directions
    status, headers, got = get(port, "/u2k/u.html")
    assert headers["content-type"] == "text/html; charset=koi8-r"
    assert got == "Привет ".encode("koi8_r") + b"&#8364; &#119070; x\n"

    # an unmapped byte becomes "?" even in a buffer of nothing else
    for target, want in [("/tiny/hi.html", b"??"), ("/tiny/mix.html", "aб?".encode()),
                         ("/split/x", "a??bб?".encode())]:
        status, headers, got = get(port, target)
        assert got == want, target


@pytest.mark.parametrize("method", METHODS)
def test_charset_recoding_keeps_configured_text(serve, method):
    # a single-byte map that swaps two bytes: recoding the same bytes twice
    # gives them back, so a replacement recoded where it is configured
    # would alternate from one answer to the next
    http = "  charset_map koi8-r windows-1251 { 31 32; 32 31; }\n"
    body = ("  location / { source_charset koi8-r; charset windows-1251;"
            " sub_filter NAME 112; }\n")
    t, port = serve(method, body, {"p.html": b"<p>NAME 1</p>\n"}, http=http)
    for _ in range(3):
        status, headers, got = get(port, "/p.html")
        assert (status, got) == (200, b"<p>221 2</p>\n")


# UTF-8 text, what it becomes in "tiny" (only U+0431 is mapped): bytes at
# the end of the body that began a character and never finished it
UTF8_TAIL_CASES = [
    (b"abc\xe2A", b"abc?A"),               # a lead byte that nothing continues
    (b"<p>ok</p>\xf0\x9f\x98\n", b"<p>ok</p>?\n"),
    (b"x\xd0\xb1y\xd0", b"x\xc1y?"),       # a lead byte ends the body
    (b"\xd0\xb1\xe2\x82", b"\xc1?"),
    (b"x\xd0\xb1", b"x\xc1"),               # complete: cut between two writes
]


@pytest.mark.parametrize("method", METHODS)
def test_charset_from_utf8_at_the_end_of_the_body(serve, pieces, method):
    check_body_ends(serve, pieces, method, UTF8_TAIL_CASES,
                    "source_charset utf-8; charset tiny;",
                    http="  charset_map tiny utf-8 { C1 D0B1; }\n")


# bytes that are not UTF-8, what they become in "tiny": a byte that cannot
# begin a character is a '?' of its own, a lead byte takes the continuation
# bytes after it into its '?'
UTF8_STRAY_CASES = [
    (b"x\xc0\x80y", b"x??y"),
    (b"x\xbf\xa0\xacy", b"x???y"),
    (b"x\xf8\x80\x80y", b"x???y"),
    (b"x\xe2\x82y\xd0\xb1", b"x?y\xc1"),
    # one '?' covers no more bytes than the lead byte announces
    (b"x\xe0\x80\x80\x80y", b"x??y"),
    (b"x\xf4\x90\x80\x80\x80y", b"x??y"),
]


@pytest.mark.parametrize("method", METHODS)
def test_charset_from_utf8_stray_bytes_wherever_the_body_is_cut(
        serve, pieces, method):
    conf = "source_charset utf-8; charset tiny;"
    files, body, cuts = {}, "", []
    for i, (text, want) in enumerate(UTF8_STRAY_CASES):
        files[f"whole/{i}.html"] = text
        for at in range(1, len(text)):
            b = pieces([text[:at], text[at:]], delay=0.05)
            body += (f"  location = /cut{i}-{at} {{ {conf}"
                     f" test_backend_pass 127.0.0.1:{b.port}; }}\n")
            cuts.append((f"/cut{i}-{at}", want))
    body += f"  location /whole/ {{ {conf} }}\n"
    t, port = serve(method, body, files,
                    http="  charset_map tiny utf-8 { C1 D0B1; }\n")
    targets = [(f"/whole/{i}.html", want)
               for i, (_, want) in enumerate(UTF8_STRAY_CASES)] + cuts
    for target, want in targets:
        status, headers, got = get(port, target)
        assert (status, got) == (200, want), target


def test_charset_configuration_errors(run_tarvo, prefix):
    cases = [
        ("source_charset koi8-r; charset windows-1251;",
         'no "charset_map" between the charsets "koi8-r" and "windows-1251"'),
    ]
    maps = [
        ("charset_map a utf-8 { 80 F0908080; }", 'invalid value "F0908080"'),
        ("charset_map a b { 80 1FF; }", 'invalid value "1FF"'),
        ("charset_map a a { }", '"charset_map" between the same charsets'),
        ("charset_map utf-8 a { }", "should be given in the second column"),
        ("charset_map a b { } charset_map b a { }", 'duplicate "charset_map"'),
        ("charset_map a b { 80; }", "invalid parameters number"),
    ]
    for line, message in cases:
        write_conf(prefix, "events {} http { server { location / { %s } } }\n" % line)
        r = run_tarvo("-t")
        assert r.returncode != 0
        assert message in r.stderr.decode(), r.stderr
    for block, message in maps:
        write_conf(prefix, "events {} http { %s server { } }\n" % block)
        r = run_tarvo("-t")
        assert r.returncode != 0, block
        assert message in r.stderr.decode(), r.stderr


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


@pytest.mark.parametrize("method", METHODS)
def test_big_processed_page_half_close_slow_reader_and_quit(serve, run_tarvo, prefix,
                                                            method):
    unit = b'<!--#echo var="uri" -->' + b"y" * 4000 + b'<!--#include virtual="inc.html" -->'
    page = unit * 400
    want = (b"/big.html" + b"y" * 4000 + b"inc") * 400
    body = "  location / { ssi on; sub_filter INC inc; sub_filter_once off; }\n"
    end = b"y" * 400000 + b'<!--#include virtual="inc.html" -->'
    t, port = serve(method, body, {"big.html": page, "inc.html": b"INC", "end.html": end})

    # a client that half-closes after its request still gets the whole page
    with connect(port, timeout=30) as s:
        s.sendall(b"GET /big.html HTTP/1.0\r\nHost: t\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        assert read_all(s).partition(b"\r\n\r\n")[2] == want

    # an include that ends the page, to a client with a small window: the
    # page's end must still follow the included output
    with connect(port, timeout=30) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /end.html HTTP/1.0\r\nHost: t\r\n\r\n")
        assert read_all(s).partition(b"\r\n\r\n")[2] == b"y" * 400000 + b"inc"

    # a client that reads nothing until the server was told to quit
    with connect(port, timeout=30) as s:
        s.sendall(b"GET /big.html HTTP/1.0\r\nHost: t\r\n\r\n")
        assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
        assert read_all(s).partition(b"\r\n\r\n")[2] == want

    assert wait_until(lambda: t.popen.poll() is not None, 30), t.log()
