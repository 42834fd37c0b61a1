#pragma once
// Internal: HTTP/2 inside an intercepted TLS connection, on nghttp2. One
// session per connection, driven from the connection's strand by a reader
// (bytes in, frames decoded) and a writer (frames out); every request stream
// becomes one exchange coroutine that takes the same path as an HTTP/1.1
// request (access control, rules, streaming with back-pressure, capture).
//
// Only the engine's .cpp files include this.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "asio/deadline.h"
#include "capture/record.h"
#include "proxy/client_connection.h"

namespace vantrel::rule {
struct RewriteAction;
}  // namespace vantrel::rule

namespace vantrel::proxy {

// Per-connection bounds of an HTTP/2 session.
inline constexpr std::uint32_t kH2MaxStreams = 100;
inline constexpr std::size_t kH2MaxHeaderList = 64 * 1024;
// Initial stream window: what one stream's upload may have waiting in the proxy.
inline constexpr std::int32_t kH2StreamWindow = 65535;
inline constexpr std::int32_t kH2ConnectionWindow = 1 << 20;
// Response bytes one stream may hold for a client that does not take them.
inline constexpr std::size_t kH2OutHigh = 64 * 1024;
// Client resets tolerated: a burst, then so many a second; past that GOAWAY
// ENHANCE_YOUR_CALM.
inline constexpr std::uint64_t kH2ResetBurst = 200;
inline constexpr std::uint64_t kH2ResetRate = 50;
// CONTINUATION frames after one HEADERS frame before the connection ends.
inline constexpr std::size_t kH2MaxContinuations = 8;
// Connections to origins, shared by all client connections: at most so many
// per origin (past them streams queue on the least busy one), each closed
// after a minute without a stream; an origin that chose HTTP/1.1 is asked
// again after ten minutes.
inline constexpr std::size_t kH2PoolConnsPerOrigin = 4;
inline constexpr auto kH2PoolIdle = std::chrono::seconds(60);
inline constexpr auto kH2PoolH1Memory = std::chrono::minutes(10);


struct H2Stream {
  explicit H2Stream(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}

  std::int32_t id = 0;
  // The request as it arrived.
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> fields;  // regular fields, lower-case names
  // Trailers the client sent after its body (lower-case names), passed on
  // to an HTTP/2 origin; bounded like the header list.
  std::vector<std::pair<std::string, std::string>> request_trailers;
  std::size_t header_bytes = 0, trailer_bytes = 0;
  bool too_large = false;  // the header list passed kH2MaxHeaderList
  bool body_done = false;  // the client ended its side
  bool discard = false;    // request data is acknowledged and dropped as it comes
  std::string in;          // request data the upstream has not taken yet
  std::size_t in_off = 0;
  // The response towards the client.
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;  // nghttp2 waits for resume_data
  bool closed = false;    // nghttp2 closed the stream (ended, or reset by either side)
  std::uint32_t close_code = 0;
  // Trailers to send after the body (lower-case names).
  std::vector<std::pair<std::string, std::string>> trailers;
  // The exchange waits on it for data, room or the stream's end.
  boost::asio::steady_timer wake;
  // A wake-up from the origin side is posted and has not run yet.
  std::atomic<bool> upstream_wake{false};
  // Request data arrived, or the client's side ended.
  void Input() { wake.cancel(); }

  std::size_t Pending() const { return out.size() - out_off; }
  std::size_t Waiting() const { return in.size() - in_off; }
};

struct H2Conn {
  H2Conn(boost::asio::any_io_executor ex, Interception m)
      : mitm(std::move(m)), writer_wake(ex), reader_done(ex), idle(ex, nullptr) {}
  ~H2Conn() {
    if (ses) nghttp2_session_del(ses);
  }

  Interception mitm;
  nghttp2_session* ses = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  boost::asio::steady_timer writer_wake;
  boost::asio::steady_timer reader_done;
  Deadline idle;  // armed while no stream is open
  std::function<void(std::shared_ptr<H2Stream>)> start;  // starts a stream's exchange
  std::function<void()> close_socket;
  std::chrono::milliseconds idle_timeout{120000};
  bool reading = true;
  bool dead = false;      // the connection is gone: nothing touches the session any more
  bool draining = false;  // GOAWAY sent; ends when the last stream does

  // The client's resets: a bucket of kH2ResetBurst tokens refilled at
  // kH2ResetRate a second (the rapid-reset pattern empties it).
  double reset_tokens = kH2ResetBurst;
  std::chrono::steady_clock::time_point reset_at = std::chrono::steady_clock::now();
  std::string conn_remote;

  bool TakeResetToken() {
    auto now = std::chrono::steady_clock::now();
    reset_tokens = std::min<double>(
        kH2ResetBurst,
        reset_tokens + std::chrono::duration<double>(now - reset_at).count() * kH2ResetRate);
    reset_at = now;
    if (reset_tokens < 1) return false;
    reset_tokens -= 1;
    return true;
  }

  void WakeWriter() { writer_wake.cancel(); }
  void Terminate(std::uint32_t code) {
    if (dead) return;
    nghttp2_session_terminate_session(ses, code);
    WakeWriter();
  }
  void StreamsChanged() {
    if (!streams.empty()) {
      idle.Clear();
      return;
    }
    if (draining) Terminate(NGHTTP2_NO_ERROR);
    else idle.After(idle_timeout);
  }
};

// Makes h.ses: the server session with this proxy's callbacks, options and
// SETTINGS (queued, with the connection's window). An nghttp2 error code on failure.
int H2NewServerSession(H2Conn& h);



// Response fields as an HTTP/2 peer gets them: names lower-cased,
// connection-specific fields (and those the Connection field names) left
// out, Content-Length only when `keep_length` (the body's length is known, or
// the answer has none).
std::vector<std::pair<std::string, std::string>> H2ResponseFields(
    const capture::Headers& headers, bool keep_length);

// Queues a response (nva holds :status first) on a client stream; with
// body, its data follows through st.out (H2PushOut).
void H2SubmitBody(H2Conn& h, H2Stream& st, const std::vector<nghttp2_nv>& nva, bool body);

// Hands response bytes to a client stream; last ends it (with st.trailers).
void H2PushOut(H2Conn& h, H2Stream& st, std::string_view piece, bool last);
// The same, taking the piece over instead of copying it when nothing waits before it.
void H2MoveOut(H2Conn& h, H2Stream& st, std::string&& piece, bool last);
void H2Reset(H2Conn& h, H2Stream& st, std::uint32_t code);

// Plaintext of TLS records that have already come in, read straight off the
// connection's SSL instead of through one more asynchronous read per record
// (each of those a handler round trip, and another pass through nghttp2 and
// the writer). Only on the stream's strand, between its asynchronous reads.
// What such a read might have to answer (a TLS 1.3 KeyUpdate) waits in the
// stream for its next write.
std::size_t H2ReadReceived(SSL* ssl, char* buf, std::size_t cap);

// Thread-confined to the connection's strand: a graceful stop sends GOAWAY
// and lets the streams in flight finish; force closes at once.
void H2Shutdown(H2Conn& h, bool force);

}  // namespace vantrel::proxy
