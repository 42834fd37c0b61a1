#pragma once
// The streamable HTTP transport, as a pure function from one HTTP request to
// one complete answer, so it can be mounted on any server (start-up adapts it
// to the control API's /mcp route) and tested without sockets.
//
// POST carries one JSON-RPC message. A request is answered 200 with a
// text/event-stream body of one "message" event; notifications and responses
// get 202. Sessions: an initialize request without Mcp-Session-Id opens one
// (its id comes back in Mcp-Session-Id); every other message must name an open
// session; DELETE ends it. GET is 405: this server never sends unasked.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/tools.h"

namespace vantrel::mcp {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;
  HeaderPairs headers;  // names in any case
  std::string body;

  // First value, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  HeaderPairs headers;
  std::string body;
};

struct HTTPOptions {
  // Open sessions kept at most; an initialize beyond it ends the one idle longest.
  std::size_t max_sessions = 1024;
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady_clock
  std::function<std::string()> new_id;                          // default: NewID
};

class HTTPHandler {
 public:
  HTTPHandler(std::shared_ptr<Server> server, HTTPOptions options = {});

  // Safe to call from many threads at once; tool calls run concurrently.
  HTTPResponse Serve(const HTTPRequest& req);

  std::size_t SessionCount() const;

 private:
  HTTPResponse Post(const HTTPRequest& req);
  HTTPResponse Delete(const HTTPRequest& req);
  std::string OpenSession();
  bool TouchSession(const std::string& id);

  std::shared_ptr<Server> server_;
  HTTPOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> sessions_;
};

// The handler over a protocol server with every tool acting on deps.
std::shared_ptr<HTTPHandler> NewHTTPHandler(const Deps& deps, HTTPOptions options = {});

}  // namespace vantrel::mcp
