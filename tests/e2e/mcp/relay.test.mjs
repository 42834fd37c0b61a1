// `vantrel mcp` next to a running program: tool calls reach its live store
// and proxy; the handshake is the same as standalone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { binary, curlThroughProxy, startUpstream, startVantrel, tempHome, vantrelEnv, waitFor } from './lib.mjs';
import { checkToolList, errorText } from './tools.mjs';

let v;
let upstream;

before(async () => {
  v = await startVantrel();
  upstream = await startUpstream();
});

after(async () => {
  await upstream?.close();
  await v?.stop();
});

test('stdio relays tool calls to the running program', async () => {
  const home = tempHome();  // its own HOME: the program is found through --api-url alone
  let client;
  try {
    assert.equal(await curlThroughProxy(v.proxyPort, `${upstream.url}/relayed`), 200);
    client = new Client({ name: 'vantrel-e2e', version: '1.0.0' });
    await client.connect(new StdioClientTransport({
      command: binary(), args: ['mcp', '--api-url', v.apiURL], env: vantrelEnv(home), stderr: 'pipe',
    }));
    assert.equal(client.getServerVersion().name, 'vantrel');
    checkToolList(assert, (await client.listTools()).tools);

    const listed = await waitFor(async () => {
      const r = await client.callTool({ name: 'list_captures', arguments: { path: '/relayed' } });
      return r.structuredContent.total === 1 && r.structuredContent;
    }, 'the capture through the relay');
    const { id } = listed.items[0];
    const detail = await client.callTool({ name: 'get_capture_detail', arguments: { id } });
    assert.equal(detail.structuredContent.response_body_text, '{"ok":true}');

    // The live proxy, not a stand-in.
    const status = await client.callTool({ name: 'get_proxy_status', arguments: {} });
    assert.equal(status.structuredContent.running, true);
    assert.equal(status.structuredContent.port, v.proxyPort);
    // Errors pass through unchanged.
    assert.equal(errorText(await client.callTool({ name: 'export_as_curl', arguments: { id: 'nope' } })),
      'capture not found: record "nope" not found');
    await assert.rejects(client.callTool({ name: 'list_captures', arguments: { limit: 'x' } }),
      (e) => e.code === -32602);
  } finally {
    await client?.close();
    rmSync(home, { recursive: true, force: true });
  }
});
