import { normalizeRecord, type CaptureRecord } from "../api/types";

let seq = 0;
// A record with just the fields a case cares about.
export function rec(p: Record<string, unknown> = {}): CaptureRecord {
  seq++;
  return normalizeRecord({ id: `id${seq}`, sequence: seq, method: "GET", host: "a.example", path: "/", status_code: 200, ...p })!;
}
export const ua = (s: string) => ({ request_headers: { "User-Agent": [s] } });
