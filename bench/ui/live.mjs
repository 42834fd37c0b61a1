// The live phase the UI benchmarks share: captures arrive through the proxy at
// `rate` per second (hey, 16 connections) for `seconds` while the wheel
// scrolls the list up and down; returns the page's frame times and long tasks
// and the CPU the page's renderer (main thread, live worker) used meanwhile.
import { execFile } from "node:child_process";
import os from "node:os";
import { cpuDelta, cpuSnapshot, rendererCPU } from "./cpu.mjs";

const run = (cmd, args) => new Promise((res, rej) => execFile(cmd, args, { maxBuffer: 1 << 26 }, (e, out) => (e ? rej(e) : res(out))));

export async function liveLoad(page, proxy, target, body, rate, seconds, { threads = false } = {}) {
  await page.evaluate(() => {
    window.__frames = [];
    window.__liveLong = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__liveObserver = new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__liveLong.push(e.duration)));
    window.__liveObserver.observe({ type: "longtask", buffered: false });
    window.__rows0 = document.querySelectorAll("[data-testid=request-list] .row").length;
  });
  const load0 = os.loadavg()[0];
  const before = cpuSnapshot();
  const t0 = Date.now();
  const load = run("hey", ["-z", `${seconds}s`, "-q", String(Math.ceil(rate / 16)), "-c", "16", "-x", proxy, "-m", "POST", "-d", body, target]);
  let stop = false;
  const scroll = (async () => {
    for (let i = 0; !stop; i++) {
      await page.mouse.move(150, 400);
      await page.mouse.wheel(0, i % 8 < 4 ? -600 : 600);
      await page.waitForTimeout(250);
    }
  })();
  // hey's threads are gone once it exits: the last snapshot is taken before.
  let after = cpuSnapshot();
  const sampler = setInterval(() => (after = cpuSnapshot()), 500);
  const out = await load;
  clearInterval(sampler);
  const wall = (Date.now() - t0) / 1000;
  stop = true;
  await scroll;
  const arrived = Number(/\[200\]\s+(\d+) responses/.exec(out)?.[1] ?? 0);
  const live = await page.evaluate(() => {
    window.__liveObserver.disconnect();
    const f = window.__frames.slice(1).sort((a, b) => a - b);
    return {
      frames: f.length, p95: f[Math.floor(f.length * 0.95)] ?? 0, over20: f.filter((x) => x > 20).length / Math.max(1, f.length),
      maxLong: Math.max(0, ...window.__liveLong), longTasks: window.__liveLong.length,
    };
  });
  const delta = cpuDelta(before, after);
  const r = rendererCPU(delta);
  const sum = (comm) => delta.filter((t) => t.comm === comm).reduce((s, t) => s + t.cpu, 0);
  return {
    wall, arrived, frames: live.frames, p95: +live.p95.toFixed(1), over20: +(100 * live.over20).toFixed(1),
    maxLong: Math.round(live.maxLong), longTasks: live.longTasks,
    mainCPU: +r.main.toFixed(2), workerCPU: +r.worker.toFixed(2), rendererCPU: +r.total.toFixed(2),
    chromiumCPU: +sum("chromium").toFixed(2), vantrelCPU: +sum("vantrel").toFixed(2),
    load: [load0, os.loadavg()[0]],
    ...(threads ? { threads: delta } : {}),
  };
}
