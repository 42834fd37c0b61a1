// Traffic Rules: a tab per kind, the kind's rules in a table, a switch per row
// and the dialogs to add and edit them.
import { useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { delayText, methodsText, pauseOnKey, remoteSide } from "../../lib/rules";
import { RULE_TABS, settingsRoute, type RuleKind } from "../../lib/settings";
import { api, openDialog } from "../../store/app";
import { useUI, type DialogKind } from "../../store/ui";
import { Loading, Switch } from "./common";

const TABS: Record<RuleKind, { label: string; type: string; empty: string; dialog?: DialogKind }> = {
  "map-remote": { label: "settings.tabRemote", type: "settings.typeRemote", empty: "settings.emptyRemote", dialog: "map-remote" },
  "map-local": { label: "settings.tabLocal", type: "settings.typeLocal", empty: "settings.emptyLocal", dialog: "map-local" },
  rewrite: { label: "settings.tabRewrite", type: "settings.typeRewrite", empty: "settings.emptyRewrite", dialog: "rewrite" },
  breakpoint: { label: "settings.tabBreakpoint", type: "settings.typeBreakpoint", empty: "settings.emptyBreakpoint", dialog: "breakpoint" },
  throttle: { label: "settings.tabThrottle", type: "settings.typeThrottle", empty: "settings.emptyThrottle" },
};

type Rule = Record<string, unknown>;
const s = (v: unknown) => (typeof v === "string" ? v : "");

function columns(kind: RuleKind, t: (k: string) => string): Array<[string, (r: Rule) => React.ReactNode]> {
  switch (kind) {
    case "map-remote":
      return [[t("settings.colFrom"), (r) => remoteSide(r, "from")], [t("settings.colTo"), (r) => remoteSide(r, "to")]];
    case "map-local":
      return [[t("settings.colPattern"), (r) => s(r.url_pattern)], [t("settings.colLocalPath"), (r) => s(r.local_path)]];
    case "rewrite":
      return [
        [t("settings.colName"), (r) => s(r.method) || t("settings.anyMethod")],
        [t("settings.colPattern"), (r) => s(r.url_pattern)],
        [t("settings.colActions"), (r) => (Array.isArray(r.actions) ? r.actions.length : 0)],
      ];
    case "breakpoint":
      return [
        [t("settings.colPattern"), (r) => s(r.url_pattern)],
        [t("settings.colMethods"), (r) => methodsText(r)],
        [t("settings.colPauseOn"), (r) => t(pauseOnKey(r))],
      ];
    case "throttle":
      return [[t("settings.colPattern"), (r) => s(r.url_pattern)], [t("settings.colDelay"), (r) => delayText(r)]];
  }
}

export function RulesPage() {
  const t = useT();
  const page = useUI((st) => st.settings.page);
  const version = useUI((st) => st.rulesVersion);
  const asked = settingsRoute(page).tab ?? "map-remote";
  const [tab, setTab] = useState<RuleKind>(asked);
  // The list with the kind it was read for: a tab change shows "Loading..."
  // at once, never the previous kind's rows under the new kind's columns.
  const [loaded, setLoaded] = useState<{ kind: RuleKind; list: Rule[] } | null>(null);
  const rules = loaded && loaded.kind === tab ? loaded.list : null;
  const setRules = (f: (cur: Rule[] | null) => Rule[] | null) =>
    setLoaded((cur) => (cur && cur.kind === tab ? { kind: tab, list: f(cur.list) ?? cur.list } : cur));
  const [kindOn, setKindOn] = useState<Record<string, boolean>>({});
  useEffect(() => setTab(asked), [asked]);
  useEffect(() => {
    let live = true;
    setLoaded(null);
    api.rules(tab)
      .then((list) => live && setLoaded({ kind: tab, list: list.filter((r): r is Rule => !!r && typeof r === "object") }))
      .catch((e) => {
        console.error("Failed to load rules:", e);
        if (live) setLoaded({ kind: tab, list: [] });
      });
    return () => {
      live = false;
    };
  }, [tab, version]);
  const info = TABS[tab];
  const cols = columns(tab, t);

  // The row flips at once; a refused update puts it back.
  const flip = async (rule: Rule) => {
    const next = { ...rule, enabled: rule.enabled !== true };
    const id = s(rule.id);
    setRules((cur) => cur?.map((r) => (r === rule ? next : r)) ?? cur);
    try {
      await api.updateRule(tab, id, next);
    } catch (e) {
      console.error("Failed to update rule:", e);
      setRules((cur) => cur?.map((r) => (r === next ? rule : r)) ?? cur);
    }
  };
  const remove = async (rule: Rule) => {
    try {
      await api.deleteRule(tab, s(rule.id));
      setRules((cur) => cur?.filter((r) => r !== rule) ?? cur);
    } catch (e) {
      console.error("Failed to delete rule:", e);
    }
  };

  return (
    <div data-testid="page-rules">
      <div className="page-head">
        <h1>{t("settings.rulesTitle")}</h1>
        <button className="btn primary" data-testid="rule-new" disabled={!info.dialog} onClick={() => info.dialog && openDialog({ kind: info.dialog })}>
          {t("settings.newRule")}
        </button>
      </div>
      <div className="tabs ruletabs" role="tablist">
        {RULE_TABS.map((k) => (
          <button key={k} role="tab" aria-selected={tab === k} className={tab === k ? "on" : ""} data-testid={`rule-tab-${k}`} onClick={() => setTab(k)}>
            {t(TABS[k].label)}
          </button>
        ))}
      </div>
      <div className="card">
        <Switch label={t("settings.enableKind", { type: t(info.type) })} checked={kindOn[tab] !== false} onChange={(on) => setKindOn({ ...kindOn, [tab]: on })} />
      </div>
      {rules === null ? (
        <Loading />
      ) : rules.length === 0 ? (
        <p className="empty" data-testid="rules-empty">{t(info.empty)}</p>
      ) : (
        <table className="stable rules" data-testid="rules-table">
          <thead>
            <tr>
              {cols.map(([h]) => <th key={h}>{h}</th>)}
              <th>{t("common.enabled")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rules.map((r, i) => (
              <tr key={`${s(r.id)}-${i}`} data-rule-id={s(r.id)}>
                {cols.map(([h, cell]) => <td key={h} className="mono">{cell(r)}</td>)}
                <td><Switch checked={r.enabled === true} onChange={() => void flip(r)} testId="rule-enabled" /></td>
                <td className="act">
                  {info.dialog && (
                    <button className="ibtn" title={t("settings.editRule")} aria-label={t("settings.editRule")} data-testid="rule-edit" onClick={() => openDialog({ kind: info.dialog!, rule: r })}>
                      <Icon name="edit" />
                    </button>
                  )}
                  <button className="ibtn" title={t("settings.deleteRule")} aria-label={t("settings.deleteRule")} data-testid="rule-delete" onClick={() => void remove(r)}>
                    <Icon name="trash" />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
