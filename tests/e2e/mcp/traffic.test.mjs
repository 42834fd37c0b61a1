// What the rule, SSL and DNS tools of /mcp do to real traffic: curl through
// the proxy of the running program, a local HTTP and HTTPS upstream, the
// official SDK client making the changes; the UI's WebSocket for open_screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTLSServer } from 'node:https';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { WSReader, curlFull, curlIssuer, startVantrel, tempHome, waitFor } from './lib.mjs';
import { checkToolList, errorText } from './tools.mjs';

let v;
let plain;
let tls;
let certDir;

// GET /cache answers with caching headers and tells which validator it got.
async function startPlain() {
  const srv = createServer((req, res) => {
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Cache-Control': 'max-age=600',
      ETag: '"v1"',
      'Last-Modified': 'Wed, 01 Jan 2025 00:00:00 GMT',
      Expires: 'Thu, 01 Jan 2099 00:00:00 GMT',
    });
    res.end(JSON.stringify({ path: req.url, ifNoneMatch: req.headers['if-none-match'] ?? null }));
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return { port: srv.address().port, close: () => new Promise((r) => srv.close(r)) };
}

// An HTTPS upstream whose certificate names "upstream.test", so a tunnel
// (this certificate) and an interception (the Vantrel CA's leaf) differ.
async function startTLS() {
  certDir = tempHome();
  const key = join(certDir, 'key.pem');
  const cert = join(certDir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=upstream.test',
    '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
  const srv = createTLSServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('secure');
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return { port: srv.address().port, close: () => new Promise((r) => srv.close(r)) };
}

before(async () => {
  plain = await startPlain();
  tls = await startTLS();
  // Interception off and DNS spoofing on at start, with no override yet.
  v = await startVantrel({
    ssl: { enabled: false, include_hosts: [], exclude_hosts: [] },
    dns: { spoofing_enabled: true, overrides: [] },
  });
});

after(async () => {
  await plain?.close();
  await tls?.close();
  await v?.stop();
  if (certDir) rmSync(certDir, { recursive: true, force: true });
});

async function connect() {
  const client = new Client({ name: 'vantrel-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${v.apiURL}/mcp`)));
  checkToolList(assert, (await client.listTools()).tools);
  return client;
}

async function ok(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.ok(!r.isError, `${name}: ${JSON.stringify(r)}`);
  return r.structuredContent;
}

test('rules, SSL hosts and DNS overrides made over MCP act on traffic', async () => {
  const c = await connect();

  // A mock answers in place of the origin.
  const mock = await ok(c, 'create_mock_rule', { url_pattern: '*mocked.test/*', status_code: 418,
    body: 'mocked', headers: { 'X-Mock': 'yes' } });
  const mocked = await curlFull(v.proxyPort, 'http://mocked.test/api');
  assert.equal(mocked.status, 418);
  assert.equal(mocked.body, 'mocked');
  assert.equal(mocked.headers['x-mock'], 'yes');

  // No-caching strips validators and caching headers, and adds no-cache.
  const url = `http://127.0.0.1:${plain.port}/cache`;
  const inm = ['-H', 'If-None-Match: "v0"'];
  let r = await curlFull(v.proxyPort, url, inm);
  assert.equal(JSON.parse(r.body).ifNoneMatch, '"v0"');
  assert.equal(r.headers.etag, '"v1"');
  assert.deepEqual(await ok(c, 'toggle_no_caching'), { enabled: true, message: 'No-caching enabled' });
  r = await curlFull(v.proxyPort, url, inm);
  assert.equal(r.status, 200);
  assert.equal(JSON.parse(r.body).ifNoneMatch, null);
  for (const h of ['etag', 'last-modified', 'expires']) assert.ok(!(h in r.headers), h);
  assert.equal(r.headers['cache-control'], 'no-cache, no-store, must-revalidate');
  assert.deepEqual(await ok(c, 'toggle_no_caching'), { enabled: false, message: 'No-caching disabled' });
  r = await curlFull(v.proxyPort, url, inm);
  assert.equal(r.headers['cache-control'], 'max-age=600');
  assert.deepEqual(await ok(c, 'toggle_no_caching'), { enabled: true, message: 'No-caching enabled' });

  // SSL: tunnelled while interception is off; intercepted with a leaf from the
  // Vantrel CA once the host is enabled; tunnelled again once disabled.
  const secure = `https://localhost:${tls.port}/`;
  let hs = await curlIssuer(v.proxyPort, secure);
  assert.match(hs.issuer, /upstream\.test/, hs.stderr);
  assert.equal(hs.status, 200);
  assert.deepEqual(await ok(c, 'enable_ssl_host', { host: 'localhost' }),
    { pattern: 'localhost', include_hosts: ['localhost'] });
  hs = await curlIssuer(v.proxyPort, secure);
  assert.match(hs.issuer, /Vantrel CA/, hs.stderr);
  const cfg = await (await fetch(`${v.apiURL}/api/v1/config`)).json();
  assert.equal(cfg.ssl.enabled, true);
  assert.deepEqual(await ok(c, 'get_ssl_hosts'), { include_hosts: ['localhost'], exclude_hosts: [] });
  assert.deepEqual(await ok(c, 'disable_ssl_host', { host: 'localhost' }),
    { pattern: 'localhost', include_hosts: [] });
  hs = await curlIssuer(v.proxyPort, secure);
  assert.match(hs.issuer, /upstream\.test/, hs.stderr);

  // A DNS override reaches the local upstream at once (spoofing was on at start).
  assert.equal(errorText(await c.callTool({ name: 'create_dns_spoofing_rule',
    arguments: { hostname: 'spoofed.test', target_ip: 'localhost' } })),
  'invalid target_ip "localhost": must be an IPv4 or IPv6 address');
  const dns = await ok(c, 'create_dns_spoofing_rule', { hostname: 'spoofed.test', target_ip: '127.0.0.1' });
  assert.equal(dns.message, 'DNS spoofing: spoofed.test → 127.0.0.1');
  r = await curlFull(v.proxyPort, `http://spoofed.test:${plain.port}/spoofed`);
  assert.equal(r.status, 200);
  assert.equal(JSON.parse(r.body).path, '/spoofed');
  await c.close();

  // A restart keeps the rules made over MCP.
  assert.ok(existsSync(join(v.home, '.vantrel', 'rules.json')));
  await v.stop({ keepHome: true });
  v = await startVantrel({}, { home: v.home });
  const c2 = await connect();
  const rules = await ok(c2, 'list_rules');
  assert.deepEqual(rules.mock.map((m) => m.id), [mock.id]);
  assert.deepEqual(rules.rewrite.map((m) => m.id), ['__no-caching__']);
  assert.equal((await curlFull(v.proxyPort, 'http://mocked.test/again')).status, 418);
  await c2.close();
});

test('open_screen sends "navigate" to a connected UI, and errors without one', async () => {
  const c = await connect();
  assert.equal(errorText(await c.callTool({ name: 'open_screen', arguments: { screen: 'traffic' } })),
    'no desktop UI connected');
  const ws = await WSReader.open(v.apiPort);
  try {
    assert.deepEqual(await ok(c, 'open_screen', { screen: 'dns-spoofing' }),
      { message: 'Navigated desktop to: dns-spoofing' });
    const ev = await waitFor(() => ws.ofType('navigate')[0], 'the navigate event');
    assert.deepEqual(ev.data, { screen: 'dns-spoofing' });
    assert.match(errorText(await c.callTool({ name: 'open_screen', arguments: { screen: 'nowhere' } })),
      /^unknown screen "nowhere" \(available: traffic, help, settings, /);
  } finally {
    ws.close();
  }
  await waitFor(async () => (await c.callTool({ name: 'open_screen', arguments: { screen: 'help' } })).isError,
    'the UI to be gone');
  await c.close();
});
