"""A small HTTP/2 backend for the tests of the HTTP/2 client: it reads the
client's preface and frames on loopback (each connection in a thread of
its own), remembers what it was sent, and answers each request with the
raw frames its answer function builds, so that a test can send any frame,
valid or not. Header blocks are coded with python3-hpack without a dynamic
table, as the client asks."""

import socket
import struct
import threading

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, \
    GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)

END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8


def frame(ftype, flags=0, sid=0, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([ftype, flags])
            + struct.pack(">I", sid) + payload)


def block(fields):
    """A header block of the given (name, value) pairs, Huffman-coded,
    without indexing."""
    enc = hpack.Encoder()
    enc.header_table_size = 0
    return enc.encode(fields)


def headers(sid, fields, end_stream=False):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0),
                 sid, block(fields))


def data(sid, payload, end_stream=False):
    return frame(DATA, END_STREAM if end_stream else 0, sid, payload)


def window_update(sid, increment):
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", increment))


def rst_stream(sid, code=0):
    return frame(RST_STREAM, 0, sid, struct.pack(">I", code))


def ping(opaque=b"pingpong"):
    return frame(PING, 0, 0, opaque)


def response(sid, status=200, body=b"", extra=(), trailers=None):
    """A whole answer: HEADERS, one DATA frame per 16384 bytes, trailers."""
    fields = [(":status", str(status)), ("content-length", str(len(body)))]
    out = headers(sid, fields + list(extra), end_stream=not body and not trailers)
    for i in range(0, len(body), 16384):
        last = i + 16384 >= len(body) and not trailers
        out += data(sid, body[i:i + 16384], end_stream=last)
    if trailers:
        out += headers(sid, trailers, end_stream=True)
    return out


class Request:
    def __init__(self, conn, sid):
        self.conn = conn
        self.sid = sid
        self.block = b""
        self.fields = []
        self.body = b""

    def header(self, name):
        for n, v in self.fields:
            if n == name:
                return v
        return None


class H2Backend:
    """answer(backend, request) returns the bytes to send, or None to close
    the connection without an answer; headers(backend, request), when
    given, returns bytes to send as soon as a header block without
    END_STREAM is complete. With tls (a server context) every connection
    is wrapped in TLS first; http1(backend, conn, number, first bytes),
    when given, serves a connection that does not begin with the HTTP/2
    preface."""

    def __init__(self, answer, headers=None, http1=None, tls=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.on_headers = headers
        self.http1 = http1
        self.tls = tls
        self.conns = []
        self.prefaces = 0
        self.requests = []
        self.frames = []
        self.errors = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            c.settimeout(10)
            with self.lock:
                self.conns.append(c)
                n = len(self.conns)
            threading.Thread(target=self.serve, args=(c, n), daemon=True).start()

    def recv_exact(self, c, n, buf):
        while len(buf) < n:
            chunk = c.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def serve(self, c, n):
        try:
            if self.tls is not None:
                c = self.tls.wrap_socket(c, server_side=True)
            buf = self.recv_exact(c, len(PREFACE), b"")
            if buf[:len(PREFACE)] != PREFACE:
                if self.http1:
                    self.http1(self, c, n, buf)
                return
            with self.lock:
                self.prefaces += 1
            buf = buf[len(PREFACE):]
            c.sendall(frame(SETTINGS))
            dec = hpack.Decoder()
            dec.max_header_list_size = 1 << 20
            open_streams = {}
            while not self.stop.is_set():
                buf = self.recv_exact(c, 9, buf)
                length = int.from_bytes(buf[:3], "big")
                ftype, flags = buf[3], buf[4]
                sid = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                buf = self.recv_exact(c, 9 + length, buf)
                payload, buf = buf[9:9 + length], buf[9 + length:]
                with self.lock:
                    self.frames.append((n, ftype, flags, sid, len(payload)))
                if ftype == SETTINGS and not flags & ACK:
                    c.sendall(frame(SETTINGS, ACK))
                    continue
                if ftype in (HEADERS, CONTINUATION):
                    req = open_streams.setdefault(sid, Request(n, sid))
                    req.block += payload
                    if flags & END_HEADERS:
                        req.fields = [(k.decode() if isinstance(k, bytes) else k,
                                       v.decode() if isinstance(v, bytes) else v)
                                      for k, v in dec.decode(req.block)]
                    if ftype == HEADERS and flags & END_STREAM:
                        req.ended = True
                    elif flags & END_HEADERS and self.on_headers:
                        c.sendall(self.on_headers(self, req))
                elif ftype == DATA:
                    if payload:
                        # the window given back at once, as servers do
                        inc = struct.pack(">I", len(payload))
                        c.sendall(frame(WINDOW_UPDATE, 0, 0, inc)
                                  + frame(WINDOW_UPDATE, 0, sid, inc))
                    req = open_streams.get(sid)
                    if req:
                        req.body += payload
                        if flags & END_STREAM:
                            req.ended = True
                else:
                    continue
                req = open_streams.get(sid)
                if req is not None and getattr(req, "ended", False) and req.fields:
                    del open_streams[sid]
                    with self.lock:
                        self.requests.append(req)
                    out = self.answer(self, req)
                    if out is None:
                        c.shutdown(socket.SHUT_RDWR)
                        return
                    c.sendall(out)
        except (OSError, EOFError):
            pass
        except Exception as e:  # noqa: BLE001 - kept for the test to see
            self.errors.append(repr(e))
        finally:
            c.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
