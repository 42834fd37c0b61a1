"""Runs the built vantrel binary for end-to-end tests.

Each instance gets its own temporary HOME with ~/.vantrel/config.json holding
free ports (and whatever the test overrides), so tests run in parallel. The
binary comes from $VANTREL_BIN (set by tests/e2e/CMakeLists.txt).

    class MyTest(harness.VantrelTestCase):
        def test_something(self):
            v = self.start_vantrel(config={"recording": {"auto_start": False}})
            status, headers, body = harness.http_request("GET", v.api_url + "/api/v1/proxy/status")

Standard library only.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

READY_PREFIX = "Vantrel UI: "
START_TIMEOUT = 60.0  # the machine is shared; start-up may wait for a core
STOP_TIMEOUT = 30.0


def binary():
    path = os.environ.get("VANTREL_BIN")
    if not path:
        raise unittest.SkipTest("VANTREL_BIN is not set (run through ctest)")
    return path


def free_port():
    """A TCP port that was free on all interfaces a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def free_ports(count):
    """`count` distinct ports, all held at once while they are picked."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("0.0.0.0", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def listen_on(port):
    """A socket listening on all IPv4 interfaces, as another program would hold a port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    return s


def free_port_range(count):
    """The first of `count` consecutive ports that were all free a moment ago."""
    import random

    for _ in range(200):
        base = random.randint(20000, 60000 - count)
        held = []
        try:
            for p in range(base, base + count):
                held.append(listen_on(p))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no run of %d free ports found" % count)


def free_port_outside_ephemeral():
    """A free port below the kernel's ephemeral range: a test that frees and
    takes its port again many times would otherwise race every other test's
    port-0 binds and outgoing connections for it."""
    import random

    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randint(min(10000, low - 1), low - 1)
        try:
            listen_on(port).close()
            return port
        except OSError:
            continue
    raise RuntimeError("no free port below %d found" % low)


def desktop_env(home):
    """Desktop proxy settings inside the instance's HOME, never the machine's:
    gsettings stores into a key file and kwriteconfig into XDG_CONFIG_HOME, and
    there is no session bus to reach a real desktop through."""
    return {
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "GSETTINGS_BACKEND": "keyfile",
    }


# Removed from every instance's environment (see desktop_env).
_DROPPED_ENV = ("DISPLAY", "WAYLAND_DISPLAY", "LOG_LEVEL", "DBUS_SESSION_BUS_ADDRESS")


TRUST_ROOT_DIRS = ("etc/ssl/certs", "usr/share/ca-certificates", "usr/local/share/ca-certificates",
                   "etc/ca-certificates/update.d")


def make_trust_root(home):
    """A system trust store of its own under home, laid out as
    update-ca-certificates expects, so no instance touches the machine's. It
    holds one distribution root, as a real one does: with none at all,
    update-ca-certificates leaves the old bundle in place."""
    root = os.path.join(home, "trust-root")
    for d in TRUST_ROOT_DIRS:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    conf = os.path.join(root, "etc/ca-certificates.conf")
    if not os.path.exists(conf):
        lines = []
        dist = "/usr/share/ca-certificates/mozilla"
        names = sorted(n for n in os.listdir(dist) if n.endswith(".crt")) if os.path.isdir(dist) else []
        if names:
            os.makedirs(os.path.join(root, "usr/share/ca-certificates/mozilla"), exist_ok=True)
            shutil.copy(os.path.join(dist, names[0]),
                        os.path.join(root, "usr/share/ca-certificates/mozilla", names[0]))
            lines.append("mozilla/" + names[0])
        with open(conf, "w") as f:
            f.write("".join(l + "\n" for l in lines))
    return root


def merge(base, over):
    """Deep merge of JSON objects: nested objects merge, anything else replaces."""
    out = dict(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = v
    return out


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls predicate until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


_NO_PROXY_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_request(method, url, body=None, headers=None, proxy=None, timeout=10.0):
    """One request; returns (status, headers as a Message, body bytes). Never
    follows the environment's proxy settings; `proxy` ("http://host:port")
    sends it through that proxy instead."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    opener = _NO_PROXY_OPENER
    if proxy:
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": proxy, "https": proxy}))
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def http_json(method, url, payload=None, **kw):
    """A JSON request; returns (status, decoded body or None)."""
    body = None if payload is None else json.dumps(payload)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    status, _, raw = http_request(method, url, body=body, headers=headers, **kw)
    try:
        return status, json.loads(raw) if raw else None
    except ValueError:
        return status, raw


class Vantrel:
    """One vantrel process with its own HOME."""

    def __init__(self, config=None, env=None, args=(), home=None, write_config=True):
        self.home = home or tempfile.mkdtemp(prefix="vantrel-e2e-")
        self.data_dir = os.path.join(self.home, ".vantrel")
        self.config_path = os.path.join(self.data_dir, "config.json")
        self.log_path = os.path.join(self.data_dir, "logs", "vantrel.log")
        self.trust_root = make_trust_root(self.home)
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.proc = None
        self.api_port = None
        self._stdout_lines = []
        self._ready = threading.Event()
        self._reader = None
        self.config = None
        if write_config:
            proxy_port, api_port = free_ports(2)
            cfg = {"proxy_port": proxy_port, "api_port": api_port}
            self.config = merge(cfg, config or {})
            os.makedirs(self.data_dir, exist_ok=True)
            with open(self.config_path, "w") as f:
                json.dump(self.config, f, indent=2)

    # ---- addresses ---------------------------------------------------------
    @property
    def proxy_port(self):
        return self.config["proxy_port"]

    @property
    def api_url(self):
        return "http://127.0.0.1:%d" % self.api_port

    @property
    def proxy_url(self):
        return "http://127.0.0.1:%d" % self.proxy_port

    def env(self):
        e = {k: v for k, v in os.environ.items()
             if k not in _DROPPED_ENV and not k.lower().endswith("_proxy")}
        e.update(desktop_env(self.home))
        e["HOME"] = self.home
        e["VANTREL_HEADLESS"] = "1"
        e["VANTREL_TRUST_ROOT"] = self.trust_root
        e.update(self.extra_env)
        return e

    def desktop_env(self):
        """The environment in which desktop tools see this instance's settings."""
        return desktop_env(self.home)

    # ---- lifecycle ---------------------------------------------------------
    def start(self, wait=True):
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [binary()] + self.args, env=self.env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self._stderr)
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        if wait:
            self.wait_ready()
        return self

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self._stdout_lines.append(line)
            if line.startswith(READY_PREFIX) and not self._ready.is_set():
                url = line[len(READY_PREFIX):]
                self.api_port = int(url.rstrip("/").rsplit(":", 1)[1])
                self._ready.set()
        self._ready.set()  # the process ended; wait_ready reports it

    def wait_ready(self, timeout=START_TIMEOUT):
        if not self._ready.wait(timeout) or self.api_port is None:
            code = self.proc.poll()
            raise AssertionError(
                "vantrel did not announce its UI (exit status %s)\n%s" % (code, self.diagnostics()))

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("vantrel did not exit in %ss\n%s" % (timeout, self.diagnostics()))

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        """Sends the signal and returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.wait_exit()
        if self._reader:
            self._reader.join(5)
        self._stderr.close()
        return code

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- output ------------------------------------------------------------
    def stdout_text(self):
        return "\n".join(self._stdout_lines)

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def wait_log(self, text, timeout=10.0):
        """Waits until the log file holds text; returns the log."""
        return wait_for(lambda: text in self.log_text() and self.log_text(), timeout,
                        what="log line %r" % text)

    def diagnostics(self):
        return ("--- stdout ---\n%s\n--- stderr ---\n%s\n--- vantrel.log ---\n%s" %
                (self.stdout_text(), self.stderr_text(), self.log_text()))


def run_vantrel(args, home=None, env=None, timeout=30.0):
    """Runs a command that ends by itself (version, failed start-up); returns
    subprocess.CompletedProcess with text stdout and stderr."""
    home = home or tempfile.mkdtemp(prefix="vantrel-e2e-")
    e = {k: v for k, v in os.environ.items()
         if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    e.update(desktop_env(home))
    e["HOME"] = home
    e["VANTREL_HEADLESS"] = "1"
    e["VANTREL_TRUST_ROOT"] = make_trust_root(home)
    e.update(env or {})
    return subprocess.run([binary()] + list(args), env=e, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class VantrelTestCase(unittest.TestCase):
    """Starts instances that are stopped and removed after the test; on a
    failure their output is written to standard error."""

    def start_vantrel(self, config=None, env=None, args=(), wait=True, **kw):
        v = Vantrel(config=config, env=env, args=args, **kw)
        self.addCleanup(self._finish, v)
        return v.start(wait=wait)

    def make_vantrel(self, **kw):
        """An instance that is set up but not started."""
        v = Vantrel(**kw)
        self.addCleanup(self._finish, v)
        return v

    def stop_ok(self, v, sig=signal.SIGTERM):
        code = v.stop(sig)
        self.assertEqual(code, 0, "exit status %s\n%s" % (code, v.diagnostics()))

    def _finish(self, v):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if failed:
            sys.stderr.write("\n=== vantrel in %s ===\n%s\n" % (v.home, v.diagnostics()))
        v.cleanup()


# A plain origin for traffic through the proxy: every GET answers the same text.
class Upstream(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Hello(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        body = b"hello from upstream"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
