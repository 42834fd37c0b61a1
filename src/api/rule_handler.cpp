/*
 * HTTP handlers for the rule endpoints, each bound to one shared RuleHandler that forwards to the
 * rule engine. A macro stamps out the add, remove and list handlers for every kind: add decodes
 * the body, hands the record to the engine and answers 201; remove forwards the path id; list
 * serializes the engine's current list. UpdateRule picks the decoder and engine method from the
 * path's type. Changes to every kind but blacklists end with save().
 */
#include "api/rule_handler.h"

#include "api/router.h"
#include "logger/logger.h"
#include "rule/rules.h"

namespace vantrel::api {

namespace {

// Decodes the body into a record of the kind; answers 400 with the decoder's
// message on failure.
template <class T>
bool DecodeRule(const Request& req, Response& res, Result<T> (*decode)(const Json&), T& out) {
  // Two separate failures both end in a 400 carrying the failing step's message: body text that is
  // not JSON, and JSON the kind's decoder rejects. In both cases `out` is left untouched.
  auto doc = ParseJSON(req.body);
  if (!doc) {
    res.Error(400, doc.error().message);
    return false;
  }
  auto rec = decode(*doc);
  if (!rec) {
    res.Error(400, rec.error().message);
    return false;
  }
  out = std::move(*rec);
  return true;
}

// The list holds pointers and each is dereferenced for ToJSON. OrderedJson keeps the engine's
// order in the array, and an empty list answers 200 with [].
template <class T>
void ListJSON(Response& res, const rule::RuleList<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : list) a.push_back(rule::ToJSON(*r));
  res.JSON(200, a);
}

// This reply does not depend on whether the id matched a rule, so removing an unknown id still
// reports "removed".
void Removed(Response& res, const std::string& id) {
  res.JSON(200, Json{{"id", id}, {"status", "removed"}});
}

}  // namespace

std::shared_ptr<RuleHandler> NewRuleHandler(std::shared_ptr<rule::Engine> engine,
                                            std::string rules_path) {
  return std::make_shared<RuleHandler>(std::move(engine), std::move(rules_path));
}

// Every persisted change goes through this one call, so any failure policy it has applies alike to
// add, remove and update.
void RuleHandler::save() { rule::SaveAfterChange(*engine_, rules_path_); }

// One add/remove/list triple per kind; `persist` is false only for blacklists.
#define VANTREL_RULE_ENDPOINTS(Kind, Plural, Type, persist)                       \
  void RuleHandler::Add##Kind(const Request& req, Response& res) {                \
    rule::Type rec;                                                               \
    if (!DecodeRule(req, res, &rule::Decode##Type, rec)) return;                  \
    OrderedJson answer = rule::ToJSON(rec);                                       \
    engine_->Add##Kind(std::move(rec));                                           \
    if (persist) save();                                                          \
    res.JSON(201, answer);                                                        \
  }                                                                               \
  void RuleHandler::Remove##Kind(const Request& req, Response& res) {             \
    std::string id = req.Param("id");                                             \
    engine_->Remove##Kind(id);                                                    \
    if (persist) save();                                                          \
    Removed(res, id);                                                             \
  }                                                                               \
  void RuleHandler::List##Plural(const Request&, Response& res) {                 \
    ListJSON(res, engine_->Get##Plural());                                        \
  }

// Add serializes the record before moving it into the engine, so the 201 body is the record
// exactly as decoded. Blacklist is the one kind with persist false, so its changes are never
// passed to save().
VANTREL_RULE_ENDPOINTS(Mock, Mocks, MockRule, true)
VANTREL_RULE_ENDPOINTS(MapRemote, MapRemotes, MapRemoteRule, true)
VANTREL_RULE_ENDPOINTS(MapLocal, MapLocals, MapLocalRule, true)
VANTREL_RULE_ENDPOINTS(Breakpoint, Breakpoints, BreakpointRule, true)
VANTREL_RULE_ENDPOINTS(Rewrite, Rewrites, RewriteRule, true)
VANTREL_RULE_ENDPOINTS(Throttle, Throttles, ThrottleRule, true)
VANTREL_RULE_ENDPOINTS(Blacklist, Blacklists, BlacklistRule, false)

#undef VANTREL_RULE_ENDPOINTS

void RuleHandler::UpdateRule(const Request& req, Response& res) {
  // Both values come from the PUT route's placeholders. The id in the path is the one the rule is
  // stored under.
  const std::string type = req.Param("type");
  const std::string id = req.Param("id");

  // Decodes, then replaces under the engine's write lock in one step.
  auto update = [&]<class T>(Result<T> (*decode)(const Json&),
                             void (rule::Engine::*replace)(std::string_view, T)) {
    // T must be default-constructible, since DecodeRule assigns into an existing record. When
    // decoding fails, the lambda returns after DecodeRule's 400 without touching the engine.
    T rec;
    if (!DecodeRule(req, res, decode, rec)) return;
    ((*engine_).*replace)(id, std::move(rec));
    // Saving is unconditional here because only the persisted kinds reach this lambda.
    save();
    res.JSON(200, Json{{"id", id}, {"status", "updated"}});
  };

  // The match is exact and case-sensitive. "blacklist" falls through to the 400, so blacklists
  // cannot be updated, and an unknown type changes nothing.
  if (type == "mock") update(&rule::DecodeMockRule, &rule::Engine::UpdateMock);
  else if (type == "map-remote") update(&rule::DecodeMapRemoteRule, &rule::Engine::UpdateMapRemote);
  else if (type == "map-local") update(&rule::DecodeMapLocalRule, &rule::Engine::UpdateMapLocal);
  else if (type == "breakpoint") update(&rule::DecodeBreakpointRule, &rule::Engine::UpdateBreakpoint);
  else if (type == "rewrite") update(&rule::DecodeRewriteRule, &rule::Engine::UpdateRewrite);
  else if (type == "throttle") update(&rule::DecodeThrottleRule, &rule::Engine::UpdateThrottle);
  else res.Error(400, "unknown rule type: " + type);
}

void RegisterRuleRoutes(RouteGroup& v1, const Dependencies& deps) {
  // Without an engine, no rule path is registered at all.
  if (!deps.RuleEngine) return;
  auto h = NewRuleHandler(deps.RuleEngine, deps.RulesPath);
  // Each route's closure holds its own copy of the shared_ptr, so the handler lives as long as any
  // registered route.
  auto bind = [h](void (RuleHandler::*op)(const Request&, Response&)) {
    return [h, op](const Request& req, Response& res) { ((*h).*op)(req, res); };
  };
  v1.POST("/rules/mock", bind(&RuleHandler::AddMock));
  v1.DELETE("/rules/mock/:id", bind(&RuleHandler::RemoveMock));
  v1.GET("/rules/mock", bind(&RuleHandler::ListMocks));
  v1.POST("/rules/map-remote", bind(&RuleHandler::AddMapRemote));
  v1.DELETE("/rules/map-remote/:id", bind(&RuleHandler::RemoveMapRemote));
  v1.GET("/rules/map-remote", bind(&RuleHandler::ListMapRemotes));
  v1.POST("/rules/map-local", bind(&RuleHandler::AddMapLocal));
  v1.DELETE("/rules/map-local/:id", bind(&RuleHandler::RemoveMapLocal));
  v1.GET("/rules/map-local", bind(&RuleHandler::ListMapLocals));
  v1.POST("/rules/breakpoint", bind(&RuleHandler::AddBreakpoint));
  v1.DELETE("/rules/breakpoint/:id", bind(&RuleHandler::RemoveBreakpoint));
  v1.GET("/rules/breakpoint", bind(&RuleHandler::ListBreakpoints));
  v1.POST("/rules/rewrite", bind(&RuleHandler::AddRewrite));
  v1.DELETE("/rules/rewrite/:id", bind(&RuleHandler::RemoveRewrite));
  v1.GET("/rules/rewrite", bind(&RuleHandler::ListRewrites));
  v1.POST("/rules/throttle", bind(&RuleHandler::AddThrottle));
  v1.DELETE("/rules/throttle/:id", bind(&RuleHandler::RemoveThrottle));
  v1.GET("/rules/throttle", bind(&RuleHandler::ListThrottles));
  // The static "/rules/<kind>" paths come before this pattern route. PUT is the only method it
  // carries, so it does not clash with their POST, GET or DELETE.
  v1.PUT("/rules/:type/:id", bind(&RuleHandler::UpdateRule));
  v1.POST("/rules/blacklist", bind(&RuleHandler::AddBlacklist));
  v1.DELETE("/rules/blacklist/:id", bind(&RuleHandler::RemoveBlacklist));
  v1.GET("/rules/blacklist", bind(&RuleHandler::ListBlacklists));
}

}  // namespace vantrel::api
