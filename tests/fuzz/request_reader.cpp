// The proxy's request reader as a client drives it: Beast's request parser
// with the proxy's header limit, fed in two pieces (where the first byte
// says), then the head checks the proxy applies before anything is forwarded
// (field cap, Transfer-Encoding, TRACE with a body), the target as the proxy
// reads it (CONNECT host and port, absolute URL, or origin form made absolute
// as inside an interception), the hop-by-hop removal, and the body read
// through a fixed buffer as the upstream exchange pulls it.
//
// Besides not crashing, these must hold for every input the checks let through:
// - a Transfer-Encoding is exactly one "chunked" on HTTP/1.1, with no Content-Length;
// - a port that reaches a dial is 1 to 65535, as written;
// - after the hop-by-hop removal no hop field is left (Connection and
//   Upgrade only for an upgrade), and Host and the framing fields are as before;
// - a split URL written back out splits the same way again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/port.h"
#include "core/strings.h"
#include "proxy/decide.h"
#include "proxy/request_check.h"

using namespace vantrel;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::size_t Count(const http::fields& f, http::field name) {
  std::size_t n = 0;
  for (const auto& field : f)
    if (field.name() == name) ++n;
  return n;
}

bool OnlyChunked(std::string_view value) {
  int tokens = 0;
  bool chunked = false;
  for (auto t : http::token_list{value}) {
    ++tokens;
    chunked = boost::beast::iequals(t, "chunked");
  }
  return tokens == 1 && chunked;
}

void CheckTarget(std::string_view target, bool connect) {
  if (connect) {
    std::string host, port;
    if (!SplitHostPort(target, host, port)) port = "80";
    if (auto p = ParsePort(port); p && (*p == 0 || std::to_string(*p).size() > port.size()))
      std::abort();
    return;
  }
  std::optional<proxy::TargetURL> url;
  if (!target.empty() && target.front() == '/')
    url = proxy::SplitAbsoluteURL("https://intercepted.example:443" + std::string(target));
  else
    url = proxy::SplitAbsoluteURL(target);
  if (!url) return;
  if (proxy::TargetPortValid(*url)) {
    // The port dialled is the one written (or the scheme's).
    auto port = url->EffectivePort();
    if (!url->port.empty() && (port == 0 || ParsePort(url->port) != port)) std::abort();
  }
  (void)url->OriginTarget();
  auto again = proxy::SplitAbsoluteURL(url->Text());
  if (!again || again->Text() != url->Text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::request_parser<http::buffer_body> p;
  p.header_limit(proxy::kMaxRequestHeaderBytes);
  p.body_limit(boost::none);
  p.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  // Two arrivals: the parser must take a head cut anywhere.
  for (std::size_t end : {std::min(split - 1, in.size()), in.size()}) {
    while (!p.is_header_done() && used < end) {
      auto n = p.put(asio::buffer(in.data() + used, end - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
    if (ec) return 0;
  }
  if (!p.is_header_done()) return 0;

  auto& req = p.get();
  if (proxy::RequestHeadRefusal(req) != 0) return 0;
  if (Count(req, http::field::transfer_encoding) > 0) {
    if (req.version() < 11 || Count(req, http::field::transfer_encoding) != 1 ||
        !OnlyChunked(req[http::field::transfer_encoding]) ||
        Count(req, http::field::content_length) != 0)
      std::abort();
  }
  CheckTarget(req.target(), req.method() == http::verb::connect);

  http::fields fields = req;
  const auto hosts = Count(fields, http::field::host);
  const auto lengths = Count(fields, http::field::content_length);
  const auto codings = Count(fields, http::field::transfer_encoding);
  const bool upgrade = proxy::StripHopFields(fields);
  for (auto f : {http::field::keep_alive, http::field::te, http::field::trailer,
                 http::field::proxy_connection, http::field::proxy_authorization,
                 http::field::proxy_authenticate})
    if (Count(fields, f)) std::abort();
  if (!upgrade && (Count(fields, http::field::connection) || Count(fields, http::field::upgrade)))
    std::abort();
  if (Count(fields, http::field::host) != hosts ||
      Count(fields, http::field::content_length) != lengths ||
      Count(fields, http::field::transfer_encoding) != codings)
    std::abort();

  // The body, pulled piece by piece through a small buffer.
  char buf[512];
  while (!p.is_done() && used < in.size()) {
    auto& body = p.get().body();
    body.data = buf;
    body.size = sizeof buf;
    body.more = true;
    auto n = p.put(asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec || (n == 0 && body.size == sizeof buf)) break;
  }
  return 0;
}
