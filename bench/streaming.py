#!/usr/bin/env python3
"""Large bodies through the proxy: a download from nginx and an upload to a
local sink, direct and through Vantrel, in one run; then the 1 KB and 64 KB
request rates at 50 connections. Prints time to first byte, throughput and
the proxy's peak memory growth.

  python3 bench/streaming.py [--bin build/default/src/app/vantrel] [--size-mb 1024]
                             [--duration 5]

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
    compare.reset_peak_rss(pid)
    before = rss(pid)
    result = fn()
    return result, (compare.proc_status(pid, "VmHWM") - before) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(compare.ROOT, "build/default/src/app/vantrel"))
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--duration", type=int, default=5)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vantrel-stream-")
    os.chmod(tmp, 0o755)
    nginx = vantrel = None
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
        vantrel, port = start_vantrel(a.bin, tmp)
        proxy = f"http://127.0.0.1:{port}"
        url = f"http://127.0.0.1:{hp}/{name}"
        print(f"# {time.strftime('%Y-%m-%d %H:%M')}  body {a.size_mb} MB, capture on, "
              f"default recording limits, no WebSocket client")
        print(f"{'load':22} {'direct':>12} {'vantrel':>12} {'ratio':>7}  {'peak RSS growth':>15}")
        d_ttfb, d_rate = download(url, None)
        (v_ttfb, v_rate), grow = peak_growth(vantrel.pid, lambda: download(url, proxy))
        print(f"{'download TTFB ms':22} {d_ttfb * 1e3:12.2f} {v_ttfb * 1e3:12.2f} {'':>7}  {grow:12.1f} MB")
        print(f"{'download MB/s':22} {d_rate / 1e6:12.0f} {v_rate / 1e6:12.0f} {v_rate / d_rate:7.2f}")
        d_ttfb, d_rate = upload(path, sink, None)
        (v_ttfb, v_rate), grow = peak_growth(vantrel.pid, lambda: upload(path, sink, proxy))
        print(f"{'upload TTFB ms':22} {d_ttfb * 1e3:12.2f} {v_ttfb * 1e3:12.2f} {'':>7}  {grow:12.1f} MB")
        print(f"{'upload MB/s':22} {d_rate / 1e6:12.0f} {v_rate / 1e6:12.0f} {v_rate / d_rate:7.2f}")
        os.remove(path)
        for label, rel in (("http 1KB c50 req/s", "/1k"), ("http 64KB c50 req/s", "/64k")):
            direct = compare.run_wrk(None, hp, rel, 50, a.duration, tmp)
            via = compare.run_wrk(port, hp, rel, 50, a.duration, tmp)
            if not direct or not via:
                print(f"{label:22} failed")
                continue
            print(f"{label:22} {direct['rps']:12.0f} {via['rps']:12.0f} {via['rps'] / direct['rps']:7.2f}")
    finally:
        if vantrel:
            compare.stop_proc(vantrel)
        if nginx:
            compare.stop_proc(nginx, compare.signal.SIGQUIT)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
