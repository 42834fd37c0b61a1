// Formats a body: on the main thread when small, in the worker past 256 KB and
// for every highlighted language (highlight.js lives only in the worker).
import { useEffect, useMemo, useState } from "react";
import type { TextKind } from "../../lib/body";
import { formatBody, type Formatted } from "../../lib/highlight";

export const WORKER_THRESHOLD = 256 * 1024;

let worker: Worker | null = null;
let nextId = 1;
const waiting = new Map<number, (f: Formatted) => void>();

function getWorker(): Worker {
  if (!worker) {
    worker = new Worker(new URL("../../workers/body.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<{ id: number; result: Formatted }>) => {
      waiting.get(e.data.id)?.(e.data.result);
      waiting.delete(e.data.id);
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
    waiting.set(id, (f) => live && setState({ text, kind, jsonOn, f }));
    getWorker().postMessage({ id, text, kind, jsonOn });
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
