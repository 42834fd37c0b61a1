// The HTTP/2 frame reader of an intercepted connection, driven as a client
// would drive it: the proxy's own server session (callbacks, options,
// SETTINGS) is fed the input in pieces, with or without the client preface
// in front, and what it queues is written out as the connection's writer
// would. The upstream side is a stub that answers each stream at once: by
// the stream's number it echoes the body and ends with trailers, answers
// without reading, resets the stream, or never reads (a stalled upload).
// Nothing reaches a network.
//
// Besides not crashing, these must hold after every piece:
// - a stream never has more request data waiting than its window (64 KiB);
// - a header list past the cap keeps no fields;
// - the streams the session knows are exactly those it has not closed;
// - response fields made from a request's carry no connection-specific field
//   and no upper-case name.
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "proxy/h2_session.h"
#include "proxy/wire.h"

using namespace vantrel;
using namespace vantrel::proxy;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

nghttp2_nv Nv(std::string_view n, std::string_view v) {
  return nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

struct StubExchange {
  std::shared_ptr<H2Stream> st;
  int kind = 0;
  bool answered = false;
  std::string echoed;
};

void Answer(H2Conn& h, StubExchange& x, bool body) {
  std::vector<std::pair<std::string, std::string>> fields;
  capture::Headers in;
  for (const auto& [k, v] : x.st->fields) in.emplace_back(k, v);
  in.emplace_back("Connection", "keep-alive, x-hop");
  in.emplace_back("X-Hop", "1");
  for (auto& f : H2ResponseFields(in, !body)) {
    if (IsHopHeader(f.first, false) || f.first == "host" || f.first == "x-hop") std::abort();
    for (char c : f.first)
      if (c >= 'A' && c <= 'Z') std::abort();
    fields.push_back(std::move(f));
  }
  std::vector<nghttp2_nv> nva{Nv(":status", "200")};
  for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
  H2SubmitBody(h, *x.st, nva, body);
  x.answered = true;
}

// What the exchanges would do on the strand after a piece was read.
void RunStubs(H2Conn& h, std::vector<StubExchange>& xs) {
  for (auto& x : xs) {
    auto& st = *x.st;
    if (st.closed || h.dead) continue;
    switch (x.kind) {
      case 0: {  // takes the body as it comes, echoes it, ends with trailers
        if (std::size_t n = st.Waiting()) {
          x.echoed.append(st.in, st.in_off, n);
          nghttp2_session_consume(h.ses, st.id, n);
          st.in.clear();
          st.in_off = 0;
        }
        if (!x.answered) Answer(h, x, true);
        if (!x.echoed.empty()) {
          H2PushOut(h, st, x.echoed, false);
          x.echoed.clear();
        }
        if (st.body_done && !st.out_eof) {
          st.trailers = {{"grpc-status", "0"}};
          H2PushOut(h, st, {}, true);
        }
        break;
      }
      case 1:  // answers at once and drops the request data
        if (!x.answered) {
          st.discard = true;
          if (st.Waiting()) nghttp2_session_consume(h.ses, st.id, st.Waiting());
          st.in.clear();
          st.in_off = 0;
          st.out = "no";
          st.out_eof = true;
          Answer(h, x, true);
        }
        break;
      case 2:
        H2Reset(h, st, NGHTTP2_CANCEL);
        break;
      default:  // never reads
        break;
    }
  }
}

void Check(H2Conn& h) {
  for (const auto& [id, st] : h.streams) {
    if (st->Waiting() > static_cast<std::size_t>(kH2StreamWindow)) std::abort();
    if (st->too_large && !st->fields.empty()) std::abort();
    for (const auto& [k, v] : st->request_trailers)
      if (k.empty() || k.front() == ':') std::abort();
    if (st->closed) std::abort();
    if (nghttp2_session_get_stream_user_data(h.ses, id) != st.get()) std::abort();
  }
}

// The writer: everything queued goes out (to nowhere).
bool Flush(H2Conn& h) {
  for (int i = 0; i < 4096; ++i) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(h.ses, &data);
    if (n < 0) return false;
    if (n == 0) return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static asio::io_context ioc;
  const std::uint8_t flags = data[0];
  const std::size_t piece = 1 + data[1] % 64 * 23;  // 1 to 1450 bytes a read
  std::string in;
  if (flags & 1) in.append(kPreface);
  in.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    auto h = std::make_shared<H2Conn>(ioc.get_executor(), Interception{"https", "fuzz.example"});
    h->close_socket = [] {};
    std::vector<StubExchange> xs;
    h->start = [&xs](std::shared_ptr<H2Stream> st) {
      StubExchange x;
      x.kind = (st->id >> 1) % 4;
      x.st = std::move(st);
      xs.push_back(std::move(x));
    };
    if (H2NewServerSession(*h) != 0) std::abort();
    h->StreamsChanged();
    std::size_t off = 0;
    bool alive = Flush(*h);
    while (alive && off < in.size()) {
      const std::size_t n = std::min(piece, in.size() - off);
      auto rv = nghttp2_session_mem_recv(h->ses,
                                         reinterpret_cast<const std::uint8_t*>(in.data() + off), n);
      off += n;
      if (rv < 0) {
        // As the reader does: say why, then the writer sends what is left.
        if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS)
          h->Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
        else if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
          h->Terminate(NGHTTP2_PROTOCOL_ERROR);
        else if (rv != NGHTTP2_ERR_FLOODED)
          h->Terminate(NGHTTP2_INTERNAL_ERROR);
        Flush(*h);
        break;
      }
      Check(*h);
      RunStubs(*h, xs);
      Check(*h);
      if ((flags & 2) && off >= in.size() / 2) H2Shutdown(*h, false);  // a stop midway
      alive = Flush(*h);
      if (!nghttp2_session_want_read(h->ses) && !nghttp2_session_want_write(h->ses)) break;
    }
    // The session is over, as the connection's end leaves it.
    h->dead = true;
    h->idle.Clear();
    for (auto& [id, st] : h->streams) {
      st->closed = true;
      st->Input();
    }
    h->streams.clear();
  }
  ioc.poll();
  ioc.restart();
  return 0;
}
