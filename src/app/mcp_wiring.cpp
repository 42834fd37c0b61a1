#include "app/mcp_wiring.h"

#include "api/handlers.h"
#include "api/ws_hub.h"

namespace vantrel::app {

namespace {

class HubEventSink final : public mcp::EventSink {
 public:
  explicit HubEventSink(std::shared_ptr<api::WSHub> hub) : hub_(std::move(hub)) {}
  void Broadcast(std::string_view type, const Json& data) override { hub_->Broadcast(type, data); }
  std::string LocalIP() override { return api::GetLocalIP(); }

 private:
  std::shared_ptr<api::WSHub> hub_;
};

}  // namespace

api::StreamHandler MCPStreamHandler(std::shared_ptr<mcp::HTTPHandler> handler) {
  return [handler](const api::Request& req, api::ResponseWriter& w) {
    mcp::HTTPRequest in{.method = req.method, .headers = req.headers, .body = req.body};
    mcp::HTTPResponse out = handler->Serve(in);
    if (!w.WriteHeader(out.status, out.headers)) return;
    if (!out.body.empty()) w.Write(out.body);
  };
}

std::shared_ptr<mcp::EventSink> HubEvents(std::shared_ptr<api::WSHub> hub) {
  if (!hub) return nullptr;
  return std::make_shared<HubEventSink>(std::move(hub));
}

}  // namespace vantrel::app
