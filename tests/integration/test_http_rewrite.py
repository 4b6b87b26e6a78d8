"""The rewrite module on the wire: rewrite with its flags and argument
rules, return, if with variables, comparisons, patterns and file tests,
set with the uninitialized-variable warning, rewrite_log, the rewrite
cycle limit and the configuration errors."""

import re

import pytest

from conftest import wait_until, write_conf
from test_http_static import METHODS, Server, parse


@pytest.fixture
def server(tarvo_bin, prefix, tarvo_env):
    (prefix / "conf" / "mime.types").write_text("types { text/html html; }\n")
    (prefix / "html" / "there.html").write_bytes(b"there\n")
    started = []

    def start(body, method="poll"):
        s = Server(tarvo_bin, prefix, tarvo_env, method, body)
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
                     "", s.log())
        assert not re.search(r"\[(alert|crit|emerg)\]", log), log


def known_variable(run_tarvo, prefix, name):
    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
               f"set $probe ${name}; }} }}\n")
    return run_tarvo("-p", f"{prefix}/", "-t").returncode == 0


REWRITES = """
    rewrite ^/srv/(.*)$ /show/$1 last;
    if ($http_x_block) { return 403 "blocked by the server"; }

    location /old/ { rewrite ^/old/(.*)$ /new/$1 permanent; }
    location /tmp/ { rewrite ^/tmp/(.*)$ /new/$1 redirect; }
    location /drop/ { rewrite ^/drop/(.*)$ /new/$1? permanent; }
    location /own/ { rewrite ^/own/(.*)$ /new/$1?x=1 permanent; }
    location /scheme/ { rewrite ^/scheme/(.*)$ $scheme://example.com/$1; }
    location /abs/ { rewrite ^ https://example.com/a; }
    location /in/ { rewrite ^/in/(.*)$ /show/$1 last; }
    location /indrop/ { rewrite ^/indrop/(.*)$ /show/$1? last; }
    location /inargs/ { rewrite ^/inargs/(.*)$ /show/$1?y=2 last; }
    location /chain/ {
        rewrite ^/chain/a$ /chain/b;
        rewrite ^/chain/b$ /show/from-b last;
        return 200 "not rewritten";
    }
    location /brk/ {
        rewrite ^/brk/(.*)$ /brk/$1.html break;
        rewrite ^ /show/never last;
    }
    location /loop/ { rewrite ^ /loop/again last; }
    location /show/ { return 200 "uri=$uri args=$args"; }
    location /plain/ { return 200 "plain"; }

    location = /nope { return 404 "nope"; }
    location = /page404 { return 404; }
    location = /moved { return 301 /elsewhere; }
    location = /nowhere { return 301; }
    location = /sole { return https://example.com/x; }
    location = /teapot { return 418 "short $uri"; }
"""


@pytest.mark.parametrize("method", METHODS)
def test_rewrite_and_return(server, method):
    srv = server(REWRITES, method)
    cases = [
        # target, status, Location ending or body
        ("/old/x?a=1", 301, "loc", "/new/x?a=1"),
        ("/tmp/x?a=1", 302, "loc", "/new/x?a=1"),
        ("/drop/x?a=1", 301, "loc", "/new/x"),
        ("/own/x?a=1", 301, "loc", "/new/x?x=1&a=1"),
        ("/own/x", 301, "loc", "/new/x?x=1"),
        ("/scheme/p?c=3", 302, "loc", "http://example.com/p?c=3"),
        ("/abs/q", 302, "loc", "https://example.com/a"),
        ("/in/x?a=1", 200, "body", b"uri=/show/x args=a=1"),
        ("/indrop/x?a=1", 200, "body", b"uri=/show/x args="),
        ("/inargs/x?a=1", 200, "body", b"uri=/show/x args=y=2&a=1"),
        ("/srv/k?b=2", 200, "body", b"uri=/show/k args=b=2"),
        ("/chain/a", 200, "body", b"uri=/show/from-b args="),
        ("/chain/z", 200, "body", b"not rewritten"),
        ("/brk/there", 404, None, None),
        ("/plain/", 200, "body", b"plain"),
        ("/nope", 404, "body", b"nope"),
        ("/moved", 301, "loc", "/elsewhere"),
        ("/sole", 302, "loc", "https://example.com/x"),
        ("/teapot", 418, "body", b"short /teapot"),
    ]
    for target, status, kind, want in cases:
        r = srv.get(target)
        assert r.status == status, (target, r.status, r.body[:100])
        if kind == "loc":
            assert r.header("location").endswith(want), (target, r.headers)
        elif kind == "body":
            assert r.body == want, target

    # a redirect naming no place has an empty Location
    r = srv.get("/nowhere")
    assert (r.status, r.header("location")) == (301, ""), r.headers

    r = srv.get("/plain/", headers=["X-Block: 1"])
    assert (r.status, r.body) == (403, b"blocked by the server")

    r = srv.get("/page404")
    assert r.status == 404 and b"<center><h1>404 Not Found</h1></center>" \
        in r.body

    # "break" keeps the location: the rewritten file is served there
    (srv.prefix / "html" / "brk").mkdir()
    (srv.prefix / "html" / "brk" / "there.html").write_bytes(b"kept\n")
    r = srv.get("/brk/there")
    assert (r.status, r.body) == (200, b"kept\n")

    r = srv.get("/loop/x")
    assert r.status == 500
    assert wait_until(lambda: "rewrite or internal redirection cycle" in
                      srv.log(), 5)


CONDITIONS = """
    location /hdr { if ($http_x_v) { return 200 "true"; } return 200 "false"; }
    location /eq {
        if ($http_x_v = abc) { return 200 "equal"; }
        if ($http_x_v != abc) { return 200 "different"; }
    }
    location /re {
        if ($http_x_v ~ ^(\\d+)-(\\w+)$) { return 200 "$2:$1"; }
        if ($http_x_v ~* ^ABC) { return 200 "caseless"; }
        if ($http_x_v !~ x) { return 200 "no x"; }
        return 200 "x";
    }
    location /file/ {
        if (-f $document_root$uri) { return 200 "file"; }
        if (-d $document_root$uri) { return 200 "dir"; }
        if (!-e $document_root$uri) { return 200 "nothing"; }
        return 200 "other";
    }
    location /nf { if (!-f $document_root/missing/file) { return 200 "missing"; } }
    location /set {
        set $greeting "hello $http_x_v";
        set $n 5;
        return 200 "$greeting $n";
    }
    location /unset { return 200 "[$later]"; }
    location /quiet { uninitialized_variable_warn off; return 200 "[$later]"; }
    location /late { set $later "x"; return 200 "$later"; }
    location /logged {
        rewrite_log on;
        rewrite ^/logged/no$ /nowhere;
        rewrite ^/logged/(.*)$ /show/$1 last;
    }
    location /show/ { return 200 "uri=$uri"; }
"""


def test_conditions_and_variables(server, run_tarvo, prefix):
    srv = server(CONDITIONS)
    (prefix / "html" / "file").mkdir()
    (prefix / "html" / "file" / "f").write_bytes(b"")
    (prefix / "html" / "file" / "d").mkdir()

    cases = [
        ("/hdr", "0", b"false"),
        ("/hdr", "00", b"true"),
        ("/hdr", "1", b"true"),
        ("/hdr", None, b"false"),
        ("/eq", "abc", b"equal"),
        ("/eq", "abd", b"different"),
        ("/re", "12-ab", b"ab:12"),
        ("/re", "abcd", b"caseless"),
        ("/re", "q", b"no x"),
        ("/re", "xx", b"x"),
        ("/file/f", None, b"file"),
        ("/file/d", None, b"dir"),
        ("/file/none", None, b"nothing"),
        ("/nf", None, b"missing"),
        ("/set", "you", b"hello you 5"),
        ("/unset", None, b"[]"),
        ("/quiet", None, b"[]"),
        ("/late", None, b"x"),
        ("/logged/page", None, b"uri=/show/page"),
    ]
    for target, header, body in cases:
        headers = [f"X-V: {header}"] if header is not None else []
        r = srv.get(target, headers=headers)
        assert (r.status, r.body) == (200, body), (target, header)

    log = srv.log()
    # the file tests of missing names log nothing
    assert "missing/file" not in log and "/file/none" not in log.split(
        "GET /file/none")[0][-300:]
    assert len(re.findall(r'\[warn\].*using uninitialized "later" variable',
                          log)) == 1, log
    assert re.search(r'\[notice\].*"\^/logged/no\$" does not match '
                     r'"/logged/page"', log), log
    assert re.search(r'\[notice\].*"\^/logged/\(\.\*\)\$" matches '
                     r'"/logged/page"', log), log
    assert re.search(r'\[notice\].*rewritten data: "/show/page", args: ""',
                     log), log
    assert "[error]" not in log and "[crit]" not in log, log


def test_request_variables_in_conditions(server, run_tarvo, prefix):
    if not (known_variable(run_tarvo, prefix, "arg_v")
            and known_variable(run_tarvo, prefix, "request_filename")):
        pytest.skip("$arg_ and $request_filename are not part of this build")
    srv = server("""
        location /v { if ($arg_v) { return 200 "true"; } return 200 "false"; }
        location /f/ { if (!-f $request_filename) { return 200 "absent"; }
                       return 200 "present"; }
    """)
    (prefix / "html" / "f").mkdir()
    (prefix / "html" / "f" / "here").write_bytes(b"")
    for target, body in (("/v?v=0", b"false"), ("/v?v=00", b"true"),
                         ("/v?v=", b"false"), ("/v", b"false"),
                         ("/f/here", b"present"), ("/f/gone", b"absent")):
        r = srv.get(target)
        assert (r.status, r.body) == (200, body), target
    assert "[error]" not in srv.log() and "[crit]" not in srv.log()


def test_configuration_errors(run_tarvo, prefix):
    cases = [
        ("return 1000;", 'invalid return code "1000"'),
        ("return abc;", 'invalid return code "abc"'),
        ("return /x;", 'invalid return code "/x"'),
        ('rewrite ^ "";', "empty replacement"),
        ("rewrite ^ /x sometimes;", 'invalid parameter "sometimes"'),
        ("rewrite ( /x;", "pcre2_compile() failed"),
        ("if $x { }", 'invalid condition "$x"'),
        ("if ($x { }", 'invalid condition "$x"'),
        ("if ($x ?? y) { }", 'unexpected "??" in condition'),
        ("if (-q /x) { }", 'unexpected "-q" in condition'),
        ("if (a b) { }", 'invalid condition "a"'),
        ("set x 1;", 'invalid variable name "x"'),
        ("set $uri 1;", 'the duplicate "uri" variable'),
        ("set $URI 1;", 'the duplicate "URI" variable'),
    ]
    for conf, message in cases:
        write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
                   f"location / {{ {conf} }} }} }}\n")
        r = run_tarvo("-p", f"{prefix}/", "-t")
        assert r.returncode == 1, conf
        assert message in r.stderr.decode(), (conf, r.stderr)

    # if in a server block, and the good forms of return
    write_conf(prefix, "events {}\nhttp { server { listen 127.0.0.1:1; "
               "if ($args) { return 403; } return 999; "
               "location / { return 200; return 302 /a; "
               "if ($uri ~ x) { rewrite ^ /y break; set $z 1; } } } }\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    assert r.returncode == 0, r.stderr
