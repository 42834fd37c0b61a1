/*
 * Exercises the tool handlers built by NewMCPServer through the same JSON-RPC path a client uses,
 * with an in-memory capture store and fakes for the event sink and trust store. The fixture fills
 * Deps in SetUp and creates the server lazily on the first Call; tests that change Deps reset
 * server_ so the next call picks them up. Tool failures come back as results flagged isError and
 * are read with ErrorText, while events broadcast by tools are collected for inspection. The body
 * truncation helper is checked separately, including how it treats multibyte characters.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <mutex>
#include <regex>

#include "capture/store.h"
#include "cert/ca.h"
#include "config/config.h"

namespace vantrel::mcp {
namespace {

// truncateBody keeps at most limit bytes and appends a note with the full size; a limit of zero or
// below means no limit.
TEST(TruncateBodyTest, Cases) {
  const std::string body10k(10240, 'a');
  const std::string body10k1(10241, 'a');
  // "€" is three bytes: E2 82 AC.
  const std::string euros = "ab\xE2\x82\xAC\xE2\x82\xAC";  // 8 bytes
  struct Case {
    std::string body;
    std::int64_t limit;
    std::string want;
  };
  // For example, the euro string with limit 4 would end inside the first three-byte character, so
  // the cut backs off to byte 2 and only ab remains before the note.
  const Case cases[] = {
      {"", 5, ""},
      {"hello", 0, "hello"},
      {"hello", -1, "hello"},
      {"hello", 5, "hello"},
      {"hello", 4, "hell\n... [truncated, total 5 bytes]"},
      {body10k, 10240, body10k},
      {body10k1, 10240, body10k + "\n... [truncated, total 10241 bytes]"},
      {body10k1, 0, body10k1},
      // Cuts inside a three-byte character back off to the character's start.
      {euros, 3, "ab\n... [truncated, total 8 bytes]"},
      {euros, 4, "ab\n... [truncated, total 8 bytes]"},
      {euros, 5, "ab\xE2\x82\xAC\n... [truncated, total 8 bytes]"},
      {euros, 6, "ab\xE2\x82\xAC\n... [truncated, total 8 bytes]"},
      // Bytes that are not UTF-8 are cut where the limit falls.
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80\n... [truncated, total 5 bytes]"},
      {"ab\xE2\x82xyz", 3, "ab\xE2\n... [truncated, total 7 bytes]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(truncateBody(c.body, c.limit), c.want) << c.body.size() << "/" << c.limit;
}

// Records every broadcast, in call order, as a (type, data) pair under a lock; LocalIP and
// ClientCount return fixed values.
class FakeEvents : public EventSink {
 public:
  void Broadcast(std::string_view type, const Json& data) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(type), data);
  }
  std::string LocalIP() override { return "192.0.2.1"; }
  std::size_t ClientCount() override { return clients; }
  // Returned as the connected client count; a test can set it.
  std::size_t clients = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events;
};

class FakeTrust : public TrustStore {
 public:
  // Install and Uninstall flip trusted unless fail holds a message, in which case they return that
  // message as an error and leave trusted as it was.
  Status Install(const cert::CA&) override {
    if (!fail.empty()) return Fail(fail);
    trusted = true;
    return Ok();
  }
  Status Uninstall(const cert::CA&) override {
    if (!fail.empty()) return Fail(fail);
    trusted = false;
    return Ok();
  }
  bool IsTrusted(const cert::CA&) override { return trusted; }
  bool trusted = false;
  std::string fail;
};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from the default config and an empty in-memory store; CA stays unset, so
    // certificate tools begin uninitialized.
    deps_.Config = std::make_shared<config::SharedConfig>(config::Default());
    deps_.Store = capture::NewMemoryStore();
    deps_.Events = events_;
    deps_.Trust = trust_;
  }

  // Calls a tool through the protocol core, as a client would.
  Json Call(std::string_view name, Json args = Json::object()) {
    // The server is created on first use, so a test can adjust deps_ before it; setting server_ to
    // null forces a rebuild with the current deps_.
    if (!server_) server_ = NewMCPServer(deps_);
    Json msg = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    auto out = server_->HandleText(msg.dump());
    EXPECT_TRUE(out.has_value());
    Json a = Json::parse(*out);
    // Every tool call, failing or not, is expected to come back as a JSON-RPC result; tool
    // failures live inside it.
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a["result"];
  }
  static std::string ErrorText(const Json& result) {
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    // The failure text is the first content item.
    return result["content"][0]["text"];
  }

  // Builds one stored POST record with two request headers and a repeated response header; the
  // response body is empty unless given, which lets tests check the optional body fields.
  capture::RecordPtr AddRecord(std::string id, std::string response_body = "") {
    auto r = std::make_shared<capture::CaptureRecord>();
    r->id = std::move(id);
    r->session_id = "s1";
    r->method = "POST";
    r->url = "http://example.com/api?q=1";
    r->host = "example.com";
    r->path = "/api";
    r->protocol = "HTTP/1.1";
    r->request_headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}};
    r->request_body = R"({"a":1})";
    r->status_code = 200;
    r->response_headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}};
    r->response_body = std::move(response_body);
    r->duration = 12;
    r->timing.waiting_ttfb = 7;
    r->tags = {"t"};
    EXPECT_TRUE(deps_.Store->Add(r));
    return r;
  }

  Deps deps_;
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeTrust> trust_ = std::make_shared<FakeTrust>();
  std::shared_ptr<Server> server_;
};

TEST_F(ToolsTest, ListCapturesPagesOldestFirst) {
  for (int i = 0; i < 120; ++i) AddRecord("r" + std::to_string(i));
  struct Case {
    Json args;
    std::size_t items;
    std::string first;
  };
  // The default page size is 50, and a limit of zero or below falls back to it; an offset past the
  // end gives an empty page while total still counts all 120 records, oldest first.
  const Case cases[] = {
      {Json::object(), 50, "r0"},
      {{{"limit", 0}}, 50, "r0"},
      {{{"limit", -3}}, 50, "r0"},
      {{{"offset", 100}}, 20, "r100"},
      {{{"offset", 200}}, 0, ""},
      {{{"limit", 5}, {"offset", 10}}, 5, "r10"},
  };
  for (const Case& c : cases) {
    Json out = Call("list_captures", c.args)["structuredContent"];
    EXPECT_EQ(out["total"], 120) << c.args;
    ASSERT_EQ(out["items"].size(), c.items) << c.args;
    if (c.items) {
      EXPECT_EQ(out["items"][0]["id"], c.first);
    }
  }
  Json none = Call("list_captures", {{"host", "nowhere"}})["structuredContent"];
  EXPECT_EQ(none, Json::parse(R"({"items":[],"total":0})"));
  Json item = Call("list_captures", {{"limit", 1}})["structuredContent"]["items"][0];
  // The sizes read 0 even though AddRecord stores a request body.
  EXPECT_EQ(item, Json::parse(R"({"id":"r0","method":"POST","url":"http://example.com/api?q=1",
      "host":"example.com","path":"/api","status_code":200,"duration_ms":12,"request_size":0,
      "response_size":0,"tls":false})"));
}

// The detail answer is the record's own JSON without the raw bodies, in the
// record's key order, with the body texts last: if the record gains a key,
// this fails until the detail declares it.
TEST_F(ToolsTest, CaptureDetailFollowsTheRecord) {
  // A 30000-byte response is cut to the 10240-byte default limit, while the short request body
  // passes whole.
  auto rec = AddRecord("d1", std::string(30000, 'x'));
  OrderedJson want = capture::ToJSON(*rec);
  want.erase("request_body");
  want.erase("response_body");
  want["request_body_text"] = R"({"a":1})";
  want["response_body_text"] = std::string(10240, 'x') + "\n... [truncated, total 30000 bytes]";
  for (int i = 0; i < 2; ++i) {  // the stored record is not changed by a call
    Json got = Call("get_capture_detail", {{"id", "d1"}})["structuredContent"];
    // got is compared after reparsing because Json does not keep key order; order is checked
    // separately on the text content.
    EXPECT_TRUE(got == Json::parse(want.dump()));
    std::vector<std::string> keys, want_keys;
    auto text = Call("get_capture_detail", {{"id", "d1"}})["content"][0]["text"].get<std::string>();
    OrderedJson parsed = OrderedJson::parse(text);
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    for (const auto& [k, v] : want.items()) want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
  }
  // full_body lifts the limit and returns all 30000 bytes.
  Json full = Call("get_capture_detail", {{"id", "d1"}, {"full_body", true}})["structuredContent"];
  EXPECT_EQ(full["response_body_text"].get<std::string>().size(), 30000u);

  AddRecord("empty");
  // An empty response body drops response_body_text entirely, while the non-empty request body
  // keeps its text.
  Json bare = Call("get_capture_detail", {{"id", "empty"}})["structuredContent"];
  EXPECT_FALSE(bare.contains("response_body_text"));
  EXPECT_TRUE(bare.contains("request_body_text"));
}

TEST_F(ToolsTest, InvalidUTF8GoesOutAsReplacementCharacters) {
  // Bytes that are not valid UTF-8, in a plain field and in a body alike, each come out as the
  // replacement character EF BF BD.
  auto r = std::make_shared<capture::CaptureRecord>();
  r->id = "bin";
  r->path = "/\xff";
  r->response_body = "ok\xC3";
  ASSERT_TRUE(deps_.Store->Add(r));
  Json detail = Call("get_capture_detail", {{"id", "bin"}})["structuredContent"];
  EXPECT_EQ(detail["path"], "/\xEF\xBF\xBD");
  EXPECT_EQ(detail["response_body_text"], "ok\xEF\xBF\xBD");
}

TEST_F(ToolsTest, UnknownCaptureAndLanguages) {
  AddRecord("c1");
  for (const char* tool : {"get_capture_detail", "export_as_curl"})
    EXPECT_EQ(ErrorText(Call(tool, {{"id", "nope"}})), R"(capture not found: record "nope" not found)");
  EXPECT_EQ(ErrorText(Call("generate_request_code", {{"id", "nope"}, {"language", "go"}})),
            R"(capture not found: record "nope" not found)");

  EXPECT_NE(Call("export_as_curl", {{"id", "c1"}})["structuredContent"]["code"]
                .get<std::string>()
                .find("curl"),
            std::string::npos);
  // The language name is matched without regard to case.
  std::string py = Call("generate_request_code", {{"id", "c1"}, {"language", "PYTHON"}})
                       ["structuredContent"]["code"];
  EXPECT_NE(py.find("import requests"), std::string::npos) << py;
  // An unsupported language gets an error that lists the accepted ones.
  EXPECT_EQ(ErrorText(Call("generate_request_code", {{"id", "c1"}, {"language", "ruby"}})),
            "unsupported language: ruby (supported: go, python, javascript, curl, rest-client)");
}

TEST_F(ToolsTest, ProxyToolsWithoutAProxy) {
  AddRecord("a");
  // With no proxy in deps, status reports stopped on port 8888, while request_count still counts
  // the stored captures.
  EXPECT_EQ(Call("get_proxy_status")["structuredContent"],
            Json::parse(R"({"running":false,"paused":false,"port":8888,"request_count":1})"));
  EXPECT_EQ(Call("toggle_recording")["structuredContent"]["status"], "proxy not available");
  EXPECT_EQ(Call("get_version")["structuredContent"],
            (Json{{"name", "vantrel"}, {"version", std::string(ServerVersion)}}));
  // None of these calls broadcast an event.
  EXPECT_TRUE(events_->events.empty());

  // Clearing empties the store and broadcasts a single request.clear event with null data.
  EXPECT_EQ(Call("clear_captures")["structuredContent"]["status"], "cleared");
  EXPECT_EQ(deps_.Store->Count(), 0);
  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].first, "request.clear");
  EXPECT_TRUE(events_->events[0].second.is_null());
}

TEST_F(ToolsTest, CertificateTools) {
  // Without a CA, each certificate tool fails with the same message.
  for (const char* tool : {"get_cert_status", "install_certificate", "uninstall_certificate"})
    EXPECT_EQ(ErrorText(Call(tool)), "CA not initialized") << tool;

  auto ca = cert::GenerateCA();
  ASSERT_TRUE(ca);
  deps_.CA = std::make_shared<cert::SharedCA>(*ca);
  // Reset so the next Call builds a server that sees the new CA.
  server_ = nullptr;

  Json status = Call("get_cert_status")["structuredContent"];
  EXPECT_EQ(status["subject"], "Vantrel CA");
  // Expiry is shown as a date only, and the fingerprint as 64 uppercase hex digits.
  EXPECT_TRUE(std::regex_match(status["expires"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(std::regex_match(status["fingerprint"].get<std::string>(), std::regex("[0-9A-F]{64}")));
  EXPECT_EQ(status["trusted"], false);
  // Ten years from now.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Only the year is compared against the current year plus ten.
  EXPECT_EQ(status["expires"].get<std::string>().substr(0, 4), std::to_string(utc.tm_year + 1900 + 10));

  EXPECT_EQ(Call("install_certificate")["structuredContent"]["message"],
            "CA certificate installed to system trust store");
  EXPECT_EQ(Call("get_cert_status")["structuredContent"]["trusted"], true);
  EXPECT_EQ(Call("uninstall_certificate")["structuredContent"]["message"],
            "CA certificate removed from system trust store");
  // Each successful install or uninstall broadcasts one cert.status event with the subject and the
  // new trust state.
  ASSERT_EQ(events_->events.size(), 2u);
  EXPECT_EQ(events_->events[0].first, "cert.status");
  EXPECT_EQ(events_->events[0].second, Json::parse(R"({"subject":"Vantrel CA","trusted":true})"));
  EXPECT_EQ(events_->events[1].second, Json::parse(R"({"subject":"Vantrel CA","trusted":false})"));

  // A failing trust store makes both tools return its message under an install or uninstall
  // prefix.
  trust_->fail = "security: exit status 1";
  EXPECT_EQ(ErrorText(Call("install_certificate")), "install failed: security: exit status 1");
  EXPECT_EQ(ErrorText(Call("uninstall_certificate")), "uninstall failed: security: exit status 1");
  EXPECT_EQ(events_->events.size(), 2u);  // failures send nothing

  deps_.Trust = nullptr;
  server_ = nullptr;
  // With no trust store, status reports untrusted and install fails with a message of its own.
  EXPECT_EQ(Call("get_cert_status")["structuredContent"]["trusted"], false);
  EXPECT_EQ(ErrorText(Call("install_certificate")), "install failed: trust store not available");
}

}  // namespace
}  // namespace vantrel::mcp
