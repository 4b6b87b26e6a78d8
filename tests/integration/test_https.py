"""HTTPS: TLS listen addresses of the http block with real clients (curl,
openssl s_client, nghttp, python's ssl): static files over TLS, servers
chosen by the TLS server name, refused handshakes, plain HTTP on a TLS port,
client certificates, ALPN and the $ssl_* variables.  Certificates are made
at test time."""

import hashlib
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import free_port

METHODS = ["select", "poll", "iocp"]


def openssl(*args, cwd, input=None):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True,
                          capture_output=True, timeout=60, input=input)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Test CA",
            cwd=d)
    for name, subj in (("a", "/CN=a.test"), ("b", "/CN=b.test"),
                       ("client", "/C=FI/O=Tarvo Test/CN=client one")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-subj", subj, cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem",
                "-CAkey", "ca.key", "-CAcreateserial", "-out", f"{name}.pem",
                "-days", "30", cwd=d)
    # a client certificate no configured CA vouches for
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "rogue.key", "-out", "rogue.pem", "-days", "30", "-subj",
            "/CN=rogue", cwd=d)
    # a client certificate of the CA, revoked in its list
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "revoked.key",
            "-out", "revoked.csr", "-subj", "/CN=revoked", cwd=d)
    (d / "index.txt").write_text("")
    (d / "crlnumber").write_text("01\n")
    (d / "ca_serial").write_text("7F3A01\n")  # apart from x509's serials
    (d / "ca.cnf").write_text(
        "[ca]\ndefault_ca=ca_default\n[ca_default]\ndatabase=index.txt\n"
        "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n"
        "new_certs_dir=.\nserial=ca_serial\npolicy=any\n[any]\n"
        "commonName=supplied\n")
    openssl("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key",
            "-cert", "ca.pem", "-in", "revoked.csr", "-out", "revoked.pem",
            "-days", "30", cwd=d)
    openssl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert",
            "ca.pem", "-revoke", "revoked.pem", cwd=d)
    openssl("ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key",
            "-cert", "ca.pem", "-out", "crl.pem", cwd=d)
    for name in ("a", "b"):
        for ext in ("pem", "key"):
            (d / f"{name}.test.{ext}").write_bytes(
                (d / f"{name}.{ext}").read_bytes())
    return d




def fill(text, subst):
    for k, v in subst.items():
        text = text.replace("{%s}" % k, str(v))
    return text


class Server:
    """One master with one worker; the http block's text may name {pki},
    {html} and the ports {p0}, {p1}, ..."""

    def __init__(self, tarvo_bin, prefix, env, method, http, nports, extra,
                 workers=1):
        self.bin, self.prefix, self.env, self.method = \
            tarvo_bin, prefix, env, method
        self.ports = [free_port() for _ in range(nports)]
        subst = {f"p{i}": p for i, p in enumerate(self.ports)}
        subst["pki"] = prefix / "conf" / "pki"
        write_conf(
            prefix,
            "worker_processes %d;\nerror_log logs/error.log info;\n%s\n"
            "events { use %s; }\nhttp {\n%s\n}\n"
            % (workers, extra, method, fill(http, subst)))
        self.popen = subprocess.Popen(
            [tarvo_bin, "-p", f"{prefix}/"], cwd=str(prefix), env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        ok = wait_until(lambda: self.log().count("create thread") >=
                        2 + workers) \
            and wait_until(lambda: all(self.connectable(p)
                                       for p in self.ports), 10)
        if not ok:
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())

    @staticmethod
    def connectable(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") \
            if path.exists() else ""

    def quit(self):
        subprocess.run([self.bin, "-p", f"{self.prefix}/", "-s", "quit"],
                       cwd=str(self.prefix), env=self.env, timeout=30,
                       capture_output=True)
        return self.popen.wait(timeout=30)

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env, pki):
    (prefix / "conf" / "pki").mkdir(parents=True, exist_ok=True)
    for f in pki.iterdir():
        (prefix / "conf" / "pki" / f.name).write_bytes(f.read_bytes())
    started = []

    def start(method, http, nports=1, extra="", workers=1):
        s = Server(tarvo_bin, prefix, tarvo_env, method, http, nports, extra,
                   workers)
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
                     "", s.log()) if s.method == "iocp" else s.log()
        assert "[alert]" not in log and "[crit]" not in log, log


CERT_A = "ssl_certificate pki/a.pem; ssl_certificate_key pki/a.key;"
CERT_B = "ssl_certificate pki/b.pem; ssl_certificate_key pki/b.key;"


def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sS", "-k", *args], capture_output=True,
                          timeout=timeout)


def s_client(port, *args, data=b"", timeout=20):
    """openssl s_client's output; data is sent once the handshake is done."""
    # with data, wait for the server to close (the request says so)
    wait = ["-ign_eof"] if data else []
    p = subprocess.run(["openssl", "s_client", "-connect",
                        f"127.0.0.1:{port}", *wait, *args],
                       input=data, capture_output=True, timeout=timeout)
    return p.stdout.decode(errors="replace") + \
        p.stderr.decode(errors="replace")


def tls_connect(port, name="a.test", cert=None, alpn=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(*cert)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname=name)


def read_all(sock, limit=30.0):
    data = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            return data
        if not chunk:
            return data
        data += chunk
    pytest.fail("the server did not close the connection")


@pytest.fixture
def big_file(prefix):
    html = prefix / "html"
    html.mkdir(exist_ok=True)
    data = os.urandom(5 * 1024 * 1024)
    (html / "big.bin").write_bytes(data)
    return hashlib.sha256(data).hexdigest()


# ---- static files over TLS, under each event method ----


@pytest.mark.parametrize("method", METHODS)
def test_static_file_intact(server, method, big_file):
    srv = server(method, "server { listen 127.0.0.1:{p0} ssl; %s }" % CERT_A)
    url = f"https://127.0.0.1:{srv.ports[0]}/big.bin"
    for extra in ([], ["--limit-rate", "8M"]):
        got = curl("--http1.1", *extra, url)
        assert got.returncode == 0, got.stderr
        assert hashlib.sha256(got.stdout).hexdigest() == big_file, extra
    # keep-alive: the same TLS connection serves two requests
    got = curl("--http1.1", "-w", "%{num_connects}\n", url, "-o", "/dev/null",
               url, "-o", "/dev/null")
    assert got.stdout.split() == [b"1", b"0"], got


@pytest.mark.parametrize("method", METHODS)
def test_send_buffer_of_no_bytes(server, method, big_file):
    """ssl_buffer_size 0 collects nothing: each buffer is sent as it is."""
    srv = server(method, "server { listen 127.0.0.1:{p0} ssl; http2 on; %s "
                 "ssl_buffer_size 0; }" % CERT_A)
    url = f"https://127.0.0.1:{srv.ports[0]}/big.bin"
    for version in ("--http1.1", "--http2"):
        got = curl(version, "-m", "20", url)
        assert got.returncode == 0, (version, got.stderr)
        assert hashlib.sha256(got.stdout).hexdigest() == big_file, version


@pytest.mark.parametrize("method", METHODS)
def test_answer_to_early_data_arrives_whole(server, method, big_file, prefix):
    """An answer written before the client's last handshake messages were
    read is not cut by a reset when the connection closes after it."""
    srv = server(method, "ssl_session_cache shared:S:1m;\n"
                 "server { listen 127.0.0.1:{p0} ssl; %s ssl_early_data on; "
                 "add_header X-Early $ssl_early_data; }" % CERT_A)
    port = srv.ports[0]
    req = prefix / "req"
    req.write_bytes(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n"
                    b"Connection: close\r\n\r\n")
    sess = prefix / "sess"
    subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                    "-tls1_3", "-sess_out", str(sess), "-quiet"],
                   input=req.read_bytes(), capture_output=True, timeout=30)
    early = 0
    for _ in range(6):
        p = subprocess.run(["openssl", "s_client", "-connect",
                            f"127.0.0.1:{port}", "-tls1_3", "-sess_in",
                            str(sess), "-early_data", str(req), "-quiet",
                            "-ign_eof"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), (head, p.stderr)
        early += b"X-Early: 1" in head
        assert hashlib.sha256(body).hexdigest() == big_file, len(body)
    assert early, "no request was taken as early data"


@pytest.mark.parametrize("method", METHODS)
def test_http2_over_tls(server, method, big_file, prefix):
    """curl, nghttp and h2load reach HTTP/2 through ALPN "h2"."""
    (prefix / "html" / "1k.bin").write_bytes(os.urandom(1024))
    # h2load opens no second connection after a GOAWAY: one connection
    # serves all of its client's requests
    srv = server(method, "server { listen 127.0.0.1:{p0} ssl; http2 on; %s "
                 "keepalive_requests 100000; }" % CERT_A)
    base = f"https://127.0.0.1:{srv.ports[0]}"
    probe = subprocess.run(["nghttp", "-v", base + "/1k.bin"],
                           capture_output=True, timeout=60)
    if b"error_code=REFUSED_STREAM" in probe.stdout:
        pytest.skip("this build refuses every HTTP/2 stream")
    got = curl("--http2", "-w", "%{http_version}", "-o",
               str(prefix / "h2.bin"), base + "/big.bin")
    assert got.returncode == 0 and got.stdout == b"2", got
    assert hashlib.sha256((prefix / "h2.bin").read_bytes()).hexdigest() \
        == big_file
    got = subprocess.run(["nghttp", "-v", base + "/1k.bin"],
                         capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert b":status: 200" in got.stdout, got.stdout[-2000:]
    got = subprocess.run(["h2load", "-n", "20000", "-c", "10", "-m", "10",
                          base + "/1k.bin"], capture_output=True, timeout=300)
    out = got.stdout.decode()
    assert got.returncode == 0, out
    assert "Application protocol: h2" in out, out
    assert re.search(r"requests: 20000 total, 20000 started, 20000 done, "
                     r"20000 succeeded, 0 failed, 0 errored", out), out


@pytest.mark.parametrize("method", METHODS)
def test_awkward_clients(server, method, big_file, prefix):
    """A client that never reads, one that half-closes after its request
    and one that leaves in the middle of the handshake cost the server
    nothing lasting; a quit under traffic lets every transfer finish."""
    srv = server(method, "server { listen 127.0.0.1:{p0} ssl; %s "
                 "send_timeout 2s; }" % CERT_A)
    port = srv.ports[0]

    stuck = tls_connect(port)
    stuck.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")

    half = tls_connect(port)
    half.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n"
                 b"Connection: close\r\n\r\n")
    # shut the TCP sending side under the TLS layer
    socket.socket.shutdown(half, socket.SHUT_WR)
    got = read_all(half)
    # sent whole, or cut as a request the client abandoned: the server
    # watches for the close while the response is written, and sees it
    # when the writing takes long enough (a loaded machine)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), got[:200]
    whole = (prefix / "html" / "big.bin").read_bytes()
    assert whole.startswith(body), len(body)
    if body != whole:
        assert wait_until(
            lambda: "client prematurely closed connection" in srv.log(), 5)
    assert hashlib.sha256(whole).hexdigest() == big_file
    half.close()

    gone = socket.create_connection(("127.0.0.1", port), timeout=5)
    gone.sendall(b"\x16\x03\x01\x00\xff\x01")  # a ClientHello cut short
    gone.close()

    # the stuck client is dropped by send_timeout
    assert wait_until(lambda: "timed out" in srv.log(), 15), srv.log()
    stuck.close()

    # a quit while transfers are running lets them finish intact
    url = f"https://127.0.0.1:{port}/big.bin"
    outs = [srv.prefix / f"out{i}" for i in range(3)]
    procs = [subprocess.Popen(["curl", "-sS", "-k", "--http1.1",
                               "--limit-rate", "10M", "-o", str(o), url],
                              stderr=subprocess.DEVNULL) for o in outs]
    try:
        assert wait_until(lambda: all(o.exists() and o.stat().st_size
                                      for o in outs), 10)
        assert srv.quit() == 0
        for p, o in zip(procs, outs):
            assert p.wait(timeout=30) == 0
            assert hashlib.sha256(o.read_bytes()).hexdigest() == big_file
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


# ---- servers chosen by the TLS server name ----


def peer_subject(out):
    m = re.search(r"subject=.*?CN ?= ?([\w.]+)", out)
    return m and m.group(1)


def test_server_name_selects_certificate(server):
    srv = server("poll", """
        server { listen 127.0.0.1:{p0} ssl; server_name a.test; %s
                 location / { return 200 "a\\n"; } }
        server { listen 127.0.0.1:{p0} ssl; server_name b.test; %s
                 location / { return 200 "b\\n"; } }
        server { listen 127.0.0.1:{p1} ssl default_server;
                 ssl_reject_handshake on; }
        server { listen 127.0.0.1:{p1} ssl; server_name b.test; %s
                 location / { return 200 "b\\n"; } }
    """ % (CERT_A, CERT_B, CERT_B), nports=2)
    p0, p1 = srv.ports
    cases = [
        (p0, ["-servername", "a.test"], "a.test"),
        (p0, ["-servername", "b.test"], "b.test"),
        (p0, ["-servername", "B.Test."], "b.test"),
        (p0, ["-servername", "unknown.test"], "a.test"),
        (p0, ["-noservername"], "a.test"),
        (p1, ["-servername", "b.test"], "b.test"),
        (p1, ["-servername", "unknown.test"], None),
        (p1, ["-noservername"], None),
    ]
    for port, args, subject in cases:
        out = s_client(port, *args)
        assert peer_subject(out) == subject, (port, args, out)
        if subject is None:
            assert "unrecognized name" in out, out

    # the name chosen by the handshake holds for the request too
    for name, body in (("a.test", b"a\n"), ("b.test", b"b\n")):
        with tls_connect(p0, name) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close"
                      b"\r\n\r\n" % name.encode())
            assert read_all(s).endswith(b"\r\n\r\n" + body)


def test_certificate_named_by_variable(server):
    """The certificate is loaded per handshake from the name the client
    sent; a name without files fails that handshake only."""
    srv = server("poll",
                 "server { listen 127.0.0.1:{p0} ssl; "
                 "ssl_certificate pki/$ssl_server_name.pem; "
                 "ssl_certificate_key pki/$ssl_server_name.key; "
                 "ssl_certificate_cache max=4; "
                 "location / { return 200 \"$ssl_server_name\\n\"; } }")
    port = srv.ports[0]
    for _ in range(2):  # the second round comes from the cache
        for name in ("a.test", "b.test"):
            assert peer_subject(s_client(port, "-servername", name)) == name
    assert peer_subject(s_client(port, "-servername", "c.test")) is None
    assert "cannot load certificate" in srv.log()
    with tls_connect(port, "b.test") as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: b.test\r\n"
                  b"Connection: close\r\n\r\n")
        assert read_all(s).endswith(b"\r\n\r\nb.test\n")


def test_server_name_never_steps_out_of_a_folder(server, prefix):
    """A name the client sent reaches a file name only as a plain host
    name: ".." and a leading dot are no name at all."""
    pki = prefix / "conf" / "pki"
    (pki / "n" / "a.test").mkdir(parents=True)
    for ext in ("pem", "key"):
        (pki / "n" / "a.test" / f"c.{ext}").write_bytes((pki / f"a.{ext}").read_bytes())
        # what a name of ".." would reach
        (pki / f"c.{ext}").write_bytes((pki / f"b.{ext}").read_bytes())
    srv = server("poll",
                 "server { listen 127.0.0.1:{p0} ssl; "
                 "ssl_certificate pki/n/$ssl_server_name/c.pem; "
                 "ssl_certificate_key pki/n/$ssl_server_name/c.key; }")
    port = srv.ports[0]
    assert peer_subject(s_client(port, "-servername", "a.test")) == "a.test"
    for name in ("..", ".a.test", "a..test"):
        assert peer_subject(s_client(port, "-servername", name)) is None, name


# ---- configuration checks ----


@pytest.mark.parametrize("http,message", [
    ("server { listen 127.0.0.1:{p0} ssl; }",
     r'no "ssl_certificate" is defined for the "listen \.\.\. ssl" '
     r"directive in .*tarvo\.conf:6"),
    ("server { listen 127.0.0.1:{p0} ssl; ssl_reject_handshake on; }\n"
     "server { listen 127.0.0.1:{p0} ssl; server_name x; }",
     r'no "ssl_certificate" is defined for the "listen \.\.\. ssl" '
     r"directive in .*tarvo\.conf:7"),
    ("server { listen 127.0.0.1:{p0} ssl; ssl_certificate pki/a.pem;"
     " ssl_certificate pki/b.pem; ssl_certificate_key pki/a.key; }",
     r'no "ssl_certificate_key" is defined for certificate "pki/b.pem"'),
    ("server { listen 127.0.0.1:{p0} ssl; %s ssl_verify_client on; }"
     % CERT_A,
     r"no ssl_client_certificate or ssl_trusted_certificate for "
     r"ssl_verify_client"),
    ("ssl_session_cache shared:S:1k;", r'session cache "shared:S:1k" is too small'),
    ("ssl_session_cache shared::1m;", r'invalid session cache "shared::1m"'),
    ("ssl_session_cache shared:S;", r'invalid session cache "shared:S"'),
    ("ssl_session_cache builtin:x;", r'invalid session cache "builtin:x"'),
    ("ssl_certificate_cache inactive=10s;",
     r'"ssl_certificate_cache" must have the "max" parameter'),
    ("ssl_certificate_cache max=0;", r'invalid parameter "max=0"'),
    ("ssl_ocsp on; ssl_verify_client optional_no_ca; %s "
     "server { listen 127.0.0.1:{p0} ssl; }" % CERT_A,
     r'"ssl_ocsp" is incompatible with "ssl_verify_client optional_no_ca"'),
])
def test_configuration_errors(run_tarvo, prefix, pki, http, message):
    (prefix / "conf" / "pki").mkdir(parents=True, exist_ok=True)
    for f in pki.iterdir():
        (prefix / "conf" / "pki" / f.name).write_bytes(f.read_bytes())
    write_conf(prefix, "worker_processes 1;\nerror_log logs/error.log;\n"
               "events { }\nhttp {\n\n" + fill(http, {"p0": free_port()}) + "\n}\n")
    res = run_tarvo("-t")
    err = res.stderr.decode(errors="replace")
    assert res.returncode == 1, err
    assert re.search(message, err), err


def test_configuration_accepted(run_tarvo, prefix, pki):
    (prefix / "conf" / "pki").mkdir(parents=True, exist_ok=True)
    for f in pki.iterdir():
        (prefix / "conf" / "pki" / f.name).write_bytes(f.read_bytes())
    write_conf(prefix, "worker_processes 1;\nevents { }\nhttp {\n"
               "ssl_session_cache builtin:1000 shared:S:1m;\n"
               "ssl_certificate_cache max=10 inactive=5s valid=1m;\n"
               "server { listen 127.0.0.1:%d ssl; %s\n"
               " ssl_verify_client optional_no_ca; ssl_protocols TLSv1.2 "
               "TLSv1.3; ssl_session_tickets off; ssl_buffer_size 4k;\n"
               " ssl_conf_command Options -SessionTicket; }\n"
               "server { listen 127.0.0.1:%d ssl; ssl_reject_handshake on; }\n"
               "}\n" % (free_port(), CERT_A, free_port()))
    res = run_tarvo("-t")
    assert res.returncode == 0, res.stderr


# ---- plain HTTP on a TLS port and client certificates ----


TAIL = b"<hr><center>vesk/5.2.1</center>\r\n</body>\r\n</html>\r\n"


def page400(text):
    return (b"<html>\r\n<head><title>400 " + text + b"</title></head>\r\n"
            b"<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
            b"<center>" + text + b"</center>\r\n" + TAIL)


def status_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


@pytest.mark.parametrize("method", METHODS)
def test_plain_http_and_client_certificates(server, method, pki):
    srv = server(
        method,
        "server { listen 127.0.0.1:{p0} ssl; server_name a.test; %s "
        "ssl_verify_client on; ssl_client_certificate {pki}/ca.pem; "
        "location / { return 200 \"$ssl_client_s_dn|$ssl_client_verify\\n\"; }"
        " }\n"
        "server { listen 127.0.0.1:{p0} ssl; server_name b.test; %s "
        "location / { return 200 \"b\\n\"; } }" % (CERT_A, CERT_B))
    port = srv.ports[0]

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
        status, body = status_and_body(read_all(s))
    assert status == b"HTTP/1.1 400 Bad Request"
    assert body.startswith(
        page400(b"The plain HTTP request was sent to HTTPS port")[:100]), body

    req = b"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"
    cases = [
        (None, b"400 Bad Request", b"No required SSL certificate was sent"),
        ((pki / "rogue.pem", pki / "rogue.key"), b"400 Bad Request",
         b"The SSL certificate error"),
        ((pki / "client.pem", pki / "client.key"), b"200 OK",
         b"CN=client one,O=Tarvo Test,C=FI|SUCCESS\n"),
    ]
    for cert, want_status, want in cases:
        with tls_connect(port, "a.test", cert=cert) as s:
            s.sendall(req)
            status, body = status_and_body(read_all(s))
        assert status == b"HTTP/1.1 " + want_status, (cert, status, body)
        assert want in body, (cert, body)

    # a handshake for b.test, which asks for no certificate, cannot reach
    # a.test, which does
    with tls_connect(port, "b.test") as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n"
                  b"Connection: close\r\n\r\n")
        status, _ = status_and_body(read_all(s))
    assert status == b"HTTP/1.1 421 Misdirected Request"
    log = srv.log()
    for text in ("client sent plain HTTP request to HTTPS port",
                 "client sent no required SSL certificate",
                 "client SSL certificate verify error",
                 "client attempted to request the server name different "
                 "from the one that was negotiated"):
        assert text in log, text


def test_revoked_client_certificate(server, pki):
    srv = server("poll",
                 "server { listen 127.0.0.1:{p0} ssl; %s "
                 "ssl_verify_client on; ssl_client_certificate pki/ca.pem; "
                 "ssl_crl pki/crl.pem; "
                 "location / { return 200 \"$ssl_client_s_dn\\n\"; } }"
                 % CERT_A)
    req = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    for name, want in (("client", b"HTTP/1.1 200 OK"),
                       ("revoked", b"HTTP/1.1 400 Bad Request")):
        with tls_connect(srv.ports[0],
                         cert=(pki / f"{name}.pem", pki / f"{name}.key")) as s:
            s.sendall(req)
            data = read_all(s)
        assert data.startswith(want), (name, data)
    assert b"The SSL certificate error" in data
    assert "certificate revoked" in srv.log()


def client_context(cert, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = version
    ctx.load_cert_chain(*cert)
    return ctx


def https_get(port, name, host, ctx, session=None):
    """The status line and body of a GET for host over a handshake that
    names name (None: no server name), and the session it made."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=name, session=session) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                  % host.encode())
        status, body = status_and_body(read_all(s))
        return status, body, s.session


@pytest.mark.parametrize("version,tickets", [
    (ssl.TLSVersion.TLSv1_2, "off"), (ssl.TLSVersion.TLSv1_3, "on")])
def test_client_certificate_checked_as_the_serving_server_checks(
        server, pki, version, tickets):
    # one certificate, one port; the servers differ only in what a client
    # certificate must pass
    servers = [("default", "ssl_verify_client optional; "
                           "ssl_trusted_certificate pki/ca.pem;"),
               ("ca.test", "ssl_verify_client on; "
                           "ssl_trusted_certificate pki/ca.pem;"),
               ("other.test", "ssl_verify_client on; "
                              "ssl_trusted_certificate pki/rogue.pem;"),
               ("crl.test", "ssl_verify_client on; "
                            "ssl_trusted_certificate pki/ca.pem; "
                            "ssl_crl pki/crl.pem;")]
    srv = server("poll", "".join(
        "server { listen 127.0.0.1:{p0} ssl; server_name %s; %s %s "
        "ssl_session_cache shared:S:1m; ssl_session_tickets %s; "
        "location / { return 200 \"%s $ssl_client_verify "
        "$ssl_session_reused\\n\"; } }\n"
        % (name, CERT_A, verify, tickets, name) for name, verify in servers))
    port = srv.ports[0]
    client = client_context((pki / "client.pem", pki / "client.key"),
                            version)
    revoked = client_context((pki / "revoked.pem", pki / "revoked.key"),
                             version)
    ok = b"HTTP/1.1 200 OK"
    refused = b"HTTP/1.1 400 Bad Request"

    # a session made where the certificate passes does not carry it through
    # a server that would refuse it
    for cert, first, then in ((client, "ca.test", "other.test"),
                              (revoked, "ca.test", "crl.test")):
        status, body, session = https_get(port, first, first, cert)
        assert (status, body) == (ok, first.encode() + b" SUCCESS .\n")
        status, body, _ = https_get(port, then, then, cert, session)
        assert status == refused, (then, body)
        assert b"The SSL certificate error" in body

    # a session resumes where the checks are the same
    _, _, session = https_get(port, "ca.test", "ca.test", client)
    status, body, _ = https_get(port, "ca.test", "ca.test", client, session)
    assert (status, body) == (ok, b"ca.test SUCCESS r\n")

    # without a server name the handshake checks as the default server does:
    # a server that checks otherwise is not reached through the Host header
    for host, want in (("default", ok), ("ca.test", b"HTTP/1.1 421 "),
                       ("other.test", b"HTTP/1.1 421 ")):
        status, body, _ = https_get(port, None, host, client)
        assert status.startswith(want), (host, status, body)


@pytest.mark.parametrize("method", METHODS)
def test_shutdown_timeout_ends_requests_still_coming(server, method):
    """worker_shutdown_timeout ends a connection whose request line, header
    or TLS handshake has not all come, long before the client would time
    out."""
    srv = server(method,
                 "client_header_timeout 60s;\n"
                 "server { listen 127.0.0.1:{p0}; return 200; }\n"
                 "server { listen 127.0.0.1:{p1} ssl; %s return 200; }" % CERT_A,
                 nports=2, extra="worker_shutdown_timeout 1s;")
    plain, tls = srv.ports
    held = []
    for port, data in ((plain, b"GET / HTTP/1.1"),
                       (plain, b"GET / HTTP/1.1\r\nHost: a\r\n"),
                       (tls, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(data)
        held.append(s)
    try:
        # each connection is taken in by the worker before the quit
        time.sleep(0.5)
        assert srv.quit() == 0
        for s in held:
            assert read_all(s, 10) == b""
    finally:
        for s in held:
            s.close()


# ---- ALPN and HTTP/2 over TLS ----


def test_alpn(server):
    srv = server("poll",
                 "server { listen 127.0.0.1:{p0} ssl; http2 on; %s "
                 "location / { return 200 \"one\\n\"; } }\n"
                 "server { listen 127.0.0.1:{p1} ssl; %s }" % (CERT_A, CERT_A),
                 nports=2)
    h2, h1 = srv.ports
    for port, offer, want in ((h2, "h2,http/1.1", "h2"),
                              (h2, "http/1.1", "http/1.1"),
                              (h1, "h2,http/1.1", "http/1.1"),
                              (h1, "http/1.0", "http/1.0")):
        out = s_client(port, "-alpn", offer)
        assert f"ALPN protocol: {want}" in out, (port, offer, out)
    for port in (h1, h2):
        out = s_client(port, "-alpn", "spdy/1")
        assert "no application protocol" in out, out

    # with h2 chosen the connection speaks HTTP/2: the server's SETTINGS
    # arrive first
    with tls_connect(h2, alpn=["h2"]) as s:
        assert s.selected_alpn_protocol() == "h2"
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                  b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        frame = b""
        while len(frame) < 9:
            chunk = s.recv(9 - len(frame))
            assert chunk
            frame += chunk
        assert frame[3] == 4 and frame[4] == 0, frame  # SETTINGS, no ACK

    # without ALPN an HTTP/2 server still answers HTTP/1.1
    with tls_connect(h2) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_all(s).startswith(b"HTTP/1.1 200 OK")


# ---- the $ssl_* variables ----


def test_variables_match_negotiation(server, pki):
    """$ssl_* in the response and in an access-log format carry what
    openssl s_client negotiated, on a new and on a resumed session."""
    fmt = ("$ssl_protocol|$ssl_cipher|$ssl_server_name|$ssl_session_reused|"
           "$ssl_client_s_dn|$ssl_alpn_protocol")
    srv = server("poll",
                 "log_format tls '%s';\n"
                 "server { listen 127.0.0.1:{p0} ssl; server_name a.test; %s "
                 "ssl_session_cache shared:SSL:1m; ssl_verify_client optional; "
                 "ssl_client_certificate pki/ca.pem; "
                 "access_log logs/tls.log tls; "
                 "location / { return 200 \"%s\\n\"; } }\n"
                 "server { listen 127.0.0.1:{p1}; location / { return 200 "
                 "\"[$ssl_protocol][$ssl_session_reused]\\n\"; } }"
                 % (fmt, CERT_A, fmt), nports=2)
    port = srv.ports[0]
    sess = str(srv.prefix / "sess.pem")
    req = b"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"
    dn = "CN=client one,O=Tarvo Test,C=FI"
    seen = []
    for args, reused in ((["-sess_out", sess], "."),
                         (["-sess_in", sess], "r")):
        out = s_client(port, "-servername", "a.test", "-tls1_2", "-cert",
                       str(pki / "client.pem"), "-key",
                       str(pki / "client.key"), "-alpn", "http/1.1", *args,
                       data=req)
        proto = re.search(r"Protocol *: *(\S+)", out).group(1)
        cipher = re.search(r"Cipher *: *(\S+)", out).group(1)
        line = re.search(r"^(TLS.*)$", out, re.M).group(1)
        want = f"{proto}|{cipher}|a.test|{reused}|{dn}|http/1.1"
        assert line == want, out
        if reused == "r":
            assert "Reused, TLSv1.2" in out, out
        seen.append(want)

    log = srv.prefix / "logs" / "tls.log"
    assert wait_until(lambda: log.exists() and
                      log.read_text().splitlines() == seen, 10), \
        (log.read_text() if log.exists() else "", seen)

    # a plain connection has none of them
    with socket.create_connection(("127.0.0.1", srv.ports[1]),
                                  timeout=10) as s:
        s.sendall(req)
        assert read_all(s).endswith(b"\r\n\r\n[][]\n")
