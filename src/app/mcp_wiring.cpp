/*
 * Adapts the control API's components to the interfaces the MCP server expects: HubEventSink
 * passes broadcasts and client counts to the WebSocket hub, SharedTrust hands certificate
 * operations to the shared trust store, and MCPStreamHandler turns an api::Request into an
 * mcp::HTTPRequest and writes the transport's reply.
 */
#include "app/mcp_wiring.h"

#include "api/handlers.h"
#include "api/ws_hub.h"
#include "cert/trust_store.h"

namespace vantrel::app {

namespace {

class HubEventSink final : public mcp::EventSink {
 public:
  explicit HubEventSink(std::shared_ptr<api::WSHub> hub) : hub_(std::move(hub)) {}
  void Broadcast(std::string_view type, const Json& data) override { hub_->Broadcast(type, data); }
  std::string LocalIP() override { return api::GetLocalIP(); }
  std::size_t ClientCount() override { return hub_->ClientCount(); }

 private:
  std::shared_ptr<api::WSHub> hub_;
};

class SharedTrust final : public mcp::TrustStore {
 public:
  explicit SharedTrust(std::shared_ptr<cert::TrustStore> trust) : trust_(std::move(trust)) {}
  Status Install(const cert::CA& ca) override { return trust_->Install(ca); }
  Status Uninstall(const cert::CA& ca) override { return trust_->Uninstall(ca); }
  bool IsTrusted(const cert::CA& ca) override { return trust_->IsTrusted(ca); }

 private:
  std::shared_ptr<cert::TrustStore> trust_;
};

}  // namespace

api::StreamHandler MCPStreamHandler(std::shared_ptr<mcp::HTTPHandler> handler) {
  return [handler](const api::Request& req, api::ResponseWriter& w) {
    mcp::HTTPRequest in{.method = req.method, .headers = req.headers, .body = req.body};
    mcp::HTTPResponse out = handler->Serve(in);
    // The body is written only after the header was accepted, and skipped when empty.
    if (!w.WriteHeader(out.status, out.headers)) return;
    if (!out.body.empty()) w.Write(out.body);
  };
}

std::shared_ptr<mcp::EventSink> HubEvents(std::shared_ptr<api::WSHub> hub) {
  // A null hub yields a null sink rather than an adapter over nothing; MCPTrust does the same for
  // a null store.
  if (!hub) return nullptr;
  return std::make_shared<HubEventSink>(std::move(hub));
}

std::shared_ptr<mcp::TrustStore> MCPTrust(std::shared_ptr<cert::TrustStore> trust) {
  if (!trust) return nullptr;
  return std::make_shared<SharedTrust>(std::move(trust));
}

}  // namespace vantrel::app
