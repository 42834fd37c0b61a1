// Bodies as lines of coloured tokens. Tokens are plain text drawn as React
// text nodes: captured text never becomes markup.
import { prettyJSON, unwrapJSONP, type TextKind } from "./body";

export type Token = [cls: string, text: string];
export type Line = Token[];

export interface Formatted {
  lines: Line[];
  text: string; // what Copy copies: the formatted text
  jsonValid: boolean;
}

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

export const plainLines = (text: string): Line[] => text.split("\n").map((l) => (l ? [["", l]] : []));

// JSON is pretty-printed when it parses and the switch is on; other kinds as they are.
export function formatBody(raw: string, kind: TextKind, jsonOn: boolean): Formatted {
  if (kind === "json") {
    const pretty = prettyJSON(unwrapJSONP(raw));
    if (pretty !== null && jsonOn) return { lines: pretty.split("\n").map(jsonLine), text: pretty, jsonValid: true };
    return { lines: plainLines(raw), text: raw, jsonValid: pretty !== null };
  }
  return { lines: plainLines(raw), text: raw, jsonValid: false };
}

const ENTITIES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#x27;": "'", "&#39;": "'" };

// highlight.js writes escaped text inside <span class="hljs-…"> tags; this
// turns that output back into tokens (per line) without ever parsing it as HTML.
export function tokensFromHljs(html: string): Line[] {
  const lines: Line[] = [[]];
  const stack: string[] = [];
  const re = /<span class="([^"]*)">|<\/span>|([^<]+)/g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    if (m[1] !== undefined) stack.push(m[1].split(" ")[0]);
    else if (m[0] === "</span>") stack.pop();
    else {
      const text = m[2].replace(/&(?:amp|lt|gt|quot|#x27|#39);/g, (e) => ENTITIES[e]);
      const cls = stack[stack.length - 1] ?? "";
      const parts = text.split("\n");
      parts.forEach((p, i) => {
        if (i > 0) lines.push([]);
        if (p) lines[lines.length - 1].push([cls, p]);
      });
    }
  }
  return lines;
}

export const lineText = (l: Line) => l.map((t) => t[1]).join("");
