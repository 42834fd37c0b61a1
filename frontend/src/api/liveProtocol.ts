// What the page and the live worker say to each other, and the GET read both
// can do (workers/live.worker.ts, api/live.ts).
import type { WSMessage } from "./socket";
import { normalizeRecord, type CaptureRecord } from "./types";

// A record as it crosses from the live worker to the page: its header tables
// (and timing) as JSON text. The structured clone builds a table of arrays as
// dozens of small objects, one property at a time, which cost the page more
// than all the rest of a record, bodies included; JSON.parse builds the same
// tables in a fraction of that, and the worker's side of the copy shrinks too.
// Both sides convert in place: the record is a fresh object of their own.
const TABLES = ["request_headers", "response_headers", "response_trailers", "timing"] as const;
export type WireRecord = { readonly wire: unique symbol };

export function toWire(r: CaptureRecord): WireRecord {
  const o = r as unknown as Record<string, unknown>;
  for (const k of TABLES) if (o[k] !== undefined) o[k] = JSON.stringify(o[k]);
  return r as unknown as WireRecord;
}

export function fromWire(w: WireRecord): CaptureRecord {
  const o = w as unknown as Record<string, unknown>;
  for (const k of TABLES) if (typeof o[k] === "string") o[k] = JSON.parse(o[k] as string);
  return w as unknown as CaptureRecord;
}

// What a GET reads: a page of records, one record, or only the bodies of a
// page (by id), for records first loaded without them.
export type GetKind = "captures" | "capture" | "bodies";

export type LiveCommand =
  | { type: "connect"; url: string }
  | { type: "close" }
  | { type: "frame"; text: string }
  | { type: "get"; id: number; url: string; what: GetKind };

export interface RecordBodies {
  ids: string[];
  request: string[];
  response: string[];
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function bodiesOf(page: unknown): RecordBodies {
  const out: RecordBodies = { ids: [], request: [], response: [] };
  const data = (page as { data?: unknown } | null)?.data;
  for (const r of Array.isArray(data) ? data : []) {
    if (!r || typeof r !== "object" || typeof r.id !== "string") continue;
    out.ids.push(r.id);
    out.request.push(text(r.request_body));
    out.response.push(text(r.response_body));
  }
  return out;
}

export interface FetchAnswer {
  id: number;
  status: number;
  statusText: string;
  isJSON: boolean;
  body: unknown; // normalised when the answer is a success
  error?: string; // the request itself failed
}

function normalizeAnswer(what: string, body: unknown, wire: boolean): unknown {
  const out = (r: CaptureRecord | null) => (r && wire ? toWire(r) : r);
  if (what === "capture") return out(normalizeRecord(body));
  if (what === "bodies") return bodiesOf(body);
  if (what === "captures") {
    const a = (body ?? {}) as { data?: unknown; total?: unknown };
    const data = (Array.isArray(a.data) ? a.data : []).map(normalizeRecord).filter((r) => r !== null);
    return { data: data.map(out), total: typeof a.total === "number" ? a.total : data.length };
  }
  return body;
}

// An answer's records back from their wire form (api/live.ts, on the page).
export function answerFromWire(what: GetKind, body: unknown): unknown {
  if (what === "capture") return body ? fromWire(body as WireRecord) : body;
  if (what === "captures") (body as { data: WireRecord[] }).data.forEach(fromWire);
  return body;
}

// Reads a GET answer, parses it and normalises its records: in the live
// worker (records in their wire form), or on the page when there is none.
export async function readAnswer(id: number, url: string, what: string, wire = false): Promise<FetchAnswer> {
  let answer: FetchAnswer;
  try {
    const res = await fetch(url, { headers: { "Content-Type": "application/json" } });
    const text = await res.text();
    let body: unknown = null;
    let isJSON = true;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      isJSON = false;
    }
    answer = { id, status: res.status, statusText: res.statusText, isJSON, body: res.ok && isJSON ? normalizeAnswer(what, body, wire) : body };
  } catch (e) {
    answer = { id, status: 0, statusText: "", isJSON: false, body: null, error: e instanceof Error ? e.message : String(e) };
  }
  return answer;
}

// Large bodies leave their record and follow it in pieces of this many code
// units, each read by the page in a task of its own.
export const PIECE = 1 << 20;
export const LARGE_BODIES = 2 * PIECE;
// The page's own event for bodies that followed their record.
export const BODIES_EVENT = "record.bodies";

export type LiveEvent =
  | { type: "events"; events: WSMessage[] }
  | { type: "piece"; id: string; side: "request" | "response"; text: string }
  | { type: "pieces-done"; id: string }
  | { type: "state"; connected: boolean }
  | { type: "reopened" }
  | { type: "answer"; answer: FetchAnswer };

