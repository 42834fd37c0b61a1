// HTTPS Capture: the interception switch, the root certificate (trust, export,
// reset, how to install it by hand) and the include and exclude host lists.
import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { patchAt } from "../../lib/configSaver";
import { platformOf } from "../../lib/platform";
import { addEntry } from "../../lib/settings";
import { api, openHelp, setSSLHosts } from "../../store/app";
import { ui, useUI } from "../../store/ui";
import { Card, ListEditor, Loading, PageHead, Switch, TrustButton, useConfigPage } from "./common";

function sslIntoStatus(cfg: Record<string, unknown>) {
  const ssl = (cfg.ssl ?? {}) as Record<string, unknown>;
  ui().setStatus({
    sslEnabled: ssl.enabled !== false,
    includeHosts: Array.isArray(ssl.include_hosts) ? (ssl.include_hosts as string[]) : [],
    excludeHosts: Array.isArray(ssl.exclude_hosts) ? (ssl.exclude_hosts as string[]) : [],
  });
}

export function SslPage() {
  const t = useT();
  const { cfg, saver } = useConfigPage(sslIntoStatus);
  const status = useUI((s) => s.status);
  const [subject, setSubject] = useState("");
  const [message, setMessage] = useState<{ text: string; error?: boolean } | null>(null);
  const [guide, setGuide] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    api.certStatus().then((c) => {
      ui().setStatus({ certTrusted: c?.trusted === true });
      setSubject(typeof c?.subject === "string" ? c.subject : "");
    }).catch((e) => console.error("Failed to load certificate status:", e));
    return () => void (timer.current && clearTimeout(timer.current));
  }, []);
  if (!cfg) return <Loading />;

  const flash = (text: string, error = false) => {
    setMessage({ text, error });
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setMessage(null), 5000);
  };
  const toggle = async (on: boolean) => {
    const before = ui().status.sslEnabled;
    ui().setStatus({ sslEnabled: on });
    const ok = await saver.save(patchAt(["ssl", "enabled"], on));
    const ssl = (saver.view()?.ssl ?? {}) as Record<string, unknown>;
    ui().setStatus({ sslEnabled: ok ? ssl.enabled !== false : before });
  };
  const exportCert = async () => {
    try {
      const a = await api.certExport();
      if (a && "cancelled" in a) return;
      flash(t("settings.certSaved", { path: String(a?.path ?? "") }));
    } catch (e) {
      console.error("Failed to export certificate:", e);
      flash(t("settings.exportFailed", { message: e instanceof Error ? e.message : String(e) }), true);
    }
  };
  const reset = async () => {
    if (!window.confirm(t("settings.resetConfirm"))) return;
    try {
      await api.certReset();
      location.reload();
    } catch (e) {
      console.error("Failed to reset certificate:", e);
      flash(t("settings.resetFailed", { message: e instanceof Error ? e.message : String(e) }), true);
    }
  };
  const hosts = (include: string[], exclude: string[]) =>
    setSSLHosts(include, exclude).catch((e) => console.error("Failed to update SSL hosts:", e));

  return (
    <div data-testid="page-ssl">
      <PageHead title={t("settings.sslTitle")} hint={t("settings.sslHint")} />
      <Card>
        <Switch label={t("settings.enableSsl")} checked={status.sslEnabled} onChange={(on) => void toggle(on)} testId="ssl-enabled" />
      </Card>
      <Card title={t("settings.rootCert")} testId="cert-card">
        <div className="certrow">
          <span className={`badge ${status.certTrusted ? "ok" : "warn"}`} data-testid="cert-badge">
            {t(status.certTrusted ? "statusBar.trusted" : "statusBar.notTrusted")}
          </span>
          {subject && <span className="mono muted" data-testid="cert-subject">{subject}</span>}
        </div>
        <div className="btnrow">
          <TrustButton />
          <button className="btn" onClick={() => void exportCert()} data-testid="cert-export">{t("settings.exportCert")}</button>
          <button className="btn danger" onClick={() => void reset()} data-testid="cert-reset">{t("settings.resetCert")}</button>
          <span className="popanchor">
            <button className="btn link" onClick={() => setGuide(!guide)} data-testid="cert-guide">{t("settings.installGuide")}</button>
            {guide && <InstallGuide onClose={() => setGuide(false)} />}
          </span>
        </div>
        {message && <p className={message.error ? "error-text" : "note"} data-testid="cert-message">{message.text}</p>}
      </Card>
      <Card title={t("settings.includeHosts")} hint={t("settings.includeHostsHint")}>
        <ListEditor items={status.includeHosts} placeholder="e.g. *.example.com" testId="ssl-include"
          onAdd={(v) => { const n = addEntry(status.includeHosts, v); if (n) void hosts(n, status.excludeHosts); }}
          onRemove={(v) => void hosts(status.includeHosts.filter((x) => x !== v), status.excludeHosts)} />
      </Card>
      <Card title={t("settings.excludeHosts")} hint={t("settings.excludeHostsHint")}>
        <ListEditor items={status.excludeHosts} placeholder="e.g. *.apple.com" testId="ssl-exclude"
          onAdd={(v) => { const n = addEntry(status.excludeHosts, v); if (n) void hosts(status.includeHosts, n); }}
          onRemove={(v) => void hosts(status.includeHosts, status.excludeHosts.filter((x) => x !== v))} />
      </Card>
    </div>
  );
}

const GUIDES = {
  macos: { title: "settings.guideMacTitle", steps: ["settings.guideMac1", "settings.guideMac2", "settings.guideMac3"],
    commands: ["sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain vantrel-ca.pem"] },
  linux: { title: "settings.guideLinuxTitle", steps: ["settings.guideLinux1", "settings.guideLinux2", "settings.guideLinux3"],
    commands: [
      "sudo cp vantrel-ca.pem /usr/local/share/ca-certificates/vantrel-ca.crt && sudo update-ca-certificates",
      'certutil -d sql:$HOME/.pki/nssdb -A -t "C,," -n "Vantrel CA" -i vantrel-ca.pem',
    ] },
  windows: { title: "settings.guideWinTitle", steps: ["settings.guideWin1", "settings.guideWin2", "settings.guideWin3"],
    commands: ["certutil -addstore -f ROOT vantrel-ca.pem"] },
};

// The pop-over, closed by a click outside it.
function InstallGuide({ onClose }: { onClose: () => void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    // Added after the click that opened it has passed.
    const id = setTimeout(() => document.addEventListener("mousedown", down), 0);
    return () => {
      clearTimeout(id);
      document.removeEventListener("mousedown", down);
    };
  }, [onClose]);
  const g = GUIDES[platformOf(navigator.userAgent)];
  return (
    <div className="popover" ref={ref} data-testid="install-guide">
      <h4>{t(g.title)}</h4>
      <ol>
        {g.steps.map((s) => <li key={s}>{t(s)}</li>)}
      </ol>
      <p className="muted">{t("settings.guideTerminal")}</p>
      {g.commands.map((c) => <pre key={c} className="cmd">{c}</pre>)}
      <p>
        <a href={api.url("/cert/ca.pem")} download="vantrel-ca.pem">{t("help.downloadCA")}</a>
      </p>
      <button className="btn link" data-testid="guide-all-platforms" onClick={() => { onClose(); openHelp("ssl-certificates"); }}>
        {t("settings.guideAll")}
      </button>
    </div>
  );
}
