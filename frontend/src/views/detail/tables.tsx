import { useState } from "react";
import type { HeaderTable } from "../../api/types";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import type { RequestCookie, ResponseCookie } from "../../lib/cookies";

// Response headers, then the trailer fields that came after the body, if any.
export function ResponseHeaders({ r }: { r: { response_headers: HeaderTable; response_trailers?: HeaderTable } }) {
  const t = useT();
  const trailers = r.response_trailers ?? {};
  return (
    <>
      <HeadersTable headers={r.response_headers} />
      {Object.keys(trailers).length > 0 && (
        <>
          <div className="section-title" style={{ margin: "14px 10px 6px" }}>{t("detail.trailers")}</div>
          <HeadersTable headers={trailers} testId="trailers-table" />
        </>
      )}
    </>
  );
}

export function HeadersTable({ headers, maskable, testId = "headers-table" }: { headers: HeaderTable; maskable?: boolean; testId?: string }) {
  const t = useT();
  const [masked, setMasked] = useState<Set<string>>(new Set());
  const rows = Object.entries(headers);
  if (!rows.length) return <div className="empty">{t("detail.noHeaders")}</div>;
  return (
    <table className="kvtable" data-testid={testId}>
      <tbody>
        {rows.map(([name, values]) => (
          <tr key={name}>
            <td className="name">{name}</td>
            <td>{masked.has(name) ? "••••••••" : values.join(", ")}</td>
            {maskable && (
              <td style={{ width: 28 }}>
                <button
                  className="eye"
                  title={t("detail.maskValue")}
                  aria-label={t("detail.maskValue")}
                  onClick={() => {
                    const next = new Set(masked);
                    if (next.has(name)) next.delete(name);
                    else next.add(name);
                    setMasked(next);
                  }}
                >
                  <Icon name={masked.has(name) ? "eye-off" : "eye"} />
                </button>
              </td>
            )}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function PairsTable({ pairs, empty }: { pairs: Array<[string, string]>; empty: string }) {
  const t = useT();
  if (!pairs.length) return <div className="empty">{empty}</div>;
  return (
    <table className="kvtable">
      <thead>
        <tr><th>{t("detail.name")}</th><th>{t("detail.value")}</th></tr>
      </thead>
      <tbody>
        {pairs.map(([k, v], i) => (
          <tr key={i}><td className="name">{k}</td><td>{v}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

export function RequestCookieTable({ cookies }: { cookies: RequestCookie[] }) {
  const t = useT();
  return <PairsTable pairs={cookies.map((c) => [c.name, c.value])} empty={t("detail.noCookies")} />;
}

export function ResponseCookieTable({ cookies }: { cookies: ResponseCookie[] }) {
  const t = useT();
  if (!cookies.length) return <div className="empty">{t("detail.noCookies")}</div>;
  const d = (s: string) => s || "—";
  return (
    <table className="kvtable" data-testid="cookie-table">
      <thead>
        <tr>
          <th>{t("detail.name")}</th><th>{t("detail.value")}</th><th>{t("detail.domain")}</th><th>{t("detail.path")}</th>
          <th>{t("detail.expires")}</th><th>{t("detail.httpOnly")}</th><th>{t("detail.secure")}</th>
        </tr>
      </thead>
      <tbody>
        {cookies.map((c, i) => (
          <tr key={i}>
            <td className="name">{d(c.name)}</td><td>{d(c.value)}</td><td>{d(c.domain)}</td><td>{d(c.path)}</td><td>{d(c.expires)}</td>
            <td>{c.httpOnly ? "✓" : "✗"}</td><td>{c.secure ? "✓" : "✗"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function SubTabs<K extends string>({ tabs, value, onChange }: { tabs: Array<[K, string]>; value: K; onChange: (k: K) => void }) {
  return (
    <div className="subtabs" role="tablist">
      {tabs.map(([k, label]) => (
        <button key={k} role="tab" aria-selected={value === k} className={value === k ? "on" : ""} onClick={() => onChange(k)}>
          {label}
        </button>
      ))}
    </div>
  );
}
