import { useState } from "react";
import { Dialog } from "../../components/Dialog";
import { useT } from "../../i18n/useT";
import { pageGlobal } from "../../lib/global";
import { deviceId } from "../../lib/prefs";
import { api } from "../../store/app";
import { useUI } from "../../store/ui";

const ENVS = ["production", "testing", "development"] as const;

export function DevPanel() {
  const t = useT();
  const open = useUI((s) => s.devPanelOpen);
  const set = useUI((s) => s.set);
  const [page, setPage] = useState<"env" | "info">("env");
  const [env, setEnv] = useState<string>(pageGlobal.currentEnv);
  const [error, setError] = useState("");
  if (!open) return null;
  const choose = async (e: string) => {
    setError("");
    try {
      await api.debugEnv(e);
      setEnv(e);
    } catch (err) {
      setError(t("devPanel.switchFailed", { message: err instanceof Error ? err.message : String(err) }));
    }
  };
  return (
    <Dialog title={t("devPanel.title")} onClose={() => set({ devPanelOpen: false })} testId="dev-panel" wide>
      <div className="subtabs">
        <button className={page === "env" ? "on" : ""} onClick={() => setPage("env")}>{t("devPanel.environment")}</button>
        <button className={page === "info" ? "on" : ""} onClick={() => setPage("info")}>{t("devPanel.systemInfo")}</button>
      </div>
      {page === "env" ? (
        <div className="pad">
          <div className="pills">
            {ENVS.map((e) => (
              <button key={e} className={`pill${env === e ? " on" : ""}`} onClick={() => void choose(e)}>
                {t(`devPanel.${e}`)}
              </button>
            ))}
          </div>
          <p className="muted">{t("devPanel.current")}: {env}</p>
          <p className="muted">{t("devPanel.envHint")}</p>
          {error && <div className="error-text">{error}</div>}
        </div>
      ) : (
        <div className="pad kv">
          <div>{t("devPanel.apiPort")}</div><div>{pageGlobal.apiPort}</div>
          <div>{t("devPanel.debugMode")}</div><div>{t(pageGlobal.isDebug ? "devPanel.on" : "devPanel.off")}</div>
          <div>{t("devPanel.currentEnv")}</div><div>{env}</div>
          <div>{t("devPanel.version")}</div><div>{pageGlobal.version}</div>
          <div>{t("devPanel.deviceId")}</div><div>{deviceId()}</div>
          <div>{t("devPanel.userAgent")}</div><div>{navigator.userAgent}</div>
        </div>
      )}
    </Dialog>
  );
}
