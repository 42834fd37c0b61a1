// Browser figures for the web UI against the real binary: first paint, the
// first 1,000 records, chips and body search over many held records, frame
// times and long tasks while captures arrive through the proxy (hey), and a
// large JSON body. Goals, not pass/fail: prints one JSON object.
//
//   node bench/ui/ui_bench.mjs [held=100000] [rate=1000] [seconds=10]
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { browser, upstream, Vantrel, waitFor } from "../../tests/ui/harness.mjs";
import { installAfterPaint, showBigBody } from "./big_body.mjs";

const [held = 100000, rate = 1000, seconds = 10] = process.argv.slice(2).map(Number);
const run = (cmd, args) => new Promise((res, rej) => execFile(cmd, args, { maxBuffer: 1 << 26 }, (e, out) => (e ? rej(e) : res(out))));
const body = "x".repeat(2400); // ~2.5 KB records

const loadStart = os.loadavg()[0];
const env = process.env.VANTREL_UI_DIR ? { VANTREL_UI_DIR: process.env.VANTREL_UI_DIR } : {};
const v = await new Vantrel({ recording: { auto_start: true } }).start(env);
const up = await upstream();
const target = `${up.url}/bench?pad=${body.slice(0, 10)}`;
// Fill the store through the real proxy.
await run("hey", ["-n", String(held), "-c", "32", "-x", v.proxy, "-m", "POST", "-d", body, target]);
const total = (await v.api("GET", "/captures?limit=1")).body.total;

const b = await browser();
const page = await b.ctx.newPage();
const cdp = await b.ctx.newCDPSession(page);
await cdp.send("Performance.enable");
// When the first page's bodies were read (the live worker's GETs with an
// offset, from its resource timings), to tell whether the body search below
// ran with them in.
const workers = [];
page.on("worker", (w) => workers.push(w));
const bodyReadTimes = async () => {
  const ends = [];
  for (const w of workers)
    ends.push(...(await w.evaluate(() => performance.getEntriesByType("resource")
      .filter((e) => /\/api\/v1\/captures\?limit=\d+&offset=\d+$/.test(e.name))
      .map((e) => performance.timeOrigin + e.responseEnd)).catch(() => [])));
  return ends.sort((a, b) => a - b);
};
const t0 = Date.now();
await page.goto(v.url + "/");
await page.getByTestId("mode-list").click();
await page.locator("[data-testid=request-list] .row").first().waitFor({ timeout: 60000 });
const firstRows = Date.now() - t0;
const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null);

// Frame times and long tasks while captures arrive at `rate` per second.
await page.evaluate(() => {
  window.__frames = [];
  window.__long = [];
  let last = performance.now();
  const tick = (t) => {
    window.__frames.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: "longtask", buffered: false });
  window.__liveLong = window.__long;
});
const load = run("hey", ["-z", `${seconds}s`, "-q", String(Math.ceil(rate / 16)), "-c", "16", "-x", v.proxy, "-m", "POST", "-d", body, target]);
const scroll = (async () => {
  for (let i = 0; i < seconds * 4; i++) {
    await page.mouse.move(150, 400);
    await page.mouse.wheel(0, i % 8 < 4 ? -600 : 600);
    await page.waitForTimeout(250);
  }
})();
await Promise.all([load, scroll]);
const liveEnd = Date.now();
const live = await page.evaluate(() => {
  const f = [...window.__frames].sort((a, b) => a - b);
  return {
    frames: f.length, p95: f[Math.floor(f.length * 0.95)], over20: f.filter((x) => x > 20).length / f.length,
    maxLongTask: Math.max(0, ...window.__liveLong), longTasks: window.__liveLong.length,
  };
});
const offline = await page.getByTestId("status-offline").count();

// Input to the next painted frame, timed inside the page: from the event's own
// time stamp to a task queued after the frame that follows its handlers
// (what the user waits for; the driver's round trips are not in it).
await installAfterPaint(page);
await page.evaluate(() => {
  window.__inputs = [];
  for (const type of ["click", "keydown"])
    window.addEventListener(type, (e) => {
      const t0 = e.timeStamp;
      window.__inputs.push(window.__afterPaint().then((t1) => t1 - t0));
    });
});
const lastInput = () => page.evaluate(() => window.__inputs[window.__inputs.length - 1]);
const rows = page.locator("[data-testid=request-list] .row");
const chips = [];
for (const c of ["POST", "ALL", "2xx", "All"]) {
  await page.getByTestId(`chip-${c}`).click();
  chips.push(await lastInput());
}
const searchAt = Date.now();
await page.getByTestId("search").fill("no-such-text-anywhere");
await page.getByTestId("search").press("Enter"); // applies at once, without the typing pause
const search = await lastInput();
await page.getByText("No requests captured").waitFor({ timeout: 60000 });
const bodyReads = await bodyReadTimes();
const heap = (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "JSHeapUsedSize")?.value;
// The records the page holds: the newest 1,000 at start and every arrival since.
const totalNow = (await v.api("GET", "/captures?limit=1")).body.total;
const uiHeld = Math.min(total, 1000) + (totalNow - total);
const held_json = (await v.api("GET", `/captures?limit=${uiHeld}&offset=${totalNow - uiHeld}`)).body;
const jsonBytes = Buffer.byteLength(JSON.stringify(held_json.data));

// A 5 MB JSON request body (the upstream echoes it, so the record holds it twice).
await v.api("DELETE", "/captures");
await page.getByTestId("search").fill("");
await page.getByTestId("search").press("Enter");
await page.getByTestId("chip-ALL").click();
const big = JSON.stringify({ items: Array.from({ length: 124000 }, (_, i) => ({ id: i, name: `item ${i}`, ok: i % 2 === 0 })) });
const bigFile = path.join(os.tmpdir(), `vantrel-bench-${process.pid}.json`);
fs.writeFileSync(bigFile, big);
await page.evaluate(() => (window.__long = []));
const { shown: bigBody, long: bigLong } = await showBigBody(page, v.proxy, up.url, bigFile);
fs.rmSync(bigFile);

console.log(JSON.stringify({
  held: total, rate, seconds, firstContentfulPaintMs: fcp, first1000ListedMs: firstRows,
  liveFrameP95Ms: +live.p95?.toFixed(1), frames: live.frames, framesOver20ms: +(100 * live.over20).toFixed(1), longTasks: live.longTasks, maxLongTaskMs: +live.maxLongTask.toFixed(1),
  socketDropped: offline > 0, chipMs: chips.map((x) => +x.toFixed(1)), bodySearchMs: +search.toFixed(1),
  bodyReadsMs: bodyReads.map((t) => Math.round(t - t0)), bodyReadsBeforeSearch: bodyReads.filter((t) => t < searchAt).length,
  searchAtMs: searchAt - t0, liveEndMs: liveEnd - t0,
  uiRecords: uiHeld, jsHeapMB: +(heap / 1048576).toFixed(1), heldJsonMB: +(jsonBytes / 1048576).toFixed(1),
  json5MBShownMs: +bigBody.toFixed(1), json5MBBytes: big.length, json5MBLongTasksMs: bigLong.map((x) => Math.round(x)),
  loadAverage: [loadStart, os.loadavg()[0]].map((x) => +x.toFixed(2)),
}, null, 1));
await b.close();
await v.cleanup();
await up.close();
