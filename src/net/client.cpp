// The outbound client's I/O: dialing, TLS with session reuse, the connection
// pool, streamed request writing, streamed response reading with gzip
// decoding, and redirects.
//
// A connection has no executor of its own: each exchange drives its sockets
// from the exchange's serial executor (the caller's strand), and one lazily
// armed timer on that executor ends the connection when a deadline passes.

#include "net/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <span>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "asio/deadline.h"
#include "asio/runtime.h"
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
      net::SetKeepAlive(sock);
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

void SetKeepAlive(Socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = s.native_handle();
  // Probes after a minute of silence, every 15 s, given up after 4: a peer
  // that vanished (a laptop closed, a phone off the network) is noticed in
  // about two minutes instead of the system's two hours.
  int idle = 60, interval = 15, count = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// ---- BodyPipe

namespace {

#ifdef __linux__
// Fewer, larger moves: a 1 MiB pipe takes a loopback socket's whole receive
// queue in one call (the default 64 KiB takes a sixteenth of it).
constexpr int kPipeCapacity = 1 << 20;

// The sockets are non-blocking once Asio has run an operation on them; a
// splice on a blocking one would hold the I/O thread.
void EnsureNonBlocking(Socket& s) {
  const int fl = ::fcntl(s.native_handle(), F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) {
    error_code ec;
    s.non_blocking(true, ec);
  }
}

// splice(2) into a socket whose peer has gone raises SIGPIPE (there is no
// MSG_NOSIGNAL for it). Where the process does not ignore the signal it is
// blocked around the call and a pending one taken back.
ssize_t SpliceOut(int from, int to, std::size_t n, bool mask_sigpipe) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  if (!mask_sigpipe) return ::splice(from, nullptr, to, nullptr, n, kFlags);
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t k = ::splice(from, nullptr, to, nullptr, n, kFlags);
  const int err = errno;
  if (k < 0 && err == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return k;
}
#endif

}  // namespace

BodyPipe::~BodyPipe() {
  if (r_ >= 0) ::close(r_);
  if (w_ >= 0) ::close(w_);
}

bool BodyPipe::Open() {
#ifdef __linux__
  if (is_open()) return true;
  if (refused_) return false;
  refused_ = true;  // until the pipe is made
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  r_ = fds[0];
  w_ = fds[1];
  // Past the user's pipe allowance the larger size is refused: the default works too.
  int size = ::fcntl(w_, F_SETPIPE_SZ, kPipeCapacity);
  if (size <= 0) size = ::fcntl(w_, F_GETPIPE_SZ);
  if (size <= 0) {
    ::close(r_);
    ::close(w_);
    r_ = w_ = -1;
    return false;
  }
  capacity_ = static_cast<std::size_t>(size);
  refused_ = false;
  struct sigaction sa {};
  mask_sigpipe_ = ::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN;
  return true;
#else
  return false;
#endif
}

Awaitable<BodyPipe::Moved> BodyPipe::Fill(Socket& from, std::size_t n) {
  Moved m;
#ifdef __linux__
  const std::size_t want = std::min(n, capacity_ - held_);
  if (want == 0 || !is_open()) co_return m;
  EnsureNonBlocking(from);
  for (;;) {
    ssize_t k = ::splice(from.native_handle(), nullptr, w_, nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k > 0) {
      held_ += static_cast<std::size_t>(k);
      m.n = static_cast<std::size_t>(k);
      co_return m;
    }
    if (k == 0) {
      m.ec = asio::error::eof;
      co_return m;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      m.ec = error_code(errno, asio::error::get_system_category());
      co_return m;
    }
    // The pipe is empty, so the socket has nothing yet.
    co_await from.async_wait(tcp::socket::wait_read,
                             asio::redirect_error(asio::use_awaitable, m.ec));
    if (m.ec) co_return m;
  }
#else
  m.ec = asio::error::operation_not_supported;
  co_return m;
#endif
}

Awaitable<BodyPipe::Moved> BodyPipe::Drain(Socket& to) {
  Moved m;
#ifdef __linux__
  if (held_ > 0) EnsureNonBlocking(to);
  while (held_ > 0) {
    ssize_t k = SpliceOut(r_, to.native_handle(), held_, mask_sigpipe_);
    if (k > 0) {
      held_ -= static_cast<std::size_t>(k);
      m.n += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      co_await to.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, m.ec));
      if (m.ec) co_return m;
      continue;
    }
    m.ec = k == 0 ? error_code(asio::error::broken_pipe)
                  : error_code(errno, asio::error::get_system_category());
    co_return m;
  }
#else
  if (held_ > 0) m.ec = asio::error::operation_not_supported;
#endif
  co_return m;
}

Awaitable<Result<std::size_t>> BodySource::SpliceSome(BodyPipe&, std::size_t) {
  co_return Fail("splice: not offered by this body");
}

namespace {

using detail::ErrText;
using detail::Stamp;

// System name lookups. Asio's resolver runs every lookup of a context on
// one private thread, one after another, with no deadline: one slow name
// held up every new upstream connection. Here getaddrinfo runs on a few
// threads of its own, the caller waits at most until the dial deadline, and
// answers are kept for a short while.
class SystemLookup {
 public:
  static SystemLookup& Get() {
    static SystemLookup* s = new SystemLookup();  // never destroyed: lookups may outlive main
    return *s;
  }

  // Addresses of host (port 0; the caller sets its own). ex must be serial
  // (a strand): the wake-up is posted there.
  Awaitable<Result<std::vector<asio::ip::address>>> Resolve(
      asio::any_io_executor ex, std::string host, std::optional<Clock::time_point> deadline) {
    if (auto hit = Cached(host)) co_return std::move(*hit);
    // A lookup can outlive its caller, even the caller's io_context (a
    // stopped runtime, a test's proxy gone). The pool's side therefore holds
    // neither the timer nor, once the wait is over, the caller's executor.
    struct Pending {
      std::mutex mu;
      bool done = false;
      int rc = 0;
      std::vector<asio::ip::address> addrs;
      std::optional<asio::any_io_executor> waiter;  // set while the caller waits
      std::weak_ptr<asio::steady_timer> timer;
    };
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_at(deadline ? *deadline : Clock::now() + std::chrono::minutes(5));
    auto p = std::make_shared<Pending>();
    p->waiter = ex;
    p->timer = timer;
    // Also when the frame is destroyed without resuming (its io_context shut down).
    struct EndWait {
      Pending& p;
      ~EndWait() {
        std::lock_guard lock(p.mu);
        p.waiter.reset();
      }
    } end_wait{*p};
    asio::post(pool_, [this, p, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      std::vector<asio::ip::address> addrs;
      for (addrinfo* i = list; rc == 0 && i; i = i->ai_next) {
        if (i->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(i->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sin->sin_addr, 4);
          addrs.emplace_back(asio::ip::address_v4(b));
        } else if (i->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          addrs.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
      if (list) ::freeaddrinfo(list);
      if (rc == 0 && !addrs.empty()) Keep(host, addrs);
      std::lock_guard lock(p->mu);
      p->done = true;
      p->rc = rc;
      p->addrs = std::move(addrs);
      if (p->waiter) {
        asio::post(*p->waiter, [t = p->timer] {
          if (auto timer = t.lock()) timer->cancel();
        });
      }
    });
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(p->mu);
    if (!p->done) co_return Fail("i/o timeout");
    if (p->rc == EAI_NONAME || p->rc == EAI_NODATA || p->rc == EAI_AGAIN ||
        (p->rc == 0 && p->addrs.empty()))
      co_return Fail("no such host");
    if (p->rc != 0) co_return Fail(ToLowerFirst(::gai_strerror(p->rc)));
    co_return std::move(p->addrs);
  }

 private:
  static constexpr auto kKeep = std::chrono::seconds(10);
  static constexpr std::size_t kMaxKept = 1024;

  static std::string ToLowerFirst(std::string m) {
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
  }

  std::optional<std::vector<asio::ip::address>> Cached(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(host);
    if (it == kept_.end()) return std::nullopt;
    if (Clock::now() >= it->second.until) {
      kept_.erase(it);
      return std::nullopt;
    }
    return it->second.addrs;
  }
  void Keep(const std::string& host, const std::vector<asio::ip::address>& addrs) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_[host] = Entry{addrs, Clock::now() + kKeep};
  }

  struct Entry {
    std::vector<asio::ip::address> addrs;
    Clock::time_point until;
  };
  asio::thread_pool pool_{4};
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kept_;
};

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
      auto addrs = co_await SystemLookup::Get().Resolve(ex, host, ctx.deadline);
      Stamp(ctx.trace, &Trace::dns_done);
      if (!addrs) co_return Fail("dial tcp: lookup " + host + ": " + addrs.error().message);
      for (const auto& a : *addrs) eps.emplace_back(a, port);
    }
    co_return co_await detail::ConnectAny(ex, std::move(eps), ctx);
  }
};

// Streaming gzip decoder with a bounded output: each call produces at most
// one buffer, however much the input expands. Concatenated members are read
// as one stream.
class Inflater {
 public:
  Inflater() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Hands over the next input; the bytes must stay put until Pending() is false.
  void Feed(std::string_view in) {
    if (in.empty()) return;
    started_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
  }
  // More output may come without new input.
  bool Pending() const { return z_.avail_in > 0 || out_full_; }

  // Decodes into out (at most n bytes); the count written.
  Result<std::size_t> Produce(char* out, std::size_t n) {
    std::size_t total = 0;
    out_full_ = false;
    while (total < n) {
      if (ended_) {
        if (z_.avail_in == 0) break;
        inflateReset(&z_);  // another member follows
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out + total);
      z_.avail_out = static_cast<uInt>(n - total);
      int rc = inflate(&z_, Z_NO_FLUSH);
      total = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
      if (rc != Z_OK) return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    out_full_ = total == n;
    return total;
  }

  Status Finish() const {
    if (started_ && !ended_) return Fail("unexpected EOF");
    return Ok();
  }

 private:
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  bool out_full_ = false;
};

// Why an attempt failed, and whether a fresh connection may try again.
struct AttemptError {
  Error err;
  bool retryable = false;
};

constexpr std::size_t kBodyBuffer = 64 * 1024;

// Whether work started from ex runs one piece at a time (a strand): then the
// time-out timer's handler and the exchange never run at once.
bool Serialised(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<Strand>() != nullptr || RunsOnOneThread(ex);
}

}  // namespace

// One kept-alive connection to an origin (or through a proxy). Idle in the
// pool it has no operation pending, so whichever exchange takes it drives
// its I/O from that exchange's executor.
struct UpstreamConnection {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  Clock::time_point idle_since{};
  std::string key;       // the origin (and the TLS sessions offered to it)
  std::string pool_key;  // the origin on the I/O context the socket lives on

  // The stage deadline of the exchange the connection carries, made by the
  // first exchange on its executor and kept while the connection is pooled:
  // a later deadline costs nothing once the alarm is armed (see Deadline),
  // where a timer of each exchange's own was made, armed and cancelled, with
  // the cancel's handler run, every time. It ends the connection when it
  // passes.
  std::unique_ptr<Deadline> watchdog;
  asio::any_io_executor watchdog_exec;

  UpstreamConnection() = default;
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;
  ~UpstreamConnection() { DropWatchdog(); }

  // Ends the watchdog and its alarm. The alarm's handler runs on
  // watchdog_exec; a pooled connection may be dropped by another thread (a
  // sweep, CloseIdle), so the deadline is ended on its own executor, never
  // beside a handler of its own.
  void DropWatchdog() {
    if (watchdog) asio::post(watchdog_exec, [w = std::move(watchdog)] {});
  }

  // The watchdog for an exchange running on ex (made on first use).
  Deadline& Watchdog(const asio::any_io_executor& ex, std::weak_ptr<UpstreamConnection> self) {
    if (!watchdog || watchdog_exec != ex) {
      DropWatchdog();
      watchdog = std::make_unique<Deadline>(ex, [self = std::move(self)] {
        if (auto c = self.lock()) c->Abort();
      });
      watchdog_exec = ex;
    }
    return *watchdog;
  }

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  bool open() { return (tls || plain) && socket().is_open(); }

  // Ends the connection at once: pending operations complete with an error.
  void Abort() {
    if (!(tls || plain)) return;
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  // A kept-alive connection that the server has closed (or sent something
  // unasked on) must not carry a new request.
  bool Stale() {
    if (!open()) return true;
    char c;
    ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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
    if (opt.proxy) {
      fixed = MakeRoute(*opt.proxy);
    } else if (opt.proxy_from_environment) {
      if (auto p = EnvironmentProxyFor(Origin{"http", "", 80})) env_http = MakeRoute(*p);
      if (auto p = EnvironmentProxyFor(Origin{"https", "", 443})) env_https = MakeRoute(*p);
      const char* np = std::getenv("NO_PROXY");
      if (!np || !*np) np = std::getenv("no_proxy");
      no_proxy = np ? np : "";
    }
    error_code ec;
    ssl_ctx.set_default_verify_paths(ec);
    if (!opt.ca_file.empty()) ssl_ctx.load_verify_file(opt.ca_file, ec);
    SSL_CTX* ctx = ssl_ctx.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Sessions (TLS 1.3 tickets included) are kept per origin and offered on
    // the next new connection, which then skips the full handshake.
    SSL_CTX_set_ex_data(ctx, CtxIndex(), this);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &ClientImpl::OnNewSession);
  }
  ~ClientImpl() {
    for (auto& [_, sess] : sessions) SSL_SESSION_free(sess);
  }

  // Slots of our own: Asio keeps its verify callback in the app data.
  static int CtxIndex() {
    static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
  }
  static int SslIndex() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
  }

  // OpenSSL hands over a session the server issued; the connection's pool
  // key sits in the SSL's app data.
  static int OnNewSession(SSL* ssl, SSL_SESSION* sess) {
    auto* self = static_cast<ClientImpl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()));
    auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, SslIndex()));
    if (!self || !key) return 0;
    std::lock_guard lk(self->session_mu);
    if (self->sessions.size() >= kMaxSessions && !self->sessions.count(*key)) {
      for (auto& [_, old] : self->sessions) SSL_SESSION_free(old);
      self->sessions.clear();
    }
    auto& slot = self->sessions[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = sess;
    return 1;  // the cache owns it now
  }
  // Offers the origin's last session to a new connection.
  void Resume(SSL* ssl, const std::string& key) {
    std::lock_guard lk(session_mu);
    auto it = sessions.find(key);
    if (it != sessions.end()) SSL_set_session(ssl, it->second);
  }

  // A connection pooled this recently is taken without the staleness peek
  // when the exchange may be retried whole on a fresh connection (`retryable`:
  // idempotent, no body): a server that closed it in the meantime costs one
  // failed attempt, while the peek is a system call on every exchange, a
  // tenth of the proxy's work on a small answer. Servers end idle
  // connections after seconds, not within this.
  static constexpr auto kTrustedIdle = std::chrono::milliseconds(100);

  std::shared_ptr<UpstreamConnection> Get(const std::string& key, bool retryable) {
    for (;;) {
      std::shared_ptr<UpstreamConnection> c;
      {
        std::lock_guard lk(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto& q = it->second;
        if (q.empty()) return nullptr;
        c = std::move(q.back());
        q.pop_back();
        --idle_total;
        // An emptied queue stays for the connection the exchange gives back
        // (a sweep removes it when it stays empty): dropping it made the map
        // node and the deque's blocks anew on every exchange of a client
        // with one connection.
      }
      // The staleness peek is a system call, and closing a stale connection
      // another: both outside the lock every I/O thread's exchanges take.
      const auto idle_for = Clock::now() - c->idle_since;
      if (retryable && idle_for < kTrustedIdle && c->open()) return c;
      if (idle_for <= opt.idle_timeout && !c->Stale()) return c;
    }
  }

  void Put(std::shared_ptr<UpstreamConnection> c) {
    // A pooled connection keeps a small read buffer, not the largest it saw.
    if (c->buf.capacity() > 16 * 1024) c->buf.shrink_to_fit();
    std::lock_guard lk(mu);
    auto now = Clock::now();
    c->idle_since = now;
    if (now - last_sweep > opt.idle_timeout / 2) Sweep(now);
    if (opt.max_idle_per_origin == 0 || opt.max_idle_total == 0) return;
    auto& q = idle[c->pool_key];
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
      if (it->second.empty()) continue;  // kept for its origin's next connection
      if (oldest == idle.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since)
        oldest = it;
    }
    if (oldest == idle.end()) return;
    // The emptied queue stays (a sweep removes it): Put holds a reference to
    // the queue it is about to add to, which may be this one.
    oldest->second.pop_front();
    --idle_total;
  }

  static constexpr std::size_t kMaxSessions = 1024;

  asio::any_io_executor io;
  ClientOptions opt;
  ssl::context ssl_ctx;
  std::shared_ptr<Dialer> dialer;
  // How requests reach an origin through a proxy.
  struct Route {
    std::optional<ProxyAddr> http;  // an HTTP proxy: plain requests go to it in absolute form
    std::shared_ptr<Dialer> via;    // opens connections to the origin through the proxy
                                    // (CONNECT for an HTTP proxy, or SOCKS5)
  };
  Route MakeRoute(const ProxyAddr& p) const {
    Route r;
    if (p.IsHTTP()) r.http = p;
    r.via = BuildConnectDial(p, dialer);
    return r;
  }
  std::optional<Route> fixed;  // opt.proxy
  // The environment's proxies, read once when the client is built.
  std::optional<Route> env_http, env_https;
  std::string no_proxy;

  // The proxy that carries requests to origin, if any: an HTTP proxy that
  // plain requests are sent to, or a dialer for the connection.
  std::pair<std::optional<ProxyAddr>, std::shared_ptr<Dialer>> ProxyFor(const Origin& o) const {
    const std::optional<Route>* r = &fixed;
    if (!fixed) {
      r = o.scheme == "https" ? &env_https : &env_http;
      if (*r && BypassProxy(no_proxy, o)) return {std::nullopt, nullptr};
    }
    if (!*r) return {std::nullopt, nullptr};
    if ((*r)->http && o.scheme == "http") return {(*r)->http, nullptr};
    return {std::nullopt, (*r)->via};
  }
  std::atomic<std::uint64_t> dials{0};

  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<UpstreamConnection>>> idle;
  std::size_t idle_total = 0;
  Clock::time_point last_sweep = Clock::now();

  std::mutex session_mu;
  std::unordered_map<std::string, SSL_SESSION*> sessions;
};

namespace {

// A whole body held in memory (Send, SendStreaming with a string body).
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string body) : body_(std::move(body)) {}
  Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, body_.size() - at_);
    std::memcpy(buf, body_.data() + at_, k);
    at_ += k;
    co_return k;
  }
  bool Rewind() override {
    at_ = 0;
    return true;
  }
  std::string_view Rest() const { return std::string_view(body_).substr(at_); }
  void Skip(std::size_t n) { at_ += n; }

 private:
  std::string body_;
  std::size_t at_ = 0;
};

}  // namespace

struct UpstreamExchange {
  explicit UpstreamExchange(asio::any_io_executor ex) : exec(ex) {}

  asio::any_io_executor exec;  // serial; every step of the exchange runs here
  std::shared_ptr<ClientImpl> client;
  std::shared_ptr<UpstreamConnection> conn;
  Origin origin;
  std::optional<ProxyAddr> proxy;  // the HTTP proxy plain requests are sent to, if any
  std::shared_ptr<Dialer> tunnel;  // or: opens the connection through a proxy
  RequestHead head;
  BodySource* body = nullptr;
  bool body_taken = false;             // bytes left the source
  bool wrote_any = false;              // bytes of this attempt reached the socket
  std::optional<Error> source_error;  // the source failed (the client went away)
  bool chunked_body = false;
  Trace* trace = nullptr;
  std::optional<Clock::time_point> deadline;
  bool asked_gzip = false;
  Canceller* cancel = nullptr;

  // The canceller aborts this connection from now on (nothing: no connection).
  void Watch(const std::shared_ptr<UpstreamConnection>& c) {
    if (!cancel) return;
    if (!c) {
      cancel->abort_ = nullptr;
      return;
    }
    cancel->abort_ = [w = std::weak_ptr<UpstreamConnection>(c)] {
      if (auto conn = w.lock()) conn->Abort();
    };
  }
  bool Cancelled() const { return cancel && cancel->Stopped(); }

  std::optional<http::response_parser<http::buffer_body>> parser;
  // The bytes of a Content-Length body still to come: they are read straight
  // off the connection into the caller's buffer, not through the parser.
  std::optional<std::uint64_t> direct_left;
  std::unique_ptr<char[]> raw;  // body bytes as they come off the parser
  std::size_t raw_size = 0;
  std::unique_ptr<char[]> out;  // decoded bytes when gzip is undone
  std::unique_ptr<Inflater> inflater;
  bool reusable = false;
  bool body_done = false;  // the parser has seen the body's end
  bool finished = false;   // the caller has been told the body ended

  // The current stage must end by t (nullopt: no limit); past it the
  // connection is ended (its watchdog).
  void ExpireAt(std::optional<Clock::time_point> t) {
    if (!conn) return;
    if (!t && (!conn->watchdog || conn->watchdog_exec != exec)) return;
    conn->Watchdog(exec, conn).Set(t);
  }
  // The stage's deadline passed and ended the connection.
  bool TimedOut() const { return conn && conn->watchdog && conn->watchdog->Expired(); }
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
    if (TimedOut()) {
      if (PastDeadline()) return "context deadline exceeded";
      return std::string(stage_timeout);
    }
    return std::string(prefix) + ErrText(ec);
  }

  void Release() {
    if (!conn) return;
    const bool timed_out = TimedOut();
    ExpireAt(std::nullopt);
    auto c = std::move(conn);
    Watch(nullptr);  // a pooled connection is no longer this exchange's to end
    // The armed alarm stays with a pooled connection only on an I/O context
    // of the Runtime, which runs until shutdown. Elsewhere the caller may run
    // its context until its work is done (a command's client, a test), and
    // an alarm left pending would hold run() until it went off.
    if (!RunsOnOneThread(exec)) c->DropWatchdog();
    if (reusable && c->buf.size() == 0 && c->open() && !timed_out) client->Put(std::move(c));
  }
};

namespace {

// Runs op on the exchange's executor: inline when the caller is already
// there (the proxy's connections), else hopping over and back.
template <class T>
Awaitable<T> OnExchange(UpstreamExchange& ex, Awaitable<T> op) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex.exec) co_return co_await std::move(op);
  auto spawned = asio::co_spawn(ex.exec, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// "METHOD target HTTP/1.1" and the fields, as they go on the wire.
std::string SerializeHead(const RequestHead& h) {
  std::string out;
  out.reserve(256);
  out.append(h.method_string()).push_back(' ');
  out.append(h.target()).append(" HTTP/1.1\r\n");
  for (const auto& f : h) out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string ChunkSize(std::size_t n) {
  char buf[20];
  auto [end, _] = std::to_chars(buf, buf + sizeof buf, n, 16);
  std::string s(buf, end);
  s.append("\r\n");
  return s;
}

// Writes the head and the body, pulling the body from its source piece by
// piece: the request leaves before the client has finished sending it.
// (A request without a body is written by ExchangeOn itself.)
template <class S>
Awaitable<error_code> WriteRequest(S& s, UpstreamExchange& ex) {
  error_code ec;
  std::string head = SerializeHead(ex.head);
  // A body held whole goes out with the head in one write.
  if (auto* whole = dynamic_cast<StringSource*>(ex.body); whole && !ex.chunked_body) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(whole->Rest())};
    ex.body_taken = !whole->Rest().empty();
    whole->Skip(whole->Rest().size());
    std::size_t n =
        co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, ec));
    ex.wrote_any = n > 0;
    co_return ec;
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
  bool first = true;
  // Past the part the record keeps, a large body from a plain client socket
  // moves to a plain upstream socket through a pipe, never entering the process.
  BodyPipe pipe;
  const bool splice_off = ex.chunked_body;
  for (;;) {
    if constexpr (std::is_same_v<S, tcp::socket>) {
      if (!splice_off && ex.body->CanSplice() && pipe.Open()) {
        if (first) {
          first = false;
          std::size_t n = co_await asio::async_write(s, asio::buffer(head),
                                                     asio::redirect_error(asio::use_awaitable, ec));
          if (n > 0) ex.wrote_any = true;
          if (ec) co_return ec;
        }
        auto got = co_await ex.body->SpliceSome(pipe, pipe.capacity());
        if (!got) {
          ex.source_error = got.error();
          co_return make_error_code(asio::error::connection_aborted);
        }
        if (*got == 0) co_return ec;
        ex.body_taken = true;
        ex.ExpireAt(ex.Sooner(ex.client->opt.body_timeout));
        auto moved = co_await pipe.Drain(s);
        if (moved.n > 0) ex.wrote_any = true;
        ex.ExpireAt(ex.deadline);
        if (moved.ec) co_return moved.ec;
        continue;
      }
    }
    auto got = co_await ex.body->ReadSome(buf.get(), kBodyBuffer);
    if (!got) {
      ex.source_error = got.error();
      co_return make_error_code(asio::error::connection_aborted);
    }
    if (*got > 0) ex.body_taken = true;
    std::string size_line, trailer;
    std::array<asio::const_buffer, 4> bufs;
    std::size_t nb = 0;
    if (first) bufs[nb++] = asio::buffer(head);
    if (ex.chunked_body) {
      if (*got > 0) {
        size_line = ChunkSize(*got);
        bufs[nb++] = asio::buffer(size_line);
        bufs[nb++] = asio::buffer(buf.get(), *got);
        bufs[nb++] = asio::buffer("\r\n", 2);
      } else {
        bufs[nb++] = asio::buffer("0\r\n\r\n", 5);
      }
    } else if (*got > 0) {
      bufs[nb++] = asio::buffer(buf.get(), *got);
    }
    first = false;
    if (nb > 0) {
      // Each piece must leave within the stage limit; the wait for the
      // client's next piece is the caller's to bound.
      ex.ExpireAt(ex.Sooner(ex.client->opt.body_timeout));
      std::size_t n = co_await asio::async_write(s, std::span(bufs.data(), nb),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) ex.wrote_any = true;
      ex.ExpireAt(ex.deadline);
      if (ec) co_return ec;
    }
    if (*got == 0) co_return ec;
  }
}

std::string TlsErrorText(ssl::stream<tcp::socket>& s, const error_code& ec) {
  long vr = SSL_get_verify_result(s.native_handle());
  if (vr != X509_V_OK)
    return std::string("tls: failed to verify certificate: x509: ") +
           X509_verify_cert_error_string(vr);
  std::string m = ErrText(ec);
  return "tls: " + m;
}

// Opens a fresh connection for ex.origin: dial (through the proxy when one is
// set) and, for https, the TLS handshake with SNI and host verification.
Awaitable<Result<void>> Connect(UpstreamExchange& ex) {
  ClientImpl& c = *ex.client;
  UpstreamConnection& conn = *ex.conn;
  DialContext dctx{ex.trace, ex.Sooner(c.opt.connect_timeout)};
  Result<Socket> sock = Fail("no dialer");
  if (ex.tunnel) {
    sock = co_await ex.tunnel->Dial(ex.exec, ex.origin.host, ex.origin.port, dctx);
  } else if (ex.proxy) {
    sock = co_await c.dialer->Dial(ex.exec, ex.proxy->host,
                                   static_cast<std::uint16_t>(ex.proxy->port), dctx);
  } else {
    sock = co_await c.dialer->Dial(ex.exec, ex.origin.host, ex.origin.port, dctx);
  }
  if (!sock) {
    if (ex.PastDeadline()) co_return Fail("context deadline exceeded");
    co_return std::unexpected(sock.error());
  }
  if (ex.Cancelled()) co_return Fail("exchange cancelled");
  c.dials.fetch_add(1, std::memory_order_relaxed);
  if (ex.origin.scheme != "https") {
    conn.plain.emplace(std::move(*sock));
    co_return Result<void>{};
  }
  conn.tls.emplace(std::move(*sock), c.ssl_ctx);
  SSL* native = conn.tls->native_handle();
  const std::string& host = ex.origin.host;
  error_code ec;
  asio::ip::make_address(host, ec);
  const bool ip = !ec;
  if (!ip) SSL_set_tlsext_host_name(native, host.c_str());
  if (c.opt.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    int set = 0;
    if (ip) {
      set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      set = X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    // A name the verifier cannot take (an address with a zone) would leave
    // only the chain checked: any trusted certificate would then pass.
    if (set != 1) co_return Fail("tls: cannot verify the server's name \"" + host + "\"");
    conn.tls->set_verify_mode(ssl::verify_peer);
  } else {
    conn.tls->set_verify_mode(ssl::verify_none);
  }
  SSL_set_ex_data(native, ClientImpl::SslIndex(), &conn.key);
  c.Resume(native, conn.key);
  ex.ExpireAt(ex.Sooner(c.opt.tls_handshake_timeout));
  Stamp(ex.trace, &Trace::tls_start);
  ec.clear();
  co_await conn.tls->async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  Stamp(ex.trace, &Trace::tls_done);
  if (ec) {
    if (ex.TimedOut())
      co_return Fail(ex.PastDeadline() ? "context deadline exceeded"
                                       : "net/http: TLS handshake timeout");
    co_return Fail(TlsErrorText(*conn.tls, ec));
  }
  co_return Result<void>{};
}

// Whether the request lets the connection go on after its answer.
bool HeadKeepAlive(const RequestHead& h) {
  bool close = false, keep = false;
  for (auto t : http::token_list{h[http::field::connection]}) {
    if (beast::iequals(t, "close")) close = true;
    if (beast::iequals(t, "keep-alive")) keep = true;
  }
  return h.version() >= 11 ? !close : keep;
}

// Methods whose repetition has the effect of one request.
bool IsIdempotent(http::verb m) {
  switch (m) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

bool IsRetryableRead(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated || ec == asio::error::broken_pipe ||
         ec == http::error::end_of_stream;
}

template <class S>
Awaitable<std::expected<void, AttemptError>> ExchangeOn(S& s, UpstreamExchange& ex, bool reused) {
  ClientImpl& c = *ex.client;
  UpstreamConnection& conn = *ex.conn;
  // A stale kept-alive connection may fail an exchange; it is tried again on
  // a fresh one only when the origin cannot have acted on it (nothing was
  // written, or the method is idempotent) and the body can be sent again.
  ex.wrote_any = false;
  auto may_retry = [&] {
    return reused && (!ex.wrote_any || IsIdempotent(ex.head.method())) &&
           (!ex.body_taken || (ex.body && ex.body->Rewind()));
  };

  ex.ExpireAt(ex.deadline);
  error_code ec;
  if (!ex.body) {
    // Most requests have no body: the head is written here, without the
    // coroutine frame WriteRequest would cost.
    std::string head = SerializeHead(ex.head);
    std::size_t n = co_await asio::async_write(s, asio::buffer(head),
                                               asio::redirect_error(asio::use_awaitable, ec));
    ex.wrote_any = n > 0;
  } else {
    ec = co_await WriteRequest(s, ex);
  }
  if (ex.source_error) co_return std::unexpected(AttemptError{*ex.source_error, false});
  if (ec) {
    std::string text = ex.TimeoutText(ec, "i/o timeout", "write request: ");
    co_return std::unexpected(AttemptError{Error{text}, !ex.TimedOut() && may_retry()});
  }
  Stamp(ex.trace, &Trace::wrote_request);

  ex.ExpireAt(ex.Sooner(c.opt.response_header_timeout));
  if (conn.buf.size() == 0) {
    std::size_t n = co_await s.async_read_some(conn.buf.prepare(16384),
                                               asio::redirect_error(asio::use_awaitable, ec));
    conn.buf.commit(n);
    if (n > 0) Stamp(ex.trace, &Trace::got_first_byte);
    if (ec && n == 0) {
      bool retry = !ex.TimedOut() && IsRetryableRead(ec) && may_retry();
      // The time-out closes the socket: what the read then reports is not the peer's doing.
      if (!ex.TimedOut() && (ec == asio::error::eof || ec == ssl::error::stream_truncated))
        co_return std::unexpected(AttemptError{Error{"EOF"}, retry});
      std::string text = ex.TimeoutText(ec, kResponseHeaderTimeout, "read response: ");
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
    if (ex.head.method() == http::verb::head) ex.parser->skip(true);
    co_await http::async_read_header(s, conn.buf, *ex.parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) {
      co_return std::unexpected(AttemptError{
          Error{"net/http: server response headers exceeded " +
                std::to_string(c.opt.header_limit) + " bytes; aborted"},
          false});
    }
    if (ec) {
      std::string text;
      if (!ex.TimedOut() &&
          (ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == ssl::error::stream_truncated))
        text = "unexpected EOF";
      else
        text = ex.TimeoutText(ec, kResponseHeaderTimeout,
                              "malformed HTTP response: ");
      co_return std::unexpected(AttemptError{Error{text}, false});
    }
    if (c.opt.max_header_fields > 0) {
      const auto& f = ex.parser->get();
      std::size_t n = 0;
      for (auto it = f.begin(); it != f.end() && n <= c.opt.max_header_fields; ++it) ++n;
      if (n > c.opt.max_header_fields)
        co_return std::unexpected(AttemptError{
            Error{"net/http: server response headers exceeded " +
                  std::to_string(c.opt.max_header_fields) + " fields; aborted"},
            false});
    }
    int code = ex.parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  auto& msg = ex.parser->get();
  ex.reusable = ex.parser->keep_alive() && HeadKeepAlive(ex.head) && msg.result_int() != 101;
  if (ex.asked_gzip && EqualFold(msg[http::field::content_encoding], "gzip")) {
    ex.inflater = std::make_unique<Inflater>();
    msg.erase(http::field::content_encoding);
    msg.erase(http::field::content_length);
  }
  ex.body_done = ex.parser->is_done();
  if (!ex.body_done && !ex.parser->chunked()) {
    if (auto n = ex.parser->content_length()) ex.direct_left = *n;
  }
  co_return std::expected<void, AttemptError>{};
}

Awaitable<std::expected<void, AttemptError>> RunAttempt(UpstreamExchange* ex, bool reused) {
  if (ex->Cancelled()) co_return std::unexpected(AttemptError{Error{"exchange cancelled"}, false});
  ex->Watch(ex->conn);
  if (!reused) {
    auto r = co_await Connect(*ex);
    if (!r) co_return std::unexpected(AttemptError{r.error(), false});
  }
  if (ex->conn->tls) co_return co_await ExchangeOn(*ex->conn->tls, *ex, reused);
  co_return co_await ExchangeOn(*ex->conn->plain, *ex, reused);
}

// The buffer the view form of ReadSome hands out pieces from (and gzip's
// input). A small body of known length gets a buffer its size: most answers
// are a few kilobytes, and a fresh 64 KiB block per exchange costs more than
// the exchange's own work. Never zeroed: the reads write before anyone reads.
void EnsureRaw(UpstreamExchange& ex) {
  if (ex.raw) return;
  auto length = ex.parser->content_length();
  ex.raw_size = length ? std::clamp<std::uint64_t>(*length, 1, kBodyBuffer) : kBodyBuffer;
  ex.raw = std::make_unique_for_overwrite<char[]>(ex.raw_size);
}

// Counts bytes of a declared-length body read straight into a caller's buffer.
void CountDirect(UpstreamExchange& ex, std::size_t got) {
  *ex.direct_left -= got;
  if (*ex.direct_left == 0) ex.body_done = true;
}

// Bytes of a declared-length body that came off the socket with earlier reads
// (the head's), copied into buf: at most n, and no more than the body has left.
std::size_t TakeBuffered(UpstreamExchange& ex, char* buf, std::size_t n) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *ex.direct_left));
  const std::size_t got = asio::buffer_copy(asio::buffer(buf, want), ex.conn->buf.data());
  ex.conn->buf.consume(got);
  CountDirect(ex, got);
  return got;
}

// After a read of the body: a failed connection is closed, and one whose body
// has ended goes back to the pool.
void AfterBodyRead(UpstreamExchange& ex, bool failed, bool ended) {
  if (failed) {
    ex.conn->Abort();
    ex.conn.reset();
    ex.finished = true;
  } else if (ended) {
    ex.finished = true;
    ex.Release();
  }
}

// Reads the next piece of the body off the wire into buf (at most n bytes);
// its length.
template <class S>
Awaitable<Result<std::size_t>> ReadRawOn(S& s, UpstreamExchange& ex, char* buf, std::size_t n) {
  // A progress limit per piece: an event stream may be quiet, but not forever.
  ex.ExpireAt(ex.Sooner(ex.client->opt.response_body_timeout));
  error_code ec;
  if (ex.direct_left) {
    // Bytes that came with the head first, then the socket's own: one read
    // of up to n bytes where the parser would take them 16 KiB at a time and
    // copy them once more.
    if (ex.conn->buf.size() > 0) co_return TakeBuffered(ex, buf, n);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *ex.direct_left));
    std::size_t got = co_await s.async_read_some(asio::buffer(buf, want),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!ex.TimedOut() && (ec == asio::error::eof || ec == ssl::error::stream_truncated))
        co_return Fail("unexpected EOF");
      co_return Fail(ex.TimeoutText(ec, "i/o timeout", "read body: "));
    }
    CountDirect(ex, got);
    co_return got;
  }
  auto& body = ex.parser->get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  co_await http::async_read_some(s, ex.conn->buf, *ex.parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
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
  if (ex.parser->is_done()) ex.body_done = true;
  co_return n - body.size;
}

// The next decoded piece of the body into buf (at most n bytes); 0 at its end.
Awaitable<Result<std::size_t>> ReadBodyInto(UpstreamExchange* ex, char* buf, std::size_t n) {
  for (;;) {
    if (ex->inflater && ex->inflater->Pending()) {
      auto k = ex->inflater->Produce(buf, n);
      if (!k) co_return std::unexpected(k.error());
      if (*k > 0) co_return *k;
      if (ex->inflater->Pending()) continue;
    }
    if (ex->body_done) {
      if (ex->inflater) {
        if (auto st = ex->inflater->Finish(); !st) co_return std::unexpected(st.error());
      }
      co_return std::size_t{0};
    }
    // Compressed bytes go to the raw buffer and are inflated into buf.
    char* dst = buf;
    std::size_t cap = n;
    if (ex->inflater) {
      EnsureRaw(*ex);
      dst = ex->raw.get();
      cap = ex->raw_size;
    }
    // Not a conditional with a co_await in each arm (asio/run_on.h).
    Result<std::size_t> got = Fail("no connection");
    if (ex->conn->tls)
      got = co_await ReadRawOn(*ex->conn->tls, *ex, dst, cap);
    else
      got = co_await ReadRawOn(*ex->conn->plain, *ex, dst, cap);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) continue;
    if (!ex->inflater) co_return *got;
    ex->inflater->Feed(std::string_view(dst, *got));
  }
}

// The next decoded piece of the body in the exchange's own buffer; empty at its end.
Awaitable<Result<std::string_view>> ReadBodyStep(UpstreamExchange* ex) {
  char* buf = nullptr;
  std::size_t cap = 0;
  if (ex->inflater) {
    if (!ex->out) ex->out = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
    buf = ex->out.get();
    cap = kBodyBuffer;
  } else {
    EnsureRaw(*ex);
    buf = ex->raw.get();
    cap = ex->raw_size;
  }
  auto got = co_await ReadBodyInto(ex, buf, cap);
  if (!got) co_return std::unexpected(got.error());
  co_return std::string_view(buf, *got);
}

// The next piece of a declared-length body off the connection into the pipe.
Awaitable<Result<std::size_t>> SpliceBody(UpstreamExchange* ex, BodyPipe* pipe, std::size_t n) {
  ex->ExpireAt(ex->Sooner(ex->client->opt.response_body_timeout));
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *ex->direct_left));
  auto m = co_await pipe->Fill(*ex->conn->plain, want);
  if (m.ec) {
    if (!ex->TimedOut() && m.ec == asio::error::eof) co_return Fail("unexpected EOF");
    co_return Fail(ex->TimeoutText(m.ec, "i/o timeout", "read body: "));
  }
  CountDirect(*ex, m.n);
  co_return m.n;
}

// The connection after a 101 answer, handed out for a two-way copy. Driven
// from the caller's executor like the exchange was.
class DetachedStream final : public RawStream {
 public:
  explicit DetachedStream(std::shared_ptr<UpstreamConnection> c) : conn_(std::move(c)) {}
  ~DetachedStream() override { Close(); }

  std::string TakeBuffered() override {
    std::string s = beast::buffers_to_string(conn_->buf.data());
    conn_->buf.consume(conn_->buf.size());
    return s;
  }

  Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    error_code ec;
    std::size_t got;
    if (conn_->tls)
      got = co_await conn_->tls->async_read_some(asio::buffer(buf, n),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    else
      got = co_await conn_->plain->async_read_some(asio::buffer(buf, n),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
    if (ec && got == 0) co_return Fail("read: " + ErrText(ec));
    co_return got;
  }

  Awaitable<Status> Write(std::string_view data) override {
    error_code ec;
    if (conn_->tls)
      co_await asio::async_write(*conn_->tls, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(*conn_->plain, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail("write: " + ErrText(ec));
    co_return Ok();
  }

  Awaitable<void> CloseWrite() override {
    // A TCP half-close for both kinds: a TLS close_notify would need a
    // shutdown exchange that races the reading side.
    error_code ec;
    conn_->socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  void Close() override {
    if (conn_) conn_->Abort();
  }

 private:
  std::shared_ptr<UpstreamConnection> conn_;
};

// Fills in what the wire needs and reports whether gzip was asked for here.
bool PrepareHead(RequestHead& head, const Origin& origin, bool disable_compression) {
  head.version(11);
  if (head.find(http::field::host) == head.end()) head.set(http::field::host, origin.HostHeader());
  bool asked = false;
  if (!disable_compression && head.find(http::field::accept_encoding) == head.end() &&
      head.find(http::field::range) == head.end() && head.method() != http::verb::head) {
    head.set(http::field::accept_encoding, "gzip");
    asked = true;
  }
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

ResponseStream::ResponseStream(std::unique_ptr<UpstreamExchange> ex) : ex_(std::move(ex)) {}
ResponseStream::~ResponseStream() = default;
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;

ResponseHeader& ResponseStream::header() { return ex_->parser->get().base(); }

std::optional<std::uint64_t> ResponseStream::BodyLength() const {
  if (ex_->inflater || ex_->parser->chunked()) return std::nullopt;
  if (auto n = ex_->parser->content_length()) return *n;
  if (ex_->body_done) return 0;  // no body (a bodiless status)
  return std::nullopt;
}

bool ResponseStream::BodyUntilClose() const {
  return !ex_->body_done && !ex_->parser->chunked() && !ex_->parser->content_length();
}

Awaitable<Result<std::string_view>> ResponseStream::ReadSome() {
  if (!ex_ || ex_->finished) co_return std::string_view();
  if (!ex_->conn) {
    ex_->finished = true;
    co_return std::string_view();
  }
  auto step = ReadBodyStep(ex_.get());
  Result<std::string_view> got = co_await OnExchange(*ex_, std::move(step));
  AfterBodyRead(*ex_, !got, got && got->empty());
  co_return got;
}

std::optional<std::size_t> ResponseStream::ReadReady(char* buf, std::size_t n) {
  if (!ex_ || ex_->finished || n == 0 || !ex_->conn) return std::nullopt;
  if (ex_->inflater) return std::nullopt;
  if (ex_->body_done) {
    AfterBodyRead(*ex_, false, true);
    return std::size_t{0};
  }
  if (!ex_->direct_left || ex_->conn->buf.size() == 0) return std::nullopt;
  return TakeBuffered(*ex_, buf, n);
}

Awaitable<Result<std::size_t>> ResponseStream::ReadSome(char* buf, std::size_t n) {
  if (!ex_ || ex_->finished || n == 0) co_return std::size_t{0};
  if (auto ready = ReadReady(buf, n)) co_return *ready;
  if (!ex_->conn) {
    ex_->finished = true;
    co_return std::size_t{0};
  }
  auto step = ReadBodyInto(ex_.get(), buf, n);
  Result<std::size_t> got = co_await OnExchange(*ex_, std::move(step));
  AfterBodyRead(*ex_, !got, got && *got == 0);
  co_return got;
}

bool ResponseStream::CanSplice() const {
  return ex_ && !ex_->finished && ex_->conn && ex_->conn->plain && !ex_->inflater &&
         ex_->direct_left && *ex_->direct_left > 0 && ex_->conn->buf.size() == 0;
}

Awaitable<Result<std::size_t>> ResponseStream::SpliceSome(BodyPipe& pipe, std::size_t n) {
  if (!ex_ || ex_->finished || n == 0) co_return std::size_t{0};
  if (ex_->conn && ex_->body_done) {
    AfterBodyRead(*ex_, false, true);
    co_return std::size_t{0};
  }
  if (!CanSplice()) co_return Fail("splice: the body cannot be moved as it is");
  auto step = SpliceBody(ex_.get(), &pipe, n);
  Result<std::size_t> got = co_await OnExchange(*ex_, std::move(step));
  AfterBodyRead(*ex_, !got, false);
  co_return got;
}

Awaitable<Result<bool>> ResponseStream::Read(std::string& out) {
  auto got = co_await ReadSome();
  if (!got) co_return std::unexpected(got.error());
  if (got->empty()) co_return false;
  out.append(*got);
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
  ex_->ExpireAt(std::nullopt);
  ex_->conn->DropWatchdog();  // the stream's new owner sets its own limits
  ex_->Watch(nullptr);  // the stream's new owner ends it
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

Awaitable<Result<ResponseStream>> Client::Open(Origin origin, RequestHead head, BodySource* body,
                                               SendOptions opt) {
  auto impl = impl_;
  asio::any_io_executor here = co_await asio::this_coro::executor;
  auto ex = std::make_unique<UpstreamExchange>(
      Serialised(here) ? here : asio::any_io_executor(asio::make_strand(here)));
  ex->client = impl;
  ex->origin = origin;
  ex->trace = opt.trace;
  ex->deadline = opt.deadline;
  ex->cancel = opt.cancel;
  ex->asked_gzip = PrepareHead(head, origin, impl->opt.disable_compression);
  std::tie(ex->proxy, ex->tunnel) = impl->ProxyFor(origin);
  if (ex->proxy) {
    std::string target(head.target());
    if (target.empty() || target[0] == '/') head.target("http://" + origin.HostHeader() + target);
    // Meant for the proxy, which takes it off; a request inside a tunnel never carries it.
    if (ex->proxy->HasCredentials())
      head.set(http::field::proxy_authorization, BasicProxyAuthorization(*ex->proxy));
  }
  ex->body = body;
  ex->chunked_body = body && http::token_list(head[http::field::transfer_encoding])
                                 .exists("chunked");
  ex->head = std::move(head);
  // Idle connections are kept per origin and I/O context: one taken up by an
  // exchange on another thread would have each of its reads completed across
  // threads. The origin alone names the TLS sessions offered to it.
  std::string pool_key = origin.scheme;
  pool_key.append("://").append(origin.HostPort());
  const std::size_t origin_len = pool_key.size();
  {
    char tag[2 + 2 * sizeof(void*)];
    auto* ctx = &asio::query(ex->exec, asio::execution::context);
    tag[0] = ' ';
    auto [end, _] = std::to_chars(tag + 1, tag + sizeof tag,
                                  reinterpret_cast<std::uintptr_t>(ctx), 16);
    pool_key.append(tag, end);
  }

  for (int attempt = 0;; ++attempt) {
    auto conn =
        attempt == 0 ? impl->Get(pool_key, !body && IsIdempotent(ex->head.method())) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_shared<UpstreamConnection>();
      conn->key = pool_key.substr(0, origin_len);
      conn->pool_key = pool_key;
    }
    ex->conn = conn;
    ex->parser.reset();
    ex->inflater.reset();
    if (ex->trace) ex->trace->reused = reused;
    // On the caller's own executor (the proxy's connections) the attempt runs
    // inline: a hop through OnExchange is one coroutine frame more per exchange.
    std::expected<void, AttemptError> r;
    if (ex->exec == here) {
      r = co_await RunAttempt(ex.get(), reused);
    } else {
      auto run = RunAttempt(ex.get(), reused);
      r = co_await OnExchange(*ex, std::move(run));
    }
    if (r) co_return ResponseStream(std::move(ex));
    ex->conn->Abort();
    ex->conn.reset();
    ex->Watch(nullptr);
    if (r.error().retryable && attempt == 0 && !ex->PastDeadline() && !ex->Cancelled()) continue;
    co_return std::unexpected(r.error().err);
  }
}

Awaitable<Result<ResponseStream>> Client::SendStreaming(Origin origin, Request req,
                                                        SendOptions opt) {
  req.prepare_payload();  // Content-Length from the body (none for an empty GET)
  auto source = std::make_unique<StringSource>(std::move(req.body()));
  RequestHead head(std::move(req.base()));
  // The body is written (and retried) within Open: the source may go after it.
  BodySource* raw = source.get();
  co_return co_await Open(std::move(origin), std::move(head), raw, opt);
}

Awaitable<Result<Response>> Client::Send(Origin origin, Request req, SendOptions opt) {
  auto s = co_await SendStreaming(std::move(origin), std::move(req), opt);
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
