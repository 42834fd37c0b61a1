// The proxy never forwards to one of this program's own ports on a local
// address: the port list, and the dial guard that checks where a socket
// actually landed.

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "proxy/engine.h"

namespace vantrel::proxy {

bool SelfPorts::Contains(int port) const {
  auto list = ports.load();
  return list && std::find(list->begin(), list->end(), port) != list->end();
}

bool SelfPorts::IsLocal(std::string_view host) const {
  auto known = local_addrs.load();
  static const std::vector<std::string> kNone;
  if (IsLocalHost(host, known ? *known : kNone)) return true;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = read_at_ns.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count())
    return false;
  if (!read_at_ns.compare_exchange_strong(last, now)) return false;  // another thread reads
  auto fresh = std::make_shared<const std::vector<std::string>>(read_addrs());
  local_addrs.store(fresh);
  return IsLocalHost(host, *fresh);
}

bool SelfPorts::IsSelf(std::string_view host, int port) const {
  return port > 0 && Contains(port) && IsLocal(host);
}

namespace {

class GuardDialer final : public net::Dialer {
 public:
  GuardDialer(std::shared_ptr<net::Dialer> base, std::shared_ptr<SelfPorts> self)
      : base_(std::move(base)), self_(std::move(self)) {}

  net::Awaitable<Result<net::Socket>> Dial(boost::asio::any_io_executor ex, std::string host,
                                           std::uint16_t port, net::DialContext ctx) override {
    auto s = co_await base_->Dial(ex, std::move(host), port, ctx);
    if (!s) co_return s;
    boost::system::error_code ec;
    auto ep = s->remote_endpoint(ec);
    // Names and overrides can point anywhere: check where the socket landed.
    if (!ec && self_->Contains(ep.port()) && self_->IsLocal(ep.address().to_string())) {
      s->close(ec);
      co_return Fail("refusing to connect to this proxy's own port " +
                     std::to_string(ep.port()));
    }
    co_return s;
  }

 private:
  std::shared_ptr<net::Dialer> base_;
  std::shared_ptr<SelfPorts> self_;
};

}  // namespace

std::shared_ptr<net::Dialer> Engine::Guard(std::shared_ptr<net::Dialer> base) const {
  if (!base) base = net::NewDirectDialer();
  return std::make_shared<GuardDialer>(std::move(base), self);
}

}  // namespace vantrel::proxy
