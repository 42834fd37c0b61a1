/*
 * Checks the JSON-RPC layer of Server by feeding raw text to HandleText and parsing whatever comes
 * back. A registry with one echo tool, which can also fail or throw on demand, backs every test.
 * The responses cover protocol errors, silent cases such as notifications and stray responses,
 * tool results versus tool failures, and the initialize handshake's choice of revision and server
 * description.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mcp/tools.h"

namespace vantrel::mcp {
namespace {

// Both the input and the output of the echo tool: a single string property.
struct EchoInput {
  std::string text;
};
}  // namespace
// Lists the properties the registry derives its schema and decoder from; text is required, so
// arguments without it are rejected as shown further down.
template <>
struct Fields<EchoInput> {
  static constexpr auto list = std::tuple{Required("text", &EchoInput::text)};
};
namespace {

// A registry with one tool that answers, fails or throws on request.
std::shared_ptr<Server> TestServer() {
  auto reg = std::make_shared<Registry>();
  // A Fail result becomes a tool result flagged as an error, while a thrown exception becomes a
  // JSON-RPC internal error, as the cases below check.
  reg->Add<EchoInput, EchoInput>("echo", "echoes", [](const EchoInput& in) -> Result<EchoInput> {
    if (in.text == "fail") return Fail("it failed");
    if (in.text == "throw") throw std::runtime_error("boom");
    return in;
  });
  return std::make_shared<Server>(reg);
}

// An empty optional from HandleText means nothing is to be sent; mapping it to a null Json lets
// tests assert on silence.
Json Answer(const Server& s, std::string_view text) {
  auto out = s.HandleText(text);
  return out ? Json::parse(*out) : Json();
}

TEST(JSONRPCTest, ErrorsAndSilence) {
  auto s = TestServer();
  struct Case {
    const char* in;
    int code;  // 0: a result; 1: no answer at all
    Json id;
  };
  // Some invalid requests with a readable id still echo it (wrong or missing jsonrpc), others
  // answer with a null id (null or object id, non-string method, non-object params). Batches are
  // refused as invalid requests, even when empty.
  const Case cases[] = {
      {"not json", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, 1},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 0, "a"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
      {R"([])", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest, 3},
      {R"({"id":4,"method":"ping"})", kInvalidRequest, 4},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})", kMethodNotFound, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})", kMethodNotFound, 8},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 1, nullptr},
      {R"({"jsonrpc":"2.0","method":"some/unknown"})", 1, nullptr},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 1, nullptr},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call"})", kInvalidParams, 11},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":[]}})", kInvalidParams, 12},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{"text":1}}})", kInvalidParams, 13},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"echo","arguments":{"text":"throw"}}})", kInternalError, 14},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})", 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Json a = Answer(*s, c.in);
    // Notifications, unknown notifications and incoming responses must produce no reply at all.
    if (c.code == 1) {
      EXPECT_TRUE(a.is_null()) << a.dump();
      continue;
    }
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["jsonrpc"], "2.0");
    EXPECT_EQ(a["id"], c.id);
    if (c.code == 0) {
      EXPECT_TRUE(a.contains("result")) << a.dump();
    } else {
      EXPECT_EQ(a["error"]["code"], c.code) << a.dump();
      EXPECT_TRUE(a["error"]["message"].is_string());
    }
  }
}

TEST(JSONRPCTest, ToolResultsAndInvalidParamsNameTheProperty) {
  auto s = TestServer();
  // structuredContent carries the output verbatim, and the single text content holds the same JSON
  // serialized, so parsing that text back must give an equal object.
  Json ok = Answer(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi <&>"}}})");
  EXPECT_EQ(ok["result"]["structuredContent"], Json::parse(R"({"text":"hi <&>"})"));
  ASSERT_EQ(ok["result"]["content"].size(), 1u);
  EXPECT_EQ(ok["result"]["content"][0]["type"], "text");
  EXPECT_EQ(Json::parse(ok["result"]["content"][0]["text"].get<std::string>()),
            ok["result"]["structuredContent"]);
  // On success isError is left out rather than set to false.
  EXPECT_FALSE(ok["result"].contains("isError"));

  Json failed = Answer(*s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"fail"}}})");
  // A Fail result is still a JSON-RPC result: its message becomes the only text content, isError
  // is true, and there is no structuredContent.
  EXPECT_EQ(failed["result"], Json::parse(R"({"content":[{"type":"text","text":"it failed"}],"isError":true})"));

  Json bad = Answer(*s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","extra":1}}})");
  // Argument errors name both the tool and the offending property, for unexpected and for missing
  // properties alike.
  EXPECT_EQ(bad["error"]["message"], R"(invalid arguments for tool "echo": unknown property "extra")");
  Json missing = Answer(*s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(missing["error"]["message"], R"(invalid arguments for tool "echo": missing required property "text")");

  // The server goes on after a handler threw.
  Answer(*s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"throw"}}})");
  // A handler that threw leaves the server able to answer the next request.
  EXPECT_TRUE(Answer(*s, R"({"jsonrpc":"2.0","id":6,"method":"ping"})").contains("result"));
}

TEST(JSONRPCTest, InitializeNegotiatesTheRevision) {
  auto s = TestServer();
  // Each known revision is echoed back; an unknown one, a non-string value and an absent version
  // all get the server's default revision.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":7})", "2025-11-25"},
      {R"({})", "2025-11-25"},
  };
  for (const auto& [params, want] : cases) {
    Json a = Answer(*s, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") +
                            params + "}");
    EXPECT_EQ(a["result"]["protocolVersion"], want) << params;
    // Tools are the only advertised capability, and changes to the tool list are not announced.
    EXPECT_EQ(a["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(a["result"]["serverInfo"],
              (Json{{"name", "vantrel"}, {"version", std::string(ServerVersion)}}));
  }
}

}  // namespace
}  // namespace vantrel::mcp
