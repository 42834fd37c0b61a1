// Line-numbered body with JSON switch, word wrap, copy and search; only the
// visible lines are drawn.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import type { TextKind } from "../../lib/body";
import { lineText, type Line } from "../../lib/highlight";
import { copyText } from "../../store/app";
import { useFormatted } from "./useFormatted";

const LINE_HEIGHT = 18;

interface Match {
  line: number;
  start: number;
  end: number;
}

export function findMatches(lines: string[], query: string): Match[] {
  if (!query) return [];
  const q = query.toLowerCase();
  const out: Match[] = [];
  lines.forEach((l, line) => {
    const low = l.toLowerCase();
    for (let at = low.indexOf(q); at >= 0; at = low.indexOf(q, at + Math.max(q.length, 1))) out.push({ line, start: at, end: at + q.length });
  });
  return out;
}

function renderLine(line: Line, marks: Match[], current: Match | null): ReactNode[] {
  if (!marks.length) return line.map(([cls, text], i) => (cls ? <span key={i} className={cls}>{text}</span> : text));
  const out: ReactNode[] = [];
  let pos = 0;
  let k = 0;
  for (const [cls, text] of line) {
    const tokStart = pos;
    const tokEnd = pos + text.length;
    let cut = tokStart;
    const pieces: ReactNode[] = [];
    for (const m of marks) {
      if (m.end <= cut || m.start >= tokEnd) continue;
      const s = Math.max(m.start, cut);
      const e = Math.min(m.end, tokEnd);
      if (s > cut) pieces.push(text.slice(cut - tokStart, s - tokStart));
      pieces.push(<mark key={`m${k++}`} className={`m${m === current ? " cur" : ""}`}>{text.slice(s - tokStart, e - tokStart)}</mark>);
      cut = e;
    }
    if (cut < tokEnd) pieces.push(text.slice(cut - tokStart));
    out.push(cls ? <span key={`t${k++}`} className={cls}>{pieces}</span> : <span key={`t${k++}`}>{pieces}</span>);
    pos = tokEnd;
  }
  return out;
}

export function BodyViewer({ text, kind, testId }: { text: string; kind: TextKind; testId?: string }) {
  const t = useT();
  const [jsonOn, setJsonOn] = useState(true);
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [cur, setCur] = useState(0);
  const formatted = useFormatted(text, kind, jsonOn);
  const lines = formatted?.lines ?? [];
  const texts = useMemo(() => lines.map(lineText), [lines]);
  const matches = useMemo(() => findMatches(texts, query), [texts, query]);
  const byLine = useMemo(() => {
    const m = new Map<number, Match[]>();
    for (const x of matches) m.set(x.line, [...(m.get(x.line) ?? []), x]);
    return m;
  }, [matches]);
  const scroller = useRef<HTMLDivElement>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  const v = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: 20,
  });
  const current = matches.length ? matches[Math.min(cur, matches.length - 1)] : null;
  useEffect(() => setCur(0), [query]);
  useEffect(() => {
    if (current) v.scrollToIndex(current.line, { align: "center" });
  }, [current]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    v.measure();
  }, [wrap]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (searchOpen) searchInput.current?.focus();
  }, [searchOpen]);

  const step = (d: number) => matches.length && setCur((c) => (c + d + matches.length) % matches.length);
  return (
    <div
      className="viewer"
      data-testid={testId}
      tabIndex={-1}
      onKeyDown={(e) => {
        if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "f") {
          e.preventDefault();
          e.stopPropagation();
          setSearchOpen(true);
          searchInput.current?.focus();
        }
      }}
    >
      <div className="vbar">
        {kind === "json" ? (
          <label className="switch" title={t("detail.json")}>
            <input type="checkbox" checked={jsonOn && !!formatted?.jsonValid} disabled={!formatted?.jsonValid} onChange={(e) => setJsonOn(e.target.checked)} data-testid="json-switch" />
            {t("detail.json")}
          </label>
        ) : (
          <span className="kind">{kind.toUpperCase()}</span>
        )}
        <span className="spacer" />
        <label className="switch">
          <input type="checkbox" checked={wrap} onChange={(e) => setWrap(e.target.checked)} />
          {t("detail.wordWrap")}
        </label>
        <button className="ibtn" title={t("detail.search")} aria-label={t("detail.search")} onClick={() => setSearchOpen(!searchOpen)} data-testid="body-search">
          <Icon name="search" />
        </button>
        <button
          className="ibtn"
          title={t("detail.copy")}
          aria-label={t("detail.copy")}
          onClick={() => {
            void copyText(formatted?.text ?? text);
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          }}
        >
          <Icon name={copied ? "check" : "copy"} />
        </button>
      </div>
      {searchOpen && (
        <div className="vsearch">
          <input
            ref={searchInput}
            value={query}
            placeholder={t("detail.searchPlaceholder")}
            data-testid="body-search-input"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") step(e.shiftKey ? -1 : 1);
              if (e.key === "Escape") {
                e.stopPropagation();
                setSearchOpen(false);
                setQuery("");
              }
            }}
          />
          <span data-testid="body-search-count">{query ? (matches.length ? `${Math.min(cur, matches.length - 1) + 1}/${matches.length}` : t("detail.noResults")) : ""}</span>
        </div>
      )}
      <div className={`code${wrap ? " wrap" : ""}`} ref={scroller}>
        {formatted === null ? (
          <div className="pad muted">{t("detail.loading")}</div>
        ) : (
          <div className="rows" style={{ height: v.getTotalSize() }}>
            {v.getVirtualItems().map((it) => (
              <div
                key={it.key}
                data-index={it.index}
                ref={wrap ? v.measureElement : undefined}
                className="line"
                style={wrap ? { position: "absolute", top: 0, transform: `translateY(${it.start}px)` } : { top: it.start, height: LINE_HEIGHT }}
              >
                <span className="ln">{it.index + 1}</span>
                <span className="lt">{renderLine(lines[it.index], byLine.get(it.index) ?? [], current)}</span>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
