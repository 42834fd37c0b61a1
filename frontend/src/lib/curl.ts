// The client-side cURL text of a record (menus, detail panel).
import type { CaptureRecord } from "../api/types";

// Single quotes end a shell word: write ' as '\'' so captured text stays data.
export function shellQuote(s: string): string {
  return "'" + s.replace(/'/g, "'\\''") + "'";
}

export function curlCommand(r: Pick<CaptureRecord, "method" | "url" | "request_headers" | "request_body">): string {
  const lines = [`curl -X ${r.method} ${shellQuote(r.url)}`];
  for (const [name, values] of Object.entries(r.request_headers))
    for (const v of values) lines.push(`  -H ${shellQuote(`${name}: ${v}`)}`);
  if (r.request_body) lines.push(`  -d ${shellQuote(r.request_body)}`);
  return lines.join(" \\\n");
}
