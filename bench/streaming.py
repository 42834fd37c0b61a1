#!/usr/bin/env python3
"""Large bodies through the proxy: a download from nginx and an upload to a
local sink, direct and through Vantrel, in one run; then the 1 KB and 64 KB
request rates at 50 connections. Prints time to first byte, throughput and
the proxy's peak memory growth.

  python3 bench/streaming.py [--bin build/default/src/app/vantrel [--bin other]]
                             [--size-mb 1024] [--duration 5] [--rounds 1] [--no-rates]

With two or more --bin the builds run side by side (one process each) and
take turns after the same direct run in every round: on a shared machine
only figures from one round compare. "cpu s/GB" is the proxy's own CPU time
(user + system) per GiB moved, which moves far less with the machine's load
than the rates do.

Uses nginx, wrk and curl (scripts/setup.sh). Capture stays on with the
default recording limits; no WebSocket client is connected.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (nginx, wrk and process helpers)


class Sink:
    """Accepts uploads: reads the head and the body (Content-Length or
    chunked, thrown away), notes when the first body byte came, answers 200."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.first_body = None
        self.received = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?i)content-length:\s*(\d+)", head)
        chunked = re.search(rb"(?i)transfer-encoding:\s*chunked", head) is not None
        if rb"100-continue" in head.lower():
            c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        total = 0
        if rest:
            self.first_body = self.first_body or time.monotonic()
        total += len(rest)
        tail = rest[-5:]
        want = int(m.group(1)) if m else None
        while (want is not None and total < want) or (chunked and not tail.endswith(b"0\r\n\r\n")):
            n = c.recv_into(buf)
            if n == 0:
                break
            if self.first_body is None:
                self.first_body = time.monotonic()
            total += n
            tail = (tail + bytes(view[max(0, n - 5):n]))[-5:]
        self.received = total
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        c.close()


def start_vantrel(binary, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, ".vantrel"))
    port, api = compare.free_port(), compare.free_port()
    cfg = {"proxy_port": port, "api_port": api, "recording": {"auto_start": True},
           "log": {"level": "info", "console": False}}
    with open(os.path.join(home, ".vantrel", "config.json"), "w") as f:
        json.dump(cfg, f)
    env = dict(os.environ, HOME=home, VANTREL_HEADLESS="1", LOG_LEVEL="info")
    env.pop("DISPLAY", None)
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not compare.wait_port(port, 30):
        compare.stop_proc(p)
        raise SystemExit("vantrel did not start")
    return p, port


def curl(args):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "300"] + args,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout


def rss(pid):
    return compare.proc_status(pid, "VmRSS") or 0


def download(url, proxy):
    args = ["-w", "%{time_starttransfer} %{time_total} %{size_download}", url]
    if proxy:
        args = ["-x", proxy] + args
    ttfb, total, size = curl(args).split()
    return float(ttfb), float(size) / float(total)


def upload(path, sink, proxy):
    size = os.path.getsize(path)
    sink.first_body = None
    args = ["-X", "POST", "-T", path, "-H", "Expect:", f"http://127.0.0.1:{sink.port}/up"]
    if proxy:
        args = ["-x", proxy] + args
    start = time.monotonic()
    curl(args)
    total = time.monotonic() - start
    return sink.first_body - start, size / total


def peak_growth(pid, fn):
    """fn's result, the peak RSS growth during it (MB) and the CPU the
    process spent on it (seconds)."""
    compare.reset_peak_rss(pid)
    before = rss(pid)
    cpu = compare.proc_cpu_us([pid])
    result = fn()
    cpu = (compare.proc_cpu_us([pid]) - cpu) / 1e6
    return result, (compare.proc_status(pid, "VmHWM") - before) / 1e6, cpu


def load_avg():
    return f"{os.getloadavg()[0]:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append",
                    help="the program to measure; give it again to compare builds, which "
                         "then take turns within each round (default: build/default)")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=1,
                    help="large-body rounds (direct, then each build), to see the spread")
    ap.add_argument("--no-rates", action="store_true", help="skip the 1 KB / 64 KB request rates")
    a = ap.parse_args()
    bins = a.bin or [os.path.join(compare.ROOT, "build/default/src/app/vantrel")]
    tmp = tempfile.mkdtemp(prefix="vantrel-stream-")
    os.chmod(tmp, 0o755)
    nginx = None
    procs = []
    try:
        nginx, hp, _ = compare.start_nginx(tmp)
        name = f"{a.size_mb}m"
        path = os.path.join(tmp, "nginx", "www", name)
        block = b"v" * (1 << 20)
        with open(path, "wb") as f:
            for _ in range(a.size_mb):
                f.write(block)
        os.chmod(path, 0o644)
        sink = Sink()
        for i, b in enumerate(bins):
            d = os.path.join(tmp, f"v{i}")
            os.makedirs(d)
            procs.append(start_vantrel(b, d))
        url = f"http://127.0.0.1:{hp}/{name}"
        label = {i: (f"vantrel#{i}" if len(bins) > 1 else "vantrel") for i in range(len(bins))}
        print(f"# {time.strftime('%Y-%m-%d %H:%M')}  body {a.size_mb} MB, capture on, "
              f"default recording limits, no WebSocket client")
        for i, b in enumerate(bins):
            if len(bins) > 1:
                print(f"# {label[i]} = {b}")
        print(f"{'round load':10} {'dir':4} {'target':10} {'TTFB ms':>8} {'MB/s':>7} {'ratio':>6} "
              f"{'RSS+ MB':>8} {'cpu s/GB':>8}")
        gb = a.size_mb / 1024
        for r in range(a.rounds):
            for kind in ("down", "up"):
                run = (lambda px: download(url, px)) if kind == "down" else \
                      (lambda px: upload(path, sink, px))
                la = load_avg()
                d_ttfb, d_rate = run(None)
                print(f"{r + 1:2d} {la:>7} {kind:4} {'direct':10} {d_ttfb * 1e3:8.2f} "
                      f"{d_rate / 1e6:7.0f} {1:6.2f}")
                order = list(range(len(bins)))
                if r % 2:
                    order.reverse()  # neither build always runs right after direct
                for i in order:
                    p, port = procs[i]
                    (ttfb, rate), grow, cpu = peak_growth(p.pid, lambda: run(f"http://127.0.0.1:{port}"))
                    print(f"{r + 1:2d} {load_avg():>7} {kind:4} {label[i]:10} {ttfb * 1e3:8.2f} "
                          f"{rate / 1e6:7.0f} {rate / d_rate:6.2f} {grow:8.1f} {cpu / gb:8.2f}")
        os.remove(path)
        if a.no_rates:
            return
        for label_, rel in (("http 1KB c50 req/s", "/1k"), ("http 64KB c50 req/s", "/64k")):
            direct = compare.run_wrk(None, hp, rel, 50, a.duration, tmp)
            for i, (p, port) in enumerate(procs):
                via = compare.run_wrk(port, hp, rel, 50, a.duration, tmp)
                if not direct or not via:
                    print(f"{label_:22} failed")
                    continue
                print(f"{label_:22} {label[i]:10} {direct['rps']:9.0f} {via['rps']:9.0f} "
                      f"{via['rps'] / direct['rps']:6.2f}  (load {load_avg()})")
    finally:
        for p, _ in procs:
            compare.stop_proc(p)
        if nginx:
            compare.stop_proc(nginx, compare.signal.SIGQUIT)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
