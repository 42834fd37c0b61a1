#!/usr/bin/env python3
"""Before/after of two Vantrel builds in one run: the same loads through each,
alternating, with the proxy process's CPU time per request beside the rate.

  python3 bench/ab.py --a /tmp/vantrel-before --b build/default/src/app/vantrel
                      [--rounds 2] [--duration 5] [--load 1k,64k,1k-c1,https,https-new] [--ws]

On a shared machine request rates swing between runs, and even between
neighbouring loads; CPU microseconds per request of the proxy process are the
steadier figure, and alternating A and B within each round spreads the noise
over both. nginx's own CPU per request (direct, same load) is printed for
reference, and the proxy's minor page faults per request beside its CPU. Uses nginx, wrk and hey (scripts/setup.sh); capture is on, as in
compare.py; --ws connects one WebSocket client that reads every event to
each build (without it none is connected).
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (nginx, wrk, hey and process helpers)


def minor_faults(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                total += int(f.read().rsplit(")", 1)[1].split()[7])
        except OSError:
            pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--a", required=True, help="the 'before' binary")
    ap.add_argument("--b", required=True, help="the 'after' binary")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--load", default="1k,64k,1k-c1")
    ap.add_argument("--ws", action="store_true", help="one WebSocket client reading events")
    a = ap.parse_args()
    a.duration = max(1, min(a.duration, 15))

    def on_term(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)

    tmp = tempfile.mkdtemp(prefix="vantrel-ab-")
    os.chmod(tmp, 0o755)
    nginx = None
    targets = {}
    try:
        nginx, hp, hsp = compare.start_nginx(tmp)
        nginx_pids = compare.children(nginx.pid)
        for name, binary in (("A", a.a), ("B", a.b)):
            t = compare.Vantrel(binary, tmp, "ab-" + name, ws=a.ws)
            targets[name] = t
        loads = {
            "1k": ("http 1KB c50", lambda port: compare.run_wrk(port, hp, "/1k", 50, a.duration, tmp)),
            "64k": ("http 64KB c50", lambda port: compare.run_wrk(port, hp, "/64k", 50, a.duration, tmp)),
            "1k-c1": ("http 1KB c1", lambda port: compare.run_wrk(port, hp, "/1k", 1, a.duration, tmp)),
            "https": ("https 1KB c50 keep-alive", lambda port: compare.run_hey(
                port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, True)),
            "https-new": ("https 1KB c50 new conns", lambda port: compare.run_hey(
                port, f"https://127.0.0.1:{hsp}/1k", 50, a.duration, False)),
        }
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"# {time.strftime('%Y-%m-%d %H:%M')} load={load} A={a.a} B={a.b} "
              f"ws={'on' if a.ws else 'off'}")
        print(f"{'load':26} {'round':>5} {'target':6} {'req/s':>8} {'ratio':>6} {'p50 ms':>8} "
              f"{'cpu us/req':>10} {'faults/req':>8}")
        for key in a.load.split(","):
            name, fn = loads[key]
            for rnd in range(a.rounds):
                direct = compare.measure(lambda: fn(None), nginx_pids)
                if direct is None:
                    continue
                print(f"{name:26} {rnd:5} {'direct':6} {direct['rps']:8.0f} {1.0:6.2f} "
                      f"{direct['p50']:8.3f} {direct['cpu_us_per_req']:10.1f}")
                order = ("A", "B") if rnd % 2 == 0 else ("B", "A")
                for tn in order:
                    t = targets[tn]
                    t.clear()
                    f0 = minor_faults(t.pids())
                    r = compare.measure(lambda: fn(t.port), t.pids())
                    if r is None:
                        print(f"{name:26} {rnd:5} {tn:6} failed")
                        continue
                    faults = (minor_faults(t.pids()) - f0) / max(r["requests"], 1)
                    print(f"{name:26} {rnd:5} {tn:6} {r['rps']:8.0f} {r['rps'] / direct['rps']:6.3f} "
                          f"{r['p50']:8.3f} {r['cpu_us_per_req']:10.1f} {faults:8.1f}")
                sys.stdout.flush()
    except KeyboardInterrupt:
        print("# interrupted", file=sys.stderr)
    finally:
        for t in targets.values():
            t.stop()
        compare.stop_proc(nginx, signal.SIGQUIT)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
