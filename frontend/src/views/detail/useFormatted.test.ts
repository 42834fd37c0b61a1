import { afterAll, beforeAll, describe, expect, it } from "vitest";

// A worker that answers only when told to, so the queue can be watched.
const posted: Array<{ id: number; text: string }> = [];
let fake: { onmessage: ((e: { data: unknown }) => void) | null } | null = null;
class FakeWorker {
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor() {
    fake = this;
  }
  postMessage(m: { id: number; text: string }) {
    posted.push(m);
  }
  terminate() {}
}
const answer = () => {
  const m = posted[posted.length - 1];
  fake!.onmessage!({ data: { id: m.id, result: { text: `formatted ${m.text}` } } });
};

let mod: typeof import("./useFormatted");
beforeAll(async () => {
  (globalThis as any).Worker = FakeWorker;
  mod = await import("./useFormatted");
});
afterAll(() => delete (globalThis as any).Worker);

describe("body formatting in the worker", () => {
  it("runs one job at a time, formats a body once and keeps the result", async () => {
    const a = mod.formatInWorker("a", "html", true);
    const again = mod.formatInWorker("a", "html", true);
    const b = mod.formatInWorker("b", "html", true);
    expect(posted.map((m) => m.text)).toEqual(["a"]);
    answer();
    expect((await a).text).toBe("formatted a");
    expect(await again).toBe(await a);
    expect(posted.map((m) => m.text)).toEqual(["a", "b"]);
    answer();
    expect((await b).text).toBe("formatted b");
    // Kept: no new job.
    expect((await mod.formatInWorker("a", "html", true)).text).toBe("formatted a");
    expect(posted.length).toBe(2);
  });

  it("joins a long text handed over in pieces", async () => {
    posted.length = 0;
    const p = mod.formatInWorker("long", "html", true);
    const id = posted[0].id;
    for (const piece of ["one ", "two ", "three"]) fake!.onmessage!({ data: { id, piece } });
    fake!.onmessage!({ data: { id: id + 100, piece: "another job's" } });
    fake!.onmessage!({ data: { id, result: { text: "" }, pieces: true } });
    expect((await p).text).toBe("one two three");
  });

  it("drops queued bodies nobody wants any more instead of formatting them", async () => {
    posted.length = 0;
    const first = mod.formatInWorker("x0", "html", true); // running
    for (let i = 1; i <= 6; i++) void mod.formatInWorker(`x${i}`, "html", true);
    answer();
    await first;
    // x1 and x2 fell out of the last four wanted while queued: never sent.
    while (posted.length < 5) answer();
    expect(posted.map((m) => m.text)).toEqual(["x0", "x3", "x4", "x5", "x6"]);
  });
});
