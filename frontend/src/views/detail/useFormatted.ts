// Formats a body: on the main thread when small, in the worker past 256 KB and
// for every highlighted language (highlight.js lives only in the worker).
import { useEffect, useMemo, useState } from "react";
import type { TextKind } from "../../lib/body";
import { formatBody, type Formatted } from "../../lib/highlight";

export const WORKER_THRESHOLD = 256 * 1024;

let worker: Worker | null = null;
let broken = false;
let nextId = 1;
const waiting = new Map<number, { job: { text: string; kind: TextKind; jsonOn: boolean }; done: (f: Formatted) => void }>();

// A worker that cannot start: bodies are formatted on the page (uncoloured
// languages), rather than showing "Loading..." for ever.
function formatHere(text: string, kind: TextKind, jsonOn: boolean): Formatted {
  return formatBody(text, kind === "json" ? "json" : "text", jsonOn);
}

function getWorker(): Worker | null {
  if (broken) return null;
  if (!worker) {
    try {
      worker = new Worker(new URL("../../workers/body.worker.ts", import.meta.url), { type: "module" });
    } catch {
      return null;
    }
    worker.onmessage = (e: MessageEvent<{ id: number; result: Formatted }>) => {
      waiting.get(e.data.id)?.done(e.data.result);
      waiting.delete(e.data.id);
    };
    worker.onerror = () => {
      broken = true;
      worker?.terminate();
      worker = null;
      for (const { job, done } of waiting.values()) done(formatHere(job.text, job.kind, job.jsonOn));
      waiting.clear();
    };
  }
  return worker;
}

const needsWorker = (text: string, kind: TextKind) =>
  text.length > WORKER_THRESHOLD || kind === "html" || kind === "xml" || kind === "css" || kind === "javascript";

export function useFormatted(text: string, kind: TextKind, jsonOn: boolean): Formatted | null {
  const [state, setState] = useState<{ text: string; kind: TextKind; jsonOn: boolean; f: Formatted } | null>(null);
  const sync = !needsWorker(text, kind);
  useEffect(() => {
    if (sync) return;
    let live = true;
    const id = nextId++;
    const done = (f: Formatted) => live && setState({ text, kind, jsonOn, f });
    const w = getWorker();
    if (!w) {
      done(formatHere(text, kind, jsonOn));
      return;
    }
    waiting.set(id, { job: { text, kind, jsonOn }, done });
    w.postMessage({ id, text, kind, jsonOn });
    return () => {
      live = false;
      waiting.delete(id);
    };
  }, [text, kind, jsonOn, sync]);
  // Live traffic re-renders the panel every frame: format once per body.
  const local = useMemo(() => (sync ? formatBody(text, kind, jsonOn) : null), [sync, text, kind, jsonOn]);
  if (sync) return local;
  return state && state.text === text && state.kind === kind && state.jsonOn === jsonOn ? state.f : null;
}
