// The rule dialogs' start values and the bodies they save, and the texts of the
// rules table. Pure, so every case is a row in a table test.
import { checkOptionalPort } from "./settings";

export const METHODS5 = ["GET", "POST", "PUT", "DELETE", "PATCH"] as const;
export const REWRITE_METHODS = ["GET", "POST", "PUT", "DELETE"] as const;

export interface MapRemoteRule {
  id: string;
  from_scheme: string;
  from_host: string;
  from_port?: number;
  from_path: string;
  to_scheme: string;
  to_host: string;
  to_port?: number;
  to_path: string;
  preserve_host: boolean;
  enabled: boolean;
}
export interface MapLocalRule {
  id: string;
  url_pattern: string;
  local_path: string;
  enabled: boolean;
}
export interface BreakpointRule {
  id: string;
  url_pattern: string;
  methods: string[];
  pause_on_request: boolean;
  pause_on_response: boolean;
  condition?: string;
  enabled: boolean;
}
export interface RewriteAction {
  type: "modify_header" | "add_header" | "remove_header";
  where: "request" | "response";
  header: string;
  value: string;
}
export interface RewriteRule {
  id: string;
  url_pattern: string;
  method: string;
  actions: RewriteAction[];
  enabled: boolean;
}

// What a dialog is opened with: a URL to prefill, or a rule to edit.
export interface RuleContext {
  url?: string;
  rule?: unknown;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const str = (v: unknown) => (typeof v === "string" ? v : "");
const portText = (v: unknown) => (typeof v === "number" && v !== 0 ? String(v) : "");

function parseURL(url: string | undefined): URL | null {
  if (!url) return null;
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

// The id and `enabled` a save carries: the old ones when editing.
export function identity(ctx: RuleContext, newId: () => string): { id: string; enabled: boolean; editing: boolean } {
  const r = obj(ctx.rule);
  if (ctx.rule && typeof r.id === "string") return { id: r.id, enabled: r.enabled === true, editing: true };
  return { id: newId(), enabled: true, editing: false };
}

export const newIds = {
  "map-remote": (now = Date.now()) => `mr-${now}`,
  breakpoint: (now = Date.now()) => `bp-${now}`,
  rewrite: (now = Date.now()) => `rw-${now}`,
};

// ---- map remote ----
export interface MapRemoteForm {
  fromScheme: string;
  fromHost: string;
  fromPort: string;
  fromPath: string;
  toScheme: string;
  toHost: string;
  toPort: string;
  toPath: string;
  preserveHost: boolean;
}

const TO_DEFAULT = { toScheme: "http", toHost: "localhost", toPort: "3000", toPath: "/*" };

export function mapRemoteStart(ctx: RuleContext): MapRemoteForm {
  if (ctx.rule) {
    const r = obj(ctx.rule);
    return {
      fromScheme: str(r.from_scheme) || "https",
      fromHost: str(r.from_host),
      fromPort: portText(r.from_port),
      fromPath: str(r.from_path),
      toScheme: str(r.to_scheme) || "http",
      toHost: str(r.to_host),
      toPort: portText(r.to_port),
      toPath: str(r.to_path),
      preserveHost: r.preserve_host === true,
    };
  }
  const u = parseURL(ctx.url);
  if (u) {
    const scheme = u.protocol === "http:" ? "http" : "https";
    return { fromScheme: scheme, fromHost: u.hostname, fromPort: u.port, fromPath: `${u.pathname}*`, ...TO_DEFAULT, preserveHost: false };
  }
  return { fromScheme: "https", fromHost: "", fromPort: "", fromPath: "/*", ...TO_DEFAULT, preserveHost: false };
}

export function mapRemoteInvalid(f: MapRemoteForm): boolean {
  return !f.fromHost.trim() || !!checkOptionalPort(f.fromPort) || !!checkOptionalPort(f.toPort);
}

export function mapRemoteBody(f: MapRemoteForm, id: string, enabled: boolean): MapRemoteRule {
  const port = (text: string) => (text.trim() ? Number(text.trim()) : undefined);
  const fromPort = port(f.fromPort);
  const toPort = port(f.toPort);
  // Keys in the record's order; an empty port is left out.
  return {
    id,
    from_scheme: f.fromScheme,
    from_host: f.fromHost.trim(),
    ...(fromPort !== undefined ? { from_port: fromPort } : {}),
    from_path: f.fromPath,
    to_scheme: f.toScheme,
    to_host: f.toHost.trim(),
    ...(toPort !== undefined ? { to_port: toPort } : {}),
    to_path: f.toPath,
    preserve_host: f.preserveHost,
    enabled,
  };
}

// ---- breakpoint ----
export interface BreakpointForm {
  pattern: string;
  methods: string[]; // empty: Any
  pauseRequest: boolean;
  pauseResponse: boolean;
  condition: string;
}

export function patternFromURL(url: string | undefined): string {
  const u = parseURL(url);
  return u ? `*${u.pathname}*` : "*";
}

export function breakpointStart(ctx: RuleContext): BreakpointForm {
  if (ctx.rule) {
    const r = obj(ctx.rule);
    const listed = Array.isArray(r.methods) ? r.methods.filter((m): m is string => typeof m === "string") : [];
    const all = METHODS5.every((m) => listed.includes(m));
    return {
      pattern: str(r.url_pattern),
      methods: all ? [] : listed,
      pauseRequest: r.pause_on_request === true,
      pauseResponse: r.pause_on_response === true,
      condition: str(r.condition),
    };
  }
  return { pattern: patternFromURL(ctx.url), methods: [], pauseRequest: true, pauseResponse: false, condition: "" };
}

export function toggleMethod(methods: string[], m: string | null): string[] {
  if (m === null) return [];
  return methods.includes(m) ? methods.filter((x) => x !== m) : [...methods, m];
}

export function breakpointBody(f: BreakpointForm, id: string, enabled: boolean): BreakpointRule {
  // Chosen methods in pill order (others a rule already had kept after them); none: all five.
  const known = METHODS5.filter((m) => f.methods.includes(m));
  const other = f.methods.filter((m) => !(METHODS5 as readonly string[]).includes(m));
  const condition = f.condition.trim();
  return {
    id,
    url_pattern: f.pattern.trim(),
    methods: f.methods.length ? [...known, ...other] : [...METHODS5],
    pause_on_request: f.pauseRequest,
    pause_on_response: f.pauseResponse,
    ...(condition ? { condition } : {}),
    enabled,
  };
}

// ---- rewrite ----
export interface RewriteForm {
  pattern: string;
  method: string;
  actions: RewriteAction[];
}

export const defaultAction = (): RewriteAction => ({ type: "modify_header", where: "request", header: "", value: "" });

const ACTION_TYPES = ["modify_header", "add_header", "remove_header"];

export function rewriteStart(ctx: RuleContext): RewriteForm {
  if (ctx.rule) {
    const r = obj(ctx.rule);
    const actions = (Array.isArray(r.actions) ? r.actions : []).map((a) => {
      const o = obj(a);
      return {
        type: (ACTION_TYPES.includes(str(o.type)) ? o.type : "modify_header") as RewriteAction["type"],
        where: (o.where === "response" ? "response" : "request") as RewriteAction["where"],
        header: str(o.header),
        value: str(o.value),
      };
    });
    return { pattern: str(r.url_pattern), method: str(r.method), actions: actions.length ? actions : [defaultAction()] };
  }
  return { pattern: patternFromURL(ctx.url), method: "", actions: [defaultAction()] };
}

export function rewriteBody(f: RewriteForm, id: string, enabled: boolean): RewriteRule {
  return {
    id,
    url_pattern: f.pattern.trim(),
    method: f.method,
    actions: f.actions
      .filter((a) => a.header.trim())
      .map((a) => ({ type: a.type, where: a.where, header: a.header.trim(), value: a.type === "remove_header" ? "" : a.value })),
    enabled,
  };
}

// ---- map local ----
export interface MapLocalForm {
  pattern: string;
  localPath: string;
}

export function mapLocalStart(ctx: RuleContext): MapLocalForm {
  if (ctx.rule) {
    const r = obj(ctx.rule);
    return { pattern: str(r.url_pattern), localPath: str(r.local_path) };
  }
  return { pattern: ctx.url ?? "", localPath: "" };
}

export const mapLocalInvalid = (f: MapLocalForm) => !f.pattern.trim() || !f.localPath.trim();

export function mapLocalBody(f: MapLocalForm, id: string, enabled: boolean): MapLocalRule {
  return { id, url_pattern: f.pattern.trim(), local_path: f.localPath.trim(), enabled };
}

// ---- the rules table ----
export function pauseOnKey(r: unknown): string {
  const o = obj(r);
  const req = o.pause_on_request === true;
  const res = o.pause_on_response === true;
  if (req && res) return "settings.pauseBoth";
  if (req) return "settings.pauseRequest";
  if (res) return "settings.pauseResponse";
  return "settings.pauseNone";
}

// Rule delays are nanoseconds.
export function delayText(r: unknown): string {
  const d = obj(r).delay;
  const ns = typeof d === "number" && Number.isFinite(d) ? d : 0;
  return `${Math.round((ns / 1e6) * 1000) / 1000} ms`;
}

export function remoteSide(r: unknown, side: "from" | "to"): string {
  const o = obj(r);
  return `${str(o[`${side}_scheme`])}://${str(o[`${side}_host`])}${str(o[`${side}_path`])}`;
}

export const methodsText = (r: unknown) => {
  const m = obj(r).methods;
  return Array.isArray(m) ? m.join(", ") : "";
};
