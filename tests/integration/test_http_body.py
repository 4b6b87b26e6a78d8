"""Request bodies and the core variables through the real binary: the size
limit before and during reading, 100-continue, the early body read by length
and chunked, discarded bodies followed by pipelined requests, bodies that
spill into temporary files, and variables seen in the Location of an
error_page redirect. Every connection test runs under each event method."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import wait_until
from http_server import start_server, free_port

METHODS = ["select", "poll", "iocp"]

# every value is framed by "/name=" so that an empty one is still seen
VARS = ("m", "request_method"), ("p", "server_port"), ("a", "remote_addr"), \
    ("x", "http_x_a"), ("b", "cookie_b"), ("c", "arg_c"), ("i", "is_args"), \
    ("s", "status"), ("id", "request_id"), ("len", "content_length"), \
    ("rb", "request_body"), ("rbf", "request_body_file")

SHOW = "http://v.test" + "".join(f"/{k}=${v}" for k, v in VARS)




def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def server_conf(method, port, body):
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        f"{body}"
        f'  location / {{ error_page 404 "{SHOW}"; }}\n'
        " }\n"
        "}\n"
    )


@pytest.fixture
def serve(start_tarvo, prefix):
    """Starts the server with the given server-level lines; returns it and
    its port."""
    return make_server(start_tarvo, prefix)


def make_server(start_tarvo, prefix):

    def start(method, body=""):
        port = free_port()
        # waits for the worker: the master's copy of the socket is closed
        t = start_server(start_tarvo, prefix, server_conf(method, port, body),
                         port)
        return t, port

    return start


def read_until(sock, data, done, timeout=5.0):
    """Receives into data until done(data) or close or time-out."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while not done(data) and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def split_responses(data):
    """Complete responses (Content-Length framed) at the start of data,
    interim ones included, and what is left."""
    out = []
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return out, data
        head = data[:end].decode("latin-1")
        m = re.search(r"\r\ncontent-length: *(\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        if len(data) < end + 4 + length:
            return out, data
        out.append((head, data[end + 4 : end + 4 + length]))
        data = data[end + 4 + length :]


def finals(responses):
    return [r for r in responses if not r[0].startswith("HTTP/1.1 1")]


def read_finals(sock, n, data=b"", timeout=5.0):
    """All responses read until n final ones are complete."""
    data = read_until(
        sock, data, lambda d: len(finals(split_responses(d)[0])) >= n, timeout
    )
    return split_responses(data)[0]


def location_vars(head):
    m = re.search(r"\r\nLocation: ([^\r]*)", head)
    assert m, head
    # the file name, last, may hold slashes
    rest, _, rbf = m.group(1)[len("http://v.test"):].partition("/rbf=")
    found = dict(re.findall(r"/([a-z]+)=([^/]*)", rest))
    found["rbf"] = rbf
    return found


def chunked(body, size):
    out = b""
    for i in range(0, len(body), size):
        part = body[i : i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def post(path="/up", headers="", version="1.1"):
    return (
        f"POST {path} HTTP/{version}\r\nHost: b.test\r\n{headers}\r\n"
    ).encode()


def get(path="/next", headers=""):
    return f"GET {path} HTTP/1.1\r\nHost: b.test\r\n{headers}\r\n".encode()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("early", [False, True])
def test_expected_too_large_body_gets_413_without_continue(serve, method, early):
    t, port = serve(
        method,
        "  client_max_body_size 1k;\n"
        + ("  client_body_early_read 1;\n" if early else ""),
    )

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        # the client waits for the interim answer before it sends the body
        s.sendall(post(headers="Content-Length: 2048\r\nExpect: 100-continue\r\n"))
        data = read_until(s, b"", lambda d: finals(split_responses(d)[0]))
        responses = split_responses(data)[0]

    assert b"100 Continue" not in data, data
    (head, _), = responses
    assert head.startswith("HTTP/1.1 413 "), head
    assert re.search(r"\r\nContent-Length: 167\r\n", head + "\r\n"), head
    assert wait_until(
        lambda: "client intended to send too large body: 2048 bytes" in t.log()
    ), t.log()


@pytest.mark.parametrize("method", METHODS)
def test_early_read_continue_once_and_chunked_keepalive(serve, method):
    t, port = serve(method, "  client_body_early_read 1;\n")
    body = bytes(range(256)) * 400  # 100 KiB

    # HTTP/1.1 with Expect: one interim answer, then the body is read
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: %d\r\nExpect: 100-Continue\r\n"
                       % len(body)))
        data = read_until(s, b"", lambda d: b"\r\n\r\n" in d)
        assert data == b"HTTP/1.1 100 Continue\r\n\r\n", data
        s.sendall(body)
        responses = read_finals(s, 1, data)

    assert [h.split("\r\n")[0] for h, _ in responses] == [
        "HTTP/1.1 100 Continue", "HTTP/1.1 302 Moved Temporarily"]
    assert location_vars(responses[1][0])["len"] == str(len(body))

    # HTTP/1.0: no interim answer
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(version="1.0", headers="Content-Length: %d\r\n"
                       "Expect: 100-continue\r\n" % len(body)) + body)
        responses = read_finals(s, 1)

    assert len(responses) == 1 and responses[0][0].startswith("HTTP/1.1 302 ")

    # chunked in uneven pieces, then a second request on the same connection
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Transfer-Encoding: chunked\r\n"))
        wire = chunked(body, 3000)
        for i in range(0, len(wire), 7001):
            s.sendall(wire[i : i + 7001])
        responses = read_finals(s, 1)
        assert location_vars(responses[0][0])["len"] == str(len(body))
        s.sendall(get("/second?c=2"))
        responses = read_finals(s, 1)

    v = location_vars(responses[0][0])
    assert (v["m"], v["c"]) == ("GET", "2"), v
    assert "[alert]" not in t.log() and "[crit]" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_chunked_body_beyond_limit_gets_413(serve, method):
    t, port = serve(
        method, "  client_max_body_size 1k;\n  client_body_early_read 1;\n"
    )

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Transfer-Encoding: chunked\r\n")
                  + chunked(b"x" * 2048, 600))
        responses = read_finals(s, 1)

    assert responses[0][0].startswith("HTTP/1.1 413 "), responses
    assert wait_until(
        lambda: "client intended to send too large chunked body: 600+600 bytes"
        in t.log()
    ), t.log()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "first",
    [
        post(headers="Content-Length: 5\r\n") + b"hello",
        post(headers="Transfer-Encoding: chunked\r\n") + b"2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
    ],
    ids=["length", "chunked"],
)
def test_discarded_body_then_pipelined_request(serve, method, first):
    t, port = serve(method)

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(first + get("/next?c=9", "Connection: close\r\n"))
        responses = read_finals(s, 2)

    assert [location_vars(h)["m"] for h, _ in responses] == ["POST", "GET"]
    assert location_vars(responses[1][0])["c"] == "9"


@pytest.mark.parametrize("method", METHODS)
def test_discarded_body_arriving_late(serve, method):
    """The answer goes out before the body arrives; the body is dropped as
    it comes and the connection serves the next request."""
    t, port = serve(method)

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: 20000\r\n"))
        responses = read_finals(s, 1)
        assert location_vars(responses[0][0])["m"] == "POST"
        s.sendall(b"z" * 20000 + get("/after"))
        responses = read_finals(s, 1)

    assert location_vars(responses[0][0])["m"] == "GET"


@pytest.mark.parametrize("method", METHODS)
def test_variables_in_error_page_redirect(serve, method):
    t, port = serve(method)
    ids = []

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for n in range(2):
            s.sendall(get("/v?c=3&d=4", "X-A: 1\r\nX-A: 2\r\n"
                          "Cookie: a=1; b=two\r\nCookie: c=3\r\n"))
            (head, _), = read_finals(s, 1)
            v = location_vars(head)
            assert head.startswith("HTTP/1.1 302 "), head
            assert (v["m"], v["p"], v["a"], v["x"], v["b"], v["c"], v["i"],
                    v["s"]) == ("GET", str(port), "127.0.0.1", "1, 2", "two",
                                "3", "?", "404"), v
            assert re.fullmatch(r"[0-9a-f]{32}", v["id"]), v
            ids.append(v["id"])

    assert ids[0] != ids[1]

    # no arguments, no cookie: empty values
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(get("/v"))
        (head, _), = read_finals(s, 1)
    v = location_vars(head)
    assert (v["c"], v["i"], v["b"], v["x"]) == ("", "", "", ""), v


@pytest.mark.parametrize("method", METHODS)
def test_large_body_lands_in_temporary_file(serve, method, prefix):
    # an absolute path, outside the prefix's own temp folder
    temp = prefix / "bodies"
    t, port = serve(
        method,
        f"  client_body_temp_path {temp} 1;\n"
        "  client_body_buffer_size 1k;\n"
        "  client_body_early_read 1;\n",
    )
    body = b"0123456789abcdef" * 1024  # 16 KiB

    def files():
        return [p for p in temp.rglob("*") if p.is_file()] if temp.exists() else []

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: %d\r\n" % len(body))
                  + body[:4096])
        # the filled buffer went to a file while the rest is awaited
        assert wait_until(lambda: len(files()) == 1), t.log()
        spilled = files()[0]
        s.sendall(body[4096:])
        (head, _), = read_finals(s, 1)

    v = location_vars(head)
    assert v["rbf"] == str(spilled) and v["rb"] == "", v
    assert v["len"] == str(len(body))
    # the file lives as long as its request
    assert wait_until(lambda: files() == []), files()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("size_line", [b"5\r\n", b"5;e=1\r\n"])
def test_chunk_data_after_its_size_line_is_kept_once(serve, method, size_line):
    """The size line ends the first read; the data comes in the next one
    (sent only once the 100 answer shows the first was read)."""
    t, port = serve(method, "  client_body_early_read 1;\n")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Transfer-Encoding: chunked\r\n"
                            "Expect: 100-continue\r\n") + size_line)
        data = read_until(s, b"", lambda d: b"100 Continue\r\n\r\n" in d)
        assert b"100 Continue" in data, data
        s.sendall(b"hello\r\n3\r\nabc\r\n0\r\n\r\n")
        (head, _), = finals(read_finals(s, 1, data))

    v = location_vars(head)
    assert (v["rb"], v["len"]) == ("helloabc", "8"), v


@pytest.mark.parametrize("method", METHODS)
def test_small_body_stays_in_memory(serve, method):
    t, port = serve(method, "  client_body_early_read 1;\n")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        # pieces cross the header write; chunks of one byte join in place
        s.sendall(post(headers="Transfer-Encoding: chunked\r\n") + b"1\r\na")
        s.sendall(b"\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n")
        (head, _), = read_finals(s, 1)

    v = location_vars(head)
    assert (v["rb"], v["rbf"], v["len"]) == ("abc", "", "3"), v


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "sent, line",
    [
        (post(headers="Content-Length: 100\r\n") + b"x" * 40,
         "client prematurely closed connection"),
        (post(headers="Transfer-Encoding: chunked\r\n") + b"zz\r\n",
         "client sent invalid chunked body"),
    ],
    ids=["short", "invalid"],
)
def test_half_closed_or_broken_body(serve, method, sent, line):
    t, port = serve(method, "  client_body_early_read 1;\n")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(sent)
        s.shutdown(socket.SHUT_WR)
        data = read_until(s, b"", lambda d: False, timeout=5)

    assert wait_until(lambda: line in t.log()), t.log()
    if "invalid" in line:
        assert data.startswith(b"HTTP/1.1 400 "), data
    else:
        # a client that went away gets nothing
        assert data == b"", data
    assert accepting(port)


@pytest.mark.parametrize("method", METHODS)
def test_half_close_after_whole_body_is_answered(serve, method):
    t, port = serve(method, "  client_body_early_read 1;\n")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: 3000\r\n") + b"q" * 3000)
        s.shutdown(socket.SHUT_WR)
        (head, _), = read_finals(s, 1)

    assert location_vars(head)["len"] == "3000"


@pytest.mark.parametrize("method", METHODS)
def test_client_that_never_reads(serve, method):
    """Many bodies and no reading: the server stops when its sends block,
    keeps serving others, and drops the connection when it closes."""
    t, port = serve(method, "  client_body_early_read 1;\n")
    one = post(headers="Content-Length: 2000\r\n") + b"r" * 2000

    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    sent = 0
    deadline = time.monotonic() + 5
    wire = one * 400
    while sent < len(wire) and time.monotonic() < deadline:
        try:
            sent += s.send(wire[sent : sent + 65536])
        except BlockingIOError:
            time.sleep(0.01)

    # another client is served meanwhile
    with socket.create_connection(("127.0.0.1", port), timeout=5) as other:
        other.sendall(post(headers="Content-Length: 1\r\n") + b"!")
        (head, _), = read_finals(other, 1)
    assert location_vars(head)["rb"] == "!"

    s.close()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as again:
        again.sendall(get())
        assert read_finals(again, 1)
    assert "[alert]" not in t.log() and "[crit]" not in t.log()


@pytest.mark.parametrize("method", METHODS)
def test_curl_posts(serve, method, tmp_path):
    """An independent client: curl's own 100-continue and chunked uploads."""
    t, port = serve(method, "  client_body_early_read 1;\n")
    data = tmp_path / "data"
    data.write_bytes(b"k" * 5000)
    url = f"http://127.0.0.1:{port}/curl?c=1"

    for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
        out = subprocess.run(
            ["curl", "-s", "-S", "-o", "/dev/null", "-D", "-", "--max-time", "10",
             "-H", "Expect: 100-continue", "--data-binary", f"@{data}", *extra,
             url],
            capture_output=True, timeout=20,
        )
        head = out.stdout.decode("latin-1")
        assert head.count("HTTP/1.1 100 Continue") == 1, head
        assert location_vars(head.split("HTTP/1.1 302", 1)[1])["len"] == "5000"


@pytest.mark.parametrize("method", METHODS)
def test_body_read_times_out(serve, method):
    t, port = serve(
        method, "  client_body_early_read 1;\n  client_body_timeout 1s;\n"
    )

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: 100\r\n") + b"x" * 10)
        started = time.monotonic()
        # the stalled body ends the connection with nothing sent
        data = read_until(s, b"", lambda d: False, timeout=5)
        waited = time.monotonic() - started

    assert data == b"", data
    assert 0.5 < waited < 4.5, waited
    assert accepting(port)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", ["length", "chunked"])
def test_read_body_then_pipelined_request(serve, method, kind):
    """A body larger than the header buffer is read from the socket; for a
    chunked one the next request arrives in the same reads and is handed
    back to the header buffer."""
    t, port = serve(
        method, "  client_body_early_read 1;\n  client_body_buffer_size 4k;\n"
    )
    body = b"p" * 20000
    if kind == "chunked":
        first = post(headers="Transfer-Encoding: chunked\r\n") + chunked(body, 999)
    else:
        first = post(headers="Content-Length: %d\r\n" % len(body)) + body

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(first + get("/then?c=5", "X-A: z\r\n") + get("/last?c=6"))
        responses = read_finals(s, 3)

    vs = [location_vars(h) for h, _ in responses]
    assert [(v["m"], v["c"], v["len"]) for v in vs] == [
        ("POST", "", str(len(body))), ("GET", "5", ""), ("GET", "6", "")], vs
    assert vs[1]["x"] == "z"


@pytest.mark.parametrize("method", METHODS)
def test_quit_while_a_body_is_read(start_tarvo, run_tarvo, prefix, method):
    """A graceful quit lets a body in progress finish and be answered."""
    t, port = make_server(start_tarvo, prefix)(
        method,
        "  client_body_early_read 1;\n  client_body_buffer_size 1k;\n"
        "  client_body_temp_path temp/quit;\n",
    )
    temp = prefix / "temp" / "quit"

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: 6000\r\n") + b"q" * 2000)
        # the spilled part shows that the body is being read
        assert wait_until(lambda: any(temp.iterdir())), t.log()
        r = run_tarvo("-p", f"{prefix}/", "-s", "quit")
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: "gracefully shutting down" in t.log()), t.log()
        s.sendall(b"q" * 4000)
        (head, _), = read_finals(s, 1)

    assert location_vars(head)["len"] == "6000"
    try:
        t.popen.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("the server did not quit: " + t.log())


@pytest.mark.parametrize("method", METHODS)
def test_discard_of_a_trickled_body_ends_at_lingering_time(serve, method):
    """A client that answers the discard with a byte now and then cannot hold
    the connection beyond lingering_time."""
    t, port = serve(method, "  lingering_time 1s;\n  lingering_timeout 5s;\n")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(headers="Content-Length: 1000000\r\n"))
        (head, _), = read_finals(s, 1)
        assert location_vars(head)["m"] == "POST"
        started = time.monotonic()
        closed = False
        for _ in range(50):
            try:
                s.sendall(b"t")
            except OSError:
                closed = True
                break
            s.settimeout(0.2)
            try:
                if s.recv(100) == b"":
                    closed = True
                    break
            except socket.timeout:
                pass
            except OSError:
                closed = True
                break
        waited = time.monotonic() - started

    assert closed and waited < 4.5, waited
