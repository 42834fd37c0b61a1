#pragma once
// The HTTP server that carries the control API: one coroutine per connection,
// keep-alive, a 10 MiB body limit (413 beyond), time limits on reading a
// request. Handlers run on a pool of their own so that a slow one (a replay, a
// file write, an external command) never holds an I/O thread.
//
// The port is open to the network (phones download the CA from it), so what
// another machine can cost is bounded: access is decided as soon as a
// request's header is in, before any body is read; a silent connection is
// dropped after idle_timeout, a started request must arrive within
// read_timeout; and the connections open at once are capped.

#include <chrono>
#include <cstddef>
#include <functional>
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
  // From the first byte of a request to the end of its header, and again for
  // its body.
  std::chrono::milliseconds read_timeout{30000};
  // A new or kept-alive connection waiting for the first byte of a request.
  std::chrono::milliseconds idle_timeout{120000};
  // Threads that run handlers.
  int handler_threads = 16;
  // Connections open at once: in all; from other machines together; from any
  // one other machine. Local clients (the UI, scripts, MCP) share the first
  // figure only, so a crowd on the network cannot lock the UI out.
  std::size_t max_connections = 512;
  std::size_t max_remote_connections = 64;
  std::size_t max_connections_per_remote = 8;
  // Which peer addresses are this machine; null: the loopback addresses.
  // Tests put 127.0.0.2 on "the network" with it.
  std::function<bool(const std::string& ip)> is_local_peer;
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
  // Whether the accept loop runs: false before Listen/Serve, after Close, and
  // when the loop died (that is logged as an error).
  bool Accepting() const;
  // Stops accepting, closes every open connection (WebSockets included) and
  // waits for running handlers to finish. Idempotent.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::api
