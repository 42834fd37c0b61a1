// Where the machine's CPU goes while captures arrive with the list open: CPU
// time per process and thread (from /proc) over the live phase of ui_bench.mjs,
// for the binary, the load generator and every Chromium process, beside the
// page's frame figures. On two shared cores the page's frames wait for
// whatever else runs; this tells how much of that is the UI's own doing.
//
//   node bench/ui/live_cpu.mjs [held=20000] [rate=1000] [seconds=10]
import { execFile } from "node:child_process";
import os from "node:os";
import { browser, upstream, Vantrel } from "../../tests/ui/harness.mjs";
import { cpuDelta, cpuSnapshot } from "./cpu.mjs";
import { liveLoad } from "./live.mjs";

const [held = 20000, rate = 1000, seconds = 10] = process.argv.slice(2).map(Number);
const run = (cmd, args) => new Promise((res, rej) => execFile(cmd, args, { maxBuffer: 1 << 26 }, (e, out) => (e ? rej(e) : res(out))));
const body = "x".repeat(2400);

const v = await new Vantrel({ recording: { auto_start: true } }).start(process.env.VANTREL_UI_DIR ? { VANTREL_UI_DIR: process.env.VANTREL_UI_DIR } : {});
const up = await upstream();
const target = `${up.url}/bench?pad=${body.slice(0, 10)}`;
if (held) await run("hey", ["-n", String(held), "-c", "32", "-x", v.proxy, "-m", "POST", "-d", body, target]);
const b = await browser();
const page = await b.ctx.newPage();
await page.goto(v.url + "/");
await page.getByTestId("mode-list").click();
await page.locator("[data-testid=request-list] .row").first().waitFor({ timeout: 60000 });
await page.waitForTimeout(1500);
const r = await liveLoad(page, v.proxy, target, body, rate, seconds, { threads: true });
console.log(`live ${r.wall.toFixed(1)} s, ${r.arrived} records, load ${r.load.map((x) => x.toFixed(2)).join(" -> ")}; frames ${r.frames}, p95 ${r.p95} ms, over 20 ms ${r.over20} %, longest task ${r.maxLong} ms`);
const share = (s) => `${((100 * s) / r.wall).toFixed(0)}%`.padStart(5);
const byProc = new Map();
for (const t of r.threads) byProc.set(`${t.comm} ${t.pid}`, (byProc.get(`${t.comm} ${t.pid}`) ?? 0) + t.cpu);
console.log("CPU by process (share of one core):");
for (const [k, s] of [...byProc].sort((a, b) => b[1] - a[1]).slice(0, 14)) console.log(`  ${share(s)}  ${k}`);
console.log("CPU by thread:");
for (const t of r.threads.sort((a, b) => b.cpu - a.cpu).slice(0, 24)) console.log(`  ${share(t.cpu)}  ${t.comm} ${t.pid} ${t.thread}`);
await b.close();
await v.cleanup();
await up.close();
