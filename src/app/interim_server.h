#pragma once
// A small blocking HTTP/1.1 server for the UI pages, used while the control
// API's own server is not part of the build. One thread per connection.

#include <memory>

#include "api/http.h"
#include "core/error.h"

namespace vantrel::app {

class InterimServer {
 public:
  explicit InterimServer(api::Handler handler);
  ~InterimServer();
  InterimServer(const InterimServer&) = delete;
  InterimServer& operator=(const InterimServer&) = delete;

  // Serves on a listening socket; takes ownership of it.
  Status Serve(int listening_fd);
  // Stops accepting and closes every connection. Idempotent.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::app
