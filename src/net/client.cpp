// The outbound client's I/O: dialing, TLS, the connection pool, request
// writing, response reading with gzip decoding, and redirects.
//
// Every connection lives on a strand of its own and all of its I/O runs in
// coroutines spawned on that strand, so a pooled connection can be picked up
// by any caller's coroutine without racing its time-out timer.

#include "net/client.h"

#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/strings.h"
#include "net/dialer.h"
#include "net/internal.h"

namespace vantrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = ssl::stream<beast::tcp_stream>;

namespace detail {

std::string ErrText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

namespace {
std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}
}  // namespace

Awaitable<Result<Socket>> ConnectAny(asio::any_io_executor ex, std::vector<tcp::endpoint> endpoints,
                                     DialContext ctx) {
  if (endpoints.empty()) co_return Fail("dial tcp: no addresses");
  std::string last;
  for (const auto& ep : endpoints) {
    beast::tcp_stream s(ex);
    if (ctx.deadline) s.expires_at(*ctx.deadline);
    Stamp(ctx.trace, &Trace::connect_start);
    error_code ec;
    co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      Stamp(ctx.trace, &Trace::connect_done);
      s.expires_never();
      Socket sock = s.release_socket();
      sock.set_option(tcp::no_delay(true), ec);
      co_return sock;
    }
    if (ec == beast::error::timeout) {
      co_return Fail("dial tcp " + EndpointText(ep) + ": i/o timeout");
    }
    last = "dial tcp " + EndpointText(ep) + ": connect: " + ErrText(ec);
  }
  co_return Fail(last);
}

}  // namespace detail

namespace {

using detail::ErrText;
using detail::Stamp;

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class DirectDialer final : public Dialer {
 public:
  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    std::vector<tcp::endpoint> eps;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(addr, port);
    } else {
      Stamp(ctx.trace, &Trace::dns_start);
      tcp::resolver resolver(ex);
      const std::string service = std::to_string(port);
      auto results = co_await resolver.async_resolve(host, service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      Stamp(ctx.trace, &Trace::dns_done);
      if (ec) {
        if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
          co_return Fail("dial tcp: lookup " + host + ": no such host");
        co_return Fail("dial tcp: lookup " + host + ": " + ErrText(ec));
      }
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    co_return co_await detail::ConnectAny(ex, std::move(eps), ctx);
  }
};

// Streaming gzip decoder; concatenated members are read as one stream.
class Inflater {
 public:
  Inflater() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Status Feed(std::string_view in, std::string& out) {
    if (in.empty()) return Ok();
    started_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) break;
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return Ok();
  }
  Status Finish() const {
    if (started_ && !ended_) return Fail("unexpected EOF");
    return Ok();
  }

 private:
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
};

// Why an attempt failed, and whether a fresh connection may try again.
struct AttemptError {
  Error err;
  bool retryable = false;
};

}  // namespace

struct Conn {
  explicit Conn(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buf;
  Clock::time_point idle_since{};
  std::string key;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  bool open() { return (tls || plain) && lowest().socket().is_open(); }

  // A kept-alive connection that the server has closed (or sent something
  // unasked on) must not carry a new request.
  bool Stale() {
    if (!open()) return true;
    char c;
    ssize_t n = ::recv(lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    // TLS may deliver a late session ticket; the retry covers a close alert.
    if (n > 0) return !tls;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
};

struct ClientImpl {
  ClientImpl(asio::any_io_executor ex, ClientOptions o)
      : io(std::move(ex)), opt(std::move(o)), ssl_ctx(ssl::context::tls_client) {
    dialer = opt.dialer ? opt.dialer : NewDirectDialer();
    if (opt.http_proxy)
      tunnel = NewConnectDialer(opt.http_proxy->host, opt.http_proxy->port, dialer);
    if (opt.proxy_from_environment && !opt.http_proxy) {
      env_http = EnvironmentProxyFor(Origin{"http", "", 80});
      env_https = EnvironmentProxyFor(Origin{"https", "", 443});
      if (env_https) env_tunnel = NewConnectDialer(env_https->host, env_https->port, dialer);
      const char* np = std::getenv("NO_PROXY");
      if (!np || !*np) np = std::getenv("no_proxy");
      no_proxy = np ? np : "";
    }
    error_code ec;
    ssl_ctx.set_default_verify_paths(ec);
    if (!opt.ca_file.empty()) ssl_ctx.load_verify_file(opt.ca_file, ec);
    SSL_CTX_set_min_proto_version(ssl_ctx.native_handle(), TLS1_2_VERSION);
  }

  std::shared_ptr<Conn> Get(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = Clock::now();
    auto& q = it->second;
    std::shared_ptr<Conn> found;
    while (!q.empty() && !found) {
      auto c = std::move(q.back());
      q.pop_back();
      --idle_total;
      if (now - c->idle_since <= opt.idle_timeout && !c->Stale()) found = std::move(c);
    }
    if (q.empty()) idle.erase(it);
    return found;
  }

  void Put(std::shared_ptr<Conn> c) {
    std::lock_guard lk(mu);
    auto now = Clock::now();
    c->idle_since = now;
    if (now - last_sweep > opt.idle_timeout / 2) Sweep(now);
    if (opt.max_idle_per_origin == 0 || opt.max_idle_total == 0) return;
    auto& q = idle[c->key];
    if (q.size() >= opt.max_idle_per_origin) {
      q.pop_front();
      --idle_total;
    } else if (idle_total >= opt.max_idle_total) {
      DropOldest();
    }
    q.push_back(std::move(c));
    ++idle_total;
  }

  // Closes connections idle past the limit (caller holds mu).
  void Sweep(Clock::time_point now) {
    last_sweep = now;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front()->idle_since > opt.idle_timeout) {
        q.pop_front();
        --idle_total;
      }
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
  }

  void DropOldest() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (oldest == idle.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since)
        oldest = it;
    }
    if (oldest == idle.end()) return;
    oldest->second.pop_front();
    --idle_total;
    if (oldest->second.empty()) idle.erase(oldest);
  }

  asio::any_io_executor io;
  ClientOptions opt;
  ssl::context ssl_ctx;
  std::shared_ptr<Dialer> dialer;
  std::shared_ptr<Dialer> tunnel;  // CONNECT through http_proxy
  // The environment's proxies, read once when the client is built.
  std::optional<Origin> env_http, env_https;
  std::shared_ptr<Dialer> env_tunnel;
  std::string no_proxy;

  // Which proxy (and tunnel dialer for https) carries requests to origin.
  std::pair<std::optional<Origin>, std::shared_ptr<Dialer>> ProxyFor(const Origin& o) const {
    if (opt.http_proxy) return {opt.http_proxy, tunnel};
    const auto& p = o.scheme == "https" ? env_https : env_http;
    if (!p || BypassProxy(no_proxy, o)) return {std::nullopt, nullptr};
    return {p, o.scheme == "https" ? env_tunnel : nullptr};
  }
  std::atomic<std::uint64_t> dials{0};

  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
  std::size_t idle_total = 0;
  Clock::time_point last_sweep = Clock::now();
};

struct Exchange {
  std::shared_ptr<ClientImpl> client;
  std::shared_ptr<Conn> conn;
  Origin origin;
  std::optional<Origin> proxy;     // the HTTP proxy in between, if any
  std::shared_ptr<Dialer> tunnel;  // CONNECT through it, for https origins
  Request req;
  Trace* trace = nullptr;
  std::optional<Clock::time_point> deadline;
  bool asked_gzip = false;

  std::optional<http::response_parser<http::string_body>> parser;
  std::unique_ptr<Inflater> inflater;
  bool reusable = false;
  bool body_done = false;  // the parser has seen the body's end
  bool finished = false;   // the caller has been told the body ended

  void ExpireAt(std::optional<Clock::time_point> t) {
    if (t)
      conn->lowest().expires_at(*t);
    else
      conn->lowest().expires_never();
  }
  std::optional<Clock::time_point> Sooner(std::chrono::milliseconds d) const {
    if (d.count() <= 0) return deadline;
    auto t = Clock::now() + d;
    if (deadline && *deadline < t) return deadline;
    return t;
  }
  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }

  // A failure's text: an expired overall deadline wins over the stage's own.
  std::string TimeoutText(const error_code& ec, std::string_view stage_timeout,
                          std::string_view prefix) const {
    if (ec == beast::error::timeout) {
      if (PastDeadline()) return "context deadline exceeded";
      return std::string(stage_timeout);
    }
    return std::string(prefix) + ErrText(ec);
  }

  void Release() {
    if (!conn) return;
    auto c = std::move(conn);
    if (reusable && c->buf.size() == 0 && c->open()) {
      c->lowest().expires_never();
      client->Put(std::move(c));
    }
  }
};

namespace {

template <class S>
Awaitable<error_code> WriteRequest(S& s, const Request& req) {
  error_code ec;
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class S>
Awaitable<std::pair<error_code, std::size_t>> ReadSomeRaw(S& s, beast::flat_buffer& buf) {
  error_code ec;
  auto n =
      co_await s.async_read_some(buf.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
  buf.commit(n);
  co_return std::pair{ec, n};
}

template <class S>
Awaitable<error_code> ReadHeader(S& s, Exchange& ex) {
  error_code ec;
  co_await http::async_read_header(s, ex.conn->buf, *ex.parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class S>
Awaitable<error_code> ReadBodySome(S& s, Exchange& ex) {
  error_code ec;
  co_await http::async_read_some(s, ex.conn->buf, *ex.parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

std::string TlsErrorText(TlsStream& s, const error_code& ec) {
  long vr = SSL_get_verify_result(s.native_handle());
  if (vr != X509_V_OK)
    return std::string("tls: failed to verify certificate: x509: ") +
           X509_verify_cert_error_string(vr);
  std::string m = ErrText(ec);
  return "tls: " + m;
}

// Opens a fresh connection for ex.origin: dial (through the proxy when one is
// set) and, for https, the TLS handshake with SNI and host verification.
Awaitable<Result<void>> Connect(Exchange& ex) {
  ClientImpl& c = *ex.client;
  Conn& conn = *ex.conn;
  DialContext dctx{ex.trace, ex.Sooner(c.opt.connect_timeout)};
  Result<Socket> sock = Fail("no dialer");
  asio::any_io_executor strand_ex = conn.strand;
  if (ex.proxy && ex.origin.scheme == "https") {
    sock = co_await ex.tunnel->Dial(strand_ex, ex.origin.host, ex.origin.port, dctx);
  } else if (ex.proxy) {
    sock = co_await c.dialer->Dial(strand_ex, ex.proxy->host, ex.proxy->port, dctx);
  } else {
    sock = co_await c.dialer->Dial(strand_ex, ex.origin.host, ex.origin.port, dctx);
  }
  if (!sock) {
    if (ex.PastDeadline()) co_return Fail("context deadline exceeded");
    co_return std::unexpected(sock.error());
  }
  c.dials.fetch_add(1, std::memory_order_relaxed);
  if (ex.origin.scheme != "https") {
    conn.plain.emplace(std::move(*sock));
    co_return Result<void>{};
  }
  conn.tls.emplace(beast::tcp_stream(std::move(*sock)), c.ssl_ctx);
  SSL* native = conn.tls->native_handle();
  const std::string& host = ex.origin.host;
  bool ip = IsIPLiteral(host);
  if (!ip) SSL_set_tlsext_host_name(native, host.c_str());
  if (c.opt.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    conn.tls->set_verify_mode(ssl::verify_peer);
  } else {
    conn.tls->set_verify_mode(ssl::verify_none);
  }
  ex.ExpireAt(ex.Sooner(c.opt.tls_handshake_timeout));
  Stamp(ex.trace, &Trace::tls_start);
  error_code ec;
  co_await conn.tls->async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  Stamp(ex.trace, &Trace::tls_done);
  if (ec) {
    if (ec == beast::error::timeout)
      co_return Fail(ex.PastDeadline() ? "context deadline exceeded"
                                       : "net/http: TLS handshake timeout");
    co_return Fail(TlsErrorText(*conn.tls, ec));
  }
  co_return Result<void>{};
}

bool IsRetryableRead(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated || ec == asio::error::broken_pipe ||
         ec == http::error::end_of_stream;
}

template <class S>
Awaitable<std::expected<void, AttemptError>> ExchangeOn(S& s, Exchange& ex, bool reused) {
  ClientImpl& c = *ex.client;
  Conn& conn = *ex.conn;

  ex.ExpireAt(ex.deadline);
  error_code ec = co_await WriteRequest(s, ex.req);
  if (ec) {
    std::string text = ex.TimeoutText(ec, "i/o timeout", "write request: ");
    co_return std::unexpected(AttemptError{Error{text}, reused && ec != beast::error::timeout});
  }
  Stamp(ex.trace, &Trace::wrote_request);

  ex.ExpireAt(ex.Sooner(c.opt.response_header_timeout));
  if (conn.buf.size() == 0) {
    auto [rec, n] = co_await ReadSomeRaw(s, conn.buf);
    if (n > 0) Stamp(ex.trace, &Trace::got_first_byte);
    if (rec && n == 0) {
      bool retry = reused && IsRetryableRead(rec);
      if (rec == asio::error::eof || rec == ssl::error::stream_truncated)
        co_return std::unexpected(AttemptError{Error{"EOF"}, retry});
      std::string text =
          ex.TimeoutText(rec, "net/http: timeout awaiting response headers", "read response: ");
      co_return std::unexpected(AttemptError{Error{text}, retry});
    }
  } else {
    Stamp(ex.trace, &Trace::got_first_byte);
  }

  // Informational answers (100 Continue, 103 Early Hints) precede the real one.
  for (;;) {
    ex.parser.emplace();
    ex.parser->header_limit(c.opt.header_limit);
    ex.parser->body_limit(boost::none);
    if (ex.req.method() == http::verb::head) ex.parser->skip(true);
    ec = co_await ReadHeader(s, ex);
    if (ec) {
      std::string text;
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == asio::error::eof || ec == ssl::error::stream_truncated)
        text = "unexpected EOF";
      else
        text = ex.TimeoutText(ec, "net/http: timeout awaiting response headers",
                              "malformed HTTP response: ");
      co_return std::unexpected(AttemptError{Error{text}, false});
    }
    int code = ex.parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  auto& msg = ex.parser->get();
  ex.reusable = ex.parser->keep_alive() && ex.req.keep_alive() && msg.result_int() != 101;
  if (ex.asked_gzip && EqualFold(msg[http::field::content_encoding], "gzip")) {
    ex.inflater = std::make_unique<Inflater>();
    msg.erase(http::field::content_encoding);
    msg.erase(http::field::content_length);
  }
  ex.body_done = ex.parser->is_done();
  co_return std::expected<void, AttemptError>{};
}

Awaitable<std::expected<void, AttemptError>> RunAttempt(Exchange* ex, bool reused) {
  if (!reused) {
    auto r = co_await Connect(*ex);
    if (!r) co_return std::unexpected(AttemptError{r.error(), false});
  }
  if (ex->conn->tls) co_return co_await ExchangeOn(*ex->conn->tls, *ex, reused);
  co_return co_await ExchangeOn(*ex->conn->plain, *ex, reused);
}

// Reads the next piece of the body; appends decoded bytes to out.
template <class S>
Awaitable<Status> ReadBodyOn(S& s, Exchange& ex, std::string& out) {
  ex.ExpireAt(ex.deadline);
  error_code ec = co_await ReadBodySome(s, ex);
  if (ec == ssl::error::stream_truncated && !ex.parser->chunked() && !ex.parser->content_length()) {
    // Servers often end a close-delimited body without close_notify.
    ex.parser->put_eof(ec);
  }
  if (ec && ec != http::error::need_buffer) {
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated || ec == http::error::end_of_stream)
      co_return Fail("unexpected EOF");
    co_return Fail(ex.TimeoutText(ec, "i/o timeout", "read body: "));
  }
  std::string& body = ex.parser->get().body();
  if (ex.inflater) {
    auto st = ex.inflater->Feed(body, out);
    body.clear();
    if (!st) co_return st;
  } else if (out.empty()) {
    out.swap(body);
  } else {
    out.append(body);
    body.clear();
  }
  if (ex.parser->is_done()) {
    ex.body_done = true;
    if (ex.inflater) {
      auto st = ex.inflater->Finish();
      if (!st) co_return st;
    }
  }
  co_return Ok();
}

Awaitable<Status> ReadBodyStep(Exchange* ex, std::string* out) {
  if (ex->conn->tls) co_return co_await ReadBodyOn(*ex->conn->tls, *ex, *out);
  co_return co_await ReadBodyOn(*ex->conn->plain, *ex, *out);
}

// The connection after a 101 answer, handed out for a two-way copy.
class DetachedStream final : public RawStream {
 public:
  explicit DetachedStream(std::shared_ptr<Conn> c) : conn_(std::move(c)) {
    conn_->lowest().expires_never();
  }
  ~DetachedStream() override { Close(); }

  std::string TakeBuffered() override {
    std::string s = beast::buffers_to_string(conn_->buf.data());
    conn_->buf.consume(conn_->buf.size());
    return s;
  }

  Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    auto c = conn_;
    // Closures are named, not temporaries inside co_await: g++ 12 destroys those twice.
    auto op = [c, buf, n]() -> Awaitable<Result<std::size_t>> {
      error_code ec;
      std::size_t got;
      if (c->tls)
        got = co_await c->tls->async_read_some(asio::buffer(buf, n),
                                               asio::redirect_error(asio::use_awaitable, ec));
      else
        got = co_await c->plain->async_read_some(asio::buffer(buf, n),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
      if (ec && got == 0) co_return Fail("read: " + ErrText(ec));
      co_return got;
    };
    co_return co_await asio::co_spawn(c->strand, std::move(op), asio::use_awaitable);
  }

  Awaitable<Status> Write(std::string_view data) override {
    auto c = conn_;
    auto op = [c, data]() -> Awaitable<Status> {
      error_code ec;
      if (c->tls)
        co_await asio::async_write(*c->tls, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await asio::async_write(*c->plain, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail("write: " + ErrText(ec));
      co_return Ok();
    };
    co_return co_await asio::co_spawn(c->strand, std::move(op), asio::use_awaitable);
  }

  Awaitable<void> CloseWrite() override {
    auto c = conn_;
    // A TCP half-close for both kinds: a TLS close_notify would need a
    // shutdown exchange that races the reading side.
    auto op = [c]() -> Awaitable<void> {
      error_code ec;
      c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    };
    co_await asio::co_spawn(c->strand, std::move(op), asio::use_awaitable);
  }

  void Close() override {
    if (!conn_ || !conn_->open()) return;
    asio::post(conn_->strand, [c = conn_] {
      error_code ec;
      c->lowest().socket().close(ec);
    });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

// Fills in what the wire needs and reports whether gzip was asked for here.
bool PrepareRequest(Request& req, const Origin& origin, bool disable_compression) {
  req.version(11);
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, origin.HostHeader());
  bool asked = false;
  if (!disable_compression && req.find(http::field::accept_encoding) == req.end() &&
      req.find(http::field::range) == req.end() && req.method() != http::verb::head) {
    req.set(http::field::accept_encoding, "gzip");
    asked = true;
  }
  req.prepare_payload();
  return asked;
}

std::string MethodOp(const Request& req) {
  std::string m(req.method_string());
  if (m.empty()) return m;
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return m;
}

}  // namespace

// ---- ResponseStream

ResponseStream::ResponseStream(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
ResponseStream::~ResponseStream() = default;
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;

ResponseHeader& ResponseStream::header() { return ex_->parser->get().base(); }

bool ResponseStream::BodyUntilClose() const {
  return !ex_->body_done && !ex_->parser->chunked() && !ex_->parser->content_length();
}

Awaitable<Result<bool>> ResponseStream::Read(std::string& out) {
  if (!ex_ || ex_->finished) co_return false;
  if (ex_->body_done || !ex_->conn) {
    ex_->finished = true;
    ex_->Release();
    co_return false;
  }
  std::size_t before = out.size();
  std::string chunk;
  Status st = co_await asio::co_spawn(ex_->conn->strand, ReadBodyStep(ex_.get(), &chunk),
                                      asio::use_awaitable);
  if (!st) {
    ex_->conn.reset();
    ex_->finished = true;
    co_return std::unexpected(st.error());
  }
  out.append(chunk);
  if (ex_->body_done) {
    ex_->Release();
    if (out.size() == before) {
      ex_->finished = true;
      co_return false;
    }
  }
  co_return true;
}

Awaitable<Result<Response>> ResponseStream::ReadAll() {
  std::string body;
  for (;;) {
    auto r = co_await Read(body);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
  }
  Response res(std::move(ex_->parser->get().base()));
  res.body() = std::move(body);
  co_return res;
}

std::unique_ptr<RawStream> ResponseStream::Detach() {
  if (!ex_ || !ex_->conn) return nullptr;
  ex_->finished = true;
  ex_->reusable = false;
  return std::make_unique<DetachedStream>(std::move(ex_->conn));
}

// ---- Client

Client::Client(asio::any_io_executor io, ClientOptions options)
    : impl_(std::make_shared<ClientImpl>(std::move(io), std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opt; }

void Client::CloseIdle() {
  std::lock_guard lk(impl_->mu);
  impl_->idle.clear();
  impl_->idle_total = 0;
}

std::size_t Client::IdleCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle_total;
}

std::uint64_t Client::DialCount() const { return impl_->dials.load(); }

Awaitable<Result<ResponseStream>> Client::SendStreaming(Origin origin, Request req,
                                                        SendOptions opt) {
  auto impl = impl_;
  auto ex = std::make_unique<Exchange>();
  ex->client = impl;
  ex->origin = origin;
  ex->trace = opt.trace;
  ex->deadline = opt.deadline;
  ex->asked_gzip = PrepareRequest(req, origin, impl->opt.disable_compression);
  std::tie(ex->proxy, ex->tunnel) = impl->ProxyFor(origin);
  if (ex->proxy && origin.scheme == "http") {
    std::string target(req.target());
    if (target.empty() || target[0] == '/') req.target("http://" + origin.HostHeader() + target);
  }
  ex->req = std::move(req);
  std::string key = origin.scheme + "://" + origin.HostPort();

  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? impl->Get(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_shared<Conn>(asio::make_strand(impl->io));
      conn->key = key;
    }
    ex->conn = conn;
    ex->parser.reset();
    ex->inflater.reset();
    if (ex->trace) ex->trace->reused = reused;
    auto r =
        co_await asio::co_spawn(conn->strand, RunAttempt(ex.get(), reused), asio::use_awaitable);
    if (r) co_return ResponseStream(std::move(ex));
    ex->conn.reset();
    if (r.error().retryable && attempt == 0 && !ex->PastDeadline()) continue;
    co_return std::unexpected(r.error().err);
  }
}

Awaitable<Result<Response>> Client::Send(Origin origin, Request req, SendOptions opt) {
  auto s = co_await SendStreaming(origin, std::move(req), opt);
  if (!s) co_return std::unexpected(s.error());
  co_return co_await s->ReadAll();
}

Awaitable<Result<Response>> Client::Do(Request req, SendOptions opt) {
  const std::string op = MethodOp(req);
  std::string url(req.target());
  auto wrap = [&](const std::string& u, const Error& e) {
    return std::unexpected(Error{op + " \"" + u + "\": " + e.message});
  };
  for (int redirects = 0;; ++redirects) {
    auto parsed = ParseURL(url);
    if (!parsed) co_return wrap(url, parsed.error());
    Request r = req;
    r.target(parsed->target);
    r.set(http::field::host, parsed->origin.HostHeader());
    auto res = co_await Send(parsed->origin, std::move(r), opt);
    if (!res) co_return wrap(url, res.error());
    int code = res->result_int();
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto loc = res->find(http::field::location);
    if (!redirect || loc == res->end()) co_return res;

    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(loc->value());
    if (!base || !ref) co_return wrap(url, Error{"failed to parse Location header"});
    boost::urls::url next;
    auto rr = boost::urls::resolve(*base, *ref, next);
    if (!rr) co_return wrap(url, Error{"failed to resolve Location header"});
    next.remove_fragment();
    std::string next_url(next.buffer());
    if (redirects >= opt.max_redirects)
      co_return wrap(next_url,
                     Error{"stopped after " + std::to_string(opt.max_redirects) + " redirects"});

    // 301/302 turn a POST into a GET, 303 turns anything but HEAD into a GET;
    // 307/308 resend the same method and body.
    bool to_get =
        ((code == 301 || code == 302) && req.method() == http::verb::post) ||
        (code == 303 && req.method() != http::verb::head && req.method() != http::verb::get);
    if (to_get) {
      req.method(http::verb::get);
      req.body().clear();
      req.erase(http::field::content_length);
      req.erase(http::field::content_type);
      req.erase(http::field::transfer_encoding);
    }
    // Credentials stay with the host they were meant for.
    auto next_parsed = ParseURL(next_url);
    if (next_parsed && parsed && next_parsed->origin.host != parsed->origin.host) {
      req.erase(http::field::authorization);
      req.erase(http::field::www_authenticate);
      req.erase(http::field::cookie);
    }
    url = std::move(next_url);
  }
}

std::shared_ptr<Dialer> NewDirectDialer() { return std::make_shared<DirectDialer>(); }

}  // namespace vantrel::net
