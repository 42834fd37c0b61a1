// The system proxy endpoints with a fake manager and a real state file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "api/sysproxy_handler.h"
#include "config/config.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::api {
namespace {

using sysproxy::InterfaceProxy;
using sysproxy::ProxyAddr;
using sysproxy::SavedState;
using Strings = std::vector<std::string>;

// Behaves like the real managers towards the handler: detects, hands the state
// to the hook, then "changes" things; every call is recorded.
class FakeManager : public sysproxy::Manager {
 public:
  // Records the call, then gives detect_error if one is set, otherwise the configured services.
  Result<std::vector<InterfaceProxy>> Detect() override {
    calls.push_back("Detect");
    if (detect_error) return Fail(*detect_error);
    return detected;
  }
  // Records the state it was asked to restore, then returns the queued results front first; once
  // the queue is empty every call succeeds. This lets a test make only the first few restores
  // fail.
  Status Disable(const std::optional<SavedState>& saved) override {
    calls.push_back("Disable");
    restored.push_back(saved);
    if (disable_results.empty()) return Ok();
    Status st = disable_results.front();
    disable_results.pop_front();
    return st;
  }
  // The call is recorded as one line holding host, port and bypass entries, so tests can compare
  // it whole.
  Result<SavedState> Enable(const std::string& host, int port, const Strings& bypass,
                            const sysproxy::BeforeChange& before) override {
    std::string line = "Enable " + host + " " + std::to_string(port);
    for (const auto& b : bypass) line += " " + b;
    calls.push_back(line);
    // The saved state is the current detection, stamped with the current time.
    SavedState s{detected, Clock::now()};
    // The hook runs before any change; if it fails (for example, the state file cannot be
    // written), Enable stops there and enable_error is never reached.
    if (before) {
      if (auto st = before(s); !st) return std::unexpected(st.error());
    }
    // Failing after the hook models a change that was half applied while its state is already
    // saved.
    if (enable_error) return Fail(*enable_error);
    return s;
  }
  Result<Strings> ListInterfaces() override { return Strings{}; }

  std::vector<InterfaceProxy> detected;
  std::optional<std::string> detect_error;
  std::optional<std::string> enable_error;
  std::deque<Status> disable_results;
  Strings calls;
  std::vector<std::optional<SavedState>> restored;
};

class SysProxyTest : public ::testing::Test {
 protected:
  // proxy_port is fixed at 8888 so the recorded Enable line and own-proxy detection are
  // predictable.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-api-sysproxy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config::Config c = config::Default();
    c.data_dir = dir_;
    c.proxy_port = 8888;
    cfg_ = std::make_shared<config::SharedConfig>(c);
    // A real state manager on a file in the temporary directory, so tests can check when the file
    // exists.
    state_ = sysproxy::NewStateManager(dir_ + "/sysproxy.json");
    Build();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The handler keeps the manager and state it was built with, so Build must run again after
  // manager_ or state_ is replaced. Each upstream the handler sets is recorded, with nullopt
  // meaning direct.
  void Build() {
    handler_ = std::make_shared<SysProxyHandler>(
        manager_,
        [this](const std::optional<ProxyAddr>& a) { upstreams_.push_back(a); }, cfg_, state_);
  }
  // Only the body is set; these handlers do not look at the method.
  Response Call(void (SysProxyHandler::*fn)(const Request&, Response&), std::string body = "") {
    Request req;
    req.body = std::move(body);
    Response res;
    ((*handler_).*fn)(req, res);
    return res;
  }
  static Json Body(const Response& res) {
    auto j = ParseJSON(res.body);
    EXPECT_TRUE(j.has_value()) << res.body;
    return j ? *j : Json();
  }
  bool StateFile() const { return std::filesystem::exists(dir_ + "/sysproxy.json"); }
  void WriteState(const std::string& text) { std::ofstream(dir_ + "/sysproxy.json") << text; }

  std::string dir_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<sysproxy::StateManager> state_;
  // Set at declaration so a manager exists when SetUp calls Build.
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::vector<std::optional<ProxyAddr>> upstreams_;
  std::shared_ptr<SysProxyHandler> handler_;
};

InterfaceProxy Service(std::string name, std::optional<ProxyAddr> http = {},
                       std::optional<ProxyAddr> socks = {}) {
  InterfaceProxy p;
  p.Interface = std::move(name);
  p.HTTP = std::move(http);
  p.SOCKS = std::move(socks);
  return p;
}

TEST_F(SysProxyTest, EnableStatusDisableRoundTrip) {
  manager_->detected = {Service("Wi-Fi")};
  int guard_starts = 0;
  // Counts how often the handler reports that the system proxy went on.
  handler_->SetOnEnabled([&] { ++guard_starts; });

  Response on = Call(&SysProxyHandler::Enable, "{}");
  EXPECT_EQ(on.EffectiveStatus(), 200);
  EXPECT_EQ(on.body, R"({"chainUpstream":false,"enabled":true,"upstream":null})");
  // The proxy address is the loopback host with the configured port, followed by the default
  // bypass list from the config.
  EXPECT_EQ(manager_->calls,
            (Strings{"Enable 127.0.0.1 8888 localhost 127.0.0.1 *.local 169.254/16"}));
  EXPECT_TRUE(StateFile());
  // Load returns a result holding an optional state, so both layers are checked before use.
  auto persisted = state_->Load();
  ASSERT_TRUE(persisted && persisted->has_value());
  EXPECT_EQ((*persisted)->ProxyHost, "127.0.0.1");
  EXPECT_EQ((*persisted)->State.Interfaces[0].Interface, "Wi-Fi");
  EXPECT_EQ(guard_starts, 1);

  EXPECT_EQ(Call(&SysProxyHandler::Status).body,
            R"({"bypass":["localhost","127.0.0.1","*.local","169.254/16"],)"
            R"("chainUpstream":false,"enabled":true})");

  // A second enable is refused without a command.
  Response again = Call(&SysProxyHandler::Enable, R"({"chainUpstream": true})");
  // The answer is 409 and the manager still has only the first call.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["error"], "system proxy already enabled");
  EXPECT_EQ(manager_->calls.size(), 1u);

  // Disable hands the saved state back to the manager, deletes the state file and resets the
  // upstream to direct.
  Response off = Call(&SysProxyHandler::Disable);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  EXPECT_FALSE(StateFile());
  ASSERT_EQ(manager_->restored.size(), 1u);
  EXPECT_EQ(manager_->restored[0]->Interfaces[0].Interface, "Wi-Fi");
  // The enable without chaining set no upstream; only the disable pushed nullopt.
  EXPECT_EQ(upstreams_, (std::vector<std::optional<ProxyAddr>>{std::nullopt}));

  // Disable while disabled: 200, nothing run.
  EXPECT_EQ(Call(&SysProxyHandler::Disable).body, R"({"enabled":false})");
  EXPECT_EQ(manager_->calls.size(), 2u);
}

// An empty body gives "EOF" and a cut-off one gives "unexpected EOF"; keys match regardless of
// case and unknown keys are ignored.
TEST_F(SysProxyTest, EnableBodies) {
  struct Case {
    const char* body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "EOF"},
      {"{\"chainUpstream\": \"yes\"}", 400,
       "json: cannot unmarshal string into Go struct field EnableRequest.chainUpstream of type "
       "bool"},
      {"{\"chainUpstream\": tru", 400, "unexpected EOF"},
      {"{\"CHAINUPSTREAM\": false, \"other\": 1}", 200, ""},
  };
  for (const auto& c : cases) {
    Response r = Call(&SysProxyHandler::Enable, c.body);
    EXPECT_EQ(r.EffectiveStatus(), c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r)["error"], c.error) << c.body;
    }
    (void)Call(&SysProxyHandler::Disable);
  }
}

TEST_F(SysProxyTest, ChainingPicksTheFirstServicesProxyAndNeverOurOwn) {
  // Wi-Fi's HTTP entry points at our own address and port, so it is skipped. Its SOCKS entry is
  // then chosen over LAN's HTTP proxy, because the first service with a foreign proxy wins.
  manager_->detected = {
      Service("Wi-Fi", ProxyAddr{"127.0.0.1", 8888, "http"},  // ours, left by a crash
              ProxyAddr{"socks.corp", 1080, "socks5"}),
      Service("LAN", ProxyAddr{"web.corp", 3128, "http"}),
  };
  Json detect = Body(Call(&SysProxyHandler::Detect));
  EXPECT_EQ(detect["hasExistingProxy"], true);
  EXPECT_EQ(detect["interfaces"][0]["socks"]["host"], "socks.corp");

  Response on = Call(&SysProxyHandler::Enable, R"({"chainUpstream": true})");
  EXPECT_EQ(on.body,
            R"({"chainUpstream":true,"enabled":true,)"
            R"("upstream":{"host":"socks.corp","port":1080,"protocol":"socks5"}})");
  ASSERT_EQ(upstreams_.size(), 1u);
  EXPECT_EQ(upstreams_[0], (ProxyAddr{"socks.corp", 1080, "socks5"}));
  EXPECT_EQ(Body(Call(&SysProxyHandler::Status))["upstream"]["host"], "socks.corp");
}

TEST_F(SysProxyTest, ChainingWithNothingConfiguredGoesDirect) {
  // localhost with our port also counts as our own, so there is nothing to chain to.
  manager_->detected = {Service("Wi-Fi", ProxyAddr{"localhost", 8888, "http"})};
  EXPECT_EQ(Body(Call(&SysProxyHandler::Detect))["hasExistingProxy"], false);
  Response on = Call(&SysProxyHandler::Enable, R"({"chainUpstream": true})");
  EXPECT_EQ(on.body, R"({"chainUpstream":true,"enabled":true,"upstream":null})");
  Json status = Body(Call(&SysProxyHandler::Status));
  EXPECT_EQ(status["chainUpstream"], true);
  // With no upstream, Status leaves the key out, while Enable answers null; the upstream callback
  // is never called.
  EXPECT_FALSE(status.contains("upstream"));
  EXPECT_TRUE(upstreams_.empty());

  manager_->detect_error = "list network services: exit status 1";
  Response failed = Call(&SysProxyHandler::Detect);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["error"], "list network services: exit status 1");

  manager_->detected.clear();
  manager_->detect_error.reset();
  // An empty detection is serialized with interfaces as null, not [].
  EXPECT_EQ(Call(&SysProxyHandler::Detect).body, R"({"hasExistingProxy":false,"interfaces":null})");
}

TEST_F(SysProxyTest, PartialRestoreKeepsEverythingForAFullRetry) {
  manager_->detected = {Service("Wi-Fi"), Service("LAN")};
  ASSERT_EQ(Call(&SysProxyHandler::Enable, "{}").EffectiveStatus(), 200);
  // The first restore fails, and later ones succeed once the queue is empty.
  manager_->disable_results = {Fail("partial restore: restore HTTP proxy on LAN: exit status 1")};
  Response failed = Call(&SysProxyHandler::Disable);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["error"], "partial restore: restore HTTP proxy on LAN: exit status 1");
  // The state file is kept and the handler still reports enabled, so the restore can be retried.
  EXPECT_TRUE(StateFile());
  EXPECT_EQ(Body(Call(&SysProxyHandler::Status))["enabled"], true);

  EXPECT_EQ(Call(&SysProxyHandler::Disable).EffectiveStatus(), 200);
  ASSERT_EQ(manager_->restored.size(), 2u);
  // The retry restores every service again, not only the one that failed.
  EXPECT_EQ(manager_->restored[0], manager_->restored[1]);  // the whole state again
  EXPECT_EQ(manager_->restored[1]->Interfaces.size(), 2u);
  EXPECT_FALSE(StateFile());
}

TEST_F(SysProxyTest, StateThatCannotBeSavedStopsEnableBeforeAnyChange) {
  // /dev/null is not a directory, so saving the state fails inside the hook.
  state_ = sysproxy::NewStateManager("/dev/null/sysproxy.json");
  Build();
  manager_->detected = {Service("Wi-Fi")};
  Response r = Call(&SysProxyHandler::Enable, "{}");
  EXPECT_EQ(r.status, 500);
  // The save error is prefixed; only the prefix is checked.
  EXPECT_EQ(Body(r)["error"].get<std::string>().rfind("save system proxy state: ", 0), 0u)
      << r.body;
  EXPECT_EQ(Body(Call(&SysProxyHandler::Status))["enabled"], false);
  // The manager changed nothing, so no restore was attempted.
  EXPECT_TRUE(manager_->restored.empty());  // nothing to undo
}

TEST_F(SysProxyTest, HalfDoneEnableIsRolledBack) {
  manager_->detected = {Service("Wi-Fi", ProxyAddr{"web.corp", 3128, "http"})};
  // Enable fails after its state was saved, which forces a rollback.
  manager_->enable_error = "set secure web proxy on Wi-Fi: exit status 1";
  Response r = Call(&SysProxyHandler::Enable, R"({"chainUpstream": true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "set secure web proxy on Wi-Fi: exit status 1");
  // The rollback restores the detected proxy, removes the file and leaves the handler disabled. No
  // upstream is set, even though chaining was asked for.
  ASSERT_EQ(manager_->restored.size(), 1u);
  EXPECT_EQ(manager_->restored[0]->Interfaces[0].HTTP, (ProxyAddr{"web.corp", 3128, "http"}));
  EXPECT_FALSE(StateFile());
  EXPECT_EQ(Body(Call(&SysProxyHandler::Status))["enabled"], false);
  EXPECT_TRUE(upstreams_.empty());

  // The rollback fails too: enabled after a failed restore, file kept, and a
  // later disable tries again.
  manager_->disable_results = {Fail("partial restore: restore HTTP proxy on Wi-Fi: denied")};
  r = Call(&SysProxyHandler::Enable, "{}");
  // Both failures are reported in one message, joined with "; restore: ".
  EXPECT_EQ(Body(r)["error"],
            "set secure web proxy on Wi-Fi: exit status 1; restore: partial restore: restore "
            "HTTP proxy on Wi-Fi: denied");
  EXPECT_TRUE(StateFile());
  EXPECT_EQ(Body(Call(&SysProxyHandler::Status))["enabled"], true);
  EXPECT_EQ(Call(&SysProxyHandler::Disable).EffectiveStatus(), 200);
  EXPECT_FALSE(StateFile());
  // Three restores in all: the first rollback, the failed rollback, and the final disable.
  EXPECT_EQ(manager_->restored.size(), 3u);
}

TEST_F(SysProxyTest, RecoveryFromCrash) {
  const std::string valid =
      R"({"version":1,"savedState":{"interfaces":[{"name":"Wi-Fi","http":{"host":"web.corp",)"
      R"("port":3128,"protocol":"http"}}],"enabledAt":"2026-08-01T14:58:09Z"},)"
      R"("proxyHost":"127.0.0.1","proxyPort":8888})";
  struct Case {
    const char* name;
    bool auto_restore;
    std::string file;  // "" = none
    std::optional<std::string> disable_error;
    bool restored, file_after, enabled_after;
  } cases[] = {
      {"no file", true, "", {}, false, false, false},
      {"restored", true, valid, {}, true, false, false},
      {"auto_restore off", false, valid, {}, false, false, false},
      {"truncated file", true, valid.substr(0, 40), {}, false, false, false},
      {"restore fails", true, valid, "partial restore: x", true, true, true},
  };
  // Each case starts clean: no stale state file, its own auto_restore setting, a fresh manager and
  // a rebuilt handler.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/sysproxy.json");
    if (!c.file.empty()) WriteState(c.file);
    cfg_->Mutate([&](config::Config& cfg) { cfg.system_proxy.auto_restore = c.auto_restore; });
    manager_ = std::make_shared<FakeManager>();
    if (c.disable_error) manager_->disable_results = {Fail(*c.disable_error)};
    Build();
    handler_->RecoverFromCrash();
    // When auto_restore is off or the file is unreadable, nothing is restored, yet the file is
    // still gone afterwards.
    EXPECT_EQ(!manager_->restored.empty(), c.restored);
    if (c.restored) {
      EXPECT_EQ(manager_->restored[0]->Interfaces[0].HTTP, (ProxyAddr{"web.corp", 3128, "http"}));
    }
    EXPECT_EQ(StateFile(), c.file_after);
    // Only the failed restore leaves the handler enabled with its file kept.
    EXPECT_EQ(handler_->Enabled(), c.enabled_after);
  }

  // After the failed recovery: the guard starts at once, and shutdown retries.
  int guard_starts = 0;
  handler_->SetOnEnabled([&] { ++guard_starts; });
  // The handler is already enabled, so setting the callback runs it at once.
  EXPECT_EQ(guard_starts, 1);
  handler_->Shutdown();
  // Shutdown made a second restore attempt, which succeeded and removed the file.
  EXPECT_EQ(manager_->restored.size(), 2u);
  EXPECT_FALSE(StateFile());
  EXPECT_FALSE(handler_->Enabled());
}

TEST_F(SysProxyTest, ShutdownRestoresAndKeepsTheFileWhenThatFails) {
  handler_->Shutdown();  // disabled: nothing to do
  EXPECT_TRUE(manager_->calls.empty());

  manager_->detected = {Service("Wi-Fi")};
  ASSERT_EQ(Call(&SysProxyHandler::Enable, "{}").EffectiveStatus(), 200);
  manager_->disable_results = {Fail("partial restore: x")};
  // The restore fails, so the file stays for a later attempt.
  handler_->Shutdown();
  EXPECT_TRUE(StateFile());  // the guard or the next start tries again
  handler_->Shutdown();
  EXPECT_FALSE(StateFile());
  EXPECT_FALSE(handler_->Enabled());
}

TEST_F(SysProxyTest, BypassListChangesTheConfigurationOnly) {
  EXPECT_EQ(Call(&SysProxyHandler::GetBypass).body,
            R"({"bypass":["localhost","127.0.0.1","*.local","169.254/16"]})");
  manager_->detected = {Service("Wi-Fi")};
  ASSERT_EQ(Call(&SysProxyHandler::Enable, "{}").EffectiveStatus(), 200);

  // The new list is saved to config.json, and the manager gets no call while the proxy is on.
  Response put = Call(&SysProxyHandler::UpdateBypass, R"({"bypass": ["*.corp", "10.0.0.0/8"]})");
  EXPECT_EQ(put.body, R"({"bypass":["*.corp","10.0.0.0/8"]})");
  EXPECT_EQ(manager_->calls.size(), 1u);  // the machine is not touched while enabled
  auto saved = config::Load(dir_ + "/config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->system_proxy.bypass, (Strings{"*.corp", "10.0.0.0/8"}));

  // The next enable uses it.
  (void)Call(&SysProxyHandler::Disable);
  (void)Call(&SysProxyHandler::Enable, "{}");
  // The re-enable passes the new list in place of the defaults.
  EXPECT_EQ(manager_->calls.back(), "Enable 127.0.0.1 8888 *.corp 10.0.0.0/8");

  // null is accepted, stored and echoed back as null.
  EXPECT_EQ(Call(&SysProxyHandler::UpdateBypass, R"({"bypass": null})").body, R"({"bypass":null})");
  EXPECT_EQ(Call(&SysProxyHandler::GetBypass).body, R"({"bypass":null})");
}

// Empty entries, entries containing a newline and entries longer than 253 bytes are refused, and
// the error quotes the entry with its escapes.
TEST_F(SysProxyTest, BadBypassListsChangeNothing) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {R"({"bypass": "localhost"})",
       "json: cannot unmarshal string into Go struct field BypassRequest.bypass of type []string"},
      {R"({"bypass": ["a", 1]})",
       "json: cannot unmarshal number 1 into Go struct field BypassRequest.bypass of type string"},
      {R"({"bypass": ["a", ""]})", "invalid bypass entry: \"\""},
      {R"({"bypass": ["a\nb"]})", "invalid bypass entry: \"a\\nb\""},
      {R"({"bypass": [")" + std::string(254, 'x') + "\"]}",
       "invalid bypass entry: \"" + std::string(254, 'x') + "\""},
  };
  for (const auto& c : cases) {
    Response r = Call(&SysProxyHandler::UpdateBypass, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.body;
  }
  // The four default entries are still in place, and nothing was saved.
  EXPECT_EQ(config::Items(cfg_->Get()->system_proxy.bypass).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/config.json"));
  // 253 bytes is still a host name.
  EXPECT_EQ(Call(&SysProxyHandler::UpdateBypass,
                 R"({"bypass": [")" + std::string(253, 'x') + "\"]}")
                .EffectiveStatus(),
            200);

  // A configuration that cannot be saved: 500, the list stays in memory.
  cfg_->Mutate([](config::Config& c) { c.data_dir = "/dev/null/vantrel"; });
  Response r = Call(&SysProxyHandler::UpdateBypass, R"({"bypass": ["only"]})");
  EXPECT_EQ(r.status, 500);
  // The in-memory list was changed even though the save failed.
  EXPECT_EQ(config::Items(cfg_->Get()->system_proxy.bypass), Strings{"only"});
}

}  // namespace
}  // namespace vantrel::api
