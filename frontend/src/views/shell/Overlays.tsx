// The settings and help overlays: side navigation and a content area that the
// settings and help screens fill.
import { useEffect, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { useUI } from "../../store/ui";

export const SETTINGS_GROUPS: Array<{ group: string; pages: Array<[string, string]>; folded?: boolean }> = [
  { group: "settings.groupBasic", pages: [["proxy", "settings.navProxy"], ["ssl", "settings.navSsl"], ["system-proxy", "settings.navSystemProxy"]] },
  { group: "settings.groupCapture", pages: [["recording", "settings.navRecording"], ["rules", "settings.navRules"]] },
  { group: "settings.groupPreferences", pages: [["appearance", "settings.navAppearance"], ["privacy", "settings.navPrivacy"]] },
  { group: "settings.groupAdvanced", pages: [["access-control", "settings.navAccessControl"], ["dns-spoofing", "settings.navDns"]], folded: true },
];

export const HELP_PAGES: Array<[string, string]> = [
  ["getting-started", "help.navGettingStarted"],
  ["keyboard-shortcuts", "help.navShortcuts"],
  ["proxy-setup", "help.navProxySetup"],
  ["ssl-certificates", "help.navSsl"],
  ["mcp-integration", "help.navMcp"],
  ["about", "help.navAbout"],
];

// Screens register here as they are built: page id -> component.
export const settingsScreens: Record<string, () => ReactNode> = {};
export const helpScreens: Record<string, () => ReactNode> = {};

function Overlay({ title, nav, children, onClose, testId }: { title: string; nav: ReactNode; children: ReactNode; onClose: () => void; testId: string }) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay" role="dialog" aria-label={title} data-testid={testId}>
        <nav>
          <h2>{title}</h2>
          {nav}
        </nav>
        <div className="content">
          <button className="xbtn" aria-label="close" onClick={onClose}>
            <Icon name="close" />
          </button>
          {children}
        </div>
      </div>
    </div>
  );
}

const RULE_PAGES = ["map-remote", "map-local", "rewrite", "breakpoints", "throttle"];

export function SettingsOverlay() {
  const t = useT();
  const settings = useUI((s) => s.settings);
  const set = useUI((s) => s.set);
  const advancedPages = SETTINGS_GROUPS[3].pages.map(([id]) => id);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  useEffect(() => {
    if (advancedPages.includes(settings.page)) setAdvancedOpen(true);
  }, [settings.page]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!settings.open) return null;
  const close = () => set({ settings: { ...settings, open: false } });
  const navPage = RULE_PAGES.includes(settings.page) ? "rules" : settings.page;
  const all = SETTINGS_GROUPS.flatMap((g) => g.pages);
  const title = all.find(([id]) => id === navPage)?.[1];
  const Screen = settingsScreens[navPage];
  return (
    <Overlay title={t("settings.title")} onClose={close} testId="settings-overlay" nav={
      <>
        {SETTINGS_GROUPS.map((g) => (
          <div key={g.group}>
            <button className="group" onClick={() => g.folded && setAdvancedOpen(!advancedOpen)}>
              {t(g.group)}
            </button>
            {(!g.folded || advancedOpen) &&
              g.pages.map(([id, key]) => (
                <button key={id} className={`page${navPage === id ? " on" : ""}`} onClick={() => set({ settings: { open: true, page: id } })}>
                  {t(key)}
                </button>
              ))}
          </div>
        ))}
      </>
    }>
      {Screen ? (
        <Screen />
      ) : (
        <>
          <h1>{title ? t(title) : settings.page}</h1>
          <p className="muted">{t("common.comingSoon")}</p>
        </>
      )}
    </Overlay>
  );
}

export function HelpOverlay() {
  const t = useT();
  const help = useUI((s) => s.help);
  const set = useUI((s) => s.set);
  if (!help.open) return null;
  const close = () => set({ help: { ...help, open: false } });
  const title = HELP_PAGES.find(([id]) => id === help.page)?.[1];
  const Screen = helpScreens[help.page];
  return (
    <Overlay title={t("help.title")} onClose={close} testId="help-overlay" nav={
      HELP_PAGES.map(([id, key]) => (
        <button key={id} className={`page${help.page === id ? " on" : ""}`} onClick={() => set({ help: { open: true, page: id } })}>
          {t(key)}
        </button>
      ))
    }>
      {Screen ? (
        <Screen />
      ) : (
        <>
          <h1>{title ? t(title) : help.page}</h1>
          <p className="muted">{t("help.comingSoon")}</p>
        </>
      )}
    </Overlay>
  );
}
