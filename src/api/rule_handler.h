#pragma once
// Rule endpoints under /api/v1/rules: add, remove and list for each of the
// seven kinds, and an update for the six persisted ones. Every change of a
// persisted kind writes the whole rule set to rules.json; a failed write is
// logged and the change stays in memory.

#include <memory>
#include <string>

#include "api/http.h"

namespace vantrel::rule {
class Engine;
}

namespace vantrel::api {

struct Dependencies;

class RuleHandler {
 public:
  // An empty rules_path keeps every change in memory only.
  RuleHandler(std::shared_ptr<rule::Engine> engine, std::string rules_path)
      : engine_(std::move(engine)), rules_path_(std::move(rules_path)) {}

  void AddMock(const Request&, Response&);
  void RemoveMock(const Request&, Response&);
  void ListMocks(const Request&, Response&);
  void AddMapRemote(const Request&, Response&);
  void RemoveMapRemote(const Request&, Response&);
  void ListMapRemotes(const Request&, Response&);
  void AddMapLocal(const Request&, Response&);
  void RemoveMapLocal(const Request&, Response&);
  void ListMapLocals(const Request&, Response&);
  void AddBreakpoint(const Request&, Response&);
  void RemoveBreakpoint(const Request&, Response&);
  void ListBreakpoints(const Request&, Response&);
  void AddRewrite(const Request&, Response&);
  void RemoveRewrite(const Request&, Response&);
  void ListRewrites(const Request&, Response&);
  void AddThrottle(const Request&, Response&);
  void RemoveThrottle(const Request&, Response&);
  void ListThrottles(const Request&, Response&);
  // PUT /rules/:type/:id — type one of "mock", "map-remote", "map-local",
  // "breakpoint", "rewrite", "throttle" (exactly); the rule is stored under the
  // path's id and moves to the end of its kind.
  void UpdateRule(const Request&, Response&);
  void AddBlacklist(const Request&, Response&);
  void RemoveBlacklist(const Request&, Response&);
  void ListBlacklists(const Request&, Response&);

 private:
  void save();

  std::shared_ptr<rule::Engine> engine_;
  std::string rules_path_;
};

std::shared_ptr<RuleHandler> NewRuleHandler(std::shared_ptr<rule::Engine> engine,
                                            std::string rules_path);

// Registers the rule routes on the /api/v1 group in the route table's order
// (mock, map-remote, map-local, breakpoint, rewrite, throttle, the update,
// blacklist). Does nothing without a rule engine.
void RegisterRuleRoutes(RouteGroup& v1, const Dependencies& deps);

}  // namespace vantrel::api
