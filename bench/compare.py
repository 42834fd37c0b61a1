#!/usr/bin/env python3
"""Loopback comparison: direct nginx vs Vantrel (and optional peers) in one run.

Every figure is measured in the same run, because absolute numbers on these
machines swing by up to 2x between runs; read the ratios.

  python3 bench/compare.py [--bin build/default/src/app/vantrel] [--duration 8]
                           [--peer tinyproxy] [--peer mitmdump] [--peer mitmweb]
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
            total += int(parts[11]) + int(parts[12])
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


def children(pid):
    out = [pid]
    try:
        res = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
        for c in res.stdout.split():
            out += children(int(c))
    except OSError:
        pass
    return out


# ---------------------------------------------------------------- upstream
def start_nginx(tmp):
    d = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(d, "www"))
    with open(os.path.join(d, "www", "1k"), "wb") as f:
        f.write(b"a" * 1024)
    with open(os.path.join(d, "www", "64k"), "wb") as f:
        f.write(b"b" * 65536)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    http_port, https_port = free_port(), free_port()
    conf = f"""
worker_processes 2;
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
        raise SystemExit("nginx did not start")
    return p, http_port, https_port


# ---------------------------------------------------------------- targets
class Target:
    name = ""
    intercepts = True
    proc = None

    def pids(self):
        return children(self.proc.pid) if self.proc else []

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Vantrel(Target):
    def __init__(self, binary, tmp):
        self.name = "vantrel"
        home = os.path.join(tmp, "vhome")
        os.makedirs(os.path.join(home, ".vantrel"))
        self.port, self.api = free_port(), free_port()
        cfg = {"proxy_port": self.port, "api_port": self.api,
               "ssl": {"enabled": True, "include_hosts": ["*"], "exclude_hosts": []},
               "log": {"level": "info", "console": False}}
        with open(os.path.join(home, ".vantrel", "config.json"), "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, HOME=home, VANTREL_HEADLESS="1", LOG_LEVEL="info")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "Vantrel UI:" not in line or not wait_port(self.port):
            raise SystemExit("vantrel did not start: " + line)
        self.events = 0
        self.ws = threading.Thread(target=self._read_events, daemon=True)
        self.ws.start()

    def _read_events(self):
        # One WebSocket client that reads every event, as the UI would.
        s = socket.create_connection(("127.0.0.1", self.api))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.api}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        while True:
            try:
                data = s.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            self.events += data.count(b'"type"')


class Tinyproxy(Target):
    intercepts = False

    def __init__(self, tmp):
        self.name = "tinyproxy"
        self.port = free_port()
        conf = os.path.join(tmp, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nMaxClients 1000\nLogLevel Critical\n"
                    "ConnectPort 0\nAllow 127.0.0.1\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)


class Mitm(Target):
    def __init__(self, tool, tmp):
        self.name = tool
        self.port = free_port()
        args = [tool, "--listen-host", "127.0.0.1", "-p", str(self.port), "--ssl-insecure",
                "--set", f"confdir={tmp}/mitm-{tool}"]
        if tool == "mitmweb":
            args += ["--no-web-open-browser", "--web-port", str(free_port())]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, 30)


# ---------------------------------------------------------------- loads
def parse_secs(v, unit):
    v = float(v)
    return v * {"us": 1e-3, "ms": 1.0, "s": 1000.0}[unit]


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
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = dict(re.findall(r"\s(50|99)%\s+([\d.]+\w+)", out))
    def ms(t):
        m = re.match(r"([\d.]+)(us|ms|s)", t)
        return parse_secs(m.group(1), m.group(2))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        total -= int(bad.group(1))
        print(f"# warning: {bad.group(1)} non-2xx answers", file=sys.stderr)
    return {"rps": rps, "p50": ms(lat["50"]), "p99": ms(lat["99"]), "requests": total}


def run_hey(proxy_port, url, conns, duration, keepalive):
    args = ["hey", "-z", f"{duration}s", "-c", str(conns), "-disable-compression"]
    if not keepalive:
        args.append("-disable-keepalive")
    if proxy_port:
        args += ["-x", f"http://127.0.0.1:{proxy_port}"]
    args.append(url)
    out = subprocess.run(args, capture_output=True, text=True, timeout=duration + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = float(re.search(r"50% in ([\d.]+) secs", out).group(1)) * 1000
    p99 = float(re.search(r"99% in ([\d.]+) secs", out).group(1)) * 1000
    codes = re.findall(r"\[(\d+)\]\s+(\d+) responses", out)
    ok = sum(int(n) for c, n in codes if c == "200")
    return {"rps": rps, "p50": p50, "p99": p99, "requests": ok}


def measure(fn, pids):
    before = proc_cpu_us(pids)
    res = fn()
    res["cpu_us_per_req"] = (proc_cpu_us(pids) - before) / max(res["requests"], 1)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/src/app/vantrel"))
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--peer", action="append", default=[])
    ap.add_argument("--memory-requests", type=int, default=20000)
    a = ap.parse_args()
    a.duration = min(a.duration, 15)
    tmp = tempfile.mkdtemp(prefix="vantrel-bench-")
    os.chmod(tmp, 0o755)  # nginx workers drop to an unprivileged user
    nginx, hp, hsp = start_nginx(tmp)
    nginx_pids = children(nginx.pid)
    targets = []
    try:
        targets.append(Vantrel(a.bin, tmp))
        for peer in a.peer:
            if not shutil.which(peer):
                print(f"# peer {peer} not installed, skipped")
                continue
            targets.append(Tinyproxy(tmp) if peer == "tinyproxy" else Mitm(peer, tmp))
        loads = [
            ("http 1KB c50", lambda port: run_wrk(port, hp, "/1k", 50, a.duration, tmp), False),
            ("http 64KB c50", lambda port: run_wrk(port, hp, "/64k", 50, a.duration, tmp), False),
            ("http 1KB c1", lambda port: run_wrk(port, hp, "/1k", 1, a.duration, tmp), False),
            ("https 1KB c50 keep-alive",
             lambda port: run_hey(port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, True), True),
            ("https 1KB c50 new conns",
             lambda port: run_hey(port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, False), True),
        ]
        print(f"# {time.strftime('%Y-%m-%d %H:%M')}  cores={os.cpu_count()}  duration={a.duration}s per load")
        print(f"{'load':28} {'target':10} {'req/s':>9} {'ratio':>6} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'cpu us/req':>10} {'x nginx cpu':>11} {'peak RSS MB':>11}")
        for name, fn, tls in loads:
            direct = measure(lambda: fn(None), nginx_pids)
            print(f"{name:28} {'direct':10} {direct['rps']:9.0f} {1.0:6.2f} {direct['p50']:8.3f} "
                  f"{direct['p99']:8.3f} {direct['cpu_us_per_req']:10.1f} {'':>11} {'':>11}")
            for t in targets:
                if tls and not t.intercepts:
                    continue
                r = measure(lambda: fn(t.port), t.pids())
                rss = max(proc_status(p, "VmHWM") for p in t.pids()) / 1e6
                print(f"{name:28} {t.name:10} {r['rps']:9.0f} {r['rps'] / direct['rps']:6.3f} "
                      f"{r['p50']:8.3f} {r['p99']:8.3f} {r['cpu_us_per_req']:10.1f} "
                      f"{r['cpu_us_per_req'] / max(direct['cpu_us_per_req'], 1e-9):11.1f} {rss:11.1f}")
            sys.stdout.flush()
        # Memory: RSS growth per captured 64 KB exchange.
        for t in targets:
            if t.name != "vantrel" and not t.name.startswith("mitm"):
                continue
            pid = t.proc.pid
            before = proc_status(pid, "VmRSS")
            subprocess.run(["hey", "-n", str(a.memory_requests), "-c", "20", "-disable-compression",
                            "-x", f"http://127.0.0.1:{t.port}", f"http://127.0.0.1:{hp}/64k"],
                           capture_output=True, timeout=300)
            time.sleep(0.5)
            after = proc_status(pid, "VmRSS")
            print(f"memory {t.name}: {(after - before) / a.memory_requests:,.0f} bytes RSS per 64 KB capture "
                  f"({a.memory_requests} requests)")
        if targets and isinstance(targets[0], Vantrel):
            print(f"# vantrel events read by the WebSocket client: {targets[0].events}")
    finally:
        for t in targets:
            t.stop()
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
