/*
 * Serves HTTP/1.1 on a listening socket handed in by the caller, passing each parsed request to an
 * api::Handler and writing its Response back. Serve adopts the descriptor into an acceptor and
 * starts one accept thread, which starts one thread per connection. The shared mutex guards the
 * closed flag, the set of open connection descriptors and the thread list. Close sets the flag and
 * shuts every socket down to wake the blocked calls, then joins the accept thread before the
 * connection threads.
 */
#include "app/interim_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace vantrel::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
const logger::Logger kLog("main");
}

// Held through shared_ptr so the accept thread's copy keeps it alive; connection threads capture a
// raw this and depend on Close, which the destructor calls, joining them first.
struct InterimServer::Impl {
  api::Handler handler;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::mutex mu;
  bool closed = false;
  // Descriptors of connections still being served, so Close can shut them down; each Serve removes
  // its own when it ends.
  std::set<int> conn_fds;
  std::vector<std::thread> conns;

  void Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor->accept(sock, ec);
      std::lock_guard lock(mu);
      // Checked under the same lock that Close sets it under, so no connection thread is added
      // once Close has begun, and the socket just accepted is dropped.
      if (closed) return;
      // A failed accept is retried rather than ending the loop.
      if (ec) continue;
      // A client that stops sending must not hold its thread for ever.
      timeval tv{30, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      conn_fds.insert(sock.native_handle());
      conns.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> in;
      boost::system::error_code ec;
      // Ends the connection on a read error, on the 30 s receive timeout, or when the peer closes
      // or Close shuts the socket down.
      http::read(sock, buf, in, ec);
      if (ec) break;
      api::Request req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      // Example: target /api/x?a=1 gives path /api/x and raw_query a=1; without a '?' the whole
      // target is the path.
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
      for (const auto& f : in) req.headers.emplace_back(f.name_string(), f.value());
      req.body = std::move(in.body());
      api::Response res;
      handler(req, res);
      // A handler that set neither a status nor a body is treated as having no route.
      if (res.status == 0 && res.body.empty()) res.Data(404, "text/plain", "404 page not found");

      http::response<http::string_body> out{static_cast<http::status>(res.EffectiveStatus()),
                                            in.version()};
      bool has_length = false;
      for (const auto& [name, value] : res.headers) {
        // Names compare case-insensitively; a Content-Length the handler set is kept, otherwise
        // the body size is used, which for HEAD reports the size of the omitted body.
        if (boost::beast::iequals(name, "Content-Length")) has_length = true;
        out.insert(name, value);
      }
      if (!has_length) out.content_length(res.body.size());
      if (req.method != "HEAD") out.body() = std::move(res.body);
      // The connection stays open only as long as the client asked for it.
      out.keep_alive(in.keep_alive());
      http::write(sock, out, ec);
      if (ec || !in.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(mu);
    conn_fds.erase(sock.native_handle());
  }
};

InterimServer::InterimServer(api::Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
}

InterimServer::~InterimServer() { Close(); }

Status InterimServer::Serve(int listening_fd) {
  boost::system::error_code ec;
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  impl_->acceptor->assign(tcp::v4(), listening_fd, ec);
  if (ec) return Fail("serve: " + ec.message());
  impl_->accept_thread = std::thread([impl = impl_] { impl->Accept(); });
  return Ok();
}

void InterimServer::Close() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // shutdown wakes the blocked accept and reads without racing their sockets' owners.
    if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the thread list is taken, so the list can no longer grow.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  // Joined outside the lock, because each Serve takes the lock at its end to erase its descriptor.
  for (auto& t : conns) t.join();
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  }
}

}  // namespace vantrel::app
