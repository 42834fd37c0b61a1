// System Proxy and Appearance.
import { useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { PALETTES, THEMES, type Palette, type Theme } from "../../lib/prefs";
import { addEntry } from "../../lib/settings";
import { api, refreshSysProxy, setAnimateRecording, setLook, toggleSystemProxy } from "../../store/app";
import { useUI } from "../../store/ui";
import { Card, ListEditor, Loading, PageHead, Pills, Switch } from "./common";

export function SystemProxyPage() {
  const t = useT();
  const status = useUI((s) => s.status);
  const [loading, setLoading] = useState(true);
  const [bypass, setBypass] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    Promise.allSettled([
      refreshSysProxy().catch((e) => console.error("Failed to load sysproxy status:", e)),
      api.sysproxyBypass().then((b) => live && setBypass(b)).catch((e) => console.error("Failed to load sysproxy status:", e)),
    ]).then(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);
  if (loading) return <Loading />;
  const flip = async () => {
    setBusy(true);
    await toggleSystemProxy();
    await refreshSysProxy().catch((e) => console.error("Failed to load sysproxy status:", e));
    setBusy(false);
  };
  // The list changes at once; a refused change is taken back.
  const change = async (next: string[]) => {
    const before = bypass;
    setBypass(next);
    try {
      await api.putSysproxyBypass(next);
    } catch (e) {
      console.error("Failed to update bypass list:", e);
      setBypass((cur) => (cur === next ? before : cur));
    }
  };
  const up = status.upstream;
  return (
    <div data-testid="page-system-proxy">
      <PageHead title={t("settings.navSystemProxy")} hint={t("settings.sysProxyHint")} />
      <Card hint={t("settings.sysProxyRestore")}>
        <Switch label={t("settings.enableSysProxy")} checked={status.sysProxyEnabled} disabled={busy} onChange={() => void flip()} testId="sysproxy-enabled" />
      </Card>
      {status.sysProxyEnabled && status.sysProxyChaining && up?.host && (
        <Card title={t("settings.chainProxy")} testId="chain-card">
          <div className="certrow">
            <span className="label">{t("settings.upstreamProxy")}</span>
            <span className="badge ok">{t("settings.active")}</span>
            <span className="mono">{(up.protocol ?? "http").toUpperCase()} {up.host}:{up.port ?? ""}</span>
          </div>
        </Card>
      )}
      <Card title={t("settings.bypassDomains")} hint={t("settings.bypassHint")}>
        <ListEditor items={bypass} placeholder="e.g. *.example.com" testId="bypass"
          onAdd={(v) => { const n = addEntry(bypass, v); if (n) void change(n); }}
          onRemove={(v) => void change(bypass.filter((x) => x !== v))} />
      </Card>
    </div>
  );
}

const SWATCHES: Record<Palette, [string, string[]]> = {
  shuimo: ["settings.paletteShuimo", ["#F5F2EC", "#A0522D", "#C83232", "#5B7B7E"]],
  jiangnan: ["settings.paletteJiangnan", ["#F0F4F8", "#3C506E", "#B85A6E", "#5C8A8C"]],
  gongqiang: ["settings.paletteGongqiang", ["#F4ECDC", "#C83232", "#C9A14B", "#1A0D08"]],
  zhuyun: ["settings.paletteZhuyun", ["#FFFAF0", "#5E7F4F", "#B84A3A", "#78A078"]],
};
const THEME_KEYS: Record<Theme, string> = { light: "settings.themeLight", dark: "settings.themeDark", system: "settings.themeSystem" };

export function AppearancePage() {
  const t = useT();
  const theme = useUI((s) => s.theme);
  const palette = useUI((s) => s.palette);
  const animate = useUI((s) => s.animateRecording);
  // Shown here only: nothing behind them yet.
  const [font, setFont] = useState(13);
  const [density, setDensity] = useState<"compact" | "standard" | "comfortable">("standard");
  const [display, setDisplay] = useState({ statusBar: true, badges: true, timing: true });
  return (
    <div data-testid="page-appearance">
      <PageHead title={t("settings.navAppearance")} />
      <Card title={t("settings.palette")}>
        <div className="cards4">
          {PALETTES.map((p) => (
            <button key={p} className={`lookcard${palette === p ? " on" : ""}`} aria-pressed={palette === p} data-testid={`palette-${p}`} onClick={() => setLook(theme, p)}>
              <span className="swatches">
                {SWATCHES[p][1].map((c) => <span key={c} className="sw" style={{ background: c }} />)}
              </span>
              <span>{t(SWATCHES[p][0])}</span>
              {palette === p && <Icon name="check" className="icon mark" />}
            </button>
          ))}
        </div>
      </Card>
      <Card title={t("settings.theme")}>
        <div className="cards4">
          {THEMES.map((th) => (
            <button key={th} className={`lookcard theme-${th}${theme === th ? " on" : ""}`} aria-pressed={theme === th} data-testid={`theme-${th}`} onClick={() => setLook(th, palette)}>
              <span className="themeprev" />
              <span>{t(THEME_KEYS[th])}</span>
              {theme === th && <Icon name="check" className="icon mark" />}
            </button>
          ))}
        </div>
      </Card>
      <Card title={t("settings.fontSize")}>
        <div className="inrow">
          <input type="range" min={10} max={18} value={font} onChange={(e) => setFont(+e.target.value)} />
          <span className="mono">{font}px</span>
        </div>
      </Card>
      <Card title={t("settings.density")}>
        <Pills value={density} onChange={setDensity}
          options={[["compact", t("settings.densityCompact")], ["standard", t("settings.densityStandard")], ["comfortable", t("settings.densityComfortable")]]} />
      </Card>
      <Card title={t("settings.displayOptions")} hint={t("settings.previewOnly")}>
        {([["statusBar", "settings.showStatusBar"], ["badges", "settings.showBadges"], ["timing", "settings.showTiming"]] as const).map(([k, label]) => (
          <Switch key={k} label={t(label)} checked={display[k]} onChange={(on) => setDisplay({ ...display, [k]: on })} />
        ))}
        <Switch label={t("settings.animateRecording")} checked={animate} onChange={setAnimateRecording} testId="animate-recording" />
      </Card>
    </div>
  );
}
