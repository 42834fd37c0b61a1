// CPU time per process and thread from /proc (Linux): what each of the
// binary, the load generator and Chromium's processes used over a phase.
import fs from "node:fs";

const TICK = 100; // USER_HZ: /proc's clock ticks per second

// utime + stime of every thread on the machine, keyed "pid/tid".
export function cpuSnapshot() {
  const out = new Map();
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let comm, cmd, tids;
    try {
      comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // gone meanwhile
    }
    // Chromium's zygote children keep the zygote's command line: its renderer
    // is told apart by its threads (renderer() below).
    const type = (cmd.find((a) => a.startsWith("--type=")) ?? "").slice(7);
    for (const tid of tids) {
      try {
        const s = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
        out.set(`${pid}/${tid}`, { pid, comm, type, thread: s.slice(s.indexOf("(") + 1, s.lastIndexOf(")")), seconds: (+f[11] + +f[12]) / TICK });
      } catch {}
    }
  }
  return out;
}

// Seconds of CPU per thread between two snapshots (threads that ended before
// `after` are not in it: take it while the processes of interest still run).
export function cpuDelta(before, after) {
  const out = [];
  for (const [k, a] of after) {
    const d = a.seconds - (before.get(k)?.seconds ?? 0);
    if (d > 0) out.push({ ...a, cpu: d });
  }
  return out;
}

// The page's renderer: the Chromium process with a thread named "Compositor"
// that ran a dedicated worker or the page's script (the one whose main thread
// is busiest).
export function rendererCPU(delta) {
  const byPid = new Map();
  for (const t of delta) if (t.comm === "chromium") (byPid.get(t.pid) ?? byPid.set(t.pid, []).get(t.pid)).push(t);
  let best = null;
  for (const [pid, ts] of byPid) {
    if (!ts.some((t) => t.thread === "Compositor")) continue;
    const main = ts.find((t) => t.thread === "chromium")?.cpu ?? 0;
    const total = ts.reduce((s, t) => s + t.cpu, 0);
    const worker = ts.filter((t) => t.thread === "DedicatedWorker").reduce((s, t) => s + t.cpu, 0);
    if (!best || main > best.main) best = { pid, main, worker, total };
  }
  return best ?? { pid: null, main: 0, worker: 0, total: 0 };
}
