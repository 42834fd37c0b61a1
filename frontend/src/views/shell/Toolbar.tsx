import { useEffect, useRef, useState } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { prefersDark, resolveTheme } from "../../lib/prefs";
import { clearCaptures, setLanguage, toggleHelp, toggleRecording, togglePause, toggleSettings, toggleTheme } from "../../store/app";
import { useUI } from "../../store/ui";
import { useBlink, useReducedMotion } from "./blink";

export function Toolbar() {
  const t = useT();
  const recording = useUI((s) => s.status.recording);
  const paused = useUI((s) => s.status.paused);
  const animate = useUI((s) => s.animateRecording);
  const reduced = useReducedMotion();
  const blink = recording && animate && !reduced;
  const recordRef = useRef<HTMLButtonElement>(null);
  useBlink(recordRef, blink);
  const theme = useUI((s) => s.theme);
  const dark = resolveTheme(theme, prefersDark()) === "dark";
  return (
    <header className="toolbar">
      <div className="brand">
        <Icon name="logo" className="logo" />
        <span>Vantrel</span>
      </div>
      <button
        ref={recordRef}
        className={`tbtn record${recording ? " on" : ""}${blink ? " blink" : ""}`}
        data-testid="record"
        title={t(recording ? "toolbar.stopTitle" : "toolbar.startTitle")}
        onClick={() => void toggleRecording()}
      >
        <Icon name="record" />
        {t(recording ? "toolbar.recording" : "toolbar.record")}
      </button>
      <button className="tbtn" data-testid="pause" disabled={!recording} onClick={() => void togglePause()}>
        <Icon name={paused ? "play" : "pause"} />
        {t(paused ? "toolbar.resume" : "toolbar.pause")}
      </button>
      <button className="tbtn icon-only" data-testid="clear" title={t("toolbar.clear")} aria-label={t("toolbar.clear")} onClick={() => void clearCaptures()}>
        <Icon name="trash" />
      </button>
      <div className="spacer" />
      <button className="tbtn icon-only" data-testid="settings" title={t("toolbar.settings")} aria-label={t("toolbar.settings")} onClick={toggleSettings}>
        <Icon name="gear" />
      </button>
      <LanguageMenu />
      <button className="tbtn icon-only" data-testid="help" title={t("toolbar.help")} aria-label={t("toolbar.help")} onClick={() => toggleHelp()}>
        <Icon name="help" />
      </button>
      <button
        className="tbtn icon-only"
        data-testid="theme"
        title={t(dark ? "toolbar.lightMode" : "toolbar.darkMode")}
        aria-label={t(dark ? "toolbar.lightMode" : "toolbar.darkMode")}
        onClick={toggleTheme}
      >
        <Icon name={dark ? "sun" : "moon"} />
      </button>
    </header>
  );
}

function LanguageMenu() {
  const t = useT();
  const lang = useUI((s) => s.language);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [open]);
  return (
    <div className="menu-anchor" ref={ref}>
      <button className="tbtn icon-only" data-testid="language" title={t("toolbar.language")} aria-label={t("toolbar.language")} onClick={() => setOpen(!open)}>
        <Icon name="language" />
      </button>
      {open && (
        <div className="dropdown" role="menu">
          {(["en", "zh"] as const).map((l) => (
            <button
              key={l}
              role="menuitemradio"
              aria-checked={lang === l}
              onClick={() => {
                setLanguage(l);
                setOpen(false);
              }}
            >
              <span className="mark">{lang === l ? <Icon name="check" /> : null}</span>
              {t(`language.${l}`)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
