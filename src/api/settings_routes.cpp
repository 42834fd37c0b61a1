/*
 * Wires the settings, export and debug handlers into the v1 route group. Each route holds a shared
 * pointer to its handler through Method, so the handler lives as long as any route that uses it. A
 * group whose dependency is missing registers nothing; the exception is debug info, which needs
 * none.
 */
#include "api/settings_routes.h"

#include "api/debug_env.h"
#include "api/export_handler.h"
#include "api/settings_handlers.h"
#include "config/config.h"
#include "proxy/server.h"

namespace vantrel::api {

namespace {

// Turns a member function into a Handler. Routes built from the same pointer share one handler
// object.
template <class H>
Handler Method(std::shared_ptr<H> h, void (H::*fn)(const Request&, Response&)) {
  return [h = std::move(h), fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
}

// Adapts proxy::Server to ProxyRestarter, so the SSL handler does not depend on the proxy type.
class ServerRestarter final : public ProxyRestarter {
 public:
  explicit ServerRestarter(std::shared_ptr<proxy::Server> srv) : srv_(std::move(srv)) {}
  Status Restart() override { return srv_->Restart(); }

 private:
  std::shared_ptr<proxy::Server> srv_;
};

}  // namespace

void RegisterSettingsRoutes(RouteGroup& v1, const Dependencies& deps) {
  // Without a configuration, none of these routes exists.
  if (!deps.Config) return;
  auto cfg = NewConfigHandler(deps.Config);
  v1.GET("/config", Method(cfg, &ConfigHandler::Get));
  v1.PUT("/config", Method(cfg, &ConfigHandler::Update));
  auto ui = NewUIPrefsHandler(deps.Config);
  v1.GET("/ui-prefs", Method(ui, &UIPrefsHandler::Get));
  v1.PUT("/ui-prefs", Method(ui, &UIPrefsHandler::Update));
  auto telemetry = NewTelemetryHandler(deps.Config);
  v1.GET("/config/telemetry", Method(telemetry, &TelemetryHandler::Get));
  v1.PUT("/config/telemetry", Method(telemetry, &TelemetryHandler::Update));
  std::shared_ptr<ProxyRestarter> restarter;
  // With no proxy the restarter stays null, and the SSL routes then only save.
  if (deps.Proxy) restarter = std::make_shared<ServerRestarter>(deps.Proxy);
  auto ssl = NewSSLHandler(deps.Config, std::move(restarter));
  v1.POST("/ssl/enable-host", Method(ssl, &SSLHandler::EnableHost));
  v1.POST("/ssl/disable-host", Method(ssl, &SSLHandler::DisableHost));
  v1.PUT("/ssl/hosts", Method(ssl, &SSLHandler::SetHosts));
}

void RegisterExportRoutes(RouteGroup& v1, const Dependencies& deps) {
  if (!deps.Store) return;
  auto exp = NewExportHandler(deps.Store);
  v1.POST("/export", Method(exp, &ExportHandler::Export));
}

void RegisterDebugRoutes(RouteGroup& v1, const Dependencies& deps) {
  v1.GET("/debug/info", DebugInfo);
  // data_dir is taken from the configuration snapshot at registration time.
  if (deps.Config) v1.POST("/debug/env", NewDebugEnvHandler(deps.Config->Get()->data_dir));
}

}  // namespace vantrel::api
