"""$invalid_referer, $modern_browser, $ancient_browser and $msie for tables
of headers, and $secure_link with links signed by openssl (Base64url MD5
with an expiry, and the hex form with a secret); their configuration
errors.  The requests run under select, poll and iocp."""

import base64
import hashlib
import subprocess
import time

import pytest

from http_server import METHODS
from test_http_map import config_error, serve  # noqa: F401 (fixture)

LONG_HOST = "a" * 290 + ".wild.example"

REFERERS = r"""
    location /pub/ {
        valid_referers none example.com/pub *.wild.example www.site.*
                       ~\.re\.example/ok server_names;
        return 200 "[$invalid_referer]";
    }
    location /blocked/ {
        valid_referers blocked example.com;
        return 200 "[$invalid_referer]";
    }
    location / { return 200 "[$invalid_referer]"; }
"""


def referer_server(serve, method):
    # server_names: the server's own name is a valid referer host
    return serve(method, "", server="  server_name own.example;\n" + REFERERS)


@pytest.mark.parametrize("method", METHODS)
def test_invalid_referer(serve, method):
    get = referer_server(serve, method)

    cases = [
        # path, Referer (None: absent), invalid?
        ("/pub/x", None, False),
        ("/pub/x", "http://example.com/pub/x", False),
        ("/pub/x", "HTTP://Example.COM/pub", False),
        ("/pub/x", "http://example.com:8080/pub/y", False),
        ("/pub/x", "http://example.com/priv/x", True),
        ("/pub/x", "http://example.com/Pub/x", True),
        ("/pub/x", "https://a.b.wild.example/anything", False),
        ("/pub/x", "https://wild.example/", True),
        ("/pub/x", "http://www.site.org/", False),
        ("/pub/x", "http://x.re.example/ok", False),
        ("/pub/x", "http://x.re.example/no", True),
        ("/pub/x", "http://own.example/", False),
        ("/pub/x", "http://other.example/", True),
        # a host of 256 bytes or more is never valid, wildcard or not
        ("/pub/x", f"https://{LONG_HOST}/", True),
        ("/pub/x", f"https://{'a' * 242}.wild.example/", False),
        ("/pub/x", f"https://{'a' * 243}.wild.example:80/", True),
        # without a scheme: valid only with "blocked"
        ("/pub/x", "example.com/pub", True),
        ("/pub/x", "", True),
        ("/blocked/x", "example.com/pub", False),
        ("/blocked/x", "http://example.com/", False),
        ("/blocked/x", "http://elsewhere/", True),
        ("/blocked/x", None, True),
        # no valid_referers: every referer is valid
        ("/other", "http://other.example/", False),
    ]
    for path, ref, invalid in cases:
        headers = {} if ref is None else {"Referer": ref}
        assert get(path, headers) == ("[1]" if invalid else "[]"), (path, ref)


BROWSERS = r"""
    location /b/ {
        modern_browser gecko 27.0;
        modern_browser msie 9.0;
        modern_browser safari 600.1.4;
        ancient_browser Links Lynx;
        modern_browser_value modern;
        return 200 "m=$modern_browser|a=$ancient_browser|ie=$msie";
    }
    location /u/ {
        modern_browser gecko 27.0;
        modern_browser unlisted;
        ancient_browser Links netscape4;
        return 200 "m=$modern_browser|a=$ancient_browser";
    }
    location /n/ {
        ancient_browser netscape4;
        modern_browser unlisted;
        ancient_browser_value old;
        return 200 "m=$modern_browser|a=$ancient_browser";
    }
    location /o/ {
        modern_browser opera 9.0;
        modern_browser msie 6.0;
        return 200 "m=$modern_browser|a=$ancient_browser";
    }
"""

FIREFOX_30 = "Mozilla/5.0 (X11; Linux x86_64; rv:30.0) Gecko/20100101 Firefox/30.0"
FIREFOX_20 = "Mozilla/5.0 (X11; Linux x86_64; rv:20.0) Gecko/20100101 Firefox/20.0"
IE_8 = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)"
IE_10 = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1)"
OPERA_IE = "Opera/9.80 (compatible; MSIE 10.0; Windows NT 6.1)"
SAFARI = ("Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/600.1.4 "
          "(KHTML, like Gecko) Version/8.0 Safari/600.1.4")
SAFARI_OLD = ("Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/534 "
              "(KHTML, like Gecko) Version/5.0 Safari/534.57.2")


@pytest.mark.parametrize("method", METHODS)
def test_browsers(serve, method):
    get = serve(method, "", server=BROWSERS)

    cases = [
        # path, User-Agent (None: absent), answer
        ("/b/", FIREFOX_30, "m=modern|a=|ie="),
        ("/b/", FIREFOX_20, "m=|a=1|ie="),
        ("/b/", IE_8, "m=|a=1|ie=1"),
        ("/b/", IE_10, "m=modern|a=|ie=1"),
        # Opera's "MSIE" is judged by the opera entry, never reached
        ("/b/", OPERA_IE, "m=|a=1|ie="),
        ("/b/", SAFARI, "m=modern|a=|ie="),
        ("/b/", SAFARI_OLD, "m=|a=1|ie="),
        ("/b/", "Links (2.8; Linux)", "m=|a=1|ie="),
        ("/b/", "curl/7.88", "m=|a=1|ie="),
        ("/b/", None, "m=|a=1|ie="),
        ("/u/", "curl/7.88", "m=1|a="),
        ("/u/", None, "m=1|a="),
        ("/u/", FIREFOX_20, "m=|a=1"),
        ("/u/", "Mozilla/4.76 [en] (X11)", "m=|a=1"),
        ("/u/", "Links (2.8; Linux)", "m=|a=1"),
        ("/n/", "Mozilla/4.76 [en] (X11)", "m=|a=old"),
        ("/n/", "Mozilla/5.0 (X11) like nothing", "m=1|a="),
        ("/n/", "Mozilla/4", "m=1|a="),
        ("/o/", OPERA_IE, "m=1|a="),
        ("/o/", "Opera/8.5 (compatible; MSIE 10.0)", "m=|a=1"),
    ]
    for path, ua, want in cases:
        headers = {} if ua is None else {"User-Agent": ua}
        assert get(path, headers) == want, (path, ua)


def openssl_link(text):
    """The Base64url MD5 of a text, as openssl and base64 make it."""
    md5 = subprocess.run(["openssl", "md5", "-binary"], input=text.encode(),
                         capture_output=True, check=True, timeout=30).stdout
    b64 = subprocess.run(["base64"], input=md5, capture_output=True,
                         check=True, timeout=30).stdout.decode().strip()
    return b64.replace("+", "-").replace("/", "_").rstrip("=")


LINKS = r"""
    location /s/ {
        secure_link $arg_md5,$arg_e;
        secure_link_md5 "$secure_link_expires$uri secret";
        return 200 "[$secure_link|$secure_link_expires]";
    }
    location /n/ {
        secure_link $arg_md5;
        secure_link_md5 "$uri secret";
        return 200 "[$secure_link]";
    }
    location /p/ {
        secure_link_secret sesame;
        return 200 "[$secure_link]";
    }
"""


@pytest.mark.parametrize("method", METHODS)
def test_secure_link(serve, method):
    get = serve(method, "", server=LINKS)

    later = int(time.time()) + 3600
    past = int(time.time()) - 3600
    good = openssl_link(f"{later}/s/f secret")
    expired = openssl_link(f"{past}/s/f secret")
    plain = openssl_link("/n/f secret")

    assert len(good) == 22
    cases = [
        (f"/s/f?md5={good}&e={later}", f"[1|{later}]"),
        (f"/s/f?md5={expired}&e={past}", f"[0|{past}]"),
        (f"/s/f?md5={good}&e={later + 1}", f"[|{later + 1}]"),
        (f"/s/g?md5={good}&e={later}", f"[|{later}]"),
        (f"/s/f?md5={good}A&e={later}", f"[|{later}]"),
        (f"/s/f?md5={good}AAA&e={later}", f"[|{later}]"),
        (f"/s/f?md5={good}&e=0", "[|]"),
        (f"/s/f?md5={good}&e=-5", "[|]"),
        (f"/s/f?md5={good}&e=soon", "[|]"),
        (f"/s/f?md5=%2B%2F{good[2:]}&e={later}", f"[|{later}]"),
        (f"/n/f?md5={plain}", "[1]"),
        (f"/n/f?md5={plain}==", "[1]"),
        (f"/n/f?md5={plain[:-1]}", "[]"),
        ("/n/f", "[]"),
    ]
    for path, want in cases:
        assert get(path) == want, path

    def hexmd5(text):
        return hashlib.md5(text.encode()).hexdigest()

    h = hexmd5("a/b.txtsesame")
    cases = [
        (f"/p/{h}/a/b.txt", "[a/b.txt]"),
        (f"/p/{h.upper()}/a/b.txt", "[a/b.txt]"),
        (f"/p/{h}/a/c.txt", "[]"),
        (f"/p/{h[:-1]}/a/b.txt", "[]"),
        (f"/p/{h}0/a/b.txt", "[]"),
        (f"/p/{h}/", "[]"),
        (f"/p/{'zz' + h[2:]}/a/b.txt", "[]"),
        ("/p/", "[]"),
    ]
    for path, want in cases:
        assert get(path) == want, path


def test_base64url_of_python_matches_openssl():
    # the helper's links are the standard ones
    text = "1700000000/s/f secret"
    want = base64.urlsafe_b64encode(hashlib.md5(text.encode()).digest())
    assert openssl_link(text) == want.decode().rstrip("=")


@pytest.mark.parametrize("server, message", [
    ("location / { valid_referers none ~\\.example; }",
     'the "none" or "blocked" referers are specified in the '
     '"valid_referers" directive without any valid referer'),
    ("location / { valid_referers blocked; }",
     'the "none" or "blocked" referers are specified'),
    ("location / { valid_referers ~; }", 'empty regex in "~"'),
    ("location / { valid_referers \"\"; }", 'invalid referer ""'),
    ("location / { valid_referers a.com a.com; }",
     'conflicting parameter "a.com"'),
    ("location / { valid_referers *.a.*; }",
     'invalid hostname or wildcard "*.a.*"'),
    ("location / { valid_referers ~(x; }", "missing closing parenthesis"),
    ("location / { modern_browser lynx 1.0; }", 'unknown browser name "lynx"'),
    ("location / { modern_browser msie 6.x; }",
     'invalid browser version "6.x"'),
    ("location / { modern_browser msie; }", 'invalid parameter "msie"'),
    ("location / { secure_link_secret s; secure_link $arg_h; }",
     '"secure_link_secret" cannot be mixed with "secure_link" and '
     '"secure_link_md5"'),
])
def test_configuration_errors(run_tarvo, prefix, server, message):
    code, err = config_error(
        run_tarvo, prefix, f" server {{ listen 127.0.0.1:2; {server} }}")
    assert code != 0 and message in err, err


def test_none_with_a_host_is_accepted(run_tarvo, prefix):
    code, err = config_error(
        run_tarvo, prefix,
        " server { listen 127.0.0.1:2; valid_referers none a.example; }")
    assert code == 0, err
