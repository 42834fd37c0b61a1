#pragma once
// The protocol core shared by both transports: one JSON-RPC 2.0 message in,
// at most one answer out.
//
// Methods: initialize, ping, tools/list, tools/call; the notifications
// notifications/initialized and notifications/cancelled (and any other
// notification) get no answer. Any other request is -32601, server/discover
// included, so clients that try a newer revision first fall back to
// initialize.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/registry.h"

namespace vantrel::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Revisions this server speaks, newest first; the first is offered to clients
// that ask for one it does not know.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                         "2025-03-26", "2024-11-05"};
bool SupportedProtocolVersion(std::string_view version);

// Implementation identity sent in the handshake.
inline constexpr std::string_view kServerName = "vantrel";
// The build's version, set from buildinfo at program start.
extern const char* const ServerVersion;

enum class MessageKind {
  kRequest,       // method and id
  kNotification,  // method, no id
  kResponse,      // result or error with an id: nothing to do for this server
  kInvalid,       // not a JSON-RPC 2.0 message (batch arrays included)
};

struct Message {
  MessageKind kind = MessageKind::kInvalid;
  Json id;  // null unless a request or response
  std::string method;
  Json params;  // null when absent
};

Message Classify(const Json& j);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
OrderedJson ErrorResponse(const Json& id, int code, std::string_view message);
// {"jsonrpc":"2.0","id":id,"result":result}
OrderedJson ResultResponse(const Json& id, OrderedJson result);

// Whether a method is one this server answers (the HTTP transport sends
// unknown methods outside a session a 404).
bool KnownMethod(std::string_view method);

class Server {
 public:
  explicit Server(std::shared_ptr<const Registry> tools);

  // The answer to one classified message; nullopt for notifications and responses.
  std::optional<OrderedJson> Handle(const Message& m) const;
  // One message as text (a stdio line): parse errors and invalid messages
  // answer -32700 / -32600 with a null id.
  std::optional<std::string> HandleText(std::string_view text) const;

  const Registry& registry() const { return *tools_; }

 private:
  OrderedJson Initialize(const Message& m) const;
  OrderedJson CallTool(const Message& m) const;

  std::shared_ptr<const Registry> tools_;
  OrderedJson tools_list_;  // built once
};

}  // namespace vantrel::mcp
