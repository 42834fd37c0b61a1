// Formats and highlights bodies off the main thread. The answer is one string
// and typed arrays, handed over without copying the arrays.
import hljs from "highlight.js/lib/core";
import css from "highlight.js/lib/languages/css";
import javascript from "highlight.js/lib/languages/javascript";
import xml from "highlight.js/lib/languages/xml";
import { formatBody, highlighted, type Formatted } from "../lib/highlight";
import type { TextKind } from "../lib/body";

hljs.registerLanguage("xml", xml);
hljs.registerLanguage("css", css);
hljs.registerLanguage("javascript", javascript);

const LANG: Partial<Record<TextKind, string>> = { xml: "xml", html: "xml", css: "css", javascript: "javascript" };
// Past this size the language grammars cost more than the colours are worth.
const HIGHLIGHT_LIMIT = 1 << 20;

export interface BodyJob {
  id: number;
  text: string;
  kind: TextKind;
  jsonOn: boolean;
}

function format({ text, kind, jsonOn }: BodyJob): Formatted {
  const lang = LANG[kind];
  if (lang && text.length <= HIGHLIGHT_LIMIT) {
    try {
      const f = highlighted(hljs.highlight(text, { language: lang, ignoreIllegals: true }).value);
      if (f.text === text) return f;
    } catch {
      /* shown plain */
    }
  }
  return formatBody(text, kind === "json" ? "json" : "text", jsonOn);
}

// The text goes over in pieces: the page reads each in a task of its own, so a
// formatted body of ten megabytes is not one long task there.
const PIECE = 1 << 20;

self.onmessage = (e: MessageEvent<BodyJob>) => {
  const result = format(e.data);
  const post = (m: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(m, transfer);
  const { text } = result;
  if (text.length > PIECE) {
    for (let at = 0; at < text.length; at += PIECE) post({ id: e.data.id, piece: text.slice(at, at + PIECE) });
    result.text = "";
  }
  const transfer: ArrayBuffer[] = [result.starts.buffer as ArrayBuffer, result.widths.buffer as ArrayBuffer];
  if (result.spans) transfer.push(result.spans.ends.buffer as ArrayBuffer, result.spans.cls.buffer as ArrayBuffer);
  post({ id: e.data.id, result, pieces: text.length > PIECE }, transfer);
};
