// `vantrel mcp` over stdio, driven by the official SDK clients as MCP hosts
// start it: initialize, list, call every tool with good and bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { binary, freePort, tempHome, v2AutoClient, vantrelEnv, waitFor, writeConfig } from './lib.mjs';
import { INVALID_CALLS, checkToolList, errorText } from './tools.mjs';

// A stdio client with its own HOME and an --api-url where nothing listens, so
// the server stands alone.
async function connect(home, extraArgs = [], env = {}) {
  const dead = await freePort();
  const transport = new StdioClientTransport({
    command: binary(),
    args: ['mcp', '--api-url', `http://127.0.0.1:${dead}`, ...extraArgs],
    env: vantrelEnv(home, env),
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
  const got = await v2AutoClient(t);
  if (!got) return;
  const { client } = got;
  const { StdioClientTransport: Stdio2 } = await import('@modelcontextprotocol/client/stdio');
  const home = tempHome();
  try {
    const dead = await freePort();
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

// The tools of the rule, SSL, configuration, desktop and help groups on the
// stdio server's own engine and the user's config.json.
test('standalone stdio server: rule, SSL, configuration, desktop and help tools', async () => {
  const home = tempHome();
  const stubs = join(home, 'bin');
  const empty = join(home, 'empty');
  const argsFile = join(home, 'chromium-args');
  try {
    mkdirSync(stubs, { recursive: true });
    mkdirSync(empty);
    writeFileSync(join(stubs, 'chromium'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\n`, { mode: 0o755 });
    writeConfig(home, { proxy_port: 9777, ssl: { enabled: false, include_hosts: null, exclude_hosts: null } });
    const dir = join(home, '.vantrel');
    const rulesText = '{\n  "mocks": [\n    {\n      "id": "user-rule",\n      "url_pattern": "*",\n      "method": "",\n      "status_code": 200,\n      "headers": null,\n      "body": "",\n      "delay": 0,\n      "enabled": true\n    }\n  ]\n}';
    writeFileSync(join(dir, 'rules.json'), rulesText);

    const client = await connect(home, [], { PATH: stubs });
    const call = (name, args = {}) => client.callTool({ name, arguments: args });
    const ok = async (name, args = {}) => {
      const r = await call(name, args);  // the SDK checks structuredContent against the output schema
      assert.ok(!r.isError, `${name}: ${JSON.stringify(r)}`);
      assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, name);
      return r.structuredContent;
    };
    checkToolList(assert, (await client.listTools()).tools);

    // Rules act on this process's own engine; rules.json is never written.
    const mock = await ok('create_mock_rule', { url_pattern: '*/api/*', status_code: 201, body: '{}',
      headers: { 'X-Mock': '1' }, delay_ms: 250 });
    assert.match(mock.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual({ ...mock, id: 0 }, { id: 0, type: 'mock', message: 'Mock rule created' });
    assert.equal(errorText(await call('create_mock_rule', { url_pattern: '*', status_code: 42, body: '' })),
      'invalid status_code 42: must be between 100 and 999');
    const mr = await ok('create_map_remote_rule', { from_url: 'https://api.example.com/v1/*', to_url: 'http://localhost:3000/v1/' });
    assert.equal(mr.type, 'map-remote');
    assert.match(errorText(await call('create_map_remote_rule', { from_url: '/', to_url: 'http://[::1/' })), /^invalid to_url: /);
    assert.equal((await ok('create_map_local_rule', { url_pattern: '*', local_path: '/tmp/x' })).type, 'map-local');
    assert.equal((await ok('create_rewrite_rule', { url_pattern: '*', action: 'add_header', target: 'response', key: 'X', value: '1' })).type, 'rewrite');
    assert.equal((await ok('create_breakpoint_rule', { url_pattern: '*', methods: ['GET'], pause_on_request: true })).type, 'breakpoint');
    assert.equal((await ok('create_blacklist_rule', { url_pattern: '*.ads.*' })).type, 'blacklist');
    const all = await ok('list_rules');
    assert.deepEqual(Object.keys(all), ['mock', 'map_remote', 'map_local', 'breakpoint', 'rewrite', 'throttle', 'blacklist']);
    assert.deepEqual(all.mock.map((r) => [r.id, r.status_code, r.delay, r.headers]), [[mock.id, 201, 250000000, { 'X-Mock': '1' }]]);
    assert.deepEqual(all.map_remote.map((r) => [r.from_host, r.to_host, r.to_port, r.to_path]), [['api.example.com', 'localhost', 3000, '/v1/']]);
    assert.deepEqual(all.throttle, []);
    assert.deepEqual(Object.keys(await ok('list_rules', { type: 'map-remote' })), ['map_remote']);
    assert.deepEqual(await ok('list_rules', { type: 'Mock' }), {});
    assert.equal((await ok('delete_rule', { type: 'mock', id: mock.id })).message, `Rule ${mock.id} deleted from mock`);
    assert.equal(errorText(await call('delete_rule', { type: 'mock', id: mock.id })), `rule not found: ${mock.id}`);
    assert.equal(errorText(await call('delete_rule', { type: 'Mock', id: 'x' })), 'unknown rule type: Mock');
    assert.deepEqual(await ok('toggle_no_caching'), { enabled: true, message: 'No-caching enabled' });
    assert.deepEqual(await ok('toggle_no_caching', { enabled: true }), { enabled: true, message: 'No change' });
    assert.deepEqual(await ok('toggle_no_caching'), { enabled: false, message: 'No-caching disabled' });
    assert.deepEqual(await ok('toggle_no_caching'), { enabled: true, message: 'No-caching enabled' });

    // SSL and DNS: null lists as they stand; changes re-read config.json first.
    assert.deepEqual(await ok('get_ssl_hosts'), { include_hosts: null, exclude_hosts: null });
    assert.equal(errorText(await call('enable_ssl_host', { host: '  ' })), 'host is required');
    const cfgPath = join(dir, 'config.json');
    const saved = JSON.parse(readFileSync(cfgPath, 'utf8'));
    writeFileSync(cfgPath, JSON.stringify({ ...saved, ui_preferences: { theme: 'dark', palette: 'zhuyun' } }, null, 2));
    assert.deepEqual(await ok('enable_ssl_host', { host: ' API.Example.com ' }),
      { pattern: '*.example.com', include_hosts: ['*.example.com'] });
    let file = JSON.parse(readFileSync(cfgPath, 'utf8'));
    assert.deepEqual(file.ui_preferences, { theme: 'dark', palette: 'zhuyun' });
    assert.equal(file.ssl.enabled, true);
    assert.deepEqual(file.ssl.include_hosts, ['*.example.com']);
    assert.deepEqual(await ok('disable_ssl_host', { host: 'api.example.com' }), { pattern: '*.example.com', include_hosts: [] });
    assert.equal(errorText(await call('create_dns_spoofing_rule', { hostname: 'a.test', target_ip: '999.1.1.1' })),
      'invalid target_ip "999.1.1.1": must be an IPv4 or IPv6 address');
    const dns = await ok('create_dns_spoofing_rule', { hostname: 'a.test', target_ip: '127.0.0.1', target_port: 80 });
    assert.equal(dns.message, 'DNS spoofing: a.test → 127.0.0.1 (takes effect after Vantrel restarts)');
    file = JSON.parse(readFileSync(cfgPath, 'utf8'));
    assert.deepEqual(file.dns.overrides, [{ hostname: 'a.test', ip: '127.0.0.1' }]);
    assert.equal(file.dns.spoofing_enabled, true);
    assert.equal(file.ui_preferences.theme, 'dark');
    // A damaged file is reported and left as it is.
    writeFileSync(cfgPath, '{"proxy_port": 12,');
    for (const [name, args] of [['enable_ssl_host', { host: 'x.test' }], ['disable_ssl_host', { host: 'x.test' }],
      ['create_dns_spoofing_rule', { hostname: 'b.test', target_ip: '::1' }]]) {
      assert.match(errorText(await call(name, args)), /^failed to load config: /, name);
    }
    assert.equal(readFileSync(cfgPath, 'utf8'), '{"proxy_port": 12,');

    // Configuration, desktop and help tools.
    assert.deepEqual(await ok('get_terminal_proxy_command', { shell: 'fish' }),
      { command: 'set -x HTTP_PROXY "http://127.0.0.1:9777"; set -x HTTPS_PROXY "http://127.0.0.1:9777"', shell: 'fish' });
    assert.deepEqual(await ok('get_terminal_proxy_command'),
      { command: 'export HTTP_PROXY="http://127.0.0.1:9777" HTTPS_PROXY="http://127.0.0.1:9777"', shell: 'bash' });
    assert.equal(errorText(await call('open_screen', { screen: 'traffic' })), 'WebSocket hub not available');
    assert.deepEqual(await ok('run_guided_setup', { target: 'chrome' }), { message: 'Launched Chrome with proxy configured' });
    const launched = await waitFor(() => existsSync(argsFile) && readFileSync(argsFile, 'utf8'), 'the stub browser');
    assert.deepEqual(launched.trimEnd().split('\n'), ['--proxy-server=http://127.0.0.1:9777',
      `--user-data-dir=${join(dir, 'chrome-profile')}`, '--no-first-run']);
    assert.deepEqual(await ok('run_guided_setup', { target: 'android-emulator' }),
      { message: 'Android emulator', steps: 'adb shell settings put global http_proxy 127.0.0.1:9777' });
    assert.equal(errorText(await call('run_guided_setup', { target: 'Chrome' })), 'unsupported target: Chrome');
    assert.deepEqual(await ok('search_docs', { query: 'zzz' }), { results: null });
    assert.deepEqual((await ok('search_docs', { query: 'https' })).results.map((d) => d.title), ['HTTPS 抓包', '终端代理配置', '系统代理']);
    assert.equal((await ok('search_docs', { query: '' })).results.length, 7);
    const ios = await ok('answer_setup_question', { topic: 'iOS' });
    assert.equal(ios.topic, 'ios');
    assert.match(ios.content, /:18080\/api\/v1\/cert\/ca\.cer/);
    assert.match(ios.content, /9777/);
    assert.deepEqual(await ok('answer_setup_question', { topic: 'linux' }),
      { topic: 'unknown', content: 'Available topics: ios, android, browser, terminal, wsl, docker, node' });
    assert.equal((await ok('list_workflows')).workflows.length, 5);
    for (const [name, args] of INVALID_CALLS) {
      await assert.rejects(call(name, args), (e) => e.code === -32602, `${name} ${JSON.stringify(args)}`);
    }
    await client.close();

    // Without a browser on PATH the launch is an error.
    const bare = await connect(home, [], { PATH: empty });
    assert.match(errorText(await bare.callTool({ name: 'run_guided_setup', arguments: { target: 'chrome' } })),
      /^failed to launch Chrome: none of google-chrome-stable, google-chrome, chromium, chromium-browser/);
    await bare.close();

    assert.equal(readFileSync(join(dir, 'rules.json'), 'utf8'), rulesText);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
