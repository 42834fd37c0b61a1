#include "api/router.h"

#include "api/account_handler.h"
#include "api/appicon_handler.h"
#include "api/cert_handler.h"
#include "api/handlers.h"
#include "api/rule_handler.h"
#include "api/settings_routes.h"
#include "api/sysproxy_handler.h"
#include "api/ws_hub.h"
#include "buildinfo/buildinfo.h"
#include "proxy/server.h"

namespace vantrel::api {

RouterResult NewRouter(const Dependencies& deps) {
  RouterResult out;
  auto router = std::make_shared<Router>();
  out.router = router;

  router->Use(RecoveryMiddleware);
  router->Use(RequestLogMiddleware);
  router->Use(CORSMiddleware);
  router->Use(AccessMiddleware);

  auto v1 = router->Group("/api/v1");

  // Proxy control.
  if (deps.Proxy) {
    auto proxy = std::make_shared<ProxyHandler>(deps.Proxy, deps.Hub);
    v1.POST("/proxy/start", Bind(proxy, &ProxyHandler::Start));
    v1.POST("/proxy/stop", Bind(proxy, &ProxyHandler::Stop));
    v1.POST("/proxy/pause", Bind(proxy, &ProxyHandler::Pause));
    v1.POST("/proxy/resume", Bind(proxy, &ProxyHandler::Resume));
    v1.GET("/proxy/status", Bind(proxy, &ProxyHandler::Status));
  }

  // Captures.
  if (deps.Store) {
    ReplayOptions replay;
    if (deps.Proxy) replay.dialer = deps.Proxy->GuardedDialer();
    auto captures = std::make_shared<CaptureHandler>(deps.Store, deps.Hub, replay);
    v1.GET("/captures", Bind(captures, &CaptureHandler::List));
    v1.GET("/captures/:id", Bind(captures, &CaptureHandler::Get));
    v1.DELETE("/captures", Bind(captures, &CaptureHandler::Clear));
    v1.POST("/captures/:id/replay", Bind(captures, &CaptureHandler::Replay));
    v1.GET("/captures/:id/body/:side", Bind(captures, &CaptureHandler::Body));
  }

  // Rules: /rules/mock ... /rules/blacklist (rule_handler.cpp).
  RegisterRuleRoutes(v1, deps);

  // Settings: /config, /ui-prefs, /config/telemetry, /ssl/*.
  RegisterSettingsRoutes(v1, deps);

  // Certificates: /cert/ca.pem, /cert/ca.cer, /cert/status, /cert/export,
  // /cert/reset, /cert/install, /cert/uninstall.
  RegisterCertRoutes(v1, deps);

  // Export: POST /export.
  RegisterExportRoutes(v1, deps);

  // Favorites: /pins, /saved-requests.
  RegisterFavoritesRoutes(v1, deps);

  // Update check: GET /account/update/check, only with deps.OVAuth.
  RegisterAccountRoutes(v1, deps);

  // Events. Without a hub there is no /ws route.
  if (deps.Hub) {
    auto hub = deps.Hub;
    router->Handle("GET", "/ws", [hub](const Request& req, Response& res) { hub->HandleWS(req, res); });
  }

  // MCP over streamable HTTP, every method.
  if (deps.MCPHandler) router->Group("/").AnyStream("/mcp", deps.MCPHandler);

  // Application icons, only with an icon service.
  if (deps.AppIconService) {
    auto icons = std::make_shared<AppIconHandler>(deps.AppIconService);
    v1.GET("/app-icon", Bind(icons, &AppIconHandler::GetIcon));
  }

  // System proxy; its crash recovery runs here, before its routes are registered.
  out.sysproxy = RegisterSysProxyRoutes(v1, deps);

  // Debug builds only: GET /debug/info, POST /debug/env.
  if (buildinfo::IsDebug()) RegisterDebugRoutes(v1, deps);

  return out;
}

}  // namespace vantrel::api
