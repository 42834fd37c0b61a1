#pragma once
// What the proxy decides from a request head alone, before anything is
// forwarded: which heads are refused (and with what status), and which fields
// belong to the client's hop and never reach the origin. No I/O, so the
// request reader's fuzz target runs exactly these decisions.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "proxy/decide.h"

namespace vantrel::proxy {

// A request head larger than this, or with more fields, is answered 431:
// far above what browsers send (cookies included), far below what would let
// one client make the proxy hold hundreds of thousands of tiny fields.
inline constexpr std::uint32_t kMaxRequestHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxRequestHeaderFields = 200;

// A response head from upstream beyond these fails the forward.
inline constexpr std::uint32_t kMaxResponseHeaderBytes = 256 * 1024;
inline constexpr std::size_t kMaxResponseHeaderFields = 1000;

// 0 when the head may go on; else the status to answer before closing the
// connection:
// - 431 past kMaxRequestHeaderFields;
// - a Transfer-Encoding other than one line holding exactly "chunked" on
//   HTTP/1.1 without a Content-Length: 501 for a coding we do not implement,
//   400 for the rest (any Transfer-Encoding on HTTP/1.0: its sender cannot
//   frame by chunks);
// - TRACE with a body: 400 (a TRACE carries none).
int RequestHeadRefusal(const boost::beast::http::request_header<>& h);

// Whether an absolute request URL names a port we can connect to (none
// written, or ParsePort's digits).
bool TargetPortValid(const TargetURL& url);

// Removes from a request's fields what belongs to the client's hop: the
// hop-by-hop fields (Connection, Keep-Alive, TE, Trailer, Upgrade,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization) and every field
// that Connection names. Host, Content-Length and Transfer-Encoding stay even
// when named: the body goes on framed as it came. For an upgrade
// (Connection names "upgrade" and Upgrade is present) Connection and Upgrade
// stay. Returns whether the request is such an upgrade.
bool StripHopFields(boost::beast::http::fields& f);

}  // namespace vantrel::proxy
