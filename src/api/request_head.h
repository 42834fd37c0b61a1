#pragma once
// The control API's request path up to the router, without sockets: the
// parser's limits, the plain Request built from what was parsed, and the
// decision, taken as soon as the header is in, whether the body may be read
// at all. The server runs these on every request; the fuzz target runs them
// on arbitrary bytes. Internal to the server (it brings in Beast).

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http.h"
#include "api/server_internal.h"

namespace vantrel::api {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Header fields a request may carry: the UI and scripts send a dozen.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The peer as the access rules see it.
struct Peer {
  std::string addr;  // "ip:port" ("[v6]:port"), IPv4-mapped addresses as IPv4
  bool loopback = false;
};

// Sets the header and body limits on a new parser.
void ConfigureParser(RequestParser& parser, std::size_t body_limit);

// Fills the plain request from the parsed one (the body as parsed so far).
void BuildRequest(const BeastRequest& in, const Peer& peer, Request& out);

// Whether the body of a request whose header is `head` may be read. Requests
// that the access rules refuse, and any request with a body from another
// machine (which may only download the CA), are answered from the header
// alone and the connection is closed: a peer on the network cannot make the
// API buffer a body.
bool MayReadBody(const Request& head, bool has_body);

// Whether the parsed header announces a body (a length above 0, or chunked).
bool HasBody(const RequestParser& parser);

}  // namespace vantrel::api
