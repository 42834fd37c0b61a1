// The frame: first paint, languages, record failures, the developer panel
// gesture, and screenshots of every look.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browser, curl, shot, upstream, Vantrel } from "./harness.mjs";

describe("shell", () => {
  let v, up;
  before(async () => {
    v = await new Vantrel().start();
    up = await upstream();
    await curl(v.proxy, `${up.url}/api/users?id=1`, ["-A", "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"]);
    await curl(v.proxy, `${up.url}/orders`, ["-X", "POST", "-d", '{"id":1}']);
    await curl(v.proxy, `${up.url}/status?code=500`);
    await curl(v.proxy, `${up.url}/jsonp`, ["-A", "PostmanRuntime/7.36"]);
  });
  after(async () => {
    await v?.cleanup();
    await up?.close();
  });

  it("paints a stored dark theme first, with no light frame", async () => {
    const b = await browser();
    try {
      const page = await b.ctx.newPage();
      await page.addInitScript(() => {
        localStorage.setItem("vantrel-theme", "dark");
        localStorage.setItem("vantrel-palette", "foo");
        // Observed from the document itself: the root element does not exist yet.
        new MutationObserver(() => {
          const t = document.documentElement?.getAttribute("data-theme");
          if (t && !window.__firstTheme) window.__firstTheme = { theme: t, sheets: document.styleSheets.length, body: !!document.body };
        }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-theme"] });
      });
      await page.goto(v.url + "/");
      const first = await page.evaluate(() => window.__firstTheme);
      assert.deepEqual(first, { theme: "dark", sheets: 0, body: false });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.palette), "shuimo");
    } finally {
      await b.close();
    }
  });

  it("shows Chinese for zh-TW and English for fr-FR", async () => {
    for (const [locale, record] of [["zh-TW", "录制"], ["fr-FR", "Record"]]) {
      const b = await browser({ locale });
      try {
        const page = await b.ctx.newPage();
        await page.route("**/api/v1/proxy/status", (r) => r.fulfill({ json: { running: false, paused: false, port: 8888, local_ip: "127.0.0.1" } }));
        await page.goto(v.url + "/");
        assert.equal(await page.getByTestId("record").innerText(), record);
        if (locale === "zh-TW") {
          await page.locator("[data-kind=request]").first().click();
          await shot(page, "main-zh");
        }
      } finally {
        await b.close();
      }
    }
  });

  it("keeps Record's state when the call fails and says why", async () => {
    const b = await browser();
    try {
      const page = await b.ctx.newPage();
      await page.route("**/api/v1/proxy/stop", (r) => r.fulfill({ status: 500, json: { error: "stop failed: disk on fire" } }));
      await page.goto(v.url + "/");
      await page.getByTestId("record").getByText("Recording").waitFor();
      await page.getByTestId("record").click();
      assert.match(await page.getByTestId("status-notice").innerText(), /stop failed: disk on fire/);
      assert.equal(await page.getByTestId("record").innerText(), "Recording");
    } finally {
      await b.close();
    }
  });

  it("opens the developer panel after seven clicks only in debug builds", async () => {
    for (const debug of [false, true]) {
      const b = await browser();
      try {
        const page = await b.ctx.newPage();
        const logs = [];
        page.on("console", (m) => logs.push(m.text()));
        if (debug)
          await page.route(v.url + "/", async (route) => {
            const res = await route.fetch();
            route.fulfill({ response: res, body: (await res.text()).replace("isDebug:false", "isDebug:true") });
          });
        await page.goto(v.url + "/");
        for (let i = 0; i < 7; i++) await page.getByTestId("status-proxy").click();
        if (debug) {
          await page.getByTestId("dev-panel").waitFor();
          await shot(page, "dev-panel");
        } else {
          await page.waitForTimeout(300);
          assert.equal(await page.getByTestId("dev-panel").count(), 0);
          assert.equal(logs.filter((l) => l === "[Vantrel] debug mode is off, dev panel disabled").length, 7);
        }
      } finally {
        await b.close();
      }
    }
  });

  it("takes screenshots of every theme and palette", async () => {
    const b = await browser();
    try {
      const page = await b.ctx.newPage();
      await page.goto(v.url + "/");
      await page.locator("[data-kind=request]").first().click();
      await page.getByTestId("detail-tabs").getByRole("tab", { name: "Response" }).click();
      for (const theme of ["light", "dark"])
        for (const palette of ["shuimo", "jiangnan", "gongqiang", "zhuyun"]) {
          await page.evaluate(([t, p]) => {
            document.documentElement.dataset.theme = t;
            document.documentElement.dataset.palette = p;
          }, [theme, palette]);
          await shot(page, `main-${theme}-${palette}`);
        }
      // The toolbar's theme switch goes through /ui-prefs and survives a reload.
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await page.getByTestId("theme").click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      assert.equal((await v.api("GET", "/ui-prefs")).body.theme, "dark");
      await page.getByTestId("settings").click();
      await page.getByTestId("settings-overlay").waitFor();
      await shot(page, "settings-frame");
      await page.keyboard.press("Escape");
      await page.getByTestId("settings-overlay").waitFor({ state: "detached" });
    } finally {
      await b.close();
    }
  });
});
