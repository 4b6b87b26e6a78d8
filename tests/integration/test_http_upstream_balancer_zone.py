"""Every balancing method on a block kept in a shared zone, with two
workers and server names that dnsmasq answers from a hosts file: the choice
keeps what the method promises (a key on one server, the keys of the
remaining servers when a name loses its address) and follows the lists as
re-resolution changes them."""

import pytest

from conftest import wait_until
from http_server import METHODS, free_port
from test_http_upstream_balancers import get, set_cookies
from test_http_upstream_zone import conf, dnsmasq, named, serve  # noqa: F401

# the methods and what each keeps; `zone` is written before the method's
# directive in some blocks and after it in others
CASES = [
    ("hash $arg_k;", "keys", True),
    ("hash $arg_k consistent;", "consistent", False),
    ("ip_hash;", "keys", False),
    ("least_conn;", "spread", True),
    ("random;", "spread", False),
    ("random two least_conn;", "spread", True),
    ("least_time header;", "spread", False),
    ("sticky cookie srv;", "cookie", True),
]
KEYS = range(24)


def ask(port, i, headers=()):
    """Request number i: key k<i>, from a source address of its own /24."""
    status, lines, body = get(port, f"/?k=key{i}", headers=headers,
                              source=f"127.{i + 1}.0.1")
    return status, body, lines


def answers(port):
    """Who answered each key; a failure (no peer before the first answer of
    the name server, or a list changed under the request) by its status."""
    return [b if s == 200 else str(s) for s, b, _ in (ask(port, i) for i in KEYS)]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("balancer,kind,zone_first", CASES, ids=[c[0] for c in CASES])
def test_balancer_on_a_resolved_zoned_block(serve, dnsmasq, named, method, balancer,
                                            kind, zone_first):
    p = free_port()
    for i, n in ((1, "a"), (2, "b"), (3, "c"), (4, "d")):
        named(n, f"127.0.0.{i}", p)
    hosts = [("127.0.0.1", "a.test"), ("127.0.0.2", "b.test"), ("127.0.0.3", "c.test")]
    dns = dnsmasq(hosts)
    port = free_port()
    zone = "zone u 64k;"
    lines = [zone, balancer] if zone_first else [balancer, zone]
    upstream = "\n".join(lines + [f"server {n}.test:{p} resolve;" for n in "abc"])
    t = serve(conf(method, port, upstream, dns.port, workers=2), port)

    assert wait_until(lambda: set(answers(port)) == {"a", "b", "c"},
                      timeout=20, interval=0.1), t.log()

    before = answers(port)
    if kind in ("keys", "consistent"):
        # a key stays on its server whichever worker takes the request
        for _ in range(3):
            assert answers(port) == before, t.log()

    cookies = {}
    if kind == "cookie":
        for _, body, hdrs in (ask(port, i) for i in KEYS):
            if set_cookies(hdrs):
                cookies[body] = set_cookies(hdrs)[0].split(";")[0]
        assert set(cookies) == {"a", "b", "c"}, cookies
        for who, cookie in cookies.items():
            got = {ask(port, i, [f"Cookie: {cookie}"])[1] for i in range(6)}
            assert got == {who}, (who, got)

    # c.test loses its address: nothing reaches it any more
    dns.set_hosts(hosts[:2])
    assert wait_until(lambda: set(answers(port)) == {"a", "b"},
                      timeout=20, interval=0.1), t.log()
    after = answers(port)
    if kind == "consistent":
        kept = [(x, y) for x, y in zip(before, after) if x != "c"]
        assert all(x == y for x, y in kept), (before, after)
    if kind == "cookie":
        # the cookie of the vanished server is served by another one
        status, body, _ = ask(port, 0, [f"Cookie: {cookies['c']}"])
        assert status == 200 and body in ("a", "b")
        got = {ask(port, i, [f"Cookie: {cookies['b']}"])[1] for i in range(6)}
        assert got == {"b"}, got

    # and its new address is taken up
    dns.set_hosts(hosts[:2] + [("127.0.0.4", "c.test")])
    assert wait_until(lambda: "d" in answers(port), timeout=20, interval=0.1), t.log()
    assert "c" not in answers(port)
