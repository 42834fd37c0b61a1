// Turning a recorded request into the request a replay sends.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/handlers.h"
#include "core/http_text.h"

namespace vantrel::api {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!IsTokenChar(c)) return false;
  return true;
}

}  // namespace

Result<ReplayRequest> BuildReplayRequest(const capture::CaptureRecord& record) {
  auto parsed = boost::urls::parse_uri_reference(record.url);
  if (!parsed)
    return Fail("invalid URL: parse \"" + record.url + "\": " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (!u.has_scheme()) u.set_scheme(record.tls ? "https" : "http");

  // An empty method means GET, as an ordinary client treats it.
  std::string method = record.method.empty() ? "GET" : record.method;
  if (!ValidMethod(method)) return Fail("net/http: invalid method \"" + method + "\"");

  ReplayRequest out;
  out.method = std::move(method);
  out.url = std::string(u.buffer());
  out.host = std::string(u.encoded_host_and_port());
  out.body = record.request_body;
  for (const auto& [name, value] : record.request_headers) {
    // Names are compared as recorded (canonical form), with case.
    if (name == "Host" || name == "Proxy-Connection" || name == "Proxy-Authorization") continue;
    out.headers.emplace_back(CanonicalHeaderKey(name), value);
  }
  return out;
}

}  // namespace vantrel::api
