#include "config/config.h"
#include "logger/logger.h"
#include "proxy/startup.h"

namespace vantrel::proxy {

Result<std::shared_ptr<Server>> BuildAtStartup(Runtime& runtime,
                                               std::shared_ptr<config::SharedConfig> cfg,
                                               std::shared_ptr<capture::Store> store,
                                               std::shared_ptr<rule::Engine> rules,
                                               std::shared_ptr<cert::DynamicSigner> signer,
                                               CaptureCallback on_capture,
                                               const logger::Logger& log) {
  auto snapshot = cfg->Get();
  auto server = NewServer(runtime, snapshot->proxy_port, cfg, std::move(store), std::move(rules),
                          std::move(signer));
  if (!on_capture) {
    static const logger::Logger kCaptureLog("proxy.server");
    on_capture = [](const capture::RecordPtr& r) {
      kCaptureLog.Debugf("capture announced id={} url={}", r->id, r->url);
    };
  }
  server->SetOnCapture(std::move(on_capture));
  if (snapshot->recording.auto_start) {
    if (auto st = server->Start(); !st) {
      log.Error("failed to start proxy", "err", st.error());
      return std::unexpected(st.error());
    }
    log.Info("proxy started", "port", snapshot->proxy_port);
  }
  return server;
}

}  // namespace vantrel::proxy
