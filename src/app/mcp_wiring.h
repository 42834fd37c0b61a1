#pragma once
// Joins the MCP server to the control API: its HTTP transport as the /mcp
// route, and the UI events of its tools through the WebSocket hub.

#include <memory>

#include "api/http.h"
#include "mcp/http.h"
#include "mcp/tools.h"

namespace vantrel::api {
class WSHub;
}
namespace vantrel::cert {
class TrustStore;
}

namespace vantrel::app {

// The /mcp route: each request handed to the transport, its answer written
// back whole.
api::StreamHandler MCPStreamHandler(std::shared_ptr<mcp::HTTPHandler> handler);

// Tool events as the hub's broadcasts; nullptr without a hub.
std::shared_ptr<mcp::EventSink> HubEvents(std::shared_ptr<api::WSHub> hub);

// The certificate tools' trust store: the one the control API uses (install
// and uninstall serialised across both); nullptr without one.
std::shared_ptr<mcp::TrustStore> MCPTrust(std::shared_ptr<cert::TrustStore> trust);

}  // namespace vantrel::app
