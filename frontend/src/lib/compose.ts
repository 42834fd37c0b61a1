// What the composer sends, from its fields.

export interface HeaderRow {
  on: boolean;
  name: string;
  value: string;
}

export type Auth = { kind: "none" } | { kind: "bearer"; token: string } | { kind: "basic"; user: string; password: string };

// base64 of the UTF-8 bytes (btoa alone refuses characters past U+00FF).
export function base64UTF8(s: string): string {
  let bin = "";
  for (const b of new TextEncoder().encode(s)) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function composeRequest(method: string, headers: HeaderRow[], auth: Auth, body: string): { headers: [string, string][]; body?: string } {
  const out: [string, string][] = headers.filter((h) => h.on && h.name.trim()).map((h) => [h.name.trim(), h.value]);
  if (auth.kind === "bearer" && auth.token) out.push(["Authorization", `Bearer ${auth.token}`]);
  if (auth.kind === "basic" && (auth.user || auth.password)) out.push(["Authorization", `Basic ${base64UTF8(`${auth.user}:${auth.password}`)}`]);
  const m = method.toUpperCase();
  return { headers: out, body: m === "GET" || m === "HEAD" ? undefined : body };
}

export function headerRowsOf(h: Record<string, string[]> | undefined): HeaderRow[] {
  const rows = Object.entries(h ?? {}).slice(0, 8).map(([name, v]) => ({ on: true, name, value: v.join(", ") }));
  return rows.length ? rows : [{ on: true, name: "", value: "" }];
}
