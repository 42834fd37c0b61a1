// Chromium profiles of the web UI's hot paths against the real binary: page
// load to 1,000 listed rows, live arrival (with scrolling), a chip, a body
// search and a large JSON body. For each phase it prints the main thread's
// self time by trace event (script, style, layout, paint, GC, ...) and the
// JavaScript functions with the most self time (CPU profile).
//
//   node bench/ui/profile.mjs [held=20000] [rate=1000] [seconds=5] [phase...]
//
// Readable names: build the UI unminified and serve it through the binary's
// dev override, e.g.
//   (cd frontend && npx vite build --minify false --outDir /tmp/ui-plain)
//   VANTREL_UI_DIR=/tmp/ui-plain node bench/ui/profile.mjs
// Traces are written to $TMPDIR/vantrel-profile-<phase>.json (open them in
// Chromium's Performance panel), the page's CPU profile beside them
// (.cpuprofile).
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { browser, curl, upstream, Vantrel } from "../../tests/ui/harness.mjs";

const args = process.argv.slice(2);
const nums = args.filter((a) => /^\d+$/.test(a)).map(Number);
const [held = 20000, rate = 1000, seconds = 5] = nums;
const wanted = new Set(args.filter((a) => !/^\d+$/.test(a)));
const want = (p) => wanted.size === 0 || wanted.has(p);
const run = (cmd, a) => new Promise((res, rej) => execFile(cmd, a, { maxBuffer: 1 << 26 }, (e, out) => (e ? rej(e) : res(out))));
const body = "x".repeat(2400);

const env = process.env.VANTREL_UI_DIR ? { VANTREL_UI_DIR: process.env.VANTREL_UI_DIR } : {};
const v = await new Vantrel({ recording: { auto_start: true } }).start(env);
const up = await upstream();
const target = `${up.url}/bench?pad=${body.slice(0, 10)}`;
if (held) await run("hey", ["-n", String(held), "-c", "32", "-x", v.proxy, "-m", "POST", "-d", body, target]);

const b = await browser();
const page = await b.ctx.newPage();
const cdp = await b.ctx.newCDPSession(page);
await cdp.send("Profiler.enable");
await cdp.send("Profiler.setSamplingInterval", { interval: 200 });

const CATEGORIES = [
  "devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing", "loading", "v8", "blink",
].join(",");

async function traced(name, fn) {
  const chunks = [];
  const onData = (e) => chunks.push(...e.value);
  cdp.on("Tracing.dataCollected", onData);
  await cdp.send("Tracing.start", { categories: CATEGORIES, transferMode: "ReportEvents" });
  await cdp.send("Profiler.start");
  const t0 = Date.now();
  await fn();
  const wall = Date.now() - t0;
  const { profile } = await cdp.send("Profiler.stop");
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", onData);
  fs.writeFileSync(path.join(os.tmpdir(), `vantrel-profile-${name}.json`), JSON.stringify({ traceEvents: chunks }));
  fs.writeFileSync(path.join(os.tmpdir(), `vantrel-profile-${name}.cpuprofile`), JSON.stringify(profile));
  report(name, wall, chunks, profile);
}

// Self time per event name on the renderer's main thread: thread (CPU) time,
// which waiting for a core on a loaded machine does not inflate.
function traceSelf(events) {
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((x) => x.pid === e.pid && x.name === "FunctionCall"));
  if (!main) return { rows: [], longest: 0, busy: 0, cpu: 0 };
  const xs = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let longest = 0, busy = 0, cpu = 0;
  for (const e of xs) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    const c = e.tdur ?? 0;
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - c);
    else (longest = Math.max(longest, e.dur)), (busy += e.dur), (cpu += c);
    self.set(e.name, (self.get(e.name) ?? 0) + c);
    stack.push(e);
  }
  return { rows: [...self].filter(([, d]) => d > 1000).sort((a, b) => b[1] - a[1]).slice(0, 16), longest, busy, cpu };
}

// Self time per JavaScript function from the CPU profile.
function profileSelf(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const file = f.url ? f.url.replace(/^.*\//, "") : "";
    const key = `${f.functionName || "(anonymous)"} ${file}${file ? `:${f.lineNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
  }
  return [...self].filter(([k]) => !k.startsWith("(idle)")).sort((a, b) => b[1] - a[1]).slice(0, 18);
}

function report(name, wall, events, profile) {
  const { rows, longest, busy, cpu } = traceSelf(events);
  const ms = (us) => (us / 1000).toFixed(0);
  console.log(`\n=== ${name}: ${wall} ms wall; main thread busy ${ms(busy)} ms, ${ms(cpu)} ms of CPU; longest task ${ms(longest)} ms (load ${os.loadavg()[0].toFixed(2)})`);
  console.log("  main thread CPU self time by event:");
  for (const [n, d] of rows ?? []) console.log(`    ${(d / 1000).toFixed(1).padStart(8)} ms  ${n}`);
  console.log("  JavaScript self time:");
  for (const [n, d] of profileSelf(profile)) console.log(`    ${(d / 1000).toFixed(1).padStart(8)} ms  ${n}`);
}

const rows = page.locator("[data-testid=request-list] .row");
if (want("load") || true) {
  await traced("load", async () => {
    await page.goto(v.url + "/");
    await page.getByTestId("mode-list").click();
    if (held) await rows.first().waitFor({ timeout: 60000 });
  });
  const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null);
  console.log(`  first contentful paint ${fcp?.toFixed(0)} ms`);
}
if (want("live")) {
  await traced("live", async () => {
    const load = run("hey", ["-z", `${seconds}s`, "-q", String(Math.ceil(rate / 16)), "-c", "16", "-x", v.proxy, "-m", "POST", "-d", body, target]);
    for (let i = 0; i < seconds * 4; i++) {
      await page.mouse.move(150, 400);
      await page.mouse.wheel(0, i % 8 < 4 ? -600 : 600);
      await page.waitForTimeout(250);
    }
    await load;
  });
}
if (want("chip")) {
  await traced("chip", async () => {
    await page.getByTestId("chip-POST").click();
    await rows.first().waitFor();
    await page.getByTestId("chip-ALL").click();
    await rows.first().waitFor();
  });
}
if (want("search")) {
  await traced("search", async () => {
    await page.getByTestId("search").fill("no-such-text-anywhere");
    await page.getByTestId("search").press("Enter");
    await page.getByText("No requests captured").waitFor({ timeout: 60000 });
  });
}
if (want("json")) {
  await v.api("DELETE", "/captures");
  const big = JSON.stringify({ items: Array.from({ length: 115000 }, (_, i) => ({ id: i, name: `item ${i}`, ok: i % 2 === 0 })) });
  const bigFile = path.join(os.tmpdir(), `vantrel-profile-${process.pid}.json`);
  fs.writeFileSync(bigFile, big);
  await page.getByTestId("search").fill("");
  await page.getByTestId("search").press("Enter");
  await traced("json-arrival", async () => {
    await curl(v.proxy, `${up.url}/echo`, ["-H", "Content-Type: application/json", "--data-binary", `@${bigFile}`]);
    await rows.first().waitFor({ timeout: 60000 });
  });
  fs.rmSync(bigFile);
  await rows.first().click();
  await traced("json-shown", async () => {
    await page.getByRole("tab", { name: "Request", exact: true }).click();
    await page.getByRole("tab", { name: "Body" }).click();
    await page.getByTestId("request-body").locator(".t-key").first().waitFor({ timeout: 60000 });
  });
  console.log(`  JSON body ${(big.length / 1048576).toFixed(2)} MB`);
}
await b.close();
await v.cleanup();
await up.close();
