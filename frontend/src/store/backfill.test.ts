import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Activity, BodyBackfill } from "./backfill";

// A backfill over fake timers: reads answer after 10 ms, idle callbacks come
// on the next turn, and the page is as busy as the case says.
function setup(opts = {}) {
  const reads: string[] = [];
  const filled: string[][] = [];
  let busy = false;
  let failNext = false;
  const b = new BodyBackfill(
    {
      read: (limit, offset) =>
        new Promise((resolve, reject) =>
          setTimeout(() => {
            reads.push(`${limit}@${offset}`);
            if (failNext) return (failNext = false), reject(new Error("away"));
            const ids = Array.from({ length: limit }, (_, k) => `r${offset + k}`);
            resolve({ ids, request: ids.map(() => ""), response: ids.map(() => "") });
          }, 10),
        ),
      fill: (x) => filled.push(x.ids),
      busy: () => busy,
      idle: (run) => void setTimeout(run, 0),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: () => Date.now(),
    },
    { slice: 100, urgentSlice: 250, busyPauseMs: 700, ...opts },
  );
  return { b, reads, filled, setBusy: (v: boolean) => (busy = v), failOnce: () => (failNext = true) };
}

describe("reading the first page's bodies", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits for the list to be drawn, then reads every slice of a quiet page in order", async () => {
    const s = setup();
    s.b.start(250, 5000, 1000);
    await vi.advanceTimersByTimeAsync(900);
    expect(s.reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.reads).toEqual(["100@5000", "100@5100", "50@5200"]);
    expect(s.filled.flat()).toHaveLength(250);
    expect(s.b.pending).toBe(false);
  });

  it("spreads the slices out while the page is busy, and reads the rest back to back once it is quiet", async () => {
    const s = setup();
    s.setBusy(true);
    s.b.start(400, 0, 1000);
    await vi.advanceTimersByTimeAsync(1600);
    expect(s.reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(200); // 1,000 + 700 + the read
    expect(s.reads).toEqual(["100@0"]);
    await vi.advanceTimersByTimeAsync(700);
    expect(s.reads).toEqual(["100@0", "100@100"]);
    s.setBusy(false);
    await vi.advanceTimersByTimeAsync(700);
    expect(s.reads).toEqual(["100@0", "100@100", "100@200", "100@300"]);
  });

  it("reads the rest at once, in larger slices, when a search needs them on a busy page", async () => {
    const s = setup();
    s.b.start(1000, 0, 1000);
    await vi.advanceTimersByTimeAsync(1005); // the first slice on its way, then the page gets busy
    s.setBusy(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(s.reads).toEqual(["100@0"]);
    s.b.need();
    await vi.advanceTimersByTimeAsync(100);
    expect(s.reads).toEqual(["100@0", "250@100", "250@350", "250@600", "150@850"]);
  });

  it("stops at a failed read, resumes from that slice, and a new start replaces the old range", async () => {
    const s = setup();
    s.failOnce();
    s.b.start(200, 0);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.reads).toEqual(["100@0"]);
    expect(s.filled).toEqual([]);
    s.b.resume();
    await vi.advanceTimersByTimeAsync(100);
    expect(s.reads).toEqual(["100@0", "100@0", "100@100"]);
    s.b.start(100, 7000);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.reads.at(-1)).toBe("100@7000");
    expect(s.b.pending).toBe(false);
  });
});

describe("page activity", () => {
  it.each([
    { what: "a few records a second", arrivals: [5, 5, 5], scroll: false, busy: false },
    { what: "a burst of records", arrivals: [15, 15], scroll: false, busy: true },
    { what: "a scroll just now", arrivals: [], scroll: true, busy: true },
  ])("$what: busy $busy", ({ arrivals, scroll, busy }) => {
    let t = 10000;
    const a = new Activity(() => t);
    for (const n of arrivals) (a.arrived(n), (t += 100));
    if (scroll) a.scrolled();
    expect(a.busy()).toBe(busy);
  });

  it("is quiet again two seconds after the last burst and a second after the last scroll", () => {
    let t = 10000;
    const a = new Activity(() => t);
    a.arrived(500);
    a.scrolled();
    t += 1100;
    expect(a.busy()).toBe(true); // the burst still counts
    t += 1000;
    expect(a.busy()).toBe(false);
  });
});
