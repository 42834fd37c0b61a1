"""The control API's events and favorites against the built binary, with a
small standard-library WebSocket client, curl through the proxy, and a local
upstream."""

import base64
import json
import os
import socket
import subprocess
import threading
import unittest

import harness


class WSClient:
    """Reads text frames of the /ws endpoint (unmasked server frames)."""

    def __init__(self, port, origin=None, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin:
            req += f"Origin: {origin}\r\n"
        self.sock.sendall((req + "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                break
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data

    def read_text(self):
        while True:
            self._need(2)
            op, ln = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            hdr = 2
            if ln == 126:
                self._need(4)
                ln, hdr = int.from_bytes(self.buf[2:4], "big"), 4
            elif ln == 127:
                self._need(10)
                ln, hdr = int.from_bytes(self.buf[2:10], "big"), 10
            self._need(hdr + ln)
            payload, self.buf = self.buf[hdr:hdr + ln], self.buf[hdr + ln:]
            if op == 1:
                return payload.decode()

    def close(self):
        self.sock.close()


class EventsTest(harness.VantrelTestCase):
    def test_two_clients_get_the_same_clear_and_a_capture_arrives_whole(self):
        v = self.start_vantrel(config={"recording": {"auto_start": True}})
        a, b = WSClient(v.api_port), WSClient(v.api_port, origin=f"http://127.0.0.1:{v.api_port}")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.assertEqual((a.status, b.status), (101, 101))

        status, _, _ = harness.http_request("DELETE", v.api_url + "/api/v1/captures")
        self.assertEqual(status, 200)
        want = '{"type":"request.clear","data":null}\n'
        self.assertEqual(a.read_text(), want)
        self.assertEqual(b.read_text(), want)

        up = harness.Upstream(("127.0.0.1", 0), harness.Hello)
        threading.Thread(target=up.serve_forever, daemon=True).start()
        self.addCleanup(up.shutdown)
        url = f"http://127.0.0.1:{up.server_address[1]}/hello?x=1"
        out = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{v.proxy_port}", url],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "hello from upstream")

        event = json.loads(a.read_text())
        self.assertEqual(event["type"], "request.new")
        rec = event["data"]
        self.assertEqual(rec["url"], url)
        self.assertEqual(rec["response_body"], "hello from upstream")
        self.assertEqual(json.loads(b.read_text()), event)
        status, _, body = harness.http_request("GET", v.api_url + "/api/v1/captures/" + rec["id"])
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), rec)

    def test_foreign_pages_and_rebound_names_are_refused(self):
        v = self.start_vantrel()
        evil = WSClient(v.api_port, origin="http://evil.example")
        evil.close()
        self.assertEqual(evil.status, 403)
        status, _, body = harness.http_request(
            "POST", v.api_url + "/api/v1/pins", body=b'{"host":"a.example"}',
            headers={"Origin": "http://evil.example", "Content-Type": "text/plain"})
        self.assertEqual((status, json.loads(body)), (403, {"error": "forbidden"}))
        status, _, _ = harness.http_request("GET", v.api_url + "/api/v1/pins",
                                            headers={"Host": "rebind.example"})
        self.assertEqual(status, 403)


class FavoritesFileTest(harness.VantrelTestCase):
    def test_pins_survive_a_restart_and_a_damaged_file_stops_start_up(self):
        v = self.start_vantrel()
        status, _, body = harness.http_request(
            "POST", v.api_url + "/api/v1/pins", body=b'{"host":"example.com"}',
            headers={"Content-Type": "application/json"})
        self.assertEqual((status, json.loads(body)), (200, {"host": "example.com", "status": "pinned"}))
        path = os.path.join(v.data_dir, "favorites.json")
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual([p["host"] for p in saved["pins"]], ["example.com"])
        self.assertIsNone(saved["saved"])
        self.stop_ok(v)

        again = self.start_vantrel(home=v.home, write_config=False)
        status, _, body = harness.http_request("GET", again.api_url + "/api/v1/pins")
        self.assertEqual([p["host"] for p in json.loads(body)["data"]], ["example.com"])
        self.stop_ok(again)

        with open(path, "w") as f:
            f.write('{"pins": [')
        broken = self.make_vantrel(home=v.home, write_config=False)
        broken.start(wait=False)
        self.assertEqual(broken.wait_exit(), 1)
        self.assertIn("failed to load favorites", broken.log_text() + broken.stderr_text())
        with open(path) as f:
            self.assertEqual(f.read(), '{"pins": [')


if __name__ == "__main__":
    unittest.main()
