#pragma once
// Internal: the engine state shared by the listener and every client
// connection. Only the engine's own .cpp files include this (it pulls in Asio).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "asio/runtime.h"
#include "cert/dynamic.h"
#include "net/client.h"
#include "process/process.h"
#include "proxy/decide.h"
#include "proxy/handler.h"
#include "proxy/server.h"

namespace vantrel::proxy {

class ClientConnection;

// HTTP/2 connections to origins, shared by every client connection (h2_upstream.cpp).
struct H2Pool;
std::shared_ptr<H2Pool> NewH2Pool();
// No new streams on them; each closes (GOAWAY) when its last stream ends.
void RetireH2Pool(H2Pool& pool);

// One listening generation (Start to Stop) and the connections it accepted.
struct Listener {
  explicit Listener(boost::asio::any_io_executor ex) : acceptor(ex) {}
  boost::asio::ip::tcp::acceptor acceptor;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Connections accepted before the epoch last moved end after their current
  // exchange: an SSL change retires them without closing the listener.
  std::atomic<std::uint64_t> epoch{0};

  std::mutex mu;
  std::condition_variable cv;  // a connection left, or the accept loop ended
  std::unordered_map<ClientConnection*, std::weak_ptr<ClientConnection>> conns;
  bool accepting = false;  // the accept loop runs (under mu)

  void Add(ClientConnection* c, std::weak_ptr<ClientConnection> w);
  void Remove(ClientConnection* c);
  void AcceptLoopEnded();
};

// This program's own listening ports and the machine's addresses, shared with
// the dial guards of every transport.
struct SelfPorts {
  std::atomic<std::shared_ptr<const std::vector<int>>> ports;
  bool Contains(int port) const;
  bool IsSelf(std::string_view host, int port) const;
  // Whether host names this machine. An address not among those known makes
  // the interfaces be read again (at most once a second): an address gained
  // after start (a VPN, a network joined) is recognised.
  bool IsLocal(std::string_view host) const;

  // Reads the machine's addresses (the interfaces'; replaceable in tests).
  std::function<std::vector<std::string>()> read_addrs = LocalInterfaceAddresses;
  mutable std::atomic<std::shared_ptr<const std::vector<std::string>>> local_addrs;
  mutable std::atomic<std::int64_t> read_at_ns{0};  // 0: never read
};

struct Engine {
  Runtime& rt;
  std::shared_ptr<config::SharedConfig> cfg;
  std::shared_ptr<CaptureHandler> handler;
  std::shared_ptr<cert::DynamicSigner> signer;
  ServerOptions opts;
  // The resolver's cache, when it is one: lets cache hits skip the worker hop.
  std::shared_ptr<process::CachedResolver> cache;

  // Outbound paths, replaced whole at run time (SetUpstream).
  std::atomic<std::shared_ptr<net::Client>> client;
  // Dials non-intercepted tunnels; null = the transport's dialer.
  std::atomic<std::shared_ptr<net::Dialer>> tunnel_dialer;
  std::atomic<std::shared_ptr<net::Dialer>> transport_dialer;
  // Ports of this program that are never forwarded to on a local address.
  std::shared_ptr<SelfPorts> self;
  std::shared_ptr<H2Pool> h2_pool = NewH2Pool();

  Engine(Runtime& r) : rt(r) {}

  // Wraps a dialer so it refuses connections that land on one of our own ports.
  std::shared_ptr<net::Dialer> Guard(std::shared_ptr<net::Dialer> base) const;
  // The outbound client's settings for forwarding through dialer: the
  // engine's time-outs and the caps on an upstream's response head.
  net::ClientOptions ForwardOptions(std::shared_ptr<net::Dialer> dialer) const;
};

// Serves one accepted client connection until it closes.
void ServeConnection(std::shared_ptr<Engine> engine, std::shared_ptr<Listener> listener,
                     boost::asio::ip::tcp::socket socket);

// Asks every connection of the listener that is retired (stopping, or
// accepted before the current epoch) to end: idle ones and tunnels at once,
// busy ones after their current exchange. With force, all close at once.
void CloseConnections(Listener& l, bool force);

// Whether every connection in live has ended or is not retired. Called with
// l.mu held.
bool RetiredGone(const Listener& l, const std::vector<ClientConnection*>& live);

}  // namespace vantrel::proxy
