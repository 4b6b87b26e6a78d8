"""gRPC through grpc_pass: python3-grpcio clients and servers on loopback
(unary calls, an abort with its details, client streaming, a large reply),
the trailers relayed, kept backend connections carrying streams 1, 3 and 5,
and grpcs:// with verification and ALPN h2. Every test that drives
connections runs under select, poll and iocp."""

import socket
import subprocess
from concurrent import futures

import grpc
import pytest

from conftest import wait_until, write_conf
from h2_backend import DATA, H2Backend, data, frame, headers
from http_server import METHODS, bad_lines, free_port, start_listening
from test_http_proxy import backend_pki  # noqa: F401
from test_http_upstream import conf
from http_server import start_server

BIG = bytes(range(256)) * 4096  # 1 MiB


def unary(req, ctx):
    if req == b"abort":
        ctx.abort(grpc.StatusCode.NOT_FOUND, "x")
    if req == b"big":
        return BIG
    return b"echo:" + req


def client_stream(it, ctx):
    return b"|".join(it)


@pytest.fixture
def grpc_backend():
    made = []

    def start(credentials=None):
        handler = grpc.method_handlers_generic_handler("t.S", {
            "U": grpc.unary_unary_rpc_method_handler(unary),
            "C": grpc.stream_unary_rpc_method_handler(client_stream),
        })
        s = grpc.server(futures.ThreadPoolExecutor(4))
        s.add_generic_rpc_handlers((handler,))
        if credentials:
            port = s.add_secure_port("127.0.0.1:0", credentials)
        else:
            port = s.add_insecure_port("127.0.0.1:0")
        s.start()
        made.append(s)
        return port

    yield start

    for s in made:
        s.stop(None)


@pytest.fixture
def serve(start_tarvo, prefix):
    def start(method, locations, http=""):
        port = free_port()
        body = "  http2 on;\n" + locations
        t = start_server(start_tarvo, prefix, conf(method, port, body, http), port)
        return t, port

    return start


@pytest.fixture
def channel():
    made = []

    def make(port):
        ch = grpc.insecure_channel(f"127.0.0.1:{port}")
        made.append(ch)
        return ch

    yield make

    for ch in made:
        ch.close()


@pytest.mark.parametrize("method", METHODS)
def test_unary_abort_streaming_and_large_reply(serve, grpc_backend, channel, method):
    backend = grpc_backend()
    t, port = serve(method, f"  location / {{ grpc_pass grpc://127.0.0.1:{backend}; }}\n")
    ch = channel(port)
    call = ch.unary_unary("/t.S/U")

    reply, info = call.with_call(b"hi", timeout=20)
    assert reply == b"echo:hi"
    assert info.code() == grpc.StatusCode.OK

    with pytest.raises(grpc.RpcError) as e:
        call(b"abort", timeout=20)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == "x"

    msgs = [b"%d" % i for i in range(100)]
    assert ch.stream_unary("/t.S/C")(iter(msgs), timeout=20) == b"|".join(msgs)

    assert call(b"big", timeout=30) == BIG
    assert not bad_lines(t.log())


def grpc_answer(backend, req):
    """A gRPC reply with its status in trailers, from the raw backend."""
    msg = b"sid:%d" % req.sid
    return (headers(req.sid, [(":status", "200"), ("content-type", "application/grpc")])
            + data(req.sid, b"\0" + len(msg).to_bytes(4, "big") + msg)
            + headers(req.sid, [("grpc-status", "0"), ("x-trailer", "t")], True))


@pytest.mark.parametrize("method", METHODS)
def test_kept_connection_streams_and_trailers(serve, channel, method):
    b = H2Backend(grpc_answer)
    try:
        http = f"  upstream g {{ server 127.0.0.1:{b.port}; keepalive 2; }}\n"
        t, port = serve(method, "  location / { grpc_pass grpc://g; }\n", http)
        call = channel(port).unary_unary("/t.S/U")
        for sid in (1, 3, 5):
            reply, info = call.with_call(b"x", timeout=20)
            assert reply == b"sid:%d" % sid, t.log()
            assert ("x-trailer", "t") in info.trailing_metadata()
        assert [r.sid for r in b.requests] == [1, 3, 5]
        assert {r.conn for r in b.requests} == {1} and b.prefaces == 1
        req = b.requests[0]
        assert req.header(":scheme") == "http"
        assert req.header(":authority") == "g"
        assert req.header("te") == "trailers"
        # the request body ended with END_STREAM on a DATA frame
        assert any(f[1] == DATA and f[2] & 1 for f in b.frames)
        assert not bad_lines(t.log())
    finally:
        b.close()


@pytest.mark.parametrize("method", METHODS)
def test_grpcs_with_verification(serve, grpc_backend, channel, backend_pki, method):
    creds = grpc.ssl_server_credentials([(
        (backend_pki / "example.key").read_bytes(),
        (backend_pki / "example.pem").read_bytes())])
    backend = grpc_backend(creds)
    t, port = serve(method,
                    f"  location / {{ grpc_pass grpcs://127.0.0.1:{backend};\n"
                    "   grpc_ssl_verify on; grpc_ssl_name example.test;\n"
                    "   grpc_ssl_server_name on;\n"
                    f"   grpc_ssl_trusted_certificate {backend_pki}/ca.pem; }}\n")
    call = channel(port).unary_unary("/t.S/U")
    assert call(b"tls", timeout=20) == b"echo:tls"
    assert not bad_lines(t.log())


@pytest.fixture
def alpn_server(backend_pki, tmp_path):
    """openssl s_server that selects h2 and tells what the client offered."""
    log = tmp_path / "s_server_alpn.log"

    def launch(port):
        with open(log, "wb") as out:
            return subprocess.Popen(
                # line-buffered: the offered protocols are told as they come
                ["stdbuf", "-oL", "openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-alpn", "h2", "-www",
                 "-cert", str(backend_pki / "example.pem"),
                 "-key", str(backend_pki / "example.key")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    p, port = start_listening(launch, timeout=20)
    try:
        yield port, log
    finally:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)


@pytest.mark.parametrize("method", METHODS)
def test_grpcs_offers_alpn_h2(serve, alpn_server, channel, method):
    s_port, s_log = alpn_server
    t, port = serve(method,
                    f"  location / {{ grpc_pass grpcs://127.0.0.1:{s_port}; }}\n")
    call = channel(port).unary_unary("/t.S/U")
    with pytest.raises(grpc.RpcError):
        # s_server answers no HTTP/2: only the handshake matters here
        call(b"x", timeout=5)
    assert wait_until(lambda: b"ALPN protocols advertised by the client: h2"
                      in s_log.read_bytes(), timeout=10), s_log.read_text()


def plain_answer(backend, req):
    return (headers(req.sid, [(":status", "200"), ("content-length", "2")])
            + data(req.sid, b"ok", True))


@pytest.mark.parametrize("method", METHODS)
def test_request_pseudo_headers_and_header_list(serve, method):
    b = H2Backend(plain_answer)
    try:
        t, port = serve(method,
                        f"  location /h/ {{ grpc_pass grpc://127.0.0.1:{b.port};"
                        " grpc_set_header Host $http_x_host; }\n"
                        "  location /r/ { rewrite ^ '/a b' break;"
                        f" grpc_pass 127.0.0.1:{b.port}; }}\n"
                        "  location /e/ { set $h $uri; rewrite ^ /svc?q=$uri break;"
                        f" grpc_set_header Host a$h; grpc_pass 127.0.0.1:{b.port}; }}\n")

        def send(raw):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                s.sendall(raw)
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return got
                    got += chunk

        reply = send(b"GET /h/x?y=1 HTTP/1.1\r\nHost: front\r\nX-Host: chosen\r\n"
                     b"TE: deflate, Trailers\r\nConnection: close\r\nKeep-Alive: 1\r\n"
                     b"Upgrade: z\r\nExpect: w\r\nProxy-Connection: q\r\nX-Mine: m\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
        req = b.requests[-1]
        assert req.header(":path") == "/h/x?y=1"
        assert req.header(":authority") == "chosen"
        assert req.header(":scheme") == "http"
        assert req.header("te") == "trailers"
        assert req.header("x-mine") == "m"
        names = [n for n, _ in req.fields]
        for hop in ("host", "connection", "keep-alive", "upgrade", "expect",
                    "proxy-connection", "transfer-encoding", "content-length"):
            assert hop not in names, req.fields

        # without X-Host the address's host is the authority; without a
        # TE that lists trailers there is no te header; a rewritten path
        # is escaped and keeps its arguments
        reply = send(b"GET /r/x?q=2 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
        req = b.requests[-1]
        assert req.header(":path") == "/a%20b?q=2"
        assert req.header(":authority") == f"127.0.0.1:{b.port}"
        assert req.header("te") is None

        # the client's decoded CR LF stays escaped in the arguments and out
        # of the authority
        reply = send(b"GET /e/x%0d%0aX-Injected:%20yes HTTP/1.1\r\nHost: front\r\n"
                     b"Connection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200"), (reply, t.log())
        req = b.requests[-1]
        assert req.header(":path") == "/svc?q=/e/x%0D%0AX-Injected:%20yes"
        assert req.header(":authority") == "a/e/xX-Injected: yes"
        assert not bad_lines(t.log())
    finally:
        b.close()


@pytest.mark.parametrize("body,message", [
    ("location / { grpc_pass 127.0.0.1:1; grpc_pass 127.0.0.1:2; }",
     '"grpc_pass" directive is duplicate'),
    ("location / { grpc_pass grpcs://127.0.0.1:1; grpc_ssl_verify on; }",
     "no grpc_ssl_trusted_certificate for grpc_ssl_verify"),
    ("location / { grpc_pass grpcs://127.0.0.1:1; grpc_ssl_certificate /x.pem; }",
     'no "grpc_ssl_certificate_key" is defined for certificate "/x.pem"'),
    ("grpc_ssl_certificate_cache inactive=5s;",
     '"grpc_ssl_certificate_cache" must have the "max" parameter'),
    ("grpc_ssl_certificate_cache max=1 bogus;", 'invalid parameter "bogus"'),
    ("grpc_next_upstream error nope;", 'invalid value "nope"'),
    ("location / { proxy_pass http://127.0.0.1:1; proxy_http_version 3; }",
     'invalid value "3"'),
])
def test_configurations_refused(run_tarvo, prefix, body, message):
    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; " + body + " } }\n")
    res = run_tarvo("-p", f"{prefix}/", "-t")
    assert res.returncode != 0
    assert message in res.stderr.decode(), res.stderr


def test_accepted_forms(run_tarvo, prefix):
    write_conf(prefix, "events {}\nhttp {\n upstream u { server 127.0.0.1:1; }\n"
               " server { listen 127.0.0.1:1; http2 on;\n"
               "  location /a { grpc_pass u; }\n"
               "  location /b { grpc_pass grpcs://[::1]:50051; grpc_ssl_protocols TLSv1.3;"
               " grpc_ssl_certificate_cache max=4 inactive=1s valid=2s; }\n"
               "  location /c { grpc_pass grpc://$arg_h; grpc_buffer_size 8k;"
               " grpc_set_header X-Id $request_id; grpc_hide_header x-a;"
               " grpc_next_upstream error http_502 non_idempotent; }\n"
               "  location /d { proxy_pass https://u; proxy_http_version 2; }\n"
               " } }\n")
    res = run_tarvo("-p", f"{prefix}/", "-t")
    assert res.returncode == 0, res.stderr
