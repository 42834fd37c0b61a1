import { describe, expect, it } from "vitest";
import hljs from "highlight.js/lib/core";
import xml from "highlight.js/lib/languages/xml";
import {
  findAll, formatBody, highlighted, jsonLine, layoutRows, lineCount, lineOfRow, lineString, lineText, lineTokens, rowCount,
  rowCuts, sliceTokens, type Formatted,
} from "./highlight";

hljs.registerLanguage("xml", xml);

const lines = (f: Formatted) => Array.from({ length: lineCount(f) }, (_, i) => lineString(f, i));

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
    expect(lineTokens(a, 1)).toEqual([["", "  "], ["t-key", '"a"'], ["", ":"], ["", " ["]]);
    const off = formatBody('{"a":1}', "json", false);
    expect([off.text, off.jsonValid, lineTokens(off, 0)]).toEqual(['{"a":1}', true, [["", '{"a":1}']]]);
    expect(formatBody("{oops", "json", true)).toMatchObject({ text: "{oops", jsonValid: false });
    const t = formatBody("a\n\nb\n", "text", true);
    expect(lines(t)).toEqual(["a", "", "b", ""]);
    expect(lineTokens(t, 1)).toEqual([]);
  });

  it("keeps hostile markup as text through the highlighter, coloured line by line", () => {
    const src = '<img src=x onerror="alert(1)">\n<script>document.cookie</script>&amp;';
    const f = highlighted(hljs.highlight(src, { language: "xml" }).value);
    expect(f.text).toBe(src);
    expect([0, 1].map((i) => lineText(lineTokens(f, i)))).toEqual(src.split("\n"));
    expect(lineTokens(f, 0).some(([cls]) => cls.startsWith("hljs-"))).toBe(true);
    expect(lineTokens(f, 1)[0]).toEqual(["hljs-tag", "<"]);
  });

  it("measures lines in columns: wide characters two, tabs four", () => {
    const f = formatBody("abc\n中文x\n\tz\n😀", "text", true);
    expect(Array.from(f.widths)).toEqual([3, 5, 5, 2]);
    expect(f.maxWidth).toBe(5);
  });
});

describe("rows of the body viewer", () => {
  const f = formatBody(["0123456789", "", "中文中文中", "ab😀cd", "x"].join("\n"), "text", true);
  it.each([
    // cols, rows per line, cuts of line 0, of line 2, of line 3
    [0, 5, [0], [0], [0]],
    [4, 10, [0, 4, 8], [0, 2, 4], [0, 4]],
    [3, 14, [0, 3, 6, 9], [0, 1, 2, 3, 4], [0, 2, 5]],
  ])("cuts lines at %i columns", (cols, total, cut0, cut2, cut3) => {
    const rows = layoutRows(f, cols);
    expect(rowCount(rows)).toBe(total);
    expect(rowCuts(f, 0, cols)).toEqual(cut0);
    expect(rowCuts(f, 2, cols)).toEqual(cut2);
    expect(rowCuts(f, 3, cols)).toEqual(cut3);
    for (let i = 0; i < lineCount(f); i++) {
      expect(rowCuts(f, i, cols).length).toBe(rows.first[i + 1] - rows.first[i]);
      expect(lineOfRow(rows, rows.first[i])).toBe(i);
    }
  });

  it("never splits a pair of surrogates", () => {
    const g = formatBody("ab😀😀", "text", true);
    expect(rowCuts(g, 0, 3)).toEqual([0, 2, 4]);
    expect(rowCuts(g, 0, 5)).toEqual([0, 4]);
    expect(rowCuts(g, 0, 1)).toEqual([0, 1, 2, 4]);
  });

  it("slices coloured tokens at the cuts", () => {
    const line = jsonLine('"key": "value"');
    expect(sliceTokens(line, 3, 9)).toEqual([["t-key", 'y"'], ["", ":"], ["", " "], ["t-str", '"v']]);
    expect(lineText(sliceTokens(line, 0, 99))).toBe('"key": "value"');
  });
});

describe("search in a body", () => {
  it.each([
    ["abcABCabc", "ABC", [0, 3, 6]],
    ["aaaa", "aa", [0, 2]],
    ["x.y", ".", [1]],
    ["nothing", "zz", []],
    ["anything", "", []],
  ])("finds %s / %s", (text, q, want) => {
    expect(Array.from(findAll(text, q))).toEqual(want);
  });
});
