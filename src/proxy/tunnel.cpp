// CONNECT: the refusals, the tunnel record, the dial, and the two-way copy
// that tunnels and upgraded (101) connections share.

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/port.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/client_connection.h"
#include "proxy/wire.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSpliceBuffer = 16 * 1024;

const logger::Logger kLog("proxy.server");

// A plain TCP connection as a raw two-way stream (the upstream end of a tunnel).
class SocketRaw final : public net::RawStream {
 public:
  explicit SocketRaw(tcp::socket s) : s_(std::move(s)) {}
  std::string TakeBuffered() override { return {}; }
  awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf, n), kTok);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Fail(ec.message());
    co_return got;
  }
  awaitable<Status> Write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), kTok);
    if (ec) co_return Fail(ec.message());
    co_return Ok();
  }
  awaitable<void> CloseWrite() override {
    beast::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void Close() override {
    beast::error_code ec;
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

}  // namespace

template <class S>
awaitable<void> ClientConnection::Splice(S& s, net::RawStream& up) {
  state_ = State::kSplice;
  splice_up_ = &up;
  // No bytes either way for this long ends both sides (the deadline closes
  // the client socket and splice_up_): a peer that left without a word
  // holds nothing for ever.
  const auto idle = e_->opts.stream_idle_timeout;
  if (Retired()) {
    up.Close();
    splice_up_ = nullptr;
    co_return;
  }
  deadline_.After(idle);
  bool ok = true;
  if (buf_.size()) {
    auto d = buf_.data();
    ok = static_cast<bool>(
        co_await up.Write(std::string_view(static_cast<const char*>(d.data()), d.size())));
    buf_.consume(buf_.size());
  }
  if (auto early = up.TakeBuffered(); ok && !early.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(early), kTok);
    ok = !ec;
  }
  if (ok) {
    auto client_to_up = [&]() -> awaitable<void> {
      std::vector<char> b(kSpliceBuffer);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTok);
        if (ec || n == 0) break;
        deadline_.After(idle);
        if (!co_await up.Write(std::string_view(b.data(), n))) break;
      }
      co_await up.CloseWrite();
    };
    auto up_to_client = [&]() -> awaitable<void> {
      std::vector<char> b(kSpliceBuffer);
      for (;;) {
        auto n = co_await up.ReadSome(b.data(), b.size());
        if (!n || *n == 0) break;
        deadline_.After(idle);
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(b.data(), *n), kTok);
        if (ec) break;
      }
      beast::error_code ec;
      // TCP clients get a half-close; TLS has none without a reply, so the
      // whole connection goes.
      if constexpr (std::is_same_v<S, PlainStream>) {
        socket_.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        socket_.shutdown(tcp::socket::shutdown_both, ec);
      }
    };
    co_await (client_to_up() && up_to_client());
  }
  deadline_.Clear();
  up.Close();
  splice_up_ = nullptr;
}

template awaitable<void> ClientConnection::Splice(PlainStream&, net::RawStream&);
template awaitable<void> ClientConnection::Splice(TlsStream&, net::RawStream&);

awaitable<void> ClientConnection::RefuseConnect(const std::string& target,
                                                std::string_view body) {
  auto rec = e_->handler->BuildRefusedConnect(target, remote_, 403, std::string(body));
  co_await AttributeAndPublish(rec);
  co_await WriteAll(socket_, PlainError(403, body, true));
}

awaitable<void> ClientConnection::HandleConnect(RequestParser& p) {
  std::string target(p.get().target());
  auto cfg = e_->cfg->Get();

  // Tunnels are checked like requests, or a refused client could still reach
  // anything through CONNECT.
  if (!Allowed(remote_, cfg->access_control)) {
    kLog.Warnf("access denied remote={} method={} url={}", remote_, "CONNECT", target);
    co_await RefuseConnect(target, kAccessDeniedBody);
    co_return;
  }
  std::string host, port_text;
  if (!SplitHostPort(target, host, port_text)) {
    host = target;
    port_text = "80";
  }
  // One reading of the port for the guard, the record and the dial: a port
  // past 65535 is refused, never wrapped onto another one.
  auto port_num = ParsePort(port_text);
  if (!port_num || host.empty()) {
    co_await WriteAll(socket_, PlainError(400, "400 Bad Request", true));
    co_return;
  }
  const std::uint16_t port = *port_num;
  if (e_->self->IsSelf(host, port)) {
    kLog.Warnf("refusing tunnel to own port remote={} target={}", remote_, target);
    co_await RefuseConnect(target, kSelfLoopBody);
    co_return;
  }

  auto decision = DecideConnect(target, *cfg);
  if (!decision.log_line.empty()) kLog.Infof("{}", decision.log_line);
  // Recorded before the dial, so the traffic view shows the CONNECT at once;
  // a failure replaces it with the outcome.
  auto tunnel = e_->handler->RecordTunnel(target);
  const auto started = net::Clock::now();

  if (decision.intercept) {
    co_await Intercept(target, tunnel, started);
    co_return;
  }

  auto dialer = e_->tunnel_dialer.load();
  if (!dialer) dialer = e_->transport_dialer.load();
  net::DialContext dc;
  dc.deadline = started + e_->opts.dial_timeout;
  auto up = co_await dialer->Dial(socket_.get_executor(), host, port, dc);
  if (!up) {
    kLog.Warnf("tunnel dial failed target={} err={}", target, up.error().message);
    e_->handler->TunnelFailed(tunnel, up.error().message, net::Clock::now() - started);
    co_await WriteAll(socket_, PlainError(502, up.error().message, true));
    co_return;
  }
  if (!co_await WriteAll(socket_, "HTTP/1.0 200 Connection established\r\n\r\n")) co_return;
  SocketRaw raw(std::move(*up));
  co_await Splice(socket_, raw);
}

}  // namespace vantrel::proxy
