/*
 * Turns the configuration snapshot and the environment into a built proxy server, attaches the
 * capture callback, and starts listening when recording.auto_start is set. The environment can
 * change only idle_timeout; every other option keeps its ServerOptions default.
 */
#include "proxy/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "logger/logger.h"

namespace vantrel::proxy {
namespace {

// VANTREL_PROXY_IDLE_TIMEOUT: seconds (fractions allowed) a kept-alive client
// connection may sit without a request (HTTP/1.1) or an open stream (HTTP/2,
// which then gets GOAWAY) before it is closed. Not a setting: tests and
// troubleshooting shorten it.
ServerOptions OptionsFromEnvironment(const logger::Logger& log) {
  ServerOptions opts;
  // Unset or empty leaves the default. The whole value must parse as a number (end reaches the
  // terminator), so "30s" or "5 " is ignored with a warning; the accepted range is above 0 up to
  // 86400 seconds.
  if (const char* v = std::getenv("VANTREL_PROXY_IDLE_TIMEOUT"); v && *v) {
    char* end = nullptr;
    const double secs = std::strtod(v, &end);
    if (end && *end == '\0' && secs > 0 && secs <= 86400) {
      // Rounded to the nearest millisecond and never below 1: 2.5 gives 2500 ms, and 0.0004 gives
      // 0.4 + 0.5 = 0.9, cast to 0, raised to 1 ms.
      opts.idle_timeout =
          std::chrono::milliseconds(std::max(1LL, static_cast<long long>(secs * 1000 + 0.5)));
      log.Info("proxy idle time-out from the environment", "seconds", std::string(v));
    } else {
      log.Warn("ignoring VANTREL_PROXY_IDLE_TIMEOUT", "value", std::string(v));
    }
  }
  return opts;
}

}  // namespace

Result<std::shared_ptr<Server>> BuildAtStartup(Runtime& runtime,
                                               std::shared_ptr<config::SharedConfig> cfg,
                                               std::shared_ptr<capture::Store> store,
                                               std::shared_ptr<rule::Engine> rules,
                                               std::shared_ptr<cert::DynamicSigner> signer,
                                               CaptureCallback on_capture,
                                               const logger::Logger& log) {
  // One snapshot serves both the port and the auto_start check, so both come from the same
  // configuration state.
  auto snapshot = cfg->Get();
  auto server = NewServer(runtime, snapshot->proxy_port, cfg, std::move(store), std::move(rules),
                          std::move(signer), OptionsFromEnvironment(log));
  if (!on_capture) {
    static const logger::Logger kCaptureLog("proxy.server");
    on_capture = [](const capture::RecordPtr& r) {
      kCaptureLog.Debugf("capture announced id={} url={}", r->id, r->url);
    };
  }
  server->SetOnCapture(std::move(on_capture));
  // Without auto_start the server is returned built but not listening, and Start is left to a
  // later caller.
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
