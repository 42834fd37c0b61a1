// Edit and resend from the page itself: the browser's own fetch, so a server
// that does not allow this origin (CORS) refuses it and the preview says so.
import { useEffect, useState } from "react";
import type { CaptureRecord } from "../../api/types";
import { useT } from "../../i18n/useT";
import { composeRequest, headerRowsOf, type Auth, type HeaderRow } from "../../lib/compose";

const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];
type Format = "json" | "form" | "raw" | "binary";

export function ComposeTab({ r }: { r: CaptureRecord | null }) {
  const t = useT();
  const [method, setMethod] = useState("GET");
  const [url, setUrl] = useState("");
  const [rows, setRows] = useState<HeaderRow[]>([]);
  const [body, setBody] = useState("");
  const [format, setFormat] = useState<Format>("json");
  const [auth, setAuth] = useState<Auth>({ kind: "none" });
  const [sending, setSending] = useState(false);
  const [preview, setPreview] = useState("");
  useEffect(() => {
    setMethod(r && METHODS.includes(r.method.toUpperCase()) ? r.method.toUpperCase() : "GET");
    setUrl(r?.url ?? "");
    setRows(headerRowsOf(r?.request_headers));
    setBody(r?.request_body ?? "");
    setPreview("");
  }, [r?.id, r?.partial]); // eslint-disable-line react-hooks/exhaustive-deps -- again once the bodies are in

  const send = async () => {
    setSending(true);
    const req = composeRequest(method, rows, auth, body);
    try {
      const res = await fetch(url, { method, headers: req.headers, body: req.body });
      setPreview(`HTTP ${res.status} ${res.statusText}\n\n${await res.text()}`);
    } catch (e) {
      setPreview(`Error: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setSending(false);
    }
  };
  const setRow = (i: number, p: Partial<HeaderRow>) => setRows(rows.map((row, j) => (j === i ? { ...row, ...p } : row)));
  const placeholder = format === "json" ? t("detail.bodyPlaceholderJson") : format === "form" ? t("detail.bodyPlaceholderForm") : t("detail.bodyPlaceholderRaw");
  return (
    <div className="compose pane-body" data-testid="compose">
      <div className="line1">
        <select value={method} onChange={(e) => setMethod(e.target.value)} aria-label={t("detail.method")} data-testid="compose-method">
          {METHODS.map((m) => <option key={m}>{m}</option>)}
        </select>
        <input value={url} onChange={(e) => setUrl(e.target.value)} aria-label={t("detail.url")} data-testid="compose-url" />
        <button className="btn primary" disabled={sending || !url} onClick={() => void send()} data-testid="compose-send">
          {sending ? t("detail.sending") : t("detail.send")}
        </button>
      </div>
      <div className="section-title">{t("detail.headers")}</div>
      <div>
        {rows.map((row, i) => (
          <div className="hrow" key={i}>
            <input type="checkbox" checked={row.on} onChange={(e) => setRow(i, { on: e.target.checked })} />
            <input type="text" value={row.name} placeholder={t("detail.headerName")} onChange={(e) => setRow(i, { name: e.target.value })} />
            <input type="text" value={row.value} placeholder={t("detail.headerValue")} onChange={(e) => setRow(i, { value: e.target.value })} />
          </div>
        ))}
      </div>
      <div className="section-title">{t("detail.auth")}</div>
      <div className="pills">
        {(["none", "bearer", "basic"] as const).map((k) => (
          <button
            key={k}
            className={`pill${auth.kind === k ? " on" : ""}`}
            onClick={() => setAuth(k === "none" ? { kind: "none" } : k === "bearer" ? { kind: "bearer", token: "" } : { kind: "basic", user: "", password: "" })}
          >
            {t(k === "none" ? "detail.authNone" : k === "bearer" ? "detail.authBearer" : "detail.authBasic")}
          </button>
        ))}
      </div>
      {auth.kind === "bearer" && <input placeholder={t("detail.token")} value={auth.token} onChange={(e) => setAuth({ kind: "bearer", token: e.target.value })} />}
      {auth.kind === "basic" && (
        <div className="line1">
          <input placeholder={t("detail.username")} value={auth.user} onChange={(e) => setAuth({ ...auth, user: e.target.value })} />
          <input type="password" placeholder={t("detail.password")} value={auth.password} onChange={(e) => setAuth({ ...auth, password: e.target.value })} />
        </div>
      )}
      <div className="section-title">{t("detail.body")}</div>
      <div className="pills">
        {(["json", "form", "raw", "binary"] as const).map((f) => (
          <button key={f} className={`pill${format === f ? " on" : ""}`} onClick={() => setFormat(f)}>
            {t(`detail.format${f[0].toUpperCase()}${f.slice(1)}`)}
          </button>
        ))}
      </div>
      {format === "binary" ? (
        <div className="muted">{t("detail.chooseFile")}</div>
      ) : (
        <textarea value={body} placeholder={placeholder} onChange={(e) => setBody(e.target.value)} data-testid="compose-body" />
      )}
      {preview && (
        <>
          <div className="section-title">{t("detail.preview")}</div>
          <pre data-testid="compose-preview">{preview}</pre>
        </>
      )}
    </div>
  );
}
