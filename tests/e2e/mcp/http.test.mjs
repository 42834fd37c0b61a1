// /mcp of the running program: the official SDK clients over streamable HTTP
// against the live store, proxy and hub, and raw HTTP for each status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { WSReader, curlThroughProxy, raw, startUpstream, startVantrel, v2AutoClient, waitFor } from './lib.mjs';
import { INVALID_CALLS, checkToolList, errorText } from './tools.mjs';

let v;
let upstream;

before(async () => {
  v = await startVantrel();
  upstream = await startUpstream(30000);
});

after(async () => {
  await upstream?.close();
  await v?.stop();
});

async function connect() {
  const client = new Client({ name: 'vantrel-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${v.apiURL}/mcp`)));
  const { tools } = await client.listTools();  // the client validates answers against these
  checkToolList(assert, tools);
  return client;
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

test('live tools over two sessions', async () => {
  const a = await connect();
  const b = await connect();
  assert.notEqual(a.transport.sessionId, b.transport.sessionId);
  assert.equal(a.getServerVersion().name, 'vantrel');

  assert.equal(await curlThroughProxy(v.proxyPort, `${upstream.url}/big`), 200);
  let id;
  for (const client of [a, b]) {
    const listed = await waitFor(async () => {
      const r = await call(client, 'list_captures', { path: '/big' });
      return r.structuredContent.total === 1 && r.structuredContent;
    }, 'the capture in list_captures');
    id = listed.items[0].id;
    assert.equal(listed.items[0].status_code, 200);
    assert.equal(listed.items[0].url, `${upstream.url}/big`);
  }

  const detail = (await call(a, 'get_capture_detail', { id })).structuredContent;
  assert.equal(detail.response_body_text,
    'x'.repeat(10240) + '\n... [truncated, total 30000 bytes]');
  assert.ok(!('response_body' in detail));
  const keys = Object.keys(detail);
  assert.deepEqual(keys.slice(0, 4), ['id', 'session_id', 'sequence', 'timestamp']);
  assert.equal(keys.at(-1), 'response_body_text');
  const full = (await call(b, 'get_capture_detail', { id, full_body: true })).structuredContent;
  assert.equal(full.response_body_text, 'x'.repeat(30000));

  const curl = (await call(a, 'export_as_curl', { id })).structuredContent.code;
  assert.match(curl, /^curl /);
  assert.ok(curl.includes(`${upstream.url}/big`));
  const go = (await call(a, 'generate_request_code', { id, language: 'Go' })).structuredContent.code;
  assert.match(go, /package main/);
  assert.equal(errorText(await call(a, 'generate_request_code', { id, language: 'ruby' })),
    'unsupported language: ruby (supported: go, python, javascript, curl, rest-client)');
  assert.equal(errorText(await call(a, 'get_capture_detail', { id: 'nope' })),
    'capture not found: record "nope" not found');
  for (const [name, args] of INVALID_CALLS) {
    await assert.rejects(call(a, name, args), (e) => e.code === -32602, `${name} ${JSON.stringify(args)}`);
  }

  const status = (await call(a, 'get_proxy_status')).structuredContent;
  assert.deepEqual(status, { running: true, paused: false, port: v.proxyPort, request_count: 1 });
  assert.equal((await call(a, 'get_version')).structuredContent.name, 'vantrel');

  // Pausing and resuming tell an open UI, as the REST endpoints do.
  const ws = await WSReader.open(v.apiPort);
  try {
    assert.equal((await call(a, 'toggle_recording')).structuredContent.status, 'paused');
    assert.equal((await call(b, 'toggle_recording')).structuredContent.status, 'recording');
    const events = await waitFor(() => ws.ofType('proxy.status').length >= 2 && ws.ofType('proxy.status'),
      'two proxy.status events');
    assert.deepEqual(events.map((e) => [e.data.running, e.data.paused]), [[true, true], [true, false]]);
    assert.equal(typeof events[0].data.local_ip, 'string');

    assert.equal((await call(b, 'clear_captures')).structuredContent.status, 'cleared');
    await waitFor(() => ws.ofType('request.clear').length === 1, 'request.clear');
    assert.deepEqual((await call(a, 'list_captures')).structuredContent, { items: [], total: 0 });
  } finally {
    ws.close();
  }
  await a.close();
  await b.close();
});

test('certificate status agrees with the control API', async () => {
  const a = await connect();
  const st = (await call(a, 'get_cert_status')).structuredContent;
  assert.equal(st.subject, 'Vantrel CA');
  assert.match(st.fingerprint, /^[0-9A-F]{64}$/);
  assert.match(st.expires, /^\d{4}-\d{2}-\d{2}$/);
  const rest = await fetch(`${v.apiURL}/api/v1/cert/status`);
  assert.equal(rest.status, 200);
  const doc = await rest.json();
  assert.equal(st.subject, doc.subject);
  assert.equal(st.fingerprint, doc.fingerprint);
  assert.equal(st.trusted, doc.trusted);
  assert.equal(st.expires, doc.expires.slice(0, 10));
  // Install and uninstall through the program's own trust store (a private
  // root), after which both views agree again.
  for (const [name, trusted] of [['install_certificate', true], ['uninstall_certificate', false]]) {
    const r = await call(a, name);
    assert.ok(!r.isError, `${name}: ${JSON.stringify(r.content)}`);
    const mcp = (await call(a, 'get_cert_status')).structuredContent.trusted;
    const api = (await (await fetch(`${v.apiURL}/api/v1/cert/status`)).json()).trusted;
    assert.deepEqual([mcp, api], [trusted, trusted], name);
  }
  await a.close();
});

test('the 2.x client in automatic version mode falls back to initialize', async (t) => {
  const got = await v2AutoClient(t);
  if (!got) return;
  const { v2, client } = got;
  await client.connect(new v2.StreamableHTTPClientTransport(new URL(`${v.apiURL}/mcp`)));
  assert.equal(client.getServerVersion().name, 'vantrel');
  checkToolList(assert, (await client.listTools()).tools);
  const r = await client.callTool({ name: 'get_version', arguments: {} });
  assert.equal(r.structuredContent.name, 'vantrel');
  await client.close();
});

test('raw HTTP: each status of the transport', async () => {
  const url = `${v.apiURL}/mcp`;
  const host = `127.0.0.1:${v.apiPort}`;
  const json = 'application/json';
  const both = 'application/json, text/event-stream';
  const post = (body, headers = {}) => raw(url, {
    headers: { 'Content-Type': json, Accept: both, ...headers }, body,
  });
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' });

  const opened = await post(init);
  assert.equal(opened.status, 200);
  assert.match(opened.headers['content-type'], /^text\/event-stream/);
  const session = opened.headers['mcp-session-id'];
  assert.match(session, /^[0-9a-f]{32}$/);
  const event = /^event: message\ndata: (.*)\n\n$/.exec(opened.body);
  assert.ok(event, opened.body);
  assert.equal(JSON.parse(event[1]).result.protocolVersion, '2025-06-18');
  const s = { 'Mcp-Session-Id': session };

  const cases = [
    ['wrong content type', () => raw(url, { headers: { 'Content-Type': 'text/plain', Accept: both }, body: ping }), 415],
    ['accept without event streams', () => post(ping, { Accept: json }), 406],
    ['accept without JSON', () => post(ping, { Accept: 'text/event-stream' }), 406],
    ['no accept', () => raw(url, { headers: { 'Content-Type': json }, body: ping }), 406],
    ['not JSON', () => post('{nope', s), 400, -32700],
    ['batch', () => post(`[${ping}]`, s), 400, -32600],
    ['discover without session', () => post(JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'server/discover' })), 404, -32601],
    ['ping without session', () => post(ping), 400],
    ['notification without session', () => post('{"jsonrpc":"2.0","method":"notifications/initialized"}'), 400],
    ['unknown session', () => post(ping, { 'Mcp-Session-Id': 'f'.repeat(32) }), 404],
    ['unsupported protocol version', () => post(ping, { ...s, 'MCP-Protocol-Version': '1999-01-01' }), 400],
    ['supported protocol version', () => post(ping, { ...s, 'MCP-Protocol-Version': '2025-06-18' }), 200],
    ['request', () => post(ping, s), 200],
    ['notification', () => post('{"jsonrpc":"2.0","method":"notifications/initialized"}', s), 202],
    ['GET', () => raw(url, { method: 'GET', headers: { Accept: 'text/event-stream', ...s } }), 405],
    ['foreign origin', () => post(ping, { ...s, Origin: 'http://127.0.0.1:1' }), 403],
    ['foreign origin on GET', () => raw(url, { method: 'GET', headers: { Origin: 'http://localhost:3000' } }), 403],
    ['own origin', () => post(ping, { ...s, Origin: `http://${host}` }), 200],
    ['foreign host', () => post(ping, { ...s, Host: `evil.example:${v.apiPort}` }), 403],
  ];
  for (const [name, send, status, code] of cases) {
    const r = await send();
    assert.equal(r.status, status, `${name}: ${r.body}`);
    if (code) assert.equal(JSON.parse(r.body).error.code, code, name);
  }

  const ended = await raw(url, { method: 'DELETE', headers: s });
  assert.equal(ended.status, 204);
  assert.equal(ended.body, '');
  assert.equal((await post(ping, s)).status, 404);
  assert.equal((await raw(url, { method: 'DELETE', headers: s })).status, 404);
});
