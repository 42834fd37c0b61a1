// One client connection: plain proxy requests, CONNECT tunnels and
// intercepted TLS, each exchange passing the capture pipeline. Everything here
// runs on the connection's strand; blocking work hops to the worker pool.

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "cert/async.h"
#include "core/files.h"
#include "core/http_text.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/engine.h"
#include "proxy/pac.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// Every awaited operation built with this token yields a tuple whose first element is the error
// code, not an exception, so each call site checks ec itself and picks its own outcome (silent
// close, 400, 431, or a failure result).
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// 1 << 20 is 1,048,576 bytes; a request head larger than this makes ReadRequest answer 431 and
// close.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// 16 KiB: the size of each first read into buf_ and of each buffer in a splice direction.
constexpr std::size_t kReadChunk = 16 * 1024;

const logger::Logger kLog("proxy.server");

using Parser = http::request_parser<http::string_body>;

// The 500 body for a request whose target is not an absolute URL and that is not the PAC request.
constexpr std::string_view kNonProxyBody =
    "This is a proxy server. Does not respond to non-proxy requests.";

// kIdle only while waiting for the first bytes of a request, kSplice while relaying a tunnel,
// kBusy otherwise; RequestClose reads it to decide whether a connection may be closed at once.
enum ConnState : int { kIdle, kBusy, kSplice };

// A plain TCP connection as a raw two-way stream (the upstream end of a tunnel).
class SocketRaw final : public net::RawStream {
 public:
  explicit SocketRaw(tcp::socket s) : s_(std::move(s)) {}
  // Nothing is read ahead on a plain socket, so Splice has no early upstream bytes to send before
  // relaying.
  std::string TakeBuffered() override { return {}; }
  awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf, n), kTok);
    // End of stream becomes a zero-byte read, which ends the upstream-to-client loop in Splice;
    // any other error becomes a failure.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Fail(ec.message());
    co_return got;
  }
  awaitable<Status> Write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), kTok);
    if (ec) co_return Fail(ec.message());
    co_return Ok();
  }
  awaitable<void> CloseWrite() override {
    beast::error_code ec;
    // A half-close: the origin sees the end of the client's data while its replies can still be
    // read. The error is discarded.
    s_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void Close() override {
    beast::error_code ec;
    // The error is discarded, so closing an already closed socket changes nothing.
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

// Matches a token in a comma-separated header value, trimmed and case-insensitive: "keep-alive,
// Upgrade" contains "upgrade".
bool HasToken(std::string_view list, std::string_view token) {
  for (auto& part : Split(list, ',')) {
    if (EqualFold(TrimSpace(part), token)) return true;
  }
  return false;
}

// The category is taken once from any beast HTTP error. Codes that only mean the stream ended or
// the parser wants more input are excluded, so a client leaving mid-request is closed silently
// while malformed syntax gets a 400.
bool IsParseError(const beast::error_code& ec) {
  static const auto& cat = http::make_error_code(http::error::bad_target).category();
  return ec.category() == cat && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

// Names the proxy frames itself or that belong to one hop only.
bool IsHopHeader(std::string_view name, bool upgrade) {
  // During an upgrade, Connection and Upgrade are passed on so the 101 answer still names the new
  // protocol; otherwise they are dropped.
  if (!upgrade && (EqualFold(name, "Connection") || EqualFold(name, "Upgrade"))) return true;
  // Always dropped: SerializeHead writes its own framing and connection fields.
  return EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Te") ||
         EqualFold(name, "Trailer");
}

// kLength writes a Content-Length of the given length and kChunked writes chunked encoding;
// kNoBody and kUntilClose write no framing field of their own.
enum class Framing { kLength, kNoBody, kChunked, kUntilClose };

// The response head as the client gets it: status line, the headers minus
// hop-by-hop ones, and our own framing.
std::string SerializeHead(std::string_view status_line, const capture::Headers& headers,
                          Framing framing, std::size_t length, bool keep_alive,
                          bool upgrade = false, bool http10 = false) {
  std::string out;
  out.reserve(256 + headers.size() * 48);
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  for (const auto& [k, v] : headers) {
    if (IsHopHeader(k, upgrade)) continue;
    // Under kNoBody the upstream Content-Length is kept: HEAD and 304 answers carry it, and
    // StreamResponse uses kNoBody to pass the server's length on while copying the body bytes
    // unchanged.
    if (framing != Framing::kNoBody && EqualFold(k, "Content-Length")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  switch (framing) {
    case Framing::kLength:
      out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
      break;
    case Framing::kChunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
    default:
      break;
  }
  // HTTP/1.0 clients keep the connection only when told so.
  if (!upgrade && !keep_alive) out.append("Connection: close\r\n");
  // HTTP/1.1 clients keep the connection by default, so nothing is written for them when
  // keep_alive holds.
  if (!upgrade && keep_alive && http10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

// A complete response, head and body: PlainError(403, "no", true) gives the status line for 403, a
// text/plain type, Content-Length: 2, Connection: close, a blank line and "no".
std::string PlainError(int code, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n").append(body);
  return out;
}

bool IsEventStream(const net::ResponseHeader& h) {
  auto ct = h[http::field::content_type];
  // 17 is the length of "text/event-stream", so the prefix test also matches values with
  // parameters, such as "text/event-stream; charset=utf-8".
  return ct.size() >= 17 && EqualFold(ct.substr(0, 17), "text/event-stream");
}

// Statuses that never carry a body: 1xx, 204 and 304.
bool NoBodyStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

std::string StatusLine(int code, std::string_view reason) {
  std::string s = std::to_string(code);
  s.push_back(' ');
  // An empty reason from the server is replaced by the standard text: StatusLine(404, "") gives
  // "404 " followed by StatusText(404).
  s.append(reason.empty() ? StatusText(code) : reason);
  return s;
}

}  // namespace

// Owned by shared_ptrs: the one captured by the coroutine running Run, and short-lived ones from
// shared_from_this; the listener's table holds only a weak_ptr keyed by the raw pointer.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Engine> e, std::shared_ptr<Listener> l, tcp::socket s)
      : e_(std::move(e)), l_(std::move(l)), stream_(std::move(s)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      // A v4-mapped IPv6 peer is turned into its IPv4 address, so remote_ reads as a plain IPv4
      // host and port for access checks and records; when the endpoint cannot be read, remote_
      // stays empty.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = JoinHostPort(addr.to_string(), std::to_string(ep.port()));
    }
    // Disables Nagle's algorithm so small writes go out at once; a failure is ignored.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  // Leaving the table here, under the listener's lock, is what lets RetiredGone trust a raw
  // pointer it finds there.
  ~Conn() { l_->Remove(this); }

  awaitable<void> Run();

  // Stopping, or retired by an SSL change: end after the current exchange.
  // A connection that has not read its first request yet has decided
  // nothing under the old settings and is never retired: closing it would
  // fail its first request, which no client retries.
  bool Retired() const {
    // Example: the first request saw epoch 3 and the listener has since moved to 4, so the
    // connection is retired; while fresh_ holds, only stopping retires it.
    return l_->stopping || (!fresh_.load() && l_->epoch.load() != epoch_.load());
  }

  // Thread-safe: ends a retired connection now when it is idle or splicing
  // (or always with force); a busy one ends after its current exchange.
  void RequestClose(bool force) {
    // The work is posted to the connection's executor so state_, stream_ and splice_up_ are
    // touched only there; the captured shared_ptr keeps the Conn alive until the handler runs.
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      // Even with force, a connection that is not retired is left alone: force only lifts the busy
      // check.
      if (!self->Retired() || (!force && self->state_ == kBusy)) return;
      beast::error_code ec;
      // Closing the socket fails the read pending in ReadRequest or Splice, and closing splice_up_
      // ends the upstream read, so both halves of a splice finish.
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
      if (self->splice_up_) self->splice_up_->Close();
    });
  }

 private:
  enum class ReadResult { kOk, kClosed };

  template <class Stream>
  awaitable<ReadResult> ReadRequest(Stream& s, std::optional<Parser>& p);
  template <class Stream>
  awaitable<bool> ServeExchange(Stream& s, Parser& p, TargetURL url, std::string host, bool mitm);
  // Relays a streamed response and records it; the result says whether the connection may carry
  // another request.
  template <class Stream>
  awaitable<bool> StreamResponse(Stream& s, net::ResponseStream& rs, Exchange& ex,
                                 net::Clock::time_point header_at, bool keep, bool http10);
  template <class Stream>
  awaitable<void> Splice(Stream& s, net::RawStream& up);
  template <class Stream>
  awaitable<void> MitmLoop(Stream& s, std::string_view scheme, const std::string& connect_host);
  template <class Stream>
  awaitable<bool> WriteAll(Stream& s, std::string_view head, std::string_view body = {});

  awaitable<void> HandleConnect(Parser& p);
  awaitable<void> Intercept(const std::string& target, capture::RecordPtr tunnel,
                            net::Clock::time_point started);
  awaitable<void> RefuseConnect(const std::string& target, std::string_view body);
  awaitable<void> Attribute(capture::CaptureRecord& rec);
  awaitable<void> Publish(std::shared_ptr<capture::CaptureRecord> rec);

  // f must be a named object that outlives the call: g++ 12 relocates closure
  // temporaries handed to a coroutine byte by byte, which corrupts captured
  // strings (the short-string buffer points into the old copy) and aborts in
  // free(). Only a reference crosses into the coroutines here.
  template <class F>
  awaitable<std::invoke_result_t<F&>> Blocking(F& f) {
    using R = std::invoke_result_t<F&>;
    // The call runs on the worker pool; awaiting it with use_awaitable hands back f's result,
    // rethrows an exception f throws, and resumes this coroutine on its own executor.
    co_return co_await asio::co_spawn(
        e_->rt.workers(), [&f]() -> awaitable<R> { co_return f(); }, asio::use_awaitable);
  }

  std::shared_ptr<Engine> e_;
  std::shared_ptr<Listener> l_;
  // True until the first request head is read; from then on epoch_ holds the epoch Retired
  // compares against.
  std::atomic<bool> fresh_{true};
  std::atomic<std::uint64_t> epoch_{0};  // the listener's epoch at the first request
  // Its expiry implements every timeout here: expires_after arms it for the next operations,
  // expires_never clears it.
  beast::tcp_stream stream_;
  // Holds bytes read past the current message: the start of a pipelined request, data sent after a
  // CONNECT, or the TLS ClientHello.
  beast::flat_buffer buf_;
  std::string remote_;
  int state_ = kBusy;  // read and written on the strand only
  // Set only during Splice so RequestClose can close the upstream end as well.
  net::RawStream* splice_up_ = nullptr;
};

void Listener::Add(Conn* c, std::weak_ptr<Conn> w) {
  std::lock_guard lock(mu);
  // Keyed by the raw pointer because Remove runs in the destructor, when no shared_ptr can be
  // made; the weak_ptr lets CloseConnections reach connections still alive.
  conns.emplace(c, std::move(w));
}

void Listener::Remove(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  // Every removal wakes the condition variable's waiters so they re-check the table.
  cv.notify_all();
}

void Listener::AcceptLoopEnded() {
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

// True when each listed connection has left the table or is no longer retired; an empty list gives
// true.
bool RetiredGone(const Listener& l, const std::vector<Conn*>& live) {
  // A connection still in the table is alive: it leaves it (under l.mu) in
  // its destructor, so no reference is taken here.
  return std::all_of(live.begin(), live.end(),
                     [&](Conn* c) { return !l.conns.count(c) || !c->Retired(); });
}

void CloseConnections(Listener& l, bool force) {
  // The shared_ptrs are gathered under the lock but used and released after it: releasing the last
  // one runs ~Conn, whose Remove takes l.mu.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(l.mu);
    for (auto& [_, w] : l.conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->RequestClose(force);
}

void ServeConnection(std::shared_ptr<Engine> engine, std::shared_ptr<Listener> listener,
                     tcp::socket socket) {
  // Read before the socket is moved into the Conn.
  auto ex = socket.get_executor();
  auto conn = std::make_shared<Conn>(std::move(engine), listener, std::move(socket));
  // Registered before the coroutine starts, so CloseConnections can reach it from its first read
  // on.
  listener->Add(conn.get(), conn);
  // The lambda's copy of conn keeps the Conn alive for as long as Run runs; an exception escaping
  // Run is logged and goes no further.
  asio::co_spawn(ex, [conn]() -> awaitable<void> { co_await conn->Run(); },
                 [](std::exception_ptr ep) {
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     kLog.Errorf("proxy connection failed err={}", e.what());
                   }
                 });
}

template <class Stream>
awaitable<bool> Conn::WriteAll(Stream& s, std::string_view head, std::string_view body) {
  // The idle timeout bounds the whole write; when s is the TLS stream, its writes pass through
  // stream_, so the same expiry applies. Clearing it afterwards keeps it from firing in later
  // waits.
  stream_.expires_after(e_->opts.idle_timeout);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(s, bufs, kTok);
  stream_.expires_never();
  co_return !ec;
}

template <class Stream>
awaitable<Conn::ReadResult> Conn::ReadRequest(Stream& s, std::optional<Parser>& p) {
  // A read happens only when nothing is buffered: pipelined bytes or bytes left over from a
  // CONNECT go straight to the parser. Only this wait is kIdle, and a retired connection with
  // nothing pending ends before waiting.
  if (buf_.size() == 0) {
    if (Retired()) co_return ReadResult::kClosed;
    state_ = kIdle;
    stream_.expires_after(e_->opts.idle_timeout);
    auto [ec, n] = co_await s.async_read_some(buf_.prepare(kReadChunk), kTok);
    state_ = kBusy;
    if (ec) co_return ReadResult::kClosed;
    buf_.commit(n);
  }
  // A new parser for each request; with no body limit, a body of any size is read into memory.
  p.emplace();
  p->header_limit(kHeaderLimit);
  p->body_limit(boost::none);
  // The head has the header timeout; the wait for its first bytes had the idle timeout.
  stream_.expires_after(e_->opts.header_timeout);
  auto [ec, n] = co_await http::async_read_header(s, buf_, *p, kTok);
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await WriteAll(s, PlainError(431, "431 Request Header Fields Too Large", true));
    } else if (IsParseError(ec)) {
      co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
    }
    // Time-outs, resets and clients that leave mid-header just end the connection.
    co_return ReadResult::kClosed;
  }
  if (fresh_.load()) {
    // The first head read fixes the epoch, so settings changed after this point retire the
    // connection.
    epoch_ = l_->epoch.load();
    fresh_ = false;
  }
  const auto& h = p->get();
  // A message framed two ways (or by a coding we cannot delimit) is how
  // requests get smuggled past one hop: refuse it and drop the connection.
  if (h.count(http::field::transfer_encoding) &&
      (h.count(http::field::content_length) || !p->chunked())) {
    co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
    co_return ReadResult::kClosed;
  }
  // The whole body is read into the string body before the exchange begins.
  if (!p->is_done()) {
    // 100 Continue goes out only when the client asked for it and a body is still pending;
    // ServeExchange later removes Expect before forwarding.
    if (EqualFold(h[http::field::expect], "100-continue")) {
      if (!co_await WriteAll(s, "HTTP/1.1 100 Continue\r\n\r\n")) co_return ReadResult::kClosed;
    }
    stream_.expires_after(e_->opts.idle_timeout);
    auto [ec2, n2] = co_await http::async_read(s, buf_, *p, kTok);
    if (ec2) {
      if (IsParseError(ec2)) co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
      co_return ReadResult::kClosed;
    }
  }
  stream_.expires_never();
  co_return ReadResult::kOk;
}

awaitable<void> Conn::Run() {
  for (;;) {
    std::optional<Parser> p;
    // A new parser each turn, so no state carries over from the previous request.
    if (co_await ReadRequest(stream_, p) != ReadResult::kOk) co_return;
    auto& req = p->get();
    if (req.method() == http::verb::connect) {
      co_await HandleConnect(*p);
      // A CONNECT always ends the loop: the connection has become a tunnel, an interception, or a
      // refusal sent with Connection: close.
      co_return;
    }
    // An origin-form target such as "/index.html" fails here: the request is addressed to the
    // proxy itself.
    auto url = SplitAbsoluteURL(req.target());
    if (!url) {
      bool keep = req.keep_alive() && !Retired();
      std::string answer = PlainError(500, kNonProxyBody, !keep);
      // The one direct request served: the PAC file, for clients allowed to use the proxy.
      auto cfg = e_->cfg->Get();
      boost::system::error_code ec;
      // The address and port the client reached are passed to PACResponse.
      auto local = stream_.socket().local_endpoint(ec);
      if (IsPACRequest(req.method_string(), req.target()) && !ec && Allowed(remote_, cfg->access_control))
        answer = PACResponse(local.address().to_string(), local.port(), config::Items(cfg->system_proxy.bypass),
                             req.method() == http::verb::head, !keep);
      // A failed write or a closing answer ends the connection; otherwise the next request is
      // read.
      if (!co_await WriteAll(stream_, answer) || !keep) co_return;
      continue;
    }
    std::string host = url->authority;
    if (!co_await ServeExchange(stream_, *p, std::move(*url), std::move(host), false)) co_return;
    // Checked here too because ReadRequest only checks when buf_ is empty, so a pipelined request
    // would otherwise still be served.
    if (Retired()) co_return;
  }
}

awaitable<void> Conn::Attribute(capture::CaptureRecord& rec) {
  // Without a resolver the record is left without a process.
  auto* resolver = e_->handler->resolver();
  if (!resolver) co_return;
  std::string host, port_text;
  if (!SplitHostPort(rec.remote_addr, host, port_text)) co_return;
  int port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // An unparsable port becomes 0 and the lookup still goes ahead with it.
  if (ec != std::errc()) port = 0;
  std::optional<process::Info> info;
  // A cache hit skips the resolver, even one that leaves info empty; a miss runs the blocking
  // Resolve on the worker pool through the named lambda that Blocking requires.
  if (!(e_->cache && e_->cache->Lookup(host, port, &info))) {
    auto resolve = [resolver, host, port] { return resolver->Resolve(host, port); };
    info = co_await Blocking(resolve);
  }
  if (info) {
    rec.process_name = info->name;
    rec.process_id = info->pid;
  }
}

awaitable<void> Conn::Publish(std::shared_ptr<capture::CaptureRecord> rec) {
  // Each record waits for its process lookup, and every caller here publishes before writing its
  // answer, so a slow lookup delays what the client sees.
  co_await Attribute(*rec);
  e_->handler->Publish(rec);
}

template <class Stream>
awaitable<bool> Conn::ServeExchange(Stream& s, Parser& p, TargetURL url, std::string host,
                                    bool mitm) {
  // Moves the message out of the parser; p holds nothing usable afterwards.
  net::Request req = p.release();
  const bool http10 = req.version() == 10;
  // Re-checked before each head is written, since a settings change during the exchange can retire
  // the connection.
  bool keep = req.keep_alive() && !Retired();
  const bool head = req.method() == http::verb::head;

  Exchange ex;
  ex.method = std::string(req.method_string());
  ex.url_text = url.Text();
  ex.url = std::move(url);
  ex.host = std::move(host);
  ex.protocol = http10 ? "HTTP/1.0" : "HTTP/1.1";
  ex.remote_addr = remote_;
  if (req.count(http::field::transfer_encoding)) {
    // A transfer-encoded body has no size in its head, so -1 is recorded; an unparsable
    // Content-Length leaves 0.
    ex.request_size = -1;
  } else if (auto cl = req[http::field::content_length]; !cl.empty()) {
    std::int64_t v = 0;
    std::from_chars(cl.data(), cl.data() + cl.size(), v);
    ex.request_size = v;
  }

  // Hop-by-hop fields, and Accept-Encoding: the outbound client negotiates
  // compression itself and hands back decoded bodies.
  const bool upgrade =
      req.count(http::field::upgrade) && HasToken(req[http::field::connection], "upgrade");
  req.erase(http::field::proxy_connection);
  req.erase(http::field::proxy_authenticate);
  req.erase(http::field::proxy_authorization);
  if (!upgrade) req.erase(http::field::connection);
  req.erase(http::field::accept_encoding);
  req.erase(http::field::expect);  // the body is already here
  // A plain proxy request gets the URL's authority as Host; inside an interception the client's
  // own Host is kept.
  if (!mitm) req.set(http::field::host, ex.url.authority);

  auto cfg = e_->cfg->Get();
  // The plan holds a local answer, a local file, a delay, the origin and the target to send.
  RequestPlan plan = e_->handler->HandleRequest(ex, req, *cfg);
  if (plan.local_file) {
    auto path = *plan.local_file;
    auto read = [path] { return ReadFile(path); };
    // The file is read on the worker pool; when FileAnswerOrFallThrough yields no answer, the
    // request goes on as planned.
    auto contents = co_await Blocking(read);
    plan.answer = CaptureHandler::FileAnswerOrFallThrough(path, std::move(contents));
  }
  if (plan.delay.count() > 0) {
    // The delay runs while no deadline is armed on stream_.
    asio::steady_timer t(stream_.get_executor(), plan.delay);
    co_await t.async_wait(kTok);
  }
  // Only requests about to be forwarded are checked, so one that would reach this proxy's own port
  // gets the self-loop answer instead of looping back in.
  if (!plan.answer && e_->self->IsSelf(plan.origin.host, plan.origin.port)) {
    kLog.Warnf("refusing request to own port remote={} url={}", remote_, ex.url_text);
    plan.answer = SelfLoopAnswer();
  }

  if (plan.answer) {
    auto now = net::Clock::now();
    // The status line is taken before the other answer fields are moved into the record.
    std::string status_line = std::move(plan.answer->status);
    ResponseFacts f{plan.answer->status_code, std::move(plan.answer->headers),
                    std::move(plan.answer->body)};
    auto rewrites = e_->handler->ResponseRewrites(ex);
    auto rec = e_->handler->BuildRecord(ex, std::move(f), now, now);
    co_await Publish(rec);
    capture::Headers rewritten;
    const capture::Headers* out_headers = &rec->response_headers;
    // Rewrites apply to a copy: the record keeps the headers as built and only the client sees the
    // rewritten ones.
    if (rewrites) {
      rewritten = rec->response_headers;
      rule::ApplyRewrites(rewritten, *rewrites, "response");
      out_headers = &rewritten;
    }
    keep = keep && !Retired();
    auto head_text = SerializeHead(status_line, *out_headers, Framing::kLength,
                                   rec->response_body.size(), keep, false, http10);
    // A HEAD request gets the head, including the body's Content-Length, but no body.
    if (!co_await WriteAll(s, head_text, head ? std::string_view() : rec->response_body))
      co_return false;
    co_return keep;
  }

  req.target(plan.target);
  // The origin is always spoken to in HTTP/1.1, and prepare_payload sets the framing to match the
  // body held in full.
  req.version(11);
  req.prepare_payload();
  auto client = e_->client.load();
  net::SendOptions so;
  so.trace = &ex.trace;
  // Returns once the response head is in; the body is read later, either streamed or whole.
  auto sent = co_await client->SendStreaming(plan.origin, std::move(req), so);
  std::optional<Error> failure;
  if (!sent) failure = sent.error();

  if (!failure) {
    auto header_at = net::Clock::now();
    auto& h = sent->header();
    const int status = h.result_int();
    // A 101 counts only when the request asked to upgrade. After its head is written the raw
    // stream is spliced, and the connection never serves another request.
    if (status == 101 && upgrade) {
      ResponseFacts f{status, ToHeaders(h), {}};
      auto rec = e_->handler->BuildRecord(ex, std::move(f), header_at, net::Clock::now());
      co_await Publish(rec);
      auto head_text = SerializeHead(StatusLine(101, h.reason()), rec->response_headers,
                                     Framing::kNoBody, 0, true, true);
      if (!co_await WriteAll(s, head_text)) co_return false;
      auto raw = sent->Detach();
      if (raw) co_await Splice(s, *raw);
      co_return false;
    }
    // Event streams and bodies that end at close are relayed as they arrive; HEAD requests and
    // no-body statuses skip this, since no body would come.
    if (!head && !NoBodyStatus(status) && (IsEventStream(h) || sent->BodyUntilClose())) {
      co_return co_await StreamResponse(s, *sent, ex, header_at, keep, http10);
    }
    auto full = co_await sent->ReadAll();
    if (!full) {
      // A body that fails to arrive takes the failure path below, even though a head was received.
      failure = full.error();
    } else {
      auto now = net::Clock::now();
      std::string status_line = StatusLine(status, full->reason());
      ResponseFacts f{status, ToHeaders(full->base()), std::move(full->body())};
      auto rewrites = e_->handler->ResponseRewrites(ex);
      auto rec = e_->handler->BuildRecord(ex, std::move(f), header_at, now);
      co_await Publish(rec);
      capture::Headers rewritten;
      const capture::Headers* out_headers = &rec->response_headers;
      if (rewrites) {
        rewritten = rec->response_headers;
        rule::ApplyRewrites(rewritten, *rewrites, "response");
        out_headers = &rewritten;
      }
      // No-body answers keep the upstream Content-Length, as SerializeHead does for kNoBody.
      const bool no_body = head || NoBodyStatus(status);
      keep = keep && !Retired();
      auto head_text =
          SerializeHead(status_line, *out_headers, no_body ? Framing::kNoBody : Framing::kLength,
                        rec->response_body.size(), keep, false, http10);
      if (!co_await WriteAll(s, head_text, no_body ? std::string_view() : rec->response_body))
        co_return false;
      co_return keep;
    }
  }

  // A failed forward is recorded with what the client gets: the error text,
  // as 500 on plain requests, 502 or 504 inside interceptions (which then close).
  kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text, failure->message);
  if (mitm) keep = false;
  // The answer carries the error text; as below, its body is left out for HEAD requests.
  auto answer = ForwardFailedAnswer(failure->message, mitm);
  auto now = net::Clock::now();
  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{answer.status_code, std::move(answer.headers), std::move(answer.body)},
      now, now);
  co_await Publish(rec);
  keep = keep && !Retired();
  auto head_text = SerializeHead(answer.status, rec->response_headers, Framing::kLength,
                                 rec->response_body.size(), keep, false, http10);
  if (!co_await WriteAll(s, head_text, head ? std::string_view() : rec->response_body))
    co_return false;
  co_return keep;
}

template <class Stream>
awaitable<bool> Conn::StreamResponse(Stream& s, net::ResponseStream& rs, Exchange& ex,
                                     net::Clock::time_point header_at, bool keep, bool http10) {
  auto& h = rs.header();
  const int status = h.result_int();
  capture::Headers headers = ToHeaders(h);
  // The record gets the origin's headers and the client the rewritten copy.
  capture::Headers out_headers = headers;
  if (auto rewrites = e_->handler->ResponseRewrites(ex))
    rule::ApplyRewrites(out_headers, *rewrites, "response");

  // Pass the bytes on as they come: with the server's own length when it gave
  // one, else chunked (or until close for HTTP/1.0 clients).
  Framing framing = Framing::kChunked;
  // Example: a server's "Content-Length: 500" with no Transfer-Encoding is relayed as-is under
  // kNoBody; without a length, an HTTP/1.1 client gets chunks and an HTTP/1.0 client a body ending
  // at close, which rules out keep-alive.
  bool has_length = !rs.BodyUntilClose() && h.count(http::field::content_length) &&
                    !h.count(http::field::transfer_encoding);
  if (has_length) framing = Framing::kNoBody;
  else if (http10) framing = Framing::kUntilClose;
  if (framing == Framing::kUntilClose) keep = false;
  auto head_text =
      SerializeHead(StatusLine(status, h.reason()), out_headers, framing, 0, keep, false, http10);
  // A failed head write skips the relay, but the exchange is still recorded.
  bool ok = co_await WriteAll(s, head_text);

  // A negative setting becomes 0, keeping nothing. With a limit of 1000 and two chunks of 600, the
  // record keeps 600 bytes and then 400.
  const auto limit = static_cast<std::size_t>(
      std::max<std::int64_t>(0, e_->cfg->Get()->recording.max_response_body));
  std::string kept, chunk;
  bool ended = false;
  while (ok) {
    chunk.clear();
    // An error ends the relay; a false value means this chunk was the last one.
    auto more = co_await rs.Read(chunk);
    if (!more) break;  // the server broke off: the client sees the connection end
    if (!chunk.empty()) {
      if (kept.size() < limit) kept.append(chunk, 0, std::min(chunk.size(), limit - kept.size()));
      if (framing == Framing::kChunked) {
        // The size goes out in hex: a 4096-byte chunk is framed as "1000", CRLF, the data, CRLF.
        // Sixteen hex digits hold any 64-bit size.
        char size_line[24];
        auto [end, _] = std::to_chars(size_line, size_line + 16, chunk.size(), 16);
        std::string frame(size_line, end);
        frame.append("\r\n").append(chunk).append("\r\n");
        ok = co_await WriteAll(s, frame);
      } else {
        ok = co_await WriteAll(s, chunk);
      }
    }
    if (!*more) {
      ended = true;
      break;
    }
  }
  // The closing chunk follows only a complete body, so a broken-off upstream leaves the client a
  // visibly truncated message.
  if (ok && ended && framing == Framing::kChunked) ok = co_await WriteAll(s, "0\r\n\r\n");

  auto rec = e_->handler->BuildRecord(ex, ResponseFacts{status, std::move(headers), std::move(kept)},
                                      header_at, net::Clock::now());
  co_await Publish(rec);
  // Keep-alive only when every write succeeded and the body arrived whole.
  co_return ok && ended && keep;
}

template <class Stream>
awaitable<void> Conn::Splice(Stream& s, net::RawStream& up) {
  // kSplice lets RequestClose end a tunnel at once, and the deadline is cleared so a quiet tunnel
  // is not timed out.
  state_ = kSplice;
  splice_up_ = &up;
  stream_.expires_never();
  if (Retired()) {
    up.Close();
    splice_up_ = nullptr;
    co_return;
  }
  bool ok = true;
  // Bytes the client sent right after its request head are already in buf_ and go upstream first.
  if (buf_.size()) {
    auto d = buf_.data();
    ok = static_cast<bool>(co_await up.Write(
        std::string_view(static_cast<const char*>(d.data()), d.size())));
    buf_.consume(buf_.size());
  }
  if (auto early = up.TakeBuffered(); ok && !early.empty()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(early), kTok);
    ok = !ec;
  }
  if (ok) {
    // Ends on a read error, end of stream or a failed upstream write, then half-closes upstream so
    // the origin sees the end of the client's data.
    auto client_to_up = [&]() -> awaitable<void> {
      std::vector<char> b(kReadChunk);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTok);
        if (ec || n == 0) break;
        if (!co_await up.Write(std::string_view(b.data(), n))) break;
      }
      co_await up.CloseWrite();
    };
    auto up_to_client = [&]() -> awaitable<void> {
      std::vector<char> b(kReadChunk);
      for (;;) {
        // A failure or a zero-byte read ends the upstream direction.
        auto n = co_await up.ReadSome(b.data(), b.size());
        if (!n || *n == 0) break;
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(b.data(), *n), kTok);
        if (ec) break;
      }
      beast::error_code ec;
      // TCP clients get a half-close; TLS has none without a reply, so the
      // whole connection goes.
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      } else {
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      }
    };
    // Both directions run concurrently on the connection's executor, and the splice ends only when
    // both have ended.
    co_await (client_to_up() && up_to_client());
  }
  // Cleared after closing so RequestClose no longer reaches an upstream that lives on the caller's
  // frame.
  up.Close();
  splice_up_ = nullptr;
}

awaitable<void> Conn::RefuseConnect(const std::string& target, std::string_view body) {
  // The refused CONNECT is recorded with its 403 before the client gets it; the Connection: close
  // answer then ends the connection.
  auto rec = e_->handler->BuildRefusedConnect(target, remote_, 403, std::string(body));
  co_await Publish(rec);
  co_await WriteAll(stream_, PlainError(403, body, true));
}

awaitable<void> Conn::HandleConnect(Parser& p) {
  std::string target(p.get().target());
  auto cfg = e_->cfg->Get();

  // Tunnels are checked like requests, or a refused client could still reach
  // anything through CONNECT.
  if (!Allowed(remote_, cfg->access_control)) {
    kLog.Warnf("access denied remote={} method={} url={}", remote_, "CONNECT", target);
    co_await RefuseConnect(target, kAccessDeniedBody);
    co_return;
  }
  std::string host, port_text;
  if (!SplitHostPort(target, host, port_text)) {
    // A target with no port, a bare host, is dialed on port 80 with the whole target as host.
    host = target;
    port_text = "80";
  }
  int port = 0;
  // An unparsable port stays 0, which IsSelf never counts as this proxy's port.
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (e_->self->IsSelf(host, port)) {
    kLog.Warnf("refusing tunnel to own port remote={} target={}", remote_, target);
    co_await RefuseConnect(target, kSelfLoopBody);
    co_return;
  }

  auto decision = DecideConnect(target, *cfg);
  if (!decision.log_line.empty()) kLog.Infof("{}", decision.log_line);
  // Recorded before the dial, so the traffic view shows the CONNECT at once;
  // a failure replaces it with the outcome.
  auto tunnel = e_->handler->RecordTunnel(target);
  const auto started = net::Clock::now();

  if (decision.intercept) {
    co_await Intercept(target, tunnel, started);
    co_return;
  }

  auto dialer = e_->tunnel_dialer.load();
  // The tunnel dialer is used when set, otherwise the transport dialer.
  if (!dialer) dialer = e_->transport_dialer.load();
  net::DialContext dc;
  dc.deadline = started + e_->opts.dial_timeout;
  auto up = co_await dialer->Dial(stream_.get_executor(), host,
                                  static_cast<std::uint16_t>(port), dc);
  if (!up) {
    kLog.Warnf("tunnel dial failed target={} err={}", target, up.error().message);
    e_->handler->TunnelFailed(tunnel, up.error().message, net::Clock::now() - started);
    co_await WriteAll(stream_, PlainError(502, up.error().message, true));
    co_return;
  }
  // The 200 goes out only after the dial succeeds, so a failed dial reaches the client as a
  // readable 502.
  if (!co_await WriteAll(stream_, "HTTP/1.0 200 Connection established\r\n\r\n")) co_return;
  // Lives on this frame, which outlasts the Splice that uses it.
  SocketRaw raw(std::move(*up));
  co_await Splice(stream_, raw);
}

awaitable<void> Conn::Intercept(const std::string& target, capture::RecordPtr tunnel,
                                net::Clock::time_point started) {
  // Starts as a failure, so a missing signer takes the same 502 path as a failed signing.
  Result<cert::LeafPtr> leaf = Fail("no certificate signer");
  if (e_->signer)
    leaf = co_await cert::SignHostAsync(e_->signer, target, e_->rt.workers().get_executor());
  if (!leaf) {
    kLog.Errorf("MITM cert sign failed host={} err={}", target, leaf.error().message);
    e_->handler->TunnelFailed(tunnel, leaf.error().message, net::Clock::now() - started);
    co_await WriteAll(stream_, PlainError(502, leaf.error().message, true));
    co_return;
  }
  kLog.Debugf("MITM cert signed host={}", target);
  // The client only starts TLS after this answer, so nothing is read before it is sent.
  if (!co_await WriteAll(stream_, "HTTP/1.0 200 OK\r\n\r\n")) co_return;

  // The first bytes may already be in buf_ when the client sent them right behind the CONNECT.
  if (buf_.size() == 0) {
    state_ = kIdle;
    stream_.expires_after(e_->opts.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kReadChunk), kTok);
    state_ = kBusy;
    if (ec) co_return;
    buf_.commit(n);
  }
  const auto* first = static_cast<const unsigned char*>(buf_.data().data());
  // A first byte other than 22 makes the tunnel serve plain HTTP with the "http" scheme; any other
  // byte leads to a TLS handshake.
  if (first[0] != 22) {
    co_await MitmLoop(stream_, "http", target);
    co_return;
  }

  SSL_CTX* raw = (*leaf)->ctx.get();
  // A context built from a native handle takes over one reference, so this extra reference leaves
  // the leaf's own intact when ctx is destroyed.
  SSL_CTX_up_ref(raw);
  asio::ssl::context ctx(raw);
  // The TLS stream runs over stream_ by reference, so stream_'s timeouts also govern the handshake
  // and the intercepted requests.
  asio::ssl::stream<beast::tcp_stream&> tls(stream_, ctx);
  stream_.expires_after(e_->opts.header_timeout);
  // Buffered bytes are handed to the handshake as already received, so buf_ is emptied before
  // requests are read.
  auto [ec, used] =
      co_await tls.async_handshake(asio::ssl::stream_base::server, buf_.data(), kTok);
  stream_.expires_never();
  if (ec) {
    kLog.Debugf("MITM handshake failed host={} err={}", target, ec.message());
    co_return;
  }
  buf_.consume(buf_.size());
  co_await MitmLoop(tls, "https", target);
}

template <class Stream>
awaitable<void> Conn::MitmLoop(Stream& s, std::string_view scheme,
                               const std::string& connect_host) {
  for (;;) {
    std::optional<Parser> p;
    if (co_await ReadRequest(s, p) != ReadResult::kOk) co_return;
    auto& req = p->get();
    std::string_view target = req.target();
    std::optional<TargetURL> url;
    if (!target.empty() && target.front() == '/') {
      std::string abs;
      abs.reserve(scheme.size() + 3 + connect_host.size() + target.size());
      abs.append(scheme).append("://").append(connect_host).append(target);
      url = SplitAbsoluteURL(abs);
    } else {
      url = SplitAbsoluteURL(target);
    }
    // A target that cannot be made absolute, or a nested CONNECT, gets a 400 and ends the
    // interception.
    if (!url || req.method() == http::verb::connect) {
      co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
      co_return;
    }
    std::string host(req[http::field::host]);
    // The client's Host is preferred; an empty one falls back to the CONNECT target.
    if (host.empty()) host = connect_host;
    if (!co_await ServeExchange(s, *p, std::move(*url), std::move(host), true)) co_return;
    if (Retired()) co_return;
  }
}

// ---- Self-port protection ----------------------------------------------------

bool SelfPorts::Contains(int port) const {
  // Loads the current port list; with no list, no port counts as this proxy's own.
  auto list = ports.load();
  return list && std::find(list->begin(), list->end(), port) != list->end();
}

bool SelfPorts::IsSelf(std::string_view host, int port) const {
  // True only for a positive port in the list on a host that IsLocalHost takes as this machine.
  return port > 0 && Contains(port) && IsLocalHost(host, local_addrs);
}

namespace {

// Checks where each dialed socket actually landed, so host names or overrides that resolve to this
// proxy's own port are refused after connecting.
class GuardDialer final : public net::Dialer {
 public:
  GuardDialer(std::shared_ptr<net::Dialer> base, std::shared_ptr<SelfPorts> self)
      : base_(std::move(base)), self_(std::move(self)) {}

  awaitable<Result<net::Socket>> Dial(asio::any_io_executor ex, std::string host,
                                      std::uint16_t port, net::DialContext ctx) override {
    auto s = co_await base_->Dial(ex, std::move(host), port, ctx);
    if (!s) co_return s;
    beast::error_code ec;
    auto ep = s->remote_endpoint(ec);
    // Names and overrides can point anywhere: check where the socket landed.
    if (!ec && self_->Contains(ep.port()) &&
        IsLocalHost(ep.address().to_string(), self_->local_addrs)) {
      // The landed socket is closed before the failure is returned, so the caller gets no socket.
      s->close(ec);
      co_return Fail("refusing to connect to this proxy's own port " +
                     std::to_string(ep.port()));
    }
    co_return s;
  }

 private:
  std::shared_ptr<net::Dialer> base_;
  std::shared_ptr<SelfPorts> self_;
};

}  // namespace

std::shared_ptr<net::Dialer> Engine::Guard(std::shared_ptr<net::Dialer> base) const {
  // Without a base dialer, a direct dialer is guarded instead.
  if (!base) base = net::NewDirectDialer();
  return std::make_shared<GuardDialer>(std::move(base), self);
}

}  // namespace vantrel::proxy
