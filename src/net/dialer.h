#pragma once
// Dialers beyond the direct one: the DNS-aware dialer (hostname overrides and
// the program's own DNS server), and the HTTP CONNECT dialer that opens
// tunnels through another proxy (HTTPS_PROXY, or an upstream chosen later).

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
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

// Opens tunnels through the HTTP proxy at proxy_host:proxy_port: connects
// with base (direct when nullptr), writes
// "CONNECT <target> HTTP/1.1\r\nHost: <target>\r\n\r\n", reads the answer
// once (at most 4096 bytes) and succeeds when it is at least 12 bytes long
// with "200" at bytes 9-11. Otherwise: "upstream proxy CONNECT failed: <answer>".
std::shared_ptr<Dialer> NewConnectDialer(std::string proxy_host, std::uint16_t proxy_port,
                                         std::shared_ptr<Dialer> base = nullptr);

// The proxy named by a proxy variable's value: "host:port", "http://host:port[/]";
// the port defaults to 80 ("http") and 443 ("https" scheme).
Result<Origin> ParseProxyURL(std::string_view value);

// A CONNECT dialer through HTTPS_PROXY (or https_proxy) when one is set and
// parses; nullptr otherwise. getenv is injectable for tests.
std::shared_ptr<Dialer> TunnelDialerFromEnvironment(
    const std::function<const char*(const char*)>& getenv_fn = nullptr);

}  // namespace vantrel::net
