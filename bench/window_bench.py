#!/usr/bin/env python3
"""Desktop window figures under a virtual X server, with the real embedded UI:

  xvfb-run -a -s "-screen 0 1600x1000x24" \\
      python3 bench/window_bench.py --bin build/default/src/app/vantrel [--runs 3] [--idle 60]

1. start: from starting the process to the page's first API call (the first
   /api/v1 request in the program's log, whose entries carry milliseconds);
2. idle CPU: with --records captures in the store (plain HTTP through the
   proxy to a local server) and the window shown, the CPU time of Vantrel and
   the WebKit processes it started, and of the X server, over --idle seconds,
   while recording and after the proxy is stopped;
3. quit: from Ctrl+Q (xdotool) to the process's exit with the proxy running,
   and the part of it the shutdown hook took ("shutting down" to "shutdown
   complete", which includes the proxy's stop).

Each instance has its own HOME and free ports (tests/e2e/harness.py). Needs
xdotool; installs nothing.
"""
import argparse
import datetime
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

GOAL_START_S = 2.0
GOAL_IDLE_CPU = 0.01
GOAL_QUIT_S = 1.0

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log_entries(v):
    out = []
    for line in v.log_text().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def entry_time(e):
    """The entry's local time "YYYY-MM-DD HH:MM:SS.mmm" as seconds since the epoch."""
    return datetime.datetime.strptime(e["time"], "%Y-%m-%d %H:%M:%S.%f").timestamp()


def first(entries, pred):
    for e in entries:
        if pred(e):
            return e
    return None


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(d))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    return sum(cpu for cpu, _ in cpu_by_process(pids).values())


def cpu_by_process(pids):
    """{(pid, name): (CPU seconds so far, {thread id: context switches})} for the
    processes still there. The switches count wake-ups: a timer ticking at the
    display's rate shows as thousands of them over a minute even when each tick is cheap."""
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            name = head.split("(", 1)[1]
            cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime
        except (OSError, IndexError):
            continue
        switches = {}
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            tasks = []
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/status" % (p, t)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches[t] = switches.get(t, 0) + int(line.split()[1])
            except OSError:
                continue
        out[(p, name)] = (cpu, switches)
    return out


# /proc's names are cut at 15 characters.
PROCESS_LABELS = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess"}


def split_by_name(before, after, seconds):
    """{name: (share of one core, context switches per second)} between two
    cpu_by_process readings."""
    shares = {}
    for key, (c1, w1) in after.items():
        label = PROCESS_LABELS.get(key[1], key[1])
        c0, w0 = before.get(key, (0, {}))
        # Threads that ended in between are missed; new ones count from zero.
        woken = sum(n - w0.get(t, 0) for t, n in w1.items())
        share, rate = shares.get(label, (0, 0))
        shares[label] = (share + (c1 - c0) / seconds, rate + woken / seconds)
    return shares


def xvfb_pid():
    display = os.environ.get("DISPLAY", "")
    r = subprocess.run(["pgrep", "-f", "Xvfb %s " % display], capture_output=True, text=True)
    pids = [int(p) for p in r.stdout.split()]
    return pids[0] if pids else None


def find_window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel$"],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


class Origin:
    """A tiny local origin for the captures."""

    def __init__(self):
        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b'{"ok":true,"pad":"' + b"x" * 400 + b'"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def start_window(binary, extra_config=None):
    os.environ["VANTREL_BIN"] = binary
    cfg = {"log": {"format": "json", "level": "debug"}, "recording": {"auto_start": True}}
    cfg = harness.merge(cfg, extra_config or {})
    env = {"DISPLAY": os.environ["DISPLAY"], "VANTREL_HEADLESS": "0", "NO_AT_BRIDGE": "1"}
    if os.environ.get("VANTREL_UI_DIR"):
        env["VANTREL_UI_DIR"] = os.environ["VANTREL_UI_DIR"]
    v = harness.Vantrel(config=cfg, env=env)
    t0 = time.time()
    v.start()
    return v, t0


def quit_with_ctrl_q(v, wid):
    """Ctrl+Q to the window; returns (seconds to exit, seconds of the shutdown hook, status)."""
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
    q0 = time.time()
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], capture_output=True)
    code = v.wait_exit(30)
    quit_s = time.time() - q0
    entries = log_entries(v)
    down = first(entries, lambda e: e.get("msg") == "shutting down")
    done = first(entries, lambda e: e.get("msg") == "shutdown complete")
    hook = entry_time(done) - entry_time(down) if down and done else float("nan")
    return quit_s, hook, code


def measure_start(binary):
    v, t0 = start_window(binary)
    try:
        api_call = lambda e: "path=/api/v1/" in e.get("msg", "")
        harness.wait_for(lambda: first(log_entries(v), api_call), timeout=30, interval=0.05,
                         what="the page's first API call")
        e = first(log_entries(v), api_call)
        start = entry_time(e) - t0
        # Quit with the proxy running, once the page has settled.
        wid = harness.wait_for(find_window, timeout=30, interval=0.2, what="the window")
        time.sleep(3)
        quit_s, hook, code = quit_with_ctrl_q(v, wid)
        return start, e["msg"].split()[2], quit_s, hook, code
    finally:
        v.stop()
        v.cleanup()


def measure_idle(binary, records, idle, states=("recording", "stopped")):
    origin = Origin()
    v, _ = start_window(binary)
    try:
        harness.wait_for(find_window, timeout=30, interval=0.2, what="the window")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": v.proxy_url}))
        for i in range(records):
            with opener.open("%s/item/%d" % (origin.url, i), timeout=10) as r:
                r.read()

        def stored():
            _, _, raw = harness.http_request("GET", v.api_url + "/api/v1/captures?limit=1")
            body = json.loads(raw)
            return isinstance(body, dict) and body.get("total", 0) >= records
        harness.wait_for(stored, timeout=30, interval=0.2, what="%d captures" % records)

        # Recording (the record button's dot blinks), then with
        # the proxy stopped.
        shares = {}
        for state in states:
            if state == "stopped":
                status = harness.http_request("POST", v.api_url + "/api/v1/proxy/stop")[0]
                if status != 200:
                    raise SystemExit("/api/v1/proxy/stop answered %d" % status)
            time.sleep(5)  # let the page take in the burst and the change
            pids = descendants(v.proc.pid)
            x = xvfb_pid()
            c0, t0 = cpu_by_process(pids + ([x] if x else [])), time.time()
            time.sleep(idle)
            pids = sorted(set(pids) | set(descendants(v.proc.pid)))
            c1, t1 = cpu_by_process(pids + ([x] if x else [])), time.time()
            split = split_by_name(c0, c1, t1 - t0)
            xshare = split.pop("Xvfb", (0.0, 0))[0]
            shares[state] = (sum(c for c, _ in split.values()), xshare, len(pids), split)
        return shares
    finally:
        v.stop()
        v.cleanup()
        origin.server.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/src/app/vantrel"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--records", type=int, default=1000)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--states", default="recording,stopped",
                    help="idle states to measure, in order (recording, stopped)")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("run under xvfb-run -a (no DISPLAY)")

    starts, quits = [], []
    for i in range(a.runs):
        s, path, quit_s, hook, code = measure_start(a.bin)
        starts.append(s)
        quits.append(quit_s - hook)
        print("run %d: start %.2f s to the first API call (%s); Ctrl+Q to exit %.2f s, of which "
              "the shutdown hook %.3f s; exit status %d" % (i + 1, s, path, quit_s, hook, code),
              flush=True)
    shares = measure_idle(a.bin, a.records, a.idle, a.states.split(","))
    for state, (share, x, nproc, split) in shares.items():
        print("idle with %d records, %s, over %.0f s: Vantrel + WebKit (%d processes) %.2f %% of "
              "one core; Xvfb %.2f %%" % (a.records, state, a.idle, nproc, share * 100, x * 100))
        print("  " + ", ".join("%s %.2f %% (%.0f switches/s)" % (name, c * 100, w)
                               for name, (c, w) in sorted(split.items(), key=lambda i: -i[1][0])))
    print()
    if starts:
        worst = max(starts)
        print("goal start <= %.1f s: %s (worst %.2f s)" % (
            GOAL_START_S, "met" if worst <= GOAL_START_S else "MISSED", worst))
    for state, (share, _, _, _) in shares.items():
        print("goal idle <= %.0f %% (%s): %s" % (GOAL_IDLE_CPU * 100, state,
                                                 "met" if share <= GOAL_IDLE_CPU else "MISSED"))
    if quits:
        print("goal quit <= %.1f s + the shutdown hook: %s (worst %.2f s)" % (
            GOAL_QUIT_S, "met" if max(quits) <= GOAL_QUIT_S else "MISSED", max(quits)))


if __name__ == "__main__":
    main()
