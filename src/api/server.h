#pragma once
// The HTTP server that carries the control API: one coroutine per connection,
// keep-alive, a 10 MiB body limit (413 beyond), time limits on reading a
// request. Handlers run on a pool of their own so that a slow one (a replay, a
// file write, an external command) never holds an I/O thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "api/http.h"
#include "core/error.h"

namespace vantrel {
class Runtime;
}

namespace vantrel::api {

struct HTTPServerOptions {
  std::size_t body_limit = 10 * 1024 * 1024;
  // From the first byte of a request to the end of its header (and body).
  std::chrono::milliseconds read_timeout{30000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // Threads that run handlers.
  int handler_threads = 16;
};

class HTTPServer {
 public:
  struct Impl;
  HTTPServer(Runtime& runtime, std::shared_ptr<Router> router, HTTPServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds host:port (IPv4 or IPv6 literal, port 0 = any free port) and starts
  // serving. Returns the bound port.
  Result<int> Listen(const std::string& host, int port);
  // Serves on a socket that is already bound and listening (start-up binds
  // the API port itself); the server takes ownership of the descriptor.
  Status Serve(int listening_fd);
  // The bound port, 0 before Listen/Serve.
  int Port() const;
  // Stops accepting, closes every open connection (WebSockets included) and
  // waits for running handlers to finish. Idempotent.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::api
