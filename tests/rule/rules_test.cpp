/*
 * Tests the rule Engine. It covers Match precedence across the seven rule kinds, the fields a
 * MatchResult carries, map-remote URL matching, the add, remove and update rules, Save and Load of
 * the rules file, and the start-up loader. Each test builds its own Engine, mostly through the
 * small Mock, Block, Rewrite and Remote factories, and writes files only into fresh temp
 * directories. The precedence checked is blacklist, mock, map local, map remote, breakpoint,
 * rewrite, then throttle, and within a kind the first enabled match wins. Load replaces the six
 * stored lists as a whole and keeps blacklists, and a decode error leaves the engine unchanged.
 */
#include "rule/rules.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::rule {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string TempDir() {
  std::string tmpl = ::testing::TempDir() + "rules-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; a failure is recorded and the template is returned
  // anyway.
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

// Returns "" when the file cannot be read, after recording a failure that names the path.
std::string Read(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r.has_value()) << path;
  return r ? *r : "";
}

// ---- Match ----------------------------------------------------------------------

// One engine with a little of everything; each case names the rules it enables.
struct MatchCase {
  // name is given to SCOPED_TRACE so a failing assertion shows which case it came from.
  const char* name;
  // setup fills a fresh Engine with the rules for one case.
  std::function<void(Engine&)> setup;
  const char* method;
  const char* url;
  Action want;
  // want_rule is the id expected in rule_name, or "" when nothing matches.
  const char* want_rule;
};

// Status 200 is set, but headers, body and delay keep their defaults. An empty method matches any
// method.
MockRule Mock(std::string id, std::string pattern, std::string method = "", bool enabled = true) {
  MockRule r;
  r.id = std::move(id);
  r.url_pattern = std::move(pattern);
  r.method = std::move(method);
  r.status_code = 200;
  r.enabled = enabled;
  return r;
}

// An empty methods list makes the rule apply to every method.
BlacklistRule Block(std::string id, std::string pattern, std::vector<std::string> methods = {},
                    bool enabled = true) {
  return BlacklistRule{std::move(id), std::move(pattern), std::move(methods), enabled};
}

// The single add_header action carries the rule's id as its value, so a test can tell whose
// actions came back.
RewriteRule Rewrite(std::string id, std::string pattern, std::string method = "") {
  RewriteRule r;
  r.id = std::move(id);
  r.url_pattern = std::move(pattern);
  r.method = std::move(method);
  r.actions = std::vector<RewriteAction>{{"add_header", "request", "X-From", r.id}};
  r.enabled = true;
  return r;
}

MapRemoteRule Remote(std::string id, std::string scheme, std::string host, std::string path) {
  MapRemoteRule r;
  r.id = std::move(id);
  r.from_scheme = std::move(scheme);
  r.from_host = std::move(host);
  r.from_path = std::move(path);
  r.to_scheme = "http";
  r.to_host = "target";
  r.to_path = "/t";
  r.enabled = true;
  return r;
}

TEST(MatchTest, PrecedenceAndTests) {
  const std::string url = "https://api.example.com/v1/users?id=1";
  std::vector<MatchCase> cases = {
      {"no rules", [](Engine&) {}, "GET", "http://a/x", ActionNone, ""},
      {"blacklist * beats mock",
       [](Engine& e) {
         e.AddMock(Mock("m", "*"));
         e.AddBlacklist(Block("b", "*"));
       },
       "GET", "http://a/x", ActionBlacklist, "b"},
      {"disabled blacklist is skipped",
       [](Engine& e) {
         e.AddBlacklist(Block("b", "*", {}, false));
         e.AddMock(Mock("m", "*"));
       },
       "GET", "http://a/x", ActionMock, "m"},
      {"blacklist methods POST skip GET",
       [](Engine& e) {
         e.AddBlacklist(Block("b", "*", {"POST"}));
         e.AddMock(Mock("m", "*"));
       },
       "GET", "http://a/x", ActionMock, "m"},
      {"blacklist methods POST catch POST",
       [](Engine& e) {
         e.AddBlacklist(Block("b", "*", {"PUT", "POST"}));
         e.AddMock(Mock("m", "*"));
       },
       "POST", "http://a/x", ActionBlacklist, "b"},
      {"mock method compared byte for byte",
       [](Engine& e) {
         // "get" is not "GET", so the lowercase rule is skipped and the catch-all mock wins.
         e.AddMock(Mock("lower", "*", "get"));
         e.AddMock(Mock("any", "*", ""));
       },
       "GET", "http://a/x", ActionMock, "any"},
      {"mock beats map local",
       [](Engine& e) {
         e.AddMapLocal({"l", "*", "/tmp/f", true});
         e.AddMock(Mock("m", "*"));
       },
       "GET", "http://a/x", ActionMock, "m"},
      {"map local beats map remote",
       [](Engine& e) {
         e.AddMapRemote(Remote("r", "", "a", "/*"));
         e.AddMapLocal({"l", "*", "/tmp/f", true});
       },
       "GET", "http://a/x", ActionMapLocal, "l"},
      {"map remote beats breakpoint",
       [](Engine& e) {
         // Fields in order: id, pattern, methods, pause on request, pause on response, condition,
         // enabled. A methods value of nullopt means every method.
         e.AddBreakpoint({"bp", "*", std::nullopt, true, false, "", true});
         e.AddMapRemote(Remote("r", "", "a", "/*"));
       },
       "GET", "http://a/x", ActionMapRemote, "r"},
      {"breakpoint with other methods falls to rewrite",
       [](Engine& e) {
         // A methods list without GET skips a GET request, so matching falls through to the
         // rewrite.
         e.AddBreakpoint({"bp", "*", std::vector<std::string>{"POST"}, true, false, "", true});
         e.AddRewrite(Rewrite("rw", "*"));
       },
       "GET", "http://a/x", ActionRewrite, "rw"},
      {"breakpoint with empty methods catches all",
       [](Engine& e) {
         e.AddBreakpoint({"bp", "*", std::vector<std::string>{}, true, false, "", true});
         e.AddRewrite(Rewrite("rw", "*"));
       },
       "DELETE", "http://a/x", ActionBreakpoint, "bp"},
      {"first of two rewrites wins",
       [](Engine& e) {
         e.AddRewrite(Rewrite("first", "*"));
         e.AddRewrite(Rewrite("second", "*"));
       },
       "GET", "http://a/x", ActionRewrite, "first"},
      {"rewrite beats throttle",
       [](Engine& e) {
         // The rewrite wins although the throttle was added first, because precedence goes by
         // kind, not by insertion order.
         e.AddThrottle({"t", "*", milliseconds(1), true});
         e.AddRewrite(Rewrite("rw", "http://a/*"));
       },
       "GET", "http://a/x", ActionRewrite, "rw"},
      {"throttle last",
       [](Engine& e) { e.AddThrottle({"t", "*/users*", milliseconds(1), true}); }, "GET",
       url.c_str(), ActionThrottle, "t"},
      {"pattern case matters",
       [](Engine& e) { e.AddMock(Mock("m", "https://API.example.com/*")); }, "GET", url.c_str(),
       ActionNone, ""},
      {"pattern sees the query",
       [](Engine& e) { e.AddMock(Mock("m", "*?id=1")); }, "GET", url.c_str(), ActionMock, "m"},
      {"disabled rules never match",
       [](Engine& e) {
         e.AddMock(Mock("m", "*", "", false));
         e.AddThrottle({"t", "*", milliseconds(1), false});
       },
       "GET", "http://a/x", ActionNone, ""},
  };
  // Each case gets a fresh engine, so rules never leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    c.setup(e);
    MatchResult m = e.Match(c.method, c.url);
    EXPECT_EQ(m.action, c.want);
    EXPECT_EQ(m.rule_name, c.want_rule);
  }
}

// Only the winning kind's fields are filled in. delay comes from the mock or throttle that matched
// and is zero for map local.
TEST(MatchTest, ResultCarriesOnlyTheWinnersFields) {
  Engine e;
  MockRule mock = Mock("m", "*/mock");
  mock.status_code = 404;
  mock.headers = HeaderTable{{"x-mock", "1"}};
  mock.body = "nope";
  mock.delay = milliseconds(250);
  e.AddMock(mock);
  // 500 ns checks that delays keep nanosecond precision.
  e.AddThrottle({"t", "*/slow", nanoseconds(500), true});
  e.AddMapLocal({"l", "*/local", "/data/a.json", true});
  RewriteRule rw = Rewrite("rw", "*/rw");
  e.AddRewrite(rw);

  MatchResult m = e.Match("GET", "http://h/mock");
  ASSERT_TRUE(m.mock.has_value());
  EXPECT_EQ(m.mock->status_code, 404);
  ASSERT_NE(m.mock->headers, nullptr);
  EXPECT_EQ(m.mock->headers->at("x-mock"), "1");
  EXPECT_EQ(m.mock->body, "nope");
  EXPECT_EQ(m.delay, milliseconds(250));
  EXPECT_FALSE(m.local.has_value());
  EXPECT_EQ(m.rewrites, nullptr);
  EXPECT_EQ(m.redirect_to, "");

  m = e.Match("GET", "http://h/slow");
  EXPECT_EQ(m.delay, nanoseconds(500));
  EXPECT_FALSE(m.mock.has_value());

  m = e.Match("GET", "http://h/local");
  ASSERT_TRUE(m.local.has_value());
  EXPECT_EQ(m.local->local_path, "/data/a.json");
  EXPECT_EQ(m.delay, nanoseconds(0));

  m = e.Match("GET", "http://h/rw");
  ASSERT_NE(m.rewrites, nullptr);
  ASSERT_EQ(m.rewrites->size(), 1u);
  EXPECT_EQ((*m.rewrites)[0].value, "rw");

  // The result keeps the rule's data alive after the rule is removed.
  e.RemoveRewrite("rw");
  EXPECT_EQ((*m.rewrites)[0].header, "X-From");
}

struct RemoteCase {
  const char* name;
  MapRemoteRule rule;
  const char* url;
  bool matches;
  const char* redirect;
};

TEST(MatchTest, MapRemoteFromPatternAndTarget) {
  // Wraps Remote so that each case can also set from_port.
  auto rule = [](std::string scheme, std::string host, std::string path, int from_port = 0) {
    MapRemoteRule r = Remote("r", std::move(scheme), std::move(host), std::move(path));
    r.from_port = from_port;
    return r;
  };
  MapRemoteRule full = rule("https", "api.example.com", "/v1/*");
  full.to_scheme = "http";
  full.to_host = "localhost";
  full.to_port = 3000;
  full.to_path = "/v1";

  std::vector<RemoteCase> cases = {
      {"scheme host path, nothing of path or query carried", full,
       "https://api.example.com/v1/users?id=1", true, "http://localhost:3000/v1"},
      {"scheme must match", full, "http://api.example.com/v1/users", false, ""},
      {"empty scheme: first piece need not start the URL", rule("", "api.example.com", "/*"),
       "http://api.example.com/x", true, "http://target/t"},
      {"empty path, no star: exactly scheme and host", rule("http", "a.com", ""),
       "http://a.com", true, "http://target/t"},
      {"empty path, no star: a path of / does not match", rule("http", "a.com", ""),
       "http://a.com/", false, ""},
      {"empty scheme and no star never matches", rule("", "a.com", "/x"), "http://a.com/x",
       false, ""},
      {"port is part of the URL text; from_port ignored", rule("http", "localhost", "/x", 3000),
       "http://localhost:3000/x", false, ""},
      {"host with port catches it", rule("http", "localhost:3000", "/x"),
       "http://localhost:3000/x", true, "http://target/t"},
      {"host wildcard", rule("https", "*.example.com", "/*"), "https://cdn.example.com/a.js",
       true, "http://target/t"},
  };
  // An unmatched case must leave redirect_to empty as well as report ActionNone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.AddMapRemote(c.rule);
    MatchResult m = e.Match("GET", c.url);
    EXPECT_EQ(m.action, c.matches ? ActionMapRemote : ActionNone);
    EXPECT_EQ(m.redirect_to, c.redirect);
  }
}

TEST(MatchTest, URLTextForm) {
  // The four-argument form takes scheme, host, path and query; the five-argument form adds a port
  // after the host.
  EXPECT_EQ(URLText("https", "api.example.com", "/v1/a%20b", "id=1"),
            "https://api.example.com/v1/a%20b?id=1");
  EXPECT_EQ(URLText("http", "localhost", "3000", "/x", ""), "http://localhost:3000/x");
  // An IPv6 host is bracketed when a port follows it.
  EXPECT_EQ(URLText("http", "::1", "8080", "/", ""), "http://[::1]:8080/");
  // An empty path and query add neither "/" nor "?".
  EXPECT_EQ(URLText("http", "a.com", "", ""), "http://a.com");
}

// ---- Engine operations --------------------------------------------------------

TEST(EngineTest, RemoveIsExactAndTakesEveryRuleWithTheID) {
  Engine e;
  e.AddMock(Mock("dup", "*"));
  e.AddMock(Mock("Keep", "*"));
  e.AddMock(Mock("dup", "*"));
  // Ids are compared exactly, so "keep" removes nothing and all three rules remain.
  e.RemoveMock("keep");  // differs only in case
  ASSERT_EQ(e.GetMocks().size(), 3u);
  // Both rules with id "dup" go in one call.
  e.RemoveMock("dup");
  auto left = e.GetMocks();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->id, "Keep");
  // Removing an unknown id is a no-op.
  e.RemoveMock("missing");
  EXPECT_EQ(e.GetMocks().size(), 1u);
}

TEST(EngineTest, UpdateReplacesUnderPathIDAndMovesToEnd) {
  Engine e;
  for (const char* id : {"a", "b", "c"}) e.AddThrottle({id, "*", milliseconds(1), true});
  // The stored rule takes the path id "a", not "ignored", and moves to the end: b, c, a.
  e.UpdateThrottle("a", {"ignored", "*", milliseconds(1), false});
  auto list = e.GetThrottles();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->id, "b");
  EXPECT_EQ(list[2]->id, "a");
  EXPECT_FALSE(list[2]->enabled);
  // An update of an unknown id simply adds.
  e.UpdateThrottle("new", {});
  EXPECT_EQ(e.GetThrottles().size(), 4u);
}

// ---- rules.json ----------------------------------------------------------------

TEST(RulesFileTest, EmptyEngineWritesSixEmptyListsAndCreatesDirectory) {
  // Two directory levels that do not exist yet must be created by Save.
  std::string dir = TempDir() + "/nested/data";
  std::string path = dir + "/rules.json";
  Engine e;
  // Blacklists are never written to the file, so the output stays six empty lists.
  e.AddBlacklist(Block("b", "*"));  // never written
  ASSERT_TRUE(e.Save(path).has_value());
  EXPECT_EQ(Read(path),
            "{\n  \"mocks\": [],\n  \"map_remotes\": [],\n  \"map_locals\": [],\n"
            "  \"breakpoints\": [],\n  \"rewrites\": [],\n  \"throttles\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is created with mode 0644 and each new directory with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(RulesFileTest, GoldenShapesAndRoundTrip) {
  Engine e;
  MockRule mock = Mock("m1", "*/api/*", "GET");
  mock.headers = HeaderTable{{"x-b", "2"}, {"X-A", "<1>"}};
  mock.body = "ok";
  mock.delay = milliseconds(250);
  e.AddMock(mock);
  e.AddMock(MockRule{});  // headers absent -> null
  MapRemoteRule remote = Remote("r1", "https", "a.com", "/v1/*");
  // A zero to_port is left out of r1's output, while r2 writes both ports.
  remote.to_port = 0;
  e.AddMapRemote(remote);
  remote.id = "r2";
  remote.from_port = 443;
  remote.to_port = 3000;
  e.AddMapRemote(remote);
  e.AddMapLocal({"l1", "*", "/tmp/x.json", false});
  e.AddBreakpoint({"bp1", "*", std::nullopt, true, false, "", true});
  e.AddBreakpoint({"bp2", "*", std::vector<std::string>{"GET"}, false, true, "x>1", true});
  RewriteRule rw = Rewrite("rw1", "*");
  e.AddRewrite(rw);
  e.AddRewrite(RewriteRule{});
  e.AddThrottle({"t1", "*", nanoseconds(500), true});

  std::string path = TempDir() + "/rules.json";
  ASSERT_TRUE(e.Save(path).has_value());
  const std::string want = R"({
  "mocks": [
    {
      "id": "m1",
      "url_pattern": "*/api/*",
      "method": "GET",
      "status_code": 200,
      "headers": {
        "X-A": "\u003c1\u003e",
        "x-b": "2"
      },
      "body": "ok",
      "delay": 250000000,
      "enabled": true
    },
    {
      "id": "",
      "url_pattern": "",
      "method": "",
      "status_code": 0,
      "headers": null,
      "body": "",
      "delay": 0,
      "enabled": false
    }
  ],
  "map_remotes": [
    {
      "id": "r1",
      "from_scheme": "https",
      "from_host": "a.com",
      "from_path": "/v1/*",
      "to_scheme": "http",
      "to_host": "target",
      "to_path": "/t",
      "preserve_host": false,
      "enabled": true
    },
    {
      "id": "r2",
      "from_scheme": "https",
      "from_host": "a.com",
      "from_port": 443,
      "from_path": "/v1/*",
      "to_scheme": "http",
      "to_host": "target",
      "to_port": 3000,
      "to_path": "/t",
      "preserve_host": false,
      "enabled": true
    }
  ],
  "map_locals": [
    {
      "id": "l1",
      "url_pattern": "*",
      "local_path": "/tmp/x.json",
      "enabled": false
    }
  ],
  "breakpoints": [
    {
      "id": "bp1",
      "url_pattern": "*",
      "methods": null,
      "pause_on_request": true,
      "pause_on_response": false,
      "enabled": true
    },
    {
      "id": "bp2",
      "url_pattern": "*",
      "methods": [
        "GET"
      ],
      "pause_on_request": false,
      "pause_on_response": true,
      "condition": "x\u003e1",
      "enabled": true
    }
  ],
  "rewrites": [
    {
      "id": "rw1",
      "url_pattern": "*",
      "method": "",
      "actions": [
        {
          "type": "add_header",
          "where": "request",
          "header": "X-From",
          "value": "rw1"
        }
      ],
      "enabled": true
    },
    {
      "id": "",
      "url_pattern": "",
      "method": "",
      "actions": null,
      "enabled": false
    }
  ],
  "throttles": [
    {
      "id": "t1",
      "url_pattern": "*",
      "delay": 500,
      "enabled": true
    }
  ]
})";
  EXPECT_EQ(Read(path), want);

  // Loading the file and saving again gives the same text (delays, nulls and omissions kept).
  Engine back;
  ASSERT_TRUE(back.Load(path).has_value());
  EXPECT_EQ(back.GetMocks()[0]->delay, milliseconds(250));
  std::string again = TempDir() + "/rules.json";
  ASSERT_TRUE(back.Save(again).has_value());
  EXPECT_EQ(Read(again), want);
}

TEST(RulesFileTest, BlacklistJSONOmitsEmptyMethods) {
  // DumpJSON writes compactly, with no spaces, and "methods" appears only when the list is not
  // empty.
  EXPECT_EQ(DumpJSON(ToJSON(Block("b", "*"))),
            R"({"id":"b","url_pattern":"*","enabled":true})");
  EXPECT_EQ(DumpJSON(ToJSON(Block("b", "*", {"POST"}))),
            R"({"id":"b","url_pattern":"*","methods":["POST"],"enabled":true})");
}

// Keys match regardless of case ("MOCKS", "ID", "Enabled"), and unknown keys are ignored. A bare
// delay of 7 is read as 7 ns.
TEST(RulesFileTest, LoadReplacesStoredKindsOnly) {
  std::string path = TempDir() + "/rules.json";
  ASSERT_TRUE(WriteFileAtomic(path,
                              R"({"MOCKS":[{"ID":"m","Enabled":true,"delay":7,"extra":1}],)"
                              R"("unknown":{}, "throttles": null})",
                              0644)
                  .has_value());
  Engine e;
  e.AddThrottle({"t", "*", milliseconds(1), true});
  e.AddRewrite(Rewrite("rw", "*"));
  e.AddBlacklist(Block("b", "*"));
  ASSERT_TRUE(e.Load(path).has_value());
  auto mocks = e.GetMocks();
  ASSERT_EQ(mocks.size(), 1u);
  EXPECT_EQ(mocks[0]->id, "m");
  EXPECT_TRUE(mocks[0]->enabled);
  EXPECT_EQ(mocks[0]->delay, nanoseconds(7));
  // A null list clears throttles, and rewrites, which the file never mentions, are cleared too.
  // The blacklist survives.
  EXPECT_TRUE(e.GetThrottles().empty());
  EXPECT_TRUE(e.GetRewrites().empty());
  EXPECT_EQ(e.GetBlacklists().size(), 1u);
}

TEST(RulesFileTest, MissingFileIsNoErrorAndChangesNothing) {
  Engine e;
  e.AddMock(Mock("m", "*"));
  // A missing file counts as success and leaves the engine as it was.
  EXPECT_TRUE(e.Load(TempDir() + "/absent.json").has_value());
  EXPECT_EQ(e.GetMocks().size(), 1u);
}

// Every case must fail and leave both "kept" rules in place. In "wrong type late in the file" a
// valid mocks list comes first, so the whole file is decoded before anything is replaced.
TEST(RulesFileTest, DecodeErrorsLeaveEngineUnchanged) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part;
  };
  std::vector<Case> cases = {
      {"fractional delay", R"({"mocks":[{"id":"x","delay":1.5}]})", "time.Duration"},
      {"delay beyond int64", R"({"throttles":[{"delay":9223372036854775808}]})",
       "time.Duration"},
      {"delay as text", R"({"throttles":[{"delay":"1s"}]})", "time.Duration"},
      {"wrong type late in the file", R"({"mocks":[{"id":"x"}],"throttles":[{"enabled":"yes"}]})",
       "bool"},
      {"header value not text", R"({"mocks":[{"headers":{"a":1}}]})", "string"},
      {"port fraction", R"({"map_remotes":[{"to_port":80.5}]})", "int"},
      {"list is an object", R"({"rewrites":{}})", "[]"},
      {"not an object", R"([1])", "cannot unmarshal array"},
      {"syntax", R"({"mocks":[)", "unexpected EOF"},
      {"empty file", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempDir() + "/rules.json";
    ASSERT_TRUE(WriteFileAtomic(path, c.text, 0644).has_value());
    Engine e;
    e.AddMock(Mock("kept", "*"));
    e.AddThrottle({"kept", "*", milliseconds(1), true});
    auto st = e.Load(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(c.error_part), std::string::npos) << st.error().message;
    EXPECT_EQ(e.GetMocks().size(), 1u);
    EXPECT_EQ(e.GetThrottles().size(), 1u);
  }
}

// Four threads each add and save ten times against one path. The last save sees all 40 mocks, so
// the file on disk must hold every one of them.
TEST(RulesFileTest, ConcurrentChangesAndSavesLeaveOneCompleteLatestSet) {
  std::string path = TempDir() + "/rules.json";
  Engine e;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        e.AddMock(Mock("m" + std::to_string(t) + "-" + std::to_string(i), "*"));
        ASSERT_TRUE(e.Save(path).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  Engine back;
  ASSERT_TRUE(back.Load(path).has_value());
  EXPECT_EQ(back.GetMocks().size(), 40u);
  // No temporary file is left behind next to it.
  int files = 0;
  // Counting every entry in the directory shows that only rules.json remains after the saves.
  for (const auto& entry : std::filesystem::directory_iterator(DirName(path))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A path that runs through a regular file cannot be saved, and Save must return an error.
TEST(RulesFileTest, SaveErrorIsReturned) {
  std::string dir = TempDir();
  std::string blocker = dir + "/file";
  ASSERT_TRUE(WriteFileAtomic(blocker, "x", 0644).has_value());
  Engine e;
  EXPECT_FALSE(e.Save(blocker + "/rules.json").has_value());
}

// ---- Start-up ------------------------------------------------------------------

std::string g_log;
// Collects every log line the logger writes while CaptureLog is installed.
void CaptureLog(std::string_view line, void*) { g_log.append(line); }

// A damaged file makes LoadAtStartup return an error and log "failed to load rules" with the
// decode message. The engine stays empty and the file is not rewritten.
TEST(StartupTest, DamagedFileIsLoggedAndLeftUntouched) {
  logger::SetStderrWriterForTest(&CaptureLog, nullptr);
  const logger::Logger log("main");
  std::string path = TempDir() + "/rules.json";
  const std::string damaged = R"({"mocks":[{"id":"m","delay":0.5}]})";
  ASSERT_TRUE(WriteFileAtomic(path, damaged, 0644).has_value());

  Engine e;
  g_log.clear();
  EXPECT_FALSE(LoadAtStartup(e, path, log).has_value());
  EXPECT_NE(g_log.find("failed to load rules"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("time.Duration"), std::string::npos) << g_log;
  EXPECT_TRUE(e.GetMocks().empty());
  EXPECT_EQ(Read(path), damaged);

  g_log.clear();
  std::string missing = TempDir() + "/rules.json";
  // A missing file succeeds and logs "rules loaded" along with the path.
  EXPECT_TRUE(LoadAtStartup(e, missing, log).has_value());
  EXPECT_NE(g_log.find("rules loaded"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find(missing), std::string::npos) << g_log;
  // The writer is restored last, after both checks, so later tests log normally again.
  logger::SetStderrWriterForTest(nullptr, nullptr);
}

}  // namespace
}  // namespace vantrel::rule
