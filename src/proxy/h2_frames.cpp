// HTTP/2 frames of an intercepted connection: the nghttp2 server session,
// its callbacks (streams opened, request fields and data queued, resets
// counted) and the response side (headers, data and trailers queued for the
// writer). No I/O here: the connection's reader and writer move the bytes
// (h2_session.cpp), and the fuzz target drives the same session directly.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "logger/logger.h"
#include "proxy/h2_session.h"
#include "proxy/wire.h"

namespace vantrel::proxy {
namespace {

const logger::Logger kLog("proxy.server");

// Host counts as connection-specific too, so a response never carries it as a field.
bool IsConnectionSpecific(std::string_view name) {
  return IsHopHeader(name, false) || EqualFold(name, "Host");
}

}  // namespace

// Lower-cases each name and drops empty names, connection-specific fields and any field the
// Connection field names, keeping the order of the rest. For example, "Connection: close, X-Trace"
// removes every "x-trace" field. Content-Length survives only with keep_length; otherwise the
// caller adds its own length or END_STREAM ends the body.
std::vector<std::pair<std::string, std::string>> H2ResponseFields(const capture::Headers& headers,
                                                                  bool keep_length) {
  // Fields the Connection field names are connection-specific as well.
  std::vector<std::string> named;
  // The names are gathered in a first pass, so a field is dropped even when it comes before the
  // Connection field that names it.
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, "Connection")) continue;
    for (auto& t : Split(v, ',')) named.push_back(ToLower(TrimSpace(t)));
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    if (k.empty() || IsConnectionSpecific(k)) continue;
    if (!keep_length && EqualFold(k, "Content-Length")) continue;
    std::string name = ToLower(k);
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    out.emplace_back(std::move(name), v);
  }
  return out;
}

// With force the socket closes at once. Otherwise a single GOAWAY carries the last processed
// stream id, so streams up to it may finish and later ones are refused. The draining flag makes
// repeated calls do nothing, and a dead session is left alone.
void H2Shutdown(H2Conn& h, bool force) {
  if (h.dead) return;
  if (force) {
    h.close_socket();
    return;
  }
  if (h.draining) return;
  h.draining = true;
  nghttp2_submit_goaway(h.ses, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h.ses),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  h.StreamsChanged();
  // The GOAWAY is only queued in nghttp2; the writer sends it.
  h.WakeWriter();
}

namespace {

// The session's user data is the H2Conn passed as &h in H2NewServerSession.
H2Conn& Conn(void* ud) { return *static_cast<H2Conn*>(ud); }

// Null when the stream has no H2Stream attached, or after OnStreamClose has detached it.
H2Stream* StreamOf(nghttp2_session* ses, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ses, id));
}

// Only request HEADERS open a stream. h.streams owns the H2Stream through a shared_ptr, while
// nghttp2 holds just a raw pointer, which OnStreamClose clears before erasing the entry.
int OnBeginHeaders(nghttp2_session* ses, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& h = Conn(ud);
  // The stream's wake timer runs on the connection's executor, like every callback here.
  auto st = std::make_shared<H2Stream>(h.writer_wake.get_executor());
  st->id = frame->hd.stream_id;
  nghttp2_session_set_stream_user_data(ses, st->id, st.get());
  h.streams.emplace(st->id, std::move(st));
  h.StreamsChanged();
  return 0;
}

int OnHeader(nghttp2_session* ses, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = StreamOf(ses, frame->hd.stream_id);
  if (!st) return 0;
  if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
    // Trailers after the request body (nghttp2 has refused pseudo-fields and
    // connection-specific ones there). Past the cap the stream is reset.
    st->trailer_bytes += namelen + valuelen + 32;
    if (st->trailer_bytes > kH2MaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    st->request_trailers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                      std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  // Once the cap is passed, later fields are neither kept nor counted. The stream still starts,
  // and ServeH2Stream answers it with 431.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || st->too_large) return 0;
  // The size a header list is measured in (RFC 9113 6.5.2).
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kH2MaxHeaderList) {
    st->too_large = true;
    // shrink_to_fit frees the memory the fields already took, not just their contents.
    st->fields.clear();
    st->fields.shrink_to_fit();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // nghttp2 has checked the pseudo-fields (each once, before the others, the
  // ones a request needs), lower-case names and connection-specific fields.
  if (n == ":method")
    st->method = std::move(v);
  else if (n == ":scheme")
    st->scheme = std::move(v);
  else if (n == ":authority")
    st->authority = std::move(v);
  else if (n == ":path")
    st->path = std::move(v);
  else if (!n.empty() && n.front() != ':')
    st->fields.emplace_back(std::string(n), std::move(v));
  return 0;
}

// Runs after a whole frame, including its CONTINUATIONs, so a request's fields are complete before
// its exchange starts.
int OnFrameRecv(nghttp2_session* ses, const nghttp2_frame* frame, void* ud) {
  auto& h = Conn(ud);
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto it = h.streams.find(frame->hd.stream_id);
      if (it == h.streams.end()) return 0;
      auto st = it->second;
      // body_done is set before start, so the exchange sees a request without a body at once.
      if (end) st->body_done = true;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        h.start(st);
      else
        st->Input();  // trailers end the body
      return 0;
    }
    case NGHTTP2_DATA:
      // The DATA bytes came through OnData; here only END_STREAM matters.
      if (auto* st = StreamOf(ses, frame->hd.stream_id); st && end) {
        st->body_done = true;
        st->Input();
      }
      return 0;
    case NGHTTP2_RST_STREAM:
      // Each RST_STREAM from the client spends a token. When none is left, the whole connection
      // ends with ENHANCE_YOUR_CALM.
      if (!h.TakeResetToken()) {
        kLog.Warnf("h2 reset flood remote={}", h.conn_remote);
        h.Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    default:
      return 0;
  }
}

// Queued bytes are not acknowledged here, because automatic window updates are off. H2Body
// consumes them as the upstream takes them. Data for a vanished or discarding stream is consumed
// at once, so its window is not lost.
int OnData(nghttp2_session* ses, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void*) {
  auto* st = StreamOf(ses, id);
  if (!st || st->discard) {
    nghttp2_session_consume(ses, id, len);
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->Input();
  return 0;
}

// Marks the stream closed and wakes its exchange. The exchange holds its own shared_ptr, so
// erasing the map entry does not free a stream that is still in use.
int OnStreamClose(nghttp2_session* ses, std::int32_t id, std::uint32_t code, void* ud) {
  auto& h = Conn(ud);
  auto it = h.streams.find(id);
  if (it == h.streams.end()) return 0;
  auto st = it->second;
  st->closed = true;
  st->close_code = code;
  // Data nobody will take still counts against the connection's window.
  if (st->Waiting() > 0) nghttp2_session_consume_connection(ses, st->Waiting());
  st->in.clear();
  st->in_off = 0;
  st->discard = true;
  st->Input();
  // The pointer is detached before the erase, so later callbacks for this id find null instead of
  // a freed stream.
  nghttp2_session_set_stream_user_data(ses, id, nullptr);
  h.streams.erase(it);
  h.StreamsChanged();
  return 0;
}

// Copies up to length bytes from st.out starting at out_off. With nothing pending and no EOF, it
// defers and sets deferred, so Resume restarts exactly this stream.
ssize_t ReadOut(nghttp2_session* ses, std::int32_t id, std::uint8_t* buf, std::size_t length,
                std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, st->Pending());
  if (n == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->out.data() + st->out_off, n);
  st->out_off += n;
  // When the buffer is drained it is reset, and at EOF the DATA frame ends the stream unless
  // trailers follow.
  if (st->Pending() == 0) {
    st->out.clear();
    st->out_off = 0;
    if (st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->trailers.empty()) {
        // The stream ends with the trailers' HEADERS frame instead.
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (const auto& [k, v] : st->trailers)
          nva.push_back(nghttp2_nv{(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(),
                                   v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_trailer(ses, id, nva.data(), nva.size());
      }
    }
    // Cancelling wakes the exchange, which waits while Pending() is at least kH2OutHigh.
    st->wake.cancel();  // room for the next piece
  } else if (st->out_off >= kH2OutHigh) {
    st->out.erase(0, st->out_off);
    st->out_off = 0;
    st->wake.cancel();
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// With body, the DATA frames are pulled by ReadOut from st.out. nva must point at strings that
// live through the call. If the submit fails, the stream is reset with INTERNAL_ERROR rather than
// left unanswered.
void H2SubmitBody(H2Conn& h, H2Stream& st, const std::vector<nghttp2_nv>& nva, bool body) {
  if (h.dead || st.closed) return;
  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = ReadOut;
  int rv = nghttp2_submit_response(h.ses, st.id, nva.data(), nva.size(), body ? &prd : nullptr);
  if (rv != 0) {
    kLog.Debugf("h2 submit response failed stream={} err={}", st.id, nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(h.ses, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  }
  h.WakeWriter();
}

void H2Reset(H2Conn& h, H2Stream& st, std::uint32_t code) {
  if (h.dead || st.closed) return;
  nghttp2_submit_rst_stream(h.ses, NGHTTP2_FLAG_NONE, st.id, code);
  h.WakeWriter();
}

namespace {

// The writer is woken even when nothing was deferred, so newly queued frames still go out.
void Resume(H2Conn& h, H2Stream& st) {
  if (st.deferred && !h.dead && !st.closed) {
    st.deferred = false;
    nghttp2_session_resume_data(h.ses, st.id);
  }
  h.WakeWriter();
}

}  // namespace

// When everything queued has been sent, piece's buffer replaces out without a copy; otherwise
// piece is appended after the unsent bytes.
void H2MoveOut(H2Conn& h, H2Stream& st, std::string&& piece, bool last) {
  if (st.out_off == st.out.size()) {
    st.out = std::move(piece);
    st.out_off = 0;
  } else {
    st.out.append(piece);
  }
  if (last) st.out_eof = true;
  Resume(h, st);
}

// A fully sent buffer is cleared first, so the new bytes start at offset zero. When out_off is
// zero there is nothing to drop.
void H2PushOut(H2Conn& h, H2Stream& st, std::string_view piece, bool last) {
  if (st.out_off > 0 && st.out_off == st.out.size()) {
    st.out.clear();
    st.out_off = 0;
  }
  st.out.append(piece);
  if (last) st.out_eof = true;
  Resume(h, st);
}

// Registers the callbacks and creates the server session with &h as its user data. It then queues
// SETTINGS and widens the connection window, and returns nghttp2's error code, 0 on success.
int H2NewServerSession(H2Conn& h) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return rv;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Request data is acknowledged when the upstream has taken it.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2's own reset limit (1000, 33/s) stays behind ours as a backstop.
  nghttp2_option_set_max_continuations(opt, kH2MaxContinuations);
  int rv = nghttp2_session_server_new2(&h.ses, cbs, &h, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return rv;
  // No SETTINGS_ENABLE_CONNECT_PROTOCOL: browsers open WebSockets over HTTP/1.1.
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kH2MaxHeaderList)},
  };
  // Only queued here; the writer loop sends the SETTINGS and the window update.
  nghttp2_submit_settings(h.ses, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // Stream id 0 addresses the connection, whose receive window grows to kH2ConnectionWindow beyond
  // the per-stream window.
  nghttp2_session_set_local_window_size(h.ses, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  return 0;
}

}  // namespace vantrel::proxy
