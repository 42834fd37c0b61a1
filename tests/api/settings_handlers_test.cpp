/*
 * Tests the settings endpoints (whole config, UI preferences, telemetry, SSL host lists) and the
 * debug environment endpoint by calling each handler directly and reading its Response as JSON.
 * Each SettingsTest starts from the default config with data_dir set to a fresh temporary
 * directory and the SSL lists set to include a.com and exclude b.com. As a result, config.json
 * exists only after a handler saves. The handlers share one SharedConfig, and the SSL handler also
 * gets a FakeRestarter that counts restarts and can be made to fail. The tests check status codes,
 * exact error texts, and what ends up in memory and on disk.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/debug_env.h"
#include "api/settings_handlers.h"
#include "config/config.h"
#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::api {
namespace {

using Strings = std::vector<std::string>;

class TempDir {
 public:
  TempDir() {
    // The template must be a writable array, because mkdtemp creates the directory and rewrites
    // the six trailing X characters in place.
    char tmpl[] = "/tmp/vantrel-api-settings-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Deletes the directory with everything in it, so each test's files go away with the object.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds a request with only a method and a body, runs the handler synchronously and hands back
// what it wrote.
Response Call(const Handler& h, std::string method, std::string body) {
  Request req;
  req.method = std::move(method);
  req.body = std::move(body);
  Response res;
  h(req, res);
  return res;
}

// Turns a member function of a handler object into a plain Handler; the lambda holds a copy of the
// shared_ptr, so the object lives as long as the Handler does.
template <class H>
Handler On(const std::shared_ptr<H>& h, void (H::*fn)(const Request&, Response&)) {
  return [h, fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
}

// A body that does not parse is a non-fatal failure that prints the body; an empty Json is
// returned so the test can go on.
Json Body(const Response& res) {
  auto j = ParseJSON(res.body);
  EXPECT_TRUE(j.has_value()) << res.body;
  return j ? *j : Json();
}

// Gives "" when the answer has no "error" field.
std::string ErrorOf(const Response& res) { return Body(res).value("error", ""); }

// Counts every call, failing ones included; a non-empty fail makes Restart return that text as its
// error.
class FakeRestarter : public ProxyRestarter {
 public:
  Status Restart() override {
    ++calls;
    if (!fail.empty()) return Fail(fail);
    return Ok();
  }
  int calls = 0;
  std::string fail;
};

class SettingsTest : public ::testing::Test {
 protected:
  // The SSL lists get values so tests can see whether a handler keeps them, extends them or
  // replaces them.
  void SetUp() override {
    config::Config c = config::Default();
    c.data_dir = dir_.path();
    c.ssl.include_hosts = Strings{"a.com"};
    c.ssl.exclude_hosts = Strings{"b.com"};
    cfg_ = std::make_shared<config::SharedConfig>(c);
    restarter_ = std::make_shared<FakeRestarter>();
  }

  // The record as saved in config.json.
  Json Saved() const {
    auto text = ReadFile(JoinPath(dir_.path(), "config.json"));
    // A missing file yields a null Json, which never equals a saved record.
    if (!text) return Json();
    return *ParseJSON(*text);
  }
  bool SavedExists() const { return std::filesystem::exists(dir_.path() + "/config.json"); }

  // Points data_dir below a regular file, so the next save fails.
  void BreakSaving() {
    // With a regular file at this path, creating the directory below it fails, and so does the
    // save.
    std::ofstream(dir_.path() + "/blocker") << "x";
    cfg_->Mutate([&](config::Config& c) { c.data_dir = dir_.path() + "/blocker/sub"; });
  }

  // Declared first, so it is built before SetUp reads its path and destroyed after the config that
  // points into it.
  TempDir dir_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<FakeRestarter> restarter_;
};

// Nested objects are merged key by key and lists replace the old value whole. The SSL host lists
// cannot be changed here: evil.com and the empty exclude list are dropped. Key names match
// regardless of case ("LOG"/"Level" sets log.level), and unknown keys are ignored.
TEST_F(SettingsTest, PutConfigMergesNestedObjectsAndKeepsHostLists) {
  auto h = NewConfigHandler(cfg_);
  Response res = Call(On(h, &ConfigHandler::Update), "PUT", R"({
    "proxy_port": 9999,
    "ssl": {"enabled": false, "include_hosts": ["evil.com"], "exclude_hosts": []},
    "dns": {"primary": "1.1.1.1"},
    "system_proxy": {"bypass": ["only.local"]},
    "LOG": {"Level": "warn"},
    "unknown": 1})");
  ASSERT_EQ(res.status, 200) << res.body;
  Json got = Body(res);
  EXPECT_EQ(got["proxy_port"], 9999);
  EXPECT_EQ(got["ssl"]["enabled"], false);
  EXPECT_EQ(got["ssl"]["include_hosts"], Json(Strings{"a.com"}));
  EXPECT_EQ(got["ssl"]["exclude_hosts"], Json(Strings{"b.com"}));
  EXPECT_EQ(got["dns"]["primary"], "1.1.1.1");
  EXPECT_EQ(got["dns"]["spoofing_enabled"], false);  // untouched sibling key
  EXPECT_EQ(got["system_proxy"]["bypass"], Json(Strings{"only.local"}));  // lists replace whole
  EXPECT_EQ(got["system_proxy"]["auto_restore"], true);
  EXPECT_EQ(got["log"]["level"], "warn");
  EXPECT_EQ(got["log"]["format"], "text");
  // The answer keeps the record's key order, and is what was saved and what GET returns.
  EXPECT_EQ(res.body.substr(0, 14), R"({"proxy_port":)");
  EXPECT_EQ(Saved(), got);
  EXPECT_EQ(Body(Call(On(h, &ConfigHandler::Get), "GET", "")), got);
}

// Any bad field rejects the whole body, even when other fields such as api_port are valid.
TEST_F(SettingsTest, PutConfigWithBadBodyChangesNothing) {
  auto h = NewConfigHandler(cfg_);
  const struct {
    std::string body, error;
  } cases[] = {
      {"", "EOF"},
      {R"({"proxy_port": "x", "api_port": 1})",
       "json: cannot unmarshal string into Go struct field Config.proxy_port of type int"},
      {R"({"api_port": 1, "ssl": {"enabled": "yes"}})",
       "json: cannot unmarshal string into Go struct field Config.ssl.enabled of type bool"},
      {"[1]", "json: cannot unmarshal array into Go value of type config.Config"},
  };
  const auto before = config::ToJSON(*cfg_->Get());
  for (const auto& c : cases) {
    Response res = Call(On(h, &ConfigHandler::Update), "PUT", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(res), c.error);
  }
  // Truncated JSON is refused too; only the status is checked here.
  EXPECT_EQ(Call(On(h, &ConfigHandler::Update), "PUT", "{\"proxy_port\": 1").status, 400);
  EXPECT_EQ(config::ToJSON(*cfg_->Get()), before);
  EXPECT_FALSE(SavedExists());
}

TEST_F(SettingsTest, FailedSaveAnswers500AndKeepsChangeInMemory) {
  // Every handler below applies its change in memory first and then fails to save.
  BreakSaving();
  auto h = NewConfigHandler(cfg_);
  Response res = Call(On(h, &ConfigHandler::Update), "PUT", R"({"proxy_port": 7777})");
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(ErrorOf(res).empty());
  EXPECT_EQ(cfg_->Get()->proxy_port, 7777);

  auto ui = NewUIPrefsHandler(cfg_);
  EXPECT_EQ(Call(On(ui, &UIPrefsHandler::Update), "PUT", R"({"theme":"dark"})").status, 500);
  EXPECT_EQ(cfg_->Get()->ui_preferences.theme, "dark");

  // An SSL change that cannot be saved does not restart the proxy.
  auto ssl = NewSSLHandler(cfg_, restarter_);
  EXPECT_EQ(Call(On(ssl, &SSLHandler::EnableHost), "POST", R"({"host":"x.org"})").status, 500);
  // EnableHost appends after the existing a.com entry.
  EXPECT_EQ(cfg_->Get()->ssl.include_hosts, (Strings{"a.com", "x.org"}));
  EXPECT_EQ(restarter_->calls, 0);
}

// Table-driven: each step starts from the state the previous step left behind, and theme/palette
// hold the values expected afterwards. A single invalid field rejects the whole request, values
// are case-sensitive ("Dark" is refused), and empty strings leave the stored values as they are.
TEST_F(SettingsTest, UIPrefsAreCheckedBeforeAnyChange) {
  auto h = NewUIPrefsHandler(cfg_);
  auto put = On(h, &UIPrefsHandler::Update);
  const struct {
    std::string body;
    int status;
    std::string error, theme, palette;
  } steps[] = {
      {R"({"theme":"blue","palette":"zhuyun"})", 400, "invalid theme", "", ""},
      {R"({"palette":"zhuyun"})", 200, "", "", "zhuyun"},
      {R"({"theme":"dark"})", 200, "", "dark", "zhuyun"},
      {R"({"theme":"light","palette":"Shuimo"})", 400, "invalid palette", "dark", "zhuyun"},
      {R"({"theme":"Dark"})", 400, "invalid theme", "dark", "zhuyun"},
      {R"({"theme":"","palette":""})", 200, "", "dark", "zhuyun"},
      {R"({"theme":1})", 400,
       "json: cannot unmarshal number 1 into Go struct field UIPreferences.theme of type string",
       "dark", "zhuyun"},
      {"", 400, "EOF", "dark", "zhuyun"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    Response res = Call(put, "PUT", s.body);
    EXPECT_EQ(res.status, s.status) << res.body;
    if (s.status == 200) {
      // Compared as JSON values, so key order does not matter here.
      EXPECT_EQ(Body(res), (Json{{"palette", s.palette}, {"theme", s.theme}}));
    } else {
      EXPECT_EQ(ErrorOf(res), s.error);
    }
    EXPECT_EQ(cfg_->Get()->ui_preferences.theme, s.theme);
    EXPECT_EQ(cfg_->Get()->ui_preferences.palette, s.palette);
  }
  EXPECT_EQ(Saved()["ui_preferences"], (Json{{"palette", "zhuyun"}, {"theme", "dark"}}));
  // Compared as raw text, so the keys must come out in this order.
  EXPECT_EQ(Call(On(h, &UIPrefsHandler::Get), "GET", "").body,
            R"({"palette":"zhuyun","theme":"dark"})");
}

TEST_F(SettingsTest, TelemetrySwitch) {
  auto h = NewTelemetryHandler(cfg_);
  ASSERT_TRUE(cfg_->Get()->telemetry_enabled);
  Response off = Call(On(h, &TelemetryHandler::Update), "PUT", "{}");  // absent reads as false
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  EXPECT_FALSE(cfg_->Get()->telemetry_enabled);
  EXPECT_EQ(Saved()["telemetry_enabled"], false);

  EXPECT_EQ(Call(On(h, &TelemetryHandler::Update), "PUT", R"({"enabled":true})").status, 200);
  EXPECT_EQ(Call(On(h, &TelemetryHandler::Get), "GET", "").body, R"({"enabled":true})");
  // A wrong type is a 400, and the value stays true from the PUT just before.
  EXPECT_EQ(Call(On(h, &TelemetryHandler::Update), "PUT", R"({"enabled":"no"})").status, 400);
  EXPECT_TRUE(cfg_->Get()->telemetry_enabled);
}

TEST_F(SettingsTest, SSLEndpointsChangeListsSaveAndRestart) {
  // Starts with SSL off and both lists empty, so every change below is visible.
  cfg_->Mutate([](config::Config& c) {
    c.ssl = {.enabled = false, .include_hosts = Strings{}, .exclude_hosts = Strings{}};
  });
  auto h = NewSSLHandler(cfg_, restarter_);
  auto enable = On(h, &SSLHandler::EnableHost);
  auto disable = On(h, &SSLHandler::DisableHost);
  auto set = On(h, &SSLHandler::SetHosts);

  // The host is trimmed and lowercased, then widened to a wildcard of its parent domain: "
  // API.Example.com " becomes "*.example.com". The answer echoes that pattern, SSL turns on, the
  // lists are saved and the proxy restarts once.
  Response res = Call(enable, "POST", R"({"host":" API.Example.com "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"exclude_hosts":[],"include_hosts":["*.example.com"],"pattern":"*.example.com"})");
  EXPECT_TRUE(cfg_->Get()->ssl.enabled);
  EXPECT_EQ(Saved()["ssl"]["include_hosts"], Json(Strings{"*.example.com"}));
  EXPECT_EQ(restarter_->calls, 1);

  // The subdomain maps to the same pattern, which is removed. With no includes left, SSL turns
  // off.
  res = Call(disable, "POST", R"({"host":"api.example.com"})");
  EXPECT_EQ(res.body, R"({"exclude_hosts":[],"include_hosts":[],"pattern":"*.example.com"})");
  EXPECT_FALSE(cfg_->Get()->ssl.enabled);
  EXPECT_EQ(Saved()["ssl"]["enabled"], false);
  EXPECT_EQ(restarter_->calls, 2);

  // Only excludes: the includes become null and interception goes off.
  res = Call(set, "PUT", R"({"exclude_hosts":["x.com"]})");
  // SetHosts replaces both lists; a list left out of the body becomes null.
  EXPECT_EQ(res.body, R"({"exclude_hosts":["x.com"],"include_hosts":null})");
  EXPECT_FALSE(cfg_->Get()->ssl.enabled);
  EXPECT_EQ(Saved()["ssl"]["include_hosts"], nullptr);
  // SetHosts stores entries exactly as given, without trimming or lowercasing.
  res = Call(set, "PUT", R"({"include_hosts":[" As Given "]})");
  EXPECT_EQ(res.body, R"({"exclude_hosts":null,"include_hosts":[" As Given "]})");
  EXPECT_TRUE(cfg_->Get()->ssl.enabled);
  // Each of the four successful changes restarted the proxy once.
  EXPECT_EQ(restarter_->calls, 4);
}

TEST_F(SettingsTest, SSLBadBodiesAnswer400WithoutRestart) {
  auto h = NewSSLHandler(cfg_, restarter_);
  // The same text is expected for a missing host and an empty one.
  const std::string required =
      "Key: 'sslHostRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag";
  const struct {
    Handler handler;
    std::string body, error;
  } cases[] = {
      {On(h, &SSLHandler::EnableHost), "{}", required},
      {On(h, &SSLHandler::DisableHost), R"({"host":""})", required},
      {On(h, &SSLHandler::EnableHost), "", "EOF"},
      {On(h, &SSLHandler::SetHosts), R"({"include_hosts":"a.com"})",
       "json: cannot unmarshal string into Go struct field SetHostsRequest.include_hosts of type "
       "[]string"},
  };
  for (const auto& c : cases) {
    Response res = Call(c.handler, "POST", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(res), c.error) << c.body;
  }
  // None of the refused requests restarted the proxy, changed the list or wrote config.json.
  EXPECT_EQ(restarter_->calls, 0);
  EXPECT_EQ(cfg_->Get()->ssl.include_hosts, Strings{"a.com"});
  EXPECT_FALSE(SavedExists());
}

TEST_F(SettingsTest, FailedRestartIsLoggedAndAnswers500) {
  // Static so that the captureless lambda below can use them; the writer is given no user data,
  // only nullptr.
  static std::mutex mu;
  static std::string lines;
  logger::ResetForTest();
  // Console output is on, so log lines reach the replaced stderr writer.
  logger::Init({.level = "debug", .format = "text", .dir = "", .console = true});
  logger::SetStderrWriterForTest(
      [](std::string_view line, void*) {
        std::lock_guard lock(mu);
        lines += line;
      },
      nullptr);
  restarter_->fail = "listen tcp :8888: address already in use";
  auto h = NewSSLHandler(cfg_, restarter_);
  Response res = Call(On(h, &SSLHandler::EnableHost), "POST", R"({"host":"c.com"})");
  Response set = Call(On(h, &SSLHandler::SetHosts), "PUT", R"({"include_hosts":["d.com"]})");
  // The writer is removed before the checks, so later log output does not land in lines.
  logger::SetStderrWriterForTest(nullptr, nullptr);
  // A change that could not be applied is never reported as a success; the
  // lists stay saved for the next start.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(ErrorOf(res), "listen tcp :8888: address already in use");
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(Saved()["ssl"]["include_hosts"], Json(Strings{"d.com"}));
  // Both requests tried to restart even though the first one failed.
  EXPECT_EQ(restarter_->calls, 2);
  // Holds the lock while reading, since the writer appends under the same mutex.
  std::lock_guard lock(mu);
  EXPECT_NE(lines.find("proxy restart after SSL change failed err=listen tcp :8888: address "
                       "already in use"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("api.ssl"), std::string::npos) << lines;
}

TEST_F(SettingsTest, NoRestarterStillSaves) {
  // Without a restarter the change is still applied, saved and answered with 200.
  auto h = NewSSLHandler(cfg_, nullptr);
  EXPECT_EQ(Call(On(h, &SSLHandler::EnableHost), "POST", R"({"host":"c.com"})").status, 200);
  EXPECT_EQ(Saved()["ssl"]["include_hosts"], Json(Strings{"a.com", "c.com"}));
}

// The refusals are split by kind: an unknown, missing or differently cased env gives "invalid
// env", while a wrong type, an empty body or non-JSON gives "invalid body".
TEST(DebugEnvTest, InfoAndEnvFile) {
  TempDir dir;
  EXPECT_EQ(Call(DebugInfo, "GET", "").body, R"({"debug":true})");
  Handler h = NewDebugEnvHandler(dir.path());
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"env":"staging"})", 400, R"({"error":"invalid env"})"},
      {R"({})", 400, R"({"error":"invalid env"})"},
      {R"({"env":"Testing"})", 400, R"({"error":"invalid env"})"},
      {R"({"env":1})", 400, R"({"error":"invalid body"})"},
      {"", 400, R"({"error":"invalid body"})"},
      {"nope", 400, R"({"error":"invalid body"})"},
  };
  for (const auto& c : cases) {
    Response res = Call(h, "POST", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  const std::string file = dir.path() + "/dev-env.json";
  EXPECT_FALSE(std::filesystem::exists(file));
  // With no file, LoadDevEnv returns the fallback it is given.
  EXPECT_EQ(LoadDevEnv(dir.path(), "production"), "production");

  Response ok = Call(h, "POST", R"({"env":"testing"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"env":"testing"})");
  EXPECT_EQ(*ReadFile(file), R"({"env":"testing"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; the file must be 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(LoadDevEnv(dir.path(), "production"), "testing");

  // A refused request leaves the earlier choice in force.
  Call(h, "POST", R"({"env":"staging"})");
  EXPECT_EQ(LoadDevEnv(dir.path(), "production"), "testing");
}

// Empty, truncated, unknown-value, wrong-type and non-object files all give the fallback. A key in
// different case ("ENV") is still read.
TEST(DebugEnvTest, LoadDevEnvFallsBackOnBadFiles) {
  TempDir dir;
  const std::string file = dir.path() + "/dev-env.json";
  for (std::string content : {"", "{", R"({"env":"staging"})", R"({"env":1})", "[]",
                              R"({"ENV":"development"})"}) {
    // trunc makes each content replace the previous one completely.
    std::ofstream(file, std::ios::trunc) << content;
    const std::string want = content == R"({"ENV":"development"})" ? "development" : "fallback";
    EXPECT_EQ(LoadDevEnv(dir.path(), "fallback"), want) << content;
  }
}

TEST(DebugEnvTest, FailedWriteAnswers500) {
  TempDir dir;
  // The blocker file makes the directory for the env file impossible to create, so the write
  // fails.
  std::ofstream(dir.path() + "/blocker") << "x";
  Response res = Call(NewDebugEnvHandler(dir.path() + "/blocker/sub"), "POST", R"({"env":"testing"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(ErrorOf(res).empty());
}

}  // namespace
}  // namespace vantrel::api
