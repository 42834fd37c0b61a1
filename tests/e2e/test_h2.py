"""HTTP/2 inside interception, through the built binary: curl --http2 and
nghttp as real clients, Python's h2 package as a raw client for the bounds
(too many streams, rapid reset, an oversized header block, a CONTINUATION
flood, a stalled reader, bad input), GOAWAY when the proxy stops, a WebSocket
and SSE beside h2, gRPC with python3-grpcio, nginx as an h2 origin, Chromium
reading nextHopProtocol, and ssl.http2 switching it off."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Upstream

try:
    import hpack
except ImportError:  # comes with python3-h2
    hpack = None

try:
    import grpc
except ImportError:  # scripts/setup.sh installs python3-grpcio
    grpc = None

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.errors
except ImportError:  # scripts/setup.sh installs python3-h2
    h2 = None

BIG = 64 * 1024 * 1024


class Origin(harness.Hello):
    """An HTTP/1.1 origin: /hello, /echo (the request body back), /big (64 MiB,
    counting what it managed to write), /late (answers 1 s after the request
    came: late_started is set on arrival), /events (four SSE events 300 ms
    apart, events_done set after the last), /ws (a WebSocket that echoes one
    message)."""

    written = 0

    def do_GET(self):
        if self.path.startswith("/late"):
            type(self).late_started.set()
            time.sleep(1)
            body = b"late answer"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/events"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(4):
                if i:
                    time.sleep(0.3)
                ev = b"data: event %d\n\n" % i
                self.wfile.write(b"%x\r\n%s\r\n" % (len(ev), ev))
            self.wfile.write(b"0\r\n\r\n")
            type(self).events_done.set()
            return
        if self.path.startswith("/ws"):
            key = self.headers.get("Sec-WebSocket-Key", "")
            if (self.headers.get("Upgrade", "").lower() != "websocket" or not key or
                    "upgrade" not in self.headers.get("Connection", "").lower()):
                self.send_error(400)
                return
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC11B65").encode()).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            opcode, payload = ws_read(self.rfile.read)
            self.wfile.write(ws_frame(opcode, payload, mask=False))
            self.close_connection = True
            return
        if self.path.startswith("/big"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(BIG // len(chunk)):
                    self.wfile.write(chunk)
                    type(self).written += len(chunk)
            except OSError:
                pass
            return
        if self.path.startswith("/cookies"):
            body = (self.headers.get("Cookie") or "").encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "keep-alive, X-Hop")
            self.send_header("X-Hop", "1")
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        type(self).posts = getattr(type(self), "posts", 0) + 1
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def ws_frame(opcode, payload, mask):
    """One final WebSocket frame (payloads under 126 bytes)."""
    assert len(payload) < 126
    if not mask:
        return bytes([0x80 | opcode, len(payload)]) + payload
    key = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + key +
            bytes(b ^ key[i % 4] for i, b in enumerate(payload)))


def ws_read(read):
    """(opcode, payload) of one frame read with read(n) (short payloads)."""
    b0, b1 = read(2)
    n = b1 & 0x7F
    assert n < 126, n
    key = read(4) if b1 & 0x80 else None
    payload = read(n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, payload


class TLSOrigin:
    """Origin behind TLS on 127.0.0.1 with a certificate for localhost."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="vantrel-h2-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.cert = os.path.join(self.dir, "origin.pem")
        key = os.path.join(self.dir, "origin-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"],
                       check=True, capture_output=True)
        handler = type("OriginHandler", (Origin,), {
            "written": 0, "posts": 0, "late_started": threading.Event(),
            "events_done": threading.Event()})
        self.handler = handler
        self.server = Upstream(("127.0.0.1", 0), handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]
        self.authority = "localhost:%d" % self.port

    def url(self, path):
        return "https://%s%s" % (self.authority, path)


def captures(v):
    status, body = harness.http_json("GET", v.api_url + "/api/v1/captures?limit=500")
    assert status == 200, body
    items = body.get("data") or body.get("captures") or body.get("items") or []
    return [c for c in items if not c.get("is_tunnel")]


def tunnel_to(v, authority, alpn=("h2",)):
    """A TLS connection to authority through the proxy's CONNECT, trusting
    the instance's CA, with the given ALPN offer."""
    sock = socket.create_connection(("127.0.0.1", v.proxy_port), timeout=30)
    sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError("proxy closed during CONNECT")
        head += chunk
    assert b" 200 " in head.split(b"\r\n")[0], head
    ctx = ssl.create_default_context(cafile=os.path.join(v.data_dir, "ca.pem"))
    ctx.set_alpn_protocols(list(alpn))
    return ctx.wrap_socket(sock, server_hostname=authority.rsplit(":", 1)[0])


class RawH2:
    """A raw HTTP/2 client on Python's h2 package."""

    def __init__(self, v, authority, settings=None):
        self.tls = tunnel_to(v, authority)
        assert self.tls.selected_alpn_protocol() == "h2", self.tls.selected_alpn_protocol()
        self.authority = authority
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.events = []
        self.terminated = None

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            try:
                self.tls.sendall(data)
            except (OSError, ssl.SSLError):
                if self.terminated is None:
                    self.terminated = "closed"

    def request(self, path, method="GET", end_stream=True, extra=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":scheme", "https"),
                                     (":authority", self.authority), (":path", path)] +
                               list(extra), end_stream=end_stream)
        self.flush()
        return sid

    def pump(self, until, timeout=20.0):
        """Reads events until until(self) holds; returns the events read."""
        deadline = time.monotonic() + timeout
        self.tls.settimeout(0.5)
        while not until(self):
            if time.monotonic() > deadline:
                raise AssertionError("timed out; events: %r" % self.events[-10:])
            try:
                data = self.tls.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                if self.terminated is None:
                    self.terminated = "closed"
                break
            for e in self.conn.receive_data(data):
                self.events.append(e)
                if isinstance(e, h2.events.ConnectionTerminated):
                    self.terminated = e
            self.flush()
        return self.events

    def response(self, sid, timeout=20.0):
        """(status, headers dict, body) of a stream, acknowledging its data."""
        def done(c):
            return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                       e.stream_id == sid for e in c.events) or c.terminated
        body = b""
        self.pump(done, timeout)
        status, headers = None, {}
        for e in self.events:
            if getattr(e, "stream_id", None) != sid:
                continue
            if isinstance(e, h2.events.ResponseReceived):
                headers = dict(e.headers)
                status = int(headers[":status"])
            elif isinstance(e, h2.events.DataReceived):
                body += e.data
            elif isinstance(e, h2.events.StreamReset):
                return ("reset", e.error_code, body)
        return status, headers, body

    def close(self):
        try:
            self.tls.close()
        except OSError:
            pass


class H2Case(harness.VantrelTestCase):
    def setUp(self):
        self.origin = TLSOrigin(self)

    def start(self, http2=True, env=None, **cfg):
        conf = {"ssl": {"enabled": True, "include_hosts": ["localhost"], "http2": http2}}
        conf = harness.merge(conf, cfg)
        self.v = self.start_vantrel(config=conf,
                                    env={"SSL_CERT_FILE": self.origin.cert, **(env or {})})
        self.ca = os.path.join(self.v.data_dir, "ca.pem")
        return self.v

    def curl(self, path, *args):
        out = subprocess.run(
            ["curl", "-sS", "--http2", "-x", self.v.proxy_url, "--cacert", self.ca,
             "-w", "\n%{http_version}", *args, self.origin.url(path)],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        body, _, version = out.stdout.rpartition("\n")
        return body, version


class CurlTest(H2Case):
    def test_curl_speaks_h2_and_each_stream_is_one_record(self):
        self.start()
        body, version = self.curl("/hello")
        self.assertEqual((body, version), ("hello from upstream", "2"))
        # Two requests multiplexed on one connection.
        out = subprocess.run(
            ["curl", "-sS", "--http2", "-x", self.v.proxy_url, "--cacert", self.ca, "-Z",
             self.origin.url("/hello"), self.origin.url("/hello?2")],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.count("hello from upstream"), 2)
        body, _ = self.curl("/echo", "-d", "posted body")
        self.assertEqual(body, "posted body")
        body, _ = self.curl("/cookies", "-H", "Cookie: a=1", "-H", "Cookie: b=2", "-D", "-")
        self.assertIn("a=1; b=2", body)
        self.assertNotIn("x-hop", body.lower())  # named by Connection: not sent on h2

        recs = harness.wait_for(lambda: len(captures(self.v)) >= 5 and captures(self.v),
                                what="five records")
        self.assertEqual(len(recs), 5)
        for r in recs:
            self.assertEqual(r["protocol"], "HTTP/2.0")
            self.assertEqual(r["host"], self.origin.authority)
            self.assertTrue(r["url"].startswith("https://" + self.origin.authority + "/"), r)
            self.assertEqual(r["status_code"], 200)
        post = [r for r in recs if r["method"] == "POST"][0]
        self.assertEqual(post["request_size"], len("posted body"))
        names = [k.lower() for k in post["request_headers"]]
        self.assertNotIn(":path", names)

    def test_http2_off_negotiates_http1(self):
        self.start(http2=False)
        body, version = self.curl("/hello")
        self.assertEqual((body, version), ("hello from upstream", "1.1"))
        recs = harness.wait_for(lambda: captures(self.v), what="record")
        self.assertEqual(recs[0]["protocol"], "HTTP/1.1")

    def test_rules_answer_as_h2(self):
        v = self.start()
        mock = {"id": "m1", "name": "m", "enabled": True, "url_pattern": "*/mocked*",
                "method": "", "status_code": 418, "headers": {"X-Mock": "yes"},
                "body": "from the rule"}
        status, body = harness.http_json("POST", v.api_url + "/api/v1/rules/mock", mock)
        self.assertIn(status, (200, 201), body)
        out = subprocess.run(
            ["curl", "-sS", "--http2", "-x", v.proxy_url, "--cacert", self.ca, "-D", "-",
             self.origin.url("/mocked")], capture_output=True, text=True, timeout=60)
        self.assertIn("HTTP/2 418", out.stdout)
        self.assertIn("x-mock: yes", out.stdout.lower())
        self.assertIn("from the rule", out.stdout)


class ForwardingPort:
    """A local port whose connections go through the proxy's CONNECT to a
    target: lets clients without proxy support (nghttp, h2load) reach an
    intercepted origin."""

    def __init__(self, test, proxy_port, target):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.proxy_port, self.target = proxy_port, target
        threading.Thread(target=self.loop, daemon=True).start()
        test.addCleanup(self.sock.close)

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        up = socket.create_connection(("127.0.0.1", self.proxy_port))
        up.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (self.target, self.target)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            b = up.recv(1)
            if not b:
                return
            head += b

        def pipe(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(up, c), daemon=True).start()
        pipe(c, up)


class NghttpTest(H2Case):
    def test_nghttp_gets_the_page(self):
        if not shutil.which("nghttp"):
            self.skipTest("nghttp (nghttp2-client) is not installed")
        v = self.start()
        fwd = ForwardingPort(self, v.proxy_port, self.origin.authority)
        out = subprocess.run(["nghttp", "-v", "-n", "-m", "3",
                              "https://localhost:%d/hello" % fwd.port],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn(":status: 200", out.stdout)
        self.assertIn("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100", out.stdout)
        self.assertNotIn("ENABLE_CONNECT_PROTOCOL", out.stdout)
        harness.wait_for(lambda: len(captures(v)) >= 3, what="three records")


@unittest.skipIf(h2 is None, "python3-h2 is not installed")
class BoundsTest(H2Case):
    def parallel_ok(self):
        c = RawH2(self.v, self.origin.authority)
        try:
            status, _, body = c.response(c.request("/hello"))
            self.assertEqual((status, body), (200, b"hello from upstream"))
        finally:
            c.close()

    def test_too_many_streams(self):
        self.start()
        c = RawH2(self.v, self.origin.authority)
        self.addCleanup(c.close)
        c.pump(lambda c: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in c.events))
        # Bodies that never come keep 100 streams open; h2 obeys the peer's
        # limit itself, so the 101st HEADERS is written by hand.
        for _ in range(100):
            c.request("/echo", method="POST", end_stream=False)
        c.conn.local_settings  # noqa
        sid = 201
        block = c.conn.encoder.encode([(":method", "GET"), (":scheme", "https"),
                                       (":authority", self.origin.authority), (":path", "/hello")])
        frame = (len(block).to_bytes(3, "big") + bytes([1, 0x5]) + sid.to_bytes(4, "big") + block)
        c.tls.sendall(frame)
        refused = lambda c: c.terminated or any(
            isinstance(e, h2.events.StreamReset) and e.stream_id == sid for e in c.events)
        try:
            c.pump(refused)
        except h2.exceptions.ProtocolError:
            pass  # the stream id is not one h2 opened itself
        self.parallel_ok()

    def test_rapid_reset_ends_with_enhance_your_calm(self):
        self.start()
        c = RawH2(self.v, self.origin.authority)
        self.addCleanup(c.close)
        for _ in range(40):  # 40 × 50 opened and reset at once
            for _ in range(50):
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"),
                                          (":authority", self.origin.authority),
                                          (":path", "/hello")], end_stream=True)
                c.conn.reset_stream(sid)
            c.flush()
            try:
                c.pump(lambda c: c.terminated is not None, timeout=0.1)
            except AssertionError:
                pass
            if c.terminated is not None:
                break
        c.pump(lambda c: c.terminated is not None)
        self.assertIsInstance(c.terminated, h2.events.ConnectionTerminated)
        self.assertEqual(c.terminated.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        self.parallel_ok()

    def test_oversized_header_list_gets_431(self):
        self.start()
        c = RawH2(self.v, self.origin.authority)
        self.addCleanup(c.close)
        big = [("x-big-%d" % i, "v" * 2000) for i in range(40)]  # about 80 KiB
        status, _, _ = c.response(c.request("/hello", extra=big))
        self.assertEqual(status, 431)
        # The connection goes on.
        status, _, body = c.response(c.request("/hello"))
        self.assertEqual((status, body), (200, b"hello from upstream"))
        self.assertEqual(self.origin.handler.posts, 0)

    def test_continuation_flood_ends_with_enhance_your_calm(self):
        self.start()
        c = RawH2(self.v, self.origin.authority)
        self.addCleanup(c.close)
        block = c.conn.encoder.encode([(":method", "GET"), (":scheme", "https"),
                                       (":authority", self.origin.authority), (":path", "/hello")])
        frames = len(block).to_bytes(3, "big") + bytes([1, 0x0]) + (1).to_bytes(4, "big") + block
        filler = c.conn.encoder.encode([("x-a", "b")])
        for _ in range(50):  # CONTINUATION without END_HEADERS
            frames += len(filler).to_bytes(3, "big") + bytes([9, 0]) + (1).to_bytes(4, "big") + filler
        c.tls.sendall(frames)
        c.pump(lambda c: c.terminated is not None)
        self.assertIsInstance(c.terminated, h2.events.ConnectionTerminated)
        self.assertEqual(c.terminated.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        self.parallel_ok()

    def test_stalled_reader_is_bounded_and_others_go_on(self):
        self.start()
        c = RawH2(self.v, self.origin.authority)
        self.addCleanup(c.close)
        # The connection's window is opened wide; stream 1's is never
        # acknowledged, so it stalls after its first 64 KiB.
        c.conn.increment_flow_control_window(1 << 30)
        c.flush()
        stalled = c.request("/big")
        c.pump(lambda c: any(isinstance(e, h2.events.DataReceived) for e in c.events))
        status, _, body = c.response(c.request("/hello"))
        self.assertEqual((status, body), (200, b"hello from upstream"))
        time.sleep(2)
        # The upstream is held back: what it wrote is the windows and the
        # socket buffers on the way, far from the 64 MiB it has to send.
        self.assertLess(self.origin.handler.written, 24 * 1024 * 1024)
        self.parallel_ok()
        got = sum(len(e.data) for e in c.events
                  if isinstance(e, h2.events.DataReceived) and e.stream_id == stalled)
        self.assertLessEqual(got, 65535)

    def test_bad_input_refused_and_never_forwarded(self):
        self.start()
        cases = [
            ("uppercase name", [("X-Upper", "1")]),
            ("connection field", [("connection", "keep-alive")]),
            ("transfer-encoding", [("transfer-encoding", "chunked")]),
        ]
        for name, extra in cases:
            with self.subTest(name):
                c = RawH2(self.v, self.origin.authority)
                c.conn.config.validate_outbound_headers = False
                c.conn.config.normalize_outbound_headers = False
                sid = c.request("/echo", method="POST", end_stream=True, extra=extra)
                res = c.response(sid)
                self.assertEqual(res[0], "reset", res)
                self.assertEqual(res[1], h2.errors.ErrorCodes.PROTOCOL_ERROR)
                c.close()
        # A Content-Length that disagrees with DATA.
        c = RawH2(self.v, self.origin.authority)
        sid = c.request("/echo", method="POST", end_stream=False, extra=[("content-length", "10")])
        c.conn.config.validate_outbound_headers = False
        c.tls.sendall((4).to_bytes(3, "big") + bytes([0, 1]) + sid.to_bytes(4, "big") + b"abcd")
        res = c.response(sid)
        self.assertEqual(res[0], "reset", res)
        c.close()
        # A bad preface ends that connection only.
        t = tunnel_to(self.v, self.origin.authority)
        t.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"\0" * 64)
        t.settimeout(10)
        try:
            while t.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        t.close()
        self.parallel_ok()
        self.assertEqual(self.origin.handler.posts, 0)


def read_frames(tls, until, timeout=20.0):
    """Raw HTTP/2 frames (type, flags, stream id, payload) read until
    until(frames) holds; the end of the connection is (None, 0, 0, b"").
    Python's h2 refuses every frame after a GOAWAY, so streams a GOAWAY lets
    finish are read this way."""
    frames, buf = [], b""
    deadline = time.monotonic() + timeout
    tls.settimeout(0.5)
    while not until(frames):
        if time.monotonic() > deadline:
            raise AssertionError("timed out; frames: %r" % [f[:3] for f in frames])
        try:
            data = tls.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionError, ssl.SSLError):
            data = b""
        if not data:
            frames.append((None, 0, 0, b""))
            break
        buf += data
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF,
                           buf[9:9 + n]))
            buf = buf[9 + n:]
    return frames


GOAWAY, DATA, HEADERS = 7, 0, 1


@unittest.skipIf(h2 is None or hpack is None, "python3-h2 is not installed")
class ShutdownTest(H2Case):
    def test_stop_sends_goaway_and_the_stream_in_flight_finishes(self):
        for how in ("api stop", "SIGTERM"):
            with self.subTest(how):
                late = self.origin.handler.late_started
                late.clear()
                v = self.start()
                c = RawH2(v, self.origin.authority)
                self.addCleanup(c.close)
                c.pump(lambda c: any(isinstance(e, h2.events.RemoteSettingsChanged)
                                     for e in c.events))
                sid = c.request("/late")
                self.assertTrue(late.wait(20), "the request did not reach the origin")
                if how == "api stop":
                    answer = []
                    stopper = threading.Thread(target=lambda: answer.append(harness.http_json(
                        "POST", v.api_url + "/api/v1/proxy/stop", timeout=30)))
                    stopper.start()
                else:
                    v.send_signal(signal.SIGTERM)
                frames = read_frames(c.tls, lambda f: f and f[-1][0] is None)
                kinds = [(f[0], f[2]) for f in frames]
                self.assertIn((GOAWAY, 0), kinds, kinds)
                goaway = frames[kinds.index((GOAWAY, 0))]
                last_id = int.from_bytes(goaway[3][:4], "big") & 0x7FFFFFFF
                self.assertGreaterEqual(last_id, sid)
                self.assertEqual(int.from_bytes(goaway[3][4:8], "big"),
                                 h2.errors.ErrorCodes.NO_ERROR)
                # The answer comes after the GOAWAY, whole.
                mine = [f for f in frames if f[2] == sid]
                self.assertTrue(mine and mine[0][0] == HEADERS, kinds)
                self.assertGreater(frames.index(mine[0]), kinds.index((GOAWAY, 0)))
                self.assertFalse(mine[0][1] & 0x28, "padding or priority not expected")
                head = dict(c.conn.decoder.decode(mine[0][3]))
                self.assertEqual(head[":status"], "200")
                body = b"".join(f[3] for f in mine if f[0] == DATA)
                self.assertEqual(body, b"late answer")
                self.assertTrue(mine[-1][1] & 0x1, "no END_STREAM")
                if how == "api stop":
                    stopper.join(30)
                    self.assertEqual(answer[0][0], 200, answer)
                    recs = harness.wait_for(lambda: captures(v), what="record")
                    self.assertEqual([(r["path"], r["status_code"]) for r in recs],
                                     [("/late", 200)])
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", v.proxy_port), timeout=5).close()
                else:
                    self.assertEqual(v.wait_exit(), 0)
                    # The stop ended within its deadline, not cut off by it.
                    self.assertNotIn("proxy server shutdown error", v.log_text())


    def test_idle_connection_gets_goaway_and_is_closed(self):
        v = self.start(env={"VANTREL_PROXY_IDLE_TIMEOUT": "1.5"})
        c = RawH2(v, self.origin.authority)
        self.addCleanup(c.close)
        # A stream in flight is not idleness: /late takes 1 s of the 1.5.
        status, _, body = c.response(c.request("/late"))
        self.assertEqual((status, body), (200, b"late answer"))
        quiet_from = time.monotonic()
        frames = read_frames(c.tls, lambda f: f and f[-1][0] is None, timeout=30)
        waited = time.monotonic() - quiet_from
        goaways = [f for f in frames if f[0] == GOAWAY]
        self.assertEqual(len(goaways), 1, [f[:3] for f in frames])
        self.assertEqual(int.from_bytes(goaways[0][3][4:8], "big"), h2.errors.ErrorCodes.NO_ERROR)
        self.assertEqual(frames[-1][0], None, "the connection was not closed")
        # The idle time counts from the last stream's end, not from the start.
        self.assertGreater(waited, 1.0)
        # Other connections are served as before.
        c2 = RawH2(v, self.origin.authority)
        self.addCleanup(c2.close)
        status, _, _ = c2.response(c2.request("/hello"))
        self.assertEqual(status, 200)


@unittest.skipIf(h2 is None, "python3-h2 is not installed")
class BesideH2Test(H2Case):
    def test_websocket_over_http1_beside_h2(self):
        # A browser opens WebSockets over HTTP/1.1 (no extended CONNECT is
        # offered), on a connection of its own beside its h2 one.
        v = self.start()
        c = RawH2(v, self.origin.authority)
        self.addCleanup(c.close)
        status, _, _ = c.response(c.request("/hello"))
        self.assertEqual(status, 200)
        ws = tunnel_to(v, self.origin.authority, alpn=("http/1.1",))
        self.addCleanup(ws.close)
        self.assertEqual(ws.selected_alpn_protocol(), "http/1.1")
        key = base64.b64encode(os.urandom(16)).decode()
        ws.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n" % (self.origin.authority, key)).encode())
        ws.settimeout(20)
        f = ws.makefile("rb")
        head = []
        while True:
            line = f.readline()
            self.assertTrue(line, "closed in the handshake: %r" % head)
            if line in (b"\r\n", b"\n"):
                break
            head.append(line.decode().strip())
        self.assertIn(" 101 ", head[0] + " ")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC11B65").encode()).digest()).decode()
        self.assertIn("sec-websocket-accept: " + accept.lower(), [h.lower() for h in head])
        ws.sendall(ws_frame(1, b"ping over ws", mask=True))
        self.assertEqual(ws_read(f.read), (1, b"ping over ws"))
        # The h2 connection goes on beside it.
        status, _, body = c.response(c.request("/hello?2"))
        self.assertEqual((status, body), (200, b"hello from upstream"))
        recs = harness.wait_for(lambda: len(captures(v)) >= 3 and captures(v), what="records")
        by_path = {r["path"]: r for r in recs}
        self.assertEqual(by_path["/ws"]["status_code"], 101)
        self.assertEqual(by_path["/ws"]["protocol"], "HTTP/1.1")
        self.assertEqual(by_path["/hello"]["protocol"], "HTTP/2.0")

    def test_sse_events_arrive_live_over_h2(self):
        v = self.start()
        c = RawH2(v, self.origin.authority)
        self.addCleanup(c.close)
        sid = c.request("/events", extra=[("accept", "text/event-stream")])
        data = lambda c: [e.data for e in c.events
                          if isinstance(e, h2.events.DataReceived) and e.stream_id == sid]
        c.pump(lambda c: data(c))
        self.assertFalse(self.origin.handler.events_done.is_set(),
                         "the first event came only once the origin had sent them all")
        self.assertTrue(data(c)[0].startswith(b"data: event 0\n\n"), data(c))
        status, headers, body = c.response(sid)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/event-stream")
        self.assertEqual(body, b"".join(b"data: event %d\n\n" % i for i in range(4)))
        rec = harness.wait_for(lambda: captures(v), what="record")[0]
        self.assertEqual((rec["protocol"], rec["path"]), ("HTTP/2.0", "/events"))


def _ident(b):
    return b


@unittest.skipIf(grpc is None, "python3-grpcio is not installed")
class GRPCTest(H2Case):
    """A gRPC server behind TLS (HTTP/2 only) and a gRPC client through the
    proxy trusting Vantrel's CA: unary and server-streaming calls, trailers
    both ways, grpc-status recorded."""

    def grpc_server(self):
        from concurrent import futures

        def unary(req, ctx):
            ctx.set_trailing_metadata((("x-trailer", "t1"),))
            return b"echo:" + req

        def stream(req, ctx):
            for i in range(5):
                yield b"part%d" % i

        def fail(req, ctx):
            ctx.abort(grpc.StatusCode.NOT_FOUND, "no such thing")

        def collect(reqs, ctx):
            return b"+".join(reqs)

        handlers = {
            "Unary": grpc.unary_unary_rpc_method_handler(unary, _ident, _ident),
            "Stream": grpc.unary_stream_rpc_method_handler(stream, _ident, _ident),
            "Fail": grpc.unary_unary_rpc_method_handler(fail, _ident, _ident),
            "Collect": grpc.stream_unary_rpc_method_handler(collect, _ident, _ident),
        }
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t.S", handlers),))
        with open(self.origin.cert, "rb") as f:
            cert = f.read()
        with open(os.path.join(self.origin.dir, "origin-key.pem"), "rb") as f:
            key = f.read()
        port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
        server.start()
        self.addCleanup(server.stop, None)
        return port

    def test_unary_and_server_streaming(self):
        port = self.grpc_server()
        v = self.start()
        with open(self.ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        ch = grpc.secure_channel("localhost:%d" % port, creds,
                                 options=[("grpc.http_proxy", v.proxy_url),
                                          ("grpc.enable_http_proxy", 1)])
        self.addCleanup(ch.close)
        unary = ch.unary_unary("/t.S/Unary", request_serializer=_ident,
                               response_deserializer=_ident)
        resp, call = unary.with_call(b"hi", timeout=30)
        self.assertEqual(resp, b"echo:hi")
        self.assertIn(("x-trailer", "t1"), call.trailing_metadata())
        stream = ch.unary_stream("/t.S/Stream", request_serializer=_ident,
                                 response_deserializer=_ident)
        self.assertEqual(list(stream(b"", timeout=30)), [b"part%d" % i for i in range(5)])
        collect = ch.stream_unary("/t.S/Collect", request_serializer=_ident,
                                  response_deserializer=_ident)
        self.assertEqual(collect(iter([b"a", b"b", b"c"]), timeout=30), b"a+b+c")
        fail = ch.unary_unary("/t.S/Fail", request_serializer=_ident,
                              response_deserializer=_ident)
        with self.assertRaises(grpc.RpcError) as err:
            fail(b"", timeout=30)
        self.assertEqual(err.exception.code(), grpc.StatusCode.NOT_FOUND)

        recs = harness.wait_for(lambda: len(captures(v)) >= 4 and captures(v), what="records")
        by_path = {r["path"]: r for r in recs}
        self.assertEqual(by_path["/t.S/Collect"]["response_trailers"]["Grpc-Status"], ["0"])
        u = by_path["/t.S/Unary"]
        self.assertEqual(u["protocol"], "HTTP/2.0")
        self.assertEqual(u["response_trailers"]["Grpc-Status"], ["0"])
        self.assertEqual(u["response_trailers"]["X-Trailer"], ["t1"])
        self.assertEqual(by_path["/t.S/Stream"]["response_trailers"]["Grpc-Status"], ["0"])
        # A call that fails answers with trailers only, in its headers.
        f = by_path["/t.S/Fail"]
        self.assertEqual(f["response_headers"]["Grpc-Status"], ["5"])
        self.assertNotIn("response_trailers", f)


class NginxH2Origin:
    """nginx serving TLS with HTTP/2 on 127.0.0.1 (a certificate for
    localhost); its access log names the protocol each request came with."""

    def __init__(self, test, tls):
        self.dir = tempfile.mkdtemp(prefix="vantrel-nginx-")
        os.chmod(self.dir, 0o755)  # nginx's workers run as nobody
        test.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "hello.txt"), "w") as f:
            f.write("hello over h2")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write("""
pid %(d)s/nginx.pid; error_log %(d)s/error.log; worker_processes 1; daemon off;
events { worker_connections 64; }
http {
  access_log %(d)s/access.log; client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy; fastcgi_temp_path %(d)s/fcgi; uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  log_format p '$server_protocol $request_uri';
  server {
    listen 127.0.0.1:%(port)d ssl http2;
    ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
    access_log %(d)s/access.log p;
    root %(d)s;
  }
}
""" % {"d": d, "port": self.port, "cert": tls.cert,
                   "key": os.path.join(tls.dir, "origin-key.pem")})
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", conf], stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        harness.wait_for(self.listening, what="nginx")
        self.authority = "localhost:%d" % self.port

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def access_log(self):
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                return f.read()
        except OSError:
            return ""


class H2EchoOrigin:
    """A raw HTTP/2 origin on Python's h2 behind TLS (ALPN h2 only): every
    stream is answered, once the client ends it, with a JSON account of what
    came: method, body and the trailers after it. It counts its connections."""

    def __init__(self, test, tls):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls.cert, os.path.join(tls.dir, "origin-key.pem"))
        ctx.set_alpn_protocols(["h2"])
        self.ctx = ctx
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.authority = "localhost:%d" % self.port
        self.connections = 0
        test.addCleanup(self.sock.close)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            return
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        streams = {}
        while True:
            try:
                data = tls.recv(65536)
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.RequestReceived):
                    streams[e.stream_id] = {"method": dict(e.headers)[":method"], "body": "",
                                            "trailers": []}
                elif isinstance(e, h2.events.DataReceived):
                    streams[e.stream_id]["body"] += e.data.decode()
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, h2.events.TrailersReceived):
                    streams[e.stream_id]["trailers"] = [list(t) for t in e.headers]
                elif isinstance(e, h2.events.StreamEnded):
                    body = json.dumps(streams.pop(e.stream_id)).encode()
                    conn.send_headers(e.stream_id, [(":status", "200"),
                                                    ("content-length", str(len(body)))])
                    conn.send_data(e.stream_id, body, end_stream=True)
            out = conn.data_to_send()
            if out:
                tls.sendall(out)


@unittest.skipIf(h2 is None, "python3-h2 is not installed")
class RequestTrailersTest(H2Case):
    def test_client_trailers_reach_an_h2_origin(self):
        origin = H2EchoOrigin(self, self.origin)
        v = self.start()
        c = RawH2(v, origin.authority)
        self.addCleanup(c.close)
        sid = c.request("/upload", method="POST", end_stream=False, extra=[("te", "trailers")])
        c.conn.send_data(sid, b"part one, ")
        c.flush()
        c.conn.send_data(sid, b"part two")
        c.conn.send_headers(sid, [("x-checksum", "abc123"), ("x-count", "2")], end_stream=True)
        c.flush()
        status, _, body = c.response(sid)
        self.assertEqual(status, 200, body)
        got = json.loads(body)
        self.assertEqual(got, {"method": "POST", "body": "part one, part two",
                               "trailers": [["x-checksum", "abc123"], ["x-count", "2"]]})
        # Trailers after no body at all, and a request without any.
        sid = c.request("/empty", method="POST", end_stream=False)
        c.conn.send_headers(sid, [("x-only", "t")], end_stream=True)
        c.flush()
        self.assertEqual(json.loads(c.response(sid)[2])["trailers"], [["x-only", "t"]])
        self.assertEqual(json.loads(c.response(c.request("/plain"))[2])["trailers"], [])
        recs = harness.wait_for(lambda: len(captures(v)) >= 3 and captures(v), what="records")
        up = {r["path"]: r for r in recs}["/upload"]
        self.assertEqual((up["protocol"], up["status_code"]), ("HTTP/2.0", 200))
        self.assertEqual(up["request_body"], "part one, part two")

    def test_origin_connection_shared_by_client_connections(self):
        origin = H2EchoOrigin(self, self.origin)
        v = self.start()
        clients = [RawH2(v, origin.authority) for _ in range(3)]
        for c in clients:
            self.addCleanup(c.close)
        # Concurrent streams from three client connections, then one more each.
        sids = [c.request("/p%d" % i) for i, c in enumerate(clients)]
        for c, sid in zip(clients, sids):
            self.assertEqual(c.response(sid)[0], 200)
        for c in clients:
            self.assertEqual(c.response(c.request("/again"))[0], 200)
        self.assertEqual(origin.connections, 1)

    def test_failed_h2_forward_answer_is_rewritten(self):
        # Nothing listens at the origin: the h2 upstream's 502 passes the
        # response rewrites as any answer does.
        v = self.start()
        rule = {"id": "rw", "url_pattern": "*/gone*", "method": "", "enabled": True,
                "actions": [{"type": "add_header", "where": "response", "header": "X-Rewritten",
                             "value": "yes"}]}
        status, body = harness.http_json("POST", v.api_url + "/api/v1/rules/rewrite", rule)
        self.assertIn(status, (200, 201), body)
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        c2 = RawH2(v, "localhost:%d" % dead_port)
        self.addCleanup(c2.close)
        status, headers, _ = c2.response(c2.request("/gone"))
        self.assertEqual(status, 502)
        self.assertEqual(headers.get("x-rewritten"), "yes")


class H2OriginTest(H2Case):
    def test_curl_to_an_h2_origin_goes_h2_both_ways(self):
        if not shutil.which("nginx"):
            self.skipTest("nginx is not installed")
        ng = NginxH2Origin(self, self.origin)
        v = self.start()
        out = subprocess.run(
            ["curl", "-sS", "--http2", "-x", v.proxy_url, "--cacert", self.ca, "-Z",
             "-w", "\n%{http_version}\n", "https://%s/hello.txt" % ng.authority,
             "https://%s/hello.txt?2" % ng.authority],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        # The two parallel transfers may interleave their output: count the
        # bodies and the version lines apart.
        self.assertEqual(out.stdout.count("hello over h2"), 2, out.stdout)
        self.assertEqual(re.findall(r"^2$", out.stdout, re.M), ["2", "2"], out.stdout)
        log = harness.wait_for(lambda: ng.access_log().count("HTTP/2.0") >= 2 and ng.access_log(),
                               what="nginx log")
        self.assertNotIn("HTTP/1.1", log)
        recs = harness.wait_for(lambda: len(captures(v)) >= 2 and captures(v), what="records")
        self.assertEqual({r["protocol"] for r in recs}, {"HTTP/2.0"})
        self.assertEqual({r["response_body"] for r in recs}, {"hello over h2"})


PAGE = """<!doctype html><html><body><div id=out>pending</div>%s
<script>
addEventListener("load", () => {
  const e = performance.getEntriesByType("navigation").concat(
      performance.getEntriesByType("resource"));
  document.getElementById("out").textContent =
      "PROTOS=" + JSON.stringify(e.map(x => x.nextHopProtocol));
});
</script></body></html>"""


class ChromiumTest(H2Case):
    """Debian's Chromium through the proxy, trusting Vantrel's CA in the
    instance's NSS database: the intercepted page and its sub-resources come
    over h2 (one record each); with ssl.http2 false, over HTTP/1.1."""

    def load(self, v, url):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not browser:
            self.skipTest("chromium is not installed")
        status, _, _ = harness.http_request("POST", v.api_url + "/api/v1/cert/install", body=b"",
                                            headers={"Content-Type": "application/json"},
                                            timeout=120)
        self.assertEqual(status, 200)
        out = subprocess.run(
            [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--proxy-server=" + v.proxy_url, "--proxy-bypass-list=<-loopback>",
             "--virtual-time-budget=10000", "--dump-dom", url],
            env=dict(v.env(), HOME=v.home), capture_output=True, text=True, timeout=180)
        m = re.search(r"PROTOS=(\[[^<]*\])", out.stdout)
        self.assertTrue(m, out.stdout[-2000:] + out.stderr[-2000:])
        return json.loads(m.group(1).replace("&quot;", '"'))

    def site(self):
        if not shutil.which("nginx"):
            self.skipTest("nginx is not installed")
        ng = NginxH2Origin(self, self.origin)
        imgs = "".join('<img src="/p%d.svg">' % i for i in range(6))
        with open(os.path.join(ng.dir, "index.html"), "w") as f:
            f.write(PAGE % imgs)
        for i in range(6):
            with open(os.path.join(ng.dir, "p%d.svg" % i), "w") as f:
                f.write('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>')
        return ng

    def test_page_and_subresources_over_h2(self):
        ng = self.site()
        v = self.start()
        protos = self.load(v, "https://%s/index.html" % ng.authority)
        self.assertEqual(protos, ["h2"] * 7)
        recs = harness.wait_for(lambda: len(captures(v)) >= 7 and captures(v), what="records")
        site = [r for r in recs if r["host"] == ng.authority]
        paths = sorted(r["path"] for r in site if r["path"] != "/favicon.ico")
        self.assertEqual(paths, sorted(["/index.html"] + ["/p%d.svg" % i for i in range(6)]))
        self.assertEqual({r["protocol"] for r in site}, {"HTTP/2.0"})

    def test_http2_off_gives_http1(self):
        ng = self.site()
        v = self.start(http2=False)
        protos = self.load(v, "https://%s/index.html" % ng.authority)
        self.assertEqual(protos, ["http/1.1"] * 7)


if __name__ == "__main__":
    unittest.main()
