// One dialog at a time; each kind gets its context from the view state.
import { useState, type ReactNode } from "react";
import { Dialog } from "../../components/Dialog";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { openExternal } from "../../lib/platform";
import { api, closeDialog, enableSystemProxy, saveBlob } from "../../store/app";
import { records } from "../../store/records";
import { useUI, type DialogState } from "../../store/ui";
import { useScreens } from "./screens";

// The rule dialogs register here (views/settings/RuleDialogs.tsx).
export const ruleDialogs: Partial<Record<DialogState["kind"], (d: DialogState) => ReactNode>> = {};

const RULE_KINDS: ReadonlySet<DialogState["kind"]> = new Set(["breakpoint", "map-remote", "map-local", "rewrite"]);

export function DialogHost() {
  const d = useUI((s) => s.dialog);
  const ready = useScreens(!!d && RULE_KINDS.has(d.kind));
  if (!d) return null;
  const custom = ruleDialogs[d.kind];
  if (custom) return <>{custom(d)}</>;
  if (RULE_KINDS.has(d.kind) && !ready) return null; // shown once its chunk is in
  switch (d.kind) {
    case "repeat-advanced":
      return <RepeatDialog d={d} />;
    case "export":
      return <ExportDialog d={d} />;
    case "update":
      return <UpdateDialog />;
    case "chain-proxy":
      return <ChainProxyDialog d={d} />;
    default:
      return null;
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : lo);

function RepeatDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [iterations, setIterations] = useState(10);
  const [concurrency, setConcurrency] = useState(1);
  const [delay, setDelay] = useState(0);
  const [follow, setFollow] = useState(true);
  const [done, setDone] = useState<number | null>(null);
  const [error, setError] = useState("");
  const run = async () => {
    if (!d.recordId) return;
    setError("");
    const n = clamp(iterations, 1, 10000);
    const wait = clamp(delay, 0, 60000);
    for (let i = 0; i < n; i++) {
      setDone(i);
      try {
        await api.replay(d.recordId);
      } catch (e) {
        setDone(null);
        setError(e instanceof Error ? e.message : String(e));
        return;
      }
      if (i < n - 1 && wait) await sleep(wait);
    }
    setDone(null);
    closeDialog();
  };
  const running = done !== null;
  return (
    <Dialog title={t("dialog.repeatAdvanced")} onClose={closeDialog} testId="repeat-dialog">
      <div className="field">
        <span className="label">{t("dialog.method")} · {t("dialog.url")}</span>
        <div className="readonly">{d.method} {d.url}</div>
      </div>
      <div className="grid2">
        <label className="field">
          <span className="label">{t("dialog.iterations")}</span>
          <input type="number" min={1} max={10000} value={iterations} onChange={(e) => setIterations(+e.target.value)} data-testid="repeat-iterations" />
        </label>
        <label className="field">
          <span className="label">{t("dialog.concurrency")}</span>
          <input type="number" min={1} max={100} value={concurrency} onChange={(e) => setConcurrency(+e.target.value)} />
        </label>
        <label className="field">
          <span className="label">{t("dialog.delay")}</span>
          <input type="number" min={0} max={60000} value={delay} onChange={(e) => setDelay(+e.target.value)} data-testid="repeat-delay" />
        </label>
        <label className="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />
          {t("dialog.followRedirects")}
        </label>
      </div>
      {error && <div className="error-text">{t("dialog.error", { message: error })}</div>}
      <div className="actions">
        <button className="btn" onClick={closeDialog}>{t("common.cancel")}</button>
        <button className="btn primary" disabled={!d.recordId || running} onClick={() => void run()} data-testid="repeat-execute">
          {running ? t("dialog.running", { done: done! + 1, total: clamp(iterations, 1, 10000) }) : t("dialog.execute")}
        </button>
      </div>
    </Dialog>
  );
}

type Scope = "all" | "selected" | "filtered";

function ExportDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [format, setFormat] = useState("har");
  const [scope, setScope] = useState<Scope>("all");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    setError("");
    let ids: string[] | undefined;
    if (scope === "selected" && d.recordId) ids = [d.recordId];
    if (scope === "filtered") ids = records.filtered.map((i) => records.records[i].id);
    try {
      const { blob, filename } = await api.exportFile(format, ids);
      saveBlob(blob, filename);
      closeDialog();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t("dialog.exportSession")} onClose={closeDialog} testId="export-dialog">
      <div className="field">
        <span className="label">{t("dialog.format")}</span>
        <div className="pills">
          {["har", "curl", "json"].map((f) => (
            <button key={f} className={`pill${format === f ? " on" : ""}`} onClick={() => setFormat(f)}>
              {f.toUpperCase()}
            </button>
          ))}
        </div>
      </div>
      <div className="field">
        <span className="label">{t("dialog.scope")}</span>
        <div className="pills">
          <button className={`pill${scope === "all" ? " on" : ""}`} onClick={() => setScope("all")}>{t("dialog.allRequests")}</button>
          <button className={`pill${scope === "selected" ? " on" : ""}`} disabled={!d.recordId} onClick={() => setScope("selected")}>{t("dialog.selectedOnly")}</button>
          <button className={`pill${scope === "filtered" ? " on" : ""}`} onClick={() => setScope("filtered")} data-testid="export-filtered">{t("dialog.filtered")}</button>
        </div>
      </div>
      <div className="field" title={t("dialog.notSupported")}>
        <span className="label">{t("dialog.options")}</span>
        {["dialog.includeRequestBodies", "dialog.includeResponseBodies", "dialog.prettyPrint"].map((k) => (
          <label key={k} className="check disabled">
            <input type="checkbox" checked disabled readOnly />
            {t(k)}
          </label>
        ))}
        <span className="muted" style={{ fontSize: 11 }}>{t("dialog.notSupported")}</span>
      </div>
      {error && <div className="error-text">{t("dialog.error", { message: error })}</div>}
      <div className="actions">
        <button className="btn" onClick={closeDialog}>{t("common.cancel")}</button>
        <button className="btn primary" disabled={busy} onClick={() => void run()} data-testid="export-run">
          {busy ? t("dialog.exporting") : t("dialog.export")}
        </button>
      </div>
    </Dialog>
  );
}

function UpdateDialog() {
  const t = useT();
  const update = useUI((s) => s.update);
  const set = useUI((s) => s.set);
  if (!update) return null;
  const title = `${t(update.force ? "dialog.updateRequired" : "dialog.updateAvailable")} v${update.version}`;
  return (
    <Dialog title={title} onClose={closeDialog} closable={!update.force}>
      <pre className="changelog">{update.changelog || title}</pre>
      <div className="actions">
        {!update.force && (
          <button className="btn" onClick={() => set({ dialog: null, updateHidden: true })}>
            {t("common.cancel")}
          </button>
        )}
        <button className="btn primary" disabled={!update.downloadURL} onClick={() => openExternal(update.downloadURL)}>
          {t("dialog.openDownload")}
        </button>
      </div>
    </Dialog>
  );
}

interface ProxyEntry {
  host?: string;
  port?: number;
}

function ChainProxyDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const rows = (d.interfaces ?? []).map((raw) => {
    const i = (raw ?? {}) as Record<string, unknown>;
    const name = String(i.name ?? i.service ?? "");
    const lines: string[] = [];
    for (const [key, label] of [["http", "HTTP"], ["https", "HTTPS"], ["socks", "SOCKS5"]] as const) {
      const p = i[key] as ProxyEntry | undefined;
      if (p && typeof p === "object" && p.host) lines.push(`${label} ${p.host}:${p.port ?? ""}`);
    }
    return { name, lines };
  }).filter((r) => r.lines.length);
  const confirm = async () => {
    setBusy(true);
    try {
      await enableSystemProxy(true);
    } catch (e) {
      console.error("Failed to enable chain proxy:", e);
    }
    setBusy(false);
    closeDialog();
  };
  return (
    <Dialog title={<><Icon name="warning" /> {t("dialog.existingProxy")}</>} onClose={closeDialog} wide>
      <p>{t("dialog.proxiesConfigured")}</p>
      {rows.map((r) => (
        <div key={r.name} className="field">
          <strong>{r.name}</strong>
          {r.lines.map((l) => <span key={l} className="mono">{l}</span>)}
        </div>
      ))}
      <h3 style={{ fontSize: 14 }}>{t("dialog.enableChain")}</h3>
      <div className="flow">
        <span className="node">{t("dialog.flowYourApp")}</span>→<span className="node">{t("dialog.flowVantrel")}</span>→
        <span className="node">{t("dialog.flowExisting")}</span>→<span className="node">{t("dialog.flowInternet")}</span>
      </div>
      <p className="muted">{t("dialog.chainExplain")}</p>
      <p className="muted">{t("dialog.chainNote")}</p>
      <div className="actions">
        <button className="btn" onClick={closeDialog}>{t("dialog.noDontModify")}</button>
        <button className="btn primary" disabled={busy} onClick={() => void confirm()}>{t("dialog.yesEnable")}</button>
      </div>
    </Dialog>
  );
}
