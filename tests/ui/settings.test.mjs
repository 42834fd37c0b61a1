// The settings overlay against the real binary: every configuration page's
// change reaches config.json and survives a reload, changes made elsewhere
// are not undone, fields wait for valid input and a pause in typing, rules
// and their dialogs, the SSL lists, and "navigate" events.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { browser, curl, guard, shot, upstream, Vantrel, waitFor } from "./harness.mjs";

describe("settings", () => {
  let v, up, b, page, g;
  const puts = []; // bodies of PUT /config, in order
  const sslPuts = [];
  before(async () => {
    v = await new Vantrel().start();
    up = await upstream();
    b = await browser();
    page = await b.ctx.newPage();
    g = guard(page);
    page.on("request", (r) => {
      if (r.method() === "PUT" && r.url().endsWith("/api/v1/config")) puts.push(JSON.parse(r.postData()));
      if (r.method() === "PUT" && r.url().endsWith("/api/v1/ssl/hosts")) sslPuts.push(JSON.parse(r.postData()));
    });
    await page.goto(v.url + "/");
    await page.getByTestId("request-tree").waitFor();
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
    await up?.close();
  });

  const file = () => JSON.parse(fs.readFileSync(path.join(v.home, ".vantrel", "config.json"), "utf8"));
  const open = async (id) => {
    if (!(await page.getByTestId("settings-overlay").count())) await page.getByTestId("settings").click();
    if (!(await page.getByTestId(`nav-${id}`).count())) await page.getByTestId("nav-advanced").click();
    await page.getByTestId(`nav-${id}`).click();
    await page.getByTestId(`page-${id}`).waitFor();
  };
  const reopen = async (id) => {
    await page.reload();
    await page.getByTestId("request-tree").waitFor();
    await open(id);
  };
  const settled = (what, fn) => waitFor(fn, { what, timeout: 5000 });

  it("Recording: shows 10 and 50 MB, stores 20 MB as bytes, keeps it over a reload", async () => {
    await open("recording");
    const req = page.getByTestId("rec-max_request_body");
    assert.equal(await req.inputValue(), "10");
    assert.equal(await page.getByTestId("rec-max_response_body").inputValue(), "50");
    puts.length = 0;
    await req.fill("20");
    await settled("saved 20 MB", () => file().recording.max_request_body === 20971520);
    await settled("the page's PUT seen", () => puts.length > 0); // events reach the test after the file changes
    assert.deepEqual(puts, [{ recording: { max_request_body: 20971520 } }]);
    await page.getByTestId("rec-auto-start").click();
    await settled("auto_start off", () => file().recording.auto_start === false);
    // Out of range: kept on screen with a hint, nothing sent.
    puts.length = 0;
    await req.fill("501");
    await page.getByTestId("rec-max_request_body-hint").waitFor();
    await page.waitForTimeout(700);
    assert.deepEqual(puts, []);
    await reopen("recording");
    assert.equal(await page.getByTestId("rec-max_request_body").inputValue(), "20");
    assert.equal(await page.getByTestId("rec-auto-start").getAttribute("aria-checked"), "false");
  });

  it("Access Control: mode, ranges and limits reach config.json; typing 8080 sends one save", async () => {
    await open("access-control");
    await page.getByTestId("access-mode").getByText("Allow Listed Only").click();
    await page.getByTestId("ip-add-a").fill("10.0.0.1");
    await page.getByTestId("ip-add-b").fill("10.0.0.300");
    await page.getByTestId("ip-add-add").click();
    await page.getByText("A valid IPv4 or IPv6 address").waitFor();
    await page.getByTestId("ip-add-b").fill("10.0.0.255");
    await page.getByTestId("ip-add-b").press("Enter");
    await page.getByTestId("rate-enabled").click();
    await settled("mode and range", () => {
      const a = file().access_control;
      return a.mode === "allow-listed" && a.ip_ranges.length === 1 && a.rate_limit.enabled;
    });
    assert.deepEqual(file().access_control.ip_ranges, [{ from: "10.0.0.1", to: "10.0.0.255", description: "" }]);
    puts.length = 0;
    const perMinute = page.getByTestId("rate-per-minute");
    await perMinute.fill("");
    await perMinute.pressSequentially("8080", { delay: 60 });
    await settled("8080 saved", () => file().access_control.rate_limit.max_requests_per_minute === 8080);
    await page.waitForTimeout(600);
    await settled("the page's PUT seen", () => puts.length > 0); // events reach the test after the file changes
    assert.deepEqual(puts, [{ access_control: { rate_limit: { max_requests_per_minute: 8080 } } }]);
    // The proxy follows: 127.0.0.1 is not in the allowed range.
    assert.equal(await curl(v.proxy, `${up.url}/acl`), "403");
    await reopen("access-control");
    assert.equal(await page.getByTestId("rate-per-minute").inputValue(), "8080");
    assert.match(await page.getByTestId("ip-ranges").innerText(), /10\.0\.0\.1\s+10\.0\.0\.255\s+—/);
    await page.getByTestId("access-mode").getByText("Allow All").click();
    await settled("allow-all", () => file().access_control.mode === "allow-all");
    await page.getByTestId("ip-ranges").waitFor({ state: "detached" });
    assert.equal(await curl(v.proxy, `${up.url}/acl`), "200");
  });

  it("DNS: an override added elsewhere while the page is open is kept by the next edit", async () => {
    await open("dns-spoofing");
    await page.getByTestId("dns-add-a").fill("api.local.test");
    await page.getByTestId("dns-add-b").fill("127.0.0.1");
    await page.getByTestId("dns-add-add").click();
    await settled("override", () => file().dns.overrides.length === 1);
    // As an MCP tool would: another override and another section, behind the page's back.
    const cfg = (await v.api("GET", "/config")).body;
    await v.api("PUT", "/config", { dns: { overrides: [...cfg.dns.overrides, { hostname: "mcp.test", ip: "10.1.1.1" }] }, recording: { auto_start: true } });
    await page.getByTestId("dns-spoofing").click();
    await page.getByTestId("dns-add-a").fill("b.test");
    await page.getByTestId("dns-add-b").fill("::1");
    await page.getByTestId("dns-add-b").press("Enter");
    await settled("second override", () => file().dns.overrides.length === 3);
    const f = file();
    assert.equal(f.dns.spoofing_enabled, true);
    assert.deepEqual(f.dns.overrides.map((o) => o.hostname), ["api.local.test", "mcp.test", "b.test"]);
    assert.equal(f.recording.auto_start, true);
    // Custom DNS: "8." is never sent; a valid server is.
    await page.getByTestId("dns-custom").click();
    await settled("custom on", () => file().dns.custom_enabled === true);
    puts.length = 0;
    await page.getByTestId("dns-primary").pressSequentially("8.", { delay: 30 });
    await page.getByTestId("dns-primary-hint").waitFor();
    await page.waitForTimeout(600);
    assert.deepEqual(puts, []);
    await page.getByTestId("dns-primary").pressSequentially("8.8.8", { delay: 30 });
    await page.getByTestId("dns-primary").blur();
    await settled("primary", () => file().dns.primary === "8.8.8.8");
    await settled("the page's PUT seen", () => puts.length > 0); // events reach the test after the file changes
    assert.deepEqual(puts, [{ dns: { primary: "8.8.8.8" } }]);
    // Removing takes the entry out of the list as the server holds it.
    await page.getByTestId("dns-overrides").locator("tr", { hasText: "mcp.test" }).getByRole("button").click();
    await settled("removed", () => file().dns.overrides.length === 2);
    await reopen("dns-spoofing");
    assert.match(await page.getByTestId("dns-overrides").innerText(), /api\.local\.test[\s\S]*b\.test/);
    assert.equal(await page.getByTestId("dns-primary").inputValue(), "8.8.8.8");
  });

  it("Proxy Port: refuses out-of-range ports, saves, and says the new port waits for the next start", async () => {
    await open("proxy");
    const port = page.getByTestId("proxy-port");
    await port.fill("80");
    assert.equal(await page.getByTestId("proxy-save").isDisabled(), true);
    await page.getByText("A port from 1,024 to 65,535").waitFor();
    const next = v.proxyPort === 65000 ? 65001 : 65000;
    await port.fill(String(next));
    await page.getByTestId("proxy-save").click();
    await page.getByTestId("proxy-save").getByText("Saved").waitFor();
    assert.equal(file().proxy_port, next);
    assert.match(await page.getByTestId("proxy-port-note").innerText(), new RegExp(`${v.proxyPort}.*${next}`));
    assert.equal(await curl(v.proxy, `${up.url}/still-here`), "200"); // the running proxy keeps its port
    await page.getByTestId("proxy-save").getByText("Save Changes").waitFor({ timeout: 4000 });
    await reopen("proxy");
    assert.equal(await port.inputValue(), String(next));
    await page.getByTestId("proxy-port-note").waitFor();
    await port.fill(String(v.proxyPort));
    await page.getByTestId("proxy-save").click();
    await settled("port back", () => file().proxy_port === v.proxyPort);
    await page.getByTestId("proxy-port-note").waitFor({ state: "detached" });
  });

  it("HTTPS Capture: host lists round trip with the smart pattern, the switch follows the include list", async () => {
    await v.api("POST", "/ssl/enable-host", { host: " API.Example.com " });
    await open("ssl");
    const include = page.getByTestId("ssl-include");
    await include.getByText("*.example.com").waitFor();
    sslPuts.length = 0;
    for (let i = 0; i < 2; i++) {
      await page.getByTestId("ssl-include-input").fill("*.example.org");
      await page.getByTestId("ssl-include-add").click();
    }
    await include.getByText("*.example.org").waitFor();
    await page.waitForTimeout(300);
    assert.equal(sslPuts.length, 1);
    assert.deepEqual(sslPuts[0], { include_hosts: ["*.example.com", "*.example.org"], exclude_hosts: [] });
    await page.getByTestId("ssl-exclude-input").fill(" pay.example.com ");
    await page.getByTestId("ssl-exclude-input").press("Enter");
    await settled("exclude", () => file().ssl.exclude_hosts?.[0] === "pay.example.com");
    for (const h of ["*.example.com", "*.example.org"]) await include.locator("li", { hasText: h }).getByRole("button").click();
    await settled("include empty", () => (file().ssl.include_hosts ?? []).length === 0);
    assert.equal(file().ssl.enabled, false);
    await settled("switch off", async () => (await page.getByTestId("ssl-enabled").getAttribute("aria-checked")) === "false");
    assert.match(await page.getByTestId("status-ssl").innerText(), /Disabled/);
    // The switch itself: PUT /config with only ssl.enabled.
    puts.length = 0;
    await page.getByTestId("ssl-enabled").click();
    await settled("ssl on", () => file().ssl.enabled === true);
    await settled("the page's PUT seen", () => puts.length > 0); // events reach the test after the file changes
    assert.deepEqual(puts, [{ ssl: { enabled: true } }]);
    await reopen("ssl");
    assert.equal(await page.getByTestId("ssl-enabled").getAttribute("aria-checked"), "true");
    assert.match(await page.getByTestId("ssl-exclude").innerText(), /pay\.example\.com/);
    // An SSL host change restarts the proxy, which can leave it stopped (a known race); start it again.
    if (!(await v.api("GET", "/proxy/status")).body.running) await v.api("POST", "/proxy/start");
  });

  it("Privacy: the switch sends only telemetry_enabled", async () => {
    await open("privacy");
    puts.length = 0;
    await page.getByTestId("telemetry").click();
    await settled("telemetry off", () => file().telemetry_enabled === false);
    await settled("the page's PUT seen", () => puts.length > 0); // events reach the test after the file changes
    assert.deepEqual(puts, [{ telemetry_enabled: false }]);
    await reopen("privacy");
    await settled("shown off", async () => (await page.getByTestId("telemetry").getAttribute("aria-checked")) === "false");
    await page.getByTestId("telemetry").click();
    await settled("telemetry on", () => file().telemetry_enabled === true);
  });

  it("Appearance: the recording dot blinks by a timer, not a CSS animation, follows its switch over a reload, and stops for reduced motion", async () => {
    const record = page.getByTestId("record");
    const sw = page.getByTestId("animate-recording");
    const blinking = () => record.evaluate((b) => b.classList.contains("blink"));
    const shows = (want) => settled(`blinking ${want}`, async () => (await blinking()) === want && (want || !(await record.evaluate((b) => b.hasAttribute("data-dim")))));
    // The dot's colour changes while the button's stays; nothing on the page runs a CSS animation.
    const dims = () =>
      settled("the dot dims", () =>
        record.evaluate((b) => b.hasAttribute("data-dim") && getComputedStyle(b.querySelector(".icon")).color !== getComputedStyle(b).color && document.getAnimations().length === 0),
      );
    await settled("recording", async () => /\bon\b/.test(await record.getAttribute("class")));
    await open("appearance");
    assert.equal(await sw.getAttribute("aria-checked"), "true");
    await shows(true);
    await dims();
    await sw.click();
    await shows(false);
    await reopen("appearance");
    assert.equal(await sw.getAttribute("aria-checked"), "false");
    await shows(false);
    await sw.click();
    await shows(true);
    await dims();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await shows(false);
    await page.emulateMedia({ reducedMotion: null });
    await shows(true);
  });

  it("Rules: map remote edit keeps its id, a refused save keeps the old rule", async () => {
    await open("rules");
    await page.getByTestId("rules-empty").waitFor();
    await page.getByTestId("rule-new").click();
    const dlg = page.getByTestId("map-remote-dialog");
    assert.equal(await dlg.getByTestId("rule-save").isDisabled(), true); // no From host yet
    await dlg.getByTestId("mr-from-host").fill("api.example.com");
    await dlg.getByTestId("mr-to-port").fill("99999");
    assert.equal(await dlg.getByTestId("rule-save").isDisabled(), true);
    await dlg.getByTestId("mr-to-port").fill("");
    await dlg.getByTestId("rule-save").click();
    await dlg.waitFor({ state: "detached" });
    const [made] = (await v.api("GET", "/rules/map-remote")).body;
    assert.match(made.id, /^mr-\d{13}$/);
    assert.equal(made.to_port, undefined);
    assert.equal(made.enabled, true);
    const row = page.locator(`[data-rule-id="${made.id}"]`);
    assert.match(await row.innerText(), /https:\/\/api\.example\.com\/\*\s+http:\/\/localhost\/\*/);

    await row.getByTestId("rule-edit").click();
    await dlg.getByText("Edit rule").waitFor();
    await dlg.getByTestId("mr-to-port").fill("4000");
    await dlg.getByTestId("rule-save").click();
    await dlg.waitFor({ state: "detached" });
    let rules = (await v.api("GET", "/rules/map-remote")).body;
    assert.deepEqual(rules.map((r) => [r.id, r.to_port, r.enabled]), [[made.id, 4000, true]]);

    // The server refuses the next edit: the dialog stays open with its values, the rule is untouched.
    await page.route(`**/api/v1/rules/map-remote/${made.id}`, (r) => r.request().method() === "PUT" ? r.fulfill({ status: 500, json: { error: "disk full" } }) : r.continue());
    await row.getByTestId("rule-edit").click();
    await dlg.getByTestId("mr-to-host").fill("elsewhere");
    await dlg.getByTestId("rule-save").click();
    await dlg.getByTestId("rule-error").getByText("disk full").waitFor();
    assert.equal(await dlg.getByTestId("mr-to-host").inputValue(), "elsewhere");
    rules = (await v.api("GET", "/rules/map-remote")).body;
    assert.deepEqual(rules.map((r) => [r.id, r.to_host]), [[made.id, "localhost"]]);
    await page.keyboard.press("Escape");
    await page.unroute(`**/api/v1/rules/map-remote/${made.id}`);

    // The row switch: PUT at once; a refused one flips back.
    await row.getByTestId("rule-enabled").click();
    await settled("disabled", async () => (await v.api("GET", "/rules/map-remote")).body[0].enabled === false);
    await page.route(`**/api/v1/rules/map-remote/*`, (r) => r.fulfill({ status: 500, json: { error: "no" } }));
    await row.getByTestId("rule-enabled").click();
    await settled("reverted", async () => (await row.getByTestId("rule-enabled").getAttribute("aria-checked")) === "false");
    await page.unroute(`**/api/v1/rules/map-remote/*`);
    await row.getByTestId("rule-delete").click();
    await page.getByTestId("rules-empty").waitFor();
    assert.deepEqual((await v.api("GET", "/rules/map-remote")).body, []);
  });

  it("Rules: a breakpoint without methods stores all five and reopens with Any; rewrite drops nameless rows; throttle shows ms", async () => {
    await open("rules");
    await page.getByTestId("rule-tab-breakpoint").click();
    await page.getByTestId("rule-new").click();
    let dlg = page.getByTestId("breakpoint-dialog");
    await dlg.getByTestId("bp-pattern").fill("*/api/users*");
    await dlg.getByTestId("rule-save").click();
    await dlg.waitFor({ state: "detached" });
    const [bp] = (await v.api("GET", "/rules/breakpoint")).body;
    assert.deepEqual(bp.methods, ["GET", "POST", "PUT", "DELETE", "PATCH"]);
    assert.match(bp.id, /^bp-\d+$/);
    assert.match(await page.getByTestId("rules-table").innerText(), /GET, POST, PUT, DELETE, PATCH\s+Request/);
    await page.getByTestId("rule-edit").click();
    assert.equal(await dlg.getByTestId("bp-methods").getByText("Any").getAttribute("aria-pressed"), "true");
    await page.keyboard.press("Escape");

    await page.getByTestId("rule-tab-rewrite").click();
    await page.getByTestId("rule-new").click();
    dlg = page.getByTestId("rewrite-dialog");
    await dlg.getByTestId("rw-header").fill("X-Debug");
    await dlg.getByTestId("rw-value").fill("1");
    await dlg.getByTestId("rw-add-action").click();
    assert.equal(await dlg.getByTestId("rw-action").count(), 2);
    await dlg.getByTestId("rule-save").click();
    await dlg.waitFor({ state: "detached" });
    const [rw] = (await v.api("GET", "/rules/rewrite")).body;
    assert.deepEqual(rw.actions, [{ type: "modify_header", where: "request", header: "X-Debug", value: "1" }]);

    await v.api("POST", "/rules/throttle", { id: "slow", url_pattern: "*", delay: 2_000_000_000, enabled: true });
    await page.getByTestId("rule-tab-throttle").click();
    await page.getByTestId("rules-table").getByText("2000 ms").waitFor();
    assert.match(await page.getByTestId("rules-table").innerText(), /\*\s+2000 ms/);
    assert.equal(await page.getByTestId("rule-new").isDisabled(), true);
    await shot(page, "settings-rules-throttle");
  });

  it("Rules: map local from the traffic menu, prefilled with the URL", async () => {
    await page.keyboard.press("Escape");
    assert.equal(await curl(v.proxy, `${up.url}/data/users.json`), "200");
    await page.getByTestId("mode-list").click();
    await page.locator("[data-testid=request-list] .row", { hasText: "/data/users.json" }).click({ button: "right" });
    await page.getByText("Map Local...").click();
    const dlg = page.getByTestId("map-local-dialog");
    assert.equal(await dlg.getByTestId("ml-pattern").inputValue(), `${up.url}/data/users.json`);
    assert.equal(await dlg.getByTestId("rule-save").isDisabled(), true);
    await dlg.getByTestId("ml-path").fill("/tmp/users.json");
    await dlg.getByTestId("rule-save").click();
    await dlg.waitFor({ state: "detached" });
    const [ml] = (await v.api("GET", "/rules/map-local")).body;
    assert.match(ml.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(ml.local_path, "/tmp/users.json");
  });

  it("opens pages named by navigate events and other screens; other names change nothing", async () => {
    // The socket lives in the page's live worker: a frame handed to it there
    // takes the path of one the server sent.
    const live = page.workers().find((w) => /live\.worker/.test(w.url()));
    assert.ok(live, "live worker running");
    const nav = (screen) => live.evaluate((text) => self.onmessage({ data: { type: "frame", text } }), JSON.stringify({ type: "navigate", data: { screen } }));
    await nav("breakpoints");
    await page.getByTestId("page-rules").waitFor();
    assert.equal(await page.getByTestId("rule-tab-breakpoint").getAttribute("aria-selected"), "true");
    await nav("dns-spoofing");
    await page.getByTestId("page-dns-spoofing").waitFor();
    assert.equal(await page.getByTestId("nav-advanced").getAttribute("aria-expanded"), "true");
    await nav("help");
    await page.getByTestId("help-getting-started").waitFor();
    await nav("no-such-screen");
    await page.waitForTimeout(200);
    await page.getByTestId("help-getting-started").waitFor();
    await nav("traffic");
    await page.getByTestId("help-overlay").waitFor({ state: "detached" });
    // The status bar opens the SSL page; Escape closes.
    await page.getByTestId("status-cert").click();
    await page.getByTestId("page-ssl").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("settings-overlay").waitFor({ state: "detached" });
    // Backdrop click closes too.
    await page.getByTestId("settings").click();
    await page.mouse.click(5, 400);
    await page.getByTestId("settings-overlay").waitFor({ state: "detached" });
    assert.deepEqual(g.dialogs, []);
  });
});
