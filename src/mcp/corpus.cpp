/*
 * Serves fixed help text for the assistant tools. builtinDocs and builtinWorkflows return
 * function-local static tables that are built on the first call and shared for the rest of the
 * process. setupAnswers instead rebuilds its list on every call, so the port numbers passed in
 * appear in the text. SearchDocs filters the doc table by lower-cased substring, and AnswerSetup
 * looks one topic up in a fresh setupAnswers list, falling back to a list of the known keys.
 */
#include "mcp/corpus.h"

#include "core/strings.h"

namespace vantrel::mcp {

// The table is built once, and the returned reference stays valid for the whole process.
const std::vector<DocEntry>& builtinDocs() {
  static const std::vector<DocEntry> kDocs = {
      {"HTTPS 抓包",
       "要抓取 HTTPS 流量，需要：1) 安装 CA 证书到系统信任链（使用 install_certificate）；2) 在 SSL "
       "设置中启用目标域名（使用 enable_ssl_host）；3) 确保代理处于运行状态。"},
      {"终端代理配置",
       "在终端中使用 export HTTP_PROXY 和 HTTPS_PROXY 环境变量指向 Vantrel 代理端口。使用 "
       "get_terminal_proxy_command 获取命令。"},
      {"Mock 响应",
       "使用 create_mock_rule 创建 Mock 规则。URL 模式支持 * 通配符。Mock 规则优先级高于 Map Remote "
       "和 Map Local。"},
      {"请求转发",
       "使用 create_map_remote_rule 将请求从一个 URL 转发到另一个 URL。常用：将线上 API 转发到本地 "
       "debug 后端。"},
      {"断点调试",
       "使用 create_breakpoint_rule 设置断点。匹配的请求会暂停，可以在桌面端查看和修改请求/"
       "响应内容后放行。"},
      {"导出与代码生成",
       "使用 export_as_curl 导出 cURL 命令，使用 generate_request_code 生成 "
       "Go/Python/JavaScript/rest-client 格式的请求代码。"},
      {"系统代理", "在桌面端设置中启用系统代理后，所有系统 HTTP/HTTPS 流量都会自动经过 Vantrel。"},
  };
  return kDocs;
}

// Each workflow's steps sit in one string separated by line feeds, numbered in order.
const std::vector<Workflow>& builtinWorkflows() {
  static const std::vector<Workflow> kWorkflows = {
      {"HTTPS 抓包快速开始", "从零配置 HTTPS 抓包环境",
       "1. install_certificate\n2. enable_ssl_host\n3. get_terminal_proxy_command\n4. "
       "在终端执行代理命令\n5. list_captures 查看结果"},
      {"API 调试", "抓取并分析特定 API",
       "1. list_captures 按 host/path 过滤\n2. get_capture_detail 查看详情\n3. export_as_curl 导出 "
       "cURL"},
      {"Mock 接管", "拦截请求返回自定义数据",
       "1. list_captures 找到请求\n2. create_mock_rule 创建规则\n3. 客户端重发验证"},
      {"转发到本地 Debug", "将线上 API 转发到本地",
       "1. create_map_remote_rule 配置转发\n2. enable_ssl_host（如需 HTTPS）\n3. "
       "客户端访问线上域名"},
      {"生成测试请求", "从抓包生成可复用代码",
       "1. list_captures 找到请求\n2. generate_request_code 生成代码\n3. 集成到测试脚本"},
  };
  return kWorkflows;
}

// Each port is converted once and spliced wherever it appears. For example, proxy_port 8888 puts
// "8888" into the ios, android, wsl, docker and node answers. Values are printed as given, without
// any range check, so 0 or a negative port shows up as is.
std::vector<SetupAnswer> setupAnswers(int proxy_port, int api_port) {
  const std::string proxy = std::to_string(proxy_port);
  const std::string api = std::to_string(api_port);
  return {
      {"ios",
       "iOS 真机配置步骤：\n"
       "1. 确保 iPhone 与电脑连接同一个 Wi-Fi\n"
       "2. 在 Safari 中打开 http://<电脑IP>:" + api + "/api/v1/cert/ca.cer 下载证书\n"
       "3. 设置 → 通用 → VPN 与设备管理 → 安装描述文件\n"
       "4. 设置 → 通用 → 关于本机 → 证书信任设置 → 启用完全信任\n"
       "5. 设置 → Wi-Fi → HTTP 代理 → 手动，服务器填电脑 IP，端口 " + proxy},
      {"android",
       "Android 设备配置步骤：\n"
       "1. 在浏览器中打开 http://<电脑IP>:" + api + "/api/v1/cert/ca.pem 下载证书\n"
       "2. 设置 → 安全 → 安装证书 → CA 证书\n"
       "3. Wi-Fi → 代理 → 手动，填写电脑 IP 和端口 " + proxy + "\n"
       "注意：Android 7 及以上版本需要在应用的 network_security_config.xml 中信任用户证书"},
      {"browser",
       "Chrome：使用 run_guided_setup target=chrome 启动一个已配置代理的实例\n"
       "Firefox：设置 → 网络设置 → 手动配置代理\n"
       "Safari：使用系统代理"},
      {"terminal", "使用 get_terminal_proxy_command 获取 export 命令，支持 bash、zsh、fish 和 PowerShell。"},
      {"wsl",
       "WSL 配置步骤：\n"
       "1. 从 /etc/resolv.conf 的 nameserver 行获取宿主机 IP\n"
       "2. export HTTP_PROXY=http://<宿主机IP>:" + proxy + "\n"
       "3. 确保 Windows 防火墙放行该端口"},
      {"docker",
       "Docker 配置：\n"
       "构建时：docker build --build-arg HTTP_PROXY=http://host.docker.internal:" + proxy + " .\n"
       "运行时：docker run -e HTTP_PROXY=http://host.docker.internal:" + proxy + " ..."},
      {"node",
       "Node.js 配置：\n"
       "全局：export HTTP_PROXY=http://127.0.0.1:" + proxy + "\n"
       "npm：npm config set proxy http://127.0.0.1:" + proxy + "\n"
       "代码中：使用 https-proxy-agent 包"},
  };
}

// Titles and contents are lower-cased again on every call, because the table stores them as
// written. An empty query matches every entry, since find with an empty needle returns 0.
std::optional<std::vector<DocEntry>> SearchDocs(std::string_view query) {
  const std::string q = ToLower(query);
  std::vector<DocEntry> out;
  for (const DocEntry& d : builtinDocs()) {
    if (ToLower(d.title).find(q) != std::string::npos ||
        ToLower(d.content).find(q) != std::string::npos)
      out.push_back(d);
  }
  // No match gives nullopt rather than an empty list, so callers can tell "nothing found" apart
  // from a result.
  if (out.empty()) return std::nullopt;
  return out;
}

// Matching is exact after lower-casing, so "IOS" finds "ios", while " ios" or "io" does not.
AnswerSetupOutput AnswerSetup(std::string_view topic, int proxy_port, int api_port) {
  const std::string t = ToLower(topic);
  std::vector<SetupAnswer> answers = setupAnswers(proxy_port, api_port);
  std::string keys;
  for (auto& a : answers) {
    // The content is moved out because the local list is discarded on return.
    if (a.key == t) return AnswerSetupOutput{a.key, std::move(a.content)};
    // Keys are joined with ", " in table order, giving "ios, android, browser, terminal, wsl,
    // docker, node" once the loop ends without a match.
    keys += (keys.empty() ? "" : ", ") + a.key;
  }
  return AnswerSetupOutput{"unknown", "Available topics: " + keys};
}

}  // namespace vantrel::mcp
