/*
 * Serves the control API over HTTP/1.x with Boost.Beast. An accept coroutine on its own strand
 * admits each connection under total and per-remote caps, then starts a Session coroutine on a
 * fresh strand. Serve parses requests on that strand and runs router and stream handlers on a
 * separate thread pool (OnPool). It writes plain answers itself, hands streamed answers to a
 * StreamWriter that blocks the pool thread per write, and gives upgraded connections to their
 * upgrade object. The closed flag, the conns table and the admission counters are shared across
 * threads. Close relies on sessions registering in conns under conns_mu after checking closed.
 */
#include "api/server.h"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/request_head.h"
#include "api/server_internal.h"
#include "asio/runtime.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace vantrel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const logger::Logger kLog("api");

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

bool IsLoopback(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

// Headers are inserted, not set, so repeated names stay repeated. A default text content type is
// added only when there is a body and none was given. prepare_payload fills in Content-Length from
// the body.
bhttp::response<bhttp::string_body> ToBeast(const Response& res, unsigned version,
                                            bool keep_alive) {
  bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(res.EffectiveStatus()),
                                        version};
  for (const auto& [k, v] : res.headers) r.insert(k, v);
  if (!res.body.empty() && r.find(bhttp::field::content_type) == r.end())
    r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body() = res.body;
  r.keep_alive(keep_alive);
  r.prepare_payload();
  return r;
}

}  // namespace

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  // A handler_threads of zero or less falls back to four pool threads. The acceptor gets its own
  // strand so Close can post its shutdown onto it.
  Impl(Runtime& rt, std::shared_ptr<Router> r, HTTPServerOptions o)
      : runtime(rt), router(std::move(r)), options(o),
        pool(static_cast<std::size_t>(o.handler_threads > 0 ? o.handler_threads : 4)),
        acceptor(asio::make_strand(rt.io())) {}

  Runtime& runtime;
  std::shared_ptr<Router> router;
  HTTPServerOptions options;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  // These three are read from other threads through Port, Accepting and Close, hence atomic.
  std::atomic<int> port{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> accepting{false};

  // Connections open now, for the caps.
  std::mutex admit_mu;
  // All three counters change only under admit_mu: raised in Admit and lowered in ~Slot.
  std::size_t open_total = 0;
  std::size_t open_remote = 0;
  // Open count per non-local IP. An entry is erased when it drops to zero, so only IPs that hold a
  // slot keep entries.
  std::unordered_map<std::string, std::size_t> open_per_remote;

  // Holds a connection's place under the caps until the connection ends.
  struct Slot {
    // Owning the Impl keeps the counters reachable even if the HTTPServer is destroyed while
    // connections still run.
    std::shared_ptr<Impl> impl;
    std::string remote_ip;  // empty for loopback peers
    // Undoes exactly what Admit counted. Local peers carry an empty remote_ip and were counted
    // only in open_total.
    ~Slot() {
      std::lock_guard lock(impl->admit_mu);
      --impl->open_total;
      if (remote_ip.empty()) return;
      --impl->open_remote;
      if (auto it = impl->open_per_remote.find(remote_ip); it != impl->open_per_remote.end())
        if (--it->second == 0) impl->open_per_remote.erase(it);
    }
  };

  bool Local(const tcp::endpoint& peer) const {
    if (!options.is_local_peer) return IsLoopback(peer);
    auto addr = peer.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return options.is_local_peer(addr.to_string());
  }

  // Returns null to refuse. The total cap applies to every peer; the remote caps apply only to
  // non-local ones. For example, with max_connections_per_remote 2 and two connections already
  // open from one IP, a third is refused and no counter changes.
  std::unique_ptr<Slot> Admit(const tcp::endpoint& peer) {
    std::string ip;
    if (!Local(peer)) {
      auto addr = peer.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      ip = addr.to_string();
    }
    std::lock_guard lock(admit_mu);
    if (open_total >= options.max_connections) return nullptr;
    if (!ip.empty()) {
      if (open_remote >= options.max_remote_connections) return nullptr;
      auto& mine = open_per_remote[ip];
      if (mine >= options.max_connections_per_remote) return nullptr;
      ++mine;
      ++open_remote;
    }
    ++open_total;
    auto slot = std::make_unique<Slot>();
    slot->impl = shared_from_this();
    slot->remote_ip = std::move(ip);
    return slot;
  }

  // Open plain-HTTP connections, so Close can end them. Upgraded connections
  // leave this table: their owner (the WebSocket hub) closes them.
  std::mutex conns_mu;
  std::uint64_t next_conn = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> conns;

  void StartAccepting() {
    accepting = true;
    asio::co_spawn(acceptor.get_executor(), Accept(shared_from_this()),
                   [self = shared_from_this()](std::exception_ptr e) {
                     self->accepting = false;
                     if (!e) return;
                     // Nothing else would notice: the port stays bound and silent.
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       kLog.Errorf("api accept loop ended err={}", ex.what());
                     } catch (...) {
                       kLog.Errorf("api accept loop ended err={}", "unknown");
                     }
                   });
  }

  // Each accepted socket gets its own strand, so connections never serialize on the acceptor's
  // strand.
  static awaitable<void> Accept(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await self->acceptor.async_accept(
          asio::make_strand(self->runtime.io()), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // Closing the acceptor is the normal way out. It ends this loop and, through
        // StartAccepting's handler, clears accepting.
        if (self->closed || ec == asio::error::operation_aborted || !self->acceptor.is_open())
          co_return;
        // Out of descriptors and similar: keep serving the connections we have.
        kLog.Warnf("api accept error err={}", ec.message());
        // A 50 ms pause between failed accepts keeps a persistent error such as running out of
        // descriptors from spinning the strand.
        asio::steady_timer t(self->acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      tcp::endpoint peer = sock.remote_endpoint(ec);
      if (ec) continue;  // gone already
      // A refused peer is simply closed with no HTTP answer.
      auto slot = self->Admit(peer);
      if (!slot) {
        kLog.Debugf("api connection refused: too many connections remote={}", PeerText(peer));
        sock.close(ec);
        continue;
      }
      auto ex = sock.get_executor();
      // The Slot moves into the session, so this connection's place under the caps is held until
      // the session coroutine finishes.
      asio::co_spawn(ex, Session(self, std::move(sock), peer, std::move(slot)), asio::detached);
    }
  }

  // Runs fn on the handler pool and comes back to the connection's strand.
  template <class Fn>
  awaitable<void> OnPool(Fn fn) {
    // fn runs on a pool thread, so handlers may block without stalling the I/O threads. Capturing
    // by reference is sound because the awaiting coroutine stays suspended until fn returns, and
    // callers catch their own exceptions inside fn.
    co_await asio::co_spawn(
        pool,
        [&]() -> awaitable<void> {
          fn();
          co_return;
        },
        use_awaitable);
  }

  static awaitable<void> Session(std::shared_ptr<Impl> self, tcp::socket sock, tcp::endpoint peer,
                                 std::unique_ptr<Slot> slot) {
    boost::system::error_code ec;
    // Streamed answers go out as several small writes (header, chunks, last
    // chunk); without this each one after the first waits for the client's
    // delayed ACK, about 40 ms.
    sock.set_option(tcp::no_delay(true), ec);
    // The stream is shared so a StreamWriter and this session can both use it. The close closure
    // holds only a weak_ptr, so registering does not keep a finished connection alive.
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto strand = stream->get_executor();

    std::uint64_t id;
    {
      std::lock_guard lock(self->conns_mu);
      // Close sets closed before taking conns_mu. Checking it under the lock means a session
      // either registers in time for Close to shut it down, or sees the flag and leaves.
      if (self->closed) co_return;
      id = self->next_conn++;
      std::weak_ptr<beast::tcp_stream> weak = stream;
      // The closure posts to the connection's strand because its socket may only be touched there.
      // Shutdown plus cancel aborts any pending read or write on the connection.
      self->conns[id] = [weak, strand] {
        asio::post(strand, [weak] {
          auto s = weak.lock();
          if (!s) return;
          boost::system::error_code ignored;
          s->socket().shutdown(tcp::socket::shutdown_both, ignored);
          s->cancel();
        });
      };
    }
    // Called by Serve when the connection upgrades and again here at the end; erasing an id
    // already gone does nothing.
    auto unregister = [&] {
      std::lock_guard lock(self->conns_mu);
      self->conns.erase(id);
    };

    try {
      // Named, not a temporary inside co_await (g++ 12 can destroy those twice).
      const Peer who{PeerText(peer), self->Local(peer)};
      co_await self->Serve(stream, who, unregister);
    } catch (const std::exception& e) {
      kLog.Debugf("api connection error err={}", e.what());
    }
    unregister();
    if (stream->socket().is_open()) {
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->close();
    }
  }

  // For HEAD only the header goes out, still carrying the Content-Length that prepare_payload set
  // from the body. The write shares read_timeout as its deadline.
  awaitable<void> WriteResponse(beast::tcp_stream& stream, const Response& res,
                                unsigned version, bool keep_alive, bool head) {
    auto r = ToBeast(res, version, keep_alive);
    stream.expires_after(options.read_timeout);
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr(r);
      co_await bhttp::async_write_header(stream, sr, use_awaitable);
    } else {
      co_await bhttp::async_write(stream, r, use_awaitable);
    }
  }

  // Always HTTP/1.1 with keep-alive off. Write errors are swallowed because every caller ends the
  // connection right after.
  awaitable<void> WriteSimple(beast::tcp_stream& stream, int status, std::string_view text) {
    Response res;
    res.Data(status, "text/plain; charset=utf-8", std::string(text));
    boost::system::error_code ec;
    auto r = ToBeast(res, 11, false);
    stream.expires_after(options.read_timeout);
    co_await bhttp::async_write(stream, r, asio::redirect_error(use_awaitable, ec));
  }

  awaitable<void> Serve(std::shared_ptr<beast::tcp_stream> stream_ptr, const Peer& peer,
                        const std::function<void()>& unregister);
};

namespace {

// Streams an answer from a handler thread: each call runs its write on the
// connection's strand and waits for it. Once the server is closing, a write
// that does not finish within a short grace returns false (the I/O threads
// may be gone, and nothing would ever complete it), so the handler ends and
// shutdown does not wait on it for good. The write itself owns what it uses.
class StreamWriter final : public ResponseWriter {
 public:
  // base_ is kept by reference, so the Response passed in must outlive the writer. In Serve it is
  // the local `res`.
  StreamWriter(std::shared_ptr<beast::tcp_stream> stream, const Response& base, unsigned version,
               bool keep_alive, bool head, std::chrono::milliseconds write_timeout,
               const std::atomic<bool>& server_closed)
      : stream_(std::move(stream)), base_(base), version_(version), keep_alive_(keep_alive),
        head_(head), write_timeout_(write_timeout), server_closed_(server_closed) {}

  // Only the first call writes; later calls just report whether the writer is still open. Each
  // header name the handler passes removes every base header of that name first, so a handler
  // Content-Type replaces the base one, while several handler values for one name are all kept.
  bool WriteHeader(int status, const HeaderList& headers) override {
    if (header_sent_) return !closed_;
    header_sent_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(status), version_);
    Response merged = base_;
    for (const auto& [k, v] : headers) merged.DelHeader(k);
    for (const auto& [k, v] : headers) merged.AddHeader(k, v);
    for (const auto& [k, v] : merged.headers) res->insert(k, v);
    res->keep_alive(keep_alive_);
    // 1xx, 204 and 304 answers never carry a body, so no chunked framing either.
    no_body_ = status < 200 || status == 204 || status == 304;
    if (!head_ && !no_body_) res->chunked(true);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
    return Run([res, sr](beast::tcp_stream& s) -> awaitable<void> {
      co_await bhttp::async_write_header(s, *sr, use_awaitable);
    });
  }

  // Writing data before any header sends an implicit 200. Empty data is skipped because a
  // zero-length chunk would read as the end of the body.
  bool Write(std::string_view data) override {
    if (!header_sent_ && !WriteHeader(200, {})) return false;
    if (closed_) return false;
    if (head_ || no_body_ || data.empty()) return true;
    // The data is copied because the caller's view may be gone by the time the queued write runs,
    // in particular after Run has given up waiting.
    auto copy = std::make_shared<std::string>(data);
    return Run([copy](beast::tcp_stream& s) -> awaitable<void> {
      co_await asio::async_write(s, bhttp::make_chunk(asio::buffer(*copy)), use_awaitable);
    });
  }

  bool Closed() const override { return closed_; }

  bool header_sent() const { return header_sent_; }
  // True only when the header went out with chunked framing. Serve uses it to decide whether a
  // last chunk is owed.
  bool chunked() const { return header_sent_ && !head_ && !no_body_; }

 private:
  static constexpr std::chrono::milliseconds kCloseGrace{1000};

  // Blocks the calling pool thread on a future and polls every 50 ms. It must not run on the
  // connection's strand, which would wait on work queued behind itself. The grace starts at the
  // first poll that sees the server closing. Errors from the write itself, such as its timeout,
  // surface through get() and close the writer.
  bool Run(std::function<awaitable<void>(beast::tcp_stream&)> op) {
    if (closed_ || server_closed_) {
      closed_ = true;
      return false;
    }
    try {
      auto done = asio::co_spawn(
          stream_->get_executor(),
          [s = stream_, op = std::move(op), t = write_timeout_]() -> awaitable<void> {
            // Each write gets its own deadline, then the timer is cleared so pauses between a
            // handler's writes never time the connection out.
            s->expires_after(t);
            co_await op(*s);
            s->expires_never();
          },
          asio::use_future);
      auto closing_since = std::chrono::steady_clock::time_point::max();
      while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (!server_closed_) continue;
        auto now = std::chrono::steady_clock::now();
        if (closing_since == std::chrono::steady_clock::time_point::max()) closing_since = now;
        if (now - closing_since >= kCloseGrace) {
          closed_ = true;
          return false;
        }
      }
      done.get();
      return true;
    } catch (const std::exception&) {
      closed_ = true;
      return false;
    }
  }

  std::shared_ptr<beast::tcp_stream> stream_;
  const Response& base_;
  unsigned version_;
  bool keep_alive_;
  bool head_;
  std::chrono::milliseconds write_timeout_;
  const std::atomic<bool>& server_closed_;
  bool header_sent_ = false;
  bool no_body_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

awaitable<void> HTTPServer::Impl::Serve(std::shared_ptr<beast::tcp_stream> stream_ptr,
                                        const Peer& peer, const std::function<void()>& unregister) {
  beast::tcp_stream& stream = *stream_ptr;
  beast::flat_buffer buffer;
  for (;;) {
    // Checked before each request, so after Close a keep-alive connection serves no further
    // requests.
    if (closed) co_return;
    RequestParser parser;
    ConfigureParser(parser, options.body_limit);
    boost::system::error_code ec;

    // A connection may wait idle_timeout for a request to start; once its
    // first byte is in, the whole header must follow within read_timeout.
    if (buffer.size() == 0) {
      // Waiting for a request's first byte uses idle_timeout. Leftover pipelined bytes in the
      // buffer skip this wait.
      stream.expires_after(options.idle_timeout);
      std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                      asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;  // closed, reset, idle too long
      buffer.commit(n);
    }
    stream.expires_after(options.read_timeout);
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
    // These are ordinary ends of a connection: peer gone, timeout or cancellation. None of them
    // gets an answer.
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof)
      co_return;
    if (ec == bhttp::error::body_limit) {  // a declared length over the limit
      co_await WriteSimple(stream, 413, "413 Request Entity Too Large");
      co_return;
    }
    if (ec == bhttp::error::header_limit) {
      co_await WriteSimple(stream, 431, "431 Request Header Fields Too Large");
      co_return;
    }
    if (ec) {
      co_await WriteSimple(stream, 400, "400 Bad Request");
      co_return;
    }

    // Access is decided from the header: what may not be served, and any body
    // from another machine, is answered without reading the body, and the
    // connection ends (its unread body would be the next request).
    {
      // The router sees only the header here. Any stream or upgrade it sets is dropped, so only
      // status, headers and body go out, with keep-alive off.
      Request head;
      BuildRequest(parser.get(), peer, head);
      if (!MayReadBody(head, HasBody(parser))) {
        stream.expires_never();
        Response res;
        co_await OnPool([&] {
          try {
            router->ServeHTTP(head, res);
          } catch (...) {
            res = Response{};
            res.Status(500);
          }
        });
        res.stream = nullptr;
        res.upgrade = nullptr;
        try {
          co_await WriteResponse(stream, res, parser.get().version(), false,
                                 parser.get().method() == bhttp::verb::head);
        } catch (const std::exception&) {
        }
        co_return;
      }
    }

    // A declared length over the limit is refused before any 100 Continue, so the client is told
    // not to send the body.
    if (auto len = parser.content_length(); len && *len > options.body_limit) {
      co_await WriteSimple(stream, 413, "413 Request Entity Too Large");
      co_return;
    }
    if (EqualFold(std::string_view(parser.get()[bhttp::field::expect]), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      co_await bhttp::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    stream.expires_after(options.read_timeout);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      co_await WriteSimple(stream, 413, "413 Request Entity Too Large");
      co_return;
    }
    if (ec) co_return;
    stream.expires_never();

    // release moves the parsed message out of the parser, which is rebuilt on the next iteration.
    BeastRequest breq = parser.release();
    Request req;
    BuildRequest(breq, peer, req);
    Response res;
    bool threw = false;
    co_await OnPool([&] {
      try {
        router->ServeHTTP(req, res);
      } catch (...) {
        threw = true;
      }
    });
    if (threw) {
      // Only reached when the router has no recovery layer.
      res = Response{};
      res.Status(500);
    }

    const bool head = breq.method() == bhttp::verb::head;
    // Once the server is closing, keep-alive is dropped, so the answer closes the connection.
    const bool keep_alive = breq.keep_alive() && !closed;
    const unsigned version = breq.version();

    // Unregistering first keeps Close from shutting down a socket the upgrade now owns. The buffer
    // goes along because it may already hold bytes the client sent after the request.
    if (res.upgrade) {
      unregister();
      auto upgrade = res.upgrade;
      co_await upgrade->Run(std::move(stream), std::move(buffer), std::move(breq),
                            req.remote_addr);
      co_return;
    }

    if (res.stream) {
      // The writer takes the server's closed flag so a handler blocked in a write can notice
      // shutdown.
      StreamWriter writer(stream_ptr, res, version, keep_alive, head, options.read_timeout,
                          closed);
      bool threw_stream = false;
      co_await OnPool([&] {
        try {
          res.stream(req, writer);
        } catch (const std::exception& e) {
          threw_stream = true;
          kLog.Errorf("panic recovered error={} method={} path={} client={} stack={}", e.what(),
                      req.method, req.path, req.client_ip, "");
        }
      });
      // A handler that wrote nothing gets `res` sent as an ordinary answer, turned into a 500 if
      // it threw.
      if (!writer.header_sent()) {
        Response plain = res;
        plain.stream = nullptr;
        if (threw_stream) plain.Status(500);
        co_await WriteResponse(stream, plain, version, keep_alive, head);
      } else if (writer.Closed() || threw_stream) {
        co_return;
      } else if (writer.chunked()) {
        stream.expires_after(options.read_timeout);
        co_await asio::async_write(stream, bhttp::make_chunk_last(), use_awaitable);
      }
      stream.expires_never();
      if (!keep_alive) co_return;
      continue;
    }

    co_await WriteResponse(stream, res, version, keep_alive, head);
    stream.expires_never();
    if (!keep_alive) co_return;
  }
}

HTTPServer::HTTPServer(Runtime& runtime, std::shared_ptr<Router> router,
                       HTTPServerOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(router), options)) {}

// join waits for pool threads still running handlers. Stream writes among them give up about a
// second after Close.
HTTPServer::~HTTPServer() {
  Close();
  impl_->pool.join();
}

// An empty host binds all IPv4 addresses, and port 0 lets the OS choose; the bound port is what
// gets returned. On any failure the acceptor is closed again so Listen can be retried.
Result<int> HTTPServer::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Fail("listen tcp " + host + ": invalid address");
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return Fail("listen tcp " + JoinHostPort(addr.to_string(), std::to_string(port)) + ": " +
                ec.message());
  }
  impl_->port = a.local_endpoint().port();
  impl_->StartAccepting();
  return impl_->port.load();
}

// Adopts an already-listening descriptor, taking its address family from getsockname. If the local
// endpoint cannot be read, Port reports 0.
Status HTTPServer::Serve(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail("serve: not a socket");
  boost::system::error_code ec;
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Fail("serve: " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  impl_->StartAccepting();
  return Ok();
}

int HTTPServer::Port() const { return impl_->port.load(); }

bool HTTPServer::Accepting() const { return impl_->accepting.load() && !impl_->closed.load(); }

// The exchange makes Close run once. The acceptor is closed on its strand, or directly if the I/O
// threads do not respond within 2 s. Then every registered plain connection gets its shutdown
// posted, and the table is cleared.
void HTTPServer::Close() {
  if (impl_->closed.exchange(true)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(impl_->acceptor.get_executor(), [impl = impl_, done] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    done->set_value();
  });
  // The I/O threads may already be gone at shutdown.
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  }
  std::lock_guard lock(impl_->conns_mu);
  for (auto& [id, close] : impl_->conns) close();
  impl_->conns.clear();
}

}  // namespace vantrel::api
