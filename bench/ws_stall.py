#!/usr/bin/env python3
"""Proxy throughput with one WebSocket client that never reads, against none.

Every capture is broadcast to every WebSocket client from the proxy's own
connection. A client that stops reading must not slow the proxy: its queue
fills, it is dropped, and the proxy goes on. This runs the same wrk load
through the proxy in alternating rounds, without and with a stalled client
(a fresh one each round, with a tiny receive window), and prints the ratio.

  python3 bench/ws_stall.py [--bin build/default/src/app/vantrel] [--duration 5] [--rounds 2]

Uses nginx and wrk from scripts/setup.sh and the helpers of compare.py.
Bounded: at most --rounds x 2 loads of --duration seconds (each at most 15).
"""
import argparse
import base64
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def stalled_client(api_port):
    """A WebSocket client that completes the handshake and never reads again."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", api_port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{api_port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = s.recv(1)  # byte by byte: leave every event unread
        if not data:
            raise SystemExit("websocket handshake failed")
        head += data
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise SystemExit(f"websocket refused: {head.splitlines()[0]!r}")
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(compare.ROOT, "build/default/src/app/vantrel"))
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--conns", type=int, default=16)
    a = ap.parse_args()
    a.duration = max(1, min(a.duration, 15))
    a.rounds = max(1, min(a.rounds, 4))
    for tool in ("nginx", "wrk", "openssl"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} not found: run scripts/setup.sh")
    if not os.access(a.bin, os.X_OK):
        raise SystemExit(f"{a.bin} is not an executable; build the vantrel target first")

    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    tmp = tempfile.mkdtemp(prefix="vantrel-wsstall-")
    os.chmod(tmp, 0o755)
    nginx = v = None
    try:
        nginx, http_port, _ = compare.start_nginx(tmp)
        v = compare.Vantrel(a.bin, tmp)  # also keeps one reading client, as the UI does
        compare.run_wrk(v.port, http_port, "/1k", a.conns, 1, tmp)  # warm-up
        free, stalled = [], []
        for r in range(a.rounds):
            v.clear()
            res = compare.run_wrk(v.port, http_port, "/1k", a.conns, a.duration, tmp)
            free.append(res["rps"] if res else 0.0)
            v.clear()
            s = stalled_client(v.api)
            res = compare.run_wrk(v.port, http_port, "/1k", a.conns, a.duration, tmp)
            stalled.append(res["rps"] if res else 0.0)
            s.close()
            print(f"round {r + 1}: no stalled client {free[-1]:.0f} req/s, "
                  f"one stalled client {stalled[-1]:.0f} req/s")
        f, s_ = sum(free) / len(free), sum(stalled) / len(stalled)
        ratio = s_ / f if f else 0.0
        print(f"mean: {f:.0f} vs {s_:.0f} req/s, ratio {ratio:.3f} (goal >= 0.90)")
        print(f"UI client events received: {v.events}")
        return 0 if ratio >= 0.9 else 1
    finally:
        if v:
            v.stop()
        if nginx:
            compare.stop_proc(nginx, signal.SIGQUIT)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
