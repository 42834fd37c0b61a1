#pragma once
// What the proxy writes to its clients, as plain text: response heads with
// the proxy's own framing, plain-text error answers, chunk framing, and the
// hop-by-hop rules. No I/O here, so every rule is a table test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/record.h"

namespace vantrel::proxy {

// How a response body is delimited towards the client.
enum class Framing {
  kLength,      // Content-Length (the length given)
  kNoBody,      // HEAD, 1xx, 204, 304: the upstream's Content-Length, if any, is kept
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // the connection's end (HTTP/1.0 clients of unknown lengths)
};

// The framing for a response: `length` is the body length when it is known
// before the body (the upstream's Content-Length, not decoded on the way).
Framing ChooseFraming(bool head_request, int status, std::optional<std::int64_t> length,
                      bool http10_client);

// Fields that belong to one hop (and the framing, which the proxy does itself).
// Connection and Upgrade pass on 101 answers.
bool IsHopHeader(std::string_view name, bool upgrade);

// Whether a comma-separated field value holds token (any case).
bool HasToken(std::string_view list, std::string_view token);

bool NoBodyStatus(int code);

// "<code> <reason>", the standard reason phrase when reason is empty.
std::string StatusLine(int code, std::string_view reason = {});

struct HeadOptions {
  Framing framing = Framing::kLength;
  std::uint64_t length = 0;  // for kLength
  bool keep_alive = true;
  bool upgrade = false;  // a 101 answer: Connection and Upgrade pass
  bool http10 = false;   // an HTTP/1.0 client is told when the connection is kept
};

// The response head as the client gets it: status line, the fields minus
// hop-by-hop ones, and the proxy's own framing.
std::string SerializeHead(std::string_view status_line, const capture::Headers& headers,
                          const HeadOptions& o);

// A whole plain-text answer (Content-Type text/plain, Content-Length), with
// "Connection: close" when close is set.
std::string PlainError(int code, std::string_view body, bool close);

// "<hex size>\r\n" of a chunk of n bytes (n > 0).
std::string ChunkHeader(std::size_t n);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends data to kept without letting kept grow past limit, in bytes or in
// allocation: a body over the limit is recorded up to it.
void AppendCapped(std::string& kept, std::string_view data, std::size_t limit);

}  // namespace vantrel::proxy
