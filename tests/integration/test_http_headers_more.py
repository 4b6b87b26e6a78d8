"""The header-editing directives: response headers set, replaced and
cleared (wildcards, -s statuses, -t types, -a), the enclosing level's
commands first, request headers seen by $http_* and $host, and the
configuration errors."""

import pytest

from conftest import write_conf
from test_http_proxy import answer
from test_http_rewrite import server  # noqa: F401 (fixture)
from test_http_static import METHODS, parse
from test_http_upstream import backends  # noqa: F401 (fixture)

ROUTES = r"""
    more_set_headers 'X-A: 1' 'X-B: 2' 'Y-C: 3';
    location = /there.html { }
    location = /clear.html { alias html/there.html;
                             more_clear_headers 'x-*'; }
    location = /server.html { alias html/there.html;
                              more_set_headers 'Server: t' 'X-A: one';
                              more_set_headers -a 'X-N: 1'; }
    location = /append.html { alias html/there.html;
                              more_set_headers -a 'X-A: 2'; }
    location = /s404 { more_set_headers -s '404 410' 'X-S: 1'; return 404; }
    location = /s200 { more_set_headers -s 404 'X-S: 1'; return 200 ok; }
    location /t/ { alias html/; more_set_headers -t text/html 'X-T: html'; }
    location = /in.html { alias html/there.html;
        more_set_input_headers 'X-Foo: bar' 'Host: EXAMPLE.com:81';
        more_set_input_headers -r 'X-New: n' 'X-Old: replaced';
        more_clear_input_headers Cookie;
        add_header X-Seen "foo=$http_x_foo host=$host new=$http_x_new old=$http_x_old cookie=$http_cookie"; }
    location = /order { more_set_input_headers 'X-Foo: bar';
                        return 200 "early=$http_x_foo"; }
    location = /badhost.html { alias html/there.html;
        more_set_input_headers 'Host: a..b'; }
    location = /multi.html { alias html/there.html;
        more_set_input_headers 'Cookie: c=3' 'X-Forwarded-For: 10.9.9.9';
        add_header X-Seen "[$http_cookie] [$cookie_c] [$http_x_forwarded_for] [$proxy_add_x_forwarded_for]"; }
"""


def xs(r):
    return [l for l in r.raw_headers if l[:2].lower() in ("x-", "y-")]


@pytest.mark.parametrize("method", METHODS)
def test_response_headers(server, prefix, method):
    (prefix / "html" / "plain.txt").write_bytes(b"plain\n")
    srv = server(ROUTES, method)

    table = [
        # target, status, X-/Y- lines in order
        ("/there.html", 200, ["X-A: 1", "X-B: 2", "Y-C: 3"]),
        ("/clear.html", 200, ["Y-C: 3"]),
        ("/server.html", 200, ["X-A: one", "X-B: 2", "Y-C: 3", "X-N: 1"]),
        ("/append.html", 200, ["X-A: 1", "X-B: 2", "Y-C: 3", "X-A: 2"]),
        ("/s404", 404, ["X-A: 1", "X-B: 2", "Y-C: 3", "X-S: 1"]),
        ("/s200", 200, ["X-A: 1", "X-B: 2", "Y-C: 3"]),
        ("/t/there.html", 200, ["X-A: 1", "X-B: 2", "Y-C: 3", "X-T: html"]),
        ("/t/plain.txt", 200, ["X-A: 1", "X-B: 2", "Y-C: 3"]),
    ]
    for target, status, lines in table:
        r = srv.get(target)
        assert (r.status, xs(r)) == (status, lines), (target, r.raw_headers)

    r = srv.get("/server.html")
    assert [l for l in r.raw_headers if l.startswith("Server:")] == \
        ["Server: t"]


@pytest.mark.parametrize("method", METHODS)
def test_request_headers(server, method):
    srv = server(ROUTES, method)
    r = srv.get("/in.html", headers=["X-Old: o", "Cookie: a=1",
                                     "Cookie: b=2"])
    assert r.status == 200
    assert r.header("x-seen") == \
        "foo=bar host=example.com new= old=replaced cookie="

    # input edits run after the location's own rewrite-phase directives
    for _ in range(2):
        r = srv.get("/order", headers=["X-Foo: orig"])
        assert r.body == b"early=orig"

    r = srv.get("/badhost.html")
    assert r.status == 500

    # a set Cookie or X-Forwarded-For is the one value of its variables,
    # however many the client sent
    pairs = [("Cookie", "a="), ("X-Forwarded-For", "1.1.1.")]
    for sent in (1, 2, 3):
        r = srv.get("/multi.html", headers=[
            f"{name}: {value}{n}" for n in range(sent) for name, value in pairs
        ])
        assert r.status == 200, sent
        assert r.header("x-seen") == \
            "[c=3] [3] [10.9.9.9] [10.9.9.9, 127.0.0.1]", sent


@pytest.mark.parametrize("method", METHODS)
def test_request_headers_sent_upstream(server, backends, method):
    b = backends(answer(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    names = [f"X-N{i:02d}" for i in range(60)]
    sets = " ".join(f"'{n}: {n}'" for n in names)
    srv = server(f"""
    location /cleared/ {{ more_clear_input_headers X-A X-B;
        more_set_input_headers {sets};
        proxy_pass http://127.0.0.1:{b.port}; }}
    location /emptied/ {{ more_clear_input_headers X-B Host;
        more_set_input_headers {sets};
        proxy_pass http://127.0.0.1:{b.port}; }}
    location /uri/ {{ more_set_input_headers "X-Path: $uri";
        proxy_pass http://127.0.0.1:{b.port}; }}
""", method)

    added = [f"{n}: {n}" for n in names]
    table = [
        # target, client headers, lines sent upstream, names not sent
        ("/cleared/", ["X-A: 1", "X-B: 2"], added, ["X-A", "X-B"]),
        ("/cleared/", ["X-B: 2", "X-A: 1"], added, ["X-A", "X-B"]),
        ("/cleared/", ["X-A: 1", "X-C: 3", "X-B: 2"], ["X-C: 3"] + added,
         ["X-A", "X-B"]),
        # every header the client sent is removed
        ("/emptied/", ["X-B: 2"], added, ["X-B"]),
        # a decoded CR LF in a value does not start a line of its own
        ("/uri/a%0d%0aX-Injected:%20yes", [],
         ["X-Path: /uri/aX-Injected: yes"], ["X-Injected"]),
        ("/uri/a%0ab%0dc", [], ["X-Path: /uri/abc"], []),
    ]
    for target, headers, lines, absent in table:
        r = parse(srv.raw("".join(
            f"{l}\r\n" for l in [f"GET {target} HTTP/1.0", "Host: x"] +
            headers + [""]).encode()))
        assert (r.status, r.body) == (200, b"ok"), (target, headers)
        sent = b.received.pop().decode().split("\r\n")
        got = [l for l in sent if l.split(":")[0] in names + ["X-C", "X-Path"]]
        assert got == lines, (target, headers, sent)
        assert not [l for l in sent if l.split(":")[0] in absent], sent


def test_configuration_errors(run_tarvo, prefix):
    cases = [
        ("more_set_headers -a 'Server: x';",
         "more_set_headers: can not append builtin headers \"Server\""),
        ("more_set_headers -s '4x4' 'X: 1';",
         "more_set_headers: invalid digit \"x\" found in the status code "
         "list \"4x4\""),
        ("more_clear_headers '*';",
         "more_clear_headers: wildcard key too short: *"),
        ("more_set_headers ' ';",
         "more_set_headers: no key found in the header argument:  "),
        ("more_set_headers -t;",
         "more_set_headers: option -t takes an argument."),
        ("more_set_input_headers -s 404 'X: 1';",
         "more_set_input_headers: invalid option name: \"-s\""),
    ]
    for line, text in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {line} }} }} }}\n")
        out = run_tarvo("-p", f"{prefix}/", "-t")
        assert out.returncode != 0, line
        err = out.stderr.decode(errors="replace")
        assert text in err, (line, err)
