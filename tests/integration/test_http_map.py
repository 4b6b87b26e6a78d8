"""map and split_clients on the wire: exact keys, host-name wildcards,
regexes with captures, per-request results and the default; a map of
100,000 keys; split_clients buckets checked against MurmurHash2 computed
here; the configuration errors.  The lookups run under select, poll and
iocp."""

import http.client
import time

import pytest

from conftest import write_conf
from http_server import METHODS, bad_lines, free_port, start_server


def server_conf(method, port, http, location=None, server=""):
    """One server; "location" is the text of its "location /", "server"
    more text of the server block."""
    root = "" if location is None else f"  location / {{ {location} }}\n"
    return (
        "error_log logs/error.log info;\n"
        "worker_processes 1;\n"
        f"events {{ use {method}; }}\n"
        "http {\n"
        f"{http}\n"
        f" server {{ listen 127.0.0.1:{port};\n"
        f"{server}\n{root}"
        " }\n"
        "}\n"
    )


@pytest.fixture
def serve(start_tarvo, prefix):
    """Starts a server (see server_conf); returns a function that asks for a
    path on one connection."""
    started = []

    def start(method, http_text, location=None, server=""):
        port = free_port()
        t = start_server(start_tarvo, prefix,
                         server_conf(method, port, http_text, location, server),
                         port)
        started.append(t)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

        def get(path, headers=None):
            conn.request("GET", path, headers=headers or {})
            resp = conn.getresponse()
            return resp.read().decode("latin-1")

        get.t = t
        return get

    yield start

    for t in started:
        assert bad_lines(t.log()) == [], t.log()


def config_error(run_tarvo, prefix, http):
    """Runs "-t" on an http block; returns its exit code and messages."""
    write_conf(prefix, "events {}\nhttp {\n" + http +
               "\n server { listen 127.0.0.1:1; }\n}\n")
    r = run_tarvo("-p", f"{prefix}/", "-t")
    return r.returncode, r.stderr.decode(errors="replace")


MAPS = r"""
    map $arg_h $v {
        hostnames;
        .example.com A;
        *.deep.example.org W;
        www.example.* T;
        ~^x(?<n>\d+)$ R$n;
        default D;
    }
    map $arg_k $w {
        abc exact;
        ~*^ABC regex;
        ~^(c)(d+)$ "second=$2";
        \~t tilde;
        "" empty;
        default "from $arg_d";
    }
"""


@pytest.mark.parametrize("method", METHODS)
def test_map_lookups(serve, method):
    get = serve(method, MAPS, 'return 200 "v=$v|w=$w";')

    cases = [
        # hostnames: a leading dot takes the domain and every name below
        ("h=www.example.com.", "v=A"),
        ("h=example.com", "v=A"),
        ("h=EXAMPLE.COM.", "v=A"),
        ("h=a.b.example.com", "v=A"),
        ("h=deep.example.org", "v=D"),
        ("h=x.deep.example.org", "v=W"),
        ("h=www.example.net", "v=T"),
        ("h=x42", "v=R42"),
        ("h=X42", "v=D"),
        ("h=", "v=D"),
        ("h=other", "v=D"),
        # exact keys ignore case and win over a matching regex
        ("k=ABC", "w=exact"),
        ("k=abcd", "w=regex"),
        ("k=cdd", "w=second=dd"),
        ("k=~t", "w=tilde"),
        # an empty source matches the empty key, never a regex
        ("k=", "w=empty"),
        ("k=zz&d=one", "w=from one"),
        ("k=zz&d=two", "w=from two"),
    ]
    for query, want in cases:
        body = get("/?" + query)
        assert want in body.split("|"), (query, body)


@pytest.mark.parametrize("method", METHODS)
def test_map_regex_keeps_the_locations_captures(serve, method):
    """A map whose regex matches while a value is built leaves the
    request's captures alone: $1 after it is still the location's, in
    both passes over the value."""
    get = serve(method, MAPS, server='  location ~ ^/c/(\\w+)$ '
                '{ add_header X-C "$1|$w|$1"; return 200 "$1|$w|$1"; }\n')
    for query, want in (("k=cdd", "loooong|second=dd|loooong"),
                        ("k=cdddddddddddddddd", "loooong|second=dddddddddddddddd|loooong"),
                        ("k=zz", "loooong|from |loooong")):
        assert get("/c/loooong?" + query) == want, query


def test_map_of_100000_keys(serve, prefix):
    n = 100_000
    lines = "".join(f"key{i} v{i % 97};\n" for i in range(n))
    (prefix / "conf" / "keys.map").write_text(lines)

    http = ("map_hash_max_size 262144;\nmap_hash_bucket_size 128;\n"
            "map $arg_k $v { include keys.map; default none; }")
    began = time.monotonic()
    get = serve("poll", http, 'return 200 "$v";')
    # a record of how long loading took, for whoever reads the test log
    print(f"\n{n} map keys: server ready after "
          f"{time.monotonic() - began:.2f} s")

    for i in (0, 1, 4242, 50_000, 99_999):
        assert get(f"/?k=key{i}") == f"v{i % 97}"
        assert get(f"/?k=KEY{i}") == f"v{i % 97}"
    assert get("/?k=key100000") == "none"
    assert get("/?k=key") == "none"


@pytest.mark.parametrize("http, message", [
    ("map $a $v { default 1; default 2; }", "duplicate default map parameter"),
    ("map $a $v { Abc 1; aBC 2; }", 'conflicting parameter "abc"'),
    ("map $a $v { hostnames; *.a.* 1; }", 'invalid hostname or wildcard "*.a.*"'),
    ("map $a $v { a b c; }", "invalid number of the map parameters"),
    ("map $a v { }", 'invalid variable name "v"'),
    ("map $a $v { ~(a 1; }", "missing closing parenthesis"),
    ("map $a $v { }\nmap_hash_max_size 4096;", "is duplicate"),
    ("split_clients $a $s { 50% a; 50.01% b; }",
     "percent total is greater than 100%"),
    ("split_clients $a $s { 0% a; }", 'invalid percent value "0%"'),
    ("split_clients $a $s { 5 a; }", 'invalid percent value "5"'),
    ("split_clients $a $s { 1.001% a; }", 'invalid percent value "1.001%"'),
    ("split_clients $a s { * a; }", 'invalid variable name "s"'),
])
def test_configuration_errors(run_tarvo, prefix, http, message):
    code, err = config_error(run_tarvo, prefix, http)
    assert code != 0 and message in err, err


def murmur2(data):
    """MurmurHash2, 32 bits, seed 0."""
    m, length = 0x5BD1E995, len(data)
    h = length & 0xFFFFFFFF
    i = 0
    while length - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
        i += 4
    rest = length - i
    if rest >= 3:
        h ^= data[i + 2] << 16
    if rest >= 2:
        h ^= data[i + 1] << 8
    if rest >= 1:
        h ^= data[i]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h


def expected_part(key, parts):
    """The part a key falls into: parts are (hundredths, value), 0 for "*"."""
    h, bound, total = murmur2(key.encode()), 0, 0
    for percent, value in parts:
        if percent == 0:
            return value
        total += percent
        if total == 10000:
            return value
        bound += percent * 4294967295 // 10000
        if h < bound:
            return value
    return ""


def test_split_clients_buckets(serve):
    http = ("split_clients \"${arg_k}salt\" $s { 50% a; 30% b; * c; }\n"
            "split_clients $arg_k $t { 0.5% x; 10% y; }")
    get = serve("poll", http, 'return 200 "s=$s t=$t";')

    keys = [f"client-{i}" for i in range(1000)]
    counts = {"a": 0, "b": 0, "c": 0}
    for k in keys:
        body = get(f"/?k={k}")
        s, t = body.split(" ")
        s, t = s[2:], t[2:]
        assert s == expected_part(k + "salt", [(5000, "a"), (3000, "b"),
                                               (0, "c")]), k
        assert t == expected_part(k, [(50, "x"), (1000, "y")]), k
        counts[s] += 1

    for bucket, share in (("a", 500), ("b", 300), ("c", 200)):
        assert abs(counts[bucket] - share) <= share * 0.10, counts


def test_split_clients_halves_cover_every_hash(serve):
    # the second 50% takes the rest: no key falls past the last bound
    get = serve("poll", "split_clients $arg_k $s { 50% a; 50% b; }",
                'return 200 "[$s]";')
    for i in range(200):
        assert get(f"/?k={i}") in ("[a]", "[b]")


@pytest.mark.parametrize("method", METHODS)
def test_map_regex_match_failure(start_tarvo, prefix, method):
    # (a|aa)+ against 60 a's and a b backtracks past the library's match
    # limit: the failed match is logged with the whole pattern and the
    # lookup goes on to the default
    port = free_port()
    maps = 'map $uri $m { default no; "~*^/(a|aa)+$" yes; }'
    t = start_server(start_tarvo, prefix,
                     server_conf(method, port, maps, 'return 200 "m=$m";'),
                     port)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/" + "a" * 60 + "b")
    assert conn.getresponse().read() == b"m=no"
    conn.close()

    # the worker that logged it goes on serving
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/aaa")
    assert conn.getresponse().read() == b"m=yes"
    conn.close()

    log = t.log()
    failed = [l for l in bad_lines(log) if "pcre2_match() failed" in l]
    assert len(failed) == 1, log
    assert ('pcre2_match() failed: -47 on "/' + "a" * 60 +
            'b" using "^/(a|aa)+$",') in failed[0], failed
    assert bad_lines(log) == failed, log
    assert "exited with code" not in log, log
