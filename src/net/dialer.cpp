// The DNS-aware dialer and the HTTP CONNECT dialer.

#include "net/dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdlib>

#include "asio/run_on.h"
#include "core/strings.h"
#include "net/internal.h"

namespace vantrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using detail::ErrText;
using detail::Stamp;

// Used only when the caller gave no worker executor.
asio::any_io_executor FallbackBlockingExecutor() {
  static asio::thread_pool pool(1);
  return pool.get_executor();
}

class DNSDialer final : public Dialer {
 public:
  DNSDialer(ConfigSource cfg, DNSDialerOptions opt)
      : cfg_(std::move(cfg)), opt_(std::move(opt)), direct_(NewDirectDialer()) {
    if (!opt_.blocking) opt_.blocking = FallbackBlockingExecutor();
  }

  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    auto cfg = cfg_ ? cfg_() : nullptr;
    if (!cfg) co_return co_await direct_->Dial(ex, std::move(host), port, ctx);
    for (const auto& o : config::Items(cfg->dns.overrides)) {
      if (o.hostname == host) {
        host = o.ip;
        break;
      }
    }
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!cfg->dns.custom_enabled || cfg->dns.primary.empty() || !ec)
      co_return co_await direct_->Dial(ex, std::move(host), port, ctx);

    std::string primary = cfg->dns.primary;
    std::uint16_t dns_port = opt_.dns_port;
    Stamp(ctx.trace, &Trace::dns_start);
    auto lookup = [primary, dns_port, host] { return ResolveWith(primary, dns_port, host); };
    auto addrs = co_await RunOn(opt_.blocking, lookup);
    Stamp(ctx.trace, &Trace::dns_done);
    if (!addrs) co_return FailWrap("dial tcp", addrs.error());
    std::vector<tcp::endpoint> eps;
    for (const auto& a : *addrs) {
      auto addr = asio::ip::make_address(a, ec);
      if (!ec) eps.emplace_back(addr, port);
    }
    co_return co_await detail::ConnectAny(ex, std::move(eps), ctx);
  }

 private:
  ConfigSource cfg_;
  DNSDialerOptions opt_;
  std::shared_ptr<Dialer> direct_;
};

class ConnectDialer final : public Dialer {
 public:
  ConnectDialer(std::string host, std::uint16_t port, std::shared_ptr<Dialer> base)
      : host_(std::move(host)), port_(port), base_(base ? std::move(base) : NewDirectDialer()) {}

  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    auto sock = co_await base_->Dial(ex, host_, port_, ctx);
    if (!sock) co_return std::unexpected(sock.error());
    beast::tcp_stream s(std::move(*sock));
    if (ctx.deadline) s.expires_at(*ctx.deadline);
    const std::string target = JoinHostPort(host, std::to_string(port));
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    error_code ec;
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(ec == beast::error::timeout ? "i/o timeout" : "write: " + ErrText(ec));
    // One read, as much as arrives at once: the answer's status line is all
    // that is judged.
    std::string answer(4096, '\0');
    std::size_t n = co_await s.async_read_some(asio::buffer(answer),
                                               asio::redirect_error(asio::use_awaitable, ec));
    answer.resize(n);
    if (ec && n == 0 && ec != asio::error::eof)
      co_return Fail(ec == beast::error::timeout ? "i/o timeout" : "read: " + ErrText(ec));
    if (answer.size() < 12 || answer.compare(9, 3, "200") != 0)
      co_return Fail("upstream proxy CONNECT failed: " + answer);
    s.expires_never();
    co_return s.release_socket();
  }

 private:
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<Dialer> base_;
};

}  // namespace

std::shared_ptr<Dialer> NewDNSDialer(ConfigSource cfg, DNSDialerOptions options) {
  return std::make_shared<DNSDialer>(std::move(cfg), std::move(options));
}

std::shared_ptr<Dialer> NewConnectDialer(std::string proxy_host, std::uint16_t proxy_port,
                                         std::shared_ptr<Dialer> base) {
  return std::make_shared<ConnectDialer>(std::move(proxy_host), proxy_port, std::move(base));
}

std::shared_ptr<Dialer> TunnelDialerFromEnvironment(
    const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> const char* {
    return getenv_fn ? getenv_fn(name) : std::getenv(name);
  };
  const char* v = get("HTTPS_PROXY");
  if (!v || !*v) v = get("https_proxy");
  if (!v || !*v) return nullptr;
  auto proxy = ParseProxyURL(v);
  // A TLS connection to the proxy itself is not spoken here.
  if (!proxy || proxy->scheme != "http") return nullptr;
  return NewConnectDialer(proxy->host, proxy->port);
}

}  // namespace vantrel::net
