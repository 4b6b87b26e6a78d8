"""uwsgi and SCGI backends: Debian's uwsgi with its python3 plugin started
by the tests (its uwsgi, TLS and SCGI sockets) running a WSGI application
that prints its environment, and small fake servers that show the bytes
of the uwsgi packet and the SCGI netstring."""

import hashlib
import os
import shutil
import socket
import subprocess

import pytest

from conftest import self_signed, wait_until, write_conf
from http_server import METHODS, connect, start_listening, wait_closed
from test_http_fastcgi import exchange, get, serve  # noqa: F401
from test_http_upstream import backends  # noqa: F401

APP = """
import hashlib

def application(env, start_response):
    body = env['wsgi.input'].read()
    qs = env.get('QUERY_STRING', '')
    status = '200 OK'
    if qs.startswith('status='):
        status = qs[7:].replace('%20', ' ')
    out = ['%s=%s' % (k, v) for k, v in sorted(env.items()) if isinstance(v, str)]
    out.append('BODYLEN=%d' % len(body))
    out.append('MD5=' + hashlib.md5(body).hexdigest())
    data = ('\\n'.join(out) + '\\n').encode()
    start_response(status, [('Content-Type', 'text/plain'),
                            ('Content-Length', str(len(data)))])
    return [data]
"""


@pytest.fixture
def uwsgi(tmp_path):
    """Starts uwsgi with a uwsgi, a TLS and an SCGI socket on free loopback
    ports; returns the three ports."""
    binary = shutil.which("uwsgi")
    if binary is None:
        raise FileNotFoundError(2, "missing", "uwsgi")
    if not any(p.startswith("python3") for p in os.listdir("/usr/lib/uwsgi/plugins")):
        pytest.fail("uwsgi's python3 plugin is missing: install the Debian "
                    "package uwsgi-plugin-python3 (./test.sh installs it)")
    root = tmp_path / "uwsgi"
    root.mkdir()
    (root / "app.py").write_text(APP)
    self_signed(root / "k.pem", root / "c.pem")

    def launch(plain, tls, scgi):
        return subprocess.Popen(
            [binary, "--plugin", "python3",
             "--socket", f"127.0.0.1:{plain}",
             "--ssl-socket", f"127.0.0.1:{tls},{root}/c.pem,{root}/k.pem",
             "--scgi-socket", f"127.0.0.1:{scgi}",
             "--wsgi-file", str(root / "app.py"), "--master", "--processes", "1",
             "--die-on-term", "--disable-logging"],
            cwd=str(root), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(root / "log", "wb"), start_new_session=True)

    try:
        p, *ports = start_listening(launch, timeout=30, count=3)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{(root / 'log').read_text()}") from None
    try:
        yield ports
    finally:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.wait(timeout=10)


def env(body):
    return dict(l.split("=", 1) for l in body.decode().splitlines() if "=" in l)


WSGI = ("   {prefix}_param REQUEST_METHOD $request_method;\n"
        "   {prefix}_param QUERY_STRING $query_string;\n"
        "   {prefix}_param PATH_INFO $uri;\n"
        "   {prefix}_param SERVER_NAME t;\n"
        "   {prefix}_param SERVER_PORT 80;\n"
        "   {prefix}_param SERVER_PROTOCOL HTTP/1.1;\n")


def post(port, path, data, headers=""):
    return exchange(port, (f"POST {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                           f"{headers}Content-Length: {len(data)}\r\n\r\n").encode() + data)


@pytest.mark.parametrize("method", METHODS)
def test_uwsgi_application(serve, uwsgi, method):
    plain, tls, _ = uwsgi
    wsgi = WSGI.format(prefix="uwsgi")
    t, port = serve(method,
                    f"  location /p/ {{ uwsgi_pass uwsgi://127.0.0.1:{plain};\n{wsgi}"
                    "   uwsgi_param CONTENT_LENGTH $content_length if_not_empty; }\n"
                    f"  location /s/ {{ uwsgi_pass suwsgi://127.0.0.1:{tls};\n{wsgi} }}\n"
                    f"  location /u/ {{ uwsgi_pass 127.0.0.1:{plain};\n{wsgi}"
                    "   uwsgi_param CONTENT_LENGTH $content_length if_not_empty;\n"
                    "   uwsgi_buffering off; uwsgi_request_buffering off; }\n"
                    # the scheme of an evaluated address picks TLS, in any case
                    f"  location /v/ {{ set $up SUwsgi://127.0.0.1:{tls}; uwsgi_pass $up;\n{wsgi} }}\n"
                    f"  location /w/ {{ set $up 127.0.0.1:{plain}; uwsgi_pass $up;\n{wsgi} }}\n")

    status, head, body = get(port, "/p/x", "Cookie: a=1\r\nCookie: b=2\r\n")
    assert status == 200, (head, t.log())
    e = env(body)
    assert e["HTTP_HOST"] == "t"
    assert e["HTTP_COOKIE"] == "a=1; b=2"
    assert "CONTENT_LENGTH" not in e

    data = os.urandom(1234)
    for path in ("/p/x", "/u/x"):
        status, head, body = post(port, path, data)
        assert status == 200, (path, head, t.log())
        e = env(body)
        assert (e["BODYLEN"], e["MD5"]) == ("1234", hashlib.md5(data).hexdigest()), path

    status, head, _ = get(port, "/p/x?status=404%20Not%20Found")
    assert head.startswith("HTTP/1.1 404 Not Found\r\n"), head

    for path in ("/s/x", "/v/x", "/w/x"):
        status, head, body = get(port, path)
        assert status == 200, (path, head, t.log())
        assert env(body)["HTTP_HOST"] == "t"


@pytest.mark.parametrize("method", METHODS)
def test_scgi_application(serve, uwsgi, method):
    _, _, scgi = uwsgi
    wsgi = WSGI.format(prefix="scgi")
    t, port = serve(method,
                    f"  location /a/ {{ scgi_pass 127.0.0.1:{scgi};\n{wsgi} }}\n"
                    f"  location /n/ {{ scgi_pass 127.0.0.1:{scgi};\n{wsgi}"
                    "   scgi_pass_request_body off; }\n")
    data = os.urandom(1234)
    status, head, body = post(port, "/a/x", data, "Cookie: a=1\r\nCookie: b=2\r\n")
    assert status == 200, (head, t.log())
    e = env(body)
    assert (e["CONTENT_LENGTH"], e["BODYLEN"]) == ("1234", "1234")
    assert e["MD5"] == hashlib.md5(data).hexdigest()
    assert (e["HTTP_HOST"], e["HTTP_COOKIE"]) == ("t", "a=1; b=2")

    # without the body the backend is told of none, and answers at once
    status, head, body = post(port, "/n/x", data)
    assert status == 200, (head, t.log())
    e = env(body)
    assert (e["CONTENT_LENGTH"], e["BODYLEN"]) == ("0", "0")

    status, head, _ = get(port, "/a/x?status=404%20Not%20Found")
    assert status == 404


def capture(reply):
    """A fake server that keeps what it received and answers when the
    request's announced body is in."""
    def handle(backend, c):
        data = b""
        while True:
            chunk = c.recv(65536)
            data += chunk
            if not chunk or backend.complete(data):
                break
        backend.received.append(data)
        c.sendall(reply)
        c.close()
    return handle


def uwsgi_packet_complete(body):
    """The packet and a body of the given size are in."""
    def complete(data):
        return len(data) >= 4 and len(data) >= 4 + (data[1] | data[2] << 8) + body
    return complete


def scgi_complete(data):
    n, sep, rest = data.partition(b":")
    if not sep or not n.isdigit():
        return False
    head = rest[:int(n)]
    body = rest[int(n) + 1:]
    if len(rest) < int(n) + 1:
        return False
    fields = head.split(b"\0")
    return len(body) >= int(fields[1])


def test_uwsgi_packet_and_answers(serve, backends):
    made = []
    for i, reply in enumerate((b"Status: 404\r\nX-A: 1\r\n\r\n",
                  b"HTTP/1.1 201 Made Here\r\nContent-Length: 2\r\n\r\nok",
                  b"Location: /else\r\n\r\n",
                  b"Status: nope\r\n\r\n")):
        b = backends(capture(reply))
        b.complete = uwsgi_packet_complete(5 if i == 0 else 0)
        made.append(b)
    body = "".join(
        f"  location /{i}/ {{ uwsgi_pass 127.0.0.1:{b.port}; uwsgi_modifier1 5;"
        f" uwsgi_modifier2 9; uwsgi_param X_NAME value; uwsgi_string ZZ; }}\n"
        for i, b in enumerate(made))
    t, port = serve("poll", body)

    status, head, _ = post(port, "/0/", b"hello")
    assert head.startswith("HTTP/1.1 404 Not Found\r\n") and "X-A: 1" in head, head
    raw = made[0].received[0]
    size = raw[1] | raw[2] << 8
    assert (raw[0], raw[3]) == (5, 9)
    assert raw[4 + size:] == b"hello"
    block = raw[4:4 + size]
    assert block.startswith(b"\x06\x00X_NAME\x05\x00value")
    assert block.endswith(b"ZZ")
    assert b"\x09\x00HTTP_HOST\x01\x00t" in block

    status, head, body = get(port, "/1/")
    assert head.startswith("HTTP/1.1 201 Made Here\r\n") and body == b"ok", head
    status, head, _ = get(port, "/2/")
    assert status == 302 and "Location: " in head
    status, _, _ = get(port, "/3/")
    assert status == 502
    assert 'upstream sent invalid status "nope"' in t.log()


def test_scgi_netstring(serve, backends):
    b = backends(capture(b"Status: 200 OK\r\n\r\nfine"))
    b.complete = scgi_complete
    t, port = serve("poll",
                    f"  location / {{ scgi_pass 127.0.0.1:{b.port};"
                    " scgi_param EMPTY \"\"; scgi_param SKIP \"\" if_not_empty; }\n")
    status, head, body = post(port, "/", b"x" * 1234)
    assert (status, body) == (200, b"fine"), (head, t.log())
    raw = b.received[0]
    n, _, rest = raw.partition(b":")
    head_block, comma, payload = rest[:int(n)], rest[int(n):int(n) + 1], rest[int(n) + 1:]
    assert comma == b","
    assert head_block.startswith(b"CONTENT_LENGTH\x001234\x00EMPTY\x00\x00HTTP_HOST\x00t\x00")
    assert b"SKIP" not in head_block
    assert payload == b"x" * 1234


# answers that begin with interim ones (1xx but 101), as a status line or
# as a Status header: only the final one is the answer
INTERIM = [
    b"HTTP/1.1 100 Continue\r\n\r\n"
    b"HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 5\r\n\r\nfinal",
    b"Status: 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
    b"X-Final: 1\r\nContent-Length: 5\r\n\r\nfinal",
    b"Status: 100\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
    b"Status: 200\r\nX-Final: 1\r\nContent-Length: 5\r\n\r\nfinal",
]


@pytest.mark.parametrize("module", ["uwsgi", "scgi"])
def test_interim_answers_are_not_the_answer(serve, backends, prefix, module):
    made = []
    for reply in INTERIM + [b"Status: 101\r\nUpgrade: x\r\n\r\nforged"]:
        b = backends(capture(reply))
        b.complete = uwsgi_packet_complete(0) if module == "uwsgi" else scgi_complete
        made.append(b)
    switch = made.pop()
    t, port = serve("poll", "".join(
        f"  location /{i}/ {{ {module}_pass 127.0.0.1:{b.port}; }}\n"
        for i, b in enumerate(made)) + "  location /ok { return 200 OKFILE; }\n"
        f"  location /switch/ {{ {module}_pass 127.0.0.1:{switch.port}; }}\n",
        allowed=("upstream switched protocols",))
    for i in range(len(INTERIM)):
        # the client pipelines: it must find where the first answer ends
        with connect(port, timeout=10) as s:
            s.sendall(f"GET /{i}/ HTTP/1.1\r\nHost: t\r\n\r\n"
                      "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                      .encode())
            data = wait_closed(s, 10)
        assert data is not None, t.log()
        first, _, rest = data.partition(b"\r\n\r\n")
        assert first.startswith(b"HTTP/1.1 200 OK\r\n") and b"X-Final: 1" in first, data
        assert b"Link" not in first
        assert rest.startswith(b"final") and rest.endswith(b"\r\n\r\nOKFILE"), data
    log = prefix / "logs" / "access.log"
    assert wait_until(lambda: log.read_text().count("/ok ") == len(INTERIM))
    lines = [l for l in log.read_text().splitlines() if l.startswith("/") and l[1].isdigit()]
    assert len(lines) == len(INTERIM) and all('"200"' in l for l in lines), lines
    # a switch of protocols that the client did not ask for
    status, head, body = get(port, "/switch/")
    assert status == 502 and b"forged" not in body, head


def test_configuration_errors(run_tarvo, prefix):
    cases = [
        ("location / { uwsgi_pass 127.0.0.1:9000; uwsgi_modifier1 300; }",
         "value must be between 0 and 255"),
        ("location / { scgi_pass scgi://127.0.0.1:9000; }", "invalid host"),
        ("location / { uwsgi_pass suwsgi://127.0.0.1:9000; uwsgi_ssl_verify on; }",
         "no uwsgi_ssl_trusted_certificate for uwsgi_ssl_verify"),
        ("location / { uwsgi_ssl_certificate_cache inactive=5s; }",
         '"uwsgi_ssl_certificate_cache" must have the "max" parameter'),
        ("location / { scgi_busy_buffers_size 1; }",
         '"scgi_busy_buffers_size" must be equal to or greater than'),
    ]
    for body, text in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; " + body + " } }\n")
        res = run_tarvo("-t", "-p", f"{prefix}/")
        out = (res.stdout + res.stderr).decode()
        assert res.returncode != 0 and text in out, (body, out)


def test_uwsgi_switching_protocols_becomes_a_tunnel(serve, backends):
    def upgrade(backend, c):
        data = b""
        while len(data) < 4 or len(data) < 4 + (data[1] | data[2] << 8):
            chunk = c.recv(65536)
            if not chunk:
                return
            data += chunk
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n"
                  b"Connection: upgrade\r\n\r\n")
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            c.sendall(chunk.upper())
        c.close()

    b = backends(upgrade)
    t, port = serve("poll", f"  location / {{ uwsgi_pass 127.0.0.1:{b.port}; }}\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nUpgrade: echo\r\nConnection: upgrade\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            assert chunk, head
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head
        s.sendall(b"ping")
        got = b""
        while len(got) < 4:
            chunk = s.recv(100)
            assert chunk, (got, t.log())
            got += chunk
        assert got == b"PING"
