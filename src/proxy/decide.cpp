/*
 * Decides how the proxy treats traffic: whether a CONNECT target gets TLS interception, whether a
 * client address passes access control, and whether a host names this machine. It also splits
 * absolute request URLs into parts and percent-decodes paths. Addresses of both families go
 * through To16 into 16-byte IPv4-mapped arrays, so range and identity checks compare one byte
 * layout. LocalInterfaceAddresses reports the machine's interface addresses in text form, which
 * suits the list IsLocalHost takes.
 */
#include "proxy/decide.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "capture/wildcard.h"
#include "core/port.h"
#include "core/strings.h"

namespace vantrel::proxy {

// Exclude patterns are tried first, so a host matching both lists is not intercepted. A host
// matching no include pattern is also left alone, so an empty include list intercepts nothing.
bool ShouldMITM(std::string_view hostname, const std::vector<std::string>& includes,
                const std::vector<std::string>& excludes) {
  std::string host = ToLower(hostname);
  for (const auto& p : excludes)
    if (capture::MatchWildcard(ToLower(p), host)) return false;
  for (const auto& p : includes)
    if (capture::MatchWildcard(ToLower(p), host)) return true;
  return false;
}

namespace {
std::string Bracketed(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}
}  // namespace

ConnectDecision DecideConnect(std::string_view target, const config::Config& cfg) {
  ConnectDecision d;
  // With SSL handling off, the default decision is returned and no log line is built.
  if (!cfg.ssl.enabled) return d;
  const auto& inc = config::Items(cfg.ssl.include_hosts);
  const auto& exc = config::Items(cfg.ssl.exclude_hosts);
  // The port is dropped so host patterns match the bare name.
  std::string host = StripPort(target);
  d.intercept = ShouldMITM(host, inc, exc);
  d.log_line = "CONNECT host=" + host + " mitm=" + (d.intercept ? "true" : "false") +
               " include=" + Bracketed(inc) + " exclude=" + Bracketed(exc);
  return d;
}

namespace {

// The 16-byte form of an address (IPv4 as IPv4-in-IPv6), or nullopt.
std::optional<std::array<unsigned char, 16>> To16(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool Allowed(std::string_view client_addr, const config::AccessControl& ac) {
  // An empty or allow-all mode admits every client without parsing the address.
  if (ac.mode.empty() || ac.mode == "allow-all") return true;
  // Any mode other than allow-listed treats the ranges as a deny list.
  const bool allow_listed = ac.mode == "allow-listed";
  std::string host, port;
  // An address without a port is used whole as the host.
  if (!SplitHostPort(client_addr, host, port)) host = std::string(client_addr);
  auto ip = To16(host);
  // An unparsable client address is refused under allow-listed and admitted in any other mode.
  if (!ip) return !allow_listed;
  bool in_range = false;
  for (const auto& r : config::Items(ac.ip_ranges)) {
    auto from = To16(r.from), to = To16(r.to);
    if (from && to) {
      in_range = *from <= *ip && *ip <= *to;
    } else {
      // If either bound is not an address, the entry matches only by exact text against from.
      in_range = host == r.from;
    }
    if (in_range) break;
  }
  return allow_listed ? in_range : !in_range;
}

std::uint16_t TargetURL::EffectivePort() const {
  // An explicit port that fails to parse yields 0, as does an unknown scheme.
  if (!port.empty()) return ParsePort(port).value_or(0);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string TargetURL::OriginTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t.append("?").append(query);
  return t;
}

std::string TargetURL::Text() const {
  std::string t = scheme + "://" + authority + path;
  if (!query.empty()) t.append("?").append(query);
  return t;
}

std::optional<TargetURL> SplitAbsoluteURL(std::string_view url) {
  auto colon = url.find("://");
  // A match at position 0 means an empty scheme, which is rejected.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    // The first scheme character must be a letter. Later ones may also be digits, '+', '-' or '.'.
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) return std::nullopt;
  }
  TargetURL u;
  u.scheme = ToLower(scheme);
  std::string_view rest = url.substr(colon + 3);
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Userinfo up to the last '@' is dropped, so the authority is host and optional port only.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  u.authority = std::string(authority);
  std::string host, port;
  if (SplitHostPort(authority, host, port)) {
    u.host = host;
    u.port = port;
  } else if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    u.host = std::string(authority.substr(1, authority.size() - 2));
  } else {
    u.host = std::string(authority);
  }
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

std::string UnescapePath(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A truncated or non-hex escape is copied literally. "%2F" decodes as 2*16+15 = 47, which is
    // '/'.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool IsLocalHost(std::string_view host_in, const std::vector<std::string>& local_addrs) {
  std::string host = ToLower(host_in);
  // A trailing root dot is removed, so "localhost." matches too.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = To16(host);
  if (!ip) return false;
  const auto& a = *ip;
  static constexpr std::array<unsigned char, 16> kZero{};
  static constexpr std::array<unsigned char, 16> kV6Loop{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                a[10] == 0xff && a[11] == 0xff;
  // Matches the unspecified address :: and the IPv6 loopback ::1.
  if (a == kZero || a == kV6Loop) return true;
  if (mapped && (a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0)))
    return true;
  for (const auto& l : local_addrs)
    if (To16(l) == ip) return true;
  return false;
}

std::vector<std::string> LocalInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is empty rather than an error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  // The strings were already copied, so the list can be freed before returning.
  freeifaddrs(list);
  return out;
}

}  // namespace vantrel::proxy
