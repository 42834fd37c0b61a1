#pragma once
// The control API's route table, built once at start-up from its collaborators.

#include <memory>
#include <string>

#include "api/http.h"

namespace vantrel::config {
class SharedConfig;
}
namespace vantrel::capture {
class Store;
class FavoritesStore;
}  // namespace vantrel::capture
namespace vantrel::rule {
class Engine;
}
namespace vantrel::proxy {
class Server;
}
namespace vantrel::cert {
class SharedCA;
class TrustStore;
}  // namespace vantrel::cert
namespace vantrel::process {
class Desktop;
}
namespace vantrel::sysproxy {
class Manager;
class StateManager;
}  // namespace vantrel::sysproxy
namespace vantrel::appicon {
class Service;
}
namespace vantrel::ovauth {
class Service;
}

namespace vantrel::api {

class WSHub;
class SysProxyHandler;

// Collaborators of the router. Members marked optional may be null/empty and
// are tested before use; start-up hands in all of them.
struct Dependencies {
  std::shared_ptr<config::SharedConfig> Config;
  std::shared_ptr<capture::Store> Store;
  std::shared_ptr<capture::FavoritesStore> FavoritesStore;
  std::shared_ptr<rule::Engine> RuleEngine;
  std::string RulesPath;  // optional: empty means rule changes are not saved
  std::shared_ptr<proxy::Server> Proxy;
  std::shared_ptr<cert::SharedCA> CA;
  std::shared_ptr<cert::TrustStore> TrustStore;  // certificate install, uninstall, trust check
  std::shared_ptr<process::Desktop> Desktop;     // optional: save dialog and reveal for export
  std::shared_ptr<WSHub> Hub;  // optional: no events
  std::shared_ptr<sysproxy::Manager> SysProxyManager;
  std::shared_ptr<sysproxy::StateManager> SysProxyState;
  StreamHandler MCPHandler;                           // optional: no /mcp route
  std::shared_ptr<appicon::Service> AppIconService;   // optional: no /app-icon route
  std::shared_ptr<ovauth::Service> OVAuth;            // optional: no update-check route
};

struct RouterResult {
  std::shared_ptr<Router> router;
  std::shared_ptr<SysProxyHandler> sysproxy;  // kept by start-up for shutdown; may be null
};

// Installs RecoveryMiddleware, RequestLogMiddleware, CORSMiddleware and the
// access rules, then registers the route table in order.
RouterResult NewRouter(const Dependencies& deps);

// The middleware layers, exposed for tests and for NewRouter.
void RecoveryMiddleware(Request& req, Response& res, const Next& next);
void RequestLogMiddleware(Request& req, Response& res, const Next& next);
void CORSMiddleware(Request& req, Response& res, const Next& next);
// Refuses what a page on another site, or another machine, must not reach
// (see access.h); runs inside CORSMiddleware so refusals carry CORS headers.
void AccessMiddleware(Request& req, Response& res, const Next& next);

}  // namespace vantrel::api
