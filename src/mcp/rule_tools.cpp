// Rule, SSL and configuration tools (groups 3, 4 and 7).
#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <limits>

#include "config/config.h"
#include "core/port.h"
#include "core/id.h"
#include "core/strings.h"
#include "mcp/groups.h"
#include "mcp/records.h"
#include "proxy/server.h"
#include "rule/rules.h"
#include "sslhosts/ssl_hosts.h"

namespace vantrel::mcp {

namespace {

// Description texts that are passed to Registry::Add for the tools registered below.
constexpr char kDescCreateMock[] =
    "创建 Mock 规则。匹配的\uFFFD\uFFFD\uFFFD求将被拦截，直接返回自定义的响应。";
constexpr char kDescCreateMapRemote[] =
    "创建 Map Remote 规则。匹配的请求将被转发到另一个 URL（例如转发到本地 debug 后端）。";
constexpr char kDescCreateMapLocal[] = "创建 Map Local 规则。匹配的请求将返回本地文件的内容作为响应。";
constexpr char kDescCreateRewrite[] = "创建 Rewrite 规则。\uFFFD\uFFFD\uFFFD改匹配请求的 header 或 body。";
constexpr char kDescCreateBreakpoint[] =
    "创建断点规则。匹配的请求将被暂停，等待用户在桌面端检查和修改后放行。";
constexpr char kDescCreateBlacklist[] = "创建屏蔽规则。匹配的请求将被直接拒绝（返回 403 Forbidden）。";
constexpr char kDescDeleteRule[] = "删除指定类型和 ID 的规则。";
constexpr char kDescListRules[] =
    "列出所有规则。可按类型过滤（mock/map-remote/map-local/breakpoint/rewrite/throttle/"
    "blacklist），不指定类型则返回全部。";
constexpr char kDescGetSSLHosts[] = "获取 SSL/HTTPS 解密的域名配置列表（include 和 exclude）";
constexpr char kDescEnableSSLHost[] =
    "启用指定域名的 HTTPS 流量解密。Vantrel 将对该域名进行 MITM 拦截以查看加密内容。";
constexpr char kDescDisableSSLHost[] = "禁用指定域名的 HTTPS 解密，恢复直接透传。";
constexpr char kDescToggleNoCaching[] =
    "开关缓存剥离：启用后剥离所有 cache 相关 headers，强制每次从服务端获取最新内容。";
constexpr char kDescCreateDNSSpoofing[] = "创建 DNS 欺骗规则，将指定域名解析到自定义 IP。";
constexpr char kDescGetTerminalProxyCommand[] = "返回终端代理环境变量配置命令。";

// The fixed id of the single rewrite rule that toggle_no_caching adds and removes. It is how the
// rule is found again among the other rewrites.
constexpr char kNoCachingID[] = "__no-caching__";

// Milliseconds that still fit the rule's nanosecond delay.
constexpr std::int64_t kMaxDelayMS = std::numeric_limits<std::int64_t>::max() / 1000000;

// ---- Group 3: rules -----------------------------------------------------------

// Adds through the engine and saves the rule set when the kind is saved.
template <class Rule>
Result<RuleCreatedOutput> Created(const Deps& deps, Rule r, void (rule::Engine::*add)(Rule),
                                  std::string type, std::string message, bool persisted = true) {
  // The id is copied before r is moved into the engine, since it is returned in the output.
  const std::string id = r.id;
  ((*deps.RuleEngine).*add)(std::move(r));
  // Kinds with persisted false are only added to the engine and are not written to RulesPath.
  if (persisted) rule::SaveAfterChange(*deps.RuleEngine, deps.RulesPath);
  return RuleCreatedOutput{id, std::move(type), std::move(message)};
}

// One kind as the rule tools name it: its type, its key in list_rules, and
// list and remove through the engine.
struct Kind {
  // type is the name used in tool inputs ("map-remote"); key names the ListRulesOutput field
  // ("map_remote").
  std::string_view type;
  std::string_view key;
  bool persisted;
  std::function<OrderedJson(const rule::Engine&)> list;
  std::function<bool(const rule::Engine&, std::string_view)> has;
  std::function<void(rule::Engine&, std::string_view)> remove;
};

// Binds the engine's getter and remover into lambdas, so delete_rule and list_rules loop over
// Kinds() without writing code for each kind. list turns each rule into JSON with rule::ToJSON,
// and has looks for an exact id match.
template <class Rule>
Kind MakeKind(std::string_view type, std::string_view key, bool persisted,
              rule::RuleList<Rule> (rule::Engine::*get)() const,
              void (rule::Engine::*remove)(std::string_view)) {
  return Kind{
      type, key, persisted,
      [get](const rule::Engine& e) {
        OrderedJson a = OrderedJson::array();
        for (const auto& r : (e.*get)()) a.push_back(rule::ToJSON(*r));
        return a;
      },
      [get](const rule::Engine& e, std::string_view id) {
        // A linear scan over the list returned by the getter.
        for (const auto& r : (e.*get)())
          if (r->id == id) return true;
        return false;
      },
      [remove](rule::Engine& e, std::string_view id) { (e.*remove)(id); }};
}

const std::vector<Kind>& Kinds() {
  using E = rule::Engine;
  // Built on the first call. The order here is the order in which delete_rule searches and
  // list_rules fills. Only blacklist is not persisted.
  static const std::vector<Kind> kKinds = {
      MakeKind("mock", "mock", true, &E::GetMocks, &E::RemoveMock),
      MakeKind("map-remote", "map_remote", true, &E::GetMapRemotes, &E::RemoveMapRemote),
      MakeKind("map-local", "map_local", true, &E::GetMapLocals, &E::RemoveMapLocal),
      MakeKind("breakpoint", "breakpoint", true, &E::GetBreakpoints, &E::RemoveBreakpoint),
      MakeKind("rewrite", "rewrite", true, &E::GetRewrites, &E::RemoveRewrite),
      MakeKind("throttle", "throttle", true, &E::GetThrottles, &E::RemoveThrottle),
      MakeKind("blacklist", "blacklist", false, &E::GetBlacklists, &E::RemoveBlacklist),
  };
  return kKinds;
}

// Maps a Kind key to its output field. A key not named here, "blacklist" included, lands in
// out.blacklist.
OrderedJson* ListSlot(ListRulesOutput& out, std::string_view key) {
  if (key == "mock") return &out.mock;
  if (key == "map_remote") return &out.map_remote;
  if (key == "map_local") return &out.map_local;
  if (key == "breakpoint") return &out.breakpoint;
  if (key == "rewrite") return &out.rewrite;
  if (key == "throttle") return &out.throttle;
  return &out.blacklist;
}

// Matches every URL ("*"). It removes the request's conditional headers and the response's caching
// headers, then adds a no-cache Cache-Control; the remove actions come before the add in the list.
rule::RewriteRule NoCachingRule() {
  rule::RewriteRule r;
  r.id = kNoCachingID;
  r.url_pattern = "*";
  r.enabled = true;
  r.actions = std::vector<rule::RewriteAction>{
      {"remove_header", "request", "If-Modified-Since", ""},
      {"remove_header", "request", "If-None-Match", ""},
      {"remove_header", "response", "Cache-Control", ""},
      {"remove_header", "response", "Expires", ""},
      {"remove_header", "response", "ETag", ""},
      {"remove_header", "response", "Last-Modified", ""},
      {"add_header", "response", "Cache-Control", "no-cache, no-store, must-revalidate"},
  };
  return r;
}

// ---- Configuration changes (groups 4 and 7) ------------------------------------

// Changes the shared configuration and saves it. fn may refuse; then nothing
// changes. With ReloadConfigFrom set the file is read again first, so keys
// saved by another program meanwhile are kept; a file that does not load is
// left as it is.
Status ChangeConfig(const Deps& deps, const std::function<Status(config::Config&)>& fn) {
  // refused tells a refusal by the callback apart from a failure to save. Only the latter gets the
  // "failed to save config" prefix, and a refusal is returned as it is.
  bool refused = false;
  auto st = deps.Config->TryUpdate(
      [&](config::Config& c) -> Status {
        if (!deps.ReloadConfigFrom.empty()) {
          auto loaded = config::Load(deps.ReloadConfigFrom);
          // A load failure is returned from inside the callback, so the update does not go ahead
          // with a stale copy.
          if (!loaded) return FailWrap("failed to load config", loaded.error());
          // c is replaced whole by the file's contents before fn applies its change on top.
          c = std::move(*loaded);
        }
        return fn(c);
      },
      &refused);
  if (!st && !refused) return FailWrap("failed to save config", st.error());
  return st;
}

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<SSLHostOutput> ChangeSSLHost(const Deps& deps, const std::string& host, bool enable) {
  // The raw host is passed on; normalization here only rejects input that normalizes to nothing,
  // before the config is touched.
  if (sslhosts::NormalizeHost(host).empty()) return Fail("host is required");
  SSLHostOutput out;
  auto st = ChangeConfig(deps, [&](config::Config& c) -> Status {
    // out is filled inside the update, so include_hosts reflects the list just after this change.
    out.pattern = enable ? sslhosts::EnableHost(c.ssl, host) : sslhosts::DisableHost(c.ssl, host);
    out.include_hosts = config::Items(c.ssl.include_hosts);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Result<MapRemoteSplit> SplitMapRemote(std::string_view from_url, std::string_view to_url) {
  auto from = boost::urls::parse_uri_reference(from_url);
  if (!from) return Fail("invalid from_url: " + from.error().message());
  auto to = boost::urls::parse_uri_reference(to_url);
  if (!to) return Fail("invalid to_url: " + to.error().message());
  MapRemoteSplit s;
  s.from_scheme = from->scheme();
  s.from_host = from->encoded_host_and_port();
  s.from_path = from->path();
  s.to_scheme = to->scheme();
  s.to_host = to->host_address();
  s.to_path = to->path();
  if (to->has_port()) {
    std::string_view port = to->port();
    if (!port.empty()) {
      auto n = ParsePort(port);
      if (!n) return Fail("invalid to_url: invalid port \"" + std::string(port) + "\"");
      s.to_port = *n;
    }
  }
  return s;
}

std::string TerminalProxyCommand(std::string_view shell, int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (shell == "fish")
    return "set -x HTTP_PROXY \"" + url + "\"; set -x HTTPS_PROXY \"" + url + "\"";
  if (shell == "powershell")
    return "$env:HTTP_PROXY=\"" + url + "\"; $env:HTTPS_PROXY=\"" + url + "\"";
  return "export HTTP_PROXY=\"" + url + "\" HTTPS_PROXY=\"" + url + "\"";
}

void RegisterRuleTools(Registry& reg, const Deps& deps) {
  reg.Add<CreateMockRuleInput, RuleCreatedOutput>(
      "create_mock_rule", kDescCreateMock,
      [deps](const CreateMockRuleInput& in) -> Result<RuleCreatedOutput> {
        // Beyond three digits the status line is malformed; below 100 it is no status.
        if (in.status_code < 100 || in.status_code > 999)
          return Fail("invalid status_code " + std::to_string(in.status_code) +
                      ": must be between 100 and 999");
        // Negative delays are rejected; 0 means the mock answers at once.
        if (in.delay_ms < 0 || in.delay_ms > kMaxDelayMS)
          return Fail("invalid delay_ms " + std::to_string(in.delay_ms) +
                      ": must be between 0 and " + std::to_string(kMaxDelayMS));
        rule::MockRule r;
        // Each call gets a fresh UUID, so creating the same pattern twice gives two separate
        // rules.
        r.id = NewUUIDv4();
        r.url_pattern = in.url_pattern;
        r.method = in.method;
        r.status_code = in.status_code;
        r.headers = in.headers;
        r.body = in.body;
        r.delay = std::chrono::milliseconds(in.delay_ms);
        r.enabled = true;
        return Created(deps, std::move(r), &rule::Engine::AddMock, "mock", "Mock rule created");
      });

  reg.Add<CreateMapRemoteRuleInput, RuleCreatedOutput>(
      "create_map_remote_rule", kDescCreateMapRemote,
      [deps](const CreateMapRemoteRuleInput& in) -> Result<RuleCreatedOutput> {
        auto split = SplitMapRemote(in.from_url, in.to_url);
        // Parse errors come back as a handler error (is_error set), not as invalid params.
        if (!split) return std::unexpected(split.error());
        rule::MapRemoteRule r;
        r.id = NewUUIDv4();
        r.from_scheme = split->from_scheme;
        r.from_host = split->from_host;
        r.from_path = split->from_path;
        r.to_scheme = split->to_scheme;
        r.to_host = split->to_host;
        r.to_port = split->to_port;
        r.to_path = split->to_path;
        r.preserve_host = in.preserve_host;
        r.enabled = true;
        return Created(deps, std::move(r), &rule::Engine::AddMapRemote, "map-remote",
                       "Map Remote rule created");
      });

  reg.Add<CreateMapLocalRuleInput, RuleCreatedOutput>(
      "create_map_local_rule", kDescCreateMapLocal, [deps](const CreateMapLocalRuleInput& in) {
        rule::MapLocalRule r;
        r.id = NewUUIDv4();
        r.url_pattern = in.url_pattern;
        r.local_path = in.local_path;
        r.enabled = true;
        return Created(deps, std::move(r), &rule::Engine::AddMapLocal, "map-local",
                       "Map Local rule created");
      });

  reg.Add<CreateRewriteRuleInput, RuleCreatedOutput>(
      "create_rewrite_rule", kDescCreateRewrite, [deps](const CreateRewriteRuleInput& in) {
        rule::RewriteRule r;
        r.id = NewUUIDv4();
        r.url_pattern = in.url_pattern;
        // This tool makes exactly one action per rule, built from the four input fields.
        r.actions = std::vector<rule::RewriteAction>{{in.action, in.target, in.key, in.value}};
        r.enabled = true;
        return Created(deps, std::move(r), &rule::Engine::AddRewrite, "rewrite",
                       "Rewrite rule created");
      });

  reg.Add<CreateBreakpointRuleInput, RuleCreatedOutput>(
      "create_breakpoint_rule", kDescCreateBreakpoint, [deps](const CreateBreakpointRuleInput& in) {
        rule::BreakpointRule r;
        r.id = NewUUIDv4();
        r.url_pattern = in.url_pattern;
        r.methods = in.methods;
        r.pause_on_request = in.pause_on_request;
        r.pause_on_response = in.pause_on_response;
        r.enabled = true;
        return Created(deps, std::move(r), &rule::Engine::AddBreakpoint, "breakpoint",
                       "Breakpoint rule created");
      });

  reg.Add<CreateBlacklistRuleInput, RuleCreatedOutput>(
      "create_blacklist_rule", kDescCreateBlacklist, [deps](const CreateBlacklistRuleInput& in) {
        rule::BlacklistRule r;
        r.id = NewUUIDv4();
        r.url_pattern = in.url_pattern;
        r.methods = in.methods;
        r.enabled = true;
        // Not saved, so the rule file on disk does not hold it.
        return Created(deps, std::move(r), &rule::Engine::AddBlacklist, "blacklist",
                       "Blacklist rule created", /*persisted=*/false);
      });

  reg.Add<DeleteRuleInput, MessageOutput>(
      "delete_rule", kDescDeleteRule, [deps](const DeleteRuleInput& in) -> Result<MessageOutput> {
        // in.type must equal a Kind's type exactly: "map-remote" works, while "map_remote" falls
        // through to "unknown rule type".
        for (const Kind& k : Kinds()) {
          if (k.type != in.type) continue;
          // Checked before removal, so an unknown id changes nothing and saves nothing.
          if (!k.has(*deps.RuleEngine, in.id)) return Fail("rule not found: " + in.id);
          k.remove(*deps.RuleEngine, in.id);
          if (k.persisted) rule::SaveAfterChange(*deps.RuleEngine, deps.RulesPath);
          return MessageOutput{"Rule " + in.id + " deleted from " + in.type};
        }
        return Fail("unknown rule type: " + in.type);
      });

  reg.Add<ListRulesInput, ListRulesOutput>(
      "list_rules", kDescListRules, [deps](const ListRulesInput& in) {
        ListRulesOutput out;
        for (const Kind& k : Kinds()) {
          // An empty type fills every slot. A type that matches no kind fills none and returns the
          // default output without an error; "mock" fills only out.mock.
          if (!in.type.empty() && in.type != k.type) continue;
          *ListSlot(out, k.key) = k.list(*deps.RuleEngine);
        }
        return Result<ListRulesOutput>(std::move(out));
      });
}

void RegisterSSLTools(Registry& reg, const Deps& deps) {
  reg.Add<Empty, GetSSLHostsOutput>("get_ssl_hosts", kDescGetSSLHosts, [deps](const Empty&) {
    // Reads the current configuration snapshot; nothing is reloaded from the file.
    auto c = deps.Config->Get();
    return Result<GetSSLHostsOutput>(GetSSLHostsOutput{c->ssl.include_hosts, c->ssl.exclude_hosts});
  });
  reg.Add<SSLHostInput, SSLHostOutput>(
      "enable_ssl_host", kDescEnableSSLHost,
      [deps](const SSLHostInput& in) { return ChangeSSLHost(deps, in.host, true); });
  reg.Add<SSLHostInput, SSLHostOutput>(
      "disable_ssl_host", kDescDisableSSLHost,
      [deps](const SSLHostInput& in) { return ChangeSSLHost(deps, in.host, false); });
}

void RegisterConfigTools(Registry& reg, const Deps& deps) {
  reg.Add<ToggleNoCachingInput, ToggleNoCachingOutput>(
      "toggle_no_caching", kDescToggleNoCaching, [deps](const ToggleNoCachingInput& in) {
        // If the rule is absent, the call adds it. If it is present, enabled true leaves it as it
        // is and enabled false removes it.
        rule::Engine& engine = *deps.RuleEngine;
        bool found = false;
        for (const auto& r : engine.GetRewrites())
          if (r->id == kNoCachingID) found = true;
        ToggleNoCachingOutput out;
        if (!found) {
          engine.AddRewrite(NoCachingRule());
          out = {true, "No-caching enabled"};
        } else if (in.enabled) {
          // Returns before saving, since nothing changed.
          return Result<ToggleNoCachingOutput>(ToggleNoCachingOutput{true, "No change"});
        } else {
          engine.RemoveRewrite(kNoCachingID);
          out = {false, "No-caching disabled"};
        }
        // Saved after either an add or a remove, keeping the rule file in step with the engine.
        rule::SaveAfterChange(engine, deps.RulesPath);
        return Result<ToggleNoCachingOutput>(out);
      });

  reg.Add<CreateDNSSpoofingInput, DNSSpoofingOutput>(
      "create_dns_spoofing_rule", kDescCreateDNSSpoofing,
      [deps](const CreateDNSSpoofingInput& in) -> Result<DNSSpoofingOutput> {
        // Blank names are rejected, but the untrimmed hostname is what gets stored.
        if (TrimSpace(in.hostname).empty()) return Fail("hostname is required");
        // A wrong address would break every connection to the host.
        if (!IsIPAddress(in.target_ip))
          return Fail("invalid target_ip " + GoQuote(in.target_ip) +
                      ": must be an IPv4 or IPv6 address");
        auto st = ChangeConfig(deps, [&](config::Config& c) -> Status {
          // The existing overrides are copied and the new one appended. A second call for the same
          // hostname adds another entry instead of replacing the first.
          std::vector<config::DNSOverride> overrides = config::Items(c.dns.overrides);
          overrides.push_back({in.hostname, in.target_ip});
          c.dns.overrides = std::move(overrides);
          // Creating an override also switches spoofing on.
          c.dns.spoofing_enabled = true;
          return Ok();
        });
        if (!st) return std::unexpected(st.error());
        std::string message = "DNS spoofing: " + in.hostname + " → " + in.target_ip;
        // With no proxy, or with overrides not active in it, the message says the change waits for
        // a restart.
        if (!deps.Proxy || !deps.Proxy->DNSOverridesActive())
          message += " (takes effect after Vantrel restarts)";
        return DNSSpoofingOutput{NewUUIDv4(), std::move(message)};
      });

  reg.Add<GetTerminalProxyCommandInput, TerminalProxyCommandOutput>(
      "get_terminal_proxy_command", kDescGetTerminalProxyCommand,
      [deps](const GetTerminalProxyCommandInput& in) {
        // An empty shell defaults to "bash", which takes the export form. The chosen shell is
        // echoed back in the output.
        const std::string shell = in.shell.empty() ? "bash" : in.shell;
        // The port is read from the configuration at call time, so a changed proxy_port shows up
        // at once.
        const int port = deps.Config->Get()->proxy_port;
        return Result<TerminalProxyCommandOutput>(
            TerminalProxyCommandOutput{TerminalProxyCommand(shell, port), shell});
      });
}

}  // namespace vantrel::mcp
