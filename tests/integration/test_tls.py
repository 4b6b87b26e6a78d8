"""The TLS layer through the real cycle, master and workers: contexts,
certificates and keys, handshakes and I/O under each event method, session
resumption and the connection variables.  The server side is the TLS echo
module (tests/fixtures/tlsecho) loaded with load_module; the peers are
python's ssl module, openssl s_client and gnutls-cli.  Test certificates are
made at test time."""

import asyncio
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until, write_conf
from test_config import library
from http_server import free_port

METHODS = ["select", "poll", "iocp"]


# ---- test certificates ----


def openssl(*args, cwd):
    subprocess.run(
        ["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60
    )


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=Test CA", cwd=d)
    for name, subj in (("server", "/CN=localhost"),
                       ("other", "/CN=other"),
                       ("client", "/C=FI/O=Tarvo Test, Ltd./CN=client one")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", subj, cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey",
                "ca.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "30",
                cwd=d)
    openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
            "group:ffdhe2048", "-out", "dh.pem", cwd=d)
    # a key and parameters of another type than the server's RSA
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-out", "ec.key", cwd=d)
    openssl("genpkey", "-genparam", "-algorithm", "EC", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-out", "ecparam.pem", cwd=d)
    (d / "index.txt").write_text("")
    (d / "crlnumber").write_text("01\n")
    (d / "ca.cnf").write_text(
        "[ca]\ndefault_ca=ca_default\n[ca_default]\ndatabase=index.txt\n"
        "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n")
    openssl("ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key", "-cert",
            "ca.pem", "-out", "crl.pem", cwd=d)
    # the server key under the pass phrase "b"
    openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:b",
            "-out", "server.enc.key", cwd=d)
    return d


# ---- the server ----




@pytest.fixture
def env(tarvo_env):
    e = dict(tarvo_env)
    e["ASAN_OPTIONS"] = ":".join(
        filter(None, [e.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return e


def conf_text(lines, method="poll", workers=1, extra=""):
    lib = library("trv_tlsecho")
    body = "".join(f"tls_echo {line};\n" for line in lines)
    return (f"load_module {lib};\nerror_log logs/error.log info;\n"
            f"worker_processes {workers};\n{extra}"
            f"events {{ use {method}; }}\n{body}")


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def serve(start_tarvo, prefix, env, lines, ports, **kw):
    write_conf(prefix, conf_text(lines, **kw))
    t = start_tarvo(env=env)
    n = kw.get("workers", 1)
    assert t.wait_workers(n), t.log()
    for port in ports:
        assert wait_until(lambda: listening(port), timeout=15), t.log()
    return t


def client_ctx(**kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for k, v in kw.items():
        setattr(ctx, k, v)
    return ctx


def connect(port, ctx=None, session=None, timeout=20):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return (ctx or client_ctx()).wrap_socket(raw, session=session)


def roundtrip(s, data=b"ping\n"):
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        b = s.recv(65536)
        if not b:
            break
        got += b
    return got


def read_vars(s):
    s.sendall(b"VARS\n")
    got = b""
    deadline = time.monotonic() + 20
    while not got.endswith(b"\n\n") and time.monotonic() < deadline:
        b = s.recv(65536)
        if not b:
            break
        got += b
    out = {}
    for line in got.decode().split("\n"):
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def server_lines(t):
    # under completion ports the sockets of AcceptEx operations still posted
    # at a quit are reported by the process model (connection number 0)
    return [l for l in t.log().splitlines()
            if ("[alert]" in l or "[crit]" in l)
            and not re.search(r"\*0 open socket #\d+ left in connection", l)]


def win(path):
    """The server names files in the Windows form: drive C: is the root."""
    return f"C:{path}"


def cert_lines(pki, name="server", key=None):
    return f"cert={win(pki)}/{name}.pem key={win(pki)}/{key or name + '.key'}"


# ---- contexts: configuration results ----


def write_file(path, data):
    Path(path).write_bytes(data)
    return path


CONFIG_CASES = [
    # (settings, expected exit code, texts in the output)
    ("cert={pki}/server.pem key={pki}/other.key", 1,
     ['SSL_CTX_use_PrivateKey("', "key values mismatch"]),
    ("cert={pki}/server.pem key={pki}/ec.key", 1,
     ['SSL_CTX_use_PrivateKey("', "key type mismatch"]),
    ("cert={pki}/missing.pem key={pki}/server.key", 1,
     ['cannot load certificate "', "BIO_new_file() failed"]),
    ("cert={pki}/server.pem key={pki}/server.enc.key password_file={tmp}/pw", 0,
     []),
    ("cert={pki}/server.pem key={pki}/server.enc.key password_file={tmp}/badpw",
     1, ['cannot load certificate key "', "PEM_read_bio_PrivateKey() failed"]),
    ("cert={pki}/server.pem key={pki}/server.enc.key password_file={tmp}/nopw",
     1, ['cannot load certificate key "', "PEM_read_bio_PrivateKey() failed"]),
    ("cert={pki}/server.pem key={pki}/server.key password_file={tmp}/longpw", 1,
     ["too long line in"]),
    ("cert={pki}/server.pem key={pki}/server.key ticket_key={tmp}/47.key", 1,
     ['47.key" must be 48 or 80 bytes']),
    ("cert={pki}/server.pem key={pki}/server.key ticket_key={tmp}/81.key", 1,
     ['81.key" must be 48 or 80 bytes']),
    ("cert={pki}/server.pem key={pki}/server.key ticket_key={tmp}/48.key "
     "ticket_key={tmp}/80.key", 0, []),
    ("cert={pki}/server.pem key={pki}/server.key ech=x", 0,
     ['"ssl_ech_file" is not supported on this platform, ignored']),
    ("cert={pki}/server.pem key={pki}/server.key compression=on", 0,
     ["SSL_CTX_compress_certs() failed, ignored"]),
    ("cert={pki}/server.pem key={pki}/server.key dhparam={pki}/dh.pem", 0, []),
    ("cert={pki}/server.pem key={pki}/server.key dhparam={pki}/server.pem", 1,
     ['PEM_read_bio_DHparams("']),
    ("cert={pki}/server.pem key={pki}/server.key dhparam={pki}/ecparam.pem", 1,
     ['PEM_read_bio_DHparams("']),
    ("cert={pki}/server.pem key={pki}/server.key dhparam={pki}/none.pem", 1,
     ['BIO_new_file("']),
    ("cert={pki}/server.pem key={pki}/server.key client_ca={pki}/none.pem", 1,
     ['cannot load certificate "', "BIO_new_file() failed"]),
    ("cert={pki}/server.pem key={pki}/server.key client_ca={pki}/ca.pem "
     "crl={pki}/crl.pem", 0, []),
    ("cert={pki}/server.pem key={pki}/server.key crl={pki}/ca.pem", 1,
     ['cannot load CRL "', "PEM_read_bio_X509_CRL() failed"]),
    ("cert={pki}/server.pem key={pki}/server.key ciphers=NOSUCH", 1,
     ['SSL_CTX_set_cipher_list("NOSUCH") failed']),
    ("cert={pki}/server.pem key={pki}/server.key ecdh=nosuch", 1,
     ['SSL_CTX_set1_curves_list("nosuch") failed']),
    ("cert=data:{data} key={pki}/server.key", 0, []),
]


@pytest.mark.parametrize("settings,code,texts", CONFIG_CASES)
def test_context_configuration(run_tarvo, prefix, env, pki, tmp_path, settings,
                               code, texts):
    write_file(tmp_path / "pw", b"a\r\n\r\nb")
    write_file(tmp_path / "badpw", b"a\r\nc\r\n")
    write_file(tmp_path / "longpw", b"x" * 4096 + b"\n")
    write_file(tmp_path / "nopw", b"\n\n")
    for n in (47, 81, 48, 80):
        write_file(tmp_path / f"{n}.key", os.urandom(n))
    data = (pki / "server.pem").read_text()
    settings = settings.format(pki=win(pki), tmp=win(tmp_path), data="DATA")
    text = conf_text([f"off {settings}"])
    # inline PEM text spans lines: quote it as one argument
    text = text.replace("cert=data:DATA", f'"cert=data:{data}"')
    write_conf(prefix, text)
    r = run_tarvo("-p", f"{prefix}/", "-t", env=env)
    out = r.stderr.decode(errors="replace")
    assert r.returncode == code, out
    assert "runtime error" not in out, out
    for t in texts:
        assert t in out, out


def test_engine_that_does_not_exist(run_tarvo, prefix, env):
    write_conf(prefix, "ssl_engine nosuch;\nevents {}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t", env=env)
    assert r.returncode == 1
    assert 'ENGINE_by_id("nosuch") failed' in r.stderr.decode()


def opens(trace, path, pid=None):
    n = 0
    for line in Path(trace).read_text().splitlines():
        if f'"{path}"' in line and "openat(" in line and "= -1" not in line:
            if pid is None or line.startswith(f"{pid} "):
                n += 1
    return n


def test_one_certificate_read_once_and_reread_only_when_changed(
        tarvo_bin, prefix, env, pki, tmp_path):
    for name in ("a", "b"):
        shutil.copy(pki / "server.pem", tmp_path / f"{name}.pem")
        shutil.copy(pki / "server.key", tmp_path / f"{name}.key")
    d = win(tmp_path)
    lines = [f"off cert={d}/a.pem key={d}/a.key"] * 20
    lines.append(f"off cert={d}/b.pem key={d}/b.key")
    port = free_port()
    lines.append(f"127.0.0.1:{port} cert={d}/a.pem key={d}/a.key")
    write_conf(prefix, conf_text(lines))

    trace = tmp_path / "trace"
    proc = subprocess.Popen(
        ["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(trace),
         tarvo_bin, "-p", f"{prefix}/"],
        cwd=str(prefix), env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    try:
        assert wait_until(lambda: listening(port), timeout=60)
        # strace's child is the master; it takes signals once its worker runs
        kids = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        master = int(kids[0])
        assert wait_until(
            lambda: Path(f"/proc/{master}/task/{master}/children").read_text().split(),
            timeout=60)
        a, b = f"{tmp_path}/a.pem", f"{tmp_path}/b.pem"
        assert opens(trace, a, master) == 1
        assert opens(trace, b, master) == 1

        # a changed file is read again, the unchanged one taken over
        t = os.stat(tmp_path / "b.pem").st_mtime + 5
        os.utime(tmp_path / "b.pem", (t, t))
        subprocess.run([tarvo_bin, "-p", f"{prefix}/", "-s", "reload"], cwd=str(prefix),
                       env=env, capture_output=True, timeout=30, check=True)
        assert wait_until(lambda: opens(trace, b, master) == 2, timeout=30)
        assert wait_until(
            lambda: "reconfiguring" in (prefix / "logs/error.log").read_text())
        time.sleep(0.5)
        assert opens(trace, a, master) == 1

        # a configuration that is not inheritable is still taken from, but
        # the next one takes nothing from it
        write_conf(prefix, "ssl_object_cache_inheritable off;\n" + conf_text(lines))
        log = prefix / "logs/error.log"
        for expected_a in (1, 2):
            done = log.read_text().count("start worker processes")
            subprocess.run([tarvo_bin, "-p", f"{prefix}/", "-s", "reload"],
                           cwd=str(prefix), env=env, capture_output=True,
                           timeout=30, check=True)
            assert wait_until(
                lambda: log.read_text().count("start worker processes") > done,
                timeout=30)
            assert opens(trace, a, master) == expected_a
    finally:
        # the master is strace's child; its workers run in groups of their own
        kids = Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
        masters = kids.read_text().split() if kids.exists() else []
        for m in masters:
            kill_master_and_workers(int(m))
        os.killpg(proc.pid, 9)
        proc.wait(timeout=10)


def kill_master_and_workers(master):
    """Ends a master and every process it started: held first, so that it
    starts no other, then its workers, then itself."""
    try:
        os.kill(master, signal.SIGSTOP)
    except OSError:
        return
    mark = f"trv_unique={master}".encode() + b"\0"
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if mark in Path(f"/proc/{entry}/environ").read_bytes():
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass
    try:
        os.kill(master, signal.SIGKILL)
    except OSError:
        pass


# ---- handshakes and I/O under each method ----


@pytest.fixture(params=METHODS)
def echo(request, start_tarvo, prefix, env, pki):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} sni=on"], [port],
              method=request.param)
    t.port = port
    t.method = request.param
    return t


def echo_payload(port, data, slow_until=1024 * 1024, limit=120):
    """Sends data and reads the echo in one thread (an SSL object is not to
    be shared by threads), reading slowly at first so that the server's
    output piles up; what came back."""
    s = connect(port)
    s.setblocking(False)
    sent, got = 0, bytearray()
    deadline = time.monotonic() + limit
    while len(got) < len(data) and time.monotonic() < deadline:
        want_w = sent < len(data)
        r, w, _ = select.select([s], [s] if want_w else [], [], 1)
        if w:
            try:
                sent += s.send(data[sent:sent + 65536])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                pass
        if r or s.pending():
            try:
                b = s.recv(16384)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            if not b:
                break
            got += b
            if len(got) < slow_until:
                time.sleep(0.002)
    s.close()
    return bytes(got)


def test_large_payload_with_slow_reader(echo):
    data = os.urandom(5 * 1024 * 1024)
    got = echo_payload(echo.port, data)
    assert len(got) == len(data)
    assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
    assert not server_lines(echo)


def test_many_concurrent_handshakes(echo):
    async def one(i, ctx):
        r, w = await asyncio.open_connection("127.0.0.1", echo.port, ssl=ctx)
        w.write(b"hello %d\n" % i)
        line = await r.readline()
        w.close()
        return line == b"hello %d\n" % i

    async def run():
        ctx = client_ctx()
        return await asyncio.wait_for(
            asyncio.gather(*(one(i, ctx) for i in range(200))), 120)

    assert all(asyncio.run(run()))
    assert not server_lines(echo)


def test_plain_text_and_half_hello_are_logged_at_info(echo):
    with socket.create_connection(("127.0.0.1", echo.port)) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.settimeout(10)
        try:
            s.recv(100)
        except OSError:
            pass
    hello = client_hello(sni_ext(b"localhost"))
    with socket.create_connection(("127.0.0.1", echo.port)) as s:
        s.sendall(hello[: len(hello) // 2])
    pat_http = re.compile(r"\[info\] .*SSL_do_handshake\(\) failed \(SSL: .*http request")
    pat_half = re.compile(r"\[info\] .*peer closed connection in SSL handshake")
    assert wait_until(lambda: pat_http.search(echo.log()), timeout=10), echo.log()
    assert wait_until(lambda: pat_half.search(echo.log()), timeout=10), echo.log()
    assert not server_lines(echo)


def test_reset_in_handshake_is_logged_at_info(echo):
    hello = client_hello(sni_ext(b"localhost"))
    s = socket.create_connection(("127.0.0.1", echo.port))
    s.sendall(hello[:40])
    time.sleep(0.2)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    pat = re.compile(r"\[info\] .*(peer closed connection in SSL handshake|"
                     r"SSL_do_handshake\(\) failed) \(10054: ")
    assert wait_until(lambda: pat.search(echo.log()), timeout=10), echo.log()
    assert not server_lines(echo)


def test_renegotiation_is_refused(echo):
    p = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{echo.port}", "-tls1_2"],
        input=b"R\n", capture_output=True, timeout=30)
    out = (p.stdout + p.stderr).decode(errors="replace")
    assert "RENEGOTIATING" in out
    assert re.search(r"no renegotiation|alert|errno", out, re.I), out


def test_shutdown_waits_at_most_three_seconds(echo):
    s = connect(echo.port)
    assert roundtrip(s) == b"ping\n"
    raw = socket.socket(fileno=os.dup(s.fileno()))
    start = time.monotonic()
    s.sendall(b"QUIT\n")
    # the server's close_notify; this client never answers it
    assert s.recv(100) == b""
    raw.settimeout(10)
    assert raw.recv(100) == b""
    elapsed = time.monotonic() - start
    raw.close()
    s.close()
    assert 2.5 <= elapsed <= 6, elapsed


def test_gnutls_client_and_s_client_echo(echo):
    p = subprocess.run(
        ["gnutls-cli", "--insecure", "--port", str(echo.port), "127.0.0.1"],
        input=b"from gnutls\n", capture_output=True, timeout=30)
    assert b"from gnutls" in p.stdout, p.stderr
    p = subprocess.run(
        ["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{echo.port}"],
        input=b"from openssl\n", capture_output=True, timeout=30)
    assert b"from openssl" in p.stdout, p.stderr


def test_client_that_never_reads_and_one_that_half_closes(echo):
    # asks for far more than the socket buffers hold and never reads it
    s = connect(echo.port)
    s.sendall(b"SEND 20000000\n")
    time.sleep(0.5)
    # the server still serves others meanwhile
    other = connect(echo.port)
    assert roundtrip(other) == b"ping\n"
    other.close()
    s.close()

    # data, then the end of the client's sending side without close_notify
    s = connect(echo.port)
    s.sendall(b"last words\n")
    raw = socket.socket(fileno=os.dup(s.fileno()))
    raw.shutdown(socket.SHUT_WR)
    got = b""
    s.settimeout(10)
    try:
        while len(got) < 11:
            b = s.recv(100)
            if not b:
                break
            got += b
    except (ssl.SSLError, OSError):
        pass
    raw.close()
    s.close()
    assert got == b"last words\n"
    assert not server_lines(echo)


def test_quit_under_traffic(echo, run_tarvo, prefix, env):
    s = connect(echo.port)
    s.sendall(b"SEND 8000000\n")
    assert s.recv(10)
    r = run_tarvo("-p", f"{prefix}/", "-s", "quit", env=env)
    assert r.returncode == 0, r.stderr
    # the client goes on reading until the server is gone
    s.settimeout(30)
    try:
        while s.recv(65536):
            pass
    except (ssl.SSLError, OSError):
        pass
    s.close()
    assert wait_until(lambda: echo.popen.poll() is not None, timeout=30), echo.log()
    assert not server_lines(echo)


@pytest.mark.parametrize("method", METHODS)
def test_send_buffer(start_tarvo, prefix, env, pki, method):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} buffer=on"], [port],
              method=method)
    data = os.urandom(1024 * 1024)
    got = echo_payload(port, data, slow_until=256 * 1024)
    assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
    s = connect(port)
    for i in range(50):
        assert roundtrip(s, b"line %d\n" % i) == b"line %d\n" % i
    s.close()
    assert not server_lines(t)


# ---- protocols ----


def test_tls12_only_refuses_tls13_only_client(start_tarvo, prefix, env, pki):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} protocols=TLSv1.2"], [port])
    ctx = client_ctx(minimum_version=ssl.TLSVersion.TLSv1_3)
    with pytest.raises(ssl.SSLError):
        connect(port, ctx)
    s = connect(port, client_ctx(maximum_version=ssl.TLSVersion.TLSv1_2))
    assert s.version() == "TLSv1.2"
    s.close()


# ---- SNI: hand-made ClientHellos ----


def sni_ext(name, count=1):
    entry = b"\x00" + struct.pack(">H", len(name)) + name
    body = entry * count
    return struct.pack(">H", len(body)) + body


def client_hello(sni_body):
    exts = b""
    exts += struct.pack(">HH", 0, len(sni_body)) + sni_body
    exts += struct.pack(">HHB", 43, 5, 4) + b"\x03\x04\x03\x03"
    exts += struct.pack(">HHH", 10, 4, 2) + b"\x00\x1d"
    ks = b"\x00\x1d" + struct.pack(">H", 32) + os.urandom(32)
    exts += struct.pack(">HHH", 51, len(ks) + 2, len(ks)) + ks
    sigs = b"\x08\x04\x04\x03\x04\x01\x08\x07"
    exts += struct.pack(">HHH", 13, len(sigs) + 2, len(sigs)) + sigs
    body = (b"\x03\x03" + os.urandom(32) + b"\x00"
            + struct.pack(">H", 6) + b"\x13\x01\xc0\x2f\x00\x9c"
            + b"\x01\x00" + struct.pack(">H", len(exts)) + exts)
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(hs)) + hs


def first_record(port, hello):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(hello)
        data = b""
        while len(data) < 7:
            b = s.recv(100)
            if not b:
                break
            data += b
        return data[:7]


@pytest.mark.parametrize("sni,result", [
    (sni_ext(b"a" * 255), "hello"),
    (sni_ext(b"a" * 256), "alert 112"),
    (sni_ext(b"ab\x00cd"), "alert 112"),
    (sni_ext(b"localhost", count=2), "alert 50"),
    (b"\x00\x05\x00\x00\x09abc", "alert 50"),
])
def test_server_name_checks(start_tarvo, prefix, env, pki, sni, result):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} sni=on"], [port])
    rec = first_record(port, client_hello(sni))
    if result == "hello":
        assert rec[:1] == b"\x16", rec
        assert wait_until(lambda: "server name of 255 bytes" in t.log())
    else:
        assert rec[:1] == b"\x15" and rec[5] == 2, rec
        assert rec[6] == int(result.split()[1]), rec


# ---- sessions ----


def resume(port, sess, ctx):
    s = connect(port, ctx, session=sess)
    assert roundtrip(s) == b"ping\n"
    reused = s.session_reused
    s.close()
    return reused


def new_session(port, ctx):
    s = connect(port, ctx)
    assert roundtrip(s) == b"ping\n"
    sess = s.session
    s.close()
    return sess


@pytest.mark.parametrize("tls", ["TLSv1_2", "TLSv1_3"])
def test_shared_cache_without_tickets_across_workers(start_tarvo, prefix, env,
                                                     pki, tls):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} cache=shared:SC:1m tickets=off"],
              [port], workers=4)
    v = getattr(ssl.TLSVersion, tls)
    ctx = client_ctx(minimum_version=v, maximum_version=v)
    sess = new_session(port, ctx)
    assert all(resume(port, sess, ctx) for _ in range(20))
    assert not server_lines(t)


def test_shared_ticket_keys_across_workers_and_tls13_tickets(start_tarvo, prefix,
                                                             env, pki):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} cache=shared:SC:1m tickets=on"],
              [port], workers=4)
    for v in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
        ctx = client_ctx(minimum_version=v, maximum_version=v)
        sess = new_session(port, ctx)
        assert sess.has_ticket
        assert all(resume(port, sess, ctx) for _ in range(10))
    assert not server_lines(t)


def test_ticket_key_file_shared_by_two_listeners(start_tarvo, prefix, env, pki,
                                                 tmp_path):
    write_file(tmp_path / "t.key", os.urandom(80))
    p1, p2 = free_port(), free_port()
    lines = [f"127.0.0.1:{p} {cert_lines(pki)} cache=off ticket_key={win(tmp_path)}/t.key"
             for p in (p1, p2)]
    t = serve(start_tarvo, prefix, env, lines, [p1, p2])
    for v in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = client_ctx(minimum_version=v, maximum_version=v)
        sess = new_session(p1, ctx)
        assert resume(p2, sess, ctx)
    assert not server_lines(t)


def test_expired_session_is_not_resumed(start_tarvo, prefix, env, pki):
    port = free_port()
    # Session times count in whole seconds, so a session of "timeout=3"
    # lives between two and three seconds: a resume within two is always
    # taken, however slowly the machine runs, and one after four never.
    serve(start_tarvo, prefix, env,
          [f"127.0.0.1:{port} {cert_lines(pki)} cache=shared:SC:1m tickets=off "
           "timeout=3"], [port])
    ctx = client_ctx(maximum_version=ssl.TLSVersion.TLSv1_2)
    start = time.monotonic()
    sess = new_session(port, ctx)
    reused = resume(port, sess, ctx)
    if time.monotonic() - start < 2:
        assert reused
    time.sleep(max(0, start + 4.2 - time.monotonic()))
    assert not resume(port, sess, ctx)


def test_tickets_of_a_second_key_are_accepted(start_tarvo, prefix, env, pki,
                                              tmp_path):
    write_file(tmp_path / "48.key", os.urandom(48))
    write_file(tmp_path / "80.key", os.urandom(80))
    d = win(tmp_path)
    p1, p2 = free_port(), free_port()
    lines = [f"127.0.0.1:{p1} {cert_lines(pki)} cache=off ticket_key={d}/80.key",
             f"127.0.0.1:{p2} {cert_lines(pki)} cache=off ticket_key={d}/48.key "
             f"ticket_key={d}/80.key"]
    t = serve(start_tarvo, prefix, env, lines, [p1, p2])
    ctx = client_ctx(maximum_version=ssl.TLSVersion.TLSv1_2)
    sess = new_session(p1, ctx)
    # made with the second key of p2: accepted there
    assert resume(p2, sess, ctx)
    # made with p2's first key: unknown to p1, a full handshake
    sess2 = new_session(p2, ctx)
    assert not resume(p1, sess2, ctx)
    assert not server_lines(t)


def test_small_zone_warns_at_most_once_a_second(start_tarvo, prefix, env, pki):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} cache=shared:SC:12k tickets=off"],
              [port])
    ctx = client_ctx(maximum_version=ssl.TLSVersion.TLSv1_2)
    for _ in range(500):
        s = connect(port, ctx)
        s.close()
    warns = re.findall(r"^(\S+ \S+) \[warn\] .*could not allocate new session"
                       r" in SSL session shared cache \"SC\"", t.log(), re.M)
    assert warns
    assert len(warns) == len(set(warns))
    assert not server_lines(t)


def test_sessions_survive_a_reload_with_the_same_zone(start_tarvo, run_tarvo,
                                                      prefix, env, pki):
    port = free_port()
    t = serve(start_tarvo, prefix, env,
              [f"127.0.0.1:{port} {cert_lines(pki)} cache=shared:SC:1m tickets=off"],
              [port], workers=2)
    ctx = client_ctx(maximum_version=ssl.TLSVersion.TLSv1_2)
    sess = new_session(port, ctx)
    old = t.workers()
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload", env=env)
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: len(t.workers()) == 2 and not set(t.workers()) & set(old),
                      timeout=20), t.log()
    assert wait_until(lambda: listening(port), timeout=10)
    assert resume(port, sess, ctx)


# ---- variables ----


def x509(pki, *args):
    return subprocess.run(["openssl", "x509", "-in", str(pki / "client.pem"),
                           "-noout", *args], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_client_certificate_variables(start_tarvo, prefix, env, pki):
    port = free_port()
    serve(start_tarvo, prefix, env,
          [f"127.0.0.1:{port} {cert_lines(pki)} client_ca={win(pki)}/ca.pem"], [port])
    ctx = client_ctx()
    ctx.load_cert_chain(pki / "client.pem", pki / "client.key")
    s = connect(port, ctx)
    v = read_vars(s)
    s.close()

    fp = x509(pki, "-fingerprint", "-sha1").split("=", 1)[1]
    assert v["client_fingerprint"] == fp.replace(":", "").lower()
    subj = x509(pki, "-subject", "-nameopt", "RFC2253").split("=", 1)[1]
    assert v["client_s_dn"] == subj
    assert v["client_serial"] == x509(pki, "-serial").split("=", 1)[1]
    end = x509(pki, "-enddate").split("=", 1)[1]
    assert v["client_v_end"] == end
    left = (ssl.cert_time_to_seconds(end) - time.time()) / 86400
    assert abs(int(v["client_v_remain"]) - left) < 1.01, (end, time.time())
    assert v["client_verify"] == "SUCCESS"
    assert v["client_i_dn"] == "CN=Test CA"
    assert v["client_s_dn_legacy"].startswith("/C=FI/O=Tarvo Test, Ltd./CN=client one")
    assert v["session_reused"] == "."
    assert v["protocol"] == "TLSv1.3"
    assert v["early_data"] == ""


def test_no_client_certificate_variables(start_tarvo, prefix, env, pki):
    port = free_port()
    serve(start_tarvo, prefix, env, [f"127.0.0.1:{port} {cert_lines(pki)}"], [port])
    s = connect(port)
    v = read_vars(s)
    s.close()
    assert v["client_verify"] == "NONE"
    for k in ("client_fingerprint", "client_s_dn", "client_serial",
              "client_v_remain", "client_cert"):
        assert v[k] == ""


def test_early_data_is_read_and_flagged(start_tarvo, prefix, env, pki, tmp_path):
    port = free_port()
    serve(start_tarvo, prefix, env,
          [f"127.0.0.1:{port} {cert_lines(pki)} early_data=on"], [port])
    sess = tmp_path / "sess"
    # the server ends each connection on "QUIT", after the session tickets
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                        "-ign_eof", "-sess_out", str(sess)], input=b"QUIT\n",
                       capture_output=True, timeout=30)
    assert sess.exists(), p.stderr
    early = write_file(tmp_path / "early", b"VARS\n")
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                        "-ign_eof", "-sess_in", str(sess), "-early_data",
                        str(early)],
                       input=b"QUIT\n", capture_output=True, timeout=30)
    out = p.stdout.decode(errors="replace")
    assert "Early data was accepted" in out, out
    assert "early_data=1" in out, out


# ---- the PROXY protocol header of a TLS connection ----


def tlvs(data):
    out = {}
    while len(data) >= 3:
        t, n = data[0], struct.unpack(">H", data[1:3])[0]
        out[t] = data[3:3 + n]
        data = data[3 + n:]
    return out


def test_proxy_protocol_v2_describes_the_tls_state(start_tarvo, prefix, env, pki):
    port = free_port()
    serve(start_tarvo, prefix, env,
          [f"127.0.0.1:{port} {cert_lines(pki)} client_ca={win(pki)}/ca.pem"],
          [port])
    ctx = client_ctx()
    ctx.load_cert_chain(pki / "client.pem", pki / "client.key")
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    s = ctx.wrap_socket(raw, server_hostname="tls.example")
    s.sendall(b"PP2\n")
    head = b""
    while len(head) < 16:
        head += s.recv(4096)
    assert head[:12] == b"\r\n\r\n\x00\r\nQUIT\n"
    assert head[12] == 0x21 and head[13] == 0x11
    size = 16 + struct.unpack(">H", head[14:16])[0]
    while len(head) < size:
        head += s.recv(4096)
    s.close()

    t = tlvs(head[16 + 12:size])
    assert t[0x02] == b"tls.example"
    ssl_tlv = t[0x20]
    assert ssl_tlv[0] == 0x07  # TLS, certificate in the connection and session
    assert ssl_tlv[1:5] == b"\x00\x00\x00\x00"  # verified
    sub = tlvs(ssl_tlv[5:])
    assert sub[0x21] == b"TLSv1.3"
    assert sub[0x22] == b"client one"
    assert sub[0x23] == b"TLS_AES_256_GCM_SHA384"
    assert sub[0x24] == b"RSA-SHA256"
    assert sub[0x25] == b"RSA2048"
