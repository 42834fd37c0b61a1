// Display formats of the list, the tree and the detail panel.

export function formatSize(n: number): string {
  if (!n) return "—";
  if (n < 1024) return `${n}B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)}KB`;
  return `${(n / 1048576).toFixed(1)}MB`;
}

export function formatDuration(ms: number): string {
  if (!ms) return "—";
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

export type StatusClass = "error" | "warning" | "ok" | "muted";

export function statusClass(code: number): StatusClass {
  if (code >= 500) return "error";
  if (code >= 400) return "warning";
  if (code >= 200 && code < 300) return "ok";
  return "muted";
}

export function statusText(code: number): string {
  return code ? String(code) : "—";
}

export function methodBadge(method: string): string {
  const m = (method || "").toUpperCase();
  if (!m) return "—";
  return m === "DELETE" ? "DEL" : m;
}

// Detail panel: response header line.
export function formatDetailDuration(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  return `${(ms / 1000).toFixed(2)}s`;
}

export function formatDetailSize(n: number, status: number): string {
  if (status < 200 || status >= 300) return "—";
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(2)} MB`;
}

// Timing tab: phase times.
export function formatPhase(ms: number): string {
  if (!ms) return "—";
  if (ms < 1) return "<1ms";
  return `${Math.round(ms)}ms`;
}
