// HTTP/2 towards the origin, for clients that spoke HTTP/2: one connection
// per origin for each client connection, on that connection's strand, with
// the client's streams multiplexed on it. Bodies and trailers pass both ways
// under flow control: request data is taken from the client stream only as
// the origin's window allows (and acknowledged to the client then); response
// data is acknowledged to the origin only when the client stream has room.
// An origin that answers ALPN with http/1.1 is remembered, and its requests
// go the HTTP/1.1 way.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>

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

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

const logger::Logger kLog("proxy.server");

std::size_t Limit(std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); }

}  // namespace

// One request on an origin connection (the origin session's stream data).
struct H2UpStream {
  explicit H2UpStream(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::shared_ptr<H2Stream> down;  // the client's stream
  nghttp2_session* client_ses = nullptr;
  H2Conn* client = nullptr;
  std::string* kept_request = nullptr;
  std::size_t request_limit = 0;
  std::int32_t id = 0;
  int status = 0;
  capture::Headers headers, trailers;
  bool got_headers = false;
  bool ended_on_headers = false;  // a trailers-only answer (gRPC's errors)
  bool closed = false;
  std::uint32_t code = 0;
  bool request_deferred = false;
  std::string body;  // response data the client stream has not taken yet
  asio::steady_timer wake;
};

struct H2Origin {
  H2Origin(asio::any_io_executor ex)
      : ctx(asio::ssl::context::tls_client), writer_wake(ex), ready(ex), reader_done(ex) {}
  ~H2Origin() {
    if (ses) nghttp2_session_del(ses);
  }
  enum class State { kConnecting, kReady, kDead };
  asio::ssl::context ctx;
  std::optional<tcp::socket> socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  nghttp2_session* ses = nullptr;
  State state = State::kConnecting;
  std::string error;
  std::unordered_map<std::int32_t, std::shared_ptr<H2UpStream>> streams;
  asio::steady_timer writer_wake, ready, reader_done;
  bool reading = false;

  void WakeWriter() { writer_wake.cancel(); }
  void Close() {
    if (socket) {
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
  void Fail(std::string why) {
    if (state == State::kDead) return;
    state = State::kDead;
    if (error.empty()) error = std::move(why);
    Close();
    ready.cancel();
    for (auto& [id, u] : streams) {
      u->closed = true;
      if (!u->code) u->code = NGHTTP2_INTERNAL_ERROR;
      u->wake.cancel();
    }
    WakeWriter();
  }
};

void CloseOrigins(H2Conn& h) {
  for (auto& [key, o] : h.origins) o->Fail("client connection closed");
  h.origins.clear();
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

int UpOnFrameRecv(nghttp2_session* ses, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* u = UpOf(ses, frame->hd.stream_id);
  if (!u || u->got_headers) {
    if (u) u->wake.cancel();
    return 0;
  }
  if (u->status >= 100 && u->status < 200) {  // an interim answer: the final one follows
    u->headers.clear();
    u->status = 0;
    return 0;
  }
  u->got_headers = true;
  u->ended_on_headers = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  u->wake.cancel();
  return 0;
}

int UpOnData(nghttp2_session* ses, std::uint8_t, std::int32_t id, const std::uint8_t* data,
             std::size_t len, void*) {
  auto* u = UpOf(ses, id);
  if (!u) {
    nghttp2_session_consume(ses, id, len);
    return 0;
  }
  u->body.append(reinterpret_cast<const char*>(data), len);
  u->wake.cancel();
  return 0;
}

int UpOnStreamClose(nghttp2_session* ses, std::int32_t id, std::uint32_t code, void* ud) {
  auto& o = *static_cast<H2Origin*>(ud);
  auto it = o.streams.find(id);
  if (it == o.streams.end()) return 0;
  auto u = it->second;
  u->closed = true;
  u->code = code;
  u->wake.cancel();
  if (u->down) u->down->on_input = nullptr;
  nghttp2_session_set_stream_user_data(ses, id, nullptr);
  o.streams.erase(it);
  return 0;
}

// The end of the request body; the client's trailers, if any, end the stream instead.
void EndRequestBody(nghttp2_session* ses, std::int32_t id, const H2Stream& st,
                    std::uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (st.request_trailers.empty()) return;
  std::vector<nghttp2_nv> nva;
  nva.reserve(st.request_trailers.size());
  for (const auto& [k, v] : st.request_trailers) {
    if (IsHopHeader(k, false)) continue;
    nva.push_back(nghttp2_nv{(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  if (nva.empty()) return;
  *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  nghttp2_submit_trailer(ses, id, nva.data(), nva.size());
}

// The request body, taken from the client stream as the origin's window allows.
ssize_t PullRequestBody(nghttp2_session* ses, std::int32_t id, std::uint8_t* buf,
                        std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                        void*) {
  auto* u = static_cast<H2UpStream*>(source->ptr);
  auto& st = *u->down;
  const std::size_t avail = st.Waiting();
  if (avail == 0) {
    if (st.body_done) {
      EndRequestBody(ses, id, st, flags);
      return 0;
    }
    if (st.closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    u->request_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, st.in.data() + st.in_off, n);
  AppendCapped(*u->kept_request, std::string_view(st.in.data() + st.in_off, n), u->request_limit);
  st.in_off += n;
  if (st.Waiting() == 0) {
    st.in.clear();
    st.in_off = 0;
    if (st.body_done) EndRequestBody(ses, id, st, flags);
  }
  if (!u->client->dead) {
    nghttp2_session_consume(u->client_ses, st.id, n);
    u->client->WakeWriter();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// ---- The origin connection ---------------------------------------------------------

namespace {

awaitable<void> OriginReader(std::shared_ptr<H2Origin> o) {
  std::array<char, kReadChunk> buf;
  while (o->state == H2Origin::State::kReady) {
    auto [ec, n] = co_await o->tls->async_read_some(asio::buffer(buf), kTok);
    if (ec) {
      o->Fail("read: " + ec.message());
      break;
    }
    auto rv =
        nghttp2_session_mem_recv(o->ses, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
    if (rv < 0) {
      o->Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      break;
    }
    o->WakeWriter();
    if (!nghttp2_session_want_read(o->ses) && !nghttp2_session_want_write(o->ses)) {
      o->Fail("http2: the origin ended the connection");
      break;
    }
  }
  o->reading = false;
  o->reader_done.cancel();
}

awaitable<void> OriginWriter(std::shared_ptr<H2Origin> o) {
  std::string batch;
  while (o->state == H2Origin::State::kReady) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(o->ses, &data);
      if (n < 0) {
        o->Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch.empty()) {
      auto [ec, n] = co_await asio::async_write(*o->tls, asio::buffer(batch), kTok);
      if (ec) {
        o->Fail("write: " + ec.message());
        co_return;
      }
      continue;
    }
    o->writer_wake.expires_at(asio::steady_timer::time_point::max());
    co_await o->writer_wake.async_wait(kTok);
  }
}

}  // namespace

awaitable<bool> ClientConnection::ForwardH2(std::shared_ptr<H2Conn> h, std::shared_ptr<H2Stream> st,
                                            ProxyExchange& ex, RequestPlan& plan,
                                            net::RequestHead& req, bool has_body) {
  auto cfg = e_->cfg->Get();
  const std::string key = plan.origin.HostPort();
  auto ex_exec = socket_.get_executor();

  // The origin's connection: made here, or being made by another stream.
  std::shared_ptr<H2Origin> o;
  if (auto it = h->origins.find(key);
      it != h->origins.end() && it->second->state != H2Origin::State::kDead) {
    o = it->second;
    while (o->state == H2Origin::State::kConnecting) {
      o->ready.expires_at(asio::steady_timer::time_point::max());
      co_await o->ready.async_wait(kTok);
    }
    if (h->h1_origins.count(key)) co_return false;
  } else {
    o = std::make_shared<H2Origin>(ex_exec);
    h->origins[key] = o;
    auto dialer = e_->transport_dialer.load();
    if (!dialer) dialer = e_->Guard(net::NewDirectDialer());
    net::DialContext dc;
    dc.trace = &ex.trace;
    dc.deadline = net::Clock::now() + e_->opts.dial_timeout;
    auto sock = co_await dialer->Dial(ex_exec, plan.origin.host, plan.origin.port, dc);
    if (!sock) {
      o->Fail(sock.error().message);
    } else {
      o->socket.emplace(std::move(*sock));
      beast::error_code ec;
      o->socket->set_option(tcp::no_delay(true), ec);
      o->ctx.set_default_verify_paths();
      o->ctx.set_verify_mode(asio::ssl::verify_peer);
      o->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(*o->socket, o->ctx);
      SSL* ssl = o->tls->native_handle();
      static constexpr unsigned char kALPN[] = "\x02h2\x08http/1.1";
      SSL_set_alpn_protos(ssl, kALPN, sizeof(kALPN) - 1);
      beast::error_code addr_ec;
      asio::ip::make_address(plan.origin.host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(ssl, plan.origin.host.c_str());
      SSL_set1_host(ssl, plan.origin.host.c_str());
      ex.trace.tls_start = net::Clock::now();
      Deadline hs_deadline(ex_exec, [o] { o->Close(); });
      hs_deadline.After(std::chrono::seconds(10));
      auto [hec] = co_await o->tls->async_handshake(asio::ssl::stream_base::client, kTok);
      hs_deadline.Clear();
      ex.trace.tls_done = net::Clock::now();
      if (hec) {
        o->Fail("tls: " + hec.message());
      } else if (cert::SelectedALPN(ssl) != "h2") {
        // HTTP/1.1 only: its requests go through the HTTP/1.1 client.
        h->h1_origins.insert(key);
        o->Fail("no h2");
        h->origins.erase(key);
        co_return false;
      }
    }
    if (o->state == H2Origin::State::kConnecting) {
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_header_callback(cbs, UpOnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, UpOnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, UpOnData);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, UpOnStreamClose);
      nghttp2_option* opt = nullptr;
      nghttp2_option_new(&opt);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      nghttp2_session_client_new2(&o->ses, cbs, o.get(), opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      const nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      };
      nghttp2_submit_settings(o->ses, NGHTTP2_FLAG_NONE, iv, std::size(iv));
      nghttp2_session_set_local_window_size(o->ses, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
      o->state = H2Origin::State::kReady;
      o->reading = true;
      asio::co_spawn(ex_exec, OriginReader(o), LogSpawnFailure{kLog, "h2 origin"});
      asio::co_spawn(ex_exec, OriginWriter(o), LogSpawnFailure{kLog, "h2 origin"});
    }
    o->ready.cancel();
  }

  std::optional<rule::LocalAnswer> answer;
  std::shared_ptr<H2UpStream> u;
  if (o->state != H2Origin::State::kReady) {
    answer = ForwardFailedAnswer(o->error, true);
  } else {
    // The request as HTTP/2 sends it: pseudo-fields from the plan, the
    // fields as forwarded minus connection-specific ones.
    std::vector<std::pair<std::string, std::string>> fields;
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
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields)
      nva.push_back(nghttp2_nv{(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    u = std::make_shared<H2UpStream>(ex_exec);
    u->down = st;
    u->client = h.get();
    u->client_ses = h->ses;
    u->kept_request = &ex.request_body;
    u->request_limit = Limit(cfg->recording.max_request_body);
    nghttp2_data_provider prd{};
    prd.source.ptr = u.get();
    prd.read_callback = PullRequestBody;
    const std::int32_t id = nghttp2_submit_request(o->ses, nullptr, nva.data(), nva.size(),
                                                   has_body ? &prd : nullptr, u.get());
    if (id < 0) {
      answer = ForwardFailedAnswer(std::string("http2: ") + nghttp2_strerror(id), true);
      u.reset();
    } else {
      u->id = id;
      o->streams.emplace(id, u);
      // Request data that arrives later resumes the request body.
      st->on_input = [w = std::weak_ptr<H2Origin>(o), up = u.get()] {
        up->wake.cancel();
        auto o = w.lock();
        if (!o || o->state != H2Origin::State::kReady || up->closed) return;
        if (up->request_deferred) {
          up->request_deferred = false;
          nghttp2_session_resume_data(o->ses, up->id);
        }
        o->WakeWriter();
      };
      o->WakeWriter();
      ex.trace.wrote_request = net::Clock::now();
      // The answer's header, within the response-header time.
      const auto limit = e_->opts.response_header_timeout;
      const auto until = net::Clock::now() + (limit.count() > 0 ? limit : std::chrono::hours(24));
      while (!u->got_headers && !u->closed && !st->closed && !h->dead) {
        u->wake.expires_at(until);
        auto [ec] = co_await u->wake.async_wait(kTok);
        if (!ec) break;
      }
      if (st->closed || h->dead) {
        if (!u->closed && o->state == H2Origin::State::kReady) {
          nghttp2_submit_rst_stream(o->ses, NGHTTP2_FLAG_NONE, u->id, NGHTTP2_CANCEL);
          o->WakeWriter();
        }
        co_return true;
      }
      if (!u->got_headers) {
        const bool timed_out = !u->closed;
        if (timed_out && o->state == H2Origin::State::kReady) {
          nghttp2_submit_rst_stream(o->ses, NGHTTP2_FLAG_NONE, u->id, NGHTTP2_CANCEL);
          o->WakeWriter();
        }
        std::string why = timed_out           ? std::string(net::kResponseHeaderTimeout)
                          : !o->error.empty() ? o->error
                                              : std::string("http2: stream reset by the origin: ") +
                                                    nghttp2_http2_strerror(u->code);
        kLog.Warnf("forward failed remote={} url={} err={}", remote_, ex.url_text, why);
        answer = ForwardFailedAnswer(why, true);
      } else {
        ex.trace.got_first_byte = net::Clock::now();
      }
    }
  }

  if (answer) {
    auto now = net::Clock::now();
    const auto length = answer->body.size();
    auto rewrites = e_->handler->ResponseRewrites(ex);
    auto rec = e_->handler->BuildRecord(
        ex, ResponseFacts{answer->status_code, std::move(answer->headers), std::move(answer->body)},
        now, now);
    co_await AttributeAndPublish(rec);
    // The proxy's own answer is rewritten as the HTTP/1.1 path rewrites it.
    capture::Headers out_headers = rec->response_headers;
    if (rewrites) rule::ApplyRewrites(out_headers, *rewrites, "response");
    auto fields = H2ResponseFields(out_headers, false);
    fields.emplace_back("content-length", std::to_string(length));
    st->out = rec->response_body;
    st->out_eof = true;
    if (!h->dead && !st->closed) {
      const std::string code = std::to_string(answer->status_code);
      std::vector<nghttp2_nv> nva;
      nva.push_back(nghttp2_nv{(std::uint8_t*)":status", (std::uint8_t*)code.data(), 7, code.size(),
                               NGHTTP2_NV_FLAG_NONE});
      for (const auto& [k, v] : fields)
        nva.push_back(nghttp2_nv{(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(),
                                 v.size(), NGHTTP2_NV_FLAG_NONE});
      H2SubmitBody(*h, *st, nva, length > 0);
    }
    co_return true;
  }

  // The origin answered: the head goes on, then the body as the client takes it.
  auto header_at = net::Clock::now();
  const int status = u->status;
  capture::Headers out_headers = u->headers;
  if (auto rewrites = e_->handler->ResponseRewrites(ex))
    rule::ApplyRewrites(out_headers, *rewrites, "response");
  const bool head = ex.method == "HEAD";
  const bool no_body = head || NoBodyStatus(status);
  {
    auto fields = H2ResponseFields(out_headers, true);
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    nva.push_back(nghttp2_nv{(std::uint8_t*)":status", (std::uint8_t*)code.data(), 7, code.size(),
                             NGHTTP2_NV_FLAG_NONE});
    for (const auto& [k, v] : fields)
      nva.push_back(nghttp2_nv{(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    // With trailers to come the stream cannot end on its HEADERS.
    // An answer that ended on its header ends on it towards the client too
    // (gRPC reads the status of a trailers-only answer from there).
    H2SubmitBody(*h, *st, nva, !no_body && !u->ended_on_headers);
  }

  std::string kept;
  const std::size_t limit = Limit(cfg->recording.max_response_body);
  std::int64_t relayed = 0;
  const auto idle = e_->opts.idle_timeout;
  for (;;) {
    if (st->closed || h->dead) {
      if (!u->closed && o->state == H2Origin::State::kReady) {
        nghttp2_submit_rst_stream(o->ses, NGHTTP2_FLAG_NONE, u->id, NGHTTP2_CANCEL);
        o->WakeWriter();
      }
      break;
    }
    if (!u->body.empty() && st->Pending() < kH2OutHigh) {
      std::string piece;
      piece.swap(u->body);
      AppendCapped(kept, piece, limit);
      relayed += static_cast<std::int64_t>(piece.size());
      if (o->state == H2Origin::State::kReady) {
        nghttp2_session_consume(o->ses, u->id, piece.size());
        o->WakeWriter();
      }
      if (!no_body) H2PushOut(*h, *st, piece, false);
      continue;
    }
    if (u->body.empty() && u->closed) {
      if (u->code != NGHTTP2_NO_ERROR) {
        kLog.Warnf("upstream body failed remote={} url={} err={}", remote_, ex.url_text,
                   o->error.empty() ? nghttp2_http2_strerror(u->code) : o->error);
        H2Reset(*h, *st, NGHTTP2_INTERNAL_ERROR);
        break;
      }
      for (const auto& [k, v] : H2ResponseFields(u->trailers, true))
        st->trailers.emplace_back(k, v);
      H2PushOut(*h, *st, {}, true);
      break;
    }
    // Wait for the origin's data, or for the client to take what it has.
    u->wake.expires_after(idle);
    st->wake.expires_after(idle);
    if (u->body.empty()) {
      auto [ec] = co_await u->wake.async_wait(kTok);
      if (!ec) {
        // Nothing from the origin for the idle time: an event stream may be
        // quiet that long; keep waiting unless the stream is gone.
        continue;
      }
    } else {
      auto [ec] = co_await st->wake.async_wait(kTok);
      if (!ec && st->Pending() >= kH2OutHigh) {
        kLog.Debugf("h2 stream stalled remote={} url={}", remote_, ex.url_text);
        H2Reset(*h, *st, NGHTTP2_CANCEL);
        if (!u->closed && o->state == H2Origin::State::kReady) {
          nghttp2_submit_rst_stream(o->ses, NGHTTP2_FLAG_NONE, u->id, NGHTTP2_CANCEL);
          o->WakeWriter();
        }
        break;
      }
    }
  }
  st->on_input = nullptr;
  auto rec = e_->handler->BuildRecord(
      ex, ResponseFacts{status, std::move(u->headers), std::move(kept), relayed}, header_at,
      net::Clock::now());
  rec->response_trailers = std::move(u->trailers);
  co_await AttributeAndPublish(rec);
  co_return true;
}

}  // namespace vantrel::proxy
