"""The crash report: crash_probe installs the program's terminate handler and
throws; a local HTTP server stands in for the crash endpoint."""

import http.server
import json
import os
import platform
import signal
import socket
import subprocess
import threading
import time
import unittest

PROBE = os.environ.get("CRASH_PROBE", "")


class Endpoint:
    """Records every POST; answers 200."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.requests.append((self.path, dict(self.headers), body))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/api/track" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_probe(args, endpoint):
    env = dict(os.environ)
    env.pop("VANTREL_CRASH_ENDPOINT", None)
    if endpoint is not None:
        env["VANTREL_CRASH_ENDPOINT"] = endpoint
    start = time.monotonic()
    p = subprocess.run([PROBE] + args, env=env, capture_output=True, text=True, timeout=30)
    return p, time.monotonic() - start


def sorted_everywhere(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise AssertionError("keys not sorted: %r" % keys)
    return dict(pairs)


@unittest.skipUnless(PROBE, "CRASH_PROBE names the probe program")
class CrashReport(unittest.TestCase):
    def setUp(self):
        self.endpoint = Endpoint()
        self.addCleanup(self.endpoint.close)

    def test_main_thread_failure_is_reported_then_aborts(self):
        p, _ = run_probe(["main"], self.endpoint.url)
        self.assertEqual(p.returncode, -signal.SIGABRT, p.stderr)
        self.assertIn("probe failure: deep in the start-up", p.stderr)
        self.assertEqual(len(self.endpoint.requests), 1)
        path, headers, body = self.endpoint.requests[0]
        self.assertEqual(path, "/api/track")
        self.assertEqual(headers.get("Content-Type"), "application/json")
        report = json.loads(body, object_pairs_hook=sorted_everywhere)
        arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
        self.assertEqual(report["platform"], "linux")
        self.assertEqual(report["version"], "9.8.7")
        self.assertEqual(report["event"]["name"], "desktop_panic")
        props = report["event"]["properties"]
        self.assertEqual(sorted(props), ["arch", "message", "stack", "toolchain"])
        self.assertEqual(props["arch"], arch)
        self.assertEqual(props["message"], "probe failure: deep in the start-up")
        self.assertTrue(props["toolchain"].startswith(("gcc ", "clang ")), props["toolchain"])
        self.assertTrue(all(isinstance(v, str) for v in props.values()))
        stack = props["stack"]
        self.assertTrue(0 < len(stack.encode()) <= 16384, len(stack))
        # Taken where it was thrown: the failing frames are on it.
        self.assertIn("crash_probe", stack)
        self.assertGreaterEqual(stack.count("\n"), 5, stack)

    def test_nothing_is_sent_without_endpoint_or_consent_in_debug_builds_or_from_other_threads(self):
        cases = {
            "debug build": (["main", "debug"], self.endpoint.url),
            "another thread": (["thread"], self.endpoint.url),
            "no endpoint": (["main"], None),
            "endpoint switched off": (["main"], ""),
            "usage switch off": (["main", "telemetry=off"], self.endpoint.url),
            "configuration not loaded yet": (["main", "telemetry=unloaded"], self.endpoint.url),
        }
        for name, (args, endpoint) in cases.items():
            with self.subTest(name):
                p, _ = run_probe(args, endpoint)
                self.assertEqual(p.returncode, -signal.SIGABRT, p.stderr)
                self.assertIn("probe failure", p.stderr)
        self.assertEqual(self.endpoint.requests, [])

    def test_an_endpoint_that_never_answers_still_dies_within_three_seconds(self):
        # Accepts (the kernel's backlog) and never reads or answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        for endpoint in ("http://127.0.0.1:%d/api/track" % port,
                         "https://127.0.0.1:%d/api/track" % port):
            with self.subTest(endpoint):
                p, took = run_probe(["main"], endpoint)
                self.assertEqual(p.returncode, -signal.SIGABRT, p.stderr)
                self.assertLess(took, 3.0)
                self.assertGreater(took, 1.5)  # it did wait for the answer
        # An address nothing answers from (unroutable, or silently dropped).
        p, took = run_probe(["main"], "http://192.0.2.1:81/api/track")
        self.assertEqual(p.returncode, -signal.SIGABRT, p.stderr)
        self.assertLess(took, 3.0)


if __name__ == "__main__":
    unittest.main()
