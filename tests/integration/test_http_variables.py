"""Variables and complex values seen through "-t": names are bound after the
http block, so an unknown one is refused with its name; malformed references
are refused where they are written; named captures of locations and server
names are variables."""

import re

import pytest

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
