// Pieces every settings page uses: the page's configuration and its saver,
// switches, fields that save after a pause in typing, and editable lists.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { ConfigSaver, getAt, type Json } from "../../lib/configSaver";
import type { Check } from "../../lib/settings";
import { api, changeTrust } from "../../store/app";
import { useUI } from "../../store/ui";

// The configuration's defaults, shown when GET /config fails.
export const DEFAULT_CONFIG: Json = {
  proxy_port: 8888,
  ssl: { enabled: true, include_hosts: [], exclude_hosts: [] },
  recording: { auto_start: true, max_request_body: 10485760, max_response_body: 52428800 },
  access_control: { mode: "allow-all", ip_ranges: [], rate_limit: { enabled: false, max_requests_per_minute: 0, max_concurrent: 0 } },
  dns: { spoofing_enabled: false, overrides: [], custom_enabled: false, primary: "", secondary: "" },
  telemetry_enabled: true,
};

export interface ConfigPage {
  cfg: Json | null; // null while loading
  saver: ConfigSaver;
  failed: boolean;
}

// One saver per open page: GET /config on opening, the defaults if that fails.
export function useConfigPage(onLoad?: (cfg: Json) => void): ConfigPage {
  const [saver] = useState(() => new ConfigSaver({ get: api.config, put: api.putConfig }));
  const [failed, setFailed] = useState(false);
  const [fallback, setFallback] = useState<Json | null>(null);
  const view = useSyncExternalStore(saver.subscribe, () => saver.view());
  useEffect(() => {
    let live = true;
    void saver.load().then((c) => {
      if (!live) return;
      if (c) onLoad?.(c);
      else {
        setFailed(true);
        setFallback(DEFAULT_CONFIG);
      }
    });
    return () => {
      live = false;
    };
  }, [saver]); // eslint-disable-line react-hooks/exhaustive-deps
  return { cfg: view ?? fallback, saver, failed };
}

export const at = (cfg: Json | null, path: string): unknown => getAt(cfg, path.split("."));

export function Loading() {
  const t = useT();
  return <p className="muted" data-testid="page-loading">{t("common.loading")}</p>;
}

export function PageHead({ title, hint, children }: { title: string; hint?: string; children?: ReactNode }) {
  return (
    <div className="page-head">
      <div>
        <h1>{title}</h1>
        {hint && <p className="muted">{hint}</p>}
      </div>
      {children}
    </div>
  );
}

export function Card({ title, hint, children, testId }: { title?: ReactNode; hint?: string; children: ReactNode; testId?: string }) {
  return (
    <section className="card" data-testid={testId}>
      {title && <h3>{title}</h3>}
      {children}
      {hint && <p className="muted hint">{hint}</p>}
    </section>
  );
}

export function Switch({ checked, onChange, label, disabled, testId }: {
  checked: boolean; onChange: (on: boolean) => void; label?: ReactNode; disabled?: boolean; testId?: string;
}) {
  return (
    <label className={`switchrow${disabled ? " disabled" : ""}`}>
      {label && <span>{label}</span>}
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        className={`tgl${checked ? " on" : ""}`}
        disabled={disabled}
        data-testid={testId}
        onClick={() => onChange(!checked)}
      >
        <span className="knob" />
      </button>
    </label>
  );
}

export const DEBOUNCE_MS = 400;

// A text or number field that keeps what was typed and hands a valid value on
// 400 ms after the last keystroke or when the field is left; an invalid one
// shows its hint and goes nowhere.
export function DraftInput({ value, onCommit, check, placeholder, suffix, testId, type = "text", width, immediate }: {
  value: string;
  onCommit: (text: string) => void;
  check?: Check;
  placeholder?: string;
  suffix?: string;
  testId?: string;
  type?: "text" | "number";
  width?: number;
  immediate?: boolean; // no pause: the caller saves with a button
}) {
  const t = useT();
  const [draft, setDraft] = useState(value);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!editing.current) setDraft(value);
  }, [value]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const commit = (text: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    editing.current = false;
    if (check?.(text)) return;
    if (text !== value) onCommit(text);
  };
  // A stored value the check refuses (0 before a limit was ever set) gets no hint until edited.
  const hint = immediate || draft !== value ? check?.(draft) : null;
  return (
    <span className="draft">
      <span className="inrow">
        <input
          type={type}
          value={draft}
          placeholder={placeholder}
          data-testid={testId}
          aria-invalid={!!hint}
          style={width ? { width } : undefined}
          onChange={(e) => {
            const v = e.target.value;
            setDraft(v);
            if (immediate) return void onCommit(v);
            editing.current = true;
            if (timer.current) clearTimeout(timer.current);
            timer.current = setTimeout(() => commit(v), DEBOUNCE_MS);
          }}
          onBlur={() => !immediate && editing.current && commit(draft)}
          onKeyDown={(e) => e.key === "Enter" && !immediate && commit(draft)}
        />
        {suffix && <span className="muted">{suffix}</span>}
      </span>
      {hint && <span className="error-text" data-testid={testId ? `${testId}-hint` : undefined}>{t(hint)}</span>}
    </span>
  );
}

// A list with a remove button per entry and an input that adds (button or Enter).
export function ListEditor({ items, onAdd, onRemove, placeholder, testId, render }: {
  items: readonly string[];
  onAdd: (text: string) => void;
  onRemove: (item: string) => void;
  placeholder: string;
  testId: string;
  render?: (item: string) => ReactNode;
}) {
  const t = useT();
  const [text, setText] = useState("");
  const add = () => {
    onAdd(text);
    setText("");
  };
  return (
    <div className="listedit" data-testid={testId}>
      {items.length > 0 && (
        <ul>
          {items.map((item) => (
            <li key={item}>
              <span className="mono">{render ? render(item) : item}</span>
              <button className="ibtn" aria-label={t("settings.remove")} title={t("settings.remove")} onClick={() => onRemove(item)}>
                <Icon name="close" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="inrow">
        <input value={text} placeholder={placeholder} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => e.key === "Enter" && add()} data-testid={`${testId}-input`} />
        <button className="btn" onClick={add} data-testid={`${testId}-add`}>{t("settings.add")}</button>
      </div>
    </div>
  );
}

// The certificate trust button: install or remove, an alert box on failure.
export function TrustButton({ trustText = "settings.trustCA", testId = "trust-button" }: { trustText?: string; testId?: string }) {
  const t = useT();
  const trusted = useUI((s) => s.status.certTrusted);
  const [busy, setBusy] = useState(false);
  return (
    <button
      className={`btn${trusted ? "" : " primary"}`}
      data-testid={testId}
      aria-busy={busy}
      onClick={async () => {
        if (busy) return;
        setBusy(true);
        await changeTrust(!trusted);
        setBusy(false);
      }}
    >
      {busy ? t("common.loading") : t(trusted ? "settings.removeTrust" : trustText)}
    </button>
  );
}

export function Pills<V extends string>({ options, value, onChange, testId }: {
  options: Array<[V, string]>; value: V; onChange: (v: V) => void; testId?: string;
}) {
  return (
    <div className="pills" data-testid={testId}>
      {options.map(([v, label]) => (
        <button key={v} className={`pill${value === v ? " on" : ""}`} aria-pressed={value === v} onClick={() => onChange(v)}>
          {label}
        </button>
      ))}
    </div>
  );
}
