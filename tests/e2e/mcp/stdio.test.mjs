// `vantrel mcp` over stdio, driven by the official SDK clients as MCP hosts
// start it: initialize, list, call every tool with good and bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { binary, freePort, tempHome, vantrelEnv, writeConfig } from './lib.mjs';
import { INVALID_CALLS, checkToolList, errorText } from './tools.mjs';

// A stdio client with its own HOME and an --api-url where nothing listens, so
// the server stands alone.
async function connect(home, extraArgs = []) {
  const dead = await freePort();
  const transport = new StdioClientTransport({
    command: binary(),
    args: ['mcp', '--api-url', `http://127.0.0.1:${dead}`, ...extraArgs],
    env: vantrelEnv(home),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vantrel-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('standalone stdio server: handshake, tools and every call', async () => {
  const home = tempHome();
  try {
    const client = await connect(home);
    assert.equal(client.getServerVersion().name, 'vantrel');
    assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+/);
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const { tools } = await client.listTools();
    checkToolList(assert, tools);

    const call = (name, args = {}) => client.callTool({ name, arguments: args });
    const ok = async (name, args, want) => {
      const r = await call(name, args);
      assert.ok(!r.isError, `${name}: ${JSON.stringify(r)}`);
      assert.deepEqual(r.structuredContent, want, name);
      assert.deepEqual(JSON.parse(r.content[0].text), want, name);
    };
    const version = client.getServerVersion().version;
    await ok('get_version', {}, { name: 'vantrel', version });
    await ok('get_proxy_status', {}, { running: false, paused: false, port: 8888, request_count: 0 });
    await ok('toggle_recording', {}, { status: 'proxy not available' });
    await ok('clear_captures', {}, { status: 'cleared' });
    await ok('list_captures', {}, { items: [], total: 0 });
    await ok('list_captures', { host: 'example.com', limit: 5, offset: 2 }, { items: [], total: 0 });
    for (const [name, args] of [['get_capture_detail', { id: 'x' }], ['export_as_curl', { id: 'x' }],
      ['generate_request_code', { id: 'x', language: 'go' }]]) {
      assert.equal(errorText(await call(name, args)), 'capture not found: record "x" not found', name);
    }
    for (const name of ['get_cert_status', 'install_certificate', 'uninstall_certificate']) {
      assert.equal(errorText(await call(name)), 'CA not initialized', name);
    }
    for (const [name, args] of INVALID_CALLS) {
      await assert.rejects(call(name, args), (e) => e.code === -32602, `${name} ${JSON.stringify(args)}`);
    }
    assert.equal((await client.ping()).constructor, Object);
    await client.close();
    // Nothing is made in the data directory at start.
    assert.ok(!existsSync(join(home, '.vantrel')), 'data directory created');
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('configuration: the configured proxy port, defaults for a broken file', async () => {
  for (const [text, port] of [[JSON.stringify({ proxy_port: 9999 }), 9999], ['{broken', 8888]]) {
    const home = tempHome();
    try {
      writeConfig(home, {});
      writeFileSync(join(home, '.vantrel', 'config.json'), text);
      const client = await connect(home);
      await client.listTools();
      const r = await client.callTool({ name: 'get_proxy_status', arguments: {} });
      assert.equal(r.structuredContent.port, port, text);
      await client.close();
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }
});

test('the 2.x client in automatic version mode falls back to initialize', async (t) => {
  let v2;
  try {
    v2 = await import('@modelcontextprotocol/client');
  } catch {
    t.skip('@modelcontextprotocol/client is not installed');
    return;
  }
  const { StdioClientTransport: Stdio2 } = await import('@modelcontextprotocol/client/stdio');
  const home = tempHome();
  try {
    const dead = await freePort();
    const client = new v2.Client({ name: 'vantrel-e2e', version: '2.0.0' },
      { versionNegotiation: { mode: 'auto' } });
    await client.connect(new Stdio2({
      command: binary(), args: ['mcp', '--api-url', `http://127.0.0.1:${dead}`],
      env: vantrelEnv(home), stderr: 'pipe',
    }));
    assert.equal(client.getServerVersion().name, 'vantrel');
    const { tools } = await client.listTools();
    checkToolList(assert, tools);
    const r = await client.callTool({ name: 'list_captures', arguments: {} });
    assert.deepEqual(r.structuredContent, { items: [], total: 0 });
    await client.close();
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Runs `vantrel mcp` with raw input; returns exit status and output.
function runRaw(args, input, home) {
  return new Promise((resolve) => {
    const proc = spawn(binary(), ['mcp', ...args], { env: vantrelEnv(home) });
    let out = '';
    let err = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.stderr.on('data', (d) => (err += d));
    proc.on('exit', (code) => resolve({ code, out, err }));
    proc.stdin.on('error', () => {});
    proc.stdin.end(input);
  });
}

test('malformed lines are answered and skipped; end of input ends the process', async () => {
  const home = tempHome();
  try {
    const dead = await freePort();
    const huge = '{"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":"' + 'a'.repeat(17 * 1024 * 1024) + '"}}';
    const input = ['not json', '[{"jsonrpc":"2.0","id":1,"method":"ping"}]',
      '{"jsonrpc":"2.0","id":2,"method":"server/discover"}', huge,
      '{"jsonrpc":"2.0","method":"notifications/initialized"}',
      '{"jsonrpc":"2.0","id":3,"method":"ping"}'].join('\n') + '\n';
    const r = await runRaw(['--api-url', `http://127.0.0.1:${dead}`], input, home);
    assert.equal(r.code, 0, r.err);
    const answers = r.out.trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(answers.map((a) => a.error ? a.error.code : 'ok'),
      [-32700, -32600, -32601, -32700, 'ok']);
    assert.equal(answers[4].id, 3);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('options: help, unknown option, missing value', async () => {
  const home = tempHome();
  try {
    const help = await runRaw(['--help'], '', home);
    assert.equal(help.code, 0);
    assert.equal(help.out, '');
    assert.match(help.err, /^Usage of mcp:\n  -api-url string\n/);
    const bogus = await runRaw(['--bogus'], '', home);
    assert.equal(bogus.code, 2);
    assert.match(bogus.err, /^flag provided but not defined: -bogus\nUsage of mcp:/);
    const missing = await runRaw(['-api-url'], '', home);
    assert.equal(missing.code, 2);
    assert.match(missing.err, /^flag needs an argument: -api-url\n/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('a closed standard output is a write failure', async () => {
  const home = tempHome();
  try {
    const proc = spawn(binary(), ['mcp', '--api-url', `http://127.0.0.1:${await freePort()}`],
      { env: vantrelEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    proc.stdout.destroy();
    const done = new Promise((resolve) => proc.on('exit', resolve));
    proc.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
    const code = await done;
    assert.equal(code, 1);
    assert.match(err, /^MCP server error: write: /m);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
