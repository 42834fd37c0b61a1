#include "api/ws_hub.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "api/access.h"
#include "api/server_internal.h"
#include "logger/logger.h"

// The WebSocket's next layer is the connection with the bytes the HTTP server
// had already read past the handshake request in front; closing it is closing
// the connection.
namespace boost::beast {
using PrefixedStream = buffered_read_stream<tcp_stream, flat_buffer>;
inline void teardown(role_type role, PrefixedStream& s, error_code& ec) {
  teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(role_type role, PrefixedStream& s, Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
}  // namespace boost::beast

namespace vantrel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const logger::Logger kLog("ws");

using Message = std::shared_ptr<const std::string>;

struct WSClient : std::enable_shared_from_this<WSClient> {
  WSClient(beast::tcp_stream stream, std::string r) : ws(std::move(stream)), remote(std::move(r)) {}

  websocket::stream<beast::PrefixedStream> ws;
  std::string remote;

  std::mutex mu;
  std::deque<Message> queue;
  std::size_t queued_bytes = 0;
  bool accepted = false;  // writes start only after the handshake
  bool writing = false;
  bool closed = false;

  // Any thread.
  void Enqueue(const Message& msg, const WSHubOptions& o) {
    std::unique_lock lock(mu);
    if (closed) return;
    if (queue.size() >= o.max_queue ||
        (!queue.empty() && queued_bytes + msg->size() > o.max_queue_bytes)) {
      closed = true;
      queue.clear();
      queued_bytes = 0;
      lock.unlock();
      kLog.Warnf("ws client dropped: send queue full remote={}", remote);
      CloseSoon();
      return;
    }
    queue.push_back(msg);
    queued_bytes += msg->size();
    if (accepted && !writing) {
      writing = true;
      asio::post(ws.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
  }

  void CloseSoon() {
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // On the strand. Drops the TCP connection without a closing handshake.
  void CloseNow() {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (!sock.is_open()) return;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // On the strand.
  void WriteNext() {
    Message msg;
    {
      std::lock_guard lock(mu);
      if (closed || queue.empty()) {
        writing = false;
        return;
      }
      msg = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= msg->size();
    }
    ws.text(true);
    ws.async_write(asio::buffer(*msg),
                   [self = shared_from_this(), msg](boost::system::error_code ec, std::size_t) {
                     if (ec) {
                       kLog.Warnf("ws write error err={}", ec.message());
                       {
                         std::lock_guard lock(self->mu);
                         self->closed = true;
                         self->writing = false;
                         self->queue.clear();
                         self->queued_bytes = 0;
                       }
                       // The read loop notices and unregisters the client.
                       self->CloseNow();
                       return;
                     }
                     self->WriteNext();
                   });
  }
};

}  // namespace

struct WSHub::Impl : std::enable_shared_from_this<WSHub::Impl> {
  explicit Impl(WSHubOptions o) : options(o) {}

  WSHubOptions options;
  mutable std::shared_mutex mu;
  std::unordered_map<WSClient*, std::shared_ptr<WSClient>> clients;
  // clients.size(), readable without the lock: events nobody would receive
  // are not encoded at all.
  std::atomic<std::size_t> count{0};

  bool Listened() const { return count.load() != 0; }

  void Send(std::string text) {
    Send(Message(std::make_shared<const std::string>(std::move(text))));
  }

  void Send(const Message& msg) {
    std::shared_lock lock(mu);
    for (auto& [raw, c] : clients) c->Enqueue(msg, options);
  }

  void Remove(WSClient* c) {
    std::unique_lock lock(mu);
    clients.erase(c);
    count.store(clients.size());
  }

  awaitable<void> Serve(beast::tcp_stream stream, beast::flat_buffer leftover, BeastRequest req,
                        std::string remote);
};

namespace {

class WSUpgrade final : public Upgrade {
 public:
  explicit WSUpgrade(std::shared_ptr<WSHub::Impl> hub) : hub_(std::move(hub)) {}
  awaitable<void> Run(beast::tcp_stream stream, beast::flat_buffer buffer, BeastRequest req,
                      std::string remote) override {
    co_await hub_->Serve(std::move(stream), std::move(buffer), std::move(req), std::move(remote));
  }

 private:
  std::shared_ptr<WSHub::Impl> hub_;
};

awaitable<void> Refuse(beast::tcp_stream& stream, bhttp::status status, const BeastRequest& req,
                       const std::string& text) {
  bhttp::response<bhttp::string_body> res{status, req.version()};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = text + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.close();
}

}  // namespace

awaitable<void> WSHub::Impl::Serve(beast::tcp_stream stream, beast::flat_buffer leftover,
                                   BeastRequest req, std::string remote) {
  if (!websocket::is_upgrade(req)) {
    std::string err = "WebSocket protocol violation: handshake request is not a WebSocket upgrade";
    co_await Refuse(stream, bhttp::status::upgrade_required, req, err);
    kLog.Warnf("ws accept error err={} remote={}", err, remote);
    co_return;
  }
  if (auto origin = req.find(bhttp::field::origin); origin != req.end()) {
    std::string o(origin->value());
    if (!IsAdmittedOrigin(o)) {
      std::string err = "request Origin \"" + o + "\" is not authorized for Host \"" +
                        std::string(req[bhttp::field::host]) + "\"";
      co_await Refuse(stream, bhttp::status::forbidden, req, err);
      kLog.Warnf("ws accept error err={} remote={}", err, remote);
      co_return;
    }
  }

  stream.expires_never();
  auto client = std::make_shared<WSClient>(std::move(stream), remote);
  // A client may send its first frames right behind the handshake request;
  // they were read with it and are the first bytes the WebSocket reads.
  if (leftover.size() > 0) {
    auto& pre = client->ws.next_layer().buffer();
    pre.commit(asio::buffer_copy(pre.prepare(leftover.size()), leftover.data()));
  }
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::seconds(30);
  to.idle_timeout = options.idle_timeout;
  to.keep_alive_pings = true;
  client->ws.set_option(to);
  client->ws.read_message_max(1 << 20);
  // Registered before the handshake answer goes out, so an event sent right
  // after the client sees "101" reaches it (it waits in the queue).
  {
    std::unique_lock lock(mu);
    clients[client.get()] = client;
    count.store(clients.size());
  }

  boost::system::error_code ec;
  co_await client->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    Remove(client.get());
    {
      std::lock_guard lock(client->mu);
      client->closed = true;
    }
    client->CloseNow();
    kLog.Warnf("ws accept error err={} remote={}", ec.message(), remote);
    co_return;
  }
  kLog.Debugf("ws client connected remote={}", remote);
  {
    std::lock_guard lock(client->mu);
    client->accepted = true;
    if (!client->closed && !client->queue.empty() && !client->writing) {
      client->writing = true;
      asio::post(client->ws.get_executor(), [client] { client->WriteNext(); });
    }
  }

  beast::flat_buffer buf;
  for (;;) {
    co_await client->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    buf.clear();
  }

  Remove(client.get());
  {
    std::lock_guard lock(client->mu);
    client->closed = true;
    client->queue.clear();
  }
  client->CloseNow();
  kLog.Debugf("ws client disconnected remote={}", remote);
}

WSHub::WSHub(WSHubOptions options) : impl_(std::make_shared<Impl>(options)) {}
WSHub::~WSHub() = default;

std::shared_ptr<WSHub> NewWSHub(WSHubOptions options) { return std::make_shared<WSHub>(options); }

std::string EncodeWSMessage(std::string_view type, std::string_view data_json) {
  std::string out;
  out.reserve(type.size() + data_json.size() + 24);
  out += "{\"type\":";
  out += DumpJSON(Json(std::string(type)));
  out += ",\"data\":";
  out += data_json;
  out += "}\n";
  return out;
}

void WSHub::Broadcast(std::string_view type, const Json& data) {
  if (!impl_->Listened()) return;
  std::string enc;
  try {
    enc = DumpJSON(data);
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  impl_->Send(EncodeWSMessage(type, enc));
}

void WSHub::Broadcast(std::string_view type, const OrderedJson& data) {
  if (!impl_->Listened()) return;
  std::string enc;
  try {
    enc = DumpJSON(data);
  } catch (const std::exception&) {
    return;
  }
  impl_->Send(EncodeWSMessage(type, enc));
}

void WSHub::BroadcastEncoded(std::string_view type, std::string_view data_json) {
  if (!impl_->Listened()) return;
  impl_->Send(EncodeWSMessage(type, data_json));
}

namespace {
// A record event with a large body is a string of a few hundred KB, made for
// every capture while a client listens. Freed to the heap each time, those
// blocks leave holes that the records' own small blocks then split, so the
// heap keeps growing beside the captures; grown by appending, each event also
// reallocates several times. Event buffers are kept for the next event
// instead, a few of them and none larger than kMaxKept.
class EventBuffers {
 public:
  std::string Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(std::string&& s) {
    if (s.capacity() > kMaxKept) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kMaxKept = 1 << 20;
  std::mutex mu_;
  std::vector<std::string> free_;
};

EventBuffers& RecordEventBuffers() {
  static EventBuffers* buffers = new EventBuffers;  // outlives every late message
  return *buffers;
}

Message EncodeRecordEvent(std::string_view type, const capture::CaptureRecord& record) {
  auto* out = new std::string(RecordEventBuffers().Take());
  *out += "{\"type\":\"";
  *out += type;
  *out += "\",\"data\":";
  capture::AppendJSON(*out, record);
  *out += "}\n";
  return Message(out, [](const std::string* s) {
    RecordEventBuffers().Give(std::move(*const_cast<std::string*>(s)));
    delete s;
  });
}
}  // namespace

void WSHub::BroadcastRecord(const capture::RecordPtr& record) {
  // The capture callback runs for every exchange: with no UI connected it
  // costs this one load.
  if (!record || !impl_->Listened()) return;
  impl_->Send(EncodeRecordEvent("request.new", *record));
}

void WSHub::BroadcastRecordUpdate(const capture::RecordPtr& record) {
  if (!record || !impl_->Listened()) return;
  impl_->Send(EncodeRecordEvent("request.update", *record));
}

std::function<void(const capture::RecordPtr&)> CaptureBroadcaster(std::shared_ptr<WSHub> hub) {
  return [hub = std::move(hub)](const capture::RecordPtr& r) {
    if (hub) hub->BroadcastRecord(r);
  };
}

std::function<void(const capture::RecordPtr&)> UpdateBroadcaster(std::shared_ptr<WSHub> hub) {
  return [hub = std::move(hub)](const capture::RecordPtr& r) {
    if (hub) hub->BroadcastRecordUpdate(r);
  };
}

void WSHub::HandleWS(const Request&, Response& res) {
  res.upgrade = std::make_shared<WSUpgrade>(impl_);
}

std::size_t WSHub::ClientCount() const {
  std::shared_lock lock(impl_->mu);
  return impl_->clients.size();
}

void WSHub::CloseAll() {
  std::shared_lock lock(impl_->mu);
  for (auto& [raw, c] : impl_->clients) {
    {
      std::lock_guard cl(c->mu);
      c->closed = true;
      c->queue.clear();
    }
    c->CloseSoon();
  }
}

}  // namespace vantrel::api
