"""The userid cookie: the first Set-Cookie in full, a returned cookie that
is only read, the mark character, a reset through $uid_reset, the log mode
and cookies that are too short or not Base64."""

import base64
import re
import struct

import pytest

from test_http_static import METHODS
from test_http_rewrite import server  # noqa: F401 (fixture)

ROUTES = r"""
    location /on { userid on; userid_expires max; userid_domain example.com;
                   userid_flags secure httponly samesite=lax;
                   return 200 "set=$uid_set got=$uid_got"; }
    location /v1 { userid v1; userid_service 7; userid_name id;
                   return 200 "set=$uid_set"; }
    location /mark { userid on; userid_mark Z; return 200 "got=$uid_got"; }
    location /reset { userid on; set $uid_reset log; return 200 "$uid_set"; }
    location /log { userid log; return 200 "got=$uid_got set=$uid_set"; }
    location /far { userid on; userid_expires 9223372036854775807;
                    return 200 "ok"; }
"""

COOKIE = re.compile(r"uid=([A-Za-z0-9+/]{22})(..)(.*)$")


def words(value22, order):
    return struct.unpack(order + "4I", base64.b64decode(value22 + "=="))


def hexed(name, ws):
    return name + "=" + "".join("%08X" % w for w in ws)


@pytest.mark.parametrize("method", METHODS)
def test_userid_cookie(server, method):
    srv = server(ROUTES, method)

    r = srv.get("/on")
    m = COOKIE.match(r.header("set-cookie"))
    assert m, r.raw_headers
    value, pad, attrs = m.groups()
    assert pad == "=="
    assert attrs == ("; expires=Thu, 31-Dec-37 23:55:55 GMT"
                     "; domain=example.com; path=/; secure; httponly"
                     "; samesite=lax")
    net = words(value, ">")
    assert net[0] == 0x7F000001          # the local address as stored
    assert net[3] >= 0x03030302
    assert r.body.decode() == "set=" + hexed("uid", words(value, "=")) + \
        " got="

    # a second new identifier of the same worker: sequence + 256
    second = words(COOKIE.match(srv.get("/on").header("set-cookie"))[1], ">")
    assert second[3] == net[3] + 256 and second[2] == net[2]

    # a returned cookie is read, not set again
    r = srv.get("/on", headers=[f"Cookie: a=b; uid={value}{pad}"])
    assert r.header("set-cookie") is None
    assert r.body.decode() == "set= got=" + hexed("uid", words(value, "="))

    # the longest time the reader takes ends on the last date, not in 1970
    far = COOKIE.match(srv.get("/far").header("set-cookie"))
    assert far and far[3] == "; expires=Fri, 31-Dec-9999 23:59:59 GMT; path=/"

    # v1: host-order words, the service first, another cookie name
    r = srv.get("/v1")
    v = re.match(r"id=([A-Za-z0-9+/]{22})==; path=/$", r.header("set-cookie"))
    assert v, r.raw_headers
    assert words(v[1], "=")[0] == 7


@pytest.mark.parametrize("method", METHODS)
def test_userid_mark_reset_log_and_bad_cookies(server, method):
    srv = server(ROUTES, method)

    r = srv.get("/mark")
    value = re.match(r"uid=([A-Za-z0-9+/]{22})Z=; path=/$",
                     r.header("set-cookie"))
    assert value, r.raw_headers

    # an unmarked cookie comes back with the same identifier and the mark
    plain = value[1][:21] + "A"
    r = srv.get("/mark", headers=[f"Cookie: uid={plain}=="])
    assert r.header("set-cookie") == f"uid={plain}Z=; path=/"
    assert r.header("set-cookie") and r.body.decode().startswith("got=uid=")
    r = srv.get("/mark", headers=[f"Cookie: uid={plain}Z="])
    assert r.header("set-cookie") is None

    # a reset replaces a valid identifier and logs the old one
    r = srv.get("/reset", headers=[f"Cookie: uid={plain}=="])
    new = re.match(r"uid=([A-Za-z0-9+/]{22})==", r.header("set-cookie"))[1]
    assert new != plain
    assert "userid cookie \"" + hexed("uid", words(plain, "=")) + \
        "\" was reset" in srv.log()

    # log mode reads but never sets
    r = srv.get("/log", headers=[f"Cookie: uid={plain}=="])
    assert r.header("set-cookie") is None
    assert r.body.decode() == "got=" + hexed("uid", words(plain, "=")) + \
        " set="
    assert srv.get("/log").header("set-cookie") is None

    # bad cookies are logged and treated as absent
    for cookie, text in (("A" * 21, "too short"),
                         ("A" * 20 + "!A", "invalid")):
        r = srv.get("/on", headers=[f"Cookie: uid={cookie}"])
        assert r.status == 200 and COOKIE.match(r.header("set-cookie"))
        assert f"client sent {text} userid cookie \"uid={cookie}\"" in \
            srv.log()
