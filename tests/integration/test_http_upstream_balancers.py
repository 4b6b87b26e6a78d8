"""The balancing methods of upstream blocks through the real binary, against
small loopback backends that answer with their own name (some after a
delay): hash and consistent hash (across a reload that removes a server),
ip_hash, least_conn, least_time, random, sticky sessions by cookie, route
and learnt session, and the configurations that "-t" refuses."""

import concurrent.futures
import hashlib
import re
import socket
import threading
import time

import pytest

from conftest import wait_until, write_conf
from http_server import METHODS, bad_lines, connect, free_port, read_head, start_server
from test_http_upstream import backends  # noqa: F401


def named(name, delay=0.0, set_cookie=None):
    """A backend answering with its name after `delay` seconds; with
    `set_cookie` it sets that cookie on requests that carry no Cookie."""

    def handle(backend, c):
        data = read_head(c)
        if data is None:
            return
        backend.received.append(data)
        if delay:
            time.sleep(delay)
        extra = b""
        if set_cookie and b"\r\ncookie:" not in data.lower():
            extra = b"Set-Cookie: " + set_cookie.encode() + b"\r\n"
        body = name.encode()
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%b"
                  b"Connection: close\r\n\r\n%b" % (len(body), extra, body))
        c.close()

    return handle


def conf(method, port, upstream, workers=1):
    return (
        "error_log logs/error.log info;\n"
        f"worker_processes {workers};\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        "  access_log off;\n"
        f"  upstream u {{\n{upstream}\n  }}\n"
        " server {\n"
        f"  listen 127.0.0.1:{port};\n"
        "  location / { proxy_pass http://u; }\n"
        " }\n"
        "}\n"
    )


def get(port, target="/", headers=(), source=None, timeout=10.0):
    """One request on its own connection: status, header lines, body."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        extra = "".join(f"{h}\r\n" for h in headers)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  f"{extra}\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    return int(lines[0].split()[1]), lines[1:], body.decode(errors="replace")


def set_cookies(lines):
    return [l.split(":", 1)[1].strip() for l in lines
            if l.lower().startswith("set-cookie:")]


def route_of(port):
    """The default route of a server: the MD5 of its address text."""
    return hashlib.md5(f"127.0.0.1:{port}".encode()).hexdigest()


@pytest.fixture
def serve(start_tarvo, prefix):
    started = []

    def start(method, upstream, workers=1, allowed=()):
        port = free_port()
        t = start_server(start_tarvo, prefix, conf(method, port, upstream, workers), port)
        started.append((t, allowed))
        return t, port

    yield start

    for t, allowed in started:
        bad = [l for l in bad_lines(t.log()) if not any(a in l for a in allowed)]
        assert bad == [], t.log()


def servers(bs, extra=None):
    extra = extra or {}
    return "\n".join(f"    server 127.0.0.1:{b.port} {extra.get(i, '')};"
                     for i, b in enumerate(bs))


@pytest.mark.parametrize("method", METHODS)
def test_hash_keeps_each_key_on_one_server(serve, backends, method):
    bs = [backends(named(n)) for n in "abc"]
    t, port = serve(method, "    hash $arg_k;\n" + servers(bs))

    chosen = {}
    for k in range(12):
        got = {get(port, f"/?k={k}")[2] for _ in range(3)}
        assert len(got) == 1, (k, got, t.log())
        chosen[k] = got.pop()
    # the keys spread over the servers
    assert len(set(chosen.values())) > 1, chosen

    # without a key round robin decides: every server in turn
    assert {get(port, "/")[2] for _ in range(3)} == set("abc")


def test_consistent_hash_keeps_keys_when_a_server_goes(serve, backends, run_tarvo, prefix):
    bs = [backends(named(n)) for n in "abcd"]
    t, port = serve("poll", "    hash $arg_k consistent;\n" + servers(bs))

    keys = [f"key{i}" for i in range(40)]
    before = {k: get(port, f"/?k={k}")[2] for k in keys}
    assert len(set(before.values())) == 4, before

    # remove "d" and reload: the new workers use a ring without it
    old = set(t.workers())
    write_conf(prefix, conf("poll", port, "    hash $arg_k consistent;\n" + servers(bs[:3])))
    r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: t.workers() and not set(t.workers()) & old), t.log()

    after = {k: get(port, f"/?k={k}")[2] for k in keys}
    for k in keys:
        if before[k] != "d":
            assert after[k] == before[k], (k, before[k], after[k])
        else:
            assert after[k] in "abc"


@pytest.mark.parametrize("method", METHODS)
def test_ip_hash_keeps_a_slash_24_together(serve, backends, method):
    bs = [backends(named(n)) for n in "abcd"]
    t, port = serve(method, "    ip_hash;\n" + servers(bs))

    seen = {get(port, source=src)[2]
            for src in ("127.0.0.5", "127.0.0.6", "127.0.0.200") for _ in range(3)}
    assert len(seen) == 1, (seen, t.log())


@pytest.mark.parametrize("method", METHODS)
def test_least_conn_prefers_the_fast_server(serve, backends, method):
    fast = backends(named("fast"))
    slow = backends(named("slow", delay=4))
    t, port = serve(method, "    least_conn;\n" + servers([fast, slow]))

    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        futures = []
        for _ in range(10):
            futures.append(pool.submit(get, port))
            # the next one starts once this one is answered (the fast server)
            # or clearly waiting (the slow one), so that all ten overlap
            concurrent.futures.wait(futures[-1:], timeout=0.3)
        names = [f.result()[2] for f in futures]
    assert names.count("fast") >= 8, names


@pytest.mark.parametrize("method", METHODS)
def test_least_time_favours_the_quicker_header(serve, backends, method):
    fast = backends(named("fast", delay=0.01))
    slow = backends(named("slow", delay=0.3))
    t, port = serve(method, "    least_time header;\n" + servers([fast, slow]))

    names = [get(port)[2] for _ in range(20)]
    # both are tried once while neither has a measure, then the fast one wins
    assert names.count("slow") <= 2, names


def test_least_time_inflight_and_backup(serve, backends):
    # the primary server is down: the backup servers are chosen by the measure
    down = backends(named("down"))
    fast = backends(named("fast", delay=0.01))
    slow = backends(named("slow", delay=0.3))
    t, port = serve("poll", "    least_time last_byte inflight;\n"
                    + servers([down, fast, slow], {0: "down", 1: "backup", 2: "backup"}))
    names = [get(port)[2] for _ in range(12)]
    assert "down" not in names and names.count("slow") <= 2, names


@pytest.mark.parametrize("method", METHODS)
def test_random_spreads_by_weight(serve, backends, method):
    bs = [backends(named(n)) for n in "ab"]
    t, port = serve(method, "    random two least_conn;\n" + servers(bs, {1: "weight=3"}))
    names = [get(port)[2] for _ in range(40)]
    assert set(names) == {"a", "b"}, names


@pytest.mark.parametrize("method", METHODS)
def test_sticky_cookie(serve, backends, method):
    bs = [backends(named(n)) for n in "abc"]
    drain = backends(named("drain"))
    t, port = serve(method, "    sticky cookie srv expires=max path=/;\n"
                    + servers(bs + [drain], {3: "drain route=dr"}))

    status, lines, name = get(port)
    assert status == 200
    chosen = bs["abc".index(name)]
    route = route_of(chosen.port)
    assert set_cookies(lines) == [
        f"srv={route}; expires=Thu, 31-Dec-37 23:55:55 GMT; "
        "max-age=315360000; path=/"]

    # the cookie keeps the client on its server (round robin would rotate)
    for _ in range(4):
        assert get(port, headers=[f"Cookie: srv={route}"])[2] == name

    # a route that no server has is ignored and a new cookie is set
    status, lines, name2 = get(port, headers=["Cookie: srv=nosuch"])
    assert status == 200 and name2 in "abc"
    assert set_cookies(lines)[0].startswith("srv=" + route_of(bs["abc".index(name2)].port))

    # a drained server is reached only by its route
    assert "drain" not in {get(port)[2] for _ in range(8)}
    status, lines, name3 = get(port, headers=["Cookie: srv=dr"])
    assert name3 == "drain" and set_cookies(lines)[0].startswith("srv=dr;")


def test_sticky_cookie_attributes(serve, backends):
    bs = [backends(named(n)) for n in "ab"]
    t, port = serve("poll", "    sticky cookie c expires=1h domain=.$host httponly "
                    "secure samesite=$arg_s path=/p;\n" + servers(bs))

    cases = [("Strict", "Strict"), ("lax", "lax"), ("foo", "strict")]
    for given, written in cases:
        status, lines, name = get(port, f"/?s={given}")
        cookie = set_cookies(lines)[0]
        m = re.fullmatch(
            r"c=([0-9a-f]{32}); expires=\w{3}, \d\d-\w{3}-\d\d \d\d:\d\d:\d\d GMT; "
            r"max-age=3600; domain=\.t; httponly; secure; samesite=(\w+); path=/p",
            cookie)
        assert m and m.group(2) == written, cookie


@pytest.mark.parametrize("method", METHODS)
def test_sticky_route_by_variable(serve, backends, method):
    bs = [backends(named(n)) for n in "abc"]
    t, port = serve(method, "    sticky route $arg_r $cookie_r;\n"
                    + servers(bs, {0: "route=ra", 1: "route=rb", 2: "route=rc"}))

    assert {get(port, "/?r=rb")[2] for _ in range(4)} == {"b"}
    assert {get(port, headers=["Cookie: r=rc"])[2] for _ in range(4)} == {"c"}
    # an unknown route: the balancer decides (hints moved its weights, so
    # the order of round robin is not fixed here)
    assert len({get(port, "/?r=zz")[2] for _ in range(6)}) > 1


@pytest.mark.parametrize("header", ["", " header"])
@pytest.mark.parametrize("method", METHODS)
def test_sticky_learn(serve, backends, method, header):
    bs = [backends(named(n, set_cookie=f"sid=S{n}")) for n in "ab"]
    t, port = serve(method, "    sticky learn create=$upstream_cookie_sid "
                    f"lookup=$cookie_sid zone=sess:1m timeout=2s{header};\n"
                    + servers(bs))

    status, lines, first = get(port)
    assert set_cookies(lines) == [f"sid=S{first}"]

    # the session follows the server that created it
    for _ in range(4):
        assert get(port, headers=[f"Cookie: sid=S{first}"])[2] == first

    # unused for longer than the timeout, the session is gone: round robin
    time.sleep(2.5)
    names = {get(port, headers=[f"Cookie: sid=S{first}"])[2] for _ in range(4)}
    assert names == {"a", "b"}, names


def test_sticky_learn_at_header_survives_a_broken_body(serve, backends):
    def broken(backend, c):
        data = c.recv(4096)
        backend.received.append(data)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                  b"Set-Cookie: sid=B\r\n\r\npartial")
        c.close()

    bad = backends(broken)
    good = backends(named("good"))
    t, port = serve("poll", "    sticky learn create=$upstream_cookie_sid "
                    "lookup=$cookie_sid zone=sess:1m header;\n"
                    + servers([bad, good]))

    get(port)  # round robin: the first request goes to the broken server
    assert len(bad.received) == 1
    for _ in range(3):
        get(port, headers=["Cookie: sid=B"])
    assert len(bad.received) == 4, t.log()
    assert good.received == []


def test_sticky_learn_shared_by_workers(serve, backends):
    bs = [backends(named(n, set_cookie=f"sid=W{n}")) for n in "ab"]
    t, port = serve("poll", "    sticky learn create=$upstream_cookie_sid "
                    "lookup=$cookie_sid zone=sess:1m;\n" + servers(bs), workers=4)
    t.wait_workers(4)
    first = get(port)[2]
    names = {get(port, headers=[f"Cookie: sid=W{first}"])[2] for _ in range(16)}
    assert names == {first}, names


def test_balancer_configuration(run_tarvo, prefix):
    def check(upstream):
        write_conf(prefix, "events {}\nhttp { upstream u { " + upstream + " } server { "
                   "listen 127.0.0.1:1; location / { proxy_pass http://u; } } }\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        return r.returncode, r.stderr.decode()

    ok = "server 127.0.0.1:2;"
    cases = [
        ("random two least_time; " + ok, 'invalid parameter "least_time"'),
        ("random one; " + ok, 'invalid parameter "one"'),
        ("hash $uri; server 127.0.0.1:2 backup;",
         'balancing method does not support parameter "backup"'),
        ("ip_hash; server 127.0.0.1:2 backup;",
         'balancing method does not support parameter "backup"'),
        # a backup server written before the method is refused all the same
        ("server 127.0.0.1:2 backup; hash $uri;",
         'balancing method does not support parameter "backup"'),
        ("server 127.0.0.1:2 backup; random;",
         'balancing method does not support parameter "backup"'),
        ("hash $uri ring; " + ok, 'invalid parameter "ring"'),
        ("least_time header later; " + ok, 'invalid parameter "later"'),
        ("least_time first; " + ok, 'invalid value "first"'),
        ("sticky route $a; sticky route $b; " + ok, '"sticky" directive is duplicate'),
        ("sticky learn create=$a lookup=$b zone=z:10k; " + ok,
         '"sticky" directive zone is too small'),
        ("sticky learn create=$a lookup=$b zone=z; " + ok, "zone size is not specified"),
        ("sticky learn create=$a zone=z:1m; " + ok, '"lookup" parameter is not specified'),
        ("sticky learn create=a lookup=$b zone=z:1m; " + ok,
         'missing variable in the "create" parameter'),
        ("sticky learn create=$a lookup=$b zone=z:1m timeout=0; " + ok, "invalid timeout"),
        ("sticky cookie s samesite=odd; " + ok, 'invalid "samesite" parameter value'),
        ("sticky cookie s path=/ path=/x; " + ok, 'parameter "path" is duplicate'),
        ("sticky cookie s expires=never; " + ok, 'invalid "expires" parameter value'),
        ("sticky cookie s color=red; " + ok, 'unknown parameter "color=red"'),
        ("sticky route nodollar; " + ok, 'invalid variable name "nodollar"'),
        ("sticky other x; " + ok, 'unknown parameter "other"'),
    ]
    for upstream, message in cases:
        rc, err = check(upstream)
        assert rc != 0 and message in err, (upstream, err)

    # a method written after sticky replaces it, with a warning
    rc, err = check("sticky route $arg_a; least_conn; " + ok)
    assert rc == 0 and "load balancing method redefined" in err, err

    # methods with backup servers take one written before them
    rc, err = check(ok + " server 127.0.0.1:3 backup; least_conn;")
    assert rc == 0, err


def test_sticky_sessions_survive_a_reload(serve, backends, run_tarvo, prefix):
    bs = [backends(named(n, set_cookie=f"sid=R{n}")) for n in "ab"]
    learn = ("    sticky learn create=$upstream_cookie_sid lookup=$cookie_sid "
             "zone=sess:1m;\n")
    # the refused reload is an emerg line by design
    t, port = serve("poll", learn + servers(bs), allowed=("previously it was used",))
    first = get(port)[2]

    def reload(text):
        old = set(t.workers())
        write_conf(prefix, text)
        r = run_tarvo("-p", f"{prefix}/", "-s", "reload")
        assert r.returncode == 0, r.stderr
        return old

    # the same zone in the same block: the new workers know the session
    text = (prefix / "conf" / "tarvo.conf").read_text()
    old = reload(text.replace("access_log off;", "access_log off; # again"))
    assert wait_until(lambda: t.workers() and not set(t.workers()) & old), t.log()
    names = {get(port, headers=[f"Cookie: sid=R{first}"])[2] for _ in range(4)}
    assert names == {first}, names

    # the zone named by another block is refused; the old workers carry on
    moved = text.replace("upstream u {", "upstream v {").replace(
        "proxy_pass http://u;", "proxy_pass http://v;")
    workers = set(t.workers())
    reload(moved)
    assert wait_until(lambda: 'sticky zone "sess" is used in upstream "v" while '
                      'previously it was used in upstream "u"' in t.log()), t.log()
    assert set(t.workers()) == workers
    assert get(port, headers=[f"Cookie: sid=R{first}"])[2] == first


@pytest.mark.parametrize("zoned", [False, True], ids=["own", "zoned"])
@pytest.mark.parametrize("method", METHODS)
def test_quit_under_traffic_with_sessions_and_measures(serve, backends, run_tarvo,
                                                        prefix, method, zoned):
    # least_time counts the waiting requests; sticky keeps an expiry timer
    # an hour away, which must not hold the worker after the last request;
    # in a zone two workers share the measures under the list's locks
    bs = [backends(named(n, delay=1.0, set_cookie=f"sid=Q{n}")) for n in "ab"]
    t, port = serve(method, ("    zone u 64k;\n" if zoned else "") +
                    "    least_time last_byte inflight;\n"
                    "    sticky learn create=$upstream_cookie_sid lookup=$cookie_sid "
                    "zone=sess:1m timeout=1h;\n" + servers(bs),
                    workers=2 if zoned else 1)
    assert get(port)[0] == 200  # a session now exists, and its timer

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(get, port) for _ in range(4)]
        assert wait_until(lambda: sum(len(b.received) for b in bs) >= 5, 10)
        assert run_tarvo("-p", f"{prefix}/", "-s", "quit").returncode == 0
        assert [f.result()[0] for f in futures] == [200] * 4

    assert wait_until(lambda: t.popen.poll() is not None, 20), t.log()


def test_sticky_full_zone_drops_the_least_recently_used(serve, backends):
    count = iter(range(10**6))

    def fresh(backend, c):
        data = c.recv(4096)
        backend.received.append(data)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: sid=S%d\r\n"
                  b"Connection: close\r\n\r\nok" % next(count))
        c.close()

    backends_made = [backends(fresh), backends(fresh)]
    t, port = serve("poll", "    sticky learn create=$upstream_cookie_sid "
                    "lookup=$cookie_sid zone=tiny:32k;\n" + servers(backends_made))

    # a 32 KiB zone holds some hundreds of sessions: learn until it is full
    for _ in range(600):
        get(port)
        if "expiring least recently used session" in t.log():
            break
    assert re.search(r'\[warn\].*could not allocate node in sticky session '
                     r'zone "tiny", expiring least recently used session', t.log())

    # the newest session is kept, the oldest one is gone
    def server_of(sid):
        before = [len(b.received) for b in backends_made]
        get(port, headers=[f"Cookie: sid={sid}"])
        return [i for i, b in enumerate(backends_made)
                if len(b.received) > before[i]][0]

    newest = next(count) - 1
    assert len({server_of(f"S{newest}") for _ in range(4)}) == 1
    assert len({server_of("S0") for _ in range(4)}) == 2


def test_sticky_cookie_expiring_after_2037(serve, backends):
    # past 2037 the cookie date carries its year in full
    bs = [backends(named(n)) for n in "ab"]
    t, port = serve("poll", "    sticky cookie c expires=40y;\n" + servers(bs))
    status, lines, name = get(port)
    assert status == 200
    cookie = set_cookies(lines)[0]
    assert re.fullmatch(r"c=[0-9a-f]{32}; expires=\w{3}, \d\d-\w{3}-20[6-9]\d "
                        r"\d\d:\d\d:\d\d GMT; max-age=1261440000", cookie), cookie
