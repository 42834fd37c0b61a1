// The request loop of a client connection and the one exchange path every
// request takes: head read, rule plan, local answer or forward with both
// bodies streamed through fixed buffers, one record at the end.

#include "proxy/client_connection.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <sys/mman.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "asio/run_on.h"
#include "core/files.h"
#include "core/port.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/h2_session.h"
#include "proxy/pac.h"
#include "proxy/request_check.h"
#include "proxy/spawn_log.h"
#include "proxy/wire.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kBodyBuffer = 64 * 1024;
// A body read straight into the record's copy needs no buffer of its own, so
// its reads may be larger: a sixteenth of the system calls for a large body.
constexpr std::size_t kKeptRead = 1024 * 1024;
// Bodies from this size on may move through a pipe between two plain
// sockets once the record has its copy; a shorter one is copied, which is
// cheaper than making the pipe.
constexpr std::uint64_t kSpliceFrom = 256 * 1024;
// A record waits this long at most for the connection's process lookup.
constexpr auto kAttributionBound = std::chrono::milliseconds(50);

const logger::Logger kLog("proxy.server");

constexpr std::string_view kNonProxyBody =
    "This is a proxy server. Does not respond to non-proxy requests.";

bool IsParseError(const beast::error_code& ec) {
  static const auto& cat = http::make_error_code(http::error::bad_target).category();
  return ec.category() == cat && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

std::size_t Limit(std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); }

// The record's copy of a large body is written once, front to back, into
// fresh memory: on 4 KiB pages that is a page fault every 4 KiB, and on a
// virtual machine the faults cost more than the copy (0.2 s of CPU for a
// 50 MB copy, against 5 ms on huge pages). Asked only for blocks that
// glibc maps on their own (from 32 MiB on) and that are filled whole: heap
// memory flagged so would keep huge pages resident after it is freed.
void PreferHugePages(std::string& reserved) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (reserved.capacity() < (32u << 20)) return;
  const auto at = reinterpret_cast<std::uintptr_t>(reserved.data());
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + reserved.capacity()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)reserved;
#endif
}

}  // namespace

struct Attribution {
  std::mutex mu;
  bool done = false;
  std::optional<process::Info> info;
  // A record waiting for the answer: its timer is cancelled when it comes.
  std::shared_ptr<asio::steady_timer> waiter;
  // Records published before the answer came: they get it as an update.
  std::vector<capture::RecordPtr> late;
};

namespace {

// The lookup's answer reached `state`: records that did not wait for it are
// replaced in the store by a copy that names the process, and announced.
void AttributeLate(Attribution& state, CaptureHandler& handler) {
  std::vector<capture::RecordPtr> late;
  std::optional<process::Info> info;
  {
    std::lock_guard lock(state.mu);
    late.swap(state.late);
    info = state.info;
  }
  if (!info) return;
  for (const auto& old : late) {
    auto r = std::make_shared<capture::CaptureRecord>(*old);
    r->process_name = info->name;
    r->process_id = info->pid;
    handler.Republish(r);
  }
}

}  // namespace

// The client's request body as the upstream exchange pulls it: piece by
// piece through the caller's buffer, with a capped copy for the record.
template <class S>
class ClientBody final : public net::BodySource {
 public:
  ClientBody(ClientConnection& c, S& s, RequestParser& p, std::string& kept, std::size_t limit,
             bool expect_continue)
      : c_(c), s_(s), p_(p), kept_(kept), limit_(limit), expect_(expect_continue) {}

  awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    if (Complete()) co_return std::size_t{0};
    if (expect_) {
      // The upstream is reached: now the client may send its body.
      expect_ = false;
      if (!co_await c_.WriteAll(s_, "HTTP/1.1 100 Continue\r\n\r\n"))
        co_return Fail("client closed the connection");
    }
    if (!left_ && !p_.chunked()) {
      if (auto n = p_.content_length_remaining()) left_ = *n;
    }
    if (left_) {
      // A body of declared length is read straight into the caller's buffer:
      // the bytes that came with the head first, then the socket's own, up
      // to the buffer's size in one read (the parser would take them in
      // pieces of its read size and copy them once more). Never past the
      // body's end, so the next request stays in buf_ for the parser.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
      std::size_t got = 0;
      if (c_.buf_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(buf, want), c_.buf_.data());
        c_.buf_.consume(got);
      } else {
        c_.deadline_.After(c_.e_->opts.idle_timeout);
        auto [ec, k] = co_await s_.async_read_some(asio::buffer(buf, want), kTok);
        c_.deadline_.Clear();
        if (ec) {
          if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            ec = http::error::partial_message;
          co_return Fail("read request body: " + ec.message());
        }
        got = k;
      }
      *left_ -= got;
      AppendCapped(kept_, std::string_view(buf, got), limit_);
      co_return got;
    }
    for (;;) {
      auto& body = p_.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      c_.deadline_.After(c_.e_->opts.idle_timeout);
      auto [ec, used] = co_await http::async_read_some(s_, c_.buf_, p_, kTok);
      c_.deadline_.Clear();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        bad_framing_ = IsParseError(ec);
        co_return Fail("read request body: " + ec.message());
      }
      const std::size_t got = n - body.size;
      if (got == 0 && !p_.is_done()) continue;
      AppendCapped(kept_, std::string_view(buf, got), limit_);
      co_return got;
    }
  }

  // Reads and drops the rest of the body (a request answered locally), so the
  // connection can carry the next request. False when the client is gone.
  awaitable<bool> Drain() {
    if (Complete()) co_return true;
    auto scratch = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
    for (;;) {
      auto got = co_await ReadSome(scratch.get(), kBodyBuffer);
      if (!got) co_return false;
      if (*got == 0) co_return true;
    }
  }

  // A large body of declared length on a plain socket, once the record has
  // its copy and nothing of the body waits in the connection's buffer.
  bool CanSplice() override {
    if constexpr (!std::is_same_v<S, PlainStream>) {
      return false;
    } else {
      if (expect_ || kept_.size() < limit_ || c_.buf_.size() > 0 || p_.chunked()) return false;
      auto length = p_.content_length();
      if (!length || *length < kSpliceFrom) return false;
      if (!left_) {
        if (auto rest = p_.content_length_remaining()) left_ = *rest;
      }
      return left_ && *left_ > 0;
    }
  }

  awaitable<Result<std::size_t>> SpliceSome(net::BodyPipe& pipe, std::size_t n) override {
    if (Complete()) co_return std::size_t{0};
    if constexpr (std::is_same_v<S, PlainStream>) {
      c_.deadline_.After(c_.e_->opts.idle_timeout);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
      auto moved = co_await pipe.Fill(s_, want);
      c_.deadline_.Clear();
      if (moved.ec) {
        if (moved.ec == asio::error::eof) moved.ec = http::error::partial_message;
        co_return Fail("read request body: " + moved.ec.message());
      }
      *left_ -= moved.n;
      co_return moved.n;
    } else {
      co_return Fail("read request body: no pipe for this stream");
    }
  }

  bool Complete() const { return p_.is_done() || (left_ && *left_ == 0); }
  bool BadFraming() const { return bad_framing_; }

 private:
  ClientConnection& c_;
  S& s_;
  RequestParser& p_;
  std::string& kept_;
  std::size_t limit_;
  bool expect_;
  bool bad_framing_ = false;
  std::optional<std::uint64_t> left_;  // of a body of declared length
};

ClientConnection::ClientConnection(std::shared_ptr<Engine> e, std::shared_ptr<Listener> l,
                                   tcp::socket s)
    : e_(std::move(e)),
      l_(std::move(l)),
      socket_(std::move(s)),
      deadline_(socket_.get_executor(), nullptr) {
  // Whatever the connection waits on when its deadline passes (a silent
  // client, a stalled write, a tunnel with no bytes either way) ends with it.
  deadline_.OnExpire([this] {
    CloseSocket();
    if (splice_up_) splice_up_->Close();
  });
  beast::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    remote_ = JoinHostPort(addr.to_string(), std::to_string(ep.port()));
  }
  socket_.set_option(tcp::no_delay(true), ec);
  net::SetKeepAlive(socket_);
}

ClientConnection::~ClientConnection() { l_->Remove(this); }

bool ClientConnection::Retired() const {
  return l_->stopping || (!fresh_.load() && l_->epoch.load() != epoch_.load());
}

void ClientConnection::CloseSocket() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void ClientConnection::RequestClose(bool force) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), force] {
    if (self->h2_) {
      if (self->Retired()) H2Shutdown(*self->h2_, force);
      return;
    }
    if (!self->Retired() || (!force && self->state_ == State::kBusy)) return;
    self->CloseSocket();
    if (self->splice_up_) self->splice_up_->Close();
    // A busy exchange may be waiting on its upstream only: end that side too.
    if (self->upstream_) self->upstream_->Stop();
  });
}

void Listener::Add(ClientConnection* c, std::weak_ptr<ClientConnection> w) {
  std::lock_guard lock(mu);
  conns.emplace(c, std::move(w));
}

void Listener::Remove(ClientConnection* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

void Listener::AcceptLoopEnded() {
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

bool RetiredGone(const Listener& l, const std::vector<ClientConnection*>& live) {
  // A connection still in the table is alive: it leaves it (under l.mu) in
  // its destructor, so no reference is taken here.
  return std::all_of(live.begin(), live.end(),
                     [&](ClientConnection* c) { return !l.conns.count(c) || !c->Retired(); });
}

void CloseConnections(Listener& l, bool force) {
  std::vector<std::shared_ptr<ClientConnection>> live;
  {
    std::lock_guard lock(l.mu);
    for (auto& [_, w] : l.conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->RequestClose(force);
}

void ServeConnection(std::shared_ptr<Engine> engine, std::shared_ptr<Listener> listener,
                     tcp::socket socket) {
  auto ex = socket.get_executor();
  auto conn = std::make_shared<ClientConnection>(std::move(engine), listener, std::move(socket));
  listener->Add(conn.get(), conn);
  asio::co_spawn(ex, [conn]() -> awaitable<void> { co_await conn->Run(); },
                 LogSpawnFailure{kLog, "proxy connection"});
}

// ---- Process attribution ------------------------------------------------------

void ClientConnection::StartAttribution() {
  attribution_ = std::make_shared<Attribution>();
  auto resolver = e_->handler->resolver();
  std::string host, port_text;
  int port = 0;
  if (resolver && SplitHostPort(remote_, host, port_text)) {
    port = ParsePort(port_text).value_or(0);
  }
  // Only a client on this machine can be found among its sockets.
  if (!resolver || host.empty() || !e_->self->IsLocal(host)) {
    attribution_->done = true;
    return;
  }
  std::optional<process::Info> hit;
  if (e_->cache && e_->cache->Lookup(host, port, &hit)) {
    attribution_->info = std::move(hit);
    attribution_->done = true;
    return;
  }
  // The proxy's end of the connection names the client's socket by its whole
  // 4-tuple: the kernel finds it in its hash table. Asked by port alone, it
  // walks every TCP socket, TIME_WAIT included, which under a client that
  // opens a connection per request is thousands each time.
  std::string local_host;
  int local_port = 0;
  beast::error_code ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    local_host = addr.to_string();
    local_port = ep.port();
  }
  asio::post(e_->rt.workers(), [state = attribution_, handler = e_->handler, resolver, host,
                                 port, local_host, local_port] {
    auto info = local_host.empty() ? resolver->Resolve(host, port)
                                   : resolver->ResolveConnection(host, port, local_host, local_port);
    {
      std::lock_guard lock(state->mu);
      state->info = std::move(info);
      state->done = true;
      if (auto w = state->waiter) asio::post(w->get_executor(), [w] { w->cancel(); });
    }
    AttributeLate(*state, *handler);
  });
}

bool ClientConnection::AttributionSettled() {
  if (attribution_waited_) return true;
  std::lock_guard lock(attribution_->mu);
  return attribution_->done;
}

awaitable<void> ClientConnection::AttributeAndPublish(std::shared_ptr<capture::CaptureRecord> rec) {
  if (!attribution_waited_) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(attribution_->mu);
      if (!attribution_->done) {
        timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), kAttributionBound);
        attribution_->waiter = timer;
      }
    }
    if (timer) {
      co_await timer->async_wait(kTok);
      std::lock_guard lock(attribution_->mu);
      attribution_->waiter.reset();
      // A slow lookup is not waited for again on this connection.
      attribution_waited_ = !attribution_->done;
    }
  }
  Publish(rec);
}

void ClientConnection::Publish(const std::shared_ptr<capture::CaptureRecord>& rec) {
  bool running = false;
  {
    std::lock_guard lock(attribution_->mu);
    if (attribution_->info) {
      rec->process_name = attribution_->info->name;
      rec->process_id = attribution_->info->pid;
    }
    running = !attribution_->done;
  }
  e_->handler->Publish(rec);
  if (!running) return;
  // A lookup still running (a loaded machine) names the process later, as an
  // update. Whoever takes the list first applies it: the lookup when it ends,
  // or this call when it ended since the check above.
  bool ended = false;
  {
    std::lock_guard lock(attribution_->mu);
    attribution_->late.push_back(rec);
    ended = attribution_->done;
  }
  if (ended) AttributeLate(*attribution_, *e_->handler);
}

// ---- The request loop -----------------------------------------------------------


template <class S>
awaitable<bool> ClientConnection::WriteAll(S& s, std::string_view a, std::string_view b) {
  // Piece by piece, each with the idle limit: a slow client that keeps
  // reading is never cut, one that stopped is.
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      const auto piece = part.substr(0, kBodyBuffer);
      part.remove_prefix(piece.size());
      deadline_.After(e_->opts.idle_timeout);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()), kTok);
      deadline_.Clear();
      if (ec) co_return false;
    }
  }
  co_return true;
}

template <class S>
awaitable<ClientConnection::ReadResult> ClientConnection::ReadRequest(
    S& s, std::optional<RequestParser>& p) {
  if (buf_.size() == 0) {
    if (Retired()) co_return ReadResult::kClosed;
    state_ = State::kIdle;
    deadline_.After(e_->opts.idle_timeout);
    auto [ec, n] = co_await s.async_read_some(buf_.prepare(kReadChunk), kTok);
    state_ = State::kBusy;
    if (ec) co_return ReadResult::kClosed;
    buf_.commit(n);
  }
  p.emplace();
  p->header_limit(kMaxRequestHeaderBytes);
  p->body_limit(boost::none);
  deadline_.After(e_->opts.header_timeout);
  auto [ec, n] = co_await http::async_read_header(s, buf_, *p, kTok);
  deadline_.Clear();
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
    epoch_ = l_->epoch.load();
    fresh_ = false;
  }
  // A message framed two ways, or by codings we would pass on half-undone,
  // is how requests get smuggled past one hop; a head of countless fields is
  // how one client fills the memory: refuse either and drop the connection.
  if (int code = RequestHeadRefusal(p->get()); code != 0) {
    co_await WriteAll(s, PlainError(code, StatusLine(code), true));
    co_return ReadResult::kClosed;
  }
  co_return ReadResult::kOk;
}

awaitable<void> ClientConnection::Run() {
  StartAttribution();
  co_await ServeRequests(socket_, nullptr);
}

template <class S>
awaitable<void> ClientConnection::ServeRequests(S& s, const Interception* mitm) {
  for (;;) {
    std::optional<RequestParser> p;
    if (co_await ReadRequest(s, p) != ReadResult::kOk) co_return;
    auto& req = p->get();
    std::string_view target = req.target();
    std::optional<TargetURL> url;
    if (!mitm) {
      if (req.method() == http::verb::connect) {
        if constexpr (std::is_same_v<S, PlainStream>) co_await HandleConnect(*p);
        co_return;
      }
      url = SplitAbsoluteURL(target);
      if (url && !TargetPortValid(*url)) {
        co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
        co_return;
      }
      if (!url) {
        bool keep = p->keep_alive() && !Retired() && p->is_done();
        std::string answer = PlainError(500, kNonProxyBody, !keep);
        // The one direct request served: the PAC file, for clients allowed to use the proxy.
        auto cfg = e_->cfg->Get();
        boost::system::error_code ec;
        auto local = socket_.local_endpoint(ec);
        if (IsPACRequest(req.method_string(), req.target()) && !ec &&
            Allowed(remote_, cfg->access_control))
          answer = PACResponse(local.address().to_string(), local.port(),
                               config::Items(cfg->system_proxy.bypass),
                               req.method() == http::verb::head, !keep);
        if (!co_await WriteAll(s, answer) || !keep) co_return;
        continue;
      }
    } else {
      if (!target.empty() && target.front() == '/') {
        std::string abs;
        abs.reserve(mitm->scheme.size() + 3 + mitm->connect_host.size() + target.size());
        abs.append(mitm->scheme).append("://").append(mitm->connect_host).append(target);
        url = SplitAbsoluteURL(abs);
      } else {
        url = SplitAbsoluteURL(target);
      }
      if (!url || !TargetPortValid(*url) || req.method() == http::verb::connect) {
        co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
        co_return;
      }
    }
    std::string host;
    if (mitm) {
      host = std::string(req[http::field::host]);
      if (host.empty()) host = mitm->connect_host;
    } else {
      host = url->authority;
    }
    if (!co_await ServeExchange(s, *p, std::move(*url), std::move(host), mitm)) co_return;
    if (Retired()) co_return;
  }
}

// ---- The exchange ----------------------------------------------------------------

awaitable<RequestPlan> ClientConnection::PlanRequest(ProxyExchange& ex, net::RequestHead& req,
                                                     const config::Config& cfg) {
  RequestPlan plan = e_->handler->HandleRequest(ex, req, cfg);
  if (PlanWaits(plan)) co_await WaitPlan(ex, plan);
  RefuseSelf(ex, plan);
  co_return plan;
}

bool ClientConnection::PlanWaits(const RequestPlan& plan) {
  return plan.local_file || plan.delay.count() > 0;
}

awaitable<void> ClientConnection::WaitPlan(ProxyExchange& ex, RequestPlan& plan) {
  if (plan.local_file) {
    auto path = *plan.local_file;
    auto read = [path] { return ReadFile(path); };
    auto contents = co_await RunOn(e_->rt.workers().get_executor(), read);
    plan.answer = CaptureHandler::FileAnswerOrFallThrough(path, std::move(contents));
  }
  if (plan.delay.count() > 0) {
    asio::steady_timer t(socket_.get_executor(), plan.delay);
    co_await t.async_wait(kTok);
  }
}

void ClientConnection::RefuseSelf(const ProxyExchange& ex, RequestPlan& plan) {
  if (!plan.answer && e_->self->IsSelf(plan.origin.host, plan.origin.port)) {
    kLog.Warnf("refusing request to own port remote={} url={}", remote_, ex.url_text);
    plan.answer = SelfLoopAnswer();
  }
}

template <class S>
awaitable<bool> ClientConnection::ServeExchange(S& s, RequestParser& p, TargetURL url,
                                                std::string host, const Interception* mitm) {
  auto cfg = e_->cfg->Get();
  bool keep = p.keep_alive() && !Retired();
  net::RequestHead req = std::move(p.get().base());
  const bool http10 = req.version() == 10;
  const bool head = req.method() == http::verb::head;

  ProxyExchange ex;
  ex.method = std::string(req.method_string());
  ex.url_text = url.Text();
  ex.url = std::move(url);
  ex.host = std::move(host);
  ex.protocol = http10 ? "HTTP/1.0" : "HTTP/1.1";
  ex.remote_addr = remote_;
  if (p.chunked()) {
    ex.request_size = -1;
  } else if (auto cl = p.content_length()) {
    ex.request_size = static_cast<std::int64_t>(*cl);
  }

  // Hop-by-hop fields, and Accept-Encoding: the outbound client negotiates
  // compression itself and hands back decoded bodies.
  const bool upgrade = StripHopFields(req);
  const bool expect_continue = EqualFold(req[http::field::expect], "100-continue");
  req.erase(http::field::accept_encoding);
  req.erase(http::field::expect);  // answered here when the upstream is reached
  if (!mitm) req.set(http::field::host, ex.url.authority);

  const std::size_t request_limit = Limit(cfg->recording.max_request_body);
  if (auto cl = p.content_length(); cl && !p.is_done()) {
    // Held whole from the start: grown by doubling, a large copy would be
    // moved several times, each time into fresh pages.
    ex.request_body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(request_limit, *cl)));
    PreferHugePages(ex.request_body);
  }
  ClientBody<S> body(*this, s, p, ex.request_body, request_limit, expect_continue);
  // PlanRequest's steps inline: a coroutine frame of its own per exchange
  // for the rare plan that waits was a malloc too many.
  RequestPlan plan = e_->handler->HandleRequest(ex, req, *cfg);
  if (PlanWaits(plan)) co_await WaitPlan(ex, plan);
  RefuseSelf(ex, plan);

  // What the client gets when nothing comes from upstream: the local answer,
  // or the failure.
  std::optional<rule::LocalAnswer> answer = std::move(plan.answer);
  // Stop ends the upstream side through this; it outlives `sent`.
  net::Canceller cancel;
  upstream_ = &cancel;
  struct Unwatch {
    net::Canceller*& p;
    ~Unwatch() { p = nullptr; }
  } unwatch{upstream_};
  std::optional<net::ResponseStream> sent;
  if (answer) {
    if (!co_await body.Drain()) co_return false;
  } else {
    req.target(plan.target);
    req.version(11);
    auto client = e_->client.load();
    net::SendOptions so;
    so.trace = &ex.trace;
    so.cancel = &cancel;
    net::BodySource* source = p.is_done() ? nullptr : &body;
    auto opened = co_await client->Open(plan.origin, std::move(req), source, so);
    if (opened) {
      sent.emplace(std::move(*opened));
    } else if (body.BadFraming()) {
      // The client's body broke its own framing: a refusal, not a failed forward.
      co_await WriteAll(s, PlainError(400, "400 Bad Request", true));
      co_return false;
    } else {
      kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text,
                 opened.error().message);
      answer = ForwardFailedAnswer(opened.error().message, mitm != nullptr);
      // A body left half-read cannot be skipped; inside an interception the
      // failure also ends the connection.
      if (mitm || !body.Complete()) keep = false;
    }
  }

  if (answer) {
    auto now = net::Clock::now();
    std::string status_line = std::move(answer->status);
    // 1xx, 204 and 304 carry no body, whatever a rule gave them: bytes after
    // such a head would be read as the next answer. A 1xx is not final, so
    // no answer can follow it here: the connection ends after it.
    const bool no_body = NoBodyStatus(answer->status_code);
    if (no_body) {
      answer->body.clear();
      std::erase_if(answer->headers,
                    [](const auto& f) { return EqualFold(f.first, "Content-Length"); });
      if (answer->status_code < 200) keep = false;
    }
    const auto length = answer->body.size();
    auto rewrites = e_->handler->ResponseRewrites(ex);
    auto rec = e_->handler->BuildRecord(
        ex, ResponseFacts{answer->status_code, std::move(answer->headers), std::move(answer->body)},
        now, now);
    if (AttributionSettled()) {
      Publish(rec);
    } else {
      co_await AttributeAndPublish(rec);
    }
    capture::Headers out_headers = rec->response_headers.Unpack();
    if (rewrites) rule::ApplyRewrites(out_headers, *rewrites, "response");
    keep = keep && !Retired();
    auto head_text = SerializeHead(
        status_line, out_headers,
        HeadOptions{.framing = no_body ? Framing::kNoBody : Framing::kLength,
                    .length = length,
                    .keep_alive = keep,
                    .http10 = http10});
    if (!co_await WriteAll(s, head_text, head ? std::string_view() : rec->response_body.view()))
      co_return false;
    co_return keep;
  }

  // The upstream answered.
  auto header_at = net::Clock::now();
  auto& h = sent->header();
  const int status = h.result_int();
  capture::Headers headers = ToHeaders(h);

  if (status == 101 && upgrade) {
    auto rec = e_->handler->BuildRecord(ex, ResponseFacts{status, std::move(headers), {}},
                                        header_at, net::Clock::now());
    co_await AttributeAndPublish(rec);
    auto head_text = SerializeHead(StatusLine(101, h.reason()), rec->response_headers.Unpack(),
                                   HeadOptions{.framing = Framing::kNoBody, .upgrade = true});
    if (!co_await WriteAll(s, head_text)) co_return false;
    auto raw = sent->Detach();
    if (raw) co_await Splice(s, *raw);
    co_return false;
  }

  capture::Headers rewritten;
  const capture::Headers* out_headers = &e_->handler->ResponseHeadersOut(ex, headers, rewritten);
  const auto length = sent->BodyLength();
  const Framing framing = ChooseFraming(
      head, status, length ? std::optional<std::int64_t>(*length) : std::nullopt, http10);
  // The client's body must have been read whole for the connection to go on.
  if (framing == Framing::kUntilClose || !body.Complete()) keep = false;
  keep = keep && !Retired();
  std::string head_text = SerializeHead(
      StatusLine(status, h.reason()), *out_headers,
      HeadOptions{.framing = framing, .length = length.value_or(0), .keep_alive = keep,
                  .http10 = http10});

  // The body goes on as it arrives, one buffer at a time; the write of each
  // piece is awaited before the next is read, so the slower side sets the
  // pace. A small body of known length goes out with the head in one write.
  capture::BodyWriter kept;
  const std::size_t limit = Limit(cfg->recording.max_response_body);
  const std::size_t keep_whole = length ? std::min<std::size_t>(limit, *length) : 0;
  // A large body's copy is a mapping of its own, open to huge pages.
  if (length) kept.reserve(keep_whole);
  std::int64_t relayed = 0;
  bool head_pending = true;
  if (framing == Framing::kNoBody || !length || *length > kBodyBuffer) {
    if (!co_await WriteAll(s, head_text)) co_return false;
    head_pending = false;
  }
  // A body of declared length is read straight into the record's copy while
  // that has room (reserved whole above), and goes to the client from there:
  // no copy of its own. Past the limit, and for bodies of unknown length,
  // pieces come in the exchange's buffer and the record keeps a capped copy.
  const bool into_kept = length.has_value() && framing != Framing::kNoBody;
  std::unique_ptr<char[]> spare;
  char end_probe[1];
  // Past the record's copy, the rest of a large body between two plain
  // sockets goes through a pipe: the exact count the head declared, so
  // both connections stay usable.
  net::BodyPipe pipe;
  const bool splice_off = !std::is_same_v<S, PlainStream> || framing != Framing::kLength ||
                          !length || *length < kSpliceFrom;
  bool ok = true, ended = false;
  while (ok) {
    if constexpr (std::is_same_v<S, PlainStream>) {
      if (!splice_off && !head_pending && kept.size() >= keep_whole && sent->CanSplice() &&
          pipe.Open()) {
        auto got = co_await sent->SpliceSome(pipe, pipe.capacity());
        if (!got) {
          kLog.Warnf("upstream body failed remote={} url={} err={}", remote_, ex.url_text,
                     got.error().message);
          break;
        }
        relayed += static_cast<std::int64_t>(*got);
        deadline_.After(e_->opts.idle_timeout);
        auto moved = co_await pipe.Drain(s);
        deadline_.Clear();
        ok = !moved.ec;
        continue;
      }
    }
    Result<std::string_view> piece = std::string_view();
    if (into_kept) {
      char* at = nullptr;
      std::size_t room = 0;
      const std::size_t held = kept.size();
      if (held < keep_whole) {
        // The record's own memory: as large a read as the socket has ready.
        room = std::min(kKeptRead, keep_whole - held);
        // Not zeroed: the read writes these bytes before anything reads them.
        kept.resize_and_overwrite(held + room, [](char*, std::size_t n) { return n; });
        at = kept.data() + held;
      } else if (static_cast<std::uint64_t>(relayed) == *length) {
        // Only the body's end is left to see: no buffer for bytes that cannot
        // come. A 64 KiB block per exchange for this was dearer than the rest
        // of a small exchange (glibc trims and regrows its heap top for it).
        at = end_probe;
        room = sizeof end_probe;
      } else {
        if (!spare) spare = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
        at = spare.get();
        room = kBodyBuffer;
      }
      // What came with the head is taken without a coroutine of its own.
      Result<std::size_t> got = std::size_t{0};
      if (auto ready = sent->ReadReady(at, room)) {
        got = *ready;
      } else {
        got = co_await sent->ReadSome(at, room);
      }
      if (held < keep_whole) kept.resize(held + (got ? *got : 0));
      if (got) {
        piece = std::string_view(at, *got);
      } else {
        piece = std::unexpected(got.error());
      }
    } else {
      piece = co_await sent->ReadSome();
    }
    if (!piece) {
      // The server broke off: the client sees the connection end early.
      kLog.Warnf("upstream body failed remote={} url={} err={}", remote_, ex.url_text,
                 piece.error().message);
      break;
    }
    const bool last = piece->empty();
    if (framing == Framing::kNoBody) {
      ended = last;
      if (!last) continue;  // a body where none belongs is not passed on
      break;
    }
    if (!into_kept) kept.AppendCapped(*piece, limit);
    relayed += static_cast<std::int64_t>(piece->size());
    std::array<asio::const_buffer, 5> bufs;
    std::size_t nb = 0;
    std::string size_line;
    if (head_pending) bufs[nb++] = asio::buffer(head_text);
    if (framing == Framing::kChunked) {
      if (!last) {
        size_line = ChunkHeader(piece->size());
        bufs[nb++] = asio::buffer(size_line);
        bufs[nb++] = asio::buffer(piece->data(), piece->size());
        bufs[nb++] = asio::buffer(kChunkEnd.data(), kChunkEnd.size());
      } else {
        bufs[nb++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
      }
    } else if (!last) {
      bufs[nb++] = asio::buffer(piece->data(), piece->size());
    }
    if (nb > 0) {
      deadline_.After(e_->opts.idle_timeout);
      auto [ec, n] = co_await asio::async_write(s, std::span(bufs.data(), nb), kTok);
      deadline_.Clear();
      ok = !ec;
      head_pending = false;
    }
    if (last) ended = true;
    if (last) break;
  }
  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{status, std::move(headers), std::move(kept), relayed}, header_at,
      net::Clock::now());
  if (AttributionSettled()) {
    Publish(rec);
  } else {
    co_await AttributeAndPublish(rec);
  }
  co_return ok && ended && keep;
}

template awaitable<void> ClientConnection::ServeRequests(PlainStream&, const Interception*);
template awaitable<void> ClientConnection::ServeRequests(TlsStream&, const Interception*);
template awaitable<bool> ClientConnection::WriteAll(PlainStream&, std::string_view,
                                                    std::string_view);
template awaitable<bool> ClientConnection::WriteAll(TlsStream&, std::string_view,
                                                    std::string_view);

}  // namespace vantrel::proxy
