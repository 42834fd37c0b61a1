// Runs the built vantrel binary headless with its own HOME and free ports, a
// local upstream, curl through the proxy, and Debian's Chromium through
// playwright-core (from frontend/node_modules).
import { execFile, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
const require = createRequire(path.join(repo, "frontend", "package.json"));
export const { chromium } = require("playwright-core");

export const BIN = process.env.VANTREL_BIN || path.join(repo, "build/default/src/app/vantrel");
export const SHOTS = process.env.VANTREL_SCREENSHOT_DIR || path.join(repo, "build/ui-screenshots");
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

export async function freePorts(n) {
  const servers = [];
  for (let i = 0; i < n; i++) {
    const s = net.createServer();
    await new Promise((r) => s.listen(0, "0.0.0.0", r));
    servers.push(s);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return ports;
}

export async function waitFor(fn, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// One vantrel process. start() again after stop() reuses HOME and ports.
export class Vantrel {
  constructor(config = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-ui-"));
    this.config = config;
    this.proc = null;
  }
  async start(env = {}) {
    if (!this.proxyPort) {
      [this.proxyPort, this.apiPort] = await freePorts(2);
      const dir = path.join(this.home, ".vantrel");
      fs.mkdirSync(dir, { recursive: true });
      const cfg = { proxy_port: this.proxyPort, api_port: this.apiPort, recording: { auto_start: true }, ...this.config };
      fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(cfg, null, 2));
    }
    const dropped = ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LOG_LEVEL"];
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/_proxy$/i.test(k) && !dropped.includes(k)));
    this.proc = spawn(BIN, [], { env: { ...clean, ...this.desktopEnv(), HOME: this.home, VANTREL_HEADLESS: "1", ...env }, stdio: ["ignore", "pipe", "pipe"] });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    const url = await new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error(`vantrel did not start: ${this.stderr}`)), 60000);
      this.proc.stdout.on("data", (d) => {
        out += d;
        const m = /Vantrel UI: (http:\/\/\S+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      this.proc.on("exit", (code) => reject(new Error(`vantrel exited ${code}: ${this.stderr}`)));
    });
    this.url = url.replace(/\/$/, "");
    return this;
  }
  // Desktop proxy settings inside this instance's HOME, never the machine's:
  // gsettings keeps them in a key file, KDE's tools under XDG_CONFIG_HOME.
  desktopEnv() {
    return { XDG_CONFIG_HOME: path.join(this.home, ".config"), GSETTINGS_BACKEND: "keyfile" };
  }
  get proxy() {
    return `http://127.0.0.1:${this.proxyPort}`;
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const p = new Promise((r) => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    await p;
  }
  async cleanup() {
    await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
  async api(method, p, body) {
    const res = await fetch(`${this.url}/api/v1${p}`, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    try {
      return { status: res.status, body: JSON.parse(text) };
    } catch {
      return { status: res.status, body: text };
    }
  }
}

// A system trust store of its own under home, laid out as update-ca-certificates
// expects (with one distribution root, or it keeps an old bundle), so that
// trusting the CA never touches the machine's: pass it as VANTREL_TRUST_ROOT.
export function trustRoot(home) {
  const root = path.join(home, "trust-root");
  for (const d of ["etc/ssl/certs", "usr/share/ca-certificates/mozilla", "usr/local/share/ca-certificates", "etc/ca-certificates/update.d"])
    fs.mkdirSync(path.join(root, d), { recursive: true });
  const dist = "/usr/share/ca-certificates/mozilla";
  const first = fs.existsSync(dist) ? fs.readdirSync(dist).filter((n) => n.endsWith(".crt")).sort()[0] : undefined;
  if (first) fs.copyFileSync(path.join(dist, first), path.join(root, "usr/share/ca-certificates/mozilla", first));
  fs.writeFileSync(path.join(root, "etc/ca-certificates.conf"), first ? `mozilla/${first}\n` : "");
  return root;
}

// A 1x1 PNG whose bytes are not valid UTF-8.
export const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" + "1f15c4890000000d49444154789c63f8cfc0f01f0005000201" + "a5f6b1d50000000049454e44ae426082",
  "hex",
);

// The upstream: fixed answers by path, counting hits.
export async function upstream() {
  const hits = {};
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    hits[u.pathname] = (hits[u.pathname] ?? 0) + 1;
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => setTimeout(() => answer(), Number(u.searchParams.get("delay_ms") || 0)));
    const answer = () => {
      switch (u.pathname) {
        case "/png":
          // Asked again, the server answers something else: the UI must show the captured bytes.
          if (hits["/png"] > 1) {
            res.writeHead(500, { "Content-Type": "text/plain" });
            return res.end("gone");
          }
          res.writeHead(200, { "Content-Type": "image/png" });
          return res.end(PNG);
        case "/jsonp":
          res.writeHead(200, { "Content-Type": "application/json", "Set-Cookie": "session=s1; Path=/; Max-Age=60" });
          return res.end('callback({"token":"abc","items":[1,2,3]});');
        case "/hostile":
          res.writeHead(200, {
            "Content-Type": "text/html",
            "X-Evil": '<img src=x onerror="window.__pwned=1">',
            "Set-Cookie": ['e<script>window.__pwned=2</script>=<img src=x onerror="window.__pwned=3">; Path=/', "sid=1; Max-Age=60; HttpOnly"],
          });
          return res.end('<html><body><img src=x onerror="window.__pwned=4"><script>window.__pwned=5</script></body></html>');
        case "/status":
          res.writeHead(Number(u.searchParams.get("code") || 200), { "Content-Type": "application/json" });
          return res.end(JSON.stringify({ path: u.pathname, method: req.method, body: Buffer.concat(chunks).toString() }));
        default:
          res.writeHead(200, { "Content-Type": "application/json", "Set-Cookie": "session=s1; Path=/; Max-Age=60" });
          return res.end(JSON.stringify({ path: u.pathname, query: u.search, method: req.method, body: Buffer.concat(chunks).toString() }));
      }
    };
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${srv.address().port}`, hits, close: () => new Promise((r) => srv.close(r)) };
}

export function curl(proxy, url, args = []) {
  return new Promise((resolve, reject) =>
    execFile("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, ...args, url], { env: { PATH: process.env.PATH } }, (err, out) =>
      err ? reject(err) : resolve(out),
    ),
  );
}

export async function browser({ locale = "en-US", colorScheme = "light", args = [] } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-chromium-"));
  const ctx = await chromium.launchPersistentContext(dataDir, {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme,
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    // The omnibox popup is a web page of the browser's own (some 400 files) that headless
    // Chromium loads beside the first page, taking the cores the page is measured on.
    // Chromium 156 builds it from either of the two later forms as well (about 200
    // chrome:// files at start with only the first one off).
    args: [`--disable-features=${["WebUIOmniboxPopup", "WebUIOmniboxAimPopup", "WebUIOmniboxFullPopup", ...(process.env.VANTREL_LNA_OFF ? ["LocalNetworkAccessChecks"] : [])].join(",")}`, "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync", ...args],
  });
  // Development aid: VANTREL_UI_DIST=<dir> serves the page and its files from a
  // fresh `vite build` instead of the binary (the API still comes from the binary).
  if (process.env.VANTREL_UI_DIST) await routeDist(ctx, process.env.VANTREL_UI_DIST);
  const close = async () => {
    await ctx.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  return { ctx, close };
}

async function routeDist(ctx, dist) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  await ctx.route(/^http:\/\/127\.0\.0\.1:\d+\/(?!api\/|ws$)/, async (route) => {
    const u = new URL(route.request().url());
    const p = u.pathname === "/" ? "/index.html" : u.pathname;
    const file = path.join(dist, p);
    if (!fs.existsSync(file)) return route.continue();
    let body = fs.readFileSync(file);
    if (p === "/index.html") {
      const real = await (await route.fetch()).text();
      const script = /<script>window\.__VANTREL__=.*?<\/script>/.exec(real)?.[0] ?? "";
      body = body.toString().replace("<head>", "<head>" + script);
    }
    route.fulfill({ status: 200, contentType: types[path.extname(p)] ?? "application/octet-stream", body });
  });
}

// Watches a page for any sign that captured text ran as script.
export function guard(page) {
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  return {
    dialogs,
    async pwned() {
      return page.evaluate(() => window.__pwned);
    },
  };
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}
