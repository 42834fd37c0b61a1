"""The system proxy switch of the built binary against the real gsettings (a
key file in the instance's HOME) and kwriteconfig5: enable with curl, restore
at SIGTERM, after SIGKILL through the guard, and at the next start."""

import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

GNOME = "org.gnome.system.proxy"


def have_tools():
    return all(shutil.which(t) for t in ("gsettings", "kwriteconfig5", "kreadconfig5", "curl"))


@unittest.skipUnless(have_tools(), "gsettings, kwriteconfig5 or curl missing (scripts/setup.sh)")
class SystemProxy(harness.VantrelTestCase):
    def gsettings(self, v, *args):
        env = dict(os.environ, HOME=v.home, **v.desktop_env())
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        r = subprocess.run(["gsettings"] + list(args), env=env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def gnome(self, v):
        return self.gsettings(v, "list-recursively", GNOME)

    def state_path(self, v):
        return os.path.join(v.data_dir, "sysproxy.json")

    def curl_enable(self, v, body="{}"):
        r = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "-X", "POST", "-H", "Content-Type: application/json",
             "-d", body, "-w", "\n%{http_code}", v.api_url + "/api/v1/sysproxy/enable"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        text, _, code = r.stdout.rpartition("\n")
        return int(code), json.loads(text)

    def assert_enabled(self, v):
        self.assertEqual(self.gsettings(v, "get", GNOME, "mode"), "'manual'")
        self.assertEqual(self.gsettings(v, "get", GNOME + ".http", "host"), "'127.0.0.1'")
        self.assertEqual(self.gsettings(v, "get", GNOME + ".https", "port"), str(v.proxy_port))
        keyfile = os.path.join(v.home, ".config", "glib-2.0", "settings", "keyfile")
        with open(keyfile) as f:
            text = f.read()
        self.assertIn("host='127.0.0.1'", text)
        self.assertIn("port=%d" % v.proxy_port, text)
        with open(os.path.join(v.home, ".config", "kioslaverc")) as f:
            self.assertIn("httpProxy=http://127.0.0.1 %d" % v.proxy_port, f.read())
        mode = os.stat(self.state_path(v)).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_enable_then_sigterm_restores(self):
        v = self.start_vantrel()
        before = self.gnome(v)
        code, body = self.curl_enable(v)
        self.assertEqual(code, 200, body)
        self.assertEqual(body, {"chainUpstream": False, "enabled": True, "upstream": None})
        self.assert_enabled(v)
        status, st = harness.http_json("GET", v.api_url + "/api/v1/sysproxy/status")
        self.assertEqual(st["enabled"], True)
        status, detect = harness.http_json("GET", v.api_url + "/api/v1/sysproxy/detect")
        self.assertEqual(status, 200)
        self.assertEqual([i["name"] for i in detect["interfaces"]], ["GNOME", "KDE"])
        self.assertFalse(detect["hasExistingProxy"])  # the proxy it finds is its own

        self.stop_ok(v)
        self.assertEqual(self.gnome(v), before)
        self.assertFalse(os.path.exists(self.state_path(v)))

    def test_sighup_shuts_down_like_sigterm(self):
        v = self.start_vantrel()
        before = self.gnome(v)
        self.assertEqual(self.curl_enable(v)[0], 200)
        self.stop_ok(v, signal.SIGHUP)
        self.assertEqual(self.gnome(v), before)
        self.assertFalse(os.path.exists(self.state_path(v)))

    def test_sigkill_is_undone_by_the_guard(self):
        v = self.start_vantrel()
        self.gsettings(v, "set", GNOME, "mode", "'auto'")
        self.gsettings(v, "set", GNOME, "autoconfig-url", "'http://wpad.test/proxy.pac'")
        before = self.gnome(v)
        self.assertEqual(self.curl_enable(v)[0], 200)
        self.assert_enabled(v)
        v.proc.kill()
        v.proc.wait()
        harness.wait_for(lambda: not os.path.exists(self.state_path(v)), timeout=20,
                         what="the guard to restore and delete sysproxy.json")
        self.assertEqual(self.gnome(v), before)
        self.assertIn("system proxy restored after crash recovery", v.log_text())

    def test_state_left_by_a_crash_is_restored_at_the_next_start(self):
        v = self.make_vantrel()
        # The machine as a crashed run left it, and the file it wrote first.
        self.gsettings(v, "set", GNOME + ".http", "host", "'127.0.0.1'")
        self.gsettings(v, "set", GNOME + ".http", "port", str(v.proxy_port))
        self.gsettings(v, "set", GNOME, "mode", "'manual'")
        with open(self.state_path(v), "w") as f:
            json.dump({"version": 1, "savedState": {
                "interfaces": [{"name": "GNOME", "bypass": ["localhost", "it's.test"],
                                "mode": "auto"}],
                "enabledAt": "2026-08-01T14:58:09.5+02:00"},
                "proxyHost": "127.0.0.1", "proxyPort": v.proxy_port}, f)
        v.start()
        harness.wait_for(lambda: not os.path.exists(self.state_path(v)), timeout=20,
                         what="recovery to delete sysproxy.json")
        self.assertEqual(self.gsettings(v, "get", GNOME, "mode"), "'auto'")
        self.assertEqual(self.gsettings(v, "get", GNOME + ".http", "host"), "''")
        self.assertEqual(self.gsettings(v, "get", GNOME, "ignore-hosts"),
                         "['localhost', \"it's.test\"]")
        status, st = harness.http_json("GET", v.api_url + "/api/v1/sysproxy/status")
        self.assertEqual(st["enabled"], False)
        self.stop_ok(v)

    def test_chaining_sends_traffic_through_the_earlier_proxy(self):
        # An origin, and an earlier proxy (another instance) that records what passes.
        hits = []

        class Origin(BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"from origin"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        origin = ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)
        upstream = self.start_vantrel()

        v = self.make_vantrel()
        self.gsettings(v, "set", GNOME + ".http", "host", "'127.0.0.1'")
        self.gsettings(v, "set", GNOME + ".http", "port", str(upstream.proxy_port))
        self.gsettings(v, "set", GNOME, "mode", "'manual'")
        v.start()
        code, body = self.curl_enable(v, '{"chainUpstream": true}')
        self.assertEqual(code, 200, body)
        self.assertEqual(body["upstream"],
                         {"host": "127.0.0.1", "port": upstream.proxy_port, "protocol": "http"})

        url = "http://127.0.0.1:%d/chained" % origin.server_address[1]
        r = subprocess.run(["curl", "-sS", "-x", v.proxy_url, url], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.stdout, "from origin", r.stderr)
        self.assertEqual(hits, ["/chained"])
        # The earlier proxy records the exchange once its body has gone on.
        def captured():
            status, caps = harness.http_json("GET", upstream.api_url + "/api/v1/captures")
            return [c["url"] for c in caps["data"] or []] == [url]
        harness.wait_for(captured, what="the earlier proxy's capture")

        # Disable puts the earlier proxy back and goes direct again.
        status, off = harness.http_json("POST", v.api_url + "/api/v1/sysproxy/disable")
        self.assertEqual(off, {"enabled": False})
        self.assertEqual(self.gsettings(v, "get", GNOME + ".http", "port"),
                         str(upstream.proxy_port))
        self.stop_ok(v)
        self.stop_ok(upstream)


if __name__ == "__main__":
    unittest.main()
