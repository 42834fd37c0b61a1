// HTTP/2 inside an interception: the nghttp2 session of one connection and
// the exchange of each request stream.
//
// Everything here runs on the connection's strand: the reader feeds bytes to
// nghttp2, whose callbacks open streams, queue request bodies and start one
// exchange coroutine per request; the writer sends what nghttp2 has queued.
// Bodies flow under HTTP/2 flow control both ways:
//  - request data is acknowledged (WINDOW_UPDATE) only when the upstream has
//    taken it, so a stream never has more than its window waiting here;
//  - response data is read from the upstream only while the stream holds
//    less than kH2OutHigh for the client, so a client that does not read
//    stops the upstream read, not the proxy's memory.

#include "proxy/h2_session.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/client_connection.h"
#include "proxy/spawn_log.h"
#include "proxy/wire.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;

const logger::Logger kLog("proxy.server");

std::size_t Limit(std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); }

// The request body as the upstream exchange pulls it.
class H2Body final : public net::BodySource {
 public:
  H2Body(std::shared_ptr<H2Conn> h, std::shared_ptr<H2Stream> st, std::string& kept,
         std::size_t limit, std::optional<std::uint64_t> declared, bool expect_continue,
         std::chrono::milliseconds timeout)
      : h_(std::move(h)),
        st_(std::move(st)),
        kept_(kept),
        limit_(limit),
        declared_(declared),
        expect_(expect_continue),
        timeout_(timeout) {}

  awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) override {
    if (expect_) {
      // The upstream is reached: now the client may send its body.
      expect_ = false;
      if (!h_->dead && !st_->closed) {
        nghttp2_nv nv{(std::uint8_t*)":status", (std::uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(h_->ses, NGHTTP2_FLAG_NONE, st_->id, nullptr, &nv, 1, nullptr);
        h_->WakeWriter();
      }
    }
    for (;;) {
      std::size_t avail = st_->Waiting();
      // The byte that completes a declared length goes on only once the
      // client has ended the stream, which nghttp2 checks against that
      // length: a body that breaks its own Content-Length never reaches the
      // origin whole.
      if (declared_ && !st_->body_done && avail > 0 && handed_ + avail >= *declared_)
        avail = *declared_ > handed_ ? static_cast<std::size_t>(*declared_ - handed_ - 1) : 0;
      if (avail > 0) {
        const std::size_t k = std::min(n, avail);
        std::memcpy(buf, st_->in.data() + st_->in_off, k);
        st_->in_off += k;
        if (st_->Waiting() == 0) {
          st_->in.clear();
          st_->in_off = 0;
        }
        handed_ += k;
        AppendCapped(kept_, std::string_view(buf, k), limit_);
        if (!h_->dead) {
          nghttp2_session_consume(h_->ses, st_->id, k);
          h_->WakeWriter();
        }
        co_return k;
      }
      if (st_->body_done && st_->Waiting() == 0) co_return std::size_t{0};
      if (st_->closed || h_->dead) co_return Fail("client reset the stream");
      st_->wake.expires_after(timeout_);
      auto [ec] = co_await st_->wake.async_wait(kTok);
      if (!ec) co_return Fail("read request body: i/o timeout");
    }
  }

 private:
  std::shared_ptr<H2Conn> h_;
  std::shared_ptr<H2Stream> st_;
  std::string& kept_;
  std::size_t limit_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t handed_ = 0;
  bool expect_;
  std::chrono::milliseconds timeout_;
};

// Queues a response on the stream; the body (if any) follows through st.out.
void SubmitResponse(H2Conn& h, H2Stream& st, int status,
                    const std::vector<std::pair<std::string, std::string>>& fields, bool body) {
  const std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", code));
  for (const auto& [k, v] : fields) nva.push_back(nv(k, v));
  H2SubmitBody(h, st, nva, body);
}

void Reset(H2Conn& h, H2Stream& st, std::uint32_t code) { H2Reset(h, st, code); }
void PushOut(H2Conn& h, H2Stream& st, std::string_view piece, bool last) {
  H2PushOut(h, st, piece, last);
}

}  // namespace

// ---- The session ------------------------------------------------------------------

awaitable<void> ClientConnection::H2AnswerOwn(H2Conn& h, H2Stream& st, ProxyExchange& ex,
                                              rule::LocalAnswer answer, bool head) {
  auto now = net::Clock::now();
  // The client gets the answer's whole text; the record may keep less of it.
  std::string body = answer.body;
  auto rewrites = e_->handler->ResponseRewrites(ex);
  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{answer.status_code, std::move(answer.headers), std::move(answer.body)},
      now, now);
  co_await AttributeAndPublish(rec);
  if (h.dead || st.closed) co_return;
  capture::Headers out_headers = rec->response_headers.Unpack();
  if (rewrites) rule::ApplyRewrites(out_headers, *rewrites, "response");
  auto fields = H2ResponseFields(out_headers, false);
  fields.emplace_back("content-length", std::to_string(body.size()));
  // No body for HEAD or a bodiless status.
  const bool with_body = !head && !body.empty() && !NoBodyStatus(rec->status_code);
  if (with_body) {
    st.out = std::move(body);
    st.out_eof = true;
  }
  SubmitResponse(h, st, rec->status_code, fields, with_body);
}

awaitable<void> ClientConnection::ServeH2(TlsStream& s, Interception mitm) {
  auto h = std::make_shared<H2Conn>(socket_.get_executor(), std::move(mitm));
  h->idle_timeout = e_->opts.idle_timeout;
  h->conn_remote = remote_;
  h->close_socket = [this] { CloseSocket(); };
  h->idle.OnExpire([w = std::weak_ptr<H2Conn>(h)] {
    // No stream for the idle time: GOAWAY, then the connection ends.
    if (auto h = w.lock()) h->Terminate(NGHTTP2_NO_ERROR);
  });
  h->start = [this, w = std::weak_ptr<H2Conn>(h)](std::shared_ptr<H2Stream> st) {
    auto h = w.lock();
    if (!h) return;
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), h, st]() -> awaitable<void> {
          co_await self->ServeH2Stream(h, st);
        },
        LogSpawnFailure{kLog, "h2 stream"});
  };

  if (int rv = H2NewServerSession(*h); rv != 0) {
    kLog.Errorf("h2 session failed err={}", nghttp2_strerror(rv));
    co_return;
  }

  if (fresh_.load()) {
    epoch_ = l_->epoch.load();
    fresh_ = false;
  }
  h2_ = h;
  state_ = State::kBusy;
  h->StreamsChanged();  // no stream yet: the idle clock runs
  if (Retired()) H2Shutdown(*h, false);

  asio::co_spawn(
      socket_.get_executor(),
      [self = shared_from_this(), &s, h]() -> awaitable<void> { co_await self->H2Reader(s, h); },
      [h](std::exception_ptr) {
        h->reading = false;
        h->reader_done.cancel();
        h->WakeWriter();
      });

  // The writer: whatever nghttp2 has queued goes out in batches; each write
  // is awaited before more is taken, so a client that does not read holds
  // frames inside nghttp2, bounded by its flow control.
  std::string batch;
  bool write_failed = false;
  for (;;) {
    batch.clear();
    bool failed = false;
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(h->ses, &data);
      if (n < 0) {
        kLog.Debugf("h2 send failed remote={} err={}", remote_,
                    nghttp2_strerror(static_cast<int>(n)));
        failed = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch.empty()) {
      deadline_.After(e_->opts.idle_timeout);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(batch), kTok);
      deadline_.Clear();
      if (ec) {
        write_failed = true;
        break;
      }
      continue;
    }
    if (failed || !h->reading) break;
    if (!nghttp2_session_want_read(h->ses) && !nghttp2_session_want_write(h->ses)) break;
    h->writer_wake.expires_at(asio::steady_timer::time_point::max());
    co_await h->writer_wake.async_wait(kTok);
    // What woke the writer is often the first of several streams made
    // runnable by one read of the origin: a turn at the back of the strand's
    // queue lets the others add their frames to this write.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }

  // The session is over: exchanges still running find it dead and stop.
  h->dead = true;
  h->idle.Clear();
  h2_.reset();
  if (write_failed) CloseSocket();
  // A client that keeps the connection open after a GOAWAY sends nothing
  // more: its pending read would hold the connection (and a stopping proxy)
  // until the client closed.
  if (h->reading) {
    beast::error_code ec;
    socket_.cancel(ec);
  }
  while (h->reading) {
    h->reader_done.expires_at(asio::steady_timer::time_point::max());
    co_await h->reader_done.async_wait(kTok);
  }
  if (!write_failed && socket_.is_open()) {
    // A lingering close: the client may still be sending (a flood cut off
    // by GOAWAY); closing on unread bytes would reset the connection and
    // could destroy the GOAWAY before the client reads it. What comes in
    // the next moment is read and dropped.
    beast::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    deadline_.After(kLinger);
    std::size_t drained = 0;
    batch.resize(kReadChunk);
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(batch.data(), batch.size()),
                                                      kTok);
      if (rec) break;
      drained += n;
    }
    deadline_.Clear();
  }
  CloseSocket();
  for (auto& [id, st] : h->streams) {
    st->closed = true;
    st->Input();
  }
  h->streams.clear();
}

std::size_t H2ReadReceived(SSL* ssl, char* buf, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap && (SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0)) {
    const int r = SSL_read(ssl, buf + got, static_cast<int>(std::min<std::size_t>(cap - got, 1 << 30)));
    if (r <= 0) {
      // A record not whole yet, or the end: the next asynchronous read
      // meets the same state and reports it.
      ERR_clear_error();
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

awaitable<void> ClientConnection::H2Reader(TlsStream& s, std::shared_ptr<H2Conn> h) {
  // Room for more than one record: the records that came with the one read
  // are taken in the same pass.
  std::vector<char> buf(2 * kReadChunk);
  while (!h->dead) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf.data(), kReadChunk), kTok);
    if (ec || h->dead) break;
    const std::size_t n =
        got + H2ReadReceived(s.native_handle(), buf.data() + got, buf.size() - got);
    auto rv = nghttp2_session_mem_recv(h->ses, reinterpret_cast<const std::uint8_t*>(buf.data()),
                                        n);
    if (rv < 0) {
      // Fatal for the session: say why, if the peer still listens.
      const int code = static_cast<int>(rv);
      kLog.Debugf("h2 session ended remote={} err={}", remote_, nghttp2_strerror(code));
      if (code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) h->Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      else if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) h->Terminate(NGHTTP2_PROTOCOL_ERROR);
      else if (code != NGHTTP2_ERR_FLOODED) h->Terminate(NGHTTP2_INTERNAL_ERROR);
      break;
    }
    h->WakeWriter();
    if (!nghttp2_session_want_read(h->ses)) break;
  }
  h->reading = false;
  h->reader_done.cancel();
  h->WakeWriter();
}

// ---- One stream's exchange -----------------------------------------------------------

awaitable<void> ClientConnection::ServeH2Stream(std::shared_ptr<H2Conn> h,
                                                std::shared_ptr<H2Stream> st) {
  auto cfg = e_->cfg->Get();
  const Interception& mitm = h->mitm;
  const auto idle = e_->opts.idle_timeout;

  // When the exchange ends, request data still coming is dropped as it comes.
  struct Discard {
    H2Conn& h;
    H2Stream& st;
    ~Discard() {
      st.discard = true;
      if (!h.dead && st.Waiting() > 0) {
        nghttp2_session_consume(h.ses, st.id, st.Waiting());
        h.WakeWriter();
      }
      st.in.clear();
      st.in_off = 0;
    }
  } discard{*h, *st};

  if (st->too_large) {
    const std::string body = "431 Request Header Fields Too Large";
    st->out = body;
    st->out_eof = true;
    SubmitResponse(*h, *st, 431,
                   {{"content-type", "text/plain; charset=utf-8"},
                    {"content-length", std::to_string(body.size())}},
                   true);
    co_return;
  }

  std::optional<TargetURL> url;
  if (!st->path.empty() && st->path.front() == '/') {
    std::string abs;
    abs.append(mitm.scheme).append("://").append(mitm.connect_host).append(st->path);
    url = SplitAbsoluteURL(abs);
  }
  if (!url || st->method == "CONNECT") {
    const std::string body = "400 Bad Request";
    st->out = body;
    st->out_eof = true;
    SubmitResponse(*h, *st, 400,
                   {{"content-type", "text/plain; charset=utf-8"},
                    {"content-length", std::to_string(body.size())}},
                   true);
    co_return;
  }

  // The request as an HTTP/1.1 hop sends it: Host from :authority, the
  // cookie fields joined into one (RFC 9113 8.2.3).
  net::RequestHead req;
  req.method_string(st->method);
  req.version(11);
  std::string host = st->authority;
  std::string cookie;
  std::optional<std::uint64_t> declared;
  bool expect_continue = false;
  for (auto& [k, v] : st->fields) {
    if (k == "host") {
      if (host.empty()) host = v;
      continue;
    }
    if (k == "cookie") {
      if (!cookie.empty()) cookie.append("; ");
      cookie.append(v);
      continue;
    }
    if (k == "te" || k == "accept-encoding") continue;  // te: trailers goes on over HTTP/2 only
    if (k == "expect") {
      expect_continue = EqualFold(v, "100-continue");
      continue;
    }
    if (k == "content-length") {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size()) declared = n;
    }
    req.insert(k, v);
  }
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  if (host.empty()) host = mitm.connect_host;
  req.set(http::field::host, host);
  // A body of unknown length goes on in chunks.
  const bool has_body = !st->body_done || st->Waiting() > 0;
  if (has_body && !declared) req.set(http::field::transfer_encoding, "chunked");

  ProxyExchange ex;
  ex.method = st->method;
  ex.url_text = url->Text();
  ex.url = std::move(*url);
  ex.host = host;
  ex.protocol = "HTTP/2.0";
  ex.remote_addr = remote_;
  if (declared) ex.request_size = static_cast<std::int64_t>(*declared);
  else if (has_body) ex.request_size = -1;
  const bool head = st->method == "HEAD";

  H2Body body(h, st, ex.request_body, Limit(cfg->recording.max_request_body), declared,
              expect_continue, idle);
  RequestPlan plan = co_await PlanRequest(ex, req, *cfg);

  std::optional<rule::LocalAnswer> answer = std::move(plan.answer);
  std::optional<net::ResponseStream> sent;
  if (!answer && declared && *declared <= static_cast<std::uint64_t>(kH2StreamWindow)) {
    // A body that fits the stream's window is had whole before the origin
    // is reached: one whose DATA disagrees with its Content-Length is reset
    // by nghttp2 and nothing of it goes on.
    while (!st->body_done && !st->closed && !h->dead) {
      st->wake.expires_after(idle);
      auto [ec] = co_await st->wake.async_wait(kTok);
      if (!ec) break;
    }
    if (st->closed || h->dead) co_return;
  }
  if (!answer && plan.origin.scheme == "https" && !h->dead && !st->closed &&
      !e_->client.load()->options().proxy &&
      !e_->client.load()->options().proxy_from_environment) {
    // The client spoke HTTP/2: so does the upstream, when the origin agrees.
    if (co_await ForwardH2(h, st, ex, plan, req, has_body)) co_return;
  }
  // A stream the client reset meanwhile (the rapid-reset pattern) reaches
  // no origin: each would cost the origin a connection and a handshake.
  if (!answer && (st->closed || h->dead)) co_return;
  if (!answer) {
    req.target(plan.target);
    auto client = e_->client.load();
    net::SendOptions so;
    so.trace = &ex.trace;
    net::BodySource* source = has_body ? &body : nullptr;
    auto opened = co_await client->Open(plan.origin, std::move(req), source, so);
    if (opened) {
      sent.emplace(std::move(*opened));
    } else if (st->closed || h->dead) {
      co_return;  // the client gave up on the stream
    } else {
      kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text,
                 opened.error().message);
      answer = ForwardFailedAnswer(opened.error().message, true);
    }
  }

  if (answer) {
    co_await H2AnswerOwn(*h, *st, ex, std::move(*answer), head);
    co_return;
  }

  // The upstream answered.
  auto header_at = net::Clock::now();
  auto& rh = sent->header();
  const int status = rh.result_int();
  capture::Headers headers = ToHeaders(rh);
  capture::Headers rewritten;
  const capture::Headers& out_headers = e_->handler->ResponseHeadersOut(ex, headers, rewritten);
  const auto length = sent->BodyLength();
  const bool no_body = head || NoBodyStatus(status);
  SubmitResponse(*h, *st, status, H2ResponseFields(out_headers, no_body || length.has_value()),
                 !no_body);

  // The body goes on as it arrives; the next piece is read from the upstream
  // only when the client has taken enough of the last ones.
  std::string kept;
  const std::size_t limit = Limit(cfg->recording.max_response_body);
  if (length) kept.reserve(std::min<std::size_t>(limit, *length));
  std::int64_t relayed = 0;
  bool ended = false;
  for (;;) {
    while (!st->closed && !h->dead && st->Pending() >= kH2OutHigh) {
      st->wake.expires_after(idle);
      auto [ec] = co_await st->wake.async_wait(kTok);
      if (!ec && st->Pending() >= kH2OutHigh) {
        // The client took nothing for the idle time: give up on this stream.
        kLog.Debugf("h2 stream stalled remote={} url={}", remote_, ex.url_text);
        Reset(*h, *st, NGHTTP2_CANCEL);
        break;
      }
    }
    if (st->closed || h->dead || st->Pending() >= kH2OutHigh) break;
    auto piece = co_await sent->ReadSome();
    if (!piece) {
      kLog.Warnf("upstream body failed remote={} url={} err={}", remote_, ex.url_text,
                 piece.error().message);
      Reset(*h, *st, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    const bool last = piece->empty();
    if (no_body) {
      if (last) {
        ended = true;
        break;
      }
      continue;  // a body where none belongs is not passed on
    }
    AppendCapped(kept, *piece, limit);
    relayed += static_cast<std::int64_t>(piece->size());
    PushOut(*h, *st, *piece, last);
    if (last) {
      ended = true;
      break;
    }
  }
  (void)ended;
  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{status, std::move(headers), std::move(kept), relayed}, header_at,
      net::Clock::now());
  co_await AttributeAndPublish(rec);
}

}  // namespace vantrel::proxy
