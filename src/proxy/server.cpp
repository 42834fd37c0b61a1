// The proxy server's lifecycle: listening, graceful stop, restart, and the
// replaceable outbound paths.

#include "proxy/server.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "net/dialer.h"
#include "proxy/engine.h"
#include "proxy/request_check.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const logger::Logger kLog("proxy.server");
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kResolverTTL = std::chrono::seconds(5);

asio::awaitable<void> AcceptLoop(std::shared_ptr<Engine> engine, std::shared_ptr<Listener> l) {
  for (;;) {
    // Each connection goes to the next I/O thread's context and stays there.
    // One thread runs that context, so the connection's handlers never run at
    // once without a strand of its own: a strand's reference-counted state
    // was copied with every handler, a few thousand instructions per exchange.
    auto [ec, sock] = co_await l->acceptor.async_accept(engine->rt.NextIO().get_executor(),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || l->stopping || !l->acceptor.is_open()) co_return;
      kLog.Warnf("accept failed err={}", ec.message());
      // Out of descriptors and the like: give the process a moment.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ServeConnection(engine, l, std::move(sock));
  }
}

}  // namespace

net::ClientOptions Engine::ForwardOptions(std::shared_ptr<net::Dialer> dialer) const {
  net::ClientOptions o;
  o.dialer = std::move(dialer);
  o.connect_timeout = opts.dial_timeout;
  o.body_timeout = opts.idle_timeout;
  o.response_header_timeout = opts.response_header_timeout;
  o.response_body_timeout = opts.stream_idle_timeout;
  o.header_limit = kMaxResponseHeaderBytes;
  o.max_header_fields = kMaxResponseHeaderFields;
  return o;
}

struct Server::Impl {
  int port = 0;
  std::shared_ptr<Engine> engine;
  mutable std::mutex mu;
  bool running = false;
  bool paused = false;
  std::shared_ptr<Listener> listener;
  std::vector<int> extra_ports;
  bool dns_dialer = false;  // the DNS-aware dialer is in use
  // The outbound paths as NewServer built them, for SetUpstream.
  std::shared_ptr<net::Dialer> start_dialer;  // guarded; DNS-aware when chosen
  std::shared_ptr<net::Dialer> start_tunnel;  // HTTPS_PROXY's, or null
  bool start_dns = false;

  // The transport's settings apart from where it sends requests.
  net::ClientOptions ClientBase() const { return engine->ForwardOptions(start_dialer); }

  void PublishSelfPorts() {
    auto ports = std::make_shared<std::vector<int>>(extra_ports);
    ports->push_back(port);
    if (listener && listener->port != port) ports->push_back(listener->port);
    engine->self->ports.store(std::move(ports));
  }

  // The accept loop runs until the acceptor closes.
  bool Accepting() const {
    if (!listener) return false;
    std::lock_guard lock(listener->mu);
    return listener->accepting;
  }

  Status Listen() {
    auto l = std::make_shared<Listener>(asio::make_strand(engine->rt.io()));
    boost::system::error_code ec;
    const auto& host = engine->opts.listen_host;
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
      l->acceptor.open(ep.protocol(), ec);
      if (!ec) l->acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) {  // no IPv6 on this machine
        ec.clear();
        ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        l->acceptor.open(ep.protocol(), ec);
      }
    } else {
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return Fail("listen tcp " + host + ": " + ec.message());
      ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
      l->acceptor.open(ep.protocol(), ec);
    }
    std::string where = (host.empty() ? "" : host) + ":" + std::to_string(port);
    if (ec) return Fail("listen tcp " + where + ": " + ec.message());
    l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen tcp " + where + ": bind: " + ToLower(ec.message()));
    l->port = l->acceptor.local_endpoint(ec).port();
    listener = l;
    PublishSelfPorts();
    {
      std::lock_guard lock(l->mu);
      l->accepting = true;
    }
    asio::co_spawn(l->acceptor.get_executor(), AcceptLoop(engine, l),
                   [l](std::exception_ptr) { l->AcceptLoopEnded(); });
    return Ok();
  }

  // Waits until every retired connection in `live` has ended, at most the
  // stop limit; then closes the rest at once. False when some had to be forced.
  static bool AwaitGone(Listener& l, const std::vector<ClientConnection*>& live) {
    std::unique_lock lock(l.mu);
    bool done = l.cv.wait_for(lock, kStopLimit, [&] { return RetiredGone(l, live); });
    lock.unlock();
    if (!done) CloseConnections(l, true);
    return done;
  }

  static std::vector<ClientConnection*> Live(Listener& l) {
    std::lock_guard lock(l.mu);
    std::vector<ClientConnection*> out;
    out.reserve(l.conns.size());
    for (auto& [c, _] : l.conns) out.push_back(c);
    return out;
  }

  // Retires the connections open now and waits for them to go; the listener
  // keeps accepting meanwhile.
  static void RetireConnections(const std::shared_ptr<Listener>& l) {
    if (!l) return;
    l->epoch.fetch_add(1);
    auto live = Live(*l);
    CloseConnections(*l, false);
    if (!AwaitGone(*l, live))
      kLog.Warnf("connections still busy after {}s were closed", kStopLimit.count());
  }

  Status Shutdown() {
    auto l = std::move(listener);
    if (!l) return Ok();
    l->stopping = true;
    asio::post(l->acceptor.get_executor(), [l] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
    CloseConnections(*l, false);
    auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    std::unique_lock lock(l->mu);
    bool done = l->cv.wait_until(lock, deadline, [&] { return l->conns.empty(); });
    // The socket must be closed before Stop returns: a Start right after
    // binds the same port. The close is queued on the acceptor's strand, so
    // this wait is short whatever the connections did.
    bool closed = l->cv.wait_until(lock, deadline + kStopLimit, [&] { return !l->accepting; });
    lock.unlock();
    // Pooled origin connections close as their last stream ends.
    RetireH2Pool(*engine->h2_pool);
    if (!closed) kLog.Errorf("accept loop did not end port={}", l->port);
    if (!done) {
      CloseConnections(*l, true);
      return Fail("context deadline exceeded");
    }
    return Ok();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) {
    impl_->running = false;
    (void)impl_->Shutdown();
  }
}

Status Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) {
    kLog.Warnf("start called but already running port={}", impl_->port);
    return Fail("server already running on port " + std::to_string(impl_->port));
  }
  kLog.Infof("starting proxy server port={}", impl_->port);
  // Binding here, not on the serving task, reports a port in use at once.
  if (auto st = impl_->Listen(); !st) return st;
  impl_->running = true;
  kLog.Infof("proxy server started port={}", impl_->port);
  return Ok();
}

Status Server::Stop() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->running) return Ok();
  kLog.Infof("stopping proxy server port={}", impl_->port);
  auto st = impl_->Shutdown();
  impl_->running = false;
  if (!st) {
    kLog.Errorf("proxy server shutdown error err={}", st.error().message);
    return st;
  }
  kLog.Infof("proxy server stopped");
  return Ok();
}

Status Server::Restart() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->running) return Ok();
  kLog.Infof("restarting proxy to apply SSL config changes");
  if (impl_->Accepting()) {
    auto l = impl_->listener;
    lock.unlock();  // status reads must not wait for busy connections
    Impl::RetireConnections(l);
    return Ok();
  }
  lock.unlock();
  kLog.Warnf("proxy listener had stopped accepting, binding again port={}", impl_->port);
  if (auto st = Stop(); !st) return st;
  return Start();
}

void Server::Pause() {
  std::lock_guard lock(impl_->mu);
  impl_->paused = true;
}

void Server::Resume() {
  std::lock_guard lock(impl_->mu);
  impl_->paused = false;
}

bool Server::IsRunning() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

bool Server::IsPaused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paused;
}

int Server::Port() const { return impl_->port; }

int Server::BoundPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running && impl_->listener ? impl_->listener->port : 0;
}

void Server::SetOnCapture(CaptureCallback cb) { impl_->engine->handler->SetOnCapture(std::move(cb)); }

void Server::SetOnUpdate(UpdateCallback cb) { impl_->engine->handler->SetOnUpdate(std::move(cb)); }

bool Server::DNSOverridesActive() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dns_dialer;
}

const std::string& Server::SessionID() const { return impl_->engine->handler->session_id(); }

void Server::SetSelfPorts(std::vector<int> ports) {
  std::lock_guard lock(impl_->mu);
  impl_->extra_ports = std::move(ports);
  impl_->PublishSelfPorts();
}

std::shared_ptr<net::Dialer> Server::GuardedDialer() const {
  return impl_->engine->Guard(net::NewDirectDialer());
}

void Server::SetUpstream(const std::optional<ProxyAddr>& addr) {
  std::lock_guard lock(impl_->mu);
  auto& e = *impl_->engine;
  // The upstream is reached the way everything was reached before it.
  auto base = impl_->start_dialer;
  net::ClientOptions opts = impl_->ClientBase();
  std::shared_ptr<net::Dialer> tunnel = impl_->start_tunnel;
  bool dns = impl_->start_dns;
  std::optional<ProxyAddr> up = addr;
  if (up && e.self->IsSelf(up->host, up->port)) {
    // Chaining to ourselves would refuse every request at the own-port guard.
    kLog.Warnf("upstream proxy is this program, connecting directly host={} port={}", up->host,
               up->port);
    up.reset();
  } else if (up) {
    kLog.Infof("setting upstream proxy host={} port={} protocol={}", up->host, up->port,
               up->protocol);
    opts = *net::BuildUpstreamTransport(up, std::move(opts));
    tunnel = net::BuildConnectDial(*up, base);
    // The upstream resolves the targets (unknown protocols go direct, as started).
    dns = impl_->start_dns && !up->IsHTTP() && !up->IsSOCKS5();
  } else {
    kLog.Infof("removing upstream proxy, connecting directly");
  }
  e.client.store(std::make_shared<net::Client>(e.rt.io().get_executor(), std::move(opts)));
  e.transport_dialer.store(base);
  e.tunnel_dialer.store(tunnel);
  impl_->dns_dialer = dns;
}

std::shared_ptr<Server> NewServer(Runtime& runtime, int port,
                                  std::shared_ptr<config::SharedConfig> cfg,
                                  std::shared_ptr<capture::Store> store,
                                  std::shared_ptr<rule::Engine> rules,
                                  std::shared_ptr<cert::DynamicSigner> signer,
                                  ServerOptions options) {
  auto e = std::make_shared<Engine>(runtime);
  e->cfg = cfg;
  e->signer = std::move(signer);
  e->self = std::make_shared<SelfPorts>();
  e->self->local_addrs.store(
      std::make_shared<const std::vector<std::string>>(e->self->read_addrs()));

  std::shared_ptr<process::Resolver> resolver = options.resolver;
  if (!resolver) {
    auto cache = process::NewCachedResolver(process::New(), kResolverTTL);
    e->cache = cache;
    resolver = cache;
  } else {
    e->cache = std::dynamic_pointer_cast<process::CachedResolver>(resolver);
  }
  e->opts = std::move(options);
  e->handler = std::make_shared<CaptureHandler>(std::move(store), std::move(rules), cfg, resolver);

  // The DNS-aware dialer is chosen once: flags switched on later apply at the
  // next program start.
  std::shared_ptr<net::Dialer> base;
  auto snapshot = cfg->Get();
  if (snapshot->dns.spoofing_enabled || snapshot->dns.custom_enabled) {
    net::DNSDialerOptions dopts;
    dopts.blocking = runtime.workers().get_executor();
    base = net::NewDNSDialer([cfg] { return cfg->Get(); }, dopts);
  }
  auto dialer = e->Guard(base);
  // Started from a shell whose https_proxy names this proxy, every tunnel
  // would come back here: the guard refuses each at the dial, and the start
  // says why tunnels then go direct.
  std::shared_ptr<net::Dialer> env_tunnel;
  auto env_proxy = net::EnvironmentProxyFor(net::Origin{"https", "", 443});
  if (env_proxy && env_proxy->port == port && e->self->IsLocal(env_proxy->host)) {
    kLog.Warnf("ignoring HTTPS_PROXY that names this proxy host={} port={}", env_proxy->host,
               env_proxy->port);
  } else {
    env_tunnel = net::TunnelDialerFromEnvironment(nullptr, dialer);
  }

  auto impl = std::make_unique<Server::Impl>();
  impl->port = port;
  impl->engine = e;
  impl->start_dialer = dialer;
  impl->start_tunnel = env_tunnel;
  impl->start_dns = base != nullptr;
  impl->dns_dialer = impl->start_dns;
  e->client.store(std::make_shared<net::Client>(runtime.io().get_executor(), impl->ClientBase()));
  e->transport_dialer.store(dialer);
  e->tunnel_dialer.store(env_tunnel);
  impl->PublishSelfPorts();
  return std::make_shared<Server>(std::move(impl));
}

}  // namespace vantrel::proxy
