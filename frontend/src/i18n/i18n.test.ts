import { describe, expect, it } from "vitest";
import { DICTIONARIES, initialLanguage, loadLanguage, placeholders, translate } from ".";

// Chinese is read on demand, as the page does when it is chosen.
await loadLanguage("zh");

describe("dictionaries", () => {
  const en = DICTIONARIES.en;
  const zh = DICTIONARIES.zh;

  it("have the same keys, each translated, with the same placeholders", () => {
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    const untranslated = ["common.", "statusBar.ssl", "statusBar.mcp", "requestList.colIndex", "language.", "detail.phase", "detail.json", "detail.format", "detail.auth", "detail.httpOnly", "detail.secure", "detail.bodyPlaceholder", "detail.url", "dialog.url", "devPanel.userAgent", "help.brFirefoxTitle"];
    for (const k of Object.keys(en)) {
      expect(placeholders(zh[k]), k).toEqual(placeholders(en[k]));
      if (!untranslated.some((p) => k.startsWith(p)) && /[a-z]{3}/.test(en[k])) expect(zh[k], k).not.toBe(en[k]);
    }
  });

  it("carry the telling entries", () => {
    expect(zh["toolbar.record"]).toBe("录制");
    expect(zh["detail.selectRequest"]).toBe("选择一个请求以查看详情");
    expect(en["filter.search"]).toBe("Search host, path, body...");
    expect(en["contextMenu.enableSslAll"]).toBe("Enable SSL Proxying (All Domains)");
    expect(en["statusBar.certTitle"]).toBe("Certificate status — click to open SSL settings");
  });

  it("fill placeholders and fall back to English, then to the key", () => {
    expect(translate("en", "dialog.running", { done: 2, total: 10 })).toBe("Running 2/10...");
    expect(translate("zh", "dialog.error", { message: "<b>x</b>" })).toBe("错误：<b>x</b>");
    expect(translate("en", "dialog.running", { done: 1 })).toBe("Running 1/{{total}}...");
    DICTIONARIES.zh["toolbar.only-en"] = undefined as never;
    DICTIONARIES.en["toolbar.only-en"] = "English only";
    expect(translate("zh", "toolbar.only-en")).toBe("English only");
    expect(translate("zh", "no.such.key")).toBe("no.such.key");
  });

  it.each([
    [null, "zh-TW", "zh"], [null, "fr-FR", "en"], [null, undefined, "en"], ["en", "zh-CN", "en"], ["zh", "en-US", "zh"], ["de", "zh", "zh"],
  ])("stored %s, browser %s -> %s", (stored, browser, want) => {
    expect(initialLanguage(stored, browser)).toBe(want);
  });
});
