// URL and proxy-address parsing for the outbound client.

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdlib>

#include "core/port.h"
#include "core/strings.h"
#include "net/client.h"
#include "net/dialer.h"

namespace vantrel::net {

namespace urls = boost::urls;

std::string Origin::HostPort() const { return JoinHostPort(host, std::to_string(port)); }

std::string Origin::HostHeader() const {
  // Only the scheme's own default port is left out of the Host header, and then IPv6 hosts get
  // brackets. "::1" on https port 443 gives "[::1]", while port 8443 gives HostPort().
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (default_port) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return HostPort();
}

namespace {

// Wraps ParsePort so that a bad port fails as "invalid port \"<text>\"".
Result<std::uint16_t> ParsePortText(std::string_view s) {
  auto p = vantrel::ParsePort(s);
  if (!p) return Fail("invalid port \"" + std::string(s) + "\"");
  return *p;
}

// The host of a parsed URL without IPv6 brackets.
std::string HostOf(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return std::string(u.encoded_host_address());
  // Names are lower-cased, and any percent-encoding in the host is kept as written.
  return ToLower(std::string(u.encoded_host()));
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view url) {
  auto r = urls::parse_uri(url);
  if (!r) return Fail("parse \"" + std::string(url) + "\": " + r.error().message());
  const urls::url_view& u = *r;
  ParsedURL out;
  out.origin.scheme = ToLower(std::string(u.scheme()));
  if (out.origin.scheme != "http" && out.origin.scheme != "https")
    return Fail("unsupported protocol scheme \"" + out.origin.scheme + "\"");
  out.origin.host = HostOf(u);
  if (out.origin.host.empty()) return Fail("no Host in request URL");
  if (u.has_port() && !u.port().empty()) {
    auto p = ParsePortText(u.port());
    if (!p) return std::unexpected(p.error());
    out.origin.port = *p;
  } else {
    out.origin.port = out.origin.scheme == "https" ? 443 : 80;
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target.append("?").append(u.encoded_query());
  return out;
}

std::optional<ProxyAddr> EnvironmentProxyFor(
    const Origin& origin, const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> const char* {
    return getenv_fn ? getenv_fn(name) : std::getenv(name);
  };
  const bool https = origin.scheme == "https";
  // The upper-case variable comes first. An empty value counts as unset, so the lower-case
  // variable is tried next.
  const char* v = get(https ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!v || !*v) v = get(https ? "https_proxy" : "http_proxy");
  if (!v || !*v) return std::nullopt;
  auto p = ParseProxyURL(v);
  // A TLS connection to the proxy itself is not spoken here.
  if (!p || p->protocol == "https") return std::nullopt;
  return *p;
}

namespace {
bool IsLoopback(const std::string& host) {
  // Loopback means "localhost" in any case, any address starting with 127, or the IPv6 loopback
  // address. Such hosts never go through a proxy.
  if (EqualFold(host, "localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop);
  }
  return false;
}
}  // namespace

bool BypassProxy(std::string_view no_proxy, const Origin& origin) {
  const std::string host = ToLower(origin.host);
  if (IsLoopback(host)) return true;
  // Entries are separated by commas, trimmed, and compared in lower case.
  for (const auto& raw : Split(no_proxy, ',')) {
    std::string entry = ToLower(std::string(TrimSpace(raw)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port must match too.
    std::string h, port;
    // An entry with a port, such as "example.com:8080", applies only when the origin uses that
    // port, and is then compared by its host part.
    if (SplitHostPort(entry, h, port)) {
      if (port != std::to_string(origin.port)) continue;
      entry = h;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.front() == '.') {
      // ".example.com": subdomains only.
      if (host.size() > entry.size() && host.ends_with(entry)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which the last test below matches only on
    // subdomains.
    if (entry.starts_with("*.")) entry = entry.substr(1);
    // A plain entry matches the host itself or any subdomain. "example.com" covers "a.example.com"
    // but not "badexample.com".
    if (host == entry || (entry.front() != '.' && host.ends_with("." + entry)) ||
        (entry.front() == '.' && host.ends_with(entry)))
      return true;
  }
  return false;
}

}  // namespace vantrel::net
