"""The desktop window under a virtual X server (run through `xvfb-run -a`),
and the headless fallbacks."""

import os
import shutil
import json
import signal
import ssl
import subprocess
import tempfile
import threading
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


def fake_tools(home):
    """A folder of fake desktop tools to put first on PATH: xdg-open records
    its arguments in <home>/xdg-open.log; gdbus and zenity fail (there is no
    session bus, and no zenity must run while the window is open)."""
    bin_dir = os.path.join(home, "fake-bin")
    os.makedirs(bin_dir, exist_ok=True)
    tools = {
        "xdg-open": "printf '%%s\\n' \"$@\" >> %s\n" % os.path.join(home, "xdg-open.log"),
        "gdbus": "echo 'Error: no session bus' >&2; exit 1\n",
        "zenity": "echo zenity-ran >> %s; exit 1\n" % os.path.join(home, "zenity.log"),
    }
    for name, body in tools.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return bin_dir


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def der_of(pem_text):
    return ssl.PEM_cert_to_DER_cert(pem_text)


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

    def press(self, wid, *keys):
        xdotool("windowactivate", "--sync", wid)
        xdotool("windowfocus", "--sync", wid)
        xdotool("key", "--clearmodifiers", *keys)

    def press_seen(self, v, wid, key):
        """Presses key until the page has seen it: a key sent while the window
        takes focus back from a dialog that just closed can be lost."""
        def seen():
            return v.stderr_text().count("window-fixture-key " + key)
        before = seen()
        for _ in range(3):
            self.press(wid, key)
            try:
                harness.wait_for(lambda: seen() > before, timeout=5, interval=0.1,
                                 what="the page to see key " + key)
                return
            except AssertionError:
                pass
        self.fail("the page never saw key " + key)

    def save_as(self, title, path):
        """Waits for the file chooser titled `title` and saves under `path`."""
        dlg = harness.wait_for(lambda: find_window("^%s$" % title), timeout=20, interval=0.2,
                               what="the %r dialog" % title)
        xdotool("windowactivate", "--sync", dlg)
        xdotool("windowfocus", "--sync", dlg)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "20", path)
        xdotool("key", "--clearmodifiers", "Return")
        return dlg

    def test_links_downloads_and_the_export_dialog(self):
        home = tempfile.mkdtemp(prefix="vantrel-window-")
        self.addCleanup(shutil.rmtree, home, True)
        bin_dir = fake_tools(home)
        xdg_log = os.path.join(home, "xdg-open.log")
        v, wid = self.start_window(PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))

        # target=_blank https: the user's browser; file: goes nowhere.
        self.press(wid, "1")
        harness.wait_for(lambda: "https://example.com/from-the-window" in read(xdg_log),
                         timeout=10, what="xdg-open of the external link")
        self.press(wid, "2")
        harness.wait_for(lambda: "window-fixture-key 2" in v.stderr_text(), timeout=10,
                         what="the second key")
        # The page is still there: a later key still reaches it.
        self.press(wid, "1")
        harness.wait_for(lambda: read(xdg_log).count("from-the-window") == 2, timeout=10,
                         what="a second external open")
        self.assertNotIn("file:", read(xdg_log))
        v.wait_log("opening in the browser")  # may land after the open is seen

        # A download of the CA asks where to save it; typing a name writes the file.
        ca_pem = harness.http_request("GET", v.api_url + "/api/v1/cert/ca.pem")[2]
        if isinstance(ca_pem, bytes):
            ca_pem = ca_pem.decode()
        target = os.path.join(home, "saved", "my-ca.pem")
        os.makedirs(os.path.dirname(target))
        self.press(wid, "3")
        self.save_as("Save File", target)
        harness.wait_for(lambda: read(target) == ca_pem, timeout=15, what="the downloaded CA")
        v.wait_log("download saved")

        # An export built in the page (blob: URL); cancelling writes nothing.
        self.press_seen(v, wid, "4")
        dlg = harness.wait_for(lambda: find_window("^Save File$"), timeout=20, interval=0.2,
                               what="the second save dialog")
        xdotool("windowactivate", "--sync", dlg)
        xdotool("key", "--clearmodifiers", "Escape")
        harness.wait_for(lambda: find_window("^Save File$") is None, timeout=10,
                         what="the dialog to close")
        v.wait_log("download cancelled")
        self.press(wid, "4")
        export = os.path.join(home, "saved", "export.har")
        self.save_as("Save File", export)
        harness.wait_for(lambda: read(export) == "exported-in-page\n", timeout=15,
                         what="the page's export")
        self.assertNotIn("navigation refused url=blob", v.log_text())

        # The certificate export asks through the window's chooser while the
        # API call waits, then shows the folder (no file manager on a bus).
        answer = {}

        def export_ca():
            answer["r"] = harness.http_json("POST", v.api_url + "/api/v1/cert/export",
                                            timeout=60)
        t = threading.Thread(target=export_ca)
        t.start()
        cer = os.path.join(home, "saved", "exported.cer")
        self.save_as("Export CA Certificate", cer)
        t.join(60)
        status, body = answer["r"][0], answer["r"][1]
        self.assertEqual((status, body), (200, {"path": cer}), v.diagnostics())
        with open(cer, "rb") as f:
            self.assertEqual(f.read(), der_of(ca_pem))
        harness.wait_for(lambda: os.path.join(home, "saved") + "\n" in read(xdg_log),
                         timeout=15, what="xdg-open of the exported file's folder")
        self.assertEqual(read(os.path.join(home, "zenity.log")), "")

        xdotool("windowactivate", "--sync", wid)
        self.press(wid, "ctrl+q")
        self.assert_clean_exit(v, v.wait_exit())

    @unittest.skipUnless(shutil.which("gsettings"), "gsettings missing (scripts/setup.sh)")
    def test_web_process_crash_reloads_and_quit_restores_the_system_proxy(self):
        v, wid = self.start_window()

        def gsettings(*args):
            env = dict(os.environ, HOME=v.home, **v.desktop_env())
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            return subprocess.run(["gsettings"] + list(args), env=env, capture_output=True,
                                  text=True, timeout=30).stdout.strip()
        before = gsettings("get", "org.gnome.system.proxy", "mode")
        status, body = harness.http_json("POST", v.api_url + "/api/v1/sysproxy/enable", {})
        self.assertEqual(status, 200, body)
        self.assertEqual(gsettings("get", "org.gnome.system.proxy", "mode"), "'manual'")

        # The page's process dies: the window loads the page again.
        web = subprocess.run(["pgrep", "-P", str(v.proc.pid), "WebKitWebProces"],
                             capture_output=True, text=True).stdout.split()
        self.assertTrue(web, "no WebKitWebProcess under vantrel")
        for pid in web:
            os.kill(int(pid), signal.SIGKILL)
        v.wait_log("web process ended, reloading", timeout=20)
        harness.wait_for(lambda: v.stderr_text().count("window-fixture-loaded") >= 2, timeout=30,
                         interval=0.1, what="the page loaded again")

        self.press(wid, "ctrl+q")
        self.assert_clean_exit(v, v.wait_exit())
        self.assertEqual(gsettings("get", "org.gnome.system.proxy", "mode"), before)

    def test_closing_the_window_answers_a_waiting_export(self):
        v, wid = self.start_window()
        answer = {}

        def export_ca():
            try:
                answer["r"] = harness.http_json("POST", v.api_url + "/api/v1/cert/export",
                                                timeout=60)
            except OSError as e:
                answer["r"] = e
        t = threading.Thread(target=export_ca)
        t.start()
        harness.wait_for(lambda: find_window("^Export CA Certificate$"), timeout=20,
                         interval=0.2, what="the export dialog")
        code = v.stop(signal.SIGTERM)
        t.join(30)
        self.assert_clean_exit(v, code)
        # The API answered with the failure, or was already closed: never a hang.
        self.assertFalse(t.is_alive())
        r = answer["r"]
        if not isinstance(r, OSError):
            self.assertEqual(r, (500, {"error": "failed to show save dialog"}))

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
        if shutil.which("xprop"):
            icon = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True,
                                  text=True, timeout=10).stdout
            self.assertIn("Icon (128 x 128)", icon)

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


def start_xvfb():
    """An X server of our own (so the test can take it away); returns (proc, display)."""
    for n in range(150, 200):
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            continue
        p = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or p.poll() is not None,
                             timeout=10, what="Xvfb :%d" % n)
        except AssertionError:
            p.kill()
            continue
        if p.poll() is None:
            return p, ":%d" % n
    raise unittest.SkipTest("no free X display number")


# ctest runs this file under xvfb-run only when the window is built.
@unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("Xvfb") and shutil.which("xdotool"),
                     "needs a window build (run under xvfb-run -a), Xvfb and xdotool")
class DisplayGoesAway(harness.VantrelTestCase):
    def test_serves_headless_when_the_x_server_dies(self):
        xvfb, display = start_xvfb()
        self.addCleanup(lambda: xvfb.poll() is None and xvfb.kill())
        v = self.start_vantrel(env={"DISPLAY": display, "VANTREL_HEADLESS": "0",
                                    "VANTREL_UI_DIR": FIXTURE_UI, "NO_AT_BRIDGE": "1"})
        def shown(name):
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                  env=dict(os.environ, DISPLAY=display),
                                  capture_output=True).returncode == 0
        harness.wait_for(lambda: shown("^Vantrel$"), timeout=30, interval=0.2, what="the window")
        # An export waits on the window's dialog when the display goes.
        answer = {}

        def export_ca():
            answer["r"] = harness.http_json("POST", v.api_url + "/api/v1/cert/export", timeout=60)
        t = threading.Thread(target=export_ca)
        t.start()
        harness.wait_for(lambda: shown("^Export CA Certificate$"), timeout=30, interval=0.2,
                         what="the export dialog")
        xvfb.kill()
        xvfb.wait()
        v.wait_log("serving headless", timeout=20)
        t.join(30)
        self.assertEqual(answer.get("r"), (500, {"error": "failed to show save dialog"}))
        self.assertIn("lost the connection to the display", v.log_text())
        self.assertIsNone(v.proc.poll(), v.diagnostics())
        status, _, _ = harness.http_request("GET", v.api_url + "/api/v1/proxy/status")
        self.assertEqual(status, 200)
        code = v.stop(signal.SIGTERM)
        self.assertEqual(code, 0, v.diagnostics())
        self.assertEqual(v.log_text().count("shutdown complete"), 1, v.log_text())


class Headless(harness.VantrelTestCase):
    def test_export_without_a_display_goes_to_the_download_folder(self):
        v = self.start_vantrel()
        ca_pem = harness.http_request("GET", v.api_url + "/api/v1/cert/ca.pem")[2]
        if isinstance(ca_pem, bytes):
            ca_pem = ca_pem.decode()
        downloads = os.path.join(v.home, "Downloads")
        want = [os.path.join(downloads, "vantrel-ca.cer"),
                os.path.join(downloads, "vantrel-ca (1).cer")]
        for path in want:
            status, body = harness.http_json("POST", v.api_url + "/api/v1/cert/export")[:2]
            self.assertEqual((status, body), (200, {"path": path}))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), der_of(ca_pem))
        self.stop_ok(v)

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
