// The large-body figure both UI benchmarks take: a 5 MB JSON request body
// arrives through the proxy on an open page (the upstream echoes it, so the
// record holds it twice), the row is selected, the Request tab opened, and the
// time is taken from the Body tab's click to the first coloured key painted;
// then the body is scrolled. The page must define window.__afterPaint and
// collect long tasks in window.__long.
import { curl } from "../../tests/ui/harness.mjs";

// window.__afterPaint(): resolves with the time of a task queued after the
// next painted frame (what a user waits for after an input).
export async function installAfterPaint(page) {
  await page.evaluate(() => {
    window.__afterPaint = () =>
      new Promise((r) =>
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => r(performance.now());
          ch.port2.postMessage(0);
        }),
      );
  });
}

export async function showBigBody(page, proxy, upstreamURL, bigFile) {
  await curl(proxy, `${upstreamURL}/echo`, ["-H", "Content-Type: application/json", "--data-binary", `@${bigFile}`]);
  await page.locator("[data-testid=request-list] .row").first().click();
  await page.getByRole("tab", { name: "Request", exact: true }).click();
  await page.waitForTimeout(500); // the detail fetch of the 10 MB record lands
  await page.evaluate(() => {
    window.__shown = new Promise((r) => {
      const done = () => document.querySelector("[data-testid=request-body] .t-key") && (obs.disconnect(), window.__afterPaint().then(r), true);
      const obs = new MutationObserver(done);
      obs.observe(document.body, { childList: true, subtree: true });
    });
    window.addEventListener("click", (e) => (window.__bigClick = e.timeStamp), { once: true, capture: true });
  });
  await page.getByRole("tab", { name: "Body" }).click();
  const shown = await page.evaluate(async () =>
    Promise.race([window.__shown.then((t) => t - window.__bigClick), new Promise((r) => setTimeout(() => r(null), 30000))]));
  if (shown === null) {
    const shot = `/tmp/vantrel-big-body-${process.pid}.png`;
    await page.screenshot({ path: shot });
    throw new Error(`the large body was not shown within 30 s (screenshot ${shot})`);
  }
  // Scroll through the body: rows drawn on demand.
  for (let i = 0; i < 10; i++) {
    await page.mouse.move(900, 500);
    await page.mouse.wheel(0, 4000);
    await page.waitForTimeout(50);
  }
  const long = await page.evaluate(() => window.__long);
  return { shown, long };
}
