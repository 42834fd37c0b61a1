import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rec, ua } from "../test/fixtures";
import { RecordStore } from "./records";
import { loadNewest, loadStart, mergeById, missedRecords, type Page } from "./sync";
import type { CaptureRecord } from "../api/types";
import { UsageCollector, scrubText } from "../lib/usage";

// A server's list: oldest first, paged like GET /captures.
function server(all: CaptureRecord[]) {
  const calls: string[] = [];
  const fetchPage = async (limit: number, offset: number): Promise<Page> => {
    calls.push(`${limit}@${offset}`);
    return { data: all.slice(offset, offset + limit), total: all.length };
  };
  return { fetchPage, calls };
}

describe("record store", () => {
  it("places only new records of a batch and recomputes on a filter change", () => {
    const s = new RecordStore();
    const curl = ua("curl/8");
    s.append([rec({ ...curl, method: "GET" }), rec({ ...curl, method: "POST", status_code: 500 })]);
    expect(s.filtered).toEqual([0, 1]);
    s.setFilter({ method: "ALL", status: "5xx", search: "" });
    expect(s.filtered).toEqual([1]);
    const dup = s.records[0];
    expect(s.append([dup, rec({ status_code: 503 }), rec({ status_code: 200 })])).toBe(2);
    expect(s.filtered).toEqual([1, 2]);
    expect(s.tree.domains.count + s.tree.clients.get("curl")!.hosts.count).toBe(2);
  });

  it("hides removed records for good and replaces updated ones by id", () => {
    const s = new RecordStore();
    const [a, b] = [rec({ host: "a" }), rec({ host: "b", method: "CONNECT", is_tunnel: true, status_code: 200 })];
    s.append([a, b]);
    s.hide([0]);
    expect(s.filtered).toEqual([1]);
    expect(s.has(a.id)).toBe(true);
    expect(s.append([a])).toBe(0); // a re-sync never brings it back
    s.setFilter({ method: "ALL", status: "2xx", search: "" });
    expect(s.update({ ...b, status_code: 502 })).toBe(true);
    expect(s.filtered).toEqual([]);
    expect(s.get(b.id)!.status_code).toBe(502);
    expect(s.update(rec())).toBe(false);
  });
});

describe("loading and re-sync", () => {
  const all = Array.from({ length: 2500 }, () => rec());

  it("loads the newest page, not the oldest", async () => {
    const { fetchPage, calls } = server(all);
    const page = await loadNewest(fetchPage);
    expect(calls).toEqual(["1@0", "1000@1500"]);
    expect(page.total).toBe(2500);
    expect(page.data[0]).toBe(all[1500]);
    expect(page.data.at(-1)).toBe(all[2499]);
    const small = server(all.slice(0, 10));
    expect((await loadNewest(small.fetchPage)).data.length).toBe(10);
    expect(small.calls).toEqual(["1@0", "1000@0"]);
    const one = server(all.slice(0, 1));
    expect((await loadNewest(one.fetchPage)).data).toEqual([all[0]]);
    expect(one.calls).toEqual(["1@0"]);
  });

  it("merges the list with records pushed before it came", () => {
    const [x, y, z] = [rec(), rec(), rec()];
    expect(mergeById([x, y], [y, z, z]).map((r) => r.id)).toEqual([x.id, y.id, z.id]);
    // A pushed record is whole: it stands in for the list's copy without bodies.
    const lite = { ...y, partial: true };
    expect(mergeById([x, lite], [y, z])).toEqual([x, y, z]);
    expect(mergeById([lite], [])[0]).toBe(lite);
  });

  it("starts from the newest page without bodies, or the long way from a server that lists oldest first", async () => {
    const lite = all.slice(1500).map((r) => ({ ...r, partial: true }));
    const cases = [
      { first: { data: lite, total: 2500, offset: 1500 }, calls: [], bodiesAt: 1500, head: lite[0] },
      { first: { data: lite.slice(0, 3), total: 3, offset: 0 }, calls: [], bodiesAt: 0, head: lite[0] },
      // the same query to a server without the form: its oldest page, bodies included
      { first: { data: all.slice(0, 1000), total: 2500, offset: 0 }, calls: ["1@0", "1000@1500"], bodiesAt: null, head: all[1500] },
      { first: { data: all.slice(0, 1000), total: 2500, offset: null }, calls: ["1@0", "1000@1500"], bodiesAt: null, head: all[1500] },
    ];
    for (const c of cases) {
      const { fetchPage, calls } = server(all);
      const got = await loadStart(async () => c.first, fetchPage);
      expect(calls).toEqual(c.calls);
      expect(got.bodiesAt).toBe(c.bodiesAt);
      expect(got.page.data[0]).toBe(c.head);
    }
  });

  it("fills the bodies of records loaded without them, and a search then sees them", () => {
    const s = new RecordStore();
    const whole = rec({ response_body: "kept" });
    const [a, b] = [rec({ partial: true }), rec({ partial: true })];
    s.reset([{ ...a, partial: true }, { ...b, partial: true }, whole]);
    s.setFilter({ method: "ALL", status: "All", search: "token" });
    expect(s.filtered).toEqual([]);
    const v = s.version;
    const n = s.fillBodies({ ids: [b.id, whole.id, "gone"], request: ["", "x"], response: ['{"token":1}', "y"] });
    expect(n).toBe(1);
    expect(s.version).toBe(v + 1);
    expect(s.filtered).toEqual([1]);
    expect(s.get(b.id)).toMatchObject({ response_body: '{"token":1}' });
    expect(s.get(b.id)!.partial).toBeUndefined();
    expect(s.get(a.id)!.partial).toBe(true);
    expect(s.get(whole.id)!.response_body).toBe("kept");
    expect(s.partialCount).toBe(1);
  });

  it("wakes the views for bodies filled quietly only when a search is on", () => {
    const s = new RecordStore();
    const [a, b] = [rec(), rec()];
    s.reset([{ ...a, partial: true }, { ...b, partial: true }]);
    let woken = 0;
    s.subscribe(() => woken++);
    s.fillBodies({ ids: [a.id], request: ["needle"], response: [""] }, true);
    expect(woken).toBe(0);
    expect(s.get(a.id)!.partial).toBeUndefined();
    s.setFilter({ method: "ALL", status: "All", search: "needle" });
    woken = 0;
    s.fillBodies({ ids: [b.id], request: ["a needle too"], response: [""] }, true);
    expect(woken).toBe(1);
    expect(s.filtered).toEqual([0, 1]);
  });

  it("fetches back from the newest page until a known record, returning the unknown oldest first", async () => {
    const { fetchPage, calls } = server(all);
    const known = new Set(all.slice(0, 1200).map((r) => r.id));
    const missed = await missedRecords(fetchPage, (id) => known.has(id));
    expect(calls).toEqual(["1@0", "1000@1500", "1000@500"]);
    expect(missed.map((r) => r.id)).toEqual(all.slice(1200).map((r) => r.id));

    // Nothing known (the API restarted with other records): stops at the limit.
    const many = Array.from({ length: 25000 }, () => rec());
    const big = server(many);
    const got = await missedRecords(big.fetchPage, () => false);
    expect(got.length).toBe(20000);
    expect(got.at(-1)).toBe(many.at(-1));
    expect(await missedRecords(server([]).fetchPage, () => false)).toEqual([]);
  });
});

describe("usage events", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const ctx = { env: "production", version: "1.0", platform: "linux", deviceId: () => "dev-1234", now: () => 1700000000999 };

  it("holds events until the setting is known, then batches by 20 or 5 seconds", () => {
    const sent: number[] = [];
    const c = new UsageCollector(ctx, async (b) => sent.push(b.length));
    c.track("app_start", "system", "custom");
    vi.advanceTimersByTime(10000);
    expect(sent).toEqual([]);
    c.setEnabled(true);
    for (let i = 0; i < 20; i++) c.track(`e${i}`, "api", "custom");
    expect(sent).toEqual([20]); // the held event plus 19: a full batch goes at once
    vi.advanceTimersByTime(4999);
    expect(sent).toEqual([20]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([20, 1]);
  });

  it("drops everything while the setting is off, and survives a failing sender", async () => {
    const sent: unknown[] = [];
    const off = new UsageCollector(ctx, async (b) => sent.push(b));
    off.track("held", "ui", "click");
    off.setEnabled(false);
    off.track("x", "ui", "click");
    vi.advanceTimersByTime(6000);
    expect(sent).toEqual([]);

    const failing = new UsageCollector(ctx, () => Promise.reject(new Error("offline")));
    failing.setEnabled(true);
    failing.track("x", "ui", "click");
    vi.advanceTimersByTime(5000);
    await Promise.resolve();
  });

  it("describes each event and scrubs URLs from error texts", () => {
    let batch: any[] = [];
    const c = new UsageCollector(ctx, async (b) => (batch = b));
    c.setEnabled(true);
    c.track("GET:/proxy/status", "api", "custom", { status: 200, duration: 3 });
    c.flush();
    expect(batch[0]).toEqual({
      service: "vantrel", env: "production", version: "1.0", platform: "linux", device_id: "dev-1234",
      event: "GET:/proxy/status", time: "1700000000",
      properties: JSON.stringify({ category: "api", action: "custom", status: 200, duration: 3 }),
    });
    expect(scrubText("failed at https://secret.example/a?b=1 and ws://x:1/ws.")).toBe("failed at <url> and <url>");
    expect(scrubText("x".repeat(3000)).length).toBe(2000);
    expect(new UsageCollector(ctx, null).track("x", "ui", "click")).toBeUndefined();
  });
});
