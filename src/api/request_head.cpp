/*
 * Turns a parsed Beast header into the plain Request and decides, from the header alone, whether
 * the body may be read. ConfigureParser sets the limits on a new parser before any bytes are read.
 * MayReadBody applies the same AccessAllowed rules as the access middleware.
 */
#include "api/request_head.h"

#include <boost/url/parse.hpp>

#include "api/access.h"
#include "core/strings.h"

namespace vantrel::api {

namespace bhttp = boost::beast::http;

void ConfigureParser(RequestParser& parser, std::size_t body_limit) {
  parser.body_limit(body_limit);
  parser.header_limit(kMaxHeaderBytes);
}

void BuildRequest(const BeastRequest& in, const Peer& peer, Request& out) {
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  auto parsed = boost::urls::parse_origin_form(in.target());
  if (!parsed) {
    // "*" (OPTIONS *) and absolute forms are not routes; answer them like unknown paths.
    out.path = out.target;
  } else {
    out.path = std::string(parsed->path());
    if (parsed->has_query()) out.raw_query = std::string(parsed->encoded_query());
    for (auto p : parsed->params()) out.query.emplace_back(p.key, p.value);
  }
  out.headers.clear();
  for (const auto& f : in) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = in.body();
  out.remote_addr = peer.addr;
  std::string port;
  // The port is discarded; only client_ip is kept.
  SplitHostPort(out.remote_addr, out.client_ip, port);
  out.loopback_peer = peer.loopback;
}

bool MayReadBody(const Request& head, bool has_body) {
  // A peer on another machine sending GET /api/v1/cert/ca.pem with no body passes both checks; the
  // same request from that peer with a body does not.
  if (!AccessAllowed(head)) return false;
  return head.loopback_peer || !has_body;
}

bool HasBody(const RequestParser& parser) {
  // A chunked body counts even without a length, while Content-Length 0 does not.
  if (parser.chunked()) return true;
  auto len = parser.content_length();
  return len && *len > 0;
}

}  // namespace vantrel::api
