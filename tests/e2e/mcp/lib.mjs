// Helpers for the MCP end-to-end tests: the built binary (VANTREL_BIN) with its
// own HOME and free ports, a local upstream, curl through the proxy, raw HTTP
// and a small WebSocket reader for the UI events.

import { spawn, execFile } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

export function binary() {
  const bin = process.env.VANTREL_BIN;
  if (!bin) throw new Error('VANTREL_BIN is not set (run through ctest)');
  return bin;
}

export function tempHome() {
  return mkdtempSync(join(tmpdir(), 'vantrel-mcp-e2e-'));
}

// A port that was free a moment ago (nothing listens on it now).
export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

export function writeConfig(home, config) {
  const dir = join(home, '.vantrel');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config, null, 2));
}

// The environment of a vantrel process: its own HOME, no display, no proxies.
export function vantrelEnv(home, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (['DISPLAY', 'WAYLAND_DISPLAY', 'LOG_LEVEL'].includes(k)) continue;
    if (k.toLowerCase().endsWith('_proxy')) continue;
    env[k] = v;
  }
  return { ...env, HOME: home, VANTREL_HEADLESS: '1', ...extra };
}

// A system trust store of its own under home, laid out as update-ca-certificates
// expects (with one distribution root, or it keeps an old bundle), so that the
// certificate tools never touch the machine's: passed as VANTREL_TRUST_ROOT.
export function trustRoot(home) {
  const root = join(home, 'trust-root');
  for (const d of ['etc/ssl/certs', 'usr/share/ca-certificates/mozilla', 'usr/local/share/ca-certificates',
    'etc/ca-certificates/update.d']) mkdirSync(join(root, d), { recursive: true });
  const dist = '/usr/share/ca-certificates/mozilla';
  const first = existsSync(dist) ? readdirSync(dist).filter((n) => n.endsWith('.crt')).sort()[0] : undefined;
  if (first) copyFileSync(join(dist, first), join(root, 'usr/share/ca-certificates/mozilla', first));
  writeFileSync(join(root, 'etc/ca-certificates.conf'), first ? `mozilla/${first}\n` : '');
  return root;
}

// Starts the headless program and waits for it to announce its UI. With
// `home` it starts again on that HOME (and its config.json) as it stands.
export async function startVantrel(config = {}, { home: reuse } = {}) {
  const home = reuse ?? tempHome();
  let proxyPort;
  if (reuse) {
    proxyPort = JSON.parse(readFileSync(join(home, '.vantrel', 'config.json'), 'utf8')).proxy_port;
  } else {
    proxyPort = await freePort();
    let apiPort = await freePort();
    while (apiPort === proxyPort) apiPort = await freePort();
    writeConfig(home, { proxy_port: proxyPort, api_port: apiPort, ...config });
  }
  const proc = spawn(binary(), [], { env: vantrelEnv(home, { VANTREL_TRUST_ROOT: trustRoot(home) }),
    stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`vantrel did not start\n${out}\n${err}`)), 60000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /Vantrel UI: http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on('exit', (code) => reject(new Error(`vantrel exited with ${code}\n${out}\n${err}`)));
  });
  return {
    home,
    proc,
    proxyPort,
    apiPort: ready,
    apiURL: `http://127.0.0.1:${ready}`,
    stderr: () => err,
    // Ends the program; its HOME goes too unless `keepHome`.
    async stop({ keepHome = false } = {}) {
      if (proc.exitCode === null) {
        const done = new Promise((resolve) => proc.on('exit', resolve));
        proc.kill('SIGTERM');
        await done;
      }
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// A local upstream: GET /big answers `size` bytes, anything else a short text.
export async function startUpstream(size = 30000) {
  const body = Buffer.alloc(size, 'x');
  const srv = createServer((req, res) => {
    if (req.url.startsWith('/big')) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(body);
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    }
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}

// curl through the proxy: status, response headers (lower-case names) and body.
export function curlFull(proxyPort, url, extraArgs = []) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-D', '-', '-x', `http://127.0.0.1:${proxyPort}`, ...extraArgs, url],
      { timeout: 30000 }, (err, stdout, stderr) => {
        if (err) return reject(new Error(`curl failed: ${stderr}`));
        const end = stdout.indexOf('\r\n\r\n');
        const lines = stdout.slice(0, end).split('\r\n');
        const headers = {};
        for (const l of lines.slice(1)) {
          const i = l.indexOf(':');
          headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
        }
        resolve({ status: Number(lines[0].split(' ')[1]), headers, body: stdout.slice(end + 4) });
      });
  });
}

// The issuer of the certificate curl was shown for an HTTPS URL through the
// proxy (-k: the handshake is what counts here), and the status.
export function curlIssuer(proxyPort, url) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', '-k', '-v', '-o', '/dev/null', '-w', '%{http_code}', '-x',
      `http://127.0.0.1:${proxyPort}`, url], { timeout: 30000 }, (err, stdout, stderr) => {
      const m = /issuer: (.*)/.exec(stderr);
      resolve({ issuer: m ? m[1].trim() : null, status: Number(stdout), stderr });
    });
  });
}

export function curlThroughProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '-x',
      `http://127.0.0.1:${proxyPort}`, url], { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`curl failed: ${stderr}`));
      else resolve(Number(stdout));
    });
  });
}

// One raw HTTP exchange (the Host header can be set, unlike with fetch).
export function raw(url, { method = 'POST', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function waitFor(fn, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Reads the text frames of the UI's WebSocket (/ws); unmasked server frames only.
export class WSReader {
  static async open(port) {
    const sock = net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => {
      sock.once('connect', resolve);
      sock.once('error', reject);
    });
    const r = new WSReader(sock);
    const key = randomBytes(16).toString('base64');
    sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    await waitFor(() => r.upgraded, 'the WebSocket upgrade');
    return r;
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.upgraded = false;
    this.messages = [];
    sock.on('data', (d) => this.onData(d));
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    if (!this.upgraded) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.upgraded = this.buf.subarray(0, 12).toString().includes(' 101');
      this.buf = this.buf.subarray(end + 4);
    }
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f;
      let hdr = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        hdr = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        hdr = 10;
      }
      if (this.buf.length < hdr + len) return;
      const payload = this.buf.subarray(hdr, hdr + len);
      this.buf = this.buf.subarray(hdr + len);
      if (op === 1) {
        for (const line of payload.toString().split('\n')) {
          if (line.trim()) this.messages.push(JSON.parse(line));
        }
      }
    }
  }

  ofType(type) {
    return this.messages.filter((m) => m.type === type);
  }

  close() {
    this.sock.destroy();
  }
}

// The SDK's 2.x client package in automatic version mode, or null (the test
// skipped) where that package is not installed.
export async function v2AutoClient(t) {
  let v2;
  try {
    v2 = await import('@modelcontextprotocol/client');
  } catch {
    t.skip('@modelcontextprotocol/client is not installed');
    return null;
  }
  const client = new v2.Client({ name: 'vantrel-e2e', version: '2.0.0' },
    { versionNegotiation: { mode: 'auto' } });
  return { v2, client };
}
