/*
 * Checks the HTTP/1.x helpers used to write responses and forward requests: body framing, response
 * heads, hop-by-hop stripping, plain error answers, status lines, chunk sizes, Connection tokens
 * and capped body copies. ChooseFraming picks the framing, and SerializeHead writes a head that
 * states that framing instead of the upstream's. StripHopFields reports whether a request is an
 * upgrade, so that Connection and Upgrade may pass. Each test runs a table of inputs against
 * expected results.
 */
#include "proxy/wire.h"

#include <boost/beast/http/fields.hpp>

#include "proxy/request_check.h"

#include <gtest/gtest.h>

namespace vantrel::proxy {
namespace {

// 1xx, 204, 304 and HEAD get no body whatever the length. A known length, zero included, gives
// Content-Length. An unknown length is chunked for HTTP/1.1 and read until close for HTTP/1.0.
TEST(Wire, FramingFollowsTheRequestStatusAndWhatIsKnown) {
  struct Case {
    bool head;
    int status;
    std::optional<std::int64_t> length;
    bool http10;
    Framing want;
  } cases[] = {
      {false, 200, 5, false, Framing::kLength},
      {false, 200, 0, true, Framing::kLength},
      {false, 200, std::nullopt, false, Framing::kChunked},      // decoded gzip, chunked upstream
      {false, 200, std::nullopt, true, Framing::kUntilClose},    // 1.0 clients know no chunks
      {true, 200, 1234, false, Framing::kNoBody},
      {false, 204, std::nullopt, false, Framing::kNoBody},
      {false, 304, 10, false, Framing::kNoBody},
      {false, 101, std::nullopt, false, Framing::kNoBody},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseFraming(c.head, c.status, c.length, c.http10), c.want)
        << c.status << " head=" << c.head << " http10=" << c.http10;
}

// The upstream Content-Length and Transfer-Encoding are replaced by the chosen framing's field,
// placed after the kept ones. With no body, the upstream length stays in place instead.
// Connection: close is added when not keeping alive or when framing until close, and a kept
// HTTP/1.0 client is told keep-alive.
TEST(Wire, HeadDropsHopFieldsAndStatesItsOwnFraming) {
  const capture::Headers h{{"Content-Type", "text/plain"}, {"Content-Length", "99"},
                           {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"},
                           {"Keep-Alive", "timeout=5"}, {"Upgrade", "websocket"},
                           {"te", "trailers"}, {"TRAILER", "X-Sum"},
                           {"proxy-connection", "keep-alive"}, {"X-Kept", "1"}};
  struct Case {
    const char* name;
    HeadOptions o;
    std::string want;
  } cases[] = {
      {"length", {.framing = Framing::kLength, .length = 5},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nContent-Length: 5\r\n\r\n"},
      {"chunked, closing", {.framing = Framing::kChunked, .keep_alive = false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nTransfer-Encoding: "
       "chunked\r\nConnection: close\r\n\r\n"},
      {"no body keeps the upstream length", {.framing = Framing::kNoBody},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\nX-Kept: 1\r\n\r\n"},
      {"until close always closes", {.framing = Framing::kUntilClose, .http10 = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nConnection: close\r\n\r\n"},
      {"http/1.0 kept", {.framing = Framing::kLength, .length = 0, .http10 = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nContent-Length: "
       "0\r\nConnection: keep-alive\r\n\r\n"},
      {"upgrade passes Connection and Upgrade", {.framing = Framing::kNoBody, .upgrade = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\nConnection: "
       "keep-alive\r\nUpgrade: websocket\r\nX-Kept: 1\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerializeHead("200 OK", h, c.o), c.want) << c.name;
}

// Fields that Connection names are removed in any case, except Host and Content-Length. True comes
// back only when Connection names upgrade and an Upgrade field exists; both then stay, while
// Keep-Alive still goes.
TEST(Wire, RequestLosesHopFieldsAndWhatConnectionNames) {
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    bool upgrade;
    std::string kept;  // the fields left, "name=value;" each
  } cases[] = {
      {"hop fields in any case, twice",
       {{"Host", "h"}, {"proxy-connection", "keep-alive"}, {"Keep-Alive", "5"}, {"TE", "trailers"},
        {"Trailer", "X"}, {"Proxy-Authorization", "Basic x"}, {"Accept", "*/*"},
        {"keep-alive", "6"}, {"Connection", "keep-alive"}, {"Upgrade", "h2c"}},
       false, "Host=h;Accept=*/*;"},
      {"Connection's tokens go, framing and Host stay",
       {{"Host", "h"}, {"Connection", "close, X-Hop, Content-Length, host"}, {"X-Hop", "1"},
        {"Content-Length", "3"}, {"x-hop", "2"}, {"X-Other", "3"}},
       false, "Host=h;Content-Length=3;X-Other=3;"},
      {"an upgrade keeps Connection and Upgrade",
       {{"Host", "h"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Keep-Alive", "5"}},
       true, "Host=h;Connection=Upgrade;Upgrade=websocket;"},
      {"Upgrade named without an Upgrade field is no upgrade",
       {{"Host", "h"}, {"Connection", "upgrade"}}, false, "Host=h;"},
  };
  for (const auto& c : cases) {
    http::fields f;
    for (const auto& [k, v] : c.in) f.insert(k, v);
    EXPECT_EQ(StripHopFields(f), c.upgrade) << c.name;
    std::string kept;
    for (const auto& field : f)
      kept.append(field.name_string()).append("=").append(field.value()).append(";");
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(Wire, PlainErrorsChunksAndTokens) {
  // The body is the message itself, 22 bytes long. Connection: close appears only when the last
  // argument is true.
  EXPECT_EQ(PlainError(502, "dial tcp: no such host", true),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 22\r\nConnection: close\r\n\r\ndial tcp: no such host");
  EXPECT_EQ(PlainError(500, "x", false).find("Connection"), std::string::npos);
  // A code with no standard phrase leaves an empty reason after the space.
  EXPECT_EQ(StatusLine(599), "599 ");
  EXPECT_EQ(StatusLine(200, "Fine"), "200 Fine");
  EXPECT_EQ(ChunkHeader(1), "1\r\n");
  // Chunk sizes are hex without padding, so 65536 becomes 10000.
  EXPECT_EQ(ChunkHeader(65536), "10000\r\n");
  // Tokens match regardless of case but only as whole tokens, so upgraded does not count.
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(HasToken("upgraded", "upgrade"));
}

// Only the first limit bytes across all pieces are kept, and a limit of 0 keeps nothing.
TEST(Wire, AppendCappedKeepsThePrefixAndNeverAllocatesPastTheLimit) {
  struct Case {
    std::size_t limit;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {0, {"abc"}, ""},
      {4, {"ab", "cd", "ef"}, "abcd"},
      {5, {"abcdefgh"}, "abcde"},
      {100, {"a", "b"}, "ab"},
  };
  for (const auto& c : cases) {
    std::string kept;
    for (const auto& p : c.pieces) AppendCapped(kept, p, c.limit);
    EXPECT_EQ(kept, c.want);
  }
  std::string big;
  const std::string piece(1000, 'x');
  for (int i = 0; i < 100; ++i) AppendCapped(big, piece, 50'000);
  EXPECT_EQ(big.size(), 50'000u);
  // 100 pieces of 1000 bytes against a 50000 limit leave exactly 50000 bytes, with the capacity
  // staying within the limit.
  EXPECT_LE(big.capacity(), 50'000u);
}

}  // namespace
}  // namespace vantrel::proxy
