// The SOCKS5 client dialer (RFC 1928, with RFC 1929 username and password).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/dialer.h"
#include "core/strings.h"
#include "net/internal.h"

namespace vantrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Protocol bytes from RFC 1928 and RFC 1929: the version, the authentication methods, the CONNECT
// command and the address types.
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIPv4 = 0x01, kName = 0x03, kIPv6 = 0x04;

// Turns the reply field of a refused CONNECT into text, for codes 1 to 8 as RFC 1928 lists them.
// Any other code is shown as its number.
std::string ReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(code);
  }
}

class Socks5Dialer final : public Dialer {
 public:
  // When base is null, the proxy is reached with a direct dialer.
  Socks5Dialer(ProxyAddr proxy, std::shared_ptr<Dialer> base)
      : proxy_(std::move(proxy)), base_(base ? std::move(base) : NewDirectDialer()) {}

  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    const std::string where = "socks5 " + proxy_.String() + ": ";
    // Everything that cannot be said in the protocol fails before connecting.
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    const bool literal = !ec;
    // A name is sent after a one-byte length, so it must be 1 to 255 bytes long. Address literals
    // go as 4 or 16 raw bytes and need no length check.
    if (!literal && (host.empty() || host.size() > 255))
      co_return Fail(where + "host name of " + std::to_string(host.size()) +
                     " bytes cannot be sent (1 to 255)");
    // RFC 1929 also puts a one-byte length before the username and before the password.
    if (proxy_.HasCredentials() && proxy_.username.size() > 255)
      co_return Fail(where + "username longer than 255 bytes");
    if (proxy_.HasCredentials() && proxy_.password.size() > 255)
      co_return Fail(where + "password longer than 255 bytes");

    auto sock = co_await base_->Dial(ex, proxy_.host, static_cast<std::uint16_t>(proxy_.port), ctx);
    if (!sock) co_return std::unexpected(sock.error());
    beast::tcp_stream s(std::move(*sock));
    // The deadline covers every read and write of the handshake. When it passes, the pending
    // operation fails with beast::error::timeout.
    if (ctx.deadline) s.expires_at(*ctx.deadline);

    auto io_error = [&](const error_code& e, const char* step) {
      if (e == beast::error::timeout) return Fail(where + "i/o timeout");
      // An EOF names the step that was under way, as in "proxy closed the connection after the
      // greeting".
      if (e == asio::error::eof) return Fail(where + "proxy closed the connection after the " + step);
      return Fail(where + detail::ErrText(e));
    };
    // bytes lives in the coroutine frame, so it stays alive until the write completes.
    auto write = [&](std::string bytes) -> Awaitable<error_code> {
      error_code e;
      co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, e));
      co_return e;
    };
    // Exactly n bytes: nothing the proxy or the target sends later is taken.
    auto read = [&](std::size_t n) -> Awaitable<std::pair<error_code, std::string>> {
      std::string out(n, '\0');
      error_code e;
      co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, e));
      co_return std::pair{e, std::move(out)};
    };

    // Greeting: the methods we can do.
    std::string greeting{char(kVersion), char(1), char(kNoAuth)};
    // With credentials both methods are offered and the proxy chooses. Without them only
    // no-authentication is offered.
    if (proxy_.HasCredentials()) greeting = {char(kVersion), char(2), char(kNoAuth), char(kUserPass)};
    if (auto e = co_await write(greeting)) co_return io_error(e, "greeting");
    auto [e1, choice] = co_await read(2);
    if (e1) co_return io_error(e1, "greeting");
    if (std::uint8_t(choice[0]) != kVersion)
      co_return Fail(where + "unexpected protocol version " + std::to_string(std::uint8_t(choice[0])));
    const std::uint8_t method = std::uint8_t(choice[1]);
    if (method == kNoAcceptable)
      co_return Fail(where + "no acceptable authentication methods");
    // If the proxy picks username and password though they were never offered, the else branch
    // rejects it as unsupported method 2.
    if (method == kUserPass && proxy_.HasCredentials()) {
      // Subnegotiation version 1, then each field after its length byte. The lengths were checked
      // against 255 before connecting.
      std::string auth{char(1), char(proxy_.username.size())};
      auth += proxy_.username;
      auth.push_back(char(proxy_.password.size()));
      auth += proxy_.password;
      if (auto e = co_await write(std::move(auth))) co_return io_error(e, "authentication");
      auto [e2, status] = co_await read(2);
      if (e2) co_return io_error(e2, "authentication");
      // The second byte of the reply is the status, and only zero means success.
      if (status[1] != 0) co_return Fail(where + "username and password not accepted");
    } else if (method != kNoAuth) {
      co_return Fail(where + "unsupported authentication method " + std::to_string(method));
    }

    // The request: names as names, so the proxy resolves them.
    std::string req{char(kVersion), char(kConnect), char(0)};
    if (!literal) {
      req.push_back(char(kName));
      req.push_back(char(host.size()));
      req += host;
    } else if (addr.is_v4()) {
      req.push_back(char(kIPv4));
      auto b = addr.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req.push_back(char(kIPv6));
      auto b = addr.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The port goes in network byte order, so 443 becomes 0x01 0xBB.
    req.push_back(char(port >> 8));
    req.push_back(char(port & 0xFF));
    if (auto e = co_await write(std::move(req))) co_return io_error(e, "request");

    // The reply: its length follows from its address type.
    auto [e3, reply] = co_await read(4);
    if (e3) co_return io_error(e3, "request");
    if (std::uint8_t(reply[0]) != kVersion)
      co_return Fail(where + "unexpected protocol version " + std::to_string(std::uint8_t(reply[0])));
    const std::string target = JoinHostPort(host, std::to_string(port));
    // A non-zero reply field is a refusal, reported with the target, as in "connect
    // example.com:443: connection refused".
    if (reply[1] != 0)
      co_return Fail(where + "connect " + target + ": " + ReplyText(std::uint8_t(reply[1])));
    std::size_t rest = 0;
    switch (std::uint8_t(reply[3])) {
      // The bound address is followed by a two-byte port, so 6 bytes remain for IPv4 and 18 for
      // IPv6.
      case kIPv4: rest = 4 + 2; break;
      case kIPv6: rest = 16 + 2; break;
      case kName: {
        auto [e4, len] = co_await read(1);
        if (e4) co_return io_error(e4, "request");
        // A name comes after its length byte, so an 11-byte name means reading 13 more bytes.
        rest = std::uint8_t(len[0]) + 2;
        break;
      }
      default:
        co_return Fail(where + "unknown address type " + std::to_string(std::uint8_t(reply[3])) +
                       " in reply");
    }
    // The bound address is read only to consume it. After this, the next byte in the socket
    // belongs to the target.
    auto [e5, bound] = co_await read(rest);
    if (e5) co_return io_error(e5, "request");
    // Clearing the expiry stops the handshake's deadline from applying once the socket is handed
    // over.
    s.expires_never();
    co_return s.release_socket();
  }

 private:
  ProxyAddr proxy_;
  std::shared_ptr<Dialer> base_;
};

}  // namespace

std::shared_ptr<Dialer> NewSocks5Dialer(ProxyAddr proxy, std::shared_ptr<Dialer> base) {
  return std::make_shared<Socks5Dialer>(std::move(proxy), std::move(base));
}

}  // namespace vantrel::net
