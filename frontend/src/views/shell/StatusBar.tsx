import { useT } from "../../i18n/useT";
import { openDialog, openSettings, proxyItemClicked, toggleSystemProxy } from "../../store/app";
import { useUI } from "../../store/ui";

export function StatusBar() {
  const t = useT();
  const s = useUI((st) => st.status);
  const update = useUI((st) => st.update);
  const updateHidden = useUI((st) => st.updateHidden);
  const notice = useUI((st) => st.notice);
  const connected = useUI((st) => st.connected);
  const item = (label: string, value: string) => `${t(label)}: ${value}`;
  return (
    <footer className="statusbar" data-testid="statusbar">
      <button className="sitem" data-testid="status-proxy" title={t("statusBar.proxyTitle")} onClick={() => proxyItemClicked()}>
        {item("statusBar.proxy", `${s.localIP}:${s.port}`)}
      </button>
      <button className="sitem" data-testid="status-sysproxy" title={t("statusBar.sysProxyTitle")} onClick={() => void toggleSystemProxy()}>
        {item("statusBar.sysProxy", t(s.sysProxyEnabled ? "common.enabled" : "common.disabled"))}
      </button>
      <button className="sitem" data-testid="status-ssl" title={t("statusBar.sslTitle")} onClick={() => openSettings("ssl")}>
        {item("statusBar.ssl", t(s.sslEnabled ? "common.enabled" : "common.disabled"))}
      </button>
      <button className="sitem" data-testid="status-cert" title={t("statusBar.certTitle")} onClick={() => openSettings("ssl")}>
        {t("statusBar.cert")}: <span className={s.certTrusted ? undefined : "warn"}>{t(s.certTrusted ? "statusBar.trusted" : "statusBar.notTrusted")}</span>
      </button>
      <span className="sitem" data-testid="status-requests">
        {item("statusBar.requests", String(s.requestCount))}
      </span>
      <span className="sitem">{item("statusBar.mcp", t(s.mcpConnected ? "statusBar.connected" : "statusBar.disconnected"))}</span>
      {!connected && <span className="sitem warn-text" data-testid="status-offline">{t("statusBar.offline")}</span>}
      {notice && (
        <span className="sitem notice" role="status" data-testid="status-notice">
          {notice}
        </span>
      )}
      <div className="spacer" />
      {update && !updateHidden && (
        <button className="sitem update" onClick={() => openDialog({ kind: "update" })}>
          v{update.version} {t("update.available")}
        </button>
      )}
    </footer>
  );
}
