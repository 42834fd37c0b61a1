// The filter bar's test, applied to every record in the UI.
import type { CaptureRecord } from "../api/types";

export type MethodChip = "ALL" | "GET" | "POST" | "PUT" | "DEL";
export type StatusChip = "All" | "2xx" | "4xx" | "5xx";
export const METHOD_CHIPS: MethodChip[] = ["ALL", "GET", "POST", "PUT", "DEL"];
export const STATUS_CHIPS: StatusChip[] = ["All", "2xx", "4xx", "5xx"];

export interface FilterState {
  method: MethodChip;
  status: StatusChip;
  search: string;
}

export const DEFAULT_FILTER: FilterState = { method: "ALL", status: "All", search: "" };

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Compiles the filter once; the returned test runs per record.
export function compileFilter(f: FilterState): (r: CaptureRecord) => boolean {
  const method = f.method === "ALL" ? "" : f.method === "DEL" ? "DELETE" : f.method;
  const range =
    f.status === "2xx" ? [200, 299] : f.status === "4xx" ? [400, 499] : f.status === "5xx" ? [500, 599] : null;
  // A case-insensitive expression searches the bodies without lower-casing copies of them.
  const re = f.search ? new RegExp(escapeRe(f.search.toLowerCase()), "i") : null;
  return (r) => {
    if (method && r.method.toUpperCase() !== method) return false;
    if (range && (r.status_code < range[0] || r.status_code > range[1])) return false;
    if (re && !(re.test(r.host) || re.test(r.path) || re.test(r.request_body) || re.test(r.response_body)))
      return false;
    return true;
  };
}
