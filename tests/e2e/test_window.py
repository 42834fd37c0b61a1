"""The desktop window under a virtual X server (run through `xvfb-run -a`),
and the headless fallbacks."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness

FIXTURE_UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "window")


def xdotool(*args, timeout=10):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                          timeout=timeout)


def find_window(name="^Vantrel$"):
    r = xdotool("search", "--onlyvisible", "--name", name)
    ids = r.stdout.split()
    return ids[0] if r.returncode == 0 and ids else None


def pixel(png, x, y):
    """The colour at (x, y) of a screenshot as "r,g,b" (0-255)."""
    r = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                        "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]",
                        "info:"], capture_output=True, text=True, check=True)
    return r.stdout.strip()


@unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("xdotool"),
                     "needs an X display (xvfb-run -a) and xdotool")
class Window(harness.VantrelTestCase):
    def start_window(self, **env):
        e = {"DISPLAY": os.environ["DISPLAY"], "VANTREL_HEADLESS": "0",
             "VANTREL_UI_DIR": FIXTURE_UI, "VANTREL_WEBVIEW_CONSOLE": "1", "NO_AT_BRIDGE": "1"}
        e.update(env)
        v = self.start_vantrel(env=e, config={"recording": {"auto_start": True}})
        wid = harness.wait_for(find_window, timeout=30, interval=0.2,
                               what="a window titled Vantrel")
        # WebKit writes the page's console to the web process's standard error.
        harness.wait_for(lambda: "window-fixture-loaded" in v.stderr_text(), timeout=30,
                         interval=0.1, what="the page's console line")
        return v, wid

    def assert_clean_exit(self, v, code):
        self.assertEqual(code, 0, v.diagnostics())
        log = v.log_text()
        self.assertIn("shutting down", log)
        self.assertIn("shutdown complete", log)
        self.assertEqual(log.count("shutdown complete"), 1, log)

    def test_page_loads_shows_a_capture_and_ctrl_q_quits(self):
        v, wid = self.start_window()
        self.assertIn("window-fixture-loaded http://127.0.0.1:%d/" % v.api_port, v.stderr_text())
        self.assertIn("window opened", v.log_text())

        # A request through the proxy appears on the page, which turns green.
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", v.proxy_url,
                            v.api_url + "/api/v1/proxy/status?through-proxy"],
                           capture_output=True, timeout=20)
        shot = os.path.join(v.home, "window.png")
        keep = os.environ.get("VANTREL_SCREENSHOT")

        def green():
            subprocess.run(["import", "-window", "root", shot], check=True, timeout=20)
            geo = xdotool("getwindowgeometry", "--shell", wid).stdout
            g = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            return pixel(shot, int(g["X"]) + 5, int(g["Y"]) + int(g["HEIGHT"]) - 5) == "0,192,0"
        harness.wait_for(green, timeout=20, interval=0.5, what="the capture on screen")
        if keep:
            shutil.copy(shot, keep)

        xdotool("windowfocus", "--sync", wid)
        xdotool("key", "--clearmodifiers", "ctrl+q")
        self.assert_clean_exit(v, v.wait_exit())

    def test_shutdown_signals_close_the_window(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                v, _ = self.start_window()
                self.assert_clean_exit(v, v.stop(sig))
                self.assertIn("shutdown signal received", v.log_text())


class Headless(harness.VantrelTestCase):
    def test_headless_cases_serve_the_ui(self):
        cases = {
            "no display": ({}, False),
            "VANTREL_HEADLESS=1 with a display": (
                {"DISPLAY": os.environ.get("DISPLAY", ":0"), "VANTREL_HEADLESS": "1"}, False),
            "DISPLAY naming no server": ({"DISPLAY": ":97", "VANTREL_HEADLESS": "0"}, True),
        }
        for name, (env, warns) in cases.items():
            with self.subTest(name):
                v = self.start_vantrel(env=env)
                status, _, _ = harness.http_request("GET", v.api_url + "/")
                self.assertEqual(status, 200)
                self.stop_ok(v)
                self.assertIn("shutdown complete", v.log_text())
                self.assertEqual("serving headless" in v.log_text(), warns, v.log_text())
                self.assertNotIn("window opened", v.log_text())


if __name__ == "__main__":
    unittest.main()
