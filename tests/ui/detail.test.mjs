// The detail panel: every tab, the split, bodies, images from their bytes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browser, curl, guard, shot, upstream, Vantrel } from "./harness.mjs";

describe("detail panel", () => {
  let v, up, b, page, g;
  before(async () => {
    v = await new Vantrel().start();
    up = await upstream();
    b = await browser();
    page = await b.ctx.newPage();
    g = guard(page);
    await curl(v.proxy, `${up.url}/jsonp`, ["-H", "Cookie: a=1; b=two", "-H", "Authorization: Bearer secret-token"]);
    await curl(v.proxy, `${up.url}/png`);
    await curl(v.proxy, `${up.url}/search?q=1&lang=zh`, ["-H", "Content-Type: application/json", "-d", '{"query":"find me","n":1}']);
    await page.goto(v.url + "/");
  });
  after(async () => {
    await b?.close();
    await v?.cleanup();
    await up?.close();
  });
  const open = (label) => page.locator("[data-testid=request-tree] [data-kind=request] .label", { hasText: label }).click();
  const tab = (name) => page.getByTestId("detail-tabs").getByRole("tab", { name, exact: true }).click();

  it("shows the request: headers with masking, query, body", async () => {
    await page.getByText("Select a request to inspect").waitFor();
    await open("/search");
    await tab("Request");
    const headers = page.getByTestId("headers-table");
    await headers.getByText("Content-Type").waitFor();
    const row = headers.locator("tr", { hasText: "Content-Type" });
    await row.getByRole("button").click();
    assert.match(await row.innerText(), /••••••••/);
    await page.getByRole("tab", { name: "Query Parameters" }).click();
    assert.match(await page.locator(".kvtable").innerText(), /lang\s+zh/);
    await page.getByRole("tab", { name: "Body" }).click();
    assert.match(await page.getByTestId("request-body").innerText(), /"query": "find me"/);
    // Search inside the body viewer.
    await page.getByTestId("body-search").click();
    await page.getByTestId("body-search-input").fill("FIND");
    assert.equal(await page.getByTestId("body-search-count").innerText(), "1/1");
    await page.getByTestId("body-search-input").fill("nothing here");
    assert.equal(await page.getByTestId("body-search-count").innerText(), "No results");
  });

  it("shows a JSONP response pretty-printed, its cookies and raw form", async () => {
    await open("/jsonp");
    await tab("Response");
    assert.match(await page.getByTestId("response-status").innerText(), /200 OK/);
    const body = await page.getByTestId("response-body").innerText();
    assert.match(body, /"token": "abc"/);
    assert.doesNotMatch(body, /callback/);
    await page.getByRole("tab", { name: "Raw" }).click();
    assert.match(await page.getByTestId("response-raw").innerText(), /HTTP\/1\.1 200 OK/);
    await tab("Cookies");
    assert.match(await page.locator(".kvtable").innerText(), /a\s+1\s+b\s+two/);
    await page.getByRole("tab", { name: /Response \(1\)/ }).click();
    assert.match(await page.getByTestId("cookie-table").innerText(), /session\s+s1\s+—\s+\/\s+max-age=60\s+✗\s+✗/);
    await tab("Headers");
    await page.getByRole("tab", { name: /Response \(\d+\)/ }).click();
    assert.match(await page.getByTestId("headers-table").innerText(), /Set-Cookie/);
  });

  it("draws the timing waterfall and opens a second pane by dragging a tab", async () => {
    await tab("Timing");
    assert.match(await page.getByTestId("timing-total").innerText(), /^(\d+ms|<1ms|—)$/);
    await tab("Request");
    await page.getByTestId("detail-tabs").getByRole("tab", { name: "Timing" }).dragTo(page.getByTestId("split-dropzone"));
    await page.getByTestId("split-pane").getByTestId("timing").waitFor();
    assert.equal(await page.getByTestId("detail-tabs").getByRole("tab", { selected: true }).innerText(), "Request");
    await shot(page, "detail-split");
    await page.getByTestId("close-split").click();
    await page.getByTestId("split-dropzone").waitFor();
  });

  it("shows an image from its captured bytes, not from a new request", async () => {
    const hits = up.hits["/png"];
    await open("/png");
    await tab("Response");
    const img = page.getByTestId("response-image");
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=response-image]")?.complete);
    assert.equal(await img.evaluate((el) => el.naturalWidth), 1);
    assert.equal(up.hits["/png"], hits, "the upstream was not asked again");
  });

  it("composes from the page; a server without CORS refuses it", async () => {
    await open("/search");
    await tab("Compose");
    assert.equal(await page.getByTestId("compose-method").inputValue(), "POST");
    assert.match(await page.getByTestId("compose-url").inputValue(), /\/search\?q=1&lang=zh$/);
    await page.getByTestId("compose-send").click();
    assert.match(await page.getByTestId("compose-preview").innerText(), /^Error: /);
    assert.equal(await g.pwned(), undefined);
  });

  it("works without its workers: live records, lists and bodies on the page's thread", async () => {
    const p2 = await b.ctx.newPage();
    try {
      // Both worker scripts refused, as a web view that cannot run them would.
      await p2.route(/\/assets\/[^/]*worker[^/]*\.js$/, (r) => r.fulfill({ status: 404, body: "" }));
      await p2.goto(v.url + "/");
      await p2.locator("[data-testid=request-tree] [data-kind=request] .label", { hasText: "/jsonp" }).waitFor();
      await curl(v.proxy, `${up.url}/live-without-worker`);
      await p2.locator("[data-testid=request-tree] [data-kind=request] .label", { hasText: "/live-without-worker" }).click();
      await p2.getByTestId("detail-tabs").getByRole("tab", { name: "Response", exact: true }).click();
      await p2.getByTestId("response-body").getByText('"/live-without-worker"').waitFor();
      // An HTML body would be coloured in the worker: shown uncoloured instead of "Loading..." for ever.
      await curl(v.proxy, `${up.url}/hostile`);
      await p2.locator("[data-testid=request-tree] [data-kind=request] .label", { hasText: "/hostile" }).click();
      await p2.getByTestId("response-body").getByText("<html>", { exact: false }).waitFor();
      assert.equal(await p2.evaluate(() => window.__pwned), undefined);
    } finally {
      await p2.close();
    }
  });
  it("lists trailer fields (HTTP/2, gRPC) under the response headers, and none when the record has none", async () => {
    // The record as the API gives it for an h2 answer with trailers, in a list
    // or alone (the page is loaded again, so it reads both).
    const one = /\/api\/v1\/captures(\/[^/?]+)?(\?.*)?$/;
    const withTrailers = async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      for (const rec of Array.isArray(body.data) ? body.data : [body])
        if (rec.path === "/jsonp") rec.response_trailers = { "Grpc-Status": ["0"], "Grpc-Message": ["ok"] };
      await route.fulfill({ response: res, json: body });
    };
    await b.ctx.route(one, withTrailers);
    try {
      await page.reload();
      await open("/png");
      await open("/jsonp");
      await tab("Headers");
      await page.getByRole("tab", { name: /^Response \(\d+\)$/ }).click();
      assert.match(await page.getByTestId("trailers-table").innerText(), /Grpc-Status\s+0\s+Grpc-Message\s+ok/);
      await shot(page, "detail-trailers");
      await tab("Response");
      await page.locator(".pane").getByRole("tab", { name: "Headers", exact: true }).click();
      await page.getByTestId("trailers-table").waitFor();
      await open("/png");
      await page.getByTestId("headers-table").waitFor();
      assert.equal(await page.getByTestId("trailers-table").count(), 0);
    } finally {
      await b.ctx.unroute(one, withTrailers);
    }
  });
});
