#pragma once
// Carries the stdio server's tool calls to a running Vantrel: a client of the
// streamable HTTP transport at <api url>/mcp, with one session that is opened
// again when the program behind it restarted.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::mcp {

class Relay {
 public:
  // Opens a session with the program at api_url ("http://127.0.0.1:18080").
  // Fails when nothing answers there in time, or what answers is not Vantrel.
  static Result<std::unique_ptr<Relay>> Connect(
      std::string api_url, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~Relay();

  // Sends one message text and returns the answer text (nullopt for
  // notifications). A session the program no longer knows is opened anew once.
  Result<std::optional<std::string>> Forward(std::string_view message);

  const std::string& endpoint() const;

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::mcp
