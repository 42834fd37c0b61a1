// The settings and help overlays: side navigation and a content area that the
// settings and help screens fill.
import { useEffect, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { settingsRoute } from "../../lib/settings";
import { useUI } from "../../store/ui";
import { useScreens } from "./screens";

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
      // A dialog above the overlay takes the Escape for itself.
      if (e.key === "Escape" && !useUI.getState().dialog) onClose();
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

export function SettingsOverlay() {
  const t = useT();
  const settings = useUI((s) => s.settings);
  const set = useUI((s) => s.set);
  const route = settingsRoute(settings.page);
  const ready = useScreens(settings.open);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  useEffect(() => {
    if (settings.open && route.advanced) setAdvancedOpen(true);
  }, [settings.open, settings.page]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!settings.open) return null;
  const close = () => set({ settings: { ...settings, open: false } });
  const navPage = route.nav;
  const all = SETTINGS_GROUPS.flatMap((g) => g.pages);
  const title = all.find(([id]) => id === navPage)?.[1];
  const Screen = Object.hasOwn(settingsScreens, navPage) ? settingsScreens[navPage] : undefined;
  return (
    <Overlay title={t("settings.title")} onClose={close} testId="settings-overlay" nav={
      <>
        {SETTINGS_GROUPS.map((g) => (
          <div key={g.group}>
            <button className={`group${g.folded ? " foldable" : ""}`} aria-expanded={g.folded ? advancedOpen : undefined} data-testid={g.folded ? "nav-advanced" : undefined} onClick={() => g.folded && setAdvancedOpen(!advancedOpen)}>
              {g.folded && <Icon name={advancedOpen ? "chevron-down" : "chevron-right"} className="icon tiny" />}
              {t(g.group)}
            </button>
            {(!g.folded || advancedOpen) &&
              g.pages.map(([id, key]) => (
                <button key={id} className={`page${navPage === id ? " on" : ""}`} data-testid={`nav-${id}`} onClick={() => set({ settings: { open: true, page: id } })}>
                  {t(key)}
                </button>
              ))}
          </div>
        ))}
      </>
    }>
      {!ready ? (
        <p className="muted">{t("common.loading")}</p>
      ) : Screen ? (
        <Screen key={navPage} />
      ) : (
        <div data-testid="page-unknown">
          <h1>{title ? t(title) : settings.page}</h1>
          <p className="muted">{t("common.comingSoon")}</p>
        </div>
      )}
    </Overlay>
  );
}

export function HelpOverlay() {
  const t = useT();
  const help = useUI((s) => s.help);
  const set = useUI((s) => s.set);
  const ready = useScreens(help.open);
  if (!help.open) return null;
  const close = () => set({ help: { ...help, open: false } });
  const title = HELP_PAGES.find(([id]) => id === help.page)?.[1];
  const Screen = Object.hasOwn(helpScreens, help.page) ? helpScreens[help.page] : undefined;
  return (
    <Overlay title={t("help.title")} onClose={close} testId="help-overlay" nav={
      HELP_PAGES.map(([id, key]) => (
        <button key={id} className={`page${help.page === id ? " on" : ""}`} data-testid={`help-nav-${id}`} onClick={() => set({ help: { open: true, page: id } })}>
          {t(key)}
        </button>
      ))
    }>
      {!ready ? (
        <p className="muted">{t("common.loading")}</p>
      ) : Screen ? (
        <Screen key={help.page} />
      ) : (
        <div data-testid="help-unknown">
          <h1>{title ? t(title) : help.page}</h1>
          <p className="muted">{t("help.comingSoon")}</p>
        </div>
      )}
    </Overlay>
  );
}
