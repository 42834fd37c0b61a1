import { describe, expect, it } from "vitest";
import { BODIES_EVENT } from "../api/liveProtocol";
import { rec } from "../test/fixtures";
import { applyMessages } from "./app";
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
