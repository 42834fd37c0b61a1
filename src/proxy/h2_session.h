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

#include "capture/record.h"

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

struct H2Conn;
struct H2Stream;

// Response fields as an HTTP/2 peer gets them: names lower-cased,
// connection-specific fields (and those the Connection field names) left
// out, Content-Length only when `keep_length` (the body's length is known, or
// the answer has none).
std::vector<std::pair<std::string, std::string>> H2ResponseFields(
    const capture::Headers& headers, bool keep_length);

// Thread-confined to the connection's strand: a graceful stop sends GOAWAY
// and lets the streams in flight finish; force closes at once.
void H2Shutdown(H2Conn& h, bool force);

}  // namespace vantrel::proxy
