#pragma once
// Decisions the engine makes about a connection or a request, kept free of I/O
// so they can be tested as tables: whether to intercept a CONNECT, whether a
// client may use the proxy, whether a target is the proxy itself, and how an
// absolute request URL splits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vantrel::proxy {

// Exclusions win; nothing is intercepted until a host is included. Patterns and
// host are compared lower-cased with MatchWildcard.
bool ShouldMITM(std::string_view hostname, const std::vector<std::string>& includes,
                const std::vector<std::string>& excludes);

struct ConnectDecision {
  bool intercept = false;
  // The info entry to write ("" when SSL interception is off: no entry then).
  std::string log_line;
};
// The CONNECT hook's choice for a target ("host:port" as the client sent it).
ConnectDecision DecideConnect(std::string_view target, const config::Config& cfg);

// Access control for a client address ("host:port", or any text).
bool Allowed(std::string_view client_addr, const config::AccessControl& ac);

// An absolute request URL ("http://host:port/path?query").
struct TargetURL {
  std::string scheme;     // lower-case
  std::string authority;  // host[:port] as written, without user information
  std::string host;       // without brackets
  std::string port;       // "" when the URL names none
  std::string path;       // escaped path as written; may be empty
  std::string query;      // raw query without "?"

  // The port to connect to: the URL's, else the scheme's default (0 if unknown).
  std::uint16_t EffectivePort() const;
  // Origin-form target: path ("/" when empty) and "?query".
  std::string OriginTarget() const;
  // scheme "://" authority path ["?" query]
  std::string Text() const;
};
// nullopt unless the text starts with a scheme and "://".
std::optional<TargetURL> SplitAbsoluteURL(std::string_view url);

// Percent-decodes a URL path the way a URL parser reports it; invalid escapes
// are kept as written.
std::string UnescapePath(std::string_view escaped);

// Whether host names this machine: "localhost" (and names under it), loopback
// and unspecified addresses, or one of `local_addrs` (the interfaces' addresses
// in text form).
bool IsLocalHost(std::string_view host, const std::vector<std::string>& local_addrs);

// Addresses of this machine's interfaces, as text.
std::vector<std::string> LocalInterfaceAddresses();

}  // namespace vantrel::proxy
