// Two or more builds of the UI compared in one run, against one binary and one
// store: the start-up figures (first contentful paint, the first 1,000 records
// listed), the live phase (--live <seconds>: frames, long tasks and the
// renderer's CPU while captures arrive, as in ui_bench.mjs) and the large JSON
// body, the builds taking turns (A B, B A, ...) so
// that a change in the machine's load falls on all of them alike. Each sample
// is a fresh browser, as in ui_bench.mjs. Prints a line per sample and the
// medians per build as JSON.
//
//   node bench/ui/ab.mjs [--held 100000] [--rounds 3] [--no-load] [--scroll 40] [--live 10 [--rate 1000]] [--no-body] name=<dist> ...
//
// --scroll N: N turns of the wheel (600 px up or down, 4 each way, 250 ms
// apart, as in the live phase) over the list with nothing arriving; prints the
// CPU the page's main thread used per turn (from /proc: no tracing overhead).
//
// The binary serves one folder per request (VANTREL_UI_DIR), so each build is
// copied into that folder before its turn.
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { browser, upstream, Vantrel } from "../../tests/ui/harness.mjs";
import { installAfterPaint, showBigBody } from "./big_body.mjs";
import { cpuDelta, cpuSnapshot, rendererCPU } from "./cpu.mjs";
import { liveLoad } from "./live.mjs";

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : def;
};
const held = opt("held", 100000);
const rounds = opt("rounds", 3);
const liveSeconds = opt("live", 0);
const wheels = opt("scroll", 0);
const rate = opt("rate", 1000);
const builds = argv.filter((a) => a.includes("=") && !a.startsWith("--")).map((a) => {
  const [name, dir] = a.split("=");
  return { name, dir: path.resolve(dir) };
});
if (builds.length === 0) throw new Error("usage: ab.mjs [--held N] [--rounds N] name=<dist> ...");
const run = (cmd, args) => new Promise((res, rej) => execFile(cmd, args, { maxBuffer: 1 << 26 }, (e, out) => (e ? rej(e) : res(out))));
const served = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-ab-"));
const use = (b) => {
  for (const f of fs.readdirSync(served)) fs.rmSync(path.join(served, f), { recursive: true, force: true });
  fs.cpSync(b.dir, served, { recursive: true });
};
const order = (r) => (r % 2 === 0 ? builds : [...builds].reverse());
const samples = Object.fromEntries(builds.map((b) => [b.name, {}]));
const note = (b, key, v) => ((samples[b.name][key] ??= []).push(v), v);
const load = () => +os.loadavg()[0].toFixed(2);
const up = await upstream();

if (!argv.includes("--no-load") || liveSeconds || wheels) {
  const v = await new Vantrel({ recording: { auto_start: true } }).start({ VANTREL_UI_DIR: served });
  const body = "x".repeat(2400);
  const target = `${up.url}/bench?pad=xxxxxxxxxx`;
  await run("hey", ["-n", String(held), "-c", "32", "-x", v.proxy, "-m", "POST", "-d", body, target]);
  for (let r = 0; r < rounds && !argv.includes("--no-load"); r++)
    for (const b of order(r)) {
      use(b);
      const br = await browser();
      const page = await br.ctx.newPage();
      const t0 = Date.now();
      await page.goto(v.url + "/");
      await page.getByTestId("mode-list").click();
      await page.locator("[data-testid=request-list] .row").first().waitFor({ timeout: 60000 });
      const listed = Date.now() - t0;
      const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null);
      console.log(JSON.stringify({ build: b.name, fcp: note(b, "fcp", Math.round(fcp)), listed: note(b, "listed", listed), load: load() }));
      await br.close();
    }
  for (let r = 0; r < rounds && wheels; r++)
    for (const b of order(r)) {
      use(b);
      const br = await browser();
      const page = await br.ctx.newPage();
      await page.goto(v.url + "/");
      await page.getByTestId("mode-list").click();
      await page.locator("[data-testid=request-list] .row").first().waitFor({ timeout: 60000 });
      await page.waitForTimeout(3000); // the first page's bodies are read when the page is quiet
      await page.mouse.move(150, 400);
      const before = cpuSnapshot();
      for (let i = 0; i < wheels; i++) {
        await page.mouse.wheel(0, i % 8 < 4 ? -600 : 600);
        await page.waitForTimeout(250);
      }
      const main = rendererCPU(cpuDelta(before, cpuSnapshot())).main;
      console.log(JSON.stringify({ build: b.name, mainMsPerWheel: note(b, "scrollMainMsPerWheel", +((1000 * main) / wheels).toFixed(2)), load: load() }));
      await br.close();
    }
  // The live phase on the list, each build with a fresh browser: the page
  // holds the newest 1,000 and what arrives meanwhile.
  for (let r = 0; r < rounds && liveSeconds; r++)
    for (const b of order(r)) {
      use(b);
      const br = await browser();
      const page = await br.ctx.newPage();
      await page.goto(v.url + "/");
      await page.getByTestId("mode-list").click();
      await page.locator("[data-testid=request-list] .row").first().waitFor({ timeout: 60000 });
      await page.waitForTimeout(1500);
      const x = await liveLoad(page, v.proxy, target, body, rate, liveSeconds);
      console.log(JSON.stringify({
        build: b.name, p95: note(b, "liveP95", x.p95), over20: note(b, "liveOver20", x.over20), maxLong: note(b, "liveMaxLong", x.maxLong),
        longTasks: x.longTasks, arrived: x.arrived,
        // CPU seconds per 1,000 records arrived: the load's swings in arrival rate fall out
        mainPer1k: note(b, "mainCPUPer1k", +((1000 * x.mainCPU) / Math.max(1, x.arrived)).toFixed(3)),
        workerPer1k: note(b, "workerCPUPer1k", +((1000 * x.workerCPU) / Math.max(1, x.arrived)).toFixed(3)),
        rendererPer1k: note(b, "rendererCPUPer1k", +((1000 * x.rendererCPU) / Math.max(1, x.arrived)).toFixed(3)),
        chromiumPer1k: note(b, "chromiumCPUPer1k", +((1000 * x.chromiumCPU) / Math.max(1, x.arrived)).toFixed(3)),
        vantrelPer1k: note(b, "vantrelCPUPer1k", +((1000 * x.vantrelCPU) / Math.max(1, x.arrived)).toFixed(3)),
        load: x.load.map((l) => +l.toFixed(2)),
      }));
      await br.close();
    }
  await v.cleanup();
}

if (!argv.includes("--no-body")) {
  // As ui_bench.mjs: the 5 MB JSON request body arrives through the socket on
  // an open page, the row is selected, the Request tab opened, and the time is
  // taken from the Body tab's click to the first coloured key painted.
  const v = await new Vantrel({ recording: { auto_start: true } }).start({ VANTREL_UI_DIR: served });
  const big = JSON.stringify({ items: Array.from({ length: 124000 }, (_, i) => ({ id: i, name: `item ${i}`, ok: i % 2 === 0 })) });
  const bigFile = path.join(os.tmpdir(), `vantrel-ab-${process.pid}.json`);
  fs.writeFileSync(bigFile, big);
  for (let r = 0; r < rounds; r++)
    for (const b of order(r)) {
      use(b);
      await v.api("DELETE", "/captures");
      const br = await browser();
      const page = await br.ctx.newPage();
      await page.goto(v.url + "/");
      await page.getByTestId("mode-list").click();
      await installAfterPaint(page);
      await page.evaluate(() => {
        window.__long = [];
        new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: "longtask" });
      });
      const { shown, long: longs } = await showBigBody(page, v.proxy, up.url, bigFile);
      const long = longs.map(Math.round);
      if (r === 0) await page.screenshot({ path: path.join(os.tmpdir(), `vantrel-ab-body-${b.name}.png`) });
      console.log(JSON.stringify({ build: b.name, bodyShown: note(b, "bodyShown", Math.round(shown)), longTasks: long, maxLong: note(b, "maxLong", Math.max(0, ...long)), load: load() }));
      await br.close();
    }
  fs.rmSync(bigFile);
  await v.cleanup();
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
console.log(JSON.stringify(Object.fromEntries(Object.entries(samples).map(([n, s]) => [n, Object.fromEntries(Object.entries(s).map(([k, a]) => [k, { median: median(a), all: a }]))])), null, 1));
await up.close();
fs.rmSync(served, { recursive: true, force: true });
