#!/usr/bin/env python3
"""HTTP/2 through the intercepting proxy: h2load (-c 10 -m 10, 1 KB bodies)
against nginx serving TLS + h2 directly and through Vantrel.

h2load has no proxy support. connect_shim.c (built here with cc, loaded
with LD_PRELOAD) turns its connects to nginx into connects to Vantrel plus a
CONNECT, so h2load's TLS and h2 go straight to Vantrel's interception with
no process in between. For comparison the older harness runs too: a relay
(socat, a forked process per connection, else a Python one) in front of
nginx alone and in front of Vantrel; it costs CPU the two cores would give
h2load and nginx, so it understates the proxy. Prints requests per second
and the ratios, measured in one run, with the load average.

  python3 bench/h2load.py [--bin build/default/src/app/vantrel] [-n 20000] [--no-relay] [--no-ws]

Uses nginx, h2load (nghttp2-client), cc and socat, from scripts/setup.sh.
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def nginx_h2(tmp):
    d = os.path.join(tmp, "nginx")
    os.makedirs(d)
    os.chmod(tmp, 0o755)
    os.chmod(d, 0o755)
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    with open(os.path.join(d, "1k.bin"), "wb") as f:
        f.write(b"x" * 1024)
    port = compare.free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
pid {d}/nginx.pid; error_log {d}/error.log; worker_processes 1; daemon off;
events {{ worker_connections 1024; }}
http {{
  # nginx ends a connection after 1,000 requests by default, and h2load
  # does not reconnect: the rest of its requests would fail.
  keepalive_requests 10000000;
  access_log off; client_body_temp_path {d}/b; proxy_temp_path {d}/p;
  fastcgi_temp_path {d}/f; uwsgi_temp_path {d}/u; scgi_temp_path {d}/s;
  server {{ listen 127.0.0.1:{port} ssl http2; ssl_certificate {cert};
           ssl_certificate_key {key}; root {d}; }}
}}
""")
    p = subprocess.Popen(["nginx", "-p", d, "-c", conf], stderr=subprocess.DEVNULL)
    compare.wait_port(port)
    return p, port, cert


class Relay:
    """Pipes each connection to target, after a CONNECT when connect_to is set."""

    def __init__(self, target_port, connect_to=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.target_port, self.connect_to = target_port, connect_to
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        up = socket.create_connection(("127.0.0.1", self.target_port))
        for s in (c, up):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.connect_to:
            up.sendall(f"CONNECT {self.connect_to} HTTP/1.1\r\nHost: {self.connect_to}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += up.recv(1)

        def pipe(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(up, c), daemon=True).start()
        pipe(c, up)


class Socat:
    """The same relay as socat: TCP to the target, or a CONNECT through the proxy."""

    def __init__(self, target_port, connect_to=None, proxy_port=None):
        self.port = compare.free_port()
        listen = f"TCP-LISTEN:{self.port},bind=127.0.0.1,fork,reuseaddr,nodelay"
        if connect_to:
            host, tport = connect_to.rsplit(":", 1)
            to = f"PROXY:127.0.0.1:{host}:{tport},proxyport={proxy_port},nodelay"
        else:
            to = f"TCP:127.0.0.1:{target_port},nodelay"
        self.proc = subprocess.Popen(["socat", listen, to], stderr=subprocess.DEVNULL)
        compare.wait_port(self.port)

    def stop(self):
        compare.stop_proc(self.proc)


def relays(nginx_port, vantrel_port):
    if shutil.which("socat"):
        return (Socat(nginx_port), Socat(None, f"localhost:{nginx_port}", vantrel_port), "socat")
    return (Relay(nginx_port), Relay(vantrel_port, connect_to=f"localhost:{nginx_port}"),
            "python")


def build_shim(tmp):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "connect_shim.c")
    so = os.path.join(tmp, "connect_shim.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, src, "-ldl"], check=True)
    return so


def shim_env(so, nginx_port, proxy_port):
    return dict(os.environ, LD_PRELOAD=so, VANTREL_SHIM_PORT=str(nginx_port),
                VANTREL_SHIM_PROXY=str(proxy_port), VANTREL_SHIM_CONNECT=f"localhost:{nginx_port}")


def h2load(port, n, env=None):
    """req/s, requests that succeeded, the protocol, and the CPU time per
    request (µs) of h2load and of every process in CPU_PIDS, which
    does not depend on how busy the shared machine is."""
    pids = {k: compare.children(p) for k, p in CPU_PIDS.items()}
    before = {k: compare.proc_cpu_us(p) for k, p in pids.items()}
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(["h2load", "-n", str(n), "-c", "10", "-m", "10",
                          f"https://localhost:{port}/1k.bin"],
                         capture_output=True, text=True, timeout=600, env=env).stdout
    rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    ok = re.search(r"(\d+) succeeded", out).group(1)
    proto = re.search(r"Application protocol: (\S+)", out)
    if ORIGIN and ORIGIN[0].poll() is not None:
        # Seen on the shared machine: another job's clean-up ended every nginx.
        raise SystemExit(f"nginx ended during the run (exit {ORIGIN[0].returncode}); run again")
    ru2 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = {k: (compare.proc_cpu_us(p) - before[k]) / n for k, p in pids.items()}
    cpu["h2load"] = (ru2.ru_utime + ru2.ru_stime - ru.ru_utime - ru.ru_stime) * 1e6 / n
    return rps, int(ok), proto.group(1) if proto else "?", cpu


CPU_PIDS = {}
ORIGIN = []  # the nginx process, checked after every run


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--bin", default="build/default/src/app/vantrel")
    a.add_argument("-n", type=int, default=20000)
    a.add_argument("--no-relay", action="store_true", help="skip the relay rows")
    a.add_argument("--no-ws", action="store_true",
                   help="no WebSocket client: nothing reads the UI's events, so none are encoded")
    args = a.parse_args()
    tmp = tempfile.mkdtemp(prefix="vantrel-h2load-")
    ng, port, _ = nginx_h2(tmp)
    v = compare.Vantrel(os.path.abspath(args.bin), tmp, ws=not args.no_ws)
    relay = through = None
    try:
        CPU_PIDS.update(nginx=ng.pid, vantrel=v.proc.pid)
        ORIGIN.append(ng)
        env = shim_env(build_shim(tmp), port, v.port)
        h2load(port, 200, env)  # warm: leaf certificate, pools
        print(f"load average {os.getloadavg()[0]:.2f}")
        rows = [("direct", h2load(port, args.n)), ("vantrel", h2load(port, args.n, env))]
        if not args.no_relay:
            relay, through, kind = relays(port, v.port)
            rows += [(f"{kind} only", h2load(relay.port, args.n)),
                     (f"{kind}+vantrel", h2load(through.port, args.n))]
        rows.append(("direct", h2load(port, args.n)))
        print("                    req/s   ok      CPU µs per request")
        for name, (rps, ok, proto, cpu) in rows:
            per = "  ".join(f"{k} {v:4.0f}" for k, v in cpu.items())
            print(f"{name:14s} {rps:9.0f}  {ok:6d} {proto}  {per}")
        d = (rows[0][1][0] + rows[-1][1][0]) / 2
        print(f"load average {os.getloadavg()[0]:.2f}; WebSocket events read: "
              f"{v.events if not args.no_ws else 'none (--no-ws)'}; ratios to direct (mean of first and last):")
        for name, (rps, _, _, _) in rows[1:-1]:
            print(f"  {name:14s} {rps / d:.2f}")
    finally:
        for r in (relay, through):
            if hasattr(r, "stop"):
                r.stop()
        v.stop()
        compare.stop_proc(ng)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
