// Line-numbered body with JSON switch, word wrap, copy and search. Lines are
// cut into rows of the viewer's width here (monospaced columns), so every row
// has the same height and only the rows on screen are tokenised and drawn.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import type { TextKind } from "../../lib/body";
import {
  findAll, layoutRows, lineOfRow, lineTokens, rowCount, rowCuts, sliceTokens, upperBound,
  type Formatted, type Line,
} from "../../lib/highlight";
import { copyText } from "../../store/app";
import { useFormatted } from "./useFormatted";

const LINE_HEIGHT = 18;
const GUTTER = 52 + 12; // line numbers, and the text's right padding

// Marks [start, end) over a row's tokens; cur is the current match's start.
function renderRow(tokens: Line, marks: Array<[number, number]>, cur: number): ReactNode[] {
  if (!marks.length) return tokens.map(([cls, text], i) => (cls ? <span key={i} className={cls}>{text}</span> : text));
  const out: ReactNode[] = [];
  let pos = 0;
  let k = 0;
  for (const [cls, text] of tokens) {
    const tokStart = pos;
    const tokEnd = pos + text.length;
    let cut = tokStart;
    const pieces: ReactNode[] = [];
    for (const [ms, me] of marks) {
      if (me <= cut || ms >= tokEnd) continue;
      const s = Math.max(ms, cut);
      const e = Math.min(me, tokEnd);
      if (s > cut) pieces.push(text.slice(cut - tokStart, s - tokStart));
      pieces.push(<mark key={`m${k++}`} className={`m${ms === cur ? " cur" : ""}`}>{text.slice(s - tokStart, e - tokStart)}</mark>);
      cut = e;
    }
    if (cut < tokEnd) pieces.push(text.slice(cut - tokStart));
    out.push(cls ? <span key={`t${k++}`} className={cls}>{pieces}</span> : <span key={`t${k++}`}>{pieces}</span>);
    pos = tokEnd;
  }
  return out;
}

// Tokens and cuts of the lines drawn lately, so scrolling does not redo them.
class LineCache {
  private tokens = new Map<number, Line>();
  private cuts = new Map<number, number[]>();
  constructor(readonly f: Formatted, readonly cols: number) {}
  lineTokens(i: number): Line {
    let t = this.tokens.get(i);
    if (!t) {
      if (this.tokens.size > 4000) this.tokens.clear();
      this.tokens.set(i, (t = lineTokens(this.f, i)));
    }
    return t;
  }
  rowCuts(i: number): number[] {
    let c = this.cuts.get(i);
    if (!c) {
      if (this.cuts.size > 4000) this.cuts.clear();
      this.cuts.set(i, (c = rowCuts(this.f, i, this.cols)));
    }
    return c;
  }
}

// The scroller's size in columns of its font and in pixels, and its scroll
// position. Rows are all one height, so the rows on screen follow from these
// alone (a body can have a million rows: nothing is kept per row).
function useViewport(el: React.RefObject<HTMLDivElement | null>) {
  const [size, setSize] = useState({ cols: 0, charWidth: 7.2, height: 600 });
  const [top, setTop] = useState(0);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const probe = document.createElement("span");
    probe.textContent = "0".repeat(100);
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
    node.appendChild(probe);
    const charWidth = probe.getBoundingClientRect().width / 100 || 7.2;
    probe.remove();
    const measure = () =>
      setSize({ cols: Math.max(8, Math.floor((node.clientWidth - GUTTER) / charWidth) - 1), charWidth, height: node.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(node);
    const onScroll = () => setTop(node.scrollTop);
    node.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      ro.disconnect();
      node.removeEventListener("scroll", onScroll);
    };
  }, [el]);
  return { ...size, top };
}

const OVERSCAN = 20;

export function BodyViewer({ text, kind, testId }: { text: string; kind: TextKind; testId?: string }) {
  const t = useT();
  const [jsonOn, setJsonOn] = useState(true);
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [cur, setCur] = useState(0);
  const formatted = useFormatted(text, kind, jsonOn);
  const scroller = useRef<HTMLDivElement>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  const { cols, charWidth, height, top } = useViewport(scroller);
  const rowCols = wrap ? cols : 0;
  const rows = useMemo(() => (formatted ? layoutRows(formatted, rowCols) : null), [formatted, rowCols]);
  const cache = useMemo(() => (formatted ? new LineCache(formatted, rowCols) : null), [formatted, rowCols]);
  const matches = useMemo(() => (formatted ? findAll(formatted.text, query) : new Uint32Array(0)), [formatted, query]);
  const total = rows ? rowCount(rows) : 0;
  const firstRow = Math.max(0, Math.floor(top / LINE_HEIGHT) - OVERSCAN);
  const lastRow = Math.min(total, Math.ceil((top + height) / LINE_HEIGHT) + OVERSCAN);
  const curIndex = matches.length ? Math.min(cur, matches.length - 1) : -1;
  const current = curIndex >= 0 ? matches[curIndex] : -1;
  useEffect(() => setCur(0), [query]);
  useEffect(() => {
    if (current < 0 || !formatted || !rows || !cache) return;
    const line = upperBound(formatted.starts, current) - 1;
    const cuts = cache.rowCuts(line);
    const k = upperBound(cuts, current - formatted.starts[line]) - 1;
    const node = scroller.current;
    if (node) node.scrollTop = (rows.first[line] + Math.max(0, k)) * LINE_HEIGHT - node.clientHeight / 2 + LINE_HEIGHT / 2;
  }, [current, rows]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (searchOpen) searchInput.current?.focus();
  }, [searchOpen]);

  // One row: the part of its line between two cuts, with the search marks in it.
  const drawRow = (r: number) => {
    const f = formatted!;
    const line = lineOfRow(rows!, r);
    const k = r - rows!.first[line];
    const cuts = cache!.rowCuts(line);
    const from = cuts[k];
    const to = k + 1 < cuts.length ? cuts[k + 1] : f.starts[line + 1] - 1 - f.starts[line];
    const tokens = cuts.length === 1 ? cache!.lineTokens(line) : sliceTokens(cache!.lineTokens(line), from, to);
    const base = f.starts[line] + from;
    const marks: Array<[number, number]> = [];
    const q = query.length;
    for (let m = upperBound(matches, base - q); m < matches.length && matches[m] < base + (to - from); m++)
      marks.push([matches[m] - base, matches[m] - base + q]);
    return { line, first: k === 0, nodes: renderRow(tokens, marks, current - base) };
  };
  const width = !wrap && formatted ? Math.ceil(formatted.maxWidth * charWidth) + GUTTER + 8 : undefined;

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
          <span data-testid="body-search-count">{query ? (matches.length ? `${curIndex + 1}/${matches.length}` : t("detail.noResults")) : ""}</span>
        </div>
      )}
      <div className={`code${wrap ? " wrap" : ""}`} ref={scroller}>
        {formatted === null ? (
          <div className="pad muted">{t("detail.loading")}</div>
        ) : (
          <div className="rows" style={{ height: total * LINE_HEIGHT, minWidth: width }}>
            {Array.from({ length: Math.max(0, lastRow - firstRow) }, (_, i) => {
              const r = firstRow + i;
              const row = drawRow(r);
              return (
                <div key={r} className="line" style={{ top: r * LINE_HEIGHT, height: LINE_HEIGHT }}>
                  <span className="ln">{row.first ? row.line + 1 : ""}</span>
                  <span className="lt">{row.nodes}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
