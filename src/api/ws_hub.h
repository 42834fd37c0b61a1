#pragma once
// Pushes events to the UI's WebSocket clients.
//
// Every event is one text message: the WSMessage {"type", "data"} as compact
// JSON followed by a line feed. The message is encoded once and shared by all
// clients. Each client has a queue of messages not yet written, bounded in
// messages and in bytes; a client that falls so far behind that its queue is
// full is disconnected, so a client that stops reading never slows a
// broadcaster (the capture callback runs on the proxy's connections) nor pins
// memory. A client is pinged when it has been silent for half of idle_timeout
// and dropped when it stays silent for all of it (a laptop that left the
// network leaves no connection behind). Broadcast is safe from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "capture/record.h"
#include "core/json.h"

namespace vantrel::api {

struct WSHubOptions {
  // Messages queued for one client before it is dropped.
  std::size_t max_queue = 4096;
  // Bytes queued for one client before it is dropped (a single message larger
  // than this still goes out when nothing else waits). Records carry their
  // bodies, so a few thousand of them can be gigabytes; 64 MiB is some
  // seconds of heavy traffic for a client that keeps up.
  std::size_t max_queue_bytes = 64 * 1024 * 1024;
  // Silence from a client (no message, no pong) after which it is dropped;
  // it is pinged after half of it. Browsers answer pings by themselves.
  std::chrono::milliseconds idle_timeout{60000};
};

class WSHub {
 public:
  struct Impl;
  explicit WSHub(WSHubOptions options = {});
  ~WSHub();
  WSHub(const WSHub&) = delete;
  WSHub& operator=(const WSHub&) = delete;

  // Small payloads (keys in alphabetical order).
  void Broadcast(std::string_view type, const Json& data);
  // Records (keys in record order).
  void Broadcast(std::string_view type, const OrderedJson& data);
  // data_json is the payload already encoded as JSON.
  void BroadcastEncoded(std::string_view type, std::string_view data_json);
  // "request.new" with the whole record.
  void BroadcastRecord(const capture::RecordPtr& record);
  // "request.update" with the whole record: its final form replaces the one
  // announced under the same id.
  void BroadcastRecordUpdate(const capture::RecordPtr& record);

  // The GET /ws handler: marks the response so that the server hands the
  // connection to the hub. The origin rule and the upgrade happen there.
  void HandleWS(const Request& req, Response& res);

  // Clients registered now.
  std::size_t ClientCount() const;
  // Disconnects every client (shutdown).
  void CloseAll();

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<WSHub> NewWSHub(WSHubOptions options = {});

// The proxy's capture callback: every new record goes out as "request.new".
//   proxy->SetOnCapture(api::CaptureBroadcaster(hub));
std::function<void(const capture::RecordPtr&)> CaptureBroadcaster(std::shared_ptr<WSHub> hub);
// The proxy's update callback: a replaced record goes out as "request.update".
std::function<void(const capture::RecordPtr&)> UpdateBroadcaster(std::shared_ptr<WSHub> hub);

// The text of one event as sent: {"type":<type>,"data":<data_json>}\n
std::string EncodeWSMessage(std::string_view type, std::string_view data_json);

}  // namespace vantrel::api
