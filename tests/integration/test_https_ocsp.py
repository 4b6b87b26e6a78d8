"""OCSP: stapled responses for the server's own certificate and status checks
of client certificates, against `openssl ocsp` as the responder (its -port
mode, or one request at a time behind a small loopback server that can also
misbehave), with a CA, an intermediate CA and certificates made at test
time, and dnsmasq to give a responder name two addresses."""

import base64
import errno
import re
import selectors
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import wait_until, write_conf
from http_server import start_listening, wait_listening
from test_http_upstream_zone import dnsmasq
from test_https import (METHODS, client_context, free_port, openssl, read_all,
                        s_client, server, status_and_body, tls_connect)

assert server and dnsmasq  # the fixtures, used by name

AIA_PORT = free_port()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A CA, an OCSP signer, the server's certificate and two client
    certificates (one revoked), all of them in the CA's index."""
    d = tmp_path_factory.mktemp("ocsp-pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "ca.key", "-out", "ca.pem", "-days", "30", "-subj",
            "/CN=OCSP Test CA", cwd=d)
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "ca.cnf").write_text(
        "[ca]\ndefault_ca=ca_default\n[ca_default]\ndatabase=index.txt\n"
        "default_md=sha256\nnew_certs_dir=.\nserial=serial\npolicy=any\n"
        "unique_subject=no\n[any]\ncommonName=supplied\n"
        "[leaf]\nbasicConstraints=CA:FALSE\n"
        "authorityInfoAccess=OCSP;URI:http://127.0.0.1:%d/\n"
        "[signer]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=OCSPSigning\n"
        "[inter]\nbasicConstraints=critical,CA:TRUE\n"
        "keyUsage=keyCertSign,cRLSign,digitalSignature\n"
        % AIA_PORT)
    for name, ext in (("server", "leaf"), ("good", "leaf"),
                      ("revoked", "leaf"), ("signer", "signer")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
                cwd=d)
        openssl("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key",
                "-cert", "ca.pem", "-extensions", ext, "-in", f"{name}.csr",
                "-out", f"{name}.pem", "-days", "30", cwd=d)
    openssl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert",
            "ca.pem", "-revoke", "revoked.pem", cwd=d)
    # a response for the server's certificate, kept in a file
    openssl("ocsp", "-issuer", "ca.pem", "-cert", "server.pem", "-no_nonce",
            "-reqout", "staple.req", cwd=d)
    openssl("ocsp", "-index", "index.txt", "-CA", "ca.pem", "-rsigner",
            "signer.pem", "-rkey", "signer.key", "-reqin", "staple.req",
            "-respout", "staple.der", "-ndays", "1", cwd=d)
    return d


@pytest.fixture(scope="session")
def inter_ca(pki, tmp_path_factory):
    """An intermediate CA of the test CA, in a folder of its own that a
    responder can serve (it signs its answers itself), and two client
    certificates it issued, one revoked: the client's files in pki,
    inter-good.pem and inter-revoked.pem, hold the certificate and then the
    intermediate one, so that the client sends both."""
    d = tmp_path_factory.mktemp("ocsp-inter")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout",
            str(d / "ca.key"), "-out", str(d / "ca.csr"), "-subj",
            "/CN=OCSP Test Intermediate", cwd=pki)
    openssl("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key",
            "-cert", "ca.pem", "-extensions", "inter", "-in",
            str(d / "ca.csr"), "-out", str(d / "ca.pem"), "-days", "30",
            cwd=pki)
    shutil.copy(pki / "ca.cnf", d / "ca.cnf")
    shutil.copy(d / "ca.pem", d / "signer.pem")
    shutil.copy(d / "ca.key", d / "signer.key")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("2000\n")
    for name in ("good", "revoked"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-subj",
                f"/CN=inter-{name}", cwd=d)
        openssl("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key",
                "-cert", "ca.pem", "-extensions", "leaf", "-in",
                f"{name}.csr", "-out", f"{name}.pem", "-days", "30", cwd=d)
        (pki / f"inter-{name}.pem").write_bytes(
            (d / f"{name}.pem").read_bytes() + (d / "ca.pem").read_bytes())
        (pki / f"inter-{name}.key").write_bytes(
            (d / f"{name}.key").read_bytes())
    openssl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert",
            "ca.pem", "-revoke", "revoked.pem", cwd=d)
    return d


def revoke_server(pki, tmp_path):
    """A copy of the CA whose index has the server's certificate revoked."""
    d = tmp_path / "ca-revoked"
    shutil.copytree(pki, d)
    openssl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert",
            "ca.pem", "-revoke", "server.pem", cwd=d)
    return d


@pytest.fixture
def port_responder():
    """`openssl ocsp -port` over a CA folder; returns its port.  It serves
    one connection at a time and waits on an empty one, so no probe
    connection tells it is up: the listening socket it holds does."""
    started = []

    def start(ca, port=None):
        def launch(port):
            p = subprocess.Popen(
                ["openssl", "ocsp", "-index", "index.txt", "-port", str(port),
                 "-CA", "ca.pem", "-rsigner", "signer.pem", "-rkey", "signer.key",
                 "-nmin", "60", "-ignore_err"],
                cwd=ca, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            started.append(p)
            return p

        if port is None:
            return start_listening(launch)[1]
        # the port the certificates name: no other will do
        if not wait_listening(launch(port), [port]):
            pytest.fail(f"openssl ocsp does not listen on {port}")
        return port

    yield start

    for p in started:
        p.kill()
        p.wait(timeout=10)


class Responder:
    """A loopback responder, on one port of each of addrs, that answers each
    request with what `openssl ocsp -reqin` makes of it, dressed as `mode`
    says: ok, no-type (no Content-Type), html (Content-Type: text/html), big
    (the response and 20 KB more), garbage (a body that is no OCSP
    response), close (closes without answering), silent (never answers),
    cut-first (the first request gets a status line and 12000 bytes of
    header lines, then the connection closes; the later ones a correct
    answer of 9000 bytes in all).  `peers` has the address each request
    came to."""

    def __init__(self, ca, mode="ok", addrs=("127.0.0.1",)):
        self.ca, self.mode = ca, mode
        self.requests = []
        self.peers = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.socks = []
        self.port = 0
        # the port that the first address got may be taken on another one
        # (a client's port, say): then all of them try a new one
        for _ in range(50):
            try:
                for addr in addrs:
                    sock = socket.socket()
                    self.socks.append(sock)
                    sock.bind((addr, self.port))
                    sock.listen(16)
                    self.port = sock.getsockname()[1]
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                for sock in self.socks:
                    sock.close()
                self.socks = []
                self.port = 0
        else:
            raise OSError("no port free on all of %s" % (addrs,))
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        with selectors.DefaultSelector() as sel:
            for sock in self.socks:
                sel.register(sock, selectors.EVENT_READ)
            while not self.stop.is_set():
                for key, _ in sel.select(0.1):
                    conn, _ = key.fileobj.accept()
                    t = threading.Thread(target=self.answer, args=(conn,),
                                         daemon=True)
                    self.threads.append(t)
                    t.start()

    def answer(self, conn):
        with conn:
            conn.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                head += chunk
            with self.lock:
                self.requests.append(head)
                self.peers.append(conn.getsockname()[0])
                first = len(self.requests) == 1
            if self.mode == "close":
                return
            if self.mode == "cut-first":
                self.cut_first(conn, head, first)
                return
            if self.mode == "silent":
                self.stop.wait(60)
                return
            body = self.response(head)
            types = {"ok": b"Content-Type: application/ocsp-response\r\n",
                     "html": b"Content-Type: text/html\r\n"}
            if self.mode == "big":
                body += b"\0" * 20480
            if self.mode == "garbage":
                body = b"\x30\x03garbage that is no OCSP response"
            try:
                conn.sendall(b"HTTP/1.0 200 OK\r\n" +
                             types.get(self.mode, b"") + b"\r\n" + body)
            except OSError:
                pass

    def cut_first(self, conn, head, first):
        if first:
            reply = b"HTTP/1.0 200 OK\r\nX-Big: " + b"b" * 12000 + b"\r\n"
        else:
            body = self.response(head)
            reply = (b"HTTP/1.0 200 OK\r\n"
                     b"Content-Type: application/ocsp-response\r\nX-Pad: ")
            reply += b"p" * (9000 - len(reply) - 4 - len(body))
            reply += b"\r\n\r\n" + body
            assert len(reply) == 9000
        try:
            conn.sendall(reply)
        except OSError:
            pass

    def response(self, head):
        path = head.split(b" ")[1].decode()
        der = base64.b64decode(urllib.parse.unquote(path.rsplit("/", 1)[1]))
        name = "req-%d" % threading.get_ident()
        (self.ca / f"{name}.der").write_bytes(der)
        openssl("ocsp", "-index", "index.txt", "-CA", "ca.pem", "-rsigner",
                "signer.pem", "-rkey", "signer.key", "-reqin", f"{name}.der",
                "-respout", f"{name}.resp", "-nmin", "60", cwd=self.ca)
        return (self.ca / f"{name}.resp").read_bytes()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)
        for sock in self.socks:
            sock.close()


@pytest.fixture
def responder(tmp_path):
    started = []

    def start(ca, mode="ok", addrs=("127.0.0.1",)):
        r = Responder(ca, mode, addrs)
        started.append(r)
        return r

    yield start

    for r in started:
        r.close()


def staple_status(port):
    """What `openssl s_client -status` says about the stapled response."""
    out = s_client(port, "-status")
    if "OCSP response: no response sent" in out:
        return None
    m = re.search(r"Cert Status: (\w+)", out)
    assert "OCSP Response Status: successful" in out, out
    return m.group(1) if m else out


def staple_until(srv, want, tries=40):
    """Handshakes until one gets the wanted staple; the first handshake
    only starts the fetch, so a later one carries its result."""
    port = srv.ports[0]
    seen = []
    for _ in range(tries):
        seen.append(staple_status(port))
        if seen[-1] == want:
            return seen
        time.sleep(0.1)
    pytest.fail(f"no {want} staple: {seen[-5:]}\n{srv.log()}")


STAPLE_SERVER = (
    "server { listen 127.0.0.1:{p0} ssl; "
    "ssl_certificate {pki}/server.pem; ssl_certificate_key {pki}/server.key; "
    "%s location / { return 200 \"ok\\n\"; } }")


# ---- stapling ----


@pytest.mark.parametrize("method", METHODS)
def test_stapling_from_responder(server, port_responder, method, pki):
    rp = port_responder(pki)
    srv = server(method, STAPLE_SERVER % (
        "ssl_stapling on; ssl_stapling_verify on; "
        "ssl_trusted_certificate {pki}/ca.pem; "
        "ssl_stapling_responder http://127.0.0.1:%d/;" % rp))
    seen = staple_until(srv, "good")
    # nothing is stapled before the first answer has come in
    assert seen[0] is None, seen
    # once known, every handshake that asks gets it
    assert staple_status(srv.ports[0]) == "good"
    assert "[error]" not in srv.log(), srv.log()


def test_stapling_from_certificate_url(server, port_responder, pki):
    """Without ssl_stapling_responder the certificate names the responder."""
    port_responder(pki, AIA_PORT)
    srv = server("poll", STAPLE_SERVER % (
        "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem;"))
    staple_until(srv, "good")


@pytest.mark.parametrize("method", METHODS)
def test_stapling_file(server, method, pki):
    srv = server(method, STAPLE_SERVER % (
        "ssl_stapling on; ssl_stapling_file {pki}/staple.der;"))
    for _ in range(2):
        assert staple_status(srv.ports[0]) == "good"
    # a client that does not ask gets none and starts nothing
    assert "OCSP response" not in s_client(srv.ports[0])


def test_stapling_request_on_the_wire(server, pki, tmp_path):
    """The request is GET, the responder path, the %-escaped base64 DER
    request and HTTP/1.0, with a Host line and nothing else."""
    out = tmp_path / "captured"
    with open(out, "wb") as f:
        def launch(port):
            # stdin stays open: at its end ncat would close the connection
            return subprocess.Popen(["ncat", "-l", "127.0.0.1", str(port)],
                                    stdin=subprocess.PIPE, stdout=f,
                                    stderr=subprocess.DEVNULL)

        ncat, port = start_listening(launch)
    try:
        srv = server("poll", STAPLE_SERVER % (
            "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
            "ssl_stapling_responder http://127.0.0.1:%d/some/path;" % port))
        assert staple_status(srv.ports[0]) is None
        assert wait_until(lambda: b"\r\n\r\n" in out.read_bytes(), 20), \
            srv.log()
    finally:
        ncat.kill()
        ncat.wait(timeout=10)
        ncat.stdin.close()
    head = out.read_bytes()
    lines = head.split(b"\r\n")
    m = re.fullmatch(rb"GET /some/path/([A-Za-z0-9%]+) HTTP/1\.0", lines[0])
    assert m, head
    assert lines[1:] == [b"Host: 127.0.0.1", b"", b""], head
    assert b"%" in m.group(1)  # base64 of this size has '+', '/' or '='
    der = base64.b64decode(urllib.parse.unquote(m.group(1).decode()))
    (tmp_path / "req.der").write_bytes(der)
    text = openssl("ocsp", "-reqin", "req.der", "-req_text",
                   cwd=tmp_path).stdout.decode()
    serial = openssl("x509", "-in", str(pki / "server.pem"), "-noout",
                     "-serial", cwd=tmp_path).stdout.decode()
    assert "Serial Number: " + serial.strip().split("=")[1] in text, text


@pytest.mark.parametrize("mode, message", [
    ("html", 'OCSP responder sent invalid "Content-Type" header: '
             '"text/html"'),
    ("big", "OCSP responder sent too large response"),
    ("garbage", "d2i_OCSP_RESPONSE() failed"),
    ("close", "OCSP responder prematurely closed connection"),
])
def test_stapling_bad_answers(server, responder, pki, mode, message):
    r = responder(pki, mode)
    srv = server("poll", STAPLE_SERVER % (
        "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
        "ssl_stapling_responder http://127.0.0.1:%d/;" % r.port))
    assert staple_status(srv.ports[0]) is None
    assert wait_until(lambda: message in srv.log(), 20), srv.log()
    assert "while requesting certificate status, responder: 127.0.0.1" \
        in srv.log()
    # later handshakes carry on without a staple and without a new request
    assert staple_status(srv.ports[0]) is None
    assert len(r.requests) == 1


def test_stapling_answer_without_content_type(server, responder, pki):
    r = responder(pki, "no-type")
    srv = server("poll", STAPLE_SERVER % (
        "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
        "ssl_stapling_responder http://127.0.0.1:%d/;" % r.port))
    staple_until(srv, "good")


def test_stapling_revoked_sends_none(server, port_responder, pki, tmp_path):
    ca = revoke_server(pki, tmp_path)
    rp = port_responder(ca)
    srv = server("poll", STAPLE_SERVER % (
        "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
        "ssl_stapling_responder http://127.0.0.1:%d/;" % rp))
    assert staple_status(srv.ports[0]) is None
    assert wait_until(lambda: 'certificate status "revoked" in the OCSP '
                      'response' in srv.log(), 20), srv.log()
    assert staple_status(srv.ports[0]) is None


@pytest.mark.parametrize("method", METHODS)
def test_stapling_responder_down_or_silent(server, responder, pki, method):
    """Handshakes never wait for the responder; quitting while a request
    hangs is prompt."""
    silent = responder(pki, "silent")
    down = free_port()
    srv = server(method,
                 (STAPLE_SERVER % (
                     "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
                     "ssl_stapling_responder http://127.0.0.1:%d/;" % down))
                 + "\n" +
                 (STAPLE_SERVER % (
                     "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
                     "ssl_stapling_responder http://127.0.0.1:%d/;"
                     % silent.port)).replace("{p0}", "{p1}"),
                 nports=2)
    for port in srv.ports:
        start = time.monotonic()
        assert staple_status(port) is None
        assert staple_status(port) is None
        assert time.monotonic() - start < 15
    assert wait_until(lambda: "(10061: " in srv.log(), 20), srv.log()
    assert wait_until(lambda: len(silent.requests) == 1, 20)
    start = time.monotonic()
    assert srv.quit() == 0
    assert time.monotonic() - start < 20


@pytest.mark.parametrize("method", METHODS)
def test_stapling_next_address_gets_the_whole_buffer(server, responder,
                                                     dnsmasq, pki, method):
    """The responder's name has two addresses: the first one breaks off an
    answer after many header bytes, the second gives a correct answer
    larger than what was left of the buffer, which is stapled."""
    r = responder(pki, "cut-first", addrs=("127.0.0.2", "127.0.0.1"))
    dns = dnsmasq([("127.0.0.2", "localhost"), ("127.0.0.1", "localhost")])
    srv = server(method, "resolver 127.0.0.1:%d ipv6=off;\n" % dns.port +
                 STAPLE_SERVER % (
                     "ssl_stapling on; ssl_trusted_certificate {pki}/ca.pem; "
                     "ssl_stapling_responder http://localhost:%d/;" % r.port))
    staple_until(srv, "good")
    # one request to each address, and no other
    assert sorted(r.peers) == ["127.0.0.1", "127.0.0.2"], r.peers
    assert "OCSP responder prematurely closed connection" in srv.log()
    assert "too large" not in srv.log(), srv.log()


# ---- client certificates ----


CLIENT_SERVER = (
    "log_format v \"$ssl_client_s_dn|$ssl_client_verify\";\n"
    "server { listen 127.0.0.1:{p0} ssl; access_log logs/v.log v; "
    "ssl_certificate {pki}/server.pem; ssl_certificate_key {pki}/server.key; "
    "ssl_verify_client on; ssl_client_certificate {pki}/ca.pem; %s "
    "location / { return 200 \"$ssl_client_verify\\n\"; } }")


def client_request(srv, name, timeout_ok=False):
    try:
        with tls_connect(srv.ports[0], "a",
                         cert=(srv.prefix / "conf" / "pki" / f"{name}.pem",
                               srv.prefix / "conf" / "pki" / f"{name}.key")) \
                as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n"
                      b"Connection: close\r\n\r\n")
            return status_and_body(read_all(s, 30))
    except socket.timeout:
        if timeout_ok:
            raise
        pytest.fail("no answer:\n" + srv.log())


def verify_log(srv, n):
    path = srv.prefix / "logs" / "v.log"
    assert wait_until(lambda: path.exists() and
                      len(path.read_text().splitlines()) >= n, 10)
    return path.read_text().splitlines()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", ["on", "leaf"])
def test_client_certificate_status(server, port_responder, pki, method, mode):
    rp = port_responder(pki)
    srv = server(method, CLIENT_SERVER % (
        "ssl_ocsp %s; ssl_ocsp_responder http://127.0.0.1:%d/;" % (mode, rp)))
    status, body = client_request(srv, "good")
    assert (status, body) == (b"HTTP/1.1 200 OK", b"SUCCESS\n")
    status, body = client_request(srv, "revoked")
    assert status == b"HTTP/1.1 400 Bad Request"
    assert b"The SSL certificate error" in body
    assert verify_log(srv, 2)[1] == "CN=revoked|FAILED:certificate revoked"
    assert "client SSL certificate verify error: certificate revoked" \
        in srv.log()


def session_request(srv, ctx, session=None):
    """Status line, body, session and whether it was resumed; a handshake
    that fails gives a status of None."""
    raw = socket.create_connection(("127.0.0.1", srv.ports[0]), timeout=10)
    try:
        with ctx.wrap_socket(raw, server_hostname="a", session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n"
                      b"Connection: close\r\n\r\n")
            status, body = status_and_body(read_all(s, 30))
            return status, body, s.session, s.session_reused
    except (ssl.SSLError, OSError) as e:
        return None, str(e).encode(), None, False
    finally:
        raw.close()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cache, tickets, version", [
    ("shared:S:1m", "off", ssl.TLSVersion.TLSv1_2),  # a cached session id
    ("shared:S:1m", "on", ssl.TLSVersion.TLSv1_2),   # a ticket
    ("shared:S:1m", "off", ssl.TLSVersion.TLSv1_3),  # a cached ticket
    ("off", "on", ssl.TLSVersion.TLSv1_3),           # the defaults
])
def test_client_certificate_status_on_resumption(
        server, responder, pki, inter_ca, method, cache, tickets, version):
    """A client certificate from an intermediate CA the client sends: a
    resumed session, which brings back only the client's own certificate,
    has its status checked through the same chain as the first handshake:
    a good certificate passes again, a revoked one is refused again."""
    r = responder(inter_ca)
    srv = server(method, CLIENT_SERVER % (
        "ssl_session_cache %s; ssl_session_tickets %s; ssl_ocsp leaf; "
        "ssl_ocsp_responder http://127.0.0.1:%d/;" % (cache, tickets,
                                                      r.port)))
    ok = (b"HTTP/1.1 200 OK", b"SUCCESS\n")
    good = client_context((pki / "inter-good.pem", pki / "inter-good.key"),
                          version)
    status, body, session, _ = session_request(srv, good)
    assert (status, body) == ok, srv.log()
    for _ in range(2):
        status, body, _, reused = session_request(srv, good, session)
        assert (status, body, reused) == ok + (True,), srv.log()

    revoked = client_context((pki / "inter-revoked.pem",
                              pki / "inter-revoked.key"), version)
    status, body, session, _ = session_request(srv, revoked)
    assert status == b"HTTP/1.1 400 Bad Request", (body, srv.log())
    status, body, _, reused = session_request(srv, revoked, session)
    assert status == b"HTTP/1.1 400 Bad Request", (body, srv.log())
    # a refused session leaves the cache, but its ticket still resumes it
    assert reused == (tickets == "on")
    assert verify_log(srv, 5)[3:] == \
        ["CN=inter-revoked|FAILED:certificate revoked"] * 2
    assert "X509_verify_cert() failed" not in srv.log()
    # each handshake had its certificate's status asked
    assert len(r.requests) == 5


def test_client_certificate_url_from_certificate(server, port_responder, pki):
    port_responder(pki, AIA_PORT)
    srv = server("poll", CLIENT_SERVER % "ssl_ocsp on;")
    assert client_request(srv, "good") == (b"HTTP/1.1 200 OK",
                                           b"SUCCESS\n"), srv.log()


def test_client_certificate_cache(server, responder, pki):
    """One answer serves every later connection of every worker."""
    r = responder(pki)
    srv = server("poll", CLIENT_SERVER % (
        "ssl_ocsp on; ssl_ocsp_cache shared:O:10m; "
        "ssl_ocsp_responder http://127.0.0.1:%d/;" % r.port), workers=2)
    for _ in range(8):
        assert client_request(srv, "good") == (b"HTTP/1.1 200 OK",
                                               b"SUCCESS\n")
    for _ in range(3):
        assert client_request(srv, "revoked")[0] == \
            b"HTTP/1.1 400 Bad Request"
    # one request per certificate, whichever worker took the connection
    assert len(r.requests) == 2, r.requests


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", ["garbage", "close", "html"])
def test_client_certificate_bad_responder(server, responder, pki, method,
                                          mode):
    r = responder(pki, mode)
    srv = server(method, CLIENT_SERVER % (
        "ssl_ocsp on; ssl_ocsp_responder http://127.0.0.1:%d/;" % r.port))
    status, body = client_request(srv, "good")
    assert status == b"HTTP/1.1 400 Bad Request", srv.log()
    assert verify_log(srv, 1)[0] == \
        "CN=good|FAILED:certificate status request failed"


@pytest.mark.parametrize("method", METHODS)
def test_client_certificate_silent_responder(server, responder, pki, method):
    """A responder that never answers holds the handshake only until the
    connection's own timer ends it."""
    r = responder(pki, "silent")
    srv = server(method, "client_header_timeout 2s;\n" + CLIENT_SERVER % (
        "ssl_ocsp on; ssl_ocsp_responder http://127.0.0.1:%d/;" % r.port))
    start = time.monotonic()
    try:
        status = client_request(srv, "good")[0]
    except (ssl.SSLError, OSError):
        status = b""
    assert status == b""
    assert time.monotonic() - start < 20
    assert len(r.requests) == 1
    # a client without a certificate needs no responder
    with tls_connect(srv.ports[0], "a") as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert status_and_body(read_all(s, 30))[0] == \
            b"HTTP/1.1 400 Bad Request"


@pytest.mark.parametrize("conf, message", [
    ("ssl_ocsp on; ssl_ocsp_responder ftp://127.0.0.1/;",
     'invalid URL prefix in OCSP responder "ftp://127.0.0.1/" in '
     '"ssl_ocsp_responder"'),
    ("ssl_ocsp on; ssl_ocsp_cache shared:O:1k;", 'OCSP cache "shared:O:1k" '
     'is too small'),
    ("ssl_ocsp on; ssl_ocsp_cache private:O:1m;",
     'invalid OCSP cache "private:O:1m"'),
])
def test_ocsp_configuration_errors(run_tarvo, prefix, pki, conf, message):
    (prefix / "conf" / "pki").mkdir(parents=True, exist_ok=True)
    for f in pki.iterdir():
        if f.is_file():
            (prefix / "conf" / "pki" / f.name).write_bytes(f.read_bytes())
    write_conf(prefix, "events {}\nhttp {\n%s\n}\n" % (
        CLIENT_SERVER % conf).replace("{p0}", str(free_port())).replace(
            "{pki}", "pki"))
    r = run_tarvo("-t")
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr

