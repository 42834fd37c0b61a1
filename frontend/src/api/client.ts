// The one client of the control API: every address the UI calls is here.
import { FIRST_PAGE_PATH, takeEarlyFirstPage } from "./firstPage";
import { bodiesOf, type FetchAnswer, type GetKind, type RecordBodies } from "./liveProtocol";
import { normalizeRecord, type CaptureRecord, type PinnedHost, type SavedRequest } from "./types";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly body: unknown,
    message: string,
  ) {
    super(message);
  }
}

export type AnswerHook = (method: string, path: string, status: number, ms: number) => void;

function errorMessage(status: number, statusText: string, body: unknown): string {
  const e = body && typeof body === "object" ? (body as Record<string, unknown>).error : undefined;
  return typeof e === "string" ? e : statusText || `HTTP ${status}`;
}

// Content-Disposition: attachment; filename=export.har  (quoted or not)
export function dispositionFilename(h: string | null, fallback: string): string {
  if (!h) return fallback;
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(h);
  const name = m ? decodeURIComponent(m[1].trim()) : "";
  return name.replace(/[/\\]/g, "_") || fallback;
}

// A GET read, parsed and normalised away from the page's thread (the live worker).
export type OffThreadGet = (url: string, what: GetKind) => Promise<FetchAnswer>;

export class ApiClient {
  onAnswer: AnswerHook | null = null;
  offThread: OffThreadGet | null = null;
  constructor(readonly origin: string) {}

  url(path: string): string {
    return `${this.origin}/api/v1${path}`;
  }

  private async send(method: string, path: string, body?: unknown): Promise<Response> {
    const started = performance.now();
    const pathOnly = path.split("?")[0];
    let res: Response;
    try {
      res = await fetch(this.url(path), {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      this.onAnswer?.(method, pathOnly, 0, Math.round(performance.now() - started));
      throw new ApiError(0, { error: String(e) }, e instanceof Error ? e.message : String(e));
    }
    this.onAnswer?.(method, pathOnly, res.status, Math.round(performance.now() - started));
    return res;
  }

  async call<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    return this.read<T>(await this.send(method, path, body));
  }

  private async read<T>(res: Response): Promise<T> {
    const text = await res.text();
    let parsed: unknown;
    let isJSON = true;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      isJSON = false;
    }
    return this.judge<T>(res.status, res.statusText, isJSON, parsed);
  }

  // An answer read: its body, or the error it stands for.
  private judge<T>(status: number, statusText: string, isJSON: boolean, parsed: unknown): T {
    if (status < 200 || status > 299) {
      const b = isJSON ? parsed : { error: statusText };
      throw new ApiError(status, b, errorMessage(status, statusText, b));
    }
    if (!isJSON) throw new ApiError(status, { error: "invalid JSON" }, "invalid JSON");
    return parsed as T;
  }

  // A GET whose answer may be large; the same errors and usage events as call().
  private async heavyGet<T>(path: string, what: GetKind): Promise<{ body: T; normalized: boolean }> {
    if (!this.offThread) return { body: await this.call<T>("GET", path), normalized: false };
    const started = performance.now();
    const a = await this.offThread(this.url(path), what);
    this.onAnswer?.("GET", path.split("?")[0], a.status, Math.round(performance.now() - started));
    if (a.error !== undefined) throw new ApiError(0, { error: a.error }, a.error);
    const ok = a.status >= 200 && a.status < 300;
    if (!ok) {
      const b = a.isJSON ? a.body : { error: a.statusText };
      throw new ApiError(a.status, b, errorMessage(a.status, a.statusText, b));
    }
    if (!a.isJSON) throw new ApiError(a.status, { error: "invalid JSON" }, "invalid JSON");
    return { body: a.body as T, normalized: true };
  }

  // Answers that are files (export): the bytes and the name the server gave them.
  async download(method: string, path: string, body: unknown, fallback: string): Promise<{ blob: Blob; filename: string }> {
    const res = await this.send(method, path, body);
    if (!res.ok) {
      let b: unknown = { error: res.statusText };
      try {
        b = await res.json();
      } catch {
        /* not JSON */
      }
      throw new ApiError(res.status, b, errorMessage(res.status, res.statusText, b));
    }
    return { blob: await res.blob(), filename: dispositionFilename(res.headers.get("Content-Disposition"), fallback) };
  }

  // ---- operations ----
  proxyStart = () => this.call<{ status: string; port: number }>("POST", "/proxy/start");
  proxyStop = () => this.call("POST", "/proxy/stop");
  proxyPause = () => this.call("POST", "/proxy/pause");
  proxyResume = () => this.call("POST", "/proxy/resume");
  proxyStatus = () =>
    this.call<{ running?: boolean; paused?: boolean; port?: number; local_ip?: string }>("GET", "/proxy/status");

  async captures(limit: number, offset: number): Promise<{ data: CaptureRecord[]; total: number }> {
    const { body: a, normalized } = await this.heavyGet<{ data?: unknown[]; total?: number }>(`/captures?limit=${limit}&offset=${offset}`, "captures");
    if (normalized) return a as { data: CaptureRecord[]; total: number };
    const data = (Array.isArray(a?.data) ? a.data : []).map(normalizeRecord).filter((r): r is CaptureRecord => !!r);
    return { data, total: typeof a?.total === "number" ? a.total : data.length };
  }
  // The newest records without their bodies (marked partial), from the
  // request the page's head started when there is one. `offset` is where
  // they start in the store's order.
  async firstPage(): Promise<{ data: CaptureRecord[]; total: number; offset: number | null }> {
    const early = takeEarlyFirstPage();
    let a: { data?: unknown[]; total?: number; offset?: number } | null = null;
    if (early) {
      try {
        const res = await early.answer;
        this.onAnswer?.("GET", "/captures", res.status, Math.round(performance.now() - early.started));
        a = this.judge(res.status, res.statusText, res.isJSON, res.body);
      } catch {
        a = null; // asked again below, as if the head had not
      }
    }
    a ??= await this.call("GET", FIRST_PAGE_PATH);
    const data: CaptureRecord[] = [];
    for (const raw of Array.isArray(a?.data) ? a.data : []) {
      const r = normalizeRecord(raw);
      // a fresh object: marked in place rather than copied a thousand times
      if (r) (r.partial = true), data.push(r);
    }
    return {
      data,
      total: typeof a?.total === "number" ? a.total : data.length,
      offset: typeof a?.offset === "number" ? a.offset : null,
    };
  }
  // The bodies of a page of records, read and matched to their ids off the page's thread.
  async bodies(limit: number, offset: number): Promise<RecordBodies> {
    const path = `/captures?limit=${limit}&offset=${offset}`;
    if (!this.offThread) return bodiesOf(await this.call("GET", path));
    const { body } = await this.heavyGet<RecordBodies>(path, "bodies");
    return body;
  }
  async capture(id: string): Promise<CaptureRecord | null> {
    const { body, normalized } = await this.heavyGet<unknown>(`/captures/${encodeURIComponent(id)}`, "capture");
    return normalized ? (body as CaptureRecord | null) : normalizeRecord(body);
  }
  clearCaptures = () => this.call("DELETE", "/captures");
  replay = (id: string) => this.call("POST", `/captures/${encodeURIComponent(id)}/replay`);
  bodyURL = (id: string, side: "request" | "response") =>
    this.url(`/captures/${encodeURIComponent(id)}/body/${side}`);
  async bodyBytes(id: string, side: "request" | "response"): Promise<Blob> {
    const res = await this.send("GET", `/captures/${encodeURIComponent(id)}/body/${side}`);
    if (!res.ok) throw new ApiError(res.status, null, res.statusText);
    return res.blob();
  }

  config = () => this.call<Record<string, any>>("GET", "/config");
  // PUT /config merges: only the keys given change.
  putConfig = (patch: Record<string, unknown>) => this.call<Record<string, any>>("PUT", "/config", patch);
  uiPrefs = () => this.call<{ theme?: string; palette?: string }>("GET", "/ui-prefs");
  putUIPrefs = (theme: string, palette: string) => this.call("PUT", "/ui-prefs", { theme, palette });
  sslEnableHost = (host: string) =>
    this.call<{ include_hosts?: string[] | null; exclude_hosts?: string[] | null }>("POST", "/ssl/enable-host", { host });
  sslDisableHost = (host: string) =>
    this.call<{ include_hosts?: string[] | null; exclude_hosts?: string[] | null }>("POST", "/ssl/disable-host", { host });
  sslSetHosts = (include_hosts: string[], exclude_hosts: string[]) =>
    this.call<{ include_hosts?: string[] | null; exclude_hosts?: string[] | null }>("PUT", "/ssl/hosts", { include_hosts, exclude_hosts });
  certStatus = () => this.call<{ trusted?: boolean; subject?: string }>("GET", "/cert/status");
  certInstall = () => this.call<{ ok?: boolean; trusted?: boolean }>("POST", "/cert/install");
  certUninstall = () => this.call<{ ok?: boolean; trusted?: boolean }>("POST", "/cert/uninstall");
  certExport = () => this.call<{ path?: string; cancelled?: boolean }>("POST", "/cert/export");
  certReset = () => this.call<{ ok?: boolean }>("POST", "/cert/reset");

  async rules(kind: string): Promise<unknown[]> {
    const a = await this.call<unknown>("GET", `/rules/${kind}`);
    return Array.isArray(a) ? a : [];
  }
  addRule = (kind: string, rule: unknown) => this.call("POST", `/rules/${kind}`, rule);
  updateRule = (kind: string, id: string, rule: unknown) => this.call("PUT", `/rules/${kind}/${encodeURIComponent(id)}`, rule);
  deleteRule = (kind: string, id: string) => this.call("DELETE", `/rules/${kind}/${encodeURIComponent(id)}`);

  sysproxyStatus = () =>
    this.call<{ enabled?: boolean; chainUpstream?: boolean; upstream?: unknown }>("GET", "/sysproxy/status");
  sysproxyDetect = () => this.call<{ hasExistingProxy?: boolean; interfaces?: unknown[] }>("GET", "/sysproxy/detect");
  sysproxyEnable = (chainUpstream: boolean) =>
    this.call<{ enabled?: boolean; chainUpstream?: boolean; upstream?: unknown }>("POST", "/sysproxy/enable", { chainUpstream });
  sysproxyDisable = () => this.call("POST", "/sysproxy/disable");
  async sysproxyBypass(): Promise<string[]> {
    const a = await this.call<{ bypass?: unknown }>("GET", "/sysproxy/bypass");
    return Array.isArray(a?.bypass) ? a.bypass.filter((b): b is string => typeof b === "string") : [];
  }
  putSysproxyBypass = (bypass: string[]) => this.call<{ bypass?: string[] | null }>("PUT", "/sysproxy/bypass", { bypass });

  exportFile = (format: string, ids: string[] | undefined) =>
    this.download("POST", "/export", ids ? { format, ids } : { format }, "export");

  async pins(): Promise<PinnedHost[]> {
    const a = await this.call<{ data?: PinnedHost[] }>("GET", "/pins");
    return Array.isArray(a?.data) ? a.data.filter((p) => p && typeof p.host === "string") : [];
  }
  addPin = (host: string) => this.call("POST", "/pins", { host });
  removePin = (host: string) => this.call("DELETE", `/pins/${encodeURIComponent(host)}`);
  async savedRequests(): Promise<SavedRequest[]> {
    const a = await this.call<{ data?: unknown[] }>("GET", "/saved-requests");
    return (Array.isArray(a?.data) ? a.data : []).map(normalizeSaved).filter((s): s is SavedRequest => !!s);
  }
  async saveRequest(captureId: string, name?: string): Promise<SavedRequest | null> {
    return normalizeSaved(await this.call("POST", "/saved-requests", name ? { capture_id: captureId, name } : { capture_id: captureId }));
  }

  updateCheck = (platform: string, version: string) =>
    this.call<{ has_update?: boolean; version?: string; download_url?: string; changelog?: string; force_update?: boolean }>(
      "GET",
      `/account/update/check?platform=${encodeURIComponent(platform)}&version=${encodeURIComponent(version)}`,
    );
  debugEnv = (env: string) => this.call("POST", "/debug/env", { env });
}

export function normalizeSaved(raw: unknown): SavedRequest | null {
  if (!raw || typeof raw !== "object") return null;
  const s = raw as Record<string, unknown>;
  if (typeof s.id !== "string") return null;
  return {
    id: s.id,
    name: typeof s.name === "string" ? s.name : "",
    capture_id: typeof s.capture_id === "string" ? s.capture_id : "",
    record: normalizeRecord(s.record),
    created_at: typeof s.created_at === "string" ? s.created_at : "",
  };
}
