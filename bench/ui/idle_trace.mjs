// What the idle page does, from Chromium's timeline: with a few records
// listed, while recording and then with the proxy stopped, it counts over
// `seconds` the timers that fired, the script functions called (by name),
// animation frames, style and layout passes, paints, socket messages and
// requests. An idle page should show only the record dot's two timers per 3 s
// while recording and nothing once stopped; anything else wakes the desktop
// window (bench/window_bench.py) for good.
//
//   node bench/ui/idle_trace.mjs [seconds=12]
//
// VANTREL_UI_DIR=<vite dist> traces another build of the UI (unminified
// builds give readable callback names).
import { browser, curl, upstream, Vantrel } from "../../tests/ui/harness.mjs";

const seconds = Number(process.argv[2] ?? 12);
const env = process.env.VANTREL_UI_DIR ? { VANTREL_UI_DIR: process.env.VANTREL_UI_DIR } : {};
const v = await new Vantrel({ recording: { auto_start: true } }).start(env);
const up = await upstream();
const b = await browser();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const counted = ["TimerFire", "FireAnimationFrame", "FunctionCall", "EventDispatch", "UpdateLayoutTree", "Layout", "Paint", "ResourceSendRequest"];

try {
  for (let i = 0; i < 20; i++) await curl(v.proxy, `${up.url}/idle/${i}`);
  const page = await b.ctx.newPage();
  let messages = 0;
  page.on("websocket", (ws) => ws.on("framereceived", () => messages++));
  await page.goto(v.url + "/");
  await page.getByTestId("request-tree").waitFor();
  const cdp = await page.context().newCDPSession(page);
  const out = {};
  for (const state of ["recording", "stopped"]) {
    if (state === "stopped") await v.api("POST", "/proxy/stop");
    await sleep(3000); // the page takes in the change
    const events = [];
    const onData = (e) => events.push(...e.value);
    cdp.on("Tracing.dataCollected", onData);
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    const before = messages;
    await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    await sleep(seconds * 1000);
    await cdp.send("Tracing.end");
    await done;
    cdp.off("Tracing.dataCollected", onData);
    const counts = Object.fromEntries(counted.map((n) => [n, 0]));
    const timers = {};
    const requests = [];
    for (const e of events) {
      if (!(e.name in counts) || e.ph === "E") continue;
      counts[e.name]++;
      if (e.name === "FunctionCall") {
        const f = e.args?.data?.functionName || `${e.args?.data?.url ?? "?"}:${e.args?.data?.lineNumber ?? "?"}`;
        timers[f] = (timers[f] ?? 0) + 1;
      }
      if (e.name === "ResourceSendRequest") requests.push(`${e.args?.data?.requestMethod ?? ""} ${e.args?.data?.url ?? "?"}`);
    }
    out[state] = { seconds, ...counts, socketMessages: messages - before, functions: timers, requests };
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await v.cleanup();
  await up.close();
}
