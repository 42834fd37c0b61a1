// Records as the API sends them, normalised so that every field is present.

export type HeaderTable = Record<string, string[]>;

export interface TimingInfo {
  dns_lookup: number;
  tcp_connect: number;
  tls_handshake: number;
  request_sent: number;
  waiting_ttfb: number;
  content_download: number;
}

export interface CaptureRecord {
  id: string;
  sequence: number;
  timestamp: string;
  method: string;
  url: string;
  host: string;
  path: string;
  protocol: string;
  request_headers: HeaderTable;
  request_body: string;
  request_size: number;
  status_code: number;
  status_text: string;
  response_headers: HeaderTable;
  response_trailers?: HeaderTable; // HTTP/2 and chunked answers that end with trailer fields
  response_body: string;
  response_size: number;
  timing: TimingInfo;
  duration: number;
  remote_addr: string;
  tls: boolean;
  process_name: string;
  process_id: number;
  is_tunnel: boolean;
  // Loaded without its bodies (the first page at start); they follow.
  partial?: boolean;
}

export const TIMING_KEYS = [
  "dns_lookup",
  "tcp_connect",
  "tls_handshake",
  "request_sent",
  "waiting_ttfb",
  "content_download",
] as const;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A table that is already name to list of texts (what the API sends) is
// taken as it is: a thousand records are checked, not copied.
function wellFormed(t: Record<string, unknown>): boolean {
  for (const k in t) {
    const vals = t[k];
    if (!Array.isArray(vals)) return false;
    for (let i = 0; i < vals.length; i++) if (typeof vals[i] !== "string") return false;
  }
  return true;
}

function headers(v: unknown): HeaderTable {
  const out: HeaderTable = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  if (Object.getPrototypeOf(v) === Object.prototype && wellFormed(v as Record<string, unknown>)) return v as HeaderTable;
  for (const [k, vals] of Object.entries(v as Record<string, unknown>)) {
    if (Array.isArray(vals)) out[k] = vals.filter((x): x is string => typeof x === "string");
    else if (typeof vals === "string") out[k] = [vals];
  }
  return out;
}

// A record from the API or the socket; null when it has no usable id. Missing
// or mistyped fields take their zero value (shown as "—").
export function normalizeRecord(raw: unknown): CaptureRecord | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" || r.id === "") return null;
  const t = (r.timing && typeof r.timing === "object" ? r.timing : {}) as Record<string, unknown>;
  return {
    id: r.id,
    sequence: num(r.sequence),
    timestamp: str(r.timestamp),
    method: str(r.method),
    url: str(r.url),
    host: str(r.host),
    path: str(r.path),
    protocol: str(r.protocol),
    request_headers: headers(r.request_headers),
    request_body: str(r.request_body),
    request_size: num(r.request_size),
    status_code: num(r.status_code),
    status_text: str(r.status_text),
    response_headers: headers(r.response_headers),
    ...(r.response_trailers ? { response_trailers: headers(r.response_trailers) } : {}),
    response_body: str(r.response_body),
    response_size: num(r.response_size),
    timing: {
      dns_lookup: num(t.dns_lookup),
      tcp_connect: num(t.tcp_connect),
      tls_handshake: num(t.tls_handshake),
      request_sent: num(t.request_sent),
      waiting_ttfb: num(t.waiting_ttfb),
      content_download: num(t.content_download),
    },
    duration: num(r.duration),
    remote_addr: str(r.remote_addr),
    tls: r.tls === true,
    process_name: str(r.process_name),
    process_id: num(r.process_id),
    is_tunnel: r.is_tunnel === true,
  };
}

// First value of a header, name compared without regard to case.
export function headerValue(h: HeaderTable, name: string): string {
  if (h[name]) return h[name][0] ?? "";
  const lower = name.toLowerCase();
  for (const k of Object.keys(h)) if (k.toLowerCase() === lower) return h[k][0] ?? "";
  return "";
}

export function headerValues(h: HeaderTable, name: string): string[] {
  const lower = name.toLowerCase();
  const out: string[] = [];
  for (const k of Object.keys(h)) if (k.toLowerCase() === lower) out.push(...h[k]);
  return out;
}

export interface PinnedHost {
  host: string;
  created_at: string;
}

export interface SavedRequest {
  id: string;
  name: string;
  capture_id: string;
  record: CaptureRecord | null;
  created_at: string;
}
