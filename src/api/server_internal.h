#pragma once
// Between the HTTP server and routes that take the connection over. Only the
// server and the WebSocket hub include this (it brings in Beast).

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vantrel::api {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

class Upgrade {
 public:
  virtual ~Upgrade() = default;
  // Runs on the connection's strand with the connection's stream, the bytes
  // read past the request, the request itself and the peer's "ip:port".
  // Returns when the connection is finished.
  virtual boost::asio::awaitable<void> Run(boost::beast::tcp_stream stream,
                                           boost::beast::flat_buffer buffer, BeastRequest req,
                                           std::string remote) = 0;
};

}  // namespace vantrel::api
