// The help overlay against the real binary, and screenshots of every settings
// and help page in both themes and both languages.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browser, guard, shot, Vantrel } from "./harness.mjs";

const SETTINGS = ["proxy", "ssl", "system-proxy", "recording", "rules", "appearance", "privacy", "access-control", "dns-spoofing"];
const HELP = ["getting-started", "keyboard-shortcuts", "proxy-setup", "ssl-certificates", "mcp-integration", "about"];

describe("help", () => {
  let v;
  before(async () => {
    v = await new Vantrel().start();
  });
  after(async () => {
    await v?.cleanup();
  });

  it("names the running proxy's port everywhere, and the LAN address for phones", async () => {
    const b = await browser();
    try {
      const page = await b.ctx.newPage();
      await page.route("**/api/v1/proxy/status", async (r) => {
        const real = await (await r.fetch()).json();
        r.fulfill({ json: { ...real, local_ip: "192.168.1.20" } });
      });
      await page.goto(v.url + "/");
      await page.getByTestId("status-proxy").getByText(`192.168.1.20:${v.proxyPort}`).waitFor();
      await page.getByTestId("help").click();
      assert.match(await page.getByTestId("help-getting-started").innerText(), new RegExp(`127\\.0\\.0\\.1:${v.proxyPort}`));
      assert.doesNotMatch(await page.getByTestId("help-getting-started").innerText(), /8888/);
      await page.getByTestId("help-nav-proxy-setup").click();
      // The tab of the platform the UI runs on comes first.
      assert.equal(await page.getByTestId("setup-tabs").getByRole("tab", { selected: true }).innerText(), "Linux");
      const details = await page.getByTestId("step-detail").allInnerTexts();
      assert.deepEqual(details.slice(0, 3), [
        `export http_proxy=http://127.0.0.1:${v.proxyPort} https_proxy=http://127.0.0.1:${v.proxyPort}`,
        `127.0.0.1 : ${v.proxyPort}`,
        `http://127.0.0.1:${v.proxyPort}/proxy.pac`,
      ]);
      await page.getByTestId("setup-tabs").getByText("macOS").click();
      assert.equal((await page.getByTestId("step-detail").allInnerTexts()).filter((d) => d === `127.0.0.1 : ${v.proxyPort}`).length, 2);
      await page.getByTestId("help-nav-ssl-certificates").click();
      await page.getByTestId("cert-tabs").getByText("iOS").click();
      const ios = await page.getByTestId("help-ssl-certificates").innerText();
      assert.match(ios, new RegExp(`192\\.168\\.1\\.20:${v.proxyPort}`));
      assert.match(ios, new RegExp(`http://192\\.168\\.1\\.20:${v.apiPort}/api/v1/cert/ca\\.cer`));
      assert.equal(await page.getByTestId("help-trust").count(), 0); // no trust button for a phone
      await page.getByTestId("help-nav-about").click();
      await page.getByTestId("about-proxy-port").getByText(String(v.proxyPort)).waitFor();
      assert.match(await page.getByTestId("help-about").innerText(), new RegExp(`API Port\\s+${v.apiPort}`));
    } finally {
      await b.close();
    }
  });

  it("opens on SSL Certificates from the SSL guide, on Getting Started from the toolbar", async () => {
    const b = await browser();
    try {
      const page = await b.ctx.newPage();
      await page.goto(v.url + "/");
      await page.getByTestId("status-ssl").click();
      await page.getByTestId("cert-guide").click();
      assert.match(await page.getByTestId("install-guide").innerText(), /update-ca-certificates[\s\S]*certutil/);
      // A click outside closes the pop-over.
      await page.getByTestId("page-ssl").locator("h1").click();
      await page.getByTestId("install-guide").waitFor({ state: "detached" });
      await page.getByTestId("cert-guide").click();
      await page.getByTestId("guide-all-platforms").click();
      await page.getByTestId("help-ssl-certificates").waitFor();
      assert.equal(await page.getByTestId("settings-overlay").count(), 0);
      await page.keyboard.press("Escape");
      await page.getByTestId("help").click();
      await page.getByTestId("help-getting-started").waitFor();
    } finally {
      await b.close();
    }
  });

  it("lists the MCP tools in order, in Chinese as the tools describe themselves, with a snippet that parses", async () => {
    const b = await browser({ locale: "zh-CN" });
    try {
      const page = await b.ctx.newPage();
      await page.goto(v.url + "/");
      await page.getByTestId("help").click();
      await page.getByTestId("help-nav-mcp-integration").click();
      const rows = page.getByTestId("mcp-tools").locator("tr");
      assert.equal(await rows.count(), 30);
      assert.deepEqual(await rows.nth(0).locator("td").allInnerTexts(), ["get_version", "获取 Vantrel 版本号和构建信息"]);
      assert.equal(await rows.nth(25).locator("td").first().innerText(), "open_screen");
      assert.deepEqual(JSON.parse(await page.getByTestId("mcp-snippet").innerText()), {
        mcpServers: { vantrel: { command: "vantrel", args: ["mcp"], transport: "stdio" } },
      });
      await page.getByTestId("mcp-tabs").getByText("VSCode").click();
      assert.ok(JSON.parse(await page.getByTestId("mcp-snippet").innerText()).mcp.servers.vantrel);
      assert.match(await page.getByTestId("mcp-path-note").innerText(), /PATH/);
    } finally {
      await b.close();
    }
  });

  it("screenshots every settings and help page, light and dark, English and Chinese", async () => {
    for (const locale of ["en-US", "zh-CN"])
      for (const colorScheme of ["light", "dark"]) {
        const b = await browser({ locale, colorScheme });
        try {
          const page = await b.ctx.newPage();
          const g = guard(page);
          const errors = [];
          page.on("pageerror", (e) => errors.push(String(e)));
          await page.addInitScript((dark) => localStorage.setItem("vantrel-theme", dark ? "dark" : "light"), colorScheme === "dark");
          await page.goto(v.url + "/");
          const tag = `${locale.slice(0, 2)}-${colorScheme}`;
          await page.getByTestId("settings").click();
          for (const id of SETTINGS) {
            if (!(await page.getByTestId(`nav-${id}`).count())) await page.getByTestId("nav-advanced").click();
            await page.getByTestId(`nav-${id}`).click();
            await page.getByTestId(`page-${id}`).waitFor();
            await page.getByTestId("page-loading").waitFor({ state: "detached" });
            await shot(page, `settings-${id}-${tag}`);
          }
          await page.keyboard.press("Escape");
          await page.getByTestId("help").click();
          for (const id of HELP) {
            await page.getByTestId(`help-nav-${id}`).click();
            await page.getByTestId(`help-${id}`).waitFor();
            await shot(page, `help-${id}-${tag}`);
          }
          await page.keyboard.press("Escape");
          // The four rule dialogs, opened as the traffic menus open them.
          for (const kind of ["map-remote", "map-local", "rewrite", "breakpoint"]) {
            await page.getByTestId("settings").click();
            await page.getByTestId("nav-rules").click();
            await page.getByTestId(`rule-tab-${kind}`).click();
            await page.getByTestId("rule-new").click();
            await page.getByTestId(`${kind}-dialog`).waitFor();
            await shot(page, `dialog-${kind}-${tag}`);
            await page.keyboard.press("Escape");
            await page.keyboard.press("Escape");
          }
          assert.deepEqual(errors, []);
          assert.deepEqual(g.dialogs, []);
        } finally {
          await b.close();
        }
      }
  });
});
