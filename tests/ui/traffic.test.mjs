// The traffic view against the real binary: live arrival, filters, menus,
// favorites across reloads, export, hostile captures and an API restart.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { browser, curl, guard, shot, upstream, Vantrel, waitFor } from "./harness.mjs";

describe("traffic view", () => {
  let v, up, b, page, g;
  before(async () => {
    v = await new Vantrel().start();
    up = await upstream();
    b = await browser();
    await b.ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: v.url });
    page = await b.ctx.newPage();
    g = guard(page);
    await page.goto(v.url + "/");
    await page.getByTestId("request-tree").waitFor();
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
    await up?.close();
  });

  // A pinned host's rows show twice (Favorites, then under the client): the last is the client's.
  const treeRow = (label) => page.locator(`[data-testid=request-tree] [data-kind=request] .label`, { hasText: label }).last();

  it("shows captures live in the tree and the list", async () => {
    // The upstream takes its time, so each curl is still running when Vantrel looks for the
    // process behind the connection (the exchange does not wait for that look-up).
    await curl(v.proxy, `${up.url}/api/users?id=1&delay_ms=300`);
    await curl(v.proxy, `${up.url}/status?code=404&delay_ms=300`, ["-X", "POST", "-d", "a=1"]);
    await curl(v.proxy, `${up.url}/items/7?delay_ms=300`, ["-X", "DELETE"]);
    await curl(v.proxy, `${up.url}/jsonp?delay_ms=300`, ["-A", "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"]);
    await treeRow("/api/users").waitFor();
    await treeRow("/jsonp").waitFor();
    // curl is found as the local process that sent them, whatever its User-Agent says. On a
    // loaded machine the process may be named after the record was shown: it then moves.
    const sections = () => page.locator("[data-testid=request-tree] [data-kind=section] .label").allInnerTexts();
    await waitFor(async () => (await sections()).join() === "APPS", { what: "every capture under Apps" })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await sections())}`));
    assert.equal(await page.locator("[data-testid=request-tree] [data-kind=client] .label").innerText(), "curl");
    await page.getByTestId("mode-list").click();
    const list = page.getByTestId("request-list");
    await list.locator(".row").first().waitFor();
    assert.equal(await list.locator(".row").count(), 4);
    assert.match(await list.locator(".row").first().innerText(), /1\s+GET\s+200\s+127\.0\.0\.1:\d+\s*\/api\/users/);
    assert.match(await page.getByTestId("status-requests").innerText(), /Requests: 4/);
    await shot(page, "traffic-list");
    await page.getByTestId("mode-tree").click();
  });

  it("filters by chips and searches bodies", async () => {
    await page.getByTestId("mode-list").click();
    const rows = page.locator("[data-testid=request-list] .row");
    await page.getByTestId("chip-DEL").click();
    await waitFor(async () => (await rows.count()) === 1, { what: "DEL chip" });
    assert.match(await rows.first().innerText(), /DEL/);
    await page.getByTestId("chip-ALL").click();
    await page.getByTestId("chip-4xx").click();
    await waitFor(async () => (await rows.count()) === 1, { what: "4xx chip" });
    assert.match(await rows.first().innerText(), /404/);
    await page.getByTestId("chip-All").click();
    await page.getByTestId("search").fill("token"); // only in the jsonp response body
    await waitFor(async () => (await rows.count()) === 1, { what: "body search" });
    assert.match(await rows.first().innerText(), /jsonp/);
    await page.getByTestId("search").fill("");
    await waitFor(async () => (await rows.count()) === 4, { what: "cleared search" });
    await page.getByTestId("mode-tree").click();
  });

  it("copies a cURL command that a shell reads back as the captured request", async () => {
    await curl(v.proxy, `${up.url}/quote`, ["-X", "POST", "-H", "X-Note: it's here", "-d", "say 'hi'; rm -rf /tmp/nothing"]);
    await treeRow("/quote").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Copy as cURL" }).click();
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(text, /^curl -X POST 'http:\/\/127\.0\.0\.1:\d+\/quote'/);
    assert.ok(text.includes(`-H 'X-Note: it'\\''s here'`), text);
    assert.ok(text.includes(`-d 'say '\\''hi'\\''; rm -rf /tmp/nothing'`), text);
  });

  it("replays from the menu and the detail panel", async () => {
    const before = up.hits["/api/users"];
    await treeRow("/api/users").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Repeat Request" }).click();
    await waitFor(() => up.hits["/api/users"] === before + 1, { what: "menu replay" });
    await treeRow("/api/users").click();
    await page.getByTestId("detail-send").click();
    await waitFor(() => up.hits["/api/users"] === before + 2, { what: "send replay" });
    // Repeat Advanced: three runs 300 ms apart.
    await treeRow("/api/users").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Repeat Advanced..." }).click();
    await page.getByTestId("repeat-iterations").fill("3");
    await page.getByTestId("repeat-delay").fill("300");
    const t0 = Date.now();
    await page.getByTestId("repeat-execute").click();
    await page.getByTestId("repeat-dialog").waitFor({ state: "detached" });
    assert.equal(up.hits["/api/users"], before + 5);
    assert.ok(Date.now() - t0 >= 600, "two delays between three replays");
  });

  it("keeps pinned hosts and saved requests across a reload", async () => {
    const host = page.locator("[data-testid=request-tree] [data-kind=host]").first();
    await host.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Pin Domain" }).click();
    await treeRow("/jsonp").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Save Request" }).click();
    await waitFor(async () => (await v.api("GET", "/saved-requests")).body.data?.length === 1, { what: "saved" });
    await page.reload();
    await page.locator("[data-testid=request-tree] .row.section", { hasText: "Favorites" }).waitFor();
    await page.locator("[data-testid=request-tree] [data-kind=sub]", { hasText: "Pinned" }).waitFor();
    await page.locator("[data-testid=request-tree] [data-kind=saved]").waitFor();
    await shot(page, "traffic-favorites");
  });

  it("after a reload lists the records first and searches, shows and copies their bodies", async () => {
    // The newest page comes without bodies; they follow in the background.
    await page.reload();
    await page.getByTestId("mode-list").click();
    const rows = page.locator("[data-testid=request-list] .row");
    await page.getByTestId("search").fill("token"); // only in the jsonp response body
    await waitFor(async () => (await rows.count()) === 1, { what: "body search after a reload" });
    assert.match(await rows.first().innerText(), /jsonp/);
    await page.getByTestId("search").fill("");
    await page.getByTestId("mode-tree").click();
    await treeRow("/quote").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Copy as cURL" }).click();
    assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes(`-d 'say '\\''hi'\\''; rm -rf /tmp/nothing'`));
    await treeRow("/quote").click();
    await page.getByRole("tab", { name: "Request", exact: true }).click();
    await page.getByRole("tab", { name: "Body" }).click();
    await page.getByTestId("request-body").getByText("rm -rf /tmp/nothing").waitFor();
  });

  it("exports the filtered captures as a file", async () => {
    await page.getByTestId("search").fill("api/users");
    await page.waitForTimeout(300);
    await treeRow("/api/users").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Export..." }).click();
    await page.getByTestId("export-filtered").click();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("export-run").click()]);
    assert.equal(download.suggestedFilename(), "export.har");
    const har = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
    assert.ok(har.log.entries.length >= 1);
    assert.ok(har.log.entries.every((e) => e.request.url.includes("/api/users")), "only the filtered records");
    await page.getByTestId("search").fill("");
  });

  it("shows hostile captures as text and runs none of them", async () => {
    await curl(v.proxy, `${up.url}/hostile`, ["-H", `X-Attack: <img src=x onerror="window.__pwned=6">`, "-H", `Cookie: a=<script>window.__pwned=7</script>`]);
    await curl(v.proxy, `${up.url}/%3Cscript%3Ewindow.__pwned=8%3C/script%3E?q=%3Cimg%20src=x%20onerror=alert(9)%3E`);
    // Both rows in place first: the second arriving after the click would shift the tree under it.
    await treeRow("script").waitFor();
    await treeRow("/hostile").click();
    for (const tab of ["Request", "Response", "Headers", "Cookies", "Timing", "Compose"]) {
      await page.getByTestId("detail-tabs").getByRole("tab", { name: tab }).click();
      await page.waitForTimeout(150);
    }
    await page.getByTestId("detail-tabs").getByRole("tab", { name: "Cookies" }).click();
    await page.getByRole("tab", { name: /Response \(/ }).click();
    await waitFor(async () => /<img src=x onerror=/.test(await page.getByTestId("cookie-table").innerText()), {
      what: "the hostile cookie shown as text",
    });
    await page.getByTestId("detail-tabs").getByRole("tab", { name: "Response" }).click();
    await page.getByTestId("response-body").waitFor();
    assert.match(await page.getByTestId("response-body").innerText(), /<script>window.__pwned=5<\/script>/);
    await page.getByRole("tab", { name: "Raw" }).click();
    await page.getByRole("tab", { name: "Headers" }).last().click();
    await treeRow("script").click();
    await page.getByTestId("detail-tabs").getByRole("tab", { name: "Request" }).click();
    await page.getByRole("tab", { name: "Query Parameters" }).click();
    await page.waitForTimeout(300);
    assert.equal(await g.pwned(), undefined);
    assert.deepEqual(g.dialogs, []);
    await shot(page, "traffic-hostile");
  });

  it("keeps its list through an API restart and receives new records after it", async () => {
    const count = await page.locator("[data-testid=request-tree] [data-kind=request]").count();
    await v.stop();
    await page.getByTestId("status-offline").waitFor();
    await v.start();
    await curl(v.proxy, `${up.url}/after-restart`);
    await treeRow("/after-restart").waitFor({ timeout: 15000 });
    assert.ok((await page.locator("[data-testid=request-tree] [data-kind=request]").count()) > count);
    await page.getByTestId("status-offline").waitFor({ state: "detached" });
  });

  it("opens the list at its end, keeps new rows in view there and holds any other position", async () => {
    const count = async () => Number((await page.getByTestId("status-requests").innerText()).match(/\d+/)[0]);
    const before = await count();
    await curl(v.proxy, `${up.url}/many/[1-80]`); // more rows than the panel shows
    await waitFor(async () => (await count()) === before + 80, { what: "80 more captures" });
    await page.reload();
    await page.getByTestId("mode-list").click();
    const list = page.getByTestId("request-list");
    const view = () => list.evaluate((el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight }));
    const newest = (path) => list.locator(".row", { hasText: path });
    await newest("/many/80").waitFor();
    let at = await view();
    assert.ok(at.end > 0 && Math.abs(at.top - at.end) <= 1, `opened at the end: ${JSON.stringify(at)}`);
    assert.equal(await newest("/many/1").count(), 0, "the first rows of the page are not drawn");
    await shot(page, "traffic-list-end");

    await curl(v.proxy, `${up.url}/tail-1`);
    await newest("/tail-1").waitFor();
    await waitFor(async () => ((at = await view()), Math.abs(at.top - at.end) <= 1), { what: "still at the end" });

    await list.evaluate((el) => (el.scrollTop = 0));
    await newest("/many/1").first().waitFor();
    await curl(v.proxy, `${up.url}/tail-2`);
    await waitFor(async () => (await count()) === before + 82, { what: "the second new capture" });
    await page.waitForTimeout(300); // a frame or more for the batch to land
    assert.equal((await view()).top, 0, "a position away from the end holds");
    await page.getByTestId("mode-tree").click();
  });
});
