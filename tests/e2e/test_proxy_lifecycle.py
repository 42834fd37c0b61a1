"""The proxy's lifecycle through the control API of the built binary, with
curl as the proxy's client: SSL changes keep the listener, stop and start
follow each other at once, failures are answered as failures, and a failed
tunnel's record is updated over the WebSocket."""

import json
import subprocess
import threading
import time
import unittest

import harness
from test_api_events import WSClient


def curl(*args, timeout=30):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True,
                          text=True, timeout=timeout)


class ProxyLifecycleTest(harness.VantrelTestCase):
    def setUp(self):
        self.up = harness.Upstream(("127.0.0.1", 0), harness.Hello)
        threading.Thread(target=self.up.serve_forever, daemon=True).start()
        self.addCleanup(self.up.server_close)
        self.addCleanup(self.up.shutdown)
        self.url = f"http://127.0.0.1:{self.up.server_address[1]}/hello"

    def status(self, v):
        return harness.http_json("GET", v.api_url + "/api/v1/proxy/status")[1]

    def test_an_ssl_change_on_a_fresh_instance_keeps_the_proxy_serving(self):
        v = self.start_vantrel(config={"recording": {"auto_start": True}})
        for body in ({"host": "example.com"}, {"host": "other.example"}):
            status, answer = harness.http_json("POST", v.api_url + "/api/v1/ssl/enable-host", body)
            self.assertEqual(status, 200, answer)
            self.assertTrue(self.status(v)["running"])
            out = curl("-x", v.proxy_url, self.url)
            self.assertEqual(out.stdout, "hello from upstream", out.stderr)

    def test_ssl_toggles_while_a_client_fetches_in_a_loop(self):
        v = self.start_vantrel(config={"recording": {"auto_start": True}})
        stop = threading.Event()
        failures, runs = [], [0]

        def fetch():
            while not stop.is_set():
                # Three requests on one kept-alive connection each run.
                out = curl("-x", v.proxy_url, self.url, self.url, self.url)
                runs[0] += 1
                if out.returncode != 0 or out.stdout != "hello from upstream" * 3:
                    failures.append((out.returncode, out.stderr))

        t = threading.Thread(target=fetch)
        t.start()
        try:
            for i in range(100):
                path = "enable-host" if i % 2 == 0 else "disable-host"
                status, answer = harness.http_json("POST", v.api_url + "/api/v1/ssl/" + path,
                                                   {"host": "example.com"})
                self.assertEqual(status, 200, answer)
        finally:
            stop.set()
            t.join(60)
        self.assertTrue(self.status(v)["running"])
        self.assertGreater(runs[0], 0)
        self.assertEqual(failures, [])

    def test_stop_then_start_at_once_and_a_start_that_fails(self):
        v = self.start_vantrel(config={"recording": {"auto_start": True},
                                       "proxy_port": harness.free_port_outside_ephemeral()})
        for i in range(100):
            status, answer = harness.http_json("POST", v.api_url + "/api/v1/proxy/stop")
            self.assertEqual(status, 200, answer)
            status, answer = harness.http_json("POST", v.api_url + "/api/v1/proxy/start")
            self.assertEqual(status, 200, (i, answer))
        out = curl("-x", v.proxy_url, self.url)
        self.assertEqual(out.stdout, "hello from upstream", out.stderr)

        status, answer = harness.http_json("POST", v.api_url + "/api/v1/proxy/start")
        self.assertEqual(status, 409, answer)
        self.assertEqual(harness.http_json("POST", v.api_url + "/api/v1/proxy/stop")[0], 200)
        held = harness.listen_on(v.proxy_port)
        try:
            status, answer = harness.http_json("POST", v.api_url + "/api/v1/proxy/start")
            self.assertEqual(status, 500, answer)
            self.assertIn("address already in use", answer["error"])
            self.assertFalse(self.status(v)["running"])
        finally:
            held.close()
        status, answer = harness.http_json("POST", v.api_url + "/api/v1/proxy/start")
        self.assertEqual(status, 200, answer)

    def test_a_failed_tunnel_is_updated_for_websocket_clients(self):
        v = self.start_vantrel(config={"recording": {"auto_start": True}})
        ws = WSClient(v.api_port)
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        out = curl("-x", v.proxy_url, "https://no-such-host.invalid/")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("502", out.stderr)

        new = json.loads(ws.read_text())
        self.assertEqual(new["type"], "request.new")
        self.assertEqual((new["data"]["method"], new["data"]["status_code"]), ("CONNECT", 200))
        update = json.loads(ws.read_text())
        self.assertEqual(update["type"], "request.update")
        rec = update["data"]
        self.assertEqual(rec["id"], new["data"]["id"])
        self.assertEqual((rec["status_code"], rec["status_text"]), (502, "Bad Gateway"))
        self.assertIn("no such host", rec["response_body"])
        self.assertTrue(rec["is_tunnel"])
        status, listed = harness.http_json("GET", v.api_url + "/api/v1/captures/" + rec["id"])
        self.assertEqual((status, listed), (200, rec))


if __name__ == "__main__":
    unittest.main()
