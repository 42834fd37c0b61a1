// A page with 30 sub-resources from nginx over TLS + h2, loaded in Debian's
// Chromium (playwright-core) directly and through Vantrel intercepting it:
// five fresh loads each (a new browser profile every time, so no cache and
// no warm connection), alternating, and the median load time of each.
//
//   node bench/h2page.mjs [loads]        # VANTREL_BIN=<binary> picks the build
//
// The load time is the page's own navigation entry (loadEventEnd), so the
// browser's start is not in it; nextHopProtocol of every entry is checked,
// and the run fails when one is not h2.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { browser, Vantrel } from "../tests/ui/harness.mjs";

const loads = Number(process.argv[2] || 5);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-h2page-"));
fs.chmodSync(dir, 0o755);

// The site: index.html, 10 stylesheets, 10 scripts, 10 images (4-8 KB each).
const pad = (n) => "x".repeat(n);
let head = `<link rel="icon" href="data:,">`, body = "";
for (let i = 0; i < 10; i++) {
  fs.writeFileSync(path.join(dir, `s${i}.css`), `.c${i}{color:#${(i * 111111) % 999999}}/*${pad(4000)}*/`);
  fs.writeFileSync(path.join(dir, `j${i}.js`), `window.j${i}=${i};//${pad(6000)}`);
  fs.writeFileSync(path.join(dir, `i${i}.svg`), `<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><!--${pad(8000)}--></svg>`);
  head += `<link rel="stylesheet" href="/s${i}.css">`;
  body += `<script src="/j${i}.js"></script><img src="/i${i}.svg">`;
}
fs.writeFileSync(path.join(dir, "index.html"), `<!doctype html><html><head>${head}</head><body>${body}</body></html>`);

const cert = path.join(dir, "cert.pem"), key = path.join(dir, "key.pem");
execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
  "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
  { stdio: "ignore" });
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
fs.writeFileSync(path.join(dir, "nginx.conf"), `
pid ${dir}/nginx.pid; error_log ${dir}/error.log; worker_processes 1; daemon off;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path ${dir}/b; proxy_temp_path ${dir}/p;
  fastcgi_temp_path ${dir}/f; uwsgi_temp_path ${dir}/u; scgi_temp_path ${dir}/s;
  types { text/html html; text/css css; application/javascript js; image/svg+xml svg; }
  server { listen 127.0.0.1:${port} ssl http2; ssl_certificate ${cert}; ssl_certificate_key ${key}; root ${dir}; } }
`);
const nginx = spawn("nginx", ["-p", dir, "-c", path.join(dir, "nginx.conf")], { stdio: "ignore" });
await new Promise((r) => setTimeout(r, 500));

const v = new Vantrel({ ssl: { enabled: true, include_hosts: ["localhost"], http2: true }, log: { level: "info" } });
await v.start({ SSL_CERT_FILE: cert });

const url = `https://localhost:${port}/index.html`;
async function load(viaProxy) {
  const args = ["--ignore-certificate-errors", "--disable-http-cache"];
  if (viaProxy) args.push(`--proxy-server=http://127.0.0.1:${v.proxyPort}`, "--proxy-bypass-list=<-loopback>");
  const b = await browser({ args });
  try {
    const page = await b.ctx.newPage();
    await page.goto(url, { waitUntil: "load" });
    return await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const all = [nav, ...performance.getEntriesByType("resource")];
      return { ms: nav.loadEventEnd, count: all.length, names: all.map((e) => e.name),
               protos: [...new Set(all.map((e) => e.nextHopProtocol))] };
    });
  } finally {
    await b.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const times = { direct: [], intercepted: [] };
try {
  await load(false); // warm the disk cache and the leaf certificate
  await load(true);
  for (let i = 0; i < loads; i++) {
    for (const [name, via] of [["direct", false], ["intercepted", true]]) {
      const r = await load(via);
      if (r.count !== 31 || r.protos.length !== 1 || r.protos[0] !== "h2")
        throw new Error(`${name}: ${r.count} entries over ${r.protos}: ${r.names.join(" ")}`);
      times[name].push(r.ms);
    }
  }
  const d = median(times.direct), t = median(times.intercepted);
  for (const [k, xs] of Object.entries(times)) console.log(`${k.padEnd(12)} ${xs.map((x) => x.toFixed(0)).join(" ")} ms  median ${median(xs).toFixed(0)}`);
  console.log(`intercepted / direct = ${(t / d).toFixed(2)} (31 entries, all h2)`);
} finally {
  await v.stop?.();
  nginx.kill();
  fs.rmSync(dir, { recursive: true, force: true });
}
