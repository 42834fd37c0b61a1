// What every host sees in tools/list, in order, with the exact descriptions.
export const EXPECTED_TOOLS = [
  ['get_version', '获取 Vantrel 版本号\uFFFD\uFFFD\uFFFD构建信息'],
  ['get_proxy_status', '获取代理状态（是否运行中、是否暂停、代理端口、已捕获请求数）'],
  ['toggle_recording', '切换录制状态：如果正在录制则暂停，如果已暂停则恢复录制'],
  ['clear_captures', '清空所有已捕获的抓包记录'],
  ['list_captures', '列出已捕获的 HTTP 请求。支持按 host、method、status、path 过滤，以及全文搜索。返回摘要列表（不含 body），用 get_capture_detail 获取完整详情。'],
  ['get_capture_detail', '获取单条抓包记录的完整详情，包括请求/响应头、body、耗时等。body 默认截断 10KB，设 full_body=true 获取完整内容。'],
  ['get_cert_status', '获取 Vantrel CA 根证书的安装状态，包括证书主体、过期时间、指纹和系统信任状态'],
  ['install_certificate', '将 Vantrel CA 根证书安装到系统信任链。在 macOS 上需要管理员密码确认。'],
  ['uninstall_certificate', '从系统信任链中移除 Vantrel CA 根证书'],
  ['export_as_curl', '将抓包记录导出为可直接运行的 cURL 命令'],
  ['generate_request_code', '从抓包记录生成多语言 HTTP 请求代码。支持 Go、Python、JavaScript、cURL、rest-client 格式。'],
];

// Arguments that must be refused as invalid params (-32602), and change nothing.
export const INVALID_CALLS = [
  ['list_captures', { limit: 'ten' }],
  ['list_captures', { limit: 1.5 }],
  ['list_captures', { offset: 1e12 }],
  ['list_captures', { hostname: 'x' }],
  ['get_capture_detail', {}],
  ['get_capture_detail', { id: 7 }],
  ['get_capture_detail', { id: 'x', full_body: 'yes' }],
  ['export_as_curl', { id: 'x', extra: true }],
  ['generate_request_code', { id: 'x' }],
  ['clear_captures', { all: true }],
  ['no_such_tool', {}],
];

// Checks what tools/list shows: order, descriptions, object schemas.
export function checkToolList(assert, tools) {
  assert.deepEqual(tools.map((t) => [t.name, t.description]), EXPECTED_TOOLS);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    assert.equal(t.outputSchema.type, 'object', t.name);
    assert.ok(!JSON.stringify(t).includes('$ref'), t.name);
  }
}

export function errorText(result) {
  if (!result.isError) throw new Error(`expected an error result, got ${JSON.stringify(result)}`);
  return result.content[0].text;
}
