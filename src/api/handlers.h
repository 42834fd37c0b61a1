#pragma once
// Proxy control, capture and favorites endpoints: thin adapters over the proxy
// Server, the capture Store and the FavoritesStore.

#include <chrono>
#include <memory>
#include <string>

#include "api/http.h"
#include "capture/record.h"
#include "core/error.h"

namespace vantrel::proxy {
class Server;
}
namespace vantrel::capture {
class Store;
class FavoritesStore;
}  // namespace vantrel::capture
namespace vantrel::net {
class Dialer;
}

namespace vantrel::api {

class WSHub;

// The address of this machine on the network its default route leads to, or
// "127.0.0.1" without one. Nothing is sent.
std::string GetLocalIP();

class ProxyHandler {
 public:
  ProxyHandler(std::shared_ptr<proxy::Server> srv, std::shared_ptr<WSHub> hub)
      : srv_(std::move(srv)), hub_(std::move(hub)) {}
  void Start(const Request&, Response&);
  void Stop(const Request&, Response&);
  void Pause(const Request&, Response&);
  void Resume(const Request&, Response&);
  void Status(const Request&, Response&);

 private:
  void BroadcastStatus();
  std::shared_ptr<proxy::Server> srv_;
  std::shared_ptr<WSHub> hub_;
};

struct ReplayOptions {
  // The whole replayed exchange, redirects included.
  std::chrono::milliseconds timeout{30000};
  // Extra trust for tests (a PEM bundle added to the system's).
  std::string ca_file;
  // How the replay and its redirects connect; the router hands in the proxy's
  // guarded dialer, so a recorded request (or a redirect) aimed at this
  // program's own ports is refused. nullptr: direct.
  std::shared_ptr<net::Dialer> dialer;
};

// What a replay sends, before any redirect: method, absolute URL, headers, body.
struct ReplayRequest {
  std::string method;
  std::string url;
  std::string host;  // Host header: host[:port] of the URL
  HeaderList headers;
  std::string body;
};

// Builds the request from the record; errors carry the answer's text
// ("invalid URL: ...", "net/http: invalid method ...").
Result<ReplayRequest> BuildReplayRequest(const capture::CaptureRecord& record);

class CaptureHandler {
 public:
  CaptureHandler(std::shared_ptr<capture::Store> store, std::shared_ptr<WSHub> hub,
                 ReplayOptions replay = {})
      : store_(std::move(store)), hub_(std::move(hub)), replay_(std::move(replay)) {}
  void List(const Request&, Response&);
  void Get(const Request&, Response&);
  void Clear(const Request&, Response&);
  void Replay(const Request&, Response&);
  // The stored bytes of one side's body (":side" is "request" or "response"):
  // the record's JSON turns invalid UTF-8 into U+FFFD, so images and files come
  // from here. Never rendered by the browser as a page of this origin.
  void Body(const Request&, Response&);

 private:
  std::shared_ptr<capture::Store> store_;
  std::shared_ptr<WSHub> hub_;
  ReplayOptions replay_;
};

class FavoritesHandler {
 public:
  FavoritesHandler(std::shared_ptr<capture::FavoritesStore> favorites,
                   std::shared_ptr<capture::Store> store)
      : favorites_(std::move(favorites)), store_(std::move(store)) {}
  void ListPins(const Request&, Response&);
  void AddPin(const Request&, Response&);
  void RemovePin(const Request&, Response&);
  void ListSaved(const Request&, Response&);
  void AddSaved(const Request&, Response&);
  void RemoveSaved(const Request&, Response&);
  void UpdateSaved(const Request&, Response&);

 private:
  std::shared_ptr<capture::FavoritesStore> favorites_;
  std::shared_ptr<capture::Store> store_;
};

struct Dependencies;
// Registers /pins and /saved-requests on the /api/v1 group. Does nothing
// without a favorites store and a capture store.
void RegisterFavoritesRoutes(RouteGroup& v1, const Dependencies& deps);

// Binds a handler record's method as a route handler.
template <class H>
Handler Bind(std::shared_ptr<H> h, void (H::*fn)(const Request&, Response&)) {
  return [h = std::move(h), fn](const Request& req, Response& res) { ((*h).*fn)(req, res); };
}

}  // namespace vantrel::api
