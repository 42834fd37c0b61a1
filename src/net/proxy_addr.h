#pragma once
// A proxy that outbound traffic can be chained through, and the parsing of
// proxy URLs as environment variables name them. Plain header (no Asio): the
// system-proxy module and the proxy server's public header use it.
//
// Credentials never leave this record in clear: the JSON forms of the
// callers write host, port and protocol only, and every text meant for a log
// or an error shows the password as "xxxxx".

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::net {

struct ProxyAddr {
  std::string host;  // name or address as reported; IPv6 without brackets
  int port = 0;
  // "http" or "https" (both an HTTP proxy over plain TCP), "socks5" (SOCKS5,
  // names resolved by the proxy), or anything else (not a proxy: direct).
  std::string protocol;
  // Optional credentials: Basic for HTTP proxies, RFC 1929 for SOCKS5. An
  // empty username means none.
  std::string username;
  std::string password;

  // host ":" port
  std::string String() const;
  // protocol "://" String(), without credentials.
  std::string URL() const;
  // URL() with the credentials, the password shown as "xxxxx": for texts.
  std::string Redacted() const;
  bool HasCredentials() const { return !username.empty(); }
  bool IsHTTP() const { return protocol == "http" || protocol == "https"; }
  bool IsSOCKS5() const { return protocol == "socks5"; }
  bool operator==(const ProxyAddr&) const = default;
};

// The value of a Proxy-Authorization header for addr's credentials:
// "Basic " + base64(username ":" password).
std::string BasicProxyAuthorization(const ProxyAddr& addr);

// A proxy URL as HTTP_PROXY / HTTPS_PROXY carry it: "host:port" or
// "scheme://[user[:password]@]host[:port][/]". Schemes: http (port 80),
// https (443), socks5 and socks5h (both "socks5", port 1080; names are
// always resolved by the proxy). The userinfo is percent-decoded. Errors
// show the value with its password as "xxxxx".
Result<ProxyAddr> ParseProxyURL(std::string_view value);

// text with the password of a "scheme://user:password@" prefix replaced by
// "xxxxx" (unchanged when there is none).
std::string RedactProxyURL(std::string_view text);

}  // namespace vantrel::net
