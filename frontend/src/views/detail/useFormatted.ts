// Formats a body: on the main thread when small, in the worker past 256 KB and
// for every highlighted language (highlight.js lives only in the worker).
//
// A large body takes the worker a while, so the selected record's bodies are
// formatted as soon as the record arrives (`prefetchBodies`), before the Body
// tab asks: the tab then draws at once. Results are kept for the last few
// bodies; the worker gets one job at a time, and queued jobs whose body is no
// longer wanted are dropped instead of formatted.
import { useEffect, useMemo, useState } from "react";
import { headerValue, type CaptureRecord } from "../../api/types";
import { requestBodyKind, responseBodyKind, type TextKind } from "../../lib/body";
import { formatBody, type Formatted } from "../../lib/highlight";

export const WORKER_THRESHOLD = 256 * 1024;
// Bodies whose formatted form is kept: the selected record's request and
// response, and the previous record's (going back and forth costs nothing).
const KEEP = 4;

interface Entry {
  text: string;
  kind: TextKind;
  jsonOn: boolean;
  f: Formatted | null;
  waiters: Array<(f: Formatted) => void>;
  started: boolean;
}

let worker: Worker | null = null;
let broken = false;
let nextId = 1;
let running: { id: number; entry: Entry } | null = null;
const queue: Entry[] = [];
// Most recently wanted last.
const entries: Entry[] = [];

// A worker that cannot start: bodies are formatted on the page (uncoloured
// languages), rather than showing "Loading..." for ever.
function formatHere(text: string, kind: TextKind, jsonOn: boolean): Formatted {
  return formatBody(text, kind === "json" ? "json" : "text", jsonOn);
}

function settle(entry: Entry, f: Formatted) {
  entry.f = f;
  const waiters = entry.waiters;
  entry.waiters = [];
  for (const w of waiters) w(f);
}

function getWorker(): Worker | null {
  if (broken) return null;
  if (!worker) {
    try {
      worker = new Worker(new URL("../../workers/body.worker.ts", import.meta.url), { type: "module" });
    } catch {
      return null;
    }
    // A long text comes first in pieces, then the rest of the result.
    let pieces: string[] = [];
    worker.onmessage = (e: MessageEvent<{ id: number; piece?: string; result?: Formatted; pieces?: boolean }>) => {
      if (running?.id !== e.data.id) return;
      if (e.data.piece !== undefined) {
        pieces.push(e.data.piece);
        return;
      }
      const { entry } = running;
      const result = e.data.result!;
      if (e.data.pieces) result.text = pieces.join("");
      pieces = [];
      running = null;
      settle(entry, result);
      pump();
    };
    worker.onerror = () => {
      broken = true;
      worker?.terminate();
      worker = null;
      const left = running ? [running.entry, ...queue] : [...queue];
      running = null;
      queue.length = 0;
      for (const e of left) settle(e, formatHere(e.text, e.kind, e.jsonOn));
    };
  }
  return worker;
}

function pump() {
  if (running) return;
  const entry = queue.shift();
  if (!entry) return;
  const w = getWorker();
  if (!w) {
    settle(entry, formatHere(entry.text, entry.kind, entry.jsonOn));
    pump();
    return;
  }
  entry.started = true;
  running = { id: nextId++, entry };
  w.postMessage({ id: running.id, text: entry.text, kind: entry.kind, jsonOn: entry.jsonOn });
}

// The entry for a body, made most recent; a new one is queued for the worker.
function want(text: string, kind: TextKind, jsonOn: boolean): Entry {
  const at = entries.findIndex((e) => e.kind === kind && e.jsonOn === jsonOn && e.text === text);
  if (at >= 0) {
    const [e] = entries.splice(at, 1);
    entries.push(e);
    return e;
  }
  const e: Entry = { text, kind, jsonOn, f: null, waiters: [], started: false };
  entries.push(e);
  while (entries.length > KEEP) {
    const old = entries.shift()!;
    const q = queue.indexOf(old);
    if (q >= 0) queue.splice(q, 1);
  }
  queue.push(e);
  pump();
  return e;
}

// The formatted form of a body from the worker (or the kept result).
export function formatInWorker(text: string, kind: TextKind, jsonOn: boolean): Promise<Formatted> {
  const e = want(text, kind, jsonOn);
  return e.f ? Promise.resolve(e.f) : new Promise((r) => e.waiters.push(r));
}

const needsWorker = (text: string, kind: TextKind) =>
  text.length > WORKER_THRESHOLD || kind === "html" || kind === "xml" || kind === "css" || kind === "javascript";

// Starts formatting the record's body that the shown tab leads to, the way its
// Body tab will show it (JSON pretty-printed, the viewer's default). The other
// side waits until asked: formatting it meanwhile would take a core from the
// page and land a second large result on it while the first one is read.
export function prefetchBodies(r: CaptureRecord, side: "request" | "response") {
  if (side === "request") {
    const req = requestBodyKind(headerValue(r.request_headers, "Content-Type"));
    if (r.request_body && needsWorker(r.request_body, req)) want(r.request_body, req, true);
    return;
  }
  const res = responseBodyKind(headerValue(r.response_headers, "Content-Type"));
  if (r.response_body && res !== "image" && res !== "font" && res !== "binary" && needsWorker(r.response_body, res))
    want(r.response_body, res, true);
}

export function useFormatted(text: string, kind: TextKind, jsonOn: boolean): Formatted | null {
  const [state, setState] = useState<{ text: string; kind: TextKind; jsonOn: boolean; f: Formatted } | null>(null);
  const sync = !needsWorker(text, kind);
  useEffect(() => {
    if (sync) return;
    const entry = want(text, kind, jsonOn);
    if (entry.f) {
      setState({ text, kind, jsonOn, f: entry.f });
      return;
    }
    let live = true;
    entry.waiters.push((f) => live && setState({ text, kind, jsonOn, f }));
    return () => {
      live = false;
    };
  }, [text, kind, jsonOn, sync]);
  // Live traffic re-renders the panel every frame: format once per body.
  const local = useMemo(() => (sync ? formatBody(text, kind, jsonOn) : null), [sync, text, kind, jsonOn]);
  if (sync) return local;
  if (state && state.text === text && state.kind === kind && state.jsonOn === jsonOn) return state.f;
  // Already formatted (prefetched): drawn in this very render.
  const ready = entries.find((e) => e.f && e.kind === kind && e.jsonOn === jsonOn && e.text === text);
  return ready?.f ?? null;
}
