// The application's controller: start-up, live updates and the actions that
// toolbar, menus and dialogs share. Components call these; they hold no logic
// of their own beyond drawing.
import { ApiClient } from "../api/client";
import { LiveChannel } from "../api/live";
import { BODIES_EVENT, type RecordBodies } from "../api/liveProtocol";
import type { WSMessage } from "../api/socket";
import { normalizeRecord, type CaptureRecord, type SavedRequest } from "../api/types";
import { loadLanguage, translate } from "../i18n";
import { apiOrigin, pageGlobal, wsURL } from "../lib/global";
import { platformOf } from "../lib/platform";
import {
  applyTheme, deviceId, isPalette, isTheme, KEYS, prefersDark, resolveTheme, writeStored,
  type Palette, type Theme,
} from "../lib/prefs";
import { scrubText, UsageCollector, type UsageEvent } from "../lib/usage";
import { groupKeys } from "../lib/tree";
import { navigateAction } from "../lib/settings";
import type { FilterState } from "../lib/filter";
import { Activity, BodyBackfill } from "./backfill";
import { records } from "./records";
import { loadStart, mergeById, missedRecords } from "./sync";
import { ui, useUI, type DialogState, type Upstream } from "./ui";

const origin = typeof location !== "undefined" ? apiOrigin(location, pageGlobal.apiPort) : "http://localhost:18080";
export const api = new ApiClient(origin);

// ---- usage events ----
const usageURL: string = import.meta.env.VITE_USAGE_URL ?? "";
export const usage = new UsageCollector(
  {
    env: pageGlobal.currentEnv,
    version: pageGlobal.version,
    platform: typeof navigator !== "undefined" ? platformOf(navigator.userAgent) : "linux",
    deviceId,
    now: () => Date.now(),
  },
  usageURL
    ? (batch: UsageEvent[]) =>
        fetch(usageURL, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(batch) })
    : null,
);
api.onAnswer = (method, path, status, ms) =>
  usage.track(`${method}:${path}`, "api", status >= 200 && status < 300 ? "custom" : "error", { status, duration: ms });

const t = (key: string, params?: Record<string, string | number>) => translate(ui().language, key, params);

// ---- live updates: parsed on arrival, applied at most once per frame ----
// While records pour in, a batch is applied at most every LIVE_GAP_MS: each
// apply costs a render, a layout and a paint of the list however few records
// it brings, and at a thousand records a second one per frame left the page
// little of its frames for scrolling. A record after a quiet spell still shows
// in the next frame.
export const LIVE_GAP_MS = 100;

export class LiveQueue {
  private queue: WSMessage[] = [];
  private raf = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private gapTimer: ReturnType<typeof setTimeout> | null = null;
  private last = -Infinity;
  constructor(
    private apply: (batch: WSMessage[]) => void,
    private gapMs = LIVE_GAP_MS,
    private now: () => number = () => performance.now(),
  ) {}

  push(batch: WSMessage[]) {
    for (const m of batch) this.queue.push(m);
    if (this.timer) return;
    const wait = Math.max(0, this.last + this.gapMs - this.now());
    // A hidden page gets no animation frames: the timer applies at least every 250 ms.
    this.timer = setTimeout(() => this.flush(), Math.max(250, wait));
    if (typeof requestAnimationFrame === "undefined") return;
    const frame = () => (this.raf = requestAnimationFrame(() => this.flush()));
    if (wait === 0) frame();
    else this.gapTimer = setTimeout(() => ((this.gapTimer = null), frame()), wait);
  }

  flush() {
    if (this.timer) clearTimeout(this.timer);
    if (this.gapTimer) clearTimeout(this.gapTimer);
    if (this.raf && typeof cancelAnimationFrame !== "undefined") cancelAnimationFrame(this.raf);
    this.timer = this.gapTimer = null;
    this.raf = 0;
    const batch = this.queue;
    this.queue = [];
    if (!batch.length) return;
    this.last = this.now();
    this.apply(batch);
  }
}

function hostLists(a: { include_hosts?: string[] | null; exclude_hosts?: string[] | null }) {
  return { includeHosts: a.include_hosts ?? [], excludeHosts: a.exclude_hosts ?? [] };
}

export function applyMessages(batch: WSMessage[]) {
  let pending: CaptureRecord[] = [];
  const flushNew = () => {
    if (!pending.length) return;
    const added = records.append(pending);
    activity.arrived(pending.length);
    pending = [];
    if (added) ui().setStatus({ requestCount: ui().status.requestCount + added });
  };
  for (const m of batch) {
    if (m.type === "request.new") {
      const r = m.ready ? (m.data as CaptureRecord) : normalizeRecord(m.data);
      if (r) pending.push(r);
      if (r && m.bodiesFollow) records.bodiesComing.add(r.id);
      continue;
    }
    flushNew();
    switch (m.type) {
      case "request.update": {
        const r = m.ready ? (m.data as CaptureRecord) : normalizeRecord(m.data);
        if (r && m.bodiesFollow) records.bodiesComing.add(r.id);
        if (r && !records.update(r)) pending.push(r);
        break;
      }
      case BODIES_EVENT: {
        if (!m.ready) break; // only the live channel makes these
        const b = m.data as RecordBodies;
        for (const id of b.ids) records.bodiesComing.delete(id);
        records.fillBodies(b);
        break;
      }
      case "request.clear":
        records.clear();
        ui().set({ selectedId: null });
        ui().setStatus({ requestCount: 0 });
        break;
      case "proxy.status": {
        const d = (m.data ?? {}) as Record<string, unknown>;
        const p: Record<string, unknown> = {};
        if (typeof d.running === "boolean") (p.running = d.running), (p.recording = d.running);
        if (typeof d.paused === "boolean") p.paused = d.paused;
        if (typeof d.local_ip === "string") p.localIP = d.local_ip;
        ui().setStatus(p);
        break;
      }
      case "cert.status": {
        const d = (m.data ?? {}) as Record<string, unknown>;
        if (typeof d.trusted === "boolean") ui().setStatus({ certTrusted: d.trusted });
        break;
      }
      case "navigate":
        navigate(m.data);
        break;
      default:
        break; // anything unknown
    }
  }
  flushNew();
}

const live = new LiveQueue(applyMessages);
let socket: LiveChannel | null = null;
let initialLoaded = false;

// The bodies of the first page, read when the page is quiet or a search wants them.
const activity = new Activity(() => performance.now());
const backfill = new BodyBackfill({
  read: (limit, offset) => api.bodies(limit, offset),
  fill: (b) => void records.fillBodies(b, true),
  busy: () => activity.busy(),
  idle: (run) => (typeof requestIdleCallback !== "undefined" ? requestIdleCallback(run, { timeout: 2000 }) : setTimeout(run, 0)),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => performance.now(),
});

async function loadInitialCaptures() {
  try {
    const { page, bodiesAt } = await loadStart(() => api.firstPage(), (limit, offset) => api.captures(limit, offset));
    // Records pushed while the list was on its way are kept: merged by id.
    live.flush();
    records.reset(mergeById(page.data, records.records));
    ui().setStatus({ requestCount: Math.max(page.total, records.size) });
    initialLoaded = true;
    if (bodiesAt !== null && page.data.length) {
      // Not before the list has been drawn; a search typed meanwhile asks at once.
      backfill.start(page.data.length, bodiesAt, 1000);
      if (ui().filter.search) backfill.need();
    }
  } catch {
    /* the API is away: the socket's next open loads */
  }
}

async function resync() {
  if (!initialLoaded) return loadInitialCaptures();
  backfill.resume();
  try {
    const missed = await missedRecords((limit, offset) => api.captures(limit, offset), (id) => records.has(id));
    live.flush();
    const added = records.append(missed);
    const total = await api.captures(1, 0).then((p) => p.total).catch(() => null);
    ui().setStatus({ requestCount: total ?? ui().status.requestCount + added });
  } catch {
    /* next reconnect tries again */
  }
}

export function refreshProxyStatus() {
  return api
    .proxyStatus()
    .then((s) =>
      ui().setStatus({
        running: !!s.running,
        recording: !!s.running,
        paused: !!s.paused,
        ...(typeof s.port === "number" ? { port: s.port } : {}),
        ...(typeof s.local_ip === "string" ? { localIP: s.local_ip } : {}),
      }),
    )
    .catch(() => {});
}

function asUpstream(u: unknown): Upstream | null {
  return u && typeof u === "object" ? (u as Upstream) : null;
}

let firstPageSettled = () => {};
// Settles once the first page of records is in, or its call failed.
export const firstPageIn = new Promise<void>((resolve) => (firstPageSettled = resolve));

let started = false;
export function startApp() {
  if (started) return;
  started = true;
  socket = new LiveChannel(wsURL(origin), {
    onMessages: (batch) => live.push(batch),
    onReconnect: () => void resync(),
    onState: (connected) => ui().set({ connected }),
  });
  // Lists and single records (bodies of many megabytes) are read and parsed there too.
  if (socket.offThread) api.offThread = (url, what) => socket!.get(url, what);
  socket.connect();
  window.addEventListener("pagehide", () => socket?.close());
  const scrolled = () => activity.scrolled();
  window.addEventListener("wheel", scrolled, { capture: true, passive: true });
  window.addEventListener("scroll", scrolled, { capture: true, passive: true });

  // Most often both are empty, as the state already is: then nothing is set,
  // which would rebuild and redraw the tree of the first page for nothing.
  api.pins().then((pins) => setPins(pins)).catch(() => {});
  api.savedRequests().then((saved) => (saved.length || ui().saved.length) && ui().set({ saved })).catch(() => {});

  setTimeout(() => {
    void checkUpdate();
    setInterval(() => void checkUpdate(), 24 * 3600 * 1000);
  }, 5000);

  usage.track("app_start", "system", "custom");
  window.addEventListener("error", (e) =>
    usage.track("app", "system", "error", {
      message: scrubText(String(e.message ?? "")),
      source: scrubText(String(e.filename ?? "")),
      line: e.lineno,
      column: e.colno,
    }),
  );
  window.addEventListener("unhandledrejection", (e) =>
    usage.track("app.unhandled", "system", "error", { message: scrubText(String(e.reason?.message ?? e.reason ?? "")) }),
  );

  void refreshProxyStatus();
  api
    .config()
    .then((c) => {
      const ssl = (c?.ssl ?? {}) as Record<string, unknown>;
      ui().setStatus({
        sslEnabled: ssl.enabled !== false,
        includeHosts: Array.isArray(ssl.include_hosts) ? (ssl.include_hosts as string[]) : [],
        excludeHosts: Array.isArray(ssl.exclude_hosts) ? (ssl.exclude_hosts as string[]) : [],
      });
      usage.setEnabled(c?.telemetry_enabled !== false);
    })
    .catch(() => usage.setEnabled(true));
  api
    .sysproxyStatus()
    .then((s) => ui().setStatus({ sysProxyEnabled: !!s.enabled, sysProxyChaining: !!s.chainUpstream, upstream: asUpstream(s.upstream) }))
    .catch(() => {});
  void loadInitialCaptures().finally(firstPageSettled);
  api.certStatus().then((c) => ui().setStatus({ certTrusted: !!c.trusted })).catch(() => {});
  api
    .uiPrefs()
    .then((p) => {
      const patch: { theme?: Theme; palette?: Palette } = {};
      if (isTheme(p.theme)) (patch.theme = p.theme), writeStored(KEYS.theme, p.theme);
      if (isPalette(p.palette)) (patch.palette = p.palette), writeStored(KEYS.palette, p.palette);
      ui().set(patch);
    })
    .catch(() => {});
}

// ---- theme ----
export function resolvedTheme(): "light" | "dark" {
  return resolveTheme(ui().theme, prefersDark());
}

export function watchTheme() {
  const paint = () => applyTheme(resolvedTheme(), ui().palette);
  paint();
  useUI.subscribe((s, prev) => {
    if (s.theme !== prev.theme || s.palette !== prev.palette) paint();
  });
  try {
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", paint);
  } catch {
    /* no media queries */
  }
}

export function setLook(theme: Theme, palette: Palette) {
  writeStored(KEYS.theme, theme);
  writeStored(KEYS.palette, palette);
  ui().set({ theme, palette });
  api.putUIPrefs(theme, palette).catch(() => {});
}

export function setAnimateRecording(on: boolean) {
  writeStored(KEYS.animateRecording, String(on));
  ui().set({ animateRecording: on });
}

export function toggleTheme() {
  setLook(resolvedTheme() === "dark" ? "light" : "dark", ui().palette);
}

export function setLanguage(language: "en" | "zh") {
  writeStored(KEYS.language, language);
  // The switch waits for the dictionary, so the screen does not show English first.
  void loadLanguage(language).then(() => {
    ui().set({ language });
    document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
  });
}

// ---- toolbar ----
let noticeTimer: ReturnType<typeof setTimeout> | null = null;
export function showNotice(text: string) {
  ui().set({ notice: text });
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => ui().set({ notice: null }), 5000);
}

function failed(e: unknown) {
  showNotice(t("toolbar.failed", { message: e instanceof Error ? e.message : String(e) }));
  void refreshProxyStatus();
}

export async function toggleRecording() {
  const { recording } = ui().status;
  try {
    if (recording) {
      await api.proxyStop();
      ui().setStatus({ recording: false, running: false });
      usage.track("toolbar.capture_stop", "ui", "click");
    } else {
      const a = await api.proxyStart();
      ui().setStatus({ recording: true, running: true, ...(typeof a?.port === "number" ? { port: a.port } : {}) });
      usage.track("toolbar.capture_start", "ui", "click");
    }
  } catch (e) {
    failed(e); // the state stays as it was: the server's own answer decides
  }
}

export async function togglePause() {
  const { paused } = ui().status;
  try {
    await (paused ? api.proxyResume() : api.proxyPause());
    ui().setStatus({ paused: !paused });
  } catch (e) {
    failed(e);
  }
}

export async function clearCaptures() {
  try {
    await api.clearCaptures();
    records.clear();
    ui().set({ selectedId: null });
    ui().setStatus({ requestCount: 0 });
  } catch {
    /* ignored */
  }
}

// ---- filter, tree ----
export function setFilter(p: Partial<FilterState>) {
  const f = { ...ui().filter, ...p };
  ui().set({ filter: f });
  records.setFilter(f);
  if (f.search) backfill.need();
}

export function toggleGroup(key: string) {
  const next = new Set(ui().collapsed);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  ui().set({ collapsed: next });
}

export function expandAll() {
  ui().set({ collapsed: new Set([...ui().collapsed].filter((k) => !k.includes("|h:"))) });
}

export function collapseAll() {
  ui().set({ collapsed: new Set([...ui().collapsed, ...groupKeys(records.tree)]) });
}

export function hideRecords(indices: number[]) {
  const sel = ui().selectedId;
  records.hide(indices);
  if (sel && records.isHidden(sel)) ui().set({ selectedId: null });
}

// ---- favorites ----
function setPins(pins: { host: string; created_at: string }[]) {
  const held = ui().pins;
  if (pins.length === held.length && pins.every((p, i) => p.host === held[i].host)) return;
  ui().set({ pins });
  records.setPins(new Set(pins.map((p) => p.host)));
}

export const isPinned = (host: string) => ui().pins.some((p) => p.host === host);

export async function togglePin(host: string) {
  try {
    if (isPinned(host)) {
      await api.removePin(host);
      setPins(ui().pins.filter((p) => p.host !== host));
    } else {
      await api.addPin(host);
      setPins([...ui().pins, { host, created_at: new Date().toISOString() }]);
    }
  } catch {
    /* ignored */
  }
}

export async function saveRequest(id: string) {
  try {
    const s: SavedRequest | null = await api.saveRequest(id);
    if (s) ui().set({ saved: [...ui().saved, s] });
  } catch {
    /* ignored */
  }
}

// ---- SSL ----
export async function setSSL(host: string, enable: boolean) {
  try {
    const a = await (enable ? api.sslEnableHost(host) : api.sslDisableHost(host));
    ui().setStatus({ ...hostLists(a), ...(enable ? { sslEnabled: true } : {}) });
    // The server's rule: SSL stays on while any include pattern remains.
    if (!enable) ui().setStatus({ sslEnabled: (a.include_hosts ?? []).length > 0 });
  } catch {
    /* ignored */
  }
}

// ---- dialogs, overlays ----
export const openDialog = (d: DialogState) => ui().set({ dialog: d });
export const closeDialog = () => ui().set({ dialog: null });
export function openSettings(page = "proxy") {
  ui().set({ settings: { open: true, page }, help: { ...ui().help, open: false } });
}
export function toggleSettings() {
  const s = ui().settings;
  ui().set({ settings: { open: !s.open, page: "proxy" }, help: { ...ui().help, open: false } });
}
export function toggleHelp(page = "getting-started") {
  const h = ui().help;
  ui().set({ help: { open: !h.open, page }, settings: { ...ui().settings, open: false } });
}
export function openHelp(page = "getting-started") {
  ui().set({ help: { open: true, page }, settings: { ...ui().settings, open: false } });
}
export function closeOverlays() {
  ui().set({ help: { ...ui().help, open: false }, settings: { ...ui().settings, open: false } });
}

// A "navigate" event (open_screen): the names that tool accepts; others change nothing.
export function navigate(data: unknown) {
  const a = navigateAction(data);
  if (!a) return;
  if (a.kind === "traffic") closeOverlays();
  else if (a.kind === "help") openHelp(a.page);
  else openSettings(a.page);
}

// ---- certificate trust (HTTPS Capture page and the help's SSL page) ----
export async function changeTrust(trust: boolean) {
  try {
    const a = await (trust ? api.certInstall() : api.certUninstall());
    ui().setStatus({ certTrusted: a?.trusted === true });
  } catch (e) {
    window.alert(e instanceof Error ? e.message : String(e));
  }
}

// ---- SSL host lists ----
export async function setSSLHosts(include: string[], exclude: string[]) {
  const a = await api.sslSetHosts(include, exclude);
  const lists = hostLists(a);
  // The server's rule: interception is on while the include list is not empty.
  ui().setStatus({ ...lists, sslEnabled: lists.includeHosts.length > 0 });
  return lists;
}

// ---- system proxy switch (status bar and the System Proxy page) ----
export async function refreshSysProxy() {
  const s = await api.sysproxyStatus();
  ui().setStatus({ sysProxyEnabled: !!s.enabled, sysProxyChaining: !!s.chainUpstream, upstream: asUpstream(s.upstream) });
  return s;
}

export async function toggleSystemProxy() {
  if (ui().status.sysProxyEnabled) {
    try {
      await api.sysproxyDisable();
      ui().setStatus({ sysProxyEnabled: false, sysProxyChaining: false, upstream: null });
    } catch (e) {
      console.error("Failed to disable system proxy:", e);
    }
    return;
  }
  try {
    const d = await api.sysproxyDetect();
    if (d.hasExistingProxy) {
      openDialog({ kind: "chain-proxy", interfaces: Array.isArray(d.interfaces) ? d.interfaces : [] });
      return;
    }
    await enableSystemProxy(false);
  } catch (e) {
    console.error("Failed to enable system proxy:", e);
  }
}

export async function enableSystemProxy(chain: boolean) {
  const a = await api.sysproxyEnable(chain);
  ui().setStatus({ sysProxyEnabled: !!a.enabled, sysProxyChaining: !!a.chainUpstream, upstream: asUpstream(a.upstream) });
}

// ---- update notice ----
export async function checkUpdate() {
  try {
    const a = await api.updateCheck(platformOf(navigator.userAgent), pageGlobal.version);
    if (!a?.has_update) {
      ui().set({ update: null, updateHidden: false });
      return;
    }
    const update = {
      version: String(a.version ?? ""),
      downloadURL: String(a.download_url ?? ""),
      changelog: String(a.changelog ?? ""),
      force: a.force_update === true,
    };
    ui().set({ update, updateHidden: false });
    if (update.force) openDialog({ kind: "update" });
  } catch (e) {
    console.warn("update check failed:", e);
  }
}

// ---- developer panel gesture ----
let clicks = 0;
let lastClick = 0;
export function proxyItemClicked(now = Date.now()) {
  clicks = now - lastClick >= 5000 ? 1 : clicks + 1;
  lastClick = now;
  if (!pageGlobal.isDebug) {
    console.log("[Vantrel] debug mode is off, dev panel disabled");
    return;
  }
  if (clicks >= 7) {
    clicks = 0;
    ui().set({ devPanelOpen: true });
  }
}

// ---- clipboard and files ----
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand("copy");
    ta.remove();
    return ok;
  }
}

export function saveBlob(blob: Blob, filename: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Save Response: the captured bytes, not the record's text form.
// The record with its bodies: read whole when the list holds it without them.
export async function withBodies(r: CaptureRecord): Promise<CaptureRecord> {
  if (!r.partial) return r;
  return (await api.capture(r.id).catch(() => null)) ?? records.get(r.id) ?? r;
}

export async function saveResponse(r: CaptureRecord) {
  try {
    saveBlob(await api.bodyBytes(r.id, "response"), `response-${r.id}.txt`);
  } catch {
    saveBlob(new Blob([r.response_body]), `response-${r.id}.txt`);
  }
}

export async function replay(id: string) {
  try {
    await api.replay(id);
  } catch {
    /* ignored */
  }
}

export function selectRecord(id: string | null) {
  ui().set({ selectedId: id });
}
