"""Directory listings (HTML byte for byte, JSON, JSONP, XML), WebDAV writes
(PUT, DELETE, MKCOL, COPY, MOVE) with the refusals that keep a copy from
eating its own source, FLV from an offset, the empty GIF and the status
page. Everything that drives connections runs under select, poll and iocp."""

import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, can_connect, free_port

MTIME = 1700000000  # 14-Nov-2023 22:13:20 UTC


class Server:
    """One worker on a prefix; run as another user when asked."""

    def __init__(self, tarvo_bin, prefix, env, method, body, user=None):
        self.prefix, self.bin, self.env = prefix, tarvo_bin, env
        self.port = free_port()
        write_conf(
            prefix,
            f"worker_processes 1;\nerror_log logs/error.log info;\n"
            f"events {{ use {method}; }}\n"
            f"http {{\n include mime.types;\n default_type application/octet-stream;\n"
            f" client_max_body_size 0;\n"
            f" server {{ listen 127.0.0.1:{self.port}; root html;\n{body}\n }}\n}}\n",
        )
        shutil.copy(os.path.join(os.environ["TARVO_SOURCE_DIR"], "conf", "mime.types"),
                    prefix / "conf" / "mime.types")
        # named objects belong to their user: the quit runs as the server
        self.runas = ["setpriv", f"--reuid={user}", f"--regid={user}",
                      "--clear-groups", "--"] if user else []
        argv = self.runas + [tarvo_bin, "-p", f"{prefix}/"]
        self.popen = subprocess.Popen(
            argv, cwd=str(prefix), env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        if not (wait_until(lambda: self.log().count("create thread") >= 3, 10)
                and wait_until(lambda: can_connect(self.port), 10)):
            self.kill()
            pytest.fail("the server does not listen:\n" + self.log())

    def log(self):
        path = self.prefix / "logs" / "error.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def stop(self):
        if self.popen.poll() is not None:
            return
        subprocess.run(self.runas + [self.bin, "-p", f"{self.prefix}/", "-s", "quit"],
                       cwd=str(self.prefix), env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.popen.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        self.kill()

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except OSError:
            pass
        self.popen.wait(timeout=10)

    def request(self, method, url, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, url, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()


@pytest.fixture
def serve(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, body, user=None, where=None):
        s = Server(tarvo_bin, where or prefix, tarvo_env, method, body, user)
        started.append(s)
        return s

    yield start
    for s in started:
        if s.popen.poll() is None:
            s.stop()
            assert not bad_lines(s.log()), s.log()


def pad(name, width=50):
    return name + " " * (width - len(name))


def test_autoindex_formats(serve, prefix):
    d = prefix / "html" / "list"
    (d / "sub").mkdir(parents=True)
    (d / "a.bin").write_bytes(b"x" * 9999)
    (d / ".hidden").write_bytes(b"h")
    odd = "a <b> & c \u00e9.txt"
    (d / odd).write_bytes(b"1")
    for p in (d / "sub", d / "a.bin", d / odd):
        os.utime(p, (MTIME, MTIME))
    s = serve("poll", "location /list/ { autoindex on; }\n"
                      "location /j/ { alias html/list/; autoindex on; autoindex_format json; }\n"
                      "location /p/ { alias html/list/; autoindex on; autoindex_format jsonp; }\n"
                      "location /x/ { alias html/list/; autoindex on; autoindex_format xml; }\n"
                      "location /k/ { alias html/list/; autoindex on; autoindex_exact_size off; }\n")

    status, headers, body = s.request("GET", "/list/")
    assert status == 200 and headers["Content-Type"] == "text/html"
    date = "14-Nov-2023 22:13 "
    esc_link = "a%20%3Cb%3E%20%26%20c%20%C3%A9.txt"
    esc_name = "a &lt;b&gt; &amp; c \u00e9.txt"
    # without a UTF-8 charset the name's width counts bytes
    odd_width = len(odd.encode())
    expected = (
        "<html>\r\n<head><title>Index of /list/</title></head>\r\n<body>\r\n"
        "<h1>Index of /list/</h1><hr><pre><a href=\"../\">../</a>\r\n"
        f"<a href=\"sub/\">sub/</a>{' ' * 46} {date}{' ' * 18}-\r\n"
        f"<a href=\"{esc_link}\">{esc_name}</a>{' ' * (50 - odd_width)} {date}{1:19d}\r\n"
        f"<a href=\"a.bin\">a.bin</a>{' ' * 45} {date}{9999:19d}\r\n"
        "</pre><hr></body>\r\n</html>\r\n").encode()
    # directories first, then names by their bytes (" " before ".")
    assert body == expected

    _, _, body = s.request("GET", "/k/")
    assert f"a.bin</a>{' ' * 45} {date}   9999\r\n".encode() in body

    status, headers, body = s.request("GET", "/j/")
    assert headers["Content-Type"] == "application/json"
    items = {e["name"]: e for e in json.loads(body)}
    assert items["sub"]["type"] == "directory" and "size" not in items["sub"]
    assert items["a.bin"] == {"name": "a.bin", "type": "file",
                              "mtime": "Tue, 14 Nov 2023 22:13:20 GMT", "size": 9999}
    assert odd in items and ".hidden" not in items

    root = ET.fromstring(s.request("GET", "/x/")[2])
    assert [(e.tag, e.text) for e in root] == [("directory", "sub"), ("file", odd),
                                              ("file", "a.bin")]
    assert root[2].get("size") == "9999" and root[2].get("mtime") == "2023-11-14T22:13:20Z"

    status, headers, body = s.request("GET", "/p/?callback=a.b_c1")
    assert headers["Content-Type"] == "application/javascript"
    assert body.startswith(b"/* callback */\r\na.b_c1([") and body.endswith(b"]);")
    assert s.request("GET", "/p/?callback=a-b")[0] == 400
    assert s.request("GET", "/p/?callback=" + "a" * 129)[0] == 400
    status, headers, _ = s.request("GET", "/p/")
    assert status == 200 and headers["Content-Type"] == "application/json"
    status, _, body = s.request("HEAD", "/list/")
    assert status == 200 and body == b""
    assert s.request("GET", "/list/missing/")[0] == 404


def test_autoindex_long_and_utf8_names(serve, prefix):
    d = prefix / "html" / "u"
    d.mkdir(parents=True)
    names = {"e" * 50: "file", "f" * 51: "file", "D" * 50: "dir", "\u00e9" * 50: "file"}
    for n, kind in names.items():
        (d / n).mkdir() if kind == "dir" else (d / n).write_bytes(b"")
        os.utime(d / n, (MTIME, MTIME))
    s = serve("poll", "location /u/ { autoindex on; }\n")
    body = s.request("GET", "/u/")[2].decode(errors="replace")
    assert f">{'e' * 50}</a> 14-Nov" in body
    assert f">{'f' * 47}..&gt;</a> 14-Nov" in body
    # a 50-character directory keeps its slash in the link only
    assert f"href=\"{'D' * 50}/\">{'D' * 50}</a> 14-Nov" in body
    # without a UTF-8 charset the name counts 100 bytes and is cut at 47
    assert ">" + "\u00e9" * 23 + "\ufffd..&gt;</a> 14-Nov" in \
        s.request("GET", "/u/")[2].decode(errors="replace")


@pytest.mark.parametrize("method", METHODS)
def test_dav_methods(serve, prefix, method):
    (prefix / "html" / "dav").mkdir()
    s = serve(method, "location /dav/ { dav_methods put delete mkcol copy move;"
                      " create_full_put_path on; dav_access user:rw group:r all:r;\n"
                      "  client_body_temp_path temp; }\n"
                      "location /ro/ { dav_methods off; }\n"
                      "location /deep/ { dav_methods delete; min_delete_depth 3; }\n")
    root = prefix / "html" / "dav"
    cases = [
        ("PUT", "/dav/f.txt", b"one", {}, 201),
        ("PUT", "/dav/f.txt", b"two", {}, 204),
        ("PUT", "/dav/a/b/c.txt", b"deep", {}, 201),
        ("PUT", "/dav/x/", b"", {}, 409),
        ("PUT", "/dav/empty", b"", {}, 201),
        ("PUT", "/dav/r.txt", b"x", {"Content-Range": "bytes 0-0/1"}, 501),
        ("MKCOL", "/dav/new/", None, {}, 201),
        ("MKCOL", "/dav/new/", None, {}, 405),
        ("MKCOL", "/dav/missing/new/", None, {}, 409),
        ("MKCOL", "/dav/nocol", None, {}, 409),
        ("DELETE", "/dav/new", None, {}, 409),
        ("DELETE", "/dav/new/", None, {"Depth": "1"}, 400),
        ("DELETE", "/dav/a/b/c.txt", None, {"Depth": "1"}, 400),
        ("DELETE", "/dav/nothing", None, {}, 404),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/g.txt"}, 204),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/g.txt", "Overwrite": "F"}, 412),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/g.txt", "Overwrite": "x"}, 400),
        ("COPY", "/dav/f.txt", None, {}, 400),
        ("COPY", "/dav/f.txt", None, {"Destination": "http://other/dav/h.txt"}, 400),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/a/"}, 409),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/../etc/passwd"}, 400),
        ("COPY", "/dav/f.txt", None, {"Destination": "/dav/F.TXT"}, 403),
        ("COPY", "/dav/a/", None, {"Destination": "/dav/a2/"}, 201),
        ("MOVE", "/dav/a/", None, {"Destination": "/dav/a/e/"}, 403),
        ("MOVE", "/dav/a/b/", None, {"Destination": "/dav/a/"}, 403),
        ("MOVE", "/dav/a/", None, {"Destination": "/dav/a/", "Depth": "0"}, 400),
        ("MOVE", "/dav/a2/", None, {"Destination": "/dav/a3/"}, 201),
        ("MOVE", "/dav/g.txt", None, {"Destination": "/dav/n/g.txt"}, 404),
        ("MOVE", "/dav/g.txt", None, {"Destination": "/dav/new/g.txt"}, 204),
        ("DELETE", "/dav/a3/", None, {}, 204),
        ("PUT", "/ro/f.txt", b"x", {}, 405),
        ("DELETE", "/deep/a/", None, {}, 409),
    ]
    for verb, url, body, headers, want in cases:
        headers = dict(headers, Host=f"127.0.0.1:{s.port}")
        got, h, _ = s.request(verb, url, body, headers)
        assert got == want, (verb, url, headers, got, s.log()[-2000:])
        if want == 201 and verb in ("PUT", "MKCOL"):
            assert h["Location"].endswith(url)
    assert (root / "f.txt").read_bytes() == b"two"
    assert (root / "a" / "b" / "c.txt").read_bytes() == b"deep"
    assert (root / "new" / "g.txt").read_bytes() == b"two"
    assert not (root / "a2").exists() and not (root / "a3").exists()
    absolute = f"http://127.0.0.1/dav/abs.txt"
    assert s.request("COPY", "/dav/f.txt", None,
                     {"Host": "127.0.0.1", "Destination": absolute})[0] == 204
    # a Date sets the file's time
    s.request("PUT", "/dav/dated", b"d", {"Date": "Tue, 14 Nov 2023 22:13:20 GMT"})
    assert int((root / "dated").stat().st_mtime) == MTIME


def test_dav_refuses_to_eat_its_source(serve, prefix):
    root = prefix / "html" / "dav"
    (root / "d").mkdir(parents=True)
    (root / "d" / "keep.txt").write_bytes(b"keep")
    (root / "f.txt").write_bytes(b"source")
    os.link(root / "f.txt", root / "link.txt")
    os.symlink(root / "d", root / "alias")
    (prefix / "html" / "other").mkdir()
    s = serve("poll", "location /dav/ { dav_methods copy move delete; }\n"
                      "location /other/ { dav_methods copy move; }\n"
                      "location ~ ^/rx/ { root html/dav; dav_methods copy move; }\n")
    for verb, url, dest in [
        ("MOVE", "/dav/f.txt", "/dav/link.txt"),   # a hard link of the source
        ("COPY", "/dav/f.txt", "/dav/link.txt"),
        ("MOVE", "/dav/d/", "/dav/alias/"),        # a symbolic link to it
        ("MOVE", "/dav/d/", "/dav/alias/sub/"),    # inside it, through a link
        ("MOVE", "/dav/d/", "/dav/D/sub/"),        # inside it, by case
        ("MOVE", "/dav/f.txt", "/other/f.txt"),    # another location
        ("MOVE", "/other/x", "/dav/x"),
        ("MOVE", "/rx/f.txt", "/dav/x"),           # from a regex location
    ]:
        status = s.request(verb, url, None, {"Destination": dest})[0]
        assert status == 403, (verb, url, dest, status)
    assert (root / "f.txt").read_bytes() == b"source"
    assert (root / "link.txt").read_bytes() == b"source"
    assert (root / "d" / "keep.txt").read_bytes() == b"keep"
    assert not (prefix / "html" / "other" / "f.txt").exists()


@pytest.mark.parametrize("method", METHODS)
def test_dav_never_follows_links(serve, prefix, method):
    """Links to a folder outside the document root, inside a tree or named
    by the request: DELETE, overwriting COPY and MOVE and the copy path of a
    MOVE take the link away or leave it out, never what it points to."""
    root = prefix / "html" / "dav"
    outside = prefix / "outside"
    elsewhere = tempfile.mkdtemp(prefix="tarvo-dav-", dir="/dev/shm")
    s = serve(method, "location /dav/ { dav_methods delete copy move; }\n")

    def fixture():
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
        for name in os.listdir(elsewhere):
            shutil.rmtree(os.path.join(elsewhere, name))
        (outside / "sub").mkdir(parents=True)
        (outside / "precious.txt").write_bytes(b"keep")
        (outside / "sub" / "deep.txt").write_bytes(b"keep")
        for name in ("d", "src"):
            (root / name).mkdir(parents=True)
            (root / name / "f").write_bytes(b"f")
        os.symlink(outside, root / "d" / "link")
        os.symlink(outside, root / "link")
        os.symlink(outside / "precious.txt", root / "flink")
        os.symlink(elsewhere, root / "shm")   # another file system

    def gone(name):
        return not os.path.lexists(root / name)

    def only_f(name):
        return not (root / name).is_symlink() and os.listdir(root / name) == ["f"]

    cases = [
        ("DELETE", "/dav/d/", None, 204, lambda: gone("d")),
        ("DELETE", "/dav/link/", None, 204, lambda: gone("link")),
        ("DELETE", "/dav/flink", None, 204, lambda: gone("flink")),
        # overwriting a link, or a collection holding one
        ("COPY", "/dav/src/", "/dav/link/", 201, lambda: only_f("link")),
        ("MOVE", "/dav/src/", "/dav/link/", 201,
         lambda: only_f("link") and gone("src")),
        ("COPY", "/dav/src/", "/dav/d/", 201, lambda: only_f("d")),
        ("MOVE", "/dav/src/", "/dav/d/", 201, lambda: only_f("d") and gone("src")),
        # a copy leaves links out; a link's target is not copied
        ("COPY", "/dav/d/", "/dav/c/", 201, lambda: only_f("c")),
        ("COPY", "/dav/link/", "/dav/c/", 403, lambda: gone("c")),
        ("MOVE", "/dav/link/", "/dav/m/", 201,
         lambda: (root / "m").is_symlink() and gone("link")),
        # a move that has to copy cannot take the link: the source stays
        ("MOVE", "/dav/d/", "/dav/shm/moved/", 500,
         lambda: (root / "d" / "link").is_symlink() and (root / "d" / "f").exists()
         and "in part only" in s.log()),
    ]
    try:
        for verb, url, dest, want, check in cases:
            fixture()
            headers = {"Destination": dest} if dest else {}
            got = s.request(verb, url, None, headers)[0]
            assert got == want, (verb, url, dest, got, s.log()[-2000:])
            assert check(), (verb, url, dest, sorted(os.listdir(root)))
            assert sorted(os.listdir(outside)) == ["precious.txt", "sub"], (verb, url)
            assert os.listdir(outside / "sub") == ["deep.txt"], (verb, url)
            assert not os.path.lexists(os.path.join(elsewhere, "moved", "link", "sub"))
    finally:
        shutil.rmtree(elsewhere, ignore_errors=True)


def test_dav_partial_tree_move_keeps_source(serve, tarvo_bin, tarvo_env):
    """The copy path of a MOVE (here across file systems) that cannot read
    one file answers 500 and leaves the source whole."""
    if os.geteuid() != 0:
        pytest.fail("this test runs the server as nobody and needs root")
    nobody = pwd.getpwnam("nobody")
    base = tempfile.mkdtemp(prefix="tarvo-dav-")
    elsewhere = tempfile.mkdtemp(prefix="tarvo-dav-", dir="/dev/shm")
    try:
        where = __import__("pathlib").Path(base)
        for name in ("conf", "logs", "html", "temp"):
            (where / name).mkdir()
        src = where / "html" / "src"
        (src / "in").mkdir(parents=True)
        (src / "a.txt").write_bytes(b"a")
        (src / "in" / "secret").write_bytes(b"s")
        os.symlink(elsewhere, where / "html" / "shm")
        for dirpath, dirs, files in os.walk(base):
            for n in dirs + files + [""]:
                os.chown(os.path.join(dirpath, n), nobody.pw_uid, nobody.pw_gid)
        os.chown(elsewhere, nobody.pw_uid, nobody.pw_gid)
        os.chmod(base, 0o755)
        os.chmod(src / "in" / "secret", 0)
        s = serve("poll", "location / { dav_methods move copy; }\n",
                  user=str(nobody.pw_uid), where=where)
        status = s.request("MOVE", "/src/", None, {"Destination": "/shm/moved/"})[0]
        assert status == 500, s.log()
        assert (src / "a.txt").read_bytes() == b"a"
        assert (src / "in" / "secret").exists()
        assert "in part only" in s.log()
        s.stop()
        # the unreadable file is the one expected complaint
        assert [l for l in bad_lines(s.log()) if "secret" not in l] == [], s.log()
    finally:
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)


@pytest.mark.parametrize("method", METHODS)
def test_dav_copy_onto_a_full_disk_keeps_the_destination(serve, prefix, method):
    """A COPY of a file that the disk cannot hold answers 500 and leaves the
    file it was to replace as it was, and no half-made file, not even under
    a new name (a small tmpfs is the full disk)."""
    if os.geteuid() != 0:
        pytest.fail("this test mounts a small file system and needs root")
    small = prefix / "html" / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)],
                   check=True)
    try:
        old = bytes(range(256)) * 120
        (small / "dst").write_bytes(old)
        (prefix / "html" / "src").write_bytes(os.urandom(200000))
        (prefix / "html" / "fits").write_bytes(b"f" * 1000)
        s = serve(method, "location / { dav_methods copy; }\n")
        for dest in ("/small/dst", "/small/new"):
            got = s.request("COPY", "/src", None, {"Destination": dest})[0]
            assert got == 500, (dest, s.log()[-2000:])
        assert (small / "dst").read_bytes() == old
        assert sorted(os.listdir(small)) == ["dst"]
        assert s.request("GET", "/small/new")[0] == 404
        # what fits is copied onto the old file
        assert s.request("COPY", "/fits", None, {"Destination": "/small/dst"})[0] == 204
        assert (small / "dst").read_bytes() == b"f" * 1000
        assert sorted(os.listdir(small)) == ["dst"]
        s.stop()
        assert [l for l in bad_lines(s.log()) if "(112: " not in l] == [], s.log()
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)


@pytest.mark.parametrize("method", METHODS)
def test_dav_copy_onto_a_device_or_stream_name_leaves_nothing(serve, prefix, method):
    """A COPY onto a name that Windows reads as a device or as a stream of
    another file is refused before anything is made: no copy is left beside
    it under a name that no delete can reach."""
    d = prefix / "html" / "d"
    d.mkdir()
    (d / "b.txt").write_bytes(b"b")
    (prefix / "html" / "src").write_bytes(b"payload")
    s = serve(method, "location / { dav_methods copy delete; }\n")
    for dest in ("/d/nul", "/d/COM1", "/d/con.txt", "/d/lpt1.log", "/d/b.txt:x"):
        got = s.request("COPY", "/src", None, {"Destination": dest})[0]
        assert got >= 400, dest
        assert sorted(os.listdir(d)) == ["b.txt"], (dest, os.listdir(d))
    assert (d / "b.txt").read_bytes() == b"b"
    # a plain name beside them is copied as before
    assert s.request("COPY", "/src", None, {"Destination": "/d/ok"})[0] == 204
    assert (d / "ok").read_bytes() == b"payload"
    s.stop()


@pytest.mark.parametrize("method", METHODS)
def test_dav_copy_in_a_location_whose_alias_uses_captures(serve, prefix, method):
    """The check that the destination is served by the same location matches
    it against the location's expression: the source is still mapped with
    its own captures afterwards, however long the destination's are (they
    used to be read out of the source's bytes, past their end)."""
    (prefix / "html" / "c" / "a").mkdir(parents=True)
    (prefix / "html" / "c" / "a" / "f.txt").write_bytes(b"source")
    s = serve(method, "location ~ ^/cap/(\\w+)/(?<file>\\w+\\.txt)$ {\n"
                      " alias html/c/$1/$file; dav_methods copy; }\n")
    dest = "/cap/" + "b" * 1400 + "/" + "g" * 200 + ".txt"
    # both are mapped through the same captures, so the copy is refused as
    # one onto itself
    assert s.request("COPY", "/cap/a/f.txt", None, {"Destination": dest})[0] == 403
    assert s.request("GET", "/cap/a/f.txt")[2] == b"source"
    s.stop()


@pytest.mark.parametrize("method", METHODS)
def test_dav_put_large_and_interrupted(serve, prefix, method):
    (prefix / "html" / "up").mkdir()
    s = serve(method, "location /up/ { dav_methods put; client_body_temp_path temp; }\n")
    size = 100 * 1024 * 1024
    chunk = bytes(range(256)) * 4096

    def body():
        for _ in range(size // len(chunk)):
            yield chunk

    status, _, _ = s.request("PUT", "/up/big", body(), {"Content-Length": str(size)})
    assert status == 201
    target = prefix / "html" / "up" / "big"
    assert target.stat().st_size == size
    with open(target, "rb") as f:
        assert f.read(len(chunk)) == chunk
        f.seek(size - len(chunk))
        assert f.read() == chunk

    (prefix / "html" / "up" / "old").write_bytes(b"old")
    with socket.create_connection(("127.0.0.1", s.port), 5) as c:
        c.sendall(b"PUT /up/old HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"
                  + b"n" * 50000)
        c.shutdown(socket.SHUT_WR)
        c.settimeout(10)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
    # the half-received body is dropped with its temporary file
    assert wait_until(lambda: not any(p.is_file() for p in (prefix / "temp").iterdir()),
                      10), \
        list((prefix / "temp").iterdir())
    assert (prefix / "html" / "up" / "old").read_bytes() == b"old"


@pytest.mark.parametrize("method", METHODS)
def test_flv_gif_status(serve, prefix, method):
    data = bytes((i * 7) & 0xFF for i in range(5000))
    (prefix / "html" / "v.flv").write_bytes(data)
    s = serve(method, "location ~ \\.flv$ { flv; }\n"
                      "location = /pixel { empty_gif; }\n"
                      "location = /status { stub_status; }\n"
                      "location = /active { return 200 \"$connections_active\"; }\n")
    header = bytes.fromhex("464c5601050000000900000000")
    status, h, body = s.request("GET", "/v.flv?start=1000")
    assert status == 200 and h["Content-Length"] == "4013"
    assert body == header + data[1000:]
    for query in ("", "?start=0", "?start=5000", "?start=x"):
        assert s.request("GET", "/v.flv" + query)[2] == data
    # ranges of an answer from an offset count its fresh header; several
    # ranges of one are answered whole
    whole = header + data[1000:]
    for ranges, want_status, want in (("bytes=0-3", 206, whole[0:4]),
                                      ("bytes=10-20", 206, whole[10:21]),
                                      ("bytes=-5", 206, whole[-5:]),
                                      ("bytes=0-3,10-20", 200, whole)):
        status, h, body = s.request("GET", "/v.flv?start=1000",
                                    headers={"Range": ranges})
        assert (status, body) == (want_status, want), ranges
    assert s.request("POST", "/v.flv", b"")[0] == 405

    status, h, body = s.request("GET", "/pixel")
    assert status == 200 and h["Content-Type"] == "image/gif"
    assert body == bytes.fromhex(
        "47494638396101000100800100000000ffffff21f90401000001002c"
        "00000000010001000002024c01003b")
    assert h["Last-Modified"] == "Mon, 28 Sep 1970 06:00:00 GMT"
    assert s.request("POST", "/pixel", b"")[0] == 405

    def page():
        status, h, body = s.request("GET", "/status")
        assert status == 200 and h["Content-Type"] == "text/plain"
        text = body.decode()
        assert "\r" not in text
        lines = text.split("\n")
        assert lines[0].startswith("Active connections: ") and lines[0].endswith(" ")
        assert lines[1] == "server accepts handled requests"
        assert lines[2].startswith(" ") and lines[2].endswith(" ")
        assert lines[3].startswith("Reading: ") and " Writing: " in lines[3] \
            and " Waiting: " in lines[3] and lines[3].endswith(" ")
        assert lines[4] == ""
        active = s.request("GET", "/active")[2]
        assert active.isdigit() and int(active) >= 1
        return [int(x) for x in lines[2].split()]

    before = page()
    for _ in range(5):
        s.request("GET", "/pixel")
    after = page()
    # five pixels, one status page, one /active in between
    assert after[2] - before[2] >= 7
    assert after[0] >= before[0] + 7 and after[1] >= before[1] + 7


@pytest.mark.parametrize("method", METHODS)
def test_status_counts_every_connection_and_request_exactly(serve, method):
    # two kept-alive connections idle, one in the middle of its request
    # line, and the asking one: the page and the variables count each as
    # it stands when they are read, and every connection and request
    s = serve(method, "location = /status { stub_status; }\n"
                      "location = /v { return 200 \"$connections_active "
                      "$connections_reading $connections_writing "
                      "$connections_waiting\"; }\n")
    asked = 0

    def fetch(path):
        nonlocal asked
        asked += 1
        with socket.create_connection(("127.0.0.1", s.port), 10) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: a\r\n"
                      "Connection: close\r\n\r\n".encode())
            c.settimeout(10)
            data = b""
            while chunk := c.recv(4096):
                data += chunk
        # the server closes once it has counted the connection out
        return data.partition(b"\r\n\r\n")[2].decode()

    def counts():
        lines = fetch("/status").split("\n")
        numbers = lines[0].split()[2:] + lines[2].split() + lines[3].split()[1::2]
        return [int(n) for n in numbers]

    # what came before (the start's probe, this page): counted from here
    base = counts()
    asked = 0
    idle = []
    try:
        for _ in range(2):
            c = socket.create_connection(("127.0.0.1", s.port), 10)
            idle.append(c)
            c.sendall(b"GET /v HTTP/1.1\r\nHost: a\r\n\r\n")
            c.settimeout(10)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += c.recv(1)
            assert head.startswith(b"HTTP/1.1 200")
            c.recv(int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0]))
        partial = socket.create_connection(("127.0.0.1", s.port), 10)
        idle.append(partial)
        partial.sendall(b"GET /v HTTP/1.1\r\nHo")
        assert wait_until(lambda: counts()[4] == 1, 10)
        # active, accepted, handled, requests, reading, writing, waiting
        now = counts()
        assert now == [4, base[1] + 3 + asked, base[2] + 3 + asked,
                       base[3] + 3 + asked, 1, 1, 2], (base, now)
        assert fetch("/v") == "4 1 1 2"
    finally:
        for c in idle:
            c.close()
    assert wait_until(lambda: counts()[0] == 1 and counts()[6] == 0, 10)


@pytest.mark.parametrize("method", METHODS)
def test_flv_stuck_reader_and_quit_under_traffic(serve, prefix, method):
    data = os.urandom(1 << 20) * 8
    (prefix / "html" / "big.flv").write_bytes(data)
    s = serve(method, "send_timeout 1s;\nlocation ~ \\.flv$ { flv; }\n"
                      "location = /pixel { empty_gif; }\n")
    stuck = socket.create_connection(("127.0.0.1", s.port), 5)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        stuck.sendall(b"GET /big.flv?start=100 HTTP/1.1\r\nHost: a\r\n\r\n")
        # the worker goes on serving others meanwhile
        assert s.request("GET", "/pixel")[0] == 200
        assert wait_until(lambda: "client timed out" in s.log(), 10), s.log()[-2000:]
    finally:
        stuck.close()

    expected = bytes.fromhex("464c5601050000000900000000") + data[1:]
    received, results = [0] * 3, []

    def client(n):
        try:
            with socket.create_connection(("127.0.0.1", s.port), 20) as c:
                c.sendall(b"GET /big.flv?start=1 HTTP/1.1\r\nHost: a\r\n"
                          b"Connection: close\r\n\r\n")
                got, deadline = b"", time.monotonic() + 30
                while time.monotonic() < deadline:
                    piece = c.recv(65536)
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
        s.stop()
    finally:
        for t in threads:
            t.join(timeout=40)
    assert len(results) == 3
    for got in results:
        assert isinstance(got, bytes), got
        assert got.split(b"\r\n\r\n", 1)[1] == expected
    assert not bad_lines(s.log()), s.log()
