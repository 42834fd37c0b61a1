/*
 * Builds the system-proxy handler from the shared dependencies, restores any proxy setting left
 * behind by an earlier crash, and mounts the handler's six endpoints under the given route group.
 * The handler it returns is the same object every route calls.
 */
#include "api/router.h"
#include "api/sysproxy_handler.h"
#include "proxy/server.h"

namespace vantrel::api {

std::shared_ptr<SysProxyHandler> RegisterSysProxyRoutes(RouteGroup& v1, const Dependencies& deps) {
  // Without a manager or a configuration, no route is mounted and the caller gets null.
  if (!deps.SysProxyManager || !deps.Config) return nullptr;
  SysProxyHandler::UpstreamSetter set_upstream;
  // With no proxy server, the setter stays empty and is passed to the handler as it is.
  if (auto srv = deps.Proxy) {
    set_upstream = [srv](const std::optional<sysproxy::ProxyAddr>& a) { srv->SetUpstream(a); };
  }
  auto h = std::make_shared<SysProxyHandler>(deps.SysProxyManager, std::move(set_upstream),
                                             deps.Config, deps.SysProxyState);
  // Recovery runs before any route exists, so no request can reach the handler ahead of it.
  h->RecoverFromCrash();
  // Each route closure holds its own copy of the shared pointer, so the handler lives as long as
  // any route does.
  auto bind = [h](void (SysProxyHandler::*fn)(const Request&, Response&)) {
    return [h, fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
  };
  v1.GET("/sysproxy/detect", bind(&SysProxyHandler::Detect));
  v1.GET("/sysproxy/status", bind(&SysProxyHandler::Status));
  v1.POST("/sysproxy/enable", bind(&SysProxyHandler::Enable));
  v1.POST("/sysproxy/disable", bind(&SysProxyHandler::Disable));
  v1.GET("/sysproxy/bypass", bind(&SysProxyHandler::GetBypass));
  v1.PUT("/sysproxy/bypass", bind(&SysProxyHandler::UpdateBypass));
  return h;
}

}  // namespace vantrel::api
