// The six tabs of the detail panel.
import { useState } from "react";
import { headerValue, TIMING_KEYS, type CaptureRecord } from "../../api/types";
import { MethodBadge } from "../../components/Badges";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { requestBodyKind, responseBodyKind } from "../../lib/body";
import { requestCookies, responseCookies } from "../../lib/cookies";
import { formatDetailDuration, formatDetailSize, formatPhase, formatSize, statusClass } from "../../lib/format";
import { timingBars } from "../../lib/timing";
import { api, copyText, replay } from "../../store/app";
import { BodyViewer } from "./BodyViewer";
import { HeadersTable, PairsTable, ResponseHeaders, RequestCookieTable, ResponseCookieTable, SubTabs } from "./tables";

function queryPairs(url: string): Array<[string, string]> {
  try {
    return [...new URL(url).searchParams.entries()];
  } catch {
    const q = url.split("?")[1];
    return q ? [...new URLSearchParams(q.split("#")[0]).entries()] : [];
  }
}

export function RequestTab({ r }: { r: CaptureRecord }) {
  const t = useT();
  const [sub, setSub] = useState<"headers" | "query" | "body" | "auth">("headers");
  const [sending, setSending] = useState(false);
  const [copied, setCopied] = useState(false);
  const query = queryPairs(r.url);
  return (
    <div className="pane">
      <div className="urlbar">
        <MethodBadge method={r.method} />
        <span className="url" title={r.url}>{r.url || "—"}</span>
        <button
          className="btn primary"
          disabled={sending}
          data-testid="detail-send"
          onClick={async () => {
            setSending(true);
            await replay(r.id);
            setSending(false);
          }}
        >
          {sending ? t("detail.sending") : t("detail.send")}
        </button>
        <button
          className="btn"
          title={t("detail.copyUrl")}
          aria-label={t("detail.copyUrl")}
          onClick={() => {
            void copyText(r.url);
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          }}
        >
          <Icon name={copied ? "check" : "copy"} />
        </button>
      </div>
      <SubTabs
        value={sub}
        onChange={setSub}
        tabs={[["headers", t("detail.headers")], ["query", t("detail.queryParams")], ["body", t("detail.body")], ["auth", t("detail.auth")]]}
      />
      <div className="pane-body">
        {sub === "headers" && (
          <>
            <HeadersTable headers={r.request_headers} maskable />
            <div className="pad"><button className="btn" disabled>{t("detail.addHeader")}</button></div>
          </>
        )}
        {sub === "query" && (
          <>
            <PairsTable pairs={query} empty={t("detail.noQuery")} />
            <div className="pad"><button className="btn" disabled>{t("detail.addParam")}</button></div>
          </>
        )}
        {sub === "body" &&
          (r.partial ? (
            <div className="pad muted">{t("detail.loading")}</div>
          ) : r.request_body ? (
            <BodyViewer text={r.request_body} kind={requestBodyKind(headerValue(r.request_headers, "Content-Type"))} testId="request-body" />
          ) : (
            <div className="empty">{t("detail.noRequestBody")}</div>
          ))}
        {sub === "auth" && <div className="empty">{t("detail.noAuth")}</div>}
      </div>
    </div>
  );
}

function rawResponse(r: CaptureRecord): string {
  const lines = [`HTTP/1.1 ${r.status_code} ${r.status_text}`];
  for (const [k, v] of Object.entries(r.response_headers)) lines.push(`${k}: ${v.join(", ")}`);
  return `${lines.join("\n")}\n\n${r.response_body}`;
}

function ResponseBody({ r }: { r: CaptureRecord }) {
  const t = useT();
  const ct = headerValue(r.response_headers, "Content-Type");
  const kind = responseBodyKind(ct);
  if (r.partial && kind !== "image") return <div className="pad muted">{t("detail.loading")}</div>;
  if (!r.response_body && kind !== "image") return <div className="empty">{t("detail.noResponseBody")}</div>;
  const size = formatSize(r.response_size || r.response_body.length);
  const footer = (
    <div className="bodyfoot">
      <span>{kind === "image" ? ct.split(";")[0] : t("detail.encodedUtf8")}</span>
      <span>{size}</span>
    </div>
  );
  if (kind === "image")
    return (
      <>
        <div className="imgbox pane-body">
          {/* the captured bytes, not a new request to the URL */}
          <img src={api.bodyURL(r.id, "response")} alt="" data-testid="response-image" />
        </div>
        {footer}
      </>
    );
  if (kind === "font" || kind === "binary")
    return (
      <>
        <div className="binary pane-body">
          <Icon name="package" />
          <span>{ct.split(";")[0] || t("detail.binary")}</span>
          <span>{size}</span>
        </div>
        {footer}
      </>
    );
  return (
    <>
      <BodyViewer text={r.response_body} kind={kind} testId="response-body" />
      {footer}
    </>
  );
}

export function ResponseTab({ r }: { r: CaptureRecord }) {
  const t = useT();
  const [sub, setSub] = useState<"body" | "headers" | "cookies" | "raw">("body");
  return (
    <div className="pane">
      <div className="respline">
        <span className={`rcode s-${statusClass(r.status_code)}`} data-testid="response-status">{r.status_code || "—"} {r.status_text}</span>
        <span className="url" title={r.url}>{r.url}</span>
        <span>{formatDetailDuration(r.duration)}</span>
        <span>{formatDetailSize(r.response_size, r.status_code)}</span>
      </div>
      <SubTabs
        value={sub}
        onChange={setSub}
        tabs={[["body", t("detail.body")], ["headers", t("detail.headers")], ["cookies", t("detail.cookies")], ["raw", t("detail.raw")]]}
      />
      <div className="pane-body">
        {sub === "body" && <ResponseBody r={r} />}
        {sub === "headers" && <ResponseHeaders r={r} />}
        {sub === "cookies" && (
          <PairsTable pairs={responseCookies(r.response_headers).map((c) => [c.name, c.value])} empty={t("detail.noCookies")} />
        )}
        {sub === "raw" &&
          (r.partial ? <div className="pad muted">{t("detail.loading")}</div> : <BodyViewer text={rawResponse(r)} kind="text" testId="response-raw" />)}
      </div>
    </div>
  );
}

function SideSwitch({ side, setSide, counts }: { side: "request" | "response"; setSide: (s: "request" | "response") => void; counts: [number, number] }) {
  const t = useT();
  return (
    <SubTabs
      value={side}
      onChange={setSide}
      tabs={[["request", `${t("detail.sideRequest")} (${counts[0]})`], ["response", `${t("detail.sideResponse")} (${counts[1]})`]]}
    />
  );
}

export function HeadersTab({ r }: { r: CaptureRecord }) {
  const [side, setSide] = useState<"request" | "response">("request");
  const count = (h: Record<string, string[]>) => Object.keys(h).length;
  return (
    <div className="pane">
      <SideSwitch side={side} setSide={setSide} counts={[count(r.request_headers), count(r.response_headers)]} />
      <div className="pane-body">
        {side === "request" ? <HeadersTable headers={r.request_headers} /> : <ResponseHeaders r={r} />}
      </div>
    </div>
  );
}

export function CookiesTab({ r }: { r: CaptureRecord }) {
  const [side, setSide] = useState<"request" | "response">("request");
  const req = requestCookies(r.request_headers);
  const res = responseCookies(r.response_headers);
  return (
    <div className="pane">
      <SideSwitch side={side} setSide={setSide} counts={[req.length, res.length]} />
      <div className="pane-body">{side === "request" ? <RequestCookieTable cookies={req} /> : <ResponseCookieTable cookies={res} />}</div>
    </div>
  );
}

const PHASE_TEXT: Record<(typeof TIMING_KEYS)[number], string> = {
  dns_lookup: "detail.phaseDns",
  tcp_connect: "detail.phaseTcp",
  tls_handshake: "detail.phaseTls",
  request_sent: "detail.phaseRequest",
  waiting_ttfb: "detail.phaseWaiting",
  content_download: "detail.phaseDownload",
};

export function TimingTab({ r }: { r: CaptureRecord }) {
  const t = useT();
  const { total, bars } = timingBars(r.duration, r.timing);
  return (
    <div className="pane-body timing" data-testid="timing">
      <div className="total">
        {t("detail.total")}: <strong data-testid="timing-total">{formatPhase(total)}</strong>
      </div>
      <div className="stack">
        {bars.filter((b) => b.ms).map((b) => (
          <div key={b.key} className={`ph-${b.key}`} style={{ width: `${b.widthPct}%` }} title={t(PHASE_TEXT[b.key])} />
        ))}
      </div>
      {bars.map((b) => (
        <div key={b.key} className="trow">
          <span>{t(PHASE_TEXT[b.key])}</span>
          <div className="track">
            {b.ms > 0 && <div className={`bar ph-${b.key}`} style={{ left: `${b.startPct}%`, width: `${b.widthPct}%` }} />}
          </div>
          <span className="mono" data-testid={`phase-${b.key}`}>{formatPhase(b.ms)}</span>
        </div>
      ))}
      <div className="section-title" style={{ marginTop: 16 }}>{t("detail.summary")}</div>
      <div className="tsum">
        {bars.map((b) => (
          <div key={b.key}>
            <div className="muted">{t(PHASE_TEXT[b.key])}</div>
            <strong>{formatPhase(b.ms)}</strong>
          </div>
        ))}
      </div>
      <div className="legend">
        {bars.map((b) => (
          <span key={b.key}>
            <i className={`ph-${b.key}`} />
            {t(PHASE_TEXT[b.key])}
          </span>
        ))}
      </div>
    </div>
  );
}
