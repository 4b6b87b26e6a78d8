"""Variables and complex values seen through "-t": names are bound after the
http block, so an unknown one is refused with its name; malformed references
are refused where they are written; named captures of locations and server
names are variables.  On the wire: variables that read themselves, directly
or through others, are not found."""

import re
import socket

import pytest

import http_server
from conftest import write_conf


def http_conf(body: str) -> str:
    return "events {}\nhttp {\n" + body + "\n}\n"


def run_test(run_tarvo, prefix, body):
    write_conf(prefix, http_conf(body))
    r = run_tarvo("-p", f"{prefix}/", "-t")
    return r, r.stderr.decode(errors="replace").splitlines()


@pytest.mark.parametrize(
    "body, message",
    [
        # unknown names, in each kind of value that takes variables
        ("limit_rate $nosuch;", 'unknown "nosuch" variable'),
        ("early_hints $http_x $nosuch;", 'unknown "nosuch" variable'),
        ("server { root /www/$nosuch; }", 'unknown "nosuch" variable'),
        # a capture name is a variable only where some expression declares it
        ("server { location / { limit_rate $user; } }",
         'unknown "user" variable'),
        # malformed references
        ('limit_rate "${abc";',
         'the closing bracket in "abc" variable is missing'),
        ('server { root "/www/${abc"; }',
         'the closing bracket in "abc" variable is missing'),
        ("limit_rate 10$;", "invalid variable name"),
        ("limit_rate ${};", "invalid variable name"),
        # a constant size is checked at once
        ("limit_rate_after 1x;", '"limit_rate_after" directive invalid value'),
    ],
)
def test_refused_values(run_tarvo, prefix, body, message):
    r, lines = run_test(run_tarvo, prefix, body)

    assert r.returncode == 1
    emerg = [l for l in lines if "[emerg]" in l]
    assert len(emerg) == 1, lines
    assert re.fullmatch(
        rf"vesk: \[emerg\] {re.escape(message)} in \S+/conf/tarvo\.conf:\d+",
        emerg[0]), emerg[0]


@pytest.mark.parametrize(
    "body",
    [
        "limit_rate $uri; limit_rate_after ${args}k;",
        "early_hints $http_early ${http_x}1;",
        "server { root /www/$uri; }",
        # named captures of a location and of a server name are variables
        r"server { location ~ ^/(?<user>\w+)$ { limit_rate $user; } }",
        r"server { location ~ ^/(?<user>\w+)$ { }"
        r" location / { limit_rate ${user}k; } }",
        r"server { server_name ~^(?<sub>\w+)\.example$;"
        r" location / { limit_rate $sub; } }",
        # several expressions may share a capture name
        r"server { location ~ ^/a/(?<n>\d+) { } location ~ ^/b/(?<n>\d+) { } }",
    ],
)
def test_accepted_values(run_tarvo, prefix, body):
    r, lines = run_test(run_tarvo, prefix, body)

    assert r.returncode == 0, lines
    assert not [l for l in lines if "[emerg]" in l]


# $self reads itself, $a and $b read each other, $outer only reads $self
CYCLES = """
map $uri $self { default "s$self"; }
map $uri $a { default "A$b"; }
map $uri $b { default "B$a"; }
map $uri $outer { default "o$self"; }
server {
    listen 127.0.0.1:PORT;
    location / { return 200 "[$self][$a][$b][$outer][$uri]"; }
}
"""


def test_a_cycle_of_variables_is_not_found(start_tarvo, prefix):
    port = http_server.free_port()
    t = http_server.start_server(
        start_tarvo, prefix,
        http_server.http_conf(CYCLES.replace("PORT", str(port))), port)

    with http_server.connect(port) as s:
        s.sendall(b"GET /x HTTP/1.0\r\n\r\n")
        data = http_server.wait_closed(s)

    assert data is not None and data.startswith(b"HTTP/1.1 200 "), data
    # the variables of a cycle find nothing; one that only reads a variable
    # of a cycle, and one read after the cycle failed, keep their values
    assert data.partition(b"\r\n\r\n")[2] == b"[][][][o][/x]", data
    assert "cycle while evaluating variable" in t.log()
    assert http_server.bad_lines(t.log()) == []
