#pragma once
// Start-up steps for the proxy, as one call from main.

#include <memory>

#include "core/error.h"
#include "proxy/server.h"

namespace vantrel::logger {
class Logger;
}

namespace vantrel::proxy {

// Builds the proxy server on cfg's proxy_port with on_capture as its capture
// callback (a null callback logs each capture at debug level) and, when
// recording.auto_start is set, starts it: logs "proxy started" with `port`, or
// "failed to start proxy" with `err` and returns the error (the program then
// exits with status 1).
Result<std::shared_ptr<Server>> BuildAtStartup(Runtime& runtime,
                                               std::shared_ptr<config::SharedConfig> cfg,
                                               std::shared_ptr<capture::Store> store,
                                               std::shared_ptr<rule::Engine> rules,
                                               std::shared_ptr<cert::DynamicSigner> signer,
                                               CaptureCallback on_capture,
                                               const logger::Logger& log);

}  // namespace vantrel::proxy
