// Proxy addresses: their texts, Basic credentials and proxy URL parsing.

#include "net/proxy_addr.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/strings.h"

namespace vantrel::net {

namespace urls = boost::urls;

namespace {

// Every redacted text shows this fixed mask in place of the password, so the mask's length says
// nothing about the real password's length.
constexpr std::string_view kMask = "xxxxx";

// userinfo "@" as it goes into a URL text, the password masked.
std::string UserInfoText(const ProxyAddr& a) {
  // Without a username there is no userinfo at all, even when a password is set. A username
  // without a password gives "user@" with no mask.
  if (!a.HasCredentials()) return "";
  std::string out = a.username;
  if (!a.password.empty()) out.append(":").append(kMask);
  return out + "@";
}

}  // namespace

std::string ProxyAddr::String() const { return host + ":" + std::to_string(port); }

std::string ProxyAddr::URL() const { return protocol + "://" + String(); }

std::string ProxyAddr::Redacted() const {
  return protocol + "://" + UserInfoText(*this) + String();
}

std::string BasicProxyAuthorization(const ProxyAddr& addr) {
  const std::string plain = addr.username + ":" + addr.password;
  // Base64 takes 4 characters for each started group of 3 bytes, plus one byte for the NUL that
  // EVP_EncodeBlock writes after them. "u:p" (3 bytes) needs 4 + 1 = 5.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  // Cutting to the returned length drops the NUL. A non-positive return leaves only "Basic ".
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + out;
}

std::string RedactProxyURL(std::string_view text) {
  auto scheme_end = text.find("://");
  // Without a scheme the search starts at the beginning, so a bare "u:p@h:80" is masked too.
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto at = text.find('@', start);
  if (at == std::string_view::npos) return std::string(text);
  // Only an "@" before the path belongs to the authority.
  auto slash = text.find('/', start);
  if (slash != std::string_view::npos && slash < at) return std::string(text);
  auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out.append(kMask).append(text.substr(at));
  return out;
}

Result<ProxyAddr> ParseProxyURL(std::string_view value) {
  std::string text(TrimSpace(value));
  if (text.empty()) return Fail("empty proxy address");
  // The masked text is taken before any scheme is added, so errors quote the value as the caller
  // wrote it.
  const std::string shown = RedactProxyURL(text);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto r = urls::parse_uri(text);
  if (!r) return Fail("invalid proxy address \"" + shown + "\": " + r.error().message());
  ProxyAddr a;
  const std::string scheme = ToLower(std::string(r->scheme()));
  std::uint16_t default_port = 0;
  if (scheme == "http") {
    a.protocol = "http", default_port = 80;
  } else if (scheme == "https") {
    a.protocol = "https", default_port = 443;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    a.protocol = "socks5", default_port = 1080;
  } else {
    return Fail("unsupported proxy scheme \"" + scheme + "\"");
  }
  // IPv6 hosts are kept without brackets and are not lower-cased. Other hosts are lower-cased so
  // that equal names compare equal.
  if (r->host_type() == urls::host_type::ipv6) {
    a.host = std::string(r->encoded_host_address());
  } else {
    a.host = ToLower(std::string(r->host()));
  }
  if (a.host.empty()) return Fail("invalid proxy address \"" + shown + "\": no host");
  a.port = default_port;
  if (r->has_port() && !r->port().empty()) {
    const auto p = r->port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars rejects signs and other non-digits. The end check rejects trailing text such as
    // "80x", and 0 or anything above 65535 is refused.
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535)
      return Fail("invalid proxy address \"" + shown + "\": invalid port \"" + std::string(p) +
                  "\"");
    a.port = static_cast<int>(v);
  }
  if (r->has_userinfo()) {
    // Boost.URL's user() and password() return decoded text, so "%40" in the userinfo arrives as
    // "@".
    a.username = std::string(r->user());
    a.password = std::string(r->password());
  }
  return a;
}

}  // namespace vantrel::net
