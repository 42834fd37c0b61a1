#pragma once
// The system proxy endpoints under /api/v1/sysproxy: detect, status, enable,
// disable and the bypass list; undoing a switch left by a crash at start-up,
// and at shutdown.
//
// The handler is the one owner of the switch. Its lock is held across every
// enable and disable (and their tool runs), so switches never overlap and
// status waits for one to finish; it is taken before the proxy's own lock
// (SetUpstream), never the other way round.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/http.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::config {
class SharedConfig;
}

namespace vantrel::api {

struct Dependencies;

class SysProxyHandler {
 public:
  // Chains the proxy's outbound traffic through addr, or goes direct with nullopt.
  using UpstreamSetter = std::function<void(const std::optional<sysproxy::ProxyAddr>&)>;

  // set_upstream and state may be empty.
  SysProxyHandler(std::shared_ptr<sysproxy::Manager> manager, UpstreamSetter set_upstream,
                  std::shared_ptr<config::SharedConfig> cfg,
                  std::shared_ptr<sysproxy::StateManager> state);

  void Detect(const Request&, Response&);
  void Status(const Request&, Response&);
  void Enable(const Request&, Response&);
  void Disable(const Request&, Response&);
  void GetBypass(const Request&, Response&);
  void UpdateBypass(const Request&, Response&);

  // Before the API serves: puts back what sysproxy.json holds (when
  // auto_restore is on). The file goes only once the restore succeeded; after
  // a failed one the handler starts enabled, so disable, shutdown or the next
  // start try again.
  void RecoverFromCrash();
  // At exit: restores the settings when enabled; keeps the file when that fails.
  void Shutdown();

  // Runs fn whenever the handler becomes enabled (at once when it already is):
  // start-up uses it to start the guard that restores after a crash.
  void SetOnEnabled(std::function<void()> fn);
  bool Enabled() const;

 private:
  void BecameEnabled();

  std::shared_ptr<sysproxy::Manager> manager_;
  UpstreamSetter set_upstream_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<sysproxy::StateManager> state_;

  mutable std::mutex mu_;
  bool enabled_ = false;
  bool chaining_ = false;
  std::optional<sysproxy::SavedState> saved_;
  std::optional<sysproxy::ProxyAddr> upstream_;
  std::function<void()> on_enabled_;
};

// The first proxy when walking the services in order and, within one, its web,
// secure web and SOCKS proxy; our own proxy on own_port is skipped.
std::optional<sysproxy::ProxyAddr> FirstUpstream(
    const std::vector<sysproxy::InterfaceProxy>& interfaces, int own_port);

// "invalid bypass entry: %q" for an empty entry, a control character or more
// than 253 bytes.
Status ValidateBypass(const std::vector<std::string>& bypass);

// Builds the handler from SysProxyManager, Proxy, Config and SysProxyState,
// runs its crash recovery and registers /sysproxy/detect, /sysproxy/status,
// /sysproxy/enable, /sysproxy/disable and /sysproxy/bypass (GET, PUT). Null
// (and no routes) without a manager or a configuration.
std::shared_ptr<SysProxyHandler> RegisterSysProxyRoutes(RouteGroup& v1, const Dependencies& deps);

}  // namespace vantrel::api
