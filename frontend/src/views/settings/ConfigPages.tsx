// Proxy Port, Recording, Access Control, DNS Settings and Privacy: pages over
// the configuration, each saving only the keys it changes.
import { useState } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { patchAt, type Json } from "../../lib/configSaver";
import { openExternal } from "../../lib/platform";
import { addEntry, bytesToMB, checkConcurrent, checkIP, checkMB, checkNonEmpty, checkOptionalIP, checkProxyPort, checkRate, MB } from "../../lib/settings";
import { usage } from "../../store/app";
import { api } from "../../store/app";
import { useUI } from "../../store/ui";
import { at, Card, DraftInput, ListEditor, Loading, PageHead, Pills, Switch, useConfigPage } from "./common";

const privacyURL: string = import.meta.env.VITE_PRIVACY_URL ?? "";

export function ProxyPage() {
  const t = useT();
  const { cfg, saver } = useConfigPage();
  const runningPort = useUI((s) => s.status.port);
  const [draft, setDraft] = useState<string | null>(null);
  const [state, setState] = useState<"idle" | "saving" | "saved">("idle");
  if (!cfg) return <Loading />;
  const saved = String(at(cfg, "proxy_port") ?? "");
  const value = draft ?? saved;
  const invalid = checkProxyPort(value);
  const save = async () => {
    if (invalid || state === "saving") return;
    setState("saving");
    const ok = await saver.save({ proxy_port: Number(value.trim()) });
    setState(ok ? "saved" : "idle");
    if (ok) {
      setDraft(null);
      setTimeout(() => setState((s) => (s === "saved" ? "idle" : s)), 2000);
    }
  };
  const configured = Number(at(cfg, "proxy_port"));
  return (
    <div data-testid="page-proxy">
      <PageHead title={t("settings.navProxy")} hint={t("settings.proxyHint")} />
      <Card title={t("settings.listenAddress")}>
        <div className="inrow">
          <span className="readonly">127.0.0.1</span>
          <span>:</span>
          <DraftInput value={value} onCommit={setDraft} check={checkProxyPort} testId="proxy-port" width={110} immediate />
        </div>
        <p className="muted hint">
          {t("settings.configureAt")} <span className="mono">127.0.0.1:{invalid ? saved : value.trim()}</span>
        </p>
        {state !== "saving" && Number.isInteger(configured) && configured !== runningPort && (
          <p className="note" data-testid="proxy-port-note">{t("settings.portNextStart", { port: configured, running: runningPort })}</p>
        )}
        <div className="btnrow">
          <button className="btn primary" disabled={!!invalid || state === "saving"} onClick={() => void save()} data-testid="proxy-save">
            {state === "saving" ? t("settings.saving") : state === "saved" ? t("settings.saved") : t("settings.saveChanges")}
          </button>
        </div>
      </Card>
    </div>
  );
}

export function RecordingPage() {
  const t = useT();
  const { cfg, saver } = useConfigPage();
  const [include, setInclude] = useState<string[]>([]);
  const [exclude, setExclude] = useState<string[]>([]);
  if (!cfg) return <Loading />;
  const mbField = (key: "max_request_body" | "max_response_body", label: string) => (
    <label className="field">
      <span className="label">{label}</span>
      <DraftInput
        value={bytesToMB(at(cfg, `recording.${key}`))}
        check={checkMB}
        suffix="MB"
        width={90}
        testId={`rec-${key}`}
        onCommit={(text) => void saver.save(patchAt(["recording", key], Number(text.trim()) * MB))}
      />
    </label>
  );
  return (
    <div data-testid="page-recording">
      <PageHead title={t("settings.navRecording")} />
      <Card>
        <Switch
          label={t("settings.autoStart")}
          checked={at(cfg, "recording.auto_start") === true}
          onChange={(on) => void saver.save(patchAt(["recording", "auto_start"], on))}
          testId="rec-auto-start"
        />
      </Card>
      <Card title={t("settings.bodyLimits")} hint={t("settings.bodyLimitsHint")}>
        <div className="grid2">
          {mbField("max_request_body", t("settings.maxRequestBody"))}
          {mbField("max_response_body", t("settings.maxResponseBody"))}
        </div>
      </Card>
      <Card title={t("settings.includeFilter")} hint={t("settings.includeFilterHint")}>
        <ListEditor items={include} placeholder="e.g. *://api.example.com/*" testId="rec-include"
          onAdd={(v) => { const n = addEntry(include, v); if (n) setInclude(n); }}
          onRemove={(v) => setInclude(include.filter((x) => x !== v))} />
      </Card>
      <Card title={t("settings.excludeFilter")} hint={t("settings.excludeFilterHint")}>
        <ListEditor items={exclude} placeholder="e.g. *.googleapis.com/*" testId="rec-exclude"
          onAdd={(v) => { const n = addEntry(exclude, v); if (n) setExclude(n); }}
          onRemove={(v) => setExclude(exclude.filter((x) => x !== v))} />
      </Card>
    </div>
  );
}

const sameEntry = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// Two inputs and an add button (Enter in the second adds too); both checked first.
function PairAdder({ labels, checks, onAdd, testId }: {
  labels: [string, string]; checks: [(s: string) => string | null, (s: string) => string | null]; onAdd: (a: string, b: string) => void; testId: string;
}) {
  const t = useT();
  const [a, setA] = useState("");
  const [b, setB] = useState("");
  const [tried, setTried] = useState(false);
  const ha = checks[0](a);
  const hb = checks[1](b);
  const add = () => {
    setTried(true);
    if (ha || hb) return;
    onAdd(a.trim(), b.trim());
    setA("");
    setB("");
    setTried(false);
  };
  const hint = (h: string | null, text: string) => (tried || text.trim()) && h ? <span className="error-text">{t(h)}</span> : null;
  return (
    <div className="pairadd" data-testid={testId}>
      <span className="draft">
        <input value={a} placeholder={labels[0]} onChange={(e) => setA(e.target.value)} data-testid={`${testId}-a`} />
        {hint(ha, a)}
      </span>
      <span className="draft">
        <input value={b} placeholder={labels[1]} onChange={(e) => setB(e.target.value)} onKeyDown={(e) => e.key === "Enter" && add()} data-testid={`${testId}-b`} />
        {hint(hb, b)}
      </span>
      <button className="btn" onClick={add} data-testid={`${testId}-add`}>{t("settings.add")}</button>
    </div>
  );
}

export function AccessControlPage() {
  const t = useT();
  const { cfg, saver } = useConfigPage();
  if (!cfg) return <Loading />;
  const mode = String(at(cfg, "access_control.mode") || "allow-all");
  const ranges = (Array.isArray(at(cfg, "access_control.ip_ranges")) ? at(cfg, "access_control.ip_ranges") : []) as Json[];
  const rateOn = at(cfg, "access_control.rate_limit.enabled") === true;
  const num = (key: string) => {
    const v = at(cfg, `access_control.rate_limit.${key}`);
    return typeof v === "number" ? String(v) : "";
  };
  const path = ["access_control", "ip_ranges"];
  return (
    <div data-testid="page-access-control">
      <PageHead title={t("settings.navAccessControl")} hint={t("settings.accessHint")} />
      <Card title={t("settings.accessMode")}>
        <Pills
          testId="access-mode"
          value={mode}
          onChange={(m) => void saver.save(patchAt(["access_control", "mode"], m))}
          options={[["allow-all", t("settings.allowAll")], ["allow-listed", t("settings.allowListed")], ["deny-listed", t("settings.denyListed")]]}
        />
      </Card>
      {mode !== "allow-all" && (
        <Card title={t("settings.ipRanges")}>
          <table className="stable" data-testid="ip-ranges">
            <thead>
              <tr><th>{t("settings.from")}</th><th>{t("settings.to")}</th><th>{t("settings.description")}</th><th /></tr>
            </thead>
            <tbody>
              {ranges.map((r, i) => (
                <tr key={i}>
                  <td className="mono">{String(r.from ?? "")}</td>
                  <td className="mono">{String(r.to ?? "")}</td>
                  <td>{r.description ? String(r.description) : "—"}</td>
                  <td className="act">
                    <button className="ibtn" aria-label={t("settings.remove")} onClick={() => void saver.editList(path, (l) => l.filter((x) => !sameEntry(x, r)))}>
                      <Icon name="close" />
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <PairAdder testId="ip-add" labels={[t("settings.fromIP"), t("settings.toIP")]} checks={[checkIP, checkIP]}
            onAdd={(from, to) => void saver.editList(path, (l) => [...l, { from, to, description: "" }])} />
        </Card>
      )}
      <Card title={t("settings.rateLimiting")} hint={rateOn ? t("settings.rateHint") : undefined}>
        <Switch label={t("settings.enableRateLimit")} checked={rateOn} testId="rate-enabled"
          onChange={(on) => void saver.save(patchAt(["access_control", "rate_limit", "enabled"], on))} />
        {rateOn && (
          <div className="grid2">
            <label className="field">
              <span className="label">{t("settings.maxPerMinute")}</span>
              <DraftInput value={num("max_requests_per_minute")} check={checkRate} suffix="req/min" width={110} testId="rate-per-minute"
                onCommit={(v) => void saver.save(patchAt(["access_control", "rate_limit", "max_requests_per_minute"], Number(v.trim())))} />
            </label>
            <label className="field">
              <span className="label">{t("settings.maxConcurrent")}</span>
              <DraftInput value={num("max_concurrent")} check={checkConcurrent} width={110} testId="rate-concurrent"
                onCommit={(v) => void saver.save(patchAt(["access_control", "rate_limit", "max_concurrent"], Number(v.trim())))} />
            </label>
          </div>
        )}
      </Card>
    </div>
  );
}

export function DnsPage() {
  const t = useT();
  const { cfg, saver } = useConfigPage();
  if (!cfg) return <Loading />;
  const overrides = (Array.isArray(at(cfg, "dns.overrides")) ? at(cfg, "dns.overrides") : []) as Json[];
  const custom = at(cfg, "dns.custom_enabled") === true;
  const path = ["dns", "overrides"];
  return (
    <div data-testid="page-dns-spoofing">
      <PageHead title={t("settings.dnsTitle")} hint={t("settings.dnsHint")} />
      <Card>
        <Switch label={t("settings.enableDnsSpoofing")} checked={at(cfg, "dns.spoofing_enabled") === true} testId="dns-spoofing"
          onChange={(on) => void saver.save(patchAt(["dns", "spoofing_enabled"], on))} />
      </Card>
      <Card title={t("settings.dnsOverrides")}>
        <table className="stable" data-testid="dns-overrides">
          <thead>
            <tr><th>{t("settings.hostname")}</th><th /><th>{t("settings.ipAddress")}</th><th /></tr>
          </thead>
          <tbody>
            {overrides.map((o, i) => (
              <tr key={i}>
                <td className="mono">{String(o.hostname ?? "")}</td>
                <td className="muted">→</td>
                <td className="mono">{String(o.ip ?? "")}</td>
                <td className="act">
                  <button className="ibtn" aria-label={t("settings.remove")} onClick={() => void saver.editList(path, (l) => l.filter((x) => !sameEntry(x, o)))}>
                    <Icon name="close" />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <PairAdder testId="dns-add" labels={[t("settings.hostname"), t("settings.ipAddress")]} checks={[checkNonEmpty("settings.hintHostname"), checkIP]}
          onAdd={(hostname, ip) => void saver.editList(path, (l) => [...l, { hostname, ip }])} />
      </Card>
      <Card title={t("settings.customDns")} hint={custom ? t("settings.customDnsHint") : undefined}>
        <Switch label={t("settings.useCustomDns")} checked={custom} testId="dns-custom"
          onChange={(on) => void saver.save(patchAt(["dns", "custom_enabled"], on))} />
        {custom && (
          <div className="grid2">
            <label className="field">
              <span className="label">{t("settings.primaryDns")}</span>
              <DraftInput value={String(at(cfg, "dns.primary") ?? "")} placeholder="8.8.8.8" check={checkOptionalIP} testId="dns-primary"
                onCommit={(v) => void saver.save(patchAt(["dns", "primary"], v.trim()))} />
            </label>
            <label className="field">
              <span className="label">{t("settings.secondaryDns")}</span>
              <DraftInput value={String(at(cfg, "dns.secondary") ?? "")} placeholder="8.8.4.4" check={checkOptionalIP} testId="dns-secondary"
                onCommit={(v) => void saver.save(patchAt(["dns", "secondary"], v.trim()))} />
            </label>
          </div>
        )}
      </Card>
    </div>
  );
}

export function PrivacyPage() {
  const t = useT();
  const [on, setOn] = useState<boolean | null>(null);
  const { cfg, failed } = useConfigPage((c) => setOn(c.telemetry_enabled !== false));
  const loading = !cfg && !failed;
  const shown = on ?? (failed ? usage.on : true);
  return (
    <div data-testid="page-privacy">
      <PageHead title={t("settings.privacyTitle")} hint={t("settings.privacyHint")} />
      <Card>
        <Switch label={t("settings.allowTelemetry")} checked={shown} disabled={loading} testId="telemetry"
          onChange={(v) => {
            setOn(v);
            usage.setEnabled(v);
            api.putConfig({ telemetry_enabled: v }).catch(() => {});
          }} />
        {privacyURL && (
          <p>
            <a href={privacyURL} onClick={(e) => { e.preventDefault(); openExternal(privacyURL); }}>{t("settings.viewPrivacy")}</a>
          </p>
        )}
      </Card>
    </div>
  );
}
