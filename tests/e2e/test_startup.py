"""Start-up, command line, API port fallback and shutdown of the built binary."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness

VERSION_LINE = re.compile(r"^\S+ \(\S+, \S+\)\n$")


class CommandLine(harness.VantrelTestCase):
    def test_version_commands_print_one_line(self):
        for args in (["--version"], ["-v"], ["version"], ["version", "extra", "--flag"]):
            with self.subTest(args=args):
                r = harness.run_vantrel(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, VERSION_LINE)
                self.assertEqual(r.stderr, "")

    def test_longer_first_argument_starts_the_program(self):
        v = self.start_vantrel(args=["--versionx"])
        status, _, body = harness.http_request("GET", v.api_url + "/")
        self.assertEqual(status, 200)
        self.stop_ok(v)

    def test_mcp_serves_stdio_until_input_ends(self):
        # The arguments after "mcp" are its own; nothing answers on port 1, so it stands alone.
        home = tempfile.mkdtemp(prefix="vantrel-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        e["HOME"] = home
        r = subprocess.run([harness.binary(), "mcp", "--api-url", "http://127.0.0.1:1"], env=e,
                           input='{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"jsonrpc": "2.0", "id": 1, "result": {}})
        self.assertFalse(os.path.exists(os.path.join(home, ".vantrel")))


class StartupFailures(harness.VantrelTestCase):
    def test_bad_config_is_reported_and_left_alone(self):
        cases = {
            "not json": "this is not json",
            "wrong type": '{"proxy_port": "8888"}',
            "nested wrong type": '{"ssl": {"include_hosts": "*.x"}}',
        }
        for name, text in cases.items():
            with self.subTest(name):
                home = tempfile.mkdtemp(prefix="vantrel-e2e-")
                self.addCleanup(shutil.rmtree, home, True)
                path = os.path.join(home, ".vantrel", "config.json")
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(text)
                r = harness.run_vantrel([], home=home)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("failed to load config: "), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["config.json"])

    def test_uncreatable_data_dir(self):
        home = tempfile.mkdtemp(prefix="vantrel-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        blocker = os.path.join(home, "blocker")
        with open(blocker, "w") as f:
            f.write("a file where a directory should be")
        os.makedirs(os.path.join(home, ".vantrel"))
        with open(os.path.join(home, ".vantrel", "config.json"), "w") as f:
            json.dump({"data_dir": os.path.join(blocker, "data"),
                       "api_port": harness.free_port()}, f)
        r = harness.run_vantrel([], home=home)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^failed to create data dir: .*blocker.*\n$")


class APIPort(harness.VantrelTestCase):
    def test_falls_back_past_taken_ports(self):
        base = harness.free_port_range(10)
        held = [harness.listen_on(p) for p in range(base, base + 5)]
        self.addCleanup(lambda: [s.close() for s in held])
        v = self.start_vantrel(config={"api_port": base})
        self.assertEqual(v.api_port, base + 5)
        log = v.wait_log("API port changed due to conflict")
        self.assertIn('level=WARN msg="API port changed due to conflict" module=app module=main '
                      'requested=%d actual=%d' % (base, base + 5), log)
        status, headers, body = harness.http_request("GET", v.api_url + "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<script>window.__VANTREL__={apiPort:%d,isDebug:" % (base + 5), body)
        self.assertEqual(int(headers["Content-Length"]), len(body))
        # The bound port is not written back.
        with open(v.config_path) as f:
            self.assertEqual(json.load(f)["api_port"], base)
        self.stop_ok(v)

    def test_all_ten_taken_exits_1(self):
        base = harness.free_port_range(10)
        held = [harness.listen_on(p) for p in range(base, base + 10)]
        self.addCleanup(lambda: [s.close() for s in held])
        v = self.make_vantrel(config={"api_port": base})
        v.start(wait=False)
        self.assertEqual(v.wait_exit(), 1)
        self.assertIn('level=ERROR msg="failed to bind API port" module=app module=main '
                      'tried=%d to=%d' % (base, base + 9), v.log_text())
        self.assertNotIn(harness.READY_PREFIX, v.stdout_text())


class Lifecycle(harness.VantrelTestCase):
    def test_signals_shut_down_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                v = self.start_vantrel()
                self.stop_ok(v, sig)
                log = v.log_text()
                start = log.index('msg="starting Vantrel" module=app module=main data_dir=')
                down = log.index('msg="shutting down" module=app\n')
                done = log.index('msg="shutdown complete" module=app\n')
                self.assertLess(start, down)
                self.assertLess(down, done)

    def test_log_level_from_environment(self):
        v = self.start_vantrel(env={"LOG_LEVEL": "warn"})
        self.stop_ok(v)
        log = v.log_text()
        self.assertNotIn("starting Vantrel", log)
        self.assertNotIn("shutting down", log)


if __name__ == "__main__":
    unittest.main()
