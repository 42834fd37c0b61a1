#include "app/startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/crash.h"
#include "app/guard.h"
#include "app/listen.h"
#include "app/mcp_wiring.h"
#include "app/signals.h"
#include "app/ui.h"
#include "api/router.h"
#include "api/server.h"
#include "asio/runtime.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "core/files.h"
#include "logger/logger.h"
#include "api/debug_env.h"
#include "api/startup.h"
#include "api/sysproxy_handler.h"
#include "api/ws_hub.h"
#include "appicon/appicon.h"
#include "capture/store.h"
#include "cert/ca.h"
#include "cert/dynamic.h"
#include "cert/trust_store.h"
#include "process/desktop.h"
#include "proxy/server.h"
#include "proxy/startup.h"
#include "ovauth/ovauth.h"
#include "process/process.h"
#include "shell/window.h"
#include "rule/rules.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::app {

namespace {

const logger::Logger kLog("main");

constexpr int kAPIPortAttempts = 10;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// What the shutdown hook stops, in the order it stops them.
class App {
 public:
  App(std::shared_ptr<proxy::Server> proxy, std::unique_ptr<api::HTTPServer> api_server,
      std::shared_ptr<api::SysProxyHandler> sysproxy, std::shared_ptr<api::WSHub> hub)
      : proxy_(std::move(proxy)),
        api_server_(std::move(api_server)),
        sysproxy_(std::move(sysproxy)),
        hub_(std::move(hub)) {}

  // The shell's start-up hook: keeps the window's handle.
  void Startup(const shell::Context& context) { context_ = context; }

  // The shell's shutdown hook.
  void Shutdown() {
    logger::DefaultInfo("shutting down");
    // The network services are restored before the proxy they point at stops
    // (at most 5 s), and both before the API goes away.
    if (sysproxy_) sysproxy_->Shutdown();
    if (proxy_) (void)proxy_->Stop();
    if (api_server_) api_server_->Close();
    if (hub_) hub_->CloseAll();
    logger::DefaultInfo("shutdown complete");
    logger::Flush();
  }

 private:
  shell::Context context_;
  std::shared_ptr<proxy::Server> proxy_;
  std::unique_ptr<api::HTTPServer> api_server_;
  std::shared_ptr<api::SysProxyHandler> sysproxy_;
  std::shared_ptr<api::WSHub> hub_;
};

// Serves until SIGINT, SIGTERM or SIGHUP, announcing the UI's address to whoever started us.
void RunHeadless(int api_port) {
  std::printf("Vantrel UI: http://127.0.0.1:%d/\n", api_port);
  std::fflush(stdout);
  WaitForShutdownSignal();
}

// The window when there is one, else headless serving; both return when the
// application quits. False when the window failed.
bool RunWindow(int api_port, App& app, std::shared_ptr<process::WindowDesktop> desktop,
               shell::Options& options) {
  const std::string url = "http://127.0.0.1:" + std::to_string(api_port) + "/";
  if (Headless()) {
    RunHeadless(api_port);
    return true;
  }
  if (!shell::Built()) {
    kLog.Warn("no desktop window in this build, serving headless");
    RunHeadless(api_port);
    return true;
  }
  std::printf("Vantrel UI: %s\n", url.c_str());
  std::fflush(stdout);
  options.url = url;
  options.desktop = std::move(desktop);
  options.on_startup = [&app](const shell::Context& context) { app.Startup(context); };
  options.on_display_lost = [&app, api_port] {
    // The window's thread cannot go back into GTK: it serves headless from
    // here and ends the process when the shutdown signal comes.
    kLog.Warn("the display went away, serving headless");
    std::printf("Vantrel UI: http://127.0.0.1:%d/\n", api_port);
    std::fflush(stdout);
    WaitForShutdownSignal();
    app.Shutdown();
    std::_Exit(0);
  };
  auto ran = shell::Run(options);
  // The window's loop handed the signals back to their default action.
  BlockShutdownSignals();
  if (!ran) {
    kLog.Error("desktop application failed", "err", ran.error());
    return false;
  }
  if (*ran == shell::Outcome::kUnavailable) {
    kLog.Warn("cannot open the desktop window, serving headless");
    WaitForShutdownSignal();
  }
  return true;
}

// The web view's settings, known before start-up.
void WindowSettings(shell::Options& options) {
  options.debug = buildinfo::IsDebug();
  if (const char* c = std::getenv("VANTREL_WEBVIEW_CONSOLE")) options.console_to_stdout = std::string(c) == "1";
  if (const char* g = std::getenv("VANTREL_WEBVIEW_GPU")) options.accelerated = std::string(g) == "1";
}

}  // namespace

bool Headless() {
  if (const char* h = std::getenv("VANTREL_HEADLESS"); h && std::string(h) == "1") return true;
  return !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY");
}

int RunDesktop() {
  // Before anything else: what escapes from here on is reported, then aborts.
  CrashOptions crash;
  crash.endpoint = CrashEndpoint();
  crash.debug = buildinfo::IsDebug();
  crash.version = buildinfo::Version;
  crash.consent = TelemetryConsent;
  InstallCrashHandler(std::move(crash));
  BlockShutdownSignals();
  // The window's libraries load while the configuration is read.
  if (!Headless()) shell::Preload();

  auto loaded = config::Load("");
  if (!loaded) {
    std::fprintf(stderr, "failed to load config: %s\n", loaded.error().message.c_str());
    return 1;
  }
  config::Config cfg = std::move(*loaded);

  if (auto st = MkdirAll(cfg.data_dir, 0755); !st) {
    std::fprintf(stderr, "failed to create data dir: %s\n", st.error().message.c_str());
    return 1;
  }

  if (const char* lvl = std::getenv("LOG_LEVEL"); lvl && *lvl) cfg.log.level = lvl;
  logger::Init({.level = cfg.log.level,
                .format = cfg.log.format,
                .dir = cfg.log.dir,
                .max_size_mb = cfg.log.max_size_mb,
                .console = cfg.log.console});
  kLog.Info("starting Vantrel", "data_dir", cfg.data_dir, "proxy_port", cfg.proxy_port,
            "api_port", cfg.api_port);

  // The window opens, unshown, before the proxy and the API start: WebKit's
  // processes start up meanwhile, and the page loads once the API listens.
  shell::Options window;
  WindowSettings(window);
  if (!Headless() && shell::Built()) (void)shell::Open(window);

  auto shared_config = std::make_shared<config::SharedConfig>(cfg);
  PublishCrashConfig(shared_config);
  Runtime runtime;
  runtime.Start();

  auto ca = cert::LoadOrCreateCA(cfg.data_dir, kLog);
  if (!ca) return 1;
  auto shared_ca = std::make_shared<cert::SharedCA>(*ca);
  auto signer = cert::NewDynamicSigner(shared_ca);
  auto store = capture::NewMemoryStore(cfg.recording.max_store_bytes);

  auto favorites = api::OpenFavoritesAtStartup(cfg.data_dir, kLog);
  if (!favorites) return 1;

  const std::string rules_path = JoinPath(cfg.data_dir, "rules.json");
  auto rules = rule::NewEngine();
  (void)rule::LoadAtStartup(*rules, rules_path, kLog);

  auto hub = api::NewWSHub();

  auto proxy_server = proxy::BuildAtStartup(runtime, shared_config, store, rules, signer,
                                            api::CaptureBroadcaster(hub), kLog);
  if (!proxy_server) return 1;
  (*proxy_server)->SetOnUpdate(api::UpdateBroadcaster(hub));

  auto sysproxy_manager = sysproxy::NewManager();
  auto sysproxy_state = sysproxy::NewStateManager(JoinPath(cfg.data_dir, "sysproxy.json"));

  auto runner = process::NewExecRunner();
  auto trust_store = cert::NewTrustStore(runner);

  // The MCP endpoint's tools act on the same components as the control API.
  mcp::Deps mcp_deps;
  mcp_deps.Config = shared_config;
  mcp_deps.Store = store;
  mcp_deps.RuleEngine = rules;
  mcp_deps.Proxy = *proxy_server;
  mcp_deps.CA = shared_ca;
  mcp_deps.Events = HubEvents(hub);
  mcp_deps.Trust = MCPTrust(trust_store);
  mcp_deps.RulesPath = rules_path;
  mcp_deps.Runner = runner;
  auto api_port = std::make_shared<std::atomic<int>>(0);
  mcp_deps.APIPort = [api_port] { return api_port->load(); };
  auto mcp_handler = mcp::NewHTTPHandler(mcp_deps);

  appicon::Options icon_options;
  icon_options.runner = runner;
  auto icons = appicon::NewService(cfg.data_dir, icon_options);

  std::string env = buildinfo::GetDefaultEnv();
  if (buildinfo::IsDebug()) env = api::LoadDevEnv(cfg.data_dir, env);
  auto ovauth_service = ovauth::NewServiceForEnv(env);

  api::Dependencies deps;
  deps.Config = shared_config;
  deps.Store = store;
  deps.FavoritesStore = *favorites;
  deps.RuleEngine = rules;
  deps.RulesPath = rules_path;
  deps.Proxy = *proxy_server;
  deps.CA = shared_ca;
  deps.TrustStore = trust_store;
  // The window's file chooser while it is open, the system's tools otherwise.
  auto desktop = std::make_shared<process::WindowDesktop>(process::NewSystemDesktop(runner));
  deps.Desktop = desktop;
  deps.Hub = hub;
  deps.SysProxyManager = sysproxy_manager;
  deps.SysProxyState = sysproxy_state;
  deps.MCPHandler = MCPStreamHandler(mcp_handler);
  deps.AppIconService = icons;
  deps.OVAuth = ovauth_service;
  api::RouterResult routes = api::NewRouter(deps);
  if (routes.sysproxy) {
    routes.sysproxy->SetOnEnabled([guard = std::make_shared<SysProxyGuard>()] { guard->Start(); });
  }

  auto bound = ListenFirstFree(cfg.api_port, kAPIPortAttempts);
  if (!bound) {
    kLog.Error("failed to bind API port", "tried", cfg.api_port, "to",
               static_cast<std::int64_t>(cfg.api_port) + kAPIPortAttempts - 1);
    return 1;
  }
  if (bound->port != cfg.api_port) {
    kLog.Warn("API port changed due to conflict", "requested", cfg.api_port, "actual",
              bound->port);
  }

  api_port->store(bound->port);
  // The proxy must never forward to the control API through itself.
  (*proxy_server)->SetSelfPorts({bound->port});

  const std::string page_script =
      PageScript(bound->port, buildinfo::IsDebug(), env, buildinfo::Version);
  routes.router->SetUIHandler(AssetMiddleware(UIFiles(), page_script));
  auto api_server = std::make_unique<api::HTTPServer>(runtime, routes.router);
  kLog.Info("API server started", "port", bound->port);
  if (auto st = api_server->Serve(bound->fd); !st) {
    kLog.Error("API server error", "err", st.error());
  }

  App app(*proxy_server, std::move(api_server), routes.sysproxy, hub);
  if (!RunWindow(bound->port, app, desktop, window)) {
    app.Shutdown();
    runtime.Stop();
    return 1;
  }
  app.Shutdown();
  runtime.Stop();
  return 0;
}

}  // namespace vantrel::app
