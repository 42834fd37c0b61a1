// Formats and highlights bodies off the main thread.
import hljs from "highlight.js/lib/core";
import css from "highlight.js/lib/languages/css";
import javascript from "highlight.js/lib/languages/javascript";
import xml from "highlight.js/lib/languages/xml";
import { formatBody, plainLines, tokensFromHljs, type Formatted } from "../lib/highlight";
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

self.onmessage = (e: MessageEvent<BodyJob>) => {
  const { id, text, kind, jsonOn } = e.data;
  let result: Formatted;
  const lang = LANG[kind];
  if (lang && text.length <= HIGHLIGHT_LIMIT) {
    let lines;
    try {
      lines = tokensFromHljs(hljs.highlight(text, { language: lang, ignoreIllegals: true }).value);
    } catch {
      lines = plainLines(text);
    }
    result = { lines, text, jsonValid: false };
  } else {
    result = formatBody(text, kind, jsonOn);
  }
  (self as unknown as Worker).postMessage({ id, result });
};
