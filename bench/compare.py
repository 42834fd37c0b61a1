#!/usr/bin/env python3
"""Loopback comparison: direct nginx vs Vantrel (and optional peers) in one run.

Every figure is measured in the same run, because absolute numbers on these
machines swing by up to 2x between runs; read the ratios.

  python3 bench/compare.py [--bin build/default/src/app/vantrel] [--duration 8]
                           [--peer tinyproxy] [--peer mitmdump] [--peer mitmweb] [--no-ws]

Vantrel's loads run with one WebSocket client reading every event, as the UI
would (the server closes it once it falls behind its bounded queue); --no-ws
runs them with none, the capture still on. The memory test keeps its client.

Uses nginx, wrk, hey and openssl from scripts/setup.sh; installs nothing.
Bounded: each load at most 15 s, the whole run at most --budget seconds
(default 340); loads that no longer fit are skipped and said so. Everything
it starts is stopped on exit, on Ctrl-C and on SIGTERM.
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Goals the figures are judged against (issue 8).
GOAL_HTTP_RATIO = 0.5
GOAL_ADDED_P50_MS = 0.1
GOAL_CPU_X_NGINX = 3.0
GOAL_HTTPS_KA_RATIO = 0.4
GOAL_HTTPS_NEW_RATIO = 0.4
GOAL_MEM_BYTES = 65536 + 1024
GOAL_CLEARED_X = 1.10  # RSS after Clear of ~1 GB of captures, x RSS before them


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, deadline=15.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_cpu_us(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                parts = f.read().rsplit(")", 1)[1].split()
            # utime + stime, and cutime + cstime: helper commands the target
            # runs (and has reaped) are part of its cost per request.
            total += sum(int(x) for x in parts[11:15])
        except OSError:
            pass
    return total * 1_000_000 / tick


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def reset_peak_rss(pid):
    # "5" resets VmHWM to the current RSS, so each load reports its own peak.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def children(pid):
    out = [pid]
    try:
        res = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
        for c in res.stdout.split():
            out += children(int(c))
    except OSError:
        pass
    return out


def stop_proc(p, sig=signal.SIGTERM, wait=10):
    if p is None or p.poll() is not None:
        return
    try:
        p.send_signal(sig)
        p.wait(wait)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(5)


# ---------------------------------------------------------------- upstream
def start_nginx(tmp):
    d = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(d, "www"))
    with open(os.path.join(d, "www", "1k"), "wb") as f:
        f.write(b"a" * 1024)
    with open(os.path.join(d, "www", "64k"), "wb") as f:
        f.write(os.urandom(65536))  # random bytes: the capture's text encoding at its dearest
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    http_port, https_port = free_port(), free_port()
    conf = f"""
worker_processes auto;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl;
    ssl_certificate {d}/cert.pem; ssl_certificate_key {d}/key.pem;
    root {d}/www;
    default_type application/octet-stream;
  }}
}}"""
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(conf)
    p = subprocess.Popen(["nginx", "-c", os.path.join(d, "nginx.conf"), "-p", d],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(http_port):
        stop_proc(p, signal.SIGQUIT)
        raise SystemExit("nginx did not start (see its error.log)")
    return p, http_port, https_port


# ---------------------------------------------------------------- targets
class Target:
    name = ""
    intercepts = True   # can intercept HTTPS
    keeps = False       # keeps every exchange in memory (memory test applies)
    proc = None

    def pids(self):
        return children(self.proc.pid) if self.proc else []

    def clear(self):
        pass

    def captured(self):
        return None

    def stop(self):
        stop_proc(self.proc)


class Vantrel(Target):
    keeps = True

    def __init__(self, binary, tmp, tag="vantrel", ws=True, store_bytes=None):
        self.name = "vantrel"
        self.events = 0
        self.sock = None
        self.ws_closed = False
        home = os.path.join(tmp, tag + "-home")
        os.makedirs(os.path.join(home, ".vantrel"))
        self.port, self.api = free_port(), free_port()
        # Log at info: the per-exchange debug entries are a diagnostic aid, not
        # something a user leaves on while measuring.
        cfg = {"proxy_port": self.port, "api_port": self.api,
               "ssl": {"enabled": True, "include_hosts": ["*"], "exclude_hosts": []},
               "recording": {"auto_start": True},
               "log": {"level": "info", "console": False}}
        with open(os.path.join(home, ".vantrel", "config.json"), "w") as f:
            if store_bytes is not None:
                cfg["recording"]["max_store_bytes"] = store_bytes
            json.dump(cfg, f)
        env = dict(os.environ, HOME=home, VANTREL_HEADLESS="1", LOG_LEVEL="info")
        # Trust the upstream's self-signed certificate, and only that, so the
        # intercepted exchanges verify it as they would a real server's.
        upstream_cert = os.path.join(tmp, "nginx", "cert.pem")
        if os.path.exists(upstream_cert):
            env["SSL_CERT_FILE"] = upstream_cert
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(20)
        first = line[0] if line else ""
        m = re.search(r"Vantrel UI: http://127\.0\.0\.1:(\d+)/", first)
        if not m or not wait_port(self.port):
            self.stop()
            raise SystemExit(f"vantrel did not start: {first!r}")
        self.api = int(m.group(1))  # the API may have moved to a later port
        if not ws:
            return
        self.ws = threading.Thread(target=self._read_events, daemon=True)
        self.ws.start()
        end = time.time() + 5
        while self.sock is None and time.time() < end:
            time.sleep(0.02)

    def _read_events(self):
        # One WebSocket client that reads and decodes every frame, as the UI would.
        try:
            s = socket.create_connection(("127.0.0.1", self.api))
        except OSError:
            return
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.api}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        buf = bytearray()
        while b"\r\n\r\n" not in buf:
            data = s.recv(65536)
            if not data:
                return
            buf += data
        head, _, rest = bytes(buf).partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            print(f"# websocket refused: {head.splitlines()[0]!r}", file=sys.stderr)
            return
        self.sock = s
        buf = bytearray(rest)
        pos = 0
        while True:
            # Decode as many whole frames as the buffer holds.
            while len(buf) - pos >= 2:
                b1 = buf[pos + 1] & 0x7F
                hdr = 2
                if b1 == 126:
                    if len(buf) - pos < 4:
                        break
                    b1, hdr = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
                elif b1 == 127:
                    if len(buf) - pos < 10:
                        break
                    b1, hdr = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
                if len(buf) - pos < hdr + b1:
                    break
                if buf[pos] & 0x0F == 1:  # text frame: one event
                    self.events += 1
                pos += hdr + b1
            if pos:
                del buf[:pos]
                pos = 0
            try:
                data = s.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                self.ws_closed = True
                return
            buf += data

    def _api(self, method, path):
        req = urllib.request.Request(f"http://127.0.0.1:{self.api}/api/v1{path}", method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def clear(self):
        try:
            self._api("DELETE", "/captures")
        except OSError as e:
            print(f"# clearing captures failed: {e}", file=sys.stderr)

    def captured(self):
        try:
            return int(self._api("GET", "/captures?limit=1")["total"])
        except (OSError, KeyError, TypeError, ValueError):
            return None

    def stop(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        super().stop()


class Tinyproxy(Target):
    intercepts = False

    def __init__(self, tmp, tag=""):
        self.name = "tinyproxy"
        self.port = free_port()
        conf = os.path.join(tmp, f"tinyproxy{tag}.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nMaxClients 1000\nLogLevel Critical\n"
                    "ConnectPort 0\nAllow 127.0.0.1\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)


class Mitm(Target):
    def __init__(self, tool, tmp, tag=""):
        self.name = tool
        self.keeps = tool == "mitmweb"
        self.port = free_port()
        args = [tool, "--listen-host", "127.0.0.1", "-p", str(self.port), "--ssl-insecure",
                "--set", f"confdir={tmp}/mitm-{tool}{tag}"]
        if tool == "mitmweb":
            args += ["--no-web-open-browser", "--web-port", str(free_port())]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, 30)


def make_target(kind, a, tmp, tag, store_bytes=None, ws=True):
    if kind == "vantrel":
        return Vantrel(a.bin, tmp, tag, ws=ws, store_bytes=store_bytes)
    if kind == "tinyproxy":
        return Tinyproxy(tmp, tag)
    return Mitm(kind, tmp, tag)


# ---------------------------------------------------------------- loads
def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1000.0}[m.group(2)]


def run_wrk(proxy_port, up_port, path, conns, duration, tmp):
    script = os.path.join(tmp, f"abs{up_port}{path.replace('/', '_')}.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "http://127.0.0.1:{up_port}{path}"\n'
                f'wrk.headers["Host"] = "127.0.0.1:{up_port}"\n')
    target_port = proxy_port or up_port
    args = ["wrk", "-t", "2" if conns > 1 else "1", "-c", str(conns), "-d", f"{duration}s", "--latency",
            f"http://127.0.0.1:{target_port}{path}"]
    if proxy_port:
        args[1:1] = ["-s", script]
    out = subprocess.run(args, capture_output=True, text=True, timeout=duration + 20).stdout
    try:
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        lat = dict(re.findall(r"\s(50|99)%\s+([\d.]+\w+)", out))
        total = int(re.search(r"(\d+) requests in", out).group(1))
    except (AttributeError, KeyError):
        print(f"# wrk output not understood:\n{out}", file=sys.stderr)
        return None
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        total -= int(bad.group(1))
        print(f"# warning: {bad.group(1)} non-2xx answers", file=sys.stderr)
    errs = re.search(r"Socket errors: (.*)", out)
    if errs:
        print(f"# warning: wrk socket errors: {errs.group(1)}", file=sys.stderr)
    ok_rps = rps * total / max(int(re.search(r"(\d+) requests in", out).group(1)), 1)
    return {"rps": ok_rps, "p50": to_ms(lat["50"]), "p99": to_ms(lat["99"]), "requests": total}


def run_hey(proxy_port, url, conns, duration, keepalive):
    args = ["hey", "-z", f"{duration}s", "-c", str(conns), "-disable-compression"]
    if not keepalive:
        args.append("-disable-keepalive")
    if proxy_port:
        args += ["-x", f"http://127.0.0.1:{proxy_port}"]
    args.append(url)
    out = subprocess.run(args, capture_output=True, text=True, timeout=duration + 30).stdout
    try:
        p50 = float(re.search(r"50% in ([\d.]+) secs", out).group(1)) * 1000
        p99 = float(re.search(r"99% in ([\d.]+) secs", out).group(1)) * 1000
        total_s = float(re.search(r"Total:\s+([\d.]+) secs", out).group(1))
    except AttributeError:
        print(f"# hey output not understood:\n{out[-2000:]}", file=sys.stderr)
        return None
    codes = re.findall(r"\[(\d+)\]\s+(\d+) responses", out)
    ok = sum(int(n) for c, n in codes if c == "200")
    others = sum(int(n) for c, n in codes if c != "200")
    if others or "Error distribution" in out:
        err = out.split("Error distribution:", 1)[-1].strip().splitlines()[:3] if "Error distribution" in out else []
        print(f"# warning: {others} non-200 answers {err}", file=sys.stderr)
    # Successful answers only: a proxy that fails fast must not look quick.
    return {"rps": ok / max(total_s, 1e-9), "p50": p50, "p99": p99, "requests": ok}


def measure(fn, pids):
    before = proc_cpu_us(pids)
    res = fn()
    if res is None:
        return None
    res["cpu_us_per_req"] = (proc_cpu_us(pids) - before) / max(res["requests"], 1)
    return res


def memory_test(t, hp, n, timeout):
    """RSS growth per captured 64 KB exchange on a freshly started target."""
    pid = t.proc.pid
    # Warm up the threads, pools and buffers with small requests first.
    subprocess.run(["hey", "-n", "400", "-c", "20", "-disable-compression",
                    "-x", f"http://127.0.0.1:{t.port}", f"http://127.0.0.1:{hp}/1k"],
                   capture_output=True, timeout=30)
    time.sleep(0.3)
    c0 = t.captured()
    before = sum(proc_status(p, "VmRSS") for p in t.pids())
    try:
        subprocess.run(["hey", "-n", str(n), "-c", "20", "-disable-compression",
                        "-x", f"http://127.0.0.1:{t.port}", f"http://127.0.0.1:{hp}/64k"],
                       capture_output=True, timeout=timeout)
        done = n
    except subprocess.TimeoutExpired:
        done = None
        print(f"# memory test for {t.name} cut at {timeout:.0f} s", file=sys.stderr)
    time.sleep(0.5)
    after = sum(proc_status(p, "VmRSS") for p in t.pids())
    c1 = t.captured()
    if c0 is not None and c1 is not None:
        done = c1 - c0  # what the target says it kept
    if not done:
        return None, 0
    # Clearing gives the memory back: RSS after Clear against before the captures.
    t.clear()
    time.sleep(1.0)
    cleared = sum(proc_status(p, "VmRSS") for p in t.pids())
    print(f"memory {t.name}: RSS {before / 1e6:.1f} MB before, {after / 1e6:.1f} MB with "
          f"{done} captures, {cleared / 1e6:.1f} MB after Clear ({cleared / max(before, 1):.2f}x before)")
    t.cleared_x = cleared / max(before, 1)
    return (after - before) / done, done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/src/app/vantrel"))
    ap.add_argument("--duration", type=int, default=8, help="seconds per load (at most 15)")
    ap.add_argument("--peer", action="append", default=[])
    ap.add_argument("--memory-requests", type=int, default=20000)
    ap.add_argument("--no-ws", action="store_true",
                    help="Vantrel's loads without a WebSocket client (capture still on)")
    ap.add_argument("--budget", type=int, default=340, help="seconds for the whole run (at most 360)")
    a = ap.parse_args()
    a.duration = max(1, min(a.duration, 15))
    a.budget = min(a.budget, 360)
    started = time.time()
    deadline = started + a.budget - 15  # keep time to stop everything

    def left():
        return deadline - time.time()

    def on_term(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)

    for tool in ("nginx", "wrk", "hey", "openssl"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} not found: run scripts/setup.sh")
    if not os.access(a.bin, os.X_OK):
        raise SystemExit(f"{a.bin} is not an executable; build the vantrel target first")
    kinds = ["vantrel"]
    for peer in a.peer:
        if peer not in ("tinyproxy", "mitmdump", "mitmweb"):
            raise SystemExit(f"unknown peer {peer}")
        if not shutil.which(peer):
            print(f"# peer {peer} not installed, skipped")
            continue
        kinds.append(peer)

    tmp = tempfile.mkdtemp(prefix="vantrel-bench-")
    os.chmod(tmp, 0o755)  # nginx workers drop to an unprivileged user
    nginx = None
    targets = []
    live = []  # everything started, for the final stop
    results = {}
    mem = {}
    try:
        nginx, hp, hsp = start_nginx(tmp)
        nginx_pids = children(nginx.pid)
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"# {time.strftime('%Y-%m-%d %H:%M')}  cores={os.cpu_count()}  load={load}  "
              f"duration={a.duration}s per load")

        # Memory first, each on a fresh process, so earlier loads leave no
        # freed heap behind for the captures to reuse.
        for kind in kinds:
            if kind not in ("vantrel", "mitmweb") or left() < 90:
                continue
            # The store's budget is raised past what the test makes (16,000 x
            # 64 KB is just over the default 1 GiB): evicting the oldest while
            # it runs would count memory freed and reused against fewer records.
            t = make_target(kind, a, tmp, "mem-" + kind, store_bytes=4 << 30)
            live.append(t)
            if t.keeps:
                per, done = memory_test(t, hp, a.memory_requests, min(90, left() - 45))
                if per is not None:
                    mem[t.name] = per
                    mem[t.name + " cleared"] = getattr(t, "cleared_x", None)
                    print(f"memory {t.name}: {per:,.0f} bytes RSS per 64 KB capture ({done} captured)")
            t.stop()
            live.remove(t)
        sys.stdout.flush()

        for kind in kinds:
            t = make_target(kind, a, tmp, "load-" + kind, ws=not a.no_ws)
            targets.append(t)
            live.append(t)
        loads = [
            ("http 1KB c50", lambda port: run_wrk(port, hp, "/1k", 50, a.duration, tmp), False),
            ("http 64KB c50", lambda port: run_wrk(port, hp, "/64k", 50, a.duration, tmp), False),
            ("http 1KB c1", lambda port: run_wrk(port, hp, "/1k", 1, a.duration, tmp), False),
            ("https 1KB c50 keep-alive",
             lambda port: run_hey(port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, True), True),
            ("https 1KB c50 new conns",
             lambda port: run_hey(port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, False), True),
        ]
        print(f"{'load':26} {'target':10} {'req/s':>8} {'ratio':>6} {'p50 ms':>8} {'+p50 ms':>8} "
              f"{'p99 ms':>8} {'cpu us/req':>10} {'x nginx':>8} {'peak RSS MB':>11}")
        for name, fn, tls in loads:
            if left() < a.duration * (1 + len(targets)) + 10:
                print(f"# {name}: skipped, out of time budget")
                continue
            direct = measure(lambda: fn(None), nginx_pids)
            if direct is None:
                print(f"{name:26} {'direct':10} failed")
                continue
            results[(name, "direct")] = direct
            print(f"{name:26} {'direct':10} {direct['rps']:8.0f} {1.0:6.2f} {direct['p50']:8.3f} "
                  f"{'':>8} {direct['p99']:8.3f} {direct['cpu_us_per_req']:10.1f} {'':>8} {'':>11}")
            for t in targets:
                if tls and not t.intercepts:
                    continue
                t.clear()
                for p in t.pids():
                    reset_peak_rss(p)
                r = measure(lambda: fn(t.port), t.pids())
                if r is None:
                    print(f"{name:26} {t.name:10} failed")
                    continue
                r["rss"] = sum(proc_status(p, "VmHWM") for p in t.pids()) / 1e6
                r["ratio"] = r["rps"] / direct["rps"]
                r["cpu_x"] = r["cpu_us_per_req"] / max(direct["cpu_us_per_req"], 1e-9)
                r["added_p50"] = r["p50"] - direct["p50"]
                results[(name, t.name)] = r
                print(f"{name:26} {t.name:10} {r['rps']:8.0f} {r['ratio']:6.3f} {r['p50']:8.3f} "
                      f"{r['added_p50']:8.3f} {r['p99']:8.3f} {r['cpu_us_per_req']:10.1f} "
                      f"{r['cpu_x']:8.1f} {r['rss']:11.1f}")
            sys.stdout.flush()
        v = targets[0]
        print("# vantrel: no WebSocket client (--no-ws)" if a.no_ws else
              f"# vantrel events read by the WebSocket client: {v.events}"
              + ("" if v.sock else " (the WebSocket did not connect)")
            + (" (the server closed the WebSocket)" if v.ws_closed else "")
            + f"; captures stored in the last load: {v.captured()}")

        # The goals, judged on this run.
        def get(load, key):
            r = results.get((load, "vantrel"))
            return None if r is None else r[key]
        goals = [
            ("plain HTTP 1KB c50, ratio to direct", get("http 1KB c50", "ratio"), ">=", GOAL_HTTP_RATIO),
            ("added p50 at 1 connection, ms", get("http 1KB c1", "added_p50"), "<=", GOAL_ADDED_P50_MS),
            ("CPU per request, x nginx (HTTP 1KB c50)", get("http 1KB c50", "cpu_x"), "<=", GOAL_CPU_X_NGINX),
            ("intercepted HTTPS keep-alive, ratio", get("https 1KB c50 keep-alive", "ratio"), ">=",
             GOAL_HTTPS_KA_RATIO),
            ("intercepted HTTPS new conns, ratio", get("https 1KB c50 new conns", "ratio"), ">=",
             GOAL_HTTPS_NEW_RATIO),
            ("bytes RSS per 64 KB capture", mem.get("vantrel"), "<=", GOAL_MEM_BYTES),
            ("RSS after Clear of the captures, x before", mem.get("vantrel cleared"), "<=",
             GOAL_CLEARED_X),
        ]
        print("# goals (vantrel)")
        for label, value, op, goal in goals:
            if value is None:
                print(f"  {label:42} not measured (goal {op} {goal:g})")
                continue
            met = value >= goal if op == ">=" else value <= goal
            print(f"  {label:42} {value:10.3f}  goal {op} {goal:g}  {'met' if met else 'NOT met'}")
        print(f"# total {time.time() - started:.0f} s")
    except KeyboardInterrupt:
        print("# interrupted", file=sys.stderr)
    finally:
        for t in live:
            t.stop()
        stop_proc(nginx, signal.SIGQUIT)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
