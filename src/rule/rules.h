#pragma once
// Rules change traffic as it passes the proxy. The Engine holds seven lists of
// immutable rule records (shared as shared_ptr<const T>, so a reference handed
// out stays valid and constant), decides which single rule applies to a
// request (Match) and keeps six of the kinds in rules.json between runs.
//
// Thread safety: every Engine operation may be called from any thread. Match
// and the Get operations share a read lock; changes take the write lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::logger {
class Logger;
}

namespace vantrel::rule {

// Header name -> one value. Ordered, so JSON lists names in ascending byte order.
using HeaderTable = std::map<std::string, std::string>;

// ---- Records. Field order is the JSON key order. ---------------------------

struct MockRule {
  std::string id;
  std::string url_pattern;
  std::string method;  // exact, byte for byte; empty matches every method
  int status_code = 0;
  std::optional<HeaderTable> headers;  // absent -> null
  std::string body;
  std::chrono::nanoseconds delay{0};
  bool enabled = false;
};

struct MapRemoteRule {
  std::string id;
  std::string from_scheme;
  std::string from_host;
  int from_port = 0;  // omitted when 0; stored, not used in matching
  std::string from_path;
  std::string to_scheme;
  std::string to_host;
  int to_port = 0;  // omitted when 0; 0 = the scheme's default
  std::string to_path;
  bool preserve_host = false;  // stored only
  bool enabled = false;
};

struct MapLocalRule {
  std::string id;
  std::string url_pattern;
  std::string local_path;
  bool enabled = false;
};

struct BreakpointRule {
  std::string id;
  std::string url_pattern;
  std::optional<std::vector<std::string>> methods;  // absent -> null
  bool pause_on_request = false;
  bool pause_on_response = false;
  std::string condition;  // omitted when empty; stored only
  bool enabled = false;
};

struct RewriteAction {
  std::string type;    // "add_header", "modify_header", "remove_header"
  std::string where;   // "request" or "response"
  std::string header;
  std::string value;
};

struct RewriteRule {
  std::string id;
  std::string url_pattern;
  std::string method;
  std::optional<std::vector<RewriteAction>> actions;  // absent -> null
  bool enabled = false;
};

struct ThrottleRule {
  std::string id;
  std::string url_pattern;
  std::chrono::nanoseconds delay{0};
  bool enabled = false;
};

struct BlacklistRule {
  std::string id;
  std::string url_pattern;
  std::vector<std::string> methods;  // omitted when empty
  bool enabled = false;
};

// ---- JSON forms (rules.json, the rule endpoints, the MCP tools). ------------
// Decoding follows the Go-compatible rules of core/json.h: keys match without
// regard to case, unknown keys are ignored, missing keys give zero values, a
// wrong type fails; `delay` must be a whole number of nanoseconds in int64.

OrderedJson ToJSON(const MockRule& r);
OrderedJson ToJSON(const MapRemoteRule& r);
OrderedJson ToJSON(const MapLocalRule& r);
OrderedJson ToJSON(const BreakpointRule& r);
OrderedJson ToJSON(const RewriteAction& a);
OrderedJson ToJSON(const RewriteRule& r);
OrderedJson ToJSON(const ThrottleRule& r);
OrderedJson ToJSON(const BlacklistRule& r);

// Decodes one record from a JSON value (an object, or null for a zero record).
Result<MockRule> DecodeMockRule(const Json& j);
Result<MapRemoteRule> DecodeMapRemoteRule(const Json& j);
Result<MapLocalRule> DecodeMapLocalRule(const Json& j);
Result<BreakpointRule> DecodeBreakpointRule(const Json& j);
Result<RewriteRule> DecodeRewriteRule(const Json& j);
Result<ThrottleRule> DecodeThrottleRule(const Json& j);
Result<BlacklistRule> DecodeBlacklistRule(const Json& j);

// ---- Matching. ---------------------------------------------------------------

// What to do with a request. Logs print the number.
enum Action : int {
  ActionNone = 0,
  ActionBreakpoint = 1,
  ActionMapRemote = 2,
  ActionMapLocal = 3,
  ActionMock = 4,
  ActionRewrite = 5,
  ActionThrottle = 6,
  ActionBlacklist = 7,
};

struct MockResponse {
  int status_code = 0;
  // The rule's own table (shares ownership with the rule; null when the rule has none).
  std::shared_ptr<const HeaderTable> headers;
  std::string body;
};

struct MapLocalResponse {
  std::string local_path;
};

// Only the fields named for the winning action are set.
struct MatchResult {
  Action action = ActionNone;
  std::string rule_name;                      // winning rule's id
  std::optional<MockResponse> mock;           // ActionMock
  std::optional<MapLocalResponse> local;      // ActionMapLocal
  std::chrono::nanoseconds delay{0};          // ActionMock, ActionThrottle
  // ActionRewrite: the rule's own action list, in order (shares ownership with the rule).
  std::shared_ptr<const std::vector<RewriteAction>> rewrites;
  std::string redirect_to;                    // ActionMapRemote: the target URL text
};

// The URL text every pattern is matched against: scheme "://" host (with
// ":port" when the URL has one), the escaped path, and "?" raw query when the
// query is not empty. `host` may already carry the port (first form); IPv6
// hosts are given with their brackets.
std::string URLText(std::string_view scheme, std::string_view host_with_port,
                    std::string_view escaped_path, std::string_view raw_query);
// Same, with the port apart ("" = the URL has none).
std::string URLText(std::string_view scheme, std::string_view host, std::string_view port,
                    std::string_view escaped_path, std::string_view raw_query);

// The map-remote from-pattern and target of one rule.
std::string MapRemoteFromPattern(const MapRemoteRule& r);
std::string MapRemoteTarget(const MapRemoteRule& r);

// ---- Engine. -------------------------------------------------------------------

template <class T>
using RuleList = std::vector<std::shared_ptr<const T>>;

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // add: appends at the end of the kind's list.
  // remove: drops every rule of the kind whose id equals `id` byte for byte.
  // get: the kind's rules in engine order (a new list; empty when none).
  // update: sets rule.id = id, then removes and adds under one hold of the
  //   write lock, so no Match sees the kind without the rule.
  void AddMock(MockRule r);
  void RemoveMock(std::string_view id);
  RuleList<MockRule> GetMocks() const;
  void UpdateMock(std::string_view id, MockRule r);

  void AddMapRemote(MapRemoteRule r);
  void RemoveMapRemote(std::string_view id);
  RuleList<MapRemoteRule> GetMapRemotes() const;
  void UpdateMapRemote(std::string_view id, MapRemoteRule r);

  void AddMapLocal(MapLocalRule r);
  void RemoveMapLocal(std::string_view id);
  RuleList<MapLocalRule> GetMapLocals() const;
  void UpdateMapLocal(std::string_view id, MapLocalRule r);

  void AddBreakpoint(BreakpointRule r);
  void RemoveBreakpoint(std::string_view id);
  RuleList<BreakpointRule> GetBreakpoints() const;
  void UpdateBreakpoint(std::string_view id, BreakpointRule r);

  void AddRewrite(RewriteRule r);
  void RemoveRewrite(std::string_view id);
  RuleList<RewriteRule> GetRewrites() const;
  void UpdateRewrite(std::string_view id, RewriteRule r);

  void AddThrottle(ThrottleRule r);
  void RemoveThrottle(std::string_view id);
  RuleList<ThrottleRule> GetThrottles() const;
  void UpdateThrottle(std::string_view id, ThrottleRule r);

  void AddBlacklist(BlacklistRule r);
  void RemoveBlacklist(std::string_view id);
  RuleList<BlacklistRule> GetBlacklists() const;

  // Writes rules.json at path (two-space indent, no final newline, 0644; the
  // directory is created 0755). The file is replaced whole by a rename, and
  // saves are serialised, so it always holds one complete set of rules.
  Status Save(const std::string& path) const;

  // Replaces the six stored kinds from the file at path. A missing file is no
  // error and changes nothing; a read or decode error changes nothing.
  // Blacklist rules are never touched.
  Status Load(const std::string& path);

  // The single rule that applies to a request, in the fixed order of
  // precedence: blacklist, mock, map local, map remote, breakpoint, rewrite,
  // throttle. `url` is the URLText form of the request URL.
  MatchResult Match(std::string_view method, std::string_view url) const;

 private:
  mutable std::shared_mutex mu_;
  RuleList<MockRule> mocks_;
  RuleList<ThrottleRule> throttles_;
  RuleList<MapRemoteRule> map_remotes_;
  RuleList<MapLocalRule> map_locals_;
  RuleList<BreakpointRule> breakpoints_;
  RuleList<RewriteRule> rewrites_;
  RuleList<BlacklistRule> blacklists_;

  mutable std::mutex save_mu_;  // one save writes at a time
};

std::shared_ptr<Engine> NewEngine();

// Encodes the rules.json text of the six stored kinds (exposed for tests and tools).
std::string EncodeRulesFile(const RuleList<MockRule>& mocks,
                            const RuleList<MapRemoteRule>& map_remotes,
                            const RuleList<MapLocalRule>& map_locals,
                            const RuleList<BreakpointRule>& breakpoints,
                            const RuleList<RewriteRule>& rewrites,
                            const RuleList<ThrottleRule>& throttles);

// Start-up: load rules.json into the engine. Logs "rules loaded" with `path`,
// or "failed to load rules" with `err` and goes on with what the engine holds;
// a damaged file is left as it is until the next Save. Returns the load status.
Status LoadAtStartup(Engine& engine, const std::string& path, const logger::Logger& log);

// After a change of a saved kind (the rule endpoints and the assistant's rule
// tools): writes rules.json at path, nothing when path is empty. A failure is
// logged "failed to save rules" and the change stays in memory.
void SaveAfterChange(const Engine& engine, const std::string& path);

}  // namespace vantrel::rule
