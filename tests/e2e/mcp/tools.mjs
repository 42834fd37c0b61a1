// What every host sees in tools/list, in order, with the exact descriptions.
export const EXPECTED_TOOLS = [
  ['get_version', '获取 Vantrel 版本号\uFFFD\uFFFD\uFFFD构建信息'],
  ['get_proxy_status', '获取代理状态（是否运行中、是否暂停、代理端口、已捕获请求数）'],
  ['toggle_recording', '切换录制状态：如果正在录制则暂停，如果已暂停则恢复录制'],
  ['clear_captures', '清空所有已捕获的抓包记录'],
  ['list_captures', '列出已捕获的 HTTP 请求。支持按 host、method、status、path 过滤，以及全文搜索。返回摘要列表（不含 body），用 get_capture_detail 获取完整详情。'],
  ['get_capture_detail', '获取单条抓包记录的完整详情，包括请求/响应头、body、耗时等。body 默认截断 10KB，设 full_body=true 获取完整内容。'],
  ['create_mock_rule', '创建 Mock 规则。匹配的\uFFFD\uFFFD\uFFFD求将被拦截，直接返回自定义的响应。'],
  ['create_map_remote_rule', '创建 Map Remote 规则。匹配的请求将被转发到另一个 URL（例如转发到本地 debug 后端）。'],
  ['create_map_local_rule', '创建 Map Local 规则。匹配的请求将返回本地文件的内容作为响应。'],
  ['create_rewrite_rule', '创建 Rewrite 规则。\uFFFD\uFFFD\uFFFD改匹配请求的 header 或 body。'],
  ['create_breakpoint_rule', '创建断点规则。匹配的请求将被暂停，等待用户在桌面端检查和修改后放行。'],
  ['create_blacklist_rule', '创建屏蔽规则。匹配的请求将被直接拒绝（返回 403 Forbidden）。'],
  ['delete_rule', '删除指定类型和 ID 的规则。'],
  ['list_rules', '列出所有规则。可按类型过滤（mock/map-remote/map-local/breakpoint/rewrite/throttle/blacklist），不指定类型则返回全部。'],
  ['get_ssl_hosts', '获取 SSL/HTTPS 解密的域名配置列表（include 和 exclude）'],
  ['enable_ssl_host', '启用指定域名的 HTTPS 流量解密。Vantrel 将对该域名进行 MITM 拦截以查看加密内容。'],
  ['disable_ssl_host', '禁用指定域名的 HTTPS 解密，恢复直接透传。'],
  ['get_cert_status', '获取 Vantrel CA 根证书的安装状态，包括证书主体、过期时间、指纹和系统信任状态'],
  ['install_certificate', '将 Vantrel CA 根证书安装到系统信任链。在 macOS 上需要管理员密码确认。'],
  ['uninstall_certificate', '从系统信任链中移除 Vantrel CA 根证书'],
  ['export_as_curl', '将抓包记录导出为可直接运行的 cURL 命令'],
  ['generate_request_code', '从抓包记录生成多语言 HTTP 请求代码。支持 Go、Python、JavaScript、cURL、rest-client 格式。'],
  ['toggle_no_caching', '开关缓存剥离：启用后剥离所有 cache 相关 headers，强制每次从服务端获取最新内容。'],
  ['create_dns_spoofing_rule', '创建 DNS 欺骗规则，将指定域名解析到自定义 IP。'],
  ['get_terminal_proxy_command', '返回终端代理环境变量配置命令。'],
  ['open_screen', '通过 Deep Link 导航桌面端到指定页面。'],
  ['run_guided_setup', '一键配置浏览器或模拟器的代理环境。'],
  ['search_docs', '搜索 Vantrel 内置帮助文档。'],
  ['answer_setup_question', '获取各平台/环境的代理配置详细步骤。'],
  ['list_workflows', '列出可用的调试工作流模板。'],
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
  ['create_mock_rule', { url_pattern: '*', body: '' }],
  ['create_mock_rule', { url_pattern: '*', body: '', status_code: 200.5 }],
  ['create_mock_rule', { url_pattern: '*', body: '', status_code: 200, headers: { a: 1 } }],
  ['create_mock_rule', { url_pattern: '*', body: '', status_code: 200, delay_ms: '1' }],
  ['create_map_remote_rule', { from_url: '/a' }],
  ['create_rewrite_rule', { url_pattern: '*', action: 'add_header', target: 'request' }],
  ['create_breakpoint_rule', { url_pattern: '*', methods: 'GET' }],
  ['create_blacklist_rule', { url_pattern: '*', methods: [1] }],
  ['delete_rule', { type: 'mock' }],
  ['list_rules', { type: 7 }],
  ['get_ssl_hosts', { host: 'x' }],
  ['enable_ssl_host', {}],
  ['disable_ssl_host', { host: null }],
  ['toggle_no_caching', { enabled: 'yes' }],
  ['create_dns_spoofing_rule', { hostname: 'a.test', target_ip: '127.0.0.1', target_port: 70000000000 }],
  ['get_terminal_proxy_command', { shell: ['bash'] }],
  ['open_screen', {}],
  ['run_guided_setup', { target: 'chrome', now: true }],
  ['search_docs', {}],
  ['answer_setup_question', { topic: null }],
  ['list_workflows', { all: true }],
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
