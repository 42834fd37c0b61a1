/*
 * Tests the HTTP rule API by registering its routes on a private Router under /api/v1 and driving
 * it with hand-built Request records. Each test then checks the status, the JSON body, the engine
 * state and the rules file. SetUp gives every test a fresh engine and a rules path inside a new
 * temp directory whose "data" subdirectory does not exist yet, so the file appearing proves that a
 * save ran. Build can be called again to replace the engine and router with ones bound to another
 * rules path.
 */
#include "api/rule_handler.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "api/router.h"
#include "core/files.h"
#include "logger/logger.h"
#include "rule/rules.h"

namespace vantrel::api {
namespace {

// mkdtemp rewrites the XXXXXX in place, so tmpl ends up holding the created directory's name. A
// failure is recorded, but the template is still returned.
std::string TempDir() {
  std::string tmpl = ::testing::TempDir() + "rule-api-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A path counts as existing only when it can be read as a file.
bool Exists(const std::string& path) { return ReadFile(path).has_value(); }

// The rule routes on a router of their own, driven with plain Request records.
class RuleAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = TempDir() + "/data/rules.json";
    Build(path_);
  }

  // Only the engine and the rules path are wired in. An empty path keeps changes in memory only,
  // as the no-path test shows.
  void Build(const std::string& rules_path) {
    engine_ = rule::NewEngine();
    router_ = std::make_unique<Router>();
    Dependencies deps;
    deps.RuleEngine = engine_;
    deps.RulesPath = rules_path;
    auto v1 = router_->Group("/api/v1");
    RegisterRuleRoutes(v1, deps);
  }

  // The path is prefixed with the group root and reused as the target, so requests carry no query
  // string.
  Response Call(std::string method, std::string path, std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.path = "/api/v1" + path;
    req.target = req.path;
    req.body = std::move(body);
    Response res;
    router_->ServeHTTP(req, res);
    return res;
  }

  std::string path_;
  std::shared_ptr<rule::Engine> engine_;
  std::unique_ptr<Router> router_;
};

// Routes come back in registration order: POST, DELETE and GET for each of six kinds, then the
// single shared PUT, then blacklist, which has no PUT of its own.
TEST_F(RuleAPITest, RoutesInTableOrder) {
  std::vector<std::string> want;
  for (const char* kind : {"mock", "map-remote", "map-local", "breakpoint", "rewrite", "throttle"}) {
    want.push_back(std::string("POST /api/v1/rules/") + kind);
    want.push_back(std::string("DELETE /api/v1/rules/") + kind + "/:id");
    want.push_back(std::string("GET /api/v1/rules/") + kind);
  }
  want.push_back("PUT /api/v1/rules/:type/:id");
  want.push_back("POST /api/v1/rules/blacklist");
  want.push_back("DELETE /api/v1/rules/blacklist/:id");
  want.push_back("GET /api/v1/rules/blacklist");
  EXPECT_EQ(router_->Routes(), want);
}

// "{}" decodes to a rule with every field at its zero value, and every field is still written,
// with headers as null. enabled is false, so Match finds nothing, yet the add is saved to the
// file.
TEST_F(RuleAPITest, EmptyBodyObjectAddsAZeroRule) {
  Response res = Call("POST", "/rules/mock", "{}");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body,
            R"({"id":"","url_pattern":"","method":"","status_code":0,"headers":null,)"
            R"("body":"","delay":0,"enabled":false})");
  EXPECT_EQ(Call("GET", "/rules/mock").body, "[" + res.body + "]");
  EXPECT_EQ(engine_->Match("GET", "http://a/").action, rule::ActionNone);
  EXPECT_TRUE(Exists(path_));
}

// POST answers 201 with the stored rule echoed, GET lists exactly that JSON, and DELETE answers
// 200 with a fixed status body, for all seven kinds.
TEST_F(RuleAPITest, AddRemoveAndListEveryKind) {
  for (const char* kind : {"mock", "map-remote", "map-local", "breakpoint", "rewrite", "throttle",
                           "blacklist"}) {
    SCOPED_TRACE(kind);
    std::string base = std::string("/rules/") + kind;
    EXPECT_EQ(Call("GET", base).body, "[]");
    Response added = Call("POST", base, R"({"id":"r1","url_pattern":"*","enabled":true})");
    EXPECT_EQ(added.status, 201);
    EXPECT_NE(added.body.find(R"("id":"r1")"), std::string::npos) << added.body;
    EXPECT_EQ(Call("GET", base).body, "[" + added.body + "]");
    Response removed = Call("DELETE", base + "/r1");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"id":"r1","status":"removed"})");
    EXPECT_EQ(Call("GET", base).body, "[]");
  }
}

// Each case must answer 400 with an "error" string. After all cases, no engine list holds anything
// and no file exists, so a failed request stores nothing and saves nothing.
TEST_F(RuleAPITest, BadInputAnswers400AndChangesNothing) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* error;  // exact message, or a part of it when `exact` is false
    bool exact;
  };
  // An empty body gives "EOF" and a cut-off one gives "unexpected EOF". Delays must be whole
  // numbers within int64. On PUT the type segment is checked case-sensitively before the body is
  // read, so "not json" under an unknown type reports the type.
  const Case cases[] = {
      {"POST", "/rules/mock", "", "EOF", true},
      {"POST", "/rules/mock", "{", "unexpected EOF", true},
      {"POST", "/rules/mock", R"({"delay":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field MockRule.delay of type "
       "time.Duration",
       true},
      {"POST", "/rules/throttle", R"({"delay":1e30})", "time.Duration", false},
      {"POST", "/rules/throttle", R"({"delay":9223372036854775808})", "time.Duration", false},
      {"POST", "/rules/mock", R"({"status_code":"404"})", "MockRule.status_code of type int",
       false},
      {"POST", "/rules/rewrite", R"({"actions":[{"type":1}]})", "of type string", false},
      {"POST", "/rules/blacklist", R"({"methods":"GET"})", "BlacklistRule.methods", false},
      {"POST", "/rules/breakpoint", "[]",
       "json: cannot unmarshal array into Go value of type rule.BreakpointRule", true},
      {"PUT", "/rules/mock/x", R"({"enabled":"yes"})", "MockRule.enabled of type bool", false},
      {"PUT", "/rules/blacklist/x", "{}", "unknown rule type: blacklist", true},
      {"PUT", "/rules/Mock/x", "{}", "unknown rule type: Mock", true},
      {"PUT", "/rules/nope/x", "not json", "unknown rule type: nope", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Response res = Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 400);
    auto j = ParseJSON(res.body);
    ASSERT_TRUE(j.has_value()) << res.body;
    std::string msg = (*j)["error"].get<std::string>();
    if (c.exact) EXPECT_EQ(msg, c.error);
    else EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
  }
  EXPECT_TRUE(engine_->GetMocks().empty());
  EXPECT_TRUE(engine_->GetThrottles().empty());
  EXPECT_TRUE(engine_->GetRewrites().empty());
  EXPECT_TRUE(engine_->GetBlacklists().empty());
  EXPECT_FALSE(Exists(path_));
}

// The id from the path wins over the id in the body. An unknown id is simply added.
TEST_F(RuleAPITest, UpdateStoresUnderPathIDAndMovesToEnd) {
  Response res = Call("PUT", "/rules/mock/abc", R"({"id":"xyz","status_code":204})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"id":"abc","status":"updated"})");
  auto mocks = engine_->GetMocks();
  ASSERT_EQ(mocks.size(), 1u);
  EXPECT_EQ(mocks[0]->id, "abc");
  EXPECT_EQ(mocks[0]->status_code, 204);

  for (const char* id : {"t1", "t2", "t3"})
    Call("POST", "/rules/throttle", std::string(R"({"enabled":true,"id":")") + id + "\"}");
  // Updating an existing rule moves it to the end of its list.
  EXPECT_EQ(Call("PUT", "/rules/throttle/t1", R"({"enabled":false})").status, 200);
  auto throttles = engine_->GetThrottles();
  ASSERT_EQ(throttles.size(), 3u);
  EXPECT_EQ(throttles[0]->id, "t2");
  EXPECT_EQ(throttles[2]->id, "t1");
  EXPECT_FALSE(throttles[2]->enabled);

  // The file follows every change.
  rule::Engine back;
  // A second engine loads the file to show that the saved order matches the live one.
  ASSERT_TRUE(back.Load(path_).has_value());
  ASSERT_EQ(back.GetThrottles().size(), 3u);
  EXPECT_EQ(back.GetThrottles()[2]->id, "t1");
}

// Removing an id that is not there still answers 200 and saves. The file holds six empty lists in
// fixed order with two-space indent, no blacklist key and no trailing newline.
TEST_F(RuleAPITest, RemoveOfUnknownIDStillSaves) {
  Response res = Call("DELETE", "/rules/rewrite/none");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"id":"none","status":"removed"})");
  auto text = ReadFile(path_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"mocks\": [],\n  \"map_remotes\": [],\n  \"map_locals\": [],\n"
            "  \"breakpoints\": [],\n  \"rewrites\": [],\n  \"throttles\": []\n}");
}

TEST_F(RuleAPITest, BlacklistChangesLeaveTheFileAlone) {
  // The echoed blacklist rule leaves out "methods" when it is empty.
  EXPECT_EQ(Call("POST", "/rules/blacklist", R"({"id":"b","url_pattern":"*","enabled":true})")
                .body,
            R"({"id":"b","url_pattern":"*","enabled":true})");
  EXPECT_EQ(Call("DELETE", "/rules/blacklist/b").status, 200);
  // Blacklist adds and removes never save, so no file appears.
  EXPECT_FALSE(Exists(path_));
}

TEST_F(RuleAPITest, WithoutRulesPathNothingIsWritten) {
  // After rebuilding with an empty path, path_ still names the first build's file, which must stay
  // absent.
  Build("");
  EXPECT_EQ(Call("POST", "/rules/mock", R"({"id":"m"})").status, 201);
  EXPECT_EQ(Call("PUT", "/rules/mock/m", "{}").status, 200);
  EXPECT_EQ(engine_->GetMocks().size(), 1u);
  EXPECT_FALSE(Exists(path_));
}

// Collects every log line the logger writes while CaptureLog is installed.
std::string g_log;
void CaptureLog(std::string_view line, void*) { g_log.append(line); }

// The rules path runs through a regular file, so its directory cannot be created and the save
// fails. The request still answers 201, and the rule stays in the engine.
TEST_F(RuleAPITest, FailedSaveIsLoggedAndStillAnswersSuccess) {
  std::string dir = TempDir();
  ASSERT_TRUE(WriteFileAtomic(dir + "/file", "x", 0644).has_value());
  Build(dir + "/file/rules.json");  // its directory cannot be made
  logger::SetStderrWriterForTest(&CaptureLog, nullptr);
  g_log.clear();
  Response res = Call("POST", "/rules/throttle", R"({"id":"t","delay":500000000})");
  // The writer is restored before the assertions, so a failing check cannot leave later tests
  // logging into g_log.
  logger::SetStderrWriterForTest(nullptr, nullptr);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(engine_->GetThrottles().size(), 1u);
  EXPECT_NE(g_log.find("failed to save rules"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("err="), std::string::npos) << g_log;
}

}  // namespace
}  // namespace vantrel::api
