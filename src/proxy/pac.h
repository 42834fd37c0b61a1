#pragma once
// The proxy auto-config (PAC) file the proxy serves at "/proxy.pac" to clients
// that ask it directly: it sends traffic to this proxy, at the address the
// client reached, except loopback names and the bypass list, and goes direct
// when the proxy cannot be reached.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proxy {

inline constexpr std::string_view kPACPath = "/proxy.pac";
inline constexpr std::string_view kPACContentType = "application/x-ns-proxy-autoconfig";

// A GET or HEAD of /proxy.pac (a query is ignored).
bool IsPACRequest(std::string_view method, std::string_view target);

// "host:port" for the script's PROXY line: IPv6 in brackets, IPv4-mapped
// addresses as plain IPv4.
std::string PACProxyAddress(std::string_view local_address, int port);

// The script. `bypass` entries are host patterns ("*.local", "example.com"),
// "<local>" for plain host names, or IPv4 networks ("169.254/16",
// "10.0.0.0/8"); they reach the script as data, never as code.
std::string PACScript(std::string_view proxy_address, const std::vector<std::string>& bypass);

// The whole HTTP answer to a PAC request that reached this proxy at
// local_address:local_port; without a body for HEAD.
std::string PACResponse(std::string_view local_address, int local_port,
                        const std::vector<std::string>& bypass, bool head, bool close);

}  // namespace vantrel::proxy
