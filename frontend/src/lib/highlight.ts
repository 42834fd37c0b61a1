// Bodies as text plus a line index, coloured on demand. Tokens are plain text
// drawn as React text nodes: captured text never becomes markup.
//
// A formatted body keeps one string and typed arrays (line starts, widths,
// highlighter spans), so that a worker hands a 5 MB body over without cloning
// millions of small objects, and only the lines on screen are ever tokenised.
import { prettyJSON, unwrapJSONP, type TextKind } from "./body";

export type Token = [cls: string, text: string];
export type Line = Token[];

// Highlighter classes over the text: span k covers [ends[k-1], ends[k]) with class names[cls[k]].
export interface Spans {
  ends: Uint32Array;
  cls: Uint16Array;
  names: string[];
}

export interface Formatted {
  text: string; // what is shown and what Copy copies
  starts: Uint32Array; // line i is text[starts[i], starts[i + 1] - 1)
  widths: Uint32Array; // columns of line i (wide characters count two)
  simple: Uint8Array; // 1 when every code unit of line i takes one column
  maxWidth: number;
  json: boolean; // lines are coloured as pretty JSON when drawn
  spans: Spans | null;
  jsonValid: boolean;
}

// Columns a character takes in a monospaced font: East Asian wide forms two,
// a tab four (the viewer's tab size), anything else one.
export const TAB = 4;
function isWide(c: number): boolean {
  return (
    c >= 0x1100 &&
    (c <= 0x115f || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6))
  );
}
const columns = (c: number) => (c === 9 ? TAB : isWide(c) ? 2 : 1);

// One pass over the text: where lines start, and which hold characters that
// are not one column wide (only those are measured character by character).
export function indexLines(text: string): Pick<Formatted, "starts" | "widths" | "simple" | "maxWidth"> {
  let starts = new Uint32Array((text.length >> 5) + 16);
  let n = 1; // lines so far; starts[0] = 0
  const complex: number[] = [];
  let lastComplex = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) {
      if (n === starts.length) {
        const grown = new Uint32Array(starts.length * 2);
        grown.set(starts);
        starts = grown;
      }
      starts[n++] = i + 1;
    } else if ((c >= 0x1100 || c === 9) && lastComplex !== n - 1) complex.push((lastComplex = n - 1));
  }
  const out = new Uint32Array(n + 1);
  out.set(starts.subarray(0, n));
  out[n] = text.length + 1;
  const widths = new Uint32Array(n);
  const simple = new Uint8Array(n).fill(1);
  let maxWidth = 0;
  for (let i = 0; i < n; i++) {
    const w = out[i + 1] - out[i] - 1;
    widths[i] = w;
    if (w > maxWidth) maxWidth = w;
  }
  for (const line of complex) {
    simple[line] = 0;
    let w = 0;
    for (let i = out[line], end = out[line + 1] - 1; i < end; i++) {
      const c = text.charCodeAt(i);
      w += c < 0x1100 && c !== 9 ? 1 : columns(c);
    }
    widths[line] = w;
    if (w > maxWidth) maxWidth = w;
  }
  return { starts: out, widths, simple, maxWidth };
}

function make(text: string, json: boolean, jsonValid: boolean, spans: Spans | null = null): Formatted {
  return { text, ...indexLines(text), json, spans, jsonValid };
}

// JSON is pretty-printed when it parses and the switch is on; other kinds as they are.
export function formatBody(raw: string, kind: TextKind, jsonOn: boolean): Formatted {
  if (kind === "json") {
    const pretty = prettyJSON(unwrapJSONP(raw));
    if (pretty !== null && jsonOn) return make(pretty, true, true);
    return make(raw, false, pretty !== null);
  }
  return make(raw, false, false);
}

export const lineCount = (f: Formatted) => f.starts.length - 1;
export const lineString = (f: Formatted, i: number) => f.text.slice(f.starts[i], f.starts[i + 1] - 1);

const JSON_TOKEN = /("(?:[^"\\\n]|\\.)*")(\s*:)?|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;

export function jsonLine(line: string): Line {
  const out: Line = [];
  let last = 0;
  JSON_TOKEN.lastIndex = 0;
  for (let m = JSON_TOKEN.exec(line); m; m = JSON_TOKEN.exec(line)) {
    if (m.index > last) out.push(["", line.slice(last, m.index)]);
    if (m[1] !== undefined) {
      out.push([m[2] ? "t-key" : "t-str", m[1]]);
      if (m[2]) out.push(["", m[2]]);
    } else if (m[3] !== undefined) out.push(["t-lit", m[3]]);
    else out.push(["t-num", m[4]]);
    last = m.index + m[0].length;
  }
  if (last < line.length) out.push(["", line.slice(last)]);
  return out;
}

// First index whose value is greater than x (values ascending).
export function upperBound(a: ArrayLike<number>, x: number, lo = 0, hi = a.length): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (a[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The coloured tokens of line i.
export function lineTokens(f: Formatted, i: number): Line {
  const s = lineString(f, i);
  if (f.json) return jsonLine(s);
  if (!f.spans) return s ? [["", s]] : [];
  const start = f.starts[i];
  const end = start + s.length;
  const { ends, cls, names } = f.spans;
  const out: Line = [];
  for (let k = upperBound(ends, start), from = start; k < ends.length && from < end; k++) {
    const to = Math.min(ends[k], end);
    if (to > from) out.push([names[cls[k]], f.text.slice(from, to)]);
    from = to;
  }
  return out;
}

export const lineText = (l: Line) => l.map((t) => t[1]).join("");

const ENTITIES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#x27;": "'", "&#39;": "'" };

// highlight.js writes escaped text inside <span class="hljs-…"> tags; this
// turns that output back into the text and its spans without ever parsing it
// as HTML.
export function spansFromHljs(html: string): { text: string; spans: Spans } {
  const parts: string[] = [];
  const ends: number[] = [];
  const cls: number[] = [];
  const names = [""];
  const ids = new Map([["", 0]]);
  const stack: string[] = [];
  let len = 0;
  const re = /<span class="([^"]*)">|<\/span>|([^<]+)/g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    if (m[1] !== undefined) stack.push(m[1].split(" ")[0]);
    else if (m[0] === "</span>") stack.pop();
    else {
      const text = m[2].replace(/&(?:amp|lt|gt|quot|#x27|#39);/g, (e) => ENTITIES[e]);
      const name = stack[stack.length - 1] ?? "";
      let id = ids.get(name);
      if (id === undefined) ids.set(name, (id = names.push(name) - 1));
      parts.push(text);
      len += text.length;
      if (cls.length && cls[cls.length - 1] === id) ends[ends.length - 1] = len;
      else ends.push(len), cls.push(id);
    }
  }
  return { text: parts.join(""), spans: { ends: Uint32Array.from(ends), cls: Uint16Array.from(cls), names } };
}

export function highlighted(html: string): Formatted {
  const { text, spans } = spansFromHljs(html);
  return make(text, false, false, spans);
}

// ---- rows: lines cut to the viewer's width ----

// Row r of the view is row r - rows.first[line] of that line; cols 0 means no wrapping.
export interface Rows {
  first: Uint32Array; // first row of each line, plus the total at the end
  cols: number;
}

export function layoutRows(f: Formatted, cols: number): Rows {
  const n = lineCount(f);
  const first = new Uint32Array(n + 1);
  if (cols <= 0 || f.maxWidth <= cols) {
    // Every line is one row (pretty JSON in a panel of any width).
    for (let i = 0; i <= n; i++) first[i] = i;
    return { first, cols };
  }
  let r = 0;
  for (let i = 0; i < n; i++) {
    first[i] = r;
    const w = f.widths[i];
    r += cols <= 0 || w <= cols ? 1 : f.simple[i] ? Math.ceil(w / cols) : walkCuts(lineString(f, i), cols).length;
  }
  first[n] = r;
  return { first, cols };
}

export const rowCount = (rows: Rows) => rows.first[rows.first.length - 1];
export const lineOfRow = (rows: Rows, r: number) => upperBound(rows.first, r) - 1;

const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

// Cuts of a line with wide characters, tabs or surrogate pairs: a row ends
// before the character that would pass cols; a pair is never split.
function walkCuts(s: string, cols: number): number[] {
  const cuts = [0];
  let w = 0;
  for (let at = 0; at < s.length; at++) {
    const c = s.charCodeAt(at);
    const cw = c < 0x1100 && c !== 9 ? 1 : columns(c);
    if (w > 0 && w + cw > cols && !isLow(c)) {
      cuts.push(at);
      w = 0;
    } else if (isLow(c) && w + cw > cols && at - 1 > cuts[cuts.length - 1]) {
      cuts.push(at - 1); // the pair moves to the next row
      w = 1;
    }
    w += cw;
  }
  return cuts;
}

// Where line i breaks: offsets (from the line's start) at which its rows begin.
export function rowCuts(f: Formatted, i: number, cols: number): number[] {
  if (cols <= 0 || f.widths[i] <= cols) return [0];
  if (!f.simple[i]) return walkCuts(lineString(f, i), cols);
  const cuts: number[] = [];
  for (let at = 0; at < f.widths[i]; at += cols) cuts.push(at);
  return cuts;
}

// The tokens between two offsets of a line.
export function sliceTokens(line: Line, from: number, to: number): Line {
  const out: Line = [];
  let pos = 0;
  for (const [cls, text] of line) {
    const end = pos + text.length;
    if (end > from && pos < to) out.push([cls, text.slice(Math.max(0, from - pos), Math.min(text.length, to - pos))]);
    pos = end;
    if (pos >= to) break;
  }
  return out;
}

// ---- search over the shown text ----

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Offsets of every case-insensitive occurrence of query in text (not overlapping).
export function findAll(text: string, query: string): Uint32Array {
  if (!query) return new Uint32Array(0);
  const re = new RegExp(escapeRe(query), "gi");
  let out = new Uint32Array(64);
  let n = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (n === out.length) {
      const grown = new Uint32Array(out.length * 2);
      grown.set(out);
      out = grown;
    }
    out[n++] = m.index;
    if (m[0].length === 0) re.lastIndex++;
  }
  return out.slice(0, n);
}
