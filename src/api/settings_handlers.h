#pragma once
// Settings endpoints: the whole configuration, UI preferences, the usage-event
// switch and the SSL host lists. Every change is published through the shared
// Config and saved to config.json; a failed save answers 500 and the change
// stays in memory until the next successful save.

#include <memory>

#include "api/http.h"
#include "core/error.h"

namespace vantrel::config {
class SharedConfig;
}

namespace vantrel::api {

class ConfigHandler {
 public:
  explicit ConfigHandler(std::shared_ptr<config::SharedConfig> cfg) : cfg_(std::move(cfg)) {}
  void Get(const Request&, Response&);
  // Decodes the body over the current record; the SSL host lists are kept
  // (they change only through the SSL endpoints). Nothing is restarted.
  void Update(const Request&, Response&);

 private:
  std::shared_ptr<config::SharedConfig> cfg_;
};

class UIPrefsHandler {
 public:
  explicit UIPrefsHandler(std::shared_ptr<config::SharedConfig> cfg) : cfg_(std::move(cfg)) {}
  void Get(const Request&, Response&);
  void Update(const Request&, Response&);

 private:
  std::shared_ptr<config::SharedConfig> cfg_;
};

class TelemetryHandler {
 public:
  explicit TelemetryHandler(std::shared_ptr<config::SharedConfig> cfg) : cfg_(std::move(cfg)) {}
  void Get(const Request&, Response&);
  void Update(const Request&, Response&);

 private:
  std::shared_ptr<config::SharedConfig> cfg_;
};

// Applies SSL list changes to a running proxy (its client connections are
// closed so they reconnect under the new lists); a stopped proxy is left
// alone. An error means the change could not be applied: the SSL endpoints
// then answer 500 (the lists stay saved).
class ProxyRestarter {
 public:
  virtual ~ProxyRestarter() = default;
  virtual Status Restart() = 0;
};

class SSLHandler {
 public:
  // proxy may be null: the lists are then only saved.
  SSLHandler(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<ProxyRestarter> proxy)
      : cfg_(std::move(cfg)), proxy_(std::move(proxy)) {}
  void EnableHost(const Request&, Response&);
  void DisableHost(const Request&, Response&);
  void SetHosts(const Request&, Response&);

 private:
  void ChangeHost(const Request&, Response&, bool enable);
  Status restartProxy();

  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<ProxyRestarter> proxy_;
};

std::shared_ptr<ConfigHandler> NewConfigHandler(std::shared_ptr<config::SharedConfig> cfg);
std::shared_ptr<UIPrefsHandler> NewUIPrefsHandler(std::shared_ptr<config::SharedConfig> cfg);
std::shared_ptr<TelemetryHandler> NewTelemetryHandler(std::shared_ptr<config::SharedConfig> cfg);
std::shared_ptr<SSLHandler> NewSSLHandler(std::shared_ptr<config::SharedConfig> cfg,
                                          std::shared_ptr<ProxyRestarter> proxy);

}  // namespace vantrel::api
