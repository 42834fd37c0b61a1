/*
 * Drives HTTPHandler with a fake clock and a counter-based session id generator, so the order in
 * which sessions are evicted can be checked exactly. Post builds a JSON-RPC POST with fixed
 * headers and, when given, a session header. Header reads one response header by exact name.
 */
#include "mcp/http.h"

#include <gtest/gtest.h>

namespace vantrel::mcp {
namespace {

HTTPRequest Post(std::string body, std::string session = "") {
  HTTPRequest r{.method = "POST",
                .headers = {{"Host", "127.0.0.1:1"},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"}},
                .body = std::move(body)};
  // An empty session leaves the header out, which is how an initialize request opens a new
  // session.
  if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", session);
  return r;
}

std::string Header(const HTTPResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  // A missing header gives an empty string, so a comparison with an expected id simply fails.
  return "";
}

constexpr char kInit[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
constexpr char kPing[] = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// Sessions live until DELETE, so a full table gives way to new clients by
// ending the session idle longest (not the oldest).
TEST(HTTPTransportTest, FullSessionTableDropsTheIdlest) {
  // t starts at the clock's epoch and moves only when the test advances it, so every idle time is
  // exact.
  auto t = std::chrono::steady_clock::time_point{};
  int next = 0;
  HTTPHandler h(NewMCPServer(Deps{}),
                {.max_sessions = 3,
                 .now = [&] { return t; },
                 .new_id = [&] { return "s" + std::to_string(next++); }});
  // Three initializes at 1s, 2s and 3s fill the table with s0, s1 and s2.
  for (int i = 0; i < 3; ++i) {
    t += std::chrono::seconds(1);
    auto r = h.Serve(Post(kInit));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Mcp-Session-Id"), "s" + std::to_string(i));
  }
  t += std::chrono::seconds(1);
  ASSERT_EQ(h.Serve(Post(kPing, "s0")).status, 200);  // s1 is now the idlest
  t += std::chrono::seconds(1);
  // At 5s the table is full and last use is s0 at 4s, s1 at 2s, s2 at 3s, so s1 is dropped and the
  // new client gets s3.
  ASSERT_EQ(h.Serve(Post(kInit)).status, 200);
  EXPECT_EQ(h.SessionCount(), 3u);
  EXPECT_EQ(h.Serve(Post(kPing, "s1")).status, 404);
  for (const char* alive : {"s0", "s2", "s3"}) {
    auto r = h.Serve(Post(kPing, alive));
    EXPECT_EQ(r.status, 200) << alive;
    // Each reply is one server-sent event whose data line carries the JSON-RPC answer; a ping
    // result is an empty object.
    EXPECT_EQ(r.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
  }
}

}  // namespace
}  // namespace vantrel::mcp
