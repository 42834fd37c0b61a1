// The four rule dialogs, opened from the rules page and the traffic menus with
// a URL to prefill or a rule to edit. A new rule is POSTed; an edit is one PUT
// under the rule's own id, so a refused save leaves the old rule in place.
import { useState, type ReactNode } from "react";
import { Dialog } from "../../components/Dialog";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { uuid4 } from "../../lib/prefs";
import {
  breakpointBody, breakpointStart, defaultAction, identity, mapLocalBody, mapLocalInvalid, mapLocalStart, mapRemoteBody,
  mapRemoteInvalid, mapRemoteStart, METHODS5, newIds, REWRITE_METHODS, rewriteBody, rewriteStart, toggleMethod,
  type MapRemoteForm, type RewriteAction, type RuleContext,
} from "../../lib/rules";
import { checkNonEmpty, checkOptionalPort } from "../../lib/settings";
import { api, closeDialog } from "../../store/app";
import { ui, type DialogState } from "../../store/ui";
import { ruleDialogs } from "../shell/DialogHost";

// Saving: PUT when editing, POST when new; the dialog closes on success.
function useSave(kind: string, ctx: RuleContext, newId: () => string) {
  const [who] = useState(() => identity(ctx, newId));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const save = async (body: unknown) => {
    setBusy(true);
    setError("");
    try {
      await (who.editing ? api.updateRule(kind, who.id, body) : api.addRule(kind, body));
      ui().set({ rulesVersion: ui().rulesVersion + 1 });
      closeDialog();
    } catch (e) {
      console.error("Failed to save rule:", e);
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return { who, busy, error, save };
}

function RuleDialog({ kind, title, intro, editing, busy, error, invalid, onSave, children }: {
  kind: string; title: string; intro: string; editing: boolean; busy: boolean; error: string; invalid: boolean; onSave: () => void; children: ReactNode;
}) {
  const t = useT();
  return (
    <Dialog title={editing ? t("dialog.editRule") : title} onClose={closeDialog} testId={`${kind}-dialog`} wide>
      <p className="muted intro">{intro}</p>
      {children}
      {error && <div className="error-text" data-testid="rule-error">{t("dialog.error", { message: error })}</div>}
      <div className="actions">
        <button className="btn" onClick={closeDialog}>{t("common.cancel")}</button>
        <button className="btn primary" disabled={busy || invalid} onClick={onSave} data-testid="rule-save">
          {busy ? `${t("common.save")}...` : t("common.save")}
        </button>
      </div>
    </Dialog>
  );
}

function Hint({ k }: { k: string | null }) {
  const t = useT();
  return k ? <span className="error-text">{t(k)}</span> : null;
}

function MapRemoteDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [f, setF] = useState(() => mapRemoteStart(d));
  const { who, busy, error, save } = useSave("map-remote", d, () => newIds["map-remote"]());
  const set = (p: Partial<MapRemoteForm>) => setF({ ...f, ...p });
  const side = (s: "from" | "to") => {
    const k = (n: string) => `${s}${n}` as keyof MapRemoteForm;
    return (
      <fieldset className="side" data-testid={`mr-${s}`}>
        <legend>{t(s === "from" ? "dialog.mapFrom" : "dialog.mapTo")}</legend>
        <div className="urlgrid">
          <label className="field">
            <span className="label">{t("dialog.protocol")}</span>
            <select value={f[k("Scheme")] as string} onChange={(e) => set({ [k("Scheme")]: e.target.value })} data-testid={`mr-${s}-scheme`}>
              <option value="http">http</option>
              <option value="https">https</option>
            </select>
          </label>
          <label className="field">
            <span className="label">{t("dialog.host")}</span>
            <input value={f[k("Host")] as string} placeholder={s === "from" ? "api.example.com" : "localhost"} onChange={(e) => set({ [k("Host")]: e.target.value })} data-testid={`mr-${s}-host`} />
          </label>
          <label className="field">
            <span className="label">{t("dialog.port")}</span>
            <input value={f[k("Port")] as string} inputMode="numeric" onChange={(e) => set({ [k("Port")]: e.target.value })} data-testid={`mr-${s}-port`} />
            <Hint k={checkOptionalPort(f[k("Port")] as string)} />
          </label>
          <label className="field">
            <span className="label">{t("dialog.path")}</span>
            <input value={f[k("Path")] as string} onChange={(e) => set({ [k("Path")]: e.target.value })} data-testid={`mr-${s}-path`} />
          </label>
        </div>
      </fieldset>
    );
  };
  return (
    <RuleDialog kind="map-remote" title={t("dialog.mapRemoteTitle")} intro={t("dialog.mapRemoteIntro")} editing={who.editing} busy={busy} error={error}
      invalid={mapRemoteInvalid(f)} onSave={() => void save(mapRemoteBody(f, who.id, who.enabled))}>
      {side("from")}
      {side("to")}
      <label className="check">
        <input type="checkbox" checked={f.preserveHost} onChange={(e) => set({ preserveHost: e.target.checked })} data-testid="mr-preserve" />
        {t("dialog.preserveHost")}
      </label>
    </RuleDialog>
  );
}

function BreakpointDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [f, setF] = useState(() => breakpointStart(d));
  const { who, busy, error, save } = useSave("breakpoint", d, () => newIds.breakpoint());
  return (
    <RuleDialog kind="breakpoint" title={t("dialog.breakpointTitle")} intro={t("dialog.breakpointIntro")} editing={who.editing} busy={busy} error={error}
      invalid={!f.pattern.trim()} onSave={() => void save(breakpointBody(f, who.id, who.enabled))}>
      <label className="field">
        <span className="label">{t("dialog.urlPattern")}</span>
        <input value={f.pattern} placeholder="*/api/users*" onChange={(e) => setF({ ...f, pattern: e.target.value })} data-testid="bp-pattern" />
        <span className="muted small">{t("dialog.wildcardNote")}</span>
        <Hint k={checkNonEmpty("dialog.hintPattern")(f.pattern)} />
      </label>
      <div className="field">
        <span className="label">{t("dialog.methods")}</span>
        <div className="pills" data-testid="bp-methods">
          <button className={`pill${f.methods.length === 0 ? " on" : ""}`} aria-pressed={f.methods.length === 0} onClick={() => setF({ ...f, methods: toggleMethod(f.methods, null) })}>
            {t("dialog.any")}
          </button>
          {METHODS5.map((m) => (
            <button key={m} className={`pill${f.methods.includes(m) ? " on" : ""}`} aria-pressed={f.methods.includes(m)} onClick={() => setF({ ...f, methods: toggleMethod(f.methods, m) })}>
              {m}
            </button>
          ))}
        </div>
      </div>
      <div className="field">
        <span className="label">{t("dialog.pauseOn")}</span>
        <label className="check">
          <input type="checkbox" checked={f.pauseRequest} onChange={(e) => setF({ ...f, pauseRequest: e.target.checked })} data-testid="bp-request" />
          {t("dialog.pauseRequest")}
        </label>
        <label className="check">
          <input type="checkbox" checked={f.pauseResponse} onChange={(e) => setF({ ...f, pauseResponse: e.target.checked })} data-testid="bp-response" />
          {t("dialog.pauseResponse")}
        </label>
      </div>
      <label className="field">
        <span className="label">{t("dialog.condition")}</span>
        <input value={f.condition} placeholder="e.g. status >= 400" onChange={(e) => setF({ ...f, condition: e.target.value })} data-testid="bp-condition" />
      </label>
    </RuleDialog>
  );
}

const ACTION_TYPES: Array<[RewriteAction["type"], string]> = [
  ["modify_header", "dialog.modifyHeader"],
  ["add_header", "dialog.addHeaderAction"],
  ["remove_header", "dialog.removeHeader"],
];

function RewriteDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [f, setF] = useState(() => rewriteStart(d));
  const { who, busy, error, save } = useSave("rewrite", d, () => newIds.rewrite());
  const setAction = (i: number, p: Partial<RewriteAction>) => setF({ ...f, actions: f.actions.map((a, j) => (j === i ? { ...a, ...p } : a)) });
  return (
    <RuleDialog kind="rewrite" title={t("dialog.rewriteTitle")} intro={t("dialog.rewriteIntro")} editing={who.editing} busy={busy} error={error}
      invalid={!f.pattern.trim()} onSave={() => void save(rewriteBody(f, who.id, who.enabled))}>
      <div className="field">
        <span className="label">{t("dialog.match")}</span>
        <input value={f.pattern} placeholder="*/api/*" onChange={(e) => setF({ ...f, pattern: e.target.value })} data-testid="rw-pattern" />
        <Hint k={checkNonEmpty("dialog.hintPattern")(f.pattern)} />
        <div className="pills" data-testid="rw-method">
          {["", ...REWRITE_METHODS].map((m) => (
            <button key={m || "any"} className={`pill${f.method === m ? " on" : ""}`} aria-pressed={f.method === m} onClick={() => setF({ ...f, method: m })}>
              {m || t("dialog.any")}
            </button>
          ))}
        </div>
      </div>
      <div className="field">
        <span className="label">{t("dialog.actions")}</span>
        {f.actions.map((a, i) => (
          <div key={i} className="actionrow" data-testid="rw-action">
            <select value={a.type} onChange={(e) => setAction(i, { type: e.target.value as RewriteAction["type"] })} data-testid="rw-type">
              {ACTION_TYPES.map(([v, k]) => <option key={v} value={v}>{t(k)}</option>)}
            </select>
            <div className="seg">
              {(["request", "response"] as const).map((w) => (
                <button key={w} className={a.where === w ? "on" : ""} onClick={() => setAction(i, { where: w })}>
                  {t(w === "request" ? "dialog.request" : "dialog.response")}
                </button>
              ))}
            </div>
            <input value={a.header} placeholder={t("dialog.headerName")} onChange={(e) => setAction(i, { header: e.target.value })} data-testid="rw-header" />
            {a.type !== "remove_header" && (
              <input value={a.value} placeholder={t("dialog.headerValue")} onChange={(e) => setAction(i, { value: e.target.value })} data-testid="rw-value" />
            )}
            {f.actions.length > 1 && (
              <button className="ibtn" aria-label={t("dialog.removeAction")} title={t("dialog.removeAction")} onClick={() => setF({ ...f, actions: f.actions.filter((_, j) => j !== i) })}>
                <Icon name="close" />
              </button>
            )}
          </div>
        ))}
        <button className="btn link" onClick={() => setF({ ...f, actions: [...f.actions, defaultAction()] })} data-testid="rw-add-action">
          {t("dialog.addAction")}
        </button>
      </div>
    </RuleDialog>
  );
}

function MapLocalDialog({ d }: { d: DialogState }) {
  const t = useT();
  const [f, setF] = useState(() => mapLocalStart(d));
  const { who, busy, error, save } = useSave("map-local", d, uuid4);
  return (
    <RuleDialog kind="map-local" title={t("dialog.mapLocalTitle")} intro={t("dialog.mapLocalIntro")} editing={who.editing} busy={busy} error={error}
      invalid={mapLocalInvalid(f)} onSave={() => void save(mapLocalBody(f, who.id, who.enabled))}>
      <label className="field">
        <span className="label">{t("dialog.urlPattern")}</span>
        <input value={f.pattern} placeholder="https://api.example.com/v1/users.json" onChange={(e) => setF({ ...f, pattern: e.target.value })} data-testid="ml-pattern" />
      </label>
      <label className="field">
        <span className="label">{t("dialog.localPath")}</span>
        <input value={f.localPath} placeholder="/path/to/local/file.json" onChange={(e) => setF({ ...f, localPath: e.target.value })} data-testid="ml-path" />
      </label>
    </RuleDialog>
  );
}

ruleDialogs["map-remote"] = (d) => <MapRemoteDialog d={d} />;
ruleDialogs.breakpoint = (d) => <BreakpointDialog d={d} />;
ruleDialogs.rewrite = (d) => <RewriteDialog d={d} />;
ruleDialogs["map-local"] = (d) => <MapLocalDialog d={d} />;
