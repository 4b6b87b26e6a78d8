"""geo on the wire: networks of both families, ranges split and deleted,
trusted proxies with X-Forwarded-For, the overlap error; and the binary
range file of a large range list: written with its header, checksum and
size, used on the next start, replaced when stale, refused when damaged
(the source is parsed instead).  The lookups run under select, poll and
iocp."""

import os
import struct
import time
import zlib

import pytest

from conftest import write_conf
from http_server import METHODS
from test_http_map import config_error, serve  # noqa: F401 (fixture)

GEOS = r"""
    geo $arg_ip $c {
        default D;
        10.0.0.0/8 ten;
        10.1.0.0/16 ten-one;
        10.1.2.3 host;
        255.255.255.255 all-ones;
        2001:db8::/32 doc6;
        192.168.7.0/24 gone;
        delete 192.168.7.0/24;
    }
    geo $arg_ip $r {
        ranges;
        default out;
        10.0.0.0-10.0.255.255 wide;
        10.0.1.0-10.0.1.255 inner;
        10.0.255.0-10.1.0.10 across;
        172.16.0.5-172.16.0.5 one;
        250.0.0.0-255.255.255.255 top;
        172.16.0.6-172.16.0.9 gone;
        delete 172.16.0.6-172.16.0.9;
        delete 172.16.1.0-172.16.1.9;
    }
    geo $client { default far; 127.0.0.0/8 near; }
    geo $fwd { proxy 127.0.0.1; 10.0.0.0/8 ten; default d; }
    geo $nofwd { proxy 192.0.2.1; 10.0.0.0/8 ten; default d; }
    geo $deep {
        proxy 127.0.0.1; proxy 10.0.0.0/8; proxy_recursive;
        10.0.0.0/8 ten; 192.168.0.0/16 inner; default d;
    }
    geo $shallow {
        proxy 127.0.0.1; proxy 10.0.0.0/8;
        10.0.0.0/8 ten; 192.168.0.0/16 inner; default d;
    }
"""


@pytest.mark.parametrize("method", METHODS)
def test_geo_lookups(serve, method):
    get = serve(method, GEOS,
                'return 200 "$c|$r|$client|$fwd|$nofwd|$deep|$shallow";')

    cases = [
        # query, CIDR value, range value
        ("10.9.9.9", "ten", "out"),
        ("10.1.9.9", "ten-one", "out"),
        ("10.1.2.3", "host", "out"),
        ("255.255.255.255", "all-ones", "top"),
        ("250.0.0.1", "D", "top"),
        ("2001:db8::1", "doc6", "top"),
        ("2001:db9::1", "D", "top"),
        ("::ffff:10.1.2.3", "host", "out"),
        ("192.168.7.1", "D", "out"),
        ("bad", "all-ones", "top"),
        ("", "all-ones", "top"),
        # the inner range splits the wide one in three
        ("10.0.0.255", "ten", "wide"),
        ("10.0.1.0", "ten", "inner"),
        ("10.0.1.255", "ten", "inner"),
        ("10.0.2.0", "ten", "wide"),
        ("10.0.254.255", "ten", "wide"),
        # a range across two /16 blocks
        ("10.0.255.0", "ten", "across"),
        ("10.1.0.10", "ten-one", "across"),
        ("10.1.0.11", "ten-one", "out"),
        ("172.16.0.5", "D", "one"),
        ("172.16.0.7", "D", "out"),
    ]
    for ip, cidr, rng in cases:
        fields = get(f"/?ip={ip}").split("|")
        assert fields[:2] == [cidr, rng], (ip, fields)
        assert fields[2] == "near"

    # the forwarded address counts only when the client is a trusted proxy
    fields = get("/", {"X-Forwarded-For": "10.2.3.4"}).split("|")
    assert fields[3:5] == ["ten", "d"]
    fields = get("/").split("|")
    assert fields[3:5] == ["d", "d"]

    # recursively, past every trusted proxy in the header
    fields = get("/", {"X-Forwarded-For": "192.168.1.1, 10.0.0.5"}).split("|")
    assert fields[5:] == ["inner", "ten"]


@pytest.mark.parametrize("http, message", [
    ("geo $g { ranges; 10.0.0.0-10.0.0.255 a; 10.0.0.128-10.0.1.5 b; }",
     'range "10.0.0.128-10.0.1.5" overlaps "10.0.0.0-10.0.0.255"'),
    ("geo $g { ranges; 10.0.0.0-10.0.255.255 a; 10.0.1.0-10.0.1.255 b;"
     " 10.0.0.200-10.0.1.5 c; }",
     'range "10.0.0.200-10.0.1.5" overlaps "10.0.1.0-10.0.1.255"'),
    ("geo $g { ranges; 10.0.0.9-10.0.0.1 a; }", 'invalid range "10.0.0.9-10.0.0.1"'),
    ("geo $g { ranges; 10.0.0.1 a; }", 'invalid range "10.0.0.1"'),
    ("geo $g { 10.0.0.0/8 a; ranges; }",
     'the "ranges" directive must be the first directive inside "geo" block'),
    ("geo $g { 10.0.0.300 a; }", 'invalid network "10.0.0.300"'),
    ("geo $g { a b c; }", "invalid number of the geo parameters"),
    ("geo g { }", 'invalid variable name "g"'),
])
def test_geo_configuration_errors(run_tarvo, prefix, http, message):
    code, err = config_error(run_tarvo, prefix, http)
    assert code != 0 and message in err, err


def test_geo_warnings(run_tarvo, prefix):
    code, err = config_error(run_tarvo, prefix, (
        "geo $g { 10.0.0.1/8 a; 10.0.0.0/8 b; delete 11.0.0.0/8; }\n"
        "geo $h { ranges; default x; default y; delete 1.0.0.0-1.0.0.9;"
        " 2.0.0.0-2.0.0.9 a; 2.0.0.0-2.0.0.9 b; }"))
    assert code == 0, err
    for text in ("low address bits of 10.0.0.1/8 are meaningless",
                 'duplicate network "10.0.0.0/8", value: "b", old value: "a"',
                 'no network "11.0.0.0/8" to delete',
                 'duplicate default geo range value: "y", old value: "x"',
                 'no address range "1.0.0.0-1.0.0.9" to delete',
                 'duplicate range "2.0.0.0-2.0.0.9", value: "b", '
                 'old value: "a"'):
        assert text in err, (text, err)


# the binary range file

N_RANGES = 100_001
VALUES = [f"v{i}" for i in range(7)]


def ip(n):
    return ".".join(str(n >> s & 255) for s in (24, 16, 8, 0))


def range_source():
    """Ranges of 10 addresses, 16 apart, from 11.0.0.0: the value of
    address base + 16 i + k (k < 10) is VALUES[i % 7]."""
    base = 11 << 24
    lines = [f"{ip(base + 16 * i)}-{ip(base + 16 * i + 9)} {VALUES[i % 7]};\n"
             for i in range(N_RANGES)]
    return "".join(lines)


def expected_size():
    records = sum(16 + (len(v) + 7) // 8 * 8 for v in VALUES + ["none"])
    blocks = {}
    for i in range(N_RANGES):
        h = ((11 << 24) + 16 * i) >> 16
        blocks[h] = blocks.get(h, 0) + 1
    return 16 + records + 16 + 524288 + sum(16 * n + 8 for n in blocks.values())


GEO_BIN_CONF = (
    "error_log logs/error.log notice;\n"
    "events {}\nhttp {\n"
    " geo $arg_ip $g { ranges; default none; include ranges.txt; }\n"
    " server { listen 127.0.0.1:1; }\n}\n")


def reseal(data):
    data = bytearray(data)
    struct.pack_into("<I", data, 12, zlib.crc32(bytes(data[16:])))
    return bytes(data)


def test_geo_binary_range_file(run_tarvo, prefix, serve):
    src = prefix / "conf" / "ranges.txt"
    src.write_text(range_source())
    binf = prefix / "conf" / "ranges.txt.bin"
    log = prefix / "logs" / "error.log"

    def test_conf():
        if log.exists():
            log.unlink()
        write_conf(prefix, GEO_BIN_CONF)
        began = time.monotonic()
        r = run_tarvo("-p", f"{prefix}/", "-t", timeout=120)
        print(f"\n{N_RANGES} ranges: -t took {time.monotonic() - began:.2f} s")
        text = r.stderr.decode(errors="replace")
        assert r.returncode == 0, text
        return text + (log.read_text(errors="replace") if log.exists() else "")

    # first start: the file is written
    out = test_conf()
    assert f'creating binary geo range base "{binf}"' in out, out
    data = binf.read_bytes()
    assert data[:6] == b"GEORNG" and data[6] == 0 and data[7] == 8
    assert struct.unpack_from("<I", data, 8)[0] == 0x12345678
    assert struct.unpack_from("<I", data, 12)[0] == zlib.crc32(data[16:])
    assert len(data) == expected_size()

    # second start: the file is used
    out = test_conf()
    assert f'using binary geo range base "{binf}"' in out, out
    assert "creating" not in out

    # a source newer than the file makes it stale; a fresh one is written
    later = time.time() + 5
    os.utime(src, (later, later))
    out = test_conf()
    assert f'stale binary geo range base "{binf}"' in out, out
    assert "creating binary geo range base" in out
    assert binf.read_bytes() == data
    good = data

    def damaged(data, message):
        binf.write_bytes(data)
        newer = os.stat(src).st_mtime + 5
        os.utime(binf, (newer, newer))
        out = test_conf()
        assert message in out, out
        assert "using binary geo range base" not in out
        # the source was parsed and a sound file written in its place
        assert "creating binary geo range base" in out
        assert binf.read_bytes() == good

    first_record_len = struct.unpack_from("<I", good, 16)[0] & 0x0FFFFFFF
    table = 16
    while struct.unpack_from("<Q", good, table + 8)[0] != 0:
        n = struct.unpack_from("<I", good, table)[0] & 0x0FFFFFFF
        table += 16 + (n + 7) // 8 * 8
    table += 16
    h = (11 << 24) >> 16
    first_list = struct.unpack_from("<Q", good, table + 8 * h)[0]
    assert first_record_len > 0 and first_list > table

    cases = [
        (good[:600_000], "CRC32 mismatch"),
        (reseal(good[:600_000]), "corrupted binary geo range base"),
        (good[:1000], "truncated binary geo range base"),
        (reseal(good[:16] + struct.pack("<I", 0x1FFFFFFF) + good[20:]),
         "corrupted binary geo range base"),
        (reseal(good[:24] + struct.pack("<Q", 1 << 40) + good[32:]),
         "corrupted binary geo range base"),
        (reseal(good[:table + 8 * h] + struct.pack("<Q", len(good) + 4096)
                + good[table + 8 * h + 8:]),
         "corrupted binary geo range base"),
        (reseal(good[:first_list] + struct.pack("<Q", len(good) * 2)
                + good[first_list + 8:]),
         "corrupted binary geo range base"),
        (b"GEORNG\x00\x04" + good[8:], "incompatible binary geo range base"),
    ]
    for data, message in cases:
        damaged(data, message)

    # with the file in place, other range entries in the block are refused
    newer = os.stat(src).st_mtime + 5
    os.utime(binf, (newer, newer))
    for conf in ("1.0.0.0-1.0.0.9 x; include ranges.txt;",
                 "include ranges.txt; 1.0.0.0-1.0.0.9 x;"):
        write_conf(prefix, GEO_BIN_CONF.replace("include ranges.txt;", conf))
        r = run_tarvo("-p", f"{prefix}/", "-t", timeout=120)
        err = r.stderr.decode(errors="replace")
        assert r.returncode != 0, err
        assert (f'binary geo range base "{binf}" cannot be mixed with usual '
                'entries') in err, err

    # a server on the file answers as the source does
    log.unlink()
    get = serve("poll", " geo $arg_ip $g { ranges; default none;"
                " include ranges.txt; }", 'return 200 "$g";')
    assert "using binary geo range base" in get.t.log()
    for i in (0, 1, 4095, 4096, 77_777, N_RANGES - 1):
        addr = (11 << 24) + 16 * i
        assert get(f"/?ip={ip(addr)}") == VALUES[i % 7], i
        assert get(f"/?ip={ip(addr + 9)}") == VALUES[i % 7], i
        assert get(f"/?ip={ip(addr + 10)}") == "none", i
    assert get("/?ip=10.0.0.1") == "none"
    assert get("/?ip=2001:db8::1") == "none"


@pytest.mark.parametrize("before, after, count", [
    ("", "", N_RANGES - 1),
    ("1.0.0.0-1.0.0.9 x;", "", N_RANGES),
    ("", "1.0.0.0-1.0.0.9 x;", N_RANGES),
    ("", "include more.txt;", N_RANGES),
])
def test_geo_binary_range_file_conditions(run_tarvo, prefix, before, after,
                                           count):
    """Only more than 100,000 ranges, all from one included file and no
    other, are written as a binary range file."""
    src = prefix / "conf" / "ranges.txt"
    src.write_text("".join(range_source().splitlines(True)[:count]))
    (prefix / "conf" / "more.txt").write_text("2.0.0.0-2.0.0.9 y;\n")
    write_conf(prefix, GEO_BIN_CONF.replace(
        "include ranges.txt;", f"{before} include ranges.txt; {after}"))
    r = run_tarvo("-p", f"{prefix}/", "-t", timeout=120)
    assert r.returncode == 0, r.stderr
    assert not (prefix / "conf" / "ranges.txt.bin").exists()
    assert not (prefix / "conf" / "more.txt.bin").exists()
