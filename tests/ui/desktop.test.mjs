// The pages that reach outside the program, against the real binary: the
// system proxy through real gsettings (a key file in the instance's HOME),
// the PAC file with Chromium as its client, and the certificate routes.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import vm from "node:vm";
import { after, before, describe, it } from "node:test";
import { browser, curl, guard, repo, shot, trustRoot, upstream, Vantrel, waitFor } from "./harness.mjs";

const GNOME = "org.gnome.system.proxy";

function run(cmd, args, env) {
  return new Promise((resolve, reject) =>
    execFile(cmd, args, { env }, (err, out, stderr) => (err ? reject(new Error(`${cmd} ${args.join(" ")}: ${stderr || err.message}`)) : resolve(out.trim()))),
  );
}
const have = (tool) => (process.env.PATH ?? "").split(":").some((d) => fs.existsSync(path.join(d, tool)));

function fetchText(url) {
  return new Promise((resolve, reject) =>
    http.get(url, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body }));
    }).on("error", reject),
  );
}

describe("system proxy page", { skip: !have("gsettings") && "gsettings missing (scripts/setup.sh)" }, () => {
  let v, up, b, page, g;
  const gs = (...args) => {
    const env = { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "DBUS_SESSION_BUS_ADDRESS")), HOME: v.home, ...v.desktopEnv() };
    return run("gsettings", args, env);
  };
  before(async () => {
    v = await new Vantrel().start();
    up = await upstream();
    b = await browser();
    page = await b.ctx.newPage();
    g = guard(page);
    await page.goto(v.url + "/");
    await page.getByTestId("settings").click();
    await page.getByTestId("nav-system-proxy").click();
    await page.getByTestId("page-system-proxy").waitFor();
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
    await up?.close();
  });
  const file = () => JSON.parse(fs.readFileSync(path.join(v.home, ".vantrel", "config.json"), "utf8"));
  const enabled = () => page.getByTestId("sysproxy-enabled").getAttribute("aria-checked");

  it("edits the bypass list, and takes back a change the server refuses", async () => {
    const list = page.getByTestId("bypass");
    for (const d of ["localhost", "127.0.0.1", "*.local", "169.254/16"]) await list.getByText(d, { exact: true }).waitFor();
    await page.getByTestId("bypass-input").fill(" *.corp.test ");
    await page.getByTestId("bypass-input").press("Enter");
    await waitFor(() => file().system_proxy?.bypass?.includes("*.corp.test"), { what: "bypass saved" });
    await page.route("**/api/v1/sysproxy/bypass", (r) => (r.request().method() === "PUT" ? r.fulfill({ status: 500, json: { error: "disk full" } }) : r.continue()));
    await page.getByTestId("bypass-input").fill("refused.test");
    await page.getByTestId("bypass-add").click();
    await list.getByText("refused.test").waitFor({ state: "detached" });
    await page.unroute("**/api/v1/sysproxy/bypass");
    assert.ok(!file().system_proxy.bypass.includes("refused.test"));
  });

  it("switches on and off, and the desktop's settings follow", async () => {
    await page.getByTestId("sysproxy-enabled").click();
    await waitFor(async () => (await enabled()) === "true", { what: "enabled" });
    assert.equal(await gs("get", GNOME, "mode"), "'manual'");
    assert.equal(await gs("get", `${GNOME}.http`, "port"), String(v.proxyPort));
    assert.match(await gs("get", GNOME, "ignore-hosts"), /\*\.corp\.test/);
    assert.match(await page.getByTestId("status-sysproxy").innerText(), /Enabled/);
    await shot(page, "sysproxy-on");
    await page.getByTestId("sysproxy-enabled").click();
    await waitFor(async () => (await enabled()) === "false", { what: "disabled" });
    assert.equal(await gs("get", GNOME, "mode"), "'none'");
  });

  it("offers to chain an existing proxy, and traffic then goes through it", async () => {
    // The desktop already points at another proxy: the test upstream answers as one.
    const upPort = new URL(up.url).port;
    await gs("set", GNOME, "mode", "manual");
    await gs("set", `${GNOME}.http`, "host", "127.0.0.1");
    await gs("set", `${GNOME}.http`, "port", upPort);
    await page.getByTestId("sysproxy-enabled").click();
    const dlg = page.getByRole("dialog").filter({ hasText: "Existing Proxy Detected" });
    await dlg.waitFor();
    assert.match(await dlg.innerText(), new RegExp(`HTTP 127\\.0\\.0\\.1:${upPort}`));
    await shot(page, "sysproxy-chain-dialog");
    // "No" changes nothing.
    await dlg.getByText("No, Don't Modify").click();
    await dlg.waitFor({ state: "detached" });
    assert.equal(await enabled(), "false");
    assert.equal(await gs("get", `${GNOME}.http`, "port"), upPort);
    await page.getByTestId("sysproxy-enabled").click();
    await dlg.getByText("Yes, Enable").click();
    await page.getByTestId("chain-card").getByText(`HTTP 127.0.0.1:${upPort}`).waitFor();
    assert.equal(await gs("get", `${GNOME}.http`, "port"), String(v.proxyPort));
    assert.equal(await curl(v.proxy, "http://chained.invalid/through-upstream"), "200");
    assert.equal(up.hits["/through-upstream"], 1);
    await shot(page, "sysproxy-chained");
    await page.getByTestId("sysproxy-enabled").click();
    await waitFor(async () => (await enabled()) === "false", { what: "disabled" });
    await page.getByTestId("chain-card").waitFor({ state: "detached" });
    assert.equal(await gs("get", `${GNOME}.http`, "port"), upPort); // the earlier proxy is back
    assert.deepEqual(g.dialogs, []);
  });
});

describe("PAC file", () => {
  let v, up;
  before(async () => {
    v = await new Vantrel({ dns: { spoofing_enabled: true, overrides: [{ hostname: "app.pac.test", ip: "127.0.0.1" }] } }).start();
    up = await upstream();
  });
  after(async () => {
    await v?.cleanup();
    await up?.close();
  });

  it("is served to a direct GET, and sends everything but loopback and the bypass list to the proxy", async () => {
    const pac = await fetchText(`http://127.0.0.1:${v.proxyPort}/proxy.pac`);
    assert.equal(pac.status, 200);
    assert.equal(pac.type, "application/x-ns-proxy-autoconfig");
    // Other direct requests are still refused.
    assert.equal((await fetchText(`http://127.0.0.1:${v.proxyPort}/other`)).status, 500);
    const ctx = { shExpMatch: (s, p) => new RegExp(`^${p.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".")}$`).test(s) };
    vm.runInNewContext(pac.body, ctx);
    const via = `PROXY 127.0.0.1:${v.proxyPort}; DIRECT`;
    for (const [host, want] of [
      ["example.com", via], ["app.pac.test", via], ["10.1.2.3", via],
      ["localhost", "DIRECT"], ["api.localhost", "DIRECT"], ["127.0.0.1", "DIRECT"], ["::1", "DIRECT"],
      ["printer.local", "DIRECT"], ["169.254.10.1", "DIRECT"], ["169.255.0.1", via],
    ]) assert.equal(ctx.FindProxyForURL(`http://${host}/`, host), want, host);
  });

  it("lets Chromium started with --proxy-pac-url reach a name through Vantrel", async () => {
    const b = await browser({ args: [`--proxy-pac-url=http://127.0.0.1:${v.proxyPort}/proxy.pac`] });
    try {
      const page = await b.ctx.newPage();
      const port = new URL(up.url).port;
      const res = await page.goto(`http://app.pac.test:${port}/via-pac`);
      assert.equal(res.status(), 200);
      assert.equal(up.hits["/via-pac"], 1);
      const caps = (await v.api("GET", "/captures")).body.data;
      assert.ok(caps.some((c) => c.url === `http://app.pac.test:${port}/via-pac`), JSON.stringify(caps.map((c) => c.url)));
    } finally {
      await b.close();
    }
  });
});

describe("certificate on the HTTPS Capture page", () => {
  let v, b, page, g, routes;
  before(async () => {
    v = new Vantrel();
    await v.start({ VANTREL_TRUST_ROOT: trustRoot(v.home) });
    routes = (await v.api("GET", "/cert/status")).status !== 404;
    b = await browser();
    page = await b.ctx.newPage();
    g = guard(page);
    await page.goto(v.url + "/");
    await page.getByTestId("status-cert").click();
    await page.getByTestId("page-ssl").waitFor();
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
  });

  it("reports a failed trust change in an alert box and keeps the page usable", async () => {
    await page.route("**/api/v1/cert/install", (r) => r.fulfill({ status: 500, json: { error: "install failed: exit status 1\noutput: refused" } }));
    await page.getByTestId("trust-button").click();
    await waitFor(() => g.dialogs.length === 1, { what: "alert" });
    assert.match(g.dialogs[0], /install failed: exit status 1/);
    // The alert comes before the button leaves its working state.
    await waitFor(async () => (await page.getByTestId("trust-button").innerText()) === "Trust CA", { what: "button says Trust CA" });
    assert.equal(await page.getByTestId("cert-badge").innerText(), "Not Trusted");
    await page.unroute("**/api/v1/cert/install");
    // Export: a cancelled dialog says nothing; a saved file names its path for a while.
    await page.route("**/api/v1/cert/export", (r) => r.fulfill({ json: { cancelled: true } }));
    await page.getByTestId("cert-export").click();
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId("cert-message").count(), 0);
    await page.unroute("**/api/v1/cert/export");
    await page.route("**/api/v1/cert/export", (r) => r.fulfill({ json: { path: "/home/u/Downloads/vantrel-ca.cer" } }));
    await page.getByTestId("cert-export").click();
    await page.getByTestId("cert-message").getByText("Certificate saved to: /home/u/Downloads/vantrel-ca.cer").waitFor();
    await page.unroute("**/api/v1/cert/export");
  });

  it("trusts the CA and removes the trust again through the system's trust store", async (t) => {
    if (!routes) return t.skip("certificate routes not in this build");
    if (!fs.existsSync("/usr/sbin/update-ca-certificates")) return t.skip("update-ca-certificates missing");
    const button = page.getByTestId("trust-button");
    await button.click();
    await page.getByTestId("cert-badge").getByText("Trusted", { exact: true }).waitFor({ timeout: 60000 });
    // The badge follows the status event, which may come before the install call answers.
    await waitFor(async () => (await button.innerText()) === "Remove trust", { timeout: 60000, what: "button says Remove trust" });
    assert.match(await page.getByTestId("status-cert").innerText(), /Trusted/);
    assert.ok(fs.existsSync(path.join(v.home, "trust-root", "usr/local/share/ca-certificates/vantrel-ca.crt")));
    assert.equal((await v.api("GET", "/cert/status")).body.trusted, true);
    await button.click();
    await page.getByTestId("cert-badge").getByText("Not Trusted").waitFor({ timeout: 60000 });
    await waitFor(async () => (await button.innerText()) === "Trust CA", { timeout: 60000, what: "button says Trust CA" });
    assert.equal((await v.api("GET", "/cert/status")).body.trusted, false);
  });

  it("resets the certificate after confirmation and reloads", async (t) => {
    if (!routes) return t.skip("certificate routes not in this build");
    const before = (await v.api("GET", "/cert/status")).body;
    g.dialogs.length = 0;
    page.removeAllListeners("dialog");
    page.on("dialog", (d) => {
      g.dialogs.push(d.message());
      void (d.type() === "confirm" ? d.accept() : d.dismiss());
    });
    const reloaded = page.waitForEvent("load");
    await page.getByTestId("cert-reset").click();
    await reloaded;
    assert.match(g.dialogs[0], /reset the CA certificate/);
    const after = (await v.api("GET", "/cert/status")).body;
    assert.notEqual(after.fingerprint, before.fingerprint);
  });
});

describe("open_screen over /mcp", () => {
  let v, b, page, Client, Transport;
  before(async () => {
    // The official SDK client, installed for the end-to-end tests.
    const req = createRequire(path.join(repo, "tests", "e2e", "package.json"));
    try {
      ({ Client } = await import(req.resolve("@modelcontextprotocol/sdk/client/index.js")));
      ({ StreamableHTTPClientTransport: Transport } = await import(req.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js")));
    } catch {
      return;
    }
    v = await new Vantrel().start();
    b = await browser();
    page = await b.ctx.newPage();
    await page.goto(v.url + "/");
    await page.getByTestId("request-tree").waitFor();
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
  });

  it("opens the settings page the tool names", async (t) => {
    if (!Client) return t.skip("tests/e2e packages not installed (scripts/setup.sh)");
    const client = new Client({ name: "vantrel-ui-test", version: "1.0.0" });
    await client.connect(new Transport(new URL(`${v.url}/mcp`)));
    try {
      const tools = (await client.listTools()).tools.map((x) => x.name);
      if (!tools.includes("open_screen")) return t.skip("open_screen is not in this build");
      // The help page's tool table is the server's list, in its order.
      await page.getByTestId("help").click();
      await page.getByTestId("help-nav-mcp-integration").click();
      const names = await page.getByTestId("mcp-tools").locator("tr td:first-child").allInnerTexts();
      assert.deepEqual(names, tools);
      const r = await client.callTool({ name: "open_screen", arguments: { screen: "dns-spoofing" } });
      assert.ok(!r.isError, JSON.stringify(r.content));
      await page.getByTestId("page-dns-spoofing").waitFor();
      await client.callTool({ name: "open_screen", arguments: { screen: "traffic" } });
      await page.getByTestId("settings-overlay").waitFor({ state: "detached" });
    } finally {
      await client.close();
    }
  });
});
