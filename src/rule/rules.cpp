/*
 * Decodes and encodes the rule kinds between Go-style JSON and C++ records, builds URL text, and
 * runs the Engine that holds one list per rule kind. Each rule is stored as a shared_ptr to a
 * const record under the reader/writer lock mu_, so edits replace list entries while Match and the
 * Get copies read records that stay alive after the lock is released. Match scans the kinds in a
 * fixed precedence (blacklist, mock, map-local, map-remote, breakpoint, rewrite, throttle) and
 * returns the first enabled hit. Load decodes a whole file into fresh lists and swaps them in only
 * when every list decoded; Save copies the six saved lists under the shared lock and writes them
 * atomically, serialized by save_mu_.
 */
#include "rule/rules.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture/wildcard.h"
#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::rule {

namespace {

// ---- decoding helpers -------------------------------------------------------

// Go's int is 64-bit, but every int field here ends up in a port or a status
// code; a value that does not fit our int is refused rather than truncated.
void IntField(GoDecoder& d, std::string_view key, int& out) {
  // Once the decoder holds an error every later field call returns at once, so the first error is
  // the one reported.
  if (!d.ok()) return;
  const Json* v = d.Member(key);
  // A missing key or a JSON null leaves out as it was, as Go leaves a field it does not see.
  if (!v || v->is_null()) return;
  std::int64_t n = 0;
  // The range check refuses rather than wraps: 3000000000 is above 2147483647 and becomes a type
  // error naming this key.
  if (!v->is_number() || !JSONToInt64(*v, n) || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    d.TypeError(*v, key, "int");
    return;
  }
  out = static_cast<int>(n);
}

// Reads a duration the way Go encodes time.Duration, as an integer count of nanoseconds:
// 1500000000 becomes 1.5 seconds, while text such as "1s" fails is_number and is a type error.
void DurationField(GoDecoder& d, std::string_view key, std::chrono::nanoseconds& out) {
  if (!d.ok()) return;
  const Json* v = d.Member(key);
  if (!v || v->is_null()) return;
  std::int64_t n = 0;
  if (!v->is_number() || !JSONToInt64(*v, n)) {
    d.TypeError(*v, key, "time.Duration");
    return;
  }
  out = std::chrono::nanoseconds(n);
}

// An absent key keeps out unchanged, but an explicit null resets it to no table, which ToJSON
// writes back as null.
void HeaderTableField(GoDecoder& d, std::string_view key, std::optional<HeaderTable>& out) {
  if (!d.ok()) return;
  const Json* v = d.Member(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object()) {
    d.TypeError(*v, key, "map[string]string");
    return;
  }
  HeaderTable table;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null value still creates the header, with an empty value.
      table[it.key()];
      continue;
    }
    if (!it->is_string()) {
      d.TypeError(*it, key, "string");
      // The first non-string value fails the field and out is left untouched, because the table is
      // only moved in at the end.
      return;
    }
    table[it.key()] = it->get<std::string>();
  }
  out = std::move(table);
}

// Each overload lists its JSON keys; plain fields go through GoDecoder::Field, while ints,
// durations and header tables need the helpers above for their range and type checks.
void Decode(GoDecoder& d, MockRule& r) {
  d.Field("id", r.id).Field("url_pattern", r.url_pattern).Field("method", r.method);
  IntField(d, "status_code", r.status_code);
  HeaderTableField(d, "headers", r.headers);
  d.Field("body", r.body);
  DurationField(d, "delay", r.delay);
  d.Field("enabled", r.enabled);
}

// Both ports go through IntField, so a port that does not fit in int is refused.
void Decode(GoDecoder& d, MapRemoteRule& r) {
  d.Field("id", r.id).Field("from_scheme", r.from_scheme).Field("from_host", r.from_host);
  IntField(d, "from_port", r.from_port);
  d.Field("from_path", r.from_path).Field("to_scheme", r.to_scheme).Field("to_host", r.to_host);
  IntField(d, "to_port", r.to_port);
  d.Field("to_path", r.to_path).Field("preserve_host", r.preserve_host).Field("enabled", r.enabled);
}

void Decode(GoDecoder& d, MapLocalRule& r) {
  d.Field("id", r.id)
      .Field("url_pattern", r.url_pattern)
      .Field("local_path", r.local_path)
      .Field("enabled", r.enabled);
}

void Decode(GoDecoder& d, BreakpointRule& r) {
  d.Field("id", r.id)
      .Field("url_pattern", r.url_pattern)
      .Field("methods", r.methods)
      .Field("pause_on_request", r.pause_on_request)
      .Field("pause_on_response", r.pause_on_response)
      .Field("condition", r.condition)
      .Field("enabled", r.enabled);
}

void Decode(GoDecoder& d, RewriteAction& a) {
  d.Field("type", a.type).Field("where", a.where).Field("header", a.header).Field("value", a.value);
}

void Decode(GoDecoder& d, RewriteRule& r) {
  d.Field("id", r.id).Field("url_pattern", r.url_pattern).Field("method", r.method);
  // Each element of "actions" is decoded by the RewriteAction overload above.
  d.ObjectList<RewriteAction>("actions", r.actions,
                              [](GoDecoder& s, RewriteAction& a) { Decode(s, a); });
  d.Field("enabled", r.enabled);
}

void Decode(GoDecoder& d, ThrottleRule& r) {
  d.Field("id", r.id).Field("url_pattern", r.url_pattern);
  DurationField(d, "delay", r.delay);
  d.Field("enabled", r.enabled);
}

void Decode(GoDecoder& d, BlacklistRule& r) {
  d.Field("id", r.id).Field("url_pattern", r.url_pattern).Field("methods", r.methods);
  d.Field("enabled", r.enabled);
}

template <class T>
Result<T> DecodeRecord(const Json& j, const char* type_name) {
  // A JSON null is accepted and yields a default record; any other non-object is refused with a
  // message in Go's unmarshal wording naming the JSON kind and the rule type.
  if (!j.is_object() && !j.is_null())
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(j)) +
                " into Go value of type rule." + type_name);
  // Value-initialized, so fields absent from the JSON keep their defaults.
  T r{};
  GoDecoder d(j, type_name);
  Decode(d, r);
  if (!d.ok()) return std::unexpected(d.error());
  return r;
}

OrderedJson StringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
OrderedJson ListJSON(const RuleList<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : list) a.push_back(ToJSON(*r));
  return a;
}

// ---- engine list helpers ------------------------------------------------------

template <class T>
void RemoveID(RuleList<T>& list, std::string_view id) {
  // Erases every entry with that id, so duplicates all go; an unknown id changes nothing.
  std::erase_if(list, [&](const std::shared_ptr<const T>& r) { return r->id == id; });
}

// An empty list matches every method; otherwise the comparison is exact, so "get" does not match
// "GET".
bool MethodIn(const std::vector<std::string>& methods, std::string_view method) {
  return methods.empty() ||
         std::find(methods.begin(), methods.end(), method) != methods.end();
}

// An empty rule method matches any method.
bool MethodIs(std::string_view rule_method, std::string_view method) {
  return rule_method.empty() || rule_method == method;
}

template <class T>
void DecodeList(GoDecoder& d, std::string_view key, RuleList<T>& out) {
  std::optional<std::vector<T>> items;
  d.ObjectList<T>(key, items, [](GoDecoder& s, T& r) { Decode(s, r); });
  // Cleared even when the key is missing, null or failed, so a file without "mocks" yields no
  // mocks.
  out.clear();
  if (!items) return;
  out.reserve(items->size());
  // Each record moves into its own shared_ptr to const, the same form the Add methods store.
  for (auto& r : *items) out.push_back(std::make_shared<const T>(std::move(r)));
}

// One shared empty vector, so a rewrite match never carries a null rewrites pointer even when the
// rule's actions are null.
const std::shared_ptr<const std::vector<RewriteAction>>& NoRewrites() {
  static const auto empty = std::make_shared<const std::vector<RewriteAction>>();
  return empty;
}

void AppendMapRemoteFromPattern(std::string& out, const MapRemoteRule& r) {
  if (!r.from_scheme.empty()) out.append(r.from_scheme).append("://");
  out.append(r.from_host).append(r.from_path);
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------------

OrderedJson ToJSON(const MockRule& r) {
  // OrderedJson keeps insertion order, so keys come out in the order written here.
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  j["method"] = r.method;
  j["status_code"] = r.status_code;
  if (r.headers) {
    OrderedJson h = OrderedJson::object();
    for (const auto& [k, v] : *r.headers) h[k] = v;
    j["headers"] = std::move(h);
  } else {
    j["headers"] = nullptr;
  }
  j["body"] = r.body;
  // Written as integer nanoseconds, the form DurationField reads back.
  j["delay"] = static_cast<std::int64_t>(r.delay.count());
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const MapRemoteRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["from_scheme"] = r.from_scheme;
  j["from_host"] = r.from_host;
  // Zero ports are omitted; when decoding, a missing key leaves the field untouched.
  if (r.from_port != 0) j["from_port"] = r.from_port;
  j["from_path"] = r.from_path;
  j["to_scheme"] = r.to_scheme;
  j["to_host"] = r.to_host;
  if (r.to_port != 0) j["to_port"] = r.to_port;
  j["to_path"] = r.to_path;
  j["preserve_host"] = r.preserve_host;
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const MapLocalRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  j["local_path"] = r.local_path;
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const BreakpointRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  // A missing list is written as null; Match treats it as any method, and an empty list matches
  // any method too.
  j["methods"] = r.methods ? StringList(*r.methods) : OrderedJson(nullptr);
  j["pause_on_request"] = r.pause_on_request;
  j["pause_on_response"] = r.pause_on_response;
  // The condition key is written only when non-empty.
  if (!r.condition.empty()) j["condition"] = r.condition;
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const RewriteAction& a) {
  OrderedJson j;
  j["type"] = a.type;
  j["where"] = a.where;
  j["header"] = a.header;
  j["value"] = a.value;
  return j;
}

OrderedJson ToJSON(const RewriteRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  j["method"] = r.method;
  // Null when the rule has no actions list, distinct from an empty array.
  if (r.actions) {
    OrderedJson a = OrderedJson::array();
    for (const auto& act : *r.actions) a.push_back(ToJSON(act));
    j["actions"] = std::move(a);
  } else {
    j["actions"] = nullptr;
  }
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const ThrottleRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  j["delay"] = static_cast<std::int64_t>(r.delay.count());
  j["enabled"] = r.enabled;
  return j;
}

OrderedJson ToJSON(const BlacklistRule& r) {
  OrderedJson j;
  j["id"] = r.id;
  j["url_pattern"] = r.url_pattern;
  // Methods are written only when the list is non-empty.
  if (!r.methods.empty()) j["methods"] = StringList(r.methods);
  j["enabled"] = r.enabled;
  return j;
}

// The type name passed here appears in error messages as rule.<name>.
Result<MockRule> DecodeMockRule(const Json& j) { return DecodeRecord<MockRule>(j, "MockRule"); }
Result<MapRemoteRule> DecodeMapRemoteRule(const Json& j) {
  return DecodeRecord<MapRemoteRule>(j, "MapRemoteRule");
}
Result<MapLocalRule> DecodeMapLocalRule(const Json& j) {
  return DecodeRecord<MapLocalRule>(j, "MapLocalRule");
}
Result<BreakpointRule> DecodeBreakpointRule(const Json& j) {
  return DecodeRecord<BreakpointRule>(j, "BreakpointRule");
}
Result<RewriteRule> DecodeRewriteRule(const Json& j) {
  return DecodeRecord<RewriteRule>(j, "RewriteRule");
}
Result<ThrottleRule> DecodeThrottleRule(const Json& j) {
  return DecodeRecord<ThrottleRule>(j, "ThrottleRule");
}
Result<BlacklistRule> DecodeBlacklistRule(const Json& j) {
  return DecodeRecord<BlacklistRule>(j, "BlacklistRule");
}

// ---- URL text ----------------------------------------------------------------------

std::string URLText(std::string_view scheme, std::string_view host_with_port,
                    std::string_view escaped_path, std::string_view raw_query) {
  std::string out;
  // Reserves room for "://", a possible "/" separator and the "?" on top of the parts.
  out.reserve(scheme.size() + 3 + host_with_port.size() + escaped_path.size() + 1 +
              raw_query.size() + 1);
  out.append(scheme).append("://").append(host_with_port);
  // A relative path after a host still needs its separator.
  if (!escaped_path.empty() && escaped_path.front() != '/' && !host_with_port.empty())
    out.push_back('/');
  out.append(escaped_path);
  if (!raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

std::string URLText(std::string_view scheme, std::string_view host, std::string_view port,
                    std::string_view escaped_path, std::string_view raw_query) {
  std::string hostport;
  // A host with ':' that is not already bracketed is taken as an IPv6 literal: host "::1" with
  // port "8080" gives "[::1]:8080".
  bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (v6) hostport.append("[").append(host).append("]");
  else hostport.append(host);
  if (!port.empty()) hostport.append(":").append(port);
  return URLText(scheme, hostport, escaped_path, raw_query);
}

std::string MapRemoteFromPattern(const MapRemoteRule& r) {
  std::string out;
  AppendMapRemoteFromPattern(out, r);
  return out;
}

std::string MapRemoteTarget(const MapRemoteRule& r) {
  std::string out;
  out.append(r.to_scheme).append("://").append(r.to_host);
  if (r.to_port > 0) out.append(":").append(std::to_string(r.to_port));
  out.append(r.to_path);
  return out;
}

// ---- Engine ---------------------------------------------------------------------

std::shared_ptr<Engine> NewEngine() { return std::make_shared<Engine>(); }

// The record is wrapped before the lock is taken, so allocation happens outside the critical
// section. New rules go to the end, so under Match's first-hit order an older rule of the same
// kind wins. Get returns a copy of the pointer vector, which callers can iterate without the lock.
#define VANTREL_RULE_KIND(Kind, Type, list)                                      \
  void Engine::Add##Kind(Type r) {                                               \
    auto p = std::make_shared<const Type>(std::move(r));                         \
    std::unique_lock lock(mu_);                                                  \
    list.push_back(std::move(p));                                                \
  }                                                                              \
  void Engine::Remove##Kind(std::string_view id) {                               \
    std::unique_lock lock(mu_);                                                  \
    RemoveID(list, id);                                                          \
  }                                                                              \
  RuleList<Type> Engine::Get##Kind##s() const {                                  \
    std::shared_lock lock(mu_);                                                  \
    return list;                                                                 \
  }

// The id argument overrides r.id; old entries with that id are removed and the new one appended,
// so an update moves the rule to last place in its kind, and an unknown id simply adds it.
#define VANTREL_RULE_UPDATE(Kind, Type, list)                                    \
  void Engine::Update##Kind(std::string_view id, Type r) {                       \
    r.id = std::string(id);                                                      \
    auto p = std::make_shared<const Type>(std::move(r));                         \
    std::unique_lock lock(mu_);                                                  \
    RemoveID(list, id);                                                          \
    list.push_back(std::move(p));                                                \
  }

// Blacklist rules get Add, Remove and Get but no Update.
VANTREL_RULE_KIND(Mock, MockRule, mocks_)
VANTREL_RULE_KIND(MapRemote, MapRemoteRule, map_remotes_)
VANTREL_RULE_KIND(MapLocal, MapLocalRule, map_locals_)
VANTREL_RULE_KIND(Breakpoint, BreakpointRule, breakpoints_)
VANTREL_RULE_KIND(Rewrite, RewriteRule, rewrites_)
VANTREL_RULE_KIND(Throttle, ThrottleRule, throttles_)
VANTREL_RULE_KIND(Blacklist, BlacklistRule, blacklists_)
VANTREL_RULE_UPDATE(Mock, MockRule, mocks_)
VANTREL_RULE_UPDATE(MapRemote, MapRemoteRule, map_remotes_)
VANTREL_RULE_UPDATE(MapLocal, MapLocalRule, map_locals_)
VANTREL_RULE_UPDATE(Breakpoint, BreakpointRule, breakpoints_)
VANTREL_RULE_UPDATE(Rewrite, RewriteRule, rewrites_)
VANTREL_RULE_UPDATE(Throttle, ThrottleRule, throttles_)

#undef VANTREL_RULE_KIND
#undef VANTREL_RULE_UPDATE

std::string EncodeRulesFile(const RuleList<MockRule>& mocks,
                            const RuleList<MapRemoteRule>& map_remotes,
                            const RuleList<MapLocalRule>& map_locals,
                            const RuleList<BreakpointRule>& breakpoints,
                            const RuleList<RewriteRule>& rewrites,
                            const RuleList<ThrottleRule>& throttles) {
  // DumpJSON indents by two spaces; blacklists have no key in this document.
  OrderedJson j;
  j["mocks"] = ListJSON(mocks);
  j["map_remotes"] = ListJSON(map_remotes);
  j["map_locals"] = ListJSON(map_locals);
  j["breakpoints"] = ListJSON(breakpoints);
  j["rewrites"] = ListJSON(rewrites);
  j["throttles"] = ListJSON(throttles);
  return DumpJSON(j, 2);
}

Status Engine::Save(const std::string& path) const {
  // Held across snapshot and write: the save that finishes last also took the
  // latest snapshot, so the file never goes back to an older set.
  std::lock_guard save_lock(save_mu_);
  RuleList<MockRule> mocks;
  RuleList<MapRemoteRule> map_remotes;
  RuleList<MapLocalRule> map_locals;
  RuleList<BreakpointRule> breakpoints;
  RuleList<RewriteRule> rewrites;
  RuleList<ThrottleRule> throttles;
  {
    // Only pointer vectors are copied under the shared lock, so encoding and the disk write do not
    // block Match or edits.
    std::shared_lock lock(mu_);
    mocks = mocks_;
    map_remotes = map_remotes_;
    map_locals = map_locals_;
    breakpoints = breakpoints_;
    rewrites = rewrites_;
    throttles = throttles_;
  }
  std::string text =
      EncodeRulesFile(mocks, map_remotes, map_locals, breakpoints, rewrites, throttles);
  // The parent directory is created before the atomic write, and either error is returned as is.
  if (auto st = MkdirAll(DirName(path), 0755); !st) return st;
  return WriteFileAtomic(path, text, 0644);
}

Status Engine::Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A missing file counts as success and leaves the current rules unchanged.
    if (IsNotExist(text.error())) return {};
    return std::unexpected(text.error());
  }
  auto doc = ParseJSON(*text);
  if (!doc) return std::unexpected(doc.error());

  RuleList<MockRule> mocks;
  RuleList<MapRemoteRule> map_remotes;
  RuleList<MapLocalRule> map_locals;
  RuleList<BreakpointRule> breakpoints;
  RuleList<RewriteRule> rewrites;
  RuleList<ThrottleRule> throttles;
  // A null document is accepted: every DecodeList then clears its list, so such a file empties the
  // six saved kinds.
  if (!doc->is_object() && !doc->is_null())
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(*doc)) +
                " into Go value of type rule.rulesFile");
  GoDecoder d(*doc, "rulesFile");
  DecodeList(d, "mocks", mocks);
  DecodeList(d, "map_remotes", map_remotes);
  DecodeList(d, "map_locals", map_locals);
  DecodeList(d, "breakpoints", breakpoints);
  DecodeList(d, "rewrites", rewrites);
  DecodeList(d, "throttles", throttles);
  // On any decode error the engine is left unchanged, since nothing has been swapped yet.
  if (!d.ok()) return std::unexpected(d.error());

  // All six lists are swapped under one exclusive lock, so Match sees either the old set or the
  // new one, never a mix; blacklists are not touched.
  std::unique_lock lock(mu_);
  mocks_ = std::move(mocks);
  map_remotes_ = std::move(map_remotes);
  map_locals_ = std::move(map_locals);
  breakpoints_ = std::move(breakpoints);
  rewrites_ = std::move(rewrites);
  throttles_ = std::move(throttles);
  return {};
}

// Holds the shared lock for the whole scan; when nothing matches, the default-constructed result
// is returned.
MatchResult Engine::Match(std::string_view method, std::string_view url) const {
  using capture::MatchWildcard;
  MatchResult m;
  std::shared_lock lock(mu_);

  for (const auto& r : blacklists_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url) || !MethodIn(r->methods, method))
      continue;
    m.action = ActionBlacklist;
    m.rule_name = r->id;
    return m;
  }
  for (const auto& r : mocks_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url) || !MethodIs(r->method, method))
      continue;
    m.action = ActionMock;
    m.rule_name = r->id;
    MockResponse mock;
    mock.status_code = r->status_code;
    // The aliasing constructor shares ownership with the rule, so the header table is not copied
    // and stays alive even if the rule is removed while the answer is being built.
    if (r->headers) mock.headers = std::shared_ptr<const HeaderTable>(r, &*r->headers);
    mock.body = r->body;
    m.mock = std::move(mock);
    m.delay = r->delay;
    return m;
  }
  for (const auto& r : map_locals_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url)) continue;
    m.action = ActionMapLocal;
    m.rule_name = r->id;
    m.local = MapLocalResponse{r->local_path};
    return m;
  }
  // One buffer is reused across rules, rebuilding each pattern in place.
  std::string from;
  for (const auto& r : map_remotes_) {
    if (!r->enabled) continue;
    from.clear();
    AppendMapRemoteFromPattern(from, *r);
    if (!MatchWildcard(from, url)) continue;
    m.action = ActionMapRemote;
    m.rule_name = r->id;
    m.redirect_to = MapRemoteTarget(*r);
    return m;
  }
  for (const auto& r : breakpoints_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url)) continue;
    // A rule with no methods list matches any method; with a list, MethodIn applies.
    if (r->methods && !MethodIn(*r->methods, method)) continue;
    m.action = ActionBreakpoint;
    m.rule_name = r->id;
    return m;
  }
  for (const auto& r : rewrites_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url) || !MethodIs(r->method, method))
      continue;
    m.action = ActionRewrite;
    m.rule_name = r->id;
    // Aliases the rule's actions vector in the same way as the mock headers above.
    if (r->actions)
      m.rewrites = std::shared_ptr<const std::vector<RewriteAction>>(r, &*r->actions);
    else
      m.rewrites = NoRewrites();
    return m;
  }
  for (const auto& r : throttles_) {
    if (!r->enabled || !MatchWildcard(r->url_pattern, url)) continue;
    m.action = ActionThrottle;
    m.rule_name = r->id;
    m.delay = r->delay;
    return m;
  }
  return m;
}

// A missing file still logs "rules loaded", because Load reports success for it.
Status LoadAtStartup(Engine& engine, const std::string& path, const logger::Logger& log) {
  auto st = engine.Load(path);
  if (!st) {
    log.Error("failed to load rules", "err", st.error());
    return st;
  }
  log.Info("rules loaded", "path", path);
  return st;
}

void SaveAfterChange(const Engine& engine, const std::string& path) {
  // An empty path turns saving off.
  if (path.empty()) return;
  // A failed save is only logged; the caller is not told.
  if (auto st = engine.Save(path); !st) logger::DefaultError("failed to save rules", "err", st.error());
}

}  // namespace vantrel::rule
