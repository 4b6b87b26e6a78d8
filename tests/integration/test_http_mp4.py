"""MP4 pseudo-streaming on the wire: files made by ffmpeg from lavfi sources
(one with moov before mdat, one after), sent unchanged without an interval,
cut to an interval that ffprobe measures and ffmpeg decodes without a
word, started at the key frame before the start with an edit list, and
damaged files (a moov over the limit, truncated atoms, sizes that lie,
tables whose counts disagree) answered with 500 and their log line while
the server goes on. Files put together here atom by atom show a track
without samples in the interval and chunk offsets near 4 GiB (in a sparse
file); padded copies of a movie, containers that end in a few bytes too
short for an atom. The connection cases run under select, poll and iocp."""

import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import wait_until
from test_http_static import METHODS, Server, parse, read_to_end

SECONDS = 30


def tool(name):
    path = shutil.which(name)
    assert path, f"{name} is missing: test.sh installs the Debian package ffmpeg"
    return path


def make_movie(path, faststart):
    """30 s of 160x120 video at 10 frames/s (a key frame every 2.5 s, with
    B-frames) and mono AAC audio."""
    args = [tool("ffmpeg"), "-v", "error", "-y",
            "-f", "lavfi", "-i", f"testsrc2=size=160x120:rate=10:duration={SECONDS}",
            "-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}",
            "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25",
            "-keyint_min", "25", "-sc_threshold", "0",
            "-c:a", "aac", "-b:a", "32k", "-ac", "1", "-shortest"]
    if faststart:
        args += ["-movflags", "+faststart"]
    subprocess.run(args + [str(path)], check=True, timeout=120)


@pytest.fixture(scope="module")
def movies(tmp_path_factory):
    d = tmp_path_factory.mktemp("movies")
    make_movie(d / "fast.mp4", True)
    make_movie(d / "slow.mp4", False)
    # PCM audio: one size for every sample, 1024 samples to a chunk
    subprocess.run(
        [tool("ffmpeg"), "-v", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=12",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=12",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-c:a", "pcm_s16le", "-ac", "1", "-shortest", str(d / "pcm.mov")],
        check=True, timeout=120)
    return d


def atoms(data, start=0, end=None):
    """(name, offset, size, header size) of the atoms in data[start:end]."""
    end = len(data) if end is None else end
    out, pos = [], start
    while pos + 8 <= end:
        size, name = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        if size < header or pos + size > end:
            raise ValueError(f"bad atom at {pos}")
        out.append((name.decode("latin-1"), pos, size, header))
        pos += size
    return out


def find(data, path, root=None):
    """Every atom at a path of names such as moov/trak/mdia/mdhd, from the
    file or from inside the atom root."""
    found = [root or ("", -8, len(data) + 8, 8)]
    for name in path.split("/"):
        found = [a for _, off, size, hdr in found
                 for a in atoms(data, off + hdr, off + size) if a[0] == name]
    return found


CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def to_co64(data, start=0, end=None):
    """The file with every stco table written as co64 (for a file whose
    moov follows mdat, so that no offset moves)."""
    out = b""
    for name, off, size, hdr in atoms(data, start, end):
        raw = name.encode("latin-1")
        if raw in CONTAINERS:
            body = to_co64(data, off + hdr, off + size)
        elif raw == b"stco":
            offsets = [e[0] for e in table(data, (name, off, size, hdr), ">I")]
            body = data[off + 8:off + 16] + b"".join(
                struct.pack(">Q", v) for v in offsets)
            raw = b"co64"
        else:
            body = data[off + 8:off + size] if hdr == 8 else None
            assert body is not None
        out += struct.pack(">I4s", 8 + len(body), raw) + body
    return out


def box(name, body, version=None, flags=0):
    """An atom; a full atom (version and flags first) when version is
    given."""
    if version is not None:
        body = struct.pack(">I", version << 24 | flags) + body
    return struct.pack(">I4s", 8 + len(body), name) + body


def sample_bytes(track, n, size):
    """The bytes of sample n of a track: no two samples alike."""
    return (struct.pack(">HI", track, n) * size)[:size]


def moov_atom(tracks, offsets):
    """The moov of tracks given as (durations in ms, sample sizes, samples
    a chunk, video or not), the chunks of each at its list of offsets."""
    length = max(sum(t[0]) for t in tracks)
    traks = b""
    for n, ((durations, sizes, per_chunk, video), chunks) in enumerate(
            zip(tracks, offsets), 1):
        stts, stsc = [], []
        for d in durations:
            if stts and stts[-1][1] == d:
                stts[-1][0] += 1
            else:
                stts.append([1, d])
        for chunk, k in enumerate(per_chunk, 1):
            if not stsc or stsc[-1][1] != k:
                stsc.append((chunk, k, 1))
        stbl = (
            box(b"stsd", struct.pack(">I", 1) + box(b"mp4v", b"\0" * 8), 0)
            + box(b"stts", struct.pack(">I", len(stts)) + b"".join(
                struct.pack(">II", *e) for e in stts), 0)
            + box(b"stsc", struct.pack(">I", len(stsc)) + b"".join(
                struct.pack(">III", *e) for e in stsc), 0)
            + box(b"stsz", struct.pack(f">II{len(sizes)}I", 0, len(sizes),
                                       *sizes), 0)
            + box(b"stco", struct.pack(f">I{len(chunks)}I", len(chunks),
                                       *chunks), 0))
        header = box(b"vmhd", b"\0" * 8, 0, 1) if video else \
            box(b"smhd", b"\0" * 4, 0)
        dinf = box(b"dinf", box(b"dref", struct.pack(">I", 1)
                                + box(b"url ", b"", 0, 1), 0))
        mdia = (box(b"mdhd", struct.pack(">IIII", 0, 0, 1000, sum(durations))
                    + b"\x55\xc4\0\0", 0)
                + box(b"hdlr", b"\0" * 4 + (b"vide" if video else b"soun")
                      + b"\0" * 13, 0)
                + box(b"minf", header + dinf + box(b"stbl", stbl)))
        traks += box(b"trak", box(b"tkhd", struct.pack(
            ">IIIII", 0, 0, n, 0, sum(durations)) + b"\0" * 60, 0, 3)
            + box(b"mdia", mdia))
    mvhd = box(b"mvhd", struct.pack(">IIII", 0, 0, 1000, length)
               + b"\0\1\0\0\1\0" + b"\0" * 70
               + struct.pack(">I", len(tracks) + 1), 0)
    return box(b"moov", mvhd + traks)


FTYP = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isom")


def made_movie(tracks):
    """ftyp, then the samples of the tracks in an mdat (chunk n of every
    track before chunk n + 1), then their moov."""
    data, offsets = b"", [[] for _ in tracks]
    first = [0] * len(tracks)
    for chunk in range(max(len(t[2]) for t in tracks)):
        for n, (_, sizes, per_chunk, _) in enumerate(tracks):
            if chunk >= len(per_chunk):
                continue
            offsets[n].append(len(FTYP) + 8 + len(data))
            for i in range(first[n], first[n] + per_chunk[chunk]):
                data += sample_bytes(n + 1, i, sizes[i])
            first[n] += per_chunk[chunk]
    return FTYP + box(b"mdat", data) + moov_atom(tracks, offsets)


def padded(data, path, pad):
    """data with pad after the last atom of path (such as moov/trak), every
    atom on the path grown to hold it."""
    chain = []
    for name in path.split("/"):
        chain.append(find(data, name, chain[-1] if chain else None)[-1])
    b = bytearray(data)
    for _, off, size, header in chain:
        assert header == 8
        b[off:off + 4] = struct.pack(">I", size + len(pad))
    end = chain[-1][1] + chain[-1][2]
    return bytes(b[:end]) + pad + bytes(b[end:])


@pytest.fixture
def mp4_site(prefix, movies):
    src = os.environ.get("TARVO_SOURCE_DIR")
    types = os.path.join(src or "", "conf", "mime.types")
    assert src and os.path.exists(types), "TARVO_SOURCE_DIR names the sources"
    (prefix / "conf" / "mime.types").write_bytes(open(types, "rb").read())
    html = prefix / "html"
    html.mkdir(exist_ok=True)
    for name in ("fast.mp4", "slow.mp4", "pcm.mov"):
        shutil.copy(movies / name, html / name)
    slow = (movies / "slow.mp4").read_bytes()
    assert find(slow, "mdat")[0][1] < find(slow, "moov")[0][1]
    (html / "wide.mp4").write_bytes(to_co64(slow))
    return html


@pytest.fixture
def mp4_server(tarvo_bin, prefix, tarvo_env):
    started = []

    def start(method, body=""):
        s = Server(tarvo_bin, prefix, tarvo_env, method,
                   "location / { mp4; }\n" + body)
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


def probe_duration(path):
    out = subprocess.run(
        [tool("ffprobe"), "-v", "error", "-show_entries", "format=duration",
         "-of", "csv=p=0", str(path)],
        capture_output=True, text=True, timeout=60, check=True)
    return float(out.stdout.strip())


def decode_errors(path):
    out = subprocess.run(
        [tool("ffmpeg"), "-v", "error", "-i", str(path), "-f", "null", "-"],
        capture_output=True, text=True, timeout=120)
    return out.returncode, out.stderr


def check_layout(body):
    """ftyp, moov, mdat and nothing else, their sizes adding up to the
    body, and every chunk offset inside the mdat data."""
    top = atoms(body)
    assert [a[0] for a in top] == ["ftyp", "moov", "mdat"], top
    assert sum(a[2] for a in top) == len(body)
    _, mdat_off, mdat_size, mdat_hdr = top[2]
    for name, fmt, width in (("stco", ">I", 4), ("co64", ">Q", 8)):
        for _, off, size, _ in find(body, f"moov/trak/mdia/minf/stbl/{name}"):
            n = struct.unpack(">I", body[off + 12:off + 16])[0]
            assert size == 16 + n * width
            for i in range(n):
                v = struct.unpack(fmt, body[off + 16 + i * width:
                                            off + 16 + (i + 1) * width])[0]
                assert mdat_off + mdat_hdr <= v < mdat_off + mdat_size


def table(data, atom, fmt, skip=16):
    """The entries of a table atom (after its count at offset 12)."""
    _, off, _, _ = atom
    n = struct.unpack(">I", data[off + 12:off + 16])[0]
    width = struct.calcsize(fmt)
    return [struct.unpack(fmt, data[off + skip + i * width:
                                    off + skip + (i + 1) * width])
            for i in range(n)]


def track_samples(data):
    """The bytes of every sample of every track, through stsc, stsz and the
    chunk offsets."""
    tracks = []
    for trak in find(data, "moov/trak"):
        stbl = find(data, "mdia/minf/stbl", trak)[0]
        stsc = table(data, find(data, "stsc", stbl)[0], ">III")
        stsz = find(data, "stsz", stbl)[0]
        uniform, count = struct.unpack(">II", data[stsz[1] + 12:stsz[1] + 20])
        sizes = [uniform] * count if uniform else [
            struct.unpack(">I", data[stsz[1] + 20 + 4 * i:
                                     stsz[1] + 24 + 4 * i])[0]
            for i in range(count)]
        co = find(data, "co64", stbl)
        offsets = [e[0] for e in (table(data, co[0], ">Q") if co else
                                  table(data, find(data, "stco", stbl)[0], ">I"))]
        samples, k = [], 0
        for chunk, offset in enumerate(offsets, 1):
            per_chunk = [e[1] for e in stsc if e[0] <= chunk][-1]
            for _ in range(per_chunk):
                samples.append(data[offset:offset + sizes[k]])
                offset += sizes[k]
                k += 1
        assert k == len(sizes), (k, len(sizes))
        tracks.append(samples)
    return tracks


def check_samples(source, cut, empty=False):
    """Every track of the cut file sends a run of the source track's
    samples, byte for byte (none at all when empty is allowed)."""
    src, got = track_samples(source), track_samples(cut)
    assert len(got) == len(src)
    assert any(got), "no samples"
    for s, g in zip(src, got):
        if not g and empty:
            continue
        assert g, "a track without samples"
        starts = [i for i in range(len(s) - len(g) + 1)
                  if s[i] == g[0] and s[i:i + len(g)] == g]
        assert starts, "the cut samples are not the source's"


def test_unchanged_and_cut(mp4_server, mp4_site, tmp_path):
    srv = mp4_server("poll")
    for name in ("fast.mp4", "slow.mp4"):
        whole = (mp4_site / name).read_bytes()

        # no interval: the file as it is
        for query in ("", "?x=1", "?start=abc", "?end=0"):
            r = srv.get(f"/{name}{query}")
            assert r.status == 200, (name, query)
            assert r.body == whole, (name, query)
            assert int(r.header("content-length")) == len(whole)

        # ten seconds from the tenth
        r = srv.get(f"/{name}?start=10&end=20")
        assert r.status == 200
        assert int(r.header("content-length")) == len(r.body) < len(whole)
        check_layout(r.body)
        check_samples(whole, r.body)
        cut = tmp_path / f"cut-{name}"
        cut.write_bytes(r.body)
        assert 9.0 <= probe_duration(cut) <= 11.0
        assert decode_errors(cut) == (0, "")

        # from second 20 to the end; an end before the start means the same
        r = srv.get(f"/{name}?start=20&end=10")
        cut.write_bytes(r.body)
        assert r.status == 200
        check_layout(r.body)
        assert 9.0 <= probe_duration(cut) <= 11.0
        assert decode_errors(cut) == (0, "")

        # the first five seconds, and a fraction of a second as the start
        for query, seconds in (("end=5", 5.0), ("start=27.5", 2.5)):
            r = srv.get(f"/{name}?{query}")
            assert r.status == 200, query
            check_layout(r.body)
            check_samples(whole, r.body)
            cut.write_bytes(r.body)
            assert abs(probe_duration(cut) - seconds) <= 1.0, query
            assert decode_errors(cut) == (0, ""), query

    # 64-bit chunk offsets stay 64-bit
    wide = (mp4_site / "wide.mp4").read_bytes()
    assert find(wide, "moov/trak/mdia/minf/stbl/co64")
    r = srv.get("/wide.mp4?start=10&end=20")
    assert r.status == 200
    check_layout(r.body)
    assert find(r.body, "moov/trak/mdia/minf/stbl/co64")
    assert not find(r.body, "moov/trak/mdia/minf/stbl/stco")
    check_samples(wide, r.body)
    cut = tmp_path / "cut-wide.mp4"
    cut.write_bytes(r.body)
    assert decode_errors(cut) == (0, "")

    # start=0 on a file whose moov comes first sends it unchanged; after
    # mdat, the file is laid out again with moov first
    r = srv.get("/fast.mp4?start=0")
    assert r.body == (mp4_site / "fast.mp4").read_bytes()
    r = srv.get("/slow.mp4?start=0")
    assert r.status == 200
    check_layout(r.body)
    check_samples((mp4_site / "slow.mp4").read_bytes(), r.body)
    assert len(r.body) <= len((mp4_site / "slow.mp4").read_bytes())

    # HEAD: the length of the cut file, no body
    r = srv.get("/fast.mp4?start=10&end=20", method="HEAD")
    assert r.status == 200 and int(r.header("content-length")) > 0

    # other methods, folders
    assert srv.get("/fast.mp4", method="POST", body=b"x").status == 405
    assert srv.get("/missing.mp4?start=1").status == 404


def test_uniform_sample_sizes(mp4_server, mp4_site, tmp_path):
    """A table with one size for all samples: a start inside a chunk moves
    the chunk's offset past the skipped samples, and the count is the
    number of samples sent."""
    whole = (mp4_site / "pcm.mov").read_bytes()
    srv = mp4_server("poll")
    for query in ("start=3.3&end=7.7", "start=5.05", "end=2.2"):
        r = srv.get(f"/pcm.mov?{query}")
        assert r.status == 200, query
        check_layout(r.body)
        check_samples(whole, r.body)
        cut = tmp_path / "cut.mov"
        cut.write_bytes(r.body)
        assert decode_errors(cut) == (0, ""), query


def elst_media_times(body):
    times = []
    for _, off, _, _ in find(body, "moov/trak/edts/elst"):
        version = body[off + 8]
        assert version == 1
        times.append(struct.unpack(">q", body[off + 24:off + 32])[0])
    return times


def test_start_key_frame(mp4_server, mp4_site, tmp_path):
    srv = mp4_server("poll", "location /k/ { alias html/; mp4;"
                     " mp4_start_key_frame on; }")
    # 11 s lies between the key frames at 10 s and 12.5 s
    plain = srv.get("/fast.mp4?start=11&end=20")
    keyed = srv.get("/k/fast.mp4?start=11&end=20")
    assert plain.status == keyed.status == 200
    check_layout(plain.body)
    check_layout(keyed.body)

    assert elst_media_times(plain.body) == []
    times = elst_media_times(keyed.body)
    assert times and all(t > 0 for t in times), times

    # the video track's duration grows by the skipped media time
    def video_mdhd(body):
        for trak in find(body, "moov/trak"):
            sub = body[trak[1]:trak[1] + trak[2]]
            if find(sub, "trak/mdia/minf/vmhd"):
                off = find(sub, "trak/mdia/mdhd")[0][1]
                version = sub[off + 8]
                if version == 1:
                    return struct.unpack(">IQ", sub[off + 28:off + 40])
                return struct.unpack(">II", sub[off + 20:off + 28])
        raise AssertionError("no video track")

    scale, plain_duration = video_mdhd(plain.body)
    _, keyed_duration = video_mdhd(keyed.body)
    assert keyed_duration - plain_duration in times

    check_samples((mp4_site / "fast.mp4").read_bytes(), keyed.body)
    check_samples((mp4_site / "fast.mp4").read_bytes(), plain.body)
    cut = tmp_path / "keyed.mp4"
    cut.write_bytes(keyed.body)
    assert decode_errors(cut) == (0, "")
    assert 8.5 <= probe_duration(cut) <= 11.0


def damaged(whole):
    """(name, bytes, log line) of files broken in the ways that matter."""
    moov = find(whole, "moov")[0]
    stsc = find(whole, "moov/trak/mdia/minf/stbl/stsc")[0]
    stco = find(whole, "moov/trak/mdia/minf/stbl/stco")[0]
    stsz = find(whole, "moov/trak/mdia/minf/stbl/stsz")[0]
    stts = find(whole, "moov/trak/mdia/minf/stbl/stts")[0]

    def put32(data, at, value):
        b = bytearray(data)
        b[at:at + 4] = struct.pack(">I", value)
        return bytes(b)

    def rename(data, at, name):
        b = bytearray(data)
        b[at + 4:at + 8] = name
        return bytes(b)

    def past_end(data, table):
        n = struct.unpack(">I", data[table[1] + 12:table[1] + 16])[0]
        for i in range(n):
            data = put32(data, table[1] + 16 + 4 * i, 0xfffffff0)
        return data

    return [
        # a moov that claims more than the file holds is too large for it;
        # a file that ends inside the next atom's header is truncated
        ("truncated", whole[:moov[1] + moov[2] // 2], "mp4 atom too large"),
        ("cut-header", whole[:moov[1] + moov[2] + 2], "mp4 file truncated"),
        ("moov-lies", put32(whole, moov[1], moov[2] + 100000),
         "mp4 atom too large"),
        ("tiny-atom", put32(whole, stsc[1], 5), "mp4 atom is too small"),
        ("stsc-count", put32(whole, stsc[1] + 12, 0x10000000),
         "mp4 stsc atom too small"),
        ("stsz-count", put32(whole, stsz[1] + 16, 0x40000000),
         "mp4 stsz atom too small"),
        ("stco-count", put32(whole, stco[1] + 12, 1),
         "start time is out mp4 stsc chunks"),
        ("stts-count", put32(whole, stts[1] + 12, 0),
         "start time is out mp4 stts samples"),
        ("stco-offset", past_end(whole, stco),
         "too large chunk offset"),
        ("cmov", rename(whole, find(whole, "moov/trak")[0][1], b"cmov"),
         "compressed moov atom (cmov) is not supported"),
        ("no-stts", rename(whole, stts[1], b"xxxx"),
         "no mp4 stts atoms were found"),
        ("no-mdat", rename(whole, find(whole, "mdat")[0][1], b"free"),
         "no mp4 mdat atom was found"),
    ]


def test_bad_files_and_limits(mp4_server, mp4_site):
    whole = (mp4_site / "fast.mp4").read_bytes()
    cases = damaged(whole)
    for name, data, _ in cases:
        (mp4_site / f"{name}.mp4").write_bytes(data)
    srv = mp4_server("poll", "location /small/ { alias html/; mp4;"
                     " mp4_buffer_size 1k; mp4_max_buffer_size 2k; }\n"
                     "location /reads/ { alias html/; mp4; mp4_buffer_size 1k; }")

    # small reads and a moov read on its own give the same answer
    for name in ("fast.mp4", "slow.mp4"):
        a = srv.get(f"/{name}?start=10&end=20")
        b = srv.get(f"/reads/{name}?start=10&end=20")
        assert a.status == b.status == 200 and a.body == b.body, name

    for name, _, line in cases:
        r = srv.get(f"/{name}.mp4?start=1&end=25")
        assert r.status == 500, name
        assert wait_until(lambda: line in srv.log(), 5), (name, srv.log()[-1500:])
        # unchanged without an interval
        assert srv.get(f"/{name}.mp4").status == 200

    r = srv.get(f"/fast.mp4?start={SECONDS + 5}")
    assert r.status == 500
    assert "mp4 start time exceeds file duration" in srv.log()

    r = srv.get("/small/fast.mp4?start=5")
    assert r.status == 500
    assert re.search(r"mp4 moov atom is too large:\d+, you may want to "
                     r"increase mp4_max_buffer_size", srv.log())

    # huge numbers are refused or past the end, never wrapped into the file
    r = srv.get("/fast.mp4?start=99999999999999999999")
    assert r.status == 200 and r.body == whole
    r = srv.get("/fast.mp4?start=9223372036854775")
    assert r.status == 500
    assert srv.get("/fast.mp4?start=10&end=20").status == 200


def test_bytes_after_the_last_atom(mp4_server, mp4_site):
    """A container may end in a few bytes too short for an atom header:
    they are passed over, also when moov is read into a buffer of its own
    size and nothing of the file beyond it may be read into that buffer."""
    slow = (mp4_site / "slow.mp4").read_bytes()
    moov, udta = find(slow, "moov")[0], find(slow, "moov/udta")[0]
    assert udta[1] + udta[2] == moov[1] + moov[2] == len(slow)
    # the same without udta: moov ends where its last track ends
    bare = (slow[:moov[1]] + struct.pack(">I", moov[2] - udta[2])
            + slow[moov[1] + 4:udta[1]])
    free = box(b"free", b"\0" * 64)
    cases = [
        # (file, atom, bytes after its last atom, what follows moov)
        (slow, "moov", b"\0" * 3, free),
        (slow, "moov", b"\0", free),
        (slow, "moov", b"\0\0", b""),
        (slow, "moov", b"\xff" * 3, free),
        (slow, "moov", b"\0\0\0\x10abc", free),
        (bare, "moov/trak", b"\0" * 3, free),
        (bare, "moov/trak/mdia/minf/stbl", b"\0\0", b""),
        (bare, "moov/trak/mdia/minf/stbl", b"\0\0\0\x09xyz", free),
    ]
    srv = mp4_server("poll", "location /reads/ { alias html/; mp4;"
                     " mp4_buffer_size 1k; }")
    expected = srv.get("/slow.mp4?start=10&end=20")
    assert expected.status == 200
    for n, (data, path, pad, after) in enumerate(cases):
        (mp4_site / f"pad{n}.mp4").write_bytes(padded(data, path, pad) + after)
        for where in ("", "/reads"):
            case = (n, where, path, pad)
            r = srv.get(f"{where}/pad{n}.mp4?start=10&end=20")
            assert r.status == 200, (case, srv.log()[-500:])
            assert r.body == expected.body, case
            check_layout(r.body)
            check_samples(slow, r.body)


# eight 64-byte samples of a tenth of a second, one to a chunk
SPARSE_TRACK = ([100] * 8, [64] * 8, [1] * 8, False)


def sparse_movie(path, last):
    """About 4 GiB written sparsely: ftyp, an mdat of the samples of
    SPARSE_TRACK (four after its header, four ending at last + 64) and a
    moov with 32-bit chunk offsets after it; returns the samples."""
    offsets = [len(FTYP) + 8 + 64 * i for i in range(4)] + \
        [last - 64 * (3 - i) for i in range(4)]
    samples = [sample_bytes(1, i, 64) for i in range(8)]
    with open(path, "wb") as f:
        f.write(FTYP + struct.pack(">I4s", last + 64 - len(FTYP), b"mdat"))
        for offset, sample in zip(offsets, samples):
            f.seek(offset)
            f.write(sample)
        f.write(moov_atom([SPARSE_TRACK], [offsets]))
    return samples


def test_chunk_offsets_past_4g(mp4_server, mp4_site):
    """Laying out a file of almost 4 GiB with moov first moves its last
    32-bit chunk offsets up by the size of moov: up to 2^32 - 1 they are
    sent (and point at their samples), one byte beyond is refused rather
    than wrapped around."""
    moov_size = len(moov_atom([SPARSE_TRACK], [[0] * 8]))
    srv = mp4_server("poll")
    path = mp4_site / "big.mp4"
    refused = 0
    try:
        for last, fits in ((0xffffffff - moov_size, True),
                           (0xffffffff - moov_size + 1, False),
                           (0xffffffff - 64 * 3, False)):
            samples = sparse_movie(path, last)
            head = srv.get("/big.mp4?start=0",
                           headers=("Range: bytes=0-4095",))
            if not fits:
                assert head.status == 500, last
                refused += 1
                assert wait_until(lambda: srv.log().count(
                    "too large chunk offset") == refused, 5), srv.log()[-500:]
                continue
            assert head.status == 206, srv.log()[-500:]
            length = int(head.header("content-range").split("/")[1])
            moov = head.body[:len(FTYP) + moov_size]
            assert [a[:3] for a in atoms(moov)] == [
                ("ftyp", 0, len(FTYP)), ("moov", len(FTYP), moov_size)]
            stco = find(moov, "moov/trak/mdia/minf/stbl/stco")[0]
            offsets = [e[0] for e in table(moov, stco, ">I")]
            assert offsets[-1] == 0xffffffff and length == offsets[-1] + 64
            tail = srv.get("/big.mp4?start=0",
                           headers=("Range: bytes=-4096",))
            assert tail.status == 206 and len(tail.body) == 4096
            for k, offset in enumerate(offsets):
                if offset < len(head.body):
                    got = head.body[offset:offset + 64]
                else:
                    got = tail.body[offset - (length - 4096):][:64]
                assert got == samples[k], k
    finally:
        path.unlink(missing_ok=True)


def test_track_without_samples(mp4_server, mp4_site):
    """An interval in which a track has no sample, or that falls within
    one chunk, sends the samples it holds and no empty buffers."""
    one_second = ([1000, 1000], [40, 40], [2], True)
    tenths = ([100] * 20, [30] * 20, [5] * 4, False)
    cases = [
        ([one_second, tenths], "start=0.2&end=0.5", True),
        ([tenths, one_second], "start=1.2&end=1.4", True),
        ([tenths], "start=0.1&end=0.3", False),
        ([tenths], "start=0.6&end=0.9", False),
        ([one_second, tenths], "start=0.1&end=0.2", True),
    ]
    srv = mp4_server("poll")
    for n, (tracks, query, empty) in enumerate(cases):
        data = made_movie(tracks)
        (mp4_site / f"t{n}.mp4").write_bytes(data)
        r = srv.get(f"/t{n}.mp4?{query}")
        assert r.status == 200, (n, srv.log()[-500:])
        check_layout(r.body)
        check_samples(data, r.body, empty)
        assert "zero size buf" not in srv.log(), (n, srv.log()[-500:])


# connections

@pytest.mark.parametrize("method", METHODS)
def test_connections(mp4_server, mp4_site, method):
    srv = mp4_server(method, "send_timeout 1s;")
    expected = srv.get("/slow.mp4?start=3&end=9")
    assert expected.status == 200
    check_layout(expected.body)

    # a client that never reads does not hold up the others
    stuck = srv.connect()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        # pipelined answers, more than the socket buffers hold
        stuck.sendall(b"GET /slow.mp4?start=1 HTTP/1.1\r\nHost: a\r\n\r\n" * 12)
        assert srv.get("/slow.mp4?start=3&end=9").body == expected.body
        assert wait_until(lambda: "client timed out" in srv.log(), 10), \
            srv.log()[-2000:]
    finally:
        stuck.close()

    # a client that half-closes after its request gets the whole answer
    # or a cut one that is a prefix of it
    with srv.connect(timeout=10) as s:
        s.sendall(b"GET /slow.mp4?start=3&end=9 HTTP/1.1\r\nHost: a\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        r = parse(read_to_end(s, 20))
    assert r.status == 200 and expected.body.startswith(r.body)

    # a quit while cut files are being sent lets every one finish
    results, received = [], [0] * 3

    def client(n):
        try:
            with srv.connect(timeout=20) as s:
                s.sendall(b"GET /fast.mp4?start=2 HTTP/1.1\r\nHost: a\r\n"
                          b"Connection: close\r\n\r\n")
                got, deadline = b"", time.monotonic() + 30
                while time.monotonic() < deadline:
                    piece = s.recv(16384)
                    if not piece:
                        break
                    got += piece
                    received[n] = len(got)
                    time.sleep(0.002)
                results.append(got)
        except OSError as e:
            results.append(e)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: all(received), 10)
        assert srv.quit() == 0
    finally:
        for t in threads:
            t.join(timeout=40)
    assert not any(t.is_alive() for t in threads)
    bodies = {parse(got).body for got in results}
    assert len(results) == 3 and len(bodies) == 1
    body = bodies.pop()
    check_layout(body)
