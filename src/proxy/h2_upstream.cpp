// HTTP/2 towards the origin, for clients that spoke HTTP/2. Connections to
// an origin are pooled across client connections (H2Pool): a stream goes on
// the least busy connection that has room under the origin's
// MAX_CONCURRENT_STREAMS, a new one is opened while fewer than
// kH2PoolConnsPerOrigin exist, and a connection with no stream for
// kH2PoolIdle is closed. An origin that answers ALPN with http/1.1 is
// remembered for kH2PoolH1Memory and its requests go the HTTP/1.1 way.
//
// Each origin connection has a strand of its own for its socket, reader,
// writer and timers; a client stream lives on its client connection's
// strand. The origin's nghttp2 session and its streams' state are guarded by
// the connection's mutex, and the client side's exchange (ForwardH2) trades
// with them in short calls under that lock (Sync) from its own strand: a hop
// to the origin's strand and back for every step of every stream cost more
// than the rest of the proxy's work on a small request. The origin side wakes
// a client stream by a post to its strand, and the client side wakes the
// origin's writer by a post to the origin's strand; both are coalesced.
// Bodies and trailers pass both ways under flow control: request data is
// acknowledged to the client once the origin side holds it (at most a stream
// window of it there), response data is acknowledged to the origin once the
// client stream has room for it.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/http_text.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/client_connection.h"
#include "proxy/h2_session.h"
#include "proxy/spawn_log.h"
#include "proxy/wire.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Request data the origin side holds for one stream before the client's is
// acknowledged no further.
constexpr std::size_t kUpRequestHigh = static_cast<std::size_t>(kH2StreamWindow);

const logger::Logger kLog("proxy.server");

std::size_t Limit(std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); }

nghttp2_nv Nv(std::string_view n, std::string_view v) {
  return nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request on an origin connection. Past the first three fields, guarded
// by the connection's mutex.
struct H2UpStream {
  // Set before the stream is shared: wakes the client stream's exchange (on its strand).
  asio::any_io_executor client_ex;
  std::weak_ptr<H2Stream> down;
  std::atomic<std::uint64_t> changes{0};

  std::int32_t id = 0;
  int status = 0;
  capture::Headers headers, trailers;
  bool got_headers = false;
  bool ended_on_headers = false;  // a trailers-only answer (gRPC's errors)
  bool closed = false;
  std::uint32_t code = 0;
  std::string body;  // response data the client stream has not taken yet
  // The request body as the client side hands it over.
  std::string req;
  std::size_t req_off = 0;
  bool req_done = false;
  bool request_deferred = false;
  Fields req_trailers;

  std::size_t ReqWaiting() const { return req.size() - req_off; }
  // One wake-up is posted at a time: the exchange looks at everything that
  // changed since its last look when it runs.
  void Notify() {
    changes.fetch_add(1, std::memory_order_release);
    auto st = down.lock();
    if (!st || st->upstream_wake.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(client_ex, [st = std::move(st)] {
      st->upstream_wake.store(false, std::memory_order_release);
      st->wake.cancel();
    });
  }
};

struct H2Pool;

struct H2Origin : std::enable_shared_from_this<H2Origin> {
  H2Origin(asio::any_io_executor ex, std::shared_ptr<H2Pool> p, std::string k)
      : strand(std::move(ex)),
        pool(p),
        key(std::move(k)),
        writer_wake(strand),
        ready(strand),
        idle(strand) {}
  ~H2Origin() {
    if (ses) nghttp2_session_del(ses);
  }
  enum class State { kConnecting, kReady, kDead };
  asio::any_io_executor strand;
  std::weak_ptr<H2Pool> pool;
  std::string key;
  // On the strand.
  std::optional<tcp::socket> socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  asio::steady_timer writer_wake, ready, idle;
  std::atomic<bool> kicked{false};  // a writer wake-up is posted

  // Under mu, which is taken before the pool's lock and never after it. The
  // nghttp2 callbacks run under it (inside mem_recv and mem_send).
  std::mutex mu;
  nghttp2_session* ses = nullptr;
  std::string error;
  std::unordered_map<std::int32_t, std::shared_ptr<H2UpStream>> streams;
  State state = State::kConnecting;

  // Under the pool's lock: what choosing a connection needs.
  bool usable = true;            // not dead, no GOAWAY from the origin, not retired
  std::size_t streams_held = 0;  // streams handed out and not yet given back
  std::uint32_t capacity = 100;  // the origin's MAX_CONCURRENT_STREAMS

  // On the strand.
  void WakeWriter() { writer_wake.cancel(); }
  // From anywhere: the writer looks at the session again.
  void Kick() {
    if (kicked.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand, [self = shared_from_this()] {
      self->kicked.store(false, std::memory_order_release);
      self->WakeWriter();
    });
  }
  bool Ready() {
    std::lock_guard lock(mu);
    return state == State::kReady;
  }
  void Close() {
    if (socket) {
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
  // On the strand, without mu.
  void Fail(std::string why);
};

struct H2Pool {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Origin>>> origins;
  // Origins that answered ALPN with http/1.1, until when that is believed.
  // Bounded: see RememberH1.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> h1_until;
  std::shared_ptr<asio::ssl::context> ctx;

  // Called with mu held. Entries are otherwise dropped only when their origin
  // is asked for again, so a long session across many HTTP/1.1-only hosts
  // would keep them all: expired ones go when the map grows, and past a
  // hard limit all do (forgetting only costs an h2 attempt).
  void RememberH1(const std::string& key) {
    constexpr std::size_t kSweepAt = 256, kLimit = 4096;
    const auto now = std::chrono::steady_clock::now();
    if (h1_until.size() >= kSweepAt)
      std::erase_if(h1_until, [&](const auto& e) { return e.second <= now; });
    if (h1_until.size() >= kLimit) h1_until.clear();
    h1_until[key] = now + kH2PoolH1Memory;
  }

  // Called with mu held.
  void Drop(const H2Origin* o) {
    auto it = origins.find(o->key);
    if (it == origins.end()) return;
    std::erase_if(it->second, [o](const auto& p) { return p.get() == o; });
    if (it->second.empty()) origins.erase(it);
  }
};

std::shared_ptr<H2Pool> NewH2Pool() { return std::make_shared<H2Pool>(); }

namespace {
void Retire(const std::shared_ptr<H2Origin>& o);
}  // namespace

void RetireH2Pool(H2Pool& pool) {
  std::vector<std::shared_ptr<H2Origin>> idle;
  {
    std::lock_guard lock(pool.mu);
    for (auto& [key, list] : pool.origins)
      for (auto& o : list) {
        o->usable = false;
        if (o->streams_held == 0) idle.push_back(o);
      }
    pool.origins.clear();
  }
  // Busy ones close when their last stream is given back.
  for (auto& o : idle) asio::post(o->strand, [o] { Retire(o); });
}

void H2Origin::Fail(std::string why) {
  {
    std::lock_guard lock(mu);
    if (state == State::kDead) return;
    state = State::kDead;
    if (error.empty()) error = std::move(why);
    if (auto p = pool.lock()) {
      std::lock_guard pool_lock(p->mu);
      usable = false;
      p->Drop(this);
    }
    for (auto& [id, u] : streams) {
      u->closed = true;
      if (!u->code) u->code = NGHTTP2_INTERNAL_ERROR;
      u->Notify();
    }
  }
  Close();
  ready.cancel();
  idle.cancel();
  WakeWriter();
}

namespace {

H2UpStream* UpOf(nghttp2_session* ses, std::int32_t id) {
  return static_cast<H2UpStream*>(nghttp2_session_get_stream_user_data(ses, id));
}

int UpOnHeader(nghttp2_session* ses, const nghttp2_frame* frame, const std::uint8_t* name,
               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
               void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* u = UpOf(ses, frame->hd.stream_id);
  if (!u) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && u->got_headers) {
    u->trailers.emplace_back(CanonicalHeaderKey(n), std::move(v));
    return 0;
  }
  if (n == ":status") {
    int code = 0;
    std::from_chars(v.data(), v.data() + v.size(), code);
    u->status = code;
  } else if (!n.empty() && n.front() != ':') {
    u->headers.emplace_back(CanonicalHeaderKey(n), std::move(v));
  }
  return 0;
}

int UpOnFrameRecv(nghttp2_session* ses, const nghttp2_frame* frame, void* ud) {
  auto& o = *static_cast<H2Origin*>(ud);
  if (frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_GOAWAY) {
    const auto cap =
        nghttp2_session_get_remote_settings(ses, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (auto p = o.pool.lock()) {
      std::lock_guard lock(p->mu);
      o.capacity = std::max<std::uint32_t>(1, cap);
      if (frame->hd.type == NGHTTP2_GOAWAY) {
        // No new streams here; those in flight finish.
        o.usable = false;
        p->Drop(&o);
      }
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* u = UpOf(ses, frame->hd.stream_id);
  if (!u) return 0;
  if (u->got_headers) {
    u->Notify();
    return 0;
  }
  if (u->status >= 100 && u->status < 200) {  // an interim answer: the final one follows
    u->headers.clear();
    u->status = 0;
    return 0;
  }
  u->got_headers = true;
  u->ended_on_headers = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  u->Notify();
  return 0;
}

int UpOnData(nghttp2_session* ses, std::uint8_t, std::int32_t id, const std::uint8_t* data,
             std::size_t len, void*) {
  auto* u = UpOf(ses, id);
  if (!u) {
    nghttp2_session_consume(ses, id, len);
    return 0;
  }
  const bool was_empty = u->body.empty();
  u->body.append(reinterpret_cast<const char*>(data), len);
  if (was_empty) u->Notify();
  return 0;
}

int UpOnStreamClose(nghttp2_session* ses, std::int32_t id, std::uint32_t code, void* ud) {
  auto& o = *static_cast<H2Origin*>(ud);
  auto it = o.streams.find(id);
  if (it == o.streams.end()) return 0;
  auto u = it->second;
  u->closed = true;
  u->code = code;
  u->Notify();
  nghttp2_session_set_stream_user_data(ses, id, nullptr);
  o.streams.erase(it);
  return 0;
}

// The end of the request body; the client's trailers, if any, end the stream instead.
void EndRequestBody(nghttp2_session* ses, std::int32_t id, const H2UpStream& u,
                    std::uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (u.req_trailers.empty()) return;
  std::vector<nghttp2_nv> nva;
  nva.reserve(u.req_trailers.size());
  for (const auto& [k, v] : u.req_trailers)
    if (!IsHopHeader(k, false)) nva.push_back(Nv(k, v));
  if (nva.empty()) return;
  *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  nghttp2_submit_trailer(ses, id, nva.data(), nva.size());
}

// The request body, as the client side has handed it over and the origin's window allows.
ssize_t PullRequestBody(nghttp2_session* ses, std::int32_t id, std::uint8_t* buf,
                        std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                        void*) {
  auto* u = static_cast<H2UpStream*>(source->ptr);
  const std::size_t avail = u->ReqWaiting();
  if (avail == 0) {
    if (u->req_done) {
      EndRequestBody(ses, id, *u, flags);
      return 0;
    }
    u->request_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, u->req.data() + u->req_off, n);
  u->req_off += n;
  if (u->ReqWaiting() == 0) {
    u->req.clear();
    u->req_off = 0;
    if (u->req_done) EndRequestBody(ses, id, *u, flags);
  }
  u->Notify();  // room for more
  return static_cast<ssize_t>(n);
}

// ---- The origin connection (on its strand) -------------------------------------------

awaitable<void> OriginReader(std::shared_ptr<H2Origin> o) {
  // The answers of several streams often come in one read: all of them go
  // through nghttp2 under one hold of the lock.
  std::vector<char> buf(4 * kReadChunk);
  while (o->Ready()) {
    auto [ec, got] = co_await o->tls->async_read_some(asio::buffer(buf.data(), kReadChunk), kTok);
    if (ec) {
      o->Fail("read: " + ec.message());
      break;
    }
    const std::size_t n =
        got + H2ReadReceived(o->tls->native_handle(), buf.data() + got, buf.size() - got);
    std::string failed;
    {
      std::lock_guard lock(o->mu);
      if (o->state != H2Origin::State::kReady) break;
      auto rv =
          nghttp2_session_mem_recv(o->ses, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
      if (rv < 0)
        failed = std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv));
      else if (!nghttp2_session_want_read(o->ses) && !nghttp2_session_want_write(o->ses))
        failed = "http2: the origin ended the connection";
    }
    if (!failed.empty()) {
      o->Fail(std::move(failed));
      break;
    }
    o->WakeWriter();
  }
}

awaitable<void> OriginWriter(std::shared_ptr<H2Origin> o) {
  std::string batch;
  for (;;) {
    batch.clear();
    std::string failed;
    {
      std::lock_guard lock(o->mu);
      if (o->state != H2Origin::State::kReady) co_return;
      while (batch.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(o->ses, &data);
        if (n < 0) {
          failed = std::string("http2: ") + nghttp2_strerror(static_cast<int>(n));
          break;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (failed.empty() && batch.empty() && !nghttp2_session_want_read(o->ses) &&
          !nghttp2_session_want_write(o->ses))
        failed = "http2: connection ended";  // a GOAWAY either way, sent or read
    }
    if (!failed.empty()) {
      o->Fail(std::move(failed));
      co_return;
    }
    if (!batch.empty()) {
      auto [ec, n] = co_await asio::async_write(*o->tls, asio::buffer(batch), kTok);
      if (ec) {
        o->Fail("write: " + ec.message());
        co_return;
      }
      continue;
    }
    // A Kick posted after the look above runs once this wait has begun.
    o->writer_wake.expires_at(asio::steady_timer::time_point::max());
    co_await o->writer_wake.async_wait(kTok);
    // Streams of other client connections submit in the same moment: one
    // turn at the back of the queue lets their frames join this write.
    co_await asio::post(o->strand, asio::use_awaitable);
  }
}

// Opens the connection: dial, TLS with ALPN, the session. Runs on the
// origin's strand; false when the origin chose HTTP/1.1.
awaitable<bool> Connect(const std::shared_ptr<H2Origin>& o, const std::shared_ptr<H2Pool>& pool,
                        const std::shared_ptr<net::Dialer>& dialer, const net::Origin& origin,
                        net::Trace* trace, net::Clock::duration dial_timeout) {
  struct Ready {  // whoever waits for the connection goes on, whatever the outcome
    H2Origin& o;
    ~Ready() { o.ready.cancel(); }
  } ready{*o};
  net::DialContext dc;
  dc.trace = trace;
  dc.deadline = net::Clock::now() + dial_timeout;
  auto sock = co_await dialer->Dial(o->strand, origin.host, origin.port, dc);
  if (!sock) {
    o->Fail(sock.error().message);
    co_return true;
  }
  o->socket.emplace(std::move(*sock));
  beast::error_code ec;
  o->socket->set_option(tcp::no_delay(true), ec);
  o->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(*o->socket, *pool->ctx);
  SSL* ssl = o->tls->native_handle();
  static constexpr unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kALPN, sizeof(kALPN) - 1);
  beast::error_code addr_ec;
  asio::ip::make_address(origin.host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(ssl, origin.host.c_str());
  SSL_set1_host(ssl, origin.host.c_str());
  trace->tls_start = net::Clock::now();
  Deadline hs_deadline(o->strand, [o] { o->Close(); });
  hs_deadline.After(std::chrono::seconds(10));
  auto [hec] = co_await o->tls->async_handshake(asio::ssl::stream_base::client, kTok);
  hs_deadline.Clear();
  trace->tls_done = net::Clock::now();
  if (hec) {
    o->Fail("tls: " + hec.message());
    co_return true;
  }
  if (cert::SelectedALPN(ssl) != "h2") {
    // HTTP/1.1 only: its requests go through the HTTP/1.1 client.
    {
      std::lock_guard lock(pool->mu);
      pool->RememberH1(o->key);
    }
    o->Fail("no h2");
    co_return false;
  }
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, UpOnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, UpOnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, UpOnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, UpOnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  {
    std::lock_guard lock(o->mu);
    nghttp2_session_client_new2(&o->ses, cbs, o.get(), opt);
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
    };
    nghttp2_submit_settings(o->ses, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(o->ses, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
    o->state = H2Origin::State::kReady;
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  asio::co_spawn(o->strand, OriginReader(o), LogSpawnFailure{kLog, "h2 origin"});
  asio::co_spawn(o->strand, OriginWriter(o), LogSpawnFailure{kLog, "h2 origin"});
  co_return true;
}

// Ends a connection that is no longer wanted: GOAWAY, then the close.
// The caller has taken it out of the pool.
void Retire(const std::shared_ptr<H2Origin>& o) {
  {
    std::lock_guard lock(o->mu);
    if (o->state == H2Origin::State::kReady) {
      nghttp2_session_terminate_session(o->ses, NGHTTP2_NO_ERROR);
      o->WakeWriter();
      return;
    }
  }
  o->Fail("retired");
}

// Closes the connection once it has had no stream for kH2PoolIdle.
void ArmIdle(std::shared_ptr<H2Origin> o) {
  o->idle.expires_after(kH2PoolIdle);
  o->idle.async_wait([o](beast::error_code ec) {
    if (ec || !o->Ready()) return;
    if (auto p = o->pool.lock()) {
      std::lock_guard lock(p->mu);
      if (o->streams_held > 0) return;  // taken again meanwhile
      o->usable = false;
      p->Drop(o.get());
    }
    Retire(o);
  });
}

// Gives a stream's place back to the pool.
void Release(const std::shared_ptr<H2Origin>& o) {
  bool last = false, retired = false;
  if (auto p = o->pool.lock()) {
    std::lock_guard lock(p->mu);
    last = --o->streams_held == 0;
    retired = !o->usable;
  }
  if (!last) return;
  asio::post(o->strand, [o, retired] {
    if (retired)
      Retire(o);
    else
      ArmIdle(o);
  });
}

// What the client side hands over and takes back in one call under the
// origin's lock.
struct SyncIn {
  std::string_view data;  // request body
  bool done = false;      // the client ended its body (trailers below)
  Fields* trailers = nullptr;
  bool take_body = false;  // the client stream has room for response data
  bool cancel = false;     // the client is gone: reset the upstream stream
};
struct SyncOut {
  std::uint64_t seen = 0;  // changes counted before this view
  bool got_headers = false, ended_on_headers = false, closed = false;
  std::uint32_t code = 0;
  std::size_t req_waiting = 0;
  std::string body;
  std::string error;  // the connection's
};

SyncOut Sync(H2Origin& o, H2UpStream& u, SyncIn in) {
  SyncOut out;
  bool kick = false;
  {
    std::lock_guard lock(o.mu);
    out.seen = u.changes.load(std::memory_order_acquire);
    const bool ready = o.state == H2Origin::State::kReady;
    const bool live = ready && !u.closed;
    if (live && in.cancel) {
      nghttp2_submit_rst_stream(o.ses, NGHTTP2_FLAG_NONE, u.id, NGHTTP2_CANCEL);
      kick = true;
    }
    if (live && (!in.data.empty() || (in.done && !u.req_done))) {
      u.req.append(in.data);
      if (in.done) {
        u.req_done = true;
        if (in.trailers) u.req_trailers = std::move(*in.trailers);
      }
      if (u.request_deferred) {
        u.request_deferred = false;
        nghttp2_session_resume_data(o.ses, u.id);
      }
      kick = true;
    }
    if (in.take_body && !u.body.empty()) {
      out.body.swap(u.body);
      if (ready) {
        // A closed stream's data still counts against the connection's window.
        if (u.closed)
          nghttp2_session_consume_connection(o.ses, out.body.size());
        else
          nghttp2_session_consume(o.ses, u.id, out.body.size());
        kick = true;
      }
    }
    out.got_headers = u.got_headers;
    out.ended_on_headers = u.ended_on_headers;
    out.closed = u.closed && u.body.empty();
    out.code = u.code;
    out.req_waiting = u.ReqWaiting();
    out.error = o.error;
  }
  if (kick) o.Kick();
  return out;
}

void Cancel(H2Origin& o, H2UpStream& u) {
  SyncIn in;
  in.cancel = true;
  Sync(o, u, in);
}

}  // namespace

awaitable<bool> ClientConnection::ForwardH2(std::shared_ptr<H2Conn> h, std::shared_ptr<H2Stream> st,
                                            ProxyExchange& ex, RequestPlan& plan,
                                            net::RequestHead& req, bool has_body) {
  auto cfg = e_->cfg->Get();
  auto pool = e_->h2_pool;
  const std::string key = plan.origin.HostPort();

  // A connection with room, or a new one.
  std::shared_ptr<H2Origin> o;
  bool fresh = false;
  {
    std::lock_guard lock(pool->mu);
    if (auto it = pool->h1_until.find(key); it != pool->h1_until.end()) {
      if (std::chrono::steady_clock::now() < it->second) co_return false;
      pool->h1_until.erase(it);
    }
    auto& list = pool->origins[key];
    std::shared_ptr<H2Origin> least;
    for (auto& c : list) {
      if (!c->usable) continue;
      if (!least || c->streams_held < least->streams_held) least = c;
    }
    if (least && (least->streams_held < least->capacity || list.size() >= kH2PoolConnsPerOrigin)) {
      o = least;  // past the origin's limit nghttp2 queues the stream until one ends
    } else {
      if (!pool->ctx) {
        pool->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        pool->ctx->set_default_verify_paths();
        pool->ctx->set_verify_mode(asio::ssl::verify_peer);
      }
      // On the I/O thread of the client that opened it: the pool's origins
      // spread over the threads as their clients do.
      o = std::make_shared<H2Origin>(asio::make_strand(socket_.get_executor()), pool, key);
      list.push_back(o);
      fresh = true;
    }
    ++o->streams_held;
  }
  struct Held {
    std::shared_ptr<H2Origin> o;
    ~Held() { Release(o); }
  } held{o};

  if (fresh) {
    auto dialer = e_->transport_dialer.load();
    if (!dialer) dialer = e_->Guard(net::NewDirectDialer());
    auto connect = Connect(o, pool, dialer, plan.origin, &ex.trace, e_->opts.dial_timeout);
    const bool h2 = co_await asio::co_spawn(o->strand, std::move(connect), asio::use_awaitable);
    if (!h2) co_return false;
  } else {
    bool connecting = false;
    {
      std::lock_guard lock(o->mu);
      connecting = o->state == H2Origin::State::kConnecting;
    }
    if (connecting) {
      auto wait_ready = [o, pool]() -> awaitable<bool> {
        for (;;) {
          {
            std::lock_guard lock(o->mu);
            if (o->state != H2Origin::State::kConnecting) break;
          }
          o->ready.expires_at(asio::steady_timer::time_point::max());
          co_await o->ready.async_wait(kTok);
        }
        std::lock_guard lock(pool->mu);
        co_return pool->h1_until.count(o->key) > 0;
      };
      const bool h1 =
          co_await asio::co_spawn(o->strand, std::move(wait_ready), asio::use_awaitable);
      if (h1) co_return false;
    }
  }

  // The request as HTTP/2 sends it: pseudo-fields from the plan, the
  // fields as forwarded minus connection-specific ones.
  Fields fields;
  fields.reserve(8 + std::distance(req.begin(), req.end()));
  fields.emplace_back(":method", std::string(req.method_string()));
  fields.emplace_back(":scheme", "https");
  fields.emplace_back(":authority", std::string(req[http::field::host]));
  fields.emplace_back(":path", plan.target);
  for (const auto& f : req) {
    auto name = ToLower(f.name_string());
    if (name == "host" || name == "transfer-encoding" || name == "connection" ||
        name == "keep-alive" || name == "proxy-connection" || name == "upgrade" || name == "te")
      continue;
    fields.emplace_back(std::move(name), std::string(f.value()));
  }
  for (const auto& [k, v] : st->fields)
    if (k == "te" && EqualFold(v, "trailers")) fields.emplace_back("te", "trailers");

  auto u = std::make_shared<H2UpStream>();
  u->client_ex = socket_.get_executor();
  u->down = st;
  // The stream id, or the reason it failed.
  std::pair<bool, std::string> submit{true, {}};
  {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    nghttp2_data_provider prd{};
    prd.source.ptr = u.get();
    prd.read_callback = PullRequestBody;
    std::lock_guard lock(o->mu);
    if (o->state != H2Origin::State::kReady) {
      submit = {false, o->error};
    } else {
      const std::int32_t id = nghttp2_submit_request(o->ses, nullptr, nva.data(), nva.size(),
                                                     has_body ? &prd : nullptr, u.get());
      if (id < 0) {
        submit = {false, std::string("http2: ") + nghttp2_strerror(id)};
      } else {
        u->id = id;
        o->streams.emplace(id, u);
      }
    }
  }
  if (submit.first) o->Kick();

  std::optional<rule::LocalAnswer> answer;
  SyncOut view;
  std::string kept;  // the response body as recorded
  const std::size_t limit = Limit(cfg->recording.max_response_body);
  const std::size_t request_limit = Limit(cfg->recording.max_request_body);
  std::int64_t relayed = 0;
  int status = 0;
  capture::Headers headers, trailers;
  bool head_sent = false, no_body = false;
  net::Clock::time_point header_at{};
  const auto idle = e_->opts.idle_timeout;
  const auto header_limit = e_->opts.response_header_timeout;
  const auto header_until =
      net::Clock::now() + (header_limit.count() > 0 ? header_limit : std::chrono::hours(24));
  if (!submit.first) {
    kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text, submit.second);
    answer = ForwardFailedAnswer(submit.second, true);
  } else {
    ex.trace.wrote_request = net::Clock::now();
    bool sent_done = !has_body;
    for (;;) {
      if (st->closed || h->dead) {
        if (!view.closed) Cancel(*o, *u);
        break;
      }
      // Hand over request data while the origin side has room for it.
      SyncIn in;
      std::string chunk;
      if (!sent_done && view.req_waiting < kUpRequestHigh) {
        const std::size_t n = std::min(st->Waiting(), kUpRequestHigh - view.req_waiting);
        chunk.assign(st->in, st->in_off, n);
        st->in_off += n;
        if (st->Waiting() == 0) {
          st->in.clear();
          st->in_off = 0;
        }
        if (n > 0) {
          AppendCapped(ex.request_body, chunk, request_limit);
          nghttp2_session_consume(h->ses, st->id, n);
          h->WakeWriter();
        }
        if (st->body_done && st->Waiting() == 0) {
          in.done = sent_done = true;
          in.trailers = &st->request_trailers;
        }
        in.data = chunk;
      }
      // Response data is taken with the head that precedes it: both go on in
      // this pass, so a small answer leaves in one write with its end.
      in.take_body = st->Pending() < kH2OutHigh;
      view = Sync(*o, *u, in);
      if (!head_sent && view.got_headers) {
        // The origin answered: the head goes on, then the body as the client takes it.
        {
          std::lock_guard lock(o->mu);
          status = u->status;
          headers = std::move(u->headers);
        }
        ex.trace.got_first_byte = header_at = net::Clock::now();
        capture::Headers rewritten;
        const capture::Headers* out_headers =
            &e_->handler->ResponseHeadersOut(ex, headers, rewritten);
        no_body = ex.method == "HEAD" || NoBodyStatus(status);
        std::vector<nghttp2_nv> nva;
        const std::string code = std::to_string(status);
        auto out_fields = H2ResponseFields(*out_headers, true);
        nva.reserve(out_fields.size() + 1);
        nva.push_back(Nv(":status", code));
        for (const auto& [k, v] : out_fields) nva.push_back(Nv(k, v));
        // An answer that ended on its header ends on it towards the client
        // too (gRPC reads the status of a trailers-only answer from there).
        H2SubmitBody(*h, *st, nva, !no_body && !view.ended_on_headers);
        head_sent = true;
      }
      if (!view.body.empty()) {
        AppendCapped(kept, view.body, limit);
        relayed += static_cast<std::int64_t>(view.body.size());
        if (!no_body) H2MoveOut(*h, *st, std::move(view.body), false);
      }
      if (view.closed) {
        if (!head_sent) break;  // reset before an answer
        if (view.code != NGHTTP2_NO_ERROR) {
          kLog.Warnf("upstream body failed remote={} url={} err={}", remote_, ex.url_text,
                     view.error.empty() ? nghttp2_http2_strerror(view.code) : view.error);
          H2Reset(*h, *st, NGHTTP2_INTERNAL_ERROR);
          break;
        }
        {
          std::lock_guard lock(o->mu);
          trailers = std::move(u->trailers);
        }
        for (const auto& [k, v] : H2ResponseFields(trailers, true)) st->trailers.emplace_back(k, v);
        H2PushOut(*h, *st, {}, true);
        break;
      }
      if (u->changes.load(std::memory_order_acquire) != view.seen) continue;
      if (!sent_done && view.req_waiting < kUpRequestHigh && (st->Waiting() > 0 || st->body_done))
        continue;
      if (st->closed || h->dead) continue;
      // Wait for the origin, for the client's data, or for the client to take what it has.
      const bool waiting_head = !head_sent;
      st->wake.expires_at(waiting_head ? header_until : net::Clock::now() + idle);
      auto [ec] = co_await st->wake.async_wait(kTok);
      if (ec) continue;
      if (waiting_head) {
        if (net::Clock::now() >= header_until) break;  // the header time is up
        continue;
      }
      if (st->Pending() >= kH2OutHigh) {
        kLog.Debugf("h2 stream stalled remote={} url={}", remote_, ex.url_text);
        H2Reset(*h, *st, NGHTTP2_CANCEL);
        Cancel(*o, *u);
        break;
      }
      // Nothing from the origin for the idle time: an event stream may be
      // quiet that long; keep waiting unless the stream is gone.
    }
    if (st->closed || h->dead) {
      if (!head_sent) co_return true;
    } else if (!head_sent) {
      const bool timed_out = !view.closed;
      if (timed_out) Cancel(*o, *u);
      std::string why = timed_out             ? std::string(net::kResponseHeaderTimeout)
                        : !view.error.empty() ? view.error
                                              : std::string("http2: stream reset by the origin: ") +
                                                    nghttp2_http2_strerror(view.code);
      kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text, why);
      answer = ForwardFailedAnswer(why, true);
    }
  }

  if (answer) {
    co_await H2AnswerOwn(*h, *st, ex, std::move(*answer), ex.method == "HEAD");
    co_return true;
  }

  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{status, std::move(headers), std::move(kept), relayed}, header_at,
      net::Clock::now());
  rec->response_trailers = std::move(trailers);
  co_await AttributeAndPublish(rec);
  co_return true;
}

}  // namespace vantrel::proxy
