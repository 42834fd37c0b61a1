// The DNS-aware dialer and the HTTP CONNECT dialer.

#include "net/dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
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
  // Built on first use and shared by every DNS dialer made without a blocking executor; its single
  // thread runs their lookups one after another.
  static asio::thread_pool pool(1);
  return pool.get_executor();
}

// Dials with the current DNS settings: a hostname override applies first, then a name (not an
// address literal) is looked up on the configured primary server when custom DNS is on, and each
// address found is tried in turn; in every other case the dial goes to the direct dialer.
class DNSDialer final : public Dialer {
 public:
  DNSDialer(ConfigSource cfg, DNSDialerOptions opt)
      : cfg_(std::move(cfg)), opt_(std::move(opt)), direct_(NewDirectDialer()) {
    // ResolveWith blocks its thread, so lookups need an executor other than the caller's.
    if (!opt_.blocking) opt_.blocking = FallbackBlockingExecutor();
  }

  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    // The settings are read on each dial, so a changed configuration applies to the next
    // connection without a new dialer; no source, or a null config, means a plain direct dial.
    auto cfg = cfg_ ? cfg_() : nullptr;
    if (!cfg) co_return co_await direct_->Dial(ex, std::move(host), port, ctx);
    // The first override whose hostname equals host exactly wins; its ip then takes the address
    // check below, so an override to an address literal goes direct.
    for (const auto& o : config::Items(cfg->dns.overrides)) {
      if (o.hostname == host) {
        host = o.ip;
        break;
      }
    }
    error_code ec;
    asio::ip::make_address(host, ec);
    // No error from make_address means host is already an address literal and needs no lookup.
    if (!cfg->dns.custom_enabled || cfg->dns.primary.empty() || !ec)
      co_return co_await direct_->Dial(ex, std::move(host), port, ctx);

    std::string primary = cfg->dns.primary;
    std::uint16_t dns_port = opt_.dns_port;
    Stamp(ctx.trace, &Trace::dns_start);
    // ResolveWith runs on opt_.blocking while this coroutine waits, so the caller's executor never
    // blocks.
    auto lookup = [primary, dns_port, host] { return ResolveWith(primary, dns_port, host); };
    auto addrs = co_await RunOn(opt_.blocking, lookup);
    Stamp(ctx.trace, &Trace::dns_done);
    // A failed lookup carries the same "dial tcp" prefix as a failed direct dial.
    if (!addrs) co_return FailWrap("dial tcp", addrs.error());
    std::vector<tcp::endpoint> eps;
    // Answers that do not parse as addresses are skipped.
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

// The length of the longest end of `head` that begins "\r\n\r\n".
std::size_t PartialBlankLine(std::string_view head) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  for (std::size_t k = std::min<std::size_t>(3, head.size()); k > 0; --k)
    if (head.ends_with(kEnd.substr(0, k))) return k;
  return 0;
}

// The status code of an answer's status line ("HTTP/1.1 200 ..."), or 0.
int StatusOf(std::string_view head) {
  // Example: "HTTP/1.1 200 Connection established\r\n" has its space at 8, code "200" and a space
  // at 12, giving 200; "HTTP/1.1 2000" fails the check after the code and gives 0.
  auto eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.starts_with("HTTP/") || line.size() < 12) return 0;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  std::string_view code = line.substr(sp + 1, 3);
  if (sp + 4 < line.size() && line[sp + 4] != ' ' && line[sp + 4] != '\r') return 0;
  int v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reaches host:port through an HTTP proxy: dials the proxy with base_, sends CONNECT, and on a 200
// answer hands back the raw socket as the tunnel.
class ConnectDialer final : public Dialer {
 public:
  ConnectDialer(ProxyAddr proxy, std::shared_ptr<Dialer> base)
      : proxy_(std::move(proxy)), base_(base ? std::move(base) : NewDirectDialer()) {}

  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    auto sock = co_await base_->Dial(ex, proxy_.host, static_cast<std::uint16_t>(proxy_.port), ctx);
    if (!sock) co_return std::unexpected(sock.error());
    beast::tcp_stream s(std::move(*sock));
    // One deadline covers both the CONNECT write and the answer read.
    if (ctx.deadline) s.expires_at(*ctx.deadline);
    const std::string target = JoinHostPort(host, std::to_string(port));
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (proxy_.HasCredentials())
      req.append("Proxy-Authorization: ").append(BasicProxyAuthorization(proxy_)).append("\r\n");
    req.append("\r\n");
    error_code ec;
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(ec == beast::error::timeout ? "i/o timeout" : "write: " + ErrText(ec));
    // The answer's header, read to its blank line and never past it: the
    // bytes after it are the tunnel's first. Each read asks for no more than
    // the blank line could still need.
    std::string head;
    while (head.size() < kMaxAnswer) {
      // Example: a head ending "\r\n" asks for 2 bytes, an empty head for 4; with no partial blank
      // line at the end, a full one needs all 4 new bytes, so a read never runs past it.
      std::size_t want = std::min(4 - PartialBlankLine(head), kMaxAnswer - head.size());
      char buf[4];
      std::size_t n = co_await asio::async_read(s, asio::buffer(buf, want),
                                                asio::redirect_error(asio::use_awaitable, ec));
      // async_read may return fewer bytes on an error such as eof; they are kept so the failure
      // message shows them.
      head.append(buf, n);
      if (ec) break;
      if (head.ends_with("\r\n\r\n")) break;
    }
    // An eof is not reported as a read error: it falls through to the CONNECT failure with the
    // header read so far.
    if (ec && ec != asio::error::eof)
      co_return Fail(ec == beast::error::timeout ? "i/o timeout" : "read: " + ErrText(ec));
    // Only status 200 opens the tunnel; any other status, or an answer cut off or longer than
    // kMaxAnswer, fails with its raw header in the message.
    if (ec || !head.ends_with("\r\n\r\n") || StatusOf(head) != 200)
      co_return Fail("upstream proxy CONNECT failed: " + head);
    // The socket leaves the stream with no deadline still set on it.
    s.expires_never();
    co_return s.release_socket();
  }

 private:
  static constexpr std::size_t kMaxAnswer = 4096;
  ProxyAddr proxy_;
  std::shared_ptr<Dialer> base_;
};

}  // namespace

std::shared_ptr<Dialer> NewDNSDialer(ConfigSource cfg, DNSDialerOptions options) {
  return std::make_shared<DNSDialer>(std::move(cfg), std::move(options));
}

std::shared_ptr<Dialer> NewConnectDialer(ProxyAddr proxy, std::shared_ptr<Dialer> base) {
  return std::make_shared<ConnectDialer>(std::move(proxy), std::move(base));
}

// Without an address, nullopt; otherwise base with the environment proxy switched off, and the
// proxy set only when it is HTTP or SOCKS5 (else base.proxy stays as given).
std::optional<ClientOptions> BuildUpstreamTransport(const std::optional<ProxyAddr>& addr,
                                                    ClientOptions base) {
  if (!addr) return std::nullopt;
  if (addr->IsHTTP() || addr->IsSOCKS5()) base.proxy = *addr;
  base.proxy_from_environment = false;
  return base;
}

// Any other protocol gives nullptr.
std::shared_ptr<Dialer> BuildConnectDial(const ProxyAddr& addr, std::shared_ptr<Dialer> base) {
  if (addr.IsHTTP()) return NewConnectDialer(addr, std::move(base));
  if (addr.IsSOCKS5()) return NewSocks5Dialer(addr, std::move(base));
  return nullptr;
}

std::shared_ptr<Dialer> TunnelDialerFromEnvironment(
    const std::function<const char*(const char*)>& getenv_fn, std::shared_ptr<Dialer> base) {
  auto get = [&](const char* name) -> const char* {
    return getenv_fn ? getenv_fn(name) : std::getenv(name);
  };
  // Only the HTTPS variables are read, the upper-case one first; an empty value counts as unset.
  const char* v = get("HTTPS_PROXY");
  if (!v || !*v) v = get("https_proxy");
  if (!v || !*v) return nullptr;
  auto proxy = ParseProxyURL(v);
  // A TLS connection to the proxy itself is not spoken here.
  if (!proxy || proxy->protocol == "https") return nullptr;
  return BuildConnectDial(*proxy, std::move(base));
}

}  // namespace vantrel::net
