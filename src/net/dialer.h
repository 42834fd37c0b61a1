#pragma once
// Dialers beyond the direct one: the DNS-aware dialer (hostname overrides and
// the program's own DNS server), and the HTTP CONNECT and SOCKS5 dialers that
// open connections through another proxy (HTTPS_PROXY, or an upstream chosen
// later), with the builders that chain the outbound paths through one.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/client.h"

namespace vantrel::net {

// Reads the live settings; called at every dial.
using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;

struct DNSDialerOptions {
  // Where blocking DNS work runs (the process's worker pool).
  boost::asio::any_io_executor blocking;
  // The port the custom resolver sends its queries to. Always 53 in the
  // program; tests point it at a local fake server.
  std::uint16_t dns_port = 53;
};

// Applies dns.overrides (the first entry whose hostname equals the host
// exactly, case included, supplies the address) and, when dns.custom_enabled
// and dns.primary is set, resolves names by asking primary:dns_port;
// otherwise the system resolver. Settings are read at each dial.
std::shared_ptr<Dialer> NewDNSDialer(ConfigSource cfg, DNSDialerOptions options);

// Resolves host by asking the DNS server at server:port (c-ares; blocking,
// so run it on a worker). Address texts in the order the server gave them;
// /etc/hosts is consulted first. For tests and the DNS dialer.
Result<std::vector<std::string>> ResolveWith(const std::string& server, std::uint16_t port,
                                             const std::string& host);

// Opens tunnels through the HTTP proxy `proxy`: connects to it with base
// (direct when nullptr), writes "CONNECT <target> HTTP/1.1\r\nHost: <target>\r\n"
// (plus Proxy-Authorization: Basic when the proxy has credentials) and reads
// the answer's header to its blank line, at most 4096 bytes and not a byte
// further: what follows is the tunnel's. Status 200 in the status line opens
// the tunnel; anything else fails with "upstream proxy CONNECT failed: <the
// bytes read>". The dial's deadline covers the exchange.
std::shared_ptr<Dialer> NewConnectDialer(ProxyAddr proxy, std::shared_ptr<Dialer> base = nullptr);

// Opens connections through the SOCKS5 proxy `proxy` (RFC 1928), reached
// with base (direct when nullptr): no authentication, or username and
// password (RFC 1929) when the proxy has credentials. Host names go to the
// proxy as names (it resolves them), address literals as addresses. The
// reply is read to exactly its length, so bytes the target sends at once
// stay in the socket. Failures read "socks5 <proxy>: <what went wrong>"; the
// dial's deadline covers the handshake. Names, usernames and passwords over
// 255 bytes fail before anything is connected.
std::shared_ptr<Dialer> NewSocks5Dialer(ProxyAddr proxy, std::shared_ptr<Dialer> base = nullptr);

// The outbound transport for chaining through addr: `base` (time-outs, and
// the dialer that reaches the proxy) with every request sent through addr
// (ClientOptions::proxy). nullopt without an address. A protocol other than
// http, https and socks5 leaves base as it is (direct).
std::optional<ClientOptions> BuildUpstreamTransport(const std::optional<ProxyAddr>& addr,
                                                    ClientOptions base);

// The dialer for tunnels (non-intercepted CONNECTs) through addr, reaching it
// with base: a CONNECT dialer for http and https, a SOCKS5 dialer for
// socks5; nullptr (direct tunnels) for anything else.
std::shared_ptr<Dialer> BuildConnectDial(const ProxyAddr& addr,
                                         std::shared_ptr<Dialer> base = nullptr);

// A tunnel dialer through HTTPS_PROXY (or https_proxy) when one is set and
// parses as an http:// or socks5:// proxy (credentials kept), reaching it
// with base; nullptr otherwise. getenv is injectable for tests.
std::shared_ptr<Dialer> TunnelDialerFromEnvironment(
    const std::function<const char*(const char*)>& getenv_fn = nullptr,
    std::shared_ptr<Dialer> base = nullptr);

}  // namespace vantrel::net
