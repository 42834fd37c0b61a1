#pragma once
// The MCP tools and the collaborators they act on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"

namespace vantrel::config {
class SharedConfig;
}
namespace vantrel::capture {
class Store;
}
namespace vantrel::rule {
class Engine;
}
namespace vantrel::proxy {
class Server;
}
namespace vantrel::cert {
class SharedCA;
struct CA;
}  // namespace vantrel::cert
namespace vantrel::process {
class CommandRunner;
}

namespace vantrel::mcp {

// Tells an open UI what the tools changed, with the event types and payloads
// the control API's own endpoints send. Start-up implements it over the
// WebSocket hub.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // {"type": type, "data": data} to every UI client.
  virtual void Broadcast(std::string_view type, const Json& data) = 0;
  // The machine's address on its outbound route (the "local_ip" of proxy.status).
  virtual std::string LocalIP() = 0;
  // UI clients connected now.
  virtual std::size_t ClientCount() = 0;
};

// The system trust store, for the certificate tools.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual Status Install(const cert::CA& ca) = 0;
  virtual Status Uninstall(const cert::CA& ca) = 0;
  // Whether the system trusts the certificate now; failures read as false.
  virtual bool IsTrusted(const cert::CA& ca) = 0;
};

// The collaborators of every tool handler, shared by all sessions.
struct Deps {
  std::shared_ptr<config::SharedConfig> Config;
  std::shared_ptr<capture::Store> Store;
  std::shared_ptr<rule::Engine> RuleEngine;
  std::shared_ptr<proxy::Server> Proxy;  // may be absent
  std::shared_ptr<cert::SharedCA> CA;    // may be absent
  std::shared_ptr<EventSink> Events;     // may be absent (no UI to tell)
  std::shared_ptr<TrustStore> Trust;     // may be absent

  // rules.json: every change of a saved rule kind writes the whole set there.
  // Empty: rules stay in memory (stdio, whose engine starts empty, must never
  // overwrite the user's rules).
  std::string RulesPath;
  // When set, the SSL and DNS tools read the configuration again from this
  // file just before changing it, so a copy loaded long ago (stdio, next to a
  // running program that saves settings) never writes back stale keys.
  std::string ReloadConfigFrom;
  // Starts browsers for run_guided_setup; may be absent.
  std::shared_ptr<process::CommandRunner> Runner;
  // The control API's port in use, 0 while unknown; absent: the configured one.
  std::function<int()> APIPort;
};

// Every tool, in group order, acting on deps.
std::shared_ptr<const Registry> RegisterTools(const Deps& deps);

// A protocol server with every tool registered.
std::shared_ptr<Server> NewMCPServer(const Deps& deps);

// A body shortened for a tool answer: whole when limit <= 0 or the body fits;
// else its first bytes up to the limit, cut back to the last whole UTF-8
// character, then "\n... [truncated, total N bytes]" with the full length.
std::string truncateBody(std::string_view body, std::int64_t limit);

// Bytes of a body that get_capture_detail returns unless full_body is set.
inline constexpr std::int64_t kDefaultBodyLimit = 10240;

}  // namespace vantrel::mcp
