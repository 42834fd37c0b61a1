/*
 * Judges a request head before forwarding: RequestHeadRefusal returns the first status that
 * applies, from the field count, then the Transfer-Encoding rules, then TRACE with a body.
 * TargetPortValid checks the URL's port, and StripHopFields edits the fields in place in two
 * passes.
 */
#include "proxy/request_check.h"

#include <iterator>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/port.h"
#include "core/strings.h"
#include "proxy/wire.h"

namespace vantrel::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Beast's equal_range spans the list from the first to the last field of a
// name, with other fields in between: every walk here looks at each field.
int TransferEncodingRefusal(const http::fields& h, unsigned version) {
  if (!h.count(http::field::transfer_encoding)) return 0;
  // Beast stores the version as major*10+minor, so HTTP/1.0 is 10.
  if (version < 11) return 400;
  bool unknown = false;
  int lines = 0, tokens = 0;
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->name() != http::field::transfer_encoding) continue;
    ++lines;
    for (auto t : http::token_list{it->value()}) {
      ++tokens;
      if (!beast::iequals(t, "chunked")) unknown = true;
    }
  }
  if (unknown) return 501;
  if (lines != 1 || tokens != 1 || h.count(http::field::content_length)) return 400;
  return 0;
}

bool HasBody(const http::fields& h) {
  if (h.count(http::field::transfer_encoding)) return true;
  // Only the exact value "0" means no body; "00" counts as a body.
  for (const auto& field : h)
    if (field.name() == http::field::content_length && field.value() != "0") return true;
  return false;
}

}  // namespace

int RequestHeadRefusal(const http::request_header<>& h) {
  std::size_t n = 0;
  // Counting stops at field 201, so 431 comes before any other check.
  for (auto it = h.begin(); it != h.end(); ++it)
    if (++n > kMaxRequestHeaderFields) return 431;
  if (int code = TransferEncodingRefusal(h, h.version()); code != 0) return code;
  if (h.method() == http::verb::trace && HasBody(h)) return 400;
  return 0;
}

bool TargetPortValid(const TargetURL& url) {
  return url.port.empty() || ParsePort(url.port).has_value();
}

bool StripHopFields(http::fields& f) {
  // Names are collected first so that erasing does not disturb the walk over f.
  std::vector<std::string> named;
  bool names_upgrade = false;
  for (const auto& field : f) {
    if (field.name() != http::field::connection) continue;
    for (auto t : http::token_list{field.value()}) {
      named.emplace_back(t);
      if (beast::iequals(t, "upgrade")) names_upgrade = true;
    }
  }
  // An upgrade needs both the "upgrade" token and an Upgrade field; the token alone strips both.
  const bool upgrade = names_upgrade && f.count(http::field::upgrade);
  for (const auto& name : named) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding"))
      continue;
    if (upgrade && (EqualFold(name, "Upgrade") || EqualFold(name, "Connection"))) continue;
    // Erasing by name removes every field of that name.
    f.erase(name);
  }
  // One pass by field code: erasing each name in turn looked every one up
  // by its text, eight tree searches per request.
  for (auto it = f.begin(); it != f.end();) {
    bool hop = false;
    switch (it->name()) {
      case http::field::proxy_connection:
      case http::field::proxy_authenticate:
      case http::field::proxy_authorization:
      case http::field::keep_alive:
      case http::field::te:
      case http::field::trailer:
        hop = true;
        break;
      case http::field::connection:
      case http::field::upgrade:
        hop = !upgrade;
        break;
      default:
        break;
    }
    // erase returns the next iterator, so the walk goes on without skipping a field.
    it = hop ? f.erase(it) : std::next(it);
  }
  return upgrade;
}

}  // namespace vantrel::proxy
