// Rule, SSL, configuration, desktop and help tools, called through the
// protocol core as a client calls them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "capture/store.h"
#include "config/config.h"
#include "core/files.h"
#include "mcp/corpus.h"
#include "mcp/groups.h"
#include "mcp/tools.h"
#include "rule/rules.h"
#include "support/fake_runner.h"

namespace vantrel::mcp {
namespace {

namespace fs = std::filesystem;

class Events : public EventSink {
 public:
  void Broadcast(std::string_view type, const Json& data) override {
    sent.emplace_back(std::string(type), data);
  }
  std::string LocalIP() override { return "192.0.2.1"; }
  std::size_t ClientCount() override { return clients; }
  // 0 means no desktop UI is connected; open_screen refuses in that case.
  std::size_t clients = 0;
  // Event type and payload, in broadcast order.
  std::vector<std::pair<std::string, Json>> sent;
};

// Returns "<missing>" when the file cannot be read, so comparisons fail with a visible value.
std::string Slurp(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<missing>";
}

class ConfigToolsTest : public ::testing::Test {
 protected:
  // The directory name includes the process id and the test name, so separate processes and tests
  // do not share files; it is wiped first in case an earlier run left it. data_dir points here, so
  // saved configuration lands in dir_/config.json.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantrel-mcp-tools-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::Config c = config::Default();
    c.data_dir = dir_.string();
    deps_.Config = std::make_shared<config::SharedConfig>(c);
    deps_.Store = capture::NewMemoryStore();
    deps_.RuleEngine = rule::NewEngine();
    deps_.RulesPath = (dir_ / "rules.json").string();
    deps_.Events = events_;
    deps_.Runner = runner_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The server is built on first use, so a test can adjust deps_ before its first call. Each call
  // is sent as a JSON-RPC tools/call request through the same text entry point a client uses, and
  // a reply is expected for every call.
  Json Reply(std::string_view name, const Json& args) {
    if (!server_) server_ = NewMCPServer(deps_);
    Json msg = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    auto out = server_->HandleText(msg.dump());
    EXPECT_TRUE(out.has_value());
    return Json::parse(*out);
  }
  // The structured answer of a successful call.
  Json Ok(std::string_view name, const Json& args = Json::object()) {
    // A successful call must have its text content parse to exactly the structured content, so the
    // structured value is all the caller needs.
    Json r = Reply(name, args);
    EXPECT_FALSE(r["result"].value("isError", false)) << name << " " << r.dump();
    EXPECT_EQ(Json::parse(r["result"]["content"][0]["text"].get<std::string>()),
              r["result"]["structuredContent"]);
    return r["result"]["structuredContent"];
  }
  // The message of a failed call (isError, no structured content).
  std::string Err(std::string_view name, const Json& args = Json::object()) {
    // Returns the first text block of an isError result, which is the tool's error message.
    Json r = Reply(name, args);
    EXPECT_TRUE(r["result"].value("isError", false)) << name << " " << r.dump();
    EXPECT_FALSE(r["result"].contains("structuredContent"));
    return r["result"]["content"][0]["text"];
  }
  // Dropping the server makes the next Reply build a new one from the current deps_.
  void Rebuild() { server_ = nullptr; }

  fs::path dir_;
  Deps deps_;
  // Shared with deps_, so the test can read what the tools broadcast.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<Server> server_;
};

// Registration needs only a config and a rule engine to list the tools; the names must appear in
// this exact order.
TEST(ToolListTest, ThirtyToolsInGroupOrder) {
  Deps deps;
  deps.Config = std::make_shared<config::SharedConfig>(config::Default());
  deps.RuleEngine = rule::NewEngine();
  std::vector<std::string> names;
  auto reg = RegisterTools(deps);
  for (const auto& t : reg->tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "get_version", "get_proxy_status", "toggle_recording", "clear_captures",
                       "list_captures", "get_capture_detail", "create_mock_rule",
                       "create_map_remote_rule", "create_map_local_rule", "create_rewrite_rule",
                       "create_breakpoint_rule", "create_blacklist_rule", "delete_rule",
                       "list_rules", "get_ssl_hosts", "enable_ssl_host", "disable_ssl_host",
                       "get_cert_status", "install_certificate", "uninstall_certificate",
                       "export_as_curl", "generate_request_code", "toggle_no_caching",
                       "create_dns_spoofing_rule", "get_terminal_proxy_command", "open_screen",
                       "run_guided_setup", "search_docs", "answer_setup_question",
                       "list_workflows"}));

  // Golden schemas: a nullable table in input, null-or-list output, "any" values.
  auto schema = [&](std::string_view name, bool input) {
    const Tool* t = reg->Find(name);
    return t ? (input ? t->input_schema : t->output_schema).dump() : "";
  };
  // Exact strings pin key order as well as content: headers may be null or an object of strings,
  // three fields are required and extra properties are refused.
  EXPECT_EQ(schema("create_mock_rule", true),
            R"({"type":"object","properties":{"url_pattern":{"type":"string"},"method":{"type":"string"},)"
            R"("status_code":{"type":"integer"},"headers":{"type":["null","object"],"additionalProperties":)"
            R"({"type":"string"}},"body":{"type":"string"},"delay_ms":{"type":"integer"}},"required":)"
            R"(["url_pattern","status_code","body"],"additionalProperties":false})");
  EXPECT_EQ(schema("search_docs", false),
            R"({"type":"object","properties":{"results":{"type":["null","array"],"items":{"type":"object",)"
            R"("properties":{"title":{"type":"string"},"content":{"type":"string"}},"required":["title",)"
            R"("content"]}}},"required":["results"]})");
  // Every rule kind has an empty schema, so any value is accepted for it.
  EXPECT_EQ(schema("list_rules", false),
            R"({"type":"object","properties":{"mock":{},"map_remote":{},"map_local":{},"breakpoint":{},)"
            R"("rewrite":{},"throttle":{},"blacklist":{}}})");
  EXPECT_EQ(schema("run_guided_setup", false),
            R"({"type":"object","properties":{"message":{"type":"string"},"steps":{"type":"string"}},)"
            R"("required":["message"]})");
}

TEST(SplitMapRemoteTest, Cases) {
  struct Case {
    std::string from, to;
    MapRemoteSplit want;
  };
  // Both URLs are split into scheme, host and path; to_port is set only from an explicit port and
  // is 0 otherwise, while from_host keeps its port as text.
  const Case cases[] = {
      {"https://api.example.com/v1/*", "http://localhost:3000/v1/",
       {"https", "api.example.com", "/v1/*", "http", "localhost", "/v1/", 3000}},
      // The from host keeps its port; query and fragment are dropped.
      {"http://api.example.com:8443/a?x=1#f", "https://backend.test/b?y=2#g",
       {"http", "api.example.com:8443", "/a", "https", "backend.test", "/b", 0}},
      // Without a scheme the text is a path.
      {"api.example.com/v1", "localhost:3000", {"", "", "api.example.com/v1", "localhost", "", "3000", 0}},
      {"/only/path", "http://[::1]:9000/x", {"", "", "/only/path", "http", "::1", "/x", 9000}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    auto got = SplitMapRemote(c.from, c.to);
    ASSERT_TRUE(got) << c.from << " " << got.error().message;
    EXPECT_EQ(got->from_scheme, c.want.from_scheme) << c.from;
    EXPECT_EQ(got->from_host, c.want.from_host) << c.from;
    EXPECT_EQ(got->from_path, c.want.from_path) << c.from;
    EXPECT_EQ(got->to_scheme, c.want.to_scheme) << c.to;
    EXPECT_EQ(got->to_host, c.want.to_host) << c.to;
    EXPECT_EQ(got->to_path, c.want.to_path) << c.to;
    EXPECT_EQ(got->to_port, c.want.to_port) << c.to;
  }
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; a space in the host is
  // refused.
  EXPECT_EQ(SplitMapRemote("http://a b/", "/").error().message.rfind("invalid from_url: ", 0), 0u);
  // Ports 0 and those above 65535 are refused with the exact text quoted.
  for (const char* port : {"99999", "0", "65536"})
    EXPECT_EQ(SplitMapRemote("/", std::string("http://x:") + port + "/").error().message,
              std::string("invalid to_url: invalid port \"") + port + "\"")
        << port;
  EXPECT_EQ(SplitMapRemote("/", "http://[::1/").error().message.rfind("invalid to_url: ", 0), 0u);
}

TEST(TerminalProxyCommandTest, Shells) {
  // Only lower-case "fish" and "powershell" get their own syntax; any other name, "PowerShell"
  // included, gets the export form.
  const std::pair<std::string, std::string> cases[] = {
      {"bash", R"(export HTTP_PROXY="http://127.0.0.1:8899" HTTPS_PROXY="http://127.0.0.1:8899")"},
      {"zsh", R"(export HTTP_PROXY="http://127.0.0.1:8899" HTTPS_PROXY="http://127.0.0.1:8899")"},
      {"PowerShell", R"(export HTTP_PROXY="http://127.0.0.1:8899" HTTPS_PROXY="http://127.0.0.1:8899")"},
      {"fish", R"(set -x HTTP_PROXY "http://127.0.0.1:8899"; set -x HTTPS_PROXY "http://127.0.0.1:8899")"},
      {"powershell", R"($env:HTTP_PROXY="http://127.0.0.1:8899"; $env:HTTPS_PROXY="http://127.0.0.1:8899")"},
  };
  for (const auto& [shell, want] : cases) EXPECT_EQ(TerminalProxyCommand(shell, 8899), want) << shell;
}

TEST_F(ConfigToolsTest, TerminalCommandUsesTheConfiguredPort) {
  deps_.Config->Mutate([](config::Config& c) { c.proxy_port = 9123; });
  // With no shell argument the reply uses bash and takes the port from the shared config.
  EXPECT_EQ(Ok("get_terminal_proxy_command"),
            (Json{{"command", TerminalProxyCommand("bash", 9123)}, {"shell", "bash"}}));
  EXPECT_EQ(Ok("get_terminal_proxy_command", {{"shell", "zsh"}})["shell"], "zsh");
}

TEST_F(ConfigToolsTest, CreateRulesStoreAndSave) {
  // Headers, delay and status are all passed, so the first stored mock can be checked field by
  // field.
  Json mock = Ok("create_mock_rule", {{"url_pattern", "*/api/*"},
                                      {"status_code", 201},
                                      {"body", "{}"},
                                      {"delay_ms", 250},
                                      {"headers", {{"X-A", "1"}}}});
  EXPECT_EQ(mock["type"], "mock");
  EXPECT_EQ(mock["message"], "Mock rule created");
  // The id must have UUID text form with version digit 4 and variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(mock["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  Ok("create_mock_rule", {{"url_pattern", "*"}, {"status_code", 200}, {"body", ""}});
  auto mocks = deps_.RuleEngine->GetMocks();
  ASSERT_EQ(mocks.size(), 2u);
  EXPECT_EQ(mocks[0]->delay, std::chrono::milliseconds(250));
  EXPECT_TRUE(mocks[0]->enabled);
  EXPECT_EQ(mocks[1]->delay.count(), 0);
  // A mock created without headers keeps them empty rather than as an empty map.
  EXPECT_FALSE(mocks[1]->headers.has_value());  // null, as a rule without headers

  // from_url and to_url are split as in SplitMapRemote, so the stored rule has from_host
  // "api.example.com" and to_port 3000.
  Ok("create_map_remote_rule", {{"from_url", "https://api.example.com/v1/*"},
                                {"to_url", "http://localhost:3000/v1/"},
                                {"preserve_host", true}});
  auto mr = deps_.RuleEngine->GetMapRemotes().at(0);
  EXPECT_EQ(mr->from_host, "api.example.com");
  EXPECT_EQ(mr->to_port, 3000);
  EXPECT_TRUE(mr->preserve_host);
  EXPECT_EQ(Ok("create_map_local_rule", {{"url_pattern", "*"}, {"local_path", "/nope"}})["type"],
            "map-local");
  // The flat action arguments become a one-element actions list, with target stored as "where" and
  // key as "header".
  Ok("create_rewrite_rule", {{"url_pattern", "*"}, {"action", "add_header"}, {"target", "response"},
                             {"key", "X-T"}, {"value", "1"}});
  auto rw = deps_.RuleEngine->GetRewrites().at(0);
  EXPECT_EQ(rule::ToJSON(*rw)["actions"],
            OrderedJson::parse(R"([{"type":"add_header","where":"response","header":"X-T","value":"1"}])"));
  Ok("create_breakpoint_rule", {{"url_pattern", "*"}, {"pause_on_request", true}});
  // A breakpoint created without methods keeps them empty.
  EXPECT_FALSE(deps_.RuleEngine->GetBreakpoints().at(0)->methods.has_value());
  Ok("create_blacklist_rule", {{"url_pattern", "*.ads.*"}, {"methods", {"GET"}}});

  // rules.json holds every saved kind (blacklists stay in memory).
  auto reloaded = rule::NewEngine();
  ASSERT_TRUE(reloaded->Load(deps_.RulesPath));
  EXPECT_EQ(reloaded->GetMocks().size(), 2u);
  EXPECT_EQ(reloaded->GetMapRemotes().size(), 1u);
  EXPECT_EQ(reloaded->GetMapLocals().size(), 1u);
  EXPECT_EQ(reloaded->GetRewrites().size(), 1u);
  EXPECT_EQ(reloaded->GetBreakpoints().size(), 1u);
  EXPECT_TRUE(reloaded->GetBlacklists().empty());
  EXPECT_EQ(deps_.RuleEngine->GetBlacklists().size(), 1u);
}

TEST_F(ConfigToolsTest, RefusedRulesChangeNothing) {
  // Each case extends these base arguments, so only the field under test differs.
  const Json base = {{"url_pattern", "*"}, {"body", ""}};
  auto with = [&](Json extra) {
    Json a = base;
    a.update(extra);
    return a;
  };
  // status_code must lie in 100..999, inclusive; delay_ms must be 0 or more and has an upper
  // bound.
  EXPECT_EQ(Err("create_mock_rule", with({{"status_code", 0}})),
            "invalid status_code 0: must be between 100 and 999");
  EXPECT_EQ(Err("create_mock_rule", with({{"status_code", 1000}})),
            "invalid status_code 1000: must be between 100 and 999");
  EXPECT_EQ(Err("create_mock_rule", with({{"status_code", 200}, {"delay_ms", -1}})),
            "invalid delay_ms -1: must be between 0 and 9223372036854");
  EXPECT_NE(Err("create_mock_rule", with({{"status_code", 200}, {"delay_ms", 9223372036855}})), "");
  EXPECT_EQ(Err("create_map_remote_rule", {{"from_url", "http://a b/"}, {"to_url", "/"}})
                .rfind("invalid from_url: ", 0),
            0u);
  // Schema violations never reach a handler.
  for (const Json& args : {with(Json::object()), with({{"status_code", 200}, {"delay_ms", 1.5}}),
                           with({{"status_code", "200"}}), with({{"status_code", 200}, {"x", 1}})}) {
    EXPECT_EQ(Reply("create_mock_rule", args)["error"]["code"], -32602) << args;
  }
  // No refused call may add a rule or create rules.json.
  EXPECT_TRUE(deps_.RuleEngine->GetMocks().empty());
  EXPECT_TRUE(deps_.RuleEngine->GetMapRemotes().empty());
  EXPECT_FALSE(fs::exists(deps_.RulesPath));
}

TEST_F(ConfigToolsTest, DeleteRule) {
  // Type names are case-sensitive, and an id is searched only within the given type, so a mock id
  // under "rewrite" is not found.
  std::string id = Ok("create_mock_rule", {{"url_pattern", "*"}, {"status_code", 200}, {"body", ""}})["id"];
  EXPECT_EQ(Err("delete_rule", {{"type", "Mock"}, {"id", id}}), "unknown rule type: Mock");
  EXPECT_EQ(Err("delete_rule", {{"type", "mock"}, {"id", "nope"}}), "rule not found: nope");
  EXPECT_EQ(Err("delete_rule", {{"type", "rewrite"}, {"id", id}}), "rule not found: " + id);
  EXPECT_EQ(deps_.RuleEngine->GetMocks().size(), 1u);
  // A successful delete is saved, as the reload from rules.json confirms.
  EXPECT_EQ(Ok("delete_rule", {{"type", "mock"}, {"id", id}})["message"],
            "Rule " + id + " deleted from mock");
  EXPECT_TRUE(deps_.RuleEngine->GetMocks().empty());
  auto reloaded = rule::NewEngine();
  ASSERT_TRUE(reloaded->Load(deps_.RulesPath));
  EXPECT_TRUE(reloaded->GetMocks().empty());
}

TEST_F(ConfigToolsTest, ListRulesFilters) {
  Ok("create_map_remote_rule", {{"from_url", "/a"}, {"to_url", "http://b:81/c"}});
  rule::ThrottleRule t;
  t.id = "t1";
  t.url_pattern = "*";
  t.delay = std::chrono::seconds(1);
  // Added to the engine directly, so the listing covers a kind that no tool here creates.
  deps_.RuleEngine->AddThrottle(t);
  const OrderedJson mr = rule::ToJSON(*deps_.RuleEngine->GetMapRemotes().at(0));
  const OrderedJson th = rule::ToJSON(t);
  struct Case {
    Json args;
    std::string want;
  };
  // The type filter uses hyphenated names; an empty type acts as no filter, while "map_remote" and
  // "Mock" match no kind and give an empty object.
  const Case cases[] = {
      {Json::object(),
       R"({"mock":[],"map_remote":[)" + mr.dump() + R"(],"map_local":[],"breakpoint":[],"rewrite":[],"throttle":[)" +
           th.dump() + R"(],"blacklist":[]})"},
      {{{"type", ""}}, ""},  // same as no type
      {{{"type", "map-remote"}}, R"({"map_remote":[)" + mr.dump() + "]}"},
      {{{"type", "throttle"}}, R"({"throttle":[)" + th.dump() + "]}"},
      {{{"type", "mock"}}, R"({"mock":[]})"},
      {{{"type", "map_remote"}}, "{}"},
      {{{"type", "Mock"}}, "{}"},
  };
  for (const Case& c : cases) {
    Json r = Reply("list_rules", c.args)["result"];
    // An empty want means the same output as the unfiltered first case.
    const std::string want = c.want.empty() ? cases[0].want : c.want;
    // The raw text is compared, so keys must come out in kind order and each rule exactly as
    // rule::ToJSON dumps it.
    EXPECT_EQ(r["content"][0]["text"], want) << c.args;  // keys in kind order
  }
}

TEST_F(ConfigToolsTest, ToggleNoCaching) {
  const std::pair<Json, Json> calls[] = {
      {Json::object(), {{"enabled", true}, {"message", "No-caching enabled"}}},
      {{{"enabled", true}}, {{"enabled", true}, {"message", "No change"}}},
      {Json::object(), {{"enabled", false}, {"message", "No-caching disabled"}}},
      {{{"enabled", false}}, {{"enabled", true}, {"message", "No-caching enabled"}}},
  };
  for (const auto& [args, want] : calls) EXPECT_EQ(Ok("toggle_no_caching", args), want) << args;
  auto rw = deps_.RuleEngine->GetRewrites();
  ASSERT_EQ(rw.size(), 1u);
  // Under one fixed id the toggles leave a single rewrite rule, which removes the request
  // validators and response caching headers and then adds a no-cache Cache-Control.
  EXPECT_EQ(rule::ToJSON(*rw[0]).dump(),
            R"({"id":"__no-caching__","url_pattern":"*","method":"","actions":[)"
            R"({"type":"remove_header","where":"request","header":"If-Modified-Since","value":""},)"
            R"({"type":"remove_header","where":"request","header":"If-None-Match","value":""},)"
            R"({"type":"remove_header","where":"response","header":"Cache-Control","value":""},)"
            R"({"type":"remove_header","where":"response","header":"Expires","value":""},)"
            R"({"type":"remove_header","where":"response","header":"ETag","value":""},)"
            R"({"type":"remove_header","where":"response","header":"Last-Modified","value":""},)"
            R"({"type":"add_header","where":"response","header":"Cache-Control","value":"no-cache, no-store, must-revalidate"}],)"
            R"("enabled":true})");
  auto reloaded = rule::NewEngine();
  ASSERT_TRUE(reloaded->Load(deps_.RulesPath));
  EXPECT_EQ(reloaded->GetRewrites().size(), 1u);
}

TEST_F(ConfigToolsTest, SSLHosts) {
  deps_.Config->Mutate([](config::Config& c) {
    c.ssl.enabled = false;
    c.ssl.include_hosts = std::nullopt;
    c.ssl.exclude_hosts = std::nullopt;
  });
  // With both lists unset they are reported as null, not empty arrays.
  EXPECT_EQ(Ok("get_ssl_hosts"), Json::parse(R"({"include_hosts":null,"exclude_hosts":null})"));
  // A blank or whitespace-only host is refused before anything is saved, so config.json still does
  // not exist.
  EXPECT_EQ(Err("enable_ssl_host", {{"host", "  "}}), "host is required");
  EXPECT_EQ(Err("disable_ssl_host", {{"host", ""}}), "host is required");
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  // The host is trimmed and lower-cased, and a subdomain becomes a wildcard on its parent domain:
  // "  API.Example.com " gives "*.example.com".
  EXPECT_EQ(Ok("enable_ssl_host", {{"host", "  API.Example.com "}}),
            Json::parse(R"({"pattern":"*.example.com","include_hosts":["*.example.com"]})"));
  EXPECT_TRUE(deps_.Config->Get()->ssl.enabled);  // interception follows the include list
  // shop.example.com maps to the same pattern, so the list is not extended twice.
  EXPECT_EQ(Ok("enable_ssl_host", {{"host", "shop.example.com"}})["include_hosts"],
            Json::parse(R"(["*.example.com"])"));
  // A bare two-label host is kept as written, not turned into a wildcard.
  EXPECT_EQ(Ok("enable_ssl_host", {{"host", "example.com"}})["pattern"], "example.com");
  EXPECT_EQ(Ok("enable_ssl_host", {{"host", "other.example.org"}})["include_hosts"],
            Json::parse(R"(["*.example.com","example.com","*.example.org"])"));

  deps_.Config->Mutate([](config::Config& c) {
    c.ssl.include_hosts = std::vector<std::string>{"*.example.com", "other.example.org"};
  });
  // Disabling removes the host's pattern from the include list; the literal "other.example.org"
  // entry is left alone.
  EXPECT_EQ(Ok("disable_ssl_host", {{"host", "api.example.com"}}),
            Json::parse(R"({"pattern":"*.example.com","include_hosts":["other.example.org"]})"));
  // A host still under a broader include gets its pattern excluded.
  Ok("enable_ssl_host", {{"host", "a.b.test"}});
  deps_.Config->Mutate([](config::Config& c) { c.ssl.include_hosts->push_back("*.test"); });
  Ok("disable_ssl_host", {{"host", "x.b.test"}});
  EXPECT_EQ(Ok("get_ssl_hosts")["exclude_hosts"], Json::parse(R"(["*.b.test"])"));

  // The saved file must match the in-memory lists after all these changes.
  auto saved = config::Load((dir_ / "config.json").string());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ssl.include_hosts, deps_.Config->Get()->ssl.include_hosts);
  EXPECT_EQ(saved->ssl.exclude_hosts, deps_.Config->Get()->ssl.exclude_hosts);
}

TEST_F(ConfigToolsTest, FailedSaveIsReportedAndKeptInMemory) {
  // A regular file where data_dir expects a directory makes every save fail.
  std::ofstream(dir_ / "blocker") << "x";
  deps_.Config->Mutate([&](config::Config& c) { c.data_dir = (dir_ / "blocker" / "sub").string(); });
  // The save failure is reported as an error, yet the change stays in memory, as get_ssl_hosts and
  // the DNS override count show.
  EXPECT_EQ(Err("enable_ssl_host", {{"host", "api.example.com"}}).rfind("failed to save config: ", 0), 0u);
  EXPECT_EQ(Ok("get_ssl_hosts")["include_hosts"], Json::parse(R"(["*.example.com"])"));
  EXPECT_EQ(Err("create_dns_spoofing_rule", {{"hostname", "a.test"}, {"target_ip", "127.0.0.1"}})
                .rfind("failed to save config: ", 0),
            0u);
  EXPECT_EQ(deps_.Config->Get()->dns.overrides->size(), 1u);
}

// Stdio: the file is read again before a change, so keys another program
// saved meanwhile survive, and a damaged file is never overwritten.
TEST_F(ConfigToolsTest, ReloadBeforeChange) {
  // Setting ReloadConfigFrom makes tools reload the file before changing it, so the port and theme
  // written here by another writer survive the tool's save.
  const std::string path = (dir_ / "config.json").string();
  deps_.ReloadConfigFrom = path;
  config::Config other = *deps_.Config->Get();
  other.proxy_port = 9555;
  other.ui_preferences.theme = "dark";
  ASSERT_TRUE(other.Save(path));
  Ok("enable_ssl_host", {{"host", "api.example.com"}});
  auto saved = config::Load(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->proxy_port, 9555);
  EXPECT_EQ(saved->ui_preferences.theme, "dark");
  EXPECT_EQ(config::Items(saved->ssl.include_hosts), std::vector<std::string>{"*.example.com"});

  // Once the file holds broken JSON, each config-changing tool fails with a load error, leaves the
  // file untouched and keeps the previous in-memory include list.
  ASSERT_TRUE(WriteFileAtomic(path, "{\"proxy_port\": \"broken", 0644));
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"enable_ssl_host", {{"host", "x.test"}}},
           {"disable_ssl_host", {{"host", "api.example.com"}}},
           {"create_dns_spoofing_rule", {{"hostname", "a.test"}, {"target_ip", "::1"}}}}) {
    EXPECT_EQ(Err(tool, args).rfind("failed to load config: ", 0), 0u) << tool;
  }
  EXPECT_EQ(Slurp(path), "{\"proxy_port\": \"broken");
  EXPECT_EQ(config::Items(deps_.Config->Get()->ssl.include_hosts),
            std::vector<std::string>{"*.example.com"});
}

TEST_F(ConfigToolsTest, DNSSpoofing) {
  // Non-IP text, an incomplete IPv4 address, a bracketed IPv6 address and a blank hostname are all
  // refused.
  for (const Json& args : {Json{{"hostname", "a.test"}, {"target_ip", "not-an-ip"}},
                           Json{{"hostname", "a.test"}, {"target_ip", "1.2.3"}},
                           Json{{"hostname", "a.test"}, {"target_ip", "[::1]"}},
                           Json{{"hostname", " "}, {"target_ip", "127.0.0.1"}}}) {
    Err("create_dns_spoofing_rule", args);
  }
  EXPECT_EQ(Err("create_dns_spoofing_rule", {{"hostname", "a.test"}, {"target_ip", "x"}}),
            R"(invalid target_ip "x": must be an IPv4 or IPv6 address)");
  EXPECT_EQ(Err("create_dns_spoofing_rule", {{"hostname", ""}, {"target_ip", "127.0.0.1"}}),
            "hostname is required");
  // Refused calls neither turn spoofing on nor create config.json.
  EXPECT_FALSE(deps_.Config->Get()->dns.spoofing_enabled);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  Json out = Ok("create_dns_spoofing_rule",
                {{"hostname", "api.test"}, {"target_ip", "127.0.0.1"}, {"target_port", 8080}});
  // The id is 36 characters, the length of UUID text.
  EXPECT_EQ(out["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(out["message"], "DNS spoofing: api.test → 127.0.0.1 (takes effect after Vantrel restarts)");
  Ok("create_dns_spoofing_rule", {{"hostname", "v6.test"}, {"target_ip", "::1"}});
  auto saved = config::Load((dir_ / "config.json").string());
  ASSERT_TRUE(saved);
  // Creating a rule turns spoofing on and saves it; overrides keep their creation order, so the
  // IPv6 one is at index 1.
  EXPECT_TRUE(saved->dns.spoofing_enabled);
  ASSERT_EQ(config::Items(saved->dns.overrides).size(), 2u);
  EXPECT_EQ(saved->dns.overrides->at(1).ip, "::1");
}

TEST(CorpusTest, SearchDocs) {
  // Maps each result to its 1-based position in builtinDocs; -1 stands for an empty result.
  auto titles = [](std::string_view q) {
    std::vector<int> idx;
    auto r = SearchDocs(q);
    if (!r) return std::vector<int>{-1};
    for (const auto& d : *r) {
      const auto& docs = builtinDocs();
      idx.push_back(static_cast<int>(std::find(docs.begin(), docs.end(), d) - docs.begin()) + 1);
    }
    return idx;
  };
  // Matching ignores case, finds tool names inside documents and accepts non-ASCII queries; an
  // empty query returns all seven documents in order.
  EXPECT_EQ(titles("MOCK"), std::vector<int>({3}));
  EXPECT_EQ(titles("install_certificate"), std::vector<int>({1}));
  EXPECT_EQ(titles("https"), std::vector<int>({1, 2, 7}));
  EXPECT_EQ(titles("抓包"), std::vector<int>({1}));
  EXPECT_EQ(titles(""), std::vector<int>({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(titles("zzz"), std::vector<int>({-1}));
}

TEST_F(ConfigToolsTest, HelpTools) {
  // No match gives results null rather than an empty array.
  EXPECT_EQ(Ok("search_docs", {{"query", "zzz"}}), Json::parse(R"({"results":null})"));
  EXPECT_EQ(Ok("search_docs", {{"query", "MOCK"}})["results"][0]["title"], "Mock 响应");

  // Topics are lower-cased before lookup; an unknown topic returns "unknown" with the list of
  // available topics.
  EXPECT_EQ(Ok("answer_setup_question", {{"topic", "iOS"}})["topic"], "ios");
  EXPECT_EQ(Ok("answer_setup_question", {{"topic", "linux"}}),
            (Json{{"topic", "unknown"},
                  {"content", "Available topics: ios, android, browser, terminal, wsl, docker, node"}}));
  // Default ports read as before; configured and bound ports are named.
  std::string ios = Ok("answer_setup_question", {{"topic", "ios"}})["content"];
  EXPECT_NE(ios.find(":18080/api/v1/cert/ca.cer"), std::string::npos) << ios;
  EXPECT_NE(ios.find("8888"), std::string::npos);
  deps_.Config->Mutate([](config::Config& c) { c.proxy_port = 9191; });
  // After the proxy port and APIPort change, Rebuild makes the next call build a server from them;
  // every topic must then name 18555 or 9191 and never 8888.
  deps_.APIPort = [] { return 18555; };
  Rebuild();
  const std::pair<std::string, std::string> named[] = {
      {"ios", ":18555/api/v1/cert/ca.cer"}, {"ios", "9191"},  {"android", ":18555/api/v1/cert/ca.pem"},
      {"android", "9191"}, {"wsl", ":9191"}, {"docker", ":9191"}, {"node", "127.0.0.1:9191"}};
  for (const auto& [topic, part] : named) {
    std::string text = Ok("answer_setup_question", {{"topic", topic}})["content"];
    EXPECT_NE(text.find(part), std::string::npos) << topic << ": " << text;
    EXPECT_EQ(text.find("8888"), std::string::npos) << topic;
  }

  // Five workflows are listed, in a fixed order.
  Json wf = Ok("list_workflows")["workflows"];
  ASSERT_EQ(wf.size(), 5u);
  EXPECT_EQ(wf[0]["name"], "HTTPS 抓包快速开始");
  EXPECT_EQ(wf[4]["steps"], "1. list_captures 找到请求\n2. generate_request_code 生成代码\n3. 集成到测试脚本");
}

TEST_F(ConfigToolsTest, OpenScreen) {
  // With no connected clients navigation is refused before the screen name is checked.
  EXPECT_EQ(Err("open_screen", {{"screen", "traffic"}}), "no desktop UI connected");
  events_->clients = 1;
  // Screen names are case-sensitive; an unknown one is refused with the list of available screens.
  EXPECT_EQ(Err("open_screen", {{"screen", "Traffic"}}).rfind(R"(unknown screen "Traffic" (available: traffic, help, settings, proxy, )", 0), 0u);
  for (const char* screen : {"traffic", "settings", "dns-spoofing", "breakpoints"})
    EXPECT_EQ(Ok("open_screen", {{"screen", screen}})["message"], std::string("Navigated desktop to: ") + screen);
  // Each successful call broadcasts one "navigate" event carrying the screen name.
  ASSERT_EQ(events_->sent.size(), 4u);
  EXPECT_EQ(events_->sent[2].first, "navigate");
  EXPECT_EQ(events_->sent[2].second, (Json{{"screen", "dns-spoofing"}}));
  // Without an event sink the tool reports a different error.
  deps_.Events = nullptr;
  Rebuild();
  EXPECT_EQ(Err("open_screen", {{"screen", "traffic"}}), "WebSocket hub not available");
}

TEST_F(ConfigToolsTest, GuidedSetup) {
  deps_.Config->Mutate([](config::Config& c) { c.proxy_port = 9001; });
  // These targets only return instructions, with the configured port 9001 filled in.
  const std::pair<std::string, Json> cases[] = {
      {"safari", {{"message", "Safari uses system proxy"}, {"steps", "Enable system proxy via Vantrel desktop app"}}},
      {"firefox", {{"message", "Manual setup required"},
                   {"steps", "Firefox Settings → Network Settings → Manual proxy: 127.0.0.1 port 9001"}}},
      {"ios-simulator", {{"message", "Manual setup required"},
                         {"steps", "iOS Simulator: Settings → Wi-Fi → HTTP Proxy → Manual → 127.0.0.1:9001"}}},
      {"android-emulator", {{"message", "Android emulator"},
                            {"steps", "adb shell settings put global http_proxy 127.0.0.1:9001"}}},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(Ok("run_guided_setup", {{"target", target}}), want);
  // Target names are case-sensitive, so "Chrome" is unsupported, and none of these calls launches
  // a process.
  EXPECT_EQ(Err("run_guided_setup", {{"target", "Chrome"}}), "unsupported target: Chrome");
  EXPECT_TRUE(runner_->Detached().empty());
}

TEST_F(ConfigToolsTest, ChromeStartsTheFirstBrowserOnPath) {
  // PATH is saved here and restored at the end, since the test changes it for the whole process.
  const char* old = std::getenv("PATH");
  const std::string saved_path = old ? old : "";
  const fs::path a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Writes a script stub and makes it executable or read-only, so the search can be tested without
  // a real browser.
  auto stub = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read);
  };
  stub(a / "chromium-browser", true);
  stub(b / "chromium", true);
  stub(a / "google-chrome", false);  // not executable: skipped
  ::setenv("PATH", (a.string() + "::" + b.string()).c_str(), 1);
  Json out = Ok("run_guided_setup", {{"target", "chrome"}});
  EXPECT_EQ(out, (Json{{"message", "Launched Chrome with proxy configured"}}));
  ASSERT_EQ(runner_->Detached().size(), 1u);
  // b/chromium is chosen over the executable a/chromium-browser, so the order of names is tried
  // before PATH order. The arguments set the proxy on default port 8888 and a profile directory
  // under the data directory.
  EXPECT_EQ(runner_->Detached()[0],
            (std::vector<std::string>{(b / "chromium").string(), "--proxy-server=http://127.0.0.1:8888",
                                      "--user-data-dir=" + (dir_ / "chrome-profile").string(),
                                      "--no-first-run"}));
  // When the runner cannot start the process, the error carries the start failure for the found
  // path.
  runner_->start_fails = true;
  EXPECT_EQ(Err("run_guided_setup", {{"target", "chrome"}}),
            "failed to launch Chrome: exec: \"" + (b / "chromium").string() +
                "\": executable file not found in $PATH");
  ::setenv("PATH", dir_.string().c_str(), 1);
  // With no candidate on PATH the error starts with "failed to launch Chrome: none of ".
  EXPECT_EQ(Err("run_guided_setup", {{"target", "chrome"}}).rfind("failed to launch Chrome: none of ", 0), 0u);
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace vantrel::mcp
