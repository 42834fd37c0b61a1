#pragma once
// The local forward proxy: its lifecycle and the hooks the rest of the program
// sees. Deliberately free of Asio and Beast so the API, the MCP tools and main
// can include it cheaply; the engine lives behind the pimpl.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/record.h"
#include "core/error.h"
#include "net/proxy_addr.h"

namespace vantrel {
class Runtime;
}
namespace vantrel::config {
class SharedConfig;
}
namespace vantrel::capture {
class Store;
}
namespace vantrel::rule {
class Engine;
}
namespace vantrel::cert {
class DynamicSigner;
}
namespace vantrel::process {
class Resolver;
}
namespace vantrel::net {
class Dialer;
}

namespace vantrel::proxy {

// Called once for every record built (exchanges and tunnels), on the task of
// the connection that produced it, before the response goes on to the client.
// Must be quick and safe to call from many connections at once.
using CaptureCallback = std::function<void(const capture::RecordPtr&)>;
// Called when a record already announced is replaced by its final form (a
// tunnel whose dial failed): the new record carries the same id.
using UpdateCallback = std::function<void(const capture::RecordPtr&)>;

// An upstream proxy that outbound traffic is chained through.
using ProxyAddr = net::ProxyAddr;

struct ServerOptions {
  // Where to listen. Empty: every interface (IPv6 and IPv4 when available).
  std::string listen_host;
  // A client that has started a request must finish its header within this time.
  std::chrono::milliseconds header_timeout{30000};
  // A kept-alive client connection with no request in flight is closed after this.
  std::chrono::milliseconds idle_timeout{120000};
  // Opening an upstream connection (tunnels and forwarded requests) gives up
  // after this.
  std::chrono::milliseconds dial_timeout{30000};
  // An upstream that has taken a forwarded request must finish its answer's
  // header within this time (plain requests get a 504, an interception is
  // closed after it). A minute, as long polls are built to be answered
  // within the common proxy read time-out.
  std::chrono::milliseconds response_header_timeout{60000};
  // A tunnel, an upgraded (101) connection or a response body that moves no
  // bytes for this long is closed (either way for the first two; from the
  // upstream for a body, whose client writes have idle_timeout). Ten
  // minutes: quiet event streams and WebSockets send something sooner, and a
  // transfer that keeps moving is never cut however long it takes.
  std::chrono::milliseconds stream_idle_timeout{600000};
  // Process attribution; null builds the lsof resolver behind a 5 s cache.
  std::shared_ptr<process::Resolver> resolver;
};

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; a bind failure is returned. Error when already running:
  // "server already running on port %d".
  Status Start();
  // Graceful stop, at most 5 seconds. No error when not running. Returns once
  // the listening socket is closed, so Start may follow at once.
  Status Stop();
  // Applies a change of the SSL lists. When running, the listener stays open
  // and bound; every client connection open now is closed gracefully (a
  // response in flight finishes first, tunnels and idle connections close at
  // once), within the stop limit, so clients reconnect and their next CONNECT
  // follows the new lists. Only when the listener has died is it bound again
  // (Stop then Start), and that error returned. Nothing when stopped.
  Status Restart();
  void Pause();
  void Resume();
  bool IsRunning() const;
  bool IsPaused() const;
  // The port given to NewServer.
  int Port() const;
  // The port actually listened on (differs from Port() when it was 0); 0 when stopped.
  int BoundPort() const;

  void SetOnCapture(CaptureCallback cb);
  void SetOnUpdate(UpdateCallback cb);
  // Chains outbound traffic through addr (the proxy itself is reached the
  // way NewServer set up: DNS overrides apply to its name), or, with
  // nullopt, goes back to the outbound paths NewServer built (the DNS-aware
  // dialer and the HTTPS_PROXY tunnel dialer included). An addr that is this
  // program (a local address at one of its ports) is refused with a warning:
  // the paths stay as NewServer built them.
  void SetUpstream(const std::optional<ProxyAddr>& addr);
  // Further ports of this program (the API port) that the proxy must never
  // forward to on a local address, in addition to its own listening port.
  void SetSelfPorts(std::vector<int> ports);
  // A direct dialer behind the same own-port guard, for requests sent on the
  // user's behalf (replays, and their redirects) that must never reach this
  // program itself.
  std::shared_ptr<net::Dialer> GuardedDialer() const;

  // Whether connections go through the DNS-aware dialer, so DNS overrides
  // added now act at once. It is chosen when the server is built (DNS spoofing
  // or the custom resolver on); while an upstream proxy is chained, targets
  // are resolved by that proxy instead.
  bool DNSOverridesActive() const;

  // The session identifier of every record this server makes.
  const std::string& SessionID() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the engine, the capture pipeline and the process resolver; does not
// listen. The runtime supplies the I/O threads and the worker pool and must
// outlive the server.
std::shared_ptr<Server> NewServer(Runtime& runtime, int port,
                                  std::shared_ptr<config::SharedConfig> cfg,
                                  std::shared_ptr<capture::Store> store,
                                  std::shared_ptr<rule::Engine> rules,
                                  std::shared_ptr<cert::DynamicSigner> signer,
                                  ServerOptions options = {});

}  // namespace vantrel::proxy
