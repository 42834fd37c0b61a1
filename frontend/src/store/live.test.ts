import { afterEach, describe, expect, it, vi } from "vitest";
import { answerFromWire, BODIES_EVENT, fromWire, toWire } from "../api/liveProtocol";
import { rec } from "../test/fixtures";
import { applyMessages, LiveQueue } from "./app";
import { records } from "./records";

describe("a large record from the live channel", () => {
  it("is listed at once and gets its bodies when they follow, a search then finding them", () => {
    const big = rec({ host: "big.example" });
    records.setFilter({ method: "ALL", status: "All", search: "needle" });
    applyMessages([{ type: "request.new", data: { ...big, partial: true }, ready: true, bodiesFollow: true }]);
    expect(records.get(big.id)!.partial).toBe(true);
    expect(records.bodiesComing.has(big.id)).toBe(true);
    expect(records.filtered).toEqual([]);
    // Only the live channel makes this event: one from the server itself is ignored.
    const bodies = { ids: [big.id], request: ["a needle"], response: ["b"] };
    applyMessages([{ type: BODIES_EVENT, data: bodies }]);
    expect(records.get(big.id)!.partial).toBe(true);
    applyMessages([{ type: BODIES_EVENT, data: bodies, ready: true }]);
    expect(records.get(big.id)).toMatchObject({ request_body: "a needle", response_body: "b" });
    expect(records.get(big.id)!.partial).toBeUndefined();
    expect(records.bodiesComing.has(big.id)).toBe(false);
    expect(records.filtered.map((i) => records.records[i].id)).toEqual([big.id]);
  });
});

describe("live queue", () => {
  // Frames every 16 ms, or none at all (a hidden page), over fake timers.
  function setup(frames: boolean) {
    vi.useFakeTimers();
    let t = 0;
    const applied: { at: number; types: string[] }[] = [];
    if (frames) {
      vi.stubGlobal("requestAnimationFrame", (fn: () => void) => setTimeout(fn, 16 - (Date.now() % 16)) as unknown as number);
      vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
    }
    const q = new LiveQueue((b) => applied.push({ at: Date.now() - t, types: b.map((m) => m.type) }), 100, () => Date.now());
    t = Date.now();
    return { q, applied };
  }
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("applies a lone event in the next frame, a stream at most every 100 ms, nothing lost or reordered", () => {
    const { q, applied } = setup(true);
    q.push([{ type: "a", data: null }]);
    vi.advanceTimersByTime(20);
    expect(applied).toEqual([{ at: expect.any(Number), types: ["a"] }]);
    expect(applied[0].at).toBeLessThanOrEqual(16);
    const sent: string[] = [];
    for (let i = 0; i < 60; i++) {
      sent.push(`m${i}`);
      q.push([{ type: `m${i}`, data: null }]);
      vi.advanceTimersByTime(5);
    }
    vi.advanceTimersByTime(300);
    const gaps = applied.slice(1).map((a, i) => a.at - applied[i].at);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(100);
    expect(applied.flatMap((a) => a.types)).toEqual(["a", ...sent]);
  });

  it("applies within 250 ms on a page that gets no frames", () => {
    const { q, applied } = setup(false);
    q.push([{ type: "a", data: null }]);
    vi.advanceTimersByTime(249);
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(applied.map((a) => a.types)).toEqual([["a"]]);
  });
});

describe("records crossing from the live worker", () => {
  it.each([
    ["headers, timing and trailers", { request_headers: { "User-Agent": ["curl/8"], Cookie: ["a=1", "b=2"] }, response_headers: { "Content-Type": ["text/plain"] }, response_trailers: { "Grpc-Status": ["0"] }, timing: { dns_lookup: 3, waiting_ttfb: 7 } }],
    ["empty tables, no trailers", { request_headers: {}, response_headers: {} }],
  ])("come back as they left: %s", (_, fields) => {
    const r = rec(fields);
    const sent = structuredClone(r);
    const w = structuredClone(toWire(sent)); // what postMessage hands the page
    expect(fromWire(w)).toEqual(r);
    const page = structuredClone(toWire(structuredClone(r)));
    expect(answerFromWire("captures", { data: [page], total: 1 })).toEqual({ data: [r], total: 1 });
    expect(answerFromWire("capture", structuredClone(toWire(structuredClone(r))))).toEqual(r);
  });
});
