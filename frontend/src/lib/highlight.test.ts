import { describe, expect, it } from "vitest";
import hljs from "highlight.js/lib/core";
import xml from "highlight.js/lib/languages/xml";
import { formatBody, jsonLine, lineText, tokensFromHljs } from "./highlight";

hljs.registerLanguage("xml", xml);

describe("body formatting", () => {
  it("colours JSON keys, strings, numbers and literals", () => {
    expect(jsonLine('  "a\\"b": "x:y", "n": -1.5e3, "t": true, "z": null')).toEqual([
      ["", "  "], ["t-key", '"a\\"b"'], ["", ":"], ["", " "], ["t-str", '"x:y"'], ["", ", "], ["t-key", '"n"'], ["", ":"], ["", " "],
      ["t-num", "-1.5e3"], ["", ", "], ["t-key", '"t"'], ["", ":"], ["", " "], ["t-lit", "true"], ["", ", "], ["t-key", '"z"'], ["", ":"], ["", " "], ["t-lit", "null"],
    ]);
  });

  it("pretty-prints JSON and JSONP when on, shows text that does not parse as it is", () => {
    const a = formatBody('cb({"a":[1]});', "json", true);
    expect(a.text).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(a.jsonValid).toBe(true);
    expect(formatBody('{"a":1}', "json", false)).toEqual({ lines: [[["", '{"a":1}']]], text: '{"a":1}', jsonValid: true });
    expect(formatBody("{oops", "json", true)).toMatchObject({ text: "{oops", jsonValid: false });
    expect(formatBody("a\n\nb", "text", true).lines).toEqual([[["", "a"]], [], [["", "b"]]]);
  });

  it("keeps hostile markup as text through the highlighter", () => {
    const src = '<img src=x onerror="alert(1)">\n<script>document.cookie</script>&amp;';
    const lines = tokensFromHljs(hljs.highlight(src, { language: "xml" }).value);
    expect(lines.map(lineText)).toEqual(src.split("\n"));
    expect(lines[0].some(([cls]) => cls.startsWith("hljs-"))).toBe(true);
  });
});
